// Read-only views of directory trees. A view is addressed with
// slash-separated paths relative to its root: "." is the root itself, and a
// path may not begin with "/" or hold empty, "." or ".." elements.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::fs {

struct FileInfo {
  std::string name;  // the last element
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits, as stat reports them

  bool is_dir() const;
  bool is_symlink() const;
  bool is_regular() const;
};

// One entry of a directory listing.
class DirEntry {
 public:
  virtual ~DirEntry() = default;
  virtual const std::string& name() const = 0;
  // Whether a walk should descend into the entry.
  virtual bool is_dir() const = 0;
  // The type bits only (S_IFDIR, S_IFREG, S_IFLNK ...).
  virtual mode_t type() const = 0;
  // The entry itself: a symbolic link is described as a link.
  virtual Result<FileInfo> info() const = 0;
};
using DirEntryPtr = std::shared_ptr<const DirEntry>;

class ReadOnlyFS {
 public:
  virtual ~ReadOnlyFS() = default;
  // A file's whole content (symbolic links are followed).
  virtual Result<std::string> read_file(std::string_view name) const = 0;
  // The entries of a directory, sorted by name.
  virtual Result<std::vector<DirEntryPtr>> read_dir(std::string_view name) const = 0;
  // What `name` names, following symbolic links.
  virtual Result<FileInfo> stat(std::string_view name) const = 0;
};
using FSPtr = std::shared_ptr<const ReadOnlyFS>;

// True for a path a view accepts (see above).
bool valid_view_path(std::string_view name);

// The plain view of the directory `root`: symbolic links are listed as links
// and followed when a file is read. Errors name the full path
// ("open <root>/<name>: no such file or directory"); an invalid path gives
// "open <name>: invalid argument".
FSPtr dir_view(std::string root);

// Calls `fn` for every entry below `root` (a view path), in lexical order,
// descending into the entries whose is_dir() is true. `fn` receives the
// entry's view path. A failing `fn` or a directory that cannot be listed
// ends the walk with that error.
Status walk_view(const ReadOnlyFS& view, std::string_view root,
                 const std::function<Status(const std::string& path, const DirEntry& entry)>& fn);

}  // namespace ruvak::fs
