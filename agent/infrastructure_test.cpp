#include "agent/infrastructure.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/routing.hpp"
#include "agent/runtime_settings.hpp"
#include "agent/spawn.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/events/bus.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/steer/steer.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using testsupport::TempHome;

// Collects the process log's lines while alive.
class LogCapture {
 public:
  LogCapture() { log::set_sink(&LogCapture::sink, this); }
  ~LogCapture() { log::set_sink(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Lines without the date and time prefix.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      std::string_view m = line;
      if (m.size() > 20) m.remove_prefix(20);  // "2026/12/14 09:30:05 "
      while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
      out.emplace_back(m);
    }
    return out;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard l(c->mu_);
    c->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every test leaves the process without a change history.
class InfraTest : public ::testing::Test {
 protected:
  void TearDown() override { configedit::enable_history(""); }

  std::shared_ptr<Infrastructure> build(Options opts = {}, std::map<std::string, std::string> env = {}) {
    auto r = BuildInfrastructure(opts, home_.env(std::move(env)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  TempHome home_;
};

// ---- session keys -----------------------------------------------------------

TEST(SessionKeyTest, SanitisesAndFillsEmptyParts) {
  struct Case {
    std::string user, session, with_stamp, package;
  };
  const std::string stamp = "20261214_093005";
  std::vector<Case> cases = {
      {"", "", "anon_" + stamp, "anon_default"},
      {"john doe", "a/b.c", "john_doe_a_b.c", "john_doe_a_b.c"},
      {"u", "\xc3\xa9", "u___", "u___"},  // one two-byte character: two "_"
      {"Az09-._", "s-1", "Az09-.__s-1", "Az09-.__s-1"},
      {"", "s", "anon_s", "anon_s"},
      {"u", "", "u_" + stamp, "u_default"},
      {"a:b@c", "x\ny", "a_b_c_x_y", "a_b_c_x_y"},
  };
  Infrastructure infra;
  infra.BuildTimestamp = stamp;
  for (const auto& c : cases) {
    EXPECT_EQ(infra.SessionSuffix(c.user, c.session), c.with_stamp) << c.user << "|" << c.session;
    EXPECT_EQ(SessionSuffix(c.user, c.session), c.package) << c.user << "|" << c.session;
  }
  EXPECT_EQ(infra.NameFunc("U", "S", "leader"), "U_S:leader");
  EXPECT_EQ(infra.NameFunc("my user", "", "coder"), "my_user_" + stamp + ":coder");
}

// ---- BuildInfrastructure ------------------------------------------------------

TEST_F(InfraTest, BuildsInTemporaryHome) {
  auto infra = build();
  ASSERT_TRUE(infra);
  EXPECT_EQ(infra->AppName, "ruvak");
  EXPECT_EQ(infra->Repo, home_.work());
  ASSERT_EQ(infra->BuildTimestamp.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8) {
      EXPECT_EQ(infra->BuildTimestamp[i], '_');
    } else {
      EXPECT_TRUE(infra->BuildTimestamp[i] >= '0' && infra->BuildTimestamp[i] <= '9') << infra->BuildTimestamp;
    }
  }
  EXPECT_TRUE(infra->Bus);
  EXPECT_TRUE(infra->AskUserRegistry);
  EXPECT_TRUE(infra->RouteDirectives);
  EXPECT_TRUE(infra->SpawnDirectives);
  ASSERT_TRUE(infra->SteerStore);
  infra->SteerStore->enqueue("s", "note");
  EXPECT_EQ(infra->SteerStore->pending_len("s"), 1u);
  EXPECT_EQ(infra->SessionSuffix("", ""), "anon_" + infra->BuildTimestamp);
  EXPECT_TRUE(infra->Close().ok());

  auto named = build(Options{.Repo = "/some/repo", .AppName = "myapp"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->AppName, "myapp");
  EXPECT_EQ(named->Repo, "/some/repo");
}

TEST_F(InfraTest, ChangeHistoryIsRecordedInTheLogsDirectory) {
  ASSERT_TRUE(fs::mkdir_all(home_.home() + "/logs").ok());
  auto infra = build();
  ASSERT_TRUE(infra);
  const std::string cfg = home_.home() + "/models.json";
  ASSERT_TRUE(configedit::atomic_write_file(cfg, "{}\n").ok());
  auto changes = configedit::history();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].paths, std::vector<std::string>{cfg});
  EXPECT_TRUE(home_.exists(home_.home() + "/logs/settings_history.json"));
}

// The working directory is read before anything else is set up: when it
// cannot be read the build fails and the change history stays off.
TEST_F(InfraTest, UnreadableWorkingDirectoryFailsBeforeHistory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  const std::string gone = home_.root() + "/gone";
  ASSERT_TRUE(fs::mkdir_all(gone).ok());
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  paths::Env env = paths::Env::fixed({}, "", home_.user_home());
  auto r = BuildInfrastructure(Options{}, env);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(str::contains(r.error().message(), "bootstrap: getwd: ")) << r.error().message();
  auto rb = configedit::rollback_history(1);
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error().message(), "settings history is not enabled");
}

TEST_F(InfraTest, QuestionsAndResolutionsArePublished) {
  auto infra = build();
  ASSERT_TRUE(infra);
  std::vector<json> asked, resolved;
  infra->Bus->on("ask_user", [&](std::string_view, const json& p) {
    asked.push_back(p);
    // A front end answering from the event.
    auto s = infra->AskUserRegistry->resolve(p["session_id"].get<std::string>(), p["question_id"].get<std::string>(),
                                             askuser::Answer{.selected = {"yes"}, .text = "", .cancelled = false});
    EXPECT_TRUE(s.ok());
  });
  infra->Bus->on("ask_user_cancel", [&](std::string_view, const json& p) { resolved.push_back(p); });
  askuser::Question q;
  q.kind = "single";
  q.prompt = "Proceed?";
  q.choices = {"yes", "no"};
  auto a = infra->AskUserRegistry->ask(Context(), "sess-1", q);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->selected, std::vector<std::string>{"yes"});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["prompt"], "Proceed?");
  EXPECT_EQ(asked[0]["session_id"], "sess-1");
  EXPECT_EQ(asked[0]["choices"], json::array({"yes", "no"}));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], (json{{"question_id", asked[0]["question_id"]}, {"session_id", "sess-1"}}));
}

