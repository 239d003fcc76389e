#include "base/ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/eventually.hpp"

namespace ruvak {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

TEST(Ticker, RunsEveryIntervalUntilReset) {
  std::atomic<int> runs{0};
  auto h = ticker::every(Context(), 2ms, [&] { ++runs; });
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return runs.load() >= 3; }));
  h.reset();
  EXPECT_FALSE(h);
  const int after = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(Ticker, TheFirstRunComesOneIntervalLater) {
  std::atomic<int> runs{0};
  auto h = ticker::every(Context(), 1h, [&] { ++runs; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Ticker, EndsWithItsContext) {
  auto [ctx, cancel] = with_cancel(Context());
  std::atomic<int> runs{0};
  auto h = ticker::every(ctx, 2ms, [&] { ++runs; });
  ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }));
  cancel();
  // A run under way when the context ended may still finish.
  std::this_thread::sleep_for(10ms);
  const int after = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after);
  h.reset();  // the task is gone already: returns at once
}

TEST(Ticker, NothingRunsForAnEndedContextOrNoInterval) {
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  std::atomic<int> runs{0};
  auto ended = ticker::every(ctx, 1ms, [&] { ++runs; });
  auto zero = ticker::every(Context(), 0ms, [&] { ++runs; });
  auto negative = ticker::every(Context(), -5ms, [&] { ++runs; });
  // Each still says it was started, so that a second start stays a no-op.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(zero);
  EXPECT_TRUE(negative);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Ticker, ResetWaitsForTheRunUnderWay) {
  std::atomic<bool> inside{false};
  std::atomic<int> runs{0};
  auto h = ticker::every(Context(), 1ms, [&] {
    inside = true;
    std::this_thread::sleep_for(30ms);
    ++runs;
    inside = false;
  });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  h.reset();
  EXPECT_FALSE(inside.load());
  EXPECT_GE(runs.load(), 1);
}

TEST(Ticker, ATaskMayStopItself) {
  std::atomic<int> runs{0};
  ticker::Handle h;
  std::mutex mu;  // h is set on this thread while the task may read it
  {
    std::lock_guard<std::mutex> l(mu);
    h = ticker::every(Context(), 1ms, [&] {
      std::lock_guard<std::mutex> l2(mu);
      ++runs;
      h.reset();  // must not wait for itself
    });
  }
  ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
  std::lock_guard<std::mutex> l(mu);  // the task's reset is seen before h goes
  EXPECT_FALSE(h);
}

TEST(Ticker, TasksShareOneThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> a{0}, b{0};
  auto ha = ticker::every(Context(), 1ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
    ++a;
  });
  auto hb = ticker::every(Context(), 3ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
    ++b;
  });
  ASSERT_TRUE(eventually([&] { return a.load() >= 3 && b.load() >= 2; }));
  ha.reset();
  hb.reset();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Posted work runs once, on the thread the periodic tasks run on, also when
// posted from inside a task; a posted job that takes a while delays the
// periodic tasks but loses none of them.
TEST(Ticker, PostedWorkRunsOnceOnTheSharedThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ticks{0}, first{0}, nested{0};
  auto note = [&] {
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
  };
  auto h = ticker::every(Context(), 1ms, [&] {
    note();
    ++ticks;
  });
  ticker::post([&] {
    note();
    ++first;
    std::this_thread::sleep_for(5ms);
    ticker::post([&] {
      note();
      ++nested;
    });
  });
  ticker::post(nullptr);  // nothing to run
  ASSERT_TRUE(eventually([&] { return first.load() == 1 && nested.load() == 1 && ticks.load() >= 3; }));
  const int seen = ticks.load();
  ASSERT_TRUE(eventually([&] { return ticks.load() >= seen + 3; }));
  h.reset();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(nested.load(), 1);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Ticker, MovedHandleKeepsTheTask) {
  std::atomic<int> runs{0};
  ticker::Handle outer;
  {
    auto inner = ticker::every(Context(), 2ms, [&] { ++runs; });
    outer = std::move(inner);
  }  // the moved-from handle stops nothing
  ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
  outer.reset();
}

// A pipe whose ends close with the fixture.
struct TickerPipe {
  int r = -1, w = -1;
  TickerPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~TickerPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void put(char c) const { ASSERT_EQ(::write(w, &c, 1), 1); }
};

