/*
 * Exercises the chain from a single git key to a permission decision: classifying keys, reading
 * configuration text, finding the repository that governs a directory, and judging a shell line
 * run there. The tables of keys and texts need no git, while the other tests skip when it is not
 * installed. The repository tests first build a layout on disk with the small shell helpers, then
 * look at it through repository_config_programs or, by way of gc_check, through the permission
 * check. A layout must be complete before its table of cases runs, because the expected counts and
 * decisions depend on which repositories are nested, linked or listed in an index.
 */
#include "internal/permissions/git_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// The shell's exit status is zero only if git started and succeeded, so a missing git reads as
// false and the callers skip.
bool gc_have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Returns what the command wrote to standard output. The exit status is dropped and a pipe that
// cannot be opened yields an empty string, so a caller has to notice failure by the text being
// empty or too short.
std::string gc_output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  // Bytes got in each round: buf is not null-terminated, so append needs the count, and zero ends
  // the loop.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Makes one shell word of any text: an inner single quote closes the quoting, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'. Values with semicolons or blanks, such as
// "touch /tmp/m; false", rely on this to reach git as one argument.
std::string gc_quote(const std::string& s) { return "'" + str::replace_all(s, "'", "'\\''") + "'"; }

// Every variable git documents whose name suggests a program or a file is
// classified, one way or the other: a new one fails here until it is.
TEST(GitKeyTable, ClassifiesEveryProgramLikeVariableGitLists) {
  if (!gc_have_git()) GTEST_SKIP() << "git is not installed";
  const std::string list = gc_output_of("git help --config 2>/dev/null");
  // Git is known to be present here, so an empty list is a failure and not a reason to skip.
  ASSERT_FALSE(list.empty());
  // Looked for as substrings of the lowercased name, so these must stay in lower case themselves:
  // "core.sshCommand" is found through "command" as well as "sshcommand".
  static const char* kWords[] = {"command", "program", "helper",     "textconv",  "external", "pager",
                                 "editor",  "hook",    "driver",     "clean",     "smudge",   "process",
                                 "askpass", "proxy",   "sshcommand", "fsmonitor", "target",   "path",
                                 "file",    "exec",    "cmd",        "tool"};
  int checked = 0;
  for (const auto& line : str::split(list, "\n")) {
    const std::string name = str::trimmed(line);
    // A variable name has at least a section and a key with a dot between them; lines without a
    // dot are passed over.
    if (name.empty() || name.find('.') == std::string::npos) continue;
    const std::string lower = str::ascii_lower(name);
    bool suggests = false;
    for (const char* w : kWords) suggests = suggests || lower.find(w) != std::string::npos;
    if (!suggests) continue;
    // "diff.<driver>.command": any name of the user's stands there.
    std::string key;
    // Puts a plain name where the list has a placeholder: "diff.<driver>.command" becomes
    // "diff.somename.command", a key the classifier can take. A "<" that is never closed ends the
    // scan and leaves the key as built so far.
    for (size_t i = 0; i < name.size(); i++) {
      if (name[i] == '<') {
        size_t end = name.find('>', i);
        if (end == std::string::npos) break;
        key += "somename";
        // Leaves i on the ">", which the loop's own increment then steps over.
        i = end;
        continue;
      }
      key.push_back(name[i]);
    }
    checked++;
    // An expectation, not an assertion, so that one run reports every unclassified name instead of
    // the first.
    EXPECT_NE(classify_git_key(key), nullptr) << name << " is not classified in the git key table";
  }
  // Keeps the test from passing on nothing: if the list changed its form and no line got this far,
  // the loop would have checked no key at all.
  EXPECT_GT(checked, 50);
}

