/*
 * These tests check that a configuration write is kept or reversed according to a loader's verdict
 * before and after it. A small loader over one directory stands in for the real one and reports
 * the first faulty file. StartGuard is tested for the verdict alone, then CheckedWrite for the
 * whole sequence: remember the files, write, finish, and on refusal restore both files and
 * history. The last test passes a guard to a history rollback, which must itself be reversed when
 * the loader refuses its result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/configedit/configedit.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::configedit {
namespace {

namespace stdfs = std::filesystem;
using testsupport::TempHome;

// A stand-in loader over one directory: it refuses the first file (in name
// order) whose text holds "fault", naming it.
StartCheck refuse_faults_in(const std::string& dir) {
  // The directory is captured by value because the check is called long after this function has
  // returned.
  return [dir]() -> Status {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a directory that cannot be opened yields no entries instead of throwing,
    // and the loader then accepts.
    for (const auto& e : stdfs::directory_iterator(dir, ec))
      if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. Sorting makes the same files give the same message,
    // which the guard's comparison depends on.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      auto text = fs::read_file(path::join({dir, n}));
      // Stopping at the first fault means that a new fault in a.json hides an old one in b.json
      // and changes the message.
      if (text.ok() && text->find("fault") != std::string::npos) return Error("fault in " + n);
    }
    return ok_status();
  };
}

// Flattens the history into paths, newest change first.
std::vector<std::string> history_paths() {
  std::vector<std::string> out;
  for (const auto& c : history()) out.insert(out.end(), c.paths.begin(), c.paths.end());
  return out;
}

TEST(StartGuard, AWriteMayRepairOrKeepAFaultButNeverAddOne) {
  TempHome h;
  const std::string dir = h.home() + "/conf";
  ASSERT_TRUE(fs::mkdir_all(dir).ok());
  struct Case {
    const char* name;
    std::map<std::string, std::string> before, after;
    std::string refusal;  // "": the write stands
  } cases[] = {
      {"loads before and after", {{"a.json", "ok"}}, {{"a.json", "still ok"}}, ""},
      {"a write that breaks it", {{"a.json", "ok"}}, {{"a.json", "fault"}}, "fault in a.json"},
      {"a repair", {{"a.json", "fault"}}, {{"a.json", "ok"}}, ""},
      {"the same fault left as it was", {{"a.json", "fault"}, {"b.json", "ok"}}, {{"b.json", "changed"}}, ""},
      {"a new fault in front of the old one", {{"b.json", "fault"}}, {{"a.json", "fault"}}, "fault in a.json"},
      {"the old fault mended, a new one made",
       {{"a.json", "fault"}, {"b.json", "ok"}},
       {{"a.json", "ok"}, {"b.json", "fault"}},
       "fault in b.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::remove_all(dir).ok());
    ASSERT_TRUE(fs::mkdir_all(dir).ok());
    for (const auto& [n, t] : c.before) h.write(path::join({dir, n}), t);
    // The guard has to be built between the two sets of writes, since its baseline is taken on
    // construction.
    StartGuard guard(refuse_faults_in(dir));
    // Files that a case does not name here keep their earlier text, so a fault in b.json remains
    // while a.json gains one.
    for (const auto& [n, t] : c.after) h.write(path::join({dir, n}), t);
    auto refused = guard.refusal();
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused) << refused->message();
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->message(), c.refusal);
    }
  }
  // Without a check every write stands.
  EXPECT_FALSE(StartGuard().refusal());
}

class CheckedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enable_history(h.home() + "/logs/" + kHistoryFileName);
    dir = h.home() + "/conf";
    ASSERT_TRUE(fs::mkdir_all(dir).ok());
    changed = h.write(dir + "/changed.json", "{\"v\": 0}\n");
    removed = h.write(dir + "/removed.json", "{\"gone\": true}");
    created = dir + "/agent/new/agent.json";  // its directory does not exist yet
    other = h.home() + "/elsewhere.json";
    // Unlike h.write above, this write is recorded. Each test thus starts with one history entry,
    // leading from v 0 to v 1.
    ASSERT_TRUE(atomic_write_file(changed, "{\"v\": 1}\n").ok());  // an older change, kept
  }
  void TearDown() override { enable_history(""); }

  // The write under test: one file changed, one made in a new directory, one
  // removed, all recorded; a file of another edit is written meanwhile.
  void write_all(const std::string& changed_to) {
    ASSERT_TRUE(atomic_write_file(changed, changed_to).ok());
    // Creates two levels, agent and agent/new; the tests below tell them apart when the write is
    // undone.
    ASSERT_TRUE(fs::mkdir_all(path::dir(created)).ok());
    ASSERT_TRUE(atomic_write_file(created, "{}").ok());
    ASSERT_TRUE(remove_file_recorded(removed).ok());
    ASSERT_TRUE(atomic_write_file(other, "other edit").ok());
  }

  TempHome h;
  std::string dir, changed, removed, created, other;
};

TEST_F(CheckedWriteTest, ARefusedWriteLeavesTheFilesAndTheHistoryAsBefore) {
  const auto history_before = history_paths();
  // The file of the other edit is left out of the list, so neither its content nor its history
  // entry may be touched.
  auto w = CheckedWrite::begin(refuse_faults_in(dir), {changed, created, removed});
  ASSERT_TRUE(w.ok()) << w.error().message();
  write_all("{\"fault\": 1}\n");

  auto refused = w->finish();
  ASSERT_TRUE(refused);
  EXPECT_EQ(CheckedWrite::refusal_text(*refused),
            "the configuration would not load at the next start: fault in changed.json");
  EXPECT_EQ(h.read(changed), "{\"v\": 1}\n");
  EXPECT_EQ(h.read(removed), "{\"gone\": true}");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_FALSE(fs::exists(dir + "/agent/new")) << "the directory the write made goes too";
  EXPECT_TRUE(fs::is_dir(dir + "/agent")) << "only the directory of the remembered file is removed";
  auto after = history_paths();
  auto want = history_before;
  // Placed at the front because it is newer than the change made during setup.
  want.insert(want.begin(), other);  // the other edit's entry stays
  EXPECT_EQ(after, want);
  // What is left to undo is the older change and the other edit, not the
  // refused write.
  ASSERT_TRUE(rollback_history(0).ok());
  EXPECT_EQ(h.read(changed), "{\"v\": 0}\n");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(CheckedWriteTest, AWriteThatLoadsStandsWithItsHistory) {
  auto w = CheckedWrite::begin(refuse_faults_in(dir), {changed, created, removed});
  ASSERT_TRUE(w.ok());
  write_all("{\"v\": 2}\n");
  EXPECT_FALSE(w->finish());
  EXPECT_EQ(h.read(changed), "{\"v\": 2}\n");
  EXPECT_TRUE(fs::exists(created));
  EXPECT_FALSE(fs::exists(removed));
  // Counting four stops short of the setup change, so the file returns to v 1 and not to v 0.
  ASSERT_TRUE(rollback_history(4).ok());  // the other edit and the three of the write
  EXPECT_EQ(h.read(changed), "{\"v\": 1}\n");
  EXPECT_EQ(h.read(removed), "{\"gone\": true}");
  EXPECT_FALSE(fs::exists(created));
}

TEST_F(CheckedWriteTest, UndoWithoutHistoryPutsTheFilesBack) {
  enable_history("");
  auto w = CheckedWrite::begin(nullptr, {changed, created});
  ASSERT_TRUE(w.ok());
  h.write(changed, "edited");
  ASSERT_TRUE(fs::mkdir_all(path::dir(created)).ok());
  h.write(created, "made");
  // Written after the snapshot, so undo knows nothing of it and must not delete the directory
  // around it.
  h.write(path::dir(created) + "/kept.txt", "a file of someone else");
  EXPECT_FALSE(w->finish()) << "no check: the write stands";
  // Undo can also be called directly, after finish has let the write stand.
  w->undo();
  EXPECT_EQ(h.read(changed), "{\"v\": 1}\n");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::exists(path::dir(created) + "/kept.txt")) << "a directory with other files stays";
}

TEST_F(CheckedWriteTest, AnUnreadableFileCannotBeRemembered) {
  // A directory at the place of a file makes the snapshot fail, and begin must then return an
  // error naming that path.
  const std::string a_dir = dir + "/a-directory.json";
  ASSERT_TRUE(fs::mkdir_all(a_dir).ok());
  auto w = CheckedWrite::begin(refuse_faults_in(dir), {changed, a_dir});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find(a_dir), std::string::npos) << w.error().message();
}

TEST_F(CheckedWriteTest, ARollbackTheLoaderRefusesUndoesNothing) {
  // The newest change repaired a fault; undoing it would bring the fault back.
  h.write(changed, "{\"fault\": true}\n");
  // The record of this change holds the faulty text as the earlier content, so undoing it restores
  // the fault.
  ASSERT_TRUE(atomic_write_file(changed, "{\"v\": 3}\n").ok());
  const auto ids = [] {
    std::vector<std::string> out;
    for (const auto& c : history()) out.push_back(c.id);
    return out;
  }();
  ASSERT_GE(ids.size(), 2u);
  struct Case {
    const char* name;
    bool refuse;
  } cases[] = {{"refused", true}, {"accepted", false}};
  // The order of the cases matters: the refused rollback must leave the batch in place for the
  // accepted one to undo.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At this point the files load, so the guard has no earlier fault to excuse and the restored
    // one counts as new.
    StartGuard guard(c.refuse ? refuse_faults_in(dir) : StartCheck());
    // The callback reads the files on disk, so it has to run once the old contents are back; a
    // refusal then returns them to v 3.
    auto r = rollback_batches({ids[0]}, nullptr, [&]() -> Status {
      if (auto no = guard.refusal()) return *no;
      return ok_status();
    });
    if (c.refuse) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "fault in changed.json");
      EXPECT_EQ(h.read(changed), "{\"v\": 3}\n");
      ASSERT_FALSE(history().empty());
      EXPECT_EQ(history().front().id, ids[0]) << "the batch is still there to undo";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(h.read(changed), "{\"fault\": true}\n");
      // The undone batch has left the history, which makes the setup change the newest.
      EXPECT_EQ(history().front().id, ids[1]);
    }
  }
}

}  // namespace
}  // namespace ruvak::configedit
