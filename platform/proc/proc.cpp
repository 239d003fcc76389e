#include "platform/proc/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/env.hpp"
#include "base/nosigpipe.hpp"
#include "base/ticker.hpp"

extern char** environ;

namespace ruvak::proc {

// A self-pipe that wakes a poll from another thread (a context's end, a
// process's exit). Shared by pointer so that a late callback never writes
// to a closed descriptor.
class Waker {
 public:
  Waker() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r_ = p[0];
      w_ = p[1];
    }
  }
  ~Waker() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void notify() {
    char c = 1;
    if (w_ >= 0) (void)!::write(w_, &c, 1);
  }
  void drain() {
    char b[64];
    while (r_ >= 0 && ::read(r_, b, sizeof b) > 0) {}
  }
  int fd() const { return r_; }

 private:
  int r_ = -1;
  int w_ = -1;
};

struct ProcShared;

namespace {

// Every child started here whose record still exists, for kill_all.
struct Live {
  std::mutex mu;
  std::map<const ProcShared*, std::weak_ptr<ProcShared>> procs;
};
Live& live() {
  static Live* l = new Live();  // never destroyed: used at exit
  return *l;
}

// The watcher that ends the children when this process ends without
// running kill_all (kill -9, a crash, an abort): a shell started with the
// first child, in a process group of its own and deaf to the terminal's
// signals, that reads from a pipe which only this process can write (its
// end is closed at every exec) the ids to kill: "+ -<group>" or "+ <pid>"
// when a child starts, "- <id>" once its status is collected. At the end of
// the pipe, which comes when this process is gone however it ended, it
// stops every process still listed, in a listed group, or below one of
// those (a child that left its group with setsid is still below its
// parent), and then kills them all.
//
// A process whose parent ends before it (a double fork, `setsid cmd &` in a
// command that then ends) would be handed to the system's init and lost
// from that tree: this process is made the subreaper of its descendants, so
// that such a process becomes its child, and is listed with the watcher
// ("+ <pid>") once it is seen (see Reaper::adopt).
constexpr const char* kReaperScript = R"(trap '' HUP INT QUIT TERM TSTP TTIN TTOU PIPE
set --
while read -r op id; do
  case $op in
    +) set -- "$@" "$id" ;;
    -) for x do shift; [ "$x" = "$id" ] || set -- "$@" "$x"; done ;;
  esac
done
found=' '
groups=' '
for x do
  case $x in
    -*) groups="$groups${x#-} " ;;
    *) found="$found$x " ;;
  esac
done
fields() { ppid=$2; pgrp=$3; }
more=1
while [ $more = 1 ]; do
  more=0
  for f in /proc/[0-9]*/stat; do
    p=${f#/proc/}
    p=${p%/stat}
    case $found in *" $p "*) continue ;; esac
    [ "$p" = "$$" ] && continue
    read -r line < "$f" 2>/dev/null || continue
    fields ${line##*") "}
    case $groups in
      *" $pgrp "*) ;;
      *) case $found in *" $ppid "*) ;; *) continue ;; esac ;;
    esac
    kill -s STOP "$p" 2>/dev/null
    found="$found$p "
    more=1
  done
done
for x do kill -s KILL -- "$x" 2>/dev/null; done
for p in $found; do kill -s KILL "$p" 2>/dev/null; done
exit 0)";

// The process ids below `root` (not `root` itself), found in /proc; those
// in `skip` and below them are left out.
std::set<pid_t> descendants_of(pid_t root, const std::set<pid_t>& skip) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  if (DIR* d = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || !end || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "<pid> (<name>) <state> <ppid> ...": the name may hold anything.
      const char* close_paren = std::strrchr(buf, ')');
      if (!close_paren) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::set<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      if (skip.count(it->second) || !out.insert(it->second).second) continue;
      todo.push_back(it->second);
    }
  }
  return out;
}

// The children of this process, from /proc/self/task/*/children (a child
// adopted as subreaper may belong to any thread).
std::optional<std::set<pid_t>> own_children() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return std::nullopt;
  std::set<pid_t> out;
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = fmt::format("/proc/self/task/{}/children", e->d_name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    any = true;
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (const char* at = text.c_str(); *at;) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      if (pid > 0) out.insert(static_cast<pid_t>(pid));
      at = end;
    }
  }
  ::closedir(d);
  if (!any) return std::nullopt;
  return out;
}

void adopt_orphans();

// The process that made itself the subreaper of its descendants (0: none).
std::atomic<pid_t> g_subreaper{0};

