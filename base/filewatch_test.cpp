#include "base/filewatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/fs.hpp"

namespace ruvak::fs {
namespace {

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = make_temp_dir("ruvak-filewatch-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    a_ = dir_ + "/a.json";
    b_ = dir_ + "/b.json";
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string dir_, a_, b_;
};

TEST_F(FileWatchTest, EveryKindOfChangeIsSeenOnce) {
  ASSERT_TRUE(write_file(a_, "{}").ok());
  FileWatch w({a_, "", b_});
  EXPECT_TRUE(w.changed()) << "the first look";
  EXPECT_FALSE(w.changed()) << "nothing moved";
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"a file created", [&] { ASSERT_TRUE(write_file(b_, "{}").ok()); }},
      {"a file grown in place", [&] { ASSERT_TRUE(write_file(b_, "{\"x\":1}").ok()); }},
      {"a file replaced by rename with the same size",
       [&] {
         ASSERT_TRUE(write_file(dir_ + "/tmp", "{\"y\":1}").ok());
         ASSERT_EQ(::rename((dir_ + "/tmp").c_str(), b_.c_str()), 0);
       }},
      {"a file removed", [&] { ASSERT_TRUE(remove_file(a_).ok()); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(w.changed()) << c.name;
    EXPECT_FALSE(w.changed()) << c.name << ": seen once";
  }
}

// A reader looks, then reads. A file created between the two is read in its
// new version while the look saw it missing: settle() makes the next look
// read it again, so that its later removal is seen.
TEST_F(FileWatchTest, AFileThatMovedWhileItWasReadIsLookedAtAgain) {
  FileWatch w({a_});
  EXPECT_TRUE(w.changed());
  ASSERT_TRUE(write_file(a_, "{}").ok());  // after the look, before the read
  w.settle();
  EXPECT_TRUE(w.changed()) << "read again";
  w.settle();
  EXPECT_FALSE(w.changed()) << "settled with nothing moving";
  ASSERT_TRUE(remove_file(a_).ok());
  EXPECT_TRUE(w.changed()) << "the removal";
}

}  // namespace
}  // namespace ruvak::fs
