#include "internal/semindex/corpus.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "internal/semindex/semindex.hpp"

namespace ruvak::semindex {

namespace {
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t fnv_add(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// The ids of a source's items, in item order.
std::vector<uint64_t> item_ids(const std::vector<Item>& items) {
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}
}  // namespace

uint64_t fnv1a64(std::string_view bytes) { return fnv_add(kFnvOffset, bytes); }

uint64_t item_id(std::initializer_list<std::string_view> parts) {
  uint64_t h = kFnvOffset;
  bool first = true;
  for (auto p : parts) {
    if (!first) h = fnv_add(h, std::string_view("\0", 1));
    first = false;
    h = fnv_add(h, p);
  }
  return h;
}

std::string sha256_hex(std::string_view bytes) { return hash::sha256_hex(bytes); }

FileTable load_file_table(const std::string& path) {
  FileTable out;
  auto text = fs::read_config_file(path, fs::kMaxStateBytes);
  if (!text.ok()) return out;
  auto v = ruvak::json::parse(*text);
  if (!v.ok() || !v->is_object()) return out;
  for (const auto& [key, val] : v->items()) {
    if (!val.is_object()) break;
    FileRecord rec;
    if (!ruvak::json::read_field(val, "hash", rec.hash).ok()) break;
    const nlohmann::json* ids = ruvak::json::find_field(val, "ids");
    bool good = true;
    if (ids && !ids->is_null()) {
      if (!ids->is_array()) break;
      for (const auto& id : *ids) {
        if (!id.is_number_unsigned()) {
          good = false;
          break;
        }
        rec.ids.push_back(id.get<uint64_t>());
      }
    }
    if (!good) break;
    out.emplace(key, std::move(rec));
  }
  return out;
}

Status save_file_table(const std::string& path, const FileTable& table) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, rec] : table) {
    nlohmann::json ids = nlohmann::json::array();
    for (uint64_t id : rec.ids) ids.push_back(id);
    doc[key] = nlohmann::json{{"hash", rec.hash}, {"ids", std::move(ids)}};
  }
  return fs::write_file_atomic(path, ruvak::json::dump(doc, 2), fs::WriteOptions{.mode = 0644});
}

FileTable& StoredFileTable::get() {
  if (!table_) table_ = load_file_table(path_);
  return *table_;
}

Status StoredFileTable::save() { return save_file_table(path_, get()); }

double json_score(float score) { return std::strtod(fmt::format("{}", score).c_str(), nullptr); }

bool really_within(const std::string& root, const std::string& p) {
  char r[PATH_MAX], q[PATH_MAX];
  if (::realpath(root.c_str(), r) == nullptr || ::realpath(p.c_str(), q) == nullptr) return false;
  return path::within(r, q);
}

std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (true) {
    size_t nl = content.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(from));
      break;
    }
    lines.push_back(content.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

Result<bool> update_source(const Context& ctx, Store& store, FileTable& table, const std::string& key,
                           const std::string& hash, const std::function<std::vector<Item>()>& chunk) {
  auto old = table.find(key);
  if (old != table.end() && old->second.hash == hash) return false;
  if (old != table.end() && !old->second.ids.empty()) store.remove(old->second.ids);
  auto items = chunk();
  if (items.empty()) {
    table.erase(key);
    return false;
  }
  if (auto up = store.upsert(ctx, items); !up.ok()) return up.error();
  table[key] = FileRecord{hash, item_ids(items)};
  return true;
}

namespace {

// A source of a concurrent pass on its way through: read and chunked by the
// pass, embedded by a fetcher, its vectors coded for the index by a coder,
// then put in by the pass in source order.
struct PassSlot {
  size_t seq = 0;
  PassSource src;
  std::vector<Item> items;
  std::optional<Result<Embedded>> embedded;  // set once fetched and coded, under the workers' lock
};

// How far the pass reads ahead of the source it puts in next: the requests
// go on while the first results wait for the index's coder (whose rotation
// takes seconds to make on a busy machine), within a bounded amount of memory
// (a file's texts and vectors, some 30 KB at 1536 dimensions, each).
constexpr size_t kPassLookahead = 1024;
// The pass reads more sources while fewer than this many per fetcher wait.
constexpr size_t kPassQueuedPerFetcher = 2;

size_t pass_coders() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  return n;
}

// The threads of a pass: `fetchers` that run one request each at a time, and
// coders that code what was fetched for the index, earliest source first, so
// that the pass only places finished results. All stop once closed; what is
// still queued then is dropped.
class PassWorkers {
 public:
  PassWorkers(const Context& ctx, Store& store, int fetchers) : ctx_(ctx), store_(store), fetchers_(fetchers) {
    for (size_t i = 0; i < pass_coders(); ++i) coders_.emplace_back([this] { code(); });
  }
  ~PassWorkers() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      fetch_.clear();
      code_.clear();
      cv_.notify_all();
    }
    fetching_.clear();  // joins
    coders_.clear();
  }

  void submit(std::shared_ptr<PassSlot> slot) {
    // A thread more while fewer than `fetchers_` run: a pass with one changed
    // file starts one.
    if (static_cast<int>(fetching_.size()) < fetchers_) fetching_.emplace_back([this] { fetch(); });
    std::lock_guard<std::mutex> g(mu_);
    fetch_.push_back(std::move(slot));
    cv_.notify_all();
  }

  size_t queued() {
    std::lock_guard<std::mutex> g(mu_);
    return fetch_.size();
  }

  // Waits until the slot is finished (true) or, with `low` above 0, until
  // fewer than `low` sources wait for a fetcher (false).
  bool wait(const PassSlot& slot, size_t low) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return slot.embedded.has_value() || fetch_.size() < low; });
    return slot.embedded.has_value();
  }

 private:
  Result<Embedded> cancelled() const {
    return Result<Embedded>(ctx_.err().value_or(Error("context ended", ErrorKind::Cancelled)));
  }

  void fetch() {
    while (true) {
      std::shared_ptr<PassSlot> slot;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return closed_ || !fetch_.empty(); });
        if (fetch_.empty()) return;
        slot = std::move(fetch_.front());
        fetch_.pop_front();
        cv_.notify_all();
      }
      Result<Embedded> r = ctx_.done() ? cancelled() : store_.embed_items(ctx_, slot->items);
      std::lock_guard<std::mutex> g(mu_);
      if (r.ok() && !closed_) {
        code_.emplace(slot->seq, std::make_pair(slot, std::move(*r)));
      } else {
        slot->embedded.emplace(std::move(r));
      }
      cv_.notify_all();
    }
  }

  void code() {
    while (true) {
      std::shared_ptr<PassSlot> slot;
      Embedded batch;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return closed_ || !code_.empty(); });
        if (code_.empty()) return;
        auto first = code_.begin();
        slot = std::move(first->second.first);
        batch = std::move(first->second.second);
        code_.erase(first);
      }
      if (!ctx_.done()) store_.encode(batch);
      std::lock_guard<std::mutex> g(mu_);
      slot->embedded.emplace(std::move(batch));
      cv_.notify_all();
    }
  }

  Context ctx_;
  Store& store_;
  int fetchers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::shared_ptr<PassSlot>> fetch_;
  // Fetched, to be coded: by source order.
  std::map<size_t, std::pair<std::shared_ptr<PassSlot>, Embedded>> code_;
  std::vector<std::jthread> fetching_;  // last: joined before the rest goes
  std::vector<std::jthread> coders_;
};

