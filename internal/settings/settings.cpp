/*
 * Answers a chat agent's requests to show, change, remove and roll back the program's settings,
 * turning JSON arguments into JSON results. A write plans the new document, asks the user if the
 * change is sensitive, takes the edit lock, reads the document again, remembers the old file,
 * writes, and lets the start-up check accept or undo the result; in most writes a reload follows.
 * That order matters: asking comes before locking, and the second read keeps changes made in
 * between. Reads of stored sections and server.yaml pass through redaction before they reach the
 * reply. The handlers share one constant Deps, and the one piece of state changeable at run time
 * here is the process-wide confirmer, guarded by its mutex.
 */
#include "internal/settings/settings.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <shared_mutex>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/config_files.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::settings {

namespace {

using nlohmann::json;

// Guards the pointer that g_confirmer() hands out: set_confirmer takes it exclusively,
// current_confirmer shared, so several tool calls can read the pointer at once.
std::shared_mutex g_confirmer_mu;
// Made at first use and never destroyed: no work at start or exit.
std::shared_ptr<Confirmer>& g_confirmer() {
  // The language makes this first initialisation thread-safe, but not later use of the pointer. A
  // caller gets a reference and must hold g_confirmer_mu for as long as it touches it.
  static auto* c = new std::shared_ptr<Confirmer>();
  return *c;
}

// Returns a copy of the pointer, so the lock is free again before the user is asked. A confirmer
// replaced during a question stays alive until that question has ended.
std::shared_ptr<Confirmer> current_confirmer() {
  std::shared_lock lock(g_confirmer_mu);
  return g_confirmer();
}

// ---------------------------------------------------------------------------
// Sections.

struct SectionRow {
  // The canonical name, which normalize_section returns and the handlers compare against.
  const char* name;
  const char* description;
  // Must be written in lower case, because normalize_section lowers the input and then compares
  // exactly.
  std::vector<const char*> aliases;
};

// The row order is the order in which get_settings lists the sections. If two rows shared an
// alias, the earlier row would win.
const std::vector<SectionRow>& section_table() {
  static const std::vector<SectionRow> rows{
      {"preferences",
       "Web UI preferences: theme, locale, notifications.",
       {"pref", "prefs", "preference", "preferences"}},
      {"agents", "Enabled agents and their definitions (model, tools, skills, flags).", {"agent", "agents"}},
      {"squads", "Squad composition (leader + members), stored in agents.json.", {"squad", "squads"}},
      {"models", "Model catalogue + providers (credentials redacted) and embed/eval roles.", {"model", "models"}},
      {"permissions",
       "Tool permission rules (allow/ask/deny) + defaultMode. (sensitive)",
       {"perms", "permission", "permissions"}},
      {"mcp", "MCP server definitions (mcp_config.json).", {"mcp", "mcp_config", "mcp_servers"}},
      {"a2a", "Remote A2A agent endpoints (a2a_config.json).", {"a2a", "a2a_config"}},
      {"hooks", "Lifecycle hooks (hooks.json). (sensitive)", {"hook", "hooks"}},
      {"server", "Server settings from server.yaml (read-only via chat).", {"server", "server.yaml"}},
  };
  return rows;
}

// Maps what the agent typed to a canonical name, ignoring case and outer blanks: " Prefs " becomes
// "preferences" and "MCP_Servers" becomes "mcp".
std::string normalize_section(std::string_view raw) {
  std::string s = str::to_lower(str::trim_space(raw));
  for (const auto& row : section_table())
    for (const char* a : row.aliases)
      if (s == a) return row.name;
  // An unknown name comes back trimmed and lowered instead of failing, so that the calling handler
  // can report it with its own list of valid sections.
  return s;
}

// The sections kept in one configuration file of the store.
bool is_store_section(std::string_view s) {
  // The agents and squads sections are left out because they share one document, read through
  // read_agents_config; preferences and server have paths of their own in get_settings.
  return s == "models" || s == "permissions" || s == "mcp" || s == "a2a" || s == "hooks";
}

// ---------------------------------------------------------------------------
// Credentials.

constexpr const char* kSetMarker = "***set***";

// Masks strings at every depth whatever their key. Blank strings, numbers and booleans stay, so a
// reader can still tell an unset entry from a set one: {"A":"x","B":""} becomes
// {"A":"***set***","B":""}.
void hide_strings(json& v) {
  if (v.is_string()) {
    if (!str::trim_space(v.get_ref<const std::string&>()).empty()) v = kSetMarker;
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) hide_strings(e);
  }
}

