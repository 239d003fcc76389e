/*
 * Drives the Manager's routing loop and the repair of written calls from end to end, with no real
 * model. Generation wires an Infrastructure and an Instance by hand and gives each squad a
 * scripted model; a test queues replies on those models, and FrontEnd runs the turn. Each squad's
 * runner executes the real routing tools, which leave directives in the shared RouteRegistry,
 * where the loop finds them. Replies must be queued before the turn that uses them. Other tests
 * cover the parser of written calls, the manager's pinning and closing, and the instance's
 * lookups.
 */
#include <gtest/gtest.h>

#include "agent/infrastructure.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "agent/routing_fixture_test.hpp"
#include "agent/written_call.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

using testing::FrontEnd;
using testmodel::Reply;
using testmodel::ScriptedModel;

// A generation built by hand: squads system, alpha, beta and the router
// "ruvak", each lead over a scripted model. The router lead has
// route_to_squad and ask_squad, the others handoff_to_router.
struct Generation {
  std::shared_ptr<Infrastructure> infra = std::make_shared<Infrastructure>();
  std::map<std::string, std::shared_ptr<ScriptedModel>> models;
  InstancePtr inst = std::make_shared<Instance>();
  std::vector<std::string> closed;  // squads whose closer ran, in order

  // Fills the settings and `router_name` before it builds a squad: add_squad reads both to pick
  // each lead's tools, and a squad added too early would get the wrong names or tools.
  explicit Generation(bool routing = true, int number = 1) {
    infra->route_directives = std::make_shared<RouteRegistry>();
    inst->generation = number;
    RuntimeSettings& s = inst->settings;
    for (const char* name : {"system", "alpha", "beta"}) {
      RuntimeSquadConfig q;
      q.name = name;
      q.description = std::string(name) + " work";
      s.squads.push_back(q);
    }
    if (routing) {
      s.squads.push_back(RuntimeSquadConfig{"ruvak", "Router", "", {"ruvak"}, false});
      s.router_squad = "ruvak";
      inst->router_name = "ruvak";
    }
    for (const auto& q : s.squads) add_squad(q.name);
  }

  // Builds one squad as a lead agent with a runner of its own. The router gets the two routing
  // tools, another squad the hand-back tool. With routing off `router_name` is empty, so no squad
  // matches it and none gets a tool.
  void add_squad(const std::string& name) {
    auto model = ScriptedModel::make({}, name + "-model");
    models[name] = model;
    std::vector<runtime::ToolPtr> tools;
    const bool router = name == inst->router_name;
    if (router) {
      // The tool shares the registry the loop reads; with one of its own, its directives would go
      // unseen.
      tools.push_back(*route_to_squad_tool(infra->route_directives, visible_squad_names(inst->settings)));
      tools.push_back(*ask_squad_tool(infra->route_directives, visible_squad_names(inst->settings), inst->settings));
    } else if (!inst->router_name.empty()) {
      tools.push_back(*handoff_to_router_tool(infra->route_directives));
    }
    runtime::LlmAgentConfig cfg;
    cfg.name = name + "-lead";
    cfg.model = model;
    cfg.tools = tools;
    auto agent = runtime::make_llm_agent(std::move(cfg));
    EXPECT_TRUE(agent.ok());
    auto sq = std::make_shared<SquadInstance>();
    sq->name = name;
    sq->leader = *agent;
    sq->runner_config.app_name = "ruvak";
    sq->runner_config.agent = *agent;
    // One session service per squad, so a squad's model sees its own conversation and not what
    // another squad said.
    sq->runner_config.session_service = runtime::make_in_memory_session_service();
    sq->runner_config.auto_create_session = true;
    sq->runner = *runtime::Runner::create(sq->runner_config);
    inst->squads[name] = sq;
    // The closer captures `this`, so the Generation must live until the instance is closed. Tests
    // with a manager declare it before the manager, which is therefore destroyed first.
    inst->add_closer([this, name]() -> Status {
      closed.push_back(name);
      return ok_status();
    });
  }

  ScriptedModel& model(const std::string& squad) { return *models.at(squad); }
};

