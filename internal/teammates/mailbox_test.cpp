#include "internal/teammates/mailbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/teammates/fsm.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/killed_at.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::teammates {
namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 8;
constexpr int kPerWriter = 1000;

class TempDir {
 public:
  TempDir() {
    auto d = fs::make_temp_dir("teammates-test-");
    EXPECT_TRUE(d.ok());
    path = *d;
  }
  ~TempDir() { (void)fs::remove_all(path); }
  std::string path;
};

// Child processes forked before this process starts any thread; each runs
// `fn(i)` once go() is called and exits with 0 on success.
class Children {
 public:
  template <typename Fn>
  void start(int n, Fn fn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {}
        ::_exit(fn(i) ? 0 : 1);
      }
      kids_.push_back(pid);
    }
    ::close(fds[0]);
    go_fd_ = fds[1];
  }
  // Lets the children run.
  void go() {
    if (go_fd_ >= 0) ::close(go_fd_);
    go_fd_ = -1;
  }
  void wait() {
    go();
    for (pid_t pid : kids_) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child failed: " << st;
    }
    kids_.clear();
  }
  ~Children() { wait(); }

 private:
  std::vector<pid_t> kids_;
  int go_fd_ = -1;
};

// Writers send "w<i>-<n>" from address "w<i>"; the reader takes all and
// checks that none is lost or repeated and that each writer's order held.
void check_all_arrived(const std::vector<Message>& got) {
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters * kPerWriter));
  std::map<std::string, int> next;
  std::set<std::string> seen;
  for (const auto& m : got) {
    EXPECT_TRUE(seen.insert(m.body).second) << "duplicate " << m.body;
    int n = std::stoi(m.body.substr(m.body.find('-') + 1));
    EXPECT_EQ(n, next[m.from]) << m.body;
    next[m.from] = n + 1;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kWriters));
}

// ---- files ----

TEST(JsonlBackend, InboxEdgeCases) {
  TempDir d;
  auto b = make_jsonl_backend(d.path + "/box");
  ASSERT_TRUE(b.ok()) << b.error().message();
  JsonlBackend& box = **b;
  std::string file = d.path + "/box/u_s:leader.jsonl";

  // No inbox: waits for the limit, returns none, creates nothing.
  auto none = box.receive(Context(), "u_s:leader", 300ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(file));
  auto once = box.receive(Context(), "u_s:leader", Duration(0));
  ASSERT_TRUE(once.ok());
  EXPECT_FALSE(once->has_value());

  // Order kept; the file keeps exactly the second line.
  TimePoint given = *parse_rfc3339("2026-01-02T03:04:05.5Z");
  TimePoint before = now();
  ASSERT_TRUE(box.send(Context(), "u_s:leader", Message{"a", "first <&>", {}}).ok());
  ASSERT_TRUE(box.send(Context(), "u_s:leader", Message{"b", "second", given}).ok());
  auto text = fs::read_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"body\":\"first \\u003c\\u0026\\u003e\""), std::string::npos) << *text;
  EXPECT_EQ(fs::file_mode(file).value_or(0) & 0777, 0600u);
  auto m1 = box.receive(Context(), "u_s:leader", Duration(0));
  ASSERT_TRUE(m1.ok() && m1->has_value());
  EXPECT_EQ((*m1)->from, "a");
  EXPECT_EQ((*m1)->body, "first <&>");
  EXPECT_GE((*m1)->when, before - 1s);  // the current time, filled in by send
  EXPECT_EQ(*fs::read_file(file), encode_message(Message{"b", "second", given}) + "\n");
  auto m2 = box.receive(Context(), "u_s:leader", Duration(0));
  ASSERT_TRUE(m2.ok() && m2->has_value());
  EXPECT_EQ((*m2)->when, given);
  EXPECT_EQ(*fs::read_file(file), "");

  // A blank line between two messages, and a last line without a line feed.
  std::string l1 = encode_message(Message{"x", "one", given});
  std::string l2 = encode_message(Message{"y", "two", given});
  ASSERT_TRUE(fs::write_file(file, l1 + "\n\n" + l2).ok());
  auto b1 = box.receive(Context(), "u_s:leader", Duration(0));
  ASSERT_TRUE(b1.ok() && b1->has_value());
  EXPECT_EQ((*b1)->body, "one");
  EXPECT_EQ(*fs::read_file(file), l2 + "\n");
  auto b2 = box.receive(Context(), "u_s:leader", Duration(0));
  ASSERT_TRUE(b2.ok() && b2->has_value());
  EXPECT_EQ((*b2)->body, "two");

  // An address with a path separator names no inbox.
  EXPECT_FALSE(box.send(Context(), "../evil", Message{"a", "b", {}}).ok());
  EXPECT_FALSE(box.receive(Context(), "x/y", Duration(0)).ok());
  EXPECT_FALSE(fs::exists(d.path + "/evil.jsonl"));

  // A cancelled context ends the wait with its error.
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto c = box.receive(ctx, "empty", 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(ErrorKind::Cancelled));
}

