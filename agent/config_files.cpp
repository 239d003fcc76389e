#include "agent/config_files.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agent {

namespace {

using Json = nlohmann::json;

Error kind_error(const Json& v, std::string_view key, const char* want) {
  return json::field_type_error(key, v, want);
}

// The top level of a record: an object, or null for an empty record.
Status want_object(const Json& v, const char* record) {
  if (v.is_object() || v.is_null()) return {};
  return json::unmarshal_error(v, fmt::format("value of type {}", record));
}

Status decode_squad(const Json& v, SquadEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kind_error(v, "squads", "object");
  RUVAK_TRY(json::read_field(v, "name", out.Name));
  RUVAK_TRY(json::read_field(v, "description", out.Description));
  RUVAK_TRY(json::read_field(v, "leader", out.Leader));
  RUVAK_TRY(json::read_field(v, "members", out.Members));
  RUVAK_TRY(json::read_field(v, "hidden", out.Hidden));
  return {};
}

Status decode_turn_budget(const Json& v, TurnBudgetFile& out) {
  if (!v.is_object()) return kind_error(v, "turn_budget", "object");
  int calls = 0;
  if (auto* f = json::find_field(v, "max_tool_calls"); f && !f->is_null()) {
    RUVAK_TRY(json::read_field(v, "max_tool_calls", calls));
    out.MaxToolCalls = calls;
  }
  RUVAK_TRY(json::read_field(v, "max_tokens", out.MaxTokens));
  return {};
}

Status decode_provider(const Json& v, ProviderEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kind_error(v, "providers", "object");
  RUVAK_TRY(json::read_field(v, "kind", out.Kind));
  RUVAK_TRY(json::read_field(v, "base_url", out.BaseURL));
  RUVAK_TRY(json::read_field(v, "api_key", out.APIKey));
  return {};
}

Status decode_model(const Json& v, ModelEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kind_error(v, "models", "object");
  RUVAK_TRY(json::read_field(v, "provider_ref", out.ProviderRef));
  RUVAK_TRY(json::read_field(v, "provider", out.Provider));
  RUVAK_TRY(json::read_field(v, "model", out.Model));
  RUVAK_TRY(json::read_field(v, "base_url", out.BaseURL));
  RUVAK_TRY(json::read_field(v, "api_key", out.APIKey));
  RUVAK_TRY(json::read_field(v, "context_length", out.ContextLength));
  RUVAK_TRY(json::read_field(v, "input_token_price_per_million", out.InputTokenPricePerMillion));
  RUVAK_TRY(json::read_field(v, "output_token_price_per_million", out.OutputTokenPricePerMillion));
  RUVAK_TRY(json::read_field(v, "cached_input_token_price_per_million", out.CachedInputTokenPricePerMillion));
  RUVAK_TRY(json::read_field(v, "cache_creation_token_price_per_million", out.CacheCreationTokenPricePerMillion));
  RUVAK_TRY(json::read_field(v, "embedding", out.Embedding));
  RUVAK_TRY(json::read_field(v, "dim", out.Dim));
  RUVAK_TRY(json::read_field(v, "disable_streaming", out.DisableStreaming));
  RUVAK_TRY(json::read_field(v, "prompt_cache", out.PromptCache));
  return {};
}

// A map field whose values are records: null or absent gives an empty map.
template <typename T, typename F>
Status decode_map(const Json& obj, std::string_view key, std::map<std::string, T>& out, F decode_one) {
  const Json* v = json::find_field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return kind_error(*v, key, "object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    T entry;
    RUVAK_TRY(decode_one(it.value(), entry));
    out[it.key()] = std::move(entry);
  }
  return {};
}

}  // namespace

