/*
 * Exercises the queue, its tools and the text formatting, mostly with real shell commands. BgTest
 * builds a fresh SessionQueues of capacity 32 for each test and calls the tools as a chosen user
 * and session, while queue() gives direct access to the same session's queue. Jobs end on their
 * own threads, so tests poll with collect and match results by id where several jobs run. Some
 * commands write a child's pid to a file in the test's directory, which shows whether process
 * groups are really killed. The BgFormat tests need no processes and compare exact strings.
 */
#include "internal/bg/bg.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/process.hpp"

namespace ruvak::bg {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Drains `q` until `n` notifications have come (or a minute has passed).
std::vector<Notification> collect(Queue& q, size_t n) {
  // 1,200 rounds of 50 ms make the minute. After that the list is returned short, so callers check
  // its size; it can also be longer than n, because one drain takes all that is waiting.
  std::vector<Notification> got;
  for (int i = 0; i < 1200 && got.size() < n; ++i) {
    for (auto& x : q.drain()) got.push_back(std::move(x));
    if (got.size() < n) std::this_thread::sleep_for(50ms);
  }
  return got;
}

class BgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("bg-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    // ThirtyThreeJobsLoseNoNotification depends on this capacity: it starts one job more than
    // fits.
    queues_ = std::make_shared<SessionQueues>(32);
    tools_ = queues_->tools();
    use_session("u1", "s1");
  }
  void TearDown() override {
    // The tools and the set are let go before the directory is removed: a queue destroyed here
    // joins its jobs, which may still write pid files there.
    tools_.clear();
    queues_.reset();
    (void)fs::remove_all(dir_);
  }
  // Changes the session for the tools and for queue() alike, since both read it from inv_. Tasks
  // of the earlier session stay in their own queue.
  void use_session(const std::string& user, const std::string& session) {
    inv_.session = std::make_shared<runtime::Session>("app", user, session, json::object());
  }
  Result<json> call(std::string_view name, const json& args) {
    runtime::ToolContext tc(inv_, "call-1");
    for (auto& t : tools_) {
      if (t->name() == name) return t->run(tc, args);
    }
    // A misspelt tool name comes back as an error, which call_text reports as a test failure.
    return Error("no tool " + std::string(name));
  }
  std::string call_text(std::string_view name, const json& args, const std::string& key = "result") {
    auto r = call(name, args);
    // Does not stop the test: after a failed call the caller goes on with an empty string.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? (*r)[key].get<std::string>() : "";
  }
  // The id in a start result "... (id=xxxxxxxxxx) ...".
  static std::string id_of(const std::string& result) {
    auto at = result.find("(id=");
    // Skips the four characters of "(id=" and takes the ten of the id. A reply without the marker
    // gives an empty id.
    return at == std::string::npos ? "" : result.substr(at + 4, 10);
  }
  // The returned reference outlives the temporary shared_ptr because the set's map also owns the
  // queue.
  Queue& queue() { return *queues_->queue_for(inv_.session->user_id(), inv_.session->id()); }

  std::string dir_;
  std::shared_ptr<SessionQueues> queues_;
  std::vector<std::shared_ptr<runtime::Tool>> tools_;
  runtime::InvocationContext inv_;
};

TEST_F(BgTest, GroupOrder) {
  std::vector<std::string> names;
  for (auto& t : tools_) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"bash_background", "monitor", "bg_list", "bg_cancel", "bg_output"}));
}