// Hides credentials in place: the non-blank strings under credential keys
// and every string of an env or headers object.
void redact(json& v) {
  // Array elements carry no key of their own, so they are judged by the keys found inside them.
  if (v.is_array()) {
    for (auto& e : v) redact(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    json& val = it.value();
    // The container test comes first because the keys inside such an object are free names that
    // need not look secret; hide_strings therefore masks by position, not by key. A container key
    // whose value is not an object falls through to the branches below.
    if (configedit::is_secret_container(it.key()) && val.is_object()) {
      hide_strings(val);
    } else if (configedit::is_secret_key(it.key()) && val.is_string() &&
               !str::trim_space(val.get_ref<const std::string&>()).empty()) {
      val = kSetMarker;
    } else {
      redact(val);
    }
  }
}

// Decides which edits need the user's consent; redaction uses configedit's own key tests instead.
// The entries are lower case because lookups lower the key first. With base_url and headers in the
// set, a change of where or how a connection is made asks too, even if no key or password changes.
const std::set<std::string>& credential_keys() {
  static const std::set<std::string> keys{"api_key", "apikey",       "base_url",      "password", "secret",
                                          "token",   "access_token", "authorization", "headers"};
  return keys;
}

// True when one whole piece of the pointer is a credential key. Both separators count, so
// "/providers/x/api_key" and "providers.x.api_key" give the same answer, while a longer name such
// as "api_key_name" does not match.
bool pointer_touches_credential(std::string_view pointer) {
  std::string piece;
  // Tests the piece gathered so far and empties it for the next one. Empty pieces, such as the one
  // before a leading slash, do not match.
  auto flush = [&] {
    bool hit = !piece.empty() && credential_keys().count(str::to_lower(piece));
    piece.clear();
    return hit;
  };
  for (char c : pointer) {
    if (c == '/' || c == '.') {
      if (flush()) return true;
    } else {
      piece += c;
    }
  }
  // The last piece has no separator after it, so it is tested here; without this call
  // "/providers/x/api_key" would be missed.
  return flush();
}

// Searches a proposed value at every depth for a credential key that carries something. A blank
// string under such a key does not count, but a value of another type does: {"api_key":""} gives
// false and {"headers":{}} gives true.
bool value_touches_credential(const json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (value_touches_credential(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (credential_keys().count(str::to_lower(it.key()))) {
      const json& val = it.value();
      if (!val.is_string() || !str::trim_space(val.get_ref<const std::string&>()).empty()) return true;
    }
    if (value_touches_credential(it.value())) return true;
  }
  return false;
}

// Keys of the agents section that make an agent start servers, reach remote
// agents or read another configuration file.
const std::set<std::string>& agent_server_keys() {
  // Lower case again, since pointer_names_key and value_names_key lower what they compare.
  static const std::set<std::string> keys = {"mcp_config_path", "permissions_config_path", "mcp_servers", "a2a_agents"};
  return keys;
}

// Splits with the same parser as value_at, so the pieces tested are the ones that function walks.
// One matching piece is enough, wherever it stands in the pointer.
bool pointer_names_key(std::string_view pointer, const std::set<std::string>& keys) {
  for (const auto& piece : configedit::parse_pointer(pointer))
    if (keys.count(str::to_lower(piece))) return true;
  return false;
}

// Unlike value_touches_credential, the mere presence of a key is enough: {"MCP_Servers":null}
// counts although it holds nothing.
bool value_names_key(const json& v, const std::set<std::string>& keys) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (value_names_key(e, keys)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (keys.count(str::to_lower(it.key())) || value_names_key(it.value(), keys)) return true;
  return false;
}

// Both names edit the same document, so a pointer or value that reaches agent keys must be judged
// alike under either name.
bool agents_section(std::string_view section) { return section == "agents" || section == "squads"; }

// ---------------------------------------------------------------------------
// Checked writes.

// The answer of a write the start-up loader refused (and that was undone).
std::string not_written(const Error& refusal) {
  return "not written: " + configedit::CheckedWrite::refusal_text(refusal);
}

// ---------------------------------------------------------------------------
// Confirmation.

// The session whose user is asked: the user's session that the turn carries
// (also inside sub-agents), else the call's own.
std::string session_of(runtime::ToolContext& tc) {
  std::string s = steer::steer_session_id(tc.context());
  return s.empty() ? tc.session_id() : s;
}

// Empty when confirmed; otherwise the reason it was not.
std::string confirm_sensitive(runtime::ToolContext& tc, const std::string& question) {
  // Without a confirmer the answer is a refusal, not silent consent. A failed question and a
  // declined one also give a reason, and callers write nothing when the reason is non-empty. The
  // callers ask before they take an edit lock, so other edits do not wait while the user thinks.
  auto c = current_confirmer();
  if (!c) return "this change is security-sensitive and requires confirmation, which is not available on this surface";
  auto yes = c->confirm(tc.context(), session_of(tc), question);
  if (!yes.ok()) return "confirmation failed: " + yes.error().message();
  if (!*yes) return "the user declined the change";
  return "";
}

// ---------------------------------------------------------------------------
// Results.

struct WriteResult {
  // Stays false in what refused() builds; the write handlers set it after the start-up check has
  // accepted the file.
  bool ok = false;
  std::string section, written_path, layer, note;
  // What d.reload() returned. It can be false while ok is true: the file is then written, but no
  // reload was reported.
  bool reloaded = false;
  // Set when a write to the models section changed the embedder fingerprint, which a reload does
  // not put into effect.
  bool restart_required = false;
};

// Only ok and reloaded are present in every reply. The other fields are left out when empty or
// false, so a missing restart_required means that no restart is needed.
json to_json(const WriteResult& r) {
  json out = {{"ok", r.ok}, {"reloaded", r.reloaded}};
  if (!r.section.empty()) out["section"] = r.section;
  if (!r.written_path.empty()) out["written_path"] = r.written_path;
  if (!r.layer.empty()) out["layer"] = r.layer;
  if (r.restart_required) out["restart_required"] = true;
  if (!r.note.empty()) out["note"] = r.note;
  return out;
}

// A written result, with why it went to the user's own configuration when
// the project is not trusted (paths::user_layer_note).
WriteResult with_place_note(WriteResult r, const paths::Env& env) {
  // The reason is appended to the note, not put in its place, so a restart notice or a catalogue
  // warning set earlier still reaches the user.
  const std::string why = paths::user_layer_note(r.written_path, env);
  if (!why.empty()) r.note = r.note.empty() ? why : r.note + " " + why;
  return r;
}

// Builds a normal reply with ok and reloaded false instead of an Error: the tool call itself
// worked, and the note tells the agent why nothing was changed.
WriteResult refused(std::string section, std::string reason) {
  WriteResult r;
  r.section = std::move(section);
  r.note = std::move(reason);
  return r;
}

constexpr const char* kRestartNote =
    "the active embedding model's identity changed \u2014 restart the server to apply (hot-reload does not rebuild "
    "the embedder).";

// An argument sent as null counts as not given, so set_agent and set_model leave that field as it
// is instead of storing null. The contains test must come first, because reading a missing key
// from a const json object is undefined.
bool given(const json& args, const char* key) { return args.is_object() && args.contains(key) && !args[key].is_null(); }

// The write path a section edit goes to, for its lock.
std::vector<std::string> lock_paths_for(std::string_view store_section, const paths::Env& env) {
  // Gives an empty list when no write path can be told; the caller still goes on to lock_for_edit
  // with it.
  auto p = configedit::write_path(store_section, "", env);
  if (!p) return {};
  return {*p};
}

// Remembers the file a write of the whole section value `doc` goes to.
Result<configedit::CheckedWrite> begin_section_write(const Deps& d, std::string_view store, const json& doc) {
  // The path is worked out from the value about to be written, so `doc` must be the same value
  // that write_section gets next. Call this before the write, since it has to remember the file as
  // it was.
  std::vector<std::string> files;
  if (auto p = configedit::write_path(store, ruvak::json::dump(doc), d.env)) files.push_back(*p);
  return configedit::CheckedWrite::begin(d.check_start, std::move(files));
}

// ---------------------------------------------------------------------------
// get_settings.

json yaml_to_json(const YAML::Node& n) {
  // Turns a parsed YAML tree into JSON by recursion, so that server.yaml can go through the same
  // redact() as the JSON sections.
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json o = json::object();
      for (const auto& kv : n) {
        // JSON keys must be strings, so a key that is itself a map or list is used in its YAML
        // text form. If two keys come out equal, the later value overwrites the earlier.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        o[key] = yaml_to_json(kv.second);
      }
      return o;
    }
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& e : n) a.push_back(yaml_to_json(e));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp tags quoted scalars with "!". This has to come before the tests below, or a
      // quoted "123" or "true" would turn into a number or a boolean.
      if (n.Tag() == "!") return s;  // quoted
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
      if (s == "true" || s == "True" || s == "TRUE") return true;
      if (s == "false" || s == "False" || s == "FALSE") return false;
      // For an empty text strtoll stops at once, and the end test below would hold, giving 0; this
      // check keeps an empty scalar a string.
      if (!s.empty()) {
        char* end = nullptr;
        long long i = std::strtoll(s.c_str(), &end, 10);
        if (end && *end == '\0') return i;
        double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0') return d;
      }
      return s;
    }
    // Null and undefined nodes end here. An empty file therefore gives null, for which
    // get_settings leaves out the data field.
    default: return nullptr;
  }
}

