/*
 * Provides a structural search tool and a structural rewrite tool, both built on running the
 * ast-grep program and reading its JSON output. A call passes the dependency check and the
 * argument check, then the program runs in the session directory, where a project's own
 * configuration counts only if a gate admits it. The parsed matches are either printed one per
 * line or grouped by file and replaced by byte range from the end backwards. The two gates are
 * process-wide, share one mutex and are copied before use. Failures come back as result text, not
 * as tool errors.
 */
#include "internal/astgrep/astgrep.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/deps/deps.hpp"
#include "internal/paths/workspace_reads.hpp"
#include "internal/tools/file.hpp"
#include "internal/tools/tools.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::astgrep {

namespace {

// The argument names here must agree with search_fields and with the names read in tools(), and
// the stated default of 100 with the limit in format_matches.
constexpr std::string_view kSearchDescription =
    "Search code structurally with an ast-grep pattern: the match is syntax-aware, not textual. "
    "\"foo($A, $B)\" finds every two-argument call to foo whatever the spacing and formatting; "
    "\"$X == nil\" finds nil comparisons. Metavariables: \"$NAME\" matches one node, \"$$$NAME\" a list of "
    "nodes. Read-only. Prefer it over Grep for code-shaped queries. "
    "Arguments: `pattern` (string, required) \u2014 the ast-grep pattern; `lang` (string, required) \u2014 the "
    "language (`go`, `rust`, `typescript`, `tsx`, `javascript`, `python`, `java`, `c`, `cpp`, \u2026); `path` "
    "(string, optional) \u2014 file or directory to search, default the session directory; `max` (int, optional) "
    "\u2014 cap the number of matches shown (default 100).";

// The argument names must agree with rewrite_fields, and the promise of revertible changes rests
// on apply_rewrites writing through tools::run_write.
constexpr std::string_view kRewriteDescription =
    "Rewrite every match of an ast-grep pattern to a rewrite template in one call: the efficient way to do a "
    "mechanical refactor at many sites (adding an argument to every call, wrapping a call, replacing an API) "
    "instead of Grep, reading each site and many exact-string Edits. The pattern's \"$NAME\" and \"$$$NAME\" "
    "metavariables are reused in the rewrite. Changes are written to disk through the snapshot path and are "
    "revertible. Always dry-run first (dry_run true) to see the match count and sample changes, then apply. "
    "Arguments: `pattern` (string, required); `rewrite` (string, required) \u2014 the replacement template; "
    "`lang` (string, required); `path` (string, optional) \u2014 file or directory, default the session "
    "directory; `dry_run` (bool, optional) \u2014 when true, report what would change without writing.";

// The timeout message in run_ast_grep spells out "60s", so the two have to change together.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Guards both gate slots. It is held only while a gate is copied or replaced, never while one
// runs, so a slow gate blocks nobody and a gate may itself call the setters.
std::mutex gate_mu;
// The object is never deleted, so it stays usable for calls that still run while static objects
// are destroyed at exit. Callers must hold gate_mu while they use the reference.
DepGate& gate_slot() {
  static auto* g = new DepGate();
  return *g;
}

// The copy is made before the lock is released, so a gate replaced at the same moment does not
// affect the call that already took this one.
DepGate current_gate() {
  std::lock_guard lock(gate_mu);
  return gate_slot();
}

ConfigGate& config_gate_slot() {
  static auto* g = new ConfigGate();
  return *g;
}

ConfigGate current_config_gate() {
  std::lock_guard lock(gate_mu);
  return config_gate_slot();
}

constexpr std::string_view kConfigName = "sgconfig.yml";
// An empty configuration: no custom languages, no globs, no rule folders.
constexpr std::string_view kEmptyConfig = "--config=/dev/null";

// The dependency check both tools start with: empty lets the call go on.
std::string ensure_dep(runtime::ToolContext& tc) {
  // An installed gate replaces the built-in check completely, including the test whether the
  // program is present. Whatever text it returns becomes the tool's result.
  if (auto gate = current_gate()) return gate(tc);
  if (deps::present("ast-grep")) return "";
  deps::Install builtin;
  builtin.default_command = "npm install -g @ast-grep/cli";
  builtin.per_os = {{"linux", "pipx install ast-grep-cli"},
                    {"darwin", "brew install ast-grep"},
                    {"windows", "npm install -g @ast-grep/cli"}};
  return "ast-grep is not installed \u2014 install it (`" + builtin.command() + "`) or use Grep + Edit instead.";
}

// A blank path means the session directory, because the program is started there and "." refers to
// it. Any other path is passed on untrimmed.
std::string target_arg(const std::string& path) {
  if (str::trim_space(path).empty()) return ".";
  return path;
}

// The error and the matches are never both filled, so callers test the error first. The standard
// error text is kept apart from the error, so that ast_grep_err can quote its first line.
struct RunOutcome {
  std::vector<Match> matches;
  std::string err_text;
  std::optional<Error> error;
};

// Runs ast-grep with `args` in `dir` and reads its matches. A run counts as
// failed, whatever it printed on standard output, when it did not start, was
// killed, exited with a status other than 0 or 1 (1 means "no match"), or
// exited with 1 and reported an error on standard error without printing a
// match; a non-zero run that still printed matches is used.
RunOutcome run_ast_grep(const Context& parent, const std::string& dir, std::vector<std::string> args) {
  RunOutcome out;
  const std::string config = project_config(dir);
  bool admitted = false;
  // The gate is asked only when a configuration was found. Without a gate, admitted stays false
  // and the project's configuration is not used.
  if (!config.empty())
    if (auto gate = current_config_gate()) admitted = gate(config);
  args = run_arguments(std::move(args), config, admitted);
  // ast-grep reads the files itself: a file a killed rewrite left torn is
  // put back first, and none is rewritten in place while it reads.
  (void)tools::recover_interrupted_writes(paths::Env{});
  // Covers the whole run of the program and ends when this function returns. apply_rewrites, which
  // takes a hold of its own for each file and then writes, therefore starts after it.
  auto reading = paths::hold_workspace_reads();
  if (!reading.ok()) {
    out.error = reading.error();
    return out;
  }
  // The derived context ends with the caller's context or after the limit, whichever comes first.
  auto [ctx, cancel] = with_timeout(parent, kRunLimit);
  proc::Command cmd;
  cmd.argv.push_back("ast-grep");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = dir;
  proc::RunOptions opts;
  opts.end_group = true;
  opts.wait_delay = std::chrono::seconds(2);
  proc::RunResult r = proc::run(ctx, cmd, opts);
  cancel();
  out.err_text = r.err;
  // Parsed early but looked at only after the start and timeout checks. A killed run can leave
  // half a JSON text, and the user should then read about the timeout, not about invalid JSON.
  auto parsed = parse_matches(r.out);
  if (!r.started) {
    out.error = r.start_error ? *r.start_error : Error("could not start ast-grep");
    return out;
  }
  if (r.timed_out || r.cancelled) {
    out.error = Error(r.timed_out ? "timed out after 60s" : "cancelled");
    return out;
  }
  if (!parsed.ok()) {
    // Unreadable output from a successful run is a format problem; after a failed run the exit
    // failure says more than the parse error does.
    out.error = r.status.success() ? parsed.error() : Error(r.failure());
    return out;
  }
  out.matches = std::move(*parsed);
  if (!out.matches.empty()) return out;
  const int code = r.exit_code();
  const bool reported = !str::trim_space(r.err).empty();
  // With no matches, exit 1 and a blank standard error is a plain "no match" and gives an empty
  // result. Exit 1 with text on standard error is a failure, and so is exit 2 with or without
  // text. Exit 0 is fine even when warnings were printed.
  if (code != 0 && (code != 1 || reported)) out.error = Error(r.failure());
  return out;
}

// Needs r.error to be set, since it is dereferenced without a test; both callers check it first.
std::string ast_grep_err(const RunOutcome& r) {
  std::string text = "ast-grep: " + r.error->message();
  if (!str::trim_space(r.err_text).empty()) text += "\n" + first_line(r.err_text);
  return text;
}

// Shortens a path for display only. With dir /w, both "src/a.c" and "/w/src/a.c" become "src/a.c".
// A path outside dir would begin with "..", so it is shown as ast-grep gave it.
std::string display_path(const std::string& p, const std::string& dir) {
  if (p.empty() || dir.empty()) return p;
  std::string full = p;
  if (full.front() != '/') full = path::join({dir, p});
  auto rel = path::rel(dir, full);
  if (!rel.ok() || rel->starts_with("..")) return p;
  return *rel;
}

// Turns a reported path into one that can be opened. Relative paths refer to the directory
// ast-grep ran in, which need not be this process's own working directory.
std::string read_path(const std::string& file, const std::string& dir) {
  if (!file.empty() && file.front() == '/') return file;
  if (dir.empty()) return file;
  return path::join({dir, file});
}

// Follows the keys inward one object at a time. A missing key, a step that is not an object or a
// value that is not an integer gives 0, so callers cannot tell these from a real 0.
int64_t int_at(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  const nlohmann::json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(k);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  return cur->is_number_integer() ? cur->get<int64_t>() : 0;
}

// Only an item that is not an object is an error; text and file fall back to empty, numbers to 0.
// The replacement stays unset when the output has none. Line and column are kept as reported,
// counting from 0.
Result<Match> decode_match(const nlohmann::json& j) {
  if (!j.is_object()) return Error("ast-grep output: want an object per match, got " + std::string(j.type_name()));
  Match m;
  auto str_field = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.text = str_field("text");
  m.file = str_field("file");
  if (auto it = j.find("replacement"); it != j.end() && it->is_string()) m.replacement = it->get<std::string>();
  m.start_byte = int_at(j, {"range", "byteOffset", "start"});
  m.end_byte = int_at(j, {"range", "byteOffset", "end"});
  m.line = int_at(j, {"range", "start", "line"});
  m.column = int_at(j, {"range", "start", "column"});
  return m;
}

runtime::Fields search_fields() {
  using namespace runtime::arg;
  return {string("pattern", ""), string("lang", ""), string("path", "").opt(), integer("max", "").opt()};
}

runtime::Fields rewrite_fields() {
  using namespace runtime::arg;
  return {string("pattern", ""), string("rewrite", ""), string("lang", ""), string("path", "").opt(),
          boolean("dry_run", "").opt()};
}

// Both tools answer with one object holding "result", the shape that the helper below builds.
runtime::Fields out_fields() { return {runtime::arg::string("result", "")}; }

nlohmann::json result(std::string text) { return nlohmann::json{{"result", std::move(text)}}; }

}  // namespace

