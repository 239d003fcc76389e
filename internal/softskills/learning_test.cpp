/*
 * Checks the feedback file and the verdict rules mostly through tables of cases, each row holding
 * inputs and the exact result expected. The judges are pure functions of their arguments and are
 * called directly. The feedback tests share a fixture that gives each test its own temporary
 * directory and can run the tool in a made-up session, so they cover the path from a tool call to
 * the file and back. Within those tests the steps depend on each other, since later checks rely on
 * records written earlier.
 */
#include "internal/softskills/learning.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/compress/statelog.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::softskills {
namespace {

using nlohmann::json;

TEST(ClassifyMessage, WordPatterns) {
  struct Case {
    std::string text;
    Tristate want;
  };
  // The rows separate the three patterns. "not bad" is Negative because "bad" itself is a negative
  // word, whereas "not great" has only a blocked positive one. "doesnt" shows that the apostrophe
  // is optional, and "notable" that "not" must stand as a whole word.
  const std::vector<Case> cases = {
      {"no, thanks", Tristate::Negative},  // the negative word wins
      {"not bad", Tristate::Negative},
      {"not great", Tristate::Unknown},  // a positive word under a negation
      {"it works", Tristate::Positive},
      {"Thanks!", Tristate::Positive},
      {"THANK YOU so much", Tristate::Positive},
      {"nothing happened", Tristate::Negative},
      {"the build failed again", Tristate::Negative},
      {"it doesnt compile", Tristate::Negative},
      {"Crashing on start", Tristate::Negative},
      {"I never said perfect", Tristate::Unknown},
      {"goodness me", Tristate::Unknown},  // whole words only
      {"notable progress", Tristate::Unknown},
      {"", Tristate::Unknown},
  };
  // The streamed text names the failing row, as one expectation serves the whole table.
  for (const auto& c : cases) EXPECT_EQ(classify_message(c.text), c.want) << c.text;
}

TEST(TristateNames, RoundTripAndUnknownFallback) {
  for (auto t : {Tristate::Unknown, Tristate::Positive, Tristate::Negative, Tristate::Ambiguous})
    EXPECT_EQ(tristate_from_name(tristate_name(t)), t);
  // 7 matches no enumerator but is a valid value of the enum's int type, so it reaches the default
  // branch of the switch.
  EXPECT_EQ(tristate_name(static_cast<Tristate>(7)), "unknown");
  EXPECT_EQ(tristate_from_name("Positive"), Tristate::Unknown);
}

TEST(ReflectHeuristic, Verdicts) {
  // Only the order of the times matters to the judge, so all of them are offsets from one reading
  // of the clock.
  const TimePoint t0 = now();
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  // Holds decisions as well as an open issue, to show that the issue suppresses the vote for
  // decisions. Its tools stay empty, so a row without errors gets no tool signal from it.
  compress::StateLog open_issues;
  open_issues.open_issues = {"tests still red"};
  open_issues.decisions = {"use the cache"};
  compress::StateLog clean;
  clean.decisions = {"ship it"};
  compress::StateLog tools_only;
  tools_only.tools = {{"Bash", 2}};
  // The error at 10 s lies between the two loads at 5 s and 20 s. This lets one verdict tag the
  // first skill harmful and the second neutral.
  const std::vector<ToolError> one_error = {{"Bash", "leader", "exit 1", at(10), ""}};
  const std::vector<LoadedSkill> skills = {{"deploy", at(5)}, {"investigator/logs", at(20)}};

  struct Case {
    std::string name;
    const compress::StateLog* log;
    std::vector<std::string> msgs;
    std::vector<ToolError> errors;
    bool retry;
    std::string feedback;
    Tristate success;
    double confidence;
    std::vector<std::string> signals;
    std::map<std::string, std::string> tags;
  };
  // Signals are compared as an ordered list, so each row writes them in the order the judge checks
  // its sources. In the second row the message "it is broken" leaves no signal, because clear
  // feedback keeps it from being read. The other two negative signals are still listed, though
  // they do not change the verdict. The 1/3 row has votes for the message and the clean log
  // against one for the error.
  const std::vector<Case> cases = {
      {"nothing at all", nullptr, {}, {}, false, "", Tristate::Unknown, 0, {}, {}},
      {"positive feedback overrides open issues and errors",
       &open_issues,
       {"it is broken"},
       one_error,
       false,
       "  great, thanks ",
       Tristate::Positive,
       1,
       {"explicit_feedback:positive", "statelog:open_issues", "tool_errors:recent"},
       {{"deploy", "helpful"}, {"investigator/logs", "helpful"}}},
      {"unknown feedback lets the last message decide",
       nullptr,
       {"it works", "it is broken"},
       {},
       false,
       "meh",
       Tristate::Negative,
       1,
       {"final_user_message:negative"},
       {{"deploy", "neutral"}, {"investigator/logs", "neutral"}}},
      {"negative: a skill loaded before a later error is harmful, one loaded after is neutral",
       nullptr,
       {},
       one_error,
       false,
       "",
       Tristate::Negative,
       1,
       {"tool_errors:recent"},
       {{"deploy", "harmful"}, {"investigator/logs", "neutral"}}},
      {"retry makes every skill of a negative session harmful",
       nullptr,
       {},
       {},
       true,
       "",
       Tristate::Negative,
       1,
       {"subagent_retry"},
       {{"deploy", "harmful"}, {"investigator/logs", "harmful"}}},
      {"two positive votes and one negative give ambiguous 1/3",
       &clean,
       {"thanks"},
       one_error,
       false,
       "",
       Tristate::Ambiguous,
       1.0 / 3.0,
       {"final_user_message:positive", "statelog:clean_with_decisions", "tool_errors:recent"},
       {{"deploy", "neutral"}, {"investigator/logs", "neutral"}}},
      {"decisions and open issues count only as open issues",
       &open_issues,
       {},
       {},
       false,
       "",
       Tristate::Negative,
       1,
       {"statelog:open_issues"},
       {{"deploy", "neutral"}, {"investigator/logs", "neutral"}}},
      {"tool counts without errors vote positive",
       &tools_only,
       {},
       {},
       false,
       "",
       Tristate::Positive,
       1,
       {"tool_errors:none_recent"},
       {{"deploy", "helpful"}, {"investigator/logs", "helpful"}}},
      {"negative feedback decides",
       &clean,
       {"thanks"},
       {},
       false,
       "that was wrong",
       Tristate::Negative,
       1,
       {"explicit_feedback:negative", "statelog:clean_with_decisions"},
       {{"deploy", "neutral"}, {"investigator/logs", "neutral"}}},
  };
  // Every row runs with the same two skills, so the differences in tags come from the verdict, the
  // errors and the retry flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = reflect_heuristic(c.log, c.msgs, c.errors, skills, c.retry, c.feedback);
    EXPECT_EQ(o.success, c.success);
    // The comparison tolerates a few units in the last place, which suits a quotient such as 1/3.
    EXPECT_DOUBLE_EQ(o.confidence, c.confidence);
    EXPECT_EQ(o.signals, c.signals);
    EXPECT_EQ(o.tags, c.tags);
    // The heuristic judge fills neither of these fields, whatever the row.
    EXPECT_TRUE(o.key_insight.empty());
    EXPECT_TRUE(o.tag_reasons.empty());
  }
}

