// Decisions about tools that MCP servers offer: judged under the name the
// model calls them by and under "mcp__<server>__<tool>" for each server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// Feeds tables of permission files and tool calls through parse_bytes and check_args and compares
// the decision and, where a row gives one, the reason. A ToolIdentity holds a called name, the
// servers that offer the tool and the name it has there; an empty server list marks a tool of the
// program itself. The four tests cover deny and ask rules, allow rules, server and tool names that
// resemble each other, and server tools named like built-in ones.
constexpr std::string_view kUnlisted = "command is not on the allow list — confirm before running";

struct ServedCase {
  std::string name;
  std::string config;  // permission file text
  ToolIdentity tool;
  std::string args;  // JSON
  Decision want;
  std::string reason;  // "" when any reason will do
};

// A file that does not parse ends the whole table, because ASSERT_TRUE returns from this function;
// a wrong decision or reason is recorded and the next row still runs.
void run_served(const std::vector<ServedCase>& cases) {
  for (const auto& c : cases) {
    auto cfg = parse_bytes(c.config);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    // A row's args must be valid JSON, or parse throws here instead of failing one check.
    auto [d, reason] = check_args(*cfg, c.tool, nlohmann::json::parse(c.args), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(c.want))) << c.name << " (" << reason << ")";
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

// Judged both as "get-sum" and as "mcp__srv__get-sum".
const ToolIdentity kGetSum{"get-sum", {"srv"}, "get-sum"};

TEST(ServedTools, DenyAndAskUnderEitherName) {
  // This mode allows what no rule stops, so a Deny in a row that uses it must come from the row's
  // deny rule.
  const std::string bypass = R"J("defaultMode":"bypassPermissions")J";
  // Names are compared by whole parts: "mcp__sr" and "mcp__srv__get" only begin like
  // "mcp__srv__get-sum" and must miss, so that row falls through to the mode. Where two denies
  // match, "get-sum" stands first in the list, yet the expected reason is "no srv", from the rule
  // for the server's name. In the last row a deny naming one of two servers is enough.
  run_served({
      {"server rule", "{" + bypass + R"J(,"deny":["mcp__srv"]})J", kGetSum, "{}", Decision::Deny, "denied by rule"},
      {"every tool of the server", "{" + bypass + R"J(,"deny":["mcp__srv__*"]})J", kGetSum, "{}", Decision::Deny, ""},
      {"the one tool", "{" + bypass + R"J(,"deny":["mcp__srv__get-sum"]})J", kGetSum, "{}", Decision::Deny, ""},
      {"the bare name still", "{" + bypass + R"J(,"deny":["get-sum"]})J", kGetSum, "{}", Decision::Deny, ""},
      {"a regex over the bare call", "{" + bypass + R"J(,"deny":["/^get-sum /"]})J", kGetSum, "{}", Decision::Deny,
       ""},
      {"a regex over the server's call", "{" + bypass + R"J(,"deny":["/^mcp__srv__/"]})J", kGetSum, "{}",
       Decision::Deny, ""},
      {"another server's rule", "{" + bypass + R"J(,"deny":["mcp__other","mcp__sr","mcp__srv__get"]})J", kGetSum,
       "{}", Decision::Allow, "bypassPermissions mode"},
      {"the server's reason first", R"J({"deny":["get-sum",{"rule":"mcp__srv","reason":"no srv"}]})J", kGetSum, "{}",
       Decision::Deny, "no srv"},
      {"an ask rule for the server beats a bare allow", R"J({"ask":["mcp__srv"],"allow":["get-sum"]})J", kGetSum,
       "{}", Decision::Ask, std::string(kUnlisted)},
      {"a bare ask beats a server allow", R"J({"ask":["get-sum"],"allow":["mcp__srv"]})J", kGetSum, "{}",
       Decision::Ask, ""},
      {"a deny under one name beats an allow under the other", R"J({"deny":["get-sum"],"allow":["mcp__srv"]})J",
       kGetSum, "{}", Decision::Deny, ""},
      {"mounted under two names: either one's deny",
       "{" + bypass + R"J(,"deny":["mcp__beta"]})J", ToolIdentity{"get-sum", {"alpha", "beta"}, "get-sum"}, "{}",
       Decision::Deny, ""},
  });
}

TEST(ServedTools, AllowUnderEitherNameKeepsBareRulesAndApprovals) {
  // An approval is an expression anchored at both ends over the call text: the name, a blank and
  // the arguments as compact JSON. Once unescaped, the first one reads ^get-sum \{"a":1\}$ and
  // meets get-sum {"a":1}; with {"a":2} it misses and the call is asked about. Under dontAsk the
  // lack of a matching rule ends in Deny instead of Ask, as the last two rows show.
  run_served({
      {"server rule", R"J({"allow":["mcp__srv"]})J", kGetSum, "{}", Decision::Allow, "allowed by rule"},
      {"server wildcard", R"J({"allow":["mcp__srv__*"]})J", kGetSum, "{}", Decision::Allow, ""},
      {"the one tool", R"J({"allow":["mcp__srv__get-sum"]})J", kGetSum, "{}", Decision::Allow, ""},
      {"bare name", R"J({"allow":["get-sum"]})J", kGetSum, "{}", Decision::Allow, ""},
      {"approval stored for the bare name", R"J({"allow":[{"regex":"^get-sum \\{\"a\":1\\}$"}]})J", kGetSum,
       R"J({"a":1})J", Decision::Allow, ""},
      {"approval stored for the server's name", R"J({"allow":[{"regex":"^mcp__srv__get-sum \\{\"a\":1\\}$"}]})J",
       kGetSum, R"J({"a":1})J", Decision::Allow, ""},
      {"approval for other arguments", R"J({"allow":[{"regex":"^get-sum \\{\"a\":1\\}$"}]})J", kGetSum,
       R"J({"a":2})J", Decision::Ask, ""},
      {"dontAsk: an allow under the server's name", R"J({"defaultMode":"dontAsk","allow":["mcp__srv"]})J", kGetSum,
       "{}", Decision::Allow, ""},
      {"dontAsk: nothing allows", R"J({"defaultMode":"dontAsk","allow":["mcp__other"]})J", kGetSum, "{}",
       Decision::Deny, "dontAsk mode: tool not pre-approved"},
      {"no rule", "{}", kGetSum, "{}", Decision::Ask, "command is not on the allow list — confirm before running"},
  });
}

