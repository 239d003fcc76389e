/*
 * Builds generations from a configuration tree whose models are scripted, then checks the built
 * squads, routed turns, reloads and cleanup. A fixture owns the tree, the models and the
 * infrastructure; tests change files or options between builds and compare what the next build
 * yields. Replies queued for an agent drive a turn, while events on the infrastructure's bus show
 * which generations still listen. A generation must be closed before the infrastructure whose bus
 * it subscribed to, and the fixture's teardown keeps that order.
 */
#include "agent/instance.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/curator_hook.hpp"
#include "agent/infrastructure.hpp"
#include "agent/manager.hpp"
#include "agent/project_trust.hpp"
#include "agent/router.hpp"
#include "agent/routing.hpp"
#include "agent/routing_fixture_test.hpp"
#include "agent/runtime_config.hpp"
#include "agent/settings_fixture_test.hpp"
#include "base/fs.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/paths/paths.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;
using testing::FrontEnd;
using testmodel::Reply;
using testmodel::ScriptedModel;

// Squads system (leader), alpha (alead with the sub-agent helper) and beta
// (blead); the router squad "ruvak" is added by the build.
void write_config(const ConfigTree& t, const std::string& extra_squads = "", const std::string& router = "") {
  // Both parameters are pasted in as raw JSON text. `router` stands before "squads", so it must
  // bring its own trailing comma, as in `"router_squad": "",`; `extra_squads` follows the last
  // squad, so it must start with a comma. With both empty the document is still valid.
  t.write("home/agents.json", R"({
    "agents": ["leader", "alead", "blead", "helper"],)" +
                                  router + R"(
    "squads": [
      {"name": "system", "leader": "leader", "description": "General work"},
      {"name": "Alpha", "leader": "alead", "members": ["helper"], "description": "Code work"},
      {"name": "beta", "leader": "blead", "description": "Travel"})" +
                                  extra_squads + R"(
    ]
  })");
  auto reg = [&](const std::string& name, const std::string& text) {
    t.write("home/registry/agents/" + name + "/agent.json", text);
  };
  reg("leader", R"({"instruction": "You lead."})");
  reg("alead", R"({"leader": true, "instruction": "You write code."})");
  reg("blead", R"({"leader": true, "instruction": "You book travel."})");
  reg("helper", R"({"instruction": "You help.", "description": "Helps"})");
  // The tools that the scripted models call are allowed up front. The fixture answers permission
  // questions with "Deny", so a call that needed asking would be refused instead of run.
  t.write("home/permissions.json", R"({"allow": ["route_to_squad", "ask_squad", "handoff_to_router", "helper"]})");
}

