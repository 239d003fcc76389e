/*
 * Turns slash lines typed in the chat into actions on the current session, and feeds due scheduled
 * jobs into the same prompt path. One object is wired into both hooks by install; dispatch then
 * splits a line into a lower-case command word and its argument text and picks a handler. Handlers
 * answer by printing into the chat. Those that need the agent build a prompt for submit_later,
 * while compression and immediate curation go out as bus events from a spawned task. Scheduled
 * jobs come in through deliver, which polls until the interface is free and submits under a mutex.
 * Session and configuration are read from the frame on each call.
 */
#include "cmd/tui/shortcuts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "agent/curate_request.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "base/strings.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/turns.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/goal/goal.hpp"
#include "internal/paths/paths.hpp"
#include "internal/scheduler/parse.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/sessions/sessions.hpp"

namespace ruvak::tui {

using namespace std::chrono_literals;

// Written in the chat's markup: [aqua] starts a colour and [-] ends it, so a literal [reason] has
// to be spelled [reason[]. Nothing ties this text to dispatch, so a new command needs a line here
// and a branch there.
const char* const kShortcutHelp =
    "Available shortcuts:\n"
    "  [aqua]/compress[-]              Trigger context compression before the next model call.\n"
    "  [aqua]/create-skill <name>[-]   Create a new skill playbook with agent guidance.\n"
    "  [aqua]/update-skill <name>[-]   Update an existing skill playbook with agent guidance.\n"
    "  [aqua]/learn [reason[][-]        Mark this session for soft-skill curation.\n"
    "  [aqua]/learn-now [reason[][-]  Mark and trigger soft-skill curation immediately.\n"
    "  [aqua]/status[-]              Show current session and curation status.\n"
    "  [aqua]/init[-]                Analyze the repo and write a starter AGENT.md.\n"
    "  [aqua]/loop <spec> <prompt>[-]  Re-run a prompt in this session on a timer (/loop stop, /loop list).\n"
    "  [aqua]/schedule <spec> <prompt>[-]  Durable routine (/schedule list|remove <id>|run <id>).\n"
    "  [aqua]/goal <condition>[-]   Keep working until a condition is met (/goal status, /goal clear).\n"
    "  [aqua]/upload <path>[-]        Stage a file under the current session's uploads dir.\n"
    "  [aqua]#<text>[-]              Append a one-line memory to the project AGENT.md.\n"
    "  [aqua]/new[-]                  Create a new session (squad picker).\n"
    "  [aqua]/help[-]                Show this help.\n"
    "\nSession sidebar (Tab to focus): [aqua]n[-] new, [aqua]a[-] archive, [aqua]d[-] delete, [aqua]Enter[-] "
    "switch.\n"
    "Archived pane (Ctrl-A): [aqua]Enter[-] view (read-only), [aqua]u[-] unarchive, [aqua]d[-] delete.\n"
    "Global: [aqua]Ctrl-S[-] settings · [aqua]Ctrl-T[-] toggle trace · [aqua]Ctrl-A[-] toggle archived · "
    "[aqua]Ctrl-R[-] hot-reload · [aqua]Ctrl-L[-] clear chat · [aqua]Ctrl-C[-] quit.\n";

namespace {

// Printed once by dispatch ahead of a command's reply, so the handlers don't print it themselves.
constexpr char kAssistantHeader[] = "\n[::b]assistant[::-]\n";
// How often a waiting job run looks whether the interface is free.
constexpr auto kDeliveryPoll = 100ms;

// Blank text gives "", which lets the caller treat a missing subcommand as a case of its own;
// "STOP now" gives "stop".
std::string first_word_lower(std::string_view s) {
  auto f = str::fields(s);
  return f.empty() ? "" : str::to_lower(f[0]);
}

std::string clock_text(TimePoint t) { return format_local(t, "%H:%M:%S"); }

std::string logs_dir_of(const Frame& frame) { return paths::logs_dir(frame.config().sessions->env()); }

// The target must not be the source file, because opening it with O_TRUNC empties it before the
// first read; stage_upload_file checks this beforehand. The first error met is returned, and a
// partly written target then stays on disk.
Status copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::from_errno("open " + from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(in);
    return Error::from_errno("open " + to, e);
  }
  Status st;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Error::from_errno("read " + from, errno);
      break;
    }
    // Zero means end of file; an empty source therefore gives an empty target and an ok status.
    if (n == 0) break;
    // A read may fill only part of the buffer, so exactly n bytes are passed on.
    st = fs::write_all(out, std::string_view(buf, static_cast<size_t>(n)), "write " + to);
    if (!st.ok()) break;
  }
  ::close(in);
  // A delayed write error can show up only at close, so its result counts too. The close stands
  // first in the condition so that it runs even after a failure, and an earlier error is kept as
  // the real cause.
  if (::close(out) != 0 && st.ok()) st = Error::from_errno("close " + to, errno);
  return st;
}

}  // namespace

