// The program's side of one JSON-RPC 2.0 connection to a language server
// over its standard streams, framed with a Content-Length header. One reader
// thread per client dispatches answers to waiting calls, hands notifications
// to the notification handler and answers the server's own requests. The
// first read or decode failure closes the client for good.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::lsp {

// Bodies above this size are refused: the connection ends and nothing of
// that size is allocated.
inline constexpr int64_t kMaxMessageBytes = int64_t{64} << 20;

// "lsp: client closed", kind Closed.
Error client_closed_error();

// The error of an answer that carries an error object:
// "lsp rpc error <code>: <message>".
Error rpc_error(int64_t code, std::string_view message);

// The initialize answer: the server's capabilities (not consulted) and its
// name and version when it gave them.
struct InitializeResult {
  std::string server_name;
  std::string server_version;
};

class Client {
 public:
  using NotifyHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;

  // `from_server` is read, `to_server` written; both stay owned by the
  // caller and must outlive the client. `to_server` is made non-blocking.
  Client(int from_server, int to_server);
  // Closes the client and ends the reader thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before start().
  void set_notify_handler(NotifyHandler h);
  // Starts the reader thread.
  void start();

  // One request and its answer. `result` (when given) receives the answer's
  // result, null included. Errors: "lsp: client closed" on a closed client;
  // the reader's error when the connection ends while waiting; the
  // context's error; the server's error object as rpc_error; the write
  // error. Ids run 1, 2, 3, ... per client.
  Status call(const Context& ctx, std::string_view method, const nlohmann::json* params, nlohmann::json* result);
  // One notification; params left out when null.
  Status notify(std::string_view method, const nlohmann::json* params);

  // "initialize" with the root's URI, then "initialized".
  Result<InitializeResult> initialize(const Context& ctx, const std::string& root);
  // "shutdown", then "exit" only when that succeeded.
  Status shutdown(const Context& ctx);
  // Closes with "lsp: client closed" (the first close wins). The streams
  // are not touched.
  void close();
  // Whether the client has closed, and why.
  bool closed() const;
  std::optional<Error> close_reason() const;

 private:
  struct Pending;
  class Reader;

  Status write_message(const nlohmann::json& msg, const Context& ctx = Context());
  void read_loop();
  void dispatch(nlohmann::json msg);
  void mark_closed(std::optional<Error> why);

  int to_server_;
  std::unique_ptr<Reader> reader_;
  NotifyHandler on_notify_;

  std::mutex write_mu_;
  mutable std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  std::optional<Error> read_err_;
  std::jthread thread_;
};

// file:// URI of a path made absolute and clean; bytes outside the
// unreserved set and "$&+,/:;=@" are percent-encoded in upper case.
std::string path_to_uri(std::string_view path);
// The decoded path of a file:// URI (a host is dropped); other URIs without
// their "file://" prefix, unchanged.
std::string uri_to_path(std::string_view uri);

}  // namespace ruvak::lsp
