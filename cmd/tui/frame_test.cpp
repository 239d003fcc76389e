/*
 * Drives the terminal frame on an in-memory screen and checks what a user would see: text, border
 * colours, cursor, focus and published events. A frame test prepares configuration and hooks,
 * starts the UI loop on its own thread, pushes keys or calls the printers, then reads the screen
 * and the widgets. Configuration and hooks are set before the loop starts, because start-up
 * already uses them to register, replay and watch the mailbox. The tests after the frame's own
 * cover the Markdown renderer and the centring helper, which need no loop.
 */
#include "cmd/tui/frame.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/timeutil.hpp"
#include "cmd/tui/tui_test_fixtures.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/events/bus.hpp"
#include "internal/sessions/sessions.hpp"
#include "platform/term/screen.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::tui {
namespace {

using term::Key;
using term::KeyEvent;

class FrameTest : public testing::FrameFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(build_agents([] { return genai::ModelPtr(testmodel::ScriptedModel::make()); }));
    // Tests that subscribe on this bus see what the frame publishes, since both sides now hold the
    // same one.
    cfg_.bus = infra_->bus;
  }

  // Builds the frame only when the test has not done so. A test that needs hooks calls
  // make_frame() first, sets them, and then start() keeps that frame; the others change cfg_ and
  // call start() alone.
  void start() {
    if (!frame_) {
      ASSERT_NO_FATAL_FAILURE(make_frame());
    }
    run_loop();
  }
  // Pushes the keys together, waits until the loop has taken them, then syncs, because an empty
  // queue shows only that the last key was taken, not that its effect is complete. A key that ends
  // the loop leaves nothing to sync with, so the stopped case returns early and the test joins
  // loop_ itself.
  void keys(std::initializer_list<KeyEvent> ks) {
    for (const auto& k : ks) screen_->push_key(k);
    while (screen_->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (frame_->app().stopped()) return;
    sync();
  }
  // Reads the pane index on the UI thread, where the frame keeps it without a lock. The start
  // value -1 is no pane, so a read that did not happen cannot pass for the input, which is 0.
  int focused() {
    int f = -1;
    on_ui([&] { f = frame_->focused_pane(); });
    return f;
  }
};

