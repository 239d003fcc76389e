/*
 * Turns JSON configuration into typed records for the runtime settings and for the providers and
 * models. Text is parsed first and then decoded field by field, where the first bad field ends the
 * decoding with an error. The loaders feed the same decoders either from one named file or from a
 * document merged out of several layers. For models, the layers are searched again after decoding
 * to record which file gave each base URL and API key.
 */
#include "agent/config_files.hpp"

#include <nlohmann/json.hpp>

#include "agent/project_config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agent {

namespace {

using Json = nlohmann::json;

Error kind_error(const Json& v, std::string_view key, const char* want) {
  return ruvak::json::field_type_error(key, v, want);
}

// The top level of a record: an object, or null for an empty record.
Status want_object(const Json& v, const char* record) {
  if (v.is_object() || v.is_null()) return {};
  return ruvak::json::unmarshal_error(v, fmt::format("value of type {}", record));
}

// A null entry is accepted and leaves the record at its defaults.
Status decode_squad(const Json& v, SquadEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kind_error(v, "squads", "object");
  RUVAK_TRY(ruvak::json::read_field(v, "name", out.name));
  RUVAK_TRY(ruvak::json::read_field(v, "description", out.description));
  RUVAK_TRY(ruvak::json::read_field(v, "leader", out.leader));
  RUVAK_TRY(ruvak::json::read_field(v, "members", out.members));
  RUVAK_TRY(ruvak::json::read_field(v, "hidden", out.hidden));
  return {};
}

Status decode_turn_budget(const Json& v, TurnBudgetFile& out) {
  if (!v.is_object()) return kind_error(v, "turn_budget", "object");
  // Read into a local first, so that out is touched only when the field has a value: an explicit 0
  // is stored, while an absent or null field leaves the budget's default.
  int calls = 0;
  if (auto* f = ruvak::json::find_field(v, "max_tool_calls"); f && !f->is_null()) {
    RUVAK_TRY(ruvak::json::read_field(v, "max_tool_calls", calls));
    out.max_tool_calls = calls;
  }
  RUVAK_TRY(ruvak::json::read_field(v, "max_tokens", out.max_tokens));
  return {};
}

Status decode_provider(const Json& v, ProviderEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kind_error(v, "providers", "object");
  RUVAK_TRY(ruvak::json::read_field(v, "kind", out.kind));
  RUVAK_TRY(ruvak::json::read_field(v, "base_url", out.base_url));
  RUVAK_TRY(ruvak::json::read_field(v, "api_key", out.api_key));
  return {};
}

// Fills two levels: connection, price and streaming settings go into out.params, while the
// provider reference, the embedding settings and prompt_cache stay on the entry itself.
Status decode_model(const Json& v, ModelEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kind_error(v, "models", "object");
  RUVAK_TRY(ruvak::json::read_field(v, "provider_ref", out.provider_ref));
  RUVAK_TRY(ruvak::json::read_field(v, "provider", out.params.provider));
  RUVAK_TRY(ruvak::json::read_field(v, "model", out.params.model));
  RUVAK_TRY(ruvak::json::read_field(v, "base_url", out.params.base_url));
  RUVAK_TRY(ruvak::json::read_field(v, "api_key", out.params.api_key));
  RUVAK_TRY(ruvak::json::read_field(v, "context_length", out.params.context_length));
  RUVAK_TRY(ruvak::json::read_field(v, "input_token_price_per_million", out.params.input_token_price_per_million));
  RUVAK_TRY(ruvak::json::read_field(v, "output_token_price_per_million", out.params.output_token_price_per_million));
  RUVAK_TRY(ruvak::json::read_field(v, "cached_input_token_price_per_million",
                                    out.params.cached_input_token_price_per_million));
  RUVAK_TRY(ruvak::json::read_field(v, "cache_creation_token_price_per_million",
                                    out.params.cache_creation_token_price_per_million));
  RUVAK_TRY(ruvak::json::read_field(v, "embedding", out.embedding));
  RUVAK_TRY(ruvak::json::read_field(v, "dim", out.dim));
  RUVAK_TRY(ruvak::json::read_field(v, "disable_streaming", out.params.disable_streaming));
  RUVAK_TRY(ruvak::json::read_field(v, "prompt_cache", out.prompt_cache));
  return {};
}

// A map field whose values are records: null or absent gives an empty map.
template <typename T, typename F>
Status decode_map(const Json& obj, std::string_view key, std::map<std::string, T>& out, F decode_one) {
  const Json* v = ruvak::json::find_field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return kind_error(*v, key, "object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A fresh record for each key, so nothing carries over from the entry before. A null value
    // still makes an entry, with default fields: {"a": null} gives one record named "a".
    T entry;
    RUVAK_TRY(decode_one(it.value(), entry));
    out[it.key()] = std::move(entry);
  }
  return {};
}

// Decodes an already parsed document, so that the text and the merged layers share one set of
// rules. A null document gives the defaults.
Result<RuntimeConfigFile> decode_runtime_doc(const Json& doc) {
  RUVAK_TRY(want_object(doc, "runtime configuration"));
  RuntimeConfigFile f;
  if (doc.is_null()) return f;
  RUVAK_TRY(ruvak::json::read_field(doc, "softskills_dir", f.soft_skills_dir));
  RUVAK_TRY(ruvak::json::read_field(doc, "app_name", f.app_name));
  RUVAK_TRY(ruvak::json::read_field(doc, "token_optimization", f.token_optimization));
  RUVAK_TRY(ruvak::json::read_field(doc, "bash_output_filters_dir", f.bash_output_filters_dir));
  RUVAK_TRY(ruvak::json::read_field(doc, "bash_timeout_seconds", f.bash_timeout_seconds));
  RUVAK_TRY(ruvak::json::read_field(doc, "mcp_config_path", f.mcp_config_path));
  RUVAK_TRY(ruvak::json::read_field(doc, "permissions_config_path", f.permissions_config_path));
  RUVAK_TRY(ruvak::json::read_field(doc, "hooks_config_path", f.hooks_config_path));
  RUVAK_TRY(ruvak::json::read_field(doc, "serpapi_key", f.serpapi_key));
  RUVAK_TRY(ruvak::json::read_field(doc, "serper_key", f.serper_key));
  RUVAK_TRY(ruvak::json::read_field(doc, "embed_model_ref", f.embed_model_ref));
  RUVAK_TRY(ruvak::json::read_field(doc, "eval_model_ref", f.eval_model_ref));
  RUVAK_TRY(ruvak::json::read_field(doc, "agents", f.agents));
  if (const Json* squads = ruvak::json::find_field(doc, "squads"); squads && !squads->is_null()) {
    if (!squads->is_array()) return kind_error(*squads, "squads", "[]SquadEntry");
    for (const auto& e : *squads) {
      // The list keeps the document's order and length; a null element becomes a default entry and
      // is not skipped.
      SquadEntry s;
      RUVAK_TRY(decode_squad(e, s));
      f.squads.push_back(std::move(s));
    }
  }
  RUVAK_TRY(ruvak::json::read_field(doc, "router_squad", f.router_squad));
  if (const Json* tb = ruvak::json::find_field(doc, "turn_budget"); tb && !tb->is_null()) {
    // Set only for a non-null object, so {} gives a budget with default values, while null or no
    // field leaves the file without one.
    TurnBudgetFile budget;
    RUVAK_TRY(decode_turn_budget(*tb, budget));
    f.turn_budget = budget;
  }
  // Kept as JSON text and not decoded, so its shape cannot make this document fail. Unlike the
  // squads and the budget, a null is kept as well.
  if (const Json* legacy = ruvak::json::find_field(doc, "models")) f.legacy_models = ruvak::json::dump(*legacy);
  return f;
}

// Decodes the providers and the models independently: a provider_ref that names no provider is not
// an error here.
Result<ModelsConfigFile> decode_models_doc(const Json& doc) {
  RUVAK_TRY(want_object(doc, "models configuration"));
  ModelsConfigFile f;
  if (doc.is_null()) return f;
  RUVAK_TRY(decode_map(doc, "providers", f.providers, decode_provider));
  RUVAK_TRY(decode_map(doc, "models", f.models, decode_model));
  RUVAK_TRY(ruvak::json::read_field(doc, "embed_model_ref", f.embed_model_ref));
  RUVAK_TRY(ruvak::json::read_field(doc, "eval_model_ref", f.eval_model_ref));
  RUVAK_TRY(ruvak::json::read_field(doc, "override_model_ref", f.override_model_ref));
  RUVAK_TRY(ruvak::json::read_field(doc, "override_model_enabled", f.override_model_enabled));
  return f;
}

}  // namespace

