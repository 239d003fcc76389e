/*
 * Writes and reads one on-disk container for a vector index: an eight-byte magic, a
 * length-prefixed JSON header, six data sections and a closing trailer. When saving, build_header
 * captures an index's settings and checksums, and write_envelope then emits everything in a fixed
 * order. When loading, read_envelope walks the same order, using parse_header for the JSON, and
 * rejects a bad header before it reads any section. The two sides share no table of the layout, so
 * a change to the order or encoding in one must be mirrored in the other.
 */
#include "sorqel/envelope.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "base/utf8.hpp"
#include "sorqel/internal/codec/codec.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::sorqel {

namespace {

using nlohmann::json;

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Numbers are quoted with their value, so a codes_crc32 of -1 is described as "number -1"; other
// values are described by their kind alone.
Error type_error(const json& v, std::string_view key, std::string_view type) {
  std::string what = v.is_number() ? "number " + v.dump() : std::string(ruvak::json::kind_name(v));
  return ruvak::json::unmarshal_error_described(what, fmt::format("field {} of type {}", key, type));
}

// A missing or null field counts as success and leaves out untouched, so the caller's initial
// value stands. The other getters follow the same rule. A number written as 4.0 is held as a float
// and is refused.
Status get_int(const json& obj, std::string_view key, int64_t& out) {
  const json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return ok_status();
  }
  // nlohmann stores a parsed non-negative integer as unsigned, so a plain 4 lands here and not in
  // the branch above. The bound keeps 9223372036854775808 from turning negative in the cast.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return ok_status();
  }
  return type_error(*v, key, "int");
}

// The caller's max sets the accepted range, while type only words the error. With max 0xFFFFFFFF,
// 4294967295 passes and 4294967296 is refused.
Status get_uint(const json& obj, std::string_view key, uint64_t max, std::string_view type, uint64_t& out) {
  const json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= max) {
    out = v->get<uint64_t>();
    return ok_status();
  }
  // The sign is tested before the cast, because -1 cast to uint64_t would become the largest value
  // and pass a 64-bit max.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
      static_cast<uint64_t>(v->get<int64_t>()) <= max) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return ok_status();
  }
  return type_error(*v, key, type);
}

Status get_bool(const json& obj, std::string_view key, bool& out) {
  const json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (!v->is_boolean()) return type_error(*v, key, "bool");
  out = v->get<bool>();
  return ok_status();
}

Status get_string(const json& obj, std::string_view key, std::string& out) {
  const json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (!v->is_string()) return type_error(*v, key, "string");
  out = v->get<std::string>();
  return ok_status();
}

}  // namespace

// The letter separates the kinds of file: 'Q' gives the bytes S R Q Q 0 0 0 1. The last byte is
// the format version that read_envelope compares with 1.
std::array<uint8_t, 8> magic_for(char letter) { return {'S', 'R', 'Q', static_cast<uint8_t>(letter), 0, 0, 0, 1}; }

// The two checksums cover the index's codes and sketches as they are now. The same bytes must
// reach write_envelope, or read_envelope will report a CRC32 mismatch.
FileHeader build_header(const TurboQuantIndex& index, std::string_view kind) {
  FileHeader h;
  h.version = 1;
  h.kind = std::string(kind);
  h.dim = index.config().dim;
  h.bit_width = index.config().bit_width;
  h.vector_count = index.size();
  h.rotation_seed = index.rotation_seed();
  h.qjl_seed = index.qjl_seed();
  h.unit_norm = index.config().unit_norm;
  h.codes_layout = std::string(kCodesLayout);
  h.qjl_layout = std::string(kQjlLayout);
  h.codes_crc32 = codec::crc32(index.codes());
  h.qjl_crc32 = codec::crc32(index.sketches());
  h.created_at = format_rfc3339(now(), false, true);
  h.writer = std::string(kWriterName);
  return h;
}

// ordered_json keeps insertion order, so fields are written in the sequence below; the plain json
// type would sort the keys.
std::string header_json(const FileHeader& h) {
  nlohmann::ordered_json j;
  j["version"] = h.version;
  j["kind"] = h.kind;
  j["dim"] = h.dim;
  j["bit_width"] = h.bit_width;
  j["vector_count"] = h.vector_count;
  j["rotation_seed"] = h.rotation_seed;
  j["qjl_seed"] = h.qjl_seed;
  j["unit_norm"] = h.unit_norm;
  j["codes_layout"] = h.codes_layout;
  j["qjl_layout"] = h.qjl_layout;
  j["codes_crc32"] = h.codes_crc32;
  j["qjl_crc32"] = h.qjl_crc32;
  j["created_at"] = h.created_at;
  j["writer"] = h.writer;
  return ruvak::json::dump(j);
}

