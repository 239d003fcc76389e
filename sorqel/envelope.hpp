// The vector file envelope: magic, JSON header, six length-prefixed sections
// and the CRC-32 trailer. Internal to the package.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sorqel/internal/codec/codec.hpp"

namespace ruvak::sorqel {

class TurboQuantIndex;
namespace codec {
class Sink;
class Source;
}  // namespace codec

inline constexpr std::string_view kCodesLayout = "fastscan-v1";
inline constexpr std::string_view kQjlLayout = "msb-first-v1";
inline constexpr std::string_view kWriterName = "sorqel/0.1.0";
inline constexpr std::string_view kKindIdMap = "sqim";
inline constexpr std::string_view kKindPlain = "tq";

// Limits of the reader: a written header is about 400 bytes and one level deep.
inline constexpr uint32_t kMaxHeaderBytes = 64 << 10;
inline constexpr int kMaxHeaderDepth = 32;

struct FileHeader {
  int64_t version = 0;
  std::string kind;
  int64_t dim = 0;
  int64_t bit_width = 0;
  uint64_t vector_count = 0;
  uint64_t rotation_seed = 0;
  uint64_t qjl_seed = 0;
  bool unit_norm = false;
  std::string codes_layout;
  std::string qjl_layout;
  uint32_t codes_crc32 = 0;
  uint32_t qjl_crc32 = 0;
  std::string created_at;
  std::string writer;
};

// The header of `index` for `kind`, stamped with the current UTC time.
FileHeader build_header(const TurboQuantIndex& index, std::string_view kind);
// Compact JSON with the keys in their fixed order.
std::string header_json(const FileHeader& h);
// Parses a header; unknown keys are ignored and absent ones stay zero.
Result<FileHeader> parse_header(std::string_view text);

struct EnvelopeRecord {
  std::array<uint8_t, 8> magic{};
  FileHeader header;
  const std::vector<float>* gammas = nullptr;
  const std::vector<float>* norms = nullptr;  // empty for a unit-norm index
  const std::vector<uint8_t>* tombstones = nullptr;
  const std::vector<uint8_t>* idmap = nullptr;
};

Status write_envelope(codec::Sink& sink, std::span<const uint8_t> codes, std::span<const uint8_t> qjl,
                      const EnvelopeRecord& rec);

struct LoadedSections {
  FileHeader header;
  codec::Bytes codes;
  codec::Bytes qjl;
  std::vector<float> gammas;
  std::vector<float> norms;
  std::vector<uint8_t> tombstones;
  codec::Bytes idmap;
};

// Reads and checks one envelope of the expected kind ("sqim" or "tq").
Result<LoadedSections> read_envelope(codec::Source& source, std::string_view expected_kind);

// The magic of a kind: "SRQ", the kind letter, three zero bytes, version 1.
std::array<uint8_t, 8> magic_for(char letter);

}  // namespace ruvak::sorqel
