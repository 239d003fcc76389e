// The to-do plan of a session: one flat, ordered list of steps with a status
// each, in one JSON file per session, and the tools todo_write, todo_read and
// todo_update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/sessionfile/sessionfile.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::todo {

class Store {
 public:
  // `path_for` may be empty: then every call uses `default_path`.
  Store(std::string default_path, sessionfile::PathFn path_for)
      : files_(std::move(default_path), std::move(path_for)) {}

  // Replaces the plan: "Plan written:\n" and one "  [i] task\n" line per step.
  Result<std::string> write_at(const std::string& path, const std::vector<std::string>& steps);
  // "(no plan)", or one "  [i] [status      ] task\n" line per step.
  Result<std::string> read_at(const std::string& path);
  // "Task i marked status", or "Error: index i out of range" as text.
  Result<std::string> update_at(const std::string& path, int64_t index, const std::string& status);

  // todo_write, todo_read, todo_update bound to this store.
  Result<std::vector<std::shared_ptr<runtime::Tool>>> tools();

  sessionfile::Files& files() { return files_; }

 private:
  sessionfile::Files files_;
};

}  // namespace ruvak::todo
