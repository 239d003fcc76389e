/*
 * Builds squads from a small configuration tree written to disk and checks the result: tool lists,
 * instruction texts, plugin chain, error messages and the route a call takes down to a nested
 * sub-agent. SquadFixture holds the shared state, which is the tree, the infrastructure, the
 * resolved settings and one scripted model per agent name. A test scripts the models, builds a
 * squad through the fixture and either inspects it or runs a turn on its runner. Settings are
 * resolved when the fixture is made, so a test that rewrites an agent file resolves them again
 * before it builds. The fixture keeps the closer of each squad it builds and runs it before the
 * infrastructure closes.
 */
#include "agent/squad.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/build_toolsets.hpp"
#include "agent/concurrent_agent_tool.hpp"
#include "agent/infrastructure.hpp"
#include "agent/router.hpp"
#include "agent/routing.hpp"
#include "agent/runtime_config.hpp"
#include "agent/settings_fixture_test.hpp"
#include "agent/steer_plugin.hpp"
#include "internal/agentkit/agentkit.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/events/bus.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/steer/steer.hpp"
#include "internal/tasks/tasks.hpp"
#include "internal/todo/todo.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent {
namespace {

// A resumable sub-agent's answer without the session handle that follows it;
// fails the test when there is no handle.
std::string without_handle(const std::string& text) {
  // Searches from the end, so a marker quoted earlier in the answer stays in the text and only the
  // last one is cut.
  const size_t at = text.rfind("\n\n[session: ");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(!text.empty() && text.back() == ']') << text;
  // Without a handle the whole text comes back, so the caller's comparison still shows what
  // arrived.
  return at == std::string::npos ? text : text.substr(0, at);
}

using testing::ConfigTree;
using testmodel::Reply;
using testmodel::ScriptedModel;

// A configuration with the squads "system" (led by "leader", members
// "reviewer" and "coder"), "research" (leaderless: "scout" with its own
// sub-agent "helper") and the router squad "ruvak" added by the generation
// build. coder has the nested sub-agent tester, reviewer has auditor.
void write_fixture(const ConfigTree& t) {
  // "research" names no leader, which makes its single member "scout" the lead. The router squad
  // is not listed here; the fixture adds it to the settings.
  t.write("home/agents.json", R"({
    "agents": ["leader", "coder", "tester", "reviewer", "auditor", "scout", "helper"],
    "squads": [
      {"name": "system", "leader": "leader", "members": ["reviewer", "coder"], "description": "General work"},
      {"name": "research", "members": ["scout"], "description": "Looks things up"}
    ]
  })");
  // Writes one agent's own file into the registry. The name must also stand in the "agents" list
  // above.
  auto reg = [&](const std::string& name, const std::string& text) {
    t.write("home/registry/agents/" + name + "/agent.json", text);
  };
  // "fs" already brings the Bash tool, so naming "Bash" as well checks that a tool two entries
  // provide is mounted once.
  reg("leader", R"({"tools": ["fs", "Bash", "web", "bg"], "description": "Leads the team",
                    "instruction": "You lead the team."})");
  reg("coder", R"({"tools": ["Read", "Edit"], "subagents": ["tester"], "description": "Writes code",
                   "instruction": "You write code."})");
  // With resumable sessions off, the tester's tool has no "resume_session" parameter and its
  // answer carries no handle. The expected text of the delegation test depends on that.
  reg("tester", R"({"tools": ["Bash", "Write"], "instruction": "You run tests.", "resumable_sessions": false})");
  // No description is given, so the reviewer shows up with the default one. Its two instances
  // differ from the coder's default of one, which tells the two limits apart.
  reg("reviewer", R"({"tools": ["Read"], "subagents": ["auditor"], "max_instances": 2})");
  reg("auditor", R"({"instruction": "You audit."})");  // resumable by default
  reg("scout", R"({"subagents": ["helper"], "description": "Finds things"})");
  reg("helper", R"({"instruction": "You help."})");
  // The three outcomes of the gate come from here: sub-agent tools and Read pass, Bash is refused
  // by a rule, and Write, which no rule names, becomes a question to the user.
  t.write("home/permissions.json", R"({
    "allow": ["coder", "reviewer", "tester", "auditor", "helper", "Read"],
    "deny": [{"rule": "Bash", "reason": "no shell in tests"}]
  })");
}

