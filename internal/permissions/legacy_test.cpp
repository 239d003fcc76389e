/*
 * Checks how permission files in the legacy layout and imported settings become rules, mostly by
 * handing small JSON texts to the readers and looking at the rules, warnings and errors that come
 * back. Where the effect of a rule matters, the resulting configuration is also put to check()
 * with a sample call. The conversion tests run the same cases through parse_for_conversion and
 * import_claude_settings, which have to agree on them. The last test needs no reader and compares
 * the keys of rules built by hand.
 */
#include <gtest/gtest.h>

#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// The name has to be a member of the top-level object. An array holding the name as text, or the
// bare word, which is not JSON, is not legacy. A "permissions" member beside a legacy list does
// not change the answer.
TEST(Legacy, Recognition) {
  EXPECT_TRUE(is_legacy_format(R"J({"ask_user":[]})J"));
  EXPECT_TRUE(is_legacy_format(R"J({"always_deny":null})J"));
  EXPECT_TRUE(is_legacy_format(R"J({"always_allow":["x"],"permissions":{"allow":["Read"]}})J"));
  EXPECT_FALSE(is_legacy_format(R"J(["always_allow"])J"));
  EXPECT_FALSE(is_legacy_format("always_allow"));
  EXPECT_FALSE(is_legacy_format(R"J({"allow":[]})J"));
}

TEST(Legacy, ConvertedThroughTheReader) {
  auto empty = parse_bytes(R"J({"ask_user":[]})J");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_rules());

  // If the two layouts were merged, the deny rule for Read would show up here.
  auto both = parse_bytes(R"J({"always_allow":["^Read"],"permissions":{"deny":["Read"]}})J");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->permissions.allow.size(), 1u);
  EXPECT_TRUE(both->permissions.deny.empty()) << "the permissions member of a legacy file is ignored";

  // Compares the whole output text: each "pattern" comes out as "regex", empty fields are left
  // out, the lists stand in the order allow, ask, deny whatever their order in the input, and the
  // unknown member "other" leaves no trace.
  auto cfg = parse_config(R"J({
    "always_deny": ["rm -rf"],
    "always_allow": [{"pattern": "^Bash .*make", "reason": "builds", "tools": ["Bash"], "cwd": "/p"}],
    "ask_user": ["git push"],
    "other": 1
  })J");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(marshal_config(*cfg, true), R"J({
  "permissions": {
    "allow": [
      {
        "regex": "^Bash .*make",
        "reason": "builds",
        "cwd": "/p",
        "tools": [
          "Bash"
        ]
      }
    ],
    "ask": [
      {
        "regex": "git push"
      }
    ],
    "deny": [
      {
        "regex": "rm -rf"
      }
    ]
  }
}
)J");
  // A wrong type at each of three levels (the list, an entry, a field of an entry) must fail the
  // whole file, not just lose the part concerned.
  for (const char* bad :
       {R"J({"always_allow":"x"})J", R"J({"always_allow":[1]})J", R"J({"always_allow":[{"pattern":["x"]}]})J"}) {
    EXPECT_FALSE(parse_config(bad).ok()) << bad;
  }
}

TEST(Legacy, ConvertNothing) {
  Config c = convert_legacy(nullptr);
  EXPECT_FALSE(c.has_rules());
  EXPECT_EQ(c.permissions.default_mode, Mode::Default);
}

