#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "base/secrets.hpp"
#include "base/timeutil.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"
#include "internal/paths/file_writers.hpp"

namespace ruvak::configedit {

namespace {

constexpr size_t kMaxBatches = 100;
// A history that does not decode is kept as "<file>.unreadable-<stamp>".
constexpr std::string_view kHistoryAsideInfix = ".unreadable-";

// One recorded write as the history file keeps it.
struct HistoryEntry {
  std::string id;
  std::string batch_id;
  TimePoint time{};
  std::string path;
  std::string label;
  std::string before;
  bool existed = false;
};

std::string base36(uint64_t v) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(digits[v % 36]);
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Temporary files of a replacement; those older than a minute were left by a
// writer that died before its rename.
constexpr std::string_view kTempPrefix = ".tmp-cfg-";
constexpr int kStaleTempSeconds = 60;

fs::WriteOptions write_options() {
  fs::WriteOptions opts;
  opts.follow_symlinks = true;  // a linked file (dotfiles) is updated where it lives
  opts.keep_owner = true;
  opts.temp_prefix = kTempPrefix;
  opts.clear_stale_after_seconds = kStaleTempSeconds;
  return opts;
}

// Replaces a configuration file in one rename. New files get 0644; an
// existing file keeps its mode exactly.
// A file of the project is written only where it resolves inside the
// project (a cloned repository's link is not followed out of it).
Status atomic_write_raw(const std::string& path, std::string_view data, mode_t new_file_mode = 0644) {
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(path));
  fs::WriteOptions opts = write_options();
  opts.mode = new_file_mode;
  opts.keep_existing_mode = true;
  return fs::write_file_atomic(to.path, data, to.confine(opts));
}

// The history file: it holds copies of configuration files, keys included,
// so it never becomes more open than 0600.
Status write_history_file(const std::string& path, std::string_view data) {
  fs::WriteOptions opts = write_options();
  opts.mode = 0600;
  opts.keep_stricter_mode = true;
  return fs::write_file_atomic(path, data, opts);
}

}  // namespace

Result<detail::Snapshot> detail::take_snapshot(const std::string& file) {
  Snapshot snap{file, std::nullopt, fs::is_dir(path::dir(file))};
  auto data = fs::read_config_file(file);
  if (data.ok()) {
    snap.bytes = std::move(*data);
  } else if (!data.error().is(ErrorKind::NotFound)) {
    return data.error();
  }
  return snap;
}

Status detail::restore_snapshot(const Snapshot& snap) {
  // A file of the project is put back, or removed, only where its path
  // resolves inside the project now (a link put in the repository since the
  // change does not lead the undo out of it).
  if (snap.bytes) {
    RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(snap.path));
    RUVAK_TRY(fs::mkdir_all_beneath(to.root, path::dir(to.path), 0755));
    RUVAK_TRY(atomic_write_raw(snap.path, *snap.bytes, snap.mode));
  } else {
    // Removed below the project with no link followed (a link put in its
    // place goes as a link).
    RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_removal_target(snap.path));
    RUVAK_TRY(fs::remove_beneath(to.root, to.path, fs::Removal::File));
  }
  // A directory made since goes again when nothing else is in it.
  if (!snap.dir_existed) {
    if (auto dir = paths::check_removal_target(path::dir(snap.path)); dir.ok())
      (void)fs::remove_beneath(dir->root, dir->path, fs::Removal::EmptyDir);
  }
  return ok_status();
}

namespace {

void put_back(const detail::Snapshot& snap, std::string_view who) {
  if (Status st = detail::restore_snapshot(snap); !st.ok())
    log::printf("{}: put back {}: {}", who, snap.path, st.error().message());
}

// The history file is shared by every process on the home: each operation
// takes its directory's lock, reads the file afresh and saves it before the
// lock goes, so that no process writes a list it loaded earlier over the
// entries others added since. A file that does not decode is set aside (a
// copy kept beside it, named once on standard error) and a new history
// begun.
class HistoryStore {
 public:
  explicit HistoryStore(std::string path) : path_(std::move(path)) {}

 private:
  // The lock every process takes around a read-change-write of the file.
  Result<fs::DirLock> lock_file() {
    RUVAK_TRY(fs::make_private_dir(path::dir(path_)));
    return fs::lock_dir_of(path_);
  }

  // What identifies the file's version: every save replaces it (a new inode)
  // and changes its time, so an unchanged stamp means unchanged entries.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    bool operator==(const Stamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  std::optional<Stamp> stamp_now() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }

