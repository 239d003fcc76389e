/*
 * Pins down the learning loop's text handling and its agent runs. Literal replies go through the
 * verdict parser and merger, and literal inputs through the two prompt builders, with results
 * compared by value, prefix or substring. The agent tests load canned replies into a
 * ScriptedModel, let a runner play them, then read back the requests the model recorded, so tool
 * lists, instructions and tool results are checked as the model received them. Tests that touch
 * files work in a temporary directory of their own.
 */
#include "internal/softskills/curation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::softskills {
namespace {

using testmodel::Reply;
using testmodel::ScriptedModel;

// The keys the parser may tag. One holds a slash, so a key must match as a whole; "other" in the
// table below is absent here and must be dropped.
const std::vector<std::string> kLoaded = {"deploy", "investigator/logs"};

// Error rows check only the start of the message; success rows compare verdict, confidence, tags
// and reasons.
TEST(ReflectorReply, Parse) {
  struct Case {
    std::string name, reply;
    std::string error;  // prefix of the error; "" for success
    // The defaults from here down let an error row end after its third value. They are not
    // compared for such rows, because the loop moves on first.
    Tristate success = Tristate::Unknown;
    double confidence = 0;
    std::map<std::string, std::string> tags = {};
    // Kept apart from the tags because a tag may stand without a reason, as "investigator/logs"
    // does in the last row.
    std::map<std::string, std::string> reasons = {};
  };
  // One valid object shared by the wrapped rows, so these differ only in what surrounds it.
  const std::string body =
      R"({"reasoning":"r","success":"positive","key_insight":"k","bullet_tags":[{"key":"deploy","tag":"helpful","reason":"x"}]})";
  // The fence word is matched by case: "```JSON" loses only its backticks, which leaves "JSON" in
  // front of the object and makes the parse fail. Text before the object fails the same way, since
  // the object is not searched for inside the reply.
  const std::vector<Case> cases = {
      {"json fence",
       "```json\n" + body + "\n```",
       "",
       Tristate::Positive,
       1,
       {{"deploy", "helpful"}},
       {{"deploy", "x"}}},
      {"bare fence", "  ```\n" + body + "```  ", "", Tristate::Positive, 1, {{"deploy", "helpful"}}, {{"deploy", "x"}}},
      {"capital JSON fence keeps the word", "```JSON\n" + body + "\n```", "reflector: parse envelope: "},
      {"sentence before the object", "Here it is: " + body, "reflector: parse envelope: "},
      {"empty", "  \n ", "reflector: empty reply"},
      {"only fences", "```json\n```", "reflector: empty reply"},
      {"missing success", R"({"reasoning":"r"})", "reflector: envelope missing `success` field"},
      {"invalid success", R"({"success":"partial"})", "reflector: invalid `success` value \"partial\""},
      {"capitalised success with spaces", R"({"success":" Positive "})", "", Tristate::Positive, 1},
      {"ambiguous has confidence 0", R"({"success":"ambiguous"})", "", Tristate::Ambiguous, 0},
      {"negative", R"({"success":"negative"})", "", Tristate::Negative, 1},
      {"a success of the wrong type", R"({"success":3})", "reflector: parse envelope: "},
      {"tags: unloaded dropped, capitals folded, unknown words neutral, later wins, reasons kept",
       R"({"success":"negative","bullet_tags":[
            {"key":"other","tag":"harmful","reason":"no"},
            {"key":" deploy ","tag":"HELPFUL","reason":"first reason"},
            {"key":"deploy","tag":"harmful","reason":"  "},
            {"key":"investigator/logs","tag":"useful","reason":""},
            {"key":"","tag":"harmful"}]})",
       "",
       Tristate::Negative,
       1,
       {{"deploy", "harmful"}, {"investigator/logs", "neutral"}},
       {{"deploy", "first reason"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse_reflector_output(c.reply, kLoaded);
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      // With start position 0, rfind returns 0 only when the message begins with the expected
      // text, so the detail after the prefix may vary.
      EXPECT_EQ(o.error().message().rfind(c.error, 0), 0u) << o.error().message();
      // A failed result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->success, c.success);
    EXPECT_DOUBLE_EQ(o->confidence, c.confidence);
    // In the last row " deploy " is trimmed to "deploy" and first tagged helpful, then the later
    // entry makes it harmful. "useful" is no known tag and becomes neutral; "other" and the empty
    // key are dropped, which leaves two tags.
    EXPECT_EQ(o->tags, c.tags);
    // The second "deploy" entry has a blank reason, which does not replace the earlier one. So the
    // tag ends as harmful while the reason stays "first reason".
    EXPECT_EQ(o->tag_reasons, c.reasons);
  }
}

// Covers the two length cuts: 80 code points for a signal and 200 for the reply quoted in a parse
// error.
TEST(ReflectorReply, SignalsAndBodyCut) {
  const std::string reasoning(100, 'r');
  auto o = parse_reflector_output(R"({"success":"positive","reasoning":")" + reasoning + R"(","key_insight":"   "})",
                                  kLoaded);
  ASSERT_TRUE(o.ok());
  // The signal carries the key insight as it was sent, three spaces included, while the
  // key_insight field is trimmed to empty.
  EXPECT_EQ(o->signals,
            (std::vector<std::string>{"llm_reasoning:" + std::string(80, 'r') + "…", "llm_key_insight:   "}));
  EXPECT_EQ(o->key_insight, "");

  const std::string long_text = "Preface " + std::string(300, 'x') + " {}";
  auto bad = parse_reflector_output(long_text, kLoaded);
  ASSERT_FALSE(bad.ok());
  const std::string& msg = bad.error().message();
  // "Preface " takes 8 characters, so 192 of the 300 x's fit before the cut at 200.
  EXPECT_NE(msg.find("(body=\"Preface " + std::string(192, 'x') + "…\")"), std::string::npos) << msg;
}

// Tag "a" comes only from the heuristic, "c" only from the reflector and "b" from both, so the
// union and the winner on a clash both show.
TEST(MergeOutcomes, ReflectorOverHeuristic) {
  Outcome h;
  h.success = Tristate::Negative;
  h.confidence = 1;
  h.signals = {"tool_errors:recent"};
  h.tags = {{"a", "harmful"}, {"b", "neutral"}};
  Outcome l;
  l.success = Tristate::Positive;
  l.confidence = 1;
  l.signals = {"llm_reasoning:x"};
  l.tags = {{"b", "helpful"}, {"c", "helpful"}};
  l.key_insight = "insight";
  l.tag_reasons = {{"b", "why"}};
  Outcome m = merge_outcomes(h, l);
  EXPECT_EQ(m.success, Tristate::Positive);
  EXPECT_EQ(m.signals, (std::vector<std::string>{"tool_errors:recent", "llm_reasoning:x"}));
  EXPECT_EQ(m.tags, (std::map<std::string, std::string>{{"a", "harmful"}, {"b", "helpful"}, {"c", "helpful"}}));
  EXPECT_EQ(m.key_insight, "insight");
  EXPECT_EQ(m.tag_reasons, l.tag_reasons);
  EXPECT_EQ(h.tags.at("b"), "neutral") << "inputs unchanged";

  Outcome unknown;
  unknown.key_insight = "";
  // An unknown verdict leaves the heuristic's success and confidence standing, yet the key insight
  // and tag reasons are still taken from the reflector, so both are empty here.
  Outcome k = merge_outcomes(h, unknown);
  EXPECT_EQ(k.success, Tristate::Negative);
  EXPECT_DOUBLE_EQ(k.confidence, 1);
  EXPECT_EQ(k.key_insight, "");
  EXPECT_TRUE(k.tag_reasons.empty());
}

TEST(ReflectPrompt, ItemsCutsAndNotes) {
  const std::string tmp = *fs::make_temp_dir("reflect-prompt-");
  const std::string audit = path::join({tmp, "audit.md"});
  ASSERT_TRUE(fs::write_file(audit, "x").ok());
  // Never created, so the prompt must add the note that tells the agent to skip this step.
  const std::string missing = path::join({tmp, "none.json"});
  const TimePoint when = now();
  // The message is one character over its limit of 400, the tool error one over 120, and the
  // feedback well over 600. The key "a" is passed twice and must be listed twice.
  const std::string msg =
      build_reflect_prompt(audit, missing, {"a", "a"}, {{"Bash", "leader", std::string(121, 'e'), when, "c"}},
                           {std::string(401, 'm'), "second"}, std::string(700, 'f'));
  const std::string want_head = "You are about to reflect on a finished session. Inputs:\n\n1. Audit file: " + audit +
                                "\n2. StateLog file: " + missing + "\n   (NOTE: file is missing — skip step 2.)\n";
  EXPECT_EQ(msg.rfind(want_head, 0), 0u) << msg;
  EXPECT_NE(msg.find("tag ONLY these keys):\n   - a\n   - a\n"), std::string::npos);
  EXPECT_NE(msg.find("   1. " + std::string(400, 'm') + "…\n   2. second\n"), std::string::npos);
  // The search starts at " tool=", so how the time is printed before it is left open.
  EXPECT_NE(msg.find(" tool=Bash agent=leader err=" + std::string(120, 'e') + "…\n"), std::string::npos);
  EXPECT_NE(msg.find("6. Explicit user feedback (wrap-session answer): \"" + std::string(600, 'f') +
                     "…\"\n   (Treat this as the dominant signal; it overrides the keyword scan.)\n"),
            std::string::npos);
  EXPECT_TRUE(msg.ends_with(
      "\nReply with EXACTLY one JSON object matching the schema in your instructions. No preamble, no markdown "
      "fences.\n"));

  // Feedback of spaces alone counts as none, and an empty path reads "(none provided)" rather than
  // as a missing file.
  const std::string empty = build_reflect_prompt("", "", {}, {}, {}, "  ");
  for (const char* line :
       {"1. Audit file: (none provided)\n", "2. StateLog file: (none provided)\n",
        "   (none — return an empty bullet_tags array)\n", "   (none captured — CLI or programmatic invocation)\n",
        "(chronological):\n   (none)\n", "(wrap-session answer): (none — fall back on the implicit signals above)\n"}) {
    EXPECT_NE(empty.find(line), std::string::npos) << line;
  }
  (void)fs::remove_all(tmp);
}

TEST(CuratePrompt, ItemsStatsAndHarmfulList) {
  Stats stats;
  // Gives s00 to s24 load counts equal to their numbers; operator[] creates each entry on first
  // use.
  for (int i = 0; i < 25; ++i) stats.entries[fmt::format("s{:02}", i)].loaded_count = i;
  stats.entries["s10"].loaded_count = 24;  // ties with s24; the key decides
  // 25 entries exist, so the limit of 20 has something to cut.
  EXPECT_EQ(top_stats_lines(&stats, 20).size(), 20u);
  EXPECT_EQ(top_stats_lines(&stats, 3), (std::vector<std::string>{"s10: loaded=24 helpful=0 harmful=0 neutral=0",
                                                                  "s24: loaded=24 helpful=0 harmful=0 neutral=0",
                                                                  "s23: loaded=23 helpful=0 harmful=0 neutral=0"}));
  Stats empty_stats;
  EXPECT_TRUE(top_stats_lines(&empty_stats, 20).empty());
  EXPECT_TRUE(top_stats_lines(nullptr, 20).empty());

  Outcome o;
  o.success = Tristate::Positive;
  o.key_insight = "  reuse the cache key  ";
  // The map iterates in key order, so a-skill is listed before b-skill although it is written
  // second here.
  o.tags = {{"b-skill", "harmful"}, {"a-skill", "harmful"}, {"c-skill", "Harmful"}, {"d", "helpful"}};
  o.tag_reasons = {{"b-skill", " stale advice "}};
  const std::string msg = build_curate_prompt("/lib/root", "", "", {"release"}, {"investigator"}, &o, &stats);
  EXPECT_NE(msg.find("   - release\n"), std::string::npos);
  EXPECT_NE(msg.find("omit for leader):\n   - investigator\n"), std::string::npos);
  EXPECT_NE(msg.find("`/lib/root/*/SKILL.md` (leader) and `/lib/root/<agent>/*/SKILL.md` (per agent)"),
            std::string::npos);
  EXPECT_NE(msg.find("6. Reflector outcome for this session: success=positive; key_insight=\"reuse the cache key\"\n"),
            std::string::npos);
  EXPECT_NE(msg.find("(top 20 by loaded_count; sidecar at /lib/root/_stats.json):\n   - s10: loaded=24"),
            std::string::npos);
  // "Begin" directly after the b-skill line proves that the helpful "d" is not listed either.
  EXPECT_NE(msg.find("with reasons:\n   - a-skill: (no reason recorded)\n   - b-skill: stale advice\n\nBegin"),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("c-skill"), std::string::npos) << "a capitalised tag is not harmful";

  Outcome unknown;
  // An outcome that is present but undecided prints its empty fields, whereas a null outcome,
  // checked below, prints the line about falling back on own judgement.
  EXPECT_NE(build_curate_prompt("/r", "", "", {}, {}, &unknown, nullptr).find("success=unknown; key_insight=(empty)\n"),
            std::string::npos);

  // What the curate command sends: nothing but the two paths.
  const std::string bare = build_curate_prompt("/r", "/nope/a.md", "", {}, {}, nullptr, nullptr);
  for (const char* line : {"1. Audit file: /nope/a.md\n   (NOTE: file is missing — skip step 1.)\n",
                           "2. StateLog file: (none provided)\n", "(do NOT duplicate):\n   (none listed)\n",
                           "   (none — only leader-level skills are available this deployment)\n",
                           "session: (none — fall back on your own judgement from the audit + statelog)\n",
                           "_stats.json):\n   (none recorded yet)\n", "with reasons:\n   (none)\n"}) {
    EXPECT_NE(bare.find(line), std::string::npos) << line;
  }
}

// Plays one turn of agent `a` and returns the tool names it declared. `m` must be the model `a`
// was built with, and have no replies still queued. Callers read the system text from
// `m->requests()` afterwards, so this has to run first.
std::vector<std::string> agent_tool_names(const std::shared_ptr<runtime::LlmAgent>& a,
                                          const std::shared_ptr<ScriptedModel>& m) {
  // The names the model is offered, read from the first request.
  runtime::RunnerConfig rc;
  rc.app_name = "t";
  rc.agent = a;
  rc.session_service = runtime::make_in_memory_session_service();
  // The session store is new and has no session "s", so the runner must create it.
  rc.auto_create_session = true;
  auto runner = runtime::Runner::create(rc);
  EXPECT_TRUE(runner.ok());
  // Queued before the run; a plain text reply without tool calls ends the turn after a single
  // request.
  m->push(Reply::text("done"));
  auto ev = (*runner)->run_collect(Context(), "u", "s", genai::Content::user_text("hi"));
  EXPECT_TRUE(ev.ok());
  auto reqs = m->requests();
  // back() on an empty vector is undefined, so a run that sent nothing yields an empty list and
  // the caller's comparison fails instead.
  return reqs.empty() ? std::vector<std::string>{} : testmodel::declared_tools(reqs.back());
}

TEST(PostSessionAgents, ReadOnlyCoreToolsOnly) {
  // Passed as the extra tool, which must come after the core tools. Its body is not reached, since
  // the scripted reply calls no tool.
  auto extra = runtime::must_make_function_tool(
      {.name = "recall_precedents", .description = "d", .args = {runtime::arg::string("query", "q")}},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });

