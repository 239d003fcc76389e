// What the incremental indexes share: item ids, content digests, the file
// table that remembers each source's digest and chunk ids, the steps of a
// pass that brings a store and its table up to date, and the windows of lines
// that code and documentation are cut into.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::semindex {

class Store;
struct Item;

// 64-bit FNV-1a over the parts, separated by single zero bytes.
uint64_t item_id(std::initializer_list<std::string_view> parts);
// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Whether the rules of the agent asking let a file (its absolute path) be
// read into an index or shown from one; an empty one lets every file be.
using MayRead = std::function<bool(const std::string& abs_path)>;

// One source's entry in a file table.
struct FileRecord {
  std::string hash;
  std::vector<uint64_t> ids;  // the chunk ids it put into the store, in order
};
// Source key to record; written with the keys in byte order.
using FileTable = std::map<std::string, FileRecord>;

// A missing or unreadable table is empty; one that does not decode whole is
// taken up to its first member that does not.
FileTable load_file_table(const std::string& path);
// JSON with two-space indentation, replaced atomically (mode 0644).
Status save_file_table(const std::string& path, const FileTable& table);

// An index's file table at `path`, read at its first use rather than when
// the index is opened: only a pass needs it. Its owner serialises the calls.
class StoredFileTable {
 public:
  StoredFileTable() = default;
  explicit StoredFileTable(std::string path) : path_(std::move(path)) {}
  // The table, read from its file at the first call.
  FileTable& get();
  // Writes the table (as get returned it) to its file.
  Status save();
  bool loaded() const { return table_.has_value(); }

 private:
  std::string path_;
  std::optional<FileTable> table_;
};

// One source of an incremental pass, `key` with content digest `hash`:
// nothing when the table holds that digest already; else its old chunks are
// removed from the store and the items `chunk` makes are put in their place
// and recorded (a source that makes none leaves the table). True when items
// were stored; the store's error when they could not be.
Result<bool> update_source(const Context& ctx, Store& store, FileTable& table, const std::string& key,
                           const std::string& hash, const std::function<std::vector<Item>()>& chunk);
// One source of a pass: its key, content digest and the items it makes.
struct PassSource {
  std::string key;
  std::string hash;
  std::function<std::vector<Item>()> chunk;
};
// A producer of a pass's sources, in order; nothing when there are no more.
using PassSources = std::function<std::optional<PassSource>()>;
// How many sources' items a pass has embedded at once: one request each.
inline constexpr int kPassConcurrency = 8;

// update_source for every source `next` yields, with the items of up to
// `concurrency` sources being embedded at the same time (1: one after the
// other, on this thread). Results go into the store and the table in the
// order of the sources, so both end as a pass of one source at a time leaves
// them, also on an error: the sources before the first one (in that order)
// whose items cannot be stored are in, that one's old chunks are out and its
// error is returned; the sources after it are left alone (their requests are
// cancelled). The number of sources whose items were stored. Ends by asking
// the store's embedder to flush what it wrote (embed::Embedder::flush).
Result<int> update_sources(const Context& ctx, Store& store, FileTable& table, const PassSources& next,
                           int concurrency = kPassConcurrency);

// The end of a pass: every source of the table that is not `present` is
// removed from the store and the table. How many were.
int drop_absent(Store& store, FileTable& table, const std::set<std::string>& present);

// Windows of 50 lines starting every 40 lines of a text split at "\n" (a
// final newline gives a last, empty line); windows whose text, trimmed, is
// blank are left out. Lines are 1-based, `end` inclusive.
struct LineWindow {
  int start = 0;
  int end = 0;
  std::string text;  // the window's lines joined by "\n", trimmed
};
inline constexpr int kWindowLines = 50;
inline constexpr int kWindowStride = 40;
std::vector<LineWindow> line_windows(std::string_view content);

// The text split at every "\n".
std::vector<std::string_view> split_lines(std::string_view content);

// True when `p` and `root` both exist and the real path of `p` (every
// symbolic link resolved) equals or lies below the real path of `root`: a
// link inside a root that points outside it is not inside. Readers confined
// to a root check this, not only the lexical path.
bool really_within(const std::string& root, const std::string& p);

// A 32-bit score as the JSON number that spells it shortest (0.2828427,
// not the double 0.28284270763397217).
double json_score(float score);

// Files larger than this are not indexed.
inline constexpr int64_t kMaxFileBytes = 1 << 20;

}  // namespace ruvak::semindex