  // Reads the file into entries_; a missing file is an empty history. The
  // entries this process read or saved last are kept while the file is
  // the same version.
  Status load_locked() {
    const auto stamp = stamp_now();
    if (stamp && known_ && *stamp == *known_) return {};
    known_.reset();
    entries_.clear();
    auto data = fs::read_config_file(path_, fs::kMaxStateBytes);
    if (!data.ok()) {
      if (data.error().is(ErrorKind::NotFound)) return {};
      return Error::wrap("read the settings history", data.error());
    }
    auto loaded = decode(*data);
    if (loaded.ok()) {
      entries_ = std::move(*loaded);
      known_ = stamp;
      return {};
    }
    // Kept for the user to look at: it holds copies of configuration files.
    const std::string aside = fmt::format("{}{}{}", path_, kHistoryAsideInfix, format_stamp(now()));
    if (std::rename(path_.c_str(), aside.c_str()) != 0) {
      return Error::wrap(fmt::format("the settings history {} cannot be read ({}) and cannot be set aside", path_,
                                     loaded.error().message()),
                         Error::from_errno("rename", errno));
    }
    fs::note_change();
    const std::string told =
        fmt::format("settings history: {} could not be read ({}); it was set aside as {} and a new history begun",
                    path_, loaded.error().message(), aside);
    log::printf("{}", told);
    secrets::write_stderr(told + "\n");
    return {};
  }

  static Result<std::vector<HistoryEntry>> decode(std::string_view data) {
    RUVAK_ASSIGN(nlohmann::json doc, ruvak::json::parse(data));
    if (!doc.is_object()) return ruvak::json::unmarshal_error(doc, "configedit.historyFile");
    std::vector<HistoryEntry> loaded;
    const nlohmann::json* list = ruvak::json::find_field(doc, "entries");
    if (!list || list->is_null()) return loaded;
    if (!list->is_array()) return ruvak::json::field_type_error("entries", *list, "[]configedit.HistoryEntry");
    for (const auto& item : *list) {
      if (!item.is_object()) return ruvak::json::unmarshal_error(item, "configedit.HistoryEntry");
      HistoryEntry e;
      std::string time, before;
      for (auto s : {ruvak::json::read_field(item, "id", e.id), ruvak::json::read_field(item, "batch_id", e.batch_id),
                     ruvak::json::read_field(item, "time", time), ruvak::json::read_field(item, "path", e.path),
                     ruvak::json::read_field(item, "label", e.label), ruvak::json::read_field(item, "before", before),
                     ruvak::json::read_field(item, "existed", e.existed)}) {
        RUVAK_TRY(s);
      }
      RUVAK_ASSIGN(e.time, parse_rfc3339(time));
      RUVAK_ASSIGN(e.before, b64::decode(before));
      loaded.push_back(std::move(e));
    }
    return loaded;
  }

 public:
  // Appends one entry for `path` and saves the history; `before` is nothing
  // when the file could not be read. Returns the entry's id.
  Result<std::string> record(const std::string& path, const std::optional<std::string>& before) {
    std::lock_guard lock(mu_);
    RUVAK_ASSIGN(auto held, lock_file());
    RUVAK_TRY(load_locked());
    HistoryEntry e;
    e.id = new_id_locked();
    e.batch_id = new_id_locked();
    e.time = now();
    e.path = path;
    e.label = label_for_path(path);
    e.existed = before.has_value();
    if (before) e.before = *before;
    std::string id = e.id;
    entries_.push_back(std::move(e));
    cap_locked();
    RUVAK_TRY(save_locked());
    own_ids_.insert(id);
    return id;
  }

  // Takes back the entry `id` (its write did not happen).
  Status forget(const std::string& id) {
    std::lock_guard lock(mu_);
    RUVAK_ASSIGN(auto held, lock_file());
    RUVAK_TRY(load_locked());
    const size_t before = entries_.size();
    std::erase_if(entries_, [&](const HistoryEntry& e) { return e.id == id; });
    own_ids_.erase(id);
    if (entries_.size() == before) return {};
    return save_locked();
  }

  // The id of the newest entry; nothing when there is none.
  std::optional<std::string> newest_id() {
    std::lock_guard lock(mu_);
    auto held = lock_file();
    if (!held.ok() || !load_locked().ok() || entries_.empty()) return std::nullopt;
    return entries_.back().id;
  }

