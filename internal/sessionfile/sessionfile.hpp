// Per-session JSON files of the planning tools (task graph, to-do plan): the
// file a tool call works on, one mutex per file inside the process, and a
// file held under an exclusive lock between processes while it is read and
// rewritten in place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::runtime {
class ToolContext;
}

namespace ruvak::sessionfile {

// (user id, session id) -> path.
using PathFn = std::function<std::string(std::string_view user, std::string_view session)>;

class Files {
 public:
  Files(std::string default_path, PathFn path_for)
      : default_path_(std::move(default_path)), path_for_(std::move(path_for)) {}

  // The default path without a path function, without a tool context or
  // when both the user and the session id are empty; otherwise the path
  // function's answer.
  std::string resolve(const runtime::ToolContext* tc) const;
  std::string resolve(std::string_view user, std::string_view session) const;

  // The mutex of `path`, made on first use and never removed.
  std::mutex& lock_for(const std::string& path);

 private:
  std::string default_path_;
  PathFn path_for_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> muxes_;
};

// A file held under an exclusive flock(2) from open until destruction, so a
// read-change-write by one process never interleaves with another's.
class LockedFile {
 public:
  // Opens and locks `path`. With `create`, a missing file is created with
  // `mode`; without it, a missing file gives a LockedFile that exists() false
  // and holds no lock. Errors are the system's, naming the path.
  static Result<LockedFile> open(const std::string& path, bool create, unsigned mode = 0644);

  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  ~LockedFile();

  bool exists() const { return fd_ >= 0; }
  // The whole content ("" for a missing file).
  Result<std::string> read() const;
  // Truncates the file and writes `data` from its start.
  Status rewrite(std::string_view data) const;

 private:
  LockedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace ruvak::sessionfile
