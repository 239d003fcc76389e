/*
 * Runs the terminal interface: status bar, session sidebar, chat with its input, and an optional
 * trace pane, with the key handling, token counts and background tasks behind them. Other parts
 * plug into hooks_ first; Frame::run then picks a session, builds the widgets, fills them and
 * enters the loop, and afterwards undoes its registrations. Work on other threads reaches the
 * panes through print_to, which hands it to the loop and drops it when ui_running_ is false. Text
 * shown before the loop starts is therefore written to the views directly.
 */
#include "cmd/tui/frame.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/tui/ask_dialogs.hpp"
#include "cmd/tui/clean.hpp"
#include "cmd/tui/completion.hpp"
#include "cmd/tui/sessions_pane.hpp"
#include "cmd/tui/settings.hpp"
#include "cmd/tui/shortcuts.hpp"
#include "cmd/tui/trace.hpp"
#include "cmd/tui/turns.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/sessions/sessions.hpp"
#include "platform/markdown/markdown.hpp"

namespace ruvak::tui {

namespace {

// The borders take two of the sidebar's columns, which leaves 26 for a session's line.
constexpr int kSidebarWidth = 28, kTraceWidth = 40;

// The events whose trace lines and status updates the interface shows.
constexpr const char* kTracedEvents[] = {"before_tool",   "after_tool",  "tool_error",    "before_model",
                                         "after_model",   "run_start",   "run_end",       "curate_now",
                                         "session_start", "session_end", "curator_start", "curator_end"};

}  // namespace

std::string squad_or_default(const std::string& squad) { return squad.empty() ? agent::kDefaultSquadName : squad; }

std::shared_ptr<term::List> make_titled_list(const std::string& title) {
  auto l = std::make_shared<term::List>();
  l->set_border(true);
  l->set_title(title);
  l->set_title_align(term::Align::Left);
  l->show_secondary(true);
  l->highlight_full_line(true);
  l->set_selected_style(term::Color::palette(0), term::Color::palette(11));
  return l;
}

// ---- Markdown

std::shared_ptr<const markdown::Renderer> MarkdownRenderer::renderer_for(int width) {
  // The lock is held through the build, so two threads asking for the same width do not both
  // build. The shared pointer lets a caller go on rendering after another width has replaced the
  // stored renderer.
  std::lock_guard lk(mu_);
  // A width of 0, as before the first layout, also counts as 80 and so shares the renderer warmed
  // at start.
  if (width < 20) width = 80;
  if (renderer_ && width_ == width) return renderer_;
  auto made = markdown::Renderer::make(width);
  // A failed build leaves the previous renderer and its width in place for later calls.
  if (!made.ok()) return nullptr;
  renderer_ = std::shared_ptr<const markdown::Renderer>(std::move(*made));
  width_ = width;
  builds_++;
  return renderer_;
}

// Strips escape sequences before rendering, and falls back to the trimmed text with a line feed
// when there is no renderer or it fails. Text of only blanks gives an empty string.
std::string MarkdownRenderer::render(std::string_view text, int width) {
  std::string cleaned = strip_terminal_control_sequences(text);
  std::string trimmed(str::trim_space(cleaned));
  if (trimmed.empty()) return "";
  if (auto r = renderer_for(width)) {
    auto out = r->render(trimmed);
    if (out.ok()) return *out;
  }
  return trimmed + "\n";
}

namespace {

// A line of only blanks (or carriage returns).
bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Whether a line opens (or, with `open` set, closes) a fenced code block;
// `fence` holds the open fence's character and length.
struct Fence {
  // A closing line must repeat this character; 0 means that no fence has been opened yet.
  char ch = 0;
  size_t len = 0;
};

// "```cpp" opens with n = 3 and stores that length. After it "``" is too short to close, "~~~" has
// the wrong character, and "````" closes because a longer run is enough.
bool fence_line(std::string_view line, bool open, Fence& fence) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  const char ch = line[i];
  if (ch != '`' && ch != '~') return false;
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == ch) n++;
  const std::string_view rest = line.substr(i + n);
  if (open) return ch == fence.ch && n >= fence.len && blank_line(rest);
  // A backtick later in the line means inline code, as in "```a```", and not a fence.
  if (n < 3 || (ch == '`' && rest.find('`') != std::string_view::npos)) return false;
  fence = Fence{ch, n};
  return true;
}

// A line a cut may come before: after a blank line, one that can only start
// a paragraph or a heading at the text's top level (not a list item, a
// quote, a table row, indented code, a link definition).
bool starts_top_block(std::string_view line) {
  if (line.empty()) return false;
  const auto c = static_cast<unsigned char>(line[0]);
  // Digits and signs are refused because "1." or "-" may continue a list, and a leading blank
  // because the line may be indented code. Bytes from 0x80 up let a paragraph start with a
  // non-ASCII letter.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '#';
}

}  // namespace

