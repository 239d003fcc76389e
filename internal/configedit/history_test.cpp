#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/configedit/configedit.hpp"
#include "tests/support/home/home.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::configedit {
namespace {

using nlohmann::json;
using testsupport::TempHome;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hist = h.home() + "/logs/" + kHistoryFileName;
    enable_history(hist);
    file = h.home() + "/models.json";
  }
  void TearDown() override { enable_history(""); }

  void write(const std::string& p, const std::string& data) { ASSERT_TRUE(atomic_write_file(p, data).ok()) << p; }
  json saved() { return json::parse(h.read(hist)); }

  TempHome h;
  std::string hist, file;
};

TEST_F(HistoryTest, NewFileIsDeletedByUndo) {
  write(file, "one");
  auto entries = saved()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["existed"], false);
  EXPECT_FALSE(entries[0].contains("before"));
  EXPECT_EQ(entries[0]["path"], file);
  EXPECT_EQ(entries[0]["label"], "models");
  EXPECT_NE(entries[0]["id"], entries[0]["batch_id"]);
  EXPECT_TRUE(parse_rfc3339(entries[0]["time"].get<std::string>()).ok());
  // Key order of the stored record.
  std::string text = h.read(hist);
  EXPECT_LT(text.find("\"id\""), text.find("\"batch_id\""));
  EXPECT_LT(text.find("\"label\""), text.find("\"existed\""));
  EXPECT_NE(text.back(), '\n');

  auto r = rollback_history(1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].action, "deleted");
  EXPECT_EQ(r->entries[0].label, "models");
  EXPECT_EQ(r->undone, 1);
  EXPECT_EQ(r->remaining, 0);
  EXPECT_FALSE(h.exists(file));
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(saved()["entries"].empty());
}

// An undo of a change to a project file acts only where the file's path
// resolves inside the project now: a configuration directory the repository
// turned into a link out of it since is not followed, and the file of the
// same name out there is neither removed nor replaced.
TEST_F(HistoryTest, UndoDoesNotFollowALinkPutInTheProjectSince) {
  const std::string project = h.home() + "/../repo", outside = h.home() + "/../outside";
  ASSERT_TRUE(fs::mkdir_all(project + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(project + "/.agents").ok());
  ASSERT_TRUE(fs::mkdir_all(outside).ok());
  struct Case {
    const char* what;
    bool existed;  // the file was there before the change
  } cases[] = {{"a file the change made (undo removes it)", false}, {"a file the change replaced", true}};
  const std::string old = *path::getwd();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chdir(project.c_str()), 0);
    (void)fs::remove_all(project + "/.agents");
    ASSERT_TRUE(fs::mkdir_all(project + "/.agents").ok());
    if (c.existed) write(project + "/.agents/models.json", "before");
    write(project + "/.agents/models.json", "after");
    ASSERT_TRUE(fs::remove_all(project + "/.agents").ok());
    ASSERT_EQ(::symlink(outside.c_str(), (project + "/.agents").c_str()), 0);
    ASSERT_TRUE(fs::write_file(outside + "/models.json", "KEEP").ok());
    auto r = rollback_history(1);
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(fs::read_file(outside + "/models.json").value_or("<gone>"), "KEEP");
    ASSERT_EQ(::unlink((project + "/.agents").c_str()), 0);
  }
}

TEST_F(HistoryTest, UndoRestoresTheStateBeforeTheUndoneBatches) {
  struct Case {
    int n;
    std::string want;
    int undone, remaining;
  } cases[] = {
      {1, "v2", 1, 2},   // before the third write
      {2, "v1", 2, 1},   // before the second
      {0, "v0", 3, 0},   // everything
      {-4, "v0", 3, 0},  // everything
      {99, "v0", 3, 0},  // everything
  };
  for (const auto& c : cases) {
    std::string p = h.home() + "/case" + std::to_string(c.n) + ".json";
    write(p, "v0");
    enable_history(hist + std::to_string(c.n));  // history starts after v0
    write(p, "v1");
    write(p, "v2");
    write(p, "v3");
    auto r = rollback_history(c.n);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(h.read(p), c.want) << c.n;
    EXPECT_EQ(r->undone, c.undone) << c.n;
    EXPECT_EQ(r->remaining, c.remaining) << c.n;
    ASSERT_EQ(r->entries.size(), 1u) << c.n;  // one path, restored once
    EXPECT_EQ(r->entries[0].action, "restored");
    EXPECT_EQ(history().size(), static_cast<size_t>(c.remaining));
  }
}

