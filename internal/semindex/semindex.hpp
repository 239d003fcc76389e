// The semantic store behind every semantic index: items (a caller's 64-bit
// id, a text that is embedded and not kept, JSON metadata) held as quantised
// vectors in an id-map index, with nearest-neighbour queries. On disk a store
// is <base>.sqim (the vector file) and <base>.meta.json (manifest and
// metadata). Files written with another model or dimension are not adopted.
// Opening reads only the meta file's manifest; the metadata entries and the
// vector file are read at the first operation that needs them (query,
// upsert, remove, save, load), so an index that is not used costs the same
// whatever it holds. A vector file that cannot be read, or a meta file that
// exists and does not decode (its manifest found at open, its entries at
// that first use), is logged and reported (take_reports), the store counts as
// empty, and before the next save the damaged file is moved aside (renamed
// <file>.damaged-<UTC time>) so that nothing is overwritten unseen.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/embed/embed.hpp"

namespace ruvak::sorqel {
class IdMapIndex;
class TurboQuantIndex;
struct EncodedRows;
}  // namespace ruvak::sorqel

namespace ruvak::semindex {

// The seed of every store's index ("yokeindx" in ASCII).
inline constexpr int64_t kSeed = 0x796F6B65696E6478;

struct Item {
  uint64_t id = 0;
  std::string text;
  std::string meta;  // raw JSON; empty: none
};

struct Hit {
  uint64_t id = 0;
  float score = 0;
  std::string meta;  // raw JSON, "" when none is stored
};

// Items with their texts embedded, ready to be put into a store.
struct Embedded {
  std::vector<Item> items;  // a repeated id once, its later item
  embed::Vectors vectors;   // one per item, in order
  // The vectors coded for the index (Store::encode), or null: put codes them.
  std::shared_ptr<const sorqel::EncodedRows> rows;
};

struct Manifest {
  std::string model;
  int64_t dim = 0;
  int64_t count = 0;
  std::string corpus_hash;
};

class Store {
 public:
  // Without an embedder: an empty store that reads and creates nothing, on
  // which upsert and query fail with embed::no_embedder().
  // Errors: "semindex: mkdir: ...", "semindex: read meta: ...".
  static Result<std::unique_ptr<Store>> open(std::string base, embed::EmbedderPtr emb);
  ~Store();

  // Embeds and inserts or replaces the items. A batch that the index would
  // refuse (vector lengths, the reserved id, metadata that is not JSON) is
  // refused whole and leaves the store as it was; for a repeated id the
  // later item wins.
  Status upsert(const Context& ctx, const std::vector<Item>& items);
  // upsert in two halves: embed_items checks the batch and embeds it without
  // taking the store's lock (several may run at once), put stores the result.
  Result<Embedded> embed_items(const Context& ctx, const std::vector<Item>& items);
  Status put(const Embedded& batch);
  // Starts making, on a thread of its own, what codes vectors for the index
  // (its random rotation costs seconds to make at 1536 dimensions, so a pass
  // starts it before its first requests and lets it run beside them): of the
  // loaded index's dimension, else the embedder's. Nothing when it is made or
  // being made, or without an embedder.
  void prepare_coder();
  // Codes the batch's vectors for the index when prepare_coder was called
  // (waiting until it is ready), without taking the store's lock, so that
  // several threads code at once; put then only appends the rows. A batch
  // that cannot be coded here (another dimension, a value that is not finite)
  // is left as it was and put codes it, or refuses it in its usual words.
  // The same slots either way.
  void encode(Embedded& batch) const;
  // The embedder the store was opened with (null without one).
  const embed::EmbedderPtr& embedder() const { return emb_; }
  // The k best items (k <= 0: 10), best first.
  Result<std::vector<Hit>> query(const Context& ctx, const std::string& text, int k);
  void remove(const std::vector<uint64_t>& ids);
  void reset();
  void set_corpus_hash(std::string h);
  // Live items; while the vector file is not loaded yet, the stored count,
  // unless a look at the file's frame shows it cut (then the
  // load is run, fails, and the answer is 0).
  int64_t len();
  Manifest manifest();
  bool contains(uint64_t id);
  bool loaded();
  Status save();
  Status unload();
  // Runs a pending load of the vector file now. The error of a vector file
  // that could not be read, from that load until the next save: the store
  // holds nothing of it meanwhile, and its owner rebuilds what it held.
  Status load();
  // What went wrong with the store's files since the last call, one sentence
  // each (also logged), for the answer of a tool that used the store.
  std::vector<std::string> take_reports();

 private:
  Store(std::string base, embed::EmbedderPtr emb);
  void ensure_loaded_locked();
  void meta_damaged_locked(const std::string& why);
  Status ensure_index_locked(int64_t dim);
  Status save_locked();
  Status set_aside_locked();
  void report_locked(std::string text);
  void clear_leftovers();
  std::string vec_path() const { return base_ + ".sqim"; }
  std::string meta_path() const { return base_ + ".meta.json"; }

  std::string base_;
  embed::EmbedderPtr emb_;
  std::mutex mu_;
  std::unique_ptr<sorqel::IdMapIndex> idx_;
  std::map<uint64_t, std::string> meta_;
  Manifest manifest_;
  bool pending_load_ = false;
  bool pending_meta_ = false;
  bool dirty_ = false;
  // The failed load's error, until the next save; the damaged vector file is
  // moved aside before that save writes.
  std::optional<Error> load_error_;
  std::vector<std::string> set_aside_;  // damaged files to move aside

  std::vector<std::string> reports_;

  // The coder (an empty index of the store's configuration) being made or
  // made, once prepare_coder started it; null before.
  struct Coder;
  std::shared_ptr<Coder> current_coder() const;
  mutable std::mutex coder_mu_;
  std::shared_ptr<Coder> coder_;
};

// The `want` best results of `store` for `text`, as `convert` makes them
// from the store's hits, keeping only those `keep` lets through (null: all):
// while the filter takes some away, the store is asked for twice as many,
// until `want` remain or it has no more.
template <class Out, class Convert, class Keep>
Result<std::vector<Out>> query_kept(const Context& ctx, Store& store, const std::string& text, int want,
                                    Convert convert, const Keep& keep) {
  for (int ask = want;; ask *= 2) {
    auto hits = store.query(ctx, text, ask);
    if (!hits.ok()) return hits.error();
    std::vector<Out> out = convert(*hits);
    if (keep) std::erase_if(out, [&](const Out& h) { return !keep(h); });
    if (out.size() >= static_cast<size_t>(want) || static_cast<int>(hits->size()) < ask || ask >= store.len()) {
      if (out.size() > static_cast<size_t>(want)) out.resize(static_cast<size_t>(want));
      return out;
    }
  }
}

}  // namespace ruvak::semindex