  auto rm = ScriptedModel::make();
  auto reflector = make_reflector(rm, {extra});
  ASSERT_TRUE(reflector.ok());
  EXPECT_EQ(agent_tool_names(*reflector, rm),
            (std::vector<std::string>{"Read", "Grep", "Glob", "mime", "recall_precedents"}));
  EXPECT_NE(testmodel::system_text(rm->requests().back()).find("## Cross-session precedents (optional)"),
            std::string::npos);

  const std::string tmp = *fs::make_temp_dir("curator-tools-");
  auto cm = ScriptedModel::make();
  // An explicit path keeps the test off the default library, which an empty one would select.
  auto curator = make_curator(cm, path::join({tmp, "lib"}), {}, {});
  ASSERT_TRUE(curator.ok());
  EXPECT_EQ(agent_tool_names(*curator, cm),
            (std::vector<std::string>{"Read", "Grep", "Glob", "mime", "softskill_create", "softskill_update",
                                      "softskill_delete", "softskill_index_append", "softskill_index_remove"}));
  const std::string sys = testmodel::system_text(cm->requests().back());
  EXPECT_NE(sys.find(path::join({tmp, "lib"}) + "/<agent>/<skill>/SKILL.md"), std::string::npos);
  EXPECT_EQ(sys.find("Cross-session precedents"), std::string::npos);

