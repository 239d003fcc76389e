/*
 * Finds Markdown files under a set of root directories, cuts them into windows of lines and keeps
 * these in a semantic store that two tools search and refresh. A pass runs from `roots` through
 * `list_doc_files` to `reindex`, which hashes the files and hands `chunk_file` to the store's
 * update as a callback. The JSON that `chunk_file` writes beside a window is what `doc_hits` reads
 * back on a search, so their keys must change together. `store_` and `files_` describe the same
 * files; `reindex` updates both under `mu_`. A search that finds no usable store runs such a pass
 * first.
 */
#include "internal/docindex/docindex.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/semindex/semindex.hpp"
#include "internal/semindex/tools.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::docindex {

using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// The description of search_docs states this default in words, so the two must change together.
constexpr int kDefaultK = 6;

// With neither an absolute path nor a `cwd`, the process's working directory decides; if that
// lookup fails, `p` comes back as it was given.
std::string abs_against(const std::string& cwd, const std::string& p) {
  if (path::is_abs(p)) return path::clean(p);
  if (!cwd.empty()) return path::join({cwd, p});
  auto a = path::abs(p);
  return a.ok() ? *a : p;
}

// Keeps the order of the entries, which later decides the root a file is listed under. Duplicates
// are found by the resulting path text: with cwd "/r", both "a" and "/r/a/" become "/r/a" and give
// one entry.
std::vector<std::string> existing_dirs(const std::vector<std::string>& entries, const std::string& cwd) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& e : entries) {
    std::string t(str::trim_space(e));
    if (t.empty()) continue;
    std::string a = abs_against(cwd, t);
    if (taken.count(a)) continue;
    if (!fs::is_dir(a)) continue;
    taken.insert(a);
    out.push_back(a);
  }
  return out;
}

std::string executable_dir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives "", and the caller then adds no candidate.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return path::dir(std::string(buf, static_cast<size_t>(n)));
}

bool doc_ext(std::string_view p) {
  // The base name is taken first so that a dot in a directory name cannot count: "v1.md/notes" has
  // no extension here, while "README.MD" passes as ".md".
  std::string b = path::base(p);
  auto dot = b.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = str::ascii_lower(b.substr(dot));
  return ext == ".md" || ext == ".markdown";
}

std::vector<semindex::Item> chunk_file(const DocFile& f, std::string_view content) {
  std::vector<semindex::Item> items;
  const auto lines = semindex::split_lines(content);
  for (auto& w : semindex::line_windows(content)) {
    const std::string heading = heading_before(lines, w.end);
    // The id comes from the path and first line, not from the text, which keeps windows of one
    // file apart.
    const uint64_t id = semindex::item_id({f.abs, std::to_string(w.start)});
    nlohmann::ordered_json meta{{"root", f.root}, {"path", f.rel}};
    if (!heading.empty()) meta["heading"] = heading;
    meta["start"] = w.start;
    meta["end"] = w.end;
    meta["text"] = w.text;
    // Path and heading go in front of the embedded text so that a query can match them too; `meta`
    // keeps the bare window text for display.
    std::string text = f.rel;
    if (!heading.empty()) text += " " + heading;
    text += "\n" + w.text;
    items.push_back(semindex::Item{id, std::move(text), ruvak::json::dump(meta)});
  }
  return items;
}

}  // namespace

std::vector<std::string> roots(const paths::Env& env) {
  const std::string docs_dirs = ruvak::env::lookup_trimmed("RUVAK_DOCS_DIRS", env.getenv);
  // The result stands even when it is empty: a set variable naming just missing directories gives
  // no roots.
  if (!docs_dirs.empty()) return existing_dirs(str::split(docs_dirs, ":"), env.cwd);
  std::string web = ruvak::env::lookup_trimmed("RUVAK_WEB_DIR", env.getenv);
  if (web.empty()) web = "web";
  std::vector<std::string> candidates{path::join({web, "docs"}), "/usr/share/ruvak/web/docs", "docs",
                                      "/usr/share/doc/ruvak/docs"};
  if (std::string exe = executable_dir(); !exe.empty()) candidates.push_back(path::join({exe, "docs"}));
  return existing_dirs(candidates, env.cwd);
}