genai::FunctionCall route_call(const std::string& squad, const std::string& reason) {
  return testmodel::call("route_to_squad", {{"squad", squad}, {"reason", reason}});
}
genai::FunctionCall handoff_call(const std::string& reason) {
  return testmodel::call("handoff_to_router", {{"reason", reason}});
}
// A response with text and a call.
Reply text_and_call(const std::string& text, genai::FunctionCall call) {
  genai::Content c;
  c.role = "model";
  c.parts.push_back(genai::Part::from_text(text));
  c.parts.push_back(genai::Part::from_function_call(call.name, call.args, call.id));
  return Reply::of(std::move(c));
}

// Follows two turns of one session. The first goes from ruvak to alpha; the second starts at
// alpha, returns to ruvak and ends at beta, so it makes two handovers.
TEST(RoutingLoop, RouterRoutesThenTheSquadKeepsTheConversation) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  FrontEnd fe{mgr.get()};
  // The capital letter checks that the directive carries the lower-case name: the callback below
  // gets "alpha".
  g.model("ruvak").push(Reply::calls({route_call("Alpha", "code question")}));
  g.model("alpha").push(Reply::text("A answers"));

  auto t1 = fe.turn(mgr->router_squad(), "hello");
  ASSERT_TRUE(t1.err.ok()) << t1.err.error().message();
  EXPECT_EQ(t1.squad, "alpha");
  EXPECT_EQ(t1.text, "A answers");
  EXPECT_EQ(fe.routed, std::vector<std::string>{"ruvak>alpha:code question"});
  EXPECT_EQ(testmodel::last_user_text(g.model("alpha").requests()[0]), "hello");
  EXPECT_EQ(fe.shown, std::vector<std::string>{"A answers"});

  // The next turn of the session starts at alpha; alpha hands back, the
  // router is told who declined and routes to beta.
  g.model("alpha").push(text_and_call("Not mine. ", handoff_call("  travel is out of scope ")));
  g.model("ruvak").push(Reply::calls({route_call("beta", "travel")}));
  g.model("beta").push(Reply::text("B answers"));
  fe.routed.clear();
  auto t2 = fe.turn(t1.squad, "book a flight");
  ASSERT_TRUE(t2.err.ok());
  EXPECT_EQ(t2.squad, "beta");
  // The hand-back's words and the answer stay apart.
  EXPECT_EQ(t2.text, "Not mine. \n\nB answers");
  EXPECT_EQ(fe.routed, (std::vector<std::string>{"alpha>ruvak:travel is out of scope", "ruvak>beta:travel"}));
  // Copied into a variable first, because `last` refers into it and would dangle if requests()
  // returned a temporary.
  auto router_req = g.model("ruvak").requests().back();
  const auto& last = router_req.contents.back();
  ASSERT_EQ(last.parts.size(), 2u);
  EXPECT_EQ(last.parts[0].text, "book a flight");
  EXPECT_EQ(last.parts[1].text,
            "\n\n[routing context — not from the user] These squads were already tried for this request this turn and "
            "handed it back as out of scope: alpha (reason: travel is out of scope). Do NOT route to those squads "
            "again. Route to a different squad only if one genuinely fits; otherwise ask the user a clarifying "
            "question — do not force a route.");
  // One router call per turn: the routing tool ends the router's run, so the model is not asked
  // again after the tool's result.
  EXPECT_EQ(g.model("ruvak").calls(), 2u);
  EXPECT_EQ(g.model("alpha").calls(), 2u);
  EXPECT_FALSE(mgr->pending_route("s1"));
}

// Four handovers: ruvak to alpha, back, ruvak to beta, back. Four squads run, and the fourth
// handover reaches the limit, so the router it names is reported but gets no third model call.
TEST(RoutingLoop, FourthHopIsAnnouncedButNotRun) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  FrontEnd fe{mgr.get()};
  g.model("ruvak").push(Reply::calls({route_call("alpha", "r1")}));
  g.model("alpha").push(Reply::calls({handoff_call("no")}));
  g.model("ruvak").push(Reply::calls({route_call("beta", "r2")}));
  g.model("beta").push(Reply::calls({handoff_call("")}));
  auto t = fe.turn("ruvak", "hm");
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(t.squad, "ruvak");
  EXPECT_TRUE(t.hop_limit);
  EXPECT_EQ(fe.routed, (std::vector<std::string>{"ruvak>alpha:r1", "alpha>ruvak:no", "ruvak>beta:r2", "beta>ruvak:"}));
  EXPECT_EQ(g.model("ruvak").calls(), 2u);

  // The next turn starts at the router, which asks the user.
  g.model("ruvak").push(Reply::text("Which do you mean?"));
  fe.routed.clear();
  auto t2 = fe.turn(t.squad, "again");
  EXPECT_EQ(t2.squad, "ruvak");
  EXPECT_EQ(t2.text, "Which do you mean?");
  EXPECT_FALSE(t2.hop_limit);
  EXPECT_TRUE(fe.routed.empty());
  // A new turn starts without the decline note.
  EXPECT_EQ(g.model("ruvak").requests().back().contents.back().parts.size(), 1u);
}

