/*
 * Checks that a detail added after a sentinel error's text, and then a prefix before it, leave its
 * kind and the sentinel itself reachable.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace ruvak {
namespace {

TEST(Error, AnnotateKeepsSentinelReachable) {
  const Error sentinel("store: unknown id", ErrorKind::NotFound);
  Error e = Error::annotate(sentinel, "\"abc\"");
  EXPECT_EQ(e.message(), "store: unknown id: \"abc\"");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_EQ(e.root().message(), "store: unknown id");
  // Still found after a caller wraps it again.
  Error outer = Error::wrap("tool", e);
  EXPECT_EQ(outer.message(), "tool: store: unknown id: \"abc\"");
  EXPECT_TRUE(outer.is(ErrorKind::NotFound));
  // root() follows two links here, from `outer` to the copy of `e` to the copy of `sentinel`.
  EXPECT_EQ(outer.root().message(), "store: unknown id");
}

}  // namespace
}  // namespace ruvak
