/*
 * Keeps one completion goal per session and supplies the text helpers around it: cleaning a
 * condition, recognising control words, and wording the message that sends work onward. A goal is
 * set, gathers turns and reasons while active, and is then marked achieved or cleared. Store
 * methods take the mutex before touching the map and return copies, so callers hold no reference
 * into it.
 */
#include "internal/goal/goal.hpp"

#include <array>
#include <charconv>

#include "base/env.hpp"
#include "base/strings.hpp"

namespace ruvak::goal {

// The time freezes once the goal is achieved: set at 10s and achieved at 25s, it stays 15s
// whatever now_at is. A goal that was never set gives zero.
Duration Goal::duration(TimePoint now_at) const {
  if (set_at == TimePoint{}) return Duration::zero();
  if (achieved && achieved_at != TimePoint{}) return achieved_at - set_at;
  return now_at - set_at;
}

Store::Store(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return ruvak::now(); })) {}

std::pair<Goal, bool> Store::set(std::string_view session, std::string_view condition) {
  std::string cleaned = clean_condition(condition);
  TimePoint at = clock_();
  if (session.empty() || cleaned.empty()) return {Goal{}, false};
  Goal g;
  g.condition = std::move(cleaned);
  g.set_at = at;
  std::lock_guard<std::mutex> l(mu_);
  // Replaces the session's whole record, so turns and reasons of an earlier goal are not carried
  // over.
  goals_.insert_or_assign(std::string(session), g);
  return {g, true};
}

std::optional<Goal> Store::get(std::string_view session) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = goals_.find(session);
  if (it == goals_.end()) return std::nullopt;
  return it->second;
}

int Store::record_turn(std::string_view session, std::string_view reason) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = goals_.find(session);
  if (it == goals_.end() || !it->second.active()) return 0;
  Goal& g = it->second;
  g.turns++;
  std::string_view r = str::trim_space(reason);
  // A blank reason leaves the previous one in place, though the turn still counts.
  if (!r.empty()) g.last_reason = std::string(r);
  return g.turns;
}

std::optional<Goal> Store::mark_achieved(std::string_view session, std::string_view reason) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = goals_.find(session);
  if (it == goals_.end() || !it->second.active()) return std::nullopt;
  Goal& g = it->second;
  g.achieved = true;
  // The clock runs with the mutex held here, so a supplied clock must not call back into the
  // Store.
  g.achieved_at = clock_();
  std::string_view r = str::trim_space(reason);
  if (!r.empty()) g.last_reason = std::string(r);
  return g;
}

bool Store::cap_reached(std::string_view session) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = goals_.find(session);
  // With a cap of 3 this turns true once the third turn is recorded, not on a fourth.
  return it != goals_.end() && it->second.active() && it->second.turns >= max_turns();
}

bool Store::clear(std::string_view session) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = goals_.find(session);
  if (it == goals_.end()) return false;
  goals_.erase(it);
  return true;
}

int parse_max_turns(std::string_view raw) {
  std::string_view s = str::trim_space(raw);
  // from_chars accepts no leading plus, so one is removed: "+25" gives 25, while "++25" still
  // fails and gives the default.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number, so "12x" falls back to the default, as do zero and negatives.
  // The upper bound keeps the cast to int from overflowing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n <= 0 || n > 1'000'000'000) {
    return kDefaultMaxTurns;
  }
  return static_cast<int>(n);
}

int max_turns() {
  // Read once, so changing the variable later in the run has no effect.
  static const int cap = parse_max_turns(env::lookup_trimmed("RUVAK_GOAL_MAX_TURNS"));
  return cap;
}

std::string directive(std::string_view condition, std::string_view feedback) {
  std::string out =
      "[Goal check] The completion condition is NOT yet satisfied. Keep working toward it.\n\n"
      "Condition:\n";
  out += str::trim_space(condition);
  std::string_view fb = str::trim_space(feedback);
  if (!fb.empty()) {
    out += "\n\nEvaluator feedback (why it is not met yet):\n";
    out += fb;
  }
  out +=
      "\n\nContinue the work. When you believe the condition holds, make the evidence explicit in your reply "
      "(e.g. show the passing test output or the clean status) so it can be verified.";
  return out;
}

bool is_clear_alias(std::string_view text) {
  static const std::array<std::string_view, 6> kWords = {"clear", "stop", "off", "reset", "none", "cancel"};
  // The whole text must match: " Stop " clears, "stop the server" does not.
  std::string w = str::to_lower(str::trim_space(text));
  for (auto k : kWords)
    if (w == k) return true;
  return false;
}

bool is_status_word(std::string_view text) { return str::to_lower(str::trim_space(text)) == "status"; }

std::string clean_condition(std::string_view text) {
  std::string_view t = str::trim_space(text);
  size_t count = 0, i = 0;
  // Counts characters while `i` advances in bytes, so the cut falls between characters and not
  // inside a multibyte one.
  while (i < t.size() && count < kMaxConditionLen) {
    size_t w = 1;
    str::decode_rune(t, i, w);
    i += w;
    count++;
  }
  // Text of exactly the maximum length is returned whole; a cut one is trimmed again, as it may
  // now end in a space.
  if (i >= t.size()) return std::string(t);
  return std::string(str::trim_space(t.substr(0, i)));
}

}  // namespace ruvak::goal
