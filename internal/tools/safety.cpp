#include "internal/tools/safety.hpp"

#include <array>
#include <vector>

#include <re2/re2.h>

#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::tools {

namespace {

constexpr std::array<std::string_view, 3> kBlockedSubstrings = {"rm -rf /", ":(){:|:&};:", "mkfs"};
constexpr std::array<std::string_view, 9> kCommandWrappers = {"sudo", "doas",  "env",  "nohup", "time",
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

// Cuts a line at runs of ; & | and line feeds; empty segments are kept.
std::vector<std::string> split_segments(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ';' || c == '&' || c == '|' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      while (i < line.size() && (line[i] == ';' || line[i] == '&' || line[i] == '|' || line[i] == '\n')) ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  out.push_back(cur);
  return out;
}

std::string stripWhitespace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool isEnvAssignment(std::string_view w) {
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
CmdArgs segmentCmdArgs(std::string_view segment) {
  auto words = str::fields(segment);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!w.empty() && w[0] == '\\') w.remove_prefix(1);
    std::string last = path::base(w);
    if (in_set(kCommandWrappers, last)) continue;
    if (!w.empty() && w[0] == '-') continue;
    if (w.find('=') != std::string_view::npos && isEnvAssignment(w)) continue;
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

bool isHomeRootTarget(std::string_view word) {
  std::string_view w = trim_quotes(word);
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (w == prefix) return true;
    if (w.size() > prefix.size() && starts_with(w, prefix) && w[prefix.size()] == '/') {
      return in_set(kHomeWipeTargets, w.substr(prefix.size() + 1));
    }
  }
  return false;
}

bool hasHomeTargetArg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && isHomeRootTarget(a)) return true;
  }
  return false;
}

bool rmWipesCwd(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && in_set(kCwdWipeTargets, trim_quotes(a))) return true;
  }
  return false;
}

bool rmHasFlag(const std::vector<std::string>& args, std::string_view letters, std::string_view long_flag) {
  for (const auto& a : args) {
    if (a == long_flag) return true;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(letters) != std::string::npos) return true;
  }
  return false;
}

bool is_recursive(const std::vector<std::string>& args) { return rmHasFlag(args, "rR", "--recursive"); }
bool is_forced(const std::vector<std::string>& args) { return rmHasFlag(args, "f", "--force"); }

bool hasAbsolutePathArg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!starts_with(a, "-") && starts_with(a, "/")) return true;
  }
  return false;
}

bool containsToken(const std::vector<std::string>& args, std::string_view token) {
  for (const auto& a : args) {
    if (a == token) return true;
  }
  return false;
}

bool targetsRoot(const std::vector<std::string>& args) { return containsToken(args, "/"); }

FloorVerdict block(std::string reason) { return FloorVerdict{std::move(reason), true}; }

FloorVerdict blockedSubcommand(std::string_view segment) {
  if (segment.find('>') != std::string_view::npos && RE2::PartialMatch(segment, redirect_device_pattern())) {
    return block("redirect to block device");
  }
  CmdArgs c = segmentCmdArgs(segment);
  if (c.name.empty()) return {};
  if (c.name == "rm") {
    if (is_recursive(c.args) && is_forced(c.args)) {
      if (hasAbsolutePathArg(c.args)) return block("recursive force rm of an absolute path");
      if (hasHomeTargetArg(c.args)) return block("recursive force rm of the home directory");
    }
    return {};
  }
  if (c.name == "dd") {
    for (const auto& a : c.args) {
      if (a.size() > 2 && starts_with(a, "of=") && RE2::PartialMatch(a, block_device_pattern())) {
        return block("dd to block device");
      }
    }
    return {};
  }
  if (c.name == "chmod" || c.name == "chown") {
    if (is_recursive(c.args) && targetsRoot(c.args)) return block("recursive " + c.name + " of /");
    return {};
  }
  if (c.name == "find") {
    if (!c.args.empty() && c.args[0] == "/" && containsToken(c.args, "-delete")) return block("find / -delete");
    return {};
  }
  return {};
}

bool cdThenHomeWipe(std::string_view line) {
  bool in_home = false;
  for (const auto& seg : split_segments(line)) {
    CmdArgs c = segmentCmdArgs(seg);
    if (c.name == "cd") {
      in_home = c.args.size() == 1 && isHomeRootTarget(c.args[0]);
    } else if (c.name == "rm" && in_home) {
      if (is_recursive(c.args) && is_forced(c.args) && rmWipesCwd(c.args)) return true;
    }
  }
  return false;
}

FloorVerdict judge(std::string_view line) {
  for (auto s : kBlockedSubstrings) {
    if (line.find(s) != std::string_view::npos) return block(std::string(s));
  }
  if (RE2::PartialMatch(stripWhitespace(line), fork_bomb_pattern())) return block("fork bomb");
  for (const auto& seg : split_segments(line)) {
    if (auto v = blockedSubcommand(seg); v.blocked) return v;
  }
  if (cdThenHomeWipe(line)) return block("recursive force rm of the home directory (after cd)");
  return {};
}

// The line as the shell would see its words once quoting is gone.
std::string without_quotes(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

}  // namespace

FloorVerdict SafetyFloorBlock(std::string_view line) {
  if (auto v = judge(line); v.blocked) return v;
  std::string bare = without_quotes(line);
  if (bare.size() != line.size()) return judge(bare);
  return {};
}

}  // namespace ruvak::tools
