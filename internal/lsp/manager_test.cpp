/*
 * Runs the manager against a scripted server program that writes its starts and document
 * notifications to a log file. Each test picks the program's behaviour through a mode in its
 * environment, makes requests through a Manager, and then checks both the answers and the log
 * lines. Counting "start" lines shows whether a server was shared, replaced or started again. The
 * fixture has two projects, so a test can ask for one server twice or for two different servers.
 */
#include "internal/lsp/manager.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/lsp/client.hpp"
#include "internal/lsp/server.hpp"

namespace ruvak::lsp {
namespace {

using std::chrono::milliseconds;

// Servers of the scripted test program, one project per directory.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("lsp-manager-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    log_ = dir_ + "/server.log";
    // The ROOT files mark p1 and p2 as separate projects. b.fake lies one level deeper, so
    // reaching the same server as a.fake requires climbing to the marker.
    for (const char* f : {"p1/ROOT", "p1/a.fake", "p1/sub/b.fake", "p2/ROOT", "p2/c.fake"}) {
      ASSERT_TRUE(fs::mkdir_all(dir_ + "/" + std::string(f).substr(0, std::string(f).rfind('/'))).ok());
      ASSERT_TRUE(fs::write_file(dir_ + "/" + f, "class Widget {\n  void run();\n};\n").ok());
    }
  }
  void TearDown() override {
    // The dependency gate is process-wide and may hold references to a finished test's local
    // variables, so it is removed before the next test.
    set_dep_gate({});
    (void)fs::remove_all(dir_);
  }
  Server fake(const std::string& mode = "") {
    Server s;
    s.name = "fake";
    s.command = RUVAK_LSP_FAKE_SERVER;
    s.extensions = {".fake"};
    s.root_markers = {"ROOT"};
    s.env = {{"FAKE_MODE", mode}, {"FAKE_LOG", log_}};
    return s;
  }
  // The defaults, ten minutes idle and eight servers, keep sweeping and eviction out of tests that
  // do not ask for them.
  std::unique_ptr<Manager> manager(Server s, milliseconds idle = milliseconds(600000), int cap = 8) {
    return std::make_unique<Manager>(
        [s] {
          Config c;
          c.servers[s.name] = s;
          return c;
        },
        idle, cap, milliseconds(10000));
  }
  // A missing log gives an empty list, as when no server was started. The prefix can cover several
  // kinds of line: "did" takes both didOpen and didChange.
  std::vector<std::string> log_lines(std::string_view prefix) {
    auto text = fs::read_file(log_);
    std::vector<std::string> out;
    if (!text.ok()) return out;
    for (auto& l : str::split(*text, "\n")) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string dir_, log_;
};

TEST_F(ManagerTest, ConcurrentRequestsShareOneStart) {
  auto m = manager(fake());
  std::shared_ptr<LangServer> a, b;
  // A failed request becomes a null pointer, which the check after the joins reports. Whichever
  // thread comes first starts the server, and the other waits for it or finds it running.
  std::jthread t1([&] { a = m->resolve_server(Context(), dir_ + "/p1/a.fake").value_or(nullptr); });
  std::jthread t2([&] { b = m->resolve_server(Context(), dir_ + "/p1/sub/b.fake").value_or(nullptr); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->root(), dir_ + "/p1");
  EXPECT_EQ(log_lines("start").size(), 1u);
  auto hover = a->hover(Context(), dir_ + "/p1/a.fake", "Widget");
  ASSERT_TRUE(hover.ok()) << hover.error().message();
  EXPECT_EQ(*hover, "fake hover");
  m->shutdown();
  m->shutdown();  // nothing left to do
  EXPECT_FALSE(a->alive());
}

TEST_F(ManagerTest, NoServerForTheFile) {
  auto m = manager(fake());
  auto r = m->resolve_server(Context(), dir_ + "/p1/notes.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Manager::is_no_server(r.error()));
  EXPECT_EQ(r.error().message(), "lsp: no language server configured for file: .txt");
  // a.fake does have a configured server, but none has been started in this test, and asking for
  // diagnostics must not start one.
  EXPECT_FALSE(m->diagnostics_if_running(Context(), dir_ + "/p1/a.fake", milliseconds(10), milliseconds(1)).running);
  EXPECT_TRUE(m->has_servers());
  Manager empty([] { return Config{}; }, milliseconds(0), 0, milliseconds(1000));
  EXPECT_FALSE(empty.has_servers());
}

TEST_F(ManagerTest, FailedStartsAreReportedAndRetried) {
  auto m = manager(fake("fail-init"));
  auto r = m->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("initialize \"fake\": ", 0), 0u) << r.error().message();
  // The error carries what the server wrote to its error stream, with the lines joined by " | ",
  // so a failed start can be diagnosed from the message alone.
  EXPECT_NE(r.error().message().find("(server stderr: first complaint | second complaint)"), std::string::npos)
      << r.error().message();
  ASSERT_FALSE(m->resolve_server(Context(), dir_ + "/p1/a.fake").ok());
  EXPECT_EQ(log_lines("start").size(), 2u);  // not remembered: a second attempt

  Server missing = fake();
  // A command that cannot be launched fails earlier than the handshake, so the message begins with
  // "start" and the command instead of "initialize" and the server name.
  missing.command = dir_ + "/no-such-server";
  auto m2 = manager(missing);
  auto r2 = m2->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message().rfind("start \"" + missing.command + "\": ", 0), 0u) << r2.error().message();
}

// A server that dies or floods its output is replaced at the next request.
TEST_F(ManagerTest, BrokenServersAreReplaced) {
  struct Case {
    const char* mode;
    std::string error;
  };
  // One server ends its output in the middle of a call, the other announces a body far above the
  // limit of 67108864 bytes, which is 64 MiB. Both must fail the hover and leave the server not
  // alive, since that is what makes resolve_server replace it.
  for (const Case& c : std::vector<Case>{
           {"crash-on-hover", "server output ended"},
           {"oversized-on-hover",
            "message too large: Content-Length 99999999999999 exceeds the limit of 67108864 bytes"},
       }) {
    SCOPED_TRACE(c.mode);
    (void)fs::remove_file(log_, true);
    auto m = manager(fake(c.mode));
    auto first = m->resolve_server(Context(), dir_ + "/p1/a.fake");
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto hover = (*first)->hover(Context(), dir_ + "/p1/a.fake", "Widget");
    ASSERT_FALSE(hover.ok());
    EXPECT_EQ(hover.error().message(), c.error);
    EXPECT_FALSE((*first)->alive());
    auto second = m->resolve_server(Context(), dir_ + "/p1/a.fake");
    ASSERT_TRUE(second.ok()) << second.error().message();
    // The first pointer is still held, so the new server cannot have the same address and the
    // comparison is reliable.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE((*second)->alive());
    EXPECT_EQ(log_lines("start").size(), 2u);
  }
}

TEST_F(ManagerTest, ServerRequestsAreAnsweredDuringACall) {
  auto m = manager(fake("ask-on-hover"));
  auto ls = m->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_TRUE(ls.ok());
  auto hover = (*ls)->hover(Context(), dir_ + "/p1/a.fake", "Widget");
  ASSERT_TRUE(hover.ok()) << hover.error().message();
  // The server sends its own request while the hover is pending and returns the client's reply as
  // the hover text. The string id "abc" must come back unchanged. Comparing parsed JSON ignores
  // key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(*hover),
            nlohmann::json::parse(R"({"id":"abc","jsonrpc":"2.0","result":[null,null,null]})"));
}

