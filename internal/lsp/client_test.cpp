/*
 * Tests the JSON-RPC client against a server that the test itself plays over two pipes. The
 * fixture gives the client one end of each pipe and keeps the opposite ends for server_writes and
 * server_reads. Because a call blocks until it is answered, start_call runs it on a second thread
 * while the test thread reads the request and writes the reply; finish then joins that thread and
 * returns the outcome as text. Notifications and those outcomes are recorded on other threads, so
 * both are stored under mu_. The URI test at the end uses no connection.
 */
#include "internal/lsp/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::lsp {
namespace {

using nj = nlohmann::json;

// The length is the size of the dumped text in bytes, which is what the header counts; a body of
// {} gives "Content-Length: 2".
std::string frame(const nj& body) {
  std::string b = body.dump();
  return "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// The test plays the server: it writes what the server would send and
// reads what the client wrote.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pipe a carries server to client and pipe b client to server; index 0 is the read end, index
    // 1 the write end.
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    from_server_r_ = a[0];
    from_server_w_ = a[1];
    to_server_r_ = b[0];
    to_server_w_ = b[1];
    client_ = std::make_unique<Client>(from_server_r_, to_server_w_);
    client_->set_notify_handler([this](const std::string& m, const nj& p) {
      std::lock_guard<std::mutex> l(mu_);
      notes_.push_back(m + " " + p.dump());
    });
    client_->start();
  }
  // The client goes first because its reader thread uses the descriptors until the destructor has
  // ended it. The members keep their old numbers afterwards, so SetUp has to run before TearDown
  // is called again.
  void TearDown() override {
    client_.reset();
    for (int fd : {from_server_r_, from_server_w_, to_server_r_, to_server_w_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void server_writes(std::string_view bytes) { ASSERT_TRUE(fs::write_all(from_server_w_, bytes, "test").ok()); }
  void server_hangs_up() {
    ::close(from_server_w_);
    // Marks the descriptor as gone so that TearDown does not close the same number twice.
    from_server_w_ = -1;
  }
  // The next message the client wrote.
  nj server_reads() {
    // Reading one byte at a time stops exactly after the blank line, so no byte of the body or of
    // a following message is lost.
    std::string header;
    char c;
    while (header.find("\r\n\r\n") == std::string::npos) {
      if (::read(to_server_r_, &c, 1) != 1) return nullptr;
      header.push_back(c);
    }
    // For "Content-Length: 41" the text after the colon is " 41"; stoul skips the space and stops
    // at the carriage return.
    size_t n = std::stoul(header.substr(header.find(':') + 1));
    std::string body(n, '\0');
    size_t got = 0;
    // A pipe may hand over fewer bytes than asked for, so the loop goes on until the whole body is
    // there.
    while (got < n) {
      ssize_t r = ::read(to_server_r_, body.data() + got, n - got);
      if (r <= 0) return nullptr;
      got += static_cast<size_t>(r);
    }
    // Compares the whole header, so another header line or different spacing from the client fails
    // the test.
    EXPECT_EQ(header, "Content-Length: " + std::to_string(n) + "\r\n\r\n");
    return nj::parse(body);
  }
  // Runs a call on a thread; the answer is read with finish().
  void start_call(std::string method, Context ctx = Context()) {
    // The context is captured by value, so the thread has its own copy. There is one slot for
    // thread and outcome, so finish() should come before the next start_call().
    call_ = std::jthread([this, method, ctx] {
      nj result;
      auto s = client_->call(ctx, method, nullptr, &result);
      std::lock_guard<std::mutex> l(mu_);
      call_status_ = s.ok() ? "ok " + result.dump() : "error " + s.error().message();
    });
  }
  std::string finish() {
    // The join guarantees that call_status_ has been written. It needs a started call: joining a
    // jthread that runs nothing throws.
    call_.join();
    std::lock_guard<std::mutex> l(mu_);
    return call_status_;
  }

  int from_server_r_ = -1, from_server_w_ = -1, to_server_r_ = -1, to_server_w_ = -1;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::jthread call_;
  std::string call_status_;
};

TEST_F(ClientTest, PartialFramesAndSeveralMessagesInOneWrite) {
  start_call("first");
  nj req = server_reads();
  EXPECT_EQ(req["id"], 1);
  EXPECT_EQ(req["jsonrpc"], "2.0");
  EXPECT_EQ(req["method"], "first");
  EXPECT_FALSE(req.contains("params"));
  // One answer cut into pieces across header and body.
  std::string f = frame({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"a", 1}}}});
  // The frame's length is 41, so the pieces begin "Content", "-Length", then ": 41\r\n\r", and the
  // final newline of the blank line arrives with the start of the body.
  for (size_t i = 0; i < f.size(); i += 7) server_writes(f.substr(i, 7));
  EXPECT_EQ(finish(), "ok {\"a\":1}");

