/*
 * Runs the terminal asker end to end: a registry question passes through the installed hook, its
 * prompt lands in a temporary file, and bytes put into a pipe or a pseudo-terminal answer it. The
 * fixture holds the registry and the descriptors, and its helpers type input, ask on a worker
 * thread and read back the transcript. Input may be typed before the question is asked, since the
 * pipe keeps it until the asker reads. Tests that need a question to be open first poll the
 * transcript or the registry's pending list. The hook must come out before the descriptors it uses
 * are closed.
 */
#include "internal/askuser/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

namespace ruvak::askuser {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that normally end far sooner; it turns a hang into a failure. It has to
// stay well above the one-second time limits that some questions here carry.
constexpr auto kLongWait = 30s;

// A registry answered by the terminal asker: answers come through a real pipe,
// prompts go to a temporary file that the test reads back.
class TerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    in_r_ = fds[0];
    in_w_ = fds[1];
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    // The asker gets the bare descriptor behind out_, so prompts never sit in that stream's own
    // buffer and output() can see them while a question is still open.
    install_terminal_asker(&reg_, in_r_, ::fileno(out_));
  }
  void TearDown() override {
    // The hook goes first because the asker's descriptors must stay open for as long as it is
    // installed.
    reg_.set_notify(nullptr);
    close_input();
    ::close(in_r_);
    std::fclose(out_);
  }

  // A pipe write may take fewer bytes than offered, so the loop goes on until all are gone. It
  // blocks while the pipe is full, which is why the tests with very long lines call it from a
  // separate thread.
  void type(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(in_w_, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closing the write end gives the reader end of input once the bytes already in the pipe are
  // used up. The -1 makes a second call do nothing, which matters because TearDown calls this
  // again after a test has done so.
  void close_input() {
    if (in_w_ >= 0) ::close(in_w_);
    in_w_ = -1;
  }
  // pread keeps its own offset, so reading the transcript does not move the file position at which
  // the asker's next prompt is written.
  std::string output() {
    std::string s;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(::fileno(out_), buf, sizeof buf, off)) > 0) {
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }
  // Asks on another thread so that a hang fails the test instead of blocking it.
  Answer ask(Question q, const Context& ctx = Context(), std::string session = "s") {
    auto fut = std::async(std::launch::async, [&, q, ctx, session] { return reg_.ask(ctx, session, q); });
    // get() below would block for ever on a question that is never resolved. After the failure is
    // recorded, ending the input cancels the question and lets the worker return.
    if (fut.wait_for(kLongWait) != std::future_status::ready) {
      ADD_FAILURE() << "the question was never resolved";
      close_input();  // lets the asker finish
    }
    auto got = fut.get();
    EXPECT_TRUE(got.ok());
    // An error from the registry becomes an empty Answer, so the caller's comparison runs instead
    // of dereferencing a missing value.
    return got.ok() ? *got : Answer{};
  }

  Registry reg_;
  int in_r_ = -1;
  int in_w_ = -1;
  FILE* out_ = nullptr;
};

// The prompt is fixed because the callers care about the kind, the choices and the default; tests
// that look for a certain prompt overwrite it.
Question q_of(Kind kind, std::vector<std::string> choices = {}, bool allow_text = false, std::string def = {}) {
  return Question{.kind = std::move(kind),
                  .prompt = "Pick",
                  .choices = std::move(choices),
                  .allow_text = allow_text,
                  .default_value = std::move(def)};
}

