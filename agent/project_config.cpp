#include "agent/project_config.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/build_plugins.hpp"
#include "agent/config_files.hpp"
#include "agent/options.hpp"
#include "agent/project_trust.hpp"
#include "agent/registry_agent.hpp"
#include "agent/runtime_config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/astgrep/astgrep.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/hooks/config.hpp"
#include "internal/lsp/config.hpp"
#include "internal/paths/named_items.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/registries/registries.hpp"

namespace ruvak::agent {

namespace {

using PJson = nlohmann::json;

constexpr KeyClass kHeld = KeyClass::HeldBack;
constexpr KeyClass kFree = KeyClass::Harmless;

// Where each kind of held-back key is held back.
constexpr std::string_view kByMerge = "layer merge";                // load_limited_section
constexpr std::string_view kByMcpGate = "server gate";              // mcp::read_layered_document
constexpr std::string_view kByLspGate = "language-server gate";     // lsp::load_default
constexpr std::string_view kByHooks = "hook reloader";              // Infrastructure::hooks
constexpr std::string_view kByPerms = "permission trust";           // LayerTrust::limit
constexpr std::string_view kByAgentGate = "agent definition gate";  // resolve_runtime_settings
constexpr std::string_view kByFilters = "filters directory";        // resolve_runtime_settings
constexpr std::string_view kByRegistries = "registries file";       // registries_config_path
constexpr std::string_view kByInstall = "install question";         // the dependency gates ask first
constexpr std::string_view kByLimit = "limit merge";                // strip_held_keys: only a raise waits
constexpr std::string_view kByAgentList = "agent list";             // hold_dormant_agents
constexpr std::string_view kNone = "";

constexpr std::string_view kStarts = "starts a program or connects to a server";
constexpr std::string_view kChooses = "chooses among the user's own agents, models or squads";
constexpr std::string_view kShapes = "shapes the project's own work (names, text, limits, matching)";

// The one table. Keys of records the decoders read are listed with their
// full dotted path; a test decodes every file with a recording probe and
// fails on a key that is missing here.
constexpr ConfigKey kKeys[] = {
    // agents.json
    {"agents.json", "softskills_dir", kHeld, "writes the skill library outside the project", kByMerge},
    {"agents.json", "app_name", kFree, kShapes, kNone},
    {"agents.json", "token_optimization", kHeld, "turns on shell-output filters: changes commands and their output",
     kByMerge},
    {"agents.json", "bash_output_filters_dir", kHeld, "chooses the shell-output filters", kByMerge},
    {"agents.json", "bash_timeout_seconds", kHeld, "raises the limit on a command's run time", kByLimit},
    {"agents.json", "mcp_config_path", kHeld, kStarts, kByMerge},
    {"agents.json", "permissions_config_path", kHeld, "replaces the permission rules (a guard)", kByMerge},
    {"agents.json", "hooks_config_path", kHeld, "replaces the hooks (a guard)", kByMerge},
    {"agents.json", "serpapi_key", kHeld, "chooses a credential sent to the search service", kByMerge},
    {"agents.json", "serper_key", kHeld, "chooses a credential sent to the search service", kByMerge},
    {"agents.json", "embed_model_ref", kFree, kChooses, kNone},
    {"agents.json", "eval_model_ref", kFree, kChooses, kNone},
    {"agents.json", "agents", kHeld, "switches on the user's own agents, whose definitions may start servers",
     kByAgentList},
    {"agents.json", "squads", kFree, "chooses among the user's agents; one naming an agent held back waits with it",
     kNone},
    {"agents.json", "squads.*.name", kFree, kShapes, kNone},
    {"agents.json", "squads.*.description", kFree, kShapes, kNone},
    {"agents.json", "squads.*.leader", kFree, kChooses, kNone},
    {"agents.json", "squads.*.members", kFree, kChooses, kNone},
    {"agents.json", "squads.*.hidden", kFree, kShapes, kNone},
    {"agents.json", "router_squad", kFree, kChooses, kNone},
    {"agents.json", "turn_budget", kFree, "holds the keys below", kNone},
    {"agents.json", "turn_budget.max_tool_calls", kHeld, "raises the limit on a turn's tool calls", kByLimit},
    {"agents.json", "turn_budget.max_tokens", kHeld, "raises the limit on a turn's tokens", kByLimit},
    {"agents.json", "models", kFree, "an older layout that stops the start", kNone},
    // models.json: the project may choose among the user's providers and
    // models; endpoints, kinds and keys are the user's.
    {"models.json", "providers", kHeld, "chooses endpoints and the credentials sent to them", kByMerge},
    {"models.json", "providers.*", kHeld, "chooses an endpoint and the credential sent to it", kByMerge},
    {"models.json", "providers.*.kind", kHeld, "chooses the wire and the credential", kByMerge},
    {"models.json", "providers.*.base_url", kHeld, "chooses the endpoint", kByMerge},
    {"models.json", "providers.*.api_key", kHeld, "chooses the credential", kByMerge},
    {"models.json", "models", kFree, kChooses, kNone},
    {"models.json", "models.*.provider_ref", kFree, kChooses, kNone},
    {"models.json", "models.*.provider", kHeld, "chooses the wire and the credential", kByMerge},
    {"models.json", "models.*.model", kFree, kChooses, kNone},
    {"models.json", "models.*.base_url", kHeld, "chooses the endpoint", kByMerge},
    {"models.json", "models.*.api_key", kHeld, "chooses the credential", kByMerge},
    {"models.json", "models.*.context_length", kFree, kShapes, kNone},
    {"models.json", "models.*.input_token_price_per_million", kFree, kShapes, kNone},
    {"models.json", "models.*.output_token_price_per_million", kFree, kShapes, kNone},
    {"models.json", "models.*.cached_input_token_price_per_million", kFree, kShapes, kNone},
    {"models.json", "models.*.cache_creation_token_price_per_million", kFree, kShapes, kNone},
    {"models.json", "models.*.embedding", kFree, kShapes, kNone},
    {"models.json", "models.*.dim", kFree, kShapes, kNone},
    {"models.json", "models.*.disable_streaming", kFree, kShapes, kNone},
    {"models.json", "models.*.prompt_cache", kFree, kShapes, kNone},
    {"models.json", "embed_model_ref", kFree, kChooses, kNone},
    {"models.json", "eval_model_ref", kFree, kChooses, kNone},
    {"models.json", "override_model_ref", kFree, kChooses, kNone},
    {"models.json", "override_model_enabled", kFree, kChooses, kNone},
    // mcp_config.json and a2a_config.json: every entry the project adds or
    // changes, with the inputs, waits as a whole.
    {"mcp_config.json", "servers", kHeld, kStarts, kByMcpGate},
    {"mcp_config.json", "servers.*.command", kHeld, kStarts, kByMcpGate},
    {"mcp_config.json", "servers.*.args", kHeld, kStarts, kByMcpGate},
    {"mcp_config.json", "servers.*.env", kHeld, kStarts, kByMcpGate},
    {"mcp_config.json", "servers.*.url", kHeld, kStarts, kByMcpGate},
    {"mcp_config.json", "servers.*.headers", kHeld, "chooses credentials sent to a server", kByMcpGate},
    {"mcp_config.json", "servers.*.type", kHeld, kStarts, kByMcpGate},
    {"mcp_config.json", "servers.*.requires", kHeld, "asks to install a program", kByMcpGate},
    {"mcp_config.json", "servers.*.requires.*.command", kHeld, "asks to install a program", kByMcpGate},
    {"mcp_config.json", "servers.*.requires.*.install", kHeld, "asks to install a program", kByMcpGate},
    {"mcp_config.json", "servers.*.requires.*.label", kHeld, "labels an install question", kByMcpGate},
    {"mcp_config.json", "inputs", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"mcp_config.json", "inputs.*.id", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"mcp_config.json", "inputs.*.type", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"mcp_config.json", "inputs.*.description", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"mcp_config.json", "inputs.*.default", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"mcp_config.json", "inputs.*.options", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"mcp_config.json", "inputs.*.password", kHeld, "asks the user for values sent to a server", kByMcpGate},
    {"a2a_config.json", "agents", kHeld, kStarts, kByMcpGate},
    {"a2a_config.json", "agents.*.url", kHeld, "chooses where prompts are sent", kByMcpGate},
    {"a2a_config.json", "agents.*.headers", kHeld, "chooses credentials sent to a peer", kByMcpGate},
    {"a2a_config.json", "agents.*.description", kHeld, kStarts, kByMcpGate},
    {"a2a_config.json", "agents.*.squad", kHeld, kStarts, kByMcpGate},
    {"a2a_config.json", "agents.*.session_name", kHeld, kStarts, kByMcpGate},
    {"a2a_config.json", "agents.*.create", kHeld, kStarts, kByMcpGate},
    {"a2a_config.json", "inputs", kHeld, "asks the user for values sent to a peer", kByMcpGate},
    // lsp_config.json: what starts a server is held back; what it serves is not.
    {"lsp_config.json", "servers", kHeld, kStarts, kByLspGate},
    {"lsp_config.json", "servers.*.command", kHeld, kStarts, kByLspGate},
    {"lsp_config.json", "servers.*.args", kHeld, kStarts, kByLspGate},
    {"lsp_config.json", "servers.*.env", kHeld, kStarts, kByLspGate},
    {"lsp_config.json", "servers.*.requires", kHeld, "asks to install a program, with the project's label", kByLspGate},
    {"lsp_config.json", "servers.*.requires.*.command", kHeld, "asks to install a program", kByLspGate},
    {"lsp_config.json", "servers.*.requires.*.install", kHeld, "asks to install a program", kByLspGate},
    {"lsp_config.json", "servers.*.requires.*.label", kHeld, "labels an install question", kByLspGate},
    {"lsp_config.json", "servers.*.extensions", kFree, kShapes, kNone},
    {"lsp_config.json", "servers.*.filenames", kFree, kShapes, kNone},
    {"lsp_config.json", "servers.*.root_markers", kFree, kShapes, kNone},
    {"lsp_config.json", "servers.*.language_id", kFree, kShapes, kNone},
    {"lsp_config.json", "servers.*.language_ids", kFree, kShapes, kNone},
    // hooks.json: hooks run programs; removals drop the user's guards.
    {"hooks.json", "hooks", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks.*.*.matcher", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks.*.*.hooks", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks.*.*.hooks.*.type", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks.*.*.hooks.*.command", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks.*.*.hooks.*.timeout", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks.*.*.hooks.*.fail_closed", kHeld, kStarts, kByHooks},
    {"hooks.json", "hooks_removed", kHeld, "removes the user's hooks (a guard)", kByHooks},
    // permissions.json: narrowing applies at once, widening waits.
    {"permissions.json", "permissions", kFree, "holds the keys below", kNone},
    {"permissions.json", "permissions.allow", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "permissions.ask", kFree, "narrows the permission guard", kNone},
    {"permissions.json", "permissions.deny", kFree, "narrows the permission guard", kNone},
    {"permissions.json", "permissions.defaultMode", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "permissions.additionalDirectories", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "allow", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "ask", kFree, "narrows the permission guard", kNone},
    {"permissions.json", "deny", kFree, "narrows the permission guard", kNone},
    {"permissions.json", "defaultMode", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "additionalDirectories", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "always_allow", kHeld, "widens the permission guard", kByPerms},
    {"permissions.json", "always_deny", kFree, "narrows the permission guard", kNone},
    {"permissions.json", "ask_user", kFree, "narrows the permission guard", kNone},
    // remote_registries.json: every registry is a network destination and a
    // source of installs.
    {"remote_registries.json", "*", kHeld, "names hosts to contact and install from", kByRegistries},
    {"remote_registries.json", "*.id", kHeld, "names a host to contact", kByRegistries},
    {"remote_registries.json", "*.name", kHeld, "names a host to contact", kByRegistries},
    {"remote_registries.json", "*.url", kHeld, "names a host to contact", kByRegistries},
    {"remote_registries.json", "*.provider", kHeld, "names a host to contact", kByRegistries},
    {"remote_registries.json", "*.kind", kHeld, "names a host to contact", kByRegistries},
    {"remote_registries.json", "*.kinds", kHeld, "names a host to contact", kByRegistries},
    {"remote_registries.json", "*.token", kHeld, "chooses a credential", kByRegistries},
    // The project's own registry agents: what they would start waits.
    {"registry/agents/*/agent.json", "mcp_config_path", kHeld, kStarts, kByAgentGate},
    {"registry/agents/*/agent.json", "permissions_config_path", kHeld, "replaces the permission rules (a guard)",
     kByAgentGate},
    {"registry/agents/*/agent.json", "mcp_servers", kHeld, kStarts, kByAgentGate},
    {"registry/agents/*/agent.json", "a2a_agents", kHeld, kStarts, kByAgentGate},
    {"registry/agents/*/agent.json", "softskills_dir", kHeld, "writes the agent's skill library outside the project",
     kByAgentGate},
    {"registry/agents/*/agent.json", "name", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "model_ref", kFree, kChooses, kNone},
    {"registry/agents/*/agent.json", "description", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "instruction", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "enabled", kHeld, "switches on the user's agent, whose servers start",
     kByAgentGate},
    {"registry/agents/*/agent.json", "leader", kFree, kChooses, kNone},
    {"registry/agents/*/agent.json", "builtin", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "allow_file_attachments", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "tools", kFree, "tool groups, every call under the permission guard", kNone},
    {"registry/agents/*/agent.json", "skills", kFree, kChooses, kNone},
    {"registry/agents/*/agent.json", "max_instances", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "max_tool_calls", kHeld, "raises the limit on the agent's tool calls",
     kByAgentGate},
    {"registry/agents/*/agent.json", "resumable_sessions", kFree, kShapes, kNone},
    {"registry/agents/*/agent.json", "subagents", kFree, kChooses, kNone},
    // Shell-output filters change commands and what the model sees.
    {"filters/*.json", "*", kHeld, "changes commands and their output", kByFilters},
    // Skills may ask to install programs: asked first, in a question that
    // names the skill's file.
    {"skills/*/requires.json", "*", kHeld, "asks to install a program", kByInstall},
    {"skills/*/SKILL.md", "*", kFree, "instructions", kNone},
    {"AGENT.md", "*", kFree, "instructions", kNone},
    {"registry/agents/*/instruction.md", "*", kFree, "instructions", kNone},
    {"registry/agents/default.md", "*", kFree, "instructions", kNone},
};

std::vector<std::string> split_path(std::string_view p) {
  std::vector<std::string> out;
  for (auto& s : str::split(p, ".")) out.push_back(std::move(s));
  return out;
}

bool path_matches(std::string_view pattern, std::string_view p) {
  auto a = split_path(pattern), b = split_path(p);
  if (a.size() != b.size()) {
    // A trailing "*" of a whole-file row covers any key of the file.
    return a.size() == 1 && a[0] == "*";
  }
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != "*" && !str::equal_fold(a[i], b[i])) return false;
  return true;
}

// The whole value: an item is admitted by its text, so a shortened one would
// hide from the question (and admit in later runs) whatever follows the cut,
// such as the host at the end of a long URL.
std::string shown_value(const PJson& v) {
  std::string t = v.is_string() ? str::quote(v.get<std::string>()) : ruvak::json::dump(v);
  return str::visible(t);
}

// The value under `key` of `below`: the exact key for an entry name (entries
// merge by exact name), else the key without regard to case.
const PJson* below_child(const PJson* below, const std::string& key, bool entry) {
  if (!below || !below->is_object()) return nullptr;
  if (entry) {
    auto it = below->find(key);
    return it == below->end() ? nullptr : &*it;
  }
  return ruvak::json::find_field(*below, key);
}

void strip_path(PJson& obj, const PJson* below, std::span<const std::string> segs, const std::string& shown,
                std::vector<std::string>& held) {
  if (!obj.is_object() || segs.empty()) return;
  const std::string& seg = segs[0];
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (seg == "*" || str::equal_fold(it.key(), seg)) keys.push_back(it.key());
  for (const auto& k : keys) {
    const PJson* b = below_child(below, k, seg == "*");
    std::string at = shown.empty() ? k : shown + "." + k;
    if (segs.size() > 1) {
      strip_path(obj[k], b, segs.subspan(1), at, held);
      continue;
    }
    const PJson& v = obj[k];
    if (v.is_null() || (b && *b == v)) continue;
    // An entry or section left empty by the deeper keys adds nothing.
    if (v.is_object() && v.empty()) {
      obj.erase(k);
      continue;
    }
    held.push_back(fmt::format("{}: {}", str::visible(at), shown_value(v)));
    obj.erase(k);
  }
}

std::string local_file_in(const std::string& name, const paths::Env& env) {
  for (const auto& p : paths::config_layers(name, env))
    if (paths::layer(p, env) == paths::kLayerLocal) return p;
  return "";
}

// Provider names as the catalogue compares them.
std::set<std::string> provider_names(const PJson& doc) {
  std::set<std::string> out;
  const PJson* ps = ruvak::json::find_field(doc, "providers");
  if (ps && ps->is_object())
    for (auto it = ps->begin(); it != ps->end(); ++it) out.insert(str::to_lower(str::trim_space(it.key())));
  return out;
}

// A model of the project that names a provider only the project defined
// (held back) loses that reference: it is then served as a model without a
// provider of its own, never by the held-back one, and the start does not
// fail on a dangling name.
void drop_refs_to_held_providers(PJson& local, const PJson& original, const PJson& below,
                                 std::vector<std::string>& held) {
  std::set<std::string> gone = provider_names(original);
  for (const auto& n : provider_names(below)) gone.erase(n);
  for (const auto& n : provider_names(local)) gone.erase(n);
  PJson* models = const_cast<PJson*>(ruvak::json::find_field(local, "models"));
  if (!models || !models->is_object()) return;
  for (auto it = models->begin(); it != models->end(); ++it) {
    if (!it->is_object()) continue;
    std::vector<std::string> refs;
    for (auto f = it->begin(); f != it->end(); ++f)
      if (str::equal_fold(f.key(), "provider_ref") && f->is_string() &&
          gone.count(str::to_lower(str::trim_space(f->get<std::string>()))))
        refs.push_back(f.key());
    for (const auto& r : refs) {
      held.push_back(
          fmt::format("models.{}.{}: {} (a provider held back)", str::visible(it.key()), r, shown_value((*it)[r])));
      it->erase(r);
    }
  }
}

// The limits a project may lower but not raise before trust, with the value
// in force when no layer sets one; a limit of `unlimited_at_or_below` or
// less means no limit at all, while for a limit without such a value a
// setting of zero or less is ignored (the one below stays in force).
struct LimitDefault {
  std::string_view path;
  int64_t fallback;
  bool zero_is_unlimited;
};
constexpr LimitDefault kLimitDefaults[] = {
    {"bash_timeout_seconds", kDefaultBashTimeoutSeconds, false},
    {"turn_budget.max_tool_calls", kDefaultTurnMaxToolCalls, true},
    {"turn_budget.max_tokens", kDefaultTurnMaxTokens, true},
};

const PJson* find_dotted(const PJson& doc, std::span<const std::string> segs) {
  const PJson* at = &doc;
  for (const auto& seg : segs) {
    if (!at->is_object()) return nullptr;
    at = ruvak::json::find_field(*at, seg);
    if (!at) return nullptr;
  }
  return at;
}

// The limit a value sets: nothing for no limit, the value below for a
// setting that is ignored.
std::optional<int64_t> limit_in_force(const LimitDefault& d, const PJson* v, std::optional<int64_t> below) {
  if (!v || v->is_null() || !v->is_number_integer()) return below;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  int64_t n = v->get<int64_t>();
  if (n > 0) return n;
  return d.zero_is_unlimited ? std::nullopt : below;
}

// A project value that raises a limit above the one the other layers set
// (or the built-in one) is removed; one that lowers it stays. A value of
// another kind than a number is held back whatever it is.
void strip_raised_limits(PJson& local, const PJson& below, std::vector<std::string>& held) {
  for (const auto& row : kKeys) {
    if (row.held_by != kByLimit) continue;
    const auto segs = split_path(row.path);
    const LimitDefault* d = nullptr;
    for (const auto& l : kLimitDefaults)
      if (l.path == row.path) d = &l;
    // The keys as the project wrote them, for the item.
    PJson* parent = &local;
    std::vector<std::string> written;
    for (size_t i = 0; i + 1 < segs.size() && parent; i++) {
      PJson* next = nullptr;
      if (parent->is_object())
        for (auto it = parent->begin(); it != parent->end() && !next; ++it)
          if (str::equal_fold(it.key(), segs[i])) {
            next = &*it;
            written.push_back(it.key());
          }
      parent = next;
    }
    if (!parent || !parent->is_object()) continue;
    std::vector<std::string> keys;
    for (auto it = parent->begin(); it != parent->end(); ++it)
      if (str::equal_fold(it.key(), segs.back())) keys.push_back(it.key());
    for (const auto& k : keys) {
      const PJson& v = (*parent)[k];
      if (v.is_null()) continue;
      const PJson* b = find_dotted(below, segs);
      bool raises;
      if (d && v.is_number_integer() && (!b || b->is_null() || b->is_number_integer())) {
        const std::optional<int64_t> before = limit_in_force(*d, b, d->fallback);
        const std::optional<int64_t> after = limit_in_force(*d, &v, before);
        raises = before && (!after || *after > *before);
      } else {
        raises = !(b && *b == v);
      }
      if (!raises) continue;
      std::string at = str::join(written, ".");
      held.push_back(
          fmt::format("{}: {} (raises the limit)", str::visible(at.empty() ? k : at + "." + k), shown_value(v)));
      parent->erase(k);
    }
  }
}

// The names of a list of agents as the settings compare them.
std::set<std::string> agent_names(const PJson* list) {
  std::set<std::string> out;
  if (list && list->is_array())
    for (const auto& n : *list)
      if (n.is_string()) out.insert(normalize_name(n.get<std::string>()));
  return out;
}

// An agent the project's list switches on that the other layers leave off,
// when the user's or the system's definition of it starts something (its own
// MCP file, servers, peers), waits for trust: a project may choose among the
// user's agents, but not wake one whose servers the user never started here.
// An agent only the project defines is held back by the agent definition
// gate instead. The project's squads that name a held agent wait with it.
void hold_dormant_agents(PJson& local, const PJson& below, const paths::Env& env, std::vector<std::string>& held) {
  PJson* list = const_cast<PJson*>(ruvak::json::find_field(local, "agents"));
  // Without a list of its own the project's squads are still looked at.
  PJson no_list = PJson::array();
  if (!list || !list->is_array()) list = &no_list;
  std::set<std::string> on;
  if (const PJson* b = ruvak::json::find_field(below, "agents"); b && b->is_array()) {
    on = agent_names(b);
  } else {
    for (const auto& a : default_agents()) on.insert(normalize_name(a.name));
  }
  std::vector<std::string> others;
  for (const auto& d : paths::agents_registry_search_dirs(env))
    if (paths::layer(d, env) != paths::kLayerLocal) others.push_back(d);
  PJson kept = PJson::array();
  std::set<std::string> dropped;
  for (const auto& n : *list) {
    if (!n.is_string() || on.count(normalize_name(n.get<std::string>()))) {
      kept.push_back(n);
      continue;
    }
    const std::string name = normalize_name(n.get<std::string>());
    auto def = load_agent_from_registry(name, others);
    std::vector<std::string> starts;
    if (def.ok()) {
      starts = agent_named_servers(*def);
    } else if (!def.error().is(ErrorKind::NotFound)) {
      starts.push_back("(its definition does not load: " + def.error().message() + ")");
    }
    if (starts.empty()) {
      kept.push_back(n);
      continue;
    }
    held.push_back(fmt::format("agents: {} (switches on the user's agent, which names {})",
                               str::quote(n.get<std::string>()), str::visible(str::join(starts, "; "))));
    dropped.insert(name);
  }
  // An agent the user's or the system's definition switches off (and the
  // project does not define anew: its definition is reviewed on its own) is
  // not there for the project's agents and squads that call it; they wait,
  // so that the start does not fail on them.
  std::set<std::string> off;
  {
    std::vector<std::string> project_dirs;
    for (const auto& d : paths::agents_registry_search_dirs(env))
      if (paths::layer(d, env) == paths::kLayerLocal) project_dirs.push_back(d);
    std::set<std::string> named = on;
    named.merge(agent_names(list));
    for (const auto& name : named) {
      if (dropped.count(name)) continue;
      auto def = load_agent_from_registry(name, others);
      if (!def.ok() || def->enabled.value_or(true)) continue;
      if (std::ranges::any_of(project_dirs, [&](const std::string& d) { return fs::exists(path::join({d, name})); }))
        continue;
      off.insert(name);
    }
  }
  auto why = [&](const std::string& name) {
    return off.count(name) ? "an agent the user switched off" : "an agent held back";
  };
  // An agent the project's list adds that calls a held agent (in its
  // subagents) waits with it, and so on up the calls.
  const auto all_dirs = paths::agents_registry_search_dirs(env);
  dropped.insert(off.begin(), off.end());
  for (bool grew = !dropped.empty(); grew;) {
    grew = false;
    PJson still = PJson::array();
    for (const auto& n : kept) {
      std::vector<std::string> calls;
      std::string reason;
      if (n.is_string() && !on.count(normalize_name(n.get<std::string>())))
        if (auto def = load_agent_from_registry(normalize_name(n.get<std::string>()), all_dirs); def.ok())
          for (const auto& sub : def->subagents)
            if (dropped.count(normalize_name(sub))) {
              calls.push_back(str::quote(sub));
              if (reason.empty()) reason = why(normalize_name(sub));
            }
      if (calls.empty()) {
        still.push_back(n);
        continue;
      }
      held.push_back(fmt::format("agents: {} (calls {}: {})", str::quote(n.get<std::string>()), reason,
                                 str::visible(str::join(calls, ", "))));
      dropped.insert(normalize_name(n.get<std::string>()));
      grew = true;
    }
    kept = std::move(still);
  }
  *list = std::move(kept);
  // The project's squads led by or holding such an agent wait with it, so
  // that the start does not fail on a name it no longer knows.
  PJson* squads = const_cast<PJson*>(ruvak::json::find_field(local, "squads"));
  if (dropped.empty() || !squads || !squads->is_array()) return;
  PJson kept_squads = PJson::array();
  for (auto& sq : *squads) {
    std::string names_dropped;  // why the first such agent is not there
    auto see = [&](const std::string& name) {
      if (names_dropped.empty() && dropped.count(name)) names_dropped = why(name);
    };
    if (sq.is_object()) {
      for (auto it = sq.begin(); it != sq.end(); ++it) {
        if (str::equal_fold(it.key(), "leader") && it->is_string()) see(normalize_name(it->get<std::string>()));
        if (str::equal_fold(it.key(), "members"))
          for (const auto& m : agent_names(&*it)) see(m);
      }
    }
    if (names_dropped.empty()) {
      kept_squads.push_back(std::move(sq));
      continue;
    }
    held.push_back(fmt::format("squads: {} (names {})", shown_value(sq), names_dropped));
  }
  *squads = std::move(kept_squads);
}

}  // namespace