// Scripted models by agent name, made on first use.
struct SquadModels {
  // Returns the same model object for a name each time. A test can therefore push replies before
  // the build, and the agent built later answers with them.
  std::shared_ptr<ScriptedModel> of(const std::string& agent) {
    std::lock_guard<std::mutex> lock(mu);
    auto& m = by_name[agent];
    if (!m) {
      // The fallback answers a call beyond the scripted replies with a text that names the agent,
      // so an unexpected call can be recognised in the output.
      m = ScriptedModel::make({}, agent + "-model");
      m->set_fallback(Reply::text(agent + " has nothing scripted"));
    }
    return m;
  }
  SquadBuildEnv env(const paths::Env& e) {
    SquadBuildEnv b(e);
    // The function captures this object by pointer, so the models must outlive each build and each
    // squad that may still ask for one.
    b.model_for_agent = [this](const Context&, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
      return genai::ModelPtr(of(cfg.name));
    };
    return b;
  }
  // Guards by_name only. A model returned by of() is used without this lock.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ScriptedModel>> by_name;
};

// Everything a build needs, kept for one test. The constructor prepares it in a fixed order:
// files, infrastructure, question callback, settings. A test then changes `settings`, `models` or
// the tree before it calls build.
struct SquadFixture {
  SquadFixture() {
    write_fixture(tree);
    auto i = build_infrastructure(opts, tree.env());
    EXPECT_TRUE(i.ok()) << (i.ok() ? "" : i.error().message());
    infra = *i;
    infra->route_directives = std::make_shared<RouteRegistry>();
    // A permission question is recorded and refused at once, so that a call
    // no rule decides never waits for an answer.
    infra->ask_user_registry->set_notify([this](const askuser::Question& q) {
      {
        // The inner block ends the lock before resolve is called below, so the question is never
        // answered with asked_mu held.
        std::lock_guard<std::mutex> lock(asked_mu);
        // Keeps the first line of the prompt: a prompt "Allow?\nDetails" in session "s1" is
        // recorded as "s1: Allow?". A prompt without a line break is kept whole, since substr
        // takes npos as the rest of the string.
        asked.push_back(q.session_id + ": " + q.prompt.substr(0, q.prompt.find('\n')));
      }
      askuser::Answer a;
      a.selected = {"Deny"};
      (void)infra->ask_user_registry->resolve(q.session_id, q.id, a);
    });
    // Resolved from the tree as it stands now. Later changes to agents.json or to an agent's file
    // reach `settings` only when the test resolves it again.
    auto s = resolve_runtime_settings(opts, tree.env());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    settings = *s;
    // Adds the router squad and sets `router_squad`. A test that replaces `settings` has to repeat
    // this call, or its leads would be built without routing.
    ensure_router_squad(settings);
  }
  ~SquadFixture() {
    // Squads are closed first because their gates and plugins were built over the infrastructure.
    // A test may already have closed its squad, which is fine as a closer can run twice.
    for (auto& c : closers) (void)c();
    if (infra) {
      // The callback holds a pointer to this fixture, so it is taken out before the members it
      // writes to are destroyed.
      infra->ask_user_registry->set_notify(nullptr);
      (void)infra->close();
    }
  }

  // Builds a squad from the current `settings`, so edits made between two calls take effect. An
  // unknown name fails the test and goes on with an empty configuration instead of reading an
  // empty optional.
  Result<SquadBuildResult> build(const std::string& squad) {
    auto cfg = settings.squad(squad);
    EXPECT_TRUE(cfg) << squad;
    auto r = build_squad_instance(Context::background(), *infra, opts, settings, cfg.value_or(RuntimeSquadConfig{}),
                                  models.env(tree.env()));
    // Only a successful build has a closer to keep. A failed one has already released what it
    // started.
    if (r.ok()) closers.push_back(r->plugin_closer);
    return r;
  }

  ConfigTree tree;
  Options opts;
  std::shared_ptr<Infrastructure> infra;
  RuntimeSettings settings;
  SquadModels models;
  // One entry for each successful build(), so a test that builds the same squad twice leaves both
  // closers to the destructor.
  std::vector<std::function<Status()>> closers;
  // Guards `asked`, which the question callback fills while a turn runs. Tests take it before they
  // read the list.
  std::mutex asked_mu;
  std::vector<std::string> asked;  // "<session>: <first prompt line>"
};

std::vector<std::string> plugin_names(const std::vector<runtime::PluginPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->name);
  return out;
}

// The cast to a reference throws std::bad_cast when the agent is of another kind, so the test
// stops there rather than reading through a null pointer.
const runtime::LlmAgent& llm(const runtime::AgentPtr& a) { return dynamic_cast<const runtime::LlmAgent&>(*a); }

// Fails the test unless the markers occur in `text` in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& markers) {
  // `pos` is where the next search starts. It moves past each marker found, so two markers cannot
  // match overlapping text: "ab" then "bc" is not found in "abc".
  size_t pos = 0;
  for (const auto& m : markers) {
    size_t at = text.find(m, pos);
    // A fatal assertion in a helper leaves only the helper. The calling test is marked as failed
    // and runs on.
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n--- in ---\n" << text;
    pos = at + m.size();
  }
}

