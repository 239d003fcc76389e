/*
 * Builds small indexes, writes them to memory or disk, damages or edits the bytes, and checks what
 * the loader makes of them. Most tests go through to_bytes and from_bytes. Those that need a
 * precise change take a file apart with Parts::split, edit one piece and rebuild it with join,
 * which recomputes the checksums so that the edit reaches the check under test. Global operator
 * new is replaced for the whole program so that one test can measure the largest allocation a load
 * makes. The kernel levels set by another test are global too, so that test sets them again before
 * it ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/timeutil.hpp"
#include "sorqel/envelope.hpp"
#include "sorqel/internal/codec/codec.hpp"
#include "sorqel/internal/rng/rng.hpp"
#include "sorqel/internal/rotation/rotation.hpp"
#include "sorqel/scan.hpp"
#include "sorqel/sorqel.hpp"

// Largest single allocation while tracking is on: the reader must not size
// anything by what a damaged header claims.
namespace {
// Switched on just around the load being measured, so that building the inputs and reporting
// results are not counted.
std::atomic<bool> g_track{false};
// Holds the largest single request, not a total: many small allocations leave it low, while one
// buffer sized from a false length shows up at once.
std::atomic<size_t> g_max_alloc{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    size_t cur = g_max_alloc.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads cur with the value now stored, so the loop ends when
    // this thread has stored n or another has stored something at least as large. The maximum
    // therefore cannot go down while tracking is on.
    while (n > cur && !g_max_alloc.compare_exchange_weak(cur, n)) {}
  }
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte. operator new has to return a non-null pointer even for size 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array and nothrow forms forward to the one above, so their requests are tracked too and come
// from malloc.
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // This form has to report failure as null, and it is noexcept, so a bad_alloc that escaped would
  // end the program.
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
// The operators above get their memory from malloc, so the delete forms that match them must give
// it back to free. The sized forms ignore the size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace ruvak::sorqel {
namespace {

using Vecs = std::vector<std::vector<float>>;
using nlohmann::ordered_json;

// The same seed gives the same vectors within one build. The standard leaves the algorithm of
// normal_distribution to the library, so these values suit tests that compare two results of one
// run, not figures fixed in the source.
Vecs random_vectors(size_t count, size_t d, uint32_t seed) {
  std::mt19937 mt(seed);
  std::normal_distribution<float> nd;
  Vecs out(count, std::vector<float>(d));
  for (auto& v : out)
    for (auto& x : v) x = nd(mt);
  return out;
}

// A failed write is recorded as a test failure but does not stop the caller, which then works on
// whatever bytes reached the string.
std::string to_bytes(const IdMapIndex& idx) {
  std::string out;
  codec::StringSink sink(out);
  EXPECT_TRUE(idx.write(sink).ok());
  return out;
}

Result<IdMapIndex> from_bytes(const std::string& data) {
  codec::MemorySource src(data);
  return load_id_map(src);
}

std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A vector file taken apart, to be changed and put together again.
struct Parts {
  // The first 8 bytes: three fixed letters, the kind letter at index 3, then four bytes of which
  // the last is the version.
  std::string magic;
  std::string header_text;  // used as is when not empty
  // The ordered type keeps keys in file order, so dump() of an unchanged header has the same
  // length as the header in the file. The tests that compute section offsets from that length rely
  // on this.
  ordered_json header;
  std::string sections[6];  // codes, qjl, gammas, norms, tombstones, idmap
  bool fix_crcs = true;     // recompute the two section CRCs in the header

  // Expects an intact file, as the lengths found in it are used without checks. The header length
  // is the u32 at byte 8, the JSON starts at byte 12, and each section follows as a u64 length and
  // its bytes. With a 300-byte header the first length prefix is at 312 and the codes begin at
  // 320.
  static Parts split(const std::string& file) {
    Parts p;
    const auto* b = reinterpret_cast<const uint8_t*>(file.data());
    p.magic = file.substr(0, 8);
    uint32_t h = codec::get_u32(b + 8);
    p.header = ordered_json::parse(file.substr(12, h));
    size_t off = 12 + h;
    for (auto& s : p.sections) {
      uint64_t len = codec::get_u64(b + off);
      s = file.substr(off + 8, len);
      off += 8 + len;
    }
    // After six sections just the 4-byte trailer may remain; any other remainder means the offsets
    // went wrong.
    EXPECT_EQ(off + 4, file.size());
    return p;
  }

  // Rebuilds the file with lengths that match the pieces as they now are. The trailer is
  // recomputed in any case, so a changed piece fails at its own check and not at the trailer.
  // Header values set by hand for the two section CRCs survive only when fix_crcs is false.
  std::string join() const {
    ordered_json h = header;
    if (fix_crcs) {
      h["codes_crc32"] = codec::crc32(as_span(sections[0]));
      h["qjl_crc32"] = codec::crc32(as_span(sections[1]));
    }
    // A given header_text replaces the whole header, including the CRCs just computed, so a test
    // that wants such a file to load must carry correct CRCs in its text.
    std::string text = header_text.empty() ? h.dump() : header_text;
    std::string out = magic;
    uint8_t b[8];
    codec::put_u32(b, static_cast<uint32_t>(text.size()));
    out.append(reinterpret_cast<char*>(b), 4);
    out += text;
    for (const auto& s : sections) {
      codec::put_u64(b, s.size());
      out.append(reinterpret_cast<char*>(b), 8);
      out += s;
    }
    // Computed before it is appended, so the CRC covers the magic, the header and the sections
    // with their length prefixes, but not itself.
    codec::put_u32(b, codec::crc32(as_span(out)));
    out.append(reinterpret_cast<char*>(b), 4);
    return out;
  }
};

// The low byte comes first, so the first four bytes also serve as the u32 prefix of a value below
// 2^32: 65537 gives 01 00 01 00.
std::string u64le(uint64_t v) {
  uint8_t b[8];
  codec::put_u64(b, v);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// d = 4, bit width 4, norms kept; six slots with ids 10..15, id 12 removed.
const std::string& sample_file() {
  // Built once, on first use, and shared, so tests must copy it before changing it. Its sections
  // hold 12, 6, 24, 24, 1 and 48 bytes.
  static const std::string file = [] {
    auto idx = *make_id_map({4, 4, 42, false});
    EXPECT_TRUE(idx.add_with_ids(random_vectors(6, 4, 1), std::vector<uint64_t>{10, 11, 12, 13, 14, 15}).ok());
    idx.remove(12);
    return to_bytes(idx);
  }();
  return file;
}

// A failed ASSERT here returns from this helper alone; the calling test goes on. The size checks
// are ASSERTs because the steps after them index or compare memory up to that size.
void expect_same_index(const IdMapIndex& a, const IdMapIndex& b) {
  EXPECT_EQ(a.len(), b.len());
  ASSERT_EQ(a.slot_count(), b.slot_count());
  for (size_t s = 0; s < a.slot_count(); ++s) {
    EXPECT_EQ(a.slot_id(s), b.slot_id(s));
    EXPECT_EQ(a.is_tombstoned(s), b.is_tombstoned(s));
    // A removed slot holds the sentinel in place of its id, so there is no id to look up in the
    // other index.
    if (a.slot_id(s) != kTombstoneId) {
      EXPECT_TRUE(b.contains(a.slot_id(s)));
    }
  }
  EXPECT_EQ(a.base().config().dim, b.base().config().dim);
  EXPECT_EQ(a.base().config().bit_width, b.base().config().bit_width);
  EXPECT_EQ(a.base().config().unit_norm, b.base().config().unit_norm);
  EXPECT_EQ(a.base().rotation_seed(), b.base().rotation_seed());
  EXPECT_EQ(a.base().qjl_seed(), b.base().qjl_seed());
  EXPECT_EQ(a.base().codes(), b.base().codes());
  EXPECT_EQ(a.base().sketches(), b.base().sketches());
  EXPECT_EQ(a.tombstones(), b.tombstones());
  ASSERT_EQ(a.base().gammas().size(), b.base().gammas().size());
  // data() of an empty vector may be null, which memcmp does not permit even for zero bytes.
  // Comparing bits instead of values also tells 0 from -0 and lets equal NaNs match.
  if (!a.base().gammas().empty()) {
    EXPECT_EQ(0, std::memcmp(a.base().gammas().data(), b.base().gammas().data(), 4 * a.base().gammas().size()));
  }
  ASSERT_EQ(a.base().norms().size(), b.base().norms().size());
  if (!a.base().norms().empty()) {
    EXPECT_EQ(0, std::memcmp(a.base().norms().data(), b.base().norms().data(), 4 * a.base().norms().size()));
  }
}

TEST(File, WriteThenLoadIsTheSameIndex) {
  for (int bw : {2, 4}) {
    for (bool unit : {true, false}) {
      // 37 is a multiple of neither 8 nor 2, so a sketch row (one bit per dimension) and a 4-bit
      // code row both end in a partly filled byte.
      const size_t d = 37;
      // A fixed seed whose rotation seed lies above 2^53, where a double would round it.
      auto idx = *make_id_map({static_cast<int64_t>(d), bw, 0x5EED5EED5EED5EEDLL, unit});
      Vecs data = random_vectors(300, d, 2);
      std::vector<uint64_t> ids;
      // The product wraps at 2^64 and is then reduced, which spreads the ids over the 64-bit range
      // yet keeps them below the all-ones value that marks a removed slot. The first id is 0, so
      // zero is covered as an ordinary id.
      for (uint64_t i = 0; i < 300; ++i) ids.push_back(i * 0x9E3779B97F4A7C15ULL % 0xFFFFFFFFFFFFFFF0ULL);
      ASSERT_TRUE(idx.add_with_ids(data, ids).ok());
      // Removes 75 of the 300 ids. Their slots stay in the file as tombstones, so the round trip
      // covers slots with and without a live id.
      for (size_t i = 0; i < 300; i += 4) idx.remove(ids[i]);
      ASSERT_TRUE(idx.add_with_ids(Vecs{data[0]}, std::vector<uint64_t>{ids[0]}).ok());  // re-added: new slot
      auto loaded = from_bytes(to_bytes(idx));
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      expect_same_index(idx, *loaded);
      // Guards the premise of the next check: with a smaller seed, a reader that passed it through
      // a double would also succeed.
      ASSERT_GT(idx.base().rotation_seed(), uint64_t{1} << 53);
      EXPECT_EQ(loaded->base().rotation_seed(), idx.base().rotation_seed()) << "seeds survive above 2^53";
      for (const auto& q : random_vectors(10, d, 3)) {
        auto a = idx.search(q, 7);
        auto b = loaded->search(q, 7);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->ids, b->ids);
        ASSERT_EQ(a->scores.size(), b->scores.size());
        if (!a->scores.empty()) {
          EXPECT_EQ(0, std::memcmp(a->scores.data(), b->scores.data(), 4 * a->scores.size()));
        }
      }
      // A loaded index goes on where the written one stood.
      ASSERT_TRUE(loaded->add_with_ids(Vecs{data[1]}, std::vector<uint64_t>{ids[4]}).ok());
      // 300 first slots, one for ids[0] added again before the write, and one for ids[4] now.
      // Removal does not give slots back, so the count grows although both ids had been used
      // before.
      EXPECT_EQ(loaded->slot_count(), 302u);
      EXPECT_TRUE(loaded->contains(ids[4]));
    }
  }
}

TEST(File, HeaderAndSectionLayout) {
  auto idx = *make_id_map({4, 4, 42, false});
  ASSERT_TRUE(idx.add_with_ids(random_vectors(6, 4, 1), std::vector<uint64_t>{10, 11, 12, 13, 14, 15}).ok());
  idx.remove(12);
  std::string file = to_bytes(idx);
  // The explicit length 8 is needed because the text contains NUL bytes, at which a plain C string
  // would end.
  EXPECT_EQ(file.substr(0, 8), std::string("SRQV\0\0\0\x01", 8));
  uint32_t h = codec::get_u32(reinterpret_cast<const uint8_t*>(file.data()) + 8);
  std::string header = file.substr(12, h);
  auto at = header.find("\"created_at\":\"");
  ASSERT_NE(at, std::string::npos);
  // The key with its quotes, the colon and the opening quote make 14 characters, and a UTC time to
  // the second such as 2000-01-01T00:00:00Z has 20. The time cannot be predicted, so it is cut
  // out, checked, and put into the expected text.
  std::string created = header.substr(at + 14, 20);
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_TRUE(parse_rfc3339(created).ok());
  // Comparing the complete text fixes the order of the keys and the absence of spaces, which a
  // comparison of parsed values would miss. Doubled braces in the format string stand for single
  // ones.
  std::string want = fmt::format(
      "{{\"version\":1,\"kind\":\"sqim\",\"dim\":4,\"bit_width\":4,\"vector_count\":6,\"rotation_seed\":{},"
      "\"qjl_seed\":{},\"unit_norm\":false,\"codes_layout\":\"fastscan-v1\",\"qjl_layout\":\"msb-first-v1\","
      "\"codes_crc32\":{},\"qjl_crc32\":{},\"created_at\":\"{}\",\"writer\":\"sorqel/0.1.0\"}}",
      idx.base().rotation_seed(), idx.base().qjl_seed(), codec::crc32(idx.base().codes()),
      codec::crc32(idx.base().sketches()), created);
  EXPECT_EQ(header, want);
  Parts p = Parts::split(file);
  EXPECT_EQ(p.sections[0].size(), 12u);  // 6 rows of 2 nibble bytes
  EXPECT_EQ(p.sections[1].size(), 6u);   // 6 sketch rows of 1 byte
  // One 4-byte float per slot, removed slots included: 6 x 4 = 24. The norms have the same size.
  EXPECT_EQ(p.sections[2].size(), 24u);
  EXPECT_EQ(p.sections[3].size(), 24u);
  // Slot s has the bit 0x80 >> s, highest bit first, so removed slot 2 gives 0x80 >> 2 = 0x20.
  EXPECT_EQ(p.sections[4], std::string("\x20", 1));
  // The id map holds 8 bytes per slot in slot order, so slot 2 occupies bytes 16 to 23. All ones
  // is the sentinel.
  EXPECT_EQ(p.sections[5].substr(16, 8), std::string(8, '\xFF'));  // slot 2 removed
  EXPECT_EQ(p.sections[5].substr(0, 8), u64le(10));
  // The trailer is the CRC of everything before it.
  EXPECT_EQ(codec::get_u32(reinterpret_cast<const uint8_t*>(file.data()) + file.size() - 4),
            codec::crc32(as_span(file.substr(0, file.size() - 4))));
}

TEST(File, EmptyAndSmallShapes) {
  for (bool unit : {true, false}) {
    auto idx = *make_id_map({5, 2, 3, unit});
    std::string file = to_bytes(idx);
    Parts p = Parts::split(file);
    EXPECT_EQ(p.header["vector_count"], 0);
    // With no vectors each section is a bare length prefix of 0, including the tombstones, for
    // which no byte is rounded up.
    for (const auto& s : p.sections) EXPECT_TRUE(s.empty());
    auto loaded = from_bytes(file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->len(), 0u);
    EXPECT_EQ(loaded->slot_count(), 0u);
    // Searching an empty index succeeds and returns no ids, though k asks for 3.
    EXPECT_TRUE(loaded->search(std::vector<float>(5, 1.0f), 3)->ids.empty());
  }
  // d = 1, bit width 2: one-byte rows with only the top bit in use.
  auto one = *make_id_map({1, 2, 3, true});
  ASSERT_TRUE(one.add_with_ids(Vecs{{1.0f}, {-2.0f}, {0.5f}}, std::vector<uint64_t>{1, 2, 3}).ok());
  Parts p = Parts::split(to_bytes(one));
  ASSERT_EQ(p.sections[0].size(), 3u);
  ASSERT_EQ(p.sections[1].size(), 3u);
  // The seven unused low bits must be zero in both the code rows and the sketch rows, so padding
  // cannot make equal vectors differ in the file.
  for (char c : p.sections[0] + p.sections[1]) EXPECT_EQ(c & 0x7F, 0);
  // d = 3, bit width 4: two-byte rows whose last high nibble is 0.
  auto three = *make_id_map({3, 4, 3, true});
  ASSERT_TRUE(three.add_with_ids(random_vectors(4, 3, 9), std::vector<uint64_t>{1, 2, 3, 4}).ok());
  p = Parts::split(to_bytes(three));
  ASSERT_EQ(p.sections[0].size(), 8u);
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(p.sections[0][2 * r + 1] & 0xF0, 0);
    // The top bit of both nibbles is clear, so 4-bit codes run from 0 to 7. The loader relies on
    // this range and refuses a larger code, as the "code out of range" case below shows.
    EXPECT_EQ(p.sections[0][2 * r] & 0x88, 0);
  }
}

// Changes one thing per case and compares the full error text, which also fixes the order of the
// checks: a case reaches its own message only if the earlier checks let it through.
TEST(File, EveryReadCheckFailsWithItsMessage) {
  const std::string& good = sample_file();
  ASSERT_TRUE(from_bytes(good).ok());
  const Parts base = Parts::split(good);
  const size_t header_end = 12 + base.header.dump().size();
  // Works on a copy of base, so that no case sees the change of another, and returns a file whose
  // trailer matches its contents.
  auto with = [&](const std::function<void(Parts&)>& change) {
    Parts p = base;
    change(p);
    return p.join();
  };
  // With 12 bytes of codes, section 1 starts 8 + 12 = 20 bytes after the header, and section 2
  // another 8 + 6 bytes later.
  auto section_start = [&](int which) {  // offset of section `which`'s length prefix
    size_t off = header_end;
    for (int i = 0; i < which; ++i) off += 8 + base.sections[i].size();
    return off;
  };
  std::string codes_flip = good;
  // The + 8 steps over the length prefix to the first code byte. Nothing is recomputed, so both
  // the codes CRC and the trailer are now wrong; the expected message shows that the trailer is
  // checked first.
  codes_flip[section_start(0) + 8] ^= 0x01;
  std::string bad_codes_crc = with([](Parts& p) {
    // Keeps join from overwriting the false CRC. The other one is set to its correct value, so
    // exactly one section can fail, and the trailer still matches.
    p.fix_crcs = false;
    p.header["codes_crc32"] = 0x1234abcd;
    p.header["qjl_crc32"] = codec::crc32(as_span(p.sections[1]));
  });
  std::string bad_qjl_crc = with([](Parts& p) {
    p.fix_crcs = false;
    p.header["codes_crc32"] = codec::crc32(as_span(p.sections[0]));
    p.header["qjl_crc32"] = 7;
  });
  const uint32_t codes_crc = codec::crc32(as_span(base.sections[0]));
  const uint32_t qjl_crc = codec::crc32(as_span(base.sections[1]));

  struct Case {
    const char* name;
    std::string file;
    // An empty text means that the case must fail with the common prefix, but the rest of the
    // message is not compared.
    std::string want;
  };
  // The cases follow the reader: magic, header, sections, trailer, section CRCs, lengths, then
  // slot contents. A read that finds nothing reports EOF, and one that stops part-way reports
  // unexpected EOF. So a file cut right after the codes gives EOF for qjl, while 10 bytes more
  // give the other. For the huge count, 2^60 rows of 2 bytes give the expected length 2^61 =
  // 2305843009213693952.
  const Case cases[] = {
      {"empty", "", "sorqel: read magic: EOF"},
      {"short magic", "SRQV\0", "sorqel: read magic: unexpected EOF"},
      {"wrong letters", "XRQV" + good.substr(4), "sorqel: bad magic bytes"},
      {"other kind letter", "SRQQ" + good.substr(4), "sorqel: bad magic bytes"},
      {"magic version 2", std::string("SRQV\0\0\0\x02", 8),
       "sorqel: magic version=2: sorqel: unsupported file format version"},
      {"no header length", good.substr(0, 8), "sorqel: read header length: EOF"},
      {"short header length", good.substr(0, 10), "sorqel: read header length: unexpected EOF"},
      {"short header", good.substr(0, 20), "sorqel: read header: unexpected EOF"},
      {"huge header length", good.substr(0, 8) + "\xFF\xFF\xFF\xFF" + good.substr(12),
       "sorqel: read header: length 4294967295 above the limit of 65536 bytes"},
      {"header just above the limit", good.substr(0, 8) + u64le(65537).substr(0, 4) + good.substr(12),
       "sorqel: read header: length 65537 above the limit of 65536 bytes"},
      {"deeply nested header", with([](Parts& p) { p.header_text = std::string(40, '[') + std::string(40, ']'); }),
       "sorqel: parse header: header nested deeper than 32 levels"},
      {"text after the header after a NUL", with([](Parts& p) { p.header_text = p.header.dump() + '\0' + "garbage"; }),
       fmt::format("sorqel: parse header: invalid JSON: syntax error at byte {}: text after the top-level value",
                   base.header.dump().size() + 1)},
      {"text after the header", with([](Parts& p) { p.header_text = p.header.dump() + " {}"; }), ""},
      {"header not an object", with([](Parts& p) { p.header_text = "[1,2]"; }),
       "sorqel: parse header: json: cannot unmarshal array into the header record"},
      {"dim of wrong type", with([](Parts& p) { p.header["dim"] = "4"; }),
       "sorqel: parse header: json: cannot unmarshal string into field dim of type int"},
      {"negative count", with([](Parts& p) { p.header["vector_count"] = -1; }),
       "sorqel: parse header: json: cannot unmarshal number -1 into field vector_count of type uint64"},
      {"crc beyond 32 bits", with([](Parts& p) { p.header_text = R"({"codes_crc32":4294967296})"; }),
       "sorqel: parse header: json: cannot unmarshal number 4294967296 into field codes_crc32 of type uint32"},
      {"header version 2", with([](Parts& p) { p.header["version"] = 2; }),
       "sorqel: header version=2: sorqel: unsupported file format version"},
      {"null header", with([](Parts& p) { p.header_text = "null"; }),
       "sorqel: header version=0: sorqel: unsupported file format version"},
      {"other kind", with([](Parts& p) { p.header["kind"] = "tq"; }), "sorqel: expected kind=\"sqim\", got \"tq\""},
      {"codes layout", with([](Parts& p) { p.header["codes_layout"] = "fastscan-v2"; }),
       "sorqel: codes_layout=\"fastscan-v2\" qjl_layout=\"msb-first-v1\": sorqel: unsupported byte layout"},
      {"qjl layout missing", with([](Parts& p) { p.header.erase("qjl_layout"); }),
       "sorqel: codes_layout=\"fastscan-v1\" qjl_layout=\"\": sorqel: unsupported byte layout"},
      {"bit width", with([](Parts& p) { p.header["bit_width"] = 3; }), "sorqel: Config.BitWidth must be 2 or 4"},
      {"dim zero", with([](Parts& p) { p.header["dim"] = 0; }), "sorqel: Config.Dim must be positive"},
      {"dim too large", with([](Parts& p) { p.header["dim"] = 1 << 20; }),
       "sorqel: dim=1048576 above 8192: sorqel: Config.Dim exceeds the supported maximum"},
      {"cut in codes", good.substr(0, section_start(0) + 9), "sorqel: read codes: unexpected EOF"},
      {"codes length prefix short", good.substr(0, section_start(0) + 3), "sorqel: read codes: unexpected EOF"},
      {"hostile codes length",
       good.substr(0, section_start(0)) + u64le(uint64_t{1} << 62) + good.substr(section_start(0) + 8),
       "sorqel: read codes: unexpected EOF"},
      {"qjl missing", good.substr(0, section_start(1)), "sorqel: read qjl: EOF"},
      {"cut in qjl", good.substr(0, section_start(1) + 10), "sorqel: read qjl: unexpected EOF"},
      {"cut in gammas", good.substr(0, section_start(2) + 10), "sorqel: read gammas: unexpected EOF"},
      {"gammas not whole floats", with([](Parts& p) { p.sections[2].resize(6); }),
       "sorqel: read gammas: codec: float32 byte length 6 not divisible by 4"},
      {"cut in norms", good.substr(0, section_start(3) + 12), "sorqel: read norms: unexpected EOF"},
      {"norms not whole floats", with([](Parts& p) { p.sections[3].resize(5); }),
       "sorqel: read norms: codec: float32 byte length 5 not divisible by 4"},
      {"cut in tombstones", good.substr(0, section_start(4) + 8), "sorqel: read tombstones: EOF"},
      {"cut in idmap", good.substr(0, section_start(5) + 20), "sorqel: read idmap: unexpected EOF"},
      {"changed code byte", codes_flip, "sorqel: file CRC32 trailer mismatch: codec: CRC32 trailer mismatch"},
      {"one byte short", good.substr(0, good.size() - 1), "sorqel: file CRC32 trailer mismatch: unexpected EOF"},
      {"no trailer", good.substr(0, good.size() - 4), "sorqel: file CRC32 trailer mismatch: EOF"},
      {"codes crc", bad_codes_crc, fmt::format("sorqel: codes CRC32 mismatch: got {:x}, want 1234abcd", codes_crc)},
      {"qjl crc", bad_qjl_crc, fmt::format("sorqel: qjl CRC32 mismatch: got {:x}, want 7", qjl_crc)},
      {"codes length", with([](Parts& p) { p.sections[0] += "x"; }), "sorqel: stage1 length 13, expected 12"},
      {"qjl length", with([](Parts& p) { p.sections[1].pop_back(); }), "sorqel: qjl length 5, expected 6"},
      {"gammas length", with([](Parts& p) { p.sections[2].resize(8); }), "sorqel: gammas length 2, expected 6"},
      {"norms length", with([](Parts& p) { p.sections[3].resize(4); }), "sorqel: norms length 1, expected 6"},
      {"unit norm with norms", with([](Parts& p) {
         p.header["unit_norm"] = true;
         // 12 bytes are 3 norms, which is wrong for six slots as well, so the message shows that
         // the unit-norm rule is applied before the norms are counted.
         p.sections[3].resize(12);
       }),
       "sorqel: unit_norm=true but 3 norms present"},
      {"idmap length", with([](Parts& p) { p.sections[5].resize(40); }), "sorqel: idmap length 40, expected 48"},
      {"tombstones length", with([](Parts& p) { p.sections[4] += '\0'; }), "sorqel: tombstones length 2, expected 1"},
      {"huge count", with([](Parts& p) { p.header["vector_count"] = uint64_t{1} << 60; }),
       "sorqel: stage1 length 12, expected 2305843009213693952"},
      {"live id marked removed", with([](Parts& p) { p.sections[4][0] = '\x28'; }),
       "sorqel: slot 4 has tombstone bit set but non-sentinel id 14"},
      {"duplicate id", with([](Parts& p) { p.sections[5].replace(32, 8, u64le(10)); }),
       "sorqel: duplicate id 10 at slots 0 and 4"},
      {"removed slot without its bit", with([](Parts& p) { p.sections[4][0] = '\0'; }),
       "sorqel: slot 2 has sentinel id but tombstone bit clear"},
      {"code out of range", with([](Parts& p) { p.sections[0][3] = '\x80'; }),
       "sorqel: stage1 code out of range at slot 1"},
  };
  for (const auto& c : cases) {
    auto r = from_bytes(c.file);
    // This has to stop the test, since the lines after it read the error, which a successful
    // result does not have.
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(r.error().message().rfind("sorqel: ", 0), 0u) << c.name;
  }
  // Kinds stay recognisable through the wrapping.
  EXPECT_TRUE(from_bytes(codes_flip).error().is(ErrorKind::FileChecksum));
  // The same error answers to both kinds: the failure of the file as a whole and the trailer
  // mismatch it wraps. Callers may test for either.
  EXPECT_TRUE(from_bytes(codes_flip).error().is(ErrorKind::Checksum));
  EXPECT_TRUE(from_bytes(std::string("SRQV\0\0\0\x02", 8)).error().is(ErrorKind::UnsupportedVersion));
  EXPECT_TRUE(from_bytes("XRQV" + good.substr(4)).error().is(ErrorKind::BadMagic));
  // A header that is not JSON.
  auto r = from_bytes(with([](Parts& p) { p.header_text = "{\"dim\":"; }));
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared here, because what follows it is the detail of the syntax error.
  EXPECT_EQ(r.error().message().rfind("sorqel: parse header: ", 0), 0u) << r.error().message();
}

TEST(File, ToleratedOddities) {
  const std::string& good = sample_file();
  // Loading stops after the trailer, so bytes behind it are neither read as data nor covered by
  // the CRC.
  auto r = from_bytes(good + "trailing bytes");
  ASSERT_TRUE(r.ok());
  // Magic bytes 4 to 6 are not examined (the trailer must still match).
  Parts p = Parts::split(good);
  p.magic[4] = 'x';
  p.magic[6] = '\x7f';
  r = from_bytes(p.join());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // len() counts live ids: six slots less the removed id 12.
  EXPECT_EQ(r->len(), 5u);
  // Unknown header keys are ignored; keys match without regard to case.
  p = Parts::split(good);
  p.header["extra"] = {1, 2};
  ordered_json renamed;
  // JSON objects have no rename, so the header is rebuilt key by key, which also keeps the order.
  // The loader must find the dimension under "DIM", as a header without one would leave it at zero
  // and be refused.
  for (auto& [k, v] : p.header.items()) renamed[k == "dim" ? "DIM" : k] = v;
  p.header = renamed;
  r = from_bytes(p.join());
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST(File, BytesThatAreNotUtf8) {
  const std::string& good = sample_file();
  // In the fields that are never examined they are accepted.
  Parts p = Parts::split(good);
  // The bad bytes go into the finished text and not into the JSON value, because dump() throws on
  // strings that are not valid UTF-8. The sections are unchanged, so the CRCs in this text remain
  // right.
  std::string text = p.header.dump();
  for (const char* field : {"\"writer\":\"sorqel/0.1.0", "\"created_at\":\""}) {
    auto at = text.find(field);
    ASSERT_NE(at, std::string::npos);
    // The bytes land at the end of the writer name and at the start of the time stamp, in both
    // cases inside the quotes, so the JSON structure stays whole.
    text.insert(at + std::strlen(field), "\xff\xfe\xc3");
  }
  p.header_text = text;
  auto r = from_bytes(p.join());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->len(), 5u);
  // In a field that is examined the check fails, and no error text carries
  // the raw bytes.
  const std::string kind_text = [&] {
    std::string t = p.header.dump();
    // The six characters replaced include both quotes, so the field stays a string and only its
    // value is wrong.
    t.replace(t.find("\"sqim\""), 6, "\"sq\xffim\"");
    return t;
  }();
  // Position 1 is just after the opening brace, where a key must begin, so this text fails in the
  // parser, while the other one parses and fails at the kind check.
  const std::string bad_syntax = std::string(p.header.dump()).insert(1, "\xff");
  for (const std::string& header : {kind_text, bad_syntax}) {
    Parts q = Parts::split(good);
    q.header_text = header;
    auto bad = from_bytes(q.join());
    ASSERT_FALSE(bad.ok());
    const std::string& m = bad.error().message();
    EXPECT_EQ(m.find('\xff'), std::string::npos) << m;
    EXPECT_TRUE(m.rfind("sorqel: expected kind=", 0) == 0 || m.rfind("sorqel: parse header: invalid JSON", 0) == 0)
        << m;
  }
}

// Slots whose stored gamma or norm is NaN (written before such vectors were
// refused) load, score NaN and rank after every other slot.
TEST(File, NanScoresRankLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int bw : {2, 4}) {
    for (bool unit : {true, false}) {
      const size_t d = 24, n = 40;
      auto idx = *make_id_map({static_cast<int64_t>(d), bw, 17, unit});
      std::vector<uint64_t> ids;
      for (uint64_t i = 0; i < n; ++i) ids.push_back(100 + i);
      ASSERT_TRUE(idx.add_with_ids(random_vectors(n, d, 21), ids).ok());
      Parts p = Parts::split(to_bytes(idx));
      std::string nan_bytes(4, '\0');
      std::memcpy(nan_bytes.data(), &nan, 4);
      // Slot 0 through its gamma, slot 7 through its norm (or gamma).
      p.sections[2].replace(0, 4, nan_bytes);
      // A unit-norm index stores no norms, so slot 7 must then be spoiled through its gamma. Its
      // float starts at byte 7 x 4 = 28.
      p.sections[unit ? 2 : 3].replace(7 * 4, 4, nan_bytes);
      auto loaded = from_bytes(p.join());
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      // The same index without the two slots gives the expected answers.
      auto without = from_bytes(p.join());
      // Ids are 100 plus the slot, so these are slots 0 and 7. Removing them from a second load of
      // the same bytes leaves the other 38 slots identical in both indexes.
      without->remove(100);
      without->remove(107);
      for (const auto& q : random_vectors(8, d, 22)) {
        // 38 is the number of slots with a real score (40 - 2), the largest k for which no NaN may
        // appear. A NaN among the scores would make the comparison below fail, as it is not equal
        // to itself.
        for (int64_t k : {1, 5, 38}) {
          auto got = loaded->search(q, k);
          auto want = without->search(q, k);
          ASSERT_TRUE(got.ok() && want.ok());
          EXPECT_EQ(got->ids, want->ids) << "bw=" << bw << " unit=" << unit << " k=" << k;
          EXPECT_EQ(got->scores, want->scores);
        }
        auto all = loaded->search(q, 40);
        ASSERT_TRUE(all.ok());
        ASSERT_EQ(all->ids.size(), n);
        // The two NaN slots come last, in slot order, so even scores that cannot be compared give
        // a fixed ranking.
        EXPECT_EQ(std::vector<uint64_t>(all->ids.end() - 2, all->ids.end()), (std::vector<uint64_t>{100, 107}));
        EXPECT_TRUE(std::isnan(all->scores[n - 1]) && std::isnan(all->scores[n - 2]));
        EXPECT_FALSE(std::isnan(all->scores[n - 3]));
      }
    }
  }
}

TEST(File, EnvelopeKinds) {
  const std::string& good = sample_file();
  codec::MemorySource src(good);
  auto r = read_envelope(src, "zz");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sorqel: readEnvelope: unknown expectedKind \"zz\"");
  // The second kind is read when asked for by its letter and name.
  Parts p = Parts::split(good);
  // The kind is stored twice, as the fourth magic letter and as a header field, and both must
  // agree with the kind asked for. Changing one alone would be refused.
  p.magic[3] = 'Q';
  p.header["kind"] = "tq";
  std::string tq = p.join();
  codec::MemorySource src2(tq);
  // Calls the envelope reader directly, so the sections are returned without an index being built
  // from them.
  auto sec = read_envelope(src2, "tq");
  ASSERT_TRUE(sec.ok()) << sec.error().message();
  EXPECT_EQ(sec->header.vector_count, 6u);
  auto as_sqim = from_bytes(tq);
  ASSERT_FALSE(as_sqim.ok());
  // The magic is examined before the header, so the wrong kind is reported as bad magic and not as
  // a kind mismatch.
  EXPECT_EQ(as_sqim.error().message(), "sorqel: bad magic bytes");
}

// A source that does not know how much is left, like a pipe.
class StreamSource : public codec::Source {
 public:
  explicit StreamSource(const std::string& data) : mem_(data) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // Returns at most 4000 bytes per call, so the reader also has to cope with short reads: a
    // larger request takes several calls.
    return mem_.read(buf.first(std::min<size_t>(buf.size(), 4000)));
  }

 private:
  codec::MemorySource mem_;
};

TEST(File, HostileLengthsAllocateOnlyWhatIsThere) {
  const std::string& good = sample_file();
  // A first load fills the cache, so that the measured loads are not charged for building the
  // rotation of this dimension.
  ASSERT_TRUE(from_bytes(good).ok());  // rotation for d = 4 now cached
  const Parts base = Parts::split(good);
  const size_t header_end = 12 + base.header.dump().size();
  std::vector<std::string> files;
  files.push_back(good.substr(0, 8) + "\xFF\xFF\xFF\xFF" + good.substr(12));
  for (int which = 0; which < 6; ++which) {
    size_t off = header_end;
    for (int i = 0; i < which; ++i) off += 8 + base.sections[i].size();
    // 2^64 - 4 is chosen to wrap: adding the 8 bytes of the prefix gives 4, which would pass a
    // careless bounds check. The 2^40 on the next line does not wrap but is far more than the file
    // holds.
    files.push_back(good.substr(0, off) + u64le(~uint64_t{0} - 3) + good.substr(off + 8));
    files.push_back(good.substr(0, off) + u64le(uint64_t{1} << 40) + good.substr(off + 8));
  }
  Parts p = base;
  // The largest count makes products wrap as well: at 2 bytes per row the codes would need 2^64 -
  // 2 bytes after wrapping.
  p.header["vector_count"] = ~uint64_t{0};
  files.push_back(p.join());
  // A dimension whose matrices were never built in this process, with
  // sections that cannot match it: refused before the d x d matrices are.
  p = base;
  // A single 300 x 300 matrix of 4-byte floats takes 360000 bytes, well over the limit tested
  // below, so building one before the section lengths are checked would be noticed.
  p.header["dim"] = 300;
  p.header["rotation_seed"] = 777;
  p.header["qjl_seed"] = 778;
  files.push_back(p.join());
  for (const auto& f : files) {
    for (bool stream : {false, true}) {
      // Reset for each load, or the peak of an earlier one would hide which file caused it.
      g_max_alloc = 0;
      g_track = true;
      Result<IdMapIndex> r = Error("unset");
      if (stream) {
        StreamSource src(f);
        r = load_id_map(src);
      } else {
        r = from_bytes(f);
      }
      // Off before the checks, since building their messages allocates too.
      g_track = false;
      EXPECT_FALSE(r.ok());
      EXPECT_GT(g_max_alloc.load(), 0u);  // the tracking sees the reader's allocations
      // 80 KiB leaves some room above the largest permitted header of 64 KiB, yet is far below
      // anything sized from the false lengths.
      EXPECT_LT(g_max_alloc.load(), size_t{80} << 10) << r.error().message();
    }
  }
}

// A sink that accepts `limit` bytes, then fails.
class FailingSink : public codec::Sink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Status write(std::span<const uint8_t> data) override {
    // A write that would pass the limit is refused whole and not counted, so the limit decides
    // exactly which write fails first.
    if (written_ + data.size() > limit_) return Error("disk full");
    written_ += data.size();
    return ok_status();
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST(File, WriteErrorsNameTheirStep) {
  auto idx = *make_id_map({4, 4, 42, false});
  ASSERT_TRUE(idx.add_with_ids(random_vectors(6, 4, 1), std::vector<uint64_t>{10, 11, 12, 13, 14, 15}).ok());
  std::string good = to_bytes(idx);
  Parts p = Parts::split(good);
  // Offset of the first section in this file. It holds for the later writes too, because the time
  // stamp that changes between them has a fixed width.
  size_t off = 12 + p.header.dump().size();
  const char* names[] = {"codes", "qjl", "gammas", "norms", "tombstones", "idmap"};
  struct Case {
    size_t limit;
    std::string want;
  };
  // Limit 0 fails at the magic, 8 at the header length and 14 inside the header text. The last two
  // return the sink's error with no step name in front.
  std::vector<Case> cases = {{0, "sorqel: write magic: disk full"}, {8, "disk full"}, {14, "disk full"}};
  for (int i = 0; i < 6; ++i) {
    cases.push_back({off, std::string("sorqel: write ") + names[i] + ": disk full"});
    // The limit before this one stops at the length prefix, and this one in the section's bytes.
    // For the single tombstone byte, 1 / 2 is 0, so the prefix fits and the byte does not.
    cases.push_back({off + 8 + p.sections[i].size() / 2, std::string("sorqel: write ") + names[i] + ": disk full"});
    off += 8 + p.sections[i].size();
  }
  cases.push_back({off, "disk full"});  // the trailer
  for (const auto& c : cases) {
    FailingSink sink(c.limit);
    auto st = idx.write(sink);
    ASSERT_FALSE(st.ok()) << c.limit;
    EXPECT_EQ(st.error().message(), c.want) << c.limit;
  }
  // A limit equal to the file size must be enough, which shows that nothing is written after the
  // trailer.
  FailingSink enough(good.size());
  EXPECT_TRUE(idx.write(enough).ok());
}

// The kernel levels change how fast a file is written, never its bytes: the
// widest products and scans this processor has (AVX-512 where present) write
// and search the same file as the portable code, and both write what the
// format's writer wrote when these figures were taken. A multiply and an add
// fused into one rounding (as an optimised build may do to the AVX-512
// products) changes some of these bits.
TEST(File, EveryKernelLevelWritesTheSameBytes) {
  struct Shape {
    int64_t d;
    int bw;
    bool unit;
    // Changing the format, the random stream or the way seeds are derived changes these figures; a
    // faster kernel must not.
    uint32_t want_crc;  // CRC-32 of the file, its time stamp blanked
  };
  const Shape shapes[] = {
      {17, 4, false, 2733662898u},  {96, 2, false, 3003461267u}, {100, 4, true, 2302965255u},
      {300, 4, false, 2676952813u}, {300, 2, true, 169118078u},
  };
  // A fixed stream of normal samples, at magnitudes from 2^-20 to 2^20.
  auto vectors = [](size_t count, int64_t d, uint64_t seed) {
    // Uses the project's own generator, because the expected CRCs have to hold with any standard
    // library, which std::normal_distribution does not promise.
    rng::ChaCha8 gen(rng::generator_seed(seed));
    Vecs out(count, std::vector<float>(static_cast<size_t>(d)));
    for (size_t i = 0; i < count; ++i)
      for (auto& x : out[i]) x = std::ldexp(static_cast<float>(rng::normal(gen)), static_cast<int>(i % 41) - 20);
    return out;
  };
  // The file with the value of "created_at" (the only field that changes
  // from one write to the next) blanked, and its trailer computed again.
  auto stable_bytes = [](const IdMapIndex& idx) {
    std::string file = to_bytes(idx);
    const std::string key = "\"created_at\":\"";
    const size_t at = file.find(key);
    EXPECT_NE(at, std::string::npos);
    // Overwrites in place with the same number of characters, so the header length and the offsets
    // after it stay valid.
    for (size_t i = at + key.size(); i < file.size() && file[i] != '"'; ++i) file[i] = '0';
    uint8_t b[4];
    codec::put_u32(b, codec::crc32(as_span(file).first(file.size() - 4)));
    file.replace(file.size() - 4, 4, reinterpret_cast<const char*>(b), 4);
    return file;
  };
  struct Written {
    std::string file;
    std::vector<SearchResult> results;
  };
  auto write_at = [&](int product_level, int scan_level, const Shape& sh) {
    // These settings outlast the call, so the index is built and searched at the same levels, and
    // the next call has to set its own.
    rotation::set_product_level(product_level);
    scan::set_level(scan_level);
    // 150 vectors: one whole batch of the encoder and a part of one; later
    // one vector alone.
    const Vecs data = vectors(150, sh.d, static_cast<uint64_t>(sh.d * 8 + sh.bw));
    std::vector<uint64_t> ids(data.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + 7 * i;
    auto idx = *make_id_map({sh.d, sh.bw, 0x5EED0000 + sh.d, sh.unit});
    EXPECT_TRUE(idx.add_with_ids(data, ids).ok());
    // Removes 17 of the 150 slots, so the compared searches also have to skip tombstones.
    for (size_t i = 0; i < ids.size(); i += 9) idx.remove(ids[i]);
    // Id 5 cannot clash with the others, which start at 1000.
    EXPECT_TRUE(idx.add_with_ids(vectors(1, sh.d, 77), std::vector<uint64_t>{5}).ok());
    Written w;
    w.file = stable_bytes(idx);
    for (const auto& q : vectors(6, sh.d, 99)) {
      auto r = idx.search(q, 10);
      EXPECT_TRUE(r.ok());
      // A failed search still adds an entry, so the result lists of the two runs stay aligned by
      // query.
      w.results.push_back(r.ok() ? *r : SearchResult{});
    }
    return w;
  };
  const int widest = rotation::best_product_level(), widest_scan = scan::best_level();
  for (const auto& sh : shapes) {
    const std::string what = fmt::format("d={} bw={} unit={}", sh.d, sh.bw, sh.unit);
    // Level 0 is the portable code. If the processor offers nothing wider, both runs use it, and
    // the fixed CRC remains the meaningful check.
    const Written portable = write_at(0, 0, sh);
    const Written wide = write_at(widest, widest_scan, sh);
    // Has to stop the test on a difference: mismatch takes no end for its second range and would
    // read past a shorter file.
    ASSERT_EQ(portable.file.size(), wide.file.size()) << what;
    const auto diff = std::mismatch(portable.file.begin(), portable.file.end(), wide.file.begin());
    EXPECT_TRUE(diff.first == portable.file.end())
        << what << ": the files differ from byte " << (diff.first - portable.file.begin()) << " of "
        << portable.file.size() << " (product level " << widest << ")";
    // The trailer is left out because a CRC-32 taken over data followed by its own CRC comes to
    // the same constant for any contents.
    EXPECT_EQ(codec::crc32(as_span(portable.file).first(portable.file.size() - 4)), sh.want_crc) << what;
    for (size_t q = 0; q < portable.results.size(); ++q) {
      EXPECT_EQ(portable.results[q].ids, wide.results[q].ids) << what << " query " << q;
      ASSERT_EQ(portable.results[q].scores.size(), wide.results[q].scores.size()) << what << " query " << q;
      EXPECT_EQ(0, std::memcmp(portable.results[q].scores.data(), wide.results[q].scores.data(),
                               4 * portable.results[q].scores.size()))
          << what << " query " << q;
    }
  }
  // The levels stay set after the test, so the widest ones are chosen again for the tests that run
  // later in this process.
  rotation::set_product_level(widest);
  scan::set_level(widest_scan);
}

TEST(File, WriteFileAndLoadFile) {
  auto dir = fs::make_temp_dir("sorqel-file");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/store.sqim";
  auto idx = *make_id_map({12, 4, 5, true});
  ASSERT_TRUE(idx.add_with_ids(random_vectors(50, 12, 4),
                               [] {
                                 std::vector<uint64_t> v(50);
                                 for (size_t i = 0; i < 50; ++i) v[i] = i + 1;
                                 return v;
                               }())
                  .ok());
  ASSERT_TRUE(idx.write_file(path).ok());
  auto loaded = load_id_map_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  expect_same_index(idx, *loaded);
  // Replacing keeps the directory clean and the file whole.
  idx.remove(3);
  ASSERT_TRUE(idx.write_file(path).ok());
  loaded = load_id_map_file(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->contains(3));
  // The listing must hold the one file, so a write leaves no temporary file beside it, even when
  // it replaces an existing one.
  EXPECT_EQ(*fs::list_dir(*dir), std::vector<std::string>{"store.sqim"});

  auto missing = load_id_map_file(*dir + "/nope.sqim");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), "open " + *dir + "/nope.sqim: no such file or directory");
  // Writing does not create missing parent directories; it reports NotFound, as loading a missing
  // file does.
  auto st = idx.write_file(*dir + "/no/such/dir.sqim");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));

  // A damaged file on disk is refused with the same checks.
  std::string bytes = *fs::read_file(path);
  // One flipped bit leaves the file size as it was, and the expected kind shows that the damage is
  // caught by the trailer.
  bytes[bytes.size() / 2] ^= 0x40;
  ASSERT_TRUE(fs::write_file(path, bytes).ok());
  auto damaged = load_id_map_file(path);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().is(ErrorKind::FileChecksum)) << damaged.error().message();
  // The file is now 108 bytes long, fewer than its header length calls for, so loading must end in
  // an error instead of waiting for or reserving the rest.
  ASSERT_TRUE(fs::write_file(path, bytes.substr(0, 100) + u64le(uint64_t{1} << 50)).ok());
  damaged = load_id_map_file(path);
  ASSERT_FALSE(damaged.ok());
  ASSERT_TRUE(fs::remove_all(*dir).ok());
}

}  // namespace
}  // namespace ruvak::sorqel
