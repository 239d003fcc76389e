/*
 * Runs the Anthropic provider against a scripted local HTTP server and checks both sides: the
 * exact request sent, and what callers get back from plain answers and event streams. Most tests
 * follow one path: queue replies on the server, make a provider for its base URL, call run, then
 * look at the status, the partials and the final response. The usage test calls anthropic_usage
 * directly. Replies are queued before the call, since the request is answered during run. The
 * table test near the end collects odd but real answers and adds cases built for this wire format.
 */
#include "internal/llm/anthropic.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/llm/llm_test_helpers.hpp"
#include "internal/llm/stall.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::run;
using testing::ScopedEnv;
using testing::user_request;
using testsupport::Reply;
using testsupport::ScriptedServer;

// Builds one event as it looks on the wire: the name line, the data line and the blank line that
// ends it. The data must fit on one line, because the stream reader treats each data line as a
// whole event.
std::string ev(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

TEST(AnthropicRequest, BodyFieldsInOrderWithHeaders) {
  ScriptedServer srv;
  // The streamed reply serves the first request; the second, sent without streaming, gets the
  // plain JSON fallback.
  srv.enqueue(
      Reply::stream({ev("message_start", R"({"message":{"usage":{"input_tokens":1}}})"), ev("message_stop", "{}")}));
  srv.set_fallback(Reply::json(200, R"({"content":[{"type":"text","text":"ok"}]})"));
  // The base URL ends in a slash here on purpose: the path checked below must still be
  // "/messages", with one slash.
  auto m = make_anthropic("claude-test", "ak-secret", srv.base_url() + "/");

  genai::LLMRequest req;
  req.config.system_instruction =
      genai::Content{"system", {genai::Part::from_text("Rule one. "), genai::Part::from_text("Rule two.")}};
  // The three bytes "abc" must arrive as the base64 text "YWJj", and the empty text part must
  // leave no block behind.
  req.contents.push_back(genai::Content{
      "user",
      {genai::Part::from_text("Look"), genai::Part::from_bytes("abc", "image/png"), genai::Part::from_text("")}});
  // Covers three shapes of a call: without an id, where the name "list_dir" stands in for it; with
  // null arguments, which must be sent as an empty object; and with arguments that are an empty
  // object already.
  req.contents.push_back(genai::Content{
      "model",
      {genai::Part::from_text("Checking."), genai::Part::from_function_call("list_dir", json{{"dir", "."}}),
       genai::Part::from_function_call("now", nullptr, "toolu_2"),
       genai::Part::from_function_call("ping", json::object(), "toolu_3")}});
  // The results mirror the calls above. The first has no id and so falls back to the same
  // "list_dir" as its call. An empty result gives a block without "content", and an object result
  // is sent as JSON text inside a string.
  req.contents.push_back(
      genai::Content{"user",
                     {genai::Part::from_function_response("list_dir", json{{"output", "a.txt"}}),
                      genai::Part::from_function_response("now", json{{"result", ""}}, "toolu_2"),
                      genai::Part::from_function_response("ping", json{{"result", json{{"ok", true}}}}, "toolu_3")}});
  // Just the system instruction of the config goes into the "system" field; a content with the
  // role "system" inside the conversation goes out as a user message.
  req.contents.push_back(genai::Content{"system", {genai::Part::from_text("inline system")}});
  req.contents.push_back(genai::Content{"user", {genai::Part::from_text("")}});  // no blocks: no message
  genai::FunctionDeclaration d{"list_dir", "List a directory"};
  d.parameters_json_schema = json::parse(R"({"type":"object","properties":{"dir":{"type":"string"}}})");
  // The second tool has a name and nothing else: its entry must carry no "description", yet still
  // an object schema with empty properties.
  req.config.tools.push_back(genai::Tool{{d, genai::FunctionDeclaration{"now"}}});
  req.config.temperature = 0.25;
  req.config.stop_sequences = {"STOP"};

  auto o = run(*m, Context(), req, true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.path, "/messages");
  EXPECT_EQ(r.header("x-api-key"), "ak-secret");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  EXPECT_FALSE(r.has_header("authorization"));
  // Compares the bytes and not the parsed JSON, so a change in field order fails the test. The
  // message fields keep the order in which they were set, while the keys inside the schema come
  // out sorted, with "additionalProperties" added to what was declared.
  EXPECT_EQ(r.body, R"({"model":"claude-test","system":"Rule one. Rule two.","messages":[)"
                    R"({"role":"user","content":[{"type":"text","text":"Look"},)"
                    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWJj"}}]},)"
                    R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
                    R"({"type":"tool_use","id":"list_dir","name":"list_dir","input":{"dir":"."}},)"
                    R"({"type":"tool_use","id":"toolu_2","name":"now","input":{}},)"
                    R"({"type":"tool_use","id":"toolu_3","name":"ping","input":{}}]},)"
                    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"list_dir","content":"a.txt"},)"
                    R"({"type":"tool_result","tool_use_id":"toolu_2"},)"
                    R"({"type":"tool_result","tool_use_id":"toolu_3","content":"{\"ok\":true}"}]},)"
                    R"({"role":"user","content":[{"type":"text","text":"inline system"}]}],)"
                    R"("tools":[{"name":"list_dir","description":"List a directory","input_schema":)"
                    R"({"additionalProperties":false,"properties":{"dir":{"type":"string"}},"type":"object"}},)"
                    R"({"name":"now","input_schema":{"properties":{},"type":"object"}}],)"
                    R"("max_tokens":4096,"temperature":0.25,"stop_sequences":["STOP"],"stream":true})");

  // The reverse of the first request: the request's own model, limit and top_p are set and the
  // rest is not. Unset fields must be missing from the body, not sent as null or empty, and
  // without streaming there is neither a "stream" field nor an Accept header.
  genai::LLMRequest small = user_request("hi");
  small.config.max_output_tokens = 1000;
  small.config.top_p = 0.5;
  small.model = "claude-other";
  ASSERT_TRUE(run(*m, Context(), small, false).status.ok());
  r = srv.requests().at(1);
  EXPECT_FALSE(r.has_header("accept"));
  EXPECT_EQ(r.body, R"({"model":"claude-other","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
                    R"("max_tokens":1000,"top_p":0.5})");
}

