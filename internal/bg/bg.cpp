/*
 * Runs shell commands on threads owned by a Queue and turns their endings into notifications for a
 * later turn. start registers a Task and passes run_job to spawn; run_job checks the command, runs
 * it while an OutputKeeper collects what it prints, and ends in finish, which updates the Task
 * before push offers the result to drain. Tasks, notifications and threads have separate mutexes
 * in the Queue, and a Task guards its own status and output, so a thread held in push does not
 * block listing or cancelling. The format functions turn drained notifications into text.
 */
#include "internal/bg/bg.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/strings.hpp"
#include "internal/tools/bash.hpp"
#include "internal/tools/safety.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::bg {

namespace {

// Stands for the end time of a task that still runs, so that "ended" is a string in the JSON view
// either way.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Once the shell has ended, stop waiting for output that a background child
// still holds open after this long.
constexpr Duration kWaitDelay = std::chrono::seconds(5);

std::string new_id() { return rnd::hex(5); }

// Keeps what the cut of a job's output needs while it is read: the first
// 4,000 bytes and whether anything but line feeds follows them.
class OutputKeeper {
 public:
  void add(std::string_view data) {
    if (head_.size() < kMaxJobOutput) {
      size_t take = std::min(data.size(), kMaxJobOutput - head_.size());
      head_.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    // What is left of data here lies past byte 4,000. Line feeds alone do not count, because
    // text() would trim them anyway: 4,000 x and two line feeds come out as 4,000 x without a
    // note.
    if (!more_ && data.find_first_not_of('\n') != std::string_view::npos) more_ = true;
  }
  // The output with trailing line feeds removed, "(no output)" when that
  // leaves nothing, cut to 4,000 bytes with a note when longer.
  std::string text() const {
    // Here text follows the cut, so a line feed at the end of head_ lies inside the output and
    // stays: 3,999 x, two line feeds and a y give 3,999 x, one line feed and the note.
    if (more_) return head_ + std::string(kTruncatedNote);
    std::string s = head_;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.empty() ? "(no output)" : s;
  }

 private:
  std::string head_;
  bool more_ = false;
};

}  // namespace

nlohmann::json task_info_json(const TaskInfo& info) {
  nlohmann::json j = {{"id", info.id},
                      {"label", info.label},
                      {"kind", info.kind},
                      {"status", info.status},
                      {"started", format_rfc3339(info.started, true)},
                      {"ended", info.ended ? format_rfc3339(*info.ended, true) : std::string(kZeroTime)},
                      {"output_lines", info.output_lines}};
  if (!info.command.empty()) j["command"] = info.command;
  return j;
}

// ---- Task ----

Task::Task(std::string id_in, std::string label_in, std::string kind_in, std::string command_in, CancelFn cancel)
    : id(std::move(id_in)),
      label(std::move(label_in)),
      kind(std::move(kind_in)),
      command(std::move(command_in)),
      cancel_(std::move(cancel)),
      started_(now()) {}

// Takes no lock, since cancel_ is set in the constructor and not changed later. An empty cancel_
// makes this a no-op.
void Task::cancel() const {
  if (cancel_) cancel_();
}

void Task::append_output(std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  lines_.push_back(std::move(text));
  while (lines_.size() > kMaxTaskLines) lines_.pop_front();
}

void Task::set_ended(std::string status) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = std::move(status);
  ended_ = now();
}

TaskInfo Task::info() const {
  std::lock_guard<std::mutex> l(mu_);
  TaskInfo i;
  i.id = id;
  i.label = label;
  i.kind = kind;
  i.status = status_;
  i.command = command;
  i.started = started_;
  i.ended = ended_;
  // Counts entries, not line feeds: finish adds a job's whole text as one entry, so a job that
  // printed many lines shows 1.
  i.output_lines = static_cast<int>(lines_.size());
  return i;
}

std::string Task::output() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

// ---- Queue ----

Queue::Queue(int capacity) : cap_(capacity < 1 ? 64 : static_cast<size_t>(capacity)) {}

