/*
 * Checks the codec against bytes and sums written out by hand, then against itself. In-memory
 * sinks and sources pin the layout and the exact error texts; FailingSink and TrickleSource play a
 * full disk and a stream that gives single bytes, does not tell its size or breaks off. The last
 * test goes through a real file, large enough to take both the buffered and the direct paths of
 * FdSink and FdSource.
 */
#include "sorqel/internal/codec/codec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace ruvak::sorqel::codec {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32, CheckValueAndIncrementalUpdates) {
  // The CRC's published check value for these nine digits, which take one 8-byte step and one byte
  // of the tail loop.
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes_of("")), 0u);
  EXPECT_EQ(crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  std::mt19937 mt(1);
  std::vector<uint8_t> data(10000);
  for (auto& b : data) b = static_cast<uint8_t>(mt());
  uint32_t whole = crc32(data);
  // The splits sit around the 8-byte step: 0 makes the first update empty, 7 leaves it to the tail
  // loop alone, 8 is exactly one step, 13 a step and 5 bytes, and 9999 leaves one byte for the
  // second update.
  for (size_t split : {0u, 1u, 7u, 8u, 13u, 4097u, 9999u}) {
    Crc32 c;
    c.update(std::span(data).first(split));
    c.update(std::span(data).subspan(split));
    EXPECT_EQ(c.value(), whole) << split;
  }
}

// A sink that accepts `limit` bytes, then fails.
class FailingSink : public Sink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Status write(std::span<const uint8_t> data) override {
    // Counted before the limit is tested, so refused writes count as well; FirstSinkErrorSticks
    // depends on that.
    calls++;
    if (written + data.size() > limit_) return Error("disk full");
    written += data.size();
    return ok_status();
  }
  size_t written = 0;
  int calls = 0;

 private:
  size_t limit_;
};

// A source that hands out one byte at a time and then fails instead of ending.
class TrickleSource : public Source {
 public:
  TrickleSource(std::string data, bool fail_at_end) : data_(std::move(data)), fail_(fail_at_end) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return Error("read /dev/flaky: input/output error");
      return size_t{0};
    }
    // Needs a non-empty buf, which Reader::fill ensures by asking only while bytes are wanting.
    // remaining is not overridden, so read_bytes takes its growing path.
    buf[0] = static_cast<uint8_t>(data_[pos_++]);
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

TEST(Writer, LayoutOfEveryOperation) {
  std::string out;
  StringSink sink(out);
  Writer w(sink);
  ASSERT_TRUE(w.write_raw(bytes_of("AB")).ok());
  ASSERT_TRUE(w.write_uint32(0x01020304).ok());
  ASSERT_TRUE(w.write_uint64(0x0102030405060708ULL).ok());
  ASSERT_TRUE(w.write_section(bytes_of("xyz")).ok());
  ASSERT_TRUE(w.write_section({}).ok());
  std::vector<float> f = {1.0f, -2.5f};
  ASSERT_TRUE(w.write_float32_slice(f).ok());
  uint32_t before = w.sum();
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(w.sum(), before);  // the trailer is not hashed
  std::string want = "AB";
  want += std::string("\x04\x03\x02\x01", 4);
  want += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  // The length is given because std::string would otherwise stop at the first zero byte of the
  // literal.
  want += std::string("\x03\0\0\0\0\0\0\0", 8) + "xyz";
  want += std::string(8, '\0');
  want += std::string("\x08\0\0\0\0\0\0\0", 8);
  // 1.0f is 0x3f800000 and -2.5f is 0xc0200000, low byte first; the length before them counts 8
  // bytes, not 2 floats.
  want += std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8);
  ASSERT_EQ(out.size(), want.size() + 4);
  EXPECT_EQ(out.substr(0, want.size()), want);
  EXPECT_EQ(get_u32(reinterpret_cast<const uint8_t*>(out.data()) + want.size()), crc32(bytes_of(want)));
}

