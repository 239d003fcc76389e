// The shell runner: one command line through /bin/sh -c, in a process group
// of its own, under a time limit, after the safety floor. The texts it
// returns are what the model or the user reads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/timeutil.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::tools {

// Default time limit of a shell run: 120 seconds at start.
Duration bash_default_timeout();
// Sets the default; zero or negative puts back 120 seconds.
void set_bash_default_timeout(Duration d);

// Reshapes shell commands and their output (the filter registry plugs in
// here). Both calls must be safe from many threads at once.
class BashOutputFilter {
 public:
  virtual ~BashOutputFilter() = default;
  // The arguments to run instead of every word after the first, or none to
  // leave the line alone. `command` is the last path element of the first
  // word, `subcommand` the second word (or empty), `rest` the words after it,
  // `after_first` every word after the first.
  virtual std::optional<std::vector<std::string>> inject(std::string_view command, std::string_view subcommand,
                                                         const std::vector<std::string>& rest,
                                                         const std::vector<std::string>& after_first) = 0;
  // The reshaped output when a filter serves `line`; none otherwise (also
  // when the filter fails: the output is then used as it is).
  virtual std::optional<std::string> apply(std::string_view line, std::string_view output) = 0;
};

// Replaces the output-filter state: a filter turns filtering on, none turns
// it off. A run that already holds the old filter finishes with it.
void set_bash_output_filter(std::shared_ptr<BashOutputFilter> filter);

// The line with the filter's injected arguments, or unchanged when
// filtering is off, no filter serves it, or the line is not one simple
// command of plain words (operators, line breaks, quotes, expansions and
// patterns keep it as written: re-quoting would change what it means).
std::string maybe_inject_bash_filter_args(std::string_view line);
// The filtered output (trailing line feeds removed), or the output unchanged.
std::string maybe_apply_bash_output_filter(std::string_view line, std::string_view output);

// /bin/sh -c `line`, in a process group of its own, with GIT_OPTIONAL_LOCKS=0
// in its environment (git takes no lock it can do without, so it writes no
// refreshed index).
proc::Command make_shell_command(std::string_view line);

// A shell command that is stopped (its turn or job cancelled, its time up)
// gets SIGTERM, and SIGKILL for its whole group once this has passed: long
// enough to clean up, short enough that an interrupt is answered within a
// second.
inline constexpr Duration kShellKillGrace = std::chrono::milliseconds(500);

// Runs `line` and returns the text for the model: the output (standard
// output and error in the order written, trailing line feeds removed,
// capped at 50,000 bytes), "(no output)", the time-out text, or an error
// text. A command that fails after printing returns its output followed by
// a line "Error: <exit status>". The status is the shell's own: when a
// background child still held the output open 5 seconds after the shell
// ended, a line says that the output was cut off. When the run ends, what is
// left of its process group is killed (background work has its own tool).
// Only the head and tail of a long output are kept while it runs.
// `seconds` <= 0 uses the default time limit; an empty `dir` the process's
// working directory.
std::string run_bash(const Context& ctx, std::string_view line, int seconds, const std::string& dir);

// Like run_bash, and also learns the directory the shell ended in (the given
// one when that cannot be learnt).
std::pair<std::string, std::string> run_bash_interactive(const Context& ctx, std::string_view line,
                                                         const std::string& dir, int seconds);

// Removes the last marker line from `text` and returns the remaining text
// and the directory it named (or `previous` when it has none).
std::pair<std::string, std::string> extract_captured_cwd(std::string_view text, const std::string& previous);

inline constexpr std::string_view kCwdMarker = "__RUVAK_CWD__:";

// The last line of a result whose output a background process held open
// after the shell exited.
inline constexpr std::string_view kCutOffNote =
    "(output cut off: a background process still held it open after the shell exited)";

struct CapturedRun {
  std::string out;
  std::string err;
  int exit_code = 0;  // -1 for a signal or a failure to run
  bool timed_out = false;
  bool blocked = false;
};

// Runs `line` with standard output and error apart (for hook commands and
// test runs). `limit` <= 0 uses the default time limit; empty `input` gives
// an empty standard input. Cancelling `ctx` kills the process group.
CapturedRun run_shell_captured(const Context& ctx, std::string_view line, const std::string& dir,
                               std::string_view input, Duration limit);

}  // namespace ruvak::tools
