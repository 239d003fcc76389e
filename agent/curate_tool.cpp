/*
 * Builds the curate_session tool, a thin layer that hands the ids of the calling session and the
 * given reason to request_curate_session and returns its confirmation as "result".
 */
#include "agent/curate_tool.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent/curate_request.hpp"
#include "base/log.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::agent {

runtime::ToolPtr curate_session_tool(const std::string& logs_dir) {
  // Built on the first call and shared by every tool made later; only the logs directory differs
  // between them.
  static const auto decl = runtime::must_declare_function_tool(
      {.name = "curate_session",
       .description =
           "Mark the current session for soft-skill curation. Call this when the user explicitly says something like "
           "'save this as a skill', 'remember how we solved this', or when you reached a non-trivial multi-step "
           "success the curator should learn from. The actual curation runs after the session ends. Argument: "
           "`reason` (string, required, one-line explanation).",
       .args = {runtime::arg::string("reason",
                                     "one-line reason explaining why this session is worth distilling into a "
                                     "soft-skill")},
       .result = runtime::Fields{runtime::arg::string("result", "")}});
  // The directory is captured by value because the tool outlives this call. The session comes from
  // the tool context, so the arguments cannot name another one.
  auto made = runtime::make_function_tool(
      decl, [logs_dir](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        auto done =
            request_curate_session(logs_dir, tc.user_id(), tc.session_id(), runtime::arg_string(args, "reason"));
        if (!done.ok()) return done.error();
        return nlohmann::json{{"result", *done}};
      });
  // A tool that cannot be built ends the process, so callers have no error to handle.
  if (!made.ok()) {
    log::printf("curate_session tool: {}", made.error().message());
    std::abort();
  }
  return *made;
}

}  // namespace ruvak::agent
