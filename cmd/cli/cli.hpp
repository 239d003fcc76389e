// The line front end: one-shot turns from a prompt or from piped standard
// input, carried through the router and the squads it picks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::agent {
class Manager;
}
namespace ruvak::runtime {
class Runner;
}
namespace ruvak::events {
class Bus;
}
namespace ruvak::askuser {
class Registry;
}
namespace ruvak::steer {
class Store;
}

namespace ruvak::cli {

// Writes to a stream; the process's standard streams when unset.
using Writer = std::function<void(std::string_view)>;

struct Config {
  std::shared_ptr<runtime::Runner> Runner;  // used only without a Manager
  std::shared_ptr<agent::Manager> Manager;
  std::string Squad;  // where a new conversation starts
  std::shared_ptr<events::Bus> Bus;
  std::shared_ptr<askuser::Registry> AskUserRegistry;
  std::shared_ptr<steer::Store> SteerStore;
  std::string UserID, SessionID, AppName, Prompt;
  Writer Stdout, Stderr;
  int StdinFd = -1;  // -1: the process's standard input
};

// The line front end's entry: settles defaults, installs the terminal asker,
// takes the prompt (or the whole of a piped standard input) and runs one turn.
Status Run(const Context& ctx, Config cfg);

// What runTurn returns: the squad that answered, the text of all hops.
struct TurnResult {
  std::string Squad;
  std::string Text;
  Status Err;
};

// One user turn through the routing loop, printed as it arrives.
TurnResult runTurn(const Context& ctx, const std::string& prompt, bool interactive, const std::string& squad,
                   const Config& cfg);

// A context that ends when the process receives SIGINT or SIGTERM; call the
// returned function to stop watching (restores the default actions).
std::pair<Context, std::function<void()>> WithSignalCancel(const Context& parent);

}  // namespace ruvak::cli
