// The line front end's interactive loop and its slash commands.
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "agent/manager.hpp"
#include "base/strings.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/cli/terminal_input.hpp"
#include "internal/agentmd/agentmd.hpp"
#include "internal/goal/goal.hpp"
#include "internal/scheduler/parse.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/steer/steer.hpp"

namespace ruvak::cli {

namespace {

using namespace std::chrono_literals;

// Continuation turns (steering follow-ups and goal continuations together)
// after one submitted prompt.
constexpr int kMaxContinuations = 16;
// Bounds a single goal evaluation, not the whole run: each pass of the loop below starts a fresh
// 30 seconds.
constexpr auto kJudgeTimeout = 30s;

constexpr const char* kPrompt = "> ";

// A default TimePoint stands for "no time set" and prints as dashes, not as the epoch's clock
// time.
std::string clock_text(TimePoint t) { return t == TimePoint{} ? "--:--:--" : format_local(t, "%H:%M:%S"); }

// The added half second turns the truncating cast into rounding: 1.6s becomes 2.1s and shows as
// 2s, while 1.4s becomes 1.9s and shows as 1s.
std::string whole_seconds(Duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms));
}

struct StartTurn {
  std::string prompt;
};

// What one submitted prompt and its continuations ended with.
struct SteeredTurn {
  // The squad last reported by a turn, or the one passed in when none was reported; the loop
  // carries it into the next turn.
  std::string squad;
  Status err;
  // Notes were left pending for the session's next turn (the continuation cap).
  bool notes_kept = false;
  // The user cancelled the turn: nothing follows it.
  bool cancelled = false;
};

// Runs on the turn thread. After each turn the order is fixed: an error or a cancel ends the run,
// pending notes come next, and the goal is judged only when no notes wait.
SteeredTurn run_turn_steering(const Context& ctx, const std::string& prompt, std::string squad, const Config& cfg) {
  int continuations = 0;
  std::string next = prompt;
  for (;;) {
    TurnResult r = run_turn(ctx, next, true, squad, cfg);
    // A turn that names no squad leaves the previous choice in force.
    if (!r.squad.empty()) squad = r.squad;
    // Notes the steer plugin delivered into the turn are done with.
    if (cfg.steer_store) (void)cfg.steer_store->take_consumed(cfg.session_id);
    if (!r.err.ok()) return {squad, r.err, false, ctx.done()};
    // A cancelled turn starts no follow-up and no goal judging.
    if (ctx.done()) return {squad, {}, false, true};

    // Notes go ahead of the goal, so the goal is judged on the reply that already took them into
    // account.
    if (cfg.steer_store && cfg.steer_store->pending_len(cfg.session_id) > 0) {
      // The count starts at 0 and is tested before it is raised, so up to 16 note follow-ups can
      // run after the first turn. Goal continuations raise the same count: after 16 of them a
      // pending note ends the run here.
      if (continuations >= kMaxContinuations) {
        // The notes stay pending: the session's next turn receives them.
        cfg.out(fmt::format("\33[2m({} steering note(s) kept for your next turn)\33[0m\n",
                            cfg.steer_store->pending_len(cfg.session_id)));
        // notes_kept tells the loop to leave these notes alone; otherwise it would start a new
        // turn with them at once, with the count back at 0.
        return {squad, {}, true};
      }
      // All waiting notes become one prompt, one per line, and so use up one continuation: "a" and
      // "b" are sent as "a\nb".
      next = str::join(cfg.steer_store->take_pending(cfg.session_id), "\n");
      cfg.out(fmt::format("\n> {}\n", str::visible(next)));
      continuations++;
      continue;
    }

    if (!cfg.goal_store || !cfg.manager) return {squad, {}};
    auto g = cfg.goal_store->get(cfg.session_id);
    if (!g || !g->active()) return {squad, {}};
    // Tested before the judge is called, so a goal at its cap costs no further evaluation. The
    // goal stays stored until the user clears it.
    if (cfg.goal_store->cap_reached(cfg.session_id)) {
      cfg.out(
          "\33[2m\xE2\x97\x8E goal: reached the maximum number of turns \xE2\x80\x94 clear it with /goal "
          "clear\33[0m\n");
      return {squad, {}};
    }
    auto [jctx, release] = with_timeout(ctx, kJudgeTimeout);
    // The judge gets the latest prompt and its reply, not the whole conversation: "fix it"
    // answered by "done" reads "fix it\n\n[assistant]\ndone".
    std::string transcript(str::trim_space(next + "\n\n[assistant]\n" + r.text));
    agent::GoalVerdict v = cfg.manager->evaluate_goal(jctx, cfg.session_id, g->condition, transcript);
    release();
    // Without a verdict the run stops instead of continuing blindly. No turn is recorded and the
    // goal is not marked, so it can be judged again after the user's next prompt.
    if (!v.evaluated) {
      cfg.out(
          "\33[2m\xE2\x97\x8E goal: could not evaluate the condition \xE2\x80\x94 clear it with /goal "
          "clear\33[0m\n");
      return {squad, {}};
    }
    if (v.met) {
      cfg.goal_store->mark_achieved(cfg.session_id, v.reason);
      cfg.out(fmt::format("\33[32m\xE2\x97\x8E goal achieved\33[0m {}\n", str::visible(v.reason)));
      return {squad, {}};
    }
    int turns = cfg.goal_store->record_turn(cfg.session_id, v.reason);
    cfg.out(fmt::format("\33[2m\xE2\x97\x8E goal (turn {}/{}): {}\33[0m\n", turns, goal::max_turns(),
                        str::visible(v.reason)));
    // The judge's reason goes into the next prompt, which also becomes the user's half of the next
    // transcript.
    next = goal::directive(g->condition, v.reason);
    continuations++;
  }
}

