/*
 * Checks the turn code through a frame on a memory screen, with one scripted model answering as
 * router, squad and goal judge. The first two tests call the formatting functions directly; the
 * others start the frame's loop on its own thread and, the trace and start-up tests apart, send
 * keys through the input and read the chat, the conversation file and the recorded squad calls. A
 * turn runs on another thread, so tests wait for the usage line, and for the busy flag where they
 * need state that is reset after it. Config changes have to come before start(), which makes the
 * frame from it.
 */
#include "cmd/tui/turns.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/trace.hpp"
#include "cmd/tui/tui_test_fixtures.hpp"
#include "internal/compress/statelog.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/goal/goal.hpp"
#include "internal/sessions/sessions.hpp"
#include "internal/steer/steer.hpp"
#include "platform/term/screen.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::tui {
namespace {

using term::Key;
using term::KeyEvent;
using testmodel::Reply;

// Covers both sides of the limit: 60 bytes stay whole, while 61 become 57 and three dots. The path
// and n pair comes back in the other order because JSON object keys are kept sorted.
TEST(ShortArgs, CutsLongValues) {
  std::string v60(60, 'a'), v61(61, 'b');
  struct Case {
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {nlohmann::json(), ""},
      {nlohmann::json::object(), ""},
      {{{"path", "a.txt"}, {"n", 3}}, "(n=3, path=a.txt)"},
      {{{"k", v60}}, "(k=" + v60 + ")"},
      {{{"k", v61}}, "(k=" + std::string(57, 'b') + "...)"},
      {{{"list", {1, 2}}}, "(list=[1,2])"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_args(c.args), c.want) << c.args.dump();
}

// The first case charges 700,000 uncached tokens at 3, 200,000 at 0.3, 100,000 at 3.75 and 500,000
// output at 15 per million: 2.10 + 0.06 + 0.375 + 7.50 = 10.035.
TEST(TurnUsage, LineAndCost) {
  Config priced;
  priced.input_token_price_per_million = 3;
  priced.output_token_price_per_million = 15;
  priced.cached_input_token_price_per_million = 0.3;
  priced.cache_creation_token_price_per_million = 3.75;
  // Differs in the cache prices alone. All of the 1,000,000 prompt tokens then cost the input
  // price, which makes 3.00 + 7.50 = 10.50.
  Config plain = priced;
  plain.cached_input_token_price_per_million = 0;
  plain.cache_creation_token_price_per_million = 0;
  // A zero output price means that no cost is known, not that output is free, so the line has to
  // end after the counts.
  Config free_out = priced;
  free_out.output_token_price_per_million = 0;
  struct Case {
    const char* name;
    const Config* cfg;
    int64_t prompt, cached, create, output;
    std::string want;
  };
  const Case cases[] = {
      {"all rates", &priced, 1000000, 200000, 100000, 500000,
       "[gray]turn usage[-] in/out/total: [yellow]1000000[-]/[yellow]500000[-]/[yellow]1500000[-] [gray](cache r/w: "
       "200000/100000)[-]   [green]$10.035000[-]"},
      {"cache at the input price", &plain, 1000000, 200000, 100000, 500000,
       "[gray]turn usage[-] in/out/total: [yellow]1000000[-]/[yellow]500000[-]/[yellow]1500000[-] [gray](cache r/w: "
       "200000/100000)[-]   [green]$10.500000[-]"},
      {"no cache traffic", &priced, 10, 0, 0, 5,
       "[gray]turn usage[-] in/out/total: [yellow]10[-]/[yellow]5[-]/[yellow]15[-]   [green]$0.000105[-]"},
      {"no output price", &free_out, 10, 0, 0, 5,
       "[gray]turn usage[-] in/out/total: [yellow]10[-]/[yellow]5[-]/[yellow]15[-]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_turn_usage_text(c.prompt, c.cached, c.create, c.output, *c.cfg), c.want) << c.name;
  }
  // More cache than prompt never counts negative uncached tokens.
  EXPECT_DOUBLE_EQ(*total_cost_dollars(10, 20, 0, 0, priced), 20 * 0.3 / 1e6);
  SessionState s{"s1", ""};
  // The status line has to reach the same figure as the usage line from the same counts, and to
  // leave the total out when a price is missing.
  EXPECT_NE(build_status_text(&s, SessionTokens{1000000, 200000, 100000, 500000}, priced)
                .find("   total: [green]$10.035000[-]"),
            std::string::npos);
  EXPECT_EQ(build_status_text(&s, SessionTokens{10, 0, 0, 5}, free_out).find("total:"), std::string::npos);
}

// Tells the router's requests from a squad's: both go to the same model, and just the router is
// offered the routing tool.
bool declares(const genai::LLMRequest& req, const std::string& tool) {
  for (const auto& t : testmodel::declared_tools(req))
    if (t == tool) return true;
  return false;
}

// Plays all the agents from respond(), which runs on the turn's thread while the test thread types
// and waits. The two reply functions replace the default answers where a test needs others.
class TurnsTest : public testing::ScriptedFrameFixture {
 protected:
  // Stops short of making the frame, so a test can still set prices, sub-agent names or another
  // registry before it calls start().
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(build_scripted_agents());
    // The tests count on a routing hop before the squad's; without a router the default replies
    // would not exercise it.
    ASSERT_FALSE(manager_->router_squad().empty());
    cfg_.bus = infra_->bus;
    cfg_.steer_store = infra_->steer_store;
    cfg_.goal_store = infra_->goal_store;
    cfg_.sessions = sessions::new_registry(env_);
  }

  // The router routes to "system" (after words the user must not see); the
  // squad answers with `squad_reply`, waiting while `hold` is set.
  Reply respond(const genai::LLMRequest& req) override {
    // The judge is recognised first, by its system text, so its requests are not recorded as squad
    // calls.
    if (judging(req)) return judge_answer();
    if (declares(req, "route_to_squad")) {
      if (router_reply) return router_reply(req);
      genai::Content c;
      c.role = "model";
      // Words next to the routing call, there so that a test can prove they do not reach the chat.
      c.parts.push_back(genai::Part::from_text("Routing this one to the system squad."));
      c.parts.push_back(genai::Part::from_function_call("route_to_squad", {{"squad", "system"}, {"reason", "r"}}));
      return Reply::of(c).with_usage(100, 10);
    }
    std::string user = testmodel::last_user_text(req);
    // Records the text before it waits, so wait_squad_calls() can see a call that is still held;
    // the reply is chosen after the release.
    squad_call(user);
    if (squad_reply) return squad_reply(user);
    return Reply::text("answer to " + user);
  }

  // The hooks go in before the loop runs, because start-up replays stored turns through one of
  // them. The session id is read after the first draw, once start-up has chosen a session.
  void start() {
    ASSERT_NO_FATAL_FAILURE(make_frame(40));
    Turns::install(*frame_);
    Trace::install(*frame_);
    run_loop();
    id_ = frame_->current_session()->id;
    // Keeps shell lines and memory notes inside the temporary home.
    frame_->set_session_work_dir(id_, home_.work());
  }
  // Types `text` into the input and presses Enter.
  void enter(const std::string& text) {
    on_ui([&] { frame_->input().set_text(text); });
    // The key takes the same way as a real one, so the frame's own Enter handling decides what is
    // submitted.
    screen_->push_key(KeyEvent{Key::Enter});
    while (screen_->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An empty queue shows that the key was taken, not that its handler is done. This empty update
    // goes through the same UI thread and returns after it.
    on_ui([] {});
  }
  // Reads the field on the UI thread, which is the one that changes it.
  std::string input_text() {
    std::string t;
    on_ui([&] { t = frame_->input().text(); });
    return t;
  }
  // Reads the file from disk, so call it once the turn has stored its exchange; the usage line
  // comes after that.
  std::vector<sessions::ConversationTurn> stored() {
    auto t = sessions::load_conversation_turns(id_, env_);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::vector<sessions::ConversationTurn>{};
  }

  std::string id_;

  // Unset, the router sends everything to the system squad and the squad answers "answer to" plus
  // the user's text.
  std::function<Reply(const genai::LLMRequest&)> router_reply;
  std::function<Reply(const std::string& user)> squad_reply;
};

// Follows one message through the router's hop and the squad's, then checks the chat's order, the
// screen's styles, both places that hold the squad, the stored turn and the figures.
TEST_F(TurnsTest, RoutedTurnIsRenderedStoredAndCounted) {
  squad_reply = [](const std::string&) {
    return Reply::text("Here is **the plan**:\n\n- one\n- two").with_usage(1000, 500);
  };
  cfg_.input_token_price_per_million = 3;
  cfg_.output_token_price_per_million = 15;
  start();
  enter("hello there");
  EXPECT_EQ(input_text(), "");
  ASSERT_TRUE(chat_shows("turn usage in/out/total:")) << chat();
  // The usage line is printed before the in-flight session is cleared and the busy flag released,
  // so the checks on the frame's state need this second wait.
  ASSERT_TRUE(idle());
  std::string c = chat();
  size_t you = c.find("you\n\nhello there\nassistant\n");
  size_t routed = c.find("── routed to system squad ──");
  size_t answer = c.find("the plan");
  ASSERT_NE(you, std::string::npos) << c;
  ASSERT_NE(routed, std::string::npos) << c;
  ASSERT_NE(answer, std::string::npos) << c;
  EXPECT_LT(you, routed);
  EXPECT_LT(routed, answer);
  EXPECT_EQ(c.find("Routing this one"), std::string::npos) << "the router's words stay hidden";
  EXPECT_EQ(c.find("**the plan**"), std::string::npos) << "the answer is rendered as Markdown";
  // The headers are bold and their bold ends with them.
  auto bold_at = [&](const std::string& text) -> std::optional<bool> {
    for (int y = 0; y < screen_->height(); y++) {
      std::string row = screen_->row(y);
      size_t at = row.find(text);
      if (at == std::string::npos) continue;
      int x = 0;
      // Turns the byte offset into a column by counting one cell for each character. In "│ you"
      // the bar takes three bytes, so the word starts at byte 4 but in column 2.
      for (size_t i = 0; i < at;) {
        size_t n = 0;
        (void)str::decode_rune(row, i, n);
        // A length of zero would keep the loop in place, so at least one byte is passed over.
        i += n ? n : 1;
        x++;
      }
      return (screen_->cell(x, y).style.attrs & term::kBold) != 0;
    }
    // Text that is not on the screen gives no value, which fails the comparison whether bold was
    // expected or not.
    return std::nullopt;
  };
  struct Bold {
    const char* text;
    bool bold;
  };
  // The plain text between the two headers would come out bold if a header's style ran on.
  for (const Bold& b : {Bold{"you", true}, Bold{"hello there", false}, Bold{"assistant", true}, Bold{"Here is", false},
                        Bold{"the plan", true}}) {
    EXPECT_EQ(bold_at(b.text), std::optional<bool>(b.bold)) << b.text << "\n" << screen_->text();
  }
  EXPECT_EQ(frame_->current_session()->squad, "system");
  // The registry's copy counts for later turns, since the loop reads the squad from there at each
  // pass.
  EXPECT_EQ(cfg_.sessions->get(id_)->squad, "system");
  auto turns = stored();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].user_text, "hello there");
  EXPECT_NE(turns[0].assistant_text.find("**the plan**"), std::string::npos);
  // Holds after idle() because the in-flight session is cleared before the busy flag.
  EXPECT_EQ(frame_->in_flight_session(), nullptr);
  // Both model calls count, the router's too.
  EXPECT_NE(c.find("turn usage in/out/total: 1100/510/1610   $0.010950"), std::string::npos) << c;
  // The top row shows the session's totals, which equal the turn's because it is the first one:
  // 1,100 × 3 + 510 × 15 = 10,950 millionths of a dollar.
  EXPECT_NE(screen_->row(0).find("tokens in/out: 1100/510   total: $0.010950"), std::string::npos) << screen_->row(0);
}

// The router's hop is quiet and prints no error of its own, so the red line has to come from the
// turn loop's check after routing.
TEST_F(TurnsTest, UnprintedRoutingErrorShowsInRed) {
  router_reply = [](const genai::LLMRequest&) { return Reply::fail(Error("router is down")); };
  start();
  enter("hello");
  ASSERT_TRUE(chat_shows("turn usage")) << chat();
  EXPECT_NE(chat().find("error: "), std::string::npos) << chat();
  EXPECT_NE(chat().find("router is down"), std::string::npos) << chat();
  // No wait for idle is needed, because the turn is stored before the usage line is printed.
  EXPECT_EQ(stored().size(), 1u) << "a failed turn is still stored";
}

// Holding the squad's call keeps the frame busy, so the second line becomes a steering note. The
// squad then answers without another model call, the note stays pending, and the loop makes it a
// turn of its own.
TEST_F(TurnsTest, NotesTypedDuringATurnFollowUp) {
  hold();
  start();
  enter("slow work");
  // Makes sure the turn has reached the squad before the next line is typed.
  ASSERT_TRUE(wait_squad_calls(1));
  enter("also <the> [docs]");
  EXPECT_EQ(input_text(), "");
  ASSERT_TRUE(chat_shows("↳ steering queued: also <the> [docs]")) << chat();
  release();
  // One usage line closes the whole submission, follow-ups included, so it appears after both
  // turns.
  ASSERT_TRUE(chat_shows("turn usage")) << chat();
  ASSERT_TRUE(idle());
  auto turns = stored();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].user_text, "slow work");
  EXPECT_EQ(turns[1].user_text, "also <the> [docs]");
  EXPECT_NE(chat().find("you\n\nalso <the> [docs]\nassistant\n"), std::string::npos) << "the follow-up is echoed";
  // Read without the mutex: the frame is idle, so no squad call is adding to the list.
  EXPECT_EQ(squad_users_.back(), "also <the> [docs]");
}

