/*
 * Builds the settings the agent runtime starts with, in two stages. read_configuration_files loads
 * the JSON files and the agent registry, puts what the project's own layer adds to the project
 * gate, and swaps whatever is not admitted for the next layer's value or for none.
 * settings_from_files then lays the environment, the curator flag and the options' replacements
 * over a copy of that result. Later sources win: defaults, models.json, agents.json, environment,
 * options. The environment stage is stored with the inputs it read, behind a mutex, and reused
 * while they are unchanged. In the checks made here an empty gate admits nothing.
 */
#include "agent/runtime_config.hpp"

#include <charconv>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "agent/agent_resolution.hpp"
#include "agent/build_toolsets.hpp"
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

// Text of nothing but white space counts as empty, so a key set to spaces behaves like one that
// was left out.
bool blank(std::string_view s) { return str::trim_space(s).empty(); }

// The variable trimmed; nothing when unset or blank.
std::optional<std::string> env_text(std::string_view name, const paths::Env& env) {
  std::string t = ruvak::env::lookup_trimmed(name, env.getenv);
  if (t.empty()) return std::nullopt;
  return t;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parse_int(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The second
  // test refuses "+-5", which would otherwise be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: ec reports no digits or a value outside int64_t, while the pointer test
  // refuses trailing text, since from_chars reads "12ms" as 12 and stops at the m.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a variable as an int of at least min. Text that is no number, is below min or exceeds the
// int range gives nothing, so the caller keeps the value it had: with min 1, "0" leaves the files'
// setting in force.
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
  // max_tokens is parsed without env_int because its range is wider than int: 3000000000 is
  // accepted here and would be refused there. Zero is accepted, a negative number is ignored.
  if (auto t = env_text("RUVAK_TURN_MAX_TOKENS", env)) {
    if (auto v = parse_int(*t); v && *v >= 0) s.turn_budget.max_tokens = *v;
  }
  if (auto v = env_int("RUVAK_CURATOR_MIN_TURNS", env, 1)) s.curator_min_turns = *v;
  if (auto v = env_int("RUVAK_CURATOR_MIN_SUB_AGENT_CALLS", env, 1)) s.curator_min_sub_agent_calls = *v;
  if (auto t = env_text("RUVAK_CURATOR_IDLE_TIMEOUT", env)) {
    // A duration that does not parse, or one of zero or less, leaves the earlier timeout in place.
    auto d = parse_duration(*t);
    if (d.ok() && d->count() > 0) s.curator_idle_timeout = *d;
  }
  if (auto t = env_text("RUVAK_EMBED_MODEL_REF", env)) s.embed_model_ref = str::to_lower(*t);
  if (auto t = env_text("RUVAK_GOAL_MODEL_REF", env)) s.eval_model_ref = str::to_lower(*t);
  // Naming an override model also switches the override on. The flag variable is read afterwards
  // so that it has the last word: a reference together with RUVAK_OVERRIDE_MODEL_ENABLED=false
  // keeps the new reference but leaves it off.
  if (auto t = env_text("RUVAK_OVERRIDE_MODEL_REF", env)) {
    s.override_model_ref = str::to_lower(*t);
    s.override_model_enabled = true;
  }
  if (auto v = parse_bool_env("RUVAK_OVERRIDE_MODEL_ENABLED", env)) s.override_model_enabled = *v;
}

// Step 9: the keys of agents.json, each under its condition.
void apply_agents_file(RuntimeSettings& s, const RuntimeConfigFile& f, const paths::Env& env) {
  // The text keys share one pattern: a blank value leaves what s already holds, which at this
  // point is the default or the value from models.json.
  if (!blank(f.soft_skills_dir)) s.soft_skills_dir = str::trimmed(f.soft_skills_dir);
  if (!blank(f.app_name)) s.app_name = str::trimmed(f.app_name);
  // Copied without a condition, so the value in f counts even when agents.json was not found and f
  // is a default-constructed RuntimeConfigFile.
  s.bash_output_filter_enabled = f.token_optimization;
  if (!blank(f.bash_output_filters_dir)) s.bash_output_filters_dir = str::trimmed(f.bash_output_filters_dir);
  // Zero and negative numbers count as unset and keep the default timeout.
  if (f.bash_timeout_seconds > 0) s.bash_timeout_seconds = f.bash_timeout_seconds;
  // Each limit is taken on its own, so a block that gives one of them leaves the other at its
  // default. A limit that is present is copied as it is, zero included.
  if (f.turn_budget) {
    if (f.turn_budget->max_tool_calls) s.turn_budget.max_tool_calls = *f.turn_budget->max_tool_calls;
    if (f.turn_budget->max_tokens) s.turn_budget.max_tokens = *f.turn_budget->max_tokens;
  }
  if (!blank(f.mcp_config_path)) s.mcp_config_path = str::trimmed(f.mcp_config_path);
  if (!blank(f.permissions_config_path)) s.permissions_config_path = str::trimmed(f.permissions_config_path);
  if (!blank(f.hooks_config_path)) s.hooks_config_path = str::trimmed(f.hooks_config_path);
  if (!blank(f.serpapi_key)) s.serpapi_key = resolve_api_key_reference(str::trimmed(f.serpapi_key), "serpapi_key", env);
  if (!blank(f.serper_key)) s.serper_key = resolve_api_key_reference(str::trimmed(f.serper_key), "serper_key", env);
  // These two references replace the ones read_configuration_files took from models.json, which is
  // why this function has to run after that step.
  if (!blank(f.embed_model_ref)) s.embed_model_ref = normalize_name(f.embed_model_ref);
  if (!blank(f.eval_model_ref)) s.eval_model_ref = normalize_name(f.eval_model_ref);
}

}  // namespace

