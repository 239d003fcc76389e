// sorqel: a compact quantised vector index.
//
// Vectors of one dimension d are normalised, turned by a seeded random
// rotation, coded coordinate by coordinate with a scaled Lloyd-Max codebook
// (1 or 3 bits), and what the coding missed is kept as its length and a
// one-bit sign sketch. Inner products between a query and every stored vector
// are estimated from the codes alone; IdMapIndex adds caller-chosen 64-bit
// ids, removal, exact-scan top-k search and a checked single-file format
// ("<base>.sqim") that stores only the two seeds, not the matrices.
//
// Errors are values whose messages begin "sorqel: " (or the prefix of an
// inner module) and keep their causes; each failure of the kinds below carries
// its own ErrorKind (BadMagic ... BadK), kept through every wrap, so callers
// test `err.is(ErrorKind::DuplicateId)`.
//
// Threads: neither index has a lock. search and the estimate functions only
// read and may run together; add, add_with_ids, remove and loads into a
// shared variable need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "sorqel/internal/codec/codec.hpp"

namespace ruvak::sorqel {

namespace codec {
class Sink;
class Source;
}  // namespace codec
namespace rotation {
struct Rotation;
}
namespace quant {
struct QJL;
struct Codebook;
}  // namespace quant

// The texts of the error kinds; the ErrorKind of each follows it.
inline constexpr std::string_view kErrBadMagic = "sorqel: bad magic bytes";  // BadMagic
inline constexpr std::string_view kErrUnsupportedVersion =
    "sorqel: unsupported file format version";                                                // UnsupportedVersion
inline constexpr std::string_view kErrUnsupportedLayout = "sorqel: unsupported byte layout";  // UnsupportedLayout
inline constexpr std::string_view kErrFileTrailer = "sorqel: file CRC32 trailer mismatch";    // FileChecksum
inline constexpr std::string_view kErrTrailer = "codec: CRC32 trailer mismatch";              // Checksum
inline constexpr std::string_view kErrBitWidth = "sorqel: Config.BitWidth must be 2 or 4";    // BadBitWidth
inline constexpr std::string_view kErrDim = "sorqel: Config.Dim must be positive";            // BadDim
inline constexpr std::string_view kErrDimTooLarge = "sorqel: Config.Dim exceeds the supported maximum";  // DimTooLarge
inline constexpr std::string_view kErrVectorLength = "sorqel: vector length does not match Config.Dim";  // VectorLength
inline constexpr std::string_view kErrIdsLength = "sorqel: vectors and ids must have equal length";      // IdsLength
inline constexpr std::string_view kErrDuplicateId = "sorqel: duplicate external id";                     // DuplicateId
inline constexpr std::string_view kErrReservedId =
    "sorqel: external id ^uint64(0) is reserved as a tombstone sentinel";                        // ReservedId
inline constexpr std::string_view kErrK = "sorqel: k must be positive";                          // BadK
inline constexpr std::string_view kErrNonFinite = "sorqel: vector has a NaN or infinite value";  // NonFinite

// The largest dimension the library builds matrices for (two d x d float
// matrices and their transposes, plus a d x d float64 matrix while a rotation
// is built); larger dimensions are refused by make_index and by the reader.
inline constexpr int64_t kMaxDim = 8192;

// The all-ones id that marks a removed slot; never a valid external id.
inline constexpr uint64_t kTombstoneId = ~uint64_t{0};

struct Config {
  int64_t dim = 0;         // d, at least 1
  int bit_width = 0;       // 2 (1 code bit + 1 sketch bit) or 4 (3 + 1)
  int64_t seed = 0;        // seed of both random matrices; 0 asks for a random one
  bool unit_norm = false;  // scores are cosines; vector lengths are not kept
};

class IdMapIndex;
Result<IdMapIndex> load_id_map(codec::Source& source);

// Scratch buffers for encoding vectors; one per thread that encodes.
struct EncodeScratch {
  std::vector<float> unit, y, mse;
  std::vector<uint8_t> codes;
};

// Vectors coded by one index, to be appended to an index of the same coding
// (dimension, bit width and seeds): the coding of n vectors can run on other
// threads, away from whoever adds them.
struct EncodedRows {
  size_t count = 0;
  int64_t dim = 0;
  int bit_width = 0;
  uint64_t rotation_seed = 0;
  uint64_t qjl_seed = 0;
  std::vector<uint8_t> codes;     // count rows of code_stride() bytes
  std::vector<uint8_t> sketches;  // count rows of sketch_stride() bytes
  std::vector<float> gammas;      // count
  std::vector<float> norms;       // count
};

// The quantised slots of one dimension. Slots are numbered from 0 in the
// order they were added and never removed or renumbered.
class TurboQuantIndex {
 public:
  TurboQuantIndex();
  ~TurboQuantIndex();
  TurboQuantIndex(TurboQuantIndex&&) noexcept;
  TurboQuantIndex& operator=(TurboQuantIndex&&) noexcept;

