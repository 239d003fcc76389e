// In-place rewrites under kills at every step and on a full disk; the sweep
// of leftover temporary files; the lock of a directory that cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "tests/support/killed_at.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak {
namespace {

using test_support::ChildEnd;
using test_support::run_killed_at;

class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-inplace-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    undo_dir_ = dir_ + "/home/undo";
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string read(const std::string& p) {
    auto r = fs::read_file(p);
    return r.ok() ? *r : "<missing>";
  }
  // Names in the test directory and the undo directory that are not the
  // files the test made.
  std::vector<std::string> leftovers(const std::vector<std::string>& own) {
    std::vector<std::string> out;
    for (const std::string& d : {dir_, undo_dir_}) {
      auto names = fs::list_dir(d);
      if (!names.ok()) continue;
      for (const auto& n : *names) {
        if (std::find(own.begin(), own.end(), n) == own.end() && n != "home") out.push_back(d + "/" + n);
      }
    }
    return out;
  }
  std::string dir_;
  std::string undo_dir_;
};

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("line {:06d} of the file\n", i);
  return s;
}

// A child killed at every step of an in-place rewrite (each chunk of the
// copy, the reservation, each chunk of the new bytes, the cut, the flush)
// leaves a file that the recovery turns back into the whole old or the
// whole new content, with the same inode and no copy left behind. The copy
// goes beside the file without an undo directory, else under it (a file of
// another program with the name of a copy beside it stays). A caller's
// reading of the old content stands in for a second read only when the file
// still holds it: a stale one of the same size is never copied aside.
TEST_F(InPlaceTest, KillAtEveryStepLeavesOldOrNewAfterRecovery) {
  const std::string base = numbered_lines(0, 12000);  // about 300 KB
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    bool copy_beside;
    enum { kNoReading, kItsContent, kStaleReading } reading = kNoReading;
  };
  const std::string middle_insert =
      base.substr(0, 100000) + std::string(150000, 'x') + base.substr(100000);  // grows past a chunk
  const std::vector<Case> cases = {
      {"grows in the middle", base, middle_insert, true},
      {"shrinks", base, base.substr(0, 20000) + base.substr(220000), true},
      {"same length, far end changed", base,
       base.substr(0, 1000) + std::string(base.size() - 2000, 'y') + base.substr(base.size() - 1000), true},
      {"appends only", base, base + numbered_lines(12000, 18000), true},
      {"emptied", base, "", true},
      {"grows, copy under the undo directory", base, middle_insert, false},
      {"grows, the caller's reading of it given", base, middle_insert, true, Case::kItsContent},
      {"grows, a stale reading of its size given", base, middle_insert, true, Case::kStaleReading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_ + "/target.txt";
    const std::string foreign = dir_ + "/.target.txt.ruvak-undo";
    std::vector<std::string> own{"target.txt"};
    if (!c.copy_beside) {
      ASSERT_TRUE(fs::write_file(foreign, "another program's file\n").ok());
      own.push_back(".target.txt.ruvak-undo");
    }
    int kills = 0;
    for (int k = 1;; ++k) {
      ASSERT_TRUE(fs::write_file(p, c.old_text).ok());
      struct stat before {};
      ASSERT_EQ(::stat(p.c_str(), &before), 0);
      const std::string undo_dir = c.copy_beside ? std::string() : undo_dir_;
      std::string reading = c.old_text;
      if (c.reading == Case::kStaleReading) reading[10] = '#';
      fs::InPlaceOptions opts;
      if (c.reading != Case::kNoReading) opts.expected = &reading;
      ChildEnd end = run_killed_at(k, [&] { return fs::rewrite_in_place(p, c.new_text, undo_dir, opts).ok(); });
      ASSERT_NE(end, ChildEnd::Failed) << "step " << k;
      if (end == ChildEnd::Succeeded) {
        EXPECT_EQ(read(p), c.new_text);
        break;
      }
      ++kills;
      auto r = fs::recover_in_place(p, undo_dir);
      ASSERT_TRUE(r.ok()) << r.error().message();
      const std::string got = read(p);
      EXPECT_TRUE(got == c.old_text || got == c.new_text)
          << "killed at step " << k << ": " << got.size() << " bytes, neither the old nor the new content";
      struct stat after {};
      ASSERT_EQ(::stat(p.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(leftovers(own), std::vector<std::string>{}) << "killed at step " << k;
    }
    EXPECT_GE(kills, 4) << "the writer had fewer steps than expected";
    if (!c.copy_beside) {
      EXPECT_EQ(read(foreign), "another program's file\n") << "another program's file stays";
    }
    (void)fs::remove_file(foreign, true);
  }
}

// A file with several hard links rewritten through one name and killed
// midway is put back through any other name, and a copy is never applied
// over a write made since: the recovery compares the file with what the
// interrupted write could have left.
TEST_F(InPlaceTest, RecoveryFollowsTheFileAndSkipsAStaleCopy) {
  const std::string old_text = numbered_lines(0, 12000);  // about 300 KB
  const std::string new_text = old_text.substr(0, 50000) + std::string(200000, 'n') + old_text.substr(60000);
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/a").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/b").ok());
  const std::string first = dir_ + "/a/one.txt", second = dir_ + "/b/two.txt";
  struct Case {
    const char* name;
    // What another program does to the torn file before the recovery; none:
    // nothing.
    std::function<std::string(const std::string& torn)> later;
    bool put_back;  // the old content comes back
    int pieces;     // pieces of the new bytes written before the kill
  };
  auto changed_at = [](size_t at) {
    return [at](const std::string& torn) {
      std::string t = torn;
      t[at] = t[at] == 'Z' ? 'Y' : 'Z';
      return t;
    };
  };
  const std::vector<Case> cases = {
      {"torn, recovered through the other name", nullptr, true, 1},
      {"torn further, recovered through the other name", nullptr, true, 3},
      {"written whole since", [](const std::string&) { return std::string("the user's own text\n"); }, false, 1},
      {"an old byte after the torn part changed", changed_at(old_text.size() - 10), false, 1},
      {"the unchanged start edited", changed_at(5), false, 3},
      {"a written piece edited", changed_at(50010), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::write_file(first, old_text).ok());
    (void)fs::remove_file(second, true);
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    // Killed once some pieces of the new bytes are written: torn, its copy
    // whole.
    int first_torn = 0;
    for (int k = 1; k < 40 && first_torn == 0; ++k) {
      ASSERT_EQ(run_killed_at(k, [&] { return fs::rewrite_in_place(first, new_text, undo_dir_).ok(); }),
                ChildEnd::Killed);
      if (read(second) != old_text) first_torn = k;
      ASSERT_TRUE(fs::recover_in_place(first, undo_dir_).ok());
      ASSERT_EQ(read(second), old_text);
    }
    ASSERT_GT(first_torn, 0) << "no step left the file torn";
    ASSERT_EQ(
        run_killed_at(first_torn + c.pieces - 1, [&] { return fs::rewrite_in_place(first, new_text, undo_dir_).ok(); }),
        ChildEnd::Killed);
    ASSERT_NE(read(second), old_text);
    ASSERT_NE(read(second), new_text);
    EXPECT_FALSE(fs::exists(dir_ + "/a/.one.txt.ruvak-undo")) << "the copy is kept by the file, not its name";
    ASSERT_TRUE(fs::undo_waiting(second, undo_dir_)) << "the copy is not found through the other name";
    std::string expected = old_text;
    if (c.later) {
      expected = c.later(read(second));
      // Written in place, as an editor that keeps hard links does.
      int fd = ::open(second.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
      ::close(fd);
    }
    auto r = fs::recover_in_place(second, undo_dir_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read(first), c.put_back ? old_text : expected);
    EXPECT_EQ(read(second), read(first));
    EXPECT_FALSE(fs::undo_waiting(first, undo_dir_)) << "the copy stays after its recovery";
  }
}

// A recovery that is itself killed midway is finished by the next one.
TEST_F(InPlaceTest, KilledRecoveryIsFinishedByTheNext) {
  const std::string old_text = numbered_lines(0, 12000);
  const std::string new_text = std::string(200000, 'n') + old_text;
  const std::string p = dir_ + "/twice.txt";
  int recoveries_killed = 0;
  for (int j = 1;; ++j) {
    ASSERT_TRUE(fs::write_file(p, old_text).ok());
    // Killed at the third chunk of the new bytes (after the reservation, the
    // copy's six chunks and its flush): torn, copy complete.
    ASSERT_EQ(run_killed_at(11, [&] { return fs::rewrite_in_place(p, new_text, undo_dir_).ok(); }), ChildEnd::Killed);
    ASSERT_NE(read(p), old_text);
    ChildEnd end = run_killed_at(j, [&] { return fs::recover_in_place(p, undo_dir_).ok(); });
    ASSERT_NE(end, ChildEnd::Failed);
    auto r = fs::recover_in_place(p, undo_dir_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read(p), old_text) << "recovery killed at step " << j;
    if (end == ChildEnd::Succeeded) {
      EXPECT_FALSE(*r) << "a finished recovery leaves no copy";
      break;
    }
    ++recoveries_killed;
  }
  EXPECT_GE(recoveries_killed, 3);
}

// On a full disk an in-place rewrite reports "no space left on device" and
// every name of the file keeps the old content, whether the new content
// does not fit or the copy of the old bytes does not.
TEST_F(InPlaceTest, FullDiskKeepsTheOldContent) {
  test_support::SmallDisk disk(2 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const std::string old_text = numbered_lines(0, 21600);  // about 540 KB
  struct Case {
    const char* name;
    std::string new_text;
  };
  const std::vector<Case> cases = {
      {"adds 100 KB at the end", old_text + std::string(100 << 10, 'a')},
      {"adds 100 KB at the start", std::string(100 << 10, 'a') + old_text},
      {"changes the first line (the copy does not fit)", "changed" + old_text.substr(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = disk.dir() + "/linked.txt";
    const std::string q = disk.dir() + "/linked-too.txt";
    (void)fs::remove_file(disk.dir() + "/.filler", true);
    ASSERT_TRUE(fs::write_file(p, old_text).ok());
    (void)fs::remove_file(q, true);
    ASSERT_EQ(::link(p.c_str(), q.c_str()), 0);
    disk.fill_leaving(50 << 10);
    Status st = fs::rewrite_in_place(p, c.new_text, disk.dir() + "/undo");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
    EXPECT_EQ(read(p), old_text);
    EXPECT_EQ(read(q), old_text);
    EXPECT_FALSE(fs::exists(disk.dir() + "/.linked.txt.ruvak-undo"));
    auto r = fs::recover_in_place(p, disk.dir() + "/undo");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << "nothing is left to put back";
  }
}

// Leftover temporary files go when their writer is gone (its process id in
// the name has ended), or, for names without one, when they are old; a live
// writer's file, another prefix's file and a fresh name without a process
// id stay.
TEST_F(InPlaceTest, LeftoverTemporariesOfDeadWritersOnly) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const long live = static_cast<long>(::getppid());
  const long self = static_cast<long>(::getpid());
  auto make = [&](const std::string& name, int age) {
    const std::string p = dir_ + "/" + name;
    ASSERT_TRUE(fs::write_file(p, "x").ok());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    std::string name;
    int age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format("conversation_{}-Ab12Cd.json.tmp", dead), 0, true},
      {fmt::format("conversation_{}-Ab12Cd.json.tmp", live), 0, false},
      {fmt::format("conversation_{}-Xy34Zw.json.tmp", self), 0, false},
      {fmt::format("conversation_{}-Old000.json.tmp", live), 2 * 24 * 3600, true},
      {"conversation_Qw12Er.json.tmp", 0, false},
      {"conversation_Qw12Ex.json.tmp", 3600, true},
      {fmt::format("conversation_{}-Ab12Cd.json", dead), 0, false},
      {fmt::format("other_{}-Ab12Cd.json.tmp", dead), 0, false},
  };
  for (const auto& c : cases) make(c.name, c.age);
  EXPECT_EQ(fs::remove_leftover_temps(dir_, "conversation_", ".json.tmp", 600), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ + "/" + c.name), !c.removed) << c.name;

  // The atomic writer's default names, for any file of the directory.
  make(fmt::format(".a.json.tmp-{}-Ab12Cd", dead), 0);
  make(fmt::format(".b.vec.tmp-{}-Ab12Cd", live), 0);
  make(".c.vec.tmp-Ab12Cd", 3600);
  make("d.tmp-1-Ab12Cd", 3600);
  EXPECT_EQ(fs::remove_leftover_temps(dir_, "", "", 600), 2);
  EXPECT_FALSE(fs::exists(dir_ + fmt::format("/.a.json.tmp-{}-Ab12Cd", dead)));
  EXPECT_TRUE(fs::exists(dir_ + fmt::format("/.b.vec.tmp-{}-Ab12Cd", live)));
  EXPECT_TRUE(fs::exists(dir_ + "/d.tmp-1-Ab12Cd")) << "not a temporary name";
}

TEST_F(InPlaceTest, KeepNewestSetAsideCopies) {
  const std::vector<std::string> names = {
      "codebase.sqim.damaged-2026-01-02T10-00-00Z",    "codebase.sqim.damaged-2026-01-02T10-00-00Z-1",
      "codebase.sqim.damaged-2026-01-02T10-00-00Z-10", "codebase.sqim.damaged-2026-01-02T10-00-00Z-9",
      "codebase.sqim.damaged-2025-12-31T23-59-59Z",    "codebase.meta.json.damaged-2020-01-01T00-00-00Z",
  };
  for (const auto& n : names) ASSERT_TRUE(fs::write_file(dir_ + "/" + n, "x").ok());
  EXPECT_EQ(fs::keep_newest(dir_, "codebase.sqim.damaged-", 3), 2);
  EXPECT_EQ(*fs::list_dir(dir_),
            (std::vector<std::string>{
                "codebase.meta.json.damaged-2020-01-01T00-00-00Z", "codebase.sqim.damaged-2026-01-02T10-00-00Z-1",
                "codebase.sqim.damaged-2026-01-02T10-00-00Z-10", "codebase.sqim.damaged-2026-01-02T10-00-00Z-9"}));
}

// A directory that may be searched but not read (mode 0333) is locked
// through a lock file named after it; processes that lock it exclude each
// other. Root reads every directory, so the lockers run as nobody.
TEST_F(InPlaceTest, UnreadableDirectoryIsLockedThroughALockFile) {
  const std::string d = dir_ + "/dropbox";
  const std::string fallback = dir_ + "/locks";
  ASSERT_TRUE(fs::mkdir_all(d).ok());
  ASSERT_TRUE(fs::mkdir_all(fallback).ok());
  ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0333), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The first child holds the lock until the parent closes the pipe.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(pipe_fds[1]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto l = fs::lock_dir(d, 5, fallback);
    if (!l.ok()) ::_exit(1);
    char c;
    (void)!::read(pipe_fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  // The second cannot get it meanwhile; without a fallback it is refused.
  pid_t waiter = ::fork();
  if (waiter == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::usleep(200000);
    if (fs::lock_dir(d, 5).ok()) ::_exit(4);
    auto l = fs::lock_dir(d, 1, fallback);
    ::_exit(l.ok() ? 1 : l.error().is(ErrorKind::Timeout) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  ::close(pipe_fds[1]);
  int held = 0;
  ASSERT_EQ(::waitpid(holder, &held, 0), holder);
  ASSERT_TRUE(WIFEXITED(held));
  EXPECT_EQ(WEXITSTATUS(held), 0) << "the holder could not lock";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not give up root; 4: the directory opened; 1: not excluded";
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
}

int g_ready_w = -1, g_go_r = -1;
// Stops the rewrite after its first piece of new bytes until told to go on.
void stop_after_first_piece(std::string_view step) {
  static bool stopped = false;
  if (step != "write" || stopped) return;
  stopped = true;
  char c = 1;
  (void)!::write(g_ready_w, &c, 1);
  (void)!::read(g_go_r, &c, 1);
}

// A reader holding the rewrites shared never sees a file half rewritten by
// another process: while a rewrite in place is stopped midway the hold is not
// given, and once it is the file is whole (read through its other name). A
// reader's hold keeps a rewrite from starting.
TEST_F(InPlaceTest, AReaderHoldingTheRewritesSeesNoHalfWrittenFile) {
  const std::string p = dir_ + "/data.txt", other = dir_ + "/other.txt";
  const std::string old_text = numbered_lines(0, 20000);
  std::string new_text;
  for (int i = 0; i < 20000; ++i) new_text += fmt::format("LINE {:06d} OF THE FILE\n", i);
  ASSERT_TRUE(fs::write_file(p, old_text).ok());
  ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
  {
    auto reading = fs::hold_rewrites(undo_dir_, false);
    ASSERT_TRUE(reading.ok()) << reading.error().message();
    auto writing = fs::hold_rewrites(undo_dir_, true, 0);
    ASSERT_FALSE(writing.ok()) << "a rewrite could start under a reader's hold";
    EXPECT_TRUE(writing.error().is(ErrorKind::Timeout)) << writing.error().message();
  }
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_ready_w = ready[1];
    g_go_r = go[0];
    fs::set_in_place_probe(stop_after_first_piece);
    ::_exit(fs::rewrite_in_place(p, new_text, undo_dir_).ok() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the rewrite did not start";
  const std::string midway = read(other);
  EXPECT_TRUE(midway != old_text && midway != new_text) << "the rewrite was not stopped midway";
  auto during = fs::hold_rewrites(undo_dir_, false, 0);
  EXPECT_FALSE(during.ok()) << "a reader was let in while the file was half written";
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after = fs::hold_rewrites(undo_dir_, false, 5);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(read(other), new_text);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace ruvak
