/*
 * Maps genai requests to the Anthropic Messages API and its answers back. generate encodes the
 * body and hands send_exchange two readers: AnthropicStream for an event stream, and a lambda
 * around anthropic_from_response for one JSON object. In the stream, feed and finish pass lines
 * through handle_line to handle_event, which gathers blocks, token counts and the stop reason in
 * members. final_response builds the answer from those members, so it belongs after finish. Both
 * readers share anthropic_usage and settle_finish, which keeps counts and cut-off answers alike in
 * the two modes.
 */
#include "internal/llm/anthropic.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/llm/answer.hpp"
#include "internal/llm/retry.hpp"
#include "internal/llm/stall.hpp"
#include "internal/llm/streamed.hpp"
#include "internal/llm/wire.hpp"

namespace ruvak::llm {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A sum of token counts, held at the bounds of a 32-bit count: each figure
// comes from the answer and may be anything a 32-bit count can hold.
int32_t clamped_sum(std::initializer_list<int32_t> counts) {
  // Adding in 64 bits cannot overflow for these few counts: 3 + 2147483647 + 2147483647 is
  // 4294967297, which is then held at 2147483647. A 32-bit sum would overflow before the clamp
  // could act.
  int64_t sum = 0;
  for (int32_t c : counts) sum += c;
  return static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string model, std::string api_key, std::string base_url, ProviderOptions opts)
    : HttpProvider(std::move(model), std::move(api_key), std::move(base_url), kDefaultAnthropicBaseURL, opts) {
  opts_.prompt_cache = false;  // this provider sends no cache marks
}

// Turns each content into one message and its parts into blocks, in their order. The branches test
// one kind after another, so a part that holds both a function call and text yields just the call.
ordered_json anthropic_to_messages(const genai::LLMRequest& req) {
  ordered_json out = ordered_json::array();
  for (const auto& c : req.contents) {
    ordered_json blocks = ordered_json::array();
    for (const auto& p : c.parts) {
      if (p.function_response) {
        const auto& fr = *p.function_response;
        ordered_json b;
        b["type"] = "tool_result";
        // A response without an id falls back to the function name, exactly as the tool_use branch
        // below does. The two fallbacks must stay the same, or the result would no longer point at
        // its call.
        b["tool_use_id"] = first_non_empty({fr.id, fr.name});
        std::string text = render_function_response(&fr, declared_response(req, fr.name));
        // An empty result leaves out "content" but keeps the block, because the API expects a
        // result for the tool_use it answers.
        if (!text.empty()) b["content"] = text;
        blocks.push_back(std::move(b));
      } else if (p.function_call) {
        const auto& fc = *p.function_call;
        ordered_json b;
        b["type"] = "tool_use";
        b["id"] = first_non_empty({fc.id, fc.name});
        b["name"] = fc.name;
        // The API rejects a tool_use block without "input": a call without
        // arguments carries an empty object.
        b["input"] = fc.args.is_object() ? ordered_json(fc.args) : ordered_json::object();
        blocks.push_back(std::move(b));
      } else if (p.inline_data) {
        const auto& blob = *p.inline_data;
        ordered_json src;
        src["type"] = "base64";
        src["media_type"] = blob.mime_type;
        src["data"] = b64::encode(blob.data);
        blocks.push_back(ordered_json{{"type", "image"}, {"source", std::move(src)}});
      } else if (!p.text.empty()) {
        blocks.push_back(ordered_json{{"type", "text"}, {"text", p.text}});
      }
    }
    // A content with nothing to send, such as a single empty text, gives no message instead of one
    // with an empty block list.
    if (blocks.empty()) continue;
    // The message list knows two roles, so whatever is not the model's, a "system" content
    // included, goes out as "user".
    std::string role = (c.role == "model" || c.role == "assistant") ? "assistant" : "user";
    out.push_back(ordered_json{{"role", role}, {"content", std::move(blocks)}});
  }
  return out;
}

ordered_json anthropic_to_tools(const genai::LLMRequest& req) {
  ordered_json out = ordered_json::array();
  for (const auto* d : tool_decls(req)) {
    ordered_json t;
    t["name"] = d->name;
    if (!d->description.empty()) t["description"] = d->description;
    t["input_schema"] = ordered_json(tool_params_json(*d));
    out.push_back(std::move(t));
  }
  return out;
}

// The body's fields before the tool list, and those after it.
ordered_json AnthropicProvider::request_head(const genai::LLMRequest& req) const {
  ordered_json head;
  // The model named in the request wins over the provider's own. ordered_json keeps insertion
  // order, so the order of these assignments is the order of the fields sent.
  head["model"] = first_non_empty({req.model, model_});
  std::string sys = system_text_from_req(req);
  if (!sys.empty()) head["system"] = sys;
  head["messages"] = anthropic_to_messages(req);
  return head;
}

ordered_json AnthropicProvider::request_tail(const genai::LLMRequest& req, bool stream) const {
  ordered_json tail;
  const auto& cfg = req.config;
  // The API requires "max_tokens", so it is sent even when the request sets no limit: zero or less
  // becomes 4096. The optional settings below are left out when unset.
  tail["max_tokens"] = cfg.max_output_tokens > 0 ? cfg.max_output_tokens : kAnthropicDefaultMaxTokens;
  if (cfg.temperature) tail["temperature"] = *cfg.temperature;
  if (cfg.top_p) tail["top_p"] = *cfg.top_p;
  if (!cfg.stop_sequences.empty()) tail["stop_sequences"] = cfg.stop_sequences;
  if (stream) tail["stream"] = true;
  return tail;
}

// Writes by hand what anthropic_to_tools builds as JSON. A field added, moved or made optional in
// one must change in the other too, or encode_request and build_request would send different
// bodies.
std::string anthropic_tools_text(const genai::LLMRequest& req) {
  const auto decls = tool_decls(req);
  if (decls.empty()) return {};
  std::string out = "[";
  for (const auto* d : decls) {
    // The text starts as "[", one byte long, so a greater length means a declaration is already
    // written and a comma is due.
    if (out.size() > 1) out.push_back(',');
    out += R"({"name":)";
    out += ruvak::json::quote_string(d->name);
    if (!d->description.empty()) {
      out += R"(,"description":)";
      out += ruvak::json::quote_string(d->description);
    }
    out += R"(,"input_schema":)";
    out += tool_params_text(*d);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

ordered_json AnthropicProvider::build_request(const genai::LLMRequest& req, bool stream) const {
  ordered_json body = request_head(req);
  ordered_json tools = anthropic_to_tools(req);
  if (!tools.empty()) body["tools"] = std::move(tools);
  ordered_json tail = request_tail(req, stream);
  // The tail goes in after the tools, which gives the order head, tools, tail. encode_request
  // joins its texts in that same order.
  for (auto& el : tail.items()) body[el.key()] = std::move(el.value());
  return body;
}

std::string AnthropicProvider::encode_request(const genai::LLMRequest& req, bool stream) const {
  // The text is built inside the callback so that it can be skipped when tool_list_ still holds
  // the text for equal declarations.
  std::string tools = tool_list_.get(tool_decls(req), [&req] { return anthropic_tools_text(req); });
  return object_text_with(request_head(req), "tools", tools, request_tail(req, stream));
}

genai::UsageMetadata anthropic_usage(int32_t input, int32_t output, int32_t cache_read, int32_t cache_creation) {
  genai::UsageMetadata u;
  // The API's input figure leaves out cached tokens, so they are added to get the whole prompt:
  // input 10, cache read 100 and cache creation 50 give 160, and 5 output tokens make a total of
  // 165.
  u.prompt_token_count = clamped_sum({input, cache_read, cache_creation});
  u.candidates_token_count = output;
  u.total_token_count = clamped_sum({input, cache_read, cache_creation, output});
  u.cached_content_token_count = cache_read;
  if (cache_creation > 0) u.cache_tokens_details.push_back(genai::ModalityTokenCount{"cache_creation", cache_creation});
  return u;
}

std::string anthropic_finish_reason(std::string_view wire) {
  if (wire == "end_turn" || wire == "stop_sequence" || wire == "tool_use") return std::string(genai::kFinishStop);
  if (wire == "max_tokens" || wire == "model_context_window_exceeded") return std::string(genai::kFinishMaxTokens);
  if (wire == "refusal") return std::string(genai::kFinishSafety);
  // An unknown or missing stop reason gives "", which settle_finish lets pass without an error.
  return {};
}

genai::LLMResponse anthropic_from_response(const json& answer) {
  genai::LLMResponse r;
  r.turn_complete = true;
  genai::Content c;
  c.role = std::string(genai::kRoleModel);
  if (const auto* blocks = field(answer, "content"); blocks && blocks->is_array()) {
    // Block types other than "text" and "tool_use", such as "thinking", are skipped. A text block
    // is kept even when its text is empty.
    for (const auto& b : *blocks) {
      std::string type = field_str(b, "type");
      if (type == "text") {
        c.parts.push_back(genai::Part::from_text(field_str(b, "text")));
      } else if (type == "tool_use") {
        const json* input = field(b, "input");
        // An input that is missing or not an object becomes null arguments, so a caller does not
        // meet a string or an array here.
        c.parts.push_back(genai::Part::from_function_call(
            field_str(b, "name"), input && input->is_object() ? *input : json(nullptr), field_str(b, "id")));
      }
    }
  }
  r.content = std::move(c);
  if (const auto* u = field(answer, "usage"); u && u->is_object()) {
    r.usage_metadata =
        anthropic_usage(field_i32(*u, "input_tokens"), field_i32(*u, "output_tokens"),
                        field_i32(*u, "cache_read_input_tokens"), field_i32(*u, "cache_creation_input_tokens"));
  }
  std::string stop = field_str(answer, "stop_reason");
  // This has to follow the assignment of r.content: settle_finish takes the tool calls of a
  // cut-off answer out of it.
  settle_finish(r, "anthropic", anthropic_finish_reason(stop), stop);
  return r;
}

// Returns false once reading should stop, and ignores bytes that come after a declined partial or
// an error. The length check runs before the return because it can set error_ itself.
bool AnthropicStream::feed(std::string_view bytes) {
  if (declined_ || error_) return false;
  bool go = lines_.feed(bytes, [this](std::string_view line) { return handle_line(line); });
  check_line_length();
  return go && !error_;
}

void AnthropicStream::finish() {
  if (declined_ || error_) return;
  lines_.finish([this](std::string_view line) { return handle_line(line); });
  // A stream in which no known event arrived gets no error here; recognised() stays false for it,
  // so the caller can tell it from a broken-off answer.
  if (!declined_ && !error_ && recognised_ && !stopped_) {
    error_ = Error("anthropic: the stream ended before message_stop: the answer is incomplete");
  }
}

void AnthropicStream::check_line_length() {
  // An error already set, such as one the server sent, is kept and not replaced by the length
  // error.
  if (lines_.too_long() && !error_) {
    error_ = Error(fmt::format("anthropic stream: line longer than {} bytes", kAnthropicMaxLine));
  }
}

bool AnthropicStream::handle_line(std::string_view line) {
  if (auto name = sse_field(line, "event")) {
    // The name is held for the data line that follows, so "event:" has to come before "data:".
    // Blank lines and other fields change nothing.
    event_ = std::string(*name);
    return true;
  }
  if (auto data = sse_field(line, "data")) return handle_event(event_, *data);
  return true;
}

bool AnthropicStream::handle_event(const std::string& event, std::string_view data) {
  auto parsed = parse_answer_json(data);
  // Data that does not parse, or is not an object, counts as an empty object. The lookups below
  // then find nothing, and a "message_stop" still ends the answer whatever its data.
  json d = parsed.ok() && parsed->is_object() ? std::move(parsed).value() : json::object();
  if (event == "message_start" || event == "message_delta" || event == "message_stop" ||
      event == "content_block_start" || event == "content_block_delta" || event == "content_block_stop" ||
      event == "ping" || event == "error") {
    recognised_ = true;
  }
  // The type inside the data is checked as well, so an error is caught even if its event name says
  // something else.
  if (event == "error" || field_str(d, "type") == "error") {
    // An error in the middle of the answer (such as an overload): the answer
    // is incomplete, so the call fails with the server's message.
    const json* err = field(d, "error");
    std::string type = err ? field_str(*err, "type") : std::string();
    std::string msg = err ? field_str(*err, "message") : std::string();
    if (msg.empty()) msg = std::string(data);
    error_ = Error(type.empty() ? "anthropic stream error: " + msg
                                : fmt::format("anthropic stream error: {}: {}", type, msg));
    return false;
  }
  if (event == "message_start") {
    const json* msg = field(d, "message");
    const json* u = msg ? field(*msg, "usage") : nullptr;
    if (u) {
      // The input and cache figures come with message_start and the output figure with
      // message_delta, so the usage is complete only after both.
      input_ = field_i32(*u, "input_tokens");
      cache_read_ = field_i32(*u, "cache_read_input_tokens");
      cache_creation_ = field_i32(*u, "cache_creation_input_tokens");
    }
  } else if (event == "message_stop") {
    stopped_ = true;
  } else if (event == "message_delta") {
    if (const json* delta = field(d, "delta")) {
      if (std::string stop = field_str(*delta, "stop_reason"); !stop.empty()) stop_reason_ = stop;
    }
    if (const json* u = field(d, "usage")) {
      int32_t out = field_i32(*u, "output_tokens");
      // The count sent is a running total, so it replaces the earlier one instead of adding to it.
      // Zero or a missing figure leaves the old value.
      if (out > 0) output_ = out;
    }
  } else if (event == "content_block_start") {
    const json* idx = field(d, "index");
    const json* cb = field(d, "content_block");
    int64_t index = idx && idx->is_number_integer() ? idx->get<int64_t>() : 0;
    pending p;
    if (cb) {
      p.type = field_str(*cb, "type");
      p.id = field_str(*cb, "id");
      p.name = field_str(*cb, "name");
    }
    blocks_[index] = std::move(p);
  } else if (event == "content_block_delta") {
    const json* idx = field(d, "index");
    int64_t index = idx && idx->is_number_integer() ? idx->get<int64_t>() : 0;
    auto it = blocks_.find(index);
    // A delta for a block that was not started has no type, id or name to belong to, so it is
    // dropped and reading goes on.
    if (it == blocks_.end()) return true;
    const json* delta = field(d, "delta");
    if (!delta) return true;
    std::string type = field_str(*delta, "type");
    if (type == "text_delta") {
      std::string piece = field_str(*delta, "text");
      // The piece is stored before it is yielded: the partial carries just this piece, the final
      // response the whole text.
      it->second.text += piece;
      genai::LLMResponse r;
      r.partial = true;
      r.content = genai::Content{std::string(genai::kRoleModel), {genai::Part::from_text(piece)}};
      if (!yield_(r)) {
        declined_ = true;
        return false;
      }
    } else if (type == "input_json_delta") {
      // Fragments such as {"pa and th":"a"} are no JSON on their own, so they are joined here and
      // parsed once in final_response.
      it->second.args += field_str(*delta, "partial_json");
    }
  }
  return true;
}

genai::LLMResponse AnthropicStream::final_response() const {
  genai::LLMResponse r;
  r.turn_complete = true;
  genai::Content c;
  c.role = std::string(genai::kRoleModel);
  // The map is sorted by index, so parts come out in block order even when the deltas of several
  // blocks arrived mixed.
  for (const auto& [index, b] : blocks_) {
    if (b.type == "text" && !b.text.empty()) {
      c.parts.push_back(genai::Part::from_text(b.text));
    } else if (b.type == "tool_use") {
      c.parts.push_back(genai::Part::from_function_call(b.name, args_from_json(b.args), b.id));
    }
  }
  r.content = std::move(c);
  // Zero for both input and output is taken to mean that no usage was sent, so the field stays
  // unset.
  if (input_ != 0 || output_ != 0) r.usage_metadata = anthropic_usage(input_, output_, cache_read_, cache_creation_);
  settle_finish(r, "anthropic", anthropic_finish_reason(stop_reason_), stop_reason_);
  return r;
}

Status AnthropicProvider::generate(const Context& ctx, const genai::LLMRequest& req, bool stream,
                                   const genai::YieldFn& yield) {
  // Must come before the body is encoded: the "stream" field and the way the answer is read both
  // depend on it.
  if (opts_.force_non_streaming) stream = false;
  http::Request hr;
  hr.url = base_url_ + "/messages";
  hr.headers.add("x-api-key", api_key_);
  hr.headers.add("anthropic-version", std::string(kAnthropicVersion));
  hr.body = encode_request(req, stream);
  return send_exchange<AnthropicStream>(
      ctx, *client_, std::move(hr), ExchangeLimits{.provider = "anthropic", .time_limit = timeout_}, stream, yield,
      [](const json& answer) -> Result<genai::LLMResponse> {
        if (field_str(answer, "type") == "error") {
          // A failure sent with a success status (as some gateways do).
          const json* err = field(answer, "error");
          std::string type = err ? field_str(*err, "type") : std::string();
          std::string msg = err ? field_str(*err, "message") : std::string();
          if (msg.empty()) msg = ruvak::json::dump(err ? *err : answer);
          return Error(type.empty() ? "anthropic error: " + msg : fmt::format("anthropic error: {}: {}", type, msg));
        }
        return anthropic_from_response(answer);
      });
}

genai::ModelPtr make_anthropic(std::string model, std::string api_key, std::string base_url, ProviderOptions opts) {
  return std::make_shared<AnthropicProvider>(std::move(model), std::move(api_key), std::move(base_url), opts);
}

}  // namespace ruvak::llm