std::string goal_duration_text(Duration d) {
  // The cast cuts off fractions, so adding half a second first rounds to the nearest second: 1.4s
  // becomes 1.9s and gives 1s, 1.5s becomes 2.0s and gives 2s.
  return format_duration(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms));
}

// All checks on the source come before the first directory is made, so a mistyped path leaves
// nothing behind.
Result<std::string> stage_upload_file(const std::string& logs_dir, const std::string& session, const std::string& raw) {
  std::string trimmed(str::trim_space(raw));
  if (trimmed.empty()) return Error("empty path");
  auto abs = path::abs(trimmed);
  if (!abs.ok()) return abs.error();
  struct stat src;
  // stat follows symbolic links, so a link to a directory is refused below and a link to a file
  // has its content copied.
  if (::stat(abs->c_str(), &src) != 0) return Error::from_errno("stat " + *abs, errno);
  if (S_ISDIR(src.st_mode)) return Error(*abs + " is a directory");
  std::string dir = path::join({logs_dir, "uploads", session});
  // Done before mkdir_all, which would otherwise create a missing logs_dir itself with the wider
  // 0755 mode.
  if (auto st = fs::make_private_dir(logs_dir); !st.ok()) return st.error();
  if (auto st = fs::mkdir_all(dir, 0755); !st.ok()) return st.error();
  // Only the base name survives: /a/x.txt and /b/x.txt both land on x.txt in the session's
  // directory, the later one replacing the earlier.
  std::string dest = path::join({dir, path::base(*abs)});
  // Uploading the staged copy itself again: truncating the copy would empty
  // the source, so the file is left as it is.
  struct stat existing;
  // Device and inode together identify a file, so a source reached by another path or a link is
  // recognised too. If this stat fails, copy_file goes ahead and reports whatever really stands in
  // the way.
  if (::stat(dest.c_str(), &existing) == 0 && existing.st_dev == src.st_dev && existing.st_ino == src.st_ino) {
    return dest;
  }
  if (auto st = copy_file(*abs, dest); !st.ok()) return st.error();
  return dest;
}

// The object holds plain references to frame and turns, so both must outlive it. Each hook
// captures the shared pointer, and assigning them replaces whatever handler was set before.
std::shared_ptr<Shortcuts> Shortcuts::install(Frame& frame, Turns& turns) {
  auto s = std::make_shared<Shortcuts>(frame, turns);
  turns.slash_command = [s](const std::string& text) { s->dispatch(text); };
  frame.hooks().deliver_job = [s](const Context& ctx, const scheduler::Job& job) { s->deliver(ctx, job); };
  return s;
}

// The task captures a bare `this` and relies on the installed hooks to keep the object alive until
// it has run. The prompt is moved into the closure because the caller's string may be gone by
// then.
void Shortcuts::submit_later(std::string prompt) {
  frame_.spawn([this, prompt = std::move(prompt)] { turns_.submit(prompt, false); });
}

