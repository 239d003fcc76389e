#include <signal.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/bg/bg.hpp"

namespace ruvak::bg {
namespace {

using namespace std::chrono_literals;

// Drains `q` until a stop notice of `id` has come (or two minutes have passed).
// Drains `q` until the monitor `id` has stopped, for at most `limit` (a
// bound for a broken test only; a loaded machine may need much of it).
std::vector<Notification> until_stopped(Queue& q, const std::string& id,
                                        std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<Notification> got;
  for (int i = 0; i < limit.count() * 20; ++i) {
    for (auto& x : q.drain()) got.push_back(std::move(x));
    if (!got.empty() && got.back().task_id == id && got.back().status != "event") break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

std::vector<std::string> batches(const std::vector<Notification>& got) {
  std::vector<std::string> out;
  for (const auto& n : got) {
    if (n.status == "event") out.push_back(n.output);
  }
  return out;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("monitor-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string dir_;
  Queue q_{32};
};

TEST_F(MonitorTest, RefusalsStartNothing) {
  auto bad = q_.start_monitor("", "echo hi", "(", Duration(0), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("invalid filter regex \"(\": ")) << bad.error().message();
  auto floor = q_.start_monitor("", "rm -rf /", "", Duration(0), false);
  ASSERT_FALSE(floor.ok());
  EXPECT_EQ(floor.error().message(), "command blocked by safety floor (\"rm -rf /\")");
  EXPECT_TRUE(q_.list_tasks().empty());
  // Refused monitors took no label number.
  auto id = q_.start_monitor("", "true", "", Duration(0), false);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(q_.output(*id)->info.label, "mon-1");
  until_stopped(q_, *id);
}

TEST_F(MonitorTest, MatchedLinesArriveInBatchesThenTheStopNotice) {
  // Three lines at once, a fourth a second later; standard error never matches.
  auto id = q_.start_monitor("m", "printf 'a1\\nb\\na2\\r\\na3\\n'; echo a-err >&2; sleep 1; printf 'a4'", "^a",
                             Duration(0), false);
  ASSERT_TRUE(id.ok());
  auto got = until_stopped(q_, *id);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(batches(got), (std::vector<std::string>{"a1\na2\na3", "a4"}));
  EXPECT_EQ(got.back().status, "completed");
  EXPECT_EQ(got.back().output, "");
  EXPECT_EQ(format_notification(got.back()), "[Monitor \"m\" id=" + *id + "] stopped (status=completed)");
  auto out = q_.output(*id);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "a1\na2\na3\na4");
  EXPECT_EQ(out->info.output_lines, 4);
  EXPECT_EQ(out->info.kind, "monitor");
}

TEST_F(MonitorTest, TimeLimitStopsASteadyPrinterAndItsGroup) {
  std::string pidfile = dir_ + "/pid";
  auto id = q_.start_monitor("", "sleep 300 & echo $! > " + pidfile + "; while true; do echo tick; sleep 0.05; done",
                             "", 2s, true);
  ASSERT_TRUE(id.ok());
  auto got = until_stopped(q_, *id);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().status, "timed_out");
  auto b = batches(got);
  ASSERT_FALSE(b.empty());
  for (const auto& text : b) EXPECT_TRUE(text.starts_with("tick")) << text;
  EXPECT_EQ(got.size(), b.size() + 1) << "one stop notice, after the last batch";

  auto pid = fs::read_file(pidfile);
  ASSERT_TRUE(pid.ok());
  pid_t child = static_cast<pid_t>(std::stol(*pid));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto stat = fs::read_file("/proc/" + std::to_string(child) + "/stat");
    gone = (::kill(child, 0) != 0 && errno == ESRCH) || (stat.ok() && stat->find(") Z") != std::string::npos);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "a process of the monitor's group survived its time limit";
}

TEST_F(MonitorTest, CancelSendsOnlyTheStopNotice) {
  auto id = q_.start_monitor("c", "while true; do echo x; sleep 0.1; done", "nomatch", Duration(0), false);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(q_.cancel(*id)->id, *id);
  auto got = until_stopped(q_, *id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "cancelled");
}

TEST_F(MonitorTest, AFullQueueKeepsReadingAndKeepsLines) {
  Queue small(1);
  small.push(Notification{.task_id = "blocker"});
  auto id = small.start_monitor("", "seq 1 2000", "", Duration(0), false);
  ASSERT_TRUE(id.ok());
  // The command ends although nothing drains: the reader never waits.
  // The kept window holds the last 500 lines once the last one is read.
  for (int i = 0; i < 1200; ++i) {
    if (small.output(*id)->output.ends_with("\n2000")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto out = small.output(*id);
  EXPECT_EQ(out->info.output_lines, 500);
  EXPECT_TRUE(out->output.starts_with("1501\n"));
  EXPECT_TRUE(out->output.ends_with("\n2000"));
  auto got = until_stopped(small, *id);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().task_id, "blocker");
  EXPECT_EQ(got.back().status, "completed");
}

TEST_F(MonitorTest, AFloodIsCutLikeAJobsOutput) {
  // Far more than a turn may carry, in as few batches as the reader makes.
  auto id = q_.start_monitor("flood", "yes | head -c 20000000", "", Duration(0), false);
  ASSERT_TRUE(id.ok());
  // Ten million lines pass one at a time: minutes on a loaded machine with sanitisers.
  auto got = until_stopped(q_, *id, std::chrono::seconds(400));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().status, "completed");
  const std::string note(kTruncatedNote);
  bool cut = false;
  for (const auto& text : batches(got)) {
    EXPECT_LE(text.size(), kMaxJobOutput + note.size());
    if (text.ends_with(note)) {
      cut = true;
      EXPECT_EQ(text.size(), kMaxJobOutput + note.size());
      EXPECT_TRUE(text.starts_with("y\ny\n"));
    }
  }
  EXPECT_TRUE(cut) << "no batch was cut";
  // All of it taken by one turn: one cut, the stop notice last.
  std::string turn = format_batch(got);
  size_t blocks = 0;
  for (size_t at = turn.find("[Monitor "); at != std::string::npos; at = turn.find("[Monitor ", at + 1)) ++blocks;
  EXPECT_LE(turn.size(), kMaxJobOutput + note.size() + blocks * 64);
  EXPECT_TRUE(turn.ends_with("stopped (status=completed)"));
}

}  // namespace
}  // namespace ruvak::bg
