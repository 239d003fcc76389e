/*
 * Holds two fixed tables and the lookup that applies the first of them. find_named takes an item's
 * row through named_item_kind, joins each search directory with the name and the row's file, and
 * lets the row's layering decide when to stop: at the first file, after a second one from outside
 * the project, or only at the end of the list. Directories are walked in the order given, so the
 * caller sets the precedence. The second table describes the program's sources and takes no part
 * in a lookup.
 */
#include "internal/paths/named_items.hpp"

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::paths {

namespace {
// named_item_kind takes the first row that matches, so a second row for the same item would have
// no effect. find_named acts on the file, layering and in_directory columns alone; the two long
// texts are descriptions. It returns nothing for the rows whose in_directory is false, even when
// the caller names a file.
constexpr NamedItemKind kNamedItemKinds[] = {
    {NamedItem::Skill, "SKILL.md", NameLayering::FirstWins, true,
     "none in SKILL.md; its overlay and requires.json are read on their own rows and by the trust survey",
     "the skill catalogue, skills::requires_for (requires.json beside the serving SKILL.md; the project's waits for "
     "trust), the dependency gate's label, the skill tools (a merged view of the directories, first wins)"},
    {NamedItem::SkillOverlay, "permissions.json", NameLayering::GuardsAddUp, true,
     "the whole file: the user's and the system's overlay is read whatever the project's skill of that name ships; "
     "its deny and ask rules also when no agent's skills list reaches the skill (a project may narrow the lists)",
     "the permission gate's skill overlays"},
    {NamedItem::Agent, "agent.json", NameLayering::AllLayers, true,
     "its permissions_config_path: the agent's own permission file, whose deny and ask rules add to the user's "
     "for its calls; a project's definition that changes it, or widens the user's or the system's agent of that "
     "name in any other key, waits for trust whole (agent::agent_key_rules)",
     "the agent registry (load_agent_from_registry), the trust survey of project agents"},
    {NamedItem::AgentInstruction, "instruction.md", NameLayering::FirstWins, true, "none: text for the model",
     "the agent registry, the agent instruction readers"},
    {NamedItem::Squad, "agents.json", NameLayering::Entries, false,
     "none: a project's squad replaces members; a squad led by an agent the project switches on waits for trust",
     "the runtime settings (squads merged by name, members replaced)"},
    {NamedItem::McpServer, "mcp_config.json", NameLayering::Entries, false,
     "none of its own: deny and ask rules name the server and stay in the permission files; a project's change to "
     "a server's program, address, headers or inputs waits for trust",
     "the MCP configuration readers"},
    {NamedItem::Hook, "hooks.json", NameLayering::Entries, false,
     "every hook: the layers' entries add up per event; a project's hooks_removed waits for trust",
     "the hook reloader"},
    {NamedItem::Filter, "filters", NameLayering::FirstWins, false,
     "none: filters change output; the project's filters directory waits for trust",
     "the shell-output filters (the first filters directory serves)"},
    {NamedItem::Command, "user_commands.json", NameLayering::OneLayer, false,
     "none: the user's own commands, never read from a project", "the user commands"},
};

// The flag is kept by hand: a source that starts or stops going through find_named needs its row
// changed here.
constexpr NamedLookupSite kNamedLookupSites[] = {
    {"agent/agent.cpp", "the skill catalogue shown to the models", true},
    {"agent/build_plugins.cpp", "the skills' permission overlays", true},
    {"agent/project_config.cpp",
     "the trust survey: every layer's files and the project's skill requires.json, agents and hooks", true},
    {"agent/instructions.cpp", "agent instructions", true},
    {"agent/registry_agent.cpp", "agent definitions and instructions", true},
    {"internal/skills/skills.cpp", "skill requires.json beside the serving SKILL.md; the skill tools' merged view",
     true},
    {"agent/infrastructure.cpp", "hooks.json of every layer (entries add up)", false},
    {"agent/runtime_config.cpp",
     "agents.json, models.json and permissions.json of every layer merged by the collection rules; agent "
     "definitions through the agent registry",
     false},
    {"agent/registries_deps.cpp", "whether an install replaces an item (the highest existing one)", false},
    {"agent/install_questions.cpp", "whether an agent install replaces an agent (named in its question)", false},
    {"internal/lsp/config.cpp", "the language-server configuration of every layer", false},
    {"internal/configedit/agents.cpp", "the settings editor: one layer's agent overlay against the ones below", false},
    {"internal/configedit/merge.cpp", "the merged read of a configuration file", false},
    {"internal/configedit/overlay.cpp", "the settings editor: one layer's overlay against the ones below", false},
    {"internal/configedit/sections.cpp", "the settings editor: which layer holds an item", false},
    {"cmd/importagent/importagent.cpp", "whether an import replaces an agent", false},
    {"cmd/tui/settings_actions.cpp", "the settings screen: whether an install replaces an item", false},
    {"cmd/tui/settings_config.cpp", "the settings screen: the files shown", false},
    {"cmd/tui/settings_view.cpp", "the settings screen: lists of every installed item", false},
    {"internal/permissions/reloader.cpp", "which layer's permissions.json takes approvals", false},
    {"internal/registries/registries.cpp", "the remote registries file in effect (held until trust)", false},
    {"internal/regindex/regindex.cpp", "the remote registries file in effect (held until trust)", false},
    {"internal/settings/settings.cpp", "the settings screen: the server file in effect", false},
    {"internal/filters/filters.cpp", "the filters directory in effect (the project's waits for trust)", false},
};
}  // namespace

std::span<const NamedItemKind> named_item_kinds() { return kNamedItemKinds; }
std::span<const NamedLookupSite> named_lookup_sites() { return kNamedLookupSites; }

NamedItemKind named_item_kind(NamedItem item) {
  for (const auto& k : kNamedItemKinds)
    if (k.item == item) return k;
  // The empty file name makes find_named return nothing for such an item unless the caller passes
  // a file of its own; with one, the project's file cannot hide the next one outside the project.
  return {item, "", NameLayering::GuardsAddUp, true, "", ""};
}

// Say the project's, the user's and the system's directories, in this order, all hold the name
// "pdf". Skill gives the project's SKILL.md alone, SkillOverlay the project's and the user's
// permissions.json but not the system's, and Agent all three agent.json files. The env serves only
// to class a directory by layer; the directories are not joined with its cwd.
std::vector<std::string> find_named(NamedItem item, const std::vector<std::string>& dirs, std::string_view name,
                                    const Env& env, std::string_view file, std::string* in_place) {
  std::vector<std::string> out;
  if (in_place) in_place->clear();
  // Must come before the join: a name such as "../other" would otherwise lead out of the search
  // directory.
  if (!valid_entry_name(name)) return out;
  const NamedItemKind kind = named_item_kind(item);
  // An override changes the file but keeps the row's layering. The search then goes by that file
  // alone, so a skill's requires.json may be found in another directory than the one whose
  // SKILL.md serves.
  const std::string_view f = file.empty() ? kind.file : file;
  if (f.empty() || !kind.in_directory) return out;
  bool project_first = false;
  for (const auto& d : dirs) {
    std::string p = path::join({d, std::string(name), std::string(f)});
    if (!fs::exists(p)) continue;
    // Every layer's is read, and one that cannot be is reported by the reader.
    if (kind.layering == NameLayering::AllLayers) {
      out.push_back(std::move(p));
      continue;
    }
    // A directory in the place of the one that serves is passed over.
    if (fs::is_dir(p)) {
      if (in_place && in_place->empty() && out.empty() && kind.layering == NameLayering::FirstWins) *in_place = p;
      continue;
    }
    // The layer matters only to a guard's second file.
    const bool in_project = kind.layering == NameLayering::GuardsAddUp && layer(d, env) == kLayerLocal;
    if (out.empty()) {
      out.push_back(std::move(p));
      project_first = in_project;
      // A guard found first outside the project ends the search, since no project file stands
      // before it. Only a project's file keeps the loop going.
      if (kind.layering != NameLayering::GuardsAddUp || !in_project) return out;
      continue;
    }
    // Further project files are skipped here: with both ".agents" and "agents" holding the
    // overlay, the first is kept and the search goes on to the user's or the system's.
    if (project_first && !in_project) {
      out.push_back(std::move(p));
      return out;
    }
  }
  // Reached with every layer's file, with a project's guard that has no counterpart outside the
  // project, or with nothing found.
  return out;
}

}  // namespace ruvak::paths
