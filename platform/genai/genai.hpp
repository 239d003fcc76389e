// Generative-AI content types and the model interface.
//
// These plain records carry user turns, model answers, tool calls and tool
// results between the front ends, the agent runtime, the model providers and
// the plugins. They hold no behaviour beyond small constructors and lookups.
//
// Argument and result maps of function calls and responses are JSON values
// (nlohmann::json): a null value means "no map", an object an actual map
// (possibly empty). That difference is visible on the wire, so keep it.
//
// The model interface (`Model`) is what every provider implements:
//
//   Status generate(ctx, request, stream, yield)
//
//   - With `stream` set, the model hands `yield` zero or more partial
//     responses (`partial` set, one new piece of text each, never the
//     accumulated text) and then exactly one final response (`turn_complete`
//     set, the whole answer and the usage figures), and returns ok.
//   - Without `stream`, it hands over only the final response.
//   - On failure it returns the error and hands over no final response
//     (partial responses already delivered stay delivered).
//   - When `yield` returns false the model stops at once, hands over nothing
//     more and returns ok: the consumer asked to stop.
//   - `ctx` cancels the call; a cancelled call returns promptly with an error
//     (its kind is Cancelled or DeadlineExceeded when the context caused it).
//   - Implementations are safe for concurrent calls on one object.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::genai {

// Roles of contents. Any other role is accepted and treated by each provider
// as its mapping says (usually as "user").
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleModel = "model";

// Raw bytes with their MIME type (images and other files sent inline).
struct Blob {
  std::string mime_type;
  std::string data;  // raw bytes, not Base64
  std::string display_name;
};

struct FunctionCall {
  std::string id;  // may be empty; providers then use the name
  std::string name;
  nlohmann::json args;  // object, or null for "no argument map"
};

struct FunctionResponse {
  std::string id;  // the call this answers; may be empty
  std::string name;
  nlohmann::json response;  // result map (object), or null for none
};

// One part of a content. Exactly one of text, function_call,
// function_response and inline_data is meant to be used; the providers take
// the first that applies in the order function response, function call,
// inline data, text.
struct Part {
  std::string text;
  bool thought = false;           // text is the model's reasoning, not its answer
  std::string thought_signature;  // opaque bytes some models return with a part
  std::optional<FunctionCall> function_call;
  std::optional<FunctionResponse> function_response;
  std::optional<Blob> inline_data;

  static Part from_text(std::string text);
  static Part from_function_call(std::string name, nlohmann::json args, std::string id = {});
  static Part from_function_response(std::string name, nlohmann::json response, std::string id = {});
  static Part from_bytes(std::string data, std::string mime_type);

  // True for a part that is only text (possibly empty).
  bool is_text() const { return !function_call && !function_response && !inline_data; }
};

struct Content {
  std::string role;
  std::vector<Part> parts;

  static Content user_text(std::string text);
  static Content model_text(std::string text);

  // The text parts (not thoughts) joined without separator.
  std::string text() const;
  // The function calls in order.
  std::vector<const FunctionCall*> function_calls() const;
};

// JSON-schema types, written upper-case on the Gemini wire ("STRING").
enum class Type { Unspecified, String, Number, Integer, Boolean, Array, Object, Null };
// "STRING", "OBJECT", ...; "" for Unspecified.
std::string_view type_name(Type t);

// A schema record for tool parameters and structured output.
struct Schema {
  Type type = Type::Unspecified;
  std::string description;
  std::vector<std::string> enum_values;
  std::string format;
  std::shared_ptr<Schema> items;  // array item schema
  std::map<std::string, Schema> properties;
  std::vector<std::string> required;
  std::vector<Schema> any_of;
  std::optional<double> minimum;
  std::optional<double> maximum;
  // Kept for completeness; the HTTP providers do not send these.
  std::optional<bool> nullable;
  std::string title;
  std::string pattern;
  nlohmann::json default_value;  // null when unset
  nlohmann::json example;        // null when unset
  std::optional<int64_t> min_length, max_length;
  std::optional<int64_t> min_items, max_items;
  std::optional<int64_t> min_properties, max_properties;
  std::vector<std::string> property_ordering;
};

struct FunctionDeclaration {
  std::string name;
  std::string description;
  std::optional<Schema> parameters;       // a schema record, or
  nlohmann::json parameters_json_schema;  // a ready JSON schema (null when none)
  std::optional<Schema> response;
};

struct Tool {
  std::vector<FunctionDeclaration> function_declarations;
};

struct GenerateContentConfig {
  std::optional<Content> system_instruction;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;
  int32_t max_output_tokens = 0;  // 0: unset
  std::vector<std::string> stop_sequences;
  std::optional<int32_t> candidate_count;
  std::optional<int64_t> seed;
  std::string response_mime_type;
  std::optional<Schema> response_schema;
  std::vector<Tool> tools;
};

struct ModalityTokenCount {
  std::string modality;  // "TEXT", "IMAGE", ... or "cache_creation"
  int32_t token_count = 0;
};

struct UsageMetadata {
  int32_t prompt_token_count = 0;
  int32_t candidates_token_count = 0;
  int32_t total_token_count = 0;
  int32_t cached_content_token_count = 0;
  int32_t thoughts_token_count = 0;
  int32_t tool_use_prompt_token_count = 0;
  std::vector<ModalityTokenCount> prompt_tokens_details;
  std::vector<ModalityTokenCount> cache_tokens_details;
  std::vector<ModalityTokenCount> candidates_tokens_details;
};

// What the agent runtime sends to a model.
struct LLMRequest {
  std::string model;  // may be empty: the model's own name applies
  std::vector<Content> contents;
  GenerateContentConfig config;
  // Runnable tools by name, for the runtime's own bookkeeping; providers
  // read only config.tools. The runtime decides what the values hold.
  std::map<std::string, std::any> tools;

  // Every function declaration of config.tools, in order.
  std::vector<const FunctionDeclaration*> function_declarations() const;
};

// Finish reasons as the Gemini wire names them; other providers map theirs
// onto these where they can ("" when unknown).
inline constexpr std::string_view kFinishStop = "STOP";
inline constexpr std::string_view kFinishMaxTokens = "MAX_TOKENS";
inline constexpr std::string_view kFinishSafety = "SAFETY";
inline constexpr std::string_view kFinishOther = "OTHER";

// What a model hands back: partial pieces, then one final response.
struct LLMResponse {
  std::optional<Content> content;
  std::optional<UsageMetadata> usage_metadata;
  bool partial = false;
  bool turn_complete = false;
  bool interrupted = false;
  std::string finish_reason;
  std::string error_code;
  std::string error_message;
  std::map<std::string, std::string> custom_metadata;
};

using YieldFn = std::function<bool(const LLMResponse&)>;

// The interface every model implements; see the contract at the top.
class Model {
 public:
  virtual ~Model() = default;
  virtual std::string name() const = 0;
  virtual Status generate(const Context& ctx, const LLMRequest& req, bool stream, const YieldFn& yield) = 0;
};

using ModelPtr = std::shared_ptr<Model>;

// Runs `m` and gathers what it hands over: partial responses, then the final
// one. Handy for callers that want the whole answer at once and for tests.
struct Collected {
  std::vector<LLMResponse> partials;
  std::optional<LLMResponse> final_response;
};
Result<Collected> collect(Model& m, const Context& ctx, const LLMRequest& req, bool stream);

}  // namespace ruvak::genai
