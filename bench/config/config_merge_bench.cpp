// Merging configuration layers as they grow: both should take time in
// proportion to the size of the layers.
//   bm_merge_union/N  two agents.json layers whose "agents" lists hold N
//                     names each, half of them shared (a union).
//   bm_merge_deep/D   two models.json layers whose model entry nests D
//                     objects deep (the parser refuses more than 512).
//   bm_parse_deep/D   the parse of one such layer.
//
// Build with -DRUVAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release; run
// build/<dir>/bench/config/bench_config.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "internal/configedit/configedit.hpp"

namespace {

using nlohmann::json;

json union_layer(int n, int offset) {
  json agents = json::array();
  for (int i = 0; i < n; ++i) agents.push_back("agent-" + std::to_string(i + offset));
  return json{{"agents", agents}};
}

std::string deep_text(int depth, const std::string& leaf) {
  std::string s = "{\"models\":{\"m\":";
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += leaf;
  for (int i = 0; i < depth; ++i) s += "}";
  return s + "}}";
}

void bm_merge_union(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const json lower = union_layer(n, 0), upper = union_layer(n, n / 2);
  for (auto _ : state) {
    json merged = ruvak::configedit::merge_section("agents.json", {lower, upper});
    benchmark::DoNotOptimize(merged);
  }
  state.SetComplexityN(n);
}
BENCHMARK(bm_merge_union)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);

void bm_merge_deep(benchmark::State& state) {
  const int d = static_cast<int>(state.range(0));
  const json lower = *ruvak::json::parse(deep_text(d - 3, "{\"a\":1}"));
  const json upper = *ruvak::json::parse(deep_text(d - 3, "{\"b\":2}"));
  for (auto _ : state) {
    json merged = ruvak::configedit::merge_section("models.json", {lower, upper});
    benchmark::DoNotOptimize(merged);
  }
  state.SetComplexityN(d);
}
BENCHMARK(bm_merge_deep)->RangeMultiplier(2)->Range(16, 512)->Complexity(benchmark::oN);

void bm_parse_deep(benchmark::State& state) {
  const std::string text = deep_text(static_cast<int>(state.range(0)) - 2, "1");
  for (auto _ : state) benchmark::DoNotOptimize(ruvak::json::parse(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(bm_parse_deep)->RangeMultiplier(2)->Range(16, 512)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