// ---- lazily built services -----------------------------------------------------

TEST_F(InfraTest, EventLogOpensOnceAndKeepsItsFirstForm) {
  auto infra = build();
  ASSERT_TRUE(infra);
  EXPECT_EQ(infra->EventLogPath(), "");
  ASSERT_TRUE(infra->EventLog(false).ok());
  // A second squad asks again, this time for full payloads.
  ASSERT_TRUE(infra->EventLog(true).ok());
  const std::string want = home_.home() + "/logs/agent_events_" + infra->BuildTimestamp + ".log";
  EXPECT_EQ(infra->EventLogPath(), want);
  infra->Bus->emit("after_tool", json{{"tool", "Read"}});
  infra->Bus->emit("ask_user", json::object());  // not a logged event
  const std::string text = home_.read(want);
  auto lines = str::split(str::trim_space(text), "\n");
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(str::contains(lines[0], "] after_tool tool=Read")) << lines[0];

  // Close can run twice; the closed log no longer grows.
  EXPECT_TRUE(infra->Close().ok());
  EXPECT_TRUE(infra->Close().ok());
  infra->Bus->emit("after_tool", json{{"tool", "Write"}});
  EXPECT_EQ(home_.read(want), text);
}

TEST_F(InfraTest, EventLogFailureIsKeptWithoutRetrying) {
  // "logs" is a file, so the directory cannot be made.
  home_.write(home_.home() + "/logs", "not a directory");
  auto infra = build();
  ASSERT_TRUE(infra);
  Status first = infra->EventLog(false);
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(fs::remove_all(home_.home() + "/logs").ok());
  ASSERT_TRUE(fs::mkdir_all(home_.home() + "/logs").ok());
  Status second = infra->EventLog(false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(infra->EventLogPath(), "");
  EXPECT_TRUE(infra->Close().ok());
  EXPECT_TRUE(infra->Close().ok());
}

TEST_F(InfraTest, NoEmbedderConfiguredIsQuiet) {
  LogCapture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  RuntimeSettings s;
  EXPECT_EQ(infra->Embedder(Context(), s), nullptr);
  EXPECT_EQ(infra->CodeIndex(Context(), s), nullptr);
  EXPECT_EQ(infra->Precedents(Context(), s), nullptr);
  EXPECT_EQ(infra->RegistryIndex(Context(), s), nullptr);
  EXPECT_EQ(infra->SessionIndex(Context(), s), nullptr);
  EXPECT_EQ(infra->DocIndex(Context(), s), nullptr);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(InfraTest, UnknownEmbedModelIsLoggedOnceUnderConcurrentFirstUse) {
  LogCapture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  RuntimeSettings s;
  s.EmbedModelRef = "  Missing-Model ";
  s.Models["other"] = RuntimeModelConfig{};
  std::atomic<bool> go{false};
  std::atomic<int> absent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (!infra->Embedder(Context(), s)) ++absent;
      if (!infra->CodeIndex(Context(), s)) ++absent;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(absent.load(), 16);
  // A later generation with a corrected configuration does not bring it back.
  RuntimeSettings fixed;
  fixed.EmbedModelRef = "other";
  fixed.Models["other"] = RuntimeModelConfig{};
  EXPECT_EQ(infra->Embedder(Context(), fixed), nullptr);
  EXPECT_EQ(infra->DocIndex(Context(), fixed), nullptr);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "embed: semantic recall disabled: embed_model_ref \"missing-model\" not found in "
                                 "models.json"});
}

