#include "internal/scheduler/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "internal/scheduler/cron.hpp"
#include "internal/scheduler/parse.hpp"

namespace ruvak::scheduler {

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string time_text(TimePoint t) { return t == TimePoint{} ? kZeroTime : format_rfc3339(t, true); }

Result<TimePoint> time_value(const nlohmann::json& obj, std::string_view key) {
  std::string s;
  RUVAK_TRY(ruvak::json::read_field(obj, key, s));
  if (s.empty() || s == kZeroTime) return TimePoint{};
  // Go-style zero times with another offset are zero too.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) return TimePoint{};
  auto t = parse_rfc3339(s);
  if (!t.ok()) return Error::wrap(fmt::format("field {}", str::quote(key)), t.error());
  return *t;
}

std::string new_id() { return rnd::hex(6); }

nlohmann::ordered_json record_json(const RunRecord& r) {
  nlohmann::ordered_json j;
  if (!r.id.empty()) j["id"] = r.id;
  j["at"] = time_text(r.at);
  if (!r.session_id.empty()) j["session_id"] = r.session_id;
  if (!r.status.empty()) j["status"] = r.status;
  if (!r.note.empty()) j["note"] = r.note;
  return j;
}

nlohmann::ordered_json job_json(const Job& job) {
  nlohmann::ordered_json j;
  j["id"] = job.id;
  j["kind"] = job.kind;
  j["prompt"] = job.prompt;
  j["spec"] = job.spec;
  if (job.interval.count() != 0) j["interval"] = static_cast<int64_t>(job.interval.count());
  if (!job.cron.empty()) j["cron"] = job.cron;
  j["at"] = time_text(job.at);
  if (!job.session_id.empty()) j["session_id"] = job.session_id;
  if (!job.user_id.empty()) j["user_id"] = job.user_id;
  if (!job.squad.empty()) j["squad"] = job.squad;
  if (job.max_runs != 0) j["max_runs"] = job.max_runs;
  j["runs"] = job.runs;
  j["enabled"] = job.enabled;
  j["next_run"] = time_text(job.next_run);
  j["last_run"] = time_text(job.last_run);
  j["created_at"] = time_text(job.created_at);
  if (!job.history.empty()) {
    auto h = nlohmann::ordered_json::array();
    for (const auto& r : job.history) h.push_back(record_json(r));
    j["history"] = h;
  }
  return j;
}

Result<Job> decode_job(const nlohmann::json& j) {
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "scheduler.Job");
  Job job;
  RUVAK_TRY(ruvak::json::read_field(j, "id", job.id));
  RUVAK_TRY(ruvak::json::read_field(j, "kind", job.kind));
  RUVAK_TRY(ruvak::json::read_field(j, "prompt", job.prompt));
  RUVAK_TRY(ruvak::json::read_field(j, "spec", job.spec));
  int64_t interval = 0;
  RUVAK_TRY(ruvak::json::read_field(j, "interval", interval));
  // A span the clock cannot add to a time point is no schedule.
  if (interval < 0 || Duration(interval) > kMaxSpan)
    return Error(fmt::format("job {}: interval {} out of range", str::quote(job.id), interval));
  job.interval = Duration(interval);
  RUVAK_TRY(ruvak::json::read_field(j, "cron", job.cron));
  RUVAK_ASSIGN(job.at, time_value(j, "at"));
  RUVAK_TRY(ruvak::json::read_field(j, "session_id", job.session_id));
  RUVAK_TRY(ruvak::json::read_field(j, "user_id", job.user_id));
  RUVAK_TRY(ruvak::json::read_field(j, "squad", job.squad));
  RUVAK_TRY(ruvak::json::read_field(j, "max_runs", job.max_runs));
  RUVAK_TRY(ruvak::json::read_field(j, "runs", job.runs));
  RUVAK_TRY(ruvak::json::read_field(j, "enabled", job.enabled));
  RUVAK_ASSIGN(job.next_run, time_value(j, "next_run"));
  RUVAK_ASSIGN(job.last_run, time_value(j, "last_run"));
  RUVAK_ASSIGN(job.created_at, time_value(j, "created_at"));
  if (const auto* h = ruvak::json::find_field(j, "history"); h && !h->is_null()) {
    if (!h->is_array()) return ruvak::json::field_type_error("history", *h, "[]scheduler.RunRecord");
    for (const auto& rj : *h) {
      if (!rj.is_object()) return ruvak::json::unmarshal_error(rj, "scheduler.RunRecord");
      RunRecord r;
      RUVAK_TRY(ruvak::json::read_field(rj, "id", r.id));
      RUVAK_ASSIGN(r.at, time_value(rj, "at"));
      RUVAK_TRY(ruvak::json::read_field(rj, "session_id", r.session_id));
      RUVAK_TRY(ruvak::json::read_field(rj, "status", r.status));
      RUVAK_TRY(ruvak::json::read_field(rj, "note", r.note));
      job.history.push_back(std::move(r));
    }
  }
  return job;
}

}  // namespace

