/*
 * Checks the provider embedders and the disk cache from outside, through their factory functions.
 * Provider tests talk to a scripted HTTP server and assert both sides: the requests it recorded
 * and the vectors or error that come back. Cache tests put Counting or LengthBase in the
 * provider's place, note which texts reach it, and read or damage the .vec files in a temporary
 * directory. A second wrapper over the same directory stands for a new process, sharing the files
 * but nothing the first wrapper learned. Provider settings come from fixed maps, so the machine's
 * own environment does not decide a result.
 */
#include "internal/embed/embed.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::embed {
namespace {

using nlohmann::json;
using testsupport::Reply;
using testsupport::ScriptedServer;

// A deterministic embeddings server: text t gets the vector
// (len(t), 1, 0, ...) of `dim` components, entries in reverse order.
Reply answer(const testsupport::RecordedRequest& r, int dim = 4) {
  json req = json::parse(r.body);
  json data = json::array();
  const auto& in = req["input"];
  // The condition tests i before lowering it, so the body sees size - 1 down to 0 and an empty
  // input runs no round. A client that trusted the order of entries instead of "index" would put
  // vectors on the wrong texts.
  for (size_t i = in.size(); i-- > 0;) {
    std::vector<float> v(static_cast<size_t>(dim), 0.f);
    v[0] = static_cast<float>(in[i].get<std::string>().size());
    // Keeps the vector non-zero for an empty text too, so its unit form is defined: length 0 gives
    // (0, 1, 0, 0).
    v[1] = 1.f;
    data.push_back(json{{"index", i}, {"embedding", v}});
  }
  return Reply::json(200, json{{"data", data}}.dump());
}

// The empty environment leaves no key or URL to fall back on; a dim of 0 asks for the default
// dimension.
Result<EmbedderPtr> compat(const std::string& base, int64_t dim = 0) {
  return make_provider_embedder(Selection{.provider = "openai_compat", .base_url = base, .dim = dim}, env::fixed({}));
}

TEST(Embedder, ResolvesProvidersAndTheirErrors) {
  // Supplies both a URL and a key, so the OpenAI cases can only fail on the provider name. "
  // OpenAI " has to be trimmed and lower-cased to match.
  auto env = env::fixed({{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}, {"OPENAI_API_KEY", "sk"}});
  struct Case {
    Selection sel;
    std::string err;  // "" for success
  } cases[] = {
      {{.provider = " OpenAI "}, ""},
      {{.provider = ""}, ""},
      {{.provider = "gemini"}, "embed: gemini requires GOOGLE_API_KEY or GEMINI_API_KEY"},
      {{.provider = "anthropic"},
       "embed: provider has no embeddings endpoint: anthropic — use Voyage/OpenAI via openai_compat for RUVAK_EMBED_*"},
      {{.provider = "Cohere"}, "embed: unknown provider \"cohere\" (want gemini|openai|openai_compat)"},
  };
  for (const auto& c : cases) {
    auto e = make_provider_embedder(c.sel, env);
    if (c.err.empty()) {
      ASSERT_TRUE(e.ok()) << e.error().message();
      EXPECT_EQ((*e)->model(), "text-embedding-3-small");
      EXPECT_EQ((*e)->dim(), 1536);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), c.err);
    }
  }
  // With nothing in the environment an empty provider still means openai_compat, which fails on
  // the base URL, while "openai" fails on its key.
  EXPECT_EQ(make_provider_embedder({.provider = ""}, env::fixed({})).error().message(),
            "embed: openai_compat requires a base URL (RUVAK_EMBED_BASE_URL / OPENAI_BASE_URL)");
  EXPECT_EQ(make_provider_embedder({.provider = "openai"}, env::fixed({})).error().message(),
            "embed: openai requires OPENAI_API_KEY");
  EXPECT_TRUE(make_provider_embedder({.provider = "gemini"}, env::fixed({{"GEMINI_API_KEY", "g"}})).ok());
}

