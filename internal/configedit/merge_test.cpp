/*
 * Tests the layered merge at two levels: on JSON values handed straight to the merge functions,
 * and on files written into a temporary home with system, user and local layers. The value tests
 * pin the rules for collections, markers and nulls through a table of inputs and expected
 * documents. The file tests go through loading and section reading, and also check the reported
 * paths, the layer information, the error texts and the nesting bound.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/configedit/configedit.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::configedit {
namespace {

using nlohmann::json;
using testsupport::Layer;
using testsupport::TempHome;

// Runs small layer stacks through merge_section. The cases cover unions, keyed lists, maps, hooks
// and their markers, then the plain rules for lists and nulls, and finally stacks with a null
// layer or none.
TEST(MergeSection, CollectionRulesPerFile) {
  struct Case {
    const char* name;
    // Selects the collection rules. The empty name has none, which is how the plain list case gets
    // its "tools" replaced instead of unioned.
    const char* file;
    // Lowest layer first. One layer is enough to show folding: two squads named "x" in the same
    // list become one that holds both a and b.
    std::vector<const char*> layers;
    // The expected document after markers are gone. In the first marker case, [a,b] and [b,c]
    // unite to [a,b,c], and removing a leaves [b,c].
    const char* want;
  } cases[] = {
      {"agents union",
       "agents.json",
       {R"({"agents":["a","b"]})", R"({"agents":["b","c"]})"},
       R"({"agents":["a","b","c"]})"},
      {"agents marker",
       "agents.json",
       {R"({"agents":["a","b"]})", R"({"agents":["b","c"],"agents_removed":["a"]})"},
       R"({"agents":["b","c"]})"},
      {"squads keyed, members replaced",
       "agents.json",
       {R"({"squads":[{"name":"x","members":["a","b"],"description":"d","opts":{"p":1}},{"name":"y"}]})",
        R"({"squads":[{"name":"x","members":["c"],"opts":{"q":2}},{"name":"z"}]})"},
       R"({"squads":[{"name":"x","members":["c"],"description":"d","opts":{"p":1,"q":2}},{"name":"y"},{"name":"z"}]})"},
      {"squad marker drops own definition too",
       "agents.json",
       {R"({"squads":[{"name":"x","members":["a"]},{"name":"y"}]})",
        R"({"squads":[{"name":"x","members":["z"]}],"squads_removed":["x"]})"},
       R"({"squads":[{"name":"y"}]})"},
      {"two lower squads with one id fold",
       "agents.json",
       {R"({"squads":[{"name":"x","a":1},{"name":"x","b":2},{"members":["free"]}]})"},
       R"({"squads":[{"name":"x","a":1,"b":2},{"members":["free"]}]})"},
      {"providers map with marker and deep merge",
       "models.json",
       {R"({"providers":{"p":{"kind":"a"},"q":{"kind":"b","opts":{"x":1,"y":2}}},"embed_model_ref":"e"})",
        R"({"providers":{"q":{"opts":{"y":3}}},"providers_removed":["p"],"models":{"m":{"model":"n"}}})"},
       R"({"providers":{"q":{"kind":"b","opts":{"x":1,"y":3}}},"models":{"m":{"model":"n"}},"embed_model_ref":"e"})"},
      {"permission lists",
       "permissions.json",
       {R"({"permissions":{"allow":["r1","r2"],"deny":["d1"],"mode":"ask"}})",
        R"({"permissions":{"allow":["r2","r3"],"allow_removed":["r1"],"mode":"auto"}})"},
       R"({"permissions":{"allow":["r2","r3"],"deny":["d1"],"mode":"auto"}})"},
      {"permission marker with a rule object",
       "permissions.json",
       {R"({"permissions":{"ask":["r1",{"tool":"Bash","cmd":"ls"}]}})",
        R"({"permissions":{"ask_removed":["r9",{"cmd":"ls","tool":"Bash"}]}})"},
       R"({"permissions":{"ask":["r1"]}})"},
      {"mcp servers map and inputs keyed by id",
       "mcp_config.json",
       {R"({"servers":{"s1":{"command":"a"}},"inputs":[{"id":"k","type":"promptString"}]})",
        R"({"servers":{"s2":{"url":"u"}},"inputs":[{"id":"k","password":true},{"id":"m"}]})"},
       R"({"servers":{"s1":{"command":"a"},"s2":{"url":"u"}},"inputs":[{"id":"k","type":"promptString","password":true},{"id":"m"}]})"},
      {"a2a agents removed by key",
       "a2a_config.json",
       {R"({"agents":{"r1":{"url":"a"},"r2":{"url":"b"}}})", R"({"agents_removed":["r1",7],"agents":{"r3":{}}})"},
       R"({"agents":{"r2":{"url":"b"},"r3":{}}})"},
      {"hooks union per event",
       "hooks.json",
       {R"({"hooks":{"E":[{"command":"h1"}],"F":[{"command":"h3"}]}})",
        R"({"hooks":{"E":[{"command":"h1"},{"command":"h2"}]}})"},
       R"({"hooks":{"E":[{"command":"h1"},{"command":"h2"}],"F":[{"command":"h3"}]}})"},
      {"hooks_removed drops the event with the layer's own entries",
       "hooks.json",
       {R"({"hooks":{"E":[{"command":"h1"}],"F":[{"command":"h3"}]}})",
        R"({"hooks":{"E":[{"command":"h2"}]},"hooks_removed":["E"]})"},
       R"({"hooks":{"F":[{"command":"h3"}]}})"},
      {"plain list replaced whole, emptied by an empty list",
       "",
       {R"({"a":{"tools":["x","y"],"keep":1}})", R"({"a":{"tools":[]}})"},
       R"({"a":{"tools":[],"keep":1}})"},
      {"null never deletes; a new null key is kept",
       "models.json",
       {R"({"a":1,"b":{"c":2}})", R"({"a":null,"b":null,"n":null})"},
       R"({"a":1,"b":{"c":2},"n":null})"},
      {"a lower value of the wrong kind survives the layers above",
       "permissions.json",
       {R"({"permissions":{"allow":"all"}})", R"({"permissions":{"mode":"x"}})", R"({"permissions":{"allow":"y"}})"},
       R"({"permissions":{"allow":"all","mode":"x"}})"},
      {"a null layer adds nothing", "agents.json", {R"({"agents":["a"]})", "null"}, R"({"agents":["a"]})"},
      {"no layers", "agents.json", {}, "{}"},
  };
  // The wrong-kind case needs three layers. The second sets only the mode, so "all" stays; the
  // third writes "y", which is no list either, and the merge puts "all" back.
  for (const auto& c : cases) {
    std::vector<json> layers;
    for (const char* l : c.layers) layers.push_back(json::parse(l));
    // Comparing parsed values makes key order irrelevant, while list order still counts. The case
    // name is printed because the loop would otherwise hide which one failed.
    EXPECT_EQ(merge_section(c.file, layers), json::parse(c.want)) << c.name;
  }
  // The same list rule one level down: y becomes [2] rather than [1,2], and z survives because the
  // upper layer does not mention it.
  EXPECT_EQ(merge_generic({json::parse(R"({"x":{"y":[1]},"z":1})"), json::parse(R"({"x":{"y":[2]}})")}),
            json::parse(R"({"x":{"y":[2]},"z":1})"));
}

// A three-layer tree with a file of every section in every layer.
class LayeredTree : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the tests start from the same eighteen files.
  void SetUp() override {
    h.write(
        Layer::System, "agents.json",
        R"({"agents":["leader","coder"],"squads":[{"name":"system","leader":"leader","members":["coder"]}],"router_squad":"ruvak"})");
    // Removes an agent of the layer below and adds another: [leader,coder] becomes
    // [leader,tester].
    h.write(Layer::User, "agents.json", R"({"agents":["tester"],"agents_removed":["coder"],"budget":{"max":3}})");
    // Restates the "system" squad without a leader. The leader below is kept, but members is a
    // replaced field, so [coder] gives way to [tester].
    h.write(Layer::Local, "agents.json",
            R"({"squads":[{"name":"system","members":["tester"]},{"name":"qa","leader":"tester"}]})");

    h.write(Layer::System, "models.json", R"({"providers":{"p":{"kind":"openai"}},"models":{"m1":{"model":"a"}}})");
    // Adds dim to m1, which keeps its model from below, and introduces m2, which the local layer
    // removes again.
    h.write(Layer::User, "models.json", R"({"models":{"m1":{"dim":768},"m2":{"model":"b"}}})");
    h.write(Layer::Local, "models.json", R"({"models_removed":["m2"],"embed_model_ref":"m1"})");

    // The j delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    h.write(Layer::System, "permissions.json", R"j({"permissions":{"allow":["Read"],"deny":["Bash(rm:*)"]}})j");
    h.write(Layer::User, "permissions.json", R"({"permissions":{"allow":["Grep"],"mode":"default"}})");
    // The marker sits inside "permissions", next to its list. Read and Grep have been united by
    // then, so Grep alone remains.
    h.write(Layer::Local, "permissions.json", R"({"permissions":{"allow_removed":["Read"],"ask":["Write"]}})");

    h.write(Layer::System, "mcp_config.json", R"({"servers":{"git":{"command":"g"}},"inputs":[{"id":"tok"}]})");
    h.write(Layer::User, "mcp_config.json",
            R"({"servers":{"git":{"args":["-v"]}},"inputs":[{"id":"tok","password":true}]})");
    // Removing the sole input leaves an empty list in the result, not a missing key.
    h.write(Layer::Local, "mcp_config.json", R"({"inputs_removed":["tok"],"servers":{"web":{"url":"u"}}})");

    h.write(Layer::System, "a2a_config.json", R"({"agents":{"far":{"url":"x"}}})");
    h.write(Layer::User, "a2a_config.json", R"({"agents":{"near":{"url":"y"}}})");
    h.write(Layer::Local, "a2a_config.json", R"({"agents_removed":["far"]})");

    h.write(Layer::System, "hooks.json", R"({"hooks":{"PreToolUse":[{"command":"a"}],"Stop":[{"command":"s"}]}})");
    h.write(Layer::User, "hooks.json", R"({"hooks":{"PreToolUse":[{"command":"b"}]}})");
    // Drops the Stop event as a whole; PreToolUse keeps the entries of both lower layers.
    h.write(Layer::Local, "hooks.json", R"({"hooks_removed":["Stop"]})");
  }
  TempHome h;
};

// Reads the sections by name through read_section, then checks the file-level functions on the
// same tree.
TEST_F(LayeredTree, EverySectionMerges) {
  struct Case {
    const char* section;
    const char* want;
  } cases[] = {
      {"agent",
       R"({"agents":["leader","tester"],"squads":[{"name":"system","leader":"leader","members":["tester"]},{"name":"qa","leader":"tester"}],"router_squad":"ruvak","budget":{"max":3}})"},
      {"models",
       R"({"providers":{"p":{"kind":"openai"}},"models":{"m1":{"model":"a","dim":768}},"embed_model_ref":"m1"})"},
      {"permissions", R"j({"permissions":{"allow":["Grep"],"deny":["Bash(rm:*)"],"ask":["Write"],"mode":"default"}})j"},
      {"mcp", R"({"servers":{"git":{"command":"g","args":["-v"]},"web":{"url":"u"}},"inputs":[]})"},
      {"a2a", R"({"agents":{"near":{"url":"y"}}})"},
      {"hooks", R"({"hooks":{"PreToolUse":[{"command":"a"},{"command":"b"}]}})"},
  };
  for (const auto& c : cases) {
    SectionInfo info;
    auto v = read_section(c.section, &info, h.env());
    // The value is dereferenced next, so a failure has to end the test here.
    ASSERT_TRUE(v.ok()) << c.section << ": " << v.error().message();
    EXPECT_EQ(*v, json::parse(c.want)) << c.section;
    // The information describes the highest layer that has the file, which is the local one for
    // all six sections.
    EXPECT_EQ(info.layer, "local") << c.section;
    EXPECT_EQ(info.path, h.dir(Layer::Local) + "/" + *file_name_for_section(c.section));
    EXPECT_NE(info.mod_time, TimePoint{});
  }
  std::vector<std::string> used;
  auto m = load_merged_section("models.json", &used, h.env());
  ASSERT_TRUE(m.ok());
  // Paths come back lowest layer first, the order in which the files were merged.
  EXPECT_EQ(used, (std::vector<std::string>{h.system() + "/models.json", h.home() + "/models.json",
                                            h.dir(Layer::Local) + "/models.json"}));
  auto bytes = merged_bytes("a2a_config.json", h.env());
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(bytes->has_value());
  // Pins the written form: two-space indentation and a final newline. One dereference unwraps the
  // result and the other the optional.
  EXPECT_EQ(**bytes, "{\n  \"agents\": {\n    \"near\": {\n      \"url\": \"y\"\n    }\n  }\n}\n");
}

TEST_F(LayeredTree, ConfigDirsReplaceTheLayers) {
  // Only the user directory is searched: its overlay alone makes the document.
  auto v = read_section("a2a", nullptr, h.env({{"RUVAK_CONFIG_DIRS", h.home()}}));
  ASSERT_TRUE(v.ok());
  // "far" is missing because the system file is not read; the local marker that removes it in the
  // full tree plays no part here.
  EXPECT_EQ(*v, json::parse(R"({"agents":{"near":{"url":"y"}}})"));
}

TEST(LoadMerged, EmptyNullAndBadLayers) {
  TempHome h;
  // Nothing anywhere.
  std::vector<std::string> used{"stale"};
  // The list passed in already holds an entry, so the check for an empty one shows that old
  // contents are cleared even when no layer is found.
  auto none = load_merged_section("models.json", &used, h.env());
  ASSERT_TRUE(none.ok());
  // Null stands for no layer at all, in contrast to the empty object expected further down for a
  // file that holds null.
  EXPECT_TRUE(none->is_null());
  EXPECT_TRUE(used.empty());
  auto nb = merged_bytes("models.json", h.env());
  ASSERT_TRUE(nb.ok());
  EXPECT_FALSE(nb->has_value());
  SectionInfo info;
  auto rs = read_section("models", &info, h.env());
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(rs->is_null());
  // With no file present, the information still names a place, the user layer, and the time stays
  // at its default value.
  EXPECT_EQ(info.path, h.home() + "/models.json");
  EXPECT_EQ(info.layer, "user");
  EXPECT_EQ(info.mod_time, TimePoint{});

  // A zero-byte file is skipped; a null file takes part and adds nothing.
  h.write(Layer::System, "models.json", "");
  auto empty = load_merged_section("models.json", &used, h.env());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
  std::string nullfile = h.write(Layer::User, "models.json", "null");
  auto withnull = load_merged_section("models.json", &used, h.env());
  ASSERT_TRUE(withnull.ok());
  // Merging starts from an empty object, so a lone null layer gives {} and its path is listed as
  // used. The zero-byte system file is not listed.
  EXPECT_EQ(*withnull, json::object());
  EXPECT_EQ(used, std::vector<std::string>{nullfile});

  // A list, and text that is no JSON, fail naming the file.
  for (const char* bad : {"[1,2]", "{\"a\": "}) {
    // The bad file goes into the highest layer while the user file still holds null, so the
    // message has to pick the right path among the layers.
    std::string p = h.write(Layer::Local, "models.json", bad);
    auto r = load_merged_section("models.json", nullptr, h.env());
    ASSERT_FALSE(r.ok()) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The parser's own wording after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("\"" + p + "\" is not valid JSON object: ", 0), 0u) << r.error().message();
    SectionInfo si;
    auto sec = read_section("models", &si, h.env());
    ASSERT_FALSE(sec.ok());
    // Reading by section puts the section name in front of the same message.
    EXPECT_EQ(sec.error().message().rfind("models: \"" + p + "\" is not valid JSON object: ", 0), 0u);
    // The information is filled in even though the read failed, and it points at the file that
    // caused the error.
    EXPECT_EQ(si.path, p);
    EXPECT_EQ(si.layer, "local");
  }

  auto unknown = read_section("bogus", nullptr, h.env());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown config section \"bogus\"");
  // An unknown section has no path, and read_path reports that as an empty string.
  EXPECT_EQ(read_path("bogus", h.env()), "");
}

// A collection of the wrong kind in any layer is refused, naming the file and
// the key; the merge would otherwise drop it without a word.
TEST(LoadMerged, CollectionsOfTheWrongKindAreRefused) {
  struct Case {
    const char* file;
    const char* doc;
    const char* key_and_kind;  // ends the message
  };
  // Covers list collections, a marker, a map and a nested list. The marker of a collection must be
  // a list whatever the kind of the collection, and a nested key is reported with dots.
  const Case cases[] = {
      {"agents.json", R"({"agents": 5})", R"(cannot unmarshal number into field "agents" of type array)"},
      {"agents.json", R"({"squads": {"a": 1}})", R"(cannot unmarshal object into field "squads" of type array)"},
      {"agents.json", R"({"agents_removed": "x"})",
       R"(cannot unmarshal string into field "agents_removed" of type array)"},
      {"models.json", R"({"providers": ["p"]})", R"(cannot unmarshal array into field "providers" of type object)"},
      {"permissions.json", R"({"permissions": {"allow": "Bash"}})",
       R"(cannot unmarshal string into field "permissions.allow" of type array)"},
  };
  for (const auto& c : cases) {
    TempHome h;
    // A valid lower layer makes sure that the error names the offending file and not simply the
    // first one read.
    h.write(Layer::System, c.file, "{}");
    std::string p = h.write(Layer::User, c.file, c.doc);
    auto r = load_merged_section(c.file, nullptr, h.env());
    ASSERT_FALSE(r.ok()) << c.doc;
    // The two checks pin both ends of the message: the quoted path at the start, the key and the
    // kinds at the end.
    EXPECT_EQ(r.error().message().rfind("\"" + p + "\": ", 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.key_and_kind)) << r.error().message();
  }
  // The right kinds, and null, merge as before.
  TempHome h;
  // A null collection counts as absent, so "squads" passes the kind check although it is no list.
  h.write(Layer::User, "agents.json", R"({"agents": ["a"], "squads": null})");
  auto ok = load_merged_section("agents.json", nullptr, h.env());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)["agents"], json::array({"a"}));
}

// Deep documents: a layer nesting beyond the bound fails naming its file
// before anything is merged; within the bound, deep layers merge level by
// level.
TEST(LoadMerged, NestingDepth) {
  TempHome h;
  // Wraps the leaf in depth objects: nested(2, "1") gives {"k":{"k":1}}.
  auto nested = [](int depth, const std::string& leaf) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"k\":";
    s += leaf;
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  // Both layers share the same chain of 400 keys and differ only in the leaf, so the two leaves
  // meet only if the merge descends the whole way.
  h.write(Layer::User, "models.json", "{\"models\":{\"m\":" + nested(400, "{\"a\":1}") + "}}");
  std::string local = h.write(Layer::Local, "models.json", "{\"models\":{\"m\":" + nested(400, "{\"b\":2}") + "}}");
  auto ok = load_merged_section("models.json", nullptr, h.env());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  const json* v = &(*ok)["models"]["m"];
  for (int i = 0; i < 400; ++i) {
    // The key must be known to exist before the next step, because indexing a const JSON object
    // with a missing key is undefined.
    ASSERT_TRUE(v->is_object() && v->contains("k")) << i;
    v = &(*v)["k"];
  }
  // Both leaf keys are present, so the upper chain was merged into the lower one and did not
  // replace it.
  EXPECT_EQ(*v, json::parse(R"({"a":1,"b":2})"));

  // Two shapes of excess depth: well-formed nested objects, and opening brackets that are never
  // closed. The second is malformed too, yet the depth error is expected, so the bound must take
  // effect while the text is being parsed.
  for (const std::string& deep : {nested(100000, "1"), std::string(20000, '[')}) {
    // Overwrites the local file, so the path saved earlier still names it. The user layer remains
    // valid and must not appear in the message.
    h.write(Layer::Local, "models.json", "{\"models\":{\"m\":" + deep + "}}");
    auto r = load_merged_section("models.json", nullptr, h.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("\"" + local + "\" is not valid JSON object: invalid JSON: nesting deeper", 0),
              0u)
        << r.error().message();
  }
}

}  // namespace
}  // namespace ruvak::configedit