TEST(AnthropicAnswer, PlainTextToolUseAndUsage) {
  ScriptedServer srv;
  // Five blocks must become four parts: the "thinking" block is skipped, while the empty text
  // block at the end stays. The stream reader differs here and leaves an empty text block out.
  srv.enqueue(Reply::json(200, R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
                               R"({"type":"text","text":"I will look."},{"type":"thinking","thinking":"hmm"},)"
                               R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}},)"
                               R"({"type":"tool_use","id":"toolu_2","name":"list","input":{}},)"
                               R"({"type":"text","text":""}],"stop_reason":"tool_use",)"
                               R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,)"
                               R"("cache_creation_input_tokens":50}})"));
  // This answer has no cache figures and no stop reason. Missing counts read as 0, so the total is
  // 7 + 2 = 9, no "cache_creation" entry appears, and the missing reason is not an error.
  srv.enqueue(
      Reply::json(200, R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":7,"output_tokens":2}})"));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("hi"), false);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  ASSERT_TRUE(o.final_response);
  const auto& parts = o.final_response->content->parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].text, "I will look.");
  EXPECT_EQ(parts[1].function_call->id, "toolu_1");
  EXPECT_EQ(parts[1].function_call->args, (json{{"path", "a"}}));
  EXPECT_EQ(parts[2].function_call->name, "list");
  EXPECT_TRUE(parts[3].is_text());
  EXPECT_EQ(parts[3].text, "");
  const auto& u = *o.final_response->usage_metadata;
  // Input 10, cache read 100 and cache creation 50 add up to 160; the 5 output tokens bring the
  // total to 165.
  EXPECT_EQ(u.prompt_token_count, 160);
  EXPECT_EQ(u.candidates_token_count, 5);
  EXPECT_EQ(u.total_token_count, 165);
  EXPECT_EQ(u.cached_content_token_count, 100);
  ASSERT_EQ(u.cache_tokens_details.size(), 1u);
  EXPECT_EQ(u.cache_tokens_details[0].modality, "cache_creation");
  EXPECT_EQ(u.cache_tokens_details[0].token_count, 50);

  auto o2 = run(*m, Context(), user_request("hi"), false);
  ASSERT_TRUE(o2.final_response && o2.final_response->usage_metadata);
  EXPECT_TRUE(o2.final_response->usage_metadata->cache_tokens_details.empty());
  EXPECT_EQ(o2.final_response->usage_metadata->total_token_count, 9);
}

