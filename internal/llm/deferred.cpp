/*
 * Builds the model under a lock when a call first needs it, then runs each call on the shared
 * result.
 */
#include "internal/llm/deferred.hpp"

namespace ruvak::llm {

Status DeferredModel::generate(const Context& ctx, const genai::LLMRequest& req, bool stream,
                               const genai::YieldFn& yield) {
  genai::ModelPtr m;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!model_) {
      auto built = make_with_selection(ctx, sel_);
      // model_ stays empty, so the next call tries again with its own context.
      if (!built.ok()) return built.error();
      model_ = std::move(built).value();
    }
    // The copy lets the call run without holding mu_.
    m = model_;
  }
  return m->generate(ctx, req, stream, yield);
}

genai::ModelPtr DeferredModel::built() const {
  std::lock_guard<std::mutex> l(mu_);
  return model_;
}

genai::ModelPtr make_deferred_with_selection(const Context& ctx, const Selection& sel) {
  auto m = make_with_selection(ctx, sel);
  if (m.ok()) return std::move(m).value();
  return std::make_shared<DeferredModel>(deferred_name(sel), sel);
}

}  // namespace ruvak::llm
