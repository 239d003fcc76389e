/*
 * Pins the exact output of the request conversion helpers: schemas, tool parameters, arguments,
 * tool results and line splitting. JSON is compared as text, so key order, number format and
 * escaping count as much as the values. The test for declared key order renders results against a
 * hand-built schema, then puts the same schema in a request and looks it up by tool name. The
 * splitter cases feed one stateful object piece by piece, so the order of the feed calls is part
 * of each case.
 */
#include "internal/llm/convert.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace ruvak::llm {
namespace {

using genai::Schema;
using genai::Type;
using nlohmann::json;

// The full name is needed: json alone means nlohmann::json here and hides the namespace
// ruvak::json.
std::string dumped(const json& j) { return ruvak::json::dump(j); }

TEST(SchemaToJson, Cases) {
  Schema str;
  str.type = Type::String;
  str.enum_values = {"a", "b", "c"};
  // Object keys come out sorted, since nlohmann::json keeps them so, while the enum values stay in
  // the order given.
  EXPECT_EQ(dumped(schema_to_json(&str)), R"({"enum":["a","b","c"],"type":"string"})");

  Schema obj;
  obj.type = Type::Object;
  obj.properties["name"].type = Type::String;
  obj.properties["count"].type = Type::Integer;
  // A minimum of 0 must still be written: a bound counts as set by its presence, not by being
  // non-zero.
  obj.properties["count"].minimum = 0;
  obj.properties["count"].maximum = 10.5;
  obj.required = {"name"};
  EXPECT_EQ(dumped(schema_to_json(&obj)),
            R"({"additionalProperties":false,"properties":{"count":{"maximum":10.5,"minimum":0,"type":"integer"},)"
            R"("name":{"type":"string"}},"required":["name"],"type":"object"})");

  // A record without a type is written as an object schema, with the empty "properties" and the
  // ban on undeclared ones that go with it.
  Schema desc_only;
  desc_only.description = "just words";
  EXPECT_EQ(dumped(schema_to_json(&desc_only)),
            R"({"additionalProperties":false,"description":"just words","properties":{},"type":"object"})");

  Schema arr;
  arr.type = Type::Array;
  arr.items = std::make_shared<Schema>();
  arr.items->type = Type::Object;
  arr.items->properties["x"].type = Type::Number;
  // The ban on undeclared properties belongs to the object inside "items"; the array around it
  // gets none.
  EXPECT_EQ(dumped(schema_to_json(&arr)),
            R"({"items":{"additionalProperties":false,"properties":{"x":{"type":"number"}},"type":"object"},)"
            R"("type":"array"})");

  // The outer record has no type, so it gets the object fields beside "anyOf", while the typed
  // alternatives stay bare. Title and pattern are set here to show that they are dropped.
  Schema any;
  any.any_of.resize(2);
  any.any_of[0].type = Type::String;
  any.any_of[1].type = Type::Null;
  any.title = "not carried";
  any.pattern = "x+";
  EXPECT_EQ(
      dumped(schema_to_json(&any)),
      R"({"additionalProperties":false,"anyOf":[{"type":"string"},{"type":"null"}],"properties":{},"type":"object"})");

  // Unlike an empty record, a null pointer gives no "additionalProperties".
  EXPECT_EQ(dumped(schema_to_json(nullptr)), R"({"properties":{},"type":"object"})");
}

TEST(ToolParamsJson, RecordReadySchemaOrNothing) {
  genai::FunctionDeclaration none{"f"};
  EXPECT_EQ(dumped(tool_params_json(none)), R"({"properties":{},"type":"object"})");

  genai::FunctionDeclaration ready{"g"};
  // Completion only fills gaps: the explicit true survives and just "properties" is added. The
  // next case has it the other way round and gains "additionalProperties": false.
  ready.parameters_json_schema = json::parse(R"({"type":"object","additionalProperties":true})");
  EXPECT_EQ(dumped(tool_params_json(ready)), R"({"additionalProperties":true,"properties":{},"type":"object"})");

  ready.parameters_json_schema = json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  EXPECT_EQ(dumped(tool_params_json(ready)),
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"type":"object"})");

  // A ready schema of another type passes through untouched; an array is no schema object at all
  // and falls back to the empty object schema.
  ready.parameters_json_schema = json::parse(R"({"type":"string"})");
  EXPECT_EQ(dumped(tool_params_json(ready)), R"({"type":"string"})");

