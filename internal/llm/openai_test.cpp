/*
 * Drives the chat-completions provider through real HTTP exchanges with a scripted local server
 * and checks both sides: the bytes the server received and the responses or error the caller got.
 * Most cases queue replies, build a provider on the server's address and call it through the `run`
 * helper, which gathers partial responses, the final response and the status. Replies are taken in
 * the order they were queued, so the calls in a test must follow that order. The image tests need
 * TMPDIR pointed at a scratch directory first, while the timing tests set their limits through the
 * environment before the provider is made.
 */
#include "internal/llm/openai.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/llm/llm_test_helpers.hpp"
#include "internal/llm/stall.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Outcome;
using testing::run;
using testing::ScopedEnv;
using testing::user_request;
using testsupport::Reply;
using testsupport::ScriptedServer;

// One request that passes through the many branches of the mapping: a system text, mixed text and
// image, calls with and without an id, their responses, an unexpected role, a tool and sampling
// settings. kRichMessages and kRichTools hold its exact wire form, so a change here needs the
// matching change there.
genai::LLMRequest rich_request() {
  genai::LLMRequest req;
  req.config.system_instruction = genai::Content{"system", {genai::Part::from_text("Be brief.")}};
  // The image stands between two texts on purpose. On the wire the texts are joined into one part,
  // "Describe this", and the image follows it, so the position of the image among the texts is not
  // kept. The four bytes of the image become "iVBORw==".
  req.contents.push_back(
      genai::Content{"user",
                     {genai::Part::from_text("Describe"), genai::Part::from_bytes(std::string("\x89PNG"), "image/png"),
                      genai::Part::from_text(" this")}});
  // The second call has neither an id nor arguments. Its name then serves as the id, "list_files",
  // and the null arguments are sent as the string "null".
  req.contents.push_back(
      genai::Content{"model",
                     {genai::Part::from_text("Calling."),
                      genai::Part::from_function_call("get_weather", json{{"city", "Oslo"}}, "call_1"),
                      genai::Part::from_function_call("list_files", nullptr)}});
  // Responses must carry the same id as their call, so the one without an id falls back to
  // "list_files" as well. A string under "result" is sent bare, as sunny, while the array under
  // "output" is sent as its JSON text.
  req.contents.push_back(
      genai::Content{"user",
                     {genai::Part::from_function_response("get_weather", json{{"result", "sunny"}}, "call_1"),
                      genai::Part::from_function_response("list_files", json{{"output", json::array({"a", "b"})}})}});
  // A plain text under the role "tool" answers no call, so it has no tool_call_id to send. It is
  // expected to go out as a user message.
  req.contents.push_back(genai::Content{"tool", {genai::Part::from_text("odd role")}});
  // The schema sets a type, one property and the required list. The expected text also has
  // "additionalProperties":false, which the mapping adds by itself.
  genai::FunctionDeclaration d{"get_weather", "Weather now"};
  d.parameters = genai::Schema{};
  d.parameters->type = genai::Type::Object;
  d.parameters->properties["city"].type = genai::Type::String;
  d.parameters->required = {"city"};
  req.config.tools.push_back(genai::Tool{{d}});
  req.config.temperature = 0.5;
  req.config.max_output_tokens = 100;
  req.config.top_p = 0.9;
  req.config.stop_sequences = {"END"};
  return req;
}

// Compared byte for byte, so the order of keys matters as much as their values. "arguments" is a
// string that holds JSON, which is why its inner quotes are escaped.
constexpr const char* kRichMessages =
    R"([{"role":"system","content":"Be brief."},)"
    R"({"role":"user","content":[{"type":"text","text":"Describe this"},)"
    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw=="}}]},)"
    R"({"role":"assistant","content":"Calling.","tool_calls":[)"
    R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},)"
    R"({"id":"list_files","type":"function","function":{"name":"list_files","arguments":"null"}}]},)"
    R"({"role":"tool","content":"sunny","tool_call_id":"call_1"},)"
    R"({"role":"tool","content":"[\"a\",\"b\"]","tool_call_id":"list_files"},)"
    R"({"role":"user","content":"odd role"}])";

// The outer keys are in wire order, but those inside "parameters" are sorted by name:
// additionalProperties, properties, required, type.
constexpr const char* kRichTools =
    R"([{"type":"function","function":{"name":"get_weather","description":"Weather now","parameters":)"
    R"({"additionalProperties":false,"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}}])";

// Wraps a delta in a stream event with a single choice. The argument is pasted in as it is, so it
// must be valid JSON text already. The event has no finish_reason; cases that need one write the
// event out in full.
std::string chunk(const std::string& delta_json) { return R"({"choices":[{"index":0,"delta":)" + delta_json + "}]}"; }