TEST_F(FrameTest, ConfigurationIsChecked) {
  struct Case {
    const char* name;
    bool manager, sessions;
    const char* want;
  };
  // The case with neither part set pins the order of the checks: both are absent, yet the error
  // names the Manager.
  const Case cases[] = {
      {"neither", false, false, "tui: Manager required"},
      {"no sessions", true, false, "tui: Sessions registry required"},
      {"no manager", false, true, "tui: Manager required"},
  };
  for (const auto& c : cases) {
    // A fresh Config, not the fixture's cfg_, so that only the parts named by the case are set.
    Config cfg;
    if (c.manager) cfg.manager = manager_;
    if (c.sessions) cfg.sessions = std::make_shared<sessions::Registry>(env_);
    auto f = Frame::make(Context(), cfg, std::make_unique<term::MemoryScreen>(80, 24));
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

TEST_F(FrameTest, StartUpShowsTheLatestSessionAndPublishesItsEvents) {
  conversation("old-one", "2026-12-01T10:00:00Z");
  conversation("new-one", "2026-12-10T10:00:00Z", R"("title":"Newest","squad":"coding",)");
  std::vector<std::string> registered, replayed;
  std::vector<nlohmann::json> events;
  std::mutex mu;
  // Returns an error on purpose: a failed registration must not keep the interface from starting,
  // which the rest of the test relies on.
  cfg_.register_session = [&](const std::string& u, const std::string& s, const std::string& n) {
    registered.push_back(u + " " + s + " " + n);
    return Status(Error("ignored"));
  };
  for (const char* ev : {"session_start", "session_end"}) {
    infra_->bus->on(ev, [&](std::string_view e, const events::Payload& p) {
      // The lock covers handlers that run on another thread than the test's; the checks at the end
      // take the same mutex.
      std::lock_guard lk(mu);
      events.push_back({{"event", e}, {"payload", p}});
    });
  }
  make_frame();
  frame_->hooks().replay_turn = [&](const sessions::ConversationTurn& t) { replayed.push_back(t.user_text); };
  start();
  std::string text = screen_->text();
  // The expected text is exactly 72 columns long, so what follows it in the row is not compared.
  // With no tokens counted the bar ends its figures at 0/0.
  EXPECT_EQ(screen_->row(0).substr(0, 72), " ruvak   session: new-one (coding)   user: web-user   tokens in/out: 0/0");
  EXPECT_EQ(screen_->cell(1, 0).style.attrs, term::kBold);
  EXPECT_NE(text.find("┌ Sessions ─"), std::string::npos) << text;
  EXPECT_NE(text.find("┌ Chat ─"), std::string::npos);
  EXPECT_NE(text.find("┌ Type a message — Enter to send, Ctrl-C to quit ─"), std::string::npos);
  EXPECT_NE(text.find("│── session new-one · squad coding ──"), std::string::npos) << "the id, not the title";
  EXPECT_NE(text.find("│Welcome to ruvak. Type a message and press Enter."), std::string::npos);
  EXPECT_NE(text.find("│Newest"), std::string::npos);
  // The whole last-use time fits in the sidebar, before the squad and count.
  EXPECT_NE(text.find("│" + format_local(*parse_rfc3339("2026-12-10T10:00:00Z"), "%m-%d %H:%M") + " · coding · 1 t"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("│old-one"), std::string::npos);
  EXPECT_EQ(screen_->text().find("┌ Trace"), std::string::npos) << "the trace starts hidden";
  // Only the session shown is replayed; a turn of old-one here would mean that history leaked
  // between sessions.
  EXPECT_EQ(replayed, (std::vector<std::string>{"q-new-one"}));
  // The third argument is the id again, although this session has the title "Newest".
  EXPECT_EQ(registered, (std::vector<std::string>{"web-user new-one new-one"}));
  // Latest use first, so row 0 of the list is also the session shown.
  EXPECT_EQ(frame_->session_ids(), (std::vector<std::string>{"new-one", "old-one"}));
  EXPECT_EQ(frame_->sessions_list().current(), 0);
  EXPECT_EQ(focused(), 0);
  EXPECT_EQ(screen_->cursor(), (std::pair{32, 28})) << "the input has the focus";
  // Stopping comes before the event checks because session_end belongs to the stop. The count of
  // two also rules out an event published twice.
  stop();
  EXPECT_TRUE(result_.ok());
  std::lock_guard lk(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "session_start");
  EXPECT_EQ(events[0]["payload"], (nlohmann::json{{"user_id", "web-user"}, {"session_id", "new-one"}}));
  EXPECT_EQ(events[1]["event"], "session_end");
  EXPECT_EQ(events[1]["payload"], (nlohmann::json{{"user_id", "web-user"}, {"session_id", "new-one"}}));
}

// With no stored conversation the frame makes a session itself. The empty user id must fall back
// to web-user, and the squad is the manager's router squad, or "system" when that is empty.
TEST_F(FrameTest, EmptyRegistryStartsANewSession) {
  cfg_.app_name = "";
  cfg_.user_id = "";
  start();
  auto cur = frame_->current_session();
  ASSERT_TRUE(cur);
  std::string squad = manager_->router_squad().empty() ? "system" : manager_->router_squad();
  EXPECT_EQ(cur->squad, squad);
  // The conversation file must load before any message is sent, with its squad set and no turns.
  auto file = sessions::load_conversation_file(cur->id, env_);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->squad, squad);
  EXPECT_TRUE(file->turns.empty());
  EXPECT_NE(screen_->text().find("── session " + cur->id + " · squad " + squad + " ──"), std::string::npos);
  EXPECT_NE(screen_->row(0).find(" ruvak   session: " + cur->id), std::string::npos);
  EXPECT_NE(screen_->row(0).find("user: web-user"), std::string::npos);
}

TEST_F(FrameTest, FocusCyclesOverShownPanes) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::vector<int> focus;  // after each key
  };
  const KeyEvent tab{Key::Tab}, back{Key::Backtab}, esc{Key::Esc}, ctrl_t{Key::Ctrl, U't'}, ctrl_a{Key::Ctrl, U'a'};
  // Focus numbers are 0 input, 1 chat, 2 sessions, 3 trace, 4 archived. Showing the trace leaves
  // the focus at 0 and makes the cycle 0, 1, 2, 3, so Backtab from 0 wraps to 3; hiding the trace
  // while it is focused returns to 0. Ctrl-A with nothing archived adds pane 4 without moving to
  // it, and Backtab then reaches it. Each case needs one focus entry per key.
  const Case cases[] = {
      {"tab with both panes hidden", {tab, tab, tab}, {1, 2, 0}},
      {"backtab from the input", {back, back}, {2, 1}},
      {"trace joins the cycle", {ctrl_t, tab, tab, tab, tab}, {0, 1, 2, 3, 0}},
      {"hiding the focused trace focuses the input", {ctrl_t, back, ctrl_t}, {0, 3, 0}},
      {"esc in the chat focuses the input", {tab, esc}, {1, 0}},
      {"archived list without archived sessions keeps the focus", {ctrl_a, back, ctrl_a}, {0, 4, 0}},
  };
  start();
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.keys.size(); i++) {
      // One key at a time, so the focus can be read between keys and not only after the last.
      keys({c.keys[i]});
      EXPECT_EQ(focused(), c.focus[i]) << c.name << " key " << i;
    }
    // Back to the start: both panes hidden, the input focused.
    on_ui([&] {
      frame_->set_trace_shown(false);
      frame_->set_archived_shown(false);
      frame_->focus_pane(0);
    });
  }
}