// "/goal": a prompt to start, or nothing.
std::optional<std::string> handle_goal(std::string_view arg_in, const Config& cfg) {
  if (!cfg.goal_store || !cfg.manager) {
    cfg.out("goals are not available in this mode\n");
    return std::nullopt;
  }
  std::string_view arg = str::trim_space(arg_in);
  // Status and clear words are tested before set(), so none of them can be used as a condition.
  if (arg.empty() || goal::is_status_word(arg)) {
    auto g = cfg.goal_store->get(cfg.session_id);
    if (!g || g->condition.empty()) {
      cfg.out("no active goal \xE2\x80\x94 set one with /goal <condition>\n");
    } else if (g->achieved) {
      cfg.out(fmt::format("\xE2\x97\x8E goal achieved in {} turn(s), {}: {}\n", g->turns, whole_seconds(g->duration()),
                          str::visible(g->condition)));
    } else {
      std::string s =
          fmt::format("\xE2\x97\x8E goal active \xE2\x80\x94 {}/{} turns, {} elapsed\n  condition: {}\n", g->turns,
                      goal::max_turns(), whole_seconds(g->duration()), str::visible(g->condition));
      if (!g->last_reason.empty()) s += fmt::format("  latest: {}\n", str::visible(g->last_reason));
      cfg.out(s);
    }
    return std::nullopt;
  }
  if (goal::is_clear_alias(arg)) {
    cfg.out(cfg.goal_store->clear(cfg.session_id) ? "goal cleared\n" : "no active goal\n");
    return std::nullopt;
  }
  auto [g, ok] = cfg.goal_store->set(cfg.session_id, arg);
  if (!ok) return std::nullopt;
  cfg.out(fmt::format("\xE2\x97\x8E goal set \xE2\x80\x94 working until: {}\n", str::visible(g.condition)));
  // The condition itself is the first prompt: the caller starts a turn with it, and
  // run_turn_steering judges the goal when that turn ends.
  return g.condition;
}