// Two WebFetch rules in the allow list give a single warning. The deny entry "/WebFetch/" is an
// expression and would give none by itself. The order is fixed too: WebFetch first, then the mode.
TEST(Import, WarningsAndRules) {
  auto imp = import_claude_settings(R"J({
    "model": "x",
    "permissions": {
      "defaultMode": "auto",
      "allow": ["WebFetch(domain:a.com)", "WebFetch(domain:b.com)", "Bash(ls:*)"],
      "deny": ["/WebFetch/"]
    }
  })J");
  ASSERT_TRUE(imp.ok()) << imp.error().message();
  EXPECT_EQ(imp->config.permissions.allow.size(), 3u);
  ASSERT_EQ(imp->warnings.size(), 2u);
  EXPECT_EQ(imp->warnings[0],
            "WebFetch rules are parsed but inert — ruvak has no gated WebFetch tool (web fetch runs inside the "
            "web_agent sub-agent).");
  EXPECT_EQ(imp->warnings[1], "defaultMode \"auto\" is treated like \"default\" (no background classifier).");

  // The lists may also stand at the top level, without "permissions". Both spellings of an
  // expression, the slashes and the "regex" member, must stay without a warning.
  auto regex_only = import_claude_settings(R"J({"deny":["/WebFetch/"],"allow":[{"regex":"WebFetch"}]})J");
  ASSERT_TRUE(regex_only.ok());
  EXPECT_TRUE(regex_only->warnings.empty());

  // An allow rule that does not compile disappears without a warning, so only Read is left.
  auto dropped = import_claude_settings(R"J({"allow":["Read","/(bad/"]})J");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->config.permissions.allow.size(), 1u);
  EXPECT_TRUE(dropped->warnings.empty());

  EXPECT_FALSE(import_claude_settings("[]").ok());
}