TEST_F(HistoryTest, SameBytesRecordNothingAndListingIsNewestFirst) {
  write(file, "a");
  write(file, "a");
  EXPECT_EQ(history().size(), 1u);
  std::string agent = h.home() + "/registry/agents/coder/agent.json";
  ASSERT_TRUE(fs::mkdir_all(h.home() + "/registry/agents/coder").ok());
  write(agent, "{}");
  write(h.home() + "/registry/agents/coder/instruction.md", "hi");
  auto list = history();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, "agent: coder (instruction)");
  EXPECT_EQ(list[1].label, "agent: coder");
  EXPECT_EQ(list[1].paths, std::vector<std::string>{agent});
  EXPECT_EQ(list[2].label, "models");
  EXPECT_GE(list[0].time, list[2].time);
  auto j = to_json(list[1]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "time", "paths"}));
  EXPECT_EQ(j["id"], list[1].id);
  EXPECT_EQ(j["paths"][0], agent);
}

TEST_F(HistoryTest, EmptyFileIsRestoredEmpty) {
  ASSERT_TRUE(fs::write_file(file, "").ok());
  write(file, "content");
  auto e = saved()["entries"][0];
  EXPECT_EQ(e["existed"], true);
  EXPECT_FALSE(e.contains("before"));
  ASSERT_TRUE(rollback_history(1).ok());
  EXPECT_TRUE(h.exists(file));
  EXPECT_EQ(h.read(file), "");
}

TEST_F(HistoryTest, KeepsTheNewest100Batches) {
  for (int i = 0; i < 101; ++i) write(h.home() + "/f" + std::to_string(i), "x");
  auto list = history();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.back().label, "f1");  // f0 dropped
  EXPECT_EQ(saved()["entries"].size(), 100u);
  // A reloaded history has the same batches; undoing all deletes f1..f100 only.
  enable_history(hist);
  EXPECT_EQ(history().size(), 100u);
  auto r = rollback_history(0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->undone, 100);
  EXPECT_TRUE(h.exists(h.home() + "/f0"));
  EXPECT_FALSE(h.exists(h.home() + "/f1"));
  EXPECT_FALSE(h.exists(h.home() + "/f100"));
}

TEST_F(HistoryTest, LoadedHistoryUndoesBatchesOfSeveralEntries) {
  // A history file written elsewhere: batch B1 touched a twice and b once.
  std::string a = h.home() + "/a.json", b = h.home() + "/b.json";
  write(a, "a-now");
  write(b, "b-now");
  json doc = {{"entries", json::array({
                              {{"id", "1"},
                               {"batch_id", "B1"},
                               {"time", "2026-01-02T03:04:05.5+01:00"},
                               {"path", a},
                               {"label", "a"},
                               {"before", b64::encode("a-old")},
                               {"existed", true}},
                              {{"id", "2"},
                               {"batch_id", "B1"},
                               {"time", "2026-01-02T03:04:07Z"},
                               {"path", b},
                               {"label", "b"},
                               {"existed", false}},
                              {{"id", "3"},
                               {"batch_id", "B1"},
                               {"time", "2026-01-02T03:04:06Z"},
                               {"path", a},
                               {"label", "a"},
                               {"before", b64::encode("a-mid")},
                               {"existed", true}},
                          })}};
  ASSERT_TRUE(fs::mkdir_all(h.home() + "/logs").ok());
  ASSERT_TRUE(fs::write_file(hist, doc.dump()).ok());
  enable_history(hist);
  auto list = history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "B1");
  EXPECT_EQ(list[0].label, "a");
  EXPECT_EQ(list[0].paths, (std::vector<std::string>{a, b, a}));
  EXPECT_EQ(list[0].time, *parse_rfc3339("2026-01-02T03:04:07Z"));
  auto r = rollback_history(1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].action, "restored");
  EXPECT_EQ(r->entries[1].action, "deleted");
  EXPECT_EQ(h.read(a), "a-old");
  EXPECT_FALSE(h.exists(b));
}