// Directory links are not descended into, since the iterator is not told to follow them. Links to
// files pass the regular file check, which looks at the target, and are then held to the root by
// real path.
std::vector<DocFile> list_doc_files(const std::vector<std::string>& root_list) {
  std::vector<DocFile> out;
  std::set<std::string> taken;
  for (const auto& root : root_list) {
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
    // A root that cannot be opened is skipped, and an error during the walk ends that root alone;
    // files found so far stay listed.
    if (ec) continue;
    for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto& entry = *it;
      if (entry.is_directory(sec)) continue;
      const std::string p = entry.path().string();
      if (!doc_ext(p) || !entry.is_regular_file(sec)) continue;
      auto size = entry.file_size(sec);
      if (sec || size > static_cast<uintmax_t>(semindex::kMaxFileBytes)) continue;
      auto a = path::abs(p);
      const std::string abs = a.ok() ? *a : p;
      if (taken.count(abs)) continue;
      if (!semindex::really_within(root, abs)) continue;
      // Marked as taken after the confinement check, so a link refused under a narrow root can
      // still be listed by a later, wider one that holds its target.
      taken.insert(abs);
      auto r = path::rel(root, abs);
      out.push_back(DocFile{abs, root, r.ok() ? *r : path::base(abs)});
    }
  }
  // Directory iteration has no fixed order; sorting makes the listing, and so the order of an
  // indexing pass, repeatable.
  std::sort(out.begin(), out.end(), [](const DocFile& a, const DocFile& b) { return a.abs < b.abs; });
  return out;
}

std::string heading_before(const std::vector<std::string_view>& lines, int last) {
  // Clamping lets `last` exceed the number of lines; a value below 1 finds nothing.
  for (int i = std::min(last, static_cast<int>(lines.size())); i >= 1; --i) {
    std::string_view t = str::trim_space(lines[static_cast<size_t>(i - 1)]);
    if (t.empty() || t[0] != '#') continue;
    // A line of "#" signs alone ends the search with an empty heading instead of going on upwards.
    size_t n = t.find_first_not_of('#');
    return std::string(str::trim_space(n == std::string_view::npos ? std::string_view() : t.substr(n)));
  }
  return "";
}

// Defined here because the header just declares `Store`, and destroying the unique_ptr needs the
// complete type.
Index::~Index() = default;

Result<std::shared_ptr<Index>> Index::open(embed::EmbedderPtr emb, const paths::Env& env, RootsFn roots_fn) {
  if (!emb) return std::shared_ptr<Index>();
  const std::string dir = paths::index_dir(env);
  if (auto s = fs::mkdir_all(dir); !s.ok()) return s.error();
  auto store = semindex::Store::open(path::join({dir, "docs"}), std::move(emb));
  if (!store.ok()) return store.error();
  std::shared_ptr<Index> ix(new Index());
  ix->store_ = std::move(*store);
  // The default captures a copy of `env` and works out the roots at each pass, so directories
  // created after opening are picked up.
  ix->roots_fn_ = roots_fn ? std::move(roots_fn) : RootsFn([env] { return roots(env); });
  ix->files_ = semindex::StoredFileTable(path::join({dir, "docs.files.json"}));
  return ix;
}

Result<Counts> Index::reindex(const Context& ctx, int concurrency, const semindex::MayRead& may_read) {
  auto listed = list_doc_files(roots_fn_());
  Counts c;
  if (may_read) {
    // A file the rules keep from the agent is not read (its text would go
    // to the embedder) and leaves the store as a removed file does.
    std::erase_if(listed, [&](const DocFile& f) {
      if (may_read(f.abs)) return false;
      c.skipped++;
      return true;
    });
  }
  std::lock_guard<std::mutex> g(mu_);
  // A store whose vector file could not be read holds nothing of what the
  // table lists: every source is embedded again (from the cache mostly).
  const bool lost = !store_->load().ok();
  semindex::FileTable& table = files_.get();
  // Hashes left in the table would make unchanged files look indexed although their vectors are
  // gone.
  if ((lost || store_->len() == 0) && !table.empty()) table.clear();
  std::set<std::string> present;
  // Filled after the rule filter, so a refused file counts as absent and `drop_absent` removes
  // what was stored for it.
  for (const auto& f : listed) present.insert(f.abs);
  size_t at = 0;
  // The files in list order, read as the pass asks for them.
  auto next = [&]() -> std::optional<semindex::PassSource> {
    while (at < listed.size()) {
      const auto& f = listed[at++];
      bool truncated = false;
      auto content = fs::read_file_limited(f.abs, semindex::kMaxFileBytes, &truncated);
      // A file that fails to read or has outgrown the limit since the listing is passed over, yet
      // stays in `present` and so is not dropped as missing.
      if (!content.ok() || truncated) continue;
      auto hash = semindex::sha256_hex(*content);
      // The closure owns the text but refers to an element of `listed`, which must not change
      // until the update has finished.
      return semindex::PassSource{f.abs, std::move(hash),
                                  [&f, text = std::move(*content)] { return chunk_file(f, text); }};
    }
    return std::nullopt;
  };
  RUVAK_ASSIGN(c.indexed, semindex::update_sources(ctx, *store_, table, next, concurrency));
  c.removed = semindex::drop_absent(*store_, table, present);
  if (c.indexed == 0 && c.removed == 0) return c;
  // The store is saved before the table. In the other order, a failed store save would leave a
  // table on disk that vouches for vectors never written.
  if (auto s = store_->save(); !s.ok()) return s.error();
  if (auto s = files_.save(); !s.ok()) return s.error();
  return c;
}

