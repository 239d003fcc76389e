/*
 * Exercises contexts together with the error, queue, semaphore and file helpers they are used
 * beside. The context tests cover propagation, deadlines, scoped values and unregistering; the
 * others check wrapped errors, waiting that ends with a context, arrival order and file modes.
 * Thread tests wait for a known state before the next step, so their outcome does not hang on
 * scheduling luck.
 */
#include "base/context.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/sync.hpp"

namespace ruvak {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = with_cancel(Context());
  auto [child, cancel_child] = with_cancel(parent);
  std::atomic<int> fired{0};
  // The registration has to stay in a variable: dropping it would unregister the callback before
  // cancel() runs.
  auto reg = child.on_cancel([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancel();
  cancel();  // repeatable
  EXPECT_TRUE(child.done());
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(child.err()->is(ErrorKind::Cancelled));
  // A callback registered after the end runs at once.
  auto late = child.on_cancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineFiresCallbackWithoutPolling) {
  auto [ctx, cancel] = with_timeout(Context(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.on_cancel([&] { fired = true; });
  // Nothing here polls the context, so only the timer thread can end this wait.
  ctx.wait();
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(Context, ValuesAreScoped) {
  static const ContextKey<std::string> key{"session"};
  Context base;
  auto a = base.with_value(key, std::string("s1"));
  auto [b, cancel] = with_cancel(a);
  // The lookup passes through the node with_cancel added, which has no key, and finds the value
  // one level up.
  ASSERT_NE(b.value(key), nullptr);
  EXPECT_EQ(*b.value(key), "s1");
  EXPECT_EQ(base.value(key), nullptr);
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = with_cancel(Context());
  bool fired = false;
  {
    // The registration dies with this block, before the cancel, and takes the callback with it.
    auto reg = ctx.on_cancel([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Errors, WrapKeepsCauseAndKind) {
  Error base = Error::from_errno("open /x", ENOENT);
  Error e = Error::wrap("runtime config", base);
  // Wrapping puts the new text in front of the old message and keeps the kind, while root() still
  // gives the unwrapped error.
  EXPECT_EQ(e.message(), "runtime config: open /x: no such file or directory");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.root().message(), "open /x: no such file or directory");
}

TEST(Sync, QueueClosesAndHonoursContext) {
  Queue<int> q(1);
  EXPECT_TRUE(q.push(1));
  auto [ctx, cancel] = with_timeout(Context(), 20ms);
  // The single slot holds 1, so this push waits for about 20 ms and fails; the pop below shows
  // that 1 is still in front.
  EXPECT_FALSE(q.push(3, ctx)) << "a full queue gives up when the context ends";
  EXPECT_EQ(q.pop().value(), 1);
  q.close();
  EXPECT_FALSE(q.pop().has_value());
}

TEST(Sync, FifoSemaphoreServesInArrivalOrder) {
  FifoSemaphore sem(1);
  // Taking the only permit first makes the three threads queue up instead of passing straight
  // through.
  ASSERT_TRUE(sem.acquire());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(sem.acquire());
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      sem.release();
    });
    // Fix the arrival order: each waiter is in line before the next starts.
    while (sem.waiting() != static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  auto [ctx, cancel] = with_cancel(Context());
  // A named capture: some compilers cannot capture a structured binding.
  std::thread quitter([&, &waiting_ctx = ctx] { EXPECT_FALSE(sem.acquire(waiting_ctx)); });
  while (sem.waiting() != 4u) std::this_thread::sleep_for(1ms);
  // The fourth waiter leaves the line without a permit, and the three ahead of it must still be
  // served in order.
  cancel();
  quitter.join();
  // Starts the chain: each thread records its number and then releases the permit to the next.
  sem.release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Files, AtomicWriteKeepsStricterMode) {
  auto dir = fs::make_temp_dir("ruvak-fs-");
  ASSERT_TRUE(dir.ok());
  // The a/b directories do not exist yet, which is what make_parents is for.
  std::string p = *dir + "/a/b/file.json";
  ASSERT_TRUE(fs::write_file_atomic(p, "one", {.mode = 0644, .make_parents = true}).ok());
  EXPECT_EQ(*fs::read_file(p), "one");
  EXPECT_EQ(*fs::file_mode(p), 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // Asks for 0644 on a file that is now 0600; the new content must land while the tighter mode
  // stays.
  ASSERT_TRUE(fs::write_file_atomic(p, "two", {.mode = 0644, .keep_stricter_mode = true}).ok());
  EXPECT_EQ(*fs::read_file(p), "two");
  EXPECT_EQ(*fs::file_mode(p), 0600u);
  // No temporary files are left behind.
  EXPECT_EQ(fs::list_dir(*dir + "/a/b")->size(), 1u);
  auto missing = fs::read_file(*dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + *dir + "/none: no such file or directory");
  ASSERT_TRUE(fs::remove_all(*dir).ok());
}

}  // namespace
}  // namespace ruvak
