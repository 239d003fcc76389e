/*
 * Loads language server definitions from JSON, picks the server for a file and finds a project's
 * root directory. Text goes through decode_config, which passes the entries to decode_server; one
 * bad entry fails the whole configuration. load adds the file access and the reports around that,
 * and load_default chooses the path. When the file in effect is the project's own, the gated
 * load_default compares it with the next configuration below and asks the gate before accepting
 * servers that would start something different.
 */
#include "internal/lsp/config.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/config_files.hpp"

namespace ruvak::lsp {

namespace {

using nj = nlohmann::json;

// A missing or null field leaves out untouched and is no error. A value that is not a string fails
// the read, and entries copied before it stay in out.
Status read_string_map(const nj& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const nj* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (!v->is_object()) return ruvak::json::field_type_error(key, *v, "map[string]string");
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) return ruvak::json::field_type_error(key, val, "string");
    out[k] = val.get<std::string>();
  }
  return ok_status();
}

// The name comes from the key in the "servers" object, not from a field of the definition.
Result<Server> decode_server(const std::string& name, const nj& obj) {
  if (!obj.is_object()) return ruvak::json::unmarshal_error(obj, "lsp.Server");
  Server s;
  s.name = name;
  RUVAK_TRY(ruvak::json::read_field(obj, "command", s.command));
  RUVAK_TRY(ruvak::json::read_field(obj, "args", s.args));
  RUVAK_TRY(read_string_map(obj, "env", s.env));
  RUVAK_TRY(ruvak::json::read_field(obj, "extensions", s.extensions));
  RUVAK_TRY(ruvak::json::read_field(obj, "filenames", s.filenames));
  RUVAK_TRY(ruvak::json::read_field(obj, "root_markers", s.root_markers));
  RUVAK_TRY(ruvak::json::read_field(obj, "language_id", s.language_id));
  RUVAK_TRY(read_string_map(obj, "language_ids", s.language_ids));
  if (const nj* r = ruvak::json::find_field(obj, "requires"); r && !r->is_null()) {
    if (!r->is_array()) return ruvak::json::field_type_error("requires", *r, "[]deps.Requirement");
    for (const auto& item : *r) {
      RUVAK_ASSIGN(auto req, deps::decode_requirement(item));
      s.requirements.push_back(std::move(req));
    }
  }
  return s;
}

