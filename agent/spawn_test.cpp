/*
 * Checks the spawn_session tool together with its registry, calling the tool directly as session
 * s1 and then reading that session's queue. The tests cover how arguments are normalised and
 * reported, what is refused, and how places come free again once directives are taken.
 */
#include "agent/spawn.hpp"

#include <gtest/gtest.h>

#include "agent/routing_fixture_test.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

using testing::DirectCall;

TEST(SpawnSession, QueuesTheDirectiveAndReportsIt) {
  struct Case {
    const char* what;
    nlohmann::json args;
    SpawnDirective want;
    std::string text;
  };
  // Each expected directive holds the normalised fields, so it differs from the arguments where
  // those carry outer spaces or capitals.
  const Case cases[] = {
      {"all given",
       {{"name", "  add tests  "}, {"squad", " ALPHA "}, {"prompt", " write parser tests "}},
       {"add tests", "alpha", "write parser tests"},
       R"(Spawned a new session ("add tests") on the alpha squad; it is working on the task in the background and the user will be notified when it replies.)"},
      {"all empty",
       {{"name", ""}, {"squad", ""}, {"prompt", ""}},
       {"", "", ""},
       "Spawned a new session; it is idle and ready for the user to open."},
      {"blank prompt is idle",
       {{"name", "n"}, {"squad", ""}, {"prompt", " \n\t "}},
       {"n", "", ""},
       R"(Spawned a new session ("n"); it is idle and ready for the user to open.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry per case, so the queue holds exactly the one directive under test.
    auto reg = std::make_shared<SpawnRegistry>();
    // The squad is listed as Alpha and asked for as " ALPHA ", so a match needs both sides
    // normalised.
    auto tool = spawn_session_tool(reg, {"system", "Alpha"});
    ASSERT_TRUE(tool.ok());
    DirectCall call("s1");
    auto out = call.run(**tool, c.args);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, (nlohmann::json{{"result", c.text}}));
    EXPECT_EQ(reg->pending("s1"), std::vector<SpawnDirective>{c.want});
  }
}

TEST(SpawnSession, RefusalsLeaveTheQueueUnchanged) {
  auto reg = std::make_shared<SpawnRegistry>();
  auto tool = spawn_session_tool(reg, {"system", "alpha"});
  ASSERT_TRUE(tool.ok());
  EXPECT_TRUE(str::contains((*tool)->description(), "Available squads: system, alpha."));
  // All three arguments are required although each may be empty.
  EXPECT_EQ((*tool)->declaration()->parameters->required, (std::vector<std::string>{"name", "squad", "prompt"}));
  DirectCall call("s1");
  auto out = call.run(**tool, {{"name", "x"}, {"squad", "Ghost"}, {"prompt", "p"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            R"(unknown squad "Ghost"; choose one of: system, alpha (or leave empty for the default))");
  // Leaving squad out is an error, while an empty squad is a valid choice.
  out = call.run(**tool, {{"name", "x"}, {"prompt", "p"}});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(str::contains(out.error().message(), "squad")) << out.error().message();
  EXPECT_TRUE(reg->pending("s1").empty());

  // Eight calls fit only because the two refusals above took no place.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(call.run(**tool, {{"name", std::to_string(i)}, {"squad", ""}, {"prompt", ""}}).ok());
  }
  out = call.run(**tool, {{"name", "9"}, {"squad", ""}, {"prompt", ""}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "too many sessions spawned this turn (max 8) — wait for the current ones before spawning more");
  // The ninth call left nothing behind: the names run from 0 to 7 in call order.
  auto queued = reg->take("s1");
  ASSERT_EQ(queued.size(), 8u);
  EXPECT_EQ(queued.front().name, "0");
  EXPECT_EQ(queued.back().name, "7");
  // Taken directives free their places.
  EXPECT_TRUE(call.run(**tool, {{"name", "again"}, {"squad", ""}, {"prompt", ""}}).ok());
}

TEST(SpawnSession, WithoutVisibleSquadsAnySquadIsAccepted) {
  auto reg = std::make_shared<SpawnRegistry>();
  auto tool = spawn_session_tool(reg, {});
  ASSERT_TRUE(tool.ok());
  DirectCall call("s1");
  // Without visible squads the name goes unchecked, but it is still lower-cased.
  ASSERT_TRUE(call.run(**tool, {{"name", ""}, {"squad", "Whatever"}, {"prompt", ""}}).ok());
  EXPECT_EQ(reg->pending("s1")[0].squad, "whatever");
  // An empty session id is never queued.
  EXPECT_FALSE(reg->enqueue("", {}));
}

}  // namespace
}  // namespace ruvak::agent
