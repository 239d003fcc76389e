// MCP servers, A2A agents, squads, slash commands and permission sets in
// registries: browsing and fetching their definitions, and merging a
// permission set into a permissions.json.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mcp/config.hpp"
#include "internal/registries/registries.hpp"
#include "internal/registries/repo.hpp"

namespace ruvak::registries {

using NameSet = std::set<std::string>;

// `installed` may be null: nothing counts as installed.
Result<std::vector<MCPToolInfo>> browse_mcp_tools(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                  const NameSet* installed);
Result<std::string> fetch_mcp_manifest(const Context& ctx, const RepoRef& ref, const std::string& token,
                                       std::string_view item_path);
Result<std::vector<A2AAgentInfo>> browse_a2a_agents(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                    const NameSet* installed);
Result<std::string> fetch_a2a_agent_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                         std::string_view item_path);
Result<std::vector<SquadInfo>> browse_squads(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             const NameSet* installed);
Result<std::string> fetch_squad_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                     std::string_view item_path);
// An MCP server of a registry, ready to merge into mcp_config.json.
struct ResolvedMCPServer {
  std::string name;
  std::vector<mcp::Input> inputs;
  std::vector<std::string> skills;
  mcp::Server server;
};
// `item_path` is an mcp.md, a .json definition or a server directory.
Result<ResolvedMCPServer> resolve_mcp_server(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             std::string_view item_path);
// Stores `server` under `name` in the configuration read from `read_path`,
// appends the inputs whose ids are new and writes the whole file to
// `write_path` atomically. True when the name was new. Removal markers of
// the file read are kept.
Result<bool> merge_mcp_server(const std::string& read_path, const std::string& write_path, const std::string& name,
                              const std::vector<mcp::Input>& inputs, const mcp::Server& server);

// `installed` holds lower-cased command names.
Result<std::vector<CommandInfo>> browse_commands(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                 const NameSet* installed);
Result<std::string> fetch_command_md(const Context& ctx, const RepoRef& ref, const std::string& token,
                                     std::string_view item_path);

// The set's name: the directory of its permissions.json.
std::string permission_set_name(std::string_view item_path);
// `installed` holds rule keys.
Result<std::vector<PermissionInfo>> browse_permissions(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                       const NameSet* installed);
Result<std::string> fetch_permission_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                          std::string_view item_path);
// Appends the remote rules whose keys the local lists lack (deny, allow,
// ask), writes the result to `write_path` atomically in the wrapped form and
// returns how many rules were added. Removal markers of the file read are
// kept.
Result<int> merge_permissions_file(const std::string& read_path, const std::string& write_path,
                                   std::string_view remote);
// Copies the removal markers ("..._removed" keys) of `from` into `to` where
// `to` lacks them, in every object both documents hold at the same place;
// true when one was copied. A file rewritten from a typed record keeps them.
bool keep_removal_markers(const nlohmann::json& from, nlohmann::json& to);

// The rule keys of the permissions.json at `path`; empty on any error.
NameSet installed_permission_patterns(const std::string& path);

}  // namespace ruvak::registries
