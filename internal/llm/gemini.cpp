/*
 * Talks to the Gemini API: turns an LLMRequest into request JSON and the JSON answers back into
 * LLMResponse records. GeminiModel::generate writes the body with request_to_json, then either
 * decodes one whole answer or lets a GeminiStream read server-sent events. Both ways decode answer
 * objects with response_from_json and pass the finish reason through settle. The stream parser
 * hands on visible text as partial responses while it gathers parts, usage and finish reason, from
 * which final_response makes the complete answer. make_model settles key, address and version
 * before a model exists.
 */
#include "internal/llm/gemini.hpp"
#include "internal/llm/wire.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "internal/llm/answer.hpp"
#include "internal/llm/convert.hpp"
#include "internal/llm/http_provider.hpp"
#include "internal/llm/retry.hpp"
#include "internal/llm/stall.hpp"
#include "internal/llm/streamed.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm::gemini {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Absent, null and "not an object" all give nullptr, so callers can chain lookups on unchecked
// JSON. The pointer refers into j and lives no longer than it.
const json* field(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value of another type reads as "", the same as an absent one.
std::string field_str(const json& j, std::string_view key) {
  const json* v = field(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A count as a 32-bit integer, held at its bounds: counts arrive as numbers
// of any size or as decimal texts.
int32_t field_i32(const json& j, std::string_view key) {
  const json* v = field(j, key);
  if (!v) return 0;
  // Unsigned values come first because nlohmann also reports them as integers: read as int64_t,
  // 18446744073709551615 would turn into -1 instead of being held at 2147483647.
  if (v->is_number_unsigned()) return static_cast<int32_t>(std::min<uint64_t>(v->get<uint64_t>(), INT32_MAX));
  if (v->is_number_integer()) return static_cast<int32_t>(std::clamp<int64_t>(v->get<int64_t>(), INT32_MIN, INT32_MAX));
  if (v->is_number()) {
    double d = v->get<double>();
    // The bounds are checked before the cast, since converting an out-of-range double to an
    // integer is undefined. 1e12 gives 2147483647 and 3.9 gives 3.
    if (!(d < INT32_MAX)) return INT32_MAX;
    if (!(d > INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  // Text that does not start with a number counts as 0.
  if (v->is_string()) {
    // strtoll holds an out-of-range text at its bounds.
    long long n = std::strtoll(v->get<std::string>().c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
  }
  return 0;
}

// The declared parameters of the request's tool of that name; null when the
// tool is not offered or has no parameter record.
const genai::Schema* declared_parameters(const genai::LLMRequest& req, std::string_view tool) {
  // The result points into req, so it is valid only while the request is unchanged.
  for (const auto* d : req.function_declarations()) {
    if (d && d->name == tool && d->parameters) return &*d->parameters;
  }
  return nullptr;
}

// Parts are ordered JSON: a tool result's keys and a call's arguments reach
// the model in the order their tool declares them, not sorted.
ordered_json part_to_json(const genai::Part& p, const genai::LLMRequest& req) {
  ordered_json out = ordered_json::object();
  // A part is written as one kind only, the first that is set in this order; whatever is none of
  // the first three goes out as text, even when empty.
  if (p.function_response) {
    const auto& fr = *p.function_response;
    out["functionResponse"] = ordered_json{
        {"name", fr.name},
        {"response", fr.response.is_object() ? in_declared_order(fr.response, declared_response(req, fr.name))
                                             : ordered_json::object()}};
  } else if (p.function_call) {
    const auto& fc = *p.function_call;
    ordered_json call{{"name", fc.name}};
    // Arguments that are not an object are left out rather than replaced by {}.
    if (fc.args.is_object()) call["args"] = in_declared_order(fc.args, declared_parameters(req, fc.name));
    out["functionCall"] = std::move(call);
  } else if (p.inline_data) {
    out["inlineData"] =
        ordered_json{{"mimeType", p.inline_data->mime_type}, {"data", b64::encode(p.inline_data->data)}};
  } else {
    out["text"] = p.text;
  }
  // These two marks stand beside the kind, so a function call can carry a signature as well as a
  // text can.
  if (p.thought) out["thought"] = true;
  if (!p.thought_signature.empty()) out["thoughtSignature"] = b64::encode(p.thought_signature);
  return out;
}

ordered_json content_to_json(const genai::Content& c, bool with_role, const genai::LLMRequest& req) {
  ordered_json parts = ordered_json::array();
  for (const auto& p : c.parts) parts.push_back(part_to_json(p, req));
  ordered_json out{{"parts", std::move(parts)}};
  // Roles are reduced to two: "assistant" becomes "model", and any other role, such as "tool" or
  // an empty one, becomes "user". The system instruction is written without a role.
  if (with_role) out["role"] = (c.role == "model" || c.role == "assistant") ? "model" : "user";
  return out;
}

std::vector<genai::ModalityTokenCount> modality_counts(const json* list) {
  std::vector<genai::ModalityTokenCount> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) out.push_back({field_str(e, "modality"), field_i32(e, "tokenCount")});
  return out;
}

// The reverse of part_to_json, with the same choice of one kind, but calls come first here.
// Missing or malformed arguments become {}, while a missing response stays null.
genai::Part part_from_json(const json& p) {
  genai::Part out;
  if (const json* fc = field(p, "functionCall")) {
    const json* args = field(*fc, "args");
    out.function_call = genai::FunctionCall{field_str(*fc, "id"), field_str(*fc, "name"),
                                            args && args->is_object() ? *args : json::object()};
  } else if (const json* fr = field(p, "functionResponse")) {
    const json* resp = field(*fr, "response");
    out.function_response =
        genai::FunctionResponse{field_str(*fr, "id"), field_str(*fr, "name"), resp ? *resp : json(nullptr)};
  } else if (const json* blob = field(p, "inlineData")) {
    auto data = b64::decode(field_str(*blob, "data"));
    out.inline_data = genai::Blob{field_str(*blob, "mimeType"), data.ok() ? *data : std::string(), {}};
  } else {
    out.text = field_str(p, "text");
  }
  if (const json* t = field(p, "thought"); t && t->is_boolean()) out.thought = t->get<bool>();
  if (std::string sig = field_str(p, "thoughtSignature"); !sig.empty()) {
    auto raw = b64::decode(sig);
    // A signature that does not decode is kept as it was received.
    out.thought_signature = raw.ok() ? *raw : sig;
  }
  return out;
}

std::string model_path(const std::string& model) {
  // A name without a slash gets the prefix: "abc" becomes "models/abc", while "tunedModels/abc"
  // stays as it is.
  if (model.rfind("models/", 0) == 0 || model.find('/') != std::string::npos) return model;
  return "models/" + model;
}

Finish finish_of(const json& answer) {
  const json* cands = field(answer, "candidates");
  // Only the first candidate is looked at, as in response_from_json; without one, both texts are
  // empty.
  if (!cands || !cands->is_array() || cands->empty()) return {};
  return Finish{field_str(cands->front(), "finishReason"), field_str(cands->front(), "finishMessage")};
}

void settle(genai::LLMResponse& r, const Finish& f) {
  // The unspecified reason is treated as no reason, but settle_finish gets the raw text as well.
  std::string reason = f.reason == "FINISH_REASON_UNSPECIFIED" ? std::string() : f.reason;
  settle_finish(r, "gemini", reason, f.reason, f.message);
}

}  // namespace

bool GeminiStream::feed(std::string_view bytes) {
  // Once the receiver has declined or an error is recorded, no further bytes are read.
  if (declined_ || error_) return false;
  return lines_.feed(bytes, [this](std::string_view line) { return handle_line(line); });
}

void GeminiStream::finish() {
  if (declined_ || error_) return;
  // The last line may come without a line end. Handling it can set error_, declined_ or the finish
  // reason, so the check below has to come after it.
  lines_.finish([this](std::string_view line) { return handle_line(line); });
  // An answer that broke off must not pass as complete. A blocked prompt has no finish reason but
  // does have a block code, so it is exempt, and so is a stream in which no answer object was
  // recognised.
  if (!declined_ && !error_ && recognised_ && finish_.reason.empty() && blocked_code_.empty()) {
    error_ = Error("gemini: the stream ended without a finish reason: the answer is incomplete");
  }
}

genai::LLMResponse GeminiStream::final_response() const {
  genai::LLMResponse r;
  r.turn_complete = true;
  r.content = genai::Content{std::string(genai::kRoleModel), parts_};
  r.usage_metadata = usage_;
  r.error_code = blocked_code_;
  r.error_message = blocked_message_;
  // Called last, when content, usage and the block code are already in the response it receives.
  settle(r, finish_);
  return r;
}

bool GeminiStream::handle_line(std::string_view line) {
  auto data = sse_field(line, "data");
  // Event lines without a data field, as well as data that is not a JSON object, are skipped
  // without ending the stream.
  if (!data) return true;
  auto parsed = parse_answer_json(*data);
  if (!parsed.ok() || !parsed->is_object()) return true;
  if (const json* err = field(*parsed, "error")) {
    // The error may be a plain string or an object with a "message"; when neither gives a text,
    // the whole error value is shown as JSON.
    std::string msg = err->is_string() ? err->get<std::string>() : field_str(*err, "message");
    error_ = Error("gemini stream error: " + (msg.empty() ? ruvak::json::dump(*err) : msg));
    return false;
  }
  // Objects with none of these fields are passed over and leave recognised_ as it was, so they
  // alone do not make finish demand a finish reason.
  if (!field(*parsed, "candidates") && !field(*parsed, "usageMetadata") && !field(*parsed, "promptFeedback")) {
    return true;
  }
  recognised_ = true;
  genai::LLMResponse chunk = response_from_json(*parsed);
  // Each newer usage record replaces the one before; counts are not added up.
  if (chunk.usage_metadata) usage_ = chunk.usage_metadata;
  // Only a non-empty reason is taken over, so a later chunk that carries just usage does not wipe
  // it out.
  if (Finish f = finish_of(*parsed); !f.reason.empty()) finish_ = std::move(f);
  if (!chunk.error_code.empty()) {
    blocked_code_ = chunk.error_code;
    blocked_message_ = chunk.error_message;
  }
  if (!chunk.content) return true;
  for (auto& p : chunk.content->parts) {
    // Only visible text is passed on at once. Thoughts, function calls and data are kept for the
    // final response, which also repeats the text.
    if (p.is_text() && !p.thought && !p.text.empty()) {
      genai::LLMResponse partial;
      partial.partial = true;
      partial.content = genai::Content{std::string(genai::kRoleModel), {genai::Part::from_text(p.text)}};
      if (!yield_(partial)) {
        declined_ = true;
        return false;
      }
    }
    // Comes after the yield because it moves the part away; a text the receiver declined is
    // therefore not collected.
    add_part(std::move(p));
  }
  return true;
}

// Joins streamed text pieces, so that "Hel" and "lo" end up as one part. Pieces are joined only if
// both are thoughts or both are not, and neither has a signature: a signature stays with exactly
// the part it came with. After "a", a signed "b" and "c", three parts remain.
void GeminiStream::add_part(genai::Part p) {
  if (p.is_text()) {
    // An empty text is dropped unless it carries a signature, which would be lost with it.
    if (p.text.empty() && p.thought_signature.empty()) return;
    if (!parts_.empty() && p.thought_signature.empty()) {
      genai::Part& last = parts_.back();
      if (last.is_text() && last.thought == p.thought && last.thought_signature.empty()) {
        last.text += p.text;
        return;
      }
    }
  }
  parts_.push_back(std::move(p));
}

namespace {

class GeminiModel : public genai::Model {
 public:
  // Members are initialised in the order they are declared: timeout_ reads cfg_ and client_ needs
  // timeout_, so that order must stay. A timeout in the configuration goes before the general one.
  GeminiModel(std::string model, ClientConfig cfg)
      : model_(std::move(model)),
        cfg_(std::move(cfg)),
        timeout_(cfg_.timeout.value_or(http_client_timeout())),
        client_(make_http_client(timeout_)) {}

  std::string name() const override { return model_; }

  Status generate(const Context& ctx, const genai::LLMRequest& req, bool stream, const genai::YieldFn& yield) override {
    // A model named in the request overrides the one this object was made for.
    std::string model = req.model.empty() ? model_ : req.model;
    auto [exchange, cancel] = with_cancel(ctx);
    // Holds the exchange's cancel handle for the rest of the function, through each of the returns
    // below.
    CancelGuard end_exchange(cancel);

    http::Request hr;
    hr.method = "POST";
    // With version "v1beta" and model "abc" the path is v1beta/models/abc:generateContent. The
    // base URL has no trailing slash, as make_model strips it; alt=sse asks for server-sent
    // events.
    hr.url = fmt::format("{}/{}/{}:{}", cfg_.base_url, cfg_.api_version, model_path(model),
                         stream ? "streamGenerateContent?alt=sse" : "generateContent");
    hr.headers.add("Content-Type", "application/json");
    hr.headers.add("x-goog-api-key", cfg_.api_key);
    if (stream) hr.headers.add("Accept", "text/event-stream");
    // Asks for an uncompressed body.
    hr.headers.add("Accept-Encoding", "identity");
    hr.body = ruvak::json::dump(request_to_json(req));
    const ExchangeLimits limits{.provider = "gemini", .time_limit = timeout_, .max_attempts = 1};

    if (!stream) {
      auto res = send_with_retries(ctx, exchange, *client_, std::move(hr), limits);
      if (!res.ok()) return res.error();
      auto answer = parse_answer_json(res->body);
      if (!answer.ok()) return Error::wrap("gemini: decode response", answer.error());
      // A failure sent with a success status (as some gateways do): an
      // "error" and no candidates.
      if (const json* err = answer->is_object() ? field(*answer, "error") : nullptr) {
        const json* cands = field(*answer, "candidates");
        // An error that comes with at least one candidate does not fail the call: the candidate is
        // used.
        if (!cands || !cands->is_array() || cands->empty()) {
          std::string msg = err->is_string() ? err->get<std::string>() : field_str(*err, "message");
          return Error("gemini error: " + (msg.empty() ? ruvak::json::dump(*err) : msg));
        }
      }
      genai::LLMResponse r = response_from_json(*answer);
      r.turn_complete = true;
      settle(r, finish_of(*answer));
      // The whole answer is the only response, so it makes no difference whether the receiver
      // wants more.
      yield(r);
      return {};
    }

    // The parser and send_streamed both get yield: the parser uses it for the partial responses.
    GeminiStream parser(yield);
    return send_streamed(ctx, exchange, cancel, *client_, std::move(hr), limits, parser, yield);
  }

 private:
  std::string model_;
  ClientConfig cfg_;
  Duration timeout_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace

// Writes only what the record sets, recursing through items, properties and alternatives. Unlike
// the shared converter it adds no default type and no "additionalProperties", and it keeps title,
// pattern and the other limits.
json schema_to_json(const genai::Schema& s) {
  json out = json::object();
  if (s.type != genai::Type::Unspecified) out["type"] = std::string(genai::type_name(s.type));
  if (!s.description.empty()) out["description"] = s.description;
  if (!s.enum_values.empty()) out["enum"] = s.enum_values;
  if (!s.format.empty()) out["format"] = s.format;
  if (s.items) out["items"] = schema_to_json(*s.items);
  if (!s.properties.empty()) {
    json props = json::object();
    for (const auto& [name, sub] : s.properties) props[name] = schema_to_json(sub);
    out["properties"] = std::move(props);
  }
  if (!s.required.empty()) out["required"] = s.required;
  if (!s.any_of.empty()) {
    json alts = json::array();
    for (const auto& a : s.any_of) alts.push_back(schema_to_json(a));
    out["anyOf"] = std::move(alts);
  }
  // Tests whether the bound is set, not its value, so a minimum of 0 is written.
  if (s.minimum) out["minimum"] = *s.minimum;
  if (s.maximum) out["maximum"] = *s.maximum;
  if (s.nullable) out["nullable"] = *s.nullable;
  if (!s.title.empty()) out["title"] = s.title;
  if (!s.pattern.empty()) out["pattern"] = s.pattern;
  if (!s.default_value.is_null()) out["default"] = s.default_value;
  if (!s.example.is_null()) out["example"] = s.example;
  auto int64_field = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) out[key] = std::to_string(*v);  // 64-bit integers travel as strings
  };
  int64_field("minLength", s.min_length);
  int64_field("maxLength", s.max_length);
  int64_field("minItems", s.min_items);
  int64_field("maxItems", s.max_items);
  int64_field("minProperties", s.min_properties);
  int64_field("maxProperties", s.max_properties);
  // Needed to carry the declared order, because the sorted "properties" object above loses it.
  if (!s.property_ordering.empty()) out["propertyOrdering"] = s.property_ordering;
  return out;
}

ordered_json request_to_json(const genai::LLMRequest& req) {
  ordered_json out = ordered_json::object();
  ordered_json contents = ordered_json::array();
  for (const auto& c : req.contents) contents.push_back(content_to_json(c, true, req));
  // Written even when there are no contents, as an empty list.
  out["contents"] = std::move(contents);
  const auto& cfg = req.config;
  if (cfg.system_instruction && !cfg.system_instruction->parts.empty()) {
    out["systemInstruction"] = content_to_json(*cfg.system_instruction, false, req);
  }
  // Tools and generation settings are built as sorted JSON and converted afterwards, so their keys
  // stay sorted. Only contents and the system instruction need the declared order.
  json tools = json::array();
  for (const auto& t : cfg.tools) {
    // A tool without function declarations would be an empty entry, so it is left out; if none
    // remains, "tools" is missing altogether.
    if (t.function_declarations.empty()) continue;
    json decls = json::array();
    for (const auto& d : t.function_declarations) {
      json fd{{"name", d.name}};
      if (!d.description.empty()) fd["description"] = d.description;
      // The schema record wins over the ready JSON schema, and each goes under its own key. With
      // neither, the declaration has no parameters field.
      if (d.parameters) {
        fd["parameters"] = schema_to_json(*d.parameters);
      } else if (!d.parameters_json_schema.is_null()) {
        fd["parametersJsonSchema"] = d.parameters_json_schema;
      }
      if (d.response) fd["response"] = schema_to_json(*d.response);
      decls.push_back(std::move(fd));
    }
    tools.push_back(json{{"functionDeclarations", std::move(decls)}});
  }
  if (!tools.empty()) out["tools"] = ordered_json(tools);
  json gc = json::object();
  // Optional settings are sent whenever they are set, so a temperature of 0 goes out.
  // maxOutputTokens is a plain number, where 0 or less means unset.
  if (cfg.temperature) gc["temperature"] = *cfg.temperature;
  if (cfg.top_p) gc["topP"] = *cfg.top_p;
  if (cfg.top_k) gc["topK"] = *cfg.top_k;
  if (cfg.max_output_tokens > 0) gc["maxOutputTokens"] = cfg.max_output_tokens;
  if (!cfg.stop_sequences.empty()) gc["stopSequences"] = cfg.stop_sequences;
  if (cfg.candidate_count) gc["candidateCount"] = *cfg.candidate_count;
  if (cfg.seed) gc["seed"] = *cfg.seed;
  if (!cfg.response_mime_type.empty()) gc["responseMimeType"] = cfg.response_mime_type;
  if (cfg.response_schema) gc["responseSchema"] = schema_to_json(*cfg.response_schema);
  if (!gc.empty()) out["generationConfig"] = ordered_json(gc);
  return out;
}

// Decodes a whole answer or one stream chunk alike. It leaves turn_complete and the settling of
// the finish reason to its callers, since a chunk is not the end of a turn.
genai::LLMResponse response_from_json(const json& answer) {
  genai::LLMResponse r;
  if (const json* u = field(answer, "usageMetadata")) {
    genai::UsageMetadata um;
    um.prompt_token_count = field_i32(*u, "promptTokenCount");
    um.candidates_token_count = field_i32(*u, "candidatesTokenCount");
    um.total_token_count = field_i32(*u, "totalTokenCount");
    um.cached_content_token_count = field_i32(*u, "cachedContentTokenCount");
    um.thoughts_token_count = field_i32(*u, "thoughtsTokenCount");
    um.tool_use_prompt_token_count = field_i32(*u, "toolUsePromptTokenCount");
    um.prompt_tokens_details = modality_counts(field(*u, "promptTokensDetails"));
    um.cache_tokens_details = modality_counts(field(*u, "cacheTokensDetails"));
    um.candidates_tokens_details = modality_counts(field(*u, "candidatesTokensDetails"));
    r.usage_metadata = std::move(um);
  }
  const json* cands = field(answer, "candidates");
  if (!cands || !cands->is_array() || cands->empty()) {
    // Prompt feedback is read only when there is no candidate; its block reason then becomes the
    // error code. Usage read above is still returned.
    if (const json* fb = field(answer, "promptFeedback")) {
      r.error_code = field_str(*fb, "blockReason");
      r.error_message = field_str(*fb, "blockReasonMessage");
    }
    return r;
  }
  const json& cand = cands->front();
  r.finish_reason = field_str(cand, "finishReason");
  if (const json* c = field(cand, "content")) {
    genai::Content content;
    content.role = field_str(*c, "role");
    // Content without a role counts as the model's.
    if (content.role.empty()) content.role = std::string(genai::kRoleModel);
    if (const json* parts = field(*c, "parts"); parts && parts->is_array()) {
      for (const auto& p : *parts) content.parts.push_back(part_from_json(p));
    }
    r.content = std::move(content);
  }
  return r;
}

Result<genai::ModelPtr> make_model(const Context&, std::string model, ClientConfig cfg) {
  model = std::string(str::trim_space(model));
  if (model.empty()) return Error("gemini: model name required");
  // The configured key goes first, then GOOGLE_API_KEY, then GEMINI_API_KEY; with none of them no
  // model is made.
  if (cfg.api_key.empty()) cfg.api_key = env::lookup_trimmed("GOOGLE_API_KEY");
  if (cfg.api_key.empty()) cfg.api_key = env::lookup_trimmed("GEMINI_API_KEY");
  if (cfg.api_key.empty()) return Error("gemini: API key required");
  secrets::add(cfg.api_key);
  if (cfg.base_url.empty()) cfg.base_url = env::lookup_trimmed("GOOGLE_GEMINI_BASE_URL");
  if (cfg.base_url.empty()) cfg.base_url = std::string(kDefaultBaseURL);
  // Done after all three sources have been tried, so that an address from any of them can be
  // joined with "/" without doubling it.
  cfg.base_url = strip_trailing_slashes(std::move(cfg.base_url));
  if (cfg.api_version.empty()) cfg.api_version = "v1beta";
  return genai::ModelPtr(std::make_shared<GeminiModel>(std::move(model), std::move(cfg)));
}

}  // namespace ruvak::llm::gemini
