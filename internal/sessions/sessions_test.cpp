/*
 * Checks conversation files and the session registry on real files under a test home, plus the
 * cost arithmetic, which needs no files. Tests plant raw bytes through the fixture, run the load,
 * change or registry calls on them, then compare exact bytes, permission bits, log text or decoded
 * fields. Registry setters return before their change is on disk, so a test has to call
 * wait_persisted before it reads the file. The concurrency tests use threads and forked processes
 * to show that appends to one file do not overwrite one another.
 */
#include "internal/sessions/sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::sessions {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees the environment or paths
// of another. SetUp computes the path of the logs directory but does not create it; the test of
// new session names relies on that.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = home_.env({{"RUVAK_HOME", home_.home()}});
    logs_ = paths::logs_dir(env_);
  }
  // Spells out the file name instead of calling conversation_path, while read() does call it.
  // Tests that use both therefore also pin the naming scheme. The returned path is the one the
  // load messages are expected to name.
  std::string write_conv(const std::string& id, std::string_view bytes) {
    return home_.write(logs_ + "/conversation_" + id + ".json", bytes);
  }
  std::string read(const std::string& id) { return home_.read(conversation_path(id, env_)); }

  testsupport::TempHome home_;
  paths::Env env_;
  std::string logs_;
};

// A session made and given its squad but never used.
TEST_F(SessionsTest, NewSessionFileHoldsSquadUserAndNullTurns) {
  // No file exists yet, so the change has to start from an empty conversation and create one.
  ASSERT_TRUE(set_conversation_squad("brave-turing", "coding", env_).ok());
  // Empty strings and false flags are left out of the JSON, yet turns stays as null. The user id
  // was not given by the caller; saving filled in the default.
  EXPECT_EQ(read("brave-turing"), "{\n  \"user_id\": \"web-user\",\n  \"squad\": \"coding\",\n  \"turns\": null\n}");
  // Prompts and answers: the owner's alone, in a directory only the owner enters.
  EXPECT_EQ(fs::file_mode(conversation_path("brave-turing", env_)).value_or(0) & 0777, 0600u);
  // A failed lookup becomes mode 0, which cannot equal 0700, so a missing directory fails here
  // too.
  EXPECT_EQ(fs::file_mode(logs_).value_or(0) & 0777, 0700u);
  EXPECT_TRUE(load_persisted_sessions(env_).empty()) << "a conversation without turns is not loaded";
}

