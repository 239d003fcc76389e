#include "sorqel/internal/rotation/rotation.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "sorqel/internal/rng/rng.hpp"

namespace ruvak::sorqel::rotation {

namespace {

// Vector types for the products. Every lane does exactly the scalar
// operations (one rounded product, one rounded sum), so the results do not
// depend on the width the compiler maps them to.
typedef float v8f __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));

#define SQ_ALWAYS_INLINE inline __attribute__((always_inline))

// One block of `VB` vectors times `NV` x 8 columns starting at column jb.
template <int VB, int NV>
SQ_ALWAYS_INLINE void mvt_block(const float* mt, size_t d, const float* in, float* out, size_t jb) {
  v8f acc[VB][NV];
  for (int v = 0; v < VB; ++v)
    for (int c = 0; c < NV; ++c) acc[v][c] = v8f{0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t k = 0; k < d; ++k) {
    v8f m[NV];
    for (int c = 0; c < NV; ++c) std::memcpy(&m[c], mt + k * d + jb + 8 * c, sizeof(v8f));
    for (int v = 0; v < VB; ++v) {
      float x = in[v * d + k];
      v8f xv = {x, x, x, x, x, x, x, x};
      for (int c = 0; c < NV; ++c) {
        v8f p = m[c] * xv;
        acc[v][c] = acc[v][c] + p;
      }
    }
  }
  for (int v = 0; v < VB; ++v)
    for (int c = 0; c < NV; ++c) std::memcpy(out + v * d + jb + 8 * c, &acc[v][c], sizeof(v8f));
}

// The columns from jb on, one at a time.
SQ_ALWAYS_INLINE void mvt_tail(const float* mt, size_t d, const float* in, float* out, size_t count, size_t jb) {
  for (size_t v = 0; v < count; ++v) {
    for (size_t j = jb; j < d; ++j) {
      float acc = 0.0f;
      for (size_t k = 0; k < d; ++k) {
        float p = mt[k * d + j] * in[v * d + k];
        acc = acc + p;
      }
      out[v * d + j] = acc;
    }
  }
}

SQ_ALWAYS_INLINE void mvt_impl(const float* mt, size_t d, const float* in, float* out, size_t count) {
  size_t v = 0;
  const size_t j16 = d - d % 16;
  for (; v + 4 <= count; v += 4) {
    for (size_t jb = 0; jb < j16; jb += 16) mvt_block<4, 2>(mt, d, in + v * d, out + v * d, jb);
    mvt_tail(mt, d, in + v * d, out + v * d, 4, j16);
  }
  const size_t j64 = d - d % 64;
  for (; v < count; ++v) {
    for (size_t jb = 0; jb < j64; jb += 64) mvt_block<1, 8>(mt, d, in + v * d, out + v * d, jb);
    size_t jb = j64;
    for (; jb + 8 <= d; jb += 8) mvt_block<1, 1>(mt, d, in + v * d, out + v * d, jb);
    mvt_tail(mt, d, in + v * d, out + v * d, 1, jb);
  }
}

__attribute__((target("avx2"))) void mvt_avx2(const float* mt, size_t d, const float* in, float* out, size_t count) {
  mvt_impl(mt, d, in, out, count);
}

void mvt_generic(const float* mt, size_t d, const float* in, float* out, size_t count) {
  mvt_impl(mt, d, in, out, count);
}

using MvtFn = void (*)(const float*, size_t, const float*, float*, size_t);

MvtFn pick_mvt() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return mvt_avx2;
  return mvt_generic;
}

// ---- Gram-Schmidt ----

// G[i] -= G[j] * p over n entries.
SQ_ALWAYS_INLINE void axpy_sub(double* gi, const double* gj, double p, size_t n) {
  v4d pv = {p, p, p, p};
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    v4d a, b;
    std::memcpy(&a, gi + k, sizeof a);
    std::memcpy(&b, gj + k, sizeof b);
    v4d prod = b * pv;
    a = a - prod;
    std::memcpy(gi + k, &a, sizeof a);
  }
  for (; k < n; ++k) {
    double prod = gj[k] * p;
    gi[k] = gi[k] - prod;
  }
}

SQ_ALWAYS_INLINE double dot_seq(const double* a, const double* b, size_t n) {
  double s = 0.0;
  for (size_t k = 0; k < n; ++k) {
    double p = a[k] * b[k];
    s = s + p;
  }
  return s;
}

// Removes from rows rows[0..R) their components along the unit row gj, one
// sequential sum per row, the R sums interleaved.
template <int R>
SQ_ALWAYS_INLINE void project_out(double* const* rows, const double* gj, size_t n) {
  double s[R];
  for (int r = 0; r < R; ++r) s[r] = 0.0;
  for (size_t k = 0; k < n; ++k) {
    double b = gj[k];
    for (int r = 0; r < R; ++r) {
      double p = b * rows[r][k];
      s[r] = s[r] + p;
    }
  }
  for (int r = 0; r < R; ++r) axpy_sub(rows[r], gj, s[r], n);
}