TEST_F(TurnsTest, NoteConsumedDuringTheTurnIsStoredWithIt) {
  // The squad calls a tool first, so the note typed meanwhile reaches its
  // next model call.
  squad_reply = [this](const std::string& user) {
    // squad_call() has let go of the mutex by the time this runs, so taking it again does not
    // block.
    std::lock_guard lk(mu_);
    // The tool does not exist; the call is there to make the run go back to the model, and the
    // note is delivered with that second request.
    if (squad_users_.size() == 1) return Reply::calls({testmodel::call("no_such_tool", {}, "c1")});
    return Reply::text("done: " + user);
  };
  hold();
  start();
  enter("first");
  ASSERT_TRUE(wait_squad_calls(1));
  enter("mind the tests");
  ASSERT_TRUE(chat_shows("steering queued"));
  release();
  ASSERT_TRUE(chat_shows("turn usage")) << chat();
  ASSERT_TRUE(idle());
  auto turns = stored();
  ASSERT_EQ(turns.size(), 1u) << "the note was delivered, no follow-up";
  // The note is stored with the turn that took it in, after the marker, and not as a user message
  // of its own.
  EXPECT_EQ(turns[0].user_text, "first\n\n[Sent while working]\nmind the tests");
  EXPECT_NE(chat().find("⚙ no_such_tool"), std::string::npos) << chat();
}

