// Scheduled and repeating prompts. A "loop" belongs to one session and lives
// in memory; a "schedule" is kept in schedules.json in the program home and
// survives restarts. Several processes may share the file: each change is
// applied to what the file holds at the time, under a lock. Run hands every job that falls due to the front end's
// delivery function.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"

namespace ruvak::scheduler {

inline constexpr char kKindLoop[] = "loop";
inline constexpr char kKindSchedule[] = "schedule";

// The longest sleep of the run loop.
inline constexpr Duration kMaxWait = std::chrono::hours(1);

// A past delivery kept in the file.
struct RunRecord {
  std::string id;
  TimePoint at{};
  std::string session_id, status, note;
};

// One scheduled prompt; also the record of schedules.json. A zero TimePoint
// stands for "unset" (written as the year-1 zero time).
struct Job {
  std::string id;    // 12 lower-case hex digits
  std::string kind;  // kKindLoop or kKindSchedule
  std::string prompt;
  std::string spec;  // as the user wrote it
  Duration interval{};
  std::string cron;
  TimePoint at{};  // a one-time job's time
  std::string session_id, user_id, squad;
  int max_runs = 0;  // 0: no limit
  int runs = 0;
  bool enabled = false;
  TimePoint next_run{};  // zero: never
  TimePoint last_run{};
  TimePoint created_at{};
  std::vector<RunRecord> history;

  bool recurring() const { return interval.count() > 0 || !cron.empty(); }
  // When the job falls due next, counted from `now`; nothing when it is done.
  std::optional<TimePoint> next_after(TimePoint now) const;
};

// The file's JSON text for these jobs (the schedules among them, oldest first).
std::string encode_file(std::vector<Job> jobs);
// Reads the file's text; entries that are null, of another kind or without an
// id are left out.
Result<std::vector<Job>> decode_file(std::string_view text);

class Scheduler {
 public:
  using Clock = std::function<TimePoint()>;
  using Deliver = std::function<void(const Context&, const Job&)>;

  explicit Scheduler(std::string store_path, Clock clock = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Reads schedules.json. A missing file means no schedules. A file that
  // cannot be read or decoded is moved aside (to the path with
  // ".unreadable-<stamp>" appended) so that the next save does not replace
  // it; the error names both paths. When it cannot even be moved, nothing is
  // ever written to the path by this scheduler.
  Status load();

  // Validates and stores a job (id, creation time, enabled and next run
  // filled in) and returns the stored copy. Errors: "invalid job kind %q",
  // "prompt is required", "job has no schedule"; a schedule that cannot be
  // written to the file (a full disk) is not added: "schedule not saved: ...".
  Result<Job> add(Job job);
  // False for an unknown id. A schedule that cannot be taken out of the file
  // stays: "schedule not removed: ...".
  Result<bool> remove(const std::string& id);
  int remove_loops_for_session(const std::string& session);
  // Copies, oldest first.
  std::vector<Job> list() const;
  // Delivers the job now, leaving its counts and times alone. False for an
  // unknown id, before run started, or while its last delivery runs.
  // `starting`, when set, is called once the job is taken and before its
  // delivery starts, so that what it prints comes before anything the
  // delivery prints. It runs without the scheduler's lock; should the loop
  // end meanwhile, the job is not delivered and the call returns false.
  bool run_now(const std::string& id, const std::function<void()>& starting = {});

  // Delivers due jobs until `ctx` ends; each delivery on its own thread.
  // Returns once the deliveries it started have returned (they get `ctx`).
  void run(const Context& ctx, Deliver deliver);

  // One pass over the jobs: delivers those due and returns how long to sleep.
  Duration tick();

 private:
  // Applies `change` to the schedules in the file, under the lock of its
  // directory, and writes them back; the error says why nothing was written.
  Status save_locked(const std::function<void(std::map<std::string, Job>&)>& change);
  // The schedules the file holds (none when it is missing); the caller holds
  // the lock of its directory.
  Result<std::map<std::string, Job>> read_store_held() const;
  // Takes in what another process changed in the file: schedules it added
  // join, those it removed go.
  void adopt_locked(const std::map<std::string, Job>& on_disk);
  void dispatch_locked(const Job& job);
  Duration next_wait_locked(TimePoint now) const;
  void signal();

  const std::string store_path_;
  const Clock clock_;
  bool store_blocked_ = false;  // an unreadable file stays where it is

  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;
  std::set<std::string> in_flight_;
  Deliver deliver_;
  Context run_ctx_;

  struct Delivery {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Delivery> deliveries_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;  // one pending wake-up
};

}  // namespace ruvak::scheduler