// Matches the listed spellings exactly after trimming. Anything else, such as "yes" or "tRuE",
// gives nothing rather than false, so a mistyped value leaves the setting as it was.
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

// Changes the first agent named "curator", or appends one when the list has none. The appended
// entry carries just its name and flag, so resolve_files calls this before it normalizes the
// agents and fills in inherited models.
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

// Starts from the configured name, or the default app name when the key is unset, and lets the
// environment replace it. The off words are compared after normalizing and give an empty name: a
// configured "ops" with RUVAK_ROUTER_SQUAD=none results in no router squad name.
std::string resolve_router_squad_name(const std::optional<std::string>& configured, const paths::Env& env) {
  std::string name = configured ? *configured : kDefaultAppName;
  if (auto t = env_text("RUVAK_ROUTER_SQUAD", env)) name = *t;
  name = normalize_name(name);
  for (const char* off : {"", "off", "none", "false", "disabled"}) {
    if (name == off) return "";
  }
  return name;
}

// The bottom layer of the settings. The search directories are worked out once and passed to each
// lookup, so the files are all sought in the same places and order. agents stays at
// default_agents() unless agents.json lists some.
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

// Whether the squad names the agent as its leader or a member.
bool names_agent(const SquadEntry& sq, const std::string& name) {
  // The squad's names are normalized here but name is not, so the caller must pass one that
  // already is. The names in DefinitionReview::gone meet this.
  if (normalize_name(sq.leader) == name) return true;
  return std::ranges::any_of(sq.members, [&](const std::string& m) { return normalize_name(m) == name; });
}

// Reduces a list to what matters for comparison: normalized names without blanks, repeats or
// order.
std::set<std::string> name_set(const std::vector<std::string>& v) {
  std::set<std::string> out;
  for (const auto& n : v)
    if (!blank(n)) out.insert(normalize_name(n));
  return out;
}

// Compares through name_set, so an empty or blank list is a subset of anything, and ["a", "a"] is
// a subset of ["a", "b"].
bool subset_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto in_b = name_set(b);
  return std::ranges::all_of(name_set(a), [&](const std::string& n) { return in_b.count(n) > 0; });
}

// Keeps an unset list apart from an empty one: the first shows as "(unset)", the second as "[]".
// For skills the two mean different things.
std::string shown_list(const std::optional<std::vector<std::string>>& v) {
  return v ? "[" + str::join(*v, ", ") + "]" : std::string("(unset)");
}

// Values below one count as one instance, so going from 0 to 1 is not seen as raising the limit.
int64_t instances_in_force(int64_t v) { return v < 1 ? 1 : v; }

// What a project's definition of an agent would do, before the gate is
// asked: the items it puts to the gate and what holding it back means.
struct DefinitionReview {
  std::string local_file;          // the project's file of the agent; "" when the project defines none
  AgentEntry below;                // the other layers' definition
  bool replaces = false;           // the other layers define the agent too
  std::vector<std::string> parts;  // the items, without the agent's name
  bool servers_differ = false;     // a project-only agent naming servers of its own
  // Filled only when the other layers define the agent too. A project-only agent that is held back
  // keeps its name and loses its servers, so nothing that calls it has to wait.
  std::set<std::string> gone;      // names no agent answers to while it is held back
};

// How each key of an agent's definition may change before trust when the
// project's layer changes an agent the user's or the system's layers define.
constexpr AgentKeyRule kAgentKeyRules[] = {
    {"name", AgentKeyChange::Held, "renames the user's agent"},
    {"model_ref", AgentKeyChange::Held, "chooses another model for the user's agent"},
    {"description", AgentKeyChange::Text, "text for the models"},
    {"instruction", AgentKeyChange::Text, "text for the models"},
    {"enabled", AgentKeyChange::Narrows, "switches on the user's agent"},
    {"leader", AgentKeyChange::Narrows, "lets the user's agent lead a squad"},
    {"builtin", AgentKeyChange::Held, "changes the mark of the user's agent"},
    {"allow_file_attachments", AgentKeyChange::Narrows, "lets the user's agent take attachments"},
    {"tools", AgentKeyChange::Narrows, "gives the user's agent tools its list does not"},
    {"skills", AgentKeyChange::Narrows, "gives the user's agent skills its list does not"},
    {"softskills_dir", AgentKeyChange::Held, "writes the agent's skill library elsewhere"},
    {"mcp_config_path", AgentKeyChange::Held, "replaces the agent's MCP file"},
    {"mcp_servers", AgentKeyChange::Narrows, "gives the user's agent servers its list does not"},
    {"a2a_agents", AgentKeyChange::Narrows, "gives the user's agent peers its list does not"},
    {"permissions_config_path", AgentKeyChange::Held, "replaces the agent's permission file, the user's guard"},
    {"max_instances", AgentKeyChange::Narrows, "raises the limit"},
    {"max_tool_calls", AgentKeyChange::Narrows, "raises the limit"},
    {"resumable_sessions", AgentKeyChange::Narrows, "offers the user's agent as resumable"},
    {"subagents", AgentKeyChange::Narrows, "lets the user's agent call agents its list does not"},
};

