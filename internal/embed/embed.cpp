#include "internal/embed/embed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "internal/embed/openai_decode.hpp"
#include "platform/http/http.hpp"

namespace ruvak::embed {

using nlohmann::json;

Error no_embedder() { return Error(std::string(kErrNoEmbedder), ErrorKind::Invalid); }

namespace {

constexpr size_t kBatch = 96;
constexpr int kAttempts = 3;
constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr size_t kBodyLimit = 64u << 20;
constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com";

std::string first_non_blank(std::initializer_list<std::string_view> vals) {
  for (auto v : vals) {
    auto t = str::trim_space(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// One attempt's failure and whether another attempt may help.
struct Attempt {
  std::optional<Vectors> vectors;
  std::optional<Error> error;
  bool retry = false;
};

class OpenAIEmbedder final : public Embedder {
 public:
  OpenAIEmbedder(std::string model, std::string key, std::string base_url, int64_t dim)
      : model_(std::move(model)),
        key_(std::move(key)),
        url_(embeddings_url(base_url)),
        dim_(dim),
        client_(http::ClientOptions{.timeout = kRequestLimit, .max_body_bytes = kBodyLimit}) {}

  int64_t dim() const override { return dim_; }
  std::string model() const override { return model_; }

  Result<Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) override {
    Vectors out;
    out.reserve(texts.size());
    for (size_t at = 0; at < texts.size(); at += kBatch) {
      std::vector<std::string> batch(texts.begin() + static_cast<ptrdiff_t>(at),
                                     texts.begin() + static_cast<ptrdiff_t>(std::min(texts.size(), at + kBatch)));
      RUVAK_ASSIGN(Vectors vs, embed_batch(ctx, batch));
      for (auto& v : vs) out.push_back(std::move(v));
    }
    return out;
  }

 private:
  Result<Vectors> embed_batch(const Context& ctx, const std::vector<std::string>& batch) {
    nlohmann::ordered_json req;
    req["model"] = model_;
    req["input"] = batch;
    if (dim_ > 0 && dim_ != kDefaultDim) req["dimensions"] = dim_;
    req["encoding_format"] = "float";
    const std::string body = ruvak::json::dump(req);
    std::optional<Error> last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0 && !ctx.sleep_for(std::chrono::milliseconds(500 * attempt))) {
        return ctx.err().value_or(Error("context ended", ErrorKind::Cancelled));
      }
      Attempt a = once(ctx, body, batch.size());
      if (a.vectors) return std::move(*a.vectors);
      if (!a.retry) return *a.error;
      last = a.error;
    }
    return Error::wrap("embed: openai request failed after retries", *last);
  }

  Attempt once(const Context& ctx, const std::string& body, size_t inputs) {
    http::Request r;
    r.method = "POST";
    r.url = url_;
    r.headers.add("Content-Type", "application/json");
    if (!key_.empty()) r.headers.add("Authorization", "Bearer " + key_);
    r.body = body;
    r.max_body_bytes = kBodyLimit;
    r.truncate_body = true;
    auto res = client_.send(ctx, r);
    if (!res.ok()) {
      // The context's own end is final; other transport failures may pass.
      return Attempt{std::nullopt, res.error(), !ctx.done()};
    }
    const int status = res->status;
    if (status == 429 || status >= 500) {
      return {std::nullopt, Error(fmt::format("embed: openai status {}: {}", status, str::trim_space(res->body))),
              true};
    }
    if (status != 200) {
      return {std::nullopt, Error(fmt::format("embed: openai status {}: {}", status, str::trim_space(res->body))),
              false};
    }
    auto decoded = decode_openai_embeddings(res->body, inputs);
    if (!decoded.ok()) return {std::nullopt, decoded.error(), false};
    return {std::move(*decoded), std::nullopt, false};
  }

  std::string model_, key_, url_;
  int64_t dim_;
  http::Client client_;
};

// Gemini's batch embedding operation: every text in one request, no retries.
class GeminiEmbedder final : public Embedder {
 public:
  GeminiEmbedder(std::string model, std::string key, std::string base_url, int64_t dim)
      : model_(std::move(model)),
        key_(std::move(key)),
        base_(std::move(base_url)),
        dim_(dim),
        client_(http::ClientOptions{.timeout = kRequestLimit, .max_body_bytes = kBodyLimit}) {}

  int64_t dim() const override { return dim_; }
  std::string model() const override { return model_; }