// The first reply is an event stream and the second a plain JSON body, to match the streamed call
// and then the unstreamed one.
TEST(OpenAIRequest, BodyFieldsInOrderWithHeaders) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"ok"})"), "[DONE]"}));
  srv.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  // The two slashes at the end of the base URL must be dropped, or the path checked below would
  // start with more than one.
  auto m = make_openai("gpt-test", "sk-secret", srv.base_url() + "//");
  auto o = run(*m, Context(), rich_request(), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/chat/completions");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
  // Compared as text rather than parsed, since parsing would hide a change in field order.
  // "stream_options" asks for the usage event, which a streamed answer would otherwise lack.
  EXPECT_EQ(reqs[0].body, std::string(R"({"model":"gpt-test","messages":)") + kRichMessages + R"(,"tools":)" +
                              kRichTools +
                              R"(,"stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
                              R"("max_tokens":100,"top_p":0.9,"stop":["END"]})");

  // Not streamed, no key, the request's own model name.
  auto nokey = make_openai("gpt-test", "", srv.base_url());
  auto req = user_request("hi <b> & co");
  // The model named in the request wins over the one given when the provider was made.
  req.model = "other-model";
  ASSERT_TRUE(run(*nokey, Context(), req, false).status.ok());
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].has_header("Authorization"));
  EXPECT_FALSE(reqs[1].has_header("Accept"));
  EXPECT_EQ(reqs[1].body,
            R"({"model":"other-model","messages":[{"role":"user","content":"hi \u003cb\u003e \u0026 co"}]})");
}

