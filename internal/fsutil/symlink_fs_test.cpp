/*
 * Tests the directory view that presents links to directories as directories, using real files and
 * links in a temporary directory made for each test. The fixture builds a small library of links
 * before a test and removes the whole tree after it; the loop test adds its own trees beside that
 * library. Listings are compared entry by entry, and walks collect the paths of the SKILL.md files
 * they reach, so the expected vectors fix both which directories are entered and in what order.
 */
#include "internal/fsutil/symlink_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::fsutil {
namespace {

class SymlinkFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("symlinkfs-");
    ASSERT_TRUE(d.ok());
    tmp_ = *d;
    // tmp/elsewhere/skill-a/SKILL.md, linked into tmp/lib as several kinds of link.
    ASSERT_TRUE(fs::mkdir_all(tmp_ + "/elsewhere/skill-a").ok());
    ASSERT_TRUE(fs::write_file(tmp_ + "/elsewhere/skill-a/SKILL.md", "# A").ok());
    ASSERT_TRUE(fs::write_file(tmp_ + "/elsewhere/file.txt", "f").ok());
    ASSERT_TRUE(fs::mkdir_all(tmp_ + "/lib/plain").ok());
    ASSERT_TRUE(fs::write_file(tmp_ + "/lib/plain/SKILL.md", "# P").ok());
    link(tmp_ + "/elsewhere/skill-a", "lib/linked");
    // Points at another link, so the view must follow the whole chain before it can tell that the
    // end is a directory.
    link(tmp_ + "/lib/linked", "lib/link-to-link");
    link(tmp_ + "/elsewhere/file.txt", "lib/file-link");
    // symlink() does not check its target, so this succeeds; the later stat() of the link fails
    // and the entry keeps its S_IFLNK type.
    link(tmp_ + "/elsewhere/missing", "lib/dangling");
  }
  void TearDown() override { (void)fs::remove_all(tmp_); }
  // `at` is taken below tmp_, but `target` is stored as given, so a relative target resolves from
  // the directory that holds the link. A failed assertion here returns from this helper only, and
  // the calling test goes on.
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (tmp_ + "/" + at).c_str()), 0) << at;
  }
  std::string tmp_;
};

TEST_F(SymlinkFsTest, ListsLinksToDirectoriesAsDirectories) {
  auto v = make_symlink_dir_fs(tmp_ + "/lib");
  auto entries = v->read_dir(".");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // Entries are compared by index, so the table must stay in name order: "link-to-link" comes
  // before "linked" because '-' sorts before 'e'.
  struct Want {
    const char* name;
    bool dir;
    mode_t type;
  } want[] = {{"dangling", false, S_IFLNK},
              {"file-link", false, S_IFLNK},
              {"link-to-link", true, S_IFDIR},
              {"linked", true, S_IFDIR},
              {"plain", true, S_IFDIR}};
  // Must be fatal, since the loop and the index 3 below would otherwise read past a shorter
  // listing.
  ASSERT_EQ(entries->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& e = (*entries)[i];
    EXPECT_EQ(e->name(), want[i].name);
    EXPECT_EQ(e->is_dir(), want[i].dir) << want[i].name;
    EXPECT_EQ(e->type(), want[i].type) << want[i].name;
  }
  // The information of a wrapped entry still describes the link.
  auto info = (*entries)[3]->info();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_symlink());
  EXPECT_EQ(info->name, "linked");
}

TEST_F(SymlinkFsTest, WalkDescendsThroughLinks) {
  auto v = make_symlink_dir_fs(tmp_ + "/lib");
  std::vector<std::string> skills;
  auto st = fs::walk_view(*v, ".", [&](const std::string& p, const fs::DirEntry& e) -> Status {
    if (e.name() == "SKILL.md") skills.push_back(p);
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Both links end in elsewhere/skill-a, yet both are walked: a target is compared with the root
  // and the directories on the way to the link, not with what sibling links reach.
  EXPECT_EQ(skills, (std::vector<std::string>{"link-to-link/SKILL.md", "linked/SKILL.md", "plain/SKILL.md"}));
  EXPECT_EQ(*v->read_file("linked/SKILL.md"), "# A");
  // The plain view does not descend into links.
  std::vector<std::string> plain;
  ASSERT_TRUE(
      fs::walk_view(*fs::dir_view(tmp_ + "/lib"), ".", [&](const std::string& p, const fs::DirEntry& e) -> Status {
        if (e.name() == "SKILL.md") plain.push_back(p);
        return {};
      }).ok());
  EXPECT_EQ(plain, (std::vector<std::string>{"plain/SKILL.md"}));
}

TEST_F(SymlinkFsTest, WalkVisitsEachRealDirectoryOnce) {
  // tree/a/SKILL.md; tree/up -> tree (a loop at the root); tree/a/again ->
  // tree/a (found at its own place); tree/out -> ring1, ring1/next -> ring2,
  // ring2/next -> ring1 (a loop outside the root), ring1/self -> ring1.
  ASSERT_TRUE(fs::mkdir_all(tmp_ + "/tree/a").ok());
  ASSERT_TRUE(fs::write_file(tmp_ + "/tree/a/SKILL.md", "a").ok());
  ASSERT_TRUE(fs::mkdir_all(tmp_ + "/ring1").ok());
  ASSERT_TRUE(fs::mkdir_all(tmp_ + "/ring2").ok());
  ASSERT_TRUE(fs::write_file(tmp_ + "/ring1/SKILL.md", "1").ok());
  ASSERT_TRUE(fs::write_file(tmp_ + "/ring2/SKILL.md", "2").ok());
  link(tmp_ + "/tree", "tree/up");
  // Resolved from tree/a, the directory holding the link, ".." is tree itself, which is the root
  // of the view and so already on the way.
  link("..", "tree/a/again");
  link(tmp_ + "/ring1", "tree/out");
  link("../ring2", "ring1/next");
  link(tmp_ + "/ring1", "ring2/next");
  link(".", "ring1/self");
  auto v = make_symlink_dir_fs(tmp_ + "/tree");
  std::vector<std::string> files;
  auto st = fs::walk_view(*v, ".", [&](const std::string& p, const fs::DirEntry& e) -> Status {
    if (e.name() == "SKILL.md") files.push_back(p);
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // In "out" the way is tree, ring1: "self" resolves to ring1 and stays a link, while "next" leads
  // to ring2 and is entered. In "out/next" the way is tree, ring1, ring2, so the "next" there,
  // back to ring1, ends the walk.
  EXPECT_EQ(files, (std::vector<std::string>{"a/SKILL.md", "out/SKILL.md", "out/next/SKILL.md"}));
}

TEST_F(SymlinkFsTest, RelativeRootIsFixedAtCreation) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp_.c_str()), 0);
  auto v = make_symlink_dir_fs("lib");
  // Moves away before listing, so a view that resolved "lib" only when read would look in /lib
  // instead.
  ASSERT_EQ(::chdir("/"), 0);
  auto entries = v->read_dir(".");
  // Goes back before the listing is judged, so that a failed assertion below does not leave later
  // tests running in "/".
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_TRUE((*entries)[3]->is_dir());  // "linked"
}

TEST_F(SymlinkFsTest, ListingFailureIsReported) {
  // Making a view of a missing directory succeeds; the error first appears when the listing is
  // read, and it names the absolute path.
  auto v = make_symlink_dir_fs(tmp_ + "/nope");
  auto entries = v->read_dir(".");
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message(), "open " + tmp_ + "/nope: no such file or directory");
}

}  // namespace
}  // namespace ruvak::fsutil
