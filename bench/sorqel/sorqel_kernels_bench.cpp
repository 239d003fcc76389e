// Kernel figures of the sorqel index on one thread (Google Benchmark): adding
// vectors (encode and append), encoding one query, and scanning an index with
// search (code bytes read per second, the query's encoding included).
//
//   sorqel_kernels_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sorqel/internal/quant/quant.hpp"
#include "sorqel/scan.hpp"
#include "sorqel/sorqel.hpp"

namespace {

using ruvak::Status;
using ruvak::sorqel::Config;
using Vecs = std::vector<std::vector<float>>;

Vecs unit_vectors(size_t count, size_t d, uint32_t seed) {
  std::mt19937 mt(seed);
  std::normal_distribution<float> nd;
  Vecs out(count, std::vector<float>(d));
  for (auto& v : out) {
    double s = 0;
    for (auto& x : v) {
      x = nd(mt);
      s += double(x) * x;
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (auto& x : v) x *= inv;
  }
  return out;
}

double process_cpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Adds 4,096 vectors per iteration to a fresh index (the matrices are built
// once per process, before timing). Time is wall time: add spreads a large
// call over the cores. cpu_s_per_100k counts the CPU time of every thread.
void BM_Add(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const int bw = static_cast<int>(state.range(1));
  const Config cfg{static_cast<int64_t>(d), bw, 0x5eed, true};
  auto warm = ruvak::sorqel::make_index(cfg);
  if (!warm.ok()) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  const Vecs vecs = unit_vectors(4096, d, 7);
  // Calls of this many vectors: 4,096 at once (spread over the cores), or
  // 512 (four batches, too few to split: one thread).
  const size_t call = static_cast<size_t>(state.range(2));
  double cpu = 0;
  for (auto _ : state) {
    auto idx = ruvak::sorqel::make_index(cfg);
    const double c0 = process_cpu();
    Status st = ruvak::ok_status();
    for (size_t from = 0; from < vecs.size() && st.ok(); from += call) {
      st = idx->add(std::span<const std::vector<float>>(vecs).subspan(from, std::min(call, vecs.size() - from)));
    }
    cpu += process_cpu() - c0;
    benchmark::DoNotOptimize(idx->codes().data());
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  const double added = static_cast<double>(state.iterations() * vecs.size());
  state.SetItemsProcessed(static_cast<int64_t>(added));
  state.counters["s_per_100k"] =
      benchmark::Counter(added / 1e5, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cpu_s_per_100k"] = cpu / added * 1e5;
}
BENCHMARK(BM_Add)
    ->ArgNames({"d", "bits", "call"})
    ->Args({768, 4, 512})
    ->Args({1536, 4, 512})
    ->Args({1536, 2, 512})
    ->Args({768, 4, 4096})
    ->Args({1536, 4, 4096})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EncodeQuery(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const int bw = static_cast<int>(state.range(1));
  auto idx = ruvak::sorqel::make_index({static_cast<int64_t>(d), bw, 0x5eed, true});
  const auto q = unit_vectors(1, d, 9)[0];
  ruvak::sorqel::EncodeScratch scratch;
  std::vector<uint8_t> code(idx->code_stride()), sketch(idx->sketch_stride());
  float gamma = 0, norm = 0;
  for (auto _ : state) {
    auto st = idx->encode(q, scratch, code, sketch, gamma, norm);
    benchmark::DoNotOptimize(code.data());
    benchmark::DoNotOptimize(gamma);
  }
  // Sketch rows whose sign the half-precision pass left open.
  state.counters["rechecked_rows"] = static_cast<double>(ruvak::sorqel::quant::last_rechecked_rows());
}
BENCHMARK(BM_EncodeQuery)->Args({768, 4})->Args({1536, 4})->Args({1536, 2})->Unit(benchmark::kMicrosecond);

// Indexes of n random unit vectors, shared between the search benchmarks.
const ruvak::sorqel::IdMapIndex& search_index(size_t n, size_t d, int bw) {
  static std::map<std::tuple<size_t, size_t, int>, std::unique_ptr<ruvak::sorqel::IdMapIndex>> cache;
  auto& slot = cache[{n, d, bw}];
  if (!slot) {
    auto idx = ruvak::sorqel::make_id_map({static_cast<int64_t>(d), bw, 0x5eed, true});
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    (void)idx->add_with_ids(unit_vectors(n, d, 11), ids);
    slot = std::make_unique<ruvak::sorqel::IdMapIndex>(std::move(*idx));
  }
  return *slot;
}

double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One k=10 search per iteration; bytes are the code bytes of every slot.
// scan_bytes_per_second leaves out the query's encoding: each query is also
// encoded on its own, and that CPU time is taken off the search's.
void BM_Search(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t d = static_cast<size_t>(state.range(1));
  const int bw = static_cast<int>(state.range(2));
  const auto& idx = search_index(n, d, bw);
  const Vecs queries = unit_vectors(64, d, 13);
  ruvak::sorqel::EncodeScratch scratch;
  std::vector<uint8_t> code(idx.base().code_stride()), sketch(idx.base().sketch_stride());
  float gamma = 0, norm = 0;
  size_t q = 0;
  double exact = 0, search_cpu = 0, encode_cpu = 0;
  for (auto _ : state) {
    const auto& query = queries[q++ % queries.size()];
    const double t0 = thread_cpu();
    auto r = idx.search(query, 10);
    const double t1 = thread_cpu();
    benchmark::DoNotOptimize(r->ids.data());
    state.PauseTiming();
    const double t2 = thread_cpu();
    (void)idx.base().encode(query, scratch, code, sketch, gamma, norm);
    encode_cpu += thread_cpu() - t2;
    state.ResumeTiming();
    search_cpu += t1 - t0;
    exact += static_cast<double>(ruvak::sorqel::scan::last_exact_scored());
  }
  const double iters = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(n * idx.base().code_stride());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["exact_per_query"] = exact / iters;
  state.counters["encode_ms"] = encode_cpu / iters * 1e3;
  if (search_cpu > encode_cpu) state.counters["scan_bytes_per_second"] = bytes * iters / (search_cpu - encode_cpu);
}
BENCHMARK(BM_Search)
    ->Args({20000, 1536, 4})
    ->Args({20000, 1536, 2})
    ->Args({100000, 768, 4})
    ->Args({100000, 768, 2})
    ->Unit(benchmark::kMillisecond);

// Loading an index file (in the page cache) of n vectors; the matrices are
// already built, as they are after the first load in a process.
void BM_Load(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t d = static_cast<size_t>(state.range(1));
  const int bw = static_cast<int>(state.range(2));
  const auto& idx = search_index(n, d, bw);
  const std::string path = "/tmp/sorqel_kernels_bench_" + std::to_string(::getpid()) + ".sqim";
  if (auto st = idx.write_file(path); !st.ok()) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = ruvak::sorqel::load_id_map_file(path);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->len());
  }
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sb.st_size));
}
BENCHMARK(BM_Load)->Args({20000, 1536, 4})->Args({20000, 1536, 2})->Unit(benchmark::kMillisecond);

// One query's code and sketch rows, and its per-coordinate codes unpacked
// (a bit each at 2 bits per coordinate, a nibble each at 4), as the scans
// take them.
struct QueryCodes {
  std::vector<uint8_t> code, sketch, unpacked;
};

QueryCodes query_codes(const auto& base, size_t d, int bw) {
  ruvak::sorqel::EncodeScratch scratch;
  QueryCodes q{std::vector<uint8_t>(base.code_stride()), std::vector<uint8_t>(base.sketch_stride()),
               std::vector<uint8_t>(d)};
  float gamma = 0, norm = 0;
  (void)base.encode(unit_vectors(1, d, 17)[0], scratch, q.code, q.sketch, gamma, norm);
  for (size_t i = 0; i < d; ++i) {
    q.unpacked[i] = bw == 2 ? (q.code[i / 8] >> (7 - i % 8)) & 1 : (i % 2 ? q.code[i / 2] >> 4 : q.code[i / 2] & 15);
  }
  return q;
}

// The approximate stage-1 pass alone over every code row of an index, in
// blocks of 256 rows as search reads them.
void BM_ApproxScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t d = static_cast<size_t>(state.range(1));
  const int bw = static_cast<int>(state.range(2));
  const auto& idx = search_index(n, d, bw);
  const auto& base = idx.base();
  const QueryCodes q = query_codes(base, d, bw);
  const ruvak::sorqel::scan::StageOneScan scan(q.unpacked, q.code, base.layout(), base.unit_codebook().centroids);
  std::vector<double> out(256);
  const size_t stride = base.code_stride();
  for (auto _ : state) {
    for (size_t b0 = 0; b0 < n; b0 += 256) {
      scan.approx(base.codes().data() + b0 * stride, stride, std::min<size_t>(256, n - b0), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * stride));
  state.counters["bound_per_d"] = scan.bound() / static_cast<double>(d);
}
BENCHMARK(BM_ApproxScan)
    ->Args({100000, 1536, 4})
    ->Args({20000, 1536, 4})
    ->Args({20000, 1536, 2})
    ->Args({1000, 1536, 4})
    ->Args({1000, 1536, 2})
    ->Unit(benchmark::kMillisecond);

// The bit-row pass of a search alone: approximate stage-1 sums and sketch
// agreements of every slot, code and sketch rows read together, in blocks of
// 256 rows. Bytes are code and sketch bytes; at 100k x 1536 they come from
// memory, not cache.
void BM_ApproxAgreeScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t d = static_cast<size_t>(state.range(1));
  const auto& idx = search_index(n, d, 2);
  const auto& base = idx.base();
  const QueryCodes q = query_codes(base, d, 2);
  const ruvak::sorqel::scan::StageOneScan scan(q.unpacked, q.code, base.layout(), base.unit_codebook().centroids);
  std::vector<double> out(256);
  std::vector<int64_t> agree(256);
  const size_t stride = base.code_stride(), sstride = base.sketch_stride();
  for (auto _ : state) {
    for (size_t b0 = 0; b0 < n; b0 += 256) {
      scan.approx_and_agreement(base.codes().data() + b0 * stride, stride, q.sketch.data(),
                                base.sketches().data() + b0 * sstride, sstride, std::min<size_t>(256, n - b0),
                                out.data(), agree.data());
      benchmark::DoNotOptimize(out.data());
      benchmark::DoNotOptimize(agree.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * (stride + sstride)));
}
BENCHMARK(BM_ApproxAgreeScan)->Args({20000, 1536})->Args({100000, 1536})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
