// The semantic store with an embedder that answers at once (deterministic
// unit vectors of 768 components), so that the figures are the store's own:
//   bm_upsert/N   items per second while N items are upserted in batches of
//                 256 into an empty store;
//   bm_query/N    one query against a store of N items (latency per query);
//   bm_save/N     saving a store of N items (the vector file and meta.json);
//   bm_open/N     opening a saved store of N items (reads meta.json; the
//                 vectors are read at the first search).
//
// Build with -DRUVAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release; run
// build/<dir>/bench/semindex/bench_semindex.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "internal/embed/embed.hpp"
#include "internal/semindex/semindex.hpp"

namespace {

using namespace ruvak;

constexpr int64_t kDim = 768;

// Vectors drawn from a generator seeded by the text, normalised.
class InstantEmbedder : public embed::Embedder {
 public:
  int64_t dim() const override { return kDim; }
  std::string model() const override { return "bench"; }
  Result<embed::Vectors> embed(const Context&, const std::vector<std::string>& texts) override {
    embed::Vectors out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      std::mt19937_64 rng(std::hash<std::string>{}(t));
      std::normal_distribution<float> g;
      std::vector<float> v(kDim);
      for (auto& x : v) x = g(rng);
      embed::normalize(v);
      out.push_back(std::move(v));
    }
    return out;
  }
};

std::vector<semindex::Item> items(int64_t from, int64_t n) {
  std::vector<semindex::Item> out;
  for (int64_t i = from; i < from + n; ++i) {
    out.push_back({static_cast<uint64_t>(i), "chunk " + std::to_string(i), R"({"path":"f.go"})"});
  }
  return out;
}

std::unique_ptr<semindex::Store> fill(const std::string& dir, int64_t n) {
  auto s = semindex::Store::open(dir + "/idx", std::make_shared<InstantEmbedder>());
  if (!s.ok()) return nullptr;
  for (int64_t at = 0; at < n; at += 256) {
    if (!(*s)->upsert(Context(), items(at, std::min<int64_t>(256, n - at))).ok()) return nullptr;
  }
  return std::move(*s);
}

void bm_upsert(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto dir = fs::make_temp_dir("semindex-bench-");
  for (auto _ : state) {
    auto s = fill(*dir, n);
    if (!s) {
      state.SkipWithError("upsert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  (void)fs::remove_all(*dir);
}
BENCHMARK(bm_upsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void bm_query(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto dir = fs::make_temp_dir("semindex-bench-");
  auto s = fill(*dir, n);
  if (!s) {
    state.SkipWithError("fill failed");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    auto hits = s->query(Context(), "chunk " + std::to_string(i++ % n), 10);
    if (!hits.ok() || hits->empty()) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
  (void)fs::remove_all(*dir);
}
BENCHMARK(bm_query)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void bm_save(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto dir = fs::make_temp_dir("semindex-bench-");
  auto s = fill(*dir, n);
  if (!s) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) {
    if (!s->save().ok()) {
      state.SkipWithError("save failed");
      break;
    }
  }
  (void)fs::remove_all(*dir);
}
BENCHMARK(bm_save)->Arg(50000)->Unit(benchmark::kMillisecond);

void bm_open(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto dir = fs::make_temp_dir("semindex-bench-");
  auto filled = fill(*dir, n);
  if (!filled || !filled->save().ok()) {
    state.SkipWithError("fill failed");
    return;
  }
  filled.reset();
  auto emb = std::make_shared<InstantEmbedder>();
  for (auto _ : state) {
    auto s = semindex::Store::open(*dir + "/idx", emb);
    if (!s.ok() || (*s)->manifest().count != n) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  (void)fs::remove_all(*dir);
}
BENCHMARK(bm_open)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
