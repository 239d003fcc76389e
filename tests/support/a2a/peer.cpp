/*
 * Wraps scripted answers in JSON-RPC envelopes and queues them on the server; reply_task goes
 * through reply_result, while reply_http queues its body as given.
 */
#include "tests/support/a2a/peer.hpp"

#include <nlohmann/json.hpp>

namespace ruvak::testsupport {

void A2APeer::reply_task(const std::string& state, const std::vector<std::string>& artifact_texts,
                         const std::string& status_text) {
  nlohmann::json status = {{"state", state}};
  if (!status_text.empty())
    status["message"] = {{"role", "agent"}, {"parts", {{{"type", "text"}, {"text", status_text}}}}};
  nlohmann::json artifacts = nlohmann::json::array();
  // The extra braces make "parts" an array holding one object.
  for (const auto& t : artifact_texts) artifacts.push_back({{"parts", {{{"type", "text"}, {"text", t}}}}});
  nlohmann::json task = {{"id", "task-from-peer"}, {"status", status}};
  // With no texts the key is left out, not sent as an empty array.
  if (!artifacts.empty()) task["artifacts"] = artifacts;
  reply_result(task.dump());
}

void A2APeer::reply_result(const std::string& result_json) {
  // The text is spliced in unparsed, so it must itself be valid JSON for the body to be valid.
  server_.enqueue(Reply::json(200, R"({"jsonrpc":"2.0","id":"x","result":)" + result_json + "}"));
}

void A2APeer::reply_rpc_error(int code, const std::string& message) {
  // An RPC error still travels with HTTP status 200.
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", "x"}, {"error", {{"code", code}, {"message", message}}}};
  server_.enqueue(Reply::json(200, body.dump()));
}

void A2APeer::reply_http(int status, std::string body, std::string content_type) {
  server_.enqueue(Reply::text(status, std::move(body), std::move(content_type)));
}

}  // namespace ruvak::testsupport
