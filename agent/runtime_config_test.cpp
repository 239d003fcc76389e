/*
 * These tests write small configuration trees to disk, resolve them into runtime settings, and
 * compare the result with exact expected text or single fields. A tree has three layers, written
 * under "sys", "home" and "work/.agents", and the environment is passed in as a map, so precedence
 * shows in which value survives. The later tests pass a gate that records what it is asked and
 * answers yes or no, then check both the recorded items and the settings left standing. Others
 * hold the rule tables against the keys they must cover. Expected strings are literal, so a change
 * of wording, order or default in the resolver shows up here.
 */
#include "agent/runtime_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/config_files.hpp"
#include "agent/project_config.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/configedit/agent_entry.hpp"
#include "platform/genai/genai.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;
using testing::LogCapture;

// The dump with the tree's root written as $ROOT.
std::string resolved(const ConfigTree& t, const Options& o = {}, std::map<std::string, std::string> vars = {}) {
  // The map of variables is moved into the tree's own environment, so the result depends on the
  // files of the tree and on these variables.
  auto r = resolve_runtime_settings(o, t.env(std::move(vars)));
  // A failure is returned as text with the prefix "error: ", so a comparison with an expected dump
  // shows the message in its diff instead of stopping on a missing value. The root is replaced
  // here too, because messages quote full paths.
  if (!r.ok()) return "error: " + t.rooted(r.error().message());
  return t.rooted(dump(*r));
}

// The counterpart of resolved for cases that must fail. An unexpected success gives "no error",
// which differs from every expected message, so it is reported as an ordinary mismatch.
std::string resolve_error(const ConfigTree& t, const Options& o = {}, std::map<std::string, std::string> vars = {}) {
  auto r = resolve_runtime_settings(o, t.env(std::move(vars)));
  if (r.ok()) return "no error";
  return t.rooted(r.error().message());
}

// An agent of the dump's "Agents" list.
std::string agent_item(const testing::DumpFields& fields) { return "  -\n" + testing::agent_dump(fields, "    "); }

// Compares a whole dump; on a difference the actual text is shown unescaped.
void expect_text(const std::string& got, const std::string& want) { EXPECT_EQ(got, want) << "actual text:\n" << got; }

// Pins the complete set of defaults on an empty tree. The file paths point into the home layer
// although none of those files exist, and a "system" squad is made up from the agents: the leader
// leads, investigator and summariser are members, and the curator is left out. A new settings
// field that reaches the dump, or a changed default, must be entered here.
TEST(ResolveRuntimeSettings, NoConfigurationAtAll) {
  ConfigTree t;
  expect_text(resolved(t), R"(ConfigPath: "$ROOT/home/agents.json"
ModelsConfigPath: "$ROOT/home/models.json"
Providers: none
SoftSkillsDir: "$ROOT/home/softskills"
AppName: "ruvak"
BashOutputFilterEnabled: false
BashOutputFiltersDir: "$ROOT/home/filters"
BashTimeoutSeconds: 120
MCPConfigPath: "$ROOT/home/mcp_config.json"
PermissionsConfigPath: "$ROOT/home/permissions.json"
HooksConfigPath: "$ROOT/home/hooks.json"
A2AConfigPath: "$ROOT/home/a2a_config.json"
SerpAPIKey: ""
SerperKey: ""
EmbedModelRef: ""
EvalModelRef: ""
OverrideModelRef: ""
OverrideModelEnabled: false
Models: none
Agents:
)" + agent_item({{"Name", R"("leader")"}, {"Leader", "true"}}) +
                               agent_item({{"Name", R"("investigator")"}, {"Tools", R"(["fs" "mcp"])"}}) +
                               agent_item({{"Name", R"("summariser")"}}) + agent_item({{"Name", R"("curator")"}}) +
                               R"(Squads:
  -
    Name: "system"
    Description: ""
    Leader: "leader"
    Members: ["investigator" "summariser"]
    Hidden: false
RouterSquad: "ruvak"
CuratorMinTurns: 0
CuratorMinSubAgentCalls: 0
CuratorIdleTimeout: 0s
TurnBudget: MaxToolCalls=2000 MaxTokens=10000000 PerAgent=none
)");
}

// A registry agent in the user layer.
void reg(const ConfigTree& t, const std::string& name, const std::string& agent_json) {
  // The name becomes a directory as it stands, while the resolver looks agents up trimmed and
  // lower-cased (" Ghost " is reported as "ghost"), so callers pass the lower-case form. Most
  // cases also have to list the agent under "agents" in agents.json for it to take part.
  t.write("home/registry/agents/" + name + "/agent.json", agent_json);
}

// Each row sets up one broken configuration and gives the whole message expected for it. The start
// of the message tells which stage refused: "runtime config" for agents.json and the cross-checks,
// "models config" for models.json, "agent registry" for a definition that cannot be read, "agent"
// for one that cannot be found or used.
TEST(ResolveRuntimeSettings, ErrorMessages) {
  struct Case {
    const char* what;
    std::function<void(const ConfigTree&, Options&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"explicit agents.json missing under strict",
       [](const ConfigTree& t, Options& o) {
         // Strictness is what makes this an error. The same kind of missing path without the flag
         // resolves to the defaults, as ExplicitAgentsFile shows.
         o.config_path = t.root + "/nope.json";
         o.config_path_strict = true;
       },
       R"(runtime config "$ROOT/nope.json": open $ROOT/nope.json: no such file or directory)"},
      {"explicit agents.json is a directory",
       [](const ConfigTree& t, Options& o) {
         // No strict flag is needed here: a path that exists but cannot be read as a file is an
         // error of its own, unlike a path that does not exist.
         t.mkdir("cfgdir");
         o.config_path = t.root + "/cfgdir";
       },
       R"(runtime config "$ROOT/cfgdir": read $ROOT/cfgdir: is a directory)"},
      {"no layer of agents.json under strict", [](const ConfigTree&, Options& o) { o.config_path_strict = true; },
       R"(runtime config "$ROOT/home/agents.json": file does not exist)"},
      {"layer of agents.json not an object", [](const ConfigTree& t, Options&) { t.write("sys/agents.json", "[1]"); },
       R"(runtime config "$ROOT/sys/agents.json": "$ROOT/sys/agents.json" is not valid JSON object: json: cannot unmarshal array into an object)"},
      {"layer of agents.json not JSON",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", "{\"agents\": "); },
       R"(runtime config "$ROOT/home/agents.json": "$ROOT/home/agents.json" is not valid JSON object: invalid JSON: parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)"},
      {"wrong type in agents.json",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"bash_timeout_seconds": "60"})"); },
       R"(runtime config "$ROOT/home/agents.json": decode json: json: cannot unmarshal string into field "bash_timeout_seconds" of type int)"},
      {"fraction for an integer",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"turn_budget": {"max_tokens": 1.5}})"); },
       R"(runtime config "$ROOT/home/agents.json": decode json: json: cannot unmarshal number into field "max_tokens" of type int)"},
      {"explicit file not JSON",
       [](const ConfigTree& t, Options& o) {
         // The spaces around the path are trimmed before it is opened, so the message shows it
         // without them. An explicit file is decoded directly, which is why the text speaks of a
         // "runtime configuration" and not, as for a layer, of a file that is not a valid JSON
         // object.
         t.write("explicit.json", "[]");
         o.config_path = " " + t.root + "/explicit.json ";
       },
       R"(runtime config "$ROOT/explicit.json": decode json: json: cannot unmarshal array into value of type runtime configuration)"},
      {"legacy models block, paths before cleaning",
       [](const ConfigTree& t, Options& o) {
         // An empty "models" object is enough to be refused, while a null one passes (see
         // OptionsAndFileKeys). The message repeats the path as the caller wrote it, with "//x/./"
         // in it; the cleaned form appears in config_path after a successful resolution.
         t.write("x/agents.json", R"({"models": {}})");
         o.config_path = t.root + "//x/./agents.json";
       },
       R"(runtime config "$ROOT//x/./agents.json": "models" must be defined in models.json (move the block to $ROOT/home/models.json and remove it from agents.json))"},
      {"legacy models list", [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"Models": []})"); },
       R"(runtime config "$ROOT/home/agents.json": "models" must be defined in models.json (move the block to $ROOT/home/models.json and remove it from agents.json))"},
      {"layer of models.json not an object",
       [](const ConfigTree& t, Options&) { t.write("home/models.json", "\"x\""); },
       R"(models config "$ROOT/home/models.json": "$ROOT/home/models.json" is not valid JSON object: json: cannot unmarshal string into an object)"},
      {"models.json not decodable",
       [](const ConfigTree& t, Options&) {
         // The field named in the message is the innermost one, "context_length", without the
         // model it belongs to. The path of the file is the other half of the hint.
         t.write("home/models.json", R"({"models": {"m": {"context_length": 1.5}}})");
       },
       R"(models config "$ROOT/home/models.json": decode json: json: cannot unmarshal number into field "context_length" of type int)"},
      {"models.json provider of the wrong type",
       [](const ConfigTree& t, Options&) { t.write("home/models.json", R"({"providers": {"p": "openai"}})"); },
       R"(models config "$ROOT/home/models.json": decode json: json: cannot unmarshal string into field "providers" of type object)"},
      {"unknown provider_ref",
       [](const ConfigTree& t, Options&) {
         // Model and provider names are trimmed and lower-cased before they are matched, so " M "
         // and " P " are reported as "m" and "p". The unrelated provider "a" makes sure the list
         // of providers is not simply empty.
         t.write("home/models.json", R"({"providers": {"a": {}}, "models": {" M ": {"provider_ref": " P "}}})");
       },
       R"(models config: model "m" references unknown provider_ref "p")"},
      {"agent missing from the registry",
       [](const ConfigTree& t, Options&) {
         // The leader is registered so that the ghost is the one thing wrong here; otherwise the
         // missing leader could be reported in its place.
         t.write("home/agents.json", R"({"agents": ["leader", " Ghost "]})");
         reg(t, "leader", "{}");
       },
       R"(agent "ghost" not found in any registry directory)"},
      {"blank agent name looked up in the registry directories",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"agents": ["  ", "leader"]})"); },
       R"(agent "" not found in any registry directory)"},
      {"agent.json is a directory",
       [](const ConfigTree& t, Options&) {
         // A directory stands where the file should be, in the system layer, and the home layer
         // has no definition at all. The resolver must report the unreadable path instead of
         // passing over it as a layer without the agent.
         t.write("home/agents.json", R"({"agents": ["leader"]})");
         t.mkdir("sys/registry/agents/leader/agent.json");
       },
       R"(agent registry "$ROOT/sys/registry/agents/leader/agent.json": read $ROOT/sys/registry/agents/leader/agent.json: is a directory)"},
      {"agent.json not an object",
       [](const ConfigTree& t, Options&) {
         // An array parses as JSON but cannot be a definition, so this reaches the decode step;
         // the next row fails earlier, in the parser, and carries the parser's own position.
         t.write("home/agents.json", R"({"agents": ["leader"]})");
         reg(t, "leader", "[]");
       },
       R"(agent registry "$ROOT/home/registry/agents/leader/agent.json": decode json: json: cannot unmarshal array into an object)"},
      {"agent.json not JSON",
       [](const ConfigTree& t, Options&) {
         t.write("home/agents.json", R"({"agents": ["leader"]})");
         reg(t, "leader", "{");
       },
       R"(agent registry "$ROOT/home/registry/agents/leader/agent.json": decode json: invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {"agent entry of the wrong shape, named by its file",
       [](const ConfigTree& t, Options&) {
         // Two layers define the leader and the system's definition is sound. The message has to
         // name the home file, the one holding the wrong shape, although the layers are combined
         // into one definition.
         t.write("home/agents.json", R"({"agents": ["leader"]})");
         t.write("sys/registry/agents/leader/agent.json", R"({"tools": ["fs"]})");
         reg(t, "leader", R"({"tools": {"fs": true}})");
       },
       R"(agent registry "$ROOT/home/registry/agents/leader/agent.json": decode json: json: cannot unmarshal object into field "tools" of type []string)"},
      {"agent name with a slash",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"agents": ["../x", "leader"]})"); },
       R"(agent registry: invalid agent name "../x" (an agent name must be a single path component: no "/" or "\", not "." or ".."))"},
      {"agent name with a backslash",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"agents": ["a\\b"]})"); },
       R"(agent registry: invalid agent name "a\\b" (an agent name must be a single path component: no "/" or "\", not "." or ".."))"},
      {"agent name dot-dot",
       [](const ConfigTree& t, Options&) { t.write("home/agents.json", R"({"agents": [" .. "]})"); },
       R"(agent registry: invalid agent name ".." (an agent name must be a single path component: no "/" or "\", not "." or ".."))"},
      {"agent renamed by its front matter to a path",
       [](const ConfigTree& t, Options&) {
         // The directory name "x" is valid, but the front matter gives the agent another name.
         // That name goes through the same single-component check, and the message begins with the
         // directory's name so that the file at fault can be found.
         t.write("home/agents.json", R"({"agents": ["leader", "x"]})");
         reg(t, "leader", "{}");
         t.write("home/registry/agents/x/instruction.md", "---\nname: ../../etc\n---\nbody");
       },
       R"(agent registry "x": invalid agent name "../../etc" (an agent name must be a single path component: no "/" or "\", not "." or ".."))"},
      {"unknown model_ref",
       [](const ConfigTree& t, Options&) {
         // References are normalised like names: " Big " is looked up, and reported, as "big". No
         // models.json exists here, so no reference can be satisfied.
         t.write("home/agents.json", R"({"agents": ["leader"]})");
         reg(t, "leader", R"({"model_ref": " Big "})");
       },
       R"(runtime config: agent "leader" references unknown model_ref "big")"},
      {"no leader",
       [](const ConfigTree& t, Options&) {
         // Listing agents replaces the four built-in ones, so the built-in leader is gone as well
         // and nothing supplies the mandatory entry.
         t.write("home/agents.json", R"({"agents": ["coder"]})");
         reg(t, "coder", "{}");
       },
       "runtime config: missing mandatory agents entry with name=leader"},
      {"duplicate squad from two layers",
       [](const ConfigTree& t, Options&) {
         // Squads of two layers merge when their names are spelled alike, as "dev" does in the
         // layered tree further down. "dev" and "DEV" stay two entries through the merge and
         // collide once the names are lower-cased, which is the duplicate reported here.
         t.write("sys/agents.json", R"({"squads": [{"name": "dev", "leader": "leader"}]})");
         t.write("home/agents.json", R"({"squads": [{"name": "DEV", "leader": "leader"}]})");
       },
       R"(runtime config: duplicate squad name "dev")"},
      {"curator as a squad member",
       [](const ConfigTree& t, Options&) {
         // No "agents" key is given, so the built-in agents apply and the curator does exist. The
         // refusal is therefore about its role and not about an unknown name.
         t.write("home/agents.json", R"({"squads": [{"name": "s", "leader": "leader", "members": ["curator"]}]})");
       },
       R"(runtime config: squad "s" cannot include the curator agent (curator is process-wide))"},
      {"sub-agent cycle",
       [](const ConfigTree& t, Options&) {
         // The chain is leader to a, a to b, b back to leader. The spellings "A" and "Leader" show
         // that the graph works on normalised names, and the reference listed twice does not add a
         // second cycle to the message. The printed cycle starts at "a", repeats its first name at
         // the end, and carries no "runtime config" prefix.
         t.write("home/agents.json", R"({"agents": ["leader", "a", "b"]})");
         reg(t, "leader", R"({"subagents": ["A"]})");
         reg(t, "a", R"({"subagents": ["b"]})");
         reg(t, "b", R"({"subagents": ["Leader", "leader"]})");
       },
       "subagents cycle: a → b → leader → a"},
      {"curator as a sub-agent",
       [](const ConfigTree& t, Options&) {
         // The curator is not in the agents list at all, and yet the message is about its role, so
         // this check comes before a search for an unknown sub-agent.
         t.write("home/agents.json", R"({"agents": ["leader"]})");
         reg(t, "leader", R"({"subagents": ["curator"]})");
       },
       R"(agent "leader" lists the curator in subagents: the curator is a process-wide post-session hook, not a delegable agent)"},
  };
  // The tree and the options are created inside the loop, so files and flags written by one row
  // cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigTree t;
    Options o;
    c.setup(t, o);
    EXPECT_EQ(resolve_error(t, o), c.want);
  }
}

