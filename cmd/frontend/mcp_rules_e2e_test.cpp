// End-to-end: the built binary with a real MCP server over standard streams
// (the published server-everything), its tools judged by the permission
// rules under the server's name and under the name the model calls them by.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "cmd/frontend/e2e_support.hpp"
#include "internal/compress/statelog.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"
#include "tests/support/mcp/servers.hpp"

namespace ruvak {
namespace {

using namespace std::chrono_literals;

class McpRulesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::mcp_server_js("server-everything")))
      GTEST_SKIP() << "the npm test servers are not installed (scripts/setup --tests)";
    auto d = fs::make_temp_dir("ruvak-e2e-mcp-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    home_ = dir_ + "/home/.ruvak";
    ASSERT_TRUE(fs::mkdir_all(home_ + "/registry/agents/leader").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/work").ok());
    srv_.answer_aside(
        [](const testsupport::RecordedRequest& r) {
          return r.body.find(compress::kStateLogRequestLead) != std::string::npos;
        },
        e2e::text_answer("{}"));
    ASSERT_TRUE(fs::write_file(home_ + "/agents.json", R"({"agents": ["leader"]})").ok());
    mount({"srv"});
    servers({{"srv", ""}});
  }
  void TearDown() override {
    if (!dir_.empty()) (void)fs::remove_all(dir_);
  }

  // The servers of mcp_config.json: name and a value of X that makes its
  // process differ from the others'.
  void servers(const std::vector<std::pair<std::string, std::string>>& list) {
    nlohmann::json cfg = {{"servers", nlohmann::json::object()}};
    for (const auto& [name, x] : list) {
      nlohmann::json s = {{"command", "node"}, {"args", {testsupport::mcp_server_js("server-everything")}}};
      if (!x.empty()) s["env"] = {{"X", x}};
      cfg["servers"][name] = s;
    }
    ASSERT_TRUE(fs::write_file(home_ + "/mcp_config.json", cfg.dump()).ok());
  }
  void mount(const std::vector<std::string>& names) {
    nlohmann::json agent = {{"tools", {"mcp"}}, {"mcp_servers", names}, {"instruction", "You lead."}};
    ASSERT_TRUE(fs::write_file(home_ + "/registry/agents/leader/agent.json", agent.dump()).ok());
  }
  void permissions(const std::string& text) { ASSERT_TRUE(fs::write_file(home_ + "/permissions.json", text).ok()); }

  // One turn in which the model calls get-sum; what the tool gave the model.
  std::string sum_turn(const std::string& input, proc::RunResult* out = nullptr) {
    srv_.clear_requests();
    srv_.enqueue(e2e::tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "sums"}}));
    srv_.enqueue(e2e::tool_answer("get-sum", {{"a", 1}, {"b", 2}}));
    srv_.enqueue(e2e::text_answer("done"));
    proc::Command c;
    c.argv = {e2e::binary(), "add one and two"};
    c.dir = dir_ + "/work";
    c.env = proc::environ_with({{"RUVAK_HOME", home_},
                                {"HOME", dir_ + "/home"},
                                {"RUVAK_SYSTEM_CONFIG_DIR", dir_ + "/sys"},
                                {"RUVAK_AGENTSKILLS_DIR", ""},
                                {"OPENAI_BASE_URL", srv_.base_url()},
                                {"OPENAI_API_KEY", "test-key"},
                                {"RUVAK_PATH_AUGMENT", "0"},
                                {"RUVAK_CONFIG_PATH", ""}});
    proc::RunOptions o;
    o.input = input;
    o.timeout = std::chrono::duration_cast<Duration>(60s);
    auto r = proc::run(Context(), c, o);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    if (out) *out = r;
    auto reqs = srv_.requests();
    if (reqs.empty()) return "";
    auto body = nlohmann::json::parse(reqs.back().body, nullptr, false);
    if (!body.is_object()) return "";
    std::string results;
    for (const auto& m : body.value("messages", nlohmann::json::array()))
      if (m.value("role", "") == "tool") results += m.dump() + "\n";
    return results;
  }

  testsupport::ScriptedServer srv_;
  std::string dir_, home_;
};

constexpr std::string_view kSum = "The sum of 1 and 2 is 3";

TEST_F(McpRulesEndToEnd, EachRuleFormRefusesTheServersToolInBypassMode) {
  struct Case {
    std::string deny;
    bool refused;
  };
  const Case cases[] = {
      {"mcp__srv", true},          {"mcp__srv__*", true},      {"mcp__srv__get-sum", true}, {"get-sum", true},
      {"mcp__SRV__get-sum", true}, {"mcp__other", false},      {"mcp__sr", false},          {"mcp__srv__get", false},
  };
  for (const auto& c : cases) {
    permissions(nlohmann::json{{"defaultMode", "bypassPermissions"}, {"deny", {c.deny}}}.dump());
    const std::string results = sum_turn("");
    if (c.refused) {
      EXPECT_NE(results.find("[DENIED] get-sum: denied by rule"), std::string::npos) << c.deny << ": " << results;
      EXPECT_EQ(results.find(kSum), std::string::npos) << c.deny << ": " << results;
    } else {
      EXPECT_NE(results.find(kSum), std::string::npos) << c.deny << ": " << results;
    }
  }
}

TEST_F(McpRulesEndToEnd, ApprovalsStoredForTheBareNameAndWrittenForTheServer) {
  // An approval an earlier version stored under the name the model sees.
  permissions(R"J({"allow": [{"regex": "^get-sum \\{\"a\":1,\"b\":2\\}$", "reason": "approved"}]})J");
  proc::RunResult run;
  EXPECT_NE(sum_turn("", &run).find(kSum), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Allow always"), std::string::npos) << "no question: " << run.err;

  // Asked without one, answered "Allow always": the rule names the server.
  permissions("{}");
  EXPECT_NE(sum_turn("5\n", &run).find(kSum), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("mcp__srv__get-sum"), std::string::npos) << "the question names the server: " << run.err;
  auto written = fs::read_file(home_ + "/permissions.json");
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find("^mcp__srv__get-sum "), std::string::npos) << *written;
  EXPECT_NE(sum_turn("", &run).find(kSum), std::string::npos) << "allowed by the written rule: " << run.err;

  // The same tool of another server is not covered by it.
  servers({{"other", "2"}});
  mount({"other"});
  EXPECT_NE(sum_turn("", &run).find("[REJECTED BY USER] get-sum"), std::string::npos) << run.err;
}

TEST_F(McpRulesEndToEnd, ToolsTwoServersShareAreToldOnceOnStandardError) {
  servers({{"one", "1"}, {"two", "2"}});
  mount({"two", "one"});
  permissions(R"J({"defaultMode": "bypassPermissions", "deny": ["mcp__two"]})J");
  proc::RunResult run;
  const std::string results = sum_turn("", &run);
  // "one" comes first in the configuration and keeps the names.
  EXPECT_NE(results.find(kSum), std::string::npos) << results;
  size_t lines = 0;
  for (const auto& line : str::split(run.err, "\n")) {
    if (line.find("mcp servers \"one\" and \"two\" both offer the tools ") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("\"get-sum\""), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; the ones of \"one\" are used")) << line;
  }
  EXPECT_EQ(lines, 1u) << run.err;
}

}  // namespace
}  // namespace ruvak