// Checks the wording alone: routed_turn has already dropped repeated names and kept the latest
// reasons before it calls this. The blank reason of beta is left out together with its
// parentheses.
TEST(RoutingLoop, DeclineNoteNamesEachSquadOnceWithItsLatestReason) {
  EXPECT_EQ(router_decline_note({"alpha", "beta"}, {{"alpha", "second"}, {"beta", "  "}}).text,
            "[routing context — not from the user] These squads were already tried for this request this turn and "
            "handed it back as out of scope: alpha (reason: second), beta. Do NOT route to those squads again. Route "
            "to a different squad only if one genuinely fits; otherwise ask the user a clarifying question — do not "
            "force a route.");
}

// Only line feeds count: a trailing space, as in "Not mine. ", still needs the full blank line,
// while "line\n" needs one more line feed.
TEST(RoutingLoop, PiecesAreJoinedSoThatTheyNeverReadAsOneWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"Not mine.", "\n\n"}, {"Not mine. ", "\n\n"}, {"line\n", "\n"}, {"para\n\n", ""}};
  for (const auto& [before, sep] : cases) EXPECT_EQ(piece_separator(before), sep) << before;
}

// A directive must be set while the squad runs, because the loop discards what was pending before
// its first hop. The compute replies therefore call set() from inside the model call.
TEST(RoutingLoop, DirectivesThatEndTheTurn) {
  // Directives the tools would refuse are set in the registry directly.
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  FrontEnd fe{mgr.get()};
  // alpha routes to itself: the turn ends after alpha.
  g.model("alpha").push(Reply::compute([&](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    g.infra->route_directives->set("s1", {"route", "alpha", "again"});
    genai::LLMResponse r;
    r.content = genai::Content::model_text("A");
    r.turn_complete = true;
    return r;
  }));
  auto t = fe.turn("alpha", "x");
  EXPECT_EQ(t.squad, "alpha");
  EXPECT_EQ(t.text, "A");
  // The route was dropped before the callback, as its target is the squad that just ran.
  EXPECT_TRUE(fe.routed.empty());
  // A directive naming a squad that does not exist ends the turn quietly.
  g.model("alpha").push(Reply::compute([&](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    g.infra->route_directives->set("s1", {"route", "ghost", ""});
    genai::LLMResponse r;
    r.content = genai::Content::model_text("B");
    r.turn_complete = true;
    return r;
  }));
  t = fe.turn("alpha", "y");
  EXPECT_EQ(t.squad, "alpha");
  // The loop had already taken the directive before it looked up "ghost", so nothing is left
  // pending.
  EXPECT_FALSE(mgr->pending_route("s1"));
  // A directive left from before the turn is dropped at its start; probes reset.
  g.infra->route_directives->set("s1", {"route", "beta", "stale"});
  for (int i = 0; i < 3; ++i) g.infra->route_directives->inc_probe("s1");
  g.model("alpha").push(Reply::text("C"));
  t = fe.turn("alpha", "z");
  EXPECT_EQ(t.squad, "alpha");
  // A counter that had survived would give 4; 1 shows that the turn's start cleared it.
  EXPECT_EQ(g.infra->route_directives->inc_probe("s1"), 1);
}

// With no router name the loop still takes the directive after the hop but does not follow it, so
// alpha is not called and nothing stays pending.
TEST(RoutingLoop, RoutingOffStartsAtSystemAndDropsDirectives) {
  Generation g(false);
  auto mgr = make_manager(g.infra, g.inst);
  EXPECT_EQ(mgr->router_squad(), "");
  FrontEnd fe{mgr.get()};
  g.model("system").push(Reply::compute([&](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    g.infra->route_directives->set("s1", {"route", "alpha", ""});
    genai::LLMResponse r;
    r.content = genai::Content::model_text("S");
    r.turn_complete = true;
    return r;
  }));
  auto t = fe.turn("", "hi");
  EXPECT_EQ(t.squad, "system");
  EXPECT_EQ(t.text, "S");
  EXPECT_FALSE(mgr->pending_route("s1"));
  EXPECT_EQ(g.model("alpha").calls(), 0u);
  // The system squad's lead got no routing tool.
  EXPECT_TRUE(testmodel::declared_tools(g.model("system").requests()[0]).empty());
}

