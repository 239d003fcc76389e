// Conversation files read and changed a turn at a time, judged against the
// whole-text decoder and encoder: the same files decode, to the same
// conversation, and a change writes the bytes the whole-text encoder
// would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "internal/sessions/sessions.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::sessions {
namespace {

class ConversationStream : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = home_.env({{"RUVAK_HOME", home_.home()}});
    logs_ = paths::logs_dir(env_);
  }
  std::string path_of(const std::string& id) { return conversation_path(id, env_); }
  void put(const std::string& id, std::string_view bytes) { home_.write(path_of(id), bytes); }
  std::vector<std::string> set_aside(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& n : fs::list_dir(logs_).value_or(std::vector<std::string>{}))
      if (n.starts_with("conversation_" + id + ".json.corrupt-")) out.push_back(logs_ + "/" + n);
    return out;
  }

  testsupport::TempHome home_;
  paths::Env env_;
  std::string logs_;
};

// Where two texts part, with a little of each (the texts run to hundreds
// of kilobytes).
std::string difference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "";
  return fmt::format("differ at byte {} of {} (want {}): got \"{}\", want \"{}\"", at, got.size(), want.size(),
                     got.substr(at > 40 ? at - 40 : 0, 80), want.substr(at > 40 ? at - 40 : 0, 80));
}

ConversationTurn turn(const std::string& user, const std::string& answer, int64_t secs) {
  ConversationTurn t;
  t.user_text = user;
  t.assistant_text = answer;
  t.at = TimePoint(std::chrono::seconds(secs));
  return t;
}

// An answer that crosses the writer's slices with every kind of byte the
// encoder treats apart: multi-byte characters, line and paragraph
// separators, HTML characters, control bytes and bytes that are no UTF-8,
// some of them cut off where a slice would end.
std::string messy_text(size_t bytes) {
  const std::vector<std::string> pieces = {"plain words ", "é",        "日本語",       "\xF0\x9F\x98\x80",
                                           "\xE2\x80\xA8", "<b>&</b>", "\t\n",         "\x01",
                                           "\xFF",         "\xE6\x97", "\"quoted\\\"", "\xC3"};
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += pieces[(i * 7 + i / 5) % pieces.size()];
  return out;
}

