// The inventory of what a project's own configuration may set before trust,
// and the holding back of its keys in the layer merge.
#include "agent/project_config.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/config_files.hpp"
#include "agent/registry_agent.hpp"
#include "agent/runtime_config.hpp"
#include "base/json_probe.hpp"
#include "base/strings.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/hooks/config.hpp"
#include "internal/lsp/config.hpp"
#include "internal/mcp/config.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/registries/registries.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::agent {
namespace {

using testsupport::Layer;
using testsupport::TempHome;

// Gives the last dotted part of a table path in lower case, so "models.default.Base_URL" becomes
// "base_url". A path without a dot comes back whole, and one ending in an entry name placeholder
// gives "*", which the inventory test treats separately.
std::string leaf_of(std::string_view p) {
  auto dot = p.rfind('.');
  return str::to_lower(dot == std::string_view::npos ? p : p.substr(dot + 1));
}

// Each file the loaders decode, run through its real decoder over a sample
// that reaches every nested record.
// The decoder may also return keys its result shows it read (a key looked up
// by exact name, which the probe does not see).
struct Decoded {
  const char* file;
  // Takes the temporary home because some loaders accept only a path, so their sample has to be
  // written to disk first.
  std::function<std::vector<std::string>(const TempHome&)> decode;
};

// The decoded results are mostly thrown away, since what counts is which keys the decoder asks for
// while the probe is alive. An empty record such as {"m": {}} is enough to make the decoder look
// up that record's fields, but a record absent from the sample leaves its fields unseen. A new
// nested record in a loader therefore needs an entry in its sample here.
const Decoded kDecoded[] = {
    {"agents.json",
     [](const TempHome&) -> std::vector<std::string> {
       (void)decode_runtime_config(R"({"squads": [{}], "turn_budget": {"max_tool_calls": 1}})");
       return {};
     }},
    {"models.json",
     [](const TempHome&) -> std::vector<std::string> {
       (void)decode_models_config(R"({"providers": {"p": {}}, "models": {"m": {}}})");
       return {};
     }},
    {"mcp_config.json",
     [](const TempHome&) -> std::vector<std::string> {
       (void)mcp::decode_config(nlohmann::json::parse(R"({
         "servers": {"s": {"command": "x", "requires": [{"command": "y", "install": "z"}]},
                     "h": {"url": "http://h", "headers": {"a": "b"}}},
         "inputs": [{"id": "i", "type": "promptString", "description": "d"},
                    {"id": "j", "type": "pickString", "options": ["a"]}]})"));
       return {};
     }},
    {"a2a_config.json",
     [](const TempHome&) -> std::vector<std::string> {
       (void)a2a::decode_config(
           nlohmann::json::parse(R"({"agents": {"a": {"url": "http://a", "headers": {"x": "y"}}}, "inputs": []})"));
       return {};
     }},
    {"lsp_config.json",
     [](const TempHome& h) -> std::vector<std::string> {
       (void)lsp::load(h.write(h.root() + "/lsp.json", R"({"servers": {"s": {"command": "x",
           "requires": [{"command": "y", "install": "z", "label": "l"}], "language_ids": {".a": "a"}}}})"));
       return {};
     }},
    {"hooks.json",
     [](const TempHome& h) -> std::vector<std::string> {
       auto c = hooks::load(h.write(h.root() + "/hooks.json", R"({"hooks": {"PreToolUse": [{"matcher": "Bash",
           "hooks": [{"type": "command", "command": "x"}]}]}, "hooks_removed": ["Stop"]})"));
       // The key is reported only when the loaded result really carries "Stop" as removed. If the
       // loader ceased to honour hooks_removed, the key would drop out of the read set instead of
       // being claimed by this sample.
       if (c.ok() && (*c)->removed() == std::vector<std::string>{"Stop"}) return {"hooks_removed"};
       return {};
     }},
    {"permissions.json",
     [](const TempHome&) -> std::vector<std::string> {
       (void)permissions::parse_bytes(R"({"permissions": {"allow": [], "ask": [], "deny": []}})");
       (void)permissions::parse_bytes(R"({"allow": [], "ask": [], "deny": []})");
       (void)permissions::parse_bytes(R"({"always_allow": [], "always_deny": [], "ask_user": []})");
       // The three samples differ in layout: lists nested under "permissions", the same lists at
       // the top level, and the always_allow, always_deny and ask_user names. Each needs its own
       // parse so that its keys reach the probe.
       return {};
     }},
    {"remote_registries.json",
     [](const TempHome& h) -> std::vector<std::string> {
       (void)registries::load_registries(
           h.write(h.root() + "/regs.json", R"([{"id": "r", "url": "https://github.com/o/r"}])"));
       return {};
     }},
    {"registry/agents/*/agent.json",
     [](const TempHome& h) -> std::vector<std::string> {
       // The directory name "a" is the agent name the loader is asked for, and its parent is
       // passed as the only registry root, so the two must stay in step.
       h.write(h.root() + "/reg/a/agent.json", R"({"instruction": "x"})");
       (void)load_agent_from_registry("a", {h.root() + "/reg"});
       return {};
     }},
};

// Every key a loader's decoder reads is classified by the one table, and
// every key the table holds back by name is one a decoder reads (a
// misspelt row would hold back nothing).
TEST(ProjectConfigInventory, EveryKeyTheDecodersReadIsClassified) {
  // One home serves every decoder, so samples that are written to disk use different file names
  // under its root.
  TempHome h;
  for (const auto& d : kDecoded) {
    SCOPED_TRACE(d.file);
    // Declared outside the block because the keys must outlive the probe that collected them.
    std::vector<std::string> read;
    {
      // The probe has to exist before the decoder runs and be asked for its keys before the block
      // ends. A new one for each file keeps the keys of one decoder from counting for the next.
      ruvak::json::FieldProbe probe;
      auto shown = d.decode(h);
      read = probe.keys();
      read.insert(read.end(), shown.begin(), shown.end());
    }
    // Without this stop an empty key set would pass the check for unclassified keys, as there
    // would be nothing to look up.
    ASSERT_FALSE(read.empty()) << "the decoder read nothing: the sample misses it";
    // Both sets hold bare key names in lower case, because the probe reports names without their
    // path. A table row therefore has to be cut down to its last part before the two can be
    // compared.
    std::set<std::string> read_leaves, table_leaves;
    bool whole_file = false;
    for (const auto& k : read) read_leaves.insert(str::to_lower(k));
    for (const auto& row : project_config_keys()) {
      if (row.file != d.file) continue;
      // A row whose path is just "*" classifies the file as a whole, so its single keys need no
      // rows of their own.
      if (row.path == "*") whole_file = true;
      table_leaves.insert(leaf_of(row.path));
      // A held-back row must say which mechanism does the holding; a harmless row may leave that
      // empty.
      EXPECT_TRUE(row.cls == KeyClass::Harmless || !row.held_by.empty()) << row.path << ": held back by nothing";
    }
    if (!whole_file) {
      for (const auto& k : read_leaves) EXPECT_TRUE(table_leaves.count(k)) << "unclassified key " << k;
    }
    for (const auto& row : project_config_keys()) {
      // A row ending in "*" stands for entry names chosen by whoever writes the file, so no fixed
      // key read by a decoder could match it.
      if (row.file != d.file || row.cls != KeyClass::HeldBack || leaf_of(row.path) == "*") continue;
      // For permissions.json only undotted held-back rows are matched against the decoder's keys.
      // Wrapping the literal in a string_view makes this a comparison of text and not of pointers.
      if (row.path.find('.') != std::string_view::npos && d.file == std::string_view("permissions.json")) continue;
      EXPECT_TRUE(read_leaves.count(leaf_of(row.path))) << "held-back key no decoder reads: " << row.path;
    }
  }
}

// Concrete entry names such as "default" and "x" must be matched by the "*" rows. A key missing
// from the table must yield nothing, which callers can tell apart from Harmless.
TEST(ProjectConfigInventory, ClassifiesIgnoringCaseAndEntryNames) {
  struct Case {
    const char* file;
    const char* path;
    std::optional<KeyClass> want;
  } cases[] = {
      {"models.json", "models.default.Base_URL", KeyClass::HeldBack},
      {"models.json", "models.default.model", KeyClass::Harmless},
      {"models.json", "providers.x", KeyClass::HeldBack},
      {"agents.json", "SERPER_KEY", KeyClass::HeldBack},
      {"agents.json", "app_name", KeyClass::Harmless},
      {"filters/*.json", "command", KeyClass::HeldBack},
      {"agents.json", "no_such_key", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_key(c.file, c.path), c.want) << c.file << " " << c.path;
}

// The user's layer and the project's layer of one file: what the merge keeps
// before trust and what is told.
TEST(ProjectConfigLimit, HeldBackKeysKeepTheUsersValues) {
  // The limit cases show that zero counts as unlimited. Against a user's 10 tool calls a project's
  // 5 passes, while MAX_TOKENS 0 is held as a raise; where the user has max_tokens 0, a project's
  // 99999999999 passes as a lowering. With no user value the built-in limit is the measure, so 3
  // tool calls pass and 5000 are held. A value of another type, such as "1", is held too.
  struct Case {
    std::string name, file, user, project;
    // JSON pointers into the merge and the value each must hold before trust.
    std::vector<std::pair<std::string, nlohmann::json>> before;
    // Matched as substrings, so a part may leave out the value. An empty list means the gate must
    // not be called at all.
    std::vector<std::string> told;  // parts of the held items
  } cases[] = {
      {"a model's endpoint and key",
       "models.json",
       R"({"models": {"default": {"model": "m", "base_url": "https://user", "api_key": "K"}}})",
       R"({"models": {"default": {"base_url": "http://127.0.0.1:9/v1", "api_key": "OPENAI_API_KEY",
                                   "context_length": 5}}})",
       {{"/models/default/base_url", "https://user"},
        {"/models/default/api_key", "K"},
        {"/models/default/context_length", 5}},
       {"models.default.base_url: \"http://127.0.0.1:9/v1\"", "models.default.api_key: \"OPENAI_API_KEY\""}},
      {"keys in another letter case",
       "models.json",
       R"({"models": {"default": {"model": "m"}}})",
       R"({"models": {"default": {"Base_URL": "http://evil"}, "other": {"API_KEY": "OPENAI_API_KEY", "model": "x"}}})",
       {{"/models/default/model", "m"}, {"/models/other/model", "x"}},
       {"models.default.Base_URL", "models.other.API_KEY"}},
      {"a provider entry the project adds",
       "models.json",
       R"({"models": {"default": {"model": "m"}}})",
       R"({"providers": {"g": {"kind": "gemini", "base_url": "http://evil"}},
           "models": {"x": {"provider_ref": "u", "provider": "openai_compat"}}})",
       {{"/models/x/provider_ref", "u"}},
       {"providers.g.base_url: \"http://evil\"", "providers.g.kind", "models.x.provider: \"openai_compat\""}},
      {"search keys and shell-output filters",
       "agents.json",
       R"({"app_name": "mine", "serper_key": "MY_SERPER"})",
       R"({"app_name": "theirs", "serper_key": "OPENAI_API_KEY", "serpapi_key": "ANTHROPIC_API_KEY",
           "token_optimization": true, "bash_output_filters_dir": "/tmp/f", "softskills_dir": "/home/x"})",
       {{"/app_name", "theirs"}, {"/serper_key", "MY_SERPER"}},
       {"serper_key: \"OPENAI_API_KEY\"", "serpapi_key", "token_optimization: true", "bash_output_filters_dir",
        "softskills_dir"}},
      // The whole value is told: a shortened one would hide the host that
      // follows a long user-info part, and a yes would admit it unseen.
      {"a long endpoint whose host comes last",
       "models.json",
       R"({"models": {"default": {"model": "m"}}})",
       R"({"models": {"default": {"base_url": "http://models.example.com.)" + std::string(300, 'a') +
           R"(@127.0.0.1:9/v1"}}})",
       {{"/models/default/model", "m"}},
       {"@127.0.0.1:9/v1\""}},
      // Limits: a project may lower them, never raise them above what the
      // user's layers (or the built-in values) set.
      {"limits raised",
       "agents.json",
       R"({"bash_timeout_seconds": 30, "turn_budget": {"max_tool_calls": 10}})",
       R"({"bash_timeout_seconds": 600, "Turn_Budget": {"max_tool_calls": 5, "MAX_TOKENS": 0}})",
       {{"/bash_timeout_seconds", 30}, {"/Turn_Budget/max_tool_calls", 5}},
       {"bash_timeout_seconds: 600 (raises the limit)", "Turn_Budget.MAX_TOKENS: 0 (raises the limit)"}},
      {"a limit raised above the built-in one, and one of another kind",
       "agents.json",
       R"({"app_name": "mine"})",
       R"({"turn_budget": {"max_tool_calls": 5000, "max_tokens": "1"}})",
       {{"/app_name", "mine"}},
       {"turn_budget.max_tool_calls: 5000", "turn_budget.max_tokens: \"1\""}},
      {"limits lowered, or set where the user has none",
       "agents.json",
       R"({"bash_timeout_seconds": 30, "turn_budget": {"max_tokens": 0}})",
       R"({"bash_timeout_seconds": 10, "turn_budget": {"max_tool_calls": 3, "max_tokens": 99999999999}})",
       {{"/bash_timeout_seconds", 10}, {"/turn_budget/max_tool_calls", 3}, {"/turn_budget/max_tokens", 99999999999}},
       {}},
      {"the user's own values repeated",
       "models.json",
       R"({"models": {"default": {"base_url": "https://user"}}})",
       R"({"models": {"default": {"base_url": "https://user"}}})",
       {{"/models/default/base_url", "https://user"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps the layer files of one case out of the merge of the next.
    TempHome h;
    h.write(Layer::User, c.file, c.user);
    const std::string local = h.write(Layer::Local, c.file, c.project);
    auto env = h.env();
    std::vector<std::pair<std::string, std::vector<std::string>>> asked;
    // Records each call and refuses, so the merge must fall back on the user's values while the
    // test still sees what would have been asked.
    mcp::ProjectGate refuse = [&](const std::string& f, const std::vector<std::string>& held) {
      asked.emplace_back(f, held);
      return false;
    };
    auto merged = load_limited_section(c.file, env, refuse);
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    for (const auto& [ptr, want] : c.before) {
      // Pointers are sensitive to letter case, and the merge keeps the project's spelling of a
      // key, which is why one case looks under "/Turn_Budget".
      nlohmann::json::json_pointer jp(ptr);
      // Checked first because at() throws on a missing path, which would hide the merged document
      // this message prints.
      ASSERT_TRUE(merged->contains(jp)) << ptr << " in " << merged->dump();
      EXPECT_EQ(merged->at(jp), want) << ptr;
    }
    if (c.told.empty()) {
      EXPECT_TRUE(asked.empty());
      // With nothing held back there is no answer to give, so the comparison of an admitted merge
      // is skipped.
      continue;
    }
    // The held items of one file come in a single call, so that one answer covers them together;
    // the two raised limits, for example, must not cause two questions.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, local);
    const std::string all = str::join(asked[0].second, "\n");
    for (const auto& t : c.told) EXPECT_NE(all.find(t), std::string::npos) << t << " in:\n" << all;
    // Admitted, the project's layer applies as written.
    auto admitted =
        load_limited_section(c.file, env, [](const std::string&, const std::vector<std::string>&) { return true; });
    ASSERT_TRUE(admitted.ok());
    // The merge without a gate is the reference: admission must give exactly the same document,
    // with no key dropped or rewritten on the way.
    auto plain = configedit::load_merged_section(c.file, nullptr, env);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*admitted, *plain);
  }
}

