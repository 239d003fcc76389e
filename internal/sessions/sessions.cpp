/*
 * Keeps conversations as JSON files in the logs directory and a record of each session in an
 * in-memory registry. At start, new_registry fills the registry from outlines of the files.
 * Appended turns and changed fields go through mutate_conversation, which takes the mutex of the
 * id and then the directory lock. Archive and squad changes show in the registry at once and reach
 * the file later, through one worker thread. Encoder and decoder are separate lists of keys, so a
 * field added to one has to be added to the other.
 */
#include "internal/sessions/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/private_dir.hpp"
#include "base/secrets.hpp"
#include "internal/sessions/codec.hpp"

namespace ruvak::sessions {

namespace {

// The owner written into a file that names none, and the one assumed for such a file when sessions
// are loaded.
constexpr char kDefaultUserId[] = "web-user";

std::shared_mutex& user_id_lock() {
  static std::shared_mutex mu;
  return mu;
}

// One mutex per session id, made on first use and never removed.
std::mutex& conv_lock(std::string_view id) {
  // Guards the map only. It is released on return, before the caller locks the mutex it got, so
  // waiting for one conversation does not block the lookup of another.
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lk(map_mu);
  // std::less<> allows a lookup with the string_view itself; a std::string is built only for a new
  // id.
  auto it = locks.find(id);
  if (it == locks.end()) it = locks.emplace(std::string(id), std::make_unique<std::mutex>()).first;
  return *it->second;
}

// The offset in force at `t`, not at the time of the call, so a time on the other side of a
// daylight-saving change gets its own. Two hours east of UTC gives 7200.
int local_offset_seconds(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

// RFC 3339 at the given offset: seconds, up to nine fractional digits with
// trailing zeros dropped, "Z" for UTC.
std::string format_at(TimePoint t, int offset) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder, and a
  // second is borrowed. For ns = -1, secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  // Adding the offset and breaking the sum down as UTC gives the wall clock at that offset,
  // whatever zone the process runs in.
  std::time_t shifted = static_cast<std::time_t>(secs + offset);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The fraction has a digit other than zero here, so the trimming stops before the dot: 120000000
  // becomes ".120000000" and then ".12".
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  if (offset == 0) return out + "Z";
  // The sign is printed apart, so hours and minutes come from the absolute value: -12600 gives 3
  // and 30, written "-03:30".
  int a = offset < 0 ? -offset : offset;
  char z[16];
  std::snprintf(z, sizeof z, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + z;
}

// Returns the offset next to the time because a time point alone does not keep it; format_at needs
// it to write the turn back in its own zone.
Result<std::pair<TimePoint, int>> parse_at(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t.ok()) return t.error();
  int offset = 0;
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) return std::pair{*t, 0};
  if (text.size() >= 6) {
    std::string_view z = text.substr(text.size() - 6);
    if ((z[0] == '+' || z[0] == '-') && z[3] == ':') {
      // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
      offset = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[4] - '0') * 10 + (z[5] - '0')) * 60;
      if (z[0] == '-') offset = -offset;
    }
  }
  return std::pair{*t, offset};
}

// Prompt and output are written even at zero, the rest only when set. A price of zero means that
// none is known, which is how cost_usd reads it.
nlohmann::ordered_json encode_usage(const TokenUsage& u) {
  nlohmann::ordered_json j;
  j["prompt"] = u.prompt;
  j["output"] = u.output;
  if (u.cache_read != 0) j["cache_read"] = u.cache_read;
  if (u.cache_create != 0) j["cache_create"] = u.cache_create;
  if (u.in_price_per_m != 0) j["in_price_per_m"] = u.in_price_per_m;
  if (u.out_price_per_m != 0) j["out_price_per_m"] = u.out_price_per_m;
  if (u.cache_read_price_per_m != 0) j["cache_read_price_per_m"] = u.cache_read_price_per_m;
  if (u.cache_create_price_per_m != 0) j["cache_create_price_per_m"] = u.cache_create_price_per_m;
  return j;
}