// Only the command word is lower-cased; the arguments keep their case. "/Goal Fix Tests" gives the
// word "goal" and the arguments "Fix Tests".
void Shortcuts::dispatch(const std::string& text) {
  std::string trimmed(str::trim_space(text));
  auto words = str::fields(trimmed);
  // Guards words[0] below against a blank line.
  if (words.empty()) return;
  std::string word = str::to_lower(words[0]);
  // Removes a single slash, so "help" works like "/help". A lone "/" leaves an empty word, which
  // ends in the unknown-shortcut reply.
  if (!word.empty() && word[0] == '/') word.erase(0, 1);
  std::string args(str::after_first_word(trimmed));

  if (word == "new") {
    if (frame_.hooks().new_session) {
      frame_.hooks().new_session();
    } else {
      frame_.chat_print(kAssistantHeader);
      frame_.chat_print("[yellow]/new is unavailable:[-] this interface has no squad picker.\n");
    }
    return;
  }
  // With a name there is nothing to print, only a prompt to submit, so this runs ahead of the
  // assistant header. Without a name the line falls through and gets its usage text from the later
  // branch, under the header.
  if ((word == "create-skill" || word == "update-skill") && !args.empty()) {
    skill(word == "create-skill", args);
    return;
  }
  frame_.chat_print(kAssistantHeader);
  if (word == "help") {
    frame_.chat_print(kShortcutHelp);
  } else if (word == "init") {
    frame_.chat_print("[green]Initializing AGENT.md[-] — the agent will analyze the repo and write the file.\n");
    submit_later(cli::init_prompt());
  } else if (word == "goal") {
    goal(args);
  } else if (word == "learn" || word == "learn-now") {
    learn(word == "learn-now", args);
  } else if (word == "status") {
    status();
  } else if (word == "upload") {
    upload(args);
  } else if (word == "compress") {
    compress();
  } else if (word == "create-skill" || word == "update-skill") {
    skill(word == "create-skill", args);
  } else if (word == "loop" || word == "schedule") {
    handle_schedule(word, args);
  } else {
    frame_.chat_printf("[yellow]Unknown shortcut:[-] /{} (try /help)\n", word);
  }
}

// Empty arguments or a status word show the goal, a clear alias removes it, and other text becomes
// the new condition. A condition that is itself one of those words therefore can't be set from
// here.
void Shortcuts::goal(const std::string& args) {
  const Config& cfg = frame_.config();
  auto cur = frame_.current_session();
  if (!cur) {
    frame_.chat_print("[red]/goal failed:[-] no active session\n");
    return;
  }
  if (!cfg.goal_store) {
    frame_.chat_print("[yellow]Goals are not available.[-]\n");
    return;
  }
  if (args.empty() || goal::is_status_word(args)) {
    auto g = cfg.goal_store->get(cur->id);
    if (!g || g->condition.empty()) {
      frame_.chat_print("[gray]No active goal — set one with /goal <condition>.[-]\n");
    } else if (g->achieved) {
      // The condition is free text, so it is escaped to keep brackets in it from being read as
      // colour markup.
      frame_.chat_printf("[green]◎ goal achieved[-] in {} turn(s), {}: {}\n", g->turns,
                         goal_duration_text(g->duration()), term::escape(g->condition));
    } else {
      std::string s = fmt::format("[aqua]◎ goal active[-] — {}/{} turns, {} elapsed\n  condition: {}\n", g->turns,
                                  goal::max_turns(), goal_duration_text(g->duration()), term::escape(g->condition));
      if (!g->last_reason.empty()) s += fmt::format("  [gray]latest: {}[-]\n", term::escape(g->last_reason));
      frame_.chat_print(s);
    }
    return;
  }
  if (goal::is_clear_alias(args)) {
    frame_.chat_print(cfg.goal_store->clear(cur->id) ? "[green]goal cleared[-]\n" : "[gray]no active goal[-]\n");
    return;
  }
  auto [g, ok] = cfg.goal_store->set(cur->id, args);
  if (!ok) return;
  frame_.chat_printf("[green]◎ goal set[-] — working until: {}\n", term::escape(g.condition));
  // The condition doubles as the first prompt, so work starts at once. It is taken from the stored
  // goal, so the text shown and the text submitted agree.
  submit_later(g.condition);
}