  Result<Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) override {
    if (texts.empty()) return Vectors{};
    const std::string model_path = model_.find('/') == std::string::npos ? "models/" + model_ : model_;
    json reqs = json::array();
    for (const auto& t : texts) {
      json one{{"model", model_path}, {"content", {{"role", "user"}, {"parts", json::array({{{"text", t}}})}}}};
      if (dim_ > 0 && dim_ != kDefaultDim) one["outputDimensionality"] = dim_;
      reqs.push_back(std::move(one));
    }
    http::Request r;
    r.method = "POST";
    r.url = fmt::format("{}/v1beta/{}:batchEmbedContents", base_, model_path);
    r.headers.add("Content-Type", "application/json");
    r.headers.add("x-goog-api-key", key_);
    r.body = ruvak::json::dump(json{{"requests", std::move(reqs)}});
    auto res = client_.send(ctx, r);
    auto fail = [](const Error& e) { return Error::wrap("embed: gemini EmbedContent", e); };
    if (!res.ok()) return fail(res.error());
    if (res->status != 200) {
      return fail(Error(fmt::format("{}: {}", res->status_line(), str::trim_space(res->body))));
    }
    auto parsed = ruvak::json::parse(res->body);
    if (!parsed.ok()) return fail(parsed.error());
    const json& v = *parsed;
    const json* embs = v.is_object() ? ruvak::json::find_field(v, "embeddings") : nullptr;
    const size_t got = embs && embs->is_array() ? embs->size() : 0;
    if (got != texts.size()) {
      return Error(fmt::format("embed: gemini returned {} embeddings for {} inputs", got, texts.size()));
    }
    Vectors out;
    for (size_t i = 0; i < got; ++i) {
      const json& e = (*embs)[i];
      const json* values = e.is_object() ? ruvak::json::find_field(e, "values") : nullptr;
      if (!values || !values->is_array() || values->empty()) {
        return Error(fmt::format("embed: gemini empty embedding at {}", i));
      }
      std::vector<float> vec;
      for (const auto& x : *values) {
        if (!x.is_number()) return fail(ruvak::json::unmarshal_error(x, "float32"));
        vec.push_back(static_cast<float>(x.get<double>()));
      }
      normalize(vec);
      out.push_back(std::move(vec));
    }
    return out;
  }

 private:
  std::string model_, key_, base_;
  int64_t dim_;
  http::Client client_;
};

// Leftover temporary cache entries without a writer's process id go when
// unchanged this long.
constexpr int kOldCacheTempSeconds = 10 * 60;

class CachingEmbedder final : public Embedder {
 public:
  CachingEmbedder(EmbedderPtr base, std::string dir) : base_(std::move(base)), dir_(std::move(dir)) {}

  int64_t dim() const override { return base_->dim(); }
  std::string model() const override { return base_->model(); }

  // One flush of the file system for every entry written since the last
  // call; a failure leaves entries that a crash may lose, which are misses.
  // Also says, in one line, how many damaged cache files were met since the
  // last call.
  void flush() override {
    report_damaged();
    if (!unflushed_.exchange(false)) return;
    (void)fs::sync_filesystem(dir_);
  }

  ~CachingEmbedder() override { report_damaged(); }

  Result<Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) override {
    auto out = embed_through_cache(ctx, texts);
    report_damaged_first();
    return out;
  }