// Decides for one key whether the project's entry e gives the agent more than the entry b below
// it, and returns the value to show, or nothing when the change narrows or is none. Both sides are
// compared by the value in force, with defaults filled in, so an omitted key is judged by its
// effect.
std::optional<std::string> widens(std::string_view key, const AgentEntry& e, const AgentEntry& b) {
  auto text_changed = [](const std::string& x, const std::string& y) { return str::trimmed(x) != str::trimmed(y); };
  // The default passed in has to match what an unset key means: enabled and resumable_sessions are
  // on unless switched off, the other flags are off unless switched on.
  auto on = [](std::optional<bool> x, bool dflt) { return x.value_or(dflt); };
  auto as_text = [](bool v) { return std::string(v ? "true" : "false"); };
  if (key == "name")
    return normalize_name(e.name) != normalize_name(b.name) ? std::optional(str::quote(e.name)) : std::nullopt;
  if (key == "model_ref")
    return normalize_name(e.model_ref) != normalize_name(b.model_ref) ? std::optional(str::quote(e.model_ref))
                                                                      : std::nullopt;
  // Only going from off to on counts. If the user's entry says false and the project's omits the
  // key, the project's is on by default and is reported as true; switching an agent off passes.
  if (key == "enabled")
    return on(e.enabled, true) && !on(b.enabled, true) ? std::optional(as_text(true)) : std::nullopt;
  if (key == "leader") return on(e.leader, false) && !on(b.leader, false) ? std::optional(as_text(true)) : std::nullopt;
  // Unlike the other flags, a change in either direction counts here.
  if (key == "builtin")
    return on(e.builtin, false) != on(b.builtin, false) ? std::optional(as_text(on(e.builtin, false))) : std::nullopt;
  if (key == "allow_file_attachments")
    return on(e.allow_file_attachments, false) && !on(b.allow_file_attachments, false) ? std::optional(as_text(true))
                                                                                       : std::nullopt;
  if (key == "tools") {
    // An empty list gives the tools an agent of that name has by default.
    auto in_force = [](const AgentEntry& a) {
      // Unset and empty are treated alike. The defaults are looked up by each entry's own name, so
      // a renamed agent may be compared against another default list.
      return a.tools && !a.tools->empty() ? *a.tools : default_tool_keys(normalize_name(a.name));
    };
    return subset_of(in_force(e), in_force(b)) ? std::nullopt : std::optional(shown_list(e.tools));
  }
  if (key == "skills") {
    // An unset skill list allows every skill, so nothing can widen it. The reverse case falls
    // through to the last return: when the user's entry has a list and the project's omits it, the
    // change is reported as "(unset)".
    if (!b.skills) return std::nullopt;  // the user allows every skill
    if (e.skills && subset_of(*e.skills, *b.skills)) return std::nullopt;
    return shown_list(e.skills);
  }
  if (key == "mcp_servers") {
    // Here unset means the opposite of what it does for skills: a project entry without the key
    // adds no server, and a missing list below counts as empty, so any server the project names is
    // then a widening.
    if (!e.mcp_servers || subset_of(*e.mcp_servers, b.mcp_servers.value_or(std::vector<std::string>{})))
      return std::nullopt;
    return shown_list(e.mcp_servers);
  }
  if (key == "a2a_agents")
    return subset_of(e.a2a_agents, b.a2a_agents) ? std::nullopt : std::optional(shown_list(e.a2a_agents));
  if (key == "subagents")
    return subset_of(e.subagents, b.subagents) ? std::nullopt : std::optional(shown_list(e.subagents));
  // Paths have no narrower or wider, so a difference after trimming counts, including a path the
  // project's entry leaves blank.
  if (key == "softskills_dir")
    return text_changed(e.softskills_dir, b.softskills_dir) ? std::optional(str::quote(e.softskills_dir))
                                                            : std::nullopt;
  if (key == "mcp_config_path")
    return text_changed(e.mcp_config_path, b.mcp_config_path) ? std::optional(str::quote(e.mcp_config_path))
                                                              : std::nullopt;
  if (key == "permissions_config_path")
    return text_changed(e.permissions_config_path, b.permissions_config_path)
               ? std::optional(str::quote(e.permissions_config_path))
               : std::nullopt;
  // Compared by the instances in force but shown as written. Raising 1 to 3 returns "3"; going
  // from 0 to 1 returns nothing.
  if (key == "max_instances")
    return instances_in_force(e.max_instances) > instances_in_force(b.max_instances)
               ? std::optional(std::to_string(e.max_instances))
               : std::nullopt;
  // Zero or less means no limit. With 50 below, a project value of 80 or of 0 widens, while 20
  // narrows. With no limit below, no value can widen.
  if (key == "max_tool_calls")
    return b.max_tool_calls > 0 && (e.max_tool_calls <= 0 || e.max_tool_calls > b.max_tool_calls)
               ? std::optional(std::to_string(e.max_tool_calls))
               : std::nullopt;
  if (key == "resumable_sessions")
    return on(e.resumable_sessions, true) && !on(b.resumable_sessions, true) ? std::optional(as_text(true))
                                                                             : std::nullopt;
  // A key without a branch above ends here and counts as unchanged. A new row in kAgentKeyRules
  // that is Held or Narrows therefore needs its own branch, or its changes are never put to the
  // gate.
  return std::nullopt;
}

// The agent registry directories split by layer once for every agent the
// survey reviews: the project's, and the others in search order.
struct RegistryDirs {
  std::vector<std::string> local;
  std::vector<std::string> others;
};

RegistryDirs split_registry_dirs(const std::vector<std::string>& dirs, const paths::Env& env) {
  RegistryDirs out;
  // Appending keeps the search order within each half, which the lookups in
  // review_project_definition depend on, as the first directory holding the agent decides.
  for (const auto& d : dirs) (paths::layer(d, env) == paths::kLayerLocal ? out.local : out.others).push_back(d);
  return out;
}

