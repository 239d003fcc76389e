// Child processes: start with an argument vector or through /bin/sh -c, in a
// process group of their own, with pipes for standard input, output and
// error (output and error may share one pipe so that their order is kept),
// environment and working directory, and a context whose end kills the
// whole group (SIGKILL at once, or SIGTERM first and SIGKILL after a grace).
//
// Two ways to use it:
//   run(ctx, cmd, opts)      run to completion, capturing output;
//   Process::start(cmd, o)   a running child with pipes, for long-lived
//                            servers and streamed output.
//
// Exit texts read as callers print them: "exit status 1", "signal: killed".
#pragma once

#include <sys/types.h>

#include <csignal>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::proc {

struct Command {
  // argv[0] is the program: a path when it contains "/", else looked up in
  // the PATH of this process.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps this process's.
  std::string dir;
  // The child's whole environment as "NAME=value" entries; none inherits
  // this process's environment as it is at start.
  std::optional<std::vector<std::string>> env;
  // Start the child as the leader of a new process group, so that a kill
  // reaches everything it started.
  bool own_group = true;
};

// /bin/sh with the two arguments "-c" and `line`.
Command shell(std::string_view line);

// This process's environment with `set` applied (each NAME=value replaces
// the variable of that name or is added at the end).
std::vector<std::string> environ_with(const std::vector<std::pair<std::string, std::string>>& set);

// The program a name runs: the name itself when it contains "/", else the
// first executable regular file of that name on PATH.
// Error: exec: "name": executable file not found in $PATH
Result<std::string> look_path(std::string_view name);

// Lower-case description of a signal: "killed", "terminated", "interrupt".
std::string signal_text(int sig);

struct ExitStatus {
  int code = -1;   // exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // The exit code, or -1 when a signal ended the process.
  int exit_code() const { return signal != 0 ? -1 : code; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string text() const;
};

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe to this process
  Inherit,  // this process's own descriptor
  Stdout,   // standard error only: the same destination as standard output
};

struct StartOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // When this context ends before the process's status has been collected,
  // the process group (the process alone without own_group) is killed.
  Context ctx;
  // Zero: SIGKILL at once. Otherwise SIGTERM first, then SIGKILL once the
  // grace has passed, so a child that ignores SIGTERM still dies.
  Duration kill_grace{0};
};

struct ProcShared;

// A started child process; run() moves its input and output. The destructor
// kills a child that still runs (its group when it has one) and collects its
// status, so no process is left behind by accident.
class Process {
 public:
  // Errors: exec: "x": executable file not found in $PATH;
  // chdir <dir>: <reason>; fork/exec <path>: <reason>; the context's error
  // when it has already ended.
  static Result<std::unique_ptr<Process>> start(const Command& cmd, StartOptions opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Our ends of the pipes (non-blocking), for callers that move the data
  // themselves; -1 for a stream that is no pipe or is closed already.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Close our ends of the pipes.
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // True once the process has ended (its status may not be collected yet).
  bool exited() const;
  // Waits for the end and collects the status; later calls return it again.
  ExitStatus wait();
  // Kills the child (its group when it has one) at once, keeping the pipes
  // open; wait() collects it.
  void kill();
  // True when the start context ended while the process ran (it was killed
  // because of it).
  bool ended_by_context() const;

 private:
  Process() = default;
  friend struct RunLoop;

  std::shared_ptr<ProcShared> sh_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  CancelRegistration ctx_reg_;
  std::thread waiter_;
};

// Makes this process the subreaper of its descendants: a process whose
// parent ends before it (a double fork, `setsid cmd &` in a command that then
// ends) becomes this process's child instead of the system init's, and is
// listed with the watcher that ends the children when this process ends
// however it ends (its status is collected here). For a program that starts
// every child through this package: any other child it has is taken for
// such an orphan. Called once, at start.
void keep_descendants();

// Kills at once (SIGKILL) every child started here that has not been
// collected yet: its process group, or the child alone without own_group;
// and every process below this one, also one that left its group (setsid)
// or was left by a parent that ended. For a program that must end now; it
// also runs at exit, so that no child outlives the program.
void kill_all();

// Kills at once, as kill_all does, the children whose start context has
// ended: those in their grace after SIGTERM, or still being killed.
void kill_ended();

struct RunOptions {
  // Bytes for standard input; empty gives an empty standard input.
  std::string input;
  // Standard output and error through one pipe, in the order written, into
  // RunResult::out.
  bool combine_output = false;
  // Time limit of the run; zero or less: only the context's.
  Duration timeout{0};
  // See StartOptions::kill_grace.
  Duration kill_grace{0};
  // After the process has ended, stop waiting for the output pipes once
  // this much time has passed, even when a background child still holds
  // them. None: wait until they close. Once the context has ended (or the
  // time-out has passed), the pipes are awaited no longer than the kill
  // grace and a quarter of a second more (nor than this delay).
  std::optional<Duration> wait_delay;
  // Keep at most the first `head` and the last `tail` bytes of each output
  // (of the one output when combined); the bytes between are counted in
  // RunResult::out_dropped / err_dropped and not kept. None keeps all.
  struct Cap {
    size_t head = 0;
    size_t tail = 0;
  };
  std::optional<Cap> output_cap;
  // Once the run has ended, kill what is left of its process group (a
  // background child that the command left behind) before collecting the
  // status. Needs Command::own_group.
  bool end_group = false;
  // When set, standard output (both streams when combined) is handed to
  // this function chunk by chunk as it arrives, on the running thread, and
  // is not kept in RunResult::out.
  std::function<void(std::string_view)> on_output;
  // Standard error goes to /dev/null (ignored when combined).
  bool discard_stderr = false;
};

struct RunResult {
  bool started = false;
  std::optional<Error> start_error;
  std::string out;  // standard output, or both streams when combined
  std::string err;  // standard error when separate
  // Bytes left out after the first `head` bytes of `out` / `err` under
  // RunOptions::output_cap (the kept tail follows the head directly).
  size_t out_dropped = 0;
  size_t err_dropped = 0;
  ExitStatus status;
  // The output pipes were still open when the wait delay ran out.
  bool output_incomplete = false;
  // The run's deadline (its time-out or the context's) passed before it finished.
  bool timed_out = false;
  // The context was cancelled before the run finished.
  bool cancelled = false;

  bool ok() const { return started && status.success() && !output_incomplete; }
  // Exit code: the status's (-1 for a signal); for a process that exited
  // with 0, -1 when its output was still open at the wait delay; -1 when it
  // did not start.
  int exit_code() const;
  // Empty on success; else what went wrong in one text: the start error,
  // the exit status ("exit status 1", "signal: killed"), or
  // "wait delay expired before output was closed".
  std::string failure() const;
};

// Writes all of `data` to a pipe, waiting while it is full (also on a
// non-blocking descriptor), without raising SIGPIPE in this process.
// Errors: "write: broken pipe" (kind Closed) once the reader is gone; the
// context's error when it ends while the pipe stays full (part of the data
// may have been written).
Status write_pipe(int fd, std::string_view data, const Context& ctx = Context());

// Runs `cmd` to completion. Standard output and error are captured (kept
// apart unless combined). The context's end (or the time-out) kills the
// process group as StartOptions describes.
RunResult run(const Context& ctx, const Command& cmd, const RunOptions& opts = {});

}  // namespace ruvak::proc
