#include "internal/tools/safety.hpp"

#include <array>
#include <vector>

#include <re2/re2.h>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/shell/parse.hpp"
#include "internal/shell/shell.hpp"

namespace ruvak::tools {

namespace {

constexpr std::array<std::string_view, 3> kBlockedSubstrings = {"rm -rf /", ":(){:|:&};:", "mkfs"};
constexpr std::array<std::string_view, 9> kCommandWrappers = {"sudo",    "doas", "env",  "nohup", "time",
                                                              "command", "exec", "nice", "ionice"};
constexpr std::array<std::string_view, 7> kHomeWipeTargets = {"", "*", ".", "..", "./", "./*", ".*"};
constexpr std::array<std::string_view, 6> kCwdWipeTargets = {"*", ".", ".*", "..", "./", "./*"};

const RE2& fork_bomb_pattern() {
  static const RE2 re(R"(\(\)\{[^}]*\|[^}]*&\}[;&])");
  return re;
}

const RE2& block_device_pattern() {
  static const RE2 re(R"(/dev/(sd[a-z]|nvme\d|vd[a-z]|hd[a-z]|mmcblk\d|disk\d))");
  return re;
}

const RE2& redirect_device_pattern() {
  static const RE2 re(R"(>\s*/dev/(sd[a-z]|nvme\d|vd[a-z]|hd[a-z]|mmcblk\d|disk\d))");
  return re;
}

template <size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view w) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The line's commands: cut at every ; & | and line feed, whatever quotes
// surround them.
std::vector<std::string> split_segments(std::string_view line) {
  return shell::split_commands(line, shell::Reading::Bare);
}

std::string strip_whitespace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_env_assignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = w[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct CmdArgs {
  std::string name;  // empty: no command
  std::vector<std::string> args;
};

// The command a segment runs, past wrappers (sudo, env, nice ...), their
// dash flags and environment assignments.
CmdArgs segment_cmd_args(std::string_view segment) {
  auto words = str::fields(segment);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!w.empty() && w[0] == '\\') w.remove_prefix(1);
    std::string last = path::base(w);
    if (in_set(kCommandWrappers, last)) continue;
    if (!w.empty() && w[0] == '-') continue;
    if (w.find('=') != std::string_view::npos && is_env_assignment(w)) continue;
    CmdArgs c;
    c.name = last;
    c.args.assign(words.begin() + static_cast<long>(i) + 1, words.end());
    return c;
  }
  return {};
}

std::string_view trim_quotes(std::string_view w) {
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
  return w;
}

bool is_home_root_target(std::string_view word) {
  std::string_view w = trim_quotes(word);
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (w == prefix) return true;
    if (w.size() > prefix.size() && starts_with(w, prefix) && w[prefix.size()] == '/') {
      return in_set(kHomeWipeTargets, w.substr(prefix.size() + 1));
    }
  }
  return false;
}

bool has_home_target_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && is_home_root_target(a)) return true;
  }
  return false;
}

bool rm_wipes_cwd(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && in_set(kCwdWipeTargets, trim_quotes(a))) return true;
  }
  return false;
}

bool rm_has_flag(const std::vector<std::string>& args, std::string_view letters, std::string_view long_flag) {
  for (const auto& a : args) {
    if (a == long_flag) return true;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(letters) != std::string::npos) return true;
  }
  return false;
}

bool is_recursive(const std::vector<std::string>& args) { return rm_has_flag(args, "rR", "--recursive"); }
bool is_forced(const std::vector<std::string>& args) { return rm_has_flag(args, "f", "--force"); }

bool has_absolute_path_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && starts_with(a, "/")) return true;
  }
  return false;
}

bool contains_token(const std::vector<std::string>& args, std::string_view token) {
  for (const auto& a : args) {
    if (a == token) return true;
  }
  return false;
}

bool targets_root(const std::vector<std::string>& args) { return contains_token(args, "/"); }

FloorVerdict block(std::string reason) { return FloorVerdict{std::move(reason), true}; }

// The checks on one command's name and arguments, shared by the text scan
// and the parsed invocations.
FloorVerdict blocked_command(const CmdArgs& c);

FloorVerdict blocked_subcommand(std::string_view segment) {
  if (segment.find('>') != std::string_view::npos && RE2::PartialMatch(segment, redirect_device_pattern())) {
    return block("redirect to block device");
  }
  return blocked_command(segment_cmd_args(segment));
}

bool cd_then_home_wipe_text(std::string_view line) {
  bool in_home = false;
  for (const auto& seg : split_segments(line)) {
    CmdArgs c = segment_cmd_args(seg);
    if (c.name == "cd") {
      in_home = c.args.size() == 1 && is_home_root_target(c.args[0]);
    } else if (c.name == "rm" && in_home) {
      if (is_recursive(c.args) && is_forced(c.args) && rm_wipes_cwd(c.args)) return true;
    }
  }
  return false;
}