TEST(HasErrorAfter, ZeroTimesNeverCount) {
  const TimePoint t = now();
  // The first error has no known time and the second happened exactly at t, so only the second can
  // ever count.
  const std::vector<ToolError> errs = {{"a", "", "", TimePoint{}, ""}, {"b", "", "", t, ""}};
  EXPECT_FALSE(has_error_after(errs, TimePoint{}));
  EXPECT_FALSE(has_error_after(errs, t));  // strictly after
  // Moving the load one second back puts error "b" strictly after it.
  EXPECT_TRUE(has_error_after(errs, t - std::chrono::seconds(1)));
}

// Gives each test a new directory and removes it afterwards. logs_ is only a path at first: it is
// not created here, so record_feedback has to make the directory itself.
class FeedbackFile : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *fs::make_temp_dir("feedback-");
    logs_ = path::join({tmp_, "logs"});
  }
  void TearDown() override { (void)fs::remove_all(tmp_); }

  // Runs the tool as a given user and session and returns its result text, or "" if the call
  // failed. The check inside is an EXPECT because the fatal ASSERT macros cannot be used in a
  // function that returns a value.
  std::string call_tool(const std::shared_ptr<runtime::Tool>& tool, const std::string& user, const std::string& session,
                        const json& args) {
    runtime::InvocationContext inv;
    // The ids that the tool builds its key from enter through this session.
    inv.session = std::make_shared<runtime::Session>("app", user, session, json::object());
    runtime::ToolContext tc(inv, "c1");
    auto r = tool->run(tc, args);
    EXPECT_TRUE(r.ok()) << "the tool never fails the call";
    return r.ok() ? (*r).value("result", "") : "";
  }

  std::string tmp_, logs_;
};

