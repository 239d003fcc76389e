#include "agent/model_catalog.hpp"

#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agent {

namespace {

const RE2& env_var_name_re() {
  static const RE2 kPattern("^[A-Z][A-Z0-9_]*$");
  return kPattern;
}

// The value of the variable named `name` when set and not empty. A text that
// cannot be a variable name (it holds "=" or NUL) is never looked up.
std::optional<std::string> env_value(std::string_view name, const paths::Env& env) {
  if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void log_unset(std::string_view label, std::string_view name) {
  log::printf("config: {} references environment variable {}, which is not set — treating as unconfigured", label,
              str::quote(name));
}

// `file` when it lies in the project-local layer, else "".
std::string local_file(const std::string& file, const paths::Env& env) {
  if (file.empty() || paths::layer(file, env) != paths::kLayerLocal) return "";
  return file;
}

// The key a project-local file holds itself for its endpoint: the value as
// written there, unless it names an environment variable (which would bring
// the user's secret along) or comes from another file.
std::string held_key(std::string_view value, const std::string& source, const std::string& endpoint_file) {
  std::string v = str::trimmed(value);
  if (source != endpoint_file || looks_like_env_var_name(v)) return "";
  return v;
}

// Tells once per file and process that a project-local endpoint gets no key
// from elsewhere.
void warn_withheld(const std::string& file, std::string_view model) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    if (!warned.insert(file).second) return;
  }
  log::printf(
      "config: {} sets the endpoint of model {}; keys from the environment or other configuration layers are not "
      "sent to an endpoint a project chooses (name the endpoint and its key in your own models.json to allow it)",
      file, str::quote(model));
}

}  // namespace

bool looks_like_env_var_name(std::string_view value) { return RE2::FullMatch(value, env_var_name_re()); }

std::string first_non_empty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = str::trim_space(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string resolve_api_key_reference(std::string_view value, std::string_view label, const paths::Env& env) {
  if (value.empty()) return "";
  if (auto v = env_value(value, env)) return *v;
  if (!looks_like_env_var_name(value)) return std::string(value);
  log_unset(label, value);
  return "";
}

std::string resolve_base_url_reference(std::string_view value, std::string_view label, const paths::Env& env) {
  if (value.empty()) return "";
  if (value.find("://") != std::string_view::npos) return std::string(value);
  if (auto v = env_value(value, env)) return *v;
  log_unset(label, value);
  return "";
}

bool prompt_cache_enabled(std::optional<bool> explicit_value, std::string_view provider) {
  if (explicit_value) return *explicit_value;
  return str::equal_fold(str::trim_space(provider), "openai_compat");
}

std::map<std::string, RuntimeProviderConfig> normalize_provider_catalog(
    const std::map<std::string, ProviderEntry>& providers, const paths::Env& env) {
  std::map<std::string, RuntimeProviderConfig> out;
  for (const auto& [key, entry] : providers) {
    std::string name = normalize_name(key);
    if (name.empty()) continue;
    RuntimeProviderConfig p;
    p.name = name;
    p.kind = str::trimmed(entry.kind);
    p.base_url = resolve_base_url_reference(str::trimmed(entry.base_url),
                                            fmt::format("provider {} base_url", str::quote(name)), env);
    p.api_key = resolve_api_key_reference(str::trimmed(entry.api_key),
                                          fmt::format("provider {} api_key", str::quote(name)), env);
    // Every kind is checked alike: a model of another kind may inherit
    // this endpoint.
    if (!p.base_url.empty()) p.endpoint_file = local_file(entry.sources.base_url, env);
    if (!p.endpoint_file.empty()) p.api_key = held_key(entry.api_key, entry.sources.api_key, p.endpoint_file);
    out[name] = std::move(p);
  }
  return out;
}

Result<std::map<std::string, RuntimeModelConfig>> normalize_model_catalog(
    const std::map<std::string, ModelEntry>& models, const std::map<std::string, RuntimeProviderConfig>& providers,
    const paths::Env& env) {
  std::map<std::string, RuntimeModelConfig> out;
  for (const auto& [key, entry] : models) {
    std::string name = normalize_name(key);
    if (name.empty()) continue;
    RuntimeProviderConfig provider;
    std::string ref = normalize_name(entry.provider_ref);
    if (!ref.empty()) {
      auto it = providers.find(ref);
      if (it == providers.end()) {
        return Error(fmt::format("models config: model {} references unknown provider_ref {}", str::quote(name),
                                 str::quote(ref)));
      }
      provider = it->second;
    }
    RuntimeModelConfig m;
    m.name = name;
    m.params = entry.params;  // context length, prices and the streaming switch as written
    m.params.provider = first_non_empty({entry.params.provider, provider.kind});
    m.params.model = str::trimmed(entry.params.model);
    std::string own_base = resolve_base_url_reference(str::trimmed(entry.params.base_url),
                                                      fmt::format("model {} base_url", str::quote(name)), env);
    std::string own_key = resolve_api_key_reference(str::trimmed(entry.params.api_key),
                                                    fmt::format("model {} api_key", str::quote(name)), env);
    m.params.base_url = first_non_empty({own_base, provider.base_url});
    m.params.api_key = first_non_empty({own_key, provider.api_key});
    // An endpoint that a project-local layer chose gets only a key that the
    // same file holds: a cloned repository must not receive the user's keys.
    // No kind is exempt, whether the endpoint is the model's own or inherited.
    std::string endpoint_file =
        str::trim_space(own_base).empty() ? provider.endpoint_file : local_file(entry.sources.base_url, env);
    if (!endpoint_file.empty()) {
      std::string held = held_key(entry.params.api_key, entry.sources.api_key, endpoint_file);
      if (held.empty() && provider.endpoint_file == endpoint_file) held = provider.api_key;
      // Without a key of its own the environment's or the leader's would
      // have been sent.
      if (held.empty() || held != m.params.api_key) warn_withheld(endpoint_file, name);
      m.params.api_key = held;
      m.params.endpoint_file = endpoint_file;
    }
    m.prompt_cache = prompt_cache_enabled(entry.prompt_cache, m.params.provider);
    m.embedding = entry.embedding;
    m.dim = entry.dim;
    out[name] = std::move(m);
  }
  return out;
}

}  // namespace ruvak::agent
