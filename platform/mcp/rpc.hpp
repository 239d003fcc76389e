// JSON-RPC message helpers shared by the transports. Used inside this package only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ruvak::mcp::detail {

// Largest message accepted from a server.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

std::string request_text(int64_t id, const std::string& method, const nlohmann::json& params);
std::string notification_text(const std::string& method, const nlohmann::json& params);

// What one incoming message is.
struct Incoming {
  enum class Kind { Response, Request, Notification } kind = Kind::Notification;
  std::optional<int64_t> id;                          // a response's id when it is one of ours (an integer)
  nlohmann::json raw_id;                              // the id as sent (requests)
  std::string method;                                 // requests and notifications
  Result<nlohmann::json> outcome = nlohmann::json();  // responses: the result or the rpc error
};

// Parses one message; an error when it is no JSON-RPC message. `method`
// names the request an rpc error answers in the error text.
Result<Incoming> parse_message(std::string_view text);

// The answer to a request from the server: an empty result for "ping",
// "method not found" for anything else.
std::string answer_server_request(const Incoming& req);

// The "notifications/cancelled" text for request `id`.
std::string cancelled_text(int64_t id, std::string_view reason);

// Prefixes an rpc error with the method it answered.
Error with_method(const std::string& method, const Error& e);

}  // namespace ruvak::mcp::detail
