// The tool list's text is kept between the calls of one provider object:
// every body sent must still be the bytes that writing the whole request
// gives, and a tool changed between calls (in place, as a callback or a
// plugin would) must show in the next body.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "internal/llm/anthropic.hpp"
#include "internal/llm/convert.hpp"
#include "internal/llm/llm_test_helpers.hpp"
#include "internal/llm/openai.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::llm {
namespace {

using nlohmann::json;
using testsupport::Reply;
using testsupport::ScriptedServer;

// Two tools: a record with a list of records whose "kind" is an enumeration,
// and one with a ready JSON schema.
genai::LLMRequest tool_list_request() {
  genai::LLMRequest req = testing::user_request("list the <files> & more");
  req.config.system_instruction = genai::Content{"system", {genai::Part::from_text("Be brief.")}};
  genai::FunctionDeclaration edit{"edit", "Edit files"};
  genai::Schema entry;
  entry.type = genai::Type::Object;
  entry.properties["kind"].type = genai::Type::String;
  entry.properties["kind"].enum_values = {"add", "remove"};
  entry.properties["path"].type = genai::Type::String;
  entry.required = {"path"};
  edit.parameters = genai::Schema{};
  edit.parameters->type = genai::Type::Object;
  edit.parameters->properties["edits"].type = genai::Type::Array;
  edit.parameters->properties["edits"].items = std::make_shared<genai::Schema>(entry);
  genai::FunctionDeclaration wait{"wait", "Wait a while"};
  wait.parameters_json_schema =
      json{{"type", "object"}, {"properties", {{"seconds", {{"type", "number"}, {"maximum", 1}}}}}};
  req.config.tools.push_back(genai::Tool{{edit, wait}});
  return req;
}

genai::FunctionDeclaration& tool_decl_at(genai::LLMRequest& req, size_t i) {
  return req.config.tools.at(0).function_declarations.at(i);
}

struct ToolListStep {
  const char* what;
  std::function<void(genai::LLMRequest&)> change;  // applied to the request of the step before
};

// Each step changes the request of the step before in place.
const std::vector<ToolListStep>& tool_list_steps() {
  static const std::vector<ToolListStep> steps = {
      {"first call", [](genai::LLMRequest&) {}},
      {"same request again", [](genai::LLMRequest&) {}},
      {"a later turn of the conversation",
       [](genai::LLMRequest& r) { r.contents.push_back(genai::Content::model_text("done")); }},
      {"description changed", [](genai::LLMRequest& r) { tool_decl_at(r, 0).description = "Edit files in place"; }},
      // Through the item pointer the request shares with whoever made it.
      {"enumeration of a list item changed in place",
       [](genai::LLMRequest& r) {
         tool_decl_at(r, 0).parameters->properties["edits"].items->properties["kind"].enum_values.push_back("move");
       }},
      {"required field of a list item changed in place",
       [](genai::LLMRequest& r) {
         tool_decl_at(r, 0).parameters->properties["edits"].items->required.push_back("kind");
       }},
      {"ready schema bound 1 became 1.0",
       [](genai::LLMRequest& r) {
         tool_decl_at(r, 1).parameters_json_schema["properties"]["seconds"]["maximum"] = 1.0;
       }},
      {"minimum -0.0 then 0.0 on a record field",
       [](genai::LLMRequest& r) { tool_decl_at(r, 0).parameters->properties["edits"].minimum = -0.0; }},
      {"minimum back to 0.0",
       [](genai::LLMRequest& r) { tool_decl_at(r, 0).parameters->properties["edits"].minimum = 0.0; }},
      // One without parameters, one whose ready schema is empty.
      {"tools added",
       [](genai::LLMRequest& r) {
         genai::FunctionDeclaration pong{"pong", "<b>"};
         pong.parameters_json_schema = json::object();
         r.config.tools.push_back(genai::Tool{{genai::FunctionDeclaration{"ping", ""}, pong}});
       }},
      {"tools reordered", [](genai::LLMRequest& r) { std::swap(tool_decl_at(r, 0), tool_decl_at(r, 1)); }},
      {"instruction changed",
       [](genai::LLMRequest& r) {
         r.config.system_instruction = genai::Content{"system", {genai::Part::from_text("Be thorough.")}};
       }},
      {"every tool removed", [](genai::LLMRequest& r) { r.config.tools.clear(); }},
      {"tools back", [](genai::LLMRequest& r) { r.config.tools = tool_list_request().config.tools; }},
  };
  return steps;
}

struct ToolListProvider {
  const char* name;
  std::function<genai::ModelPtr(const std::string& base_url)> make;
  // The whole body written from the request, without anything kept.
  std::function<std::string(const genai::Model&, const genai::LLMRequest&, bool stream)> whole;
};

TEST(ToolListText, EveryBodyIsTheWholeRequestWrittenOut) {
  const std::vector<ToolListProvider> providers = {
      {"openai", [](const std::string& url) { return make_openai("m", "k", url); },
       [](const genai::Model& m, const genai::LLMRequest& r, bool stream) {
         return ruvak::json::dump(dynamic_cast<const OpenAIProvider&>(m).build_request(r, stream));
       }},
      {"openai with prompt cache",
       [](const std::string& url) { return make_openai("m", "k", url, ProviderOptions{.prompt_cache = true}); },
       [](const genai::Model& m, const genai::LLMRequest& r, bool stream) {
         return ruvak::json::dump(dynamic_cast<const OpenAIProvider&>(m).build_request(r, stream));
       }},
      {"anthropic", [](const std::string& url) { return make_anthropic("m", "k", url); },
       [](const genai::Model& m, const genai::LLMRequest& r, bool stream) {
         return ruvak::json::dump(dynamic_cast<const AnthropicProvider&>(m).build_request(r, stream));
       }},
  };
  for (const auto& p : providers) {
    ScriptedServer srv;
    srv.set_fallback(p.name == std::string("anthropic")
                         ? Reply::json(200, R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})")
                         : Reply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    auto model = p.make(srv.base_url());
    genai::LLMRequest req = tool_list_request();
    std::string last_body;
    for (const auto& step : tool_list_steps()) {
      SCOPED_TRACE(std::string(p.name) + ": " + step.what);
      step.change(req);
      auto out = testing::run(*model, Context(), req, false);
      ASSERT_TRUE(out.status.ok()) << out.status.error().message();
      const std::string sent = srv.requests().back().body;
      // A fresh provider of the same settings writes the request from scratch.
      auto fresh = p.make(srv.base_url());
      EXPECT_EQ(sent, p.whole(*fresh, req, false));
      if (std::string(step.what) == "same request again") {
        EXPECT_EQ(sent, last_body);
      }
      last_body = sent;
    }
  }
}

// When the kept text is taken and when it is built: a provider's first
// request keeps no copy of its declarations, so the second builds again;
// from then on only a change builds.
TEST(ToolListText, BuildsAgainOnTheSecondCallAndOnChangesOnly) {
  genai::LLMRequest req = tool_list_request();
  const genai::LLMRequest changed = [] {
    genai::LLMRequest r = tool_list_request();
    tool_decl_at(r, 0).parameters->properties["edits"].items->required.clear();
    return r;
  }();
  struct Call {
    const genai::LLMRequest* req;
    bool builds;
  } calls[] = {{&req, true},     {&req, true},      {&req, false}, {&req, false},
               {&changed, true}, {&changed, false}, {&req, true},  {&req, false}};
  ToolListText list;
  int builds = 0;
  for (size_t i = 0; i < std::size(calls); ++i) {
    const auto& c = calls[i];
    const int before = builds;
    const std::string got = list.get(c.req->function_declarations(), [&] {
      ++builds;
      return (c.req == &req ? "original " : "changed ") + std::to_string(builds);
    });
    EXPECT_EQ(builds - before, c.builds ? 1 : 0) << "call " << i;
    // The text of the declarations asked for, as last built.
    EXPECT_EQ(got, (c.req == &req ? "original " : "changed ") + std::to_string(builds)) << "call " << i;
  }
}

// The schema text written straight from the record is the text of the JSON
// object schema_to_json builds, for every field and every type.
TEST(ToolListText, SchemaTextIsTheSchemaJsonWritten) {
  auto make = [](genai::Type t) {
    genai::Schema s;
    s.type = t;
    return s;
  };
  std::vector<std::pair<const char*, genai::Schema>> cases;
  cases.emplace_back("no type", genai::Schema{});
  for (auto t : {genai::Type::String, genai::Type::Number, genai::Type::Integer, genai::Type::Boolean,
                 genai::Type::Array, genai::Type::Object, genai::Type::Null}) {
    cases.emplace_back(std::string(genai::type_name(t)) == "OBJECT" ? "object" : "plain type", make(t));
  }
  genai::Schema e = make(genai::Type::String);
  e.enum_values = {"a<b", "c&d", "\u00e9\"x\""};
  e.format = "enum";
  e.description = "pick one\n<of them>";
  cases.emplace_back("enumeration, format, escapes", e);
  genai::Schema n = make(genai::Type::Number);
  n.minimum = -0.5;
  n.maximum = 1e21;
  cases.emplace_back("bounds", n);
  genai::Schema desc_only;
  desc_only.description = "only a description";
  cases.emplace_back("description only", desc_only);
  genai::Schema rec = make(genai::Type::Object);
  rec.properties["b"] = e;
  rec.properties["a"] = n;
  rec.properties["\u00fc"] = make(genai::Type::Boolean);
  rec.required = {"b", "a"};
  cases.emplace_back("record", rec);
  genai::Schema list = make(genai::Type::Array);
  list.items = std::make_shared<genai::Schema>(rec);
  cases.emplace_back("list of records", list);
  genai::Schema alts;
  alts.any_of = {make(genai::Type::String), list};
  alts.nullable = true;  // not sent
  alts.title = "not sent";
  cases.emplace_back("alternatives", alts);
  for (const auto& [what, schema] : cases) {
    SCOPED_TRACE(what);
    std::string text;
    write_schema_json(text, &schema);
    EXPECT_EQ(text, ruvak::json::dump(schema_to_json(&schema)));
  }
  std::string none;
  write_schema_json(none, nullptr);
  EXPECT_EQ(none, ruvak::json::dump(schema_to_json(nullptr)));
}

TEST(ToolListText, ObjectTextWithSplicesBetweenHeadAndTail) {
  using nlohmann::ordered_json;
  const ordered_json head = {{"model", "m"}, {"messages", ordered_json::array({"a<b"})}};
  const ordered_json tail = {{"stream", true}, {"stop", {"&"}}};
  const std::string tools = R"([{"name":"t"}])";
  struct Case {
    ordered_json head, tail;
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {head, tail, tools,
       R"({"model":"m","messages":["a\u003cb"],"tools":[{"name":"t"}],"stream":true,"stop":["\u0026"]})"},
      {head, tail, "", R"({"model":"m","messages":["a\u003cb"],"stream":true,"stop":["\u0026"]})"},
      {head, ordered_json::object(), tools, R"({"model":"m","messages":["a\u003cb"],"tools":[{"name":"t"}]})"},
      {ordered_json::object(), tail, tools, R"({"tools":[{"name":"t"}],"stream":true,"stop":["\u0026"]})"},
      {ordered_json::object(), ordered_json::object(), "", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_text_with(c.head, "tools", c.raw, c.tail), c.want);
  }
}

}  // namespace
}  // namespace ruvak::llm