// Renders a long text in pieces of at least `piece` bytes (the last may be shorter) and hands each
// to `out` as it is ready. Pieces are cut only where Markdown starts a new top-level block, so
// that rendering them apart matches rendering them together. `out` returning false ends the work.
void MarkdownRenderer::render_pieces(std::string_view text, int width, size_t piece,
                                     const std::function<bool(std::string_view)>& out) {
  // The text is cleaned as render cleans it; only a text that holds control
  // bytes is copied for that.
  std::string cleaned;
  // The same bytes that strip_terminal_control_sequences drops or starts a sequence at; ESC, 27,
  // is among them.
  const bool controls = std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 32 && c != 9 && c != 10 && c != 13;
  });
  if (controls) {
    cleaned = strip_terminal_control_sequences(text);
    text = cleaned;
  }
  text = str::trim_space(text);
  if (text.empty()) return;
  auto r = renderer_for(width);
  bool first = true;
  // Returns whether to go on. A piece that fails to render goes out as plain text, and one that
  // renders to nothing adds no separator.
  auto emit = [&](std::string_view part) {
    auto rendered = r ? r->render(part) : Result<std::string>(Error("markdown: no renderer"));
    if (!rendered.ok()) return out(std::string(part) + "\n");
    if (rendered->empty()) return true;
    // Rendered whole, a blank line stands between two blocks.
    if (!first && !out("\n")) return false;
    first = false;
    return out(*rendered);
  };
  // With no renderer there is nothing to gain from cutting, so the text goes out whole.
  if (!r) {
    (void)emit(text);
    return;
  }
  size_t start = 0;
  bool open = false, after_blank = false;
  Fence fence;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // With `piece` at 100 and a paragraph starting at byte 120 after a blank line, bytes 0 to 119
    // are emitted and the next piece starts at 120. A paragraph at byte 60 would stay in the first
    // piece.
    if (!open && after_blank && at - start >= piece && starts_top_block(line)) {
      if (!emit(text.substr(start, at - start))) return;
      start = at;
    }
    if (fence_line(line, open, fence)) open = !open;
    // Blank lines inside a fence do not count, or a code block could be cut in two.
    after_blank = !open && blank_line(line);
    // For a last line without a line feed this is one past the size, which ends the loop.
    at = end + 1;
  }
  (void)emit(text.substr(start));
}

// Builds the renderer and uses it once ahead of need; the output is dropped and the renderer stays
// stored for this width.
void MarkdownRenderer::warm(int width) {
  if (auto r = renderer_for(width)) (void)r->render("warmup");
}

int MarkdownRenderer::builds() const {
  std::lock_guard lk(mu_);
  return builds_;
}

// ---- Status and layout helpers

std::string build_status_text(const SessionState* session, const SessionTokens& t, const Config& cfg) {
  // A null session shows an empty id and the default squad.
  std::string id = session ? session->id : "";
  std::string squad = squad_or_default(session ? session->squad : "");
  std::string out = fmt::format(
      " [::b]{}[::-]   session: [yellow]{}[-] ([aqua]{}[-])   user: [yellow]{}[-]   tokens in/out: "
      "[yellow]{}[-]/[yellow]{}[-]",
      cfg.app_name, id, squad, cfg.user_id, t.input, t.output);
  if (t.cached > 0 || t.cache_create > 0) out += fmt::format(" [gray](cache r/w: {}/{})[-]", t.cached, t.cache_create);
  // Without a computable cost the total is left out instead of being shown as zero.
  if (auto c = total_cost_dollars(t.input, t.cached, t.cache_create, t.output, cfg)) {
    out += fmt::format("   total: [green]${:.6f}[-]", *c);
  }
  return out;
}

// The empty items of weight 1 share the space left over: an item 40 wide on an 80-column screen
// gets 20 columns on each side.
term::WidgetPtr centered(term::WidgetPtr item, int width, int height) {
  auto column = std::make_shared<term::Flex>(term::Flex::Dir::Column);
  column->add_item(nullptr, 0, 1, false);
  column->add_item(std::move(item), height, 0, true);
  column->add_item(nullptr, 0, 1, false);
  auto row = std::make_shared<term::Flex>(term::Flex::Dir::Row);
  row->add_item(nullptr, 0, 1, false);
  row->add_item(column, width, 0, true);
  row->add_item(nullptr, 0, 1, false);
  return row;
}

// ---- Frame