// Both commands first record a curation request with a reason; /learn-now then also emits an event
// to start it. Without a bus the recorded request still stands, and only the immediate start is
// reported as unavailable.
void Shortcuts::learn(bool now, const std::string& args) {
  const Config& cfg = frame_.config();
  const char* name = now ? "/learn-now" : "/learn";
  std::string reason =
      args.empty() ? (now ? "manual /learn-now request from TUI" : "manual /learn request from TUI") : args;
  auto cur = frame_.current_session();
  if (!cur) {
    frame_.chat_printf("[red]{} failed:[-] no active session\n", name);
    return;
  }
  auto done = agent::request_curate_session(logs_dir_of(frame_), cfg.user_id, cur->id, reason);
  if (!done.ok()) {
    frame_.chat_printf("[red]{} failed:[-] {}\n", name, done.error().message());
    return;
  }
  if (!now) {
    frame_.chat_printf("[green]{}[-]\n", *done);
    frame_.chat_print("[gray]Tip:[-] curation runs on session end. Exit TUI with Ctrl-C when ready.\n");
    return;
  }
  if (cfg.bus) {
    // The closure holds its own copies of the bus handle and both ids, so it doesn't depend on the
    // configuration or session after this method returns.
    frame_.spawn([bus = cfg.bus, user = cfg.user_id, id = cur->id] {
      bus->emit(events::kCurateNow, nlohmann::json{{"user_id", user}, {"session_id", id}});
    });
    frame_.chat_printf("[green]{}[-]\n", *done);
    frame_.chat_print("[green]Triggered curation now.[-] Check trace/logs for curator completion.\n");
  } else {
    frame_.chat_printf("[green]{}[-]\n", *done);
    frame_.chat_print("[yellow]Immediate curation unavailable:[-] event bus not configured.\n");
  }
}

// Unlike most handlers this one also works without a session, showing "none" in its place.
void Shortcuts::status() {
  const Config& cfg = frame_.config();
  std::string s = fmt::format("Session status:\n  app: [aqua]{}[-]\n  user: [aqua]{}[-]\n", cfg.app_name, cfg.user_id);
  if (auto cur = frame_.current_session()) {
    s += fmt::format("  session: [aqua]{}[-]  squad: [aqua]{}[-]\n", cur->id,
                     cur->squad.empty() ? "system" : cur->squad);
    s += fmt::format("  curation_requested: [aqua]{}[-]\n",
                     agent::curate_session_requested_by_ids(cfg.user_id, cur->id));
  } else {
    s += "  session: [yellow]none[-]\n";
  }
  s += fmt::format("  event_bus_configured: [aqua]{}[-]\n", cfg.bus != nullptr);
  frame_.chat_print(s);
}

// The whole rest of the line is the path, so a name with spaces needs no quotes; quotes typed
// around it would count as part of the name.
void Shortcuts::upload(const std::string& args) {
  if (args.empty()) {
    frame_.chat_print("[yellow]Usage:[-] /upload <path>\n");
    return;
  }
  auto cur = frame_.current_session();
  if (!cur) {
    frame_.chat_print("[red]/upload failed:[-] no active session\n");
    return;
  }
  auto copy = stage_upload_file(logs_dir_of(frame_), cur->id, args);
  if (!copy.ok()) {
    frame_.chat_printf("[red]/upload failed:[-] {}\n", copy.error().message());
    return;
  }
  frame_.chat_printf("[green]uploaded[-] {}\n", *copy);
  frame_.chat_print("[gray]Reference it in your next prompt — the agent's fs tools can read it directly.[-]\n");
}

