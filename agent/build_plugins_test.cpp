/*
 * These tests fix the order of the plugin chain and the behaviour of the permission gate: which
 * skill permission files are looked up and in what order, when overlays loaded earlier may be
 * reused, and how deny, ask and allow rules meet grants given for a session. Most of them write
 * files into a ConfigTree, load settings against its environment and call the gate's callback
 * directly, with no model turn run. A callback result without a value means the call may run; one
 * with a value carries the refusal text under "output". GrantingAsker's list then tells a call
 * that was asked about from one that rules or an earlier grant settled.
 */
#include "agent/build_plugins.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"
#include "internal/events/bus.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;

TEST(PluginChain, FixedOrder) {
  std::vector<std::string> names;
  // Whole vectors are compared, so an entry that is added, dropped or moved fails the test just as
  // a renamed one does.
  for (const auto& s : plugin_chain()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"events", "hooks", "perms", "budget", "steer", "coding_efficiency",
                                             "cache", "agentmd", "collection_ctx", "compress"}));
}

// An empty skills list does not mean "no skills": such an agent considers every skill directory,
// which several tests below rely on.
RuntimeAgentConfig with_skills(std::string name, std::vector<std::string> skills) {
  RuntimeAgentConfig a;
  a.name = std::move(name);
  a.skills = std::move(skills);
  return a;
}

TEST(SkillPermissionOverlays, FirstFileOfEachSkillOnce) {
  ConfigTree t;
  // The J delimiter is needed because the rule text itself contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  const char* rules = R"J({"allow": ["Bash(go test:*)"]})J";
  // "go" in the project-local and the home skill directories: the project's
  // file never hides the user's, both count.
  t.write("work/.agents/skills/go/permissions.json", rules);
  t.write("home/skills/go/permissions.json", rules);
  // "empty" holds no rule in the project's directory: the user's still
  // counts.
  t.write("work/.agents/skills/empty/permissions.json", R"({"allow": []})");
  t.write("home/skills/empty/permissions.json", rules);
  t.write("home/skills/web/permissions.json", rules);
  // Neither this unparsable file nor the directory without a file yields a path below, even once
  // every skill directory is considered.
  t.write("home/skills/broken/permissions.json", "{not json");
  t.mkdir("home/skills/noperms");

  RuntimeSettings s;
  // Agent a gives web, then go with the project's file before the home one; its second web adds
  // nothing. Agent b's go is already taken, its empty counts only through the home file, and
  // missing has no file at all. That leaves four paths.
  s.agents = {with_skills("a", {"web", "go", "web"}), with_skills("b", {"go", "empty", "missing"})};
  EXPECT_EQ(t.rooted(str::join(skill_permission_overlay_paths(s, t.env()), "\n")),
            "$ROOT/home/skills/web/permissions.json\n"
            "$ROOT/work/.agents/skills/go/permissions.json\n"
            "$ROOT/home/skills/go/permissions.json\n"
            "$ROOT/home/skills/empty/permissions.json");

  // Agents without a skills list consider every skill directory once.
  s.agents = {with_skills("a", {}), with_skills("b", {})};
  // With no list to set the order, the skills come by name: empty, go, web. Within go the
  // project's file still precedes the home one, and the second agent adds nothing new.
  EXPECT_EQ(t.rooted(str::join(skill_permission_overlay_paths(s, t.env()), "\n")),
            "$ROOT/home/skills/empty/permissions.json\n"
            "$ROOT/work/.agents/skills/go/permissions.json\n"
            "$ROOT/home/skills/go/permissions.json\n"
            "$ROOT/home/skills/web/permissions.json");
}

