// A client of the Model Context Protocol: JSON-RPC 2.0 to a tool server,
// either a child process spoken to over its standard input and output (one
// JSON message per line) or an HTTP endpoint of the streamable-HTTP kind
// (every message POSTed; answers come back as JSON or as an event stream).
//
//   auto t = mcp::command_transport({.argv = {"node", "server.js"}});
//   auto s = mcp::ClientSession::connect(ctx, *t);      // initialize handshake
//   auto tools = (*s)->list_tools(ctx);                 // every page
//   auto res = (*s)->call_tool(ctx, "echo", {{"message", "hi"}});
//
// Every wait honours the caller's context: a request whose context ends
// tells the server with "notifications/cancelled" and returns the context's
// error. A server that writes something that is no JSON-RPC message, or
// goes away, fails every request still waiting with an error of kind Closed;
// nothing waits for an answer that can no longer come.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/http/http.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::mcp {

// The protocol revision this client asks for in "initialize".
inline constexpr char kProtocolVersion[] = "2025-06-18";

// JSON-RPC error codes this client answers with.
inline constexpr int kMethodNotFound = -32601;

// One open JSON-RPC channel to a server.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends a request and waits for its answer: the result, or for an error
  // object "mcp: <method>: rpc error <code>: <message>". When `ctx` ends
  // first the server is sent "notifications/cancelled" for the request and
  // the context's error is returned.
  virtual Result<nlohmann::json> request(const Context& ctx, const std::string& method,
                                         const nlohmann::json& params) = 0;
  virtual Status notify(const Context& ctx, const std::string& method, const nlohmann::json& params) = 0;
  // True once the channel can carry nothing more (the process has gone, the
  // stream broke, or close was called).
  virtual bool closed() const = 0;
  // Ends the channel: the child process is stopped, the HTTP session is
  // ended with DELETE. A second call does nothing.
  virtual Status close() = 0;
};

// Opens connections to one server.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::unique_ptr<Connection>> connect(const Context& ctx) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// A child process prepared, not started: connect starts it with pipes for
// its standard input and output; its standard error is kept away from the
// terminal (the last few kilobytes are quoted when the process ends early).
TransportPtr command_transport(proc::Command cmd);

struct HttpOptions {
  std::string url;                       // the endpoint, used as written
  std::shared_ptr<http::Client> client;  // none: a client of this package
  // Sent with every request unless the request already carries a non-empty
  // header of that name.
  http::Headers headers;
};
TransportPtr streamable_http_transport(HttpOptions opts);

struct ToolInfo {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // the tool's JSON schema (an object)
};

struct CallResult {
  nlohmann::json content = nlohmann::json::array();  // the content parts
  bool is_error = false;
  nlohmann::json structured_content;  // null when the server sent none

  // The "text" of every part of type "text", joined by line feeds.
  std::string text() const;
};

// An initialised session with one server.
class ClientSession {
 public:
  // Connects and runs the handshake ("initialize", then
  // "notifications/initialized"). Errors are wrapped "mcp: initialize: ...".
  static Result<std::unique_ptr<ClientSession>> connect(const Context& ctx, Transport& transport);
  ~ClientSession();

  // Every tool, following the pages of "tools/list".
  Result<std::vector<ToolInfo>> list_tools(const Context& ctx);
  Result<CallResult> call_tool(const Context& ctx, const std::string& name, const nlohmann::json& args);
  // The "serverInfo" the server gave in its handshake.
  const nlohmann::json& server_info() const { return server_info_; }
  bool closed() const { return conn_->closed(); }
  Status close() { return conn_->close(); }

 private:
  explicit ClientSession(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<Connection> conn_;
  nlohmann::json server_info_;
};

}  // namespace ruvak::mcp
