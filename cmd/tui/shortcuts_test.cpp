/*
 * Checks the chat's slash commands by what they write into the chat, which prompts they hand to
 * the agents and what they leave in the scheduler, the goal store, the bus and the logs directory.
 * The first tests call the duration formatter and the upload copier directly. The others run a
 * frame on a memory screen with a scripted model: a test adjusts cfg_, calls start(), then sends
 * lines through run() and compares the chat markup. Prompts that reach the squad's lead are read
 * from squad_users_, after a wait, because turns go on in the background.
 */
#include "cmd/tui/shortcuts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/curate_request.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/tui_test_fixtures.hpp"
#include "cmd/tui/turns.hpp"
#include "internal/compress/statelog.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/goal/goal.hpp"
#include "internal/paths/paths.hpp"
#include "internal/scheduler/scheduler.hpp"
#include "internal/sessions/sessions.hpp"
#include "platform/term/screen.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::tui {
namespace {

using namespace std::chrono_literals;
using testmodel::Reply;

// Most replies begin with this header, so a test that expects "" from run() also proves that no
// header was written.
constexpr char kHeader[] = "\n[::b]assistant[::-]\n";

// Times go to the nearest second: 45.4 s gives 45s and 1.5 s gives 2s. Only zero units in front
// are dropped, so 3603 s = 1*3600 + 0*60 + 3 keeps its middle zero as 1h0m3s.
TEST(GoalDurationText, WholeSecondsWithoutLeadingZeroUnits) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {std::chrono::milliseconds(45400), "45s"},
      {std::chrono::milliseconds(1500), "2s"},
      {std::chrono::seconds(125), "2m5s"},
      {std::chrono::seconds(3603), "1h0m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goal_duration_text(c.d), c.want) << c.d.count();
}

// The two source files share a base name but differ in content, so the content of a staged copy
// tells which of them it came from.
class StageUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-upload-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
    ASSERT_TRUE(fs::mkdir_all(root_ + "/src/dir").ok());
    ASSERT_TRUE(fs::write_file(root_ + "/src/notes.txt", "first").ok());
    ASSERT_TRUE(fs::write_file(root_ + "/src/dir/notes.txt", "second").ok());
  }
  // The tests keep their logs directory under root_ too, so this removes the sources and the
  // staged copies together.
  void TearDown() override { (void)fs::remove_all(root_); }
  std::string root_;
};

TEST_F(StageUpload, RefusalsAndErrors) {
  struct Case {
    std::string path;
    std::string want;  // the start of the error
  };
  // A path of blanks counts as empty, and a trailing slash is gone from the message. The row for
  // the missing file ends at the colon, which leaves the reason that follows open.
  const Case cases[] = {
      {"", "empty path"},
      {"  \t", "empty path"},
      {root_ + "/src/dir", root_ + "/src/dir is a directory"},
      {root_ + "/src/dir/", root_ + "/src/dir is a directory"},
      {root_ + "/src/missing.txt", "stat " + root_ + "/src/missing.txt: "},
  };
  for (const auto& c : cases) {
    auto r = stage_upload_file(root_ + "/logs", "s1", c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    // substr() cuts at the end of a shorter message instead of throwing, so a message that is too
    // short just fails the comparison.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.path;
  }
  // A staged file keeps its base name, so a copy of src/dir would have landed at this path.
  EXPECT_FALSE(fs::exists(root_ + "/logs/uploads/s1/dir")) << "nothing is copied for a refusal";
}

TEST_F(StageUpload, CopiesIntoTheSessionsUploadsAndReplacesByName) {
  std::string want = root_ + "/logs/uploads/s1/notes.txt";
  // The blanks around the path are part of the test: they must be trimmed before the file is
  // looked up.
  auto first = stage_upload_file(root_ + "/logs", "s1", "  " + root_ + "/src/notes.txt ");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, want);
  EXPECT_EQ(*fs::read_file(want), "first");
  EXPECT_EQ(*fs::read_file(root_ + "/src/notes.txt"), "first") << "the source stays";
  auto mode = fs::file_mode(want);
  ASSERT_TRUE(mode.has_value());
  // The mask can only be read by setting one, which returns the old value. The next call puts it
  // back at once; keep the two together, since the mask holds for the whole process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The copy gets the mode of a newly created file: with a mask of 022 that is 0666 & ~022 = 0644.
  EXPECT_EQ(*mode & 0777, 0666 & ~mask);

  // The same base name from elsewhere replaces the first copy.
  auto second = stage_upload_file(root_ + "/logs", "s1", root_ + "/src/dir/notes.txt");
  ASSERT_TRUE(second.ok());
  // The target is built from the session and the base name alone, so the source's own directory
  // "dir" does not show up in it.
  EXPECT_EQ(*second, want);
  EXPECT_EQ(*fs::read_file(want), "second");

  // Uploading the staged copy itself keeps its content.
  auto again = stage_upload_file(root_ + "/logs", "s1", want);
  // Source and target are the same file here. A copy that emptied the target before reading the
  // source would lose the text.
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(*fs::read_file(want), "second");

  // Another session has its own directory.
  auto other = stage_upload_file(root_ + "/logs", "s2", root_ + "/src/notes.txt");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, root_ + "/logs/uploads/s2/notes.txt");
}

