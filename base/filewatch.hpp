// Polling a few files for changes: the permission and hook reloaders look at
// their files every few seconds and read them again when one moved.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ruvak::fs {

// What a file looked like at one look: modification time, size and inode.
// A missing file has the default stamp.
struct FileStamp {
  int64_t mtime_ns = 0;
  int64_t size = -1;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path);

// The stamps of a fixed set of files. changed() takes a new look and says
// whether any file differs from the last look (the first look always does).
// A reader calls settle() once it has read the files: a file that moved
// between the look and the read may have been read in either version, so
// its stamp is forgotten and the next look reads it again. Without that, a
// file created just after the look and read at once would keep the stamp of
// a missing file, and its later removal would never be seen.
class FileWatch {
 public:
  explicit FileWatch(std::vector<std::string> paths);

  bool changed();
  void settle();
  // The files watched (the empty names given are left out).
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::map<std::string, FileStamp> stamps_;
};

}  // namespace ruvak::fs