Result<std::unique_ptr<Frame>> Frame::make(const Context& ctx, const Config& cfg,
                                           std::unique_ptr<term::Backend> backend) {
  // The manager and the session registry are used without null checks later on, so a frame is
  // never made without them.
  if (!cfg.manager) return Error("tui: Manager required");
  if (!cfg.sessions) return Error("tui: Sessions registry required");
  // Defaults are filled into a copy, which leaves the caller's configuration as it was. A null
  // backend selects the real terminal.
  Config copy = cfg;
  if (copy.user_id.empty()) copy.user_id = kDefaultUserId;
  if (copy.app_name.empty()) copy.app_name = kDefaultAppName;
  if (!backend) backend = term::make_terminal_backend();
  return std::unique_ptr<Frame>(new Frame(ctx, std::move(copy), std::move(backend)));
}

Frame::Frame(const Context& ctx, Config cfg, std::unique_ptr<term::Backend> backend) : cfg_(std::move(cfg)) {
  // A context derived from the caller's lets the frame end its own work without cancelling
  // anything else of the caller's.
  auto [c, cancel] = with_cancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  for (const auto& name : cfg_.sub_agent_names) {
    // The set holds trimmed lower-case names, so a lookup has to bring its name into the same
    // form.
    std::string n = str::to_lower(str::trim_space(name));
    if (!n.empty()) sub_agent_set_.insert(n);
  }
  app_ = std::make_unique<term::App>(std::move(backend));
}

// The tasks use the frame's members, so they are told to end and joined here, before any member is
// destroyed. Cancelling comes before joining because a running turn could otherwise hold up the
// join.
Frame::~Frame() {
  stop();
  if (mailbox_cancel_) mailbox_cancel_();
  if (cancel_) cancel_();
  {
    std::lock_guard lk(tasks_mu_);
    tasks_.clear();  // joins
  }
}

void Frame::stop() { app_->stop(); }

void Frame::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  // Every line typed starts a task: the finished ones are joined here, so a
  // long session does not keep a thread per line.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // The flag is shared by the list entry and its thread and set after the work is done, so the
  // sweep above joins only threads that have nothing left but to exit.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        })});
}

// Takes the first record of the registry's list. With none, it creates a session under the
// router's squad and records that squad with the conversation too. After this current_session() is
// set, which run() relies on.
void Frame::pick_initial_session() {
  auto records = cfg_.sessions->list();
  if (!records.empty()) {
    const auto& r = records.front();
    set_current_session(std::make_shared<const SessionState>(SessionState{r.id, squad_or_default(r.squad)}));
    return;
  }
  std::string squad = squad_or_default(cfg_.manager->router_squad());
  auto m = cfg_.sessions->create(squad);
  (void)sessions::set_conversation_squad(m.id, squad, cfg_.sessions->env());
  set_current_session(std::make_shared<const SessionState>(SessionState{m.id, squad}));
}

// Must run after the hooks are plugged in, since the completion hooks are copied into the input
// here, and after the initial session is picked, since the status bar reads it.
void Frame::build_widgets() {
  pages_ = std::make_shared<term::Pages>();

  chat_view_ = std::make_shared<term::TextView>();
  chat_view_->set_markup(true);
  chat_view_->set_scrollable(true);
  chat_view_->set_wrap(true);
  chat_view_->set_word_wrap(false);
  chat_view_->set_border(true);
  chat_view_->set_title(" Chat ");
  chat_view_->set_title_align(term::Align::Left);
  chat_view_->set_changed([this] { request_redraw(); });
  chat_ansi_ = std::make_unique<term::AnsiWriter>([this](std::string_view s) { chat_view_->write(s); });

  input_ = std::make_shared<term::InputField>();
  input_->set_label(" > ");
  input_->set_field_background(term::Color());
  input_->set_border(true);
  input_->set_title(" Type a message — Enter to send, Ctrl-C to quit ");
  input_->set_title_align(term::Align::Left);
  // Refuses characters below 32, so a control key that reaches the field leaves no character in
  // it.
  input_->set_accept([](std::string_view, char32_t last) { return last >= 32; });
  input_->set_keep_pasted_line_feeds(true);
  if (hooks_.autocomplete) input_->set_autocomplete(hooks_.autocomplete);
  if (hooks_.autocompleted) input_->set_autocompleted(hooks_.autocompleted);
  // The list opens over the chat, inside its borders.
  input_->set_completion_area([this] { return chat_view_->inner(); });

  chat_column_ = std::make_shared<term::Flex>(term::Flex::Dir::Column);
  chat_column_->add_item(chat_view_, 0, 1, false);
  // Three rows are one line of text and the two borders.
  chat_column_->add_item(input_, 3, 0, true);

  sessions_list_ = make_titled_list(" Sessions ");
  archived_list_ = make_titled_list(" Archived ");

  trace_view_ = std::make_shared<term::TextView>();
  trace_view_->set_markup(true);
  trace_view_->set_scrollable(true);
  trace_view_->set_wrap(true);
  trace_view_->set_border(true);
  trace_view_->set_title(" Trace ");
  trace_view_->set_title_align(term::Align::Left);
  trace_view_->set_changed([this] { request_redraw(); });

  // The positions must match the kPane constants: focus_pane uses a pane's number as an index
  // here. The trace and archived panes are listed although they join the layout only when shown.
  focus_order_ = {input_.get(), chat_view_.get(), sessions_list_.get(), trace_view_.get(), archived_list_.get()};

  status_bar_ = std::make_shared<term::TextView>();
  status_bar_->set_markup(true);
  status_bar_->set_wrap(false);
  status_bar_->set_scrollable(false);
  refresh_status();

  sidebar_ = std::make_shared<term::Flex>(term::Flex::Dir::Column);
  sidebar_->add_item(sessions_list_, 0, 1, false);

  body_ = std::make_shared<term::Flex>(term::Flex::Dir::Row);
  body_->add_item(sidebar_, kSidebarWidth, 0, false);
  body_->add_item(chat_column_, 0, 1, true);

  main_ = std::make_shared<term::Flex>(term::Flex::Dir::Column);
  main_->add_item(status_bar_, 1, 0, false);
  main_->add_item(body_, 0, 1, true);
  pages_->add_page("main", main_, true, true);
  app_->set_root(pages_);
  app_->set_focus(input_.get());
}