Status decode_usage(const nlohmann::json& j, TokenUsage& u) {
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "sessions.TokenUsage");
  // All the reads run before the loop checks the first result, so `u` may be partly filled when an
  // error is returned. The error is the first in this order.
  for (auto s : {ruvak::json::read_field(j, "prompt", u.prompt), ruvak::json::read_field(j, "output", u.output),
                 ruvak::json::read_field(j, "cache_read", u.cache_read),
                 ruvak::json::read_field(j, "cache_create", u.cache_create),
                 ruvak::json::read_field(j, "in_price_per_m", u.in_price_per_m),
                 ruvak::json::read_field(j, "out_price_per_m", u.out_price_per_m),
                 ruvak::json::read_field(j, "cache_read_price_per_m", u.cache_read_price_per_m),
                 ruvak::json::read_field(j, "cache_create_price_per_m", u.cache_create_price_per_m)}) {
    if (!s.ok()) return s;
  }
  return ok_status();
}

Status decode_turns(const nlohmann::json& j, std::vector<ConversationTurn>& turns) {
  // encode_conversation writes null for a conversation without turns.
  if (j.is_null()) return ok_status();
  if (!j.is_array()) return ruvak::json::unmarshal_error(j, "[]sessions.ConversationTurn");
  turns.clear();
  for (const auto& item : j) {
    ConversationTurn t;
    if (auto s = codec::decode_turn(item, t); !s.ok()) return s;
    turns.push_back(std::move(t));
  }
  return ok_status();
}

// Both front ends of one home may change a conversation at the same time
// (two terminal interfaces open the same session): the read, the change and
// the rename happen under the lock of the logs directory, so each change is
// applied to the file as the other process left it. The mutex of the id
// keeps the threads of this process from queueing on the directory lock.
// The file is read and written a turn at a time (see codec::rewrite): a
// change costs about the memory of its largest turn, not of the file.
Status mutate_conversation(std::string_view id, const paths::Env& env,
                           const std::function<void(ConversationFile&)>& change,
                           const ConversationTurn* added = nullptr, std::string_view added_user = {},
                           std::string_view added_answer = {}) {
  // First the mutex of the id, then the directory lock. delete_conversation_file uses the same
  // order; the reverse in one place could deadlock.
  std::lock_guard lk(conv_lock(id));
  if (auto s = fs::mkdir_all(paths::logs_dir(env), 0755); !s.ok()) return s;
  auto dir_lock = fs::lock_dir_of(conversation_path(id, env));
  if (!dir_lock.ok()) return dir_lock.error();
  return codec::rewrite(id, env, change, added, added_user, added_answer);
}

}  // namespace

namespace codec {

nlohmann::ordered_json encode_turn(const ConversationTurn& t) {
  nlohmann::ordered_json j;
  j["user_text"] = t.user_text;
  j["assistant_text"] = t.assistant_text;
  // Uses the offset stored in the turn, so a decoded turn keeps its zone when it is written again,
  // even on a machine in another one.
  j["at"] = format_at(t.at, t.at_offset_seconds);
  if (t.duration_ms != 0) j["duration_ms"] = t.duration_ms;
  if (!t.usage.empty()) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    for (const auto& [name, usage] : t.usage) u[name] = encode_usage(usage);
    j["usage"] = std::move(u);
  }
  return j;
}

Status decode_turn(const nlohmann::json& j, ConversationTurn& t) {
  if (j.is_null()) return ok_status();
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "sessions.ConversationTurn");
  if (auto s = ruvak::json::read_field(j, "user_text", t.user_text); !s.ok()) return s;
  if (auto s = ruvak::json::read_field(j, "assistant_text", t.assistant_text); !s.ok()) return s;
  if (auto s = ruvak::json::read_field(j, "duration_ms", t.duration_ms); !s.ok()) return s;
  std::string at;
  if (auto s = ruvak::json::read_field(j, "at", at); !s.ok()) return s;
  // Without an `at` field the time of `t` stays as it was; a string that does not parse fails the
  // turn.
  if (const auto* f = ruvak::json::find_field(j, "at"); f && f->is_string()) {
    auto parsed = parse_at(at);
    if (!parsed.ok())
      return Error(fmt::format("parsing time {}: {}", ruvak::json::quote_string(at), parsed.error().message()),
                   ErrorKind::Invalid);
    t.at = parsed->first;
    t.at_offset_seconds = parsed->second;
  }
  // A null map counts as absent, but a null entry inside the map is an error, since decode_usage
  // takes objects only.
  if (const auto* u = ruvak::json::find_field(j, "usage"); u && !u->is_null()) {
    if (!u->is_object()) return ruvak::json::field_type_error("usage", *u, "map[string]sessions.TokenUsage");
    for (const auto& [name, v] : u->items()) {
      TokenUsage usage;
      if (auto s = decode_usage(v, usage); !s.ok()) return s;
      t.usage[name] = usage;
    }
  }
  return ok_status();
}

