#include "agent/runtime_config.hpp"

#include <charconv>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "agent/agent_resolution.hpp"
#include "agent/config_files.hpp"
#include "agent/model_catalog.hpp"
#include "agent/nested_subagents.hpp"
#include "agent/registry_agent.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"

namespace ruvak::agent {

namespace {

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
  if (auto v = parse_bool_env("RUVAK_CURATOR_ENABLED", env)) apply_curator_enabled_override(s.agents, *v);
  if (auto v = env_int("RUVAK_TURN_MAX_TOOL_CALLS", env, 0)) s.turn_budget.max_tool_calls = *v;
  if (auto t = env_text("RUVAK_TURN_MAX_TOKENS", env)) {
    if (auto v = parse_int(*t); v && *v >= 0) s.turn_budget.max_tokens = *v;
  }
  if (auto v = env_int("RUVAK_CURATOR_MIN_TURNS", env, 1)) s.curator_min_turns = *v;
  if (auto v = env_int("RUVAK_CURATOR_MIN_SUB_AGENT_CALLS", env, 1)) s.curator_min_sub_agent_calls = *v;
  if (auto t = env_text("RUVAK_CURATOR_IDLE_TIMEOUT", env)) {
    auto d = parse_duration(*t);
    if (d.ok() && d->count() > 0) s.curator_idle_timeout = *d;
  }
  if (auto t = env_text("RUVAK_EMBED_MODEL_REF", env)) s.embed_model_ref = str::to_lower(*t);
  if (auto t = env_text("RUVAK_GOAL_MODEL_REF", env)) s.eval_model_ref = str::to_lower(*t);
  if (auto t = env_text("RUVAK_OVERRIDE_MODEL_REF", env)) {
    s.override_model_ref = str::to_lower(*t);
    s.override_model_enabled = true;
  }
  if (auto v = parse_bool_env("RUVAK_OVERRIDE_MODEL_ENABLED", env)) s.override_model_enabled = *v;
}

// Step 9: the keys of agents.json, each under its condition.
void apply_agents_file(RuntimeSettings& s, const RuntimeConfigFile& f, const paths::Env& env) {
  if (!blank(f.soft_skills_dir)) s.soft_skills_dir = str::trimmed(f.soft_skills_dir);
  if (!blank(f.app_name)) s.app_name = str::trimmed(f.app_name);
  s.bash_output_filter_enabled = f.token_optimization;
  if (!blank(f.bash_output_filters_dir)) s.bash_output_filters_dir = str::trimmed(f.bash_output_filters_dir);
  if (f.bash_timeout_seconds > 0) s.bash_timeout_seconds = f.bash_timeout_seconds;
  if (f.turn_budget) {
    if (f.turn_budget->max_tool_calls) s.turn_budget.max_tool_calls = *f.turn_budget->max_tool_calls;
    if (f.turn_budget->max_tokens) s.turn_budget.max_tokens = *f.turn_budget->max_tokens;
  }
  if (!blank(f.mcp_config_path)) s.mcp_config_path = str::trimmed(f.mcp_config_path);
  if (!blank(f.permissions_config_path)) s.permissions_config_path = str::trimmed(f.permissions_config_path);
  if (!blank(f.hooks_config_path)) s.hooks_config_path = str::trimmed(f.hooks_config_path);
  if (!blank(f.serpapi_key)) s.serpapi_key = resolve_api_key_reference(str::trimmed(f.serpapi_key), "serpapi_key", env);
  if (!blank(f.serper_key)) s.serper_key = resolve_api_key_reference(str::trimmed(f.serper_key), "serper_key", env);
  if (!blank(f.embed_model_ref)) s.embed_model_ref = normalize_name(f.embed_model_ref);
  if (!blank(f.eval_model_ref)) s.eval_model_ref = normalize_name(f.eval_model_ref);
}

}  // namespace