// The order matters. closed_ is set first, so that a thread held in push wakes and later pushes
// return at once; then the tasks are cancelled, so that running commands end; the joins come last.
// Joining before either step could wait forever on a full queue, or for as long as a command runs.
// The job threads use this object, so they must be gone before its members are.
Queue::~Queue() {
  {
    std::lock_guard<std::mutex> l(nmu_);
    closed_ = true;
    ncv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, t] : tasks_) t->cancel();
  }
  std::vector<Thread> threads;
  {
    std::lock_guard<std::mutex> l(tmu_);
    // Taken out under the lock and joined after it is released, since a join lasts until the job
    // has ended.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::shared_ptr<Task> Queue::register_task(const std::string& label, const std::string& command, std::string_view kind,
                                           CancelFn cancel) {
  auto task = std::make_shared<Task>(new_id(), label, std::string(kind), command, std::move(cancel));
  std::lock_guard<std::mutex> l(mu_);
  tasks_[task->id] = task;
  return task;
}

std::shared_ptr<Task> Queue::find(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

void Queue::spawn(std::function<void()> fn) {
  // Shared by the thread and its record in threads_, so the flag stays in place when the vector
  // moves its records.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(tmu_);
  // Threads that have finished are joined here, so that a long session does
  // not keep one per job it ever ran.
  std::erase_if(threads_, [](Thread& t) {
    // A set flag means that fn has returned, so the join below does not wait for a running job.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  threads_.push_back(Thread{std::jthread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

std::string Queue::start(std::string label, std::string command, Duration timeout) {
  if (label.empty()) label = fmt::format("bg-{}", next_number());
  if (timeout.count() <= 0) timeout = kDefaultJobTimeout;
  // The context carries the time limit, and its cancel function becomes the task's. Time limit and
  // cancel request thus both reach the running command through ctx.
  auto [ctx, cancel] = with_timeout(Context(), timeout);
  // Registered before the thread starts, so the returned id can be looked up even if the job ends
  // at once.
  auto task = register_task(label, command, kKindCommand, cancel);
  spawn([this, ctx = ctx, task] { run_job(ctx, task); });
  return task->id;
}

void Queue::run_job(const Context& ctx, std::shared_ptr<Task> task) {
  // The check runs on the job's thread: start has already returned an id, and a refused command is
  // reported by a notification with status "blocked".
  auto verdict = tools::safety_floor_block(task->command);
  if (verdict.blocked) {
    finish(*task, "blocked", fmt::format("command blocked by safety floor ({})", str::quote(verdict.reason)));
    task->cancel();
    return;
  }
  OutputKeeper keep;
  proc::RunOptions o;
  o.combine_output = true;
  o.wait_delay = kWaitDelay;
  // The callback holds a reference to keep, which must therefore outlive the run below.
  o.on_output = [&keep](std::string_view chunk) { keep.add(chunk); };
  // The job ends with its group: what the command left running in the
  // background is killed with it.
  o.end_group = true;
  o.kill_grace = tools::kShellKillGrace;
  auto r = proc::run(ctx, tools::make_shell_command(task->command), o);
  std::string status = "completed";
  // The context is asked first: a shell killed by the time limit or a cancel has no successful
  // exit either and would otherwise count as "failed".
  if (auto e = ctx.err()) {
    status = e->is(ErrorKind::DeadlineExceeded) ? "timed_out" : "cancelled";
  } else if (!r.started || !r.status.success()) {
    status = "failed";
  }
  finish(*task, std::move(status), keep.text());
  // Cancelling releases the context, and must come after the status is settled, or ctx.err() would
  // turn a completed job into a cancelled one.
  task->cancel();
}

void Queue::finish(Task& task, std::string status, std::string output) {
  if (!output.empty()) task.append_output(output);
  // The record is completed before push, which may block: list_tasks and output show the final
  // state even while this thread waits for room.
  task.set_ended(status);
  TaskInfo i = task.info();
  push(Notification{task.id, task.label, task.kind, std::move(status), std::move(output), i.started,
                    i.ended.value_or(now())});
}

void Queue::push(Notification n) {
  std::unique_lock<std::mutex> l(nmu_);
  // Once the queue is being destroyed the notification is discarded, as waiting would hold up the
  // join.
  if (closed_) return;
  // drain empties both deques together, so waiters exist only while notes_ is full.
  if (waiters_.empty() && notes_.size() < cap_) {
    notes_.push_back(std::move(n));
    return;
  }
  auto w = std::make_shared<Waiter>();
  w->n = std::move(n);
  waiters_.push_back(w);
  ncv_.wait(l, [&] { return w->taken || closed_; });
}

// The result can exceed the capacity: with room for 32 and one thread waiting, 33 notifications
// come back and that thread goes on.
std::vector<Notification> Queue::drain() {
  std::lock_guard<std::mutex> l(nmu_);
  std::vector<Notification> out(std::make_move_iterator(notes_.begin()), std::make_move_iterator(notes_.end()));
  notes_.clear();
  for (auto& w : waiters_) {
    out.push_back(std::move(w->n));
    w->taken = true;
  }
  waiters_.clear();
  ncv_.notify_all();
  return out;
}

std::vector<TaskInfo> Queue::list_tasks() const {
  // Pointers are copied first, so that mu_ is not held while the tasks' own locks are taken.
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, t] : tasks_) tasks.push_back(t);
  }
  std::vector<TaskInfo> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(t->info());
  std::stable_sort(out.begin(), out.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.started > b.started; });
  return out;
}