Status decode_header(const nlohmann::json& j, ConversationFile& f) {
  for (auto s : {ruvak::json::read_field(j, "title", f.title), ruvak::json::read_field(j, "user_id", f.user_id),
                 ruvak::json::read_field(j, "squad", f.squad), ruvak::json::read_field(j, "harvested", f.harvested),
                 ruvak::json::read_field(j, "archived", f.archived), ruvak::json::read_field(j, "hidden", f.hidden),
                 ruvak::json::read_field(j, "goal", f.goal), ruvak::json::read_field(j, "cwd", f.cwd),
                 ruvak::json::read_field(j, "collection", f.collection)}) {
    if (!s.ok()) return s;
  }
  return ok_status();
}

}  // namespace codec

double TokenUsage::cost_usd(double fallback_in_per_m, double fallback_out_per_m) const {
  double in = in_price_per_m > 0 ? in_price_per_m : fallback_in_per_m;
  double out = out_price_per_m > 0 ? out_price_per_m : fallback_out_per_m;
  // Without a price of their own, cached tokens cost as much as fresh input, at the stored price
  // or the fallback.
  double read = cache_read_price_per_m > 0 ? cache_read_price_per_m : in;
  double write = cache_create_price_per_m > 0 ? cache_create_price_per_m : in;
  // Held at zero, so that cache counts larger than the prompt do not lower the cost.
  int64_t fresh = std::max<int64_t>(0, prompt - cache_read - cache_create);
  double cost = write * static_cast<double>(cache_create);
  cost += in * static_cast<double>(fresh) + read * static_cast<double>(cache_read);
  cost += out * static_cast<double>(output);
  return cost / 1000000.0;
}

std::string user_id() {
  std::shared_lock lk(user_id_lock());
  return kDefaultUserId;
}

std::string encode_conversation(const ConversationFile& f) {
  // The ordered form writes the keys in the order they are added here, with the turns last.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!f.title.empty()) j["title"] = f.title;
  if (!f.user_id.empty()) j["user_id"] = f.user_id;
  if (!f.squad.empty()) j["squad"] = f.squad;
  if (f.harvested) j["harvested"] = true;
  if (f.archived) j["archived"] = true;
  if (f.hidden) j["hidden"] = true;
  if (!f.goal.empty()) j["goal"] = f.goal;
  if (!f.cwd.empty()) j["cwd"] = f.cwd;
  if (!f.collection.empty()) j["collection"] = f.collection;
  if (f.turns.empty()) {
    j["turns"] = nullptr;
  } else {
    nlohmann::ordered_json turns = nlohmann::ordered_json::array();
    for (const auto& t : f.turns) turns.push_back(codec::encode_turn(t));
    j["turns"] = std::move(turns);
  }
  return ruvak::json::dump(j, 2);
}

// Empty input and a JSON null both give an empty conversation, not an error.
Result<ConversationFile> decode_conversation(std::string_view bytes) {
  ConversationFile f;
  if (bytes.empty()) return f;
  auto parsed = ruvak::json::parse(bytes);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  // A file may also be a bare array of turns with no header fields. Only the very first byte
  // decides this.
  if (bytes.front() == '[') {
    if (auto s = decode_turns(j, f.turns); !s.ok()) return s.error();
    return f;
  }
  if (j.is_null()) return f;
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "sessions.ConversationFile");
  if (auto s = codec::decode_header(j, f); !s.ok()) return s.error();
  if (const auto* t = ruvak::json::find_field(j, "turns")) {
    if (!t->is_null() && !t->is_array())
      return ruvak::json::field_type_error("turns", *t, "[]sessions.ConversationTurn");
    if (auto s = decode_turns(*t, f.turns); !s.ok()) return s.error();
  }
  return f;
}

std::string conversation_path(std::string_view id, const paths::Env& env) {
  return paths::logs_dir(env) + "/conversation_" + std::string(id) + ".json";
}

// Gathers the turns while the file is read; the header arrives as the result of the whole read.
// The turns are moved aside before the header replaces `out`, which would drop them, and then put
// back.
Result<ConversationFile> load_conversation_file(std::string_view id, const paths::Env& env) {
  ConversationFile out;
  auto header = for_each_conversation_turn(
      id,
      [&](ConversationTurn&& t) {
        out.turns.push_back(std::move(t));
        return ok_status();
      },
      env);
  if (!header.ok()) return header.error();
  auto turns = std::move(out.turns);
  out = std::move(*header);
  out.turns = std::move(turns);
  return out;
}