// A frame on a memory screen with the turns and the shortcuts, a scheduled
// model (the router routes to "system", whose lead answers "answer to
// <prompt>"; the goal judge answers from `judge_answers_`), and a scheduler
// of its own.
class ShortcutsTest : public testing::ScriptedFrameFixture {
 protected:
  // Only cfg_ is filled here. The frame is built later, in start(), so a test can still replace or
  // clear a part in between.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(build_scripted_agents());
    cfg_.bus = infra_->bus;
    cfg_.steer_store = infra_->steer_store;
    cfg_.goal_store = infra_->goal_store;
    cfg_.sessions = sessions::new_registry(env_);
    cfg_.scheduler = std::make_shared<scheduler::Scheduler>(paths::schedules_path(env_));
  }

  // The order of the checks sorts the callers: the goal judge first, then the router, and whatever
  // is left is taken for the squad's lead. Only that last case reaches squad_call(), so judging
  // and routing are not counted as squad calls.
  Reply respond(const genai::LLMRequest& req) override {
    if (judging(req)) return judge_answer();
    // The router is recognised by the tool it declares, and answered with a call of that tool.
    for (const auto& t : testmodel::declared_tools(req)) {
      if (t == "route_to_squad")
        return Reply::calls({testmodel::call("route_to_squad", {{"squad", "system"}, {"reason", "r"}}, "r1")});
    }
    std::string user = testmodel::last_user_text(req);
    // The prompt is noted before the answer goes out, so a test that has waited for the call may
    // still find the turn running. Tests use idle() where the turn must be over.
    squad_call(user);
    return Reply::text("answer to " + user);
  }

  // Call this after the last change to cfg_ and before run(). The order inside matters: turns and
  // shortcuts are installed on an existing frame, the shortcuts need the turns, and the loop
  // starts when both are in place.
  void start() {
    ASSERT_NO_FATAL_FAILURE(make_frame(40));
    turns_ = Turns::install(*frame_);
    shortcuts_ = Shortcuts::install(*frame_, *turns_);
    ASSERT_NO_FATAL_FAILURE(run_loop());
    // Read once, so a test that switches the session later still finds the first session's id
    // here.
    id_ = frame_->current_session()->id;
  }
  // Runs one shortcut and returns what it wrote into the chat.
  std::string run(const std::string& text) {
    // The view is cleared inside update_draw() because the UI loop is running. The text returned
    // below then starts with this shortcut's output; a turn or a delivered job may add more behind
    // it, and tests that expect this compare only the start.
    EXPECT_TRUE(frame_->app().update_draw([this] { frame_->chat_view().clear(); }));
    shortcuts_->dispatch(text);
    return frame_->chat_view().text();
  }
  std::string logs() { return paths::logs_dir(env_); }
  // Delivers a job now, once the frame has started the scheduler's loop.
  bool run_now(const std::string& id) {
    // Waits up to 3000 * 10 ms = 30 s. run_now() also returns false for an unknown id, so a wrong
    // id uses up the whole time before the test fails.
    for (int i = 0; i < 3000; i++) {
      if (cfg_.scheduler->run_now(id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<Turns> turns_;
  std::shared_ptr<Shortcuts> shortcuts_;
  std::string id_;
};

TEST_F(ShortcutsTest, FixedTexts) {
  start();
  std::string h = kHeader;
  struct Case {
    const char* text;
    std::string want;
  };
  // The command word is trimmed and lower-cased, so "/Nope [x]" is reported as /nope without its
  // argument. Echoed input is escaped: [x] becomes [x[] in the markup and is not taken for a tag.
  // /loop has no "remove", so that word is read as a schedule, while a lone "ping" gets the usage
  // text because the prompt is missing.
  const Case cases[] = {
      {"/help", h + kShortcutHelp},
      {"  /HELP me please ", h + kShortcutHelp},
      {"/", h + "[yellow]Unknown shortcut:[-] / (try /help)\n"},
      {"/Nope [x]", h + "[yellow]Unknown shortcut:[-] /nope (try /help)\n"},
      {"//help", h + "[yellow]Unknown shortcut:[-] //help (try /help)\n"},
      {"/create-skill", h + "[yellow]Usage:[-] /create-skill <name>\n  Example: /create-skill k8s-triage\n"},
      {"/update-skill   ", h + "[yellow]Usage:[-] /update-skill <name>\n"},
      {"/upload", h + "[yellow]Usage:[-] /upload <path>\n"},
      {"/goal", h + "[gray]No active goal — set one with /goal <condition>.[-]\n"},
      {"/goal Cancel", h + "[gray]no active goal[-]\n"},
      {"/new", h + "[yellow]/new is unavailable:[-] this interface has no squad picker.\n"},
      {"/loop stop", h + "[green]Stopped 0 loop(s).[-]\n"},
      {"/loop", h + "  [gray](none)[-]\n"},
      {"/schedule", h + "  [gray](none)[-]\n"},
      {"/schedule remove", h + "[yellow]No schedule \"\".[-]\n"},
      {"/schedule remove [x]", h + "[yellow]No schedule \"[x[]\".[-]\n"},
      {"/schedule run nope", h + "[yellow]No schedule \"nope\" (or already running).[-]\n"},
      {"/loop ping",
       h + "[yellow]Usage:[-] /loop <spec> <prompt>  (spec: 30m, \"in 90m\", \"at 09:00\", \"0 9 * * 1-5\")\n"},
      {"/schedule \"in 5m\"", h + "[yellow]Usage:[-] /schedule <spec> <prompt>  (spec: 30m, \"in 90m\", \"at 09:00\", "
                                  "\"0 9 * * 1-5\")\n"},
      {"/loop 10s ping", h + "[red]interval 10s is below the 30s minimum[-]\n"},
      {"/loop remove abc", h + "[red]unrecognised schedule \"remove\" (expected a duration like "},
      {"/schedule in -5m x", h + "[red]"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.text);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text;
    // A want that ends in a newline must be the whole output. The others, such as the bare "[red]"
    // for a negative delay, fix only the start. Each want begins with the header, so back() is
    // never called on an empty string.
    if (c.want.back() == '\n') {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  EXPECT_TRUE(cfg_.scheduler->list().empty()) << "no refused line made a job";
  EXPECT_TRUE(squad_users_.empty()) << "no fixed text submitted a prompt";

  // The help shows its bracketed words as text and has all its lines.
  run("/help");
  // run() returns the raw markup, while chat() gives the text without tags. An unescaped [reason]
  // would be missing here.
  std::string plain = chat();
  EXPECT_NE(plain.find("  /learn [reason]        Mark this session for soft-skill curation.\n"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find("  /learn-now [reason]  Mark and trigger"), std::string::npos) << plain;
  // The count covers the whole chat text, header included, so a line added to the help changes
  // this number too.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 21) << plain;
}

TEST_F(ShortcutsTest, StatusCurationCompressAndUpload) {
  // The bus callbacks may fill this from another thread, so each access below holds ev_mu.
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::vector<events::Subscription> subs;
  for (const char* name : {events::kCompressNow, events::kCurateNow}) {
    subs.push_back(infra_->bus->subscribe(name, [&](std::string_view e, const events::Payload& p) {
      std::lock_guard lk(ev_mu);
      // The name and the payload are copied, since the view and the reference are only good during
      // the callback.
      events.emplace_back(std::string(e), p);
      ev_cv.notify_all();
    }));
  }
  auto published = [&](size_t n) {
    std::unique_lock lk(ev_mu);
    // The condition is tested before the first wait, so events that came in earlier count as well.
    // The result is false when 30 s pass without enough of them.
    return ev_cv.wait_for(lk, 30s, [&] { return events.size() >= n; });
  };
  start();
  std::string h = kHeader;
  // Builds the expected text anew on each call, with the squad the session has at that moment.
  auto status = [&](bool requested) {
    return h + "Session status:\n  app: [aqua]ruvak[-]\n  user: [aqua]web-user[-]\n  session: [aqua]" + id_ +
           "[-]  squad: [aqua]" + frame_->current_session()->squad + "[-]\n  curation_requested: [aqua]" +
           (requested ? "true" : "false") + "[-]\n  event_bus_configured: [aqua]true[-]\n";
  };
  EXPECT_EQ(run("/status"), status(false));
  EXPECT_EQ(run("/learn"), h + "[green]" + std::string(agent::kCurateRequestedText) +
                               "[-]\n[gray]Tip:[-] curation runs on session end. Exit TUI with Ctrl-C when ready.\n");
  // The flag set by /learn now shows as true, and the capitals prove that the command word ignores
  // case.
  EXPECT_EQ(run("/STATUS"), status(true));
  // /learn was given no reason, so the session's note holds the default text.
  auto note = fs::read_file(logs() + "/agent_curate_" + agent::session_key("web-user", id_, "") + ".txt");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note, "manual /learn request from TUI\n");

  // The reason "urgent" is accepted but not echoed in the chat.
  EXPECT_EQ(run("/learn-now  urgent  "),
            h + "[green]" + std::string(agent::kCurateRequestedText) +
                "[-]\n[green]Triggered curation now.[-] Check trace/logs for curator completion.\n");
  EXPECT_EQ(run("/compress"), h + "[green]Context compression triggered.[-] It will run before the next model call.\n");
  ASSERT_TRUE(published(2));
  {
    std::lock_guard lk(ev_mu);
    // The two events may arrive in either order. Sorting by name puts kCompressNow first, which
    // the indexes below rely on.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The payloads are compared as a whole, so an extra key, such as the reason given to
    // /learn-now, would fail the test.
    nlohmann::json ids = {{"user_id", "web-user"}, {"session_id", id_}};
    EXPECT_EQ(events[0].first, events::kCompressNow);
    EXPECT_EQ(events[0].second, ids);
    EXPECT_EQ(events[1].first, events::kCurateNow);
    EXPECT_EQ(events[1].second, ids);
  }

  ASSERT_TRUE(fs::write_file(home_.work() + "/data.csv", "a,b\n").ok());
  std::string copy = logs() + "/uploads/" + id_ + "/data.csv";
  EXPECT_EQ(run("/upload " + home_.work() + "/data.csv"),
            h + "[green]uploaded[-] " + copy +
                "\n[gray]Reference it in your next prompt — the agent's fs tools can read it directly.[-]\n");
  EXPECT_EQ(*fs::read_file(copy), "a,b\n");
  // The error text of the upload step is passed on behind the command's own prefix.
  EXPECT_EQ(run("/upload " + home_.work()), h + "[red]/upload failed:[-] " + home_.work() + " is a directory\n");

  // Without a session the session lines say so.
  frame_->set_current_session(nullptr);
  // Without a session the squad and the curation_requested line are gone too.
  EXPECT_EQ(run("/status"), h + "Session status:\n  app: [aqua]ruvak[-]\n  user: [aqua]web-user[-]\n  session: "
                                "[yellow]none[-]\n  event_bus_configured: [aqua]true[-]\n");
  struct Case {
    const char* text;
    std::string want;
  };
  // Each line has the argument it needs, so only the missing session can refuse it. "/upload x"
  // names no existing file, which shows that the session is checked before the path.
  const Case no_session[] = {
      {"/learn", "[red]/learn failed:[-] no active session\n"},
      {"/learn-now", "[red]/learn-now failed:[-] no active session\n"},
      {"/goal x", "[red]/goal failed:[-] no active session\n"},
      {"/upload x", "[red]/upload failed:[-] no active session\n"},
      {"/compress", "[yellow]No active session.[-]\n"},
      {"/loop 1m ping", "[red]No active session for the loop — create one first.[-]\n"},
  };
  for (const auto& c : no_session) EXPECT_EQ(run(c.text), h + c.want) << c.text;
  // The callbacks hold references to this test's locals, so they are switched off before those go
  // away.
  for (auto& s : subs) s.off();
}

TEST_F(ShortcutsTest, WithoutBusSchedulerOrGoalStore) {
  // The parts are taken away before start(), so the frame is built without them.
  cfg_.bus = nullptr;
  cfg_.scheduler = nullptr;
  cfg_.goal_store = nullptr;
  start();
  std::string h = kHeader;
  struct Case {
    const char* text;
    std::string want;
  };
  // /learn-now still records the request without a bus and only the immediate run is refused.
  // Without a scheduler even listing is refused.
  const Case cases[] = {
      {"/compress", "[yellow]Context compression unavailable:[-] event bus not configured.\n"},
      {"/learn-now", "[green]" + std::string(agent::kCurateRequestedText) +
                         "[-]\n[yellow]Immediate curation unavailable:[-] event bus not configured.\n"},
      {"/loop 1m ping", "[yellow]Scheduling is unavailable in this mode.[-]\n"},
      {"/schedule list", "[yellow]Scheduling is unavailable in this mode.[-]\n"},
      {"/goal", "[yellow]Goals are not available.[-]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text), h + c.want) << c.text;
}

TEST_F(ShortcutsTest, NewCallsTheSessionHookAndWritesNothing) {
  std::atomic<int> called{0};
  start();
  frame_->hooks().new_session = [&] { called++; };
  // The hook is called before dispatch() returns, as the count is checked with no wait.
  EXPECT_EQ(run("/NEW ignored"), "");
  EXPECT_EQ(called.load(), 1);
}

TEST_F(ShortcutsTest, GoalIsSetJudgedShownAndCleared) {
  // One answer for each judged turn: the first sends the lead back to work with a directive, the
  // second ends the goal. That makes two prompts for the squad.
  judge_answers_ = {"GOAL_NOT_MET: no [proof] yet", "GOAL_MET: proven"};
  start();
  std::string h = kHeader;
  // "status" after /goal asks for the status, as the help says; it sets nothing.
  EXPECT_EQ(run("/goal   status "), h + "[gray]No active goal — set one with /goal <condition>.[-]\n");
  EXPECT_FALSE(infra_->goal_store->get(id_).has_value());
  // The condition is trimmed. Only the copy in the chat is escaped, as [x[]; the submitted prompt
  // checked below keeps [x].
  EXPECT_EQ(run("/goal   proof [x] "), h + "[green]◎ goal set[-] — working until: proof [x[]\n");
  ASSERT_TRUE(chat_shows("◎ goal achieved proven")) << chat();
  // Both turns must be over before their prompts are read and before run() clears the chat again.
  ASSERT_TRUE(idle());
  ASSERT_GE(squad_users_.size(), 2u);
  EXPECT_EQ(squad_users_[0], "proof [x]") << "the condition is submitted as the prompt";
  EXPECT_EQ(squad_users_[1], goal::directive("proof [x]", "no [proof] yet"));
  for (const char* ask : {"/goal", "/goal Status"}) {
    std::string shown = run(ask);
    // Two prompts reached the squad, yet the text says 1 turn: the turn that met the goal is not
    // added to the count.
    std::string want = h + "[green]◎ goal achieved[-] in 1 turn(s), ";
    EXPECT_EQ(shown.substr(0, want.size()), want) << ask << ": " << shown;
    const std::string tail = "s: proof [x[]\n";
    // Without this check a shorter text would make the unsigned subtraction below wrap around, and
    // substr() would throw.
    ASSERT_GE(shown.size(), tail.size());
    EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail) << ask << ": " << shown;
  }
  EXPECT_EQ(squad_users_.size(), 2u) << "asking for the status starts no turn";
  // "OFF" clears a goal in any case of letters, and an achieved goal can be cleared like an active
  // one.
  EXPECT_EQ(run("/goal OFF"), h + "[green]goal cleared[-]\n");
  EXPECT_FALSE(infra_->goal_store->get(id_).has_value());
}

TEST_F(ShortcutsTest, ActiveGoalStatusShowsTurnsTimeAndLatestReason) {
  // The goal was set an hour and a few seconds ago.
  cfg_.goal_store = std::make_shared<goal::Store>([] { return now() - std::chrono::seconds(3603); });
  start();
  // Set in the store and not through /goal, so no turn is started and the count stays at 0.
  ASSERT_TRUE(cfg_.goal_store->set(id_, "  ship it  ").second);
  std::string h = kHeader;
  // Compares both ends and leaves out the seconds between them, which depend on how fast the test
  // runs. The goal starts at 3603 s, or 1h0m3s, so the "1h0m" in the head holds for another 56 s.
  auto expect_status = [&](const std::string& head, const std::string& tail) {
    std::string got = run("/goal");
    EXPECT_EQ(got.substr(0, head.size()), head) << got;
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
    // The 2 stands for the header's newlines. With a tail of two lines the text must have 4, so no
    // further line can hide between head and tail.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(tail.begin(), tail.end(), '\n') + 2) << got;
  };
  expect_status(h + fmt::format("[aqua]◎ goal active[-] — 0/{} turns, 1h0m", goal::max_turns()),
                "s elapsed\n  condition: ship it\n");
  // Stands in for a judged turn: it raises the count to 1 and leaves the reason that the next
  // status must show, with its bracket escaped.
  EXPECT_EQ(cfg_.goal_store->record_turn(id_, "half [done]"), 1);
  expect_status(h + fmt::format("[aqua]◎ goal active[-] — 1/{} turns, 1h0m", goal::max_turns()),
                "s elapsed\n  condition: ship it\n  [gray]latest: half [done[][-]\n");
}

TEST_F(ShortcutsTest, SkillAndInitPromptsAreSubmitted) {
  start();
  EXPECT_EQ(run("/create-skill k8s \"triage\""), "") << "a named skill writes no header";
  ASSERT_TRUE(wait_squad_calls(1));
  // The turn has to end before the next prompt is sent, so that each prompt starts a turn of its
  // own.
  ASSERT_TRUE(idle());
  // Everything after the command is the name, blanks and quotes included. The quotes are escaped
  // inside the quoted name.
  EXPECT_EQ(squad_users_[0],
            "Create a new skill called \"k8s \\\"triage\\\"\". Load the skill-creator skill and guide me through "
            "defining it interactively.");
  EXPECT_EQ(run("/update-skill notes"), "");
  ASSERT_TRUE(wait_squad_calls(2));
  ASSERT_TRUE(idle());
  EXPECT_EQ(squad_users_[1], "Update the skill \"notes\". Load the skill-creator skill and help me revise it.");
  // Unlike the two skill commands, /init writes a header and a notice besides submitting its
  // prompt.
  EXPECT_EQ(
      run("/init"),
      std::string(kHeader) + "[green]Initializing AGENT.md[-] — the agent will analyze the repo and write the file.\n");
  ASSERT_TRUE(wait_squad_calls(3));
  EXPECT_EQ(squad_users_[2], cli::init_prompt());
}

TEST_F(ShortcutsTest, LoopsAndSchedulesAreMadeListedAndRemoved) {
  start();
  std::string h = kHeader;
  // Reads the time back from the scheduler, so no test compares clocks. An unknown id gives "?",
  // which fails the text comparison.
  auto next_of = [&](const std::string& id) {
    for (const auto& j : cfg_.scheduler->list())
      if (j.id == id) return format_local(j.next_run, "%H:%M:%S");
    return std::string("?");
  };
  // "(id=" has 4 characters and the next 12 are taken as the id. An id of another length would
  // break the comparison with the full line below.
  auto id_in = [](const std::string& line) {
    auto at = line.find("(id=");
    return at == std::string::npos ? std::string() : line.substr(at + 4, 12);
  };

  std::string made = run("/loop 1m check [the] build");
  std::string loop_id = id_in(made);
  EXPECT_EQ(made, h + "[green]loop scheduled[-] (id=" + loop_id + ", next " + next_of(loop_id) + ").\n");
  // The quotes keep the two words of the spec together. The line breaks and the blank inside the
  // prompt must survive, as the job's prompt shows below.
  made = run("/Schedule \"in 90m\" write\n\n the report");
  std::string sched_id = id_in(made);
  EXPECT_EQ(made, h + "[green]schedule scheduled[-] (id=" + sched_id + ", next " + next_of(sched_id) + ").\n");

  auto jobs = cfg_.scheduler->list();
  ASSERT_EQ(jobs.size(), 2u);
  // The list keeps the order in which the jobs were added, which the indexes and the listings
  // below depend on.
  EXPECT_EQ(jobs[0].kind, "loop");
  EXPECT_EQ(jobs[0].session_id, id_);
  EXPECT_EQ(jobs[0].spec, "1m");
  EXPECT_EQ(jobs[0].prompt, "check [the] build");
  EXPECT_EQ(jobs[0].user_id, "web-user");
  EXPECT_EQ(jobs[1].kind, "schedule");
  EXPECT_EQ(jobs[1].session_id, "") << "a schedule belongs to no session";
  EXPECT_EQ(jobs[1].spec, "in 90m");
  EXPECT_EQ(jobs[1].prompt, "write\n\n the report");

  // A loop of another session is listed by /schedule list only.
  scheduler::Job other;
  other.kind = "loop";
  other.prompt = "elsewhere";
  other.spec = "5m";
  other.interval = std::chrono::minutes(5);
  other.session_id = "someone-else";
  // Added to the scheduler directly, because /loop makes loops for the current session only.
  auto added = cfg_.scheduler->add(other);
  ASSERT_TRUE(added.ok());
  std::string other_id = added->id;

  // "[on[]" is the escaped form of "[on]". Only the first line of a prompt is listed, so the
  // schedule "write\n\n the report" shows as "write".
  auto line = [&](const std::string& id, const char* kind, const char* spec, const char* prompt) {
    return fmt::format("  [aqua]{}[-]  {}  {}  [on[] next {} — {}\n", id, kind, spec, next_of(id), prompt);
  };
  EXPECT_EQ(run("/loop list"), h + line(loop_id, "loop", "1m", "check [the[] build"));
  EXPECT_EQ(run("/schedule"), h + line(loop_id, "loop", "1m", "check [the[] build") +
                                  line(sched_id, "schedule", "in 90m", "write") +
                                  line(other_id, "loop", "5m", "elsewhere"));
  EXPECT_EQ(run("/schedule remove " + sched_id), h + "[green]Removed " + sched_id + ".[-]\n");
  // "OFF" works like "stop" and counts only the loops of the current session, here the one made
  // first.
  EXPECT_EQ(run("/loop OFF"), h + "[green]Stopped 1 loop(s).[-]\n");
  ASSERT_EQ(cfg_.scheduler->list().size(), 1u) << "the other session's loop stays";
  EXPECT_EQ(cfg_.scheduler->list()[0].id, other_id);
}

TEST_F(ShortcutsTest, DueJobWaitsForTheRunningTurn) {
  // Keeps the first turn open until release(), so that the job surely comes due while a turn is
  // running.
  hold();
  start();
  frame_->hooks().submit("slow work", false);
  ASSERT_TRUE(wait_squad_calls(1));
  scheduler::Job job;
  job.kind = "schedule";
  job.prompt = "ping\nmore lines";
  job.spec = "in 1h";
  // An hour ahead, so the job does not come due by itself during the test and each delivery comes
  // from a request to run it now.
  job.at = now() + std::chrono::hours(1);
  auto added = cfg_.scheduler->add(job);
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(run_now(added->id));
  EXPECT_FALSE(cfg_.scheduler->run_now(added->id)) << "one waiting run per job";
  // Typed while the job is waiting, to find out below whether the delivery touches the input line.
  ASSERT_TRUE(frame_->app().update_draw([this] { frame_->input().set_text("half typed"); }));
  release();
  // The chat shows only the first line of the prompt; the second, "more lines", appears in the
  // submitted text alone.
  ASSERT_TRUE(chat_shows("⏰ schedule (in 1h): ping\n")) << chat();
  ASSERT_TRUE(wait_squad_calls(2));
  ASSERT_TRUE(idle());
  std::string c = chat();
  size_t first_usage = c.find("turn usage");
  size_t delivered = c.find("⏰ schedule");
  ASSERT_NE(first_usage, std::string::npos) << c;
  // The usage line closes the first turn, so its place in front of the delivery proves the order.
  EXPECT_LT(first_usage, delivered) << "the job ran after the turn, not inside it";
  EXPECT_EQ(c.find("steering queued"), std::string::npos) << c;
  EXPECT_EQ(squad_users_[1], "ping\nmore lines") << "the whole prompt is submitted";
  std::string input;
  // The text is copied on the UI side, and update_draw() returns only after that, so the local is
  // filled when it is compared.
  ASSERT_TRUE(frame_->app().update_draw([&] { input = frame_->input().text(); }));
  EXPECT_EQ(input, "half typed") << "a delivered job leaves the typed text alone";

  // "/schedule run" hands the same job out again, its schedule unchanged.
  TimePoint next = cfg_.scheduler->list().at(0).next_run;
  std::string running = std::string(kHeader) + "[green]Running " + added->id + " now.[-]\n";
  EXPECT_EQ(run("/schedule run " + added->id).substr(0, running.size()), running);  // the delivery may follow
  ASSERT_TRUE(wait_squad_calls(3));
  EXPECT_EQ(squad_users_[2], "ping\nmore lines");
  // An extra run by hand must not move the planned time.
  EXPECT_EQ(cfg_.scheduler->list().at(0).next_run, next);
}

TEST_F(ShortcutsTest, LoopRunsOnlyInItsOwnSession) {
  start();
  // Adds a loop for the given session and makes it due at once, so a run of it is waiting when
  // this returns.
  auto loop_for = [&](const std::string& session, const std::string& prompt) {
    scheduler::Job job;
    job.kind = "loop";
    job.prompt = prompt;
    job.spec = "1m";
    job.interval = std::chrono::minutes(1);
    job.session_id = session;
    auto added = cfg_.scheduler->add(job);
    EXPECT_TRUE(added.ok());
    EXPECT_TRUE(run_now(added->id));
    return added->id;
  };
  // An unknown shortcut would write its name into the chat, so this prompt leaves a visible trace
  // if the removed loop still runs.
  std::string removed = loop_for("other-session", "/nope-removed");
  loop_for("other-session", "/status");
  // value_or(false) makes an error fail the test just as "no such job" does.
  ASSERT_TRUE(cfg_.scheduler->remove(removed).value_or(false));
  // Several polls of the waiting runs pass while this session is shown.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chat().find("⏰"), std::string::npos) << chat();

  // Showing the session that the loops belong to is all that is needed to let the waiting run
  // through.
  frame_->set_current_session(std::make_shared<const SessionState>(SessionState{"other-session", "system"}));
  ASSERT_TRUE(chat_shows("⏰ loop (1m): /status")) << chat();
  ASSERT_TRUE(chat_shows("session: other-session  squad: system")) << "a \"/\" prompt runs the shortcut";
  // Gives the run of the removed loop time to appear before its absence is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chat().find("nope-removed"), std::string::npos) << "a removed loop's waiting run is dropped";
  // Both prompts begin with "/", so nothing may reach the agents.
  EXPECT_TRUE(squad_users_.empty());
}

}  // namespace
}  // namespace ruvak::tui
