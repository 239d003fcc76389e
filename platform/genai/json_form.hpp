// JSON forms of the content records and of model requests and responses, as
// event payloads and the event log carry them.
//
// Field names are the records' own (snake_case); fields that hold nothing
// (empty texts and lists, unset options, false flags) are left out. Bytes
// (inline data, thought signatures) are written in Base64. The tool table of
// a request is the runtime's bookkeeping and is not written.
//
// The functions are found by nlohmann::json's conversions, so
// `nlohmann::json j = response;` works.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/genai/genai.hpp"

namespace ruvak::genai {

void to_json(nlohmann::json& j, const Blob& b);
void to_json(nlohmann::json& j, const FunctionCall& c);
void to_json(nlohmann::json& j, const FunctionResponse& r);
void to_json(nlohmann::json& j, const Part& p);
void to_json(nlohmann::json& j, const Content& c);
void to_json(nlohmann::json& j, const Schema& s);
void to_json(nlohmann::json& j, const FunctionDeclaration& d);
void to_json(nlohmann::json& j, const Tool& t);
void to_json(nlohmann::json& j, const GenerateContentConfig& c);
void to_json(nlohmann::json& j, const ModalityTokenCount& m);
void to_json(nlohmann::json& j, const UsageMetadata& u);
void to_json(nlohmann::json& j, const LLMRequest& r);
void to_json(nlohmann::json& j, const LLMResponse& r);

}  // namespace ruvak::genai