Result<int> update_sources_concurrently(const Context& ctx, Store& store, FileTable& table, const PassSources& next,
                                        int concurrency) {
  auto [pass_ctx, cancel] = with_cancel(ctx);
  // The coder's rotation is made beside the first requests.
  store.prepare_coder();
  PassWorkers workers(pass_ctx, store, concurrency);
  // Gone before the workers: requests still running are cancelled first.
  CancelGuard cancel_rest(cancel);
  std::deque<std::shared_ptr<PassSlot>> window;
  const size_t low = kPassQueuedPerFetcher * static_cast<size_t>(concurrency);
  bool more = true;
  size_t seq = 0;
  int updated = 0;
  while (true) {
    const bool can_read = more && window.size() < kPassLookahead;
    // Read ahead while the fetchers have little waiting for them.
    if (can_read && (window.empty() || workers.queued() < low)) {
      auto src = next();
      if (!src) {
        more = false;
        continue;
      }
      auto old = table.find(src->key);
      if (old != table.end() && old->second.hash == src->hash) continue;
      auto slot = std::make_shared<PassSlot>();
      slot->seq = seq++;
      slot->src = std::move(*src);
      slot->items = slot->src.chunk();
      if (!slot->items.empty()) workers.submit(slot);
      window.push_back(std::move(slot));
      continue;
    }
    if (window.empty()) break;
    const auto& front = window.front();
    if (!front->items.empty() && !workers.wait(*front, can_read ? low : 0)) continue;
    auto slot = std::move(window.front());
    window.pop_front();
    // What update_source does for this source, now that its turn has come.
    auto old = table.find(slot->src.key);
    if (old != table.end() && !old->second.ids.empty()) store.remove(old->second.ids);
    if (slot->items.empty()) {
      table.erase(slot->src.key);
      continue;
    }
    Status put = slot->embedded->ok() ? store.put(**slot->embedded) : Status(slot->embedded->error());
    // The requests of later sources are cancelled as the guard goes.
    if (!put.ok()) return put.error();
    table[slot->src.key] = FileRecord{slot->src.hash, item_ids(slot->items)};
    ++updated;
  }
  return updated;
}

}  // namespace

Result<int> update_sources(const Context& ctx, Store& store, FileTable& table, const PassSources& next,
                           int concurrency) {
  Result<int> out = 0;
  if (concurrency > 1) {
    out = update_sources_concurrently(ctx, store, table, next, concurrency);
  } else {
    int updated = 0;
    while (auto src = next()) {
      auto up = update_source(ctx, store, table, src->key, src->hash, src->chunk);
      if (!up.ok()) {
        out = up.error();
        break;
      }
      if (*up) ++updated;
    }
    if (out.ok()) out = updated;
  }
  if (const auto& emb = store.embedder()) emb->flush();
  return out;
}

int drop_absent(Store& store, FileTable& table, const std::set<std::string>& present) {
  int removed = 0;
  for (auto it = table.begin(); it != table.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    store.remove(it->second.ids);
    it = table.erase(it);
    ++removed;
  }
  return removed;
}

std::vector<LineWindow> line_windows(std::string_view content) {
  std::vector<LineWindow> out;
  auto lines = split_lines(content);
  const int n = static_cast<int>(lines.size());
  for (int start = 0; start < n; start += kWindowStride) {
    const int end = std::min(start + kWindowLines, n);
    std::string text;
    for (int i = start; i < end; ++i) {
      if (i > start) text.push_back('\n');
      text.append(lines[static_cast<size_t>(i)]);
    }
    std::string trimmed(str::trim_space(text));
    if (!trimmed.empty()) out.push_back(LineWindow{start + 1, end, std::move(trimmed)});
    if (end >= n) break;
  }
  return out;
}

}  // namespace ruvak::semindex