TEST_F(ConversationStream, ReadsAndChangesAgreeWithTheWholeTextDecoder) {
  ConversationFile canonical;
  canonical.title = "Plan <a>";
  canonical.squad = "coding";
  canonical.goal = "ship";
  ConversationTurn with_usage = turn("q1 \xE2\x80\xA8", std::string(66 * 1024, 'x') + "日本", 1765000000);
  with_usage.at_offset_seconds = 3600;
  with_usage.duration_ms = 1234;
  with_usage.usage["m"].prompt = 10;
  with_usage.usage["m"].output = 3;
  with_usage.usage["m"].in_price_per_m = 1.5;
  canonical.turns = {with_usage, turn("q2", messy_text(66 * 1024), 1765000100)};
  const std::string a = R"({"user_text": "a", "assistant_text": "A", "at": "2026-12-10T10:00:00Z"})";
  const std::string b = R"({"user_text": "b", "assistant_text": "B", "at": "2026-12-10T11:00:00.5+02:00"})";
  const std::string c = R"({"user_text": "c", "assistant_text": "C", "at": "2026-12-10T12:00:00Z", "x": [1, {}]})";
  std::string deep_ok = "{\"x\": " + std::string(100, '[') + std::string(100, ']') + ", \"turns\": [" + a + "]}";
  std::string too_deep = "{\"x\": " + std::string(600, '[') + std::string(600, ']') + ", \"turns\": [" + a + "]}";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"canonical", encode_conversation(canonical)},
      {"compact", "{\"title\":\"T\",\"squad\":\"s\",\"harvested\":true,\"turns\":[" + a + "," + b + "]}"},
      {"legacy", "[" + a + ", " + b + "]"},
      {"legacy-after-blank", " [" + a + "]"},
      {"null", "null"},
      {"empty", ""},
      {"blank", "   "},
      {"number", "5"},
      {"null-turns", R"({"title": "t", "turns": null})"},
      {"no-turns-key", R"({"title": "t", "user_id": "me"})"},
      {"empty-turns", R"({"turns": []})"},
      {"exact-key-wins", "{\"Turns\": [" + a + "], \"turns\": [" + b + "," + c + "]}"},
      {"key-in-any-case", "{\"TURNS\": [" + c + "]}"},
      {"repeated-key-last-wins", "{\"turns\": [" + a + "], \"turns\": [" + b + "," + c + "]}"},
      {"repeated-key-last-is-null", "{\"turns\": [" + a + "], \"turns\": null}"},
      {"repeated-key-first-damaged", "{\"turns\": [1], \"turns\": [" + a + "]}"},
      {"turns-first", "{\"turns\": [" + a + "], \"title\": \"after\", \"archived\": true}"},
      {"null-element", "{\"turns\": [null, " + a + "]}"},
      {"element-of-wrong-kind", "{\"turns\": [" + a + ", 1]}"},
      {"turns-an-object", R"({"turns": {"a": 1}})"},
      {"turns-a-string", R"({"turns": "x"})"},
      {"field-of-wrong-kind", "{\"title\": 5, \"turns\": [" + a + "]}"},
      {"text-of-wrong-kind", R"({"turns": [{"user_text": 5}]})"},
      {"bad-time", R"({"turns": [{"user_text": "u", "at": "yesterday"}]})"},
      {"texts-in-other-case", R"({"turns": [{"User_Text": "U", "user_text": "u", "ASSISTANT_TEXT": "A"}]})"},
      {"nested-unknown", "{\"x\": [[1], {\"turns\": [1]}], \"y\": {\"turns\": [" + a + "]}, \"turns\": [" + c + "]}"},
      {"usage", R"({"turns": [{"user_text": "u", "usage": {"m": {"prompt": 5, "output": 2, "cache_read": 1}}}]})"},
      {"usage-of-wrong-kind", R"({"turns": [{"user_text": "u", "usage": [1]}]})"},
      {"trailing-text", "{\"turns\": [" + a + "]} x"},
      {"nul-after", "{\"turns\": [" + a + "]}" + std::string(1, '\0') + "x"},
      {"torn", encode_conversation(canonical).substr(0, encode_conversation(canonical).size() / 2)},
      {"deep-within-bound", deep_ok},
      {"too-deep", too_deep},
  };
  const std::string answer = messy_text(66 * 1024);
  log::Capture quiet;  // the set-aside files are logged
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.name);
    const std::string id = kase.name;
    // A home of its own: the session list reads only this file.
    env_ = home_.env({{"RUVAK_HOME", home_.home() + "/" + id}});
    logs_ = paths::logs_dir(env_);
    put(id, kase.bytes);
    auto whole = decode_conversation(kase.bytes);
    auto streamed = load_conversation_file(id, env_);
    ASSERT_EQ(streamed.ok(), whole.ok()) << (whole.ok() ? streamed.error().message() : whole.error().message());
    if (whole.ok()) {
      EXPECT_EQ(difference(encode_conversation(*streamed), encode_conversation(*whole)), "");
    }

    // The session list: a file that decodes, with turns, and its times.
    std::optional<SessionMeta> listed;
    ::testing::internal::CaptureStderr();
    for (auto& m : load_persisted_sessions(env_))
      if (m.id == id) listed = m;
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(listed.has_value(), whole.ok() && !whole->turns.empty());
    if (listed) {
      EXPECT_EQ(listed->turns, static_cast<int>(whole->turns.size()));
      EXPECT_EQ(listed->created_at, whole->turns.front().at);
      EXPECT_EQ(listed->last_used_at, whole->turns.back().at);
      EXPECT_EQ(listed->title, whole->title);
      EXPECT_EQ(listed->archived, whole->archived);
    }

    // One turn more: the bytes the whole-text encoder writes.
    ASSERT_TRUE(append_conversation_turn(id, "next <q>", answer, env_).ok());
    const std::string after = home_.read(path_of(id));
    auto again = decode_conversation(after);
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_FALSE(again->turns.empty());
    ConversationFile want = whole.ok() ? *whole : ConversationFile{};
    want.harvested = false;
    if (want.user_id.empty()) want.user_id = user_id();
    ConversationTurn added = turn("next <q>", answer, 0);
    added.at = again->turns.back().at;
    added.at_offset_seconds = again->turns.back().at_offset_seconds;
    want.turns.push_back(added);
    EXPECT_EQ(difference(after, encode_conversation(want)), "");
    if (whole.ok()) {
      EXPECT_TRUE(set_aside(id).empty());
    } else {
      auto aside = set_aside(id);
      ASSERT_EQ(aside.size(), 1u) << "the damaged file is kept aside";
      EXPECT_EQ(difference(home_.read(aside[0]), kase.bytes), "");
    }

    // A change of a field alone keeps every turn as it is.
    // (The answer's bytes that are no UTF-8 were read back as U+FFFD.)
    ASSERT_TRUE(set_conversation_archived(id, true, env_).ok());
    ConversationFile archived = *again;
    archived.archived = true;
    EXPECT_EQ(difference(home_.read(path_of(id)), encode_conversation(archived)), "");
  }
}