TEST_F(SessionsTest, LooserLogsAndConversationFilesAreTightenedAtTheNextWrite) {
  // Left by an earlier version: a logs directory and a conversation that
  // others could read.
  write_conv("old-timer", R"({"user_id":"u","squad":"s","turns":null})");
  // chmod sets the modes exactly, whereas modes given at creation would depend on the umask of the
  // test run. The file has to be written first, since both paths must exist by now.
  ASSERT_EQ(::chmod(logs_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(conversation_path("old-timer", env_).c_str(), 0644), 0);
  ASSERT_TRUE(append_conversation_turn_full("old-timer", "hi", "hello", {}, 0, env_).ok());
  EXPECT_EQ(fs::file_mode(conversation_path("old-timer", env_)).value_or(0) & 0777, 0600u);
  EXPECT_EQ(fs::file_mode(logs_).value_or(0) & 0777, 0700u);
}

TEST_F(SessionsTest, EncodeWritesFieldsInOrderAndExactBytes) {
  ConversationFile f;
  f.title = "Plan <a>";
  f.user_id = "u1";
  f.squad = "system";
  f.harvested = true;
  f.archived = true;
  f.hidden = true;
  f.goal = "g";
  f.cwd = "/w";
  f.collection = "c";
  ConversationTurn t;
  // The time point holds just the instant, here 03:06:07.12 UTC. The zone is lost in parsing and
  // has to be set separately below, 7200 seconds being +02:00, for the encoder to write the local
  // time again.
  auto at = parse_rfc3339("2026-03-04T05:06:07.120+02:00");
  ASSERT_TRUE(at.ok());
  t.user_text = "hi";
  t.assistant_text = "hello";
  t.at = *at;
  t.at_offset_seconds = 7200;
  t.duration_ms = 1500;
  // In member order: 10 prompt, 3 output, 2 cache read and 0 cache create tokens, then an input
  // price of 1.5 and three prices of 0. The zero members are absent from the expected JSON.
  t.usage["system"] = TokenUsage{10, 3, 2, 0, 1.5, 0, 0, 0};
  f.turns.push_back(t);
  EXPECT_EQ(encode_conversation(f),
            "{\n"
            "  \"title\": \"Plan \\u003ca\\u003e\",\n"
            "  \"user_id\": \"u1\",\n"
            "  \"squad\": \"system\",\n"
            "  \"harvested\": true,\n"
            "  \"archived\": true,\n"
            "  \"hidden\": true,\n"
            "  \"goal\": \"g\",\n"
            "  \"cwd\": \"/w\",\n"
            "  \"collection\": \"c\",\n"
            "  \"turns\": [\n"
            "    {\n"
            "      \"user_text\": \"hi\",\n"
            "      \"assistant_text\": \"hello\",\n"
            "      \"at\": \"2026-03-04T05:06:07.12+02:00\",\n"
            "      \"duration_ms\": 1500,\n"
            "      \"usage\": {\n"
            "        \"system\": {\n"
            "          \"prompt\": 10,\n"
            "          \"output\": 3,\n"
            "          \"cache_read\": 2,\n"
            "          \"in_price_per_m\": 1.5\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // Decoding and encoding again gives the same bytes.
  auto back = decode_conversation(encode_conversation(f));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // ConversationFile declares no equality operator, so the two values are compared through their
  // encoded bytes.
  EXPECT_EQ(encode_conversation(*back), encode_conversation(f));
}

TEST_F(SessionsTest, ReadingForms) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    size_t turns;
    std::string user;
  };
  // A plain read does not fill in the default user, so files that name none give an empty string.
  // The object case spells its key USER_ID and must still set user_id. One malformed time is
  // enough to fail the whole file.
  const Case cases[] = {
      {"legacy array", R"([{"user_text":"a","assistant_text":"b","at":"2026-01-01T00:00:00Z"}])", true, 1, ""},
      {"object", R"({"USER_ID":"x","turns":[{"user_text":"a","assistant_text":"b","at":"2026-01-01T00:00:00Z"}]})",
       true, 1, "x"},
      {"null turns", R"({"squad":"s","turns":null})", true, 0, ""},
      {"empty file", "", true, 0, ""},
      {"bad json", "{not json", false, 0, ""},
      {"wrong type", R"({"turns":"x"})", false, 0, ""},
      {"bad time", R"({"turns":[{"user_text":"a","assistant_text":"b","at":"yesterday"}]})", false, 0, ""},
  };
  for (const auto& c : cases) {
    write_conv("s1", c.bytes);
    auto f = load_conversation_file("s1", env_);
    EXPECT_EQ(f.ok(), c.ok) << c.name;
    if (!f.ok()) {
      // Setting a broken file aside belongs to the changing calls. A read that did it would move
      // the user's data without having anything to write in its place.
      EXPECT_EQ(read("s1"), c.bytes) << c.name << ": a plain read leaves the file alone";
      continue;
    }
    EXPECT_EQ(f->turns.size(), c.turns) << c.name;
    EXPECT_EQ(f->user_id, c.user) << c.name;
  }
  // A missing file is a success with no turns, so callers need not tell it from an empty one.
  auto missing = load_conversation_file("nobody", env_);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->turns.empty());
}