std::optional<TaskInfo> Queue::cancel(const std::string& id) const {
  auto t = find(id);
  if (!t) return std::nullopt;
  t->cancel();
  // The job's thread sets the final status later, so this record may well still say "running".
  return t->info();
}

std::optional<TaskOutput> Queue::output(const std::string& id) const {
  auto t = find(id);
  if (!t) return std::nullopt;
  return TaskOutput{t->output(), t->info()};
}

// ---- SessionQueues ----

std::shared_ptr<Queue> SessionQueues::queue_for(std::string_view user_id, std::string_view session_id) {
  std::string key(user_id);
  // The zero byte keeps pairs apart that would join to the same text: "ab" with "c" and "a" with
  // "bc" get different keys.
  key += '\0';
  key += session_id;
  std::lock_guard<std::mutex> l(mu_);
  auto& q = queues_[key];
  if (!q) q = std::make_shared<Queue>(buf_);
  return q;
}

// ---- texts ----

std::string format_notification(const Notification& n) {
  if (n.kind == kKindMonitor) {
    if (n.status == kStatusEvent)
      return fmt::format("[Monitor {} id={}] matched:\n{}", str::quote(n.label), n.task_id, n.output);
    return fmt::format("[Monitor {} id={}] stopped (status={})", str::quote(n.label), n.task_id, n.status);
  }
  // Rounded to the millisecond, halves away from zero.
  int64_t ns = (n.ended - n.started).count();
  // 1,000,500,000 ns becomes 1,001 ms. Negative spans are negated first, because integer division
  // cuts towards zero: -1,500,000 ns gives -2 ms.
  int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
  return fmt::format("[Background {} id={}] status={} duration={}\n{}", str::quote(n.label), n.task_id, n.status,
                     format_duration(std::chrono::milliseconds(ms)), n.output);
}

std::string format_batch(const std::vector<Notification>& batch) {
  std::string out;
  std::map<std::string, size_t> carried;  // output bytes of each monitor's batches so far
  for (const auto& n : batch) {
    std::string text;
    if (n.kind == kKindMonitor && n.status == kStatusEvent) {
      size_t& used = carried[n.task_id];
      // Skipped before the separator is added, so a batch left out leaves no blank line behind.
      if (used >= kMaxJobOutput) continue;
      // Written as a subtraction from the bound, which cannot wrap since used is below it here.
      // With 3,000 bytes used, a batch of 3,000 keeps 1,000 and gets the note.
      if (n.output.size() > kMaxJobOutput - used) {
        Notification cut = n;
        cut.output = n.output.substr(0, kMaxJobOutput - used) + std::string(kTruncatedNote);
        used = kMaxJobOutput;
        text = format_notification(cut);
      } else {
        used += n.output.size();
        text = format_notification(n);
      }
    } else {
      text = format_notification(n);
    }
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string short_command(std::string_view command) {
  if (command.size() <= 40) return std::string(command);
  return std::string(command.substr(0, 40)) + "...";
}

}  // namespace ruvak::bg
