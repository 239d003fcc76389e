/*
 * Turns a framework name, or the marker files in a directory, into one shell command line, runs it
 * and condenses the result into a short text. run() checks the scope, then settles the toolchain,
 * and only then starts the command, so a refused call launches nothing. Its outcome goes to
 * summarize(), which writes the verdict, takes failing names from extract_signals() and appends
 * the end of the output through last_bytes(). One ordered table serves detection, name lookup and
 * the list of supported names. The table and the compiled patterns are built on first use and only
 * read afterwards.
 */
#include "internal/testrun/testrun.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/core.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/tools/bash.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::testrun {

namespace {

constexpr std::string_view kDescription =
    "Run the project's test suite and get a structured pass/fail summary with the failing test names: the "
    "verification step after an edit. The framework is detected from the project (go.mod \u2192 go test, "
    "Cargo.toml \u2192 cargo test, pyproject.toml \u2192 pytest, package.json \u2192 npm test; also Maven, Gradle, "
    "Mix, Zig, Swift, Dart, Deno, RSpec, Composer). Runs in the session's working directory. "
    "Arguments: `framework` (string, optional) \u2014 force a toolchain when detection is ambiguous "
    "(go|cargo|maven|gradle|mix|zig|swift|dart|deno|rspec|rake|composer|pytest|pnpm|yarn|npm); `scope` (string, "
    "optional) \u2014 narrow the run to one package/path/test (e.g. `./internal/lsp/...` for go, "
    "`tests/test_x.py::TestY` for pytest, a test-name filter for cargo); `timeout_seconds` (int, optional, default "
    "300, max 600). For very long suites use bash_background instead.";

// Counts the kept text only; the truncation marker comes on top.
constexpr size_t kTailBytes = 4000;
constexpr size_t kMaxNames = 25;

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool exists_in(const std::string& dir, const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(path::join({dir.empty() ? "." : dir, name}), ec);
}

// "./wrapper" when the wrapper (or wrapper.bat) is in the project directory,
// else the fallback; an unknown directory always gives the fallback.
std::string wrapper_or(const std::string& dir, const std::string& wrapper, const std::string& fallback) {
  // Must come before the lookups, because exists_in() reads an empty directory as "." and could
  // find a wrapper there.
  if (dir.empty()) return fallback;
  if (exists_in(dir, wrapper) || exists_in(dir, wrapper + ".bat")) return "./" + wrapper;
  return fallback;
}

// The views point at string literals in table(), so a row owns no text.
struct Toolchain {
  std::string_view name;
  std::vector<std::string_view> markers;
  // The command line without the scope; `go` has its own rule.
  std::string (*base)(const std::string& dir);
};

std::string plain(std::string_view s) { return std::string(s); }

// Row order is precedence in detect(). npm stands last because package.json also accompanies
// pnpm-lock.yaml and yarn.lock, and rspec stands before rake so that .rspec wins over a Rakefile.
// The vector is never freed, which keeps the pointers from find() valid until the process ends.
const std::vector<Toolchain>& table() {
  static const auto* t = new std::vector<Toolchain>{
      {"go", {"go.mod", "go.work"}, [](const std::string&) { return plain("go test"); }},
      {"cargo", {"Cargo.toml"}, [](const std::string&) { return plain("cargo test"); }},
      {"maven", {"pom.xml"}, [](const std::string& d) { return wrapper_or(d, "mvnw", "mvn") + " -q test"; }},
      {"gradle",
       {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"},
       [](const std::string& d) { return wrapper_or(d, "gradlew", "gradle") + " test"; }},
      {"mix", {"mix.exs"}, [](const std::string&) { return plain("mix test"); }},
      {"zig", {"build.zig"}, [](const std::string&) { return plain("zig build test"); }},
      {"swift", {"Package.swift"}, [](const std::string&) { return plain("swift test"); }},
      {"dart", {"pubspec.yaml"}, [](const std::string&) { return plain("dart test"); }},
      {"deno", {"deno.json", "deno.jsonc"}, [](const std::string&) { return plain("deno test"); }},
      {"rspec", {".rspec"}, [](const std::string&) { return plain("bundle exec rspec"); }},
      {"rake", {"Rakefile"}, [](const std::string&) { return plain("rake test"); }},
      {"composer", {"composer.json"}, [](const std::string&) { return plain("composer test"); }},
      {"pytest",
       {"pyproject.toml", "setup.py", "setup.cfg", "pytest.ini", "tox.ini", "conftest.py"},
       [](const std::string&) { return plain("pytest"); }},
      {"pnpm", {"pnpm-lock.yaml"}, [](const std::string&) { return plain("pnpm test"); }},
      {"yarn", {"yarn.lock"}, [](const std::string&) { return plain("yarn test"); }},
      {"npm", {"package.json"}, [](const std::string&) { return plain("npm test"); }},
  };
  return *t;
}

// The comparison is exact, so callers lower the name first, as run() does.
const Toolchain* find(std::string_view lower_name) {
  for (const auto& t : table())
    if (t.name == lower_name) return &t;
  return nullptr;
}

// The number of capture groups matters: extract_signals() passes one output string per group it
// reads, and RE2 fails a match that is given more outputs than the pattern has groups.
struct Patterns {
  RE2 valid_scope{"^[A-Za-z0-9._/:@=+*-]+$"};
  // Leading blanks are allowed because go indents the results of subtests.
  RE2 go_fail{R"(^\s*--- FAIL: (\S+))"};
  // Needs a word after the status, so the bare "FAIL" line that go prints at the end yields no
  // name.
  RE2 go_pkg{R"(^(FAIL|ok)\s+(\S+))"};
  RE2 pytest_summary{R"(^=+.*\b(passed|failed|error|errors|skipped)\b.*=+$)"};
  RE2 pytest_fail{R"(^(FAILED|ERROR) (\S+))"};
  RE2 cargo_summary{R"(^test result:)"};
  // cargo prints "test <name> ... FAILED"; the word "test" is not part of the name.
  RE2 cargo_fail{R"(^\s*(?:test )?(\S+) \.\.\. FAILED)"};
};

const Patterns& patterns() {
  static const auto* p = new Patterns();
  return *p;
}

// Drops one carriage return per line, so that CRLF output matches like LF output.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out = str::split(text, "\n");
  for (auto& l : out)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return out;
}

}  // namespace