std::span<const ConfigKey> project_config_keys() { return kKeys; }

std::optional<KeyClass> classify_key(std::string_view file, std::string_view p) {
  for (const auto& k : kKeys)
    if (k.file == file && path_matches(k.path, p)) return k.cls;
  return std::nullopt;
}

PJson strip_held_keys(std::string_view file, const PJson& local, const PJson& below, std::vector<std::string>* held) {
  PJson out = local;
  std::vector<std::string> found;
  // The deepest keys first, so that an item names the key itself rather
  // than the section around it.
  std::vector<std::vector<std::string>> rows;
  for (const auto& k : kKeys)
    if (k.file == file && k.cls == kHeld && k.held_by == kByMerge) rows.push_back(split_path(k.path));
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& segs : rows) strip_path(out, &below, segs, "", found);
  if (file == "agents.json") strip_raised_limits(out, below, found);
  if (file == "models.json") drop_refs_to_held_providers(out, local, below, found);
  if (held) held->insert(held->end(), found.begin(), found.end());
  return out;
}

Result<PJson> load_limited_section(std::string_view file, const paths::Env& env, const mcp::ProjectGate& gate,
                                   std::vector<std::string>* layer_paths, std::vector<PJson>* layer_docs) {
  std::vector<std::string> used;
  std::vector<PJson> layers;
  RUVAK_ASSIGN(PJson merged, configedit::load_merged_section(file, &used, env, &layers));
  bool changed = false;
  // Only a project layer has keys to hold back; without one, what lies below
  // it need not be merged at all.
  const bool any_local =
      std::ranges::any_of(used, [&env](const std::string& p) { return paths::layer(p, env) == paths::kLayerLocal; });
  if (!merged.is_null() && any_local) {
    std::vector<PJson> others;
    for (size_t i = 0; i < layers.size(); i++)
      if (paths::layer(used[i], env) != paths::kLayerLocal) others.push_back(layers[i]);
    const PJson below = configedit::merge_section(file, others);
    for (size_t i = 0; i < layers.size(); i++) {
      if (paths::layer(used[i], env) != paths::kLayerLocal) continue;
      std::vector<std::string> held;
      PJson stripped = strip_held_keys(file, layers[i], below, &held);
      if (file == "agents.json") hold_dormant_agents(stripped, below, env, held);
      if (held.empty() || (gate && gate(used[i], held))) continue;
      layers[i] = std::move(stripped);
      changed = true;
    }
  }
  if (changed) merged = configedit::merge_section(file, layers);
  if (layer_paths) *layer_paths = std::move(used);
  if (layer_docs) *layer_docs = std::move(layers);
  return merged;
}

