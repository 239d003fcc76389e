/*
 * Tests the parts that routing is built from, one at a time: name trimming, the registry, the
 * visible squads, the three routing tools and the verdict of a capability probe. The tools that
 * end a turn run inside an agent through AgentRun, because the effect to check is that the model
 * is not called again. ask_squad is called directly through DirectCall, which keeps one session,
 * and so one probe counter, across calls. The models are scripted, so each test decides what a
 * lead or router replies and can inspect the requests it got.
 */
#include "agent/routing.hpp"

#include <map>

#include <gtest/gtest.h>

#include "agent/routing_fixture_test.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

using testing::AgentRun;
using testing::DirectCall;
using testmodel::Reply;
using testmodel::ScriptedModel;

TEST(LowerTrim, TrimsAsciiBlanksAndLowersAsciiLetters) {
  EXPECT_EQ(lower_trim(" \t\r\n Alpha-SQUAD \n"), "alpha-squad");
  EXPECT_EQ(lower_trim("  "), "");
  // Only ASCII letters change; other blanks stay.
  EXPECT_EQ(lower_trim("\xC3\x89quipe"), "\xC3\x89quipe");
  // The no-break space is two bytes in UTF-8, C2 A0, and not an ASCII blank, so it stays.
  EXPECT_EQ(lower_trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(RouteRegistry, PendingDirectivesAndProbeCounters) {
  RouteRegistry reg;
  reg.set("s1", {"route", "alpha", "first"});
  // Replaces the first directive; a session holds one at a time.
  reg.set("s1", {"route", "beta", "second"});
  reg.set("s2", {"handoff", "", ""});
  // peek leaves the directive for take; the later set won.
  EXPECT_EQ(reg.peek("s1"), (RouteDirective{"route", "beta", "second"}));
  EXPECT_EQ(reg.take("s1"), (RouteDirective{"route", "beta", "second"}));
  EXPECT_EQ(reg.take("s1"), std::nullopt);
  EXPECT_EQ(reg.take("s2"), (RouteDirective{"handoff", "", ""}));

  // An empty session id is ignored everywhere.
  reg.set("", {"route", "alpha", ""});
  EXPECT_EQ(reg.peek(""), std::nullopt);
  EXPECT_EQ(reg.take(""), std::nullopt);
  // No count is kept for a call without a session.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reg.inc_probe(""), 0);

  EXPECT_EQ(reg.inc_probe("s1"), 1);
  EXPECT_EQ(reg.inc_probe("s1"), 2);
  EXPECT_EQ(reg.inc_probe("s2"), 1);
  reg.reset_probes("s1");
  EXPECT_EQ(reg.inc_probe("s1"), 1);
  EXPECT_EQ(reg.inc_probe("s2"), 2);

  reg.set("s3", {"route", "alpha", ""});
  reg.inc_probe("s3");
  reg.forget("s3");
  EXPECT_EQ(reg.peek("s3"), std::nullopt);
  // forget drops the directive and the counter alike; otherwise this would be 2.
  EXPECT_EQ(reg.inc_probe("s3"), 1);
}

// Squads: system, alpha (lead a-lead), beta (leaderless, b-solo), secret
// (hidden), gamma (lead missing from the catalogue), ruvak (the router).
RuntimeSettings fixture_settings() {
  RuntimeSettings s;
  auto agent = [](std::string name, std::string instruction) {
    RuntimeAgentConfig a;
    a.name = std::move(name);
    a.instruction = std::move(instruction);
    a.enabled = true;
    return a;
  };
  // The blanks around a-lead's instruction matter: ProbesTheLeadModelPrivately expects them
  // trimmed from the system text. "ghost" must stay out of this list, as gamma stands for a squad
  // whose lead is not found.
  s.agents = {agent("leader", "lead"), agent("a-lead", "  You lead alpha.\n"), agent("b-solo", "Solo beta.")};
  auto squad = [](std::string name, std::string desc, std::string leader, std::vector<std::string> members,
                  bool hidden = false) {
    RuntimeSquadConfig q;
    q.name = std::move(name);
    q.description = std::move(desc);
    q.leader = std::move(leader);
    q.members = std::move(members);
    q.hidden = hidden;
    return q;
  };
  s.squads = {squad("system", "Everything", "leader", {}), squad("alpha", "  Code work  ", "a-lead", {}),
              squad("beta", "", "", {"b-solo"}),           squad("secret", "Hidden", "leader", {}, true),
              squad("gamma", "Ghost-led", "ghost", {}),    squad("ruvak", "Router", "", {"ruvak"})};
  s.router_squad = "ruvak";
  return s;
}

// Only the name in router_squad marks the router. With it cleared, ruvak is listed like other
// squads, while secret stays out because it is hidden.
TEST(VisibleSquads, LeaveOutRouterAndHiddenSquads) {
  auto s = fixture_settings();
  EXPECT_EQ(str::join(visible_squad_names(s), ","), "system,alpha,beta,gamma");
  s.router_squad.clear();
  EXPECT_EQ(str::join(visible_squad_names(s), ","), "system,alpha,beta,gamma,ruvak");
}

TEST(RouteToSquad, RecordsTheDirectiveAndEndsTheRoutersTurn) {
  auto reg = std::make_shared<RouteRegistry>();
  // "Alpha" keeps its spelling in the description, yet the directive and the result below carry
  // "alpha".
  auto tool = route_to_squad_tool(reg, {"system", "Alpha", "beta"});
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ((*tool)->name(), "route_to_squad");
  EXPECT_TRUE(str::contains((*tool)->description(), "Available squads: system, Alpha, beta."));
  auto decl = (*tool)->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  EXPECT_EQ(decl->parameters->required, (std::vector<std::string>{"squad", "reason"}));
  EXPECT_EQ(decl->parameters->properties.at("squad").description,
            "the squad to hand the conversation to; must be one of the available squads listed in your instruction");
  ASSERT_TRUE(decl->response.has_value());

  // The model calls the tool with a name in other case and blanks; a second
  // model call would fail the run, so the turn must end after the tool.
  auto model = ScriptedModel::make({Reply::calls(
      {testmodel::call("route_to_squad", {{"squad", "  ALPHA\t"}, {"reason", "  code question \n"}}, "c1")})});
  AgentRun router("router", model, {*tool});
  auto evs = router.run("sess-1", "fix my build");
  EXPECT_EQ(model->calls(), 1u);
  auto rs = testing::responses(evs);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].response.value("result", ""),
            "Routed to the alpha squad; it will take over and answer the user's original message directly.");
  EXPECT_EQ(reg->take("sess-1"), (RouteDirective{"route", "alpha", "code question"}));
}

