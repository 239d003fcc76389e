/*
 * Checks the scheduler through a real file in a temporary directory, on a clock that the tests
 * move by hand. The fixture opens a scheduler on that path, runs its loop on a thread with a
 * delivery function that records each job, and waits for the recorded count. Some tests call tick
 * themselves next to the loop, so they hold whichever of the two delivers a due job. Others open
 * the same path from a second scheduler or from forked processes to check sharing, failed writes
 * and kills. The record of deliveries may be read without the lock once the loop has been stopped,
 * since run joins its delivery threads before it returns.
 */
#include "internal/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::scheduler {
namespace {

using namespace std::chrono_literals;

// A scheduler over a file in a fresh directory, on a clock the test moves,
// recording what it delivers. Deliveries block while `hold` is set.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "home" directory in the path is not created here, so the first save has to make it;
    // tests that write the file themselves create it first.
    dir_ = *fs::make_temp_dir("ruvak-sched-");
    path_ = dir_ + "/home/schedules.json";
  }
  void TearDown() override {
    // The loop must end before the scheduler is destroyed: its thread is still inside run on that
    // object.
    stop();
    sched_.reset();
    (void)fs::remove_all(dir_);
  }

  // Stands for a restart: the new object knows nothing until load is called, and loops of the old
  // one are gone. References from an earlier open dangle afterwards. Deliveries already recorded
  // are kept.
  Scheduler& open() {
    stop();
    sched_ = std::make_unique<Scheduler>(path_, [this] { return now_.load(); });
    return *sched_;
  }
  // Needs open first. It returns without waiting for run to store the delivery function, so a
  // run_now or tick right after it may still find none.
  void start() {
    auto [ctx, cancel] = with_cancel(Context());
    cancel_ = cancel;
    loop_ = std::thread([this, c = ctx] {
      sched_->run(c, [this](const Context&, const Job& j) {
        std::unique_lock<std::mutex> l(mu_);
        // Recorded before the wait on `hold_`, so a test can see a delivery that has not returned
        // yet and is still in flight.
        got_.push_back(j);
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold_; });
      });
    });
  }
  // Harmless when nothing was started, and may be called twice. Held deliveries are let go before
  // the cancel, because run joins them on its way out: with `hold_` still set, the join below
  // would never return.
  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      hold_ = false;
      cv_.notify_all();
    }
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    cancel_ = nullptr;
  }
  // Waits until `n` deliveries were recorded.
  std::vector<Job> deliveries(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // Gives up after 20 seconds and then returns fewer than `n`, so callers check the size. It may
    // also return more.
    cv_.wait_for(l, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  nlohmann::json file() { return nlohmann::json::parse(*fs::read_file(path_)); }

  static Job job(const char* kind, Duration interval, const char* session = "") {
    Job j;
    j.kind = kind;
    j.prompt = "check the build";
    // The spec stays "30m" whatever the interval; the scheduler computes due times from the
    // interval and just stores this text. Id and creation time are left unset for add to fill in.
    j.spec = "30m";
    j.interval = interval;
    j.session_id = session;
    return j;
  }

  std::string dir_, path_;
  // Atomic because the loop thread reads the clock while the test moves it.
  std::atomic<TimePoint> now_{*parse_rfc3339("2026-06-10T10:00:00Z")};
  std::unique_ptr<Scheduler> sched_;
  std::thread loop_;
  std::function<void()> cancel_;
  // Guards `got_` and `hold_`. The one condition variable serves both waits, for a count and for
  // the release, hence notify_all.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> got_;
  bool hold_ = false;
};

TEST_F(Store, AddValidatesInOrder) {
  auto& s = open();
  struct Case {
    Job j;
    const char* err;
  };
  // Wrong in two ways, kind and prompt; the expected message shows that the kind is checked first.
  Job bad_kind = job("cron", 30min);
  bad_kind.prompt = "";
  Job no_prompt = job("loop", 30min);
  no_prompt.prompt = "";
  const Case cases[] = {{bad_kind, "invalid job kind \"cron\""},
                        {no_prompt, "prompt is required"},
                        {job("loop", {}), "job has no schedule"}};
  for (const auto& c : cases) {
    auto r = s.add(c.j);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(s.list().empty());
  // A rejected job returns before anything is saved, so not even the file appears.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Store, SchedulesAreWrittenLoopsAreNot) {
  auto& s = open();
  auto sched = s.add(job("schedule", 30min));
  ASSERT_TRUE(sched.ok());
  EXPECT_EQ(sched->id.size(), 12u);
  EXPECT_TRUE(sched->enabled);
  EXPECT_EQ(sched->next_run, now_.load() + 30min);
  ASSERT_TRUE(s.add(job("loop", 5min, "cli-1")).ok());

  auto f = file();
  ASSERT_EQ(f["jobs"].size(), 1u) << f.dump();
  auto j = f["jobs"][0];
  // The interval is stored in nanoseconds: 30 * 60 * 10^9 = 1800000000000.
  EXPECT_EQ(j["interval"], 1800000000000LL);
  // Unset times are written out as the year-1 zero time, whereas empty text fields such as cron
  // are left out.
  EXPECT_EQ(j["at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_run"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["runs"], 0);
  EXPECT_FALSE(j.contains("cron"));
  EXPECT_FALSE(j.contains("session_id"));
  std::string text = *fs::read_file(path_);
  EXPECT_LT(text.find("\"id\""), text.find("\"kind\"")) << "fields in their declared order";
  EXPECT_LT(text.find("\"next_run\""), text.find("\"created_at\""));
  EXPECT_NE(text.back(), '\n');

  // After a restart only the schedule exists; its interval counts from the load.
  now_ = now_.load() + 62min;
  // The file says 10:30 and the clock now 11:02. Load counts afresh from the load, giving 11:32,
  // so the missed run is not made up for.
  auto& again = open();
  ASSERT_TRUE(again.load().ok());
  auto jobs = again.list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "schedule");
  EXPECT_EQ(jobs[0].next_run, now_.load() + 30min);

  EXPECT_TRUE(again.remove(jobs[0].id).value_or(false));
  // The fallback is true so that an error fails the check too, instead of passing for an unknown
  // id.
  EXPECT_FALSE(again.remove(jobs[0].id).value_or(true));
  EXPECT_TRUE(file()["jobs"].is_null()) << "no schedules left: jobs is null";
}

TEST_F(Store, OneTimeJobInThePastIsDeliveredAtOnceAndLeavesTheFile) {
  auto& s = open();
  Job once = job("schedule", {});
  // add takes `at` as the next run even when it is past, here 09:00, so the first tick with a
  // delivery function finds it due.
  once.at = now_.load() - 1h;
  ASSERT_TRUE(s.add(once).ok());
  start();
  auto got = deliveries(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].runs, 1);
  // tick copies the job after counting the run but before working out the next one.
  EXPECT_EQ(got[0].next_run, once.at) << "the copy shows the time that fell due";
  // tick starts the delivery before it erases the job and writes the file, so a recorded delivery
  // does not mean the file is up to date. Joining the loop does.
  stop();
  EXPECT_TRUE(s.list().empty());
  EXPECT_TRUE(file()["jobs"].is_null());
}

TEST_F(Store, MaxRunsFromTheFileAndHistoryIds) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home").ok());
  // Each entry tries one rule of decoding: null, a normal job limited to three runs, a loop, an
  // empty id, and a disabled schedule, which is kept. 60000000000 ns is one minute.
  ASSERT_TRUE(fs::write_file(path_, R"({"jobs": [null,
    {"id": "aaaaaaaaaaaa", "kind": "schedule", "prompt": "p", "spec": "1m", "interval": 60000000000,
     "at": "0001-01-01T00:00:00Z", "max_runs": 3, "runs": 0, "enabled": true,
     "next_run": "0001-01-01T00:00:00Z", "last_run": "0001-01-01T00:00:00Z",
     "created_at": "2026-06-01T10:00:00Z", "history": [{"at": "2026-06-01T10:05:00Z", "status": "ok"}]},
    {"id": "bbbbbbbbbbbb", "kind": "loop", "prompt": "p", "spec": "1m", "interval": 60000000000},
    {"id": "", "kind": "schedule", "prompt": "p", "spec": "1m", "interval": 60000000000},
    {"id": "cccccccccccc", "kind": "schedule", "prompt": "off", "spec": "1m", "interval": 60000000000,
     "enabled": false, "created_at": "2026-06-02T10:00:00Z"}]})")
                  .ok());
  auto& s = open();
  ASSERT_TRUE(s.load().ok());
  auto listed = s.list();
  ASSERT_EQ(listed.size(), 2u) << "null, loop and id-less entries are dropped";
  ASSERT_EQ(listed[0].history.size(), 1u);
  EXPECT_EQ(listed[0].history[0].id.size(), 12u) << "a record without an id gets one";
  // Without a delivery function tick delivers nothing and returns the wait. Load set the next run
  // to one minute ahead.
  EXPECT_EQ(s.tick(), 1min) << "the disabled job does not shorten the wait";

  start();
  // A tick while the previous delivery is still returning skips that
  // minute; keep the clock going until the limit is used up.
  for (int i = 0; i < 200 && s.list().size() == 2; i++) {
    // The third delivery brings runs to max_runs, next_after then yields nothing and tick erases
    // the job; the list drops from 2 to 1, which ends this loop.
    now_ = now_.load() + 1min;
    s.tick();
    std::this_thread::sleep_for(2ms);
  }
  // Five more minutes would show a fourth delivery if the limit did not hold.
  for (int i = 0; i < 5; i++) {
    now_ = now_.load() + 1min;
    s.tick();
  }
  stop();
  EXPECT_EQ(got_.size(), 3u);
  for (const auto& j : got_) EXPECT_EQ(j.id, "aaaaaaaaaaaa") << "the disabled job never falls due";
  auto f = file();
  ASSERT_EQ(f["jobs"].size(), 1u) << f.dump();
  EXPECT_EQ(f["jobs"][0]["id"], "cccccccccccc");
}

