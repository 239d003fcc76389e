#include "internal/paths/named_items.hpp"

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::paths {

namespace {
constexpr NamedItemKind kNamedItemKinds[] = {
    {NamedItem::Skill, "SKILL.md", NameLayering::FirstWins,
     "the skill catalogue, skills::requires_for (requires.json beside the serving SKILL.md; the project's waits for "
     "trust) and the dependency gate's label"},
    {NamedItem::SkillOverlay, "permissions.json", NameLayering::GuardsAddUp, "the permission gate's skill overlays"},
};
}  // namespace

std::span<const NamedItemKind> named_item_kinds() { return kNamedItemKinds; }

NamedItemKind named_item_kind(NamedItem item) {
  for (const auto& k : kNamedItemKinds)
    if (k.item == item) return k;
  return {item, "", NameLayering::GuardsAddUp, ""};
}

std::vector<std::string> find_named(NamedItem item, const std::vector<std::string>& dirs, std::string_view name,
                                    const Env& env, std::string_view file) {
  std::vector<std::string> out;
  if (!valid_entry_name(name)) return out;
  const NamedItemKind kind = named_item_kind(item);
  const std::string_view f = file.empty() ? kind.file : file;
  if (f.empty()) return out;
  bool project_first = false;
  for (const auto& d : dirs) {
    std::string p = path::join({d, std::string(name), std::string(f)});
    if (!fs::exists(p)) continue;
    const bool in_project = layer(d, env) == kLayerLocal;
    if (out.empty()) {
      out.push_back(std::move(p));
      project_first = in_project;
      if (kind.layering == NameLayering::FirstWins || (kind.layering == NameLayering::GuardsAddUp && !in_project))
        return out;
      continue;
    }
    if (project_first && !in_project) {
      out.push_back(std::move(p));
      return out;
    }
  }
  return out;
}

}  // namespace ruvak::paths
