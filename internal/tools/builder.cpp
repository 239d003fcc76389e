/*
 * Builds tools for the runtime from a name, a description, records and a handler. The one-string
 * form with ready arguments goes through the record form, while the ArgsFn form hands the runtime
 * a function that makes both records later.
 */
#include "internal/tools/builder.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::tools {

std::shared_ptr<runtime::Tool> must_tool(std::string_view name, const char* description, runtime::Fields args,
                                         runtime::Fields result, runtime::ToolHandler handler) {
  return runtime::must_make_function_tool(
      {.name = std::string(name), .description = description, .args = std::move(args), .result = std::move(result)},
      std::move(handler));
}

std::shared_ptr<runtime::Tool> must_tool(std::string_view name, const char* description, runtime::Fields args,
                                         std::string_view result_field, runtime::ToolHandler handler) {
  // Spelling out runtime::Fields selects the overload above, so both eager forms share one
  // construction path.
  return must_tool(name, description, std::move(args),
                   runtime::Fields{runtime::arg::string(std::string(result_field), "")}, std::move(handler));
}

std::shared_ptr<runtime::Tool> must_tool(std::string_view name, const char* description, ArgsFn args,
                                         std::string_view result_field, runtime::ToolHandler handler) {
  // The lambda can run after this call has returned, so it owns a std::string copy of
  // result_field; a captured view could dangle.
  return runtime::must_make_deferred_function_tool(
      std::string(name), description,
      [args, result = std::string(result_field)] {
        return runtime::FunctionToolSpec{.args = args(), .result = runtime::Fields{runtime::arg::string(result, "")}};
      },
      std::move(handler));
}

}  // namespace ruvak::tools