TEST_F(BgTest, FinishedJobReachesTheDrainWithItsRecord) {
  // Longer than 40 bytes, so the reply shows the shortened form: the first 40 bytes end at the "e"
  // of "eight".
  std::string long_cmd = "echo one two three four five six seven eight nine";
  std::string started = call_text("bash_background", {{"command", long_cmd}});
  EXPECT_EQ(started.substr(0, started.find(" (id=")), "Started \"echo one two three four five six seven e...\"");
  std::string id = id_of(started);
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto got = collect(queue(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task_id, id);
  // No label was given and the set is fresh, so this is number 1 of the session.
  EXPECT_EQ(got[0].label, "bg-1");
  EXPECT_EQ(got[0].kind, "command");
  EXPECT_EQ(got[0].status, "completed");
  EXPECT_EQ(got[0].output, "one two three four five six seven eight nine");
  EXPECT_TRUE(format_batch(got).starts_with("[Background \"bg-1\" id=" + id + "] status=completed duration="));
  EXPECT_TRUE(format_batch(got).ends_with("\none two three four five six seven eight nine"));
  // A notification is handed out once; the task's record stays and is read through the tools
  // below.
  EXPECT_TRUE(queue().drain().empty());

  auto out = call("bg_output", {{"id", id}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)["status"], "completed");
  // The model reads the text alone: the status is in it too.
  EXPECT_EQ((*out)["output"], "one two three four five six seven eight nine\n\n[status: completed]");

  auto list = call("bg_list", json::object());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)["tasks"].size(), 1u);
  const json& t = (*list)["tasks"][0];
  EXPECT_EQ(t["label"], "bg-1");
  EXPECT_EQ(t["command"], long_cmd);
  // The whole output is one entry, whatever its number of lines.
  EXPECT_EQ(t["output_lines"], 1);
  EXPECT_NE(t["ended"], "0001-01-01T00:00:00Z");

  // Cancelling an ended job answers and changes nothing.
  EXPECT_EQ(call_text("bg_cancel", {{"id", id}}), "cancel requested for \"bg-1\" (" + id + ")");
  EXPECT_EQ(queue().output(id)->info.status, "completed");

  // A monitor of the same session takes the next number.
  std::string mon = call_text("monitor", {{"command", "true"}});
  auto notes = collect(queue(), 1);
  ASSERT_EQ(notes.size(), 1u);
  // Jobs and monitors draw from one counter, hence 2 and not 1.
  EXPECT_EQ(notes[0].label, "mon-2");
  EXPECT_EQ(mon, "Monitor started: \"true\" (id=" + notes[0].task_id + "). You'll be notified on matching lines.");
}

TEST_F(BgTest, RunningJobAndCancelKillsTheProcessGroup) {
  std::string pidfile = dir_ + "/pid";
  std::string started =
      call_text("bash_background", {{"command", "sleep 300 & echo $! > " + pidfile + "; wait"}, {"label", "long"}});
  EXPECT_EQ(started.substr(0, started.find(" (id=")), "Started \"long\"");
  std::string id = id_of(started);
  pid_t child = test_support::pid_in(pidfile);
  ASSERT_GT(child, 0);

  auto out = call("bg_output", {{"id", id}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)["status"], "running");
  // The tool's text for a task without entries; once the job has ended, its single entry reads
  // "(no output)" instead.
  EXPECT_EQ((*out)["output"], "(no output yet)\n\n[status: running]");
  auto list = call("bg_list", json::object());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)["tasks"][0]["ended"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*list)["tasks"][0]["output_lines"], 0);

  EXPECT_EQ(call_text("bg_cancel", {{"id", id}}), "cancel requested for \"long\" (" + id + ")");
  auto got = collect(queue(), 1);
  ASSERT_EQ(got.size(), 1u);
  // The killed shell did not exit well either, but the context's state takes precedence over
  // "failed".
  EXPECT_EQ(got[0].status, "cancelled");
  EXPECT_EQ(got[0].output, "(no output)");
  EXPECT_TRUE(test_support::process_gone(child)) << "the background child of the job survived the cancel";
}

TEST_F(BgTest, OutputIsCutAndStatusesFollowTheCommand) {
  struct Case {
    std::string command, status, output;
  };
  std::string k4000(4000, 'x');
  // The lengths sit around the 4,000 byte bound: exactly 4,000 with only line feeds after it has
  // no note, 4,001 has one, and 3,999 followed by two line feeds and a y keeps the first line feed
  // before the note.
  std::vector<Case> cases = {
      {"true", "completed", "(no output)"},
      {"printf 'a\\n\\n\\n'", "completed", "a"},
      {"echo out; echo err >&2; exit 3", "failed", "out\nerr"},
      {"head -c 4000 /dev/zero | tr '\\0' x; printf '\\n\\n'", "completed", k4000},
      {"head -c 4001 /dev/zero | tr '\\0' x", "completed", k4000 + "\n... (truncated)"},
      {"head -c 3999 /dev/zero | tr '\\0' x; printf '\\n\\ny'", "completed",
       k4000.substr(0, 3999) + "\n\n... (truncated)"},
      // An endless printer stopped by its pipe: memory stays bounded.
      {"yes | head -c 50000000", "completed", std::string(4000, ' ') + "\n... (truncated)"},
      {"rm -rf /", "blocked", "command blocked by safety floor (\"rm -rf /\")"},
  };
  // Fills in the expected output of the "yes" case, 2,000 times a y and a line feed. The index 6
  // is its place in the list, so a case put in before it must move the index too.
  for (int i = 0; i < 4000; i += 2) {
    cases[6].output[static_cast<size_t>(i)] = 'y';
    cases[6].output[static_cast<size_t>(i) + 1] = '\n';
  }
  std::map<std::string, const Case*> by_id;
  // The pointers stay valid because cases is not changed after this. A duration of 0 selects the
  // default limit of 300 seconds.
  for (const auto& c : cases) by_id[queue().start("", c.command, Duration(0))] = &c;
  auto got = collect(queue(), cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (const auto& n : got) {
    // The jobs run side by side and may end in any order, so each result is matched by its id.
    const Case& c = *by_id.at(n.task_id);
    EXPECT_EQ(n.status, c.status) << c.command;
    EXPECT_EQ(n.output, c.output) << c.command;
    // Holds for the blocked command as well, whose refusal text is stored as its output.
    EXPECT_EQ(queue().output(n.task_id)->info.output_lines, 1) << c.command;
  }
}

TEST_F(BgTest, TimeLimitEndsTheJob) {
  // The limit of 300 ms ends the sleep, and what was printed before it must survive in the
  // notification.
  std::string id = queue().start("t", "echo before; sleep 300", 300ms);
  auto got = collect(queue(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task_id, id);
  EXPECT_EQ(got[0].status, "timed_out");
  EXPECT_EQ(got[0].output, "before");
}

TEST_F(BgTest, SessionsKeepTheirTasksApart) {
  std::string id = id_of(call_text("bash_background", {{"command", "true"}, {"label", "mine"}}));
  use_session("u1", "s2");
  // An id from another session is treated like one that does not exist: the tools answer with
  // plain text, not with an error.
  EXPECT_EQ(call_text("bg_cancel", {{"id", id}}), "no task with id \"" + id + "\"");
  auto out = call("bg_output", {{"id", id}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)["status"], "unknown");
  EXPECT_EQ((*out)["output"], "no task with id \"" + id + "\"\n\n[status: unknown]");
  auto list = call("bg_list", json::object());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)["tasks"], json::array());
  EXPECT_TRUE(queue().drain().empty());
  use_session("u1", "s1");
  // Back in the first session the notification is still there, so the drain of the second one did
  // not take it.
  EXPECT_EQ(collect(queue(), 1).size(), 1u);
}

