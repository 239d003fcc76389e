/*
 * Checks the search and reindex tools built over an index, with a fake index that records its last
 * query and k in place of a store. fake_tools passes the fake through hit_rows into
 * search_and_reindex_tools; the tests run the resulting tools and then read back what the fake was
 * asked. A last table covers int_arg on well-formed and odd arguments.
 */
#include "internal/semindex/tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/contexts.hpp"

namespace ruvak::semindex {
namespace {

using nlohmann::json;

// An index whose search answers the numbers 1..k (or fails) and remembers
// what it was asked.
struct FakeIndex {
  std::string query;
  // Stays -1 until search runs. A call without k passes 0, so in these tests -1 means that the
  // index was not asked.
  int k = -1;
  bool fail = false;
  Result<std::vector<int>> search(const Context&, const std::string& q, int want) {
    query = q;
    k = want;
    if (fail) return Error("store down");
    std::vector<int> out;
    // A want of 0 gives an empty list, which the case without k expects as empty results.
    for (int i = 1; i <= want; ++i) out.push_back(i);
    return out;
  }
};

// The names are parameters so that a test can make either tool unbuildable. `reports` stays unset,
// so the answers carry no "warnings".
std::vector<runtime::ToolPtr> fake_tools(std::shared_ptr<FakeIndex> ix, std::string search_name = "search_x",
                                         std::string reindex_name = "reindex_x") {
  return search_and_reindex_tools(
      {.name = std::move(search_name), .description = "", .row = {runtime::arg::integer("n", "")}},
      hit_rows(ix,
               [](int n) {
                 return json{{"n", n}};
               }),
      {.name = std::move(reindex_name), .description = ""}, [](runtime::ToolContext&, const json&) -> Result<json> {
        return json{{"indexed", 0}};
      });
}

TEST(IndexTools, SearchArguments) {
  struct Case {
    std::string name;
    json args;
    std::string want_error;  // "" for success
    std::string want_query;
    int want_k;
    json want;
  };
  const std::vector<Case> cases = {
      {"query trimmed, k passed",
       {{"query", "  find me \n"}, {"k", 2}},
       "",
       "find me",
       2,
       {{"results", {{{"n", 1}}, {{"n", 2}}}}}},
      {"no k: 0, the index's default", {{"query", "q"}}, "", "q", 0, {{"results", json::array()}}},
      {"blank query refused before the index", {{"query", " \t"}, {"k", 1}}, "query is required", "", -1, nullptr},
  };
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "");
  for (const auto& c : cases) {
    auto ix = std::make_shared<FakeIndex>();
    auto ts = fake_tools(ix);
    ASSERT_EQ(ts.size(), 2u) << c.name;
    auto r = ts[0]->run(tc, c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
    // Read after a refusal too: the untouched query and k show that a blank query stopped before
    // the index.
    EXPECT_EQ(ix->query, c.want_query) << c.name;
    EXPECT_EQ(ix->k, c.want_k) << c.name;
  }

  auto ix = std::make_shared<FakeIndex>();
  ix->fail = true;
  auto failed = fake_tools(ix)[0]->run(tc, json{{"query", "q"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "store down");
}

TEST(IndexTools, ToolsThatCannotBeBuilt) {
  auto ix = std::make_shared<FakeIndex>();
  auto both = fake_tools(ix);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->name(), "search_x");
  EXPECT_EQ(both[1]->name(), "reindex_x");
  // The name alone decides here, as the rest of both specs is the same as above.
  EXPECT_TRUE(fake_tools(ix, "bad name").empty()) << "no search tool, no tools";
  auto search_only = fake_tools(ix, "search_x", "bad name");
  ASSERT_EQ(search_only.size(), 1u);
  EXPECT_EQ(search_only[0]->name(), "search_x");
}

TEST(IndexTools, IntArg) {
  // 2.9 is truncated to 2, the string "7" is not parsed, and arguments that are no object at all,
  // an array or null, give 0 instead of an error.
  const std::vector<std::pair<json, int>> cases = {
      {json{{"n", 7}}, 7},     {json{{"n", -3}}, -3},     {json{{"n", 2.9}}, 2},
      {json{{"n", "7"}}, 0},   {json{{"n", nullptr}}, 0}, {json{{"n", true}}, 0},
      {json{{"other", 7}}, 0}, {json::array({7}), 0},     {json(), 0},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(int_arg(args, "n"), want) << args.dump();
}

}  // namespace
}  // namespace ruvak::semindex
