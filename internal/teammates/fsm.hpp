// The teammate tools of a squad lead: teammate_ask, teammate_tell,
// teammate_check and teammate_list, owned by one Agent per lead with a small
// state machine that keeps it from asking twice at once. The Agent is shared
// by every session that runs the squad.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/teammates/mailbox.hpp"

namespace ruvak::runtime {
class Tool;
class ToolContext;
}  // namespace ruvak::runtime

namespace ruvak::teammates {

enum class AgentState { Idle = 0, Requesting = 1, Waiting = 2, Responding = 3 };

// "IDLE", "REQUESTING", "WAITING", "RESPONDING"; "UNKNOWN" for other values.
std::string_view state_text(AgentState s);

// The mailbox address of an agent of a user's session.
using NameFunc =
    std::function<std::string(std::string_view user_id, std::string_view session_id, std::string_view agent)>;

inline constexpr Duration kAskTimeout = std::chrono::seconds(30);
inline constexpr Duration kCheckTimeout = std::chrono::seconds(1);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // `registry` and `name_func` may be null.
  Agent(std::string name, std::shared_ptr<Backend> backend, NameFunc name_func,
        std::shared_ptr<SessionRegistry> registry, bool suppress_inbox_polling = false);

  const std::string& name() const { return name_; }
  AgentState state() const;

  // The tools in order: teammate_ask, teammate_tell, teammate_check (left
  // out when inbox polling is suppressed), teammate_list. The agent must be
  // owned by a shared_ptr.
  std::vector<std::shared_ptr<runtime::Tool>> tools();

  // A registered session name gives its address; any other name is an
  // agent of the caller's own session (the name itself without a session).
  std::string resolve_name(const runtime::ToolContext* tc, const std::string& name) const;

  // Error: "illegal transition A → B".
  Status transition(AgentState to);

  // Sends the question and waits for the first message of the own mailbox:
  // "[from] body", or "(no reply: timed out)".
  Result<std::string> ask_with(const Context& ctx, const std::string& own, const std::string& target,
                               const std::string& question, Duration limit);
  Result<std::optional<Message>> check_with(const Context& ctx, const std::string& own, Duration limit);
  Status tell_with(const Context& ctx, const std::string& own, const std::string& target, const std::string& body);

 private:
  const std::string name_;
  std::shared_ptr<Backend> backend_;
  NameFunc name_func_;
  std::shared_ptr<SessionRegistry> registry_;
  const bool suppress_inbox_polling_;
  mutable std::mutex mu_;
  AgentState state_ = AgentState::Idle;
};

}  // namespace ruvak::teammates
