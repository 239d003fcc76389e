/*
 * Checks how lists of fields become schemas, how call arguments are checked against them, and how
 * function tools are built, declared and run. Fields made with the arg helpers go through
 * record_schema, and the result is what validate_args reads and what a tool's declaration shows. A
 * tool checks its arguments before it enters its handler, which the tests see through counters and
 * lists the handlers write to. Tools are built in three ways: straight from a FunctionToolSpec,
 * over a declaration that several tools share, and deferred until the records are first needed.
 * The shared and deferred forms are compared with a directly built tool, which serves as the
 * reference.
 */
#include "platform/runtime/tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/genai/json_form.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::runtime {
namespace {

using nlohmann::json;

// Optional fields drop out of required but keep their place in property_ordering: "n" and "tags"
// are absent from the first list and stand second and fourth in the other.
TEST(RecordSchema, RequiredFieldsInFieldOrderAndOptionalLeftOut) {
  auto s = record_schema({arg::string("squad", "the squad"), arg::integer("n", "count").opt(),
                          arg::boolean("force", "force it"), arg::string_list("tags", "tags").opt()});
  // A fatal assertion, since the lines below dereference s and a failed result has no schema to
  // read.
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->type, genai::Type::Object);
  EXPECT_EQ(s->required, (std::vector<std::string>{"squad", "force"}));
  EXPECT_EQ(s->property_ordering, (std::vector<std::string>{"squad", "n", "force", "tags"}));
  EXPECT_EQ(s->properties.at("squad").description, "the squad");
  EXPECT_EQ(s->properties.at("n").type, genai::Type::Integer);
  // A list's element type lives in a separate items schema, so the pointer is tested before it is
  // followed.
  ASSERT_TRUE(s->properties.at("tags").items);
  EXPECT_EQ(s->properties.at("tags").items->type, genai::Type::String);
}

// Each record level works out its own required list. The optional "depth" is left out inside
// "opts" without changing how "opts" itself is treated in the outer record.
TEST(RecordSchema, NestedRecordsAndRecordLists) {
  auto s = record_schema({arg::object("opts", "options", {arg::string("mode", "m"), arg::integer("depth", "d").opt()}),
                          arg::record_list("edits", "edits", {arg::string("old", "o"), arg::string("new", "n")})});
  ASSERT_TRUE(s.ok()) << s.error().message();
  const auto& opts = s->properties.at("opts");
  EXPECT_EQ(opts.type, genai::Type::Object);
  EXPECT_EQ(opts.description, "options");
  EXPECT_EQ(opts.required, (std::vector<std::string>{"mode"}));
  const auto& edits = s->properties.at("edits");
  EXPECT_EQ(edits.type, genai::Type::Array);
  ASSERT_TRUE(edits.items);
  // For a list of records the required names sit on the item schema, not on the array: each edit
  // must have "old" and "new".
  EXPECT_EQ(edits.items->required, (std::vector<std::string>{"old", "new"}));
}

// Fields the caller keeps are copied, not taken: they give the same schema
// again, as fields given up do.
TEST(RecordSchema, KeptFieldsAreLeftWhole) {
  // The enum has no place in the arg::string call used here, so it is set on the field's schema
  // directly. That also gives the copy test a vector that a move would empty.
  Field mode = arg::string("mode", "how");
  mode.schema.enum_values = {"fast", "slow"};
  const Fields fields = {mode, arg::object("opts", "options", {arg::string("k", "key"), arg::integer("d", "").opt()}),
                         arg::record_list("edits", "edits", {arg::string("old", "o")}).opt()};
  // An lvalue passed twice: if the first conversion moved anything out of it, the second schema
  // would differ. The third call gets a temporary, which it is free to consume.
  Fields kept = fields;
  auto first = record_schema(kept);
  auto second = record_schema(kept);
  auto taken = record_schema(Fields(fields));
  ASSERT_TRUE(first.ok() && second.ok() && taken.ok());
  // Comparing the JSON forms covers the nested parts in one step, including enums, required lists
  // and item schemas.
  json a, b, c;
  genai::to_json(a, *first);
  genai::to_json(b, *second);
  genai::to_json(c, *taken);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a["properties"]["mode"]["enum"], json({"fast", "slow"}));
  EXPECT_EQ(a["properties"]["opts"]["required"], json({"k"}));
  // Looks at the kept fields themselves at three depths: the name, the enum vector and a nested
  // field's description. Equal schemas alone would not show that the source list was left intact.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].name, "mode");
  EXPECT_EQ(kept[0].schema.enum_values.size(), 2u);
  ASSERT_EQ(kept[1].fields.size(), 2u);
  EXPECT_EQ(kept[1].fields[0].schema.description, "key");
}

