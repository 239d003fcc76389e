// Opening an index of 1536 dimensions in a new process: the whole process
// (start, read the vector file, answer one query, exit), first with nowhere
// to keep the seeded matrices (every process makes the rotation and the sign
// sketch), then with a matrix cache directory that the first of those
// processes filled.
//
//   ninja -C build/rel sorqel_open_bench && build/rel/bench/sorqel/sorqel_open_bench [runs]
//
// Goal: a new process opens the index in under 0.2 s once the copy is kept.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "platform/proc/proc.hpp"
#include "sorqel/sorqel.hpp"

using namespace ruvak;

namespace {

constexpr int64_t kDim = 1536;
constexpr int kVectors = 1000;

// The child: opens the file, runs one query, exits 0 on success.
int open_child(const std::string& file, const std::string& cache_dir) {
  sorqel::set_matrix_cache_dir(cache_dir);
  auto idx = sorqel::load_id_map_file(file);
  if (!idx.ok()) {
    std::fprintf(stderr, "%s\n", idx.error().message().c_str());
    return 1;
  }
  std::vector<float> q(kDim, 0.0f);
  q[0] = 1;
  auto r = idx->search(q, 5);
  return r.ok() && r->ids.size() == 5 ? 0 : 1;
}

double run_ms(const std::string& self, const std::string& file, const std::string& cache_dir) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::run(Context(), proc::Command{.argv = {self, "--open", file, cache_dir}}, {});
  auto t1 = std::chrono::steady_clock::now();
  if (!r.ok()) {
    std::fprintf(stderr, "child failed: %s %s\n", r.failure().c_str(), r.err.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--open") == 0) return open_child(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto self = path::abs(argv[0]);
  auto dir = fs::make_temp_dir("sorqel-open-bench-");
  if (!self.ok() || !dir.ok()) return 1;
  const std::string file = *dir + "/idx.sqim", cache = *dir + "/matrices";

  // The index is written by this process without a cache directory, so the
  // first child finds none.
  auto idx =
      sorqel::make_id_map(sorqel::Config{.dim = kDim, .bit_width = 4, .seed = 0x796F6B65696E6478, .unit_norm = true});
  if (!idx.ok()) return 1;
  std::mt19937_64 rng(7);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> vs(kVectors, std::vector<float>(kDim));
  std::vector<uint64_t> ids(kVectors);
  for (int i = 0; i < kVectors; ++i) {
    for (auto& x : vs[static_cast<size_t>(i)]) x = g(rng);
    ids[static_cast<size_t>(i)] = static_cast<uint64_t>(i + 1);
  }
  if (!idx->add_with_ids(vs, ids).ok() || !idx->write_file(file).ok()) return 1;

  std::printf("index file %s\n", file.c_str());
  std::vector<double> building, kept;
  for (int i = 0; i < runs; ++i) building.push_back(run_ms(*self, file, ""));
  const double first = run_ms(*self, file, cache);  // builds and keeps the copy
  for (int i = 0; i < runs; ++i) kept.push_back(run_ms(*self, file, cache));
  if (std::count(building.begin(), building.end(), -1.0) || first < 0 || std::count(kept.begin(), kept.end(), -1.0)) {
    return 1;
  }
  std::printf("open a %lld-dimension index of %d vectors and query it, whole new process, median of %d:\n",
              static_cast<long long>(kDim), kVectors, runs);
  std::printf("  matrices made in every process:       %8.1f ms\n", median(building));
  std::printf("  first process with a matrix cache:    %8.1f ms (makes and keeps them)\n", first);
  std::printf("  later processes take the kept copies: %8.1f ms (goal: under 200 ms)\n", median(kept));
  if (!std::getenv("SORQEL_OPEN_BENCH_KEEP")) (void)fs::remove_all(*dir);
  return 0;
}
