#include "internal/paths/file_writers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::paths {
namespace {

// What marks a source file as one that creates or replaces files: each a
// call of its own, not the end of a longer name (libexif's
// "exif_loader_write_file(" reads; "LangServer::rename(" renames a symbol).
constexpr std::string_view kFileWriteMarks[] = {
    "write_file(",
    "write_file_atomic(",
    "atomic_write_file(",
    "write_file_atomic_from(",
    "write_config_atomic(",
    "rewrite_in_place(",
    "rewrite_in_place_at(",
    "run_rewrite(",
    "open_locked(",
    "O_CREAT",
    "mkdir_all(",
    "mkdir_all_beneath(",
    "make_dirs(",
    "open_beneath(",
    "make_private_dir(",
    "mkstemp",
    "mkdtemp",
    "make_temp_dir(",
    "::rename(",
    "std::rename(",
    "ofstream",
    "fopen(",
    "write_backup(",
    "copy_file(",
    "create_director",
    "::link(",
    "::symlink(",
};

// The mechanisms themselves, not writers of files of their own choosing,
// and a reading that only looks for write calls in program texts.
const std::set<std::string> kWriteMechanism = {
    "base/fs.cpp",
    "base/fs_inplace.cpp",
    "base/private_dir.cpp",
    "base/file_lock.cpp",
    "internal/paths/file_writers.cpp",
    "internal/paths/temp_files.cpp",
    // The reading of the check programs a CMake configure compiles names
    // the calls that write (ofstream ...) only to find them in those texts.
    "internal/tools/project_cmake.cpp",
};

using test_support::holds_call;
using FileWriterSources = test_support::ProgramSourcesTest;

// Every source that creates or replaces files is in the table, every row
// still writes, and a writer that reaches the project (or the temporary
// directory) goes through the call its row names.
TEST_F(FileWriterSources, EveryWriterIsListedAndGuarded) {
  std::set<std::string> listed;
  for (const auto& w : file_writers()) {
    EXPECT_TRUE(listed.insert(std::string(w.source)).second) << w.source << " has two rows";
    EXPECT_NE(w.reach, 0) << w.source << " says nowhere";
    const bool guarded = (w.reach & (kReachProject | kReachTemp)) != 0;
    EXPECT_EQ(!w.guard.empty(), guarded) << w.source << ": a guard exactly for writes into the project or "
                                         << "the temporary directory";
    if (w.guard.empty()) continue;
    const std::string text = read(std::string(w.source));
    EXPECT_NE(text.find(w.guard), std::string::npos) << w.source << " does not call " << w.guard;
    // A writer that checks a project target itself also writes it below the
    // project with no link followed: a directory swapped for a link after
    // the check must not lead the write out.
    if (w.guard == "check_write_target(") {
      EXPECT_TRUE(text.find("confine(") != std::string::npos || text.find("_beneath(") != std::string::npos)
          << w.source << " checks a project target but does not confine its write (CheckedTarget::confine, "
          << "fs::open_beneath, fs::mkdir_all_beneath)";
    }
  }
  expect_listed_exactly(marked(kFileWriteMarks, kWriteMechanism, holds_call), listed, "writes files",
                        "paths::file_writers()", "writes no file");
}

// What marks a source file as one that removes files or directories.
constexpr std::string_view kFileRemoveMarks[] = {
    "remove_file(",       "remove_all(",  "remove_beneath(",        "::unlink(",
    "unlinkat(",          "::rmdir(",     "std::remove(",           "stdfs::remove",
    "filesystem::remove", "keep_newest(", "remove_leftover_temps(", "\"worktree\", \"remove\"",
};

// The mechanisms themselves, not removers of paths of their own choosing.
const std::set<std::string> kRemoveMechanism = {
    "base/fs.cpp",
    "base/fs_inplace.cpp",
    "internal/paths/file_writers.cpp",
};

// Every source that removes files is in the removals table, every row still
// removes through the call it names, and a remover that reaches the project
// removes only through the confined removal.
TEST_F(FileWriterSources, EveryRemoverIsListedAndConfined) {
  std::set<std::string> listed;
  for (const auto& r : file_removers()) {
    EXPECT_TRUE(listed.insert(std::string(r.source)).second) << r.source << " has two rows";
    EXPECT_NE(r.reach, 0) << r.source << " says nowhere";
    ASSERT_FALSE(r.guard.empty()) << r.source << " names no call";
    const std::string text = read(std::string(r.source));
    EXPECT_NE(text.find(r.guard), std::string::npos) << r.source << " does not call " << r.guard;
    if ((r.reach & kReachProject) == 0) continue;
    EXPECT_EQ(r.guard, "remove_beneath(") << r.source << " removes in the project but not confined";
    EXPECT_NE(text.find("check_removal_target("), std::string::npos)
        << r.source << " removes in the project without paths::check_removal_target";
    // Nothing in it removes by path past the confined removal.
    for (std::string_view plain : {"fs::remove_file(", "fs::remove_all(", "::unlink(", "::rmdir(", "std::remove("}) {
      EXPECT_FALSE(holds_call(text, plain)) << r.source << " removes in the project with " << plain;
    }
  }
  expect_listed_exactly(marked(kFileRemoveMarks, kRemoveMechanism, holds_call), listed, "removes files",
                        "paths::file_removers()", "removes nothing");
}

// A project with a ".git", a program home and a directory outside both;
// the working directory is a subdirectory of the project.
struct WriteTargetTree {
  std::string root, project, home, outside;
  Env env;

