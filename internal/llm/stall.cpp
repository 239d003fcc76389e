/*
 * Decides how long model requests may take and ends a streamed answer that has gone silent. A
 * guard with a positive timeout runs a watcher thread that sleeps until a deadline; activity()
 * moves the deadline, while the end of the exchange or of the guard sets `done` and stops the
 * wait. When the deadline passes first, the watcher sets `stalled` and cancels, and the sender
 * reads that flag before it destroys the guard.
 */
#include "internal/llm/stall.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "base/env.hpp"
#include "base/strings.hpp"

namespace ruvak::llm {

Error stream_stalled_error(Duration silence_limit) {
  return Error(
      fmt::format("{} (no response for {}). Please try again.", kStreamStalledMessage, format_duration(silence_limit)),
      ErrorKind::Stalled);
}

Duration http_client_timeout() {
  std::string v = env::lookup_trimmed("RUVAK_LLM_HTTP_TIMEOUT");
  if (!v.empty()) {
    auto d = parse_duration(v);
    if (d.ok() && d->count() >= 0) return *d;
  }
  return std::chrono::minutes(15);
}

Duration stream_stall_timeout() {
  std::string v = env::lookup_trimmed("RUVAK_LLM_STREAM_STALL_TIMEOUT");
  if (!v.empty()) {
    auto d = parse_duration(v);
    if (d.ok()) return *d;
  }
  return std::chrono::minutes(10);
}

StallGuard::StallGuard(const Context& exchange, CancelFn cancel, Duration timeout)
    : timeout_(timeout), st_(std::make_shared<State>()) {
  if (timeout_.count() <= 0) return;
  reg_ = exchange.on_cancel([st = st_] {
    std::lock_guard<std::mutex> l(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  watcher_ = std::thread(watch, st_, std::move(cancel), timeout_);
}

StallGuard::~StallGuard() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->done = true;
    st_->cv.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
  reg_.reset();
}

bool StallGuard::stalled() const { return st_->stalled.load(); }

void StallGuard::activity() {
  if (timeout_.count() <= 0) return;
  std::lock_guard<std::mutex> l(st_->mu);
  st_->signal = true;
  st_->cv.notify_all();
}

void StallGuard::watch(std::shared_ptr<State> st, CancelFn cancel, Duration timeout) {
  std::unique_lock<std::mutex> l(st->mu);
  auto deadline = Clock::now() + timeout;
  while (!st->done) {
    // The predicate is tested once more at the deadline, so activity noted just in time still
    // counts.
    if (st->cv.wait_until(l, deadline, [&] { return st->done || st->signal; })) {
      if (st->done) return;
      st->signal = false;
      deadline = Clock::now() + timeout;
      continue;
    }
    st->stalled = true;
    // The callback registered on the exchange locks `mu`, so cancelling with it held could
    // deadlock.
    l.unlock();
    cancel();
    return;
  }
}

}  // namespace ruvak::llm