TEST(JsonlBackend, MailboxesAreTheOwnersAlone) {
  // New, and left looser by an earlier version: both end owner-only.
  for (bool earlier : {false, true}) {
    TempDir d;
    const std::string dir = d.path + "/mailboxes";
    if (earlier) {
      ASSERT_TRUE(fs::mkdir_all(dir, 0755).ok());
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      ASSERT_TRUE(fs::write_file(dir + "/u_s:leader.jsonl", "", 0644).ok());
      ASSERT_TRUE(fs::write_file(dir + "/sessions.json", "{}", 0644).ok());
    }
    auto b = make_jsonl_backend(dir);
    ASSERT_TRUE(b.ok()) << b.error().message();
    Message m;
    m.from = "u_s:helper";
    m.body = "the plan";
    ASSERT_TRUE((*b)->send(Context(), "u_s:leader", m).ok());
    ASSERT_TRUE(SessionRegistry(dir).register_name("calm-otter", "u_s:leader").ok());
    EXPECT_EQ(fs::file_mode(dir).value_or(0) & 0777, 0700u) << earlier;
    EXPECT_EQ(fs::file_mode(dir + "/u_s:leader.jsonl").value_or(0) & 0777, 0600u) << earlier;
    EXPECT_EQ(fs::file_mode(dir + "/sessions.json").value_or(0) & 0777, 0600u) << earlier;
  }
}