std::optional<TimePoint> Job::next_after(TimePoint now) const {
  if (max_runs > 0 && runs >= max_runs) return std::nullopt;
  if (at != TimePoint{}) {
    if (runs <= 0) return at;
    return std::nullopt;
  }
  if (interval.count() > 0) return now + interval;
  if (!cron.empty()) {
    auto expr = CronExpr::parse(cron);
    if (!expr.ok()) return std::nullopt;
    return expr->next(now);
  }
  return std::nullopt;
}

std::string encode_file(std::vector<Job> jobs) {
  std::erase_if(jobs, [](const Job& j) { return j.kind != kKindSchedule; });
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at < b.created_at; });
  nlohmann::ordered_json root;
  if (jobs.empty()) {
    root["jobs"] = nullptr;
  } else {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& j : jobs) arr.push_back(job_json(j));
    root["jobs"] = arr;
  }
  return ruvak::json::dump(root, 2);
}

Result<std::vector<Job>> decode_file(std::string_view text) {
  RUVAK_ASSIGN(nlohmann::json root, ruvak::json::parse(text));
  if (!root.is_object()) return ruvak::json::unmarshal_error(root, "scheduler.file");
  std::vector<Job> out;
  const auto* jobs = ruvak::json::find_field(root, "jobs");
  if (!jobs || jobs->is_null()) return out;
  if (!jobs->is_array()) return ruvak::json::field_type_error("jobs", *jobs, "[]*scheduler.Job");
  for (const auto& j : *jobs) {
    if (j.is_null()) continue;
    RUVAK_ASSIGN(Job job, decode_job(j));
    if (job.kind != kKindSchedule || job.id.empty()) continue;
    out.push_back(std::move(job));
  }
  return out;
}

Scheduler::Scheduler(std::string store_path, Clock clock)
    : store_path_(std::move(store_path)), clock_(clock ? std::move(clock) : Clock([] { return ruvak::now(); })) {}

Scheduler::~Scheduler() {
  std::list<Delivery> pending;
  {
    std::lock_guard<std::mutex> l(mu_);
    pending.swap(deliveries_);
  }
  for (auto& d : pending)
    if (d.thread.joinable()) d.thread.join();
}

Status Scheduler::load() {
  auto text = fs::read_config_file(store_path_, fs::kMaxStateBytes);
  if (!text.ok()) {
    // Told by the error, not by a second look: another process may create
    // the file in between.
    if (text.error().is(ErrorKind::NotFound)) return {};
    std::lock_guard<std::mutex> l(mu_);
    store_blocked_ = true;
    return Error::wrap(fmt::format("schedules: {} (left alone; schedules are not saved)", store_path_), text.error());
  }
  auto decoded = decode_file(*text);
  if (!decoded.ok()) {
    std::string aside = fmt::format("{}.unreadable-{}", store_path_, format_stamp(clock_()));
    if (std::rename(store_path_.c_str(), aside.c_str()) != 0) {
      std::lock_guard<std::mutex> l(mu_);
      store_blocked_ = true;
      return Error::wrap(fmt::format("schedules: {} (left alone; schedules are not saved)", store_path_),
                         decoded.error());
    }
    fs::note_change();
    return Error::wrap(fmt::format("schedules: {} (kept as {})", store_path_, aside), decoded.error());
  }
  std::lock_guard<std::mutex> l(mu_);
  TimePoint now_at = clock_();
  for (Job& job : *decoded) {
    if (job.recurring()) {
      if (auto n = job.next_after(now_at)) job.next_run = *n;
    }
    for (auto& r : job.history)
      if (r.id.empty()) r.id = new_id();
    jobs_[job.id] = std::move(job);
  }
  return {};
}

