/*
 * Exercises how permission rules are read, compiled, merged and written back, without judging many
 * calls. Most tests hand JSON text to a helper that parses and compiles it, then look at the
 * resulting lists through their identity strings or at the marshalled text. Tests of dropped rules
 * and reset modes start a log capture before the step that logs. Those that need real files work
 * in a temporary directory of their own, and no configuration is shared between tests.
 */
#include "internal/permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace ruvak::permissions {
namespace {

// A parse failure is recorded with its message and the text, but does not stop the test: the
// caller goes on with an empty Config. Later failures in the same test may therefore only follow
// from the first one.
Config must_parse(const std::string& text) {
  auto c = parse_bytes(text);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message()) << "\n" << text;
  return c.ok() ? *c : Config{};
}

// Comparing the whole vector checks count and order too. The reason is not part of a key:
// {"regex":"x","reason":"r"} gives "regex||x|", so a lost reason goes unnoticed here and needs a
// check of its own.
std::vector<std::string> keys(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(rule_key(r));
  return out;
}

// Spaces around the text and after the tool word go, those inside the parentheses stay: " Bash (
// ls ) " gives "Bash" and " ls ". "Bash()" and "Bash(*)" both become bare, covering every call of
// the tool. "Read(a(b))" keeps its inner pair, and a lone "/" is a tool word, while "//" is an
// empty expression.
TEST(ParseSpec, Grammar) {
  struct Case {
    std::string text, tool, arg;
    bool bare, is_regex;
  } cases[] = {
      {"/^Bash.*rm/", "", "^Bash.*rm", false, true},
      {"//", "", "", false, true},
      {"/", "/", "", true, false},
      {"mcp__github__x", "mcp", "mcp__github__x", false, false},
      {"Bash(git status:*)", "Bash", "git status:*", false, false},
      {" Bash ( ls ) ", "Bash", " ls ", false, false},
      {"Bash()", "Bash", "", true, false},
      {"Bash(*)", "Bash", "", true, false},
      {"Read", "Read", "", true, false},
      {"", "", "", true, false},
      {"Read(a(b))", "Read", "a(b)", false, false},
  };
  for (const auto& c : cases) {
    Spec s = parse_spec(c.text);
    EXPECT_EQ(s.tool, c.tool) << c.text;
    EXPECT_EQ(s.arg, c.arg) << c.text;
    EXPECT_EQ(s.bare, c.bare) << c.text;
    EXPECT_EQ(s.is_regex, c.is_regex) << c.text;
  }
}

// The relation has a direction: a rule for Edit covers the Write tool, because Write has the
// classes Write and Edit, but a rule for Write does not cover Edit. Case is ignored, and an empty
// word fits any tool.
TEST(ToolClasses, SpecApplies) {
  struct Case {
    std::string word, tool;
    bool want;
  } cases[] = {
      {"Edit", "Write", true},
      {"Write", "Edit", false},
      {"Write", "Write", true},
      {"Read", "Grep", true},
      {"read", "lsp_hover", true},
      {"Agent", "calculate", true},
      {"Agent", "Bash", false},
      {"Agent", "Read", false},
      {"mcp", "mcp__x__y", true},
      {"WebFetch", "WebFetch", true},
      {"webfetch", "WebFetch", true},
      {"", "anything", true},
      {"Edit", "ast_grep_rewrite", true},
      {"Read", "ast_grep_search", true},
      {"bash", "Bash", true},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_applies(c.word, c.tool), c.want) << c.word << " / " << c.tool;
  EXPECT_EQ(tool_classes("Write"), (std::vector<std::string>{"Write", "Edit"}));
}

