#include "base/ticker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ruvak::ticker {

namespace {

struct Task {
  // A periodic task has an interval; a watch has a descriptor.
  Clock::duration interval{};
  Clock::time_point due{};
  int fd = -1;
  bool once = false;  // run once, then dropped
  std::shared_ptr<std::function<void()>> fn;
  CancelRegistration on_end;  // removes the task when its context ends
};

// The thread sleeps in poll() on a wake-up pipe and the watched
// descriptors, until the next periodic task is due.
class Ticker {
 public:
  Ticker() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = p[0];
      wake_w_ = p[1];
    }
  }

  uint64_t add(Task t) {
    std::lock_guard<std::mutex> l(mu_);
    const uint64_t id = next_id_++;
    // The thread is woken only when it sleeps past what the new task needs:
    // a descriptor to watch, or a run due before the thread's next look. A
    // thread that is not asleep looks at the tasks again before it sleeps.
    const bool sooner = t.fd >= 0 || !wakes_at_ || t.due < *wakes_at_;
    tasks_.emplace(id, std::move(t));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    } else if (asleep_ && sooner) {
      asleep_ = false;
      wake();
    }
    return id;
  }

  // Keeps `reg` with the task, or drops it (outside the lock) when the task
  // is gone already.
  void attach(uint64_t id, CancelRegistration reg) {
    std::unique_lock<std::mutex> l(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      l.unlock();
      return;  // `reg` is dropped here, with no lock held
    }
    it->second.on_end = std::move(reg);
  }

  void remove(uint64_t id, bool wait) {
    std::unique_lock<std::mutex> l(mu_);
    Task gone;
    // The thread is not woken: a removed task is never run (a run looks the
    // task up first), and a sleep planned for it only ends in a look that
    // finds nothing due.
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      gone = std::move(it->second);
      tasks_.erase(it);
    }
    if (wait && std::this_thread::get_id() != thread_) done_cv_.wait(l, [&] { return running_ != id; });
    l.unlock();
    // `gone` (with its cancel registration) is destroyed without the lock:
    // the context's callback for it takes the lock itself.
  }

 private:
  void wake() {
    char c = 1;
    if (wake_w_ >= 0) (void)!::write(wake_w_, &c, 1);
  }

  // Runs the task `id` (when it is still there) without the lock.
  void run(std::unique_lock<std::mutex>& l, uint64_t id, std::shared_ptr<std::function<void()>> fn) {
    running_ = id;
    l.unlock();
    (*fn)();
    l.lock();
    running_ = 0;
    done_cv_.notify_all();
  }

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    thread_ = std::this_thread::get_id();
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // the watch of each entry of fds after the first
    for (;;) {
      std::optional<Clock::time_point> next_due;
      uint64_t due_id = 0;
      fds.assign(1, pollfd{wake_r_, POLLIN, 0});
      ids.clear();
      for (const auto& [id, t] : tasks_) {
        if (t.fd >= 0) {
          fds.push_back(pollfd{t.fd, POLLIN, 0});
          ids.push_back(id);
        } else if (!next_due || t.due < *next_due) {
          next_due = t.due;
          due_id = id;
        }
      }
      const auto now = Clock::now();
      if (next_due && *next_due <= now) {
        auto& t = tasks_.at(due_id);
        if (t.once) {
          auto fn = std::move(t.fn);
          tasks_.erase(due_id);
          run(l, due_id, std::move(fn));
          continue;
        }
        // The next run is one interval after this one starts; a run that
        // took longer than the interval is not made up for.
        t.due = now + t.interval;
        run(l, due_id, t.fn);
        continue;
      }
      int timeout_ms = -1;
      if (next_due) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_due - now).count();
        timeout_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
      }
      asleep_ = true;
      wakes_at_ = next_due;
      l.unlock();
      int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
      int err = errno;
      l.lock();
      asleep_ = false;
      if (n < 0) {
        if (err != EINTR) {
          // Should not happen; avoid a busy loop all the same.
          l.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          l.lock();
        }
        continue;
      }
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_r_, buf, sizeof buf) > 0) {}
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A watch removed during the poll is not run (its descriptor may be
        // closed, or be another file by now).
        auto it = tasks_.find(ids[i - 1]);
        if (it == tasks_.end() || it->second.fd != fds[i].fd) continue;
        run(l, ids[i - 1], it->second.fn);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable done_cv_;  // a run ended
  std::map<uint64_t, Task> tasks_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;
  bool started_ = false;
  // Whether the thread sleeps in poll() (or is about to) with the tasks it
  // last looked at, and when that sleep ends by itself (never when unset).
  bool asleep_ = false;
  std::optional<Clock::time_point> wakes_at_;
  std::thread::id thread_;
  int wake_r_ = -1, wake_w_ = -1;
};

// Never destroyed: its thread runs until the process ends.
Ticker& shared() {
  static Ticker* t = new Ticker();
  return *t;
}

// The handle of a task that was never registered.
constexpr uint64_t kNothing = ~uint64_t(0);

}  // namespace

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Handle::reset() {
  if (id_ != 0 && id_ != kNothing) shared().remove(id_, true);
  id_ = 0;
}

namespace {
uint64_t add_with_end(const Context& ctx, Task t) {
  const uint64_t id = shared().add(std::move(t));
  // Registered after the task so that a context ending meanwhile (whose
  // callback then runs here, at once) finds the task to remove.
  auto reg = ctx.on_cancel([id] { shared().remove(id, false); });
  shared().attach(id, std::move(reg));
  return id;
}
}  // namespace

Handle every(const Context& ctx, Clock::duration interval, std::function<void()> fn) {
  if (interval <= Clock::duration::zero() || ctx.done() || !fn) return Handle(kNothing);
  Task t;
  t.interval = interval;
  t.due = Clock::now() + interval;
  t.fn = std::make_shared<std::function<void()>>(std::move(fn));
  return Handle(add_with_end(ctx, std::move(t)));
}

Handle when_readable(const Context& ctx, int fd, std::function<void()> fn) {
  if (fd < 0 || ctx.done() || !fn) return Handle(kNothing);
  Task t;
  t.fd = fd;
  t.fn = std::make_shared<std::function<void()>>(std::move(fn));
  return Handle(add_with_end(ctx, std::move(t)));
}

void post(std::function<void()> fn) {
  if (!fn) return;
  Task t;
  t.once = true;
  t.due = Clock::now();
  t.fn = std::make_shared<std::function<void()>>(std::move(fn));
  (void)shared().add(std::move(t));
}

}  // namespace ruvak::ticker