  // Appends one slot per vector, or adds nothing and returns an error (a
  // vector of the wrong length or with a NaN or infinite value).
  Status add(std::span<const std::vector<float>> vectors);

  // The slots add would append for `vectors`, bit for bit, without appending
  // them; the same errors. The index is only read, so several threads may
  // encode at once while no one adds.
  Result<EncodedRows> encode_rows(std::span<const std::vector<float>> vectors) const;
  // Appends rows this index or one of the same coding encoded; rows of
  // another coding (or inconsistent sizes) are refused with an Invalid error
  // and nothing is added.
  Status add_rows(const EncodedRows& rows);

  // Encodes v (d floats) into a code row (code_stride() bytes) and a sketch
  // row (sketch_stride() bytes); returns its gamma (residual length) and
  // norm. The index is only read.
  Status encode(std::span<const float> v, EncodeScratch& scratch, std::span<uint8_t> code_row,
                std::span<uint8_t> sketch_row, float& gamma, float& norm) const;

  const Config& config() const { return cfg_; }
  size_t size() const { return n_; }
  size_t code_stride() const { return stride1_; }
  size_t sketch_stride() const { return stride_qjl_; }
  uint8_t layout() const { return layout_; }
  uint64_t rotation_seed() const;
  uint64_t qjl_seed() const;
  const codec::Bytes& codes() const { return stage1_; }
  const codec::Bytes& sketches() const { return qjl_data_; }
  const std::vector<float>& gammas() const { return gammas_; }
  const std::vector<float>& norms() const { return norms_; }
  std::span<const uint8_t> code_row(size_t slot) const;
  std::span<const uint8_t> sketch_row(size_t slot) const;
  // The unscaled codebook whose centroids the scores use.
  const quant::Codebook& unit_codebook() const { return *cb_unit_; }

 private:
  friend Result<TurboQuantIndex> make_index(const Config& cfg);
  friend Result<IdMapIndex> load_id_map(codec::Source& source);
  // The codebook of the bit width and its copy scaled by 1/sqrt(d); cfg_ set.
  void set_codebook(const quant::Codebook* cb);
  static Result<TurboQuantIndex> assemble(const Config& cfg, uint64_t rot_seed, uint64_t qjl_seed);
  void encode_batch(const std::vector<float>* const* vectors, size_t count, EncodeScratch& scratch, uint8_t* code_rows,
                    uint8_t* sketch_rows, float* gammas, float* norms) const;
  // Encodes vectors [from, to) into the rows starting at those of `from`.
  void encode_range(std::span<const std::vector<float>> vectors, size_t from, size_t to, EncodeScratch& scratch,
                    uint8_t* code_rows, uint8_t* sketch_rows, float* gammas, float* norms) const;

