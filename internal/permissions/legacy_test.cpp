#include <gtest/gtest.h>

#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

TEST(Legacy, Recognition) {
  EXPECT_TRUE(isLegacyFormat(R"J({"ask_user":[]})J"));
  EXPECT_TRUE(isLegacyFormat(R"J({"always_deny":null})J"));
  EXPECT_TRUE(isLegacyFormat(R"J({"always_allow":["x"],"permissions":{"allow":["Read"]}})J"));
  EXPECT_FALSE(isLegacyFormat(R"J(["always_allow"])J"));
  EXPECT_FALSE(isLegacyFormat("always_allow"));
  EXPECT_FALSE(isLegacyFormat(R"J({"allow":[]})J"));
}

TEST(Legacy, ConvertedThroughTheReader) {
  auto empty = ParseBytes(R"J({"ask_user":[]})J");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->HasRules());

  auto both = ParseBytes(R"J({"always_allow":["^Read"],"permissions":{"deny":["Read"]}})J");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->permissions.allow.size(), 1u);
  EXPECT_TRUE(both->permissions.deny.empty()) << "the permissions member of a legacy file is ignored";

  auto cfg = parseConfig(R"J({
    "always_deny": ["rm -rf"],
    "always_allow": [{"pattern": "^Bash .*make", "reason": "builds", "tools": ["Bash"], "cwd": "/p"}],
    "ask_user": ["git push"],
    "other": 1
  })J");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(MarshalConfig(*cfg, true), R"J({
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
    EXPECT_FALSE(parseConfig(bad).ok()) << bad;
  }
}

TEST(Legacy, ConvertNothing) {
  Config c = ConvertLegacy(nullptr);
  EXPECT_FALSE(c.HasRules());
  EXPECT_EQ(c.permissions.default_mode, Mode::Default);
}

TEST(Import, WarningsAndRules) {
  auto imp = ImportClaudeSettings(R"J({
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

  auto regexOnly = ImportClaudeSettings(R"J({"deny":["/WebFetch/"],"allow":[{"regex":"WebFetch"}]})J");
  ASSERT_TRUE(regexOnly.ok());
  EXPECT_TRUE(regexOnly->warnings.empty());

  auto dropped = ImportClaudeSettings(R"J({"allow":["Read","/(bad/"]})J");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->config.permissions.allow.size(), 1u);
  EXPECT_TRUE(dropped->warnings.empty());

  EXPECT_FALSE(ImportClaudeSettings("[]").ok());
}

TEST(RuleKey, Identity) {
  Rule a = Rule::Text("Bash(ls)");
  Rule b = a;
  b.reason = "different";
  EXPECT_EQ(RuleKey(a), RuleKey(b));
  EXPECT_EQ(RuleKey(a), "rule|Bash(ls)|");
  Rule re;
  re.regex = "Bash(ls)";
  re.tools = {"Bash", "monitor"};
  re.cwd = "/p";
  EXPECT_EQ(RuleKey(re), "regex|Bash,monitor|Bash(ls)|/p");
  Rule textWithTools = Rule::Text("x");
  textWithTools.tools = {"Bash"};
  EXPECT_EQ(RuleKey(textWithTools), "rule|x|") << "tools count only for expressions";
  Rule re2;
  re2.regex = "x";
  EXPECT_NE(RuleKey(textWithTools), RuleKey(re2));
}

}  // namespace
}  // namespace ruvak::permissions