TEST_F(Store, BusyJobsSkipAndRunNowRules) {
  auto& s = open();
  auto loop = s.add(job("loop", 1min, "cli-1"));
  ASSERT_TRUE(loop.ok());
  EXPECT_FALSE(s.run_now(loop->id)) << "before the loop runs";
  // Set without the lock, as no delivery thread exists yet.
  hold_ = true;
  start();
  EXPECT_FALSE(s.run_now("nope"));
  now_ = now_.load() + 1min;
  // If run has not stored the delivery function yet, this tick does nothing and the first tick of
  // the loop delivers, since the clock has already moved.
  s.tick();
  deliveries(1);
  EXPECT_FALSE(s.run_now(loop->id)) << "while its delivery runs";
  // Due again while the first delivery still runs: skipped, not counted.
  now_ = now_.load() + 1min;
  s.tick();
  auto busy = s.list()[0];
  EXPECT_EQ(busy.runs, 1);
  // The skipped run still moves the time on: due at 10:02 while busy, next at 10:03.
  EXPECT_EQ(busy.next_run, now_.load() + 1min);
  {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Once the delivery has returned, run_now delivers without counting.
  bool ran = false;
  // The job leaves the in-flight set shortly after its delivery returns, so run_now may refuse a
  // few times first.
  for (int i = 0; i < 2000 && !ran; i++) {
    ran = s.run_now(loop->id);
    if (!ran) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ran);
  ASSERT_EQ(deliveries(2).size(), 2u);
  auto after = s.list()[0];
  EXPECT_EQ(after.runs, 1);
  EXPECT_EQ(after.next_run, busy.next_run);

  EXPECT_EQ(s.remove_loops_for_session("cli-2"), 0);
  EXPECT_EQ(s.remove_loops_for_session("cli-1"), 1);
}

// What the caller says about a run it asked for comes before anything the
// delivery does; while it says it, the job is taken (no second run starts),
// and a refused call says nothing.
TEST_F(Store, RunNowStartsTheDeliveryAfterTheCallerHasSpoken) {
  auto& s = open();
  auto loop = s.add(job("loop", 1min, "cli-1"));
  ASSERT_TRUE(loop.ok());
  int said = 0;
  EXPECT_FALSE(s.run_now(loop->id, [&] { ++said; })) << "before the loop runs";
  start();
  bool ran = false;
  // Starting values that fail the checks below, should the callback never run.
  size_t delivered_while_saying = 99;
  bool second_while_saying = true;
  for (int i = 0; i < 2000 && !ran; i++) {
    ran = s.run_now(loop->id, [&] {
      ++said;
      // Time for a delivery started too early to be recorded.
      std::this_thread::sleep_for(50ms);
      {
        std::lock_guard<std::mutex> l(mu_);
        delivered_while_saying = got_.size();
      }
      // Possible because the callback runs without the scheduler's lock; with it held, this call
      // and the tick below would deadlock.
      second_while_saying = s.run_now(loop->id, [&] { ++said; });
      now_ = now_.load() + 1min;
      s.tick();  // due now, but taken
    });
    if (!ran) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ran);
  EXPECT_EQ(said, 1) << "only the call that runs the job speaks";
  EXPECT_EQ(delivered_while_saying, 0u) << "the delivery waited for the caller";
  EXPECT_FALSE(second_while_saying) << "the job was taken while its caller spoke";
  ASSERT_EQ(deliveries(1).size(), 1u);
  // Gives an unwanted second delivery time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deliveries(1).size(), 1u) << "one delivery for the one run asked for";
  EXPECT_FALSE(s.run_now("nope", [&] { ++said; }));
  EXPECT_EQ(said, 1);
}

TEST_F(Store, UndecodableFileIsKeptAside) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home").ok());
  // The text in "runs" cannot be read as a number, and one bad field fails the whole file rather
  // than just its entry.
  const std::string broken = R"({"jobs": [{"id": "x", "kind": "schedule", "runs": "many"}]})";
  ASSERT_TRUE(fs::write_file(path_, broken).ok());
  auto& s = open();
  auto st = s.load();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("kept as " + path_ + ".unreadable-"), std::string::npos) << st.error().message();
  EXPECT_TRUE(s.list().empty());
  // The rename freed the path, so saving is not blocked and this add writes a new file.
  ASSERT_TRUE(s.add(job("schedule", 30min)).ok());
  auto entries = fs::list_dir(dir_ + "/home");
  ASSERT_TRUE(entries.ok());
  bool kept = false;
  for (const auto& e : *entries) {
    if (e.rfind("schedules.json.unreadable-", 0) == 0) kept = *fs::read_file(dir_ + "/home/" + e) == broken;
  }
  EXPECT_TRUE(kept) << "the old content survives the next save";
  EXPECT_EQ(file()["jobs"].size(), 1u);
}

