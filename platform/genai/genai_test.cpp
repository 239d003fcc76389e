/*
 * Checks the content records' helpers, the listing of function declarations across tools, and the
 * way collect gathers what a model yields. The first two tests build records by hand and read them
 * back. The last one drives collect with Scripted, a small in-process model whose flag switches it
 * from answering to failing.
 */
#include "platform/genai/genai.hpp"

#include <gtest/gtest.h>

namespace ruvak::genai {
namespace {

TEST(Genai, ContentHelpers) {
  Content c{
      "model",
      {Part::from_text("a"), Part::from_function_call("f", nlohmann::json::object(), "id1"), Part::from_text("b")}};
  Part thought = Part::from_text("hidden");
  thought.thought = true;
  c.parts.push_back(thought);
  // The thought's text is left out, and the call between the two texts adds nothing.
  EXPECT_EQ(c.text(), "ab");
  auto calls = c.function_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->id, "id1");
  EXPECT_FALSE(c.parts[1].is_text());
  // Null arguments stay null and are not turned into an empty object.
  EXPECT_TRUE(Part::from_function_call("g", nullptr).function_call->args.is_null());
}

TEST(Genai, RecursiveSchemaAndDeclarations) {
  Schema s;
  s.type = Type::Object;
  s.properties["list"].type = Type::Array;
  s.properties["list"].items = std::make_shared<Schema>();
  s.properties["list"].items->type = Type::String;
  LLMRequest req;
  req.config.tools.push_back(Tool{{FunctionDeclaration{"a", "", s, nullptr, std::nullopt}}});
  // A tool without declarations adds nothing to the list: 1 + 0 + 2 gives the three entries
  // expected below, in the order of the tools.
  req.config.tools.push_back(Tool{});
  req.config.tools.push_back(Tool{{FunctionDeclaration{"b"}, FunctionDeclaration{"c"}}});
  auto decls = req.function_declarations();
  ASSERT_EQ(decls.size(), 3u);
  EXPECT_EQ(decls[0]->name, "a");
  EXPECT_EQ(decls[2]->name, "c");
  EXPECT_EQ(decls[0]->parameters->properties.at("list").items->type, Type::String);
}

// With stream set it yields the partial "x" first, then either fails or yields the whole text "xy"
// as the final response.
class Scripted : public Model {
 public:
  std::string name() const override { return "scripted"; }
  Status generate(const Context&, const LLMRequest&, bool stream, const YieldFn& yield) override {
    if (stream) {
      LLMResponse p;
      p.partial = true;
      p.content = Content::model_text("x");
      // A yield that returns false ends the run early, and that counts as success.
      if (!yield(p)) return {};
    }
    if (fail) return Error("boom");
    LLMResponse f;
    f.turn_complete = true;
    f.content = Content::model_text("xy");
    yield(f);
    return {};
  }
  bool fail = false;
};

TEST(Genai, CollectGathersPartialsAndFinal) {
  Scripted m;
  auto r = collect(m, Context(), LLMRequest{}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->partials.size(), 1u);
  ASSERT_TRUE(r->final_response);
  EXPECT_EQ(r->final_response->content->text(), "xy");
  m.fail = true;
  // Without streaming no partial comes before the failure, so collect has only the error to hand
  // back.
  auto e = collect(m, Context(), LLMRequest{}, false);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "boom");
}

}  // namespace
}  // namespace ruvak::genai
