// Time limits of model requests and the guard against silent streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::llm {

// The text that every stall error starts with.
inline constexpr std::string_view kStreamStalledMessage = "The session has been running for too long without an update";

// "<kStreamStalledMessage> (no response for 10m0s). Please try again.",
// kind Stalled.
Error stream_stalled_error(Duration silence_limit);

// Limit of one attempt, body included: RUVAK_LLM_HTTP_TIMEOUT when it reads
// as a duration of 0 or more (0: none), else 15 minutes.
Duration http_client_timeout();

// Silence limit of a streamed answer: RUVAK_LLM_STREAM_STALL_TIMEOUT when it
// reads as a duration (0 or less: no guard), else 10 minutes.
Duration stream_stall_timeout();

// Watches a streamed answer: when no activity() arrives for `timeout`, it
// marks itself stalled and calls `cancel` (which ends the transfer). With a
// timeout of 0 or less it does nothing. The watcher ends when the exchange's
// context ends or the guard is destroyed.
class StallGuard {
 public:
  StallGuard(const Context& exchange, CancelFn cancel, Duration timeout);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // Bytes arrived: restart the silence limit. Never blocks for long.
  void activity();
  bool stalled() const;
  Duration timeout() const { return timeout_; }

 private:
  // Shared with the watcher and the context's callback, which may still run
  // on another thread while the guard goes away.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool signal = false;  // one-slot activity signal
    bool done = false;
    std::atomic<bool> stalled{false};
  };
  static void watch(std::shared_ptr<State> st, CancelFn cancel, Duration timeout);

  Duration timeout_;
  std::shared_ptr<State> st_;
  CancelRegistration reg_;
  std::thread watcher_;
};

}  // namespace ruvak::llm
