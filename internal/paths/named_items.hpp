// Items looked up by name across the layers (system, user, project), and how
// the layers of one name combine.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/paths/paths.hpp"

namespace ruvak::paths {

// A project's own item may replace the user's of the same name where the
// layering says so, but never hides a guard of the user's or the system's
// layers (a deny or ask rule, a permission overlay, a hook): for a guard the
// first file outside the project's layer is read as well as the project's.
enum class NamedItem {
  Skill,             // <dir>/<name>/SKILL.md: the first directory holding it serves the skill
  SkillOverlay,      // <dir>/<name>/permissions.json: a guard
  Agent,             // <dir>/<name>/agent.json: every layer's, merged
  AgentInstruction,  // <dir>/<name>/instruction.md: the first serves
  Squad,             // an entry of agents.json "squads", merged by name
  McpServer,         // an entry of mcp_config.json "servers", merged by name
  Hook,              // the entries of hooks.json, added up per event
  Filter,            // <filters dir>/<name>.json: the first filters directory serves
  Command,           // an entry of the user's user_commands.json: one layer only
};
enum class NameLayering {
  FirstWins,    // the first found serves; a project's item replaces the user's
  GuardsAddUp,  // the project's first and the other layers' first are both read
  AllLayers,    // every layer's file is read and merged, the higher over the lower
  Entries,      // entries of a layered configuration file, merged by name by its collection rule
  OneLayer,     // kept in one layer only: nothing to combine
};
struct NamedItemKind {
  NamedItem item;
  std::string_view file;
  NameLayering layering;
  bool in_directory;       // looked up as <dir>/<name>/<file> (find_named)
  std::string_view guard;  // what of it guards, and how a project's item of the same name is kept from hiding it
  std::string_view where;  // the readers that look it up
};
// One row per NamedItem.
std::span<const NamedItemKind> named_item_kinds();
// The row of `item`; a NamedItem without a row is read as a guard.
NamedItemKind named_item_kind(NamedItem item);

// One source file of the program that looks items up by name across the
// layers (it calls one of the search-directory or layer functions of
// paths.hpp): what it reads, and whether the reading goes through
// find_named. A test reads the sources and fails on one not listed.
struct NamedLookupSite {
  std::string_view source;
  std::string_view reads;
  bool through_find_named;
};
std::span<const NamedLookupSite> named_lookup_sites();

// The existing files of `item` named `name` in `dirs` (highest precedence
// first), in search order: the first alone (FirstWins), the first and, when
// that one lies in the project's layer, the first outside it (GuardsAddUp),
// all of them (AllLayers). `file` overrides the row's file name for items
// with several files. Empty for a name that is not one plain directory entry
// (the empty name, which some readers give for the directory itself,
// included) and for items not kept in directories. `in_place`, when given and
// nothing serves a first-wins item, receives the first directory that stands
// where its file would be (for readers that name it).
std::vector<std::string> find_named(NamedItem item, const std::vector<std::string>& dirs, std::string_view name,
                                    const Env& env = {}, std::string_view file = {}, std::string* in_place = nullptr);

}  // namespace ruvak::paths
