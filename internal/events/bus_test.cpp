/*
 * Exercises the bus through its public calls: handlers are subscribed, an event is published, and
 * the test looks at which handlers ran, in what order and with which payload. Publication is
 * synchronous, so results can be checked as soon as emit returns, without waiting. Many tests
 * collect handler names in a shared recorder and clear it between publications. One test runs
 * publishers and a subscriber on several threads at once, and joins them before it reads the
 * count. The last part covers the payload value helpers and the root session lookup.
 */
#include "internal/events/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "internal/events/vocabulary.hpp"

namespace ruvak::events {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Records which handlers ran, in order.
struct Calls {
  // Filled by every handler that make() returned for this recorder; tests clear it between
  // publications so that a later list shows one publication alone.
  std::vector<std::string> names;
  // The handler captures `this`, so the recorder must stay at its address for as long as the
  // handler can be called. The name is captured by value and may be a temporary.
  Handler make(std::string name) {
    return [this, name](std::string_view, const Payload&) { names.push_back(name); };
  }
};

// Three kinds of throw are tried because a C++ handler may throw any type; each must yield its own
// report text and leave the handlers after it running.
TEST(Bus, FailingHandlerIsReportedAndTheNextStillRuns) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    std::string text;
  };
  // An int is neither a std::exception nor a std::string, so no text can be taken from it and the
  // report falls back to a fixed phrase.
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"string", [] { throw std::string("bad state"); }, "bad state"},
      {"other value", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bus bus;
    Calls calls;
    bus.on(kToolError, calls.make("A"));
    // B records itself before it throws, so the expected list A, B, C proves both that B was
    // reached and that C ran after the failure.
    bus.on(kToolError, [&](std::string_view, const Payload&) {
      calls.names.push_back("B");
      c.fail();
    });
    bus.on(kToolError, calls.make("C"));
    // Capture starts after the subscriptions and ends right after emit, so the exact comparison
    // below sees only what the publication printed.
    CaptureStderr();
    bus.emit(kToolError, Payload{{kKeyTool, "Read"}});
    std::string err = GetCapturedStderr();
    EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(err, "[events] handler panic on tool_error: " + c.text + "\n");
  }
}

TEST(Bus, HandlersRunInOrderWithTheSamePayloadOnTheCallersThread) {
  Bus bus;
  std::vector<std::string> seen;
  const Payload* first = nullptr;
  auto caller = std::this_thread::get_id();
  for (int i = 0; i < 3; i++) {
    // `i` is captured by value because it changes with each round and is gone when emit runs; the
    // other captures are locals that outlive the bus calls.
    bus.on(kAfterTool, [&, i](std::string_view event, const Payload& p) {
      EXPECT_EQ(event, "after_tool");
      EXPECT_EQ(std::this_thread::get_id(), caller);
      // The first handler stores the payload's address and the later ones compare with it, so a
      // copy made per handler would fail even with equal contents.
      if (!first) first = &p;
      EXPECT_EQ(&p, first) << "every handler sees the same payload";
      seen.push_back(std::to_string(i) + ":" + p.at("tool").get<std::string>());
    });
  }
  // Subscribed to another event: if names were mixed up, "wrong event" would show in the list.
  bus.on(kBeforeTool, [&](std::string_view, const Payload&) { seen.push_back("wrong event"); });
  bus.emit(kAfterTool, Payload{{"tool", "Bash"}, {"duration", duration_value(std::chrono::milliseconds(3))}});
  EXPECT_EQ(seen, (std::vector<std::string>{"0:Bash", "1:Bash", "2:Bash"}));
}

TEST(Bus, EmptyAndUnsubscribedEmitsReturn) {
  Bus bus;
  bus.emit("nobody_listens");
  bus.emit("nobody_listens", Payload::object());
  // Starts as a string, so the is_object check fails if the handler is not called at all.
  Payload got = "unset";
  bus.on(kSessionStart, [&](std::string_view, const Payload& p) { got = p; });
  bus.emit(kSessionStart, Payload());  // null becomes an empty object
  EXPECT_TRUE(got.is_object());
  EXPECT_TRUE(got.empty());
}