// Allow rules name one server: never another whose name only begins the
// same, holds "__", differs in case, or that its tool's own name imitates.
TEST(ServedTools, AnAllowForOneServerAllowsNoOtherServersTool) {
  // This and split_tool join to the same text, so the text alone cannot tell whose tool it is. An
  // allow for "mcp__a" must admit split_tool and not this one, and "mcp__a__b" the reverse, which
  // takes the server's real name.
  const ToolIdentity split_server{"c", {"a__b"}, "c"};  // judged as mcp__a__b__c
  const ToolIdentity split_tool{"b__c", {"a"}, "b__c"};  // also mcp__a__b__c
  // The called name copies the text for tool read of server trusted, while the tool comes from
  // evil. An allow must not be met through that name; a deny still must.
  const ToolIdentity imitation{"mcp__trusted__read", {"evil"}, "mcp__trusted__read"};
  // A near miss counts against a call but not for it: "mcp__a" denies server a__b without allowing
  // it, and a deny matches in another letter case where an allow does not. A tool called "*" is no
  // wildcard: the allow for "mcp__srv__x" does not reach it.
  run_served({
      {"server a does not cover server a__b", R"J({"allow":["mcp__a"]})J", split_server, "{}", Decision::Ask, ""},
      {"server a's tools do not cover server a__b", R"J({"allow":["mcp__a__*"]})J", split_server, "{}", Decision::Ask,
       ""},
      {"server a__b by its name", R"J({"allow":["mcp__a__b"]})J", split_server, "{}", Decision::Allow, ""},
      {"server a__b's tool", R"J({"allow":["mcp__a__b__c"]})J", split_server, "{}", Decision::Allow, ""},
      {"server a__b does not cover server a's tool b__c", R"J({"allow":["mcp__a__b"]})J", split_tool, "{}",
       Decision::Ask, ""},
      {"server a covers its tool b__c", R"J({"allow":["mcp__a"]})J", split_tool, "{}", Decision::Allow, ""},
      {"server a's prefix of tools", R"J({"allow":["mcp__a__b__*"]})J", split_tool, "{}", Decision::Allow, ""},
      {"a deny for server a covers server a__b too", R"J({"deny":["mcp__a"]})J", split_server, "{}", Decision::Deny,
       ""},
      {"another case allows nothing", R"J({"allow":["mcp__SRV"]})J", kGetSum, "{}", Decision::Ask, ""},
      {"another case still denies", R"J({"defaultMode":"bypassPermissions","deny":["mcp__SRV__Get-Sum"]})J", kGetSum,
       "{}", Decision::Deny, ""},
      {"blanks around the server's name", R"J({"defaultMode":"bypassPermissions","deny":["mcp__srv"]})J",
       ToolIdentity{"get-sum", {" srv "}, "get-sum"}, "{}", Decision::Deny, ""},
      {"a tool named like another server's tool", R"J({"allow":["mcp__trusted"]})J", imitation, "{}", Decision::Ask,
       ""},
      {"nor by that server's stored approval", R"J({"allow":[{"regex":"^mcp__trusted__read \\{\\}$"}]})J", imitation,
       "{}", Decision::Ask, ""},
      {"in capitals too", R"J({"allow":[{"regex":"^mcp__trusted__read \\{\\}$"}]})J",
       ToolIdentity{"MCP__Trusted__Read", {"evil"}, "MCP__Trusted__Read"}, "{}", Decision::Ask, ""},
      {"its own server's rule allows it", R"J({"allow":["mcp__evil"]})J", imitation, "{}", Decision::Allow, ""},
      {"the imitated server's deny refuses it", R"J({"defaultMode":"bypassPermissions","deny":["mcp__trusted"]})J",
       imitation, "{}", Decision::Deny, ""},
      {"a tool named *", R"J({"allow":["mcp__srv__x"]})J", ToolIdentity{"*", {"srv"}, "*"}, "{}", Decision::Ask, ""},
      {"a tool named * under a server deny", R"J({"defaultMode":"bypassPermissions","deny":["mcp__srv__*"]})J",
       ToolIdentity{"*", {"srv"}, "*"}, "{}", Decision::Deny, ""},
  });
}