TEST(ResolveEmbedderTest, ChoosesByReferenceThenEnvironment) {
  TempHome home;
  RuntimeSettings s;
  // Nothing configured: none and no error, also with blank variables.
  auto none = ResolveEmbedder(Context(), s, home.env({{"RUVAK_EMBED_MODEL", "  "}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  // A reference is looked up trimmed and lower-cased.
  s.EmbedModelRef = " NOPE ";
  auto missing = ResolveEmbedder(Context(), s, home.env());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "embed_model_ref \"nope\" not found in models.json");
  // A configured embedder that cannot be built is an error, never a silent none.
  s.Models["nope"] = RuntimeModelConfig{};
  EXPECT_FALSE(ResolveEmbedder(Context(), s, home.env()).ok());
  RuntimeSettings by_env;
  EXPECT_FALSE(ResolveEmbedder(Context(), by_env, home.env({{"RUVAK_EMBED_API_KEY", "k"}})).ok());
}

// ---- the mailbox watcher loop ----------------------------------------------------

TEST(MailboxWatchTest, RetryPauseGrowsAndIsCapped) {
  using std::chrono::milliseconds;
  EXPECT_EQ(mailboxRetryPause(1), milliseconds(100));
  EXPECT_EQ(mailboxRetryPause(2), milliseconds(200));
  EXPECT_EQ(mailboxRetryPause(3), milliseconds(400));
  EXPECT_EQ(mailboxRetryPause(5), milliseconds(1600));
  EXPECT_EQ(mailboxRetryPause(6), milliseconds(2000));
  EXPECT_EQ(mailboxRetryPause(1000), milliseconds(2000));
}

TEST(MailboxWatchTest, DeliversWithRegisteredNamesAndStopsWithContext) {
  auto [ctx, cancel] = with_cancel(Context());
  std::vector<Result<std::optional<MailboxMessage>>> script = {
      std::optional<MailboxMessage>(MailboxMessage{.From = "anon_s2:leader", .Body = "hello"}),
      std::optional<MailboxMessage>(),
      std::optional<MailboxMessage>(MailboxMessage{.From = "anon_s9:leader", .Body = "who?"}),
  };
  size_t next = 0;
  std::vector<std::string> addresses;
  MailboxReceive receive = [&](const Context& c, const std::string& address,
                               Duration wait) -> Result<std::optional<MailboxMessage>> {
    addresses.push_back(address);
    EXPECT_EQ(wait, std::chrono::seconds(2));
    if (next < script.size()) return script[next++];
    cancel();
    return c.err().value_or(Error("receive after cancel"));
  };
  std::vector<std::pair<std::string, std::string>> got;
  watchMailboxLoop(
      ctx, "anon_s1:leader", receive,
      [] { return std::map<std::string, std::string>{{"design", "anon_s2:leader"}}; },
      [&](const std::string& from, const std::string& text) { got.emplace_back(from, text); });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"design", "hello"}, {"anon_s9:leader", "who?"}}));
  EXPECT_EQ(addresses.size(), 4u);
  for (const auto& a : addresses) EXPECT_EQ(a, "anon_s1:leader");
}

TEST(MailboxWatchTest, FailingBackendIsRetriedAfterGrowingPauses) {
  auto [ctx, cancel] = with_cancel(Context());
  std::vector<Clock::time_point> calls;
  MailboxReceive receive = [&](const Context&, const std::string&, Duration) -> Result<std::optional<MailboxMessage>> {
    calls.push_back(Clock::now());
    if (calls.size() == 4) cancel();
    return Error("connection refused");
  };
  watchMailboxLoop(ctx, "a", receive, nullptr, nullptr);
  ASSERT_EQ(calls.size(), 4u);
  // At least the pause before each retry; no upper bound is asserted.
  EXPECT_GE(calls[1] - calls[0], std::chrono::milliseconds(100));
  EXPECT_GE(calls[2] - calls[1], std::chrono::milliseconds(200));
  EXPECT_GE(calls[3] - calls[2], std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace ruvak::agent
