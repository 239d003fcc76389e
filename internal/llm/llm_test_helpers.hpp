// Helpers shared by this package's tests (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/genai/genai.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm::testing {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline genai::LLMRequest user_request(const std::string& text) {
  genai::LLMRequest req;
  req.contents.push_back(genai::Content::user_text(text));
  return req;
}

// Everything a model handed over in one call.
struct Outcome {
  Status status;
  std::vector<genai::LLMResponse> partials;
  std::optional<genai::LLMResponse> final_response;
  int yields = 0;

  std::string partial_text() const {
    std::string s;
    for (const auto& p : partials) s += p.content ? p.content->text() : "";
    return s;
  }
};

inline Outcome run(genai::Model& m, const Context& ctx, const genai::LLMRequest& req, bool stream,
                   int accept_partials = -1) {
  Outcome o;
  o.status = m.generate(ctx, req, stream, [&](const genai::LLMResponse& r) {
    ++o.yields;
    if (r.partial) {
      o.partials.push_back(r);
      return accept_partials < 0 || static_cast<int>(o.partials.size()) <= accept_partials;
    }
    o.final_response = r;
    return true;
  });
  return o;
}

// A real gzip member (of a short event stream), for servers that compress
// without being asked.
inline const std::string kGzipStream(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x2c\x49\xb4\x52\xa8\x56\x4a\xce\xc8\xcf\x4c\x4e\x2d"
    "\x56\xb2\x8a\xae\x56\xca\xcc\x4b\x49\xad\x50\xb2\x32\xd0\x51\x4a\x49\xcd\x29\x49\x54\xb2\x02\x4a\xe7"
    "\xe7\x95\xa4\xe6\x95\x28\x59\x29\x65\x64\x2a\xd5\xd6\xc6\xd6\x72\x71\xa5\x80\x75\x46\xbb\xf8\xfb\xb9"
    "\xc6\x72\x71\x01\x00\x16\x0e\x51\x45\x48\x00\x00\x00",
    88);

// Splits `s` into pieces of one byte each.
inline std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char ch : s) out.emplace_back(1, ch);
  return out;
}

// One line per part: `text "..."` (with " thought" and " signed" when
// they apply), `call name id {args}`, `data mime N bytes`.
inline std::vector<std::string> describe_parts(const genai::Content& c) {
  std::vector<std::string> out;
  for (const auto& p : c.parts) {
    if (p.function_call) {
      out.push_back("call " + p.function_call->name + " " + p.function_call->id + " " +
                    ruvak::json::dump(p.function_call->args));
    } else if (p.inline_data) {
      out.push_back("data " + p.inline_data->mime_type + " " + std::to_string(p.inline_data->data.size()) + " bytes");
    } else {
      std::string line = "text " + str::quote(p.text);
      if (p.thought) line += " thought";
      if (!p.thought_signature.empty()) line += " signed";
      out.push_back(std::move(line));
    }
  }
  return out;
}

// One misbehaving (or merely unusual) answer and what a provider must make
// of it: either the exact error (`$URL` stands for the server's address; a
// trailing `*` matches whatever the HTTP client adds) or the exact parts of
// the final response with its error code and message.
struct AnswerCase {
  std::string name;
  std::vector<testsupport::Reply> replies;
  bool stream = true;
  std::optional<std::string> http_timeout;   // RUVAK_LLM_HTTP_TIMEOUT while the model is built and runs
  std::optional<std::string> stall_timeout;  // RUVAK_LLM_STREAM_STALL_TIMEOUT
  std::string want_error;
  std::optional<ErrorKind> want_kind;
  std::vector<std::string> want_parts;
  std::string want_partial_text;  // checked when not empty
  std::string want_code;
  std::string want_message;
  size_t want_requests = 1;
};

// What the answers every provider meets alike need of its wire format.
struct AnswerWire {
  std::string provider;  // the start of its error texts ("openai")
  std::string whole;     // a plain answer, sent where a stream was asked for
  std::string path;      // the path of a streamed call, as its errors show it
  // The chunks of a whole streamed answer whose text is `pieces` in order.
  std::function<std::vector<std::string>(const std::vector<std::string>& pieces)> stream;
  std::string html_type = "text/html";  // the Content-Type of a proxy's page
};

inline std::string no_event_error(const std::string& provider, const std::string& type, const std::string& body) {
  return fmt::format("{}: no event in the streamed answer (200 OK, Content-Type {}, {} bytes: {})", provider,
                     str::quote(type), body.size(), str::quote(body));
}