// Called on every change of the chat and trace text, including what run() writes before the loop
// starts, when there is no loop to draw.
void Frame::request_redraw() {
  if (ui_running_.load()) app_->update_draw([] {});
}

void Frame::print_to(term::TextView& view, int pane, std::string_view text) {
  if (!ui_running_.load()) return;
  // Every pane's text passes here: no key the program holds is shown.
  std::string copy = secrets::redact(text);
  // The lambda refers to `copy`, `view` and `pane` of this call, so it depends on update_draw
  // returning only after it has run.
  app_->update_draw([&] {
    view.write(copy);
    // A pane that has the focus may be scrolled back for reading, so new text does not move it.
    if (focused_pane_ != pane) view.scroll_to_end();
  });
}

void Frame::chat_print(std::string_view text) { print_to(*chat_view_, kPaneChat, text); }

void Frame::trace_print(std::string_view text) {
  if (!ui_running_.load()) return;
  // `text` is taken as markup; a caller passing foreign text has to escape it first.
  print_to(*trace_view_, kPaneTrace, fmt::format("[gray]{}[-] {}\n", format_local(now(), "%H:%M:%S"), text));
}

void Frame::chat_ansi(std::string_view text) { chat_ansi_->write(text); }

// Ignores an index outside the list. The borders are all reset before one is highlighted, so at
// most one pane is marked; the input gets no mark.
void Frame::focus_pane(int i) {
  if (i < 0 || i >= static_cast<int>(focus_order_.size())) return;
  focused_pane_ = i;
  app_->set_focus(focus_order_[static_cast<size_t>(i)]);
  chat_view_->set_border_color(term::Color());
  sessions_list_->set_border_color(term::Color());
  trace_view_->set_border_color(term::Color());
  archived_list_->set_border_color(term::Color());
  if (i != kPaneInput) {
    if (auto* box = dynamic_cast<term::Box*>(focus_order_[static_cast<size_t>(i)])) {
      box->set_border_color(term::Color::palette(11));
    }
  }
}

void Frame::cycle_focus(int step) {
  int idx = focused_pane_;
  for (int tries = 0; tries < 5; tries++) {
    // Adding 5 keeps the value from going negative. Going back from the input, (0 - 1 + 5) % 5 is
    // 4, the archived pane; if that and the trace are hidden, the next tries give 3 and then 2,
    // the sessions.
    idx = (idx + step + 5) % 5;
    if (idx == kPaneTrace && !trace_shown_) continue;
    if (idx == kPaneArchived && !archived_shown_) continue;
    focus_pane(idx);
    return;
  }
}

void Frame::set_trace_shown(bool shown) {
  if (trace_shown_ == shown) return;
  trace_shown_ = shown;
  if (shown) {
    body_->add_item(trace_view_, kTraceWidth, 0, false);
  } else {
    body_->remove_item(trace_view_.get());
    // Without this the keys would keep going to a pane that is no longer on the screen.
    if (focused_pane_ == kPaneTrace) focus_pane(kPaneInput);
  }
}

void Frame::set_archived_shown(bool shown) {
  if (archived_shown_ == shown) return;
  archived_shown_ = shown;
  if (shown) {
    // Both lists have weight 1, so they share the sidebar's height evenly.
    sidebar_->add_item(archived_list_, 0, 1, false);
  } else {
    sidebar_->remove_item(archived_list_.get());
    if (focused_pane_ == kPaneArchived) focus_pane(kPaneInput);
  }
}