// One reply holds text, a sub-agent call and more text. The first text is printed plainly, the
// second is quoted under the helper's name because the call is still open, and the second model
// call's answer is plain again.
TEST_F(TurnsTest, TextWhileASubAgentCallIsOpenIsQuoted) {
  cfg_.sub_agent_names = {"helper"};
  squad_reply = [this](const std::string&) {
    std::lock_guard lk(mu_);
    // The second call comes after the tool's response and ends the run.
    if (squad_users_.size() > 1) return Reply::text("All **done**.");
    genai::Content c;
    c.role = "model";
    c.parts.push_back(genai::Part::from_text("Asking for help."));
    c.parts.push_back(genai::Part::from_function_call("helper", {{"task", "look"}}, "h1"));
    c.parts.push_back(genai::Part::from_text("first [line]\n\nsecond\r"));
    return Reply::of(c);
  };
  start();
  enter("go");
  ASSERT_TRUE(chat_shows("turn usage")) << chat();
  std::string c = chat();
  const char* in_order[] = {"Asking for help.",
                            "--- entering sub-agent: helper ---",
                            "⚙ helper (task=look)",
                            "│ helper first [line]\n│\n│ helper second\n",
                            // No such tool here: the call fails, and is marked so.
                            "↳ ✗ helper",
                            "--- leaving sub-agent: helper ---",
                            "All done."};
  // Each search starts where the last one matched, so the pieces must appear in this order and not
  // merely somewhere in the chat.
  size_t at = 0;
  for (const char* want : in_order) {
    size_t found = c.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << c;
    at = found;
  }
}