// Cache marks go on the system text and on the last message. A mark needs a content part to sit
// on, so a message that would have been sent with a plain string gets a one-element array instead.
TEST(OpenAIRequest, PromptCacheMarks) {
  ScriptedServer srv;
  // A fallback reply serves the three calls below, as only their request bodies are of interest.
  srv.set_fallback(Reply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  auto m = make_openai("m", "k", srv.base_url(), ProviderOptions{.prompt_cache = true});

  genai::LLMRequest req = user_request("question");
  req.config.system_instruction = genai::Content{"system", {genai::Part::from_text("rules")}};
  ASSERT_TRUE(run(*m, Context(), req, false).status.ok());
  EXPECT_EQ(srv.requests().back().body,
            R"({"model":"m","messages":[)"
            R"({"role":"system","content":[{"type":"text","text":"rules","cache_control":{"type":"ephemeral"}}]},)"
            R"({"role":"user","content":[{"type":"text","text":"question","cache_control":{"type":"ephemeral"}}]}]})");

  // Ending in an assistant turn with only tool calls: only the system text is marked.
  req.contents.push_back(genai::Content{"model", {genai::Part::from_function_call("f", json::object(), "c1")}});
  ASSERT_TRUE(run(*m, Context(), req, false).status.ok());
  auto body = json::parse(srv.requests().back().body);
  EXPECT_TRUE(body["messages"][0]["content"][0].contains("cache_control"));
  // The question carried a mark in the first call but is a plain string again here, so marks are
  // placed anew for the messages of one request and do not pile up on older turns.
  EXPECT_EQ(body["messages"][1]["content"], "question");
  // A turn with nothing but tool calls has no "content" key at all, which leaves no part to hold a
  // mark.
  EXPECT_FALSE(body["messages"][2].contains("content"));
  // An empty object is sent as "{}", unlike null arguments, which are sent as "null".
  EXPECT_EQ(body["messages"][2]["tool_calls"][0]["function"]["arguments"], "{}");

  // An image as last part: the mark goes on the image part.
  genai::LLMRequest img;
  // The bytes "abc" become "YWJj". With no text beside it the image is the sole part, and the mark
  // is a sibling of "image_url", not a field inside it.
  img.contents.push_back(genai::Content{"user", {genai::Part::from_bytes("abc", "image/jpeg")}});
  ASSERT_TRUE(run(*m, Context(), img, false).status.ok());
  EXPECT_EQ(srv.requests().back().body,
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":)"
            R"({"url":"data:image/jpeg;base64,YWJj"},"cache_control":{"type":"ephemeral"}}]}]})");
}

// The caller asks for streaming, but the provider option overrules it for both the request and the
// way the answer is handed over.
TEST(OpenAIRequest, ForcedNonStreaming) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"whole"}}]})"));
  auto m = make_openai("m", "k", srv.base_url(), ProviderOptions{.force_non_streaming = true});
  auto o = run(*m, Context(), user_request("x"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  // The answer comes in one piece as the final response, so a caller that shows only partial
  // responses sees nothing.
  EXPECT_TRUE(o.partials.empty());
  ASSERT_TRUE(o.final_response);
  EXPECT_EQ(o.final_response->content->text(), "whole");
  auto r = srv.requests().at(0);
  EXPECT_FALSE(r.has_header("Accept"));
  // The search for the bare word also rules out "stream_options".
  EXPECT_EQ(r.body.find("stream"), std::string::npos);
}

// Three replies are queued for the three calls below: a full answer, one with two different cache
// counts, and one with no choices.
TEST(OpenAIAnswer, PlainTextToolCallsAndUsage) {
  ScriptedServer srv;
  srv.enqueue(
      Reply::json(200, R"({"id":"x","choices":[{"message":{"role":"assistant","content":"Hello!",)"
                       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"a","arguments":"{\"n\":1}"}},)"
                       R"({"id":"c2","type":"function","function":{"name":"b","arguments":"oops"}}]},)"
                       R"("finish_reason":"tool_calls"}],)"
                       R"("usage":{"prompt_tokens":120,"completion_tokens":7,"total_tokens":127,)"
                       R"("prompt_tokens_details":{"cached_tokens":100}}})"));
  // Two places report cached tokens, and the zero in "cached_tokens" must not hide the 64 in
  // "prompt_cache_hit_tokens". The counts are passed on as sent: 64 is kept even though the prompt
  // is given as 3 tokens.
  srv.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":3,)"
                               R"("completion_tokens":1,"total_tokens":4,"prompt_cache_hit_tokens":64,)"
                               R"("prompt_tokens_details":{"cached_tokens":0}}})"));
  srv.enqueue(Reply::json(200, R"({"choices":[]})"));
  auto m = make_openai("m", "k", srv.base_url());

  auto o = run(*m, Context(), user_request("hi"), false);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  ASSERT_TRUE(o.final_response);
  const auto& r = *o.final_response;
  EXPECT_TRUE(r.turn_complete);
  EXPECT_FALSE(r.partial);
  // The text comes first and the calls follow in the order they were sent.
  ASSERT_EQ(r.content->parts.size(), 3u);
  EXPECT_EQ(r.content->role, "model");
  EXPECT_EQ(r.content->parts[0].text, "Hello!");
  EXPECT_EQ(r.content->parts[1].function_call->id, "c1");
  EXPECT_EQ(r.content->parts[1].function_call->args, (json{{"n", 1}}));
  // Arguments that are not valid JSON do not fail the answer. The raw string is kept under "_raw",
  // so "oops" is still visible to whoever handles the call.
  EXPECT_EQ(r.content->parts[2].function_call->args, (json{{"_raw", "oops"}}));
  ASSERT_TRUE(r.usage_metadata);
  EXPECT_EQ(r.usage_metadata->prompt_token_count, 120);
  EXPECT_EQ(r.usage_metadata->candidates_token_count, 7);
  EXPECT_EQ(r.usage_metadata->total_token_count, 127);
  EXPECT_EQ(r.usage_metadata->cached_content_token_count, 100);

  auto o2 = run(*m, Context(), user_request("hi"), false);
  ASSERT_TRUE(o2.final_response && o2.final_response->usage_metadata);
  EXPECT_EQ(o2.final_response->usage_metadata->cached_content_token_count, 64);

  auto o3 = run(*m, Context(), user_request("hi"), false);
  ASSERT_TRUE(o3.final_response);
  // With "choices" empty the call still yields a final response, but its content is unset. Code
  // that reads an answer must check for content before using it.
  EXPECT_FALSE(o3.final_response->content);
  EXPECT_FALSE(o3.final_response->usage_metadata);
}

// An HTTP status of 200 does not make an answer good: a body with "error" and no choices must fail
// the call and give no final response.
TEST(OpenAIAnswer, ErrorObjectWithoutChoicesIsAnError) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(200, R"({"error":{"message":"model not loaded","type":"server_error"}})"));
  srv.enqueue(Reply::json(200, "not json"));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("hi"), false);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message(), "openai error: model not loaded");
  EXPECT_FALSE(o.final_response);
  auto bad = run(*m, Context(), user_request("hi"), false);
  ASSERT_FALSE(bad.status.ok());
  // `rfind` with position 0 is a prefix check. The rest of the message comes from the JSON parser,
  // and its wording is not pinned down here.
  EXPECT_EQ(bad.status.error().message().rfind("openai: decode response: ", 0), 0u) << bad.status.error().message();
}