Result<RuntimeConfigFile> decode_runtime_config(std::string_view text) {
  RUVAK_ASSIGN(Json doc, ruvak::json::parse(text));
  return decode_runtime_doc(doc);
}

Result<ModelsConfigFile> decode_models_config(std::string_view text) {
  RUVAK_ASSIGN(Json doc, ruvak::json::parse(text));
  return decode_models_doc(doc);
}

// A built-in set of four enabled agents. Only the first is marked as leader, and only the
// investigator is given tools.
std::vector<RuntimeAgentConfig> default_agents() {
  std::vector<RuntimeAgentConfig> agents(4);
  agents[0].name = "leader";
  agents[0].enabled = true;
  agents[0].leader = true;
  agents[1].name = "investigator";
  agents[1].enabled = true;
  agents[1].tools = {"fs", "mcp"};
  agents[2].name = "summariser";
  agents[2].enabled = true;
  agents[3].name = "curator";
  agents[3].enabled = true;
  return agents;
}

}  // namespace ruvak::agent

namespace ruvak::agent {

namespace {

// The NotFound kind lets a caller tell a missing configuration from a broken one.
Error not_exist() { return Error("file does not exist", ErrorKind::NotFound); }

// The key under which find_field finds `key` in `obj`; nothing when absent.
std::optional<std::string> field_key(const Json& obj, std::string_view key) {
  const Json* v = ruvak::json::find_field(obj, key);
  if (v == nullptr) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Compares addresses, not values: two keys may hold equal values, but only one of them is the
    // element that find_field returned. The result is the key as the document spells it.
    if (&it.value() == v) return it.key();
  }
  return std::nullopt;
}

// The layer file that gave the merged value at doc[section][entry][field]:
// the highest layer holding a non-null value under the same keys. Keys are
// those the decoding of the merged document picked, since the merge itself
// joins keys exactly.
std::string value_source(const Json& merged, const std::vector<Json>& layers, const std::vector<std::string>& paths,
                         std::string_view section, const std::string& entry, std::string_view field) {
  auto sec = field_key(merged, section);
  if (!sec) return "";
  // The entry name comes from the decoded map, whose keys are copied from the document, so an
  // exact lookup is right here.
  auto e = merged[*sec].find(entry);
  if (e == merged[*sec].end()) return "";
  auto f = field_key(*e, field);
  if (!f) return "";
  // Goes from the last layer to the first; paths[i] must name the file of layers[i]. If layers 0
  // and 2 of three both set a base_url, the answer is paths[2]; if layer 2 holds null there, it is
  // paths[0].
  for (size_t i = layers.size(); i-- > 0;) {
    const Json& l = layers[i];
    // A layer without the section or the entry, or with another type in its place, cannot have
    // given the value, so the search goes on below it.
    if (!l.is_object()) continue;
    auto ls = l.find(*sec);
    if (ls == l.end() || !ls->is_object()) continue;
    auto le = ls->find(entry);
    if (le == ls->end() || !le->is_object()) continue;
    auto lf = le->find(*f);
    if (lf != le->end() && !lf->is_null()) return paths[i];
  }
  return "";
}

}  // namespace

