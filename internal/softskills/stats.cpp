// _stats.json: per soft-skill key, loads and judgement tags.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/secrets.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::softskills {

using nlohmann::json;

namespace {

constexpr std::string_view kStatsFile = "_stats.json";

// Serialises the writers within one process; the lock file taken after it does the same between
// processes. The mutex is allocated once and never freed, so it stays usable while static objects
// are destroyed at exit.
std::mutex& stats_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// TimePoint{} means "not set": record_load replaces it with a real time, and format_time and
// parse_time give it one fixed text, so it survives a save and a load.
bool is_zero(TimePoint t) { return t == TimePoint{}; }

// RFC 3339 in UTC with the fraction the time has; the zero time is
// midnight UTC on 1 January of year 1.
std::string format_time(TimePoint t) {
  if (is_zero(t)) return "0001-01-01T00:00:00Z";
  return format_rfc3339(t, true, true);
}

Result<TimePoint> parse_time(const json& v, std::string_view key) {
  if (v.is_null()) return TimePoint{};
  if (!v.is_string()) return ruvak::json::field_type_error(key, v, "string");
  const auto& s = v.get_ref<const std::string&>();
  // Tested before the RFC 3339 parser sees the text, so the form that format_time writes comes
  // back as exactly TimePoint{} and is_zero holds again. What follows the seconds is not examined.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) return TimePoint{};
  return parse_rfc3339(s);
}

// decode passes null for an absent key, so a file that lacks some counters still loads with 0 for
// them. A string or a fraction such as 1.5 is a type error and fails the whole load.
Result<int64_t> parse_count(const json& v, std::string_view key) {
  if (v.is_null()) return int64_t{0};
  if (!v.is_number_integer()) return ruvak::json::field_type_error(key, v, "integer");
  return v.get<int64_t>();
}

// The first field of a wrong type ends the decoding, and the caller gets the error instead of
// partial statistics. Unknown keys are passed over, so they are gone after the next write.
Result<Stats> decode(std::string_view text) {
  RUVAK_ASSIGN(auto doc, ruvak::json::parse(text));
  Stats s;
  if (!doc.is_object()) return ruvak::json::unmarshal_error(doc, "softskills.Stats");
  if (auto v = doc.find("version"); v != doc.end() && !v->is_null()) {
    if (!v->is_number_integer()) return ruvak::json::field_type_error("version", *v, "integer");
    s.version = v->get<int>();
  }
  if (s.version == 0) s.version = 1;
  auto e = doc.find("entries");
  if (e == doc.end() || e->is_null()) return s;
  if (!e->is_object()) return ruvak::json::field_type_error("entries", *e, "object");
  for (auto it = e->begin(); it != e->end(); ++it) {
    StatsEntry en;
    const json& v = it.value();
    if (!v.is_null()) {  // null: a key without counters
      if (!v.is_object()) return ruvak::json::field_type_error(it.key(), v, "object");
      // The lambda returns a reference, so the null for an absent key must outlive the call; that
      // is why it is static.
      auto get = [&](std::string_view k) -> const json& {
        static const json null_value;
        auto f = v.find(std::string(k));
        return f == v.end() ? null_value : *f;
      };
      RUVAK_ASSIGN(en.loaded_count, parse_count(get("loaded_count"), "loaded_count"));
      RUVAK_ASSIGN(en.helpful, parse_count(get("helpful"), "helpful"));
      RUVAK_ASSIGN(en.harmful, parse_count(get("harmful"), "harmful"));
      RUVAK_ASSIGN(en.neutral, parse_count(get("neutral"), "neutral"));
      RUVAK_ASSIGN(en.first_loaded_at, parse_time(get("first_loaded_at"), "first_loaded_at"));
      RUVAK_ASSIGN(en.last_loaded_at, parse_time(get("last_loaded_at"), "last_loaded_at"));
      // Unlike the counters and times, a last_session that is not a string does not fail the load;
      // it stays empty.
      const json& ls = get("last_session");
      if (ls.is_string()) en.last_session = ls.get<std::string>();
    }
    s.entries[it.key()] = std::move(en);
  }
  return s;
}

// A missing file and one of zero bytes both give fresh statistics. No lock is taken here: the file
// is replaced atomically, so load_stats reads either the old text or the new one, and update_stats
// calls this with its locks already held.
Result<Stats> load_path(const std::string& p) {
  auto text = fs::read_config_file(p, fs::kMaxStateBytes);
  if (!text.ok()) {
    if (text.error().is(ErrorKind::NotFound)) return Stats{};
    return Error::wrap("softskills: read " + p, text.error());
  }
  if (text->empty()) return Stats{};
  auto s = decode(*text);
  if (!s.ok()) return Error::wrap("softskills: parse " + p, s.error());
  return s;
}

// Where _stats.json of `dir` is written. The library may lie in the project
// (a relative softskills_dir): then only where it resolves inside the
// project, made, locked and replaced below it with no link followed; in the
// program home the user's own links are followed.
Result<paths::CheckedTarget> stats_target(const std::string& dir) {
  auto to = paths::check_write_target(path::join({dir, std::string(kStatsFile)}));
  if (!to.ok()) return Error::wrap("softskills", to.error());
  return to;
}

// The lock over _stats.json: the lock file beside it, created when missing
// (checked as the file itself is).
Result<fs::LockedFile> lock_stats(const std::string& target) {
  // The lock needs a file of its own because each write replaces _stats.json: a lock on the
  // replaced file would not hold back a process that opens the new one.
  auto to = paths::check_write_target(target + ".lock");
  if (!to.ok()) return Error::wrap("softskills", to.error());
  const std::string dir = path::dir(to->path);
  // This also makes the library directory on a first write, so lock_stats has to run before
  // save_locked.
  if (auto st = fs::mkdir_all_beneath(to->root, dir, 0755); !st.ok())
    return Error::wrap("softskills: mkdir " + dir, st.error());
  auto f = fs::open_locked(to->path, O_RDWR | O_CREAT | (to->project ? O_NOFOLLOW : 0), 0644, fs::Interrupted::Ignore,
                           to->root);
  if (!f.ok()) {
    // Opening and locking failures are told apart only by the "open " at the start of the message,
    // so the prefix here must follow any rewording in fs::open_locked.
    const bool opening = f.error().message().rfind("open ", 0) == 0;
    return Error::wrap((opening ? "softskills: open lock " : "softskills: lock ") + target, f.error());
  }
  return f;
}

// The caller holds stats_mutex and the lock file. The checked path in `to` is what gets written;
// `target` serves only the error text.
Status save_locked(const Stats& s, const paths::CheckedTarget& to, const std::string& target) {
  const std::string data = encode_stats(s);
  auto st = fs::write_file_atomic(to.path, data,
                                  to.confine({.mode = 0600, .temp_prefix = "_stats.", .temp_suffix = ".json.tmp"}));
  if (!st.ok()) return Error::wrap("softskills: write " + target, st.error());
  return ok_status();
}

// Renames the unreadable `to` to `aside` (a name in the same directory)
// within its directory, held below the project for a project file.
Status set_aside(const paths::CheckedTarget& to, const std::string& aside) {
  auto held = fs::hold_dir_beneath(to.root, path::dir(to.path));
  if (!held.ok()) return held.error();
  const int dir = *held;
  const int rc = ::renameat(dir, path::base(to.path).c_str(), dir, path::base(aside).c_str());
  // Taken before ::close, which may overwrite errno.
  const int e = errno;
  ::close(dir);
  if (rc != 0) return Error::from_errno("rename", e);
  fs::note_change();
  return ok_status();
}

}  // namespace

