// Skills and agents in registries: the local listing, browsing a registry,
// fetching one definition, installing an item directory, and linking a
// skill to an installed agent.
//
// Every file an install writes lies inside the item's directory: tree paths
// with an empty, "." or ".." segment are dropped, and an item path that is
// absolute or holds ".." is refused before any request.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/registries/registries.hpp"
#include "internal/registries/repo.hpp"

namespace ruvak::claudeformat {
struct AgentDef;
}

namespace ruvak::registries {

// One skill of the local skills registry.
struct InstalledSkill {
  std::string name, description, author;
  std::vector<std::string> tags;
  std::vector<std::string> linked_in;  // agents whose skill list names it
  // The line standing for a SKILL.md that is, or leads through symbolic
  // links to, a file a deny rule of the permissions covers: nothing of its
  // text is read then, and the skill is named by its directory alone.
  std::string withheld;
};

using AgentSkills = std::map<std::string, std::vector<std::string>>;

// What these two give reaches a model: a SKILL.md a deny rule covers is not
// read, and the line naming it stands where its text would have gone.
Result<std::vector<InstalledSkill>> list_installed(const std::string& skills_dir, const AgentSkills& agent_skills);
Result<std::string> read_installed(const std::string& skills_dir, std::string_view name);
Result<std::vector<SkillInfo>> browse_skills(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             const std::string& local_dir);
Result<std::string> fetch_skill_md(const Context& ctx, const RepoRef& ref, const std::string& token,
                                   std::string_view dir_path);
// Every file below `dir` (name: its path inside `dir`).
std::vector<InstallableFile> collect_dir_files(const std::vector<TreeEntry>& entries, std::string_view dir);
// What an install is about to write, shown to its vet before anything is.
struct ItemPlan {
  std::string name;
  std::string target;              // the item's directory
  std::vector<std::string> files;  // every file written, as a path inside `target`
  // The files whose text is known before writing, by path inside `target`;
  // those are written as vetted, not downloaded again.
  std::map<std::string, std::string> texts;
  // An agent's agent.json as it will be installed (null when it does not
  // decode, and for a skill).
  const nlohmann::json* agent_json = nullptr;
  // An agent's keys that name a file of its own (mcp_config_path,
  // permissions_config_path), each with that file's path inside `target`.
  std::map<std::string, std::string> own_files;
};
// "Files written:" and one line per file of the plan.
std::string files_written_text(const ItemPlan& plan);
// An item of the same name that an install into `target` meets, and what
// the install does to it. `dirs` are the directories items of the kind are
// read from, the one read first first.
struct ExistingItem {
  enum class Effect {
    None,        // no item of that name anywhere
    Overwrites,  // it is at `target`: its files are overwritten
    Supersedes,  // it is in a directory read after the target's: no longer used
    Shadowed,    // it is in a directory read before: the installed one is not used
  };
  Effect effect = Effect::None;
  std::string path;  // the item there, as <dir>/<name>
  bool any() const { return effect != Effect::None; }
  // What the question says after naming the item (`kind`: "skill",
  // "agent"), beginning with ", "; "" for none.
  std::string phrase(std::string_view kind, std::string_view name) const;
  // The same for the warning that says the item was not installed, closed
  // with a comma.
  std::string what(std::string_view kind, std::string_view name) const;
};
ExistingItem find_existing(const std::vector<std::string>& dirs, const std::string& name, const std::string& target);
// Why the agent loader would not read an agent's definition as planned
// ("" when it would). Every agent install runs it before it writes.
std::string agent_load_refusal(const ItemPlan& plan);
// The question of a skill install, asked when the skill meets one of the
// same name in `dirs`; "" when it meets none.
struct SkillQuestion {
  std::string what, question;
};
SkillQuestion skill_install_question(const ItemPlan& plan, const std::vector<std::string>& dirs);
// Looks at an item before anything of it is written; an error stops the
// install.
using ItemVet = std::function<Status(const ItemPlan&)>;

// Installs the skill directory into <skills_dir>/<name>; returns the name.
// A skill the skill reader would not load under that name (its SKILL.md
// missing or refused) is refused before anything is written, with the
// reader's reason.
Result<std::string> install_skill(const Context& ctx, const RepoRef& ref, const std::string& token,
                                  std::string_view dir_path, const std::string& skills_dir, const ItemVet& vet = {});

Result<std::vector<AgentInfo>> browse_agents(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             const std::string& local_dir);
// The agent.json of an agent directory, or the Markdown file itself.
Result<std::string> fetch_agent_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                     std::string_view item_path);
// A ".md" item is converted from the foreign format; any other is a native
// agent directory copied file by file. Returns the installed name. Every
// path a native agent names must stay in its own directory (see
// item_paths.hpp), else nothing is written; its mcp_config_path and
// permissions_config_path must name a file there and are written as the
// installed file's absolute path. The vet sees the agent's agent.json and
// the files those keys name (ItemPlan::texts). Writes are recorded in the
// journal of `ctx` (journal.hpp), as install_skill's are.
Result<std::string> install_agent(const Context& ctx, const RepoRef& ref, const std::string& token,
                                  std::string_view item_path, const std::string& agents_dir, const ItemVet& vet = {});
// An agent of the foreign format as an install into `agents_dir` writes
// it: refused when the loader would not read it, else shown to `vet`.
// Every install of such an agent (registry, import) runs this first.
Status vet_foreign_agent(const claudeformat::AgentDef& def, const std::string& agents_dir, const ItemVet& vet);
// Appends `skill` to the "skills" list of <read_dir>/<agent>/agent.json and
// writes it to <write_dir>/<agent>/agent.json; false when it was listed.
Result<bool> add_skill_to_agent(const std::string& read_dir, const std::string& write_dir, std::string_view agent,
                                std::string_view skill);

}  // namespace ruvak::registries
