/*
 * Runs the file helpers on real files, links, FIFOs, threads and processes inside a temporary
 * directory made anew for each test, and checks results, error texts and what must stay untouched.
 * The two confinement tests are tables of cases: each round rebuilds a root and an outside
 * directory, arranges links, acts, then checks both sides. Each of those tables runs twice, with
 * the walk-only switch off and on. That switch, the removal probe and the g_swap strings belong to
 * the whole process, so a test that sets them has to put them back before it ends.
 */
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_lock.hpp"
#include "base/private_dir.hpp"

namespace ruvak {
namespace {

// Gives each test its own directory, so cases may list it and compare the whole listing without
// seeing files of another test.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-fs-");
    // A fatal failure here keeps the test body from running, and returns before `*d` is read from
    // a failed result.
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // A file whose last change lies `age_seconds` in the past.
  void make_aged(const std::string& name, int age_seconds) {
    std::string p = dir_ + "/" + name;
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without the aged file.
    ASSERT_TRUE(fs::write_file(p, "x").ok());
    struct timespec times[2];
    // Access and change time get the same value. This has to follow the write, which would set the
    // change time back to now.
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::string dir_;
};

// A configuration read takes a regular file within its limit and ends at
// once, naming the path, for anything else put in the file's place: a FIFO
// no one writes, an endless device, a sparse file far over the limit, a
// directory. The locked opener used for mailboxes and other state does too.
TEST_F(FsTest, ConfigReadsTakeOnlyRegularFilesWithinTheirLimit) {
  // The names all end in .json, so only what stands behind the path can decide the outcome, not
  // how it is called.
  const std::string ok = dir_ + "/ok.json", fifo = dir_ + "/fifo.json", zero = dir_ + "/zero.json",
                    sparse = dir_ + "/sparse.json", sub = dir_ + "/dir.json";
  ASSERT_TRUE(fs::write_file(ok, "{}").ok());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path is a link to the device, so the read has to judge what the link leads to: the
  // expected text names a character device, not a link.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Sets a length of 1 GiB without writing any data, so the file takes almost no disk space yet
  // exceeds both the 10 MiB and the 256 MiB limit tested below.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);

  EXPECT_EQ(fs::read_config_file(ok).value_or("?"), "{}");
  auto missing = fs::read_config_file(dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  // `says` is the part of the message after "read <path>: "; the loop builds the full text from
  // both fields.
  struct Case {
    std::string path, says;
  };
  const Case cases[] = {
      {fifo, "not a regular file (a fifo)"},
      {zero, "not a regular file (a character device)"},
      {sparse, "larger than 10 MiB"},
      {sub, "is a directory"},
  };
  for (const auto& c : cases) {
    auto r = fs::read_config_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), "read " + c.path + ": " + c.says);
    // For the directory only the message is checked; its error kind is left open here.
    if (c.path != sub) {
      EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << c.path;
    }
  }
  // A limit of the caller's: the state limit takes what the configuration one refuses.
  ASSERT_TRUE(fs::write_file(ok, std::string(2048, 'x')).ok());
  // The file now holds 2048 bytes, over the 1024 passed here. The limit in the message comes from
  // the argument, written as 1 KiB. The next call reads the same bytes under the larger state
  // limit and has to succeed.
  EXPECT_EQ(fs::read_config_file(ok, 1024).error().message(), "read " + ok + ": larger than 1 KiB");
  EXPECT_TRUE(fs::read_config_file(ok, fs::kMaxStateBytes).ok());

  for (const std::string& p : {fifo, zero}) {
    auto f = fs::open_locked(p, O_RDONLY, 0600, fs::Interrupted::PutBack);
    ASSERT_FALSE(f.ok()) << p;
    EXPECT_NE(f.error().message().find(p + ": not a regular file"), std::string::npos) << f.error().message();
  }
  // A sparse file is a regular file, so opening it succeeds whatever its length. The limit applies
  // on reading: 1 GiB is over 256 MiB, and read_all reports it with the path it was given.
  auto big = fs::open_locked(sparse, O_RDWR, 0600);
  ASSERT_TRUE(big.ok());
  auto text = big->read_all(sparse);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "read " + sparse + ": larger than 256 MiB");
}

