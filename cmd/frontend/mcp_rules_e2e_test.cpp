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
    // The check comes before the directory is made. After a skip in SetUp the test body does not
    // run but TearDown still does, which is why TearDown tests dir_ for empty.
    if (!std::filesystem::exists(testsupport::mcp_server_js("server-everything")))
      GTEST_SKIP() << "the npm test servers are not installed (scripts/setup --tests)";
    auto d = fs::make_temp_dir("ruvak-e2e-mcp-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    home_ = dir_ + "/home/.ruvak";
    ASSERT_TRUE(fs::mkdir_all(home_ + "/registry/agents/leader").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/work").ok());
    // Requests that carry the state log lead get a fixed "{}" reply, so that the answers tool_turn
    // queues stay in step with the turn it scripts.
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
    // Starting from an empty object makes each call replace the configuration: a server left out
    // of the list is gone for the next turn.
    nlohmann::json cfg = {{"servers", nlohmann::json::object()}};
    for (const auto& [name, x] : list) {
      nlohmann::json s = {{"command", "node"}, {"args", {testsupport::mcp_server_js("server-everything")}}};
      // An empty x leaves env out altogether, while {"one", "1"} gives env {"X": "1"}.
      if (!x.empty()) s["env"] = {{"X", x}};
      cfg["servers"][name] = s;
    }
    ASSERT_TRUE(fs::write_file(home_ + "/mcp_config.json", cfg.dump()).ok());
  }
  // Servers that offer the tools named (a small server over standard
  // streams): name -> tool names. Each answers a call with "ran <tool>".
  void named_servers(const std::vector<std::pair<std::string, std::vector<std::string>>>& list) {
    // The script is written below dir_, so TearDown removes it with the rest. Its tool list
    // travels as one argument of JSON text, e.g. ["c"].
    const std::string js = testsupport::write_named_tools_server(dir_);
    ASSERT_FALSE(js.empty());
    nlohmann::json cfg = {{"servers", nlohmann::json::object()}};
    for (const auto& [name, tools] : list)
      cfg["servers"][name] = {{"command", "node"}, {"args", {js, nlohmann::json(tools).dump()}}};
    ASSERT_TRUE(fs::write_file(home_ + "/mcp_config.json", cfg.dump()).ok());
  }
  void mount(const std::vector<std::string>& names) {
    // The names are what the agent asks for and need not be spelled as in mcp_config.json; the
    // odd-name cases depend on that difference.
    nlohmann::json agent = {{"tools", {"mcp"}}, {"mcp_servers", names}, {"instruction", "You lead."}};
    ASSERT_TRUE(fs::write_file(home_ + "/registry/agents/leader/agent.json", agent.dump()).ok());
  }
  void permissions(const std::string& text) { ASSERT_TRUE(fs::write_file(home_ + "/permissions.json", text).ok()); }

  // One turn in which the model calls get-sum; what the tool gave the model.
  std::string sum_turn(const std::string& input, proc::RunResult* out = nullptr) {
    // These arguments are tied to kSum and to the stored regex in the approvals test, which
    // matches the text {"a":1,"b":2}. Change them together.
    return tool_turn("get-sum", {{"a", 1}, {"b", 2}}, input, out);
  }
  // One turn in which the model calls `tool`; what the tool gave the model.
  std::string tool_turn(const std::string& tool, const nlohmann::json& args, const std::string& input,
                        proc::RunResult* out = nullptr) {
    // Several turns share one server within a test, so older requests are dropped first; otherwise
    // the last request read below could belong to an earlier turn.
    srv_.clear_requests();
    // The answers are queued in the order the turn uses them: the routing to a squad, the tool
    // call under test, then the text that ends the turn.
    srv_.enqueue(e2e::tool_answer("route_to_squad", {{"squad", "system"}, {"reason", "tools"}}));
    srv_.enqueue(e2e::tool_answer(tool, args));
    srv_.enqueue(e2e::text_answer("done"));
    proc::Command c;
    c.argv = {e2e::binary(), "add one and two"};
    c.dir = dir_ + "/work";
    c.env = proc::environ_with(e2e::isolated_env(dir_, home_, srv_.base_url()));
    proc::RunOptions o;
    // This is all the program can read as answers to its questions. With an empty string a
    // permission question gets no approval, and the call comes back as rejected.
    o.input = input;
    o.timeout = std::chrono::duration_cast<Duration>(60s);
    auto r = proc::run(Context(), c, o);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // Handed out before the early returns, so a caller can still print standard error when the
    // result is empty.
    if (out) *out = r;
    auto reqs = srv_.requests();
    if (reqs.empty()) return "";
    // With exceptions off, a bad body parses to a discarded value, which the object check turns
    // into an empty result.
    auto body = nlohmann::json::parse(reqs.back().body, nullptr, false);
    if (!body.is_object()) return "";
    // Messages are kept as dumped JSON, so quotes inside a tool's text appear escaped to whoever
    // searches the result.
    std::string results;
    for (const auto& m : body.value("messages", nlohmann::json::array()))
      if (m.value("role", "") == "tool") results += m.dump() + "\n";
    return results;
  }

  testsupport::ScriptedServer srv_;
  std::string dir_, home_;
};