// A corner cell stands for the whole border of its pane. At the start the input has the focus, so
// neither corner is yellow; each Tab must colour the new pane and also take the colour off the one
// before.
TEST_F(FrameTest, FocusedPaneHasTheYellowBorder) {
  conversation("arch", "2026-12-01T10:00:00Z", R"("archived":true,)");
  conversation("live", "2026-12-02T10:00:00Z");
  start();
  auto border = [&](int x, int y) { return screen_->cell(x, y).style.fg; };
  const auto yellow = term::Color::palette(11);
  // Corners: sessions list (0,1), chat (28,1).
  EXPECT_NE(border(0, 1), yellow);
  EXPECT_NE(border(28, 1), yellow);
  keys({{Key::Tab}});
  EXPECT_EQ(border(28, 1), yellow);
  EXPECT_NE(border(0, 1), yellow);
  keys({{Key::Tab}});
  EXPECT_EQ(border(0, 1), yellow);
  EXPECT_NE(border(28, 1), yellow);
  keys({{Key::Tab}});
  EXPECT_NE(border(0, 1), yellow) << "the input gets no colour";
  // With an archived session, Ctrl-A shows the list and focuses it.
  keys({{Key::Ctrl, U'a'}});
  EXPECT_EQ(focused(), 4);
  EXPECT_NE(screen_->text().find("┌ Archived (1) ─"), std::string::npos) << screen_->text();
  EXPECT_EQ(frame_->archived_ids(), (std::vector<std::string>{"arch"}));
  keys({{Key::Ctrl, U'a'}});
  EXPECT_EQ(focused(), 0);
  EXPECT_EQ(screen_->text().find("Archived"), std::string::npos);
}

TEST_F(FrameTest, GlobalKeysClearReloadAndQuit) {
  start();
  keys({{Key::Ctrl, U'l'}});
  EXPECT_EQ(frame_->chat_view().text(), "");
  keys({{Key::Ctrl, U'r'}});
  // The agents built in the set-up count as the first generation, so one reload ends at 2.
  ASSERT_TRUE(chat_shows("reload complete (generation=2)")) << frame_->chat_view().plain_text();
  EXPECT_NE(frame_->chat_view().plain_text().find("hot-reloading agent generation…"), std::string::npos);
  keys({{Key::Ctrl, U't'}});
  EXPECT_NE(screen_->text().find("┌ Trace ─"), std::string::npos);
  // Ctrl-T left the focus on the input, and there Esc quits; from the chat it would only move the
  // focus back to the input. The loop ends by itself, so the test joins it without calling stop().
  keys({{Key::Esc}});
  loop_.join();
  EXPECT_TRUE(result_.ok());
  EXPECT_FALSE(screen_->initialised()) << "the screen was handed back";
}

