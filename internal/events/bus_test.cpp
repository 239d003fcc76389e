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
  std::vector<std::string> names;
  Handler make(std::string name) {
    return [this, name](std::string_view, const Payload&) { names.push_back(name); };
  }
};

TEST(Bus, FailingHandlerIsReportedAndTheNextStillRuns) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"string", [] { throw std::string("bad state"); }, "bad state"},
      {"other value", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bus bus;
    Calls calls;
    bus.On(kToolError, calls.make("A"));
    bus.On(kToolError, [&](std::string_view, const Payload&) {
      calls.names.push_back("B");
      c.fail();
    });
    bus.On(kToolError, calls.make("C"));
    CaptureStderr();
    bus.Emit(kToolError, Payload{{kKeyTool, "Read"}});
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
    bus.On(kAfterTool, [&, i](std::string_view event, const Payload& p) {
      EXPECT_EQ(event, "after_tool");
      EXPECT_EQ(std::this_thread::get_id(), caller);
      if (!first) first = &p;
      EXPECT_EQ(&p, first) << "every handler sees the same payload";
      seen.push_back(std::to_string(i) + ":" + p.at("tool").get<std::string>());
    });
  }
  bus.On(kBeforeTool, [&](std::string_view, const Payload&) { seen.push_back("wrong event"); });
  bus.Emit(kAfterTool, Payload{{"tool", "Bash"}, {"duration", DurationValue(std::chrono::milliseconds(3))}});
  EXPECT_EQ(seen, (std::vector<std::string>{"0:Bash", "1:Bash", "2:Bash"}));
}

TEST(Bus, EmptyAndUnsubscribedEmitsReturn) {
  Bus bus;
  bus.Emit("nobody_listens");
  bus.Emit("nobody_listens", Payload::object());
  Payload got = "unset";
  bus.On(kSessionStart, [&](std::string_view, const Payload& p) { got = p; });
  bus.Emit(kSessionStart, Payload());  // null becomes an empty object
  EXPECT_TRUE(got.is_object());
  EXPECT_TRUE(got.empty());
}

TEST(Bus, IdsCountFromOneAcrossEvents) {
  auto bus = NewBus();
  auto a = bus->Subscribe("x", [](std::string_view, const Payload&) {});
  auto b = bus->Subscribe("y", [](std::string_view, const Payload&) {});
  a.Off();
  auto c = bus->Subscribe("x", [](std::string_view, const Payload&) {});
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  EXPECT_EQ(c.id(), 3u) << "ids are never reused";
  EXPECT_EQ(c.event(), "x");
}

TEST(Bus, OffRemovesExactlyOneHandler) {
  Bus bus;
  Calls calls;
  Handler same = calls.make("same");
  auto first = bus.Subscribe(kRunEnd, same);
  auto second = bus.Subscribe(kRunEnd, same);
  bus.On(kRunEnd, calls.make("other"));
  EXPECT_NE(first.id(), second.id());

  bus.Emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"same", "same", "other"}));

  calls.names.clear();
  first.Off();
  bus.Emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"same", "other"}));

  // A second Off, a copy's Off and a missing subscription change nothing.
  calls.names.clear();
  first.Off();
  Subscription copy = first;
  copy.Off();
  Subscription().Off();
  bus.Emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"same", "other"}));

  calls.names.clear();
  second.Off();
  bus.Emit(kRunEnd);
  EXPECT_EQ(calls.names, (std::vector<std::string>{"other"}));
}

TEST(Bus, OffAfterTheBusIsGoneDoesNothing) {
  Subscription sub;
  {
    auto bus = NewBus();
    sub = bus->Subscribe("x", [](std::string_view, const Payload&) {});
  }
  sub.Off();
}

TEST(Bus, ChangesMadeDuringEmitTakeEffectFromTheNextEmit) {
  Bus bus;
  Calls calls;
  Subscription self;
  Subscription later;
  bus.On("e", calls.make("A"));
  self = bus.Subscribe("e", [&](std::string_view, const Payload&) {
    calls.names.push_back("self");
    self.Off();
    later.Off();  // removes another handler of this very publication
    bus.On("e", calls.make("new"));
  });
  later = bus.Subscribe("e", calls.make("later"));

  bus.Emit("e");
  EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "self", "later"}));

  calls.names.clear();
  bus.Emit("e");
  EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "new"}));
}

TEST(Bus, HandlersMayPublishOnTheSameBus) {
  Bus bus;
  std::vector<std::string> seen;
  bus.On(kBeforeTool, [&](std::string_view, const Payload& p) {
    seen.push_back("before_tool");
    bus.Emit(kSubagentStart, Payload{{kKeyAgent, p.at(kKeyTool)}});
  });
  bus.On(kSubagentStart, [&](std::string_view, const Payload& p) {
    seen.push_back("subagent_start:" + p.at(kKeyAgent).get<std::string>());
  });
  bus.Emit(kBeforeTool, Payload{{kKeyTool, "researcher"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"before_tool", "subagent_start:researcher"}));
}

TEST(Bus, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  std::atomic<int> stable{0};
  bus.On("e", [&](std::string_view, const Payload&) { stable++; });
  constexpr int kPublishers = 4;
  constexpr int kEmits = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEmits; i++) bus.Emit("e", Payload{{"i", i}});
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEmits; i++) {
      auto s = bus.Subscribe("e", [](std::string_view, const Payload&) {});
      s.Off();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stable.load(), kPublishers * kEmits);
}

TEST(Vocabulary, ValuesRoundTrip) {
  Payload p{{kKeyDuration, DurationValue(std::chrono::microseconds(1500))}, {kKeyTool, "Read"}};
  EXPECT_EQ(p.at(kKeyDuration), 1500000) << "time spans travel as integer nanoseconds";
  ASSERT_TRUE(DurationOf(p, kKeyDuration).has_value());
  EXPECT_EQ(*DurationOf(p, kKeyDuration), std::chrono::microseconds(1500));
  EXPECT_FALSE(DurationOf(p, kKeyTool).has_value());
  EXPECT_FALSE(DurationOf(p, "missing").has_value());
  EXPECT_FALSE(DurationOf(Payload(), kKeyDuration).has_value());

  TimePoint t = TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250));
  auto v = TimeValue(t);
  ASSERT_TRUE(v.is_string());
  auto back = parse_rfc3339(v.get<std::string>());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(Bus, RootSessionIsEmptyWithoutAnEntry) {
  EXPECT_EQ(RootSessionFromContext(Context()), "");
  auto [ctx, cancel] = with_cancel(Context());
  EXPECT_EQ(RootSessionFromContext(ctx), "");
  cancel();
}

}  // namespace
}  // namespace ruvak::events
