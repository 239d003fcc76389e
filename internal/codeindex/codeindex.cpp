/*
 * Keeps a searchable index of a repository's text files and offers it as two tools. reindex lists
 * the files, removes those a read rule refuses, then feeds the rest one by one as hashed sources
 * to a vector store, which gets them as line windows. A file table saved beside the store records
 * what was indexed, and the two must agree, so the table is cleared when the store comes up empty.
 * search fills an empty store first, then queries it and turns the stored metadata back into paths
 * and line ranges.
 */
#include "internal/codeindex/codeindex.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/gitrun/gitrun.hpp"
#include "internal/paths/workspace_reads.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/semindex/semindex.hpp"
#include "internal/semindex/tools.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::codeindex {

using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// Used when a caller passes k of zero or less; the description of search_code states the same
// number.
constexpr int kDefaultK = 8;
constexpr size_t kBinaryProbe = 8192;

// Built on first use and never freed, so no destructor runs for it at exit. Entries must be lower
// case with their dot, because extension() returns that form.
const std::set<std::string, std::less<>>& skip_exts() {
  static const auto* s = new std::set<std::string, std::less<>>{
      ".png",  ".jpg",  ".jpeg",   ".gif",  ".bmp",   ".ico",  ".webp", ".tiff",   ".tif",     ".heic", ".avif",
      ".psd",  ".ai",   ".sketch", ".mp3",  ".wav",   ".flac", ".ogg",  ".m4a",    ".mp4",     ".mov",  ".avi",
      ".mkv",  ".webm", ".zip",    ".tar",  ".gz",    ".tgz",  ".bz2",  ".xz",     ".7z",      ".rar",  ".jar",
      ".war",  ".o",    ".a",      ".so",   ".dylib", ".dll",  ".exe",  ".bin",    ".class",   ".pyc",  ".pyo",
      ".wasm", ".node", ".pdf",    ".doc",  ".docx",  ".xls",  ".xlsx", ".ppt",    ".pptx",    ".odt",  ".ods",
      ".odp",  ".ttf",  ".otf",    ".woff", ".woff2", ".eot",  ".db",   ".sqlite", ".sqlite3", ".sqim"};
  return *s;
}

// These names apply to the directory walk at any depth. A listing from git is not filtered by
// them.
const std::set<std::string, std::less<>>& skip_dirs() {
  static const auto* s = new std::set<std::string, std::less<>>{".git", "node_modules", "vendor",  "dist",
                                                                "bin",  ".ruvak",       ".agents", "tmp"};
  return *s;
}

// The last element's part from its last "." on, lower-cased.
std::string extension(std::string_view p) {
  // Only the last suffix counts: "a/B.TAR.GZ" gives ".gz". A name such as ".gitignore" is returned
  // whole, and one without a dot gives an empty text.
  std::string b = path::base(p);
  auto dot = b.rfind('.');
  if (dot == std::string::npos) return "";
  return str::ascii_lower(b.substr(dot));
}

bool skipped_ext(std::string_view p) { return skip_exts().count(extension(p)) > 0; }

