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
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/paths/paths.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/tools/web.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::attest {
class Store;
}
namespace ruvak::mcp {
struct Handle;
class Pool;
}  // namespace ruvak::mcp
namespace ruvak::permissions {
class LayerTrust;
}
namespace ruvak::embed {
class Embedder;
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
namespace ruvak::registries {
struct Deps;
}

namespace ruvak::agent {

// MCP servers acquired from the pool: one handle per configured server (two
// servers sharing a transport share the handle), beside the server's name.
struct McpHandles {
  std::vector<std::shared_ptr<mcp::Handle>> handles;
  std::vector<std::string> names;
  // From filter_mcp_handles: every name that selected each handle, the
  // first being `names`' entry.
  std::vector<std::vector<std::string>> selected_as;
};

// The handles whose configured server is named in `servers` (names compared
// trimmed and lower-cased, blank ones ignored), each handle once, in handle
// order, with the first name that selected it and every name that did.
// Either list empty: nothing.
McpHandles filter_mcp_handles(const McpHandles& in, const std::vector<std::string>& servers);

// The remote agents named in `names` (trimmed, exact, in list order; blank and
// unknown names skipped, a name listed twice gives two entries).
std::vector<a2a::Agent> select_a2a_agents(const a2a::Config* cfg, const std::vector<std::string>& names);
// The instruction section about the remote agents' tools.
std::string build_a2a_instruction(const std::vector<a2a::Agent>& agents);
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

// Whether the named agent may have the file at the absolute path read on
// its behalf by a tool that cannot ask.
using AgentMayRead = std::function<bool(std::string_view agent, const std::string& abs)>;

// What tools_for_agent_config is given besides the agent's configuration.
struct ToolGroupInputs {
  const RuntimeSettings* settings = nullptr;  // may be null: no search keys
  // True only for the lead of a squad that names its leader.
  bool lead = false;
  paths::Env env;
  // The process's review verdicts; absent: the "attest" group mounts nothing.
  std::shared_ptr<attest::Store> attestations;
  // The process's MCP pool and the squad's handles; absent: the "mcp" group
  // mounts nothing.
  std::shared_ptr<mcp::Pool> mcp_pool;
  const McpHandles* squad_mcp = nullptr;
  // Handles acquired for the agent's own MCP configuration are appended
  // here; their owner releases them when the squad closes. Absent: the
  // agent's own configuration is not loaded.
  std::vector<std::shared_ptr<mcp::Handle>>* own_mcp_handles = nullptr;
  // The squad lead's skills and soft-skills toolsets (build_leader_toolsets):
  // what "Skill" and "softskills" mount when the agent's own cannot be built.
  runtime::ToolsetPtr lead_skills;
  runtime::ToolsetPtr lead_softskills;
  // The semantic indexes; absent: "docs" mounts the navigation tools alone,
  // "sessions" the scan, the others nothing.
  std::shared_ptr<const IndexGetters> indexes;
  // What the registry tools work with; absent: "registries" mounts the
  // registry index's tools alone.
  std::shared_ptr<const registries::Deps> registries;
  // The project's trust: the MCP servers and remote agents the project's own
  // configuration adds or changes wait for it; absent: they never start.
  std::shared_ptr<permissions::LayerTrust> project_trust;
  // Whether WebFetch may follow a redirect (the squad's permission rules,
  // filled in once its gate stands); absent: no redirect is followed.
  std::shared_ptr<const tools::FollowRule> web_follow;
  // Which files the code index and the documentation tools may read for an
  // agent: those the squad's permission rules, with the agent's own
  // permission file, let be read (filled in once its gate stands; until then
  // none); absent: every file.
  std::shared_ptr<const AgentMayRead> may_read;
};

// A squad lead's skills toolset (its allow-list) and soft-skills toolset
// (its own directory, else the settings', with recall when `embedder` is
// given); each is null when it cannot be built.
struct LeaderToolsets {
  runtime::ToolsetPtr skills;
  runtime::ToolsetPtr softskills;
};
LeaderToolsets build_leader_toolsets(const Context& ctx, const RuntimeAgentConfig& lead,
                                     const RuntimeSettings& settings, std::shared_ptr<embed::Embedder> embedder,
                                     const paths::Env& env);

// The lead toolsets of one generation's build: leads with the same skills
// list, soft-skills directory and embedder share one pair, built at the first
// such lead. The toolsets hold no squad's state (they read the skill
// directories at each call); each build makes its own cache, so a changed
// directory is seen by the next build.
class LeaderToolsetCache {
 public:
  explicit LeaderToolsetCache(paths::Env env) : env_(std::move(env)) {}
  LeaderToolsetCache(const LeaderToolsetCache&) = delete;
  LeaderToolsetCache& operator=(const LeaderToolsetCache&) = delete;

  // build_leader_toolsets over the cache's environment.
  LeaderToolsets get(const Context& ctx, const RuntimeAgentConfig& lead, const RuntimeSettings& settings,
                     std::shared_ptr<embed::Embedder> embedder);

 private:
  struct Key {
    std::vector<std::string> skills;
    std::string soft_skills_dir;
    const embed::Embedder* embedder = nullptr;
    auto operator<=>(const Key&) const = default;
  };
  const paths::Env env_;
  std::mutex mu_;
  std::map<Key, LeaderToolsets> built_;
};

// What an agent mounts.
struct AgentTools {
  std::vector<runtime::ToolPtr> tools;
  std::vector<runtime::ToolsetPtr> toolsets;
  // Sections for the agent's instruction, put in front of the agent's own
  // instruction text; "" when none applies.
  std::string instruction_addon;
  // The MCP servers mounted, in mount order.
  std::vector<std::string> mcp_servers;
};

// Builds the tools of one group entry into `out` (at the end of its lists).
struct ToolGroupContext {
  const RuntimeAgentConfig& agent;
  const ToolGroupInputs& in;
  // Every entry of the agent's list, for groups that depend on others.
  const std::vector<std::string>& entries;
  // The MCP handles in effect for the agent; may be null.
  const McpHandles* mcp = nullptr;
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
                                                             const std::string& serper_key,
                                                             std::shared_ptr<const tools::FollowRule> web_follow = {});

// Finds single tools by name as build_named_tool_map would give them, but
// builds only the group that holds the name asked for (the keyed searches at
// the first look-up, as the map would): an agent's list of single tools costs
// no build of every other tool.
class NamedToolFinder {
 public:
  NamedToolFinder(std::string serpapi_key, std::string serper_key,
                  std::shared_ptr<const tools::FollowRule> web_follow = {});
  // The tool of that name, or null when no group has one.
  runtime::ToolPtr find(std::string_view name);

 private:
  std::string serpapi_key_, serper_key_;
  std::shared_ptr<const tools::FollowRule> web_follow_;
  bool keyed_built_ = false;
  std::vector<runtime::ToolPtr> serper_, serpapi_;
  std::map<int, std::vector<runtime::ToolPtr>> built_;  // by group
};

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
