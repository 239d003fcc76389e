#include "cmd/cli/cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <fmt/core.h>

#include "agent/manager.hpp"
#include "agent/tool_outcome.hpp"
#include "base/fs.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "base/ticker.hpp"
#include "cmd/cli/terminal_input.hpp"
#include "internal/agentmd/agentmd.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/askuser/terminal.hpp"
#include "internal/bg/bg.hpp"
#include "internal/fileref/fileref.hpp"
#include "internal/steer/steer.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/runner.hpp"

namespace ruvak::cli {

namespace {

// The built-in prompt behind "/init": explore the project and write AGENT.md.
constexpr const char* kInitPrompt =
    R"(Explore this project and write its project memory file, AGENT.md, at the repository root. If an AGENT.md already exists there, update it instead: keep everything that is still accurate, correct what has drifted, and add what is missing.

How to explore:
- Use your file-system tools. Start with the overview files (README and similar), then the manifests and lock files (package, module or build manifests), the build, test, lint and formatting configuration, CI workflows, and the configuration files the project reads at run time.
- Sample the contents: look at the main source directories, the entry points, a few representative modules and their tests, so that what you write describes the code as it is, not as the README says it was.

What AGENT.md contains (only the sections that apply to this project, in this order):
1. A short self-maintenance rule at the very top: agents that change the project must update AGENT.md in the same change whenever it stops matching the project.
2. A one-line description of what the project is.
3. Commands and workflows: how to set up, build, run, test (a single test too), lint and format, each as the exact command.
4. Structure: the top-level layout and where the important pieces live.
5. Conventions: naming, error handling, logging, testing style and other rules the code follows.
6. Pitfalls: the non-obvious things that trip newcomers up.

Rules for the content:
- Confirm every literal (command, path, file name, configuration key, script name) against the file that defines it before you write it down. Never invent anything.
- When you list a set (scripts, packages, directories, environment variables), list it completely or say clearly that it is a selection.
- Leave out values that drift, such as version numbers, counts of files or tests, and dates.
- State general rules before their exceptions.
- Keep it concise: it is read at the start of every session.

Review:
- When a sub-agent named "agentmd_reviewer" is available, ask it to review the document. Otherwise review it yourself as a newcomer to the project would, checking every claim against the files.
- Apply every blocker and should-fix finding, then review again. Repeat until no blocker is left.

Finally, summarise what you wrote and what the review changed.)";

constexpr const char* kDim = "\33[2m";
constexpr const char* kReset = "\33[0m";
constexpr const char* kFailed = "\33[31m";

Error with_prefix(const char* p, const Error& e) { return Error::wrap(p, e); }

struct Printed {
  std::string text;
  Status err;
  // The run ended because a tool ended the agent's turn (no model answer
  // follows the tool's result by design).
  bool ended_by_tool = false;
};

// Standard output of one turn: the pieces that the hops print are kept apart
// as the turn's text joins them.
class TurnOutput {
 public:
  explicit TurnOutput(const Config& cfg) : cfg_(cfg) {}
  // Starts a new piece (a hop's answer): its first text is separated from
  // what earlier pieces printed.
  void start_piece() { piece_started_ = false; }
  void print(std::string_view text) {
    if (text.empty()) return;
    if (!piece_started_) {
      cfg_.out(agent::piece_separator(printed_tail_));
      piece_started_ = true;
    }
    cfg_.out(str::visible(text));
    printed_tail_ += text.substr(text.size() > 2 ? text.size() - 2 : 0);
    if (printed_tail_.size() > 2) printed_tail_.erase(0, printed_tail_.size() - 2);
  }

 private:
  const Config& cfg_;
  bool piece_started_ = false;
  std::string printed_tail_;  // the last bytes printed, enough to choose a separator
};

// Prints (or holds back) the text of a squad's events and, in interactive
// mode, its tool traces. Text from models and tools reaches the terminal
// with its control characters made visible, so no answer can rewrite what
// is on the screen.
class EventPrinter {
 public:
  EventPrinter(const Context& ctx, const Config& cfg, TurnOutput& out, bool interactive, bool hold_back)
      : ctx_(ctx), cfg_(cfg), out_(out), interactive_(interactive), hold_back_(hold_back) {}