namespace {

// The hits of a store query as the index's own.
std::vector<Hit> doc_hits(const std::vector<semindex::Hit>& hits) {
  std::vector<Hit> out;
  for (const auto& h : hits) {
    Hit hit;
    hit.score = h.score;
    auto m = ruvak::json::parse(h.meta);
    if (m.ok() && m->is_object()) {
      // Fields are read into a separate hit so that a failure halfway leaves no partly filled
      // result.
      Hit d;
      int64_t start = 0, end = 0;
      bool good =
          ruvak::json::read_field(*m, "root", d.root).ok() && ruvak::json::read_field(*m, "path", d.path).ok() &&
          ruvak::json::read_field(*m, "heading", d.heading).ok() && ruvak::json::read_field(*m, "start", start).ok() &&
          ruvak::json::read_field(*m, "end", end).ok() && ruvak::json::read_field(*m, "text", d.text).ok();
      if (good) {
        d.start = static_cast<int>(start);
        d.end = static_cast<int>(end);
        d.score = h.score;
        hit = std::move(d);
      }
    }
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

Result<std::vector<Hit>> Index::search(const Context& ctx, const std::string& query, int k,
                                       const semindex::MayRead& may_read) {
  if (!store_->load().ok() || store_->len() == 0) {
    auto r = reindex(ctx, semindex::kPassConcurrency, may_read);
    if (!r.ok()) return r.error();
  }
  const int want = k <= 0 ? kDefaultK : k;
  // Passages of files the rules keep from the agent are passed over.
  std::function<bool(const Hit&)> keep;
  if (may_read) {
    // Without a root and path the rule cannot be asked, so such a hit is refused. The joined path
    // has the absolute form that `reindex` also passes to `may_read`.
    keep = [&](const Hit& h) { return !h.root.empty() && !h.path.empty() && may_read(path::join({h.root, h.path})); };
  }
  return semindex::query_kept<Hit>(ctx, *store_, query, want, doc_hits, keep);
}

int64_t Index::len() { return store_->len(); }

std::vector<std::string> Index::take_reports() { return store_->take_reports(); }

std::vector<std::shared_ptr<runtime::Tool>> tools(std::shared_ptr<Index> index, semindex::MayRead may_read) {
  // A null index is what `open` returns without an embedder, so the semantic tools are then not
  // offered.
  if (!index) return {};
  namespace arg = runtime::arg;
  return semindex::search_and_reindex_tools(
      {.name = "search_docs",
       .description =
           "Answer a question about ruvak from its own documentation. Returns the most relevant documentation "
           "passages — each with its source `path`, `heading`, line range, and the quoted `text` — ranked by meaning, "
           "not keyword. Use this to ground answers about ruvak's features, configuration, and behaviour, then quote "
           "the returned text. Arguments: `query` (string, required); `k` (int, optional, default 6).",
       .row = {arg::string("root", ""), arg::string("path", ""), arg::string("heading", "").opt(),
               arg::integer("start", ""), arg::integer("end", ""), arg::string("text", ""), arg::number("score", "")},
       .reports = [index] { return index->take_reports(); }},
      [index, may_read](const std::string& query, int k) -> Result<json> {
        // A search that has started is not stopped with the turn.
        auto hits = index->search(Context::background(), query, k, may_read);
        if (!hits.ok()) return hits.error();
        json rows = json::array();
        for (const auto& h : *hits) {
          json r{{"root", h.root}, {"path", h.path}};
          // Left out when empty, as the row's optional field allows.
          if (!h.heading.empty()) r["heading"] = h.heading;
          r["start"] = h.start;
          r["end"] = h.end;
          r["text"] = h.text;
          r["score"] = semindex::json_score(h.score);
          rows.push_back(std::move(r));
        }
        return rows;
      },
      {.name = "reindex_docs",
       .description = "Rebuild the semantic documentation index (incremental: only changed files are re-embedded). "
                      "Call this if search_docs results look stale after the docs changed. No arguments.",
       .args = {},
       .result = semindex::reindex_count_fields()},
      semindex::reindex_counts(index, may_read));
}

}  // namespace ruvak::docindex
