// The process-wide infrastructure: the services that every generation of
// squads shares (event bus, ask-user registry, per-session stores, ...) and
// the caches of the services built lazily on first use (embedder, indexes,
// event log, ...). The entry point builds it once with BuildInfrastructure
// before the first generation and closes it at exit.
//
// Services whose packages are not part of the program yet keep their places
// here as absent pointers; callers treat an absent service as unavailable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/options.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::events {
class Bus;
}
namespace ruvak::askuser {
class Registry;
}
namespace ruvak::steer {
class Store;
}
// Services of packages that join the infrastructure as they are built.
namespace ruvak::teammates {
class Backend;
class SessionRegistry;
}  // namespace ruvak::teammates
namespace ruvak::tasks {
class Graph;
}
namespace ruvak::bg {
class SessionQueues;
}
namespace ruvak::todo {
class Store;
}
namespace ruvak::scheduler {
class Scheduler;
}
namespace ruvak::goal {
class Store;
}
namespace ruvak::budget {
class Store;
}
namespace ruvak::hookstate {
class Store;
}
namespace ruvak::attest {
class Store;
}
namespace ruvak::mcp {
class Pool;
}
namespace ruvak::embed {
class Embedder;
}
namespace ruvak::precedents {
class Store;
}
namespace ruvak::codeindex {
class Index;
}
namespace ruvak::regindex {
class Index;
}
namespace ruvak::sessindex {
class Index;
}
namespace ruvak::docindex {
class Index;
}
namespace ruvak::hooks {
class Reloader;
}
namespace ruvak::lsp {
class Manager;
}

namespace ruvak::agent {

struct RuntimeSettings;
// Pending routing and spawn directives (routing.hpp, spawn.hpp).
class RouteRegistry;
class SpawnRegistry;

// The session key: user and session ids sanitised byte by byte (bytes other
// than "-", ".", "_", ASCII digits and letters become "_"), joined by "_";
// "anon" stands for an empty user and `empty_session` for an empty session.
std::string sessionKey(std::string_view user, std::string_view session, std::string_view empty_session);

// The session key for callers without an infrastructure: "default" stands
// for an empty session id.
std::string SessionSuffix(std::string_view user, std::string_view session);

// The event log's file in the logs directory: this prefix, the start stamp
// and ".log".
inline constexpr const char* kEventLogPrefix = "agent_events_";

class Infrastructure {
 public:
  Infrastructure() = default;
  Infrastructure(const Infrastructure&) = delete;
  Infrastructure& operator=(const Infrastructure&) = delete;

  // Set once by BuildInfrastructure; never replaced afterwards.
  std::string AppName;         // the option, else "ruvak"
  std::string Repo;            // the option, else the working directory at build time
  std::string BuildTimestamp;  // local start time, YYYYMMDD_HHMMSS

  std::shared_ptr<teammates::Backend> Backend;           // mailbox transport (absent for now)
  std::shared_ptr<teammates::SessionRegistry> Registry;  // session names to leader addresses (absent for now)
  std::shared_ptr<events::Bus> Bus;
  std::shared_ptr<askuser::Registry> AskUserRegistry;
  std::shared_ptr<RouteRegistry> RouteDirectives;
  std::shared_ptr<SpawnRegistry> SpawnDirectives;
  std::shared_ptr<tasks::Graph> TaskGraph;         // absent for now
  std::shared_ptr<bg::SessionQueues> BgQueues;     // absent for now
  std::shared_ptr<todo::Store> TodoStore;          // absent for now
  std::shared_ptr<steer::Store> SteerStore;
  std::shared_ptr<scheduler::Scheduler> Scheduler;  // absent for now
  std::shared_ptr<goal::Store> GoalStore;           // absent for now
  std::shared_ptr<budget::Store> Budget;            // absent for now
  std::shared_ptr<hookstate::Store> HookState;      // absent for now
  std::shared_ptr<attest::Store> Attest;            // absent for now
  std::shared_ptr<mcp::Pool> MCPPool;               // absent for now

  // The session key with the start stamp standing for an empty session id.
  // It names per-session files and, with ":" and an agent name, mailboxes.
  std::string SessionSuffix(std::string_view user, std::string_view session) const;
  // The mailbox address of an agent in a session: SessionSuffix, ":", agent.
  std::string NameFunc(std::string_view user, std::string_view session, std::string_view agent) const;

  // Closes what needs closing: the event log (its result ignored) and the
  // mailbox back-end (its result returned). Safe to call again.
  Status Close();

