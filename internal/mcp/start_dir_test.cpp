#include "internal/mcp/start_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::mcp {
namespace {

// A scratch directory below the build tree (no directory on the way up that
// others may write to, unlike /tmp); none when the tree is not such a place.
std::optional<std::string> safe_scratch(const std::string& name) {
  const char* bin = std::getenv("RUVAK_BINARY_DIR");
  if (!bin || !only_owner_writes_above(bin)) return std::nullopt;
  const std::string dir = path::join({bin, "scratch", name + "-" + std::to_string(::getpid())});
  (void)fs::remove_all(dir);
  if (!fs::mkdir_all(dir, 0700).ok()) return std::nullopt;
  return dir;
}

bool private_empty_dir(const std::string& d) {
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return false;
  auto names = fs::list_dir(d);
  return names.ok() && names->empty();
}

TEST(McpStartDir, ACommandTakenFromTheProjectDirectoryIsHeld) {
  testsupport::TempHome home;
  const std::string cwd = path::getwd().value_or("/");
  // An executable that a relative entry of PATH finds from here.
  const std::string bin_dir = home.root() + "/bin";
  home.write(bin_dir + "/ruvak-planted-cmd", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((bin_dir + "/ruvak-planted-cmd").c_str(), 0755), 0);
  const std::string relative_entry = std::filesystem::relative(bin_dir, cwd).string();
  // A project deeper than this directory, so that the entry's ".." steps
  // lead elsewhere from there.
  std::string deep = home.root() + "/project";
  for (size_t i = 0, n = static_cast<size_t>(std::count(cwd.begin(), cwd.end(), '/')); i <= n; i++) deep += "/d";
  ASSERT_TRUE(fs::mkdir_all(deep).ok());
  struct Case {
    const char* name;
    std::string command, path, type;
    bool held;
    std::string project = "";  // the directory the server would run in; "" is this process's
  } cases[] = {
      {"a relative path", "./server", "/usr/bin:/bin", "", true},
      {"a path below the directory", "node_modules/.bin/server", "/usr/bin:/bin", "", true},
      {"an absolute path", "/bin/sh", "/usr/bin:/bin", "", false},
      {"a name on an absolute PATH", "sh", "/usr/bin:/bin", "", false},
      {"a name a relative PATH entry finds", "ruvak-planted-cmd", relative_entry + ":/usr/bin", "", true},
      {"a name an empty PATH entry would find here", "ruvak-planted-cmd", ":/usr/bin", "", false},
      {"a name not found", "ruvak-no-such-command", ".:/usr/bin", "", false},
      {"an http server", "./x", "/usr/bin", "http", false},
      // Relative entries are taken from the project, not from wherever
      // this process is.
      {"a relative PATH entry found from the project", "ruvak-planted-cmd", "bin:/usr/bin", "", true, home.root()},
      {"an empty PATH entry found from the project", "ruvak-planted-cmd", ":/usr/bin", "", true, bin_dir},
      {"a relative PATH entry found only from this process's directory", "ruvak-planted-cmd",
       relative_entry + ":/usr/bin", "", false, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paths::Env env = paths::Env::fixed({{"PATH", c.path}}, c.project.empty() ? cwd : c.project, home.root());
    Server s{.name = "s", .type = c.type, .command = c.command};
    const std::string why = start_dir_hold(s, env);
    EXPECT_EQ(!why.empty(), c.held) << why;
    if (c.held) {
      EXPECT_NE(why.find(c.command), std::string::npos) << why;
    }
  }
}

TEST(McpStartDir, TheNeutralDirectoryIsPrivateEmptyAndAwayFromTheProject) {
  auto scratch = safe_scratch("neutral");
  if (!scratch) GTEST_SKIP() << "the build tree has a directory others may write to on the way up";
  EXPECT_FALSE(only_owner_writes_above("/tmp")) << "the system's /tmp lets everyone in";
  EXPECT_TRUE(only_owner_writes_above(*scratch));
  const std::string home = *scratch + "/home", project = *scratch + "/project", xdg = *scratch + "/xdg";
  ASSERT_TRUE(fs::mkdir_all(project).ok() && fs::mkdir_all(xdg, 0700).ok());
  paths::Env env = paths::Env::fixed({{"RUVAK_HOME", home}, {"XDG_RUNTIME_DIR", xdg}}, project, home);

  // In the program home's run directory, fresh, private, empty; the same
  // directory again while it stays so.
  auto d = neutral_dir(env, project);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(path::dir(*d), std::filesystem::canonical(home).string() + "/run");
  EXPECT_TRUE(private_empty_dir(*d));
  EXPECT_EQ(neutral_dir(env, project).value_or(""), *d);

  // Swapped for a link to the project: not used; a new one is made.
  ASSERT_TRUE(fs::remove_all(*d).ok());
  ASSERT_EQ(::symlink(project.c_str(), d->c_str()), 0);
  auto again = neutral_dir(env, project);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(*again, *d);
  EXPECT_TRUE(private_empty_dir(*again));
  ASSERT_TRUE(fs::remove_file(*d).ok());
  // (The directory is made once per process: gone, it is made anew below.)
  ASSERT_TRUE(fs::remove_all(*again).ok());

  // A program home inside the project is not used: the runtime directory is.
  paths::Env inside = paths::Env::fixed({{"RUVAK_HOME", project + "/.ruvak"}, {"XDG_RUNTIME_DIR", xdg}}, project, home);
  auto away = neutral_dir(inside, project);
  ASSERT_TRUE(away.ok()) << away.error().message();
  EXPECT_EQ(path::dir(*away), std::filesystem::canonical(xdg).string());
  EXPECT_TRUE(private_empty_dir(*away));
  ASSERT_TRUE(fs::remove_all(*away).ok());

  // A project that holds every place: none is used.
  paths::Env all_inside = paths::Env::fixed(
      {{"RUVAK_HOME", project + "/.ruvak"}, {"XDG_RUNTIME_DIR", project + "/run"}, {"TMPDIR", project + "/tmp"}},
      project, home);
  ASSERT_TRUE(fs::mkdir_all(project + "/run", 0700).ok() && fs::mkdir_all(project + "/tmp", 0700).ok());
  auto none = neutral_dir(all_inside, project);
  EXPECT_FALSE(none.ok());
  (void)fs::remove_all(*scratch);
}

}  // namespace
}  // namespace ruvak::mcp
