/*
 * Follows sub-agent calls through a lead's run and turns them into load counts and tags for the
 * soft skills they used. A start event opens an invocation in the buffer of its run id; loads and
 * tool errors are attached by agent name to the newest open invocation in every buffer; an end
 * event closes one, and the lead's texts gather beside them. The end of the run takes the buffer
 * out of the shared map and tags what was loaded. This state belongs to the bus, not to one
 * registration, and a handler changes it only when its generation is the one to act.
 */
#include "agent/subagent_loads.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/bus_share.hpp"
#include "agent/learning_signals.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::agent {

namespace {

using events::string_at;
using events::string_or_empty;

constexpr std::string_view kLoadSoftskill = "load_softskill";

// The default time point is the mark for "not ended yet", so an invocation is open exactly as long
// as its ended_at keeps that value.
bool is_zero(TimePoint t) { return t == TimePoint{}; }

// One call of a sub-agent within a lead's run.
struct Invocation {
  std::string agent;
  std::string call_id;
  TimePoint ended_at{};  // zero while open
  std::string output;
  bool has_error = false;
  std::vector<std::string> loaded;
  std::set<std::string> loaded_seen;  // "<sub-session>::<key>"
  std::vector<ToolError> tool_errors;
  std::string sub_session;  // the sub-agent's session, from its first attached load
};

// One lead run that started a sub-agent or produced lead text.
struct RunBuffer {
  // Guards the invocations and the lead's text. Handlers reach the buffer through a shared_ptr and
  // take this after the run-map mutex has been released.
  std::mutex mu;
  std::vector<Invocation> invocations;
  // One line per model response with text, in order of arrival.
  std::string leader_text;
  std::string leader_name;
};

// The sub-agent listeners of one bus.
struct SubAgentShare {
  struct Names {
    std::set<std::string, std::less<>> sub_agents;
    std::set<std::string, std::less<>> leaders;
  };
  std::mutex mu;  // the members and the run map; never held while a buffer's mutex is taken
  std::vector<std::pair<uint64_t, std::shared_ptr<const Names>>> members;
  uint64_t last_member = 0;
  std::map<std::string, std::shared_ptr<RunBuffer>> runs;
  std::mutex seen_mu;          // only for the test and insert
  std::set<std::string> seen;  // "<session>::<key>" of every counted load
  // Drops the runs and the counted loads, after which a session's earlier loads would count anew.
  // It takes seen_mu itself but not mu, so exclusion on the run map is the caller's part.
  void forget() {
    runs.clear();
    std::lock_guard<std::mutex> l(seen_mu);
    seen.clear();
  }
};

using Member = Membership<SubAgentShare>;

// One registration's view of the shared state. The methods can be const because what they change
// lives in the share. Handlers test their own names or the payload first, which needs no lock, and
// then ask the membership whether this generation should act.
struct SubAgentHook {
  std::shared_ptr<Member> member;
  std::shared_ptr<const SubAgentShare::Names> names;
  std::string root;

  SubAgentShare& share() const { return member->state(); }

  // Whether this generation handles an event about `agent` of the set
  // `which` picks; with `any`, whether it is the oldest open one.
  template <class Pick>
  bool acts(Pick which) const {
    std::lock_guard<std::mutex> l(share().mu);
    return member->acts_locked(which);
  }
  bool acts_for_sub_agent(const std::string& agent) const {
    // With an older generation for researcher and reviewer and a newer one for researcher and
    // planner, the older takes events about researcher and the newer those about planner.
    return acts([&](const SubAgentShare::Names& n) { return n.sub_agents.count(agent) > 0; });
  }

  // The run's buffer, made when missing; a buffer without a lead name takes
  // `lead` when one is given.
  std::shared_ptr<RunBuffer> buffer_for(const std::string& run, const std::string& lead) const {
    std::lock_guard<std::mutex> l(share().mu);
    auto& slot = share().runs[run];
    if (!slot) slot = std::make_shared<RunBuffer>();
    // leader_name is set here only, under the run-map mutex.
    if (slot->leader_name.empty() && !lead.empty()) slot->leader_name = lead;
    // The shared_ptr keeps the buffer alive for the caller after the lock is gone, even when the
    // run ends and its map entry is erased meanwhile.
    return slot;
  }