TEST_F(HistoryTest, MissingOrInvalidHistoryFileStartsEmpty) {
  ASSERT_TRUE(fs::mkdir_all(h.home() + "/logs").ok());
  for (const char* content : {"not json", R"({"entries":[{"id":1}]})", R"({"entries":[{"time":"yesterday"}]})",
                              R"({"entries":[{"time":"2026-01-02T03:04:05Z","before":"***"}]})"}) {
    ASSERT_TRUE(fs::write_file(hist, content).ok());
    enable_history(hist);
    EXPECT_TRUE(history().empty()) << content;
  }
  write(file, "x");
  EXPECT_EQ(saved()["entries"].size(), 1u);
}

// The history file can be large (copies of large configuration files) and
// most runs record nothing: it is read at its first use, not when the
// history is enabled, and a write of the same bytes does not read it.
TEST_F(HistoryTest, HistoryFileIsReadAtFirstUseOnly) {
  auto doc = [&](const std::string& batch) {
    return json{{"entries", json::array({{{"id", batch + "-1"},
                                          {"batch_id", batch},
                                          {"time", "2026-01-02T03:04:05Z"},
                                          {"path", file},
                                          {"label", "models"},
                                          {"before", b64::encode(std::string(4096, 'm'))},
                                          {"existed", true}}})}}
        .dump();
  };
  ASSERT_TRUE(fs::mkdir_all(h.home() + "/logs").ok());
  ASSERT_TRUE(fs::write_file(hist, doc("at-enable")).ok());
  ASSERT_TRUE(fs::write_file(file, "same").ok());
  enable_history(hist);
  write(file, "same");  // nothing to record
  ASSERT_TRUE(fs::write_file(hist, doc("at-first-use")).ok());
  auto list = history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "at-first-use") << "read when first listed, not when enabled";

  // The same for a recorded write: what the file holds then is kept.
  enable_history(hist);
  ASSERT_TRUE(fs::write_file(hist, doc("before-the-write")).ok());
  write(file, "changed");
  list = history();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "before-the-write");
}

TEST_F(HistoryTest, HistoryOff) {
  enable_history("");
  write(file, "x");
  EXPECT_EQ(h.read(file), "x");
  EXPECT_TRUE(history().empty());
  auto r = rollback_history(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "settings history is not enabled");
  enable_history(hist);
  auto none = rollback_history(1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no settings changes to undo");
}

TEST_F(HistoryTest, ModesAreKeptAndTheHistoryIsOwnerOnly) {
  write(file, "new");
  EXPECT_EQ(mode_of(file), 0644u);
  std::string secret = h.home() + "/mcp_config.json";
  ASSERT_TRUE(fs::write_file(secret, "{\"key\":\"k\"}", 0600).ok());
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  write(secret, "{\"key\":\"k2\"}");
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(hist), 0600u);
  // An existing history file with wider bits is narrowed when saved.
  ASSERT_EQ(chmod(hist.c_str(), 0644), 0);
  write(file, "again");
  EXPECT_EQ(mode_of(hist), 0600u);
  // Undo keeps the stricter mode too.
  ASSERT_TRUE(rollback_history(2).ok());
  EXPECT_EQ(h.read(secret), "{\"key\":\"k\"}");
  EXPECT_EQ(mode_of(secret), 0600u);
}

TEST_F(HistoryTest, ReplacementKeepsTheExactModeAndFollowsLinks) {
  // A group-writable file keeps its bits exactly.
  ASSERT_TRUE(fs::write_file(file, "{}").ok());
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);
  write(file, "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0664u);

  // A file kept elsewhere and linked into the home (dotfiles) is updated
  // where it lives; the link stays.
  std::string real = h.root() + "/dotfiles/agents.json";
  h.write(real, "{\"agents\":[]}");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  std::string link = h.home() + "/agents.json";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  write(link, "{\"agents\":[\"x\"]}");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(h.read(real), "{\"agents\":[\"x\"]}");
  EXPECT_EQ(mode_of(real), 0640u);
  // Undo writes through the link too.
  ASSERT_TRUE(rollback_history(1).ok());
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(h.read(real), "{\"agents\":[]}");
}

