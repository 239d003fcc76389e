#include "internal/gitrun/gitrun.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "internal/gitrun/child_programs.hpp"
#include "internal/permissions/git_config.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::gitrun {
namespace {

// Sources that start programs: a git among them must go through command().
constexpr const char* kStarts[] = {"proc::run(",         "proc::start(", "proc::shell(",
                                   "command_transport(", "execvp",       "popen("};
// How a source names git as a program to start.
constexpr const char* kGitMarks[] = {"\"git\"", "\"git ", "\"/usr/bin/git"};
// Files that name git only to classify the model's command lines.
const std::set<std::string> kClassifiers = {"internal/permissions/match_access.cpp",
                                            "internal/permissions/match_bash.cpp",
                                            "internal/permissions/git_config.cpp",
                                            "internal/permissions/read_only_programs.cpp",
                                            "internal/gitrun/gitrun.cpp",
                                            "internal/gitrun/child_programs.cpp",
                                            "internal/tools/safety.cpp",
                                            "internal/tools/project_runs.cpp",
                                            "internal/shell/carried.cpp",
                                            "internal/shell/git_config.cpp"};

using GitRunSources = test_support::ProgramSourcesTest;

// Every source that starts git is a listed call site and goes through
// command() under its listed name; every listed site does.
TEST_F(GitRunSources, EveryGitRunOfTheProgramIsListed) {
  std::set<std::string> listed_sources;
  for (const auto& s : call_sites()) listed_sources.insert(std::string(s.source));
  std::set<std::string> seen;
  for (const auto& rel : sources_) {
    const std::string text = read(rel);
    const bool starts = !test_support::first_mark(text, kStarts).empty();
    const bool names_git = !test_support::first_mark(text, kGitMarks).empty();
    if (names_git && !kClassifiers.count(rel)) {
      EXPECT_TRUE(listed_sources.count(rel)) << rel << " names git (and " << (starts ? "starts" : "may start")
                                             << " programs) but is not a call site of gitrun::call_sites()";
    }
    for (size_t at = text.find("gitrun::command(\""); at != std::string::npos;
         at = text.find("gitrun::command(\"", at + 1)) {
      const size_t from = at + std::string_view("gitrun::command(\"").size();
      const std::string name = text.substr(from, text.find('"', from) - from);
      bool found = false;
      for (const auto& s : call_sites())
        if (s.name == name && s.source == rel) found = true;
      EXPECT_TRUE(found) << rel << " runs git as " << str::quote(name) << ", which call_sites() does not list there";
      seen.insert(rel);
    }
  }
  for (const auto& s : call_sites())
    EXPECT_TRUE(seen.count(std::string(s.source))) << s.source << " is listed but runs no git";
}

TEST(GitCallSites, AnUnlistedSiteIsRefused) {
  auto c = command("somewhere.else", "/", {"status"});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(ErrorKind::Permission));
}

// Every key of the git key table that runs a program, and has no name of
// the user's in it, is set to run nothing on every run.
TEST(GitCallSites, TheOverridesCoverEveryFixedKeyThatRunsAProgram) {
  std::set<std::string> keys;
  for (const auto& o : overrides()) keys.insert(o.substr(0, o.find('=')));
  size_t fixed = 0;
  for (const auto& k : permissions::git_key_table()) {
    if (k.kind != permissions::GitKeyKind::Runs && k.kind != permissions::GitKeyKind::RunsUnlessBoolean) continue;
    if (k.pattern.find('*') != std::string_view::npos) continue;
    fixed++;
    EXPECT_TRUE(keys.count(std::string(k.pattern))) << k.pattern;
  }
  EXPECT_GE(fixed, 10u);
  for (const char* want :
       {"core.fsmonitor=false", "core.hookspath=/dev/null", "core.pager=", "core.sshcommand=", "core.editor=:"}) {
    bool found = false;
    for (const auto& o : overrides()) found = found || o == want;
    EXPECT_TRUE(found) << want;
  }
}

}  // namespace
}  // namespace ruvak::gitrun

namespace ruvak::gitrun {
namespace {

using ChildProgramSources = test_support::ProgramSourcesTest;

// Every source that starts a program (the process mechanisms themselves
// aside) is listed in child_programs() with what the program reads of the
// project and how that is guarded; every listed source starts one.
TEST_F(ChildProgramSources, EverySourceThatStartsAProgramIsListed) {
  constexpr std::string_view kStartMarks[] = {
      "proc::run(", "Process::start(", "command_transport(", "make_shell_command(", "execvp", "execve",
      "popen(",     "posix_spawn",     "::system("};
  // The mechanisms that start what their callers ask for, and the readings
  // of command lines and of the check programs a CMake configure compiles,
  // which name the calls a program text may start processes with
  // (posix_spawn ...) only to find them there.
  const std::set<std::string> mechanisms = {"platform/proc/proc.cpp", "platform/mcp/stdio.cpp",
                                            "internal/shell/carried.cpp", "internal/tools/project_cmake.cpp"};
  std::set<std::string> listed;
  for (const auto& c : child_programs()) {
    EXPECT_TRUE(listed.insert(std::string(c.source)).second) << c.source << " listed twice";
    EXPECT_FALSE(c.program.empty() || c.reads.empty() || c.guard.empty()) << c.source;
  }
  const auto seen = marked(kStartMarks, mechanisms);
  for (const auto& [rel, mark] : seen) {
    EXPECT_TRUE(listed.count(rel)) << rel << " starts a program (" << mark
                                   << ") but child_programs() does not list it with what it reads of the project";
  }
  for (const auto& l : listed) EXPECT_TRUE(seen.count(l)) << l << " is listed but starts no program";
}

}  // namespace
}  // namespace ruvak::gitrun