// Builds a short view of one agent for the listing, picking known fields and ignoring the rest of
// the entry. An entry that cannot be read gives just the name, so one damaged agent does not make
// the whole listing fail.
json summarize_agent(const std::string& name, const paths::Env& env) {
  json out = {{"name", name}};
  configedit::AgentEntryInfo info;
  auto entry = configedit::read_agent_entry(name, &info, env);
  if (!entry.ok() || !entry->is_object()) return out;
  if (!info.layer.empty()) out["layer"] = info.layer;
  for (const char* k : {"model_ref", "model"}) {
    auto it = entry->find(k);
    if (it != entry->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) out[k] = *it;
  }
  // Shown whether true or false, unlike leader and builtin below, which appear only when true. An
  // absent field therefore means that the entry does not set it.
  if (auto it = entry->find("enabled"); it != entry->end() && it->is_boolean()) out["enabled"] = *it;
  for (const char* k : {"leader", "builtin"}) {
    auto it = entry->find(k);
    if (it != entry->end() && it->is_boolean() && it->get<bool>()) out[k] = true;
  }
  for (const char* k : {"tools", "skills"}) {
    auto it = entry->find(k);
    if (it == entry->end() || !it->is_array()) continue;
    json list = json::array();
    // Elements that are not strings are dropped, and a list left empty by that is not shown.
    for (const auto& e : *it)
      if (e.is_string()) list.push_back(e);
    if (!list.empty()) out[k] = list;
  }
  return out;
}

// Without a section it returns the catalogue of names; otherwise it reads one section, adds its
// path and layer, and puts the value under `data`. Null or empty values leave `data` out, so a
// reply without it means that there is nothing to show.
Result<json> get_settings(const Deps& d, const json& args) {
  const std::string raw = runtime::arg_string(args, "section");
  json out = json::object();
  if (str::trim_space(raw).empty()) {
    json rows = json::array();
    for (const auto& r : section_table()) rows.push_back({{"name", r.name}, {"description", r.description}});
    out["sections"] = rows;
    out["note"] = "Pass one of these as `section` to see its current value.";
    return out;
  }
  const std::string section = normalize_section(raw);
  // Adds the file and its layer when they are known; a section that no file provides yet gets
  // neither field.
  auto put_place = [&out](const std::string& p, const std::string& layer) {
    if (!p.empty()) out["path"] = p;
    if (!layer.empty()) out["layer"] = layer;
  };
  if (is_store_section(section)) {
    configedit::SectionInfo info;
    RUVAK_ASSIGN(json data, configedit::read_section(section, &info, d.env));
    out["section"] = section;
    put_place(info.path, info.layer);
    // Must run before the value is copied into the reply; redact works in place, and what is in
    // `out` goes back to the agent.
    redact(data);
    if (!data.is_null() && !data.empty()) out["data"] = data;
    return out;
  }
  if (section == "agents" || section == "squads") {
    configedit::SectionInfo info;
    RUVAK_ASSIGN(json doc, configedit::read_agents_config(&info, d.env));
    out["section"] = section;
    put_place(info.path, info.layer);
    json data;
    // In the document the agents list holds names, so each string in it is looked up and
    // summarised on its own. The squads value is passed on as it stands.
    if (section == "agents") {
      data = json::array();
      if (auto it = doc.find("agents"); it != doc.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string()) data.push_back(summarize_agent(a.get<std::string>(), d.env));
    } else if (auto it = doc.find("squads"); it != doc.end()) {
      data = *it;
    }
    if (!data.is_null() && !data.empty()) out["data"] = data;
    return out;
  }
  if (section == "preferences") {
    out["section"] = section;
    put_place(configedit::preferences_path(d.env), "user");
    json prefs = configedit::read_preferences(d.env);
    if (!prefs.empty()) out["data"] = prefs;
    return out;
  }
  if (section == "server") {
    // An empty path means that no server.yaml was found. Path and layer are then left out and the
    // reply holds the section and the note.
    const std::string p = paths::find_config("server.yaml", d.env);
    out["section"] = section;
    put_place(p, p.empty() ? "" : paths::layer(p, d.env));
    out["note"] = "server.yaml is read-only via chat; edit it directly to change listen address / token.";
    // A failed read, as of a missing file, is passed over quietly; only text that was read but
    // cannot be parsed produces the error field.
    if (auto text = fs::read_config_file(p); text.ok()) {
      // YAML::Load throws on malformed text. Catching it here keeps the exception out of the tool
      // call and still returns the path, the layer and the note.
      try {
        json data = yaml_to_json(YAML::Load(*text));
        // The listen token lives in this file, so the converted tree is masked before it is put
        // into the reply.
        redact(data);
        if (!data.is_null()) out["data"] = data;
      } catch (const std::exception& e) {
        // An unparsable file is shown without data, and named.
        Error err(fmt::format("parse: {}", e.what()), ErrorKind::Invalid);
        out["error"] = fmt::format("{} cannot be read: {}", p, err.message());
        paths::report_damaged_config(p, err);
      }
    }
    return out;
  }
  return Error(fmt::format(
      "unknown section {}; valid sections: agents, squads, models, permissions, mcp, a2a, hooks, preferences, server",
      str::quote(raw)));
}

// ---------------------------------------------------------------------------
// set_preference.

bool is_default_alias(std::string_view v) {
  // A blank value and a handful of words all mean "reset", ignoring case. The handler tests this
  // before it looks at the key, so a theme file named "none" or "default" could not be selected.
  std::string s = str::to_lower(str::trim_space(v));
  return s.empty() || s == "none" || s == "clear" || s == "reset" || s == "unset" || s == "default";
}

// An unknown text gives nullopt, not false, so that the caller can reject it: " ON " is true, "0"
// is false and "2" is an error.
std::optional<bool> parse_bool(std::string_view v) {
  std::string s = str::to_lower(str::trim_space(v));
  if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "off" || s == "false") return false;
  return std::nullopt;
}