  bool on_event(const runtime::Event& ev) {
    // Notes the runtime adds for the model are not part of the answer.
    if (ev.author == runtime::kUserAuthor) return true;
    if (!ev.partial) {
      if (!ev.error_code.empty() || !ev.error_message.empty()) {
        std::string what = ev.error_code.empty() ? "model stopped" : fmt::format("model stopped ({})", ev.error_code);
        stopped_ = Error(ev.error_message.empty() ? what : fmt::format("{}: {}", what, ev.error_message));
      } else {
        stopped_.reset();
      }
    }
    // An answer cut off at the output limit that the runtime asks for again
    // (its failure cleared): the new answer stands in for it, so the cut text
    // is neither printed nor kept.
    if (!ev.partial && ev.finish_reason == genai::kFinishMaxTokens && ev.error_code.empty() &&
        ev.error_message.empty()) {
      return true;
    }
    if (!ev.content) return true;
    if (!ev.partial) ended_by_tool_ = ev.actions.skip_summarization && !ev.function_responses().empty();
    // Each whole answer of the model is its own piece ("Let me look." and,
    // after a tool call, "Found it." stay apart); streamed pieces of one
    // answer follow each other directly.
    bool first_text = !continues_;
    continues_ = ev.partial;
    for (const auto& p : ev.content->parts) {
      if (!p.text.empty()) {
        if (first_text) {
          first_text = false;
          text_ += agent::piece_separator(text_);
          if (!hold_back_) out_.start_piece();
        }
        if (!hold_back_) out_.print(p.text);
        text_ += p.text;
      } else if (p.function_call) {
        if (interactive_)
          cfg_.err(fmt::format("\n{}\xE2\x86\x92 {}{}\n", kDim, str::visible(p.function_call->name), kReset));
      } else if (p.function_response) {
        // A failed, refused or cancelled call is never shown as done.
        if (interactive_ && agent::tool_result_failed(p.function_response->response, ctx_.done())) {
          cfg_.err(
              fmt::format("{}{} {}{}\n", kFailed, agent::kFailedMark, str::visible(p.function_response->name), kReset));
        } else if (interactive_) {
          cfg_.err(fmt::format("{}\xE2\x9C\x93 {}{}\n", kDim, str::visible(p.function_response->name), kReset));
        }
      }
    }
    return true;
  }

  Printed finish(const Context& ctx, const Status& run_status) {
    if (!run_status.ok()) {
      const Error& e = run_status.error();
      if (e.is(ErrorKind::Cancelled) || (ctx.done() && e.is(ErrorKind::DeadlineExceeded))) {
        cfg_.err("\n(cancelled)\n");
        return Printed{text_, {}};
      }
      return Printed{text_, with_prefix("run", e)};
    }
    // The model's answer ended with a failure it reported (a block, a filter,
    // a cut-off answer): the turn fails with what it said.
    if (stopped_) return Printed{text_, with_prefix("run", *stopped_)};
    return Printed{text_, {}, ended_by_tool_};
  }