// An endpoint a project chose gets no key from the environment.
TEST(Embedder, ProjectChosenEndpointGetsNoEnvironmentKey) {
  ScriptedServer srv;
  srv.set_handler([](const testsupport::RecordedRequest& r) { return answer(r); });
  auto env = env::fixed({{"OPENAI_API_KEY", "sk-user"}});
  // The environment key is the same in both rounds and only the flag differs, so the flag alone
  // must account for the missing header.
  for (bool project : {false, true}) {
    auto e = make_provider_embedder(
        {.provider = "openai_compat", .base_url = srv.base_url(), .no_key_fallback = project}, env);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->embed(Context(), {"a"}).ok());
    EXPECT_EQ(srv.requests().back().header("authorization"), project ? "" : "Bearer sk-user") << project;
  }
  // The flag blocks the fallback, not authentication: a key given in the selection is still sent,
  // and wins over the environment's.
  auto own = make_provider_embedder(
      {.provider = "openai_compat", .base_url = srv.base_url(), .api_key = "sk-own", .no_key_fallback = true}, env);
  ASSERT_TRUE((*own)->embed(Context(), {"b"}).ok());
  EXPECT_EQ(srv.requests().back().header("authorization"), "Bearer sk-own");
}

TEST(Embedder, EmbeddingsUrl) {
  // "/v1" is added only when the path has no whole "v1" segment. "/api/v1/x" has one in the middle
  // and is kept, whereas "/v10" merely begins with those characters and so becomes
  // "/v10/v1/embeddings".
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://h/v1", "http://h/v1/embeddings"},
      {"http://h/v1/", "http://h/v1/embeddings"},
      {" http://h/v1/// ", "http://h/v1/embeddings"},
      {"http://h", "http://h/v1/embeddings"},
      {"http://h/api/v1/x", "http://h/api/v1/x/embeddings"},
      {"http://h/v10", "http://h/v10/v1/embeddings"},
  };
  for (const auto& c : cases) EXPECT_EQ(embeddings_url(c.base), c.want) << c.base;
}

TEST(Embedder, BatchesPlacesByIndexAndNormalises) {
  ScriptedServer srv;
  srv.set_handler([](const testsupport::RecordedRequest& r) { return answer(r); });
  auto e =
      make_provider_embedder({.provider = "openai_compat", .base_url = srv.base_url(), .api_key = "k"}, env::fixed({}));
  ASSERT_TRUE(e.ok());
  std::vector<std::string> texts;
  // Lengths run 0 to 6 and repeat, so neighbouring texts get different vectors and one placed a
  // position off is noticed.
  for (int i = 0; i < 200; ++i) texts.push_back(std::string(static_cast<size_t>(i % 7), 'x'));
  auto vs = (*e)->embed(Context(), texts);
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  ASSERT_EQ(vs->size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    const float n = static_cast<float>(i % 7);
    // The server's (n, 1, 0, 0) has length sqrt(n*n + 1). For i = 3 that is sqrt(10), so f is
    // about 0.316 and the expected vector about (0.949, 0.316, 0, 0). The comparison is exact,
    // hence the square root in double before narrowing.
    const float f = static_cast<float>(1.0 / std::sqrt(double(n) * n + 1));
    EXPECT_EQ((*vs)[i], (std::vector<float>{n * f, f, 0, 0})) << i;
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) sizes.push_back(json::parse(r.body)["input"].size());
  // At most 96 texts go in one request: 200 = 96 + 96 + 8, recorded in that order.
  EXPECT_EQ(sizes, (std::vector<size_t>{96, 96, 8}));
  EXPECT_EQ(reqs[0].path, "/v1/embeddings");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  // Compares the raw bytes because parsed JSON would hide the key order; "model" must come before
  // "input".
  EXPECT_EQ(reqs[0].body.substr(0, 40), R"({"model":"text-embedding-3-small","input)");
  EXPECT_EQ(json::parse(reqs[0].body).count("dimensions"), 0u) << "the default dimension is never sent";
  EXPECT_EQ(json::parse(reqs[0].body)["encoding_format"], "float");

  // No texts: no request.
  srv.clear_requests();
  EXPECT_TRUE((*e)->embed(Context(), {})->empty());
  EXPECT_EQ(srv.request_count(), 0u);

  // A dimension other than the default is sent. The server still answers with 4 components and the
  // call succeeds, so the length of an answer is not held against dim().
  auto wide = compat(srv.base_url(), 3072);
  ASSERT_TRUE((*wide)->embed(Context(), {"a"}).ok());
  EXPECT_EQ(json::parse(srv.requests().back().body)["dimensions"], 3072);
}

