/*
 * Runs the curator over one session's audit and state log on a thread of its own, started by a bus
 * event or directly through start_curator_run. A run needs at least one of the two files and must
 * pass curator_gate; then an optional reflection judges the loaded skills and corrects their tag
 * counts, and the curator runs with that judgement and the statistics. Two process-wide stores are
 * shared between threads, each under its own mutex: the keys of the sessions now running, which
 * keep a session to one run at a time, and the run threads, which wait_for_curation_runs joins.
 */
#include "agent/curator_hook.hpp"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/curate_request.hpp"
#include "agent/infrastructure.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/curation.hpp"
#include "internal/softskills/softskills.hpp"
#include "platform/runtime/runner.hpp"

namespace ruvak::agent {

namespace {

using nlohmann::json;

// ---- Process-wide run bookkeeping ----

std::mutex& in_flight_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& in_flight() {
  static std::set<std::string> keys;
  return keys;
}

// The threads of the runs; finished ones are joined when the next run starts
// and all of them by wait_for_curation_runs.
struct RunThreads {
  // A run's thread with the flag it sets as its last step. Destroying an entry joins its thread,
  // as std::jthread does, so dropping one whose flag is still false blocks until that run ends.
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu;
  std::list<Entry> entries;

  // Moves the entries whose flag is set into `finished`, then adds the new run. `finished` is
  // declared before the lock, so it is destroyed after the mutex is released and the joins do not
  // hold it. A run may itself call this without joining its own thread, since its flag is still
  // false.
  void start(std::function<void()> fn) {
    std::list<Entry> finished;
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end();) {
      // Taken before the splice: afterwards `it` belongs to `finished`, and stepping on from it
      // would walk the wrong list.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), entries, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries.push_back({done, std::jthread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       })});
    // `finished` joins its threads as it goes.
  }

