/*
 * Runs the soft-skill statistics through real files in a temporary directory made for each test.
 * One test loads absent, empty, bare and malformed files; another checks the counting rules
 * together with the exact bytes written. A third forks two processes that update the same key,
 * which puts the lock between processes to work. The last has update_stats meet a damaged file and
 * looks for the copy it set aside.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/softskills/softskills.hpp"

namespace ruvak::softskills {
namespace {

class StatsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *fs::make_temp_dir("softskills-s-");
    // The directory is only named here, not created, so the first save or update has to make it.
    dir_ = path::join({tmp_, "lib"});
  }
  void TearDown() override { (void)fs::remove_all(tmp_); }
  std::string file() { return path::join({dir_, "_stats.json"}); }
  std::string tmp_, dir_;
};

// For valid literals only: the parse result is dereferenced without a check.
TimePoint at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

TEST_F(StatsFile, MissingEmptyAndBareFilesLoadFresh) {
  auto missing = load_stats(dir_);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->version, 1);
  EXPECT_TRUE(missing->entries.empty());
  ASSERT_TRUE(missing->save(dir_).ok());
  EXPECT_EQ(*fs::read_file(file()), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
  // A file that cannot be examined gives 0, which fails the comparison rather than passing
  // unnoticed.
  EXPECT_EQ(fs::file_mode(file()).value_or(0) & 0777, 0600u);
  EXPECT_EQ(fs::file_mode(file() + ".lock").value_or(0) & 0777, 0644u);

  // Zero bytes, an object without fields, and a version of 0 beside an unknown key all have to
  // read as version 1 with no entries.
  for (std::string text : {"", "{}", R"({"version":0,"other":true})"}) {
    ASSERT_TRUE(fs::write_file(file(), text).ok());
    auto s = load_stats(dir_);
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_EQ(s->version, 1) << text;
    EXPECT_TRUE(s->entries.empty()) << text;
  }
  // A plain load reports the malformed text as an error; setting the file aside is left to
  // update_stats.
  ASSERT_TRUE(fs::write_file(file(), "{not json").ok());
  auto bad = load_stats(dir_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("softskills: parse " + file() + ": ", 0), 0u) << bad.error().message();
}

TEST_F(StatsFile, CountingAndTheWrittenBytes) {
  Stats s;
  s.record_load("deploy", "sess-1", at("2026-03-01T10:00:00.250Z"));
  s.record_load("deploy", "", at("2026-03-02T11:30:00Z"));  // keeps the session
  s.record_tag("deploy", "helpful");
  s.record_tag("deploy", "Helpful");  // counts nothing
  s.record_tag("scout/triage", "harmful");
  s.record_tag("", "helpful");                    // no key, no entry
  s.retag("scout/triage", "helpful", "neutral");  // helpful stays 0
  s.retag("ghost", "helpful", "helpful");         // same tag: no entry
  s.record_tag("Zeta", "unknown");                // entry without counts
  ASSERT_TRUE(s.save(dir_).ok());
  // Byte order puts "Zeta" before "deploy", since capitals sort below small letters. The fraction
  // .250 is written as .25, and last_session appears only where a session was given.
  EXPECT_EQ(*fs::read_file(file()),
            R"({
  "version": 1,
  "entries": {
    "Zeta": {
      "loaded_count": 0,
      "helpful": 0,
      "harmful": 0,
      "neutral": 0,
      "first_loaded_at": "0001-01-01T00:00:00Z",
      "last_loaded_at": "0001-01-01T00:00:00Z"
    },
    "deploy": {
      "loaded_count": 2,
      "helpful": 1,
      "harmful": 0,
      "neutral": 0,
      "first_loaded_at": "2026-03-01T10:00:00.25Z",
      "last_loaded_at": "2026-03-02T11:30:00Z",
      "last_session": "sess-1"
    },
    "scout/triage": {
      "loaded_count": 0,
      "helpful": 0,
      "harmful": 1,
      "neutral": 1,
      "first_loaded_at": "0001-01-01T00:00:00Z",
      "last_loaded_at": "0001-01-01T00:00:00Z"
    }
  }
})");
  EXPECT_EQ(fs::file_mode(file()).value_or(0) & 0777, 0600u);
  auto back = load_stats(dir_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Equality here shows that unset times and an omitted last_session survive the round trip.
  EXPECT_EQ(back->entries, s.entries);
  EXPECT_FALSE(back->entries.count("ghost"));

  // A zero time stamps now; a second load keeps the first time.
  Stats t;
  const TimePoint before = now();
  t.record_load("k", "s", {});
  const TimePoint first = t.entries["k"].first_loaded_at;
  EXPECT_GE(first, before);
  t.record_load("k", "s2", at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(t.entries["k"].first_loaded_at, first);
  EXPECT_EQ(t.entries["k"].last_loaded_at, at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(t.entries["k"].last_session, "s2");
}

TEST_F(StatsFile, ConcurrentUpdatesFromTwoProcessesKeepEveryCount) {
  // With 40 rounds in each process the key must end at 80 loads, 40 helpful and 40 harmful; one
  // lost update would lower a total.
  constexpr int kEach = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed expectation in the child would not reach the parent's test result, so the child
      // counts failures and reports them through its exit status. ::_exit keeps it from running on
      // into the rest of the test.
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        Status st = update_stats(dir_, [&](Stats& s) {
          s.record_load("shared", "p" + std::to_string(p), {});
          s.record_tag("shared", p == 0 ? "helpful" : "harmful");
        });
        if (!st.ok()) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = load_stats(dir_);
  ASSERT_TRUE(s.ok());
  const StatsEntry& e = s->entries["shared"];
  EXPECT_EQ(e.loaded_count, 2 * kEach);
  EXPECT_EQ(e.helpful, kEach);
  EXPECT_EQ(e.harmful, kEach);
  // save_locked names its temporary files "_stats." to ".json.tmp", so one left behind would be
  // listed here.
  std::vector<std::string> left;
  auto names = fs::list_dir(dir_);
  ASSERT_TRUE(names.ok());
  for (const auto& n : *names)
    if (n != "_stats.json" && n != "_stats.json.lock") left.push_back(n);
  EXPECT_TRUE(left.empty()) << "no temporary file stays: " << ::testing::PrintToString(left);
}

// A damaged file is not written over: it is set aside with its content and
// named with where it went, and the counts start again.
TEST_F(StatsFile, UpdateSetsADamagedFileAsideAndNamesIt) {
  // The damaged file has to exist before the update, so this test makes the directory itself.
  ASSERT_TRUE(fs::mkdir_all(dir_).ok());
  ASSERT_TRUE(fs::write_file(file(), "{damaged").ok());
  ::testing::internal::CaptureStderr();
  Status st = update_stats(dir_, [&](Stats& s) { s.record_load("k", "s1", at("2026-01-02T03:04:05Z")); });
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::string aside;
  auto names = fs::list_dir(dir_);
  ASSERT_TRUE(names.ok());
  for (const auto& n : *names) {
    // The rest of the name is a time stamp, so only the prefix can be matched.
    if (n.starts_with("_stats.json.unreadable-")) aside = path::join({dir_, n});
  }
  ASSERT_FALSE(aside.empty()) << "the damaged file was not kept";
  EXPECT_EQ(*fs::read_file(aside), "{damaged");
  // The message on stderr has to name both the original path and the new one, so the user can find
  // the old content.
  EXPECT_NE(told.find(file()), std::string::npos) << told;
  EXPECT_NE(told.find(aside), std::string::npos) << told;
  auto s = load_stats(dir_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->entries["k"].loaded_count, 1);
}

}  // namespace
}  // namespace ruvak::softskills