// The answers of endpoints, gateways and proxies that every provider must
// make the same of: a plain answer or an HTML page where a stream was asked
// for, a redirect, a compressed stream not asked for, headers that never
// come, an invalid UTF-8 byte, a stream in one-byte pieces and one of 10 MB.
inline std::vector<AnswerCase> shared_answer_cases(const AnswerWire& w) {
  using namespace std::chrono_literals;
  using testsupport::Reply;
  Reply silent = Reply::json(200, w.whole);
  silent.delay = 120s;
  std::string one_byte_body;
  for (const auto& c : w.stream({"Hello", ", world"})) one_byte_body += c;
  one_byte_body = str::replace_all(one_byte_body, "\n", "\r\n");
  std::vector<std::string> big_pieces;
  std::string big_text;
  for (int i = 0; i < 160; ++i) {
    big_pieces.emplace_back(64 * 1024, static_cast<char>('a' + i % 26));
    big_text += big_pieces.back();
  }
  const std::string html = "<html><head><title>Sign in</title></head><body>Proxy login required</body></html>";
  return {
      {.name = "one JSON body although a stream was asked for",
       .replies = {Reply::json(200, w.whole)},
       .want_error = no_event_error(w.provider, "application/json", w.whole)},
      {.name = "an HTML page from a proxy",
       .replies = {Reply::text(200, html, w.html_type)},
       .want_error = no_event_error(w.provider, w.html_type, html)},
      {.name = "a redirect is not followed",
       .replies = {Reply::text(302, "Moved", "text/plain")
                       .with_header("Location", "https://gateway.example.com/login?next=%2Fv1&token=s3cret")},
       .want_error =
           w.provider + R"( 302 Found: Moved (redirect to "https://gateway.example.com/login" not followed))"},
      {.name = "a compressed stream that was not asked for",
       .replies = {Reply::stream({kGzipStream}).with_header("Content-Encoding", "gzip")},
       .want_error = fmt::format("{}: the answer is compressed (\"gzip\"), which was not asked for: 200 OK, "
                                 "Content-Type \"text/event-stream\", Content-Encoding \"gzip\", 88 bytes: {}",
                                 w.provider, str::quote(kGzipStream))},
      {.name = "a server that never sends its headers costs one request time limit",
       .replies = {silent},
       .http_timeout = "300ms",
       .want_error = w.provider + ": request time limit 300ms reached: POST $URL" + w.path + ": *",
       .want_kind = ErrorKind::Timeout},
      {.name = "an invalid UTF-8 byte costs one character, not the piece it came in",
       .replies = {Reply::stream(w.stream({"caf\xE9 au lait"}))},
       .want_parts = {"text \"caf\xEF\xBF\xBD au lait\""},
       .want_partial_text = "caf\xEF\xBF\xBD au lait"},
      {.name = "a stream in one-byte pieces",
       .replies = {Reply::stream(bytewise(one_byte_body)).with_pause(1ms)},
       .want_parts = {R"(text "Hello, world")"},
       .want_partial_text = "Hello, world"},
      {.name = "a 10 MB stream",
       .replies = {Reply::stream(w.stream(big_pieces))},
       .want_parts = {"text " + str::quote(big_text)},
       .want_partial_text = big_text},
  };
}

using ModelFactory = std::function<genai::ModelPtr(const std::string& base_url)>;

inline void check_answer_case(const AnswerCase& c, const ModelFactory& make) {
  SCOPED_TRACE(c.name);
  ScopedEnv http_limit("RUVAK_LLM_HTTP_TIMEOUT", c.http_timeout);
  ScopedEnv stall_limit("RUVAK_LLM_STREAM_STALL_TIMEOUT", c.stall_timeout);
  testsupport::ScriptedServer srv;
  for (const auto& r : c.replies) srv.enqueue(r);
  auto model = make(srv.base_url());
  ASSERT_TRUE(model);
  Outcome o = run(*model, Context(), user_request("go"), c.stream);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(o.status.ok()) << "no error; final response: "
                                << (o.final_response && o.final_response->content
                                        ? str::join(describe_parts(*o.final_response->content), " | ")
                                        : std::string("none"));
    std::string want = str::replace_all(c.want_error, "$URL", srv.base_url());
    const std::string& got = o.status.error().message();
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    if (c.want_kind) {
      EXPECT_EQ(o.status.error().kind(), *c.want_kind) << got;
    }
    EXPECT_FALSE(o.final_response) << "a failed call hands over no final response";
  } else {
    ASSERT_TRUE(o.status.ok()) << o.status.error().message();
    ASSERT_TRUE(o.final_response);
    auto got = o.final_response->content ? describe_parts(*o.final_response->content) : std::vector<std::string>{};
    if (got != c.want_parts) {
      // Whole lines can be megabytes long: show their sizes and starts.
      std::string shown;
      for (const auto& g : got) shown += "\n  " + std::to_string(g.size()) + " bytes: " + g.substr(0, 200);
      ADD_FAILURE() << "parts differ; got" << shown;
    }
    EXPECT_EQ(o.final_response->error_code, c.want_code);
    EXPECT_EQ(o.final_response->error_message, c.want_message);
  }
  if (!c.want_partial_text.empty()) {
    EXPECT_TRUE(o.partial_text() == c.want_partial_text) << o.partial_text().size() << " bytes of partial text";
  }
  EXPECT_EQ(srv.request_count(), c.want_requests);
}

}  // namespace ruvak::llm::testing
