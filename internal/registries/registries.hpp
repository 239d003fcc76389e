// Remote registries: directory trees inside git repositories on GitHub,
// GitLab or Gitea that offer installable skills and agents (and, through
// other parts of the program, MCP servers, A2A agents, squads, commands and
// permission sets). This header holds the shared vocabulary: the registry
// list in remote_registries.json, the kinds, the item records that browsing
// returns, the SKILL.md front matter and the browse scope.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::registries {

// One entry of remote_registries.json.
struct Registry {
  std::string id;
  std::string name;
  std::string url;
  std::string provider;            // "github", "gitlab", "gitea" or "" (detect)
  std::string kind;                // kinds separated by "+", "," or blanks
  std::vector<std::string> kinds;  // when not empty, `kind` is ignored
  std::string token;               // never shown in a result or a log

  // The known kinds it serves, in order of first appearance; never empty.
  std::vector<std::string> effective_kinds() const;
  // The effective kinds joined with "+".
  std::string canonical_kind() const;
  bool serves(std::string_view kind) const;
  // "both" for exactly skills and agents, else the first effective kind.
  std::string primary_kind() const;
};

// Reads the registry list; a missing file is an empty list.
Result<std::vector<Registry>> load_registries(const std::string& path);
// The remote_registries.json that the configuration search finds.
std::string read_config_path(const paths::Env& env);
// The function to run after remote_registries.json was saved.
void set_on_save(std::function<void()> fn);

// One of "skills", "agents", "mcp", "a2a", "squads", "commands", "permissions".
bool valid_kind(std::string_view kind);
const Registry* find_by_id(const std::vector<Registry>& regs, std::string_view id);

// "^[a-z0-9][a-z0-9._-]{0,63}$": the names of installed skills and agents.
bool valid_item_name(std::string_view name);

// The path of the entry that marks a cut listing.
inline constexpr std::string_view kTruncated = "__truncated__";

// The front matter of a SKILL.md as the registry code reads it.
struct Frontmatter {
  std::string name;
  std::string description;
  // From the "metadata" map: "author" when it is a string; the string
  // members of "tags" when it is a list.
  std::string author;
  std::vector<std::string> tags;
  std::vector<std::string> commands;
  std::vector<std::string> permissions;
};
// With `with_dependencies` false the "commands" and "permissions" keys are
// ignored like any other key (the local listings read only the skill's
// name, description and metadata).
Result<Frontmatter> parse_frontmatter(std::string_view contents, bool with_dependencies = true);

// The kind whose manifest file is named `file_name` ("SKILL.md": skills,
// "agent.json": agents, ...); "" for any other name.
std::string manifest_kind(std::string_view file_name);

// Whether a repository path lies in another kind's files (its manifest or a
// kind directory of another kind), so one kind's browse leaves it out.
bool belongs_to_foreign_kind(std::string_view path, std::string_view kind);

// Replaces `path` atomically (".tmp-cfg-" temporary file beside it, mode of
// the old file, else `new_file_mode`); the directory must exist.
Status atomic_write_file(const std::string& path, std::string_view contents, mode_t new_file_mode = 0644);

// Item records of a browse. `installed` is always written; the other fields
// are left out when empty.
struct SkillInfo {
  std::string name, dir_path, group, description, author;
  std::vector<std::string> tags;
  bool installed = false;
};
struct AgentInfo {
  std::string name, dir_path, group, description;
  bool builtin = false;
  std::vector<std::string> tags;
  bool installed = false;
  std::string format;  // "claude" for a single-file foreign agent
  std::vector<std::string> tools;
  std::string model;
  std::vector<std::string> skills, mcp_servers;
};
struct MCPToolInfo {
  std::string name, dir_path, group, description, type;
  bool has_readme = false;
  bool installed = false;
};
struct SquadInfo {
  std::string name, dir_path, group, description, leader;
  std::vector<std::string> members;
  bool installed = false;
};
struct A2AAgentInfo {
  std::string name, dir_path, group, description, url;
  bool installed = false;
};
struct CommandInfo {
  std::string name, dir_path, group, description, argument_hint;
  bool installed = false;
};
struct PermissionInfo {
  std::string name, dir_path, group;
  int64_t rules = 0;  // left out when 0
  bool installed = false;
};

// The truncation item of a browse.
SkillInfo truncated_skill();
AgentInfo truncated_agent();

// The records in their field order.
void to_json(nlohmann::ordered_json& j, const SkillInfo& s);
void to_json(nlohmann::ordered_json& j, const AgentInfo& a);
void to_json(nlohmann::ordered_json& j, const MCPToolInfo& m);
void to_json(nlohmann::ordered_json& j, const SquadInfo& s);
void to_json(nlohmann::ordered_json& j, const A2AAgentInfo& a);
void to_json(nlohmann::ordered_json& j, const CommandInfo& c);
void to_json(nlohmann::ordered_json& j, const PermissionInfo& p);

}  // namespace ruvak::registries
