/*
 * Checks both escapers on blanks, reserved characters, a two-byte letter, a dot-dot path and text
 * that must stay unchanged.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace ruvak::url {
namespace {

TEST(Url, Escapes) {
  EXPECT_EQ(query_escape("go lang&more/ü~"), "go+lang%26more%2F%C3%BC~");
  EXPECT_EQ(path_escape("group/sub project"), "group%2Fsub%20project");
  EXPECT_EQ(path_escape("../etc?x#y%"), "..%2Fetc%3Fx%23y%25");
  EXPECT_EQ(path_escape("a-b_c.d~"), "a-b_c.d~");
}

}  // namespace
}  // namespace ruvak::url