// On a full disk a new schedule cannot be written: the user is told and the
// schedule is not kept as if it were saved (it would be gone after a
// restart); a removal that cannot be written keeps the schedule too. Loops
// live in memory and are not concerned.
TEST_F(Store, FullDiskIsReportedAndNothingIsKeptAsIfSaved) {
  test_support::SmallDisk disk(64 << 10);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  // Must be set before open, because the scheduler keeps its own copy of the path.
  path_ = disk.dir() + "/schedules.json";
  auto& s = open();
  ASSERT_TRUE(s.load().ok());
  auto kept = s.add(job("schedule", 30min));
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  ASSERT_TRUE(disk.fill());

  // add writes the file before it touches the jobs in memory, so a failed write leaves both as
  // they were.
  auto lost = s.add(job("schedule", 45min));
  ASSERT_FALSE(lost.ok()) << "a schedule that was not written is not reported as scheduled";
  EXPECT_EQ(lost.error().message().rfind("schedule not saved: ", 0), 0u) << lost.error().message();
  EXPECT_TRUE(s.add(job("loop", 10min, "cli-1")).ok()) << "loops are not written";
  auto removed = s.remove(kept->id);
  ASSERT_FALSE(removed.ok()) << "a removal that was not written is not reported as done";
  EXPECT_EQ(removed.error().message().rfind("schedule not removed: ", 0), 0u) << removed.error().message();
  std::vector<std::string> schedules;
  for (const auto& j : s.list())
    if (j.kind == kKindSchedule) schedules.push_back(j.id);
  EXPECT_EQ(schedules, std::vector<std::string>{kept->id}) << "memory holds what the file holds";

  disk.unfill();
  // Runs on the real clock, which does not matter here: the checks look at the count and the id.
  Scheduler restarted(path_);
  ASSERT_TRUE(restarted.load().ok());
  auto after = restarted.list();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, kept->id);
  EXPECT_TRUE(s.remove(kept->id).value_or(false)) << "with space again the removal goes through";
}