// Finds out whether the project defines the agent and, if so, what must be asked before its
// definition counts. An empty parts list means there is nothing to ask and the entry stays as
// loaded. Nothing is changed here; hold_project_definition acts on the review later.
Result<DefinitionReview> review_project_definition(const AgentEntry& entry, const std::string& name,
                                                   const RegistryDirs& dirs) {
  DefinitionReview r;
  // Either file alone makes the project a definer of the agent. The first one found is kept, and
  // it is the file the gate is asked about.
  for (size_t i = 0; i < dirs.local.size() && r.local_file.empty(); ++i) {
    for (const char* f : {"agent.json", "instruction.md"}) {
      std::string p = path::join({dirs.local[i], name, f});
      if (fs::exists(p)) {
        r.local_file = p;
        break;
      }
    }
  }
  if (r.local_file.empty()) return r;
  // Loads the agent again without the project's directories to see what would remain if the
  // project's definition were held back. NotFound just means that only the project defines it; any
  // other error ends the load.
  if (auto got = load_agent_from_registry(name, dirs.others); got.ok()) {
    r.below = std::move(*got);
    r.replaces = true;
  } else if (!got.error().is(ErrorKind::NotFound)) {
    return got.error();
  }
  if (r.replaces) {
    // The user's definition stays unless every change only narrows it.
    r.parts = agent_definition_widenings(entry, r.below);
    if (!r.parts.empty()) {
      // If the user has the agent switched off, holding the project's version back leaves it off,
      // so both its registry name and the project's name for it have no agent behind them.
      if (!r.below.enabled.value_or(true)) r.gone.insert({name, normalize_name(entry.name)});
      // A held rename also removes a name: if the project calls the user's "helper" by the name
      // "scout", nobody answers to "scout" while the question is open.
      if (normalize_name(entry.name) != normalize_name(r.below.name)) r.gone.insert(normalize_name(entry.name));
    }
    return r;
  }
  // An agent only the project defines: what it names that starts something
  // waits.
  const std::vector<std::string> named = agent_named_servers(entry);
  // With no lower definition to compare against, only the paths, servers, peers and skill library
  // the entry names are asked about. Naming none of them leaves parts empty, and the agent runs
  // unasked.
  r.servers_differ = !named.empty();
  if (r.servers_differ) r.parts = named;
  return r;
}

// Holds back what the project's review found: the other layers'
// definition (or, for an agent only the project defines, none of its
// servers) stays in force.
void hold_project_definition(AgentEntry& entry, const DefinitionReview& r) {
  // The whole lower entry comes back, not just the keys that widened, so changes to the
  // description or instruction are dropped along with them.
  if (r.replaces) {
    entry = r.below;
    return;
  }
  if (r.servers_differ) {
    // These are the five keys that agent_named_servers lists. The two must stay in step: a key
    // reported there but not cleared here would remain in force while it is held.
    entry.mcp_config_path.clear();
    entry.permissions_config_path.clear();
    entry.mcp_servers.reset();
    entry.a2a_agents.clear();
    entry.softskills_dir.clear();
  }
}

// Shell-output filters of the project's own configuration directory change
// commands and what the model reads: in force only once admitted; until then
// the next layer's filters directory serves.
// A configuration file's text as an item shows it: compact when it is JSON,
// "(unreadable)" when it cannot be read. With its whole text, a changed file
// is a new item, never one a yes admitted under the same name.
std::string file_item_text(const std::string& file) {
  auto text = fs::read_config_file(file);
  std::string body = text.ok() ? std::string(str::trim_space(*text)) : "(unreadable)";
  // Parsing and dumping removes the layout, so a file that was merely re-indented gives the same
  // item text. Text that does not parse is shown trimmed.
  if (text.ok())
    if (auto doc = ruvak::json::parse(body); doc.ok()) body = ruvak::json::dump(*doc);
  return str::visible(body);
}

// The filters of `dir`, one item each with its whole text.
std::vector<std::string> filter_items(const std::string& dir) {
  // A directory that cannot be listed gives an empty list, the same as one without .json files;
  // callers cannot tell the two apart.
  std::vector<std::string> held;
  if (auto names = fs::list_dir(dir); names.ok())
    for (const auto& n : *names)
      if (n.ends_with(".json"))
        held.push_back("shell-output filter " + str::quote(n) + ": " + file_item_text(path::join({dir, n})));
  return held;
}