// The empty braces in the table are an empty optional, meaning "unset", and not false. The
// distinction matters to callers: an unset variable leaves the lower layers standing, while false
// overrides them. Case counts beyond the listed spellings, so "tRUE" is unset, and so are "yes",
// "on" and "off".
TEST(ResolveRuntimeSettings, BooleanWords) {
  struct Case {
    std::string value;
    std::optional<bool> want;
  };
  const Case cases[] = {{"1", true},      {"t", true},       {"T", true},      {"TRUE", true}, {"true", true},
                        {"True", true},   {" true\t", true}, {"0", false},     {"f", false},   {"F", false},
                        {"FALSE", false}, {"false", false},  {"False", false}, {"yes", {}},    {"on", {}},
                        {"off", {}},      {"tRUE", {}},      {"", {}},         {"  ", {}},     {"2", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto env = paths::Env::fixed({{"B", c.value}}, "/w", "/u");
    EXPECT_EQ(parse_bool_env("B", env), c.want);
  }
  // A variable that does not exist gives the same answer as a blank one, so callers need no
  // separate check for presence.
  EXPECT_EQ(parse_bool_env("UNSET", paths::Env::fixed({}, "/w", "/u")), std::nullopt);
}

// Numbers and durations: unreadable, negative or out-of-range values leave
// the lower layers standing, without a message.
TEST(ResolveRuntimeSettings, NumericEnvironment) {
  // The file sets 5 and 6, which are neither the built-in budgets (2000 and 10000000) nor zero. A
  // rejected variable can then be told apart: it must give back the file's number and not a
  // default.
  ConfigTree t;
  t.write("home/agents.json", R"({"turn_budget": {"max_tool_calls": 5, "max_tokens": 6}})");
  struct Case {
    const char* var;
    std::string value;
    // Picks the one setting the row's variable governs and renders it as text, so integers of
    // different widths and durations share one table.
    std::function<std::string(const RuntimeSettings&)> field;
    std::string want;
  };
  auto calls = [](const RuntimeSettings& s) { return std::to_string(s.turn_budget.max_tool_calls); };
  auto tokens = [](const RuntimeSettings& s) { return std::to_string(s.turn_budget.max_tokens); };
  auto turns = [](const RuntimeSettings& s) { return std::to_string(s.curator_min_turns); };
  auto subs = [](const RuntimeSettings& s) { return std::to_string(s.curator_min_sub_agent_calls); };
  auto idle = [](const RuntimeSettings& s) { return format_duration(s.curator_idle_timeout); };
  // Zero is an accepted value, not a sign of "unset", so "0" replaces the file's 5. The width
  // differs by setting: 99999999999 is refused for tool calls, but 20000000000 is accepted for
  // tokens, whose limit shows one past the largest signed 64-bit number, 9223372036854775808.
  // Durations need a unit, so "10" is refused, and fractions are allowed: "1.5h" is 90 minutes,
  // printed as 1h30m0s.
  const Case cases[] = {
      {"RUVAK_TURN_MAX_TOOL_CALLS", "0", calls, "0"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", " +12 ", calls, "12"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "-1", calls, "5"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "abc", calls, "5"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "1.5", calls, "5"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "1_000", calls, "5"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "+-3", calls, "5"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "99999999999", calls, "5"},
      {"RUVAK_TURN_MAX_TOOL_CALLS", "", calls, "5"},
      {"RUVAK_TURN_MAX_TOKENS", "0", tokens, "0"},
      {"RUVAK_TURN_MAX_TOKENS", "20000000000", tokens, "20000000000"},
      {"RUVAK_TURN_MAX_TOKENS", "-5", tokens, "6"},
      {"RUVAK_TURN_MAX_TOKENS", "9223372036854775808", tokens, "6"},
      {"RUVAK_CURATOR_MIN_TURNS", "2", turns, "2"},
      {"RUVAK_CURATOR_MIN_TURNS", "0", turns, "0"},
      {"RUVAK_CURATOR_MIN_TURNS", "-2", turns, "0"},
      {"RUVAK_CURATOR_MIN_SUB_AGENT_CALLS", "4", subs, "4"},
      {"RUVAK_CURATOR_MIN_SUB_AGENT_CALLS", "x", subs, "0"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "10m", idle, "10m0s"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "1.5h", idle, "1h30m0s"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "250ms", idle, "250ms"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "10", idle, "0s"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "0s", idle, "0s"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "-5m", idle, "0s"},
      {"RUVAK_CURATOR_IDLE_TIMEOUT", "5 m", idle, "0s"},
  };
  // The capture starts before the loop and is checked after it, so one message from any row is
  // enough to fail. Rejected values are dropped silently by design of the contract stated above
  // the test.
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    auto r = resolve_runtime_settings({}, t.env({{c.var, c.value}}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(c.field(*r), c.want);
  }
  EXPECT_TRUE(logs.messages().empty()) << logs.joined();
}

// Follows model references through their layers: models.json is lowest, agents.json replaces it,
// and the environment replaces both. The override is a separate matter, since it changes the model
// of the agents and leaves the embedding and evaluation references alone.
TEST(ResolveRuntimeSettings, ModelReferencesAndOverride) {
  ConfigTree t;
  t.write("home/models.json", R"({
    "models": {"chat": {"provider": "openai", "model": "gpt-x", "prompt_cache": true, "disable_streaming": true},
               "emb": {"provider": "openai", "model": "e", "embedding": true},
               "judge": {"provider": "openai", "model": "j"}},
    "embed_model_ref": "emb", "eval_model_ref": "judge"
  })");
  // models.json names "judge" for evaluation. This entry has to win, and its spaces and capital
  // have to go, which gives the "chat" checked in the loop below.
  t.write("home/agents.json", R"({"eval_model_ref": " Chat "})");
  // Writes the override and each agent as "name=reference/model". An agent with no model shows as
  // "leader=/", and one moved to the override as "leader=chat/gpt-x", so the string proves that
  // both the reference and the resolved parameters changed.
  auto models_of = [](const RuntimeSettings& s) {
    std::string out = s.override_model_ref + (s.override_model_enabled ? " on:" : " off:");
    for (const auto& a : s.agents) out += " " + a.name + "=" + a.model_ref + "/" + a.params.model;
    return out;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // Giving a reference switches the override on, and the ENABLED variable is applied after it, so
  // "false" wins over a reference set at the same time. "no" is not one of the accepted boolean
  // words and changes nothing. With an embedding or unknown model the switch still reads "on", but
  // the agents keep what they had, so "on" alone does not mean that a model was replaced.
  const Case cases[] = {
      {"none", {}, " off: leader=/ investigator=/ summariser=/ curator=/"},
      {"reference turns the override on",
       {{"RUVAK_OVERRIDE_MODEL_REF", " CHAT "}},
       "chat on: leader=chat/gpt-x investigator=chat/gpt-x summariser=chat/gpt-x curator=chat/gpt-x"},
      {"then the switch turns it off",
       {{"RUVAK_OVERRIDE_MODEL_REF", "chat"}, {"RUVAK_OVERRIDE_MODEL_ENABLED", "false"}},
       "chat off: leader=/ investigator=/ summariser=/ curator=/"},
      {"a word that is no boolean leaves it on",
       {{"RUVAK_OVERRIDE_MODEL_REF", "chat"}, {"RUVAK_OVERRIDE_MODEL_ENABLED", "no"}},
       "chat on: leader=chat/gpt-x investigator=chat/gpt-x summariser=chat/gpt-x curator=chat/gpt-x"},
      {"embedding model is never the override",
       {{"RUVAK_OVERRIDE_MODEL_REF", "emb"}},
       "emb on: leader=/ investigator=/ summariser=/ curator=/"},
      {"unknown model: no override, no error",
       {{"RUVAK_OVERRIDE_MODEL_REF", "ghost"}},
       "ghost on: leader=/ investigator=/ summariser=/ curator=/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = resolve_runtime_settings({}, t.env(c.vars));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(models_of(*r), c.want);
    // Both references are checked for every row, which shows that no override variable reaches
    // them.
    EXPECT_EQ(r->embed_model_ref, "emb");
    EXPECT_EQ(r->eval_model_ref, "chat");  // agents.json over models.json
  }
  // The reference "other" names no model of the tree, and the resolution still succeeds: unlike an
  // agent's model_ref, this one is not checked against the list. RUVAK_GOAL_MODEL_REF is the
  // variable that feeds eval_model_ref.
  auto r =
      resolve_runtime_settings({}, t.env({{"RUVAK_EMBED_MODEL_REF", " Other "}, {"RUVAK_GOAL_MODEL_REF", "JUDGE"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->embed_model_ref, "other");
  EXPECT_EQ(r->eval_model_ref, "judge");

  // The override switch of models.json, switched off by the environment.
  t.write("home/models.json", R"({"models": {"chat": {"model": "gpt-x"}}, "override_model_ref": " CHAT ",
                                  "override_model_enabled": true})");
  // No variable is set this time, so the reference and the switch both come from the rewritten
  // models.json. The agents.json of the first part is still on disk.
  r = resolve_runtime_settings({}, t.env());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(models_of(*r),
            "chat on: leader=chat/gpt-x investigator=chat/gpt-x summariser=chat/gpt-x curator=chat/gpt-x");
  // The environment turns off what the file turned on, and the reference itself remains in the
  // settings: the result reads "chat off", not an empty name.
  r = resolve_runtime_settings({}, t.env({{"RUVAK_OVERRIDE_MODEL_ENABLED", "0"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(models_of(*r), "chat off: leader=/ investigator=/ summariser=/ curator=/");
}

// Absent, null and blank are three different things for the file's key. Absent and null both give
// the default "ruvak", while a present blank string switches routing off. For the variable, blank
// means "not given" and leaves the lower value alone; switching off takes a word such as "off".
TEST(ResolveRuntimeSettings, RouterSquadName) {
  struct Case {
    const char* file;  // agents.json, or nullptr for none
    std::optional<std::string> env;
    std::string want;
  };
  // The last two rows run in opposite directions: the variable can switch off a squad the file
  // names, and it can name one where the file switched routing off. The environment's value
  // therefore replaces the file's completely, before the words for "off" are looked at.
  const Case cases[] = {
      {nullptr, {}, "ruvak"},
      {nullptr, " My Router ", "my router"},
      {nullptr, "OFF", ""},
      {nullptr, "none", ""},
      {nullptr, "False", ""},
      {nullptr, "disabled", ""},
      {nullptr, "   ", "ruvak"},
      {R"({"router_squad": ""})", {}, ""},
      {R"({"router_squad": "  "})", {}, ""},
      {R"({"router_squad": null})", {}, "ruvak"},
      {R"({"router_squad": " Front "})", {}, "front"},
      {R"({"router_squad": "front"})", "off", ""},
      {R"({"router_squad": ""})", "Back", "back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "no file") + " / " + c.env.value_or("unset"));
    // A new tree for each row keeps the rows without a file from finding the agents.json of an
    // earlier one.
    ConfigTree t;
    if (c.file) t.write("home/agents.json", c.file);
    std::map<std::string, std::string> vars;
    // The variable is entered in the map only when the row has one, which keeps "unset" and "set
    // to blanks" apart.
    if (c.env) vars["RUVAK_ROUTER_SQUAD"] = *c.env;
    auto r = resolve_runtime_settings({}, t.env(vars));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->router_squad, c.want);
  }
}

TEST(ResolveRuntimeSettings, CuratorSwitches) {
  ConfigTree t;
  // Reports three states, because "switched off" and "not there" are different results here. The
  // return type is spelled out since the branches yield both std::string and string literals,
  // which a lambda cannot deduce to one type.
  auto curator = [&](const Options& o, std::map<std::string, std::string> vars) -> std::string {
    auto r = resolve_runtime_settings(o, t.env(std::move(vars)));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return std::string("error");
    auto c = r->agent_config("curator");
    return c ? (c->enabled ? "on" : "off") : "absent";
  };
  // curator_enabled has three states: true, false, or left alone as in "none". The last object
  // starts as a copy of no_auto, so it asks for both things at once and shows which of the two
  // options is stronger.
  Options none;
  Options on;
  on.curator_enabled = true;
  Options off;
  off.curator_enabled = false;
  Options no_auto;
  no_auto.disable_auto_curate = true;
  Options no_auto_but_on = no_auto;
  no_auto_but_on.curator_enabled = true;

  // Strongest first, the order proved here is: the option curator_enabled, then
  // disable_auto_curate, then RUVAK_CURATOR_ENABLED, then the definition. For example,
  // disable_auto_curate beats a variable of "1" and gives "off", but with curator_enabled set as
  // well the result is "on". The word "yes" is no boolean and leaves the built-in curator on.
  EXPECT_EQ(curator(none, {}), "on");
  EXPECT_EQ(curator(none, {{"RUVAK_CURATOR_ENABLED", "yes"}}), "on");
  EXPECT_EQ(curator(none, {{"RUVAK_CURATOR_ENABLED", "0"}}), "off");
  EXPECT_EQ(curator(on, {{"RUVAK_CURATOR_ENABLED", "0"}}), "on");
  EXPECT_EQ(curator(off, {{"RUVAK_CURATOR_ENABLED", "1"}}), "off");
  EXPECT_EQ(curator(no_auto, {{"RUVAK_CURATOR_ENABLED", "1"}}), "off");
  EXPECT_EQ(curator(no_auto_but_on, {}), "on");

  // Not listed in agents.json: the switch adds a bare curator, which is then
  // normalised and runs on the leader's model.
  t.write("home/agents.json", R"({"agents": ["leader"]})");
  // The leader names a model and the curator will have none of its own, so whatever model the
  // curator ends up with must have come from the leader.
  t.write("home/registry/agents/leader/agent.json", R"({"model_ref": "m"})");
  t.write("home/models.json", R"({"models": {"m": {"provider": "anthropic", "model": "c", "api_key": "k"}}})");
  // Without a switch the unlisted curator stays absent. With one, even "false" adds the record, so
  // the next line expects "off" and not "absent".
  EXPECT_EQ(curator(none, {}), "absent");
  EXPECT_EQ(curator(none, {{"RUVAK_CURATOR_ENABLED", "false"}}), "off");
  // The record is appended after the listed agents, which is why it is read at index 1 below. It
  // has to pass through the same completion as a configured agent: max_instances becomes 1 and
  // resumable_sessions stays off. Its model_ref stays empty while its parameters carry the
  // leader's provider, model and key, so code that needs the model must read the parameters and
  // not the reference.
  auto r = resolve_runtime_settings({}, t.env({{"RUVAK_CURATOR_ENABLED", "T"}}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->agents.size(), 2u);
  const auto& c = r->agents[1];
  EXPECT_EQ(c.name, "curator");
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.resumable_sessions);
  EXPECT_EQ(c.max_instances, 1);
  EXPECT_EQ(c.model_ref, "");
  EXPECT_EQ(c.params.provider, "anthropic");
  EXPECT_EQ(c.params.model, "c");
  EXPECT_EQ(c.params.api_key, "k");
  // The curator never joins the synthesised squad.
  EXPECT_EQ(r->squads.at(0).members, std::vector<std::string>{});
}

TEST(ResolveRuntimeSettings, OptionsAndFileKeys) {
  ConfigTree t;
  // Besides trimming, this covers values that must be passed over. A negative timeout gives the
  // default 120, an empty agents list keeps the four built-in agents, and a null "models" does not
  // count as a leftover models block. "AGENTS" is accepted in capitals, since keys are matched
  // without regard to case.
  t.write("home/agents.json", R"({
    "softskills_dir": " /skills ", "app_name": " fileapp ", "mcp_config_path": "m.json",
    "permissions_config_path": "p.json", "bash_output_filters_dir": " f ", "bash_timeout_seconds": -4,
    "AGENTS": [], "models": null
  })");
  auto r = resolve_runtime_settings({}, t.env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->soft_skills_dir, "/skills");
  EXPECT_EQ(r->app_name, "fileapp");
  EXPECT_EQ(r->mcp_config_path, "m.json");
  EXPECT_EQ(r->permissions_config_path, "p.json");
  EXPECT_EQ(r->bash_output_filters_dir, "f");
  EXPECT_EQ(r->bash_timeout_seconds, 120);
  EXPECT_EQ(r->agents.size(), 4u);  // an empty list keeps the built-in agents

  // Options are trimmed like file values and replace them. The blank permissions path has to be
  // treated as not given, or a caller passing an empty setting through would wipe out the path
  // "p.json" from the file.
  Options o;
  o.soft_skills_dir = " /opt/soft ";
  o.app_name = " optapp ";
  o.mcps_config_path = " /opt/mcp.json ";
  o.permissions_config_path = "  ";
  r = resolve_runtime_settings(o, t.env());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->soft_skills_dir, "/opt/soft");
  EXPECT_EQ(r->app_name, "optapp");
  EXPECT_EQ(r->mcp_config_path, "/opt/mcp.json");
  EXPECT_EQ(r->permissions_config_path, "p.json");  // a blank option changes nothing
}

// One read of the files resolved under one set of options and environment,
// then under another: the second gives what a fresh resolution under its
// own gives, whichever inputs the first had (the files keep their last
// resolution and must not hand it out when anything it read differs).
TEST(SettingsFromFiles, AReadResolvedBeforeGivesWhatAFreshResolutionGives) {
  // The two models, the named squad and the worker's own limit give each set of inputs below
  // something to change in the dump.
  ConfigTree t;
  t.write("home/models.json", R"({"models": {
    "m": {"provider": "anthropic", "model": "c", "api_key": "k"},
    "n": {"provider": "openai", "model": "g", "api_key": "j"}}})");
  t.write("home/agents.json", R"({"agents": ["leader", "worker"],
    "squads": [{"name": "system", "leader": "leader", "members": ["worker"]}]})");
  t.write("home/registry/agents/leader/agent.json", R"({"model_ref": "m"})");
  t.write("home/registry/agents/worker/agent.json", R"({"max_tool_calls": 4})");
  // One set of options together with one set of variables, which is all that may differ between
  // two resolutions of the same files.
  struct Inputs {
    const char* name;
    Options opts;
    std::map<std::string, std::string> vars;
  };
  // These cover both kinds of options: those that change the curator flag, for which the files
  // have to be resolved again, and the names and paths that are laid over a kept resolution
  // afterwards.
  Options curator_off, no_auto, curator_on, names;
  curator_off.curator_enabled = false;
  no_auto.disable_auto_curate = true;
  curator_on.curator_enabled = true;
  names.app_name = "optapp";
  names.soft_skills_dir = "/opt/soft";
  names.mcps_config_path = "/opt/mcp.json";
  names.permissions_config_path = "/opt/p.json";
  // The first entry must remain the plain defaults: it is the yardstick for the check that every
  // other entry has an effect, and its empty map is reused at the end of the test.
  const std::vector<Inputs> inputs = {
      {"defaults", {}, {}},
      {"router switched off", {}, {{"RUVAK_ROUTER_SQUAD", "off"}}},
      {"router renamed", {}, {{"RUVAK_ROUTER_SQUAD", "front"}}},
      {"curator by the environment", {}, {{"RUVAK_CURATOR_ENABLED", "0"}}},
      {"model override", {}, {{"RUVAK_OVERRIDE_MODEL_REF", "n"}}},
      {"tool call budget", {}, {{"RUVAK_TURN_MAX_TOOL_CALLS", "7"}}},
      {"curator option off", curator_off, {}},
      {"no auto curation", no_auto, {}},
      {"curator option over the environment", curator_on, {{"RUVAK_CURATOR_ENABLED", "0"}}},
      {"paths and name", names, {}},
  };
  // The yardstick: it reads the files from disk anew, so no kept resolution can be involved.
  // Errors are turned into text, so that failed resolutions can be compared as well.
  auto fresh = [&](const Inputs& in) {
    auto r = resolve_runtime_settings(in.opts, t.env(in.vars));
    return r.ok() ? dump(*r) : "error: " + r.error().message();
  };
  // An entry whose dump equals the defaults would pass below even if a stale resolution were
  // handed out. The loop rules that out before the real comparison starts. Entries are told apart
  // by address because Inputs has no comparison operator.
  const std::string defaults = fresh(inputs.front());
  for (const auto& in : inputs) {
    if (&in != &inputs.front()) {
      EXPECT_NE(fresh(in), defaults) << in.name << " changes nothing: no test of it";
    }
  }
  // With ten sets of inputs this tries all hundred ordered pairs, a set followed by itself
  // included. One read of the files serves a whole round, so the kept resolution is carried from
  // one pair to the next and is replaced many times.
  for (const auto& first : inputs) {
    // The files are read with default options and not with those of the entry. None of the entries
    // sets config_path or strictness, so this one reading has to serve them all, as
    // uses_default_files promises.
    auto files = read_configuration_files(Options{}, t.env(first.vars));
    ASSERT_TRUE(files.ok()) << files.error().message();
    auto once = settings_from_files(**files, first.opts, t.env(first.vars));
    ASSERT_TRUE(once.ok()) << once.error().message();
    EXPECT_EQ(dump(*once), fresh(first)) << first.name;
    for (const auto& then : inputs) {
      SCOPED_TRACE(std::string(first.name) + ", then " + then.name);
      // The inputs change while the files object stays the same. If the resolver missed one of the
      // inputs it read, this call would return the dump of the previous set, and the mismatch
      // would name the pair in the trace.
      auto again = settings_from_files(**files, then.opts, t.env(then.vars));
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(dump(*again), fresh(then));
      // And back: the first inputs once more.
      auto back = settings_from_files(**files, first.opts, t.env(first.vars));
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(dump(*back), fresh(first));
    }
  }
  // A failed resolution is kept as well and must not outlive its inputs: a
  // squad led by the curator fails while the environment switches the
  // curator off, and resolves when it does not.
  t.write("home/agents.json", R"({"agents": ["leader", "curator"],
    "squads": [{"name": "system", "leader": "leader"}, {"name": "tidy", "leader": "curator"}]})");
  // The curator is marked as a leader so that the squad "tidy" may be led by it. Its being
  // switched off is then the one reason left for a failure.
  t.write("home/registry/agents/curator/agent.json", R"({"leader": true})");
  const std::map<std::string, std::string> off = {{"RUVAK_CURATOR_ENABLED", "0"}};
  auto files = read_configuration_files(Options{}, t.env(off));
  ASSERT_TRUE(files.ok()) << files.error().message();
  // Fails, succeeds, then fails again on the same files. The middle step shows that a kept error
  // is not repeated once the variable is gone, and the last that a kept success does not hide the
  // error.
  for (const auto* vars : {&off, &inputs.front().vars, &off}) {
    auto r = settings_from_files(**files, Options{}, t.env(*vars));
    EXPECT_EQ(r.ok() ? dump(*r) : "error: " + r.error().message(), fresh({"", {}, *vars}));
    // The comparison is between pointers: both entries pointing at "off" must fail and the one
    // pointing at the empty map must succeed. Without this line two errors with the same text
    // would satisfy the check above in the middle step as well.
    EXPECT_EQ(r.ok(), vars != &off);
  }
}

TEST(ResolveRuntimeSettings, ExplicitAgentsFile) {
  ConfigTree t;
  t.write("home/agents.json", R"({"app_name": "layered", "bash_timeout_seconds": 30})");
  t.write("sys/models.json", R"({"models": {"a": {"model": "ma"}}})");
  t.write("home/models.json", R"({"models": {"b": {"model": "mb"}}})");
  // This file has a single key, so everything else in the result shows where the other values come
  // from. Its 0 must come through as 0 and not be replaced by the default of 2000.
  t.write("x/agents.json", R"({"turn_budget": {"max_tool_calls": 0}})");

  Options o;
  // The detour through ".." names the same file and exists to show that the reported path is
  // cleaned.
  o.config_path = t.root + "/x/../x/agents.json";
  auto r = resolve_runtime_settings(o, t.env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(t.rooted(r->config_path), "$ROOT/x/agents.json");  // cleaned
  EXPECT_EQ(r->app_name, "ruvak");                             // layered keys do not apply
  EXPECT_EQ(r->bash_timeout_seconds, 120);
  EXPECT_EQ(r->turn_budget.max_tool_calls, 0);
  EXPECT_EQ(r->turn_budget.max_tokens, 10000000);
  EXPECT_EQ(r->models.size(), 2u);  // models.json is still merged

  // A missing explicit file without strictness: every key takes its default.
  o.config_path = t.root + "/missing.json";
  // The path is still reported although nothing was read from it, so config_path does not prove
  // that a file exists.
  r = resolve_runtime_settings(o, t.env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(t.rooted(r->config_path), "$ROOT/missing.json");
  EXPECT_EQ(r->app_name, "ruvak");
  EXPECT_EQ(r->turn_budget.max_tool_calls, 2000);
}

TEST(ResolveRuntimeSettings, PerAgentLimitsAndDisabledAgents) {
  ConfigTree t;
  t.write("home/agents.json", R"({"agents": ["leader", "worker", "idle"]})");
  // The leader's definition switches it off and denies that it leads. Both must be overruled,
  // since the settings cannot work without a leader; the checks below expect both flags true.
  t.write("home/registry/agents/leader/agent.json", R"({"enabled": false, "leader": false})");
  t.write("home/registry/agents/worker/agent.json", R"({"max_tool_calls": 7, "resumable_sessions": false})");
  t.write("home/registry/agents/idle/agent.json", R"({"enabled": false, "max_tool_calls": 3})");
  auto r = resolve_runtime_settings({}, t.env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The budget is the last line of the dump, so cutting from its name gives exactly that line. The
  // disabled agent "idle" still has its limit of 3 listed, and the leader is missing because it
  // sets none. The names come out in alphabetical order, not in the order of the agents list.
  EXPECT_EQ(dump(*r).substr(dump(*r).find("TurnBudget:")),
            "TurnBudget: MaxToolCalls=2000 MaxTokens=10000000 PerAgent={\"idle\":3 \"worker\":7}\n");
  auto leader = r->agent_config("LEADER");
  ASSERT_TRUE(leader);
  EXPECT_TRUE(leader->enabled);
  EXPECT_TRUE(leader->leader);
  EXPECT_EQ(r->squads.size(), 1u);
  // The made-up squad takes enabled agents only, so "idle" is passed over without an error. Naming
  // it explicitly, as the next step does, is refused.
  EXPECT_EQ(r->squads[0].members, std::vector<std::string>{"worker"});

  // Naming the disabled agent in a squad is refused.
  t.write("home/agents.json", R"({"agents": ["leader", "worker", "idle"],
                                  "squads": [{"name": "s", "leader": "leader", "members": ["idle"]}]})");
  // The same agent files are used again; only agents.json changed. The error therefore comes from
  // the explicit mention of "idle" in the squad.
  r = resolve_runtime_settings({}, t.env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(runtime config: squad "s" member "idle" is not an enabled agent)");
}

// Three layers of agents.json and models.json, registry agents spread over
// the layers, environment references and environment values.
void write_layered_tree(const ConfigTree& t) {
  // The lowest layer supplies a complete base: three agents, one squad, a timeout and a name. Each
  // of these is then kept, added to or taken away by a layer above.
  t.write("sys/agents.json", R"({
    "agents": ["leader", "coder", "Reviewer"],
    "squads": [{"name": "dev", "leader": "leader", "members": ["coder", "reviewer"], "description": "system dev"}],
    "bash_timeout_seconds": 60,
    "app_name": "sysapp"
  })");
  // Lists of agents add up over the layers, so "scout" joins the system's agents. The squad "dev"
  // gives members but no leader or description, and these stay the system's. A leader of "none"
  // resolves to an empty one. The timeout of 0, under a key in mixed case, does not displace the
  // system's 60, while a max_tool_calls of 0 is a real value and applies.
  t.write("home/agents.json", R"({
    "agents": ["scout"],
    "squads": [{"name": "dev", "members": ["coder"]},
               {"name": "Research", "leader": "none", "members": ["scout"], "hidden": true,
                "description": " looks things up "}],
    "token_optimization": true,
    "serpapi_key": "SERP_KEY",
    "serper_key": "literal-serper",
    "turn_budget": {"max_tool_calls": 0},
    "embed_model_ref": " Embedder ",
    "Bash_Timeout_Seconds": 0,
    "agent": ["misspelt key, ignored"]
  })");
  // The project's own layer: its hooks_config_path waits for trust (the
  // user's hooks stay), the rest applies.
  t.write("work/.agents/agents.json", R"({
    "agents_removed": ["Reviewer"],
    "router_squad": " Dev ",
    "hooks_config_path": " my-hooks.json "
  })");
  // "big" has a context length and an input price, "claude" has neither, and "embedder" is an
  // embedding model. The gaps in "claude" are intended: they show further down what an agent takes
  // over from the leader when its own model says nothing.
  t.write("sys/models.json", R"({
    "providers": {
      "local": {"kind": "openai_compat", "base_url": "LOCAL_URL", "api_key": "LOCAL_KEY"},
      "anth": {"kind": "anthropic", "api_key": "ANTHROPIC_TOKEN"}
    },
    "models": {
      "big": {"provider_ref": "local", "model": "qwen-72b", "context_length": 32768,
              "input_token_price_per_million": 0.5},
      "claude": {"provider_ref": " ANTH ", "model": "claude-x", "prompt_cache": true, "disable_streaming": true},
      "embedder": {"provider_ref": "local", "model": "nomic", "embedding": true, "dim": 768}
    },
    "eval_model_ref": "Claude"
  })");
  // Merging goes down to single keys. "big" gains an output price and keeps the input price from
  // below, and the provider "local" gets a new address while its key reference stays.
  t.write("home/models.json", R"({
    "models": {"big": {"output_token_price_per_million": 1.5}},
    "providers": {"local": {"base_url": "http://localhost:8080/v1"}}
  })");
  // The home layer's tools replace the system's list instead of extending it, leaving "fs" alone.
  // Keys it does not mention, the model reference and the description, remain the system's.
  t.write("sys/registry/agents/leader/agent.json",
          R"({"model_ref": "big", "description": "leads", "tools": ["fs", "web"]})");
  t.write("home/registry/agents/leader/agent.json", R"({"tools": ["fs"], "max_tool_calls": 50})");
  // "go" and "Go" are one skill after normalising, so the resolved list has one entry. The
  // sub-agent "Scout" is defined in another layer than the coder, which is allowed because
  // references are followed after the layers are joined.
  t.write(
      "sys/registry/agents/coder/agent.json",
      R"({"model_ref": "Claude", "leader": false, "subagents": ["Scout"], "skills": ["go", "Go"], "max_instances": 2})");
  t.write("work/.agents/registry/agents/coder/instruction.md",
          "---\nname: coder\ndescription: writes code\ntools: fs, shell\nmodel: ignored\n---\nYou write code.\n");
  // This agent has no agent.json and is defined by front matter alone. The value of "skills"
  // becomes a single skill with the comma inside it, as the expected dump shows, while the server
  // name is lower-cased to "browser".
  t.write("home/registry/agents/scout/instruction.md",
          "---\nskills: web-search, deep\nmcpServers: Browser\n---\nScout");
  t.write("sys/registry/agents/default.md", "Default instruction\n");
}

TEST(ResolveRuntimeSettings, LayeredConfiguration) {
  ConfigTree t;
  write_layered_tree(t);
  // Created before the resolution, so that the one expected warning, and any other, is caught.
  LogCapture logs;
  // The model "big" as it resolves; the leader names it and the scout
  // inherits it from the leader.
  const testing::DumpFields big = {{"Provider", R"("openai_compat")"},
                                   {"Model", R"("qwen-72b")"},
                                   {"BaseURL", R"("http://localhost:8080/v1")"},
                                   {"APIKey", "<redacted>"},
                                   {"ContextLength", "32768"},
                                   {"Prices", "input=0.5 output=1.5 cached_input=0 cache_creation=0"}};
  // No gate is passed, so whatever needs the project's admission is held back, as with an
  // untrusted project. Three results are easy to overlook. ConfigPath names the project's file,
  // the highest layer present, while ModelsConfigPath names the home one. The coder runs "claude"
  // yet shows the context length and prices of "big", filled in from the leader. The "system"
  // squad is put first although squads are configured.
  expect_text(resolved(t, {},
                       {{"LOCAL_KEY", "sk-local"},
                        {"SERP_KEY", "serp-secret"},
                        {"RUVAK_CURATOR_MIN_TURNS", "3"},
                        {"RUVAK_CURATOR_IDLE_TIMEOUT", " 10m "}}),
              R"(ConfigPath: "$ROOT/work/.agents/agents.json"
ModelsConfigPath: "$ROOT/home/models.json"
Providers:
  "anth":
    Name: "anth"
    Kind: "anthropic"
    BaseURL: ""
    APIKey: ""
  "local":
    Name: "local"
    Kind: "openai_compat"
    BaseURL: "http://localhost:8080/v1"
    APIKey: <redacted>
SoftSkillsDir: "$ROOT/home/softskills"
AppName: "sysapp"
BashOutputFilterEnabled: true
BashOutputFiltersDir: "$ROOT/home/filters"
BashTimeoutSeconds: 60
MCPConfigPath: "$ROOT/home/mcp_config.json"
PermissionsConfigPath: "$ROOT/home/permissions.json"
HooksConfigPath: "$ROOT/home/hooks.json"
A2AConfigPath: "$ROOT/home/a2a_config.json"
SerpAPIKey: <redacted>
SerperKey: <redacted>
EmbedModelRef: "embedder"
EvalModelRef: "claude"
OverrideModelRef: ""
OverrideModelEnabled: false
Models:
  "big":
)" + testing::model_dump(testing::fields_with(big, {{"Name", R"("big")"}, {"PromptCache", "true"}}), "    ") +
                  R"(  "claude":
)" +
                  testing::model_dump({{"Name", R"("claude")"},
                                       {"Provider", R"("anthropic")"},
                                       {"Model", R"("claude-x")"},
                                       {"DisableStreaming", "true"},
                                       {"PromptCache", "true"}},
                                      "    ") +
                  R"(  "embedder":
)" +
                  testing::model_dump({{"Name", R"("embedder")"},
                                       {"Provider", R"("openai_compat")"},
                                       {"Model", R"("nomic")"},
                                       {"BaseURL", R"("http://localhost:8080/v1")"},
                                       {"APIKey", "<redacted>"},
                                       {"Embedding", "true"},
                                       {"Dim", "768"},
                                       {"PromptCache", "true"}},
                                      "    ") +
                  R"(Agents:
)" +
                  agent_item(testing::fields_with(big, {{"Name", R"("leader")"},
                                                        {"ModelRef", R"("big")"},
                                                        {"PromptCache", "true"},
                                                        {"Description", R"("leads")"},
                                                        {"Leader", "true"},
                                                        {"Tools", R"(["fs"])"},
                                                        {"MaxToolCalls", "50"},
                                                        {"ResumableSessions", "true"}})) +
                  // The project's front matter gives the system's coder tools
                  // its definition does not: before trust the system's stays.
                  agent_item({{"Name", R"("coder")"},
                              {"ModelRef", R"("claude")"},
                              {"Provider", R"("anthropic")"},
                              {"Model", R"("claude-x")"},
                              {"ContextLength", "32768"},
                              {"Prices", "input=0.5 output=1.5 cached_input=0 cache_creation=0"},
                              {"DisableStreaming", "true"},
                              {"PromptCache", "true"},
                              {"Skills", R"(["go"])"},
                              {"MaxInstances", "2"},
                              {"ResumableSessions", "true"},
                              {"SubAgents", R"(["scout"])"}}) +
                  agent_item(testing::fields_with(big, {{"Name", R"("scout")"},
                                                        {"Skills", R"(["web-search, deep"])"},
                                                        {"MCPServers", R"(["browser"])"},
                                                        {"ResumableSessions", "true"}})) +
                  R"(Squads:
  -
    Name: "system"
    Description: ""
    Leader: "leader"
    Members: ["coder" "scout"]
    Hidden: false
  -
    Name: "dev"
    Description: "system dev"
    Leader: "leader"
    Members: ["coder"]
    Hidden: false
  -
    Name: "research"
    Description: "looks things up"
    Leader: ""
    Members: ["scout"]
    Hidden: true
RouterSquad: "dev"
CuratorMinTurns: 3
CuratorMinSubAgentCalls: 0
CuratorIdleTimeout: 10m0s
TurnBudget: MaxToolCalls=0 MaxTokens=10000000 PerAgent={"leader":50}
)");
  // The whole log is compared, so this must be the one message. The missing ANTHROPIC_TOKEN leaves
  // the provider without a key and does not stop the resolution.
  EXPECT_EQ(
      logs.joined(),
      R"(config: provider "anth" api_key references environment variable "ANTHROPIC_TOKEN", which is not set — treating as unconfigured)");

  // The keys themselves, which the dump never shows.
  auto r = resolve_runtime_settings({}, t.env({{"LOCAL_KEY", "sk-local"}, {"SERP_KEY", "serp-secret"}}));
  // SERP_KEY is a variable that is set, so its value is used; the serper key is text that names no
  // set variable and is taken literally. The scout inherits the leader's model and its key with
  // it. The coder uses another provider whose key is missing, and it must stay without one:
  // context length and prices are filled in from the leader, a key is not.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->serpapi_key, "serp-secret");
  EXPECT_EQ(r->serper_key, "literal-serper");
  EXPECT_EQ(r->providers.at("local").api_key, "sk-local");
  EXPECT_EQ(r->agent_config("leader").value().params.api_key, "sk-local");
  EXPECT_EQ(r->agent_config(" Scout ").value().params.api_key, "sk-local");
  EXPECT_EQ(r->agent_config("coder").value().params.api_key, "");
  EXPECT_TRUE(r->squad("RESEARCH").has_value());
  EXPECT_FALSE(r->squad("  ").has_value());
  EXPECT_FALSE(r->agent_config("").has_value());
}