// Skill overlays loaded once (the start-up survey's) stand for those a
// generation would load exactly when the same files would be looked up in
// the same order.
TEST(SkillPermissionOverlays, MadeForTheSameLookUpsOnly) {
  ConfigTree t;
  t.write("home/skills/go/permissions.json", R"({"deny": ["probe"]})");
  RuntimeSettings listing;  // one agent without a list: every skill directory
  listing.agents = {with_skills("a", {"go"}), with_skills("b", {})};
  const SkillOverlays loaded = load_skill_overlays(listing, t.env());
  // The go file is reached twice, by a's list and by b's lack of one, yet it is loaded as a single
  // overlay.
  ASSERT_EQ(loaded.overlays.size(), 1u);

  auto with = [&](std::vector<RuntimeAgentConfig> agents) {
    RuntimeSettings s;
    s.agents = std::move(agents);
    return s;
  };
  // Each row differs from the loaded settings in one respect. The look-ups are compared, not the
  // files they find: "web" has no file in this tree, yet adding it to a list makes the overlays
  // unfit. A further agent without a list looks up nothing that b has not already covered, so the
  // router's row still matches, while moving b to the front changes the order and does not.
  struct Case {
    const char* what;
    RuntimeSettings settings;
    paths::Env env;
    bool made_for;
  } cases[] = {
      {"the same agents", listing, t.env(), true},
      {"another agent without a list (the router's)",
       with({with_skills("a", {"go"}), with_skills("b", {}), with_skills("router", {})}), t.env(), true},
      {"the agent without a list first", with({with_skills("b", {}), with_skills("a", {"go"})}), t.env(), false},
      {"no agent without a list", with({with_skills("a", {"go"})}), t.env(), false},
      {"a list changed", with({with_skills("a", {"go", "web"}), with_skills("b", {})}), t.env(), false},
      {"another program home", listing, t.env({{"RUVAK_HOME", t.root + "/other"}}), false},
  };
  // All rows share this one expectation, so the row's text is printed to tell which of them
  // failed.
  for (const auto& c : cases) EXPECT_EQ(loaded.made_for(c.settings, c.env), c.made_for) << c.what;
}

TEST(PermissionFiles, TakeTheKnownSkillOverlaysOnlyWhenMadeForTheirSettings) {
  ConfigTree t;
  t.write("home/skills/go/permissions.json", R"({"deny": ["from_file"]})");
  RuntimeSettings s;
  s.agents = {with_skills("a", {"go"})};
  // Known overlays whose rule differs from the file's show which were used.
  auto known = std::make_shared<SkillOverlays>(load_skill_overlays(s, t.env()));
  // A fatal check, because the next statement indexes the first overlay.
  ASSERT_EQ(known->overlays.size(), 1u);
  // Only the copy in memory changes; the file on disk still denies "from_file". The rule that
  // comes out therefore names its source.
  known->overlays[0].config.permissions.deny = {permissions::Rule::from_text("from_known")};
  auto denied = [&](const RuntimeSettings& settings) {
    auto files = PermissionFiles::load(settings, t.env(), {}, {}, known);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed load is
    // reported here and the reading below is guarded by its own check.
    EXPECT_TRUE(files.ok()) << files.error().message();
    std::vector<std::string> out;
    if (files.ok())
      for (const auto& r : (*files)->reloader()->snapshot()->permissions.deny) out.push_back(r.rule);
    return out;
  };
  EXPECT_EQ(denied(s), std::vector<std::string>{"from_known"});
  RuntimeSettings other = s;
  // The added "web" has no file, so the files found stay the same and only the look-ups grow. That
  // alone is enough for the known overlays to be passed over and the file to be read.
  other.agents.push_back(with_skills("b", {"go", "web"}));
  EXPECT_EQ(denied(other), std::vector<std::string>{"from_file"});
}

// An asker that grants the tool for the session and records where it asked.
class GrantingAsker final : public permissions::Asker {
 public:
  permissions::AskOutcome ask(runtime::ToolContext& ctx, const std::string& tool, const std::string&,
                              const std::string&) override {
    // The list grows only when the gate consults the asker, so its size counts the calls that
    // neither a rule nor a remembered grant had settled.
    asked.push_back(tool);
    // A grant for the session, not for one call, is what makes remembering visible: a second call
    // of the same tool must leave the list as it was.
    return permissions::AskOutcome::AllowToolSession;
  }
  std::vector<std::string> asked;
};

