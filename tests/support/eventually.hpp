// For tests that wait on other threads: polls a condition until it holds or
// a generous limit passes (a loaded test machine can be slow; a limit is
// there only so that a broken test fails instead of hanging).
#pragma once

#include <chrono>
#include <thread>

namespace ruvak::test_support {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace ruvak::test_support