TEST_F(FeedbackFile, WriteReadReplaceAndRefusals) {
  // The blanks around both texts are there to show that the trimmed forms are stored.
  ASSERT_TRUE(record_feedback(logs_, "u_s", "  How did it go? ", " fine ").ok());
  const std::string p = feedback_path(logs_, "u_s");
  EXPECT_EQ(p, path::join({logs_, "agent_feedback_u_s.json"}));
  auto text = fs::read_file(p);
  ASSERT_TRUE(text.ok());
  // rfind with position 0 tests for a prefix. The prefix pins the key order and the two-space
  // indent and stops before the timestamp, which differs on each run.
  EXPECT_EQ(text->rfind("{\n  \"question\": \"How did it go?\",\n  \"answer\": \"fine\",\n  \"timestamp\": \"", 0), 0u)
      << *text;
  EXPECT_EQ(text->back(), '}');
  // The mask keeps just the permission bits, and a failed lookup becomes 0, which cannot equal
  // 0600.
  EXPECT_EQ(fs::file_mode(p).value_or(0) & 0777, 0600u);

  auto got = load_feedback(logs_, "u_s");
  // Fatal on purpose: the lines below dereference the optional.
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->question, "How did it go?");
  EXPECT_EQ((*got)->answer, "fine");
  EXPECT_NE((*got)->timestamp, TimePoint{});

  struct Refusal {
    std::string key, answer, want;
  };
  // Each row has one blank field and one good one, so each refusal comes from its own check.
  for (const auto& r : std::vector<Refusal>{{" ", "x", "feedback: suffix is required"},
                                            {"u_s", " \n", "feedback: answer must not be blank"}}) {
    auto st = record_feedback(logs_, r.key, "q", r.answer);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), r.want);
  }
  EXPECT_EQ((*load_feedback(logs_, "u_s"))->answer, "fine") << "a refusal leaves the earlier record";

  // An empty question is allowed; only the key and the answer are required.
  ASSERT_TRUE(record_feedback(logs_, "u_s", "", "second").ok());
  EXPECT_EQ((*load_feedback(logs_, "u_s"))->answer, "second");
  // No temporary files are left behind.
  auto names = fs::list_dir(logs_);
  ASSERT_TRUE(names.ok());
  // The exact list also shows that the refused blank key left no file of its own.
  EXPECT_EQ(*names, std::vector<std::string>{"agent_feedback_u_s.json"});
}

// Takes one path through three states in turn: absent, zero-length and malformed. The first two
// are successes without a value, and only the third is an error.
TEST_F(FeedbackFile, LoadMissingEmptyAndDamaged) {
  auto none = load_feedback(logs_, "k");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // No record has been written in this test, so the logs directory does not exist yet and the
  // write must create it. The later write can do without that option.
  ASSERT_TRUE(fs::write_file_atomic(feedback_path(logs_, "k"), "", {.make_parents = true}).ok());
  ASSERT_TRUE(load_feedback(logs_, "k").ok());
  EXPECT_FALSE(load_feedback(logs_, "k")->has_value());
  ASSERT_TRUE(fs::write_file_atomic(feedback_path(logs_, "k"), "{oops", {}).ok());
  auto bad = load_feedback(logs_, "k");
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, because the parser's own message follows it.
  EXPECT_EQ(bad.error().message().rfind("feedback: parse " + feedback_path(logs_, "k") + ": ", 0), 0u);
}

TEST_F(FeedbackFile, ToolKeysByTheKeyFunctionAndReportsRefusalsAsText) {
  // The "K-u-s" form differs from the built-in "u_s", so the results below prove that the supplied
  // function chose the key.
  auto tool = make_feedback_tool(
      logs_, [](std::string_view u, std::string_view s) { return "K-" + std::string(u) + "-" + std::string(s); });
  EXPECT_EQ(tool->name(), "record_session_feedback");
  // The blank answer is tried before any record exists, to show that a refusal creates no file,
  // and again after a good one, to show that it replaces nothing.
  EXPECT_EQ(call_tool(tool, "u", "s", {{"question", "q"}, {"answer", "  "}}),
            "Error: feedback: answer must not be blank");
  EXPECT_FALSE(fs::exists(feedback_path(logs_, "K-u-s")));
  EXPECT_EQ(call_tool(tool, "u", "s", {{"question", "q"}, {"answer", "great"}}),
            "feedback recorded for session \"K-u-s\"");
  EXPECT_EQ((*load_feedback(logs_, "K-u-s"))->answer, "great");
  EXPECT_EQ(call_tool(tool, "u", "s", {{"question", "q"}, {"answer", ""}}),
            "Error: feedback: answer must not be blank");
  EXPECT_EQ((*load_feedback(logs_, "K-u-s"))->answer, "great") << "a blank answer never overwrites";

  // Without a key function the ids are joined.
  auto plain = make_feedback_tool(logs_, nullptr);
  struct Case {
    std::string user, session, want;
  };
  // The rows cover each combination of present and empty ids. With both empty the key is "", and
  // the refusal comes from record_feedback as result text.
  for (const auto& c : std::vector<Case>{{"u", "s", "feedback recorded for session \"u_s\""},
                                         {"", "s", "feedback recorded for session \"s\""},
                                         {"u", "", "feedback recorded for session \"u\""},
                                         {"", "", "Error: feedback: suffix is required"}}) {
    EXPECT_EQ(call_tool(plain, c.user, c.session, {{"question", "q"}, {"answer", "ok"}}), c.want);
  }
}