// The change count moves when a helper creates, replaces or removes
// something, and not when it finds everything already as asked.
TEST_F(FsTest, ChangeCountMovesOnlyOnChanges) {
  const std::string d = dir_ + "/a/b", f = dir_ + "/a/b/f";
  // The steps run in order and lean on each other: the second mkdir_all finds what the first made,
  // and the removal of a missing file relies on the removal just before it. Moving a step changes
  // what the later ones should count.
  struct Step {
    const char* what;
    std::function<Status()> run;
    bool changes;
  } steps[] = {
      {"mkdir_all makes directories", [&] { return fs::mkdir_all(d); }, true},
      {"mkdir_all of an existing directory", [&] { return fs::mkdir_all(d); }, false},
      {"write_file", [&] { return fs::write_file(f, "x"); }, true},
      {"write_file_atomic", [&] { return fs::write_file_atomic(f, "y"); }, true},
      {"remove_file", [&] { return fs::remove_file(f); }, true},
      {"remove_file of a missing file", [&] { return fs::remove_file(f, true); }, false},
      {"make_private_dir makes one", [&] { return fs::make_private_dir(dir_ + "/p"); }, true},
      {"make_private_dir of an existing one", [&] { return fs::make_private_dir(dir_ + "/p"); }, false},
      {"remove_all", [&] { return fs::remove_all(dir_ + "/a"); }, true},
      {"remove_all of nothing", [&] { return fs::remove_all(dir_ + "/a"); }, false},
      {"note_change",
       [] {
         // Touches no file at all; the count has to move by the call alone.
         fs::note_change();
         return ok_status();
       },
       true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    // Taken anew before each step, so a step is judged only by what it did itself.
    const uint64_t before = fs::changes();
    ASSERT_TRUE(st.run().ok());
    // Asks only whether the count differs, not by how much: the first step makes two directories,
    // a and a/b, and may count more than once.
    EXPECT_EQ(fs::changes() != before, st.changes);
  }
}

// Writes twice with different prefixes over a set of aged files. A leftover goes only if its name
// matches and its age is past the limit of 60 seconds.
TEST_F(FsTest, AtomicWriteClearsStaleTemporariesOfItsPrefixOnly) {
  // Matches the prefix and is 120 seconds old, twice the limit: the one file of this first group
  // that has to go.
  make_aged(".tmp-cfg-old", 120);
  make_aged(".tmp-cfg-fresh", 0);  // may belong to a writer at work
  // Old enough, but an X stands where the prefix ".tmp-cfg-" has its last dash, so it is not a
  // match.
  make_aged(".tmp-cfgX-old", 120);
  // Looks like a temporary file of the very target written below, yet it stays, since the options
  // name another prefix.
  make_aged(".models.json.tmp-old", 120);
  make_aged("notes.txt", 120);
  fs::WriteOptions o;
  o.temp_prefix = ".tmp-cfg-";
  o.clear_stale_after_seconds = 60;
  ASSERT_TRUE(fs::write_file_atomic(dir_ + "/models.json", "{}", o).ok());
  // Comparing the whole sorted listing also shows that the writer left no temporary file of its
  // own behind.
  EXPECT_EQ(*fs::list_dir(dir_), (std::vector<std::string>{".models.json.tmp-old", ".tmp-cfg-fresh", ".tmp-cfgX-old",
                                                           "models.json", "notes.txt"}));

  // With a suffix, only names that end in it count.
  make_aged(".permissions-a.json", 120);
  make_aged(".permissions-b.bak", 120);
  // The same options object is used again, so the age limit of 60 seconds still holds; both new
  // files, at 120 seconds, are old enough, and only the suffix tells them apart.
  o.temp_prefix = ".permissions-";
  o.temp_suffix = ".json";
  ASSERT_TRUE(fs::write_file_atomic(dir_ + "/permissions.json", "{}", o).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/.permissions-a.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/.permissions-b.bak"));
}

TEST_F(FsTest, AtomicWriteKeepsExactModeAndFollowsLinks) {
  std::string real_dir = dir_ + "/dotfiles";
  ASSERT_TRUE(fs::mkdir_all(real_dir).ok());
  std::string real = real_dir + "/models.json";
  ASSERT_TRUE(fs::write_file(real, "old", 0664).ok());
  // The umask may have cut the mode given at creation, for instance from 0664 to 0644. chmod is
  // not subject to it, so the test starts from exactly 0664.
  ASSERT_EQ(::chmod(real.c_str(), 0664), 0);
  std::string link = dir_ + "/models.json";
  // The target is relative and counts from the directory of the link, not from the working
  // directory of the test.
  ASSERT_EQ(::symlink("dotfiles/models.json", link.c_str()), 0);

  fs::WriteOptions o;
  o.keep_existing_mode = true;
  o.follow_symlinks = true;
  ASSERT_TRUE(fs::write_file_atomic(link, "new", o).ok());
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link were still there.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(*fs::read_file(real), "new");
  EXPECT_EQ(*fs::file_mode(real), 0664u);
}

// Writes confined below a directory follow no link there: not in a middle
// directory (made or existing), not in the last element (a link put there is
// replaced, its target untouched), not one leading back inside. The caller's
// own path to the root may hold links. Both ways of opening are exercised:
// openat2 and the element-by-element walk.
TEST_F(FsTest, ConfinedWritesFollowNoLinkBelowTheRoot) {
  // The two directories are siblings, so anything that lands in `out` has left the root.
  const std::string root = dir_ + "/proj", out = dir_ + "/out";
  // One round: `arrange` sets up links in the fresh directories, `act` makes the write, `ok` tells
  // whether it should succeed, and `check` looks at the disk afterwards, also when the write was
  // refused.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<Status()> act;
    bool ok;
    std::function<void()> check;
  };
  auto link = [](const std::string& to, const std::string& at) { ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0); };
  // `beneath` is the root the write is confined to. It is passed separately from the path so that
  // a case can name a target outside it, or reach the root through a link.
  auto atomic = [&](const std::string& p, bool parents, const std::string& beneath) {
    fs::WriteOptions o;
    o.make_parents = parents;
    o.beneath = beneath;
    return fs::write_file_atomic(p, "new", o);
  };
  const Case cases[] = {
      {"a plain target, its directories made", [] {}, [&] { return atomic(root + "/a/b/f", true, root); }, true,
       [&] { EXPECT_EQ(*fs::read_file(root + "/a/b/f"), "new"); }},
      {"a middle directory that is a link out", [&] { link(out, root + "/a"); },
       [&] { return atomic(root + "/a/f", false, root); }, false, [&] { EXPECT_FALSE(fs::exists(out + "/f")); }},
      {"a link out above directories to make", [&] { link(out, root + "/a"); },
       [&] { return atomic(root + "/a/new/f", true, root); }, false, [&] { EXPECT_FALSE(fs::exists(out + "/new")); }},
      {"a link back inside the root",
       [&] {
         // The link target lies inside the root, so checking only where the path ends up would let
         // it through. The case demands a refusal because a link is on the way at all.
         ASSERT_TRUE(fs::mkdir_all(root + "/b").ok());
         link(root + "/b", root + "/a");
       },
       [&] { return atomic(root + "/a/f", false, root); }, false, [&] { EXPECT_FALSE(fs::exists(root + "/b/f")); }},
      {"the last element a link: replaced, not followed", [&] { link(out + "/secret", root + "/f"); },
       [&] { return atomic(root + "/f", false, root); }, true,
       [&] {
         // The name must now be a regular file, and the old link target must still hold its text:
         // a write through the link would fail both checks.
         struct stat st {};
         ASSERT_EQ(::lstat((root + "/f").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(*fs::read_file(out + "/secret"), "keep");
       }},
      {"a target outside the root", [] {}, [&] { return atomic(out + "/f", false, root); }, false,
       [&] { EXPECT_FALSE(fs::exists(out + "/f")); }},
      {"the caller's path to the root through a link", [&] { link(root, dir_ + "/via"); },
       [&] { return atomic(dir_ + "/via/f", false, dir_ + "/via"); }, true,
       [&] { EXPECT_EQ(*fs::read_file(root + "/f"), "new"); }},
      {"open_beneath making a file through a linked directory", [&] { link(out, root + "/a"); },
       [&]() -> Status {
         // If the open succeeds against expectation, the descriptor is closed and success is
         // returned, so the loop reports the mismatch.
         auto fd = fs::open_beneath(root, root + "/a/f", O_WRONLY | O_CREAT, 0644);
         if (!fd.ok()) return fd.error();
         ::close(*fd);
         return {};
       },
       false, [&] { EXPECT_FALSE(fs::exists(out + "/f")); }},
      {"open_beneath of a file that is a link", [&] { link(out + "/secret", root + "/f"); },
       [&]() -> Status {
         auto fd = fs::open_beneath(root, root + "/f", O_WRONLY | O_APPEND);
         if (!fd.ok()) return fd.error();
         ::close(*fd);
         return {};
       },
       false, [&] { EXPECT_EQ(*fs::read_file(out + "/secret"), "keep"); }},
      {"mkdir_all_beneath through a linked directory", [&] { link(out, root + "/a"); },
       [&] { return fs::mkdir_all_beneath(root, root + "/a/x/y"); }, false,
       [&] { EXPECT_FALSE(fs::exists(out + "/x")); }},
  };
  for (bool walk_only : {false, true}) {
    // Both settings have to give the same results, since one table of expectations serves both.
    fs::set_beneath_walk_only(walk_only);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (walk_only ? " (walk)" : " (openat2)"));
      // Clears what the round before left, links included, so that each case starts from an empty
      // root and an `out` holding only the secret file.
      ASSERT_TRUE(fs::remove_all(root).ok());
      ASSERT_TRUE(fs::remove_all(out).ok());
      (void)fs::remove_all(dir_ + "/via");
      ASSERT_TRUE(fs::mkdir_all(root).ok());
      ASSERT_TRUE(fs::mkdir_all(out).ok());
      ASSERT_TRUE(fs::write_file(out + "/secret", "keep").ok());
      c.arrange();
      Status st = c.act();
      EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "written" : st.error().message());
      if (!st.ok() && !c.ok) {
        // A refusal must be of the Permission kind. Any other failure, such as a missing
        // directory, would mean the case failed for the wrong reason.
        EXPECT_TRUE(st.error().is(ErrorKind::Permission)) << st.error().message();
      }
      c.check();
      // Catches a stray file of any name outside the root, where a case's own check looks only for
      // the name it expects.
      EXPECT_EQ(*fs::list_dir(out), std::vector<std::string>{"secret"}) << "nothing made outside the root";
    }
  }
  // The switch outlives the test; left on, later tests in the same process would no longer try
  // openat2.
  fs::set_beneath_walk_only(false);
}

