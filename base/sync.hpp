// Small concurrency primitives shared across packages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak {

// A FIFO queue that can be closed. Pop waits for an item, closure, or the
// context's end. Capacity 0 means unbounded.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) : cap_(capacity) {}

  // Waits for room when bounded. False when closed or the context ended.
  bool push(T v, const Context& ctx = Context()) {
    std::unique_lock<std::mutex> l(mu_);
    if (cap_ > 0) {
      auto reg = ctx.on_cancel([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      cv_.wait(l, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    }
    if (closed_ || ctx.done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // An item, or nothing when closed and empty or the context ended.
  std::optional<T> pop(const Context& ctx = Context()) {
    std::unique_lock<std::mutex> l(mu_);
    auto reg = ctx.on_cancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    cv_.wait(l, [&] { return !q_.empty() || closed_ || ctx.done(); });
    if (q_.empty() || ctx.done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// A counting semaphore whose waiters are served in arrival order.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int permits) : permits_(permits) {}
  // False when the context ended before a permit was granted.
  bool acquire(const Context& ctx = Context()) {
    std::unique_lock<std::mutex> l(mu_);
    uint64_t ticket = next_ticket_++;
    auto reg = ctx.on_cancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    cv_.wait(l, [&] { return (permits_ > 0 && ticket == serving_) || ctx.done(); });
    if (ticket == serving_ && permits_ > 0 && !ctx.done()) {
      --permits_;
      advance();
      cv_.notify_all();
      return true;
    }
    // Gave up: leave the line without blocking those behind.
    if (ticket == serving_) {
      advance();
    } else {
      abandoned_.push_back(ticket);
    }
    cv_.notify_all();
    return false;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    ++permits_;
    cv_.notify_all();
  }
  int available() const {
    std::lock_guard<std::mutex> l(mu_);
    return permits_;
  }
  // Callers waiting in line for a permit.
  size_t waiting() const {
    std::lock_guard<std::mutex> l(mu_);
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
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
