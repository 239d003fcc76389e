/*
 * Runs the Gemini model against a scripted HTTP server and checks both sides of an exchange: the
 * response that genai::collect gathers and the request that the server recorded. Replies are
 * queued first and handed out in order, so a test with several calls must collect in the same
 * order as it enqueued, in the matching mode (plain or streamed). A shared prompt, a model factory
 * and a small answer builder keep the cases short. The token count test skips the server and maps
 * JSON directly, and the construction test changes the process environment and puts it back.
 */
#include "internal/llm/gemini.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/llm/llm_test_helpers.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm::gemini {
namespace {

using nlohmann::json;
using testsupport::Reply;
using testsupport::ScriptedServer;

// EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so need a
// void function. A failed construction comes back as null, and callers stop on that with their own
// ASSERT_TRUE before using the pointer.
genai::ModelPtr make(const ScriptedServer& srv, std::string model = "gemini-test") {
  auto m = make_model(Context(), std::move(model), ClientConfig{.api_key = "g-secret", .base_url = srv.base_url()});
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : nullptr;
}

// The fields set here are what PlainAnswerRequestShapeAndHeaders compares with the JSON sent, so a
// change here must be matched there. The inline bytes "abc" appear on the wire as Base64 "YWJj".
genai::LLMRequest weather_request() {
  genai::LLMRequest req;
  req.config.system_instruction = genai::Content{"", {genai::Part::from_text("Be brief.")}};
  req.contents.push_back(genai::Content{
      "user", {genai::Part::from_text("Weather in Oslo?"), genai::Part::from_bytes("abc", "image/png")}});
  genai::FunctionDeclaration d{"get_weather", "Weather now"};
  d.parameters = genai::Schema{};
  d.parameters->type = genai::Type::Object;
  d.parameters->properties["city"].type = genai::Type::String;
  d.parameters->properties["city"].min_length = 1;
  d.parameters->required = {"city"};
  req.config.tools.push_back(genai::Tool{{d}});
  req.config.temperature = 0.5;
  req.config.max_output_tokens = 200;
  return req;
}

// One plain exchange, checked from both ends. The request comparisons parse the body first, so
// they test structure and values but not the order of keys; that has its own test below.
TEST(Gemini, PlainAnswerRequestShapeAndHeaders) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Sunny."}]},)"
                               R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12,)"
                               R"("candidatesTokenCount":3,"totalTokenCount":15,"cachedContentTokenCount":4}})"));
  auto m = make(srv);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name(), "gemini-test");
  auto r = genai::collect(*m, Context(), weather_request(), false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A plain call yields the whole answer once, so there must be no partial responses before it.
  EXPECT_TRUE(r->partials.empty());
  ASSERT_TRUE(r->final_response);
  EXPECT_TRUE(r->final_response->turn_complete);
  EXPECT_EQ(r->final_response->content->text(), "Sunny.");
  EXPECT_EQ(r->final_response->finish_reason, "STOP");
  EXPECT_EQ(r->final_response->usage_metadata->cached_content_token_count, 4);
  EXPECT_EQ(r->final_response->usage_metadata->total_token_count, 15);

  auto rec = srv.requests().at(0);
  EXPECT_EQ(rec.path, "/v1beta/models/gemini-test:generateContent");
  // An empty query shows two things at once: the key is not in the URL, and the plain call does
  // not ask for an event stream. The body is searched for the key separately.
  EXPECT_EQ(rec.query, "");
  EXPECT_EQ(rec.header("x-goog-api-key"), "g-secret");
  EXPECT_EQ(rec.body.find("g-secret"), std::string::npos);
  auto body = json::parse(rec.body);
  // The system instruction was built with an empty role, and the expected object has no "role" key
  // at all rather than an empty one.
  EXPECT_EQ(body["systemInstruction"], json::parse(R"({"parts":[{"text":"Be brief."}]})"));
  EXPECT_EQ(body["contents"], json::parse(R"([{"role":"user","parts":[{"text":"Weather in Oslo?"},)"
                                          R"({"inlineData":{"mimeType":"image/png","data":"YWJj"}}]}])"));
  // The schema's integer min_length of 1 is expected as the JSON string "1", and the type names in
  // upper case.
  EXPECT_EQ(body["tools"], json::parse(R"([{"functionDeclarations":[{"name":"get_weather","description":"Weather now",)"
                                       R"("parameters":{"type":"OBJECT","properties":{"city":{"type":"STRING",)"
                                       R"("minLength":"1"}},"required":["city"]}}]}])"));
  EXPECT_EQ(body["generationConfig"], json::parse(R"({"temperature":0.5,"maxOutputTokens":200})"));
}