TEST(AnthropicAnswer, UsageSumsStayWithinTheCounts) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // In the first row 3 + 2 * 2147483647 is 4294967297, which cut to 32 bits would be 1; it must
  // stay at the maximum. The second row has a prompt exactly at the limit and a total beyond it.
  // The third does the same at the lower bound, and the last is an ordinary sum that must pass
  // unchanged.
  struct Case {
    int32_t input, output, read, creation;
    int32_t prompt, total;
  } cases[] = {
      {3, 4, kMax, kMax, kMax, kMax},
      {kMax, kMax, 0, 0, kMax, kMax},
      {kMin, -1, kMin, 0, kMin, kMin},
      {10, 5, 100, 50, 160, 165},
  };
  for (const auto& c : cases) {
    auto u = anthropic_usage(c.input, c.output, c.read, c.creation);
    EXPECT_EQ(u.prompt_token_count, c.prompt) << c.input << " " << c.read << " " << c.creation;
    EXPECT_EQ(u.total_token_count, c.total) << c.input << " " << c.output << " " << c.read << " " << c.creation;
  }
}

TEST(AnthropicStream, TextAndInterleavedToolUse) {
  ScriptedServer srv;
  // Blocks 1 and 2 are open at the same time and their fragments alternate, so the index has to
  // sort them: block 1 joins {"pa and th":"a"}, block 2 joins {"path": and "b"}. The delta for
  // index 7 has no start and must leave no trace. Block 3 is started but gets no fragment.
  srv.enqueue(Reply::stream({
      ev("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":20,"output_tokens":1,)"
                          R"("cache_read_input_tokens":30,"cache_creation_input_tokens":5}}})"),
      ev("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"),
      ev("ping", R"({"type":"ping"})"),
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Reading "}})"),
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"both."}})"),
      ev("content_block_stop", R"({"index":0})"),
      ev("content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"toolu_a","name":"read"}})"),
      ev("content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"toolu_b","name":"stat"}})"),
      ev("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"),
      ev("content_block_delta", R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      ev("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"th\":\"a\"}"}})"),
      ev("content_block_delta", R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"\"b\"}"}})"),
      ev("content_block_delta", R"({"index":7,"delta":{"type":"text_delta","text":"never started"}})"),
      ev("content_block_start", R"({"index":3,"content_block":{"type":"tool_use","id":"toolu_c","name":"now"}})"),
      ev("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})"),
      ev("message_stop", R"({"type":"message_stop"})"),
  }));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  // Two text deltas give two partials; tool arguments give none, since a fragment is of no use to
  // a caller before the whole has arrived.
  ASSERT_EQ(o.partials.size(), 2u);
  EXPECT_EQ(o.partials[0].content->parts[0].text, "Reading ");
  EXPECT_TRUE(o.partials[1].partial);
  ASSERT_TRUE(o.final_response);
  const auto& parts = o.final_response->content->parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].text, "Reading both.");
  EXPECT_EQ(parts[1].function_call->id, "toolu_a");
  EXPECT_EQ(parts[1].function_call->args, (json{{"path", "a"}}));
  EXPECT_EQ(parts[2].function_call->name, "stat");
  EXPECT_EQ(parts[2].function_call->args, (json{{"path", "b"}}));
  // No argument text came for block 3, and that must read as an empty object, not as null.
  EXPECT_EQ(parts[3].function_call->args, json::object());
  const auto& u = *o.final_response->usage_metadata;
  // 20 input, 30 cache read and 5 cache creation tokens make 55, and 42 output tokens make 97. The
  // output count of 1 in message_start must not be added, as message_delta carries the running
  // total.
  EXPECT_EQ(u.prompt_token_count, 55);
  EXPECT_EQ(u.candidates_token_count, 42);
  EXPECT_EQ(u.total_token_count, 97);
  EXPECT_EQ(u.cached_content_token_count, 30);
  ASSERT_EQ(u.cache_tokens_details.size(), 1u);
  EXPECT_EQ(u.cache_tokens_details[0].token_count, 5);
}