// " Nope " becomes "nope", which no squad has, so the loop swaps in the default squad and reports
// its name. lookup_squad falls back the same way.
TEST(RoutingLoop, UnknownStartingSquadFallsBackToSystem) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  FrontEnd fe{mgr.get()};
  g.model("system").push(Reply::text("S"));
  auto t = fe.turn(" Nope ", "hi");
  EXPECT_EQ(t.squad, "system");
  EXPECT_EQ(t.text, "S");
  EXPECT_EQ(mgr->lookup_squad("s1", "nope"), g.inst->default_squad());
  EXPECT_EQ(mgr->lookup_squad("s1", " ALPHA "), g.inst->squads.at("alpha"));
}

// The handover is complete before alpha fails, so the result names alpha and not the router that
// began the turn.
TEST(RoutingLoop, HopErrorsEndTheTurnWithTheTextSoFar) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  FrontEnd fe{mgr.get()};
  g.model("ruvak").push(Reply::calls({route_call("alpha", "r")}));
  g.model("alpha").push(Reply::fail(Error("openai: 500 boom")));
  auto t = fe.turn("ruvak", "x");
  EXPECT_EQ(t.squad, "alpha");
  ASSERT_FALSE(t.err.ok());
  EXPECT_TRUE(str::contains(t.err.error().message(), "openai: 500 boom"));

  // A squad without runner (and no default to fall back to) is unavailable.
  g.inst->squads.at("system")->runner = nullptr;
  t = fe.turn("system", "x");
  ASSERT_FALSE(t.err.ok());
  EXPECT_EQ(t.err.error().message(), R"(routing: squad "system" unavailable)");
}