TEST_F(SessionsTest, AppendRewritesLegacyArrayAsObject) {
  write_conv("old", R"([{"user_text":"q1","assistant_text":"a1","at":"2026-01-01T10:00:00+01:00"}])");
  auto loaded = load_persisted_sessions(env_);
  ASSERT_EQ(loaded.size(), 1u);
  // The bare array has no place for a user id, so the default comes from the loader; the file
  // itself is still unchanged here.
  EXPECT_EQ(loaded[0].user_id, "web-user");
  ASSERT_TRUE(append_conversation_turn("old", "q2", "a2", env_).ok());
  std::string bytes = read("old");
  // The first 28 characters reach just past the user_id line, which shows that the file is now an
  // object and that no title was written before it.
  EXPECT_EQ(bytes.substr(0, 28), "{\n  \"user_id\": \"web-user\",\n ");
  // The old turn keeps its +01:00 offset through the rewrite. Converting it to UTC would name the
  // same instant but change the stored text.
  EXPECT_NE(bytes.find("\"at\": \"2026-01-01T10:00:00+01:00\""), std::string::npos) << bytes;
  auto f = load_conversation_file("old", env_);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->turns.size(), 2u);
  EXPECT_EQ(f->turns[1].user_text, "q2");
  EXPECT_EQ(f->turns[1].assistant_text, "a2");
  EXPECT_GE(f->turns[1].at, f->turns[0].at);
  // The short form of append takes no duration or usage, and a zero duration and an empty usage
  // map are not written.
  EXPECT_EQ(bytes.find("duration_ms"), std::string::npos);
  EXPECT_EQ(bytes.find("usage"), std::string::npos);
}

// Log sink that collects lines into the std::string passed as `user`. That string must outlive the
// sink's registration.
void capture(std::string_view line, void* user) { static_cast<std::string*>(user)->append(line); }

TEST_F(SessionsTest, UndecodableFileIsQuarantinedByTheNextChange) {
  std::string path = write_conv("bad", "{oops");
  // Loading does not list the broken file but leaves it in place, so the change below is the first
  // call to set it aside.
  EXPECT_TRUE(load_persisted_sessions(env_).empty());
  std::string logged;
  log::set_sink(capture, &logged);
  Status s = set_conversation_archived("bad", true, env_);
  // The sink is reset before the first ASSERT, because a failing ASSERT returns from the test and
  // would leave the logger with a pointer to the dead local string.
  log::set_sink(nullptr, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The change was applied to an empty conversation, not dropped: the archived flag is there along
  // with the default user.
  EXPECT_EQ(read("bad"), "{\n  \"user_id\": \"web-user\",\n  \"archived\": true,\n  \"turns\": null\n}");
  auto names = fs::list_dir(logs_);
  ASSERT_TRUE(names.ok());
  std::string aside;
  // The part of the name after "corrupt-" is not known in advance, so the file is found by its
  // prefix.
  for (const auto& n : *names) {
    if (n.rfind("conversation_bad.json.corrupt-", 0) == 0) aside = n;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(home_.read(logs_ + "/" + aside), "{oops");
  EXPECT_NE(logged.find("history: conversation bad was corrupt ("), std::string::npos) << logged;
  EXPECT_NE(logged.find("preserved original at " + logs_ + "/" + aside + " and started fresh"), std::string::npos);
  // Quarantined and temporary files are not sessions.
  home_.write(logs_ + "/conversation_x.json.tmp",
              R"([{"user_text":"a","assistant_text":"b","at":"2026-01-01T00:00:00Z"}])");
  // The .tmp file holds a valid turn, so its name alone must keep it out. conversation_bad.json
  // decodes by now but has no turns.
  EXPECT_TRUE(load_persisted_sessions(env_).empty());
}

TEST_F(SessionsTest, PersistedSessionsCarryFileFields) {
  write_conv(
      "a",
      R"({"title":"T","user_id":"u","squad":"s","archived":true,"hidden":true,"goal":"g","cwd":"/c","collection":"k",
    "turns":[{"user_text":"1","assistant_text":"1","at":"2026-01-01T00:00:00Z"},
             {"user_text":"2","assistant_text":"2","at":"2026-01-02T00:00:00Z"}]})");
  auto r = new_registry(env_);
  auto m = r->get("a");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->title, "T");
  EXPECT_EQ(m->user_id, "u");
  EXPECT_EQ(m->squad, "s");
  EXPECT_TRUE(m->archived);
  EXPECT_TRUE(m->hidden);
  EXPECT_EQ(m->goal, "g");
  EXPECT_EQ(m->cwd, "/c");
  EXPECT_EQ(m->collection, "k");
  EXPECT_EQ(m->turns, 2);
  // A conversation file has no times of its own: creation is taken from the first turn and last
  // use from the last one.
  EXPECT_EQ(m->created_at, *parse_rfc3339("2026-01-01T00:00:00Z"));
  EXPECT_EQ(m->last_used_at, *parse_rfc3339("2026-01-02T00:00:00Z"));
}