// Checks only structure and JSON types, stopping at the first field that fails. Whether the values
// are acceptable is decided by read_envelope.
Result<FileHeader> parse_header(std::string_view text) {
  // A header nests one level; refuse deep nesting before the parser builds it.
  if (ruvak::json::too_deep_at(text, kMaxHeaderDepth)) {
    return Error::format("header nested deeper than {} levels", kMaxHeaderDepth);
  }
  // Bytes that are not UTF-8 are read as U+FFFD: "writer" and "created_at"
  // are never examined, and the fields that are examined then fail their
  // own checks.
  RUVAK_ASSIGN(json j, ruvak::json::parse(str::to_valid_utf8(text)));
  FileHeader h;
  // A bare JSON null yields a default header, just as an object with no fields would.
  if (j.is_null()) return h;
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "the header record");
  RUVAK_TRY(get_int(j, "version", h.version));
  RUVAK_TRY(get_string(j, "kind", h.kind));
  RUVAK_TRY(get_int(j, "dim", h.dim));
  RUVAK_TRY(get_int(j, "bit_width", h.bit_width));
  RUVAK_TRY(get_uint(j, "vector_count", std::numeric_limits<uint64_t>::max(), "uint64", h.vector_count));
  RUVAK_TRY(get_uint(j, "rotation_seed", std::numeric_limits<uint64_t>::max(), "uint64", h.rotation_seed));
  RUVAK_TRY(get_uint(j, "qjl_seed", std::numeric_limits<uint64_t>::max(), "uint64", h.qjl_seed));
  RUVAK_TRY(get_bool(j, "unit_norm", h.unit_norm));
  RUVAK_TRY(get_string(j, "codes_layout", h.codes_layout));
  RUVAK_TRY(get_string(j, "qjl_layout", h.qjl_layout));
  // get_uint fills a 64-bit value; its 0xFFFFFFFF limit makes the narrowing below lossless.
  uint64_t crc = 0;
  RUVAK_TRY(get_uint(j, "codes_crc32", 0xFFFFFFFFu, "uint32", crc));
  h.codes_crc32 = static_cast<uint32_t>(crc);
  // Without this reset, a missing qjl_crc32 would inherit the value just read for codes_crc32.
  crc = 0;
  RUVAK_TRY(get_uint(j, "qjl_crc32", 0xFFFFFFFFu, "uint32", crc));
  h.qjl_crc32 = static_cast<uint32_t>(crc);
  RUVAK_TRY(get_string(j, "created_at", h.created_at));
  RUVAK_TRY(get_string(j, "writer", h.writer));
  return h;
}

// The pointers in rec for gammas, norms, tombstones and idmap are dereferenced unchecked, so they
// must be set even when a section is empty. The first failure returns at once, and nothing here
// undoes earlier writes.
Status write_envelope(codec::Sink& sink, std::span<const uint8_t> codes, std::span<const uint8_t> qjl,
                      const EnvelopeRecord& rec) {
  codec::Writer w(sink);
  if (auto st = w.write_raw(rec.magic); !st.ok()) return Error::wrap("sorqel: write magic", st.error());
  std::string header = header_json(rec.header);
  // The length prefix has 32 bits, so a longer header would be truncated by the cast below.
  if (header.size() > std::numeric_limits<uint32_t>::max()) {
    return Error::wrap("sorqel: marshal header", Error("header too large"));
  }
  RUVAK_TRY(w.write_uint32(static_cast<uint32_t>(header.size())));
  RUVAK_TRY(w.write_raw(as_bytes(header)));
  if (auto st = w.write_section(codes); !st.ok()) return Error::wrap("sorqel: write codes", st.error());
  if (auto st = w.write_section(qjl); !st.ok()) return Error::wrap("sorqel: write qjl", st.error());
  if (auto st = w.write_float32_slice(*rec.gammas); !st.ok()) return Error::wrap("sorqel: write gammas", st.error());
  if (auto st = w.write_float32_slice(*rec.norms); !st.ok()) return Error::wrap("sorqel: write norms", st.error());
  if (auto st = w.write_section(*rec.tombstones); !st.ok()) {
    return Error::wrap("sorqel: write tombstones", st.error());
  }
  if (auto st = w.write_section(*rec.idmap); !st.ok()) return Error::wrap("sorqel: write idmap", st.error());
  // Must follow the last section, the point at which read_envelope verifies the trailer.
  return w.finish();
}