  WriteTargetTree() {
    auto d = fs::make_temp_dir("ruvak-writers-");
    EXPECT_TRUE(d.ok());
    // The temporary directory itself may be reached through a link.
    auto real = resolve_links(*d);
    EXPECT_TRUE(real.ok());
    root = *real;
    project = root + "/repo";
    home = root + "/user/.ruvak";
    outside = root + "/user/secrets";
    for (const auto& dir : {project + "/.git", project + "/sub/.agents", project + "/docs", home, outside})
      EXPECT_TRUE(fs::mkdir_all(dir).ok());
    EXPECT_TRUE(fs::write_file(outside + "/config.json", "{\"auths\":{}}").ok());
    EXPECT_TRUE(fs::write_file(home + "/trusted_projects.json", "{}").ok());
    EXPECT_TRUE(fs::write_file(project + "/docs/AGENT.md", "# notes\n").ok());
    env = Env::fixed({{"RUVAK_HOME", home}}, project + "/sub", root + "/user");
  }
  ~WriteTargetTree() { (void)fs::remove_all(root); }
  void link(const std::string& target, const std::string& at) const {
    ASSERT_TRUE(fs::mkdir_all(path::dir(at)).ok());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
};

TEST(FileWritersTest, AProjectFileIsWrittenOnlyWhereItResolvesInsideTheProject) {
  WriteTargetTree t;
  const std::string agents = t.project + "/sub/.agents";
  t.link(t.outside + "/config.json", agents + "/permissions.json");
  t.link(t.outside + "/autostart/evil.desktop", t.project + "/AGENT.md");
  t.link("../../user/secrets/x.json", agents + "/relative.json");
  t.link(t.home + "/trusted_projects.json", agents + "/hooks.json");
  t.link(t.home, t.project + "/sub/into-home");
  t.link(t.outside, t.project + "/sub/agents");
  t.link("notes/AGENT.md", t.project + "/sub/AGENT.md");
  t.link(t.project + "/sub/shared", agents + "/registry");
  t.link("../../docs/AGENT.md", agents + "/AGENT.md");
  t.link("docs/AGENT.md", t.project + "/AGENT.md.root");
  t.link(agents + "/loop-b", agents + "/loop-a");
  t.link(agents + "/loop-a", agents + "/loop-b");
  t.link(t.outside + "/config.json", t.home + "/mcp_config.json");

  struct Case {
    std::string target;
    bool allowed;
    std::string written;  // the path to write when allowed
    bool project;
  };
  const std::vector<Case> cases = {
      {agents + "/mcp_config.json", true, agents + "/mcp_config.json", true},  // not there yet
      {".agents/permissions.json", false, "", true},                           // relative: from the working directory
      {agents + "/permissions.json", false, "", true},                         // a link out of the project
      {t.project + "/AGENT.md", false, "", true},                              // a dangling link out
      {agents + "/relative.json", false, "", true},                            // a relative link out
      {agents + "/hooks.json", false, "", true},                               // a link into the program home
      {t.project + "/sub/into-home/x.json", false, "", true},                  // a directory link into the home
      {t.project + "/sub/agents/mcp_config.json", false, "", true},            // a directory link out
      {t.project + "/sub/AGENT.md", true, t.project + "/sub/notes/AGENT.md", true},  // a link inside
      {agents + "/registry/agents/a/agent.json", true, t.project + "/sub/shared/agents/a/agent.json", true},
      // Below the working directory a target stays there, where the
      // project's configuration directories are.
      {agents + "/AGENT.md", false, "", true},
      // A target elsewhere in the project (the repository root's AGENT.md)
      // stays in the project.
      {t.project + "/AGENT.md.root", true, t.project + "/docs/AGENT.md", true},
      {agents + "/loop-a", false, "", true},                                    // a loop
      {t.home + "/mcp_config.json", true, t.home + "/mcp_config.json", false},  // the user's own link
      {t.outside + "/config.json", true, t.outside + "/config.json", false},    // elsewhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = check_write_target(c.target, t.env);
    ASSERT_EQ(got.ok(), c.allowed) << (got.ok() ? got->path : got.error().message());
    if (!c.allowed) continue;
    EXPECT_EQ(got->path, c.written);
    EXPECT_EQ(got->project, c.project);
  }
  auto refused = check_write_target(agents + "/permissions.json", t.env);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::Permission));
  EXPECT_NE(refused.error().message().find("leads out of the project (to " + t.outside + "/config.json)"),
            std::string::npos)
      << refused.error().message();
}