class Reaper {
 public:
  // Starts the watcher at the first call in this process; later calls do
  // nothing.
  void ensure() {
    std::lock_guard<std::mutex> l(mu_);
    // A process forked from one that had a watcher gets one of its own: the
    // pipe it inherited ends only with its parent.
    const pid_t self = ::getpid();
    if (owner_ == self) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owner_ = self;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    for (int& end : p) {
      // Clear of 0 to 2, which the file actions below rewrite.
      if (end > 2) continue;
      const int high = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
      ::close(end);
      end = high;
    }
    if (p[0] < 0 || p[1] < 0) {
      for (int end : p) {
        if (end >= 0) ::close(end);
      }
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // It outlives every other child: it holds no descriptor of the program's
    // (an inherited lock or pipe would stay held as long as it runs).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sh", "-c", kReaperScript, nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), const_cast<char**>(envp));
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(p[0]);
    if (rc != 0) {
      ::close(p[1]);
      return;
    }
    fd_ = p[1];
    watcher_ = pid;
    adopted_.clear();
    // Orphans adopted while a command still runs are listed within a
    // second. Only in the process that first started a child: a process
    // forked from it has no ticker thread, and looks when it collects a
    // child's status.
    static const pid_t first_owner = self;
    if (first_owner == self && g_subreaper.load() == self) {
      static ticker::Handle look = ticker::every(Context(), std::chrono::seconds(1), [] { adopt_orphans(); });
    }
  }
  void note(char op, pid_t pid, bool group) {
    std::lock_guard<std::mutex> l(mu_);
    note_locked(op, pid, group);
  }
  // The watcher's process id in this process (-1: none).
  pid_t watcher() {
    std::lock_guard<std::mutex> l(mu_);
    return owner_ == ::getpid() ? watcher_ : -1;
  }
  // Lists the children in `found` that were not started here (orphans
  // adopted as subreaper) with the watcher, and collects the status of those
  // listed before that have ended.
  void note_adopted(const std::set<pid_t>& found) {
    std::lock_guard<std::mutex> l(mu_);
    if (owner_ != ::getpid()) return;
    for (pid_t pid : found) {
      if (adopted_.insert(pid).second) note_locked('+', pid, false);
    }
    for (auto it = adopted_.begin(); it != adopted_.end();) {
      int st = 0;
      const pid_t r = ::waitpid(*it, &st, WNOHANG);
      if (r == *it || (r < 0 && errno == ECHILD)) {
        note_locked('-', *it, false);
        it = adopted_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Held from a child's start until it is recorded as started here, and
  // while adopted children are looked for: a child that ended at once is
  // not taken for an orphan (and its status collected) before that.
  std::mutex& start_mutex() { return start_mu_; }

 private:
  void note_locked(char op, pid_t pid, bool group) {
    if (fd_ < 0 || owner_ != ::getpid()) return;
    const std::string line = fmt::format("{} {}{}\n", op, group ? "-" : "", pid);
    if (fs::write_nosigpipe(fd_, line.data(), line.size()) < 0) {
      ::close(fd_);  // the watcher is gone
      fd_ = -1;
    }
  }

  std::mutex mu_;
  std::mutex start_mu_;
  pid_t owner_ = 0;  // the process that started the watcher (0: none yet)
  int fd_ = -1;
  pid_t watcher_ = -1;
  std::set<pid_t> adopted_;  // orphans adopted and listed with the watcher
};
Reaper& reaper() {
  static Reaper* r = new Reaper();  // never destroyed: its pipe ends with the process
  return *r;
}

}  // namespace

struct ProcShared {
  ProcShared() = default;
  ProcShared(const ProcShared&) = delete;
  ProcShared& operator=(const ProcShared&) = delete;
  ~ProcShared() {
    std::lock_guard<std::mutex> l(live().mu);
    live().procs.erase(this);
  }

  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool group = true;
  bool exited = false;        // the end was seen (the status is not collected yet)
  bool reaped = false;        // the status is collected; the pid may be reused
  bool ended_by_ctx = false;  // the start context ended before the status was collected
  bool finish_group = false;  // kill the group's remaining members before collecting
  ExitStatus status;
  Duration grace{0};
  std::shared_ptr<Waker> exit_waker = std::make_shared<Waker>();
  // Delayed SIGKILL after a SIGTERM.
  Context grace_ctx;
  CancelFn grace_cancel;
  CancelRegistration grace_reg;

  // Signals only while the pid (and with it the group id) cannot have been
  // reused: until the status is collected the child stays a zombie at worst.
  void send_locked(int sig) {
    if (reaped || pid <= 0) return;
    ::kill(group ? -pid : pid, sig);
  }

  void reap_locked() {
    if (reaped) return;
    if (finish_group) send_locked(SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    ExitStatus s;
    if (r == pid) {
      if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
      } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
#ifdef WCOREDUMP
        s.core_dumped = WCOREDUMP(st);
#endif
      }
    }
    status = s;
    reaped = true;
    reaper().note('-', pid, group);
    // What the child left running (a double fork, `setsid cmd &`) is this
    // process's now.
    adopt_orphans();
  }
};

namespace {

// Lists the orphans this process adopted since the last look with the
// watcher and collects the status of those that ended.
void adopt_orphans() {
  if (g_subreaper.load() != ::getpid()) return;
  std::lock_guard<std::mutex> start(reaper().start_mutex());
  const pid_t watcher = reaper().watcher();
  if (watcher < 0) return;
  auto kids = own_children();
  if (!kids) return;
  std::vector<std::weak_ptr<ProcShared>> records;
  {
    std::lock_guard<std::mutex> l(live().mu);
    for (auto& [key, weak] : live().procs) records.push_back(weak);
  }
  kids->erase(watcher);
  for (auto& weak : records) {
    if (auto s = weak.lock()) kids->erase(s->pid);
  }
  reaper().note_adopted(*kids);
}

void set_nonblock(int fd) {
  if (fd < 0) return;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps our pipe ends clear of descriptors 0 to 2, which the child's file
// actions rewrite.
int move_high(int fd) {
  if (fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

bool make_pipe(int& r, int& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = move_high(p[0]);
  w = move_high(p[1]);
  return r >= 0 && w >= 0;
}

struct SpawnResources {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool fa_ok = false, attr_ok = false;
  ~SpawnResources() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Command shell(std::string_view line) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::string(line)};
  return c;
}

std::vector<std::string> environ_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : set) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& cur : env) {
      if (cur.size() > name.size() && cur.compare(0, name.size(), name) == 0 && cur[name.size()] == '=') {
        cur = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

Result<std::string> look_path(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) return n;
  if (auto found = env::find_executable(n)) return *found;
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", n), ErrorKind::NotFound);
}

std::string signal_text(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return fmt::format("signal {}", sig);
  }
}

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + signal_text(signal) + (core_dumped ? " (core dumped)" : "");
  return fmt::format("exit status {}", code);
}

// ---- Process ----

Result<std::unique_ptr<Process>> Process::start(const Command& cmd, StartOptions opts) {
  if (cmd.argv.empty()) return Error("exec: no command", ErrorKind::Invalid);
  if (auto e = opts.ctx.err()) return *e;
  RUVAK_ASSIGN(std::string prog, look_path(cmd.argv[0]));
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return Error::from_errno("chdir " + cmd.dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error::from_errno("chdir " + cmd.dir, ENOTDIR);
  }

  // Our ends (kept) and the child's ends (closed here after the spawn).
  int in_r = -1, in_w = -1, out_r = -1, out_w = -1, err_r = -1, err_w = -1;
  auto close_all = [&] {
    close_fd(in_r);
    close_fd(in_w);
    close_fd(out_r);
    close_fd(out_w);
    close_fd(err_r);
    close_fd(err_w);
  };
  if ((opts.in == Stdio::Pipe && !make_pipe(in_r, in_w)) || (opts.out == Stdio::Pipe && !make_pipe(out_r, out_w)) ||
      (opts.err == Stdio::Pipe && !make_pipe(err_r, err_w))) {
    int e = errno;
    close_all();
    return Error::from_errno("pipe", e);
  }

  SpawnResources res;
  res.fa_ok = posix_spawn_file_actions_init(&res.fa) == 0;
  res.attr_ok = posix_spawnattr_init(&res.attr) == 0;
  if (!res.fa_ok || !res.attr_ok) {
    close_all();
    return Error("spawn: out of memory");
  }
  auto* fa = &res.fa;
  static const char kNull[] = "/dev/null";
  switch (opts.in) {
    case Stdio::Null: posix_spawn_file_actions_addopen(fa, 0, kNull, O_RDONLY, 0); break;
    case Stdio::Pipe: posix_spawn_file_actions_adddup2(fa, in_r, 0); break;
    default: break;
  }
  switch (opts.out) {
    case Stdio::Null: posix_spawn_file_actions_addopen(fa, 1, kNull, O_WRONLY, 0); break;
    case Stdio::Pipe: posix_spawn_file_actions_adddup2(fa, out_w, 1); break;
    default: break;
  }
  switch (opts.err) {
    case Stdio::Null: posix_spawn_file_actions_addopen(fa, 2, kNull, O_WRONLY, 0); break;
    case Stdio::Pipe: posix_spawn_file_actions_adddup2(fa, err_w, 2); break;
    case Stdio::Stdout: posix_spawn_file_actions_adddup2(fa, 1, 2); break;
    default: break;
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, cmd.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  // A program that ignores SIGPIPE for itself must not hand that on:
  // pipelines such as `yes | head` rely on it.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setsigdefault(&res.attr, &def);
  posix_spawnattr_setflags(&res.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envpp = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envpp = envp.data();
  }

  std::unique_lock<std::mutex> starting(reaper().start_mutex());
  reaper().ensure();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), fa, &res.attr, argv.data(), envpp);
  close_fd(in_r);
  close_fd(out_w);
  close_fd(err_w);
  if (rc != 0) {
    close_all();
    return Error::from_errno("fork/exec " + prog, rc);
  }

  std::unique_ptr<Process> p(new Process());
  p->sh_ = std::make_shared<ProcShared>();
  p->sh_->pid = pid;
  p->sh_->group = cmd.own_group;
  p->sh_->grace = opts.kill_grace;
  reaper().note('+', pid, cmd.own_group);
  {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(kill_all); });
    std::lock_guard<std::mutex> l(live().mu);
    live().procs[p->sh_.get()] = p->sh_;
  }
  starting.unlock();
  p->in_fd_ = in_w;
  p->out_fd_ = out_r;
  p->err_fd_ = err_r;
  set_nonblock(p->in_fd_);
  set_nonblock(p->out_fd_);
  set_nonblock(p->err_fd_);

  p->waiter_ = std::thread([s = p->sh_] {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard<std::mutex> l(s->mu);
      s->exited = true;
    }
    s->cv.notify_all();
    s->exit_waker->notify();
  });

  std::weak_ptr<ProcShared> weak = p->sh_;
  p->ctx_reg_ = opts.ctx.on_cancel([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->reaped) return;
      s->ended_by_ctx = true;
      s->finish_group = true;
      if (s->grace.count() <= 0) {
        s->send_locked(SIGKILL);
        return;
      }
      s->send_locked(SIGTERM);
    }
    auto [gctx, gcancel] = with_timeout(Context(), s->grace);
    auto reg = gctx.on_cancel([weak] {
      if (auto s2 = weak.lock()) {
        std::lock_guard<std::mutex> l(s2->mu);
        s2->send_locked(SIGKILL);
      }
    });
    std::lock_guard<std::mutex> l(s->mu);
    s->grace_ctx = gctx;
    s->grace_cancel = gcancel;
    s->grace_reg = std::move(reg);
  });
  return p;
}

