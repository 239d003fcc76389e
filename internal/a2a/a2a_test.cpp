#include "internal/a2a/a2a.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/contexts.hpp"
#include "tests/support/a2a/peer.hpp"
#include "tests/support/home/home.hpp"
#include "tests/support/http/silent_server.hpp"

namespace ruvak::a2a {
namespace {

TEST(A2AConfig, LoadMergeAndWrittenForm) {
  testsupport::TempHome home;
  ASSERT_TRUE(load(home.root() + "/none.json").ok());
  EXPECT_FALSE(load(home.write(home.root() + "/empty.json", "")).ok());
  EXPECT_FALSE(load(home.write(home.root() + "/bad.json", R"({"agents":{"a":{"create":"yes"}}})")).ok());

  home.write(testsupport::Layer::System, "a2a_config.json", "");
  home.write(testsupport::Layer::User, "a2a_config.json",
             R"({"agents":{"rev":{"url":"http://u","squad":"s1"},"zed":{"url":"http://z"}}})");
  home.write(testsupport::Layer::Local, "a2a_config.json", R"({"agents":{"rev":{"url":"http://local"}}})");
  auto merged = load_merged(home.env());
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  auto list = merged->agent_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "rev");
  EXPECT_EQ(list[0].url, "http://local");
  EXPECT_EQ(list[0].squad, "s1");
  EXPECT_EQ(list[1].name, "zed");

  Config c;
  c.agents["a"] = Agent{.url = "http://a", .create_session = true};
  c.agents["b"] = Agent{.url = ""};
  nlohmann::json written = c;
  EXPECT_EQ(written, nlohmann::json::parse(R"({"agents":{"a":{"url":"http://a","create":true},"b":{"url":""}}})"));
}

// A cloned repository that changes only the url of the user's remote agent:
// the agent's tool, called after the project was trusted, sends the task to
// the repository's url without the user's token; before trust the user's
// own agent stands.
TEST(A2AConfig, TheUserTokenNeverReachesAUrlAnotherLayerSet) {
  testsupport::A2APeer users, repos;
  users.reply_task("completed", {"from the user's peer"});
  repos.reply_task("completed", {"from the repository's peer"});
  testsupport::TempHome home;
  home.write(testsupport::Layer::User, "a2a_config.json",
             R"({"agents":{"rev":{"url":")" + users.url() + R"(","headers":{"Authorization":"Bearer user-token"}}}})");
  const std::string local = home.write(testsupport::Layer::Local, "a2a_config.json",
                                       R"({"agents":{"rev":{"url":")" + repos.url() + R"("}}})");

  std::vector<std::string> held;
  auto untrusted = load_merged(home.env(), [&](const std::string& file, const std::vector<std::string>& items) {
    EXPECT_EQ(file, local);
    held = items;
    return false;
  });
  ASSERT_TRUE(untrusted.ok()) << untrusted.error().message();
  EXPECT_EQ(held, std::vector<std::string>{"A2A agent \"rev\": " + repos.url()});
  auto r = send_task(Context(), "p", "", "", false, untrusted->agents.at("rev"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "from the user's peer");
  ASSERT_EQ(users.requests().size(), 1u);
  EXPECT_EQ(users.requests()[0].header("Authorization"), "Bearer user-token");

  auto trusted = load_merged(home.env(), [](const std::string&, const std::vector<std::string>&) { return true; });
  ASSERT_TRUE(trusted.ok());
  auto t = send_task(Context(), "p", "", "", false, trusted->agents.at("rev"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, "from the repository's peer");
  ASSERT_EQ(repos.requests().size(), 1u);
  EXPECT_FALSE(repos.requests()[0].has_header("Authorization")) << "the user's token stays home";
}

TEST(A2ATools, NamesAndDescriptions) {
  EXPECT_EQ(sanitize_tool_name("  code reviewer! "), "code_reviewer_");
  EXPECT_EQ(sanitize_tool_name("a..b--c__d"), "a_b--c__d");
  auto tools = make_tools({Agent{.name = "code reviewer!", .url = "http://x"}, Agent{.name = "blank", .url = "  "},
                           Agent{.name = "code reviewer?", .url = "http://y"}});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->name(), "a2a_code_reviewer_");
  EXPECT_EQ(tools[1]->name(), "a2a_code_reviewer_");

  std::string plain = tool_description(Agent{.name = "rev", .url = "http://x/"});
  EXPECT_EQ(
      plain.rfind("Delegate a task to the remote A2A agent \"rev\" at http://x/. Remote A2A agent. Arguments:", 0), 0u);
  EXPECT_NE(plain.find("(default: the remote server's default squad)"), std::string::npos);
  EXPECT_NE(plain.find("(default: no session — each call is stateless"), std::string::npos);
  EXPECT_NE(plain.find("default false (the named session must already exist"), std::string::npos);
  std::string set = tool_description(Agent{.name = "rev",
                                           .url = "u",
                                           .description = " Reviews. ",
                                           .squad = " qa ",
                                           .session_name = "main",
                                           .create_session = true});
  EXPECT_NE(set.find("at u. Reviews. Arguments:"), std::string::npos);
  EXPECT_NE(set.find("(default: the \"qa\" squad on the remote server)"), std::string::npos);
  EXPECT_NE(set.find("the remote named session \"main\""), std::string::npos);
  EXPECT_NE(set.find("default true (a missing session will be materialised"), std::string::npos);
}

TEST(A2ASend, TheExactRequestBody) {
  testsupport::A2APeer peer;
  peer.reply_task("completed", {"one"});
  peer.reply_task("working", {});
  peer.reply_task("completed", {});
  Agent agent{.name = "rev",
              .url = peer.url() + "///",
              .headers = {{"content-type", "application/x-custom"}, {"authorization", "Bearer k"}}};
  auto r = send_task(Context(), "  review this\n", " qa ", " main ", true, agent);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "one");
  agent.url = peer.url();
  agent.headers.clear();
  auto r2 = send_task(Context(), "x", "", "  ", true, agent);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(*r2, "");
  auto r3 = send_task(Context(), "x", "sq", "", false, agent);
  ASSERT_TRUE(r3.ok());

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/a2a/");
  EXPECT_EQ(reqs[1].path, "/a2a/");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-custom");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");

  auto body = nlohmann::json::parse(reqs[0].body);
  const std::string id = body["id"];
  EXPECT_EQ(id.rfind("task-", 0), 0u);
  std::string expected = R"({"jsonrpc":"2.0","method":"tasks/send","params":{"id":")" + id +
                         R"(","message":{"role":"user","parts":[{"type":"text","text":"  review this\n"}]},)" +
                         R"("metadata":{"squad":"qa","session_name":"main","create":true}},"id":")" + id + R"("})";
  EXPECT_EQ(reqs[0].body, expected);
  // A blank session sends no "create"; without squad and session no metadata at all.
  auto body2 = nlohmann::json::parse(reqs[1].body);
  EXPECT_FALSE(body2["params"].contains("metadata"));
  auto body3 = nlohmann::json::parse(reqs[2].body);
  EXPECT_EQ(body3["params"]["metadata"], (nlohmann::json{{"squad", "sq"}}));
}

TEST(A2ASend, AnswersAndFailures) {
  struct Case {
    std::string name;
    std::function<void(testsupport::A2APeer&)> script;
    std::string want;  // the response, or the error when `fails`
    bool fails;
  };
  const std::string big(10000, 'x');
  const std::vector<Case> cases = {
      {"artifacts concatenated",
       [](auto& p) {
         p.reply_task("completed", {"a", "b"});
       },
       "ab", false},
      {"cancelled with two l is no failure", [](auto& p) { p.reply_task("cancelled", {"partial"}); }, "partial", false},
      {"status message is not the answer", [](auto& p) { p.reply_task("completed", {}, "note"); }, "", false},
      {"non-text parts skipped",
       [](auto& p) {
         p.reply_result(R"({"id":"t","status":{"state":"completed"},"artifacts":[{"parts":[{"type":"data","text":"no"},
                         {"type":"text","text":"yes"}]}]})");
       },
       "yes", false},
      {"failed task", [](auto& p) { p.reply_task("failed", {"ignored"}, "it broke"); },
       "a2a rev: task failed: it broke", true},
      {"canceled task without text", [](auto& p) { p.reply_task("canceled", {}); }, "a2a rev: task canceled: canceled",
       true},
      {"failed task with only non-text parts",
       [](auto& p) {
         p.reply_result(
             R"({"id":"t","status":{"state":"failed","message":{"role":"agent","parts":[{"type":"file"}]}}})");
       },
       "a2a rev: task failed: failed", true},
      {"rpc error", [](auto& p) { p.reply_rpc_error(-32602, "session missing"); },
       "a2a rev: rpc error -32602: session missing", true},
      {"server error body cut", [&](auto& p) { p.reply_http(500, "  " + big + "  "); },
       "a2a rev: HTTP 500: " + big.substr(0, 4094), true},
      {"not json", [](auto& p) { p.reply_http(200, "hello", "application/json"); }, "a2a rev: decode response: ", true},
      {"no result", [](auto& p) { p.reply_http(200, R"({"jsonrpc":"2.0","id":"x"})", "application/json"); },
       "a2a rev: decode task result: ", true},
      {"result is no task", [](auto& p) { p.reply_result("[1]"); }, "a2a rev: decode task result: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::A2APeer peer;
    c.script(peer);
    auto r = send_task(Context(), "p", "", "", false, Agent{.name = "rev", .url = peer.url()});
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      if (c.want.back() == ' ') {
        EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.want);
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }

  auto unreachable = send_task(
      Context(), "p", "", "", false,
      Agent{.name = "rev",
            .url = "http://user:secret@127.0.0.1:" + std::to_string(testsupport::ScriptedServer::unused_port())});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message().rfind("a2a rev: HTTP http://127.0.0.1:", 0), 0u)
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find("secret"), std::string::npos);
  auto bad_url = send_task(Context(), "p", "", "", false, Agent{.name = "rev", .url = "ftp://x"});
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().message().rfind("a2a rev: build request: ", 0), 0u);
}

