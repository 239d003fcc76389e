/*
 * Tests the verdict store and its tool with a clock the tests move by hand, so the age limit is
 * checked to the millisecond without waiting. The first two tests work on a Store directly; the
 * last goes through the tool to show how the session reaches it.
 */
#include "internal/attest/attest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::attest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The stores capture this by reference, so adding to `t` ages the entries already recorded.
struct FakeClock {
  std::chrono::system_clock::time_point t{std::chrono::hours(1000)};
};

TEST(Attest, VerdictsAndTexts) {
  FakeClock clock;
  Store s([&] { return clock.t; });
  struct Case {
    std::string session, subject, verdict, want;
  } cases[] = {
      {"s", " abc123 ", "  approved ", "Recorded APPROVED for  abc123 ."},
      {"s", "def", "Approve", "Recorded REJECTED for def."},
      {"s", "ghi", "", "Recorded REJECTED for ghi."},
      {"", "abc", "APPROVED", "Error: no session could be resolved, so the verdict cannot be recorded."},
      {"s", "  ", "APPROVED", "Error: subject is required — use the change identifier you were given."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_record_validation(s, c.session, c.subject, c.verdict, " why\n"), c.want) << c.subject;
  json got = s.recent("s");
  // Five calls leave three entries, as the two error answers record nothing.
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got["abc123"], (json{{"verdict", "APPROVED"}, {"reasons", " why\n"}, {"age_seconds", 0}}));
  EXPECT_EQ(got["def"]["verdict"], "REJECTED");
  EXPECT_TRUE(s.recent("").empty());
  EXPECT_TRUE(s.recent("other").empty());
}

TEST(Attest, ThirtyMinutesInclusiveAndReplacement) {
  FakeClock clock;
  Store s([&] { return clock.t; });
  s.record("s", "x", "APPROVED", "r1");
  s.record("t", "x", "REJECTED", "other session");
  EXPECT_EQ(s.recent("t")["x"]["reasons"], "other session") << "sessions keep separate records";
  EXPECT_EQ(s.recent("s")["x"]["reasons"], "r1");
  // The limit is inclusive: 1800 seconds is still reported, and one more millisecond drops the
  // entry.
  clock.t += 30min;
  EXPECT_EQ(s.recent("s")["x"]["age_seconds"], 1800);
  clock.t += 1ms;
  EXPECT_TRUE(s.recent("s").empty()) << "a moment older than 30 minutes";
  s.record("s", "x", "REJECTED", "r2");  // replaces and restarts the age
  // The age counts from the second record, and 1.5 seconds is cut to 1.
  clock.t += 1500ms;
  EXPECT_EQ(s.recent("s")["x"], (json{{"verdict", "REJECTED"}, {"reasons", "r2"}, {"age_seconds", 1}}));
}

TEST(Attest, ToolUsesTheSessionFunction) {
  auto store = std::make_shared<Store>();
  std::string session = "sess";
  auto ts = tools(store, [&](runtime::ToolContext&) { return session; });
  ASSERT_TRUE(ts.ok());
  ASSERT_EQ(ts->size(), 1u);
  EXPECT_EQ((*ts)[0]->name(), "record_validation");
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "");
  auto r = (*ts)[0]->run(tc, json{{"subject", "c1"}, {"verdict", "APPROVED"}, {"reasons", "ok"}});
  EXPECT_EQ((*r)["result"], "Recorded APPROVED for c1.");
  EXPECT_EQ(store->recent("sess").size(), 1u);
  // The lambda holds `session` by reference, so this changes what the existing tool sees: the
  // session is resolved on every call, not when the tool is built. The refused call still returns
  // a result, but the store keeps its single entry.
  session = "";
  r = (*ts)[0]->run(tc, json{{"subject", "c2"}, {"verdict", "APPROVED"}, {"reasons", "ok"}});
  EXPECT_EQ((*r)["result"], "Error: no session could be resolved, so the verdict cannot be recorded.");
  EXPECT_EQ(store->recent("sess").size(), 1u);
  // Missing arguments are refused before the handler runs.
  EXPECT_FALSE((*ts)[0]->run(tc, json{{"subject", "c3"}}).ok());
}

}  // namespace
}  // namespace ruvak::attest
