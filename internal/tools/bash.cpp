#include "internal/tools/bash.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/core.h>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/shell/parse.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/tools.hpp"

namespace ruvak::tools {

namespace {

using namespace std::chrono_literals;

constexpr Duration kStartTimeout = std::chrono::seconds(120);
// Once the shell has ended, stop waiting for output held open by a
// background child after this long.
constexpr Duration kWaitDelay = std::chrono::seconds(5);
// Of a command's output only this much is kept while it runs: the head
// holds more than the result can show, the tail the last lines (where the
// interactive runner's directory marker is).
constexpr size_t kKeepHead = 64 * 1024;
constexpr size_t kKeepTail = 8 * 1024;

struct TimeoutState {
  std::shared_mutex mu;
  Duration value = kStartTimeout;
};
TimeoutState& timeout_state() {
  static TimeoutState s;
  return s;
}

struct FilterState {
  std::shared_mutex mu;
  std::shared_ptr<BashOutputFilter> filter;
};
FilterState& filter_state() {
  static FilterState s;
  return s;
}

std::shared_ptr<BashOutputFilter> current_filter() {
  auto& s = filter_state();
  std::shared_lock<std::shared_mutex> l(s.mu);
  return s.filter;
}

std::string trim_trailing_newlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Duration limit_for_seconds(int seconds) {
  return seconds > 0 ? Duration(std::chrono::seconds(seconds)) : bash_default_timeout();
}

std::string floor_message(const FloorVerdict& v) {
  return fmt::format("Error: command blocked by safety floor ({})", str::quote(v.reason));
}

// The shell's text once a run has ended; shared by run_bash and
// run_bash_interactive. `output` has its trailing line feeds removed.
std::string result_text(std::string_view line, const proc::RunResult& r, const std::string& output, Duration limit) {
  if (r.timed_out)
    return fmt::format("Error: command timed out after {}\n{}", format_duration(limit), truncate(output));
  // The shell's own status decides; output that a background child kept
  // open is only noted.
  bool failed = !r.started || !r.status.success();
  std::string failure = r.started ? r.status.text() : r.failure();
  std::string note = r.started && r.output_incomplete ? "\n" + std::string(kCutOffNote) : "";
  if (failed && output.empty()) return "Error: " + failure + note;
  std::string shown = maybe_apply_bash_output_filter(line, output);
  if (!failed) return (shown.empty() ? "(no output)" : truncate(shown)) + note;
  // Failed after printing: the output, then the failure, never passed off
  // as a success.
  if (shown.empty()) return "Error: " + failure + note;
  return truncate(shown) + "\nError: " + failure + note;
}

// The kept output of a capped run: its head, a line telling how much was
// left out, and its tail.
std::string kept_output(const proc::RunResult& r) {
  if (r.out_dropped == 0 || r.out.size() < kKeepHead) return r.out;
  return r.out.substr(0, kKeepHead) + fmt::format("\n... ({} bytes left out) ...\n", r.out_dropped) +
         r.out.substr(kKeepHead);
}

proc::RunResult run_shell(const Context& ctx, std::string_view line, const std::string& dir, Duration limit) {
  proc::Command cmd = make_shell_command(line);
  cmd.dir = dir;
  proc::RunOptions o;
  o.combine_output = true;
  o.timeout = limit;
  o.wait_delay = kWaitDelay;
  o.output_cap = proc::RunOptions::Cap{kKeepHead, kKeepTail};
  o.end_group = true;
  o.kill_grace = kShellKillGrace;
  return proc::run(ctx, cmd, o);
}

// True when the shell reads `line` as one simple command of `count` plain
// words: no second command (a line break separates commands too), no
// assignment, redirection, keyword or expansion.
bool one_plain_command(std::string_view line, size_t count) {
  auto script = shell::parse(line);
  if (!script.ok || script.commands.size() != 1 || !script.functions.empty()) return false;
  const auto& cmd = script.commands[0];
  if (!cmd.assignments.empty() || !cmd.redirects.empty() || cmd.words.size() != count) return false;
  for (const auto& w : cmd.words) {
    if (!w.literal() || w.raw != w.value) return false;
  }
  return true;
}

}  // namespace

Duration bash_default_timeout() {
  auto& s = timeout_state();
  std::shared_lock<std::shared_mutex> l(s.mu);
  return s.value;
}

void set_bash_default_timeout(Duration d) {
  auto& s = timeout_state();
  std::unique_lock<std::shared_mutex> l(s.mu);
  s.value = d.count() > 0 ? d : kStartTimeout;
}

void set_bash_output_filter(std::shared_ptr<BashOutputFilter> filter) {
  auto& s = filter_state();
  std::unique_lock<std::shared_mutex> l(s.mu);
  s.filter = std::move(filter);
}

std::string maybe_inject_bash_filter_args(std::string_view line) {
  auto filter = current_filter();
  if (!filter || str::trim_space(line).empty()) return std::string(line);
  if (line.find_first_of("|;&<>()`$") != std::string_view::npos) return std::string(line);
  auto words = str::fields(line);
  for (const auto& w : words) {
    // Re-quoting these words one by one would change what the line means.
    if (w.find_first_of("'\"\\*?[#") != std::string::npos || w.front() == '~') return std::string(line);
  }
  if (words.empty() || !one_plain_command(line, words.size())) return std::string(line);
  std::string command = path::base(words[0]);
  std::string sub = words.size() > 1 ? words[1] : std::string();
  std::vector<std::string> rest(words.size() > 2 ? words.begin() + 2 : words.end(), words.end());
  std::vector<std::string> after_first(words.begin() + 1, words.end());
  auto args = filter->inject(command, sub, rest, after_first);
  if (!args) return std::string(line);
  std::string out = words[0];
  for (const auto& a : *args) out += " " + str::shell_quote(a);
  return out;
}

std::string maybe_apply_bash_output_filter(std::string_view line, std::string_view output) {
  auto filter = current_filter();
  if (!filter || str::trim_space(output).empty()) return std::string(output);
  auto got = filter->apply(line, output);
  if (!got) return std::string(output);
  return trim_trailing_newlines(std::move(*got));
}

proc::Command make_shell_command(std::string_view line) {
  proc::Command c = proc::shell(line);
  c.own_group = true;
  // git status (and the other commands that would) then refresh the index
  // in memory only: a line the permission gate lets run as read-only must
  // not rewrite .git/index. Set even where the user's environment says
  // otherwise, since the gate judged the line under this value; a line that
  // changes it is not read-only (every GIT_ variable it sets counts).
  c.env = proc::environ_with({{"GIT_OPTIONAL_LOCKS", "0"}});
  return c;
}

std::string run_bash(const Context& ctx, std::string_view line, int seconds, const std::string& dir) {
  if (auto v = safety_floor_block(line, dir); v.blocked) return floor_message(v);
  // What a filter adds runs too, so the floor judges the line with it.
  std::string to_run = maybe_inject_bash_filter_args(line);
  if (auto v = safety_floor_block(to_run, dir); v.blocked) return floor_message(v);
  Duration limit = limit_for_seconds(seconds);
  auto r = run_shell(ctx, to_run, dir, limit);
  return result_text(line, r, trim_trailing_newlines(kept_output(r)), limit);
}

std::pair<std::string, std::string> extract_captured_cwd(std::string_view text, const std::string& previous) {
  auto lines = str::split(text, "\n");
  int found = -1;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    if (lines[static_cast<size_t>(i)].compare(0, kCwdMarker.size(), kCwdMarker) == 0) {
      found = i;
      break;
    }
  }
  if (found < 0) return {std::string(text), previous};
  std::string dir = lines[static_cast<size_t>(found)].substr(kCwdMarker.size());
  while (!dir.empty() && dir.back() == '\r') dir.pop_back();
  lines.erase(lines.begin() + found);
  std::string joined = str::join(lines, "\n");
  if (str::trim_space(dir).empty()) return {joined, previous};
  return {joined, dir};
}