 private:
  Result<Vectors> embed_through_cache(const Context& ctx, const std::vector<std::string>& texts) {
    Vectors out(texts.size());
    std::vector<size_t> missing_at;
    std::vector<std::string> missing;
    std::vector<std::string> keys(texts.size());
    std::vector<size_t> hits;
    for (size_t i = 0; i < texts.size(); ++i) {
      keys[i] = cache_key(base_->model(), base_->dim(), texts[i]);
      if (auto v = load(keys[i])) {
        out[i] = std::move(*v);
        hits.push_back(i);
      }
    }
    // A cached vector of another length than its fellows is a damaged file:
    // a miss, embedded again and rewritten.
    Vectors doubtful(texts.size());
    const size_t want = trusted_length(out, hits);
    for (size_t i : hits) {
      if (want == 0) {
        doubtful[i] = std::move(out[i]);
      } else if (out[i].size() != want) {
        note_damaged(keys[i], out[i].size(), want);
      } else {
        continue;
      }
      out[i].clear();
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!out[i].empty()) continue;
      missing_at.push_back(i);
      missing.push_back(texts[i]);
    }
    if (missing.empty()) return out;
    auto got = base_->embed(ctx, missing);
    if (!got.ok()) {
      // Only doubts were sent: the cached vectors stand (the provider may be
      // out of reach, and a cached text needs none).
      bool only_doubts = true;
      for (size_t i : missing_at) only_doubts = only_doubts && !doubtful[i].empty();
      if (!only_doubts) return got.error();
      for (size_t i : missing_at) out[i] = std::move(doubtful[i]);
      return out;
    }
    if (got->size() != missing.size()) {
      return Error(fmt::format("embed: embedder returned {} vectors for {} texts", got->size(), missing.size()));
    }
    for (const auto& v : *got) {
      if (!v.empty()) {
        known_length_.store(v.size());
        break;
      }
    }
    for (size_t j = 0; j < got->size(); ++j) {
      const size_t i = missing_at[j];
      if (!doubtful[i].empty() && doubtful[i].size() != (*got)[j].size()) {
        note_damaged(keys[i], doubtful[i].size(), (*got)[j].size());
      }
      store(keys[i], (*got)[j]);
      out[i] = std::move((*got)[j]);
    }
    return out;
  }

  // The length the cached vectors of one call must have: the one the base
  // gave in this process; else the length more hits share than any other,
  // when at least two do; else, for a lone hit, the embedder's dimension when
  // the hit has it. 0: no length can be trusted (a lone hit of another
  // length than the stated one, hits of as many lengths), so the hits are
  // doubts the base settles.
  size_t trusted_length(const Vectors& out, const std::vector<size_t>& hits) const {
    if (const size_t known = known_length_.load(); known > 0) return known;
    if (hits.empty()) return 0;
    if (hits.size() == 1) {
      const int64_t dim = base_->dim();
      return dim > 0 && out[hits[0]].size() == static_cast<size_t>(dim) ? out[hits[0]].size() : 0;
    }
    std::map<size_t, int> seen;
    for (size_t i : hits) ++seen[out[i].size()];
    size_t best = 0;
    int best_n = 1;
    bool tie = false;
    for (const auto& [len, n] : seen) {
      if (n > best_n) {
        best = len;
        best_n = n;
        tie = false;
      } else if (n == best_n) {
        tie = true;
      }
    }
    return tie ? 0 : best;
  }

  // Damaged cache files are counted, not logged one by one (a damaged cache
  // may hold thousands): the first call that meets some says so in one line
  // with their count and the first of them; later ones are added up and said
  // in one line at the next flush (the end of an indexing pass).
  void note_damaged(const std::string& key, size_t had, size_t want) {
    std::lock_guard<std::mutex> l(damaged_mu_);
    if (damaged_count_++ == 0) {
      damaged_example_ = fmt::format("{}: {} values where {} are expected", path_of(key), had, want);
    }
  }

  // At the end of a call: the first report of this cache is said at once.
  void report_damaged_first() {
    {
      std::lock_guard<std::mutex> l(damaged_mu_);
      if (damaged_reported_) return;
    }
    report_damaged();
  }

  void report_damaged() {
    std::lock_guard<std::mutex> l(damaged_mu_);
    if (damaged_count_ == 0) return;
    log::printf("embed cache: {} damaged cache file(s) (the first {}); their texts are embedded again", damaged_count_,
                damaged_example_);
    damaged_reported_ = true;
    damaged_count_ = 0;
    damaged_example_.clear();
  }

  std::string path_of(const std::string& key) const { return path::join({dir_, key.substr(0, 2), key + ".vec"}); }

  std::optional<std::vector<float>> load(const std::string& key) const {
    auto bytes = fs::read_config_file(path_of(key), fs::kMaxStateBytes);
    if (!bytes.ok() || bytes->empty() || bytes->size() % 4 != 0) return std::nullopt;
    std::vector<float> v(bytes->size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes->data()) + 4 * i;
      uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      std::memcpy(&v[i], &u, 4);
    }
    return v;
  }

  // Best effort: a failed write only means a miss next time. Each write has
  // its own temporary file, so a finished cache file always holds one whole
  // vector even when two tasks store the same key at once. Entries are not
  // flushed one by one (a lost entry is only a miss): flush() does it for
  // all of them.
  void store(const std::string& key, const std::vector<float>& v) {
    if (v.empty()) return;
    const std::string path = path_of(key);
    if (!fs::mkdir_all(path::dir(path), 0755).ok()) return;
    {
      // Once per directory and process: what writers killed before their
      // rename left there (entries are written without the sweep).
      std::lock_guard<std::mutex> l(damaged_mu_);
      if (swept_dirs_.insert(path::dir(path)).second) {
        fs::remove_leftover_temps(path::dir(path), "", "", kOldCacheTempSeconds);
      }
    }
    std::string bytes(v.size() * 4, '\0');
    for (size_t i = 0; i < v.size(); ++i) {
      uint32_t u;
      std::memcpy(&u, &v[i], 4);
      for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<size_t>(b)] = static_cast<char>((u >> (8 * b)) & 0xff);
    }
    if (fs::write_file_atomic(path, bytes, fs::WriteOptions{.mode = 0644, .clear_stale = false, .sync = false}).ok()) {
      unflushed_.store(true);
    }
  }

  EmbedderPtr base_;
  std::string dir_;
  // The length of the vectors the base gave in this process (0: none yet).
  std::atomic<size_t> known_length_{0};
  std::atomic<bool> unflushed_{false};
  std::mutex damaged_mu_;
  size_t damaged_count_ = 0;
  std::string damaged_example_;
  bool damaged_reported_ = false;
  std::set<std::string> swept_dirs_;
};

}  // namespace

