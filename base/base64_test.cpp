/*
 * Checks base64 encoding and decoding against fixed pairs, and that malformed text yields an
 * Invalid error.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace ruvak::b64 {
namespace {

TEST(Base64, RoundTripsStandardVectors) {
  struct Case {
    std::string plain, coded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe>?", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.coded);
    auto d = decode(c.coded);
    ASSERT_TRUE(d.ok()) << c.coded;
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64, RejectsMalformedInput) {
  // In order: incomplete group, foreign character, too much padding, a character outside the
  // standard alphabet, and padding at the front.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z===", "Zm9-", "=Zm9"}) {
    auto d = decode(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_TRUE(d.error().is(ErrorKind::Invalid));
    }
  }
}

}  // namespace
}  // namespace ruvak::b64