// Hands out one scripted model per agent name and keeps it. Replies can therefore be queued before
// or after a build, and two generations that use the same agent share its model and its recorded
// requests.
struct InstanceModels {
  // The lock covers both the look-up and the insertion, so two threads asking for the same new
  // agent get one model.
  std::shared_ptr<ScriptedModel> of(const std::string& agent) {
    std::lock_guard<std::mutex> lock(mu);
    auto& m = by_name[agent];
    if (!m) m = testing::squad_model(agent + "-model");
    return m;
  }
  // The callback keeps a pointer to this object, which must outlive whatever still builds squads
  // with the returned environment.
  SquadBuildEnv env(const paths::Env& e) {
    SquadBuildEnv b(e);
    b.model_for_agent = [this](const Context&, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
      // Simulates an agent whose model cannot be made. Set `failing` before the build and clear it
      // before a build that should succeed.
      if (cfg.name == failing) return Error("model agent \"" + cfg.name + "\": llm: no key");
      return genai::ModelPtr(of(cfg.name));
    };
    return b;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ScriptedModel>> by_name;
  std::string failing;
};

// Opens an infrastructure on a fresh tree and records the sub-agent boundary events seen on its
// bus. The recorded count tells tests how many generations are listening.
struct InstanceFixture {
  InstanceFixture() {
    write_config(tree);
    auto i = build_infrastructure(opts, tree.env());
    EXPECT_TRUE(i.ok()) << (i.ok() ? "" : i.error().message());
    infra = *i;
    // Routing needs a registry for its directives; one that the infrastructure already has is
    // kept.
    if (!infra->route_directives) infra->route_directives = std::make_shared<RouteRegistry>();
    // Any permission question is refused at once.
    infra->ask_user_registry->set_notify([this](const askuser::Question& q) {
      askuser::Answer a;
      a.selected = {"Deny"};
      (void)infra->ask_user_registry->resolve(q.session_id, q.id, a);
    });
    // Start and end go into one list in the order they arrive, so a test can check their sequence
    // as well as their number.
    for (const char* ev : {events::kSubagentStart, events::kSubagentEnd}) {
      infra->bus->on(ev, [this](std::string_view name, const events::Payload& p) {
        std::lock_guard<std::mutex> l(mu);
        boundary.emplace_back(std::string(name), p);
      });
    }
  }
  // The manager goes first, because closing its generations takes their listeners off the
  // infrastructure's bus. The notify callback holds `this`, so it is removed before the fixture
  // disappears. Tests that never make a manager leave `mgr` null.
  ~InstanceFixture() {
    if (mgr) (void)mgr->close();
    if (infra) {
      infra->ask_user_registry->set_notify(nullptr);
      (void)infra->close();
    }
  }
  // Uses the options, files and models as they are at the call, so changes made between two builds
  // take effect. The number matters: only generation 1 may take over the read made at start-up.
  Result<InstancePtr> build(int gen) { return build_instance(Context(), infra, gen, opts, models.env(tree.env())); }
  // Returns a copy made under the lock, so later events do not alter what a test is looking at.
  // The name does not hide the namespace: a name before `::` ignores functions.
  std::vector<std::pair<std::string, events::Payload>> events() {
    std::lock_guard<std::mutex> l(mu);
    return boundary;
  }

