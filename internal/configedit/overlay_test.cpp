/*
 * Tests the path from a wanted document to an overlay file and back, plus the pointer edits on
 * documents. The first tests call the diff functions directly and merge the result over the base.
 * The WriteSection tests go through real files in a temporary home and check which layer a write
 * lands in, the exact bytes stored and that undecodable files survive. The pointer tests run
 * tables of edits and compare either the resulting document or the exact error text. Most tests
 * are table driven, with the case's name or input in the failure message.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/configedit/configedit.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::configedit {
namespace {

using nlohmann::json;
using testsupport::Layer;
using testsupport::TempHome;

// Each row gives a base, a wanted document and the expected overlay. For the union row, going from
// a, b to b, c must store just c as added and a under agents_removed. The two rows that do not
// round trip are limits of the format: an emptied collection stays as {}, and a null does not
// delete.
TEST(DiffSection, OverlaysPerRule) {
  struct Case {
    const char* name;
    const char* file;
    const char* base;
    const char* wanted;
    const char* want;         // nullptr: nothing differs
    bool round_trips = true;  // merging the overlay over the base gives wanted
  } cases[] = {
      {"equal", "agents.json", R"({"agents":["a"],"x":{"y":1}})", R"({"agents":["a"],"x":{"y":1}})", nullptr},
      {"union add and remove", "agents.json", R"({"agents":["a","b"]})", R"({"agents":["b","c"]})",
       R"({"agents":["c"],"agents_removed":["a"]})"},
      {"squad members carried whole, other fields not", "agents.json",
       R"({"squads":[{"name":"x","members":["a"],"description":"d"}]})",
       R"({"squads":[{"name":"x","members":["a","b"],"description":"d"}]})",
       R"({"squads":[{"name":"x","members":["a","b"]}]})"},
      {"squad nested field difference", "agents.json", R"({"squads":[{"name":"x","opts":{"a":1,"b":2}},{"name":"y"}]})",
       R"({"squads":[{"name":"x","opts":{"a":1,"b":3}},{"name":"y"},{"name":"z"},{"members":["free"]}]})",
       R"({"squads":[{"name":"x","opts":{"b":3}},{"name":"z"},{"members":["free"]}]})"},
      {"a wanted document without providers removes them all", "models.json",
       R"({"providers":{"p":{"kind":"a"},"q":{}},"models":{"m":{}}})", R"({"models":{"m":{}}})",
       R"({"providers_removed":["p","q"]})", false},  // the emptied collection stays as {}
      {"map entries diff deeply", "models.json", R"({"models":{"m":{"model":"a","dim":768}}})",
       R"({"models":{"m":{"model":"b","dim":768},"n":{"model":"c"}}})",
       R"({"models":{"m":{"model":"b"},"n":{"model":"c"}}})"},
      {"permission removal keeps the wanted list and marks the rule", "permissions.json",
       R"({"permissions":{"allow":["r1","r2"],"mode":"ask"}})", R"({"permissions":{"allow":["r2"],"mode":"ask"}})",
       R"({"permissions":{"allow":["r2"],"allow_removed":["r1"]}})"},
      {"permission addition", "permissions.json", R"({"permissions":{"allow":["r1"]}})",
       R"({"permissions":{"allow":["r1","r2"],"deny":["d"]}})", R"({"permissions":{"allow":["r2"],"deny":["d"]}})"},
      {"a dropped plain key is not expressed", "models.json", R"({"a":1,"b":2})", R"({"a":1})", nullptr},
      {"a wanted null is carried (and never deletes)", "models.json", R"({"k":1})", R"({"k":null})", R"({"k":null})",
       false},
      {"hooks: new entries and dropped events", "hooks.json", R"({"hooks":{"E":[{"c":"h1"}],"F":[{"c":"h2"}]}})",
       R"({"hooks":{"E":[{"c":"h1"},{"c":"h3"}]}})", R"({"hooks":{"E":[{"c":"h3"}]},"hooks_removed":["F"]})"},
      {"keyed inputs by id", "mcp_config.json",
       R"({"inputs":[{"id":"a","x":1},{"id":"b"}],"servers":{"s":{"command":"c"}}})",
       R"({"inputs":[{"id":"a","x":2}],"servers":{"s":{"command":"c"}}})",
       R"({"inputs":[{"id":"a","x":2}],"inputs_removed":["b"]})"},
      {"no base", "a2a_config.json", "null", R"({"agents":{"r":{"url":"u"}}})", R"({"agents":{"r":{"url":"u"}}})"},
  };
  for (const auto& c : cases) {
    auto d = diff_section(c.file, json::parse(c.base), json::parse(c.wanted));
    if (!c.want) {
      // The message dereferences d, which is fine because it is built only when the expectation
      // fails, that is, when d holds a value.
      EXPECT_FALSE(d.has_value()) << c.name << ": " << d->dump();
      continue;
    }
    // An ASSERT, since the next line dereferences d. It ends the whole test, so later rows do not
    // run after it fails.
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(*d, json::parse(c.want)) << c.name;
    // Merged over the base, the overlay gives the wanted document back.
    if (c.round_trips) {
      // For the permission removal row, r1, r2 in the base united with the overlay's r2 and then
      // stripped of r1 gives r2, as wanted.
      EXPECT_EQ(merge_section(c.file, {json::parse(c.base), *d}), json::parse(c.wanted)) << c.name;
    }
  }
}

// An empty list over a missing or null base value is no change, but over a list with content it is
// one.
TEST(DiffGeneric, EmptyListsOnlyWhereTheBaseHasAValue) {
  EXPECT_FALSE(diff_generic(json::parse("{}"), json::parse(R"({"tools":[]})")).has_value());
  EXPECT_FALSE(diff_generic(json::parse(R"({"tools":null})"), json::parse(R"({"tools":[]})")).has_value());
  EXPECT_EQ(diff_generic(json::parse(R"({"tools":["fs"]})"), json::parse(R"({"tools":[]})")),
            json::parse(R"({"tools":[]})"));
  // Here lists are replaced whole: dropping web stores the remaining ["fs"], with no separate
  // removal key.
  EXPECT_EQ(diff_generic(json::parse(R"({"tools":["fs","web"]})"), json::parse(R"({"tools":["fs"],"d":"x"})")),
            json::parse(R"({"tools":["fs"],"d":"x"})"));
}

// Wanted documents written through the store read back unchanged, into the
// user layer (no local file) and into the local layer (a local file exists).
TEST(WriteSection, RoundTripThroughEveryLayer) {
  struct Case {
    const char* section;
    const char* system;
    const char* user;  // used when writing into the local layer
    // Written one after another into the same home, so a later document must replace the earlier
    // overlay instead of building on it.
    std::vector<const char*> wanted;
  } cases[] = {
      {"agent",
       R"({"agents":["leader","coder"],"squads":[{"name":"system","leader":"leader","members":["coder"]}],"router_squad":"ruvak"})",
       R"({"agents":["tester"]})",
       {R"({"agents":["leader","tester"],"squads":[{"name":"system","leader":"leader","members":["tester"]}],"router_squad":"ruvak"})",
        R"({"agents":["leader","coder"],"squads":[],"router_squad":"ops"})",
        R"({"agents":["leader","coder","tester"],"squads":[{"name":"system","leader":"leader","members":["coder"],"hidden":true},{"name":"qa","leader":"tester","members":["coder"]}],"router_squad":"ruvak","budget":{"max_tokens":5}})"}},
      {"models",
       R"({"providers":{"p":{"kind":"openai","base_url":"u"},"q":{"kind":"anthropic"}},"models":{"m":{"provider_ref":"p","model":"a"}}})",
       R"({"models":{"n":{"provider_ref":"q","model":"b"}}})",
       {R"({"providers":{"p":{"kind":"openai","base_url":"v"}},"models":{"m":{"provider_ref":"p","model":"a","dim":768}}})",
        R"({"providers":{"p":{"kind":"openai","base_url":"u"},"q":{"kind":"anthropic"}},"models":{},"goal_model_ref":"m"})"}},
      {"permissions",
       R"j({"permissions":{"allow":["Read","Grep"],"deny":["Bash(rm:*)"],"mode":"default"}})j",
       R"({"permissions":{"ask":["Write"]}})",
       {R"({"permissions":{"allow":["Grep","Glob"],"deny":[],"ask":[{"tool":"Edit"}],"mode":"plan"}})",
        R"j({"permissions":{"allow":["Read","Grep"],"deny":["Bash(rm:*)"],"ask":["Write"],"mode":"default"}})j"}},
      {"mcp",
       R"({"servers":{"git":{"command":"g","args":["-v"]},"web":{"url":"u"}},"inputs":[{"id":"tok","type":"promptString"}]})",
       R"({"inputs":[{"id":"k2"}]})",
       {R"({"servers":{"git":{"command":"g","args":[]}},"inputs":[{"id":"tok","type":"promptString","password":true}]})",
        R"({"servers":{"git":{"command":"g","args":["-v"]},"web":{"url":"u"},"new":{"command":"n"}},"inputs":[]})"}},
      {"a2a",
       R"({"agents":{"far":{"url":"x"}}})",
       R"({"agents":{"near":{"url":"y"}}})",
       {R"({"agents":{"far":{"url":"x2","headers":{"a":"b"}}}})", R"({"agents":{}})"}},
      {"hooks",
       R"({"hooks":{"PreToolUse":[{"command":"a"}],"Stop":[{"command":"s"}]}})",
       R"({"hooks":{"UserPromptSubmit":[{"command":"u"}]}})",
       {R"({"hooks":{"PreToolUse":[{"command":"a"},{"command":"b"}]}})",
        R"({"hooks":{"PreToolUse":[{"command":"a"}],"Stop":[{"command":"s"}],"SessionStart":[{"command":"x"}]}})"}},
  };
  for (const auto& c : cases) {
    std::string file = *file_name_for_section(c.section);
    for (bool local : {false, true}) {
      // A fresh home for each pass keeps files of one section or layer out of the next.
      TempHome h;
      h.write(Layer::System, file, c.system);
      if (local) {
        h.write(Layer::User, file, c.user);
        // The mere presence of this file makes the local layer the target. Its empty object adds
        // nothing to the merge.
        h.write(Layer::Local, file, "{}");
      }
      for (const char* w : c.wanted) {
        SCOPED_TRACE(std::string(c.section) + (local ? " local " : " user ") + w);
        auto target = write_section(c.section, json::parse(w), h.env());
        // Stops before target is dereferenced below.
        ASSERT_TRUE(target.ok()) << target.error().message();
        EXPECT_EQ(target->layer, local ? "local" : "user");
        EXPECT_EQ(target->path, (local ? h.dir(Layer::Local) : h.home()) + "/" + file);
        // Reads the merged view of the layers, not just the file that was written.
        auto back = read_section(c.section, nullptr, h.env());
        ASSERT_TRUE(back.ok()) << back.error().message();
        // Compared as JSON values, so key order and whitespace do not matter, but the order of
        // list entries does.
        EXPECT_EQ(*back, json::parse(w));
      }
    }
  }
}

// Checks the stored bytes, the file mode and the choice of target, using one home whose files
// build up from step to step. The order of the steps matters.
TEST(WriteSection, OverlayContentAndTargets) {
  TempHome h;
  // The user layer has no models.json yet, so the first write has to create it.
  h.write(Layer::System, "models.json", R"({"providers":{"p":{"kind":"openai"}}})");
  // Equal to the layers below: "{}" and a newline, the file kept.
  auto t = write_section("models", json::parse(R"({"providers":{"p":{"kind":"openai"}}})"), h.env());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, h.home() + "/models.json");
  EXPECT_EQ(h.read(t->path), "{}\n");
  // Only the difference is stored, two-space indented.
  ASSERT_TRUE(
      write_section("models", json::parse(R"({"providers":{"p":{"kind":"openai","base_url":"<u>"}}})"), h.env()).ok());
  EXPECT_EQ(h.read(t->path),
            "{\n  \"providers\": {\n    \"p\": {\n      \"base_url\": \"\\u003cu\\u003e\"\n    }\n  }\n}\n");
  // The user file holds base_url at this point. The result is still empty because the target's own
  // content is not part of the base.
  auto ob = overlay_bytes("models.json", json::parse(R"({"providers":{"p":{"kind":"openai"}}})"), t->path, h.env());
  ASSERT_TRUE(ob.ok());
  EXPECT_EQ(*ob, "{}\n");
  // An owner-only file stays owner-only.
  ASSERT_EQ(chmod(t->path.c_str(), 0600), 0);
  // The write must really change the content, otherwise the mode check below would prove little.
  ASSERT_TRUE(
      write_section("models", json::parse(R"({"providers":{"p":{"kind":"openai","api_key":"k"}}})"), h.env()).ok());
  struct stat st {};
  ASSERT_EQ(stat(t->path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permission bits to compare with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A value that is not an object is written whole.
  ASSERT_TRUE(write_section("hooks", json::parse(R"([1,2])"), h.env()).ok());
  EXPECT_EQ(h.read(h.home() + "/hooks.json"), "[\n  1,\n  2\n]\n");

  // With both local directories, the local write goes to .agents even when the
  // file in effect lies in agents; the older file keeps taking part below.
  h.write(Layer::LocalPlain, "a2a_config.json", R"({"agents":{"old":{"url":"o"}}})");
  // Creates the directory without a config file in it, so reading still finds the older file while
  // writing has a preferred place to go.
  ASSERT_TRUE(fs::mkdir_all(h.dir(Layer::Local)).ok());
  EXPECT_EQ(read_path("a2a", h.env()), h.dir(Layer::LocalPlain) + "/a2a_config.json");
  auto lt = write_section("a2a", json::parse(R"({"agents":{"old":{"url":"o"},"new":{"url":"n"}}})"), h.env());
  ASSERT_TRUE(lt.ok());
  EXPECT_EQ(lt->path, h.dir(Layer::Local) + "/a2a_config.json");
  EXPECT_EQ(lt->layer, "local");
  // The overlay was computed against the system and user layers only.
  EXPECT_EQ(json::parse(h.read(lt->path)), json::parse(R"({"agents":{"old":{"url":"o"},"new":{"url":"n"}}})"));
  auto back = read_section("a2a", nullptr, h.env());
  ASSERT_TRUE(back.ok());
  // Both local files define old here, and the merge must give it once, with the same value.
  EXPECT_EQ(*back, json::parse(R"({"agents":{"old":{"url":"o"},"new":{"url":"n"}}})"));

  auto unknown = write_section("nope", json::parse("{}"), h.env());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown config section \"nope\"");
  // The same unknown name yields an empty optional here, where write_section returns an error.
  EXPECT_FALSE(write_path("nope", "{}", h.env()).has_value());
}

// Checks when an agents.json goes to the local layer: when it refers to something that exists only
// there, directly or through an agent's skill.
TEST(WriteSection, AgentsJsonGoesLocalForLocalOnlyReferences) {
  TempHome h;
  // The agent itself is in the system layer, but the skill it needs is created only in the local
  // one. This makes a reference to shared local at one remove.
  h.write(Layer::System, "registry/agents/shared/agent.json", R"({"skills":["localskill"]})");
  h.write(Layer::Local, "registry/agents/mylocal/agent.json", "{}");
  h.write(Layer::Local, "skills/localskill/SKILL.md", "x");
  // Defined in both layers, so a user-level file can refer to it without depending on the local
  // directory.
  h.write(Layer::User, "registry/agents/both/agent.json", "{}");
  h.write(Layer::Local, "registry/agents/both/agent.json", "{}");
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"agents":["plain"]})", "user"},
      {R"({"agents":["mylocal"]})", "local"},
      {R"({"agents":[{"name":"mylocal"}]})", "local"},
      {R"({"squads":[{"name":"s","leader":"mylocal"}]})", "local"},
      {R"({"squads":[{"name":"s","members":["x","mylocal"]}]})", "local"},
      {R"({"agents":["shared"]})", "local"},  // its skill exists only locally
      {R"({"agents":["both"]})", "user"},     // also defined in the user layer
      {R"({"agents":["../registry/agents/mylocal"]})", "user"},
      {"not json", "user"},
  };
  // Text that does not parse and a name with path parts both fall back to user instead of raising
  // an error.
  for (const auto& c : cases) EXPECT_EQ(agents_config_layer("", c.doc, h.env()), c.want) << c.doc;
  // A path already in the local layer decides the result by itself, since the empty document
  // refers to nothing.
  EXPECT_EQ(agents_config_layer(h.dir(Layer::Local) + "/agents.json", "{}", h.env()), "local");

  auto t = write_section("agent", json::parse(R"({"agents":["mylocal"]})"), h.env());
  ASSERT_TRUE(t.ok());
  // No local agents.json existed before this write, so the reference to mylocal alone must have
  // picked the layer.
  EXPECT_EQ(t->path, h.dir(Layer::Local) + "/agents.json");
  // Names come from plain strings, name fields, leaders and members. The object without a name,
  // the numbers 3 and 5, the empty string and the squad that is a bare string are skipped without
  // an error.
  EXPECT_EQ(collect_agent_names(json::parse(
                R"({"agents":["a",{"name":"b"},{"x":1},3,""],"squads":[{"leader":"c","members":["d",5]},"s"]})")),
            (std::set<std::string>{"a", "b", "c", "d"}));
}

// A file with content that cannot be decoded must stop the write and stay as it is, whether it is
// the target or a layer below it.
TEST(WriteSection, UndecodableLayerFilesAreNeverReplaced) {
  TempHome h;
  h.write(Layer::System, "models.json", R"({"models":{}})");
  std::string user = h.write(Layer::User, "models.json", "{ broken");
  auto r = write_section("models", json::parse(R"({"models":{"m":{}}})"), h.env());
  ASSERT_FALSE(r.ok());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // parser's own wording after the colon is left open.
  EXPECT_EQ(r.error().message().rfind("\"" + user + "\" is not valid JSON object: ", 0), 0u) << r.error().message();
  EXPECT_EQ(h.read(user), "{ broken");

  // A broken lower layer stops the overlay, naming that file.
  h.write(Layer::User, "models.json", "{}");
  // This is valid JSON but not an object, which has to be refused in the same way as a syntax
  // error.
  std::string sys = h.write(Layer::System, "models.json", "[]");
  h.write(Layer::Local, "models.json", "{}");
  auto r2 = write_section("models", json::parse(R"({"models":{"m":{}}})"), h.env());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message().rfind("\"" + sys + "\" is not valid JSON object: ", 0), 0u) << r2.error().message();
  // The target is still as written above, so the error came before anything was stored.
  EXPECT_EQ(h.read(h.dir(Layer::Local) + "/models.json"), "{}");
}

// Covers both notations. With a leading slash, a.b is one key; without it, the dot separates two.
// In /x~01 the ~0 becomes ~ and the following 1 stays, giving x~1 and not a slash. Missing parents
// are created as objects, so /n/0 makes the key "0", while a dash makes or extends a list.
TEST(Pointer, SetByPointer) {
  struct Case {
    const char* doc;
    const char* pointer;
    const char* value;
    // Index 3 in a list of three is an error, not an append.
    const char* want;  // the document, or the error text when err
    bool err;
  } cases[] = {
      {"{}", "/a/b/-", "5", R"({"a":{"b":[5]}})", false},
      {"{}", "a.b", "true", R"({"a":{"b":true}})", false},
      {"{}", "/x~1y", "1", R"({"x/y":1})", false},
      {"{}", "/x~0y", "1", R"({"x~y":1})", false},
      {"{}", "/x~01", "1", R"({"x~1":1})", false},
      {R"({"a.b":1})", "/a.b", "2", R"({"a.b":2})", false},
      {R"({"a.b":1})", "a.b", "2", R"({"a.b":1,"a":{"b":2}})", false},
      {"{}", "/n/0", "1", R"({"n":{"0":1}})", false},
      {"{}", "single", "1", R"({"single":1})", false},
      {"{}", "  /a  ", "1", R"({"a":1})", false},
      {R"({"k":1})", "", R"({"z":1})", R"({"z":1})", false},
      {R"({"list":[1,2,3]})", "/list/1", "9", R"({"list":[1,9,3]})", false},
      {R"({"list":[1]})", "/list/-", "2", R"({"list":[1,2]})", false},
      {R"({"l":[{"k":1}]})", "/l/0/k", "2", R"({"l":[{"k":2}]})", false},
      {R"({"a":null})", "/a/-/b", "1", R"({"a":[{"b":1}]})", false},
      {R"({"list":[1,2,3]})", "/list/3", "0", R"(invalid array index "3" (len 3))", true},
      {R"({"list":[1,2,3]})", "/list/-1", "0", R"(invalid array index "-1" (len 3))", true},
      {R"({"list":[1,2,3]})", "/list/x", "0", R"(invalid array index "x" (len 3))", true},
      {R"({"a":"s"})", "/a/b", "0", R"(cannot descend into string at "b")", true},
      {R"({"a":1.5})", "/a/b", "0", R"(cannot descend into float64 at "b")", true},
      {R"({"a":true})", "a.b", "0", R"(cannot descend into bool at "b")", true},
  };
  for (const auto& c : cases) {
    json doc = json::parse(c.doc);
    auto r = set_by_pointer(doc, c.pointer, json::parse(c.value));
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.pointer;
      EXPECT_EQ(r.error().message(), c.want) << c.pointer;
      // A failed edit must leave the caller's document as it was.
      EXPECT_EQ(doc, json::parse(c.doc));
    } else {
      ASSERT_TRUE(r.ok()) << c.pointer << ": " << r.error().message();
      EXPECT_EQ(*r, json::parse(c.want)) << c.pointer;
    }
  }
}

// Removal is stricter than setting: it creates nothing, and a dash is refused because it names no
// existing element. The error tells a missing parent from a missing last key: on {"x":1}, /a/b
// reports path segment "a" and /a reports key "a". An empty or blank pointer is refused, where
// setting would replace the whole document.
TEST(Pointer, RemoveByPointer) {
  struct Case {
    const char* doc;
    const char* pointer;
    const char* want;
    bool err;
  } cases[] = {
      {"{}", "", "refusing to remove the whole document (empty path)", true},
      {"{}", "   ", "refusing to remove the whole document (empty path)", true},
      {R"({"x":1})", "/a/b", R"(path segment "a" not found)", true},
      {R"({"x":1})", "/a", R"(key "a" not found)", true},
      {R"({"a.b":1})", "a.b", R"(path segment "a" not found)", true},
      {R"({"a":["p"]})", "/a/-", R"(invalid array index "-" (len 1))", true},
      {R"({"a":["p"]})", "/a/1", R"(invalid array index "1" (len 1))", true},
      {R"({"a":null})", "/a/b", R"(cannot descend into <nil> at "b")", true},
      {R"({"a":"s"})", "/a/b", R"(cannot descend into string at "b")", true},
      {R"({"a":[7]})", "/a/0/b", R"(cannot descend into float64 at "b")", true},
      {R"({"a":["p","q","r"]})", "/a/1", R"({"a":["p","r"]})", false},
      {R"({"a":{"b":1,"c":2}})", "a.b", R"({"a":{"c":2}})", false},
      {R"({"a.b":1,"k":2})", "/a.b", R"({"k":2})", false},
      {R"({"a":[{"b":1,"c":2}]})", "/a/0/c", R"({"a":[{"b":1}]})", false},
  };
  for (const auto& c : cases) {
    json doc = json::parse(c.doc);
    auto r = remove_by_pointer(doc, c.pointer);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.pointer;
      EXPECT_EQ(r.error().message(), c.want) << c.pointer;
      // As with setting, a refused removal must not touch the document passed in.
      EXPECT_EQ(doc, json::parse(c.doc));
    } else {
      ASSERT_TRUE(r.ok()) << c.pointer << ": " << r.error().message();
      EXPECT_EQ(*r, json::parse(c.want)) << c.pointer;
    }
  }
  // The trailing slash adds an empty last segment, and the escapes are decoded after splitting, so
  // a/b stays one segment.
  EXPECT_EQ(parse_pointer("/a~1b/c~0d/"), (std::vector<std::string>{"a/b", "c~d", ""}));
  // Empty segments are kept in the dotted form too, so a..b has three parts.
  EXPECT_EQ(parse_pointer("a..b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace ruvak::configedit
