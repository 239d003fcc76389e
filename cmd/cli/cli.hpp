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
namespace ruvak::bg {
class SessionQueues;
}
namespace ruvak::goal {
class Store;
}
namespace ruvak::scheduler {
class Scheduler;
}

namespace ruvak::cli {

class TerminalInput;

// Writes to a stream; the process's standard streams when unset.
using Writer = std::function<void(std::string_view)>;

struct Config {
  std::shared_ptr<runtime::Runner> runner;  // used only without a manager
  std::shared_ptr<agent::Manager> manager;
  std::string squad;  // where a new conversation starts
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<askuser::Registry> ask_user_registry;
  std::shared_ptr<steer::Store> steer_store;
  // Finished background work of the session joins the next turn.
  std::shared_ptr<bg::SessionQueues> bg_queues;
  // Goal mode and scheduled prompts of the interactive loop.
  std::shared_ptr<goal::Store> goal_store;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::string user_id, session_id, app_name, prompt;
  Writer out, err;
  int stdin_fd = -1;  // -1: the process's standard input
  // Set (with an empty prompt): the interactive loop reads its lines here,
  // and the agents' questions take their answers from it.
  std::shared_ptr<TerminalInput> input;
};

// The built-in prompt behind "/init": explore the project and write AGENT.md.
const char* init_prompt();

// The line front end's entry: settles defaults, installs the terminal asker,
// takes the prompt (or the whole of a piped standard input) and runs one turn.
Status run(const Context& ctx, Config cfg);

// What run_turn returns: the squad that answered, the text of all hops, and
// whether routing stopped at its hop limit (the note has been printed).
struct TurnResult {
  std::string squad;
  std::string text;
  Status err;
  bool hop_limit = false;
  // The turn budget stopped the turn (its note has been printed).
  bool budget_stopped = false;
  // A tool of the last squad ended the turn by design (its result is what
  // the turn shows); the text may then be blank.
  bool ended_by_tool = false;
};

// The interactive loop: lines from cfg.input, one turn at a time, typed
// lines during a turn as steering notes, follow-ups, goal continuation,
// scheduled prompts and slash commands. Runs until the user quits, the input
// ends or `ctx` ends; a failed turn prints its error and the loop goes on.
Status run_repl(const Context& ctx, const Config& cfg);

// One user turn through the routing loop, printed as it arrives.
TurnResult run_turn(const Context& ctx, const std::string& prompt, bool interactive, const std::string& squad,
                    const Config& cfg);

// What a second SIGINT or SIGTERM does while the context of the first is
// still being watched (the turn is ending).
enum class SecondSignal {
  // The commands still running are killed at once and the process ends by
  // the signal, as an interrupt at the idle prompt ends it.
  EndProcess,
  // The cancelled commands are killed at once (no grace); the turn ends as
  // for the first, and the signal is not carried over to the next turn.
  KillCommands,
};

// A context that ends when the process receives SIGINT or SIGTERM; call the
// returned function to stop watching (restores the default actions). A
// signal that arrived before the call belongs to an earlier turn and is
// forgotten. The signals are watched on the process's ticker thread, so a
// turn starts no thread for them.
std::pair<Context, std::function<void()>> with_signal_cancel(const Context& parent,
                                                             SecondSignal second = SecondSignal::EndProcess);

// The signal that cancelled the turn watched last by with_signal_cancel; 0
// when none did.
int turn_cancelled_by();

// A terminate or hang-up signal during an interactive turn ends the program:
// the loop records it here and returns, and once the shutdown ran (session
// end, closes) the process ends by it (ending_signal, end_by_signal).
void end_by_signal_after_shutdown(int sig);
int ending_signal();
// Kills the remaining child processes, flushes the standard streams and
// ends the process by `sig` with its default action.
[[noreturn]] void end_by_signal(int sig);

}  // namespace ruvak::cli