Process::~Process() {
  ctx_reg_.reset();
  close_stdin();
  if (sh_) {
    {
      std::lock_guard<std::mutex> l(sh_->mu);
      if (!sh_->reaped) {
        sh_->finish_group = true;
        sh_->send_locked(SIGKILL);
      }
    }
    wait();
  }
  if (waiter_.joinable()) waiter_.join();
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (sh_) {
    std::lock_guard<std::mutex> l(sh_->mu);
    sh_->grace_reg.reset();
    if (sh_->grace_cancel) sh_->grace_cancel();
  }
}

namespace {

// SIGKILL for every live child (only those whose start context has ended
// when `ended_only`).
void kill_live(bool ended_only) {
  std::vector<std::shared_ptr<ProcShared>> procs;
  {
    std::lock_guard<std::mutex> l(live().mu);
    for (auto& [key, weak] : live().procs) {
      if (auto s = weak.lock()) procs.push_back(std::move(s));
    }
  }
  for (auto& s : procs) {
    std::lock_guard<std::mutex> l(s->mu);
    if (ended_only && !s->ended_by_ctx) continue;
    s->finish_group = true;
    s->send_locked(SIGKILL);
  }
}

}  // namespace

void keep_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) g_subreaper.store(::getpid());
}

void kill_all() {
  kill_live(false);
  // And every process below this one, however it left its group: stopped
  // first, looked for again until no new one appears, then killed.
  const pid_t watcher = reaper().watcher();
  if (watcher < 0) return;
  const std::set<pid_t> skip{watcher};
  std::set<pid_t> stopped;
  for (int round = 0; round < 16; ++round) {
    bool more = false;
    for (pid_t p : descendants_of(::getpid(), skip)) {
      if (stopped.insert(p).second) {
        ::kill(p, SIGSTOP);
        more = true;
      }
    }
    if (!more) break;
  }
  for (pid_t p : stopped) ::kill(p, SIGKILL);
}

