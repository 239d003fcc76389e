// Background jobs and output monitors of a session, and the notifications
// they leave for the session's next turn.
//
// Every user session owns one Queue inside the process-wide SessionQueues.
// A job (bash_background) or a monitor (monitor) is a Task of that queue;
// when a job ends, or a monitor gathers matched lines or stops, a
// Notification is handed to the queue. The front ends drain the queue at the
// start of the session's next turn and send format_batch of what they took.
// A full queue holds the finishing thread until a drain makes room; nothing
// is dropped. Nothing here is written to disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace re2 {
class RE2;
}
namespace ruvak::runtime {
class Tool;
class ToolContext;
}  // namespace ruvak::runtime

namespace ruvak::bg {

inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindMonitor = "monitor";
// The status of a monitor batch.
inline constexpr std::string_view kStatusEvent = "event";

// A job's kept output is cut to this many bytes, followed by kTruncatedNote;
// so are a monitor's batch and the batches of one monitor that a turn takes.
inline constexpr size_t kMaxJobOutput = 4000;
inline constexpr std::string_view kTruncatedNote = "\n... (truncated)";
// A task keeps at most this many output entries.
inline constexpr size_t kMaxTaskLines = 500;
// Time limit of a job started with none.
inline constexpr Duration kDefaultJobTimeout = std::chrono::seconds(300);

struct Notification {
  std::string task_id;
  std::string label;
  std::string kind;    // "command" or "monitor"
  std::string status;  // the final status, or "event" for a monitor batch
  std::string output;
  TimePoint started{};
  TimePoint ended{};
};

// A task as bg_list shows it.
struct TaskInfo {
  std::string id, label, kind, status, command;
  TimePoint started{};
  std::optional<TimePoint> ended;  // none while the task runs
  int output_lines = 0;
};

// The JSON view: id, label, kind, status, command (left out when empty),
// started, ended (0001-01-01T00:00:00Z while running), output_lines.
nlohmann::json task_info_json(const TaskInfo& info);

// One background job or monitor.
class Task {
 public:
  Task(std::string id, std::string label, std::string kind, std::string command, CancelFn cancel);

  const std::string id, label, kind, command;

  void cancel() const;
  // Appends one output entry, keeping the last 500.
  void append_output(std::string text);
  // Sets the final status and the end time.
  void set_ended(std::string status);
  TaskInfo info() const;
  // The kept entries joined with line feeds.
  std::string output() const;
  TimePoint started() const { return started_; }

 private:
  CancelFn cancel_;
  const TimePoint started_;
  mutable std::mutex mu_;
  std::string status_ = "running";
  std::optional<TimePoint> ended_;
  std::deque<std::string> lines_;
};

struct TaskOutput {
  std::string output;
  TaskInfo info;
};

// The jobs, monitors and undelivered notifications of one session.
// Destroying the queue stops what still runs (killing the process groups),
// releases threads that wait to hand over a notification, and joins them.
class Queue {
 public:
  // `capacity` notifications may wait; below 1 gives 64.
  explicit Queue(int capacity);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Starts `command` in the background and returns its id at once. An empty
  // label becomes "bg-<n>". `timeout` <= 0 gives 300 seconds.
  std::string start(std::string label, std::string command, Duration timeout);

  // Starts a monitor (monitor.cpp). Errors: "invalid filter regex %q: ...",
  // "command blocked by safety floor (%q)".
  Result<std::string> start_monitor(std::string label, std::string command, const std::string& filter, Duration timeout,
                                    bool persistent);

  // Every task, newest first.
  std::vector<TaskInfo> list_tasks() const;
  // Cancels the task; its record right after the request.
  std::optional<TaskInfo> cancel(const std::string& id) const;
  std::optional<TaskOutput> output(const std::string& id) const;

  // Takes every waiting notification without waiting, in queue order, then
  // those of threads waiting for room, in the order they began to wait.
  std::vector<Notification> drain();

  // Hands a notification over, waiting while the queue is full. Used by
  // the job and monitor threads.
  void push(Notification n);

  // The next default label number.
  uint64_t next_number() { return ++counter_; }

 private:
  std::shared_ptr<Task> register_task(const std::string& label, const std::string& command, std::string_view kind,
                                      CancelFn cancel);
  std::shared_ptr<Task> find(const std::string& id) const;
  void run_job(const Context& ctx, std::shared_ptr<Task> task);
  void finish(Task& task, std::string status, std::string output);
  void run_monitor(const Context& ctx, std::shared_ptr<Task> task, std::shared_ptr<const re2::RE2> re);
  void finish_monitor(Task& task, std::string status);
  // Runs `fn` on a thread that the queue joins.
  void spawn(std::function<void()> fn);

  struct Waiter {
    Notification n;
    bool taken = false;
  };

  const size_t cap_;
  std::atomic<uint64_t> counter_{0};

  mutable std::mutex mu_;  // tasks_
  std::map<std::string, std::shared_ptr<Task>> tasks_;

  std::mutex nmu_;  // notifications, waiters, closed_
  std::condition_variable ncv_;
  std::deque<Notification> notes_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;

  std::mutex tmu_;  // threads_
  struct Thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Thread> threads_;
};

// The process-wide set of queues, one per user and session.
class SessionQueues : public std::enable_shared_from_this<SessionQueues> {
 public:
  explicit SessionQueues(int capacity) : buf_(capacity) {}

  // The queue of the user's session, made on first use.
  std::shared_ptr<Queue> queue_for(std::string_view user_id, std::string_view session_id);

  // The tools of the "bg" group in order: bash_background, monitor,
  // bg_list, bg_cancel, bg_output. Each finds the calling session's queue
  // on every call. The set must be owned by a shared_ptr.
  std::vector<std::shared_ptr<runtime::Tool>> tools();

 private:
  const int buf_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;
};

// The calling session's queue: user and session of the tool call.
std::shared_ptr<Queue> resolve_queue(SessionQueues& queues, const runtime::ToolContext* tc);

// "[Background %q id=%s] status=%s duration=%s\n%s", or the monitor forms
// "[Monitor %q id=%s] matched:\n%s" and "[Monitor %q id=%s] stopped (status=%s)".
std::string format_notification(const Notification& n);
// The notifications formatted and joined by a blank line. The matched lines
// of one monitor carry at most kMaxJobOutput bytes in all: the batch that
// goes past them is cut there and followed by kTruncatedNote, and later
// batches of that monitor are left out (bg_output still has the lines).
std::string format_batch(const std::vector<Notification>& batch);

// The first 40 bytes of a command followed by "..." when it is longer.
std::string short_command(std::string_view command);

}  // namespace ruvak::bg
