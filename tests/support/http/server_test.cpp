/*
 * Drives the scripted server with real HTTP clients over loopback and checks reply order,
 * recording, streaming, stopping and TLS. Each test that needs a server makes its own, so queues
 * and records start empty. Replies are queued before the request that consumes them, and the order
 * of the client calls decides which one each gets.
 */
#include "tests/support/http/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

namespace ruvak::testsupport {
namespace {

TEST(ScriptedServer, ServesPathQueuesThenSharedQueueThenHandlerThenFallback) {
  ScriptedServer srv;
  srv.enqueue("/b", Reply::json(201, "b1"));
  srv.enqueue(Reply::json(202, "shared"));
  httplib::Client c("127.0.0.1", srv.port());
  // No queue exists for "/a", so this takes the shared 202 even though the "/b" reply was queued
  // earlier. That leaves "/b" its 201 and "/c" nothing but the default 500.
  auto r1 = c.Post("/a?x=1", "payload", "text/plain");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 202);
  auto r2 = c.Get("/b");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 201);
  EXPECT_EQ(r2->body, "b1");
  auto r3 = c.Get("/c");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 500);
  EXPECT_EQ(r3->body, "no scripted reply for GET /c");
  // Both queues are empty by now, so the handler answers the next request.
  srv.set_handler([](const RecordedRequest& r) { return Reply::text(200, "echo " + r.path); });
  auto r4 = c.Get("/d");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "echo /d");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[0].header("content-type"), "text/plain");
  // The library adds this entry itself, so it must not appear among what the client sent.
  EXPECT_FALSE(reqs[0].has_header("REMOTE_ADDR"));
}

TEST(ScriptedServer, AnswersMatchingRequestsAsideFromTheQueues) {
  ScriptedServer srv;
  srv.enqueue(Reply::text(200, "first"));
  srv.enqueue(Reply::text(200, "second"));
  srv.answer_aside([](const RecordedRequest& r) { return r.body.find("background") != std::string::npos; },
                   Reply::text(200, "aside"));
  httplib::Client c("127.0.0.1", srv.port());
  struct Case {
    std::string body, want;
  };
  // The middle request must not use up "second": if it did, "b" would get the 500 reply. It must
  // also be absent from the records, leaving two.
  for (const auto& k : std::vector<Case>{{"a", "first"}, {"the background job", "aside"}, {"b", "second"}}) {
    auto r = c.Post("/x", k.body, "text/plain");
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->body, k.want) << k.body;
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "a");
  EXPECT_EQ(reqs[1].body, "b");
}

TEST(ScriptedServer, StreamsChunksAndTruncates) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({"one", "two"}).with_header("X-Test", "yes"));
  // The chunk itself arrives, but the connection drops before the terminating chunk, so the client
  // must report an error rather than a short body.
  srv.enqueue(Reply::stream({"partial"}).truncated());
  httplib::Client c("127.0.0.1", srv.port());
  auto r = c.Get("/s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(r->get_header_value("X-Test"), "yes");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  auto t = c.Get("/t");
  EXPECT_FALSE(t) << "a truncated chunked reply must not read as complete";
}

TEST(ScriptedServer, StopReleasesStalledReplies) {
  auto srv = std::make_unique<ScriptedServer>();
  // The stall of 300 seconds and the client's read timeout of 600 both exceed the 60 allowed
  // below, so only stop() can end the exchange in time.
  srv->enqueue(Reply::stream({"x"}).stall_after(std::chrono::seconds(300)));
  std::thread client([port = srv->port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600, 0);
    (void)c.Get("/stall");
  });
  // Without this wait, stop() could run before the request arrived, and no stalled reply would be
  // tested.
  ASSERT_TRUE(srv->wait_for_requests(1));
  auto start = std::chrono::steady_clock::now();
  srv->stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ScriptedServer, ServesTlsWithItsOwnCertificate) {
  ScriptedServer srv(ServerOptions{.tls = true});
  srv.enqueue("/x", Reply::text(200, "secure"));
  EXPECT_EQ(srv.base_url(), "https://localhost:" + std::to_string(srv.port()));
  // Connects by name, which the certificate lists, and trusts that certificate file as its own
  // authority because it is self-signed.
  httplib::SSLClient c("localhost", srv.port());
  c.set_ca_cert_path(tls_cert_file().c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Get("/x");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "secure");
  httplib::SSLClient untrusting("localhost", srv.port());
  // With no readable trust file the self-signed certificate cannot be verified, which shows that
  // the success above depended on the file.
  untrusting.set_ca_cert_path("/nonexistent");
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/x")) << "a client that does not trust the file fails the handshake";
}

TEST(ScriptedServer, UnusedPortRefusesConnections) {
  int port = ScriptedServer::unused_port();
  // Rules out 0, the value returned when no port could be obtained.
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  EXPECT_FALSE(c.Get("/"));
}

}  // namespace
}  // namespace ruvak::testsupport