  // Copies the pointers so that callers can lock the buffers one after another without holding the
  // run-map mutex.
  std::vector<std::shared_ptr<RunBuffer>> all_buffers() const {
    std::lock_guard<std::mutex> l(share().mu);
    std::vector<std::shared_ptr<RunBuffer>> out;
    out.reserve(share().runs.size());
    for (const auto& [id, b] : share().runs) out.push_back(b);
    return out;
  }

  // The newest open call of `agent` in `b` (b.mu held), or null.
  static Invocation* newest_open(RunBuffer& b, const std::string& agent) {
    // Calls are appended as they start, so walking from the back meets the newest first.
    for (auto it = b.invocations.rbegin(); it != b.invocations.rend(); ++it) {
      if (it->agent == agent && is_zero(it->ended_at)) return &*it;
    }
    return nullptr;
  }

  void on_subagent_start(const events::Payload& p) const {
    const std::string* run = string_at(p, events::kKeyRunID);
    // Without a run id there is no buffer to file the call under, and no run end could ever
    // collect it.
    if (!run || run->empty()) return;
    const std::string agent = string_or_empty(p, events::kKeyAgent);
    if (!acts_for_sub_agent(agent)) return;
    auto b = buffer_for(*run, string_or_empty(p, events::kKeyCallerAgent));
    Invocation inv;
    inv.agent = agent;
    inv.call_id = string_or_empty(p, events::kKeyCallID);
    std::lock_guard<std::mutex> l(b->mu);
    b->invocations.push_back(std::move(inv));
  }

  void on_after_tool(const events::Payload& p) const {
    const std::string* tool = string_at(p, events::kKeyTool);
    if (!tool || *tool != kLoadSoftskill) return;
    const std::string agent = string_or_empty(p, events::kKeyAgent);
    // A load by an agent outside this generation's sub-agents, such as the lead's own, is not
    // counted here.
    if (names->sub_agents.count(agent) == 0) return;
    auto in = p.find(events::kKeyInput);
    if (in == p.end() || !in->is_object()) return;
    auto name_it = in->find("name");
    if (name_it == in->end() || !name_it->is_string() || name_it->get_ref<const std::string&>().empty()) return;
    if (!acts_for_sub_agent(agent)) return;

    // Sub-agent "researcher" loading "search" gives the key "researcher/search", so the same skill
    // is counted apart for each sub-agent.
    const std::string key = agent + "/" + name_it->get_ref<const std::string&>();
    const std::string session = string_or_empty(p, events::kKeySessionID);
    {
      std::lock_guard<std::mutex> l(share().seen_mu);
      // Testing and claiming are one step: the insert succeeds for the first load of a key in a
      // session, and a repeat is neither counted nor attached. The lock ends with this block, so
      // the statistics are updated outside it.
      if (!share().seen.insert(session + "::" + key).second) return;
    }
    // Set when the callback runs, which means the statistics could be read. It is what separates a
    // failed load from a failed save when the status is an error.
    bool loaded_stats = false;
    Status st = softskills::update_stats(root, [&](softskills::Stats& s) {
      loaded_stats = true;
      s.record_load(key, session, now());
    });
    if (!st.ok()) {
      if (!loaded_stats) {
        log::printf("subagent_hook: load stats: {}", st.error().message());
        return;
      }
      // A failed save is logged but does not return: the load is still attached, so the call's
      // skills can be tagged when the run ends.
      log::printf("subagent_hook: save stats: {}", st.error().message());
    }
    attach_load(agent, session, key);
  }

  // The load goes to the newest open call of the agent in every run.
  void attach_load(const std::string& agent, const std::string& session, const std::string& key) const {
    // The load is matched by agent name and not by run. If two runs each have an open researcher
    // call, both take the key, and each later tags it: one counted load, two tags.
    for (const auto& b : all_buffers()) {
      std::lock_guard<std::mutex> l(b->mu);
      Invocation* inv = newest_open(*b, agent);
      if (!inv) continue;
      if (inv->sub_session.empty()) inv->sub_session = session;
      if (inv->loaded_seen.insert(session + "::" + key).second) inv->loaded.push_back(key);
    }
  }

  void on_tool_error(const events::Payload& p) const {
    const std::string agent = string_or_empty(p, events::kKeyAgent);
    // The agent here is the one that used the failing tool. When a sub-agent itself fails as a
    // tool of "lead", the agent is "lead" and the failure is recorded by on_subagent_end instead.
    if (names->sub_agents.count(agent) == 0) return;
    if (!acts_for_sub_agent(agent)) return;
    ToolError e{string_or_empty(p, events::kKeyTool), agent, string_or_empty(p, events::kKeyError), now(), ""};
    for (const auto& b : all_buffers()) {
      std::lock_guard<std::mutex> l(b->mu);
      if (Invocation* inv = newest_open(*b, agent)) inv->tool_errors.push_back(e);
    }
  }

