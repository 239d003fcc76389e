#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/configedit/configedit.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::configedit {
namespace {

using nlohmann::json;
using testsupport::TempHome;

// Read-change-write of one file from many threads, each under the file's
// edit lock: no change is lost. Two locks of several paths taken in
// different orders do not wait for each other.
TEST(EditLock, SerialisesEditsOfOneFile) {
  TempHome h;
  const std::string a = h.home() + "/count.json";
  const std::string b = h.home() + "/sub/other.json";  // its directory is made
  ASSERT_TRUE(atomic_write_file(a, "0").ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> paths = i % 2 ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
      auto lock = lock_for_edit(i % 3 ? std::vector<std::string>{a} : paths);
      ASSERT_TRUE(lock.ok()) << lock.error().message();
      int n = std::stoi(*fs::read_file(a));
      std::this_thread::yield();
      ASSERT_TRUE(atomic_write_file(a, std::to_string(n + 1)).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*fs::read_file(a), "16");
  EXPECT_TRUE(fs::exists(h.home() + "/sub"));
}

TEST(Credentials, WhatCounts) {
  struct Case {
    const char* doc;
    bool held;
  } cases[] = {
      {R"({"models":{"m":{"api_key":"sk"}}})", true},        {R"({"models":{"m":{"API_KEY":"  "}}})", false},
      {R"({"servers":{"s":{"env":{"HOST":"h"}}}})", true},   {R"({"servers":{"s":{"env":{}}}})", false},
      {R"({"agents":{"p":{"headers":{"X":["v"]}}}})", true}, {R"({"x":[{"github_host_token":"t"}]})", true},
      {R"({"x":{"client_secret":"s","monkey":3}})", true},   {R"({"x":{"monkey":3,"hint":"text","keys":"k"}})", false},
      {R"({"x":{"Authorization":"Bearer b"}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_credential(json::parse(c.doc)), c.held) << c.doc;
}

// A question shows every value it proposes but the credentials, and what it
// masks names its key.
TEST(Credentials, QuestionsMaskOnlyCredentialsAndNameThem) {
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {
      {R"j({"command":"node","args":["srv.js"],"env":{"NODE_OPTIONS":"--inspect=0.0.0.0:9229","API_KEY":"sk-1"}})j",
       R"j({"args":["srv.js"],"command":"node","env":{"API_KEY":"(masked API_KEY)","NODE_OPTIONS":"--inspect=0.0.0.0:9229"}})j"},
      {R"j({"url":"https://x.example","headers":{"X-Team":"t1","Authorization":"Bearer b"}})j",
       R"j({"headers":{"Authorization":"(masked Authorization)","X-Team":"(masked X-Team)"},"url":"https://x.example"})j"},
      {R"j({"base_url":"https://api.example/v1","api_key":"  ","Token":"t","github_host_token":"g"})j",
       R"j({"Token":"(masked Token)","api_key":"  ","base_url":"https://api.example/v1","github_host_token":"g"})j"},
      {R"j(["Bash(make:*)", {"password": "p", "n": 3}])j",
       R"j(["Bash(make:*)",{"n":3,"password":"(masked password)"}])j"},
      // A text shows on one line, its controls escaped and its bidirectional
      // marks visible.
      {R"j("line one\nline two")j", R"j("line one\\nline two")j"},
      {"\"abc\u202edef\"", R"j("abc\\u202edef")j"},
  };
  for (const auto& c : cases) EXPECT_EQ(question_value(json::parse(c.value)), c.shown) << c.value;
}

TEST(Credentials, NewSectionFileWithKeyIsPrivate) {
  TempHome h;
  auto env = h.env();
  ASSERT_TRUE(write_section("models", json::parse(R"({"models":{"m":{"api_key":"sk"}}})"), env).ok());
  ASSERT_TRUE(write_section("hooks", json::parse(R"({"hooks":{}})"), env).ok());
  struct stat st {};
  ASSERT_EQ(::stat((h.home() + "/models.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((h.home() + "/hooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An existing file keeps its mode when a key is added.
  ASSERT_TRUE(write_section("hooks", json::parse(R"({"hooks":{"token":"t"}})"), env).ok());
  ASSERT_EQ(::stat((h.home() + "/hooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An undo prepared for the batches shown refuses when another change came
// in between, and then changes nothing.
TEST(History, RollbackOfTheBatchesShown) {
  TempHome h;
  enable_history(h.home() + "/logs/" + kHistoryFileName);
  const std::string f = h.home() + "/hooks.json";
  ASSERT_TRUE(atomic_write_file(f, "1").ok());
  ASSERT_TRUE(atomic_write_file(f, "2").ok());
  auto shown = history();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_TRUE(atomic_write_file(f, "3").ok());
  auto stale = rollback_batches({shown[0].id});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(),
            "the settings history changed since the rollback was prepared; nothing was undone");
  EXPECT_EQ(*fs::read_file(f), "3");
  auto now = history();
  auto done = rollback_batches({now[0].id, now[1].id});
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->undone, 2);
  EXPECT_EQ(done->remaining, 1);
  EXPECT_EQ(*fs::read_file(f), "1");
  enable_history("");
}

}  // namespace
}  // namespace ruvak::configedit
