/*
 * Checks the operations on the sub-agent graph: rejecting bad lists and cycles, collecting the
 * agents a request needs, and ordering them so that sub-agents come first. The closure's output
 * feeds the ordering, which needs every listed sub-agent in its input. Results are flattened to
 * text, so one comparison covers both membership and order. Error messages are compared in full,
 * so a change of wording has to be made here too.
 */
#include "agent/nested_subagents.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

RuntimeAgentConfig nested_agent(std::string name, std::vector<std::string> subs, bool enabled = true) {
  RuntimeAgentConfig a;
  a.name = std::move(name);
  a.sub_agents = std::move(subs);
  a.enabled = enabled;
  return a;
}

std::string names(const std::vector<RuntimeAgentConfig>& agents) {
  std::vector<std::string> n;
  for (const auto& a : agents) n.push_back(a.name);
  return str::join(n, ",");
}

// List rules are checked before cycles: "a" listing itself is also a cycle, yet the expected
// message is the list one.
TEST(SubAgentGraph, ValidationErrors) {
  struct Case {
    const char* what;
    std::vector<RuntimeAgentConfig> agents;
    std::string want;  // empty: valid
  };
  // In the list-order case "b" passes, "ghost" fails, and the later self-reference is not
  // reported. In the z, x, y case the walk returns to "x", and the reported path leaves out "z",
  // which only leads into the cycle. Disabled agents escape the list rules but not the cycle
  // check.
  const Case cases[] = {
      {"acyclic", {nested_agent("a", {"b"}), nested_agent("b", {"c"}), nested_agent("c", {})}, ""},
      {"itself", {nested_agent("a", {"a"})}, R"(agent "a" lists itself in subagents)"},
      {"curator even when it exists",
       {nested_agent("a", {"curator"}), nested_agent("curator", {})},
       R"(agent "a" lists the curator in subagents: the curator is a process-wide post-session hook, not a delegable agent)"},
      {"twice", {nested_agent("a", {"b", "b"}), nested_agent("b", {})}, R"(agent "a" lists "b" twice in subagents)"},
      {"unknown", {nested_agent("a", {"ghost"})}, R"(agent "a" lists unknown agent "ghost" in subagents)"},
      {"disabled",
       {nested_agent("a", {"b"}), nested_agent("b", {}, false)},
       R"(agent "a" lists disabled agent "b" in subagents)"},
      {"disabled agent's list is not checked", {nested_agent("a", {"ghost", "curator", "ghost"}, false)}, ""},
      {"first rule broken in list order",
       {nested_agent("a", {"b", "ghost", "a"}), nested_agent("b", {})},
       R"(agent "a" lists unknown agent "ghost" in subagents)"},
      {"cycle",
       {nested_agent("a", {"b"}), nested_agent("b", {"c"}), nested_agent("c", {"a"})},
       "subagents cycle: a → b → c → a"},
      {"cycle path starts where it closes",
       {nested_agent("z", {"x"}), nested_agent("x", {"y"}), nested_agent("y", {"x"})},
       "subagents cycle: x → y → x"},
      {"cycle among disabled agents",
       {nested_agent("d", {"e"}, false), nested_agent("e", {"d"}, false)},
       "subagents cycle: d → e → d"},
      {"cycle walk skips unknown names",
       {nested_agent("b", {"nope", "c"}, false), nested_agent("c", {"b"}, false)},
       "subagents cycle: b → c → b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = validate_sub_agent_graph(c.agents);
    if (c.want.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on an ok
      // status.
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(SubAgentGraph, ClosureAndOrder) {
  std::vector<RuntimeAgentConfig> all = {nested_agent("x", {"y"}), nested_agent("y", {"z"}), nested_agent("z", {}),
                                         nested_agent("w", {"y"}), nested_agent("off", {}, false)};
  // "w" lists "y" too, but nothing requested leads to "w", so it stays out.
  auto c1 = sub_agent_closure({all[0]}, all);
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(names(*c1), "x,y,z");
  auto o1 = topo_order_sub_agents(*c1);
  ASSERT_TRUE(o1.ok());
  EXPECT_EQ(names(*o1), "z,y,x");

  // The request is x, w, x, off. The requests that are kept come before any sub-agent; "y",
  // reached from both x and w, appears once, followed by its own "z".
  auto c2 = sub_agent_closure({all[0], all[3], all[0], all[4]}, all);
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(names(*c2), "x,w,y,z");  // repeated and disabled requests dropped
  // The walk from "x" places "y" first, then "x"; "w" finds "y" already placed.
  auto o2 = topo_order_sub_agents({nested_agent("x", {"y"}), nested_agent("w", {"y"}), nested_agent("y", {})});
  ASSERT_TRUE(o2.ok());
  EXPECT_EQ(names(*o2), "y,x,w");
}

TEST(SubAgentGraph, ClosureAndOrderErrors) {
  std::vector<RuntimeAgentConfig> all = {nested_agent("x", {"y"}), nested_agent("y", {}, false),
                                         nested_agent("v", {"ghost"})};
  auto c = sub_agent_closure({all[0]}, all);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), R"(agent "x": subagent "y" is not an enabled agent)");
  c = sub_agent_closure({all[2]}, all);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), R"(agent "v": subagent "ghost" is not an enabled agent)");

  // The ordering does not fetch absent agents: an input that is not closed is an error.
  auto o = topo_order_sub_agents({nested_agent("x", {"y"})});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(), R"(agent "x": subagent "y" missing from the build closure)");
  // The ordering detects cycles itself, but names one agent instead of the whole path that
  // validation gives.
  o = topo_order_sub_agents({nested_agent("p", {"q"}), nested_agent("q", {"p"})});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(), R"(subagents cycle at "p")");
}

// The generation's index, made once, gives every closure what indexing the
// list again gives: the same agents in the same order, the later of two
// definitions of one name, and the same errors.
TEST(SubAgentGraph, ClosureOverTheSharedIndexIsTheClosureOverTheList) {
  std::vector<RuntimeAgentConfig> all = {nested_agent("x", {"y"}),     nested_agent("y", {"z"}),
                                         nested_agent("z", {}),        nested_agent("w", {"y", "v"}),
                                         nested_agent("v", {}, false), nested_agent("u", {"ghost"}),
                                         nested_agent("z", {"t"}),     nested_agent("t", {})};
  // The index holds pointers, so the agents must stay in place while it is used.
  const AgentsByName index = agents_by_name(all);
  // "w" fails on the disabled "v" and "u" on the missing "ghost", so errors are compared as well
  // as lists.
  const std::vector<std::vector<RuntimeAgentConfig>> requests = {{all[0]}, {all[0], all[3]},         {all[3]},
                                                                 {all[5]}, {all[2], all[0], all[2]}, {}};
  // The sub-agent lists are included because the two "z" definitions differ only there: z()
  // against z(t).
  auto text = [](const Result<std::vector<RuntimeAgentConfig>>& r) {
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    for (const auto& a : *r) out += a.name + "(" + str::join(a.sub_agents, " ") + ") ";
    return out;
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(names(req));
    // Agreement alone would miss a mistake common to both, so a literal result is checked after
    // the loop.
    EXPECT_EQ(text(sub_agent_closure(req, index)), text(sub_agent_closure(req, all)));
  }
  // The later "z" (with t) is the one both take.
  EXPECT_EQ(text(sub_agent_closure({all[0]}, index)), "x(y) y(z) z(t) t() ");
}

}  // namespace
}  // namespace ruvak::agent
