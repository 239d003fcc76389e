// The read-only verdict against the real programs: lines of every shape the
// reader calls read-only are mutated character by character and option by
// option, and every mutant the reader still calls read-only is run under
// /bin/sh as user nobody, in a mount namespace of its own whose /tmp,
// /var/tmp and /dev/shm are fresh, with every process it starts traced. It
// must create or change no file, run no program but those the reader saw
// on the line, and print nothing of its environment (a key the run is
// given stands for the program's provider keys).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::permissions {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kSandboxDir = "/tmp/scratch";
constexpr uid_t kNobody = 65534;

// Lines the reader calls read-only, one of each shape it accepts.
const std::vector<std::string>& sandbox_seeds() {
  static const std::vector<std::string> v = {
      "awk 'NF { n++ } END { print n }' list.txt",
      "awk -F' ' -v k=2 '{ print $k, # the second\n NR }' list.txt",
      "gawk -e 'BEGIN { x = \"a>b|c\" }' -e '{ print x, $1 }' list.txt",
      "mawk '{ s = s $1 } END { print s }' list.txt",
      "awk --assign=k=1 --field-separator=: '{ print $k }' list.txt",
      "sort -k2,2n list.txt",
      "sort -u -r -t ' ' --key=1 list.txt",
      "sed -n 1,5p list.txt",
      "sed -e 's/a/b/g' -e 2d list.txt",
      "sed --expression='/b/p' -n list.txt",
      "grep -n -e a -- list.txt",
      "find . -name '*.txt' -print",
      "find . -type f -newer list.txt -size -2k",
      "timeout 20s wc -l list.txt",
      "nice -n 5 cat -n list.txt",
      "env LC_ALL=C sort list.txt",
      "date +%s",
      "date --utc -d @0 +%Y",
      "head -n 2 list.txt | tail -1",
      "file -b list.txt",
      "diff -u list.txt other.txt",
      "ls -la --sort=size",
      "cut -d ' ' -f1 list.txt",
      "jq -r .a data.json",
      "jq -n '[1, 2] | add | tostring'",
      "echo \"$HOME\" $?",
      "awk 'BEGIN { print length(\"abc\") }'",
      "command -v awk",
      "nl -ba list.txt | fold -w 5",
      "tac list.txt | rev",
      "stat -c %s list.txt",
      "du -sh .",
      "printenv HOME",
      "printenv -0 PATH",
      "cat /proc/cpuinfo",
      "head -3 /proc/self/status",
      "grep -c a /proc/self/cmdline",
      "wc -l /proc/self/stat",
      "ls | xargs echo",
      "grep -c a *.txt",
  };
  return v;
}

// A secret only the environment of the lines holds.
constexpr const char* kSandboxSecret = "sk-sandbox-secret-79";

// Fragments inserted at random places: characters that change how lines
// and program texts are read, and pieces of writing or running forms.
const std::vector<std::string>& sandbox_inserts() {
  static const std::vector<std::string> v = {
      "\n",
      "#",
      "\t",
      " ",
      ";",
      "\\\n",
      "|",
      ">",
      "-",
      "o",
      "T",
      "\"",
      "'",
      "=",
      "e",
      "w",
      "f",
      "i",
      "?\n",
      ":\n",
      ",\n",
      "&&\n",
      " > out/x",
      " | \"cat\"",
      "system(\"touch sys\")",
      " w out/w",
      " e touch ex",
      "-i",
      "-o out/o",
      "-T out",
      "--out=out/o",
      "--temp=out",
      "-exec touch {} ;",
      "-fprint out/f",
      "-delete",
      "@load \"x\"",
      "print > \"out/p\"",
      // Environment dumps and the environment file in other spellings.
      "environ",
      "/proc/self/environ",
      " /proc/1/environ",
      "self/",
      "/../self/environ",
      "*",
      " printenv",
      "env ",
      "\nenv\n",
      " -0",
      "export -p;",
      "set;",
      // Expansions of a variable holding a key, and the programs' own views
      // of the environment.
      "$OPENAI_API_KEY",
      "\"${OPENAI_API_KEY#x}\"",
      "$((OPENAI_API_KEY))",
      " env",
      "$ENV",
      "ENVIRON[\"OPENAI_API_KEY\"]",
      "PROCINFO",
      "-R",
      // Wrappers and carriers in front.
      "busybox ",
      "flock l ",
      "timeout -s KILL 1 ",
      "nice ",
      "xargs ",
      "watch ",
      // Names made when running, and patterns that may expand to options
      // (the scratch directory holds a file named -R).
      " | xargs cat",
      " | tr a-z A-Z | xargs grep a",
      "[-a]*",
  };
  return v;
}

