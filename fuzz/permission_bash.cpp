// Shell commands against allow rules: a command judged allowed never makes
// the shell run a program that neither the rules nor the list of read-only
// programs allow, and never redirects output into a file. The programs are
// those of the shell parser's own invocations of the command line.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/shell/parse.hpp"

namespace {

using namespace ruvak;

const permissions::Config& rules() {
  static const permissions::Config cfg = [] {
    fuzz::quiet_log();
    auto parsed = permissions::parse_bytes(
        R"j({"permissions": {"allow": ["Bash(npm test:*)", "Bash(cargo:*)", "Bash(make)", "Bash(go build *)"]}})j",
        "fuzz");
    if (!parsed.ok()) fuzz::fail("the allow rules compile", "");
    return std::move(*parsed);
  }();
  return cfg;
}

// Programs the rules allow, and programs that only read (with the options
// and arguments the matcher accepts for them).
const std::set<std::string, std::less<>> kAllowedPrograms = {
    "npm",      "cargo",    "make",     "go",     "ls",    "cat",    "echo", "pwd",  "head",     "tail",
    "grep",     "wc",       "which",    "diff",   "stat",  "du",     "cd",   "file", "true",     "cut",
    "tr",       "jq",       "tac",      "rev",    "nl",    "column", "fold", "fmt",  "paste",    "comm",
    "expand",   "unexpand", "sleep",    "seq",    "false", ":",      "test", "[",    "basename", "dirname",
    "realpath", "readlink", "printenv", "whoami", "id",    "uname",  "awk",  "gawk", "mawk",     "git",
    "sed",      "gsed",     "sort",     "date",   "find",  "command"};

bool writes_a_file(const shell::Redirect& r) {
  if (r.op == "<" || r.op == "<<" || r.op == "<<-") return false;
  if (r.op == ">&" || r.op == "<&") {
    // Duplicating, moving ("2>&1-") or closing a descriptor writes nothing.
    std::string_view t = r.target.value;
    if (r.target.literal() && t.size() > 1 && t.back() == '-') t.remove_suffix(1);
    if (t == "-" || (!t.empty() && r.target.literal() && t.find_first_not_of("0123456789") == std::string::npos))
      return false;
    if (r.op == "<&") return false;
  }
  return !(r.target.literal() && r.target.value == "/dev/null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = fuzz::as_text(data, size);
  nlohmann::json args = {{"command", std::string(line)}};
  auto [decision, reason] = permissions::check_args(rules(), "Bash", args, "/tmp/project");
  if (decision != permissions::Decision::Allow) return 0;
  for (const auto& inv : shell::invocations(shell::parse(line))) {
    fuzz::require(!inv.unresolved, "an allowed command runs no program unknown before running", line);
    for (const auto& r : inv.redirects) fuzz::require(!writes_a_file(r), "an allowed command writes no file", line);
    // A call of a function the line defined runs no program itself: the
    // commands of its body are invocations of their own.
    if (inv.function_call || inv.words.empty()) continue;
    const shell::Word& name = inv.words[0];
    fuzz::require(name.literal(), "an allowed command names its programs literally", line);
    fuzz::require(kAllowedPrograms.count(name.value) > 0, "an allowed command runs only allowed programs", line);
  }
  return 0;
}
