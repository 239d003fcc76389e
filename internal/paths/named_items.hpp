// Items looked up by name in a list of search directories
// (<dir>/<name>/<file>, highest precedence first), and how the layers of one
// name combine.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/paths/paths.hpp"

namespace ruvak::paths {

// A project's own item may replace the user's of the same name where the
// layering says so, but never hides a guard of the user's or the system's
// layers: for a guard the first file outside the project's layer is read as
// well as the project's.
enum class NamedItem {
  Skill,         // SKILL.md: the first directory holding it serves the skill
  SkillOverlay,  // permissions.json: a guard
};
enum class NameLayering {
  FirstWins,    // the first found serves; a project's item replaces the user's
  GuardsAddUp,  // the project's first and the other layers' first are both read
};
struct NamedItemKind {
  NamedItem item;
  std::string_view file;
  NameLayering layering;
  std::string_view where;  // the readers that look it up
};
// One row per NamedItem.
std::span<const NamedItemKind> named_item_kinds();
// The row of `item`; a NamedItem without a row is read as a guard.
NamedItemKind named_item_kind(NamedItem item);
// The existing files of `item` named `name` in `dirs`, in search order: the
// first alone (FirstWins), the first and, when that one lies in the
// project's layer, the first outside it (GuardsAddUp).
// `file` overrides the row's file name for items with several files. Empty
// for a name that is not one plain directory entry.
std::vector<std::string> find_named(NamedItem item, const std::vector<std::string>& dirs, std::string_view name,
                                    const Env& env = {}, std::string_view file = {});

}  // namespace ruvak::paths
