// The agent-definition files of another agent tool: sub-agents (Markdown
// with YAML front matter, or JSON), slash-command Markdown and mcp.md, read
// into this program's records; and the writer of a parsed agent as a native
// entry (<dir>/<name>/agent.json plus instruction.md).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::claudeformat {

struct AgentDef {
  std::string name;
  std::string description;
  std::vector<std::string> tools;
  std::string model;  // after the alias table
  std::vector<std::string> skills;
  std::vector<std::string> mcp_servers;
  std::string instruction;
};

struct CommandDef {
  std::string name, description, argument_hint, prompt;
};

struct MCPInput {
  std::string id, type, description;
  bool password = false;
  std::vector<std::string> options;
  std::string default_value;
};

struct MCPDef {
  std::string name, description, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env, headers;
  std::string type, url;
  std::vector<std::string> skills;
  std::vector<MCPInput> inputs;
  std::string body;
};

// Markdown (one agent) or JSON (one agent, or an object keyed by agent name).
Result<std::vector<AgentDef>> parse(std::string_view data);
Result<AgentDef> parse_markdown(std::string_view data);
Result<std::vector<AgentDef>> parse_json(std::string_view data);
Result<CommandDef> parse_command_markdown(std::string_view data);
Result<MCPDef> parse_mcp_markdown(std::string_view data);

// Writes <agents_dir>/<name>/agent.json and, when the instruction is not
// empty, instruction.md.
Status install_agent(const AgentDef& def, const std::string& agents_dir);

// "opus", "sonnet", "haiku" to model ids; "inherit" and "" to "".
std::string normalize_model(std::string_view model);
std::vector<std::string> split_comma_list(std::string_view s);

// The native agent.json text of a definition (two-space indent, final newline).
std::string agent_entry_json(const AgentDef& def);

}  // namespace ruvak::claudeformat
