#include "internal/tools/bash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "internal/permissions/match.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/tools.hpp"
#include "tests/support/process.hpp"

namespace ruvak::tools {
namespace {

using namespace std::chrono_literals;

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("bash-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override {
    set_bash_default_timeout(Duration(0));
    set_bash_output_filter(nullptr);
    (void)fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(BashTest, ResultTexts) {
  struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"echo hi", "hi"},
      {"printf 'hello\\n\\n'", "hello"},
      {"true", "(no output)"},
      {"exit 3", "Error: exit status 3"},
      {"kill -9 $$", "Error: signal: killed"},
      // A failure after output is reported, not passed off as a success.
      {"echo out; exit 3", "out\nError: exit status 3"},
      {"echo a; echo b >&2; echo c", "a\nb\nc"},
      {"rm -rf /", "Error: command blocked by safety floor (\"rm -rf /\")"},
      {"rm -rf \"/\"", "Error: command blocked by safety floor (\"rm -rf /\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_bash(Context(), c.line, 0, ""), c.want) << c.line;
}

TEST_F(BashTest, OutputKeepsItsOrderAcrossStreams) {
  std::string want;
  for (int i = 0; i < 200; ++i)
    want += (i ? "\n" : "") + std::string("o") + std::to_string(i) + "\ne" + std::to_string(i);
  EXPECT_EQ(run_bash(Context(), "i=0; while [ $i -lt 200 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done", 0, ""), want);
}

TEST_F(BashTest, WorkingDirectory) {
  EXPECT_EQ(run_bash(Context(), "pwd", 0, dir_), real(dir_));
  EXPECT_EQ(run_bash(Context(), "pwd", 0, dir_ + "/missing"),
            "Error: chdir " + dir_ + "/missing: no such file or directory");
}

TEST_F(BashTest, TimeoutKillsTheProcessGroup) {
  std::string pidfile = dir_ + "/pid";
  std::string line = "echo started; (trap '' TERM; sh -c 'echo $PPID' > " + pidfile + "; sleep 60) & sleep 60";
  auto t0 = Clock::now();
  std::string got = run_bash(Context(), line, 1, "");
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_EQ(got, "Error: command timed out after 1s\nstarted");
  auto pid = fs::read_file(pidfile);
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(test_support::process_gone(static_cast<pid_t>(std::stol(*pid))));
}

TEST_F(BashTest, DefaultTimeout) {
  EXPECT_EQ(bash_default_timeout(), Duration(120s));
  set_bash_default_timeout(1s);
  EXPECT_EQ(run_bash(Context(), "sleep 30", 0, ""), "Error: command timed out after 1s\n");
  EXPECT_EQ(run_bash(Context(), "sleep 30", -5, ""), "Error: command timed out after 1s\n");
  set_bash_default_timeout(Duration(0));
  EXPECT_EQ(bash_default_timeout(), Duration(120s));
  set_bash_default_timeout(Duration(-3s));
  EXPECT_EQ(bash_default_timeout(), Duration(120s));
}

TEST_F(BashTest, BackgroundChildHoldingOutputDoesNotHoldTheRun) {
  // The shell's own status is reported with a note, and the background
  // child does not outlive the run.
  const std::string note = "(output cut off: a background process still held it open after the shell exited)";
  struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"echo hi; sleep 30 & echo $! > " + dir_ + "/pid", "hi\n" + note},
      {"sleep 30 & echo $! > " + dir_ + "/pid; exit 3", "Error: exit status 3\n" + note},
  };
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    EXPECT_EQ(run_bash(Context(), c.line, 0, ""), c.want);
    EXPECT_LT(Clock::now() - t0, 25s);
    auto pid = fs::read_file(dir_ + "/pid");
    ASSERT_TRUE(pid.ok());
    EXPECT_TRUE(test_support::process_gone(static_cast<pid_t>(std::atoi(pid->c_str())))) << c.line;
  }
}

