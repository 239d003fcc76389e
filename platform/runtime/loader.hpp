// A multi-agent loader: a root agent and further agents, found by name.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/runtime/agent.hpp"

namespace ruvak::runtime {

class MultiAgentLoader {
 public:
  // Fails without a root, with an absent agent, or when two agents share a name.
  static Result<MultiAgentLoader> create(AgentPtr root, std::vector<AgentPtr> others);

  // "agent %q not found" (kind NotFound) for an unknown name.
  Result<AgentPtr> load(const std::string& name) const;
  // The names: the root first, then the others in the given order.
  std::vector<std::string> list() const;

 private:
  std::vector<AgentPtr> agents_;  // root first
};

}  // namespace ruvak::runtime