// A line that is no message (edited by hand, or left by a writer that was
// stopped halfway and joined by the next message) is set aside beside the
// inbox; the receive that finds it says so once, naming both files, and the
// messages after it are delivered.
TEST(JsonlBackend, UnreadableLinesAreSetAsideAndDeliveryGoesOn) {
  TimePoint given = *parse_rfc3339("2026-01-02T03:04:05Z");
  const std::string l1 = encode_message(Message{"x", "one", given});
  const std::string l2 = encode_message(Message{"y", "two", given});
  struct Case {
    const char* name;
    std::string text;                 // the inbox as found
    std::vector<std::string> aside;   // the lines set aside, in order
    std::vector<std::string> bodies;  // then delivered, in order
  };
  const std::vector<Case> cases = {
      {"hand-edited line", "not json\n" + l1 + "\n" + l2 + "\n", {"not json"}, {"one", "two"}},
      {"fragment joined by the next message",
       R"({"from":"a","bo)" + l1 + "\n" + l2 + "\n",
       {R"({"from":"a","bo)" + l1},
       {"two"}},
      {"JSON that is no message", "[1]\n" + l1 + "\n", {"[1]"}, {"one"}},
      {"wrong field type",
       R"({"from":1,"body":"b","when":""})"
       "\n" +
           l2 + "\n",
       {R"({"from":1,"body":"b","when":""})"},
       {"two"}},
      {"two bad lines in a row", "{\n}\n" + l1 + "\n", {"{", "}"}, {"one"}},
      {"bad last line", l1 + "\n" + "garbage", {"garbage"}, {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto b = make_jsonl_backend(d.path);
    ASSERT_TRUE(b.ok());
    const std::string file = d.path + "/u_s:leader.jsonl";
    const std::string aside = file + ".unreadable";
    ASSERT_TRUE(fs::write_file(file, c.text).ok());
    std::vector<std::string> got;
    int notices = 0;
    for (int i = 0; i < 10; ++i) {
      auto m = (*b)->receive(Context(), "u_s:leader", Duration(0));
      if (!m.ok()) {
        ++notices;
        EXPECT_NE(m.error().message().find(file), std::string::npos) << m.error().message();
        EXPECT_NE(m.error().message().find(aside), std::string::npos) << m.error().message();
        continue;
      }
      if (!m->has_value()) break;
      got.push_back((*m)->body);
    }
    EXPECT_EQ(got, c.bodies);
    EXPECT_EQ(notices, static_cast<int>(c.aside.size())) << "one notice per line set aside";
    std::string want_aside;
    for (const auto& l : c.aside) want_aside += l + "\n";
    EXPECT_EQ(fs::read_file(aside).value_or("(missing)"), want_aside);
    EXPECT_EQ(*fs::read_file(file), "");
  }
}

// A writer killed halfway through its line leaves it without a line feed:
// the next message starts a line of its own and arrives whole.
TEST(JsonlBackend, MessageAfterAnUnendedLineArrivesWhole) {
  TempDir d;
  auto b = make_jsonl_backend(d.path);
  ASSERT_TRUE(b.ok());
  const std::string file = d.path + "/box.jsonl";
  ASSERT_TRUE(fs::write_file(file, R"({"from":"a","body":"cut sh)").ok());
  ASSERT_TRUE((*b)->send(Context(), "box", Message{"b", "whole", {}}).ok());
  auto first = (*b)->receive(Context(), "box", Duration(0));
  EXPECT_FALSE(first.ok()) << "the fragment is reported";
  auto second = (*b)->receive(Context(), "box", Duration(0));
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->body, "whole");
}

// A send that fails on a full disk after writing part of its line leaves
// the inbox as it was, so the next send after space came back is read.
TEST(JsonlBackend, SendOnAFullDiskLeavesTheInboxAsItWas) {
  test_support::SmallDisk disk(64 << 10);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  auto b = make_jsonl_backend(disk.dir() + "/box");
  ASSERT_TRUE(b.ok());
  const std::string file = disk.dir() + "/box/u_s:leader.jsonl";
  // One message that leaves 40 bytes of its page free: the next line is
  // written partly into that page before the disk refuses the rest.
  const TimePoint when = *parse_rfc3339("2026-01-02T03:04:05Z");
  std::string pad_line = encode_message(Message{"p", "", when}) + "\n";
  std::string pad_body(4096 - 40 - pad_line.size(), 'p');
  ASSERT_TRUE((*b)->send(Context(), "u_s:leader", Message{"p", pad_body, when}).ok());
  const std::string before = *fs::read_file(file);
  ASSERT_EQ(before.size(), 4096u - 40u);
  ASSERT_TRUE(disk.fill());

  auto sent = (*b)->send(Context(), "u_s:leader", Message{"lost", std::string(300, 'x'), {}});
  ASSERT_FALSE(sent.ok()) << "a full disk is reported";
  EXPECT_EQ(*fs::read_file(file), before) << "no part of the failed line stays";

  disk.unfill();
  ASSERT_TRUE((*b)->send(Context(), "u_s:leader", Message{"later", "after space came back", {}}).ok());
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = (*b)->receive(Context(), "u_s:leader", Duration(0));
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (!m->has_value()) break;
    got.push_back((*m)->from);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"p", "later"}));
}

TEST(JsonlBackend, ReceiversInOneProcessTakeEachMessageOnce) {
  TempDir d;
  auto b = make_jsonl_backend(d.path);
  ASSERT_TRUE(b.ok());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE((*b)->send(Context(), "box", Message{"s", std::to_string(i), {}}).ok());
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        auto m = (*b)->receive(Context(), "box", Duration(0));
        if (!m.ok() || !m->has_value()) return;
        std::lock_guard<std::mutex> l(mu);
        got.push_back((*m)->body);
      }
    });
  }
  readers.clear();
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(unique.size(), 200u);
}

TEST(JsonlBackend, EightWriterProcessesLoseAndRepeatNothing) {
  TempDir d;
  auto reader = make_jsonl_backend(d.path);
  ASSERT_TRUE(reader.ok());
  Children writers;
  writers.start(kWriters, [&](int w) {
    JsonlBackend box(d.path);
    for (int n = 0; n < kPerWriter; ++n) {
      if (!box.send(Context(), "inbox", Message{"w" + std::to_string(w), fmt::format("w{}-{}", w, n), {}}).ok())
        return false;
    }
    return true;
  });
  // The reader takes messages while the writers append, so appends race
  // with the reader's rewrites of the inbox.
  std::vector<Message> got;
  std::jthread take([&] {
    for (int idle = 0; got.size() < static_cast<size_t>(kWriters * kPerWriter) && idle < 300;) {
      auto m = (*reader)->receive(Context(), "inbox", 200ms);
      if (!m.ok()) {
        ADD_FAILURE() << m.error().message();
        return;
      }
      if (!m->has_value()) {
        ++idle;
        continue;
      }
      idle = 0;
      got.push_back(std::move(**m));
    }
  });
  writers.go();
  writers.wait();
  take.join();
  check_all_arrived(got);
  EXPECT_EQ(*fs::read_file(d.path + "/inbox.jsonl"), "");
}