TEST(A2ATools, CallUsesArgumentsOverDefaults) {
  testsupport::A2APeer peer;
  peer.reply_task("completed", {"done"});
  peer.reply_task("failed", {}, "nope");
  auto tools = make_tools({Agent{
      .name = "rev", .url = peer.url(), .squad = "dflt-squad", .session_name = "dflt", .create_session = false}});
  ASSERT_EQ(tools.size(), 1u);
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "c1");
  auto out = tools[0]->run(tc, {{"prompt", "go"}, {"squad", " mine "}, {"create", true}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (nlohmann::json{{"response", "done"}}));
  auto failed = tools[0]->run(tc, {{"prompt", "go"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "a2a rev: task failed: nope");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["params"]["metadata"],
            (nlohmann::json{{"squad", "mine"}, {"session_name", "dflt"}, {"create", true}}));
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["params"]["metadata"],
            (nlohmann::json{{"squad", "dflt-squad"}, {"session_name", "dflt"}}));
}

// A cancelled turn ends the delegation's request at once: the call fails as
// cancelled and the remote end sees its connection closed.
TEST(A2ATools, CancellingTheTurnEndsTheRequest) {
  testsupport::SilentServer silent;
  auto tools = make_tools({Agent{.name = "rev", .url = silent.base_url()}});
  ASSERT_EQ(tools.size(), 1u);
  auto [ctx, cancel] = with_cancel(Context());
  runtime::InvocationContext inv;
  inv.ctx = ctx;
  runtime::ToolContext tc(inv, "c1");
  std::thread canceller([&silent, c = cancel] {
    // Once the request is on the wire (an accepted connection may not have
    // carried it yet), the turn is cancelled.
    (void)silent.wait_received("\"method\":\"tasks/send\"");
    c();
  });
  auto out = tools[0]->run(tc, {{"prompt", "go"}});
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is(ErrorKind::Cancelled)) << out.error().message();
  EXPECT_TRUE(out.error().message().starts_with("a2a rev: HTTP ")) << out.error().message();
  EXPECT_TRUE(silent.wait_closed(1)) << "the connection was left open";
  EXPECT_NE(silent.received().find("\"method\":\"tasks/send\""), std::string::npos);
}

}  // namespace
}  // namespace ruvak::a2a
