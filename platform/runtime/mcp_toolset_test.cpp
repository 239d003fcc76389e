/*
 * Tests the MCP toolset through whole agent turns: a scripted model asks for tool calls, the
 * runner executes them against a server process, and the checks read the tool responses from the
 * events. The servers are a Node program, a missing executable and small shell scripts that answer
 * with fixed JSON-RPC lines. A wrapping transport counts connection attempts, which shows when the
 * toolset reuses a connection and when it opens another.
 */
#include "platform/runtime/mcp_toolset.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/mcp/servers.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::runtime {
namespace {

namespace stdfs = std::filesystem;

const std::string kEverything = testsupport::mcp_server_js("server-everything");

// A transport that counts its connections and records the session each
// connection's context carries, then hands over to a real transport.
class WatchedTransport : public mcp::Transport {
 public:
  explicit WatchedTransport(mcp::TransportPtr inner) : inner_(std::move(inner)) {}
  // Counts before handing over, so attempts that fail are counted too; the test with the
  // unreachable server relies on this.
  Result<std::unique_ptr<mcp::Connection>> connect(const Context& ctx) override {
    ++connects;
    std::lock_guard<std::mutex> l(mu_);
    sessions.push_back(session_id_from(ctx));
    return inner_->connect(ctx);
  }
  std::atomic<int> connects{0};
  std::vector<std::string> sessions;

 private:
  std::mutex mu_;
  mcp::TransportPtr inner_;
};

struct Run {
  std::vector<Event> events;
  std::shared_ptr<testmodel::ScriptedModel> model;
};

// Each call builds a new model, agent, runner and session store, so the toolset is what carries
// over from one turn to the next. The session id need not exist beforehand, since the runner
// creates it.
Result<Run> run_turn(ToolsetPtr toolset, std::vector<testmodel::Reply> script, const std::string& session,
                     const Context& ctx = Context()) {
  Run out;
  out.model = testmodel::ScriptedModel::make(std::move(script));
  RUVAK_ASSIGN(auto agent, make_llm_agent({.name = "lead", .model = out.model, .toolsets = {toolset}}));
  RUVAK_ASSIGN(auto runner, Runner::create({.app_name = "app",
                                            .agent = agent,
                                            .session_service = make_in_memory_session_service(),
                                            .auto_create_session = true}));
  RUVAK_ASSIGN(out.events, runner->run_collect(ctx, "u", session, genai::Content::user_text("go")));
  return out;
}

// Flattens the responses in event order, so the index in the result follows the order in which the
// runtime reported them.
std::vector<nlohmann::json> tool_responses(const std::vector<Event>& events) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    for (const auto* r : e.function_responses()) out.push_back(r->response);
  return out;
}

TEST(McpToolset, TurnCallsAServerToolConnectingOnceInTheAgentsSession) {
  if (!stdfs::exists(kEverything)) GTEST_SKIP() << "server-everything is not installed (scripts/setup --tests)";
  auto transport = std::make_shared<WatchedTransport>(mcp::command_transport({.argv = {"node", kEverything}}));
  auto toolset = make_mcp_toolset("everything", transport);
  EXPECT_EQ(transport->connects, 0);  // built without connecting

  // One model answer with three calls: a plain echo, a sum, and a sum whose argument has the wrong
  // type and which lacks b. The second reply ends the turn.
  auto r = run_turn(toolset,
                    {testmodel::Reply::calls({testmodel::call("echo", {{"message", "ping"}}, "c1"),
                                              testmodel::call("get-sum", {{"a", 2}, {"b", 40}}, "c2"),
                                              testmodel::call("get-sum", {{"a", "x"}}, "c3")}),
                     testmodel::Reply::text("done")},
                    "sess-7");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The model saw the server's tools with their schemas.
  auto reqs = r->model->requests();
  ASSERT_FALSE(reqs.empty());
  ASSERT_TRUE(reqs[0].tools.count("echo"));
  auto echo = tool_from_request(reqs[0], "echo");
  ASSERT_NE(echo, nullptr);
  auto decl = echo->declaration();
  ASSERT_TRUE(decl.has_value());
  EXPECT_EQ(decl->parameters_json_schema["properties"]["message"]["type"], "string");

  auto res = tool_responses(r->events);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0], (nlohmann::json{{"output", "Echo: ping"}}));
  // Looks just for the sum, 2 + 40 = 42, so the server's wording around it may change.
  EXPECT_NE(res[1].dump().find("42"), std::string::npos) << res[1].dump();
  // Arguments the server refuses come back as the tool's error.
  ASSERT_TRUE(res[2].contains("error")) << res[2].dump();

  // Listing for two model requests and running three calls shared a single connection, opened with
  // the id of the session the turn ran in.
  EXPECT_EQ(transport->connects, 1);
  EXPECT_EQ(transport->sessions, std::vector<std::string>{"sess-7"});

  // Once closed, the toolset neither connects nor calls again.
  ASSERT_TRUE(toolset->close().ok());
  auto after = run_turn(
      toolset,
      {testmodel::Reply::calls({testmodel::call("echo", {{"message", "x"}}, "c9")}), testmodel::Reply::text("done")},
      "sess-8");
  ASSERT_TRUE(after.ok()) << after.error().message();
  auto late = tool_responses(after->events);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late[0].contains("error")) << late[0].dump();
  // Still 1 from the first turn: session() refuses a closed toolset before it reaches the
  // transport.
  EXPECT_EQ(transport->connects, 1);
}