// Judges a write to `target` from `env`: refused as leading out of the
// project, or written at `written` (the project's or not).
void expect_write_target(const std::string& target, const Env& env, bool allowed, bool project,
                         const std::string& written) {
  auto got = check_write_target(target, env);
  ASSERT_EQ(got.ok(), allowed) << (got.ok() ? got->path : got.error().message());
  if (!allowed) {
    EXPECT_NE(got.error().message().find("leads out of the project"), std::string::npos) << got.error().message();
    return;
  }
  EXPECT_EQ(got->project, project);
  EXPECT_EQ(got->path, written);
}

// A repository cloned into the program home (a skill collection under the
// registry) is a project like any other: its links out of it are not
// followed, neither to a file elsewhere nor into the rest of the home, and
// an opened file of it that has another name is not appended to. A link
// that stays inside it is followed; the home's own files stay the user's,
// links and all, and so do those of a directory of the home that is no
// repository.
TEST(FileWritersTest, ARepositoryInsideTheProgramHomeIsWrittenOnlyInsideItself) {
  WriteTargetTree t;
  const std::string clone = t.home + "/registry/skills/cloned";
  const std::string plain = t.home + "/registry/agents";
  ASSERT_TRUE(fs::mkdir_all(clone + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(clone + "/docs").ok());
  t.link(t.outside + "/config.json", clone + "/.agents/permissions.json");
  t.link(t.home + "/trusted_projects.json", clone + "/.agents/hooks.json");
  t.link("docs", clone + "/notes");
  t.link(t.outside + "/config.json", plain + "/.agents/permissions.json");
  t.link(t.outside + "/config.json", t.home + "/mcp_config.json");
  ASSERT_TRUE(fs::write_file(clone + "/AGENT.md", "# notes\n").ok());
  ASSERT_EQ(::link((clone + "/AGENT.md").c_str(), (t.outside + "/hard.md").c_str()), 0);
  struct Case {
    const char* what;
    std::string wd, target;
    bool allowed, project;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a link out of the clone", clone, clone + "/.agents/permissions.json", false, true, ""},
      {"from a directory below it", clone + "/docs", clone + "/AGENT.md", true, true, clone + "/AGENT.md"},
      {"a link into the rest of the home", clone, clone + "/.agents/hooks.json", false, true, ""},
      {"a link inside the clone", clone, clone + "/notes/x.md", true, true, clone + "/docs/x.md"},
      {"a file of it", clone, clone + "/.agents/mcp_config.json", true, true, clone + "/.agents/mcp_config.json"},
      {"the user's own file in the home", clone, t.home + "/mcp_config.json", true, false, t.home + "/mcp_config.json"},
      {"a directory of the home that is no repository", plain, plain + "/.agents/permissions.json", true, false,
       plain + "/.agents/permissions.json"},
      // Run elsewhere (an install replacing a skill cloned into the home):
      // the clone is still not written through its links out.
      {"from another project, a link out of the clone", t.project + "/sub", clone + "/.agents/permissions.json", false,
       true, ""},
      {"from another project, a link into the rest of the home", t.project + "/sub", clone + "/.agents/hooks.json",
       false, true, ""},
      {"from another project, a link inside the clone", t.project + "/sub", clone + "/notes/x.md", true, true,
       clone + "/docs/x.md"},
      {"from another project, a new file of the clone", t.project + "/sub", clone + "/new/SKILL.md", true, true,
       clone + "/new/SKILL.md"},
      {"from another project, the home's own file", t.project + "/sub", t.home + "/mcp_config.json", true, false,
       t.home + "/mcp_config.json"},
      {"from another project, a directory of the home that is no repository", t.project + "/sub",
       plain + "/.agents/permissions.json", true, false, plain + "/.agents/permissions.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_write_target(c.target, Env::fixed({{"RUVAK_HOME", t.home}}, c.wd, t.root + "/user"), c.allowed, c.project,
                        c.written);
  }
  // An opened file of the clone: inside it, and not through another name.
  const Env env = Env::fixed({{"RUVAK_HOME", t.home}}, clone, t.root + "/user");
  const int fd = ::open((clone + "/docs/x.md").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(check_opened_target(fd, clone + "/notes/x.md", env).ok());
  ::close(fd);
  const int hard = ::open((clone + "/AGENT.md").c_str(), O_RDWR);
  ASSERT_GE(hard, 0);
  auto appended = check_opened_target(hard, clone + "/AGENT.md", env);
  ::close(hard);
  ASSERT_FALSE(appended.ok());
  EXPECT_NE(appended.error().message().find("other names (hard links)"), std::string::npos)
      << appended.error().message();
}

// A target spelled outside the project that a link on the way leads into
// it (the user's own link to the project in a setting's path, the program
// home named through a link while the user works in a repository cloned
// into it) is the project's from there on: the repository's links out of
// it are not followed. The home's own files stay the user's, also when the
// user's link puts the home in the project.
TEST(FileWritersTest, ATargetLedIntoTheProjectByALinkStaysInside) {
  WriteTargetTree t;
  const std::string user = t.root + "/user";
  const std::string clone = t.home + "/registry/skills/cloned";
  ASSERT_TRUE(fs::mkdir_all(clone + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(t.project + "/sub/dot-home").ok());
  t.link(t.project, user + "/code");
  t.link(t.home, user + "/home-link");
  t.link(t.project + "/sub/dot-home", user + "/dot-home");
  t.link(t.outside, t.project + "/sub/lib");
  t.link(t.outside + "/config.json", clone + "/.agents/permissions.json");
  t.link(t.outside + "/config.json", t.project + "/sub/dot-home/mcp_config.json");
  struct Case {
    const char* what;
    std::string home, wd, target;
    bool allowed, project;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"the user's link to the project, then the repository's link out", t.home, t.project + "/sub",
       user + "/code/sub/lib/skills", false, true, ""},
      {"the user's link to the project, a directory of it", t.home, t.project + "/sub", user + "/code/sub/skills", true,
       true, t.project + "/sub/skills"},
      {"the user's link to the project from elsewhere in it", t.home, t.project + "/docs",
       user + "/code/sub/lib/skills", false, true, ""},
      {"the home named through a link, a clone's link out", user + "/home-link", clone,
       user + "/home-link/registry/skills/cloned/.agents/permissions.json", false, true, ""},
      {"the home named through a link, a file of the clone", user + "/home-link", clone,
       user + "/home-link/registry/skills/cloned/SKILL.md", true, true, clone + "/SKILL.md"},
      {"the home named through a link, its own file", user + "/home-link", t.project + "/sub",
       user + "/home-link/trusted_projects.json", true, false, user + "/home-link/trusted_projects.json"},
      {"the user's link puts the home in the project", user + "/dot-home", t.project + "/sub",
       user + "/dot-home/mcp_config.json", true, false, user + "/dot-home/mcp_config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_write_target(c.target, Env::fixed({{"RUVAK_HOME", c.home}}, c.wd, user), c.allowed, c.project, c.written);
  }
  const Env env = Env::fixed({{"RUVAK_HOME", t.home}}, t.project + "/sub", user);
  EXPECT_FALSE(make_dirs(user + "/code/sub/lib/skills", env, 0755).ok());
  EXPECT_FALSE(fs::exists(t.outside + "/skills")) << "made through the repository's link";
}

// The user reached the working directory through a link ($PWD shows the
// path they see). A write into the project goes on only where that path's
// links stay inside the directories holding them (or are the user's own, in
// their home directory or above it); one leading out of the repository (to
// the user's home) or into the program home refuses the write, naming
// where it would have gone.
TEST(FileWritersTest, AWorkingDirectoryReachedThroughALinkOutOfTheProjectRefusesProjectWrites) {
  WriteTargetTree t;
  const std::string user = t.root + "/user";
  ASSERT_TRUE(fs::mkdir_all(t.root + "/data/code/proj").ok());
  ASSERT_TRUE(fs::mkdir_all(t.project + "/v2").ok());
  t.link(user, t.project + "/docs-home");           // the repository's link to the user's home
  t.link(t.home, t.project + "/cfg");               // and into the program home
  t.link("v2", t.project + "/current");             // a link inside the repository
  t.link(t.root + "/data/code", user + "/code");    // the user's own link, in their home
  t.link(t.root + "/data/code/proj", user + "/p");  // likewise
  struct Case {
    const char* name;
    std::string pwd;  // what the user sees; "" leaves $PWD unset
    std::string wd;   // the real working directory
    std::string target;
    bool allowed;
    std::string told;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"a link out of the repository", t.project + "/docs-home", user, user + "/AGENT.md", false,
       "the link " + t.project + "/docs-home to " + user + " (out of the directory that holds the link)"},
      {"and its project's configuration", t.project + "/docs-home", user, user + "/.agents/permissions.json", false,
       user + "/.agents/permissions.json would be written at " + user + "/.agents/permissions.json"},
      {"a link into the program home", t.project + "/cfg", t.home, t.home + "/AGENT.md", false,
       "the link " + t.project + "/cfg to " + t.home},
      {"a link inside the repository", t.project + "/current", t.project + "/v2", t.project + "/AGENT.md", true, ""},
      {"the user's own links in their home", user + "/code/proj", t.root + "/data/code/proj",
       t.root + "/data/code/proj/AGENT.md", true, ""},
      {"a project directory that is a link", user + "/p", t.root + "/data/code/proj",
       t.root + "/data/code/proj/.agents/permissions.json", true, ""},
      {"no link", t.project + "/docs", t.project + "/docs", t.project + "/AGENT.md", true, ""},
      {"$PWD names another directory", t.project + "/docs-home", t.project + "/docs", t.project + "/AGENT.md", true,
       ""},
      {"no $PWD", "", user, user + "/AGENT.md", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars = {{"RUVAK_HOME", t.home}};
    if (!c.pwd.empty()) vars["PWD"] = c.pwd;
    const Env env = Env::fixed(vars, c.wd, user);
    auto got = check_write_target(c.target, env);
    ASSERT_EQ(got.ok(), c.allowed) << (got.ok() ? got->path : got.error().message());
    if (c.allowed) continue;
    EXPECT_TRUE(got.error().is(ErrorKind::Permission));
    EXPECT_NE(got.error().message().find(c.told), std::string::npos) << got.error().message();
  }
  // The user's own layer stays writable from a working directory outside
  // the program home.
  const Env env = Env::fixed({{"RUVAK_HOME", t.home}, {"PWD", t.project + "/docs-home"}}, user, user);
  EXPECT_TRUE(check_write_target(t.home + "/permissions.json", env).ok());
}

// Directories the program makes in the project and paths it removes there
// are judged as its writes are: a link on the way out of the project (or
// into the program home) refuses them, and nothing is made outside; the
// last element of a removal is never followed, so a link there is fine.
TEST(FileWritersTest, DirectoriesMadeAndPathsRemovedStayInsideTheProject) {
  WriteTargetTree t;
  const std::string agents = t.project + "/sub/.agents";
  t.link(t.outside, agents + "/registry");
  t.link(t.outside, agents + "/linked");
  t.link(t.home, agents + "/home");
  struct Case {
    std::string target;
    bool made;     // make_dirs
    bool removal;  // check_removal_target
    std::string removed;
  };
  const std::vector<Case> cases = {
      {agents + "/skills/x", true, true, agents + "/skills/x"},
      {agents + "/registry/agents", false, false, ""},
      {agents + "/home/agents", false, false, ""},
      {agents + "/linked", false, true, agents + "/linked"},  // removed as a link
      {agents + "/x/../registry/y", false, false, ""},        // .. read as written, then the link
      {t.home + "/registry/agents", true, true, t.home + "/registry/agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status made = make_dirs(c.target, t.env);
    EXPECT_EQ(made.ok(), c.made) << (made.ok() ? "" : made.error().message());
    auto removal = check_removal_target(c.target, t.env);
    ASSERT_EQ(removal.ok(), c.removal) << (removal.ok() ? removal->path : removal.error().message());
    if (c.removal) {
      EXPECT_EQ(removal->path, c.removed);
    }
  }
  EXPECT_EQ(*fs::list_dir(t.outside), std::vector<std::string>{"config.json"});
}

// What was opened for a write in place is checked again once open: a file
// with another name (a hard link) may lie elsewhere, and a path whose link
// changed after the first check names another file.
TEST(FileWritersTest, AnOpenedFileIsCheckedAgain) {
  WriteTargetTree t;
  const std::string note = t.project + "/AGENT.md";
  ASSERT_TRUE(fs::write_file(note, "# memory\n").ok());
  struct Case {
    const char* what;
    std::string link_elsewhere;  // a hard link made to the file, "" for none
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a plain file", "", true},
      {"a file with a hard link elsewhere", t.outside + "/AGENT.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.link_elsewhere.empty()) {
      ASSERT_EQ(::link(note.c_str(), c.link_elsewhere.c_str()), 0);
    }
    int fd = ::open(note.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto st = check_opened_target(fd, note, t.env);
    EXPECT_EQ(st.ok(), c.allowed) << (st.ok() ? "" : st.error().message());
    ::close(fd);
  }
  // Opened through a link that was swapped after the check: the descriptor
  // tells where the file really is.
  const std::string swapped = t.project + "/sub/AGENT.md";
  ASSERT_EQ(::symlink((t.outside + "/config.json").c_str(), swapped.c_str()), 0);
  int fd = ::open(swapped.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(::unlink(swapped.c_str()) == 0 && fs::write_file(swapped, "").ok());
  EXPECT_FALSE(check_opened_target(fd, swapped, t.env).ok());
  ::close(fd);
}

// A change written to the user's layer says why only while the project is
// not trusted, and only for a file outside the project.
TEST(FileWritersTest, AChangeInTheUsersLayerSaysWhyWhileTheProjectIsNotTrusted) {
  WriteTargetTree t;
  struct Case {
    const char* what;
    std::function<bool()> trusted;
    std::string written;
    bool said;
  };
  const Case cases[] = {
      {"not trusted, the user's file", [] { return false; }, t.home + "/mcp_config.json", true},
      {"not trusted, a file of the project", [] { return false; }, t.project + "/sub/.agents/mcp_config.json", false},
      {"trusted", [] { return true; }, t.home + "/mcp_config.json", false},
      {"no trust to ask", nullptr, t.home + "/mcp_config.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e = t.env;
    e.project_trusted = c.trusted;
    const std::string note = user_layer_note(c.written, e);
    EXPECT_EQ(!note.empty(), c.said) << note;
    if (c.said) {
      EXPECT_NE(note.find("(" + c.written + ")"), std::string::npos) << note;
    }
  }
}

TEST(FileWritersTest, ResolveLinksKeepsWhatDoesNotExist) {
  WriteTargetTree t;
  t.link("secrets", t.root + "/user/link");  // relative to the link's directory
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {t.root + "/user/link/config.json", t.outside + "/config.json"},
      {t.root + "/user/link/new/deeper.json", t.outside + "/new/deeper.json"},
      {t.root + "/user/missing/../link/x", t.outside + "/x"},  // cleaned before it is looked at
      {t.outside + "/./config.json", t.outside + "/config.json"},
  };
  for (const auto& c : cases) {
    auto got = resolve_links(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

}  // namespace
}  // namespace ruvak::paths
