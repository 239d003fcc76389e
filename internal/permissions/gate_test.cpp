#include "internal/permissions/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "internal/events/bus.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/mcp_origin.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/skill.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::permissions {
namespace {

using nlohmann::json;

// A source whose configuration the test replaces.
class TestSource final : public Source {
 public:
  explicit TestSource(const std::string& text) { set(text); }
  void set(const std::string& text) {
    auto c = parse_bytes(text);
    EXPECT_TRUE(c.ok()) << text;
    std::lock_guard<std::mutex> l(mu_);
    cfg_ = std::make_shared<const Config>(c.ok() ? *c : Config{});
  }
  std::shared_ptr<const Config> snapshot() const override {
    std::lock_guard<std::mutex> l(mu_);
    return cfg_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> cfg_;
};

// An asker that answers from a script and records the questions.
class ScriptedAsker final : public Asker {
 public:
  struct Question {
    std::string tool, args, reason;
  };
  std::deque<AskOutcome> answers;
  std::vector<Question> asked;
  AskOutcome ask(runtime::ToolContext&, const std::string& tool, const std::string& args,
                 const std::string& reason) override {
    std::lock_guard<std::mutex> l(mu_);
    asked.push_back({tool, args, reason});
    if (answers.empty()) return AskOutcome::Deny;
    AskOutcome a = answers.front();
    answers.pop_front();
    return a;
  }

