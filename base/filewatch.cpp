/*
 * Compares a fresh stat of each watched path with the stamp kept from the last look. Both methods
 * take their stats before locking mu_, so the lock covers only the stamp map.
 */
#include "base/filewatch.hpp"

#include <sys/stat.h>

namespace ruvak::fs {

FileStamp stamp_of(const std::string& path) {
  FileStamp s;
  struct stat st {};
  // Whatever makes stat fail, the default stamp results, so an unreachable path compares equal to
  // a missing one.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  s.size = static_cast<int64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

FileWatch::FileWatch(std::vector<std::string> paths) {
  for (auto& p : paths)
    if (!p.empty()) paths_.push_back(std::move(p));
}

bool FileWatch::changed() {
  std::vector<FileStamp> now;
  now.reserve(paths_.size());
  for (const auto& p : paths_) now.push_back(stamp_of(p));
  std::lock_guard<std::mutex> l(mu_);
  bool moved = false;
  for (size_t i = 0; i < paths_.size(); i++) {
    // A path without a stamp counts as moved: on the first look, and again after settle() erased
    // its entry.
    auto [it, added] = stamps_.try_emplace(paths_[i], now[i]);
    if (added || !(it->second == now[i])) {
      it->second = now[i];
      moved = true;
    }
  }
  return moved;
}

void FileWatch::settle() {
  std::vector<FileStamp> now;
  now.reserve(paths_.size());
  for (const auto& p : paths_) now.push_back(stamp_of(p));
  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < paths_.size(); i++) {
    auto it = stamps_.find(paths_[i]);
    if (it != stamps_.end() && !(it->second == now[i])) stamps_.erase(it);
  }
}

}  // namespace ruvak::fs
