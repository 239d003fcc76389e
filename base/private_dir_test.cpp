/*
 * Checks the resulting permission bits on real files and directories. Each test works in a fresh
 * temporary directory under a fixed umask; the fixture restores the old umask and removes the tree
 * afterwards. The cases cover creation with missing parents, a repeated call, loose modes, and a
 * file where a directory is wanted.
 */
#include "base/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"

namespace ruvak::fs {
namespace {

// Includes the set-id and sticky bits, so a stray one would fail the comparison too.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = make_temp_dir("ruvak-private-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    // With 022 the parents come out as exactly 0755, whatever umask the tests were started under.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    (void)remove_all(dir_);
  }
  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(PrivateDirTest, NewDirectoryIsOwnerOnlyAndItsParentsAreNot) {
  ASSERT_TRUE(make_private_dir(dir_ + "/home/.ruvak/logs").ok());
  EXPECT_EQ(mode_of(dir_ + "/home/.ruvak/logs"), 0700u);
  EXPECT_EQ(mode_of(dir_ + "/home/.ruvak"), 0755u);
  ASSERT_TRUE(make_private_dir(dir_ + "/home/.ruvak/logs").ok()) << "an existing directory is fine";
}

TEST_F(PrivateDirTest, LooserDirectoryIsTightened) {
  for (mode_t m : {0755u, 0777u, 0750u, 0711u}) {
    const std::string d = dir_ + "/d" + std::to_string(m);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // chmod sets the mode exactly, whereas a mode given to mkdir is cut by the umask: 0777 would
    // become 0755.
    ASSERT_EQ(::chmod(d.c_str(), m), 0);
    ASSERT_TRUE(make_private_dir(d).ok());
    EXPECT_EQ(mode_of(d), 0700u) << std::oct << m;
  }
  ASSERT_TRUE(write_file(dir_ + "/file", "x").ok());
  EXPECT_FALSE(make_private_dir(dir_ + "/file").ok()) << "a file in the way is an error";
}

TEST_F(PrivateDirTest, LooserFileIsTightened) {
  const std::string p = dir_ + "/sessions.json";
  ASSERT_TRUE(write_file(p, "{}", 0644).ok());
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(make_private_file(fd, p).ok());
  ::close(fd);
  // 0644 loses the group and other bits and keeps the owner's read and write, hence 0600 and not
  // 0700.
  EXPECT_EQ(mode_of(p), 0600u);
}

}  // namespace
}  // namespace ruvak::fs
