// Cancellation context: cancel, deadline and request-scoped values.
// A Context is a cheap handle; copies share state. The default Context is
// the background context that is never cancelled.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace ruvak {

using Clock = std::chrono::steady_clock;

namespace detail {
struct CancelState;
struct CtxNode;
}  // namespace detail

// Unregisters a cancellation callback when destroyed (or on reset()).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::CancelState> st_;
  uint64_t id_ = 0;
};

// A typed key for context values. Declare one static instance per key.
template <typename T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  Context();
  static Context background() { return Context(); }

  // True once cancelled or past the deadline.
  bool done() const;
  // Why the context ended: cancelled or deadline exceeded; empty while live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends. Returns false when it ended.
  bool sleep_for(Clock::duration d) const;
  // Waits until the context ends.
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). The callback runs without the context's lock held.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  template <typename T>
  Context with_value(const ContextKey<T>& key, T value) const {
    return with_any(&key, std::any(std::move(value)));
  }
  // The nearest value stored under `key`, or nullptr.
  template <typename T>
  const T* value(const ContextKey<T>& key) const {
    const std::any* a = find_any(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

 private:
  friend std::pair<Context, std::function<void()>> with_cancel(const Context&);
  friend std::pair<Context, std::function<void()>> with_deadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::CtxNode> n) : node_(std::move(n)) {}
  Context with_any(const void* key, std::any value) const;
  const std::any* find_any(const void* key) const;
  detail::CancelState* state() const;

  std::shared_ptr<detail::CtxNode> node_;
};

// A child context and the function that cancels it (safe to call repeatedly).
using CancelFn = std::function<void()>;
std::pair<Context, CancelFn> with_cancel(const Context& parent);
std::pair<Context, CancelFn> with_deadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFn> with_timeout(const Context& parent, Clock::duration timeout);

// Cancels on destruction; for scopes that own a cancellable child.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFn fn) : fn_(std::move(fn)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (fn_) fn_();
  }

 private:
  CancelFn fn_;
};

}  // namespace ruvak