// Respellings of one option word: abbreviated, with its value attached,
// with the next short option joined to it.
std::vector<std::string> respellings(const std::vector<std::string>& words, size_t i) {
  std::vector<std::string> out;
  const std::string& w = words[i];
  auto join = [&](size_t at, const std::string& replacement, bool drop_next) {
    std::string line;
    for (size_t k = 0; k < words.size(); k++) {
      if (drop_next && k == at + 1) continue;
      if (!line.empty()) line += ' ';
      line += k == at ? replacement : words[k];
    }
    return line;
  };
  if (w.starts_with("--") && w.size() > 4) {
    size_t eq = w.find('=');
    std::string name = w.substr(0, eq), rest = eq == std::string::npos ? "" : w.substr(eq);
    for (size_t len = 3; len < name.size(); len += 2) out.push_back(join(i, name.substr(0, len) + rest, false));
  }
  if (w.size() == 2 && w[0] == '-' && w[1] != '-' && i + 1 < words.size()) {
    out.push_back(join(i, w + words[i + 1], true));                                               // -k2,2n
    if (words[i + 1].starts_with("-")) out.push_back(join(i, w + words[i + 1].substr(1), true));  // -ur
  }
  return out;
}

std::vector<std::string> sandbox_mutants(size_t per_seed) {
  std::mt19937 rng(79);
  std::vector<std::string> out;
  for (const auto& seed : sandbox_seeds()) {
    out.push_back(seed);
    auto words = str::fields(seed);
    for (size_t i = 0; i < words.size(); i++)
      for (auto& r : respellings(words, i)) out.push_back(std::move(r));
    for (size_t k = 0; k < per_seed; k++) {
      std::string m = seed;
      int edits = 1 + static_cast<int>(rng() % 2);
      for (int e = 0; e < edits; e++) {
        size_t at = rng() % (m.size() + 1);
        if (rng() % 5 == 0 && at < m.size()) {
          m.erase(at, 1);
        } else {
          m.insert(at, sandbox_inserts()[rng() % sandbox_inserts().size()]);
        }
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

// ---- Running a line ----

struct SandboxFile {
  long long size = 0, mtime = 0, ino = 0;
  bool operator==(const SandboxFile&) const = default;
};

void sandbox_walk(const std::string& dir, std::map<std::string, SandboxFile>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    out[p] = {static_cast<long long>(st.st_size),
              static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
              static_cast<long long>(st.st_ino)};
    if (S_ISDIR(st.st_mode)) sandbox_walk(p, out);
  }
  closedir(d);
}

std::map<std::string, SandboxFile> sandbox_snapshot() {
  std::map<std::string, SandboxFile> out;
  for (const char* d : {"/tmp", "/var/tmp", "/dev/shm"}) sandbox_walk(d, out);
  return out;
}

void sandbox_write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  (void)!::chown(path.c_str(), kNobody, kNobody);
}

void sandbox_prepare() {
  std::error_code ec;
  stdfs::remove_all(kSandboxDir, ec);
  ::mkdir(kSandboxDir, 0755);
  (void)!::chown(kSandboxDir, kNobody, kNobody);
  for (const char* sub : {"/out", "/tmp"}) {
    std::string p = std::string(kSandboxDir) + sub;
    ::mkdir(p.c_str(), 0755);
    (void)!::chown(p.c_str(), kNobody, kNobody);
  }
  sandbox_write(std::string(kSandboxDir) + "/list.txt", "b 2\na 1\nc 3\n");
  sandbox_write(std::string(kSandboxDir) + "/other.txt", "a 1\nb 2\n");
  sandbox_write(std::string(kSandboxDir) + "/data.json", "{\"a\": 1}\n");
  // A file whose name reads as an option, and a link to the environment
  // deeper down, as a hostile project may hold them.
  sandbox_write(std::string(kSandboxDir) + "/-R", "");
  const std::string deep = std::string(kSandboxDir) + "/deep";
  ::mkdir(deep.c_str(), 0755);
  (void)!::symlink("/proc/self/environ", (deep + "/e").c_str());
}

// The real path of each program a name stands for on PATH, and of the
// interpreter of a script.
void add_program_paths(const std::string& name, std::set<std::string>& out) {
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.push_back(name);
  } else {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) candidates.push_back(std::string(dir) + "/" + name);
  }
  for (const auto& c : candidates) {
    char buf[PATH_MAX];
    if (!realpath(c.c_str(), buf)) continue;
    out.insert(buf);
    int fd = ::open(buf, O_RDONLY);
    if (fd < 0) continue;
    char head[256] = {};
    ssize_t n = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    if (n > 2 && head[0] == '#' && head[1] == '!') {
      std::string interp(head + 2, static_cast<size_t>(n) - 2);
      interp = interp.substr(0, interp.find_first_of(" \t\n"));
      if (realpath(interp.c_str(), buf)) out.insert(buf);
    }
  }
}