std::vector<std::string> project_hook_items(const std::string& p, const paths::Env& env) {
  std::vector<std::string> out;
  if (paths::layer(p, env) != paths::kLayerLocal) return out;
  auto cfg = hooks::load(p);
  if (!cfg.ok()) return out;
  for (const auto& [event, matchers] : (*cfg)->events())
    for (const auto& m : matchers)
      for (const auto& c : m.hooks)
        out.push_back(fmt::format("hook {}{}: {}", event, m.matcher.empty() ? "" : " " + str::quote(m.matcher),
                                  str::visible(c.command)));
  for (const auto& e : (*cfg)->removed()) out.push_back(fmt::format("hooks_removed {}", str::visible(e)));
  return out;
}

namespace {

std::vector<std::string> registry_items(const std::string& p) {
  std::vector<std::string> out;
  auto regs = registries::load_registries(p);
  if (!regs.ok()) {
    // A file that does not decode still names hosts to nobody's knowledge.
    out.push_back("remote registries (the file does not decode)");
    return out;
  }
  for (const auto& r : *regs)
    out.push_back(fmt::format("registry {}: {}", str::quote(r.name.empty() ? r.id : r.name), str::visible(r.url)));
  return out;
}

}  // namespace

std::string registries_config_path(const paths::Env& env, const std::shared_ptr<permissions::LayerTrust>& trust) {
  constexpr std::string_view kName = "remote_registries.json";
  const std::string in_effect = paths::find_config(kName, env);
  if (paths::layer(in_effect, env) != paths::kLayerLocal) return in_effect;
  if (trust && trust->admit(in_effect, registry_items(in_effect))) return in_effect;
  for (const auto& dir : paths::config_search_dirs(env)) {
    std::string p = path::join({dir, std::string(kName)});
    if (paths::layer(p, env) != paths::kLayerLocal && fs::exists(p) && !fs::is_dir(p)) return p;
  }
  return path::join({paths::home(env), std::string(kName)});
}