// An empty kind or session matches every job: "/schedule list" passes both empty, while "/loop
// list" filters on both.
void print_jobs(std::string_view kind, std::string_view session, const Config& cfg) {
  std::string out;
  for (const auto& j : cfg.scheduler->list()) {
    if (!kind.empty() && j.kind != kind) continue;
    if (!session.empty() && j.session_id != session) continue;
    out += fmt::format("  {}  {:<8} {:<14} [{}] next {} \xE2\x80\x94 {}\n", j.id, j.kind, str::visible(j.spec),
                       j.enabled ? "on" : "off", clock_text(j.next_run), str::visible(scheduler::first_line(j.prompt)));
  }
  cfg.out(out.empty() ? "  (none)\n" : out);
}

std::string first_word_lower(std::string_view s) {
  auto f = str::fields(s);
  return f.empty() ? "" : str::ascii_lower(f[0]);
}

// command is "loop" or "schedule" and doubles as the new job's kind. Words that are no subcommand
// fall through to the spec parser, so "/schedule stop" ends in the usage text.
void handle_scheduler_slash(const std::string& command, std::string_view rest, const Config& cfg) {
  if (!cfg.scheduler) {
    cfg.err("scheduling is unavailable in this mode\n");
    return;
  }
  // Only the subcommand is lowercased; the id below keeps the case it was typed in.
  std::string sub = first_word_lower(rest);
  std::string id(str::after_first_word(rest));
  if (command == "loop") {
    if (sub.empty() || sub == "list") return print_jobs(scheduler::kKindLoop, cfg.session_id, cfg);
    if (sub == "stop" || sub == "off") {
      cfg.out(fmt::format("stopped {} loop(s)\n", cfg.scheduler->remove_loops_for_session(cfg.session_id)));
      return;
    }
  } else {
    if (sub.empty() || sub == "list") return print_jobs("", "", cfg);
    if (sub == "remove") {
      // Three outcomes: an error, true for a job removed, and false for an id that matched
      // nothing.
      auto removed = cfg.scheduler->remove(id);
      if (!removed.ok()) {
        cfg.err(removed.error().message() + "\n");
      } else if (*removed) {
        cfg.out(fmt::format("removed {}\n", str::visible(id)));
      } else {
        cfg.err(fmt::format("no schedule {}\n", str::quote(id)));
      }
      return;
    }
    if (sub == "run") {
      // Said before the delivery starts, so that the job's own lines follow.
      if (!cfg.scheduler->run_now(id, [&] { cfg.out(fmt::format("running {} now\n", str::visible(id))); })) {
        cfg.err(fmt::format("no schedule {} (or already running)\n", str::quote(id)));
      }
      return;
    }
  }
  // Splits the whole rest, not what follows the first word, because a quoted spec has blanks of
  // its own: "0 9 * * 1-5" in quotes, then standup as the prompt.
  auto [spec_text, prompt] = scheduler::split_spec_prompt(rest);
  if (spec_text.empty() || prompt.empty()) {
    cfg.err(
        fmt::format("usage: /{} <spec> <prompt>  (spec: 30m, \"in 90m\", \"at 09:00\", \"0 9 * * 1-5\")\n", command));
    return;
  }
  auto spec = scheduler::parse_spec(spec_text, now());
  if (!spec.ok()) {
    cfg.err(spec.error().message() + "\n");
    return;
  }
  scheduler::Job job;
  job.kind = command;
  job.prompt = prompt;
  // The text as typed is kept beside the parsed fields, since the job list and the start banner
  // show it.
  job.spec = spec_text;
  job.interval = spec->interval;
  job.cron = spec->cron;
  job.at = spec->at;
  // Ties a loop to this session, which is what "/loop list" and "/loop stop" select by; a schedule
  // is left without a session.
  if (command == "loop") job.session_id = cfg.session_id;
  job.user_id = cfg.user_id;
  // The job is moved away here, so the id and next run are read from the returned copy.
  auto added = cfg.scheduler->add(std::move(job));
  if (!added.ok()) {
    cfg.err(added.error().message() + "\n");
    return;
  }
  cfg.out(fmt::format("{} scheduled (id={}, next {})\n", command, added->id, clock_text(added->next_run)));
}