// Damaged texts of every kind (bytes changed, dropped, doubled, cut):
// the reader that keeps one turn at a time takes the same ones as the
// whole-text decoder, to the same conversation.
TEST_F(ConversationStream, DamagedTextsAreJudgedAsTheWholeTextDecoderJudgesThem) {
  const std::string good =
      R"({"title": "T", "user_id": "u", "turns": [{"user_text": "a", "assistant_text": "A\u00e9", "at": "2026-12-10T10:00:00Z", "usage": {"m": {"prompt": 1, "output": 2}}}, null, {"user_text": "b", "assistant_text": "B", "at": "2026-12-10T10:00:01Z", "x": [true, {"turns": []}]}], "Turns": [], "goal": "g"})";
  const std::string alphabet = "{}[],:\"\\ 0-1.eEtrufalsn\x00\x80xT";
  std::mt19937 rng(80);
  int agreed_ok = 0;
  for (int i = 0; i < 600; ++i) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: bytes.erase(at, 1 + rng() % 4); break;
        case 2: bytes.insert(at, bytes.substr(at, 1 + rng() % 8)); break;
        default: bytes.resize(at); break;
      }
    }
    SCOPED_TRACE(bytes);
    put("m", bytes);
    auto whole = decode_conversation(bytes);
    auto streamed = load_conversation_file("m", env_);
    ASSERT_EQ(streamed.ok(), whole.ok());
    if (whole.ok()) {
      ++agreed_ok;
      EXPECT_EQ(difference(encode_conversation(*streamed), encode_conversation(*whole)), "");
    }
  }
  EXPECT_GT(agreed_ok, 20) << "the changes left too few texts that decode to compare";
}

// A program killed while it appends (kill -9 at any moment) leaves the
// file as it was before that append or after it, never cut: every turn an
// append reported saved is there, whole, and the next change of the
// session goes on from it, leaving no temporary file behind.
TEST_F(ConversationStream, AKillDuringAnAppendLosesNoEarlierTurn) {
  const std::string answer(96 * 1024, 'a');
  size_t saved = 0;
  std::mt19937 rng(9);
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0;; ++i) {
        if (!append_conversation_turn("k", fmt::format("r{} t{}", round, i), answer, env_).ok()) ::_exit(1);
        if (::write(fds[1], "+", 1) != 1) ::_exit(1);
      }
    }
    ::close(fds[1]);
    // Two appends reported, then a kill at some moment of a later one.
    char c;
    for (int n = 0; n < 2; ++n) {
      ASSERT_EQ(::read(fds[0], &c, 1), 1);
      ++saved;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (::read(fds[0], &c, 1) == 1) ++saved;
    ::close(fds[0]);

    auto f = load_conversation_file("k", env_);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_GE(f->turns.size(), saved);
    ASSERT_LE(f->turns.size(), saved + 1) << "at most the append that was cut short";
    for (const auto& t : f->turns) ASSERT_EQ(t.assistant_text, answer) << t.user_text;
    saved = f->turns.size();
  }
  ASSERT_TRUE(append_conversation_turn("k", "last", "done", env_).ok());
  EXPECT_EQ(load_conversation_file("k", env_)->turns.size(), saved + 1);
  for (const auto& n : fs::list_dir(logs_).value_or(std::vector<std::string>{}))
    EXPECT_FALSE(n.ends_with(".json.tmp")) << n << " was left by a killed writer";
}

// The turns are handed over in order, one at a time; an error of the taker
// ends the read; a file that does not decode hands over none.
TEST_F(ConversationStream, TurnsAreHandedOverInOrderAndNoneOfADamagedFile) {
  ConversationFile f;
  f.title = "T";
  for (int i = 0; i < 5; ++i) f.turns.push_back(turn(fmt::format("q{}", i), "a", 1765000000 + i));
  put("ok", encode_conversation(f));
  std::vector<std::string> seen;
  auto header = for_each_conversation_turn(
      "ok",
      [&](ConversationTurn&& t) {
        seen.push_back(t.user_text);
        return ok_status();
      },
      env_);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->title, "T");
  EXPECT_TRUE(header->turns.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));

  seen.clear();
  auto stopped = for_each_conversation_turn(
      "ok",
      [&](ConversationTurn&& t) -> Status {
        seen.push_back(t.user_text);
        if (seen.size() == 2) return Error("enough");
        return ok_status();
      },
      env_);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen.size(), 2u);

  std::string text = encode_conversation(f);
  put("late-damage", text.substr(0, text.size() - 3) + "x]}");
  seen.clear();
  auto damaged = for_each_conversation_turn(
      "late-damage",
      [&](ConversationTurn&& t) {
        seen.push_back(t.user_text);
        return ok_status();
      },
      env_);
  EXPECT_FALSE(damaged.ok());
  EXPECT_TRUE(seen.empty()) << "no turn of a file that does not decode is shown";

  auto missing = for_each_conversation_turn(
      "nobody", [](ConversationTurn&&) { return ok_status(); }, env_);
  ASSERT_TRUE(missing.ok());
}

}  // namespace
}  // namespace ruvak::sessions
