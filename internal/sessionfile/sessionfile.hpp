// Per-session JSON files of the planning tools (task graph, to-do plan): the
// file a tool call works on and one mutex per file inside the process.
// Between processes, fs::open_locked (base/file_lock.hpp) holds a file.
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

}  // namespace ruvak::sessionfile