TEST_F(FrameTest, SettingsPagesGetTheirKeys) {
  std::vector<std::string> settings_keys;
  make_frame();
  frame_->hooks().open_settings = [&] {
    frame_->pages().add_page("settings", std::make_shared<term::TextView>(), true, true);
  };
  // Returning no key means that the hook used it up, so nothing reaches the focused widget.
  frame_->hooks().settings_key = [&](const KeyEvent& k) -> std::optional<KeyEvent> {
    settings_keys.push_back(k.key == Key::Tab ? "tab" : "other");
    return std::nullopt;
  };
  start();
  // Ctrl-S opens the page and is not itself recorded; Tab and Esc then go to the hook. Without
  // that, Tab would move the pane focus and Esc would quit.
  keys({{Key::Ctrl, U's'}, {Key::Tab}, {Key::Esc}});
  EXPECT_EQ(settings_keys, (std::vector<std::string>{"tab", "other"}));
  EXPECT_EQ(focused(), 0) << "the main window's focus did not move";
  // A form stacked on the settings screen gets every key unchanged.
  auto form = std::make_shared<term::Form>();
  auto a = form->add_input("A", "");
  auto b = form->add_input("B", "");
  on_ui([&] {
    frame_->pages().add_page("form", form, true, true);
    frame_->app().set_focus(form.get());
  });
  // Tab moves from field A to field B inside the form. Ctrl-S must do nothing here: the hook's
  // count stays at 2 and the form stays in front.
  keys({{Key::Tab}, {Key::Ctrl, U's'}});
  EXPECT_EQ(frame_->app().focus(), b.get());
  EXPECT_EQ(settings_keys.size(), 2u);
  EXPECT_EQ(frame_->pages().front_page(), "form");
  // Ctrl-C still quits with a form on top.
  keys({{Key::Ctrl, U'c'}});
  loop_.join();
  EXPECT_TRUE(result_.ok());
}

TEST_F(FrameTest, PrintersWriteOnTheUiThreadAndDropAfterStop) {
  start();
  frame_->chat_printf("[red]{}[-]\n", "from a task");
  frame_->trace_printf("{}", "[teal]traced[-]");
  EXPECT_NE(frame_->chat_view().plain_text().find("from a task"), std::string::npos);
  std::string trace = frame_->trace_view().text();
  // A trace line is "[gray]", eight characters at offsets 6 to 13 that are not compared, then "[-]
  // ", the text and a line feed. The printer adds that line feed; chat text brings its own.
  EXPECT_EQ(trace.substr(0, 6), "[gray]");
  EXPECT_EQ(trace.substr(14), "[-] [teal]traced[-]\n");
  // No sync stands between the print and this read, so it holds only if the printer waited for the
  // draw.
  EXPECT_NE(screen_->text().find("from a task"), std::string::npos) << "drawn before the printer returned";
  stop();
  std::string before = frame_->chat_view().text();
  // After the stop both calls must return at once and drop the text, since no loop is left to draw
  // it.
  frame_->chat_print("late\n");
  frame_->trace_print("late");
  EXPECT_EQ(frame_->chat_view().text(), before);
}

TEST_F(FrameTest, MailboxMessagesAreEscaped) {
  MailboxDeliver deliver;
  std::string watched;
  // Keeps the deliver callback so the test can play the sender once the frame is running.
  cfg_.watch_mailbox = [&](const Context&, const std::string& user, const std::string& session, MailboxDeliver d) {
    watched = user + " " + session;
    deliver = std::move(d);
  };
  conversation("s1", "2026-12-01T10:00:00Z");
  start();
  EXPECT_EQ(watched, "web-user s1");
  ASSERT_TRUE(deliver);
  // Delivers from a foreign thread. The text is read straight after the join, so the message must
  // be in the chat by the time deliver returns. Sender and body both hold brackets, which would be
  // lost from the plain text if "[red]" were taken as a colour tag.
  std::thread([&] { deliver("[peer]", "see [red] here"); }).join();
  EXPECT_NE(frame_->chat_view().plain_text().find("✉ from [peer] see [red] here"), std::string::npos)
      << frame_->chat_view().plain_text();
}

