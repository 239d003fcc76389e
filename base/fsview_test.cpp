/*
 * Checks the path rules and the plain directory view against a real temporary tree. The tree holds
 * a file, a nested directory and a link to that directory, so one fixture shows where links are
 * followed (read_file, stat) and where they are not (read_dir, walk_view).
 */
#include "base/fsview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::fs {
namespace {

TEST(FsView, ValidPaths) {
  // Dots inside a longer element, as in "c..d", are allowed; only a whole element of "." or ".."
  // is refused.
  for (const char* ok : {".", "a", "a/b", "a.b/c..d"}) EXPECT_TRUE(valid_view_path(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "../a", "a/..", ".."}) {
    EXPECT_FALSE(valid_view_path(bad)) << bad;
  }
}

TEST(FsView, PlainDirectoryView) {
  auto d = make_temp_dir("fsview-");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(mkdir_all(*d + "/sub/deep").ok());
  ASSERT_TRUE(write_file(*d + "/b.txt", "bee").ok());
  ASSERT_TRUE(write_file(*d + "/sub/deep/c.txt", "sea").ok());
  ASSERT_EQ(::symlink((*d + "/sub").c_str(), (*d + "/a-link").c_str()), 0);
  auto v = dir_view(*d);

  auto top = v->read_dir(".");
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0]->name(), "a-link");
  EXPECT_FALSE((*top)[0]->is_dir());  // a link is a link in the plain view
  EXPECT_EQ((*top)[0]->type(), static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ((*top)[1]->name(), "b.txt");
  EXPECT_EQ((*top)[2]->name(), "sub");
  EXPECT_TRUE((*top)[2]->is_dir());

  // The link sits in the middle of the path here, and opening the file resolves it.
  EXPECT_EQ(*v->read_file("a-link/deep/c.txt"), "sea");
  EXPECT_TRUE(v->stat("a-link")->is_dir());
  EXPECT_EQ(v->read_file("../etc/passwd").error().message(), "open ../etc/passwd: invalid argument");
  EXPECT_EQ(v->read_dir("nope").error().message(), "open " + *d + "/nope: no such file or directory");

  std::vector<std::string> seen;
  ASSERT_TRUE(walk_view(*v, ".", [&](const std::string& p, const DirEntry&) -> Status {
                seen.push_back(p);
                return {};
              }).ok());
  // Nothing appears below "a-link", since the walk goes by the listed type, while "sub" comes just
  // before its contents.
  EXPECT_EQ(seen, (std::vector<std::string>{"a-link", "b.txt", "sub", "sub/deep", "sub/deep/c.txt"}));
  (void)remove_all(*d);
}

}  // namespace
}  // namespace ruvak::fs
