// Routed turns over squads whose agents mount MCP servers: the published
// test servers over standard streams and over streamable HTTP, shared by
// every squad and kept across a reload, stopped once nothing uses them.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/turn_fixture_test.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "internal/mcp/config.hpp"
#include "internal/mcp/pool.hpp"
#include "tests/support/mcp/servers.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;
using testsupport::EverythingHttp;
using testsupport::mcp_server_js;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(McpTurn, SquadsCallServerToolsAndShareOneProcessAcrossAReload) {
  if (!std::filesystem::exists(mcp_server_js("server-everything")) ||
      !std::filesystem::exists(mcp_server_js("server-filesystem")))
    GTEST_SKIP() << "the npm test servers are not installed (scripts/setup --tests)";
  EverythingHttp http_server;
  ASSERT_TRUE(http_server.ready());

  testing::TurnFixture f;
  const testing::ConfigTree& tree = f.tree;
  const std::string files = tree.root + "/files";
  std::filesystem::create_directories(files);
  std::ofstream(files + "/notes.txt") << "the meeting moved to Thursday\n";
  const std::string starts = tree.root + "/starts";
  // "everything" and "alias" are one transport; the worker names only the alias.
  const std::string stdio = R"({"command": "sh", "args": ["-c", "echo $$ >> )" + starts + R"(; exec node )" +
                            mcp_server_js("server-everything") + R"("]})";
  tree.write("home/mcp_config.json", R"({"servers": {
    "everything": )" + stdio + R"(,
    "alias": )" + stdio + R"(,
    "files": {"command": "node", "args": [")" +
                                         mcp_server_js("server-filesystem") + R"(", ")" + files + R"("]},
    "remote": {"type": "http", "url": ")" +
                                         http_server.url() + R"("}
  }})");
  tree.write("home/agents.json", R"({
    "agents": ["leader", "worker", "caller"],
    "squads": [
      {"name": "system", "leader": "leader", "description": "General work"},
      {"name": "local", "leader": "worker", "description": "Local tools"},
      {"name": "net", "leader": "caller", "description": "Remote tools"}
    ]
  })");
  tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  tree.write("home/registry/agents/worker/agent.json",
             R"({"leader": true, "instruction": "You work.", "tools": ["mcp"], "mcp_servers": [" ALIAS ", "files"]})");
  tree.write("home/registry/agents/caller/agent.json",
             R"({"leader": true, "instruction": "You call.", "tools": ["mcp"], "mcp_servers": ["remote"]})");
  tree.write("home/permissions.json", R"({"allow": ["route_to_squad", "echo", "read_file", "get-sum"]})");

  ASSERT_TRUE(f.start());
  testing::FrontEnd fe{f.mgr.get()};

  // Building the squads started no server.
  EXPECT_TRUE(lines_of(starts).empty());

  // A turn on the local squad: echo over standard streams and read_file.
  f.route_to("local", "files");
  f.model("worker")->push(Reply::calls({testmodel::call("echo", {{"message", "hi"}}, "e1"),
                                        testmodel::call("read_file", {{"path", files + "/notes.txt"}}, "r1")}));
  f.model("worker")->push(Reply::text("It moved to Thursday."));
  auto turn = fe.turn(f.mgr->router_squad(), "when is the meeting?");
  ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
  EXPECT_EQ(turn.text, "It moved to Thursday.");
  auto reqs = f.model("worker")->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The instruction steers the model to the mounted servers.
  ASSERT_TRUE(reqs[0].config.system_instruction.has_value());
  EXPECT_NE(reqs[0].config.system_instruction->text().find("- Mounted MCP servers: alias, files."), std::string::npos);
  std::map<std::string, nlohmann::json> results;
  for (const auto& r : testmodel::function_responses(reqs[1])) results[r.name] = r.response;
  EXPECT_EQ(results["echo"], (nlohmann::json{{"output", "Echo: hi"}}));
  EXPECT_NE(results["read_file"].dump().find("the meeting moved to Thursday"), std::string::npos)
      << results["read_file"].dump();

  // A turn on the other squad: echo over streamable HTTP.
  f.route_to("net", "remote");
  f.model("caller")->push(Reply::calls({testmodel::call("echo", {{"message", "far"}}, "e2")}));
  f.model("caller")->push(Reply::text("done"));
  auto turn2 = fe.turn(f.mgr->router_squad(), "call the remote");
  ASSERT_TRUE(turn2.err.ok()) << turn2.err.error().message();
  auto creqs = f.model("caller")->requests();
  ASSERT_EQ(creqs.size(), 2u);
  auto declared = testmodel::declared_tools(creqs[0]);
  EXPECT_EQ(std::count(declared.begin(), declared.end(), "read_file"), 0);  // not its server
  auto cres = testmodel::function_responses(creqs[1]);
  ASSERT_EQ(cres.size(), 1u);
  EXPECT_EQ(cres[0].response, (nlohmann::json{{"output", "Echo: far"}}));

  // A reload keeps the shared server: the next call reaches the same process.
  auto reloaded = f.mgr->reload(Context(), f.opts);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  testing::FrontEnd fe2{f.mgr.get(), "u1", "s2"};
  f.route_to("local", "again");
  f.model("worker")->push(Reply::calls({testmodel::call("get-sum", {{"a", 1}, {"b", 2}}, "g1")}));
  f.model("worker")->push(Reply::text("3"));
  auto turn3 = fe2.turn(f.mgr->router_squad(), "add");
  ASSERT_TRUE(turn3.err.ok()) << turn3.err.error().message();
  auto started = lines_of(starts);
  ASSERT_EQ(started.size(), 1u);
  const pid_t pid = std::stoi(started[0]);
  EXPECT_EQ(::kill(pid, 0), 0);

  // Once every generation is closed the server process is gone.
  f.close_manager();
  mcp::Server probe;
  probe.command = "sh";
  probe.args = {"-c", "echo $$ >> " + starts + "; exec node " + mcp_server_js("server-everything")};
  EXPECT_EQ(f.infra->mcp_pool->refcount(mcp::transport_key(probe)), 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

// Two servers that offer a tool of one name: the turn runs, the server first
// in configuration order answers the tool, and the clash is told once on
// standard error, naming both servers and the one that answers.
TEST(McpTurn, TwoServersOfferingOneToolNameShareTheTurn) {
  if (!std::filesystem::exists(mcp_server_js("server-everything")))
    GTEST_SKIP() << "the npm test servers are not installed (scripts/setup --tests)";
  testing::TurnFixture f;
  const testing::ConfigTree& tree = f.tree;
  // Each server copies what it is sent to its own file, so the one that ran
  // the call is known.
  auto server = [&](const std::string& name) {
    return R"({"command": "sh", "args": ["-c", "tee -a )" + tree.root + "/" + name + R"(.in | exec node )" +
           mcp_server_js("server-everything") + R"("]})";
  };
  tree.write("home/mcp_config.json",
             R"({"servers": {"beta": )" + server("beta") + R"(, "alpha": )" + server("alpha") + "}}");
  tree.write("home/agents.json", R"({
    "agents": ["leader", "worker"],
    "squads": [
      {"name": "system", "leader": "leader", "description": "General work"},
      {"name": "local", "leader": "worker", "description": "Local tools"}
    ]
  })");
  tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  tree.write("home/registry/agents/worker/agent.json",
             R"({"leader": true, "instruction": "You work.", "tools": ["mcp"], "mcp_servers": ["beta", "alpha"]})");
  tree.write("home/permissions.json", R"({"allow": ["route_to_squad", "echo"]})");
  ASSERT_TRUE(f.start());
  testing::FrontEnd fe{f.mgr.get()};
  ::testing::internal::CaptureStderr();

  for (const char* word : {"one", "two"}) {
    SCOPED_TRACE(word);
    f.route_to("local", "echo");
    f.model("worker")->push(Reply::calls({testmodel::call("echo", {{"message", word}}, "e1")}));
    f.model("worker")->push(Reply::text("echoed"));
    auto turn = fe.turn(f.mgr->router_squad(), "echo it");
    ASSERT_TRUE(turn.err.ok()) << turn.err.error().message();
    EXPECT_EQ(turn.text, "echoed");
    auto reqs = f.model("worker")->requests();
    ASSERT_GE(reqs.size(), 2u);
    auto declared = testmodel::declared_tools(reqs[reqs.size() - 2]);
    EXPECT_EQ(std::count(declared.begin(), declared.end(), "echo"), 1);
    // The session's history holds the earlier turns' results too.
    auto results = testmodel::function_responses(reqs.back());
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().response, (nlohmann::json{{"output", std::string("Echo: ") + word}}));
  }
  auto sent = [&](const std::string& name) {
    std::ifstream in(tree.root + "/" + name + ".in");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(sent("alpha").find(R"("message":"two")"), std::string::npos) << "alpha comes first in the configuration";
  EXPECT_EQ(sent("beta").find("tools/call"), std::string::npos) << sent("beta");
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t reports = 0;
  for (const auto& line : str::split(err, "\n")) {
    if (line.find(R"("echo")") == std::string::npos) continue;
    ++reports;
    EXPECT_TRUE(line.starts_with(R"(mcp servers "alpha" and "beta" both offer the tools )")) << line;
    EXPECT_TRUE(line.ends_with(R"(; the ones of "alpha" are used)")) << line;
  }
  EXPECT_EQ(reports, 1u) << err;
  f.close_manager();
}

}  // namespace
}  // namespace ruvak::agent