// The removal a swap test stages: the directory the probe swaps for a link
// to another, when remove_beneath is about to empty it.
std::string g_swap_dir, g_swap_to, g_swap_aside;
// Called through the probe with the path of a directory. It moves that directory aside and puts a
// link in its place, which imitates another process changing the tree in the middle of a removal.
void swap_before_emptying(const std::string& dir) {
  // An empty g_swap_dir means that no swap is staged, so the probe can stay installed for cases
  // that need none. The path must match exactly as a string.
  if (g_swap_dir.empty() || dir != g_swap_dir) return;
  // The rename comes first because symlink fails while the name is still taken.
  ASSERT_EQ(::rename(dir.c_str(), g_swap_aside.c_str()), 0);
  ASSERT_EQ(::symlink(g_swap_to.c_str(), dir.c_str()), 0);
  // Makes the swap happen only once, and tells the case's check that it did happen.
  g_swap_dir.clear();
}

// Removals below a directory follow no link: a link in the tree goes as a
// link, a link on the way to the path refuses the removal, a directory
// swapped for a link just before it is emptied leaves what the link leads
// to alone; and nothing outside the root is ever touched.
// The program's own opens of a file below a directory (notes, installed
// item files, plans, backups, the settings editor's copy) end at once for a
// FIFO put in the file's place, whatever way they open it, confined or not;
// a regular file opens in the blocking mode asked for.
TEST_F(FsTest, OpenBeneathTakesOnlyARegularFileAndNeverWaits) {
  const std::string f = dir_ + "/f";
  struct Case {
    const char* what;
    int flags;
  } cases[] = {
      {"write", O_WRONLY},
      {"write, made when missing", O_WRONLY | O_CREAT},
      {"append", O_WRONLY | O_APPEND},
      {"read", O_RDONLY},
      {"read and write", O_RDWR},
  };
  for (const auto& c : cases) {
    // An empty root stands for an unconfined open, so each kind of open is tried both ways.
    for (const std::string& root : {std::string(), dir_}) {
      SCOPED_TRACE(std::string(c.what) + (root.empty() ? " (plain)" : " (confined)"));
      (void)fs::remove_file(f, true);
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
      // Opening a FIFO can block until its other end is opened. On a thread of its own such an
      // open shows as a timeout instead of hanging the whole test run.
      auto opening = std::async(std::launch::async, [&] { return fs::open_beneath(root, f, c.flags, 0644); });
      if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for the FIFO's other end";
        // On Linux, opening a FIFO for reading and writing does not wait and supplies both ends,
        // so a stuck open can return. Without it, the get() below would block for good.
        const int other = ::open(f.c_str(), O_RDWR);  // lets it go
        auto late = opening.get();
        if (late.ok()) ::close(*late);
        ::close(other);
        continue;
      }
      auto fd = opening.get();
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().message(), "open " + f + ": not a regular file (a fifo)");
      EXPECT_TRUE(fd.error().is(ErrorKind::Invalid));

      ASSERT_TRUE(fs::remove_file(f).ok());
      ASSERT_TRUE(fs::write_file(f, "x").ok());
      auto plain = fs::open_beneath(root, f, c.flags, 0644);
      ASSERT_TRUE(plain.ok()) << plain.error().message();
      // The flag must be off on the descriptor handed back, or later reads and writes on it could
      // behave differently from what the caller asked for.
      EXPECT_EQ(::fcntl(*plain, F_GETFL) & O_NONBLOCK, 0);
      ::close(*plain);
    }
  }
}