// Each case runs one text through parse_written_intent. The expected values are name, squad, third
// and found; an empty {} stands for a text with no written call.
TEST(WrittenCalls, ParsedFromTheRoutersText) {
  struct Case {
    const char* what;
    std::string text;
    WrittenIntent want;
  };
  // A squad name keeps its spelling here, as "Alpha" shows; lower case comes later, in
  // valid_route_target. In JSON a "request" member makes it ask_squad, otherwise it counts as
  // route_to_squad, and without a non-empty string in "squad" nothing is found.
  const Case cases[] = {
      {"call", R"(route_to_squad(squad="Alpha", reason="code work"))", {"route_to_squad", "Alpha", "code work", true}},
      {"odd spacing in a fence",
       "```python\nRoute_To_Squad  (\n  squad = 'beta' ,reason:  ''\n)\n```",
       {"route_to_squad", "beta", "", true}},
      {"capitals", "ASK_SQUAD(squad: \"alpha\")", {"ask_squad", "alpha", "", true}},
      {"prose mention", "I will ask_user (to be sure).", {"ask_user", "", "", true}},
      {"glued to a word", "xroute_to_squad(squad=\"alpha\")", {}},
      {"no parenthesis", "use route_to_squad now", {}},
      {"json", R"({"squad": "Alpha", "reason": "fits"})", {"route_to_squad", "Alpha", "fits", true}},
      {"fenced json",
       "```json\n{ \"Squad\" : \"alpha\", \"Reason\": \"r\" }\n```",
       {"route_to_squad", "alpha", "r", true}},
      {"json ask", R"({"squad": "alpha", "request": "can you?"})", {"ask_squad", "alpha", "can you?", true}},
      {"json without squad", R"({"reason": "x"})", {}},
      {"json empty squad", R"({"squad": ""})", {}},
      {"json squad not a string", R"({"squad": 3})", {}},
      {"json other members ignored", R"({"squad": "a", "n": 1})", {"route_to_squad", "a", "", true}},
      {"prose", "Could you tell me more?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_written_intent(c.text), c.want);
  }
  EXPECT_EQ(strip_code_fence("  ```\nbody\n```  "), "body");
  EXPECT_EQ(strip_code_fence("```"), "");
  EXPECT_EQ(strip_code_fence("``` x ```"), "x");  // no language line without a line feed
  EXPECT_EQ(strip_code_fence("``"), "``");
  // Names are escaped for use in a regular expression, where "." and "|" would otherwise act as
  // operators.
  EXPECT_EQ(quote_all({"a.b", "c|d"}), (std::vector<std::string>{"a\\.b", "c\\|d"}));
}

// Covers both tries of a router hop. With `retry` an unusable written call asks for a correction;
// without it the user sees the apology. Plain prose passes through in either case.
TEST(WrittenCalls, ResolveRouterHopText) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  auto& reg = *g.infra->route_directives;
  struct Case {
    const char* what;
    std::string text;
    bool retry;
    std::string shown;
    bool correction;
    std::optional<RouteDirective> directive;
  };
  const std::string apology = kRouterApology;
  // An accepted route shows no text and leaves a directive with trimmed values: "ALPHA" and " code
  // " become "alpha" and "code". The router's own name is refused, since it is not a visible
  // squad.
  const Case cases[] = {
      {"valid written route", R"(route_to_squad(squad="ALPHA", reason=" code "))", true, "", false,
       RouteDirective{"route", "alpha", "code"}},
      {"valid without retry", "```json\n{\"squad\": \" Beta \"}\n```", false, "", false,
       RouteDirective{"route", "beta", ""}},
      {"invisible squad, retry", R"(route_to_squad(squad="ruvak"))", true, "", true, std::nullopt},
      {"invisible squad, no retry", R"(route_to_squad(squad="ghost"))", false, apology, false, std::nullopt},
      {"written ask_squad", R"({"squad": "alpha", "request": "fits?"})", true, "", true, std::nullopt},
      {"written ask_squad, no retry", R"({"squad": "alpha", "request": "fits?"})", false, apology, false, std::nullopt},
      {"prose, retry", "Which one?", true, "Which one?", false, std::nullopt},
      {"prose, no retry", "Which one?", false, "Which one?", false, std::nullopt},
      {"json without squad", R"({"reason": "x"})", false, R"({"reason": "x"})", false, std::nullopt},
      {"blank, retry", "  ", true, "  ", false, std::nullopt},
      {"blank, no retry", " \n", false, apology, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [shown, correction] = mgr->resolve_router_hop_text("s1", c.text, c.retry);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(correction.has_value(), c.correction);
    if (correction) {
      EXPECT_TRUE(correction->text.starts_with("SYSTEM CORRECTION — your previous response contained the text"));
      EXPECT_TRUE(str::contains(correction->text, "(...)`"));
    }
    // take() also empties the registry, so one case's directive cannot reach the next.
    EXPECT_EQ(reg.take("s1"), c.directive);
  }
  EXPECT_TRUE(str::contains(written_call_correction("route_to_squad"), "`route_to_squad(...)`"));
  EXPECT_TRUE(str::contains(written_call_correction("route_to_squad"), "invoke `route_to_squad` now"));
}

TEST(WrittenCalls, RoutedThroughTheLoopOrCorrectedOnce) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  FrontEnd fe{mgr.get()};
  // Written as text: still routes.
  g.model("ruvak").push(Reply::text("```\nroute_to_squad( squad = \"Beta\" ,  reason = \"travel\" )\n```"));
  g.model("beta").push(Reply::text("B"));
  auto t = fe.turn("ruvak", "fly");
  EXPECT_EQ(t.squad, "beta");
  EXPECT_EQ(t.text, "B");
  EXPECT_EQ(fe.routed, std::vector<std::string>{"ruvak>beta:travel"});
  EXPECT_EQ(fe.shown, std::vector<std::string>{"B"});

  // Garbled twice: one corrected retry, then the apology.
  fe.session = "s2";
  fe.shown.clear();
  fe.routed.clear();
  g.model("ruvak").push(Reply::text("route_to_squad(squad=\"nowhere\")"));
  // This names another tool, which cannot be turned into a route; with no retry left it yields the
  // apology.
  g.model("ruvak").push(Reply::text("handoff_to_router(reason=\"?\")"));
  auto t2 = fe.turn("ruvak", "hmm");
  EXPECT_EQ(t2.squad, "ruvak");
  EXPECT_EQ(t2.text, kRouterApology);
  EXPECT_EQ(fe.shown, std::vector<std::string>{kRouterApology});
  auto retry = g.model("ruvak").requests().back().contents.back();
  ASSERT_EQ(retry.parts.size(), 2u);
  EXPECT_EQ(retry.parts[0].text, "hmm");
  // The correction names the call of the first reply, not of the second.
  EXPECT_EQ(retry.parts[1].text, written_call_correction("route_to_squad"));

  // Garbled once, then a real tool call on the retry.
  fe.session = "s3";
  g.model("ruvak").push(Reply::text("{\"squad\": \"alpha\", \"request\": \"ok?\"}"));
  // The real tool sets the directive during the retry, so hop() returns no text and the loop goes
  // on to alpha.
  g.model("ruvak").push(Reply::calls({route_call("alpha", "fits")}));
  g.model("alpha").push(Reply::text("A"));
  auto t3 = fe.turn("ruvak", "go");
  EXPECT_EQ(t3.squad, "alpha");
  EXPECT_EQ(t3.text, "A");
}

