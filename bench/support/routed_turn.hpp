// What the whole-process benchmarks share: a loopback provider scripted for
// one routed turn (the router's call routes to "system", the squad's call
// answers "hello"), and the environment that points the ruvak binary at it
// inside a scratch home.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace ruvak::testsupport {
class ScriptedServer;
struct RecordedRequest;
struct Reply;
}  // namespace ruvak::testsupport

namespace ruvak::benchsupport {

// Answers the server's requests in turns: the odd ones route, the even ones
// answer. `calls` counts them (the server's handler outlives this call).
void script_routed_turn(testsupport::ScriptedServer& srv, std::atomic<int>& calls);

// The reply of one call of the routed turn: the router's (`route`) calls
// route_to_squad for "system", the squad's answers "hello".
testsupport::Reply routed_turn_reply(bool route);

// Whether a chat request is the router's: it offers route_to_squad.
bool offers_route_to_squad(const testsupport::RecordedRequest& req);

// The process environment with a ruvak home and system configuration
// directory under `home`, and the OpenAI-compatible provider at `base_url`.
std::vector<std::string> routed_turn_env(const std::string& home, const std::string& base_url);

}  // namespace ruvak::benchsupport