// The first verdict sends the goal's directive as a second turn and the second verdict ends the
// loop. The answers are used in the order listed, one for each judged turn.
TEST_F(TurnsTest, ActiveGoalIsJudgedUntilMet) {
  judge_answers_ = {"GOAL_NOT_MET: the [docs] are missing", "GOAL_MET: all there"};
  start();
  // Needs the session id, so it follows start(); it precedes the first message so that this turn
  // is judged already.
  ASSERT_TRUE(infra_->goal_store->set(id_, "docs written").second);
  enter("write docs");
  ASSERT_TRUE(chat_shows("turn usage")) << chat();
  std::string c = chat();
  size_t judged = c.find("◎ goal (turn 1/");
  size_t met = c.find("◎ goal achieved all there");
  ASSERT_NE(judged, std::string::npos) << c;
  ASSERT_NE(met, std::string::npos) << c;
  EXPECT_LT(judged, met);
  EXPECT_NE(c.find("the [docs] are missing"), std::string::npos) << c;
  auto turns = stored();
  ASSERT_EQ(turns.size(), 2u);
  // The follow-up's user text is the directive built from the condition and the judge's reason.
  EXPECT_EQ(turns[1].user_text, goal::directive("docs written", "the [docs] are missing"));
  EXPECT_TRUE(infra_->goal_store->get(id_)->achieved);
  // Both judge calls count in the session's figures; the other calls of the
  // two turns report a few hundred tokens at most.
  SessionTokens t = frame_->tokens_for(id_);
  // Two judge calls report 14,000 in and 1,400 out. The upper bounds leave less than 1,000 for the
  // rest, so a judge call counted twice would show.
  EXPECT_GE(t.input, 2 * kJudgeInput) << t.input;
  EXPECT_LT(t.input, 2 * kJudgeInput + 1000) << t.input;
  EXPECT_GE(t.output, 2 * kJudgeOutput) << t.output;
  EXPECT_LT(t.output, 2 * kJudgeOutput + 1000) << t.output;
}