// Asks about the filters directory when it lies in the project's layer and filtering is on. If it
// is not admitted, the setting moves to the first existing filters directory outside the project's
// layer, taken in search order.
void gate_project_filters(RuntimeSettings& s, const paths::Env& env, const mcp::ProjectGate& gate) {
  if (!s.bash_output_filter_enabled || paths::layer(s.bash_output_filters_dir, env) != paths::kLayerLocal) return;
  std::vector<std::string> held = filter_items(s.bash_output_filters_dir);
  // With no .json file there is nothing to ask and the directory stays. Otherwise a missing gate
  // counts as a refusal.
  if (held.empty() || (gate && gate(s.bash_output_filters_dir, held))) return;
  // Serves when no other layer has a filters directory. It is not checked for existence, unlike
  // the candidates in the loop.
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

// A relative path in a configuration file is taken from the working
// directory: it names a file of whatever project the program runs in, which
// the user's or the system's file cannot mean to be the project's before the
// user trusts it. Each such path (relative_item_paths) is an item of the
// trust question with what it names; until `gate` admits it the key counts
// as unset (the default library, the next layer's filters) or, for an
// agent's permission file, as a file that does not load.
struct RelativePaths {
  std::string cwd;
  const mcp::ProjectGate& gate;

  // An empty path means the key is unset, so it is not treated as relative.
  bool relative(const std::string& p) const { return !p.empty() && !path::is_abs(p); }
  // When the working directory is unknown the path is passed on as it stands, since there is
  // nothing to join it to.
  std::string full(const std::string& p) const { return cwd.empty() ? p : path::join({cwd, p}); }
  // Whether the relative path `p` of `key` may be read: `what` says what it
  // would do and `content` what it holds.
  bool admitted(const std::string& p, std::string_view key, std::string_view what,
                const std::vector<std::string>& content) const {
    // Makes one item per piece of content, each repeating the key and path so it can be read on
    // its own. Without content the head alone is the item, so the path is still asked about.
    std::vector<std::string> held;
    const std::string head =
        fmt::format("{} {} (a relative path, read from this project: {})", key, str::quote(p), what);
    if (content.empty()) held.push_back(head);
    for (const auto& c : content) held.push_back(head + ": " + c);
    return gate && gate(full(p), held);
  }
};

// Compares s with defaults to find the values agents.json set, and puts a relative one back to its
// default unless the gate admits it. An admitted path stays relative in the settings; the full
// form is used for reading and for the question.
void hold_relative_settings_paths(RuntimeSettings& s, const RuntimeSettings& defaults, const paths::Env& env,
                                  const mcp::ProjectGate& gate) {
  // `defaults` holds what the keys give when unset.
  RelativePaths rel{env.cwd.empty() ? path::getwd().value_or("") : env.cwd, gate};
  // Only what agents.json set: the defaults lie in the program home.
  if (s.soft_skills_dir != defaults.soft_skills_dir && rel.relative(s.soft_skills_dir) &&
      !rel.admitted(s.soft_skills_dir, "softskills_dir", "the skill library the agents read and write", {}))
    s.soft_skills_dir = defaults.soft_skills_dir;
  // With filtering switched off the directory is left as it is and no question is asked.
  if (s.bash_output_filter_enabled && s.bash_output_filters_dir != defaults.bash_output_filters_dir &&
      rel.relative(s.bash_output_filters_dir)) {
    // The filters are read from the resolved directory so their text can be shown. Should it hold
    // none, the path is still asked about, because admitted then makes an item of the head alone.
    const std::string dir = rel.full(s.bash_output_filters_dir);
    if (!rel.admitted(s.bash_output_filters_dir, "bash_output_filters_dir",
                      "filters that change commands and their output", filter_items(dir)))
      s.bash_output_filters_dir = defaults.bash_output_filters_dir;
  }
}

// Works on resolved agents, so it runs after resolve_agent_entries. The two keys are held
// differently: a refused skill directory is cleared, while a refused permission file keeps its
// path and is marked by permissions_config_held.
void hold_relative_agent_paths(std::vector<RuntimeAgentConfig>& agents, const paths::Env& env,
                               const mcp::ProjectGate& gate) {
  RelativePaths rel{env.cwd.empty() ? path::getwd().value_or("") : env.cwd, gate};
  for (auto& a : agents) {
    const std::string who = fmt::format("agent {}", str::quote(a.name));
    if (rel.relative(a.soft_skills_dir) &&
        !rel.admitted(a.soft_skills_dir, who + " softskills_dir", "the agent's skill library, read and written", {}))
      a.soft_skills_dir.clear();
    // Absolute and empty paths skip this block and leave permissions_config_held as it was. The
    // tests for a missing file and a directory come first, so the file is read and the gate asked
    // only when there is a file to show.
    if (rel.relative(a.permissions_config_path)) {
      const std::string file = rel.full(a.permissions_config_path);
      // A file that is not there asks every call as it is; one that appears
      // later was never asked about.
      a.permissions_config_held = !fs::exists(file) || fs::is_dir(file) ||
                                  !rel.admitted(a.permissions_config_path, who + " permissions_config_path",
                                                "the agent's own permission file, its guard", {file_item_text(file)});
    }
  }
}

}  // namespace

// The span views a constexpr table in this file, so it stays valid for the whole run and the
// caller owns nothing.
std::span<const AgentKeyRule> agent_key_rules() { return kAgentKeyRules; }

namespace {
// The rows are descriptive text. The waiting of sub-agent callers and squads is carried out in
// read_configuration_files, so a change to those rules there needs its row changed here as well.
constexpr ItemReference kItemReferences[] = {
    {"squad to an agent the list holds", "agents.json squads.*.leader, squads.*.members", "agent",
     "the project's squad waits with the agent (an item of the question); the start goes on with the others"},
    {"squad to an agent its definition holds", "agents.json squads.*.leader, squads.*.members", "agent",
     "the squad waits with the agent's definition (an item of the same file)"},
    {"sub-agent to an agent the list holds", "agent.json subagents", "agent",
     "the project's agent that calls it waits with it, and so on up the calls"},
    {"sub-agent to an agent its definition holds", "agent.json subagents", "agent",
     "the agents that call it are switched off with it (items of its file), and their squads wait"},
    {"agent to a held MCP server", "agent.json mcp_servers", "MCP server",
     "a name without a loaded server mounts nothing; the agent starts without it"},
    {"agent to a held MCP file", "agent.json mcp_config_path", "MCP file",
     "the user's file (or none) stays; the project's servers are asked about one by one"},
    {"agent to a held peer", "agent.json a2a_agents", "A2A agent", "a name without a loaded peer offers nothing"},
    {"agent to a skill", "agent.json skills", "skill",
     "a name no skill directory serves is passed over; a project skill's requires.json waits on its own"},
    {"agent to a permission file", "agent.json permissions_config_path", "permission file",
     "the user's file stays; a file that does not load, or is not there, asks every call of the agent"},
    {"agent to a model", "agent.json model_ref", "model",
     "a model whose provider is held loses the reference and is served by the user's providers"},
    {"router to a squad", "agents.json router_squad", "squad",
     "a router squad no agent or squad answers to is made for the router"},
    {"peer to a squad", "a2a_config.json agents.*.squad", "squad", "the whole peer entry waits for trust"},
};
}  // namespace

std::span<const ItemReference> item_references() { return kItemReferences; }

