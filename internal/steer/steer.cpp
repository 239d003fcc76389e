/*
 * Keeps notes per session in two lists behind one mutex, and carries a session id through a
 * Context. A note enters pending through enqueue and leaves through take_pending, or through
 * drain, which also copies it to consumed, where it stays until take_consumed collects it.
 */
#include "internal/steer/steer.hpp"

#include "base/strings.hpp"

namespace ruvak::steer {

namespace {
const ContextKey<std::string> kSteerSessionKey{"steer.session"};
}  // namespace

Context with_steer_session(const Context& ctx, std::string session) {
  if (session.empty()) return ctx;
  return ctx.with_value(kSteerSessionKey, std::move(session));
}

std::string steer_session_id(const Context& ctx) {
  const std::string* s = ctx.value(kSteerSessionKey);
  return s ? *s : std::string();
}

void Store::enqueue(std::string_view session, std::string_view note) {
  note = str::trim_space(note);
  if (session.empty() || note.empty()) return;
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  // The lookup above works on the string_view itself, through std::less<>; an owned key is built
  // only when an entry has to be made.
  if (it == m_.end()) it = m_.emplace(std::string(session), Entry{}).first;
  it->second.pending.emplace_back(note);
}

std::vector<std::string> Store::drain(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  if (it == m_.end() || it->second.pending.empty()) return {};
  Entry& e = it->second;
  std::vector<std::string> out = std::move(e.pending);
  // A moved-from vector has unspecified contents, so it is cleared before new notes can be
  // appended.
  e.pending.clear();
  e.consumed.insert(e.consumed.end(), out.begin(), out.end());
  return out;
}

std::vector<std::string> Store::take_pending(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  if (it == m_.end() || it->second.pending.empty()) return {};
  std::vector<std::string> out = std::move(it->second.pending);
  it->second.pending.clear();
  // Drained notes may still wait in consumed, and erasing the entry would lose them.
  if (it->second.consumed.empty()) m_.erase(it);
  return out;
}

std::vector<std::string> Store::take_consumed(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  if (it == m_.end() || it->second.consumed.empty()) return {};
  std::vector<std::string> out = std::move(it->second.consumed);
  it->second.consumed.clear();
  if (it->second.pending.empty()) m_.erase(it);
  return out;
}

size_t Store::pending_len(std::string_view session) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  return it == m_.end() ? 0 : it->second.pending.size();
}

}  // namespace ruvak::steer