  ready.parameters_json_schema = json::parse(R"(["not","an","object"])");
  EXPECT_EQ(dumped(tool_params_json(ready)), R"({"properties":{},"type":"object"})");

  genai::FunctionDeclaration rec{"h"};
  rec.parameters = Schema{};
  rec.parameters->type = Type::Object;
  rec.parameters_json_schema = json::parse(R"({"type":"string"})");  // the record wins
  EXPECT_EQ(dumped(tool_params_json(rec)), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

TEST(Convert, SystemTextAndDeclarations) {
  genai::LLMRequest req;
  EXPECT_EQ(system_text_from_req(req), "");
  // The image part between the two texts adds nothing, and the space in the result comes from "one
  // " itself.
  req.config.system_instruction = genai::Content{
      "system",
      {genai::Part::from_text("one "), genai::Part::from_bytes("x", "image/png"), genai::Part::from_text("two")}};
  EXPECT_EQ(system_text_from_req(req), "one two");
  // The tool in the middle declares nothing and leaves no gap: the three declarations come out as
  // a, b, c.
  req.config.tools = {genai::Tool{{{"a"}, {"b"}}}, genai::Tool{}, genai::Tool{{{"c"}}}};
  auto d = tool_decls(req);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]->name + d[1]->name + d[2]->name, "abc");
}

