/*
 * Turns a write to a pipe without a reader into a plain error return, by holding SIGPIPE blocked
 * around the call and consuming the one it raised.
 */
#include "base/nosigpipe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ruvak::fs {

namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

NoSigpipe::NoSigpipe() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  // A SIGPIPE already pending is not ours to take back.
  was_pending_ = sigpipe_pending();
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

NoSigpipe::~NoSigpipe() {
  int e = errno;
  if (!was_pending_ && sigpipe_pending()) {
    // The zero timeout keeps the destructor from waiting should the signal be gone by now.
    struct timespec zero {};
    sigtimedwait(&set_, nullptr, &zero);
  }
  // Must follow the take-back: unblocking first would deliver the pending signal.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = e;
}

ssize_t write_nosigpipe(int fd, const void* p, size_t n) {
  ssize_t r;
  int e;
  {
    NoSigpipe guard;
    r = ::write(fd, p, n);
    e = errno;
  }
  errno = e;
  return r;
}

}  // namespace ruvak::fs