TEST(Writer, FirstSinkErrorSticks) {
  // Room for the first 8-byte value; the second would make 16.
  FailingSink sink(10);
  Writer w(sink);
  ASSERT_TRUE(w.write_uint64(1).ok());
  auto st = w.write_uint64(2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  int calls = sink.calls;
  st = w.write_uint32(3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  st = w.finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(sink.calls, calls);  // nothing more reached the sink
}

TEST(Reader, RoundTripAndTrailer) {
  std::string out;
  StringSink sink(out);
  Writer w(sink);
  std::vector<float> f = {3.0f, -0.0f, 1e-30f};
  ASSERT_TRUE(w.write_uint32(7).ok());
  ASSERT_TRUE(w.write_section(bytes_of("hello")).ok());
  ASSERT_TRUE(w.write_float32_slice(f).ok());
  ASSERT_TRUE(w.finish().ok());

  MemorySource src(out);
  Reader r(src);
  EXPECT_EQ(*r.read_uint32(), 7u);
  auto sec = r.read_section();
  ASSERT_TRUE(sec.ok());
  EXPECT_EQ(std::string(sec->begin(), sec->end()), "hello");
  auto fl = r.read_float32_slice();
  ASSERT_TRUE(fl.ok());
  ASSERT_EQ(fl->size(), 3u);
  // Compared as bytes, since == would accept 0.0f in place of -0.0f.
  EXPECT_EQ(std::memcmp(fl->data(), f.data(), 12), 0);
  EXPECT_TRUE(r.verify_trailer().ok());

  // Any changed byte before the trailer fails the trailer check.
  for (size_t i = 0; i + 4 < out.size(); i += 5) {
    std::string bad = out;
    bad[i] ^= 0x10;
    MemorySource s2(bad);
    Reader r2(s2);
    // Read raw and not field by field: some of the changed bytes belong to length prefixes, and a
    // wrong length could end in another error before the trailer.
    std::vector<uint8_t> all(out.size() - 4);
    ASSERT_TRUE(r2.read_raw(all).ok());
    auto st = r2.verify_trailer();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "codec: CRC32 trailer mismatch");
  }
}

TEST(Reader, ShortDataAndSourceErrors) {
  struct Case {
    const char* name;
    std::string data;
    int op;  // 0 u32, 1 u64, 2 section, 3 floats, 4 trailer
    std::string want;
  };
  const std::string len5("\x05\0\0\0\0\0\0\0", 8);
  const std::string len6("\x06\0\0\0\0\0\0\0", 8);
  // Still a multiple of 4, so the float case passes that test and fails on the missing payload.
  const std::string huge("\0\0\0\0\0\0\0\x40", 8);  // 2^62
  // A missing payload after a whole length field gives plain EOF, because the length and the
  // payload are read as two fields. In the case of floats that are not whole, the length is
  // refused with 6 % 4 = 2 before the payload is touched.
  const Case cases[] = {
      {"u32 nothing", "", 0, "EOF"},
      {"u32 part", "ab", 0, "unexpected EOF"},
      {"u64 part", "abcdefg", 1, "unexpected EOF"},
      {"section length part", "abc", 2, "unexpected EOF"},
      {"section payload missing", len5, 2, "EOF"},
      {"section payload part", len5 + "ab", 2, "unexpected EOF"},
      {"hostile section length", huge + "only a few bytes", 2, "unexpected EOF"},
      {"floats not whole", len6 + "abcdef", 3, "codec: float32 byte length 6 not divisible by 4"},
      {"hostile float length", huge + "abcd", 3, "unexpected EOF"},
      {"trailer missing", "", 4, "EOF"},
      {"trailer part", "abc", 4, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    MemorySource src(c.data);
    Reader r(src);
    Status st = ok_status();
    switch (c.op) {
      case 0:
        if (auto v = r.read_uint32(); !v.ok()) st = v.error();
        break;
      case 1:
        if (auto v = r.read_uint64(); !v.ok()) st = v.error();
        break;
      case 2:
        if (auto v = r.read_section(); !v.ok()) st = v.error();
        break;
      case 3:
        if (auto v = r.read_float32_slice(); !v.ok()) st = v.error();
        break;
      case 4: st = r.verify_trailer(); break;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // A failing source's error comes back unchanged, also for the trailer.
  TrickleSource flaky(std::string("\x02\0\0\0\0\0\0\0", 8) + "a", true);
  Reader r(flaky);
  auto sec = r.read_section();
  ASSERT_FALSE(sec.ok());
  EXPECT_EQ(sec.error().message(), "read /dev/flaky: input/output error");
  TrickleSource flaky2("", true);
  Reader r2(flaky2);
  auto st = r2.verify_trailer();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read /dev/flaky: input/output error");
  // A source that does not know its size: a hostile length still ends in a
  // short read, after reading only what is there.
  TrickleSource stream(std::string("\0\0\0\0\0\0\0\x40", 8) + "abc", false);
  Reader rs(stream);
  auto hostile = rs.read_section();
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().message(), "unexpected EOF");
  // Byte-at-a-time sources are read whole.
  TrickleSource slow(std::string("\x03\0\0\0\0\0\0\0", 8) + "xyz", false);
  Reader r3(slow);
  auto ok = r3.read_section();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 3u);
}

TEST(FdSinkSource, LargeRoundTripThroughAFile) {
  auto dir = fs::make_temp_dir("sorqel-codec");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/data.bin";
  std::mt19937 mt(3);
  // 3,145,745 bytes, above the 1 MiB limit of FdSink: write_section flushes the 12 bytes waiting
  // and sends this straight to the descriptor. On the way back the first 64 KiB refill serves the
  // start, and large direct reads follow.
  std::vector<uint8_t> big(3 * 1024 * 1024 + 17);
  for (auto& b : big) b = static_cast<uint8_t>(mt());
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FdSink sink(fd, path);
    Writer w(sink);
    ASSERT_TRUE(w.write_uint32(1).ok());
    ASSERT_TRUE(w.write_section(big).ok());
    ASSERT_TRUE(w.write_section(std::span(big).first(100)).ok());
    ASSERT_TRUE(w.finish().ok());
    // The second section and the trailer, 8 + 100 + 4 = 112 bytes, are still in the buffer and
    // would be missing from the file without this.
    ASSERT_TRUE(sink.flush().ok());
    ::close(fd);
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdSource src(fd, path);
  Reader r(src);
  EXPECT_EQ(*r.read_uint32(), 1u);
  auto a = r.read_section();
  ASSERT_TRUE(a.ok());
  // Bytes has its own allocator and so is another vector type, which == does not compare with big.
  EXPECT_EQ(std::vector<uint8_t>(a->begin(), a->end()), big);
  auto b = r.read_section();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 100u);
  EXPECT_TRUE(r.verify_trailer().ok());
  ::close(fd);

  // Writing to a descriptor opened read-only reports the file's name.
  fd = ::open(path.c_str(), O_RDONLY);
  FdSink bad(fd, path);
  ASSERT_TRUE(bad.write(bytes_of("x")).ok());  // buffered
  auto st = bad.flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write " + path + ": bad file descriptor");
  ::close(fd);
  ASSERT_TRUE(fs::remove_all(*dir).ok());
}

}  // namespace
}  // namespace ruvak::sorqel::codec