// Three events with CRLF line ends: a thought, "Hel" and "lo". The last one also carries the
// finish reason and the usage, which must reach the final response.
TEST(Gemini, StreamedTextThenWholeAnswer) {
  ScriptedServer srv;
  srv.enqueue(Reply::stream({
      "data: " +
          std::string(
              R"({"candidates":[{"content":{"role":"model","parts":[{"text":"thinking...","thought":true}]}}]})") +
          "\r\n\r\n",
      "data: " + std::string(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}]})") + "\r\n\r\n",
      "data: " +
          std::string(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"lo"}]},"finishReason":"STOP"}],)"
                      R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7}})") +
          "\r\n\r\n",
  }));
  auto m = make(srv);
  ASSERT_TRUE(m);
  auto r = genai::collect(*m, Context(), weather_request(), true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Three chunks arrive but only two partials come out, since the thought is not handed over as
  // answer text. It is still kept in the final response.
  ASSERT_EQ(r->partials.size(), 2u);
  EXPECT_EQ(r->partials[0].content->parts[0].text, "Hel");
  EXPECT_TRUE(r->partials[1].partial);
  ASSERT_TRUE(r->final_response);
  EXPECT_EQ(r->final_response->content->text(), "Hello");
  // "Hel" and "lo" join into one part while the thought stays apart, so three pieces make two
  // parts, and text() gives "Hello" without the thought.
  ASSERT_EQ(r->final_response->content->parts.size(), 2u);
  EXPECT_TRUE(r->final_response->content->parts[0].thought);
  EXPECT_EQ(r->final_response->usage_metadata->total_token_count, 7);
  EXPECT_EQ(r->final_response->finish_reason, "STOP");
  auto rec = srv.requests().at(0);
  EXPECT_EQ(rec.path, "/v1beta/models/gemini-test:streamGenerateContent");
  EXPECT_EQ(rec.query, "alt=sse");
}

// Counts reach 32-bit fields, so values outside that range must be clamped before the conversion.
// The cases cover the forms a number can take in the parsed JSON: a double (1e30), an unsigned
// 64-bit value (18446744073709551615, which would turn into -1 if simply cast), a signed one, and
// digits inside a string. A fraction is cut, so 12.9 gives 12.
TEST(Gemini, TokenCountsOfAnySizeAreHeldAtTheBounds) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* count;
    int32_t want;
  } cases[] = {
      {"1e30", kMax},
      {"-1e300", kMin},
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
      {"12.9", 12},
      {"\"99999999999999\"", kMax},
      {"\"-99999999999999\"", kMin},
      {"\"42\"", 42},
  };
  for (const auto& c : cases) {
    // In a fmt pattern doubled braces stand for one literal brace, and the lone pair takes the
    // count. The text is spliced in as it is, so quotes in a case make the count a JSON string:
    // "\"42\"" gives {"usageMetadata":{"promptTokenCount":"42"}}.
    auto answer = json::parse(fmt::format(R"({{"usageMetadata":{{"promptTokenCount":{}}}}})", c.count));
    auto r = response_from_json(answer);
    ASSERT_TRUE(r.usage_metadata) << c.count;
    EXPECT_EQ(r.usage_metadata->prompt_token_count, c.want) << c.count;
  }
}

