// The process-wide infrastructure: the services that every generation of
// squads shares (event bus, ask-user registry, steering store, route and
// spawn registries) and the event log, opened on first use. The entry point
// builds it once with build_infrastructure before the first generation and
// closes it at exit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "internal/events/bus.hpp"
#include "internal/paths/paths.hpp"
#include "internal/registries/repo.hpp"

namespace ruvak::events {
class Bus;
}
namespace ruvak::askuser {
class Registry;
}
namespace ruvak::steer {
class Store;
}
namespace ruvak::budget {
class Store;
}
namespace ruvak::embed {
class Embedder;
}
namespace ruvak::tasks {
class Graph;
}
namespace ruvak::todo {
class Store;
}
namespace ruvak::attest {
class Store;
}
namespace ruvak::bg {
class SessionQueues;
}
namespace ruvak::mcp {
class InputResolver;
class Pool;
}  // namespace ruvak::mcp
namespace ruvak::goal {
class Store;
}
namespace ruvak::scheduler {
class Scheduler;
}
namespace ruvak::lsp {
class Manager;
}
namespace ruvak::permissions {
class LayerTrust;
}
namespace ruvak::hooks {
class Reloader;
struct Command;
using Hold = std::function<std::string(const Command&, std::string& dir)>;
}  // namespace ruvak::hooks
namespace ruvak::hookstate {
class Store;
}
namespace ruvak::teammates {
class Backend;
class SessionRegistry;
}  // namespace ruvak::teammates
namespace ruvak::codeindex {
class Index;
}
namespace ruvak::docindex {
class Index;
}
namespace ruvak::regindex {
class Index;
struct Source;
}  // namespace ruvak::regindex
namespace ruvak::sessindex {
class Index;
}
namespace ruvak::precedents {
class Store;
}

namespace ruvak::agent {

struct RuntimeSettings;
// Pending routing and spawn directives (routing.hpp, spawn.hpp).
class RouteRegistry;
class SpawnRegistry;

// The session key: user and session ids sanitised byte by byte (bytes other
// than "-", ".", "_", ASCII digits and letters become "_"), joined by "_";
// "anon" stands for an empty user and `empty_session` for an empty session.
std::string session_key(std::string_view user, std::string_view session, std::string_view empty_session);

// The event log's file in the logs directory: this prefix, the start stamp
// and ".log".
inline constexpr const char* kEventLogPrefix = "agent_events_";

struct ConfigurationFiles;
struct SkillOverlays;

class Infrastructure {
 public:
  Infrastructure() = default;
  Infrastructure(const Infrastructure&) = delete;
  Infrastructure& operator=(const Infrastructure&) = delete;

  // Set once by build_infrastructure; never replaced afterwards.
  std::string app_name;         // the option, else "ruvak"
  std::string repo;             // the option, else the working directory at build time
  std::string build_timestamp;  // local start time, YYYYMMDD_HHMMSS

  // Mailboxes between agents (inbox files, or Redis when REDIS_URL is set)
  // and the session names that address them.
  std::shared_ptr<teammates::Backend> mailbox;
  std::shared_ptr<teammates::SessionRegistry> sessions;
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<askuser::Registry> ask_user_registry;
  std::shared_ptr<RouteRegistry> route_directives;
  std::shared_ptr<SpawnRegistry> spawn_directives;
  std::shared_ptr<steer::Store> steer_store;
  // The turn-budget records of the sessions whose turn is running.
  std::shared_ptr<budget::Store> budget;
  // The planning tools' per-session files (<logs>/agent_tasks_<key>.json,
  // <logs>/agent_todo_<key>.json) and the review verdicts.
  std::shared_ptr<tasks::Graph> task_graph;
  std::shared_ptr<todo::Store> todo_store;
  std::shared_ptr<attest::Store> attestations;
  // How often each session retried a call its hooks met, and how many calls
  // of a tool they refused in a row.
  std::shared_ptr<hookstate::Store> hook_state;
  // Background jobs and monitors, one queue of 32 notifications per session.
  std::shared_ptr<bg::SessionQueues> bg_queues;
  // The values of MCP input placeholders, asked through the ask-user
  // registry, and the MCP servers shared by every squad and generation.
  std::shared_ptr<mcp::InputResolver> mcp_inputs;
  std::shared_ptr<mcp::Pool> mcp_pool;
  // Goals per session (memory only) and the scheduled prompts, loaded from
  // schedules.json in the program home; both front ends share them.
  std::shared_ptr<goal::Store> goal_store;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // The trust of the working directory's project, asked with the option
  // trust_ask: what the project's own configuration adds or changes (MCP
  // servers, language servers, remote agents, the servers and files its
  // agent definitions name) waits for it.
  std::shared_ptr<permissions::LayerTrust> project_trust;

  // The session key with the start stamp standing for an empty session id.
  // It names per-session files.
  std::string session_suffix(std::string_view user, std::string_view session) const;
  // The mailbox address of an agent of a user's session: the session key,
  // ":" and the agent's name.
  std::string mailbox_address(std::string_view user, std::string_view session, std::string_view agent) const;

  // Stops the language servers and the hook reloader, closes the event log (its result ignored)
  // and the mailbox back-end, returning the back-end's result. Safe to call
  // again.
  Status close();

