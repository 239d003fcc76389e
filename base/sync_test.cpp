/*
 * Exercises the semaphore, the queue and the once-only build, partly with real threads. The
 * semaphore tests hold the only permit on the main thread and wait for waiting() to reach a known
 * count before the next step, which fixes the arrival order. The other tests cover contexts that
 * have already ended and builds that succeed, fail or throw. Threads are joined before their plain
 * results are read.
 */
#include "base/sync.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ruvak {
namespace {

using test_support::eventually;

TEST(FifoSemaphoreTest, WaitersAreServedInArrivalOrderAndCancelledOnesLeaveTheLine) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire());
  EXPECT_EQ(sem.waiting(), 0u);
  std::vector<int> order;
  std::mutex mu;
  auto [ctx, cancel] = with_cancel(Context());
  std::vector<std::thread> threads;
  // Starts as true so that only a refused acquire can make the final check pass.
  std::atomic<bool> cancelled_got{true};
  // Waiter 0, then a cancellable waiter, then waiters 2 and 3, each in line
  // before the next arrives.
  for (int i = 0; i < 4; ++i) {
    // A named capture: some compilers cannot capture a structured binding.
    threads.emplace_back([&, i, &waiting_ctx = ctx] {
      if (i == 1) {
        cancelled_got = sem.acquire(waiting_ctx);
        return;
      }
      ASSERT_TRUE(sem.acquire());
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      sem.release();
    });
    // The first acquire used ticket 0, so waiter i holds ticket i + 1 once this count is reached.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<size_t>(i + 1); }));
  }
  cancel();
  // The cancelled waiter holds ticket 2 while ticket 1 is being served, so it goes on the
  // abandoned list and the count is 5 - 1 - 1 = 3. When waiter 0 gets its permit, serving moves
  // from 1 past 2 to 3.
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 3u; }));
  sem.release();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(cancelled_got.load());
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 1);
}

TEST(FifoSemaphoreTest, CancelledHeadOfLineDoesNotBlockTheNext) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire());
  auto [ctx, cancel] = with_cancel(Context());
  // Each flag starts at the opposite of the value expected at the end, so a thread that stored
  // nothing would fail the test.
  std::atomic<bool> first{true}, second{false};
  std::thread a([&, &waiting_ctx = ctx] { first = sem.acquire(waiting_ctx); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1u; }));
  std::thread b([&] { second = sem.acquire(); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2u; }));
  // Here the cancelled waiter's own ticket is the one being served, so it must move the line on
  // itself instead of joining the abandoned list.
  cancel();
  a.join();
  EXPECT_EQ(sem.waiting(), 1u);
  sem.release();
  b.join();
  EXPECT_FALSE(first.load());
  EXPECT_TRUE(second.load());
  EXPECT_EQ(sem.waiting(), 0u);
}

// Every wait given a context that has already ended returns at once with
// "no" and leaves the primitive as it was.
TEST(SyncWaitTest, AnAlreadyEndedContextEndsEveryWait) {
  auto [ended, cancel] = with_cancel(Context());
  cancel();
  auto [past, release] = with_timeout(Context(), std::chrono::nanoseconds(0));
  ASSERT_TRUE(eventually([&] { return past.done(); }));
  for (const Context* ctx : {&ended, &past}) {
    Queue<int> empty;
    EXPECT_FALSE(empty.pop(*ctx).has_value());

    Queue<int> full(1);
    ASSERT_TRUE(full.push(1));
    EXPECT_FALSE(full.push(2, *ctx));
    EXPECT_EQ(full.size(), 1u);

    // An unbounded push never waits, yet it still checks the context before it adds the item.
    Queue<int> unbounded;
    EXPECT_FALSE(unbounded.push(1, *ctx));
    EXPECT_EQ(unbounded.size(), 0u);

    // A permit is free, but the ended context is refused all the same. Its ticket must still be
    // passed over, or the plain acquire below would wait for good.
    FifoSemaphore free_sem(1);
    EXPECT_FALSE(free_sem.acquire(*ctx));
    EXPECT_EQ(free_sem.available(), 1);
    EXPECT_EQ(free_sem.waiting(), 0u);
    EXPECT_TRUE(free_sem.acquire());
  }
  release();
}

TEST(OnceResultTest, ConcurrentFirstCallersShareOneBuild) {
  OnceResult<std::string> once;
  std::atomic<int> builds{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock.
  std::vector<const Result<std::string>*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &once.get([&]() -> Result<std::string> {
        ++builds;
        // Hold the build open so that the others arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("built");
      });
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto* r : seen) {
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->ok());
    EXPECT_EQ(r->value(), "built");
    // Equal addresses show that the callers got the one kept result and not copies of it.
    EXPECT_EQ(r, seen[0]);
  }
}

TEST(OnceResultTest, FailureIsKeptAndNeverRetried) {
  OnceResult<int> once;
  EXPECT_EQ(once.peek(), nullptr);
  int builds = 0;
  auto failing = [&]() -> Result<int> {
    ++builds;
    return Error("open failed");
  };
  const auto& first = once.get(failing);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "open failed");
  // This build would succeed with 7, so the old error shows that it was not run.
  const auto& second = once.get([&]() -> Result<int> {
    ++builds;
    return 7;
  });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "open failed");
  EXPECT_EQ(builds, 1);
  ASSERT_NE(once.peek(), nullptr);
  EXPECT_FALSE(once.peek()->ok());
}

TEST(OnceResultTest, ThrowingBuildKeepsNothing) {
  OnceResult<int> once;
  // The exception leaves std::call_once unfinished and comes before the done flag is set, so
  // peek() stays null and the next get() builds again.
  EXPECT_THROW(once.get([]() -> Result<int> { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(once.peek(), nullptr);
  const auto& r = once.get([]() -> Result<int> { return 3; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 3);
}

TEST(OnceResultTest, StatusBuild) {
  OnceResult<void> once;
  int builds = 0;
  EXPECT_TRUE(once.get([&] {
                    ++builds;
                    return ok_status();
                  })
                  .ok());
  // This build would return an error, so an ok result means the first status was kept.
  EXPECT_TRUE(once.get([&] {
                    ++builds;
                    return Status(Error("late"));
                  })
                  .ok());
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace ruvak
