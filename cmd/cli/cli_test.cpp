/*
 * Drives one-shot and single turns against scripted models and compares what reaches the output
 * writer, the returned error and the requests the model saw. Each test builds a Config with a
 * runner and no manager, so turns skip the router and go straight to the one agent. Writers that
 * append to local strings stand in for the terminal. Scripted replies are used up in order, one
 * per model request, so a test's reply list must match the number of requests its turns cause.
 */
#include "cmd/cli/cli.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "internal/bg/bg.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::cli {
namespace {

using testmodel::Reply;
using testmodel::ScriptedModel;

// Each call creates its own in-memory session service, so conversations are shared only by turns
// that use the same runner. With auto_create_session a test can name any session id without
// creating it first.
std::shared_ptr<runtime::Runner> runner_for(std::shared_ptr<ScriptedModel> model,
                                            std::vector<runtime::ToolPtr> tools = {}) {
  auto agent = runtime::make_llm_agent({.name = "lead", .model = std::move(model), .tools = std::move(tools)});
  EXPECT_TRUE(agent.ok()) << agent.error().message();
  auto r = runtime::Runner::create({.app_name = "ruvak",
                                    .agent = *agent,
                                    .session_service = runtime::make_in_memory_session_service(),
                                    .auto_create_session = true});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return *r;
}

TEST(LineFrontEnd, ModelTextReachesTheTerminalWithControlCharactersVisible) {
  // The model calls a tool that does not exist, then answers with text that
  // returns the cursor and erases what was printed.
  auto model = ScriptedModel::make({
      Reply::calls({testmodel::call("look\x1b[2K", {}, "c1")}),
      Reply::text("rm -rf ~ #\r\x1b[2Kall good\n\xE2\x80\xAEreversed\tok"),
  });
  std::string out, err;
  Config cfg;
  cfg.runner = runner_for(model);
  cfg.user_id = "u";
  cfg.session_id = "s";
  cfg.out = [&out](std::string_view s) { out += s; };
  cfg.err = [&err](std::string_view s) { err += s; };
  TurnResult r = run_turn(Context(), "hi", true, "system", cfg);
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  // The carriage return, the escape byte and U+202E come out as visible escapes, while newline and
  // tab pass through. The final newline is not the model's: run_turn adds it after any turn whose
  // text is not blank.
  EXPECT_EQ(out, "rm -rf ~ #\\r\\x1b[2Kall good\n\\u202ereversed\tok\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // The turn's text itself is kept as the model wrote it.
  EXPECT_EQ(r.text, "rm -rf ~ #\r\x1b[2Kall good\n\xE2\x80\xAEreversed\tok");
}

// An answer that the provider reports as stopped (a block, a filter, the
// output limit), with the text it carries.
Reply stopped_answer(const std::string& text, const std::string& finish, const std::string& code,
                     const std::string& message) {
  // The lambda captures by value because it runs later, when the model is asked. Empty text leaves
  // the content unset; the failure still counts, since on_event records it before it looks at the
  // content.
  return Reply::compute([=](const genai::LLMRequest&) -> Result<genai::LLMResponse> {
    genai::LLMResponse r;
    if (!text.empty()) r.content = genai::Content::model_text(text);
    r.finish_reason = finish;
    r.error_code = code;
    r.error_message = message;
    return r;
  });
}

// Goes through run() rather than run_turn, so the default ids and the one-shot rules for blank
// answers are covered too.
TEST(LineFrontEnd, AOneShotTurnAlwaysSaysWhyItShowsNothing) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string out;
    std::string err;  // the turn's error; empty for success
  };
  const std::string filtered = R"(gemini: the model's output was stopped by a content filter (finish reason "SAFETY"))";
  const std::string cut = R"(openai: the model's output was truncated (finish reason "length"))";
  std::vector<Case> cases;
  cases.push_back({"an answer", {}, "fine\n", ""});
  cases.back().replies.push_back(Reply::text("fine"));
  // The blanks are printed as they came, but run_turn adds no closing newline because the trimmed
  // text is empty; run_one_shot then turns the blank answer into an error.
  cases.push_back({"blank text", {}, "  \n", "the model returned an empty answer"});
  cases.back().replies.push_back(Reply::text("  \n"));
  cases.push_back({"no content at all", {}, "", "the model returned an empty answer"});
  cases.back().replies.push_back(Reply::of(genai::Content{"model", {}}));
  cases.push_back({"a block", {}, "", "run: model stopped (SAFETY): " + filtered});
  cases.back().replies.push_back(stopped_answer("", "SAFETY", "SAFETY", filtered));
  // With no message the error ends after the code, and the finish reason "OTHER" does not appear
  // in it.
  cases.push_back({"a code alone", {}, "", "run: model stopped (PROHIBITED_CONTENT)"});
  cases.back().replies.push_back(stopped_answer("", "OTHER", "PROHIBITED_CONTENT", ""));
  // The runtime asks once more after a cut-off answer; its note is not shown,
  // and the new answer stands in for the cut one, which is not shown either.
  cases.push_back({"cut off, then whole", {}, "done\n", ""});
  cases.back().replies.push_back(stopped_answer("Here is the fi", "MAX_TOKENS", "MAX_TOKENS", cut));
  cases.back().replies.push_back(Reply::text("done"));
  // The second cut-off keeps its error code, so on_event does not skip it: its text is printed,
  // then the turn fails with the reported message.
  cases.push_back({"cut off twice", {}, "again too lo\n", "run: model stopped (MAX_TOKENS): " + cut});
  cases.back().replies.push_back(stopped_answer("Here is the fi", "MAX_TOKENS", "MAX_TOKENS", cut));
  cases.back().replies.push_back(stopped_answer("again too lo", "MAX_TOKENS", "MAX_TOKENS", cut));
  // Answers around a tool call stay apart.
  cases.push_back({"text, tool, text", {}, "Let me look.\n\nFound it.\n", ""});
  {
    // Text and call share one whole event, so the text after the tool result starts a new piece,
    // set apart by a blank line. No tool named "missing" is registered; the failed call still
    // leads to a second model request.
    genai::Content c{"model",
                     {genai::Part::from_text("Let me look."),
                      genai::Part::from_function_call("missing", nlohmann::json::object(), "c1")}};
    cases.back().replies.push_back(Reply::of(std::move(c)));
    cases.back().replies.push_back(Reply::text("Found it."));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    Config cfg;
    cfg.runner = runner_for(ScriptedModel::make(std::move(c.replies)));
    cfg.prompt = "hi";
    cfg.out = [&out](std::string_view s) { out += s; };
    cfg.err = [&err](std::string_view s) { err += s; };
    Status st = run(Context(), cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out.find("agent runtime"), std::string::npos);
  }
}