// The theme ids are the names of the .css files in css/themes below the web directory, without
// their ending.
std::vector<std::string> available_themes(const paths::Env& env) {
  std::string web = env::lookup_trimmed("RUVAK_WEB_DIR", env.getenv);
  if (web.empty()) web = "web";
  const std::string dir = path::join({web, "css", "themes"});
  std::vector<std::string> out;
  DIR* dp = ::opendir(dir.c_str());
  // An unreadable directory gives an empty list, which set_preference takes as "cannot check" and
  // then accepts the theme as given.
  if (!dp) return out;
  while (struct dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(".css")) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is skipped too. An entry whose stat
    // fails is kept.
    if (::stat(path::join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Takes off the four characters of ".css": "github-dark.css" has 15 and leaves the 11 of
    // "github-dark".
    out.push_back(name.substr(0, name.size() - 4));
  }
  ::closedir(dp);
  // readdir promises no order; sorting makes the list in the error message the same from call to
  // call.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the key and value first, so a bad request fails before a lock is taken or a file touched.
// The value goes on in `stored`, and an unset `stored` passes no value to configedit.
Result<json> set_preference(const Deps& d, const json& args) {
  const std::string raw_key = runtime::arg_string(args, "key");
  const std::string key = str::to_lower(str::trim_space(raw_key));
  const std::string value(str::trim_space(runtime::arg_string(args, "value")));
  const bool to_default = is_default_alias(value);
  constexpr const char* kSaved = "Saved. The web UI applies it on the next page load (no hot-reload needed).";
  std::string name, note;
  std::optional<json> stored;
  if (key == "theme") {
    name = "theme";
    if (to_default) {
      // A theme reset stores an empty string, while the resets of locale and notifications leave
      // `stored` unset.
      stored = "";
      note = "Theme reset to the default (VS Code Light).";
    } else {
      auto themes = available_themes(d.env);
      // The match is exact, including case, and it is made only when the list has entries;
      // otherwise an installation whose theme directory cannot be listed could not set a theme at
      // all.
      if (!themes.empty() && std::find(themes.begin(), themes.end(), value) == themes.end()) {
        return Error(
            fmt::format("unknown theme {}; available: {} (or leave empty to reset to the default, VS Code Light)",
                        str::quote(value), str::join(themes, ", ")));
      }
      stored = value;
      note = kSaved;
    }
  } else if (key == "locale" || key == "language") {
    name = "locale";
    if (to_default) {
      note = "Language reset to the default (browser language, then English).";
    } else {
      // Compared as typed apart from outer blanks, so "EN" is refused. The list must stay in step
      // with the error text here and with kSetPreference.
      if (value != "en" && value != "fr" && value != "es" && value != "de")
        return Error(
            fmt::format("unknown locale {}; available: en, fr, es, de (or leave empty to reset to the default)",
                        str::quote(value)));
      stored = value;
      note = kSaved;
    }
  } else if (key == "notifications") {
    name = "notifications";
    if (to_default) {
      note = "Notifications preference reset (the web UI will ask again on next load).";
    } else {
      auto b = parse_bool(value);
      if (!b) return Error("notifications must be true or false (or empty to reset)");
      stored = *b;
      note = kSaved;
    }
  } else {
    return Error(fmt::format("unknown preference {}; valid keys: theme, locale, notifications", str::quote(raw_key)));
  }
  const std::string file = configedit::preferences_path(d.env);
  {
    // The order is fixed: lock, remember the old file, write, check. Remembering after the write
    // would leave finish() with nothing older to return to, and without the lock another edit
    // could slip in between.
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit({file}));
    RUVAK_ASSIGN(auto checked, configedit::CheckedWrite::begin(d.check_start, {file}));
    RUVAK_TRY(configedit::set_preference(name, stored, d.env));
    if (auto no = checked.finish()) return to_json(refused("preferences", not_written(*no)));
  }
  // There is no reload on this path, so `reloaded` stays false even on success; the page picks the
  // preference up when it next loads.
  WriteResult r;
  r.ok = true;
  r.section = "preferences";
  r.written_path = file;
  r.layer = "user";
  r.note = note;
  return to_json(with_place_note(std::move(r), d.env));
}

// ---------------------------------------------------------------------------
// set_agent.

// The instruction.md that a write of the agent's entry would replace, so
// that changing a setting keeps the agent's instruction.
std::optional<std::string> instruction_in_target_layer(const std::string& name, const json& entry,
                                                       const paths::Env& env) {
  // The target layer depends on the entry's skills, so the caller must pass the entry as edited,
  // not as it was read.
  const std::string layer = configedit::agent_target_layer(name, configedit::agent_skills(entry), env);
  auto text = fs::read_config_file(
      path::join({paths::agents_registry_write_dir_for_layer(layer, env), name, "instruction.md"}));
  // No readable file gives nullopt, and the caller then leaves the entry's instruction as it was.
  if (!text.ok()) return std::nullopt;
  return *text;
}

// Edits an existing agent's entry under its lock: reads it, lays the given fields over it, writes
// it with its instruction and has the result checked. Fields that are not given keep their value.
Result<json> set_agent(const Deps& d, const json& args) {
  const std::string name(str::trim_space(runtime::arg_string(args, "name")));
  if (name.empty()) return Error("name is required");
  std::string note;
  WriteResult r;
  {
    // Held on the agent's name in the registry directory it is written to
    // (whose directory lock the write takes as well).
    const std::string layer = configedit::agent_target_layer(name, {}, d.env);
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit(
                                {path::join({paths::agents_registry_write_dir_for_layer(layer, d.env), name})}));
    auto read = configedit::read_agent_entry(name, nullptr, d.env);
    if (!read.ok())
      return Error::wrap(
          fmt::format("agent {} has no definition to edit (use the registry tools to install a new agent)",
                      str::quote(name)),
          read.error());
    // A definition that is not an object cannot take fields, so editing starts from an empty one.
    json entry = read->is_object() ? *read : json::object();
    if (given(args, "model_ref")) {
      const std::string ref = runtime::arg_string(args, "model_ref");
      entry["model_ref"] = ref;
      // This check only warns; the reference is stored either way. If the catalogue cannot be read
      // there is no warning, since nothing can be said about the name.
      if (auto models = configedit::read_section("models", nullptr, d.env); models.ok()) {
        bool known = false;
        if (models->is_object())
          if (auto it = models->find("models"); it != models->end() && it->is_object())
            for (auto m = it->begin(); m != it->end(); ++m)
              if (str::equal_fold(str::trim_space(m.key()), str::trim_space(ref))) known = true;
        if (!known)
          note = fmt::format("warning: model_ref {} is not in the models catalogue (set_model can add it)",
                             str::quote(ref));
      }
    }
    // These are stored as sent, so an empty tools or skills list replaces the old list with an
    // empty one; an empty subagents list below removes its key instead.
    for (const char* k : {"model", "enabled", "description", "tools", "skills"})
      if (given(args, k)) entry[k] = args[k];
    if (given(args, "max_instances")) {
      // Values below 2 are kept as the absence of the key: 1 removes max_instances and 3 stores
      // it.
      if (args["max_instances"].get<long long>() < 2)
        entry.erase("max_instances");
      else
        entry["max_instances"] = args["max_instances"];
    }
    if (given(args, "resumable_sessions")) {
      // True is expressed by removing the key, so the file holds this field only as false.
      if (args["resumable_sessions"].get<bool>())
        entry.erase("resumable_sessions");
      else
        entry["resumable_sessions"] = false;
    }
    if (given(args, "max_tool_calls")) {
      // Zero and negative values take the limit out of the entry: 0 erases the key and 25 stores
      // it.
      if (args["max_tool_calls"].get<long long>() <= 0)
        entry.erase("max_tool_calls");
      else
        entry["max_tool_calls"] = args["max_tool_calls"];
    }
    if (given(args, "subagents")) {
      if (args["subagents"].empty())
        entry.erase("subagents");
      else
        entry["subagents"] = args["subagents"];
    }
    // Has to follow the field edits above, because a new skills list can change the layer whose
    // instruction.md is looked up.
    if (auto instr = instruction_in_target_layer(name, entry, d.env)) entry["instruction"] = *instr;
    // The files of the agent's directory in the layer the entry goes to.
    const std::string dir =
        path::join({paths::agents_registry_write_dir_for_layer(
                        configedit::agent_target_layer(name, configedit::agent_skills(entry), d.env), d.env),
                    name});
    // Both files are remembered before the write, so that undoing a refused or half-done write
    // covers the instruction as well as the entry.
    RUVAK_ASSIGN(auto checked, configedit::CheckedWrite::begin(d.check_start, {path::join({dir, "agent.json"}),
                                                                               path::join({dir, "instruction.md"})}));
    auto target = configedit::write_agent_entry(name, entry, d.env);
    if (!target.ok()) {
      // A write that failed half-way leaves nothing of it behind.
      checked.undo();
      return target.error();
    }
    if (auto no = checked.finish()) return to_json(refused("agents", not_written(*no)));
    r.written_path = target->path;
    r.layer = target->layer;
  }
  r.ok = true;
  r.section = "agents";
  // Runs after the block above has ended and given up its lock, and only for a write that passed
  // the start-up check.
  r.reloaded = d.reload();
  r.note = note;
  return to_json(with_place_note(std::move(r), d.env));
}