// Setting an empty gate brings back the built-in check.
void set_dep_gate(DepGate gate) {
  std::lock_guard lock(gate_mu);
  gate_slot() = std::move(gate);
}

// Line breaks at the end are removed before the search for a line feed, so "foo()\n" gives "foo()"
// without the ellipsis, while "a\nb" gives "a" followed by it.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(str::trim_space(text));
  return std::string(str::trim_space(text.substr(0, nl))) + " \u2026";
}

// Accepts one JSON array or one object per line. Blank output means no matches and is not an
// error, while a single bad item fails the whole output, so callers never work with a partial
// list.
Result<std::vector<Match>> parse_matches(std::string_view output) {
  std::vector<Match> out;
  const std::string_view trimmed = str::trim_space(output);
  if (trimmed.empty()) return out;
  auto parse = [](std::string_view s) -> Result<nlohmann::json> {
    // The last argument turns exceptions off, so bad input comes back as a discarded value and
    // becomes an ordinary error.
    auto j = nlohmann::json::parse(s, nullptr, false);
    if (j.is_discarded()) return Error("ast-grep output: invalid JSON");
    return j;
  };
  if (trimmed.front() == '[') {
    auto arr = parse(trimmed);
    if (!arr.ok()) return arr.error();
    if (!arr->is_array()) return Error("ast-grep output: want an array");
    for (const auto& item : *arr) {
      auto m = decode_match(item);
      if (!m.ok()) return m.error();
      out.push_back(std::move(*m));
    }
    return out;
  }
  // In this form each object has to fit on one line, because every line is parsed by itself; blank
  // lines are skipped.
  for (const auto& raw : str::split(trimmed, "\n")) {
    const std::string_view line = str::trim_space(raw);
    if (line.empty()) continue;
    auto j = parse(line);
    if (!j.ok()) return j.error();
    auto m = decode_match(*j);
    if (!m.ok()) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

std::string format_matches(const std::vector<Match>& matches, const std::string& dir, int64_t max) {
  if (matches.empty()) return "No structural matches.";
  // Zero or a negative number means the default. With 150 matches and no max, 100 lines are
  // printed and the last line reports 50 more.
  const size_t limit = max > 0 ? static_cast<size_t>(max) : 100;
  std::string out;
  size_t shown = 0;
  for (const auto& m : matches) {
    if (shown == limit) break;
    out += fmt::format("{}:{}:{}: {}\n", display_path(m.file, dir), m.line + 1, m.column + 1, first_line(m.text));
    ++shown;
  }
  if (shown < matches.size())
    out += fmt::format("\u2026 {} more match(es) not shown (raise `max` to see them).", matches.size() - shown);
  else
    out += fmt::format("{} match(es).", matches.size());
  return out;
}

std::string apply_rewrites(const std::vector<Match>& matches, const std::string& dir, bool apply) {
  // The map sorts by name, so this list keeps the order in which the files first appeared. The
  // map's pointers refer to elements of `matches`, which is not changed here and outlives them.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Match*>> by_file;
  size_t kept = 0;
  for (const auto& m : matches) {
    if (m.end_byte < m.start_byte) continue;
    ++kept;
    auto [it, fresh] = by_file.try_emplace(m.file);
    if (fresh) order.push_back(m.file);
    it->second.push_back(&m);
  }
  if (kept == 0) return "No structural matches \u2014 nothing to rewrite.";

  std::vector<std::string> samples;
  std::vector<std::string> skipped;
  size_t changed = 0;
  for (const auto& file : order) {
    const std::string shown = display_path(file, dir);
    const std::string p = read_path(file, dir);
    // Held for the read only: the write below may rewrite the file in place.
    auto content = [&]() -> Result<std::string> {
      RUVAK_ASSIGN(fs::RewriteHold reading, paths::hold_workspace_reads());
      return fs::read_file(p);
    }();
    if (!content.ok()) {
      // A file that cannot be read is listed as skipped and the others are still handled.
      skipped.push_back(fmt::format("{}: {}", shown, content.error().message()));
      continue;
    }
    auto ms = by_file[file];
    // Sorted by start offset, highest first; matches that start at the same offset keep the order
    // ast-grep gave them.
    std::stable_sort(ms.begin(), ms.end(),
                     [](const Match* a, const Match* b) { return a->start_byte > b->start_byte; });
    // The edits go to a copy in memory, so a file found to be stale halfway through is left
    // exactly as it was on disk.
    std::string text = *content;
    bool stale = false;
    // Applied from the end of the file backwards, so that earlier offsets
    // stay valid; a match reaching into one already replaced overlaps it.
    int64_t floor = static_cast<int64_t>(text.size());
    for (const Match* m : ms) {
      // Offsets that do not fit the text suggest that the file changed after ast-grep read it. For
      // an overlap, take [10,20) and [15,25): the second is replaced first and sets the floor to
      // 15, then the end 20 lies above it and the file is given up. Neighbours such as [5,10) and
      // [10,12) pass, since an end equal to the floor is allowed.
      if (m->start_byte < 0 || m->end_byte > static_cast<int64_t>(text.size()) || m->end_byte < m->start_byte ||
          m->end_byte > floor) {
        stale = true;
        break;
      }
      // A match without a replacement is replaced by nothing, which deletes its text.
      const std::string repl = m->replacement.value_or("");
      text.replace(static_cast<size_t>(m->start_byte), static_cast<size_t>(m->end_byte - m->start_byte), repl);
      floor = m->start_byte;
      if (samples.size() < 3)
        samples.push_back(
            fmt::format("  {}:{}  {} \u2192 {}", shown, m->line + 1, first_line(m->text), first_line(repl)));
    }
    if (stale) {
      skipped.push_back(shown + ": stale offsets, skipped");
      continue;
    }
    // Replacements that leave the text as it was cause no write, and the file is not counted as
    // changed.
    if (text == *content) continue;
    ++changed;
    if (apply) {
      // The whole new text is handed over, not the single edits. A failed write is listed and the
      // loop goes on with the next file.
      auto w = tools::run_write(p, text);
      if (w.error) skipped.push_back(fmt::format("{}: write failed: {}", shown, w.error->message()));
    }
  }

  std::string out =
      fmt::format("{} {} rewrite(s) across {} file(s){}\n", apply ? "Applied" : "Would apply", kept, changed,
                  apply ? " (written to disk, revertible)."
                        : " (dry run \u2014 nothing written; re-run without dry_run to apply).");
  if (!samples.empty()) out += "Sample changes:\n" + str::join(samples, "\n") + "\n";
  if (!skipped.empty()) out += "Skipped:\n  " + str::join(skipped, "\n  ");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Until a gate is set here, run_ast_grep admits no project configuration.
void set_config_gate(ConfigGate gate) {
  std::lock_guard lock(gate_mu);
  config_gate_slot() = std::move(gate);
}

// Climbs from dir to the root and returns the nearest file: for /w/a it tries /w/a, then /w, then
// /. The loop ends where a directory is its own parent. An empty result makes run_arguments pass
// the empty configuration.
std::string project_config(const std::string& dir) {
  auto abs = path::abs(dir.empty() ? "." : dir);
  if (!abs.ok()) return "";
  for (std::string d = *abs;; d = path::dir(d)) {
    const std::string f = path::join({d, std::string(kConfigName)});
    if (fs::exists(f)) return f;
    if (d == path::dir(d)) return "";
  }
}

// Describes a configuration by its content, not by its path. A file that cannot be read still gets
// an item, marked as such.
std::string config_item(const std::string& file) {
  auto text = fs::read_config_file(file);
  return "ast-grep configuration (custom languages load native libraries): " +
         (text.ok() ? str::visible(std::string(str::trim_space(*text))) : std::string("(unreadable)"));
}

std::vector<std::string> run_arguments(std::vector<std::string> args, const std::string& config, bool admitted) {
  // The option goes right after the subcommand: {"run", "--pattern=x"} becomes {"run",
  // "--config=/dev/null", "--pattern=x"}. It cannot go at the end, because everything after "--"
  // is taken as a path. For an admitted configuration nothing is added, and ast-grep finds the
  // file by itself.
  if (config.empty() || !admitted) args.insert(args.begin() + (args.empty() ? 0 : 1), std::string(kEmptyConfig));
  return args;
}

std::vector<std::shared_ptr<runtime::Tool>> tools() {
  std::vector<std::shared_ptr<runtime::Tool>> out;
  out.push_back(runtime::must_make_function_tool(
      {"ast_grep_search", std::string(kSearchDescription), search_fields(), out_fields()},
      [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        if (auto msg = ensure_dep(tc); !msg.empty()) return result(msg);
        const std::string pattern = runtime::arg_string(args, "pattern");
        const std::string lang = runtime::arg_string(args, "lang");
        if (str::trim_space(pattern).empty() || str::trim_space(lang).empty())
          return result("ast_grep_search: `pattern` and `lang` are both required.");
        // A missing max, or one that is not an integer, becomes 0, which format_matches reads as
        // its default.
        const int64_t max = args.contains("max") && args["max"].is_number_integer() ? args["max"].get<int64_t>() : 0;
        const std::string dir = tools::cwd_for_context(&tc);
        // Pattern and language are joined to their options with "=", so a pattern that begins with
        // a dash is not taken for an option. The "--" does the same for the path.
        auto r = run_ast_grep(tc.context(), dir,
                              {"run", "--pattern=" + pattern, "--lang=" + lang, "--json", "--",
                               target_arg(runtime::arg_string(args, "path"))});
        if (r.error) return result(ast_grep_err(r));
        return result(format_matches(r.matches, dir, max));
      }));
  out.push_back(runtime::must_make_function_tool(
      {"ast_grep_rewrite", std::string(kRewriteDescription), rewrite_fields(), out_fields()},
      [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        if (auto msg = ensure_dep(tc); !msg.empty()) return result(msg);
        const std::string pattern = runtime::arg_string(args, "pattern");
        const std::string rewrite = runtime::arg_string(args, "rewrite");
        const std::string lang = runtime::arg_string(args, "lang");
        if (str::trim_space(pattern).empty() || str::trim_space(rewrite).empty() || str::trim_space(lang).empty())
          return result("ast_grep_rewrite: `pattern`, `rewrite` and `lang` are all required.");
        // Only a JSON true makes this a dry run; a call without the argument writes its changes.
        const bool dry = args.contains("dry_run") && args["dry_run"].is_boolean() && args["dry_run"].get<bool>();
        const std::string dir = tools::cwd_for_context(&tc);
        // ast-grep is asked only to report the replacements as JSON and gets no option to change
        // files. The writing is left to apply_rewrites, so that it goes through tools::run_write.
        auto r = run_ast_grep(tc.context(), dir,
                              {"run", "--pattern=" + pattern, "--rewrite=" + rewrite, "--lang=" + lang, "--json", "--",
                               target_arg(runtime::arg_string(args, "path"))});
        if (r.error) return result(ast_grep_err(r));
        return result(apply_rewrites(r.matches, dir, !dry));
      }));
  return out;
}

}  // namespace ruvak::astgrep
