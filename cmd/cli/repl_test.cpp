#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/cli/terminal_input.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/scheduler/scheduler.hpp"

namespace ruvak::cli {
namespace {

// The loop over piped input that ends after the given text: what it printed
// on its two streams and what it returned.
struct Session {
  std::string out, err;
  Status st;
};

Session run_lines(const std::string& input, std::shared_ptr<scheduler::Scheduler> sched) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_TRUE(fs::write_all(p[1], input, "pipe").ok());
  ::close(p[1]);
  Session s;
  std::mutex mu;
  Config cfg;
  cfg.app_name = "ruvak";
  cfg.session_id = "cli-1";
  cfg.user_id = "user";
  cfg.scheduler = std::move(sched);
  cfg.out = [&](std::string_view t) {
    std::lock_guard<std::mutex> l(mu);
    s.out += t;
  };
  cfg.err = [&](std::string_view t) {
    std::lock_guard<std::mutex> l(mu);
    s.err += t;
  };
  {
    auto input_reader = std::make_shared<TerminalInput>(p[0]);
    cfg.input = input_reader;
    s.st = run_repl(Context(), cfg);
  }
  ::close(p[0]);
  return s;
}

TEST(SlashCommands, OutcomesOnTheirStreams) {
  auto dir = *fs::make_temp_dir("ruvak-slash-");
  struct Case {
    const char* input;
    const char* out;  // expected on standard output ("" for nothing to check)
    const char* err;  // expected on standard error
  };
  const Case cases[] = {
      {"/HELP me\n", "  /goal <condition>   Keep working until a condition is met", ""},
      {"/nope\n", "", "Unknown command: /nope (try /help)\n"},
      {"/\n", "", "Unknown command: / (try /help)\n"},
      {"/init now\n", "", "Unknown command: /init (try /help)\n"},
      {"/goalie\n", "", "Unknown command: /goalie (try /help)\n"},
      {"/goal tests pass\n", "goals are not available in this mode\n", ""},
      {"/schedule remove\n", "", "no schedule \"\"\n"},
      {"/schedule run abc\n", "", "no schedule \"abc\" (or already running)\n"},
      {"/schedule stop\n", "",
       "usage: /schedule <spec> <prompt>  (spec: 30m, \"in 90m\", \"at 09:00\", \"0 9 * * 1-5\")\n"},
      {"/loop 10s ping\n", "", "interval 10s is below the 30s minimum\n"},
      {"/loop\n", "  (none)\n", ""},
      {"/loop stop\n", "stopped 0 loop(s)\n", ""},
      {"/loop 30m check it\n/loop list\n", "  30m            [on] next ", ""},
      {"/schedule \"0 9 * * 1-5\" standup\n/loop list\n", "schedule scheduled (id=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto sched = std::make_shared<scheduler::Scheduler>(dir + "/schedules.json");
    auto s = run_lines(c.input, sched);
    EXPECT_TRUE(s.st.ok()) << s.st.error().message();
    EXPECT_NE(s.out.find(c.out), std::string::npos) << s.out;
    EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
    EXPECT_EQ(s.out.rfind("\n"), s.out.size() - 1) << "end of input ends the loop with a line feed";
  }
  // A loop of this session is listed by "/loop list" only for this session;
  // "/schedule list" lists every job.
  auto sched = std::make_shared<scheduler::Scheduler>(dir + "/other.json");
  scheduler::Job other;
  other.kind = "loop";
  other.prompt = "theirs";
  other.spec = "1h";
  other.interval = std::chrono::hours(1);
  other.session_id = "cli-2";
  ASSERT_TRUE(sched->add(other).ok());
  auto s = run_lines("/loop list\n/schedule list\n", sched);
  EXPECT_NE(s.out.find("  (none)\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("theirs"), std::string::npos) << s.out;
  (void)fs::remove_all(dir);
}

TEST(SlashCommands, QuitEndsTheLoopWithoutMore) {
  auto s = run_lines("/Exit\n/help\n", nullptr);
  EXPECT_TRUE(s.st.ok());
  EXPECT_EQ(s.out.find("Slash commands:"), std::string::npos) << "nothing after quitting";
  auto no_sched = run_lines("/loop 30m x\n", nullptr);
  EXPECT_EQ(no_sched.err, "scheduling is unavailable in this mode\n");
}

TEST(TerminalInput, AWaitingQuestionTakesTheNextLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto input = std::make_shared<TerminalInput>(p[0]);
  std::string answer;
  // The question is waiting once it first checks whether it is still wanted.
  std::promise<void> waiting;
  std::once_flag once;
  std::thread asker([&] {
    (void)input->read_line(
        answer,
        [&] {
          std::call_once(once, [&] { waiting.set_value(); });
          return true;
        },
        false);
  });
  waiting.get_future().wait();
  ASSERT_TRUE(fs::write_all(p[1], "2\r\nnext line\n", "pipe").ok());
  asker.join();
  EXPECT_EQ(answer, "2");
  auto item = input->lines().pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->line, "next line\n") << "the following line goes to the loop";
  ::close(p[1]);
  auto end = input->lines().pop();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, InputItem::Kind::End);
  std::string late;
  EXPECT_EQ(input->read_line(
                late, [] { return true; }, false),
            askuser::LineSource::Status::End);
  input.reset();
  ::close(p[0]);
}

// The answer typed as soon as a prompt shows can reach the reader before the
// question waits for it: while the question is open it is kept for it, and
// what the question did not take goes on to the loop when it closes.
TEST(TerminalInput, AnOpenQuestionKeepsALineTypedBeforeItWaits) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto input = std::make_shared<TerminalInput>(p[0]);
  {
    askuser::OpenQuestion open(*input);
    ASSERT_TRUE(fs::write_all(p[1], "n\nmore\n", "pipe").ok());
    // Let the reader hand both lines on before anyone waits.
    for (int i = 0; i < 200; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string answer;
    EXPECT_EQ(input->read_line(
                  answer, [] { return true; }, false),
              askuser::LineSource::Status::Line);
    EXPECT_EQ(answer, "n");
  }
  auto item = input->lines().pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->line, "more\n") << "the line the question did not take goes to the loop";
  ::close(p[1]);
  auto end = input->lines().pop();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, InputItem::Kind::End);
  input.reset();
  ::close(p[0]);
}