void Frame::refresh_status() {
  auto cur = current_session();
  status_bar_->set_text(build_status_text(cur.get(), current_tokens(), cfg_));
}

// Rebuilds both lists from the registry. Row n of a list belongs to entry n of its id vector, so a
// row and its id have to be added together.
void Frame::refresh_session_lists() {
  sessions_list_->clear();
  archived_list_->clear();
  session_ids_.clear();
  archived_ids_.clear();
  auto cur = current_session();
  int select = -1;
  for (const auto& r : cfg_.sessions->list()) {
    std::string main = r.title.empty() ? r.id : r.title;
    // The last use first: the sidebar's 26 inner columns cut the line from
    // its end, and the time is what tells the sessions apart.
    std::string secondary = fmt::format("[gray]{} · {} · {} turn(s)[-]", format_local(r.last_used_at, "%m-%d %H:%M"),
                                        term::escape(squad_or_default(r.squad)), r.turns);
    if (r.archived) {
      archived_list_->add_item(main, secondary);
      archived_ids_.push_back(r.id);
    } else {
      // Taken before the id is appended, so the size is the row this session is about to get.
      if (cur && r.id == cur->id) select = static_cast<int>(session_ids_.size());
      sessions_list_->add_item(main, secondary);
      session_ids_.push_back(r.id);
    }
  }
  // When the current session is archived or not listed, `select` is still -1 and the first row is
  // chosen.
  if (sessions_list_->count() > 0) sessions_list_->set_current(select < 0 ? 0 : select);
  // Conversation files that could not be read stay counted in the list's
  // title while it is shown (the chat named them at start).
  const size_t unlisted = cfg_.sessions->unlisted().size();
  sessions_list_->set_title(unlisted == 0 ? std::string(" Sessions ")
                                          : fmt::format(" Sessions ({} unreadable) ", unlisted));
  archived_list_->set_title(fmt::format(" Archived ({}) ", archived_ids_.size()));
}

void Frame::replay_history(const std::string& id) {
  // A turn at a time: the chat keeps the text, nothing else holds it whole.
  auto read = sessions::for_each_conversation_turn(
      id,
      [this](sessions::ConversationTurn&& t) {
        // Without the hook the turns are still read but nothing is written. Returning ok for each
        // turn keeps the read going to the end.
        if (hooks_.replay_turn) hooks_.replay_turn(t);
        return ok_status();
      },
      cfg_.sessions->env());
  if (!read.ok()) {
    chat_view_->write(fmt::format("\n[red]load history: {}[-]\n", read.error().message()));
    return;
  }
  chat_view_->scroll_to_end();
}

void Frame::close_page(const std::string& name) {
  auto page = pages_->page(name);
  pages_->remove_page(name);
  if (!page) return;
  // A page may be closed from a callback of one of its own widgets. Holding it here until the loop
  // runs the posted function keeps those widgets alive while that callback returns.
  closed_pages_.push_back(std::move(page));
  app_->post([this] { closed_pages_.clear(); });
}

namespace {
// Lets a mailbox watcher that outlives the frame find it gone.
struct FrameGuard {
  std::mutex mu;
  // Cleared when the watcher is cancelled; the callback looks at it under `mu` before it prints.
  Frame* frame;
};
}  // namespace

// Keeps one watcher, for the session with this id: the previous one is cancelled first, and an
// empty id leaves none running.
void Frame::restart_mailbox_watcher(const std::string& id) {
  if (mailbox_cancel_) {
    mailbox_cancel_();
    mailbox_cancel_ = nullptr;
  }
  if (!cfg_.watch_mailbox || id.empty()) return;
  auto [c, cancel] = with_cancel(ctx_);
  auto guard = std::make_shared<FrameGuard>();
  guard->frame = this;
  mailbox_cancel_ = [cancel = cancel, guard] {
    cancel();
    std::lock_guard lk(guard->mu);
    guard->frame = nullptr;
  };
  cfg_.watch_mailbox(c, cfg_.user_id, id, [guard](const std::string& from, const std::string& text) {
    std::lock_guard lk(guard->mu);
    if (guard->frame) {
      // Sender and text come from outside and are escaped, or brackets in them would be read as
      // colour tags.
      guard->frame->chat_printf("\n[magenta]✉ from {}[-] {}\n", term::escape(from), term::escape(text));
    }
  });
}

SessionTokens Frame::tokens_for(const std::string& id) {
  std::lock_guard lk(token_mu_);
  // Looking up an unknown id adds an entry of zeros, unlike current_tokens, which leaves the map
  // unchanged.
  return tokens_[id];
}