std::string supported_names() {
  std::vector<std::string> names;
  for (const auto& t : table()) names.emplace_back(t.name);
  return str::join(names, "|");
}

// The outer loop walks toolchains, so an earlier row wins whatever else is present: go.mod beside
// package.json gives "go".
std::string detect(const std::string& project_dir) {
  for (const auto& t : table())
    for (auto m : t.markers)
      if (exists_in(project_dir, std::string(m))) return std::string(t.name);
  return "";
}

// The scope is inserted unquoted, so this relies on the check in run().
std::string command_line(std::string_view name, const std::string& project_dir, std::string_view scope) {
  const Toolchain* t = find(name);
  if (!t) return "";
  // For go the scope replaces the default "./..."; for the others it is appended, as in "gradle
  // test x".
  if (t->name == "go") return scope.empty() ? "go test ./..." : "go test " + std::string(scope);
  std::string line = t->base(project_dir);
  if (!scope.empty()) line += " " + std::string(scope);
  return line;
}

Result<std::string> run(const Context& ctx, const std::string& project_dir, std::string_view framework,
                        std::string_view scope_in, int64_t timeout_seconds) {
  // Trimming comes first so that " -v" is caught by the leading "-" test and a blank scope means
  // the whole suite.
  const std::string_view scope = str::trim_space(scope_in);
  // A scope is one package, path or test id: no blanks or shell characters,
  // and no leading "-", which the toolchain would read as one of its options.
  if (!scope.empty() && (!RE2::FullMatch(scope, patterns().valid_scope) || scope.front() == '-'))
    return Error(
        fmt::format("run_tests: invalid scope {} \u2014 use a package/path/test id with no spaces or shell characters",
                    str::quote(scope)));
  std::string name;
  const std::string_view fw = str::trim_space(framework);
  if (!fw.empty()) {
    // Lookup uses the lowered name while the error quotes the trimmed input as typed, so " Maven2
    // " is reported as "Maven2".
    const std::string lower = str::ascii_lower(fw);
    if (!find(lower))
      return Error(fmt::format("run_tests: unknown framework {}; supported: {}", str::quote(fw), supported_names()));
    name = lower;
  } else {
    name = detect(project_dir);
    if (name.empty())
      return Error(
          fmt::format("run_tests: could not detect a test framework in {} \u2014 pass `framework` explicitly ({})",
                      project_dir.empty() ? "the working directory" : project_dir, supported_names()));
  }
  const std::string line = command_line(name, project_dir, scope);
  // Zero or less means the default: 0 gives 300, 45 stays 45 and 900 becomes 600.
  int64_t seconds = timeout_seconds <= 0 ? 300 : std::min<int64_t>(timeout_seconds, 600);
  auto r = tools::run_shell_captured(ctx, line, project_dir, "", std::chrono::seconds(seconds));
  return summarize(name, line, Outcome{r.out, r.err, r.exit_code, r.timed_out, r.blocked});
}