// The registry lists the session but its file is not valid JSON, so the session is picked and only
// the replay fails. The header comes first, then the error, then the normal welcome.
TEST_F(FrameTest, HistoryThatCannotBeLoadedIsReported) {
  home_.write(paths::logs_dir(env_) + "/conversation_bad.json", "{oops");
  auto reg = std::make_shared<sessions::Registry>(env_);
  sessions::SessionMeta m;
  m.id = "bad";
  m.last_used_at = now();
  reg->put({m});
  cfg_.sessions = reg;
  start();
  std::string chat = frame_->chat_view().plain_text();
  EXPECT_NE(chat.find("── session bad · squad system ──\n\nload history: "), std::string::npos) << chat;
  EXPECT_NE(chat.find("Welcome to ruvak."), std::string::npos) << "the interface starts normally";
}

TEST_F(FrameTest, TokenCountersAndWorkingDirectories) {
  // The loop is not started: counters and directories work without it.
  make_frame();
  frame_->add_tokens(1, 2, 3, 4);
  auto zero = frame_->current_tokens();
  EXPECT_EQ(zero.input + zero.cached + zero.cache_create + zero.output, 0) << "no session: nothing counted";
  frame_->set_current_session(std::make_shared<const SessionState>(SessionState{"s", "system"}));
  frame_->add_tokens(10, 2, 1, 5);
  // From here a turn runs for "t" while "s" is shown. The usage of 100 and 50 must go to "t",
  // leaving "s" at 10 and 5.
  frame_->set_in_flight_session(std::make_shared<const std::string>("t"));
  frame_->add_tokens(100, 0, 0, 50);
  auto s = frame_->current_tokens();
  EXPECT_EQ(s.input, 10);
  EXPECT_EQ(s.cached, 2);
  EXPECT_EQ(s.cache_create, 1);
  EXPECT_EQ(s.output, 5);
  EXPECT_EQ(frame_->tokens_for("t").output, 50) << "usage goes to the session of the running turn";
  EXPECT_EQ(frame_->tokens_for("new").input, 0);

  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  // A session without a directory of its own gets the process's working directory.
  EXPECT_EQ(frame_->session_work_dir("s"), buf);
  frame_->set_session_work_dir("s", "/tmp/x");
  // An empty directory is ignored and does not clear the one already set.
  frame_->set_session_work_dir("s", "");
  EXPECT_EQ(frame_->session_work_dir("s"), "/tmp/x");

  SessionState st{"id1", ""};
  // The order is input, cached, cache_create, output, so the bar shows 7/9 and the cache part 3/0.
  // With both cache counts at zero that part is left out, as the null-session case shows.
  SessionTokens t{7, 3, 0, 9};
  Config c;
  c.app_name = "app";
  c.user_id = "u";
  EXPECT_EQ(build_status_text(&st, t, c),
            " [::b]app[::-]   session: [yellow]id1[-] ([aqua]system[-])   user: [yellow]u[-]   tokens in/out: "
            "[yellow]7[-]/[yellow]9[-] [gray](cache r/w: 3/0)[-]");
  EXPECT_EQ(build_status_text(nullptr, SessionTokens{}, c),
            " [::b]app[::-]   session: [yellow][-] ([aqua]system[-])   user: [yellow]u[-]   tokens in/out: "
            "[yellow]0[-]/[yellow]0[-]");
}