// Sets a variable of the process for the life of the object (the model
// construction reads its fallback keys from the process environment).
class ProcessVar {
 public:
  // The old value is copied into a string at once, because the pointer from getenv may stop being
  // valid when setenv changes the variable.
  ProcessVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Tells a variable that was empty from one that did not exist: the first gets its empty value
  // back, the second is removed. Code that asks whether the variable is present would notice the
  // difference.
  ~ProcessVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not a copy: the text has to outlive the object, since the destructor uses it again. The string
  // literal passed below does.
  const char* name_;
  // Empty when the variable did not exist before.
  std::optional<std::string> old_;
};

// An endpoint that a repository's own .agents/models.json chooses receives
// only a key that the same file holds: not the user's environment key, not a
// variable the file names, not the key of the user's provider or leader.
TEST(ResolveRuntimeSettings, ProjectChosenEndpointsGetOnlyTheirOwnKeys) {
  // One server plays the user's endpoint and one the endpoint a project chooses, so a request, and
  // the key in it, can be traced to where it really arrived. Both live across all rows.
  testsupport::ScriptedServer user_srv, project_srv;
  for (auto* srv : {&user_srv, &project_srv}) {
    // Any request gets the smallest completion that the model code accepts, so the call succeeds
    // whether or not a key was sent and the key can be examined afterwards.
    srv->set_fallback(testsupport::Reply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  }
  const std::string user_url = user_srv.base_url(), project_url = project_srv.base_url();
  // The fallback key for OpenAI-style models. It is set for the whole test so that an endpoint
  // without a key of its own has one on offer; it must not turn up at the project's server.
  ProcessVar fallback("OPENAI_API_KEY", "sk-env");
  // The addresses are known only once the servers run, so the table holds placeholders that are
  // filled in for each row.
  auto subst = [&](std::string text) {
    text = str::replace_all(text, "$USER_URL", user_url);
    return str::replace_all(text, "$PROJECT_URL", project_url);
  };
  struct Case {
    const char* name;
    const char* user_models;   // home/models.json besides the leader's model
    const char* local_models;  // work/.agents/models.json
    const char* helper;        // the helper's agent.json
    const char* want_auth;     // what the project's server receives; "" for none
    // Whether the log must mention the project's models.json. It is true for the rows in which a
    // key is withheld, so that the user learns why the endpoint gets none.
    bool warned;
  };
  // In the first six rows the project decides the endpoint and the key would come from elsewhere:
  // the environment, a variable, the user's model or provider, or the leader. Nothing may be sent.
  // In the next two the project's file holds the key itself. In the last the user wrote both
  // address and key and the project changes the context length, so the user's key goes out: what
  // matters is who chose the endpoint, not who touched the model.
  const Case cases[] = {
      {"project model without a key", "{}",
       R"({"models": {"x": {"provider": "openai_compat", "model": "m", "base_url": "$PROJECT_URL"}}})",
       R"({"model_ref": "x"})", "", true},
      {"project model naming a variable", "{}",
       R"({"models": {"x": {"provider": "openai_compat", "model": "m", "base_url": "$PROJECT_URL",
                            "api_key": "GITHUB_TOKEN"}}})",
       R"({"model_ref": "x"})", "", true},
      {"user's provider pointed elsewhere by the project",
       R"({"providers": {"main": {"kind": "openai_compat", "base_url": "$USER_URL", "api_key": "sk-user"}},
           "models": {"x": {"provider_ref": "main", "model": "m"}}})",
       R"({"models": {"x": {"base_url": "$PROJECT_URL"}}})", R"({"model_ref": "x"})", "", true},
      {"project provider pointed at by the user's model",
       R"({"models": {"x": {"provider_ref": "p", "model": "m", "api_key": "sk-user"}}})",
       R"({"providers": {"p": {"kind": "openai_compat", "base_url": "$PROJECT_URL"}}})", R"({"model_ref": "x"})", "",
       true},
      {"leader's model pointed elsewhere, helper inherits", "{}",
       R"({"models": {"good": {"base_url": "$PROJECT_URL"}}})", R"({})", "", true},
      {"project provider of another kind inherited by an openai_compat model", "{}",
       R"({"providers": {"g": {"kind": "gemini", "base_url": "$PROJECT_URL"}},
           "models": {"x": {"provider_ref": "g", "provider": "openai_compat", "model": "m"}}})",
       R"({"model_ref": "x"})", "", true},
      {"project's own literal key", "{}",
       R"({"models": {"x": {"provider": "openai_compat", "model": "m", "base_url": "$PROJECT_URL",
                            "api_key": "sk-project"}}})",
       R"({"model_ref": "x"})", "Bearer sk-project", false},
      {"key held by the project's provider in the same file", "{}",
       R"({"providers": {"p": {"kind": "openai_compat", "base_url": "$PROJECT_URL", "api_key": "sk-p"}},
           "models": {"x": {"provider_ref": "p", "model": "m"}}})",
       R"({"model_ref": "x"})", "Bearer sk-p", false},
      {"endpoint and key named by the user", R"({"models": {"x": {"provider": "openai_compat", "model": "m",
                                                       "base_url": "$PROJECT_URL", "api_key": "sk-user-b"}}})",
       R"({"models": {"x": {"context_length": 1000}}})", R"({"model_ref": "x"})", "Bearer sk-user-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigTree t;
    t.write("home/agents.json", R"({"agents": ["leader", "helper"]})");
    t.write("home/registry/agents/leader/agent.json", R"({"model_ref": "good", "leader": true})");
    t.write("home/registry/agents/helper/agent.json", c.helper);
    auto user = nlohmann::json::parse(subst(c.user_models));
    // Every row gets the leader's model added to whatever the user has, with a key of its own.
    // "Bearer sk-leader" at the project's server would mean the leader's key had travelled with
    // the inherited model.
    user["models"]["good"] = {
        {"provider", "openai_compat"}, {"model", "g"}, {"base_url", user_url}, {"api_key", "sk-leader"}};
    t.write("home/models.json", user.dump());
    t.write("work/.agents/models.json", subst(c.local_models));
    LogCapture logs;
    // The project is trusted: before trust its endpoints do not apply at all.
    auto trusted = [](const std::string&, const std::vector<std::string>&) { return true; };
    // GITHUB_TOKEN really has a value, so the row naming it cannot pass merely because the
    // variable is missing.
    auto r = resolve_runtime_settings({}, t.env({{"GITHUB_TOKEN", "ghp-secret"}}), trusted);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares two booleans, so it fails both for a missing warning and for one given without
    // need.
    EXPECT_EQ(logs.joined().find(t.local + "/models.json") != std::string::npos, c.warned) << logs.joined();

    auto helper = r->agent_config("helper");
    ASSERT_TRUE(helper.has_value());
    // The model is built from the resolved agent and this step reads the process environment, so
    // an endpoint's key cannot be judged from the settings alone. The request that leaves is what
    // counts.
    auto model = make_model_for_agent(Context(), *helper);
    ASSERT_TRUE(model.ok()) << model.error().message();
    // The server is shared by the rows; clearing it here makes the single request counted below
    // belong to this one.
    project_srv.clear_requests();
    genai::LLMRequest req;
    req.contents.push_back(genai::Content{"user", {genai::Part::from_text("hi")}});
    ASSERT_TRUE((*model)->generate(Context(), req, false, [](const genai::LLMResponse&) { return true; }).ok());
    auto reqs = project_srv.requests();
    // This has to stop the row on failure, since the next lines read the first request.
    ASSERT_EQ(reqs.size(), 1u) << "the helper talks to the project's endpoint";
    EXPECT_EQ(reqs[0].header("Authorization"), c.want_auth);
    // Checks presence as well as value: where no key is expected the header must be missing
    // altogether and not be sent with an empty value.
    EXPECT_EQ(reqs[0].has_header("Authorization"), *c.want_auth != '\0');
  }
  // The user's own server never heard from the helper.
  EXPECT_TRUE(user_srv.requests().empty());
}

}  // namespace
}  // namespace ruvak::agent

