/*
 * Turns the content records, requests and responses into JSON objects, one overload per record
 * type. The overloads nest: a request converts its contents and config, these convert parts, tools
 * and schemas, and nlohmann::json picks the matching overload for each member, list element or map
 * value. Each starts by assigning an empty object, because a default json is null and a record
 * with nothing set has to come out as {}. Keys are sorted by the library, so the order of the
 * assignments does not show in the output.
 */
#include "platform/genai/json_form.hpp"

#include "base/base64.hpp"

namespace ruvak::genai {

using nlohmann::json;

void to_json(json& j, const Blob& b) {
  j = json::object();
  j["mime_type"] = b.mime_type;
  // JSON strings must be valid UTF-8, which raw bytes need not be, hence the Base64.
  j["data"] = b64::encode(b.data);
  if (!b.display_name.empty()) j["display_name"] = b.display_name;
}

void to_json(json& j, const FunctionCall& c) {
  j = json::object();
  // The id is optional, but name and args are written even when empty, so a reader can count on
  // both keys. Null args come out as null.
  if (!c.id.empty()) j["id"] = c.id;
  j["name"] = c.name;
  j["args"] = c.args;
}

void to_json(json& j, const FunctionResponse& r) {
  j = json::object();
  if (!r.id.empty()) j["id"] = r.id;
  j["name"] = r.name;
  j["response"] = r.response;
}

// Each kind of payload is tested on its own, so the key that is present tells a reader what the
// part holds.
void to_json(json& j, const Part& p) {
  j = json::object();
  if (p.function_response) j["function_response"] = *p.function_response;
  if (p.function_call) j["function_call"] = *p.function_call;
  if (p.inline_data) j["inline_data"] = *p.inline_data;
  // An empty text is still written for a text part, otherwise the part would come out as {} and
  // its kind would be lost. For other parts the key appears only if there is text.
  if (!p.text.empty() || p.is_text()) j["text"] = p.text;
  if (p.thought) j["thought"] = true;
  if (!p.thought_signature.empty()) j["thought_signature"] = b64::encode(p.thought_signature);
}

void to_json(json& j, const Content& c) {
  j = json::object();
  j["role"] = c.role;
  j["parts"] = c.parts;
}

// Calls itself for items, properties and any_of, so the schema must be a finite tree: one that
// leads back to itself through items would never finish.
void to_json(json& j, const Schema& s) {
  j = json::object();
  // The type is written by its name, such as "OBJECT", and not as the enum's number.
  if (s.type != Type::Unspecified) j["type"] = std::string(type_name(s.type));
  if (!s.description.empty()) j["description"] = s.description;
  if (!s.enum_values.empty()) j["enum"] = s.enum_values;
  if (!s.format.empty()) j["format"] = s.format;
  if (s.items) j["items"] = *s.items;
  if (!s.properties.empty()) j["properties"] = s.properties;
  if (!s.required.empty()) j["required"] = s.required;
  if (!s.any_of.empty()) j["any_of"] = s.any_of;
  // The test is whether a bound is set, not whether it is nonzero, so a minimum of 0 is written.
  // The other bounds and nullable work alike: a nullable set to false is written too.
  if (s.minimum) j["minimum"] = *s.minimum;
  if (s.maximum) j["maximum"] = *s.maximum;
  if (s.nullable) j["nullable"] = *s.nullable;
  if (!s.title.empty()) j["title"] = s.title;
  if (!s.pattern.empty()) j["pattern"] = s.pattern;
  // Null stands for "no default", so a default that is itself null cannot be expressed here. The
  // same goes for the example.
  if (!s.default_value.is_null()) j["default"] = s.default_value;
  if (!s.example.is_null()) j["example"] = s.example;
  if (s.min_length) j["min_length"] = *s.min_length;
  if (s.max_length) j["max_length"] = *s.max_length;
  if (s.min_items) j["min_items"] = *s.min_items;
  if (s.max_items) j["max_items"] = *s.max_items;
  if (s.min_properties) j["min_properties"] = *s.min_properties;
  if (s.max_properties) j["max_properties"] = *s.max_properties;
  if (!s.property_ordering.empty()) j["property_ordering"] = s.property_ordering;
}

void to_json(json& j, const FunctionDeclaration& d) {
  j = json::object();
  j["name"] = d.name;
  if (!d.description.empty()) j["description"] = d.description;
  if (d.parameters) j["parameters"] = *d.parameters;
  // Independent of parameters: if both forms are set, both are written.
  if (!d.parameters_json_schema.is_null()) j["parameters_json_schema"] = d.parameters_json_schema;
  if (d.response) j["response"] = *d.response;
}

void to_json(json& j, const Tool& t) {
  j = json::object();
  j["function_declarations"] = t.function_declarations;
}

void to_json(json& j, const GenerateContentConfig& c) {
  j = json::object();
  if (c.system_instruction) j["system_instruction"] = *c.system_instruction;
  // A temperature that is set to 0 is written, since only an unset one is left out.
  if (c.temperature) j["temperature"] = *c.temperature;
  if (c.top_p) j["top_p"] = *c.top_p;
  if (c.top_k) j["top_k"] = *c.top_k;
  // Here 0 itself means "not set", unlike the optional settings around it.
  if (c.max_output_tokens != 0) j["max_output_tokens"] = c.max_output_tokens;
  if (!c.stop_sequences.empty()) j["stop_sequences"] = c.stop_sequences;
  if (c.candidate_count) j["candidate_count"] = *c.candidate_count;
  if (c.seed) j["seed"] = *c.seed;
  if (!c.response_mime_type.empty()) j["response_mime_type"] = c.response_mime_type;
  if (c.response_schema) j["response_schema"] = *c.response_schema;
  if (!c.tools.empty()) j["tools"] = c.tools;
}

void to_json(json& j, const ModalityTokenCount& m) {
  j = json::object();
  j["modality"] = m.modality;
  j["token_count"] = m.token_count;
}

// The three main counts are written even when 0. The others are left out at 0, so a reader has to
// take a missing key as zero.
void to_json(json& j, const UsageMetadata& u) {
  j = json::object();
  j["prompt_token_count"] = u.prompt_token_count;
  j["candidates_token_count"] = u.candidates_token_count;
  j["total_token_count"] = u.total_token_count;
  if (u.cached_content_token_count) j["cached_content_token_count"] = u.cached_content_token_count;
  if (u.thoughts_token_count) j["thoughts_token_count"] = u.thoughts_token_count;
  if (u.tool_use_prompt_token_count) j["tool_use_prompt_token_count"] = u.tool_use_prompt_token_count;
  if (!u.prompt_tokens_details.empty()) j["prompt_tokens_details"] = u.prompt_tokens_details;
  if (!u.cache_tokens_details.empty()) j["cache_tokens_details"] = u.cache_tokens_details;
  if (!u.candidates_tokens_details.empty()) j["candidates_tokens_details"] = u.candidates_tokens_details;
}

// contents and config are present even when empty, as [] and {}.
void to_json(json& j, const LLMRequest& r) {
  j = json::object();
  if (!r.model.empty()) j["model"] = r.model;
  j["contents"] = r.contents;
  j["config"] = r.config;
}

// Flags appear only when true, so a missing key reads as false and a default response becomes {}.
void to_json(json& j, const LLMResponse& r) {
  j = json::object();
  if (r.content) j["content"] = *r.content;
  if (r.usage_metadata) j["usage_metadata"] = *r.usage_metadata;
  if (r.partial) j["partial"] = true;
  if (r.turn_complete) j["turn_complete"] = true;
  if (r.interrupted) j["interrupted"] = true;
  if (!r.finish_reason.empty()) j["finish_reason"] = r.finish_reason;
  if (!r.error_code.empty()) j["error_code"] = r.error_code;
  if (!r.error_message.empty()) j["error_message"] = r.error_message;
  if (!r.custom_metadata.empty()) j["custom_metadata"] = r.custom_metadata;
}

}  // namespace ruvak::genai
