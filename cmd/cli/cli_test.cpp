#include "cmd/cli/cli.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::cli {
namespace {

using testmodel::Reply;
using testmodel::ScriptedModel;

std::shared_ptr<runtime::Runner> runner_for(std::shared_ptr<ScriptedModel> model) {
  auto agent = runtime::make_llm_agent({.name = "lead", .model = std::move(model)});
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

}  // namespace
}  // namespace ruvak::cli