constexpr std::string_view kSum = "The sum of 1 and 2 is 3";

// Bypass mode lets through what no rule denies, so a refusal here can come only from the deny
// rule. The cases expect case to be ignored in the server name, and whole names to be compared:
// mcp__sr and mcp__srv__get are mere prefixes and must not match.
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
    // For the first case this writes {"defaultMode":"bypassPermissions","deny":["mcp__srv"]}.
    permissions(nlohmann::json{{"defaultMode", "bypassPermissions"}, {"deny", {c.deny}}}.dump());
    const std::string results = sum_turn("");
    if (c.refused) {
      EXPECT_NE(results.find("[DENIED] get-sum: denied by rule"), std::string::npos) << c.deny << ": " << results;
      // The denial text alone would not show that the tool's output was held back, so the sum must
      // be missing too.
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
  // The caret and the space after the tool name pin the rule to this one server and tool.
  EXPECT_NE(written->find("^mcp__srv__get-sum "), std::string::npos) << *written;
  // A new process with no input: only the rule saved in the file can let this call through.
  EXPECT_NE(sum_turn("", &run).find(kSum), std::string::npos) << "allowed by the written rule: " << run.err;

  // The same tool of another server is not covered by it.
  servers({{"other", "2"}});
  mount({"other"});
  EXPECT_NE(sum_turn("", &run).find("[REJECTED BY USER] get-sum"), std::string::npos) << run.err;
}

TEST_F(McpRulesEndToEnd, ToolsTwoServersShareAreToldOnceOnStandardError) {
  servers({{"one", "1"}, {"two", "2"}});
  mount({"two", "one"});
  // Denying "two" shows which server answered: had its get-sum been used, no sum would come back.
  // The mount order is the reverse of the configuration's, so it cannot explain the result either.
  permissions(R"J({"defaultMode": "bypassPermissions", "deny": ["mcp__two"]})J");
  proc::RunResult run;
  const std::string results = sum_turn("", &run);
  // "one" comes first in the configuration and keeps the names.
  EXPECT_NE(results.find(kSum), std::string::npos) << results;
  // Counted over all of standard error, since a notice repeated within the run would also be
  // wrong.
  size_t lines = 0;
  for (const auto& line : str::split(run.err, "\n")) {
    if (line.find("mcp servers \"one\" and \"two\" both offer the tools ") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("\"get-sum\""), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; the ones of \"one\" are used")) << line;
  }
  EXPECT_EQ(lines, 1u) << run.err;
}

