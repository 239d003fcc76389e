// Embedders: texts to unit-length float32 vectors for the semantic indexes,
// from an OpenAI-compatible embeddings endpoint or from Gemini, always behind
// the on-disk embedding cache (one small file per text, model and dimension
// under <home>/index/embed_cache).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::embed {

inline constexpr int64_t kDefaultDim = 1536;
inline constexpr std::string_view kDefaultModel = "text-embedding-3-small";
inline constexpr std::string_view kErrNoEmbedder = "embed: no embedder configured";
inline constexpr std::string_view kErrNoEmbeddingsEndpoint = "embed: provider has no embeddings endpoint";

// The error the semantic store and the indexes give without an embedder.
Error no_embedder();

using Vectors = std::vector<std::vector<float>>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The configured dimension (not measured from answers).
  virtual int64_t dim() const = 0;
  // One unit-length vector per text, in order; nothing and no request for no
  // texts. No partial result: an error returns nothing.
  virtual Result<Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) = 0;
  virtual std::string model() const = 0;
  // Makes what the embedder has kept on disk since the last call durable
  // (the cache writes its entries unflushed; a pass calls this once at its
  // end). Nothing for embedders that keep nothing.
  virtual void flush() {}
};
using EmbedderPtr = std::shared_ptr<Embedder>;

struct Selection {
  std::string provider;  // "openai_compat" (default), "openai", "gemini"; "anthropic" has no endpoint
  std::string model;
  std::string base_url;
  std::string api_key;
  int64_t dim = 0;  // 0 or less: the default
  // The endpoint was chosen by a project's own configuration: only a key
  // given here goes there, never one from the environment.
  bool no_key_fallback = false;
};

// From the RUVAK_EMBED_* environment (RUVAK_EMBED_DIM, RUVAK_EMBED_PROVIDER or
// RUVAK_PROVIDER, RUVAK_EMBED_MODEL, RUVAK_EMBED_BASE_URL or RUVAK_BASE_URL,
// RUVAK_EMBED_API_KEY or RUVAK_API_KEY).
Result<EmbedderPtr> make_embedder(const paths::Env& env = {});
// The provider embedder for `sel`, wrapped in the cache under `env`'s home.
Result<EmbedderPtr> make_embedder_with_selection(Selection sel, const paths::Env& env = {});

// The provider embedder alone (no cache); what make_embedder_with_selection
// wraps.
Result<EmbedderPtr> make_provider_embedder(Selection sel, const env::Getenv& getenv = env::process());
// `base` behind the cache in `dir`.
EmbedderPtr make_caching_embedder(EmbedderPtr base, std::string dir);

// The embeddings URL of an OpenAI-compatible base.
std::string embeddings_url(std::string_view base_url);
// Scales `v` to unit length (the sum of squares in double precision); an
// all-zero vector stays as it is.
void normalize(std::vector<float>& v);
// The cache key of a text: SHA-256 of model, NUL, dimension in decimal, NUL,
// text, as 64 lower-case hex digits.
std::string cache_key(std::string_view model, int64_t dim, std::string_view text);

}  // namespace ruvak::embed
