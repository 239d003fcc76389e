// Tool groups: what an agent's "tools" list mounts.
//
// An entry of the list is the name of a tool group ("fs", "web", "mcp",
// "Skill", ...) or the exact name of one tool ("Bash", "WebSearch", ...).
// The group table maps each group name to what it mounts; a group whose
// tools are not part of the program yet mounts nothing (its row is kept so
// that the name is never mistaken for a tool name). Tools that only a squad's
// lead gets ("planning", "worktree", "bg", "lsp", "spawn") are mounted by
// squad assembly, not here.
//
// No agent offers two tools of one name: a tool that several entries bring
// (for instance "fs" and "Bash" listed together) is mounted once, at the
// place of its first entry.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "internal/paths/paths.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::attest {
class Store;
}
namespace ruvak::codeindex {
class Index;
}
namespace ruvak::docindex {
class Index;
}
namespace ruvak::regindex {
class Index;
}
namespace ruvak::sessindex {
class Index;
}

namespace ruvak::agent {

// The semantic indexes that tool groups mount. Each getter returns the
// index, opening it on first use, or null when there is none; an unset
// getter means none.
struct IndexGetters {
  std::function<std::shared_ptr<codeindex::Index>()> code;
  std::function<std::shared_ptr<docindex::Index>()> docs;
  std::function<std::shared_ptr<regindex::Index>()> registries;
  // Called at every search of the "sessions" tools.
  std::function<std::shared_ptr<sessindex::Index>()> sessions;
};

class Infrastructure;
// The getters over the process's indexes (`infra` must outlive the tools
// that use them), with the settings that decide the embedder.
std::shared_ptr<const IndexGetters> index_getters(Infrastructure& infra,
                                                  std::shared_ptr<const RuntimeSettings> settings);

// What tools_for_agent_config is given besides the agent's configuration.
struct ToolGroupInputs {
  const RuntimeSettings* settings = nullptr;  // may be null: no search keys
  // True only for the lead of a squad that names its leader.
  bool lead = false;
  paths::Env env;
  // The process's review verdicts; absent: the "attest" group mounts nothing.
  std::shared_ptr<attest::Store> attestations;
  // The semantic indexes; absent: "docs" mounts the navigation tools alone,
  // "sessions" the scan, the others nothing.
  std::shared_ptr<const IndexGetters> indexes;
};

// What an agent mounts.
struct AgentTools {
  std::vector<runtime::ToolPtr> tools;
  std::vector<runtime::ToolsetPtr> toolsets;
  // Sections for the agent's instruction, put in front of the agent's own
  // instruction text; "" when none applies.
  std::string instruction_addon;
};

// Builds the tools of one group entry into `out` (at the end of its lists).
struct ToolGroupContext {
  const RuntimeAgentConfig& agent;
  const ToolGroupInputs& in;
  // Every entry of the agent's list, for groups that depend on others.
  const std::vector<std::string>& entries;
};
using ToolGroupMount = std::function<void(const ToolGroupContext& ctx, AgentTools& out)>;

// The group table: group name (exact, case-sensitive) to its mount function.
// An empty mount function marks a group that mounts nothing.
const std::map<std::string, ToolGroupMount, std::less<>>& tool_group_table();

// The groups that only a squad's lead gets; they mount nothing here.
bool is_lead_only_group(std::string_view entry);

// Freshly built tools by their own names: the built-in tool set, then the
// other single tools; a later tool replaces an earlier one of the same name.
std::map<std::string, runtime::ToolPtr> build_named_tool_map(const std::string& serpapi_key,
                                                             const std::string& serper_key);

// Which web search the entries choose: "serper" when listed with a non-blank
// Serper key, else "serpapi" when listed with a non-blank SerpAPI key, else
// "ddg" when listed, else "".
std::string web_search_choice(const std::vector<std::string>& entries, const std::string& serpapi_key,
                              const std::string& serper_key);

// The tools list used for an agent that has none: "investigator" gets "fs"
// and "mcp"; every other agent gets nothing.
std::vector<std::string> default_tool_keys(std::string_view agent_name);

// The agent's tools, toolsets and instruction add-on. Never fails: what
// cannot be built is left out.
AgentTools tools_for_agent_config(const Context& ctx, const RuntimeAgentConfig& agent, const ToolGroupInputs& in);

// Appends `tool` unless a tool of its name is already in `tools`; returns
// whether it was appended.
bool append_unique_tool(std::vector<runtime::ToolPtr>& tools, const runtime::ToolPtr& tool);

// The names of `tools`, in order.
std::vector<std::string> tool_names(const std::vector<runtime::ToolPtr>& tools);

}  // namespace ruvak::agent