// Checks one squad from end to end, with a named lead, two members and a nested sub-agent below
// each, so a change to tool order, texts or plugin chain shows up here first.
TEST(BuildSquadInstance, SystemSquad) {
  SquadFixture f;
  auto r = f.build("system");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& sq = *r->squad;
  EXPECT_EQ(sq.name, "system");
  EXPECT_EQ(sq.description, "General work");
  EXPECT_EQ(sq.members, (std::vector<std::string>{"reviewer", "coder"}));
  EXPECT_EQ(sq.leader_cfg.name, "leader");

  // The file tools once ("Bash" comes with "fs"), the web tools, the
  // background tools, the teammate tools, the hand-back tool, one tool per
  // member in configuration order, the learning-loop tools of a named lead,
  // and the question tool last.
  EXPECT_EQ(tool_names(sq.leader->tools()), (std::vector<std::string>{"Bash",
                                                                      "Read",
                                                                      "Write",
                                                                      "Edit",
                                                                      "MultiEdit",
                                                                      "Grep",
                                                                      "Glob",
                                                                      "revert",
                                                                      "mime",
                                                                      "WebFetch",
                                                                      "html_to_markdown",
                                                                      "bash_background",
                                                                      "monitor",
                                                                      "bg_list",
                                                                      "bg_cancel",
                                                                      "bg_output",
                                                                      "teammate_ask",
                                                                      "teammate_tell",
                                                                      "teammate_check",
                                                                      "teammate_list",
                                                                      "handoff_to_router",
                                                                      "reviewer",
                                                                      "coder",
                                                                      "curate_session",
                                                                      "record_session_feedback",
                                                                      "AskUserQuestion"}));
  EXPECT_EQ(r->sub_agent_names, (std::vector<std::string>{"reviewer", "coder", "auditor", "tester"}));
  ASSERT_EQ(sq.sub_agents.size(), 4u);
  // The loader lists agents as they were built: a nested sub-agent precedes the one that calls it,
  // so auditor stands before reviewer and tester before coder. sub_agent_names above puts the
  // direct members first instead.
  EXPECT_EQ(sq.agent_loader->list(), (std::vector<std::string>{"leader", "auditor", "reviewer", "tester", "coder"}));

  // Every sub-agent tool runs at most max_instances calls per session; a
  // resumable sub-agent's tool takes a session handle back.
  auto slots = [](const runtime::ToolPtr& t) {
    // Gives -1 both for a tool of another kind and for the empty pointer lead_tool returns when a
    // name is missing, so neither can pass for a real limit.
    auto* c = dynamic_cast<ConcurrentAgentTool*>(t.get());
    return c ? c->max() : -1;
  };
  const auto& lead_tools = sq.leader->tools();
  auto lead_tool = [&](std::string_view name) {
    for (const auto& t : lead_tools)
      if (t->name() == name) return t;
    // The explicit type keeps both return statements of the lambda alike, since its return type is
    // deduced from them.
    return runtime::ToolPtr();
  };
  EXPECT_EQ(slots(lead_tool("reviewer")), 2);
  EXPECT_EQ(slots(lead_tool("coder")), 1);
  const auto& reviewer = llm(sq.sub_agents.at("reviewer"));
  ASSERT_EQ(tool_names(reviewer.tools()), (std::vector<std::string>{"Read", "auditor"}));
  // Index 1 is the auditor, behind Read. The list is asserted just above so that this access
  // cannot run past its end.
  auto decl = reviewer.tools()[1]->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  EXPECT_EQ(decl->parameters->properties.count("resume_session"), 1u);
  EXPECT_EQ(llm(sq.sub_agents.at("coder")).tools()[2]->declaration()->parameters->properties.count("resume_session"),
            0u);

  const auto& coder = llm(sq.sub_agents.at("coder"));
  EXPECT_EQ(tool_names(coder.tools()), (std::vector<std::string>{"Read", "Edit", "tester"}));
  // The tester has no description of its own, so the default stands in the list, and its tools
  // appear in the order of its configuration.
  expect_in_order(coder.instruction(),
                  {std::string(agentkit::harness_instruction()), "You write code.", "# Available Sub-Agents",
                   "**tester**: Specialist helper agent.\n  - Tools: Bash, Write"});
  // An agent without sub-agents gets no capabilities heading at all, not an empty section.
  EXPECT_EQ(llm(sq.sub_agents.at("tester")).instruction().find("# Available Sub-Agents"), std::string::npos);
  EXPECT_EQ(llm(sq.sub_agents.at("reviewer")).description(), "Specialist helper agent.");

  // The lead's instruction: harness text, own instruction, capabilities of
  // its members, then the fixed sections.
  expect_in_order(sq.leader->instruction(),
                  {std::string(agentkit::harness_instruction()), "\n\nYou lead the team.", "\n\n# Available Sub-Agents",
                   "**reviewer**", "**coder**: Writes code\n  - Tools: Read, Edit\n", "\n\n## Out-of-scope requests",
                   "\n\n## Language", "Write your instructions to sub-agents in English",
                   "searches the web chooses its search language", "\n\n## Putting a choice to the user",
                   "call `handoff_to_router` instead of asking", "\n\n## Mid-turn steering",
                   "[The user sent the following while you were working \xE2\x80\x94 take it into account:]"});

  // The chain: the plugins that exist, in chain order.
  EXPECT_EQ(plugin_names(sq.plugins),
            (std::vector<std::string>{"events", "hooks", "perms", "budget", "steer", "coding_efficiency", "cache",
                                      "agentmd", "collection_ctx", "compress"}));
  // The runner must hold the same chain in the same order as the squad records, as it is the
  // runner's plugins that see the calls.
  EXPECT_EQ(plugin_names(sq.runner->plugins()), plugin_names(sq.plugins));
  EXPECT_EQ(sq.runner_config.app_name, "ruvak");
  EXPECT_TRUE(sq.runner_config.auto_create_session);
  EXPECT_EQ(sq.runner->agent(), runtime::AgentPtr(sq.leader));

  // The fixture calls this closer again when it is destroyed, so a closer that failed or hung on
  // repetition would affect more than this test.
  EXPECT_TRUE(r->plugin_closer().ok());
  EXPECT_TRUE(r->plugin_closer().ok()) << "closing twice is harmless";
}

