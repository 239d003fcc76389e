// The documentation navigation tools: list, read and grep the Markdown files
// of the documentation roots, no embedder needed.
#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/docindex/docindex.hpp"
#include "internal/semindex/tools.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::docindex {

using nlohmann::json;

namespace {

// Builds the agent's three documentation tools around two callables: one yields the roots, the
// other decides which files may be read. Both are captured by copy, and the roots are asked for
// again on each tool call. Listing and grepping share one path, which enumerates the files under
// the roots and drops the denied ones. Reading starts from a path given by the caller, so it first
// resolves that path inside a root and only then asks the permission rule and opens the file.
constexpr int kDefaultGrepMax = 50;
constexpr size_t kMaxTitleLine = 1 << 20;

struct Resolved {
  std::string abs;
  std::string rel;
};

// The first root that holds `cleaned` as a regular file, lexically and by
// its real path.
std::optional<Resolved> resolve_in_roots(const std::string& cleaned, const std::vector<std::string>& root_list) {
  for (const auto& root : root_list) {
    // An absolute path is tested unchanged against each root, so the checks below decide whether
    // it belongs to one.
    const std::string candidate = path::is_abs(cleaned) ? cleaned : path::join({root, cleaned});
    auto rel = path::rel(root, candidate);
    // Only a whole ".." component means the path left the root: "../a.md" is skipped, while a file
    // named "..a.md" passes.
    if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0) continue;
    // A directory of this name does not end the search, so a later root can still supply the file.
    if (!fs::exists(candidate) || fs::is_dir(candidate)) continue;
    // The test above compares path text only; a link inside the root that leads outside it is
    // caught here.
    if (!semindex::really_within(root, candidate)) continue;
    return Resolved{candidate, *rel};
  }
  return std::nullopt;
}

// Both bounds are 1-based and inclusive: 2 and 3 take lines[1] and lines[2], with no newline after
// the last. The caller must keep start at 1 or more and end within the list.
std::string join_lines(const std::vector<std::string_view>& lines, int start, int end) {
  std::string out;
  for (int i = start; i <= end; ++i) {
    if (i > start) out.push_back('\n');
    out.append(lines[static_cast<size_t>(i - 1)]);
  }
  return out;
}

}  // namespace

// A level-one heading wins wherever it stands; otherwise the first other line starting with '#'
// gives the title. "## Setup" followed by "# Guide" yields "Guide", and "## Setup" alone yields
// "Setup". An unreadable file, or one without headings, yields an empty string.
std::string doc_title(const std::string& p) {
  auto content = fs::read_file(p);
  if (!content.ok()) return "";
  std::string fallback;
  for (auto line : semindex::split_lines(*content)) {
    // An overlong line ends the scan, but a fallback found before it is still returned.
    if (line.size() > kMaxTitleLine) break;
    std::string_view t = str::trim_space(line);
    if (t.empty() || t[0] != '#') continue;
    if (t.size() > 1 && (t[1] == ' ' || t[1] == '\t')) return std::string(str::trim_space(t.substr(1)));
    if (fallback.empty()) {
      size_t n = t.find_first_not_of('#');
      // A line of nothing but '#' has no text and leaves the fallback open for a later heading.
      if (n != std::string_view::npos) fallback = std::string(str::trim_space(t.substr(n)));
    }
  }
  return fallback;
}

