#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/http/server.hpp"

namespace ruvak::http {
namespace {

using testsupport::Reply;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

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
  req.body = std::string(5000, 'a');  // large enough for curl to consider "Expect"
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->status_line(), "429 Too Many Requests");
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
  EXPECT_EQ(heads, std::vector<int>{200});

  pieces.clear();
  auto e = c.send(Context(), req);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->body, "broken");
  EXPECT_TRUE(pieces.empty());
}

TEST(Http, ReceiverCanAbort) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({"a", "b", "c"}).with_pause(20ms).stall_after(60s));
  Client c;
  Request req;
  req.url = srv.base_url() + "/s";
  int calls = 0;
  req.on_data = [&](const Response&, std::string_view) { return ++calls < 2; };
  auto r = c.send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->aborted);
  EXPECT_EQ(calls, 2);
}

TEST(Http, BodyLimitFailsOrTruncates) {
  ScriptedServer srv;
  srv.enqueue(Reply::text(200, std::string(1000, 'x')));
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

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
  EXPECT_EQ(r.status_line(), "503 Slow Down");
  r.status = 599;
  r.reason.clear();
  EXPECT_EQ(r.status_line(), "599");
}

}  // namespace
}  // namespace ruvak::http
