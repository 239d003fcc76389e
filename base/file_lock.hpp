// Files changed by several processes: an open descriptor held under an
// exclusive advisory lock until it is destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::fs {

struct InPlaceOptions;
enum class Interrupted;

class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(LockedFile&& o) noexcept
      : fd_(o.fd_), dir_fd_(o.dir_fd_), path_(std::move(o.path_)), name_(std::move(o.name_)) {
    o.fd_ = o.dir_fd_ = -1;
  }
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
  // with fs::rewrite_in_place_at on the held descriptor and directory (the
  // file is not opened again by its path): the space reserved first, the
  // old bytes from the first difference on copied to ".<name>.ruvak-undo"
  // beside the file and flushed before anything is overwritten. A write that fails (a full
  // disk) leaves the old content and returns the error; after a kill, the
  // next open_locked with Interrupted::PutBack makes the file whole again.
  // A directory that may not be written has no room for the copy: an error,
  // and the file is not touched. `opts.sync` off: see fs::InPlaceOptions.
  Status rewrite(std::string_view data) const;
  Status rewrite(std::string_view data, const InPlaceOptions& opts) const;

 private:
  friend Result<LockedFile> open_locked(const std::string& path, int flags, mode_t mode, Interrupted interrupted,
                                        const std::string& beneath);
  int fd_ = -1;
  int dir_fd_ = -1;   // the directory the file was opened in, held
  std::string path_;  // the file's path, for messages
  std::string name_;  // its name in that directory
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
// the file is not handed out half-written. The file's directory is opened
// once and held: the file is opened, looked at again, put back and
// rewritten within it. Given `beneath` (see fs::open_beneath), that
// directory is opened below it with no link followed, and so is the file
// (as with O_NOFOLLOW); without, a link in the last element is followed
// unless `flags` holds O_NOFOLLOW.
Result<LockedFile> open_locked(const std::string& path, int flags, mode_t mode = 0644,
                               Interrupted interrupted = Interrupted::Ignore, const std::string& beneath = {});

}  // namespace ruvak::fs