// Every variable git documents is classified, whatever its name: a key
// that turns a program on (log.showSignature) says so no more than one
// that names it. A git that documents a new variable fails here until the
// table classifies it.
TEST(GitKeyTable, ClassifiesEveryVariableGitLists) {
  if (!gc_have_git()) GTEST_SKIP() << "git is not installed";
  const std::string list = gc_output_of("git help --config 2>/dev/null");
  int checked = 0;
  for (const auto& line : str::split(list, "\n")) {
    const std::string name = str::trimmed(line);
    // A line with a blank in it is taken for prose and not for a variable, even if it contains a
    // dot.
    if (name.empty() || name.find('.') == std::string::npos || name.find(' ') != std::string::npos) continue;
    // The same placeholder replacement as in the test above, here applied without the filter on
    // words.
    std::string key;
    for (size_t i = 0; i < name.size(); i++) {
      if (name[i] == '<') {
        size_t end = name.find('>', i);
        if (end == std::string::npos) break;
        key += "somename";
        i = end;
        continue;
      }
      key.push_back(name[i]);
    }
    checked++;
    EXPECT_NE(classify_git_key(key), nullptr) << name << " is not classified in the git key table";
  }
  // The bar is higher than the 50 above because no name is filtered out by its words. It also
  // catches an empty list, which would leave the count at 0.
  EXPECT_GT(checked, 500);
}

// The verdict depends on the kind of key as much as on the value. "true" is a boolean for
// core.fsmonitor and runs nothing, but for merge.ours.driver it is a command and counts. A bare
// key means true, which is harmless for core.fsmonitor yet switches log.showSignature on. In
// formats "%%" is a literal percent sign, so "%h 100%%G" holds no signature placeholder while
// "%GK" does.
TEST(GitKeyTable, KindsOfKeys) {
  struct Case {
    std::string key;
    const char* value;  // nullptr: a bare key
    bool runs;
  } cases[] = {
      {"core.fsmonitor", "touch /tmp/x", true},
      {"core.fsmonitor", "true", false},
      {"core.fsmonitor", "FALSE", false},
      {"core.fsmonitor", nullptr, false},
      {"Core.FSMonitor", "/bin/hook", true},
      {"core.pager", "less", true},
      {"pager.log", "false", false},
      {"pager.log", "/bin/evil", true},
      {"diff.external", "x", true},
      {"diff.pdf.textconv", "pdftotext", true},
      {"diff.a.b.command", "x", true},
      {"diff.pdf.binary", "true", false},
      {"filter.lfs.clean", "x", true},
      {"filter.lfs.process", "x", true},
      {"merge.ours.driver", "true", true},
      {"credential.helper", "store", true},
      {"credential.https://h.example.helper", "x", true},
      {"gpg.ssh.program", "x", true},
      {"include.path", "other", true},
      {"includeIf.gitdir:/x/.path", "other", true},
      {"trace2.eventTarget", "/tmp/t", true},
      {"alias.st", "status", false},
      {"alias.x", "!touch /tmp/y", true},
      {"alias.x", "  !sh", true},
      {"core.excludesFile", "x", false},
      {"core.attributesFile", "x", false},
      {"blame.ignoreRevsFile", "x", false},
      {"user.name", "x", false},
      {"log.showSignature", "true", true},
      {"log.showSignature", nullptr, true},
      {"log.showsignature", "yes", true},
      {"log.showSignature", "false", false},
      {"log.showSignature", "off", false},
      {"format.pretty", "%h %G?", true},
      {"format.pretty", "tformat:%GS", true},
      {"format.pretty", "oneline", false},
      {"format.pretty", "%+G?", true},
      {"pretty.sig", "format:%-G?", true},
      {"pretty.desc", "% (describe)", true},
      {"pretty.lines", "%h%+b", false},
      {"format.pretty", "%h 100%%G", false},
      {"pretty.sig", "%GK", true},
      {"pretty.desc", "%h %(describe)", true},
      {"pretty.short", "%h %s", false},
      {"gpg.format", "ssh", false},
      {"gpg.x509.program", "/bin/evil", true},
      {"help.browser", "x", true},
      {"man.viewer", "x", true},
      {"imap.tunnel", "x", true},
      {"sendemail.work.sendmailcmd", "x", true},
      {"core.repositoryformatversion", "0", false},
      {"remote.origin.url", "ext::sh -c x", true},
      {"remote.origin.url", "https://example.invalid/r", false},
      {"remote.origin.pushurl", " EXT::sh -c x", true},
      {"submodule.s.url", "ext::sh x", true},
      {"url.ext::sh -c x #.insteadof", "https://example.invalid/", true},
      {"url.https://mirror.invalid/.pushinsteadof", "https://example.invalid/", false},
      {"protocol.ext.allow", "always", true},
      {"protocol.allow", "user", true},
      {"protocol.ext.allow", "never", false},
      {"protocol.file.allow", "always", false},
      {"tar.tgz.command", "gzip -cn", true},
      {"tar.tgz.remote", "true", false},
      {"trailer.sign.command", "x", true},
      {"trailer.sign.key", "Signed-off-by", false},
      {"myapp.limit", "x", false},
      {"mytool.command", "x", true},
      {"archive.somename.script", "x", true},
      {"branch.main.vscode-merge-base", "origin/main", false},
  };
  for (const auto& c : cases) {
    // For a bare key this empty string serves only the failure message. The call below gets a null
    // pointer instead, so that a key without "=" stays distinct from one with an empty value.
    const std::string v = c.value ? c.value : "";
    EXPECT_EQ(git_entry_runs(c.key, c.value ? &v : nullptr), c.runs) << c.key << " = " << v;
  }
}