// A conversation file that cannot be read is not listed, and it does not go
// without a word: its path is named, once, with what was done with it.
TEST_F(SessionsTest, AnUnreadableConversationIsNamedNotListedInSilence) {
  write_conv("good", R"({"turns":[{"user_text":"1","assistant_text":"1","at":"2026-01-01T00:00:00Z"}]})");
  const std::string bad = write_conv("bad", R"({"turns": [{"user_text": "cut in ha)");
  log::Capture quiet;  // the process log is not standard error here
  ::testing::internal::CaptureStderr();
  // Two loads in one process meet the same broken file. Standard error may name it once, but both
  // registries must report it through unlisted().
  auto r = new_registry(env_);
  auto again = new_registry(env_);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r->get("good").has_value());
  EXPECT_FALSE(r->get("bad").has_value());
  const size_t at = told.find(bad);
  ASSERT_NE(at, std::string::npos) << told;
  EXPECT_NE(told.find("it is left as it is and its session is not listed"), std::string::npos) << told;
  // Searching again from one character past the first match finds a second mention of the full
  // path, if there is one.
  EXPECT_EQ(told.find(bad, at + 1), std::string::npos) << "named more than once: " << told;
  EXPECT_EQ(home_.read(bad), R"({"turns": [{"user_text": "cut in ha)") << "the file is left as it is";
  // Each registry keeps the line for the interface to show, though standard
  // error had it only once.
  for (const auto& reg : {r, again}) {
    const auto lines = reg->unlisted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("sessions: " + bad + " could not be read ("), 0u) << lines[0];
    EXPECT_NE(lines[0].find("its session is not listed"), std::string::npos) << lines[0];
  }
}

TEST_F(SessionsTest, RegistryOrderAndUnknownIds) {
  // Builds a bare array with one turn, so creation and last use are the same instant. The doubled
  // braces are fmt's escape for literal ones.
  auto turn = [](const char* at) { return fmt::format(R"([{{"user_text":"u","assistant_text":"a","at":"{}"}}])", at); };
  write_conv("older", turn("2026-01-01T00:00:00Z"));
  write_conv("newer", turn("2026-02-01T00:00:00Z"));
  auto r = new_registry(env_);
  // Equal last use: the later-created first.
  SessionMeta early, late;
  early.id = "early";
  late.id = "late";
  early.last_used_at = late.last_used_at = *parse_rfc3339("2026-01-15T00:00:00Z");
  early.created_at = *parse_rfc3339("2026-01-10T00:00:00Z");
  late.created_at = *parse_rfc3339("2026-01-12T00:00:00Z");
  // put adds to the records loaded from files and does not replace them, so the list below has
  // four entries. These two have no file on disk.
  r->put({early, late});
  std::vector<std::string> ids;
  for (const auto& m : r->list()) ids.push_back(m.id);
  // Last use decides first: 1 February, then 15 January twice, then 1 January. The tie goes to
  // "late", created on the 12th, ahead of "early", created on the 10th.
  EXPECT_EQ(ids, (std::vector<std::string>{"newer", "late", "early", "older"}));

  r->touch("older");
  EXPECT_EQ(r->list().front().id, "older");
  EXPECT_EQ(r->get("older")->turns, 2);

  r->touch("ghost");
  EXPECT_FALSE(r->set_archived("ghost", true));
  EXPECT_FALSE(r->set_squad("ghost", "x"));
  EXPECT_FALSE(r->remove("ghost"));
  // Waiting first means that a background write wrongly started for the unknown id would have
  // finished, and its file would be seen by the next check.
  r->wait_persisted();
  EXPECT_FALSE(fs::exists(conversation_path("ghost", env_)));
  EXPECT_EQ(r->list().size(), 4u);

  EXPECT_TRUE(r->remove("newer"));
  // Checked without waiting: the file must be gone by the time remove returns.
  EXPECT_FALSE(fs::exists(conversation_path("newer", env_)));
  EXPECT_FALSE(r->get("newer").has_value());
}

