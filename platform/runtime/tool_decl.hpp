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

}  // namespace ruvak::runtime