TEST_F(BashTest, BackgroundChildEndsWithTheRun) {
  // A child that let go of the output is ended when the run ends as well.
  EXPECT_EQ(run_bash(Context(), "sleep 30 >/dev/null 2>&1 & echo $! > " + dir_ + "/pid", 0, ""), "(no output)");
  auto pid = fs::read_file(dir_ + "/pid");
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(test_support::process_gone(static_cast<pid_t>(std::atoi(pid->c_str()))));
}

TEST_F(BashTest, CancellingTheCallersContextEndsTheRun) {
  struct Case {
    const char* command;
    const char* want;
  };
  // SIGTERM first; a command that ignores it is killed after the grace.
  // The command marks that it has printed; the cancel waits for the mark, so
  // a slow start on a loaded machine cannot cancel before "before".
  const Case cases[] = {
      {"echo before; : > started; sleep 60", "before\nError: signal: terminated"},
      {"trap '' TERM; echo before; : > started; sleep 60", "before\nError: signal: killed"},
  };
  for (const auto& c : cases) {
    const std::string mark = dir_ + "/started";
    ::unlink(mark.c_str());
    auto [ctx, cancel] = with_cancel(Context());
    std::thread t([c2 = cancel, mark] {
      for (int i = 0; i < 600 && ::access(mark.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(50ms);
      c2();
    });
    EXPECT_EQ(run_bash(ctx, "cd " + dir_ + " && " + c.command, 0, ""), c.want);
    t.join();
  }
}

TEST_F(BashTest, OutputIsCapped) {
  std::string got = run_bash(Context(), "head -c 60000 /dev/zero | tr '\\0' x", 0, "");
  EXPECT_EQ(got, std::string(50000, 'x') + "\n... (truncated at 50000 bytes)");
}

TEST_F(BashTest, LongOutputKeepsItsHeadAndTail) {
  // Megabytes of output: the result is the capped head, and the directory
  // marker at the very end is still found.
  std::string got = run_bash(Context(), "head -c 3000000 /dev/zero | tr '\\0' y", 0, "");
  EXPECT_EQ(got, std::string(50000, 'y') + "\n... (truncated at 50000 bytes)");
  auto [text, dir] = run_bash_interactive(Context(), "head -c 3000000 /dev/zero | tr '\\0' y; echo; cd " + dir_, "", 0);
  EXPECT_EQ(text, std::string(50000, 'y') + "\n... (truncated at 50000 bytes)");
  EXPECT_EQ(dir, real(dir_));
}

TEST_F(BashTest, Truncate) {
  EXPECT_EQ(truncate(std::string(50000, 'a')), std::string(50000, 'a'));
  EXPECT_EQ(truncate(std::string(50001, 'a')), std::string(50000, 'a') + "\n... (truncated at 50000 bytes)");
  // The cut counts bytes and may split a character.
  std::string s = std::string(49999, 'a') + "\xc3\xa9";
  EXPECT_EQ(truncate(s), std::string(49999, 'a') + "\xc3" + "\n... (truncated at 50000 bytes)");
}

TEST_F(BashTest, Interactive) {
  auto [t1, d1] = run_bash_interactive(Context(), "cd " + dir_, "/", 0);
  EXPECT_EQ(t1, "(no output)");
  EXPECT_EQ(d1, real(dir_));

  auto [t2, d2] = run_bash_interactive(Context(), "echo x; exit 0", dir_, 0);
  EXPECT_EQ(t2, "x");
  EXPECT_EQ(d2, dir_);

  // The command's own status survives the trailer.
  auto [t3, d3] = run_bash_interactive(Context(), "cd /; false", dir_, 0);
  EXPECT_EQ(t3, "Error: exit status 1");
  EXPECT_EQ(d3, "/");

  auto [t4, d4] = run_bash_interactive(Context(), "echo hi; pwd", dir_, 0);
  EXPECT_EQ(t4, "hi\n" + real(dir_));
  EXPECT_EQ(t4.find("__RUVAK_CWD__"), std::string::npos);

  auto [t5, d5] = run_bash_interactive(Context(), "mkfs /dev/x", dir_, 0);
  EXPECT_EQ(t5, "Error: command blocked by safety floor (\"mkfs\")");
  EXPECT_EQ(d5, dir_);
}

TEST_F(BashTest, ExtractCapturedCwd) {
  auto [t, d] = extract_captured_cwd("a\n__RUVAK_CWD__:/one\nb\n__RUVAK_CWD__:/two\r\r\nc", "/prev");
  EXPECT_EQ(t, "a\n__RUVAK_CWD__:/one\nb\nc");
  EXPECT_EQ(d, "/two");
  auto [t2, d2] = extract_captured_cwd("no marker\n", "/prev");
  EXPECT_EQ(t2, "no marker\n");
  EXPECT_EQ(d2, "/prev");
  auto [t3, d3] = extract_captured_cwd("x\n__RUVAK_CWD__:  \n", "/prev");
  EXPECT_EQ(t3, "x\n");
  EXPECT_EQ(d3, "/prev");
}

TEST_F(BashTest, Captured) {
  auto r = run_shell_captured(Context(), "echo out; echo err >&2; exit 3", "", "", Duration(0));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.blocked);

  auto in = run_shell_captured(Context(), "cat; pwd", dir_, "{\"a\":1}", Duration(0));
  EXPECT_EQ(in.out, "{\"a\":1}" + real(dir_) + "\n");
  EXPECT_EQ(in.exit_code, 0);

  auto t = run_shell_captured(Context(), "echo partial; sleep 60", "", "", 1s);
  EXPECT_EQ(t.out, "partial\n");
  EXPECT_EQ(t.exit_code, -1);
  EXPECT_TRUE(t.timed_out);

  std::string marker = dir_ + "/ran";
  auto b = run_shell_captured(Context(), "touch " + marker + "; mkfs.ext4 /dev/null", "", "", Duration(0));
  EXPECT_TRUE(b.blocked);
  EXPECT_EQ(b.exit_code, -1);
  EXPECT_EQ(b.err, "command blocked by safety floor (\"mkfs\")");
  EXPECT_FALSE(fs::exists(marker));

  auto f = run_shell_captured(Context(), "true", dir_ + "/missing", "", Duration(0));
  EXPECT_EQ(f.exit_code, -1);
  EXPECT_EQ(f.err, "chdir " + dir_ + "/missing: no such file or directory");
}

// Injects "--oneline --format=%s" into git log and upper-cases its output.
class FakeFilter : public BashOutputFilter {
 public:
  std::optional<std::vector<std::string>> inject(std::string_view command, std::string_view sub,
                                                 const std::vector<std::string>& rest,
                                                 const std::vector<std::string>& after_first) override {
    if ((command == "git" && sub == "commit") || (command == "echo" && sub == "inject")) {
      std::vector<std::string> args = after_first;
      args.push_back("--format=%s");
      return args;
    }
    return std::nullopt;
  }
  std::optional<std::string> apply(std::string_view line, std::string_view output) override {
    ++applied;
    if (line.substr(0, 4) != "echo") return std::nullopt;
    std::string up(output);
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up + "\n\n";
  }
  int applied = 0;
};

TEST_F(BashTest, OutputFilter) {
  auto f = std::make_shared<FakeFilter>();
  EXPECT_EQ(maybe_inject_bash_filter_args("git commit -m x"), "git commit -m x");  // filtering off
  set_bash_output_filter(f);
  EXPECT_EQ(maybe_inject_bash_filter_args("git commit -m x"), "git commit -m x '--format=%s'");
  EXPECT_EQ(maybe_inject_bash_filter_args("/usr/bin/git commit"), "/usr/bin/git commit '--format=%s'");
  for (const char* unchanged : {"git commit -m \"two words\"", "git commit | cat", "git commit > x", "git commit; ls",
                                "git commit && ls", "git commit $(x)", "git commit `x`", "git commit -m it\\'s",
                                "git commit *.c", "git commit ~/x", "git commit #x", "git status", "   "}) {
    EXPECT_EQ(maybe_inject_bash_filter_args(unchanged), unchanged);
  }
  // Through the runner: the injected argument reaches the shell, and the
  // filter sees the line as the caller wrote it.
  EXPECT_EQ(run_bash(Context(), "echo inject a", 0, ""), "INJECT A --FORMAT=%S");
  EXPECT_EQ(run_bash(Context(), "printf 'x\\n'", 0, ""), "x");
  int before = f->applied;
  EXPECT_EQ(run_bash(Context(), "echo", 0, ""), "(no output)");  // blank output never reaches the filter
  EXPECT_EQ(f->applied, before);
}

TEST_F(BashTest, WorkingDirectoryHelpers) {
  EXPECT_EQ(resolve_against("/w", "a/../b"), "/w/b");
  EXPECT_EQ(resolve_against("", "a"), "a");
  EXPECT_EQ(resolve_against("/w", "/etc/x"), "/etc/x");
  EXPECT_EQ(resolve_against("/w", ""), "");
  EXPECT_EQ(cwd_for(Context(), "s1"), "");
  EXPECT_EQ(cwd_from_context(Context()), "");
  EXPECT_EQ(cwd_for(with_cwd(Context(), "/from/ctx"), "s1"), "/from/ctx");
  set_session_cwd_resolver(
      [](std::string_view s) { return s == "s1" ? std::string("/from/resolver") : std::string(); });
  EXPECT_EQ(cwd_for(Context(), "s1"), "/from/resolver");
  EXPECT_EQ(cwd_for(Context(), "s2"), "");
  EXPECT_EQ(cwd_for(with_cwd(Context(), "/from/ctx"), "s1"), "/from/ctx");
  set_session_cwd_resolver(nullptr);
  EXPECT_EQ(cwd_for(Context(), "s1"), "");
}

// What a repository's .git holds: every entry with its modification time,
// and every file's bytes.
std::map<std::string, std::string> git_dir_state(const std::string& repo) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto stamp = [](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_size);
  };
  out[".git"] = stamp(repo + "/.git");
  for (stdfs::recursive_directory_iterator it(repo + "/.git", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string p = it->path().string();
    std::string v = stamp(p);
    if (it->is_regular_file()) {
      auto bytes = fs::read_file(p);
      v += " " + (bytes.ok() ? hash::sha256_hex(*bytes) : std::string("unreadable"));
    }
    out[p.substr(repo.size() + 1)] = std::move(v);
  }
  return out;
}

