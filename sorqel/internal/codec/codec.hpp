// Byte-level reading and writing of the vector file: little-endian integers,
// length-prefixed sections and a running CRC-32/IEEE of every byte that
// passes, closed by a 4-byte trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ruvak::sorqel::codec {

inline constexpr const char* kErrTrailer = "codec: CRC32 trailer mismatch";

// An allocator whose elements made without a value are left as they are:
// resize(n) of a buffer that a read then fills costs no fill of its own.
// resize(n, 0) still zeroes.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// The byte buffers of the vector file's large sections (codes, sketches).
using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// CRC-32/IEEE (reflected polynomial 0xEDB88320), as zip and PNG use it.
class Crc32 {
 public:
  void update(std::span<const uint8_t> data);
  uint32_t value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};
uint32_t crc32(std::span<const uint8_t> data);

// Where written bytes go. An error is returned as is by the writer.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::span<const uint8_t> data) = 0;
};

// Where read bytes come from. read returns how many bytes it placed (at
// least 1 when `buf` is not empty), 0 at the end of the data, or an error.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // How many bytes are left, when the source knows it.
  virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
};

// Appends to a byte string.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(std::span<const uint8_t> data) override;

 private:
  std::string& out_;
};

// Reads from bytes held in memory.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  explicit MemorySource(std::string_view data) : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  std::optional<uint64_t> remaining() const override { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A buffered sink over an open file descriptor (not owned). `name` appears in
// error texts: "write <name>: <reason>".
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::span<const uint8_t> data) override;
  // Writes out what is buffered.
  Status flush();

 private:
  Status write_all(const uint8_t* p, size_t n);
  int fd_;
  std::string name_;
  std::vector<uint8_t> buf_;
};

// A buffered source over an open file descriptor (not owned): "read <name>: <reason>".
// For a regular file it knows how much is left.
class FdSource : public Source {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  std::optional<uint64_t> remaining() const override;

 private:
  int fd_;
  std::string name_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Every operation goes to the sink and then into the CRC; after a failure
// every later operation returns that first error.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}
  Status write_raw(std::span<const uint8_t> data);
  Status write_uint32(uint32_t v);
  Status write_uint64(uint64_t v);
  // u64 byte length, then the bytes.
  Status write_section(std::span<const uint8_t> data);
  // u64 byte length 4 x count, then each float's 4 bytes little-endian.
  Status write_float32_slice(std::span<const float> data);
  // The CRC of everything written so far, as a u32 straight to the sink
  // (not itself hashed).
  Status finish();
  uint32_t sum() const { return crc_.value(); }

 private:
  Status hashed(std::span<const uint8_t> data);
  Sink& sink_;
  Crc32 crc_;
  std::optional<Error> err_;
};

// Reads through the CRC. Data that ends inside a field is an error: "EOF"
// when nothing of the field was there, "unexpected EOF" when part of it was.
// A length read from the data never causes a larger allocation than the data
// holds: a source that knows what is left is checked first, and from any
// other source a payload is read in pieces that grow only with what arrived.
class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}
  Status read_raw(std::span<uint8_t> buf);
  Result<uint32_t> read_uint32();
  Result<uint64_t> read_uint64();
  // Reads exactly `n` bytes into a buffer grown as the data arrives (and
  // not filled before the read).
  Result<Bytes> read_bytes(uint64_t n);
  // u64 length L, then L bytes.
  Result<Bytes> read_section();
  // u64 length L (a multiple of 4), then L / 4 floats.
  Result<std::vector<float>> read_float32_slice();
  // Reads 4 bytes outside the CRC and compares them with the CRC so far.
  Status verify_trailer();
  uint32_t sum() const { return crc_.value(); }

 private:
  // Fills buf; returns how many bytes arrived before the end of the data.
  Result<size_t> fill(std::span<uint8_t> buf);
  Source& source_;
  Crc32 crc_;
};

// Little-endian helpers.
void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);
// Bytes to floats (count = bytes.size() / 4) and back.
std::vector<float> floats_from_bytes(std::span<const uint8_t> bytes);
std::vector<uint8_t> bytes_from_floats(std::span<const float> floats);

}  // namespace ruvak::sorqel::codec