TEST(MarkdownRenderer, CachesOneRendererPerWidth) {
  MarkdownRenderer r;
  EXPECT_EQ(r.render(" \n\t ", 80), "");
  // Blank text returns before a renderer is built.
  EXPECT_EQ(r.builds(), 0);
  std::string sixty;
  for (int i = 0; i < 30; i++) sixty += "a ";
  // The text is 60 columns wide and would wrap at 10. Its only line feed is the last character, so
  // the width used was the fallback.
  std::string out = r.render(sixty, 10);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "a width below 20 renders at 80";
  EXPECT_EQ(r.render(sixty, 10), out);
  EXPECT_EQ(r.builds(), 1);
  // Two calls at 30 add one build, not two; here the text does wrap.
  EXPECT_NE(r.render(sixty, 30).find('\n'), r.render(sixty, 30).size() - 1);
  EXPECT_EQ(r.builds(), 2);
  EXPECT_EQ(r.render("\x1b[31m**x**", 30).find("[31m"), std::string::npos) << "control sequences are cleaned";
}

// A long text rendered in pieces gives what rendering it whole gives, with
// every piece size: cuts come only where the parts render alone as in the
// whole (not inside fenced code, a list, a quote or a table, not before a
// link definition or indented code).
TEST(MarkdownRenderer, PiecesRenderAsTheWhole) {
  const std::string blocks[] = {
      "# Heading\n",
      "A paragraph with **bold** and `code` words that wraps past the width of the view.\n",
      "- a tight\n- list\n",
      "- a loose\n\n- list\n\nstill the item\n",
      "1. one\n\n2. two\n",
      "> a quote\n\n> and more\n",
      "```\ncode with a blank line\n\nafter it\n```\n",
      "~~~~\nfence in a fence\n```\n\nstill code\n~~~~\n",
      "```cpp\n\nText that looks like a paragraph inside code\n```\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n",
      "    indented code\n\n    more of it\n",
      "See [the link][ref] here.\n",
      "[ref]: https://example.com\n",
      "Setext heading\n===\n",
      "***\n",
      "Überschrift mit Umlauten und 日本語 wide text\n",
      "Tab\tseparated\tand [red] brackets\n",
  };
  std::string text = "  \n";
  // The added line feed leaves a blank line after each block, which makes every block boundary a
  // possible cut. Repeating the list also puts the first block after the last.
  for (int round = 0; round < 3; round++) {
    for (const auto& b : blocks) text += b + "\n";
  }
  text += "\x1b[31mcleaned\x1b[0m at the end  \n\n";
  MarkdownRenderer r;
  for (int width : {30, 80}) {
    const std::string whole = r.render(text, width);
    ASSERT_FALSE(whole.empty());
    // Size 1 asks for a cut at every allowed place, while 1 << 20 is larger than the text and
    // leaves it whole.
    for (size_t piece : {size_t(1), size_t(17), size_t(60), size_t(200), size_t(1) << 20}) {
      std::string joined;
      int parts = 0;
      r.render_pieces(text, width, piece, [&](std::string_view s) {
        joined += s;
        parts++;
        return true;
      });
      EXPECT_EQ(joined, whole) << "width " << width << " piece " << piece;
      if (piece == 1) {
        EXPECT_GT(parts, 10) << "a long text is cut";
      }
    }
  }
  // Blank text gives nothing; `out` returning false stops the rendering.
  int calls = 0;
  r.render_pieces(" \n ", 80, 1, [&](std::string_view) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
  // The counter is still 0 from the blank case, so the second call returns false and a third would
  // make the count 3.
  r.render_pieces(text, 80, 1, [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(Centered, PlacesTheItemInTheMiddle) {
  auto item = std::make_shared<term::TextView>();
  auto c = centered(item, 20, 5);
  // The expected origin is half of what is left over: (100 - 20) / 2 = 40 and (31 - 5) / 2 = 13.
  c->set_rect(term::Rect{0, 0, 100, 31});
  term::MemoryScreen screen(100, 31);
  term::Canvas canvas(screen);
  c->draw(canvas);
  EXPECT_EQ(item->rect().w, 20);
  EXPECT_EQ(item->rect().h, 5);
  EXPECT_EQ(item->rect().x, 40);
  EXPECT_EQ(item->rect().y, 13);
  // Focus given to the wrapper must reach the item inside it, or a centred dialog would get no
  // keys.
  EXPECT_EQ(c->focus_target(), item.get());
}

}  // namespace
}  // namespace ruvak::tui
