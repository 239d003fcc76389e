/*
 * Checks how agent and squad entries are resolved, by giving small hand-made configurations to
 * each step and comparing whole results or exact error texts. Helpers build agents with few fields
 * set and turn squads into one line of text, so that a table of cases can hold the expected squads
 * or the expected error in the same string. Each test makes its own data and reads no files of its
 * own, so the tests do not depend on their order.
 */
#include "agent/agent_resolution.hpp"

#include <gtest/gtest.h>

#include "agent/settings_fixture_test.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

// Sets just the name and the two flags; model fields keep their defaults and so count as blank
// when inheritance is tested.
RuntimeAgentConfig res_agent(std::string name, bool enabled = true, bool leader = false) {
  RuntimeAgentConfig a;
  a.name = std::move(name);
  a.enabled = enabled;
  a.leader = leader;
  return a;
}

// Writes each squad as name(leader:members) description; with " hidden" before the bracket closes.
// The space before the semicolon remains when the description is empty, as in "solo(:b) ;".
std::string squads_text(const std::vector<RuntimeSquadConfig>& squads) {
  std::string out;
  for (const auto& s : squads) {
    out += s.name + "(" + s.leader + ":" + str::join(s.members, ",") + (s.hidden ? " hidden" : "") + ") " +
           s.description + ";";
  }
  return out;
}

TEST(AgentResolution, EntriesToAgents) {
  std::map<std::string, RuntimeModelConfig> models;
  // The values are positional: provider, model, URL, key, context length, four prices and the
  // streaming switch form the inner group. The last value of the outer group is the prompt cache
  // switch, and the third marks an embedding model. A field inserted in either struct shifts them.
  models["fast"] = {"fast", {"openai", "gpt", "https://x", "k", 1000, 1, 2, 0.5, 3, true}, false, 0, true};
  models["emb"] = {"emb", {"openai", "e", "", "", 0, 0, 0, 0, 0, false}, true, 768, false};

  std::vector<AgentEntry> entries(5);
  // Spaces, capitals and both flags set to false show that the name is normalised before the
  // "leader" rule turns the flags on again.
  entries[0].name = " LEADER ";
  entries[0].enabled = false;
  entries[0].leader = false;
  entries[1].name = "Coder";
  entries[1].model_ref = " FAST ";
  entries[1].description = "  writes code ";
  // Holds one repeat after trimming, one blank and two spellings that differ by case, so three
  // tools must remain: "fs", "FS" and "Shell".
  entries[1].tools = std::vector<std::string>{" fs ", "FS", "fs", "  ", "Shell"};
  entries[1].skills = std::vector<std::string>{"Go", " go ", ""};
  entries[1].subagents = {"Helper", "helper "};
  // Zero and the negative limit below lie under the lowest values allowed, 1 and 0.
  entries[1].max_instances = 0;
  entries[1].max_tool_calls = -5;
  entries[2].name = "   ";  // skipped
  entries[3].name = "helper";
  entries[3].model_ref = "emb";  // an embedding model is accepted here
  // A list of nothing but blanks must end up empty and not as a list of empty names.
  entries[3].tools = std::vector<std::string>{" ", ""};
  entries[3].resumable_sessions = false;
  entries[3].max_instances = 3;
  entries[3].enabled = false;
  entries[4].name = "b";
  entries[4].builtin = true;
  entries[4].allow_file_attachments = true;

  auto r = resolve_agent_entries(entries, models);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The blank third entry is gone, so from there on the results are one place ahead of the
  // entries: entries[3] is (*r)[2].
  ASSERT_EQ(r->size(), 4u);
  const auto& leader = (*r)[0];
  EXPECT_EQ(leader.name, "leader");
  // The entry asked for false in both flags; the name alone makes them true.
  EXPECT_TRUE(leader.enabled);
  EXPECT_TRUE(leader.leader);
  EXPECT_TRUE(leader.resumable_sessions);
  EXPECT_EQ(leader.max_instances, 1);

  const auto& coder = (*r)[1];
  // Comparing the whole dump also catches fields that should not have been set. The key is printed
  // as "<redacted>", so its value is not checked here.
  EXPECT_EQ(dump(coder), testing::agent_dump({{"Name", R"("coder")"},
                                              {"ModelRef", R"("fast")"},
                                              {"Provider", R"("openai")"},
                                              {"Model", R"("gpt")"},
                                              {"BaseURL", R"("https://x")"},
                                              {"APIKey", "<redacted>"},
                                              {"ContextLength", "1000"},
                                              {"Prices", "input=1 output=2 cached_input=0.5 cache_creation=3"},
                                              {"DisableStreaming", "true"},
                                              {"PromptCache", "true"},
                                              {"Description", R"("writes code")"},
                                              {"Tools", R"(["fs" "FS" "Shell"])"},
                                              {"Skills", R"(["go"])"},
                                              {"ResumableSessions", "true"},
                                              {"SubAgents", R"(["helper"])"}}));
  const auto& helper = (*r)[2];
  EXPECT_TRUE(helper.tools.empty());
  EXPECT_FALSE(helper.resumable_sessions);
  EXPECT_EQ(helper.max_instances, 3);
  EXPECT_FALSE(helper.enabled);
  // Shows that the embedding model's parameters were copied, since this step does not look at the
  // kind of model.
  EXPECT_EQ(helper.params.model, "e");
  EXPECT_TRUE((*r)[3].built_in);
  EXPECT_TRUE((*r)[3].allow_file_attachments);

  entries[4].model_ref = "Missing";
  // The assignment replaces the result that `leader`, `coder` and `helper` refer to, so they must
  // not be used below this line.
  r = resolve_agent_entries(entries, models);
  ASSERT_FALSE(r.ok());
  // The message quotes the normalised reference, "missing", although the entry says "Missing".
  EXPECT_EQ(r.error().message(), R"(runtime config: agent "b" references unknown model_ref "missing")");
}

TEST(AgentResolution, Normalization) {
  RuntimeAgentConfig a;
  a.name = " Curator ";
  a.model_ref = " X ";
  a.params.provider = " openai ";
  a.tools = {"  "};
  // Differ by case alone, so one of them must be left.
  a.a2a_agents = {"R", "r"};
  a.max_tool_calls = -1;
  auto n = normalized_agent_config(a);
  EXPECT_EQ(n.name, "curator");
  EXPECT_EQ(n.model_ref, "x");
  EXPECT_EQ(n.params.provider, "openai");
  EXPECT_TRUE(n.tools.empty());
  EXPECT_EQ(n.a2a_agents, std::vector<std::string>{"r"});
  EXPECT_EQ(n.max_instances, 1);
  EXPECT_EQ(n.max_tool_calls, 0);
  // The first agent goes in as written above and comes out normalised, which shows that the
  // function's result is stored and the order kept.
  auto mapped = map_agent_entries({a, res_agent("x")}, normalized_agent_config);
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].name, "curator");
  EXPECT_EQ(mapped[1].name, "x");
}

