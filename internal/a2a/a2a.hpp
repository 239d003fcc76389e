// Delegation to remote agents that speak A2A: a2a_config.json names them,
// and each gets one tool ("a2a_" and its sanitised name) that sends the
// model's task as a JSON-RPC "tasks/send" request and returns the text of
// the remote agent's answer.
//
//   {"agents": {"reviewer": {"url": "https://peer.example/a2a",
//                            "description": "Reviews patches.",
//                            "headers": {"Authorization": "Bearer ..."},
//                            "squad": "review", "session_name": "main", "create": true}}}
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mcp/config.hpp"
#include "internal/paths/paths.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::a2a {

struct Agent {
  std::string name;  // the key of the agents map; never written
  std::string url;   // always written
  std::string description;
  std::map<std::string, std::string> headers;
  std::string squad;
  std::string session_name;
  bool create_session = false;  // "create"
};

// The inputs of a2a_config.json have the MCP configuration's shape; they are
// kept and written back, nothing here expands them.
using Input = mcp::Input;

struct Config {
  std::map<std::string, Agent> agents;
  std::vector<Input> inputs;

  // Every agent with its name, in byte order of the name.
  std::vector<Agent> agent_list() const;
};

void to_json(nlohmann::json& j, const Agent& a);
void to_json(nlohmann::json& j, const Config& c);
Result<Config> decode_config(const nlohmann::json& j);

// One file; a file that does not exist is an empty configuration.
Result<Config> load(const std::string& path);
// The merge of every configuration layer's a2a_config.json, each agent
// keeping only the headers of a layer that set its url
// (mcp::read_layered_document).
Result<Config> load_merged(const paths::Env& env = {});
// The same, with what the project-local layer adds or changes admitted by
// `gate`.
Result<Config> load_merged(const paths::Env& env, const mcp::ProjectGate& gate);

// The name trimmed, every run of characters other than ASCII letters,
// digits, "_" and "-" replaced by one "_".
std::string sanitize_tool_name(const std::string& name);

// One "tasks/send" exchange with the agent, within 300 seconds of the call.
// Errors (the agent's name first):
//   a2a x: HTTP <endpoint>: <cause>        the request did not get through
//   a2a x: HTTP 500: <first 4096 bytes of the body, trimmed>
//   a2a x: decode response: ...            the body is no JSON-RPC response
//   a2a x: rpc error <code>: <message>
//   a2a x: decode task result: ...
//   a2a x: task failed: <status text, or the state>   (also "canceled")
Result<std::string> send_task(const Context& ctx, const std::string& prompt, const std::string& squad,
                              const std::string& session_name, bool create, const Agent& agent);

// One delegation tool per agent with a URL, in the order given.
std::vector<runtime::ToolPtr> make_tools(const std::vector<Agent>& agents);

// The tool's description for the model.
std::string tool_description(const Agent& agent);

}  // namespace ruvak::a2a