TEST(Bus, ListenedFollowsSubscriptions) {
  auto bus = std::make_shared<Bus>();
  EXPECT_FALSE(bus->listened("x")) << "never subscribed";
  auto a = bus->subscribe("x", [](std::string_view, const Payload&) {});
  auto b = bus->subscribe("x", [](std::string_view, const Payload&) {});
  EXPECT_TRUE(bus->listened("x"));
  EXPECT_FALSE(bus->listened("y")) << "another event";
  a.off();
  EXPECT_TRUE(bus->listened("x")) << "one handler left";
  b.off();
  EXPECT_FALSE(bus->listened("x")) << "the emptied list stays but has no handler";
}

// Many subscribers of one event, their ids interleaved with another
// event's, taken off in no particular order: each off removes its own
// handler and no other, the rest keep their order.
TEST(Bus, OffInAnyOrderAmongManyRemovesItsOwnHandler) {
  // Ids alternate between the two events: the kRunEnd entries get 1, 3, 5 up to 17 and the
  // kRunStart entries 2, 4, 6 up to 18. An id is therefore not a position in its event's list.
  Bus bus;
  Calls calls;
  std::vector<Subscription> subs;
  for (int i = 0; i < 9; ++i) {
    subs.push_back(bus.subscribe(kRunEnd, calls.make(std::to_string(i))));
    bus.on(kRunStart, calls.make("start"));
  }
  // Index 4 comes twice; its second off must not remove a neighbour that moved into the freed
  // place. Taking out 4, 0, 8 and 2 from 0 to 8 leaves 1, 3, 5, 6, 7.
  for (int i : {4, 0, 8, 2, 4}) subs[static_cast<size_t>(i)].off();
  bus.emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"1", "3", "5", "6", "7"}));
  calls.names.clear();
  for (int i : {7, 1, 3, 6, 5}) subs[static_cast<size_t>(i)].off();
  bus.emit(kRunEnd);
  EXPECT_TRUE(calls.names.empty());
  EXPECT_FALSE(bus.listened(kRunEnd));
  bus.emit(kRunStart);
  // All nine handlers of the other event survived the removals.
  EXPECT_EQ(calls.names.size(), 9u);
}

TEST(Bus, IdsCountFromOneAcrossEvents) {
  auto bus = std::make_shared<Bus>();
  auto a = bus->subscribe("x", [](std::string_view, const Payload&) {});
  auto b = bus->subscribe("y", [](std::string_view, const Payload&) {});
  // Removed before the third subscription, so a bus that handed freed ids out again would give 1
  // instead of 3.
  a.off();
  auto c = bus->subscribe("x", [](std::string_view, const Payload&) {});
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  EXPECT_EQ(c.id(), 3u) << "ids are never reused";
  EXPECT_EQ(c.event(), "x");
}

TEST(Bus, OffRemovesExactlyOneHandler) {
  Bus bus;
  Calls calls;
  // One handler is subscribed twice: the entries are told apart by id, since std::function objects
  // cannot be compared with each other.
  Handler same = calls.make("same");
  auto first = bus.subscribe(kRunEnd, same);
  auto second = bus.subscribe(kRunEnd, same);
  bus.on(kRunEnd, calls.make("other"));
  EXPECT_NE(first.id(), second.id());

  bus.emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"same", "same", "other"}));

  calls.names.clear();
  first.off();
  bus.emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"same", "other"}));

  // A second off, a copy's off and a missing subscription change nothing.
  calls.names.clear();
  // Its entry is already gone. The second "same" entry must stay, which a removal by handler
  // rather than by id would get wrong.
  first.off();
  Subscription copy = first;
  copy.off();
  Subscription().off();
  bus.emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"same", "other"}));

  calls.names.clear();
  second.off();
  bus.emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"other"}));
}

TEST(Bus, OffAfterTheBusIsGoneDoesNothing) {
  Subscription sub;
  {
    // The inner scope destroys the only owner of the bus, while the subscription outside keeps
    // just a weak pointer to its state, so the off below finds nothing to act on.
    auto bus = std::make_shared<Bus>();
    sub = bus->subscribe("x", [](std::string_view, const Payload&) {});
  }
  sub.off();
}