  // A notification, an answer no one waits for, a string id and the real
  // answer in one write.
  start_call("second");
  EXPECT_EQ(server_reads()["id"], 2);
  // The string id "2" must not be taken for the number 2, and the last frame adds a second header
  // and spaces around its length. That answer comes last, so once finish() returns the earlier
  // messages have been read, and notes_ can be checked without waiting.
  server_writes(frame({{"jsonrpc", "2.0"}, {"method", "note"}, {"params", {1}}}) +
                frame({{"jsonrpc", "2.0"}, {"id", 77}, {"result", 0}}) +
                frame({{"jsonrpc", "2.0"}, {"id", "2"}, {"result", "wrong"}}) +
                "Content-Type: application/json\r\nContent-Length:   " +
                std::to_string(nj({{"jsonrpc", "2.0"}, {"id", 2}, {"result", nullptr}}).dump().size()) + "  \r\n\r\n" +
                nj({{"jsonrpc", "2.0"}, {"id", 2}, {"result", nullptr}}).dump());
  EXPECT_EQ(finish(), "ok null");
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(notes_, (std::vector<std::string>{"note [1]"}));
  EXPECT_FALSE(client_->closed());
}

TEST_F(ClientTest, ServerRequestsAreAnswered) {
  server_writes(frame({{"jsonrpc", "2.0"},
                       {"id", "abc"},
                       {"method", "workspace/configuration"},
                       {"params", {{"items", {1, 2, 3}}}}}) +
                frame({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "client/registerCapability"}, {"params", {}}}));
  // Three requested items give three nulls, and the id comes back with its type kept, a string
  // here and a number below.
  EXPECT_EQ(server_reads(), (nj{{"jsonrpc", "2.0"}, {"id", "abc"}, {"result", {nullptr, nullptr, nullptr}}}));
  EXPECT_EQ(server_reads(), (nj{{"jsonrpc", "2.0"}, {"id", 9}, {"result", nullptr}}));
}

TEST_F(ClientTest, ErrorObjectsAndCancelledCalls) {
  start_call("bad");
  server_reads();
  server_writes(frame({{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32601}, {"message", "no such method"}}}}));
  EXPECT_EQ(finish(), "error lsp rpc error -32601: no such method");

  auto [ctx, cancel] = with_cancel(Context());
  start_call("slow", ctx);
  // Reading the request before cancelling makes sure the call was sent and is not refused
  // beforehand.
  EXPECT_EQ(server_reads()["id"], 2);
  cancel();
  EXPECT_EQ(finish(), "error context canceled");
  // The late answer is dropped; the next call still gets its own.
  server_writes(frame({{"jsonrpc", "2.0"}, {"id", 2}, {"result", "late"}}));
  start_call("next");
  // The cancelled call used up id 2, so its late answer cannot match this one.
  EXPECT_EQ(server_reads()["id"], 3);
  server_writes(frame({{"jsonrpc", "2.0"}, {"id", 3}, {"result", "mine"}}));
  EXPECT_EQ(finish(), "ok \"mine\"");
}

TEST_F(ClientTest, EndOfOutputClosesTheClient) {
  start_call("waiting");
  // Waits until the request is written, so the hang-up meets a call under way and not one still to
  // start.
  server_reads();
  server_hangs_up();
  EXPECT_EQ(finish(), "error server output ended");
  EXPECT_TRUE(client_->closed());
  auto again = client_->call(Context(), "x", nullptr, nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "lsp: client closed");
}

