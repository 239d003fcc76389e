/*
 * Exercises the HTTP client's public behaviour end to end over loopback sockets. Most tests queue
 * replies on a ScriptedServer or give it a handler, send through a Client, then check both the
 * Response and the requests the server recorded. Where exact bytes, TLS or a tunnel matter, the
 * tests use the helpers below: Listener runs a handler on its own thread for one connection at a
 * time, and TlsOrigin and ConnectProxy are built on it. The connection pool and OpenSSL's trust
 * store belong to the whole process, so tests can affect one another through them.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/http/server.hpp"

namespace ruvak::http {
namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

// A loopback listener whose connections a handler serves one at a time.
class Listener {
 public:
  // Binds with port 0, so the kernel picks a free port, and starts the accept thread last, when
  // the socket is listening and the port is known. A connection made right after construction
  // therefore waits in the backlog even if the thread has not reached accept yet.
  explicit Listener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the bound address, which is the only way to learn the
    // chosen port. Any failure aborts the program, since no test could go on without the listener.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        // Fails once the destructor shuts the socket down, which is how the thread learns to end.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The handler only borrows the descriptor: it is closed here after the handler returns, so
        // a handler must not close it itself.
        serve_(c);
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the join, so its number cannot be reused while the
    // thread may still call accept on it. The join also waits for a running handler, so a handler
    // that blocks holds up the end of the test.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads up to the end of a request head; "" when the peer went away first.
std::string read_head(int fd, SSL* ssl = nullptr) {
  std::string head;
  char ch;
  // Reads one byte at a time so that nothing after the blank line is consumed; later bytes stay
  // for whoever reads the connection next. The size check before compare keeps head.size() - 4
  // from wrapping below zero. At 65536 bytes the loop stops and returns what it has.
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    int n = ssl ? SSL_read(ssl, &ch, 1) : static_cast<int>(::read(fd, &ch, 1));
    if (n <= 0) return "";
    head += ch;
  }
  return head;
}

// An HTTPS origin whose self-signed certificate names "localhost" only.
// Its certificate file is what the test process trusts.
class TlsOrigin {
 public:
  // The handler answers one request per connection and only after a completed handshake. When the
  // client rejects the certificate, SSL_accept or the read fails and no answer is written.
  TlsOrigin()
      : listener_([this](int fd) {
          SSL* ssl = SSL_new(ctx_);
          // SSL_set_fd does not take ownership of the socket, so SSL_free below leaves it open and
          // Listener closes it.
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) == 1 && !read_head(fd, ssl).empty()) {
            // Content-Length 9 is the exact size of "over tls!"; change both together.
            // "Connection: close" tells the client not to reuse a connection that ends with this
            // handler.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nover tls!";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
          }
          SSL_free(ssl);
        }) {}
  ~TlsOrigin() = default;
  int port() const { return listener_.port(); }

  // Writes the certificate to a file and returns its path.
  static const std::string& cert_file() {
    // A function-local static, so the file is written once and later calls return the same path.
    // The caller removes the file.
    static std::string path = [] {
      // Must be a writable array: mkstemp replaces the X's in place, and the finished name is what
      // gets returned.
      char name[] = "/tmp/ruvak-http-test-XXXXXX";
      int fd = ::mkstemp(name);
      FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
      if (!f) std::abort();
      PEM_write_X509(f, identity().cert);
      std::fclose(f);
      return std::string(name);
    }();
    return path;
  }

 private:
  struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
  };
  // Builds the key and certificate once per process. The file the client trusts and the
  // certificate the server presents both come from here, so they always match.
  static const Identity& identity() {
    static Identity id = [] {
      Identity i;
      i.key = EVP_EC_gen("P-256");
      i.cert = X509_new();
      // The version field counts from zero, so 2 means X.509 v3, which is needed to carry
      // extensions.
      X509_set_version(i.cert, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(i.cert), 1);
      // Valid from an hour ago to an hour ahead, in seconds relative to now, which leaves room for
      // small clock differences.
      X509_gmtime_adj(X509_getm_notBefore(i.cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(i.cert), 3600);
      X509_NAME* name = X509_get_subject_name(i.cert);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0);
      // Issuer equals subject, and the certificate is signed with its own key below, so it can
      // serve as its own trust anchor.
      X509_set_issuer_name(i.cert, name);
      X509_set_pubkey(i.cert, i.key);
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, i.cert, i.cert, nullptr, nullptr, 0);
      X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
      X509_add_ext(i.cert, san, -1);
      // X509_add_ext stores a copy, so this one is still ours to free.
      X509_EXTENSION_free(san);
      // Signing comes last because the signature covers every field set above; a later change
      // would invalidate it.
      X509_sign(i.cert, i.key, EVP_sha256());
      return i;
    }();
    return id;
  }
  static SSL_CTX* server_ctx() {
    static SSL_CTX* c = [] {
      SSL_CTX* x = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(x, identity().cert);
      SSL_CTX_use_PrivateKey(x, identity().key);
      return x;
    }();
    return c;
  }

  // Declared before listener_ because members are initialised in order and the listener's thread
  // uses ctx_ as soon as a connection arrives.
  SSL_CTX* ctx_ = server_ctx();
  Listener listener_;
};

// A proxy that answers CONNECT with `status` and then relays to the origin.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string status) : status_(std::move(status)), listener_([this](int fd) { serve(fd); }) {}
  int port() const { return listener_.port(); }
  // Takes the lock because the test thread calls this while the listener's thread may be storing a
  // new line.
  std::string first_line() const {
    std::lock_guard<std::mutex> l(mu_);
    return first_line_;
  }

 private:
  // Records the request line, answers with the configured status and, for a 2xx, copies bytes both
  // ways until one side ends. It never looks inside the TLS traffic, so the handshake runs between
  // client and origin.
  void serve(int fd) {
    std::string head = read_head(fd);
    {
      std::lock_guard<std::mutex> l(mu_);
      first_line_ = head.substr(0, head.find("\r\n"));
    }
    std::string answer = "HTTP/1.1 " + status_ + "\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    if (status_[0] != '2') return;
    // For "CONNECT localhost:4433 HTTP/1.1" the last colon is the one before the port, and atoi
    // stops at the space, giving 4433. The host is ignored: the relay goes to loopback whatever
    // name was asked for. No lock is needed to read first_line_ here, as this thread is its only
    // writer.
    size_t colon = first_line_.rfind(':');
    int port = std::atoi(first_line_.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[4096];
      // Ten seconds without traffic in either direction ends the relay, so an idle tunnel cannot
      // hold up the listener's join for ever.
      while (::poll(fds, 2, 10000) > 0) {
        // Serves one direction per round, the client first. If both are ready, the other is still
        // readable at the next poll, so nothing is lost.
        int from = fds[0].revents ? 0 : 1;
        ssize_t n = ::read(fds[from].fd, buf, sizeof buf);
        // End of stream, an error or a short write on either side ends the tunnel in both
        // directions.
        if (n <= 0 || ::write(fds[1 - from].fd, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    ::close(up);
  }

  std::string status_;
  mutable std::mutex mu_;
  std::string first_line_;
  // Declared last so that it is built after the state its thread uses and destroyed, with its
  // thread joined, before that state goes away.
  Listener listener_;
};

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(429, R"({"error":"slow"})").with_header("Retry-After", "3"));
  srv.enqueue(Reply::json(200, "{}"));
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.base_url() + "/v1/x?y=1";
  req.headers.add("Content-Type", "application/json");
  req.headers.add("X-Api-Key", "secret");
  req.body = std::string(5000, 'a');  // large enough that a client might wait for "100 Continue"
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->status_line(), "429 Too Many Requests");
  // Looked up in lower case on purpose: the server sent "Retry-After", and names compare without
  // regard to case.
  EXPECT_EQ(r->headers.get("retry-after"), "3");
  EXPECT_EQ(r->body, R"({"error":"slow"})");

  req.method = "GET";
  req.body.clear();
  ASSERT_TRUE(c.send(Context(), req).ok());

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].query, "y=1");
  EXPECT_EQ(reqs[0].header("x-api-key"), "secret");
  EXPECT_EQ(reqs[0].body.size(), 5000u);
  // Neither header was set by the caller, so the client must not add them by itself.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
  EXPECT_FALSE(reqs[0].has_header("Accept"));
  EXPECT_EQ(reqs[1].method, "GET");
}

TEST(Http, StreamsSuccessfulBodiesAndKeepsErrorBodies) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({"one ", "two ", "three"}).with_pause(30ms));
  srv.enqueue(Reply::json(500, "broken"));
  Client c;
  std::vector<std::string> pieces;
  int status_seen = 0;
  std::vector<int> heads;
  Request req;
  req.url = srv.base_url() + "/s";
  req.on_headers = [&](const Response& head) {
    EXPECT_TRUE(pieces.empty()) << "headers come before the body";
    heads.push_back(head.status);
  };
  // Copies each chunk, since a string_view should not be relied on after the callback returns.
  req.on_data = [&](const Response& head, std::string_view chunk) {
    status_seen = head.status;
    pieces.emplace_back(chunk);
    return true;
  };
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(r->body, "");
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "one two three");
  EXPECT_GE(pieces.size(), 3u) << "pauses between chunks must give separate pieces";
  // Exactly one entry shows that on_headers ran once, not once per chunk.
  EXPECT_EQ(heads, std::vector<int>{200});

  // Must be cleared before the second send: on_headers runs again and expects no pieces yet.
  pieces.clear();
  auto e = c.send(Context(), req);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->body, "broken");
  // on_data is still set, but a 500 is not below 400, so the body went to Response::body instead.
  EXPECT_TRUE(pieces.empty());
}

// An answer written in pieces of every size: a head longer than one read
// (a 40 KiB header) arriving a few bytes at a time, chunk-size lines cut in
// two, and chunks larger than a read beside one-byte ones. What the reader
// keeps between reads must come out whole and in order.
TEST(Http, AnswersSpanningManyReadsComeOutWhole) {
  const std::string big_header(40 * 1024, 'h');
  std::string body;
  std::vector<std::string> chunks = {std::string(70000, 'a'), "b", std::string(16384, 'c'), "de",
                                     std::string(16383, 'f')};
  // Shifts each chunk's letter by its index modulo 3, so the chunks become runs of 'a', 'c' and
  // 'e', then "de", then a run of 'g'. Neighbouring chunks differ, and a swapped or lost piece
  // changes the result.
  for (size_t i = 0; i < chunks.size(); ++i)
    for (auto& ch : chunks[i]) ch = static_cast<char>(ch + (i % 3));
  std::string wire = "HTTP/1.1 200 OK\r\nX-Big: " + big_header + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : chunks) {
    // Chunk sizes go out in hexadecimal: 70000 bytes become "11170" and 16383 become "3fff". The
    // expected body collects the data without this framing.
    wire += fmt::format("{:x}\r\n", c.size()) + c + "\r\n";
    body += c;
  }
  wire += "0\r\n\r\n";
  // Holds wire by reference, which is sound because srv is declared later and so joins its thread
  // before wire is destroyed.
  Listener srv([&wire](int fd) {
    if (read_head(fd).empty()) return;
    // Pieces of 1, 7, 4096, 20000, ... bytes, each flushed on its own.
    const size_t sizes[] = {1, 7, 4096, 20000, 3, 16385, 999};
    size_t at = 0;
    for (size_t i = 0; at < wire.size(); ++i) {
      size_t n = std::min(sizes[i % std::size(sizes)], wire.size() - at);
      if (::write(fd, wire.data() + at, n) != static_cast<ssize_t>(n)) return;
      at += n;
      // Pauses on every fifth write while the sizes repeat every seven, so the pause falls after a
      // different size each time: 1 byte at i = 0, 16385 at i = 5, 20000 at i = 10.
      if (i % 5 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  Client c;
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/big", srv.port());
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("X-Big"), big_header);
  EXPECT_EQ(r->body.size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of about 100 KB.
  EXPECT_TRUE(r->body == body) << "the body differs";
}

TEST(Http, ReceiverCanAbort) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({"a", "b", "c"}).with_pause(20ms).stall_after(60s));
  Client c;
  Request req;
  req.url = srv.base_url() + "/s";
  int calls = 0;
  // Returns true for the first piece (1 < 2) and false for the second (2 < 2), so a final count of
  // 2 also proves that nothing is delivered after the abort.
  req.on_data = [&](const Response&, std::string_view) { return ++calls < 2; };
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->aborted);
  EXPECT_EQ(calls, 2);
}

TEST(Http, BodyLimitFailsOrTruncates) {
  ScriptedServer srv;
  srv.enqueue(Reply::text(200, std::string(1000, 'x')));
  // One reply for each half of the test: the first send fails at the limit, the second truncates
  // there.
  srv.enqueue(Reply::text(200, std::string(1000, 'x')));
  Client c;
  Request req;
  req.url = srv.base_url() + "/big";
  req.max_body_bytes = 100;
  auto e = c.send(Context(), req);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "GET " + srv.base_url() + "/big: response body larger than 100 bytes");
  req.truncate_body = true;
  auto t = c.send(Context(), req);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(t->body, std::string(100, 'x'));
}

TEST(Http, TimeLimitCoversTheWholeBody) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({"first"}).stall_after(60s));
  // The request leaves its own timeout at zero, so this client default applies.
  Client c(ClientOptions{.timeout = 300ms});
  Request req;
  req.url = srv.base_url() + "/slow";
  std::string got;
  req.on_data = [&](const Response&, std::string_view chunk) {
    got += chunk;
    return true;
  };
  auto r = c.send(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().message();
  // The first piece did arrive, so the limit keeps running while the body is read and does not end
  // with the headers. What was already delivered stays with the receiver.
  EXPECT_EQ(got, "first");
}

TEST(Http, CancellationStopsAStalledTransferPromptly) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({"first"}).stall_after(120s));
  Client c;
  auto [ctx, cancel] = with_cancel(Context());
  Request req;
  req.url = srv.base_url() + "/stall";
  std::atomic<bool> got_first{false};
  req.on_data = [&](const Response&, std::string_view) {
    got_first = true;
    return true;
  };
  // Waits for the first piece before cancelling, so the cancel hits a transfer that is stalled in
  // the middle of its body and not one still connecting.
  std::thread canceller([&, cancel = cancel] {
    while (!got_first) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.send(ctx, req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message(), "GET " + srv.base_url() + "/stall: context canceled");
  // The server would stall for 120 s, so finishing within 30 s can only come from the cancel; the
  // wide margin tolerates slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Neither request nor client sets a timeout here, so the context's deadline is what ends the
  // transfer, and the kind is DeadlineExceeded rather than Timeout.
  auto [dctx, dcancel] = with_timeout(Context(), 200ms);
  srv.enqueue(Reply::stream({"x"}).stall_after(120s));
  auto d = c.send(dctx, req);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), ErrorKind::DeadlineExceeded);
  dcancel();

  // An already-ended context sends nothing.
  size_t before = srv.request_count();
  auto [gone, gone_cancel] = with_cancel(Context());
  gone_cancel();
  EXPECT_FALSE(c.send(gone, req).ok());
  EXPECT_EQ(srv.request_count(), before);
}

TEST(Http, TransportErrorsNameTheRedactedUrl) {
  int port = ScriptedServer::unused_port();
  Client c;
  Request req;
  req.method = "POST";
  req.url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/x?key=secret";
  auto r = c.send(Context(), req);
  ASSERT_FALSE(r.ok());
  std::string prefix = "POST http://127.0.0.1:" + std::to_string(port) + "/x: ";
  // Only the prefix is compared, because the reason after it comes from the failed connection and
  // is not fixed here.
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(r.error().message().find("pw"), std::string::npos);
}

TEST(Http, TruncatedStreamIsAnError) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({"data: a\n\n"}).truncated());
  Client c;
  Request req;
  req.url = srv.base_url() + "/t";
  // Accepts every piece, so the failure cannot be mistaken for an abort by the receiver.
  req.on_data = [](const Response&, std::string_view) { return true; };
  auto r = c.send(Context(), req);
  EXPECT_FALSE(r.ok());
}

TEST(Http, ConcurrentRequestsOnOneClient) {
  ScriptedServer srv;
  srv.set_handler([](const testsupport::RecordedRequest& r) { return Reply::text(200, r.path); });
  Client c;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        Request req;
        req.url = srv.base_url() + "/p" + std::to_string(i);
        auto r = c.send(Context(), req);
        // Each thread asks for its own path and the server echoes it, so an answer handed to the
        // wrong thread is not counted. Eight threads with five requests each must give 40.
        if (r.ok() && r->body == "/p" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(Http, RedactUrlAndStatusText) {
  EXPECT_EQ(redact_url("https://a:b@host:1/p/q?k=v#f"), "https://host:1/p/q");
  EXPECT_EQ(redact_url("http://host/p"), "http://host/p");
  EXPECT_EQ(redact_url("http://host?x"), "http://host");
  EXPECT_EQ(redact_url("http://u@host"), "http://host");
  Response r;
  r.status = 503;
  EXPECT_EQ(r.status_line(), "503 Service Unavailable");
  r.reason = "Slow Down";
  // A reason sent by the server wins over the standard text.
  EXPECT_EQ(r.status_line(), "503 Slow Down");
  r.status = 599;
  r.reason.clear();
  // An unknown status without a reason gives the number alone, with no trailing space.
  EXPECT_EQ(r.status_line(), "599");
}

TEST(Http, KeepsConnectionsAliveAcrossClientsButNeverAfterAFault) {
  ScriptedServer srv(testsupport::ServerOptions{.keep_alive = true});
  srv.set_handler([](const testsupport::RecordedRequest&) { return Reply::text(200, std::string(500, 'x')); });
  Request req;
  req.url = srv.base_url() + "/k";
  // The client's port as the server saw it identifies the connection: the same port on two
  // requests means it was reused, a different one means a new connection.
  auto port_of_last = [&] { return srv.requests().back().remote_port; };

  // Two clients, as two agents hold them: one pool.
  Client a, b;
  ASSERT_TRUE(a.send(Context(), req).ok());
  int first = port_of_last();
  ASSERT_TRUE(b.send(Context(), req).ok());
  EXPECT_EQ(port_of_last(), first) << "the second client must reuse the first one's connection";

  // A cut exchange leaves unread bytes on its connection: it must be closed.
  struct Fault {
    const char* name;
    std::function<void(Request&)> set;
  };
  std::vector<Fault> faults = {
      {"aborted by the receiver",
       [](Request& r) { r.on_data = [](const Response&, std::string_view) { return false; }; }},
      {"body over the limit", [](Request& r) { r.max_body_bytes = 10; }},
      {"body truncated at the limit",
       [](Request& r) {
         r.max_body_bytes = 10;
         r.truncate_body = true;
       }},
  };
  // Each round cuts one exchange, notes its port, then sends a normal request. That request must
  // succeed in full on another port, which shows that the cut connection did not return to the
  // pool.
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Request cut = req;
    f.set(cut);
    (void)a.send(Context(), cut);
    int faulty = port_of_last();
    auto r = a.send(Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body.size(), 500u);
    EXPECT_NE(port_of_last(), faulty);
  }

  // The server closes idle connections after a second; the pooled one is
  // then found dead and replaced, with no error for the caller.
  int before = port_of_last();
  // Longer than the server's idle limit of one second, so the pooled connection is closed by the
  // time it is wanted again.
  std::this_thread::sleep_for(1500ms);
  auto late = b.send(Context(), req);
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_NE(port_of_last(), before);
}

TEST(Http, RedirectsAndEncodedBodiesArePassedOnUntouched) {
  ScriptedServer srv;
  srv.enqueue(Reply::text(302, "moved").with_header("Location", "https://elsewhere.example/login"));
  // The explicit length is required: the data holds NUL bytes, and a string built from the pointer
  // alone would stop at the first.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  srv.enqueue(Reply::text(200, gz, "application/json").with_header("Content-Encoding", "gzip"));
  Client c;
  Request req;
  req.url = srv.base_url() + "/r";
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("Location"), "https://elsewhere.example/login");
  EXPECT_EQ(r->body, "moved");
  // A count of 1 shows that the redirect was not followed.
  EXPECT_EQ(srv.request_count(), 1u);

  auto z = c.send(Context(), req);
  ASSERT_TRUE(z.ok()) << z.error().message();
  EXPECT_EQ(z->body, gz);
  EXPECT_FALSE(srv.requests().back().has_header("Accept-Encoding"));
}

TEST(Http, PlainRequestsGoThroughTheProxyUnlessExcluded) {
  ScriptedServer proxy;
  // Echoes the request target, so the body reveals whether the client sent the absolute form.
  proxy.set_handler([](const testsupport::RecordedRequest& r) { return Reply::text(200, "via proxy " + r.path); });
  Client c(ClientOptions{.getenv =
                             env::fixed({{"HTTP_PROXY", "http://u%40x:p@127.0.0.1:" + std::to_string(proxy.port())}})});
  Request req;
  // This name never has to resolve: the client connects to the proxy and passes the name on.
  req.url = "http://api.example.test:8080/v1/x?q=1";
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy http://api.example.test:8080/v1/x");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "q=1");
  // Host names the target with its port, not the proxy.
  EXPECT_EQ(seen[0].header("Host"), "api.example.test:8080");
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dUB4OnA=");  // "u@x:p"

  // NO_PROXY: a direct request to the origin server, or one to the proxy,
  // which here listens nowhere.
  ScriptedServer origin;
  origin.set_handler([](const testsupport::RecordedRequest&) { return Reply::text(200, "direct"); });
  int dead = ScriptedServer::unused_port();
  struct Case {
    std::string no_proxy;
    bool direct;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},   {"example.com, 127.0.0.1:1", true},
      {"127.0.0.0/8", true}, {"*", true},
      {"10.0.0.0/8", false}, {"example.com", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("NO_PROXY=" + tc.no_proxy);
    // Uses the lower-case variable and a proxy without a scheme, so both forms are covered as
    // well.
    Client pc(ClientOptions{
        .getenv = env::fixed({{"http_proxy", "127.0.0.1:" + std::to_string(dead)}, {"NO_PROXY", tc.no_proxy}})});
    Request dreq;
    dreq.url = origin.base_url() + "/d";
    auto d = pc.send(Context(), dreq);
    if (tc.direct) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->body, "direct");
    } else {
      ASSERT_FALSE(d.ok());
      // The error names the dead proxy port, which proves that the request was sent towards the
      // proxy and not to the origin.
      EXPECT_NE(d.error().message().find("connect to 127.0.0.1:" + std::to_string(dead)), std::string::npos)
          << d.error().message();
    }
  }
}

TEST(Http, HttpsVerifiesTheServerAndTunnelsThroughTheProxy) {
  // OpenSSL reads the trusted certificates once, when the first connection
  // needs them: this test is the only one in this program that speaks TLS.
  ::setenv("SSL_CERT_FILE", TlsOrigin::cert_file().c_str(), 1);
  TlsOrigin origin;
  std::string port = std::to_string(origin.port());
  ConnectProxy tunnel("200 Connection established");
  ConnectProxy refusing("407 Proxy Authentication Required");
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
    std::string want_body;   // when it succeeds
    std::string want_error;  // a part of the message when it fails
  };
  std::vector<Case> cases = {
      {"direct", "https://localhost:" + port + "/x", "", "over tls!", ""},
      {"an address the certificate does not name", "https://127.0.0.1:" + port + "/x", "", "",
       "certificate verify failed"},
      {"through a CONNECT tunnel", "https://localhost:" + port + "/x",
       "http://127.0.0.1:" + std::to_string(tunnel.port()), "over tls!", ""},
      {"a proxy that refuses", "https://localhost:" + port + "/x",
       "http://127.0.0.1:" + std::to_string(refusing.port()), "", "proxy refused CONNECT: 407"},
  };
  // A fresh client per case, because the proxy setting is part of its options. A case with
  // want_error set must fail with that text in its message; the others must return want_body.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(ClientOptions{.getenv = env::fixed({{"HTTPS_PROXY", tc.proxy}})});
    Request req;
    req.url = tc.url;
    auto r = c.send(Context(), req);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, tc.want_body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(tc.want_error), std::string::npos) << r.error().message();
    }
  }
  // The tunnel is asked for host and port only; the path /x travels inside the encrypted stream.
  EXPECT_EQ(tunnel.first_line(), "CONNECT localhost:" + port + " HTTP/1.1");
  ::unlink(TlsOrigin::cert_file().c_str());
}

}  // namespace
}  // namespace ruvak::http