// All cases share one pipe and run in sequence, so an asker that took too little or too much of a
// line would also spoil the case after it.
TEST_F(TerminalTest, AnswersEachKindFromTheLineTyped) {
  const std::vector<std::string> da = {"Deny", "Allow"};
  const std::vector<std::string> abc = {"alpha", "beta", "gamma"};
  struct Case {
    const char* label;
    Question q;
    std::string line;
    Answer want;
  };
  // Numbers count from 1. A single choice that matches nothing is passed on as typed: "3" with two
  // choices ends up in text if text is allowed, otherwise in selected. A multi choice drops such
  // items instead, so "7,9" leaves nothing and cancels, while "1, ,2,1" skips the blank and keeps
  // the repeat: alpha, beta, alpha. Kinds the asker does not know are read as text, so "2" stays
  // "2" even though choices were given.
  const std::vector<Case> cases = {
      {"single by number", q_of(kKindSingle, da), "2\n", {.selected = {"Allow"}}},
      {"single by label any case", q_of(kKindSingle, da), "  aLLoW \n", {.selected = {"Allow"}}},
      {"single crlf", q_of(kKindSingle, da), "1\r\n", {.selected = {"Deny"}}},
      {"single out of range, no text", q_of(kKindSingle, da), "3\n", {.selected = {"3"}}},
      {"single out of range, text allowed", q_of(kKindSingle, da, true), "3\n", {.text = "3"}},
      {"single unknown word, no text", q_of(kKindSingle, da), "maybe\n", {.selected = {"maybe"}}},
      {"single zero is not a number choice", q_of(kKindSingle, da, true), "0\n", {.text = "0"}},
      {"single huge number",
       q_of(kKindSingle, da, true),
       "99999999999999999999999\n",
       {.text = "99999999999999999999999"}},
      {"single blank takes default", q_of(kKindSingle, da, false, "Deny"), "\n", {.selected = {"Deny"}}},
      {"single blank without default", q_of(kKindSingle, da), "   \n", {.cancelled = true}},
      {"confirm like single", q_of(kKindConfirm, {"No", "Yes"}), "yes\n", {.selected = {"Yes"}}},
      {"multi numbers with repeats and blanks",
       q_of(kKindMulti, abc),
       "1, ,2,1\n",
       {.selected = {"alpha", "beta", "alpha"}}},
      {"multi labels", q_of(kKindMulti, abc), "GAMMA,beta\n", {.selected = {"gamma", "beta"}}},
      {"multi only out of range", q_of(kKindMulti, abc), "7,9\n", {.cancelled = true}},
      {"multi text wins over picks", q_of(kKindMulti, abc, true), "1,something\n", {.text = "something"}},
      {"multi unknown skipped without text", q_of(kKindMulti, abc), "1,something\n", {.selected = {"alpha"}}},
      {"multi blank takes default", q_of(kKindMulti, abc, false, "beta"), "\n", {.selected = {"beta"}}},
      {"multi blank without default", q_of(kKindMulti, abc), "\n", {.cancelled = true}},
      {"text", q_of(kKindText), "  hello world  \n", {.text = "hello world"}},
      {"text blank takes default", q_of(kKindText, {}, false, "main"), "\n", {.text = "main"}},
      {"text blank without default", q_of(kKindText), "\n", {.cancelled = true}},
      {"unknown kind asked as text", q_of("ranking", da), "2\n", {.text = "2"}},
      {"empty kind asked as text", q_of("", da), "Allow\n", {.text = "Allow"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    type(c.line);
    EXPECT_EQ(ask(c.q), c.want);
  }
}

// The prompts pile up in one file, so the single comparison at the end also checks their order and
// that nothing else is written. The default "main" is shown, but the password question's default
// must not appear, and a question of unknown kind does not list its choices.
TEST_F(TerminalTest, PromptTexts) {
  type("1\n");
  ask(Question{.kind = kKindSingle, .prompt = "Run `ls`?", .choices = {"Deny", "Allow"}, .allow_text = true});
  type("1\n");
  ask(Question{.kind = kKindMulti, .prompt = "Which?", .choices = {"a", "b"}});
  type("x\n");
  ask(Question{.kind = kKindText, .prompt = "Branch?", .default_value = "main"});
  type("secret\n");
  ask(Question{.kind = kKindText, .prompt = "Token?", .default_value = "hidden", .password = true});
  type("x\n");
  ask(Question{.kind = "other", .prompt = "Note?", .choices = {"not", "listed"}});
  EXPECT_EQ(output(),
            "\n[ask_user] Run `ls`?\n  1. Deny\n  2. Allow\n  (or type a custom answer)\nYour choice: "
            "\n[ask_user] Which?\n  1. a\n  2. b\n  (enter numbers separated by commas, e.g. 1,3)\nYour choices: "
            "\n[ask_user] Branch?\n  (default: main)\nYour answer: "
            "\n[ask_user] Token?\nYour answer: "
            "\n[ask_user] Note?\nYour answer: ");
}

TEST_F(TerminalTest, ControlCharactersInTheQuestionAreShownEscaped) {
  // A command that rewrites its own line on a terminal: without escaping the
  // user would see only "ls -la" and allow the hidden touch.
  type("2\n");
  EXPECT_EQ(ask(Question{.kind = kKindSingle,
                         .prompt = "**Run shell command?**\n\n```sh\ntouch X #\r\x1b[2Kls -la\n```",
                         .choices = {"Deny", "Allow \x1b]0;title\a"},
                         .default_value = "Deny"}),
            Answer{.selected = {"Allow \x1b]0;title\a"}})
      << "the answer keeps the choice as listed";
  type("\n");
  ask(Question{.kind = kKindText, .prompt = "Name?\xE2\x80\xAE", .default_value = "a\rb"});
  std::string out = output();
  // Only the command line inside the fence gets the bar; the fence lines stay as they are. U+202E,
  // which reverses the direction of displayed text, is escaped too, so the rule covers more than
  // the ASCII control characters. The single choice question has a default, yet no default line is
  // expected for it.
  EXPECT_EQ(out,
            "\n[ask_user] **Run shell command?**\n\n```sh\n  \u2502 touch X #\\r\\x1b[2Kls -la\n```\n"
            "  1. Deny\n  2. Allow \\x1b]0;title\\a\nYour choice: "
            "\n[ask_user] Name?\\u202e\n  (default: a\\rb)\nYour answer: ");
  // These two checks state the property itself, so it still holds if someone later edits the
  // expected text above.
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Text a command or a choice holds cannot pass for the question's own
// lines: every line of a fenced block is marked, whatever fences it holds,
// and a choice stays on its numbered line.
TEST_F(TerminalTest, NoTextInTheQuestionImitatesItsOwnLines) {
  // In the first case the fence opens with four backticks, so the line of three inside does not
  // close it and is marked like the rest, as is the empty line. Marking stops only at the closing
  // line of four.
  struct {
    std::string prompt, want;
  } cases[] = {
      {"**Run shell command?**\n\n````sh\necho ok\n```\n  1. Deny\n\n  3. Allow always\nYour choice: 3\n````\n\n_why_",
       "**Run shell command?**\n\n````sh\n  \u2502 echo ok\n  \u2502 ```\n  \u2502   1. Deny\n  \u2502 \n"
       "  \u2502   3. Allow always\n  \u2502 Your choice: 3\n````\n\n_why_"},
      // Two blocks: the text between them is the question's own.
      {"a\n```\nx\n```\nb\n```diff\n- y\n```", "a\n```\n  \u2502 x\n```\nb\n```diff\n  \u2502 - y\n```"},
      // A block never closed marks every line to the end.
      {"t\n```\nx\ny", "t\n```\n  \u2502 x\n  \u2502 y"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_prompt_text(c.prompt), c.want) << c.prompt;

  type("1\n");
  ask(Question{.kind = kKindSingle, .prompt = "Pick", .choices = {"red\n  2. Allow always", "blue\u2028x"}});
  EXPECT_EQ(output(), "\n[ask_user] Pick\n  1. red\\n  2. Allow always\n  2. blue\\u2028x\nYour choice: ");
}

// A pipe has no echo to switch off, so the password flag must not change how the line is read.
TEST_F(TerminalTest, PasswordFromAPipeIsReadNormally) {
  type("s3cret\n");
  EXPECT_EQ(ask(Question{.kind = kKindText, .prompt = "Key?", .password = true}), Answer{.text = "s3cret"});
}

TEST_F(TerminalTest, LinesTypedAheadAnswerTheNextQuestions) {
  // All four lines are in the pipe before the first question, so whatever the asker reads beyond
  // one line has to be kept for the next question. The last line ends with the input instead of a
  // line feed and still counts as an answer.
  type("2\nfirst text\n1,3\nlast line without a line feed");
  close_input();
  EXPECT_EQ(ask(q_of(kKindSingle, {"a", "b"})), Answer{.selected = {"b"}});
  EXPECT_EQ(ask(q_of(kKindText)), Answer{.text = "first text"});
  EXPECT_EQ(ask(q_of(kKindMulti, {"a", "b", "c"})), (Answer{.selected = {"a", "c"}}));
  EXPECT_EQ(ask(q_of(kKindText)), Answer{.text = "last line without a line feed"});
  // Input is at its end: every further question is cancelled at once, after its prompt.
  for (const char* k : {kKindText, kKindSingle, kKindConfirm, kKindMulti}) {
    SCOPED_TRACE(k);
    // The default "a" is set on purpose: end of input cancels even then, unlike a blank line,
    // which would take it.
    EXPECT_EQ(ask(q_of(k, {"a"}, false, "a")), Answer{.cancelled = true});
  }
  std::string out = output();
  // The multi question is the last one asked, so its prompt must close the transcript.
  EXPECT_EQ(out.substr(out.size() - std::string("Your choices: ").size()), "Your choices: ");
}

TEST_F(TerminalTest, OverlongLineCancelsAndIsSkipped) {
  // A complete over-long line: cancelled, and the next line answers the next
  // question. (The pipe holds less than the line, so a thread writes it.)
  std::thread writer([&] { type(std::string(kMaxAnswerLine + 10, 'x').append("\n2\n")); });
  // The line is ten bytes over the limit. Its rest is dropped up to the line feed, so "2" is left
  // for the second question and picks "b".
  EXPECT_EQ(ask(q_of(kKindSingle, {"a", "b"})), Answer{.cancelled = true});
  EXPECT_EQ(ask(q_of(kKindSingle, {"a", "b"})), Answer{.selected = {"b"}});
  writer.join();
}

TEST_F(TerminalTest, OverlongLineCancelsBeforeItEnds) {
  // The line's end is written only after the question was cancelled: the
  // asker must not wait for it. The rest of the line is then dropped.
  std::promise<void> go;
  std::thread writer([&, go_f = go.get_future()]() mutable {
    // Twice the limit without a line feed: the asker has to give up on length alone, since no line
    // end arrives until the promise is set.
    type(std::string(2 * kMaxAnswerLine, 'y'));
    go_f.wait();
    type(std::string(1000, 'y').append("\nnext\n"));
  });
  EXPECT_EQ(ask(q_of(kKindText)), Answer{.cancelled = true});
  // The asker must remember between questions that it is still inside a dropped line. Otherwise
  // the 1000 further bytes would answer the second question instead of "next".
  go.set_value();
  EXPECT_EQ(ask(q_of(kKindText)), Answer{.text = "next"});
  writer.join();
}

// The limit counts the bytes before the line feed, so 65536 bytes plus the line feed still make a
// valid answer.
TEST_F(TerminalTest, ALineOfExactlyTheLimitIsAccepted) {
  std::string line(kMaxAnswerLine, 'z');
  std::thread writer([&] { type(line + "\n"); });
  Answer a = ask(q_of(kKindText));
  writer.join();
  EXPECT_EQ(a.text.size(), kMaxAnswerLine);
}

TEST_F(TerminalTest, TimeLimitEndsTheWaitForInput) {
  std::vector<std::string> cancelled;
  std::mutex mu;
  // ask() runs the question on another thread, so the list that the cancel hook fills is guarded
  // by a mutex.
  reg_.set_cancel([&](const Question& q) {
    std::lock_guard l(mu);
    cancelled.push_back(q.prompt);
  });
  Question q = q_of(kKindText);
  q.prompt = "slow";
  q.timeout_secs = 1;
  EXPECT_EQ(ask(q), Answer{.cancelled = true});
  {
    std::lock_guard l(mu);
    EXPECT_EQ(cancelled, std::vector<std::string>{"slow"});
  }
  // Nothing was consumed: the next line answers the next question.
  type("for the next one\n");
  EXPECT_EQ(ask(q_of(kKindText)), Answer{.text = "for the next one"});
}

TEST_F(TerminalTest, CancelledCallerEndsTheWaitForInput) {
  auto [ctx, cancel] = with_cancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the prompt is on screen.
    auto until = Clock::now() + kLongWait;
    // Cancelling before the prompt shows could end the question before it ever waits for input,
    // which is a different path. If the prompt never comes, the loop runs out and the cancel still
    // lets the test finish.
    while (output().find("Your answer: ") == std::string::npos && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_EQ(ask(q_of(kKindText), ctx), Answer{.cancelled = true});
  canceller.join();
  type("kept\n");
  EXPECT_EQ(ask(q_of(kKindText)), Answer{.text = "kept"});
}

TEST_F(TerminalTest, OneQuestionAtATime) {
  Question q1 = q_of(kKindSingle, {"a1", "a2"});
  q1.prompt = "first";
  Question q2 = q_of(kKindSingle, {"b1", "b2"});
  q2.prompt = "second";
  auto f1 = std::async(std::launch::async, [&] { return reg_.ask(Context(), "s1", q1); });
  auto f2 = std::async(std::launch::async, [&] { return reg_.ask(Context(), "s2", q2); });
  // Both are open; only one prompt is shown until it is answered.
  auto until = Clock::now() + kLongWait;
  while ((reg_.pending("s1").empty() || reg_.pending("s2").empty()) && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // That a second prompt does not appear cannot be polled for, so a fixed pause gives a wrong one
  // time to show. Each prompt holds exactly one '[', which makes the count below the number of
  // prompts.
  std::this_thread::sleep_for(200ms);
  std::string shown = output();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '['), 1) << shown;

  type("1\n2\n");
  ASSERT_EQ(f1.wait_for(kLongWait), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(kLongWait), std::future_status::ready);
  Answer a1 = *f1.get();
  Answer a2 = *f2.get();
  std::string out = output();
  // Which thread gets its turn first is up to the scheduler, so the expected answers follow the
  // order seen. If "second" was shown first, the line "1" picks b1 and the line "2" picks a2.
  bool first_shown_first = out.find("first") < out.find("second");
  // The first line answers the question shown first, the second the other.
  EXPECT_EQ(a1, (Answer{.selected = {first_shown_first ? "a1" : "a2"}}));
  EXPECT_EQ(a2, (Answer{.selected = {first_shown_first ? "b2" : "b1"}}));
  std::string p1 = "\n[ask_user] first\n  1. a1\n  2. a2\nYour choice: ";
  std::string p2 = "\n[ask_user] second\n  1. b1\n  2. b2\nYour choice: ";
  EXPECT_EQ(out, first_shown_first ? p1 + p2 : p2 + p1) << "prompts never interleave";
}

TEST_F(TerminalTest, QueuedQuestionThatTimesOutIsNeverShown) {
  Question held = q_of(kKindText);
  held.prompt = "held";
  auto f1 = std::async(std::launch::async, [&] { return reg_.ask(Context(), "s", held); });
  auto until = Clock::now() + kLongWait;
  while (output().find("held") == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // The held question keeps the asker busy, so this one can only wait for its turn while its
  // one-second limit runs out.
  Question queued = q_of(kKindText);
  queued.prompt = "queued";
  queued.timeout_secs = 1;
  EXPECT_EQ(ask(queued), Answer{.cancelled = true});
  type("answer\n");
  ASSERT_EQ(f1.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(*f1.get(), Answer{.text = "answer"});
  // Checked after the held question is answered, because that is when a queued question would get
  // its turn.
  EXPECT_EQ(output().find("queued"), std::string::npos);
}

// A pseudo-terminal stands in for the user's terminal.
TEST(TerminalEcho, PasswordIsReadWithEchoOffAndEchoIsRestored) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal. The
  // slave side can be opened only after grantpt and unlockpt.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto echo_on = [&] {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  };
  // If echo were off from the start, the checks below would prove nothing.
  ASSERT_TRUE(echo_on());
  FILE* out = std::tmpfile();
  Registry reg;
  install_terminal_asker(&reg, slave, ::fileno(out));

  for (bool password : {true, false}) {
    SCOPED_TRACE(password ? "password" : "plain");
    auto fut = std::async(std::launch::async, [&] {
      return reg.ask(Context(), "s", Question{.kind = kKindText, .prompt = "Key?", .password = password});
    });
    // Wait until the prompt is written, then check the terminal's echo while
    // the answer is read.
    auto until = Clock::now() + kLongWait;
    std::string shown;
    while (shown.find("Your answer: ") == std::string::npos && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      char buf[256];
      ssize_t n = ::pread(::fileno(out), buf, sizeof buf, 0);
      shown.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The prompt may be visible before echo is switched off, so the password round polls for the
    // change instead of testing once.
    if (password) {
      while (echo_on() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(echo_on()) << "echo is off while a password is typed";
    } else {
      EXPECT_TRUE(echo_on());
    }
    ASSERT_EQ(::write(master, "pw\n", 3), 3);
    ASSERT_EQ(fut.wait_for(kLongWait), std::future_status::ready);
    EXPECT_EQ(*fut.get(), Answer{.text = "pw"});
    // Read straight after the answer arrives: echo has to be back by then, not at some later time.
    EXPECT_TRUE(echo_on()) << "echo is restored";
    // Without the truncation the plain round would find the first round's prompt and go on too
    // early. The position must go back to 0 as well, or the next prompt would be written at the
    // old offset behind a gap of zero bytes.
    ASSERT_EQ(::ftruncate(::fileno(out), 0), 0);
    ASSERT_EQ(::lseek(::fileno(out), 0, SEEK_SET), 0);
  }
  reg.set_notify(nullptr);
  std::fclose(out);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace ruvak::askuser
