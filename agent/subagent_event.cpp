/*
 * Turns tool events on a bus into start and end events for the tools that are sub-agents, and
 * emits them on the same bus. Each of the three handlers looks the tool name up in a shared name
 * set, locks its weak bus pointer and copies a fixed list of keys into the outgoing payload.
 * Nothing is remembered between events, so a start and its end are matched by the call id they
 * carry, not by state kept here.
 */
#include "agent/subagent_event.hpp"

#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/events/vocabulary.hpp"

namespace ruvak::agent {

namespace {

using Names = std::shared_ptr<const std::set<std::string, std::less<>>>;

// The sub-agent a tool event is about, or null for any other tool.
const std::string* sub_agent_of(const Names& names, const events::Payload& p) {
  auto it = p.find(events::kKeyTool);
  if (it == p.end() || !it->is_string()) return nullptr;
  const auto& tool = it->get_ref<const std::string&>();
  if (tool.empty() || names->count(tool) == 0) return nullptr;
  // Points into the payload itself, so it is good only while that payload lives; the handlers use
  // it before they return.
  return &tool;
}

// agent, the listed keys copied (null when absent), caller_agent when the
// source's agent is a string.
events::Payload boundary_payload(const std::string& agent, const events::Payload& src,
                                 std::initializer_list<const char*> keys) {
  events::Payload out = nlohmann::json::object();
  out[events::kKeyAgent] = agent;
  for (const char* k : keys) {
    auto it = src.find(k);
    out[k] = it == src.end() ? nlohmann::json() : *it;
  }
  // The agent key changes meaning between the two payloads: in the source it names the agent that
  // used the tool, in the result the sub-agent. Agent "lead" with tool "researcher" becomes agent
  // "researcher" and caller_agent "lead".
  if (auto it = src.find(events::kKeyAgent); it != src.end() && it->is_string()) {
    out[events::kKeyCallerAgent] = *it;
  }
  return out;
}

}  // namespace

std::vector<events::Subscription> register_sub_agent_boundary(const std::shared_ptr<events::Bus>& bus,
                                                              const std::vector<std::string>& names) {
  if (!bus || names.empty()) return {};
  auto set = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& n : names) {
    if (!n.empty()) set->insert(n);
  }
  if (set->empty()) return {};
  // Shared as const by all three handlers, and no longer changed once they are subscribed, so
  // lookups need no lock.
  Names known = set;
  // The handlers hold the bus weakly: the subscriptions live on the bus itself.
  std::weak_ptr<events::Bus> weak = bus;

  std::vector<events::Subscription> subs;
  subs.push_back(bus->subscribe(events::kBeforeTool, [known, weak](std::string_view, const events::Payload& p) {
    const std::string* agent = sub_agent_of(known, p);
    auto b = weak.lock();
    if (!agent || !b) return;
    b->emit(events::kSubagentStart, boundary_payload(*agent, p,
                                                     {events::kKeyUserID, events::kKeySessionID, events::kKeyInput,
                                                      events::kKeyCallID, events::kKeyRunID}));
  }));
  subs.push_back(bus->subscribe(events::kAfterTool, [known, weak](std::string_view, const events::Payload& p) {
    const std::string* agent = sub_agent_of(known, p);
    auto b = weak.lock();
    if (!agent || !b) return;
    // A failed call publishes "tool_error" and then "after_tool" without
    // output; its end was announced with the error already.
    if (auto out = p.find(events::kKeyOutput); out == p.end() || out->is_null()) return;
    b->emit(events::kSubagentEnd,
            boundary_payload(*agent, p,
                             {events::kKeyUserID, events::kKeySessionID, events::kKeyInput, events::kKeyOutput,
                              events::kKeyDuration, events::kKeyCallID, events::kKeyRunID}));
  }));
  subs.push_back(bus->subscribe(events::kToolError, [known, weak](std::string_view, const events::Payload& p) {
    const std::string* agent = sub_agent_of(known, p);
    auto b = weak.lock();
    if (!agent || !b) return;
    // The end of a failed call carries the error in place of output and duration, which lets a
    // subscriber tell the two kinds of end apart by their keys.
    b->emit(events::kSubagentEnd, boundary_payload(*agent, p,
                                                   {events::kKeyUserID, events::kKeySessionID, events::kKeyInput,
                                                    events::kKeyError, events::kKeyCallID, events::kKeyRunID}));
  }));
  return subs;
}

}  // namespace ruvak::agent
