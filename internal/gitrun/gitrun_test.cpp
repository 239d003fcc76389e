#include "internal/gitrun/gitrun.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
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
                                            "internal/gitrun/child_programs.cpp"};

void collect(const std::string& root, std::vector<std::string>& out) {
  std::error_code ec;
  for (const char* top : {"agent", "cmd", "internal", "platform", "base"})
    for (auto it = std::filesystem::recursive_directory_iterator(path::join({root, top}), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string p = it->path().string();
      // Programs are started from .cpp files; headers only declare.
      if (!p.ends_with(".cpp") || p.ends_with("_test.cpp")) continue;
      out.push_back(std::filesystem::relative(it->path(), root).string());
    }
}

// Every source that starts git is a listed call site and goes through
// command() under its listed name; every listed site does.
TEST(GitCallSites, EveryGitRunOfTheProgramIsListed) {
  const char* src = std::getenv("RUVAK_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "RUVAK_SOURCE_DIR is not set (run the test through ctest)";
  std::vector<std::string> sources;
  collect(src, sources);
  ASSERT_GT(sources.size(), 100u) << "the source tree was not found at " << src;
  std::set<std::string> listed_sources;
  for (const auto& s : call_sites()) listed_sources.insert(std::string(s.source));
  std::set<std::string> seen;
  for (const auto& rel : sources) {
    auto text = fs::read_file(path::join({src, rel}));
    ASSERT_TRUE(text.ok()) << rel;
    bool starts = false, names_git = false;
    for (const char* m : kStarts) starts = starts || text->find(m) != std::string::npos;
    for (const char* m : kGitMarks) names_git = names_git || text->find(m) != std::string::npos;
    if (names_git && !kClassifiers.count(rel)) {
      EXPECT_TRUE(listed_sources.count(rel)) << rel << " names git (and " << (starts ? "starts" : "may start")
                                             << " programs) but is not a call site of gitrun::call_sites()";
    }
    for (size_t at = text->find("gitrun::command(\""); at != std::string::npos;
         at = text->find("gitrun::command(\"", at + 1)) {
      const size_t from = at + std::string_view("gitrun::command(\"").size();
      const std::string name = text->substr(from, text->find('"', from) - from);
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

// Every source that starts a program (the process mechanisms themselves
// aside) is listed in child_programs() with what the program reads of the
// project and how that is guarded; every listed source starts one.
TEST(ChildPrograms, EverySourceThatStartsAProgramIsListed) {
  const char* src = std::getenv("RUVAK_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "RUVAK_SOURCE_DIR is not set (run the test through ctest)";
  std::vector<std::string> sources;
  test_support::collect_program_sources(src, "", sources);
  ASSERT_GT(sources.size(), 100u) << "the source tree was not found at " << src;
  constexpr std::string_view kStartMarks[] = {
      "proc::run(", "Process::start(", "command_transport(", "make_shell_command(", "execvp", "execve",
      "popen(",     "posix_spawn",     "::system("};
  // The mechanisms that start what their callers ask for.
  const std::set<std::string> mechanisms = {"platform/proc/proc.cpp", "platform/mcp/stdio.cpp"};
  std::set<std::string> listed;
  for (const auto& c : child_programs()) {
    EXPECT_TRUE(listed.insert(std::string(c.source)).second) << c.source << " listed twice";
    EXPECT_FALSE(c.program.empty() || c.reads.empty() || c.guard.empty()) << c.source;
  }
  std::set<std::string> seen;
  for (const auto& rel : sources) {
    if (mechanisms.count(rel)) continue;
    auto text = fs::read_file(path::join({src, rel}));
    ASSERT_TRUE(text.ok()) << rel;
    std::string mark;
    for (auto m : kStartMarks)
      if (text->find(m) != std::string::npos) mark = std::string(m);
    if (mark.empty()) continue;
    seen.insert(rel);
    EXPECT_TRUE(listed.count(rel)) << rel << " starts a program (" << mark
                                   << ") but child_programs() does not list it with what it reads of the project";
  }
  for (const auto& l : listed) EXPECT_TRUE(seen.count(l)) << l << " is listed but starts no program";
}

}  // namespace
}  // namespace ruvak::gitrun