// Runs each removal in a root beside a directory `out` that must come through unchanged. Success
// does not always mean that something was removed: a missing path, or an EmptyDir removal that
// finds a link or a filled directory, also counts as success.
TEST_F(FsTest, ConfinedRemovalsFollowNoLink) {
  const std::string root = dir_ + "/proj", out = dir_ + "/out";
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  // Uses lstat so that a link counts as present even when its target is missing; a check that
  // follows links would take a dangling link for removed.
  auto lexists = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<Status()> act;
    bool ok;
    std::function<void()> check;
  };
  // In the case with "..", root + "/x/../../out/secret" goes from proj/x up to proj, then up to
  // the test directory, and so names the secret file in `out`. It must be refused although no link
  // is involved.
  const Case cases[] = {
      {"a tree holding a link to a directory outside",
       [&] {
         ASSERT_TRUE(fs::mkdir_all(root + "/t/deep").ok());
         ASSERT_TRUE(fs::write_file(root + "/t/deep/f", "x").ok());
         // One link leads to a directory and the next to a file, at different depths; both must go
         // as names while their targets stay.
         link(out, root + "/t/deep/out");
         link(out + "/secret", root + "/t/secret");
       },
       [&] { return fs::remove_beneath(root, root + "/t", fs::Removal::Tree); }, true,
       [&] { EXPECT_FALSE(lexists(root + "/t")); }},
      {"a tree whose directory is swapped for a link before it is emptied",
       [&] {
         ASSERT_TRUE(fs::mkdir_all(root + "/t/a").ok());
         ASSERT_TRUE(fs::write_file(root + "/t/a/f", "x").ok());
         // Staged only after the directory exists. The probe acts when the removal is about to
         // empty t/a, so the link appears after the tree was already entered.
         g_swap_dir = root + "/t/a";
         g_swap_to = out;
       },
       [&] { return fs::remove_beneath(root, root + "/t", fs::Removal::Tree); }, true,
       [&] {
         // Guards against an empty success: if the probe never saw this path, the removal met no
         // link and the case would prove nothing.
         EXPECT_TRUE(g_swap_dir.empty()) << "not swapped";
         EXPECT_FALSE(lexists(root + "/t"));
       }},
      {"the same through remove_all",
       [&] {
         ASSERT_TRUE(fs::mkdir_all(root + "/t/a").ok());
         g_swap_dir = root + "/t/a";
         g_swap_to = out;
       },
       [&] { return fs::remove_all(root + "/t"); }, true, [&] { EXPECT_FALSE(lexists(root + "/t")); }},
      {"a directory on the way that is a link out", [&] { link(out, root + "/a"); },
       [&] { return fs::remove_beneath(root, root + "/a/secret", fs::Removal::File); }, false, [] {}},
      {"a tree named through a link on the way", [&] { link(dir_, root + "/a"); },
       [&] { return fs::remove_beneath(root, root + "/a/out", fs::Removal::Tree); }, false, [] {}},
      {"the path itself a link to a directory outside: the link goes", [&] { link(out, root + "/a"); },
       [&] { return fs::remove_beneath(root, root + "/a", fs::Removal::Tree); }, true,
       [&] { EXPECT_FALSE(lexists(root + "/a")); }},
      {"a dangling link", [&] { link(out + "/gone", root + "/f"); },
       [&] { return fs::remove_beneath(root, root + "/f", fs::Removal::File); }, true,
       [&] { EXPECT_FALSE(lexists(root + "/f")); }},
      {"a hard link to a file outside: only the name goes",
       [&] { ASSERT_EQ(::link((out + "/secret").c_str(), (root + "/f").c_str()), 0); },
       [&] { return fs::remove_beneath(root, root + "/f", fs::Removal::File); }, true,
       [&] { EXPECT_FALSE(lexists(root + "/f")); }},
      {".. leading out of the root", [] {},
       [&] { return fs::remove_beneath(root, root + "/x/../../out/secret", fs::Removal::File); }, false, [] {}},
      {"an empty directory that is a link now", [&] { link(out, root + "/d"); },
       [&] { return fs::remove_beneath(root, root + "/d", fs::Removal::EmptyDir); }, true,
       [&] { EXPECT_TRUE(lexists(root + "/d")) << "only an empty directory goes"; }},
      {"a directory that is not empty",
       [&] { ASSERT_TRUE(fs::write_file_atomic(root + "/d/f", "x", {.make_parents = true}).ok()); },
       [&] { return fs::remove_beneath(root, root + "/d", fs::Removal::EmptyDir); }, true,
       [&] { EXPECT_TRUE(lexists(root + "/d/f")); }},
      {"a directory replaced by a file", [&] { ASSERT_TRUE(fs::write_file(root + "/d", "x").ok()); },
       [&] { return fs::remove_beneath(root, root + "/d", fs::Removal::Tree); }, true,
       [&] { EXPECT_FALSE(lexists(root + "/d")); }},
      {"what is not there", [] {}, [&] { return fs::remove_beneath(root, root + "/no/such", fs::Removal::Tree); }, true,
       [] {}},
      {"the root itself", [] {}, [&] { return fs::remove_beneath(root, root, fs::Removal::Tree); }, false,
       [&] { EXPECT_TRUE(fs::is_dir(root)); }},
  };
  fs::set_remove_probe(swap_before_emptying);
  for (bool walk_only : {false, true}) {
    fs::set_beneath_walk_only(walk_only);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (walk_only ? " (walk)" : " (openat2)"));
      // Comes before the clean-up below, so that a swap staged by an earlier case but never
      // carried out cannot go off during it.
      g_swap_dir.clear();
      g_swap_aside = dir_ + "/moved";
      // The directory moved aside by an earlier swap may still hold its file, and a rename onto a
      // directory that is not empty fails, so it has to be gone before the next swap.
      ASSERT_TRUE(fs::remove_all(g_swap_aside).ok());
      ASSERT_TRUE(fs::remove_all(root).ok());
      ASSERT_TRUE(fs::remove_all(out).ok());
      ASSERT_TRUE(fs::mkdir_all(root).ok());
      // Gives `out` a filled subdirectory, so that a removal which goes down through a link would
      // show as a loss at either level.
      ASSERT_TRUE(fs::mkdir_all(out + "/sub").ok());
      ASSERT_TRUE(fs::write_file(out + "/secret", "keep").ok());
      ASSERT_TRUE(fs::write_file(out + "/sub/f", "keep").ok());
      c.arrange();
      Status st = c.act();
      EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "removed" : st.error().message());
      c.check();
      EXPECT_EQ(*fs::list_dir(out), (std::vector<std::string>{"secret", "sub"})) << "nothing removed outside";
      // The listing shows only that the names are there; reading the texts also catches a file
      // emptied or replaced, for instance through the hard link.
      EXPECT_EQ(*fs::read_file(out + "/secret"), "keep");
      EXPECT_EQ(*fs::read_file(out + "/sub/f"), "keep");
    }
  }
  g_swap_dir.clear();
  // Takes the probe out again, since it would otherwise run for removals in later tests too.
  fs::set_remove_probe(nullptr);
  fs::set_beneath_walk_only(false);
}

