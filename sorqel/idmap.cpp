#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/random.hpp"
#include "sorqel/envelope.hpp"
#include "sorqel/finite.hpp"
#include "sorqel/internal/codec/codec.hpp"
#include "sorqel/internal/fp/fp.hpp"
#include "sorqel/internal/quant/quant.hpp"
#include "sorqel/internal/rotation/rotation.hpp"
#include "sorqel/internal/score/score.hpp"
#include "sorqel/scan.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::sorqel {

namespace {

Error kind(std::string_view text, ErrorKind k) { return Error(std::string(text), k); }

std::string u128_str(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::vector<uint8_t> idmap_to_bytes(const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> out(ids.size() * 8);
  for (size_t i = 0; i < ids.size(); ++i) codec::put_u64(out.data() + 8 * i, ids[i]);
  return out;
}

// The k best (score, slot) pairs seen so far, as a binary heap whose entry 0
// is the worst kept: the lowest score and, among equal scores, the highest
// slot. Slots arrive in ascending order, so a new slot enters a full heap
// only with a score strictly above entry 0's, and among equal scores at the
// cut the lower slots are the ones kept.
class MinHeap {
 public:
  struct Entry {
    float score;
    size_t id;
  };
  explicit MinHeap(size_t cap) : cap_(cap) { e_.reserve(cap); }
  bool full() const { return e_.size() == cap_; }
  float lowest() const { return e_[0].score; }
  void push(float score, size_t slot) {
    if (e_.size() < cap_) {
      e_.push_back({score, slot});
      size_t i = e_.size() - 1;
      while (i > 0) {
        size_t p = (i - 1) / 2;
        if (!worse(e_[i], e_[p])) break;
        std::swap(e_[p], e_[i]);
        i = p;
      }
      return;
    }
    if (!worse(e_[0], Entry{score, slot})) return;
    e_[0] = {score, slot};
    size_t i = 0;
    const size_t n = e_.size();
    for (;;) {
      size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t c = l;
      if (l + 1 < n && worse(e_[l + 1], e_[l])) c = l + 1;
      if (!worse(e_[c], e_[i])) break;
      std::swap(e_[i], e_[c]);
      i = c;
    }
  }
  std::vector<Entry>& entries() { return e_; }

 private:
  // NaN (from a file written with a non-finite vector) ranks below every
  // number, so such a slot never holds a place that a real score wants.
  static bool worse(const Entry& a, const Entry& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an || bn) return an && (!bn || a.id > b.id);
    return a.score < b.score || (a.score == b.score && a.id > b.id);
  }
  size_t cap_;
  std::vector<Entry> e_;
};

// Clears keep[i] for every slot that cannot enter a full heap whose lowest
// score is `lowest`: its sketch term is res[i], its approximate stage-1 sum
// dot[i] (within bound_dot * d of the exact one), its norm product w[i]
// (null for unit-norm indexes). The exact score is at most `upper`, rounded
// to float32 and scaled by the norms, which keeps the order; a full heap
// only takes a later slot scoring strictly above its lowest entry. NaN and
// infinities anywhere keep the slot. A plain loop the compiler vectorises.
inline __attribute__((always_inline)) void keep_if_impl(size_t n, const double* res, const double* dot, const float* w,
                                                        double inv_dd, double bound_dot, float lowest, uint8_t* keep) {
  constexpr double kMaxD = std::numeric_limits<double>::max();
  constexpr float kMaxF = std::numeric_limits<float>::max();
  for (size_t i = 0; i < n; ++i) {
    const double dp = dot[i] * inv_dd;
    const double up = res[i] + dp + bound_dot + 1e-12 * (1.0 + std::fabs(res[i]) + std::fabs(dp) + bound_dot);
    float b = static_cast<float>(up);
    bool ok = std::fabs(up) <= kMaxD;
    if (w) {
      b = b * w[i];
      ok = ok && w[i] >= 0.0f;
    }
    ok = ok && std::fabs(b) <= kMaxF;
    keep[i] = static_cast<uint8_t>(keep[i] & !(ok && b <= lowest));
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void keep_if_avx512(size_t n, const double* res,
                                                                                  const double* dot, const float* w,
                                                                                  double inv_dd, double bound_dot,
                                                                                  float lowest, uint8_t* keep) {
  keep_if_impl(n, res, dot, w, inv_dd, bound_dot, lowest, keep);
}
#endif

void keep_if_may_enter(size_t n, const double* res, const double* dot, const float* w, double inv_dd, double bound_dot,
                       float lowest, uint8_t* keep) {
#if defined(__x86_64__) || defined(__i386__)
  if (scan::level() >= 3) return keep_if_avx512(n, res, dot, w, inv_dd, bound_dot, lowest, keep);
#endif
  keep_if_impl(n, res, dot, w, inv_dd, bound_dot, lowest, keep);
}

constexpr double kPi = 3.141592653589793;
constexpr size_t kBlock = 256;
// Candidates scored exactly together.
constexpr size_t kExactGroup = 16;

}  // namespace

bool IdMapIndex::is_tombstoned(size_t slot) const {
  if (slot / 8 >= tombstones_.size()) return false;
  return (tombstones_[slot / 8] & (0x80u >> (slot % 8))) != 0;
}

void IdMapIndex::mark_tombstoned(size_t slot) {
  if (slot / 8 >= tombstones_.size()) tombstones_.resize(slot / 8 + 1, 0);
  tombstones_[slot / 8] |= static_cast<uint8_t>(0x80u >> (slot % 8));
}

void set_matrix_cache_dir(std::string dir) { rotation::set_disk_cache_dir(std::move(dir)); }

Result<IdMapIndex> make_id_map(const Config& cfg) {
  RUVAK_ASSIGN(TurboQuantIndex base, make_index(cfg));
  IdMapIndex idx;
  idx.base_ = std::move(base);
  return idx;
}

Status IdMapIndex::check_new_ids(std::string_view op, size_t count, std::span<const uint64_t> ids) const {
  if (count != ids.size()) {
    return Error::wrap(fmt::format("sorqel: {}: {} vectors but {} ids", op, count, ids.size()),
                       kind(kErrIdsLength, ErrorKind::IdsLength));
  }
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    const uint64_t id = ids[j];
    if (id == kTombstoneId) {
      return Error::wrap(fmt::format("sorqel: {}: id at index {}", op, j), kind(kErrReservedId, ErrorKind::ReservedId));
    }
    if (!seen.insert(id).second) {
      return Error::wrap(fmt::format("sorqel: {}: id {} at index {}", op, id, j),
                         kind(kErrDuplicateId, ErrorKind::DuplicateId));
    }
    if (ext_to_slot_.count(id)) {
      return Error::wrap(fmt::format("sorqel: {}: id {} already in index", op, id),
                         kind(kErrDuplicateId, ErrorKind::DuplicateId));
    }
  }
  return ok_status();
}

void IdMapIndex::append_ids(size_t first_slot, std::span<const uint64_t> ids) {
  ext_to_slot_.reserve(ext_to_slot_.size() + ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    ext_to_slot_.emplace(ids[j], first_slot + j);
    slot_to_ext_.push_back(ids[j]);
  }
  const size_t n = base_.size();
  tombstones_.resize(n / 8 + (n % 8 != 0), 0);
}

Status IdMapIndex::add_with_ids(std::span<const std::vector<float>> vectors, std::span<const uint64_t> ids) {
  if (vectors.size() != ids.size()) {
    return Error::wrap(fmt::format("sorqel: AddWithIDs: {} vectors but {} ids", vectors.size(), ids.size()),
                       kind(kErrIdsLength, ErrorKind::IdsLength));
  }
  if (vectors.empty()) return ok_status();
  RUVAK_TRY(check_new_ids("AddWithIDs", vectors.size(), ids));
  const size_t d = static_cast<size_t>(base_.config().dim);
  for (size_t j = 0; j < vectors.size(); ++j) {
    if (vectors[j].size() != d) {
      return Error::wrap(fmt::format("sorqel: AddWithIDs: vector {} has length {}, want {}", j, vectors[j].size(), d),
                         kind(kErrVectorLength, ErrorKind::VectorLength));
    }
  }
  for (size_t j = 0; j < vectors.size(); ++j) {
    if (auto what = non_finite(vectors[j])) {
      return Error::wrap(fmt::format("sorqel: AddWithIDs: vector {} has {}", j, *what),
                         kind(kErrNonFinite, ErrorKind::NonFinite));
    }
  }
  const size_t n0 = base_.size();
  RUVAK_TRY(base_.add(vectors));
  append_ids(n0, ids);
  return ok_status();
}

Status IdMapIndex::add_rows_with_ids(const EncodedRows& rows, std::span<const uint64_t> ids) {
  if (rows.count == 0 && ids.empty()) return ok_status();
  RUVAK_TRY(check_new_ids("AddRowsWithIDs", rows.count, ids));
  const size_t n0 = base_.size();
  RUVAK_TRY(base_.add_rows(rows));
  append_ids(n0, ids);
  return ok_status();
}

void IdMapIndex::remove(uint64_t id) {
  auto it = ext_to_slot_.find(id);
  if (it == ext_to_slot_.end()) return;
  size_t slot = it->second;
  ext_to_slot_.erase(it);
  slot_to_ext_[slot] = kTombstoneId;
  mark_tombstoned(slot);
}

Result<SearchResult> IdMapIndex::search(std::span<const float> query, int64_t k,
                                        std::optional<std::span<const uint64_t>> allow) const {
  if (k < 1) return kind(kErrK, ErrorKind::BadK);
  const int64_t dim = base_.config().dim;
  const size_t d = static_cast<size_t>(dim);
  if (query.size() != d) {
    return Error::wrap(fmt::format("sorqel: Search: query length {}, want {}", query.size(), d),
                       kind(kErrVectorLength, ErrorKind::VectorLength));
  }
  if (auto what = non_finite(query)) {
    return Error::wrap(fmt::format("sorqel: Search: query has {}", *what), kind(kErrNonFinite, ErrorKind::NonFinite));
  }
  const size_t n = base_.size();
  std::vector<uint8_t> allowed;
  size_t collected = 0;
  if (allow) {
    allowed.assign(n, 0);
    for (uint64_t id : *allow) {
      auto it = ext_to_slot_.find(id);
      if (it != ext_to_slot_.end() && !allowed[it->second]) {
        allowed[it->second] = 1;
        ++collected;
      }
    }
    if (collected == 0) return SearchResult{};
  }
  if (n == 0 || len() == 0) return SearchResult{};

  // The query, encoded with scratch of its own.
  EncodeScratch scratch;
  std::vector<uint8_t> qcode(base_.code_stride()), qsketch(base_.sketch_stride());
  float qgamma = 0, qnorm = 0;
  if (auto st = base_.encode(query, scratch, qcode, qsketch, qgamma, qnorm); !st.ok()) {
    return Error::wrap("sorqel: Search: encode query", st.error());
  }

  size_t cap = std::min<size_t>(static_cast<size_t>(k), len());
  if (allow) cap = std::min(cap, collected);
  MinHeap heap(cap);

  const uint8_t layout = base_.layout();
  const auto& cents = base_.unit_codebook().centroids;
  const size_t levels = cents.size();
  std::vector<uint8_t> qcodes(d);
  for (size_t i = 0; i < d; ++i) qcodes[i] = score::extract_code(qcode, i, layout);
  // Products of centroids; codes past the codebook (only in damaged rows)
  // give NaN, as the score does.
  std::vector<double> table(16 * 16, std::numeric_limits<double>::quiet_NaN());
  for (size_t q = 0; q < levels; ++q)
    for (size_t s = 0; s < levels; ++s) table[q * 16 + s] = cents[q] * cents[s];

  const bool unit = base_.config().unit_norm;
  const double dd = static_cast<double>(dim);
  const double qjl_scale = static_cast<double>(qgamma) * (kPi / (dd + dd));
  const size_t stride1 = base_.code_stride();
  const size_t strideq = base_.sketch_stride();
  const uint8_t* codes = base_.codes().data();
  const uint8_t* sketches = base_.sketches().data();
  const float* gammas = base_.gammas().data();
  const float* norms = unit ? nullptr : base_.norms().data();

  // The pre-filter: a cheap approximation of the stage-1 sum with a proven
  // error bound. A slot is scored exactly only when its bound could beat the
  // current k-th best; the others could not enter the heap anyway, so the
  // result and every score are those of scoring each slot exactly.
  const scan::StageOneScan approx_scan(qcodes, qcode, layout, cents);
  const double bound_dot = approx_scan.bound() / dd;
  const double inv_dd = 1.0 / dd;
  const bool any_removed = len() != n;

  size_t exact_scored = 0;
  std::vector<double> approx(kBlock), exact(kBlock);
  std::vector<uint8_t> pass(kBlock);
  std::vector<size_t> cand, kept;
  std::vector<int64_t> agree;
  std::vector<const uint8_t*> cand_rows;
  cand.reserve(kBlock);
  cand_rows.reserve(kBlock);
  // Scores the pending slots exactly (sixteen sums at a time) and offers them
  // to the heap in slot order.
  auto flush = [&] {
    if (cand.empty()) return;
    exact_scored += cand.size();
    scan::exact_sums(qcodes.data(), d, layout, table.data(), cand_rows.data(), cand.size(), exact.data());
    for (size_t c = 0; c < cand.size(); ++c) {
      const size_t s = cand[c];
      const int64_t a = scan::sign_agreement(qsketch.data(), sketches + s * strideq, strideq, dim);
      double res =
          static_cast<double>(a) * (static_cast<double>(gammas[s]) * (static_cast<double>(qgamma) * (kPi / (dd + dd))));
      SORQEL_ROUNDED(res);
      float sc = static_cast<float>(res + exact[c] / dd);
      if (!unit) sc = sc * (norms[s] * qnorm);
      heap.push(sc, s);
    }
    cand.clear();
    cand_rows.clear();
  };
  // The same test for one slot against the current lowest score.
  auto may_enter = [&](size_t s, double res, double dot) {
    uint8_t keep = 1;
    float w = 0;
    if (!unit) w = norms[s] * qnorm;
    keep_if_may_enter(1, &res, &dot, unit ? nullptr : &w, inv_dd, bound_dot, heap.lowest(), &keep);
    return keep != 0;
  };
  auto add_candidate = [&](size_t s) {
    cand.push_back(s);
    cand_rows.push_back(codes + s * stride1);
    if (cand.size() == kExactGroup) flush();
  };

  std::vector<double> res(kBlock), dots(kBlock);
  std::vector<float> weights(kBlock);
  for (size_t b0 = 0; b0 < n; b0 += kBlock) {
    const size_t cnt = std::min(kBlock, n - b0);
    size_t eligible = 0;
    for (size_t i = 0; i < cnt; ++i) {
      const size_t s = b0 + i;
      pass[i] = !(any_removed && is_tombstoned(s)) && (!allow || allowed[s]);
      eligible += pass[i];
    }
    if (eligible == 0) continue;
    // With few candidates in the block, scoring them exactly is cheaper.
    const bool filter = eligible * 8 >= cnt;
    if (filter && layout == score::kLayoutBits && heap.full()) {
      // Bit rows: the sketch term is as large as the stage-1 term, so its
      // largest size rules out little; both counts in one pass instead.
      const float lowest = heap.lowest();
      agree.resize(cnt);
      approx_scan.approx_and_agreement(codes + b0 * stride1, stride1, qsketch.data(), sketches + b0 * strideq, strideq,
                                       cnt, approx.data(), agree.data());
      for (size_t i = 0; i < cnt; ++i) {
        res[i] = static_cast<double>(agree[i]) * (static_cast<double>(gammas[b0 + i]) * qjl_scale);
      }
      if (!unit) {
        for (size_t i = 0; i < cnt; ++i) weights[i] = norms[b0 + i] * qnorm;
      }
      keep_if_may_enter(cnt, res.data(), approx.data(), unit ? nullptr : weights.data(), inv_dd, bound_dot, lowest,
                        pass.data());
      for (size_t i = 0; i < cnt; ++i) {
        if (pass[i] && may_enter(b0 + i, res[i], approx[i])) add_candidate(b0 + i);
      }
      flush();
      continue;
    }
    if (filter) approx_scan.approx(codes + b0 * stride1, stride1, cnt, approx.data());
    if (filter && heap.full()) {
      // Two tests against the lowest score when the block began (the lowest
      // only rises, so they rule out no slot that a later lowest would
      // keep): first with the sketch term at its largest possible size,
      // then, for the slots left, with its value.
      const float lowest = heap.lowest();
      for (size_t i = 0; i < cnt; ++i) res[i] = dd * std::fabs(static_cast<double>(gammas[b0 + i]) * qjl_scale);
      if (!unit) {
        for (size_t i = 0; i < cnt; ++i) weights[i] = norms[b0 + i] * qnorm;
      }
      keep_if_may_enter(cnt, res.data(), approx.data(), unit ? nullptr : weights.data(), inv_dd, bound_dot, lowest,
                        pass.data());
      kept.clear();
      for (size_t i = 0; i < cnt; ++i)
        if (pass[i]) kept.push_back(b0 + i);
      const size_t m = kept.size();
      agree.resize(m);
      scan::sign_agreements(qsketch.data(), sketches, strideq, kept.data(), m, dim, agree.data());
      for (size_t j = 0; j < m; ++j) {
        const size_t s = kept[j];
        res[j] = static_cast<double>(agree[j]) * (static_cast<double>(gammas[s]) * qjl_scale);
        dots[j] = approx[s - b0];
        if (!unit) weights[j] = norms[s] * qnorm;
        pass[j] = 1;
      }
      keep_if_may_enter(m, res.data(), dots.data(), unit ? nullptr : weights.data(), inv_dd, bound_dot, lowest,
                        pass.data());
      // The few left are tested again as the heap fills.
      for (size_t j = 0; j < m; ++j) {
        if (pass[j] && may_enter(kept[j], res[j], dots[j])) add_candidate(kept[j]);
      }
      flush();
      continue;
    }
    for (size_t i = 0; i < cnt; ++i) {
      if (!pass[i]) continue;
      const size_t s = b0 + i;
      if (filter && heap.full()) {
        const double per_sign = static_cast<double>(gammas[s]) * qjl_scale;
        if (!may_enter(s, dd * std::fabs(per_sign), approx[i])) continue;
        const double a =
            static_cast<double>(scan::sign_agreement(qsketch.data(), sketches + s * strideq, strideq, dim));
        if (!may_enter(s, a * per_sign, approx[i])) continue;
      }
      add_candidate(s);
    }
    flush();
  }

  scan::note_exact_scored(exact_scored);
  auto& entries = heap.entries();
  std::sort(entries.begin(), entries.end(), [](const MinHeap::Entry& x, const MinHeap::Entry& y) {
    const bool xn = std::isnan(x.score), yn = std::isnan(y.score);
    if (xn != yn) return yn;  // NaN last
    if (!xn && x.score != y.score) return x.score > y.score;
    return x.id < y.id;
  });
  SearchResult out;
  out.scores.reserve(entries.size());
  out.ids.reserve(entries.size());
  for (const auto& e : entries) {
    out.scores.push_back(e.score);
    out.ids.push_back(slot_to_ext_[e.id]);
  }
  return out;
}

Status IdMapIndex::write(codec::Sink& sink) const {
  static const std::vector<float> kNoNorms;
  std::vector<uint8_t> ids = idmap_to_bytes(slot_to_ext_);
  EnvelopeRecord rec;
  rec.magic = magic_for('V');
  rec.header = build_header(base_, kKindIdMap);
  rec.gammas = &base_.gammas();
  rec.norms = base_.config().unit_norm ? &kNoNorms : &base_.norms();
  rec.tombstones = &tombstones_;
  rec.idmap = &ids;
  return write_envelope(sink, base_.codes(), base_.sketches(), rec);
}

Status IdMapIndex::write_file(const std::string& path) const {
  // A new file beside the target, moved over it once complete. Its name
  // carries this process's id, so that a later sweep removes it only once
  // this writer is gone.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + rnd::hex(3);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Error::from_errno("open " + path, errno);
  }
  if (fd < 0) return Error::from_errno("open " + path, EEXIST);
  struct stat st_old;
  if (::stat(path.c_str(), &st_old) == 0 && S_ISREG(st_old.st_mode)) ::fchmod(fd, st_old.st_mode & 07777);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  codec::FdSink sink(fd, path);
  if (auto st = write(sink); !st.ok()) return fail(st.error());
  if (auto st = sink.flush(); !st.ok()) return fail(st.error());
  if (::fsync(fd) != 0) return fail(Error::from_errno("sync " + path, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("close " + path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("rename " + path, e);
  }
  return ok_status();
}

Result<IdMapIndex> load_id_map(codec::Source& source) {
  RUVAK_ASSIGN(LoadedSections sec, read_envelope(source, kKindIdMap));
  const FileHeader& h = sec.header;
  const int64_t dim = h.dim;
  const uint64_t n = h.vector_count;

  // Every check that arithmetic can make comes first: the two matrices cost
  // d^3 operations and 8d^2 bytes to rebuild, and are built last.
  const uint8_t layout = h.bit_width == 2 ? score::kLayoutBits : score::kLayoutNibbles;
  const unsigned __int128 n128 = n;
  const unsigned __int128 stride1 = score::row_bytes(dim, layout);
  const unsigned __int128 strideq = quant::packed_size(dim);
  if (sec.codes.size() != stride1 * n128) {
    return Error::format("sorqel: stage1 length {}, expected {}", sec.codes.size(), u128_str(stride1 * n128));
  }
  if (sec.qjl.size() != strideq * n128) {
    return Error::format("sorqel: qjl length {}, expected {}", sec.qjl.size(), u128_str(strideq * n128));
  }
  if (sec.gammas.size() != n) return Error::format("sorqel: gammas length {}, expected {}", sec.gammas.size(), n);
  if (h.unit_norm) {
    if (!sec.norms.empty()) return Error::format("sorqel: unit_norm=true but {} norms present", sec.norms.size());
  } else if (sec.norms.size() != n) {
    return Error::format("sorqel: norms length {}, expected {}", sec.norms.size(), n);
  }
  if (sec.idmap.size() != n128 * 8) {
    return Error::format("sorqel: idmap length {}, expected {}", sec.idmap.size(), u128_str(n128 * 8));
  }
  const uint64_t tomb_bytes = n / 8 + (n % 8 != 0);
  if (sec.tombstones.size() != tomb_bytes) {
    return Error::format("sorqel: tombstones length {}, expected {}", sec.tombstones.size(), tomb_bytes);
  }

  IdMapIndex idx;
  idx.slot_to_ext_.resize(n);
  idx.ext_to_slot_.reserve(n);
  for (uint64_t slot = 0; slot < n; ++slot) {
    const uint64_t id = codec::get_u64(sec.idmap.data() + 8 * slot);
    const bool bit = (sec.tombstones[slot / 8] & (0x80u >> (slot % 8))) != 0;
    if (id != kTombstoneId) {
      if (bit) return Error::format("sorqel: slot {} has tombstone bit set but non-sentinel id {}", slot, id);
      auto [it, inserted] = idx.ext_to_slot_.emplace(id, slot);
      if (!inserted) return Error::format("sorqel: duplicate id {} at slots {} and {}", id, it->second, slot);
    } else if (!bit) {
      return Error::format("sorqel: slot {} has sentinel id but tombstone bit clear", slot);
    }
    idx.slot_to_ext_[slot] = id;
  }
  if (layout == score::kLayoutNibbles) {
    // Codes are 3 bits: a nibble with its top bit set did not come from an encoder.
    const size_t s1 = static_cast<size_t>(stride1);
    const uint8_t* c = sec.codes.data();
    const size_t len = sec.codes.size();
    // Eight bytes at a time; the first offending byte is looked for only
    // when there is one.
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) any |= codec::get_u64(c + i) & 0x8888888888888888ull;
    for (; i < len; ++i) any |= c[i] & 0x88u;
    if (any) {
      for (i = 0; i < len; ++i) {
        if (c[i] & 0x88) return Error::format("sorqel: stage1 code out of range at slot {}", i / s1);
      }
    }
  }

  auto rot = rotation::make_rotation(dim, h.rotation_seed);
  if (!rot.ok()) return Error::wrap("sorqel: rebuild rotation", rot.error());
  auto qjl = quant::make_qjl(dim, h.qjl_seed);
  if (!qjl.ok()) return Error::wrap("sorqel: rebuild qjl", qjl.error());

  Config cfg;
  cfg.dim = dim;
  cfg.bit_width = static_cast<int>(h.bit_width);
  cfg.seed = 0;
  cfg.unit_norm = h.unit_norm;
  auto cb = quant::codebook_for(cfg.bit_width - 1);
  if (!cb.ok()) return Error::wrap("sorqel: codebook", cb.error());
  TurboQuantIndex& b = idx.base_;
  b.cfg_ = cfg;
  b.rot_ = std::move(*rot);
  b.qjl_ = std::move(*qjl);
  b.set_codebook(*cb);
  b.layout_ = layout;
  b.stride1_ = static_cast<size_t>(stride1);
  b.stride_qjl_ = static_cast<size_t>(strideq);
  b.n_ = static_cast<size_t>(n);
  b.stage1_ = std::move(sec.codes);
  b.qjl_data_ = std::move(sec.qjl);
  b.gammas_ = std::move(sec.gammas);
  b.norms_ = std::move(sec.norms);
  idx.tombstones_ = std::move(sec.tombstones);
  return idx;
}

Result<IdMapIndex> load_id_map_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  codec::FdSource src(fd, path);
  auto r = load_id_map(src);
  ::close(fd);
  return r;
}