TEST(BuildSquadInstance, RouterSquad) {
  SquadFixture f;
  // Fatal, because everything below builds the squad by this name.
  ASSERT_EQ(f.settings.router_squad, "ruvak");
  auto r = f.build("ruvak");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& sq = *r->squad;
  // Every lead, the router's included, gets the teammate tools.
  EXPECT_EQ(tool_names(sq.leader->tools()),
            (std::vector<std::string>{"teammate_ask", "teammate_tell", "teammate_check", "teammate_list",
                                      "route_to_squad", "ask_squad", "AskUserQuestion"}));
  EXPECT_TRUE(r->sub_agent_names.empty());
  EXPECT_TRUE(sq.sub_agents.empty());
  // The catalogue followed by the router text, and nothing else.
  EXPECT_EQ(sq.leader->instruction(), std::string(agentkit::harness_instruction()) + "\n\n" +
                                          router_lead_instruction(f.settings, f.tree.env()).value());
  expect_in_order(sq.leader->instruction(), {"## Available squads", "- **system** \xE2\x80\x94 General work",
                                             "- **research** \xE2\x80\x94 Looks things up"});
  // The fixed lead sections are left out for the router squad. The exact comparison above covers
  // this too; this line names the likeliest slip.
  EXPECT_EQ(sq.leader->instruction().find("## Language"), std::string::npos);
  // No hooks, steering or result shaping on the router squad.
  EXPECT_EQ(plugin_names(sq.plugins),
            (std::vector<std::string>{"events", "perms", "cache", "agentmd", "collection_ctx", "compress"}));
}

TEST(BuildSquadInstance, LeaderlessSquadAndRoutingOff) {
  SquadFixture f;
  auto r = f.build("research");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& sq = *r->squad;
  // With no leader configured, the lead is taken from the members, which works only for a squad of
  // exactly one.
  EXPECT_EQ(sq.leader_cfg.name, "scout");
  // The only member leads; its own sub-agent list gives the sub-agents.
  EXPECT_EQ(tool_names(sq.leader->tools()),
            (std::vector<std::string>{"teammate_ask", "teammate_tell", "teammate_check", "teammate_list",
                                      "handoff_to_router", "helper", "AskUserQuestion"}));
  EXPECT_EQ(r->sub_agent_names, std::vector<std::string>{"helper"});
  const std::string& ins = sq.leader->instruction();
  expect_in_order(ins, {"**helper**", "## Out-of-scope requests", "## Language", "Do not translate evidence",
                        "## Mid-turn steering"});
  // This sentence and the one checked next belong to the longer language section, which a squad
  // gets only when it names its leader. The system squad has both.
  EXPECT_EQ(ins.find("Write your instructions to sub-agents in English"), std::string::npos);
  EXPECT_EQ(ins.find("chooses its search language"), std::string::npos);

  // With routing off no squad gets routing tools or the routing texts.
  f.settings.router_squad = "";
  // Builds a second squad over the same infrastructure; the first stays open until the fixture
  // closes both.
  auto off = f.build("system");
  ASSERT_TRUE(off.ok()) << off.error().message();
  auto names = tool_names(off->squad->leader->tools());
  EXPECT_EQ(std::count(names.begin(), names.end(), "handoff_to_router"), 0);
  EXPECT_EQ(off->squad->leader->instruction().find("## Out-of-scope requests"), std::string::npos);
  EXPECT_EQ(off->squad->leader->instruction().find("`handoff_to_router`"), std::string::npos);
  // The section itself stays with routing off. Only its paragraph about handing back goes, which
  // is why the check before looks for the tool's name in the text.
  EXPECT_NE(off->squad->leader->instruction().find("## Putting a choice to the user"), std::string::npos);
}