// The first pass and 16 follow-ups make 17 stored turns. The note left by the last one goes back
// into the store instead of starting another.
TEST_F(TurnsTest, NotesBeyondTheLastFollowUpStayPending) {
  // Every squad answer leaves a new note behind, which makes the next turn.
  squad_reply = [this](const std::string& user) {
    // Added while the squad's last model call is being answered, so no later call of that run can
    // take it in and it is still pending when the run ends.
    infra_->steer_store->enqueue(id_, "again");
    return Reply::text("ok " + user);
  };
  start();
  enter("go");
  ASSERT_TRUE(chat_shows("turn usage")) << chat();
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored().size(), static_cast<size_t>(kMaxContinuations + 1));
  EXPECT_NE(chat().find("↳ 1 steering note(s) kept for the next turn"), std::string::npos) << chat();
  EXPECT_EQ(infra_->steer_store->pending_len(id_), 1u) << "typed input is never dropped";
}

// Goes through the lines that start no turn: blank ones, shell lines, memory notes and a message
// to an archived session.
TEST_F(TurnsTest, DispatcherNoticesShellLinesAndNotes) {
  start();
  // Blank input does nothing; a lone "!" or "#" clears it.
  struct Case {
    const char* text;
    const char* input_after;
  };
  // Blank text returns before the field is touched and stays in it; a lone marker is taken as a
  // line, cleared and then dropped for having nothing after it.
  const Case cases[] = {{"   ", "   "}, {"!  ", ""}, {"#", ""}};
  for (const auto& c : cases) {
    enter(c.text);
    EXPECT_EQ(input_text(), c.input_after) << c.text;
  }
  ASSERT_TRUE(fs::mkdir_all(home_.work() + "/sub").ok());
  enter("!cd sub");
  // The new directory is stored before this line is printed, so the next command is sure to start
  // in it.
  ASSERT_TRUE(chat_shows("── " + home_.work() + "/sub ──")) << chat();
  enter("!pwd");
  ASSERT_TRUE(chat_shows("/sub ──\n" + home_.work() + "/sub\n")) << chat();
  enter("#prefer [tabs]");
  ASSERT_TRUE(chat_shows("── saved to ")) << chat();
  EXPECT_NE(chat().find("#prefer [tabs]"), std::string::npos);
  // The note is in the sub directory because the earlier "!cd sub" moved the session there.
  auto md = fs::read_file(home_.work() + "/sub/AGENT.md");
  ASSERT_TRUE(md.ok()) << "notes go to the session's working directory";
  EXPECT_NE(md->find("prefer [tabs]"), std::string::npos);

  // An archived session refuses new turns and keeps the text.
  ASSERT_TRUE(cfg_.sessions->set_archived(id_, true));
  enter("hello");
  ASSERT_TRUE(chat_shows("Session is archived — open the Archived pane (Ctrl-A) and press 'u'")) << chat();
  // The refusal comes before the field is cleared and before the busy flag is taken, so the text
  // is kept and the frame stays idle.
  EXPECT_EQ(input_text(), "hello");
  EXPECT_FALSE(frame_->busy().load());
  EXPECT_TRUE(squad_users_.empty());
}

