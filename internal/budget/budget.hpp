// The turn budget: tool calls and tokens of one user turn of a session, and
// the tool calls of each agent against its own cap.
//
// A session is metered only while the store holds a turn record for it: the
// front ends begin one when a turn starts and forget it when the turn ends.
// Every operation on a session without a record does nothing and gives its
// "no" answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ruvak::budget {

struct Limits {
  int max_tool_calls = 0;  // 0 or less: no limit
  int64_t max_tokens = 0;  // 0 or less: no limit
  // Lower-case agent name to that agent's own tool-call cap (0 or less: no
  // cap); absent when no agent has one.
  std::optional<std::map<std::string, int>> per_agent;

  // No tool-call limit, no token limit and no per-agent cap.
  bool unlimited() const;
};

// What the user answered to the budget question.
enum class Decision { Stop, Continue, NoLimit };

// Asked once a limit is exceeded, with the turn's tool calls, tokens, the
// number of earlier extensions and the limits in force.
using AskFunc = std::function<Decision(int tool_calls, int64_t tokens, int grants, const Limits& limits)>;

// The answer of charge_agent.
struct AgentCharge {
  bool over = false;
  int excess = 0;  // calls above the cap
};

class Store {
 public:
  // Starts metering the session's turn (replacing a record it may hold):
  // `limits` are in force, and each "Continue" raises the tool-call and token
  // limits by those of `grant`. An empty session id is ignored.
  void begin(std::string_view session, Limits limits, Limits grant);
  // Ends the session's turn; its record is gone.
  void forget(std::string_view session);
  // Whether the session has a turn record.
  bool metered(std::string_view session) const;

  // Counts a tool call of `agent` against its cap. No agent name or no cap:
  // nothing happens.
  AgentCharge charge_agent(std::string_view session, std::string_view agent);
  // Calls counted for `agent` (capped agents only).
  int agent_calls(std::string_view session, std::string_view agent) const;
  // Adds n (when above 0) to the turn's tokens.
  void add_tokens(std::string_view session, int64_t n);
  // Counts one tool call and answers whether it must be refused (the turn is
  // halted). Over a limit, `ask` is asked (one question per turn at a time);
  // without it the turn halts.
  bool gate(std::string_view session, const AskFunc& ask);
  // Whether the user (or a failed question) stopped the session's turn.
  bool halted(std::string_view session) const;
  // Counts a call refused after the halt and returns how many there were.
  int note_refused(std::string_view session);

 private:
  struct Turn;
  std::shared_ptr<Turn> find(std::string_view session) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Turn>, std::less<>> m_;
};

// Token counts for people: "999", "2k", "1.0M" (halves go to the even
// neighbour).
std::string human_tokens(int64_t n);

// The Markdown text of the budget question.
std::string budget_prompt(int tool_calls, int64_t tokens, int grants, const Limits& limits);

}  // namespace ruvak::budget