// A refused call must leave the model in charge: the error comes back as the tool's response, the
// model is called a second time and no directive is recorded.
TEST(RouteToSquad, RefusesSquadsThatAreNotVisibleAndLetsTheModelTryAgain) {
  struct Case {
    const char* what;
    nlohmann::json args;
    std::string want;
  };
  // The refused name is quoted as given, case and blanks included. A missing reason fails on the
  // argument check although "alpha" is a valid squad.
  const Case cases[] = {
      {"unknown",
       {{"squad", "Ghost"}, {"reason", "r"}},
       R"(unknown squad "Ghost"; choose exactly one of: system, alpha)"},
      {"router itself",
       {{"squad", "ruvak"}, {"reason", "r"}},
       R"(unknown squad "ruvak"; choose exactly one of: system, alpha)"},
      {"blank", {{"squad", "  "}, {"reason", "r"}}, R"(unknown squad "  "; choose exactly one of: system, alpha)"},
      {"missing reason", {{"squad", "alpha"}}, "missing required field \"reason\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reg = std::make_shared<RouteRegistry>();
    auto tool = route_to_squad_tool(reg, {"system", "alpha"});
    ASSERT_TRUE(tool.ok());
    auto model = ScriptedModel::make({Reply::calls({testmodel::call("route_to_squad", c.args, "c1")}),
                                      Reply::text("Which kind of help do you need?")});
    AgentRun router("router", model, {*tool});
    auto evs = router.run("s", "hm");
    EXPECT_EQ(model->calls(), 2u);  // the turn went on
    auto rs = testing::responses(evs);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(str::contains(rs[0].response.value("error", ""), c.want)) << rs[0].response.dump();
    EXPECT_EQ(reg->peek("s"), std::nullopt);
  }
}

// Runs the hand-back with a padded and an empty reason. Both end the squad's turn after one model
// call; the directive has no target, since the loop supplies the router.
TEST(HandoffToRouter, RecordsAHandoffAndEndsTheSquadsTurn) {
  auto reg = std::make_shared<RouteRegistry>();
  auto tool = handoff_to_router_tool(reg);
  ASSERT_TRUE(tool.ok());
  EXPECT_TRUE((*tool)->description().starts_with("Hand control of the conversation back to the Ruvak router"));
  for (const auto& [reason, want] :
       std::vector<std::pair<std::string, std::string>>{{"  not code  ", "not code"}, {"", ""}}) {
    // A fresh model per pass keeps the count of calls below at 1.
    auto model = ScriptedModel::make({Reply::calls({testmodel::call("handoff_to_router", {{"reason", reason}})})});
    AgentRun squad("a-lead", model, {*tool});
    auto rs = testing::responses(squad.run("s9", "book a flight"));
    EXPECT_EQ(model->calls(), 1u);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].response.value("result", ""),
              "Control handed back to the router; it will re-route the user's original message.");
    EXPECT_EQ(reg->take("s9"), (RouteDirective{"handoff", "", want}));
  }
}

