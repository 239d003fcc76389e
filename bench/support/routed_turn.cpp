/*
 * Plays the model's side of a two-call turn. script_routed_turn picks the reply by a running count
 * of requests, while offers_route_to_squad tells the router's request by its content, for callers
 * that cannot rely on order. Both replies come from routed_turn_reply.
 */
#include "bench/support/routed_turn.hpp"

#include <nlohmann/json.hpp>

#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::benchsupport {

testsupport::Reply routed_turn_reply(bool route) {
  nlohmann::json msg;
  if (route) {
    // The arguments are a string holding JSON, not a nested object, as the chat completions format
    // has it.
    nlohmann::json call = {
        {"id", "c"},
        {"type", "function"},
        {"function", {{"name", "route_to_squad"}, {"arguments", R"({"squad":"system","reason":"r"})"}}}};
    msg = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
  } else {
    msg = {{"role", "assistant"}, {"content", "hello"}};
  }
  nlohmann::json body = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}}}}};
  return testsupport::Reply::json(200, body.dump());
}

bool offers_route_to_squad(const testsupport::RecordedRequest& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return false;
  for (const auto& t : body.value("tools", nlohmann::json::array())) {
    if (t.contains("function") && t["function"].value("name", "") == "route_to_squad") return true;
  }
  return false;
}

void script_routed_turn(testsupport::ScriptedServer& srv, std::atomic<int>& calls) {
  // The count before the increment decides: 0 and 2 route, 1 and 3 answer. A turn that sends an
  // odd number of requests would swap the roles for the next one.
  srv.set_handler([&calls](const testsupport::RecordedRequest&) { return routed_turn_reply(calls++ % 2 == 0); });
}

std::vector<std::string> routed_turn_env(const std::string& home, const std::string& base_url) {
  // HOME is not among these; a caller that needs it under `home` appends it itself.
  return proc::environ_with({{"RUVAK_HOME", home + "/.ruvak"},
                             {"RUVAK_SYSTEM_CONFIG_DIR", home + "/sys"},
                             {"OPENAI_BASE_URL", base_url},
                             {"OPENAI_API_KEY", "k"},
                             {"RUVAK_PATH_AUGMENT", "0"}});
}

}  // namespace ruvak::benchsupport