namespace {
// The rows for softskills_dir, bash_output_filters_dir and the agent's permissions_config_path
// describe what hold_relative_settings_paths and hold_relative_agent_paths do. Keep the text and
// those two functions in step.
constexpr RelativeItemPath kRelativeItemPaths[] = {
    {"registry/agents/*/agent.json", "permissions_config_path",
     "an item of the trust question with the file's text; until it is admitted the file counts as one that does not "
     "load: every call of the agent is asked"},
    {"registry/agents/*/agent.json", "softskills_dir",
     "an item of the trust question; until it is admitted the agent has no directory "
     "of its own (the library root's one for its name serves)"},
    {"registry/agents/*/agent.json", "mcp_config_path",
     "a file in the project: each of its servers is an item of the trust question (load_agent_mcp_config)"},
    {"agents.json", "softskills_dir",
     "an item of the trust question; until it is admitted the program home's library "
     "serves"},
    {"agents.json", "bash_output_filters_dir",
     "an item of the trust question with each filter's text; until it is admitted the filters the key gives when "
     "unset serve"},
    {"agents.json", "mcp_config_path", "not read: the layers' mcp_config.json files are"},
    {"agents.json", "permissions_config_path", "not read: the layers' permissions.json files are"},
    {"agents.json", "hooks_config_path", "not read: the layers' hooks.json files are"},
    {"mcp_config.json", "servers.*.command",
     "a server whose program the project directory would serve (a relative path, or a relative PATH entry) does not "
     "start before trust (mcp::start_dir_hold)"},
    {"mcp_config.json", "servers.*.requires.*.command",
     "only looked for (a relative one in the project): nothing runs from it; install lines run away from the project "
     "before trust (project_safe_installer)"},
    {"lsp_config.json", "servers.*.command",
     "every first start in a project root is asked before trust (lsp_start_gate), showing the command"},
    {"lsp_config.json", "servers.*.requires.*.command",
     "only looked for (a relative one in the project): nothing runs from it; install lines run away from the project "
     "before trust (project_safe_installer)"},
    {"hooks.json", "hooks.*.*.hooks.*.command",
     "a shell line of the user's or the system's whose programs the project directory would serve (a relative path, "
     "or a name a relative PATH entry finds, in any command word; or a line the shell reader cannot tell) does not run "
     "before trust (project_hook_hold, over mcp::project_program_hold): it is named once, a held PreToolUse hook "
     "asks the call and a held UserPromptSubmit hook the prompt; every other runs in mcp::neutral_dir until then"},
    {"permissions.json", "additionalDirectories",
     "directories the user's rules grant, named from where the program runs; nothing is read from them"},
    {"permissions.json", "permissions.additionalDirectories",
     "directories the user's rules grant, named from where the program runs; nothing is read from them"},
};
}  // namespace

std::span<const RelativeItemPath> relative_item_paths() { return kRelativeItemPaths; }

// Judges a dotted key by its last segment, ignoring case. "servers.*.command" ends in "command"
// and matches exactly; "permissions.additionalDirectories" matches by its ending; "router_squad"
// matches nothing.
bool names_path(std::string_view key) {
  const size_t dot = key.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  const std::string lower = str::to_lower(last);
  return lower.ends_with("_path") || lower.ends_with("_dir") || lower.ends_with("directories") ||
         lower.ends_with("_file") || lower == "command" || lower == "cwd" || lower == "path" || lower == "dir";
}

// Walks the rule table, so the items come out in the table's order. Raising max_tool_calls from 50
// to 80 gives "max_tool_calls 80 (raises the limit)". An empty result lets the project's
// definition stand unasked.
std::vector<std::string> agent_definition_widenings(const AgentEntry& project, const AgentEntry& below) {
  std::vector<std::string> out;
  for (const auto& row : kAgentKeyRules) {
    // Text rows are left out because a changed description or instruction alone does not count as
    // widening. Held and Narrows are not told apart here; the branch in widens carries that
    // difference.
    if (row.change == AgentKeyChange::Text) continue;
    if (auto v = widens(row.key, project, below))
      out.push_back(fmt::format("{} {} ({})", row.key, str::visible(*v), row.why));
  }
  return out;
}

// Lists what an entry names beyond its own text, one item per key that has a value. A key that is
// blank, unset or an empty list adds nothing, so an agent without such keys gives an empty result.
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

// Runs the full resolution with default options and keeps only the outcome, so it reports the same
// errors a start with those options would meet.
Status check_configuration_loads(const paths::Env& env) {
  auto s = resolve_runtime_settings(Options{}, env);
  if (!s.ok()) return s.error();
  return ok_status();
}

std::function<Status()> configuration_start_check(const paths::Env& env) {
  // env is captured by copy because the returned function may outlive the caller's reference. The
  // files are read at each call, not when the function is made.
  return [env] { return check_configuration_loads(env); };
}

// Holds what was read, before the environment and options are applied. settings is the base that
// resolve_files copies, and file is kept for the squads and router squad, which are resolved later
// against the final agents. After reading, only resolution changes, under mu.
struct ConfigurationFiles {
  RuntimeSettings settings;
  RuntimeConfigFile file;

  // The last resolution of these files (settings_from_files, all but the
  // options' plain path and name replacements) and what it depended on
  // besides them: the curator flag of the options and every environment
  // variable it read, with the value it saw. Taken again while all of those
  // are the same; the start-up survey and the first generation then
  // resolve the files once between them.
  struct Resolution {
    std::optional<bool> curator;
    std::vector<std::pair<std::string, std::optional<std::string>>> variables;
    // An error is stored like a success, so a failed resolution is returned again, without another
    // try, for as long as its recorded inputs hold.
    std::optional<Result<RuntimeSettings>> settings;

    // An unset curator flag differs from false, and an unset variable from an empty one, because
    // optionals are compared. A change to a variable that was not asked for does not matter.
    bool holds_for(const std::optional<bool>& c, const paths::Env& env) const {
      if (c != curator) return false;
      for (const auto& [name, value] : variables)
        if (env.get(name) != value) return false;
      return true;
    }
  };
  mutable std::mutex mu;
  // Points to a const object that is replaced as a whole, never edited once stored. A reader that
  // copied the pointer under mu can go on using it after another thread stores a newer one.
  mutable std::shared_ptr<const Resolution> resolution;
};