std::pair<std::string, std::string> run_bash_interactive(const Context& ctx, std::string_view line,
                                                         const std::string& dir, int seconds) {
  if (auto v = safety_floor_block(line, dir); v.blocked) return {floor_message(v), dir};
  std::string to_run = maybe_inject_bash_filter_args(line);
  if (auto v = safety_floor_block(to_run, dir); v.blocked) return {floor_message(v), dir};
  Duration limit = limit_for_seconds(seconds);
  std::string wrapped =
      to_run + "\n__ruvak_rc=$?\nprintf '%s%s\\n' '" + std::string(kCwdMarker) + "' \"$(pwd)\"\nexit $__ruvak_rc";
  auto r = run_shell(ctx, wrapped, dir, limit);
  auto [text, new_dir] = extract_captured_cwd(kept_output(r), dir);
  return {result_text(line, r, trim_trailing_newlines(std::move(text)), limit), new_dir};
}

CapturedRun run_shell_captured(const Context& ctx, std::string_view line, const std::string& dir,
                               std::string_view input, Duration limit) {
  CapturedRun out;
  if (auto v = safety_floor_block(line, dir); v.blocked) {
    out.err = fmt::format("command blocked by safety floor ({})", str::quote(v.reason));
    out.exit_code = -1;
    out.blocked = true;
    return out;
  }
  proc::Command cmd = make_shell_command(line);
  cmd.dir = dir;
  proc::RunOptions o;
  o.input = std::string(input);
  o.timeout = limit.count() > 0 ? limit : bash_default_timeout();
  o.wait_delay = kWaitDelay;
  o.end_group = true;
  o.kill_grace = kShellKillGrace;
  auto r = proc::run(ctx, cmd, o);
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  out.exit_code = r.exit_code();
  out.timed_out = r.timed_out;
  // A failure other than the command's own status (it did not start, or its
  // output stayed open past the wait delay) is told on standard error.
  bool other_failure = !r.started || (r.status.success() && r.output_incomplete);
  if (other_failure && out.err.empty()) out.err = r.failure();
  return out;
}

}  // namespace ruvak::tools