// Pasted text arrives between the terminal's paste marks: its line feeds
// keep the pasted lines together with what the user types after them, up to
// Enter, and a mark split across reads is still a mark. A line whose first
// character other than blanks was pasted is told as pasted.
TEST(TerminalInput, APasteIsOneLineUpToEnter) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
    std::vector<bool> pasted;
  };
  const std::string start = "\x1b[200~", end = "\x1b[201~", kPause = "<pause>";
  const Case cases[] = {
      {"three pasted lines",
       {start + "Traceback:\n  File x\n!rm -rf y" + end + "\n"},
       {"Traceback:\n  File x\n!rm -rf y\n"},
       {true}},
      {"typed before and after",
       {"see " + start + "/quit\nline" + end + " please\n", "next\n"},
       {"see /quit\nline please\n", "next\n"},
       {false, false}},
      {"blanks typed before a paste", {"  " + start + "/quit" + end + "\n"}, {"  /quit\n"}, {true}},
      {"marks split across reads", {"a\n\x1b[2", "00~one\ntw", "o\x1b[20", "1~\n"}, {"a\n", "one\ntwo\n"}, {false, true}},
      // The user erased part of the end mark before Enter, which comes a
      // while after the paste.
      {"end mark cut by line editing", {start + "x\n", kPause, "y\x1b[20\n", "next\n"}, {"x\ny\n", "next\n"}, {true, false}},
      {"no paste", {"one\ntwo\n"}, {"one\n", "two\n"}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto input = std::make_shared<TerminalInput>(p[0]);
    for (const auto& w : c.writes) {
      if (w == kPause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        continue;
      }
      ASSERT_TRUE(fs::write_all(p[1], w, "pipe").ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(p[1]);
    std::vector<std::string> got;
    std::vector<bool> pasted;
    while (auto item = input->lines().pop()) {
      if (item->kind != InputItem::Kind::Line) break;
      got.push_back(item->line);
      pasted.push_back(item->pasted);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(pasted, c.pasted);
    input.reset();
    ::close(p[0]);
  }
}

}  // namespace
}  // namespace ruvak::cli
