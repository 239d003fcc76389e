#include "agent/agent_resolution.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

RuntimeAgentConfig agent(std::string name, bool enabled = true, bool leader = false) {
  RuntimeAgentConfig a;
  a.Name = std::move(name);
  a.Enabled = enabled;
  a.Leader = leader;
  return a;
}

std::string squads_text(const std::vector<RuntimeSquadConfig>& squads) {
  std::string out;
  for (const auto& s : squads) {
    out += s.Name + "(" + s.Leader + ":" + str::join(s.Members, ",") + (s.Hidden ? " hidden" : "") + ") " +
           s.Description + ";";
  }
  return out;
}

TEST(AgentResolution, EntriesToAgents) {
  std::map<std::string, RuntimeModelConfig> models;
  models["fast"] = {"fast", "openai", "gpt", "https://x", "k", 1000, 1, 2, 0.5, 3, false, 0, true, true};
  models["emb"] = {"emb", "openai", "e", "", "", 0, 0, 0, 0, 0, true, 768, false, false};

  std::vector<AgentEntry> entries(5);
  entries[0].name = " LEADER ";
  entries[0].enabled = false;
  entries[0].leader = false;
  entries[1].name = "Coder";
  entries[1].model_ref = " FAST ";
  entries[1].description = "  writes code ";
  entries[1].tools = std::vector<std::string>{" fs ", "FS", "fs", "  ", "Shell"};
  entries[1].skills = std::vector<std::string>{"Go", " go ", ""};
  entries[1].subagents = {"Helper", "helper "};
  entries[1].max_instances = 0;
  entries[1].max_tool_calls = -5;
  entries[2].name = "   ";  // skipped
  entries[3].name = "helper";
  entries[3].model_ref = "emb";  // an embedding model is accepted here
  entries[3].tools = std::vector<std::string>{" ", ""};
  entries[3].resumable_sessions = false;
  entries[3].max_instances = 3;
  entries[3].enabled = false;
  entries[4].name = "b";
  entries[4].builtin = true;
  entries[4].allow_file_attachments = true;

  auto r = resolveAgentEntries(entries, models);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  const auto& leader = (*r)[0];
  EXPECT_EQ(leader.Name, "leader");
  EXPECT_TRUE(leader.Enabled);
  EXPECT_TRUE(leader.Leader);
  EXPECT_TRUE(leader.ResumableSessions);
  EXPECT_EQ(leader.MaxInstances, 1);

  const auto& coder = (*r)[1];
  EXPECT_EQ(Dump(coder), R"(Name: "coder"
ModelRef: "fast"
Provider: "openai"
Model: "gpt"
BaseURL: "https://x"
APIKey: <redacted>
ContextLength: 1000
Prices: input=1 output=2 cached_input=0.5 cache_creation=3
DisableStreaming: true
PromptCache: true
Description: "writes code"
Instruction: ""
Enabled: true
Leader: false
BuiltIn: false
AllowFileAttachments: false
Tools: ["fs" "FS" "Shell"]
Skills: ["go"]
SoftSkillsDir: ""
MCPConfigPath: ""
MCPServers: none
PermissionsConfigPath: ""
A2AAgents: none
MaxInstances: 1
MaxToolCalls: 0
ResumableSessions: true
SubAgents: ["helper"]
)");
  const auto& helper = (*r)[2];
  EXPECT_TRUE(helper.Tools.empty());
  EXPECT_FALSE(helper.ResumableSessions);
  EXPECT_EQ(helper.MaxInstances, 3);
  EXPECT_FALSE(helper.Enabled);
  EXPECT_EQ(helper.Model, "e");
  EXPECT_TRUE((*r)[3].BuiltIn);
  EXPECT_TRUE((*r)[3].AllowFileAttachments);

  entries[4].model_ref = "Missing";
  r = resolveAgentEntries(entries, models);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(runtime config: agent "b" references unknown model_ref "missing")");
}

TEST(AgentResolution, Normalization) {
  RuntimeAgentConfig a;
  a.Name = " Curator ";
  a.ModelRef = " X ";
  a.Provider = " openai ";
  a.Tools = {"  "};
  a.A2AAgents = {"R", "r"};
  a.MaxToolCalls = -1;
  auto n = normalizedAgentConfig(a);
  EXPECT_EQ(n.Name, "curator");
  EXPECT_EQ(n.ModelRef, "x");
  EXPECT_EQ(n.Provider, "openai");
  EXPECT_TRUE(n.Tools.empty());
  EXPECT_EQ(n.A2AAgents, std::vector<std::string>{"r"});
  EXPECT_EQ(n.MaxInstances, 1);
  EXPECT_EQ(n.MaxToolCalls, 0);
  auto mapped = mapAgentEntries({a, agent("x")}, normalizedAgentConfig);
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].Name, "curator");
  EXPECT_EQ(mapped[1].Name, "x");
}