TEST_F(ManagerTest, CapAndIdleStops) {
  // With a cap of 1, p1 starts, p2 starts and evicts p1, the second p2 request reuses its server,
  // and going back to p1 starts a third process. That gives the three "start" lines checked below.
  auto m = manager(fake(), milliseconds(600000), 1);
  auto one = m->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_TRUE(one.ok());
  auto two = m->resolve_server(Context(), dir_ + "/p2/c.fake");
  ASSERT_TRUE(two.ok());
  // The older one was stopped to keep one server; the new one stays.
  auto again = m->resolve_server(Context(), dir_ + "/p2/c.fake");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *two);
  auto back = m->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_TRUE(back.ok());
  EXPECT_NE(*back, *one);
  EXPECT_EQ(log_lines("start").size(), 3u);

  auto idle = manager(fake(), milliseconds(1));
  auto first = idle->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_TRUE(first.ok());
  // Twenty milliseconds is well past the idle time of one, so the p1 server is due when the next
  // look-up sweeps.
  std::this_thread::sleep_for(milliseconds(20));
  // Any look-up sweeps the idle server, even one for another project.
  ASSERT_TRUE(idle->resolve_server(Context(), dir_ + "/p2/c.fake").ok());
  auto fresh = idle->resolve_server(Context(), dir_ + "/p1/a.fake");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *first);
}