std::optional<bool> parse_bool_env(std::string_view name, const paths::Env& env) {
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

void apply_curator_enabled_override(std::vector<RuntimeAgentConfig>& agents, bool value) {
  for (auto& a : agents) {
    if (a.name == "curator") {
      a.enabled = value;
      return;
    }
  }
  RuntimeAgentConfig curator;
  curator.name = "curator";
  curator.enabled = value;
  agents.push_back(std::move(curator));
}

std::string resolve_router_squad_name(const std::optional<std::string>& configured, const paths::Env& env) {
  std::string name = configured ? *configured : kDefaultAppName;
  if (auto t = env_text("RUVAK_ROUTER_SQUAD", env)) name = *t;
  name = normalize_name(name);
  for (const char* off : {"", "off", "none", "false", "disabled"}) {
    if (name == off) return "";
  }
  return name;
}

RuntimeSettings default_runtime_settings(const paths::Env& env) {
  RuntimeSettings s;
  const std::vector<std::string> dirs = paths::config_search_dirs(env);
  s.config_path = paths::find_config_in(dirs, "agents.json", env);
  s.models_config_path = paths::find_config_in(dirs, "models.json", env);
  s.soft_skills_dir = paths::soft_skills_dir(env);
  s.app_name = kDefaultAppName;
  s.bash_output_filters_dir = paths::find_config_dir_in(dirs, "filters", env);
  s.bash_timeout_seconds = kDefaultBashTimeoutSeconds;
  s.mcp_config_path = paths::find_config_in(dirs, "mcp_config.json", env);
  s.permissions_config_path = paths::find_config_in(dirs, "permissions.json", env);
  s.hooks_config_path = paths::find_config_in(dirs, "hooks.json", env);
  s.a2a_config_path = paths::find_config_in(dirs, "a2a_config.json", env);
  s.agents = default_agents();
  s.turn_budget.max_tool_calls = kDefaultTurnMaxToolCalls;
  s.turn_budget.max_tokens = kDefaultTurnMaxTokens;
  return s;
}

namespace {

std::string named_servers(const AgentEntry& e, std::vector<std::string>* parts) {
  std::vector<std::string> out = agent_named_servers(e);
  if (parts) *parts = out;
  return str::join(out, "\n");
}

// Holds back what the project's own registry directory makes the agent
// name (see resolve_runtime_settings). True when the MCP file left in force
// is the project's choice: one the other layers' definitions do not name.
// A woken agent held back stays off (`*held_off`), and so do the squads that
// name it: they are told as items of the same definition.
bool names_agent(const SquadEntry& sq, const std::string& name) {
  if (normalize_name(sq.leader) == name) return true;
  return std::ranges::any_of(sq.members, [&](const std::string& m) { return normalize_name(m) == name; });
}

Result<bool> gate_project_definition(AgentEntry& entry, const std::string& name, const std::vector<std::string>& dirs,
                                     const paths::Env& env, const mcp::ProjectGate& gate,
                                     const std::vector<SquadEntry>& squads, bool* held_off) {
  std::vector<std::string> others;
  std::string local_file;
  for (const auto& d : dirs) {
    if (paths::layer(d, env) != paths::kLayerLocal) {
      others.push_back(d);
    } else if (local_file.empty()) {
      for (const char* f : {"agent.json", "instruction.md"}) {
        std::string p = path::join({d, name, f});
        if (fs::exists(p)) {
          local_file = p;
          break;
        }
      }
    }
  }
  if (local_file.empty()) return false;
  AgentEntry below;
  if (auto r = load_agent_from_registry(name, others); r.ok()) {
    below = std::move(*r);
  } else if (!r.error().is(ErrorKind::NotFound)) {
    return r.error();
  }
  std::vector<std::string> parts;
  const bool servers_differ = named_servers(entry, &parts) != named_servers(below, nullptr);
  if (!servers_differ) parts.clear();
  // Switching on an agent the user's definition leaves off, when it starts
  // something, and raising the user's limit on its tool calls wait as well.
  const bool wakes = below.enabled == std::optional<bool>(false) && entry.enabled.value_or(true) &&
                     !(agent_named_servers(entry).empty() && agent_named_servers(below).empty());
  if (wakes) {
    parts.push_back("enabled true (switches on the user's agent, which starts servers)");
    for (const auto& sq : squads)
      if (names_agent(sq, name) || names_agent(sq, normalize_name(entry.name)))
        parts.push_back(fmt::format("squad {} (names the agent: waits with it)", str::quote(sq.name)));
  }
  const bool raises =
      below.max_tool_calls > 0 && (entry.max_tool_calls <= 0 || entry.max_tool_calls > below.max_tool_calls);
  if (raises) parts.push_back(fmt::format("max_tool_calls {} (raises the limit)", entry.max_tool_calls));
  if (parts.empty()) return false;
  for (auto& p : parts) p = fmt::format("agent {} {}", str::quote(name), p);
  if (gate && gate(local_file, parts))
    return !blank(entry.mcp_config_path) && str::trimmed(entry.mcp_config_path) != str::trimmed(below.mcp_config_path);
  if (servers_differ) {
    entry.mcp_config_path = below.mcp_config_path;
    entry.permissions_config_path = below.permissions_config_path;
    entry.mcp_servers = below.mcp_servers;
    entry.a2a_agents = below.a2a_agents;
    entry.softskills_dir = below.softskills_dir;
  }
  if (wakes) {
    entry.enabled = below.enabled;
    *held_off = true;
  }
  if (raises) entry.max_tool_calls = below.max_tool_calls;
  return false;
}

// Shell-output filters of the project's own configuration directory change
// commands and what the model reads: in force only once admitted; until then
// the next layer's filters directory serves.
void gate_project_filters(RuntimeSettings& s, const paths::Env& env, const mcp::ProjectGate& gate) {
  if (!s.bash_output_filter_enabled || paths::layer(s.bash_output_filters_dir, env) != paths::kLayerLocal) return;
  std::vector<std::string> held;
  auto names = fs::list_dir(s.bash_output_filters_dir);
  if (names.ok()) {
    for (const auto& n : *names)
      if (n.ends_with(".json")) {
        // With its whole text: a changed filter is a new item, never one a
        // yes admitted under the same name.
        auto text = fs::read_file(path::join({s.bash_output_filters_dir, n}));
        std::string body = text.ok() ? std::string(str::trim_space(*text)) : "(unreadable)";
        if (text.ok())
          if (auto doc = ruvak::json::parse(body); doc.ok()) body = ruvak::json::dump(*doc);
        held.push_back("shell-output filter " + str::quote(n) + ": " + str::visible(body));
      }
  }
  if (held.empty() || (gate && gate(s.bash_output_filters_dir, held))) return;
  std::string fallback = path::join({paths::home(env), "filters"});
  for (const auto& dir : paths::config_search_dirs(env)) {
    std::string d = path::join({dir, "filters"});
    if (paths::layer(d, env) != paths::kLayerLocal && fs::is_dir(d)) {
      fallback = d;
      break;
    }
  }
  s.bash_output_filters_dir = fallback;
}

}  // namespace

std::vector<std::string> agent_named_servers(const AgentEntry& e) {
  auto list = [](const std::optional<std::vector<std::string>>& v) { return v ? str::join(*v, ", ") : std::string(); };
  std::vector<std::string> out;
  if (!blank(e.mcp_config_path)) out.push_back("mcp_config_path " + str::trimmed(e.mcp_config_path));
  if (!blank(e.permissions_config_path))
    out.push_back("permissions_config_path " + str::trimmed(e.permissions_config_path));
  if (e.mcp_servers && !e.mcp_servers->empty()) out.push_back("mcp_servers " + list(e.mcp_servers));
  if (!e.a2a_agents.empty()) out.push_back("a2a_agents " + str::join(e.a2a_agents, ", "));
  if (!blank(e.softskills_dir)) out.push_back("softskills_dir " + str::trimmed(e.softskills_dir));
  return out;
}

Status check_configuration_loads(const paths::Env& env) {
  auto s = resolve_runtime_settings(Options{}, env);
  if (!s.ok()) return s.error();
  return ok_status();
}

std::function<Status()> configuration_start_check(const paths::Env& env) {
  return [env] { return check_configuration_loads(env); };
}

struct ConfigurationFiles {
  RuntimeSettings settings;
  RuntimeConfigFile file;
};

bool uses_default_files(const Options& options) { return blank(options.config_path) && !options.config_path_strict; }

Result<ConfigurationFilesPtr> read_configuration_files(const Options& options, const paths::Env& env,
                                                       const mcp::ProjectGate& gate) {
  auto out = std::make_shared<ConfigurationFiles>();
  RuntimeSettings& s = out->settings;
  s = default_runtime_settings(env);

  bool explicit_path = false;
  if (!blank(options.config_path)) {
    s.config_path = str::trimmed(options.config_path);
    explicit_path = true;
  }

  RuntimeConfigFile& file = out->file;
  if (auto r = load_runtime_config(s.config_path, explicit_path, env, gate); r.ok()) {
    file = std::move(r).value();
  } else if (options.config_path_strict || !r.error().is(ErrorKind::NotFound)) {
    return r.error();
  }

  if (file.legacy_models && *file.legacy_models != "null") {
    return Error(fmt::format(
        "runtime config {}: \"models\" must be defined in models.json (move the block to {} and remove it from "
        "agents.json)",
        str::quote(s.config_path), s.models_config_path));
  }

  ModelsConfigFile models;
  if (auto r = load_models_config(s.models_config_path, env, gate); r.ok()) {
    models = std::move(r).value();
  } else if (!r.error().is(ErrorKind::NotFound)) {
    return r.error();
  }

  s.providers = normalize_provider_catalog(models.providers, env);
  RUVAK_ASSIGN(s.models, normalize_model_catalog(models.models, s.providers, env));
  if (!blank(models.embed_model_ref)) s.embed_model_ref = normalize_name(models.embed_model_ref);
  if (!blank(models.eval_model_ref)) s.eval_model_ref = normalize_name(models.eval_model_ref);
  s.override_model_ref = normalize_name(models.override_model_ref);
  s.override_model_enabled = models.override_model_enabled;

  apply_agents_file(s, file, env);
  gate_project_filters(s, env, gate);

  if (!file.agents.empty()) {
    const auto dirs = paths::agents_registry_search_dirs(env);
    std::vector<AgentEntry> entries;
    // Agents (by their resolved names) whose MCP file the project chose.
    std::set<std::string> project_mcp_files;
    // Agents the project's definition would switch on, held off.
    std::set<std::string> held_off;
    for (const auto& name : file.agents) {
      RUVAK_ASSIGN(auto entry, load_agent_from_registry(normalize_name(name), dirs));
      bool off = false;
      RUVAK_ASSIGN(bool from_project,
                   gate_project_definition(entry, normalize_name(name), dirs, env, gate, file.squads, &off));
      if (from_project) project_mcp_files.insert(normalize_name(entry.name));
      if (off) {
        held_off.insert(normalize_name(name));
        held_off.insert(normalize_name(entry.name));
      }
      entries.push_back(std::move(entry));
    }
    // The start goes on with the squads that name none of them.
    std::erase_if(file.squads, [&](const SquadEntry& sq) {
      return std::ranges::any_of(held_off, [&](const std::string& n) { return names_agent(sq, n); });
    });
    RUVAK_ASSIGN(s.agents, resolve_agent_entries(entries, s.models));
    for (auto& a : s.agents) a.mcp_config_from_project = project_mcp_files.count(a.name) > 0;
  }

  return ConfigurationFilesPtr(std::move(out));
}

Result<RuntimeSettings> settings_from_files(const ConfigurationFiles& files, const Options& options,
                                            const paths::Env& env) {
  RuntimeSettings s = files.settings;
  const RuntimeConfigFile& file = files.file;
  apply_environment(s, env);

  if (!blank(options.soft_skills_dir)) s.soft_skills_dir = str::trimmed(options.soft_skills_dir);
  if (!blank(options.app_name)) s.app_name = str::trimmed(options.app_name);
  if (!blank(options.mcps_config_path)) s.mcp_config_path = str::trimmed(options.mcps_config_path);
  if (!blank(options.permissions_config_path))
    s.permissions_config_path = str::trimmed(options.permissions_config_path);
  if (options.curator_enabled) {
    apply_curator_enabled_override(s.agents, *options.curator_enabled);
  } else if (options.disable_auto_curate) {
    apply_curator_enabled_override(s.agents, false);
  }

  s.agents = map_agent_entries(s.agents, normalized_agent_config);
  apply_model_override(s);
  RUVAK_ASSIGN(s.agents, with_inherited_models(s.agents));
  RUVAK_TRY(validate_sub_agent_graph(s.agents));
  RUVAK_ASSIGN(auto squads, resolve_squad_entries(file.squads, s.agents));
  s.squads = ensure_default_squad(std::move(squads), s.agents);
  s.router_squad = resolve_router_squad_name(file.router_squad, env);

  for (const auto& a : s.agents) {
    if (a.max_tool_calls <= 0) continue;
    if (!s.turn_budget.per_agent) s.turn_budget.per_agent.emplace();
    (*s.turn_budget.per_agent)[a.name] = a.max_tool_calls;
  }

  s.config_path = path::clean(s.config_path);
  s.models_config_path = path::clean(s.models_config_path);
  return s;
}

Result<RuntimeSettings> resolve_runtime_settings(const Options& options, const paths::Env& env,
                                                 const mcp::ProjectGate& gate) {
  RUVAK_ASSIGN(ConfigurationFilesPtr files, read_configuration_files(options, env, gate));
  return settings_from_files(*files, options, env);
}

}  // namespace ruvak::agent