Result<RuntimeConfigFile> load_runtime_config(const std::string& path, bool explicit_path, const paths::Env& env,
                                              const mcp::ProjectGate& gate) {
  const std::string prefix = fmt::format("runtime config {}", str::quote(path));
  Result<RuntimeConfigFile> f = RuntimeConfigFile{};
  if (explicit_path) {
    auto r = fs::read_config_file(path);
    if (!r.ok()) return Error::wrap(prefix, r.error());
    // Parsing happens in here too, so bad JSON and a wrong field type both get the "decode json"
    // prefix further down, while a failed read does not.
    f = decode_runtime_config(*r);
  } else {
    std::vector<std::string> used;
    auto merged = load_limited_section("agents.json", env, gate, &used);
    if (!merged.ok()) return Error::wrap(prefix, merged.error());
    // No contributing layer, or a merge that came out null, counts as a missing file. An explicit
    // file holding just null differs: it loads as the defaults.
    if (merged->is_null() || used.empty()) return Error::wrap(prefix, not_exist());
    f = decode_runtime_doc(*merged);
  }
  if (!f.ok()) return Error::wrap(prefix + ": decode json", f.error());
  return f;
}

// Always works from the merged layers of models.json; path appears only in error texts.
Result<ModelsConfigFile> load_models_config(const std::string& path, const paths::Env& env,
                                            const mcp::ProjectGate& gate) {
  const std::string prefix = fmt::format("models config {}", str::quote(path));
  std::vector<std::string> used;
  std::vector<Json> layers;
  auto merged = load_limited_section("models.json", env, gate, &used, &layers);
  if (!merged.ok()) return Error::wrap(prefix, merged.error());
  if (merged->is_null() || used.empty()) return Error::wrap(prefix, not_exist());
  auto f = decode_models_doc(*merged);
  if (!f.ok()) return Error::wrap(prefix + ": decode json", f.error());
  // Done after decoding because the names come from the decoded maps. The address and the key are
  // traced separately, since one layer may set the base_url and another the api_key of the same
  // provider. A field that no layer sets gets an empty source.
  for (auto& [name, p] : f->providers) {
    p.sources.base_url = value_source(*merged, layers, used, "providers", name, "base_url");
    p.sources.api_key = value_source(*merged, layers, used, "providers", name, "api_key");
  }
  for (auto& [name, m] : f->models) {
    m.sources.base_url = value_source(*merged, layers, used, "models", name, "base_url");
    m.sources.api_key = value_source(*merged, layers, used, "models", name, "api_key");
  }
  return f;
}

}  // namespace ruvak::agent
