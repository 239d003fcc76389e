/*
 * Stores a task graph as a JSON array in a file and lets agents add, list, claim and update tasks
 * through tools. Every graph operation goes through with_graph, which takes the mutex and the file
 * lock, decodes the whole file, runs a callback on the tasks and rewrites the file only if the
 * callback succeeds and sets its write flag. The tool lambdas pick the file for the call's
 * context, run the matching operation and turn its failures into text that the model can read.
 */
#include "internal/tasks/tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "internal/paths/file_writers.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::tasks {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An ordered_json keeps insertion order, so the assignments here fix the field order in the file
// and in to_json. An absent dependency list becomes null and a given empty one becomes [], and
// decode_task keeps the two apart when reading them back.
ordered_json task_json(const Task& t) {
  ordered_json o;
  o["id"] = t.id;
  o["description"] = t.description;
  o["status"] = t.status;
  o["priority"] = t.priority;
  if (t.depends_on) {
    o["depends_on"] = *t.depends_on;
  } else {
    o["depends_on"] = nullptr;
  }
  if (!t.claimed_by.empty()) o["claimed_by"] = t.claimed_by;
  if (!t.result.empty()) o["result"] = t.result;
  return o;
}

// Stops at the first field that read_field rejects, such as an id of 5, which is not a string.
// decode passes the error on, so one bad task fails the whole file.
Result<Task> decode_task(const json& v) {
  if (!v.is_object()) return ruvak::json::unmarshal_error(v, "tasks.Task");
  Task t;
  RUVAK_TRY(ruvak::json::read_field(v, "id", t.id));
  RUVAK_TRY(ruvak::json::read_field(v, "description", t.description));
  RUVAK_TRY(ruvak::json::read_field(v, "status", t.status));
  RUVAK_TRY(ruvak::json::read_field(v, "priority", t.priority));
  // Null has to be skipped here: it stands for an absent list and leaves depends_on as nullopt,
  // while an empty list sets it.
  if (const json* d = ruvak::json::find_field(v, "depends_on"); d && !d->is_null()) {
    std::vector<std::string> deps;
    RUVAK_TRY(ruvak::json::read_field(v, "depends_on", deps));
    t.depends_on = std::move(deps);
  }
  RUVAK_TRY(ruvak::json::read_field(v, "claimed_by", t.claimed_by));
  RUVAK_TRY(ruvak::json::read_field(v, "result", t.result));
  return t;
}

// The graph in a file's text. An empty file is an empty graph: it is what a
// reader sees between another process creating the file and writing it.
Result<std::vector<Task>> decode(const std::string& text) {
  std::vector<Task> out;
  if (text.empty()) return out;
  RUVAK_ASSIGN(json v, ruvak::json::parse(text));
  if (v.is_null()) return out;
  if (!v.is_array()) return ruvak::json::unmarshal_error(v, "[]tasks.Task");
  for (const auto& e : v) {
    RUVAK_ASSIGN(Task t, decode_task(e));
    out.push_back(std::move(t));
  }
  return out;
}

std::string encode(const std::vector<Task>& tasks) {
  ordered_json arr = ordered_json::array();
  for (const auto& t : tasks) arr.push_back(task_json(t));
  return ruvak::json::dump(arr, 2);
}

// Lower ranks are claimed first. Text other than "high" and "medium" falls through to 2, so
// "urgent" waits along with "low".
int priority_rank(const std::string& p) {
  if (p == "high") return 0;
  if (p == "medium") return 1;
  return 2;
}

