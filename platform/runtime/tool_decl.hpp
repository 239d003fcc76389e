// Function tools over a shared declaration.
//
// A tool the program makes again for every squad or agent (the same name,
// description and records, another handler capturing another owner) need
// not build its schemas each time: the declaration is checked and built once,
// typically into a function-local static, and every tool made from it shares
// it; only the handler differs.
//
//   static const auto decl = runtime::must_declare_function_tool(
//       {.name = "handoff_to_router", .description = "...", .args = {...}});
//   return runtime::must_make_function_tool(decl, [reg](runtime::ToolContext& tc, const nlohmann::json& args) {...});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {

// What the model sees of a function tool, built and checked.
struct FunctionToolDecl {
  std::string name;
  std::string description;
  genai::Schema params;                   // the argument record's schema
  std::optional<genai::Schema> response;  // the result record's schema, when declared
  bool long_running = false;
};

using FunctionToolDeclPtr = std::shared_ptr<const FunctionToolDecl>;

// Checks the FunctionToolSpec and builds its schemas; fails as make_function_tool does
// on a bad name or a bad field.
Result<FunctionToolDeclPtr> declare_function_tool(FunctionToolSpec spec);
// The same for the program's own fixed records: a record the builder refuses
// is a programming error, logged ("build tool <name>: ...") and fatal.
FunctionToolDeclPtr must_declare_function_tool(FunctionToolSpec spec);

// A function tool over `decl`. Fails without a declaration or a handler.
Result<ToolPtr> make_function_tool(FunctionToolDeclPtr decl, ToolHandler handler);
// The same where both are the program's own: a failure is fatal.
ToolPtr must_make_function_tool(FunctionToolDeclPtr decl, ToolHandler handler);

// Builds the argument and result records of a function tool (its name and
// description are given apart).
using FunctionToolRecords = std::function<FunctionToolSpec()>;

// A function tool of the program's own whose records are built at its first
// need (its declaration, its long-running flag or a call) rather than now:
// a tool made for every agent that lists it costs its schemas only where the
// model is shown it. It behaves as the tool that must_make_function_tool
// makes of the same spec; the name and description given here are the
// tool's (those `records` sets are replaced). A bad name, no records or no
// handler is fatal now; records the builder refuses are fatal at that first
// need ("build tool <name>: ...").
ToolPtr must_make_deferred_function_tool(std::string name, std::string description, FunctionToolRecords records,
                                         ToolHandler handler);

}  // namespace ruvak::runtime
