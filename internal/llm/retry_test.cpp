/*
 * Tests the retry helpers on their own, then the time limits read from the environment and the
 * stall guard, and last the whole attempt loop through both providers. The loop tests queue
 * replies on a ScriptedServer, run a model against it, and then look at the requests it recorded:
 * their number, bodies and arrival times. Minimum gaps are set slightly below the nominal waits,
 * so small timer differences do not fail a test.
 */
#include "internal/llm/retry.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "internal/llm/llm.hpp"
#include "internal/llm/llm_test_helpers.hpp"
#include "internal/llm/stall.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::ScopedEnv;
using testing::user_request;
using testsupport::Reply;
using testsupport::ScriptedServer;

TEST(Retry, WhichStatusesAreRetried) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  // The last three rows have statuses that are not retried by themselves; their bodies alone make
  // the difference, and the mixed case shows that letter case is ignored.
  std::vector<Case> cases = {
      {408, "", true},
      {409, "", true},
      {425, "", true},
      {429, "", true},
      {500, "", true},
      {502, "", true},
      {503, "", true},
      {529, "", true},
      {501, "", false},
      {400, "", false},
      {404, "", false},
      {401, "bad key", false},
      {400, "Model is OVERLOADED", true},
      {400, R"({"type":"rate_limit_error"})", true},
      {403, "Service Temporarily Unavailable", true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_retry_http_error(c.status, c.body), c.want) << c.status << " " << c.body;
}

// The value is stored as given, blanks included, so trimming is left to retry_delay. That function
// reads only the header; the 429 plays no part in it.
http::Response with_retry_after(std::string v) {
  http::Response r;
  r.status = 429;
  r.headers.add("Retry-After", std::move(v));
  return r;
}

// Formats in UTC to match the GMT forms; local time would shift the date by the zone offset. The
// buffer must hold the whole text, since a strftime that runs out of room leaves it unspecified;
// the longest form used here takes 33 characters.
std::string http_date(std::time_t t, const char* form) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, form, &tm);
  return buf;
}

TEST(Retry, DelayFromRetryAfterOrDoubling) {
  EXPECT_EQ(retry_delay(nullptr, 0), 750ms);
  EXPECT_EQ(retry_delay(nullptr, 1), 1500ms);
  auto secs = with_retry_after(" 2 ");
  EXPECT_EQ(retry_delay(&secs, 0), 2s);
  // Zero is a real answer, "retry at once", and must not be taken for a missing header, which
  // would give 1.5 s at this index.
  auto zero = with_retry_after("0");
  EXPECT_EQ(retry_delay(&zero, 1), 0s);
  // "-3" parses as a number but fails the range check, and it is no date either, so the doubling
  // applies.
  auto negative = with_retry_after("-3");
  EXPECT_EQ(retry_delay(&negative, 1), 1500ms);
  auto word = with_retry_after("soon");
  EXPECT_EQ(retry_delay(&word, 0), 750ms);
  http::Response none;
  EXPECT_EQ(retry_delay(&none, 1), 1500ms);

  // The date drops fractions of a second, so slightly under 30 s may remain. The lower bound of 25
  // s leaves room for a slow run.
  std::time_t future = std::time(nullptr) + 30;
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    auto r = with_retry_after(http_date(future, form));
    Duration d = retry_delay(&r, 0);
    EXPECT_GT(d, 25s) << form;
    EXPECT_LE(d, 30s) << form;
  }
  auto past = with_retry_after("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(retry_delay(&past, 0), 0s);
  auto when = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(when);
  // The exact count of seconds since 1970 catches a conversion that goes through the local zone.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count(), 784111777);
  // The first form matches up to "GMT" and stops there; the leftover text is what makes the parse
  // fail.
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(Retry, WaitHonoursTheContext) {
  EXPECT_TRUE(wait_before_retry(Context(), 0s));
  // Nothing to wait for counts as a completed wait, so a negative duration gives true like zero.
  EXPECT_TRUE(wait_before_retry(Context(), -1s));
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  // The context is cancelled beforehand, so the call has to return false instead of sleeping out
  // its minute.
  EXPECT_FALSE(wait_before_retry(ctx, 60s));
  EXPECT_TRUE(context_done(ctx));
  EXPECT_FALSE(context_done(Context()));
}

TEST(TimeLimits, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    Duration http;
    Duration stall;
  };
  // Each value is put in both variables, and the columns give the HTTP limit and then the stall
  // limit. They part ways at "-1s": the HTTP limit falls back to its default of 15 minutes, while
  // the stall limit keeps the negative value. An empty value acts like an unset one.
  std::vector<Case> cases = {
      {std::nullopt, 15min, 10min}, {"0", 0s, 0s},           {"-1s", 15min, -1s}, {"word", 15min, 10min},
      {" 90s ", 90s, 90s},          {"1h30m", 90min, 90min}, {"", 15min, 10min},
  };
  for (const auto& c : cases) {
    ScopedEnv a("RUVAK_LLM_HTTP_TIMEOUT", c.value);
    ScopedEnv b("RUVAK_LLM_STREAM_STALL_TIMEOUT", c.value);
    EXPECT_EQ(http_client_timeout(), c.http) << c.value.value_or("<unset>");
    EXPECT_EQ(stream_stall_timeout(), c.stall) << c.value.value_or("<unset>");
  }
}