// ---------------------------------------------------------------------------
// set_model.

struct ModelEdit {
  // The whole models document with the edit applied, ready to be written.
  json doc;
  bool found = false;  // an object entry was there to edit
};

// Works on its own copy of the document and writes no file, which lets set_model run it twice:
// once to plan the question and once on the document read under the lock.
Result<ModelEdit> edit_model(json doc, const std::string& ref, const json& args) {
  if (!doc.is_object()) doc = json::object();
  json& models = doc["models"];
  if (!models.is_object()) models = json::object();
  std::string key;
  bool found_any = false;
  for (auto it = models.begin(); it != models.end(); ++it) {
    // Matching ignores case and the stored spelling is kept: with an entry "fast", a reference
    // "Fast" edits that entry instead of adding a second one.
    if (str::equal_fold(it.key(), ref)) {
      key = it.key();
      found_any = true;
      break;
    }
  }
  ModelEdit out;
  // A key whose value is not an object counts as not found. Its entry is then built anew, under
  // the spelling already there, and needs `model` like a new one.
  out.found = found_any && models[key].is_object();
  if (!out.found) {
    if (!given(args, "model"))
      return Error(fmt::format("model {} does not exist; provide `model` (and usually `provider_ref`) to create it",
                               str::quote(ref)));
    if (!found_any) key = ref;
    models[key] = json::object();
  }
  json& entry = models[key];
  // Only the given fields are laid over the entry; others already in it are kept. A field declared
  // for set_model in new_tools must be in this list too, or it would be accepted and not stored.
  for (const char* k : {"model", "provider_ref", "context_length", "disable_streaming", "prompt_cache", "dim",
                        "embedding", "provider", "base_url", "api_key"})
    if (given(args, k)) entry[k] = args[k];
  // `models` and `entry` refer into `doc`, so the move has to wait until the last edit is done.
  out.doc = std::move(doc);
  return out;
}

Result<json> set_model(runtime::ToolContext& tc, const Deps& d, const json& args) {
  const std::string ref(str::trim_space(runtime::arg_string(args, "model_ref")));
  if (ref.empty()) return Error("model_ref is required");
  // Reading and planning before the question means that a damaged file or a missing `model` is
  // reported without troubling the user.
  RUVAK_ASSIGN(json first, configedit::read_section("models", nullptr, d.env));
  RUVAK_ASSIGN(ModelEdit planned, edit_model(first, ref, args));
  // Naming a connection field is enough to ask, even when its value equals the stored one. Edits
  // of the other fields go straight to the write.
  if (given(args, "provider") || given(args, "base_url") || given(args, "api_key")) {
    // The question shows the connection as proposed (the key masked) and the
    // file written.
    json proposed = json::object();
    for (const char* k : {"provider", "base_url", "api_key"})
      if (given(args, k)) proposed[k] = args[k];
    std::string question = fmt::format("{} model {} connection (provider/base_url/api_key) in models.json?",
                                       planned.found ? "Update" : "Create", askuser::literal(str::quote(ref)));
    question += "\n\n" + askuser::code_block("json", configedit::question_value(proposed));
    if (auto p = configedit::write_path("models", ruvak::json::dump(planned.doc), d.env))
      question += "\n\nFile written: " + askuser::literal(*p);
    const std::string reason = confirm_sensitive(tc, question);
    if (!reason.empty()) return to_json(refused("models", reason));
  }
  WriteResult r;
  {
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit(lock_paths_for("models", d.env)));
    // Read again under the lock: a change made while the user was asked is
    // kept.
    RUVAK_ASSIGN(json doc, configedit::read_section("models", nullptr, d.env));
    // Taken before the next step moves `doc` away; it is compared below with the fingerprint of
    // the edited document.
    const std::string before = configedit::embedder_fingerprint(doc);
    // Planned afresh on what is stored now. If the entry was removed while the user was asked and
    // `model` is not given, this returns an error instead of writing a partial entry.
    RUVAK_ASSIGN(ModelEdit edit, edit_model(std::move(doc), ref, args));
    RUVAK_ASSIGN(auto checked, begin_section_write(d, "models", edit.doc));
    RUVAK_ASSIGN(auto target, configedit::write_section("models", edit.doc, d.env));
    if (auto no = checked.finish()) return to_json(refused("models", not_written(*no)));
    r.written_path = target.path;
    r.layer = target.layer;
    r.restart_required = configedit::embedder_fingerprint(edit.doc) != before;
  }
  r.ok = true;
  r.section = "models";
  r.reloaded = d.reload();
  if (r.restart_required) r.note = kRestartNote;
  return to_json(with_place_note(std::move(r), d.env));
}

