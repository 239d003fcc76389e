#include "base/file_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "tests/support/killed_at.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::fs {
namespace {

// The directory the in-place probe swaps for a link (at `g_swap_step`).
std::string g_swap_from, g_swap_to, g_swap_aside, g_swap_step;
void swap_at_step(std::string_view step) {
  if (g_swap_from.empty() || step != g_swap_step) return;
  if (::rename(g_swap_from.c_str(), g_swap_aside.c_str()) == 0)
    (void)!::symlink(g_swap_to.c_str(), g_swap_from.c_str());
  g_swap_from.clear();
}

// A file rewritten in place is reached, with its copy, through what was
// opened: a directory on its path swapped for a link after the open (or
// after the copy was made) does not lead the rewrite, the copy or the
// copy's removal to the files by the same names where the link leads.
TEST(FileLock, ADirectorySwappedForALinkLeadsNoRewriteOut) {
  const std::string dir = *make_temp_dir("file-lock-swap-");
  const std::string proj = dir + "/proj", d = proj + "/d", out = dir + "/out", aside = dir + "/aside";
  auto swap = [&] {
    ASSERT_EQ(::rename(d.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(out.c_str(), d.c_str()), 0);
  };
  struct Case {
    const char* what;
    std::function<Status()> act;
  };
  const Case cases[] = {
      {"a held file rewritten after the swap",
       [&]() -> Status {
         auto f = open_locked(d + "/f", O_RDWR | O_NOFOLLOW, 0644, Interrupted::PutBack, proj);
         if (!f.ok()) return f.error();
         swap();
         return f->rewrite("the new and longer content");
       }},
      {"a held file opened to append, rewritten after the swap",
       [&]() -> Status {
         auto f = open_locked(d + "/f", O_RDWR | O_APPEND | O_NOFOLLOW, 0644, Interrupted::PutBack, proj);
         if (!f.ok()) return f.error();
         swap();
         return f->rewrite("the new and longer content");
       }},
      {"a rewrite by path whose directory is swapped once the copy is made",
       [&]() -> Status {
         g_swap_from = d;
         g_swap_to = out;
         g_swap_aside = aside;
         g_swap_step = "copied";
         set_in_place_probe(swap_at_step);
         Status st = rewrite_in_place(d + "/f", "the new and longer content", "");
         set_in_place_probe(nullptr);
         EXPECT_TRUE(g_swap_from.empty()) << "not swapped";
         return st;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : {proj, out, aside}) ASSERT_TRUE(remove_all(p).ok());
    ASSERT_TRUE(mkdir_all(d).ok());
    ASSERT_TRUE(mkdir_all(out).ok());
    ASSERT_TRUE(write_file(d + "/f", "old").ok());
    // The user's files where the link leads, by the names the rewrite uses.
    ASSERT_TRUE(write_file(out + "/f", "keep").ok());
    ASSERT_TRUE(write_file(out + "/.f.ruvak-undo", "mine").ok());
    Status st = c.act();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(*read_file(aside + "/f"), "the new and longer content") << "the file that was opened";
    EXPECT_FALSE(exists(aside + "/.f.ruvak-undo")) << "its copy went";
    EXPECT_EQ(*read_file(out + "/f"), "keep");
    EXPECT_EQ(*read_file(out + "/.f.ruvak-undo"), "mine");
    EXPECT_EQ(*list_dir(out), (std::vector<std::string>{".f.ruvak-undo", "f"}));
  }
  (void)remove_all(dir);
}

// open_locked below a root opens no element through a link, the file's
// own name included.
TEST(FileLock, OpenedBelowARootThroughNoLink) {
  const std::string dir = *make_temp_dir("file-lock-beneath-");
  ASSERT_TRUE(mkdir_all(dir + "/proj/d").ok());
  ASSERT_TRUE(mkdir_all(dir + "/out").ok());
  ASSERT_TRUE(write_file(dir + "/out/f", "keep").ok());
  ASSERT_EQ(::symlink((dir + "/out").c_str(), (dir + "/proj/l").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/out/f").c_str(), (dir + "/proj/d/f").c_str()), 0);
  for (const std::string& p : {dir + "/proj/l/f", dir + "/proj/d/f", dir + "/proj/l/new"}) {
    SCOPED_TRACE(p);
    auto f = open_locked(p, O_RDWR | O_CREAT, 0644, Interrupted::PutBack, dir + "/proj");
    EXPECT_FALSE(f.ok());
  }
  EXPECT_EQ(*list_dir(dir + "/out"), std::vector<std::string>{"f"});
  EXPECT_EQ(*read_file(dir + "/out/f"), "keep");
  (void)remove_all(dir);
}

TEST(FileLock, MissingFileAndInPlaceRewrite) {
  auto dir = *make_temp_dir("file-lock-");
  const std::string p = dir + "/f";
  auto missing = open_locked(p, O_RDWR);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_FALSE(exists(p));

  auto f = open_locked(p, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->rewrite("a longer first text").ok());
  ASSERT_TRUE(f->rewrite("short").ok());
  EXPECT_EQ(*f->read_all("f"), "short");
  EXPECT_EQ(*read_file(p), "short");
  EXPECT_EQ(file_mode(p).value_or(0) & 0777, 0600u);
  (void)remove_all(dir);
}

// A waiter whose file is replaced (renamed over) while it waits takes the
// lock of the file the path names afterwards, not of the old one.
TEST(FileLock, WaiterFollowsAReplacedFile) {
  auto dir = *make_temp_dir("file-lock-");
  const std::string p = dir + "/f";
  ASSERT_TRUE(write_file(p, "old").ok());
  auto holder = open_locked(p, O_RDWR);
  ASSERT_TRUE(holder.ok());
  std::atomic<bool> got{false};
  std::string seen;
  std::thread waiter([&] {
    auto w = open_locked(p, O_RDWR);
    got = true;
    if (w.ok()) seen = *w->read_all("f");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load()) << "the lock is held";
  ASSERT_TRUE(write_file(dir + "/g", "new").ok());
  ASSERT_EQ(::rename((dir + "/g").c_str(), p.c_str()), 0);
  *holder = LockedFile();  // releases
  waiter.join();
  EXPECT_EQ(seen, "new");
  (void)remove_all(dir);
}

std::string file_lock_lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("entry {:06d} of the locked file\n", i);
  return s;
}

// A rewrite killed at any step leaves the file torn on disk; the next opener
// that asks for it (Interrupted::PutBack) gets the whole old or the whole new
// content, under the lock, with no copy left beside the file.
TEST(FileLock, RewriteKilledAtEveryStepIsWholeForTheNextOpener) {
  auto dir = *make_temp_dir("file-lock-");
  const std::string p = dir + "/f.json";
  const std::string base = file_lock_lines(0, 5000);  // about 170 KB: several chunks
  struct Case {
    const char* name;
    std::string new_text;
    bool sync;  // InPlaceOptions::sync
  };
  const std::vector<Case> cases = {
      {"grows in the middle", base.substr(0, 50000) + std::string(90000, 'g') + base.substr(50000), true},
      {"first line taken", base.substr(base.find('\n') + 1), true},
      {"shrinks under a new head", std::string(80000, 'h') + base.substr(120000), true},
      {"first line taken, not flushed", base.substr(base.find('\n') + 1), false},
      {"grows, not flushed", base.substr(0, 50000) + std::string(90000, 'g') + base.substr(50000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int torn = 0;
    for (int k = 1;; ++k) {
      ASSERT_TRUE(write_file(p, base).ok());
      auto end = test_support::run_killed_at(k, [&] {
        auto f = open_locked(p, O_RDWR, 0644, Interrupted::PutBack);
        return f.ok() && f->rewrite(c.new_text, InPlaceOptions{.sync = c.sync}).ok();
      });
      ASSERT_NE(end, test_support::ChildEnd::Failed) << "step " << k;
      if (end == test_support::ChildEnd::Succeeded) {
        EXPECT_EQ(*read_file(p), c.new_text);
        break;
      }
      const std::string on_disk = *read_file(p);
      if (on_disk != base && on_disk != c.new_text) ++torn;
      auto f = open_locked(p, O_RDWR, 0644, Interrupted::PutBack);
      ASSERT_TRUE(f.ok()) << f.error().message();
      const std::string seen = *f->read_all("f");
      EXPECT_TRUE(seen == base || seen == c.new_text) << "killed at step " << k << ": " << seen.size() << " bytes";
      EXPECT_FALSE(exists(dir + "/.f.json.ruvak-undo")) << "killed at step " << k;
    }
    EXPECT_GE(torn, 1) << "no kill left the file torn: the test shows nothing";
  }
  (void)remove_all(dir);
}

// On a full disk a rewrite fails with "no space left on device" and the file
// keeps its old content, whether it grows or only changes; once space is
// back the same rewrite goes through.
TEST(FileLock, RewriteOnAFullDiskKeepsTheOldContent) {
  test_support::SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const std::string p = disk.dir() + "/f.json";
  const std::string old_text = file_lock_lines(0, 3000);
  for (const std::string& new_text : {old_text + "one more\n", "X" + old_text.substr(1)}) {
    ASSERT_TRUE(write_file(p, old_text).ok());
    ASSERT_TRUE(disk.fill());
    auto f = open_locked(p, O_RDWR, 0644, Interrupted::PutBack);
    ASSERT_TRUE(f.ok()) << f.error().message();
    Status st = f->rewrite(new_text);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
    EXPECT_EQ(*f->read_all("f"), old_text);
    EXPECT_FALSE(exists(disk.dir() + "/.f.json.ruvak-undo"));
    disk.unfill();
    ASSERT_TRUE(f->rewrite(new_text).ok());
    EXPECT_EQ(*read_file(p), new_text);
  }
}

}  // namespace
}  // namespace ruvak::fs
