// Goal mode: a completion condition per session that the front ends keep
// working towards, one continuation turn after another, until a judge finds
// it met or the turn cap is reached. Goals live in memory only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timeutil.hpp"

namespace ruvak::goal {

// Longest condition kept, in code points.
inline constexpr size_t kMaxConditionLen = 4000;
// The turn cap when RUVAK_GOAL_MAX_TURNS gives none.
inline constexpr int kDefaultMaxTurns = 30;

struct Goal {
  std::string condition;  // cleaned; empty for "no goal"
  TimePoint set_at{};
  int turns = 0;            // continuation turns recorded
  std::string last_reason;  // the judge's latest non-blank reason
  bool achieved = false;
  TimePoint achieved_at{};

  bool active() const { return !condition.empty() && !achieved; }
  // Time spent on the goal: up to achieved_at once achieved, else up to `now`.
  Duration duration(TimePoint now = ruvak::now()) const;
};

// The goals of all sessions; every operation is atomic and hands out copies.
class Store {
 public:
  using Clock = std::function<TimePoint()>;
  explicit Store(Clock clock = {});

  // Cleans the condition and starts a fresh active goal for the session,
  // replacing any previous one. False (nothing stored) for an empty session
  // or a blank condition.
  std::pair<Goal, bool> set(std::string_view session, std::string_view condition);
  std::optional<Goal> get(std::string_view session) const;
  // Counts one continuation turn of an active goal and keeps a non-blank
  // reason; the new count, or 0 when the session has no active goal.
  int record_turn(std::string_view session, std::string_view reason);
  // Marks an active goal achieved; nothing for no goal or an achieved one.
  std::optional<Goal> mark_achieved(std::string_view session, std::string_view reason);
  // True when the session's active goal has used max_turns() turns.
  bool cap_reached(std::string_view session) const;
  bool clear(std::string_view session);

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Goal, std::less<>> goals_;
};

// The turn cap: RUVAK_GOAL_MAX_TURNS when it is a whole number above 0,
// else kDefaultMaxTurns. Read once per process.
int max_turns();
// The same rule over a raw value.
int parse_max_turns(std::string_view raw);

// The prompt of a continuation turn.
std::string directive(std::string_view condition, std::string_view feedback);

// "clear", "stop", "off", "reset", "none" or "cancel", ignoring case and
// surrounding white space.
bool is_clear_alias(std::string_view text);
// True when the text asks for the goal's status instead of setting one: the
// word "status", ignoring case and surrounding white space.
bool is_status_word(std::string_view text);

// Trimmed and cut to kMaxConditionLen code points (then trimmed again).
std::string clean_condition(std::string_view text);

}  // namespace ruvak::goal
