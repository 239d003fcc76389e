// Background work on one thread shared by the whole process: periodic looks
// and descriptors to wait on.
//
// Several parts of the program look at files every few seconds (the
// permission and hook reloaders), and the line front end waits for signals
// during a turn. Each used to run a thread of its own; they now share one,
// started with the first task. A task that blocks delays the others, so
// tasks are short (a few stat calls and, on a change, a read; the bytes that
// a descriptor has ready).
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
  friend Handle when_readable(const Context& ctx, int fd, std::function<void()> fn);
  explicit Handle(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs `fn` every `interval` (the first run one interval from now) until
// the handle is reset or `ctx` ends. A non-positive interval, or a context
// that has already ended, registers nothing (the handle is still set, so
// that a caller can tell "started" from "not started").
[[nodiscard]] Handle every(const Context& ctx, Clock::duration interval, std::function<void()> fn);

// Runs `fn` whenever `fd` has data to read (or has hung up or failed) until
// the handle is reset or `ctx` ends. `fn` takes what is ready: a descriptor
// left readable runs it again at once. The descriptor must stay open until
// the handle is reset. A negative descriptor or an ended context registers
// nothing (the handle is still set, as for every()).
[[nodiscard]] Handle when_readable(const Context& ctx, int fd, std::function<void()> fn);

// Runs `fn` once on the shared thread, as soon as it is free, and forgets
// it. For short work that should not hold up the caller and needs no thread
// of its own (loading a data file at start: on some machines a new thread
// costs its creator 0.2 ms and starts running up to a millisecond later).
void post(std::function<void()> fn);

}  // namespace ruvak::ticker
