/*
 * Runs the web tools against local HTTP servers and compares both the text a model would get and
 * what the servers saw. ScriptedServer gives prepared replies and records requests, which lets a
 * test show that a refused target was never contacted; SilentServer never answers and serves the
 * cancellation test. The WebFetch tests call run_web_fetch directly, and the WebTools tests go
 * through the tool objects, the search tools among them.
 */
#include "internal/tools/web.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/tools.hpp"
#include "internal/tools/websearch.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/http/server.hpp"
#include "tests/support/http/silent_server.hpp"

namespace ruvak::tools {
namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;

Reply html(int status, std::string body) { return Reply::text(status, std::move(body), "text/html"); }
// The location is sent as given, so tests can pass absolute or relative references.
Reply redirect(int status, std::string location) {
  return Reply::text(status, "", "text/html").with_header("Location", std::move(location));
}

// The title and script must not show up in any result. The nav text tells a conversion of the
// whole body from one of an article.
constexpr const char* kPage =
    "<html><head><title>T</title><script>x()</script></head><body><nav>menu</nav>"
    "<article><h2>First</h2><p>one</p></article><article><p>two</p></article></body></html>";

TEST(WebFetch, SelectorsAndHeaders) {
  ScriptedServer srv;
  // One handler answers every request, as each case fetches the page again.
  srv.set_handler([](const testsupport::RecordedRequest&) { return html(200, kPage); });
  struct Case {
    std::string selector, want;
  };
  const std::vector<Case> cases = {
      {"", "menu\n\n## First\n\none\n\ntwo"},
      {"article", "## First\n\none"},  // the first of two matches
      {"#nothing", "menu\n\n## First\n\none\n\ntwo"},
      {"p >", "menu\n\n## First\n\none\n\ntwo"},  // unparsable: the body
  };
  for (const auto& c : cases) EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/page", c.selector), c.want);
  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/page");
  EXPECT_EQ(reqs[0].header("User-Agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(reqs[0].header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(reqs[0].header("Accept-Language"), "en-US,en;q=0.9");
}

TEST(WebFetch, StatusesAndContentTypesAreNotLookedAt) {
  ScriptedServer srv;
  srv.enqueue("/missing", html(404, "<h1>Not Found</h1><p>gone</p>"));
  // Plain text goes through the HTML parser too: its newlines shrink to one space and the
  // asterisks are escaped.
  srv.enqueue("/plain", Reply::text(200, "just *text*\n\n\n\n\nmore"));
  srv.enqueue("/json", Reply::json(500, R"({"a": [1]})"));
  // Text in a pre element keeps its line breaks, so the five newlines reach the blank-line step
  // and leave it as two, even inside a code block.
  srv.enqueue("/blank", html(200, "<pre>a\n\n\n\n\nb</pre>"));
  EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/missing", ""), "# Not Found\n\ngone");
  EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/plain", ""), "just \\*text\\* more");
  EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/json", ""), "{\"a\": \\[1\\]}");
  // Four blank lines in a row come out as one.
  EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/blank", ""), "```\na\n\nb\n```");
}

TEST(WebFetch, Redirects) {
  ScriptedServer srv;
  srv.enqueue("/start", redirect(302, "/next?x=1"));
  // A relative reference: it replaces the last segment of /next and drops the query x=1, which
  // gives /final.
  srv.enqueue("/next", redirect(301, "final"));
  srv.enqueue("/final", html(200, "<p>arrived</p>"));
  std::vector<std::string> asked;
  // Records what the rule is asked. The starting address is not in the list, because only redirect
  // targets are put to the rule, and they arrive already resolved to full URLs.
  FollowRule any = [&](runtime::ToolContext*, const std::string& url) {
    asked.push_back(url);
    return true;
  };
  EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/start", "", any), "arrived");
  EXPECT_EQ(asked, (std::vector<std::string>{srv.base_url() + "/next?x=1", srv.base_url() + "/final"}));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].query, "x=1");

  // Eleven hops are one too many.
  srv.clear_requests();
  // Every answer points back to the same path, so only the hop limit can end this fetch.
  srv.set_handler([&](const testsupport::RecordedRequest&) { return redirect(307, srv.base_url() + "/again"); });
  EXPECT_EQ(run_web_fetch(Context(), srv.base_url() + "/again", "", any),
            "error fetching URL: stopped after 10 redirects");
  // The first request and ten followed redirects make eleven; the eleventh answer is the one not
  // followed.
  EXPECT_EQ(srv.request_count(), 11u);
}

// A redirect is followed only where the rules let WebFetch go without
// asking: a page on an allowed host cannot send the fetch to another host.
TEST(WebFetch, RedirectsTheRulesDoNotAllowAreNamedNotFollowed) {
  ScriptedServer srv;
  // A second loopback address with the server's own port, taken from after the last colon, so the
  // two addresses differ in the host alone.
  const std::string other = "http://127.0.0.2:" + srv.base_url().substr(srv.base_url().rfind(':') + 1);
  // `want` is only the start of the expected text, which lets some rows leave out the long
  // explanation.
  struct Case {
    std::string name, location;
    bool has_rule;
    std::string want;
  } cases[] = {
      {"another host", other + "/steal?k=1", true,
       "redirected to " + other +
           "/steal?k=1 (HTTP 302); not followed: the permission rules do not allow fetching "
           "that URL without asking. Call WebFetch with that URL to fetch it."},
      {"user info is not repeated", "http://u:pw@127.0.0.2:1/x", true, "redirected to http://127.0.0.2:1/x (HTTP 302)"},
      {"no rule at all", "/same", false, "redirected to " + srv.base_url() + "/same (HTTP 302); not followed: "},
      {"the same host", "/same", true, "arrived"},
  };
  // The slash after the base closes the port number. Without it, a base ending in :80 would also
  // match :8080.
  FollowRule same_host = [&](runtime::ToolContext*, const std::string& url) {
    return url.starts_with(srv.base_url() + "/");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request counts below are per case, so the record starts empty each time.
    srv.clear_requests();
    srv.enqueue("/start", redirect(302, c.location));
    srv.enqueue("/same", html(200, "<p>arrived</p>"));
    std::string got = run_web_fetch(Context(), srv.base_url() + "/start", "", c.has_rule ? same_host : FollowRule{});
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // A followed redirect makes two requests, a refused one only the request for /start.
    EXPECT_EQ(srv.request_count(), c.want == "arrived" ? 2u : 1u) << "nothing fetched from the target";
  }
}

TEST(WebFetch, OnlyHttpAndHttpsAreFetched) {
  ScriptedServer srv;
  // No rule is passed, yet the answer speaks of the scheme and not of permissions, because a
  // refused scheme never gets as far as the rule.
  srv.enqueue("/to-file", redirect(302, "file:///etc/passwd"));
  // The scheme is matched and reported in lower case, hence "ftp" in the expected text.
  srv.enqueue("/to-ftp", redirect(302, "FTP://127.0.0.1/x"));
  std::string to_file = run_web_fetch(Context(), srv.base_url() + "/to-file", "");
  EXPECT_TRUE(to_file.starts_with("error fetching URL: redirect to ")) << to_file;
  EXPECT_NE(to_file.find("unsupported protocol scheme \"file\""), std::string::npos) << to_file;
  // A password file normally has an entry starting with "root:", so finding it would mean the
  // local file had been read.
  EXPECT_EQ(to_file.find("root:"), std::string::npos);
  std::string to_ftp = run_web_fetch(Context(), srv.base_url() + "/to-ftp", "");
  EXPECT_NE(to_ftp.find("unsupported protocol scheme \"ftp\""), std::string::npos) << to_ftp;
  // One request for each redirecting page and none for the targets.
  EXPECT_EQ(srv.request_count(), 2u);

  struct Case {
    std::string url, want;
  };
  // Control characters are looked for before the scheme, so the last address gets the "building
  // request" text although http is accepted. An address without a colon, like the empty one, has
  // no scheme to name.
  const std::vector<Case> cases = {
      {"file:///etc/passwd",
       "error fetching URL: unsupported protocol scheme \"file\" (only http and https are fetched)"},
      {"gopher://x", "error fetching URL: unsupported protocol scheme \"gopher\" (only http and https are fetched)"},
      {"example.com/page", "error fetching URL: unsupported protocol scheme \"\""},
      {"", "error fetching URL: unsupported protocol scheme \"\""},
      {"http://x/\n", "error building request: parse \"http://x/\\n\": invalid control character in URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_web_fetch(Context(), c.url, ""), c.want) << c.url;
  // An upper-case scheme is still http.
  srv.enqueue("/upper", html(200, "<p>ok</p>"));
  std::string upper = srv.base_url().replace(0, 4, "HTTP") + "/upper";
  EXPECT_EQ(run_web_fetch(Context(), upper, ""), "ok");
}

TEST(WebFetch, FailuresAndTheCap) {
  std::string refused =
      run_web_fetch(Context(), "http://127.0.0.1:" + std::to_string(ScriptedServer::unused_port()) + "/", "");
  // Only the prefix is compared; what follows comes from the failed connection.
  EXPECT_TRUE(refused.starts_with("error fetching URL: ")) << refused;

  ScriptedServer srv;
  std::string big;
  // Each paragraph becomes "word" and a blank line, 6 bytes, so the page gives about 120,000
  // bytes, well over the cap.
  for (int i = 0; i < 20000; i++) big += "<p>word</p>";
  srv.enqueue("/big", html(200, big));
  std::string got = run_web_fetch(Context(), srv.base_url() + "/big", "");
  EXPECT_EQ(got.size(), kMaxToolOutput + std::string("\n... (truncated at 50000 bytes)").size());
  // 8,333 whole paragraphs take 49,998 bytes, which leaves 2 for the next word: the text breaks
  // off at "wo".
  EXPECT_TRUE(got.ends_with("word\n\nwo\n... (truncated at 50000 bytes)"));

  // A body cut off after the head fails while reading.
  srv.enqueue("/cut", Reply::stream({"<p>partial"}, "text/html").truncated());
  // The status and headers do arrive, so the failure is reported as one of parsing and not of
  // fetching.
  std::string cut = run_web_fetch(Context(), srv.base_url() + "/cut", "");
  EXPECT_TRUE(cut.starts_with("error parsing HTML: ")) << cut;
}

TEST(WebTools, ThroughTheTools) {
  auto tools = make_web_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->name(), "WebFetch");
  EXPECT_EQ(tools[1]->name(), "html_to_markdown");
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "call-1");
  ScriptedServer srv;
  // Queued without a path, since the URL passed below is the bare server address.
  srv.enqueue(html(200, kPage));
  auto fetched = tools[0]->run(tc, {{"url", srv.base_url()}, {"selector", "article"}});
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched->value("content", ""), "## First\n\none");
  // html_to_markdown returns the converter's text unchanged.
  auto md = tools[1]->run(tc, {{"html", "<ul><li>a</li><li><b>b</b></li></ul>"}});
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->value("markdown", ""), "- a\n- **b**");
  auto decl = tools[0]->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  // The selector is declared optional and so is not listed.
  EXPECT_EQ(decl->parameters->required, std::vector<std::string>{"url"});
}