// A model's calls go out again as history in a second request. The first reply is streamed and the
// second is plain, which also shows that both paths work on one model object.
TEST(Gemini, FunctionCallsRoundTrip) {
  ScriptedServer srv;
  srv.enqueue(Reply::sse({
      R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"get_weather","args":{"city":"Oslo"}},)"
      R"("thoughtSignature":"c2ln"}]}}]})",
      R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"get_time","args":{}}}]},)"
      R"("finishReason":"STOP"}]})",
  }));
  srv.enqueue(Reply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"It is sunny."}]}}]})"));
  // The name already carries the "models/" prefix. The path checked further down has it once, not
  // as "models/models/gemini-test".
  auto m = make(srv, "models/gemini-test");
  ASSERT_TRUE(m);
  auto req = weather_request();
  auto r = genai::collect(*m, Context(), req, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Function calls are not text pieces, so a stream holding nothing else gives no partials and the
  // calls appear only in the final response.
  EXPECT_TRUE(r->partials.empty());
  auto calls = r->final_response->content->function_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]->name, "get_weather");
  EXPECT_EQ(calls[0]->args, (json{{"city", "Oslo"}}));
  // The wire's "c2ln" is Base64 for the three bytes "sig". The field holds the decoded bytes, and
  // the second request must encode them back to the same text.
  EXPECT_EQ(r->final_response->content->parts[0].thought_signature, "sig");

  // Send the call and its result back: names on the wire, signature kept.
  genai::Content call = *r->final_response->content;
  // An id that exists on our side only. The exact comparisons of the second body would fail if it
  // were sent with the call or with its result.
  call.parts[0].function_call->id = "local-id";
  req.contents.push_back(call);
  req.contents.push_back(
      genai::Content{"user",
                     {genai::Part::from_function_response("get_weather", json{{"result", "sunny"}}, "local-id"),
                      genai::Part::from_function_response("get_time", nullptr)}});
  auto r2 = genai::collect(*m, Context(), req, false);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->final_response->content->text(), "It is sunny.");
  // Index 1 is the second exchange. In its contents, 0 is the weather question, 1 the model's
  // calls and 2 the results.
  auto body = json::parse(srv.requests().at(1).body);
  EXPECT_EQ(srv.requests().at(1).path, "/v1beta/models/gemini-test:generateContent");
  EXPECT_EQ(body["contents"][1],
            json::parse(R"({"role":"model","parts":[)"
                        R"({"functionCall":{"name":"get_weather","args":{"city":"Oslo"}},"thoughtSignature":"c2ln"},)"
                        R"({"functionCall":{"name":"get_time","args":{}}}]})"));
  // The null result given for get_time is expected as an empty object, so "response" is present
  // and is an object in both parts.
  EXPECT_EQ(body["contents"][2],
            json::parse(R"({"role":"user","parts":[)"
                        R"({"functionResponse":{"name":"get_weather","response":{"result":"sunny"}}},)"
                        R"({"functionResponse":{"name":"get_time","response":{}}}]})"));
}