TEST(LeaderReaction, Classify) {
  struct Case {
    std::string agent, text;
    Tristate want;
  };
  // The rows follow the order of the rules. The double blank in "According to  REVIEWER" passes
  // because the pattern takes any run of whitespace, and "reviewers report" because the apostrophe
  // is optional. In the long row the name ends at byte 20, so the window stops at byte 100, while
  // "verified" starts at 108.
  const std::vector<Case> cases = {
      {"reviewer", "Per reviewer, the tests pass.", Tristate::Positive},
      {"reviewer", "Let me try again with reviewer", Tristate::Negative},
      {"reviewer", "The tests pass.", Tristate::Unknown},
      {"reviewer", "According to  REVIEWER the build is fine", Tristate::Positive},
      {"reviewer", "The reviewer's findings: three bugs", Tristate::Positive},
      {"reviewer", "reviewers report attached", Tristate::Positive},
      {"reviewer", "The reviewer confirmed the fix", Tristate::Positive},
      {"reviewer",
       "I asked the reviewer about it and then moved on to a long list of other unrelated things; later the log was "
       "verified",
       Tristate::Unknown},                                       // the evidence word is beyond the 80-byte window
      {"reviewer", "reviewerbot confirmed", Tristate::Unknown},  // the name as a whole word only
      {"a.b", "per axb", Tristate::Unknown},                     // the name's characters are literal
      {"a.b", "per a.b", Tristate::Positive},
      {"", "per reviewer", Tristate::Unknown},
      {"reviewer", "   ", Tristate::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_leader_reaction(c.agent, c.text), c.want) << c.text;
}

TEST(LeaderReaction, IndexFoldedWord) {
  struct Case {
    std::string text, word;
    std::optional<size_t> want;
  };
  // In "x_reviewer reviewer" the match at 2 is rejected for the "_" before it, and the scan goes
  // on to 11. An empty word finds nothing, rather than matching at 0.
  const std::vector<Case> cases = {
      {"Ask the Reviewer now", "reviewer", 8}, {"reviewers and reviewer", "reviewer", 14},
      {"x_reviewer reviewer", "reviewer", 11},  // "_" is a word character
      {"nothing", "reviewer", std::nullopt},   {"abc", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index_folded_word(c.text, c.word), c.want) << c.text;
}

TEST(LeaderReaction, TagInvocation) {
  const std::vector<std::string> keys = {"rev/a", "rev/b"};
  const std::vector<ToolError> err = {{"Read", "rev", "boom", now(), ""}};
  // Long enough to pass the visible-character limit, so rows that use it are decided by their
  // other columns.
  const std::string good = "Found three issues in the parser.";
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<ToolError> errors;
    std::string output;
    bool retried;
    Tristate reaction;
    std::string want;  // "" for no tags
  };
  // Several rows pair a positive reaction with a sign of failure, to show that the failure wins.
  // The eight letters with blanks between them fall below the limit of 9, while nine letters reach
  // it. "Error: timed out waiting" has 21 visible characters, so its prefix alone makes it
  // harmful.
  const std::vector<Case> cases = {
      {"no keys", {}, {}, good, false, Tristate::Positive, ""},
      {"retried", keys, {}, good, true, Tristate::Positive, "harmful"},
      {"short output", keys, {}, "ok", false, Tristate::Positive, "harmful"},
      {"eight visible runes", keys, {}, " a b c d e f g h ", false, Tristate::Positive, "harmful"},
      {"nine visible runes", keys, {}, "abcdefghi", false, Tristate::Positive, "helpful"},
      {"error output", keys, {}, "Error: timed out waiting", false, Tristate::Positive, "harmful"},
      {"never ended", keys, {}, "", false, Tristate::Unknown, "harmful"},
      {"positive with a tool error", keys, err, good, false, Tristate::Positive, "harmful"},
      {"negative reaction", keys, {}, good, false, Tristate::Negative, "harmful"},
      {"positive", keys, {}, good, false, Tristate::Positive, "helpful"},
      {"unknown reaction", keys, {}, good, false, Tristate::Unknown, "neutral"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tags = tag_invocation("rev", c.keys, c.errors, c.output, c.retried, c.reaction);
    if (c.want.empty()) {
      EXPECT_TRUE(tags.empty());
      continue;
    }
    // Comparing the whole map checks that both keys get the same tag and that no other key
    // appears.
    EXPECT_EQ(tags, (std::map<std::string, std::string>{{"rev/a", c.want}, {"rev/b", c.want}}));
  }
}

}  // namespace
}  // namespace ruvak::softskills
