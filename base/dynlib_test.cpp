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
  decltype(&::strlen) f = &::strlen;
  Status st = bind(*lib, "libc.so.6", "ruvak_no_such_symbol", f);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("ruvak_no_such_symbol"), std::string::npos) << st.error().message();
  EXPECT_EQ(f, &::strlen) << "a failed bind leaves the pointer as it was";
}

}  // namespace
}  // namespace ruvak::dynlib