// A tool's result and a call's arguments reach the model with their keys in
// the order the tool declares them (keys it does not declare after them, in
// byte order), as the request body's bytes show.
TEST(Gemini, ToolResultsAndArgumentsKeepTheDeclaredKeyOrder) {
  // Builds an object schema that records its fields twice: property_ordering keeps the order in
  // which they were given, and properties maps names to schemas. The name is pushed before the
  // sub-schema is moved, and both lists end up with the same names.
  auto record = [](std::vector<std::pair<std::string, genai::Schema>> fields) {
    genai::Schema s;
    s.type = genai::Type::Object;
    for (auto& [name, sub] : fields) {
      s.property_ordering.push_back(name);
      s.properties.emplace(name, std::move(sub));
    }
    return s;
  };
  // A list of records, to show that the ordering goes down through an array's item schema and does
  // not stop at the top level.
  genai::Schema hits;
  hits.type = genai::Type::Array;
  hits.items = std::make_shared<genai::Schema>(record({{"title", {}}, {"turn_index", {}}, {"snippet", {}}}));
  genai::FunctionDeclaration d{"search_sessions", "Search"};
  d.parameters = record({{"query", {}}, {"limit", {}}});
  d.response = record({{"mode", {}}, {"results", hits}});
  // Declares neither parameters nor a response, so there is no order to follow and the keys are
  // expected sorted.
  genai::FunctionDeclaration bare{"bare", "No records declared"};

  genai::LLMRequest req;
  req.config.tools.push_back(genai::Tool{{d, bare}});
  req.contents.push_back(genai::Content{"user", {genai::Part::from_text("find it")}});
  // nlohmann::json keeps object keys sorted, so the order written here is already lost: the
  // arguments are held as extra, limit, query. The expected query, limit, extra can therefore come
  // only from the declaration, with the undeclared key put last.
  req.contents.push_back(genai::Content{
      "model",
      {genai::Part::from_function_call("search_sessions", json{{"limit", 3}, {"query", "q"}, {"extra", true}}, "c1"),
       genai::Part::from_function_call("bare", json{{"zeta", 1}, {"alpha", 2}}, "c2")}});
  // Held sorted as at, snippet, title, turn_index. It must be sent as title, turn_index, snippet
  // and then the undeclared "at".
  const json found = {{"snippet", "s"}, {"turn_index", 1}, {"title", "t"}, {"at", "d"}};
  req.contents.push_back(genai::Content{
      "user",
      {genai::Part::from_function_response(
           "search_sessions", json{{"results", json::array({found})}, {"mode", "scan"}, {"note", "n"}}, "c1"),
       genai::Part::from_function_response("bare", json{{"zeta", 1}, {"alpha", 2}}, "c2")}});

  struct Case {
    const char* name;
    std::string want;  // a piece of the body, byte for byte
  };
  const std::vector<Case> cases = {
      {"declared arguments first, the rest after",
       R"({"functionCall":{"name":"search_sessions","args":{"query":"q","limit":3,"extra":true}}})"},
      {"a declared result, its list's records too",
       R"({"functionResponse":{"name":"search_sessions","response":{"mode":"scan","results":[)"
       R"({"title":"t","turn_index":1,"snippet":"s","at":"d"}],"note":"n"}}})"},
      {"arguments of a tool without records in byte order",
       R"({"functionCall":{"name":"bare","args":{"alpha":2,"zeta":1}}})"},
      {"a result without a record in byte order",
       R"({"functionResponse":{"name":"bare","response":{"alpha":2,"zeta":1}}})"},
  };
  // Both modes are run, since the order must hold in the request for a streamed call as well as
  // for a plain one. A new server per round keeps the recorded request at index 0.
  for (bool stream : {false, true}) {
    ScriptedServer srv;
    const std::string answer =
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},"finishReason":"STOP"}]})";
    srv.enqueue(stream ? Reply::sse({answer}) : Reply::json(200, answer));
    auto m = make(srv);
    ASSERT_TRUE(m);
    auto r = genai::collect(*m, Context(), req, stream);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The raw text is searched and not parsed, because parsing into json would sort the keys and
    // hide a wrong order.
    const std::string body = srv.requests().at(0).body;
    for (const auto& c : cases) EXPECT_NE(body.find(c.want), std::string::npos) << c.name << "\n" << body;
  }
}

// Inline data in an answer is decoded into raw bytes, next to a text part whose place in the list
// is kept.
TEST(Gemini, ImagesOutAsInlineData) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Drawn:"},)"
                               R"({"inlineData":{"mimeType":"image/png","data":"iVBORw=="}}]}}]})"));
  auto m = make(srv);
  ASSERT_TRUE(m);
  auto r = genai::collect(*m, Context(), weather_request(), false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& parts = r->final_response->content->parts;
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[1].inline_data);
  EXPECT_EQ(parts[1].inline_data->mime_type, "image/png");
  // "iVBORw==" decodes to the four bytes 89 50 4E 47. The hex escape ends before "P" because that
  // is not a hex digit.
  EXPECT_EQ(parts[1].inline_data->data, std::string("\x89PNG"));
}

// Three ways to get no usable answer, on one server. An HTTP error status and an error object
// inside a stream make the call itself fail, while a blocked prompt is a successful call whose
// response carries an error code.
TEST(Gemini, ErrorsAndBlocks) {
  ScriptedServer srv;
  srv.enqueue(Reply::json(400, R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})"));
  srv.enqueue(Reply::sse({R"({"candidates":[{"content":{"parts":[{"text":"par"}]}}]})",
                          R"({"error":{"code":503,"message":"The model is overloaded."}})"}));
  srv.enqueue(Reply::json(200, R"({"promptFeedback":{"blockReason":"SAFETY","blockReasonMessage":"blocked"}})"));
  auto m = make(srv);
  ASSERT_TRUE(m);
  auto e = genai::collect(*m, Context(), weather_request(), false);
  ASSERT_FALSE(e.ok());
  // The message is made of the provider, the status with its reason phrase, and the reply's body
  // as received.
  EXPECT_EQ(e.error().message(),
            R"(gemini 400 Bad Request: {"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})");
  EXPECT_EQ(srv.request_count(), 1u) << "no retries here";
  // The text "par" arrives before the error event, yet the call as a whole must fail rather than
  // return the part received so far.
  auto s = genai::collect(*m, Context(), weather_request(), true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "gemini stream error: The model is overloaded.");
  // A blocked prompt has no candidates, so content must be unset and not merely empty. The block
  // reason becomes the code and its message the text.
  auto b = genai::collect(*m, Context(), weather_request(), false);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->final_response->error_code, "SAFETY");
  EXPECT_EQ(b->final_response->error_message, "blocked");
  EXPECT_FALSE(b->final_response->content);
}