// The shared thread sleeps until its next task is due. A task that needs it
// sooner (a run due earlier, a descriptor, posted work) wakes it; one due
// later, or the removal of a task, does not need to. Whatever the thread
// slept for when the second task came (a long interval, a task removed
// since, nothing but a watch), the second task is served at once.
TEST(Ticker, ATaskAddedWhileTheThreadSleepsIsServedAtOnce) {
  enum class Sleep { kLongInterval, kRemovedTask, kWatchOnly };
  enum class Second { kShortInterval, kPost, kWatch };
  struct Case {
    const char* name;
    Sleep sleep;
    Second second;
  };
  const Case cases[] = {
      {"interval under a long one", Sleep::kLongInterval, Second::kShortInterval},
      {"post under a long interval", Sleep::kLongInterval, Second::kPost},
      {"watch under a long interval", Sleep::kLongInterval, Second::kWatch},
      {"interval after a removed task", Sleep::kRemovedTask, Second::kShortInterval},
      {"watch after a removed task", Sleep::kRemovedTask, Second::kWatch},
      {"interval beside a watch", Sleep::kWatchOnly, Second::kShortInterval},
      {"post beside a watch", Sleep::kWatchOnly, Second::kPost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickerPipe idle, ready;
    ASSERT_GE(idle.r, 0);
    ASSERT_GE(ready.r, 0);
    ticker::Handle first;
    if (c.sleep == Sleep::kWatchOnly) {
      first = ticker::when_readable(Context(), idle.r, [] {});
    } else {
      first = ticker::every(Context(), 1h, [] {});
    }
    if (c.sleep == Sleep::kRemovedTask) {
      std::this_thread::sleep_for(20ms);  // asleep for the hour's task
      first.reset();
    }
    std::this_thread::sleep_for(20ms);  // asleep with what it saw last
    std::atomic<int> runs{0};
    ticker::Handle second;
    switch (c.second) {
      case Second::kShortInterval: second = ticker::every(Context(), 5ms, [&] { ++runs; }); break;
      case Second::kPost: ticker::post([&] { ++runs; }); break;
      case Second::kWatch:
        ready.put('x');
        second = ticker::when_readable(Context(), ready.r, [&] {
          char ch;
          while (::read(ready.r, &ch, 1) == 1) ++runs;
        });
        break;
    }
    // The thread's sleep would last a minute: served well before that.
    ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }, 20s));
    second.reset();
    first.reset();
  }
}

TEST(TickerWatch, RunsOnTheTickersThreadForEachReadyByte) {
  TickerPipe p;
  ASSERT_GE(p.r, 0);
  std::mutex mu;
  std::string got;
  std::set<std::thread::id> threads;
  std::atomic<int> periodic{0};
  auto timed = ticker::every(Context(), 2ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
    ++periodic;
  });
  auto watch = ticker::when_readable(Context(), p.r, [&] {
    char c;
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
    while (::read(p.r, &c, 1) == 1) got += c;
  });
  ASSERT_TRUE(watch);
  p.put('a');
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return got == "a";
  }));
  p.put('b');
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return got == "ab" && periodic.load() >= 2;
  }));
  watch.reset();
  timed.reset();
  std::lock_guard<std::mutex> l(mu);
  // The watch and the periodic task ran on one thread, not the caller's.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TickerWatch, NothingRunsAfterResetOrTheContextsEnd) {
  struct Case {
    const char* name;
    bool by_context;
  };
  for (const Case& c : {Case{"reset", false}, Case{"context", true}}) {
    SCOPED_TRACE(c.name);
    TickerPipe p;
    auto [ctx, cancel] = with_cancel(Context());
    std::atomic<int> runs{0};
    auto watch = ticker::when_readable(ctx, p.r, [&] {
      char c2;
      while (::read(p.r, &c2, 1) == 1) {}
      ++runs;
    });
    p.put('x');
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    if (c.by_context) {
      cancel();
    } else {
      watch.reset();
    }
    p.put('y');
    // A later periodic task proves the thread went round since the byte.
    std::atomic<int> ticks{0};
    auto timed = ticker::every(Context(), 1ms, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    EXPECT_EQ(runs.load(), 1);
    char left;
    EXPECT_EQ(::read(p.r, &left, 1), 1);  // the byte was not taken
  }
}

TEST(TickerWatch, NoDescriptorOrAnEndedContextRegistersNothing) {
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  TickerPipe p;
  p.put('z');
  std::atomic<int> runs{0};
  auto none = ticker::when_readable(Context(), -1, [&] { ++runs; });
  auto ended = ticker::when_readable(ctx, p.r, [&] { ++runs; });
  EXPECT_TRUE(none);
  EXPECT_TRUE(ended);
  std::atomic<int> ticks{0};
  auto timed = ticker::every(Context(), 1ms, [&] { ++ticks; });
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace ruvak