// /init, /goal and # are handled in handle_idle_line, before handle_slash sees the line; a new
// command may belong in either place.
constexpr const char* kHelp =
    "Slash commands:\n"
    "  /quit, /exit, /q    Exit the REPL\n"
    "  /help, /?           Show this help\n"
    "  /init               Analyze the repo and write a starter AGENT.md\n"
    "  /loop <spec> <prompt>   Re-run a prompt in this session on a timer (/loop stop, /loop list)\n"
    "  /schedule <spec> <prompt>  Durable routine (/schedule list|remove <id>|run <id>)\n"
    "  /goal <condition>   Keep working until a condition is met (/goal shows status, /goal clear stops)\n"
    "  #<text>             Append a one-line memory to the project AGENT.md\n"
    "Spec: \"30m\", \"every 2h\", \"in 90m\", \"at 09:00\", or a cron expr like \"0 9 * * 1-5\".\n"
    "Tips:\n"
    "  Ctrl-C cancels an in-flight turn; Ctrl-D exits the REPL.\n";

// True when the loop must end.
bool handle_slash(std::string_view line, const Config& cfg) {
  std::string cmd = first_word_lower(line);
  // A lone "/" leaves an empty command, which is reported as unknown.
  if (!cmd.empty() && cmd[0] == '/') cmd.erase(0, 1);
  std::string_view rest = str::after_first_word(line);
  if (cmd == "quit" || cmd == "exit" || cmd == "q") return true;
  if (cmd == "help" || cmd == "?") {
    cfg.out(kHelp);
  } else if (cmd == "loop" || cmd == "schedule") {
    handle_scheduler_slash(cmd, rest, cfg);
  } else {
    // "/init now" also ends here, because handle_idle_line accepts /init only as the whole line.
    cfg.err(fmt::format("Unknown command: /{} (try /help)\n", str::visible(cmd)));
  }
  return false;
}

// The loop's events: input lines and their end, finished turns, due jobs.
struct TurnDone {
  SteeredTurn result;
};
// Holds a copy, because the scheduler passes its job by reference and the event is handled later
// on another thread.
struct JobDue {
  scheduler::Job job;
};
using Event = std::variant<InputItem, TurnDone, JobDue>;

// The input pump, the scheduler and the turn thread report through events_; the thread in run()
// alone changes running_, squad_ and waiting_jobs_, so these need no lock. Keep changes to them
// out of the other threads.
class Repl {
 public:
  explicit Repl(const Config& cfg) : cfg_(cfg) {}

  Status run(const Context& parent) {
    auto [ctx, cancel] = with_cancel(parent);
    // Set before any thread starts, because the scheduler's callback reads it.
    ctx_ = ctx;
    cfg_.out(
        fmt::format("{} \xE2\x80\x94 interactive mode. Type /help, /quit or press Ctrl-D to exit.\n", cfg_.app_name));
    if (cfg_.steer_store) {
      cfg_.out("(Tip: type extra notes while the agent is working \xE2\x80\x94 they steer the running turn.)\n");
    }
    // Input lines reach the loop through its event queue.
    std::thread pump([this, ctx = ctx] {
      while (auto item = cfg_.input->lines().pop(ctx)) {
        // Read before the item is moved into the queue. End and Error are final, so the pump stops
        // after passing one on.
        bool last = item->kind != InputItem::Kind::Line;
        if (!events_.push(std::move(*item), ctx) || last) return;
      }
    });
    std::thread sched;
    if (cfg_.scheduler) {
      // The callback just queues the job; the loop decides when it runs, so it cannot overlap a
      // turn.
      sched = std::thread([this, ctx = ctx] {
        cfg_.scheduler->run(ctx, [this](const Context&, const scheduler::Job& j) { events_.push(JobDue{j}, ctx_); });
      });
    }
    cfg_.out(kPrompt);
    Status st = loop();
    // Must come before the joins: the pump and the scheduler wait on this context and might
    // otherwise not return.
    cancel();
    // A turn still running is cancelled and waited for: nothing outlives the loop.
    if (turn_thread_.joinable()) {
      turn_thread_.join();
      if (stop_watch_) stop_watch_();
    }
    pump.join();
    if (sched.joinable()) sched.join();
    return st;
  }