void kill_ended() { kill_live(true); }

void Process::close_stdin() { close_fd(in_fd_); }
void Process::close_stdout() { close_fd(out_fd_); }
void Process::close_stderr() { close_fd(err_fd_); }

bool Process::exited() const {
  std::lock_guard<std::mutex> l(sh_->mu);
  return sh_->exited;
}

bool Process::ended_by_context() const {
  std::lock_guard<std::mutex> l(sh_->mu);
  return sh_->ended_by_ctx;
}

void Process::kill() {
  std::lock_guard<std::mutex> l(sh_->mu);
  if (sh_->reaped) return;
  sh_->finish_group = true;
  sh_->send_locked(SIGKILL);
}

ExitStatus Process::wait() {
  std::unique_lock<std::mutex> l(sh_->mu);
  sh_->cv.wait(l, [this] { return sh_->exited; });
  sh_->reap_locked();
  return sh_->status;
}

Status write_pipe(int fd, std::string_view data, const Context& ctx) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = fs::write_nosigpipe(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The context has no descriptor to wait on: look at it between
      // short waits for room.
      if (auto e = ctx.err()) return *e;
      struct pollfd pfd {};
      pfd.fd = fd;
      pfd.events = POLLOUT;
      (void)::poll(&pfd, 1, 50);
      continue;
    }
    if (n < 0 && errno == EPIPE) return Error("write: broken pipe", ErrorKind::Closed);
    return Error::from_errno("write", n < 0 ? errno : EIO);
  }
  return ok_status();
}