// One locked read-change-write of a task file. `change` returns whether the
// graph must be written back.
template <typename Fn>
auto with_graph(sessionfile::Files& files, const std::string& path, bool create, Fn change)
    -> decltype(change(std::declval<std::vector<Task>&>(), std::declval<bool&>())) {
  // Declared first and so destroyed last: the file opened below goes away before another thread
  // can take this mutex. The mutex is not recursive, so the callback must not start another
  // operation on the same path.
  std::lock_guard<std::mutex> g(files.lock_for(path));
  // A call without a session uses a file in the working directory: used only
  // where it resolves inside the project.
  auto to = paths::check_write_target(path);
  if (!to.ok()) return to.error();
  int flags = O_RDWR;
  if (create && to->project) {
    // Made below the project with no link followed, then opened without
    // being made and checked once open.
    auto made = fs::open_beneath(to->root, to->path, O_RDWR | O_CREAT, 0644);
    if (!made.ok()) return made.error();
    ::close(*made);
  } else if (create) {
    flags |= O_CREAT;
  }
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
  if (to->project) flags |= O_NOFOLLOW;
  // Reads of a missing file see an empty graph and create nothing. A file
  // of the project is opened below it with no link followed, its directory
  // held: the rewrite below goes through the descriptor opened here and
  // keeps its copy in that directory, never reopening either by path.
  auto file = fs::open_locked(to->path, flags, 0644, fs::Interrupted::PutBack, to->root);
  // A missing file is an error only with create. Otherwise the call goes on with file holding the
  // error, which is why each later step asks file.ok() before using it.
  if (!file.ok() && !(file.error().is(ErrorKind::NotFound) && !create)) return file.error();
  if (file.ok()) {
    // Asked of the open descriptor, because the path may name something else by now.
    if (auto st = paths::check_opened_target(file->fd(), path); !st.ok()) return st.error();
  }
  std::string text;
  if (file.ok()) {
    RUVAK_ASSIGN(text, file->read_all(path));
  }
  RUVAK_ASSIGN(std::vector<Task> tasks, decode(text));
  // Listing and a claim that finds nothing leave this false, so they cause no rewrite.
  bool write = false;
  auto out = change(tasks, write);
  // A failed change is not written even if it set the flag. A failed rewrite returns its own error
  // in place of out, so the caller gets no id or claim from a write that failed.
  if (out.ok() && write) {
    // Only a graph that had a file gains tasks without create; claims and
    // updates need an existing task, so the file is there.
    if (!file.ok()) return Error("write " + path + ": file is not open");
    RUVAK_TRY(file->rewrite(encode(tasks)));
  }
  return out;
}

}  // namespace

std::string to_json(const Task& t) { return ruvak::json::dump(task_json(t)); }

// An array gives a list, even an empty one. A string gives a list only if it holds at least one
// id. Numbers, booleans, objects, null and text that does not parse give nullopt.
std::optional<std::vector<std::string>> coerce_depends_on(const std::string& json_text) {
  if (str::trim_space(json_text).empty()) return std::nullopt;
  auto parsed = ruvak::json::parse(json_text);
  if (!parsed.ok()) return std::nullopt;
  const json& v = *parsed;
  if (v.is_array()) {
    std::vector<std::string> ids;
    // From [" x ", null, "", 12, true] the null and the blank string are dropped, " x " is trimmed
    // to x, and 12 and true become their JSON text, which leaves x, 12 and true.
    for (const auto& e : v) {
      if (e.is_null()) continue;
      if (e.is_string()) {
        std::string s(str::trim_space(e.get<std::string>()));
        if (!s.empty()) ids.push_back(std::move(s));
        continue;
      }
      ids.push_back(ruvak::json::dump(e));
    }
    return ids;
  }
  if (v.is_string()) {
    std::vector<std::string> ids;
    std::string cur;
    // The added space ends the last id, which would otherwise stay behind in cur. For "a1, b2" the
    // comma yields a1, the space after it an empty piece that is dropped, and the added space b2.
    for (char c : v.get<std::string>() + " ") {
      if (c == ' ' || c == '\t' || c == ',' || c == '\n') {
        std::string s(str::trim_space(cur));
        if (!s.empty()) ids.push_back(std::move(s));
        cur.clear();
      } else {
        cur += c;
      }
    }
    // Separators alone count as no list given, unlike an empty array.
    if (ids.empty()) return std::nullopt;
    return ids;
  }
  return std::nullopt;
}

// Appends at the end, and claim_next_at relies on that order to break ties. An empty priority is
// stored as "medium"; other text is kept as given. Dependencies are not looked up, so an unknown
// id is accepted and keeps the task blocked.
Result<std::string> Graph::create_at(const std::string& path, const std::string& description,
                                     std::optional<std::vector<std::string>> depends_on, const std::string& priority) {
  std::string id = rnd::hex(4);
  return with_graph(files_, path, true, [&](std::vector<Task>& tasks, bool& write) -> Result<std::string> {
    // with_graph calls this lambda at most once, so the dependencies can be moved out of the
    // captured argument.
    tasks.push_back(Task{.id = id,
                         .description = description,
                         .status = "pending",
                         .priority = priority.empty() ? "medium" : priority,
                         .depends_on = std::move(depends_on)});
    write = true;
    return id;
  });
}