TEST(BuildSquadInstance, PlanningWorktreeAndAttestGroups) {
  SquadFixture f;
  // The spaces around "planning" check that group names are trimmed. It is also listed before
  // Read, yet its tools are expected after Read, so position in the list does not move a lead-only
  // group.
  f.tree.write("home/registry/agents/scout/agent.json",
               R"({"tools": ["attest", " planning ", "worktree", "Read"], "subagents": ["helper"]})");
  // The fixture resolved its settings before scout's file was rewritten, so they are resolved anew
  // and the router squad is added again.
  auto s = resolve_runtime_settings(f.opts, f.tree.env());
  ASSERT_TRUE(s.ok()) << s.error().message();
  f.settings = *s;
  ensure_router_squad(f.settings);
  auto r = f.build("research");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The attest group mounts with the other groups; the lead-only groups
  // follow in their fixed order, before the routing and sub-agent tools.
  EXPECT_EQ(tool_names(r->squad->leader->tools()),
            (std::vector<std::string>{
                "record_validation", "Read", "todo_write", "todo_read", "todo_update", "TaskCreate", "task_list",
                "task_next", "TaskUpdate", "worktree_create", "worktree_remove", "worktree_merge", "teammate_ask",
                "teammate_tell", "teammate_check", "teammate_list", "handoff_to_router", "helper", "AskUserQuestion"}));
  // Sub-agents get no lead-only group.
  f.tree.write("home/registry/agents/helper/agent.json", R"({"tools": ["planning", "attest"]})");
  s = resolve_runtime_settings(f.opts, f.tree.env());
  ASSERT_TRUE(s.ok());
  f.settings = *s;
  ensure_router_squad(f.settings);
  r = f.build("research");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Of the helper's two groups, "planning" is dropped without failing the build and "attest" is
  // kept, which leaves a single tool.
  EXPECT_EQ(tool_names(llm(r->squad->sub_agents.at("helper")).tools()), std::vector<std::string>{"record_validation"});
  // Per-session planning files live in the logs directory.
  EXPECT_EQ(f.infra->task_graph->files().resolve("u/1", "s"),
            paths::logs_dir(f.tree.env()) + "/agent_tasks_u_1_s.json");
  // Empty user and session ids give the plain file name with no directory. In the case above,
  // "u/1" and "s" become "u_1_s": the slash is replaced, so an id cannot add a directory level.
  EXPECT_EQ(f.infra->todo_store->files().resolve("", ""), ".agent_todo.json");
}

TEST(BuildSquadInstance, LspGroupNeedsAConfiguredServer) {
  SquadFixture f;
  f.tree.write("home/registry/agents/scout/agent.json", R"({"tools": ["lsp", "Read"]})");
  auto s = resolve_runtime_settings(f.opts, f.tree.env());
  ASSERT_TRUE(s.ok()) << s.error().message();
  f.settings = *s;
  ensure_router_squad(f.settings);
  auto lsp_tools = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
      // rfind with position 0 can match only at the start, so this is a prefix test: "lsp_hover"
      // is kept, "my_lsp_tool" is not.
      if (n.rfind("lsp_", 0) == 0) out.push_back(n);
    }
    return out;
  };
  // Without lsp_config.json: no lsp tools.
  auto r = f.build("research");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Naming the group without any configured server is not an error: the build succeeds and the
  // group adds nothing.
  EXPECT_TRUE(lsp_tools(tool_names(r->squad->leader->tools())).empty());
  // Once the file names a server, the next build mounts the nine tools after
  // the other lead-only groups, from the one manager of the process.
  f.tree.write("home/lsp_config.json", R"({"servers": {"clangd": {"command": "clangd", "extensions": [".cpp"]}}})");
  // The settings are not resolved again here. The server file is picked up by the build itself,
  // unlike the agent files.
  r = f.build("research");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto names = tool_names(r->squad->leader->tools());
  EXPECT_EQ(lsp_tools(names), (std::vector<std::string>{
                                  "lsp_document_symbols", "lsp_read_symbol", "lsp_workspace_symbol", "lsp_definition",
                                  "lsp_references", "lsp_hover", "lsp_diagnostics", "lsp_rename", "lsp_code_action"}));
  EXPECT_EQ(names.at(1), "lsp_document_symbols");  // right after Read
  // Two calls must give the same manager, so that squads and later builds share its language
  // servers.
  EXPECT_EQ(f.infra->lsp(), f.infra->lsp());
  EXPECT_TRUE(f.infra->lsp()->has_servers());
}

