#include "agent/agent.hpp"

#include "base/strings.hpp"

namespace ruvak::agent {

llm::Selection selectionForAgent(const RuntimeAgentConfig& cfg) {
  llm::Selection sel;
  sel.provider = cfg.Provider;
  sel.model = cfg.Model;
  sel.base_url = cfg.BaseURL;
  sel.api_key = cfg.APIKey;
  sel.disable_streaming = cfg.DisableStreaming;
  sel.prompt_cache = cfg.PromptCache;
  return sel;
}

Result<genai::ModelPtr> newModelForAgent(const Context& ctx, const RuntimeAgentConfig& cfg) {
  auto model = llm::new_with_selection(ctx, selectionForAgent(cfg));
  if (!model.ok()) return Error::wrap(fmt::format("model agent {}", str::quote(cfg.Name)), model.error());
  return std::move(model).value();
}

Result<genai::ModelPtr> modelForAgent(const Context& ctx, const RuntimeAgentConfig& cfg, bool defer_errors) {
  if (defer_errors) return llm::new_deferred_with_selection(ctx, selectionForAgent(cfg));
  return newModelForAgent(ctx, cfg);
}

}  // namespace ruvak::agent
