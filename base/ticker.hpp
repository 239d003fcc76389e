// Periodic background work on one thread shared by the whole process.
//
// Several parts of the program look at files every few seconds (the
// permission and hook reloaders). Each used to run a thread of its own that
// slept between looks; they now share one, started with the first task. A
// task that blocks delays the others, so tasks are short (a few stat calls
// and, on a change, a read).
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.hpp"

namespace ruvak::ticker {

// A registered task. Resetting or destroying it stops the task: when
// reset() returns, the task is not running and will not run again (unless
// reset() is called by the task itself, which then finishes its current run).
class Handle {
 public:
  Handle() = default;
  Handle(Handle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend Handle every(const Context& ctx, Clock::duration interval, std::function<void()> fn);
  explicit Handle(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs `fn` every `interval` (the first run one interval from now) until
// the handle is reset or `ctx` ends. A non-positive interval, or a context
// that has already ended, registers nothing (the handle is still set, so
// that a caller can tell "started" from "not started").
[[nodiscard]] Handle every(const Context& ctx, Clock::duration interval, std::function<void()> fn);

}  // namespace ruvak::ticker