// The text of the last function response in a request: "result" of a
// sub-agent tool, else "output".
std::string last_tool_text(const genai::LLMRequest& req) {
  // Responses come in request order, so the last one belongs to the latest tool call. When there
  // is none, or neither key is present, the function returns a readable text rather than throwing.
  auto rs = testmodel::function_responses(req);
  if (rs.empty()) return "<no function response>";
  const auto& r = rs.back().response;
  if (r.contains("result")) return r["result"].get<std::string>();
  if (r.contains("output")) return r["output"].get<std::string>();
  return r.dump();
}

// Each model's second reply quotes the tool result it was given, so the final text shows every hop
// of the way back. Read from the inside out, it is the tester's two refusals, then the coder's
// prefix, then the lead's.
TEST(BuildSquadInstance, LeadDelegatesTwoLevelsDownThroughTheGate) {
  SquadFixture f;
  std::vector<std::string> tool_calls;
  std::mutex mu;
  // The callback refers to local variables and locks `mu`, since the tester's two calls may be
  // reported at the same time.
  auto sub = f.infra->bus->subscribe("before_tool", [&](std::string_view, const events::Payload& p) {
    std::lock_guard<std::mutex> lock(mu);
    tool_calls.push_back(p.value("agent", "") + "->" + p.value("tool", ""));
  });

  // Replies are used in the order they are pushed: the first model call delegates, the second
  // answers with what came back.
  f.models.of("leader")->push(Reply::calls({testmodel::call("coder", {{"request", "add the feature"}}, "l1")}));
  // The coder's answer ends in a session handle, which the lead repeats at the end of its text.
  // The check below strips that one; the tester is not resumable and adds none.
  f.models.of("leader")->push(Reply::compute([](const genai::LLMRequest& req) -> Result<genai::LLMResponse> {
    genai::LLMResponse resp;
    resp.content = genai::Content::model_text("lead saw: " + last_tool_text(req));
    resp.turn_complete = true;
    return resp;
  }));
  f.models.of("coder")->push(Reply::calls({testmodel::call("tester", {{"request", "run the tests"}}, "c1")}));
  f.models.of("coder")->push(Reply::compute([](const genai::LLMRequest& req) -> Result<genai::LLMResponse> {
    genai::LLMResponse resp;
    resp.content = genai::Content::model_text("coder got: " + last_tool_text(req));
    resp.turn_complete = true;
    return resp;
  }));
  // Both calls stand in one reply, so they belong to a single model step and neither waits for a
  // decision of the model about the other.
  f.models.of("tester")->push(
      Reply::calls({testmodel::call("Bash", {{"command", "go test ./..."}}, "t1"),
                    testmodel::call("Write", {{"file_path", "x.txt"}, {"content", "x"}}, "t2")}));
  f.models.of("tester")->push(Reply::compute([](const genai::LLMRequest& req) -> Result<genai::LLMResponse> {
    std::vector<std::string> outs;
    // A response without an "output" key is shown as its whole JSON, so an unexpected shape
    // appears in the compared text.
    for (const auto& r : testmodel::function_responses(req))
      outs.push_back(r.response.value("output", r.response.dump()));
    genai::LLMResponse resp;
    resp.content = genai::Content::model_text("tester saw: " + str::join(outs, " | "));
    resp.turn_complete = true;
    return resp;
  }));

  auto r = f.build("system");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Marks the context with the user's session "s1", the same id the runner is given. The question
  // about Write is expected under this id.
  Context ctx = steer::with_steer_session(Context::background(), "s1");
  auto events = r->squad->runner->run_collect(ctx, "u1", "s1", genai::Content::user_text("please add it"));
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_FALSE(events->empty());
  // The nested sub-agent's calls passed the squad's gate: the shell call was
  // refused by a rule, the write was put to the user (in the user's session,
  // not the sub-agent's own) and refused; the answer travelled back up
  // through both sub-agent tools.
  EXPECT_EQ(without_handle(events->back().text()),
            "lead saw: coder got: tester saw: [DENIED] Bash: no shell in tests | [REJECTED BY USER] Write");
  {
    std::lock_guard<std::mutex> lock(f.asked_mu);
    // Only Write leads to a question. The sub-agent tools are allowed by rule and Bash is denied
    // by rule, and neither asks the user.
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].substr(0, 4), "s1: ") << f.asked[0];
  }
  // Ends the subscription before `tool_calls` is read and before the locals it refers to go out of
  // scope.
  sub.off();
  std::lock_guard<std::mutex> lock(mu);
  // The first two entries are fixed, as the coder can call the tester only after the lead has
  // called the coder. The tester's own two calls may arrive in either order, so only the part from
  // index 2 on is sorted.
  std::sort(tool_calls.begin() + 2, tool_calls.end());
  EXPECT_EQ(tool_calls, (std::vector<std::string>{"leader->coder", "coder->tester", "tester->Bash", "tester->Write"}));
  EXPECT_EQ(f.models.of("reviewer")->calls(), 0u);
}