// Tasks come in file order, which is the order of creation. The widths are minimums: "done" is
// padded to 12 characters, while a longer status is kept whole and shifts the rest of its line.
Result<std::string> Graph::list_at(const std::string& path) {
  return with_graph(files_, path, false, [&](std::vector<Task>& tasks, bool&) -> Result<std::string> {
    if (tasks.empty()) return std::string("(no tasks)");
    std::string out;
    for (const auto& t : tasks)
      out += fmt::format("  [{}] [{:<7}] [{:<12}] {}\n", t.id, t.priority, t.status, t.description);
    return out;
  });
}

// Collects the ids of the done tasks, then looks for the best pending task whose dependencies are
// all among them. Choosing and marking happen under one lock, so two agents cannot take the same
// task. An empty agent id claims too, and claimed_by is then left out of the file.
Result<std::optional<Task>> Graph::claim_next_at(const std::string& path, const std::string& agent_id) {
  return with_graph(files_, path, false, [&](std::vector<Task>& tasks, bool& write) -> Result<std::optional<Task>> {
    std::vector<std::string> done;
    for (const auto& t : tasks)
      if (t.status == "done") done.push_back(t.id);
    auto is_done = [&](const std::string& id) { return std::find(done.begin(), done.end(), id) != done.end(); };
    Task* best = nullptr;
    for (auto& t : tasks) {
      if (t.status != "pending") continue;
      bool ready = true;
      // No list and an empty list both leave the task ready. One named dependency that is in
      // progress, failed or unknown to the graph is enough to block it.
      if (t.depends_on)
        for (const auto& d : *t.depends_on) ready = ready && is_done(d);
      if (!ready) continue;
      // The strict comparison keeps the earlier task on a tie. With ranks 2, 1, 0, 0 in file
      // order, best moves to the second task, then to the third, and stays there.
      if (!best || priority_rank(t.priority) < priority_rank(best->priority)) best = &t;
    }
    if (!best) return std::optional<Task>();
    best->status = "in_progress";
    best->claimed_by = agent_id;
    write = true;
    // Returns a copy, since best points into the vector that with_graph drops when it returns.
    return std::optional<Task>(*best);
  });
}

// The status is stored as given. "done" releases dependents and "pending" makes the task claimable
// again, with claimed_by kept until the next claim overwrites it. An unknown id is a successful
// result that holds error text, and nothing is written.
Result<std::string> Graph::update_at(const std::string& path, const std::string& id, const std::string& status,
                                     const std::string& result) {
  return with_graph(files_, path, false, [&](std::vector<Task>& tasks, bool& write) -> Result<std::string> {
    for (auto& t : tasks) {
      if (t.id != id) continue;
      t.status = status;
      if (!result.empty()) t.result = result;
      write = true;
      return fmt::format("task {} → {}", id, status);
    }
    return "Error: unknown task " + id;
  });
}

