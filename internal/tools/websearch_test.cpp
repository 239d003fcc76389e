/*
 * Checks the result lines on their own, then each back-end through its finished tool against a
 * scripted local HTTP server. Each server test points one endpoint at that server, runs searches
 * through the search helper, and compares both the returned text and the request the server
 * recorded. Connection failures are provoked by using a port nobody listens on.
 */
#include "internal/tools/websearch.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::tools {
namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;

std::string search(runtime::Tool& tool, const nlohmann::json& args) {
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "call-1");
  auto r = tool.run(tc, args);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->value("results", "<none>") : "<error>";
}

// Covers both edges of the count, 0 and below as well as above 10, and then the three forms a line
// can take.
TEST(WebSearchLines, CountAndForm) {
  for (auto [in, want] : std::vector<std::pair<int, int>>{{0, 5}, {-1, 5}, {1, 1}, {10, 10}, {25, 10}})
    EXPECT_EQ(wanted_results(in), want) << in;
  std::vector<SearchResult> rs = {
      {"", "http://skipped", "no title"}, {"One", "http://1", "first"}, {"Two", "", "bare"},
      {"Three", "http://3", ""},          {"Four", "http://4", "x"},
  };
  EXPECT_EQ(format_results(rs, 5), "[One](http://1) — first\nTwo — bare\n[Three](http://3)\n[Four](http://4) — x");
  // The untitled first entry does not use up a place, so a limit of 2 still reaches "Two".
  EXPECT_EQ(format_results(rs, 2), "[One](http://1) — first\nTwo — bare");
  EXPECT_EQ(format_results({{"", "http://x", "s"}}, 5), "(no results)");
}

// Four results, each with its own twist: both kinds of link, doubled blanks and markup inside the
// snippet; a blank title; a link on the title only; no link at all, with the snippet in a div.
constexpr const char* kDDGPage = R"(<html><body>
<div class="result"><h2 class="result__title"><a class="result__a" href="//duck/l?u=one">First  result</a></h2>
  <a class="result__url" href="https://one.example/">one.example</a>
  <a class="result__snippet">The <b>first</b> one.</a></div>
<div class="result"><h2 class="result__title"> </h2><a class="result__url" href="https://skip/">x</a></div>
<div class="result"><h2 class="result__title"><a class="result__a" href="https://two.example/">Second</a></h2></div>
<div class="result"><h2 class="result__title">No link</h2><div class="result__snippet">just text</div></div>
</body></html>)";

TEST(WebSearchDDG, RecordedPage) {
  ScriptedServer srv;
  // A handler answers every request alike, so the same page serves both searches below.
  srv.set_handler([](const testsupport::RecordedRequest&) { return Reply::text(200, kDDGPage, "text/html"); });
  SearchEndpoints ep;
  ep.ddg = srv.base_url();
  auto tools = make_ddg_tools(ep);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->name(), "WebSearch");
  EXPECT_TRUE(tools[0]->description().starts_with("Search the web using DuckDuckGo"));
  // The first link comes from the URL element although the title's anchor has an href too. The
  // blank-titled result is gone, and the doubled blank inside "First  result" survives.
  EXPECT_EQ(search(*tools[0], {{"query", "c++ & go"}}),
            "[First  result](https://one.example/) — The first one.\n[Second](https://two.example/)\nNo link — just "
            "text");
  EXPECT_EQ(search(*tools[0], {{"query", "x"}, {"max_results", 1}}),
            "[First  result](https://one.example/) — The first one.");
  auto reqs = srv.requests();
  // One request for each search: the limit of 1 is applied to the parsed page and is not part of
  // the request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/html/");
  // Blanks become "+", which is why the literal plus signs have to arrive as %2B.
  EXPECT_EQ(reqs[0].query, "q=c%2B%2B+%26+go");
  EXPECT_EQ(reqs[0].header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_TRUE(reqs[0].header("User-Agent").starts_with("Mozilla/5.0"));

  // An error status with a readable page is no failure for this back-end, just a page without
  // results.
  srv.set_handler([](const testsupport::RecordedRequest&) { return Reply::text(500, "<p>nothing</p>", "text/html"); });
  EXPECT_EQ(search(*tools[0], {{"query", "x"}}), "(no results)");
  // The connection fails before any response head, so the text must speak of fetching and not of
  // parsing. The back-end is called directly here, with no tool around it.
  std::string down =
      run_ddg_search(Context(), "x", 5, "http://127.0.0.1:" + std::to_string(ScriptedServer::unused_port()));
  EXPECT_TRUE(down.starts_with("error fetching results: ")) << down;
}