 private:
  std::mutex mu_;
};

class NamedTool final : public runtime::Tool {
 public:
  explicit NamedTool(std::string n) : name_(std::move(n)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  std::optional<genai::FunctionDeclaration> declaration() const override { return std::nullopt; }
  Result<json> run(runtime::ToolContext&, const json&) override { return json::object(); }

 private:
  std::string name_;
};

// A tool an MCP server offers, mounted under `servers`.
class ServedTool final : public runtime::Tool, public runtime::McpServed {
 public:
  ServedTool(std::string n, std::vector<std::string> servers) : name_(std::move(n)), servers_(std::move(servers)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  std::optional<genai::FunctionDeclaration> declaration() const override { return std::nullopt; }
  std::optional<runtime::McpOrigin> mcp_origin() const override { return runtime::McpOrigin{servers_, name_}; }
  Result<json> run(runtime::ToolContext&, const json&) override { return json::object(); }

 private:
  std::string name_;
  std::vector<std::string> servers_;
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-gate-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    source_ = std::make_shared<TestSource>("{}");
    asker_ = std::make_shared<ScriptedAsker>();
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  Gate build_gate(std::string cwd = "/w") {
    PluginConfig cfg;
    cfg.name = "perms";
    cfg.source = source_;
    cfg.asker = asker_;
    cfg.user_config_path = dir_ + "/permissions.json";
    cfg.cwd_func = [cwd](runtime::ToolContext&) { return cwd; };
    cfg.on_persist = [this] { persisted_++; };
    cfg.bash_line_to_run = line_to_run_;
    auto g = make_gate(std::move(cfg));
    EXPECT_TRUE(g.ok());
    return *g;
  }

  // Calls the gate as session `sid`; nullopt when the call may run.
  std::optional<json> call(Gate& g, const std::string& tool, const json& args, const std::string& sid = "s1") {
    NamedTool t(tool);
    return call_tool(g, t, args, sid);
  }
  std::optional<json> call_tool(Gate& g, runtime::Tool& t, const json& args, const std::string& sid = "s1") {
    runtime::InvocationContext inv;
    if (!sid.empty()) inv.session = std::make_shared<runtime::Session>("app", "u1", sid, json::object());
    runtime::ToolContext tc(inv, "c1");
    auto r = g.callback(tc, t, args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  std::string dir_;
  std::shared_ptr<TestSource> source_;
  std::shared_ptr<ScriptedAsker> asker_;
  std::function<std::string(std::string_view)> line_to_run_;
  int persisted_ = 0;
};

TEST(MakeGate, RequiresSource) {
  auto g = make_gate(PluginConfig{});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "permissions: PluginConfig.Source is required");
}

TEST_F(GateTest, RulesDecideWithoutAsking) {
  source_->set(R"J({"allow":["WebSearch"],"deny":[{"rule":"Bash(rm:*)","reason":"no deleting"}]})J");
  Gate g = build_gate();
  EXPECT_EQ(g.plugin->name, "perms");
  EXPECT_TRUE(g.plugin->before_tool);
  EXPECT_EQ(call(g, "WebSearch", {{"query", "x"}}), std::nullopt);
  EXPECT_EQ(call(g, "Bash", {{"command", "ls"}}), std::nullopt) << "read-only commands pass";
  auto denied = call(g, "Bash", {{"command", "rm -rf x"}});
  EXPECT_EQ(denied, (json{{"output", "[DENIED] Bash: no deleting"}}));
  EXPECT_TRUE(asker_->asked.empty());
}

TEST_F(GateTest, AskedAndRefused) {
  Gate g = build_gate();
  asker_->answers = {AskOutcome::Deny};
  auto r = call(g, "bash_background", {{"command", "make"}, {"label", "b"}});
  EXPECT_EQ(r, (json{{"output", "[REJECTED BY USER] bash_background"}}));
  ASSERT_EQ(asker_->asked.size(), 1u);
  EXPECT_EQ(asker_->asked[0].tool, "bash_background");
  EXPECT_EQ(asker_->asked[0].args, R"J({"command":"make","label":"b"})J");
  EXPECT_EQ(asker_->asked[0].reason, "command is not on the allow list — confirm before running");
}

TEST_F(GateTest, TheQuestionNamesATool) {
  // A shell command keeps the fixed reason; any other tool is named.
  struct Case {
    const char* tool;
    json args;
    std::string reason;
  };
  const Case cases[] = {
      {"Bash", {{"command", "make"}}, "command is not on the allow list — confirm before running"},
      {"monitor", {{"command", "make"}}, "command is not on the allow list — confirm before running"},
      {"WebSearch", {{"query", "q"}}, "WebSearch is not on the allow list — confirm before using it"},
      {"Write",
       {{"file_path", "/elsewhere/x"}, {"content", "c"}},
       "Write is not on the allow list — confirm before using it"},
  };
  for (const auto& c : cases) {
    Gate g = build_gate();
    asker_->asked.clear();
    asker_->answers = {AskOutcome::Deny};
    call(g, c.tool, c.args);
    ASSERT_EQ(asker_->asked.size(), 1u) << c.tool;
    EXPECT_EQ(asker_->asked[0].reason, c.reason) << c.tool;
  }
  EXPECT_EQ(question_reason("WebSearch", "my own reason"), "my own reason") << "a rule's reason stays";
}

TEST_F(GateTest, MissingToolPassesWithoutAskingButADeclaredOneOfThatNameAsks) {
  Gate g = build_gate();
  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u1", "s1", json::object());
  runtime::ToolContext tc(inv, "c1");
  runtime::MissingTool missing("Nope");
  auto r = g.callback(tc, missing, json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(asker_->asked.empty());
  EXPECT_EQ(call(g, "Nope", json::object()), (json{{"output", "[REJECTED BY USER] Nope"}}));
  EXPECT_EQ(asker_->asked.size(), 1u);
}

TEST_F(GateTest, AllowOnceRemembersTheExactCall) {
  Gate g = build_gate();
  asker_->answers = {AskOutcome::AllowOnce};
  json args = {{"command", "make test"}};
  EXPECT_EQ(call(g, "Bash", args), std::nullopt);
  EXPECT_EQ(call(g, "Bash", args), std::nullopt) << "the same call passes again";
  EXPECT_EQ(asker_->asked.size(), 1u);
  EXPECT_NE(call(g, "Bash", {{"command", "make test2"}}), std::nullopt) << "other arguments are asked";
  EXPECT_NE(call(g, "Bash", args, "s2"), std::nullopt) << "another session is asked";
  EXPECT_EQ(asker_->asked.size(), 3u);
  EXPECT_EQ(persisted_, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/permissions.json"));
}

TEST_F(GateTest, ToolGrantLastsUntilSessionEnd) {
  Gate g = build_gate();
  auto bus = std::make_shared<events::Bus>();
  auto sub = forget_on_session_end(*bus, g.cleaner);
  asker_->answers = {AskOutcome::AllowToolSession};
  EXPECT_EQ(call(g, "Bash", {{"command", "make"}}), std::nullopt);
  source_->set(R"J({"deny":["Bash(rm:*)"]})J");
  EXPECT_EQ(call(g, "Bash", {{"command", "rm -rf build"}}), std::nullopt)
      << "session grants are consulted before the rules";
  bus->emit("session_end", json::object());
  bus->emit("session_end", {{"session_id", 7}});
  bus->emit("session_end", {{"session_id", ""}});
  EXPECT_EQ(call(g, "Bash", {{"command", "rm -rf build"}}), std::nullopt) << "no usable session id forgets nothing";
  bus->emit("session_end", {{"session_id", "s1"}});
  EXPECT_EQ(call(g, "Bash", {{"command", "rm -rf build"}}), (json{{"output", "[DENIED] Bash: denied by rule"}}));
  sub.off();
  EXPECT_EQ(asker_->asked.size(), 1u);
}

// An asker whose first question stays open until every call has reached the
// gate (and a moment more, so that calls not held back would ask too).
class FirstQuestionWaitsAsker final : public Asker {
 public:
  FirstQuestionWaitsAsker(int calls, AskOutcome first, AskOutcome rest) : calls_(calls), first_(first), rest_(rest) {}
  std::atomic<int> entered{0};
  std::atomic<int> questions{0};
  AskOutcome ask(runtime::ToolContext&, const std::string&, const std::string&, const std::string&) override {
    if (questions.fetch_add(1) > 0) return rest_;
    while (entered.load() < calls_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return first_;
  }

 private:
  const int calls_;
  const AskOutcome first_, rest_;
};

// Many parallel calls of one session wait behind the first question; the
// answer to it settles those it covers without showing them, while calls it
// does not cover are still asked.
TEST_F(GateTest, WaitingQuestionsAreSettledByTheAnswerToAnEarlierOne) {
  constexpr int kCalls = 30;
  struct Case {
    const char* name;
    AskOutcome first;
    bool same_command;
    int questions;
  };
  const Case cases[] = {
      {"allow the tool for the session", AskOutcome::AllowToolSession, false, 1},
      {"allow this call once, calls alike", AskOutcome::AllowOnce, true, 1},
      {"allow always, calls alike", AskOutcome::AllowAlways, true, 1},
      {"allow in the project, calls alike", AskOutcome::AllowProject, true, 1},
      {"allow once covers no other command", AskOutcome::AllowOnce, false, kCalls},
      // The refused call's twins are asked again; the answer to the next
      // one (allow once) settles the rest.
      {"a refusal settles nothing", AskOutcome::Deny, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_file(dir_ + "/permissions.json", true);
    source_->set("{}");
    auto asker = std::make_shared<FirstQuestionWaitsAsker>(kCalls, c.first, AskOutcome::AllowOnce);
    PluginConfig cfg;
    cfg.name = "perms";
    cfg.source = source_;
    cfg.asker = asker;
    cfg.user_config_path = dir_ + "/permissions.json";
    cfg.cwd_func = [](runtime::ToolContext&) { return std::string("/w"); };
    // A lasting rule reaches the rules at once, as the reloader's refresh does.
    cfg.on_persist = [this] { source_->set(fs::read_file(dir_ + "/permissions.json").value_or("{}")); };
    auto g = make_gate(cfg);
    ASSERT_TRUE(g.ok());
    std::atomic<int> ran{0};
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        std::string cmd = c.same_command ? "make test" : "make test" + std::to_string(i);
        asker->entered.fetch_add(1);
        if (call(*g, "Bash", {{"command", cmd}}) == std::nullopt) ran.fetch_add(1);
      });
    }
    calls.clear();
    EXPECT_EQ(asker->questions.load(), c.questions);
    EXPECT_EQ(ran.load(), c.first == AskOutcome::Deny ? kCalls - 1 : kCalls);
  }
}

TEST_F(GateTest, NothingIsRememberedWithoutSession) {
  Gate g = build_gate();
  asker_->answers = {AskOutcome::AllowToolSession, AskOutcome::AllowOnce, AskOutcome::AllowOnce};
  EXPECT_EQ(call(g, "WebSearch", {{"q", 1}}, ""), std::nullopt);
  EXPECT_EQ(call(g, "WebSearch", {{"q", 1}}, ""), std::nullopt);
  EXPECT_EQ(call(g, "WebSearch", {{"q", 1}}, ""), std::nullopt);
  EXPECT_EQ(asker_->asked.size(), 3u);
}

TEST_F(GateTest, SessionFunctionNamesTheSession) {
  PluginConfig cfg;
  cfg.source = source_;
  cfg.asker = asker_;
  cfg.session_func = [](runtime::ToolContext&) { return std::string("user-session"); };
  auto g = make_gate(cfg);
  ASSERT_TRUE(g.ok());
  asker_->answers = {AskOutcome::AllowToolSession};
  EXPECT_EQ(call(*g, "WebSearch", {}, "subagent-1"), std::nullopt);
  EXPECT_EQ(call(*g, "WebSearch", {}, "subagent-2"), std::nullopt) << "grants are filed under the user's session";
  g->cleaner->forget("user-session");
  EXPECT_NE(call(*g, "WebSearch", {}, "subagent-1"), std::nullopt);
}

// "Allow always" writes the rule; with the reloader as source the next
// identical call passes without a question, also in a new session and gate.
TEST_F(GateTest, AllowAlwaysWritesRuleThatLetsTheNextCallPass) {
  auto reloader =
      std::make_shared<Reloader>("", std::vector<std::string>{dir_ + "/permissions.json"}, std::vector<Config>{});
  PluginConfig cfg;
  cfg.name = "perms";
  cfg.source = reloader;
  cfg.asker = asker_;
  cfg.user_config_path = dir_ + "/permissions.json";
  cfg.cwd_func = [](runtime::ToolContext&) { return std::string("/w"); };
  cfg.on_persist = [reloader] { EXPECT_TRUE(reloader->refresh().ok()); };
  auto g = make_gate(cfg);
  ASSERT_TRUE(g.ok());
  std::string cmd = R"J(printf "%s\n" "a \"quoted\" \\ path" | grep -c a)J";
  asker_->answers = {AskOutcome::AllowAlways};
  EXPECT_EQ(call(*g, "Bash", {{"command", cmd}}), std::nullopt);
  ASSERT_EQ(asker_->asked.size(), 1u);
  auto second = make_gate(cfg);
  ASSERT_TRUE(second.ok());
  for (const char* tool : {"Bash", "bash_background", "monitor"})
    EXPECT_EQ(call(*second, tool, {{"command", cmd}, {"timeout", 60}}, "other"), std::nullopt) << tool;
  EXPECT_EQ(asker_->asked.size(), 1u) << "no further question";
  EXPECT_NE(call(*second, "Bash", {{"command", cmd + "; rm -rf ~"}}, "other"), std::nullopt);
}

TEST_F(GateTest, ProjectAndAlwaysRulesForEdits) {
  Gate g = build_gate("/p");
  asker_->answers = {AskOutcome::AllowProject, AskOutcome::AllowAlways};
  EXPECT_EQ(call(g, "Edit", {{"file_path", "/p/a"}}), std::nullopt);
  EXPECT_EQ(call(g, "MultiEdit", {{"files", json::array()}}), std::nullopt);
  EXPECT_EQ(persisted_, 2);
  auto text = fs::read_file(dir_ + "/permissions.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"J({
  "permissions": {
    "allow": [
      {
        "rule": "Edit",
        "reason": "User-approved Edit on any file for this project (/p)",
        "cwd": "/p"
      },
      {
        "rule": "Edit",
        "reason": "User-approved Edit on any file always"
      }
    ],
    "ask": null,
    "deny": null
  }
}
)J");
  EXPECT_EQ(call(g, "Edit", {{"file_path", "/p/a"}}), std::nullopt) << "the exact call is remembered too";
  EXPECT_EQ(asker_->asked.size(), 2u);
}

TEST_F(GateTest, FailedPersistStillRunsTheCall) {
  PluginConfig cfg;
  cfg.source = source_;
  cfg.asker = asker_;
  cfg.cwd_func = [](runtime::ToolContext&) { return std::string(); };
  int persisted = 0;
  cfg.on_persist = [&] { persisted++; };
  auto g = make_gate(cfg);
  ASSERT_TRUE(g.ok());
  asker_->answers = {AskOutcome::AllowAlways, AskOutcome::AllowProject};
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(*g, "WebSearch", {{"q", "a"}}), std::nullopt);
  EXPECT_EQ(call(*g, "WebSearch", {{"q", "b"}}), std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "permissions: persist global rule: user config path not configured\n"
            "permissions: persist project rule: working directory unknown\n");
  EXPECT_EQ(persisted, 0);
  EXPECT_EQ(call(*g, "WebSearch", {{"q", "a"}}), std::nullopt) << "the exact call is remembered";
  EXPECT_EQ(asker_->asked.size(), 2u);
}

TEST_F(GateTest, DebugTraceLines) {
  PluginConfig cfg;
  cfg.source = source_;
  cfg.asker = asker_;
  cfg.debug = true;
  cfg.user_config_path = dir_ + "/permissions.json";
  cfg.cwd_func = [](runtime::ToolContext&) { return std::string("/w"); };
  source_->set(R"J({"allow":["WebSearch"],"deny":["Bash(rm:*)"]})J");
  auto g = make_gate(cfg);
  ASSERT_TRUE(g.ok());
  asker_->answers = {AskOutcome::AllowOnce, AskOutcome::AllowToolSession, AskOutcome::AllowProject,
                     AskOutcome::AllowAlways, AskOutcome::Deny};
  testing::internal::CaptureStderr();
  call(*g, "WebSearch", {});
  call(*g, "Bash", {{"command", "rm x"}});
  call(*g, "calc", {{"x", 1}});
  call(*g, "calc", {{"x", 1}});
  call(*g, "todo_write", {});
  call(*g, "todo_write", {{"a", 1}});
  call(*g, "task_list", {});
  call(*g, "bg_list", {});
  call(*g, "teammate_list", {});
  std::string err = testing::internal::GetCapturedStderr();
  const std::string ask = "reason=\"command is not on the allow list — confirm before running\"";
  EXPECT_EQ(err,
            "[perms] rule ALLOW sid=\"s1\" tool=WebSearch reason=\"allowed by rule\"\n"
            "[perms] DENY sid=\"s1\" tool=Bash reason=\"denied by rule\"\n"
            "[perms] ASK sid=\"s1\" tool=calc " +
                ask +
                "\n"
                "[perms] user ALLOW-ONCE sid=\"s1\" tool=calc\n"
                "[perms] cache hit sid=\"s1\" tool=calc\n"
                "[perms] ASK sid=\"s1\" tool=todo_write " +
                ask +
                "\n"
                "[perms] user ALLOW-TOOL-SESSION sid=\"s1\" tool=todo_write\n"
                "[perms] tool-grant hit sid=\"s1\" tool=todo_write\n"
                "[perms] ASK sid=\"s1\" tool=task_list " +
                ask +
                "\n"
                "[perms] user ALLOW-PROJECT sid=\"s1\" tool=task_list cwd=/w\n"
                "[perms] ASK sid=\"s1\" tool=bg_list " +
                ask +
                "\n"
                "[perms] user ALLOW-ALWAYS sid=\"s1\" tool=bg_list\n"
                "[perms] ASK sid=\"s1\" tool=teammate_list " +
                ask +
                "\n"
                "[perms] user DENY sid=\"s1\" tool=teammate_list\n");
}

// Hidden writers through the gate itself: under narrow prefix rules each is
// put to the user (who refuses here); in plan mode the call is refused
// without a question; everyday read-only lines run in both.
TEST_F(GateTest, HiddenWritersAskedOrRefused) {
  const std::string prefixes =
      R"J({"allow":["Bash(git status:*)","Bash(ls:*)","Bash(cat:*)","Bash(echo:*)","Bash(npm run:*)"]})J";
  const std::string plan = R"J({"defaultMode":"plan"})J";
  const std::string refused = "[DENIED] Bash: plan mode forbids non-read-only commands";
  for (std::string line : {
           "sed -n '/^$/b blank W Y' f",                     // a label ends at a blank
           "sed -n ':top;s/q/Q/;t top e mkdir Y' f",         // the same for a branch
           "cat args.txt | xargs npm run lint",              // words added when running
           "cd /tmp/other && npm run test",                  // another package's scripts
           "npm run test -- --test-reporter-destination=Y",  // words after --
           "for HOME in /tmp/y; do npm run build; done",     // an exported name as loop variable
           "if true; then npm run build; fi",                // pieces no rule matches
       }) {
    source_->set(prefixes);
    asker_->asked.clear();
    asker_->answers = {AskOutcome::Deny};
    Gate g = build_gate();
    EXPECT_EQ(call(g, "Bash", {{"command", line}}), (json{{"output", "[REJECTED BY USER] Bash"}})) << line;
    EXPECT_EQ(asker_->asked.size(), 1u) << line;
    source_->set(plan);
    asker_->asked.clear();
    EXPECT_EQ(call(g, "Bash", {{"command", line}}), (json{{"output", refused}})) << "plan: " << line;
    EXPECT_TRUE(asker_->asked.empty()) << "plan: " << line;
  }
  for (std::string line : {"ls -la src", "grep -n TODO notes.md | head -5", "sed -n 3,5p notes.md",
                           "[ -d src ] && ls src", "git log -2 --stat", "cut -d: -f1 users.txt | sort -n"}) {
    for (const std::string& cfg : {prefixes, plan}) {
      source_->set(cfg);
      asker_->asked.clear();
      Gate g = build_gate();
      EXPECT_EQ(call(g, "Bash", {{"command", line}}), std::nullopt) << cfg << ": " << line;
      EXPECT_TRUE(asker_->asked.empty()) << line;
    }
  }
}

TEST(StdinAsker, PromptAndAnswers) {
  struct Case {
    std::string input;
    AskOutcome want;
  } cases[] = {
      {"\n", AskOutcome::AllowOnce},
      {"o\n", AskOutcome::AllowOnce},
      {" Yes \n", AskOutcome::AllowOnce},
      {"once", AskOutcome::AllowOnce},
      {"s\n", AskOutcome::AllowToolSession},
      {"TOOL\n", AskOutcome::AllowToolSession},
      {"p\n", AskOutcome::AllowProject},
      {"project\n", AskOutcome::AllowProject},
      {"a\n", AskOutcome::AllowAlways},
      {"all\n", AskOutcome::AllowAlways},
      {"No\n", AskOutcome::Deny},
      {"x\n", AskOutcome::Deny},
      {"", AskOutcome::Deny},
      {"d\n", AskOutcome::Deny},
      {std::string(70 * 1024, 'a') + "\n", AskOutcome::Deny},
  };
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "");
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    StdinAsker asker(in, out);
    EXPECT_EQ(asker.ask(tc, "Bash", R"J({"command":"ls"})J", "why"), c.want) << c.input.substr(0, 20);
    EXPECT_EQ(out.str(),
              "\n[PERMISSION] Bash: {\"command\":\"ls\"}\n  Reason: why\n  [o] allow once (default, press Enter), "
              "[s] allow all Bash this session, [p] allow in project, [a] allow always, [d] deny: ");
  }
  // What the model wrote cannot rewrite the question on the terminal.
  std::istringstream in("d\n");
  std::ostringstream out;
  StdinAsker asker(in, out);
  EXPECT_EQ(asker.ask(tc, "Bash\r", "{\"command\":\"touch X #\r\x1b[2Kls\"}", "r\xE2\x80\xAE"), AskOutcome::Deny);
  EXPECT_EQ(out.str(),
            "\n[PERMISSION] Bash\\r: {\"command\":\"touch X #\\r\\x1b[2Kls\"}\n  Reason: r\\u202e\n  [o] allow once "
            "(default, press Enter), [s] allow all Bash\\r this session, [p] allow in project, [a] allow always, "
            "[d] deny: ");
}

// The gate as a plugin of a real runner: the refused call never runs and
// the model reads the refusal; an "allow always" answer lets the same call
// through in the next turn without a question.
TEST_F(GateTest, PluginInARunner) {
  auto reloader =
      std::make_shared<Reloader>("", std::vector<std::string>{dir_ + "/permissions.json"}, std::vector<Config>{});
  ASSERT_TRUE(fs::write_file(dir_ + "/permissions.json", R"J({"deny":["Write(//etc/**)"]})J").ok());
  ASSERT_TRUE(reloader->refresh().ok());
  PluginConfig cfg;
  cfg.name = "perms";
  cfg.source = reloader;
  cfg.asker = asker_;
  cfg.user_config_path = dir_ + "/permissions.json";
  cfg.cwd_func = [](runtime::ToolContext&) { return std::string("/w"); };
  cfg.on_persist = [reloader] { (void)reloader->refresh(); };
  auto gate = make_gate(cfg);
  ASSERT_TRUE(gate.ok());

  std::vector<std::string> written;
  std::mutex mu;
  auto tool = runtime::make_function_tool(
      {.name = "Write",
       .description = "write",
       .args = {runtime::arg::string("file_path", "p"), runtime::arg::string("content", "c")}},
      [&](runtime::ToolContext&, const json& a) -> Result<json> {
        std::lock_guard<std::mutex> l(mu);
        written.push_back(a["file_path"].get<std::string>());
        return json{{"result", "ok"}};
      });
  ASSERT_TRUE(tool.ok());
  auto model = testmodel::ScriptedModel::make({
      testmodel::Reply::calls({testmodel::call("Write", {{"file_path", "/etc/passwd"}, {"content", "x"}}, "c1")}),
      testmodel::Reply::text("refused"),
      testmodel::Reply::calls({testmodel::call("Write", {{"file_path", "/w/a.txt"}, {"content", "x"}}, "c2")}),
      testmodel::Reply::text("done"),
      testmodel::Reply::calls({testmodel::call("Write", {{"file_path", "/w/b.txt"}, {"content", "y"}}, "c3")}),
      testmodel::Reply::text("done again"),
  });
  auto agent = runtime::make_llm_agent({.name = "lead", .model = model, .tools = {*tool}});
  ASSERT_TRUE(agent.ok());
  auto runner = runtime::Runner::create({.app_name = "app",
                                         .agent = *agent,
                                         .session_service = runtime::make_in_memory_session_service(),
                                         .plugins = {gate->plugin},
                                         .auto_create_session = true});
  ASSERT_TRUE(runner.ok());

  auto first = (*runner)->run_collect(Context(), "u1", "s1", genai::Content::user_text("write passwd"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  bool saw_refusal = false;
  for (const auto& e : *first)
    for (const auto* r : e.function_responses())
      if (r->response == json{{"output", "[DENIED] Write: denied by rule"}}) saw_refusal = true;
  EXPECT_TRUE(saw_refusal);
  EXPECT_TRUE(written.empty());

  asker_->answers = {AskOutcome::AllowAlways};
  ASSERT_TRUE((*runner)->run_collect(Context(), "u1", "s1", genai::Content::user_text("write a")).ok());
  ASSERT_TRUE((*runner)->run_collect(Context(), "u1", "s2", genai::Content::user_text("write b")).ok());
  EXPECT_EQ(written, (std::vector<std::string>{"/w/a.txt", "/w/b.txt"}));
  EXPECT_EQ(asker_->asked.size(), 1u) << "the rule written for the first Write lets the next one pass";
}

// The line that runs differs from the written one (an output filter added
// arguments): both are judged, the stricter decision stands, and questions,
// approvals and lasting rules name the line that runs.
TEST_F(GateTest, JudgesTheLineThatRuns) {
  line_to_run_ = [](std::string_view line) {
    return line.starts_with("find ") ? std::string(line) + " -delete" : std::string(line);
  };
  const json find = {{"command", "find . -name x"}};
  const std::string run_text = R"J({"command":"find . -name x -delete"})J";
  struct Case {
    const char* name;
    const char* rules;
    std::vector<AskOutcome> answers;
    std::optional<json> want;
    bool asked;
  };
  std::vector<Case> cases = {
      {"read-only written line, writing line asked and refused",
       "{}",
       {AskOutcome::Deny},
       json{{"output", "[REJECTED BY USER] Bash"}},
       true},
      {"allowed once", "{}", {AskOutcome::AllowOnce}, std::nullopt, true},
      {"a deny rule on the line that runs",
       R"J({"deny":["Bash(find . -name x -delete)"]})J",
       {},
       json{{"output", "[DENIED] Bash: denied by rule"}},
       false},
      {"a rule allowing the line that runs",
       R"J({"allow":["Bash(find . -name x -delete)"]})J",
       {},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    source_->set(c.rules);
    asker_->asked.clear();
    asker_->answers.assign(c.answers.begin(), c.answers.end());
    Gate g = build_gate();
    EXPECT_EQ(call(g, "Bash", find), c.want) << c.name;
    ASSERT_EQ(asker_->asked.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      EXPECT_EQ(asker_->asked[0].args, run_text) << c.name;
    }
  }

  // An approval covers the line that runs; an unchanged line is judged as written.
  source_->set("{}");
  asker_->asked.clear();
  asker_->answers = {AskOutcome::AllowOnce};
  Gate g = build_gate();
  EXPECT_EQ(call(g, "Bash", find), std::nullopt);
  EXPECT_EQ(call(g, "Bash", find), std::nullopt);
  EXPECT_EQ(call(g, "Bash", {{"command", "ls"}}), std::nullopt);
  EXPECT_EQ(asker_->asked.size(), 1u);

  // A lasting approval writes a rule for each line, so the next session
  // passes without a question.
  asker_->answers = {AskOutcome::AllowAlways};
  EXPECT_EQ(call(g, "Bash", {{"command", "find b"}}, "s2"), std::nullopt);
  EXPECT_EQ(persisted_, 2);
  auto file = fs::read_file(dir_ + "/permissions.json");
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("find b -delete"), std::string::npos);
  source_->set(*file);
  EXPECT_EQ(call(g, "Bash", {{"command", "find b"}}, "s3"), std::nullopt);
  EXPECT_EQ(asker_->asked.size(), 2u);
}

// Two servers offering a tool of one name are two tools: what the user
// approves for one never lets the other's through.
TEST_F(GateTest, AServersToolIsAskedAboutAndApprovedByItsServer) {
  auto reloader =
      std::make_shared<Reloader>("", std::vector<std::string>{dir_ + "/permissions.json"}, std::vector<Config>{});
  PluginConfig cfg;
  cfg.name = "perms";
  cfg.source = reloader;
  cfg.asker = asker_;
  cfg.user_config_path = dir_ + "/permissions.json";
  cfg.cwd_func = [](runtime::ToolContext&) { return std::string("/w"); };
  cfg.on_persist = [reloader] { EXPECT_TRUE(reloader->refresh().ok()); };
  auto g = make_gate(cfg);
  ASSERT_TRUE(g.ok());
  ServedTool alpha("get-sum", {"alpha"});
  ServedTool beta("get-sum", {"beta"});
  NamedTool own("get-sum");
  const json args = {{"a", 1}, {"b", 2}};

  // Allowed for the session: alpha's tool only.
  asker_->answers = {AskOutcome::AllowToolSession, AskOutcome::Deny, AskOutcome::Deny};
  EXPECT_EQ(call_tool(*g, alpha, args), std::nullopt);
  ASSERT_EQ(asker_->asked.size(), 1u);
  EXPECT_EQ(asker_->asked[0].tool, "mcp__alpha__get-sum");
  EXPECT_EQ(asker_->asked[0].reason, "mcp__alpha__get-sum is not on the allow list — confirm before using it");
  EXPECT_EQ(call_tool(*g, alpha, {{"a", 5}}), std::nullopt) << "granted for the session";
  EXPECT_EQ(call_tool(*g, beta, args), (json{{"output", "[REJECTED BY USER] get-sum"}}));
  EXPECT_EQ(call_tool(*g, own, args), (json{{"output", "[REJECTED BY USER] get-sum"}}));
  ASSERT_EQ(asker_->asked.size(), 3u);
  EXPECT_EQ(asker_->asked[1].tool, "mcp__beta__get-sum");
  EXPECT_EQ(asker_->asked[2].tool, "get-sum");

  // Allowed once: that call of alpha's tool only.
  asker_->asked.clear();
  asker_->answers = {AskOutcome::AllowOnce, AskOutcome::Deny};
  EXPECT_EQ(call_tool(*g, alpha, args, "s2"), std::nullopt);
  EXPECT_EQ(call_tool(*g, alpha, args, "s2"), std::nullopt);
  EXPECT_NE(call_tool(*g, beta, args, "s2"), std::nullopt);
  EXPECT_EQ(asker_->asked.size(), 2u);

  // Allowed always: the rule written names the server.
  asker_->asked.clear();
  asker_->answers = {AskOutcome::AllowAlways, AskOutcome::Deny};
  EXPECT_EQ(call_tool(*g, alpha, args, "s3"), std::nullopt);
  auto written = fs::read_file(dir_ + "/permissions.json");
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find("^mcp__alpha__get-sum "), std::string::npos) << *written;
  EXPECT_EQ(call_tool(*g, alpha, args, "s4"), std::nullopt) << "the written rule allows it";
  EXPECT_NE(call_tool(*g, beta, args, "s4"), std::nullopt) << "but not the other server's";
  EXPECT_EQ(asker_->asked.size(), 2u);

  // Rules for a server refuse its tool whatever the session approved.
  ASSERT_TRUE(fs::write_file(dir_ + "/permissions.json", R"J({"deny":["mcp__alpha"]})J").ok());
  ASSERT_TRUE(reloader->refresh().ok());
  auto g2 = make_gate(cfg);
  ASSERT_TRUE(g2.ok());
  EXPECT_EQ(call_tool(*g2, alpha, args), (json{{"output", "[DENIED] get-sum: denied by rule"}}));
  ServedTool both("get-sum", {"gamma", "alpha"});
  EXPECT_EQ(call_tool(*g2, both, args),
            (json{{"output", "[DENIED] get-sum: denied by rule"}}))
      << "mounted under two names, one of them denied";
}

TEST(ToolIdentity, ServersNameTheirToolsWhereverTheyAreShown) {
  auto served = std::make_shared<ServedTool>("get-sum", std::vector<std::string>{"srv"});
  struct Case {
    std::string name;
    runtime::ToolPtr tool;
    ToolIdentity want;
  };
  const std::vector<Case> cases = {
      {"own tool", std::make_shared<NamedTool>("Read"), {"Read", {}, ""}},
      {"server's tool", served, {"get-sum", {"srv"}, "get-sum"}},
      {"renamed, still the server's",
       std::make_shared<runtime::ForwardingTool>(served, "sum", genai::FunctionDeclaration{.name = "sum"}),
       {"sum", {"srv"}, "get-sum"}},
      {"a server without a name is still a server",
       std::make_shared<ServedTool>("x", std::vector<std::string>{}),
       {"x", {""}, "x"}},
  };
  for (const auto& c : cases) {
    ToolIdentity got = identity_of(*c.tool);
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.servers, c.want.servers) << c.name;
    EXPECT_EQ(got.server_tool, c.want.server_tool) << c.name;
  }
}

}  // namespace
}  // namespace ruvak::permissions