// Only go, cargo and pytest have patterns; another toolchain gets empty signals. The set removes
// repeats and gives the byte order that the header promises.
Signals extract_signals(std::string_view toolchain, std::string_view output) {
  Signals s;
  std::set<std::string> names;
  const auto& p = patterns();
  for (const auto& line : lines_of(output)) {
    std::string a, b;
    if (toolchain == "go") {
      if (RE2::PartialMatch(line, p.go_fail, &a))
        names.insert(a);
      else if (RE2::PartialMatch(line, p.go_pkg, &a, &b) && a == "FAIL")
        names.insert(b);
    } else if (toolchain == "cargo") {
      const std::string_view t = str::trim_space(line);
      // Each later summary line overwrites the one before, so the last one in the output is kept.
      if (RE2::PartialMatch(t, p.cargo_summary)) s.summary = std::string(t);
      if (RE2::PartialMatch(line, p.cargo_fail, &a)) names.insert(a);
    } else if (toolchain == "pytest") {
      const std::string_view t = str::trim_space(line);
      // Matched on the trimmed line because the pattern wants "=" at both ends.
      if (RE2::PartialMatch(t, p.pytest_summary)) s.summary = std::string(t);
      if (RE2::PartialMatch(t, p.pytest_fail, &a, &b)) names.insert(b);
    }
  }
  s.failing.assign(names.begin(), names.end());
  return s;
}

std::string last_bytes(std::string_view text) {
  if (text.size() <= kTailBytes) return std::string(text);
  std::string_view tail = text.substr(text.size() - kTailBytes);
  const size_t nl = tail.find('\n');
  // Drops everything through the first newline, which is normally a partial line. When the only
  // newline is the last byte, nothing would remain, so the raw tail is kept.
  if (nl != std::string_view::npos && nl + 1 < tail.size()) tail.remove_prefix(nl + 1);
  return "\u2026(truncated)\n" + std::string(tail);
}

std::string summarize(std::string_view toolchain, std::string_view command, const Outcome& o) {
  std::string combined = o.out;
  // stderr follows stdout, with a newline between them so that the first line of one cannot join
  // the last line of the other.
  if (!o.err.empty()) {
    if (!combined.empty()) combined += "\n";
    combined += o.err;
  }
  std::string verdict;
  // The order matters: a blocked run may carry exit code 0 and would otherwise read as passed, and
  // a timeout must win over the exit code left behind.
  if (o.blocked)
    verdict = "\u2717 blocked by safety floor: " + std::string(str::trim_space(o.err));
  else if (o.timed_out)
    verdict = "\u2717 tests timed out";
  else if (o.exit_code == 0)
    verdict = "\u2713 tests passed";
  else
    verdict = fmt::format("\u2717 tests FAILED (exit {})", o.exit_code);
  std::string out = fmt::format("{} \u2014 {}: {}\n", verdict, toolchain, command);
  if (!o.blocked) {
    Signals s = extract_signals(toolchain, combined);
    if (!s.summary.empty()) out += s.summary + "\n";
    if (!s.failing.empty()) {
      std::vector<std::string> shown(s.failing.begin(),
                                     s.failing.begin() + static_cast<long>(std::min(kMaxNames, s.failing.size())));
      // The count is the full number while the list stops at 25: 30 failures print "Failing (30)",
      // 25 names and "+5 more".
      out += fmt::format("Failing ({}): {}", s.failing.size(), str::join(shown, ", "));
      if (s.failing.size() > kMaxNames) out += fmt::format(" \u2026 +{} more", s.failing.size() - kMaxNames);
      out += "\n";
    }
  }
  // Trailing newlines go before the cut so that they do not use up the byte limit.
  std::string_view body = combined;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const std::string cut = last_bytes(body);
  if (!cut.empty()) out += "\n--- output ---\n" + cut;
  // Takes effect when there is no output to append and the text still ends with the newline of the
  // line above.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::shared_ptr<runtime::Tool>> tools() {
  using namespace runtime::arg;
  return {runtime::must_make_function_tool(
      {"run_tests",
       std::string(kDescription),
       {string("framework", "").opt(), string("scope", "").opt(), integer("timeout_seconds", "").opt()},
       runtime::Fields{string("result", "")}},
      [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        // A missing or non-integer value becomes 0, which run() turns into its default.
        const int64_t secs = args.contains("timeout_seconds") && args["timeout_seconds"].is_number_integer()
                                 ? args["timeout_seconds"].get<int64_t>()
                                 : 0;
        auto r = run(tc.context(), tools::cwd_for_context(&tc), runtime::arg_string(args, "framework"),
                     runtime::arg_string(args, "scope"), secs);
        // Errors are returned as ordinary result text, so the caller reads the refusal message in
        // the same field as a summary.
        return nlohmann::json{{"result", r.ok() ? *r : r.error().message()}};
      })};
}

}  // namespace ruvak::testrun
