// A deterministic embedder for tests: every word (a run of letters and
// digits, lower-cased) adds one to the component its hash picks, and the sum
// is scaled to unit length, so texts that share words are close and texts
// that share none are orthogonal (up to hash collisions).
//
//   auto emb = std::make_shared<testsupport::WordEmbedder>();
//   ... emb->texts() lists every text embedded so far ...
//
// serve_embeddings answers the OpenAI-compatible embeddings wire with the
// same vectors, for tests that configure an embedder by URL.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/embed/embed.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::testsupport {

// The vector of one text.
std::vector<float> word_vector(const std::string& text, int64_t dim);

class WordEmbedder : public embed::Embedder {
 public:
  explicit WordEmbedder(std::string model = "words", int64_t dim = 128) : model_(std::move(model)), dim_(dim) {}
  int64_t dim() const override { return dim_; }
  std::string model() const override { return model_; }
  Result<embed::Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) override;

  // Every text embedded so far, in order.
  std::vector<std::string> texts() const;
  void clear();
  // Embedding a batch that holds a text containing `needle` fails with
  // "embed: refused"; empty: never.
  void fail_on(std::string needle);

 private:
  std::string model_;
  int64_t dim_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::string fail_on_;
};

// The reply to one embeddings request ({"model", "input": [texts]}), with
// vectors of `dim` components.
Reply embeddings_reply(const RecordedRequest& req, int64_t dim);

}  // namespace ruvak::testsupport