// Compares verdict and reason for each reply. In doubt the verdict is no: a reply without a marker
// is a refusal, and CANNOT_HANDLE wins even after an earlier CAN_HANDLE.
TEST(CapabilityVerdict, ParsesMarkersReasonsAndMalformedReplies) {
  const std::string long_reason(300, 'x');
  struct Case {
    std::string reply;
    bool can;
    std::string reason;
  };
  // The marker matches in either case, and colons, dashes, dots and blanks after it are skipped,
  // so "Cannot_Handle:: . - reason" gives "reason". The reason is the first non-empty line after
  // the marker, cut to 200 bytes; without a marker it is the first non-empty line of the reply.
  const Case cases[] = {
      {"CAN_HANDLE: we write code", true, "we write code"},
      {"can_handle - we write code\nmore", true, "we write code"},
      {"  CANNOT_HANDLE — travel is out of scope.", false, "travel is out of scope."},
      {"Cannot_Handle:: . - reason", false, "reason"},
      {"CAN_HANDLE: maybe; actually CANNOT_HANDLE: no tools for it", false, "no tools for it"},
      {"CANNOT_HANDLE", false, ""},
      {"CAN_HANDLE:\n\n  second line reason  \n third", true, "second line reason"},
      {"I think so?\nsure", false, "I think so?"},
      {"   \n\t", false, "no clear verdict from the squad"},
      {"", false, "no clear verdict from the squad"},
      {"CAN_HANDLE: " + long_reason, true, std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto [can, reason] = parse_capability_verdict(c.reply);
    EXPECT_EQ(can, c.can);
    EXPECT_EQ(reason, c.reason);
  }
  // A cut inside a multi-byte character backs off to its start.
  std::string accented = std::string(199, 'a') + "\xC3\xA9" + "tail";
  // The two-byte letter fills bytes 199 and 200, counted from 0, so a cut after 200 bytes would
  // split it; the reason ends before it instead.
  EXPECT_EQ(verdict_reason(accented, 0), std::string(199, 'a'));
  // A start past the end gives an empty reason, not an exception.
  EXPECT_EQ(verdict_reason("abc", 99), "");
  EXPECT_EQ(first_non_empty_line("\n  \n  two  \nthree"), "two");
  EXPECT_EQ(first_non_empty_line(" \n "), "");
}

// The purpose is trimmed, and its paragraph is left out for a blank description, so the prompt
// does not state an empty purpose.
TEST(CapabilityPrompt, HoldsPurposeOnlyWhenDescribed) {
  EXPECT_EQ(build_capability_check_prompt("  Code work ", "fix it"),
            "ROUTING CAPABILITY CHECK — a router is deciding whether to hand you this conversation.\n"
            "Do NOT perform the task and do NOT call any tools. Judge ONLY whether the request is within your "
            "squad's scope, skills, and tools.\n\n"
            "Your squad's stated purpose: Code work\n\n"
            "Request to judge:\nfix it"
            "\n\nReply with EXACTLY one line, beginning with `CAN_HANDLE:` or `CANNOT_HANDLE:` followed by a short "
            "reason. Output nothing else.");
  EXPECT_FALSE(str::contains(build_capability_check_prompt(" \n", "fix it"), "stated purpose"));
}

// Scripted models per agent name; asking for an agent without one fails.
struct RoutingModels {
  std::map<std::string, std::shared_ptr<ScriptedModel>> by_agent;
  std::vector<std::string> asked;
  ModelForAgentFn fn() {
    // Captures `this`, so the RoutingModels must outlive the tool that holds the function; the
    // tests declare it first.
    return [this](const Context&, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
      asked.push_back(cfg.name);
      auto it = by_agent.find(cfg.name);
      if (it == by_agent.end()) return Error("model agent \"" + cfg.name + "\": llm: no key");
      return genai::ModelPtr(it->second);
    };
  }
};

// Follows a probe from the tool's arguments to the lead's model and back. The question is a single
// request with no tools declared, and the router gets back a verdict but no directive.
TEST(AskSquad, ProbesTheLeadModelPrivately) {
  RoutingModels models;
  models.by_agent["a-lead"] = ScriptedModel::make({Reply::text("CAN_HANDLE: builds are our thing")});
  models.by_agent["b-solo"] = ScriptedModel::make({Reply::text("Sorry, I only do beta things.")});
  auto reg = std::make_shared<RouteRegistry>();
  auto s = fixture_settings();
  auto tool = ask_squad_tool(reg, visible_squad_names(s), s, models.fn());
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ((*tool)->declaration()->parameters->required, (std::vector<std::string>{"squad", "request"}));

  DirectCall call("s1");
  // " Alpha " and the padded request are trimmed before use; the prompt checked below holds "fix
  // the build".
  auto out = call.run(**tool, {{"squad", " Alpha "}, {"request", "  fix the build \n"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (nlohmann::json{{"verdict", "CAN_HANDLE"}, {"reason", "builds are our thing"}}));
  EXPECT_FALSE(call.tc().actions().skip_summarization);  // the router goes on
  EXPECT_EQ(reg->peek("s1"), std::nullopt);

  auto reqs = models.by_agent["a-lead"]->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testmodel::system_text(reqs[0]), "You lead alpha.");
  ASSERT_EQ(reqs[0].contents.size(), 1u);
  EXPECT_EQ(reqs[0].contents[0].role, "user");
  EXPECT_EQ(reqs[0].contents[0].text(), build_capability_check_prompt("Code work", "fix the build"));
  EXPECT_TRUE(testmodel::declared_tools(reqs[0]).empty());
  EXPECT_EQ(models.by_agent["a-lead"]->stream_flags(), std::vector<bool>{false});

  // A leaderless squad asks its first member; a reply without marker is a refusal.
  out = call.run(**tool, {{"squad", "beta"}, {"request", "x"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (nlohmann::json{{"verdict", "CANNOT_HANDLE"}, {"reason", "Sorry, I only do beta things."}}));
  // beta has an empty description, so its prompt has no purpose paragraph.
  EXPECT_FALSE(str::contains(models.by_agent["b-solo"]->requests()[0].contents[0].text(), "stated purpose"));
}

TEST(AskSquad, FailuresReachTheRouterAsErrors) {
  RoutingModels models;
  // Of the visible squads, only system gets as far as a model.
  models.by_agent["leader"] = ScriptedModel::make({Reply::fail(Error("openai: 503 Service Unavailable"))});
  auto s = fixture_settings();
  auto tool = ask_squad_tool(std::make_shared<RouteRegistry>(), visible_squad_names(s), s, models.fn());
  ASSERT_TRUE(tool.ok());
  struct Case {
    std::string squad;
    std::string want;
  };
  // The cases fail at successive steps: the name is not visible, the lead is not in the catalogue,
  // the lead has no model, the model call fails. From the second step on, the error tells the
  // router to use its own judgment.
  const Case cases[] = {
      {"secret", R"(unknown squad "secret"; choose exactly one of: system, alpha, beta, gamma)"},
      {"ruvak", R"(unknown squad "ruvak"; choose exactly one of: system, alpha, beta, gamma)"},
      {"gamma",
       R"(could not reach the gamma squad to check; use your own judgment: squad "gamma" lead "ghost" not in agent catalogue)"},
      {"alpha",
       R"(could not reach the alpha squad to check; use your own judgment: model agent "a-lead": llm: no key)"},
      {"system", "could not reach the system squad to check; use your own judgment: openai: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.squad);
    DirectCall call("s-" + c.squad);
    auto out = call.run(**tool, {{"squad", c.squad}, {"request", "x"}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
  // A squad removed from the settings after the tool was built.
  auto probe = probe_squad_capability(Context(), "nope", "x", s, models.fn());
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message(), R"(unknown squad "nope")");
  auto s2 = s;
  // It has neither leader nor members, so there is no agent to ask.
  s2.squads.push_back({"empty", "", "", {}, false});
  probe = probe_squad_capability(Context(), "empty", "x", s2, models.fn());
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message(), R"(squad "empty" has no resolvable lead)");
}

// ask_squad counts probes per session in the registry and refuses further ones until the counter
// is reset.
TEST(AskSquad, ProbeLimitPerTurn) {
  RoutingModels models;
  auto m = ScriptedModel::make();
  // The fallback answers however often it is asked, so a refusal can come from the counter alone.
  m->set_fallback(Reply::text("CAN_HANDLE: yes"));
  models.by_agent["leader"] = m;
  RuntimeSettings s = fixture_settings();
  auto reg = std::make_shared<RouteRegistry>();
  // Three visible squads: five probes are answered, the sixth is refused.
  auto tool = ask_squad_tool(reg, {"system", "alpha", "beta"}, s, models.fn());
  ASSERT_TRUE(tool.ok());
  DirectCall call("s1");
  for (int i = 1; i <= 5; ++i) {
    auto out = call.run(**tool, {{"squad", "system"}, {"request", "x"}});
    ASSERT_TRUE(out.ok()) << "probe " << i << ": " << out.error().message();
  }
  const std::string limit =
      "probe limit reached for this turn — stop probing and decide now: call route_to_squad for the best-fit squad, "
      "or ask the user which kind of help they need";
  for (int i = 0; i < 2; ++i) {
    auto out = call.run(**tool, {{"squad", "system"}, {"request", "x"}});
    ASSERT_FALSE(out.ok());
    // A refused call does not reset the counter, so the next is refused as well.
    EXPECT_EQ(out.error().message(), limit);
  }
  // Seven calls, five model requests: the two refused ones stopped before the model.
  EXPECT_EQ(m->calls(), 5u);
  // Another session has its own counter; a new turn clears the counter.
  DirectCall other("s2");
  EXPECT_TRUE(other.run(**tool, {{"squad", "system"}, {"request", "x"}}).ok());
  // This is what routed_turn does at the start of a turn.
  reg->reset_probes("s1");
  EXPECT_TRUE(call.run(**tool, {{"squad", "system"}, {"request", "x"}}).ok());
}

TEST(AskSquad, ModelReportedErrorIsAProbeFailure) {
  RoutingModels models;
  // The model returns a reply that carries an error, unlike Reply::fail, where the call itself
  // fails; the tool must treat both as a squad it could not reach.
  models.by_agent["leader"] = ScriptedModel::make({Reply::reported_error("SAFETY", "blocked")});
  auto s = fixture_settings();
  // A null registry is accepted: the probe itself works without a counter.
  auto tool = ask_squad_tool(nullptr, visible_squad_names(s), s, models.fn());
  ASSERT_TRUE(tool.ok());
  DirectCall call("s1");
  auto out = call.run(**tool, {{"squad", "system"}, {"request", "x"}});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().message().starts_with("could not reach the system squad to check; use your own judgment: "))
      << out.error().message();
  EXPECT_TRUE(str::contains(out.error().message(), "blocked"));
}

}  // namespace
}  // namespace ruvak::agent