// ---- session registry ----

TEST(SessionRegistry, FormatAndChanges) {
  TempDir d;
  std::string dir = d.path + "/mailboxes";
  SessionRegistry reg(dir);
  EXPECT_TRUE(reg.list().empty());
  ASSERT_TRUE(reg.unregister("nobody").ok());
  EXPECT_EQ(*fs::read_file(dir + "/sessions.json"), "{}");
  EXPECT_EQ(fs::file_mode(dir + "/sessions.json").value_or(0) & 0777, 0600u);
  EXPECT_EQ(fs::file_mode(dir).value_or(0) & 0777, 0700u);
  ASSERT_TRUE(reg.register_name("zeta", "u_z:leader").ok());
  ASSERT_TRUE(reg.register_name("alpha", "u_old:leader").ok());
  ASSERT_TRUE(reg.register_name("alpha", "u_a:leader").ok());
  EXPECT_EQ(*fs::read_file(dir + "/sessions.json"), "{\n  \"alpha\": \"u_a:leader\",\n  \"zeta\": \"u_z:leader\"\n}");
  EXPECT_EQ(reg.lookup("alpha").value_or(""), "u_a:leader");
  EXPECT_FALSE(reg.lookup("beta").has_value());
  ASSERT_TRUE(reg.unregister("zeta").ok());
  EXPECT_EQ(reg.list(), (std::map<std::string, std::string>{{"alpha", "u_a:leader"}}));

  // Read once when made.
  SessionRegistry again(dir);
  EXPECT_EQ(again.list(), reg.list());

  // A file that cannot be written: the name is still served from memory.
  TempDir ro;
  ASSERT_TRUE(fs::mkdir_all(ro.path + "/sessions.json").ok());
  SessionRegistry blocked(ro.path);
  EXPECT_FALSE(blocked.register_name("n", "a").ok());
  EXPECT_EQ(blocked.lookup("n").value_or(""), "a");
}

TEST(SessionRegistry, UndecodableFileIsKeptAside) {
  TempDir d;
  ASSERT_TRUE(fs::write_file(d.path + "/sessions.json", "{not json").ok());
  SessionRegistry reg(d.path);
  EXPECT_TRUE(reg.list().empty());
  ASSERT_TRUE(reg.register_name("a", "u_a:leader").ok());
  EXPECT_EQ(*fs::read_file(d.path + "/sessions.json"), "{\n  \"a\": \"u_a:leader\"\n}");
  auto names = fs::list_dir(d.path);
  ASSERT_TRUE(names.ok());
  int aside = 0;
  for (const auto& n : *names) {
    if (n.starts_with("sessions.json.bad-")) {
      ++aside;
      EXPECT_EQ(*fs::read_file(d.path + "/" + n), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(SessionRegistry, ProcessesKeepEachOthersEntries) {
  TempDir d;
  // Both registries read the file before either writes.
  SessionRegistry first(d.path), second(d.path);
  ASSERT_TRUE(first.register_name("one", "u_1:leader").ok());
  ASSERT_TRUE(second.register_name("two", "u_2:leader").ok());
  EXPECT_EQ(SessionRegistry(d.path).list(),
            (std::map<std::string, std::string>{{"one", "u_1:leader"}, {"two", "u_2:leader"}}));

  // Eight processes, fifty names each, at the same time.
  Children kids;
  kids.start(kWriters, [&](int w) {
    SessionRegistry reg(d.path);
    for (int n = 0; n < 50; ++n) {
      if (!reg.register_name(fmt::format("p{}-{}", w, n), fmt::format("u_{}:leader", w)).ok()) return false;
    }
    return reg.unregister(fmt::format("p{}-0", w)).ok();
  });
  kids.wait();
  auto all = SessionRegistry(d.path).list();
  EXPECT_EQ(all.size(), 2u + kWriters * 49u);
  EXPECT_EQ(all.count("p3-17"), 1u);
  EXPECT_EQ(all.count("p3-0"), 0u);
}

// ---- Redis ----

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A redis-server of its own on a free loopback port, stopped when the test ends.
class RedisServer {
 public:
  RedisServer() {
    port = free_port();
    start();
  }
  // Stops the server (it can be started again on the same port).
  void stop() { process_.reset(); }
  void start() {
    start_error.clear();
    proc::Command cmd;
    cmd.argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                "--save",       "",       "--appendonly",       "no",     "--dir",
                dir_.path};
    proc::StartOptions so;
    so.out = proc::Stdio::Null;
    so.err = proc::Stdio::Null;
    auto p = proc::Process::start(cmd, so);
    if (!p.ok()) {
      start_error = p.error().message();
      return;
    }
    process_ = std::move(*p);
    for (int i = 0; i < 200; ++i) {
      if (make_redis_backend(url()).ok()) return;
      std::this_thread::sleep_for(50ms);
    }
    start_error = "redis-server did not answer";
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }

  int port = -1;
  std::string start_error;

 private:
  TempDir dir_;
  std::unique_ptr<proc::Process> process_;
};

TEST(RedisBackend, DeliveryOrderLossBeforeSubscribeAndClose) {
  RedisServer server;
  ASSERT_EQ(server.start_error, "");
  auto b = make_redis_backend(server.url());
  ASSERT_TRUE(b.ok()) << b.error().message();
  Backend& box = **b;

  // Sent before anyone received from the address: lost by design, and the
  // sender is told that no one got it.
  auto lost = box.send(Context(), "u_s:leader", Message{"a", "early", {}});
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().is(ErrorKind::NotFound));
  EXPECT_EQ(lost.error().message(), "not delivered: no one is listening at \"u_s:leader\" (the message was not kept)");
  auto early = box.receive(Context(), "u_s:leader", 300ms);
  ASSERT_TRUE(early.ok()) << early.error().message();
  EXPECT_FALSE(early->has_value());

  TimePoint given = *parse_rfc3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(box.send(Context(), "u_s:leader", Message{"a", "one", {}}).ok());
  ASSERT_TRUE(box.send(Context(), "u_s:leader", Message{"b", "two", given}).ok());
  auto m1 = box.receive(Context(), "u_s:leader", 5s);
  auto m2 = box.receive(Context(), "u_s:leader", 5s);
  ASSERT_TRUE(m1.ok() && m1->has_value());
  ASSERT_TRUE(m2.ok() && m2->has_value());
  EXPECT_EQ((*m1)->body, "one");
  EXPECT_NE((*m1)->when, TimePoint{});
  EXPECT_EQ((*m2)->from, "b");
  EXPECT_EQ((*m2)->when, given);

  EXPECT_TRUE(box.close().ok());
  auto again = box.close();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::Closed));
  EXPECT_FALSE(box.send(Context(), "x", Message{"a", "b", {}}).ok());
}