// The stream mixes the forms a delta can take: a string, an array of parts, and a usage event
// whose "choices" is empty. The event after "[DONE]" must have no effect.
TEST(OpenAIStream, TextPiecesThenWholeAnswerWithUsage) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"role":"assistant","content":"Hel"})"), chunk(R"({"content":"lo, "})"),
                          chunk(R"({"content":[{"type":"text","text":"world"}]})"),
                          R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13,)"
                          R"("prompt_tokens_details":{"cached_tokens":8}}})",
                          "[DONE]", chunk(R"({"content":"after done"})")})
                  .with_pause(10ms));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("hi"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  // Three text pieces give three partial responses. A fourth would mean that the usage event or
  // the text after "[DONE]" had been handed on.
  ASSERT_EQ(o.partials.size(), 3u);
  for (const auto& p : o.partials) {
    EXPECT_TRUE(p.partial);
    EXPECT_FALSE(p.turn_complete);
    ASSERT_EQ(p.content->parts.size(), 1u);
  }
  EXPECT_EQ(o.partials[1].content->parts[0].text, "lo, ");
  ASSERT_TRUE(o.final_response);
  EXPECT_TRUE(o.final_response->turn_complete);
  // The pieces are joined into one text part instead of being listed as three.
  ASSERT_EQ(o.final_response->content->parts.size(), 1u);
  EXPECT_EQ(o.final_response->content->parts[0].text, "Hello, world");
  ASSERT_TRUE(o.final_response->usage_metadata);
  EXPECT_EQ(o.final_response->usage_metadata->total_token_count, 13);
  EXPECT_EQ(o.final_response->usage_metadata->cached_content_token_count, 8);
  // The three partial responses plus the final one.
  EXPECT_EQ(o.yields, 4);
}

// Argument pieces of two calls arrive mixed, and call 1 opens before call 0. Pieces are joined by
// index: call 1 collects an empty string, then {"path": and then "a.txt"}, which is valid JSON
// only once the last piece is in.
TEST(OpenAIStream, InterleavedToolCallsAssembledByIndex) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({
      chunk(R"({"content":"Let me check."})"),
      chunk(
          R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"read_file","arguments":""}}]})"),
      chunk(
          R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"list_dir","arguments":""}}]})"),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"path\":"}}]})"),
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"dir\":\".\"}"}}]})"),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"\"a.txt\"}"}}]})"),
      "[DONE]",
  }));
  // Calls without "index": keyed by their position inside each delta.
  srv.enqueue(Reply::sse({
      chunk(
          R"({"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{\"a\""}},{"id":"y","function":{"name":"g"}}]})"),
      chunk(R"({"tool_calls":[{"function":{"arguments":":1}"}},{"function":{"arguments":"{}"}}]})"),
  }));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.partials.size(), 1u) << "tool-call pieces give no partial responses";
  ASSERT_TRUE(o.final_response);
  const auto& parts = o.final_response->content->parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "Let me check.");
  // The calls come out by index, so list_dir (0) precedes read_file (1) although its first piece
  // came later.
  EXPECT_EQ(parts[1].function_call->name, "list_dir");
  EXPECT_EQ(parts[1].function_call->id, "call_a");
  EXPECT_EQ(parts[1].function_call->args, (json{{"dir", "."}}));
  EXPECT_EQ(parts[2].function_call->name, "read_file");
  EXPECT_EQ(parts[2].function_call->args, (json{{"path", "a.txt"}}));

  auto o2 = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o2.status.ok());
  const auto& p2 = o2.final_response->content->parts;
  ASSERT_EQ(p2.size(), 2u);
  // The first delta puts x at position 0 and y at position 1, and the second delta continues them
  // by the same positions. For x, {"a" and :1} join to {"a":1}. This stream also has no "[DONE]",
  // and its end completes the calls.
  EXPECT_EQ(p2[0].function_call->args, (json{{"a", 1}}));
  // The name came with the first delta and stays when later pieces carry none.
  EXPECT_EQ(p2[1].function_call->name, "g");
  EXPECT_EQ(p2[1].function_call->args, json::object());
}

// The end of the body completes an answer just as "[DONE]" does, provided the transfer itself was
// whole.
TEST(OpenAIStream, EndWithoutDoneAndLastLineWithoutLineFeed) {
  ScriptedServer srv;
  // The pieces hold, in turn, CRLF line ends, a comment line, a "data:" with no blank, an event
  // that is not JSON, and a last line with no line feed. The comment and the broken event are
  // passed over. The last line is still waiting when the body ends, so the "b" would be lost
  // unless what is left over is read then.
  srv.enqueue(Reply::stream({"data: " + chunk(R"({"content":"a"})") + "\r\n\r\n", ": keep-alive\n\n",
                             "data:" + chunk(R"({"content":"-"})") + "\n\n", "data: {broken\n\n",
                             "data: " + chunk(R"({"content":"b"})")}));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.partial_text(), "a-b");
  ASSERT_TRUE(o.final_response);
  EXPECT_EQ(o.final_response->content->text(), "a-b");
  EXPECT_FALSE(o.final_response->usage_metadata);
}