TEST(PermissionGate, GrantsFollowTheUserSessionUntilSessionEndAndStop) {
  ConfigTree t;
  auto bus = std::make_shared<events::Bus>();
  auto asker = std::make_shared<GrantingAsker>();
  RuntimeSettings s;
  // The bus is handed over so that the gate hears "session_end"; the tests that pass a null bus do
  // without that.
  auto gate = build_permission_gate(asker, bus, s, t.env());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  ASSERT_TRUE(gate->gate.plugin);
  EXPECT_EQ(gate->gate.plugin->name, "perms");

  auto probe = runtime::make_function_tool(
      {.name = "probe", .description = "p"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  ASSERT_TRUE(probe.ok());
  // A call made inside a sub-agent: its own session differs from the user's.
  runtime::InvocationContext inv;
  // The user's session travels in the context, while the Session object below carries the
  // sub-agent's id. The two ids differ on purpose, so that the events further down can show which
  // of them the grant is kept under.
  inv.ctx = steer::with_steer_session(Context::background(), "user-session");
  inv.session = std::make_shared<runtime::Session>("app", "u", "sub-session", nlohmann::json::object());
  auto call = [&] {
    // Each call gets a new ToolContext with the same call id, so a grant that outlives the call
    // cannot have been kept in that object.
    runtime::ToolContext tc(inv, "c1");
    auto r = gate->gate.callback(tc, **probe, nlohmann::json::object());
    // A fatal assertion in a lambda leaves only the lambda; the test goes on with its next
    // statement.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << "granted calls run";
  };

  // The first call asks and is granted for the session; the second passes on that grant, so the
  // asker has one entry after both.
  call();
  call();
  EXPECT_EQ(asker->asked.size(), 1u) << "the grant is filed under the user's session";

  // The end of the sub-agent's own session must leave the grant alone, so the count stays at one.
  bus->emit("session_end", nlohmann::json{{"session_id", "sub-session"}});
  call();
  EXPECT_EQ(asker->asked.size(), 1u);
  bus->emit("session_end", nlohmann::json{{"session_id", "user-session"}});
  // This call asks again, which brings the count to two, and the answer files a new grant. The
  // last part of the test depends on that grant being there.
  call();
  EXPECT_EQ(asker->asked.size(), 2u) << "session_end forgets the user's grants";

  // Once stopped, the gate no longer listens for session ends.
  gate->stop();
  gate->stop();  // a second stop is harmless
  // The same event that cleared the grant before now has no effect: the call after it still passes
  // on the grant given just before the stop, and the count stays at two.
  bus->emit("session_end", nlohmann::json{{"session_id", "user-session"}});
  call();
  EXPECT_EQ(asker->asked.size(), 2u);
}

TEST(PermissionGate, RulesOfTheLayersAndSkillOverlaysDecide) {
  ConfigTree t;
  // A rule may be written as an object with a reason instead of a bare string; the reason then
  // appears in the text the gate answers with.
  t.write("home/permissions.json", R"({"deny": [{"rule": "probe", "reason": "not here"}]})");
  auto asker = std::make_shared<GrantingAsker>();
  RuntimeSettings s;
  auto gate = build_permission_gate(asker, nullptr, s, t.env());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  auto probe = runtime::make_function_tool(
      {.name = "probe", .description = "p"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  ASSERT_TRUE(probe.ok());
  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  runtime::ToolContext tc(inv, "c1");
  auto r = gate->gate.callback(tc, **probe, nlohmann::json::object());
  ASSERT_TRUE(r.ok());
  // Fatal, because the next line unwraps the Result and then the optional inside it; reading an
  // empty optional would be undefined.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r)["output"], "[DENIED] probe: not here");
  // The asker would have granted the tool, so an empty list shows that the deny rule settled the
  // call before anyone was asked.
  EXPECT_TRUE(asker->asked.empty());
  gate->stop();
}

// A skill no agent's list reaches still has the user's and the system's
// deny and ask rules read (a project may narrow the lists it names); its
// allow rules do not apply. A skill a list reaches keeps its whole file.
TEST(PermissionGate, SkillsNoListReachesAddTheirDenyAndAskRulesOnly) {
  ConfigTree t;
  t.write("home/permissions.json", R"({"allow": ["probe", "other"]})");
  t.write("home/skills/deploy/permissions.json", R"({"deny": ["probe"], "allow": ["third"]})");
  t.write("home/skills/review/permissions.json", R"({"ask": ["other"], "allow": ["fourth"]})");
  t.write("home/skills/listed/permissions.json", R"({"allow": ["fifth"]})");
  // No list names this skill and it lives in the project's directory, so it is left out of the
  // paths below. Its deny rule has no effect either: "other" is asked about in the table, not
  // refused.
  t.write("work/.agents/skills/projonly/permissions.json", R"({"deny": ["other"]})");
  RuntimeSettings s;
  s.agents = {with_skills("a", {"listed"})};
  // The listed skill comes first, then the home skills no list reaches, by name. Their files are
  // looked up too, although only part of their rules will count.
  EXPECT_EQ(t.rooted(str::join(skill_permission_overlay_paths(s, t.env()), "\n")),
            "$ROOT/home/skills/listed/permissions.json\n"
            "$ROOT/home/skills/deploy/permissions.json\n"
            "$ROOT/home/skills/review/permissions.json");
  auto asker = std::make_shared<GrantingAsker>();
  auto gate = build_permission_gate(asker, nullptr, s, t.env());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  // Each row calls a tool of its own. The grants given along the way last for the shared session,
  // so a tool used in two rows would no longer be asked about in the second.
  struct Case {
    const char* tool;
    std::string answer;  // "" when the call runs
    bool asked;
  } cases[] = {
      {"probe", "[DENIED] probe: denied by rule", false},  // the unreached skill's deny rule
      {"other", "", true},                                 // its ask rule, over the home allow
      {"third", "", true},                                 // its allow rule does not apply
      {"fifth", "", false},                                // a listed skill's allow rule does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // One asker serves all rows, so its list is emptied first; otherwise an earlier row's question
    // would count for this one.
    asker->asked.clear();
    auto tool = runtime::make_function_tool({.name = c.tool, .description = "p"},
                                            [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> {
                                              return nlohmann::json::object();
                                            });
    ASSERT_TRUE(tool.ok());
    runtime::ToolContext tc(inv, "c1");
    auto r = gate->gate.callback(tc, **tool, nlohmann::json::object());
    ASSERT_TRUE(r.ok());
    // The "?" fallback makes a refusal that lacks an "output" entry fail the comparison instead of
    // passing for a call that runs.
    EXPECT_EQ(r->has_value() ? (**r).value("output", std::string("?")) : "", c.answer);
    EXPECT_EQ(!asker->asked.empty(), c.asked);
  }
  gate->stop();
}

// A skill's permission file that cannot be parsed may have held deny rules:
// no allow rule of any file lets a call through then.
TEST(PermissionGate, BrokenSkillFileWithholdsAllowRules) {
  ConfigTree t;
  t.write("home/permissions.json", R"({"allow": ["probe"]})");
  // The object is never closed, so nothing in it can be read, not even the deny rule for "probe".
  // The expected outcome is therefore a question and not a refusal.
  t.write("home/skills/guard/permissions.json", R"({"deny": ["probe"],)");
  auto asker = std::make_shared<GrantingAsker>();
  RuntimeSettings s;
  s.agents = {with_skills("a", {"guard"})};
  ::testing::internal::CaptureStderr();
  auto gate = build_permission_gate(asker, nullptr, s, t.env());
  // The capture ends before the first fatal check, so a failed build does not leave stderr
  // redirected, and it holds only what the build wrote.
  std::string err = ::testing::internal::GetCapturedStderr();
  // An unreadable skill file does not fail the build; it is named on stderr and makes the gate
  // stricter.
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  EXPECT_NE(err.find("skills/guard/permissions.json"), std::string::npos) << err;
  auto probe = runtime::make_function_tool(
      {.name = "probe", .description = "p"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  ASSERT_TRUE(probe.ok());
  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  runtime::ToolContext tc(inv, "c1");
  auto r = gate->gate.callback(tc, **probe, nlohmann::json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(asker->asked, std::vector<std::string>{"probe"}) << "asked, not allowed by the home rule";
  gate->stop();
}

// The squads of a generation share one load of the permission files; each
// squad's gate keeps its own grants.
TEST(PermissionGate, SquadsShareThePermissionFilesNotTheirGrants) {
  ConfigTree t;
  t.write("home/permissions.json", R"({"deny": [{"rule": "other", "reason": "no"}]})");
  RuntimeSettings s;
  // The files are loaded once here and passed to both gates, in place of the settings from which a
  // gate would load its own.
  auto files = PermissionFiles::load(s, t.env());
  ASSERT_TRUE(files.ok()) << files.error().message();
  auto asker_a = std::make_shared<GrantingAsker>(), asker_b = std::make_shared<GrantingAsker>();
  auto a = build_permission_gate(asker_a, nullptr, *files, t.env());
  auto b = build_permission_gate(asker_b, nullptr, *files, t.env());
  ASSERT_TRUE(a.ok() && b.ok());
  auto probe = runtime::make_function_tool(
      {.name = "probe", .description = "p"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  ASSERT_TRUE(probe.ok());
  runtime::InvocationContext inv;
  // Both gates see the same session id and the same tool, so a grant store common to the two would
  // show up as an empty list in squad b's asker.
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  // The text the gate answers with in place of running the call; "" when it runs.
  auto call = [&](PermissionGate& g) -> std::string {
    runtime::ToolContext tc(inv, "c1");
    auto r = g.gate.callback(tc, **probe, nlohmann::json::object());
    if (!r.ok()) return "error: " + r.error().message();
    return r->has_value() ? (**r).value("output", std::string("?")) : "";
  };

  // The first call asks and the second passes on the grant, leaving one entry for squad a; squad
  // b's first call then has to ask for itself.
  EXPECT_EQ(call(*a), "");
  EXPECT_EQ(call(*a), "");
  EXPECT_EQ(asker_a->asked.size(), 1u) << "granted for the session in squad a";
  EXPECT_EQ(call(*b), "");
  EXPECT_EQ(asker_b->asked.size(), 1u) << "squad a's grant is not squad b's";

  // One change of the file reaches every squad's gate (a tool neither has
  // granted).
  auto fresh = runtime::make_function_tool(
      {.name = "fresh", .description = "f"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  ASSERT_TRUE(fresh.ok());
  auto call_fresh = [&](PermissionGate& g) -> std::string {
    runtime::ToolContext tc(inv, "c2");
    auto r = g.gate.callback(tc, **fresh, nlohmann::json::object());
    if (!r.ok()) return "error: " + r.error().message();
    return r->has_value() ? (**r).value("output", std::string("?")) : "";
  };
  t.write("home/permissions.json", R"({"deny": [{"rule": "fresh", "reason": "not now"}]})");
  // The refresh is explicit, so the outcome does not hang on when a gate would notice the change,
  // and a single refresh has to serve both gates.
  ASSERT_TRUE((*files)->reloader()->refresh().ok());
  EXPECT_EQ(call_fresh(*a), "[DENIED] fresh: not now");
  EXPECT_EQ(call_fresh(*b), "[DENIED] fresh: not now");

  // A stopped squad lets go of the files; the others keep them.
  a->stop();
  // The reason differs from the earlier one, so the text expected below can only come from rules
  // read after squad a stopped.
  t.write("home/permissions.json", R"({"deny": [{"rule": "fresh", "reason": "still not"}]})");
  ASSERT_TRUE((*files)->reloader()->refresh().ok());
  EXPECT_EQ(call_fresh(*b), "[DENIED] fresh: still not");
  b->stop();
}

}  // namespace
}  // namespace ruvak::agent

namespace ruvak::agent {
namespace {

// An agent's own permission file: only its deny and ask rules count, for
// that agent alone; one that does not load, or is not there, asks every call.
TEST(PermissionFiles, AnAgentsOwnFileAddsOnlyGuards) {
  ConfigTree t;
  // The bypass mode and the allow rule are there to be dropped: loaded as they stand, they would
  // loosen the agent's checks instead of adding to them.
  t.write("home/own.json", R"j({"defaultMode": "bypassPermissions", "allow": ["Bash"], "deny": ["Bash(rm:*)"],
                               "ask": ["Read"]})j");
  t.write("home/broken.json", R"({"deny": [)");
  RuntimeSettings s;
  // An empty path stands for an agent without a permission file of its own, which is different
  // from a path at which nothing is found.
  auto agent = [](std::string name, std::string file) {
    RuntimeAgentConfig a;
    a.name = std::move(name);
    a.permissions_config_path = std::move(file);
    return a;
  };
  s.agents = {agent("own", t.home + "/own.json"), agent("broken", t.home + "/broken.json"),
              agent("missing", t.home + "/none.json"), agent("plain", "")};
  ::testing::internal::CaptureStderr();
  auto files = PermissionFiles::load(s, t.env());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(files.ok()) << files.error().message();
  // Both the file that cannot be parsed and the one that is not there are named on stderr, yet the
  // load as a whole succeeds.
  EXPECT_NE(err.find("broken.json"), std::string::npos) << err;
  EXPECT_NE(err.find("none.json"), std::string::npos) << err;

  // The name is looked up without regard to case or surrounding blanks: " OWN " finds the agent
  // "own".
  auto own = (*files)->agent_rules(" OWN ");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->permissions.allow.empty());
  EXPECT_EQ(own->permissions.default_mode, permissions::Mode::Default);
  ASSERT_EQ(own->permissions.deny.size(), 1u);
  EXPECT_EQ(own->permissions.deny[0].rule, "Bash(rm:*)");
  ASSERT_EQ(own->permissions.ask.size(), 1u);
  // No rules come back for an agent configured without a file, nor for a name that no agent has.
  // That is a null pointer, unlike the rules that the broken and missing files give.
  EXPECT_FALSE((*files)->agent_rules("plain"));
  EXPECT_FALSE((*files)->agent_rules("other"));
  for (const char* who : {"broken", "missing"}) {
    SCOPED_TRACE(who);
    auto rules = (*files)->agent_rules(who);
    ASSERT_TRUE(rules);
    // Whatever the call, it is asked.
    auto all_allowed = permissions::parse_bytes(R"({"allow": ["Bash", "Read", "mcp__s"]})");
    ASSERT_TRUE(all_allowed.ok());
    // The base would allow the tools called below, so an Ask for each of them must come from the
    // agent's rules, which outweigh allow rules once merged.
    auto merged = permissions::merge(*all_allowed, {rules.get()});
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"Bash", R"({"command": "ls"})"}, {"Read", R"({"file_path": "/x"})"}, {"mcp__s__t", "{}"}})
      EXPECT_EQ(permissions::check(merged, tool, args, t.work).first, permissions::Decision::Ask) << tool;
  }
}

}  // namespace
}  // namespace ruvak::agent

namespace ruvak::agent {
namespace {

// A session's grant of a tool, given for one agent's call, does not lift
// what another agent's own permission file denies.
TEST(PermissionGate, AnAgentsOwnDenyHoldsAgainstTheSessionsGrants) {
  ConfigTree t;
  t.write("home/helper.json", R"j({"deny": ["Bash(rm:*)"]})j");
  RuntimeSettings s;
  RuntimeAgentConfig helper;
  helper.name = "helper";
  // Only the helper has a file of its own; the leader is not among the configured agents at all.
  helper.permissions_config_path = t.home + "/helper.json";
  s.agents = {helper};
  auto asker = std::make_shared<GrantingAsker>();
  auto gate = build_permission_gate(asker, nullptr, s, t.env());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  auto bash = runtime::make_function_tool(
      {.name = "Bash", .description = "b"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
  ASSERT_TRUE(bash.ok());
  // The gate learns whose call it is from the agent in the invocation, so real agents are needed
  // here. Their scripted model has no replies because no turn is run.
  auto agent_named = [](const char* name) {
    runtime::LlmAgentConfig cfg;
    cfg.name = name;
    cfg.model = testmodel::ScriptedModel::make({}, "m");
    auto a = runtime::make_llm_agent(std::move(cfg));
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? *a : nullptr;
  };
  auto leader = agent_named("leader"), sub = agent_named("helper");
  ASSERT_TRUE(leader && sub);
  // Every call builds a new Session object with the same id, whichever agent calls. The grant must
  // therefore be found by the session's identity and not by the object, and it is common to leader
  // and helper.
  auto call = [&](runtime::Agent* who, const std::string& line) -> std::string {
    runtime::InvocationContext inv;
    inv.agent = who;
    inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
    runtime::ToolContext tc(inv, "c1");
    auto r = gate->gate.callback(tc, **bash, nlohmann::json{{"command", line}});
    if (!r.ok()) return "error: " + r.error().message();
    return r->has_value() ? (**r).value("output", std::string("?")) : "";
  };
  // This call is the only one that asks; its answer grants Bash to the whole session, and the
  // three calls after it are measured against that grant.
  EXPECT_EQ(call(leader.get(), "touch y"), "");
  EXPECT_EQ(asker->asked.size(), 1u) << "Bash granted for the session";
  EXPECT_EQ(call(leader.get(), "rm -f x"), "") << "the leader has no file of its own";
  // The helper's file denies only commands matching its rm rule, so this one passes on the grant
  // the leader's call obtained.
  EXPECT_EQ(call(sub.get(), "touch y"), "");
  // Only the start of the refusal is compared, so the wording of the reason stays free to change.
  EXPECT_NE(call(sub.get(), "rm -f x").find("[DENIED] Bash"), std::string::npos);
  // Still one entry: neither the passes on the grant nor the helper's refusal went through the
  // asker.
  EXPECT_EQ(asker->asked.size(), 1u);
  gate->stop();
}

}  // namespace
}  // namespace ruvak::agent