// The entries of .git whose state differs between two looks.
std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, v] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != v) out.push_back(name);
  }
  for (const auto& [name, v] : before)
    if (!after.count(name)) out.push_back(name);
  return out;
}

// Gives the tracked file a new modification time (its bytes unchanged), so
// that git finds the index's stat cache stale: a git that refreshes the
// index then writes it.
void touch_tracked(const std::string& file, int n) {
  struct timespec times[2] = {{1600000000 + n * 7, 0}, {1600000000 + n * 7, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class BashGitTest : public BashTest {
 protected:
  void SetUp() override {
    BashTest::SetUp();
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    repo_ = real(dir_);
    const std::string setup =
        "cd '" + repo_ +
        "' && git init -q . && git config user.email a@b.c && git config user.name n && echo one > a.txt"
        " && git add a.txt && git commit -qm one && git tag -a v1 -m v1 && git branch feat"
        " && echo two > a.txt && git commit -qam two >/dev/null";
    ASSERT_EQ(std::system(setup.c_str()), 0);
  }
  std::string repo_;
};

// A git line the reader lets run as read-only leaves .git as it was (no
// refreshed index, no lock file) when the Bash tool runs it, though the
// working tree's stat information is stale each time. Every git
// subcommand the reader may call read-only has lines here; describe
// --dirty, which refreshes the index whatever GIT_OPTIONAL_LOCKS says, is
// not read-only.
TEST_F(BashGitTest, ReadOnlyGitLinesLeaveTheRepositoryAsItWas) {
  struct {
    const char* line;
    bool read_only;
  } cases[] = {
      {"git status", true},
      {"git status --short --branch", true},
      {"git status --porcelain=v2 -uall", true},
      {"git diff --cached", true},
      {"git diff --staged --stat HEAD~1", true},
      {"git diff --no-index a.txt .git/description", true},
      {"git log -p -1", true},
      {"git log --stat --oneline", true},
      {"git show --stat", true},
      {"git show HEAD~1:a.txt", true},
      {"git shortlog -s HEAD", true},
      {"git ls-files -m", true},
      {"git ls-files --deleted --others", true},
      {"git describe", true},
      {"git describe --tags --always --broken", true},
      {"git describe --dirty", false},
      {"git describe --dirty=-x --always", false},
      {"git blame a.txt", true},
      {"git cat-file -p HEAD:a.txt", true},
      {"git branch -a -v", true},
      {"git tag -l", true},
      {"git remote -v", true},
      {"git rev-parse HEAD", true},
      {"git status && git log -1 | head -1", true},
  };
  std::set<std::string> covered;
  for (size_t n = 0; n < std::size(cases); n++) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(permissions::bash_line_read_only(permissions::read_bash_line(c.line, repo_, repo_)), c.read_only);
    if (!c.read_only) continue;
    auto words = str::fields(c.line);
    covered.insert(words[1]);
    touch_tracked(repo_ + "/a.txt", static_cast<int>(n));
    auto before = git_dir_state(repo_);
    std::string out = run_bash(Context(), c.line, 0, repo_);
    EXPECT_FALSE(out.starts_with("Error:")) << out;
    EXPECT_EQ(changed_entries(before, git_dir_state(repo_)), std::vector<std::string>{});
  }
  for (const auto& sub : permissions::read_only_git_subcommands())
    EXPECT_TRUE(covered.count(std::string(sub.name))) << "no read-only line of git " << sub.name << " is run here";
}

// git diff over the working tree refreshes git's stat cache in .git/index
// whatever GIT_OPTIONAL_LOCKS says. It stays read-only: the refresh may
// rewrite the index file, but what the index records (each entry's mode,
// object and path) is unchanged and nothing else in .git changes.
TEST_F(BashGitTest, WorkingTreeDiffChangesOnlyTheIndexStatCache) {
  for (const char* line : {"git diff", "git diff --stat HEAD~1", "git diff HEAD -- a.txt"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(permissions::bash_line_read_only(permissions::read_bash_line(line, repo_, repo_)));
    touch_tracked(repo_ + "/a.txt", 7);
    auto entries = [&] {
      proc::Command c = proc::shell("git ls-files -s");
      c.dir = repo_;
      return proc::run(Context(), c, proc::RunOptions{}).out;
    };
    const std::string recorded = entries();
    auto before = git_dir_state(repo_);
    std::string out = run_bash(Context(), line, 0, repo_);
    EXPECT_FALSE(out.starts_with("Error:")) << out;
    for (const auto& e : changed_entries(before, git_dir_state(repo_)))
      EXPECT_TRUE(e == ".git" || e == ".git/index") << e;
    EXPECT_EQ(entries(), recorded);
  }
}

// The fixture shows the fault: the same git status run without the Bash
// tool's environment rewrites the index.
TEST_F(BashGitTest, GitStatusRewritesTheIndexWithoutTheToolsEnvironment) {
  touch_tracked(repo_ + "/a.txt", 1);
  auto before = git_dir_state(repo_);
  proc::Command plain = proc::shell("GIT_OPTIONAL_LOCKS=1 git status >/dev/null");
  plain.dir = repo_;
  auto r = proc::run(Context(), plain, proc::RunOptions{});
  ASSERT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(changed_entries(before, git_dir_state(repo_)), (std::vector<std::string>{".git", ".git/index"}));
  // The tool sets the variable even where the user's environment says
  // otherwise.
  touch_tracked(repo_ + "/a.txt", 2);
  before = git_dir_state(repo_);
  ASSERT_EQ(::setenv("GIT_OPTIONAL_LOCKS", "1", 1), 0);
  std::string out = run_bash(Context(), "git status", 0, repo_);
  ::unsetenv("GIT_OPTIONAL_LOCKS");
  EXPECT_FALSE(out.starts_with("Error:")) << out;
  EXPECT_EQ(changed_entries(before, git_dir_state(repo_)), std::vector<std::string>{});
}

}  // namespace
}  // namespace ruvak::tools