// The callback turns down the first partial response. That is the caller's choice and not a
// failure, so the status stays ok, but neither the second piece nor a final response is handed
// over.
TEST(OpenAIStream, DeclinedPartialStopsEverything) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"one"})"), chunk(R"({"content":"two"})"), "[DONE]"}));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true, /*accept_partials=*/0);
  EXPECT_TRUE(o.status.ok());
  EXPECT_EQ(o.yields, 1);
  EXPECT_FALSE(o.final_response);
}

// The error arrives after text has already been handed out. That text cannot be taken back, so the
// failed status and the absent final response are what tell the caller that the answer is
// incomplete.
TEST(OpenAIStream, ErrorEventFailsTheCall) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"partial answ"})"),
                          R"({"error":{"message":"upstream overloaded","type":"server_error"}})",
                          chunk(R"({"content":"never"})"), "[DONE]"}));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message(), "openai stream error: upstream overloaded");
  EXPECT_EQ(o.partial_text(), "partial answ");
  EXPECT_FALSE(o.final_response) << "an interrupted answer must not be reported as complete";
}

// Differs from a stream that merely lacks "[DONE]": here the transfer breaks off before the body
// is complete, so "half" must not pass for a whole answer.
TEST(OpenAIStream, TruncatedTransferIsAnError) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"half"})")}).truncated());
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  EXPECT_FALSE(o.status.ok());
  EXPECT_FALSE(o.final_response);
  // A second attempt would start the text again after the caller had received part of it.
  EXPECT_EQ(srv.request_count(), 1u) << "an accepted stream is never retried";
}

// Answers as real endpoints, gateways and proxies send them, each with
// what the provider must make of it.
TEST(OpenAIAnswers, EndpointAndProxyBehaviour) {
  using testing::AnswerCase;
  const std::string err200 = R"({"error":{"message":"Invalid model","type":"invalid_request_error"}})";
  // The arguments stop inside a string, at {"squad":"sy, so they cannot be parsed. The cases that
  // use this expect the call to be left out of the parts and named in the message, while the text
  // before it is kept.
  const std::string cut_call =
      R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"route_to_squad","arguments":"{\"squad\":\"sy"}}]})";
  // The finish reason comes in an event of its own with an empty delta, so it must be remembered
  // until the final response is built.
  const std::string length_end = R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})";

  // Cases run streamed unless they set `stream` to false. In the case without "index", both calls
  // sit at position 0 of their deltas. The new id call_2 must open a second call and draw later
  // pieces to it, or the arguments would run together as {"path":"a"}{"path":"b"}. The Retry-After
  // cases fail at once: 7200 seconds is 2h0m0s, above the longest wait of 2m0s, and 30 seconds
  // does not fit into a 5s limit.
  std::vector<AnswerCase> cases = {
      {.name = "status 200 with an error object instead of a stream",
       .replies = {Reply::json(200, err200)},
       .want_error = testing::no_event_error("openai", "application/json", err200)},
      {.name = "a redirect of a plain call",
       .replies = {Reply::text(308, "Permanent Redirect", "text/plain").with_header("Location", "http://other/v1")},
       .stream = false,
       .want_error =
           R"(openai 308 Permanent Redirect: Permanent Redirect (redirect to "http://other/v1" not followed))"},
      {.name = "data: without a blank after the colon",
       .replies = {Reply::stream({"data:" + chunk(R"({"content":"no"})") + "\n\n",
                                  "data:" + chunk(R"({"content":" blank"})") + "\n\n", "data:[DONE]\n\n"})},
       .want_parts = {R"(text "no blank")"}},
      {.name = "bare carriage returns end the lines",
       .replies = {Reply::stream(
           {"data: " + chunk(R"({"content":"carriage"})") + "\r\rdata: " + chunk(R"({"content":" returns"})") + "\r\r",
            "data: [DONE]\r\r"})},
       .want_parts = {R"(text "carriage returns")"}},
      {.name = "tool calls without index: a new id starts the next call",
       .replies = {Reply::sse(
           {chunk(R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]})"),
            chunk(R"({"tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}"}}]})"),
            chunk(
                R"({"tool_calls":[{"id":"call_2","type":"function","function":{"name":"read","arguments":"{\"pa"}}]})"),
            chunk(R"({"tool_calls":[{"function":{"arguments":"th\":\"b\"}"}}]})"),
            R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"})},
       .want_parts = {R"(call read call_1 {"path":"a"})", R"(call read call_2 {"path":"b"})"}},
      {.name = "output limit in the middle of a tool call",
       .replies = {Reply::sse({chunk(R"({"content":"Routing."})"), chunk(cut_call), length_end, "[DONE]"})},
       .want_parts = {R"(text "Routing.")"},
       .want_code = "MAX_TOKENS",
       .want_message = "openai: the model's output was truncated at the output token limit (finish reason "
                       "\"length\"); tool call \"route_to_squad\" was not run"},
      {.name = "output limit in the middle of a tool call, plain answer",
       .replies = {Reply::json(200, R"({"choices":[{"message":{"content":"Routing.","tool_calls":[{"id":"c1",)"
                                    R"("type":"function","function":{"name":"route_to_squad","arguments":)"
                                    R"("{\"squad\":\"sy"}}]},"finish_reason":"length"}]})")},
       .stream = false,
       .want_parts = {R"(text "Routing.")"},
       .want_code = "MAX_TOKENS",
       .want_message = "openai: the model's output was truncated at the output token limit (finish reason "
                       "\"length\"); tool call \"route_to_squad\" was not run"},
      {.name = "a content filter stops the answer",
       .replies = {Reply::sse({chunk(R"({"content":"Here is how"})"),
                               R"({"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]})", "[DONE]"})},
       .want_parts = {R"(text "Here is how")"},
       .want_code = "SAFETY",
       .want_message = "openai: the model's output was stopped by a content filter (finish reason \"content_filter\")"},
      {.name = "Retry-After beyond the longest retry wait",
       .replies = {Reply::json(429, R"({"error":"quota"})").with_header("Retry-After", "7200")},
       .stream = false,
       .want_error = R"(openai 429 Too Many Requests: {"error":"quota"} (not retried: the server asks to wait )"
                     R"(2h0m0s, longer than a retry may wait, 2m0s))"},
      {.name = "Retry-After beyond the request time limit",
       .replies = {Reply::text(503, "busy").with_header("Retry-After", "30")},
       .stream = false,
       .http_timeout = "5s",
       .want_error =
           "openai 503 Service Unavailable: busy (not retried: waiting 30s would pass the request time limit 5s)"},
  };
  // Turns plain text pieces into this provider's events for the shared cases. A piece is pasted
  // into a JSON string without escaping, so it must not contain quotes or backslashes.
  auto stream = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> chunks;
    for (const auto& p : pieces) chunks.push_back("data: " + chunk(R"({"content":")" + p + R"("})") + "\n\n");
    chunks.push_back("data: [DONE]\n\n");
    return chunks;
  };
  // Tells the shared cases how this provider looks on the wire, so that the same situations can be
  // checked without knowing its format.
  const testing::AnswerWire wire{.provider = "openai",
                                 .whole = R"({"choices":[{"message":{"content":"whole"}}]})",
                                 .path = "/chat/completions",
                                 .stream = stream,
                                 .html_type = "text/html; charset=utf-8"};
  // The shared cases join the ones above and go through the same check.
  for (auto& c : testing::shared_answer_cases(wire)) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    // The provider is made by a callback because the base URL is known only to the check that runs
    // the case.
    testing::check_answer_case(c, [](const std::string& base) { return make_openai("m", "k", base); });
  }
}

