#include "platform/proc/proc.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "tests/support/process.hpp"

namespace ruvak::proc {
namespace {

using namespace std::chrono_literals;

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("proc-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcTest, ExitTexts) {
  struct Case {
    const char* line;
    std::string text;
    int code;
  } cases[] = {
      {"exit 0", "exit status 0", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -9 $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -INT $$", "signal: interrupt", -1},
  };
  for (const auto& c : cases) {
    auto r = run(Context(), shell(c.line));
    ASSERT_TRUE(r.started) << c.line;
    EXPECT_EQ(r.status.text(), c.text) << c.line;
    EXPECT_EQ(r.exit_code(), c.code) << c.line;
    EXPECT_EQ(r.ok(), c.code == 0) << c.line;
    EXPECT_EQ(r.failure(), c.code == 0 ? "" : c.text) << c.line;
  }
}

TEST_F(ProcTest, OutputOrderCombinedAndSeparate) {
  // Many alternating writes: one shared pipe keeps their order exactly.
  const char* line = "i=0; while [ $i -lt 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done";
  std::string want_all, want_out, want_err;
  for (int i = 0; i < 300; ++i) {
    want_all += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
    want_out += "out" + std::to_string(i) + "\n";
    want_err += "err" + std::to_string(i) + "\n";
  }
  RunOptions combined;
  combined.combine_output = true;
  auto r = run(Context(), shell(line), combined);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, want_all);
  EXPECT_EQ(r.err, "");

  auto s = run(Context(), shell(line));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.out, want_out);
  EXPECT_EQ(s.err, want_err);
}

TEST_F(ProcTest, LargeInputAndOutputDoNotDeadlock) {
  // 4 MiB through cat: input and output must be moved at the same time.
  RunOptions o;
  o.input.assign(4 << 20, 'x');
  for (size_t i = 0; i < o.input.size(); i += 1000) o.input[i] = '\n';
  auto r = run(Context(), Command{{"cat"}}, o);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.out, o.input);
}

TEST_F(ProcTest, InputToAChildThatDoesNotReadIt) {
  RunOptions o;
  o.input.assign(1 << 20, 'y');
  auto r = run(Context(), shell("echo done"), o);
  EXPECT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(ProcTest, EnvironmentAndDirectory) {
  Command c = shell("echo \"$PROC_TEST_VAR\"; pwd");
  c.env = environ_with({{"PROC_TEST_VAR", "hello world"}});
  c.dir = dir_;
  auto r = run(Context(), c);
  ASSERT_TRUE(r.ok()) << r.failure();
  char real[4096];
  ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
  EXPECT_EQ(r.out, "hello world\n" + std::string(real) + "\n");

  // Without env the child sees this process's environment.
  ::setenv("PROC_TEST_INHERIT", "yes", 1);
  auto i = run(Context(), shell("echo $PROC_TEST_INHERIT"));
  EXPECT_EQ(i.out, "yes\n");
  ::unsetenv("PROC_TEST_INHERIT");
}

TEST_F(ProcTest, StartFailures) {
  auto r = run(Context(), Command{{"no-such-program-xyz"}});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.failure(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_EQ(r.exit_code(), -1);

  Command c = shell("true");
  c.dir = dir_ + "/missing";
  auto d = run(Context(), c);
  EXPECT_FALSE(d.started);
  EXPECT_EQ(d.failure(), "chdir " + dir_ + "/missing: no such file or directory");

  auto p = run(Context(), Command{{dir_ + "/nothing-here"}});
  EXPECT_FALSE(p.started);
  EXPECT_EQ(p.failure(), "fork/exec " + dir_ + "/nothing-here: no such file or directory");

  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto c2 = run(ctx, shell("true"));
  EXPECT_FALSE(c2.started);
  EXPECT_TRUE(c2.cancelled);
}

TEST_F(ProcTest, TimeoutKillsTheWholeGroupIncludingSigtermIgnorers) {
  // A grandchild that ignores SIGTERM and would outlive the shell.
  std::string pidfile = dir_ + "/pid";
  std::string line =
      "(trap '' TERM; echo $(exec sh -c 'echo $PPID') > " + pidfile + "; sleep 60) & echo started; sleep 60";
  for (auto grace : {Duration(0), Duration(300ms)}) {
    (void)fs::remove_file(pidfile, true);
    RunOptions o;
    o.combine_output = true;
    o.timeout = 1s;
    o.kill_grace = grace;
    auto t0 = Clock::now();
    auto r = run(Context(), shell(line), o);
    EXPECT_LT(Clock::now() - t0, 30s);  // far below the 60 s the children would take
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.status.signal != 0, true) << r.status.text();
    pid_t child = test_support::pid_in(pidfile);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test_support::process_gone(child)) << "grandchild " << child << " survived";
  }
}