TEST(Embedder, AnswersThatAreRefused) {
  // Each reply answers two texts, "a" and "b". In "repeated index" the count of 2 is right, but
  // both entries claim slot 1, so slot 0 stays unfilled and is the one reported. One attempt
  // throughout: neither a 400 nor an unusable 200 is retried.
  struct Case {
    std::string name;
    Reply reply;
    std::string err;
    size_t attempts;
  } cases[] = {
      {"bad request", Reply::json(400, " nope \n"), "embed: openai status 400: nope", 1},
      {"error object", Reply::json(200, R"({"error":{"message":"quota","type":"x"}})"), "embed: openai error: quota",
       1},
      {"no data", Reply::json(200, R"({"data":[]})"), "embed: openai returned no embeddings", 1},
      {"one too few", Reply::json(200, R"({"data":[{"index":0,"embedding":[1]}]})"),
       "embed: openai returned 1 embeddings for 2 inputs", 1},
      {"one too many",
       Reply::json(200,
                   R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1]},{"index":2,"embedding":[1]}]})"),
       "embed: openai returned 3 embeddings for 2 inputs", 1},
      {"index out of range", Reply::json(200, R"({"data":[{"index":0,"embedding":[1]},{"index":5,"embedding":[1]}]})"),
       "embed: openai response index 5 out of range", 1},
      {"repeated index", Reply::json(200, R"({"data":[{"index":1,"embedding":[1]},{"index":1,"embedding":[2]}]})"),
       "embed: openai response missing vector 0", 1},
      {"not json", Reply::json(200, "<html>"), "embed: decode openai response: ", 1},
  };
  for (const auto& c : cases) {
    ScriptedServer srv;
    srv.set_fallback(c.reply);
    auto e = compat(srv.base_url());
    auto vs = (*e)->embed(Context(), {"a", "b"});
    ASSERT_FALSE(vs.ok()) << c.name;
    // Only the beginning is compared, since the "not json" message goes on with the JSON parser's
    // own words.
    EXPECT_EQ(vs.error().message().substr(0, c.err.size()), c.err) << c.name << ": " << vs.error().message();
    EXPECT_EQ(srv.request_count(), c.attempts) << c.name;
  }
}