bool uses_default_files(const Options& options) { return blank(options.config_path) && !options.config_path_strict; }

// Loads the files, merges them over the defaults and settles every question for the gate that is
// raised here. The result holds nothing from the environment overrides or the options apart from
// the config path, so it can serve several calls of settings_from_files.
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
    // A missing agents.json is fine, even at a path the options gave, unless config_path_strict is
    // set; file then keeps its default values. Errors other than NotFound end the load.
    file = std::move(r).value();
  } else if (options.config_path_strict || !r.error().is(ErrorKind::NotFound)) {
    return r.error();
  }

  // The literal text null is let through as if the key were absent; any other content is refused
  // with a message saying where the block belongs.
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

  // Providers come first because normalize_model_catalog takes the finished provider list.
  s.providers = normalize_provider_catalog(models.providers, env);
  RUVAK_ASSIGN(s.models, normalize_model_catalog(models.models, s.providers, env));
  if (!blank(models.embed_model_ref)) s.embed_model_ref = normalize_name(models.embed_model_ref);
  if (!blank(models.eval_model_ref)) s.eval_model_ref = normalize_name(models.eval_model_ref);
  s.override_model_ref = normalize_name(models.override_model_ref);
  s.override_model_enabled = models.override_model_enabled;

  // Remembers the two directories as they are before agents.json is applied, for the comparison in
  // hold_relative_settings_paths. A further key held there must be copied here too, or it would be
  // compared with an empty value.
  RuntimeSettings unset;
  unset.soft_skills_dir = s.soft_skills_dir;
  unset.bash_output_filters_dir = s.bash_output_filters_dir;
  apply_agents_file(s, file, env);
  // Runs before gate_project_filters because a refused relative path falls back to the default
  // directory, which may itself lie in the project's layer and then still has to be asked about.
  hold_relative_settings_paths(s, unset, env, gate);
  gate_project_filters(s, env, gate);

  // An empty agent list keeps the agents from default_runtime_settings, and no definition is
  // reviewed.
  if (!file.agents.empty()) {
    const auto dirs = paths::agents_registry_search_dirs(env);
    std::vector<AgentEntry> entries;
    std::vector<std::string> names;
    // names and entries run in parallel by index. names holds the name the registry was searched
    // by, while entries[i].name is what the definition calls itself; the two can differ, so both
    // are used below.
    for (const auto& name : file.agents) {
      names.push_back(normalize_name(name));
      RUVAK_ASSIGN(auto entry, load_agent_from_registry(names.back(), dirs));
      entries.push_back(std::move(entry));
    }
    std::vector<DefinitionReview> reviews;
    const RegistryDirs split = split_registry_dirs(dirs, env);
    // All reviews are made before any entry is changed, so each one judges the definition as it
    // was loaded.
    for (size_t i = 0; i < entries.size(); i++) {
      RUVAK_ASSIGN(auto r, review_project_definition(entries[i], names[i], split));
      reviews.push_back(std::move(r));
    }
    // Agents (by their resolved names) whose MCP file the project chose.
    std::set<std::string> project_mcp_files;
    // Names no agent answers to while the project waits for trust.
    std::set<std::string> held_off;
    for (size_t i = 0; i < entries.size(); i++) {
      DefinitionReview& r = reviews[i];
      if (r.parts.empty()) continue;
      // What names an agent that goes away with the definition waits with
      // it: the agents that call it (and those that call them) and the
      // squads that name any of them.
      std::set<std::string> gone = r.gone;
      std::vector<size_t> callers;
      // Repeats until a pass adds nobody. With entries a, b, c, where a calls b, b calls c and c
      // is gone, the first pass adds b, the second a, and the third adds none and ends the loop.
      // An entry joins at most once, so the loop ends even when agents call each other in a
      // circle.
      for (bool grew = !gone.empty(); grew;) {
        grew = false;
        for (size_t j = 0; j < entries.size(); j++) {
          if (j == i || std::ranges::find(callers, j) != callers.end()) continue;
          const auto subs = name_set(entries[j].subagents);
          if (std::ranges::none_of(gone, [&](const std::string& n) { return subs.count(n) > 0; })) continue;
          callers.push_back(j);
          // Both names go in, because other agents and squads may refer to the agent by either.
          gone.insert({names[j], normalize_name(entries[j].name)});
          grew = true;
        }
      }
      std::vector<std::string> parts = r.parts;
      for (size_t j : callers)
        parts.push_back(fmt::format("agent {} (calls it in subagents: waits with it)", str::quote(names[j])));
      // Squads are still complete here, as the erasing waits until after this loop. Each question
      // thus lists every squad it affects, including ones an earlier refusal already holds back.
      for (const auto& sq : file.squads)
        if (std::ranges::any_of(gone, [&](const std::string& n) { return names_agent(sq, n); }))
          parts.push_back(fmt::format("squad {} (names the agent: waits with it)", str::quote(sq.name)));
      for (auto& p : parts) p = fmt::format("agent {} {}", str::quote(names[i]), p);
      // One answer covers the agent, its callers and its squads, since they are passed together.
      // Without a gate the definition is held.
      if (gate && gate(r.local_file, parts)) {
        // Notes that the admitted MCP file is the project's choice. For an agent only the project
        // defines, r.below is a default entry, so any path it names counts.
        if (!blank(entries[i].mcp_config_path) &&
            str::trimmed(entries[i].mcp_config_path) != str::trimmed(r.below.mcp_config_path))
          project_mcp_files.insert(normalize_name(entries[i].name));
        continue;
      }
      hold_project_definition(entries[i], r);
      // Callers are switched off rather than replaced: their own definitions may be unchanged, but
      // they would call an agent that is not there.
      for (size_t j : callers) entries[j].enabled = false;
      held_off.insert(gone.begin(), gone.end());
    }
    // The start goes on with the squads that name none of them.
    std::erase_if(file.squads, [&](const SquadEntry& sq) {
      // file refers to the stored RuntimeConfigFile, so squads erased here are also gone for every
      // later settings_from_files call on these files.
      return std::ranges::any_of(held_off, [&](const std::string& n) { return names_agent(sq, n); });
    });
    RUVAK_ASSIGN(s.agents, resolve_agent_entries(entries, s.models));
    // The set was filled with normalized entry names and is looked up by the resolved agent's
    // name, so the mark can only be set once the entries are resolved.
    for (auto& a : s.agents) a.mcp_config_from_project = project_mcp_files.count(a.name) > 0;
    hold_relative_agent_paths(s.agents, env, gate);
  }

  return ConfigurationFilesPtr(std::move(out));
}

