// Benchmark of the sorqel index on synthetic clustered data: recall@10
// against exact float32 search, single-thread queries per second, bytes per
// vector and build time, for bit widths 2 and 4, and the same figures for
// FAISS IndexScalarQuantizer (4-bit) and IndexFlatIP when built with FAISS.
//
//   sorqel_bench [-n 100000] [-queries 1000] [-dim 1536] [-clusters 1000]
//                [-latent 16] [-spread 0.8] [-noise 0.4] [-seed 1] [-k 10]

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "base/flags.hpp"
#include "base/fs.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/scan.hpp"
#include "sorqel/sorqel.hpp"

#ifdef SORQEL_BENCH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Vecs = std::vector<std::vector<float>>;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the calling thread: the figures stay meaningful on a busy machine.
double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = thread_cpu();
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return thread_cpu() - cpu; }
};

void normalise(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : v) x *= inv;
}

// Clustered data with low intrinsic dimension, as text embeddings have:
// `clusters` random unit centres, each with its own random `latent`-dimension
// subspace. A vector is its cluster's centre, plus a Gaussian point of that
// subspace of total length `spread`, plus isotropic noise of total length
// `noise`, normalised. Cluster sizes are skewed (the cluster number is drawn
// as floor(u^2 * clusters)). Queries are drawn the same way.
struct Data {
  Vecs base, queries;
};

Data make_data(size_t n, size_t nq, size_t d, size_t clusters, size_t latent, double spread, double noise,
               uint64_t seed) {
  using ruvak::sorqel::rng::ChaCha8;
  using ruvak::sorqel::rng::generator_seed;
  using ruvak::sorqel::rng::normal;
  using ruvak::sorqel::rng::uniform;
  ChaCha8 g(generator_seed(seed));
  Vecs centres(clusters, std::vector<float>(d));
  for (auto& c : centres) {
    for (auto& x : c) x = static_cast<float>(normal(g));
    normalise(c);
  }
  // bases[c][r * d + j]: direction r of cluster c, entries N(0, 1/d).
  std::vector<std::vector<float>> bases(clusters, std::vector<float>(latent * d));
  const double unit = 1.0 / std::sqrt(static_cast<double>(d));
  for (auto& b : bases)
    for (auto& x : b) x = static_cast<float>(unit * normal(g));
  const double along = latent > 0 ? spread / std::sqrt(static_cast<double>(latent)) : 0.0;
  const double iso = noise * unit;
  std::vector<double> z(latent);
  auto draw = [&](std::vector<float>& v) {
    double u = uniform(g.next());
    size_t c = std::min(clusters - 1, static_cast<size_t>(u * u * static_cast<double>(clusters)));
    for (auto& x : z) x = along * normal(g);
    v.assign(centres[c].begin(), centres[c].end());
    for (size_t r = 0; r < latent; ++r) {
      const float* dir = bases[c].data() + r * d;
      for (size_t j = 0; j < d; ++j) v[j] += static_cast<float>(z[r]) * dir[j];
    }
    for (size_t j = 0; j < d; ++j) v[j] += static_cast<float>(iso * normal(g));
    normalise(v);
  };
  Data data;
  data.base.resize(n);
  data.queries.resize(nq);
  for (auto& v : data.base) draw(v);
  for (auto& v : data.queries) draw(v);
  return data;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, size_t d) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 16 <= d; j += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), s1);
  }
  float t[8];
  _mm256_storeu_ps(t, _mm256_add_ps(s0, s1));
  float s = t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
  for (; j < d; ++j) s += a[j] * b[j];
  return s;
}

// Exact top k by float32 inner product for every query, on all cores (the
// ground truth only; it is not one of the measured figures).
std::vector<std::vector<uint64_t>> ground_truth(const Data& data, size_t k, double* top1, double* topk) {
  const size_t nq = data.queries.size(), n = data.base.size(), d = data.base[0].size();
  std::vector<std::vector<uint64_t>> out(nq);
  std::vector<double> first(nq), last(nq);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint64_t>> scores(n);
      for (size_t q = t; q < nq; q += threads) {
        for (size_t i = 0; i < n; ++i) scores[i] = {dot_avx2(data.queries[q].data(), data.base[i].data(), d), i};
        std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k), scores.end(),
                          [](auto& x, auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
        for (size_t i = 0; i < k; ++i) out[q].push_back(scores[i].second);
        first[q] = scores[0].first;
        last[q] = scores[k - 1].first;
      }
    });
  }
  for (auto& th : pool) th.join();
  *top1 = *topk = 0;
  for (size_t q = 0; q < nq; ++q) {
    *top1 += first[q] / static_cast<double>(nq);
    *topk += last[q] / static_cast<double>(nq);
  }
  return out;
}

