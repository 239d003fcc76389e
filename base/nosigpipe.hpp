// Writes that cannot raise SIGPIPE in this process, whatever its own
// disposition of the signal: the signal is blocked for the calling thread
// while the guard lives, and a SIGPIPE raised meanwhile is taken back.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace ruvak::fs {

class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

// write(2) under a NoSigpipe guard; errno is kept (EPIPE when the reader is gone).
ssize_t write_nosigpipe(int fd, const void* p, size_t n);

}  // namespace ruvak::fs