// A shell pattern that fnmatch would read differently from the rules (an
// unclosed class, a trailing backslash) is malformed and matches nothing.
bool well_formed_pattern(std::string_view p) {
  // Steps over escapes and whole classes. A "]" directly after "[" or its negation is a literal
  // member: "[]a]" closes at its last character, while "[]" has no closing bracket left and is
  // malformed.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 == p.size()) return false;
      ++i;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        // An escape at the very end pushes j past the size, which the check after the loop reports
        // as unclosed.
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

bool pattern_matches(const std::string& pattern, const std::string& name) {
  if (!well_formed_pattern(pattern)) return false;
  std::string p = pattern;
  // A leading caret negates a class as "!" does.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    // Skipping the escaped character keeps the caret in "\[^a]" as it is, since that bracket opens
    // no class.
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[' && p[i + 1] == '^') {
      p[i + 1] = '!';
    }
  }
  // fnmatch returns 0 for a match. Without flags, "*" also matches a leading dot, so it covers
  // ".env".
  return ::fnmatch(p.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

// The result includes the dot and is lower case: "Main.CPP" gives ".cpp", "a.tar.gz" gives ".gz",
// ".bashrc" gives ".bashrc", and a name without a dot gives "".
std::string file_extension(std::string_view p) {
  std::string b = path::base(p);
  auto dot = b.rfind('.');
  if (dot == std::string::npos) return "";
  return str::to_lower(b.substr(dot));
}

// The configured extensions need their leading dot, since "cpp" does not equal ".cpp". File names
// match either literally, ignoring case, or as a shell pattern, where case counts.
bool Server::handles(std::string_view p) const {
  std::string ext = file_extension(p);
  if (!ext.empty()) {
    for (const auto& e : extensions) {
      if (str::equal_fold(e, ext)) return true;
    }
  }
  std::string b = path::base(p);
  for (const auto& f : filenames) {
    if (str::equal_fold(f, b) || pattern_matches(f, b)) return true;
  }
  return false;
}

std::string Server::lang_id() const { return language_id.empty() ? name : language_id; }

// The lookup uses the lower-case extension with its dot, so a key such as ".TS" is not found. A
// blank value counts as missing and falls back to lang_id().
std::string Server::lang_id_for_path(std::string_view p) const {
  std::string ext = file_extension(p);
  if (!language_ids.empty() && !ext.empty()) {
    if (auto it = language_ids.find(ext); it != language_ids.end()) {
      auto v = str::trim_space(it->second);
      if (!v.empty()) return std::string(v);
    }
  }
  return lang_id();
}

std::vector<Server> Config::server_list() const {
  std::vector<Server> out;
  for (const auto& [name, s] : servers) {  // std::map keeps byte order
    out.push_back(s);
    // The map key wins over whatever name the stored server carries.
    out.back().name = name;
  }
  return out;
}

// When several servers handle the file, the first by name in byte order is returned, as a copy.
std::optional<Server> Config::server_for_file(std::string_view p) const {
  for (auto& s : server_list()) {
    if (s.handles(p)) return s;
  }
  return std::nullopt;
}

// The file's text as a configuration.
Result<Config> decode_config(std::string_view text);

Result<Config> load(const std::string& p) {
  auto data = fs::read_config_file(p);
  if (!data.ok()) {
    // A missing file is an empty configuration and is not reported; other read errors are reported
    // and returned.
    if (data.error().is(ErrorKind::NotFound)) return Config{};
    paths::report_damaged_config(p, data.error());
    return data.error();
  }
  auto cfg = decode_config(*data);
  if (cfg.ok()) {
    paths::report_config_loaded(p);
  } else {
    paths::report_damaged_config(p, cfg.error());
  }
  return cfg;
}

Result<Config> decode_config(std::string_view text) {
  RUVAK_ASSIGN(nj doc, ruvak::json::parse(text));
  if (!doc.is_object()) return ruvak::json::unmarshal_error(doc, "lsp.Config");
  Config cfg;
  const nj* servers = ruvak::json::find_field(doc, "servers");
  if (!servers || servers->is_null()) return cfg;
  if (!servers->is_object()) return ruvak::json::field_type_error("servers", *servers, "map[string]lsp.Server");
  for (const auto& [name, def] : servers->items()) {
    if (def.is_null()) {
      // A null definition still declares the server, with its name and defaults for the rest.
      cfg.servers[name] = Server{.name = name};
      continue;
    }
    RUVAK_ASSIGN(auto s, decode_server(name, def));
    cfg.servers[name] = std::move(s);
  }
  return cfg;
}

std::string default_config_path(const paths::Env& env) { return paths::find_config(kConfigFileName, env); }

Result<Config> load_default(const paths::Env& env) { return load(default_config_path(env)); }

Result<Config> load_default(const paths::Env& env, const ProjectGate& gate) {
  const std::string in_effect = default_config_path(env);
  RUVAK_ASSIGN(Config cfg, load(in_effect));
  // A file from another layer is used as it stands, without asking the gate.
  if (paths::layer(in_effect, env) != paths::kLayerLocal) return cfg;
  Config below;
  for (const auto& dir : paths::config_search_dirs(env)) {
    std::string p = path::join({dir, std::string(kConfigFileName)});
    if (paths::layer(p, env) == paths::kLayerLocal || !fs::exists(p)) continue;
    auto loaded = load(p);
    // The search stops at the first existing file outside the local layer even if it fails to
    // load. below then stays empty, and all servers of the project's file count as changed.
    if (loaded.ok()) below = std::move(*loaded);
    break;
  }
  std::vector<std::string> changed, held;
  for (const auto& [name, s] : cfg.servers) {
    // Other differences, such as in extensions or root markers, do not count: the project's values
    // for them apply without a question.
    auto it = below.servers.find(name);
    // Whatever can start something (the server's command line and
    // environment, and the installs its requirements would offer) counts.
    if (it != below.servers.end() && it->second.command == s.command && it->second.args == s.args &&
        it->second.env == s.env && it->second.requirements == s.requirements)
      continue;
    changed.push_back(name);
    // Each word as the shell would read it back, so that a changed word
    // boundary changes the text.
    std::string line = str::shell_quote(s.command);
    for (const auto& a : s.args) line += " " + str::shell_quote(a);
    // Variables are put in front one by one, so A=1 and B=2 appear as B=2, A=1 and then the
    // command.
    for (const auto& [k, v] : s.env) line = str::shell_quote(k + "=" + v) + " " + line;
    std::string text = fmt::format("language server {}: {}", str::quote(name), str::visible(line));
    for (const auto& r : s.requirements)
      text += fmt::format("; requires {} (label {}, installed by {})", str::quote(r.command), str::quote(r.label),
                          str::quote(r.install.command()));
    held.push_back(str::visible(text));
  }
  // The gate is asked once for all changed servers together. An empty gate counts as a refusal.
  if (changed.empty() || (gate && gate(in_effect, held))) {
    // An install question the project's file asks names that file.
    for (auto& [name, s] : cfg.servers)
      for (auto& r : s.requirements) r.label = fmt::format("{}, named in {}", r.name(), in_effect);
    return cfg;
  }
  // After a refusal, a changed server falls back to its definition from below or is dropped if
  // there is none; unchanged ones stay. Servers found only below are not added.
  for (const auto& name : changed) {
    if (auto it = below.servers.find(name); it != below.servers.end()) {
      cfg.servers[name] = it->second;
    } else {
      cfg.servers.erase(name);
    }
  }
  return cfg;
}

// Walks upwards from start, so the nearest directory holding one of the markers wins, whatever the
// order of the markers. Without markers or without a hit the result is start itself.
std::string detect_root(const std::string& start, const std::vector<std::string>& markers) {
  if (markers.empty()) return start;
  std::string d = start;
  for (;;) {
    for (const auto& m : markers) {
      struct stat st {};
      // stat succeeds for files and directories alike, so a marker may be either.
      if (::stat(path::join({d, m}).c_str(), &st) == 0) return d;
    }
    std::string parent = path::dir(d);
    // A directory that is its own parent is the top, and without this test the loop would not end.
    if (parent == d) break;
    d = parent;
  }
  return start;
}

}  // namespace ruvak::lsp
