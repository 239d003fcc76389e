// A model whose construction waits for its first call (and every later call
// until it succeeds), so that a missing key fails the calls, not start-up.
#pragma once

#include <mutex>
#include <string>

#include "internal/llm/llm.hpp"

namespace ruvak::llm {

class DeferredModel : public genai::Model {
 public:
  DeferredModel(std::string name, Selection sel) : name_(std::move(name)), sel_(std::move(sel)) {}
  std::string name() const override { return name_; }
  Status generate(const Context& ctx, const genai::LLMRequest& req, bool stream, const genai::YieldFn& yield) override;
  // The built model, or nullptr while none was built.
  genai::ModelPtr built() const;

 private:
  std::string name_;
  Selection sel_;
  mutable std::mutex mu_;
  genai::ModelPtr model_;
};

}  // namespace ruvak::llm