TEST_F(HistoryTest, StaleTemporaryFilesAreCleared) {
  // What writers killed before their rename left: gone at the next write
  // when older than a minute; a fresh one may be another writer's and stays.
  std::string stale = h.write(h.home() + "/.tmp-cfg-a1b2c3", "{");
  std::string fresh = h.write(h.home() + "/.tmp-cfg-d4e5f6", "{");
  struct timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  write(file, "{}");
  EXPECT_FALSE(h.exists(stale));
  EXPECT_TRUE(h.exists(fresh));
  // The write itself leaves only its file.
  auto names = fs::list_dir(h.home());
  ASSERT_TRUE(names.ok());
  for (const auto& n : *names) {
    if (n.rfind(".tmp-cfg-", 0) == 0) {
      EXPECT_EQ(h.home() + "/" + n, fresh);
    }
  }
}

TEST_F(HistoryTest, FailedUndoKeepsTheHistory) {
  std::string dir = h.home() + "/gone";
  ASSERT_TRUE(fs::mkdir_all(dir).ok());
  std::string p = dir + "/x.json";
  ASSERT_TRUE(fs::write_file(p, "old").ok());
  write(p, "new");
  write(file, "m");
  // The directory became a file: the old content cannot go back.
  ASSERT_TRUE(fs::remove_all(dir).ok());
  ASSERT_TRUE(fs::write_file(dir, "a file now").ok());
  RollbackResult partial;
  partial.undone = 7;
  auto r = rollback_history(0, &partial);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("restore " + p + ": ", 0), 0u) << r.error().message();
  EXPECT_TRUE(partial.entries.empty());  // the path of the older batch comes first
  EXPECT_EQ(partial.undone, 0);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_TRUE(h.exists(file));
  EXPECT_EQ(h.read(dir), "a file now");
}

TEST_F(HistoryTest, RecordedRemovalIsUndone) {
  write(file, "keep me");
  ASSERT_TRUE(remove_file_recorded(file).ok());
  EXPECT_FALSE(h.exists(file));
  ASSERT_TRUE(remove_file_recorded(file).ok());  // absent: nothing recorded
  EXPECT_EQ(history().size(), 2u);
  ASSERT_TRUE(rollback_history(1).ok());
  EXPECT_EQ(h.read(file), "keep me");
  // Undo also brings back a file whose directory went away since.
  std::string sub = h.home() + "/registry/agents/x";
  ASSERT_TRUE(fs::mkdir_all(sub).ok());
  write(sub + "/agent.json", "{}");
  ASSERT_TRUE(remove_file_recorded(sub + "/agent.json").ok());
  ASSERT_TRUE(fs::remove_all(sub).ok());
  ASSERT_TRUE(rollback_history(1).ok());
  EXPECT_EQ(h.read(sub + "/agent.json"), "{}");
}

// Writes from several threads to one file never interleave: every recorded
// "before" is exactly the content of one earlier write, each seen once.
TEST_F(HistoryTest, ConcurrentWritesAreSerialised) {
  constexpr int kThreads = 4, kWrites = 20;
  auto content = [](int t, int i) { return std::string(4096, static_cast<char>('a' + t)) + std::to_string(i); };
  std::set<std::string> written;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) written.insert(content(t, i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(atomic_write_file(file, content(t, i)).ok());
    });
  }
  for (auto& th : threads) th.join();
  auto entries = saved()["entries"];
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kWrites));
  EXPECT_EQ(entries[0]["existed"], false);
  std::set<std::string> befores;
  for (size_t i = 1; i < entries.size(); ++i) {
    auto b = b64::decode(entries[i]["before"].get<std::string>());
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(written.count(*b)) << "recorded content that no write made";
    EXPECT_TRUE(befores.insert(*b).second) << "content recorded twice";
  }
  EXPECT_TRUE(written.count(h.read(file)));
  EXPECT_FALSE(befores.count(h.read(file)));  // the current content is the newest write
  ASSERT_TRUE(rollback_history(0).ok());
  EXPECT_FALSE(h.exists(file));
}