TEST(AgentResolution, ModelOverride) {
  RuntimeSettings s;
  s.models["chat"] = {"chat", {"anthropic", "claude", "https://a", "k", 200, 3, 15, 0.3, 3.75, true}, false, 0, false};
  s.models["emb"] = {"emb", {"openai", "e", "", "", 0, 0, 0, 0, 0, false}, true, 8, false};
  s.agents = {res_agent("leader", true, true), res_agent("curator", false)};
  // This reference is not among the models; it serves as a mark that must survive each override
  // that does not apply.
  s.agents[1].model_ref = "other";

  // A valid reference with the switch off, so that the switch alone is what stops the override.
  s.override_model_ref = " CHAT ";
  s.override_model_enabled = false;
  apply_model_override(s);
  EXPECT_EQ(s.agents[0].params.model, "");  // not enabled

  s.override_model_enabled = true;
  s.override_model_ref = "emb";
  apply_model_override(s);
  // The leader's model is still empty, so nothing was copied before the embedding check.
  EXPECT_EQ(s.agents[0].params.model, "");  // embedding model refused
  s.override_model_ref = "nope";
  apply_model_override(s);
  // An unknown reference returns early too, and the mark set above is still there.
  EXPECT_EQ(s.agents[1].model_ref, "other");

  s.override_model_ref = " CHAT ";
  apply_model_override(s);
  // The loop includes the disabled curator, because the override does not look at the enabled
  // flag.
  for (const auto& a : s.agents) {
    EXPECT_EQ(a.model_ref, "chat");
    EXPECT_EQ(a.params.provider, "anthropic");
    EXPECT_EQ(a.params.model, "claude");
    EXPECT_EQ(a.params.context_length, 200);
    EXPECT_EQ(a.params.cache_creation_token_price_per_million, 3.75);
    EXPECT_TRUE(a.params.disable_streaming);
  }
}

