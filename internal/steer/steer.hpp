// Steering notes: lines the user types while a turn is running, kept per
// session until a model request takes them (drain) or the front end takes them
// back after the turn (take_pending / take_consumed).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace ruvak::steer {

// Safe for concurrent use; every operation is atomic with respect to the
// others, so each note is delivered by exactly one drain or take_pending.
class Store {
 public:
  // Appends the note, trimmed of surrounding white space, to the session's
  // pending notes. An empty session id or a blank note is ignored.
  void enqueue(std::string_view session, std::string_view note);

  // The pending notes, oldest first; they move to the consumed notes.
  std::vector<std::string> drain(std::string_view session);

  // The pending notes, oldest first, removed from the store.
  std::vector<std::string> take_pending(std::string_view session);

  // The consumed notes, oldest first, removed from the store.
  std::vector<std::string> take_consumed(std::string_view session);

  // The number of pending notes (0 for an unknown session).
  size_t pending_len(std::string_view session) const;

 private:
  struct Entry {
    std::vector<std::string> pending;
    std::vector<std::string> consumed;
  };

  mutable std::mutex mu_;
  // A session's entry exists while either list holds notes.
  std::map<std::string, Entry, std::less<>> m_;
};

// The user's session id, carried in a turn's context so that code running
// inside sub-agents (which have sessions of their own) finds the session the
// user is typing into. The front ends store it when a turn starts. An empty
// session id leaves the context as it is.
Context with_steer_session(const Context& ctx, std::string session);
// The session id stored by with_steer_session, or "" when the context holds none.
std::string steer_session_id(const Context& ctx);

}  // namespace ruvak::steer