TEST(AnthropicStream, NoUsageWhenOnlyZeroInput) {
  ScriptedServer srv;
  // Usage is sent, but with an input of 0, and no message_delta follows to give an output count,
  // so the response must carry no usage. There is no stop reason either: message_stop alone is
  // enough to complete the answer.
  srv.enqueue(Reply::stream({ev("message_start", R"({"message":{"usage":{"input_tokens":0}}})"),
                             ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                             ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"hi"}})"),
                             ev("message_stop", "{}")}));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.final_response->content->text(), "hi");
  EXPECT_FALSE(o.final_response->usage_metadata);
}

TEST(AnthropicStream, DeclinedPartialStopsEverything) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                             ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})"),
                             ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"b"}})")}));
  auto m = make_anthropic("m", "k", srv.base_url());
  // The final 0 makes the callback turn down the first partial, so the second delta must not be
  // yielded.
  auto o = run(*m, Context(), user_request("go"), true, 0);
  // Declining is the caller's choice and not a failure. The stream also lacks a message_stop,
  // which must not be reported once the caller has declined.
  EXPECT_TRUE(o.status.ok());
  EXPECT_EQ(o.yields, 1);
  EXPECT_FALSE(o.final_response);
}

TEST(AnthropicStream, ErrorEventFailsTheCall) {
  ScriptedServer srv;
  // The error arrives after text was already handed out. That text stays with the caller, but the
  // delta behind the error must not be read, and no final response may follow.
  srv.enqueue(Reply::stream({
      ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Half an ans"}})"),
      ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"wer"}})"),
  }));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message(), "anthropic stream error: overloaded_error: Overloaded");
  EXPECT_EQ(o.partial_text(), "Half an ans");
  EXPECT_FALSE(o.final_response);
}