TEST(RedisBackend, UnusableUrls) {
  auto scheme = make_redis_backend("ftp://localhost");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().message(), "redis: invalid URL scheme: ftp");
  EXPECT_FALSE(make_redis_backend("redis://localhost:notaport").ok());
  auto down = make_redis_backend("redis://127.0.0.1:" + std::to_string(free_port()));
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().message().starts_with("redis ping: ")) << down.error().message();
}

TEST(RedisBackend, EightWriterProcessesLoseAndRepeatNothing) {
  RedisServer server;
  ASSERT_EQ(server.start_error, "");
  auto reader = make_redis_backend(server.url());
  ASSERT_TRUE(reader.ok());
  // Subscribe before the writers start.
  ASSERT_TRUE((*reader)->receive(Context(), "inbox", Duration(0)).ok());
  Children writers;
  writers.start(kWriters, [&](int w) {
    auto box = make_redis_backend(server.url());
    if (!box.ok()) return false;
    for (int n = 0; n < kPerWriter; ++n) {
      if (!(*box)->send(Context(), "inbox", Message{"w" + std::to_string(w), fmt::format("w{}-{}", w, n), {}}).ok())
        return false;
    }
    return true;
  });
  std::vector<Message> got;
  std::jthread take([&] {
    while (got.size() < static_cast<size_t>(kWriters * kPerWriter)) {
      auto m = (*reader)->receive(Context(), "inbox", 30s);
      if (!m.ok() || !m->has_value()) {
        ADD_FAILURE() << (m.ok() ? "timed out" : m.error().message());
        return;
      }
      got.push_back(std::move(**m));
    }
  });
  writers.go();
  writers.wait();
  take.join();
  check_all_arrived(got);
}

