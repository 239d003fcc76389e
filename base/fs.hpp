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
};

// `path` with a chain of symbolic links in its last element followed to
// the end: the path the last link names (relative targets taken against the
// link's directory), also when that does not exist. A path that is not a
// link is returned as it is. Error: a loop ("too many levels of symbolic links").
Result<std::string> follow_links(const std::string& path);

// Replaces `path` in one rename: a temporary file in the same directory is
// written, given its mode, flushed to disk and closed, then moved over.
Status write_file_atomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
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