// Looking up a new key inserts it with a default entry, so even a call that counts nothing can add
// a key.
StatsEntry& Stats::entry(const std::string& key) { return entries[key]; }

// Loads at 10:00 and then 11:30 leave a count of 2, first 10:00 and last 11:30. The last time is
// simply the one passed in, with no comparison to the stored one.
void Stats::record_load(const std::string& key, const std::string& session_id, TimePoint t) {
  if (key.empty()) return;
  if (is_zero(t)) t = now();
  StatsEntry& e = entry(key);
  e.loaded_count++;
  if (is_zero(e.first_loaded_at)) e.first_loaded_at = t;
  e.last_loaded_at = t;
  if (!session_id.empty()) e.last_session = session_id;
}

namespace {
// The match is exact, case included. Null means an unknown tag, which the callers take as nothing
// to count.
int64_t* counter(StatsEntry& e, const std::string& tag) {
  if (tag == "helpful") return &e.helpful;
  if (tag == "harmful") return &e.harmful;
  if (tag == "neutral") return &e.neutral;
  return nullptr;
}
}  // namespace

void Stats::record_tag(const std::string& key, const std::string& tag) {
  if (key.empty()) return;
  if (int64_t* c = counter(entry(key), tag)) ++*c;
}

// Moves one judgement between counters without letting the old one fall below 0: with helpful 0
// and neutral 0, a change from helpful to neutral gives 0 and 1.
void Stats::retag(const std::string& key, const std::string& old_tag, const std::string& new_tag) {
  if (key.empty() || old_tag == new_tag) return;
  StatsEntry& e = entry(key);
  if (int64_t* c = counter(e, old_tag); c && *c > 0) --*c;
  if (int64_t* c = counter(e, new_tag)) ++*c;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the fields
// in the file.
std::string encode_stats(const Stats& s) {
  nlohmann::ordered_json doc;
  doc["version"] = s.version == 0 ? 1 : s.version;
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [key, e] : s.entries) {  // std::map: ascending byte order
    nlohmann::ordered_json o;
    o["loaded_count"] = e.loaded_count;
    o["helpful"] = e.helpful;
    o["harmful"] = e.harmful;
    o["neutral"] = e.neutral;
    o["first_loaded_at"] = format_time(e.first_loaded_at);
    o["last_loaded_at"] = format_time(e.last_loaded_at);
    if (!e.last_session.empty()) o["last_session"] = e.last_session;
    entries[key] = std::move(o);
  }
  doc["entries"] = std::move(entries);
  return ruvak::json::dump(doc, 2);
}

