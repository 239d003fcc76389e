// Benchmark of the sorqel index on synthetic clustered data, beside FAISS:
// recall@k against exact float32 search, single-thread queries per second,
// bytes per vector and the time to add every vector, for each size and
// dimension asked for. Rows:
//
//   sorqel 2-bit, 4-bit        the index as the semantic store uses it
//   sorqel 4-bit, top R        its R best re-scored with the float32 vectors,
//                              R the smallest that reaches FAISS SQ 4-bit's
//                              recall (equal recall); the floats are extra
//   FAISS SQ 4-bit, SQ 8-bit   IndexScalarQuantizer, inner product
//   FAISS flat                 IndexFlatIP, exact
//   FAISS PQ<M>x4fs            IndexPQFastScan: M codes of 4 bits (M = d/2,
//                              the bytes of sorqel 2-bit; M = d), trained
//   FAISS PQ<d/2>x4fs, top 2k  the same with its 2k best re-scored with the
//                              float32 vectors (IndexRefineFlat, k_factor 2)
//   FAISS PQ<d/2>x4fs, other   the same trained on vectors of other clusters
//                              (the next seed's data), then every vector added
//
// Bytes per vector are counted the same way for every row: what the index
// keeps per vector for searching, ids and fixed overhead left out (sorqel:
// code row, sketch row and gamma; FAISS: the code). Add time is process CPU
// seconds and wall seconds (sorqel spreads a large add over the cores, FAISS
// trains and adds with OpenMP on every core the process may use; a trained
// row's note gives the training's share); searches run one query per call on
// one thread.
//
//   sorqel_bench [-n 20000,100000] [-dim 768,1536] [-queries 200]
//                [-clusters 1000] [-latent 16] [-spread 0.8] [-noise 0.4]
//                [-seed 1] [-k 10] [-threads 2]

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/internal/rotation/rotation.hpp"
#include "sorqel/scan.hpp"
#include "sorqel/sorqel.hpp"

#ifdef SORQEL_BENCH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/index_factory.h>
#include <faiss/utils/utils.h>
#include <omp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Vecs = std::vector<std::vector<float>>;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_clock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the calling thread (searches) or of the whole process (adds,
// which may run on several threads), and wall time.
struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_clock(CLOCK_THREAD_CPUTIME_ID), proc = cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return cpu_clock(CLOCK_THREAD_CPUTIME_ID) - cpu; }
  double process_cpu_s() const { return cpu_clock(CLOCK_PROCESS_CPUTIME_ID) - proc; }
};

// Processors this process may run on (fewer than the machine's when the run
// is pinned with taskset). FAISS's OpenMP threads spin while they wait, so
// more threads than processors multiply its training time several times.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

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

