// The documentation index: the program's Markdown documentation, found under
// the documentation roots, cut into overlapping windows of lines labelled
// with their nearest heading, kept in the semantic store <home>/index/docs and
// searched by meaning; re-indexed incrementally through docs.files.json.
// The navigation tools (list_docs, read_doc, grep_docs) work over the same
// roots without an embedder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/embed/embed.hpp"
#include "internal/paths/paths.hpp"
#include "internal/semindex/corpus.hpp"

namespace ruvak::runtime {
class Tool;
}
namespace ruvak::semindex {
class Store;
}

namespace ruvak::docindex {

using RootsFn = std::function<std::vector<std::string>()>;

// The documentation roots: absolute paths of existing directories, each
// once. RUVAK_DOCS_DIRS (":"-separated) when set, with no fallback; else
// <RUVAK_WEB_DIR or "web">/docs, /usr/share/ruvak/web/docs, docs,
// /usr/share/doc/ruvak/docs and <directory of the executable>/docs.
// Relative entries are taken against env.cwd (the process's when empty).
std::vector<std::string> roots(const paths::Env& env = {});

// One Markdown file under a root.
struct DocFile {
  std::string abs;   // absolute path
  std::string root;  // the root it was found under
  std::string rel;   // relative to that root
};

// The Markdown files (".md", ".markdown", any letter case) of at most 1 MiB
// under the roots, each absolute path once (the first root wins), sorted by
// absolute path. A file whose real path (links resolved) lies outside its
// root is left out. Never fails.
std::vector<DocFile> list_doc_files(const std::vector<std::string>& roots);

// The nearest heading at or above line `last` (1-based) of `lines`: the first
// line going upwards that, trimmed, begins with "#", without its leading "#"s
// and trimmed; "" when there is none.
std::string heading_before(const std::vector<std::string_view>& lines, int last);

struct Hit {
  std::string root;
  std::string path;
  std::string heading;
  int start = 0;
  int end = 0;
  std::string text;
  float score = 0;
};

struct Counts {
  int indexed = 0;
  int removed = 0;
  int skipped = 0;  // files a rule forbids reading: not read, and dropped from the store
};

class Index {
 public:
  // Without an embedder: null and no error. `roots_fn` empty: roots(env).
  static Result<std::shared_ptr<Index>> open(embed::EmbedderPtr emb, const paths::Env& env = {}, RootsFn roots_fn = {});
  ~Index();

  // Writes the store and the table only when a file was indexed or removed.
  // Up to `concurrency` files' embedding requests run at once. Files
  // `may_read` refuses are neither read nor kept.
  Result<Counts> reindex(const Context& ctx, int concurrency = semindex::kPassConcurrency,
                         const semindex::MayRead& may_read = {});
  // The k best passages (k <= 0: 6) of files `may_read` lets be read; an
  // empty store is indexed first.
  Result<std::vector<Hit>> search(const Context& ctx, const std::string& query, int k,
                                  const semindex::MayRead& may_read = {});
  int64_t len();
  // What went wrong with the store's files since the last call (each also
  // logged), for a tool's answer.
  std::vector<std::string> take_reports();

 private:
  Index() = default;
  RootsFn roots_fn_;
  std::unique_ptr<semindex::Store> store_;
  std::mutex mu_;
  semindex::StoredFileTable files_;
};

// search_docs and reindex_docs, reading and showing only the files
// `may_read` lets be read; none for a null index.
std::vector<std::shared_ptr<runtime::Tool>> tools(std::shared_ptr<Index> index, semindex::MayRead may_read = {});

// list_docs, read_doc and grep_docs over the roots that `roots_fn` gives at
// each call (empty: roots()), leaving out the files `may_read` refuses.
std::vector<std::shared_ptr<runtime::Tool>> nav_tools(RootsFn roots_fn = {}, semindex::MayRead may_read = {});

// The title of a Markdown file: its first "# " line, else its first heading
// of any level with text; "" without one.
std::string doc_title(const std::string& path);

}  // namespace ruvak::docindex
