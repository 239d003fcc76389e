// File helpers: whole-file reads, atomic replacement, directory creation.
// Error texts read "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::fs {

// Whole-descriptor transfers. `what` names the descriptor in error texts:
// "write <what>: broken pipe", "read <what>: bad file descriptor".
// Writes all of `data`, going on after interrupted and partial writes.
Status write_all(int fd, std::string_view data, std::string_view what);
// Reads to the end, at most `limit` bytes; `truncated` (when given) tells
// whether more followed.
Result<std::string> read_all(int fd, std::string_view what, size_t limit = static_cast<size_t>(-1) / 2,
                             bool* truncated = nullptr);

Result<std::string> read_file(const std::string& path);
// Reads at most `limit` bytes; `truncated` tells whether more followed.
Result<std::string> read_file_limited(const std::string& path, size_t limit, bool* truncated);

struct WriteOptions {
  mode_t mode = 0644;
  // Keep the mode of an existing target instead of `mode`.
  bool keep_existing_mode = false;
  // Use the stricter (fewer permission bits) of `mode` and an existing target's mode.
  bool keep_stricter_mode = false;
  // Create missing parent directories with mode 0755.
  bool make_parents = false;
  // When `path` is a symbolic link, replace the file it finally points to
  // (created when the link dangles) and leave the link itself alone.
  bool follow_symlinks = false;
  // Give the new file the owner and group of the existing target (as far as
  // this process may; a refused change leaves the process's own).
  bool keep_owner = false;
  // The temporary file is "<temp_prefix><random><temp_suffix>" in the target's
  // directory; an empty prefix gives "." + the target's name + ".tmp-".
  std::string_view temp_prefix;
  std::string_view temp_suffix;
  // When above 0 (and a prefix is given), temporary files of that prefix and
  // suffix older than this many seconds are removed from the directory
  // first: what a writer killed before its rename left behind.
  int clear_stale_after_seconds = 0;
  // Flush the temporary file to disk before the rename. Off only for files
  // whose loss after a crash costs nothing but a redo (cache entries), whose
  // writer flushes many of them at once later (fs::sync_filesystem).
  bool sync = true;
};

// `path` with a chain of symbolic links in its last element followed to
// the end: the path the last link names (relative targets taken against the
// link's directory), also when that does not exist. A path that is not a
// link is returned as it is. Error: a loop ("too many levels of symbolic links").
Result<std::string> follow_links(const std::string& path);

// Replaces `path` in one rename: a temporary file in the same directory is
// written, given its mode, flushed to disk and closed, then moved over.
Status write_file_atomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
// Flushes to disk everything written to the file system that holds `path`
// (one call for many files written with WriteOptions::sync off).
Status sync_filesystem(const std::string& path);
// An exclusive lock on a directory, shared by every process and thread that
// locks the same directory (an advisory flock on it): held from lock_dir
// until the object goes. Read-modify-write of a shared file takes the lock of
// the file's directory around the read and the write, so that writers in
// separate processes see each other's changes. A thread that already holds
// the lock of a directory gets it again at once (the outer hold releases it),
// so a lock is released on the thread that took it.
class DirLock;
// Locks `dir`, which must exist (else an error of kind NotFound). Waits
// for another holder for up to `wait_seconds`; then fails with kind Timeout
// ("lock <dir>: another writer holds it").
Result<DirLock> lock_dir(const std::string& dir, int wait_seconds = 30);

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& o) noexcept;
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  friend Result<DirLock> lock_dir(const std::string& dir, int wait_seconds);
  void release();
  int fd_ = -1;
  std::string key_;
};

// The lock of the directory that `path` (its symbolic links followed) lies in.
Result<DirLock> lock_dir_of(const std::string& path, int wait_seconds = 30);

// Plain write (truncate or create) with `mode` for new files.
Status write_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates `path` and its parents (mode for new directories). Existing is fine.
Status mkdir_all(const std::string& path, mode_t mode = 0755);
Status remove_all(const std::string& path);
// Removes a file; a missing file is not an error when `missing_ok`.
Status remove_file(const std::string& path, bool missing_ok = false);

bool exists(const std::string& path);
bool is_dir(const std::string& path);
std::optional<mode_t> file_mode(const std::string& path);

// Names in a directory (no "." or ".."), sorted.
Result<std::vector<std::string>> list_dir(const std::string& path);

// A fresh directory under the system temp directory (tests and scratch work).
Result<std::string> make_temp_dir(std::string_view prefix);

}  // namespace ruvak::fs