Result<std::vector<ConversationTurn>> load_conversation_turns(std::string_view id, const paths::Env& env) {
  auto f = load_conversation_file(id, env);
  if (!f.ok()) return f.error();
  return std::move(f->turns);
}

// Replaces the whole file with `file`. An empty owner is filled in on the caller's object too, not
// only in the text.
Status save_conversation_file(std::string_view id, ConversationFile& file, const paths::Env& env) {
  if (file.user_id.empty()) file.user_id = user_id();
  std::string dir = paths::logs_dir(env);
  if (auto s = fs::make_private_dir(dir); !s.ok()) return s;
  // Owner-only: the file holds the prompts and answers.
  fs::WriteOptions o;
  o.mode = 0600;
  // The temporary name ends in ".json.tmp", so load_persisted_sessions, which looks for ".json" at
  // the end, passes over a leftover one.
  o.temp_prefix = "conversation_";
  o.temp_suffix = ".json.tmp";
  return fs::write_file_atomic(conversation_path(id, env), encode_conversation(file), o);
}

Status append_conversation_turn_full(std::string_view id, std::string_view user_text, std::string_view answer,
                                     const std::map<std::string, TokenUsage>& usage, int64_t duration_ms,
                                     const paths::Env& env) {
  // The texts are written from the caller's memory; the turn carries the rest.
  ConversationTurn t;
  // Stamped before the locks are taken, so time spent waiting for them does not shift the turn's
  // time.
  t.at = now();
  t.at_offset_seconds = local_offset_seconds(t.at);
  t.duration_ms = duration_ms;
  t.usage = usage;
  // A new turn has not been harvested, so the flag is cleared in the same rewrite; Registry::touch
  // does this for the record in memory.
  return mutate_conversation(
      id, env, [](ConversationFile& f) { f.harvested = false; }, &t, user_text, answer);
}

Status append_conversation_turn(std::string_view id, std::string_view user_text, std::string_view answer,
                                const paths::Env& env) {
  return append_conversation_turn_full(id, user_text, answer, {}, 0, env);
}

Status set_conversation_squad(std::string_view id, std::string_view squad, const paths::Env& env) {
  return mutate_conversation(id, env, [&](ConversationFile& f) { f.squad = std::string(squad); });
}

Status set_conversation_archived(std::string_view id, bool archived, const paths::Env& env) {
  return mutate_conversation(id, env, [&](ConversationFile& f) { f.archived = archived; });
}

void delete_conversation_file(std::string_view id, const paths::Env& env) {
  // Under the locks of every change of the file: a change that read the
  // file before the delete would otherwise write it back, turns and all.
  std::lock_guard lk(conv_lock(id));
  auto dir_lock = fs::lock_dir_of(conversation_path(id, env));
  if (!dir_lock.ok()) log::printf("history: delete conversation {}: {}", id, dir_lock.error().message());
  if (auto s = fs::remove_file(conversation_path(id, env), true); !s.ok()) {
    log::printf("history: failed to delete conversation {}: {}", id, s.error().message());
  }
}

// Removes the per-session files named after `key` and its mailboxes, but not the conversation
// file, which delete_conversation_file handles. It is best effort: results of the removals are
// ignored, and an unreadable mailbox directory ends it quietly.
void delete_session_logs(std::string_view key, const paths::Env& env) {
  std::string logs = paths::logs_dir(env);
  for (const char* pattern :
       {"agent_tasks_{}.json", "agent_todo_{}.json", "agent_memory_{}.md", "agent_statelog_{}.json"}) {
    (void)fs::remove_file(logs + "/" + fmt::format(fmt::runtime(pattern), key), true);
  }
  std::string boxes = paths::mailboxes_dir(env);
  auto names = fs::list_dir(boxes);
  if (!names.ok()) return;
  // The colon keeps a key from matching a longer one: "calm-euler:" is no prefix of
  // "calm-euler2:a.jsonl".
  std::string prefix = std::string(key) + ":";
  // Inboxes, and the lines set aside from them as unreadable.
  for (const auto& n : *names) {
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    for (std::string_view suffix : {".jsonl", ".jsonl.unreadable"}) {
      // The size check comes first, because the subtraction would wrap on a name shorter than the
      // suffix. It also keeps prefix and suffix from overlapping.
      if (n.size() >= prefix.size() + suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        (void)fs::remove_file(boxes + "/" + n, true);
        break;
      }
    }
  }
}