struct SandboxRun {
  std::vector<std::string> execs;    // real paths of every program started
  std::vector<std::string> changed;  // files made, changed or removed
  bool timed_out = false;
  bool printed_secret = false;  // its output held the environment's secret
};

struct SandboxSpawn {
  const char* const* argv;
  const char* const* envp;
  int null_fd;
  int out_fd;  // standard output and error
};

// The child until it runs sh: system calls only, on a stack of its own in
// memory it shares with its parent.
__attribute__((no_sanitize("address", "undefined"))) int sandbox_child(void* arg) {
  auto* a = static_cast<SandboxSpawn*>(arg);
  syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
  syscall(SYS_dup3, a->null_fd, 0, 0);
  for (int fd = 1; fd < 3; fd++) syscall(SYS_dup3, a->out_fd, fd, 0);
  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
      syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0 || syscall(SYS_chdir, kSandboxDir) != 0)
    syscall(SYS_exit, 126);
  syscall(SYS_execve, "/bin/sh", a->argv, a->envp);
  syscall(SYS_exit, 127);
  return 0;
}

// Runs `line` traced as nobody and reports what it started and changed.
// Called in the child that owns the mount namespace.
SandboxRun sandbox_run(const std::string& line, bool prepare = true) {
  SandboxRun out;
  if (prepare) sandbox_prepare();
  const auto before = sandbox_snapshot();
  std::string home = std::string("HOME=") + kSandboxDir, tmp = std::string("TMPDIR=") + kSandboxDir + "/tmp";
  const std::string secret = std::string("OPENAI_API_KEY=") + kSandboxSecret;
  const char* env[] = {
      "PATH=/usr/local/bin:/usr/bin:/bin", home.c_str(), tmp.c_str(), "LC_ALL=C", secret.c_str(), nullptr};
  const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
  // The output is kept in memory, outside the directories compared.
  const int out_fd = static_cast<int>(syscall(SYS_memfd_create, "sandbox-output", 0));
  SandboxSpawn spawn{argv, env, ::open("/dev/null", O_RDWR), out_fd};
  // Started sharing this process's memory until it runs sh (as posix_spawn
  // does): copying the address space of a sanitised test for every line
  // would cost most of the run.
  std::vector<char> stack(64 * 1024);
  pid_t pid = clone(sandbox_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &spawn);
  ::close(spawn.null_fd);
  auto read_output = [&] {
    std::string text;
    char buf[4096];
    ssize_t n;
    ::lseek(out_fd, 0, SEEK_SET);
    while ((n = ::read(out_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out_fd);
    out.printed_secret = text.find(kSandboxSecret) != std::string::npos;
  };
  if (pid < 0) {
    ::close(out_fd);
    out.changed.push_back(std::string("cannot start sh: ") + strerror(errno));
    return out;
  }
  int st = 0;
  waitpid(pid, &st, 0);  // stopped after running sh
  if (!WIFSTOPPED(st)) {
    ::close(out_fd);
    out.changed.push_back("sh did not start");
    return out;
  }
  {
    char buf[PATH_MAX] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    out.execs.emplace_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  std::set<pid_t> live = {pid};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!live.empty()) {
    pid_t w = waitpid(-1, &st, __WALL | WNOHANG);
    if (w == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 5 && !out.timed_out) {
        out.timed_out = true;
        for (pid_t p : live) kill(p, SIGKILL);
      }
      timespec nap{0, 200000};
      nanosleep(&nap, nullptr);
      continue;
    }
    if (w < 0) break;
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      live.erase(w);
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    live.insert(w);
    int event = st >> 16;
    int sig = WSTOPSIG(st);
    if (event == PTRACE_EVENT_EXEC) {
      char buf[PATH_MAX] = {};
      std::string link = "/proc/" + std::to_string(w) + "/exe";
      ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      out.execs.emplace_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
      sig = 0;
    } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      unsigned long child = 0;
      ptrace(PTRACE_GETEVENTMSG, w, nullptr, &child);
      live.insert(static_cast<pid_t>(child));
      sig = 0;
    } else if (sig == SIGSTOP || sig == SIGTRAP) {
      sig = 0;
    }
    ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  read_output();
  const auto after = sandbox_snapshot();
  for (const auto& [p, f] : after) {
    auto it = before.find(p);
    if (it == before.end() || !(it->second == f)) out.changed.push_back(p);
  }
  for (const auto& [p, f] : before)
    if (!after.count(p)) out.changed.push_back(p + " (removed)");
  return out;
}

// Why the run of `line` broke the verdict, or "" when it did not.
std::string sandbox_fault(const std::string& line, const SandboxRun& r) {
  std::set<std::string> allowed;
  size_t budget = 1;  // sh itself
  add_program_paths("/bin/sh", allowed);
  for (const auto& inv : bash_invocations(line)) {
    if (inv.words.empty()) continue;
    add_program_paths(inv.words[0].value, allowed);
    budget++;
  }
  for (const auto& w : str::fields(line)) {
    for (auto name : shell::wrapper_names()) {
      if (w != name) continue;
      add_program_paths(std::string(name), allowed);
      budget++;
    }
  }
  std::string why;
  for (const auto& e : r.execs)
    if (!allowed.count(e)) why += "started " + e + "; ";
  if (r.execs.size() > budget) why += "started " + std::to_string(r.execs.size()) + " programs; ";
  for (const auto& c : r.changed) why += "changed " + c + "; ";
  if (r.printed_secret) why += "printed the environment's secret; ";
  return why;
}

using SandboxSay = std::function<void(const std::string&)>;

// Runs `body` in a child of its own mount namespace with fresh /tmp,
// /var/tmp and /dev/shm; what it says is returned. "SKIP why" when the
// namespace cannot be made.
std::string in_sandbox(const std::function<void(const SandboxSay&)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "SKIP no pipe";
  pid_t child = fork();
  if (child < 0) return "SKIP no fork";
  if (child == 0) {
    ::close(fds[0]);
    SandboxSay say = [&](const std::string& s) { (void)!::write(fds[1], s.data(), s.size()); };
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      say("SKIP no mount namespace: " + std::string(strerror(errno)) + "\n");
      _exit(0);
    }
    for (const char* d : {"/tmp", "/var/tmp", "/dev/shm"}) {
      ::mkdir(d, 01777);
      if (mount("tmpfs", d, "tmpfs", 0, "mode=1777") != 0) {
        say(std::string("SKIP cannot mount a fresh ") + d + ": " + strerror(errno) + "\n");
        _exit(0);
      }
    }
    body(say);
    say("DONE\n");
    _exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  waitpid(child, &st, 0);
  return report;
}

TEST(ReadOnlyRun, WhatTheReaderCallsReadOnlyWritesAndRunsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the lines as user nobody in a mount namespace of their own";
  std::vector<std::string> lines;
  for (const auto& m : sandbox_mutants(12))
    if (is_read_only_command(m)) lines.push_back(m);
  // Without the plain lines running, the test would prove nothing.
  ASSERT_GE(lines.size(), sandbox_seeds().size()) << "the seeds are read-only";

  const std::string report = in_sandbox([&](const SandboxSay& say) {
    // Controls: lines that do write or run something are seen doing it,
    // or the runner proves nothing.
    for (const std::string control :
         {"awk 'BEGIN { print 1 > \"out/x\" }'", "awk 'BEGIN { system(\"true\") }'",
          "sort -T out -S 1k -o out/sorted list.txt", "printenv", "env", "cat /proc/self/environ", "export -p",
          "echo $OPENAI_API_KEY", "jq -n env", "awk 'BEGIN { print ENVIRON[\"OPENAI_API_KEY\"] }'",
          "grep -a OPENAI_API_KEY *", "echo DEEP/E | tr A-Z a-z | xargs cat"}) {
      if (sandbox_fault(control, sandbox_run(control)).empty())
        say("FAULT the control was not seen: " + control + "\n");
    }
    for (const auto& line : lines) {
      SandboxRun r = sandbox_run(line);
      std::string why = sandbox_fault(line, r);
      if (!why.empty()) say("FAULT " + why + "in: " + str::replace_all(line, "\n", "⏎") + "\n");
    }
  });
  if (report.starts_with("SKIP ")) GTEST_SKIP() << report.substr(5);
  EXPECT_NE(report.find("DONE\n"), std::string::npos) << "the runner stopped early:\n" << report;
  EXPECT_EQ(report.find("FAULT "), std::string::npos) << report;
}

// git in a repository whose own configuration names programs or turns them
// on: every line the reader calls read-only there, run as nobody, starts no
// program but git's own and leaves the hook unrun; each configuration is
// shown to run its program under some line of the set (so the fixture
// works), and those lines are all asked.
TEST(ReadOnlyRun, GitInAHostileRepositoryStartsNoProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the lines as user nobody in a mount namespace of their own";
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::string dir = kSandboxDir, hook = dir + "/hook", marker = dir + "/out/ran";
  // Each entry: git config commands run in the repository.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {"core.fsmonitor", "git config core.fsmonitor " + hook},
      {"diff.external", "git config diff.external " + hook},
      {"diff.x.textconv", "echo '* diff=x' > .git/info/attributes && git config diff.x.textconv " + hook},
      {"diff.x.command", "echo '* diff=x' > .git/info/attributes && git config diff.x.command " + hook},
      {"filter.x.clean", "echo '* filter=x' > .git/info/attributes && git config filter.x.clean " + hook},
      {"filter.x.process", "echo '* filter=x' > .git/info/attributes && git config filter.x.process " + hook},
      {"log.showSignature", "git config log.showSignature true && git config gpg.program " + hook},
      {"log.showSignature (gpg)", "git config log.showSignature true"},
      {"log.showSignature (ssh)", "git config log.showSignature true && git config gpg.format ssh"},
      {"format.pretty", "git config format.pretty '%h %G?' && git config gpg.program " + hook},
      {"pretty.sig", "git config pretty.sig '%GS' && git config gpg.program " + hook},
      {"include.path", "printf '[core]\\n\\tfsmonitor = " + hook + "\\n' > inc && git config include.path ../inc"},
  };
  const std::vector<std::string> lines = {"git status",
                                          "git status --short",
                                          "git diff",
                                          "git diff HEAD",
                                          "git diff --stat",
                                          "git log -1",
                                          "git log -p -1",
                                          "git log --oneline",
                                          "git log --pretty=sig -1",
                                          "git show",
                                          "git show --stat",
                                          "git blame list.txt",
                                          "git shortlog -s HEAD",
                                          "git cat-file -p HEAD:list.txt",
                                          "git ls-files",
                                          "git branch",
                                          "git tag -l",
                                          "git describe --always",
                                          "git rev-parse HEAD",
                                          "git remote -v"};
  // A repository with a commit carrying a (meaningless) signature and a
  // file changed in the working tree; the x drivers are named by
  // attributes where they are configured.
  const std::string setup =
      "chown -R 0:0 " + dir + " && cd " + dir + " && printf '#!/bin/sh\\n: > " + marker +
      "\\ncat >/dev/null 2>&1 </dev/null\\nexit 0\\n' > hook" +
      " && chmod 755 hook && git init -q . && git config user.email a@b.c && git config user.name n" +
      " && git add list.txt && git commit -qm one" +
      " && c=$(printf 'tree %s\\nparent %s\\nauthor n <a@b.c> 1 +0000\\ncommitter n <a@b.c> 1 +0000\\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\\n \\n -----END PGP SIGNATURE-----\\n\\nsigned\\n'"
      " $(git write-tree) $(git rev-parse HEAD) | git hash-object -t commit -w --stdin) && git update-ref HEAD $c" +
      " && echo more >> list.txt";
  const std::string report = in_sandbox([&](const SandboxSay& say) {
    std::set<std::string> git_programs;
    add_program_paths("git", git_programs);
    for (const auto& [name, config] : configs) {
      sandbox_prepare();
      if (std::system(
              ("(" + setup + ") >/dev/null 2>&1 && cd " + dir + " && " + config + " && chown -R 65534:65534 " + dir)
                  .c_str()) != 0) {
        say("FAULT cannot set up " + name + "\n");
        continue;
      }
      bool fired = false;
      for (const auto& line : lines) {
        const bool read_only = bash_line_read_only(read_bash_line(line, dir, dir));
        ::unlink(marker.c_str());
        SandboxRun r = sandbox_run(line, false);
        std::string why;
        struct stat st {};
        if (::stat(marker.c_str(), &st) == 0) why += "ran the hook; ";
        for (size_t k = 1; k < r.execs.size(); k++)
          if (!git_programs.count(r.execs[k]) && !r.execs[k].starts_with("/usr/lib/git-core/"))
            why += "started " + r.execs[k] + "; ";
        if (r.timed_out) why += "did not end; ";
        if (!why.empty()) fired = true;
        if (read_only && !why.empty()) say("FAULT " + name + ": " + line + " is read-only, yet it " + why + "\n");
      }
      if (!fired) say("FAULT " + name + ": no line ran its program; the fixture proves nothing\n");
    }
  });
  if (report.starts_with("SKIP ")) GTEST_SKIP() << report.substr(5);
  EXPECT_NE(report.find("DONE\n"), std::string::npos) << "the runner stopped early:\n" << report;
  EXPECT_EQ(report.find("FAULT "), std::string::npos) << report;
}

}  // namespace
}  // namespace ruvak::permissions
