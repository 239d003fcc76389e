// The language-server manager: which process serves a file, and the running
// ones. At most one server per project root and server name, started on
// first demand and shared by every session; a server unused for longer than
// the idle time is stopped at the next look-up, the least recently used is
// stopped beyond the cap, and a server whose connection has died is replaced
// at the next request for it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/deps/deps.hpp"
#include "internal/lsp/config.hpp"
#include "internal/lsp/protocol.hpp"

namespace ruvak::lsp {

class LangServer;

// Asked before a server whose definition lists required commands starts;
// an error keeps the server from starting.
using DepGate =
    std::function<Status(const Context& ctx, const std::string& session, const std::vector<deps::Requirement>& reqs)>;

// Installs the process-wide gate (an empty function removes it).
void set_dep_gate(DepGate gate);

// Asked before every start of a server (before its requirements are
// checked), with the server and the project root it would start in: an
// error keeps it from starting and is the caller's answer.
using StartGate =
    std::function<Status(const Context& ctx, const std::string& session, const Server& def, const std::string& root)>;

// A context carrying the session id the gate asks in.
Context with_session(const Context& ctx, std::string session);
std::string session_from_context(const Context& ctx);

// The diagnostics of a file whose server already runs.
struct RunningDiagnostics {
  std::vector<Diagnostic> items;
  bool running = false;  // a server runs for the file, whatever the wait gave
};

class Manager {
 public:
  using ConfigFn = std::function<Config()>;

  // idle_ttl <= 0: never idle; max_servers <= 0: no cap; `start_gate` (none:
  // every server starts unasked) is asked before each start.
  Manager(ConfigFn cfg, std::chrono::milliseconds idle_ttl, int max_servers, std::chrono::milliseconds init_timeout,
          StartGate start_gate = {});
  // Shuts down.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The running server for the file, started when needed. Errors: the
  // no-server error "lsp: no language server configured for file: .ext"
  // (see is_no_server); the start gate's or the dependency gate's error; the start's error; the context's
  // error while waiting for another caller's start.
  Result<std::shared_ptr<LangServer>> resolve_server(const Context& ctx, const std::string& path);
  // Re-sends the file to its running server when that has it open.
  void notify_change(const std::string& path);
  // Never starts a server.
  RunningDiagnostics diagnostics_if_running(const Context& ctx, const std::string& path,
                                            std::chrono::milliseconds max_wait, std::chrono::milliseconds quiet);
  // The configuration defines at least one server.
  bool has_servers() const;
  // The configuration as the configuration function gives it now.
  Config config() const;
  // Stops every server in parallel and waits. Later calls do nothing more.
  void shutdown();

  // Whether `err` is the error of a file that no configured server handles.
  static bool is_no_server(const Error& err);

 private:
  struct Entry;

  Result<std::shared_ptr<LangServer>> wait_ready(const Context& ctx, const std::shared_ptr<Entry>& e);
  void sweep_locked();
  void enforce_max_locked(const std::string& keep);
  void stop_in_background(std::shared_ptr<LangServer> ls);
  std::shared_ptr<LangServer> running_server_for(const std::string& path);

  ConfigFn cfg_fn_;
  StartGate start_gate_;
  std::chrono::milliseconds idle_ttl_;
  int max_servers_;
  std::chrono::milliseconds init_timeout_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> servers_;
  bool shut_down_ = false;

  struct Stopper {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex stoppers_mu_;
  std::vector<Stopper> stoppers_;
};

}  // namespace ruvak::lsp