// An empty name and a repeated name are both refused, at the top level and inside a nested record.
TEST(RecordSchema, RejectsBadFields) {
  EXPECT_FALSE(record_schema({arg::string("", "x")}).ok());
  auto dup = record_schema({arg::string("a", "x"), arg::integer("a", "y")});
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find("\"a\""), std::string::npos);
  // The repeated "k" is inside "o", and the error names the enclosing field so that the reader can
  // tell which record holds the mistake.
  auto nested = record_schema({arg::object("o", "", {arg::string("k", ""), arg::string("k", "")})});
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().message().find("record field \"o\""), std::string::npos);
}

// Runs one schema against a table of arguments. Of its six fields "mode" alone is required, so the
// cases that test another field still pass a valid mode, and the first error found is the one
// under test.
TEST(ValidateArgs, Cases) {
  Field mode = arg::string("mode", "");
  mode.schema.enum_values = {"fast", "slow"};
  auto s = record_schema({mode, arg::integer("n", "").opt(), arg::number("ratio", "").opt(),
                          arg::string_list("tags", "").opt(), arg::object("o", "", {arg::boolean("b", "")}).opt(),
                          arg::map("env", "").opt()});
  ASSERT_TRUE(s.ok());
  // Paths in the errors lead to the exact value: index 1 of ["a", 1] is reported as "tags[1]", and
  // a key inside "o" as "o.b". For "n", 3.0 passes because it has no fraction, while 3.5 is
  // refused. The accepted names in an unknown-field error come in alphabetical order, not in the
  // order declared. An object whose "_raw" holds broken text is reported by that text, not as an
  // unknown field.
  struct Case {
    const char* name;
    json args;
    const char* error;  // substring; nullptr for success
  } cases[] = {
      {"minimal", {{"mode", "fast"}}, nullptr},
      {"null counts as empty object", nullptr, "missing required field \"mode\""},
      {"missing required", json::object(), "missing required field \"mode\""},
      {"not an object", "mode=fast", "want an object, got string"},
      {"wrong type", {{"mode", 3}}, "field \"mode\": want string, got integer"},
      {"enum", {{"mode", "medium"}}, "\"medium\" is not one of fast, slow"},
      {"integral float is an integer", {{"mode", "fast"}, {"n", 3.0}}, nullptr},
      {"fraction is not an integer", {{"mode", "fast"}, {"n", 3.5}}, "field \"n\": want integer"},
      {"optional null is absent", {{"mode", "fast"}, {"n", nullptr}}, nullptr},
      {"list items checked", {{"mode", "fast"}, {"tags", {"a", 1}}}, "field \"tags[1]\": want string"},
      {"nested required", {{"mode", "fast"}, {"o", json::object()}}, "missing required field \"o.b\""},
      {"unknown fields are refused",
       {{"mode", "slow"}, {"extra", true}},
       "unknown field \"extra\" (accepted: \"env\", \"mode\", \"n\", \"o\", \"ratio\", \"tags\")"},
      {"unknown nested fields are refused",
       {{"mode", "slow"}, {"o", {{"b", true}, {"c", 1}}}},
       "unknown field \"o.c\" (accepted: \"b\")"},
      {"a free-form map takes any keys", {{"mode", "slow"}, {"env", {{"ANY", "x"}}}}, nullptr},
      {"arguments written as text that is no object",
       {{"_raw", "{\"mode\":\"fa"}},
       "invalid arguments: want a JSON object, got \"{\\\"mode\\\":\\\"fa\""},
  };
  // The case name is streamed into each check, since a failure in a loop would otherwise not say
  // which row it came from.
  for (const auto& c : cases) {
    Status st = validate_args(*s, c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
      // Searching backwards from position 0 can match at the very start and nowhere else, so this
      // is a prefix check. The check above it accepts its text anywhere in the message.
      EXPECT_EQ(st.error().message().rfind("invalid arguments: ", 0), 0u) << c.name;
    }
  }
}

// Supplies the invocation context from which the tests build their ToolContext. GoogleTest
// constructs a new fixture for each test, so nothing stored in it carries over.
class FunctionToolTest : public ::testing::Test {
 protected:
  InvocationContext inv;
};