 private:
  const Context& ctx_;
  const Config& cfg_;
  TurnOutput& out_;
  bool interactive_;
  bool hold_back_;
  std::string text_;
  bool continues_ = false;  // the last event was a streamed piece
  std::optional<Error> stopped_;
  bool ended_by_tool_ = false;  // the last whole event was a tool result that ended the turn
};

Printed run_squad(const Context& ctx, const runtime::Runner& runner, const Config& cfg, TurnOutput& out,
                  const std::vector<genai::Part>& parts, bool interactive, bool hold_back) {
  genai::Content msg;
  msg.role = "user";
  msg.parts = parts;
  if (!hold_back) out.start_piece();
  EventPrinter printer(ctx, cfg, out, interactive, hold_back);
  Status st = runner.run(ctx, cfg.user_id, cfg.session_id, msg, runtime::RunConfig{},
                         [&](const runtime::Event& ev) { return printer.on_event(ev); });
  return printer.finish(ctx, st);
}

Status run_one_shot(const Context& ctx, const std::string& prompt, const Config& cfg) {
  std::string trimmed(str::trim_space(prompt));
  if (!trimmed.empty() && trimmed[0] == '#') {
    auto p = agentmd::append_memory("", prompt);
    if (!p.ok()) return p.error();
    cfg.out(fmt::format("saved to {}\n", *p));
    return {};
  }
  std::string turn_prompt = str::ascii_lower(trimmed) == "/init" ? std::string(init_prompt()) : prompt;
  auto [tctx, stop] = with_signal_cancel(ctx);
  TurnResult r = run_turn(tctx, turn_prompt, false, cfg.squad, cfg);
  const bool interrupted = tctx.done();
  stop();
  if (!r.err.ok()) return r.err;
  // A turn that ends with no answer fails the run and says why, unless the
  // user cancelled it or a tool that ends the turn gave what it shows (the
  // budget's last refusal and a hand-back to the router end the turn as
  // tools too, but they are no answer).
  if (interrupted || !str::trim_space(r.text).empty()) return {};
  if (r.budget_stopped) return Error("the turn budget stopped this turn before an answer was written");
  if (r.hop_limit) {
    return Error(fmt::format("routing stopped after {} hops before an answer was written", agent::kMaxRoutingHops));
  }
  if (r.ended_by_tool) return {};
  return Error("the model returned an empty answer");
}

// Signal watching: the handlers write the signal's number to a self-pipe,
// which the ticker's thread watches while a turn runs.
std::mutex g_sig_mu;
int g_sig_pipe[2] = {-1, -1};
// The signal that cancelled the turn watched last (0: none), and the one
// the process is to end by once its shutdown ran (0: none).
std::atomic<int> g_turn_signal{0};
std::atomic<int> g_ending_signal{0};

void on_signal(int sig) {
  int saved = errno;
  if (g_sig_pipe[1] >= 0) {
    char c = static_cast<char>(sig);
    (void)!::write(g_sig_pipe[1], &c, 1);
  }
  errno = saved;
}

void set_watched_signals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A terminal that goes away ends the turn as an interrupt does, so that
  // the turn's commands end with it.
  ::sigaction(SIGHUP, &sa, nullptr);
}

// Drops every signal byte waiting in the pipe.
void forget_signals(int fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

// One with_signal_cancel call: the turn's cancel and what a repeat does.
struct SignalWatch {
  CancelFn cancel;
  SecondSignal second = SecondSignal::EndProcess;
  std::atomic<bool> cancelled{false};
  ticker::Handle handle;

  // On the ticker's thread: the signals that arrived, one byte each.
  void on_ready(int fd) {
    for (;;) {
      char c;
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      if (!cancelled.exchange(true)) {
        g_turn_signal.store(static_cast<unsigned char>(c));
        cancel();
        continue;
      }
      // The user insists: nothing waits for the commands' grace any more.
      if (second == SecondSignal::KillCommands) {
        proc::kill_ended();
        continue;
      }
      // The process ends, so its servers go too.
      proc::kill_all();
      std::lock_guard<std::mutex> l(g_sig_mu);
      set_watched_signals(SIG_DFL);
      ::raise(static_cast<unsigned char>(c));
    }
  }
};

}  // namespace

const char* init_prompt() { return kInitPrompt; }

int turn_cancelled_by() { return g_turn_signal.load(); }

void end_by_signal_after_shutdown(int sig) { g_ending_signal.store(sig); }

int ending_signal() { return g_ending_signal.load(); }

