#include "internal/semindex/corpus.hpp"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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
  auto text = fs::read_file(path);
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

// A source of a concurrent pass on its way through: read and chunked, then
// embedded on a worker, then put in by the pass in source order.
struct PassSlot {
  PassSource src;
  std::vector<Item> items;
  std::optional<Result<Embedded>> embedded;  // set by the worker, under the pass's lock
};

// The pass's workers and the lock and condition under which they hand back
// what they embedded. The workers stop once the queue is closed and empty.
class PassWorkers {
 public:
  PassWorkers(const Context& ctx, Store& store, int size) : ctx_(ctx), store_(store), size_(size) {}
  ~PassWorkers() {
    jobs_.close();
    threads_.clear();  // joins
  }

  void submit(std::shared_ptr<PassSlot> slot) {
    // A thread more while fewer than `size_` run: a pass with one changed
    // file starts one.
    if (static_cast<int>(threads_.size()) < size_) threads_.emplace_back([this] { work(); });
    jobs_.push(std::move(slot));
  }

  void wait(const PassSlot& slot) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return slot.embedded.has_value(); });
  }

 private:
  void work() {
    while (auto slot = jobs_.pop()) {
      Result<Embedded> r = ctx_.done()
                               ? Result<Embedded>(ctx_.err().value_or(Error("context ended", ErrorKind::Cancelled)))
                               : store_.embed_items(ctx_, (*slot)->items);
      std::lock_guard<std::mutex> g(mu_);
      (*slot)->embedded.emplace(std::move(r));
      cv_.notify_all();
    }
  }

  Context ctx_;
  Store& store_;
  int size_;
  Queue<std::shared_ptr<PassSlot>> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

Result<int> update_sources_concurrently(const Context& ctx, Store& store, FileTable& table, const PassSources& next,
                                        int concurrency) {
  auto [pass_ctx, cancel] = with_cancel(ctx);
  PassWorkers workers(pass_ctx, store, concurrency);
  // Gone before the workers: requests still running are cancelled first.
  CancelGuard cancel_rest(cancel);
  std::deque<std::shared_ptr<PassSlot>> window;
  bool more = true;
  int updated = 0;
  while (true) {
    while (more && static_cast<int>(window.size()) < concurrency) {
      auto src = next();
      if (!src) {
        more = false;
        break;
      }
      auto old = table.find(src->key);
      if (old != table.end() && old->second.hash == src->hash) continue;
      auto slot = std::make_shared<PassSlot>();
      slot->src = std::move(*src);
      slot->items = slot->src.chunk();
      if (!slot->items.empty()) workers.submit(slot);
      window.push_back(std::move(slot));
    }
    if (window.empty()) break;
    auto slot = std::move(window.front());
    window.pop_front();
    // What update_source does for this source, now that its turn has come.
    auto old = table.find(slot->src.key);
    if (old != table.end() && !old->second.ids.empty()) store.remove(old->second.ids);
    if (slot->items.empty()) {
      table.erase(slot->src.key);
      continue;
    }
    workers.wait(*slot);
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