  Config cfg_;
  std::shared_ptr<const rotation::Rotation> rot_;
  std::shared_ptr<const quant::QJL> qjl_;
  const quant::Codebook* cb_unit_ = nullptr;
  std::unique_ptr<quant::Codebook> cb_scaled_;
  std::vector<float> bounds32_;  // the largest float32 at most each scaled boundary
  uint8_t layout_ = 0;
  size_t stride1_ = 0;
  size_t stride_qjl_ = 0;
  size_t n_ = 0;
  // Filled by a read or by the encoder, never zeroed first.
  codec::Bytes stage1_;
  codec::Bytes qjl_data_;
  std::vector<float> gammas_;
  std::vector<float> norms_;
  EncodeScratch add_scratch_;
};

// New: an empty index, or the first configuration error (dim, then bit width).
Result<TurboQuantIndex> make_index(const Config& cfg);

struct SearchResult {
  std::vector<float> scores;  // descending
  std::vector<uint64_t> ids;
};

// A quantised index whose vectors carry external ids.
class IdMapIndex {
 public:
  // Adds vectors[j] under ids[j], or nothing and an error.
  Status add_with_ids(std::span<const std::vector<float>> vectors, std::span<const uint64_t> ids);
  // The same for rows encoded beforehand (TurboQuantIndex::encode_rows of
  // this index's base or one of the same coding): the same id checks, and
  // rows of another coding are refused (Invalid); nothing is added on an
  // error.
  Status add_rows_with_ids(const EncodedRows& rows, std::span<const uint64_t> ids);
  bool contains(uint64_t id) const { return ext_to_slot_.count(id) != 0; }
  // The number of live ids.
  size_t len() const { return ext_to_slot_.size(); }
  // Removes a live id; anything else is ignored. Its slot stays, marked.
  void remove(uint64_t id);
  // The k best live slots by estimated score (cosine, or inner product when
  // the index keeps norms), best first; ties at the cut go to the lower slot.
  // With an allow-list only its live ids are candidates. A query with a NaN
  // or infinite value is refused; slots whose score is NaN (files written
  // with such vectors) rank after every other.
  Result<SearchResult> search(std::span<const float> query, int64_t k,
                              std::optional<std::span<const uint64_t>> allow = std::nullopt) const;

  // The whole index as one vector file.
  Status write(codec::Sink& sink) const;
  // Writes the file at `path` through a temporary file in the same directory
  // and one rename, so a failed write leaves the previous file in place.
  Status write_file(const std::string& path) const;

  const TurboQuantIndex& base() const { return base_; }
  // Slots ever added, removed ones included.
  size_t slot_count() const { return base_.size(); }
  bool is_tombstoned(size_t slot) const;
  // The id listed for a slot (kTombstoneId for a removed one).
  uint64_t slot_id(size_t slot) const { return slot_to_ext_[slot]; }
  const std::vector<uint8_t>& tombstones() const { return tombstones_; }

 private:
  friend Result<IdMapIndex> make_id_map(const Config& cfg);

  friend Result<IdMapIndex> load_id_map(codec::Source& source);
  IdMapIndex() = default;
  void mark_tombstoned(size_t slot);
  Status check_new_ids(std::string_view op, size_t count, std::span<const uint64_t> ids) const;
  void append_ids(size_t first_slot, std::span<const uint64_t> ids);

  TurboQuantIndex base_;
  std::unordered_map<uint64_t, size_t> ext_to_slot_;
  std::vector<uint64_t> slot_to_ext_;
  std::vector<uint8_t> tombstones_;
};

Result<IdMapIndex> make_id_map(const Config& cfg);
// Keeps the random matrices this process makes (the rotation and the sign
// sketch) in `dir` (created when needed), one file per matrix, dimension
// and seed, and takes them from there in later processes instead of making
// them again (a rotation of 1536 dimensions costs seconds to build); a kept
// copy is checked against its dimension, seed and check values before use and made
// afresh and replaced when it does not pass. Empty (the default): nothing is
// kept. Set it before indexes are made or read.
void set_matrix_cache_dir(std::string dir);
// Reads one vector file of kind "sqim"; any failed check yields no index.
Result<IdMapIndex> load_id_map(codec::Source& source);
// The same for a file; a missing file gives a NotFound error.
Result<IdMapIndex> load_id_map_file(const std::string& path);
// A cheap look at a vector file of kind "sqim" without reading its sections:
// the magic, and the lengths of its parts fitting in the file, so a cut file
// is found with a few small reads. A file that passes
// may still fail the full load (a changed byte fails only the checksums).
Status check_id_map_file_frame(const std::string& path);

}  // namespace ruvak::sorqel
