// The legacy layout (always_deny / always_allow / ask_user lists of
// expressions), the foreign settings import and rule identity.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {

using nlohmann::json;

namespace {

// Presence alone marks the layout, whatever the value: {"always_deny":null} counts as legacy
// although legacy_list later reads that null as no list.
bool has_legacy_member(const json& doc) {
  return doc.is_object() && (doc.contains("always_deny") || doc.contains("always_allow") || doc.contains("ask_user"));
}

Error legacy_type_error(const json& v, std::string_view into) { return ruvak::json::unmarshal_error(v, into); }

// A plain string is the pattern itself and an object names its fields. A null entry is no error:
// it gives a rule with an empty pattern, which still takes its place in the list. Numbers,
// booleans and arrays are type errors.
Result<LegacyRule> legacy_rule_from_json(const json& v) {
  LegacyRule r;
  if (v.is_string()) {
    r.pattern = v.get<std::string>();
    return r;
  }
  if (v.is_null()) return r;
  if (!v.is_object()) return legacy_type_error(v, "legacy rule");
  // A missing or null field leaves the string empty; a value of another type fails the whole rule.
  // Members with other names are not looked at.
  auto field = [&](const char* key, std::string& out) -> Status {
    const json* f = ruvak::json::find_field(v, key);
    if (!f || f->is_null()) return {};
    if (!f->is_string()) return legacy_type_error(*f, fmt::format("legacy rule field {}", key));
    out = f->get<std::string>();
    return {};
  };
  RUVAK_TRY(field("pattern", r.pattern));
  RUVAK_TRY(field("reason", r.reason));
  RUVAK_TRY(field("cwd", r.cwd));
  if (const json* t = ruvak::json::find_field(v, "tools"); t && !t->is_null()) {
    if (!t->is_array()) return legacy_type_error(*t, "legacy rule field tools");
    for (const auto& e : *t) {
      if (!e.is_string()) return legacy_type_error(e, "legacy rule field tools");
      r.tools.push_back(e.get<std::string>());
    }
  }
  return r;
}

// `present` is set once the value is known to be an array, so [] counts as a list that was given,
// while a missing or null one does not. One bad entry ends the reading with its error, and
// parse_legacy then returns no rules at all.
Status legacy_list(const json& doc, const char* key, std::vector<LegacyRule>& out, bool& present) {
  const json* f = ruvak::json::find_field(doc, key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return legacy_type_error(*f, fmt::format("legacy list {}", key));
  present = true;
  for (const auto& e : *f) {
    RUVAK_ASSIGN(LegacyRule r, legacy_rule_from_json(e));
    out.push_back(std::move(r));
  }
  return {};
}

}  // namespace

// Bytes that do not parse give false here, not an error.
bool is_legacy_format(std::string_view bytes) {
  auto doc = ruvak::json::parse(bytes);
  return doc.ok() && has_legacy_member(*doc);
}

Result<LegacyRules> parse_legacy(std::string_view bytes) {
  RUVAK_ASSIGN(json doc, ruvak::json::parse(bytes));
  if (!doc.is_object()) return legacy_type_error(doc, "legacy permission file");
  LegacyRules lr;
  RUVAK_TRY(legacy_list(doc, "always_deny", lr.always_deny, lr.has_deny));
  RUVAK_TRY(legacy_list(doc, "always_allow", lr.always_allow, lr.has_allow));
  RUVAK_TRY(legacy_list(doc, "ask_user", lr.ask_user, lr.has_ask));
  return lr;
}

// Patterns go into `regex`, never into `rule`, so a legacy "Read" stays an expression and does not
// turn into a tool rule. Nothing is compiled here. A null pointer gives the default configuration.
Config convert_legacy(const LegacyRules* legacy) {
  Config cfg;
  if (!legacy) return cfg;
  auto convert = [](const std::vector<LegacyRule>& in) {
    std::vector<Rule> out;
    out.reserve(in.size());
    for (const auto& l : in) {
      Rule r;
      r.regex = l.pattern;
      r.reason = l.reason;
      r.cwd = l.cwd;
      r.tools = l.tools;
      out.push_back(std::move(r));
    }
    return out;
  };
  PermSet& ps = cfg.permissions;
  ps.deny = convert(legacy->always_deny);
  ps.allow = convert(legacy->always_allow);
  ps.ask = convert(legacy->ask_user);
  // Copied apart from the rules, since an empty list and an absent one both convert to no rules.
  ps.has_deny = legacy->has_deny;
  ps.has_allow = legacy->has_allow;
  ps.has_ask = legacy->has_ask;
  return cfg;
}

// The warnings found here are appended after those parse_for_conversion already put in the result.
Result<Imported> import_claude_settings(std::string_view bytes, std::string_view source) {
  RUVAK_ASSIGN(Imported out, parse_for_conversion(bytes, source));
  const PermSet& ps = out.config.permissions;
  bool webfetch = false;
  for (const auto* list : {&ps.deny, &ps.ask, &ps.allow}) {
    for (const auto& r : *list) {
      // An expression may mention WebFetch in its text without being a rule for that tool, so only
      // rules with a tool word count. The flag gives one warning however many rules match.
      if (r.compiled_re || r.spec.is_regex) continue;
      if (r.spec.tool == "WebFetch") webfetch = true;
    }
  }
  if (webfetch) {
    out.warnings.push_back(
        "WebFetch rules are parsed but inert — ruvak has no gated WebFetch tool (web fetch runs inside the "
        "web_agent sub-agent).");
  }
  if (ps.default_mode == Mode::Auto) {
    out.warnings.push_back(fmt::format("defaultMode {} is treated like {} (no background classifier).",
                                       str::quote("auto"), str::quote("default")));
  }
  return out;
}

// The reason is not part of the identity. The leading word keeps a rule text and an expression
// with the same text apart, and the tools count in the order they are listed.
std::string rule_key(const Rule& r) {
  if (r.regex.empty()) return "rule|" + r.rule + "|" + r.cwd;
  return "regex|" + str::join(r.tools, ",") + "|" + r.regex + "|" + r.cwd;
}

}  // namespace ruvak::permissions