  // Members are destroyed in reverse order, so `mgr` and `infra` go before `models`, whose address
  // the model callback holds. `mu` and `boundary` go earlier still, which is why the destructor
  // closes the manager and infrastructure in its body.
  ConfigTree tree;
  Options opts;
  InstanceModels models;
  std::shared_ptr<Infrastructure> infra;
  ManagerPtr mgr;
  std::mutex mu;
  std::vector<std::pair<std::string, events::Payload>> boundary;
};

TEST(BuildInstance, BuildsEverySquadWithTheRouterLast) {
  InstanceFixture f;
  auto inst = f.build(1);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto& g = **inst;
  EXPECT_EQ(g.generation, 1);
  EXPECT_EQ(g.router_name, "ruvak");
  EXPECT_EQ(g.default_name, "system");
  // The configuration writes "Alpha"; the built squad is listed under its lower-cased name.
  EXPECT_EQ(g.squad_names(), (std::vector<std::string>{"system", "alpha", "beta", "ruvak"}));
  // squad_names sorts, so "ruvak" coming last there says nothing about where it was added. The
  // settings keep configuration order, and here the router must be the last entry.
  EXPECT_EQ(g.settings.squads.back().name, "ruvak");
  EXPECT_EQ(g.sub_agent_names, std::vector<std::string>{"helper"});
  ASSERT_TRUE(g.default_squad());
  // The generation's own leader and runner are the same objects as the default squad's, not second
  // copies.
  EXPECT_EQ(g.leader, g.default_squad()->leader);
  EXPECT_EQ(g.runner, g.default_squad()->runner);
  EXPECT_EQ(g.leader_cfg.name, "leader");
  EXPECT_EQ(g.squad("ALPHA")->leader->name(), "alead");
  EXPECT_EQ(g.squad("ruvak")->leader->name(), "ruvak");
  // The first close runs the cleanups and leaves none behind, so the second succeeds without
  // undoing anything twice.
  ASSERT_TRUE(g.close().ok());
  ASSERT_TRUE(g.close().ok());
}

// Writes a file as another program would: not through base/fs, so no
// look-up scope learns of it.
void write_outside(const std::string& path, const std::string& content) {
  // A failed ASSERT below leaves only this helper; the calling test goes on, with the failure
  // recorded.
  std::ofstream out(path, std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// The first generation takes the configuration files the start-up survey
// read, so they are read once per start, but only while that read is
// certainly current: in the look-up scope the survey ran in, with nothing
// written through base/fs and nothing forgotten since (as after a wait on
// the user). Every other way the files may have changed reads them afresh,
// as do a later generation, a build with an explicit agents.json and a
// project whose files the survey held back.
TEST(BuildInstance, TheFirstGenerationTakesTheSurveysReadOnlyWhileItIsCurrent) {
  struct Case {
    const char* name;
    std::function<void(InstanceFixture&)> arrange;  // before the infrastructure's build
    bool one_scope;                                 // infrastructure and generation 1 in one scope
    std::function<void(InstanceFixture&, const std::string& changed)> change;
    bool other_thread;  // generation 1 built on another thread
    bool reads_afresh;
  };
  const auto outside = [](InstanceFixture& f, const std::string& changed) {
    write_outside(f.tree.home + "/agents.json", changed);
  };
  const auto none = [](InstanceFixture&) {};
  const Case cases[] = {
      // Same scope, nothing this process could know of: the survey's read.
      {"one scope, no known change", none, true, outside, false, false},
      {"written through base/fs", none, true,
       [](InstanceFixture& f, const std::string& changed) { f.tree.write("home/agents.json", changed); }, false, true},
      {"an unrelated file written through base/fs", none, true,
       [outside](InstanceFixture& f, const std::string& changed) {
         // agents.json changes unnoticed, then a write to a different file goes through base/fs.
         // That write alone is enough to make the earlier read uncertain, so the change is picked
         // up.
         outside(f, changed);
         f.tree.write("elsewhere.txt", "x");
       },
       false, true},
      {"written by another program, then forgotten after a wait", none, true,
       [outside](InstanceFixture& f, const std::string& changed) {
         outside(f, changed);
         paths::LookupScope::forget();
       },
       false, true},
      {"infrastructure and generation 1 in separate scopes", none, false, outside, false, true},
      {"generation 1 built on another thread", none, true, outside, true, true},
      {"explicit agents.json",
       [](InstanceFixture& f) {
         // This names the same agents.json that the tree already uses; only the way it is chosen
         // differs, and that is enough for a fresh read.
         f.opts.config_path = f.tree.home + "/agents.json";
         f.opts.config_path_strict = true;
       },
       true, outside, false, true},
      {"a project agent that names servers",
       [](InstanceFixture& f) {
         f.tree.write("work/.agents/registry/agents/alead/agent.json",
                      R"({"leader": true, "instruction": "Local.", "mcp_servers": ["fs"]})");
       },
       true, outside, false, true},
  };
  // The changed file keeps only "system", so the squad list reveals which read was used: {system,
  // ruvak} means a fresh one, {system, alpha, beta, ruvak} means the survey's.
  const std::string changed = R"({"agents": ["leader"], "squads": [{"name": "system", "leader": "leader"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor has already built an infrastructure. It is closed here so that `arrange` can
    // change files and options before the survey runs again.
    InstanceFixture f;
    (void)f.infra->close();
    c.arrange(f);
    // When opened, the scope lasts to the end of the iteration and so spans the survey and both
    // builds. Being optional, it can be left out for the row that must not share one.
    std::optional<paths::LookupScope> scope;
    if (c.one_scope) scope.emplace();
    auto i = build_infrastructure(f.opts, f.tree.env());
    ASSERT_TRUE(i.ok()) << i.error().message();
    f.infra = *i;
    f.infra->route_directives = std::make_shared<RouteRegistry>();
    // Resolved before the files change, this is the expected result for a build that takes the
    // survey's read.
    const auto fresh = resolve_runtime_settings(f.opts, f.tree.env(), project_gate(f.infra->project_trust));
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    // The files change between the start and the first build.
    c.change(f, changed);
    // Starts as an error so that a build that never ran fails the check below.
    Result<InstancePtr> first = Error("not built");
    if (c.other_thread) {
      // Joined in the same statement, so `first` is complete before it is read and needs no lock.
      // The scope stays open on the test's thread, yet the build on the new thread must not profit
      // from it.
      std::thread([&] { first = f.build(1); }).join();
    } else {
      first = f.build(1);
    }
    ASSERT_TRUE(first.ok()) << first.error().message();
    if (c.reads_afresh) {
      EXPECT_EQ((*first)->squad_names(), (std::vector<std::string>{"system", "ruvak"}));
    } else {
      // A generation's settings include the router squad, while `fresh` was resolved without it.
      // The router is added to a copy before the full dumps are compared.
      EXPECT_EQ(dump((*first)->settings), dump([&] {
                  RuntimeSettings s = *fresh;
                  ensure_router_squad(s);
                  return s;
                }()));
      EXPECT_EQ((*first)->squad_names(), (std::vector<std::string>{"system", "alpha", "beta", "ruvak"}));
    }
    // Runs in the same scope as the first build, where there is one, and must still see the
    // changed files: the number alone rules out the survey's read.
    auto second = f.build(2);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ((*second)->squad_names(), (std::vector<std::string>{"system", "ruvak"})) << "a later generation reads";
    ASSERT_TRUE((*first)->close().ok());
    ASSERT_TRUE((*second)->close().ok());
  }
  // Another environment's first build reads its own files.
  InstanceFixture f;
  // The infrastructure surveyed f.tree, but this build gets the environment of `other`. Only the
  // leader is registered there, because the changed agents.json names no other agent.
  ConfigTree other;
  other.write("home/agents.json", changed);
  other.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  auto inst = build_instance(Context(), f.infra, 1, f.opts, f.models.env(other.env()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  EXPECT_EQ((*inst)->squad_names(), (std::vector<std::string>{"system", "ruvak"}));
  ASSERT_TRUE((*inst)->close().ok());
}

// The survey resolved the files it read; the first generation takes that
// resolution only for the options and environment it was made under. A
// build whose options or environment (same directories, another variable
// the resolution reads) differ gets what a fresh resolution of its own
// gives.
TEST(BuildInstance, TheFirstGenerationResolvesTheSurveysReadForItsOwnOptionsAndEnvironment) {
  struct Case {
    const char* name;
    std::function<void(Options&)> options;
    // Extra variables for the build only; the survey runs without them.
    std::map<std::string, std::string> vars;
  };
  const Case cases[] = {
      {"as the survey", [](Options&) {}, {}},
      {"the router switched off", [](Options&) {}, {{"RUVAK_ROUTER_SQUAD", "off"}}},
      {"a tool call budget", [](Options&) {}, {{"RUVAK_TURN_MAX_TOOL_CALLS", "3"}}},
      {"the curator switched on", [](Options& o) { o.curator_enabled = true; }, {}},
      {"the application named", [](Options& o) { o.app_name = "other"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceFixture f;
    (void)f.infra->close();
    // One scope covers survey and build, and no file is written in between. The survey's read
    // therefore stays current, and only options or environment can make the results differ.
    paths::LookupScope scope;
    auto i = build_infrastructure(f.opts, f.tree.env());
    ASSERT_TRUE(i.ok()) << i.error().message();
    f.infra = *i;
    f.infra->route_directives = std::make_shared<RouteRegistry>();
    // A copy is altered, so f.opts remains what the survey was made with.
    Options opts = f.opts;
    c.options(opts);
    const paths::Env env = f.tree.env(c.vars);
    // The expected value uses the build's own options and environment. In the budget row, for
    // example, both sides are resolved with RUVAK_TURN_MAX_TOOL_CALLS=3, which the survey never
    // saw.
    auto fresh = resolve_runtime_settings(opts, env, project_gate(f.infra->project_trust));
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    ensure_router_squad(*fresh);
    auto first = build_instance(Context(), f.infra, 1, opts, f.models.env(env));
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(dump((*first)->settings), dump(*fresh));
    ASSERT_TRUE((*first)->close().ok());
  }
}

TEST(BuildInstance, Failures) {
  InstanceFixture f;
  auto none = build_instance(Context(), nullptr, 1, f.opts);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "BuildInstance: infrastructure is nil");

  // "blead" leads beta, which comes after system and alpha, so the build fails with squads already
  // built. The message is the model's error behind the name of the squad.
  f.models.failing = "blead";
  auto bad = f.build(1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(squad "beta": model agent "blead": llm: no key)");

  // Clearing the model failure leaves the cut-off JSON as the only cause of the next error.
  f.models.failing.clear();
  f.tree.write("home/agents.json", "{\"squads\": [");
  auto broken = f.build(1);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("runtime config")) << broken.error().message();
}

// Replies are queued per agent and used in order, so only the order within one agent's queue
// matters. No closing text is queued for the router: after route_to_squad the turn continues at
// the chosen squad.
TEST(BuildInstance, RoutedTurnsOverBuiltSquadsWithSubAgentEvents) {
  InstanceFixture f;
  auto inst = f.build(1);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  f.mgr = make_manager(f.infra, *inst, f.models.env(f.tree.env()));
  FrontEnd fe{f.mgr.get()};

  f.models.of("ruvak")->push(
      Reply::calls({testmodel::call("route_to_squad", {{"squad", "alpha"}, {"reason", "code"}})}));
  // The call id "h1" is given explicitly so that it can be recognised in the subagent_start event
  // below.
  f.models.of("alead")->push(Reply::calls({testmodel::call("helper", {{"request", "check it"}}, "h1")}));
  f.models.of("alead")->push(Reply::text("A: fixed"));
  f.models.of("helper")->push(Reply::text("looks fine"));
  auto t1 = fe.turn(f.mgr->router_squad(), "fix the build");
  ASSERT_TRUE(t1.err.ok()) << t1.err.error().message();
  EXPECT_EQ(t1.squad, "alpha");
  EXPECT_EQ(t1.text, "A: fixed");
  EXPECT_EQ(fe.routed, std::vector<std::string>{"ruvak>alpha:code"});
  // The router's instruction lists the visible squads.
  auto router_req = f.models.of("ruvak")->requests().at(0);
  std::string sys = testmodel::system_text(router_req);
  // The three lines must be adjacent and in configuration order, each with the description from
  // agents.json.
  EXPECT_NE(sys.find("- **system** — General work\n- **alpha** — Code work\n- **beta** — Travel\n"), std::string::npos);

  auto evs = f.events();
  // One helper call under one open generation gives exactly one start and one end.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].first, "subagent_start");
  EXPECT_EQ(evs[0].second.value("agent", ""), "helper");
  EXPECT_EQ(evs[0].second.value("caller_agent", ""), "alead");
  EXPECT_EQ(evs[0].second.value("call_id", ""), "h1");
  EXPECT_EQ(evs[0].second.value("session_id", ""), "s1");
  EXPECT_EQ(evs[0].second["input"], (nlohmann::json{{"request", "check it"}}));
  EXPECT_EQ(evs[1].first, "subagent_end");
  // The session id is not known beforehand, so the expected trailer is put together from the id in
  // the same payload.
  EXPECT_EQ(evs[1].second["output"].value("result", ""),
            "looks fine\n\n[session: " + evs[1].second["output"].value("session", "") + "]");
  EXPECT_TRUE(evs[1].second.contains("duration"));
  EXPECT_FALSE(evs[1].second.contains("error"));

  // The next turn starts at alpha, which hands back; the router routes to beta.
  f.models.of("alead")->push(Reply::calls({testmodel::call("handoff_to_router", {{"reason", "travel"}})}));
  f.models.of("ruvak")->push(
      Reply::calls({testmodel::call("route_to_squad", {{"squad", "beta"}, {"reason", "trip"}})}));
  f.models.of("blead")->push(Reply::text("B: booked"));
  // Without this the list would still hold the first turn's move.
  fe.routed.clear();
  // Starting at the squad where the last turn ended is what lets alpha, not the router, receive
  // this message first.
  auto t2 = fe.turn(t1.squad, "book a flight");
  ASSERT_TRUE(t2.err.ok()) << t2.err.error().message();
  EXPECT_EQ(t2.squad, "beta");
  EXPECT_EQ(t2.text, "B: booked");
  EXPECT_EQ(fe.routed, (std::vector<std::string>{"alpha>ruvak:travel", "ruvak>beta:trip"}));
  // The router's latest request ends with a two-part message, whose second part says who handed
  // back and why.
  auto last = f.models.of("ruvak")->requests().back().contents.back();
  ASSERT_EQ(last.parts.size(), 2u);
  EXPECT_NE(last.parts[1].text.find("alpha (reason: travel)"), std::string::npos);
}

TEST(Manager, ReloadKeepsPinnedSessionsOnTheirGeneration) {
  InstanceFixture f;
  auto inst = f.build(1);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  f.mgr = make_manager(f.infra, *inst, f.models.env(f.tree.env()));
  // Looking a session up pins it to the current generation, which keeps generation 1 open across
  // the reload.
  auto gen1 = f.mgr->lookup("old");
  ASSERT_EQ(gen1, *inst);

  write_config(f.tree, R"(,
      {"name": "gamma", "leader": "leader", "description": "New"})");
  auto gen2 = f.mgr->reload(Context(), f.opts);
  ASSERT_TRUE(gen2.ok()) << gen2.error().message();
  EXPECT_EQ((*gen2)->generation, 2);
  EXPECT_EQ(f.mgr->current(), *gen2);
  EXPECT_EQ(f.mgr->lookup("old"), gen1);
  EXPECT_EQ(f.mgr->lookup("new"), *gen2);
  // "old" stays on generation 1, which has no gamma, so the answer is that generation's default
  // squad and not the newer generation's gamma.
  EXPECT_EQ(f.mgr->lookup_squad("old", "gamma"), gen1->default_squad());
  EXPECT_EQ(f.mgr->lookup_squad("new", "gamma"), (*gen2)->squad("gamma"));

  // Both generations listen for their sub-agents while both are open.
  auto before_tool = [&] {
    // Each open generation that knows "helper" as a sub-agent answers this with one
    // subagent_start. The growth of the recorded list is thus the number of generations still
    // open.
    f.infra->bus->emit(events::kBeforeTool, nlohmann::json{{"tool", "helper"}, {"agent", "alead"}});
  };
  before_tool();
  EXPECT_EQ(f.events().size(), 2u);
  // Releasing the last session of generation 1 closes it.
  f.mgr->release("old");
  before_tool();
  // Two events came from generations 1 and 2; now only generation 2 answers, which makes 2 + 1 =
  // 3.
  EXPECT_EQ(f.events().size(), 3u);
  EXPECT_EQ(f.mgr->lookup("old"), *gen2);  // pinned afresh

  // A failed reload changes nothing and uses up its number.
  f.tree.write("home/agents.json", "{\"squads\": [");
  // This attempt takes number 3 and fails, so the next successful reload is generation 4.
  auto failed = f.mgr->reload(Context(), f.opts);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("reload: runtime config")) << failed.error().message();
  EXPECT_EQ(f.mgr->current(), *gen2);
  write_config(f.tree);
  auto gen4 = f.mgr->reload(Context(), f.opts);
  ASSERT_TRUE(gen4.ok()) << gen4.error().message();
  EXPECT_EQ((*gen4)->generation, 4);
  // Generation 2 is still pinned by "old" and "new".
  EXPECT_EQ(f.mgr->lookup("new"), *gen2);
  // Generation 2 is no longer current but has two pins; it closes only once both are released.
  f.mgr->release("old");
  f.mgr->release("new");
  before_tool();
  EXPECT_EQ(f.events().size(), 4u);  // only generation 4 listens now

  ASSERT_TRUE(f.mgr->close().ok());
  ASSERT_TRUE(f.mgr->close().ok());
  EXPECT_EQ(f.mgr->current(), nullptr);
  // Closing the manager closed generation 4 too, so nothing answers and the count stays at 4.
  before_tool();
  EXPECT_EQ(f.events().size(), 4u);
}

// Both generations are open on one bus, so a listener registered once per generation would double
// the reflections and the load counts.
TEST(Manager, LearningListenersCountOnceWhileTwoGenerationsAreOpen) {
  InstanceFixture f;
  auto inst = f.build(1);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  f.mgr = make_manager(f.infra, *inst, f.models.env(f.tree.env()));
  ASSERT_EQ(f.mgr->lookup("old"), *inst);
  auto gen2 = f.mgr->reload(Context(), f.opts);
  ASSERT_TRUE(gen2.ok()) << gen2.error().message();
  ASSERT_EQ(f.mgr->lookup("old"), *inst) << "generation 1 stays open";

  std::vector<events::Payload> reflected;
  f.infra->bus->on(events::kSessionReflected,
                   [&](std::string_view, const events::Payload& p) { reflected.push_back(p); });
  auto load = [&](const std::string& agent, const std::string& session, const std::string& name) {
    f.infra->bus->emit(
        events::kAfterTool,
        nlohmann::json{
            {"agent", agent}, {"tool", "load_softskill"}, {"session_id", session}, {"input", {{"name", name}}}});
  };
  // A lead and a sub-agent each load a skill, in different sessions; only the lead's session is
  // ended afterwards.
  load("alead", "s1", "git-flow");
  load("helper", "sub-1", "search");
  f.infra->bus->emit(events::kSessionEnd, nlohmann::json{{"user_id", "u"}, {"session_id", "s1"}});

  ASSERT_EQ(reflected.size(), 1u);
  EXPECT_EQ(reflected[0].value("session_key", ""), "u_s1");
  // The skill loaded in "sub-1" does not belong to the ended session and must not appear here.
  EXPECT_EQ(reflected[0]["loaded_skills"], nlohmann::json{"git-flow"});
  auto stats = softskills::load_stats(f.tree.home + "/softskills");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // The lead's skill is counted under its bare name, the sub-agent's under "helper/". Each count
  // is 1 although two generations saw the event.
  EXPECT_EQ(stats->entries["git-flow"].loaded_count, 1);
  EXPECT_EQ(stats->entries["helper/search"].loaded_count, 1);
}

// No session was looked up, so nothing pins generation 1 and the reload closes it. The single
// recorded event comes from generation 2.
TEST(Manager, ReloadWithoutPinsClosesTheOldGenerationAtOnce) {
  InstanceFixture f;
  auto inst = f.build(1);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  f.mgr = make_manager(f.infra, *inst, f.models.env(f.tree.env()));
  ASSERT_TRUE(f.mgr->reload(Context(), f.opts).ok());
  f.infra->bus->emit(events::kBeforeTool, nlohmann::json{{"tool", "helper"}});
  EXPECT_EQ(f.events().size(), 1u);
}

TEST(Manager, RoutingOffStartsAtSystem) {
  InstanceFixture f;
  // The entry has to be present and empty: when it is absent, as in the default configuration, the
  // build adds "ruvak".
  write_config(f.tree, "", R"("router_squad": "",)");
  auto inst = f.build(1);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  EXPECT_EQ((*inst)->router_name, "");
  EXPECT_EQ((*inst)->squad("ruvak"), nullptr);
  f.mgr = make_manager(f.infra, *inst, f.models.env(f.tree.env()));
  EXPECT_EQ(f.mgr->router_squad(), "");
  FrontEnd fe{f.mgr.get()};
  f.models.of("leader")->push(Reply::text("S"));
  auto t = fe.turn("", "hi");
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  EXPECT_EQ(t.squad, "system");
  EXPECT_EQ(t.text, "S");
  // With no router to return to, the leader must not be offered the handoff tool.
  auto tools = testmodel::declared_tools(f.models.of("leader")->requests()[0]);
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "handoff_to_router"), 0);
}

// Every lead of a squad that names one gets curate_session and then
// record_session_feedback; with an enabled curator the generation listens for
// reflected sessions until it is closed.
TEST(BuildInstance, LearningToolsAndTheCurationHook) {
  InstanceFixture f;
  // "solo" lists a member but no leader, which makes it the counterexample for the learning tools.
  write_config(f.tree, R"(,
      {"name": "solo", "members": ["helper"], "description": "One helper"})");
  // Must be set before the build, which is when the generation subscribes its curation listener.
  f.opts.curator_enabled = true;
  auto gen = f.build(1);
  ASSERT_TRUE(gen.ok()) << gen.error().message();
  auto names = [](const SquadInstancePtr& sq) {
    std::vector<std::string> out;
    for (const auto& t : sq->leader->tools()) out.push_back(t->name());
    return out;
  };
  for (const char* squad : {"system", "alpha", "beta"}) {
    auto n = names((*gen)->squad(squad));
    auto c = std::find(n.begin(), n.end(), "curate_session");
    ASSERT_NE(c, n.end()) << squad;
    // Keeps the dereference of c + 1 valid if curate_session were the last tool.
    ASSERT_NE(c + 1, n.end());
    EXPECT_EQ(*(c + 1), "record_session_feedback") << squad;
  }
  auto solo = names((*gen)->squad("solo"));
  EXPECT_EQ(std::count(solo.begin(), solo.end(), "curate_session"), 0);
  EXPECT_EQ(std::count(solo.begin(), solo.end(), "record_session_feedback"), 0);

  const std::string logs = paths::logs_dir(f.tree.env());
  ASSERT_TRUE(fs::mkdir_all(logs).ok());
  // The file name ends in the session key "u_s" from the event below, which is how the curation
  // finds this log. It must exist before the event is sent.
  ASSERT_TRUE(fs::write_file(logs + "/agent_statelog_u_s.json", R"({"turn_count": 4, "decisions": ["d"]})").ok());
  auto curator = f.models.of("curator");
  curator->push(Reply::text("curated"));
  const events::Payload reflected = {{"user_id", "u"}, {"session_id", "s"}, {"session_key", "u_s"}};
  f.infra->bus->emit(events::kSessionReflected, reflected);
  // The run may outlast emit, so it is awaited before the calls are counted.
  wait_for_curation_runs();
  EXPECT_EQ(curator->calls(), 1u);
  EXPECT_NE(testmodel::last_user_text(curator->requests()[0]).find("agent_statelog_u_s.json"), std::string::npos);

  ASSERT_TRUE((*gen)->close().ok());
  f.infra->bus->emit(events::kSessionReflected, reflected);
  // Waiting again gives a wrongly started run the chance to show up; the count must stay at 1.
  wait_for_curation_runs();
  EXPECT_EQ(curator->calls(), 1u) << "a closed generation no longer listens";
}

}  // namespace
}  // namespace ruvak::agent
