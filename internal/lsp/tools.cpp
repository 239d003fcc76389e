/*
 * Turns language-server answers into the text results of nine tools, and writes the edits that
 * servers propose to disk. make_tools binds every tool to one shared LspTools. Its methods open a
 * Call with a deadline and a session directory, get a server for the file from the Manager, query
 * it and format the answer. Renames and code actions continue through write_edit_map, after which
 * the Manager is told about the files. Failures are returned as readable text in the result, not
 * as tool errors.
 */
#include "internal/lsp/tools.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/lsp/client.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/lsp/server.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/paths/workspace_reads.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/file.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::lsp {

using nj = nlohmann::json;
using std::chrono::milliseconds;

namespace {

// The text of a file an answer points to, read while no other process
// rewrites it in place.
Result<std::string> read_pointed_file(const std::string& p) {
  // The hold stays in scope until the function returns, so it spans the whole read.
  RUVAK_ASSIGN(fs::RewriteHold reading, paths::hold_workspace_reads());
  return fs::read_file(p);
}

// The deadline for one tool call as a whole. It also has to cover code_action, which may query the
// server for several kinds and wait for diagnostics on the way.
constexpr auto kCallLimit = std::chrono::seconds(90);
constexpr milliseconds kDiagWait{8000};
// A server may publish several times for one change, so an answer is taken only once publishes
// have been quiet this long, within the longer limit above.
constexpr milliseconds kDiagQuiet{400};
constexpr size_t kExcerptBytes = 220;

constexpr std::string_view kNoServerAnswer =
    "No language server is configured for this file type — use Grep/Read to navigate instead.";

const char* plural(int n) { return n == 1 ? "" : "s"; }

// Removes one newline at most: "a\n\n" becomes "a\n". Formatters end each line with a newline and
// call this once at the end.
std::string drop_final_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// With cwd "/w", "/w/a/b.cpp" is shown as "a/b.cpp". A path whose relative form starts with ".."
// is shown in full, as is any path when cwd is empty or no relative form exists.
std::string display_path(const std::string& cwd, const std::string& p) {
  if (cwd.empty()) return p;
  auto r = path::rel(cwd, p);
  if (!r.ok() || r->rfind("..", 0) == 0) return p;
  return *r;
}

// realpath fails for a path that does not exist; the input then stands in for it.
std::string real_or_same(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// Inside the root once every link on the path is resolved, the last
// element's included: a server may report a path through resolved links,
// and a link of the project's (a file or a directory on the way) that leads
// out of it does not take an edit there.
bool inside_root(const std::string& root, const std::string& p) {
  // The root is resolved as well, since both sides must be in the same form: if the root itself is
  // reached through a link, every file in it would otherwise appear to be outside. A path that
  // cannot be resolved counts as outside.
  auto real = paths::resolve_links(path::clean(p));
  return real.ok() && path::within(real_or_same(root), *real);
}

std::vector<std::string> split_lines(const std::string& text) {
  // "a\nb\n" splits into "a", "b" and an empty piece. Dropping that piece makes the size equal the
  // number of lines, which slice_symbol relies on for its last index.
  auto lines = str::split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// ---- formatting ----

void format_symbols_into(std::string& out, const std::vector<DocumentSymbol>& syms, int depth) {
  // Parents come before their children, and each level is indented by two more spaces.
  for (const auto& s : syms) {
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + s.name;
    auto detail = str::trim_space(s.detail);
    if (!detail.empty()) out += "  " + std::string(detail);
    int64_t first = s.selection_range.start.line + 1;
    int64_t last = s.range.end.line + 1;
    if (last > first) {
      out += fmt::format("  ({})  L{}-{}\n", symbol_kind_name(s.kind), first, last);
    } else {
      out += fmt::format("  ({})  L{}\n", symbol_kind_name(s.kind), first);
    }
    format_symbols_into(out, s.children, depth + 1);
  }
}

std::string format_locations(const std::vector<Location>& locs, const std::string& cwd) {
  if (locs.empty()) return "(no results)";
  // Caches the lines of each file by path, so many references in one file cost one read. A failed
  // read is cached too, as an empty list.
  std::map<std::string, std::vector<std::string>> files;
  std::string out;
  for (const auto& l : locs) {
    std::string p = uri_to_path(l.uri);
    auto it = files.find(p);
    if (it == files.end()) {
      auto text = read_pointed_file(p);
      it = files.emplace(p, text.ok() ? str::split(*text, "\n") : std::vector<std::string>{}).first;
    }
    std::string excerpt;
    int64_t line = l.range.start.line;
    // The server's line may lie beyond the text on disk, and an unreadable file has no lines at
    // all. The location is then still listed, just without an excerpt.
    if (line >= 0 && line < static_cast<int64_t>(it->second.size())) {
      excerpt = std::string(str::trim_space(it->second[static_cast<size_t>(line)]));
      if (excerpt.size() > kExcerptBytes) excerpt = excerpt.substr(0, kExcerptBytes) + "…";
    }
    std::string where = fmt::format("{}:{}:{}", display_path(cwd, p), line + 1, l.range.start.character + 1);
    out += excerpt.empty() ? where + "\n" : where + ": " + excerpt + "\n";
  }
  return drop_final_newline(out);
}

// A number without fraction as an integer, another number in its shortest
// form, a string as it is; anything else has no text.
std::string diag_code(const std::string& raw) {
  if (raw.empty()) return "";
  // The code arrives as JSON text, so 7 gives "7" and a quoted string loses its quotes. Parsing
  // does not throw; malformed text yields a discarded value that matches none of the tests and
  // ends as "".
  auto v = nj::parse(raw, nullptr, false);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return ruvak::json::format_number(v.get<double>());
  return "";
}

std::string format_diagnostics(std::vector<Diagnostic> diags, const std::string& shown) {
  // The stable sort keeps the server's order for diagnostics at the same position. The list is
  // taken by value, so the caller's copy keeps its order.
  std::stable_sort(diags.begin(), diags.end(), [](const Diagnostic& a, const Diagnostic& b) {
    if (a.range.start.line != b.range.start.line) return a.range.start.line < b.range.start.line;
    return a.range.start.character < b.range.start.character;
  });
  std::string out;
  for (const auto& d : diags) {
    out += fmt::format("{}:{}:{}: {}: {}", shown, d.range.start.line + 1, d.range.start.character + 1,
                       severity_name(d.severity), str::trim_space(d.message));
    // The code and the source are optional and are appended only when they have text, so no empty
    // brackets appear.
    if (auto code = diag_code(d.code); !code.empty()) out += " (" + code + ")";
    if (auto src = str::trim_space(d.source); !src.empty()) out += " [" + std::string(src) + "]";
    out += "\n";
  }
  return drop_final_newline(out);
}

bool is_comment_line(std::string_view t) {
  return t.rfind("//", 0) == 0 || t.rfind("#", 0) == 0 || t.rfind("/*", 0) == 0 || t.rfind("*", 0) == 0 ||
         (t.size() >= 2 && t.substr(t.size() - 2) == "*/");
}

Result<std::string> slice_symbol(const std::string& p, const DocumentSymbol& sym, const std::string& shown) {
  RUVAK_ASSIGN(std::string text, read_pointed_file(p));
  auto lines = split_lines(text);
  // Is -1 for an empty file, which the bounds below allow for.
  int64_t last = static_cast<int64_t>(lines.size()) - 1;
  int64_t s = std::max<int64_t>(sym.range.start.line, 0);
  // The outline may not match the file on disk, so the end is cut to the last line but never falls
  // below the start. In a file of 10 lines, a range of 3 to 50 becomes 3 to 9.
  int64_t e = std::max(std::min(sym.range.end.line, last), s);
  int64_t f = s;
  for (int64_t i = std::min(s, last + 1) - 1; i >= 0; --i) {
    auto t = str::trim_space(lines[static_cast<size_t>(i)]);
    if (t.empty() || !is_comment_line(t)) break;
    f = i;
  }
  std::string out = fmt::format("{}  L{}-{}  ({})\n", shown, f + 1, e + 1, symbol_kind_name(sym.kind));
  // The second bound matters when the symbol starts past the end: e is then beyond the last line
  // too, and without it the index would run off the vector.
  for (int64_t i = f; i <= e && i <= last; ++i) out += fmt::format("{:5d}\t{}\n", i + 1, lines[static_cast<size_t>(i)]);
  return drop_final_newline(out);
}

// ---- anchor file ----

bool skipped_dir(const std::string& name) {
  // The last test also covers every hidden directory. The named ones usually hold build output or
  // dependencies, which would make poor anchors and slow the walk.
  return name == ".git" || name == "dist" || name == "build" || name == "target" || name == "vendor" ||
         name == "node_modules" || (!name.empty() && name[0] == '.');
}

std::optional<std::string> walk_for_anchor(const Config& cfg, const std::string& dir, int depth) {
  auto names = fs::list_dir(dir);
  // An unreadable directory counts as one without a match, so the walk goes on with its siblings.
  if (!names.ok()) return std::nullopt;
  std::vector<std::string> sorted = *names;
  // Sorting makes the choice repeatable, as directory listings come in no fixed order. Files and
  // directories are mixed: "a/" is searched completely before "b.cpp" is looked at.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& n : sorted) {
    std::string full = path::join({dir, n});
    struct stat st {};
    // lstat does not follow links, so a linked directory is not entered and a link cycle cannot
    // trap the walk.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The starting directory has depth 0, so directories down to depth 4 are listed and deeper
      // ones are not.
      if (skipped_dir(n) || depth + 1 > 4) continue;
      if (auto found = walk_for_anchor(cfg, full, depth + 1)) return found;
      continue;
    }
    if (cfg.server_for_file(full)) return full;
  }
  return std::nullopt;
}

// The first file below the session directory (the process's working
// directory when the session has none) that a configured server handles.
std::optional<std::string> anchor_file(const Manager& m, const std::string& cwd) {
  Config cfg = m.config();
  // Without servers no file can match, so the walk is avoided.
  if (cfg.servers.empty()) return std::nullopt;
  std::string root = cwd;
  if (root.empty()) {
    auto wd = path::getwd();
    if (!wd.ok()) return std::nullopt;
    root = *wd;
  }
  return walk_for_anchor(cfg, root, 0);
}

// ---- the calls ----

struct Call {
  Context ctx;
  CancelFn cancel;
  std::string cwd;
  // Runs on every way out of a tool method, early returns included, so the timed context is
  // released as soon as the call ends and not at its deadline.
  ~Call() {
    if (cancel) cancel();
  }
};

std::unique_ptr<Call> begin_call(runtime::ToolContext& tc) {
  auto c = std::make_unique<Call>();
  auto [ctx, cancel] = with_timeout(tc.context(), kCallLimit);
  // The session is attached on top of the timed context, so the deadline applies in both cases.
  c->ctx = tc.session_id().empty() ? ctx : with_session(ctx, tc.session_id());
  c->cancel = cancel;
  c->cwd = tools::cwd_for_context(&tc);
  return c;
}

// A file type without a server is an ordinary situation and gets advice on what to use instead;
// every other error keeps its own message behind "lsp: ".
std::string resolve_err_msg(const Error& e) {
  if (Manager::is_no_server(e)) return std::string(kNoServerAnswer);
  return "lsp: " + e.message();
}

class LspTools {
 public:
  // The manager is the only state, so one object can serve all the tools; whatever belongs to a
  // single call lives in its Call.
  explicit LspTools(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  std::string document_symbols(runtime::ToolContext& tc, const std::string& file) {
    auto call = begin_call(tc);
    std::string p = tools::resolve_against(call->cwd, file);
    auto ls = m_->resolve_server(call->ctx, p);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    // The server is asked with an absolute path, while the resolved path p is what the other
    // methods use for display.
    auto syms = (*ls)->document_symbols(call->ctx, abs_of(p));
    if (!syms.ok()) return "lsp: " + syms.error().message();
    if (syms->empty()) return "(no symbols)";
    std::string out;
    format_symbols_into(out, *syms, 0);
    return drop_final_newline(out);
  }

  // Works in two stages. Without a file, an anchor file selects a server whose project index names
  // the declaring file. From there both cases are the same: find the symbol's extent in that file
  // and cut it out of the text on disk.
  std::string read_symbol(runtime::ToolContext& tc, const std::string& symbol_in, const std::string& file) {
    std::string symbol(str::trim_space(symbol_in));
    // Checked before a call is opened, so an empty name starts no server.
    if (symbol.empty()) return "lsp_read_symbol: `symbol` is required.";
    auto call = begin_call(tc);
    std::string p;
    if (!file.empty()) {
      p = tools::resolve_against(call->cwd, file);
    } else {
      auto anchor = anchor_file(*m_, call->cwd);
      if (!anchor) return std::string(kNoServerAnswer);
      auto ls = m_->resolve_server(call->ctx, *anchor);
      if (!ls.ok()) return resolve_err_msg(ls.error());
      auto syms = (*ls)->workspace_symbols(call->ctx, symbol);
      if (!syms.ok()) return "lsp: " + syms.error().message();
      if (syms->empty()) {
        return fmt::format("Symbol {} is not in the project index — try lsp_workspace_symbol, or pass `file`.",
                           str::quote(symbol));
      }
      // Points into syms, which ends with this block; that is why the path is copied into p before
      // leaving it. An exact name wins over a match on the base name, wherever the two stand in
      // the list.
      const SymbolInformation* pick = nullptr;
      for (const auto& s : *syms) {
        if (s.name == symbol) {
          pick = &s;
          break;
        }
      }
      if (!pick) {
        for (const auto& s : *syms) {
          if (symbol_base_name(s.name) == symbol) {
            pick = &s;
            break;
          }
        }
      }
      // The list is known not to be empty here. An index search can be fuzzy, so this entry may be
      // a different symbol; the extent lookup below still searches for the requested name and
      // reports when it is absent.
      if (!pick) pick = &syms->front();
      p = uri_to_path(pick->location.uri);
    }
    // Resolved again even after the index search, because the declaring file may belong to another
    // server than the anchor did.
    auto ls = m_->resolve_server(call->ctx, p);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    std::string ap = abs_of(p);
    auto ext = (*ls)->symbol_extent(call->ctx, ap, symbol);
    if (!ext.ok()) return "lsp: " + ext.error().message();
    std::string shown = display_path(call->cwd, p);
    // The request succeeded but the outline has no such symbol, which is different from the error
    // above and gets a hint on how to continue.
    if (!*ext) {
      return fmt::format("Symbol {} not found in {} — use lsp_document_symbols to list what's there, or Read the file.",
                         str::quote(symbol), shown);
    }
    auto sliced = slice_symbol(ap, **ext, shown);
    if (!sliced.ok()) return "lsp: " + sliced.error().message();
    return *sliced;
  }

  std::string workspace_symbol(runtime::ToolContext& tc, const std::string& query, const std::string& file) {
    auto call = begin_call(tc);
    std::optional<std::string> anchor;
    if (!file.empty()) {
      // The file only selects which server to ask; the query itself is not limited to it.
      anchor = tools::resolve_against(call->cwd, file);
    } else {
      anchor = anchor_file(*m_, call->cwd);
    }
    if (!anchor) return std::string(kNoServerAnswer);
    auto ls = m_->resolve_server(call->ctx, *anchor);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    auto syms = (*ls)->workspace_symbols(call->ctx, query);
    if (!syms.ok()) return "lsp: " + syms.error().message();
    if (syms->empty()) return "(no results)";
    std::string out;
    for (const auto& s : *syms) {
      out += fmt::format("{}  ({})  {}:{}", s.name, symbol_kind_name(s.kind),
                         display_path(call->cwd, uri_to_path(s.location.uri)), s.location.range.start.line + 1);
      // The container, such as an enclosing class or namespace, helps to tell symbols of the same
      // name apart.
      if (auto c = str::trim_space(s.container_name); !c.empty()) out += "  in " + std::string(c);
      out += "\n";
    }
    return drop_final_newline(out);
  }

  enum class Locate { Definition, References, Hover };

  // The three lookups share the same preparation. Hover leaves early because it returns text,
  // while the other two return locations and share one formatter.
  std::string locate(runtime::ToolContext& tc, Locate what, const std::string& file, const std::string& symbol) {
    auto call = begin_call(tc);
    std::string p = tools::resolve_against(call->cwd, file);
    auto ls = m_->resolve_server(call->ctx, p);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    std::string ap = abs_of(p);
    if (what == Locate::Hover) {
      auto h = (*ls)->hover(call->ctx, ap, symbol);
      if (!h.ok()) return "lsp: " + h.error().message();
      // Text of nothing but white space is reported as missing, so the caller does not get a
      // result that looks blank.
      if (str::trim_space(*h).empty()) return "(no hover information)";
      return *h;
    }
    // The final true asks for the declaration to be listed among the references.
    auto locs = what == Locate::Definition ? (*ls)->definition(call->ctx, ap, symbol)
                                           : (*ls)->references(call->ctx, ap, symbol, true);
    if (!locs.ok()) return "lsp: " + locs.error().message();
    return format_locations(*locs, call->cwd);
  }

  std::string diagnostics(runtime::ToolContext& tc, const std::string& file) {
    auto call = begin_call(tc);
    std::string p = tools::resolve_against(call->cwd, file);
    auto ls = m_->resolve_server(call->ctx, p);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    auto d = (*ls)->diagnostics(call->ctx, abs_of(p), kDiagWait, kDiagQuiet);
    if (!d.ok()) return "lsp: " + d.error().message();
    if (d->empty()) return "No diagnostics — the language server reports no errors or warnings.";
    // The list is moved out of the result, as the formatter sorts its own copy and nothing reads
    // this one afterwards.
    return format_diagnostics(std::move(*d), display_path(call->cwd, p));
  }

  std::string rename(runtime::ToolContext& tc, const std::string& file, const std::string& symbol,
                     const std::string& new_name) {
    auto call = begin_call(tc);
    std::string p = tools::resolve_against(call->cwd, file);
    auto ls = m_->resolve_server(call->ctx, p);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    auto edits = (*ls)->rename(call->ctx, abs_of(p), symbol, new_name);
    if (!edits.ok()) return "lsp: " + edits.error().message();
    // Covers both a server that answered with no edit and one that answered with an edit naming no
    // files.
    if (!*edits || (*edits)->empty()) return "Rename produced no changes (symbol not found or not renameable here).";
    auto outcome = write_edit_map(**edits, call->cwd, (*ls)->root());
    // Edits refused before the error are listed as well, since the error alone would not mention
    // them.
    if (outcome.error) return "lsp rename: " + outcome.error->message() + not_applied_text(outcome.not_applied);
    // Goes through every file in the answer, including those that were refused or came out
    // unchanged.
    for (const auto& [uri, list] : **edits) m_->notify_change(uri_to_path(uri));
    std::string out;
    // Possible even with edits in hand: all files may have been refused, or the new text may equal
    // the old.
    if (outcome.files == 0) {
      out = "Rename produced no on-disk changes.";
    } else {
      out = fmt::format("Renamed across {} file{}, {} edit{}:\n{}", outcome.files, plural(outcome.files), outcome.edits,
                        plural(outcome.edits), outcome.summary);
    }
    return out + not_applied_text(outcome.not_applied);
  }

  // Handles one kind at a time and writes its edits before asking for the next, because positions
  // in a later answer must refer to the text that the earlier kind left behind.
  std::string code_action(runtime::ToolContext& tc, const std::string& file, const std::string& kind_in) {
    auto call = begin_call(tc);
    std::string p = tools::resolve_against(call->cwd, file);
    auto ls = m_->resolve_server(call->ctx, p);
    if (!ls.ok()) return resolve_err_msg(ls.error());
    std::string ap = abs_of(p);
    std::vector<std::string> kinds;
    if (auto k = str::trim_space(kind_in); !k.empty()) {
      kinds.emplace_back(k);
    } else {
      // Quick fixes come last, so their diagnostics are gathered after imports and fix-alls have
      // been applied.
      kinds = {"source.organizeImports", "source.fixAll", "quickfix"};
    }
    std::vector<std::string> offered;
    std::vector<std::string> not_applied;
    std::string report;
    int files = 0, edits = 0;
    for (const auto& kind : kinds) {
      std::vector<Diagnostic> diags;
      // Quick fixes answer particular diagnostics, so these are fetched first; other kinds are
      // spared the wait. If fetching fails, the request still goes out with an empty list.
      if (kind.rfind("quickfix", 0) == 0) {
        auto d = (*ls)->diagnostics(call->ctx, ap, kDiagWait, kDiagQuiet);
        if (d.ok()) diags = std::move(*d);
      }
      auto actions = (*ls)->request_code_actions(call->ctx, ap, {kind}, diags);
      // One kind that fails does not stop the others.
      if (!actions.ok()) continue;
      EditMap map;
      std::vector<std::string> titles;
      for (const auto& a : *actions) {
        // A server may return more than was asked for. The kind itself and its sub-kinds pass: for
        // "source.fixAll", "source.fixAll.x" matches but "source.fixAllOther" does not, thanks to
        // the dot.
        bool matches = !a.kind.empty() && (a.kind == kind || a.kind.rfind(kind + ".", 0) == 0);
        if (!matches) continue;
        // Still without an edit after the resolve step, so there is nothing to write; the title is
        // kept for the report.
        if (a.edit.empty()) {
          offered.push_back(a.title);
          continue;
        }
        // The edits of all matching actions are merged by file. They were all computed against the
        // same text, so writing one action first would shift the positions of the next.
        if (auto flat = flatten_workspace_edit(nj::parse(a.edit, nullptr, false))) {
          for (auto& [uri, list] : *flat) {
            auto& dst = map[uri];
            dst.insert(dst.end(), list.begin(), list.end());
          }
        }
        titles.push_back(a.title);
      }
      if (map.empty()) continue;
      auto outcome = write_edit_map(map, call->cwd, (*ls)->root());
      // Added before the error check, so a failure message also lists what this kind and the
      // earlier ones could not apply.
      not_applied.insert(not_applied.end(), outcome.not_applied.begin(), outcome.not_applied.end());
      if (outcome.error) return "lsp code_action: " + outcome.error->message() + not_applied_text(not_applied);
      for (const auto& [uri, list] : map) m_->notify_change(uri_to_path(uri));
      // Kinds that changed nothing on disk stay out of the report, even if their actions had
      // edits.
      if (outcome.files > 0) {
        report += fmt::format("{} — {}\n{}\n", kind, str::join(titles, "; "), outcome.summary);
        files += outcome.files;
        edits += outcome.edits;
      }
    }
    std::vector<std::string> unique;
    std::set<std::string> seen;
    // The same title can be offered under several kinds. The set only detects repeats; the vector
    // keeps the order of first appearance.
    for (const auto& t : offered) {
      if (seen.insert(t).second) unique.push_back(t);
    }
    std::string out;
    // Decided by edits that reached the disk. Offered and refused items are reported in both
    // branches.
    if (edits > 0) {
      out = fmt::format("Applied code actions across {} file{}, {} edit{}:\n{}", files, plural(files), edits,
                        plural(edits), drop_final_newline(report));
      if (!unique.empty()) out += "\n\nOffered but not auto-applicable (need manual steps): " + str::join(unique, "; ");
    } else {
      out = "No code actions changed " + display_path(call->cwd, p) + " (nothing to fix or organise).";
      if (!unique.empty()) out += "\nOffered but not auto-applicable (need manual steps): " + str::join(unique, "; ");
    }
    return out + not_applied_text(not_applied);
  }

 private:
  static std::string abs_of(const std::string& p) {
    // If no absolute path can be made, the path goes on as given and the later steps report any
    // trouble with it.
    auto a = path::abs(p);
    return a.ok() ? *a : p;
  }

  static std::string not_applied_text(const std::vector<std::string>& lines) {
    // Gives nothing for an empty list and otherwise starts with a blank line, so callers can
    // append the result without testing it.
    if (lines.empty()) return "";
    return "\n\nNot applied:\n" + str::join(lines, "\n");
  }

  std::shared_ptr<Manager> m_;
};

// Read by the model that chooses the tools. The promise of a doc comment and line numbers rests on
// slice_symbol, so the two have to change together.
const char* const kReadSymbolDescription =
    "Read the full source of one symbol (a function, method, type or class) by name instead of the whole file. "
    "Returns just that symbol's body with its doc comment and line numbers, so your tokens go to the twenty lines "
    "you need rather than an eight-hundred-line file. Prefer this and lsp_document_symbols (for an outline) as the "
    "default way to look at code; read a whole file only when you really need the surrounding context. Arguments: "
    "`symbol` (string, required) — the symbol's name, bare like `Foo` or qualified like `Type.Method` (a method "
    "written with its receiver type and a dot); `file` (string, optional) — the file that declares it; omit it to "
    "let the language server locate the symbol project-wide.";

// The three kinds named at the end must match the default list in code_action.
const char* const kCodeActionDescription =
    "Apply the language server's own fixes to a file — organise, add and remove imports, safe fix-alls, quick "
    "fixes of diagnostics — instead of hand-patching. This is how you clear the errors lsp_diagnostics reports, "
    "for example a missing or unused import: call it after an edit, then run lsp_diagnostics again to confirm. "
    "Changes are written to disk and are revertible. Arguments: `file` (string, required) — path to a source file; "
    "`kind` (string, optional) — restrict to one LSP code-action kind (e.g. `source.organizeImports`, "
    "`source.fixAll`, `quickfix`); omitted applies all three.";

}  // namespace

// Takes the files one by one. A file outside the root is refused and the rest go on, but the first
// read or write error ends the loop. Files written before it stay written and stay counted in the
// outcome, so the whole is not a transaction.
EditMapOutcome write_edit_map(const EditMap& edits, const std::string& cwd, const std::string& root) {
  EditMapOutcome out;
  for (const auto& [uri, list] : edits) {  // std::map: byte order
    std::string p = uri_to_path(uri);
    std::string shown = display_path(cwd, p);
    // Tested before the file is opened, so a refused file is neither read nor written.
    if (!inside_root(root, p)) {
      out.not_applied.push_back(fmt::format("  {}: outside the project root {}; {} edit{} refused", shown, root,
                                            list.size(), plural(static_cast<int>(list.size()))));
      continue;
    }
    int skipped = 0;
    const std::vector<TextEdit>& to_apply = list;  // clang cannot capture a structured binding
    // The edits are placed in the content handed to the callback, not in a copy read earlier. The
    // callback runs inside run_rewrite, so skipped has its value by the time it is used below.
    auto r = tools::run_rewrite(p, [&](const std::string& content) {
      auto applied = apply_text_edits(content, to_apply);
      skipped = applied.skipped;
      return std::move(applied.content);
    });
    if (r.read_error) {
      out.error = Error::wrap(p, *r.read_error);
      break;
    }
    if (r.write_error) {
      out.error = Error::wrap("write " + p, *r.write_error);
      break;
    }
    // Reported even when the other edits of the same file went through.
    if (skipped > 0) {
      out.not_applied.push_back(fmt::format("  {}: {} edit{} could not be placed or overlapped another edit", shown,
                                            skipped, plural(skipped)));
    }
    // Text that comes out the same counts neither as a file nor as edits. With 5 edits of which 1
    // was skipped, a changed file adds 4.
    if (r.changed) {
      int n = static_cast<int>(list.size()) - skipped;
      out.summary += fmt::format("{}  ({} edit{})\n", shown, n, plural(n));
      ++out.files;
      out.edits += n;
    }
  }
  out.summary = drop_final_newline(out.summary);
  return out;
}

std::vector<std::shared_ptr<runtime::Tool>> make_tools(std::shared_ptr<Manager> manager) {
  namespace arg = runtime::arg;
  // Each handler captures this pointer by value, so the manager stays alive for as long as any of
  // the tools does.
  auto t = std::make_shared<LspTools>(std::move(manager));
  auto result = runtime::Fields{arg::string("result", "")};
  // Captures by reference, which is fine because it is used only while this function runs. The
  // handlers outlive the function and therefore capture by value.
  auto make = [&](const char* name, const char* description, runtime::Fields args, runtime::ToolHandler h) {
    return runtime::must_make_function_tool(
        {.name = name, .description = description, .args = std::move(args), .result = result}, std::move(h));
  };
  // All texts go out under the one "result" field declared above, failure messages included, so
  // the handlers below return a value in every case.
  auto out = [](std::string text) { return nj{{"result", std::move(text)}}; };
  using runtime::arg_string;
  return {
      make("lsp_document_symbols",
           "Outline a source file's symbols (functions, types, methods, constants) via the language server — precise "
           "and far cheaper than reading the whole file. Arguments: `file` (string, required) — path to a source "
           "file, relative to the session directory or absolute.",
           {arg::string("file", "")},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             return out(t->document_symbols(tc, arg_string(a, "file")));
           }),
      make("lsp_read_symbol", kReadSymbolDescription, {arg::string("symbol", ""), arg::string("file", "").opt()},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             // An empty `file` sends read_symbol to the project index to find the declaring file.
             return out(t->read_symbol(tc, arg_string(a, "symbol"), arg_string(a, "file")));
           }),
      make("lsp_workspace_symbol",
           "Find where a symbol is defined anywhere in the project by name, using the language server's index "
           "(answers 'where is X?'). Arguments: `query` (string, required) — a symbol name or fragment; `file` "
           "(string, optional) — any source file in the target project, used to pick the language; inferred from "
           "the session directory when omitted.",
           {arg::string("query", ""), arg::string("file", "").opt()},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             // An empty `file` makes workspace_symbol look for an anchor file below the session
             // directory.
             return out(t->workspace_symbol(tc, arg_string(a, "query"), arg_string(a, "file")));
           }),
      make("lsp_definition",
           "Go to the definition of a symbol that appears in a file. Give the symbol by name; the language server "
           "resolves it across files. Arguments: `file` (string, required) — a file where the symbol appears; "
           "`symbol` (string, required) — the symbol's name as written in the file.",
           {arg::string("file", ""), arg::string("symbol", "")},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             return out(t->locate(tc, LspTools::Locate::Definition, arg_string(a, "file"), arg_string(a, "symbol")));
           }),
      make("lsp_references",
           "List every place a symbol is used across the project (call sites, usages) — essential before changing "
           "or removing it. Includes the declaration. Arguments: `file` (string, required) — a file where the "
           "symbol appears; `symbol` (string, required).",
           {arg::string("file", ""), arg::string("symbol", "")},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             return out(t->locate(tc, LspTools::Locate::References, arg_string(a, "file"), arg_string(a, "symbol")));
           }),
      make("lsp_hover",
           "Show a symbol's type signature and documentation (hover info) from the language server. Arguments: "
           "`file` (string, required) — a file where the symbol appears; `symbol` (string, required).",
           {arg::string("file", ""), arg::string("symbol", "")},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             return out(t->locate(tc, LspTools::Locate::Hover, arg_string(a, "file"), arg_string(a, "symbol")));
           }),
      make("lsp_diagnostics",
           "Report compiler/type errors and warnings for a file from the language server — the ground-truth check "
           "after an edit. It re-reads the file from disk and re-analyses, so call it right after editing to see "
           "exactly what broke (and call it again after fixing to confirm it's clean). Arguments: `file` (string, "
           "required).",
           {arg::string("file", "")},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             return out(t->diagnostics(tc, arg_string(a, "file")));
           }),
      make("lsp_rename",
           "Safely rename a symbol across the entire project using the language server: it updates every reference "
           "in every file, far more reliably than find-and-replace. Changes are written to disk and are revertible. "
           "Arguments: `file` (string, required) — a file where the symbol appears; `symbol` (string, required) — "
           "its current name; `new_name` (string, required) — the new name.",
           {arg::string("file", ""), arg::string("symbol", ""), arg::string("new_name", "")},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             // The new name is passed on unchecked; whether it is acceptable is left to the
             // language server.
             return out(t->rename(tc, arg_string(a, "file"), arg_string(a, "symbol"), arg_string(a, "new_name")));
           }),
      make("lsp_code_action", kCodeActionDescription, {arg::string("file", ""), arg::string("kind", "").opt()},
           [t, out](runtime::ToolContext& tc, const nj& a) -> Result<nj> {
             // A blank `kind` selects the three default kinds.
             return out(t->code_action(tc, arg_string(a, "file"), arg_string(a, "kind")));
           }),
  };
}

}  // namespace ruvak::lsp
