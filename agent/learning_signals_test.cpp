/*
 * Checks the evidence gathering against literal bytes and against small files in temporary
 * directories. The decoder is tried on both conversation forms and on broken input, then the
 * gathering on real paths, including ids that must not lead out of the logs directory, and last
 * the feedback look-up.
 */
#include "agent/learning_signals.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::agent {
namespace {

TEST(LearningSignals, LastUserMessagesOfConversationFiles) {
  struct Case {
    std::string name, bytes;
    std::vector<std::string> want;
  };
  // In the blank-text case the last three turns are " two ", a blank and "four". The blank is
  // dropped and "one" is not brought in, which leaves two texts.
  const std::vector<Case> cases = {
      {"object with turns",
       R"({"title": "t", "turns": [{"user_text": "one"}, {"user_text": "two"}, {"user_text": "three"},
          {"user_text": "four"}]})",
       {"two", "three", "four"}},
      {"a blank text among the last three",
       R"({"turns": [{"user_text": "one"}, {"user_text": " two "}, {"user_text": " \n"}, {"user_text": "four"}]})",
       {"two", "four"}},
      {"bare list, leading white space", " \r\n\t[{\"user_text\": \"a\"}, {\"user_text\": \"b\"}]", {"a", "b"}},
      {"fewer than three", R"({"turns": [{"user_text": "only"}]})", {"only"}},
      {"no turns", R"({"title": "t"})", {}},
      {"not json", "{\"turns\": [", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(last_user_messages_from_file(c.bytes), c.want) << c.name;
}

TEST(LearningSignals, GatheredFromTheLogsDirectory) {
  const std::string logs = *fs::make_temp_dir("signals-");
  ASSERT_TRUE(fs::write_file(logs + "/agent_statelog_u_s.json",
                             R"({"goal": "g", "decisions": ["d"], "open_issues": ["o"], "tools": {"Bash": 2}})")
                  .ok());
  // The two files are found by different names: the state log by the session key "u_s", the
  // conversation by the bare session id "s".
  ASSERT_TRUE(fs::write_file(logs + "/conversation_s.json", R"({"turns": [{"user_text": "hi"}]})").ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_statelog_empty.json", "").ok());

  std::vector<ToolError> errors = {{"Bash", "lead", "boom", now(), "c1"}};
  std::vector<LoadedSkill> loaded = {{"git-flow", now()}};
  auto sig = gather_session_signals(logs, "u_s", "s", "fine", errors, loaded);
  ASSERT_TRUE(sig.state_log.has_value());
  EXPECT_EQ(sig.state_log->goal, "g");
  EXPECT_EQ(sig.state_log->open_issues, std::vector<std::string>{"o"});
  EXPECT_EQ(sig.state_log->tools.at("Bash"), 2);
  EXPECT_EQ(sig.last_user_messages, std::vector<std::string>{"hi"});
  ASSERT_EQ(sig.tool_errors.size(), 1u);
  EXPECT_EQ(sig.tool_errors[0].call_id, "c1");
  ASSERT_EQ(sig.loaded_skills.size(), 1u);
  EXPECT_EQ(sig.feedback, "fine");
  // Gathering never sets this flag, so it keeps its default.
  EXPECT_FALSE(sig.sub_agent_retry);

  // Missing and empty files, an empty id, and ids that would leave the
  // directory give nothing.
  struct Case {
    std::string key, session;
  };
  // With these directories in place, "x/../agent_statelog_u_s" would resolve to the real state log
  // written above, and likewise for the conversation. Without them the paths would fail to open
  // anyway, and the case would pass even if the id check were gone.
  ASSERT_TRUE(fs::mkdir_all(logs + "/agent_statelog_x").ok());
  ASSERT_TRUE(fs::mkdir_all(logs + "/conversation_x").ok());
  for (const auto& c :
       std::vector<Case>{{"missing", "missing"}, {"empty", ""}, {"x/../agent_statelog_u_s", "x/../conversation_s"}}) {
    auto none = gather_session_signals(logs, c.key, c.session, "", {}, {});
    EXPECT_FALSE(none.state_log.has_value()) << c.key;
    EXPECT_TRUE(none.last_user_messages.empty()) << c.session;
  }
  (void)fs::remove_all(logs);
}

// Truncated JSON, an answer that is a number and a missing file must all look the same to the
// caller: an empty answer.
TEST(LearningSignals, FeedbackAnswer) {
  const std::string logs = *fs::make_temp_dir("feedback-");
  ASSERT_TRUE(fs::write_file(logs + "/agent_feedback_a.json", R"({"question": "q", "answer": "it works"})").ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_feedback_b.json", "{").ok());
  ASSERT_TRUE(fs::write_file(logs + "/agent_feedback_c.json", R"({"answer": 3})").ok());
  EXPECT_EQ(feedback_answer(logs, "a"), "it works");
  EXPECT_EQ(feedback_answer(logs, "b"), "");
  EXPECT_EQ(feedback_answer(logs, "c"), "");
  EXPECT_EQ(feedback_answer(logs, "missing"), "");
  (void)fs::remove_all(logs);
}

}  // namespace
}  // namespace ruvak::agent