TEST(RedisBackend, MailboxesWorkAgainAfterTheServerRestarts) {
  RedisServer server;
  ASSERT_EQ(server.start_error, "");
  auto receiver = make_redis_backend(server.url());
  auto sender = make_redis_backend(server.url());
  ASSERT_TRUE(receiver.ok() && sender.ok());
  // Subscribed, and a message goes through.
  ASSERT_TRUE((*receiver)->receive(Context(), "u_s:leader", Duration(0)).ok());
  ASSERT_TRUE((*sender)->send(Context(), "u_s:leader", Message{"peer", "before", {}}).ok());
  auto before = (*receiver)->receive(Context(), "u_s:leader", 5s);
  ASSERT_TRUE(before.ok() && before->has_value());

  server.stop();
  // While the server is away a receiver says why it cannot read, each time.
  for (int i = 0; i < 3; ++i) {
    auto down = (*receiver)->receive(Context(), "u_s:leader", 200ms);
    EXPECT_FALSE(down.ok());
  }
  server.start();
  ASSERT_EQ(server.start_error, "");

  // The sender's first message after the restart goes out (on a new
  // connection), and the receiver subscribes again by itself.
  std::vector<std::string> got;
  bool delivered = test_support::eventually([&] {
    // Until the receiver has subscribed again, a send reaches no one and says so.
    auto sent = (*sender)->send(Context(), "u_s:leader", Message{"peer", "after", {}});
    EXPECT_TRUE(sent.ok() || sent.error().is(ErrorKind::NotFound)) << sent.error().message();
    auto m = (*receiver)->receive(Context(), "u_s:leader", 500ms);
    if (m.ok() && m->has_value()) got.push_back((*m)->body);
    return !got.empty();
  });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(got.front(), "after");
}

TEST(RedisBackend, ReceiversOfOneAddressKeepTheirOwnLimits) {
  RedisServer server;
  ASSERT_EQ(server.start_error, "");
  auto b = make_redis_backend(server.url());
  ASSERT_TRUE(b.ok());
  Backend& box = **b;
  // A long receiver (as the interface's watcher is) and a short one.
  std::atomic<bool> long_done{false};
  std::optional<std::string> long_got;
  std::jthread watcher([&] {
    auto m = box.receive(Context(), "u_s:leader", 60s);
    if (m.ok() && m->has_value()) long_got = (*m)->body;
    long_done = true;
  });
  for (int i = 0; i < 3; ++i) {
    auto m = box.receive(Context(), "u_s:leader", 300ms);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_FALSE(m->has_value());
    // The short receiver came back while the long one still waits.
    EXPECT_FALSE(long_done.load());
  }
  ASSERT_TRUE(box.send(Context(), "u_s:leader", Message{"peer", "hello", {}}).ok());
  watcher.join();
  EXPECT_EQ(long_got, std::optional<std::string>("hello"));
}

// teammate_tell and teammate_ask over Redis say "delivered" (or wait for the
// reply) only when a process received the message: with no one subscribed to
// the address the message is gone, and the answer says it was not delivered.
TEST(RedisBackend, ToolsSayWhenNoOneReceivedTheMessage) {
  RedisServer server;
  ASSERT_EQ(server.start_error, "");
  auto sender = make_redis_backend(server.url());
  auto receiver = make_redis_backend(server.url());
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto in_session = [](std::string_view user, std::string_view session, std::string_view agent) {
    return std::string(user) + "_" + std::string(session) + ":" + std::string(agent);
  };
  auto lead = std::make_shared<Agent>("leader", *sender, in_session, nullptr);
  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  auto call = [&](const std::string& name, const nlohmann::json& args) {
    runtime::ToolContext tc(inv, "c");
    for (auto& t : lead->tools()) {
      if (t->name() != name) continue;
      auto r = t->run(tc, args);
      EXPECT_TRUE(r.ok()) << r.error().message();
      return r.ok() ? *r : nlohmann::json();
    }
    ADD_FAILURE() << "no tool " << name;
    return nlohmann::json();
  };
  const std::string helper = "u_s:helper";
  const std::string lost = "Error: not delivered: no one is listening at \"u_s:helper\" (the message was not kept)";
  struct Case {
    const char* tool;
    nlohmann::json args;
    const char* key;
  };
  const Case cases[] = {
      {"teammate_tell", {{"to", "helper"}, {"body", "look"}}, "result"},
      {"teammate_ask", {{"to", "helper"}, {"question", "ready?"}}, "reply"},
  };
  // Nobody listens yet: neither tool claims success, and the question does
  // not wait for a reply that cannot come.
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args)[c.key], lost) << c.tool;

  // Once the helper listens, the tell is delivered and reaches it.
  ASSERT_TRUE((*receiver)->receive(Context(), helper, Duration(0)).ok());
  EXPECT_EQ(call("teammate_tell", cases[0].args), nlohmann::json({{"result", "delivered"}}));
  auto m = (*receiver)->receive(Context(), helper, 5s);
  ASSERT_TRUE(m.ok() && m->has_value()) << (m.ok() ? "timed out" : m.error().message());
  EXPECT_EQ((*m)->from, "u_s:leader");
  EXPECT_EQ((*m)->body, "look");
  EXPECT_TRUE(test_support::eventually([&] {
    auto none = (*receiver)->receive(Context(), helper, Duration(0));
    return none.ok() && !none->has_value();
  }));
  (void)(*sender)->close();
  (void)(*receiver)->close();
}

