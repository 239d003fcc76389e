// Output monitors: a command's standard output read line by line, matched
// lines gathered for 200 milliseconds and handed to the session's queue as
// one notification, and a stop notice at the end.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/strings.hpp"
#include "internal/bg/bg.hpp"
#include "internal/tools/bash.hpp"
#include "internal/tools/safety.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::bg {

namespace {

constexpr Duration kMonitorWaitDelay = std::chrono::seconds(5);
constexpr auto kBatchWindow = std::chrono::milliseconds(200);
// Matched lines waiting between the reading thread and the monitor's thread.
constexpr size_t kLineQueueSize = 256;
// A line longer than this ends the reading.
constexpr size_t kMaxLine = 1024 * 1024;

// Matched lines from the reading thread to the monitor's thread. The reader
// never waits: a line offered to a full queue is left out.
struct LineQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool closed = false;

  void offer(std::string line) {
    std::lock_guard<std::mutex> l(mu);
    if (closed || lines.size() >= kLineQueueSize) return;
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    cv.notify_all();
  }
};

// Splits a stream into lines: a line feed ends a line and a carriage return
// before it is dropped; the last line may lack the line feed.
class LineSplitter {
 public:
  template <typename Fn>
  void feed(std::string_view data, Fn&& on_line) {
    if (over_) return;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(data);
        if (partial_.size() > kMaxLine) stop();
        return;
      }
      partial_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (partial_.size() > kMaxLine) {
        stop();
        return;
      }
      emit(on_line);
    }
  }
  template <typename Fn>
  void end(Fn&& on_line) {
    if (!over_ && !partial_.empty()) emit(on_line);
  }
  // True once a line longer than the limit ended the reading.
  bool over() const { return over_; }

 private:
  template <typename Fn>
  void emit(Fn&& on_line) {
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    on_line(std::move(partial_));
    partial_.clear();
  }
  void stop() {
    over_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }
  std::string partial_;
  bool over_ = false;
};

// The lines of one batch joined with line feeds, kept to kMaxJobOutput
// bytes as a job's output is: a flood costs no more than that.
class BatchText {
 public:
  void add(std::string_view line) {
    ++lines_;
    if (cut_) return;
    size_t sep = lines_ > 1 ? 1 : 0;
    if (text_.size() + sep + line.size() > kMaxJobOutput) {
      if (sep && text_.size() < kMaxJobOutput) text_ += '\n';
      text_.append(line.substr(0, kMaxJobOutput - text_.size()));
      cut_ = true;
      return;
    }
    if (sep) text_ += '\n';
    text_.append(line);
  }
  bool empty() const { return lines_ == 0; }
  // The text, with kTruncatedNote when lines were cut; the batch is empty after.
  std::string take() {
    std::string out = std::move(text_);
    if (cut_) out += kTruncatedNote;
    text_.clear();
    lines_ = 0;
    cut_ = false;
    return out;
  }

 private:
  std::string text_;
  size_t lines_ = 0;
  bool cut_ = false;
};

}  // namespace

Result<std::string> Queue::start_monitor(std::string label, std::string command, const std::string& filter,
                                         Duration timeout, bool persistent) {
  (void)persistent;  // a monitor's life is set by its time limit alone
  RE2::Options ro;
  ro.set_log_errors(false);
  auto re = std::make_shared<const RE2>(filter, ro);
  if (!re->ok()) return Error(fmt::format("invalid filter regex {}: {}", str::quote(filter), re->error()));
  auto verdict = tools::safety_floor_block(command);
  if (verdict.blocked) return Error(fmt::format("command blocked by safety floor ({})", str::quote(verdict.reason)));
  if (label.empty()) label = fmt::format("mon-{}", next_number());
  auto [ctx, cancel] = timeout.count() > 0 ? with_timeout(Context(), timeout) : with_cancel(Context());
  auto task = register_task(label, command, kKindMonitor, cancel);
  spawn([this, ctx = ctx, task, re] { run_monitor(ctx, task, re); });
  return task->id;
}

void Queue::run_monitor(const Context& ctx, std::shared_ptr<Task> task, std::shared_ptr<const re2::RE2> re) {
  auto lines = std::make_shared<LineQueue>();
  bool started = true;

  // The reading thread: runs the command and matches its lines.
  std::jthread reader([&ctx, &task, &re, &started, lines] {
    LineSplitter split;
    auto on_line = [&](std::string line) {
      if (!RE2::PartialMatch(line, *re)) return;
      task->append_output(line);
      lines->offer(std::move(line));
    };
    proc::RunOptions o;
    o.discard_stderr = true;
    o.wait_delay = kMonitorWaitDelay;
    // The monitor ends with its command's group.
    o.end_group = true;
    o.kill_grace = tools::kShellKillGrace;
    o.on_output = [&](std::string_view chunk) {
      bool was_over = split.over();
      split.feed(chunk, on_line);
      if (!was_over && split.over()) lines->close();
    };
    auto r = proc::run(ctx, tools::make_shell_command(task->command), o);
    split.end(on_line);
    started = r.started;
    lines->close();
  });

  // The monitor's thread: batches lines for 200 milliseconds.
  auto wake = ctx.on_cancel([lines] {
    std::lock_guard<std::mutex> l(lines->mu);
    lines->cv.notify_all();
  });
  BatchText batch;
  // When the open batch is sent (`timing`: a batch is open). A plain time
  // and a flag rather than an optional: g++ 12 at -O3 takes the optional's
  // value for possibly unset here.
  Clock::time_point timer{};
  bool timing = false;
  auto send_batch = [&] {
    if (batch.empty()) return;
    Notification n{task->id,        task->label, std::string(kKindMonitor), std::string(kStatusEvent), batch.take(),
                   task->started(), now()};
    push(std::move(n));
  };
  {
    std::unique_lock<std::mutex> l(lines->mu);
    for (;;) {
      auto ready = [&] {
        return ctx.done() || !lines->lines.empty() || lines->closed || (timing && Clock::now() >= timer);
      };
      if (timing) {
        lines->cv.wait_until(l, timer, ready);
      } else {
        lines->cv.wait(l, ready);
      }
      if (ctx.done()) break;
      if (!lines->lines.empty()) {
        while (!lines->lines.empty()) {
          batch.add(lines->lines.front());
          lines->lines.pop_front();
        }
        if (!timing) {
          timer = Clock::now() + kBatchWindow;
          timing = true;
        }
        continue;
      }
      if (lines->closed) break;
      if (timing && Clock::now() >= timer) {
        timing = false;
        l.unlock();
        send_batch();
        l.lock();
      }
    }
  }
  send_batch();
  reader.join();
  wake.reset();

  std::string status = "completed";
  if (auto e = ctx.err()) {
    status = e->is(ErrorKind::DeadlineExceeded) ? "timed_out" : "cancelled";
  } else if (!started) {
    status = "failed";
  }
  finish_monitor(*task, std::move(status));
  task->cancel();
}

void Queue::finish_monitor(Task& task, std::string status) {
  task.set_ended(status);
  TaskInfo i = task.info();
  push(Notification{task.id, task.label, task.kind, std::move(status), "", i.started, i.ended.value_or(now())});
}

}  // namespace ruvak::bg