  // Swaps the list out under the lock and joins outside it, so runs can still be started
  // meanwhile, and goes round again to pick those up. With two runs going and a third started
  // during the join, the first pass joins two, the second joins one and the next finds the list
  // empty. A run must not call this, as it would have to join its own thread.
  void wait() {
    for (;;) {
      std::list<Entry> all;
      {
        std::lock_guard lock(mu);
        all.swap(entries);
      }
      if (all.empty()) return;
      all.clear();  // joins
    }
  }
};

RunThreads& run_threads() {
  static RunThreads* threads = new RunThreads;  // outlives every run; never destroyed at exit
  return *threads;
}

// ---- Lenient payload reading ----

std::string payload_string(const events::Payload& p, const char* key) {
  // A payload that is no object, a missing key and a value of another type all give "", so callers
  // cannot tell these from an empty string.
  if (!p.is_object()) return "";
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> payload_strings(const events::Payload& p, const char* key) {
  std::vector<std::string> out;
  if (!p.is_object()) return out;
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) return out;
  // Elements of another type are dropped and the rest keep their order: ["a", 3, "b"] gives "a"
  // and "b".
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> payload_tags(const events::Payload& p) {
  std::map<std::string, std::string> out;
  if (!p.is_object()) return out;
  auto it = p.find(events::kKeyHeuristicTags);
  if (it == p.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<softskills::ToolError> payload_tool_errors(const events::Payload& p) {
  std::vector<softskills::ToolError> out;
  if (!p.is_object()) return out;
  auto it = p.find(events::kKeyToolErrors);
  if (it == p.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_object()) continue;
    softskills::ToolError e;
    e.tool = payload_string(v, events::kKeyTool);
    e.agent = payload_string(v, events::kKeyAgent);
    e.error = payload_string(v, events::kKeyError);
    // A time that is missing or does not parse leaves `when` at its default; the tool error itself
    // is kept.
    if (auto w = payload_string(v, events::kKeyWhen); !w.empty()) {
      if (auto t = parse_rfc3339(w); t.ok()) e.when = *t;
    }
    out.push_back(std::move(e));
  }
  return out;
}

softskills::Outcome heuristic_outcome(const events::Payload* payload) {
  softskills::Outcome o;
  if (!payload) return o;
  o.success = softskills::tristate_from_name(payload_string(*payload, events::kKeyHeuristicSuccess));
  o.tags = payload_tags(*payload);
  return o;
}

// stat follows symbolic links, so a link to a file counts, while a dangling link or a directory
// does not.
bool present(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The end event has the same six keys on each path, with "" or false where one does not apply;
// curator_event_line tells failure, skip and success apart by them.
void publish_end(const CuratorHookConfig& cfg, const std::string& user, const std::string& session,
                 const std::string& summary, bool skipped, const std::string& reason, const std::string& error) {
  if (!cfg.bus) return;
  cfg.bus->emit(events::kCuratorEnd, json{{events::kKeyUserID, user},
                                          {events::kKeySessionID, session},
                                          {events::kKeySummary, summary},
                                          {events::kKeySkipped, skipped},
                                          {events::kKeyReason, reason},
                                          {events::kKeyError, error}});
}

// One run, on its own thread.
void run_pipeline(const CuratorHookConfig& cfg, const std::string& key, const std::string& user,
                  const std::string& session, const std::optional<events::Payload>& payload, bool requested) {
  const std::string audit = path::join({cfg.logs_dir, fmt::format("agent_memory_{}.md", key)});
  const std::string state_log = path::join({cfg.logs_dir, fmt::format("agent_statelog_{}.json", key)});

  // Only a requested session gets an end event here, since somebody asked for it; any other run
  // stops without an event, as it also does when the gate refuses.
  if (!present(audit) && !present(state_log)) {
    if (requested) publish_end(cfg, user, session, "", true, "no session data to learn from", "");
    return;
  }
  if (!curator_gate(state_log, requested, cfg.sub_agent_names, cfg.gate)) return;

  const events::Payload* pl = payload ? &*payload : nullptr;
  std::optional<softskills::Outcome> reflected;
  const std::vector<std::string> loaded =
      pl ? payload_strings(*pl, events::kKeyLoadedSkills) : std::vector<std::string>{};
  // Reflection needs a payload, a reflector model and at least one loaded skill. If building or
  // running it fails, that is logged, `reflected` stays empty and the curator still runs.
  if (pl && cfg.reflector_model && !loaded.empty()) {
    auto [rctx, cancel] = with_timeout(Context::background(), cfg.reflect_limit);
    std::vector<runtime::ToolPtr> extras;
    if (cfg.extra_tool) extras.push_back(cfg.extra_tool);
    Result<softskills::Outcome> got = Error("no reflection");
    auto runner = softskills::make_reflector_runner(cfg.reflector_model, extras);
    if (!runner.ok()) {
      got = Error::wrap("build reflector", runner.error());
    } else {
      got = softskills::reflect(rctx, **runner, audit, state_log, loaded, payload_tool_errors(*pl),
                                payload_strings(*pl, events::kKeyLastUserMessages),
                                payload_string(*pl, events::kKeyExplicitFeedback));
    }
    cancel();
    if (!got.ok()) {
      log::printf("reflector: skipped for session {} ({})", key, got.error().message());
    } else {
      reflected = *got;
      // The tag changes are stored before the statistics are loaded further down, so the curator
      // sees the corrected counts. A failed write is only logged, and the reflected outcome still
      // enters the merge.
      if (auto st = apply_tag_deltas(cfg.soft_skills_dir, *pl, *got); !st.ok())
        log::printf("reflector: apply tag deltas for session {}: {}", key, st.error().message());
    }
  }

  const softskills::Outcome heuristic = heuristic_outcome(pl);
  std::optional<softskills::Outcome> outcome;
  // Without a payload the curator gets a null outcome, not an empty one; with a payload but no
  // reflection the heuristic outcome stands alone.
  if (pl) outcome = reflected ? softskills::merge_outcomes(heuristic, *reflected) : heuristic;

  std::optional<softskills::Stats> stats;
  if (auto s = softskills::load_stats(cfg.soft_skills_dir); s.ok()) {
    stats = std::move(*s);
  } else {
    // Named, not left out in silence (the next change of the counts sets
    // the file aside).
    const std::string told =
        fmt::format("curator: {}; the curator runs without the skills' statistics", s.error().message());
    log::printf("{}", told);
    secrets::write_stderr(told + "\n");
  }

  // Sent only after the gate and the reflection, so a session that is skipped has no start event,
  // and a requested one without files shows an end event alone.
  if (cfg.bus) cfg.bus->emit(events::kCuratorStart, json{{events::kKeyUserID, user}, {events::kKeySessionID, session}});

  auto [cctx, cancel] = with_timeout(Context::background(), cfg.curate_limit);
  std::vector<runtime::ToolPtr> extras;
  if (cfg.extra_tool) extras.push_back(cfg.extra_tool);
  auto runner = softskills::make_curator_runner(cfg.curator_model, cfg.soft_skills_dir, cfg.sub_agent_names, extras);
  if (!runner.ok()) {
    cancel();
    log::printf("curator: build failed for session {}: {}", key, runner.error().message());
    publish_end(cfg, user, session, "", false, "", Error::wrap("curator build failed", runner.error()).message());
    return;
  }
  auto reply = softskills::curate(cctx, *runner, audit, state_log, {}, cfg.sub_agent_names,
                                  outcome ? &*outcome : nullptr, stats ? &*stats : nullptr);
  cancel();
  if (!reply.ok()) {
    log::printf("curator: run failed for session {}: {}", key, reply.error().message());
    publish_end(cfg, user, session, "", false, "", Error::wrap("curation failed", reply.error()).message());
    return;
  }
  publish_end(cfg, user, session, *reply, false, "", "");
}

}  // namespace

// Gives "" for any event but the curator's start and end. The error is looked at before `skipped`,
// so a payload with both reads as failed. The summary is trimmed first, so one of blanks gives the
// form without a summary.
std::string curator_event_line(std::string_view event, const events::Payload& payload) {
  const std::string session = payload_string(payload, events::kKeySessionID);
  if (event == events::kCuratorStart) return fmt::format("curator: started for session {}", session);
  if (event != events::kCuratorEnd) return "";
  const std::string error = payload_string(payload, events::kKeyError);
  if (!error.empty()) return fmt::format("curator: failed for session {}: {}", session, error);
  bool skipped = false;
  if (payload.is_object()) {
    auto it = payload.find(events::kKeySkipped);
    skipped = it != payload.end() && it->is_boolean() && it->get<bool>();
  }
  if (skipped)
    return fmt::format("curator: skipped session {}: {}", session, payload_string(payload, events::kKeyReason));
  std::string summary(str::trim_space(payload_string(payload, events::kKeySummary)));
  if (summary.empty()) return fmt::format("curator: finished for session {}", session);
  return fmt::format("curator: finished for session {}: {}", session, summary);
}

// A request passes at once, before the state log is looked at. Otherwise the log must be readable
// and hold a JSON object, the turns must reach gate.turns(), and then either one recorded decision
// or enough sub-agent calls will do. A "turn_count" that is missing or no integer counts as 0.
bool curator_gate(const std::string& state_log_path, bool requested, const std::vector<std::string>& sub_agent_names,
                  const CuratorGateConfig& gate) {
  if (requested) return true;
  if (state_log_path.empty()) return false;
  auto text = fs::read_config_file(state_log_path, fs::kMaxStateBytes);
  if (!text.ok()) return false;
  auto v = ruvak::json::parse(*text);
  if (!v.ok() || !v->is_object()) return false;
  int64_t turns = 0;
  if (auto it = v->find("turn_count"); it != v->end() && it->is_number_integer()) turns = it->get<int64_t>();
  if (turns < gate.turns()) return false;
  if (auto it = v->find("decisions"); it != v->end() && it->is_array() && !it->empty()) return true;
  int64_t calls = 0;
  if (auto it = v->find("tools"); it != v->end() && it->is_object()) {
    // Only tools named like a sub-agent count. With sub-agents "a" and "b" and tools {"a": 2, "b":
    // 1, "c": 9} the sum is 3, which passes a threshold of 3 but not one of 4.
    for (const auto& name : sub_agent_names) {
      auto c = it->find(name);
      if (c != it->end() && c->is_number_integer()) calls += c->get<int64_t>();
    }
  }
  return calls >= gate.sub_agent_calls();
}

// Stores only where the reflector differs from the heuristic, whose tags are taken as counted
// already. With heuristic {"a": "x", "b": "x"} and reflector {"a": "y", "b": "x", "c": "x"}, "a"
// is retagged from "x" to "y", "b" is left alone and "c" is recorded as new. A key the reflector
// omits or tags "" keeps its heuristic tag.
Status apply_tag_deltas(const std::string& dir, const events::Payload& payload, const softskills::Outcome& reflector) {
  const auto heuristic = payload_tags(payload);
  if (heuristic.empty() && reflector.tags.empty()) return ok_status();
  struct Change {
    std::string key, from, to;  // from empty: a new tag
  };
  std::vector<Change> changes;
  std::set<std::string> keys;
  for (const auto& [k, _] : heuristic) keys.insert(k);
  for (const auto& [k, _] : reflector.tags) keys.insert(k);
  for (const auto& k : keys) {
    auto r = reflector.tags.find(k);
    if (r == reflector.tags.end() || r->second.empty()) continue;
    auto h = heuristic.find(k);
    const std::string from = h == heuristic.end() ? "" : h->second;
    if (!from.empty() && from == r->second) continue;
    changes.push_back({k, from, r->second});
  }
  // With nothing to change, update_stats is not called at all.
  if (changes.empty()) return ok_status();
  return softskills::update_stats(dir, [&](softskills::Stats& s) {
    for (const auto& c : changes) {
      if (c.from.empty()) {
        s.record_tag(c.key, c.to);
      } else {
        s.retag(c.key, c.from, c.to);
      }
    }
  });
}

// Returns false when a run for the key is still going; the new one is dropped, not queued. True
// means only that the thread was started: the run may still stop at the gate or fail.
bool start_curator_run(const CuratorHookConfig& cfg, const std::string& key, const std::string& user,
                       const std::string& session, const events::Payload* payload) {
  // Read once, before the thread starts, so a mark set later does not affect this run.
  const bool requested = curate_session_requested(key);
  {
    std::lock_guard lock(in_flight_mu());
    if (!in_flight().insert(key).second) return false;
  }
  std::optional<events::Payload> copy;
  // The run outlives the caller, so the payload, like the configuration and the ids in the
  // capture, is copied.
  if (payload) copy = *payload;
  run_threads().start([cfg, key, user, session, copy = std::move(copy), requested] {
    // An exception leaving the thread's function would end the process. Catching it here also lets
    // the key be released below, without which the session could not be curated again.
    try {
      run_pipeline(cfg, key, user, session, copy, requested);
    } catch (const std::exception& e) {
      log::printf("curator: panic recovered for session {}: {}", key, e.what());
    } catch (...) {
      log::printf("curator: panic recovered for session {}: {}", key, "unknown failure");
    }
    std::lock_guard lock(in_flight_mu());
    in_flight().erase(key);
  });
  return true;
}

// Subscribes one handler for reflected sessions and one for immediate requests, both sharing a
// single constant configuration. Without a bus the list is empty. The handlers ignore a payload
// lacking either id and return once the thread is started, so the emitter does not wait for the
// curation.
std::vector<events::Subscription> register_curator_hook(CuratorHookConfig cfg) {
  std::vector<events::Subscription> subs;
  if (!cfg.bus) return subs;
  auto shared = std::make_shared<const CuratorHookConfig>(std::move(cfg));
  subs.push_back(
      shared->bus->subscribe(events::kSessionReflected, [shared](std::string_view, const events::Payload& p) {
        const std::string user = payload_string(p, events::kKeyUserID);
        const std::string session = payload_string(p, events::kKeySessionID);
        if (user.empty() || session.empty()) return;
        // The key sent with the event comes first, then the configured function, then the default
        // one. It names the files to read and is what the request mark and the running set are
        // looked up by.
        std::string key = payload_string(p, events::kKeySessionKey);
        if (key.empty())
          key = shared->session_key ? shared->session_key(user, session) : session_key(user, session, "default");
        (void)start_curator_run(*shared, key, user, session, &p);
      }));
  subs.push_back(shared->bus->subscribe(events::kCurateNow, [shared](std::string_view, const events::Payload& p) {
    const std::string user = payload_string(p, events::kKeyUserID);
    const std::string session = payload_string(p, events::kKeySessionID);
    if (user.empty() || session.empty()) return;
    // A copy, so that dropping the reflector touches this run only. No payload is passed either,
    // so the run has no outcome and changes no tags; it still has to pass the gate unless the
    // session is marked.
    CuratorHookConfig on_request = *shared;
    on_request.reflector_model = nullptr;
    const std::string key =
        shared->session_key ? shared->session_key(user, session) : session_key(user, session, "default");
    (void)start_curator_run(on_request, key, user, session, nullptr);
  }));
  return subs;
}

void wait_for_curation_runs() { run_threads().wait(); }

}  // namespace ruvak::agent
