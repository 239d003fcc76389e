/*
 * Turns float vectors into short coded rows and keeps them by slot. An index is built by checking
 * the configuration, deriving two seeds from one, and creating the rotation, sketch and codebook
 * from them. Adding vectors and coding them for later both check the input first and then run the
 * same batch encoder, one writing into the index and the other into a separate set of rows that
 * can be appended afterwards. A query is coded by the same encoder as a batch of one. Codes,
 * sketches, gammas and, unless vectors are taken as unit length, norms are parallel arrays indexed
 * by slot, so they must grow together with the slot count.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "sorqel/finite.hpp"
#include "sorqel/internal/fp/fp.hpp"
#include "sorqel/internal/packing/packing.hpp"
#include "sorqel/internal/quant/quant.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/internal/rotation/rotation.hpp"
#include "sorqel/internal/score/score.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::sorqel {

namespace {

// Vectors encoded together: the three d x d products run over the whole
// batch, reading each matrix once per batch (at d = 1536 a matrix is 9.4 MB,
// a batch's inputs 0.8 MB).
constexpr size_t kEncodeBatch = 128;
// An add of many vectors runs on up to kMaxEncodeThreads threads, each with
// at least kBatchesPerThread batches.
constexpr size_t kBatchesPerThread = 4;
constexpr size_t kMaxEncodeThreads = 8;

size_t encode_threads() {
  // hardware_concurrency() may return 0 when the number is not known, so at least 1 is used. The
  // static asks once.
  static const size_t n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

// Sum of squares in float64, j ascending from 0, for up to four vectors at
// once (each its own sequential sum, every square rounded before it is
// added).
void sum_squares(const float* const* rows, size_t count, size_t d, double* out) {
  size_t v = 0;
  // The four sums never mix, so a vector gets the same result here as in the loop for the rest,
  // wherever it stands in the batch.
  for (; v + 4 <= count; v += 4) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const float *a = rows[v], *b = rows[v + 1], *c = rows[v + 2], *e = rows[v + 3];
    for (size_t j = 0; j < d; ++j) {
      double x0 = a[j], x1 = b[j], x2 = c[j], x3 = e[j];
      double p0 = x0 * x0, p1 = x1 * x1, p2 = x2 * x2, p3 = x3 * x3;
      // Keeps the product rounded on its own. A fused multiply-add would round once for both steps
      // and could change the last bit of the sum.
      SORQEL_ROUNDED(p0);
      SORQEL_ROUNDED(p1);
      SORQEL_ROUNDED(p2);
      SORQEL_ROUNDED(p3);
      s0 = s0 + p0;
      s1 = s1 + p1;
      s2 = s2 + p2;
      s3 = s3 + p3;
    }
    out[v] = s0;
    out[v + 1] = s1;
    out[v + 2] = s2;
    out[v + 3] = s3;
  }
  for (; v < count; ++v) {
    double s = 0;
    for (size_t j = 0; j < d; ++j) {
      double x = rows[v][j];
      double p = x * x;
      SORQEL_ROUNDED(p);
      s = s + p;
    }
    out[v] = s;
  }
}

}  // namespace

// Returns the words that follow "has" in the error messages, or nothing for a usable vector. It
// reports the first bad coordinate, and it sums in the same order as sum_squares, so a length
// accepted here is also finite when the encoder computes it.
std::optional<std::string> non_finite(std::span<const float> v) {
  double s = 0;
  for (size_t j = 0; j < v.size(); ++j) {
    const float x = v[j];
    if (!std::isfinite(x)) {
      return fmt::format("coordinate {} is {}", j, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
    }
    const double w = x;
    double p = w * w;
    SORQEL_ROUNDED(p);
    s = s + p;
  }
  // Float squares cannot overflow float64, so the test is made on the root: {3e38, 3e38, 1, 0} has
  // length about 4.24e38, above the float32 maximum of about 3.40e38.
  if (!std::isfinite(static_cast<float>(std::sqrt(s)))) return std::string("a length beyond float32");
  return std::nullopt;
}

// These are defaulted here, where the internal types are complete, as destroying what the members
// own requires.
TurboQuantIndex::TurboQuantIndex() = default;
TurboQuantIndex::~TurboQuantIndex() = default;
TurboQuantIndex::TurboQuantIndex(TurboQuantIndex&&) noexcept = default;
TurboQuantIndex& TurboQuantIndex::operator=(TurboQuantIndex&&) noexcept = default;

// An index without a rotation, such as a default-constructed one, reports 0.
uint64_t TurboQuantIndex::rotation_seed() const { return rot_ ? rot_->seed : 0; }
uint64_t TurboQuantIndex::qjl_seed() const { return qjl_ ? qjl_->seed : 0; }

// The slot is not range checked. The view points into the index's own storage, so a later add may
// move the data and leave it dangling.
std::span<const uint8_t> TurboQuantIndex::code_row(size_t slot) const {
  return {stage1_.data() + slot * stride1_, stride1_};
}
std::span<const uint8_t> TurboQuantIndex::sketch_row(size_t slot) const {
  return {qjl_data_.data() + slot * stride_qjl_, stride_qjl_};
}

// Needs cfg_.dim to be set already. The coordinates of a unit vector are around 1/sqrt(d) in size,
// so the codebook is shrunk by that: by 1/8 for d = 64. The given codebook is kept by pointer and
// must outlive the index, and the boundaries must be renewed along with the scaled copy.
void TurboQuantIndex::set_codebook(const quant::Codebook* cb) {
  cb_unit_ = cb;
  cb_scaled_ = std::make_unique<quant::Codebook>(cb->scaled(1.0 / std::sqrt(static_cast<double>(cfg_.dim))));
  bounds32_ = cb_scaled_->float_boundaries();
}

// Takes the two seeds as they are and does not check the configuration itself; make_index does
// that before it calls.
Result<TurboQuantIndex> TurboQuantIndex::assemble(const Config& cfg, uint64_t rot_seed, uint64_t qjl_seed) {
  auto rot = rotation::make_rotation(cfg.dim, rot_seed);
  if (!rot.ok()) return Error::wrap("sorqel: rotation init", rot.error());
  auto qjl = quant::make_qjl(cfg.dim, qjl_seed);
  if (!qjl.ok()) return Error::wrap("sorqel: qjl init", qjl.error());
  // The codebook is asked for one bit less than the configured width: 1 for width 2 and 3 for
  // width 4.
  auto cb = quant::codebook_for(cfg.bit_width - 1);
  if (!cb.ok()) return Error::wrap("sorqel: codebook", cb.error());
  TurboQuantIndex idx;
  idx.cfg_ = cfg;
  idx.rot_ = std::move(*rot);
  idx.qjl_ = std::move(*qjl);
  idx.set_codebook(*cb);
  const bool one_bit = cfg.bit_width == 2;
  idx.layout_ = one_bit ? score::kLayoutBits : score::kLayoutNibbles;
  idx.stride1_ = score::row_bytes(cfg.dim, idx.layout_);
  idx.stride_qjl_ = quant::packed_size(cfg.dim);
  return idx;
}

// The bit width is checked before the upper limit of the dimension, so a configuration wrong in
// both reports the bit width.
Result<TurboQuantIndex> make_index(const Config& cfg) {
  if (cfg.dim < 1) return Error(std::string(kErrDim), ErrorKind::BadDim);
  if (cfg.bit_width != 2 && cfg.bit_width != 4) return Error(std::string(kErrBitWidth), ErrorKind::BadBitWidth);
  if (cfg.dim > kMaxDim) {
    return Error::wrap(fmt::format("sorqel: Config.Dim={} above {}", cfg.dim, kMaxDim),
                       Error(std::string(kErrDimTooLarge), ErrorKind::DimTooLarge));
  }
  auto [rot_seed, qjl_seed] = rng::split_seed(rng::materialise_seed(cfg.seed));
  return TurboQuantIndex::assemble(cfg, rot_seed, qjl_seed);
}

// Expects a count of at most kEncodeBatch, vectors of exactly d values and output rows that are
// zeroed, and checks none of it. The data goes from unit to y (rotated, then replaced by decoded
// values) to mse (turned back), and unit ends up holding the residual.
void TurboQuantIndex::encode_batch(const std::vector<float>* const* vectors, size_t count, EncodeScratch& s,
                                   uint8_t* code_rows, uint8_t* sketch_rows, float* gammas, float* norms) const {
  const size_t d = static_cast<size_t>(cfg_.dim);
  // The three buffers are always resized together, so the size of one speaks for all. They only
  // grow and can be reused between calls.
  if (s.unit.size() < count * d) {
    s.unit.resize(count * d);
    s.y.resize(count * d);
    s.mse.resize(count * d);
  }
  if (s.codes.size() < d) s.codes.resize(d);

  // Length and unit vector.
  const float* rows[kEncodeBatch] = {};
  double sums[kEncodeBatch];
  for (size_t v = 0; v < count; ++v) rows[v] = vectors[v]->data();
  sum_squares(rows, count, d, sums);
  for (size_t v = 0; v < count; ++v) {
    float norm = static_cast<float>(std::sqrt(sums[v]));
    norms[v] = norm;
    // A zero vector is divided by 1 instead of 0: its norm stays 0 and its unit vector is all
    // zeros.
    float c = norm == 0.0f ? 1.0f : norm;
    float inverse = 1.0f / c;
    float* unit = s.unit.data() + v * d;
    // Multiplying by the inverse can round differently from dividing, so swapping one for the
    // other could change stored codes.
    for (size_t j = 0; j < d; ++j) unit[j] = rows[v][j] * inverse;
  }

  // Rotate, code each coordinate, rebuild the coded coordinates and turn them
  // back.
  const auto& cents = cb_scaled_->centroids;
  float cent32[16] = {};
  for (size_t i = 0; i < cents.size(); ++i) cent32[i] = static_cast<float>(cents[i]);
  const size_t nb = bounds32_.size();
  // The smallest i with y <= boundaries[i] (the top code for NaN): a float32
  // value is at most a float64 boundary exactly when it is at most the
  // largest float32 not above it.
  auto code_values = [&](float* y, uint8_t* codes, size_t n) {
    for (size_t j = 0; j < n; ++j) {
      const float x = y[j];
      unsigned code = 0;
      // Counts the boundaries below x, which is the index wanted because they ascend. With
      // boundaries -1, 0, 1, the value 0 gives code 1 and 1.5 gives 3. Writing !(x <= b) and not x
      // > b is what sends NaN to the top.
      for (size_t i = 0; i < nb; ++i) code += !(x <= bounds32_[i]);
      codes[j] = static_cast<uint8_t>(code);
    }
    // From here y holds the values the codes stand for, which is what has to be turned back.
    for (size_t j = 0; j < n; ++j) y[j] = cent32[codes[j]];
  };
  auto pack_row = [&](size_t v) {
    // Reads s.codes, which has room for one vector, so a row must be packed before the next one is
    // coded.
    uint8_t* row = code_rows + v * stride1_;
    std::span<uint8_t> out(row, stride1_);
    std::span<const uint8_t> codes(s.codes.data(), d);
    // The codes come from the codebook, so packing cannot fail.
    Status st = layout_ == score::kLayoutBits ? packing::pack1(out, codes) : packing::pack4(out, codes);
    (void)st;
  };
  if (count == 1) {
    // One vector (a query): the rotation read once for both products.
    rot_->apply_map_back(s.unit.data(), s.y.data(), s.mse.data(),
                         [&](float* y, size_t j0, size_t n) { code_values(y, s.codes.data() + j0, n); });
    // The callback fills the codes piece by piece, each at its offset j0, so the row can be packed
    // only after the whole product is done.
    pack_row(0);
  } else {
    rot_->apply_batch(s.unit.data(), s.y.data(), count);
    for (size_t v = 0; v < count; ++v) {
      code_values(s.y.data() + v * d, s.codes.data(), d);
      pack_row(v);
    }
    // Works on the whole batch at once, so each row of y must have been decoded before this call.
    rot_->apply_t_batch(s.y.data(), s.mse.data(), count);
  }

  // Residual in the vector's own coordinates, its length and its sketch.
  for (size_t v = 0; v < count; ++v) {
    float* unit = s.unit.data() + v * d;
    const float* mse = s.mse.data() + v * d;
    // The unit vector is overwritten, as it is no longer needed. For a unit vector (0.6, 0.8)
    // rebuilt as (0.5, 0.9) the residual is (0.1, -0.1), and gamma is about 0.141.
    for (size_t j = 0; j < d; ++j) unit[j] = unit[j] - mse[j];
    rows[v] = unit;
  }
  sum_squares(rows, count, d, sums);
  for (size_t v = 0; v < count; ++v) gammas[v] = static_cast<float>(std::sqrt(sums[v]));
  // Must come after the subtraction: s.unit now holds residuals, and those are what is sketched.
  qjl_->encode_batch(sketch_rows, stride_qjl_, s.unit.data(), count);
}

// Codes one vector into the caller's buffers, which may be longer than a row but must be zeroed.
// It checks sizes and not values, so finite input is a precondition.
Status TurboQuantIndex::encode(std::span<const float> v, EncodeScratch& scratch, std::span<uint8_t> code_row,
                               std::span<uint8_t> sketch_row, float& gamma, float& norm) const {
  if (v.size() != static_cast<size_t>(cfg_.dim)) return Error(std::string(kErrVectorLength), ErrorKind::VectorLength);
  if (code_row.size() < stride1_ || sketch_row.size() < stride_qjl_) {
    return Error(std::string(packing::kErrBufferTooSmall));
  }
  // The batch encoder takes pointers to vectors, so the span has to be copied into one.
  std::vector<float> copy(v.begin(), v.end());
  const std::vector<float>* ptr = &copy;
  encode_batch(&ptr, 1, scratch, code_row.data(), sketch_row.data(), &gamma, &norm);
  return ok_status();
}

namespace {

// The checks every add makes before it changes anything.
Status check_vectors(std::string_view op, std::span<const std::vector<float>> vectors, size_t d) {
  const size_t m = vectors.size();
  for (size_t k = 0; k < m; ++k) {
    if (vectors[k].size() != d) {
      return Error::wrap(fmt::format("sorqel: {}: vector {} has length {}, want {}", op, k, vectors[k].size(), d),
                         Error(std::string(kErrVectorLength), ErrorKind::VectorLength));
    }
  }
  // A second pass, so a wrong length in the last vector is reported before a NaN in the first.
  for (size_t k = 0; k < m; ++k) {
    if (auto what = non_finite(vectors[k])) {
      return Error::wrap(fmt::format("sorqel: {}: vector {} has {}", op, k, *what),
                         Error(std::string(kErrNonFinite), ErrorKind::NonFinite));
    }
  }
  return ok_status();
}

}  // namespace

void TurboQuantIndex::encode_range(std::span<const std::vector<float>> vectors, size_t from, size_t to,
                                   EncodeScratch& scratch, uint8_t* code_rows, uint8_t* sketch_rows, float* gammas,
                                   float* norms) const {
  // Batches are cut from the start of the range: 0 to 300 becomes 128, 128 and 44. The output
  // pointers belong to vector 0 and not to from, as k counts over the whole input.
  for (size_t k = from; k < to; k += kEncodeBatch) {
    size_t count = std::min(kEncodeBatch, to - k);
    const std::vector<float>* batch[kEncodeBatch];
    for (size_t v = 0; v < count; ++v) batch[v] = &vectors[k + v];
    encode_batch(batch, count, scratch, code_rows + k * stride1_, sketch_rows + k * stride_qjl_, gammas + k, norms + k);
  }
}

Status TurboQuantIndex::add(std::span<const std::vector<float>> vectors) {
  const size_t m = vectors.size();
  if (m == 0) return ok_status();
  const size_t d = static_cast<size_t>(cfg_.dim);
  // Returns on a bad vector before any array is resized, so a refused call leaves the index as it
  // was.
  RUVAK_TRY(check_vectors("Add", vectors, d));
  const size_t n = n_;
  // Zeroed: the encoder ORs bits into its rows.
  stage1_.resize((n + m) * stride1_, 0);
  qjl_data_.resize((n + m) * stride_qjl_, 0);
  gammas_.resize(n + m);
  // The encoder writes a norm for each vector, but an index that takes them as unit length does
  // not store it, so they are collected here first.
  std::vector<float> norms(m);
  // These pointers are taken after the resizes, which may move the storage.
  uint8_t* codes = stage1_.data() + n * stride1_;
  uint8_t* sketches = qjl_data_.data() + n * stride_qjl_;
  float* gammas = gammas_.data() + n;
  // Slots [from, to) of this call, batch by batch.
  auto encode_part = [&](size_t from, size_t to, EncodeScratch& scratch) {
    encode_range(vectors, from, to, scratch, codes, sketches, gammas, norms.data());
  };
  // Large calls are split into whole batches over the processor's cores;
  // every slot is encoded exactly as on one thread.
  const size_t batches = (m + kEncodeBatch - 1) / kEncodeBatch;
  // 300 vectors make 3 batches and 3 / 4 = 0 workers, so they stay on the calling thread. 1000
  // vectors make 8 batches and 2 workers, if the processor has that many.
  const size_t workers = std::min<size_t>({encode_threads(), batches / kBatchesPerThread, kMaxEncodeThreads});
  if (workers <= 1) {
    encode_part(0, m, add_scratch_);
  } else {
    // Rounded up to whole batches: 1100 vectors are 9 batches, and 2 workers give 5 batches or 640
    // vectors per range, so the second gets the remaining 460.
    const size_t per = (batches + workers - 1) / workers * kEncodeBatch;
    std::vector<EncodeScratch> scratch(workers - 1);
    {
      // Leaving this block joins the threads, so the rows are finished before the norms are read
      // below. The scratch buffers are declared outside it and outlive the threads that use them.
      std::vector<std::jthread> pool;
      for (size_t w = 1; w < workers; ++w) {
        // Rounding up can use up the input early. With 4224 vectors and 8 workers the last range
        // would start at 4480, so both ends become 4224 and it does nothing.
        const size_t from = std::min(m, w * per), to = std::min(m, (w + 1) * per);
        try {
          // The ranges do not overlap and each thread has its own scratch, so no lock is needed.
          // The loop values are captured by copy because they change.
          pool.emplace_back([&, from, to, w] { encode_part(from, to, scratch[w - 1]); });
        } catch (const std::system_error&) {
          // No thread to be had: this range on the calling thread.
          encode_part(from, to, scratch[w - 1]);
        }
      }
      encode_part(0, std::min(m, per), add_scratch_);
    }
  }
  if (!cfg_.unit_norm) norms_.insert(norms_.end(), norms.begin(), norms.end());
  n_ = n + m;
  return ok_status();
}

Result<EncodedRows> TurboQuantIndex::encode_rows(std::span<const std::vector<float>> vectors) const {
  const size_t m = vectors.size();
  const size_t d = static_cast<size_t>(cfg_.dim);
  RUVAK_TRY(check_vectors("Encode", vectors, d));
  EncodedRows rows;
  rows.count = m;
  rows.dim = cfg_.dim;
  rows.bit_width = cfg_.bit_width;
  rows.rotation_seed = rotation_seed();
  rows.qjl_seed = qjl_seed();
  // resize fills the new bytes with zeros, which the encoder relies on.
  rows.codes.resize(m * stride1_);
  rows.sketches.resize(m * stride_qjl_);
  rows.gammas.resize(m);
  rows.norms.resize(m);
  // An empty result still names its configuration and seeds, so add_rows accepts it and adds
  // nothing.
  if (m == 0) return rows;
  // A local scratch, not the one add keeps, leaves this const call without writes to shared
  // buffers.
  EncodeScratch scratch;
  encode_range(vectors, 0, m, scratch, rows.codes.data(), rows.sketches.data(), rows.gammas.data(), rows.norms.data());
  return rows;
}

Status TurboQuantIndex::add_rows(const EncodedRows& rows) {
  // Rows made with another seed can have the right sizes but were rotated or sketched differently,
  // so their scores would mean nothing here. The unit_norm setting is not compared, since the rows
  // carry norms either way.
  if (rows.dim != cfg_.dim || rows.bit_width != cfg_.bit_width || rows.rotation_seed != rotation_seed() ||
      rows.qjl_seed != qjl_seed()) {
    return Error("sorqel: AddRows: the rows were encoded for another index", ErrorKind::Invalid);
  }
  const size_t m = rows.count;
  // Checked before the first insert: a row too few in one array would shift it against the others
  // for each later slot.
  if (rows.codes.size() != m * stride1_ || rows.sketches.size() != m * stride_qjl_ || rows.gammas.size() != m ||
      rows.norms.size() != m) {
    return Error(fmt::format("sorqel: AddRows: the sizes of the rows do not match their count {}", m),
                 ErrorKind::Invalid);
  }
  stage1_.insert(stage1_.end(), rows.codes.begin(), rows.codes.end());
  qjl_data_.insert(qjl_data_.end(), rows.sketches.begin(), rows.sketches.end());
  gammas_.insert(gammas_.end(), rows.gammas.begin(), rows.gammas.end());
  // An index that takes vectors as unit length drops the norms the rows bring.
  if (!cfg_.unit_norm) norms_.insert(norms_.end(), rows.norms.begin(), rows.norms.end());
  n_ += m;
  return ok_status();
}

}  // namespace ruvak::sorqel