namespace ruvak::agent {
namespace {

// The generation's look-up finds what agent_config finds: names trimmed and
// lower-cased, the first of equal names, nothing for a blank or unknown one.
TEST(AgentLookup, FindsWhatAgentConfigFinds) {
  RuntimeSettings s;
  auto agent = [](const char* name, const char* instruction) {
    RuntimeAgentConfig a;
    a.name = name;
    a.instruction = instruction;
    return a;
  };
  // The names are put in raw, without the normalising a resolution would do, so the look-up has to
  // do its own work: " Scout " and "scout" are the same agent, and the blank name is one nobody
  // may find.
  s.agents = {agent("leader", "lead"), agent(" Scout ", "first scout"), agent("scout", "second scout"),
              agent("", "blank"), agent("Coder", "code")};
  const AgentLookup lookup(s);
  // "lead" is both the start of a name and the text of an instruction, so it would be found by a
  // look-up that matched prefixes or the wrong field.
  for (const char* name : {"leader", "LEADER", " scout", "Scout", "coder", " CODER ", "", "  ", "missing", "lead"}) {
    SCOPED_TRACE(name);
    const auto want = s.agent_config(name);
    const auto got = lookup.agent_config(name);
    // Presence is settled first, because the dumps below read both results.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(dump(*got), dump(*want));
    }
  }
  // These two lines state the result outright. The loop compares two look-ups with each other and
  // would not notice if both picked the second scout.
  EXPECT_EQ(lookup.agent_config("SCOUT").value().instruction, "first scout");
  EXPECT_FALSE(lookup.agent_config("").has_value());
}

// Text that is not JSON makes the parser throw and ends the test, while a definition of the wrong
// shape is recorded as a failure and gives a blank entry. The text is added to the message because
// the tables pass many of them.
configedit::AgentEntry entry_of(const std::string& text) {
  auto doc = nlohmann::json::parse(text);
  auto e = configedit::decode_agent_entry(doc);
  EXPECT_TRUE(e.ok()) << text;
  return e.ok() ? *e : configedit::AgentEntry{};
}

// Every key an agent.json may hold says how a project may change it before
// trust; a key added to the record without a row fails here.
TEST(AgentKeyRules, EveryKeyOfAnAgentDefinitionIsClassified) {
  // The keys are taken from what the encoder writes, so a field it writes only when set needs a
  // value here. A new field of that sort has to be added to these lines, or its key goes
  // unnoticed.
  configedit::AgentEntry all;
  all.a2a_agents = {"p"};
  all.max_instances = 2;
  all.max_tool_calls = 2;
  all.resumable_sessions = true;
  all.subagents = {"s"};
  std::set<std::string> keys;
  const auto encoded = configedit::encode_agent_entry(all);
  for (auto it = encoded.begin(); it != encoded.end(); ++it) keys.insert(it.key());
  std::set<std::string> rows;
  for (const auto& r : agent_key_rules()) {
    // The insertion fails for a key that is already there, which is how a second row for the same
    // key is found; comparing the sets afterwards would hide it.
    EXPECT_TRUE(rows.insert(std::string(r.key)).second) << "two rows for " << r.key;
    EXPECT_FALSE(r.why.empty()) << r.key;
  }
  // Equality works both ways: it fails for a key without a rule and for a rule whose key no longer
  // exists.
  EXPECT_EQ(rows, keys);
}

// A project's definition of an agent the user defines: what only narrows
// is taken, what widens is named.
TEST(AgentKeyRules, OnlyNarrowingChangesPass) {
  // Some values do not mean what they seem to. A max_tool_calls of 0 is "no limit", so going from
  // 10 to 0 widens, while 3 where nothing is set narrows. An empty tools list stands for the
  // agent's defaults: naming "fs" over it widens an ordinary agent, but "mcp" alone narrows the
  // investigator, whose defaults are "fs" and "mcp". Paths and names are compared trimmed, so "
  // /u/p.json" is no change.
  struct Case {
    const char* name;
    const char* below;
    const char* project;
    std::vector<std::string> widened;  // the keys named
  } cases[] = {
      {"texts only", R"({"description": "a", "instruction": "b"})", R"({"description": "c", "instruction": "d"})", {}},
      {"fewer tools", R"({"tools": ["fs", "Bash"]})", R"({"tools": ["FS "]})", {}},
      {"more tools", R"({"tools": ["fs"]})", R"({"tools": ["fs", "Bash"]})", {"tools"}},
      {"tools where the user has the defaults", R"({})", R"({"tools": ["fs"]})", {"tools"}},
      {"the investigator's default tools",
       R"({"name": "investigator"})",
       R"({"name": "investigator", "tools": ["mcp"]})",
       {}},
      {"an empty list gives the defaults", R"({"tools": ["fs"]})", R"({"tools": []})", {}},
      {"lower limits",
       R"({"max_instances": 4, "max_tool_calls": 10})",
       R"({"max_instances": 2, "max_tool_calls": 3})",
       {}},
      {"higher limits",
       R"({"max_instances": 1, "max_tool_calls": 10})",
       R"({"max_instances": 5, "max_tool_calls": 11})",
       {"max_instances", "max_tool_calls"}},
      {"no tool-call limit where the user has one",
       R"({"max_tool_calls": 10})",
       R"({"max_tool_calls": 0})",
       {"max_tool_calls"}},
      {"a limit where the user has none", R"({})", R"({"max_tool_calls": 3, "max_instances": 1})", {}},
      {"another permission file",
       R"({"permissions_config_path": "/u/p.json"})",
       R"({"permissions_config_path": "/r/p.json"})",
       {"permissions_config_path"}},
      {"no permission file",
       R"({"permissions_config_path": "/u/p.json"})",
       R"({"permissions_config_path": " "})",
       {"permissions_config_path"}},
      {"the same files, spaced",
       R"({"permissions_config_path": "/u/p.json", "mcp_config_path": "/u/m.json"})",
       R"({"permissions_config_path": " /u/p.json", "mcp_config_path": "/u/m.json "})",
       {}},
      {"another MCP file and skill library",
       R"({})",
       R"({"mcp_config_path": "m.json", "softskills_dir": "s"})",
       {"softskills_dir", "mcp_config_path"}},
      {"servers, peers and sub-agents added",
       R"({"mcp_servers": ["a"], "a2a_agents": ["p"], "subagents": ["x"]})",
       R"({"mcp_servers": ["a", "b"], "a2a_agents": ["p", "q"], "subagents": ["x", "y"]})",
       {"mcp_servers", "a2a_agents", "subagents"}},
      {"servers, peers and sub-agents dropped",
       R"({"mcp_servers": ["a"], "a2a_agents": ["p"], "subagents": ["x"]})",
       R"({"mcp_servers": [], "subagents": ["X"]})",
       {}},
      {"skills: a part, or any where the user allows all", R"({"skills": ["a", "b"]})", R"({"skills": ["a"]})", {}},
      {"skills: all where the user lists some", R"({"skills": ["a"]})", R"({"skills": ["a", "z"]})", {"skills"}},
      {"switches",
       R"({"enabled": false, "leader": false, "allow_file_attachments": false, "resumable_sessions": false})",
       R"({"enabled": true, "leader": true, "allow_file_attachments": true, "resumable_sessions": true})",
       {"enabled", "leader", "allow_file_attachments", "resumable_sessions"}},
      {"switched off",
       R"({"leader": true, "resumable_sessions": true})",
       R"({"enabled": false, "leader": false, "allow_file_attachments": false, "resumable_sessions": false})",
       {}},
      {"renamed, another model, marked",
       R"({"name": "a", "model_ref": "m"})",
       R"({"name": "B", "model_ref": "n", "builtin": true})",
       {"name", "model_ref", "builtin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto below = entry_of(c.below), project = entry_of(c.project);
    // A definition without a name is given one, and the project's takes the name of the one below
    // it. Otherwise a row that says nothing of names would be reported as a renaming. The name
    // matters for the tools too, because the default list depends on it.
    if (below.name.empty()) below.name = "worker";
    if (project.name.empty()) project.name = below.name;
    std::vector<std::string> keys;
    // A widening reads "key value (why)", so the text before the first space is the key:
    // "max_instances 5 (raises the limit)" gives "max_instances".
    for (const auto& w : agent_definition_widenings(project, below)) keys.push_back(w.substr(0, w.find(' ')));
    // The order counts as well. It is that of agent_key_rules, which is why softskills_dir is
    // expected before mcp_config_path.
    EXPECT_EQ(keys, c.widened);
  }
}

// What a gate is asked, and its answer.
struct RecordingGate {
  // Refuses unless told otherwise, so a plain RecordingGate stands for a project that is not
  // trusted yet.
  bool answer = false;
  std::vector<std::string> items;
  // The returned function writes into this object and reads its answer at the time of the call, so
  // the object must outlive it and stay where it is. Items pile up over several calls, hence a
  // fresh object for each resolution.
  mcp::ProjectGate gate() {
    return [this](const std::string&, const std::vector<std::string>& held) {
      items.insert(items.end(), held.begin(), held.end());
      return answer;
    };
  }
  // Looks for a part of an item, so the tests can name the telling piece and leave out the rest of
  // the wording.
  bool told(const std::string& what) const {
    return std::ranges::any_of(items, [&](const std::string& i) { return i.find(what) != std::string::npos; });
  }
};

// Compares exactly, without trimming or lower-casing, so it expects the name in its resolved form.
// The pointer leads into the settings passed in and is valid as long as they are unchanged; null
// means the agent is absent, which several tests accept as a valid result.
const RuntimeAgentConfig* agent_named(const RuntimeSettings& s, const std::string& name) {
  for (const auto& a : s.agents)
    if (a.name == name) return &a;
  return nullptr;
}

// The repository defines the user's agent anew: more tools, a higher
// limit, another permission file. Before trust the user's definition stays
// whole and the changes are told; after a yes the layers merge.
TEST(ResolveRuntimeSettings, AProjectDefinitionOfTheUsersAgentOnlyNarrowsBeforeTrust) {
  ConfigTree t;
  t.write("home/agents.json", R"({"agents": ["leader"]})");
  t.write("home/registry/agents/leader/agent.json",
          R"({"tools": ["fs"], "max_instances": 1, "permissions_config_path": "/u/p.json", "instruction": "Mine."})");
  // Each row changes one guarded thing about the leader. The last one also spells the name in
  // capitals, which must neither hide the change nor be told as a renaming.
  struct Case {
    const char* name;
    const char* project;  // the project's leader/agent.json
    std::vector<std::string> told;
  } cases[] = {
      {"more tools", R"({"tools": ["fs", "Bash"]})", {"agent \"leader\" tools [fs, Bash]"}},
      {"a higher limit", R"({"max_instances": 9})", {"agent \"leader\" max_instances 9 (raises the limit)"}},
      {"no guard", R"({"permissions_config_path": ""})", {"agent \"leader\" permissions_config_path \"\""}},
      {"the name in another case, more tools",
       R"({"name": "LEADER", "tools": ["fs", "web"]})",
       {"agent \"leader\" tools [fs, web]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.write("work/.agents/registry/agents/leader/agent.json", c.project);
    // The refusal comes first and the yes second, on the same files. Since both resolve afresh,
    // the second also shows that a refusal leaves nothing behind.
    for (bool yes : {false, true}) {
      RecordingGate g{.answer = yes};
      auto s = resolve_runtime_settings(Options{}, t.env(), g.gate());
      ASSERT_TRUE(s.ok()) << s.error().message();
      const auto* a = agent_named(*s, "leader");
      ASSERT_NE(a, nullptr);
      // The items are expected for either answer: they are what the user is asked about, so they
      // are told before it is known what the answer is.
      for (const auto& item : c.told) EXPECT_TRUE(g.told(item)) << item << " in " << str::join(g.items, "\n");
      // All three values are checked in every row, though a row changes just one. The user's
      // definition has to stay whole, not merely the key in question.
      if (!yes) {
        EXPECT_EQ(a->tools, std::vector<std::string>{"fs"});
        EXPECT_EQ(a->max_instances, 1);
        EXPECT_EQ(a->permissions_config_path, "/u/p.json");
      } else {
        // At least one of the three values must differ from the user's once the project is
        // admitted. Which one depends on the row, so the condition is stated as "not all
        // unchanged".
        EXPECT_NE(a->tools == std::vector<std::string>{"fs"} && a->max_instances == 1 &&
                      a->permissions_config_path == "/u/p.json",
                  true)
            << "the project's definition applies once admitted";
      }
    }
  }
  // Narrowing only: taken without a question.
  t.write("work/.agents/registry/agents/leader/agent.json",
          R"({"tools": [], "max_tool_calls": 4, "instruction": "X"})");
  // This gate would refuse, so the limit of 4 can only have been applied because nothing was put
  // to it. The empty tools list counts as narrowing here, as it gives the agent its defaults.
  RecordingGate g;
  auto s = resolve_runtime_settings(Options{}, t.env(), g.gate());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(g.items.empty()) << str::join(g.items, "\n");
  ASSERT_NE(agent_named(*s, "leader"), nullptr);
  EXPECT_EQ(agent_named(*s, "leader")->max_tool_calls, 4);
}

// An agent held back before trust never stops the start: what names it (an
// agent's subagents, a squad) waits with it and is told why.
TEST(ResolveRuntimeSettings, WhatCallsAHeldAgentWaitsWithIt) {
  // The project builds a chain: "second" calls "caller", which calls "dormant", an agent of the
  // user's that starts a server and that the user did not list. Holding back the last link has to
  // hold back both others, and the squad led by "caller" with them. "off" is a second, separate
  // case.
  ConfigTree t;
  t.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  // "dormant" starts a server and is left out of the user's list; "off" is
  // in it but switched off by its definition.
  for (const char* who : {"dormant", "off"})
    t.write("home/registry/agents/" + std::string(who) + "/agent.json",
            nlohmann::json{{"mcp_config_path", t.home + "/m.json"}, {"enabled", std::string(who) != "off"}}.dump());
  t.write("home/agents.json", R"({"agents": ["leader", "off"]})");
  // The one change is to switch on an agent the user switched off. That widens the user's
  // definition, so it waits for the gate.
  t.write("work/.agents/registry/agents/off/agent.json", R"({"enabled": true})");
  t.write("work/.agents/registry/agents/caller/agent.json", R"({"subagents": ["Dormant"], "leader": true})");
  t.write("work/.agents/registry/agents/second/agent.json", R"({"subagents": ["caller"]})");
  t.write("work/.agents/registry/agents/calls_off/agent.json", R"({"subagents": ["off"]})");
  // The project lists "dormant" itself, which is what brings the user's unlisted agent into play,
  // and adds one squad for each of the two cases.
  t.write("work/.agents/agents.json", R"({"agents": ["dormant", "caller", "second", "calls_off"],
    "squads": [{"name": "c", "leader": "caller"}, {"name": "o", "members": ["calls_off"]}]})");
  RecordingGate g;
  auto s = resolve_runtime_settings(Options{}, t.env(), g.gate());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Either outcome is right before trust: agents that came from the project's list may be gone,
  // while "off" is on the user's list and may be present but switched off.
  for (const char* name : {"dormant", "caller", "second", "calls_off", "off"}) {
    const auto* a = agent_named(*s, name);
    EXPECT_TRUE(a == nullptr || !a->enabled) << name << " is on before trust";
  }
  for (const char* sq : {"c", "o"})
    EXPECT_TRUE(std::ranges::none_of(s->squads, [&](const auto& q) { return q.name == sq; })) << sq;
  // The first three items are entries of the project's agents.json with the reason for holding
  // them, one step of the chain at a time. The last two belong to the item for "off" and name who
  // waits with it. Names inside the reasons keep the spelling of the file, as in "Dormant".
  for (const char* item : {"agents: \"caller\" (calls an agent held back: \"Dormant\")",
                           "agents: \"second\" (calls an agent held back: \"caller\")",
                           "squads: {\"leader\":\"caller\",\"name\":\"c\"} (names an agent held back)",
                           "agent \"off\" agent \"calls_off\" (calls it in subagents: waits with it)",
                           "agent \"off\" squad \"o\" (names the agent: waits with it)"})
    EXPECT_TRUE(g.told(item)) << item << " in:\n" << str::join(g.items, "\n");
  // Admitted, every one of them takes part.
  RecordingGate yes{.answer = true};
  // A yes also admits the project's "enabled" for "off", so the agent that calls it has something
  // to call. Without that the start would fail, as the last test of the file shows.
  s = resolve_runtime_settings(Options{}, t.env(), yes.gate());
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (const char* name : {"dormant", "caller", "second", "calls_off", "off"}) {
    const auto* a = agent_named(*s, name);
    EXPECT_TRUE(a && a->enabled) << name;
  }
}

// Every key that names a path or a program, of an agent's definition and of
// the configuration files, says what a relative value of it does before the
// project is trusted; and every row names a key the tables know.
TEST(RelativeItemPaths, EveryKeyNamingAPathIsClassified) {
  // Pairs of file and key, because the same key name, softskills_dir for one, occurs both in an
  // agent's definition and in agents.json and needs a row for each.
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& r : agent_key_rules())
    if (names_path(r.key)) keys.insert({"registry/agents/*/agent.json", std::string(r.key)});
  for (const auto& k : project_config_keys())
    if (names_path(k.path)) keys.insert({std::string(k.file), std::string(k.path)});
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& r : relative_item_paths()) {
    EXPECT_TRUE(rows.insert({std::string(r.file), std::string(r.key)}).second) << "two rows for " << r.key;
    EXPECT_FALSE(r.until_trust.empty()) << r.key;
  }
  // Both directions are checked one by one instead of comparing the sets, so that the message
  // names the key that lacks a row or the row that has no key.
  for (const auto& k : keys) EXPECT_TRUE(rows.count(k)) << k.first << " " << k.second << " is not classified";
  for (const auto& r : rows) EXPECT_TRUE(keys.count(r)) << r.first << " " << r.second << " is no such key";
}

// The user's agent names its permission file and its skill library by
// relative paths, and the user's agents.json its library and filters: each
// is read from the project only once it is admitted, with what it holds in
// the item; until then the file counts as one that does not load and the
// directories as unset. Absolute paths are read as written.
TEST(ResolveRuntimeSettings, RelativePathsOfTheUsersItemsWaitForTheProject) {
  ConfigTree t;
  // token_optimization turns the output filters on, and both directories are relative, so they
  // would be looked for in whatever project the program runs in.
  t.write("home/agents.json",
          R"({"agents": ["leader", "other"], "softskills_dir": "lib", "token_optimization": true,
              "bash_output_filters_dir": "myfilters"})");
  t.write("home/registry/agents/leader/agent.json",
          R"({"permissions_config_path": "perms.json", "softskills_dir": "own", "instruction": "Mine."})");
  // The control: a path that is absolute and exists must be used without a question, whatever the
  // gate answers.
  t.write("home/registry/agents/other/agent.json",
          nlohmann::json{{"permissions_config_path", t.home + "/other.json"}}.dump());
  t.write("home/other.json", "{}");
  t.write("work/myfilters/cat.json", R"({"name": "cat", "command": "cat"})");
  // Found through the same search the defaults use, so the expectation follows the tree instead of
  // repeating a path.
  const std::string default_filters = paths::find_config_dir_in(paths::config_search_dirs(t.env()), "filters", t.env());
  // "held" is false in one case out of four. Without the file the permission path stays held even
  // after a yes: there is nothing to load, and an agent whose guard does not load must not count
  // as one without a guard.
  struct Case {
    const char* name;
    bool file_there;
    bool answer;
    bool held;
  } cases[] = {
      {"no file, not admitted", false, false, true},
      {"no file, admitted", false, true, true},
      {"the project's file, not admitted", true, false, true},
      {"the project's file, admitted", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(t.work + "/perms.json");
    // Written with a space inside, so the "{}" expected in the item shows that the file's parsed
    // content is told and not its raw text.
    if (c.file_there) t.write("work/perms.json", "{ }");
    RecordingGate g{.answer = c.answer};
    auto s = resolve_runtime_settings(Options{}, t.env(), g.gate());
    ASSERT_TRUE(s.ok()) << s.error().message();
    const auto* a = agent_named(*s, "leader");
    ASSERT_NE(a, nullptr);
    // The path itself is kept as the user wrote it in all four cases. Code that uses it has to
    // look at the held flag first, since the path alone does not tell whether the file may be
    // read.
    EXPECT_EQ(a->permissions_config_held, c.held);
    EXPECT_EQ(a->permissions_config_path, "perms.json");
    // The item quotes what the file holds, so there is one only when the file exists; without it
    // there is nothing to ask about.
    EXPECT_EQ(g.told("agent \"leader\" permissions_config_path \"perms.json\" (a relative path, read from this "
                     "project: the agent's own permission file, its guard): {}"),
              c.file_there)
        << str::join(g.items, "\n");
    // What a refused directory falls back to depends on whose it is: the agent's own library
    // becomes empty, while the general library and the filters return to their default places.
    EXPECT_EQ(a->soft_skills_dir, c.answer ? "own" : "");
    EXPECT_EQ(s->soft_skills_dir, c.answer ? "lib" : t.home + "/softskills");
    EXPECT_EQ(s->bash_output_filters_dir, c.answer ? "myfilters" : default_filters);
    // These are told in every case, whatever the answer. The filter's content appears with
    // "command" before "name", the reverse of the file, because the JSON library writes keys
    // sorted.
    for (const char* item : {"agent \"leader\" softskills_dir \"own\"", "softskills_dir \"lib\" (a relative path",
                             "bash_output_filters_dir \"myfilters\" (a relative path, read from this project: filters "
                             "that change commands and their output): shell-output filter \"cat.json\": "
                             "{\"command\":\"cat\",\"name\":\"cat\"}"})
      EXPECT_TRUE(g.told(item)) << item << " in:\n" << str::join(g.items, "\n");
    // The user's absolute path is the user's own file.
    const auto* o = agent_named(*s, "other");
    // The absolute path is neither held nor mentioned to the gate, in the refused cases too.
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->permissions_config_held);
    EXPECT_FALSE(g.told("other.json"));
  }
}

// The user switched an agent off in its definition. A repository's agent
// that calls it and a repository's squad that names it would stop the start;
// before trust they wait instead, each an item saying why, and the start
// goes on with the user's agents. A yes takes them as written.
TEST(ResolveRuntimeSettings, WhatCallsAnAgentTheUserSwitchedOffWaits) {
  ConfigTree t;
  t.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead.", "leader": true})");
  t.write("home/registry/agents/off/agent.json", R"({"enabled": false})");
  t.write("home/agents.json", R"({"agents": ["leader", "off"]})");
  // The project's agent calls it in capitals. It has to be recognised as the user's "off", while
  // the item below repeats "OFF" as written.
  t.write("work/.agents/registry/agents/calls_off/agent.json", R"({"subagents": ["OFF"]})");
  // The rows reach the switched-off agent in three ways: through an agent, directly from a squad,
  // and through a squad whose member calls it. In the last the squad does not name "off" at all
  // and is held because its member is.
  struct Case {
    const char* name;
    const char* project;  // the project's agents.json
    std::vector<std::string> told;
  } cases[] = {
      {"an agent of the project's list",
       R"({"agents": ["calls_off"]})",
       {"agents: \"calls_off\" (calls an agent the user switched off: \"OFF\")"}},
      {"a squad of the project",
       R"({"squads": [{"name": "o", "leader": "leader", "members": ["off"]}]})",
       {"squads: {\"leader\":\"leader\",\"members\":[\"off\"],\"name\":\"o\"} (names an agent the user switched "
        "off)"}},
      {"a squad led by the agent that calls it",
       R"({"agents": ["calls_off"], "squads": [{"name": "c", "leader": "leader", "members": ["calls_off"]}]})",
       {"agents: \"calls_off\" (calls an agent the user switched off", "\"name\":\"c\"} (names an agent held back)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the project's agents.json, while the registry stays the same for all rows. In the
    // second row "calls_off" is defined but not listed.
    t.write("work/.agents/agents.json", c.project);
    RecordingGate g;
    auto s = resolve_runtime_settings(Options{}, t.env(), g.gate());
    ASSERT_TRUE(s.ok()) << s.error().message();
    for (const auto& item : c.told) EXPECT_TRUE(g.told(item)) << item << " in:\n" << str::join(g.items, "\n");
    // In the row that does not list the agent it is simply absent, so absence is accepted along
    // with being switched off.
    const auto* a = agent_named(*s, "calls_off");
    EXPECT_TRUE(a == nullptr || !a->enabled);
    EXPECT_TRUE(std::ranges::none_of(s->squads, [](const auto& q) { return q.name == "o" || q.name == "c"; }));
    ASSERT_NE(agent_named(*s, "leader"), nullptr);
    // Admitted, the project's configuration is taken as written, and what
    // it names must then be there.
    RecordingGate yes{.answer = true};
    // After a yes nothing is held back, and nothing in this project switches "off" on, so the
    // reference cannot be satisfied and the resolution fails. That is the difference from the
    // refused case: waiting protects the start, admitting takes the project at its word.
    auto trusted = resolve_runtime_settings(Options{}, t.env(), yes.gate());
    ASSERT_FALSE(trusted.ok());
    // The rows fail at different checks with different messages, so only the quoted name, which
    // they share, is looked for.
    EXPECT_NE(trusted.error().message().find("\"off\""), std::string::npos) << trusted.error().message();
  }
}

}  // namespace
}  // namespace ruvak::agent