Result<Stats> load_stats(const std::string& dir) { return load_path(path::join({dir, std::string(kStatsFile)})); }

// Writes this object whole without reading the file first, so it replaces counts stored since the
// load. Use update_stats to add to what is on disk.
Status Stats::save(const std::string& dir) {
  if (version == 0) version = 1;
  const std::string target = path::join({dir, std::string(kStatsFile)});
  std::lock_guard lock(stats_mutex());
  RUVAK_ASSIGN(paths::CheckedTarget to, stats_target(dir));
  RUVAK_ASSIGN(auto held, lock_stats(target));
  return save_locked(*this, to, target);
}

// Both locks are held from the load to the write: otherwise two processes could both read 5, both
// write 6 and lose a count. `change` runs under stats_mutex, which is not recursive, so it must
// not call save or update_stats.
Status update_stats(const std::string& dir, const std::function<void(Stats&)>& change) {
  const std::string target = path::join({dir, std::string(kStatsFile)});
  std::lock_guard lock(stats_mutex());
  RUVAK_ASSIGN(paths::CheckedTarget to, stats_target(dir));
  RUVAK_ASSIGN(auto held, lock_stats(target));
  auto loaded = load_path(to.path);
  // The second read tells the two failures apart. If it succeeds, the text itself was at fault and
  // is set aside; if it fails, the file stays where it is and the error is returned below.
  if (!loaded.ok() && fs::exists(to.path) && fs::read_config_file(to.path, fs::kMaxStateBytes).ok()) {
    // Read but not decoded: kept aside for the user, named, and the counts
    // start again rather than stopping for good.
    const std::string aside = fmt::format("{}.unreadable-{}", target, format_stamp(now()));
    if (auto st = set_aside(to, aside); !st.ok()) {
      return Error::wrap(fmt::format("softskills: {} cannot be read and cannot be set aside", target), st.error());
    }
    const std::string told =
        fmt::format("softskills: {} could not be read ({}); it was set aside as {} and the statistics start again",
                    target, loaded.error().message(), aside);
    log::printf("{}", told);
    secrets::write_stderr(told + "\n");
    loaded = Stats{};
  }
  RUVAK_ASSIGN(auto s, std::move(loaded));
  change(s);
  if (s.version == 0) s.version = 1;
  return save_locked(s, to, target);
}

}  // namespace ruvak::softskills
