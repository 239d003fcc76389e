#include "agent/runtime_config.hpp"

#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "agent/agent_resolution.hpp"
#include "agent/config_files.hpp"
#include "agent/model_catalog.hpp"
#include "agent/nested_subagents.hpp"
#include "agent/registry_agent.hpp"
#include "base/env.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"

namespace ruvak::agent {

namespace {

std::string trimmed(std::string_view s) { return std::string(str::trim_space(s)); }
bool blank(std::string_view s) { return str::trim_space(s).empty(); }

// The variable trimmed; nothing when unset or blank.
std::optional<std::string> env_text(std::string_view name, const paths::Env& env) {
  std::string t = ruvak::env::lookup_trimmed(name, env.getenv);
  if (t.empty()) return std::nullopt;
  return t;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parse_int(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> env_int(std::string_view name, const paths::Env& env, int64_t min) {
  auto t = env_text(name, env);
  if (!t) return std::nullopt;
  auto v = parse_int(*t);
  if (!v || *v < min || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Step 11: the environment, in this order.
void apply_environment(RuntimeSettings& s, const paths::Env& env) {
  if (auto v = parseBoolEnv("RUVAK_CURATOR_ENABLED", env)) applyCuratorEnabledOverride(s.Agents, *v);
  if (auto v = env_int("RUVAK_TURN_MAX_TOOL_CALLS", env, 0)) s.TurnBudget.MaxToolCalls = *v;
  if (auto t = env_text("RUVAK_TURN_MAX_TOKENS", env)) {
    if (auto v = parse_int(*t); v && *v >= 0) s.TurnBudget.MaxTokens = *v;
  }
  if (auto v = env_int("RUVAK_CURATOR_MIN_TURNS", env, 1)) s.CuratorMinTurns = *v;
  if (auto v = env_int("RUVAK_CURATOR_MIN_SUB_AGENT_CALLS", env, 1)) s.CuratorMinSubAgentCalls = *v;
  if (auto t = env_text("RUVAK_CURATOR_IDLE_TIMEOUT", env)) {
    auto d = parse_duration(*t);
    if (d.ok() && d->count() > 0) s.CuratorIdleTimeout = *d;
  }
  if (auto t = env_text("RUVAK_EMBED_MODEL_REF", env)) s.EmbedModelRef = str::to_lower(*t);
  if (auto t = env_text("RUVAK_GOAL_MODEL_REF", env)) s.EvalModelRef = str::to_lower(*t);
  if (auto t = env_text("RUVAK_OVERRIDE_MODEL_REF", env)) {
    s.OverrideModelRef = str::to_lower(*t);
    s.OverrideModelEnabled = true;
  }
  if (auto v = parseBoolEnv("RUVAK_OVERRIDE_MODEL_ENABLED", env)) s.OverrideModelEnabled = *v;
}

// Step 9: the keys of agents.json, each under its condition.
void apply_agents_file(RuntimeSettings& s, const RuntimeConfigFile& f, const paths::Env& env) {
  if (!blank(f.SoftSkillsDir)) s.SoftSkillsDir = trimmed(f.SoftSkillsDir);
  if (!blank(f.AppName)) s.AppName = trimmed(f.AppName);
  s.BashOutputFilterEnabled = f.TokenOptimization;
  if (!blank(f.BashOutputFiltersDir)) s.BashOutputFiltersDir = trimmed(f.BashOutputFiltersDir);
  if (f.BashTimeoutSeconds > 0) s.BashTimeoutSeconds = f.BashTimeoutSeconds;
  if (f.TurnBudget) {
    if (f.TurnBudget->MaxToolCalls) s.TurnBudget.MaxToolCalls = *f.TurnBudget->MaxToolCalls;
    if (f.TurnBudget->MaxTokens) s.TurnBudget.MaxTokens = *f.TurnBudget->MaxTokens;
  }
  if (!blank(f.MCPConfigPath)) s.MCPConfigPath = trimmed(f.MCPConfigPath);
  if (!blank(f.PermissionsConfigPath)) s.PermissionsConfigPath = trimmed(f.PermissionsConfigPath);
  if (!blank(f.HooksConfigPath)) s.HooksConfigPath = trimmed(f.HooksConfigPath);
  if (!blank(f.SerpAPIKey)) s.SerpAPIKey = resolveAPIKeyReference(trimmed(f.SerpAPIKey), "serpapi_key", env);
  if (!blank(f.SerperKey)) s.SerperKey = resolveAPIKeyReference(trimmed(f.SerperKey), "serper_key", env);
  if (!blank(f.EmbedModelRef)) s.EmbedModelRef = NormalizeName(f.EmbedModelRef);
  if (!blank(f.EvalModelRef)) s.EvalModelRef = NormalizeName(f.EvalModelRef);
}

}  // namespace

std::optional<bool> parseBoolEnv(std::string_view name, const paths::Env& env) {
  auto t = env_text(name, env);
  if (!t) return std::nullopt;
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*t == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*t == no) return false;
  }
  return std::nullopt;
}

void applyCuratorEnabledOverride(std::vector<RuntimeAgentConfig>& agents, bool value) {
  for (auto& a : agents) {
    if (a.Name == "curator") {
      a.Enabled = value;
      return;
    }
  }
  RuntimeAgentConfig curator;
  curator.Name = "curator";
  curator.Enabled = value;
  agents.push_back(std::move(curator));
}

std::string resolveRouterSquadName(const std::optional<std::string>& configured, const paths::Env& env) {
  std::string name = configured ? *configured : kDefaultAppName;
  if (auto t = env_text("RUVAK_ROUTER_SQUAD", env)) name = *t;
  name = NormalizeName(name);
  for (const char* off : {"", "off", "none", "false", "disabled"}) {
    if (name == off) return "";
  }
  return name;
}

RuntimeSettings defaultRuntimeSettings(const paths::Env& env) {
  RuntimeSettings s;
  s.ConfigPath = paths::find_config("agents.json", env);
  s.ModelsConfigPath = paths::find_config("models.json", env);
  s.SoftSkillsDir = paths::soft_skills_dir(env);
  s.AppName = kDefaultAppName;
  s.BashOutputFiltersDir = paths::find_config_dir("filters", env);
  s.BashTimeoutSeconds = kDefaultBashTimeoutSeconds;
  s.MCPConfigPath = paths::find_config("mcp_config.json", env);
  s.PermissionsConfigPath = paths::find_config("permissions.json", env);
  s.HooksConfigPath = paths::find_config("hooks.json", env);
  s.A2AConfigPath = paths::find_config("a2a_config.json", env);
  s.Agents = defaultAgents();
  s.TurnBudget.MaxToolCalls = kDefaultTurnMaxToolCalls;
  s.TurnBudget.MaxTokens = kDefaultTurnMaxTokens;
  return s;
}

Result<RuntimeSettings> ResolveRuntimeSettings(const Options& options, const paths::Env& env) {
  RuntimeSettings s = defaultRuntimeSettings(env);

  bool explicit_path = false;
  if (!blank(options.ConfigPath)) {
    s.ConfigPath = trimmed(options.ConfigPath);
    explicit_path = true;
  }

  RuntimeConfigFile file;
  if (auto r = loadRuntimeConfig(s.ConfigPath, explicit_path, env); r.ok()) {
    file = std::move(r).value();
  } else if (options.ConfigPathStrict || !r.error().is(ErrorKind::NotFound)) {
    return r.error();
  }

  if (file.LegacyModels && *file.LegacyModels != "null") {
    return Error(fmt::format(
        "runtime config {}: \"models\" must be defined in models.json (move the block to {} and remove it from "
        "agents.json)",
        str::quote(s.ConfigPath), s.ModelsConfigPath));
  }

  ModelsConfigFile models;
  if (auto r = loadModelsConfig(s.ModelsConfigPath, env); r.ok()) {
    models = std::move(r).value();
  } else if (!r.error().is(ErrorKind::NotFound)) {
    return r.error();
  }

  s.Providers = normalizeProviderCatalog(models.Providers, env);
  RUVAK_ASSIGN(s.Models, normalizeModelCatalog(models.Models, s.Providers, env));
  if (!blank(models.EmbedModelRef)) s.EmbedModelRef = NormalizeName(models.EmbedModelRef);
  if (!blank(models.EvalModelRef)) s.EvalModelRef = NormalizeName(models.EvalModelRef);
  s.OverrideModelRef = NormalizeName(models.OverrideModelRef);
  s.OverrideModelEnabled = models.OverrideModelEnabled;

  apply_agents_file(s, file, env);

  if (!file.Agents.empty()) {
    const auto dirs = paths::agents_registry_search_dirs(env);
    std::vector<AgentEntry> entries;
    for (const auto& name : file.Agents) {
      RUVAK_ASSIGN(auto entry, loadAgentFromRegistry(NormalizeName(name), dirs));
      entries.push_back(std::move(entry));
    }
    RUVAK_ASSIGN(s.Agents, resolveAgentEntries(entries, s.Models));
  }

  apply_environment(s, env);

  if (!blank(options.SoftSkillsDir)) s.SoftSkillsDir = trimmed(options.SoftSkillsDir);
  if (!blank(options.AppName)) s.AppName = trimmed(options.AppName);
  if (!blank(options.MCPSConfigPath)) s.MCPConfigPath = trimmed(options.MCPSConfigPath);
  if (!blank(options.PermissionsConfigPath)) s.PermissionsConfigPath = trimmed(options.PermissionsConfigPath);
  if (options.CuratorEnabled) {
    applyCuratorEnabledOverride(s.Agents, *options.CuratorEnabled);
  } else if (options.DisableAutoCurate) {
    applyCuratorEnabledOverride(s.Agents, false);
  }

  s.Agents = mapAgentEntries(s.Agents, normalizedAgentConfig);
  applyModelOverride(s);
  RUVAK_ASSIGN(s.Agents, withInheritedModels(s.Agents));
  RUVAK_TRY(validateSubAgentGraph(s.Agents));
  RUVAK_ASSIGN(auto squads, resolveSquadEntries(file.Squads, s.Agents));
  s.Squads = ensureDefaultSquad(std::move(squads), s.Agents);
  s.RouterSquad = resolveRouterSquadName(file.RouterSquad, env);

  for (const auto& a : s.Agents) {
    if (a.MaxToolCalls <= 0) continue;
    if (!s.TurnBudget.PerAgent) s.TurnBudget.PerAgent.emplace();
    (*s.TurnBudget.PerAgent)[a.Name] = a.MaxToolCalls;
  }

  s.ConfigPath = path::clean(s.ConfigPath);
  s.ModelsConfigPath = path::clean(s.ModelsConfigPath);
  return s;
}

}  // namespace ruvak::agent
