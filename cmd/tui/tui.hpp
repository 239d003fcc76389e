// The full-screen terminal interface ("ruvak tui").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/options.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::agent {
class Manager;
}
namespace ruvak::sessions {
class Registry;
}
namespace ruvak::events {
class Bus;
}
namespace ruvak::askuser {
class Registry;
}
namespace ruvak::bg {
class SessionQueues;
}
namespace ruvak::steer {
class Store;
}
namespace ruvak::goal {
class Store;
}
namespace ruvak::scheduler {
class Scheduler;
}
namespace ruvak::tui {

// Delivers one mailbox message: the sender's registered session name (or its
// address) and the body.
using MailboxDeliver = std::function<void(const std::string& from, const std::string& text)>;

struct Config {
  std::shared_ptr<agent::Manager> manager;       // required
  std::shared_ptr<sessions::Registry> sessions;  // required
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<askuser::Registry> ask_user_registry;
  std::string user_id;   // empty: "web-user"
  std::string app_name;  // empty: "ruvak"
  std::vector<std::string> sub_agent_names;
  std::function<Status(const std::string& user, const std::string& session, const std::string& name)> register_session;
  std::function<Status(const std::string& name)> unregister_session;
  // Starts a watcher of the session's leader mailbox; returns at once.
  std::function<void(const Context& ctx, const std::string& user, const std::string& session, MailboxDeliver deliver)>
      watch_mailbox;
  std::shared_ptr<bg::SessionQueues> bg_queues;
  std::shared_ptr<steer::Store> steer_store;
  // Goal mode: an active goal is judged after each turn.
  std::shared_ptr<goal::Store> goal_store;
  // Repeating and scheduled prompts, delivered into the chat when due.
  std::shared_ptr<scheduler::Scheduler> scheduler;
  agent::Options agent_options;  // handed to the manager's reload
  double input_token_price_per_million = 0;
  double output_token_price_per_million = 0;
  double cached_input_token_price_per_million = 0;
  double cache_creation_token_price_per_million = 0;
};

// Runs the interface until the user quits, a signal arrives or `ctx` ends.
// Errors: "tui: Manager required", "tui: Sessions registry required", or the
// UI loop's own.
Status run(const Context& ctx, const Config& cfg);

}  // namespace ruvak::tui
