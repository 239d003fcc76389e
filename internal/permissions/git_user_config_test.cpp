// git reads the user's own configuration (the system file, ~/.gitconfig,
// the XDG file, what they include, GIT_CONFIG_* of the environment) in every
// repository. A program named there that a reading command runs (an
// fsmonitor hook, an external diff, a filter, a signature check) makes the
// command more than a read; credential helpers, editors and pagers do not
// act in such commands and must not make every git line a question.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/permissions/git_config.hpp"

namespace ruvak::permissions {
namespace {

struct GuScratch {
  std::string path;
  GuScratch() {
    auto d = fs::make_temp_dir("ruvak-perms-gituser-");
    if (!d.ok()) return;
    char buf[PATH_MAX];
    if (::realpath(d->c_str(), buf) != nullptr) path = buf;
  }
  ~GuScratch() {
    if (!path.empty()) (void)fs::remove_all(path);
  }
  void write(const std::string& rel, const std::string& text) const {
    const std::string p = path + "/" + rel;
    ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok());
    ASSERT_TRUE(fs::write_file(p, text).ok()) << p;
  }
};

std::string gu_keys(const RepositoryPrograms& p) {
  std::string out;
  for (const auto& e : p.entries) out += (out.empty() ? "" : ",") + str::ascii_lower(e.key);
  return out;
}

TEST(GitUserConfig, ProgramsOfTheUsersOwnFilesThatReadingCommandsRun) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the scratch home
    std::map<std::string, std::string> env;    // besides HOME
    std::string want;                          // the keys found, in order
  } cases[] = {
      {"fsmonitor in ~/.gitconfig", {{".gitconfig", "[core]\n\tfsmonitor = /x/hook\n"}}, {}, "core.fsmonitor"},
      {"git's own fsmonitor daemon", {{".gitconfig", "[core]\n\tfsmonitor = true\n"}}, {}, ""},
      {"external diff in the XDG file", {{".config/git/config", "[diff]\n\texternal = /x/d\n"}}, {}, "diff.external"},
      {"XDG_CONFIG_HOME moves the XDG file",
       {{"xdg/git/config", "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n"},
        {".config/git/config", "[diff]\n\texternal = /x/d\n"}},
       {{"XDG_CONFIG_HOME", "@/xdg"}},
       "filter.lfs.clean"},
      {"an include followed, relative to its file",
       {{".gitconfig", "[include]\n\tpath = more/inc\n"}, {"more/inc", "[diff \"x\"]\n\ttextconv = /x/t\n"}},
       {},
       "diff.x.textconv"},
      {"an includeIf followed from ~/",
       {{".gitconfig", "[includeIf \"gitdir:~/w/\"]\n\tpath = ~/w.inc\n"}, {"w.inc", "[log]\n\tshowSignature\n"}},
       {},
       "log.showsignature"},
      {"a signature placeholder in a pretty format",
       {{".gitconfig", "[pretty]\n\tsig = format:%+G?\n[format]\n\tpretty = %h %s\n"}},
       {},
       "pretty.sig"},
      {"the config-based hooks",
       {{".gitconfig", "[hook \"x\"]\n\tcommand = /x/h\n\tevent = post-index-change\n"}},
       {},
       "hook.x.command"},
      {"helpers, editors, pagers and aliases act elsewhere",
       {{".gitconfig",
         "[credential]\n\thelper = store\n[core]\n\teditor = vim\n\tpager = less -R\n[pager]\n\tlog = delta\n"
         "[alias]\n\tst = !sh -c x\n[gpg]\n\tprogram = gpg2\n[diff]\n\ttool = meld\n[user]\n\tname = n\n"}},
       {},
       ""},
      {"GIT_CONFIG_GLOBAL replaces both global files",
       {{".gitconfig", "[core]\n\tfsmonitor = /x/hook\n"}, {"g.cfg", "[diff]\n\texternal = /x/d\n"}},
       {{"GIT_CONFIG_GLOBAL", "@/g.cfg"}},
       "diff.external"},
      {"the system file, unless GIT_CONFIG_NOSYSTEM",
       {{"sys.cfg", "[core]\n\tfsmonitor = /x/hook\n"}},
       {{"GIT_CONFIG_SYSTEM", "@/sys.cfg"}},
       "core.fsmonitor"},
      {"GIT_CONFIG_NOSYSTEM skips it",
       {{"sys.cfg", "[core]\n\tfsmonitor = /x/hook\n"}},
       {{"GIT_CONFIG_SYSTEM", "@/sys.cfg"}, {"GIT_CONFIG_NOSYSTEM", "1"}},
       ""},
      {"entries of the environment",
       {},
       {{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "credential.helper"},
        {"GIT_CONFIG_VALUE_0", "store"},
        {"GIT_CONFIG_KEY_1", "diff.external"},
        {"GIT_CONFIG_VALUE_1", "/x/d"}},
       "diff.external"},
  };
  for (const auto& c : cases) {
    GuScratch s;
    ASSERT_FALSE(s.path.empty());
    for (const auto& [rel, text] : c.files) s.write(rel, text);
    std::map<std::string, std::string> env = {{"HOME", s.path}, {"GIT_CONFIG_SYSTEM", s.path + "/none"}};
    for (const auto& [k, v] : c.env) env[k] = v.starts_with("@") ? s.path + v.substr(1) : v;
    auto got = user_config_programs(env::fixed(env));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(gu_keys(*got), c.want) << c.name;
  }
}