Status check_id_map_file_frame(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::from_errno("stat " + path, e);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto read_at = [&](uint64_t off, void* buf, size_t n) -> bool {
    if (off > size || size - off < n) return false;
    return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  };
  auto little = [](const uint8_t* b, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[i];
    return v;
  };
  auto frame = [&]() -> Status {
    uint8_t magic[8];
    if (!read_at(0, magic, sizeof magic)) return Error("sorqel: file frame: shorter than its magic");
    if (magic[0] != 'S' || magic[1] != 'R' || magic[2] != 'Q' || magic[3] != 'V')
      return Error(std::string(kErrBadMagic), ErrorKind::BadMagic);
    uint8_t b[8];
    if (!read_at(8, b, 4)) return Error("sorqel: file frame: cut in the header length");
    uint64_t off = 12 + little(b, 4);
    const char* parts[] = {"codes", "qjl", "gammas", "norms", "tombstones", "idmap"};
    for (const char* part : parts) {
      if (!read_at(off, b, 8)) return Error::format("sorqel: file frame: cut before the {} section", part);
      const uint64_t n = little(b, 8);
      if (n > size - off - 8) return Error::format("sorqel: file frame: the {} section runs past the end", part);
      off += 8 + n;
    }
    // Bytes after the trailer are not read by the loader either.
    if (size - off < 4) return Error("sorqel: file frame: cut in the trailer");
    return ok_status();
  };
  Status r = frame();
  ::close(fd);
  return r;
}

}  // namespace ruvak::sorqel