  // Drops the entries this process recorded for any of `paths` after the
  // entry `mark` (after none: all of them); other processes' entries stay.
  void drop_after(const std::optional<std::string>& mark, const std::vector<std::string>& paths) {
    std::lock_guard lock(mu_);
    auto held = lock_file();
    if (!held.ok()) {
      log::printf("settings history: {}", held.error().message());
      return;
    }
    if (Status st = load_locked(); !st.ok()) {
      log::printf("settings history: {}", st.error().message());
      return;
    }
    size_t from = 0;
    if (mark) {
      // An entry capped away since means everything left came after it.
      for (size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].id == *mark) {
          from = i + 1;
          break;
        }
      }
    }
    auto named = [&](const HistoryEntry& e) {
      if (!own_ids_.count(e.id)) return false;
      const std::string p = path::clean(e.path);
      return std::any_of(paths.begin(), paths.end(), [&](const std::string& q) { return path::clean(q) == p; });
    };
    const size_t before = entries_.size();
    entries_.erase(std::remove_if(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end(), named),
                   entries_.end());
    if (entries_.size() == before) return;
    if (Status st = save_locked(); !st.ok()) log::printf("settings history: {}", st.error().message());
  }

  std::vector<HistoryChange> list() {
    std::lock_guard lock(mu_);
    std::vector<HistoryChange> out;
    auto held = lock_file();
    if (!held.ok() || !load_locked().ok()) return out;
    std::map<std::string, size_t> index;
    for (const auto& e : entries_) {
      auto it = index.find(e.batch_id);
      if (it == index.end()) {
        index[e.batch_id] = out.size();
        out.push_back({e.batch_id, e.label, e.time, {e.path}});
      } else {
        auto& c = out[it->second];
        c.paths.push_back(e.path);
        if (e.time > c.time) c.time = e.time;
      }
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  Result<RollbackResult> rollback(int n, RollbackResult* partial, const std::vector<std::string>* expect = nullptr,
                                  const std::function<Status()>* verify = nullptr) {
    std::lock_guard lock(mu_);
    RUVAK_ASSIGN(auto held, lock_file());
    RUVAK_TRY(load_locked());
    if (entries_.empty()) return Error("no settings changes to undo");
    auto batches = batch_ids_locked();
    int count = static_cast<int>(batches.size());
    if (n < 1 || n > count) n = count;
    if (expect) {
      // The batches the caller was shown, newest first, must still be the
      // newest ones.
      bool same = !expect->empty() && static_cast<int>(expect->size()) <= count;
      for (size_t i = 0; same && i < expect->size(); ++i) same = (*expect)[i] == batches[count - 1 - i];
      if (!same) return Error("the settings history changed since the rollback was prepared; nothing was undone");
      n = static_cast<int>(expect->size());
    }
    std::vector<std::string> undo(batches.end() - n, batches.end());
    auto undone = [&](const std::string& b) { return std::find(undo.begin(), undo.end(), b) != undo.end(); };

    // The earliest undone entry of each path holds the state before them all.
    std::vector<const HistoryEntry*> firsts;
    for (const auto& e : entries_) {
      if (!undone(e.batch_id)) continue;
      bool seen = std::any_of(firsts.begin(), firsts.end(), [&](const HistoryEntry* f) { return f->path == e.path; });
      if (!seen) firsts.push_back(&e);
    }
    // What the files hold now, to put back when the undone state is refused.
    std::vector<FileSnapshot> now;
    if (verify && *verify) {
      for (const HistoryEntry* e : firsts) {
        auto snap = detail::take_snapshot(e->path);
        if (!snap.ok()) return Error::wrap("restore " + e->path, snap.error());
        now.push_back(std::move(*snap));
      }
    }
    RollbackResult res;
    for (const HistoryEntry* e : firsts) {
      // A file of the project is put back, or removed, only where its path
      // resolves inside the project now.
      auto to = e->existed ? paths::check_write_target(e->path) : paths::check_removal_target(e->path);
      if (!to.ok()) {
        if (partial) *partial = res;
        return Error::wrap((e->existed ? "restore " : "remove ") + e->path, to.error());
      }
      if (e->existed) {
        // A directory removed since (an agent directory emptied by a later
        // write) is made again so the file can come back.
        Status s = fs::mkdir_all_beneath(to->root, path::dir(to->path), 0755);
        if (s.ok()) s = atomic_write_raw(e->path, e->before);
        if (!s.ok()) {
          if (partial) *partial = res;
          return Error::wrap("restore " + e->path, s.error());
        }
        res.entries.push_back({e->path, e->label, "restored"});
      } else {
        if (auto s = fs::remove_beneath(to->root, to->path, fs::Removal::File); !s.ok()) {
          if (partial) *partial = res;
          return Error::wrap("remove " + e->path, s.error());
        }
        res.entries.push_back({e->path, e->label, "deleted"});
      }
    }
    if (verify && *verify) {
      if (Status st = (*verify)(); !st.ok()) {
        for (auto it = now.rbegin(); it != now.rend(); ++it) put_back(*it, "rollback");
        return st.error();
      }
    }
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return undone(e.batch_id); }),
        entries_.end());
    if (Status st = save_locked(); !st.ok()) {
      if (partial) *partial = res;
      return Error::wrap("the files were put back, but the settings history could not be saved", st.error());
    }
    res.undone = n;
    res.remaining = count - n;
    return res;
  }

 private:
  std::vector<std::string> batch_ids_locked() const {
    std::vector<std::string> ids;
    for (const auto& e : entries_) {
      if (std::find(ids.begin(), ids.end(), e.batch_id) == ids.end()) ids.push_back(e.batch_id);
    }
    return ids;
  }

  std::string new_id_locked() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    return base36(static_cast<uint64_t>(ns)) + "-" + base36(++seq_);
  }

  void cap_locked() {
    auto ids = batch_ids_locked();
    if (ids.size() <= kMaxBatches) return;
    std::vector<std::string> drop(ids.begin(), ids.end() - kMaxBatches);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const HistoryEntry& e) {
                                    return std::find(drop.begin(), drop.end(), e.batch_id) != drop.end();
                                  }),
                   entries_.end());
  }

  // The file holds copies of configuration files, API keys included: it is
  // kept readable by its owner only.
  Status save_locked() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries_) {
      nlohmann::ordered_json item;
      item["id"] = e.id;
      item["batch_id"] = e.batch_id;
      item["time"] = format_rfc3339(e.time, true);
      item["path"] = e.path;
      item["label"] = e.label;
      if (!e.before.empty()) item["before"] = b64::encode(e.before);
      item["existed"] = e.existed;
      list.push_back(std::move(item));
    }
    nlohmann::ordered_json doc;
    doc["entries"] = std::move(list);
    known_.reset();
    RUVAK_TRY(fs::make_private_dir(path::dir(path_)));
    if (Status st = write_history_file(path_, ruvak::json::dump(doc, 2)); !st.ok()) {
      return Error::wrap("save the settings history", st.error());
    }
    known_ = stamp_now();
    return {};
  }

  std::mutex mu_;
  const std::string path_;
  std::vector<HistoryEntry> entries_;  // as read under the lock by the current operation
  std::set<std::string> own_ids_;      // the entries this process recorded
  std::optional<Stamp> known_;         // the version of the file entries_ holds
  uint64_t seq_ = 0;
};

