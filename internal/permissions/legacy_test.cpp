#include <gtest/gtest.h>

#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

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

  auto both = parse_bytes(R"J({"always_allow":["^Read"],"permissions":{"deny":["Read"]}})J");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->permissions.allow.size(), 1u);
  EXPECT_TRUE(both->permissions.deny.empty()) << "the permissions member of a legacy file is ignored";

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
  for (const char* bad : {R"J({"always_allow":"x"})J", R"J({"always_allow":[1]})J",
                          R"J({"always_allow":[{"pattern":["x"]}]})J"}) {
    EXPECT_FALSE(parse_config(bad).ok()) << bad;
  }
}

TEST(Legacy, ConvertNothing) {
  Config c = convert_legacy(nullptr);
  EXPECT_FALSE(c.has_rules());
  EXPECT_EQ(c.permissions.default_mode, Mode::Default);
}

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

  auto regex_only = import_claude_settings(R"J({"deny":["/WebFetch/"],"allow":[{"regex":"WebFetch"}]})J");
  ASSERT_TRUE(regex_only.ok());
  EXPECT_TRUE(regex_only->warnings.empty());

  auto dropped = import_claude_settings(R"J({"allow":["Read","/(bad/"]})J");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->config.permissions.allow.size(), 1u);
  EXPECT_TRUE(dropped->warnings.empty());

  EXPECT_FALSE(import_claude_settings("[]").ok());
}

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
  Rule re2;
  re2.regex = "x";
  EXPECT_NE(rule_key(text_with_tools), rule_key(re2));
}

}  // namespace
}  // namespace ruvak::permissions