// Gives each test a temporary directory of its own as TMPDIR, so images stay out of the real one.
// The images directory is remembered by the process beyond a single test; once TearDown has
// removed it, the next save must notice this and make a new one.
class ImagesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("llm-images");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    // Set only once the directory exists. The override is an optional because it cannot be built
    // before the path is known.
    env_.emplace("TMPDIR", dir_);
  }
  void TearDown() override {
    // The override ends before the directory goes, so TMPDIR does not point at a removed path.
    env_.reset();
    (void)fs::remove_all(dir_);
  }
  std::string dir_;
  std::optional<ScopedEnv> env_;
};

// A 1x1 PNG.
constexpr const char* kPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST_F(ImagesDir, ReturnedImagesAreSavedAndNamed) {
  ScriptedServer srv;
  std::string png_url = std::string("data:image/png;base64,") + kPngB64;
  // Five items come in, but three parts come out. The https link and the text/plain data URL are
  // not images that can be saved, so they leave no part. The entry under "images" follows those
  // from "content".
  srv.enqueue(
      Reply::json(200, R"({"choices":[{"message":{"content":[{"type":"text","text":"Here:"},)"
                       R"({"type":"image_url","image_url":{"url":")" +
                           png_url +
                           R"("}},)"
                           R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}},)"
                           R"({"type":"image_url","image_url":"data:text/plain;base64,aGk="}],)"
                           R"("images":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}}]}}]})"));
  // In a stream, images can come under "images" or inside a content array. Both are kept until the
  // end and appear after the text in the order they arrived.
  srv.enqueue(Reply::sse(
      {chunk(R"({"content":"Drawn."})"),
       chunk(R"({"images":[{"type":"image_url","image_url":{"url":")" + png_url + R"("}}]})"),
       chunk(R"({"content":[{"type":"image_url","image_url":{"url":"data:image/gif;base64,R0lG"}}]})"), "[DONE]"}));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("draw"), false);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  const auto& parts = o.final_response->content->parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "Here:");
  std::string prefix = "Generated image saved to " + dir_ + "/ruvak-images-";
  ASSERT_EQ(parts[1].text.rfind(prefix, 0), 0u) << parts[1].text;
  EXPECT_EQ(parts[1].text.substr(parts[1].text.size() - 4), ".png");
  EXPECT_EQ(parts[2].text.substr(parts[2].text.size() - 4), ".jpg");
  auto saved = fs::read_file(parts[1].text.substr(std::string("Generated image saved to ").size()));
  ASSERT_TRUE(saved.ok());
  // Starts at byte 1 because a PNG file opens with a byte that is not a letter, ahead of "PNG".
  EXPECT_EQ(saved->substr(1, 3), "PNG");
  // 25 is the length of "Generated image saved to ", so the substring is the path. The mask keeps
  // the permission bits alone.
  EXPECT_EQ(fs::file_mode(parts[1].text.substr(25)).value_or(0) & 0777, 0600u);
  const std::string images = path::dir(parts[1].text.substr(25));
  EXPECT_EQ(fs::file_mode(images).value_or(0) & 0777, 0700u);

  auto s = run(*m, Context(), user_request("draw"), true);
  ASSERT_TRUE(s.status.ok());
  const auto& sp = s.final_response->content->parts;
  ASSERT_EQ(sp.size(), 3u);
  EXPECT_EQ(sp[0].text, "Drawn.");
  EXPECT_EQ(sp[1].text.substr(sp[1].text.size() - 4), ".png");
  EXPECT_EQ(sp[2].text.substr(sp[2].text.size() - 4), ".gif");
  auto files = fs::list_dir(images);
  ASSERT_TRUE(files.ok());
  // Two images from the plain answer and two from the stream. The same PNG was sent in both and
  // has a file for each, so a later image does not overwrite an earlier one.
  EXPECT_EQ(files->size(), 4u);
}