// The backends a reply race runs on.
struct RaceBackend {
  const char* name;
  std::function<Result<std::shared_ptr<Backend>>(const TempDir&, const RedisServer&)> make;
};

TEST(Mailboxes, TheAskersReplyIsNotTakenByAWatcherOfTheSameMailbox) {
  const RaceBackend kinds[] = {
      {"files",
       [](const TempDir& d, const RedisServer&) -> Result<std::shared_ptr<Backend>> {
         RUVAK_ASSIGN(auto j, make_jsonl_backend(d.path));
         return std::shared_ptr<Backend>(j);
       }},
      {"redis", [](const TempDir&, const RedisServer& r) { return make_redis_backend(r.url()); }},
  };
  RedisServer server;
  ASSERT_EQ(server.start_error, "");
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    auto made = kind.make(dir, server);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Backend> box = *made;
    const std::string own = "u_s:leader", peer = "u_s:helper";
    // Subscribed before anything is sent (Redis keeps nothing for nobody).
    ASSERT_TRUE(box->receive(Context(), own, Duration(0)).ok());
    ASSERT_TRUE(box->receive(Context(), peer, Duration(0)).ok());

    auto [ctx, stop] = with_cancel(Context());
    std::mutex mu;
    std::vector<std::string> watched;
    // The interface's watcher of the lead's mailbox, receiving all along.
    std::jthread watcher([&, c = ctx] {
      while (!c.done()) {
        auto m = box->receive(c, own, 2s);
        if (m.ok() && m->has_value()) {
          std::lock_guard<std::mutex> l(mu);
          watched.push_back((*m)->body);
        }
      }
    });
    // The peer answers every question at once.
    std::jthread answerer([&, c = ctx] {
      while (!c.done()) {
        auto q = box->receive(c, peer, 2s);
        if (q.ok() && q->has_value()) (void)box->send(Context(), own, Message{peer, "re: " + (*q)->body, {}});
      }
    });
    auto lead = std::make_shared<Agent>("leader", box, nullptr, nullptr);
    for (int round = 0; round < 5; ++round) {
      std::string question = "q" + std::to_string(round);
      auto reply = lead->ask_with(Context(), own, peer, question, 20s);
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(*reply, "[" + peer + "] re: " + question);
    }
    // A message that is no reply still reaches the watcher.
    ASSERT_TRUE(box->send(Context(), own, Message{"other", "note", {}}).ok());
    EXPECT_TRUE(test_support::eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return !watched.empty();
    }));
    stop();
    watcher.join();
    answerer.join();
    EXPECT_EQ(watched, std::vector<std::string>{"note"});
    (void)box->close();
  }
}

TEST(ChooseBackend, ByRedisUrl) {
  TempDir d;
  auto files = choose_backend(paths::Env::fixed({{"RUVAK_HOME", d.path + "/home"}}, d.path, d.path));
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_NE(dynamic_cast<JsonlBackend*>(files->get()), nullptr);
  EXPECT_TRUE(fs::is_dir(d.path + "/home/mailboxes"));
  auto redis = choose_backend(paths::Env::fixed({{"REDIS_URL", "ftp://x"}}, d.path, d.path));
  ASSERT_FALSE(redis.ok());
  EXPECT_EQ(redis.error().message(), "redis: invalid URL scheme: ftp");
}

// ---- files rewritten in place under their lock ----

// The two files of this package that a change rewrites in place: what is in
// the file before, the change, and what the next user of the file sees
// through the package (old and new: the whole content before and after the
// change).
struct InPlaceFileCase {
  const char* name;
  std::string file;  // under the directory
  std::string old_text, new_text;
  std::function<Status(const std::string& dir)> change;
  std::function<std::string(const std::string& dir)> seen;
  std::string seen_old, seen_new;
};