// schedules.json is shared by every process of the home: a change takes the
// lock of its directory, reads the file again, applies itself to what the
// file holds (so another process's schedules stay), and replaces the file in
// one rename (so a kill leaves the old file or the new one whole). The
// schedules that other processes added or removed meanwhile are taken over
// in memory. A failure leaves the jobs in memory and the file as it was.
Status Scheduler::save_locked(const std::function<void(std::map<std::string, Job>&)>& change) {
  if (store_blocked_) {
    return Error(fmt::format("schedules: {} could not be read at start and is left alone, so nothing is saved to it",
                             store_path_));
  }
  auto failed = [this](const Error& e) {
    log::printf("schedules: save {}: {}", store_path_, e.message());
    return Error::wrap(fmt::format("schedules: save {}", store_path_), e);
  };
  if (auto st = fs::mkdir_all(path::dir(store_path_)); !st.ok()) return failed(st.error());
  auto lock = fs::lock_dir_of(store_path_);
  if (!lock.ok()) return failed(lock.error());
  auto read = read_store_held();
  if (!read.ok()) return failed(read.error());
  std::map<std::string, Job> on_disk = std::move(*read);
  change(on_disk);
  std::vector<Job> all;
  for (const auto& [id, j] : on_disk) all.push_back(j);
  if (auto st = fs::write_file_atomic(store_path_, encode_file(std::move(all)), fs::WriteOptions{.mode = 0644});
      !st.ok()) {
    return failed(st.error());
  }
  adopt_locked(on_disk);
  return ok_status();
}

Result<std::map<std::string, Job>> Scheduler::read_store_held() const {
  std::map<std::string, Job> on_disk;
  if (auto text = fs::read_config_file(store_path_, fs::kMaxStateBytes); text.ok()) {
    auto decoded = decode_file(*text);
    // Not written by a process of this kind: left for load to set aside.
    if (!decoded.ok()) return Error::wrap("left alone", decoded.error());
    for (auto& j : *decoded) on_disk[j.id] = std::move(j);
  } else if (!text.error().is(ErrorKind::NotFound)) {
    return text.error();
  }
  return on_disk;
}

void Scheduler::adopt_locked(const std::map<std::string, Job>& on_disk) {
  // Other processes' changes: their new schedules join, removed ones go.
  const TimePoint now_at = clock_();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second.kind == kKindSchedule && !on_disk.count(it->first)) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, job] : on_disk) {
    if (jobs_.count(id)) continue;
    Job j = job;
    if (j.recurring()) {
      if (auto n = j.next_after(now_at)) j.next_run = *n;
    }
    jobs_[id] = std::move(j);
  }
}

Result<Job> Scheduler::add(Job job) {
  if (job.kind != kKindLoop && job.kind != kKindSchedule) {
    return Error(fmt::format("invalid job kind {}", str::quote(job.kind)));
  }
  if (job.prompt.empty()) return Error("prompt is required");
  if (job.interval.count() == 0 && job.cron.empty() && job.at == TimePoint{}) return Error("job has no schedule");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (job.id.empty()) job.id = new_id();
    TimePoint now_at = clock_();
    if (job.created_at == TimePoint{}) job.created_at = now_at;
    job.enabled = true;
    if (auto n = job.next_after(now_at)) job.next_run = *n;
    // A schedule is durable or it is nothing: one that could not be written
    // would be gone after a restart, so it is not kept as if it were saved.
    if (job.kind == kKindSchedule) {
      if (auto st = save_locked([&job](std::map<std::string, Job>& all) { all[job.id] = job; }); !st.ok())
        return Error::wrap("schedule not saved", st.error());
    }
    jobs_[job.id] = job;
  }
  signal();
  return job;
}

Result<bool> Scheduler::remove(const std::string& id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    // A schedule still in the file would come back at the next start: it
    // stays until the file no longer holds it.
    if (it->second.kind == kKindSchedule) {
      if (auto st = save_locked([&id](std::map<std::string, Job>& all) { all.erase(id); }); !st.ok())
        return Error::wrap("schedule not removed", st.error());
    }
    jobs_.erase(id);
  }
  signal();
  return true;
}

int Scheduler::remove_loops_for_session(const std::string& session) {
  int n = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.kind == kKindLoop && it->second.session_id == session) {
        it = jobs_.erase(it);
        n++;
      } else {
        ++it;
      }
    }
  }
  if (n > 0) signal();
  return n;
}

std::vector<Job> Scheduler::list() const {
  std::vector<Job> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, j] : jobs_) out.push_back(j);
  }
  std::stable_sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.created_at < b.created_at; });
  return out;
}

bool Scheduler::run_now(const std::string& id, const std::function<void()>& starting) {
  Job job;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !deliver_ || in_flight_.count(id)) return false;
    // Taken now: neither the loop nor another call starts it meanwhile.
    in_flight_.insert(id);
    job = it->second;
  }
  // Without the lock: what `starting` prints may wait for another thread.
  if (starting) starting();
  std::lock_guard<std::mutex> l(mu_);
  if (!deliver_) {
    // The loop ended in between: nothing delivers any more.
    in_flight_.erase(id);
    return false;
  }
  dispatch_locked(job);
  return true;
}