// ---------------------------------------------------------------------------
// update_config / remove_config.

using Edit = std::function<Result<json>(const json& doc)>;

// The value a pointer addresses in `doc`, if any.
const json* value_at(const json& doc, std::string_view pointer) {
  // Walks the document piece by piece; a pointer without pieces gives the document itself. The
  // result points into `doc`, so it is valid only while that document lives unchanged.
  const json* at = &doc;
  for (const auto& piece : configedit::parse_pointer(pointer)) {
    if (at->is_object()) {
      auto it = at->find(piece);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Digits only, and at most nine of them, keep stoul from throwing. The append mark "-" is no
      // digit, so "/permissions/allow/-" gives nullptr and the question names no value being
      // replaced.
      if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || piece.size() > 9)
        return nullptr;
      const size_t i = std::stoul(piece);
      if (i >= at->size()) return nullptr;
      at = &(*at)[i];
    } else {
      return nullptr;
    }
  }
  return at;
}

// An unset store section reads as null and is turned into an empty object, so that a first edit
// has something to add to.
Result<json> read_document(const std::string& section, const paths::Env& env) {
  if (section == "agents" || section == "squads") return configedit::read_agents_config(nullptr, env);
  RUVAK_ASSIGN(json doc, configedit::read_section(section, nullptr, env));
  if (doc.is_null()) doc = json::object();
  return doc;
}

// The common path of update_config and remove_config. `edit` must be free of side effects, because
// it can run twice: on the present document for the question, and on the one read again under the
// lock for the write.
Result<json> apply_config_edit(runtime::ToolContext& tc, const Deps& d, const std::string& section,
                               const std::string& pointer, bool sensitive, const Edit& edit, const char* verb,
                               const std::string& shown) {
  if (section == "server") return Error("server.yaml is read-only via chat; edit it directly");
  if (section == "preferences") return Error("use set_preference to change theme/locale/notifications");
  if (!is_store_section(section) && section != "agents" && section != "squads")
    return Error(fmt::format("unknown section {}; valid: models, permissions, mcp, a2a, hooks, squads, agents",
                             str::quote(section)));
  // Both names are parts of one stored document, known to the write functions as "agent".
  const std::string store = (section == "agents" || section == "squads") ? "agent" : section;
  RUVAK_ASSIGN(json now, read_document(section, d.env));  // a read error comes before the question
  if (sensitive) {
    std::string question =
        fmt::format("{} {} in the {} settings?", verb, askuser::code_span(pointer), askuser::literal(section));
    if (!shown.empty()) question += "\n\n" + askuser::code_block("json", shown);
    // What it replaces or removes and the file it writes, when the edit fits
    // the configuration as it is now (else the edit's own error follows).
    if (auto changed = edit(now); changed.ok()) {
      if (const json* old = value_at(now, pointer))
        question += fmt::format("\n\nIt {} the current value:\n\n{}",
                                std::string_view(verb) == "Remove" ? "removes" : "replaces",
                                askuser::code_block("json", configedit::question_value(*old)));
      if (auto p = configedit::write_path(store, ruvak::json::dump(*changed), d.env))
        question += "\n\nFile written: " + askuser::literal(*p);
    }
    const std::string reason = confirm_sensitive(tc, question);
    if (!reason.empty()) return to_json(refused(section, reason));
  }
  WriteResult r;
  {
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit(lock_paths_for(store, d.env)));
    // Read again, because the document may have changed while the user was deciding; writing the
    // earlier copy would undo that change.
    RUVAK_ASSIGN(json doc, read_document(section, d.env));
    const std::string before = section == "models" ? configedit::embedder_fingerprint(doc) : "";
    // Can fail even though the trial run worked, for instance when the addressed list has become
    // shorter in the meantime; nothing has been written at this point.
    RUVAK_ASSIGN(json changed, edit(doc));
    RUVAK_ASSIGN(auto checked, begin_section_write(d, store, changed));
    RUVAK_ASSIGN(auto target, configedit::write_section(store, changed, d.env));
    if (auto no = checked.finish()) return to_json(refused(section, not_written(*no)));
    r.written_path = target.path;
    r.layer = target.layer;
    r.restart_required = section == "models" && configedit::embedder_fingerprint(changed) != before;
  }
  r.ok = true;
  r.section = section;
  r.reloaded = d.reload();
  if (r.restart_required) r.note = kRestartNote;
  return to_json(with_place_note(std::move(r), d.env));
}

// Setting a value in these four sections asks the user whatever the pointer is. For removals, only
// permissions and hooks ask on the section's name alone.
bool always_confirmed_on_set(std::string_view s) {
  return s == "permissions" || s == "hooks" || s == "mcp" || s == "a2a";
}

// Parses the value and judges its sensitivity, then leaves the reading, asking and writing to
// apply_config_edit.
Result<json> update_config(runtime::ToolContext& tc, const Deps& d, const json& args) {
  const std::string section = normalize_section(runtime::arg_string(args, "section"));
  const std::string pointer = runtime::arg_string(args, "pointer");
  const std::string raw = runtime::arg_string(args, "value_json");
  if (str::trim_space(raw).empty()) return Error("value_json is required (the new value, encoded as JSON)");
  auto value = ruvak::json::parse(raw);
  if (!value.ok()) return Error::wrap("value_json is not valid JSON", value.error());
  // Pointer and value are both tested, because a credential can arrive through either:
  // "/providers/x/api_key" with a plain string, or "/providers/x" with {"api_key":"k"}.
  const bool sensitive =
      always_confirmed_on_set(section) || pointer_touches_credential(pointer) || value_touches_credential(*value) ||
      (agents_section(section) &&
       (pointer_names_key(pointer, agent_server_keys()) || value_names_key(*value, agent_server_keys())));
  // The question shows the value as proposed; only credentials are masked.
  return apply_config_edit(
      tc, d, section, pointer, sensitive,
      [&](const json& doc) { return configedit::set_by_pointer(doc, pointer, *value); }, "Set",
      configedit::question_value(*value));
}