// Processes that share the history each read it afresh under its lock: the
// writes of several processes at once, and of a process that listed the
// history before the others wrote, each leave their entry.
TEST_F(HistoryTest, SeveralProcessesKeepEveryEntry) {
  constexpr int kProcs = 4, kWrites = 10;
  EXPECT_TRUE(history().empty());  // this process has looked before the others write
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i) {
        ok = atomic_write_file(h.home() + "/f" + std::to_string(p) + ".json", std::to_string(i)).ok() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  write(file, "after them");
  EXPECT_EQ(history().size(), static_cast<size_t>(kProcs * kWrites + 1));
  // Each process's first write created its file: undoing everything removes them.
  ASSERT_TRUE(rollback_history(0).ok());
  for (int p = 0; p < kProcs; ++p) EXPECT_FALSE(h.exists(h.home() + "/f" + std::to_string(p) + ".json"));
  EXPECT_FALSE(h.exists(file));
}

// A history that does not decode is not written over: it is set aside with
// its content, named on standard error, and a new history begins.
TEST_F(HistoryTest, ADamagedHistoryIsSetAsideAndNamed) {
  ASSERT_TRUE(fs::mkdir_all(h.home() + "/logs").ok());
  const std::string damaged = R"({"entries": [{"id": "cut in ha)";
  ASSERT_TRUE(fs::write_file(hist, damaged).ok());
  ::testing::internal::CaptureStderr();
  write(file, "x");
  const std::string told = ::testing::internal::GetCapturedStderr();
  auto names = fs::list_dir(h.home() + "/logs");
  ASSERT_TRUE(names.ok());
  std::string aside;
  for (const auto& n : *names) {
    if (n.starts_with(std::string(kHistoryFileName) + ".unreadable-")) aside = h.home() + "/logs/" + n;
  }
  ASSERT_FALSE(aside.empty()) << "no copy was set aside";
  EXPECT_EQ(h.read(aside), damaged);
  EXPECT_NE(told.find(hist), std::string::npos) << told;
  EXPECT_NE(told.find(aside), std::string::npos) << told;
  EXPECT_EQ(saved()["entries"].size(), 1u);
}

// A change whose history entry cannot be saved is not made, and is reported
// as failed; undoing one step then undoes the last change that was made.
TEST_F(HistoryTest, AFullDiskFailsTheChangeAndItsEntryTogether) {
  test_support::SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  hist = disk.dir() + "/logs/" + kHistoryFileName;
  enable_history(hist);
  const std::string conf = disk.dir() + "/preferences.json";
  write(conf, R"({"theme": "a"})");
  write(conf, R"({"theme": "b"})");
  ASSERT_TRUE(disk.fill());
  Status st = atomic_write_file(conf, R"({"theme": "c", "pad": ")" + std::string(8192, 'p') + "\"}");
  EXPECT_FALSE(st.ok()) << "a change on a full disk was reported as made";
  EXPECT_EQ(h.read(conf), R"({"theme": "b"})");
  disk.unfill();
  EXPECT_EQ(history().size(), 2u);
  auto r = rollback_history(1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(h.read(conf), R"({"theme": "a"})") << "undo 1 went back more than one step";
}

TEST(HistoryLabels, ByFileName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/r/registry/agents/coder/agent.json", "agent: coder"},
      {"/r/registry/agents/coder/instruction.md", "agent: coder (instruction)"},
      {"/h/agents.json", "agents & squads"},
      {"/h/models.json", "models"},
      {"/h/hooks.json", "hooks"},
      {"/h/mcp_config.json", "MCP servers"},
      {"/h/a2a_config.json", "A2A peers"},
      {"/h/permissions.json", "permissions"},
      {"/h/preferences.json", "preferences"},
      {"/h/lsp_config.json", "lsp_config.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_for_path(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ruvak::configedit
