// Requests for new chat sessions made by squad leads through spawn_session.
//
// The tool only queues a SpawnDirective per requesting session; whoever
// creates the sessions takes them out of the queue (take).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

// One requested session.
struct SpawnDirective {
  std::string name;    // title, trimmed; may be empty
  std::string squad;   // trimmed, lower-cased; empty: the router picks
  std::string prompt;  // initial task, trimmed; empty: an idle session

  bool operator==(const SpawnDirective&) const = default;
};

// Queued directives per requesting session, in call order, at most
// kMaxSpawnPerSession each. Every operation is atomic.
class SpawnRegistry {
 public:
  static constexpr size_t kMaxSpawnPerSession = 8;

  // Appends the directive; false (nothing stored) for an empty session id or
  // a session that already holds the maximum.
  bool enqueue(const std::string& session, SpawnDirective d);
  // The session's queued directives, oldest first, removed from the queue.
  std::vector<SpawnDirective> take(const std::string& session);
  // The session's queued directives, left in place.
  std::vector<SpawnDirective> pending(const std::string& session) const;
  // Drops the session's queue.
  void forget(const std::string& session);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SpawnDirective>> queues_;
};

// The spawn_session tool over `reg` (may be null: every spawn is refused as
// over the limit). With visible squads, a non-empty squad must be one of them.
Result<runtime::ToolPtr> spawn_session_tool(std::shared_ptr<SpawnRegistry> reg,
                                            const std::vector<std::string>& visible);

}  // namespace ruvak::agent