TEST(AnthropicStream, OverlongLineEndsTheStream) {
  ScriptedServer srv;
  // The limit is 1 << 20 = 1048576 bytes, and this line passes it by ten bytes plus its "data: "
  // prefix. The error text below names the limit, not the length of the line.
  std::string huge(kAnthropicMaxLine + 10, 'x');
  srv.enqueue(Reply::stream(
      {ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"), "data: " + huge + "\n\n"}));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message(), "anthropic stream: line longer than 1048576 bytes");
  EXPECT_FALSE(o.final_response);
}

TEST(AnthropicStream, StallAndCancel) {
  // The limit has to be set before the call. At 250ms it runs out long before the server's 120s
  // pause ends, so the error must come from the stall check and not from the end of the stream.
  ScopedEnv stall("RUVAK_LLM_STREAM_STALL_TIMEOUT", "250ms");
  ScriptedServer srv;
  srv.enqueue(Reply::stream({ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                             ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})")})
                  .stall_after(120s));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_FALSE(o.status.ok());
  EXPECT_TRUE(o.status.error().is(ErrorKind::Stalled)) << o.status.error().message();
  // Text that arrived before the stall has already been yielded and is not taken back.
  EXPECT_EQ(o.partial_text(), "a");
}

TEST(AnthropicStream, CancellingMidStreamReturnsPromptly) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                             ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})")})
                  .stall_after(120s));
  auto m = make_anthropic("m", "k", srv.base_url());
  auto [ctx, cancel] = with_cancel(Context());
  auto t0 = std::chrono::steady_clock::now();
  // The capture makes a plain copy of cancel, because a structured binding cannot be captured by
  // name before C++20. The callback returns true, so the call ends through the cancelled context;
  // returning false would decline the partial and give an OK status instead.
  Status st = m->generate(ctx, user_request("go"), true, [&, cancel = cancel](const genai::LLMResponse&) {
    cancel();  // the user interrupts as the first words arrive
    return true;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled) << st.error().message();
  // A loose bound for slow machines: far more than a cancel needs, yet well below the 120s for
  // which the server holds the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// Answers as real endpoints, gateways and proxies send them, each with
// what the provider must make of it.
TEST(AnthropicAnswers, EndpointAndProxyBehaviour) {
  using testing::AnswerCase;
  // The pieces from here to cut_call are joined into streams by the cases below: start and
  // text_block open an answer, text_delta adds text to block 0, and stop_with ends it.
  const std::string start = ev("message_start", R"({"message":{"usage":{"input_tokens":5}}})");
  const std::string text_block = ev("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})");
  // The text is pasted into the JSON as it is, so a case must not use quotes, backslashes or line
  // breaks in it.
  auto text_delta = [](const std::string& text) {
    return ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
  };
  // Both closing events are returned as one string, so they form a single piece of the reply.
  auto stop_with = [](const std::string& reason) {
    return ev("message_delta", R"({"delta":{"stop_reason":")" + reason + R"("},"usage":{"output_tokens":9}})") +
           ev("message_stop", "{}");
  };
  // A tool call in block 1 whose arguments break off inside a string, at {"squad":"sy. It stands
  // for a call cut off at the output limit, which must not reach the caller as a call.
  const std::string cut_call =
      ev("content_block_start",
         R"({"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"route_to_squad","input":{}}})") +
      ev("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"squad\":\"sy"}})");

  // Each entry gives the server's replies and the result expected from them. Streaming is switched
  // off where the reply is a single JSON object. In the cases that hit the output limit the text
  // part stays, the tool call goes, and the message names the call that was not run. The last case
  // asks for a wait of 86400 seconds, which is 24h0m0s and beyond the 2m0s a retry may wait, so
  // the 429 is reported at once.
  std::vector<AnswerCase> cases = {
      {.name = "event: and data: without a blank after the colon",
       .replies = {Reply::stream(
           {"event:message_start\ndata:{\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n",
            "event:content_block_start\ndata:{\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n",
            "event:content_block_delta\ndata:{\"index\":0,\"delta\":{\"type\":\"text_delta\","
            "\"text\":\"no blank\"}}\n\n",
            "event:message_stop\ndata:{}\n\n"})},
       .want_parts = {R"(text "no blank")"}},
      {.name = "bare carriage returns end the lines",
       .replies = {Reply::stream({str::replace_all(
           start + text_block + text_delta("carriage returns") + stop_with("end_turn"), "\n", "\r")})},
       .want_parts = {R"(text "carriage returns")"}},
      {.name = "an error object with status 200",
       .replies = {Reply::json(200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
       .stream = false,
       .want_error = "anthropic error: overloaded_error: Overloaded"},
      {.name = "output limit in the middle of a tool call",
       .replies = {Reply::stream({start, text_block, text_delta("Routing."), cut_call, stop_with("max_tokens")})},
       .want_parts = {R"(text "Routing.")"},
       .want_code = "MAX_TOKENS",
       .want_message = "anthropic: the model's output was truncated at the output token limit (finish reason "
                       "\"max_tokens\"); tool call \"route_to_squad\" was not run"},
      {.name = "output limit with a tool call, plain answer",
       .replies = {Reply::json(200, R"({"type":"message","content":[{"type":"text","text":"Routing."},)"
                                    R"({"type":"tool_use","id":"toolu_1","name":"route_to_squad","input":{}}],)"
                                    R"("stop_reason":"max_tokens"})")},
       .stream = false,
       .want_parts = {R"(text "Routing.")"},
       .want_code = "MAX_TOKENS",
       .want_message = "anthropic: the model's output was truncated at the output token limit (finish reason "
                       "\"max_tokens\"); tool call \"route_to_squad\" was not run"},
      {.name = "a refusal",
       .replies = {Reply::stream({start, text_block, text_delta("I can"), stop_with("refusal")})},
       .want_parts = {R"(text "I can")"},
       .want_code = "SAFETY",
       .want_message = "anthropic: the model's output was stopped by a content filter (finish reason \"refusal\")"},
      {.name = "a stream that ends before message_stop",
       .replies = {Reply::stream({start, text_block, text_delta("Half an ans")})},
       .want_error = "anthropic: the stream ended before message_stop: the answer is incomplete",
       .want_partial_text = "Half an ans"},
      {.name = "Retry-After beyond the longest retry wait",
       .replies = {Reply::json(429, R"({"type":"error"})").with_header("Retry-After", "86400")},
       .stream = false,
       .want_error = R"(anthropic 429 Too Many Requests: {"type":"error"} (not retried: the server asks to wait )"
                     R"(24h0m0s, longer than a retry may wait, 2m0s))"},
  };
  // Wraps plain text pieces in this provider's events, one delta for each piece, between a fixed
  // opening and a normal "end_turn" stop.
  auto stream = [&](const std::vector<std::string>& pieces) {
    std::vector<std::string> chunks = {start, text_block};
    for (const auto& p : pieces) chunks.push_back(text_delta(p));
    chunks.push_back(stop_with("end_turn"));
    return chunks;
  };
  // Describes this wire format to shared_answer_cases: a complete plain answer, the request path
  // and the function that builds a stream. The cases made from it then run through the same check
  // as the ones above.
  const testing::AnswerWire wire{.provider = "anthropic",
                                 .whole = R"({"content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn"})",
                                 .path = "/messages",
                                 .stream = stream};
  for (auto& c : testing::shared_answer_cases(wire)) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    // The provider is made from the base URL handed in, so the check decides which server it talks
    // to.
    testing::check_answer_case(c, [](const std::string& base) { return make_anthropic("m", "k", base); });
  }
}

TEST(AnthropicProvider, ForcedNonStreamingAndSwitches) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(200, R"({"content":[{"type":"text","text":"plain"}]})"));
  // The two switches are tested together. The forced plain mode must win over the streaming asked
  // for in run, so one JSON reply is read and no partial appears. The cache switch must have no
  // effect, because the constructor turns it off again.
  auto m = make_anthropic("m", "k", srv.base_url(), ProviderOptions{.force_non_streaming = true, .prompt_cache = true});
  auto o = run(*m, Context(), user_request("go"), true);
  ASSERT_TRUE(o.status.ok());
  EXPECT_TRUE(o.partials.empty());
  EXPECT_EQ(o.final_response->content->text(), "plain");
  auto r = srv.requests().at(0);
  // Searching the whole body works because neither the model name nor the user text contains the
  // word.
  EXPECT_EQ(r.body.find("stream"), std::string::npos);
  EXPECT_EQ(r.body.find("cache_control"), std::string::npos);
}

}  // namespace
}  // namespace ruvak::llm