// Images go to a directory the process made itself, never to a name that
// another local user can take first: a planted "ruvak-images" (a link or a
// directory of theirs) is not used, and a directory of the process that was
// opened up or replaced is not used again.
TEST_F(ImagesDir, APlantedOrOpenedDirectoryIsNotUsed) {
  // Stands for a directory that someone else controls. It must still be empty at the end,
  // whichever link points to it.
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/theirs", 0777).ok());
  ASSERT_EQ(::symlink((dir_ + "/theirs").c_str(), (dir_ + "/ruvak-images").c_str()), 0);
  auto first = save_data_url_image(std::string("data:image/png;base64,") + kPngB64);
  ASSERT_TRUE(first);
  const std::string made = path::dir(first->path);
  // The new directory lies directly below TMPDIR, beside the planted name and not inside it.
  EXPECT_EQ(path::dir(made), dir_);
  EXPECT_TRUE(path::base(made).starts_with("ruvak-images-")) << made;
  EXPECT_EQ(fs::file_mode(made).value_or(0) & 0777, 0700u);
  EXPECT_TRUE(fs::list_dir(dir_ + "/theirs")->empty()) << "nothing written through the planted link";

  auto second = save_data_url_image(std::string("data:image/png;base64,") + kPngB64);
  ASSERT_TRUE(second);
  EXPECT_EQ(path::dir(second->path), made) << "one directory per process";

  // Each change to the process's directory makes the next image go to a
  // new one.
  struct Case {
    const char* what;
    // Gets the path of the directory in use. An ASSERT inside one of these functions leaves that
    // function alone, not the whole test.
    std::function<void(const std::string&)> change;
  };
  const std::string theirs = dir_ + "/theirs";
  const std::vector<Case> cases = {
      {"opened to others", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0755), 0); }},
      {"removed", [](const std::string& d) { ASSERT_TRUE(fs::remove_all(d).ok()); }},
      {"replaced by a link",
       [&theirs](const std::string& d) {
         ASSERT_TRUE(fs::remove_all(d).ok());
         ASSERT_EQ(::symlink(theirs.c_str(), d.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Saves once before the change to learn which directory is in use at this point, since the
    // previous round has already moved it.
    auto before = save_data_url_image(std::string("data:image/png;base64,") + kPngB64);
    ASSERT_TRUE(before);
    const std::string used = path::dir(before->path);
    c.change(used);
    auto after = save_data_url_image(std::string("data:image/png;base64,") + kPngB64);
    ASSERT_TRUE(after);
    // A directory with the wrong mode is given up, not set back to 0700: others may have put
    // something in it while it was open.
    EXPECT_NE(path::dir(after->path), used);
    EXPECT_EQ(fs::file_mode(path::dir(after->path)).value_or(0) & 0777, 0700u);
  }
  EXPECT_TRUE(fs::list_dir(dir_ + "/theirs")->empty()) << "nothing written through a planted link";
}

TEST_F(ImagesDir, SaveDataUrlRules) {
  EXPECT_FALSE(save_data_url_image("https://example.com/x.png"));
  EXPECT_FALSE(save_data_url_image("data:image/png;base64"));
  EXPECT_FALSE(save_data_url_image("data:text/plain;base64,aGk="));
  EXPECT_FALSE(save_data_url_image("data:image/png;base64,@@@"));
  auto ok = save_data_url_image("data:image/webp,UklGRg==");  // no ";base64": still decoded
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path.substr(ok->path.size() - 5), ".webp");
  EXPECT_EQ(ok->text, "Generated image saved to " + ok->path);
  EXPECT_EQ(ext_from_mime("image/jpg"), ".jpg");
  // An image type without a known extension is still given one, ".bin", so the name is complete.
  EXPECT_EQ(ext_from_mime("image/tiff"), ".bin");
  // Both spellings must work: "image_url" as a plain string, and as an object with a "url" inside.
  EXPECT_EQ(image_url_from_map(json{{"image_url", "u"}}), "u");
  EXPECT_EQ(image_url_from_map(json{{"image_url", {{"url", "v"}}}}), "v");
}

// The server sends one piece and then stays silent for 120s, far beyond the 300ms limit, so it is
// the stall limit that ends the call. The text received before the silence has already reached the
// caller.
TEST(OpenAIStall, SilentStreamEndsWithTheStallError) {
  ScopedEnv stall("RUVAK_LLM_STREAM_STALL_TIMEOUT", "300ms");
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"started"})")}).stall_after(120s));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_FALSE(o.status.ok());
  // Checked by kind as well as by text, so callers can tell a stall from other failures without
  // comparing messages.
  EXPECT_TRUE(o.status.error().is(ErrorKind::Stalled));
  EXPECT_EQ(o.status.error().message(),
            "The session has been running for too long without an update (no response for 300ms). Please try again.");
  EXPECT_EQ(o.partial_text(), "started");
  EXPECT_FALSE(o.final_response);
  EXPECT_EQ(srv.request_count(), 1u);
}