TEST(StallGuard, FiresOnlyAfterSilence) {
  auto [ctx, cancel] = with_cancel(Context());
  std::atomic<int> cancels{0};
  {
    StallGuard g(
        ctx, [&] { ++cancels; }, 600ms);
    // Pauses of 50 ms are a twelfth of the 600 ms limit, so a loaded machine has room to spare
    // before the guard could fire.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(50ms);
      g.activity();
    }
    EXPECT_FALSE(g.stalled());
    EXPECT_EQ(cancels.load(), 0);
    // Polls for up to about 10 s and stops as soon as the guard fires, which is quicker and
    // steadier than one fixed sleep.
    for (int i = 0; i < 1000 && !g.stalled(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(g.stalled());
    EXPECT_EQ(cancels.load(), 1);
  }
  {
    // A limit of zero turns the guard off.
    StallGuard off(
        ctx, [&] { ++cancels; }, 0s);
    off.activity();
    EXPECT_FALSE(off.stalled());
  }
  {
    // The exchange ending stops the watcher without a stall.
    auto [ex, end] = with_cancel(Context());
    StallGuard g(
        ex, [&] { ++cancels; }, 100ms);
    end();
    // Well past the 100 ms limit, so a watcher that was still running would have fired by now.
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(g.stalled());
  }
  // Still the one call from the first guard: neither the disabled guard nor the ended exchange
  // added another.
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(stream_stalled_error(10min).message(),
            "The session has been running for too long without an update (no response for 10m0s). Please try again.");
  // The kind has to survive wrapping, so callers can recognise a stall under added context.
  EXPECT_TRUE(Error::wrap("outer", stream_stalled_error(90s)).is(ErrorKind::Stalled));
  EXPECT_FALSE(Error("other").is(ErrorKind::Stalled));
}

// The attempt loop is the same for both HTTP providers.
struct ProviderCase {
  // Doubles as the prefix expected at the start of the provider's error messages.
  std::string name;
  std::string path;
  // A minimal successful answer in the provider's own format, with the text "fine".
  std::string ok_body;
  // Takes the base URL late because each test starts its own server and only then knows the
  // address.
  std::function<genai::ModelPtr(const std::string& base)> make;
};

std::vector<ProviderCase> providers() {
  return {
      {"openai", "/chat/completions", R"({"choices":[{"message":{"content":"fine"}}]})",
       [](const std::string& base) { return make_openai("m", "k", base); }},
      {"anthropic", "/messages", R"({"content":[{"type":"text","text":"fine"}]})",
       [](const std::string& base) { return make_anthropic("m", "k", base); }},
  };
}

TEST(AttemptLoop, RetryAfterSecondsThenSuccess) {
  for (const auto& p : providers()) {
    ScriptedServer srv;
    srv.enqueue(Reply::json(429, R"({"error":"slow down"})").with_header("Retry-After", "1"));
    srv.enqueue(Reply::json(200, p.ok_body));
    auto m = p.make(srv.base_url());
    auto o = run(*m, Context(), user_request("hi"), false);
    ASSERT_TRUE(o.status.ok()) << p.name << ": " << o.status.error().message();
    EXPECT_EQ(o.final_response->content->text(), "fine");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u) << p.name;
    EXPECT_EQ(reqs[0].body, reqs[1].body) << "the body is resent unchanged";
    // The server asked for 1 s; without the header the gap could be as short as 750 ms, which this
    // bound rules out.
    EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 950ms) << p.name;
  }
}

TEST(AttemptLoop, RetryAfterDateThenSuccess) {
  for (const auto& p : providers()) {
    ScriptedServer srv;
    std::string date = http_date(std::time(nullptr) + 2, "%a, %d %b %Y %H:%M:%S GMT");
    srv.enqueue(Reply::json(429, "busy").with_header("Retry-After", date));
    // Together with the success below this uses all three attempts, so the last one permitted must
    // still be able to succeed.
    srv.enqueue(Reply::json(429, "busy").with_header("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"));
    srv.enqueue(Reply::json(200, p.ok_body));
    auto m = p.make(srv.base_url());
    auto o = run(*m, Context(), user_request("hi"), false);
    ASSERT_TRUE(o.status.ok()) << p.name << ": " << o.status.error().message();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The date has whole seconds: at least one second remains until it.
    EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 900ms) << p.name;
    // A past date: retried at once (well below the 1.5 s of the doubling).
    EXPECT_LT(reqs[2].received_at - reqs[1].received_at, 1400ms) << p.name;
  }
}

