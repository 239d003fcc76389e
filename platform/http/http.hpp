// A small HTTP/1.1 client over plain sockets and OpenSSL.
//
//   http::Client client;                       // thread-safe, share it freely
//   http::Request req{.method = "POST", .url = url, .body = payload};
//   req.headers.add("Content-Type", "application/json");
//   req.timeout = std::chrono::seconds(30);    // whole exchange, body included
//   auto res = client.send(ctx, req);          // Result<http::Response>
//
// Connections are kept alive in one pool for the whole process, shared by
// every Client and keyed by scheme, host, port and proxy; a connection whose
// exchange was aborted or failed is closed, never pooled. HTTPS checks the
// server's certificate against the system's store and the host name.
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case forms) are
// honoured: plain requests go to the proxy in absolute form, https ones
// through a CONNECT tunnel. Redirects are answers like any other (the caller
// reads Location); the client adds no Accept-Encoding and decodes nothing.
//
// Streaming: set `on_data`; for answers with a status below 400 the body is
// handed over in pieces as they arrive instead of being kept in
// Response::body (error bodies are still kept, so callers can report them).
// Returning false from `on_data` aborts the transfer; send() then succeeds
// with Response::aborted set.
//
// Cancellation: when `ctx` ends, the transfer stops promptly (the waiting
// poll is woken at once) and send() fails with an error of kind Cancelled or
// DeadlineExceeded. A passed `timeout` fails with kind Timeout.
//
// Transport errors read "<METHOD> <url>: <reason>"; the URL is shown without
// user info, query or fragment, so secrets placed there never reach a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace ruvak::http {

// An ordered header list; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every header of that name with one value.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase; the standard text when the server sent none
  Headers headers;
  std::string body;        // empty when streamed through on_data
  bool truncated = false;  // the body limit cut the body (truncate_body set)
  bool aborted = false;    // on_data returned false

  // "429 Too Many Requests".
  std::string status_line() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Limit of the whole exchange (connect, send, wait, read the whole body);
  // zero means the client's default.
  std::chrono::milliseconds timeout{0};
  // Largest response body kept in memory; zero means the client's default.
  size_t max_body_bytes = 0;
  // Past the limit: true keeps the first bytes and stops (Response::truncated);
  // false fails with "response body larger than N bytes".
  bool truncate_body = false;
  // Streams the body of a successful answer; see the top of this file.
  // `head` carries the status and headers; its body stays empty.
  std::function<bool(const Response& head, std::string_view chunk)> on_data;
  // Called once, when the status line and headers of the answer are
  // complete, before its body (interim 1xx answers are skipped).
  std::function<void(const Response& head)> on_headers;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // default per-request limit; 0 for none
  std::chrono::milliseconds connect_timeout{30000};
  size_t max_body_bytes = 64u << 20;  // default body limit (64 MiB)
  std::string user_agent;             // sent when not empty
  // Where the proxy variables are read; the process environment when empty.
  env::Getenv getenv;
};

// The standard reason phrase of a status ("Too Many Requests"), "" when unknown.
std::string_view status_text(int status);
// The URL without user info, query and fragment, for messages and logs.
std::string redact_url(std::string_view url);

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> send(const Context& ctx, const Request& req);
  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace ruvak::http
