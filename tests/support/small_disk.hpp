// For tests of full disks: a small tmpfs mounted on a fresh directory for the
// life of the object. Mounting needs root (tests run as root here and in CI);
// elsewhere `reason` says why there is none and the test skips with it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace ruvak::test_support {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    auto d = fs::make_temp_dir("small-disk-");
    if (!d.ok()) {
      reason_ = d.error().message();
      return;
    }
    dir_ = *d;
    if (::geteuid() != 0) {
      reason_ = "mounting a small tmpfs needs root";
      return;
    }
    std::string opts = fmt::format("size={},mode=0777", bytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      reason_ = fmt::format("mount tmpfs on {}: {}", dir_, std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) (void)fs::remove_all(dir_);
  }

  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& dir() const { return dir_; }

  // Fills the disk until fewer than `leave` bytes are free (a filler file).
  void fill_leaving(size_t leave) const {
    const std::string filler = dir_ + "/.filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    std::string block(4096, 'f');
    for (;;) {
      struct statvfs v {};
      if (::fstatvfs(fd, &v) != 0) break;
      const size_t free_bytes = static_cast<size_t>(v.f_bavail) * v.f_frsize;
      if (free_bytes <= leave) break;
      const size_t n = std::min(block.size(), free_bytes - leave);
      if (::write(fd, block.data(), n) <= 0) break;
    }
    ::close(fd);
  }
  // Takes every free page: from here on a write that needs a new page fails
  // with "no space left on device". True when the disk ended up full.
  bool fill() const {
    fill_leaving(0);
    int fd = ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    ssize_t n = 0;
    do {
      n = ::write(fd, block.data(), block.size());
    } while (n > 0 || (n < 0 && errno == EINTR));
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  // Gives the filler's space back.
  void unfill() const { ::unlink((dir_ + "/.filler").c_str()); }

 private:
  std::string dir_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace ruvak::test_support
