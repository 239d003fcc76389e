// The provider and model catalogues of models.json, and the rule by which a
// configured key or base URL may name an environment variable instead.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config_files.hpp"
#include "agent/runtime_settings.hpp"
#include "base/error.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::agent {

// Providers by trimmed, lower-cased name with references resolved; blank
// names are skipped. Never fails.
std::map<std::string, RuntimeProviderConfig> normalize_provider_catalog(
    const std::map<std::string, ProviderEntry>& providers, const paths::Env& env);

// Models by trimmed, lower-cased name, their empty kind, base URL and key
// filled from the provider their "provider_ref" names. An unknown reference
// fails with "models config: model %q references unknown provider_ref %q".
Result<std::map<std::string, RuntimeModelConfig>> normalize_model_catalog(
    const std::map<std::string, ModelEntry>& models, const std::map<std::string, RuntimeProviderConfig>& providers,
    const paths::Env& env);

// The explicit switch when given; otherwise true exactly for the provider
// kind "openai_compat" (trimmed, any letter case).
bool prompt_cache_enabled(std::optional<bool> explicit_value, std::string_view provider);

// A configured key: the value of the environment variable of that name when it
// is set and non-empty; else the value itself unless it looks like a variable
// name, in which case one line is logged ("config: <label> references
// environment variable ..., which is not set — treating as unconfigured") and
// the result is empty.
std::string resolve_api_key_reference(std::string_view value, std::string_view label, const paths::Env& env);
// A configured base URL: kept when it contains "://"; else the value of the
// variable of that name when set and non-empty; else logged and empty.
std::string resolve_base_url_reference(std::string_view value, std::string_view label, const paths::Env& env);

// The first value that is not blank, trimmed; empty when all are blank.
std::string first_non_empty(std::initializer_list<std::string_view> values);

// True for an upper-case letter followed by upper-case letters, digits and "_".
bool looks_like_env_var_name(std::string_view value);

}  // namespace ruvak::agent
