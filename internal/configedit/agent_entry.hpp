// The record of a registry agent's agent.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace ruvak::configedit {

struct AgentEntry {
  std::string name;
  std::string model_ref;
  std::string description;
  std::string instruction;
  std::optional<bool> enabled;
  std::optional<bool> leader;
  std::optional<bool> builtin;
  std::optional<bool> allow_file_attachments;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> skills;
  std::string softskills_dir;
  std::string mcp_config_path;
  std::optional<std::vector<std::string>> mcp_servers;
  std::vector<std::string> a2a_agents;  // left out when empty
  std::string permissions_config_path;
  int64_t max_instances = 0;               // left out when 0
  int64_t max_tool_calls = 0;              // left out when 0
  std::optional<bool> resumable_sessions;  // left out when unset
  std::vector<std::string> subagents;      // left out when empty
};

// Decodes an agent.json object: keys matched exactly, else regardless of
// case; unknown keys ignored; null leaves a field unset; a value of the wrong
// type is an error naming the field.
Result<AgentEntry> decode_agent_entry(const nlohmann::json& obj);
// The object in key order. Empty texts are written as "", unset booleans and
// lists as null; a2a_agents, max_instances, max_tool_calls,
// resumable_sessions and subagents are left out when empty.
nlohmann::ordered_json encode_agent_entry(const AgentEntry& e);

}  // namespace ruvak::configedit