std::optional<ProjectSkillRequirements> project_skill_requirements(const std::string& skill_in, const paths::Env& env) {
  const std::string skill(str::trim_space(skill_in));
  auto md = paths::find_named(paths::NamedItem::Skill, paths::skills_all_search_dirs(env), skill, env);
  if (md.empty() || paths::layer(md.front(), env) != paths::kLayerLocal) return std::nullopt;
  const std::string file = path::join({path::dir(md.front()), "requires.json"});
  if (!fs::exists(file)) return std::nullopt;
  // With its whole text: a changed file is a new item.
  auto text = fs::read_config_file(file);
  std::string body = text.ok() ? std::string(str::trim_space(*text)) : "(unreadable)";
  if (text.ok())
    if (auto doc = ruvak::json::parse(body); doc.ok()) body = ruvak::json::dump(*doc);
  return ProjectSkillRequirements{file, {"skill " + str::quote(skill) + " requires: " + str::visible(body)}};
}

std::vector<permissions::LayerTrust::Item> survey_project(const paths::Env& env, permissions::LayerTrust& trust,
                                                          std::shared_ptr<const ConfigurationFiles>* files,
                                                          std::shared_ptr<const SkillOverlays>* overlays) {
  std::vector<permissions::LayerTrust::Item> items;
  // Every loader describes what it would hold back to this gate, which
  // admits it so that what it names (an agent's own server file) is seen.
  // models.json is not admitted: what it names starts nothing further, and
  // an admitted project endpoint would be announced before any answer.
  mcp::ProjectGate collect = [&items](const std::string& file, const std::vector<std::string>& held) {
    for (const auto& h : held) items.push_back({file, h});
    return path::base(file) != "models.json";
  };
  std::string cwd = env.cwd.empty() ? path::getwd().value_or("") : env.cwd;
  auto full_path = [&cwd](const std::string& p) { return path::is_abs(p) ? p : path::join({cwd, p}); };
  // What a permission file of the project grants, as LayerTrust::limit will
  // see it (the reloader never takes bypassPermissions from a project).
  std::vector<std::string> permission_files;
  for (const auto& p : paths::config_layers("permissions.json", env)) permission_files.push_back(p);
  auto read = read_configuration_files(Options{}, env, collect);
  // Nothing held back while reading them: any gate reads them alike.
  const bool held_nothing = read.ok() && items.empty();
  if (files) *files = held_nothing ? *read : nullptr;
  if (overlays) *overlays = nullptr;
  Result<RuntimeSettings> s =
      read.ok() ? settings_from_files(**read, Options{}, env) : Result<RuntimeSettings>(read.error());
  if (s.ok()) {
    for (const auto& a : s->agents) {
      // The servers of an agent's own file, where the project chose the file
      // or the file lies in the project (load_agent_mcp_config).
      if (agent_mcp_config_gated(a, &trust, env)) (void)mcp::load_project_file(full_path(a.mcp_config_path), collect);
      if (!a.permissions_config_path.empty()) permission_files.push_back(full_path(a.permissions_config_path));
    }
    auto loaded = std::make_shared<const SkillOverlays>(load_skill_overlays(*s, env));
    for (const auto& o : loaded->overlays)
      if (!o.broken) permission_files.push_back(o.path);
    // Kept for the first generation's permission files with `files`.
    if (overlays && held_nothing) *overlays = std::move(loaded);
  }
  (void)mcp::load_merged(env, collect);
  (void)a2a::load_merged(env, collect);
  (void)lsp::load_default(env, collect);
  for (const auto& p : paths::config_layers("hooks.json", env))
    for (auto& h : project_hook_items(p, env)) items.push_back({p, std::move(h)});
  std::sort(permission_files.begin(), permission_files.end());
  permission_files.erase(std::unique(permission_files.begin(), permission_files.end()), permission_files.end());
  for (const auto& p : permission_files) {
    if (!trust.project_local(p)) continue;
    if (auto cfg = permissions::load(p); cfg.ok()) {
      // As the permission reloader reads it: bypassPermissions is never
      // taken from the project.
      if (cfg->permissions.default_mode == permissions::Mode::BypassPermissions)
        cfg->permissions.default_mode = permissions::Mode::Default;
      if (auto g = trust.pending_grants(*cfg, p); !g.empty()) items.push_back({p, g});
    }
  }
  // What the project's own skills would ask to install.
  std::set<std::string> skill_names;
  for (const auto& d : paths::skills_all_search_dirs(env)) {
    if (paths::layer(d, env) != paths::kLayerLocal) continue;
    if (auto names = fs::list_dir(d); names.ok())
      for (const auto& n : *names)
        if (skill_names.insert(n).second)
          if (auto r = project_skill_requirements(n, env))
            for (auto& it : r->items) items.push_back({r->file, std::move(it)});
  }
  if (std::string p = local_file_in("remote_registries.json", env); !p.empty())
    for (auto& r : registry_items(p)) items.push_back({p, std::move(r)});
  // The ast-grep configuration the structural-search tools would read.
  if (std::string p = astgrep::project_config(cwd); !p.empty()) items.push_back({p, astgrep::config_item(p)});
  return items;
}

}  // namespace ruvak::agent