TEST_F(ProcTest, GraceLetsAChildEndCleanly) {
  RunOptions o;
  o.timeout = 500ms;
  o.kill_grace = 20s;
  auto r = run(Context(), shell("trap 'echo bye; exit 7' TERM; while :; do sleep 0.05; done"), o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.text(), "exit status 7");
  EXPECT_EQ(r.out, "bye\n");
}

TEST_F(ProcTest, CancellationKillsTheRun) {
  auto [ctx, cancel] = with_cancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto r = run(ctx, shell("echo before; sleep 60"), {.combine_output = true});
  t.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.text(), "signal: killed");
  EXPECT_EQ(r.out, "before\n");
}

TEST_F(ProcTest, WaitDelayStopsWaitingForABackgroundChild) {
  RunOptions o;
  o.combine_output = true;
  o.wait_delay = 500ms;
  auto t0 = Clock::now();
  auto r = run(Context(), shell("echo hi; sleep 4 &"), o);
  EXPECT_LT(Clock::now() - t0, 3500ms);
  EXPECT_TRUE(r.output_incomplete);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.failure(), "wait delay expired before output was closed");

  // A failing exit status is reported before the wait delay.
  auto f = run(Context(), shell("sleep 4 & exit 2"), o);
  EXPECT_EQ(f.failure(), "exit status 2");
  EXPECT_EQ(f.exit_code(), 2);
  EXPECT_TRUE(f.output_incomplete);
}

TEST_F(ProcTest, OutputCapKeepsHeadAndTail) {
  RunOptions o;
  o.output_cap = RunOptions::Cap{6, 7};
  // 588,895 bytes of numbers: only the first 6 and the last 7 are kept.
  auto r = run(Context(), shell("seq 1 100000; seq 1 3 >&2"), o);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.out, "1\n2\n3\n100000\n");
  EXPECT_EQ(r.out_dropped, 588895u - 13u);
  EXPECT_EQ(r.err, "1\n2\n3\n");
  EXPECT_EQ(r.err_dropped, 0u);
}

TEST_F(ProcTest, OutputStreamsToTheCallbackAndStderrCanBeDiscarded) {
  RunOptions o;
  std::string seen;
  size_t calls = 0;
  o.on_output = [&](std::string_view chunk) {
    seen.append(chunk);
    ++calls;
  };
  o.discard_stderr = true;
  auto r = run(Context(), shell("seq 1 20000; echo gone >&2"), o);
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(seen, want);
  EXPECT_GE(calls, 1u);

  // Combined, standard error reaches the callback too.
  std::string both;
  RunOptions c;
  c.combine_output = true;
  c.on_output = [&](std::string_view chunk) { both.append(chunk); };
  auto rc = run(Context(), shell("echo a; echo b >&2"), c);
  ASSERT_TRUE(rc.ok()) << rc.failure();
  EXPECT_EQ(both, "a\nb\n");
}

