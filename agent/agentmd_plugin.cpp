#include "agent/agentmd_plugin.hpp"

#include "base/path.hpp"
#include "internal/agentmd/agentmd.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/tools/cwd.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

void prepend_system_text(genai::LLMRequest& req, std::string_view text) {
  if (text.empty()) return;
  genai::Part part = genai::Part::from_text(std::string(text) + "\n\n");
  auto& sys = req.config.system_instruction;
  if (sys) {
    sys->parts.insert(sys->parts.begin(), std::move(part));
    return;
  }
  genai::Content c;
  c.parts.push_back(std::move(part));
  sys = std::move(c);
}

runtime::PluginPtr agentmd_plugin(std::string name, paths::Env env) {
  auto p = std::make_shared<runtime::Plugin>();
  p->name = std::move(name);
  p->before_model = [env = std::move(env)](runtime::CallbackContext& ctx,
                                           genai::LLMRequest& req) -> runtime::Replacement<genai::LLMResponse> {
    std::string dir = tools::cwd_for(ctx.context(), ctx.session_id());
    if (dir.empty()) {
      // The memory chain of the process's working directory: the session has
      // no directory of its own.
      dir = env.cwd;
      if (dir.empty()) dir = path::getwd().value_or("");
    }
    // Read for the agent asking: its own permission file leaves out too.
    ctxreads::ForAgent reading(ctx.agent_name());
    prepend_system_text(req, agentmd::resolve(dir, env));
    return std::optional<genai::LLMResponse>();
  };
  return p;
}

}  // namespace ruvak::agent
