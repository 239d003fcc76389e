/*
 * Listens on the event bus for soft-skill loads by squad leads and for failed tool calls, and
 * collects them in one bucket per session. When a session ends, its bucket is taken out, judged
 * together with the evidence on disk, written to the library's stats and announced as a reflected
 * session. Recorders on the same bus share the buckets under one mutex, and acts_locked decides
 * whether a given recorder handles an event, so that several registrations can work on the same
 * session.
 */
#include "agent/load_recorder.hpp"

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/bus_share.hpp"
#include "base/log.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::agent {

namespace {

using events::string_at;
using events::string_or_empty;

constexpr std::string_view kLoadSoftskill = "load_softskill";

struct SessionBucket {
  std::string root;  // the library of the generation that opened the bucket
  std::vector<LoadedSkill> loaded;
  // Guards loaded against repeats: a skill loaded twice in a session gives one entry, with the
  // time of the first load.
  std::set<std::string> loaded_keys;
  std::vector<ToolError> tool_errors;
};

// The recorders of one bus.
struct RecorderShare {
  struct Names {
    std::set<std::string, std::less<>> leaders;
  };
  // Held while acts_locked is asked and while sessions is read or changed, so the decision and the
  // change it allows are one step.
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::shared_ptr<const Names>>> members;
  uint64_t last_member = 0;
  // Keyed by the session id alone, without the user.
  std::map<std::string, SessionBucket> sessions;
  // Buckets of sessions that never ended go with the last generation.
  void forget() { sessions.clear(); }
};

// One registration's handlers. The fields are filled in before the handlers are subscribed and
// only read afterwards, so they need no lock; what changes lives in the shared state.
struct Recorder {
  std::shared_ptr<Membership<RecorderShare>> member;
  std::shared_ptr<const RecorderShare::Names> names;
  // Weak because the subscribed handlers hold the recorder: a strong pointer could make bus and
  // recorder keep each other alive.
  std::weak_ptr<events::Bus> bus;
  std::string root;
  std::string logs_dir;
  // May be empty; joined_session_key then makes the key.
  SessionKeyFn key_fn;

  void on_after_tool(const events::Payload& p) const {
    const std::string* session = string_at(p, events::kKeySessionID);
    if (!session || session->empty()) return;
    const std::string* tool = string_at(p, events::kKeyTool);
    if (!tool || *tool != kLoadSoftskill) return;
    auto in = p.find(events::kKeyInput);
    if (in == p.end() || !in->is_object()) return;
    auto name_it = in->find("name");
    if (name_it == in->end() || !name_it->is_string() || name_it->get_ref<const std::string&>().empty()) return;
    const std::string& name = name_it->get_ref<const std::string&>();
    // An event without an agent gives the empty text here and is counted as a lead's load.
    const std::string agent = string_or_empty(p, events::kKeyAgent);
    // Sub-agents' loads are counted by the sub-agent attribution.
    if (!agent.empty() && names->leaders.count(agent) == 0) return;

    auto& share = member->state();
    std::lock_guard<std::mutex> l(share.mu);
    // For a named agent, the predicate accepts members that have it among their leaders; without a
    // name it accepts every member.
    if (!member->acts_locked([&](const RecorderShare::Names& n) { return agent.empty() || n.leaders.count(agent); })) {
      return;
    }
    SessionBucket& b = bucket_locked(share, *session);
    if (!b.loaded_keys.insert(name).second) return;
    b.loaded.push_back(LoadedSkill{name, now()});
  }

  // Unlike loads, errors are recorded whichever agent made the call, and repeats are kept.
  void on_tool_error(const events::Payload& p) const {
    const std::string* session = string_at(p, events::kKeySessionID);
    const std::string* tool = string_at(p, events::kKeyTool);
    if (!session || session->empty() || !tool || tool->empty()) return;
    ToolError e{*tool, string_or_empty(p, events::kKeyAgent), string_or_empty(p, events::kKeyError), now(),
                string_or_empty(p, events::kKeyCallID)};
    auto& share = member->state();
    std::lock_guard<std::mutex> l(share.mu);
    if (!member->acts_locked([](const RecorderShare::Names&) { return true; })) return;
    bucket_locked(share, *session).tool_errors.push_back(std::move(e));
  }