std::vector<InPlaceFileCase> in_place_file_cases() {
  // Large enough to be written in several pieces, so that a kill can leave
  // the file torn.
  std::string entries, listed_old;
  for (int i = 1; i <= 2500; ++i) {
    entries += fmt::format(",\n  \"s{:05d}\": \"u_{:05d}:leader\"", i, i);
    listed_old += fmt::format("s{:05d}=u_{:05d}:leader;", i, i);
  }
  const std::string registry = "{" + entries.substr(1) + "\n}";
  const std::string registry_new = "{\n  \"a0\": \"u_a0:leader\"" + entries + "\n}";
  const std::string listed_new = "a0=u_a0:leader;" + listed_old;
  std::string inbox;
  for (int i = 0; i < 2500; ++i) inbox += encode_message(Message{"s", fmt::format("m{}", i), {}}) + "\n";
  const std::string after_first = inbox.substr(inbox.find('\n') + 1);
  const std::string after_second = after_first.substr(after_first.find('\n') + 1);
  return {
      {"sessions.json", "sessions.json", registry, registry_new,
       [](const std::string& dir) {
         SessionRegistry reg(dir);
         return reg.register_name("a0", "u_a0:leader");
       },
       [](const std::string& dir) {
         std::string out;
         for (const auto& [k, v] : SessionRegistry(dir).list()) out += k + "=" + v + ";";
         return out;
       },
       listed_old, listed_new},
      {"a mailbox's first message taken", "u_s:leader.jsonl", inbox, after_first,
       [](const std::string& dir) -> Status {
         JsonlBackend box(dir);
         auto m = box.receive(Context(), "u_s:leader", Duration(0));
         if (!m.ok()) return m.error();
         return ok_status();
       },
       // The next message taken, and the inbox after it.
       [](const std::string& dir) {
         JsonlBackend box(dir);
         auto m = box.receive(Context(), "u_s:leader", Duration(0));
         std::string got = !m.ok() ? "error: " + m.error().message() : *m ? (*m)->body : "(none)";
         return got + "|" + fs::read_file(dir + "/u_s:leader.jsonl").value_or("<missing>");
       },
       "m0|" + after_first, "m1|" + after_second},
  };
}

// A change killed at any step of its rewrite leaves the file torn on disk;
// the next user of the file (another process's registry, the next receive)
// sees the whole old or the whole new content, and no copy stays behind.
TEST(InPlaceFiles, ChangeKilledAtEveryStepIsWholeForTheNextUser) {
  for (const auto& c : in_place_file_cases()) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d.path + "/" + c.file;
    int torn = 0;
    for (int k = 1;; ++k) {
      ASSERT_TRUE(fs::write_file(p, c.old_text, 0600).ok());
      auto end = test_support::run_killed_at(k, [&] { return c.change(d.path).ok(); });
      ASSERT_NE(end, test_support::ChildEnd::Failed) << "step " << k;
      if (end == test_support::ChildEnd::Succeeded) {
        EXPECT_EQ(c.seen(d.path), c.seen_new);
        break;
      }
      const std::string on_disk = *fs::read_file(p);
      if (on_disk != c.old_text && on_disk != c.new_text) ++torn;
      const std::string seen = c.seen(d.path);
      EXPECT_TRUE(seen == c.seen_old || seen == c.seen_new)
          << "killed at step " << k << ": " << seen.substr(0, 200) << "...";
      EXPECT_FALSE(fs::exists(d.path + "/." + c.file + ".ruvak-undo")) << "killed at step " << k;
    }
    EXPECT_GE(torn, 1) << "no kill left the file torn: the test shows nothing";
  }
}

// On a full disk the change fails with "no space left on device" and the
// file keeps its old content (a mailbox hands out no message, so that the
// message is received once space is back).
TEST(InPlaceFiles, ChangeOnAFullDiskKeepsTheOldContent) {
  for (const auto& c : in_place_file_cases()) {
    SCOPED_TRACE(c.name);
    test_support::SmallDisk disk(1 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.reason();
    const std::string p = disk.dir() + "/" + c.file;
    ASSERT_TRUE(fs::write_file(p, c.old_text, 0600).ok());
    ASSERT_TRUE(disk.fill());
    Status st = c.change(disk.dir());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
    EXPECT_EQ(*fs::read_file(p), c.old_text);
    EXPECT_FALSE(fs::exists(disk.dir() + "/." + c.file + ".ruvak-undo"));
    disk.unfill();
    ASSERT_TRUE(c.change(disk.dir()).ok());
    EXPECT_EQ(c.seen(disk.dir()), c.seen_new);
  }
}

}  // namespace
}  // namespace ruvak::teammates
