// Files changed by several processes: an open descriptor held under an
// exclusive advisory lock until it is destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::fs {

struct InPlaceOptions;

class LockedFile {
 public:
  LockedFile() = default;
  // `path` names the file `fd` is open on (what rewrite writes through).
  LockedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LockedFile& operator=(LockedFile&& o) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_; }
  // The whole file from its start.
  Result<std::string> read_all(std::string_view what) const;
  // The same into `out`, whose storage is reused.
  Status read_into(std::string& out, std::string_view what) const;
  // Replaces the content in place (same file, so the lock holds throughout)
  // with fs::rewrite_in_place: the space reserved first, the old bytes from
  // the first difference on copied to ".<name>.ruvak-undo" beside the file
  // and flushed before anything is overwritten. A write that fails (a full
  // disk) leaves the old content and returns the error; after a kill, the
  // next open_locked with Interrupted::PutBack makes the file whole again.
  // A directory that may not be written has no room for the copy: an error,
  // and the file is not touched. `opts.sync` off: see fs::InPlaceOptions.
  Status rewrite(std::string_view data) const;
  Status rewrite(std::string_view data, const InPlaceOptions& opts) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// What open_locked does with the copy of old bytes that a LockedFile::rewrite
// killed midway left beside the file.
enum class Interrupted {
  // Left alone: for files that are never rewritten under this lock.
  Ignore,
  // Applied under the lock before open_locked returns, so that the caller
  // reads the whole old content (or the whole new one): every opener of a
  // file rewritten with LockedFile::rewrite asks for this.
  PutBack,
};

// Opens `path` with `flags` (O_CREAT creates it with `mode`) and waits for
// an exclusive lock on it. A file that another process replaced while this
// one waited is opened again, so the lock always covers the file the path
// names. A missing file without O_CREAT is an error of kind NotFound; a
// rewrite that cannot be put back (Interrupted::PutBack) is an error, and
// the file is not handed out half-written.
Result<LockedFile> open_locked(const std::string& path, int flags, mode_t mode = 0644,
                               Interrupted interrupted = Interrupted::Ignore);

}  // namespace ruvak::fs