 private:
  Status loop() {
    for (;;) {
      auto ev = events_.pop(ctx_);
      // No event means the context ended, which counts as a normal exit.
      if (!ev) return {};
      if (auto* job = std::get_if<JobDue>(&*ev)) {
        if (running_) {
          // Runs after the current turn; one waiting run per job.
          bool queued = false;
          // A job that falls due three times during one long turn runs once afterwards.
          for (const auto& w : waiting_jobs_) queued = queued || w.id == job->job.id;
          if (!queued) waiting_jobs_.push_back(job->job);
          continue;
        }
        start_job(job->job);
        continue;
      }
      if (auto* done = std::get_if<TurnDone>(&*ev)) {
        // The thread's last act is to push this event, so the join is short. It is also required:
        // start_turn assigns to turn_thread_, and assigning over a joinable std::thread terminates
        // the program.
        turn_thread_.join();
        running_ = false;
        const int cancelled_by = turn_cancelled_by();
        if (stop_watch_) stop_watch_();
        stop_watch_ = nullptr;
        const Status& err = done->result.err;
        // A failed turn (the provider refused, failed or could not be
        // reached) ends only that turn: the conversation stays, and the user
        // can try again or go on.
        if (!err.ok() && !err.error().is(ErrorKind::Cancelled)) {
          cfg_.err(fmt::format("\33[31merror:\33[0m {}\n", str::visible(err.error().message())));
        }
        if (!done->result.squad.empty()) squad_ = done->result.squad;
        // Asked to terminate, or the terminal went away: the turn and its
        // commands have ended; the program shuts down and ends by the signal.
        if (cancelled_by == SIGTERM || cancelled_by == SIGHUP) {
          end_by_signal_after_shutdown(cancelled_by);
          return {};
        }
        // The input ended during the turn, as with a piped prompt. The turn was allowed to finish,
        // but waiting notes and jobs are not started.
        if (input_ended_) {
          cfg_.out("\n");
          return {};
        }
        // After a cancel nothing starts: notes typed during the turn stay
        // pending and go with the user's next message.
        if (done->result.cancelled) {
          if (size_t n = cfg_.steer_store ? cfg_.steer_store->pending_len(cfg_.session_id) : 0; n > 0) {
            cfg_.out(fmt::format("\33[2m({} steering note(s) kept for your next message)\33[0m\n", n));
          }
          // Waiting jobs stay queued too, until a later turn ends without a cancel.
          cfg_.out(kPrompt);
          continue;
        }
        // A line typed after the turn last looked for notes, but before it
        // ended, was queued as a steering note: it starts the follow-up here.
        if (err.ok() && !done->result.notes_kept && cfg_.steer_store && !ctx_.done() &&
            cfg_.steer_store->pending_len(cfg_.session_id) > 0) {
          std::string next = str::join(cfg_.steer_store->take_pending(cfg_.session_id), "\n");
          cfg_.out(fmt::format("\n> {}\n", str::visible(next)));
          start_turn(next);
          continue;
        }
        if (!waiting_jobs_.empty()) {
          // Copied, because pop_front destroys the element that start_job still needs. One job
          // starts per finished turn; the others wait for the next.
          auto j = waiting_jobs_.front();
          waiting_jobs_.pop_front();
          start_job(j);
          continue;
        }
        cfg_.out(kPrompt);
        continue;
      }
      auto& item = std::get<InputItem>(*ev);
      if (item.kind == InputItem::Kind::End) {
        if (running_) {
          input_ended_ = true;
          continue;
        }
        cfg_.out("\n");
        return {};
      }
      if (item.kind == InputItem::Kind::Error) {
        if (ctx_.done()) return {};
        return Error::wrap("read input", *item.err);
      }
      std::string line = item.line;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      line = std::string(str::trim_space(line));
      // During a turn no line is a command: even "/quit" is queued as a note.
      if (running_) {
        if (line.empty()) continue;
        if (cfg_.steer_store) {
          cfg_.steer_store->enqueue(cfg_.session_id, line);
          cfg_.out(fmt::format("  \33[2m\xE2\x86\xB3 steering queued:\33[0m {}\n", str::visible(line)));
        }
        continue;
      }
      if (handle_idle_line(line, item.pasted)) return {};
    }
  }