void end_by_signal(int sig) {
  proc::kill_all();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  {
    std::lock_guard<std::mutex> l(g_sig_mu);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // the signal's default action did not end the process
}

std::pair<Context, std::function<void()>> with_signal_cancel(const Context& parent, SecondSignal second) {
  auto [ctx, cancel] = with_cancel(parent);
  std::unique_lock<std::mutex> l(g_sig_mu);
  if (g_sig_pipe[0] < 0) {
    if (::pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return {ctx, cancel};
  }
  // A signal of an earlier turn (a second interrupt while that turn ended)
  // is not this turn's.
  forget_signals(g_sig_pipe[0]);
  g_turn_signal.store(0);
  set_watched_signals(on_signal);
  l.unlock();
  auto watch = std::make_shared<SignalWatch>();
  watch->cancel = cancel;
  watch->second = second;
  const int rfd = g_sig_pipe[0];
  // The watch refers to itself only weakly: the handle inside it is reset by stop().
  watch->handle = ticker::when_readable(Context(), rfd, [weak = std::weak_ptr<SignalWatch>(watch), rfd] {
    if (auto w = weak.lock()) w->on_ready(rfd);
  });
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto stop = [watch, stopped, cancel = cancel]() {
    if (stopped->exchange(true)) return;
    {
      std::lock_guard<std::mutex> restore_lock(g_sig_mu);
      set_watched_signals(SIG_DFL);
    }
    watch->handle.reset();
    cancel();
  };
  return {ctx, stop};
}

TurnResult run_turn(const Context& ctx_in, const std::string& prompt, bool interactive, const std::string& squad,
                    const Config& cfg) {
  Context ctx = ctx_in;
  if (!cfg.session_id.empty()) ctx = steer::with_steer_session(ctx, cfg.session_id);

  std::vector<genai::Part> parts{genai::Part::from_text(prompt)};
  std::string refs = fileref::context(prompt, "");
  // Its own paragraph: providers may join the parts of one message.
  if (!refs.empty()) parts.push_back(genai::Part::from_text("\n\n" + refs));
  if (cfg.bg_queues) {
    auto waiting = cfg.bg_queues->queue_for(cfg.user_id, cfg.session_id)->drain();
    if (!waiting.empty()) parts.push_back(genai::Part::from_text("\n\n" + bg::format_batch(waiting)));
  }
  std::vector<genai::Part> router_parts{genai::Part::from_text(prompt)};

  TurnResult out;
  TurnOutput printed(cfg);
  if (cfg.manager) {
    std::string router = cfg.manager->router_squad();
    auto manager = cfg.manager;
    bool ended_by_tool = false;  // the last squad run ended by a tool that ends the turn
    agent::HopRunner run_hop = [&cfg, &printed, interactive, router, manager, &ended_by_tool](
                                   const Context& hctx, const agent::SquadInstance& sq, const std::string& name,
                                   const std::vector<genai::Part>& hop_parts) -> agent::HopResult {
      if (router.empty() || router != name) {
        auto p = run_squad(hctx, *sq.runner, cfg, printed, hop_parts, interactive, false);
        ended_by_tool = p.ended_by_tool;
        return agent::HopResult{p.text, p.err};
      }
      ended_by_tool = false;
      // A router hop: its words are held back until it is clear it did not route.
      auto p = run_squad(hctx, *sq.runner, cfg, printed, hop_parts, interactive, true);
      if (!p.err.ok()) return agent::HopResult{p.text, p.err};
      if (manager->pending_route(cfg.session_id)) return agent::HopResult{"", {}};
      auto [text, correction] = manager->resolve_router_hop_text(cfg.session_id, p.text, true);
      if (correction) {
        if (interactive) {
          cfg.err(
              "\n\033[2m\xE2\x94\x80\xE2\x94\x80 router wrote its call as text; retrying hop "
              "\xE2\x94\x80\xE2\x94\x80\033[0m\n");
        }
        std::vector<genai::Part> retry = hop_parts;
        retry.push_back(*correction);
        auto p2 = run_squad(hctx, *sq.runner, cfg, printed, retry, interactive, true);
        if (!p2.err.ok()) return agent::HopResult{p2.text, p2.err};
        if (manager->pending_route(cfg.session_id)) return agent::HopResult{"", {}};
        text = manager->resolve_router_hop_text(cfg.session_id, p2.text, false).first;
      }
      if (manager->pending_route(cfg.session_id)) return agent::HopResult{"", {}};
      if (!str::trim_space(text).empty()) {
        printed.start_piece();
        printed.print(text);
      }
      return agent::HopResult{text, {}};
    };
    agent::RouteCallback on_routed = [&cfg, interactive](const std::string&, const std::string& to,
                                                         const std::string&) {
      if (interactive) {
        cfg.err(fmt::format("\n\33[2m\xE2\x94\x80\xE2\x94\x80 routed to {} squad \xE2\x94\x80\xE2\x94\x80\33[0m\n",
                            str::visible(to)));
      }
    };
    auto turn =
        cfg.manager->run_with_routing(ctx, cfg.user_id, cfg.session_id, squad, parts, router_parts, run_hop, on_routed);
    out.squad = turn.squad;
    out.text = turn.text;
    out.err = turn.err;
    out.hop_limit = turn.hop_limit;
    out.budget_stopped = turn.budget_stopped;
    out.ended_by_tool = ended_by_tool;
    if (turn.budget_stopped) {
      cfg.err(fmt::format("\n{}(the turn budget stopped this turn: no further tool calls were run){}\n", kDim, kReset));
    }
    if (turn.hop_limit) {
      cfg.err(fmt::format("\n{}(routing stopped after {} hops; the next turn starts at the {} squad){}\n", kDim,
                          agent::kMaxRoutingHops, str::visible(turn.squad), kReset));
    }
  } else if (cfg.runner) {
    auto p = run_squad(ctx, *cfg.runner, cfg, printed, parts, false, false);
    out.squad = squad;
    out.text = p.text;
    out.err = p.err;
    out.ended_by_tool = p.ended_by_tool;
  } else {
    out.err = Error("cli: Runner required");
  }
  if (!str::trim_space(out.text).empty()) cfg.out("\n");
  return out;
}

Status run(const Context& ctx, Config cfg) {
  if (!cfg.runner && !cfg.manager) return Error("cli: Runner required");
  if (cfg.user_id.empty()) cfg.user_id = "user";
  if (cfg.session_id.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    cfg.session_id = fmt::format("cli-{}", secs.count());
  }
  if (cfg.app_name.empty()) cfg.app_name = "ruvak";
  if (!cfg.out) cfg.out = [](std::string_view s) { (void)fs::write_all(STDOUT_FILENO, s, "stdout"); };
  if (!cfg.err) cfg.err = [](std::string_view s) { secrets::write_stderr(s); };
  int in_fd = cfg.stdin_fd >= 0 ? cfg.stdin_fd : STDIN_FILENO;
  if (cfg.input && cfg.prompt.empty()) {
    if (cfg.ask_user_registry) askuser::install_line_asker(cfg.ask_user_registry.get(), cfg.input, STDERR_FILENO);
    return run_repl(ctx, cfg);
  }
  if (cfg.ask_user_registry) {
    if (cfg.stdin_fd >= 0) {
      askuser::install_terminal_asker(cfg.ask_user_registry.get(), in_fd, STDERR_FILENO);
    } else {
      askuser::install_stdin_asker(cfg.ask_user_registry.get());
    }
  }
  std::string prompt = cfg.prompt;
  if (prompt.empty()) {
    if (cfg.stdin_fd < 0 && ::isatty(STDIN_FILENO)) {
      return Error("interactive mode needs its terminal input: pass a prompt (ruvak \"...\") or pipe one in");
    }
    RUVAK_ASSIGN(std::string all, fs::read_all(in_fd, "stdin"));
    prompt = std::string(str::trim_space(all));
    if (prompt.empty()) return Error("no prompt provided (pass an argument or pipe input)");
  }
  return run_one_shot(ctx, prompt, cfg);
}

}  // namespace ruvak::cli