// Several processes with the file open add schedules at once: every one is
// in the file afterwards, and each process learns of the others' at its next
// save.
TEST_F(Store, SchedulesAddedByTwoProcessesAreAllKept) {
  constexpr int kProcs = 3, kEach = 8;
  std::vector<pid_t> kids;
  for (int c = 0; c < kProcs; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Scheduler mine(path_);
      // Failures in a child are counted and handed over as its exit status, as the parent cannot
      // see the child's test results. _exit also keeps the child from running the fixture's
      // teardown, which would delete the shared directory.
      int bad = 0;
      if (auto st = mine.load(); !st.ok()) {
        std::fprintf(stderr, "process %d: %s\n", c, st.error().message().c_str());
        ++bad;
      }
      for (int k = 0; k < kEach; ++k) {
        Job j = job("schedule", 30min);
        j.prompt = "process " + std::to_string(c) + " job " + std::to_string(k);
        if (auto added = mine.add(j); !added.ok()) {
          std::fprintf(stderr, "process %d: %s\n", c, added.error().message().c_str());
          ++bad;
        }
      }
      ::_exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto& s = open();
  ASSERT_TRUE(s.load().ok());
  std::set<std::string> prompts;
  for (const auto& j : s.list()) prompts.insert(j.prompt);
  // Each prompt names its process and job, so 3 * 8 = 24 different ones mean that no save
  // overwrote another's.
  EXPECT_EQ(prompts.size(), static_cast<size_t>(kProcs * kEach));

  // A process that opened the file earlier takes the others' schedules over.
  Scheduler other(path_, [this] { return now_.load(); });
  ASSERT_TRUE(other.load().ok());
  ASSERT_TRUE(s.add(job("schedule", 45min)).ok());
  Job late = job("schedule", 15min);
  late.prompt = "late";
  // `other` loaded 24 schedules. Its save finds the one added by `s` in the file and takes it
  // over, which with its own makes 26.
  ASSERT_TRUE(other.add(late).ok());
  EXPECT_EQ(other.list().size(), static_cast<size_t>(kProcs * kEach + 2));
  // The file holds 26 and loses one. The same save brings the late schedule into `s`, so memory
  // and file both end at 25.
  ASSERT_TRUE(s.remove(s.list().front().id).value_or(false));
  EXPECT_EQ(s.list().size(), static_cast<size_t>(kProcs * kEach + 1)) << "the late one joined at this save";
  auto& again = open();
  ASSERT_TRUE(again.load().ok());
  EXPECT_EQ(again.list().size(), static_cast<size_t>(kProcs * kEach + 1));
}

// A schedule removed in another process does not fire here, though this
// process has not written the file since: the file is read again before a
// schedule is delivered.
TEST_F(Store, AScheduleRemovedElsewhereDoesNotFire) {
  auto& here = open();
  ASSERT_TRUE(here.load().ok());
  Job kept = job("schedule", 30min), gone = job("schedule", 30min);
  kept.prompt = "kept";
  gone.prompt = "gone";
  ASSERT_TRUE(here.add(kept).ok());
  auto added = here.add(gone);
  ASSERT_TRUE(added.ok());
  Scheduler elsewhere(path_, [this] { return now_.load(); });
  ASSERT_TRUE(elsewhere.load().ok());
  // Changes the file alone; `here` still has the schedule in memory with its run due at 10:30.
  ASSERT_TRUE(elsewhere.remove(added->id).value_or(false));
  start();
  now_ = now_.load() + 31min;
  // The loop sleeps in real time, so moving the clock does not wake it. A loop job does so without
  // saving, which leaves tick's own reading of the file as the way to learn of the removal. The
  // job itself is not due for an hour.
  ASSERT_TRUE(here.add(job("loop", 1h, "s1")).ok());  // wakes the loop
  ASSERT_GE(deliveries(1).size(), 1u);
  stop();  // every delivery started has returned
  std::vector<std::string> prompts;
  for (const auto& j : got_) prompts.push_back(j.prompt);
  EXPECT_EQ(prompts, std::vector<std::string>{"kept"});
}

// A process killed while it saves a large file leaves the old file or the
// new one whole, never a torn one.
TEST_F(Store, KillDuringASaveLeavesAWholeFile) {
  std::vector<Job> many;
  for (int k = 0; k < 4000; ++k) {
    Job j = job("schedule", 30min);
    // Numbers as 12 hex digits, from 000000000001 up. encode_file is called directly, so the
    // fields that add would fill in are set by hand.
    j.id = fmt::format("{:012x}", k + 1);
    j.enabled = true;
    j.created_at = now_.load();
    j.prompt = "job " + std::to_string(k) + std::string(40, 'x');
    many.push_back(std::move(j));
  }
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/home").ok());
  ASSERT_TRUE(fs::write_file(path_, encode_file(many)).ok());
  // A fixed seed repeats the same delays; where in a save the kill lands still depends on timing.
  std::mt19937 rng(4242);
  int torn = 0;
  for (int trial = 0; trial < 10; ++trial) {
    // The child reports through this pipe once it has loaded the file, so that the delay counts
    // from when its saves begin.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      Scheduler mine(path_);
      (void)mine.load();
      (void)!::write(ready[1], "r", 1);  // saving from here on
      // Never ends by itself; the parent's kill stops it.
      for (;;) (void)mine.add(job("schedule", 30min));
    }
    ::close(ready[1]);
    char b;
    // With the parent's write end closed, a child that died early gives end of file here and fails
    // the check instead of hanging the test.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    // Between 0 and 149 ms, to spread the kills over different points of the saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Waits until the child is gone, so nothing writes the file while it is read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto text = fs::read_file(path_);
    ASSERT_TRUE(text.ok());
    if (!decode_file(*text).ok()) ++torn;
  }
  EXPECT_EQ(torn, 0) << "kills that left a torn file";
  auto& s = open();
  EXPECT_TRUE(s.load().ok());
  // The children add and never remove, so completed saves can only raise the count above the first
  // 4000.
  EXPECT_GE(s.list().size(), 4000u);
}

}  // namespace
}  // namespace ruvak::scheduler