TEST_F(ClientTest, AServerThatStopsReadingClosesTheClient) {
  // Nobody reads to_server_r_, so the write stalls until the deadline. A frame cut off midway
  // would leave the stream out of step, which is why the client closes as well.
  nj big = std::string(300 * 1024, 'x');  // more than the pipe holds
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::milliseconds(100));
  auto s = client_->call(ctx, "big", &big, nullptr);
  cancel();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::DeadlineExceeded)) << s.error().message();
  EXPECT_TRUE(client_->closed());
  ASSERT_TRUE(client_->close_reason());
  EXPECT_EQ(client_->close_reason()->message(), "lsp: server stopped reading its input");
}

TEST_F(ClientTest, ShutdownWithoutAnAnswerSendsNoExit) {
  // shutdown() blocks the test thread, so the server's part runs on another one.
  std::jthread t([this] {
    nj req = server_reads();
    EXPECT_EQ(req["method"], "shutdown");
    server_writes(frame({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"error", {{"code", 1}, {"message", "no"}}}}));
  });
  EXPECT_FALSE(client_->shutdown(Context()).ok());
  t.join();
  client_.reset();  // nothing else was written: the pipe holds no "exit"
  ::close(to_server_w_);
  // With the write end closed, the read below returns 0 on an empty pipe instead of blocking; a
  // stray "exit" would yield a byte.
  to_server_w_ = -1;
  char c;
  EXPECT_EQ(::read(to_server_r_, &c, 1), 0);
}

// Malformed input ends the connection; a waiting call gets the reason.
TEST_F(ClientTest, MalformedFramesCloseTheClient) {
  // The frame above the limit carries a single body byte, so the refusal has to come from the
  // header alone; 67108864 is 64 << 20.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Each case runs on a fresh client.
  std::vector<Case> cases = {
      {"lower-case header", "content-length: 2\r\n\r\n{}", "message missing Content-Length header"},
      {"zero length", "Content-Length: 0\r\n\r\n", "message missing Content-Length header"},
      {"not a number", "Content-Length: 1x\r\n\r\n", "bad Content-Length: invalid number \"1x\""},
      {"batch", "Content-Length: 2\r\n\r\n[]", "decode message: json: cannot unmarshal array into lsp.rpcMessage"},
      {"above the limit", "Content-Length: 99999999999999\r\n\r\n{",
       "message too large: Content-Length 99999999999999 exceeds the limit of 67108864 bytes"},
      {"beyond int64", "Content-Length: 99999999999999999999999\r\n\r\n",
       "bad Content-Length: invalid number \"99999999999999999999999\""},
      {"endless header line", std::string(70 * 1024, 'x'), "header line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once, so the first round replaces that unused client; the last
    // round's client is left to gtest's own TearDown.
    TearDown();
    SetUp();
    start_call("m");
    server_reads();
    server_writes(c.bytes);
    EXPECT_EQ(finish(), "error " + c.want);
    EXPECT_TRUE(client_->closed());
  }
}

TEST(UriTest, PathsAndUris) {
  EXPECT_EQ(path_to_uri("/tmp/a b.txt"), "file:///tmp/a%20b.txt");
  // The ".." is resolved before encoding, and "é" is two bytes in UTF-8, giving %C3%A9.
  EXPECT_EQ(path_to_uri("/w/x/../é#?%(1).c"), "file:///w/%C3%A9%23%3F%25%281%29.c");
  EXPECT_EQ(path_to_uri("/a/$&+,:;=@~-_.c"), "file:///a/$&+,:;=@~-_.c");
  auto wd = path::getwd();
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(path_to_uri("rel/x.txt"), "file://" + *wd + "/rel/x.txt");

  struct Case {
    const char* uri;
    const char* path;
  };
  // "%zz" is no valid escape, and the path then comes back undecoded rather than as an error.
  for (const Case& c : std::vector<Case>{{"file:///w/a%20b.txt", "/w/a b.txt"},
                                         {"file://host/x", "/x"},
                                         {"untitled:1", "untitled:1"},
                                         {"file:///bad%zz", "/bad%zz"},
                                         {"file:///w/%C3%A9", "/w/é"}}) {
    EXPECT_EQ(uri_to_path(c.uri), c.path) << c.uri;
  }
}

}  // namespace
}  // namespace ruvak::lsp