// Exact top k by float32 inner product for every query, on `threads` threads
// (the ground truth only; it is not one of the measured figures).
std::vector<std::vector<uint64_t>> ground_truth(const Data& data, size_t k, unsigned threads, double* top1,
                                                double* topk) {
  const size_t nq = data.queries.size(), n = data.base.size(), d = data.base[0].size();
  std::vector<std::vector<uint64_t>> out(nq);
  std::vector<double> first(nq), last(nq);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint64_t>> scores(n);
      for (size_t q = t; q < nq; q += threads) {
        for (size_t i = 0; i < n; ++i) scores[i] = {dot_avx2(data.queries[q].data(), data.base[i].data(), d), i};
        std::partial_sort(
            scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k), scores.end(),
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

void print_header() {
  std::printf("%-24s %9s %9s %9s %10s %8s %8s  %s\n", "index", "recall@k", "QPS cpu", "QPS wall", "bytes/vec",
              "add cpu", "add wall", "note");
}

void print_row(const std::string& name, double rec, double qps_cpu, double qps_wall, const std::string& bytes,
               double add_cpu, double add_wall, const std::string& note = "") {
  std::printf("%-24s %9.4f %9.1f %9.1f %10s %8.2f %8.2f  %s\n", name.c_str(), rec, qps_cpu, qps_wall, bytes.c_str(),
              add_cpu, add_wall, note.c_str());
}

std::vector<size_t> parse_list(const std::string& s) {
  std::vector<size_t> out;
  for (const auto& part : ruvak::str::split(s, ",")) out.push_back(std::stoul(part));
  return out;
}

struct Options {
  size_t nq, clusters, latent, k;
  double spread, noise;
  uint64_t seed;
  unsigned threads;
};

// Re-scores each query's candidates with the float32 vectors and keeps the
// k best.
std::vector<uint64_t> rerank(const Data& data, size_t q, const std::vector<uint64_t>& cand, size_t k) {
  const size_t d = data.base[0].size();
  std::vector<std::pair<float, uint64_t>> sc;
  sc.reserve(cand.size());
  for (uint64_t id : cand) sc.push_back({dot_avx2(data.queries[q].data(), data.base[id].data(), d), id});
  const size_t m = std::min(k, sc.size());
  std::partial_sort(sc.begin(), sc.begin() + static_cast<std::ptrdiff_t>(m), sc.end(),
                    [](auto& x, auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
  std::vector<uint64_t> out;
  for (size_t i = 0; i < m; ++i) out.push_back(sc[i].second);
  return out;
}

int run(size_t n, size_t d, const Options& o) {
  const size_t nq = o.nq, k = o.k;
  std::printf("\n== %zu vectors, d=%zu: %zu queries, %zu clusters, latent %zu, spread %.2f, noise %.2f, seed %llu\n", n,
              d, nq, o.clusters, o.latent, o.spread, o.noise, static_cast<unsigned long long>(o.seed));
  auto t0 = Clock::now();
  Data data = make_data(n, nq, d, o.clusters, o.latent, o.spread, o.noise, o.seed);
  const double gen_s = seconds_since(t0);
  t0 = Clock::now();
  double top1 = 0, topk = 0;
  auto truth = ground_truth(data, k, o.threads, &top1, &topk);
  std::printf(
      "generated in %.1f s; exact top-%zu in %.1f s on %u threads (not measured below); mean cosine of the "
      "nearest %.3f, of the %zu-th %.3f\n",
      gen_s, k, seconds_since(t0), o.threads, top1, k, topk);
  print_header();

  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  double faiss_sq4_recall = -1;

#ifdef SORQEL_BENCH_FAISS
  std::vector<float> flat(n * d);
  for (size_t i = 0; i < n; ++i) std::memcpy(flat.data() + i * d, data.base[i].data(), d * sizeof(float));
  // Trains `index` on `train_on` (nullptr: no training), adds every vector
  // and searches; the add figures include the training, whose own CPU
  // seconds the note gives.
  auto run_faiss = [&](faiss::Index& index, const std::string& name, const std::vector<float>* train_on,
                       const std::string& bytes, const std::string& trained_on = "every vector") {
    omp_set_num_threads(usable_cpus());
    Timer tb;
    if (train_on) index.train(static_cast<faiss::Index::idx_t>(train_on->size() / d), train_on->data());
    const double train_cpu = tb.process_cpu_s();
    index.add(static_cast<faiss::Index::idx_t>(n), flat.data());
    const double add_cpu = tb.process_cpu_s(), add_wall = tb.wall_s();
    omp_set_num_threads(1);
    std::vector<std::vector<uint64_t>> got(nq);
    std::vector<float> dist(k);
    std::vector<faiss::Index::idx_t> labels(k);
    Timer ts;
    for (size_t q = 0; q < nq; ++q) {
      index.search(1, data.queries[q].data(), static_cast<faiss::Index::idx_t>(k), dist.data(), labels.data());
      for (auto l : labels) got[q].push_back(static_cast<uint64_t>(l));
    }
    const double cpu = ts.cpu_s(), wall = ts.wall_s();
    const double rec = recall(got, truth, k);
    char note[200] = "";
    if (train_on) std::snprintf(note, sizeof note, "trained on %s: %.2f s of the add", trained_on.c_str(), train_cpu);
    print_row(name, rec, static_cast<double>(nq) / cpu, static_cast<double>(nq) / wall, bytes, add_cpu, add_wall, note);
    return rec;
  };
  {
    faiss::IndexScalarQuantizer sq(static_cast<int>(d), faiss::ScalarQuantizer::QT_4bit, faiss::METRIC_INNER_PRODUCT);
    faiss_sq4_recall = run_faiss(sq, "FAISS SQ 4-bit", &flat, std::to_string(sq.sq.code_size));
  }
  {
    faiss::IndexScalarQuantizer sq(static_cast<int>(d), faiss::ScalarQuantizer::QT_8bit, faiss::METRIC_INNER_PRODUCT);
    run_faiss(sq, "FAISS SQ 8-bit", &flat, std::to_string(sq.sq.code_size));
  }
  {
    faiss::IndexFlatIP fl(static_cast<int>(d));
    run_faiss(fl, "FAISS flat (exact)", nullptr, std::to_string(d * sizeof(float)));
  }
  // 4-bit product quantisation scanned with SIMD lookups (fast-scan): half a
  // byte per code, M codes per vector.
  for (size_t m : {d / 2, d}) {
    const std::string key = "PQ" + std::to_string(m) + "x4fs";
    std::unique_ptr<faiss::Index> pq(
        faiss::index_factory(static_cast<int>(d), key.c_str(), faiss::METRIC_INNER_PRODUCT));
    run_faiss(*pq, "FAISS " + key, &flat, std::to_string(m / 2));
  }
  {
    const std::string key = "PQ" + std::to_string(d / 2) + "x4fs,RFlat";
    std::unique_ptr<faiss::Index> rf(
        faiss::index_factory(static_cast<int>(d), key.c_str(), faiss::METRIC_INNER_PRODUCT));
    if (auto* refine = dynamic_cast<faiss::IndexRefine*>(rf.get())) refine->k_factor = 2;
    run_faiss(*rf, "FAISS PQ" + std::to_string(d / 2) + "x4fs, top " + std::to_string(2 * k), &flat,
              std::to_string(d / 4) + " + " + std::to_string(d * sizeof(float)));
  }
  {
    // A product quantiser is only as good as its training stays for what is
    // added later: the same index trained on vectors of other clusters (the
    // next seed's data), as when an index's content moves on after training.
    const size_t nt = std::min<size_t>(n, 20000);
    Data other = make_data(nt, 0, d, o.clusters, o.latent, o.spread, o.noise, o.seed + 1);
    std::vector<float> sample(nt * d);
    for (size_t i = 0; i < nt; ++i) std::memcpy(sample.data() + i * d, other.base[i].data(), d * sizeof(float));
    const std::string key = "PQ" + std::to_string(d / 2) + "x4fs";
    std::unique_ptr<faiss::Index> pq(
        faiss::index_factory(static_cast<int>(d), key.c_str(), faiss::METRIC_INNER_PRODUCT));
    run_faiss(*pq, "FAISS " + key + ", other", &sample, std::to_string(d / 4),
              std::to_string(nt) + " vectors of other clusters");
  }
  std::vector<float>().swap(flat);
#endif

  auto dir = ruvak::fs::make_temp_dir("sorqel-bench");
  for (int bw : {2, 4}) {
    // The first use of a (dimension, seed) pair in a process builds its two
    // matrices (here for the 2-bit index; the 4-bit one shares them).
    Timer tm;
    auto idx = ruvak::sorqel::make_id_map({static_cast<int64_t>(d), bw, 0x5eed, true});
    const double matrices_s = tm.process_cpu_s();
    if (!idx.ok()) {
      std::fprintf(stderr, "new_id_map: %s\n", idx.error().message().c_str());
      return 1;
    }
    Timer tb;
    auto st = idx->add_with_ids(data.base, ids);
    const double add_cpu = tb.process_cpu_s(), add_wall = tb.wall_s();
    if (!st.ok()) {
      std::fprintf(stderr, "add: %s\n", st.error().message().c_str());
      return 1;
    }
    std::string path = *dir + "/bench.sqim";
    if (auto ws = idx->write_file(path); !ws.ok()) {
      std::fprintf(stderr, "write: %s\n", ws.error().message().c_str());
      return 1;
    }
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    auto tl = Clock::now();
    auto loaded = ruvak::sorqel::load_id_map_file(path);
    const double load_s = seconds_since(tl);
    ::unlink(path.c_str());
    if (!loaded.ok()) {
      std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
      return 1;
    }
    const auto& b = loaded->base();
    const size_t bytes = b.code_stride() + b.sketch_stride() + 4;
    auto search_all = [&](size_t depth, std::vector<std::vector<uint64_t>>& got, double* exact_scored) {
      got.assign(nq, {});
      *exact_scored = 0;
      Timer ts;
      for (size_t q = 0; q < nq; ++q) {
        auto r = loaded->search(data.queries[q], static_cast<int64_t>(depth));
        *exact_scored += static_cast<double>(ruvak::sorqel::scan::last_exact_scored());
        got[q] = depth == k ? std::move(r->ids) : rerank(data, q, r->ids, k);
      }
      return std::make_pair(ts.cpu_s(), ts.wall_s());
    };
    std::vector<std::vector<uint64_t>> got;
    double exact_scored = 0;
    auto [cpu, wall] = search_all(k, got, &exact_scored);
    const double rec = recall(got, truth, k);
    char note[200];
    std::snprintf(note, sizeof note, "file %.1f B/vec; matrices %.1f s, load %.2f s; %.0f slots scored exactly/query",
                  static_cast<double>(sb.st_size) / static_cast<double>(n), matrices_s, load_s,
                  exact_scored / static_cast<double>(nq));
    print_row("sorqel " + std::to_string(bw) + "-bit", rec, static_cast<double>(nq) / cpu,
              static_cast<double>(nq) / wall, std::to_string(bytes), add_cpu, add_wall, note);
    if (bw == 4 && faiss_sq4_recall > rec) {
      // Equal recall: the smallest depth whose re-scored best reach FAISS's.
      for (size_t depth : {2 * k, 3 * k, 4 * k, 6 * k, 8 * k, 12 * k, 16 * k, 24 * k, 32 * k}) {
        auto [c2, w2] = search_all(depth, got, &exact_scored);
        const double r2 = recall(got, truth, k);
        if (r2 >= faiss_sq4_recall || depth == 32 * k) {
          print_row("sorqel 4-bit, top " + std::to_string(depth), r2, static_cast<double>(nq) / c2,
                    static_cast<double>(nq) / w2, std::to_string(bytes) + "+" + std::to_string(4 * d), add_cpu,
                    add_wall, "re-scored with the float32 vectors (kept elsewhere)");
          break;
        }
      }
    }
  }
  (void)ruvak::fs::remove_all(*dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string n_s = "20000,100000", q_s = "200", d_s = "768,1536", c_s = "1000", latent_s = "16", spread_s = "0.8",
              noise_s = "0.4", seed_s = "1", k_s = "10", threads_s = "2";
  ruvak::flags::FlagSet fs("sorqel_bench");
  fs.string_flag("n", &n_s, "vectors in the index (a comma-separated list)");
  fs.string_flag("queries", &q_s, "queries");
  fs.string_flag("dim", &d_s, "dimension (a comma-separated list)");
  fs.string_flag("clusters", &c_s, "clusters");
  fs.string_flag("latent", &latent_s, "dimension of each cluster's own subspace");
  fs.string_flag("spread", &spread_s, "length of a vector's offset within its cluster's subspace");
  fs.string_flag("noise", &noise_s, "length of the isotropic noise");
  fs.string_flag("seed", &seed_s, "data seed");
  fs.string_flag("k", &k_s, "neighbours per query");
  fs.string_flag("threads", &threads_s, "threads for the exact ground truth");
  if (!fs.parse(std::vector<std::string>(argv + 1, argv + argc)).ok()) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o{};
  o.nq = std::stoul(q_s);
  o.clusters = std::stoul(c_s);
  o.latent = std::stoul(latent_s);
  o.k = std::stoul(k_s);
  o.spread = std::stod(spread_s);
  o.noise = std::stod(noise_s);
  o.seed = std::stoull(seed_s);
  o.threads = static_cast<unsigned>(std::max(1ul, std::stoul(threads_s)));

  std::printf(
      "sorqel kernels: scan level %d (0 portable, 1 AVX2, 2 AVX-512F, 3 AVX-512 VNNI), matrix products "
      "level %d (0 portable, 1 AVX2, 2 AVX-512F); %u processors, %d of them usable\n",
      ruvak::sorqel::scan::level(), ruvak::sorqel::rotation::best_product_level(), std::thread::hardware_concurrency(),
      usable_cpus());
#ifdef SORQEL_BENCH_FAISS
  const std::string opts = faiss::get_compile_options();
  std::printf("FAISS %d.%d.%d from %s, compile options \"%s\"%s\n", FAISS_VERSION_MAJOR, FAISS_VERSION_MINOR,
              FAISS_VERSION_PATCH, SORQEL_BENCH_FAISS_LIBRARY, opts.c_str(),
              opts.find("AVX2") == std::string::npos
                  ? " -- built WITHOUT SIMD: its scans are several times slower than a build for this processor "
                    "(bench/sorqel/build-faiss)"
                  : "");
#else
  std::printf("FAISS not found at build time: no comparison rows (bench/sorqel/build-faiss builds it)\n");
#endif
  std::printf(
      "QPS: one query per call on one thread, from the thread's CPU time and from wall time. bytes/vec: kept "
      "per vector for searching (ids and fixed overhead left out). add: process CPU and wall seconds to add "
      "(and train) every vector.\n");
  for (size_t d : parse_list(d_s)) {
    for (size_t n : parse_list(n_s)) {
      if (int rc = run(n, d, o); rc != 0) return rc;
    }
  }
  return 0;
}