// The pauses of 150ms are a tenth of the limit, which leaves room for a slow machine without a
// false stall.
TEST(OpenAIStall, SlowButSteadyStreamIsNotCut) {
  ScopedEnv stall("RUVAK_LLM_STREAM_STALL_TIMEOUT", "1500ms");
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"a"})"), chunk(R"({"content":"b"})"), chunk(R"({"content":"c"})"),
                          chunk(R"({"content":"d"})"), "[DONE]"})
                  .with_pause(150ms));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.final_response->content->text(), "abcd");
}

TEST(OpenAIStall, RequestTimeLimitCoversTheStream) {
  // Zero switches the stall limit off, so the silence below can be ended by the request time limit
  // alone.
  ScopedEnv stall("RUVAK_LLM_STREAM_STALL_TIMEOUT", "0");
  ScopedEnv limit("RUVAK_LLM_HTTP_TIMEOUT", "400ms");
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"a"})")}).stall_after(120s));
  auto m = make_openai("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_FALSE(o.status.ok());
  // Both limits can cut a silent stream, but they report different kinds: this one is a Timeout.
  EXPECT_FALSE(o.status.error().is(ErrorKind::Stalled));
  EXPECT_EQ(o.status.error().kind(), ErrorKind::Timeout) << o.status.error().message();
}

// Cancels from a second thread while the stream is silent, when no new data would wake the reader.
TEST(OpenAICancel, CancellingMidStreamReturnsPromptly) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({chunk(R"({"content":"first"})")}).stall_after(120s));
  auto m = make_openai("m", "k", srv.base_url());
  auto [ctx, cancel] = with_cancel(Context());
  // Written by the callback on the calling thread and read by the other one, so it has to be
  // atomic. It holds the cancel back until a partial response has arrived, which puts the cancel
  // in the middle of the stream.
  std::atomic<bool> started{false};
  std::thread canceller([&started, cancel = cancel] {
    while (!started) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // Calls `generate` directly because the test needs its own callback to signal the other thread.
  // Returning true keeps the stream wanted, so the cancel is what ends it.
  Status st = m->generate(ctx, user_request("go"), true, [&](const genai::LLMResponse&) {
    started = true;
    return true;
  });
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled) << st.error().message();
  // Generous for a slow machine, yet far below the 120s the server would stay silent, so waiting
  // for the server would fail here.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(srv.request_count(), 1u);
}

}  // namespace
}  // namespace ruvak::llm