  void on_session_end(const events::Payload& p) const {
    const std::string* session_p = string_at(p, events::kKeySessionID);
    if (!session_p || session_p->empty()) return;
    const std::string session = *session_p;
    const std::string user = string_or_empty(p, events::kKeyUserID);

    // The bucket is moved out under the lock, and the file work and the emit below run without it,
    // so other events are not held up. A second end of the same session finds no bucket and
    // returns.
    SessionBucket b;
    {
      auto& share = member->state();
      std::lock_guard<std::mutex> l(share.mu);
      if (!member->acts_locked([](const RecorderShare::Names&) { return true; })) return;
      auto it = share.sessions.find(session);
      if (it == share.sessions.end()) return;
      b = std::move(it->second);
      share.sessions.erase(it);
    }
    if (b.loaded.empty() && b.tool_errors.empty()) return;

    const std::string key = key_fn ? key_fn(user, session) : joined_session_key(user, session);
    const std::string feedback = feedback_answer(logs_dir, key);
    // The errors and loads are passed as copies, since the bucket is still needed for the stats
    // and the event.
    SessionSignals signals = gather_session_signals(logs_dir, key, session, feedback, b.tool_errors, b.loaded);
    const softskills::Outcome verdict = judge_session(signals);

    // One locked update: the loads (stamped with the session's end) and the
    // tags. A file that cannot be read drops the reflection; one that cannot
    // be written still lets the session be reflected.
    bool loaded_stats = false;
    const TimePoint at = now();
    // The bucket's root is used, not this recorder's: a session may end under a later generation
    // than the one that opened it.
    Status st = softskills::update_stats(b.root, [&](softskills::Stats& s) {
      // Set once the update function runs, which tells a failed save from a failed read when the
      // status is checked.
      loaded_stats = true;
      for (const auto& l : b.loaded) {
        s.record_load(l.key, session, at);
        if (auto t = verdict.tags.find(l.key); t != verdict.tags.end()) s.record_tag(l.key, t->second);
      }
    });
    if (!st.ok()) {
      if (!loaded_stats) {
        log::printf("load_recorder: load stats for session {}: {}", session, st.error().message());
        return;
      }
      log::printf("load_recorder: save stats for session {}: {}", session, st.error().message());
    }
    if (auto bus_p = bus.lock()) {
      emit_session_reflected(*bus_p, user, session, key, feedback, b.loaded, b.tool_errors, verdict, signals);
    }
  }

  // The caller must hold share.mu, and the reference is good only while the bucket stays in the
  // map. The root is set when the bucket is made and left alone by later recorders.
  SessionBucket& bucket_locked(RecorderShare& share, const std::string& session) const {
    auto [it, made] = share.sessions.try_emplace(session);
    if (made) it->second.root = root;
    return it->second;
  }
};

}  // namespace

// For example, "u" and "s" give "u_s"; with one of them empty the other stands alone, without an
// underscore, and two empty ones give the empty text.
std::string joined_session_key(std::string_view user, std::string_view session) {
  if (!user.empty() && !session.empty()) return std::string(user) + "_" + std::string(session);
  return std::string(user.empty() ? session : user);
}

void emit_session_reflected(events::Bus& bus, std::string_view user, std::string_view session,
                            std::string_view session_key, std::string_view feedback,
                            const std::vector<LoadedSkill>& loaded, const std::vector<ToolError>& tool_errors,
                            const softskills::Outcome& verdict, const SessionSignals& signals) {
  // Made as an array, and the tags as an object, so that a session without entries sends an empty
  // container and not null.
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& l : loaded) keys.push_back(l.key);
  nlohmann::json tags = nlohmann::json::object();
  for (const auto& [k, v] : verdict.tags) tags[k] = v;
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& e : tool_errors) {
    errors.push_back({{events::kKeyTool, e.tool},
                      {events::kKeyAgent, e.agent},
                      {events::kKeyError, e.error},
                      {events::kKeyWhen, events::time_value(e.when)}});
  }
  events::Payload p = nlohmann::json::object();
  p[events::kKeyUserID] = std::string(user);
  p[events::kKeySessionID] = std::string(session);
  p[events::kKeySessionKey] = std::string(session_key);
  p[events::kKeyLoadedSkills] = std::move(keys);
  p[events::kKeyHeuristicSuccess] = std::string(softskills::tristate_name(verdict.success));
  p[events::kKeyHeuristicTags] = std::move(tags);
  p[events::kKeyToolErrors] = std::move(errors);
  p[events::kKeyLastUserMessages] = signals.last_user_messages;
  p[events::kKeyExplicitFeedback] = std::string(feedback);
  bus.emit(events::kSessionReflected, std::move(p));
}

// Builds one recorder, shared by the three handlers through their captures, and returns their
// subscriptions to the caller. A null bus gives an empty list.
std::vector<events::Subscription> register_load_recorder_hook(const std::shared_ptr<events::Bus>& bus,
                                                              const std::string& root,
                                                              const std::vector<std::string>& leaders,
                                                              SessionKeyFn key_fn, const std::string& logs_dir) {
  if (!bus) return {};
  auto names = std::make_shared<RecorderShare::Names>();
  for (const auto& n : leaders) {
    if (!n.empty()) names->leaders.insert(n);
  }
  auto rec = std::make_shared<Recorder>();
  rec->names = names;
  // The membership and the recorder get the same set of names, so the check made before the lock
  // and the one under it agree.
  rec->member = std::make_shared<Membership<RecorderShare>>(BusShared<RecorderShare>::of(bus), names);
  rec->bus = bus;
  rec->root = root;
  rec->logs_dir = logs_dir;
  rec->key_fn = std::move(key_fn);

  std::vector<events::Subscription> subs;
  subs.push_back(
      bus->subscribe(events::kAfterTool, [rec](std::string_view, const events::Payload& p) { rec->on_after_tool(p); }));
  subs.push_back(
      bus->subscribe(events::kToolError, [rec](std::string_view, const events::Payload& p) { rec->on_tool_error(p); }));
  subs.push_back(bus->subscribe(events::kSessionEnd,
                                [rec](std::string_view, const events::Payload& p) { rec->on_session_end(p); }));
  return subs;
}

}  // namespace ruvak::agent
