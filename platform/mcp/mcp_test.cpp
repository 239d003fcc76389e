/*
 * Runs the client against three kinds of server: shell scripts over standard input and output, the
 * npm test servers under node, and a scripted HTTP peer. The shell scripts share one handshake and
 * log the lines they read to "seen" in a TempDir, which the tests read back to check what the
 * client sent. Their replies carry fixed ids, so the number and order of requests in a test must
 * match its script: initialize takes id 1 and the first call after it id 2. The node tests skip
 * themselves when the servers or node are not found.
 */
#include "platform/mcp/mcp.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/http/server.hpp"
#include "tests/support/mcp/servers.hpp"

namespace ruvak::mcp {
namespace {

namespace stdfs = std::filesystem;

using testsupport::EverythingHttp;
using testsupport::mcp_server_js;

// Both server scripts and the node program must be there, even for a test that uses just one of
// the servers.
bool have_node_servers() {
  return stdfs::exists(mcp_server_js("server-everything")) && stdfs::exists(mcp_server_js("server-filesystem")) &&
         proc::look_path("node").ok();
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper and the test would run on.
#define REQUIRE_NODE_SERVERS()                              \
  if (!have_node_servers())                                 \
  GTEST_SKIP() << "the npm test servers are not installed " \
                  "(scripts/setup --tests)"

// A directory of its own for one test or case, removed with its contents at the end of the scope.
// Declare it before the session: locals are destroyed in reverse order, so the session closes its
// server before the directory goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "mcp-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs the string's own writable
    // buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    stdfs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Gives an empty string when the file does not exist yet, which lets tests poll for a log the
// script has still to create.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server made of a shell script: it answers the handshake, then does what
// `after_handshake` says with the requests that follow. Every line it reads
// is appended to "seen" in the directory.
constexpr const char* kHandshake =
    R"(read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"scripted"}}}'
read l; echo "$l" >> "$dir/seen"
)";

TransportPtr scripted(const TempDir& dir, const std::string& after_handshake) {
  // The dir assignment comes first because both the handshake and the test's own part write to
  // "$dir/seen".
  std::string script = std::string("dir=") + dir.path() + "\n" + kHandshake + after_handshake;
  return command_transport(proc::shell(script));
}

TEST(McpStdio, ScriptedServersThatMisbehaveGiveErrors) {
  struct Case {
    std::string name;
    std::string script;  // after the handshake; the next request has id 2
    std::string want;    // part of the error text
    ErrorKind kind;
  };
  // Most scripts end in cat, which keeps the process alive and reading, so the failure comes from
  // the line sent and not from an exit. The child left sleeping holds the output pipe open, so
  // there the client cannot rely on end of file and has to notice the exit itself.
  const std::vector<Case> cases = {
      {"garbage line", "read l; echo 'this is not json'; cat >/dev/null", "invalid message from server",
       ErrorKind::Closed},
      {"json that is no message", "read l; echo '[1,2]'; cat >/dev/null", "invalid message from server",
       ErrorKind::Closed},
      {"exits mid-call", "read l; echo 'dying' >&2; exit 3", "standard error: dying", ErrorKind::Closed},
      // The server is gone, but a child of its own still holds the output.
      {"exits leaving a child on the output", "read l; sleep 30 & exit 0", "exited: exit status 0", ErrorKind::Closed},
      {"rpc error",
       R"(read l; echo '{"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad args"}}'; cat >/dev/null)",
       "mcp: tools/call: rpc error -32602: bad args", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto t = scripted(dir, c.script);
    // The shared handshake is well formed in each case, so connect must succeed and the fault
    // shows only in the call that follows.
    auto s = ClientSession::connect(Context(), *t);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->server_info().value("name", ""), "scripted");
    auto r = (*s)->call_tool(Context(), "x", nlohmann::json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // A broken channel gives Closed, while an rpc error is a proper answer and has kind Other.
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
    if (c.kind == ErrorKind::Closed) {
      EXPECT_TRUE((*s)->closed());
      // Later requests fail at once as well.
      auto again = (*s)->list_tools(Context());
      // The script has no reply for a second request, so this one can only end because the
      // connection already knows it is closed.
      ASSERT_FALSE(again.ok());
      EXPECT_TRUE(again.error().is(ErrorKind::Closed));
    }
  }
}

TEST(McpStdio, HandshakeAndAnswersToServerRequests) {
  TempDir dir;
  // Before it answers the call, the server pings us and asks for something
  // a client need not support; our two answers land in "seen".
  auto t = scripted(dir, R"(read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":"p-1","method":"ping"}'
read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}}'
read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}}'
echo '{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"one"},{"type":"image","data":"AA=="},{"type":"text","text":"two"}],"isError":true}}'
cat >/dev/null
)");
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto r = (*s)->call_tool(Context(), "echo", {{"message", "hi"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->is_error);
  // The image part between the two texts is left out and adds no blank line.
  EXPECT_EQ(r->text(), "one\ntwo");
  ASSERT_TRUE((*s)->close().ok());

  // The log is complete by now: the script writes its fifth line before it sends the result that
  // call_tool waited for.
  std::vector<nlohmann::json> seen;
  std::istringstream lines(read_text(dir.file("seen")));
  for (std::string line; std::getline(lines, line);) seen.push_back(nlohmann::json::parse(line));
  // Five lines: initialize, the initialized notification, the tool call, and the replies to the
  // ping and to the sampling request.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]["method"], "initialize");
  EXPECT_EQ(seen[0]["params"]["protocolVersion"], kProtocolVersion);
  EXPECT_EQ(seen[1]["method"], "notifications/initialized");
  EXPECT_FALSE(seen[1].contains("id"));
  EXPECT_EQ(seen[2]["method"], "tools/call");
  EXPECT_EQ(seen[2]["params"], (nlohmann::json{{"name", "echo"}, {"arguments", {{"message", "hi"}}}}));
  // The string id "p-1" comes back as a string; the next reply must likewise carry the number 7.
  EXPECT_EQ(seen[3], (nlohmann::json{{"jsonrpc", "2.0"}, {"id", "p-1"}, {"result", nlohmann::json::object()}}));
  EXPECT_EQ(seen[4]["id"], 7);
  EXPECT_EQ(seen[4]["error"]["code"], kMethodNotFound);
}

// Four requests in two listings. Ids 2 and 3 are the pages of the first, ended by a page without a
// cursor; ids 4 and 5 belong to the second, where both pages hand out "same".
TEST(McpStdio, ToolListFollowsPagesAndStopsOnARepeatedCursor) {
  TempDir dir;
  auto t = scripted(dir, R"(read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a","description":"first","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}}}],"nextCursor":"c1"}}'
read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"b"}]}}'
read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":4,"result":{"tools":[],"nextCursor":"same"}}'
read l; echo "$l" >> "$dir/seen"
echo '{"jsonrpc":"2.0","id":5,"result":{"tools":[],"nextCursor":"same"}}'
cat >/dev/null
)");
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto tools = (*s)->list_tools(Context());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[0].description, "first");
  EXPECT_EQ((*tools)[0].input_schema["properties"]["x"]["type"], "string");
  EXPECT_EQ((*tools)[1].name, "b");
  // Tool "b" was sent with a name only, so its schema is the default that list_tools fills in.
  EXPECT_EQ((*tools)[1].input_schema, (nlohmann::json{{"type", "object"}}));
  auto seen = read_text(dir.file("seen"));
  // Matches the raw text, so it relies on the client writing compact JSON without blanks.
  EXPECT_NE(seen.find(R"("params":{"cursor":"c1"})"), std::string::npos) << seen;

  // Cursors are remembered per listing. "same" is accepted after the first page and refused after
  // the second, so the loop stops after two requests.
  auto looping = (*s)->list_tools(Context());
  ASSERT_FALSE(looping.ok());
  EXPECT_NE(looping.error().message().find("repeats a page cursor"), std::string::npos);
}