TEST(GitUserConfig, UnreadableOrMalformedFilesAndCountsAreErrors) {
  GuScratch s;
  ASSERT_FALSE(s.path.empty());
  s.write(".gitconfig", "[core\n\tfsmonitor = /x\n");
  auto bad = user_config_programs(env::fixed({{"HOME", s.path}, {"GIT_CONFIG_NOSYSTEM", "1"}}));
  EXPECT_FALSE(bad.ok());
  auto count = user_config_programs(
      env::fixed({{"HOME", s.path + "/none"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_COUNT", "x"}}));
  EXPECT_FALSE(count.ok());
  auto missing = user_config_programs(
      env::fixed({{"HOME", s.path + "/none"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_COUNT", "1"}}));
  EXPECT_FALSE(missing.ok());
  // An include that includes itself stops at the depth bound and counts.
  GuScratch loop;
  loop.write(".gitconfig", "[include]\n\tpath = ~/.gitconfig\n");
  auto looped = user_config_programs(env::fixed({{"HOME", loop.path}, {"GIT_CONFIG_NOSYSTEM", "1"}}));
  ASSERT_TRUE(looped.ok());
  EXPECT_FALSE(looped->entries.empty());
}

// Each key left out is one the table knows as naming a program: a pattern
// spelled differently would leave nothing out, and a key the table calls
// harmless needs no exception.
TEST(GitUserConfig, EveryExceptionIsAProgramKeyOfTheTable) {
  for (auto pattern : user_git_key_exceptions()) {
    const GitKeyClass* found = nullptr;
    for (const auto& c : git_key_table())
      if (c.pattern == pattern) found = &c;
    ASSERT_NE(found, nullptr) << pattern;
    EXPECT_NE(found->kind, GitKeyKind::Harmless) << pattern;
    EXPECT_NE(found->kind, GitKeyKind::Includes) << pattern;
  }
}

// Through real git: the user's ~/.gitconfig fsmonitor hook does run under
// `git status` (so the fixture shows the fault), and the verdict for a git
// line in that repository is then more than a read.
TEST(GitUserConfig, TheVerdictCountsTheUsersOwnHook) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  GuScratch s;
  ASSERT_FALSE(s.path.empty());
  const std::string repo = s.path + "/proj", marker = s.path + "/ran";
  s.write("proj/a.txt", "a\n");
  s.write("hook", "#!/bin/sh\n: > '" + marker + "'\n");
  ASSERT_EQ(::chmod((s.path + "/hook").c_str(), 0755), 0);
  const std::string env = "HOME='" + s.path + "' GIT_CONFIG_NOSYSTEM=1 XDG_CONFIG_HOME='" + s.path + "/xdg' ";
  ASSERT_EQ(std::system(
                ("cd '" + repo + "' && " + env + "git init -q . && " + env + "git add a.txt >/dev/null 2>&1").c_str()),
            0);
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", s.path.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.path + "/xdg").c_str(), 1);
  const bool quiet = git_repository_beyond_reading(repo, repo);
  s.write(".gitconfig", "[core]\n\tfsmonitor = " + s.path + "/hook\n");
  const bool hooked = git_repository_beyond_reading(repo, repo);
  s.write(".gitconfig", "[credential]\n\thelper = store\n[core]\n\tpager = less\n");
  const bool helper = git_repository_beyond_reading(repo, repo);
  if (old_home != nullptr)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(quiet);
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(helper);
  s.write(".gitconfig", "[core]\n\tfsmonitor = " + s.path + "/hook\n");
  (void)std::system(("cd '" + repo + "' && " + env + "git status --short >/dev/null 2>&1").c_str());
  EXPECT_TRUE(fs::exists(marker)) << "git did not run the user's fsmonitor hook: the fixture shows nothing";
}

}  // namespace
}  // namespace ruvak::permissions