// Feeds events to a second Trace by hand, without a model run, so that each line and the depth
// after it can be checked one at a time.
TEST_F(TurnsTest, TraceLinesIndentSubAgentsAndCountTokens) {
  // Blanks and capitals in the configured name must not matter: the events below say "helper".
  cfg_.sub_agent_names = {" Helper "};
  start();
  Trace t(*frame_);
  nlohmann::json base = {{"user_id", "web-user"}, {"session_id", id_}, {"run_id", "r1"}};
  // Adds an event's own fields to a copy of the shared ones, so one case cannot change the next.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json p = base;
    p.update(extra);
    return p;
  };
  // The tokens spent on creating the cache have no field of their own; they stand in a list under
  // their modality.
  auto response = [](int p, int c, int cached, int creation) {
    return nlohmann::json{{"usage_metadata",
                           {{"prompt_token_count", p},
                            {"candidates_token_count", c},
                            {"cached_content_token_count", cached},
                            {"cache_tokens_details", {{{"modality", "cache_creation"}, {"token_count", creation}}}}}}};
  };
  std::string long_value(70, 'x');
  struct Case {
    const char* event;
    nlohmann::json payload;
    std::string trace;  // the trace line's text after the time
    std::string chat;   // the quoted chat line, "" for none
    int depth;          // after the event
  };
  // The cases share one Trace, so their order matters. The helper's calls raise the depth to 1 and
  // 2, each end lowers it by one, and further ends leave it at 0; the lead's calls do not change
  // it.
  const Case cases[] = {
      {"run_start", with({{"agent", "lead"}}), "run start", "", 0},
      {"before_model", with({{"agent", "lead"}, {"model", "m1"}}), "→ m1 (#1)", "", 0},
      {"before_model", with({{"agent", "lead"}}), "→ model (#2)", "", 0},
      {"before_tool", with({{"agent", "lead"}, {"tool", "Read"}, {"input", {{"path", "a"}}}}), "→ tool Read", "", 0},
      {"before_tool", with({{"agent", "helper"}, {"tool", "Grep"}, {"input", {{"q", long_value}}}}), "  └ → tool Grep",
       "│ helper ⚙ Grep (q=" + std::string(57, 'x') + "...)", 1},
      {"before_tool", with({{"agent", "helper"}, {"tool", "load_skill"}, {"input", {{"name", "pdf"}}}}),
       "    └ ★ skill pdf", "│ helper ★ skill pdf", 2},
      {"after_tool",
       with({{"agent", "helper"},
             {"tool", "load_skill"},
             {"duration", events::duration_value(std::chrono::milliseconds(850))}}),
       "    └ ✓ tool load_skill  (850ms)", "│ helper ✓ load_skill  (850ms)", 1},
      {"after_tool", with({{"agent", "helper"}, {"tool", "Bash"}, {"output", {{"output", "[DENIED] Bash: rm"}}}}),
       "  └ ✗ tool Bash", "│ helper ✗ Bash", 0},
      {"after_tool",
       with({{"agent", "lead"}, {"tool", "Edit"}, {"output", {{"result", "Error: old_string not found"}}}}),
       "✗ tool Edit", "", 0},
      {"after_tool", with({{"agent", "lead"}, {"tool", "Bash"}, {"output", {{"output", "ok, no [DENIED] here"}}}}),
       "✓ tool Bash", "", 0},
      {"tool_error", with({{"agent", "helper"}, {"tool", "Grep"}, {"error", "bad [pattern]"}}), "  └ ✗ tool Grep: bad",
       "│ helper ✗ Grep: bad", 0},
      {"tool_error", with({{"agent", "helper"}, {"tool", "Grep"}, {"error", "again"}}), "  └ ✗ tool Grep: again",
       "│ helper ✗ Grep: again", 0},
      {"before_tool", with({{"agent", "lead"}, {"tool", "load_skill"}, {"input", nlohmann::json::object()}}),
       "→ tool load_skill", "", 0},
      {"after_model", with({{"agent", "helper"}, {"response", response(40, 7, 10, 5)}}), "  └ ✓ model",
       "│ helper ▸ model  (0s, 40/7 tok)", 0},
      {"after_model", with({{"agent", "lead"}, {"response", nullptr}}), "✓ model", "", 0},
      {"run_end", base, "run end", "", 0},
      {"curate_now", base, "curate now", "", 0},
      {"curator_start", base, "curator: started for session " + id_, "", 0},
      {"curator_end", with({{"summary", "kept [one] skill"}, {"skipped", false}, {"reason", ""}, {"error", ""}}),
       "curator: finished for session " + id_ + ": kept [one] skill", "", 0},
      {"curator_end",
       with({{"summary", ""}, {"skipped", true}, {"reason", "no session data to learn from"}, {"error", ""}}),
       "curator: skipped session " + id_ + ": no session data to learn from", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.payload.dump());
    // The sizes before the event mark where its own output begins in both views.
    size_t chat_before = chat().size();
    size_t trace_before = frame_->trace_view().plain_text().size();
    t.on_event(c.event, c.payload);
    // The lines this event added. Start-up's "session start" line comes from
    // another thread and may land among them (or never, when it came before
    // the loop ran): it is left out.
    std::string added = frame_->trace_view().plain_text().substr(trace_before);
    std::vector<std::string> lines;
    for (size_t at = 0; at < added.size();) {
      size_t end = added.find('\n', at);
      if (end == std::string::npos) end = added.size();
      std::string line = added.substr(at, end - at);
      at = end + 1;
      // The first nine bytes of a trace line hold the time and are skipped here and in the checks
      // below.
      if (line.size() > 9 && line.substr(9) == "session start") continue;
      lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << added;
    ASSERT_GT(lines[0].size(), 9u);
    // Compares the beginning alone, because a line may go on after the expected text, as with a
    // tool's arguments.
    EXPECT_EQ(lines[0].substr(9, c.trace.size()), c.trace) << lines[0];
    std::string chat_added = chat().substr(chat_before);
    if (c.chat.empty()) {
      EXPECT_EQ(chat_added, "");
    } else {
      EXPECT_EQ(chat_added.rfind(c.chat, 0), 0u) << chat_added;
    }
    EXPECT_EQ(t.depth(), c.depth);
  }
  auto tokens = frame_->tokens_for(id_);
  // Just one event carried usage figures, so the totals are its numbers; the null response after
  // it adds nothing.
  EXPECT_EQ(tokens.input, 40);
  EXPECT_EQ(tokens.output, 7);
  EXPECT_EQ(tokens.cached, 10);
  EXPECT_EQ(tokens.cache_create, 5);
  EXPECT_NE(screen_->row(0).find("tokens in/out: 40/7 (cache r/w: 10/5)"), std::string::npos) << screen_->row(0);
}

TEST_F(TurnsTest, StartUpReplaysTheStoredTurns) {
  ASSERT_TRUE(sessions::append_conversation_turn("old", "  what [is] it  ", "It is **bold** work", env_).ok());
  // Made again after the turn was written, in place of the registry that SetUp created before the
  // file existed.
  cfg_.sessions = sessions::new_registry(env_);
  start();
  ASSERT_EQ(id_, "old");
  std::string c = chat();
  // The stored text keeps its outer blanks; the replay trims them and shows "[is]" as plain text
  // instead of a style tag.
  EXPECT_NE(c.find("you\n\nwhat [is] it\nassistant\n"), std::string::npos) << c;
  EXPECT_NE(c.find("bold work"), std::string::npos) << c;
  EXPECT_EQ(c.find("**bold**"), std::string::npos) << c;
}

}  // namespace
}  // namespace ruvak::tui
