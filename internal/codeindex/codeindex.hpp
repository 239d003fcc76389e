// The code index: the repository's text files cut into overlapping windows of
// lines, kept in a semantic store under <home>/index/<repo digest>/codebase,
// and searched by meaning. Re-indexing is incremental: the file table
// remembers each file's content digest and chunk ids, so only changed files
// are embedded again.
#pragma once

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

namespace ruvak::codeindex {

struct Hit {
  std::string path;  // relative to the repository, "/" separated
  int start = 0;     // 1-based
  int end = 0;       // inclusive
  float score = 0;
};

struct Counts {
  int indexed = 0;
  int removed = 0;
  int skipped = 0;  // files a rule forbids reading: not read, and dropped from the store
};

// The files of `repo` that the index considers, relative and sorted: the
// files git tracks, else a walk of the tree (see listing rules in the .cpp).
std::vector<std::string> list_files(const Context& ctx, const std::string& repo);

class Index {
 public:
  // Without an embedder: null and no error.
  static Result<std::shared_ptr<Index>> open(const std::string& repo, embed::EmbedderPtr emb,
                                             const paths::Env& env = {});
  ~Index();

  // Embeds what changed since the last pass and drops what is gone, with
  // up to `concurrency` files' embedding requests at once (the index ends
  // the same for any number). Files `may_read` refuses are neither read nor
  // kept. Error: "codeindex: list files: ..." or the store's.
  Result<Counts> reindex(const Context& ctx, int concurrency = semindex::kPassConcurrency,
                         const semindex::MayRead& may_read = {});
  // The k best chunks (k <= 0: 8) of files `may_read` lets be read; an empty
  // store is indexed first.
  Result<std::vector<Hit>> search(const Context& ctx, const std::string& query, int k,
                                  const semindex::MayRead& may_read = {});
  int64_t len();
  // What went wrong with the store's files since the last call (each also
  // logged), for a tool's answer.
  std::vector<std::string> take_reports();
  const std::string& repo() const { return repo_; }
  // The directory holding the store and the file table.
  const std::string& dir() const { return dir_; }

 private:
  Index() = default;
  std::string repo_;
  std::string dir_;
  std::unique_ptr<semindex::Store> store_;
  std::mutex mu_;
  semindex::StoredFileTable files_;
};

// search_code and reindex_code over `index`, reading and showing only the
// files `may_read` lets be read; none for a null index.
std::vector<std::shared_ptr<runtime::Tool>> tools(std::shared_ptr<Index> index, semindex::MayRead may_read = {});

}  // namespace ruvak::codeindex
