// For tests of a full disk: a small tmpfs mounted at a fresh directory, and a
// filler file that takes every page still free. Mounting needs root (tests
// run as root here and in CI); elsewhere `skip_reason` says why there is no
// file system and the test skips with it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fs.hpp"

namespace ruvak::test_support {

class SmallTmpfs {
 public:
  // A tmpfs of `kib` KiB.
  explicit SmallTmpfs(size_t kib) {
    if (::geteuid() != 0) {
      skip_reason_ = "a small tmpfs is mounted only when running as root";
      return;
    }
    auto d = fs::make_temp_dir("full-disk-");
    if (!d.ok()) {
      skip_reason_ = d.error().message();
      return;
    }
    dir_ = *d;
    std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      skip_reason_ = "mount tmpfs at " + dir_ + ": " + std::strerror(errno);
      ::rmdir(dir_.c_str());
      dir_.clear();
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& dir() const { return dir_; }

  // Takes every free page with a filler file: from here on a write that
  // needs a new page fails with "no space left on device". True when the
  // file system ended up full.
  bool fill() {
    std::string filler = dir_ + "/.filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  // Gives the space back.
  void unfill() { ::unlink((dir_ + "/.filler").c_str()); }

 private:
  std::string dir_;
  std::string skip_reason_;
  bool mounted_ = false;
};

}  // namespace ruvak::test_support