void Scheduler::dispatch_locked(const Job& job) {
  // Threads of deliveries that have returned are joined here, so the list
  // holds only the running ones and those that just ended.
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = deliveries_.erase(it);
    } else {
      ++it;
    }
  }
  in_flight_.insert(job.id);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Deliver deliver = deliver_;
  Context ctx = run_ctx_;
  deliveries_.push_back(Delivery{std::thread([this, deliver, ctx, job, finished] {
                                   deliver(ctx, job);
                                   {
                                     std::lock_guard<std::mutex> l(mu_);
                                     in_flight_.erase(job.id);
                                   }
                                   signal();
                                   finished->store(true);
                                 }),
                                 finished});
}

Duration Scheduler::tick() {
  std::lock_guard<std::mutex> l(mu_);
  TimePoint now_at = clock_();
  // Nothing falls due before a front end runs the loop.
  if (!deliver_) return next_wait_locked(now_at);
  // A schedule that falls due is delivered only while the file still holds
  // it: the file is read again under its lock, held until the delivery's
  // counts are written, so that a schedule removed (or changed) in another
  // process does not fire here.
  std::optional<fs::DirLock> file_lock;
  const bool schedule_due = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
    const Job& job = entry.second;
    return job.kind == kKindSchedule && job.enabled && job.next_run != TimePoint{} && job.next_run <= now_at;
  });
  if (schedule_due && !store_blocked_) {
    if (auto lock = fs::lock_dir_of(store_path_); lock.ok()) {
      file_lock = std::move(*lock);
      if (auto on_disk = read_store_held(); on_disk.ok()) {
        adopt_locked(*on_disk);
      } else {
        log::printf("schedules: read {}: {}", store_path_, on_disk.error().message());
      }
    } else if (!lock.error().is(ErrorKind::NotFound)) {
      log::printf("schedules: lock {}: {}", store_path_, lock.error().message());
    }
  }
  std::vector<std::string> finished;
  std::vector<std::string> delivered_schedules;
  for (auto& [id, job] : jobs_) {
    if (!job.enabled || job.next_run == TimePoint{} || job.next_run > now_at) continue;
    if (in_flight_.count(id)) {
      if (auto n = job.next_after(now_at)) job.next_run = *n;
      continue;
    }
    job.runs++;
    job.last_run = now_at;
    Job copy = job;
    if (auto n = job.next_after(now_at)) {
      job.next_run = *n;
    } else {
      finished.push_back(id);
    }
    dispatch_locked(copy);
    if (job.kind == kKindSchedule) delivered_schedules.push_back(id);
  }
  for (const auto& id : finished) jobs_.erase(id);
  if (!delivered_schedules.empty()) {
    // Counts and times of a delivery that cannot be written stay in memory
    // (save_locked logged it); the next change writes them.
    (void)save_locked([&](std::map<std::string, Job>& all) {
      for (const auto& id : delivered_schedules) {
        auto mine = jobs_.find(id);
        if (mine == jobs_.end()) {
          all.erase(id);  // it has run its last time
        } else if (all.count(id)) {
          all[id] = mine->second;  // still in the file: not removed elsewhere
        }
      }
    });
  }
  return next_wait_locked(now_at);
}

Duration Scheduler::next_wait_locked(TimePoint now_at) const {
  Duration wait = kMaxWait;
  for (const auto& [id, job] : jobs_) {
    // A job whose delivery still runs is looked at again when it returns.
    if (!job.enabled || job.next_run == TimePoint{} || in_flight_.count(id)) continue;
    Duration d = job.next_run - now_at;
    if (d.count() < 0) d = Duration::zero();
    wait = std::min(wait, d);
  }
  return wait;
}

void Scheduler::signal() {
  std::lock_guard<std::mutex> l(wake_mu_);
  woken_ = true;
  wake_cv_.notify_all();
}

void Scheduler::run(const Context& ctx, Deliver deliver) {
  {
    std::lock_guard<std::mutex> l(mu_);
    deliver_ = std::move(deliver);
    run_ctx_ = ctx;
  }
  auto reg = ctx.on_cancel([this] { signal(); });
  while (!ctx.done()) {
    Duration wait = tick();
    std::unique_lock<std::mutex> l(wake_mu_);
    wake_cv_.wait_for(l, wait, [&] { return woken_ || ctx.done(); });
    woken_ = false;
  }
  // The deliveries end with the loop: nothing calls the front end's
  // function once run has returned.
  std::list<Delivery> pending;
  {
    std::lock_guard<std::mutex> l(mu_);
    deliver_ = nullptr;
    pending.swap(deliveries_);
  }
  for (auto& d : pending)
    if (d.thread.joinable()) d.thread.join();
}

}  // namespace ruvak::scheduler