// A cancelled turn ends the request of every web tool at once, against a
// server that never answers: the tool gives its usual failure text for a
// cancelled exchange and the server sees its connection closed.
TEST(WebTools, CancellingTheTurnEndsTheRequest) {
  struct Case {
    const char* name;
    // A factory and not a finished tool, because the search tools take the server's address when
    // they are made and each case starts its own server.
    std::function<std::shared_ptr<runtime::Tool>(const std::string& base)> make;
    nlohmann::json args;  // "url" is filled in with the server's address when present
    const char* key;      // of the result's text
    const char* want_prefix;
    const char* want_suffix;
  };
  const std::vector<Case> cases = {
      {"WebFetch",
       [](const std::string&) { return make_web_tools()[0]; },
       {{"url", ""}},
       "content",
       "error fetching URL: ",
       "context canceled"},
      {"DuckDuckGo",
       [](const std::string& base) { return make_ddg_tools(SearchEndpoints{.ddg = base})[0]; },
       {{"query", "q"}},
       "results",
       "error fetching results: ",
       "context canceled"},
      {"SerpAPI",
       [](const std::string& base) { return make_serpapi_tools("serp-key", SearchEndpoints{.serpapi = base})[0]; },
       {{"query", "q"}},
       "results",
       "error calling SerpAPI: ",
       "context canceled"},
      {"Serper",
       [](const std::string& base) { return make_serper_tools("serper-key", SearchEndpoints{.serper = base})[0]; },
       {{"query", "q"}},
       "results",
       "error calling Serper: ",
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the connection count below to this one tool.
    testsupport::SilentServer srv;
    auto tool = c.make(srv.base_url());
    nlohmann::json args = c.args;
    // Only WebFetch takes its address as an argument; the search tools already have it from their
    // endpoints.
    if (args.contains("url")) args["url"] = srv.base_url() + "/page";
    auto [ctx, cancel] = with_cancel(Context());
    runtime::InvocationContext inv;
    inv.ctx = ctx;
    runtime::ToolContext tc(inv, "call-1");
    // The cancel function is copied into the thread, while the server is held by reference; the
    // join below keeps it alive long enough.
    std::thread canceller([&srv, c2 = cancel] {
      // Once the request is on the wire, the user interrupts the turn.
      (void)srv.wait_received("\r\n\r\n");
      c2();
    });
    auto r = tool->run(tc, args);
    // Comes before the assertions, since a fatal one would leave the function with the thread
    // still joinable, which ends the process.
    canceller.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string text = r->value(c.key, "");
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_TRUE(text.ends_with(c.want_suffix)) << text;
    // The key given to the SerpAPI tool must not reach the model through an error text.
    EXPECT_EQ(text.find("serp-key"), std::string::npos) << text;
    EXPECT_TRUE(srv.wait_closed(1)) << "the connection was left open";
    // A single connection shows that the cancelled request was not tried again on a new one.
    EXPECT_EQ(srv.accepted(), 1u);
  }
}

}  // namespace
}  // namespace ruvak::tools
