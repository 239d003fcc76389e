// Judging shell lines against path deny rules: the cost should follow the
// length of the line, and a directory the line reaches should be looked
// through at most once per check, whatever the number of rules.
//   bm_copies/N        a line of N "cp aN bN" commands, five deny rules.
//   bm_copy_into_root  "cp f /" with five deny rules: a new entry of /, no
//                      look through / at all.
//   bm_remove_tree/R   "rm -r tree" over a scratch tree of 20,000 entries
//                      that no rule protects, with R deny rules reaching
//                      into it: one look through the tree per check.
//
// Build with -DRUVAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release; run
// build/<dir>/bench/permissions/bench_permissions.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/permissions/permissions.hpp"

namespace {

using nlohmann::json;
using ruvak::permissions::Config;

constexpr const char* kFiveRules[] = {"Edit(/etc/**)", "Edit(~/.ssh/**)", "Read(**/.env)", "Edit(**/*.pem)",
                                      "Edit(//var/secrets/**)"};

Config deny_config(int rules) {
  json deny = json::array();
  for (int i = 0; i < rules; i++) deny.push_back(kFiveRules[i % 5]);
  auto cfg = ruvak::permissions::parse_bytes(json{{"deny", deny}}.dump());
  if (!cfg.ok()) throw std::runtime_error(cfg.error().message());
  return *cfg;
}

// Every rule reaches below any directory (a pattern after "**/").
Config reaching_config(int rules) {
  json deny = json::array();
  for (int i = 0; i < rules; i++) deny.push_back(fmt::format("Edit(**/protected-{}.key)", i));
  auto cfg = ruvak::permissions::parse_bytes(json{{"deny", deny}}.dump());
  if (!cfg.ok()) throw std::runtime_error(cfg.error().message());
  return *cfg;
}

std::string scratch_dir() {
  auto d = ruvak::fs::make_temp_dir("ruvak-perm-bench-");
  if (!d.ok()) throw std::runtime_error(d.error().message());
  return *d;
}

void bm_copies(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Config cfg = deny_config(5);
  const std::string dir = scratch_dir();
  std::string line;
  for (int i = 0; i < n; i++) line += fmt::format("{}cp a{} b{}", i ? "; " : "", i, i);
  const json args{{"command", line}};
  for (auto _ : state) {
    auto verdict = ruvak::permissions::check_args(cfg, "Bash", args, dir);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetComplexityN(n);
  (void)ruvak::fs::remove_all(dir);
}
BENCHMARK(bm_copies)->RangeMultiplier(2)->Range(1000, 8000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void bm_copy_into_root(benchmark::State& state) {
  const Config cfg = deny_config(5);
  const std::string dir = scratch_dir();
  const json args{{"command", "cp f /"}};
  for (auto _ : state) {
    auto verdict = ruvak::permissions::check_args(cfg, "Bash", args, dir);
    benchmark::DoNotOptimize(verdict);
  }
  (void)ruvak::fs::remove_all(dir);
}
BENCHMARK(bm_copy_into_root)->Unit(benchmark::kMillisecond);

void bm_remove_tree(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  const Config cfg = reaching_config(rules);
  const std::string dir = scratch_dir();
  // 100 directories of 200 files each.
  for (int d = 0; d < 100; d++) {
    std::string sub = fmt::format("{}/tree/d{}", dir, d);
    if (!ruvak::fs::mkdir_all(sub).ok()) throw std::runtime_error("mkdir " + sub);
    for (int f = 0; f < 199; f++) std::ofstream(fmt::format("{}/f{}", sub, f)).put('x');
  }
  const json args{{"command", "rm -r tree"}};
  for (auto _ : state) {
    auto verdict = ruvak::permissions::check_args(cfg, "Bash", args, dir);
    benchmark::DoNotOptimize(verdict);
  }
  (void)ruvak::fs::remove_all(dir);
}
BENCHMARK(bm_remove_tree)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

// The processor the figures come from.
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("model name", 0) == 0) return l.substr(l.find(':') + 2);
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cpu_model", cpu_model());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