std::vector<std::shared_ptr<runtime::Tool>> nav_tools(RootsFn roots_fn, semindex::MayRead may_read) {
  if (!roots_fn) roots_fn = [] { return roots(); };
  // The files under the roots that the rules let the agent read.
  auto readable = [roots_fn, may_read] {
    auto files = list_doc_files(roots_fn());
    // Without a rule, every listed file stays.
    if (may_read) std::erase_if(files, [&](const DocFile& f) { return !may_read(f.abs); });
    return files;
  };
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;

  auto list = runtime::make_function_tool(
      {.name = "list_docs",
       .description = "List ruvak's documentation files (markdown) across all doc roots, each with its title and "
                      "root-relative path. Use it to discover what documentation exists before reading. No arguments.",
       .args = {},
       .result = runtime::Fields{arg::record_list(
           "docs", "", {arg::string("root", ""), arg::string("path", ""), arg::string("title", "").opt()})}},
      [readable](runtime::ToolContext&, const json&) -> Result<json> {
        json docs = json::array();
        for (const auto& f : readable()) {
          json d{{"root", f.root}, {"path", f.rel}};
          // The title is optional in the result schema, so the field is left out when no heading
          // was found.
          if (std::string t = doc_title(f.abs); !t.empty()) d["title"] = t;
          docs.push_back(std::move(d));
        }
        return json{{"docs", docs}};
      });
  // A tool that could not be built is left out and the others are still returned.
  if (list.ok()) out.push_back(*list);

  auto read = runtime::make_function_tool(
      {.name = "read_doc",
       .description = "Read a ruvak documentation file by its root-relative `path` (as returned by list_docs or "
                      "search_docs). Optional `start`/`end` 1-based line numbers read just a range. Only files inside "
                      "the documentation roots can be read.",
       .args = {arg::string("path", ""), arg::integer("start", ""), arg::integer("end", "")},
       .result = runtime::Fields{arg::string("path", ""), arg::string("content", "")}},
      [roots_fn, may_read](runtime::ToolContext&, const json& args) -> Result<json> {
        const std::string trimmed(str::trim_space(runtime::arg_string(args, "path")));
        if (trimmed.empty()) return Error("path is required");
        auto found = resolve_in_roots(path::clean(trimmed), roots_fn());
        if (!found) return Error("doc not found within documentation roots: " + trimmed);
        // The rule is asked about the resolved path, not the caller's spelling, and before the
        // file is opened.
        if (may_read && !may_read(found->abs)) return Error("reading " + trimmed + " is denied by a permission rule");
        auto content = fs::read_file(found->abs);
        if (!content.ok()) return content.error();
        const int start_arg = semindex::int_arg(args, "start"), end_arg = semindex::int_arg(args, "end");
        // The model reads a tool's answer by its text: the path travels
        // there too.
        auto answer = [&](const std::string& text) {
          const std::string note = fmt::format("[path: {}]", found->rel);
          return json{{"path", found->rel}, {"content", text.empty() ? note : text + "\n\n" + note}};
        };
        // With neither bound positive the file's content is returned as it was read, without
        // splitting and rejoining lines.
        if (start_arg <= 0 && end_arg <= 0) return answer(*content);
        const auto lines = semindex::split_lines(*content);
        const int n = static_cast<int>(lines.size());
        // An end that is missing or out of range means the last line: in a file of 10 lines, 99
        // becomes 10.
        const int end = end_arg >= 1 && end_arg <= n ? end_arg : n;
        const int start = std::min(start_arg >= 1 ? start_arg : 1, n);
        // A start past the end reads nothing.
        std::string text = start > end ? std::string() : join_lines(lines, start, end);
        return answer(text);
      });
  if (read.ok()) out.push_back(*read);

  auto grep = runtime::make_function_tool(
      {.name = "grep_docs",
       .description = "Search ruvak's documentation for a regular expression `pattern` and return matching lines with "
                      "their file path and line number. A literal-text fallback to search_docs when no embedder is "
                      "configured. Optional `max` caps results (default 50).",
       .args = {arg::string("pattern", ""), arg::integer("max", "")},
       .result = runtime::Fields{arg::record_list(
                                     "matches", "",
                                     {arg::string("path", ""), arg::integer("line", ""), arg::string("text", "")}),
                                 arg::boolean("truncated", "").opt()}},
      [readable](runtime::ToolContext&, const json& args) -> Result<json> {
        const std::string pattern(str::trim_space(runtime::arg_string(args, "pattern")));
        if (pattern.empty()) return Error("pattern is required");
        RE2::Options opts;
        // RE2 would otherwise log a bad pattern itself; the error goes back to the caller below
        // instead.
        opts.set_log_errors(false);
        RE2 re(pattern, opts);
        if (!re.ok()) return Error::wrap("invalid pattern", Error(re.error()));
        const int max_arg = semindex::int_arg(args, "max");
        // Zero and negative values fall back to the default.
        const size_t cap = static_cast<size_t>(max_arg > 0 ? max_arg : kDefaultGrepMax);
        struct Match {
          std::string path;
          int line;
          std::string text;
        };
        std::vector<Match> matches;
        auto to_json = [](const std::vector<Match>& ms) {
          // No matches are reported as null, not as an empty array.
          if (ms.empty()) return json(nullptr);
          json arr = json::array();
          for (const auto& m : ms) arr.push_back({{"path", m.path}, {"line", m.line}, {"text", m.text}});
          return arr;
        };
        for (const auto& f : readable()) {
          auto content = fs::read_file(f.abs);
          // One unreadable file does not fail the search.
          if (!content.ok()) continue;
          // Numbering restarts at 1 in each file and uses the same line splitting as read_doc, so
          // a reported line can be passed there as start or end.
          int no = 0;
          for (auto line : semindex::split_lines(*content)) {
            ++no;
            // The pattern sees the untrimmed line, so it can match indentation that the returned
            // text no longer shows. A match cannot span lines.
            if (!RE2::PartialMatch(line, re)) continue;
            // Checked only once a further match turns up: with a cap of 2, exactly two matches are
            // returned without the flag, and a third sets it and ends the search.
            if (matches.size() == cap) return json{{"matches", to_json(matches)}, {"truncated", true}};
            matches.push_back(Match{f.rel, no, std::string(str::trim_space(line))});
          }
        }
        // Paths are root-relative, so two roots can give the same path and line; the stable sort
        // keeps such matches in the order they were met.
        std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
          if (a.path != b.path) return a.path < b.path;
          return a.line < b.line;
        });
        return json{{"matches", to_json(matches)}};
      });
  if (grep.ok()) out.push_back(*grep);
  return out;
}

}  // namespace ruvak::docindex
