// One running language-server process for one project root: the child, its
// connection, the documents it has been sent (with their versions), the
// diagnostics and progress it pushes, and the requests the tools make of it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/lsp/config.hpp"
#include "internal/lsp/protocol.hpp"

namespace ruvak::proc {
class Process;
}

namespace ruvak::lsp {

class Client;

// Keeps the last `max` bytes written to it.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t max) : max_(max) {}
  void write(std::string_view data);
  // The last `n` non-blank lines, in order, joined by " | ".
  std::string tail(int n) const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;
};

class LangServer {
 public:
  // Starts the process in `root`, connects to it and runs the initialize
  // exchange under `init_timeout` (whatever any caller's cancellation).
  // Errors: "start \"cmd\": ..."; "initialize \"name\": ... (server stderr:
  // ...)" with the server stopped.
  static Result<std::shared_ptr<LangServer>> start(const std::string& root, std::chrono::milliseconds init_timeout,
                                                   const Server& def);
  ~LangServer();
  LangServer(const LangServer&) = delete;
  LangServer& operator=(const LangServer&) = delete;

  const std::string& name() const { return def_.name; }
  const std::string& root() const { return root_; }

  void touch();
  std::chrono::steady_clock::time_point idle_since() const;
  // False once the connection has closed (the process died, its output
  // broke or it sent something unreadable).
  bool alive() const;

  // Sends the document once; never again.
  Status ensure_open(const std::string& path);
  // Sends the file's current content (open, or change with the next version).
  Status sync_doc(const std::string& path);
  // Sends the current content only when the document is open.
  void sync_if_open(const std::string& path);
  // Re-sends the file and waits up to `max_wait` for a publish for it that
  // has been quiet for `quiet` (or 100 ms once indexing progress has ended).
  // Without a fresh one: the last known items, or none.
  Result<std::vector<Diagnostic>> diagnostics(const Context& ctx, const std::string& path,
                                              std::chrono::milliseconds max_wait, std::chrono::milliseconds quiet);
  bool progress_idle() const;

  // Requests. The symbol is found by name in the document's outline, else
  // as a whole word in the file ("symbol \"x\" not found in f.cpp").
  Result<std::vector<DocumentSymbol>> document_symbols(const Context& ctx, const std::string& path);
  Result<std::vector<Location>> definition(const Context& ctx, const std::string& path, const std::string& symbol);
  Result<std::vector<Location>> references(const Context& ctx, const std::string& path, const std::string& symbol,
                                           bool include_declaration);
  Result<std::string> hover(const Context& ctx, const std::string& path, const std::string& symbol);
  Result<std::optional<EditMap>> rename(const Context& ctx, const std::string& path, const std::string& symbol,
                                        const std::string& new_name);
  Result<std::vector<SymbolInformation>> workspace_symbols(const Context& ctx, const std::string& query);
  // The outline entry named `symbol` (or whose base name is), depth first.
  Result<std::optional<DocumentSymbol>> symbol_extent(const Context& ctx, const std::string& path,
                                                      const std::string& symbol);
  // Code actions for the whole file, with actions that carry data but no
  // edit resolved once.
  Result<std::vector<CodeAction>> request_code_actions(const Context& ctx, const std::string& path,
                                                       const std::vector<std::string>& kinds,
                                                       const std::vector<Diagnostic>& diags);

  // Shutdown exchange (3 s), close, kill and reap. Safe to call again.
  void stop();

 private:
  struct DiagRecord {
    std::vector<Diagnostic> items;
    std::chrono::steady_clock::time_point updated_at;
    uint64_t seq = 0;
  };

  LangServer(std::string root, Server def);
  void on_notify(const std::string& method, const nlohmann::json& params);
  Result<std::optional<Position>> locate_symbol(const Context& ctx, const std::string& path, const std::string& symbol);
  Result<Position> locate_or_fail(const Context& ctx, const std::string& path, const std::string& symbol);
  Status send_open(const std::string& uri, const std::string& path, const std::string& text);
  Status send_change(const std::string& uri, int64_t version, const std::string& text);
  nlohmann::json position_params(const std::string& path, const Position& pos) const;

  std::string root_;
  Server def_;
  std::unique_ptr<proc::Process> proc_;
  std::unique_ptr<Client> cli_;
  BoundedBuffer stderr_{8192};
  std::jthread stderr_thread_;
  int stderr_wake_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point last_used_;
  std::map<std::string, int64_t> open_docs_;
  // Keeps the notifications of one document in version order and makes two
  // first uses send one didOpen.
  std::mutex doc_send_mu_;

  mutable std::mutex diag_mu_;
  std::map<std::string, DiagRecord> diags_;
  uint64_t diag_seq_ = 0;

  mutable std::mutex prog_mu_;
  std::set<std::string> active_prog_;
  bool ever_prog_ = false;

  std::once_flag stop_once_;
};

}  // namespace ruvak::lsp
