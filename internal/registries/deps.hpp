// What the registry tools need from the rest of the program (filled by the
// squad assembly), and the dependency cascade that installs what an
// installed item names: a skill's commands and permission sets, an agent's
// skills, MCP servers and sub-agents.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/registries/repo.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::registries {

struct ItemPlan;

struct InstallOutcome {
  std::string name;
  bool added = false;  // new, not a replacement (agents: enabled)
  // Set when the change needed the user's consent and did not get it:
  // nothing was written, and the text (a warning) says so.
  std::string declined;
  // Where the install was written (the configuration file, or the agent's
  // directory), told to the model: "" when nothing was.
  std::string path;
};

// Every installer records what it is about to write in the install journal
// of the context it is given (journal.hpp); install_remote_item and
// install_remote_skill take an install back from it, cascade included, when
// it fails, is declined or is refused.
struct Deps {
  using Installer = std::function<Result<InstallOutcome>(const Context&, const RepoRef&, const std::string& token,
                                                         const std::string& item_path)>;
  std::function<std::string()> registry_dir;
  std::function<std::string()> config_path;
  // Why an install wrote the file at the path given to the user's own
  // configuration rather than the project's ("" when there is nothing to
  // say): paths::user_layer_note. Absent: nothing said.
  std::function<std::string(const std::string& written)> place_note;
  std::function<std::map<std::string, std::vector<std::string>>()> list_agent_skills;
  std::function<Result<bool>(const std::string& agent, const std::string& skill)> add_skill_to_agent;
  std::function<std::string()> agents_registry_dir;
  std::function<std::set<std::string>()> installed_mcp_names;
  std::function<std::set<std::string>()> installed_squad_names;
  std::function<std::set<std::string>()> installed_a2a_names;
  std::function<std::set<std::string>()> installed_command_names;
  std::function<std::set<std::string>()> installed_permission_patterns;
  Installer install_mcp;
  // `enable` also lists the agent in agents.json; InstallOutcome::added
  // tells whether that happened.
  std::function<Result<InstallOutcome>(const Context&, const RepoRef&, const std::string& token,
                                       const std::string& item_path, bool enable)>
      install_agent;
  Installer install_squad;
  Installer install_a2a;
  Installer install_command;
  Installer install_permission;
  // Called before an install of any kind (with its cascade) writes
  // anything; the function it returns, called when they are done, checks
  // that the configuration still loads as the next start loads it: "" when
  // it does (or is refused as it was before), else the refusal's text, and
  // the install must then be taken back from its journal. Absent: not
  // checked.
  std::function<std::function<std::string()>()> begin_checked_install;
  // Asks the user of the turn about a change that no installer of its own
  // asks about (a skill that replaces an installed one): "" when the user
  // applied it, else the warning that says `what` was not installed and
  // why. Absent: such a change is refused.
  std::function<std::string(const Context&, const RepoRef&, const std::string& what, const std::string& question)>
      confirm;
  // The skill directories a skill name may already be installed in (the
  // skill search directories); absent: the install directory alone.
  std::function<std::vector<std::string>()> skill_dirs;
  std::function<bool()> request_reload;
  // Where the code hosts are (tests point them at loopback servers).
  HostSettings hosts;

  // The cascade never fails: it reports what it installed ("skill:x") and
  // warnings for what it could not.
  struct Report {
    std::vector<std::string> installed;
    std::vector<std::string> warnings;
    void append(const Report& o);
  };
  Report cascade_skill_deps(const Context& ctx, const RepoRef& ref, const std::string& token,
                            const std::string& item_path) const;
  Report resolve_skill_deps(const Context& ctx, const std::vector<std::string>& commands,
                            const std::vector<std::string>& permission_sets) const;
  Report resolve_agent_deps(const Context& ctx, const std::vector<std::string>& skills,
                            const std::vector<std::string>& mcp_servers) const;
  Report resolve_sub_agent_deps(const Context& ctx, const std::vector<std::string>& agents, int depth) const;

  bool reload() const { return request_reload ? request_reload() : false; }
  // A skill install's check before it writes: a skill already there under
  // its name is replaced only after the user applied that; `declined` then
  // holds the warning.
  std::function<Status(const ItemPlan&)> skill_vet(const Context& ctx, const RepoRef& ref, std::string& declined) const;
};

struct AgentDeps {
  std::vector<std::string> skills, mcp_servers, subagents;
};
AgentDeps parse_agent_deps(std::string_view definition);

// The nine registry tools over `deps`.
std::vector<std::shared_ptr<runtime::Tool>> new_tools(std::shared_ptr<const Deps> deps);

}  // namespace ruvak::registries