TEST_F(BgTest, FullQueueHoldsTheProducerUntilADrain) {
  // Has its own queue with room for two, so the third push must wait.
  Queue q(2);
  q.push(Notification{.task_id = "a"});
  q.push(Notification{.task_id = "b"});
  std::atomic<int> drains{0};
  // Starts at -1 to tell "push has not returned" from 0, "push returned before the drain".
  std::atomic<int> drains_seen{-1};
  std::thread producer([&] {
    q.push(Notification{.task_id = "c"});
    // Read right after push returns. It is 1 if the thread was held until the main thread had set
    // drains, and 0 if push came back during the sleep below.
    drains_seen = drains.load();
  });
  // Give a faulty push every chance to return early.
  std::this_thread::sleep_for(200ms);
  // Set before the first drain, because the producer may go on as soon as that drain has released
  // it.
  drains = 1;
  std::vector<std::string> ids;
  for (int i = 0; i < 200 && ids.size() < 3; ++i) {
    for (auto& n : q.drain()) ids.push_back(n.task_id);
    if (ids.size() < 3) std::this_thread::sleep_for(20ms);
  }
  producer.join();
  // The waiting notification comes after the queued ones, so the order of the pushes is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(drains_seen.load(), 1) << "push returned before any drain made room";
}

TEST_F(BgTest, ThirtyThreeJobsLoseNoNotification) {
  std::set<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.insert(queue().start("", "echo " + std::to_string(i), Duration(0)));
  // Every job has ended and handed over (or waits to) before the drain.
  for (int i = 0; i < 1200; ++i) {
    bool all = true;
    // finish records the end before it pushes, so the 33rd job can show as ended while its thread
    // still waits for room.
    for (const auto& t : queue().list_tasks()) all = all && t.status != "running";
    if (all) break;
    std::this_thread::sleep_for(50ms);
  }
  // Gives the last threads time to get from recording their end to push, so that the queue is full
  // when the drain begins.
  std::this_thread::sleep_for(200ms);
  auto got = collect(queue(), 33);
  std::set<std::string> seen;
  for (const auto& n : got) seen.insert(n.task_id);
  // The count catches a notification delivered twice, which the set of ids would hide; the set
  // catches a missing one.
  EXPECT_EQ(got.size(), 33u);
  EXPECT_EQ(seen, ids);
}

TEST_F(BgTest, WhatAJobLeftRunningEndsWithTheJob) {
  // The shell ends at once; the sleep it started in the background held
  // the output and would otherwise outlive the job and the program.
  std::string pidfile = dir_ + "/pid";
  std::string started = call_text("bash_background", {{"command", "sleep 3002 & echo $! > " + pidfile + "; echo hi"}});
  pid_t child = test_support::pid_in(pidfile);
  ASSERT_GT(child, 0);
  auto got = collect(queue(), 1);
  ASSERT_EQ(got.size(), 1u);
  // The shell itself exits normally, so the killed sleep does not make the job "failed".
  EXPECT_EQ(got[0].status, "completed");
  EXPECT_EQ(got[0].output, "hi");
  EXPECT_TRUE(test_support::process_gone(child)) << "the job's background child outlived the job";
}