// Nothing is compressed here: the method emits an event naming the user and session. Its success
// line says that the request was handed to a task, not that compression has finished.
void Shortcuts::compress() {
  const Config& cfg = frame_.config();
  if (!cfg.bus) {
    frame_.chat_print("[yellow]Context compression unavailable:[-] event bus not configured.\n");
    return;
  }
  auto cur = frame_.current_session();
  if (!cur) {
    frame_.chat_print("[yellow]No active session.[-]\n");
    return;
  }
  frame_.spawn([bus = cfg.bus, user = cfg.user_id, id = cur->id] {
    bus->emit(events::kCompressNow, nlohmann::json{{"user_id", user}, {"session_id", id}});
  });
  frame_.chat_print("[green]Context compression triggered.[-] It will run before the next model call.\n");
}

// Creates no skill itself; it words a request that the agent carries out in a normal turn.
void Shortcuts::skill(bool create, const std::string& args) {
  if (args.empty()) {
    if (create) {
      frame_.chat_print("[yellow]Usage:[-] /create-skill <name>\n  Example: /create-skill k8s-triage\n");
    } else {
      frame_.chat_print("[yellow]Usage:[-] /update-skill <name>\n");
    }
    return;
  }
  submit_later(create ? fmt::format("Create a new skill called {}. Load the skill-creator skill and guide me through "
                                    "defining it interactively.",
                                    str::quote(args))
                      : fmt::format("Update the skill {}. Load the skill-creator skill and help me revise it.",
                                    str::quote(args)));
}

// Subcommands are tried first, and what matches none is read as a new job. "/loop 30m check the
// build" has the subcommand "30m", which matches nothing, so the text goes on to be split into a
// spec and a prompt.
void Shortcuts::handle_schedule(const std::string& word, const std::string& args) {
  const auto& sched = frame_.config().scheduler;
  if (!sched) {
    frame_.chat_print("[yellow]Scheduling is unavailable in this mode.[-]\n");
    return;
  }
  auto cur = frame_.current_session();
  std::string sid = cur ? cur->id : "";
  std::string sub = first_word_lower(args);
  if (sub.empty()) sub = "list";
  std::string id(str::after_first_word(args));
  if (word == "loop") {
    // With no session sid is empty, which print_jobs takes as any session, so the loops of all
    // sessions are listed.
    if (sub == "list") return print_jobs(scheduler::kKindLoop, sid);
    if (sub == "stop" || sub == "off") {
      frame_.chat_printf("[green]Stopped {} loop(s).[-]\n", sched->remove_loops_for_session(sid));
      return;
    }
  } else {
    // Both filters are empty, so loops appear in this list as well.
    if (sub == "list") return print_jobs("", "");
    if (sub == "remove") {
      // There are three outcomes: an error, true for a job that was removed, and false when no job
      // has that id.
      auto removed = sched->remove(id);
      if (!removed.ok()) {
        frame_.chat_printf("[red]{}[-]\n", term::escape(removed.error().message()));
      } else if (*removed) {
        frame_.chat_printf("[green]Removed {}.[-]\n", term::escape(id));
      } else {
        frame_.chat_printf("[yellow]No schedule {}.[-]\n", term::escape(str::quote(id)));
      }
      return;
    }
    if (sub == "run") {
      // Said before the delivery starts, so that the job's own lines follow.
      if (!sched->run_now(id, [&] { frame_.chat_printf("[green]Running {} now.[-]\n", term::escape(id)); })) {
        frame_.chat_printf("[yellow]No schedule {} (or already running).[-]\n", term::escape(str::quote(id)));
      }
      return;
    }
  }
  // Tested only after the subcommands, so "/loop list" works without a session. A loop is tied to
  // the session that made it, while a schedule needs none.
  if (word == "loop" && sid.empty()) {
    frame_.chat_print("[red]No active session for the loop — create one first.[-]\n");
    return;
  }
  auto [spec_text, prompt] = scheduler::split_spec_prompt(args);
  if (spec_text.empty() || prompt.empty()) {
    frame_.chat_printf(
        "[yellow]Usage:[-] /{} <spec> <prompt>  (spec: 30m, \"in 90m\", \"at 09:00\", \"0 9 * * 1-5\")\n", word);
    return;
  }
  auto spec = scheduler::parse_spec(spec_text, now());
  if (!spec.ok()) {
    frame_.chat_printf("[red]{}[-]\n", term::escape(spec.error().message()));
    return;
  }
  scheduler::Job job;
  job.kind = word == "loop" ? scheduler::kKindLoop : scheduler::kKindSchedule;
  // A schedule keeps the default session_id; free_for lets it run in whichever session is shown.
  if (word == "loop") job.session_id = sid;
  job.prompt = prompt;
  // The spec is kept as typed beside its parsed values, because the job list and the delivery line
  // show it to the user.
  job.spec = spec_text;
  job.interval = spec->interval;
  job.cron = spec->cron;
  job.at = spec->at;
  job.user_id = frame_.config().user_id;
  auto added = sched->add(std::move(job));
  if (!added.ok()) {
    frame_.chat_printf("[red]{}[-]\n", term::escape(added.error().message()));
    return;
  }
  // The id and next run are read from the job that add returned, as the local one has been moved
  // from.
  frame_.chat_printf("[green]{} scheduled[-] (id={}, next {}).\n", word, term::escape(added->id),
                     clock_text(added->next_run));
}