TEST_F(ProcTest, EndGroupKillsWhatTheRunLeftBehind) {
  auto pid_of = [](const RunResult& r) { return static_cast<pid_t>(std::atoi(r.out.c_str())); };
  RunOptions o;
  o.end_group = true;
  auto r = run(Context(), shell("sleep 30 >/dev/null 2>&1 & echo $!"), o);
  ASSERT_TRUE(r.ok()) << r.failure();
  // Ended: gone, or a zombie waiting for its new parent.
  auto ended = [](pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      if (::kill(pid, 0) != 0) return true;
      auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
      if (stat.ok() && stat->find(") Z ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(ended(pid_of(r)));
  // Without it the background child is left alone.
  auto kept = run(Context(), shell("sleep 30 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(::kill(pid_of(kept), 0), 0);
  ::kill(pid_of(kept), SIGKILL);
}

TEST_F(ProcTest, DestructorKillsARunningGroup) {
  std::string pidfile = dir_ + "/pid";
  std::string leader_file = dir_ + "/leader";
  pid_t leader, child;
  {
    auto p =
        Process::start(shell("echo $$ > " + leader_file + "; sh -c 'echo $$ > " + pidfile + "; sleep 60' & sleep 60"));
    ASSERT_TRUE(p.ok());
    leader = test_support::pid_in(leader_file);
    child = test_support::pid_in(pidfile);
  }
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test_support::process_gone(leader));
  EXPECT_TRUE(test_support::process_gone(child));
}

TEST_F(ProcTest, AnEndedRunDoesNotWaitForAChildThatLeftItsGroup) {
  // The escaped child keeps the output open far longer than the test runs.
  std::string pidfile = dir_ + "/escaped";
  auto [ctx, cancel] = with_cancel(Context());
  RunOptions o;
  o.combine_output = true;
  o.on_output = [c = cancel](std::string_view) { c(); };
  // "started" comes once the child is in a session of its own.
  auto r = run(ctx,
               shell("setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 3005' & while [ ! -s " + pidfile +
                     " ]; do sleep 0.01; done; echo started; sleep 3006"),
               o);
  pid_t escaped = test_support::pid_in(pidfile);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.output_incomplete) << "the run waited for the escaped child's output";
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
}

TEST_F(ProcTest, KillAllAndKillEnded) {
  struct Case {
    const char* name;
    bool all;        // kill_all, else kill_ended
    bool cancelled;  // the run's context has ended (it is in its grace)
    bool killed;     // what is expected of the run
  };
  const Case cases[] = {
      {"kill_all ends a running child", true, false, true},
      {"kill_ended leaves a running child alone", false, false, false},
      {"kill_ended cuts the grace short", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidfile = dir_ + "/pid-" + std::to_string(&c - cases);
    auto [ctx, cancel] = with_cancel(Context());
    StartOptions so;
    so.ctx = ctx;
    so.kill_grace = 1h;  // only a SIGKILL ends it: SIGTERM is ignored below
    auto p = Process::start(shell("trap '' TERM; sleep 3007 & echo $! > " + pidfile + "; wait"), so);
    ASSERT_TRUE(p.ok());
    pid_t child = test_support::pid_in(pidfile);
    ASSERT_GT(child, 0);
    if (c.cancelled) cancel();
    if (c.all) {
      kill_all();
    } else {
      kill_ended();
    }
    if (c.killed) {
      EXPECT_EQ((*p)->wait().text(), "signal: killed");
      EXPECT_TRUE(test_support::process_gone(child));
    } else {
      // Still there after the other cases' kills have long landed.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE((*p)->exited());
      EXPECT_EQ(::kill(child, 0), 0);
    }
  }
}

TEST_F(ProcTest, StartContextKillsAStreamingProcess) {
  auto [ctx, cancel] = with_cancel(Context());
  StartOptions so;
  so.ctx = ctx;
  auto p = Process::start(shell("sleep 60"), so);
  ASSERT_TRUE(p.ok());
  cancel();
  EXPECT_EQ((*p)->wait().text(), "signal: killed");
  EXPECT_TRUE((*p)->ended_by_context());
}

TEST_F(ProcTest, PipesOfAStartedProcess) {
  StartOptions so;
  so.in = Stdio::Pipe;
  auto p = Process::start(Command{.argv = {"cat"}}, so);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // More than a pipe holds, written while the child echoes it back.
  std::string big(300 * 1024, 'x');
  std::string echoed;
  std::thread reader([&] {
    char buf[4096];
    while (echoed.size() < big.size()) {
      ssize_t n = ::read((*p)->stdout_fd(), buf, sizeof buf);
      if (n > 0) echoed.append(buf, static_cast<size_t>(n));
      if (n == 0) break;
      if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(write_pipe((*p)->stdin_fd(), big).ok());
  reader.join();
  EXPECT_EQ(echoed.size(), big.size());

  // A child that stops reading: the write gives up when its context ends.
  auto stuck = Process::start(shell("sleep 60"), so);
  ASSERT_TRUE(stuck.ok());
  auto [ctx, cancel] = with_cancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto full = write_pipe((*stuck)->stdin_fd(), big, ctx);
  canceller.join();
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(ErrorKind::Cancelled)) << full.error().message();

  // kill() ends the child but keeps our descriptors; a write then fails
  // without SIGPIPE ending this process.
  (*p)->kill();
  EXPECT_EQ((*p)->wait().text(), "signal: killed");
  EXPECT_GE((*p)->stdin_fd(), 0);
  auto w = write_pipe((*p)->stdin_fd(), "more");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(ErrorKind::Closed)) << w.error().message();
}

TEST_F(ProcTest, SigpipeIsDefaultInChildren) {
  // Ignore SIGPIPE here, as network code often does; the child must not inherit it.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = run(Context(), shell("yes | head -n 2"));
  ::signal(SIGPIPE, old);
  EXPECT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.out, "y\ny\n");
}

TEST_F(ProcTest, LookPath) {
  auto sh = look_path("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(*look_path("/x/y"), "/x/y");
  EXPECT_FALSE(look_path("").ok());
}

// A program killed with SIGKILL runs no exit handler: its children, their
// own children (also those that left the group with setsid, or whose parent
// ended before them), and a child started outside a group of its own, end
// anyway.
TEST_F(ProcTest, ChildrenEndWhenTheProgramIsKilled) {
  struct Case {
    const char* name;
    bool own_group;
    std::string script;  // writes the pids to watch: $CHILD the command's, $GRAND the one it left
    bool wait;           // the program collects the command's status before it is killed
  };
  const Case cases[] = {
      {"a command in a group of its own and the child it left", true,
       "sleep 3011 & echo $! > $GRAND; echo $$ > $CHILD; wait", false},
      {"a command started in the program's group", false, "echo $$ > $CHILD; exec sleep 3011", false},
      {"a child that left the group with setsid, below a command still running", true,
       "setsid sleep 3011 & echo $! > $GRAND; echo $$ > $CHILD; wait", false},
      {"a child that left the group with setsid, left by a command that ended", true,
       "setsid sleep 3011 > /dev/null 2>&1 & echo $! > $GRAND; echo $$ > $CHILD", true},
      {"a double fork into a session of its own, left by a command that ended", true,
       "(setsid sleep 3011 > /dev/null 2>&1 & echo $! > $GRAND); echo $$ > $CHILD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases);
    const std::string child_file = dir_ + "/child-" + tag, grand_file = dir_ + "/grand-" + tag;
    const bool left = c.script.find("$GRAND") != std::string::npos;
    const std::string ready_file = dir_ + "/ready-" + tag;
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      keep_descendants();
      Command cmd = shell("CHILD=" + child_file + "; GRAND=" + grand_file + "; " + c.script);
      cmd.own_group = c.own_group;
      auto p = Process::start(cmd, StartOptions{});
      if (!p.ok()) ::_exit(2);
      if (c.wait) (void)(*p)->wait();
      (void)fs::write_file(ready_file, std::to_string(::getpid()) + "\n");
      for (;;) ::pause();
    }
    ASSERT_EQ(test_support::pid_in(ready_file), holder);
    const pid_t child = test_support::pid_in(child_file);
    const pid_t grand = left ? test_support::pid_in(grand_file) : 0;
    ASSERT_GT(child, 0);
    if (left) {
      ASSERT_GT(grand, 0);
    }
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(holder, &st, 0), holder);
    EXPECT_TRUE(test_support::process_gone(child));
    if (left) {
      EXPECT_TRUE(test_support::process_gone(grand)) << "pid " << grand << " outlived the program";
      if (!test_support::process_gone(grand)) ::kill(grand, SIGKILL);
    }
  }
}

// kill_all, which runs at exit, ends every process below the program, also
// those that left their group or were left by a command that ended.
TEST_F(ProcTest, KillAllEndsEveryProcessBelowTheProgram) {
  const std::string grand_file = dir_ + "/grand", gone_file = dir_ + "/gone";
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    keep_descendants();
    auto running = Process::start(shell("setsid sleep 3012 & echo $! > " + grand_file + ".1; wait"), StartOptions{});
    auto ended = run(Context(), shell("(setsid sleep 3012 > /dev/null 2>&1 & echo $! > " + grand_file + ".2)"));
    if (!running.ok() || !ended.ok()) ::_exit(2);
    (void)test_support::pid_in(grand_file + ".1");
    kill_all();
    // The watcher is still there: what is gone now was ended by kill_all.
    (void)fs::write_file(gone_file, std::to_string(::getpid()) + "\n");
    for (;;) ::pause();
  }
  const pid_t first = test_support::pid_in(grand_file + ".1"), second = test_support::pid_in(grand_file + ".2");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(test_support::pid_in(gone_file), holder);
  EXPECT_TRUE(test_support::process_gone(first));
  EXPECT_TRUE(test_support::process_gone(second));
  ::kill(holder, SIGKILL);
  int st = 0;
  ::waitpid(holder, &st, 0);
}

}  // namespace
}  // namespace ruvak::proc