  auto r1 = make_reflector(nullptr, {});
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), "softskills: reflector requires Model");
  // Goes through the runner factory, which must pass on the error of the agent it builds.
  auto c1 = make_curator_runner(nullptr, tmp, {}, {});
  ASSERT_FALSE(c1.ok());
  EXPECT_EQ(c1.error().message(), "softskills: curator requires Model");
  (void)fs::remove_all(tmp);
}

TEST(PostSessionAgents, ReflectAndCurateCaptureTheLastText) {
  const std::string tmp = *fs::make_temp_dir("post-session-");
  const std::string audit = path::join({tmp, "audit.md"});
  ASSERT_TRUE(fs::write_file(audit, "# audit\nthe deploy worked\n").ok());

  struct Case {
    std::string name;
    std::vector<Reply> script;
    std::string error;  // prefix; "" for success
    Tristate success = Tristate::Unknown;
  };
  std::vector<Case> cases;
  // Needs two model requests: the first reply asks for Read, and the second, sent after the file's
  // text came back, is the verdict.
  cases.push_back({"reads the audit, then answers in a fence",
                   {Reply::calls({testmodel::call("Read", {{"file_path", audit}}, "r1")}),
                    Reply::text("```json\n{\"success\":\"positive\",\"bullet_tags\":[{\"key\":\"deploy\",\"tag\":"
                                "\"helpful\"}]}\n```")},
                   "",
                   Tristate::Positive});
  cases.push_back({"model failure", {Reply::fail(Error("provider down"))}, "provider down"});
  cases.push_back({"prose reply", {Reply::text("It went well.")}, "reflector: parse envelope: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so the recorded requests belong to this run alone.
    auto m = ScriptedModel::make(c.script);
    auto runner = make_reflector_runner(m, {});
    ASSERT_TRUE(runner.ok());
    // The first star unwraps the Result, the second the shared pointer; `runner` keeps ownership
    // during the call. "deploy" must be in the loaded keys, or its tag would be dropped.
    auto o = reflect(Context(), **runner, audit, "", {"deploy"}, {}, {}, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      // Looks anywhere in the message, so text placed in front of the model's own error is
      // accepted.
      EXPECT_NE(o.error().message().find(c.error), std::string::npos) << o.error().message();
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->success, c.success);
    EXPECT_EQ(o->tags.at("deploy"), "helpful");
    // The Read result reached the model.
    auto resp = testmodel::function_responses(m->requests().back());
    // The last request follows the Read call, so it carries exactly that one tool result.
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_NE(resp[0].response.dump().find("the deploy worked"), std::string::npos);
    // The first request is the one that opens with the prompt built by build_reflect_prompt.
    EXPECT_EQ(testmodel::last_user_text(m->requests().front()).rfind("You are about to reflect", 0), 0u);
  }

  // A curator run that ends on tool calls only has an empty reply and no error.
  auto cm = ScriptedModel::make({Reply::calls({testmodel::call("Glob", {{"pattern", tmp + "/lib/*/SKILL.md"}})}),
                                 Reply::of(genai::Content{"model", {}})});
  // The script's second reply has no parts, so no text appears in the whole run.
  auto cr = make_curator_runner(cm, path::join({tmp, "lib"}), {}, {});
  ASSERT_TRUE(cr.ok());
  auto reply = curate(Context(), *cr, audit, "", {}, {}, nullptr, nullptr);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The same silence would be an error for the reflector, which needs a verdict to parse.
  EXPECT_EQ(*reply, "");
  (void)fs::remove_all(tmp);
}

}  // namespace
}  // namespace ruvak::softskills