TEST_F(SessionsTest, NewSessionsHaveUniqueTwoWordNames) {
  Registry r(env_);
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto m = r.create(i % 2 ? "coding" : "");
    EXPECT_TRUE(seen.insert(m.id).second) << m.id;
    auto dash = m.id.find('-');
    ASSERT_NE(dash, std::string::npos) << m.id;
    // Exactly one dash, so neither of the two words may contain one.
    EXPECT_EQ(m.id.find('-', dash + 1), std::string::npos) << m.id;
    EXPECT_EQ(m.user_id, "web-user");
    EXPECT_EQ(m.turns, 0);
    // Exact equality means both fields must come from one clock reading; two readings could
    // differ.
    EXPECT_EQ(m.created_at, m.last_used_at);
  }
  EXPECT_FALSE(fs::exists(logs_)) << "making a session writes nothing";
}

TEST_F(SessionsTest, BackgroundPersistingEndsWithTheLastValue) {
  write_conv("s", R"([{"user_text":"u","assistant_text":"a","at":"2026-01-01T00:00:00Z"}])");
  auto r = new_registry(env_);
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(r->set_squad("s", "squad" + std::to_string(i)));
    ASSERT_TRUE(r->set_archived("s", i % 2 == 0));
  }
  // The setters may still have writes under way; reading the file before this call could show an
  // earlier value.
  r->wait_persisted();
  auto f = load_conversation_file("s", env_);
  ASSERT_TRUE(f.ok());
  // The last pass has i = 19, which leaves "squad19" and, 19 being odd, archived false. An older
  // value written after a newer one would show up here.
  EXPECT_EQ(f->squad, "squad19");
  EXPECT_FALSE(f->archived);
  EXPECT_EQ(f->turns.size(), 1u);

  // A squad change persisted after the session was deleted writes a file
  // without turns, which the next start does not load.
  ASSERT_TRUE(r->set_squad("s", "late"));
  r->remove("s");
  r->wait_persisted();
  // Both orders pass: if the squad is written before the removal, no file is left, and if after,
  // the file has no turns.
  EXPECT_TRUE(load_persisted_sessions(env_).empty());
}

TEST_F(SessionsTest, ConcurrentAppendsKeepEveryTurn) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        EXPECT_TRUE(append_conversation_turn("c", std::to_string(t), std::to_string(i), env_).ok());
      }
    });
  }
  // Destroying a std::jthread joins it, so the appends have finished before the file is read. Four
  // threads with ten appends each give the 40 turns.
  threads.clear();
  auto f = load_conversation_file("c", env_);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->turns.size(), 40u);
}

