#include "platform/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "base/env.hpp"
#include "base/nosigpipe.hpp"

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
// kills what is still listed: a child's process group takes the child's own
// children with it.
constexpr const char* kReaperScript = R"(trap '' HUP INT QUIT TERM TSTP TTIN TTOU PIPE
set --
while read -r op id; do
  case $op in
    +) set -- "$@" "$id" ;;
    -) for x do shift; [ "$x" = "$id" ] || set -- "$@" "$x"; done ;;
  esac
done
for x do kill -s KILL -- "$x" 2>/dev/null; done
exit 0)";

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
  }
  void note(char op, pid_t pid, bool group) {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ < 0 || owner_ != ::getpid()) return;
    const std::string line = fmt::format("{} {}{}\n", op, group ? "-" : "", pid);
    if (fs::write_nosigpipe(fd_, line.data(), line.size()) < 0) {
      ::close(fd_);  // the watcher is gone
      fd_ = -1;
    }
  }

 private:
  std::mutex mu_;
  pid_t owner_ = 0;  // the process that started the watcher (0: none yet)
  int fd_ = -1;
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
  }
};

namespace {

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

void kill_all() { kill_live(false); }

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