TEST(BgFormat, Notifications) {
  TimePoint t0 = now();
  struct Case {
    Notification n;
    std::string want;
  };
  // Only the time between start and end varies, so the cases below check the rounding and the
  // duration text.
  auto job = [&](Duration d) { return Notification{"abc", "bg-1", "command", "completed", "out", t0, t0 + d}; };
  // 1,234,400 microseconds round down to 1,234 ms, and 1,000,500 lie on the half and round up to
  // 1,001 ms. The monitor cases show that quotes in a label are escaped and that a stop notice has
  // no output part.
  std::vector<Case> cases = {
      {job(std::chrono::microseconds(1234400)), "[Background \"bg-1\" id=abc] status=completed duration=1.234s\nout"},
      {job(std::chrono::milliseconds(61500)), "[Background \"bg-1\" id=abc] status=completed duration=1m1.5s\nout"},
      {job(std::chrono::microseconds(1000500)), "[Background \"bg-1\" id=abc] status=completed duration=1.001s\nout"},
      {job(std::chrono::milliseconds(250)), "[Background \"bg-1\" id=abc] status=completed duration=250ms\nout"},
      {job(std::chrono::seconds(7205)), "[Background \"bg-1\" id=abc] status=completed duration=2h0m5s\nout"},
      {job(Duration(0)), "[Background \"bg-1\" id=abc] status=completed duration=0s\nout"},
      {Notification{"m1", "mon \"x\"", "monitor", "event", "a\nb", t0, t0},
       "[Monitor \"mon \\\"x\\\"\" id=m1] matched:\na\nb"},
      {Notification{"m1", "mon-1", "monitor", "timed_out", "", t0, t0},
       "[Monitor \"mon-1\" id=m1] stopped (status=timed_out)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_notification(c.n), c.want);
  // Picks the 250 ms job and the stopped monitor by their places in the list: the blank line goes
  // between two texts, and an empty batch gives an empty string.
  EXPECT_EQ(format_batch({cases[3].n, cases[7].n}), cases[3].want + "\n\n" + cases[7].want);
  EXPECT_EQ(format_batch({}), "");
}

TEST(BgFormat, TheBatchesOfOneMonitorCarryAtMost4000BytesATurn) {
  TimePoint t0 = now();
  auto batch = [&](const std::string& id, std::string out) {
    return Notification{id, id, "monitor", "event", std::move(out), t0, t0};
  };
  // Builds the expected heading of a batch. Headings do not count towards the bound, only the
  // matched lines do.
  auto head = [](const std::string& id) { return "[Monitor \"" + id + "\" id=" + id + "] matched:\n"; };
  const std::string note(kTruncatedNote);
  const Notification stop{"m1", "m1", "monitor", "completed", "", t0, t0};
  const Notification job{"j1", "bg-1", "command", "completed", std::string(3000, 'j'), t0, t0};
  struct Case {
    const char* name;
    std::vector<Notification> in;
    std::string want;
  };
  // In the first case 1,500 and 2,500 bytes fill the bound exactly, so nothing is cut. In the
  // second, 3,000 bytes leave room for 1,000 of the next batch, the "c" is dropped, and the stop
  // notice passes because its status is not "event". In the third, the job's 3,000 bytes take
  // nothing from m1, and m2 starts again from zero and loses one byte.
  std::vector<Case> cases = {
      {"within the bound",
       {batch("m1", std::string(1500, 'a')), batch("m1", std::string(2500, 'b'))},
       head("m1") + std::string(1500, 'a') + "\n\n" + head("m1") + std::string(2500, 'b')},
      {"the batch past the bound is cut, later ones left out, the stop notice kept",
       {batch("m1", std::string(3000, 'a')), batch("m1", std::string(3000, 'b')), batch("m1", "c"), stop},
       head("m1") + std::string(3000, 'a') + "\n\n" + head("m1") + std::string(1000, 'b') + note + "\n\n" +
           format_notification(stop)},
      {"each monitor has its own bound; jobs are not counted",
       {job, batch("m1", std::string(4000, 'a')), batch("m2", std::string(4001, 'b'))},
       format_notification(job) + "\n\n" + head("m1") + std::string(4000, 'a') + "\n\n" + head("m2") +
           std::string(4000, 'b') + note},
  };
  for (const auto& c : cases) EXPECT_EQ(format_batch(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace ruvak::bg
