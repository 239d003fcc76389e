// Files changed by several processes: an open descriptor held under an
// exclusive advisory lock until it is destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::fs {

class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockedFile& operator=(LockedFile&& o) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_; }
  // The whole file from its start.
  Result<std::string> read_all(std::string_view what) const;
  // The same into `out`, whose storage is reused.
  Status read_into(std::string& out, std::string_view what) const;
  // Replaces the content in place (same file, so the lock holds throughout).
  Status rewrite(std::string_view data, std::string_view what) const;

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (O_CREAT creates it with `mode`) and waits for
// an exclusive lock on it. A file that another process replaced while this
// one waited is opened again, so the lock always covers the file the path
// names. A missing file without O_CREAT is an error of kind NotFound.
Result<LockedFile> open_locked(const std::string& path, int flags, mode_t mode = 0644);

}  // namespace ruvak::fs
