/*
 * Both callbacks look up the session first and then use the store differently: the plugin's drains
 * it and edits the request in place, while the yield reads the pending count and builds a response
 * itself. An empty optional lets the model call go ahead, and a filled one replaces it. Each
 * lambda holds a shared pointer to the store, which keeps it alive as long as the callback, and a
 * null store turns both into no-ops.
 */
#include "agent/steer_plugin.hpp"

#include "base/strings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

void inject_steering(genai::LLMRequest& req, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  std::string text(kSteerPrefix);
  text += str::join(notes, "\n");
  // Joining the last user content, which may hold tool results, avoids two user contents in a row.
  if (!req.contents.empty() && req.contents.back().role == genai::kRoleUser) {
    req.contents.back().parts.push_back(genai::Part::from_text(std::move(text)));
    return;
  }
  genai::Content c;
  c.role = std::string(genai::kRoleUser);
  c.parts.push_back(genai::Part::from_text(std::move(text)));
  req.contents.push_back(std::move(c));
}

std::string last_assistant_text(const std::vector<genai::Content>& contents) {
  for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
    if (it->role != genai::kRoleModel) continue;
    std::string joined;
    for (const auto& p : it->parts) joined += p.text;
    // A model content with only white space is passed over, so the search goes on to older text.
    std::string trimmed(str::trim_space(joined));
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

runtime::PluginPtr steer_plugin(std::string name, std::shared_ptr<steer::Store> store) {
  auto p = std::make_shared<runtime::Plugin>();
  p->name = std::move(name);
  p->before_model = [store](runtime::CallbackContext& ctx,
                            genai::LLMRequest& req) -> runtime::Replacement<genai::LLMResponse> {
    if (!store) return std::optional<genai::LLMResponse>();
    std::string session = steer::steer_session_id(ctx.context());
    if (session.empty()) session = ctx.session_id();
    inject_steering(req, store->drain(session));
    return std::optional<genai::LLMResponse>();
  };
  return p;
}

runtime::BeforeModelCallback sub_agent_steer_yield(std::shared_ptr<steer::Store> store) {
  return [store](runtime::CallbackContext& ctx, genai::LLMRequest& req) -> runtime::Replacement<genai::LLMResponse> {
    if (!store) return std::optional<genai::LLMResponse>();
    std::string session = steer::steer_session_id(ctx.context());
    // Unlike the plugin, there is no fallback to the call's own session, so a run without the key
    // is not interrupted. Reading the count instead of draining leaves the note for the lead.
    if (session.empty() || store->pending_len(session) == 0) return std::optional<genai::LLMResponse>();
    std::string text(kSteerInterruption);
    std::string before = last_assistant_text(req.contents);
    if (!before.empty()) {
      text += kSteerSalvageHeader;
      text += before;
    }
    genai::LLMResponse resp;
    resp.content = genai::Content::model_text(std::move(text));
    resp.turn_complete = true;
    return std::optional<genai::LLMResponse>(std::move(resp));
  };
}

}  // namespace ruvak::agent