namespace {

std::string or_error(const Result<std::string>& r) { return r.ok() ? *r : "Error: " + r.error().message(); }

// TaskCreate as the model sees it: `depends_on` is offered as what the
// description asks for, a list of task-id strings, while the tool itself
// still takes any value and coerces it (a model that writes "a, b" or a
// number is not refused). A field without a type would be offered as a
// closed empty object, which no dependency list can satisfy.
class TaskCreateTool final : public runtime::Tool {
 public:
  explicit TaskCreateTool(runtime::ToolPtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  std::string description() const override { return inner_->description(); }
  bool is_long_running() const override { return inner_->is_long_running(); }
  // Replaces the inner tool's empty schema for depends_on with an array of strings. A declaration
  // without parameters, or without that field, is passed on unchanged.
  std::optional<genai::FunctionDeclaration> declaration() const override {
    auto d = inner_->declaration();
    if (!d || !d->parameters) return d;
    auto field = d->parameters->properties.find("depends_on");
    if (field == d->parameters->properties.end()) return d;
    genai::Schema ids;
    ids.type = genai::Type::Array;
    ids.items = std::make_shared<genai::Schema>();
    ids.items->type = genai::Type::String;
    // Must be taken before the assignment below replaces the schema that holds it.
    ids.description = field->second.description;
    field->second = std::move(ids);
    return d;
  }
  Result<json> run(runtime::ToolContext& tc, const json& args) override { return inner_->run(tc, args); }
  // The inner tool does the checking, not the list schema offered above.
  Status check_args(const json& args) const override { return inner_->check_args(args); }

 private:
  runtime::ToolPtr inner_;
};

}  // namespace

// The lambdas capture a pointer to this graph, so it must outlive the tools and stay at its
// address.
Result<std::vector<std::shared_ptr<runtime::Tool>>> Graph::tools() {
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;
  Status failed = ok_status();
  // Remembers the first failure and goes on; the check at the end returns it in place of a partial
  // list.
  auto add = [&](Result<runtime::ToolPtr> t) {
    if (!t.ok()) {
      if (failed.ok()) failed = t.error();
      return;
    }
    out.push_back(*t);
  };
  add(runtime::make_function_tool(
      {.name = "TaskCreate",
       .description =
           "Create a task in the durable task graph. Arguments: `description` (string, required); `depends_on` (array "
           "of task-id strings, optional — MUST be a JSON array, e.g. [\"1ed6204a\"]; use [] when there are no "
           "dependencies); `priority` (one of \"high\"|\"medium\"|\"low\", default \"medium\"). Returns the new task "
           "id.",
       .args = {arg::string("description", ""), arg::custom("depends_on", genai::Schema{}).opt(),
                arg::string("priority", "").opt()},
       .result = runtime::Fields{arg::string("id", "")}},
      [this](runtime::ToolContext& tc, const json& args) -> Result<json> {
        std::string deps;
        // coerce_depends_on parses text, so the value is turned back into JSON first. An absent
        // argument leaves deps empty, which gives nullopt.
        if (auto it = args.find("depends_on"); it != args.end()) deps = ruvak::json::dump(*it);
        auto id = create_at(files_.resolve(&tc), runtime::arg_string(args, "description"), coerce_depends_on(deps),
                            runtime::arg_string(args, "priority"));
        return json{{"id", or_error(id)}};
      }));
  // Has to run while TaskCreate is still the last entry. If making it failed, out is empty and
  // nothing is wrapped.
  if (!out.empty() && out.back()->name() == "TaskCreate") out.back() = std::make_shared<TaskCreateTool>(out.back());
  add(runtime::make_function_tool(
      {.name = "task_list",
       .description = "List every task in the graph with id, priority, status, description.",
       .args = {},
       .result = runtime::Fields{arg::string("tasks", "")}},
      [this](runtime::ToolContext& tc, const json&) -> Result<json> {
        return json{{"tasks", or_error(list_at(files_.resolve(&tc)))}};
      }));
  add(runtime::make_function_tool(
      {.name = "task_next",
       .description = "Atomically claim the next unblocked pending task. Returns the claimed task or "
                      "'(none)'.",
       .args = {arg::string("agent_id", "").opt()},
       .result = runtime::Fields{arg::string("task", "")}},
      [this](runtime::ToolContext& tc, const json& args) -> Result<json> {
        auto t = claim_next_at(files_.resolve(&tc), runtime::arg_string(args, "agent_id"));
        if (!t.ok()) return json{{"task", "Error: " + t.error().message()}};
        // Two layers are opened here: the Result, checked above, and the optional task inside it.
        // Finding nothing ready is no error and is answered as "(none)".
        return json{{"task", *t ? to_json(**t) : std::string("(none)")}};
      }));
  add(runtime::make_function_tool(
      {.name = "TaskUpdate",
       .description = "Update a task's status (pending|in_progress|done|failed) and optional result "
                      "string.",
       .args = {arg::string("id", ""), arg::string("status", ""), arg::string("result", "").opt()},
       .result = runtime::Fields{arg::string("result", "")}},
      [this](runtime::ToolContext& tc, const json& args) -> Result<json> {
        auto r = update_at(files_.resolve(&tc), runtime::arg_string(args, "id"), runtime::arg_string(args, "status"),
                           runtime::arg_string(args, "result"));
        // An unknown id and a failed file operation look alike to the model: both arrive as text
        // that begins with "Error: ".
        return json{{"result", or_error(r)}};
      }));
  if (!failed.ok()) return failed.error();
  return out;
}

}  // namespace ruvak::tasks