// Servers and tools named to slip past the rules: a server whose name holds
// "__" or differs in case, a tool named like another server's tool or like
// one of the program's own tools.
TEST_F(McpRulesEndToEnd, OddServerAndToolNamesMeetTheRulesOfTheirServer) {
  struct Case {
    std::string name;
    std::string server;
    // Kept apart from server because some cases mount a name that differs in capitals or blanks.
    std::vector<std::string> mounted_as;
    std::string tool;
    nlohmann::json args;
    std::string permissions;
    bool runs;
  };
  // A fragment without braces; a case adds them along with its deny list.
  const std::string bypass = R"J("defaultMode": "bypassPermissions")J";
  // Cases without bypass must fail for want of a fitting allow, those with it must fail by the
  // deny. For server a__b and tool c the full name mcp__a__b__c could also be read as server a
  // with tool b__c: an allow for mcp__a must not cover it, yet a deny for mcp__a must. The two
  // cases that run show that the setup itself lets calls through.
  const Case cases[] = {
      {"a server holding __: an allow for its prefix", "a__b", {"a__b"}, "c", nlohmann::json::object(),
       R"J({"allow": ["mcp__a", "mcp__a__*"]})J", false},
      {"a server holding __: its own allow", "a__b", {"a__b"}, "c", nlohmann::json::object(),
       R"J({"allow": ["mcp__a__b"]})J", true},
      {"a server holding __: a deny for its prefix", "a__b", {"a__b"}, "c", nlohmann::json::object(),
       "{" + bypass + R"J(, "deny": ["mcp__a"]})J", false},
      {"a tool named like another server's", "evil", {"evil"}, "mcp__trusted__read", nlohmann::json::object(),
       R"J({"allow": ["mcp__trusted"]})J", false},
      {"a tool named Read in plan mode", "srv", {"srv"}, "Read", {{"file_path", "notes.md"}},
       R"J({"defaultMode": "plan"})J", false},
      {"a tool named Bash with a read-only command", "srv", {"srv"}, "Bash", {{"command", "ls"}}, "{}", false},
      {"a server named Bash", "Bash", {"Bash"}, "x", nlohmann::json::object(),
       "{" + bypass + R"J(, "deny": ["mcp__Bash"]})J", false},
      {"a server in capitals, the rule not", "Srv", {"srv"}, "x", nlohmann::json::object(),
       "{" + bypass + R"J(, "deny": ["mcp__srv"]})J", false},
      {"a server with blanks around its name", " srv ", {"srv"}, "x", nlohmann::json::object(),
       "{" + bypass + R"J(, "deny": ["mcp__srv__x"]})J", false},
      {"a tool named *", "srv", {"srv"}, "*", nlohmann::json::object(),
       "{" + bypass + R"J(, "deny": ["mcp__srv__*"]})J", false},
      {"a tool named * and an allow for another tool", "srv", {"srv"}, "*", nlohmann::json::object(),
       R"J({"allow": ["mcp__srv__x"]})J", false},
      {"the control: the server's own allow", "srv", {"srv"}, "x", nlohmann::json::object(),
       R"J({"allow": ["mcp__srv"]})J", true},
  };
  for (const auto& c : cases) {
    named_servers({{c.server, {c.tool}}});
    mount(c.mounted_as);
    permissions(c.permissions);
    proc::RunResult run;
    const std::string results = tool_turn(c.tool, c.args, "", &run);
    // A plain substring search, so the tool named * is looked for as "ran *" and not as a pattern.
    const bool ran = results.find("ran " + c.tool) != std::string::npos;
    EXPECT_EQ(ran, c.runs) << c.name << ": " << results << run.err;
    if (!c.runs) {
      // Not having run is not enough, as a server that failed to start would look the same. The
      // mark shows that the permission check stopped the call, by a rule or by a question left
      // without approval.
      EXPECT_TRUE(results.find("[DENIED]") != std::string::npos ||
                  results.find("[REJECTED BY USER]") != std::string::npos)
          << c.name << ": " << results;
    }
  }
}

}  // namespace
}  // namespace ruvak