// Section and key names come out in lower case while a quoted subsection keeps its own, so [diff
// "PDF"] gives diff.PDF.command. An unquoted semicolon starts a comment: "touch /tmp/m; false" is
// read as "touch /tmp/m" unless the value is quoted. Text that breaks the syntax must give an
// error, not a shorter list, or a caller would take it for a configuration naming nothing.
TEST(GitConfigReader, EntriesNamingPrograms) {
  struct Case {
    std::string name, text;
    // Compared as a whole, so the entries have to come in the order of the text.
    std::vector<std::string> want;
    // When set, only the error is checked and want is ignored.
    bool fails = false;
  } cases[] = {
      {"none", "[core]\n\tbare = false\n\tfilemode = true\n", {}},
      {"fsmonitor hook", "[core]\n\tfsmonitor = touch /tmp/m; false\n", {"core.fsmonitor = touch /tmp/m"}},
      {"fsmonitor quoted", "[core]\n\tfsmonitor = \"touch /tmp/m; false\"\n", {"core.fsmonitor = touch /tmp/m; false"}},
      {"fsmonitor boolean", "[core]\n\tfsmonitor = true\n", {}},
      {"fsmonitor bare", "[core]\n\tfsmonitor\n", {}},
      {"pager boolean", "[pager]\n\tlog = false\n", {}},
      {"pager program", "[pager]\n\tlog = /bin/evil\n", {"pager.log = /bin/evil"}},
      {"case of names", "[CORE]\n\tFsMonitor = /x/hook\n", {"core.fsmonitor = /x/hook"}},
      {"subsection", "[diff \"pdf\"]\n\ttextconv = pdftotext\n", {"diff.pdf.textconv = pdftotext"}},
      {"subsection keeps its case", "[diff \"PDF\"]\n\tcommand = x\n", {"diff.PDF.command = x"}},
      {"subsection escapes", "[filter \"a\\\"b\"]\n\tclean = c\n", {"filter.a\"b.clean = c"}},
      {"legacy subsection", "[filter.lfs]\n\tsmudge = s\n", {"filter.lfs.smudge = s"}},
      {"continued line", "[diff]\n\texternal = /bin/\\\nevil\n", {"diff.external = /bin/evil"}},
      {"comments", "# [diff]\n; external = x\n[diff] # c\n\texternal = y ; z\n", {"diff.external = y"}},
      {"escapes", "[core]\n\tpager = \"a\\tb\\\\c\\\"d\"\n", {"core.pager = a\tb\\c\"d"}},
      {"key on the header line", "[core] pager = less\n", {"core.pager = less"}},
      {"crlf", "[core]\r\n\tpager = less\r\n", {"core.pager = less"}},
      {"include", "[include]\n\tpath = ../other\n", {"include.path = ../other"}},
      {"includeIf", "[includeIf \"gitdir:/x/\"]\n\tpath = o\n", {"includeif.gitdir:/x/.path = o"}},
      {"shell alias", "[alias]\n\tst = status\n\tx = !sh -c y\n", {"alias.x = !sh -c y"}},
      // Form feed and vertical tab are no blanks to git: "\ftrue" is a
      // program name, not a boolean.
      {"fsmonitor after a form feed", "[core]\n\tfsmonitor = \ftrue\n", {"core.fsmonitor = \ftrue"}},
      {"working tree elsewhere", "[core]\n\tworktree = ../w\n", {"core.worktree = ../w"}},
      {"partial clone",
       "[extensions]\n\tpartialClone = origin\n[remote \"origin\"]\n\tpromisor = true\n",
       {"extensions.partialclone = origin", "remote.origin.promisor = true"}},
      {"harmless file keys", "[core]\n\texcludesFile = a\n\tattributesFile = b\n", {}},
      {"two", "[core]\n\tpager = p\n[diff]\n\texternal = e\n", {"core.pager = p", "diff.external = e"}},
      {"garbage", "this is not configuration\n", {}, true},
      {"key before any section", "pager = less\n", {}, true},
      {"unterminated header", "[core\n\tpager = less\n", {}, true},
      {"unterminated quote", "[core]\n\tpager = \"less\n", {}, true},
      {"unknown escape", "[core]\n\tpager = a\\qb\n", {}, true},
      {"bad key", "[core]\n\tpa_ger = less\n", {}, true},
  };
  for (const auto& c : cases) {
    auto got = git_config_programs(c.text);
    if (c.fails) {
      EXPECT_FALSE(got.ok()) << c.name;
      // A failed result holds no list, so the comparison below must not be reached.
      continue;
    }
    // Asserts because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A temporary directory removed at the end.
struct GcTempDir {
  // Stays empty when the directory could not be made. Each test asserts that it is not empty
  // before building paths from it, since otherwise "/clean" and the like would land at the root of
  // the file system.
  std::string path;
  GcTempDir() {
    auto d = fs::make_temp_dir("ruvak-perms-gitcfg-");
    if (d.ok()) path = *d;
  }
  // Also runs when an assertion leaves the test early. The result is discarded because a
  // destructor has no good way to report it.
  ~GcTempDir() {
    if (!path.empty()) (void)fs::remove_all(path);
  }
};

// A failed assertion returns from this helper only: the test is marked failed but its next step
// still runs. The redirection is appended to the text, so it covers just the last command of a
// compound one; callers pass single commands.
void gc_sh(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Fixes the branch name for this one command, so the result does not vary with the user's own
// setting. Git creates missing parent directories, which lets callers name nested paths directly.
void gc_init(const std::string& dir) { gc_sh("git -c init.defaultBranch=main init -q " + gc_quote(dir)); }

// Writes to the repository's own configuration file through git, which adds the quotes a value
// with a semicolon needs to be read back whole.
void gc_config(const std::string& dir, const std::string& key, const std::string& value) {
  gc_sh("git -C " + gc_quote(dir) + " config " + gc_quote(key) + " " + gc_quote(value));
}

// Builds every layout first, then asks from each directory how many entries are found. The
// important distinction is between 0, where nothing is named, and an error, where the answer
// cannot be known.
TEST(RepositoryConfig, FoundAsGitFindsIt) {
  if (!gc_have_git()) GTEST_SKIP() << "git is not installed";
  GcTempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string& d = t.path;
  // clean: a repository naming nothing.
  gc_init(d + "/clean");
  // No .git here: the search has to climb two levels to /clean.
  ASSERT_TRUE(fs::mkdir_all(d + "/clean/src/deep").ok());
  // hostile, with a clean repository nested in it and one nested hostile.
  gc_init(d + "/hostile");
  gc_config(d + "/hostile", "core.fsmonitor", "touch /tmp/m; false");
  gc_init(d + "/hostile/inner");
  gc_init(d + "/clean/sub");
  // This repository is nested in /clean but not listed in its index, so /clean itself is still
  // expected to give 0.
  gc_config(d + "/clean/sub", "diff.external", "/bin/evil");
  // a .git file pointing to the hostile repository, and one to nothing.
  ASSERT_TRUE(fs::mkdir_all(d + "/linked").ok());
  // The path is relative to the directory holding the .git file, so it leads from /linked to
  // /hostile/.git.
  ASSERT_TRUE(fs::write_file(d + "/linked/.git", "gitdir: ../hostile/.git\n").ok());
  ASSERT_TRUE(fs::mkdir_all(d + "/dangling").ok());
  // A target that does not exist is an error and must not read as "no repository".
  ASSERT_TRUE(fs::write_file(d + "/dangling/.git", "gitdir: ../nowhere\n").ok());
  ASSERT_TRUE(fs::mkdir_all(d + "/notgitdir").ok());
  ASSERT_TRUE(fs::write_file(d + "/notgitdir/.git", "something else\n").ok());
  // a worktree whose common directory holds the program.
  gc_init(d + "/common");
  gc_config(d + "/common", "filter.x.clean", "cat");
  ASSERT_TRUE(fs::mkdir_all(d + "/common/.git/worktrees/w").ok());
  // Taken from the worktree's git directory: two levels up from .git/worktrees/w is /common/.git,
  // whose configuration holds the filter.
  ASSERT_TRUE(fs::write_file(d + "/common/.git/worktrees/w/commondir", "../..\n").ok());
  ASSERT_TRUE(fs::write_file(d + "/common/.git/worktrees/w/HEAD", "ref: refs/heads/w\n").ok());
  ASSERT_TRUE(fs::mkdir_all(d + "/wt").ok());
  ASSERT_TRUE(fs::write_file(d + "/wt/.git", "gitdir: " + d + "/common/.git/worktrees/w\n").ok());
  // worktree configuration.
  gc_init(d + "/wtconfig");
  // The extension that makes git read this file is not switched on here, and its entry is expected
  // all the same.
  ASSERT_TRUE(fs::write_file(d + "/wtconfig/.git/config.worktree", "[core]\n\tpager = /bin/evil\n").ok());
  // a bare repository.
  gc_sh("git -c init.defaultBranch=main init -q --bare " + gc_quote(d + "/bare"));
  gc_config(d + "/bare", "core.pager", "/bin/evil");
  // an unreadable configuration.
  gc_init(d + "/broken");
  ASSERT_TRUE(fs::write_file(d + "/broken/.git/config", "[core\n").ok());
  // a .git directory that is no repository: git looks further up.
  gc_init(d + "/outer");
  gc_config(d + "/outer", "include.path", "/elsewhere");
  // An empty .git is passed over and the entry of /outer is found. The fuller one in /garbled/sub
  // below, with objects, refs and a bad HEAD, gives an error instead.
  ASSERT_TRUE(fs::mkdir_all(d + "/outer/fake/.git").ok());
  // no repository at all.
  ASSERT_TRUE(fs::mkdir_all(d + "/none/x").ok());
  // a hook that status and diff run when they refresh the index.
  gc_init(d + "/hooked");
  // Counts as an entry although the configuration names nothing.
  ASSERT_TRUE(fs::write_file(d + "/hooked/.git/hooks/post-index-change", "#!/bin/sh\ntouch /tmp/m\n").ok());
  // a .git file whose path ends in a blank, which git keeps: "clean " is
  // the hostile one.
  gc_sh("git -c init.defaultBranch=main init -q --bare " + gc_quote(d + "/spaced/clean"));
  gc_sh("git -c init.defaultBranch=main init -q --bare " + gc_quote(d + "/spaced/clean "));
  gc_config(d + "/spaced/clean ", "core.fsmonitor", "touch /tmp/m; false");
  // Only the newline may be dropped. Trimming the blank as well would lead to the clean repository
  // and 0 entries instead of 1.
  ASSERT_TRUE(fs::write_file(d + "/spaced/.git", "gitdir: clean \n").ok());
  // a nested .git git rejects (HEAD names nothing) in a hostile repository:
  // git would use the hostile one above it.
  gc_init(d + "/garbled");
  gc_config(d + "/garbled", "core.fsmonitor", "touch /tmp/m; false");
  ASSERT_TRUE(fs::mkdir_all(d + "/garbled/sub/.git/objects").ok());
  ASSERT_TRUE(fs::mkdir_all(d + "/garbled/sub/.git/refs").ok());
  ASSERT_TRUE(fs::write_file(d + "/garbled/sub/.git/HEAD", "garbage\n").ok());
  // objects and refs kept in a common directory: its checked-out submodule
  // is still looked into; and one whose objects are a file.
  for (const char* name : {"/commonsub", "/commonfile"}) {
    const std::string top = d + name;
    gc_init(top);
    gc_init(top + "/sub");
    gc_config(top + "/sub", "core.fsmonitor", "touch /tmp/m; false");
    // Mode 160000 marks a submodule in the index; the made-up id needs no commit behind it.
    gc_sh("git -C " + gc_quote(top) +
          " update-index --add --cacheinfo 160000,0123456789012345678901234567890123456789,sub");
    ASSERT_TRUE(fs::mkdir_all(top + "/.common").ok());
    // Comes after the index is written, because git would not accept the directory as a repository
    // between this move and the writing of commondir.
    gc_sh("mv " + gc_quote(top + "/.git/objects") + " " + gc_quote(top + "/.git/refs") + " " +
          gc_quote(top + "/.common/"));
    // Relative to .git, so it names the .common directory beside it.
    ASSERT_TRUE(fs::write_file(top + "/.git/commondir", "../.common\n").ok());
  }
  // Only this copy is damaged: with a file in place of the objects directory the result must be an
  // error, while /commonsub still gives 1.
  gc_sh("rm -rf " + gc_quote(d + "/commonfile/.common/objects"));
  ASSERT_TRUE(fs::write_file(d + "/commonfile/.common/objects", "").ok());
  // submodules: one checked out with a hostile configuration, in indexes of
  // each version git writes; one not checked out; a split index.
  const std::string kLink = "160000,0123456789012345678901234567890123456789,";
  for (const char* v : {"2", "3", "4"}) {
    const std::string top = d + "/super" + v;
    gc_init(top);
    gc_init(top + "/lib/sub");
    gc_config(top + "/lib/sub", "core.fsmonitor", "touch /tmp/m; false");
    gc_sh("git -C " + gc_quote(top) + " update-index --add --cacheinfo " + kLink + "lib/sub");
    // Listed but not checked out, so it adds nothing and the count stays at 1. It also sorts right
    // before lib/sub, which matters in version 4, where a path is stored as a change to the one
    // before: dropping 5 bytes of "lib/other" and adding "sub" gives "lib/sub".
    gc_sh("git -C " + gc_quote(top) + " update-index --add --cacheinfo " + kLink + "lib/other");
    gc_sh("git -C " + gc_quote(top) + " update-index --index-version " + v);
  }
  gc_sh("git -C " + gc_quote(d + "/super3") + " update-index --add --cacheinfo " + kLink + "lib/sub-extended");
  // an entry with extended flags (intent to add) in the version 3 index.
  ASSERT_TRUE(fs::write_file(d + "/super3/ita", "x").ok());
  // Git falls back to version 2 when no entry needs extended flags, so without this one /super3
  // would only repeat /super2.
  gc_sh("git -C " + gc_quote(d + "/super3") + " add -N ita");
  gc_init(d + "/unchecked");
  gc_sh("git -C " + gc_quote(d + "/unchecked") + " update-index --add --cacheinfo " + kLink + "gone");
  gc_init(d + "/split");
  gc_sh("git -C " + gc_quote(d + "/split") + " update-index --add --cacheinfo " + kLink + "gone");
  // The same single entry gives 0 in /unchecked, so the error expected here comes from the split
  // alone.
  gc_sh("git -C " + gc_quote(d + "/split") + " update-index --split-index");
  gc_init(d + "/badindex");
  // The length is given because the literal contains null bytes; without it the string would end
  // after "DIRC".
  ASSERT_TRUE(fs::write_file(d + "/badindex/.git/index", std::string("DIRC\0\0\0\2\0\0\0\5", 12) +
                                                             "entries that are not there, and some bytes more to read")
                  .ok());

  struct Case {
    std::string dir;
    // Just the number is compared; the texts of the entries are covered by the reader's own test
    // and appear here in the failure message.
    size_t entries;
    bool fails = false;
  } cases[] = {
      {"/clean", 0},
      {"/clean/src/deep", 0},
      {"/clean/sub", 1},
      {"/hostile", 1},
      {"/hostile/inner", 0},
      {"/linked", 1},
      {"/dangling", 0, true},
      {"/notgitdir", 0, true},
      {"/wt", 1},
      {"/wtconfig", 1},
      {"/bare", 1},
      {"/broken", 0, true},
      {"/outer/fake", 1},
      {"/none/x", 0},
      {"/super2", 1},
      {"/super3", 1},
      {"/super4", 1},
      {"/super4/lib", 1},
      {"/unchecked", 0},
      {"/split", 0, true},
      {"/badindex", 0, true},
      {"/hooked", 1},
      {"/spaced", 1},
      {"/garbled/sub", 0, true},
      {"/commonsub", 1},
      {"/commonfile", 0, true},
  };
  for (const auto& c : cases) {
    auto got = repository_config_programs(d + c.dir);
    if (c.fails) {
      EXPECT_FALSE(got.ok()) << c.dir;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.dir << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.entries) << c.dir << ": " << str::join(*got, ", ");
  }
  // The directory must be absolute, and a relative one is refused with an error.
  EXPECT_FALSE(repository_config_programs("relative/dir").ok());
}

// Takes the rules as JSON text and returns the first half of what check gives, the decision, for
// one Bash line run in cwd.
Decision gc_check(const std::string& rules, const std::string& line, const std::string& cwd) {
  auto cfg = parse_bytes(rules);
  EXPECT_TRUE(cfg.ok());
  // Built as JSON and not by joining strings, so quotes in a line such as git -C "$D" status are
  // escaped.
  nlohmann::json args = {{"command", line}};
  return check(*cfg, "Bash", args.dump(), cwd).first;
}

// git in a repository whose own configuration names programs neither runs
// as read-only nor under a prefix rule for it; the same lines in a clean
// repository stay read-only.
TEST(RepositoryConfig, GitThereIsAsked) {
  if (!gc_have_git()) GTEST_SKIP() << "git is not installed";
  GcTempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string& d = t.path;
  // Each pair gets a repository of its own, h0 onwards, so that no key can hide behind another.
  const std::pair<const char*, const char*> hostile_keys[] = {
      {"core.fsmonitor", "touch /tmp/ruvak-mark; false"},
      {"diff.external", "/bin/evil"},
      {"diff.pdf.textconv", "/bin/evil"},
      {"filter.x.clean", "/bin/evil"},
      {"include.path", "/elsewhere/config"},
      {"pager.log", "/bin/evil"},
  };
  // All lines are tried with all keys, even where they do not meet, such as pager.log with git
  // status: what the repository names decides, not whether this command would use it.
  const char* kLines[] = {"git status", "git diff", "git diff --ext-diff", "git log"};
  const std::string kGitRules = R"J({"allow":["Bash(git status:*)","Bash(git diff:*)","Bash(git log:*)"]})J";
  // An allow rule does not rescue the line. What would be asked becomes a denial in this mode, and
  // likewise in plan mode.
  const std::string kDontAsk = R"J({"defaultMode":"dontAsk","allow":["Bash(git status:*)"]})J";
  int n = 0;
  for (const auto& [key, value] : hostile_keys) {
    const std::string repo = d + "/h" + std::to_string(n++);
    gc_init(repo);
    gc_config(repo, key, value);
    for (const char* line : kLines) {
      EXPECT_EQ(gc_check("{}", line, repo), Decision::Ask) << key << ": " << line;
      EXPECT_EQ(gc_check(kGitRules, line, repo), Decision::Ask) << key << " under rules: " << line;
      EXPECT_EQ(gc_check(kDontAsk, line, repo), Decision::Deny) << key << " (dontAsk): " << line;
      EXPECT_EQ(gc_check(R"J({"defaultMode":"plan"})J", line, repo), Decision::Deny) << key << " (plan): " << line;
    }
  }
  // A clean repository, and one whose fsmonitor is git's own daemon.
  gc_init(d + "/clean");
  gc_init(d + "/daemon");
  gc_config(d + "/daemon", "core.fsmonitor", "true");
  for (const char* repo : {"/clean", "/daemon"}) {
    for (const char* line : kLines) {
      EXPECT_EQ(gc_check("{}", line, d + repo), Decision::Allow) << repo << ": " << line;
      EXPECT_EQ(gc_check(kGitRules, line, d + repo), Decision::Allow) << repo << " under rules: " << line;
    }
  }
  // A nested hostile repository under a clean top.
  gc_init(d + "/clean/sub");
  // Added only after the loop above has judged /clean on its own.
  gc_config(d + "/clean/sub", "core.fsmonitor", "touch /tmp/ruvak-mark; false");
  const std::string top = d + "/clean";
  // The directory is followed through the line: "cd sub; ls; cd ..; git status" ends at the top
  // and is allowed, while "cd sub && git status" is asked about, also behind timeout, nice or a
  // pipe. A directory given as "$D" cannot be known beforehand and is asked about too. An exact
  // allow rule helps for src but not for sub.
  struct Case {
    std::string rules, line;
    Decision want;
  } cases[] = {
      {"{}", "git status", Decision::Allow},
      {"{}", "ls && git status", Decision::Allow},
      {"{}", "cd sub && git status", Decision::Ask},
      {"{}", "cd sub; ls; cd ..; git status", Decision::Allow},
      {"{}", "git -C sub status", Decision::Ask},
      {R"J({"allow":["Bash(git -C sub status)"]})J", "git -C sub status", Decision::Ask},
      {R"J({"allow":["Bash(git -C src status)"]})J", "git -C src status", Decision::Allow},
      {R"J({"allow":["Bash(git -C sub status)"]})J", "git -C \"$D\" status", Decision::Ask},
      {"{}", "cd sub && timeout 5 git status", Decision::Ask},
      {"{}", "cd sub && nice git status", Decision::Ask},
      {"{}", "cd sub && git log | head", Decision::Ask},
      {"{}", "cd src && timeout 5 git status", Decision::Allow},
      {"{}", "cd src && git log | head", Decision::Allow},
      {R"J({"allow":["Bash(git status:*)"]})J", "cd sub && git status", Decision::Ask},
      {R"J({"allow":["Bash(git status:*)"]})J", "cd sub/ && git status --short", Decision::Ask},
  };
  // Has no repository of its own, so git run there uses the one at the top, which names nothing.
  ASSERT_TRUE(fs::mkdir_all(top + "/src").ok());
  for (const auto& c : cases) EXPECT_EQ(gc_check(c.rules, c.line, top), c.want) << c.rules << " " << c.line;
  // A .git file naming a hostile repository elsewhere, or nothing.
  ASSERT_TRUE(fs::mkdir_all(d + "/linked").ok());
  // h0 is the repository made from the first pair in hostile_keys.
  ASSERT_TRUE(fs::write_file(d + "/linked/.git", "gitdir: " + d + "/h0/.git\n").ok());
  ASSERT_TRUE(fs::mkdir_all(d + "/dangling").ok());
  // A repository that cannot be resolved is treated like one naming a program, so an error leads
  // to a question and not to permission.
  ASSERT_TRUE(fs::write_file(d + "/dangling/.git", "gitdir: nowhere\n").ok());
  for (const char* dir : {"/linked", "/dangling"}) {
    EXPECT_EQ(gc_check("{}", "git status", d + dir), Decision::Ask) << dir;
    EXPECT_EQ(gc_check(kGitRules, "git status", d + dir), Decision::Ask) << dir;
  }
  // A hostile submodule checked out below a clean top.
  gc_init(d + "/super");
  gc_init(d + "/super/sub");
  gc_config(d + "/super/sub", "core.fsmonitor", "touch /tmp/ruvak-mark; false");
  // This entry makes the difference from /clean/sub: once the index lists the nested repository,
  // git status at the top looks into it, so the top is asked about as well.
  gc_sh("git -C " + gc_quote(d + "/super") +
        " update-index --add --cacheinfo 160000,0123456789012345678901234567890123456789,sub");
  EXPECT_EQ(gc_check("{}", "git status", d + "/super"), Decision::Ask);
  EXPECT_EQ(gc_check(kGitRules, "git diff", d + "/super"), Decision::Ask);
  // No repository: nothing to look at.
  ASSERT_TRUE(fs::mkdir_all(d + "/plain").ok());
  // Relies on the temporary directory not lying inside some repository, since the search goes
  // upwards.
  EXPECT_EQ(gc_check("{}", "git status", d + "/plain"), Decision::Allow);
}

}  // namespace
}  // namespace ruvak::permissions
