/*
 * Checks the JSON forms by converting a filled response and a filled request and comparing each
 * with a literal document. The comparison is between parsed values, so key order and spacing do
 * not matter, but an extra or a missing key fails the test. That also covers the rule that unset
 * fields are left out.
 */
#include "platform/genai/json_form.hpp"

#include <gtest/gtest.h>

namespace ruvak::genai {
namespace {

using nlohmann::json;

TEST(JsonForm, ResponseWithTextCallsUsageAndFlags) {
  LLMResponse r;
  Content c = Content::model_text("hi");
  // The nested braces make a JSON object, {"path": "a"}, because the library reads a list of pairs
  // that start with a string that way.
  c.parts.push_back(Part::from_function_call("Read", {{"path", "a"}}, "c1"));
  // The length is given because the bytes are binary. Four bytes encode to eight Base64
  // characters, the last two being padding.
  c.parts.push_back(Part::from_bytes(std::string("\x89PNG", 4), "image/png"));
  r.content = c;
  UsageMetadata u;
  u.prompt_token_count = 3;
  u.candidates_token_count = 2;
  u.total_token_count = 5;
  r.usage_metadata = u;
  r.turn_complete = true;
  r.finish_reason = "STOP";
  json j = r;
  EXPECT_EQ(j, json::parse(R"({
    "content": {"role": "model", "parts": [
      {"text": "hi"},
      {"function_call": {"id": "c1", "name": "Read", "args": {"path": "a"}}},
      {"inline_data": {"mime_type": "image/png", "data": "iVBORw=="}}]},
    "usage_metadata": {"prompt_token_count": 3, "candidates_token_count": 2, "total_token_count": 5},
    "turn_complete": true, "finish_reason": "STOP"})"));
  // A response with nothing set must be an empty object and not null.
  EXPECT_EQ(json(LLMResponse{}), json::object());
}

TEST(JsonForm, RequestWithInstructionDeclarationsAndResults) {
  LLMRequest req;
  req.model = "m";
  req.contents.push_back(Content::user_text("go"));
  Content res;
  res.role = "user";
  res.parts.push_back(Part::from_function_response("Read", {{"output", "x"}}, "c1"));
  req.contents.push_back(res);
  // The empty role is expected in the output below, since a content's role is written whatever it
  // holds.
  req.config.system_instruction = Content{"", {Part::from_text("be brief")}};
  FunctionDeclaration d;
  d.name = "Read";
  Schema p;
  p.type = Type::Object;
  Schema path;
  path.type = Type::String;
  path.description = "file";
  p.properties["path"] = path;
  p.required = {"path"};
  // The schema is copied in once it is complete; later changes to p would not reach the
  // declaration.
  d.parameters = p;
  req.config.tools.push_back(Tool{{d}});
  req.tools["Read"] = 1;  // bookkeeping is not written
  json j = req;
  EXPECT_EQ(j, json::parse(R"({
    "model": "m",
    "contents": [{"role": "user", "parts": [{"text": "go"}]},
                 {"role": "user", "parts": [{"function_response": {"id": "c1", "name": "Read", "response": {"output": "x"}}}]}],
    "config": {"system_instruction": {"role": "", "parts": [{"text": "be brief"}]},
               "tools": [{"function_declarations": [{"name": "Read", "parameters": {
                 "type": "OBJECT", "properties": {"path": {"type": "STRING", "description": "file"}},
                 "required": ["path"]}}]}]}})"));
}

}  // namespace
}  // namespace ruvak::genai
