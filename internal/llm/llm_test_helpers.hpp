// Helpers shared by this package's tests (not part of the library).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/genai/genai.hpp"

namespace ruvak::llm::testing {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline genai::LLMRequest user_request(const std::string& text) {
  genai::LLMRequest req;
  req.contents.push_back(genai::Content::user_text(text));
  return req;
}

// Everything a model handed over in one call.
struct Outcome {
  Status status;
  std::vector<genai::LLMResponse> partials;
  std::optional<genai::LLMResponse> final_response;
  int yields = 0;

  std::string partial_text() const {
    std::string s;
    for (const auto& p : partials) s += p.content ? p.content->text() : "";
    return s;
  }
};

inline Outcome run(genai::Model& m, const Context& ctx, const genai::LLMRequest& req, bool stream,
                   int accept_partials = -1) {
  Outcome o;
  o.status = m.generate(ctx, req, stream, [&](const genai::LLMResponse& r) {
    ++o.yields;
    if (r.partial) {
      o.partials.push_back(r);
      return accept_partials < 0 || static_cast<int>(o.partials.size()) <= accept_partials;
    }
    o.final_response = r;
    return true;
  });
  return o;
}

}  // namespace ruvak::llm::testing