TEST_F(FsTest, DirLockExcludesOthersButNotItsOwnThread) {
  auto held = fs::lock_dir(dir_);
  ASSERT_TRUE(held.ok()) << held.error().message();
  // The same thread again: granted at once (a nested update).
  auto nested = fs::lock_dir(dir_ + "/.", 0);
  // The path was spelled with "/." at its end, so the lock must recognise the directory itself and
  // not compare path strings.
  EXPECT_TRUE(nested.ok());
  // The owner of a lock is a thread, so only another thread can show the exclusion within one
  // process. The join makes sure the attempt is over before the lock is released.
  std::thread([&] {
    auto other = fs::lock_dir(dir_, 0);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.error().is(ErrorKind::Timeout)) << other.error().message();
  }).join();
  *held = fs::DirLock();  // released
  // `nested` is still in scope here, so this also requires that a nested grant does not keep the
  // directory locked once the outer lock is released.
  std::thread([&] { EXPECT_TRUE(fs::lock_dir(dir_, 0).ok()); }).join();

  auto missing = fs::lock_dir(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// Read-modify-write of one file by several processes at once loses no update
// when each holds the directory's lock.
TEST_F(FsTest, DirLockSerialisesProcesses) {
  const std::string counter = dir_ + "/counter";
  ASSERT_TRUE(fs::write_file(counter, "0").ok());
  // Eight processes with 25 rounds each make 200 increments in total.
  constexpr int kProcs = 8, kRounds = 25;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        // Locks the directory and not the counter, because the atomic write puts a new file under
        // that name each round. The lock is released at the end of each round, which lets the
        // processes interleave.
        auto lock = fs::lock_dir_of(counter);
        // The child leaves through _exit so that it never returns into the test framework or runs
        // TearDown, which would remove the directory under the others. The codes 2 and 3 tell a
        // failed lock from a failed write.
        if (!lock.ok()) ::_exit(2);
        int n = std::stoi(*fs::read_file(counter));
        // Invites a switch to another process between the read and the write, where an update
        // would be lost without the lock.
        std::this_thread::yield();
        if (!fs::write_file_atomic(counter, std::to_string(n + 1)).ok()) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // Waits for each child before the counter is read, so no increment is still under way.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Must be exactly 200: two processes that read the same number would both write the same
  // successor, and the total would fall short.
  EXPECT_EQ(*fs::read_file(counter), std::to_string(kProcs * kRounds));
}

}  // namespace
}  // namespace ruvak