TEST(BuildSquadInstance, SteeringNoteInterruptsTheSubAgentAndReachesTheLead) {
  SquadFixture f;
  std::string file = f.tree.root + "/notes.txt";
  f.tree.write("notes.txt", "line one\n");
  auto store = f.infra->steer_store;

  f.models.of("leader")->push(Reply::calls({testmodel::call("coder", {{"request", "tidy notes.txt"}}, "l1")}));
  // Keeps the lead's second request, the one made after the coder was interrupted, so it can be
  // examined once the run is over.
  genai::LLMRequest lead_second;
  f.models.of("leader")->push(Reply::compute([&](const genai::LLMRequest& req) -> Result<genai::LLMResponse> {
    lead_second = req;
    genai::LLMResponse resp;
    resp.content = genai::Content::model_text("replanned");
    resp.turn_complete = true;
    return resp;
  }));
  // The user types a note while the coder works: its next model call is not
  // made.
  f.models.of("coder")->push(Reply::compute([&](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    // Queued from inside the coder's model call, so the note arrives at a known moment and the
    // test needs no second thread or waiting. The id must match the session set on the context
    // below.
    store->enqueue("s2", "use tabs, not spaces");
    genai::Content c;
    c.role = "model";
    // Text next to a function call is what the interruption can save from the coder's work; the
    // lead is expected to receive exactly this sentence.
    c.parts.push_back(genai::Part::from_text("Read the file first."));
    c.parts.push_back(genai::Part::from_function_call("Read", {{"file_path", file}}, "c1"));
    genai::LLMResponse resp;
    resp.content = std::move(c);
    resp.turn_complete = true;
    return resp;
  }));

  auto r = f.build("system");
  ASSERT_TRUE(r.ok()) << r.error().message();
  Context ctx = steer::with_steer_session(Context::background(), "s2");
  auto events = r->squad->runner->run_collect(ctx, "u1", "s2", genai::Content::user_text("tidy up"));
  ASSERT_TRUE(events.ok()) << events.error().message();
  EXPECT_EQ(events->back().text(), "replanned");
  // One call means the coder was stopped after its Read step. A second would have been answered by
  // the fallback text.
  EXPECT_EQ(f.models.of("coder")->calls(), 1u);

  // The lead got the interruption with the coder's salvaged text as the
  // tool's result, and the note itself in the same request.
  EXPECT_EQ(without_handle(last_tool_text(lead_second)),
            std::string(kSteerInterruption) + std::string(kSteerSalvageHeader) + "Read the file first.");
  ASSERT_FALSE(lead_second.contents.empty());
  const auto& last = lead_second.contents.back();
  EXPECT_EQ(last.role, "user");
  ASSERT_FALSE(last.parts.empty());
  // The note is the last part of the last content, so the model reads it after the tool result it
  // bears on.
  EXPECT_EQ(last.parts.back().text, std::string(kSteerPrefix) + "use tabs, not spaces");
  // The note was delivered once: nothing is left pending for a later turn, and the store reports
  // it as consumed.
  EXPECT_EQ(store->pending_len("s2"), 0u);
  EXPECT_EQ(store->take_consumed("s2"), std::vector<std::string>{"use tabs, not spaces"});
}

// Linux lists one directory per thread of the process here. Names starting with a dot are the
// directory's own entries and are not counted; if it cannot be opened, the count is 0.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Sets by hand the fields a build relies on, since these settings do not come from a resolved
// configuration.
RuntimeAgentConfig enabled_agent(std::string name) {
  RuntimeAgentConfig a;
  a.name = std::move(name);
  a.enabled = true;
  a.max_instances = 1;
  return a;
}