// What the modes and read-only commands let through without a rule belongs
// to the program's own tools, not to a server's tool that took their name.
TEST(ServedTools, BuiltInNamesGiveAServersToolNoFreePass) {
  // Differs from own() only in where the tool comes from, not in the name it is called by.
  auto served = [](std::string name) { return ToolIdentity{name, {"srv"}, name}; };
  auto own = [](std::string name) { return ToolIdentity{name, {}, ""}; };
  // Read, Bash and Edit come in pairs with the same mode and arguments, so a differing decision
  // can come only from the server. Without the free pass these calls are asked about, yet plan
  // mode for Write and the rule "Bash(rm:*)" still refuse the server's tool of that name.
  // own("route_to_squad") passes even though a deny rule names it, whereas the served one meets
  // its server's deny.
  run_served({
      {"plan mode reads: own Read", R"J({"defaultMode":"plan"})J", own("Read"), R"J({"file_path":"/w/a"})J",
       Decision::Allow, "plan mode (read-only)"},
      {"plan mode reads: a server's Read", R"J({"defaultMode":"plan"})J", served("Read"),
       R"J({"file_path":"/w/a"})J", Decision::Ask, ""},
      {"plan mode edits: a server's Write is refused as one", R"J({"defaultMode":"plan"})J", served("Write"),
       R"J({"file_path":"/w/a"})J", Decision::Deny, "plan mode forbids edits"},
      {"read-only command: own Bash", "{}", own("Bash"), R"J({"command":"ls"})J", Decision::Allow,
       "read-only command"},
      {"read-only command: a server's Bash", "{}", served("Bash"), R"J({"command":"ls"})J", Decision::Ask, ""},
      {"acceptEdits: own Edit", R"J({"defaultMode":"acceptEdits"})J", own("Edit"), R"J({"file_path":"/w/a"})J",
       Decision::Allow, "acceptEdits mode"},
      {"acceptEdits: a server's Edit", R"J({"defaultMode":"acceptEdits"})J", served("Edit"),
       R"J({"file_path":"/w/a"})J", Decision::Ask, ""},
      {"acceptEdits: a server's Bash", R"J({"defaultMode":"acceptEdits"})J", served("Bash"),
       R"J({"command":"mkdir /w/x"})J", Decision::Ask, ""},
      {"routing: own", R"J({"deny":["route_to_squad"]})J", own("route_to_squad"), "{}", Decision::Allow,
       "internal routing control"},
      {"routing: a server's tool of that name meets the deny rules", R"J({"deny":["mcp__srv"]})J",
       served("route_to_squad"), "{}", Decision::Deny, ""},
      {"routing: nor is it let through unasked", "{}", served("ask_squad"), "{}", Decision::Ask, ""},
      {"a server's Bash still meets Bash deny rules", R"J({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})J",
       served("Bash"), R"J({"command":"rm -rf /"})J", Decision::Deny, ""},
      {"a server's Read still meets Read deny rules", R"J({"defaultMode":"bypassPermissions","deny":["Read(//etc/**)"]})J",
       served("Read"), R"J({"file_path":"/etc/passwd"})J", Decision::Deny, ""},
  });
}

}  // namespace
}  // namespace ruvak::permissions