  // Opens the event log in the logs directory on the first call (summary
  // lines, or full payloads when `full_payload`; the first call decides) and
  // subscribes it to the logged events of the bus. Every call returns the
  // error of opening it, or success.
  Status event_log(bool full_payload);
  // The event log's path once it has been opened, else "".
  std::string event_log_path() const;

  // The process's embedder, built at the first call from that call's
  // settings (resolve_embedder) and probed with one request ("ping", 15
  // seconds); null when none is configured or it could not be built or
  // probed (one log line says why). Later calls return what the first got.
  std::shared_ptr<embed::Embedder> embedder(const Context& ctx, const RuntimeSettings& settings);

  // The semantic indexes, each opened once per process on the first call,
  // only when the process has an embedder; null without one, or when opening
  // failed (one log line, "<package>: index unavailable: ..."). The code
  // index is that of `repo`.
  std::shared_ptr<codeindex::Index> code_index(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<docindex::Index> doc_index(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<sessindex::Index> session_index(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<precedents::Store> precedents(const Context& ctx, const RuntimeSettings& settings);
  // The registry index also needs the registry list and the browsing of a
  // registry: set `registry_source` before the first call (the registries
  // package supplies it); without it there is no registry index.
  std::shared_ptr<regindex::Index> registry_index(const Context& ctx, const RuntimeSettings& settings);
  std::shared_ptr<regindex::Source> registry_source;
  // Where the registries' code hosts are (tests point them at loopback).
  registries::HostSettings registry_hosts;
  // The process's language-server manager, built at the first call: it reads
  // lsp_config.json anew at every look-up (no servers when that fails),
  // stops a server unused for 10 minutes, runs at most 8 and gives each 45
  // seconds to initialise. Every call returns the same manager.
  std::shared_ptr<lsp::Manager> lsp();
  // The user hooks' source, built at the first call over the hooks.json of
  // every configuration layer (lowest first) and polled every 3 seconds
  // until close; the bus-driven hook events are subscribed then. Every call
  // returns the same reloader.
  std::shared_ptr<hooks::Reloader> hooks();
  // Which of those hooks' commands wait for the project's trust
  // (project_hook_hold over the same trust as the reloader's gate); built
  // with the reloader.
  hooks::Hold hook_hold();

  // The configuration files as the start-up survey of the project read them
  // (with default options), kept only when the survey held nothing back: the
  // same files then read the same under any trust. The first generation
  // build of the same environment takes them instead of reading every file
  // again, only while they are certainly current: on the thread and in the
  // paths::LookupScope the survey ran in, with nothing written through
  // base/fs and no forget() since. Once taken, for another environment, or
  // when possibly stale, null.
  // `overlays`, when given, receives the skill permission files the survey
  // loaded for those files under the same conditions (else null).
  std::shared_ptr<const ConfigurationFiles> take_start_configuration(
      const paths::Env& env, std::shared_ptr<const SkillOverlays>* overlays = nullptr);

 private:
  friend Result<std::shared_ptr<Infrastructure>> build_infrastructure(Options, const paths::Env&);

  struct OpenedEventLog {
    std::string path;
    std::function<Status()> close;
  };

  paths::Env env_;
  std::once_flag embedder_once_;
  std::mutex lsp_mu_;
  std::shared_ptr<lsp::Manager> lsp_;
  std::mutex hooks_mu_;
  std::shared_ptr<hooks::Reloader> hooks_;
  hooks::Hold hook_hold_;
  std::vector<events::Subscription> hook_subscriptions_;
  std::shared_ptr<embed::Embedder> embedder_;
  std::once_flag code_once_, doc_once_, session_once_, precedents_once_, registry_once_;
  std::shared_ptr<codeindex::Index> code_index_;
  std::shared_ptr<docindex::Index> doc_index_;
  std::shared_ptr<sessindex::Index> session_index_;
  std::shared_ptr<precedents::Store> precedents_;
  std::shared_ptr<regindex::Index> registry_index_;
  OnceResult<OpenedEventLog> event_log_;
  std::mutex start_configuration_mu_;
  std::shared_ptr<const ConfigurationFiles> start_configuration_;
  std::shared_ptr<const SkillOverlays> start_skill_overlays_;
  std::vector<std::string> start_configuration_dirs_;                 // where it was looked up
  std::optional<paths::LookupScope::Mark> start_configuration_mark_;  // before it was read
};

// Builds the infrastructure, in this order: PATH extension, repository
// directory, start stamp, configuration change history, mailbox back-end
// ("mailbox backend: ..." when it cannot be made) and session registry, event bus, ask-user
// registry (its question and resolution hooks publish "ask_user" and
// "ask_user_cancel" on the bus), steering store, route and spawn registries,
// task graph, to-do store and attestation store.
// `env` locates the program home and supplies the environment (the process's
// by default).
// Error: "bootstrap: getwd: ..." when the option repo is empty and the
// working directory cannot be read.
Result<std::shared_ptr<Infrastructure>> build_infrastructure(Options opts, const paths::Env& env = {});

// The embedder the settings ask for: the models entry named by
// embed_model_ref (trimmed, lower-cased), or, without a reference, the one the
// RUVAK_EMBED_* variables configure (when any of them is set); null when
// neither asks for one. Not probed.
// Error for an unknown reference: `embed_model_ref "x" not found in models.json`.
Result<std::shared_ptr<embed::Embedder>> resolve_embedder(const RuntimeSettings& settings, const paths::Env& env = {});

}  // namespace ruvak::agent
