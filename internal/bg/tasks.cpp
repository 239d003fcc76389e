// The tools of the "bg" group: bash_background, monitor, bg_list, bg_cancel
// and bg_output. None of them returns an error to the runtime except
// monitor, whose refusals (a bad filter, the safety floor) are tool errors.
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "internal/bg/bg.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::bg {

namespace {

using nlohmann::json;
namespace arg = runtime::arg;

constexpr std::string_view kStartDescription =
    "Start a shell command in the background. Returns immediately with a task id. You will be notified of the "
    "result in a later turn. Use for long-running operations like test suites or builds.";
constexpr std::string_view kMonitorDescription =
    "Watch a long-running command's output and get notified when lines match a filter. `command` is a shell "
    "command that streams output (e.g. a log tail); `filter` is a regexp \xE2\x80\x94 only matching lines notify "
    "you (empty = every line). For piped greps use --line-buffered (e.g. `tail -f app.log | grep --line-buffered "
    "ERROR`) or output is buffered and notifications lag. Set `timeout_sec` to auto-stop, or `persistent` for a "
    "session-long tail. Returns a task id; use bg_cancel(id) to stop it and bg_output(id) to read buffered "
    "matches.";
constexpr std::string_view kListDescription =
    "List background tasks and monitors for this session (id, label, kind, status).";
constexpr std::string_view kCancelDescription = "Cancel a running background task or monitor by its id.";
constexpr std::string_view kOutputDescription = "Read the buffered output of a background task or monitor by its id.";

using Resolver = std::function<std::shared_ptr<Queue>(runtime::ToolContext&)>;

runtime::ToolPtr build(runtime::FunctionToolSpec spec, runtime::ToolHandler handler) {
  return runtime::must_make_function_tool(std::move(spec), std::move(handler));
}

// The shape bg_list declares for one entry of its tasks. The entries are filled by task_info_json,
// so a key added or renamed here has to be changed there too.
runtime::Fields task_info_fields() {
  return {arg::string("id", ""),     arg::string("label", ""),         arg::string("kind", ""),
          arg::string("status", ""), arg::string("command", "").opt(), arg::string("started", ""),
          arg::string("ended", ""),  arg::integer("output_lines", "")};
}

// The handler keeps the resolver and not a queue, so the queue is looked up on each call from the
// caller's context. One tool object can therefore serve many sessions; the other tools here work
// the same way.
runtime::ToolPtr start_tool(Resolver resolve) {
  return build({.name = "bash_background",
                .description = std::string(kStartDescription),
                .args = {arg::string("command", ""), arg::string("label", "").opt()},
                .result = runtime::Fields{arg::string("result", "")}},
               [resolve](runtime::ToolContext& tc, const json& args) -> Result<json> {
                 std::string command = runtime::arg_string(args, "command");
                 std::string label = runtime::arg_string(args, "label");
                 std::string id = resolve(tc)->start(label, command, Duration(0));
                 std::string shown = label.empty() ? short_command(command) : label;
                 return json{{"result", fmt::format("Started {} (id={}) in the background.", str::quote(shown), id)}};
               });
}

runtime::ToolPtr monitor_tool(Resolver resolve) {
  return build(
      {.name = "monitor",
       .description = std::string(kMonitorDescription),
       .args = {arg::string("command", ""), arg::string("filter", "").opt(), arg::string("label", "").opt(),
                arg::integer("timeout_sec", "").opt(), arg::boolean("persistent", "").opt()},
       .result = runtime::Fields{arg::string("result", "")}},
      [resolve](runtime::ToolContext& tc, const json& args) -> Result<json> {
        std::string command = runtime::arg_string(args, "command");
        std::string label = runtime::arg_string(args, "label");
        int64_t secs = 0;
        bool persistent = false;
        // The type check comes before the read, so a wrongly typed value counts as absent and does
        // not throw: a timeout_sec of "30" or 1.5 leaves secs at 0.
        if (auto it = args.find("timeout_sec"); it != args.end() && it->is_number_integer()) secs = it->get<int64_t>();
        if (auto it = args.find("persistent"); it != args.end() && it->is_boolean()) persistent = it->get<bool>();
        // start_monitor makes a deadline only for a duration above zero, so zero here means no
        // time limit. 90 gives a monitor of 90 seconds; a missing value, 0 and -5 all give one
        // that runs until its command ends or it is cancelled.
        Duration limit = secs > 0 ? Duration(std::chrono::seconds(secs)) : Duration(0);
        // A filter that does not compile or a command held back by the safety floor leaves the
        // handler here with start_monitor's error, so the message below is made just for a monitor
        // that is registered and has an id.
        RUVAK_ASSIGN(std::string id, resolve(tc)->start_monitor(label, command, runtime::arg_string(args, "filter"),
                                                                limit, persistent));
        // With an empty label the queue makes up a name such as mon-1, which is not read back: the
        // answer shows the shortened command, while the notices carry the queue's label. The id is
        // what ties them together.
        std::string shown = label.empty() ? short_command(command) : label;
        return json{{"result", fmt::format("Monitor started: {} (id={}). You'll be notified on matching lines.",
                                           str::quote(shown), id)}};
      });
}

runtime::ToolPtr list_tool(Resolver resolve) {
  return build({.name = "bg_list",
                .description = std::string(kListDescription),
                .args = {},
                .result = runtime::Fields{arg::record_list("tasks", "", task_info_fields())}},
               [resolve](runtime::ToolContext& tc, const json&) -> Result<json> {
                 // Starts as an array because a default json value is null: with no tasks the loop
                 // adds nothing, and the result must still be [] to fit the declared record list.
                 json tasks = json::array();
                 for (const auto& info : resolve(tc)->list_tasks()) tasks.push_back(task_info_json(info));
                 return json{{"tasks", std::move(tasks)}};
               });
}

runtime::ToolPtr cancel_tool(Resolver resolve) {
  return build(
      {.name = "bg_cancel",
       .description = std::string(kCancelDescription),
       .args = {arg::string("id", "")},
       .result = runtime::Fields{arg::string("result", "")}},
      [resolve](runtime::ToolContext& tc, const json& args) -> Result<json> {
        std::string id = runtime::arg_string(args, "id");
        auto info = resolve(tc)->cancel(id);
        if (!info) return json{{"result", fmt::format("no task with id {}", str::quote(id))}};
        // Worded as a request because stopping takes time: a cancelled monitor first joins its
        // reading thread, and its stop notice with status "cancelled" is queued after that.
        return json{{"result", fmt::format("cancel requested for {} ({})", str::quote(info->label), info->id)}};
      });
}

runtime::ToolPtr output_tool(Resolver resolve) {
  return build({.name = "bg_output",
                .description = std::string(kOutputDescription),
                .args = {arg::string("id", "")},
                .result = runtime::Fields{arg::string("status", ""), arg::string("output", "")}},
               [resolve](runtime::ToolContext& tc, const json& args) -> Result<json> {
                 std::string id = runtime::arg_string(args, "id");
                 auto out = resolve(tc)->output(id);
                 // The model reads a tool's answer by its text: the status travels
                 // there too.
                 auto answer = [](const std::string& status, const std::string& text) {
                   return json{{"status", status}, {"output", fmt::format("{}\n\n[status: {}]", text, status)}};
                 };
                 // A missing id goes through the same helper, so the reply keeps both declared
                 // fields.
                 if (!out) return answer("unknown", fmt::format("no task with id {}", str::quote(id)));
                 // The test looks at the text alone: a task that has ended without output gets
                 // this placeholder as well, and the status beside it tells the two cases apart.
                 return answer(out->info.status, out->output.empty() ? "(no output yet)" : out->output);
               });
}

}  // namespace

// A null context selects the queue of the empty user and session names. The tools built below pass
// the address of a real context, so they do not take that branch.
std::shared_ptr<Queue> resolve_queue(SessionQueues& queues, const runtime::ToolContext* tc) {
  if (!tc) return queues.queue_for("", "");
  return queues.queue_for(tc->user_id(), tc->session_id());
}

std::vector<runtime::ToolPtr> SessionQueues::tools() {
  // This object must already be owned by a shared_ptr, or shared_from_this throws. The resolver
  // copies self and each tool's handler holds a resolver, so the session queues live at least as
  // long as the tools made here.
  auto self = shared_from_this();
  Resolver resolve = [self](runtime::ToolContext& tc) { return resolve_queue(*self, &tc); };
  return {start_tool(resolve), monitor_tool(resolve), list_tool(resolve), cancel_tool(resolve), output_tool(resolve)};
}

}  // namespace ruvak::bg