std::mutex g_store_mu;
// Made at first use and never destroyed: a run without history does no work
// for it at start or exit.
std::shared_ptr<HistoryStore>& g_store() {
  static auto* s = new std::shared_ptr<HistoryStore>();
  return *s;
}
// Serialises every write of the store in this process, and undo with them.
std::mutex g_write_mu;

std::shared_ptr<HistoryStore> current_store() {
  std::lock_guard lock(g_store_mu);
  return g_store();
}

}  // namespace

void enable_history(const std::string& path) {
  std::shared_ptr<HistoryStore> store;
  if (!path.empty()) store = std::make_shared<HistoryStore>(path);
  std::lock_guard lock(g_store_mu);
  g_store() = std::move(store);
}

Status atomic_write_file(const std::string& path, std::string_view data) { return atomic_write_file(path, data, 0644); }

Status atomic_write_file(const std::string& path, std::string_view data, mode_t new_file_mode) {
  // The directory's lock before the process's: a caller updating a file may
  // hold the first already. A missing directory fails the write below.
  // Refused before anything is recorded.
  RUVAK_TRY(paths::check_write_target(path));
  auto dir_lock = fs::lock_dir_of(path);
  if (!dir_lock.ok() && !dir_lock.error().is(ErrorKind::NotFound)) return dir_lock.error();
  std::lock_guard lock(g_write_mu);
  // The change and its entry are one step: no entry, no change; a change
  // that fails takes its entry back.
  std::optional<std::string> recorded;
  if (auto store = current_store()) {
    auto old = fs::read_config_file(path);
    if (!old.ok() || *old != data) {
      auto id = store->record(path, old.ok() ? std::optional<std::string>(std::move(*old)) : std::nullopt);
      if (!id.ok()) return Error::wrap("write " + path + ": nothing was changed", id.error());
      recorded = std::move(*id);
    }
  }
  Status wrote = atomic_write_raw(path, data, new_file_mode);
  if (!wrote.ok() && recorded) {
    if (auto store = current_store(); store) {
      if (Status st = store->forget(*recorded); !st.ok()) {
        log::printf("settings history: take back the entry of {}: {}", path, st.error().message());
      }
    }
  }
  return wrote;
}