// Two programs on one home appending to one session at once (two terminal
// interfaces both showing it): each process reads the file as the other left
// it, so no turn is lost. The file is large enough that every read and write
// takes a while, as with a long conversation.
TEST_F(SessionsTest, AppendsOfTwoProcessesKeepEveryTurn) {
  ConversationFile big;
  ConversationTurn old;
  old.user_text = std::string(64 * 1024, 'u');
  old.assistant_text = std::string(64 * 1024, 'a');
  old.at = now();
  // Four turns of 128 KiB of text make a file of at least 512 KiB.
  for (int i = 0; i < 4; i++) big.turns.push_back(old);
  ASSERT_TRUE(save_conversation_file("shared", big, env_).ok());

  constexpr int kProcs = 2, kEach = 8;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    // A mutex in memory is copied by fork and cannot keep the two children apart, so this covers
    // the directory lock that processes share.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports its failed appends as its exit status, at most 8 and so within the range
      // a status can carry. _exit skips destructors and exit handlers, so the child does not tear
      // down the fixture the parent still uses.
      int bad = 0;
      for (int i = 0; i < kEach; i++)
        if (!append_conversation_turn("shared", fmt::format("p{} t{}", p, i), "ok", env_).ok()) bad++;
      ::_exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto f = load_conversation_file("shared", env_);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::set<std::string> kept;
  for (const auto& t : f->turns) kept.insert(t.user_text);
  for (int p = 0; p < kProcs; p++)
    for (int i = 0; i < kEach; i++) EXPECT_TRUE(kept.count(fmt::format("p{} t{}", p, i))) << "lost p" << p << " t" << i;
  // The set above hides duplicates, so the total is checked as well: 4 old turns and 2 × 8 new
  // ones make 20. A turn written twice would fail here.
  EXPECT_EQ(f->turns.size(), 4u + kProcs * kEach);
}

TEST(TokenUsage, CostFollowsFallbacks) {
  struct Case {
    const char* name;
    TokenUsage u;
    double fb_in, fb_out, want;
  };
  // Prompt counts include cached tokens, which are taken out before the input price applies. In
  // "cache prices", 1,000,000 less 500,000 read and 250,000 created leaves 250,000 at 2 per
  // million, or 0.5; the reads add 0.25 and the creation 1. In "prompt below cache" that remainder
  // would be negative and must count as 0, leaving 1,000,000 cached tokens at the fallback price
  // of 3.
  const Case cases[] = {
      {"all zero", {1000, 1000, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
      {"fallbacks", {1000000, 1000000, 0, 0, 0, 0, 0, 0}, 2, 8, 10},
      {"own prices win", {1000000, 1000000, 0, 0, 1, 4, 0, 0}, 2, 8, 5},
      {"cache at input price", {1000000, 0, 500000, 250000, 0, 0, 0, 0}, 2, 0, 2},
      {"cache prices", {1000000, 0, 500000, 250000, 0, 0, 0.5, 4}, 2, 0, 0.5 + 0.25 + 1},
      {"prompt below cache", {100, 0, 1000000, 0, 0, 0, 0, 0}, 3, 0, 3},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.u.cost_usd(c.fb_in, c.fb_out), c.want) << c.name;
}

TEST_F(SessionsTest, DeleteSessionLogsRemovesOnlyTheSessionsFiles) {
  std::string boxes = paths::mailboxes_dir(env_);
  std::vector<std::string> gone = {logs_ + "/agent_tasks_u_s.json",       logs_ + "/agent_todo_u_s.json",
                                   logs_ + "/agent_memory_u_s.md",        logs_ + "/agent_statelog_u_s.json",
                                   boxes + "/u_s:leader.jsonl",           boxes + "/u_s:helper.jsonl",
                                   boxes + "/u_s:leader.jsonl.unreadable"};
  // The key "u_s" is also the beginning of "u_s2", so a bare prefix match would delete another
  // session's files. The conversation file stays too, since removing it is the job of
  // delete_conversation_file.
  std::vector<std::string> kept = {logs_ + "/agent_tasks_u_s2.json", boxes + "/u_s2:leader.jsonl",
                                   boxes + "/u_s2:leader.jsonl.unreadable", boxes + "/sessions.json",
                                   write_conv("s", "[]")};
  for (const auto& p : gone) home_.write(p, "x");
  for (const auto& p : kept) home_.write(p, "x");
  delete_session_logs("u_s", env_);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  delete_session_logs("nobody", env_);  // nothing to remove: no error, no report
}

}  // namespace
}  // namespace ruvak::sessions