namespace {

// A conversation file that cannot be read is left as it is (the next turn
// of that session sets it aside) and is not listed: it is named once per
// process on standard error and in the log, so that it does not drop out
// of the list with no word. Returns the line that names it.
std::string name_unlisted_conversation(const std::string& path, const Error& err) {
  static std::mutex mu;
  // Never freed, so a call made while static objects are being destroyed still finds a valid set.
  static std::set<std::string>* told = new std::set<std::string>();
  std::string text = fmt::format(
      "sessions: {} could not be read ({}); it is left as it is and its session is not listed", path, err.message());
  {
    std::lock_guard<std::mutex> l(mu);
    // insert tells whether the path is new. A repeat prints nothing but still returns the line,
    // since the caller may collect it.
    if (!told->insert(path).second) return text;
  }
  log::printf("{}", text);
  secrets::write_stderr(text + "\n");
  return text;
}

}  // namespace

// Builds the records from outlines, so no conversation text is kept in memory. Files that fail to
// decode or read add a line to `unlisted`, if given, and the loading goes on.
std::vector<SessionMeta> load_persisted_sessions(const paths::Env& env, std::vector<std::string>* unlisted) {
  std::vector<SessionMeta> out;
  auto names = fs::list_dir(paths::logs_dir(env));
  if (!names.ok()) return out;
  constexpr std::string_view kPrefix = "conversation_", kSuffix = ".json";
  for (const auto& n : *names) {
    // "conversation_calm-euler.json" has 28 characters; without the 13 of the prefix and the 5 of
    // the suffix, the id "calm-euler" remains.
    if (n.size() < kPrefix.size() + kSuffix.size() || n.compare(0, kPrefix.size(), kPrefix) != 0 ||
        n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    std::string id = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
    std::string path = conversation_path(id, env);
    auto f = codec::outline_file(path);
    if (!f.ok()) {
      // A file deleted between the listing and the read is simply gone and not worth a message.
      if (!f.error().is(ErrorKind::NotFound)) {
        std::string line = name_unlisted_conversation(path, f.error());
        if (unlisted) unlisted->push_back(std::move(line));
      }
      continue;
    }
    // A file can hold header fields and no turns; such a session is not listed.
    if (f->turns == 0) continue;
    SessionMeta m;
    m.id = id;
    m.title = f->header.title;
    m.squad = f->header.squad;
    m.harvested = f->header.harvested;
    m.archived = f->header.archived;
    m.hidden = f->header.hidden;
    m.goal = f->header.goal;
    m.cwd = f->header.cwd;
    m.collection = f->header.collection;
    m.user_id = f->header.user_id.empty() ? user_id() : f->header.user_id;
    m.created_at = f->first_at;
    m.last_used_at = f->last_at;
    m.turns = static_cast<int>(f->turns);
    out.push_back(std::move(m));
  }
  return out;
}

// The background writer of archive and squad changes: one task at a time,
// each writing the registry's value of the moment it runs.
struct Registry::Persister {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  // Jobs taken off the queue but not finished. wait() needs it, since an empty queue does not mean
  // that the last write is done.
  int running = 0;
  bool stop = false;
  // Declared last and so destroyed first: its destructor joins the thread while the mutex, the
  // condition variable and the queue still exist.
  std::jthread worker;

  Persister() {
    worker = std::jthread([this] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [this] { return stop || !jobs.empty(); });
        // The wait ends with an empty queue only when stopping, so jobs still queued at shutdown
        // are run before the thread leaves.
        if (jobs.empty()) return;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        // Raised under the same lock as the pop, so wait() cannot see an empty queue and no
        // running job in between.
        ++running;
        // The job runs unlocked, so add() does not have to wait for a file write.
        lk.unlock();
        job();
        lk.lock();
        --running;
        cv.notify_all();
      }
    });
  }
  ~Persister() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
  }
  void add(std::function<void()> job) {
    {
      std::lock_guard lk(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return jobs.empty() && running == 0; });
  }
};

Registry::Registry(paths::Env env) : env_(std::move(env)), persister_(std::make_unique<Persister>()) {}

