/*
 * Encodes and decodes the vector file's byte stream while keeping a checksum of it. Writer passes
 * each field through hashed, which hands it to the Sink and then to the Crc32; Reader pulls bytes
 * from the Source with fill and hashes what arrived. The trailer goes around the CRC on both
 * sides, so finish and verify_trailer come after the last field. Fields carry no tags and must be
 * read in the order they were written. finish does not flush: with an FdSink, flush must follow
 * before the descriptor is closed.
 */
#include "sorqel/internal/codec/codec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"

namespace ruvak::sorqel::codec {

namespace {

// t[s][i] is the remainder of byte i followed by s zero bytes, so update can look up eight bytes
// at once and xor the results.
struct CrcTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The reflected form shifts the low bit out first: 0x80 moves down seven times to 1, and the
      // eighth step makes it 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (int s = 1; s < 8; ++s)
      for (uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const CrcTables& tables() {
  static const CrcTables t;
  return t;
}

constexpr size_t kChunk = 1 << 20;
constexpr size_t kStartPiece = 64 << 10;

}  // namespace

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::vector<float> floats_from_bytes(std::span<const uint8_t> bytes) {
  // A tail shorter than four bytes is dropped: 10 bytes give 2 floats. read_float32_slice refuses
  // such lengths before it gets here.
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(get_u32(bytes.data() + 4 * i));
  return out;
}

std::vector<uint8_t> bytes_from_floats(std::span<const float> floats) {
  std::vector<uint8_t> out(floats.size() * 4);
  for (size_t i = 0; i < floats.size(); ++i) put_u32(out.data() + 4 * i, std::bit_cast<uint32_t>(floats[i]));
  return out;
}

void Crc32::update(std::span<const uint8_t> data) {
  const auto& t = tables().t;
  uint32_t c = state_;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    uint32_t one = get_u32(p) ^ c;
    uint32_t two = get_u32(p + 4);
    // The first of the eight bytes has seven more behind it and so uses t[7]; the last has none
    // and uses t[0]. The running state reaches only the first four bytes, which is why c is folded
    // into one and not into two.
    c = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^ t[3][two & 0xFF] ^
        t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  state_ = c;
}

uint32_t crc32(std::span<const uint8_t> data) {
  Crc32 c;
  c.update(data);
  return c.value();
}

// ---- sinks and sources ----

Status StringSink::write(std::span<const uint8_t> data) {
  out_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return ok_status();
}

Result<size_t> MemorySource::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status FdSink::write_all(const uint8_t* p, size_t n) {
  return fs::write_all(fd_, std::string_view(reinterpret_cast<const char*>(p), n), name_);
}

Status FdSink::write(std::span<const uint8_t> data) {
  // What is buffered goes out first, or a large direct write would overtake it. With 600,000 bytes
  // waiting, a write of 500,000 passes the limit of 1,048,576, so the buffer is flushed and the
  // new data starts the next one.
  if (buf_.size() + data.size() > kChunk) {
    RUVAK_TRY(flush());
    if (data.size() >= kChunk) return write_all(data.data(), data.size());
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return ok_status();
}

Status FdSink::flush() {
  Status st = write_all(buf_.data(), buf_.size());
  buf_.clear();
  return st;
}

Result<size_t> FdSource::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // The descriptor is read only once the buffer is drained, so a direct read cannot skip bytes
  // still waiting in it.
  if (pos_ == len_) {
    // Large reads bypass the buffer.
    if (buf.size() >= kChunk) {
      for (;;) {
        ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error::from_errno("read " + name_, errno);
        return static_cast<size_t>(r);
      }
    }
    if (buf_.empty()) buf_.resize(64 * 1024);
    for (;;) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error::from_errno("read " + name_, errno);
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      break;
    }
    if (len_ == 0) return size_t{0};
  }
  size_t n = std::min(buf.size(), len_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<uint64_t> FdSource::remaining() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || pos > st.st_size) return std::nullopt;
  // The descriptor's offset is already past the buffered bytes, so they are added back. For a file
  // of 100,000 bytes with 4 taken from a 65,536-byte refill: 34,464 + 65,532 = 99,996.
  return static_cast<uint64_t>(st.st_size - pos) + (len_ - pos_);
}

// ---- writer ----

Status Writer::hashed(std::span<const uint8_t> data) {
  if (err_) return *err_;
  if (data.empty()) return ok_status();
  // The CRC is updated only once the sink has taken the bytes, so sum never covers a refused
  // write.
  Status st = sink_.write(data);
  if (!st.ok()) {
    err_ = st.error();
    return st;
  }
  crc_.update(data);
  return ok_status();
}

Status Writer::write_raw(std::span<const uint8_t> data) { return hashed(data); }

Status Writer::write_uint32(uint32_t v) {
  uint8_t b[4];
  put_u32(b, v);
  return hashed(b);
}

Status Writer::write_uint64(uint64_t v) {
  uint8_t b[8];
  put_u64(b, v);
  return hashed(b);
}

Status Writer::write_section(std::span<const uint8_t> data) {
  RUVAK_TRY(write_uint64(data.size()));
  return hashed(data);
}

Status Writer::write_float32_slice(std::span<const float> data) {
  RUVAK_TRY(write_uint64(data.size() * 4));
  // In pieces, so a large slice needs no second copy of itself.
  uint8_t buf[4096];
  size_t i = 0;
  while (i < data.size()) {
    size_t n = std::min(data.size() - i, sizeof buf / 4);
    for (size_t k = 0; k < n; ++k) put_u32(buf + 4 * k, std::bit_cast<uint32_t>(data[i + k]));
    RUVAK_TRY(hashed(std::span<const uint8_t>(buf, 4 * n)));
    i += n;
  }
  return ok_status();
}

Status Writer::finish() {
  if (err_) return *err_;
  uint8_t b[4];
  put_u32(b, crc_.value());
  Status st = sink_.write(b);
  if (!st.ok()) err_ = st.error();
  return st;
}

// ---- reader ----

Result<size_t> Reader::fill(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // A source may return less than asked, so only a count of 0 means the end of the data.
    RUVAK_ASSIGN(size_t n, source_.read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

Status Reader::read_raw(std::span<uint8_t> buf) {
  RUVAK_ASSIGN(size_t got, fill(buf));
  crc_.update(buf.first(got));
  if (got == buf.size()) return ok_status();
  return Error(got == 0 ? "EOF" : "unexpected EOF");
}

Result<uint32_t> Reader::read_uint32() {
  uint8_t b[4];
  RUVAK_TRY(read_raw(b));
  return get_u32(b);
}

Result<uint64_t> Reader::read_uint64() {
  uint8_t b[8];
  RUVAK_TRY(read_raw(b));
  return get_u64(b);
}

Result<Bytes> Reader::read_bytes(uint64_t n) {
  Bytes out;
  const auto left = source_.remaining();
  if (left && *left < n) {
    // The payload cannot be all there: take in what is (for the CRC, as a
    // plain read would) and report the short read without sizing for n.
    uint8_t sink[4096];
    uint64_t got = 0;
    for (;;) {
      RUVAK_ASSIGN(size_t k, fill(std::span<uint8_t>(sink, sizeof sink)));
      crc_.update(std::span<const uint8_t>(sink, k));
      got += k;
      // fill falls short only at the end of the data. When the rest is an exact multiple of 4096,
      // one more round that gets 0 ends the loop.
      if (k < sizeof sink) break;
    }
    return Error(got == 0 ? "EOF" : "unexpected EOF");
  }
  uint64_t have = 0;
  while (have < n) {
    // Grow with what has arrived, never by what the length claims, unless
    // the source is known to hold it all: then one buffer of its size, not
    // a copy at every doubling.
    uint64_t step = left ? n - have : std::min<uint64_t>(n - have, std::max<uint64_t>(kStartPiece, have));
    out.resize(static_cast<size_t>(have + step));
    std::span<uint8_t> dst(out.data() + have, static_cast<size_t>(step));
    RUVAK_ASSIGN(size_t got, fill(dst));
    crc_.update(dst.first(got));
    have += got;
    if (got < step) return Error(have == 0 ? "EOF" : "unexpected EOF");
  }
  return out;
}

Result<Bytes> Reader::read_section() {
  RUVAK_ASSIGN(uint64_t n, read_uint64());
  return read_bytes(n);
}

Result<std::vector<float>> Reader::read_float32_slice() {
  RUVAK_ASSIGN(uint64_t n, read_uint64());
  // Tested before the payload is read, so a bad length costs only its own 8 bytes of input.
  if (n % 4 != 0) return Error::format("codec: float32 byte length {} not divisible by 4", n);
  RUVAK_ASSIGN(auto bytes, read_bytes(n));
  return floats_from_bytes(bytes);
}

Status Reader::verify_trailer() {
  uint8_t b[4];
  // fill and not read_raw: hashing the stored sum would change the value it is compared with.
  RUVAK_ASSIGN(size_t got, fill(b));
  if (got < 4) return Error(got == 0 ? "EOF" : "unexpected EOF");
  if (get_u32(b) != crc_.value()) return Error(kErrTrailer, ErrorKind::Checksum);
  return ok_status();
}

}  // namespace ruvak::sorqel::codec