// Reads the scheduler without a null test, so callers must have made sure there is one, as
// handle_schedule does. A job has to pass both filters to be listed.
void Shortcuts::print_jobs(std::string_view kind, std::string_view session) {
  std::string out;
  for (const auto& j : frame_.config().scheduler->list()) {
    if (!kind.empty() && j.kind != kind) continue;
    if (!session.empty() && j.session_id != session) continue;
    // "[on[]" shows the state word between literal brackets.
    out += fmt::format("  [aqua]{}[-]  {}  {}  [{}[] next {} — {}\n", term::escape(j.id), j.kind, term::escape(j.spec),
                       j.enabled ? "on" : "off", clock_text(j.next_run), term::escape(scheduler::first_line(j.prompt)));
  }
  frame_.chat_print(out.empty() ? "  [gray](none)[-]\n" : out);
}

// The answer holds only for the moment it is given, so deliver asks and submits under the same
// lock.
bool Shortcuts::free_for(const scheduler::Job& job) {
  if (!frame_.ui_running() || frame_.busy().load()) return false;
  auto cur = frame_.current_session();
  if (!cur) return false;
  return job.kind != scheduler::kKindLoop || cur->id == job.session_id;
}

// Blocks its task until the job is submitted, cancelled or dropped. The lock covers the test and
// the submit but not the sleep, so several runs can wait side by side, with no fixed order among
// them.
void Shortcuts::deliver(const Context& ctx, const scheduler::Job& job) {
  const auto& sched = frame_.config().scheduler;
  // Without a scheduler the answer is false, so a repeating run that finds the interface busy is
  // then dropped instead of waiting.
  auto exists = [&] {
    if (!sched) return false;
    for (const auto& j : sched->list())
      if (j.id == job.id) return true;
    return false;
  };
  // The scheduler itself removes only a one-time job, once it is handed
  // out; a repeating job that is no longer listed was stopped or removed,
  // and its waiting run is dropped.
  const bool repeating = job.recurring();
  for (;;) {
    // Tested before the interface is, so a run cancelled while waiting isn't submitted even if the
    // interface has just become free.
    if (ctx.done()) return;
    {
      // Without the lock two due jobs could both find the interface free and both submit a prompt.
      std::lock_guard lk(deliver_mu_);
      if (free_for(job)) {
        frame_.chat_printf("\n[gray]⏰ {} ({}):[-] {}\n", job.kind, term::escape(job.spec),
                           term::escape(scheduler::first_line(job.prompt)));
        // The submit path marks the interface busy before it returns when
        // the prompt starts a turn, so the next waiting run keeps waiting.
        turns_.submit(job.prompt, false);
        return;
      }
    }
    // Asked outside the lock, so walking the job list doesn't hold up other deliveries. A one-time
    // job skips the test, since its absence from the list is normal.
    if (repeating && !exists()) return;
    // A false result means the context ended during the wait, and the run ends with it.
    if (!ctx.sleep_for(kDeliveryPoll)) return;
  }
}

}  // namespace ruvak::tui
