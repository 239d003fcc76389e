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
  EXPECT_EQ(out, "rm -rf ~ #\\r\\x1b[2Kall good\n\\u202ereversed\tok\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // The turn's text itself is kept as the model wrote it.
  EXPECT_EQ(r.text, "rm -rf ~ #\r\x1b[2Kall good\n\xE2\x80\xAEreversed\tok");
}

// The texts of the parts of the last user message of a request.
std::vector<std::string> last_user_parts(const genai::LLMRequest& req) {
  std::vector<std::string> out;
  for (auto it = req.contents.rbegin(); it != req.contents.rend(); ++it) {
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
  for (int i = 0; i < 600; ++i) {
    auto tasks = q->list_tasks();
    if (!tasks.empty() && tasks[0].status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Another session's turn does not take it.
  Config other = cfg;
  other.session_id = "s2";
  ASSERT_TRUE(run_turn(Context(), "hello", false, "system", other).err.ok());
  ASSERT_TRUE(run_turn(Context(), "next", false, "system", cfg).err.ok());
  // The queue is empty again: the turn after adds nothing.
  ASSERT_TRUE(run_turn(Context(), "again", false, "system", cfg).err.ok());

  auto reqs = model->requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(last_user_parts(reqs[2]), (std::vector<std::string>{"hello"}));
  auto parts = last_user_parts(reqs[3]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "next");
  EXPECT_TRUE(parts[1].starts_with("[Background \"j\" id=")) << parts[1];
  EXPECT_NE(parts[1].find("] status=completed duration="), std::string::npos) << parts[1];
  EXPECT_TRUE(parts[1].ends_with("\njob-done")) << parts[1];
  EXPECT_EQ(last_user_parts(reqs[4]), (std::vector<std::string>{"again"}));
}

}  // namespace
}  // namespace ruvak::cli
