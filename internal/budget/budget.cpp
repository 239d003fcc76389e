/*
 * Counts tool calls, tokens and per-agent calls for a session's current turn and decides when that
 * turn must stop. begin installs a fresh Turn; the other methods look it up through find and work
 * on it under its own mutex, taken after the store's map mutex is released. Added tokens are
 * merely counted: it is gate, called per tool call, that compares the totals with the limits and
 * asks for a decision once one is passed. A session without a Turn is unmetered and gate lets its
 * calls through.
 */
#include "internal/budget/budget.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ruvak::budget {

bool Limits::unlimited() const { return max_tool_calls <= 0 && max_tokens <= 0 && (!per_agent || per_agent->empty()); }

struct Store::Turn {
  std::mutex mu;
  int tool_calls = 0;
  int64_t tokens = 0;
  std::map<std::string, int, std::less<>> agents;
  Limits limits;
  Limits grant;
  int grants = 0;
  bool halted = false;
  bool unlimited = false;
  int refused_after_halt = 0;
  // Held while a decision is being asked for, so that one question at a time is open per turn. It
  // is taken before mu, not while mu is held.
  std::mutex ask_mu;

  // Under mu.
  bool exceeded() const {
    // Strictly above: with a cap of 3 the third call passes and the fourth exceeds. A cap of zero
    // or less means no limit.
    if (limits.max_tool_calls > 0 && tool_calls > limits.max_tool_calls) return true;
    if (limits.max_tokens > 0 && tokens > limits.max_tokens) return true;
    return false;
  }
};

void Store::begin(std::string_view session, Limits limits, Limits grant) {
  if (session.empty()) return;
  auto t = std::make_shared<Turn>();
  t->limits = std::move(limits);
  t->grant = std::move(grant);
  std::lock_guard<std::mutex> l(mu_);
  // A thread still working on the replaced Turn keeps it alive through its shared_ptr; what it
  // charges there does not reach the new one.
  m_[std::string(session)] = std::move(t);
}

void Store::forget(std::string_view session) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = m_.find(session); it != m_.end()) m_.erase(it);
}

bool Store::metered(std::string_view session) const { return find(session) != nullptr; }

std::shared_ptr<Store::Turn> Store::find(std::string_view session) const {
  if (session.empty()) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(session);
  return it == m_.end() ? nullptr : it->second;
}

AgentCharge Store::charge_agent(std::string_view session, std::string_view agent) {
  if (agent.empty()) return {};
  auto t = find(session);
  if (!t) return {};
  std::lock_guard<std::mutex> l(t->mu);
  if (!t->limits.per_agent) return {};
  auto cap_it = t->limits.per_agent->find(std::string(agent));
  if (cap_it == t->limits.per_agent->end() || cap_it->second <= 0) return {};
  int cap = cap_it->second;
  auto it = t->agents.find(agent);
  if (it == t->agents.end()) it = t->agents.emplace(std::string(agent), 0).first;
  int count = ++it->second;
  // The count rises past the cap too, so the overrun grows: with a cap of 2 the third call reports
  // 1 over and the fourth 2. Agents without a positive cap return earlier and are not counted.
  if (count > cap) return {true, count - cap};
  return {};
}

int Store::agent_calls(std::string_view session, std::string_view agent) const {
  auto t = find(session);
  if (!t) return 0;
  std::lock_guard<std::mutex> l(t->mu);
  auto it = t->agents.find(agent);
  return it == t->agents.end() ? 0 : it->second;
}

void Store::add_tokens(std::string_view session, int64_t n) {
  if (n <= 0) return;
  auto t = find(session);
  if (!t) return;
  std::lock_guard<std::mutex> l(t->mu);
  t->tokens += n;
}

bool Store::halted(std::string_view session) const {
  auto t = find(session);
  if (!t) return false;
  std::lock_guard<std::mutex> l(t->mu);
  return t->halted;
}

int Store::note_refused(std::string_view session) {
  auto t = find(session);
  if (!t) return 0;
  std::lock_guard<std::mutex> l(t->mu);
  return ++t->refused_after_halt;
}

bool Store::gate(std::string_view session, const AskFunc& ask) {
  auto t = find(session);
  if (!t) return false;
  {
    std::lock_guard<std::mutex> l(t->mu);
    if (t->halted) return true;
    ++t->tool_calls;
    if (t->unlimited || !t->exceeded()) return false;
  }
  // mu is free by now, so other threads can add tokens while ask waits for an answer. ask must not
  // call gate for the same session: the nested call could wait for ask_mu, which its own thread
  // holds.
  std::lock_guard<std::mutex> ask_lock(t->ask_mu);
  int calls = 0;
  int64_t tokens = 0;
  int grants = 0;
  Limits limits;
  {
    std::lock_guard<std::mutex> l(t->mu);
    // Checked again because another thread may have settled the matter while this one waited for
    // ask_mu: a stop refuses this call too, and a grant may already cover it.
    if (t->halted) return true;
    if (t->unlimited || !t->exceeded()) return false;
    calls = t->tool_calls;
    tokens = t->tokens;
    grants = t->grants;
    limits = t->limits;
  }
  Decision d = ask ? ask(calls, tokens, grants, limits) : Decision::Stop;
  std::lock_guard<std::mutex> l(t->mu);
  switch (d) {
    case Decision::Continue:
      // A grant raises the limits and leaves the counts: at 11 calls with a limit of 10 and a
      // grant of 10, the limit becomes 20 and call 21 is the next to exceed it.
      t->limits.max_tool_calls += t->grant.max_tool_calls;
      t->limits.max_tokens += t->grant.max_tokens;
      ++t->grants;
      return false;
    case Decision::NoLimit:
      t->unlimited = true;
      ++t->grants;
      return false;
    case Decision::Stop: break;
  }
  t->halted = true;
  return true;
}

std::string human_tokens(int64_t n) {
  // Rounding to the nearest with halves to the even neighbour.
  auto rounded = [](double v, int places) {
    double scale = std::pow(10.0, places);
    // Under the default rounding mode 2500 becomes 2k, 3500 becomes 4k and 1250000 becomes 1.2M.
    return std::nearbyint(v * scale) / scale;
  };
  if (n > 999'999) return fmt::format("{:.1f}M", rounded(static_cast<double>(n) / 1e6, 1));
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.0f}k", rounded(static_cast<double>(n) / 1e3, 0));
}

std::string budget_prompt(int tool_calls, int64_t tokens, int grants, const Limits& limits) {
  std::string out = "**This turn has hit its budget.**\n\n";
  out += fmt::format("- Tool calls: **{}**", tool_calls);
  if (limits.max_tool_calls > 0) out += fmt::format(" / {}", limits.max_tool_calls);
  out += fmt::format("\n- Tokens: **{}**", human_tokens(tokens));
  if (limits.max_tokens > 0) out += " / " + human_tokens(limits.max_tokens);
  out += "\n";
  if (grants > 0) out += fmt::format("\n_You have already extended this turn {} time(s)._\n", grants);
  out += "\nStopping keeps everything gathered so far \u2014 the agent answers with what it has.";
  return out;
}

}  // namespace ruvak::budget
