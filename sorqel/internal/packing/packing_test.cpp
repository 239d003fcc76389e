/*
 * Checks the row sizes, the exact bytes of both layouts and the two ways packing fails. Buffers
 * start filled with 0xEE, so a byte that was cleared or written shows up against one left alone.
 */
#include "sorqel/internal/packing/packing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ruvak::sorqel::packing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Packing, Sizes) {
  EXPECT_EQ(packed1_size(0), 0u);
  EXPECT_EQ(packed1_size(1), 1u);
  EXPECT_EQ(packed1_size(8), 1u);
  // The ninth code spills into a second byte: (9 + 7) / 8 = 2.
  EXPECT_EQ(packed1_size(9), 2u);
  EXPECT_EQ(packed4_size(0), 0u);
  EXPECT_EQ(packed4_size(1), 1u);
  EXPECT_EQ(packed4_size(3), 2u);
  EXPECT_EQ(packed4_size(1536), 768u);
}

TEST(Packing, Layouts) {
  struct Case {
    const char* name;
    bool four;
    Bytes codes;
    Bytes want;
  };
  // In "msb first", codes 0 and 7 give 0x80 | 0x01 = 0x81, and code 9 gives 0x40 in the second
  // byte.
  const Case cases[] = {
      {"nine ones", false, Bytes(9, 1), {0xFF, 0x80}},
      {"msb first", false, {1, 0, 0, 0, 0, 0, 0, 1, 0, 1}, {0x81, 0x40}},
      {"single bit", false, {1}, {0x80}},
      {"nibbles low first", true, {1, 2, 3}, {0x21, 0x03}},
      {"full nibbles", true, {15, 15, 0, 7}, {0xFF, 0x70}},
      {"empty", true, {}, {}},
  };
  for (const auto& c : cases) {
    // Stale bytes in the buffer are cleared; a byte past the row is untouched.
    Bytes out(c.want.size() + 1, 0xEE);
    Status st = c.four ? pack4(out, c.codes) : pack1(out, c.codes);
    ASSERT_TRUE(st.ok()) << c.name;
    Bytes got(out.begin(), out.end() - 1);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(out.back(), 0xEE) << c.name;
  }
}

TEST(Packing, Errors) {
  // One byte is short for both calls: nine bits and three nibbles each need two.
  Bytes out(1, 0xEE);
  // Too small: nothing written.
  Status st = pack1(out, Bytes(9, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "packing: output buffer too small");
  EXPECT_EQ(out[0], 0xEE);
  st = pack4(out, Bytes(3, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "packing: output buffer too small");
  EXPECT_EQ(out[0], 0xEE);

  // Out of range: what was combined before stays.
  Bytes row(2, 0xEE);
  st = pack1(row, Bytes{1, 2, 1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "packing: code value out of range for layout");
  // The first code set 0x80; the 2 then ended the loop.
  EXPECT_EQ(row[0], 0x80);
  st = pack4(row, Bytes{3, 4, 16});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "packing: code value out of range for layout");
  EXPECT_EQ(row[0], 0x43);
  // Three one-bit codes need one byte, so pack1 left 0xEE here; pack4 cleared it before 16 failed.
  EXPECT_EQ(row[1], 0x00);
}

}  // namespace
}  // namespace ruvak::sorqel::packing
