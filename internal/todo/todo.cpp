/*
 * Keeps a plan as one JSON array on disk and offers it to callers directly by path or through
 * three function tools. Each operation takes the lock for its path, then builds a new list or
 * loads the stored one, and a change rewrites the whole array. The steps live only in the file
 * between calls. The tools pick the path from the tool context and turn a failed operation into
 * text, so a file error does not fail the tool run.
 */
#include "internal/todo/todo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "internal/paths/file_writers.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::todo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct Step {
  int64_t id = 0;
  std::string task;
  std::string status;
};

// The plan in the file; a missing file is an empty plan.
Result<std::vector<Step>> load(const std::string& path) {
  std::vector<Step> out;
  if (!fs::exists(path)) return out;
  RUVAK_ASSIGN(std::string text, fs::read_config_file(path, fs::kMaxStateBytes));
  RUVAK_ASSIGN(json v, ruvak::json::parse(text));
  // A file holding just `null` counts as an empty plan, like a missing file; any other value that
  // is not an array is an error.
  if (v.is_null()) return out;
  if (!v.is_array()) return ruvak::json::unmarshal_error(v, "[]todo.Task");
  for (const auto& e : v) {
    if (!e.is_object()) return ruvak::json::unmarshal_error(e, "todo.Task");
    Step s;
    RUVAK_TRY(ruvak::json::read_field(e, "id", s.id));
    RUVAK_TRY(ruvak::json::read_field(e, "task", s.task));
    RUVAK_TRY(ruvak::json::read_field(e, "status", s.status));
    out.push_back(std::move(s));
  }
  return out;
}

// Rewrites the file in place (mode 0644 when it is created).
Status save(const std::string& path, const std::vector<Step>& steps) {
  ordered_json arr = ordered_json::array();
  // ordered_json keeps the keys in the order given here, where plain json would sort them; the id,
  // task, status order is part of the file's exact text.
  for (const auto& s : steps) arr.push_back(ordered_json{{"id", s.id}, {"task", s.task}, {"status", s.status}});
  // A call without a session uses a file in the working directory: written
  // only where it resolves inside the project.
  // Opened without being cut, and checked once open: a project file with
  // another name (a hard link) is left as it is, so that the write does not
  // change a file elsewhere through it.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(path));
  RUVAK_ASSIGN(int fd, fs::open_beneath(to.root, to.path, O_WRONLY | O_CREAT, 0644));
  // From here until the close nothing returns early, or the descriptor would leak. `wrote` carries
  // the first failure and each later step runs only while it is ok.
  Status wrote = paths::check_opened_target(fd, path);
  // The old content is cut only after the check has passed. Without the cut, a shorter plan would
  // leave the tail of a longer one behind it and the file would no longer parse.
  if (wrote.ok() && ::ftruncate(fd, 0) != 0) wrote = Error::from_errno("truncate " + path, errno);
  if (wrote.ok()) wrote = fs::write_all(fd, ruvak::json::dump(arr, 2), path);
  // The close runs whatever happened before, but its error is reported only when no earlier step
  // failed, so the first cause is kept.
  if (::close(fd) != 0 && wrote.ok()) return Error::from_errno("close " + path, errno);
  return wrote;
}

std::string or_error(const Result<std::string>& r) { return r.ok() ? *r : "Error: " + r.error().message(); }

}  // namespace

Result<std::string> Store::write_at(const std::string& path, const std::vector<std::string>& tasks) {
  std::lock_guard<std::mutex> g(files_.lock_for(path));
  std::vector<Step> steps;
  // An id is the step's position: {"a", "b"} becomes ids 0 and 1, both pending. The stored plan is
  // not loaded, so a file that does not parse can still be replaced.
  for (size_t i = 0; i < tasks.size(); ++i) steps.push_back({static_cast<int64_t>(i), tasks[i], "pending"});
  RUVAK_TRY(save(path, steps));
  std::string out = "Plan written:\n";
  for (const auto& s : steps) out += fmt::format("  [{}] {}\n", s.id, s.task);
  return out;
}

Result<std::string> Store::read_at(const std::string& path) {
  std::lock_guard<std::mutex> g(files_.lock_for(path));
  RUVAK_ASSIGN(auto steps, load(path));
  if (steps.empty()) return std::string("(no plan)");
  std::string out;
  // The status is padded to 12 columns, so "pending" gets five blanks; a longer status is printed
  // whole and widens its line.
  for (const auto& s : steps) out += fmt::format("  [{}] [{:<12}] {}\n", s.id, s.status, s.task);
  return out;
}

Result<std::string> Store::update_at(const std::string& path, int64_t index, const std::string& status) {
  // Held across both load and save, so that two updates under the same lock cannot each load the
  // old plan and lose one change.
  std::lock_guard<std::mutex> g(files_.lock_for(path));
  RUVAK_ASSIGN(auto steps, load(path));
  // An index outside the plan is an ok result carrying text, returned before the save, so the file
  // stays as it was. The negative test comes first because the cast to size_t below would turn -1
  // into a huge position.
  if (index < 0 || index >= static_cast<int64_t>(steps.size()))
    return fmt::format("Error: index {} out of range", index);
  // The index is a place in the array, not a lookup by stored id. Any status text is accepted.
  steps[static_cast<size_t>(index)].status = status;
  RUVAK_TRY(save(path, steps));
  return fmt::format("Task {} marked {}", index, status);
}

// The tool functions capture `this`, so the store must outlive the tools it hands out.
Result<std::vector<std::shared_ptr<runtime::Tool>>> Store::tools() {
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;
  RUVAK_ASSIGN(auto write,
               runtime::make_function_tool(
                   {.name = "todo_write",
                    .description = "Commit a complete plan as an ordered list of task descriptions. ALWAYS call this "
                                   "first on any multi-step task before executing.",
                    .args = {arg::string_list("tasks", "")},
                    .result = runtime::Fields{arg::string("result", "")}},
                   [this](runtime::ToolContext& tc, const json& args) -> Result<json> {
                     std::vector<std::string> tasks;
                     // An element that is not a string becomes an empty task instead of being
                     // dropped, so later steps keep their positions: in ["a", 5, "c"], "c" is
                     // still step 2.
                     if (auto it = args.find("tasks"); it != args.end() && it->is_array())
                       for (const auto& t : *it) tasks.push_back(t.is_string() ? t.get<std::string>() : "");
                     return json{{"result", or_error(write_at(files_.resolve(&tc), tasks))}};
                   }));
  RUVAK_ASSIGN(auto read,
               runtime::make_function_tool({.name = "todo_read",
                                            .description = "Read the current plan and the status of each task.",
                                            .args = {},
                                            .result = runtime::Fields{arg::string("plan", "")}},
                                           [this](runtime::ToolContext& tc, const json&) -> Result<json> {
                                             return json{{"plan", or_error(read_at(files_.resolve(&tc)))}};
                                           }));
  RUVAK_ASSIGN(auto update,
               runtime::make_function_tool(
                   {.name = "todo_update",
                    .description = "Mark a task by index with a new status (pending, in_progress, done, failed). Call "
                                   "after completing each step.",
                    .args = {arg::integer("index", ""), arg::string("status", "")},
                    .result = runtime::Fields{arg::string("result", "")}},
                   [this](runtime::ToolContext& tc, const json& args) -> Result<json> {
                     int64_t index = args.value("index", int64_t{0});
                     return json{{"result", or_error(update_at(files_.resolve(&tc), index,
                                                               runtime::arg_string(args, "status")))}};
                   }));
  out = {write, read, update};
  return out;
}

}  // namespace ruvak::todo
