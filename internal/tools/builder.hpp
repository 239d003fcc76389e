// How the built-in tools are made: a name, the description the model reads,
// the argument and result records, and a handler. A record the function-tool
// builder refuses is a programming error and stops the program at start-up.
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

}  // namespace ruvak::tools