namespace {

// What the files say under the curator flag of the options and the
// environment: every step of settings_from_files but the replacements of
// paths and names that the options make, which no step here reads.
Result<RuntimeSettings> resolve_files(const ConfigurationFiles& files, const std::optional<bool>& curator,
                                      const paths::Env& env) {
  // Works on a copy, so the same files can be resolved again under another environment.
  RuntimeSettings s = files.settings;
  const RuntimeConfigFile& file = files.file;
  apply_environment(s, env);
  // Applied after the environment so that the option wins: RUVAK_CURATOR_ENABLED=1 with a curator
  // flag of false leaves the curator off.
  if (curator) apply_curator_enabled_override(s.agents, *curator);

  s.agents = map_agent_entries(s.agents, normalized_agent_config);
  // Needs the environment applied first, since that may set the override reference and its flag,
  // and comes before inheritance so that with_inherited_models sees the agents as the override
  // left them.
  apply_model_override(s);
  RUVAK_ASSIGN(s.agents, with_inherited_models(s.agents));
  RUVAK_TRY(validate_sub_agent_graph(s.agents));
  // Squads are resolved against the final agent list, after the curator entry, normalizing and the
  // sub-agent check. ensure_default_squad then works on the result.
  RUVAK_ASSIGN(auto squads, resolve_squad_entries(file.squads, s.agents));
  s.squads = ensure_default_squad(std::move(squads), s.agents);
  s.router_squad = resolve_router_squad_name(file.router_squad, env);

  for (const auto& a : s.agents) {
    // Agents with no limit of their own get no entry, and the map is not created until the first
    // one that has a limit: limits of 0 and 30 give a map with one entry.
    if (a.max_tool_calls <= 0) continue;
    if (!s.turn_budget.per_agent) s.turn_budget.per_agent.emplace();
    (*s.turn_budget.per_agent)[a.name] = a.max_tool_calls;
  }

  s.config_path = path::clean(s.config_path);
  s.models_config_path = path::clean(s.models_config_path);
  return s;
}

}  // namespace

Result<RuntimeSettings> settings_from_files(const ConfigurationFiles& files, const Options& options,
                                            const paths::Env& env) {
  std::optional<bool> curator = options.curator_enabled;
  // An explicit curator_enabled outranks disable_auto_curate, which is looked at only when the
  // former is unset.
  if (!curator && options.disable_auto_curate) curator = false;

  std::shared_ptr<const ConfigurationFiles::Resolution> done;
  {
    // The lock covers just the pointer copy. Comparing and resolving run outside it, so two
    // threads may resolve at the same time; each returns its own result and the later store stays.
    std::lock_guard<std::mutex> l(files.mu);
    done = files.resolution;
  }
  if (!done || !done->holds_for(curator, env)) {
    auto made = std::make_shared<ConfigurationFiles::Resolution>();
    made->curator = curator;
    // The resolution reads the environment through this copy, which notes
    // every variable asked for and what it held.
    paths::Env noted = env;
    // The recording works only for reads that go through this function. A step of resolve_files
    // that read the environment another way would leave no trace, and a stale resolution would be
    // reused after that variable changed. The references captured here are safe from dangling
    // because noted is used only within this block.
    noted.getenv = [&env, &made](std::string_view name) {
      auto v = env.get(name);
      made->variables.emplace_back(std::string(name), v);
      return v;
    };
    made->settings = resolve_files(files, curator, noted);
    // Stored only once it is filled in, so a reader that finds a resolution can rely on its
    // settings being present.
    std::lock_guard<std::mutex> l(files.mu);
    files.resolution = made;
    done = std::move(made);
  }
  if (!done->settings->ok()) return done->settings->error();

  // The options' replacements go into a copy, leaving the stored resolution free of them. Calls
  // with different paths or app names can therefore share it.
  RuntimeSettings s = done->settings->value();
  // Applied last so that these options win over files and environment; a blank option changes
  // nothing.
  if (!blank(options.soft_skills_dir)) s.soft_skills_dir = str::trimmed(options.soft_skills_dir);
  if (!blank(options.app_name)) s.app_name = str::trimmed(options.app_name);
  if (!blank(options.mcps_config_path)) s.mcp_config_path = str::trimmed(options.mcps_config_path);
  if (!blank(options.permissions_config_path))
    s.permissions_config_path = str::trimmed(options.permissions_config_path);
  return s;
}

// Reads the files anew on each call, so the stored resolution is of no use between calls. A caller
// that resolves more than once keeps the result of read_configuration_files and calls
// settings_from_files on it.
Result<RuntimeSettings> resolve_runtime_settings(const Options& options, const paths::Env& env,
                                                 const mcp::ProjectGate& gate) {
  RUVAK_ASSIGN(ConfigurationFilesPtr files, read_configuration_files(options, env, gate));
  return settings_from_files(*files, options, env);
}

}  // namespace ruvak::agent
