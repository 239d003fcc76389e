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
#include "internal/askuser/askuser.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/embed/embed.hpp"
#include "internal/events/bus.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/regindex/regindex.hpp"
#include "internal/steer/steer.hpp"
#include "internal/teammates/mailbox.hpp"
#include "tests/support/embed/word_embedder.hpp"
#include "tests/support/home/home.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using testsupport::TempHome;

// Every test leaves the process without a change history.
class InfraTest : public ::testing::Test {
 protected:
  void TearDown() override { configedit::enable_history(""); }

  std::shared_ptr<Infrastructure> build(Options opts = {}, std::map<std::string, std::string> env = {}) {
    auto r = build_infrastructure(opts, home_.env(std::move(env)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  TempHome home_;
};

// ---- session keys -----------------------------------------------------------

TEST(SessionKeyTest, SanitisesAndFillsEmptyParts) {
  struct Case {
    std::string user, session, with_stamp, with_default;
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
  infra.build_timestamp = stamp;
  for (const auto& c : cases) {
    EXPECT_EQ(infra.session_suffix(c.user, c.session), c.with_stamp) << c.user << "|" << c.session;
    EXPECT_EQ(session_key(c.user, c.session, "default"), c.with_default) << c.user << "|" << c.session;
  }
}

// ---- build_infrastructure -----------------------------------------------------

TEST_F(InfraTest, BuildsInTemporaryHome) {
  auto infra = build();
  ASSERT_TRUE(infra);
  EXPECT_EQ(infra->app_name, "ruvak");
  EXPECT_EQ(infra->repo, home_.work());
  ASSERT_EQ(infra->build_timestamp.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8) {
      EXPECT_EQ(infra->build_timestamp[i], '_');
    } else {
      EXPECT_TRUE(infra->build_timestamp[i] >= '0' && infra->build_timestamp[i] <= '9') << infra->build_timestamp;
    }
  }
  EXPECT_TRUE(infra->bus);
  EXPECT_TRUE(infra->ask_user_registry);
  EXPECT_TRUE(infra->route_directives);
  EXPECT_TRUE(infra->spawn_directives);
  ASSERT_TRUE(infra->steer_store);
  infra->steer_store->enqueue("s", "note");
  EXPECT_EQ(infra->steer_store->pending_len("s"), 1u);
  EXPECT_EQ(infra->session_suffix("", ""), "anon_" + infra->build_timestamp);
  // Mailboxes: inbox files under the home, addressed by session key and agent.
  ASSERT_TRUE(infra->mailbox);
  ASSERT_TRUE(infra->sessions);
  EXPECT_EQ(infra->mailbox_address("u 1", "s", "leader"), "u_1_s:leader");
  ASSERT_TRUE(infra->mailbox->send(Context(), "u_s:leader", teammates::Message{"x", "hi", {}}).ok());
  EXPECT_TRUE(fs::exists(paths::mailboxes_dir(home_.env()) + "/u_s:leader.jsonl"));
  EXPECT_TRUE(infra->close().ok());

  // A mailbox back-end that cannot be made stops the build.
  auto bad = build_infrastructure(Options{}, home_.env({{"REDIS_URL", "ftp://nowhere"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "mailbox backend: redis: invalid URL scheme: ftp");

  auto named = build(Options{.repo = "/some/repo", .app_name = "myapp"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->app_name, "myapp");
  EXPECT_EQ(named->repo, "/some/repo");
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
  auto r = build_infrastructure(Options{}, env);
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
  infra->bus->on("ask_user", [&](std::string_view, const json& p) {
    asked.push_back(p);
    // A front end answering from the event.
    auto s = infra->ask_user_registry->resolve(p["session_id"].get<std::string>(), p["question_id"].get<std::string>(),
                                               askuser::Answer{.selected = {"yes"}, .text = "", .cancelled = false});
    EXPECT_TRUE(s.ok());
  });
  infra->bus->on("ask_user_cancel", [&](std::string_view, const json& p) { resolved.push_back(p); });
  askuser::Question q;
  q.kind = "single";
  q.prompt = "Proceed?";
  q.choices = {"yes", "no"};
  auto a = infra->ask_user_registry->ask(Context(), "sess-1", q);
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
  EXPECT_EQ(infra->event_log_path(), "");
  ASSERT_TRUE(infra->event_log(false).ok());
  // A second squad asks again, this time for full payloads.
  ASSERT_TRUE(infra->event_log(true).ok());
  const std::string want = home_.home() + "/logs/agent_events_" + infra->build_timestamp + ".log";
  EXPECT_EQ(infra->event_log_path(), want);
  infra->bus->emit("after_tool", json{{"tool", "Read"}});
  infra->bus->emit("ask_user", json::object());  // not a logged event
  const std::string text = home_.read(want);
  auto lines = str::split(str::trim_space(text), "\n");
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(str::contains(lines[0], "] after_tool tool=Read")) << lines[0];

  // close can run twice; the closed log no longer grows.
  EXPECT_TRUE(infra->close().ok());
  EXPECT_TRUE(infra->close().ok());
  infra->bus->emit("after_tool", json{{"tool", "Write"}});
  EXPECT_EQ(home_.read(want), text);
}

TEST_F(InfraTest, EventLogFailureIsKeptWithoutRetrying) {
  // "logs" is a file, so the directory cannot be made.
  home_.write(home_.home() + "/logs", "not a directory");
  auto infra = build();
  ASSERT_TRUE(infra);
  Status first = infra->event_log(false);
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(fs::remove_all(home_.home() + "/logs").ok());
  ASSERT_TRUE(fs::mkdir_all(home_.home() + "/logs").ok());
  Status second = infra->event_log(false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(infra->event_log_path(), "");
  EXPECT_TRUE(infra->close().ok());
  EXPECT_TRUE(infra->close().ok());
}

TEST_F(InfraTest, LanguageServerManagerIsBuiltOnceAndStoppedAtClose) {
  auto infra = build();
  ASSERT_TRUE(infra);
  auto m = infra->lsp();
  ASSERT_TRUE(m);
  EXPECT_EQ(infra->lsp(), m);
  // lsp_config.json is read anew at every look-up.
  EXPECT_FALSE(m->has_servers());
  ASSERT_TRUE(fs::write_file(home_.home() + "/lsp_config.json",
                             R"({"servers": {"sh": {"command": "sh", "extensions": [".sh"]}}})")
                  .ok());
  EXPECT_TRUE(m->has_servers());
  ASSERT_TRUE(fs::write_file(home_.home() + "/lsp_config.json", "{broken").ok());
  EXPECT_FALSE(m->has_servers());
  // After close no server starts any more; closing twice is harmless.
  EXPECT_TRUE(infra->close().ok());
  EXPECT_TRUE(infra->close().ok());
  auto r = m->resolve_server(Context(), home_.home() + "/x.sh");
  EXPECT_FALSE(r.ok());
}

TEST_F(InfraTest, NoEmbedderConfiguredIsQuiet) {
  log::Capture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  EXPECT_EQ(infra->embedder(Context(), RuntimeSettings{}), nullptr);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(InfraTest, UnknownEmbedModelIsLoggedOnceUnderConcurrentFirstUse) {
  log::Capture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  RuntimeSettings s;
  s.embed_model_ref = "  Missing-Model ";
  s.models["other"] = RuntimeModelConfig{};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_EQ(infra->embedder(Context(), s), nullptr);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // A later generation reports nothing more, whatever it asks for.
  RuntimeSettings later;
  later.embed_model_ref = "another";
  EXPECT_EQ(infra->embedder(Context(), later), nullptr);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"embed: semantic recall disabled: embed_model_ref \"missing-model\" not found in "
                                     "models.json"});
}

TEST(ResolveEmbedderTest, ChoosesByReferenceThenEnvironment) {
  TempHome home;
  RuntimeSettings s;
  // Nothing configured: none and no error, also with blank variables.
  auto none = resolve_embedder(s, home.env({{"RUVAK_EMBED_MODEL", "  "}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  // A reference is looked up trimmed and lower-cased.
  s.embed_model_ref = " NOPE ";
  auto missing = resolve_embedder(s, home.env());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "embed_model_ref \"nope\" not found in models.json");
  // The entry's provider values and dimension are used.
  RuntimeModelConfig m;
  m.params.provider = "openai_compat";
  m.params.model = "nomic";
  m.params.base_url = "http://127.0.0.1:9/v1";
  m.dim = 768;
  s.models["nope"] = m;
  auto by_ref = resolve_embedder(s, home.env());
  ASSERT_TRUE(by_ref.ok()) << by_ref.error().message();
  EXPECT_EQ((*by_ref)->model(), "nomic");
  EXPECT_EQ((*by_ref)->dim(), 768);
  // A configured embedder that cannot be built is an error, never a silent none.
  s.models["nope"].params.base_url = "";
  EXPECT_FALSE(resolve_embedder(s, home.env()).ok());
  RuntimeSettings by_env;
  auto env_only = resolve_embedder(by_env, home.env({{"RUVAK_EMBED_API_KEY", "k"}}));
  ASSERT_FALSE(env_only.ok()) << "openai_compat without a base URL";
  EXPECT_EQ(env_only.error().message(),
            "embed: openai_compat requires a base URL (RUVAK_EMBED_BASE_URL / OPENAI_BASE_URL)");
}

// Settings whose embed_model_ref names an OpenAI-compatible entry at `url`.
RuntimeSettings settings_embedding_at(const std::string& url) {
  RuntimeSettings s;
  s.embed_model_ref = "emb";
  RuntimeModelConfig m;
  m.params.model = "nomic";
  m.params.base_url = url;
  s.models["emb"] = m;
  return s;
}

TEST_F(InfraTest, EmbedderIsProbedOnce) {
  testsupport::ScriptedServer srv;
  srv.set_fallback(testsupport::Reply::json(200, R"({"data":[{"index":0,"embedding":[0.6,0.8]}]})"));
  log::Capture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  RuntimeSettings s = settings_embedding_at(srv.base_url());
  auto e = infra->embedder(Context(), s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(infra->embedder(Context(), RuntimeSettings{}), e) << "what the first caller got";
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"embed: semantic recall enabled (model \"nomic\")"});
}

TEST_F(InfraTest, EmbedderThatFailsItsProbeIsDropped) {
  testsupport::ScriptedServer srv;
  srv.set_fallback(testsupport::Reply::json(401, "bad key"));
  log::Capture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  RuntimeSettings s = settings_embedding_at(srv.base_url());
  EXPECT_EQ(infra->embedder(Context(), s), nullptr);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"embed: semantic recall disabled — embedder health check failed, falling back to "
                                     "glob/grep: embed: openai status 401: bad key"});
}

TEST_F(InfraTest, IndexesOpenOnceAndOnlyWithAnEmbedder) {
  testsupport::ScriptedServer srv;
  srv.set_handler([](const testsupport::RecordedRequest& r) { return testsupport::embeddings_reply(r, 8); });
  {
    auto bare = build();
    ASSERT_TRUE(bare);
    RuntimeSettings none;
    EXPECT_EQ(bare->code_index(Context(), none), nullptr);
    EXPECT_EQ(bare->doc_index(Context(), none), nullptr);
    EXPECT_EQ(bare->session_index(Context(), none), nullptr);
    EXPECT_EQ(bare->precedents(Context(), none), nullptr);
  }
  log::Capture logs;
  auto infra = build();
  ASSERT_TRUE(infra);
  RuntimeSettings s = settings_embedding_at(srv.base_url());
  auto code = infra->code_index(Context(), s);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(infra->code_index(Context(), s), code) << "one per process";
  EXPECT_EQ(code->repo(), infra->repo);
  EXPECT_NE(infra->doc_index(Context(), s), nullptr);
  EXPECT_NE(infra->session_index(Context(), s), nullptr);
  EXPECT_NE(infra->precedents(Context(), s), nullptr);
  ASSERT_NE(infra->registry_source, nullptr) << "the registry index browses the configured registries";
  auto source = std::move(infra->registry_source);
  EXPECT_EQ(infra->registry_index(Context(), s), nullptr) << "no registry source";
  infra->registry_source = std::move(source);
  EXPECT_NE(infra->registry_index(Context(), s), nullptr);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"embed: semantic recall enabled (model \"nomic\")"});
}

TEST_F(InfraTest, AnIndexThatCannotOpenIsLoggedOnce) {
  testsupport::ScriptedServer srv;
  srv.set_handler([](const testsupport::RecordedRequest& r) { return testsupport::embeddings_reply(r, 8); });
  auto infra = build();
  ASSERT_TRUE(infra);
  home_.write(home_.home() + "/index", "a file where the index directory should be");
  log::Capture logs;
  RuntimeSettings s = settings_embedding_at(srv.base_url());
  EXPECT_EQ(infra->doc_index(Context(), s), nullptr);
  EXPECT_EQ(infra->doc_index(Context(), s), nullptr);
  auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 2u) << str::join(msgs, "\n");
  EXPECT_TRUE(msgs[1].starts_with("docindex: index unavailable: ")) << msgs[1];
}

}  // namespace
}  // namespace ruvak::agent
