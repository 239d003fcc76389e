/*
 * Checks the graph that agents form by listing one another as subagents, and derives agent lists
 * from it. Validation covers the lists of enabled agents and then searches for cycles; the closure
 * adds whatever the requested agents reach, and the topological order puts subagents before the
 * agents that use them. All of them look agents up through an index of pointers into the caller's
 * vector.
 */
#include "agent/nested_subagents.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::agent {

namespace {

using Index = AgentsByName;

// The index holds pointers into `agents`, so that vector must outlive it and must not be resized
// meanwhile.
Index index_by_name(const std::vector<RuntimeAgentConfig>& agents) {
  Index idx;
  for (const auto& a : agents) idx[a.name] = &a;  // a later agent replaces an earlier one
  return idx;
}

// Unvisited has to stay first: a map lookup of a new name yields the zero value.
enum class Mark { Unvisited, OnPath, Finished };

// Depth-first search over every indexed agent in byte order of names.
class CycleFinder {
 public:
  explicit CycleFinder(const Index& idx) : idx_(idx) {}

  // Starting from each name finds cycles that no single root would reach; finished agents return
  // at once.
  Status run() {
    for (const auto& [name, _] : idx_) RUVAK_TRY(visit(name));  // std::map iterates in byte order
    return {};
  }

 private:
  // On meeting an agent that is still on the path, the cycle is the path from its first occurrence
  // plus the name again: with a → b → c → b the path is a, b, c and the report reads "b → c → b".
  Status visit(const std::string& n) {
    Mark m = marks_[n];
    if (m == Mark::OnPath) {
      auto first = std::find(path_.begin(), path_.end(), n);
      std::vector<std::string> cycle(first, path_.end());
      cycle.push_back(n);
      return Error(fmt::format("subagents cycle: {}", str::join(cycle, " → ")));
    }
    if (m == Mark::Finished) return {};
    marks_[n] = Mark::OnPath;
    path_.push_back(n);
    for (const auto& s : idx_.at(n)->sub_agents) {
      // Lists of disabled agents are not validated and may name unknown agents, for which at()
      // would throw.
      if (idx_.count(s) == 0) continue;
      RUVAK_TRY(visit(s));
    }
    path_.pop_back();
    marks_[n] = Mark::Finished;
    return {};
  }

  const Index& idx_;
  std::map<std::string, Mark> marks_;
  std::vector<std::string> path_;
};

Status detect_sub_agent_cycle(const Index& idx) { return CycleFinder(idx).run(); }

}  // namespace

// Returns the first problem in list order. Disabled agents have their lists skipped here, yet they
// are in the index, so a cycle through them still fails.
Status validate_sub_agent_graph(const std::vector<RuntimeAgentConfig>& agents) {
  Index idx = index_by_name(agents);
  for (const auto& a : agents) {
    if (!a.enabled || a.sub_agents.empty()) continue;
    std::set<std::string> seen;
    for (const auto& s : a.sub_agents) {
      if (s == a.name) return Error(fmt::format("agent {} lists itself in subagents", str::quote(a.name)));
      // Tested before the lookup, so the specific message appears whether or not such an agent is
      // configured.
      if (s == "curator") {
        return Error(fmt::format(
            "agent {} lists the curator in subagents: the curator is a process-wide post-session hook, not a "
            "delegable agent",
            str::quote(a.name)));
      }
      if (!seen.insert(s).second) {
        return Error(fmt::format("agent {} lists {} twice in subagents", str::quote(a.name), str::quote(s)));
      }
      auto it = idx.find(s);
      if (it == idx.end()) {
        return Error(fmt::format("agent {} lists unknown agent {} in subagents", str::quote(a.name), str::quote(s)));
      }
      if (!it->second->enabled) {
        return Error(fmt::format("agent {} lists disabled agent {} in subagents", str::quote(a.name), str::quote(s)));
      }
    }
  }
  return detect_sub_agent_cycle(idx);
}

AgentsByName agents_by_name(const std::vector<RuntimeAgentConfig>& agents) { return index_by_name(agents); }

// The temporary index lives until the call returns, and the result holds copies, so nothing points
// into it afterwards.
Result<std::vector<RuntimeAgentConfig>> sub_agent_closure(const std::vector<RuntimeAgentConfig>& requested,
                                                          const std::vector<RuntimeAgentConfig>& all) {
  return sub_agent_closure(requested, index_by_name(all));
}

// `out` is both result and work queue: if a lists b and c, and b lists c and d, requesting a gives
// a, b, c, d. A disabled requested agent is dropped silently, while a disabled subagent is an
// error.
Result<std::vector<RuntimeAgentConfig>> sub_agent_closure(const std::vector<RuntimeAgentConfig>& requested,
                                                          const AgentsByName& idx) {
  std::vector<RuntimeAgentConfig> out;
  std::set<std::string> in;
  for (const auto& r : requested) {
    if (!r.enabled || !in.insert(r.name).second) continue;
    out.push_back(r);
  }
  // Goes by position and rereads the size, because the loop body appends to `out`.
  for (size_t i = 0; i < out.size(); ++i) {
    // Copy what the walk needs: push_back below may move the entry.
    const std::string name = out[i].name;
    const std::vector<std::string> subs = out[i].sub_agents;
    for (const auto& s : subs) {
      auto it = idx.find(s);
      if (it == idx.end() || !it->second->enabled) {
        return Error(fmt::format("agent {}: subagent {} is not an enabled agent", str::quote(name), str::quote(s)));
      }
      // Each name enters once, so the walk ends even on a cyclic graph.
      if (in.insert(s).second) out.push_back(*it->second);
    }
  }
  return out;
}

// Expects a list that already contains every subagent, such as a closure. If a lists b and c, and
// b lists c, the result is c, b, a.
Result<std::vector<RuntimeAgentConfig>> topo_order_sub_agents(const std::vector<RuntimeAgentConfig>& agents) {
  Index idx = index_by_name(agents);
  std::map<std::string, Mark> marks;
  std::vector<RuntimeAgentConfig> out;

  // Recursion depth is bounded by the number of agents.
  std::function<Status(const RuntimeAgentConfig&)> visit = [&](const RuntimeAgentConfig& a) -> Status {
    Mark m = marks[a.name];
    if (m == Mark::OnPath) return Error(fmt::format("subagents cycle at {}", str::quote(a.name)));
    if (m == Mark::Finished) return {};
    marks[a.name] = Mark::OnPath;
    for (const auto& s : a.sub_agents) {
      auto it = idx.find(s);
      if (it == idx.end()) {
        return Error(
            fmt::format("agent {}: subagent {} missing from the build closure", str::quote(a.name), str::quote(s)));
      }
      RUVAK_TRY(visit(*it->second));
    }
    marks[a.name] = Mark::Finished;
    // Appended only after its subagents were visited, which is what puts them earlier in the
    // result.
    out.push_back(a);
    return {};
  };

  for (const auto& a : agents) RUVAK_TRY(visit(a));
  return out;
}

}  // namespace ruvak::agent