// ---- run ----

// No streaming of the output.
const std::function<void(std::string_view)>& no_stream() {
  static const auto* f = new std::function<void(std::string_view)>();
  return *f;
}

// Once a run's context has ended, its output is awaited this long after
// the kill (after the grace, when there is one).
constexpr Duration kAfterKill = std::chrono::milliseconds(250);

struct RunLoop {
  // Moves input in and output out until the process has ended and its
  // output is closed (or the wait delay has run out).
  static void pump(Process& p, const Context& ctx, const RunOptions& o, RunResult& r) {
    auto cw = std::make_shared<Waker>();
    auto reg = ctx.on_cancel([cw] { cw->notify(); });
    auto exit_waker = p.sh_->exit_waker;
    size_t in_off = 0;
    if (o.input.empty()) p.close_stdin();
    std::optional<Clock::time_point> io_deadline;
    bool ctx_seen = false;
    static constexpr size_t kBuf = 65536;
    std::unique_ptr<char[]> buf(new char[kBuf]);
    Sink out_sink{&r.out, &r.out_dropped, o.output_cap, {}, o.on_output};
    Sink err_sink{&r.err, &r.err_dropped, o.output_cap, {}, no_stream()};

    auto drain = [&](int& fd, Sink& into) {
      for (;;) {
        ssize_t n = ::read(fd, buf.get(), kBuf);
        if (n > 0) {
          into.append(std::string_view(buf.get(), static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_fd(fd);  // end of output, or a read error
        return;
      }
    };

    for (;;) {
      bool exited = p.exited();
      if (!ctx_seen && ctx.done()) {
        ctx_seen = true;
        // An ended run waits for its output only while its group is being
        // killed: a child that left the group must not hold the caller.
        auto by = Clock::now() + std::max(p.sh_->grace, Duration(0)) + kAfterKill;
        if (!io_deadline || by < *io_deadline) io_deadline = by;
      }
      if (o.wait_delay && !io_deadline && exited) io_deadline = Clock::now() + *o.wait_delay;
      if (exited) p.close_stdin();
      if (exited && p.out_fd_ < 0 && p.err_fd_ < 0) break;

      int timeout_ms = -1;
      if (io_deadline) {
        auto left = *io_deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          if (p.out_fd_ >= 0 || p.err_fd_ >= 0) {
            r.output_incomplete = true;
            p.close_stdout();
            p.close_stderr();
          }
          if (exited) break;
        } else {
          timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
      }

      struct pollfd fds[5];
      int n = 0, i_out = -1, i_err = -1, i_in = -1;
      if (p.out_fd_ >= 0) fds[i_out = n++] = {p.out_fd_, POLLIN, 0};
      if (p.err_fd_ >= 0) fds[i_err = n++] = {p.err_fd_, POLLIN, 0};
      if (p.in_fd_ >= 0) fds[i_in = n++] = {p.in_fd_, POLLOUT, 0};
      if (!exited && exit_waker->fd() >= 0) fds[n++] = {exit_waker->fd(), POLLIN, 0};
      if (!ctx_seen && cw->fd() >= 0) fds[n++] = {cw->fd(), POLLIN, 0};
      int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        // Should not happen; avoid a busy loop all the same.
        ::usleep(10000);
        continue;
      }
      if (i_out >= 0 && fds[i_out].revents) drain(p.out_fd_, out_sink);
      if (i_err >= 0 && fds[i_err].revents) drain(p.err_fd_, o.combine_output ? out_sink : err_sink);
      if (i_in >= 0 && fds[i_in].revents) {
        for (;;) {
          ssize_t w = fs::write_nosigpipe(p.in_fd_, o.input.data() + in_off, o.input.size() - in_off);
          if (w > 0) {
            in_off += static_cast<size_t>(w);
            if (in_off >= o.input.size()) {
              p.close_stdin();
              break;
            }
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          p.close_stdin();  // the child stopped reading
          break;
        }
      }
      exit_waker->drain();
      cw->drain();
    }
    out_sink.finish();
    err_sink.finish();
    if (o.end_group) {
      std::lock_guard<std::mutex> l(p.sh_->mu);
      p.sh_->finish_group = true;
    }
  }

  // Collects one output, keeping only its head and tail under a cap.
  struct Sink {
    std::string* head;
    size_t* dropped;
    std::optional<RunOptions::Cap> cap;
    std::string tail;
    const std::function<void(std::string_view)>& stream;

    void append(std::string_view data) {
      if (stream) {
        stream(data);
        return;
      }
      if (!cap) {
        head->append(data);
        return;
      }
      if (head->size() < cap->head) {
        size_t take = std::min(data.size(), cap->head - head->size());
        head->append(data.substr(0, take));
        data.remove_prefix(take);
      }
      if (data.empty()) return;
      tail.append(data);
      // Trimmed in batches so that the cost stays linear.
      if (tail.size() > 2 * cap->tail + 65536) trim();
    }
    void trim() {
      if (!cap || tail.size() <= cap->tail) return;
      size_t cut = tail.size() - cap->tail;
      *dropped += cut;
      tail.erase(0, cut);
    }
    void finish() {
      trim();
      head->append(tail);
      tail.clear();
      tail.shrink_to_fit();
    }
  };
};

int RunResult::exit_code() const {
  if (!started) return -1;
  if (!status.success()) return status.exit_code();
  return output_incomplete ? -1 : 0;
}

std::string RunResult::failure() const {
  if (!started) return start_error ? start_error->message() : "not started";
  if (!status.success()) return status.text();
  if (output_incomplete) return "wait delay expired before output was closed";
  return "";
}

RunResult run(const Context& parent, const Command& cmd, const RunOptions& o) {
  RunResult r;
  Context ctx = parent;
  CancelFn cancel;
  if (o.timeout.count() > 0) std::tie(ctx, cancel) = with_timeout(parent, o.timeout);
  CancelGuard guard(cancel);

  StartOptions so;
  so.in = o.input.empty() ? Stdio::Null : Stdio::Pipe;
  so.out = Stdio::Pipe;
  so.err = o.combine_output ? Stdio::Stdout : o.discard_stderr ? Stdio::Null : Stdio::Pipe;
  so.ctx = ctx;
  so.kill_grace = o.kill_grace;
  auto started = Process::start(cmd, so);
  auto mark_ctx = [&] {
    if (auto e = ctx.err()) {
      if (e->is(ErrorKind::DeadlineExceeded)) {
        r.timed_out = true;
      } else {
        r.cancelled = true;
      }
    }
  };
  if (!started.ok()) {
    r.start_error = started.error();
    mark_ctx();
    return r;
  }
  r.started = true;
  Process& p = **started;
  RunLoop::pump(p, ctx, o, r);
  bool ctx_ended_first = ctx.done();
  r.status = p.wait();
  if (p.ended_by_context() || ctx_ended_first) mark_ctx();
  return r;
}

}  // namespace ruvak::proc