Result<LoadedSections> read_envelope(codec::Source& source, std::string_view expected_kind) {
  codec::Reader r(source);
  std::array<uint8_t, 8> magic{};
  if (auto st = r.read_raw(magic); !st.ok()) return Error::wrap("sorqel: read magic", st.error());
  if (magic[0] != 'S' || magic[1] != 'R' || magic[2] != 'Q')
    return Error(std::string(kErrBadMagic), ErrorKind::BadMagic);
  // The expected kind picks the fourth magic byte, so a plain file opened as an id-map file fails
  // with BadMagic before its header is read.
  char letter;
  if (expected_kind == kKindIdMap) {
    letter = 'V';
  } else if (expected_kind == kKindPlain) {
    letter = 'Q';
  } else {
    return Error::format("sorqel: readEnvelope: unknown expectedKind {}", str::quote(expected_kind));
  }
  if (magic[3] != static_cast<uint8_t>(letter)) return Error(std::string(kErrBadMagic), ErrorKind::BadMagic);
  if (magic[7] != 1) {
    return Error::wrap(fmt::format("sorqel: magic version={}", magic[7]),
                       Error(std::string(kErrUnsupportedVersion), ErrorKind::UnsupportedVersion));
  }

  auto hlen = r.read_uint32();
  if (!hlen.ok()) return Error::wrap("sorqel: read header length", hlen.error());
  // Checked before read_bytes, so a corrupt length cannot request a huge read.
  if (*hlen > kMaxHeaderBytes) {
    return Error::format("sorqel: read header: length {} above the limit of {} bytes", *hlen, kMaxHeaderBytes);
  }
  auto hbytes = r.read_bytes(*hlen);
  if (!hbytes.ok()) return Error::wrap("sorqel: read header", hbytes.error());
  auto parsed = parse_header(std::string_view(reinterpret_cast<const char*>(hbytes->data()), hbytes->size()));
  if (!parsed.ok()) return Error::wrap("sorqel: parse header", parsed.error());
  LoadedSections out;
  out.header = std::move(*parsed);
  const FileHeader& h = out.header;

  // This version comes from the JSON and is separate from the magic's version byte; both must be
  // 1.
  if (h.version != 1) {
    return Error::wrap(fmt::format("sorqel: header version={}", h.version),
                       Error(std::string(kErrUnsupportedVersion), ErrorKind::UnsupportedVersion));
  }
  if (h.kind != expected_kind) {
    return Error::format("sorqel: expected kind={}, got {}", str::quote(expected_kind), str::quote(h.kind));
  }
  if (h.codes_layout != kCodesLayout || h.qjl_layout != kQjlLayout) {
    return Error::wrap(
        fmt::format("sorqel: codes_layout={} qjl_layout={}", str::quote(h.codes_layout), str::quote(h.qjl_layout)),
        Error(std::string(kErrUnsupportedLayout), ErrorKind::UnsupportedLayout));
  }
  if (h.bit_width != 2 && h.bit_width != 4) return Error(std::string(kErrBitWidth), ErrorKind::BadBitWidth);
  if (h.dim < 1) return Error(std::string(kErrDim), ErrorKind::BadDim);
  if (h.dim > kMaxDim) {
    return Error::wrap(fmt::format("sorqel: dim={} above {}", h.dim, kMaxDim),
                       Error(std::string(kErrDimTooLarge), ErrorKind::DimTooLarge));
  }

  // Sections carry no names here and are told apart by position alone, so these reads must keep
  // write_envelope's order.
  auto codes = r.read_section();
  if (!codes.ok()) return Error::wrap("sorqel: read codes", codes.error());
  auto qjl = r.read_section();
  if (!qjl.ok()) return Error::wrap("sorqel: read qjl", qjl.error());
  auto gammas = r.read_float32_slice();
  if (!gammas.ok()) return Error::wrap("sorqel: read gammas", gammas.error());
  auto norms = r.read_float32_slice();
  if (!norms.ok()) return Error::wrap("sorqel: read norms", norms.error());
  auto tombstones = r.read_section();
  if (!tombstones.ok()) return Error::wrap("sorqel: read tombstones", tombstones.error());
  auto idmap = r.read_section();
  if (!idmap.ok()) return Error::wrap("sorqel: read idmap", idmap.error());
  // Possible only once idmap has been consumed. Failure is tagged FileChecksum, unlike the
  // per-section mismatches below.
  if (auto st = r.verify_trailer(); !st.ok()) {
    return Error::wrap(kErrFileTrailer, st.error()).with_kind(ErrorKind::FileChecksum);
  }

  // Only codes and qjl have their own checksums in the header, recomputed here over the bytes just
  // read.
  uint32_t codes_crc = codec::crc32(*codes);
  if (codes_crc != h.codes_crc32) {
    return Error::format("sorqel: codes CRC32 mismatch: got {:x}, want {:x}", codes_crc, h.codes_crc32);
  }
  uint32_t qjl_crc = codec::crc32(*qjl);
  if (qjl_crc != h.qjl_crc32) {
    return Error::format("sorqel: qjl CRC32 mismatch: got {:x}, want {:x}", qjl_crc, h.qjl_crc32);
  }
  out.codes = std::move(*codes);
  out.qjl = std::move(*qjl);
  out.gammas = std::move(*gammas);
  out.norms = std::move(*norms);
  // Copied by range, whereas the other sections are moved into the result.
  out.tombstones.assign(tombstones->begin(), tombstones->end());
  out.idmap = std::move(*idmap);
  return out;
}

}  // namespace ruvak::sorqel