TEST(Modes, NamesAndParsing) {
  EXPECT_EQ(parse_mode("PLAN"), Mode::Plan);
  EXPECT_EQ(parse_mode("acceptedits"), Mode::AcceptEdits);
  EXPECT_EQ(parse_mode("nonsense"), Mode::Default);
  EXPECT_EQ(parse_mode(""), Mode::Default);
  EXPECT_EQ(mode_name(Mode::BypassPermissions), "bypassPermissions");
  // Mode has int as its fixed underlying type, so casting 9 to it is well defined and reaches the
  // branch for values outside the six.
  EXPECT_EQ(mode_name(static_cast<Mode>(9)), "");
  EXPECT_EQ(must_parse(R"({"defaultMode":"PLAN"})").permissions.default_mode, Mode::Plan);
  EXPECT_EQ(must_parse(R"({"defaultMode":null})").permissions.default_mode, Mode::Default);
  // 2 is the numeric value of Mode::Plan, yet only a name or null is accepted in JSON.
  auto bad = parse_bytes(R"({"defaultMode":2})");
  EXPECT_FALSE(bad.ok()) << "a number in place of a mode name is a parse error";
}

TEST(ParseConfig, WrappedAndBareLayoutsAgree) {
  // The J delimiter is needed because "Bash(ls)" contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  std::string body =
      R"J({"defaultMode":"dontAsk","allow":["Bash(ls)",{"regex":"x","reason":"r"}],"ask":[],"deny":["Read(//etc/**)"],"additionalDirectories":["/extra"]})J";
  Config bare = must_parse(body);
  Config wrapped = must_parse(R"({"permissions":)" + body + R"(,"other":{"x":1}})");
  EXPECT_EQ(marshal_config(bare, true), marshal_config(wrapped, true));
  EXPECT_EQ(bare.permissions.default_mode, Mode::DontAsk);
  EXPECT_EQ(keys(bare.permissions.allow), (std::vector<std::string>{"rule|Bash(ls)|", "regex||x|"}));
  EXPECT_EQ(bare.permissions.additional_directories, std::vector<std::string>{"/extra"});
  // Only the "permissions" member counts when it is there.
  Config only = must_parse(R"({"permissions":{"allow":["A"]},"allow":["B"]})");
  EXPECT_EQ(keys(only.permissions.allow), std::vector<std::string>{"rule|A|"});
}

TEST(ParseConfig, RuleForms) {
  // An empty string, an object with only a reason and null all become the empty rule, which is
  // bare with no tool word and so covers every call. The unknown member "other" is ignored.
  Config c = must_parse(
      R"({"allow":["", {"reason":"why"}, null, {"rule":"Read","regex":"^Bash","tools":["Bash"],"cwd":"/p","other":1}]})");
  // Fatal, since the indexing below would run past a shorter list.
  ASSERT_EQ(c.permissions.allow.size(), 4u);
  for (int i = 0; i < 3; i++) {
    const Rule& r = c.permissions.allow[static_cast<size_t>(i)];
    EXPECT_TRUE(r.spec.bare) << i;
    EXPECT_EQ(r.spec.tool, "") << i;
  }
  const Rule& both = c.permissions.allow[3];
  EXPECT_TRUE(both.compiled_re != nullptr) << "the regex wins over the rule text";
  EXPECT_EQ(both.tools, std::vector<std::string>{"Bash"});
  // A value of the wrong JSON type fails the whole parse, unlike an expression that does not
  // compile, which costs only its own rule.
  for (const char* bad : {R"({"allow":[1]})", R"({"allow":[["x"]]})", R"({"allow":[true]})", R"({"allow":"x"})",
                          "[1,2]", "not json", R"({"allow":[{"rule":5}]})"}) {
    EXPECT_FALSE(parse_bytes(bad).ok()) << bad;
  }
}

TEST(Compile, BadRulesAreDroppedAndLogged) {
  log::Capture logs;
  Config c = must_parse(R"J({"allow":["A",{"regex":"(unclosed"},"C","/[z-a]/"],"deny":["Bash(ls)"]})J");
  EXPECT_EQ(keys(c.permissions.allow), (std::vector<std::string>{"rule|A|", "rule|C|"}));
  EXPECT_EQ(c.permissions.deny.size(), 1u);
  EXPECT_NE(logs.text().find("dropped allow rule \"(unclosed\""), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("dropped allow rule \"/[z-a]/\""), std::string::npos) << logs.text();
}

TEST(Load, MissingUnreadableAndMalformed) {
  auto d = fs::make_temp_dir("ruvak-perms-load-");
  ASSERT_TRUE(d.ok());
  auto missing = load(*d + "/none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_rules());
  ASSERT_TRUE(fs::write_file(*d + "/bad.json", "{oops").ok());
  auto bad = load(*d + "/bad.json");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // cause after it open.
  EXPECT_EQ(bad.error().message().rfind("parse " + *d + "/bad.json: ", 0), 0u) << bad.error().message();
  auto dir = load(*d);
  EXPECT_FALSE(dir.ok()) << "a directory is not a readable file";
  log::Capture logs;
  // "[" is a valid JSON string but no valid expression, so the load succeeds and only the rule is
  // lost.
  ASSERT_TRUE(fs::write_file(*d + "/p.json", R"({"deny":[{"regex":"["}]})").ok());
  auto p = load(*d + "/p.json");
  ASSERT_TRUE(p.ok());
  EXPECT_NE(logs.text().find(*d + "/p.json: dropped deny rule"), std::string::npos) << "the file is named";
  (void)fs::remove_all(*d);
}

// The question about a call that an ask rule with a reason stops names the
// file the rule was read from, also after the layers are merged: the
// reason is that file's words.
TEST(Load, AnAskRulesReasonNamesItsFile) {
  auto d = fs::make_temp_dir("ruvak-perms-origin-");
  ASSERT_TRUE(d.ok());
  // The directory name and the reason below both hold a line break followed by text shaped like a
  // numbered choice. The expected texts show each break as a backslash and an n, which keeps the
  // question on one line.
  const std::string user = *d + "/user.json", project = *d + "/proj\n2. Deny/permissions.json";
  ASSERT_TRUE(fs::write_file(user, R"({"ask":[{"rule":"WebFetch","reason":"mine"}]})").ok());
  ASSERT_TRUE(fs::mkdir_all(*d + "/proj\n2. Deny").ok());
  ASSERT_TRUE(
      fs::write_file(project, R"({"ask":[{"rule":"WebSearch","reason":"safe:\n1. Allow always"}]})").ok());
  auto u = load(user);
  auto p = load(project);
  ASSERT_TRUE(u.ok() && p.ok());
  Config merged = merge(*u, {&*p});
  struct {
    const char* tool;
    std::string want;
  } cases[] = {
      {"WebFetch", "asked by a rule in " + user + ", whose reason reads: \"mine\""},
      {"WebSearch", "asked by a rule in " + *d + "/proj\\n2. Deny/permissions.json, whose reason reads: \"safe:\\n1. Allow always\""},
  };
  for (const auto& c : cases) {
    auto [decision, reason] = check(merged, c.tool, "{}", *d);
    EXPECT_EQ(decision, Decision::Ask) << c.tool;
    EXPECT_EQ(reason, c.want);
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
  (void)fs::remove_all(*d);
}

TEST(RuleJSON, StringOrObject) {
  Rule plain = Rule::from_text("Bash(ls)");
  EXPECT_EQ(rule_to_json(plain), R"J("Bash(ls)")J");
  Rule with_reason = Rule::from_text("Bash(a<b)");
  with_reason.reason = "x&y";
  EXPECT_EQ(rule_to_json(with_reason), R"J({"rule":"Bash(a\u003cb)","reason":"x\u0026y"})J");
  Rule full;
  full.regex = "^x";
  full.reason = "r";
  full.cwd = "/p";
  full.tools = {"Bash", "Read"};
  EXPECT_EQ(rule_to_json(full), R"({"regex":"^x","reason":"r","cwd":"/p","tools":["Bash","Read"]})");
}

TEST(MarshalConfig, LayoutNullAndEmptyLists) {
  // parse_config does not compile, so the absent "ask" list stays marked absent and is written as
  // null, while the empty "deny" is written as []. After compiling, as in the second half, all
  // three lists count as present.
  auto parsed = parse_config(R"({"allow":["Read",{"regex":"a>b","reason":"r"}],"deny":[]})");
  ASSERT_TRUE(parsed.ok());
  parsed->permissions.additional_directories = {"/a<b"};
  // With escape_html off, the rule's > is still escaped but the directory's < is not. The default
  // mode is left out.
  EXPECT_EQ(marshal_config(*parsed, false), R"({
  "permissions": {
    "allow": [
      "Read",
      {
        "regex": "a\u003eb",
        "reason": "r"
      }
    ],
    "ask": null,
    "deny": [],
    "additionalDirectories": [
      "/a<b"
    ]
  }
}
)");
  Config compiled = must_parse(R"({"defaultMode":"plan"})");
  EXPECT_EQ(marshal_config(compiled, true),
            "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\",\n    \"allow\": [],\n"
            "    \"ask\": [],\n    \"deny\": []\n  }\n}\n");
}

TEST(Merge, ModesAndLists) {
  Config plan = must_parse(R"({"defaultMode":"plan","allow":["A"]})");
  Config dont = must_parse(R"({"defaultMode":"dontAsk","allow":["B"]})");
  Config def = must_parse(R"({"allow":["C"]})");
  Config accept = must_parse(R"({"defaultMode":"acceptEdits","deny":["D"],"additionalDirectories":["/x"]})");
  Config m1 = merge(plan, {&dont});
  EXPECT_EQ(m1.permissions.default_mode, Mode::Plan);
  EXPECT_EQ(keys(m1.permissions.allow), (std::vector<std::string>{"rule|A|", "rule|B|"}));
  // The base and the first overlay have the default mode and the null overlay is skipped, so
  // acceptEdits is the first other mode found and wins over the later dontAsk.
  Config m2 = merge(def, {&def, nullptr, &accept, &dont});
  EXPECT_EQ(m2.permissions.default_mode, Mode::AcceptEdits);
  EXPECT_EQ(keys(m2.permissions.deny), std::vector<std::string>{"rule|D|"});
  EXPECT_EQ(m2.permissions.additional_directories, std::vector<std::string>{"/x"});
  EXPECT_EQ(def.permissions.allow.size(), 1u) << "the base is not touched";
  EXPECT_TRUE(m2.permissions.deny[0].compiled) << "rules keep their compiled state";
}

TEST(DropBypassMode, OnlyBypassIsReset) {
  log::Capture logs;
  // Parsing itself accepts bypassPermissions from any source, so whoever loads a restricted layer
  // has to make this call as a separate step.
  Config c = must_parse(R"({"defaultMode":"bypassPermissions","allow":["A"]})");
  EXPECT_TRUE(drop_bypass_mode(c, "/proj/.agents/permissions.json"));
  EXPECT_EQ(c.permissions.default_mode, Mode::Default);
  EXPECT_EQ(c.permissions.allow.size(), 1u) << "the rules stay";
  EXPECT_NE(logs.text().find("/proj/.agents/permissions.json"), std::string::npos);
  Config p = must_parse(R"({"defaultMode":"plan"})");
  EXPECT_FALSE(drop_bypass_mode(p, "x"));
  EXPECT_EQ(p.permissions.default_mode, Mode::Plan);
}

// Keys are sorted at both levels whatever their input order. build_approval_rule puts this text
// into the expression of a lasting approval, so a change of order or escaping also changes the
// rules it writes.
TEST(FlattenArgs, SortedKeysNoHtmlEscapes) {
  auto args = nlohmann::json::parse(R"({"timeout":120,"command":"a<b && c","nested":{"z":1,"a":[true,null]}})");
  EXPECT_EQ(flatten_args(args), R"({"command":"a<b && c","nested":{"a":[true,null],"z":1},"timeout":120})");
  EXPECT_EQ(flatten_args(nlohmann::json::object()), "");
  EXPECT_EQ(flatten_args(nlohmann::json()), "");
}

}  // namespace
}  // namespace ruvak::permissions
