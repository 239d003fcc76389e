// The token measure and the compaction plugin:
//   bm_count               cl100k_base counting throughput (bytes per second
//                          over a mix of prose, code, JSON and non-Latin text);
//   bm_count_run           the same over 1 MiB of one letter, the worst case
//                          of the pair merge (one piece cut into slices);
//   bm_compact_200k        one compaction of a 200,000-token history (text
//                          turns, tool calls and large tool results) past the
//                          hard limit: every pass (the results are cut, the
//                          middle summarised by a model that answers at once)
//                          and the counts between the passes. Each iteration is a new session, so the
//                          summary cache never answers.
//
// The ranks file must be present (scripts/setup writes it). Build with
// -DRUVAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release; run
// build/<dir>/bench/compress/bench_compress.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/compress/compress.hpp"
#include "internal/compress/count.hpp"
#include "internal/compress/tokenizer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace {

using namespace ruvak;

std::string corpus() {
  const std::string prose =
      "The quick brown fox jumps over the lazy dog, and then it's gone; we'll see what they've done. ";
  const std::string code =
      "for (size_t i = 0; i < items.size(); ++i) {\n    if (items[i].id == 42) return items[i];\n}\n";
  const std::string data = R"({"path": "src/main.cpp", "lines": [1, 2, 3], "ok": true, "size": 123456})";
  const std::string other = "Привет, мир! 日本語のテキスト 😀 naïve résumé\n";
  std::string out;
  while (out.size() < (1 << 20)) out += prose + code + data + "\n" + other;
  return out;
}

void bm_count(benchmark::State& state) {
  const compress::Tokenizer* tok = compress::shared_tokenizer();
  if (!tok) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  const std::string text = corpus();
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tok->count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(bm_count)->Unit(benchmark::kMillisecond);

void bm_count_run(benchmark::State& state) {
  const compress::Tokenizer* tok = compress::shared_tokenizer();
  if (!tok) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  const std::string text(1 << 20, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(tok->count(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(bm_count_run)->Unit(benchmark::kMillisecond);

// Answers every request at once with a short summary.
class InstantModel final : public genai::Model {
 public:
  std::string name() const override { return "instant"; }
  Status generate(const Context&, const genai::LLMRequest&, bool, const genai::YieldFn& yield) override {
    genai::LLMResponse r;
    r.content = genai::Content::model_text("- read and edited the files");
    r.turn_complete = true;
    yield(r);
    return ok_status();
  }
};

std::vector<genai::Content> history(int64_t target_tokens) {
  std::vector<genai::Content> out;
  const std::string words = " reading the configuration and checking every module for the failing case";
  const size_t result_bytes = 5000;  // above the 4096-byte cap of the truncating pass
  for (int i = 0; compress::count_contents(out) < target_tokens; ++i) {
    std::string t = "step " + std::to_string(i);
    for (int k = 0; k < 20; ++k) t += words;
    out.push_back(genai::Content::user_text(t));
    std::string id = "c" + std::to_string(i);
    nlohmann::json args = {{"path", "src/file" + std::to_string(i) + ".cpp"}};
    out.push_back(genai::Content{"model", {genai::Part::from_function_call("Read", args, id)}});
    std::string body = "line " + std::to_string(i) + "\n";
    while (body.size() < result_bytes) body += words;
    out.push_back(genai::Content{"user", {genai::Part::from_function_response("Read", {{"output", body}}, id)}});
    out.push_back(genai::Content::model_text("Noted." + words));
  }
  return out;
}

void bm_compact_200k(benchmark::State& state) {
  if (!compress::shared_tokenizer()) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  compress::Config cfg;
  cfg.llm = std::make_shared<InstantModel>();
  cfg.audit_path = "/dev/null";
  auto p = compress::plugin_with_tools("compress", cfg);
  const auto contents = history(200000);
  const int64_t before = compress::count_contents(contents);
  int64_t after = 0;
  int64_t session = 0;
  for (auto _ : state) {
    state.PauseTiming();
    runtime::InvocationContext inv;
    inv.ctx = Context::background();
    inv.session =
        std::make_shared<runtime::Session>("bench", "u", "s" + std::to_string(session++), nlohmann::json::object());
    runtime::CallbackContext cc(inv);
    genai::LLMRequest req;
    req.contents = contents;
    state.ResumeTiming();
    (void)p.plugin->before_model(cc, req);
    state.PauseTiming();
    after = compress::count_contents(req.contents);
    state.ResumeTiming();
  }
  state.counters["tokens_before"] = static_cast<double>(before);
  state.counters["tokens_after"] = static_cast<double>(after);
}
BENCHMARK(bm_compact_200k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