TEST(WebSearchSerpAPI, QueryAnswersAndFailures) {
  const std::string key = "sk-secret-key-123";
  ScriptedServer srv;
  SearchEndpoints ep;
  ep.serpapi = srv.base_url();
  // An empty key and one of blanks only both yield no tool, so nothing is offered that could not
  // search.
  EXPECT_TRUE(make_serpapi_tools("", ep).empty());
  EXPECT_TRUE(make_serpapi_tools(" \t", ep).empty());
  auto tools = make_serpapi_tools(key, ep);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_TRUE(tools[0]->description().starts_with("Search the web using SerpAPI (Google)"));

  // Of these four entries the numeric title and the bare string vanish, and the numeric link costs
  // "B" only its link.
  srv.enqueue(Reply::json(200, R"({"organic_results": [
      {"title": "A", "link": "https://a", "snippet": "sa"},
      {"title": 5, "link": "https://n"},
      "not an object",
      {"title": "B", "link": 7, "snippet": "sb"}]})"));
  EXPECT_EQ(search(*tools[0], {{"query", "red fox"}, {"max_results", 3}}), "[A](https://a) — sa\nB — sb");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/search");
  // The key does go out in the request; what the later checks forbid is its return in a text.
  EXPECT_EQ(reqs[0].query, "api_key=sk-secret-key-123&engine=google&num=3&output=json&q=red+fox&source=ruvak");

  struct Case {
    Reply reply;
    std::string want;
  };
  // In turn: the service's message is shown despite the 401, a key repeated in the message is
  // blotted out, a page that is not JSON fails, and a list or an "error" of the wrong type counts
  // as no results.
  std::vector<Case> cases = {
      {Reply::json(401, R"({"error": "Invalid API key."})"), "error calling SerpAPI: Invalid API key."},
      {Reply::json(200, R"({"error": "bad key sk-secret-key-123"})"), "error calling SerpAPI: bad key [redacted]"},
      {Reply::text(200, "<html>oops</html>"), "error calling SerpAPI: failed to decode JSON"},
      {Reply::json(200, R"({"organic_results": {"title": "x"}})"), "(no results)"},
      {Reply::json(200, R"({"error": 3})"), "(no results)"},
  };
  for (auto& c : cases) {
    srv.enqueue(c.reply);
    EXPECT_EQ(search(*tools[0], {{"query", "q"}}), c.want);
  }

  // A failed exchange names neither the request URL nor the key (the
  // transport's reason may name the host).
  ep.serpapi = "http://127.0.0.1:" + std::to_string(ScriptedServer::unused_port());
  std::string down = search(*make_serpapi_tools(key, ep)[0], {{"query", "q"}});
  EXPECT_TRUE(down.starts_with("error calling SerpAPI: ")) << down;
  EXPECT_EQ(down.find(key), std::string::npos) << down;
  // This and the next string occur in the request's URL, so finding either would mean that the
  // request line was not cut off.
  EXPECT_EQ(down.find("api_key"), std::string::npos) << down;
  EXPECT_EQ(down.find("/search"), std::string::npos) << down;
}

TEST(WebSearchSerper, RequestAnswersAndFailures) {
  ScriptedServer srv;
  SearchEndpoints ep;
  ep.serper = srv.base_url();
  EXPECT_TRUE(make_serper_tools("   ", ep).empty());
  auto tools = make_serper_tools("serper-key", ep);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_TRUE(tools[0]->description().starts_with("Search the web using Serper (Google)"));

  // The entry without a title is dropped, and "B", with neither link nor snippet, is printed as
  // the bare title.
  srv.enqueue(Reply::json(200, R"({"searchParameters": {}, "organic": [
      {"title": "A", "link": "https://a", "snippet": "sa"}, {"link": "https://untitled"}, {"title": "B"}]})"));
  // The quotes in the query show that it is escaped as JSON; leaving out max_results makes the
  // body ask for 5.
  EXPECT_EQ(search(*tools[0], {{"query", "q \"x\""}}), "[A](https://a) — sa\nB");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/search");
  // Compared as text, so a change in member order or spacing fails here.
  EXPECT_EQ(reqs[0].body, R"({"num":5,"q":"q \"x\""})");
  EXPECT_EQ(reqs[0].header("X-API-KEY"), "serper-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  struct Case {
    Reply reply;
    std::string want;
  };
  // The 403 reports its number and not the message in the body. An empty list and a missing one
  // read the same.
  std::vector<Case> cases = {
      {Reply::json(403, R"({"message": "Unauthorized."})"), "error calling Serper: HTTP 403"},
      {Reply::json(200, R"({"organic": []})"), "(no results)"},
      {Reply::json(200, R"({})"), "(no results)"},
  };
  for (auto& c : cases) {
    srv.enqueue(c.reply);
    EXPECT_EQ(search(*tools[0], {{"query", "q"}}), c.want);
  }
  // Broken JSON, an object in place of the list, and a number as a title. The last one fails the
  // search here, where SerpAPI would merely drop the entry.
  for (const char* bad : {"not json", R"({"organic": {"title": 1}})", R"({"organic": [{"title": 1}]})"}) {
    srv.enqueue(Reply::json(200, bad));
    // Only the prefix is fixed; the rest of the text comes from the JSON helpers.
    EXPECT_TRUE(search(*tools[0], {{"query", "q"}}).starts_with("error parsing results: ")) << bad;
  }
}

}  // namespace
}  // namespace ruvak::tools
