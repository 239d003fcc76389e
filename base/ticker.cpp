#include "base/ticker.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace ruvak::ticker {

namespace {

struct Task {
  Clock::duration interval{};
  Clock::time_point due{};
  std::shared_ptr<std::function<void()>> fn;
  CancelRegistration on_end;  // removes the task when its context ends
};

class Ticker {
 public:
  uint64_t add(Clock::duration interval, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    const uint64_t id = next_id_++;
    Task t;
    t.interval = interval;
    t.due = Clock::now() + interval;
    t.fn = std::make_shared<std::function<void()>>(std::move(fn));
    tasks_.emplace(id, std::move(t));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_all();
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
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      gone = std::move(it->second);
      tasks_.erase(it);
      cv_.notify_all();
    }
    if (wait && std::this_thread::get_id() != thread_) done_cv_.wait(l, [&] { return running_ != id; });
    l.unlock();
    // `gone` (with its cancel registration) is destroyed without the lock:
    // the context's callback for it takes the lock itself.
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    thread_ = std::this_thread::get_id();
    for (;;) {
      if (tasks_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto next = tasks_.begin();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      const auto now = Clock::now();
      if (const Clock::time_point due = next->second.due; now < due) {
        cv_.wait_until(l, due);  // a copy: the task may be removed meanwhile
        continue;
      }
      const uint64_t id = next->first;
      auto fn = next->second.fn;
      // The next run is one interval after this one starts; a run that
      // took longer than the interval is not made up for.
      next->second.due = now + next->second.interval;
      running_ = id;
      l.unlock();
      (*fn)();
      l.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // a task added or removed
  std::condition_variable done_cv_;  // a run ended
  std::map<uint64_t, Task> tasks_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;
  bool started_ = false;
  std::thread::id thread_;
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

Handle every(const Context& ctx, Clock::duration interval, std::function<void()> fn) {
  if (interval <= Clock::duration::zero() || ctx.done() || !fn) return Handle(kNothing);
  const uint64_t id = shared().add(interval, std::move(fn));
  // Registered after the task so that a context ending meanwhile (whose
  // callback then runs here, at once) finds the task to remove.
  auto reg = ctx.on_cancel([id] { shared().remove(id, false); });
  shared().attach(id, std::move(reg));
  return Handle(id);
}

}  // namespace ruvak::ticker
