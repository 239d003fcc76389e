/*
 * Drives the session pane, and the question dialogs that share its frame, by pushing key events to
 * a test screen and checking the state, the screen text and the files that result. PaneTest
 * prepares the config and records the registration calls; DialogTest adds questions asked from
 * background tasks. Conversations and callbacks are set up before start(), which builds the frame,
 * installs the panes and runs the loop. From then on the test thread looks at widgets through
 * on_ui, and the key helpers wait until the input has been taken before anything is checked.
 */
#include "cmd/tui/sessions_pane.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/fs.hpp"
#include "cmd/tui/ask_dialogs.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/tui_test_fixtures.hpp"
#include "cmd/tui/turns.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/sessions/sessions.hpp"
#include "platform/term/screen.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::tui {
namespace {

using term::Key;
using term::KeyEvent;

TEST(NameAvailableSquads, SystemFirstThenByteOrder) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // "System" with a capital is not the default name, so it is sorted with the rest: in byte order
  // S (0x53) and Z (0x5A) come before a (0x61) and z (0x7A). A repeated "system" is kept, not
  // merged.
  const Case cases[] = {
      {{}, {}},
      {{"system"}, {"system"}},
      {{"web", "system", "coding"}, {"system", "coding", "web"}},
      {{"b", "system", "a", "system"}, {"system", "system", "a", "b"}},
      {{"zed", "Zed", "alpha", "System"}, {"System", "Zed", "alpha", "zed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_available_squads(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Records what the pane registers and unregisters, and wraps the frame in helpers that can be
// called from the test thread.
class PaneTest : public testing::FrameFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only returns from that helper; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(build_agents([] { return genai::ModelPtr(testmodel::ScriptedModel::make()); }));
    cfg_.ask_user_registry = asks_;
    cfg_.register_session = [this](const std::string& u, const std::string& s, const std::string& n) {
      std::lock_guard lk(mu_);
      registered_.push_back(u + " " + s + " " + n);
      // Both callbacks report an error after recording the call, so the tests also show that
      // creating and deleting go on when registration fails.
      return Status(Error("ignored"));
    };
    cfg_.unregister_session = [this](const std::string& n) {
      std::lock_guard lk(mu_);
      unregistered_.push_back(n);
      return Status(Error("ignored"));
    };
  }

  bool conversation_exists(const std::string& id) {
    return fs::exists(paths::logs_dir(env_) + "/conversation_" + id + ".json");
  }

  // The three installers run before the loop starts, so their hooks are in place for the first
  // session shown. Config changes and conversation files have to come before this call.
  void start() {
    ASSERT_NO_FATAL_FAILURE(make_frame());
    Turns::install(*frame_);
    pane_ = SessionsPane::install(*frame_);
    AskDialogs::install(*frame_);
    run_loop();
  }
  void keys(std::initializer_list<KeyEvent> ks) {
    // The keys are queued together and handled in order, so a later one may act on a dialog that
    // an earlier one opened.
    for (const auto& k : ks) screen_->push_key(k);
    while (screen_->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An empty queue only means that the events were taken, so sync() follows before state is
    // checked. It is skipped once a key has stopped the app, as the loop it relies on has ended.
    if (frame_->app().stopped()) return;
    sync();
  }
  void type(std::string_view text) {
    screen_->push_text(text);
    // An empty key list pushes nothing and just does the waiting.
    keys({});
  }
  int focused() {
    int f = -1;
    // The function writes to a local by reference, so these helpers depend on on_ui returning only
    // after it has run.
    on_ui([&] { f = frame_->focused_pane(); });
    return f;
  }
  std::string current() {
    // Runs on the test thread without on_ui; the copied pointer keeps the state alive while the id
    // is read.
    auto c = frame_->current_session();
    return c ? c->id : "";
  }
  std::string front_page() {
    std::string p;
    on_ui([&] { p = frame_->pages().front_page(); });
    return p;
  }
  bool input_focused() {
    bool yes = false;
    on_ui([&] { yes = frame_->app().focus() == &frame_->input(); });
    return yes;
  }
  // Focuses a list and selects the item of the session.
  void select(int pane, const std::string& id) {
    on_ui([&] {
      frame_->focus_pane(pane);
      // The id vectors run parallel to the list items, so a position found here is also the item
      // to select.
      const auto& ids = pane == 4 ? frame_->archived_ids() : frame_->session_ids();
      auto it = std::find(ids.begin(), ids.end(), id);
      // A fatal assertion in a lambda leaves just the lambda: the selection stays as it was and
      // the test goes on, marked as failed.
      ASSERT_NE(it, ids.end()) << id;
      (pane == 4 ? frame_->archived_list() : frame_->sessions_list()).set_current(static_cast<int>(it - ids.begin()));
    });
  }
  std::vector<std::string> ids(int pane) {
    std::vector<std::string> out;
    on_ui([&] { out = pane == 4 ? frame_->archived_ids() : frame_->session_ids(); });
    return out;
  }
  // The list that holds the session: 2 (Sessions) or 4 (Archived).
  int pane_of(const std::string& id) {
    // An id in neither list also gives 4; select() then reports it as not found.
    auto live = ids(2);
    return std::find(live.begin(), live.end(), id) != live.end() ? 2 : 4;
  }

  // The same registry goes into the config in SetUp, so questions asked here are the ones the
  // dialogs see.
  std::shared_ptr<askuser::Registry> asks_ = std::make_shared<askuser::Registry>();
  // Null until start() has installed the pane.
  std::shared_ptr<SessionsPane> pane_;
  // Guards the two vectors below, which the callbacks fill while the loop runs and the test thread
  // reads.
  std::mutex mu_;
  std::vector<std::string> registered_, unregistered_;
};

TEST_F(PaneTest, EnterSwitchesAndTheListsFollowArchiving) {
  // The dates set the order of the lists, latest first, and so the session shown at start: c3,
  // then b2, then a1.
  conversation("a1", "2026-12-01T10:00:00Z");
  conversation("b2", "2026-12-02T10:00:00Z", R"("title":"Bee","squad":"coding",)");
  conversation("c3", "2026-12-03T10:00:00Z");
  std::vector<std::string> watched;
  // Set before start(), because the watcher for the first session is expected in the record too.
  cfg_.watch_mailbox = [&](const Context&, const std::string&, const std::string& session, MailboxDeliver) {
    watched.push_back(session);
  };
  start();
  ASSERT_EQ(current(), "c3");

  // Enter on a session: it is shown, with its history, and the input gets the focus.
  select(2, "b2");
  keys({{Key::Enter}});
  EXPECT_EQ(current(), "b2");
  EXPECT_EQ(frame_->current_session()->squad, "coding");
  EXPECT_EQ(focused(), 0);
  std::string c = chat();
  EXPECT_EQ(c.find("── session c3"), std::string::npos) << "the chat was cleared";
  EXPECT_NE(c.find("── session b2 · squad coding ──"), std::string::npos) << "the id, not the title";
  EXPECT_NE(c.find("q-b2"), std::string::npos) << c;
  EXPECT_NE(screen_->row(0).find("session: b2 (coding)"), std::string::npos) << screen_->row(0);
  EXPECT_EQ(watched, (std::vector<std::string>{"c3", "b2"})) << "the watcher follows the session shown";

  // "a" on a session that is not current only moves it to the archived list.
  select(2, "a1");
  // The capital letter covers the upper-case half of is_letter; the lower-case one follows with
  // b2.
  keys({{Key::Rune, U'A'}});
  EXPECT_EQ(current(), "b2");
  EXPECT_EQ(ids(2), (std::vector<std::string>{"c3", "b2"}));
  EXPECT_EQ(ids(4), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(cfg_.sessions->get("a1")->archived);

  // "a" on the current session shows the latest session that is not archived.
  select(2, "b2");
  keys({{Key::Rune, U'a'}});
  EXPECT_EQ(current(), "c3");
  EXPECT_EQ(ids(4), (std::vector<std::string>{"b2", "a1"}));
  // The archived flag changes in memory first; without this wait the file could still hold the old
  // value.
  cfg_.sessions->wait_persisted();
  auto file = sessions::load_conversation_file("b2", env_);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->archived);

  // Enter on an archived session shows it read-only with the chat focused;
  // typed input is refused.
  keys({{Key::Ctrl, U'a'}});
  EXPECT_EQ(focused(), 4);
  EXPECT_NE(screen_->text().find("┌ Archived (2) "), std::string::npos) << screen_->text();
  select(4, "a1");
  keys({{Key::Enter}});
  EXPECT_EQ(current(), "a1");
  EXPECT_EQ(focused(), 1);
  // Enter on the archived session left the focus in the chat (1), so Esc comes first to get the
  // typed text to the input.
  keys({{Key::Esc}});
  type("more please");
  keys({{Key::Enter}});
  EXPECT_TRUE(chat_shows("Session is archived")) << chat();
  // Still the one turn the conversation started with: the refused text was not saved.
  EXPECT_EQ(sessions::load_conversation_turns("a1", env_)->size(), 1u);

  // "u" brings it back and shows it.
  select(4, "b2");
  keys({{Key::Rune, U'u'}});
  EXPECT_EQ(current(), "b2");
  EXPECT_FALSE(cfg_.sessions->get("b2")->archived);
  EXPECT_EQ(ids(4), (std::vector<std::string>{"a1"}));

  // "d" in the archived pane deletes; the latest remaining session is shown
  // even when the deleted one was not current.
  select(4, "a1");
  keys({{Key::Rune, U'd'}});
  EXPECT_FALSE(cfg_.sessions->get("a1"));
  EXPECT_FALSE(conversation_exists("a1"));
  // b2 was on screen and still exists, but delete_session goes to the front of the list, which is
  // c3 by date.
  EXPECT_EQ(current(), "c3");
  std::lock_guard lk(mu_);
  EXPECT_EQ(unregistered_, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(registered_, (std::vector<std::string>{"web-user c3 c3"})) << "switching registers nothing";
}

// Covers the two ways to run out of sessions: archiving the last live one and deleting the last of
// all. Both must end with a new session on the router squad.
TEST_F(PaneTest, DeletingAndArchivingTheLastSessionsCreateOne) {
  conversation("only", "2026-12-01T10:00:00Z");
  conversation("arch", "2026-12-02T10:00:00Z", R"("archived":true,)");
  // The session's other files go with it; its uploads stay.
  std::string key = agent::session_key("web-user", "only", "");
  std::string logs = paths::logs_dir(env_);
  home_.write(logs + "/agent_todo_" + key + ".json", "[]");
  home_.write(paths::mailboxes_dir(env_) + "/" + key + ":leader.jsonl", "");
  // The upload path contains the plain session id, while the two files above are named after the
  // session key that delete_session passes on for removal.
  home_.write(logs + "/uploads/only/kept.txt", "x");
  start();
  ASSERT_EQ(current(), "arch") << "the latest session, archived or not";
  // Mirrors the fallback in create_session for an empty squad name.
  std::string router = manager_->router_squad().empty() ? "system" : manager_->router_squad();

  // Archiving the only live session while every other one is archived.
  select(2, "only");
  keys({{Key::Rune, U'a'}});
  EXPECT_EQ(current(), "arch") << "not current: lists only";
  keys({{Key::Ctrl, U'a'}});
  select(4, "only");
  // Unarchiving also makes "only" the current session. That is needed here: archiving a session
  // that is not current just refreshes the lists and would never reach the search for another one.
  keys({{Key::Rune, U'u'}});
  ASSERT_EQ(current(), "only");
  select(2, "only");
  keys({{Key::Rune, U'a'}});
  // "only" and "arch" are both archived now, so archive_session finds no live session and creates
  // one.
  std::string made = current();
  EXPECT_NE(made, "only");
  EXPECT_NE(made, "arch");
  EXPECT_EQ(frame_->current_session()->squad, router);
  EXPECT_EQ(ids(2), (std::vector<std::string>{made}));

  // Deleting every session leaves a new one.
  for (const std::string& id : std::vector<std::string>{"only", "arch", made}) {
    select(pane_of(id), id);
    keys({{Key::Rune, U'd'}});
    EXPECT_FALSE(cfg_.sessions->get(id)) << id;
  }
  EXPECT_FALSE(fs::exists(logs + "/agent_todo_" + key + ".json"));
  EXPECT_FALSE(fs::exists(paths::mailboxes_dir(env_) + "/" + key + ":leader.jsonl"));
  EXPECT_TRUE(fs::exists(logs + "/uploads/only/kept.txt"));
  // Exactly one: the session created after the last deletion, which must also be the one on
  // screen.
  auto left = cfg_.sessions->list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(current(), left[0].id);
  EXPECT_EQ(left[0].squad, router);
  std::lock_guard lk(mu_);
  EXPECT_EQ(unregistered_, (std::vector<std::string>{"only", "arch", made}));
  ASSERT_EQ(registered_.size(), 3u) << "the start-up session and the two made";
  // Registrations are recorded in order, so index 2 is the session made last; its id appears twice
  // because it serves as session and as name.
  EXPECT_EQ(registered_[2], "web-user " + left[0].id + " " + left[0].id);
}

// Operations that have nothing to act on must leave the current session and the store as they
// were.
TEST_F(PaneTest, KeysWithoutASelectionOrOnUnknownIds) {
  // No conversation was written, so the single session counted at the end is the one made at
  // start-up.
  start();
  std::string first = current();
  // Nothing selected in the archived pane: the keys reach the list.
  keys({{Key::Ctrl, U'a'}});
  on_ui([&] { frame_->focus_pane(4); });
  keys({{Key::Rune, U'u'}, {Key::Rune, U'd'}, {Key::Enter}});
  EXPECT_EQ(current(), first);
  // Called directly, but still on the UI thread as the pane requires. The empty id is stopped by
  // the first check in each operation, while "nope" gets as far as the store and is refused there.
  on_ui([&] {
    pane_->switch_session("");
    pane_->switch_session("nope");
    pane_->delete_session("nope");
    pane_->archive_session("nope");
    pane_->unarchive_session("");
  });
  EXPECT_EQ(current(), first);
  EXPECT_EQ(cfg_.sessions->list().size(), 1u);
}

TEST_F(PaneTest, SquadPicker) {
  conversation("s1", "2026-12-01T10:00:00Z");
  start();
  auto squads = pane_->squads_for_picker();
  ASSERT_FALSE(squads.empty());
  EXPECT_EQ(squads.front(), "system");
  // Only the part after the first name has to be sorted, since "system" leads whatever its place
  // in byte order. The assertion above makes begin() + 1 valid.
  EXPECT_TRUE(std::is_sorted(squads.begin() + 1, squads.end()));

  // Cancel and Esc create nothing and hand the focus back to the input.
  struct Case {
    const char* name;
    std::vector<KeyEvent> leave;
  };
  // Cancel comes after the squads, so its index is their number. The first button has the focus at
  // the start: with two squads, two steps to the right reach Cancel.
  const int cancel_at = static_cast<int>(squads.size());
  std::vector<KeyEvent> to_cancel(static_cast<size_t>(cancel_at), KeyEvent{Key::Right});
  to_cancel.push_back({Key::Enter});
  const Case cases[] = {{"cancel", to_cancel}, {"esc", {{Key::Esc}}}};
  for (const auto& c : cases) {
    on_ui([&] { frame_->focus_pane(2); });
    keys({{Key::Rune, U'n'}});
    ASSERT_EQ(front_page(), "squad_picker") << c.name;
    std::string text = screen_->text();
    EXPECT_NE(text.find("Select squad for new session:"), std::string::npos) << text;
    EXPECT_NE(text.find("Cancel"), std::string::npos);
    // Sent one at a time, so each key has been taken before the next is pushed.
    for (const auto& k : c.leave) keys({k});
    EXPECT_EQ(front_page(), "main") << c.name;
    EXPECT_TRUE(input_focused()) << c.name;
    EXPECT_EQ(focused(), 0);
    EXPECT_FALSE(frame_->app().stopped()) << "Esc left the picker, not the interface";
    // Still just s1: leaving the picker must not run the chosen callback.
    EXPECT_EQ(cfg_.sessions->list().size(), 1u) << c.name;
  }

  // The first button: a session of that squad, registered, its squad on disk.
  on_ui([&] { frame_->focus_pane(2); });
  // "N" opens the picker and Enter lands on its first button, which is "system" as checked above.
  keys({{Key::Rune, U'N'}, {Key::Enter}});
  std::string made = current();
  ASSERT_NE(made, "s1");
  EXPECT_EQ(frame_->current_session()->squad, "system");
  auto file = sessions::load_conversation_file(made, env_);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->squad, "system");
  EXPECT_NE(chat().find("── session " + made + " · squad system ──"), std::string::npos);

  // From another task, as a shortcut calls it: the last squad button.
  std::thread([&] { frame_->hooks().new_session(); }).join();
  ASSERT_EQ(front_page(), "squad_picker");
  // One step fewer than for Cancel stops on the last squad; with a single squad there are no steps
  // at all.
  std::vector<KeyEvent> to_last(static_cast<size_t>(cancel_at - 1), KeyEvent{Key::Right});
  for (const auto& k : to_last) keys({k});
  keys({{Key::Enter}});
  EXPECT_EQ(frame_->current_session()->squad, squads.back());
  std::lock_guard lk(mu_);
  // Index 0 is s1 at start-up, 1 the session from the first button and 2 the one from the last
  // squad button.
  ASSERT_EQ(registered_.size(), 3u);
  EXPECT_EQ(registered_[1], "web-user " + made + " " + made);
}

TEST_F(PaneTest, PickerWithoutAGenerationOffersSystem) {
  start();
  (void)manager_->close();
  // Once closed, the manager has no current instance to ask for names, so the list stays empty and
  // the default squad is offered alone. The picker thus always has a squad button.
  EXPECT_EQ(pane_->squads_for_picker(), (std::vector<std::string>{"system"}));
}

// ---- Questions

class DialogTest : public PaneTest {
 protected:
  // Asks on a task of its own, as a tool call does; the dialog is up when
  // this returns.
  std::future<Result<askuser::Answer>> ask(askuser::Question q, std::string session = "") {
    // Resolved on the calling thread before the task starts, so a later switch cannot move the
    // question to another session.
    if (session.empty()) session = current();
    // A question left unanswered by a failing case ends by its deadline
    // rather than holding the test for ever.
    return std::async(std::launch::async, [this, q, session] {
      auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(60));
      auto r = asks_->ask(ctx, session, q);
      cancel();
      return r;
    });
  }
  // Polls for the dialog's page, because the question travels from a background task through the
  // registry to the UI. Gives up after 3000 rounds with 2 ms of sleep, so after at least 6
  // seconds.
  bool page_shown(const std::string& id) {
    for (int i = 0; i < 3000; i++) {
      bool has = false;
      // The page name contains the question id, so questions open at the same time need different
      // ids.
      on_ui([&] { has = frame_->pages().has_page("ask_user:" + id); });
      if (has) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  static askuser::Question question(std::string id, std::string kind, std::vector<std::string> choices = {}) {
    askuser::Question q;
    q.id = std::move(id);
    q.kind = std::move(kind);
    // The Markdown is deliberate: the dialog is expected to show "Pick now" without the asterisks.
    q.prompt = "Pick **now**";
    q.choices = std::move(choices);
    return q;
  }
};

// Runs each kind of question through its keys and compares the whole answer: the choices selected,
// the text and the cancelled flag. The cases share one frame, so a dialog has to be gone and the
// focus back in the input before the next case starts.
TEST_F(DialogTest, EveryKindAnswersByItsButtons) {
  const KeyEvent down{Key::Down}, right{Key::Right}, enter{Key::Enter}, space{Key::Rune, U' '}, tab{Key::Tab},
      esc{Key::Esc};
  // Edits a copy and returns it, so a case can set fields that question() does not take while
  // staying inside the initializer.
  auto with = [](askuser::Question q, auto fn) {
    fn(q);
    return q;
  };
  struct Case {
    const char* name;
    askuser::Question q;
    std::vector<KeyEvent> keys;
    std::string typed;  // typed after the keys, then Tab and Enter
    askuser::Answer want;
  };
  // In the multi case m1 the focus starts on red: Down and Space check green, Down and Space check
  // blue, and one more Down reaches the button for Enter. In m3 Space checks red and two Downs
  // pass green to the text field; the answer is "mine", trimmed, with no choice selected. For
  // confirm, Cancel follows Yes and No, so it takes two steps to the right.
  const Case cases[] = {
      {"confirm: the second button", question("c1", "confirm", {"Yes", "No"}), {right, enter}, "", {{"No"}, "", false}},
      {"confirm: cancel", question("c2", "confirm", {"Yes", "No"}), {right, right, enter}, "", {{}, "", true}},
      {"single: esc", question("s1", "single", {"a", "b"}), {esc}, "", {{}, "", true}},
      {"multi: checked boxes in choice order",
       question("m1", "multi", {"red", "green", "blue"}),
       {down, space, down, space, down, enter},
       "",
       {{"green", "blue"}, "", false}},
      {"multi: nothing checked", question("m2", "multi", {"red", "green"}), {down, down, enter}, "", {{}, "", true}},
      {"multi: a custom answer wins over the boxes",
       with(question("m3", "multi", {"red", "green"}), [](auto& q) { q.allow_text = true; }),
       {space, down, down},
       "  mine ",
       {{}, "mine", false}},
      {"multi: esc", question("m4", "multi", {"red"}), {space, esc}, "", {{}, "", true}},
      {"text: the default is sent as it stands",
       with(question("t1", "text"), [](auto& q) { q.default_value = "pre-filled"; }),
       {tab, enter},
       "",
       {{}, "pre-filled", false}},
      {"text: blank", question("t2", "text"), {tab, enter}, "", {{}, "", true}},
      {"text: typed and trimmed", question("t3", "free"), {}, " hi there ", {{}, "hi there", false}},
      {"text: cancel button", question("t4", "text"), {tab, tab, enter}, "", {{}, "", true}},
  };
  start();
  for (const auto& c : cases) {
    auto answer = ask(c.q);
    ASSERT_TRUE(page_shown(c.q.id)) << c.name;
    EXPECT_NE(screen_->text().find("Pick now"), std::string::npos) << c.name << "\n" << screen_->text();
    // The pane number stays at the input while a dialog is up; input_focused() tells whether the
    // input widget itself has the focus.
    EXPECT_EQ(focused(), 0);
    for (const auto& k : c.keys) keys({k});
    // An empty `typed` means that the keys alone have closed the dialog; Tab and Enter would then
    // go to the main page.
    if (!c.typed.empty()) {
      type(c.typed);
      keys({tab, enter});
    }
    // On a timeout the assertion leaves the test, but the future's destructor still waits for the
    // task, at most until the deadline set in ask().
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    auto got = answer.get();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->selected, c.want.selected) << c.name;
    EXPECT_EQ(got->text, c.want.text) << c.name;
    EXPECT_EQ(got->cancelled, c.want.cancelled) << c.name;
    EXPECT_EQ(front_page(), "main") << c.name;
    EXPECT_TRUE(input_focused()) << c.name;
    EXPECT_FALSE(frame_->app().stopped()) << c.name << ": keys on a dialog stay in it";
  }
}

TEST_F(DialogTest, ButtonsAndSecretAnswers) {
  start();
  auto yes_no = ask(question("c", "confirm", {"Yes", "No"}));
  ASSERT_TRUE(page_shown("c"));
  std::string text = screen_->text();
  for (const char* b : {"Yes", "No", "Cancel"}) EXPECT_NE(text.find(b), std::string::npos) << b << "\n" << text;
  // No movement first: the dialog opens with the focus on its first choice.
  keys({{Key::Enter}});
  EXPECT_EQ(yes_no.get()->selected, (std::vector<std::string>{"Yes"}));

  struct Case {
    const char* kind;
    // The keys from the dialog's first focus to its text field: none for a text question, one Down
    // past the single box for a multi one.
    std::vector<KeyEvent> to_field;
  };
  const Case cases[] = {{"text", {}}, {"multi", {{Key::Down}}}};
  for (const auto& c : cases) {
    auto q = question(std::string("p-") + c.kind, c.kind,
                      c.kind == std::string("multi") ? std::vector<std::string>{"x"} : std::vector<std::string>{});
    q.password = true;
    // A multi question shows a text field only when this is set.
    q.allow_text = true;
    auto answer = ask(q);
    ASSERT_TRUE(page_shown(q.id));
    for (const auto& k : c.to_field) keys({k});
    type("s3cret");
    std::string shown = screen_->text();
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.kind << "\n" << shown;
    // One asterisk for each of the six characters typed; the mask affects the display, and the
    // answer below still carries the text itself.
    EXPECT_NE(shown.find("******"), std::string::npos) << c.kind << "\n" << shown;
    keys({{Key::Tab}, {Key::Enter}});
    auto got = answer.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->text, "s3cret") << c.kind;
  }
}

TEST_F(DialogTest, AQuestionWaitsForItsSession) {
  conversation("other", "2026-12-01T10:00:00Z");
  conversation("shown", "2026-12-02T10:00:00Z");
  start();
  ASSERT_EQ(current(), "shown");
  auto answer = ask(question("q-other", "single", {"go", "stop"}), "other");
  // Waits until the registry holds the question. Otherwise the check for the main page could pass
  // simply because the question had not arrived yet.
  for (int i = 0; i < 3000 && asks_->pending("other").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  sync();
  EXPECT_EQ(front_page(), "main") << "not shown while another session is current";
  on_ui([&] { pane_->switch_session("other"); });
  ASSERT_TRUE(page_shown("q-other"));
  // Right moves from "go" to "stop", which shows that the dialog opened late still takes keys.
  keys({{Key::Right}, {Key::Enter}});
  EXPECT_EQ(answer.get()->selected, (std::vector<std::string>{"stop"}));

  // Switching back and forth shows an open question once.
  auto again = ask(question("twice", "text"), "other");
  ASSERT_TRUE(page_shown("twice"));
  // Leaves the session and returns to it while the question is open, so the dialogs get two more
  // chances to show it. A duplicate would still be in front after the single Esc below.
  on_ui([&] {
    pane_->switch_session("shown");
    pane_->switch_session("other");
  });
  keys({{Key::Esc}});
  EXPECT_TRUE(again.get()->cancelled);
  EXPECT_EQ(front_page(), "main") << "no second copy left behind";
}

TEST_F(DialogTest, QuestionsAskedBeforeTheLoopShowAtStart) {
  conversation("s", "2026-12-02T10:00:00Z");
  auto answer = ask(question("early", "text"), "s");
  // The question has to be pending before the frame exists; if it came later, the test would cover
  // the ordinary path instead.
  for (int i = 0; i < 3000 && asks_->pending("s").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  start();
  ASSERT_TRUE(page_shown("early"));
  type("late answer");
  keys({{Key::Tab}, {Key::Enter}});
  EXPECT_EQ(answer.get()->text, "late answer");
}

// Questions for the same session pile up: the newest is in front and takes the keys, and closing
// it uncovers the one below.
TEST_F(DialogTest, StackedQuestionsAndLateAnswers) {
  start();
  auto first = ask(question("one", "text"));
  ASSERT_TRUE(page_shown("one"));
  auto second = ask(question("two", "single", {"ok", "no"}));
  ASSERT_TRUE(page_shown("two"));
  EXPECT_EQ(front_page(), "ask_user:two");
  // Enter answers "two", the dialog in front, with its first choice "ok"; "one" is still waiting.
  keys({{Key::Enter}});
  EXPECT_EQ(second.get()->selected, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(front_page(), "ask_user:one") << "the other dialog stays";
  EXPECT_FALSE(input_focused()) << "the focus goes to the next dialog, not to the input";

  // The keys reach the dialog left: typed into its answer, then sent.
  type("second answer");
  keys({{Key::Tab}, {Key::Enter}});
  EXPECT_EQ(first.get()->text, "second answer");
  EXPECT_EQ(front_page(), "main");
  EXPECT_TRUE(input_focused()) << "the last dialog gone, the input has the focus";

  // Answered elsewhere while still shown: using its buttons just closes it.
  auto late = ask(question("late", "text"));
  ASSERT_TRUE(page_shown("late"));
  ASSERT_TRUE(asks_->resolve(current(), "late", askuser::Answer{.selected = {}, .text = "elsewhere"}).ok());
  EXPECT_EQ(late.get()->text, "elsewhere");
  // The question already has its answer at this point, so Esc can only take the dialog away.
  keys({{Key::Esc}});
  EXPECT_EQ(front_page(), "main");
}

TEST_F(DialogTest, QuestionTextsAreShownAsTheyAre) {
  // Tags, control characters and Markdown from a model or a tool: the dialog
  // shows the tags and the controls, and renders the Markdown.
  struct Case {
    const char* name;
    std::string kind;
    std::string prompt;
    std::vector<std::string> choices;
    std::vector<std::string> shown, hidden;
  };
  // Control characters are expected as visible escapes: 0x0D as \r, 0x1B as \x1b and 0x07 as \a.
  // The literal for "ring" and "bell" is split because a hex escape takes in every hex digit that
  // follows, and the b and e of "bell" would become part of it. Strings under `hidden` are the
  // Markdown marks that rendering must remove.
  const Case cases[] = {
      {"tags in a command",
       "single",
       "**Run shell command?**\n\n```sh\necho safe [navy]&& touch x[-]\n```",
       {"Deny", "Allow"},
       {"Run shell command?", "echo safe [navy]&& touch x[-]"},
       {"**Run"}},
      {"escape and carriage return",
       "confirm",
       "rm -rf /\rls\x1b[2K done",
       {"Yes", "No"},
       {"rm -rf /\\rls\\x1b[2K done"},
       {}},
      {"tags in a form's prompt and choices",
       "multi",
       "Which [red]one[-]?",
       {"[::b]bold[-]",
        "ring\x07"
        "bell"},
       {"Which [red]one[-]?", "[::b]bold[-]", "ring\\abell"},
       {}},
      {"markdown in a text question",
       "text",
       "Name the `file` to *read*",
       {},
       {"Name the file to read"},
       {"`file`", "*read*"}},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives lit0, lit1 and so on, so page_shown cannot be satisfied by the dialog of
    // an earlier case.
    askuser::Question q = question("lit" + std::to_string(n++), c.kind, c.choices);
    q.prompt = c.prompt;
    auto answer = ask(q);
    ASSERT_TRUE(page_shown(q.id)) << c.name;
    std::string text = screen_->text();
    for (const auto& want : c.shown)
      EXPECT_NE(text.find(want), std::string::npos) << c.name << ": " << want << "\n" << text;
    for (const auto& not_want : c.hidden)
      EXPECT_EQ(text.find(not_want), std::string::npos) << c.name << ": " << not_want << "\n" << text;
    // Esc cancels whatever the kind, which ends the background task and clears the screen for the
    // next case.
    keys({{Key::Esc}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_TRUE(answer.get()->cancelled) << c.name;
  }
}

}  // namespace
}  // namespace ruvak::tui
