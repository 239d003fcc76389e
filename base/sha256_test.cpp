/*
 * Checks the digest functions in two ways: sha256_hex against fixed pairs of message and digest,
 * and sha256 against OpenSSL for lengths 0 to 300. The two tests share no data.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace ruvak::hash {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // A failure names the input by its length, as one case is a million bytes long.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.want) << c.in.size() << " bytes";
}

// Every length around the block and padding boundaries, and bytes of every
// value, against the system's OpenSSL.
TEST(Sha256, MatchesOpenSSLAtEveryBoundary) {
  std::string data;
  for (size_t n = 0; n <= 300; ++n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(len, 32u);
    const auto got = sha256(data);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(got.data()), 32), std::string(reinterpret_cast<char*>(md), 32))
        << n << " bytes";
    // The data grows after each comparison, so its length equals n at the top of the loop. 131 is
    // odd, so 256 successive steps give 256 different bytes: 7, 138, 13 and so on.
    data.push_back(static_cast<char>((n * 131 + 7) & 0xff));
  }
}

}  // namespace
}  // namespace ruvak::hash