TEST(AgentResolution, ModelOverride) {
  RuntimeSettings s;
  s.Models["chat"] = {"chat", "anthropic", "claude", "https://a", "k", 200, 3, 15, 0.3, 3.75, false, 0, true, false};
  s.Models["emb"] = {"emb", "openai", "e", "", "", 0, 0, 0, 0, 0, true, 8, false, false};
  s.Agents = {agent("leader", true, true), agent("curator", false)};
  s.Agents[1].ModelRef = "other";

  s.OverrideModelRef = " CHAT ";
  s.OverrideModelEnabled = false;
  applyModelOverride(s);
  EXPECT_EQ(s.Agents[0].Model, "");  // not enabled

  s.OverrideModelEnabled = true;
  s.OverrideModelRef = "emb";
  applyModelOverride(s);
  EXPECT_EQ(s.Agents[0].Model, "");  // embedding model refused
  s.OverrideModelRef = "nope";
  applyModelOverride(s);
  EXPECT_EQ(s.Agents[1].ModelRef, "other");

  s.OverrideModelRef = " CHAT ";
  applyModelOverride(s);
  for (const auto& a : s.Agents) {
    EXPECT_EQ(a.ModelRef, "chat");
    EXPECT_EQ(a.Provider, "anthropic");
    EXPECT_EQ(a.Model, "claude");
    EXPECT_EQ(a.ContextLength, 200);
    EXPECT_EQ(a.CacheCreationTokenPricePerMillion, 3.75);
    EXPECT_TRUE(a.DisableStreaming);
  }
}