  void on_subagent_end(const events::Payload& p) const {
    const std::string* run = string_at(p, events::kKeyRunID);
    if (!run || run->empty()) return;
    const std::string agent = string_or_empty(p, events::kKeyAgent);
    const std::string call_id = string_or_empty(p, events::kKeyCallID);
    if (!acts_for_sub_agent(agent)) return;
    std::shared_ptr<RunBuffer> b;
    {
      std::lock_guard<std::mutex> l(share().mu);
      auto it = share().runs.find(*run);
      // Looks the run up without creating it, so an end for a run that is unknown or already
      // finished is dropped.
      if (it == share().runs.end()) return;
      b = it->second;
    }
    std::lock_guard<std::mutex> l(b->mu);
    for (auto it = b->invocations.rbegin(); it != b->invocations.rend(); ++it) {
      if (it->agent != agent || !is_zero(it->ended_at)) continue;
      // An empty id on either side matches by agent alone, which closes the newest open call. Two
      // different ids do not match: an end naming "other-call" leaves an open "c3" open.
      if (!(it->call_id == call_id || it->call_id.empty() || call_id.empty())) continue;
      it->ended_at = now();
      if (auto out = p.find(events::kKeyOutput); out != p.end() && out->is_object()) it->output = output_as_text(*out);
      // Comes after the output so that an error wins when both are present; "boom" is stored as
      // "Error: boom".
      if (const std::string* err = string_at(p, events::kKeyError); err && !err->empty()) {
        it->has_error = true;
        it->output = "Error: " + *err;
      }
      // One end event closes one call; older open calls of the same agent wait for their own.
      return;
    }
  }

  void on_after_model(const events::Payload& p) const {
    const std::string agent = string_or_empty(p, events::kKeyAgent);
    const std::string* run = string_at(p, events::kKeyRunID);
    if (names->leaders.count(agent) == 0 || !run || run->empty()) return;
    auto resp = p.find(events::kKeyResponse);
    if (resp == p.end()) return;
    const std::string text = extract_assistant_text(*resp);
    if (text.empty()) return;
    if (!acts([&](const SubAgentShare::Names& n) { return n.leaders.count(agent) > 0; })) return;
    // Creates the buffer even if the run has not started a sub-agent, so text spoken before the
    // first call is kept. A run that never starts one is dropped at its end without tags.
    auto b = buffer_for(*run, agent);
    std::lock_guard<std::mutex> l(b->mu);
    b->leader_text += text;
    // Keeps the words of two responses from running together.
    b->leader_text += '\n';
  }

  void on_run_end(const events::Payload& p) const {
    const std::string* run = string_at(p, events::kKeyRunID);
    if (!run || run->empty()) return;
    std::shared_ptr<RunBuffer> b;
    {
      std::lock_guard<std::mutex> l(share().mu);
      // The test accepts any set of names, so the oldest open generation ends every run, including
      // runs whose calls a newer one recorded. Checking and erasing under one lock lets a single
      // handler take the buffer.
      if (!member->acts_locked([](const SubAgentShare::Names&) { return true; })) return;
      auto it = share().runs.find(*run);
      if (it == share().runs.end()) return;
      b = std::move(it->second);
      share().runs.erase(it);
    }
    // Another handler may have fetched this buffer before it left the map; the lock waits until
    // that handler has finished writing.
    std::lock_guard<std::mutex> l(b->mu);
    if (!b->invocations.empty()) process_run_buffer(*b);
  }