TEST(AgentResolution, InheritFromLeader) {
  RuntimeAgentConfig leader = res_agent("leader", true, true);
  leader.model_ref = "big";
  leader.params.provider = "openai_compat";
  leader.params.model = "big-model";
  leader.params.base_url = "http://leader:1/v1";
  leader.params.api_key = "leader-key";
  leader.params.context_length = 128000;
  leader.params.input_token_price_per_million = 1;
  leader.params.output_token_price_per_million = 2;
  leader.params.cached_input_token_price_per_million = 0.1;
  leader.params.cache_creation_token_price_per_million = 1.25;
  // Both switches are on for the leader, so the checks below can tell "not inherited" from
  // "inherited as false".
  leader.prompt_cache = true;
  leader.params.disable_streaming = true;

  RuntimeAgentConfig bare = res_agent("bare");
  RuntimeAgentConfig same_kind = res_agent("same");
  // Equal to the leader's kind once trimmed and lower-cased, so this agent must get the URL and
  // key although the texts differ.
  same_kind.params.provider = " OpenAI_Compat ";
  same_kind.params.model = "small";
  same_kind.params.input_token_price_per_million = 5;
  RuntimeAgentConfig other_kind = res_agent("other");
  other_kind.params.provider = "anthropic";
  RuntimeAgentConfig own_url = res_agent("own");
  // Has a URL of its own but no key; the leader's key must not be sent along to that other
  // provider.
  own_url.params.provider = "anthropic";
  own_url.params.base_url = "https://anthropic.example";

  // The leader stands second on purpose, so `bare` is resolved before the loop reaches it.
  auto r = with_inherited_models({bare, leader, same_kind, other_kind, own_url});
  ASSERT_TRUE(r.ok());
  const auto& a = *r;
  // Without a model of its own: the leader's selection with both switches off.
  EXPECT_EQ(a[0].model_ref, "");
  EXPECT_EQ(a[0].params.provider, "openai_compat");
  EXPECT_EQ(a[0].params.model, "big-model");
  EXPECT_EQ(a[0].params.base_url, "http://leader:1/v1");
  EXPECT_EQ(a[0].params.api_key, "leader-key");
  EXPECT_EQ(a[0].params.context_length, 128000);
  EXPECT_EQ(a[0].params.cached_input_token_price_per_million, 0.1);
  EXPECT_FALSE(a[0].prompt_cache);
  EXPECT_FALSE(a[0].params.disable_streaming);
  EXPECT_EQ(a[1].name, "leader");
  // The leader itself is copied unchanged, switches included.
  EXPECT_TRUE(a[1].prompt_cache);
  // Same kind in another spelling: field by field.
  EXPECT_EQ(a[2].params.model, "small");
  EXPECT_EQ(a[2].params.base_url, "http://leader:1/v1");
  EXPECT_EQ(a[2].params.api_key, "leader-key");
  // A price the agent states stays, while the output price it leaves at zero comes from the
  // leader.
  EXPECT_EQ(a[2].params.input_token_price_per_million, 5);
  EXPECT_EQ(a[2].params.output_token_price_per_million, 2);
  // Another provider kind keeps its kind, takes the model name and context,
  // but never the leader's endpoint or key.
  EXPECT_EQ(a[3].params.provider, "anthropic");
  EXPECT_EQ(a[3].params.model, "big-model");
  EXPECT_EQ(a[3].params.base_url, "");
  EXPECT_EQ(a[3].params.api_key, "");
  EXPECT_EQ(a[3].params.context_length, 128000);
  EXPECT_EQ(a[4].params.base_url, "https://anthropic.example");
  EXPECT_EQ(a[4].params.api_key, "");

  // A leader without a kind counts as "openai_compat".
  RuntimeAgentConfig plain_leader = res_agent("leader", true, true);
  // The provider stays blank here, so the match below rests on the default kind and not on equal
  // texts.
  plain_leader.params.base_url = "http://plain/v1";
  RuntimeAgentConfig compat = res_agent("c");
  compat.params.provider = "openai_compat";
  EXPECT_EQ(inherit_agent_model_from_leader(compat, plain_leader).params.base_url, "http://plain/v1");

  // "Leader" with a capital does not count: this step compares names as given and expects them to
  // be normalised already.
  auto missing = with_inherited_models({res_agent("a"), res_agent("Leader")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "runtime config: missing mandatory agents entry with name=leader");
}

TEST(AgentResolution, Squads) {
  // Each agent serves a case: "boss" is a second valid leader, "off" is marked as leader but
  // disabled, so it must fail for being disabled, and "plain" is enabled but not marked.
  std::vector<RuntimeAgentConfig> agents = {
      res_agent("leader", true, true), res_agent("boss", true, true), res_agent("a"),    res_agent("b"),
      res_agent("off", false, true),   res_agent("curator"),          res_agent("plain")};
  auto sq = [](std::string name, std::string leader, std::vector<std::string> members, std::string desc = "",
               bool hidden = false) {
    SquadEntry e;
    e.name = std::move(name);
    e.leader = std::move(leader);
    e.members = std::move(members);
    e.description = std::move(desc);
    e.hidden = hidden;
    return e;
  };
  // One string holds either outcome, so a case that succeeds when it should fail shows the squads
  // it produced in the failure message.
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
      {"duplicate",
       {sq("dev", "leader", {}), sq(" DEV", "leader", {})},
       R"(runtime config: duplicate squad name "dev")"},
      {"leader unknown",
       {sq("dev", "ghost", {})},
       R"(runtime config: squad "dev" leader "ghost" is not an enabled agent)"},
      {"leader disabled",
       {sq("dev", "off", {})},
       R"(runtime config: squad "dev" leader "off" is not an enabled agent)"},
      {"leader not marked",
       {sq("dev", "plain", {})},
       R"(runtime config: squad "dev" leader "plain" is not marked as leader: true)"},
      {"member disabled",
       {sq("dev", "leader", {"a", "off"})},
       R"(runtime config: squad "dev" member "off" is not an enabled agent)"},
      {"curator member",
       {sq("dev", "leader", {"Curator"})},
       R"(runtime config: squad "dev" cannot include the curator agent (curator is process-wide))"},
      {"leaderless with two",
       {sq("pair", "NONE", {"a", "b"})},
       R"(runtime config: leaderless squad "pair" must have exactly one member (got 2); set a leader to coordinate multiple agents)"},
      {"leaderless with none",
       {sq("empty", "", {"  "})},
       R"(runtime config: leaderless squad "empty" must have exactly one member (got 0); set a leader to coordinate multiple agents)"},
  };
  for (const auto& c : cases) {
    // Adds the name of the case to a failure, since all cases share the same expectation line.
    SCOPED_TRACE(c.what);
    auto r = resolve_squad_entries(c.entries, agents);
    EXPECT_EQ(r.ok() ? squads_text(*r) : r.error().message(), c.want);
  }
}