TEST(McpStdio, CancelledCallTellsTheServer) {
  TempDir dir;
  // The script logs the call but never answers it, so only the cancel can end the wait. The next
  // read logs the cancellation notice.
  auto t = scripted(dir, R"(read l; echo "$l" >> "$dir/seen"
read l; echo "$l" >> "$dir/seen"
cat >/dev/null
)");
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto [ctx, cancel] = with_cancel(Context());
  // The init-capture copies cancel because C++17 lambdas cannot capture a structured binding by
  // name.
  std::thread canceller([&, c = cancel] {
    // Cancel once the call has reached the server.
    while (read_text(dir.file("seen")).find("tools/call") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto r = (*s)->call_tool(ctx, "slow", nlohmann::json::object());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
  // The notice reaches the server's log line by line.
  std::string seen;
  // call_tool may return before the script has logged the notice, so the file is polled up to 500
  // times at 10 ms, about five seconds.
  for (int i = 0; i < 500 && seen.find("notifications/cancelled") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = read_text(dir.file("seen"));
  }
  std::istringstream lines(seen);
  nlohmann::json last;
  for (std::string line; std::getline(lines, line);) last = nlohmann::json::parse(line);
  EXPECT_EQ(last["method"], "notifications/cancelled");
  // Initialize had id 1 and the initialized notification has none, so the cancelled call is
  // request 2.
  EXPECT_EQ(last["params"]["requestId"], 2);
  // The connection itself is still usable.
  EXPECT_FALSE((*s)->closed());
}

TEST(McpStdio, ProgramThatCannotStart) {
  // Preparing the command starts nothing, so the missing program is reported by connect, before
  // any handshake message.
  auto t = command_transport({.argv = {"/nonexistent/mcp-server"}});
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("mcp: connect"), std::string::npos) << s.error().message();
}

// ---- The published servers ----

TEST(McpServers, EverythingOverStdio) {
  REQUIRE_NODE_SERVERS();
  auto t = command_transport({.argv = {"node", mcp_server_js("server-everything"), "stdio"}});
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto tools = (*s)->list_tools(Context());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  bool has_echo = false;
  // Looks for one known tool instead of comparing the whole list, which belongs to the installed
  // server.
  for (const auto& tool : *tools) has_echo |= tool.name == "echo";
  EXPECT_TRUE(has_echo);
  auto r = (*s)->call_tool(Context(), "echo", {{"message", "hello there"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->text(), "Echo: hello there");
  auto bad = (*s)->call_tool(Context(), "no-such-tool", nlohmann::json::object());
  // A server may refuse an unknown tool with an rpc error or with a result marked isError; either
  // is accepted.
  EXPECT_TRUE(!bad.ok() || bad->is_error);
}

TEST(McpServers, FilesystemReadFile) {
  REQUIRE_NODE_SERVERS();
  TempDir dir;
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the server starts.
  std::ofstream(dir.file("note.txt")) << "the note's text\n";
  auto t = command_transport({.argv = {"node", mcp_server_js("server-filesystem"), dir.path()}});
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto r = (*s)->call_tool(Context(), "read_file", {{"path", dir.file("note.txt")}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->is_error) << r->text();
  EXPECT_NE(r->text().find("the note's text"), std::string::npos) << r->text();
  // The path lies outside the directory given to the server. The refusal is a tool error, so the
  // call itself succeeds and is_error is set.
  auto outside = (*s)->call_tool(Context(), "read_file", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside.ok()) << outside.error().message();
  EXPECT_TRUE(outside->is_error);
}

TEST(McpServers, EverythingOverStreamableHttp) {
  REQUIRE_NODE_SERVERS();
  EverythingHttp server;
  ASSERT_TRUE(server.ready());
  auto t = streamable_http_transport({.url = server.url()});
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto tools = (*s)->list_tools(Context());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_FALSE(tools->empty());
  auto r = (*s)->call_tool(Context(), "echo", {{"message", "over http"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text(), "Echo: over http");

  // A long operation cancelled half-way ends the call with the context's error.
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::milliseconds(300));
  // The context ends after 300 ms, long before the operation would finish, so the call has to
  // return without its result.
  auto slow = (*s)->call_tool(ctx, "trigger-long-running-operation", {{"duration", 30}, {"steps", 3}});
  cancel();
  ASSERT_FALSE(slow.ok());
  // The kind tells a timeout from a cancel; cancel() is called only after the call has returned
  // and cannot be the cause.
  EXPECT_TRUE(slow.error().is(ErrorKind::DeadlineExceeded)) << slow.error().message();
  // The session still serves.
  auto again = (*s)->call_tool(Context(), "echo", {{"message", "still here"}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->text(), "Echo: still here");
  EXPECT_TRUE((*s)->close().ok());
}

// ---- The HTTP wire against a scripted peer ----

std::string init_reply(int id) {
  // Doubled braces are fmt's escape for single ones; only the lone {} takes the id. The version
  // differs from kProtocolVersion, so a test can tell whether later headers carry the server's
  // choice or the client's.
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"result":{{"protocolVersion":"2025-03-26","capabilities":{{}},"serverInfo":{{"name":"peer"}}}}}})",
      id);
}

TEST(McpHttp, SessionHeadersStreamsAndANewHandshakeWhenTheSessionIsGone) {
  testsupport::ScriptedServer srv;
  using testsupport::Reply;
  // The peer hands out session "s1", answers the call of "a" in an event
  // stream after a ping and a notification, then forgets "s1": the call of
  // "b" gets a 404 until the client has made a new session ("s2").
  std::atomic<int> inits{0};
  srv.set_handler([&](const testsupport::RecordedRequest& r) -> Reply {
    // Answered before the body is parsed, because json::parse throws on an empty body.
    if (r.method == "DELETE") return Reply::text(200, "", "text/plain");
    auto m = nlohmann::json::parse(r.body);
    if (!m.contains("method")) return Reply::text(202, "", "text/plain");  // an answer of ours
    const std::string method = m["method"];
    if (method == "initialize") {
      // Counts handshakes to name the sessions: the first gets "s1", the one after the 404 gets
      // "s2".
      int n = ++inits;
      return Reply::json(200, init_reply(m["id"].get<int>())).with_header("Mcp-Session-Id", "s" + std::to_string(n));
    }
    // A notification has no id and gets no JSON-RPC answer, only the 202 status.
    if (!m.contains("id")) return Reply::text(202, "", "text/plain");
    // dump gives the id as JSON text, so it can be spliced into the replies below with its type
    // unchanged.
    const std::string id = m["id"].dump();
    if (m["params"]["name"] == "a")
      return Reply::sse(
          {R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})",
           R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
           R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"streamed"}]}})"});
    // Refuses the first try of "b", made under "s1". The client must then repeat the call itself,
    // as the test calls "b" only once.
    if (r.header("Mcp-Session-Id") != "s2") return Reply::json(404, R"({"error":"unknown session"})");
    return Reply::json(200,
                       R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"again"}]}})");
  });

  http::Headers extra;
  extra.add("Authorization", "Bearer tok");
  auto t = streamable_http_transport({.url = srv.base_url() + "/mcp", .headers = extra});
  auto s = ClientSession::connect(Context(), *t);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto first = (*s)->call_tool(Context(), "a", nlohmann::json::object());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->text(), "streamed");
  auto second = (*s)->call_tool(Context(), "b", nlohmann::json::object());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->text(), "again");
  ASSERT_TRUE((*s)->close().ok());

  // Read after close, so that the closing DELETE is among the recorded requests.
  auto reqs = srv.requests();
  // The ping's answer goes out on the side, so it may come before or after
  // the stream ends: find it by its body.
  std::vector<testsupport::RecordedRequest> main;
  bool pong = false;
  for (const auto& r : reqs) {
    // The ping reply is taken out of the list, otherwise the positions checked below would depend
    // on its timing.
    if (r.body.find(R"("id":"srv-1")") != std::string::npos) {
      pong = nlohmann::json::parse(r.body).contains("result");
      EXPECT_EQ(r.header("Mcp-Session-Id"), "s1");
      continue;
    }
    main.push_back(r);
  }
  EXPECT_TRUE(pong);
  // In order: initialize, initialized and the call of "a" in "s1", the call of "b" that gets the
  // 404, then initialize, initialized, "b" again in "s2", and DELETE.
  ASSERT_EQ(main.size(), 8u);
  for (const auto& r : main) {
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }
  EXPECT_EQ(main[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(main[0].header("Content-Type"), "application/json");
  // No session exists and no version is agreed before the first answer, so neither header may be
  // sent.
  EXPECT_FALSE(main[0].has_header("Mcp-Session-Id"));
  EXPECT_FALSE(main[0].has_header("MCP-Protocol-Version"));
  EXPECT_EQ(main[1].header("Mcp-Session-Id"), "s1");
  // The version the server answered with, not the one the client asked for.
  EXPECT_EQ(main[1].header("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(nlohmann::json::parse(main[1].body)["method"], "notifications/initialized");
  EXPECT_EQ(main[3].header("Mcp-Session-Id"), "s1");
  EXPECT_EQ(nlohmann::json::parse(main[4].body)["method"], "initialize");
  // The new handshake must drop the forgotten "s1"; the repeated call then carries "s2".
  EXPECT_FALSE(main[4].has_header("Mcp-Session-Id"));
  EXPECT_EQ(main[6].header("Mcp-Session-Id"), "s2");
  EXPECT_EQ(nlohmann::json::parse(main[6].body)["params"]["name"], "b");
  EXPECT_EQ(main[7].method, "DELETE");
  EXPECT_EQ(main[7].header("Mcp-Session-Id"), "s2");
}

TEST(McpHttp, BrokenAnswersGiveErrors) {
  using testsupport::Reply;
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  // Four ways to fail: an error status, a body that is no JSON, a stream that ends cleanly with
  // only a notification, and one cut off in the middle of an event. For the last, only the method
  // name in the error is checked.
  const std::vector<Case> cases = {
      {"server error", Reply::text(500, "boom", "text/plain"), "mcp: HTTP 500 Internal Server Error: boom"},
      {"garbage body", Reply::json(200, "not json at all"), "invalid message from server"},
      {"stream ends without the answer", Reply::sse({R"({"jsonrpc":"2.0","method":"notifications/progress"})"}),
       "holds no response"},
      {"stream breaks off", Reply::stream({"data: {\"jsonrpc\""}).truncated(), "tools/call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedServer srv;
    // Replies are queued in the order of the requests: the answer to initialize, the 202 for the
    // initialized notification, then the broken reply for the tool call.
    srv.enqueue(Reply::json(200, init_reply(1)));
    srv.enqueue(Reply::text(202, "", "text/plain"));
    srv.enqueue(c.reply);
    auto t = streamable_http_transport({.url = srv.base_url() + "/mcp"});
    auto s = ClientSession::connect(Context(), *t);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto r = (*s)->call_tool(Context(), "a", nlohmann::json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace ruvak::mcp