// Uses settings made in memory, so each case can carry exactly one mistake. The thread count
// stands for what a build has started: it must be the same after the failures and after the closed
// successes.
TEST(BuildSquadInstance, FailuresNameTheSquadAndReleaseWhatWasStarted) {
  SquadFixture f;
  RuntimeSettings s;
  s.app_name = "ruvak";
  s.agents = {enabled_agent("leader"), enabled_agent("worker"), enabled_agent("off")};
  s.agents[2].enabled = false;
  // No such provider exists, so a build that really makes the worker's model fails at that point.
  s.agents[1].params.provider = "nonsense";
  auto squad = [](std::string leader, std::vector<std::string> members) {
    RuntimeSquadConfig q;
    q.name = "team";
    q.leader = std::move(leader);
    q.members = std::move(members);
    return q;
  };
  SquadBuildEnv benv = f.models.env(f.tree.env());
  // The worker's model is built from its configuration (and fails).
  benv.model_for_agent = [&](const Context& ctx, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
    // Only the worker takes the real path to a model. The lead gets a scripted one, so the failure
    // comes from a member after the lead was accepted.
    if (cfg.name == "worker") return make_model_for_agent(ctx, cfg);
    return genai::ModelPtr(f.models.of(cfg.name));
  };

  struct Case {
    RuntimeSquadConfig squad;
    std::string want;
  };
  // The first three fail on the choice of the lead: none can be derived, it is unknown, or it is
  // disabled. The fourth has a valid lead and fails on a member's model.
  std::vector<Case> cases = {
      {squad("", {"leader", "worker"}), R"(squad "team": leaderless squad must have exactly one member)"},
      {squad("ghost", {}), R"(squad "team": root agent "ghost" not found in agent catalogue)"},
      {squad("off", {}), R"(squad "team": root agent "off" is disabled)"},
      {squad("leader", {"worker"}), R"(squad "team": model agent "worker": llm: unknown provider "nonsense")"},
  };
  (void)f.infra->hooks();  // the process's hook poller runs from the first build on
  // Counted after the poller has started, as that thread outlives the builds and would otherwise
  // look like one left behind.
  const size_t threads = thread_count();
  for (const auto& c : cases) {
    auto r = build_squad_instance(Context::background(), *f.infra, f.opts, s, c.squad, benv);
    ASSERT_FALSE(r.ok()) << c.want;
    // Compares only the first characters, as many as `want` has, so a message may go on with
    // further detail.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(thread_count(), threads) << "the permission gate of a failed build was stopped";

  // With deferred model errors a model that cannot be built fails its first
  // call, not the build.
  Options deferred = f.opts;
  deferred.defer_model_errors = true;
  // This environment has no model_for_agent, so the worker's bad provider is really tried. The
  // build still succeeds because the error is put off.
  auto late = build_squad_instance(Context::background(), *f.infra, deferred, s, squad("leader", {"worker"}),
                                   SquadBuildEnv(f.tree.env()));
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(late->sub_agent_names, std::vector<std::string>{"worker"});
  // This squad was not built through the fixture, so the test has to close it itself.
  EXPECT_TRUE(late->plugin_closer().ok());

  // The lead names itself among the members, an unknown member and a
  // disabled one: all dropped without a message.
  auto ok = build_squad_instance(Context::background(), *f.infra, f.opts, s,
                                 squad("leader", {"leader", "ghost", "off"}), f.models.env(f.tree.env()));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->sub_agent_names.empty());
  EXPECT_TRUE(ok->plugin_closer().ok());
  // Both successful squads are closed by now, so their gates' threads must be gone as well.
  EXPECT_EQ(thread_count(), threads);
}

TEST(BuildSquadInstance, AnEventLogThatCannotBeOpenedIsToldOnceAndLeftOut) {
  SquadFixture f;
  // The logs directory is a file: the event log cannot be opened.
  ASSERT_TRUE(fs::remove_all(f.tree.home + "/logs").ok());
  f.tree.write("home/logs", "not a directory");
  // Starts capturing before the first build, since the message is expected from one of the two
  // builds below.
  testing::LogCapture logs;
  // Two squads over one infrastructure: both must build without the log, and the second must not
  // repeat the message.
  for (const char* squad : {"system", "ruvak"}) {
    auto r = f.build(squad);
    ASSERT_TRUE(r.ok()) << squad << ": " << r.error().message();
  }
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u) << logs.joined();
  // Checks only the start of the line, as the rest holds a path that changes with the test's
  // directory.
  EXPECT_EQ(lines[0].rfind("event log: mkdir ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(going on without it)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ruvak::agent