Status remove_file_recorded(const std::string& path) {
  // Refused before anything is recorded: a file of the project is removed
  // only below it, no link on the way followed.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_removal_target(path));
  auto dir_lock = fs::lock_dir_of(path);
  if (!dir_lock.ok() && !dir_lock.error().is(ErrorKind::NotFound)) return dir_lock.error();
  std::lock_guard lock(g_write_mu);
  auto old = fs::read_config_file(path);
  if (!old.ok()) {
    if (old.error().is(ErrorKind::NotFound)) return {};
    // Without a copy the removal could not be undone.
    return Error::wrap("remove " + path, old.error());
  }
  std::optional<std::string> recorded;
  if (auto store = current_store()) {
    auto id = store->record(path, *old);
    if (!id.ok()) return Error::wrap("remove " + path + ": nothing was changed", id.error());
    recorded = std::move(*id);
  }
  Status removed = fs::remove_beneath(to.root, to.path, fs::Removal::File);
  if (!removed.ok() && recorded) {
    if (auto store = current_store(); store) {
      if (Status st = store->forget(*recorded); !st.ok()) {
        log::printf("settings history: take back the entry of {}: {}", path, st.error().message());
      }
    }
  }
  return removed;
}

std::vector<HistoryChange> history() {
  auto store = current_store();
  if (!store) return {};
  return store->list();
}

Result<RollbackResult> rollback_history(int n, RollbackResult* partial) {
  std::lock_guard lock(g_write_mu);
  auto store = current_store();
  if (!store) return Error("settings history is not enabled");
  return store->rollback(n, partial);
}

Result<RollbackResult> rollback_batches(const std::vector<std::string>& ids, RollbackResult* partial,
                                        const std::function<Status()>& verify) {
  std::lock_guard lock(g_write_mu);
  auto store = current_store();
  if (!store) return Error("settings history is not enabled");
  return store->rollback(static_cast<int>(ids.size()), partial, &ids, &verify);
}

std::optional<std::string> detail::history_mark(bool* on) {
  auto store = current_store();
  if (on) *on = store != nullptr;
  return store ? store->newest_id() : std::nullopt;
}

void detail::drop_history_after(const std::optional<std::string>& mark, const std::vector<std::string>& paths) {
  if (auto store = current_store()) store->drop_after(mark, paths);
}

Status detail::restore_unrecorded(const Snapshot& snap) {
  auto dir_lock = fs::lock_dir_of(snap.path);
  if (!dir_lock.ok() && !dir_lock.error().is(ErrorKind::NotFound)) return dir_lock.error();
  std::lock_guard lock(g_write_mu);
  return restore_snapshot(snap);
}

std::string label_for_path(std::string_view p) {
  std::string name = path::base(p);
  std::string dir = path::base(path::dir(p));
  if (name == "agent.json") return "agent: " + dir;
  if (name == "instruction.md") return "agent: " + dir + " (instruction)";
  static const std::map<std::string, std::string, std::less<>> labels{
      {"agents.json", "agents & squads"},  {"models.json", "models"},        {"hooks.json", "hooks"},
      {"mcp_config.json", "MCP servers"},  {"a2a_config.json", "A2A peers"}, {"permissions.json", "permissions"},
      {"preferences.json", "preferences"},
  };
  auto it = labels.find(name);
  return it == labels.end() ? name : it->second;
}

nlohmann::ordered_json to_json(const HistoryChange& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["label"] = c.label;
  j["time"] = format_rfc3339(c.time, true);
  j["paths"] = c.paths;
  return j;
}

nlohmann::ordered_json to_json(const RollbackEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["label"] = e.label;
  j["action"] = e.action;
  return j;
}

}  // namespace ruvak::configedit