FloorVerdict judge(std::string_view line) {
  for (auto s : kBlockedSubstrings) {
    if (line.find(s) != std::string_view::npos) return block(std::string(s));
  }
  if (RE2::PartialMatch(strip_whitespace(line), fork_bomb_pattern())) return block("fork bomb");
  for (const auto& seg : split_segments(line)) {
    if (auto v = blocked_subcommand(seg); v.blocked) return v;
  }
  if (cd_then_home_wipe_text(line)) return block("recursive force rm of the home directory (after cd)");
  return {};
}

// ---- The parser's reading: every program the shell could run ----

// A word as the floor compares it: an absolute path cleaned (//, /./ and
// /tmp/.. read as /), and after a home prefix runs of "/" collapsed (~//
// reads as ~/).
std::string normalise(std::string_view v) {
  if (starts_with(v, "/")) return path::clean(v);
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (v.size() <= prefix.size() || !starts_with(v, prefix) || v[prefix.size()] != '/') continue;
    std::string out(prefix);
    for (char c : v.substr(prefix.size())) {
      if (c == '/' && out.back() == '/') continue;
      out.push_back(c);
    }
    return out;
  }
  return std::string(v);
}

CmdArgs invocation_cmd_args(const shell::Invocation& inv) {
  CmdArgs c;
  if (inv.unresolved || inv.words.empty()) return c;
  c.name = shell::command_base(inv.words[0].value);
  for (size_t i = 1; i < inv.words.size(); i++) c.args.push_back(normalise(inv.words[i].value));
  return c;
}

// find's first path operand, past -H, -L, -P, -D debugopts and -Olevel.
std::string find_start(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-H" || a == "-L" || a == "-P" || starts_with(a, "-O")) continue;
    if (a == "-D") {
      i++;
      continue;
    }
    return a;
  }
  return "";
}

FloorVerdict blocked_command(const CmdArgs& c) {
  if (c.name.empty()) return {};
  if (c.name == "rm") {
    if (is_recursive(c.args) && is_forced(c.args)) {
      if (has_absolute_path_arg(c.args)) return block("recursive force rm of an absolute path");
      if (has_home_target_arg(c.args)) return block("recursive force rm of the home directory");
    }
    return {};
  }
  if (c.name == "dd") {
    for (const auto& a : c.args) {
      if (a.size() > 2 && starts_with(a, "of=") && RE2::PartialMatch(a, block_device_pattern()))
        return block("dd to block device");
    }
    return {};
  }
  if (c.name == "chmod" || c.name == "chown") {
    if (is_recursive(c.args) && targets_root(c.args)) return block("recursive " + c.name + " of /");
    return {};
  }
  if (c.name == "find") {
    if (find_start(c.args) == "/" && contains_token(c.args, "-delete")) return block("find / -delete");
  }
  return {};
}

FloorVerdict blocked_invocation(const shell::Invocation& inv) {
  for (const auto& r : inv.redirects) {
    if (r.op.find('>') != std::string::npos && RE2::PartialMatch(r.target.value, block_device_pattern()))
      return block("redirect to block device");
  }
  return blocked_command(invocation_cmd_args(inv));
}

bool cd_then_home_wipe(const std::vector<shell::Invocation>& invs) {
  bool in_home = false;
  for (const auto& inv : invs) {
    CmdArgs c = invocation_cmd_args(inv);
    if (c.name == "cd") {
      // A bare cd goes home.
      in_home = c.args.empty() || (c.args.size() == 1 && is_home_root_target(c.args[0]));
    } else if (c.name == "rm" && in_home) {
      if (is_recursive(c.args) && is_forced(c.args) && rm_wipes_cwd(c.args)) return true;
    }
  }
  return false;
}

FloorVerdict judge_parsed(std::string_view line) {
  auto invs = shell::invocations(shell::parse(line));
  for (const auto& inv : invs) {
    if (auto v = blocked_invocation(inv); v.blocked) return v;
  }
  if (cd_then_home_wipe(invs)) return block("recursive force rm of the home directory (after cd)");
  return {};
}

}  // namespace

FloorVerdict safety_floor_block(std::string_view line) {
  if (auto v = judge(line); v.blocked) return v;
  // Judged once more as the shell would see its words once continuations are
  // joined and quoting is gone.
  std::string bare = shell::strip_quote_chars(line);
  if (bare.size() != line.size()) {
    if (auto v = judge(bare); v.blocked) return v;
  }
  // And every program the shell could run, as its parser reads the line:
  // inside subshells, groups, if/while/for/case, substitutions, sh -c
  // scripts and wrappers.
  return judge_parsed(line);
}

}  // namespace ruvak::tools