Result<RuntimeConfigFile> decodeRuntimeConfig(std::string_view text) {
  RUVAK_ASSIGN(Json doc, json::parse(text));
  RUVAK_TRY(want_object(doc, "runtime configuration"));
  RuntimeConfigFile f;
  if (doc.is_null()) return f;
  RUVAK_TRY(json::read_field(doc, "softskills_dir", f.SoftSkillsDir));
  RUVAK_TRY(json::read_field(doc, "app_name", f.AppName));
  RUVAK_TRY(json::read_field(doc, "token_optimization", f.TokenOptimization));
  RUVAK_TRY(json::read_field(doc, "bash_output_filters_dir", f.BashOutputFiltersDir));
  RUVAK_TRY(json::read_field(doc, "bash_timeout_seconds", f.BashTimeoutSeconds));
  RUVAK_TRY(json::read_field(doc, "mcp_config_path", f.MCPConfigPath));
  RUVAK_TRY(json::read_field(doc, "permissions_config_path", f.PermissionsConfigPath));
  RUVAK_TRY(json::read_field(doc, "hooks_config_path", f.HooksConfigPath));
  RUVAK_TRY(json::read_field(doc, "serpapi_key", f.SerpAPIKey));
  RUVAK_TRY(json::read_field(doc, "serper_key", f.SerperKey));
  RUVAK_TRY(json::read_field(doc, "embed_model_ref", f.EmbedModelRef));
  RUVAK_TRY(json::read_field(doc, "eval_model_ref", f.EvalModelRef));
  RUVAK_TRY(json::read_field(doc, "agents", f.Agents));
  if (const Json* squads = json::find_field(doc, "squads"); squads && !squads->is_null()) {
    if (!squads->is_array()) return kind_error(*squads, "squads", "[]SquadEntry");
    for (const auto& e : *squads) {
      SquadEntry s;
      RUVAK_TRY(decode_squad(e, s));
      f.Squads.push_back(std::move(s));
    }
  }
  RUVAK_TRY(json::read_field(doc, "router_squad", f.RouterSquad));
  if (const Json* tb = json::find_field(doc, "turn_budget"); tb && !tb->is_null()) {
    TurnBudgetFile budget;
    RUVAK_TRY(decode_turn_budget(*tb, budget));
    f.TurnBudget = budget;
  }
  if (const Json* legacy = json::find_field(doc, "models")) f.LegacyModels = json::dump(*legacy);
  return f;
}

Result<ModelsConfigFile> decodeModelsConfig(std::string_view text) {
  RUVAK_ASSIGN(Json doc, json::parse(text));
  RUVAK_TRY(want_object(doc, "models configuration"));
  ModelsConfigFile f;
  if (doc.is_null()) return f;
  RUVAK_TRY(decode_map(doc, "providers", f.Providers, decode_provider));
  RUVAK_TRY(decode_map(doc, "models", f.Models, decode_model));
  RUVAK_TRY(json::read_field(doc, "embed_model_ref", f.EmbedModelRef));
  RUVAK_TRY(json::read_field(doc, "eval_model_ref", f.EvalModelRef));
  RUVAK_TRY(json::read_field(doc, "override_model_ref", f.OverrideModelRef));
  RUVAK_TRY(json::read_field(doc, "override_model_enabled", f.OverrideModelEnabled));
  return f;
}

std::vector<RuntimeAgentConfig> defaultAgents() {
  std::vector<RuntimeAgentConfig> agents(4);
  agents[0].Name = "leader";
  agents[0].Enabled = true;
  agents[0].Leader = true;
  agents[1].Name = "investigator";
  agents[1].Enabled = true;
  agents[1].Tools = {"fs", "mcp"};
  agents[2].Name = "summariser";
  agents[2].Enabled = true;
  agents[3].Name = "curator";
  agents[3].Enabled = true;
  return agents;
}

}  // namespace ruvak::agent

namespace ruvak::agent {

namespace {

Error not_exist() { return Error("file does not exist", ErrorKind::NotFound); }

}  // namespace

Result<RuntimeConfigFile> loadRuntimeConfig(const std::string& path, bool explicit_path, const paths::Env& env) {
  const std::string prefix = fmt::format("runtime config {}", str::quote(path));
  std::string data;
  if (explicit_path) {
    auto r = fs::read_file(path);
    if (!r.ok()) return Error::wrap(prefix, r.error());
    data = std::move(r).value();
  } else {
    auto r = configedit::merged_bytes("agents.json", env);
    if (!r.ok()) return Error::wrap(prefix, r.error());
    if (!r->has_value()) return Error::wrap(prefix, not_exist());
    data = std::move(**r);
  }
  auto f = decodeRuntimeConfig(data);
  if (!f.ok()) return Error::wrap(prefix + ": decode json", f.error());
  return f;
}

Result<ModelsConfigFile> loadModelsConfig(const std::string& path, const paths::Env& env) {
  const std::string prefix = fmt::format("models config {}", str::quote(path));
  auto r = configedit::merged_bytes("models.json", env);
  if (!r.ok()) return Error::wrap(prefix, r.error());
  if (!r->has_value()) return Error::wrap(prefix, not_exist());
  auto f = decodeModelsConfig(**r);
  if (!f.ok()) return Error::wrap(prefix + ": decode json", f.error());
  return f;
}

}  // namespace ruvak::agent