  // ---- Lazily built services: each is built once, on first use; a service
  // that cannot be built is logged once and stays absent for the run.

  // The embedder, or none when none is configured or it cannot be built.
  std::shared_ptr<embed::Embedder> Embedder(const Context& ctx, const RuntimeSettings& settings);
  // The semantic indexes over the embedder; none without an embedder.
  std::shared_ptr<precedents::Store> Precedents(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<codeindex::Index> CodeIndex(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<regindex::Index> RegistryIndex(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<sessindex::Index> SessionIndex(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<docindex::Index> DocIndex(const Context& ctx, const RuntimeSettings& settings);

  // Opens the event log in the logs directory on the first call (summary
  // lines, or full payloads when `full_payload`; the first call decides) and
  // subscribes it to the logged events of the bus. Every call returns the
  // error of opening it, or success.
  Status EventLog(bool full_payload);
  // The event log's path once it has been opened, else "".
  std::string EventLogPath() const;

  // The cache of the hooks reloader, filled by the hooks getter of the hook
  // system.
  OnceResult<std::shared_ptr<hooks::Reloader>>& HooksCache() { return hooks_; }

 private:
  friend Result<std::shared_ptr<Infrastructure>> BuildInfrastructure(Options, const paths::Env&);

  struct OpenedEventLog {
    std::string path;
    std::function<Status()> close;
  };

  template <typename T>
  std::shared_ptr<T> openIndex(OnceResult<std::shared_ptr<T>>& cache, const char* prefix, const Context& ctx,
                               const RuntimeSettings& settings);

  paths::Env env_;
  OnceResult<std::shared_ptr<embed::Embedder>> embed_;
  OnceResult<std::shared_ptr<precedents::Store>> precedents_;
  OnceResult<std::shared_ptr<codeindex::Index>> codeIndex_;
  OnceResult<std::shared_ptr<regindex::Index>> regIndex_;
  OnceResult<std::shared_ptr<docindex::Index>> docIndex_;
  OnceResult<std::shared_ptr<sessindex::Index>> sessIndex_;
  OnceResult<std::shared_ptr<hooks::Reloader>> hooks_;
  OnceResult<std::shared_ptr<lsp::Manager>> lsp_;
  OnceResult<OpenedEventLog> eventLog_;
};

// Builds the infrastructure, in this order: PATH extension, repository
// directory, start stamp, configuration change history, event bus, ask-user
// registry (its question and resolution hooks publish "ask_user" and
// "ask_user_cancel" on the bus), steering store, route and spawn registries. `env` locates the program
// home and supplies the environment (the process's by default).
// Error: "bootstrap: getwd: ..." when the option Repo is empty and the
// working directory cannot be read.
Result<std::shared_ptr<Infrastructure>> BuildInfrastructure(Options opts, const paths::Env& env = {});

// The embedder the settings ask for: the models entry named by
// EmbedModelRef (trimmed, lower-cased), or, without a reference, the one the
// RUVAK_EMBED_* variables configure; none and no error when neither is set.
// Error: `embed_model_ref "x" not found in models.json`.
Result<std::shared_ptr<embed::Embedder>> ResolveEmbedder(const Context& ctx, const RuntimeSettings& settings,
                                                         const paths::Env& env = {});

// ---- The mailbox watcher loop ------------------------------------------------

struct MailboxMessage {
  std::string From;  // sender address
  std::string Body;
};
// Waits up to `wait` for the next message of `address`: a message, none when
// nothing arrived, or an error (also when the context ended).
using MailboxReceive =
    std::function<Result<std::optional<MailboxMessage>>(const Context& ctx, const std::string& address, Duration wait)>;
// Registered session names to their addresses.
using MailboxNames = std::function<std::map<std::string, std::string>()>;
using MailboxDeliver = std::function<void(const std::string& from, const std::string& text)>;

// How long each receive waits for a message.
inline constexpr Duration kMailboxReceiveWait = std::chrono::seconds(2);

// The pause before the next receive after `failures` failed receives in a
// row (failures >= 1): 100ms, doubling up to 2s, so a broken back-end is not
// polled at full speed.
Duration mailboxRetryPause(int failures);

// Receives `address`'s messages until the context ends and delivers each
// one, on the calling thread, with the sender shown as the registered name
// whose address is the sender's, else as the address itself.
void watchMailboxLoop(const Context& ctx, const std::string& address, const MailboxReceive& receive,
                      const MailboxNames& names, const MailboxDeliver& deliver);

}  // namespace ruvak::agent