TEST(McpToolset, UnreachableServerOffersNoToolsAndIsTriedAgain) {
  auto transport = std::make_shared<WatchedTransport>(mcp::command_transport({.argv = {"/nonexistent/server"}}));
  auto toolset = make_mcp_toolset("broken", transport);
  // The scripted answer is plain text, so the turn makes one model request and therefore one
  // attempt to list the tools.
  auto r = run_turn(toolset, {testmodel::Reply::text("fine without it")}, "s");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->model->requests()[0].tools.empty());
  auto again = run_turn(toolset, {testmodel::Reply::text("still")}, "s");
  ASSERT_TRUE(again.ok());
  // One failed attempt per turn: a failure is not remembered, and the second turn tries again.
  EXPECT_EQ(transport->connects, 2);
}

// The script keeps a start counter in a file, because the two server processes share no memory.
// The first reads 0 and exits after receiving the call; the second reads 1 and answers. The fixed
// ids 1, 2 and 3 stand for initialize, tools/list and tools/call, and the bare read between the
// first two replies swallows the initialized notification, which gets no answer.
TEST(McpToolset, ServerDyingMidCallIsAToolErrorAndTheNextCallReconnects) {
  std::string tmpl = (stdfs::temp_directory_path() / "mcp-toolset-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // The first process dies on the call; the second one answers it.
  const std::string script = "dir=" + dir + R"(
n=$(cat "$dir/count" 2>/dev/null || echo 0); echo $((n+1)) > "$dir/count"
read l; echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s"}}}'
read l
read l; echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":{"type":"object"}}]}}'
read l
if [ "$n" -eq 0 ]; then exit 1; fi
echo '{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"second life"}]}}'
cat >/dev/null
)";
  auto transport = std::make_shared<WatchedTransport>(mcp::command_transport(proc::shell(script)));
  auto toolset = make_mcp_toolset("flaky", transport);
  // The model asks for the same tool twice in separate answers, so the second call starts after
  // the first has failed.
  auto r = run_turn(
      toolset,
      {testmodel::Reply::calls({testmodel::call("t", nlohmann::json::object(), "c1")}),
       testmodel::Reply::calls({testmodel::call("t", nlohmann::json::object(), "c2")}), testmodel::Reply::text("done")},
      "s");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto res = tool_responses(r->events);
  ASSERT_EQ(res.size(), 2u);
  ASSERT_TRUE(res[0].contains("error")) << res[0].dump();
  // The prefix shows that the error arose in the call itself, not in connecting or listing.
  EXPECT_NE(res[0]["error"].get<std::string>().find("mcp: tools/call"), std::string::npos) << res[0].dump();
  EXPECT_EQ(res[1], (nlohmann::json{{"output", "second life"}}));
  // One connection for the process that died and one for its successor.
  EXPECT_EQ(transport->connects, 2);
  ASSERT_TRUE(toolset->close().ok());
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

// The server appends to the file "seen" after it has answered the tool listing, so the file's
// appearance means that the call has arrived. Cancelling at that moment hits a call in flight
// rather than the connection set-up.
TEST(McpToolset, CancelledTurnCancelsTheServersCall) {
  std::string tmpl = (stdfs::temp_directory_path() / "mcp-toolset-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // The server never answers the call; it records what it reads.
  const std::string script = "dir=" + dir + R"(
read l; echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s"}}}'
read l
read l; echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"slow","inputSchema":{"type":"object"}}]}}'
while read l; do echo "$l" >> "$dir/seen"; done
)";
  auto toolset = make_mcp_toolset("slow", mcp::command_transport(proc::shell(script)));
  auto [ctx, cancel] = with_cancel(Context());
  std::thread canceller([&, c = cancel] {
    // Waits up to 2000 × 5 ms, about 10 seconds, and then cancels anyway, so a call that never
    // arrives does not leave the turn without a cancellation.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (stdfs::exists(dir + "/seen", ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c();
  });
  auto r = run_turn(toolset,
                    {testmodel::Reply::calls({testmodel::call("slow", nlohmann::json::object(), "c1")}),
                     testmodel::Reply::text("never")},
                    "s", ctx);
  canceller.join();
  // The turn ends (with the context's error or the tool's), not hangs, and
  // the server is told.
  std::string seen;
  // The script writes in its own process, possibly after the turn has returned, so the file is
  // read again for up to 500 × 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && seen.find("notifications/cancelled") == std::string::npos; ++i) {
    std::ifstream in(dir + "/seen");
    seen.assign(std::istreambuf_iterator<char>(in), {});
    if (seen.find("notifications/cancelled") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(seen.find(R"("method":"tools/call")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("method":"notifications/cancelled","params":{"reason")"), std::string::npos) << seen;
  // Both outcomes are accepted: the run may fail as a whole, or succeed with the cancelled call
  // reported as a tool error.
  if (r.ok()) {
    auto res = tool_responses(r->events);
    ASSERT_FALSE(res.empty());
    EXPECT_TRUE(res[0].contains("error")) << res[0].dump();
  }
  ASSERT_TRUE(toolset->close().ok());
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ruvak::runtime