TEST_F(ManagerTest, DocumentsAndDiagnostics) {
  auto m = manager(fake());
  std::string a = dir_ + "/p1/a.fake";
  ASSERT_TRUE(m->resolve_server(Context(), a).ok());
  // The first call opens the document as version 1, and the second sends it again as version 2.
  // The scripted server puts the version in its message, so "v2" shows that the second call did
  // not return the earlier result.
  auto d1 = m->diagnostics_if_running(Context(), a, milliseconds(5000), milliseconds(50));
  EXPECT_TRUE(d1.running);
  ASSERT_EQ(d1.items.size(), 1u);
  EXPECT_EQ(d1.items[0].message, "v1");
  auto d2 = m->diagnostics_if_running(Context(), a, milliseconds(5000), milliseconds(50));
  ASSERT_EQ(d2.items.size(), 1u);
  EXPECT_EQ(d2.items[0].message, "v2");
  EXPECT_EQ(d2.items[0].code, "7");

  // A change to an open document is sent; to a document not open, nothing.
  m->notify_change(a);
  // b.fake shares the running server but was never opened there, so it must leave no line in the
  // log.
  m->notify_change(dir_ + "/p1/sub/b.fake");
  // The file does not exist, so there are no items, yet running stays true because p1 has a
  // server.
  auto gone = m->diagnostics_if_running(Context(), dir_ + "/p1/missing.fake", milliseconds(100), milliseconds(10));
  EXPECT_TRUE(gone.running);
  EXPECT_TRUE(gone.items.empty());
  m->shutdown();
  std::string uri = path_to_uri(a);
  // Notifications get no reply to wait for, so the log is read only after the server has been
  // stopped.
  EXPECT_EQ(log_lines("did"),
            (std::vector<std::string>{"didOpen " + uri + " 1", "didChange " + uri + " 2", "didChange " + uri + " 3"}));
}

TEST_F(ManagerTest, RacingFirstUsesOpenADocumentOnce) {
  auto m = manager(fake());
  std::string a = dir_ + "/p1/a.fake";
  auto ls = m->resolve_server(Context(), a);
  ASSERT_TRUE(ls.ok());
  std::vector<std::jthread> calls;
  // Six threads ask about a document that is not open yet. The single didOpen in the log shows
  // that checking and opening act as one step; otherwise several threads could each open it.
  for (int i = 0; i < 6; ++i) calls.emplace_back([&] { EXPECT_TRUE((*ls)->document_symbols(Context(), a).ok()); });
  calls.clear();  // joined
  m->shutdown();
  EXPECT_EQ(log_lines("did"), std::vector<std::string>{"didOpen " + path_to_uri(a) + " 1"});
}

TEST(BoundedBufferTest, KeepsTheLastBytes) {
  // The two writes make 21 bytes, and the buffer keeps the last 16, newline included, so the
  // digits 0 to 4 drop out and the text begins at 5.
  BoundedBuffer b(16);
  b.write("0123456789");
  b.write("abcdefghij\n");
  EXPECT_EQ(b.tail(5), "56789abcdefghij");  // the first four bytes are gone
  BoundedBuffer lines(8192);
  // Blank lines are skipped and the others trimmed before counting. Six lines remain, so tail(5)
  // leaves out "one".
  lines.write("one\n two \n\nthree\nfour\nfive\nsix\n  \n\n");
  EXPECT_EQ(lines.tail(5), "two | three | four | five | six");
  EXPECT_EQ(lines.tail(1), "six");
  EXPECT_EQ(BoundedBuffer(10).tail(5), "");
}

TEST_F(ManagerTest, DependencyGate) {
  Server s = fake();
  s.requirements.push_back(deps::Requirement{.command = "fake-tool", .install = {}, .label = ""});
  auto m = manager(s);
  // Without a gate nothing is checked.
  ASSERT_TRUE(m->resolve_server(Context(), dir_ + "/p1/a.fake").ok());

  std::vector<std::string> asked;
  // The gate runs in the thread that calls resolve_server, so writing to asked needs no lock.
  set_dep_gate([&](const Context&, const std::string& session, const std::vector<deps::Requirement>& reqs) -> Status {
    asked.push_back(session + ":" + reqs.at(0).command);
    return Error("fake-tool is missing");
  });
  // The request goes to p2 because p1 already has a running server, which would be returned
  // without asking the gate. The session id travels in the context and reaches the gate as "s1".
  auto r = m->resolve_server(with_session(Context(), "s1"), dir_ + "/p2/c.fake");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fake-tool is missing");
  EXPECT_EQ(asked, std::vector<std::string>{"s1:fake-tool"});
  EXPECT_EQ(log_lines("start").size(), 1u);  // refused before starting
}

}  // namespace
}  // namespace ruvak::lsp