TEST(Convert, JsonStringAndArguments) {
  EXPECT_EQ(json_string(json::object()), "{}");
  EXPECT_EQ(json_string(nullptr), "null");
  EXPECT_EQ(json_string(json{{"b", 1}, {"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e","b":1})");

  EXPECT_EQ(dumped(args_from_json("  ")), "{}");
  EXPECT_EQ(dumped(args_from_json(R"({"x":[1,2]})")), R"({"x":[1,2]})");
  // Valid JSON that is not an object is wrapped just like broken text, and the wrapped text keeps
  // its leading blank.
  EXPECT_EQ(dumped(args_from_json("[1]")), R"({"_raw":"[1]"})");
  EXPECT_EQ(dumped(args_from_json(" {broken")), R"({"_raw":" {broken"})");
}

TEST(Convert, RenderFunctionResponse) {
  struct Case {
    json response;
    std::string want;
  };
  // The cases fix the precedence result, output, content, whatever else the map holds. An empty
  // "content" still counts as present and gives "", not the JSON of the map, and a null "result"
  // gives {}.
  std::vector<Case> cases = {
      {nullptr, ""},
      {json{{"output", "o"}, {"result", "r"}}, "r"},
      {json{{"output", "o"}, {"content", "c"}}, "o"},
      {json{{"content", ""}}, ""},
      {json{{"result", json{{"k", 1}}}}, R"({"k":1})"},
      {json{{"result", nullptr}}, "{}"},
      {json{{"other", 2}, {"more", true}}, R"({"more":true,"other":2})"},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) {
    genai::FunctionResponse r{"id", "name", c.response};
    EXPECT_EQ(render_function_response(&r), c.want) << c.response.dump();
  }
  EXPECT_EQ(render_function_response(nullptr), "");
}

// A tool's result reaches the model with its keys in the order the tool
// declares them; keys it does not declare follow in byte order.
TEST(Convert, ToolResultsKeepTheDeclaredKeyOrder) {
  // Builds an object schema whose property_ordering follows the argument list, which is the order
  // the expected texts rely on.
  auto record = [](std::vector<std::pair<std::string, genai::Schema>> fields) {
    genai::Schema s;
    s.type = genai::Type::Object;
    for (auto& [name, sub] : fields) {
      s.property_ordering.push_back(name);
      s.properties.emplace(name, std::move(sub));
    }
    return s;
  };
  auto list_of = [](genai::Schema items) {
    genai::Schema s;
    s.type = genai::Type::Array;
    s.items = std::make_shared<genai::Schema>(std::move(items));
    return s;
  };
  // This order differs from byte order, which would put snippet before title, so a merely sorted
  // result fails the test.
  const genai::Schema hit = record({{"session_id", {}}, {"title", {}}, {"turn_index", {}}, {"snippet", {}}});
  const genai::Schema search = record({{"mode", {}}, {"results", list_of(hit)}});
  // Here the declared record sits one level down: the value taken from "output" must be ordered by
  // that field's own schema, zeta before alpha.
  const genai::Schema wrapped = record({{"output", record({{"zeta", {}}, {"alpha", {}}})}});
  struct Case {
    const char* name;
    json response;
    const genai::Schema* declared;
    std::string want;
  };
  // "at" is not declared: it goes last when there is a schema and first in plain byte order.
  const json found = {{"snippet", "s"}, {"turn_index", 1}, {"title", "t"}, {"session_id", "x"}, {"at", "d"}};
  const std::vector<Case> cases = {
      {"records in a list", json{{"results", json::array({found})}, {"mode", "scan"}}, &search,
       R"({"mode":"scan","results":[{"session_id":"x","title":"t","turn_index":1,"snippet":"s","at":"d"}]})"},
      {"the output field's own record", json{{"output", json{{"alpha", 1}, {"zeta", 2}}}}, &wrapped,
       R"({"zeta":2,"alpha":1})"},
      {"no declaration", json{{"results", json::array({found})}, {"mode", "scan"}}, nullptr,
       R"({"mode":"scan","results":[{"at":"d","session_id":"x","snippet":"s","title":"t","turn_index":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    genai::FunctionResponse r{"id", "search_sessions", c.response};
    EXPECT_EQ(render_function_response(&r, c.declared), c.want);
  }

  // The providers find the declaration in the request.
  genai::LLMRequest req;
  genai::FunctionDeclaration d;
  d.name = "search_sessions";
  d.response = search;
  genai::Tool tool;
  tool.function_declarations.push_back(d);
  req.config.tools.push_back(tool);
  // An ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(declared_response(req, "search_sessions"), nullptr);
  EXPECT_EQ(declared_response(req, "search_sessions")->property_ordering,
            (std::vector<std::string>{"mode", "results"}));
  EXPECT_EQ(declared_response(req, "other"), nullptr);
}

TEST(Convert, FirstNonEmpty) {
  EXPECT_EQ(first_non_empty({"", "b", "c"}), "b");
  EXPECT_EQ(first_non_empty({"", ""}), "");
}

TEST(LineSplitter, SplitsAcrossPiecesAndKeepsTheLastLine) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto on = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(s.feed("ab", on));
  // The first piece's "ab" is held back and completed to "abc". "\r\n" ends "de", the "\n" after
  // it gives an empty line, and "f" waits for finish.
  EXPECT_TRUE(s.feed("c\nde\r\n\nf", on));
  EXPECT_TRUE(s.finish(on));
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "", "f"}));

  // A bare CR ends a line too; a CRLF split between two pieces counts once.
  LineSplitter cr;
  lines.clear();
  EXPECT_TRUE(cr.feed("a\rb\r", on));
  // The leading "\n" completes the "\r" that ended "b", so it gives no line. After "c", the second
  // "\r" ends an empty line and "d" is held.
  EXPECT_TRUE(cr.feed("\nc\r\rd", on));
  EXPECT_TRUE(cr.feed("\r", on));
  // An empty piece must not make the splitter forget the "\r" before it: of the two "\n" that
  // follow, the first still belongs to the end of "d" and only the second gives an empty line.
  EXPECT_TRUE(cr.feed("", on));
  EXPECT_TRUE(cr.feed("\n\ne", on));
  EXPECT_TRUE(cr.finish(on));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d", "", "e"}));

  LineSplitter limited(4);
  lines.clear();
  // Four bytes are just within the limit. Then "12" and "345" make an unfinished line of five,
  // which is refused without waiting for its end and never reaches the callback.
  EXPECT_TRUE(limited.feed("1234\n", on));
  EXPECT_FALSE(limited.feed("12", on) && limited.feed("345", on));
  EXPECT_TRUE(limited.too_long());
  EXPECT_EQ(lines, (std::vector<std::string>{"1234"}));

  LineSplitter stopper;
  int n = 0;
  // The callback returns true for "a" (1 < 2) and false for "b", so "c" is not handed over. The
  // stop lasts: the next feed fails although its own callback would go on.
  EXPECT_FALSE(stopper.feed("a\nb\nc\n", [&](std::string_view) { return ++n < 2; }));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(stopper.feed("d\n", on));
}

}  // namespace
}  // namespace ruvak::llm