TEST(Embedder, RetriesServerErrorsThenGivesUp) {
  ScriptedServer srv;
  // As the fallback it answers each attempt alike, so the call can end only by running out of
  // attempts.
  srv.set_fallback(Reply::json(503, "busy"));
  auto e = compat(srv.base_url());
  auto t0 = std::chrono::steady_clock::now();
  auto vs = (*e)->embed(Context(), {"a"});
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(vs.ok());
  EXPECT_EQ(vs.error().message(), "embed: openai request failed after retries: embed: openai status 503: busy");
  EXPECT_EQ(srv.request_count(), 3u);
  // Three attempts have two waits between them, 500 + 1000 = 1500 ms. It is a lower bound only, so
  // a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "500 ms and 1000 ms between the attempts";

  // A 429 then success: the second attempt answers.
  ScriptedServer s2;
  // The queued reply is used up by the first attempt; the handler then answers the second.
  s2.enqueue(Reply::json(429, "slow"));
  s2.set_handler([](const testsupport::RecordedRequest& r) { return answer(r); });
  auto ok = (*compat(s2.base_url()))->embed(Context(), {"abc"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(s2.request_count(), 2u);

  // A context that ends during the wait ends the call at once.
  auto [ctx, cancel] = with_cancel(Context());
  ScriptedServer s3;
  // Cancels while the request is being answered, so the context has ended before the first wait is
  // over. The 503 would otherwise be retried; the single request counted below shows that it was
  // not.
  s3.set_handler([&, c = cancel](const testsupport::RecordedRequest&) {
    c();
    return Reply::json(503, "busy");
  });
  auto cancelled = (*compat(s3.base_url()))->embed(ctx, {"a"});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().message();
  EXPECT_EQ(s3.request_count(), 1u);
}

TEST(Embedder, ZeroVectorStaysZero) {
  ScriptedServer srv;
  srv.set_fallback(Reply::json(200, R"({"data":[{"index":0,"embedding":[0,0,0]}]})"));
  auto vs = (*compat(srv.base_url()))->embed(Context(), {"a"});
  ASSERT_TRUE(vs.ok());
  // Dividing by a length of 0 would give NaN, which equals nothing, so this comparison would fail.
  EXPECT_EQ((*vs)[0], (std::vector<float>{0, 0, 0}));
}

TEST(Embedder, GeminiBatchRequest) {
  ScriptedServer srv;
  // Gemini entries carry no index and are matched by position. (3, 4) has length 5 and becomes
  // (0.6, 0.8); (0, 2) becomes (0, 1).
  srv.set_fallback(Reply::json(200, R"({"embeddings":[{"values":[3,4]},{"values":[0,2]}]})"));
  auto e = make_provider_embedder({.provider = "gemini", .model = "text-embedding-004", .dim = 768},
                                  env::fixed({{"GOOGLE_API_KEY", "g"}, {"GOOGLE_GEMINI_BASE_URL", srv.base_url()}}));
  ASSERT_TRUE(e.ok()) << e.error().message();
  auto vs = (*e)->embed(Context(), {"a", "b"});
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  EXPECT_EQ(*vs, (Vectors{{0.6f, 0.8f}, {0, 1}}));
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.path, "/v1beta/models/text-embedding-004:batchEmbedContents");
  EXPECT_EQ(r.header("x-goog-api-key"), "g");
  auto body = json::parse(r.body);
  EXPECT_EQ(body["requests"].size(), 2u);
  EXPECT_EQ(body["requests"][1]["content"]["parts"][0]["text"], "b");
  // The dimension belongs to each entry of "requests", not to the body as a whole.
  EXPECT_EQ(body["requests"][0]["outputDimensionality"], 768);

  // A wrong count is refused first; with the right count, an entry without values is refused by
  // its position.
  srv.set_fallback(Reply::json(200, R"({"embeddings":[{"values":[1]}]})"));
  EXPECT_EQ((*e)->embed(Context(), {"a", "b"}).error().message(), "embed: gemini returned 1 embeddings for 2 inputs");
  srv.set_fallback(Reply::json(200, R"({"embeddings":[{"values":[1]},{"values":[]}]})"));
  EXPECT_EQ((*e)->embed(Context(), {"a", "b"}).error().message(), "embed: gemini empty embedding at 1");
}

// Written out in full so that a change in how keys are built shows up here. Comparing computed
// keys with each other would not reveal it, yet files already on disk would no longer be found.
constexpr const char* kKeyOfAb = "30fb3fff018600312c94056dbf2ca14b74b9de73f4aef071423e13fd2d5dda32";

// A base embedder that counts its calls and can be switched off.
class Counting : public Embedder {
 public:
  int64_t dim() const override { return dim_; }
  std::string model() const override { return model_; }
  Result<Vectors> embed(const Context&, const std::vector<std::string>& texts) override {
    // Counted and recorded before the `down` check, so a call that fails still shows in `calls`
    // and `sent`. The vectors, such as (2, 0.5) for "ab", are not unit length, which lets the
    // tests see that the cache returns values as it got them.
    ++calls;
    sent.insert(sent.end(), texts.begin(), texts.end());
    if (down) return Error("provider down");
    Vectors out;
    for (const auto& t : texts)
      out.push_back(t == "empty" ? std::vector<float>{} : std::vector<float>{float(t.size()), 0.5f});
    return out;
  }
  std::string model_ = "m";
  int64_t dim_ = 1536;
  int calls = 0;
  bool down = false;
  std::vector<std::string> sent;
};

TEST(EmbedCache, HitsMissesAndFiles) {
  auto dir = *fs::make_temp_dir("embed-cache-");
  auto base = std::make_shared<Counting>();
  auto cache = make_caching_embedder(base, dir + "/embed_cache");
  EXPECT_EQ(cache->dim(), 1536);
  auto first = cache->embed(Context(), {"ab", "ab", "empty", "xyz"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(base->sent, (std::vector<std::string>{"ab", "ab", "empty", "xyz"})) << "repeated misses are both sent";
  EXPECT_EQ((*first)[2], std::vector<float>{}) << "an empty vector is handed on";

  const std::string key = cache_key("m", 1536, "ab");
  EXPECT_EQ(key.size(), 64u);
  auto bytes = fs::read_file(dir + "/embed_cache/" + key.substr(0, 2) + "/" + key + ".vec");
  ASSERT_TRUE(bytes.ok());
  // The explicit length of 8 is needed because the bytes contain NULs; without it the string would
  // end at the first one.
  EXPECT_EQ(*bytes, std::string("\x00\x00\x00\x40\x00\x00\x00\x3f", 8)) << "2.0f and 0.5f, little-endian";
  const std::string empty_key = cache_key("m", 1536, "empty");
  // An empty vector is passed to the caller but leaves no file, so it cannot become a later hit.
  EXPECT_FALSE(fs::exists(dir + "/embed_cache/" + empty_key.substr(0, 2) + "/" + empty_key + ".vec"));

  // The provider down: cached texts are still served, across a new wrapper.
  base->down = true;
  auto again = make_caching_embedder(base, dir + "/embed_cache")->embed(Context(), {"xyz", "ab"});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Both files hold 2 values although the base states 1536. They are served without a call to the
  // base, whose count stays at the 1 from the first embed.
  EXPECT_EQ(*again, (Vectors{{3, 0.5f}, {2, 0.5f}}));
  EXPECT_EQ(base->calls, 1);
  // A miss with the provider down fails with its error, and nothing partial.
  EXPECT_EQ(cache->embed(Context(), {"ab", "new"}).error().message(), "provider down");

  // A damaged file is a miss and is replaced.
  base->down = false;
  const std::string f = dir + "/embed_cache/" + key.substr(0, 2) + "/" + key + ".vec";
  // Five bytes cannot be a whole number of 4-byte floats, so the size alone gives the damage away.
  ASSERT_TRUE(fs::write_file(f, "12345").ok());
  ASSERT_TRUE(cache->embed(Context(), {"ab"}).ok());
  EXPECT_EQ(fs::read_file(f)->size(), 8u);

  // Another model or dimension is another key.
  EXPECT_NE(cache_key("m", 1536, "ab"), cache_key("m2", 1536, "ab"));
  EXPECT_NE(cache_key("m", 1536, "ab"), cache_key("m", 768, "ab"));
  // SHA-256 of "m\0" "1536\0" "ab", checked against the command-line tool.
  EXPECT_EQ(cache_key("m", 1536, "ab"), kKeyOfAb);
  (void)fs::remove_all(dir);
}

// A base whose vectors have `length` components whatever its dimension says.
class LengthBase : public Embedder {
 public:
  LengthBase(int64_t dim, size_t length) : dim_(dim), length_(length) {}
  int64_t dim() const override { return dim_; }
  std::string model() const override { return "m"; }
  Result<Vectors> embed(const Context&, const std::vector<std::string>& texts) override {
    sent.insert(sent.end(), texts.begin(), texts.end());
    if (down) return Error("provider down");
    Vectors out;
    // Each component is the text's length, so a result shows both which text it belongs to and
    // whether it is complete.
    for (const auto& t : texts) out.push_back(std::vector<float>(length_, static_cast<float>(t.size())));
    return out;
  }
  int64_t dim_;
  size_t length_;
  bool down = false;
  std::vector<std::string> sent;
};

// A cache file of a multiple of 4 bytes but the wrong length is a miss: the
// text is embedded again, the file rewritten, and the log names the file.
TEST(EmbedCache, WrongLengthEntriesAreMissesRewrittenAndLogged) {
  struct Case {
    const char* name;
    int64_t dim;
    size_t length;  // what the base gives
    std::vector<std::string> cached;
    std::vector<std::string> asked;
    std::string damaged;  // its file is cut to half its values
    bool fresh_wrapper;   // nothing learned from the base in this process
  };
  // What can reveal the short file differs by case: a length learned from the base, the other hits
  // of the call, or, for a lone entry, only the stated dimension. The last case turns that around:
  // the base states 4 but gives 8, so the damaged file's 4 values match the stated dimension
  // exactly and only the longer neighbours show that it is wrong.
  const std::vector<Case> cases = {
      {"among other hits, learned", 8, 8, {"a", "bb", "ccc"}, {"a", "bb", "ccc"}, "bb", false},
      {"among other hits, new process", 8, 8, {"a", "bb", "ccc"}, {"a", "bb", "ccc"}, "bb", true},
      {"alone, new process", 8, 8, {"a"}, {"a"}, "a", true},
      {"model longer than its stated dimension", 4, 8, {"a", "bb", "ccc"}, {"ccc", "a", "bb"}, "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = *fs::make_temp_dir("embed-cache-len-");
    auto base = std::make_shared<LengthBase>(c.dim, c.length);
    auto cache = make_caching_embedder(base, dir + "/embed_cache");
    ASSERT_TRUE(cache->embed(Context(), c.cached).ok());
    const std::string key = cache_key("m", c.dim, c.damaged);
    const std::string file = dir + "/embed_cache/" + key.substr(0, 2) + "/" + key + ".vec";
    // With length 8 this keeps 4 * 8 / 2 = 16 bytes, 4 whole floats, so a check for a multiple of
    // 4 bytes passes.
    ASSERT_TRUE(fs::write_file(file, fs::read_file(file)->substr(0, 4 * c.length / 2)).ok());

    // Drops the texts of the filling call, leaving only what the second call sends.
    base->sent.clear();
    log::Capture logs;
    auto use = c.fresh_wrapper ? make_caching_embedder(base, dir + "/embed_cache") : cache;
    auto got = use->embed(Context(), c.asked);
    ASSERT_TRUE(got.ok()) << got.error().message();
    for (size_t i = 0; i < c.asked.size(); ++i) {
      EXPECT_EQ((*got)[i], std::vector<float>(c.length, static_cast<float>(c.asked[i].size()))) << c.asked[i];
    }
    EXPECT_EQ(base->sent, std::vector<std::string>{c.damaged}) << "only the damaged entry is embedded again";
    EXPECT_EQ(fs::read_file(file)->size(), 4 * c.length) << "rewritten whole";
    EXPECT_NE(logs.text().find(file), std::string::npos) << logs.text();
    (void)fs::remove_all(dir);
  }
}

// A lone cached vector whose length nothing confirms (the model gives other
// lengths than its stated dimension) is still served when the provider is
// out of reach.
TEST(EmbedCache, UnconfirmedLengthIsServedWhenTheProviderIsDown) {
  auto dir = *fs::make_temp_dir("embed-cache-len-");
  auto base = std::make_shared<LengthBase>(1536, 3);
  ASSERT_TRUE(make_caching_embedder(base, dir + "/embed_cache")->embed(Context(), {"q"}).ok());
  // From here the base can only return an error, so the 3 values must come from the file even
  // though the base states 1536.
  base->down = true;
  auto got = make_caching_embedder(base, dir + "/embed_cache")->embed(Context(), {"q"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (Vectors{{1, 1, 1}}));
  (void)fs::remove_all(dir);
}

// A cache with many damaged files says so in one line with their count per
// pass, not one line per file.
TEST(EmbedCache, ManyDamagedEntriesAreLoggedOnceWithACount) {
  auto dir = *fs::make_temp_dir("embed-cache-many-");
  auto base = std::make_shared<LengthBase>(8, 8);
  auto cache = make_caching_embedder(base, dir + "/embed_cache");
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("text " + std::to_string(i));
  ASSERT_TRUE(cache->embed(Context(), texts).ok());
  // Cuts the files of texts[from] up to texts[to - 1] to 16 bytes, 4 of their 8 values. A failed
  // ASSERT leaves only this lambda, not the test.
  auto damage = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const std::string key = cache_key("m", 8, texts[i]);
      const std::string file = dir + "/embed_cache/" + key.substr(0, 2) + "/" + key + ".vec";
      ASSERT_TRUE(fs::write_file(file, fs::read_file(file)->substr(0, 16)).ok());
    }
  };
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    // Stepping one character past each match lets the search move on to the next. On a last line
    // without a newline the count becomes huge and substr stops at the end of the text.
    for (size_t at = 0; (at = text.find("embed cache:", at)) != std::string::npos; ++at) {
      out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
  };
  damage(0, 150);
  log::Capture logs;
  // 150 of these 200 files are damaged and 50 intact. The first call with damage reports at once,
  // without a flush.
  ASSERT_TRUE(cache->embed(Context(), std::vector<std::string>(texts.begin(), texts.begin() + 200)).ok());
  auto lines = lines_of(logs.text());
  ASSERT_EQ(lines.size(), 1u) << logs.text().substr(0, 2000);
  EXPECT_NE(lines[0].find("150 damaged cache file(s)"), std::string::npos) << lines[0];

  // Later calls of the pass add up, said once at its end.
  damage(200, 300);
  ASSERT_TRUE(cache->embed(Context(), std::vector<std::string>(texts.begin() + 200, texts.begin() + 250)).ok());
  ASSERT_TRUE(cache->embed(Context(), std::vector<std::string>(texts.begin() + 250, texts.end())).ok());
  // Still the first line alone: the 50 + 50 damaged files of the last two calls are held back as a
  // count until flush() reports them as 100.
  EXPECT_EQ(lines_of(logs.text()).size(), 1u);
  cache->flush();
  lines = lines_of(logs.text());
  ASSERT_EQ(lines.size(), 2u) << logs.text().substr(0, 2000);
  EXPECT_NE(lines[1].find("100 damaged cache file(s)"), std::string::npos) << lines[1];
  // 300 from filling the cache, then 150 and 100 damaged; intact files add nothing.
  EXPECT_EQ(base->sent.size(), 300u + 150u + 100u) << "every damaged entry is embedded again";
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::embed