TEST(Manager, PinsLookupsReleaseAndClose) {
  Generation g;
  auto mgr = make_manager(g.infra, g.inst);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(make_manager(g.infra, nullptr), nullptr);
  EXPECT_EQ(mgr->current(), g.inst);
  EXPECT_EQ(mgr->lookup(""), g.inst);
  EXPECT_EQ(mgr->pin(""), g.inst);
  EXPECT_EQ(mgr->lookup("a"), g.inst);
  EXPECT_EQ(mgr->lookup("a"), g.inst);
  mgr->release("a");
  // A second release of the same session does nothing, nor does one with an empty id.
  mgr->release("a");
  mgr->release("");
  EXPECT_TRUE(g.closed.empty());  // the current generation stays

  ASSERT_TRUE(mgr->close().ok());
  // Closers run in reverse of the order in which the constructor added the squads.
  EXPECT_EQ(g.closed, (std::vector<std::string>{"ruvak", "beta", "alpha", "system"}));
  EXPECT_EQ(mgr->current(), nullptr);
  EXPECT_EQ(mgr->lookup("a"), nullptr);
  EXPECT_EQ(mgr->pin("b"), nullptr);
  EXPECT_EQ(mgr->lookup_squad("a", "alpha"), nullptr);
  EXPECT_EQ(mgr->router_squad(), "");
  mgr->release("a");
  // The null hop runner plays no part, as the failed lookup returns first. The start squad is
  // reported unchanged.
  auto t = mgr->run_with_routing(Context(), "u", "a", "alpha", {}, std::nullopt, nullptr);
  ASSERT_FALSE(t.err.ok());
  EXPECT_EQ(t.err.error().message(), R"(routing: no agent generation for session "a")");
  EXPECT_EQ(t.squad, "alpha");
  // Closing again is safe and runs nothing twice.
  ASSERT_TRUE(mgr->close().ok());
  EXPECT_EQ(g.closed.size(), 4u);
}

TEST(Instance, SquadLookupsNamesAndClose) {
  Generation g;
  auto& inst = *g.inst;
  EXPECT_EQ(inst.squad(""), inst.default_squad());
  // An empty name gives the default squad, but blanks do not. routed_turn trims before it tests
  // for empty, so a blank start still reaches the default there.
  EXPECT_EQ(inst.squad("  "), nullptr);
  EXPECT_EQ(inst.squad(" Alpha\t"), inst.squads.at("alpha"));
  EXPECT_EQ(inst.squad("gamma"), nullptr);
  EXPECT_EQ(inst.squad_names(), (std::vector<std::string>{"system", "alpha", "beta", "ruvak"}));

  // Cleanups run last first, all of them, keeping the first error.
  Instance i2;
  std::vector<int> ran;
  i2.add_closer([&]() -> Status {
    ran.push_back(1);
    return Error("first added");
  });
  i2.add_closer([&]() -> Status {
    ran.push_back(2);
    return Error("last added");
  });
  i2.add_closer([&]() -> Status {
    ran.push_back(3);
    return ok_status();
  });
  auto st = i2.close();
  ASSERT_FALSE(st.ok());
  // First means first to fail in running order: 3 succeeds, 2 fails with "last added", and the
  // later failure of 1 does not replace it.
  EXPECT_EQ(st.error().message(), "last added");
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
  // The closers are gone after the first close, so the second reports success and runs none of
  // them.
  EXPECT_TRUE(i2.close().ok());
  EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
}  // namespace ruvak::agent