TEST(AgentResolution, InheritFromLeader) {
  RuntimeAgentConfig leader = agent("leader", true, true);
  leader.ModelRef = "big";
  leader.Provider = "openai_compat";
  leader.Model = "big-model";
  leader.BaseURL = "http://leader:1/v1";
  leader.APIKey = "leader-key";
  leader.ContextLength = 128000;
  leader.InputTokenPricePerMillion = 1;
  leader.OutputTokenPricePerMillion = 2;
  leader.CachedInputTokenPricePerMillion = 0.1;
  leader.CacheCreationTokenPricePerMillion = 1.25;
  leader.PromptCache = true;
  leader.DisableStreaming = true;

  RuntimeAgentConfig bare = agent("bare");
  RuntimeAgentConfig same_kind = agent("same");
  same_kind.Provider = " OpenAI_Compat ";
  same_kind.Model = "small";
  same_kind.InputTokenPricePerMillion = 5;
  RuntimeAgentConfig other_kind = agent("other");
  other_kind.Provider = "anthropic";
  RuntimeAgentConfig own_url = agent("own");
  own_url.Provider = "anthropic";
  own_url.BaseURL = "https://anthropic.example";

  auto r = withInheritedModels({bare, leader, same_kind, other_kind, own_url});
  ASSERT_TRUE(r.ok());
  const auto& a = *r;
  // Without a model of its own: the leader's selection with both switches off.
  EXPECT_EQ(a[0].ModelRef, "");
  EXPECT_EQ(a[0].Provider, "openai_compat");
  EXPECT_EQ(a[0].Model, "big-model");
  EXPECT_EQ(a[0].BaseURL, "http://leader:1/v1");
  EXPECT_EQ(a[0].APIKey, "leader-key");
  EXPECT_EQ(a[0].ContextLength, 128000);
  EXPECT_EQ(a[0].CachedInputTokenPricePerMillion, 0.1);
  EXPECT_FALSE(a[0].PromptCache);
  EXPECT_FALSE(a[0].DisableStreaming);
  EXPECT_EQ(a[1].Name, "leader");
  EXPECT_TRUE(a[1].PromptCache);
  // Same kind in another spelling: field by field.
  EXPECT_EQ(a[2].Model, "small");
  EXPECT_EQ(a[2].BaseURL, "http://leader:1/v1");
  EXPECT_EQ(a[2].APIKey, "leader-key");
  EXPECT_EQ(a[2].InputTokenPricePerMillion, 5);
  EXPECT_EQ(a[2].OutputTokenPricePerMillion, 2);
  // Another provider kind keeps its kind, takes the model name and context,
  // but never the leader's endpoint or key.
  EXPECT_EQ(a[3].Provider, "anthropic");
  EXPECT_EQ(a[3].Model, "big-model");
  EXPECT_EQ(a[3].BaseURL, "");
  EXPECT_EQ(a[3].APIKey, "");
  EXPECT_EQ(a[3].ContextLength, 128000);
  EXPECT_EQ(a[4].BaseURL, "https://anthropic.example");
  EXPECT_EQ(a[4].APIKey, "");

  // A leader without a kind counts as "openai_compat".
  RuntimeAgentConfig plain_leader = agent("leader", true, true);
  plain_leader.BaseURL = "http://plain/v1";
  RuntimeAgentConfig compat = agent("c");
  compat.Provider = "openai_compat";
  EXPECT_EQ(inheritAgentModelFromLeader(compat, plain_leader).BaseURL, "http://plain/v1");

  auto missing = withInheritedModels({agent("a"), agent("Leader")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "runtime config: missing mandatory agents entry with name=leader");
}

TEST(AgentResolution, Squads) {
  std::vector<RuntimeAgentConfig> agents = {agent("leader", true, true), agent("boss", true, true), agent("a"),
                                            agent("b"), agent("off", false, true), agent("curator"),
                                            agent("plain")};
  auto sq = [](std::string name, std::string leader, std::vector<std::string> members, std::string desc = "",
               bool hidden = false) {
    SquadEntry e;
    e.Name = std::move(name);
    e.Leader = std::move(leader);
    e.Members = std::move(members);
    e.Description = std::move(desc);
    e.Hidden = hidden;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<SquadEntry> entries;
    std::string want;  // the squads, or the error
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"normalised",
       {sq(" Dev ", " BOSS ", {"A", " ", "boss", "a", "b"}, "  builds  ", true), sq("Solo", "none", {"b"}),
        sq("x", "", {"  ", "a", "A"})},
       "dev(boss:a,b hidden) builds;solo(:b) ;x(:a) ;"},
      {"empty name", {sq("  ", "leader", {})}, "runtime config: squad has empty name"},
      {"duplicate", {sq("dev", "leader", {}), sq(" DEV", "leader", {})}, R"(runtime config: duplicate squad name "dev")"},
      {"leader unknown", {sq("dev", "ghost", {})}, R"(runtime config: squad "dev" leader "ghost" is not an enabled agent)"},
      {"leader disabled", {sq("dev", "off", {})}, R"(runtime config: squad "dev" leader "off" is not an enabled agent)"},
      {"leader not marked", {sq("dev", "plain", {})},
       R"(runtime config: squad "dev" leader "plain" is not marked as leader: true)"},
      {"member disabled", {sq("dev", "leader", {"a", "off"})},
       R"(runtime config: squad "dev" member "off" is not an enabled agent)"},
      {"curator member", {sq("dev", "leader", {"Curator"})},
       R"(runtime config: squad "dev" cannot include the curator agent (curator is process-wide))"},
      {"leaderless with two", {sq("pair", "NONE", {"a", "b"})},
       R"(runtime config: leaderless squad "pair" must have exactly one member (got 2); set a leader to coordinate multiple agents)"},
      {"leaderless with none", {sq("empty", "", {"  "})},
       R"(runtime config: leaderless squad "empty" must have exactly one member (got 0); set a leader to coordinate multiple agents)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = resolveSquadEntries(c.entries, agents);
    EXPECT_EQ(r.ok() ? squads_text(*r) : r.error().message(), c.want);
  }
}

TEST(AgentResolution, DefaultSquad) {
  std::vector<RuntimeAgentConfig> agents = {agent("a"), agent("leader", true, true), agent("curator"),
                                            agent("off", false), agent("b"), agent("a")};
  auto squads = ensureDefaultSquad({}, agents);
  EXPECT_EQ(squads_text(squads), "system(leader:a,b) ;");

  RuntimeSquadConfig dev{"dev", "", "leader", {}, false};
  RuntimeSquadConfig system{"system", "mine", "", {"a"}, false};
  EXPECT_EQ(squads_text(ensureDefaultSquad({dev}, agents)), "system(leader:a,b) ;dev(leader:) ;");
  EXPECT_EQ(squads_text(ensureDefaultSquad({dev, system}, agents)), "dev(leader:) ;system(:a) mine;");
}

}  // namespace
}  // namespace ruvak::agent