TEST(AgentResolution, DefaultSquad) {
  // The list mixes in the leader, the curator, a disabled agent and a second "a"; each must be
  // missing from the members for a different reason.
  std::vector<RuntimeAgentConfig> agents = {res_agent("a"),       res_agent("leader", true, true),
                                            res_agent("curator"), res_agent("off", false),
                                            res_agent("b"),       res_agent("a")};
  auto squads = ensure_default_squad({}, agents);
  // Of the six agents, "a" and "b" remain, in list order, with the leader named before the colon.
  EXPECT_EQ(squads_text(squads), "system(leader:a,b) ;");

  // The positional order is name, description, leader, members, hidden, so in the next line "mine"
  // is the description and the empty text means no leader.
  RuntimeSquadConfig dev{"dev", "", "leader", {}, false};
  RuntimeSquadConfig system{"system", "mine", "", {"a"}, false};
  // The added squad goes in front of the configured one.
  EXPECT_EQ(squads_text(ensure_default_squad({dev}, agents)), "system(leader:a,b) ;dev(leader:) ;");
  // A configured "system" stops the default from being added: it keeps its second place, its
  // single member and its missing leader.
  EXPECT_EQ(squads_text(ensure_default_squad({dev, system}, agents)), "dev(leader:) ;system(:a) mine;");
}

}  // namespace
}  // namespace ruvak::agent