double recall(const std::vector<std::vector<uint64_t>>& got, const std::vector<std::vector<uint64_t>>& truth,
              size_t k) {
  double hits = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    for (uint64_t id : got[q]) {
      if (std::find(truth[q].begin(), truth[q].begin() + static_cast<std::ptrdiff_t>(k), id) !=
          truth[q].begin() + static_cast<std::ptrdiff_t>(k)) {
        hits += 1;
      }
    }
  }
  return hits / static_cast<double>(truth.size() * k);
}

void print_row(const char* name, double rec, double qps_cpu, double qps_wall, double bytes, double build_s,
               const char* note = "") {
  std::printf("%-20s %9.4f %10.1f %10.1f %9.1f %9.2f  %s\n", name, rec, qps_cpu, qps_wall, bytes, build_s, note);
}

}  // namespace

int main(int argc, char** argv) {
  std::string n_s = "100000", q_s = "1000", d_s = "1536", c_s = "1000", latent_s = "16", spread_s = "0.8",
              noise_s = "0.4", seed_s = "1", k_s = "10";
  ruvak::flags::FlagSet fs("sorqel_bench");
  fs.string_flag("n", &n_s, "vectors in the index");
  fs.string_flag("queries", &q_s, "queries");
  fs.string_flag("dim", &d_s, "dimension");
  fs.string_flag("clusters", &c_s, "clusters");
  fs.string_flag("latent", &latent_s, "dimension of each cluster's own subspace");
  fs.string_flag("spread", &spread_s, "length of a vector's offset within its cluster's subspace");
  fs.string_flag("noise", &noise_s, "length of the isotropic noise");
  fs.string_flag("seed", &seed_s, "data seed");
  fs.string_flag("k", &k_s, "neighbours per query");
  if (!fs.parse(std::vector<std::string>(argv + 1, argv + argc)).ok()) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t n = std::stoul(n_s), nq = std::stoul(q_s), d = std::stoul(d_s), clusters = std::stoul(c_s);
  const size_t k = std::stoul(k_s);
  const double spread = std::stod(spread_s), noise = std::stod(noise_s);
  const size_t latent = std::stoul(latent_s);
  const uint64_t seed = std::stoull(seed_s);

  std::printf("data: %zu vectors, %zu queries, d=%zu, %zu clusters, latent %zu, spread %.2f, noise %.2f, seed %llu\n",
              n, nq, d, clusters, latent, spread, noise, static_cast<unsigned long long>(seed));
  auto t0 = Clock::now();
  Data data = make_data(n, nq, d, clusters, latent, spread, noise, seed);
  std::printf("generated in %.1f s\n", seconds_since(t0));
  t0 = Clock::now();
  double top1 = 0, topk = 0;
  auto truth = ground_truth(data, k, &top1, &topk);
  std::printf("exact top-%zu computed in %.1f s (all cores, not measured below); mean cosine of the nearest %.3f, "
              "of the %zu-th %.3f\n",
              k, seconds_since(t0), top1, k, topk);
  std::printf("scan kernels: level %d (0 portable, 1 AVX2, 2 AVX-512)\n\n", ruvak::sorqel::scan::level());
  std::printf("QPS: queries per second on one thread, one query per call, from the thread's CPU time and from\n"
              "wall time; build: CPU seconds to add (and train) all vectors on one thread.\n");
  std::printf("%-20s %9s %10s %10s %9s %9s\n", "index", "recall@k", "QPS cpu", "QPS wall", "bytes/vec", "build s");

  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  auto dir = ruvak::fs::make_temp_dir("sorqel-bench");
  for (int bw : {2, 4}) {
    // The first use of a (dimension, seed) pair in a process builds its two
    // matrices (here for the 2-bit index; the 4-bit one shares them).
    Timer tm;
    auto idx = ruvak::sorqel::make_id_map({static_cast<int64_t>(d), bw, 0x5eed, true});
    double matrices_s = tm.cpu_s();
    if (!idx.ok()) {
      std::fprintf(stderr, "make_id_map: %s\n", idx.error().message().c_str());
      return 1;
    }
    Timer tb;
    auto st = idx->add_with_ids(data.base, ids);
    double build_s = tb.cpu_s();
    if (!st.ok()) {
      std::fprintf(stderr, "add: %s\n", st.error().message().c_str());
      return 1;
    }
    std::string path = *dir + "/bench.sqim";
    auto tw = Clock::now();
    if (auto ws = idx->write_file(path); !ws.ok()) {
      std::fprintf(stderr, "write: %s\n", ws.error().message().c_str());
      return 1;
    }
    double write_s = seconds_since(tw);
    off_t size = 0;
    if (auto data_file = ruvak::fs::read_file(path); data_file.ok()) size = static_cast<off_t>(data_file->size());
    auto tl = Clock::now();
    auto loaded = ruvak::sorqel::load_id_map_file(path);
    double load_s = seconds_since(tl);
    if (!loaded.ok()) {
      std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
      return 1;
    }
    std::vector<std::vector<uint64_t>> got(nq);
    double exact_scored = 0;
    Timer ts;
    for (size_t q = 0; q < nq; ++q) {
      auto r = loaded->search(data.queries[q], static_cast<int64_t>(k));
      got[q] = std::move(r->ids);
      exact_scored += static_cast<double>(ruvak::sorqel::scan::last_exact_scored());
    }
    double search_cpu = ts.cpu_s(), search_wall = ts.wall_s();
    char note[200];
    std::snprintf(note, sizeof note, "matrices %.1f s, write %.2f s, load %.2f s, %.0f slots scored exactly/query",
                  matrices_s, write_s, load_s, exact_scored / static_cast<double>(nq));
    std::string name = "sorqel " + std::to_string(bw) + "-bit";
    print_row(name.c_str(), recall(got, truth, k), static_cast<double>(nq) / search_cpu,
              static_cast<double>(nq) / search_wall, static_cast<double>(size) / static_cast<double>(n), build_s, note);
    ::unlink(path.c_str());
  }
  (void)ruvak::fs::remove_all(*dir);

#ifdef SORQEL_BENCH_FAISS
  omp_set_num_threads(1);
  std::vector<float> flat(n * d);
  for (size_t i = 0; i < n; ++i) std::memcpy(flat.data() + i * d, data.base[i].data(), d * sizeof(float));
  auto run_faiss = [&](faiss::Index& index, const char* name, bool train, double bytes) {
    Timer tb;
    if (train) index.train(static_cast<faiss::Index::idx_t>(n), flat.data());
    index.add(static_cast<faiss::Index::idx_t>(n), flat.data());
    double build_s = tb.cpu_s();
    std::vector<std::vector<uint64_t>> got(nq);
    std::vector<float> dist(k);
    std::vector<faiss::Index::idx_t> labels(k);
    Timer ts;
    for (size_t q = 0; q < nq; ++q) {
      index.search(1, data.queries[q].data(), static_cast<faiss::Index::idx_t>(k), dist.data(), labels.data());
      for (auto l : labels) got[q].push_back(static_cast<uint64_t>(l));
    }
    print_row(name, recall(got, truth, k), static_cast<double>(nq) / ts.cpu_s(), static_cast<double>(nq) / ts.wall_s(),
              bytes, build_s, "");
  };
  {
    faiss::IndexScalarQuantizer sq(static_cast<int>(d), faiss::ScalarQuantizer::QT_4bit, faiss::METRIC_INNER_PRODUCT);
    run_faiss(sq, "FAISS SQ 4-bit", true, static_cast<double>(sq.sq.code_size));
  }
  {
    faiss::IndexFlatIP fl(static_cast<int>(d));
    run_faiss(fl, "FAISS IndexFlatIP", false, static_cast<double>(d * sizeof(float)));
  }
#else
  std::printf("(FAISS not found at build time: no comparison rows)\n");
#endif
  return 0;
}
