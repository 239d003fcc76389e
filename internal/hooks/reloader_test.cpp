#include "internal/hooks/reloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace ruvak::hooks {
namespace {

struct Layers {
  Layers() {
    auto d = fs::make_temp_dir("hooks-reload-");
    EXPECT_TRUE(d.ok());
    dir = *d;
  }
  ~Layers() { (void)fs::remove_all(dir); }

  std::string path(int i) const { return dir + "/l" + std::to_string(i) + ".json"; }
  // Writes layer i and gives it the modification time `secs`.
  void write(int i, const std::string& body, int64_t secs) const {
    ASSERT_TRUE(fs::write_file(path(i), body).ok());
    set_time(i, secs);
  }
  void set_time(int i, int64_t secs) const {
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(i).c_str(), ts, 0), 0);
  }
  std::string dir;
};

std::vector<std::string> commands(const Reloader& r, const char* event = "PreToolUse") {
  std::vector<std::string> out;
  for (const auto& c : r.snapshot()->match(event, "Bash")) out.push_back(c.command);
  return out;
}

std::string layer_with(const std::string& command) {
  return R"({"PreToolUse": [{"hooks": [{"command": ")" + command + R"("}]}]})";
}

TEST(HooksReloader, BrokenLayerContributesNothingUntilMended) {
  Layers l;
  l.write(0, layer_with("base"), 1000);
  l.write(1, "{broken", 1000);
  l.write(2, layer_with("top"), 1000);
  Reloader r(l.path(0), {l.path(1), l.path(2), l.path(3)});  // layer 3 does not exist
  EXPECT_EQ(commands(r), (std::vector<std::string>{"base", "top"}));

  EXPECT_TRUE(r.poll().ok() == false) << "the first poll reloads and reports the broken layer";
  EXPECT_TRUE(r.poll().ok()) << "nothing changed";

  l.write(1, layer_with("mid"), 2000);
  EXPECT_TRUE(r.poll().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"base", "mid", "top"}));

  // Rewritten in place with the same size and modification time: not seen.
  l.write(2, layer_with("tip"), 1000);
  EXPECT_TRUE(r.poll().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"base", "mid", "top"}));
  // A new size is seen, whatever the modification time says.
  l.write(2, layer_with("changed"), 1000);
  EXPECT_TRUE(r.poll().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"base", "mid", "changed"}));
  // A new layer appears; a removed one goes.
  l.write(3, layer_with("new"), 1000);
  ASSERT_EQ(::unlink(l.path(0).c_str()), 0);
  EXPECT_TRUE(r.poll().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"mid", "changed", "new"}));
}

// A hooks.json caught damaged (cut short while an editor writes it, garbage,
// a document of the wrong shape) keeps the hooks it held in force, is
// reported as damaged until it loads, and is named on standard error once.
TEST(HooksReloader, DamagedLayerKeepsItsHooksAndIsNamedOnce) {
  const std::string good = layer_with("guard");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2)},
      {"garbage", "\x01\x02 not json"},
      {"a list", "[1]"},
      {"wrapped hooks of the wrong type", R"({"hooks": [1]})"},
      {"a matcher of the wrong type", R"({"hooks": {"PreToolUse": [1]}})"},
  };
  log::Capture quiet;  // the process log is not standard error here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layers l;
    l.write(0, good, 1000);
    Reloader r(l.path(0), {});
    EXPECT_TRUE(r.damaged().empty());

    l.write(0, c.text, 2000);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(r.refresh().ok());
    l.write(0, c.text + " ", 3000);  // still damaged: not named again
    EXPECT_FALSE(r.refresh().ok());
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(commands(r), std::vector<std::string>{"guard"}) << "the last good hooks stay";
    auto d = r.damaged();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].path, l.path(0));
    EXPECT_FALSE(d[0].error.empty());
    size_t first = told.find(l.path(0));
    ASSERT_NE(first, std::string::npos) << told;
    EXPECT_EQ(told.find(l.path(0), first + 1), std::string::npos) << "named once: " << told;

    l.write(0, layer_with("mended"), 4000);
    EXPECT_TRUE(r.refresh().ok());
    EXPECT_TRUE(r.damaged().empty());
    EXPECT_EQ(commands(r), std::vector<std::string>{"mended"});
  }

  // Damaged from the start: nothing to keep, still reported.
  Layers l;
  l.write(0, "{", 1000);
  ::testing::internal::CaptureStderr();
  Reloader r(l.path(0), {});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(l.path(0)), std::string::npos);
  EXPECT_TRUE(commands(r).empty());
  EXPECT_EQ(r.damaged().size(), 1u);
}