// There is no new value to judge here, so only the section and the pointer decide whether the user
// is asked.
Result<json> remove_config(runtime::ToolContext& tc, const Deps& d, const json& args) {
  const std::string section = normalize_section(runtime::arg_string(args, "section"));
  const std::string pointer = runtime::arg_string(args, "pointer");
  const bool sensitive = section == "permissions" || section == "hooks" || pointer_touches_credential(pointer) ||
                         (agents_section(section) && pointer_names_key(pointer, agent_server_keys()));
  return apply_config_edit(
      tc, d, section, pointer, sensitive, [&](const json& doc) { return configedit::remove_by_pointer(doc, pointer); },
      "Remove", "");
}

// ---------------------------------------------------------------------------
// History.

// Files whose rollback is put to the user: programs run outside the
// permission checks, the rules themselves, and peers that get tasks.
bool guarded_file(std::string_view p) {
  // Only the file name counts, so a guarded file is recognised in whichever layer's directory it
  // lies.
  const std::string base = path::base(p);
  return base == "permissions.json" || base == "hooks.json" || base == "mcp_config.json" || base == "a2a_config.json";
}

// Gathers the changes to undo and the files they touched, asks if a guarded file is among them,
// then undoes them as one batch under the locks of those files.
Result<json> rollback_settings(runtime::ToolContext& tc, const Deps& d, const json& args) {
  const bool all = args.value("all", false);
  const long long steps_arg = given(args, "steps") ? args["steps"].get<long long>() : 0;
  const auto changes = configedit::history();
  // `all` wins over `steps`, and a missing, zero or negative `steps` means one. The cap below
  // turns 5 into 2 when two changes are recorded, and into 0 when there are none, which leaves
  // `ids` empty.
  size_t steps = all ? changes.size() : (steps_arg >= 1 ? static_cast<size_t>(steps_arg) : 1);
  if (steps > changes.size()) steps = changes.size();
  std::vector<std::string> ids;
  std::vector<std::string> touched, guarded;
  for (size_t i = 0; i < steps; ++i) {
    ids.push_back(changes[i].id);
    for (const auto& p : changes[i].paths) {
      // A file changed in several batches is named once in the question and locked once.
      if (std::find(touched.begin(), touched.end(), p) != touched.end()) continue;
      touched.push_back(p);
      if (guarded_file(p)) guarded.push_back(p);
    }
  }
  if (!guarded.empty()) {
    std::string list;
    for (const auto& p : guarded) list += "- " + p + "\n";
    const std::string reason = confirm_sensitive(
        tc, fmt::format("Undo {} settings change(s), restoring these files to their earlier content:\n\n{}", ids.size(),
                        list));
    if (!reason.empty()) return json{{"ok", false}, {"reloaded", false}, {"note", reason}};
  }
  configedit::RollbackResult res;
  if (ids.empty()) {
    // Nothing recorded: the history's own error says why.
    RUVAK_ASSIGN(res, configedit::rollback_history(1));
  } else {
    // Files whose directory went (an emptied agent directory) are restored
    // without a lock of their own rather than making the directory here.
    std::vector<std::string> lockable;
    for (const auto& p : touched)
      if (fs::exists(path::dir(p))) lockable.push_back(p);
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit(lockable));
    // An undo that the next start would refuse is undone in turn and kept
    // in the history.
    const configedit::StartGuard guard(d.check_start);
    // Separates two kinds of failure that both come back through `undone`: a refused start sets
    // this and gives a normal reply with ok false, while another failure becomes the call's error.
    std::optional<Error> no;
    auto undone = configedit::rollback_batches(ids, nullptr, [&]() -> Status {
      no = guard.refusal();
      if (no) return *no;
      return ok_status();
    });
    if (no)
      return json{
          {"ok", false}, {"reloaded", false}, {"note", "not undone: " + configedit::CheckedWrite::refusal_text(*no)}};
    RUVAK_ASSIGN(res, std::move(undone));
  }
  // Done after the locks of the block above are gone, and only when the undo went through.
  const bool reloaded = d.reload();
  json out = {{"ok", true}, {"batches", res.undone}, {"remaining", res.remaining}, {"reloaded", reloaded}};
  if (!res.entries.empty()) {
    json list = json::array();
    // The entry's JSON is passed through text to rebuild it as the json type used in this reply.
    for (const auto& e : res.entries) list.push_back(json::parse(configedit::to_json(e).dump()));
    out["reverted"] = list;
  } else {
    out["note"] = "nothing to undo";
  }
  return out;
}

Result<json> settings_history(const json& args) {
  auto changes = configedit::history();
  const long long limit = given(args, "limit") ? args["limit"].get<long long>() : 0;
  // A limit below 1, or one not smaller than the count, leaves the list whole; 3 of 10 keeps the
  // first three. The sign is tested before the cast, which would turn a negative number into a
  // huge one.
  if (limit >= 1 && static_cast<size_t>(limit) < changes.size()) changes.resize(static_cast<size_t>(limit));
  json list = json::array();
  for (const auto& c : changes) list.push_back(json::parse(configedit::to_json(c).dump()));
  json out = {{"changes", list}};
  if (changes.empty()) out["note"] = "no settings changes recorded yet \u2014 nothing to undo";
  return out;
}

// ---------------------------------------------------------------------------
// Descriptions.

constexpr const char* kGetSettings =
    "Show the current value of an ruvak settings section and which config layer it lives in. Sections: agents, "
    "squads, models, permissions, mcp, a2a, hooks, preferences, server. Credentials (api_key/token/secret/password) "
    "are redacted. Call with NO arguments to list the sections. Pair with the documentation tools: docs explain what "
    "a setting means, this shows its current value. Argument: `section` (string, optional).";
// The keys and locales named here repeat the checks in set_preference; a change to one needs the
// other, or the agent is told of values that get refused.
constexpr const char* kSetPreference =
    "Change a web-UI preference. Keys: `theme` (a theme id, e.g. \"github-dark\"), `locale` (one of en, fr, es, de) "
    "and `notifications` (the string true or false). An empty `value`, or \"default\", reverts a preference to its "
    "default; an empty theme resets to VS Code Light. Applies on the next page load; not a hot-reload. Not "
    "security-sensitive.";
// The fields named here must agree with those declared in new_tools and read in set_agent.
constexpr const char* kSetAgent =
    "Change one agent's definition (registry/agents/<name>/agent.json) and hot-reload. `name` is required; give only "
    "the fields to change: `model_ref` (a key from models.json), `model` (a raw model id), `enabled`, "
    "`description`, `tools` and `skills` (string lists), `max_instances`, `max_tool_calls`, `resumable_sessions` and "
    "`subagents` (a string list of the agents this agent may delegate to; every name must be an enabled agent and "
    "the graph must stay acyclic, or the configuration will fail to reload). The agent must already exist (use the "
    "registry tools to install a new one). Use this when the user asks to switch an agent to another model.";
