// How the built-in tools are made: a name, the description the model reads,
// the argument and result records, and a handler. A record the function-tool
// builder refuses is a programming error and stops the program (at start-up,
// or where records built at first need are first needed).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/tool.hpp"

namespace ruvak::tools {

// A tool whose result record is the one string field `result_field`.
std::shared_ptr<runtime::Tool> must_tool(std::string_view name, const char* description, runtime::Fields args,
                                         std::string_view result_field, runtime::ToolHandler handler);
// A tool with a result record of several fields.
std::shared_ptr<runtime::Tool> must_tool(std::string_view name, const char* description, runtime::Fields args,
                                         runtime::Fields result, runtime::ToolHandler handler);

// The same with the argument record built at the tool's first need (its
// declaration or a call): the tools every agent gets, most of them never
// shown to a model in a run, cost their schemas only where they are.
using ArgsFn = runtime::Fields (*)();
std::shared_ptr<runtime::Tool> must_tool(std::string_view name, const char* description, ArgsFn args,
                                         std::string_view result_field, runtime::ToolHandler handler);

}  // namespace ruvak::tools