// Wraps `parts`, the text of a JSON array, in an answer with one candidate. An empty `finish`
// leaves the key out, as in a stream's earlier chunks: cand("[]", "STOP") ends in
// "parts":[]},"finishReason":"STOP"}]}. Nothing is escaped, so both arguments must already be
// valid inside JSON.
std::string cand(const std::string& parts, const std::string& finish = "") {
  std::string c = R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}";
  if (!finish.empty()) c += R"(,"finishReason":")" + finish + R"(")";
  return c + "}]}";
}

// Answers as the endpoint, gateways and proxies send them, each with what
// the model must make of it; the same request time limit and stall guard
// as the other providers.
TEST(GeminiAnswers, EndpointAndProxyBehaviour) {
  using llm::testing::AnswerCase;
  using namespace std::chrono_literals;
  // The call is complete JSON though its argument stops at "sy", so parsing alone cannot tell that
  // it was cut; only the finish reason can. The plain case below drops the leading "[" with
  // substr(1) to append this call to a list that already has a text part.
  const std::string cut_call = R"([{"functionCall":{"name":"route_to_squad","args":{"squad":"sy"}}}])";

  // A case wants either an error, when the exchange failed, or parts with a code and message, when
  // an answer came but ended early. For MAX_TOKENS and SAFETY the text is kept, while the tool
  // call is left out of the parts and named in the message. The stall case holds the stream for
  // 120s against a 300ms guard, so only the guard can end it soon. In the ordering case the signed
  // "First " stays alone, "second" and "." join, and the partial text leaves out the thought.
  std::vector<AnswerCase> cases = {
      {.name = "a stream that goes silent is cut by the stall guard",
       .replies = {Reply::sse({cand(R"([{"text":"started"}])")}).stall_after(120s)},
       .stall_timeout = "300ms",
       .want_error = "The session has been running for too long without an update (no response for 300ms). "
                     "Please try again.",
       .want_partial_text = "started"},
      {.name = "bare carriage returns end the lines",
       .replies = {Reply::stream({"data: " + cand(R"([{"text":"carriage"}])") +
                                  "\r\rdata:" + cand(R"([{"text":" returns"}])", "STOP") + "\r\r"})},
       .want_parts = {R"(text "carriage returns")"}},
      {.name = "parts stay in the order they arrived",
       .replies = {Reply::sse({cand(R"([{"text":"Plan","thought":true}])"),
                               cand(R"([{"text":"First ","thoughtSignature":"c2ln"}])"), cand(R"([{"text":"second"}])"),
                               cand(R"([{"text":"."}])", "STOP")})},
       .want_parts = {R"(text "Plan" thought)", R"(text "First " signed)", R"(text "second.")"},
       .want_partial_text = "First second."},
      {.name = "output limit in the middle of a tool call",
       .replies = {Reply::sse({cand(R"([{"text":"Routing."}])"), cand(cut_call, "MAX_TOKENS")})},
       .want_parts = {R"(text "Routing.")"},
       .want_code = "MAX_TOKENS",
       .want_message = "gemini: the model's output was truncated at the output token limit (finish reason "
                       "\"MAX_TOKENS\"); tool call \"route_to_squad\" was not run"},
      {.name = "output limit with a tool call, plain answer",
       .replies = {Reply::json(200, cand(R"([{"text":"Routing."},)" + cut_call.substr(1), "MAX_TOKENS"))},
       .stream = false,
       .want_parts = {R"(text "Routing.")"},
       .want_code = "MAX_TOKENS",
       .want_message = "gemini: the model's output was truncated at the output token limit (finish reason "
                       "\"MAX_TOKENS\"); tool call \"route_to_squad\" was not run"},
      {.name = "a safety stop in the middle of a tool call",
       .replies = {Reply::sse({cand(R"([{"text":"Sure"}])"), cand(cut_call, "SAFETY")})},
       .want_parts = {R"(text "Sure")"},
       .want_code = "SAFETY",
       .want_message = "gemini: the model's output was stopped by a content filter (finish reason \"SAFETY\"); "
                       "tool call \"route_to_squad\" was not run"},
      {.name = "another early finish with the service's explanation",
       .replies = {Reply::json(200, R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL",)"
                                    R"("finishMessage":"Malformed function call: print(x"}]})")},
       .stream = false,
       .want_code = "MALFORMED_FUNCTION_CALL",
       .want_message = "gemini: the model's output ended early (finish reason \"MALFORMED_FUNCTION_CALL\"): "
                       "Malformed function call: print(x"},
      {.name = "an error object with a success status",
       .replies = {Reply::json(
           200, R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})")},
       .stream = false,
       .want_error = "gemini error: The model is overloaded."},
      {.name = "an error object without a message, with a success status",
       .replies = {Reply::json(200, R"({"error":{"code":500}})")},
       .stream = false,
       .want_error = R"(gemini error: {"code":500})"},
      {.name = "a stream that ends without a finish reason",
       .replies = {Reply::sse({cand(R"([{"text":"Half an ans"}])")})},
       .want_error = "gemini: the stream ended without a finish reason: the answer is incomplete",
       .want_partial_text = "Half an ans"},
  };
  // Turns text pieces into events for the shared cases, with one event per piece and the finish
  // reason on the last only: {"a", "b"} gives two events, and just the second has "STOP". Without
  // it the stream would count as incomplete.
  auto stream = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> chunks;
    for (size_t i = 0; i < pieces.size(); ++i) {
      chunks.push_back("data: " + cand(R"([{"text":")" + pieces[i] + R"("}])", i + 1 == pieces.size() ? "STOP" : "") +
                       "\n\n");
    }
    return chunks;
  };
  // What the shared cases need to know about this provider. `whole` is one finished answer inside
  // a JSON array, not framed as "data:" events, and `path` is the streaming endpoint.
  const llm::testing::AnswerWire wire{.provider = "gemini",
                                      .whole = "[" + cand(R"([{"text":"whole"}])", "STOP") + "]",
                                      .path = "/v1beta/models/gemini-test:streamGenerateContent",
                                      .stream = stream};
  // The shared cases join the same list, so they go through the same check as those written for
  // Gemini.
  for (auto& c : llm::testing::shared_answer_cases(wire)) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    // The base URL is an argument of the callback, so the model can only be built inside it. A
    // failed construction is handed back as null.
    llm::testing::check_answer_case(c, [](const std::string& base) {
      auto m = make_model(Context(), "gemini-test", ClientConfig{.api_key = "g-secret", .base_url = base});
      return m.ok() ? *m : nullptr;
    });
  }
}

