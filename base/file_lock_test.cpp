#include "base/file_lock.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fs.hpp"

namespace ruvak::fs {
namespace {

TEST(FileLock, MissingFileAndInPlaceRewrite) {
  auto dir = *make_temp_dir("file-lock-");
  const std::string p = dir + "/f";
  auto missing = open_locked(p, O_RDWR);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_FALSE(exists(p));

  auto f = open_locked(p, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->rewrite("a longer first text", "f").ok());
  ASSERT_TRUE(f->rewrite("short", "f").ok());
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

}  // namespace
}  // namespace ruvak::fs