  // Tags the skills of every call of the finished run (b.mu held).
  void process_run_buffer(RunBuffer& b) const {
    // Orders the calls by when they ended. Calls that never ended keep the zero time and come
    // first, and equal times keep the order in which the calls started.
    std::stable_sort(b.invocations.begin(), b.invocations.end(),
                     [](const Invocation& x, const Invocation& y) { return x.ended_at < y.ended_at; });
    std::map<std::string, int> totals;
    // The totals must be complete before the next loop. With two researcher calls the total is 2:
    // the first has a running count of 1, below 2, and is retried; the second reaches 2 and is
    // not.
    for (const auto& inv : b.invocations) ++totals[inv.agent];
    std::map<std::string, int> running;
    std::vector<std::pair<std::string, std::string>> counted;
    for (const auto& inv : b.invocations) {
      // A later call of the same sub-agent in this run means this one was retried.
      const bool retried = ++running[inv.agent] < totals[inv.agent];
      for (auto& [key, tag] :
           tag_sub_agent_call(inv.agent, inv.loaded, inv.tool_errors, inv.output, retried, b.leader_text)) {
        if (!key.empty()) counted.emplace_back(key, tag);
      }
    }
    // Calls that loaded no skill leave nothing to record, so the statistics are not touched.
    if (counted.empty()) return;
    bool loaded_stats = false;
    // All tags of the run go into one update, so they share one read and one write of the
    // statistics.
    Status st = softskills::update_stats(root, [&](softskills::Stats& s) {
      loaded_stats = true;
      for (const auto& [key, tag] : counted) s.record_tag(key, tag);
    });
    if (!st.ok()) {
      if (loaded_stats) {
        log::printf("subagent_hook: save stats at run_end: {}", st.error().message());
      } else {
        log::printf("subagent_hook: load stats at run_end: {}", st.error().message());
      }
    }
  }
};

}  // namespace

std::string output_as_text(const nlohmann::json& output) {
  if (!output.is_object()) return "";
  // The order is the precedence, and an empty string passes to the next key: an empty "result"
  // beside "summary" of "s" gives "s".
  for (const char* k : {"result", "text", "output", "summary"}) {
    auto it = output.find(k);
    if (it != output.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  std::string all;
  // The default nlohmann object iterates in key order, so the joined text does not depend on
  // insertion order. Values " one" under a and "two " under c join to " one two  " and trim to
  // "one two"; numbers and nested values are skipped.
  for (const auto& [k, v] : output.items()) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      all += v.get_ref<const std::string&>();
      all += ' ';
    }
  }
  return std::string(str::trim_space(all));
}

std::string extract_assistant_text(const nlohmann::json& response) {
  if (response.is_string()) return response.get<std::string>();
  if (!response.is_object()) return "";
  auto content = response.find("content");
  if (content == response.end() || !content->is_object()) return "";
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return "";
  std::string text;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    auto t = part.find("text");
    // Parts are joined without a separator, and parts without a text string, such as function
    // calls, add nothing: "a", a function call and "b" give "ab".
    if (t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
  }
  return text;
}

std::vector<events::Subscription> register_sub_agent_load_hook(const std::shared_ptr<events::Bus>& bus,
                                                               const std::string& root,
                                                               const std::vector<std::string>& sub_agents,
                                                               const std::vector<std::string>& leaders) {
  if (!bus) return {};
  auto names = std::make_shared<SubAgentShare::Names>();
  for (const auto& n : sub_agents) {
    if (!n.empty()) names->sub_agents.insert(n);
  }
  // Sub-agents are required, leaders are not: with no leader names the hook still counts loads but
  // collects no lead text.
  if (names->sub_agents.empty()) return {};
  for (const auto& n : leaders) {
    if (!n.empty()) names->leaders.insert(n);
  }
  auto hook = std::make_shared<SubAgentHook>();
  hook->names = names;
  // The names go to the membership as well, because other generations on this bus have to see them
  // when deciding which one acts.
  hook->member = std::make_shared<Member>(BusShared<SubAgentShare>::of(bus), names);
  hook->root = root;

  std::vector<events::Subscription> subs;
  auto on = [&](const char* event, void (SubAgentHook::*fn)(const events::Payload&) const) {
    // Each handler holds the hook by shared_ptr, so the hook and its membership last until the
    // last of the handlers is gone.
    subs.push_back(bus->subscribe(event, [hook, fn](std::string_view, const events::Payload& p) { (*hook.*fn)(p); }));
  };
  on(events::kAfterTool, &SubAgentHook::on_after_tool);
  on(events::kToolError, &SubAgentHook::on_tool_error);
  on(events::kSubagentStart, &SubAgentHook::on_subagent_start);
  on(events::kSubagentEnd, &SubAgentHook::on_subagent_end);
  on(events::kAfterModel, &SubAgentHook::on_after_model);
  on(events::kRunEnd, &SubAgentHook::on_run_end);
  return subs;
}

}  // namespace ruvak::agent