TEST(HooksReloader, SnapshotsAreNotChangedByLaterReloads) {
  Layers l;
  l.write(0, layer_with("one"), 1000);
  Reloader r(l.path(0), {});
  ConfigPtr held = r.snapshot();
  l.write(0, layer_with("two"), 2000);
  int changes = 0;
  r.on_change([&] { ++changes; });
  ASSERT_TRUE(r.poll().ok());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(held->match("PreToolUse", "x").at(0).command, "one");
  EXPECT_EQ(commands(r), (std::vector<std::string>{"two"}));
}

TEST(HooksReloader, RemovalMarkerOfAnUpperLayer) {
  Layers l;
  l.write(0, R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "inherited"}]}],
                           "Stop": [{"hooks": [{"command": "stop"}]}]}})",
          1000);
  l.write(1, R"({"hooks_removed": ["PreToolUse"]})", 1000);
  Reloader r(l.path(0), {l.path(1)});
  EXPECT_TRUE(commands(r).empty());
  EXPECT_EQ(commands(r, "Stop"), (std::vector<std::string>{"stop"}));
}

// A refused layer (a cloned repository's own hooks.json) neither adds hooks
// nor takes the user's blocking hooks away.
TEST(HooksReloader, RefusedLayerCountsForNothing) {
  Layers l;
  l.write(0, layer_with("base"), 1000);
  l.write(1, R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "project"}]}],
                           "Stop": [{"hooks": [{"command": "stop"}]}]},
                 "hooks_removed": ["PreToolUse"]})",
          1000);
  // A gate given at construction applies to the first load already.
  Reloader gated(l.path(0), {l.path(1)}, [&](const std::string& p) { return p != l.path(1); });
  EXPECT_EQ(commands(gated), (std::vector<std::string>{"base"}));
  EXPECT_TRUE(commands(gated, "Stop").empty());

  bool trusted = false;
  Reloader r(l.path(0), {l.path(1)}, [&](const std::string& p) { return p != l.path(1) || trusted; });
  ASSERT_TRUE(r.refresh().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"base"})) << "the removal waits for trust";
  EXPECT_TRUE(commands(r, "Stop").empty()) << "so do the commands";
  // A layer holding only removals is refused too.
  l.write(1, R"({"hooks_removed": ["PreToolUse"]})", 2000);
  EXPECT_TRUE(r.poll().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"base"}));
  l.write(1, R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "project"}]}],
                           "Stop": [{"hooks": [{"command": "stop"}]}]},
                 "hooks_removed": ["PreToolUse"]})",
          3000);
  EXPECT_TRUE(r.poll().ok());
  // Trusted from now on: the next poll sees it without a new file time.
  trusted = true;
  EXPECT_TRUE(r.poll().ok());
  EXPECT_EQ(commands(r), (std::vector<std::string>{"project"}));
  EXPECT_EQ(commands(r, "Stop"), (std::vector<std::string>{"stop"}));
}

TEST(HooksReloader, PollingPicksUpAnEditWithinTheInterval) {
  Layers l;
  l.write(0, layer_with("before"), 1000);
  Reloader r(l.path(0), {});
  r.set_interval(std::chrono::milliseconds(20));
  r.start(Context());
  l.write(0, layer_with("after"), 2000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (commands(r) != std::vector<std::string>{"after"} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(commands(r), (std::vector<std::string>{"after"}));
  r.stop();
  r.stop();  // again: nothing more
}

}  // namespace
}  // namespace ruvak::hooks
