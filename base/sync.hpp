// Small concurrency primitives shared across packages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak {

namespace detail {
// The lock and condition of a waiting primitive, shared with the cancellation
// callbacks of its waiters so that a callback that fires late never touches a
// primitive that is already gone.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
};

// Wakes the waiters of `st` when `ctx` ends. Call it before taking `st->mu`:
// for a context that has already ended the callback runs at once, on this
// thread, and takes that lock itself.
inline CancelRegistration wake_on_cancel(const Context& ctx, const std::shared_ptr<WaitState>& st) {
  return ctx.on_cancel([st] {
    std::lock_guard<std::mutex> g(st->mu);
    st->cv.notify_all();
  });
}
}  // namespace detail

// A FIFO queue that can be closed. Pop waits for an item, closure, or the
// context's end. Capacity 0 means unbounded.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room when bounded. False when closed or the context ended.
  bool push(T v, const Context& ctx = Context()) {
    CancelRegistration reg;
    if (cap_ > 0) reg = detail::wake_on_cancel(ctx, st_);
    std::unique_lock<std::mutex> l(st_->mu);
    if (cap_ > 0) st_->cv.wait(l, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    if (closed_ || ctx.done()) return false;
    q_.push_back(std::move(v));
    st_->cv.notify_all();
    return true;
  }
  // An item, or nothing when closed and empty or the context ended.
  std::optional<T> pop(const Context& ctx = Context()) {
    auto reg = detail::wake_on_cancel(ctx, st_);
    std::unique_lock<std::mutex> l(st_->mu);
    st_->cv.wait(l, [&] { return !q_.empty() || closed_ || ctx.done(); });
    if (q_.empty() || ctx.done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    st_->cv.notify_all();
    return v;
  }
  void close() {
    std::lock_guard<std::mutex> l(st_->mu);
    closed_ = true;
    st_->cv.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return q_.size();
  }

 private:
  std::shared_ptr<detail::WaitState> st_ = std::make_shared<detail::WaitState>();
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// A counting semaphore whose waiters are served in arrival order.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int permits) : permits_(permits) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;
  // False when the context ended before a permit was granted.
  bool acquire(const Context& ctx = Context()) {
    auto reg = detail::wake_on_cancel(ctx, st_);
    std::unique_lock<std::mutex> l(st_->mu);
    uint64_t ticket = next_ticket_++;
    st_->cv.wait(l, [&] { return (permits_ > 0 && ticket == serving_) || ctx.done(); });
    if (ticket == serving_ && permits_ > 0 && !ctx.done()) {
      --permits_;
      advance();
      st_->cv.notify_all();
      return true;
    }
    // Gave up: leave the line without blocking those behind.
    if (ticket == serving_) {
      advance();
    } else {
      abandoned_.push_back(ticket);
    }
    st_->cv.notify_all();
    return false;
  }
  void release() {
    std::lock_guard<std::mutex> l(st_->mu);
    ++permits_;
    st_->cv.notify_all();
  }
  int available() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return permits_;
  }
  // Callers waiting in line for a permit.
  size_t waiting() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return static_cast<size_t>(next_ticket_ - serving_) - abandoned_.size();
  }

 private:
  void advance() {
    ++serving_;
    bool moved = true;
    while (moved) {
      moved = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          moved = true;
          break;
        }
      }
    }
  }
  std::shared_ptr<detail::WaitState> st_ = std::make_shared<detail::WaitState>();
  int permits_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::deque<uint64_t> abandoned_;
};

// Runs a build at most once and keeps what it produced, value or error.
// Concurrent first callers wait for the one that builds; every caller then
// sees the same kept result, and a failure is never retried. A build that
// throws keeps nothing, and the next caller builds again.
template <typename T>
class OnceResult {
 public:
  OnceResult() = default;
  OnceResult(const OnceResult&) = delete;
  OnceResult& operator=(const OnceResult&) = delete;

  // The kept result; runs `build` (a callable returning Result<T>) first when
  // nothing is kept yet.
  template <typename F>
  const Result<T>& get(F&& build) {
    std::call_once(once_, [&] {
      result_.emplace(std::forward<F>(build)());
      done_.store(true, std::memory_order_release);
    });
    return *result_;
  }

  // The kept result, or null while no build has finished.
  const Result<T>* peek() const { return done_.load(std::memory_order_acquire) ? &*result_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> done_{false};
  std::optional<Result<T>> result_;
};

}  // namespace ruvak
