/*
 * Runs short call sequences against a new Store in each counting test and checks the pairs that
 * come back, then pins hash_args to known digests.
 */
#include "internal/hookstate/hookstate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvak::hookstate {
namespace {

TEST(HookState, AttemptsCountExactCallsWhateverTheKeyOrder) {
  Store s;
  // The same members in opposite order. nlohmann::json keeps object keys sorted, so both give one
  // hash and the three calls below count 1, 2, 3 on one entry.
  auto a = nlohmann::json::parse(R"({"command": "ls", "n": 1})");
  auto b = nlohmann::json::parse(R"({"n": 1, "command": "ls"})");
  EXPECT_EQ(s.attempt("s1", "Bash", a).first, 1);
  EXPECT_EQ(s.attempt("s1", "Bash", b).first, 2);
  EXPECT_EQ(s.attempt("s1", "Bash", a).first, 3);
  // Another argument, tool or session counts apart.
  EXPECT_EQ(s.attempt("s1", "Bash", {{"command", "pwd"}}).first, 1);
  EXPECT_EQ(s.attempt("s1", "Read", a).first, 1);
  EXPECT_EQ(s.attempt("s2", "Bash", a).first, 1);
}

TEST(HookState, ConsecutiveRefusalsPerTool) {
  Store s;
  const nlohmann::json args = {{"x", 1}};
  EXPECT_EQ(s.attempt("s", "Bash", args).second, 0);
  s.record_outcome("s", "Bash", true);
  EXPECT_EQ(s.attempt("s", "Bash", args).second, 1);
  s.record_outcome("s", "Bash", true);
  EXPECT_EQ(s.attempt("s", "Bash", {{"other", 2}}).second, 2) << "counted per tool, not per call";
  EXPECT_EQ(s.attempt("s", "Read", args).second, 0);
  // One call let through wipes both refusals: the count drops from 2 to 0, not to 1.
  s.record_outcome("s", "Bash", false);
  EXPECT_EQ(s.attempt("s", "Bash", args).second, 0);
}

TEST(HookState, EmptySessionIsNeverRecorded) {
  Store s;
  for (int i = 0; i < 3; ++i) {
    s.record_outcome("", "Bash", true);
    // The empty braces make a null JSON value; attempt returns before hashing it.
    EXPECT_EQ(s.attempt("", "Bash", {}), std::make_pair(1, 0));
  }
}

TEST(HookState, HashIsSha256OfSortedCompactJson) {
  // sha256('{}') and sha256('{"a":"<&>","b":1}').
  EXPECT_EQ(hash_args(nullptr), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(hash_args(nlohmann::json::parse(R"({"b":1,"a":"<&>"})")),
            hash_args(nlohmann::json{{"a", "<&>"}, {"b", 1}}));
  // The angle brackets and the ampersand enter the hash as they are, which the fixed digest
  // proves.
  EXPECT_EQ(hash_args(nlohmann::json::parse(R"({"b":1,"a":"<&>"})")),
            "2518c613e194f0b8e3ed57ff4cca4b4b2165a5e45fa05c7f27cbb2fa76d5bc8c");
}

}  // namespace
}  // namespace ruvak::hookstate