// Right-looking, panel by panel: every row still receives the projections of
// all earlier rows in ascending order, with the same sums as the row-by-row
// form, so the result is identical.
SQ_ALWAYS_INLINE Status mgs_impl(double* g, size_t d) {
  constexpr size_t kPanel = 16;
  for (size_t j0 = 0; j0 < d; j0 += kPanel) {
    size_t j1 = std::min(d, j0 + kPanel);
    for (size_t j = j0; j < j1; ++j) {
      double* gjrow = g + j * d;
      for (size_t jj = j0; jj < j; ++jj) {
        const double* u = g + jj * d;
        double p = dot_seq(u, gjrow, d);
        axpy_sub(gjrow, u, p, d);
      }
      double s = 0.0;
      for (size_t k = 0; k < d; ++k) {
        double q = gjrow[k] * gjrow[k];
        s = s + q;
      }
      if (s == 0.0) return Error(kErrDegenerate);
      double c = 1.0 / std::sqrt(s);
      for (size_t k = 0; k < d; ++k) gjrow[k] = c * gjrow[k];
    }
    size_t i = j1;
    constexpr int R = 8;
    for (; i + R <= d; i += R) {
      double* rows[R];
      for (int r = 0; r < R; ++r) rows[r] = g + (i + r) * d;
      for (size_t jj = j0; jj < j1; ++jj) project_out<R>(rows, g + jj * d, d);
    }
    for (; i < d; ++i) {
      double* rows[1] = {g + i * d};
      for (size_t jj = j0; jj < j1; ++jj) project_out<1>(rows, g + jj * d, d);
    }
  }
  return ok_status();
}

__attribute__((target("avx2"))) Status mgs_avx2(double* g, size_t d) { return mgs_impl(g, d); }
Status mgs_generic(double* g, size_t d) { return mgs_impl(g, d); }

struct Cache {
  std::mutex mu;
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<const Rotation>> entries;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

void mat_vec_t(const float* mt, size_t d, const float* in, float* out, size_t count) {
  static const MvtFn fn = pick_mvt();
  fn(mt, d, in, out, count);
}

Status orthonormalise_rows(std::vector<double>& g, size_t d) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2 ? mgs_avx2(g.data(), d) : mgs_generic(g.data(), d);
}

Status Rotation::apply(std::span<const float> in, std::span<float> out) const {
  if (in.size() != static_cast<size_t>(dim) || out.size() != static_cast<size_t>(dim)) return Error(kErrLength);
  mat_vec_t(transposed.data(), static_cast<size_t>(dim), in.data(), out.data(), 1);
  return ok_status();
}

Status Rotation::apply_t(std::span<const float> in, std::span<float> out) const {
  if (in.size() != static_cast<size_t>(dim) || out.size() != static_cast<size_t>(dim)) return Error(kErrLength);
  mat_vec_t(matrix.data(), static_cast<size_t>(dim), in.data(), out.data(), 1);
  return ok_status();
}

void Rotation::apply_batch(const float* in, float* out, size_t count) const {
  mat_vec_t(transposed.data(), static_cast<size_t>(dim), in, out, count);
}

void Rotation::apply_t_batch(const float* in, float* out, size_t count) const {
  mat_vec_t(matrix.data(), static_cast<size_t>(dim), in, out, count);
}

Result<std::shared_ptr<const Rotation>> build_rotation(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrDim);
  const size_t d = static_cast<size_t>(dim);
  std::vector<double> g(d * d);
  rng::ChaCha8 gen(rng::generator_seed(seed));
  for (auto& x : g) x = rng::normal(gen);
  RUVAK_TRY(orthonormalise_rows(g, d));
  auto r = std::make_shared<Rotation>();
  r->dim = dim;
  r->seed = seed;
  r->matrix.resize(d * d);
  r->transposed.resize(d * d);
  for (size_t j = 0; j < d; ++j) {
    for (size_t k = 0; k < d; ++k) {
      float v = static_cast<float>(g[j * d + k]);
      r->matrix[j * d + k] = v;
      r->transposed[k * d + j] = v;
    }
  }
  return std::shared_ptr<const Rotation>(std::move(r));
}

Result<std::shared_ptr<const Rotation>> new_rotation(int64_t dim, uint64_t seed) {
  if (dim <= 0) return Error(kErrDim);
  Cache& c = cache();
  const auto key = std::make_pair(dim, seed);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) return it->second;
  }
  RUVAK_ASSIGN(auto built, build_rotation(dim, seed));
  std::lock_guard<std::mutex> lock(c.mu);
  auto [it, inserted] = c.entries.emplace(key, std::move(built));
  return it->second;
}

}  // namespace ruvak::sorqel::rotation