TEST(Conversion, EmptyAllowEntriesAreDroppedWithAWarning) {
  // Each entry sits in an allow list between two real rules; an empty one
  // would allow every call outside the shell.
  struct Case {
    // Names the case in the trace of a failure.
    const char* label;
    std::string doc;
    std::string named;  // how the warning shows the entry; "" when it is kept
  } cases[] = {
      {"null", R"J({"allow":["Read",null,"Edit"]})J", "(\"\")"},
      {"empty text", R"J({"allow":["Read","","Edit"]})J", "(\"\")"},
      {"blanks", R"J({"allow":["Read","  ","Edit"]})J", "(\"  \")"},
      {"no tool word", R"J({"allow":["Read","(*)","Edit"]})J", "(\"(*)\")"},
      {"empty expression", R"J({"allow":["Read","//","Edit"]})J", "(\"//\")"},
      {"blank expression", R"J({"allow":["Read",{"regex":" "},"Edit"]})J", R"(({"regex":" "}))"},
      {"object without rule", R"J({"allow":["Read",{"reason":"ok"},"Edit"]})J", R"(({"reason":"ok"}))"},
      {"legacy null", R"J({"always_allow":["^Read ",null,"^Edit "]})J", "(\"\")"},
      {"legacy without pattern", R"J({"always_allow":["^Read ",{"reason":"old","tools":["Read"]},"^Edit "]})J",
       R"(({"reason":"old","tools":["Read"]}))"},
      {"tool rule kept", R"J({"allow":["Read","WebSearch","Edit"]})J", ""},
      {"expression kept", R"J({"allow":["Read","/^WebSearch /","Edit"]})J", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The import adds warnings only for WebFetch rules and the auto mode, and no case has either,
    // so both readers must give the same result.
    for (auto read : {parse_for_conversion, import_claude_settings}) {
      auto got = read(c.doc, "");
      ASSERT_TRUE(got.ok()) << got.error().message();
      const PermSet& ps = got->config.permissions;
      if (c.named.empty()) {
        EXPECT_TRUE(got->warnings.empty());
        EXPECT_EQ(ps.allow.size(), 3u);
        // Read and Edit do not cover WebSearch, so Allow can only come from the middle entry,
        // which shows that it was kept and works.
        EXPECT_EQ(check(got->config, "WebSearch", R"({"query":"x"})", "/w").first, Decision::Allow);
        continue;
      }
      ASSERT_EQ(got->warnings.size(), 1u);
      // Entries are counted from 1, so the one in the middle of three is entry 2.
      EXPECT_EQ(got->warnings[0], "allow entry 2 " + c.named + " is empty and would allow every call: dropped");
      EXPECT_EQ(ps.allow.size(), 2u) << "the rules around it stay";
      // Ask is the answer when no rule matches. Had the empty entry survived, it would be Allow.
      EXPECT_EQ(check(got->config, "WebSearch", R"({"query":"x"})", "/w").first, Decision::Ask);
      EXPECT_EQ(check(got->config, "Read", R"({"file_path":"/w/a"})", "/w").first, Decision::Allow);
    }
  }
  // The warning shows control characters of the entry escaped.
  auto ctl = parse_for_conversion("{\"allow\":[{\"reason\":\"a\xE2\x80\xAE\"}]}");
  // The bytes E2 80 AE are U+202E, which reverses the direction in which the text after it is
  // displayed. Printed raw, it could make the warning read differently from what the entry holds.
  ASSERT_TRUE(ctl.ok());
  ASSERT_EQ(ctl->warnings.size(), 1u);
  EXPECT_EQ(ctl->warnings[0], R"(allow entry 1 ({"reason":"a\u202e"}) is empty and would allow every call: dropped)");
}

// A deny rule left out would silently permit what it was written to refuse, so here the conversion
// fails as a whole, unlike for allow and ask rules.
TEST(Conversion, DenyRuleThatDoesNotCompileFails) {
  struct Case {
    // `named` is the rule as the message quotes it: a rule text keeps its slashes, "/(bad/", while
    // a legacy pattern or a "regex" member is shown bare. In the first case the valid "ok" before
    // it must not be the one named.
    std::string doc, named;
  } cases[] = {
      {R"J({"always_deny":["ok","(bad"]})J", R"("(bad")"},
      {R"J({"always_deny":[{"pattern":"(bad","reason":"r"}]})J", R"("(bad")"},
      {R"J({"deny":["Read","/(bad/"]})J", R"("/(bad/")"},
      {R"J({"permissions":{"deny":[{"regex":"(bad"}]}})J", R"("(bad")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    for (auto read : {parse_for_conversion, import_claude_settings}) {
      auto got = read(c.doc, "");
      ASSERT_FALSE(got.ok());
      // rfind with position 0 tests only the beginning of the message; the compile error that
      // follows is left open.
      EXPECT_EQ(got.error().message().rfind("cannot convert deny rule " + c.named + ": ", 0), 0u)
          << got.error().message();
    }
  }
  // Allow and ask rules that do not compile are left out, as when reading a file.
  auto rest = parse_for_conversion(R"J({"allow":["Read","/(bad/"],"ask":["/(bad/"],"deny":["Edit"]})J");
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->config.permissions.allow.size(), 1u);
  EXPECT_TRUE(rest->config.permissions.ask.empty());
  EXPECT_EQ(rest->config.permissions.deny.size(), 1u);
}

// Rules that differ only in their reason have the same key. The empty working directory still
// leaves its separator at the end, as in "rule|Bash(ls)|".
TEST(RuleKey, Identity) {
  Rule a = Rule::from_text("Bash(ls)");
  Rule b = a;
  b.reason = "different";
  EXPECT_EQ(rule_key(a), rule_key(b));
  EXPECT_EQ(rule_key(a), "rule|Bash(ls)|");
  Rule re;
  re.regex = "Bash(ls)";
  re.tools = {"Bash", "monitor"};
  re.cwd = "/p";
  EXPECT_EQ(rule_key(re), "regex|Bash,monitor|Bash(ls)|/p");
  Rule text_with_tools = Rule::from_text("x");
  text_with_tools.tools = {"Bash"};
  EXPECT_EQ(rule_key(text_with_tools), "rule|x|") << "tools count only for expressions";
  // The same text "x" as an expression gives "regex||x|", with an empty place for the tools,
  // against "rule|x|" for the rule text.
  Rule re2;
  re2.regex = "x";
  EXPECT_NE(rule_key(text_with_tools), rule_key(re2));
}

}  // namespace
}  // namespace ruvak::permissions