TEST(Bus, ChangesMadeDuringEmitTakeEffectFromTheNextEmit) {
  Bus bus;
  Calls calls;
  // Both are declared ahead of the handler, which captures them by reference; they are assigned
  // once subscribe returns, before the first emit can use them.
  Subscription self;
  Subscription later;
  bus.on("e", calls.make("A"));
  self = bus.subscribe("e", [&](std::string_view, const Payload&) {
    calls.names.push_back("self");
    self.off();
    later.off();  // removes another handler of this very publication
    bus.on("e", calls.make("new"));
  });
  later = bus.subscribe("e", calls.make("later"));

  bus.emit("e");
  // "later" still runs although it was removed midway, and "new" does not run yet, because this
  // publication works on the list copied at its start.
  EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "self", "later"}));

  calls.names.clear();
  bus.emit("e");
  // Just one "new" appears: the handler that adds it removed itself in the first publication.
  EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "new"}));
}

TEST(Bus, HandlersMayPublishOnTheSameBus) {
  Bus bus;
  std::vector<std::string> seen;
  bus.on(kBeforeTool, [&](std::string_view, const Payload& p) {
    seen.push_back("before_tool");
    // The inner emit runs to its end inside the outer one. It would deadlock or fail if the bus
    // held an exclusive lock while calling handlers.
    bus.emit(kSubagentStart, Payload{{kKeyAgent, p.at(kKeyTool)}});
  });
  bus.on(kSubagentStart, [&](std::string_view, const Payload& p) {
    seen.push_back("subagent_start:" + p.at(kKeyAgent).get<std::string>());
  });
  bus.emit(kBeforeTool, Payload{{kKeyTool, "researcher"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"before_tool", "subagent_start:researcher"}));
}

TEST(Bus, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  // Atomic because the four publishing threads call the same handler at the same time.
  std::atomic<int> stable{0};
  bus.on("e", [&](std::string_view, const Payload&) { stable++; });
  constexpr int kPublishers = 4;
  constexpr int kEmits = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEmits; i++) bus.emit("e", Payload{{"i", i}});
    });
  }
  // Changes the handler list of the same event while the others publish, so that copying the list
  // and altering it overlap.
  threads.emplace_back([&] {
    for (int i = 0; i < kEmits; i++) {
      auto s = bus.subscribe("e", [](std::string_view, const Payload&) {});
      s.off();
    }
  });
  for (auto& t : threads) t.join();
  // The counting handler was subscribed before any thread started and stays, so every publication
  // must reach it: 4 * 500 = 2000 calls.
  EXPECT_EQ(stable.load(), kPublishers * kEmits);
}

TEST(Vocabulary, ValuesRoundTrip) {
  Payload p{{kKeyDuration, duration_value(std::chrono::microseconds(1500))}, {kKeyTool, "Read"}};
  // 1500 microseconds are 1500 * 1000 = 1500000 nanoseconds.
  EXPECT_EQ(p.at(kKeyDuration), 1500000) << "time spans travel as integer nanoseconds";
  ASSERT_TRUE(duration_of(p, kKeyDuration).has_value());
  EXPECT_EQ(*duration_of(p, kKeyDuration), std::chrono::microseconds(1500));
  // Three ways to have no time span: a value of another kind, an absent key and a null payload.
  EXPECT_FALSE(duration_of(p, kKeyTool).has_value());
  EXPECT_FALSE(duration_of(p, "missing").has_value());
  EXPECT_FALSE(duration_of(Payload(), kKeyDuration).has_value());

  // The extra 250 nanoseconds are lost if the text form drops or shortens the fraction, so
  // equality after parsing checks full precision.
  TimePoint t = TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250));
  auto v = time_value(t);
  ASSERT_TRUE(v.is_string());
  auto back = parse_rfc3339(v.get<std::string>());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(Bus, RootSessionIsEmptyWithoutAnEntry) {
  EXPECT_EQ(root_session_from_context(Context()), "");
  // A context derived from an empty one must not gain a session id either.
  auto [ctx, cancel] = with_cancel(Context());
  EXPECT_EQ(root_session_from_context(ctx), "");
  cancel();
}

}  // namespace
}  // namespace ruvak::events
