/*
 * Builds a list of agents whose names are checked to be distinct, then finds them by a linear
 * scan; the root sits at the front, so lookups try it first.
 */
#include "platform/runtime/loader.hpp"

#include <set>

#include "base/strings.hpp"

namespace ruvak::runtime {

Result<MultiAgentLoader> MultiAgentLoader::create(AgentPtr root, std::vector<AgentPtr> others) {
  if (!root) return Error("agent loader: root agent required", ErrorKind::Invalid);
  MultiAgentLoader l;
  l.agents_.push_back(root);
  // Starts with the root's name, so another agent called the same is refused too, and the first
  // match in load is then the one match.
  std::set<std::string> names{root->name()};
  for (auto& a : others) {
    if (!a) return Error("agent loader: absent agent", ErrorKind::Invalid);
    if (!names.insert(a->name()).second) {
      return Error(fmt::format("agent loader: duplicate agent name {}", str::quote(a->name())), ErrorKind::Invalid);
    }
    l.agents_.push_back(std::move(a));
  }
  return l;
}

Result<AgentPtr> MultiAgentLoader::load(const std::string& name) const {
  for (const auto& a : agents_) {
    if (a->name() == name) return a;
  }
  return Error(fmt::format("agent {} not found", str::quote(name)), ErrorKind::NotFound);
}

std::vector<std::string> MultiAgentLoader::list() const {
  std::vector<std::string> out;
  out.reserve(agents_.size());
  for (const auto& a : agents_) out.push_back(a->name());
  return out;
}

}  // namespace ruvak::runtime
