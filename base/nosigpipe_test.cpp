#include "base/nosigpipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace ruvak::fs {
namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// With SIGPIPE at its default disposition a write to a closed pipe would end
// the test process; through write_nosigpipe it fails with EPIPE and leaves no
// signal pending or blocked behind.
TEST(NoSigpipe, WriteToAClosedPipeFailsWithEpipeAndLeavesNoSignal) {
  auto old = ::signal(SIGPIPE, SIG_DFL);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_EQ(write_nosigpipe(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(sigpipe_pending());
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ::close(p[1]);
  ::signal(SIGPIPE, old);
}

TEST(NoSigpipe, AWorkingWriteIsPassedThrough) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(write_nosigpipe(p[1], "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(::read(p[0], buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  ::close(p[0]);
  ::close(p[1]);
}

// A SIGPIPE that was pending before the guard belongs to someone else and stays.
TEST(NoSigpipe, ASignalPendingBeforeTheGuardIsKept) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ::pthread_kill(::pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());
  { NoSigpipe guard; }
  EXPECT_TRUE(sigpipe_pending());
  struct timespec zero {};
  sigtimedwait(&set, nullptr, &zero);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace ruvak::fs
