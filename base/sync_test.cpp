#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ruvak {
namespace {

TEST(OnceResultTest, ConcurrentFirstCallersShareOneBuild) {
  OnceResult<std::string> once;
  std::atomic<int> builds{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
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
  EXPECT_TRUE(once.get([&] {
                    ++builds;
                    return Status(Error("late"));
                  })
                  .ok());
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace ruvak