std::string embeddings_url(std::string_view base_url) {
  std::string b(str::trim_space(base_url));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.ends_with("/v1") || b.find("/v1/") != std::string::npos) return b + "/embeddings";
  return b + "/v1/embeddings";
}

void normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  if (sum == 0) return;
  const float f = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= f;
}

std::string cache_key(std::string_view model, int64_t dim, std::string_view text) {
  std::string buf;
  buf.reserve(model.size() + text.size() + 24);
  buf.append(model);
  buf.push_back('\0');
  buf.append(std::to_string(dim));
  buf.push_back('\0');
  buf.append(text);
  return hash::sha256_hex(buf);
}

Result<EmbedderPtr> make_provider_embedder(Selection sel, const env::Getenv& getenv) {
  auto var = [&](std::string_view name) { return getenv(name).value_or(""); };
  std::string provider = str::to_lower(str::trim_space(sel.provider));
  if (provider.empty()) provider = "openai_compat";
  std::string model(str::trim_space(sel.model));
  std::string base(str::trim_space(sel.base_url));
  std::string key(str::trim_space(sel.api_key));
  if (key.empty() && !(sel.no_key_fallback && provider != "gemini")) {
    if (provider == "gemini") key = first_non_blank({var("GOOGLE_API_KEY"), var("GEMINI_API_KEY")});
    if (provider == "openai" || provider == "openai_compat") key = first_non_blank({var("OPENAI_API_KEY")});
  }
  if (base.empty() && (provider == "openai" || provider == "openai_compat")) {
    base = first_non_blank({var("OPENAI_BASE_URL")});
  }
  if (model.empty()) model = std::string(kDefaultModel);
  const int64_t dim = sel.dim <= 0 ? kDefaultDim : sel.dim;

  if (provider == "gemini") {
    if (key.empty()) return Error("embed: gemini requires GOOGLE_API_KEY or GEMINI_API_KEY");
    std::string gbase = first_non_blank({var("GOOGLE_GEMINI_BASE_URL"), kGeminiBase});
    while (!gbase.empty() && gbase.back() == '/') gbase.pop_back();
    return EmbedderPtr(std::make_shared<GeminiEmbedder>(model, key, gbase, dim));
  }
  if (provider == "openai") {
    if (key.empty()) return Error("embed: openai requires OPENAI_API_KEY");
    if (base.empty()) base = "https://api.openai.com/v1";
    return EmbedderPtr(std::make_shared<OpenAIEmbedder>(model, key, base, dim));
  }
  if (provider == "openai_compat") {
    if (base.empty()) return Error("embed: openai_compat requires a base URL (RUVAK_EMBED_BASE_URL / OPENAI_BASE_URL)");
    return EmbedderPtr(std::make_shared<OpenAIEmbedder>(model, key, base, dim));
  }
  if (provider == "anthropic") {
    return Error::annotate(Error(std::string(kErrNoEmbeddingsEndpoint)),
                           "anthropic — use Voyage/OpenAI via openai_compat for RUVAK_EMBED_*");
  }
  return Error(fmt::format("embed: unknown provider {} (want gemini|openai|openai_compat)", str::quote(provider)));
}

EmbedderPtr make_caching_embedder(EmbedderPtr base, std::string dir) {
  return std::make_shared<CachingEmbedder>(std::move(base), std::move(dir));
}

Result<EmbedderPtr> make_embedder_with_selection(Selection sel, const paths::Env& env) {
  RUVAK_ASSIGN(EmbedderPtr base, make_provider_embedder(std::move(sel), env.getenv));
  return make_caching_embedder(std::move(base), path::join({paths::index_dir(env), "embed_cache"}));
}

Result<EmbedderPtr> make_embedder(const paths::Env& env) {
  auto var = [&](std::string_view name) { return env.getenv(name).value_or(""); };
  Selection sel;
  std::string dim_text(str::trim_space(var("RUVAK_EMBED_DIM")));
  int64_t dim = 0;
  if (!dim_text.empty()) {
    char* end = nullptr;
    errno = 0;
    long long d = std::strtoll(dim_text.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && d > 0) dim = d;
  }
  sel.dim = dim;
  sel.provider = first_non_blank({var("RUVAK_EMBED_PROVIDER"), var("RUVAK_PROVIDER")});
  sel.model = var("RUVAK_EMBED_MODEL");
  sel.base_url = first_non_blank({var("RUVAK_EMBED_BASE_URL"), var("RUVAK_BASE_URL")});
  sel.api_key = first_non_blank({var("RUVAK_EMBED_API_KEY"), var("RUVAK_API_KEY")});
  return make_embedder_with_selection(std::move(sel), env);
}

}  // namespace ruvak::embed