constexpr const char* kSetModel =
    "Add or change a models.json catalogue entry and hot-reload. `model_ref` is the catalogue key. Provide only the "
    "fields to change: `model` (raw id), `provider_ref`, `context_length`, `disable_streaming`, `prompt_cache`, "
    "`dim`, `embedding`, and the connection fields `provider`, `base_url`, `api_key`. Changing a connection field "
    "is security-sensitive and is confirmed with the user. Changing the active embedding model's identity requires "
    "a server restart (reported as restart_required).";
// value_json is JSON inside a JSON string, hence the doubled quoting in the example: a plain
// string value needs its own inner quotes, and without them update_config fails to parse it.
constexpr const char* kUpdateConfig =
    "Generic editor for the long tail of settings: set a value at a JSON pointer within a section and hot-reload. "
    "Sections: models, permissions, mcp, a2a, hooks, squads, agents. `pointer` is an RFC 6901 JSON pointer, e.g. "
    "\"/permissions/allow/-\" appends to the allow list and \"/servers/github\" sets the MCP server entry named "
    "github in the section mcp; a path without the leading slash or a dotted path is accepted too. `value_json` is "
    "the new value encoded as JSON, e.g. \"\\\"Bash(git status:*)\\\"\" for a shell permission rule or "
    "{\"command\": \"npx\"} for an object. Editing permissions/hooks or any credential field is confirmed with the "
    "user. Use set_agent for agent fields and set_preference for theme/locale/notifications.";
constexpr const char* kRemoveConfig =
    "Generic deletion: remove the value at a JSON pointer within a section and hot-reload. Sections and pointer "
    "rules are those of update_config, e.g. \"/permissions/allow/2\" removes a permission rule and "
    "\"/servers/github\" removes the MCP server entry named github. Editing permissions/hooks or a credential field "
    "is confirmed with the user.";
constexpr const char* kRollback =
    "Undo recent settings changes \u2014 the ones made via these tools or the Settings panel \u2014 restoring the "
    "previous on-disk config and hot-reloading. By default the last change is undone; `steps` undoes that many "
    "recent changes and `all: true` every recorded change back to the initial state. Use it when the user says "
    "things like \"revert that\", \"undo your changes\" or \"go back to how it was\". Pair with settings_history to "
    "show what can be undone. (Reverts config-file edits only, not downloaded registry files; a rollback itself "
    "cannot be redone.)";
constexpr const char* kHistory =
    "List recent settings changes that can be undone (newest first), each with a label, timestamp and the files it "
    "touched. Use it to answer what was changed, or before calling rollback_settings. Optional `limit` caps how many "
    "are returned.";

}  // namespace

// Passing null takes confirmation away, and sensitive changes are then refused. The confirmer
// replaced here may be destroyed while the lock is held, so its destructor must not call
// set_confirmer.
void set_confirmer(std::shared_ptr<Confirmer> confirmer) {
  std::unique_lock lock(g_confirmer_mu);
  g_confirmer() = std::move(confirmer);
}

// Builds the tools in a fixed order from one set of dependencies. They can outlive this call,
// because each holds a share of it.
std::vector<std::shared_ptr<runtime::Tool>> new_tools(Deps deps) {
  using namespace runtime::arg;
  // Const, because tool calls may run side by side on the same object; shared, so that it lives as
  // long as the last tool.
  auto d = std::make_shared<const Deps>(std::move(deps));
  using Handler = std::function<Result<json>(runtime::ToolContext&, const Deps&, const json&)>;
  std::vector<std::shared_ptr<runtime::Tool>> tools;
  auto add = [&](const char* name, const char* description, runtime::Fields args, Handler h) {
    // `d` and `h` are captured by value, since the locals they come from are gone when the tool is
    // later called.
    auto t = runtime::make_function_tool(
        {name, description, std::move(args), std::nullopt},
        [d, h = std::move(h)](runtime::ToolContext& tc, const json& a) { return h(tc, *d, a); });
    if (!t.ok()) {
      // The records are fixed: a tool that cannot be built is a program fault.
      std::fprintf(stderr, "fatal: build settings tool %s: %s\n", name, t.error().message().c_str());
      std::abort();
    }
    tools.push_back(*t);
  };
  add("get_settings", kGetSettings, {string("section", "").opt()},
      [](runtime::ToolContext&, const Deps& dd, const json& a) { return get_settings(dd, a); });
  add("set_preference", kSetPreference, {string("key", ""), string("value", "")},
      [](runtime::ToolContext&, const Deps& dd, const json& a) { return set_preference(dd, a); });
  // The types declared here must match the get<long long>() and get<bool>() calls in set_agent,
  // which convert without testing the type themselves. An optional field that is left out is
  // skipped there by given().
  add("set_agent", kSetAgent,
      {string("name", ""), string("model_ref", "").opt(), string("model", "").opt(), boolean("enabled", "").opt(),
       string("description", "").opt(), string_list("tools", "").opt(), string_list("skills", "").opt(),
       integer("max_instances", "").opt(), boolean("resumable_sessions", "").opt(), integer("max_tool_calls", "").opt(),
       string_list("subagents", "").opt()},
      [](runtime::ToolContext&, const Deps& dd, const json& a) { return set_agent(dd, a); });
  add("set_model", kSetModel,
      {string("model_ref", ""), string("model", "").opt(), string("provider_ref", "").opt(),
       integer("context_length", "").opt(), boolean("disable_streaming", "").opt(), boolean("prompt_cache", "").opt(),
       integer("dim", "").opt(), boolean("embedding", "").opt(), string("provider", "").opt(),
       string("base_url", "").opt(), string("api_key", "").opt()},
      [](runtime::ToolContext& tc, const Deps& dd, const json& a) { return set_model(tc, dd, a); });
  add("update_config", kUpdateConfig, {string("section", ""), string("pointer", ""), string("value_json", "")},
      [](runtime::ToolContext& tc, const Deps& dd, const json& a) { return update_config(tc, dd, a); });
  add("remove_config", kRemoveConfig, {string("section", ""), string("pointer", "")},
      [](runtime::ToolContext& tc, const Deps& dd, const json& a) { return remove_config(tc, dd, a); });
  add("rollback_settings", kRollback, {integer("steps", "").opt(), boolean("all", "").opt()},
      [](runtime::ToolContext& tc, const Deps& dd, const json& a) { return rollback_settings(tc, dd, a); });
  // Reads the recorded history alone, so its handler needs neither the context nor the
  // dependencies.
  add("settings_history", kHistory, {integer("limit", "").opt()},
      [](runtime::ToolContext&, const Deps&, const json& a) { return settings_history(a); });
  return tools;
}

}  // namespace ruvak::settings