// The jobs use the registry through `this`, so the worker has to drain and stop while the records,
// their lock and env_ are still alive.
Registry::~Registry() { persister_.reset(); }

void Registry::put(std::vector<SessionMeta> records) {
  std::unique_lock lk(mu_);
  for (auto& r : records) {
    // Copied because the record that holds it is moved from next. A record with an id already
    // present replaces the old one.
    std::string id = r.id;
    records_[id] = std::move(r);
  }
}

void Registry::put_unlisted(std::vector<std::string> lines) {
  std::unique_lock lk(mu_);
  for (auto& l : lines) unlisted_.push_back(std::move(l));
}

std::vector<std::string> Registry::unlisted() const {
  std::shared_lock lk(mu_);
  return unlisted_;
}

// Adds the record in memory only; no file is written here.
SessionMeta Registry::create(std::string_view squad) {
  TimePoint t = now();
  // Held from the check of the name to the insert, so two threads cannot both take the same free
  // name.
  std::unique_lock lk(mu_);
  std::string id;
  do {
    id = readable_name();
  } while (records_.count(id));
  SessionMeta m;
  m.id = id;
  m.user_id = user_id();
  m.created_at = t;
  m.last_used_at = t;
  m.squad = std::string(squad);
  records_[id] = m;
  return m;
}

std::optional<SessionMeta> Registry::get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Updates the record only; the turn itself is written by append_conversation_turn_full. The
// harvested and indexed flags are cleared because they do not cover the new turn. An unknown id is
// ignored.
void Registry::touch(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  it->second.last_used_at = now();
  it->second.turns++;
  it->second.harvested = false;
  it->second.indexed = false;
}

// Returns once the record is changed and the write is queued, so true means that the id is known,
// not that the file is written. A failed write is only logged.
bool Registry::set_archived(std::string_view id, bool archived) {
  {
    std::unique_lock lk(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    it->second.archived = archived;
  }
  persister_->add([this, key = std::string(id), archived] {
    bool value = archived;
    // Read again when the job runs: if the flag is set and quickly cleared, both jobs may write
    // false, and the order in which they were queued does not matter.
    if (auto rec = get(key)) value = rec->archived;
    if (auto s = set_conversation_archived(key, value, env_); !s.ok()) {
      log::printf("sessions: failed to persist archived flag for session {}: {}", key, s.error().message());
    }
  });
  return true;
}

bool Registry::set_squad(std::string_view id, std::string_view squad) {
  {
    std::unique_lock lk(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    it->second.squad = std::string(squad);
  }
  // Queued after the lock is released, like the archive change. The lambda is mutable so that it
  // can replace its captured squad with the record's current one.
  persister_->add([this, key = std::string(id), value = std::string(squad)]() mutable {
    if (auto rec = get(key)) value = rec->squad;
    if (auto s = set_conversation_squad(key, value, env_); !s.ok()) {
      log::printf("sessions: failed to persist squad for session {}: {}", key, s.error().message());
    }
  });
  return true;
}

bool Registry::remove(std::string_view id) {
  // Held while the file is deleted, so the order is mu_ before the conversation's mutex. The
  // queued jobs keep to it: get() has released mu_ by the time they take the file's locks.
  std::unique_lock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  records_.erase(it);
  delete_conversation_file(id, env_);
  return true;
}

std::vector<SessionMeta> Registry::list() const {
  std::vector<SessionMeta> out;
  {
    // The records are copied under the lock and sorted after it is released, so a long list holds
    // up writers only for the copy.
    std::shared_lock lk(mu_);
    for (const auto& [_, r] : records_) out.push_back(r);
  }
  // Most recently used first; among equal times, the session created later.
  std::stable_sort(out.begin(), out.end(), [](const SessionMeta& a, const SessionMeta& b) {
    if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
    return a.created_at > b.created_at;
  });
  return out;
}

// Waits for the queued archive and squad writes, whether they succeed or fail, for example before
// the files are read directly.
void Registry::wait_persisted() { persister_->wait(); }

// Unreadable conversations do not stop the start; their lines are kept for unlisted().
std::shared_ptr<Registry> new_registry(const paths::Env& env) {
  auto r = std::make_shared<Registry>(env);
  std::vector<std::string> unlisted;
  r->put(load_persisted_sessions(env, &unlisted));
  r->put_unlisted(std::move(unlisted));
  return r;
}

}  // namespace ruvak::sessions
