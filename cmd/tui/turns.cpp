/*
 * Dispatches submitted text and runs the turns that come of it. submit() sorts a line into a slash
 * command, a shell line, a memory note, a steering note or a new turn, and the frame's busy flag,
 * taken by compare-exchange, keeps a second turn loop from starting beside the first. The loop
 * sends its message through the manager's routing, which calls back into a hop function that
 * gathers runner events into a Hop and flushes the text to the chat. After each pass the exchange
 * is stored, and leftover steering notes or an unmet goal supply the next pass's text. A
 * destructor prints the usage line and gives the busy flag back on every way out.
 */
#include "cmd/tui/turns.hpp"

#include <nlohmann/json.hpp>

#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/tool_outcome.hpp"
#include "base/strings.hpp"
#include "cmd/tui/clean.hpp"
#include "cmd/tui/frame.hpp"
#include "internal/agentmd/agentmd.hpp"
#include "internal/bg/bg.hpp"
#include "internal/fileref/fileref.hpp"
#include "internal/goal/goal.hpp"
#include "internal/sessions/sessions.hpp"
#include "internal/steer/steer.hpp"
#include "internal/tools/bash.hpp"
#include "platform/runtime/runner.hpp"

namespace ruvak::tui {

namespace {

constexpr size_t kArgValueMax = 60;
// Goes between the turn's own text and the notes the model took in during it, in the stored user
// text; the chat does not show it.
constexpr char kSentWhileWorking[] = "\n\n[Sent while working]\n";
// Deadline of the context given to the goal judge: the frame stays busy while its answer is
// awaited.
constexpr auto kJudgeTimeout = std::chrono::seconds(30);

// A string is taken raw because dump() would add quotes; other values are shown as JSON, so a list
// of 1 and 2 reads [1,2].
std::string value_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Null, a scalar or a list gives "" just as an empty object does. Keys come out sorted, since
// nlohmann's default object is an ordered map: path and n print as "(n=3, path=a.txt)".
std::string short_args(const nlohmann::json& args) {
  if (!args.is_object() || args.empty()) return "";
  std::vector<std::string> items;
  for (const auto& [k, v] : args.items()) {
    std::string s = value_text(v);
    if (s.size() > kArgValueMax) s = s.substr(0, kArgValueMax - 3) + "...";
    items.push_back(fmt::format("{}={}", k, s));
  }
  return "(" + str::join(items, ", ") + ")";
}

// The prompt count includes both cache counts, so the cost splits it into three parts with a rate
// each. At 3, 0.3, 3.75 and 15 per million, a prompt of 1,000,000 with 200,000 cached and 100,000
// created, plus 500,000 output, costs 2.10 + 0.06 + 0.375 + 7.50 = 10.035.
std::optional<double> total_cost_dollars(int64_t prompt, int64_t cached, int64_t cache_create, int64_t output,
                                         const Config& cfg) {
  double in = cfg.input_token_price_per_million, out = cfg.output_token_price_per_million;
  if (!(in > 0) || !(out > 0)) return std::nullopt;
  // A cache price of zero or less counts as not set and falls back to the input price, so cached
  // tokens are then charged like any others.
  double cached_rate = cfg.cached_input_token_price_per_million > 0 ? cfg.cached_input_token_price_per_million : in;
  double create_rate = cfg.cache_creation_token_price_per_million > 0 ? cfg.cache_creation_token_price_per_million : in;
  int64_t uncached = prompt - cached - cache_create;
  // Counts that do not add up must not lower the cost: a prompt of 10 with 20 cached gives -10
  // here, which becomes 0.
  if (uncached < 0) uncached = 0;
  double cost = static_cast<double>(cached) * cached_rate / 1e6;
  cost += static_cast<double>(uncached) * in / 1e6;
  cost += static_cast<double>(cache_create) * create_rate / 1e6;
  cost += static_cast<double>(output) * out / 1e6;
  return cost;
}

// The total is prompt plus output; the cache counts are left out of it because they are already
// part of the prompt.
std::string build_turn_usage_text(int64_t prompt, int64_t cached, int64_t cache_create, int64_t output,
                                  const Config& cfg) {
  std::string s = fmt::format("[gray]turn usage[-] in/out/total: [yellow]{}[-]/[yellow]{}[-]/[yellow]{}[-]", prompt,
                              output, prompt + output);
  if (cached > 0 || cache_create > 0) s += fmt::format(" [gray](cache r/w: {}/{})[-]", cached, cache_create);
  // Without both prices the line ends after the counts. Six decimals keep small turns visible: 10
  // in and 5 out at 3 and 15 per million show $0.000105.
  if (auto c = total_cost_dollars(prompt, cached, cache_create, output, cfg))
    s += fmt::format("   [green]${:.6f}[-]", *c);
  return s;
}

// Each hook holds a shared pointer to the object, while the object holds the frame by reference,
// so a caller that keeps the result must drop it before the frame goes.
std::shared_ptr<Turns> Turns::install(Frame& frame) {
  auto t = std::make_shared<Turns>(frame);
  frame.hooks().submit = [t](const std::string& text, bool pasted) { t->submit(text, true, pasted); };
  frame.hooks().replay_turn = [t](const sessions::ConversationTurn& turn) { t->replay_turn(turn); };
  return t;
}

void Turns::notice(std::string text) {
  if (frame_.app().on_ui_thread()) {
    // The task owns the text, because this call may return before the task prints it.
    frame_.spawn([this, text = std::move(text)] { frame_.chat_print(text); });
  } else {
    frame_.chat_print(text);
  }
}

void Turns::clear_input() {
  if (frame_.app().on_ui_thread()) {
    frame_.input().set_text("");
  } else {
    frame_.app().update_draw([this] { frame_.input().set_text(""); });
  }
}

// Tests run in a fixed order: blank, slash, shell or note, steering, then what a new turn needs.
// The field is cleared on the paths that take the text, so a line refused for want of a session, a
// runner or an unarchived state stays there to be sent again.
void Turns::submit(const std::string& raw, bool typed, bool pasted) {
  // The trimmed copy decides what the line is and is what notices show; the model gets the cleaned
  // text with its outer white space.
  std::string cleaned = sanitize_input_text(raw);
  std::string trimmed(str::trim_space(cleaned));
  if (trimmed.empty()) return;
  const Config& cfg = frame_.config();

  // A paste is a message whatever it begins with: only a typed line is a
  // command, a shell line or a memory note.
  if (trimmed[0] == '/' && !pasted) {
    if (typed) clear_input();
    // The field is cleared before this test, so a slash line disappears from it even while no
    // handler is set.
    if (slash_command) frame_.spawn([this, cleaned] { slash_command(cleaned); });
    return;
  }
  if ((trimmed[0] == '!' || trimmed[0] == '#') && !pasted) {
    // A marker with nothing after it, such as "!  ", clears the field and starts no task.
    std::string rest(str::trim_space(std::string_view(trimmed).substr(1)));
    if (typed) clear_input();
    if (rest.empty()) return;
    auto cur = frame_.current_session();
    // The id is fixed now, so changing sessions before the task runs does not move the line to
    // another one. These lines are handled before the busy test and therefore run during a turn
    // too.
    std::string id = cur ? cur->id : "";
    if (trimmed[0] == '!') {
      frame_.spawn([this, rest, id] { run_shell_line(rest, id); });
    } else {
      frame_.spawn([this, rest, id] { save_memory_note(rest, id); });
    }
    return;
  }

  // Without a session or a store nothing is queued, and the typed text stays in the field.
  auto steer = [&] {
    auto cur = frame_.current_session();
    if (!cur || !cfg.steer_store) return;
    cfg.steer_store->enqueue(cur->id, cleaned);
    if (typed) clear_input();
    notice(fmt::format("\n[gray]↳ steering queued:[-] {}\n", term::escape(trimmed)));
  };
  // Comes before the session checks, so a line sent during a turn becomes a note without asking
  // whether the session is archived or has a runner.
  if (frame_.busy().load()) {
    steer();
    return;
  }
  auto cur = frame_.current_session();
  if (!cur) {
    notice("\n[red]No active session — press 'n' on the Sessions pane to create one.[-]\n");
    return;
  }
  // A session the registry has no record of passes; a record must exist and be marked archived to
  // refuse.
  if (auto rec = cfg.sessions->get(cur->id); rec && rec->archived) {
    notice(
        "\n[yellow]Session is archived — open the Archived pane (Ctrl-A) and press 'u' to unarchive before "
        "continuing.[-]\n");
    return;
  }
  // The refusals come before the busy flag is taken, so none of them has to give it back.
  auto squad = cfg.manager->lookup_squad(cur->id, cur->squad);
  if (!squad || !squad->runner) {
    notice(fmt::format("\n[red]No runner for session {} (squad {}).[-]\n", cur->id, cur->squad));
    return;
  }
  // Another caller may have started a turn since the test above: the line
  // then steers that turn.
  bool expected = false;
  if (!frame_.busy().compare_exchange_strong(expected, true)) {
    steer();
    return;
  }
  if (typed) clear_input();
  // From here the turn loop owns the busy flag, and its Finish object releases it.
  frame_.spawn([this, cur, cleaned] { run_turn_loop(cur, cleaned); });
}

void Turns::run_shell_line(const std::string& command, const std::string& session) {
  frame_.chat_printf("\n[::b]you[::-]\n\n[teal]![-]{}\n", term::escape(command));
  auto [output, dir] = tools::run_bash_interactive(frame_.context(), command, frame_.session_work_dir(session), 0);
  // Keeps the directory the command ended in, so that "!cd sub" followed by "!pwd" prints the sub
  // directory. It is stored before the result is printed, so whoever sees the output can rely on
  // it.
  frame_.set_session_work_dir(session, dir);
  frame_.chat_printf("[gray]── {} ──[-]\n{}\n", term::escape(dir), term::escape(output));
}

// The note is appended under the session's working directory, which earlier shell lines may have
// changed; the path that comes back is shown to the user.
void Turns::save_memory_note(const std::string& note, const std::string& session) {
  frame_.chat_printf("\n[::b]you[::-]\n\n[teal]#[-]{}\n", term::escape(note));
  auto path = agentmd::append_memory(frame_.session_work_dir(session), note);
  if (!path.ok()) {
    frame_.chat_printf("[red]{}[-]\n", term::escape(path.error().message()));
    return;
  }
  frame_.chat_printf("[gray]── saved to {} ──[-]\n", term::escape(*path));
}

// Text under a label is quoted line by line as plain escaped text; text without one is rendered as
// Markdown.
void Turns::flush_chunk(std::string_view text, const std::string& label) {
  if (text.empty()) return;
  if (!label.empty()) {
    std::string body(str::trim_space(strip_terminal_control_sequences(text)));
    std::string out;
    // With the label helper, "first [line]\n\nsecond\r" becomes "│ helper first [line]", a bare
    // "│" and "│ helper second"; escaping keeps "[line]" from being read as a style tag.
    for (auto line : str::split(body, "\n")) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      out += line.empty() ? "[yellow]│[-]\n" : fmt::format("[yellow]│ {}[-] {}\n", label, term::escape(line));
    }
    // The text is captured by reference, which relies on update_draw not returning before the
    // function has run.
    frame_.app().update_draw([this, &out] {
      frame_.chat_view().write(out);
      // With pane 1 in focus the view is left where it is, so new text does not pull the reader to
      // the end.
      if (frame_.focused_pane() != 1) frame_.chat_view().scroll_to_end();
    });
    return;
  }
  if (!frame_.ui_running()) return;
  // A long answer is rendered and goes to the chat a piece at a time, each
  // written in slices cut after a line feed: the interface draws and reads
  // keys between slices, and neither the answer nor its rendering is ever
  // copied whole on its way.
  constexpr size_t kSlice = 256 * 1024;
  bool shown = true;
  frame_.markdown().render_pieces(text, frame_.chat_width(), kSlice, [&](std::string_view rendered) {
    for (size_t at = 0; shown && at < rendered.size();) {
      size_t end = rendered.size();
      // The search starts one slice length in, so a slice ends at the first line feed from there
      // on and can be longer than kSlice. In a piece of 600,000 bytes with a line feed at 300,000,
      // the first slice is 300,001 bytes long.
      if (end - at > kSlice) {
        end = rendered.find('\n', at + kSlice);
        end = end == std::string::npos ? rendered.size() : end + 1;
      }
      std::string_view slice(rendered.data() + at, end - at);
      shown = frame_.app().update_draw([this, slice] {
        frame_.chat_ansi(slice);
        if (frame_.focused_pane() != 1) frame_.chat_view().scroll_to_end();
      });
      at = end;
    }
    // False once a draw was refused, which ends the slices and tells the renderer to stop.
    return shown;
  });
}

// One run of one squad: its answer, how much of it was written to the chat
// (the rest is the chunk a flush writes) and the sub-agent calls still open.
// A router hop writes nothing.
struct Turns::Hop {
  // A quiet hop still collects its answer; just the printing is left out.
  bool quiet = false;
  std::string answer;
  // Offset into the answer up to which text was written. It cannot pass the answer's size, since
  // the answer only grows.
  size_t flushed = 0;
  std::vector<std::string> stack;
  bool printed_error = false;
  // The label for flush_chunk: "" when no sub-agent call is open, which selects the Markdown form.
  std::string top() const { return stack.empty() ? "" : stack.back(); }
};

void Turns::replay_turn(const sessions::ConversationTurn& turn) {
  auto& chat = frame_.chat_view();
  chat.write(fmt::format("\n[::b]you[::-]\n\n{}\n", term::escape(str::trim_space(turn.user_text))));
  chat.write("[::b]assistant[::-]\n");
  // A turn stored without an answer, such as a failed one, shows its two headers and nothing more.
  if (str::trim_space(turn.assistant_text).empty()) return;
  int width = frame_.chat_width();
  frame_.markdown().render_pieces(turn.assistant_text, width < 1 ? 80 : width, 256 * 1024,
                                  [this](std::string_view rendered) {
                                    frame_.chat_ansi(rendered);
                                    return true;
                                  });
}

// Expects the busy flag to be set already by the caller. Each pass routes one message, stores the
// exchange and then looks for a follow-up, rewriting `text` for the next pass.
void Turns::run_turn_loop(std::shared_ptr<const SessionState> session, std::string text) {
  const Config& cfg = frame_.config();
  const std::string id = session->id;
  frame_.set_in_flight_session(std::make_shared<const std::string>(id));
  // Taken before the first model call: the usage line is the difference between the totals at the
  // end and these.
  const SessionTokens before = frame_.tokens_for(id);

  // However the turn ends: lists and status, the usage line, and back to idle.
  struct Finish {
    Turns* t;
    std::string id;
    SessionTokens before;
    // The usage line is printed while the frame is still busy, so the next turn's echo cannot come
    // before it.
    ~Finish() {
      Frame& f = t->frame_;
      if (f.ui_running()) {
        f.app().update_draw([&f] {
          f.refresh_session_lists();
          f.refresh_status();
        });
      }
      SessionTokens now = f.tokens_for(id);
      auto grow = [](int64_t a, int64_t b) { return a > b ? a - b : 0; };
      f.chat_print(build_turn_usage_text(grow(now.input, before.input), grow(now.cached, before.cached),
                                         grow(now.cache_create, before.cache_create), grow(now.output, before.output),
                                         f.config()) +
                   "\n");
      // Must precede the busy flag's release: after that another submission may set its own
      // session id, which this line would wipe out.
      f.set_in_flight_session(nullptr);
      f.busy().store(false);
      if (f.ui_running()) f.app().update_draw([&f] { f.focus_pane(0); });
    }
  } finish{this, id, before};

  auto echo = [&](const std::string& t) {
    frame_.chat_printf("\n[::b]you[::-]\n\n{}\n", colorize_file_refs(t, frame_.session_work_dir(id)));
    frame_.chat_print("[::b]assistant[::-]\n");
  };
  echo(text);

  std::vector<genai::Part> parts{genai::Part::from_text(text)};
  // References and waiting background results go with the first pass; follow-ups replace the parts
  // and do not send them again.
  std::string refs = fileref::context(text, frame_.session_work_dir(id));
  // Each block its own paragraph: providers may join the parts of one message.
  if (!refs.empty()) parts.push_back(genai::Part::from_text("\n\n" + refs));
  if (cfg.bg_queues) {
    auto waiting = cfg.bg_queues->queue_for(cfg.user_id, id)->drain();
    if (!waiting.empty()) parts.push_back(genai::Part::from_text("\n\n" + bg::format_batch(waiting)));
  }

  const std::string router = cfg.manager->router_squad();
  Context ctx = frame_.context();
  if (!id.empty()) ctx = steer::with_steer_session(ctx, id);

  bool error_shown = false;
  auto run_squad_hop = [&](const Context& hctx, const agent::SquadInstance& squad, const std::vector<genai::Part>& in,
                           bool quiet) -> agent::HopResult {
    Hop hop;
    hop.quiet = quiet;
    auto print = [&](std::string s) {
      if (!hop.quiet) frame_.chat_print(s);
    };
    // The label is read at the moment of the flush, so pending text has to be flushed before the
    // stack changes.
    auto flush = [&] {
      if (hop.quiet) return;
      flush_chunk(std::string_view(hop.answer).substr(hop.flushed), hop.top());
      hop.flushed = hop.answer.size();
    };
    genai::Content msg;
    msg.role = "user";
    msg.parts = in;
    std::optional<Error> failed;
    Status st = squad.runner->run(hctx, cfg.user_id, id, msg, runtime::RunConfig{}, [&](const runtime::Event& ev) {
      if (ev.author == runtime::kUserAuthor) return true;
      // Returning false ends the run. A code C with message M gives "model stopped (C): M";
      // without the code it is "model stopped: M".
      if (!ev.error_code.empty() || !ev.error_message.empty()) {
        std::string what = ev.error_code.empty() ? "model stopped" : fmt::format("model stopped ({})", ev.error_code);
        failed = Error(ev.error_message.empty() ? what : fmt::format("{}: {}", what, ev.error_message));
        return false;
      }
      if (!ev.content) return true;
      for (const auto& p : ev.content->parts) {
        if (p.function_call) {
          flush();
          const std::string& name = p.function_call->name;
          if (frame_.sub_agent_set().count(str::to_lower(str::trim_space(name)))) {
            hop.stack.push_back(name);
            print(fmt::format("[yellow::b]--- entering sub-agent: {} ---[-::-]\n", name));
          }
          print(fmt::format("[aqua]⚙ {}[-] {}\n", name, term::escape(short_args(p.function_call->args))));
        } else if (p.function_response) {
          flush();
          const std::string& name = p.function_response->name;
          // A failed, refused or blocked call is marked as in every other
          // view of it.
          if (agent::tool_result_failed(p.function_response->response, hctx.done())) {
            print(fmt::format("[red]↳ {} {}[-]\n", agent::kFailedMark, name));
          } else {
            print(fmt::format("[gray]↳ {}[-]\n", name));
          }
          // Just the innermost call can close here. With a, then b open, a response for a leaves
          // both; b's response then closes b, and a gets its leaving line when the hop ends.
          if (!hop.stack.empty() && hop.stack.back() == name) {
            print(fmt::format("[yellow::b]--- leaving sub-agent: {} ---[-::-]\n", name));
            hop.stack.pop_back();
          }
        } else if (!p.text.empty()) {
          std::string t = strip_terminal_control_sequences(p.text);
          if (hop.answer.empty())
            hop.answer = std::move(t);
          else
            hop.answer += t;
        }
      }
      return true;
    });
    // An error read from an event is kept in preference to the run's own status.
    if (!failed && !st.ok()) failed = st.error();
    if (failed) {
      flush();
      if (!hop.quiet) {
        frame_.chat_printf("\n[red]error: {}[-]\n", term::escape(failed->message()));
        // Set for a printed error alone, so the turn loop knows when it has to show a quiet hop's
        // failure itself.
        error_shown = true;
      }
      return agent::HopResult{std::move(hop.answer), *failed};
    }
    for (auto it = hop.stack.rbegin(); it != hop.stack.rend(); ++it) {
      print(fmt::format("[yellow::b]--- leaving sub-agent: {} ---[-::-]\n", *it));
    }
    flush();
    return agent::HopResult{std::move(hop.answer), {}};
  };

  auto manager = cfg.manager;
  agent::HopRunner run_hop = [&](const Context& hctx, const agent::SquadInstance& squad, const std::string& name,
                                 const std::vector<genai::Part>& in) -> agent::HopResult {
    bool router_hop = !router.empty() && router == name;
    auto r = run_squad_hop(hctx, squad, in, router_hop);
    if (!r.err.ok() || !router_hop) return r;
    // The router's words stay hidden when it routed.
    if (manager->pending_route(id)) return agent::HopResult{"", {}};
    // A router that did not route gets one more try at most: the correction is added to a copy of
    // the input and the router runs quietly again. The second answer's own correction is ignored.
    auto [resolved, correction] = manager->resolve_router_hop_text(id, r.text, true);
    if (correction) {
      auto retry = in;
      retry.push_back(*correction);
      auto r2 = run_squad_hop(hctx, squad, retry, true);
      if (!r2.err.ok()) return r2;
      if (manager->pending_route(id)) return agent::HopResult{"", {}};
      resolved = manager->resolve_router_hop_text(id, r2.text, false).first;
    }
    if (manager->pending_route(id)) return agent::HopResult{"", {}};
    // The router's hop printed nothing, so text that stands as the answer is written here.
    flush_chunk(resolved, "");
    return agent::HopResult{resolved, {}};
  };
  agent::RouteCallback on_routed = [&](const std::string&, const std::string& to, const std::string&) {
    cfg.sessions->set_squad(id, to);
    // The user may have moved to another session meanwhile; the frame's current one is replaced
    // just when it is still this turn's.
    if (auto cur = frame_.current_session(); cur && cur->id == id) {
      frame_.set_current_session(std::make_shared<const SessionState>(SessionState{id, to}));
    }
    frame_.chat_printf("[gray]── routed to {} squad ──[-]\n", term::escape(to));
  };

  for (int i = 0;; i++) {
    std::string squad = session->squad;
    // The registry's squad wins over the one captured at submission, because an earlier pass may
    // have been routed elsewhere.
    if (auto rec = cfg.sessions->get(id); rec && !rec->squad.empty()) squad = rec->squad;
    error_shown = false;
    auto turn = manager->run_with_routing(ctx, cfg.user_id, id, squad, parts, std::nullopt, run_hop, on_routed);
    // A failure that no hop printed (no generation, an unavailable squad, a
    // failed router hop) still shows, so that a turn never ends in silence.
    if (!turn.err.ok() && !error_shown && !ctx.done()) {
      frame_.chat_printf("\n[red]error: {}[-]\n", term::escape(turn.err.error().message()));
    }
    cfg.sessions->touch(id);
    std::string stored = text;
    if (cfg.steer_store) {
      // Notes the model already received belong to this turn: "first" with the note "mind the
      // tests" is stored as "first", the marker and the note.
      auto consumed = cfg.steer_store->take_consumed(id);
      if (!consumed.empty()) stored += kSentWhileWorking + str::join(consumed, "\n");
    }
    if (auto st = sessions::append_conversation_turn_full(id, stored, turn.text, {}, 0, cfg.sessions->env());
        !st.ok()) {
      frame_.chat_printf("[red]persist turn: {}[-]\n", term::escape(st.error().message()));
    }
    // Tested after storing, so a turn cut short by the frame's end is still recorded.
    if (frame_.context().done()) return;
    std::vector<std::string> pending;
    if (cfg.steer_store) pending = cfg.steer_store->take_pending(id);
    if (!pending.empty()) {
      // The first pass has i = 0, so 16 follow-ups make 17 turns at most by way of notes. Goal
      // passes raise i as well.
      if (i >= kMaxContinuations) {
        // Typed input is never dropped: the notes wait for the next turn.
        for (const auto& n : pending) cfg.steer_store->enqueue(id, n);
        frame_.chat_printf("[gray]↳ {} steering note(s) kept for the next turn[-]\n", pending.size());
        return;
      }
      text = str::join(pending, "\n");
      parts = {genai::Part::from_text(text)};
      echo(text);
      // Skips the goal judge: what the user typed comes before the goal's next directive.
      continue;
    }
    if (!goal_turn(id, text, turn.text)) return;
    parts = {genai::Part::from_text(text)};
    // The directive is stored as the user text but not echoed, so just the answer's header is
    // printed.
    frame_.chat_print("[::b]assistant[::-]\n");
  }
}

// False ends the turn loop, whatever the cause: no active goal, the cap, a failed judgement or a
// goal that is met.
bool Turns::goal_turn(const std::string& id, std::string& text, const std::string& answer) {
  const Config& cfg = frame_.config();
  if (!cfg.goal_store) return false;
  auto g = cfg.goal_store->get(id);
  if (!g || !g->active()) return false;
  // Tested before the judge is asked, so a goal at its cap costs no further model call.
  if (cfg.goal_store->cap_reached(id)) {
    frame_.chat_print("[gray]◎ goal: reached the maximum number of turns — clear it with /goal clear[-]\n");
    return false;
  }
  auto [jctx, release] = with_timeout(frame_.context(), kJudgeTimeout);
  // The judge sees this pass's message and answer, not the earlier turns.
  std::string transcript(str::trim_space(text + "\n\n[assistant]\n" + answer));
  agent::GoalVerdict v = cfg.manager->evaluate_goal(jctx, id, g->condition, transcript);
  release();
  // The judge's call is the session's too: it counts in the token and cost
  // figures (its model call publishes no event the trace would count).
  frame_.add_tokens(v.prompt_tokens, v.cached_tokens, v.cache_create_tokens, v.output_tokens);
  if (frame_.ui_running()) frame_.app().update_draw([this] { frame_.refresh_status(); });
  if (!v.evaluated) {
    frame_.chat_print("[gray]◎ goal: could not evaluate the condition — clear it with /goal clear[-]\n");
    return false;
  }
  if (v.met) {
    cfg.goal_store->mark_achieved(id, v.reason);
    frame_.chat_printf("[green]◎ goal achieved[-] {}\n", term::escape(v.reason));
    return false;
  }
  int n = cfg.goal_store->record_turn(id, v.reason);
  frame_.chat_printf("[gray]◎ goal (turn {}/{}): {}[-]\n", n, goal::max_turns(), term::escape(v.reason));
  text = goal::directive(g->condition, v.reason);
  return true;
}

}  // namespace ruvak::tui
