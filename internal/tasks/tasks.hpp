// The durable task graph of a session: tasks with priorities and
// dependencies in one JSON file per session, claimed by agents one at a time,
// and the four tools TaskCreate, task_list, task_next and TaskUpdate.
//
// Every operation holds the file's mutex inside the process and an exclusive
// file lock between processes from before it reads the file until after it
// has rewritten it, so no claim or update is lost.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/sessionfile/sessionfile.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::tasks {

struct Task {
  std::string id;
  std::string description;
  std::string status;
  std::string priority;
  // Absent: written as null (no usable dependencies were given).
  std::optional<std::vector<std::string>> depends_on;
  std::string claimed_by;  // left out of the file when empty
  std::string result;      // left out of the file when empty
};

// The task as one compact JSON object, fields in file order.
std::string to_json(const Task& t);

// The dependencies from TaskCreate's depends_on argument (any JSON value, as
// text; "" when absent).
std::optional<std::vector<std::string>> coerce_depends_on(const std::string& json_text);

class Graph {
 public:
  // `path_for` may be empty: then every call uses `default_path`.
  Graph(std::string default_path, sessionfile::PathFn path_for)
      : files_(std::move(default_path), std::move(path_for)) {}

  Result<std::string> create_at(const std::string& path, const std::string& description,
                                std::optional<std::vector<std::string>> depends_on, const std::string& priority);
  Result<std::string> list_at(const std::string& path);
  // The claimed task, or nothing when no task is ready.
  Result<std::optional<Task>> claim_next_at(const std::string& path, const std::string& agent_id);
  // "task <id> → <status>", or "Error: unknown task <id>" as text.
  Result<std::string> update_at(const std::string& path, const std::string& id, const std::string& status,
                                const std::string& result);

  // TaskCreate, task_list, task_next, TaskUpdate bound to this graph.
  Result<std::vector<std::shared_ptr<runtime::Tool>>> tools();

  sessionfile::Files& files() { return files_; }

 private:
  sessionfile::Files files_;
};

}  // namespace ruvak::tasks