// A zero byte in the first 8192 bytes marks the content as binary; shorter content is searched
// whole. Plain English in UTF-16 therefore counts as binary too.
bool looks_binary(std::string_view content) {
  return content.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

// Lists what git tracks, so untracked files do not appear. With -z the paths are separated by zero
// bytes and not quoted, which keeps unusual names readable.
Result<std::vector<std::string>> git_files(const Context& ctx, const std::string& repo) {
  // A repository whose configuration names programs is walked instead.
  RUVAK_ASSIGN(proc::Command cmd, gitrun::command("codeindex.ls_files", repo, {"ls-files", "-z"}));
  auto r = proc::run(ctx, cmd, proc::RunOptions{.discard_stderr = true});
  if (!r.ok()) return Error("git ls-files: " + r.failure());
  std::vector<std::string> out;
  // The length must be given: built from the bare literal, the separator would be an empty view.
  for (auto& entry : str::split(r.out, std::string_view("\0", 1))) {
    std::string e(str::trim_space(entry));
    if (e.empty() || skipped_ext(e)) continue;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> walk_files(const std::string& repo) {
  std::vector<std::string> out;
  if (skip_dirs().count(path::base(repo))) return out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. A root that cannot be opened gives no files,
  // and an error on the way ends the walk with those found so far.
  stdfs::recursive_directory_iterator it(repo, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code sec;
    const std::string name = entry.path().filename().string();
    // A link to a directory fails this test and the regular-file test below, so it is neither
    // entered nor listed. A link to a file is listed, and reindex later checks where it leads.
    if (entry.is_directory(sec) && !entry.is_symlink(sec)) {
      if (skip_dirs().count(name)) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(sec)) continue;
    const std::string p = entry.path().string();
    if (skipped_ext(p)) continue;
    auto size = entry.file_size(sec);
    // Saves listing files that are too large. The git listing has no such check, so reindex
    // applies the limit again when it reads.
    if (sec || size > static_cast<uintmax_t>(semindex::kMaxFileBytes)) continue;
    auto rel = path::rel(repo, p);
    if (rel.ok()) out.push_back(*rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The items of one file, in window order.
std::vector<semindex::Item> chunk_file(const std::string& key, std::string_view content) {
  // The id is made from the path and the first line, so a window that starts at the same line
  // keeps its id when its text changes. The item's text begins with the path, and the metadata
  // holds what code_hits needs to rebuild a hit.
  std::vector<semindex::Item> items;
  for (auto& w : semindex::line_windows(content)) {
    nlohmann::ordered_json meta{{"path", key}, {"start", w.start}, {"end", w.end}};
    items.push_back(semindex::Item{semindex::item_id({key, std::to_string(w.start)}), key + "\n" + w.text,
                                   ruvak::json::dump(meta)});
  }
  return items;
}

// The hits of a store query as the index's own.
std::vector<Hit> code_hits(const std::vector<semindex::Hit>& hits) {
  // Gives one hit per stored hit, in the same order. If the metadata cannot be read the score is
  // still kept, and start and end are set together or not at all.
  std::vector<Hit> out;
  for (const auto& h : hits) {
    Hit hit;
    hit.score = h.score;
    auto m = ruvak::json::parse(h.meta);
    if (m.ok() && m->is_object()) {
      int64_t start = 0, end = 0;
      (void)ruvak::json::read_field(*m, "path", hit.path);
      if (ruvak::json::read_field(*m, "start", start).ok() && ruvak::json::read_field(*m, "end", end).ok()) {
        hit.start = static_cast<int>(start);
        hit.end = static_cast<int>(end);
      }
    }
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

// Any failure of git leads to the walk, and its error is dropped. A successful but empty git
// listing is final and does not.
std::vector<std::string> list_files(const Context& ctx, const std::string& repo) {
  auto g = git_files(ctx, repo);
  if (g.ok()) return *g;
  return walk_files(repo);
}

Index::~Index() = default;

// Without an embedder this succeeds with a null pointer, which callers must check; tools() answers
// it with no tools.
Result<std::shared_ptr<Index>> Index::open(const std::string& repo, embed::EmbedderPtr emb, const paths::Env& env) {
  if (!emb) return std::shared_ptr<Index>();
  auto abs = path::abs(repo);
  const std::string root = abs.ok() ? *abs : repo;
  std::shared_ptr<Index> ix(new Index());
  ix->repo_ = root;
  // The directory name is the first 16 hex digits of the hash of the root path, so an index
  // belongs to a path: the same repository moved elsewhere starts a new one.
  ix->dir_ = path::join({paths::index_dir(env), semindex::sha256_hex(root).substr(0, 16)});
  auto store = semindex::Store::open(path::join({ix->dir_, "codebase"}), std::move(emb));
  if (!store.ok()) return store.error();
  ix->store_ = std::move(*store);
  ix->files_ = semindex::StoredFileTable(path::join({ix->dir_, "codebase.files.json"}));
  return ix;
}

Result<Counts> Index::reindex(const Context& ctx, int concurrency, const semindex::MayRead& may_read) {
  // Listing and the rule check run before the mutex is taken. The skipped count covers files the
  // rule refuses, not those passed over later as binary, too large or unreadable.
  auto listed = list_files(ctx, repo_);
  Counts c;
  if (may_read) {
    // A file the rules keep from the agent is not read (its content would
    // go to the embedder) and leaves the store as a removed file does.
    std::vector<std::string> allowed;
    for (auto& key : listed) {
      if (may_read(path::join({repo_, key}))) {
        allowed.push_back(std::move(key));
      } else {
        c.skipped++;
      }
    }
    listed = std::move(allowed);
  }
  std::lock_guard<std::mutex> g(mu_);
  // A store whose vector file could not be read holds nothing of what the
  // table lists: every source is embedded again (from the cache mostly).
  const bool lost = !store_->load().ok();
  semindex::FileTable& table = files_.get();
  if ((lost || store_->len() == 0) && !table.empty()) table.clear();
  // Built from the list after the rule was applied, so a refused file is missing here and
  // drop_absent treats it as gone.
  const std::set<std::string> present(listed.begin(), listed.end());
  size_t at = 0;
  // The files in list order, read as the pass asks for them.
  auto next = [&]() -> std::optional<semindex::PassSource> {
    // The position lives outside the lambda, so a call goes on after the last file tried. Unusable
    // files are passed over inside the loop; an empty result means the list is finished.
    while (at < listed.size()) {
      const std::string& key = listed[at++];
      const std::string full = path::join({repo_, key});
      // A link that leads out of the repository is not read.
      if (!semindex::really_within(repo_, full)) continue;
      bool truncated = false;
      // Not while another process rewrites it in place.
      auto content = [&]() -> Result<std::string> {
        // The hold ends when this inner lambda returns, so it covers the read but not the hashing
        // or cutting.
        RUVAK_ASSIGN(fs::RewriteHold reading, paths::hold_workspace_reads());
        return fs::read_file_limited(full, semindex::kMaxFileBytes, &truncated);
      }();
      // A file above the size limit is left out whole rather than indexed up to the cut.
      if (!content.ok() || truncated || looks_binary(*content)) continue;
      // The hash must be taken first, as the next statement moves the content away. The closure
      // owns its key and text, so it can be called after this function has returned.
      auto hash = semindex::sha256_hex(*content);
      return semindex::PassSource{key, std::move(hash),
                                  [key, text = std::move(*content)] { return chunk_file(key, text); }};
    }
    return std::nullopt;
  };
  RUVAK_ASSIGN(c.indexed, semindex::update_sources(ctx, *store_, table, next, concurrency));
  c.removed = semindex::drop_absent(*store_, table, present);
  // The store is saved before the table. If that fails the table is not written, so it cannot list
  // files whose items were never saved.
  if (auto s = store_->save(); !s.ok()) return s.error();
  if (auto s = files_.save(); !s.ok()) return s.error();
  return c;
}

Result<std::vector<Hit>> Index::search(const Context& ctx, const std::string& query, int k,
                                       const semindex::MayRead& may_read) {
  // The first search may thus run a full pass, and its error becomes the search's error. Once the
  // store holds something, later edits are not picked up here; that takes a reindex. reindex locks
  // mu_ itself, so it must not be held at this point.
  if (!store_->load().ok() || store_->len() == 0) {
    auto r = reindex(ctx, semindex::kPassConcurrency, may_read);
    if (!r.ok()) return r.error();
  }
  const int want = k <= 0 ? kDefaultK : k;
  // Chunks of files the rules keep from the agent (indexed before the rule,
  // or for another agent) are passed over.
  std::function<bool(const Hit&)> keep;
  // With a rule set, a hit without a path is refused, since there is no file to ask about. Without
  // a rule, keep stays empty.
  if (may_read) keep = [&](const Hit& h) { return !h.path.empty() && may_read(path::join({repo_, h.path})); };
  return semindex::query_kept<Hit>(ctx, *store_, query, want, code_hits, keep);
}

int64_t Index::len() { return store_->len(); }

std::vector<std::string> Index::take_reports() { return store_->take_reports(); }

// The closures share ownership of the index, so it lives as long as the tools do. A null index, as
// open returns without an embedder, gives no tools.
std::vector<std::shared_ptr<runtime::Tool>> tools(std::shared_ptr<Index> index, semindex::MayRead may_read) {
  if (!index) return {};
  namespace arg = runtime::arg;
  return semindex::search_and_reindex_tools(
      {.name = "search_code",
       .description =
           "Find code by meaning, not file name. Returns the most relevant file path + line range for a "
           "natural-language query — use it BEFORE broad grep/file scans when you don't know where something lives, "
           "then run_read the returned ranges. Arguments: `query` (string, required); `k` (int, optional, default 8).",
       .row = {arg::string("path", ""), arg::integer("start", ""), arg::integer("end", ""), arg::number("score", "")},
       .reports = [index] { return index->take_reports(); }},
      [index, may_read](const std::string& query, int k) -> Result<json> {
        // A search that has started is not stopped with the turn.
        auto hits = index->search(Context::background(), query, k, may_read);
        if (!hits.ok()) return hits.error();
        // The keys of a row must match the fields declared in .row above.
        json rows = json::array();
        for (const auto& h : *hits)
          rows.push_back(
              json{{"path", h.path}, {"start", h.start}, {"end", h.end}, {"score", semindex::json_score(h.score)}});
        return rows;
      },
      {.name = "reindex_code",
       .description = "Rebuild the semantic code index for the current repository (incremental: only changed files "
                      "are re-embedded). Call this after large edits if search_code seems stale. No arguments.",
       .args = {},
       .result = semindex::reindex_count_fields()},
      semindex::reindex_counts(index, may_read));
}

}  // namespace ruvak::codeindex
