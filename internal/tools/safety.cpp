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
  // Known only when the line runs: the program's name, each argument (from
  // an expansion, a pattern, or find's "{}"), more arguments (xargs).
  bool name_unknown = false;
  std::vector<bool> unknown;  // empty: every argument is known
  bool more_args = false;

  bool arg_unknown(size_t i) const { return i < unknown.size() && unknown[i]; }
  // Some operand is known only when running.
  bool unknown_operand() const {
    if (more_args) return true;
    for (size_t i = 0; i < args.size(); i++)
      if (arg_unknown(i) && (args[i].empty() || args[i][0] != '-')) return true;
    return false;
  }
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
  if (inv.words.empty()) return c;
  if (!inv.words[0].literal()) {
    c.name_unknown = true;
  } else if (inv.unresolved) {
    return c;
  }
  c.name = shell::command_base(inv.words[0].value);
  c.more_args = inv.more_args;
  for (size_t i = 1; i < inv.words.size(); i++) {
    const shell::Word& w = inv.words[i];
    // A pattern stays within the directory it names, and a tilde prefix is
    // the home directory, which the rules judge as such; anything else that
    // expands is known only when running.
    bool tilde_only = !w.raw.empty() && w.raw[0] == '~' && w.raw.find_first_of("$`") == std::string::npos;
    bool unknown = w.expands && !tilde_only;
    c.args.push_back(unknown ? w.value : normalise(w.value));
    c.unknown.push_back(unknown);
  }
  return c;
}

// The commands find runs for each file (-exec, -execdir, -ok, -okdir), up
// to their ";" or "+"; "{}" stands for a file found.
std::vector<CmdArgs> find_exec_commands(const CmdArgs& find) {
  std::vector<CmdArgs> out;
  for (size_t i = 0; i < find.args.size(); i++) {
    const std::string& a = find.args[i];
    if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
    if (i + 1 >= find.args.size()) break;
    CmdArgs c;
    c.name = shell::command_base(find.args[i + 1]);
    c.name_unknown = find.arg_unknown(i + 1);
    size_t k = i + 2;
    for (; k < find.args.size(); k++) {
      const std::string& w = find.args[k];
      if (w == ";" || w == "+") break;
      c.args.push_back(w);
      c.unknown.push_back(find.arg_unknown(k) || w.find("{}") != std::string::npos);
    }
    out.push_back(std::move(c));
    i = k;
  }
  return out;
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

FloorVerdict blocked_known_command(const CmdArgs& c, int depth);

FloorVerdict blocked_command(const CmdArgs& c) {
  if (c.name.empty()) return {};
  if (c.name_unknown) {
    // A program known only when running may be any destructive one: judged
    // as each of them with these arguments.
    for (std::string_view name : {"rm", "dd", "chmod", "chown", "find"}) {
      CmdArgs as = c;
      as.name = std::string(name);
      as.name_unknown = false;
      if (auto v = blocked_known_command(as, 0); v.blocked)
        return block(v.reason + " (the program is known only when it runs)");
    }
    return {};
  }
  return blocked_known_command(c, 0);
}

FloorVerdict blocked_known_command(const CmdArgs& c, int depth) {
  if (c.name == "rm") {
    if (is_recursive(c.args) && is_forced(c.args)) {
      if (has_absolute_path_arg(c.args)) return block("recursive force rm of an absolute path");
      if (has_home_target_arg(c.args)) return block("recursive force rm of the home directory");
      if (c.unknown_operand()) return block("recursive force rm of a target known only when it runs");
    }
    return {};
  }
  if (c.name == "dd") {
    for (size_t i = 0; i < c.args.size(); i++) {
      const std::string& a = c.args[i];
      if (a.size() > 2 && starts_with(a, "of=") && RE2::PartialMatch(a, block_device_pattern()))
        return block("dd to block device");
      if (c.arg_unknown(i) && (starts_with(a, "of=") || !starts_with(a, "if=")))
        return block("dd to a target known only when it runs");
    }
    if (c.more_args) return block("dd to a target known only when it runs");
    return {};
  }
  if (c.name == "chmod" || c.name == "chown") {
    if (is_recursive(c.args) && targets_root(c.args)) return block("recursive " + c.name + " of /");
    if (is_recursive(c.args) && c.unknown_operand())
      return block("recursive " + c.name + " of a target known only when it runs");
    return {};
  }
  if (c.name == "find") {
    std::string start = find_start(c.args);
    size_t start_at = 0;
    while (start_at < c.args.size() && c.args[start_at] != start) start_at++;
    bool start_unknown = c.arg_unknown(start_at);
    if (contains_token(c.args, "-delete")) {
      if (start == "/") return block("find / -delete");
      if (start_unknown) return block("find -delete from a directory known only when it runs");
    }
    if (depth < 2) {
      for (const auto& e : find_exec_commands(c)) {
        if (auto v = e.name_unknown ? blocked_command(e) : blocked_known_command(e, depth + 1); v.blocked)
          return block(v.reason + " (run by find)");
      }
    }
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

// A function whose body calls itself beside other commands (in a pipeline
// or in the background): each call starts more, without end.
bool defines_fork_bomb(const shell::Script& s) {
  for (const auto& d : s.definitions) {
    for (size_t i = d.body_begin; i < d.defined_at && i < s.commands.size(); i++) {
      const shell::SimpleCommand& c = s.commands[i];
      if (c.concurrent && !c.words.empty() && c.words[0].literal() && c.words[0].value == d.name) return true;
    }
  }
  return false;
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
  shell::Script script = shell::parse(line);
  if (defines_fork_bomb(script)) return block("fork bomb");
  auto invs = shell::invocations(script);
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
