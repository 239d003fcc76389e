/*
 * Exercises looking up C functions in shared libraries at run time: binding a single symbol, the
 * texts of the errors, and a table of functions that a callback fills. The C library stands for a
 * library that opens, and a made-up soname for one that does not.
 */
#include "base/dynlib.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace ruvak::dynlib {
namespace {

TEST(Dynlib, BindsAFunctionOfALibraryOpenedOnDemand) {
  auto lib = open("libc.so.6");
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  decltype(&::strlen) len = nullptr;
  ASSERT_TRUE(bind(*lib, "libc.so.6", "strlen", len).ok());
  EXPECT_EQ(len("four"), 4u);
}

TEST(Dynlib, ErrorsNameTheLibraryAndTheSymbol) {
  auto missing = open("libruvak-no-such-library.so.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("libruvak-no-such-library.so.0"), std::string::npos)
      << missing.error().message();

  auto lib = open("libc.so.6");
  ASSERT_TRUE(lib.ok());
  // Starts non-null, so the last check can tell a pointer left untouched from one that was reset
  // to null.
  decltype(&::strlen) f = &::strlen;
  Status st = bind(*lib, "libc.so.6", "ruvak_no_such_symbol", f);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("ruvak_no_such_symbol"), std::string::npos) << st.error().message();
  EXPECT_EQ(f, &::strlen) << "a failed bind leaves the pointer as it was";
}

struct Strlen {
  decltype(&::strlen) strlen = nullptr;
};

TEST(Dynlib, LoadsATableOnceAndKeepsItsError) {
  // Counted outside the loop, so that both calls of load_table share one count.
  int fills = 0;
  auto fill = [&](void* library, const std::string& soname, Strlen& t) -> Status {
    ++fills;
    return bind(library, soname, "strlen", t.strlen);
  };
  for (int i = 0; i < 2; ++i) {
    auto t = load_table<Strlen>("libc.so.6", "strings", fill);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ((*t)->strlen("four"), 4u);
  }
  EXPECT_EQ(fills, 1) << "the table is filled at the first call only";

  struct Missing {};
  int tries = 0;
  // Reports success, so the failures below can come only from the library that does not open, not
  // from this callback.
  auto never = [&](void*, const std::string&, Missing&) -> Status {
    ++tries;
    return {};
  };
  for (int i = 0; i < 2; ++i) {
    auto t = load_table<Missing>("libruvak-no-such-library.so.0", "images", never);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().message().starts_with("images: load libruvak-no-such-library.so.0")) << t.error().message();
  }
  EXPECT_EQ(tries, 0) << "nothing is bound from a library that did not open";
}

}  // namespace
}  // namespace ruvak::dynlib