SessionTokens Frame::current_tokens() {
  auto cur = current_session();
  if (!cur) return {};
  std::lock_guard lk(token_mu_);
  auto it = tokens_.find(cur->id);
  return it == tokens_.end() ? SessionTokens{} : it->second;
}

void Frame::add_tokens(int64_t prompt, int64_t cached, int64_t cache_create, int64_t output) {
  std::string id;
  // The user may switch sessions while a turn runs, so the counts go to the session whose turn is
  // in flight and only otherwise to the one shown.
  if (auto f = in_flight_session(); f && !f->empty())
    id = *f;
  else if (auto cur = current_session())
    id = cur->id;
  if (id.empty()) return;
  std::lock_guard lk(token_mu_);
  auto& t = tokens_[id];
  // The arguments are added up, so a caller passes the amounts of one call and not running totals.
  t.input += prompt;
  t.cached += cached;
  t.cache_create += cache_create;
  t.output += output;
}

// The directory recorded for the session, or else the process's own. If that cannot be read or
// does not fit the buffer, the result is empty.
std::string Frame::session_work_dir(const std::string& id) {
  {
    std::lock_guard lk(workdir_mu_);
    auto it = workdirs_.find(id);
    if (it != workdirs_.end() && !it->second.empty()) return it->second;
  }
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

void Frame::set_session_work_dir(const std::string& id, const std::string& dir) {
  // An empty path is ignored, so it cannot wipe out a directory recorded earlier.
  if (dir.empty()) return;
  std::lock_guard lk(workdir_mu_);
  workdirs_[id] = dir;
}

int Frame::chat_width() const { return chat_view_ ? chat_view_->inner_width() : 0; }

// Called before each draw. The first width is only noted; the first different one starts a single
// warm-up in a task, so the draw does not wait for it. With 80 first and 112 next, 112 is warmed
// and later widths are not. The result is false on every path.
bool Frame::warm_on_width_change() {
  int w = chat_width();
  if (w <= 0 || width_warmed_) return false;
  if (first_width_ == 0) {
    first_width_ = w;
  } else if (w != first_width_) {
    width_warmed_ = true;
    spawn([this, w] { markdown_.warm(w); });
  }
  return false;
}

// Ctrl-R starts this in a task of its own, so keys and drawing go on while the agents reload.
void Frame::hot_reload() {
  chat_print("\n[gray]hot-reloading agent generation…[-]\n");
  auto r = cfg_.manager->reload(ctx_, cfg_.agent_options);
  if (!r.ok()) {
    chat_printf("[red]reload failed:[-] {}\n", r.error().message());
    return;
  }
  chat_printf("[green]reload complete[-] (generation={})\n", (*r)->generation);
}

// Returning the key passes it on to the focused widget; returning nothing swallows it. The checks
// run from general to special: Ctrl-C comes first so that it quits from every page, then the
// settings page, then dialogs, and the main page's shortcuts come last.
std::optional<term::KeyEvent> Frame::handle_global_key(const term::KeyEvent& k) {
  std::string front = pages_->front_page();
  bool has_settings = pages_->has_page("settings");
  if (k.is_ctrl('c')) {
    stop();
    return std::nullopt;
  }
  if (front == "settings") {
    if (hooks_.settings_key) return hooks_.settings_key(k);
    return k;
  }
  if (has_settings) return k;  // a page stacked on the settings screen gets every key
  // So does a dialog over the main page (a question, the squad picker): its
  // own keys move between its buttons and fields and Esc leaves it.
  if (!front.empty() && front != "main") return k;
  // An open completion list takes its own keys: Tab chooses, Esc closes it.
  if (focused_pane_ == kPaneInput && input_->completing() && (k.key == term::Key::Tab || k.key == term::Key::Esc))
    return k;
  switch (k.key) {
    case term::Key::Tab: cycle_focus(1); return std::nullopt;
    case term::Key::Backtab: cycle_focus(-1); return std::nullopt;
    case term::Key::Esc:
      // From another pane Esc goes back to the input; only from the input does it quit, so leaving
      // a pane takes one press and quitting a second.
      if (focused_pane_ != kPaneInput)
        focus_pane(kPaneInput);
      else
        stop();
      return std::nullopt;
    case term::Key::Ctrl:
      switch (k.rune) {
        // Empties the view only; nothing here touches the stored conversation.
        case U'l': chat_view_->clear(); return std::nullopt;
        case U't': set_trace_shown(!trace_shown_); return std::nullopt;
        case U'a':
          set_archived_shown(!archived_shown_);
          // An empty archive opens without taking the focus, since it has no row to choose.
          if (archived_shown_ && !archived_ids_.empty()) focus_pane(kPaneArchived);
          return std::nullopt;
        case U's':
          if (!has_settings && hooks_.open_settings) hooks_.open_settings();
          return std::nullopt;
        case U'r': spawn([this] { hot_reload(); }); return std::nullopt;
        default: return k;
      }
    default: return k;
  }
}

namespace {

// While the interface owns the terminal, whatever the process writes to
// standard error (the process log among it) goes to the trace pane instead
// of over the screen.
class StderrCapture {
 public:
  // Points descriptor 2 at a pipe that a reader thread empties line by line. A second pipe serves
  // only to wake that thread at the end. If a step fails, what was opened is closed and standard
  // error stays usable as before.
  explicit StderrCapture(std::function<void(std::string_view)> line) : line_(std::move(line)) {
    int p[2], s[2];
    // Close-on-exec keeps the pipe's own descriptors out of child processes. The copy dup2 puts at
    // 2 does not carry that flag, so their error output is captured as well.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    if (::pipe2(s, O_CLOEXEC) != 0) {
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    saved_ = ::dup(2);
    if (saved_ < 0 || ::dup2(p[1], 2) < 0) {
      ::close(p[0]);
      ::close(p[1]);
      ::close(s[0]);
      ::close(s[1]);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      return;
    }
    ::close(p[1]);
    read_ = p[0];
    stop_r_ = s[0];
    stop_w_ = s[1];
    // Started last, because the loop reads the descriptors set just above.
    reader_ = std::jthread([this] { loop(); });
  }

  // Standard error is restored first, so new output goes to the terminal while the reader is being
  // stopped. With saved_ at -1 nothing was redirected and there is nothing to undo.
  ~StderrCapture() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    char c = 1;
    (void)!::write(stop_w_, &c, 1);
    // Assigning an empty thread joins the reader; only after that may pending_ be used here.
    reader_ = std::jthread();
    // What is still in the pipe goes to the terminal, now handed back.
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    // The unfinished line was read before what is still in the pipe, so it is written first. The
    // pipe is non-blocking by now, which ends the reading when it is empty even if a child process
    // still holds its write end.
    if (!pending_.empty()) (void)!::write(2, pending_.data(), pending_.size());
    while ((n = ::read(read_, buf, sizeof buf)) > 0) (void)!::write(2, buf, static_cast<size_t>(n));
    ::close(read_);
    ::close(stop_r_);
    ::close(stop_w_);
  }

 private:
  void loop() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{read_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop pipe is checked before the data, so steady output cannot delay the end; the
      // destructor passes on what is left.
      if (n < 0 || fds[1].revents != 0) return;
      ssize_t got = ::read(read_, buf, sizeof buf);
      if (got <= 0) return;
      pending_.append(buf, static_cast<size_t>(got));
      size_t nl;
      // A read may end in the middle of a line. From "ab\ncd" the callback gets "ab", and "cd"
      // waits in pending_ for the rest.
      while ((nl = pending_.find('\n')) != std::string::npos) {
        // The view points into pending_, which the next statement changes, so the callback must
        // not keep it.
        line_(std::string_view(pending_).substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
  }

  std::function<void(std::string_view)> line_;
  // -1 marks a descriptor that is not open; saved_ also tells the destructor whether the capture
  // took effect.
  int saved_ = -1, read_ = -1, stop_r_ = -1, stop_w_ = -1;
  std::string pending_;
  std::jthread reader_;
};

}  // namespace

Status Frame::run() {
  // The initial session, registered and pinned.
  pick_initial_session();
  auto initial = current_session();
  // Kept as the fallback id for the "session_end" event.
  initial_id_ = initial->id;
  if (cfg_.register_session) (void)cfg_.register_session(cfg_.user_id, initial->id, initial->id);
  (void)cfg_.manager->pin(initial->id);

  build_widgets();

  std::vector<events::Subscription> subs;
  if (cfg_.bus) {
    for (const char* ev : kTracedEvents) {
      // The handler holds `this`, so the subscriptions must be switched off before the frame goes
      // away, as run() does at its end.
      subs.push_back(cfg_.bus->subscribe(ev, [this](std::string_view event, const events::Payload& payload) {
        if (hooks_.bus_event) hooks_.bus_event(event, payload);
      }));
    }
  }
  // Remembered so that the notify hook is cleared at the end exactly when it was set here.
  bool ask_hook = cfg_.ask_user_registry && hooks_.on_ask_user;
  if (ask_hook) cfg_.ask_user_registry->set_notify(hooks_.on_ask_user);

  if (hooks_.session_list_keys) hooks_.session_list_keys();
  restart_mailbox_watcher(initial->id);

  refresh_session_lists();
  // Written straight to the view because chat_print drops text until the loop runs.
  chat_view_->write(fmt::format("[gray]── session {} · squad {} ──[-]\n", initial->id, initial->squad));
  replay_history(initial->id);

  input_->set_done([this](term::Key key) {
    if (key != term::Key::Enter) return;
    if (hooks_.submit) hooks_.submit(input_->text(), input_->begins_with_paste());
  });

  app_->set_input_capture([this](const term::KeyEvent& k) { return handle_global_key(k); });

  auto stop_on_cancel = ctx_.on_cancel([this] { stop(); });
  // The signal context derives from ctx_, so a signal stops the loop while the frame's own context
  // stays open until the clean-up below.
  auto [signal_ctx, stop_signals] = cli::with_signal_cancel(ctx_, cli::SecondSignal::KillCommands);
  auto stop_on_signal = signal_ctx.on_cancel([this] { stop(); });

  chat_view_->write(fmt::format(
      "[gray]Welcome to {}. Type a message and press Enter.\nTab cycles Input → Chat → Sessions (and Trace when "
      "shown). Sessions pane: n=new, d=delete, Enter=switch.\nCtrl-S opens Settings · Ctrl-T toggles Trace · Ctrl-R "
      "hot-reloads · Ctrl-L clears chat · Ctrl-C quits.[-]\n",
      cfg_.app_name));
  // What the session list leaves out is said where the user looks: standard
  // error, where start-up named it, lies under the interface.
  for (const auto& line : cfg_.sessions->unlisted())
    chat_view_->write(fmt::format("[red]{}[-]\n", term::escape(secrets::redact(line))));

  spawn([this] { markdown_.warm(80); });
  // Its handlers (user hooks among them) may take a while, so the event goes
  // out beside the loop; "session_end" waits for it, so the two never swap.
  std::jthread session_start;
  if (cfg_.bus) {
    session_start = std::jthread([bus = cfg_.bus, user = cfg_.user_id, id = initial->id] {
      bus->emit(events::kSessionStart, nlohmann::json{{"user_id", user}, {"session_id", id}});
    });
  }
  app_->set_before_draw([this](int, int) { return warm_on_width_change(); });
  // Posted so that the hook runs inside the loop, once the interface is up and can show a dialog.
  if (hooks_.session_shown) app_->post([this, id = initial->id] { hooks_.session_shown(id); });

  // Due jobs are delivered while the UI loop runs; the loop and the
  // deliveries it started end before run() returns.
  auto [sched_ctx, stop_scheduler] = with_cancel(ctx_);
  std::jthread scheduler_loop;
  if (cfg_.scheduler && hooks_.deliver_job) {
    scheduler_loop = std::jthread([this, c = sched_ctx] { cfg_.scheduler->run(c, hooks_.deliver_job); });
  }

  Status result;
  {
    StderrCapture capture([this](std::string_view line) {
      // Captured lines are escaped, since a log line may contain brackets that the pane would take
      // for colour tags.
      trace_view_->write("[gray]" + term::escape(line) + "[-]\n");
      app_->request_draw();
    });
    // Opens print_to and request_redraw for as long as the loop runs. It is cleared before the
    // capture ends with this block, so late text from tasks is dropped.
    ui_running_ = true;
    result = app_->run();
    ui_running_ = false;
  }
  // The interface is gone: the turns and commands still running end now
  // (their commands are terminated, then killed after a short grace), so
  // that quitting is answered at once.
  if (cancel_) cancel_();
  stop_scheduler();
  // Joins the scheduler thread, whose run was told to end just before.
  scheduler_loop = std::jthread();

  if (session_start.joinable()) session_start.join();
  if (cfg_.bus) {
    auto cur = current_session();
    // The session shown at the end, which may differ from the one the run started with.
    std::string id = cur ? cur->id : initial_id_;
    cfg_.bus->emit(events::kSessionEnd, nlohmann::json{{"user_id", cfg_.user_id}, {"session_id", id}});
  }
  stop_signals();
  // Done after "session_end" has gone out, so the frame's own handlers still receive that event.
  for (auto& s : subs) s.off();
  if (ask_hook) cfg_.ask_user_registry->set_notify(nullptr);
  return result;
}

// Makes the frame on the real terminal, plugs in the other parts and runs it. Every install has to
// come before run(), which reads the hooks while it starts.
Status run(const Context& ctx, const Config& cfg) {
  auto frame = Frame::make(ctx, cfg, nullptr);
  if (!frame.ok()) return frame.error();
  // Shortcuts needs the turns object, so this is installed ahead of it. Being declared after the
  // frame, this handle is released before the frame is destroyed.
  auto turns = Turns::install(**frame);
  Trace::install(**frame);
  SessionsPane::install(**frame);
  AskDialogs::install(**frame);
  Shortcuts::install(**frame, *turns);
  InputCompletion::install(**frame);
  SettingsView::install(**frame);
  return (*frame)->run();
}

}  // namespace ruvak::tui