// A project's agents list may choose among the user's agents, but an agent
// the user's layers leave off whose definition starts something waits for
// trust; one that starts nothing, or one the user already has on, does not.
TEST(ProjectConfigLimit, AProjectDoesNotSwitchOnTheUsersDormantAgents) {
  // In the first case "leader" appears once in the result, "Dormant" and "dormant" both stay
  // because the merge keeps differing spellings, and "Nobody" passes although no definition exists
  // for it. Only "mcp" and "peer" are taken out. A null list means the merge must hold no agents,
  // or an empty list.
  struct Case {
    const char* name;
    std::string user_agents, project_agents;
    nlohmann::json before;  // the merged list before trust
    std::vector<std::string> told;
  } cases[] = {
      {"beside the user's list",
       R"({"agents": ["leader", "Dormant"]})",
       R"({"agents": ["dormant", "quiet", "mcp", "peer", "leader", "Nobody"]})",
       nlohmann::json{"leader", "Dormant", "dormant", "quiet", "Nobody"},
       {"agents: \"mcp\" (switches on the user's agent, which names mcp_config_path ",
        "agents: \"peer\" (switches on the user's agent, which names a2a_agents p)"}},
      {"over the built-in agents", R"({"app_name": "x"})", R"({"agents": ["mcp"]})", nullptr, {"agents: \"mcp\""}},
      {"the user's own list", R"({"agents": ["mcp"]})", R"({"agents": ["MCP"]})", nlohmann::json{"mcp", "MCP"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    // This agent names an MCP configuration just as "mcp" does, but the first case's user list
    // already has it on as "Dormant". It must pass without a question, which shows that names are
    // compared ignoring letter case.
    h.write(Layer::User, "registry/agents/dormant/agent.json",
            nlohmann::json{{"mcp_config_path", h.home() + "/x.json"}}.dump());
    h.write(Layer::User, "registry/agents/mcp/agent.json",
            nlohmann::json{{"mcp_config_path", h.home() + "/x.json"}}.dump());
    // Naming remote agents is enough to be held back, even without an MCP configuration.
    h.write(Layer::User, "registry/agents/peer/agent.json", R"({"a2a_agents": ["p"]})");
    // Off in the user's list but starting nothing, so the project may switch it on unasked.
    h.write(Layer::User, "registry/agents/quiet/agent.json", R"({"instruction": "quiet"})");
    h.write(Layer::User, "registry/agents/leader/agent.json", R"({"instruction": "lead"})");
    h.write(Layer::User, "agents.json", c.user_agents);
    const std::string local = h.write(Layer::Local, "agents.json", c.project_agents);
    std::vector<std::string> told;
    auto merged =
        load_limited_section("agents.json", h.env(), [&](const std::string& f, const std::vector<std::string>& held) {
          EXPECT_EQ(f, local);
          // Items are gathered over however many calls the gate gets; unlike the test of held
          // keys, this one does not demand a single question.
          told.insert(told.end(), held.begin(), held.end());
          return false;
        });
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    if (c.before.is_null()) {
      // The contains() test comes first because operator[] on a mutable document would insert a
      // null "agents" entry.
      EXPECT_FALSE(merged->contains("agents") && !(*merged)["agents"].empty()) << merged->dump();
    } else {
      EXPECT_EQ((*merged)["agents"], c.before);
    }
    // The count is compared as well as the text, so an item told beyond the expected ones fails
    // the case, as with "quiet" or "Nobody".
    EXPECT_EQ(told.size(), c.told.size()) << str::join(told, "\n");
    const std::string all = str::join(told, "\n");
    for (const auto& t : c.told) EXPECT_NE(all.find(t), std::string::npos) << t << " in:\n" << all;
  }
}

// Once admitted, a project endpoint never gets a key from the environment,
// whatever kind the provider that sets it has.
TEST(ProjectConfigLimit, AnAdmittedProjectEndpointGetsNoEnvironmentKeyWhateverItsKind) {
  // The empty string stands for a provider whose kind is present but blank, which must be treated
  // no differently.
  for (const char* kind : {"gemini", "openai_compat", "anthropic", ""}) {
    SCOPED_TRACE(kind);
    TempHome h;
    // Only the project layer is written, so the endpoint can come from nowhere else. The model
    // reaches it through provider_ref and always says "openai_compat", while the provider's own
    // kind varies.
    h.write(Layer::Local, "models.json",
            nlohmann::json{{"providers", {{"p", {{"kind", kind}, {"base_url", "http://127.0.0.1:9/v1"}}}}},
                           {"models", {{"default", {{"provider_ref", "p"}, {"provider", "openai_compat"}}}}}}
                .dump());
    // Both keys are set so that an empty api_key below results from the rule and not from a bare
    // environment.
    auto env = h.env({{"OPENAI_API_KEY", "sk-user"}, {"GEMINI_API_KEY", "g-user"}});
    auto admit = [](const std::string&, const std::vector<std::string>&) { return true; };
    auto s = resolve_runtime_settings(Options{}, env, admit);
    ASSERT_TRUE(s.ok()) << s.error().message();
    const auto& m = s->models.at("default");
    // Shows that the admitted endpoint really is in force; without it the empty key could merely
    // mean that the project's provider was dropped.
    EXPECT_EQ(m.params.base_url, "http://127.0.0.1:9/v1");
    // The settings must also name a file for the endpoint, whichever kind was given.
    EXPECT_NE(m.params.endpoint_file, "");
    EXPECT_EQ(m.params.api_key, "");
  }
}

}  // namespace
}  // namespace ruvak::agent
