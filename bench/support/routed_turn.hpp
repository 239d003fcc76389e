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
}

namespace ruvak::benchsupport {

// Answers the server's requests in turns: the odd ones route, the even ones
// answer. `calls` counts them (the server's handler outlives this call).
void script_routed_turn(testsupport::ScriptedServer& srv, std::atomic<int>& calls);

// The process environment with a ruvak home and system configuration
// directory under `home`, and the OpenAI-compatible provider at `base_url`.
std::vector<std::string> routed_turn_env(const std::string& home, const std::string& base_url);

}  // namespace ruvak::benchsupport