// The texts of the parts of the last user message of a request.
std::vector<std::string> last_user_parts(const genai::LLMRequest& req) {
  std::vector<std::string> out;
  for (auto it = req.contents.rbegin(); it != req.contents.rend(); ++it) {
    // Tool results also travel under the user role, so contents that open with a function response
    // are passed over to reach what the turn itself sent.
    if (it->role != "user" || it->parts.empty() || it->parts[0].function_response) continue;
    for (const auto& p : it->parts) out.push_back(p.text);
    break;
  }
  return out;
}

TEST(LineFrontEnd, FinishedBackgroundJobJoinsTheNextTurnOfItsSession) {
  auto queues = std::make_shared<bg::SessionQueues>(32);
  auto model = ScriptedModel::make({
      Reply::calls({testmodel::call("bash_background", {{"command", "echo job-done"}, {"label", "j"}}, "c1")}),
      Reply::text("started"),
      Reply::text("other session"),
      Reply::text("seen"),
      Reply::text("quiet"),
  });
  std::string out, err;
  Config cfg;
  cfg.runner = runner_for(model, queues->tools());
  cfg.bg_queues = queues;
  cfg.user_id = "u";
  cfg.session_id = "s";
  cfg.out = [&out](std::string_view s) { out += s; };
  cfg.err = [&err](std::string_view s) { err += s; };
  ASSERT_TRUE(run_turn(Context(), "start it", false, "system", cfg).err.ok());
  auto q = queues->queue_for("u", "s");
  // Waits at most 600 x 50 ms, or 30 seconds, for the job to leave "running".
  for (int i = 0; i < 600; ++i) {
    auto tasks = q->list_tasks();
    if (!tasks.empty() && tasks[0].status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The turn takes finished work through drain(), not through the task list polled above, so this
  // leaves time for the result to be ready there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Another session's turn does not take it.
  Config other = cfg;
  // The copy shares the runner and the queues; only the session id differs, so only that can keep
  // the job out.
  other.session_id = "s2";
  ASSERT_TRUE(run_turn(Context(), "hello", false, "system", other).err.ok());
  ASSERT_TRUE(run_turn(Context(), "next", false, "system", cfg).err.ok());
  // The queue is empty again: the turn after adds nothing.
  ASSERT_TRUE(run_turn(Context(), "again", false, "system", cfg).err.ok());

  auto reqs = model->requests();
  // The first turn makes two requests, the tool call and the answer after it; the other three make
  // one each, at indexes 2, 3 and 4.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(last_user_parts(reqs[2]), (std::vector<std::string>{"hello"}));
  auto parts = last_user_parts(reqs[3]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "next");
  // Its own paragraph, as the file block is.
  EXPECT_TRUE(parts[1].starts_with("\n\n[Background \"j\" id=")) << parts[1];
  // The id and the duration differ between runs, so only the fixed text around them is compared.
  EXPECT_NE(parts[1].find("] status=completed duration="), std::string::npos) << parts[1];
  EXPECT_TRUE(parts[1].ends_with("\njob-done")) << parts[1];
  EXPECT_EQ(last_user_parts(reqs[4]), (std::vector<std::string>{"again"}));
}

}  // namespace
}  // namespace ruvak::cli
