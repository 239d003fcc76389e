/*
 * Tests completion against real files: the fixture builds a small tree in a temporary directory,
 * and lookups take PATH and HOME from a fixed environment instead of the machine's. The text
 * helpers split_path and expand_tilde are tested without the tree. All but the test of long lists
 * walk a table of cases and print the input with a mismatch, so that the failing row can be found.
 */
#include "internal/shellcomplete/shellcomplete.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace ruvak::shellcomplete {
namespace {

using Strings = std::vector<std::string>;

class ShellCompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-shellcomplete-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(root_); }

  // Creates the parent directories too, so a tree can be described by its files alone. A failed
  // ASSERT leaves only this helper; the test that called it goes on.
  void file(const std::string& rel, mode_t mode = 0644) {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok());
    ASSERT_TRUE(fs::write_file(p, "x", mode).ok());
    // The umask may have narrowed the mode at creation, so it is set again: 0711 under a umask of
    // 077 would come out as 0700.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  void dir(const std::string& rel) { ASSERT_TRUE(fs::mkdir_all(root_ + "/" + rel).ok()); }
  // The target is stored as given. The parent of rel must exist already, since it is not created
  // here as it is in file.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  env::Getenv env_with(std::map<std::string, std::string> vars) { return env::fixed(std::move(vars)); }

  std::string root_;
};

TEST(SplitPath, DirectoryPartAndRest) {
  struct Case {
    const char* in;
    const char* dir;
    const char* rest;
  };
  const Case cases[] = {
      {"", "", ""},           {"gu", "", "gu"},         {"docs/gu", "docs/", "gu"},
      {"docs/", "docs/", ""}, {"/a/b/c", "/a/b/", "c"}, {"~/x", "~/", "x"},
      {"/", "/", ""},         {"a//b", "a//", "b"},
  };
  for (const auto& c : cases) {
    auto [d, r] = split_path(c.in);
    EXPECT_EQ(d, c.dir) << c.in;
    EXPECT_EQ(r, c.rest) << c.in;
  }
}

TEST(ExpandTilde, OnlyTheUsersOwnHome) {
  auto getenv = env::fixed({{"HOME", "/home/me"}});
  struct Case {
    const char* in;
    const char* want;
  };
  // "~bob/" and "docs/~/" stay as they are: a "~" counts only at the very start, alone or before a
  // slash.
  const Case cases[] = {
      {"~", "/home/me"}, {"~/", "/home/me/"}, {"~/docs/", "/home/me/docs/"}, {"~bob/", "~bob/"}, {"docs/~/", "docs/~/"},
      {"", ""},          {"/abs/", "/abs/"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in, getenv), c.want) << c.in;
}

TEST_F(ShellCompleteTest, CommandsComeFromEveryPathDirectoryOnce) {
  file("bin1/git", 0755);
  file("bin1/gitk", 0700);  // an execute bit for the owner is enough
  file("bin1/gib", 0644);   // not executable
  // A directory normally carries execute bits too, so this one is left out by its type and not by
  // its mode.
  dir("bin1/gidir");
  file("bin2/git", 0755);  // the same name again
  file("bin2/gimp", 0711);
  file("bin2/other", 0755);
  file("plain.txt", 0644);
  link(root_ + "/plain.txt", "bin2/gilink");  // a link's own bits count, not its target's
  // The missing directory stands in the middle to check that it does not end the search: gimp
  // comes from the directory after it.
  std::string path = fmt::format("{0}/bin1:{0}/missing:{0}/bin2", root_);

  struct Case {
    const char* prefix;
    std::string path;
    Strings want;
  };
  const Case cases[] = {
      {"gi", path, {"gilink", "gimp", "git", "gitk"}},
      {"git", path, {"git", "gitk"}},
      {"zz", path, {}},
      {"gi", "", {}},
      {"", root_ + "/bin2", {"gilink", "gimp", "git", "other"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_commands(c.prefix, env_with({{"PATH", c.path}})), c.want) << c.prefix << " in " << c.path;
  }
  EXPECT_TRUE(complete_commands("gi", env_with({})).empty()) << "PATH unset";
}

TEST_F(ShellCompleteTest, PathsKeepTheTypedDirectoryPart) {
  file("work/docs/guide.md");
  dir("work/docs/guides");
  file("work/docs/.gu-hidden");
  file("work/docs/other.md");
  file("work/top.txt");
  file("work/.env");
  dir("home/notes");
  file("home/.profile");
  std::string work = root_ + "/work";
  auto getenv = env_with({{"HOME", root_ + "/home"}});

  struct Case {
    std::string partial;
    Strings want;
  };
  const Case cases[] = {
      {"docs/gu", {"docs/guide.md", "docs/guides/"}},
      {"docs/.", {"docs/.gu-hidden"}},
      {"docs/", {"docs/guide.md", "docs/guides/", "docs/other.md"}},
      {"./", {"./docs/", "./top.txt"}},
      {"./.", {"./.env"}},
      {"", {"docs/", "top.txt"}},
      {"~/", {"~/notes/"}},
      {"~/.", {"~/.profile"}},
      {root_ + "/work/docs/o", {root_ + "/work/docs/other.md"}},
      {"missing/x", {}},
      {"top.txt/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_path(c.partial, work, getenv), c.want) << c.partial;
}

TEST_F(ShellCompleteTest, LongListsAreCutAfterSorting) {
  // Makes c000 to c204, 205 files, highest number first, so that creation order cannot pass for
  // sorted order.
  for (int i = 204; i >= 0; i--) file(fmt::format("many/c{:03}", i), 0755);
  file("many/b-first", 0755);
  auto paths = complete_path("many/", root_, env_with({}));
  ASSERT_EQ(paths.size(), kMaxCandidates);
  EXPECT_EQ(paths.front(), "many/b-first");
  // b-first takes one of the 200 places, which leaves 199 for c000 to c198. The command list below
  // asks for "c", loses b-first and so reaches c199.
  EXPECT_EQ(paths.back(), "many/c198");
  auto cmds = complete_commands("c", env_with({{"PATH", root_ + "/many"}}));
  ASSERT_EQ(cmds.size(), kMaxCandidates);
  EXPECT_EQ(cmds.front(), "c000");
  EXPECT_EQ(cmds.back(), "c199");
}

TEST_F(ShellCompleteTest, TheWordDecidesBetweenCommandsAndPaths) {
  file("bin/git", 0755);
  file("work/git-notes.txt");
  file("work/status.md");
  std::string work = root_ + "/work";
  // HOME is the work directory here, so "~/s" and "./g" look at the same files while each keeps
  // the prefix as typed.
  auto getenv = env_with({{"PATH", root_ + "/bin"}, {"HOME", root_ + "/work"}});
  struct Case {
    const char* line;
    size_t start;
    Strings want;
  };
  const Case cases[] = {
      {"gi", 0, {"git"}},                  // first word: a command
      {"  gi", 2, {"git"}},                // blanks before it are no text
      {"git sta", 4, {"status.md"}},       // a later word: a path
      {"git\tgit", 4, {"git-notes.txt"}},  // tab separates too
      {"./g", 0, {"./git-notes.txt"}},     // a path by its form
      {"~/s", 0, {"~/status.md"}},
      {"git ", 4, {"git-notes.txt", "status.md"}},
  };
  for (const auto& c : cases) {
    auto got = complete(c.line, work, getenv);
    EXPECT_EQ(got.start, c.start) << c.line;
    EXPECT_EQ(got.candidates, c.want) << c.line;
  }
}

}  // namespace
}  // namespace ruvak::shellcomplete