  // True when the loop must end. A line that begins with pasted text
  // (`pasted`) is a message whatever its first character: only a typed line
  // is a command or a memory note.
  bool handle_idle_line(const std::string& line, bool pasted) {
    if (line.empty()) {
      cfg_.out(kPrompt);
      return false;
    }
    if (pasted) {
      start_turn(line);
      return false;
    }
    if (line[0] == '#') {
      auto p = agentmd::append_memory("", line);
      if (!p.ok()) {
        cfg_.err(fmt::format("memory: {}\n", p.error().message()));
      } else {
        cfg_.out(fmt::format("saved to {}\n", *p));
      }
      cfg_.out(kPrompt);
      return false;
    }
    // Used for matching only, so a goal's condition keeps its case.
    std::string lower = str::ascii_lower(line);
    if (lower == "/init") {
      start_turn(init_prompt());
      return false;
    }
    // The blank after the word matters: "/goalie" must not match and goes on to be reported as
    // unknown.
    if (lower == "/goal" || lower.rfind("/goal ", 0) == 0) {
      // 5 is the length of "/goal"; "/goal tests pass" leaves " tests pass", which handle_goal
      // trims.
      if (auto p = handle_goal(line.substr(5), cfg_)) {
        start_turn(*p);
      } else {
        cfg_.out(kPrompt);
      }
      return false;
    }
    if (line[0] != '/') {
      start_turn(line);
      return false;
    }
    if (handle_slash(line, cfg_)) return true;
    cfg_.out(kPrompt);
    return false;
  }

  void start_job(const scheduler::Job& j) {
    cfg_.out(fmt::format("\n\33[2m\xE2\x8F\xB0 {} ({}):\33[0m {}\n", j.kind, str::visible(j.spec),
                         str::visible(scheduler::first_line(j.prompt))));
    start_turn(j.prompt);
  }

  // Call on the loop's thread with no turn running and the previous thread joined. The signal
  // watch covers a context made for this turn, so Ctrl-C cancels the turn while ctx_ lives on.
  void start_turn(const std::string& prompt) {
    // A second interrupt while the turn ends cuts the commands' grace short;
    // the loop goes on.
    auto [tctx, stop] = with_signal_cancel(ctx_, SecondSignal::KillCommands);
    stop_watch_ = stop;
    running_ = true;
    // The prompt and squad are captured by value, so the turn does not share squad_ with the loop.
    turn_thread_ = std::thread([this, tctx = tctx, prompt, squad = squad_] {
      SteeredTurn r = run_turn_steering(tctx, prompt, squad, cfg_);
      // Cancellation of the turn is no failure.
      if (!r.err.ok() && tctx.done() &&
          (r.err.error().is(ErrorKind::Cancelled) || r.err.error().is(ErrorKind::DeadlineExceeded))) {
        // A deadline error after a cancel is rewritten as well, since the loop keeps silent only
        // for Cancelled.
        r.err = cancelled_error();
      }
      events_.push(TurnDone{std::move(r)});
    });
  }

  const Config& cfg_;
  Context ctx_;
  Queue<Event> events_;
  // Initialised from cfg_, so cfg_ must stay declared above it.
  std::string squad_ = cfg_.squad;
  bool running_ = false;
  bool input_ended_ = false;
  std::thread turn_thread_;
  std::function<void()> stop_watch_;
  std::deque<scheduler::Job> waiting_jobs_;
};

}  // namespace

Status run_repl(const Context& ctx, const Config& cfg) {
  // The pump dereferences input without a check, so a missing one is refused here.
  if (!cfg.input) return Error("cli: no terminal input");
  Repl r(cfg);
  return r.run(ctx);
}

}  // namespace ruvak::cli