TEST_F(FunctionToolTest, RefusesCallsLackingARequiredFieldBeforeTheHandlerRuns) {
  // Counts entries into the handler. It must still be 0 after the refused call and 1 after the
  // good one; the error message alone would not prove that the handler was skipped.
  int handled = 0;
  auto tool = make_function_tool({.name = "route_to_squad",
                                  .description = "route",
                                  .args = {arg::string("squad", "s"), arg::string("reason", "r")},
                                  .result = Fields{arg::string("result", "")}},
                                 [&](ToolContext&, const json& a) -> Result<json> {
                                   ++handled;
                                   // Reads "squad" without testing for it, relying on the check of
                                   // required fields that comes before the handler.
                                   return json{{"result", a["squad"]}};
                                 });
  ASSERT_TRUE(tool.ok());
  ToolContext tc(inv, "c1");
  auto r = (*tool)->run(tc, {{"squad", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid arguments: missing required field \"reason\"");
  EXPECT_EQ(handled, 0);
  // An empty string passes.
  auto ok = (*tool)->run(tc, {{"squad", "x"}, {"reason", ""}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (json{{"result", "x"}}));
  EXPECT_EQ(handled, 1);

  // The declaration shown to the model must ask for the same fields the call check enforces, so
  // both required names are looked for here too.
  auto decl = (*tool)->declaration();
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->name, "route_to_squad");
  ASSERT_TRUE(decl->parameters);
  EXPECT_EQ(decl->parameters->required, (std::vector<std::string>{"squad", "reason"}));
  ASSERT_TRUE(decl->response);
  EXPECT_EQ(decl->response->properties.count("result"), 1u);
}

// A handler may return any JSON value, but the tool's result is an object: 42 becomes {"result":
// 42}, null becomes an empty object, and an object such as {"k": 1} passes through unwrapped.
TEST_F(FunctionToolTest, NonObjectResultsAreWrapped) {
  struct Case {
    json out;
    json want;
  } cases[] = {
      {"text", {{"result", "text"}}},
      {42, {{"result", 42}}},
      {nullptr, json::object()},
      {{{"k", 1}}, {{"k", 1}}},
  };
  for (const auto& c : cases) {
    // The handler captures the loop's case by reference, which holds because the tool is built,
    // run and dropped within one iteration.
    auto tool = make_function_tool({.name = "t", .description = "d"},
                                   [&](ToolContext&, const json&) -> Result<json> { return c.out; });
    ASSERT_TRUE(tool.ok());
    ToolContext tc(inv, "");
    // Null arguments are accepted: they count as an empty object, and this tool declares no
    // required field.
    auto r = (*tool)->run(tc, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
}

// A name must be non-empty, hold no space and have at most 64 characters. Lengths 64 and 65 are
// both tried to pin the limit from either side.
TEST_F(FunctionToolTest, BuildErrors) {
  auto h = [](ToolContext&, const json&) -> Result<json> { return json::object(); };
  EXPECT_FALSE(make_function_tool({.name = ""}, h).ok());
  EXPECT_FALSE(make_function_tool({.name = "has space"}, h).ok());
  EXPECT_FALSE(make_function_tool({.name = std::string(65, 'a')}, h).ok());
  EXPECT_TRUE(make_function_tool({.name = std::string(64, 'a')}, h).ok());
  // A missing handler is refused when the tool is built, not at the first call.
  EXPECT_FALSE(make_function_tool({.name = "t"}, nullptr).ok());
  auto dup = make_function_tool({.name = "t", .args = {arg::string("a", ""), arg::string("a", "")}}, h);
  ASSERT_FALSE(dup.ok());
  // The message goes from the outside in: the tool, then which of its two records, then the field.
  // The whole text is compared, so rewording any part of it breaks this test.
  EXPECT_EQ(dup.error().message(), "tool \"t\": arguments: record field \"a\" declared twice");
}

// Entering tools in a request does two things: it adds the declaration the model sees, and it
// makes the tool findable by name when a call comes back.
TEST_F(FunctionToolTest, PackToolRefusesDuplicatesAndAppendsDeclarations) {
  auto h = [](ToolContext&, const json&) -> Result<json> { return json::object(); };
  auto a = *make_function_tool({.name = "a", .description = "A"}, h);
  auto b = *make_function_tool({.name = "b", .description = "B"}, h);
  genai::LLMRequest req;
  ToolContext tc(inv, "");
  ASSERT_TRUE(a->process_request(tc, req).ok());
  ASSERT_TRUE(b->process_request(tc, req).ok());
  // Both declarations gather in a single tools entry, in the order the tools were entered; a
  // second entry per tool would break this count.
  ASSERT_EQ(req.config.tools.size(), 1u);
  ASSERT_EQ(req.config.tools[0].function_declarations.size(), 2u);
  EXPECT_EQ(req.config.tools[0].function_declarations[1].name, "b");
  // Compares pointers, so the lookup has to give back the very tool that was entered, not an equal
  // one. An unknown name gives null instead of an error.
  EXPECT_EQ(tool_from_request(req, "b"), b);
  EXPECT_EQ(tool_from_request(req, "zzz"), nullptr);
  // Entering the same tool again is an error that the caller must look at; it is not silently
  // ignored.
  Status dup = a->process_request(tc, req);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "duplicate tool: \"a\"");
}

// One declaration can serve many tools. The records are shared, while the handler and whatever it
// captures belong to the single tool.
TEST_F(FunctionToolTest, ToolsOverOneDeclarationKeepTheirOwnHandlers) {
  auto decl = declare_function_tool({.name = "teammate_ask",
                                     .description = "ask",
                                     .args = {arg::string("to", ""), arg::string("question", "").opt()},
                                     .result = Fields{arg::string("reply", "")},
                                     .long_running = true});
  ASSERT_TRUE(decl.ok()) << decl.error().message();
  // Two owners, each with state of its own, as two squads' leads.
  std::vector<std::string> heard_a, heard_b;
  // Each handler writes to its own list by reference, so a call that reached the wrong handler
  // would show up both in the reply and in the lists. The lists are declared before the tools and
  // outlive them.
  auto a = make_function_tool(*decl, [&](ToolContext&, const json& args) -> Result<json> {
    heard_a.push_back(args["to"].get<std::string>());
    return json{{"reply", "a"}};
  });
  auto b = make_function_tool(*decl, [&](ToolContext&, const json& args) -> Result<json> {
    heard_b.push_back(args["to"].get<std::string>());
    return json{{"reply", "b"}};
  });
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Two separate tool objects are needed: a tool cached per declaration would answer every call
  // with one owner's handler.
  ASSERT_NE(*a, *b);
  ToolContext tc(inv, "c1");
  // The inner star unwraps the result of building the tool, the outer one the result of the call.
  EXPECT_EQ(*(*a)->run(tc, {{"to", "x"}}), (json{{"reply", "a"}}));
  EXPECT_EQ(*(*b)->run(tc, {{"to", "y"}}), (json{{"reply", "b"}}));
  EXPECT_EQ(*(*b)->run(tc, {{"to", "z"}}), (json{{"reply", "b"}}));
  EXPECT_EQ(heard_a, (std::vector<std::string>{"x"}));
  EXPECT_EQ(heard_b, (std::vector<std::string>{"y", "z"}));
  // The arguments are checked against the shared record.
  auto refused = (*b)->run(tc, {{"question", "q"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid arguments: missing required field \"to\"");
  // Still the two earlier calls, "y" and "z": the refused one never reached the handler.
  EXPECT_EQ(heard_b.size(), 2u);

  // Both show what a tool made straight from its FunctionToolSpec shows.
  auto direct = make_function_tool({.name = "teammate_ask",
                                    .description = "ask",
                                    .args = {arg::string("to", ""), arg::string("question", "").opt()},
                                    .result = Fields{arg::string("reply", "")},
                                    .long_running = true},
                                   [](ToolContext&, const json&) -> Result<json> { return json::object(); });
  ASSERT_TRUE(direct.ok());
  // Checks both tools against the directly built one, including the order of the properties, so
  // sharing a declaration must not change what is shown.
  for (const auto& t : {*a, *b}) {
    EXPECT_EQ(t->name(), "teammate_ask");
    EXPECT_EQ(t->description(), "ask");
    EXPECT_TRUE(t->is_long_running());
    auto got = t->declaration();
    auto want = (*direct)->declaration();
    // All four pointers are tested first because the checks below follow them.
    ASSERT_TRUE(got && want && got->parameters && got->response);
    EXPECT_EQ(got->name, want->name);
    EXPECT_EQ(got->parameters->required, want->parameters->required);
    EXPECT_EQ(got->parameters->property_ordering, want->parameters->property_ordering);
    EXPECT_EQ(got->response->properties.count("reply"), 1u);
  }
}

// Bad names and bad records are caught when the declaration is made, before any handler is
// involved.
TEST_F(FunctionToolTest, DeclarationErrors) {
  auto h = [](ToolContext&, const json&) -> Result<json> { return json::object(); };
  struct Case {
    FunctionToolSpec spec;
    const char* error;  // null: declared
  } cases[] = {
      {{.name = ""}, "invalid tool name \"\""},
      {{.name = "has space"}, "invalid tool name \"has space\""},
      {{.name = std::string(64, 'a')}, nullptr},
      {{.name = "t", .args = {arg::string("a", ""), arg::string("a", "")}},
       "tool \"t\": arguments: record field \"a\" declared twice"},
      {{.name = "t", .result = Fields{arg::string("", "")}}, "tool \"t\": result: "},
  };
  // The loop variable is not const, so that the spec can be moved out of the table.
  for (auto& c : cases) {
    // Copied before the move below, since the failure messages still need the name and the
    // moved-from spec may no longer hold it.
    const std::string name = c.spec.name;
    auto d = declare_function_tool(std::move(c.spec));
    if (!c.error) {
      ASSERT_TRUE(d.ok()) << name << ": " << d.error().message();
      EXPECT_TRUE(make_function_tool(*d, h).ok()) << name;
      continue;
    }
    ASSERT_FALSE(d.ok()) << name;
    // A prefix match, which lets the last row stop at "tool \"t\": result: " and leave the rest of
    // the wording open.
    EXPECT_EQ(d.error().message().rfind(c.error, 0), 0u) << name << ": " << d.error().message();
  }
  // With a good declaration the handler is still checked, and with a good handler a null
  // declaration is refused: each half can fail by itself.
  auto d = declare_function_tool({.name = "t"});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(make_function_tool(*d, nullptr).ok());
  EXPECT_FALSE(make_function_tool(FunctionToolDeclPtr(), h).ok());
}

// The records of the deferred tools below: a nested record list, an
// optional field and a result record, as the program's own tools have.
FunctionToolSpec edit_records() {
  // Name and description are left unset; the caller fills them in, or the deferred tool supplies
  // its own.
  return {.args = {arg::string("file_path", ""),
                   arg::record_list("edits", "", {arg::string("old", ""), arg::boolean("all", "").opt()}),
                   arg::integer("limit", "").opt()},
          .result = Fields{arg::string("result", "")}};
}

// Reads "file_path" from a const object, where nlohmann's operator[] requires the key to exist.
// The field is required in edit_records, so a checked call always has it.
Result<json> echo_path(ToolContext&, const json& a) { return json{{"result", a["file_path"]}}; }

// The builder must not run while a tool is merely created and named, must run at the first real
// need, and must not run again after that, whichever need came first.
TEST_F(FunctionToolTest, DeferredToolBuildsItsRecordsOnceAtFirstNeed) {
  // Each way of first needing the records: the declaration, the
  // long-running flag, a call.
  const std::function<void(Tool&)> first_needs[] = {
      [](Tool& t) { EXPECT_TRUE(t.declaration()); },
      [](Tool& t) { EXPECT_FALSE(t.is_long_running()); },
      [this](Tool& t) {
        ToolContext tc(inv, "c1");
        // An empty "edits" list is enough here: a required field has to be present, not filled.
        EXPECT_TRUE(t.run(tc, {{"file_path", "f"}, {"edits", json::array()}}).ok());
      },
  };
  // A new tool and counter for each round, so that every kind of need gets its turn as the first
  // one.
  for (size_t i = 0; i < std::size(first_needs); ++i) {
    int built = 0;
    auto tool = must_make_deferred_function_tool(
        "Edit", "edits a file",
        [&built] {
          ++built;
          return edit_records();
        },
        echo_path);
    ASSERT_TRUE(tool);
    // Name and description need no records, nor does entering the tool in a
    // list of tools.
    EXPECT_EQ(tool->name(), "Edit");
    EXPECT_EQ(tool->description(), "edits a file");
    EXPECT_EQ(built, 0) << i;
    first_needs[i](*tool);
    EXPECT_EQ(built, 1) << i;
    // Follows with a different need and then repeats the first. For i = 2 the index is (2 + 1) % 3
    // = 0, so the call is followed by the declaration. The count stays 1 when the needs share one
    // build.
    first_needs[(i + 1) % std::size(first_needs)](*tool);
    first_needs[i](*tool);
    EXPECT_EQ(built, 1) << i;
  }
}

// A deferred tool must differ from a direct one in when its records are built and in nothing a
// caller can see.
TEST_F(FunctionToolTest, DeferredToolShowsAndChecksWhatTheToolMadeAtOnceDoes) {
  FunctionToolSpec spec = edit_records();
  spec.name = "Edit";
  spec.description = "edits a file";
  auto direct = must_make_function_tool(std::move(spec), echo_path);
  // The records' own name and description give way to the tool's.
  auto deferred = must_make_deferred_function_tool(
      "Edit", "edits a file",
      [] {
        FunctionToolSpec s = edit_records();
        s.name = "other";
        s.description = "other";
        return s;
      },
      echo_path);

  auto want = direct->declaration();
  auto got = deferred->declaration();
  ASSERT_TRUE(want && got);
  // Comparing the JSON forms takes in the whole declaration, so a stray "other" in the name or
  // description would fail here.
  EXPECT_EQ(json(*got), json(*want));
  EXPECT_EQ(got->name, "Edit");
  EXPECT_EQ(deferred->is_long_running(), direct->is_long_running());

  // The first two calls fit the records. The others break them in turn: no "edits", an edit
  // without "old", a wrong type, an unknown key, a value that is no object, and null, which lacks
  // every required field.
  const json calls[] = {
      {{"file_path", "f"}, {"edits", {{{"old", "a"}}}}},
      {{"file_path", "f"}, {"edits", json::array()}, {"limit", 3}},
      {{"file_path", "f"}},
      {{"file_path", "f"}, {"edits", {{{"all", true}}}}},
      {{"file_path", 1}, {"edits", json::array()}},
      {{"file_path", "f"}, {"edits", json::array()}, {"extra", 1}},
      json("not an object"),
      nullptr,
  };
  ToolContext tc(inv, "c1");
  for (const auto& args : calls) {
    auto a = direct->run(tc, args);
    auto b = deferred->run(tc, args);
    // Fatal, because the branches below read a value or an error from both results and need them
    // to have ended the same way.
    ASSERT_EQ(a.ok(), b.ok()) << args.dump();
    if (a.ok()) {
      EXPECT_EQ(*b, *a) << args.dump();
    } else {
      EXPECT_EQ(b.error().message(), a.error().message()) << args.dump();
    }
  }
}

TEST_F(FunctionToolTest, DeferredToolIsBuiltOnceWhenFirstNeededOnManyThreads) {
  // Atomic because the builder runs on whichever thread gets there first, and a second run, if the
  // tool allowed one, could overlap it.
  std::atomic<int> built = 0;
  auto tool = must_make_deferred_function_tool(
      "Edit", "d",
      [&built] {
        ++built;
        return edit_records();
      },
      echo_path);
  std::vector<std::thread> threads;
  // Eight threads ask for the declaration with no order between them. Each must get one, including
  // those that arrive while another is still building.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(tool->declaration()); });
  // All threads are joined before the count is read, so a late second build could not be missed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1);
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// process writes to stderr, so the test itself goes on after each fatal error.
TEST(DeferredFunctionToolDeathTest, RefusedRecordsAreFatalNowOrAtFirstNeed) {
  auto h = [](ToolContext&, const json&) -> Result<json> { return json::object(); };
  EXPECT_DEATH(must_make_deferred_function_tool("has space", "d", edit_records, h), "build tool has space");
  EXPECT_DEATH(must_make_deferred_function_tool("t", "d", nullptr, h), "build tool t: no records");
  EXPECT_DEATH(must_make_deferred_function_tool("t", "d", edit_records, nullptr), "build tool t: no handler");
  // Creating this tool succeeds although "a" is declared twice, because the records have not been
  // looked at yet. The mistake becomes fatal at declaration(), the first need.
  auto twice = must_make_deferred_function_tool(
      "t", "d",
      [] {
        return FunctionToolSpec{.args = {arg::string("a", ""), arg::string("a", "")}};
      },
      h);
  EXPECT_DEATH(twice->declaration(), "build tool t: .*record field \"a\" declared twice");
}

// The fallback is returned for a null, for a value of another type and for a missing key alike;
// the number 3.0 is not turned into text.
TEST(ArgumentReaders, ReadValidatedArgumentsWithFallbacks) {
  json a = {{"s", "x"}, {"n", 3.0}, {"z", nullptr}};
  EXPECT_EQ(arg_string(a, "s"), "x");
  EXPECT_EQ(arg_string(a, "z", "dflt"), "dflt");
  EXPECT_EQ(arg_string(a, "n", "dflt"), "dflt");
  EXPECT_EQ(arg_string(a, "missing", "dflt"), "dflt");
}

}  // namespace
}  // namespace ruvak::runtime
