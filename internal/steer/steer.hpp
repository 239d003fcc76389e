// Steering notes: lines the user types while a turn is running, kept per
// session until a model request takes them (Drain) or the front end takes them
// back after the turn (TakePending / TakeConsumed).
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
// others, so each note is delivered by exactly one Drain or TakePending.
class Store {
 public:
  // Appends the note, trimmed of surrounding white space, to the session's
  // pending notes. An empty session id or a blank note is ignored.
  void Enqueue(std::string_view session, std::string_view note);

  // The pending notes, oldest first; they move to the consumed notes.
  std::vector<std::string> Drain(std::string_view session);

  // The pending notes, oldest first, removed from the store.
  std::vector<std::string> TakePending(std::string_view session);

  // The consumed notes, oldest first, removed from the store.
  std::vector<std::string> TakeConsumed(std::string_view session);

  // The number of pending notes (0 for an unknown session).
  size_t PendingLen(std::string_view session) const;

 private:
  struct Entry {
    std::vector<std::string> pending;
    std::vector<std::string> consumed;
  };

  mutable std::mutex mu_;
  // A session's entry exists while either list holds notes.
  std::map<std::string, Entry, std::less<>> m_;
};

std::shared_ptr<Store> New();

// The user's session id, carried in a turn's context so that code running
// inside sub-agents (which have sessions of their own) finds the session the
// user is typing into. The front ends store it when a turn starts.
Context WithSteerSession(const Context& ctx, std::string session);
// The session id stored by WithSteerSession, or "" when the context holds none.
std::string SteerSessionID(const Context& ctx);

}  // namespace ruvak::steer