TEST(AttemptLoop, ThreeServerErrorsEndInTheProviderError) {
  for (const auto& p : providers()) {
    ScriptedServer srv;
    for (int i = 0; i < 3; ++i) srv.enqueue(Reply::text(500, "boom " + std::to_string(i)));
    srv.enqueue(Reply::json(200, p.ok_body));  // never reached
    auto m = p.make(srv.base_url());
    auto o = run(*m, Context(), user_request("hi"), false);
    ASSERT_FALSE(o.status.ok());
    // "boom 2" belongs to the third reply: the error reports the last attempt, not the first.
    EXPECT_EQ(o.status.error().message(), p.name + " 500 Internal Server Error: boom 2");
    EXPECT_FALSE(o.final_response);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The nominal waits are 750 ms and 1.5 s, each checked with 50 ms of tolerance.
    EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 700ms);
    EXPECT_GE(reqs[2].received_at - reqs[1].received_at, 1450ms);
    EXPECT_EQ(reqs[0].path, p.path);
  }
}

TEST(AttemptLoop, ClientErrorsAreNotRetried) {
  for (const auto& p : providers()) {
    // 501 is the one 5xx status that is not retried on its status alone.
    for (int status : {400, 404, 501}) {
      ScriptedServer srv;
      srv.enqueue(Reply::json(status, R"({"error":"no"})"));
      auto m = p.make(srv.base_url());
      auto o = run(*m, Context(), user_request("hi"), true);
      ASSERT_FALSE(o.status.ok());
      EXPECT_EQ(srv.request_count(), 1u) << p.name << " " << status;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(o.status.error().message().rfind(p.name + " " + std::to_string(status) + " ", 0), 0u)
          << o.status.error().message();
    }
    ScriptedServer srv;
    // The body makes this 400 retryable, and a Retry-After of 0 spares the test the 750 ms wait.
    srv.enqueue(Reply::json(400, R"({"error":{"type":"Overloaded"}})").with_header("Retry-After", "0"));
    srv.enqueue(Reply::json(200, p.ok_body));
    auto m = p.make(srv.base_url());
    EXPECT_TRUE(run(*m, Context(), user_request("hi"), false).status.ok());
    EXPECT_EQ(srv.request_count(), 2u);
  }
}

TEST(AttemptLoop, TransportErrors) {
  int port = ScriptedServer::unused_port();
  auto m = make_openai("m", "k", "http://127.0.0.1:" + std::to_string(port));
  auto t0 = std::chrono::steady_clock::now();
  auto o = run(*m, Context(), user_request("hi"), false);
  ASSERT_FALSE(o.status.ok());
  // Once the attempts are used up the transport error comes back unwrapped, so the text starts
  // with the request and not with the provider's name.
  EXPECT_EQ(
      o.status.error().message().rfind("POST http://127.0.0.1:" + std::to_string(port) + "/chat/completions: ", 0), 0u)
      << o.status.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2200ms) << "waits 750 ms and 1.5 s between the attempts";

  // A wait that would pass the request time limit is not made.
  {
    ScopedEnv limit("RUVAK_LLM_HTTP_TIMEOUT", "1s");
    auto limited = make_openai("m", "k", "http://127.0.0.1:" + std::to_string(port));
    auto l = run(*limited, Context(), user_request("hi"), false);
    ASSERT_FALSE(l.status.ok());
    // The length of the refused wait is left open: normally it is the second, 1.5 s, but if the
    // first attempt is slow even 750 ms may not fit into 1 s.
    std::string want = "openai: not retried: waiting ";
    EXPECT_EQ(l.status.error().message().substr(0, want.size()), want) << l.status.error().message();
    EXPECT_NE(l.status.error().message().find(" would pass the request time limit 1s: POST http://127.0.0.1:"),
              std::string::npos)
        << l.status.error().message();
  }

  // A caller already cancelled gets the error without any waiting.
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto c = run(*m, ctx, user_request("hi"), false);
  ASSERT_FALSE(c.status.ok());
  EXPECT_EQ(c.status.error().kind(), ErrorKind::Cancelled);
}

TEST(AttemptLoop, CancelDuringTheWaitEndsWithTheLastError) {
  ScriptedServer srv;
  // 60 s is below the two-minute cap on server waits, so the loop really starts waiting and the
  // 300 ms context has to cut it short.
  srv.enqueue(Reply::json(503, "unavailable").with_header("Retry-After", "60"));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto [ctx, cancel] = with_timeout(Context(), 300ms);
  auto o = run(*m, ctx, user_request("hi"), false);
  cancel();
  ASSERT_FALSE(o.status.ok());
  // The text has no "not retried" note, because the wait was interrupted and not refused.
  EXPECT_EQ(o.status.error().message(), "anthropic 503 Service Unavailable: unavailable");
  EXPECT_EQ(srv.request_count(), 1u);
}

}  // namespace
}  // namespace ruvak::llm