TEST(Gemini, ConstructionNeedsKeyAndModel) {
  const char* g = std::getenv("GOOGLE_API_KEY");
  const char* k = std::getenv("GEMINI_API_KEY");
  // The values are copied before the variables are unset, because the pointers from getenv may not
  // stay valid once the environment changes. Later g and k only tell whether a variable was set at
  // all.
  std::string gs = g ? g : "", ks = k ? k : "";
  ::unsetenv("GOOGLE_API_KEY");
  ::unsetenv("GEMINI_API_KEY");
  auto none = make_model(Context(), "m", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "gemini: API key required");
  ::setenv("GEMINI_API_KEY", "second", 1);
  // GOOGLE_API_KEY is still unset here, so success shows that GEMINI_API_KEY is enough on its own.
  EXPECT_TRUE(make_model(Context(), "m", {}).ok());
  // A key is passed in, so the failure can only come from the model name, which is blank but not
  // empty.
  auto blank = make_model(Context(), "  ", {.api_key = "x"});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "gemini: model name required");
  // GOOGLE_API_KEY was only removed, so there is nothing to undo if it was absent before.
  // GEMINI_API_KEY was given a value and must be removed again in that case, or later tests in
  // this process would see "second".
  if (g) ::setenv("GOOGLE_API_KEY", gs.c_str(), 1);
  if (k) {
    ::setenv("GEMINI_API_KEY", ks.c_str(), 1);
  } else {
    ::unsetenv("GEMINI_API_KEY");
  }
}

}  // namespace
}  // namespace ruvak::llm::gemini
