// A remote A2A agent on loopback for tests: it records every "tasks/send"
// request and answers with the scripted replies in order.
//
//   testsupport::A2APeer peer;
//   peer.reply_task("completed", {"part one", "part two"});
//   peer.reply_rpc_error(-32602, "no such session");
//   ... point an agent's url at peer.url() ...
//   auto body = nlohmann::json::parse(peer.requests()[0].body);
#pragma once

#include <string>
#include <vector>

#include "tests/support/http/server.hpp"

namespace ruvak::testsupport {

class A2APeer {
 public:
  A2APeer() = default;

  // "http://127.0.0.1:<port>/a2a".
  std::string url() const { return server_.base_url() + "/a2a"; }

  // A task in `state` whose artifacts hold one text part each; a non-empty
  // `status_text` becomes the status message.
  void reply_task(const std::string& state, const std::vector<std::string>& artifact_texts,
                  const std::string& status_text = "");
  // A response whose result is exactly `result_json`.
  void reply_result(const std::string& result_json);
  void reply_rpc_error(int code, const std::string& message);
  // Any status and body.
  void reply_http(int status, std::string body, std::string content_type = "text/plain");

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  ScriptedServer server_;
};

}  // namespace ruvak::testsupport
