/*
 * Loads, merges, checks and writes MCP server configuration. JSON from a single file or from
 * several layers passes through decode_document into a Config, and the to_json overloads turn it
 * back. When a gate is given, the entries that the project layer adds or changes are described as
 * text and put to it; a refusal puts back what the other layers say before anything is decoded.
 * The document helpers take the entries' key as a parameter, so they are not bound to "servers".
 * The last two functions derive a key from a server's transport settings and build the prompt text
 * that names the mounted servers.
 */
#include "internal/mcp/config.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/config_files.hpp"

namespace ruvak::mcp {

namespace {

// The string under a key (case ignored), "" when absent or not a string.
std::string string_field(const nlohmann::json& obj, std::string_view key) {
  // A value that is not an object has no fields to look up, so it counts as lacking the key.
  const nlohmann::json* v = obj.is_object() ? ruvak::json::find_field(obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// What an entry would start or connect to, as its url or its command line,
// with the fields that text shows.
std::pair<std::string, std::vector<std::string>> entry_target(const nlohmann::json& e) {
  const std::string url = string_field(e, "url");
  const std::string command = string_field(e, "command");
  // The url is the target when there is no command, or when the type says http. Otherwise the
  // command line is used even if a url is set; the url is then not in the returned field list, and
  // describe_entry treats it like any other field.
  if (!url.empty() && (command.empty() || str::to_lower(str::trim_space(string_field(e, "type"))) == "http"))
    return {url, {"url"}};
  // Each word as the shell would read it back: a change that moves a word
  // boundary is a change of the text too.
  std::string target = str::shell_quote(command);
  std::vector<std::string> shown = {"command"};
  if (const nlohmann::json* a = e.is_object() ? ruvak::json::find_field(e, "args") : nullptr; a && a->is_array()) {
    // An argument that is not a string is shown as its JSON text, so each element of the array
    // appears in the description.
    for (const auto& arg : *a) target += " " + str::shell_quote(arg.is_string() ? arg.get<std::string>() : arg.dump());
    shown.push_back("args");
  }
  return {target, shown};
}

// The names of the user's environment variables and headers that entry `e`
// still carries from `before` (same name, same value): what the user's
// secrets would go to once the project's change is admitted.
std::vector<std::string> carried_user_keys(const nlohmann::json& e, const nlohmann::json& before) {
  std::vector<std::string> out;
  for (const char* field : {"env", "headers"}) {
    const nlohmann::json* old = before.is_object() ? ruvak::json::find_field(before, field) : nullptr;
    const nlohmann::json* now = e.is_object() ? ruvak::json::find_field(e, field) : nullptr;
    // Nothing can be carried over unless both versions have the field as an object.
    if (!old || !now || !old->is_object() || !now->is_object()) continue;
    std::vector<std::string> keys;
    for (auto it = old->begin(); it != old->end(); ++it)
      if (auto n = now->find(it.key()); n != now->end() && *n == *it) keys.push_back(it.key());
    // One item per field: with A and B unchanged under "env" this adds "env A, B". The values stay
    // out.
    if (!keys.empty()) out.push_back(fmt::format("{} {}", field, str::join(keys, ", ")));
  }
  return out;
}

// "<kind> "<name>": <url>" or "... <command> <args>", for telling the user.
// What `kind` entry `name` (`e` as merged, `before` as the user's layers
// have it, null when they have none) would start or connect to: its url or
// command line, then every other field the project adds or changes (its
// environment, headers, requirements, type), with the values the project
// gives. A yes admits the entry exactly as described, and a later change of
// any of those fields is a new item. Of what the user's own layers hold
// only the names of the environment variables and headers that a changed
// command line or address would take along are shown, never a value (it
// may be a secret).
std::string describe_entry(std::string_view kind, const std::string& name, const nlohmann::json& e,
                           const nlohmann::json* before) {
  auto entry = entry_target(e);
  std::string target = std::move(entry.first);
  const std::vector<std::string>& shown = entry.second;
  // Fields that the target text does not show are gathered here and appended to it as one JSON
  // object.
  nlohmann::json added = nlohmann::json::object();
  if (e.is_object()) {
    for (auto it = e.begin(); it != e.end(); ++it) {
      // Field lookup ignores case, so this comparison must too; otherwise a "URL" already shown as
      // the target would be printed a second time.
      if (std::any_of(shown.begin(), shown.end(), [&](const std::string& k) { return str::equal_fold(k, it.key()); }))
        continue;
      const nlohmann::json* old = before && before->is_object() ? ruvak::json::find_field(*before, it.key()) : nullptr;
      // A field equal to the one in the user's layers is not the project's doing and needs no
      // mention.
      if (old && *old == *it) continue;
      if (it->is_object() && old && old->is_object()) {
        // Inside an object, just the members that differ are shown. With {"A":"1","B":"2"} in the
        // user's layers and {"A":"1","B":"3"} after merging, the text gets {"B":"3"}, and the
        // user's value of A is not revealed.
        nlohmann::json part = nlohmann::json::object();
        for (auto f = it->begin(); f != it->end(); ++f)
          if (auto o = old->find(f.key()); o == old->end() || *o != *f) part[f.key()] = *f;
        if (!part.empty()) added[it.key()] = std::move(part);
        continue;
      }
      if (it->is_null() || (it->is_string() && it->get<std::string>().empty()) || (it->is_structured() && it->empty()))
        continue;
      added[it.key()] = *it;
    }
  }
  if (!added.empty()) target += " " + ruvak::json::dump(added);
  // A changed command line or address of the user's own entry takes the
  // user's environment and headers along: their names (never their values).
  if (before && entry_target(*before).first != entry_target(e).first) {
    if (auto keys = carried_user_keys(e, *before); !keys.empty())
      target += fmt::format(" (with your own {})", str::join(keys, "; "));
  }
  // The conversion to visible text covers the whole string, so the field values supplied by the
  // project go through it as well as the command line.
  return fmt::format("{} {}: {}", kind, str::quote(name), str::visible(target));
}

// The entry's headers keep only those a layer set together with the
// entry's url (see read_layered_document).
void keep_same_layer_headers(nlohmann::json& doc, std::string_view entries_key,
                             const std::vector<nlohmann::json>& layers) {
  // The lookup returns a const pointer, but `doc` itself is not const, so it may be modified
  // through the cast.
  nlohmann::json* entries =
      doc.is_object() ? const_cast<nlohmann::json*>(ruvak::json::find_field(doc, entries_key)) : nullptr;
  if (!entries || !entries->is_object()) return;
  for (auto& [name, entry] : entries->items()) {
    if (!entry.is_object()) continue;
    auto* headers = const_cast<nlohmann::json*>(ruvak::json::find_field(entry, "headers"));
    if (!headers || !headers->is_object() || headers->empty()) continue;
    const std::string url = string_field(entry, "url");
    // Starts empty, so a header has to earn its place. If the user's layer pairs url A with an
    // Authorization header and the project's layer changes the url to B, the merged entry has B
    // plus that header; the layer that says B does not have it, so it is dropped. This keeps a
    // credential from following a changed address.
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& layer : layers) {
      const nlohmann::json* le = layer.is_object() ? ruvak::json::find_field(layer, entries_key) : nullptr;
      if (!le || !le->is_object()) continue;
      auto it = le->find(name);
      // An entry without a url matches no layer, so it ends up with no headers at all.
      if (it == le->end() || !it->is_object() || url.empty() || string_field(*it, "url") != url) continue;
      const nlohmann::json* lh = ruvak::json::find_field(*it, "headers");
      if (!lh || !lh->is_object()) continue;
      for (const auto& [k, v] : lh->items()) {
        // The value must also equal the merged one: a layer whose header was overridden by another
        // does not vouch for the new value. Header names are matched exactly here, while field
        // names such as "headers" are matched without regard to case.
        auto mine = headers->find(k);
        if (mine != headers->end() && *mine == v) kept[k] = v;
      }
    }
    *headers = std::move(kept);
  }
}

// An empty map writes no key, so an entry without environment or headers is saved without those
// fields.
void put_string_map(nlohmann::json& j, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : m) o[k] = v;
  j[key] = std::move(o);
}

}  // namespace

Result<Input> decode_input(const nlohmann::json& j) {
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "mcp.Input");
  Input in;
  RUVAK_TRY(ruvak::json::read_field(j, "id", in.id));
  RUVAK_TRY(ruvak::json::read_field(j, "type", in.type));
  RUVAK_TRY(ruvak::json::read_field(j, "description", in.description));
  RUVAK_TRY(ruvak::json::read_field(j, "password", in.password));
  RUVAK_TRY(ruvak::json::read_field(j, "options", in.options));
  RUVAK_TRY(ruvak::json::read_field(j, "default", in.default_value));
  return in;
}

Result<Server> decode_server(const std::string& name, const nlohmann::json& j) {
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "mcp.Server");
  Server s;
  // The name is the entry's key in the enclosing object and is not read from the entry itself.
  s.name = name;
  RUVAK_TRY(ruvak::json::read_field(j, "type", s.type));
  RUVAK_TRY(ruvak::json::read_field(j, "command", s.command));
  RUVAK_TRY(ruvak::json::read_field(j, "args", s.args));
  RUVAK_TRY(read_string_map(j, "env", s.env));
  RUVAK_TRY(ruvak::json::read_field(j, "url", s.url));
  RUVAK_TRY(read_string_map(j, "headers", s.headers));
  // A null "requires" counts as absent, but any other value that is not an array is an error. One
  // requirement that fails to decode fails the whole server.
  if (const nlohmann::json* r = ruvak::json::find_field(j, "requires"); r && !r->is_null()) {
    if (!r->is_array()) return ruvak::json::field_type_error("requires", *r, "array");
    for (const auto& item : *r) {
      RUVAK_ASSIGN(auto req, deps::decode_requirement(item));
      s.requires_commands.push_back(std::move(req));
    }
  }
  return s;
}

// Case and surrounding blanks do not matter, so " HTTP " is http. Any other type, an empty one
// included, is stdio.
std::string Server::transport_kind() const { return str::to_lower(str::trim_space(type)) == "http" ? "http" : "stdio"; }

// Works like transport_kind: " PickString " gives "pickString", and any other type, known or not,
// gives "promptString".
std::string Input::kind() const {
  return str::to_lower(str::trim_space(type)) == "pickstring" ? "pickString" : "promptString";
}

std::vector<Server> Config::server_list() const { return named_entries(servers); }

// Writes the fields that are set. Neither `name` nor `from_project` is written: the name is the
// key under which the caller stores the entry, and the origin is worked out again on loading.
void to_json(nlohmann::json& j, const Server& s) {
  j = nlohmann::json::object();
  if (!s.type.empty()) j["type"] = s.type;
  if (!s.command.empty()) j["command"] = s.command;
  if (!s.args.empty()) j["args"] = s.args;
  put_string_map(j, "env", s.env);
  if (!s.url.empty()) j["url"] = s.url;
  put_string_map(j, "headers", s.headers);
  if (!s.requires_commands.empty()) {
    nlohmann::json r = nlohmann::json::array();
    for (const auto& req : s.requires_commands) r.push_back(req);
    j["requires"] = std::move(r);
  }
}

void to_json(nlohmann::json& j, const Input& in) {
  // The id and type are written even when empty; the fields below appear when they hold something,
  // so a false `password` is simply left out.
  j = {{"id", in.id}, {"type", in.type}};
  if (!in.description.empty()) j["description"] = in.description;
  if (in.password) j["password"] = true;
  if (!in.options.empty()) j["options"] = in.options;
  if (!in.default_value.empty()) j["default"] = in.default_value;
}

void to_json(nlohmann::json& j, const Config& c) {
  nlohmann::json servers = nlohmann::json::object();
  for (const auto& [name, s] : c.servers) servers[name] = s;
  put_document(j, "servers", std::move(servers), c.inputs);
}

Result<Config> decode_config(const nlohmann::json& j) {
  Config c;
  RUVAK_TRY(decode_document(
      j, "mcp.Config", "servers",
      [&c](const std::string& name, const nlohmann::json& v) -> Status {
        // Called once per entry while decode_document walks the section; an error here ends that
        // walk, and the partly filled Config is discarded.
        RUVAK_ASSIGN(c.servers[name], decode_server(name, v));
        return ok_status();
      },
      c.inputs));
  return c;
}

// A missing file gives a Config without servers, because read_document answers it with an empty
// object. A file that exists but cannot be read or parsed is an error.
Result<Config> load(const std::string& path) {
  RUVAK_ASSIGN(nlohmann::json j, read_document(path));
  return decode_config(j);
}

// Admits or refuses the file as a whole: the gate is asked once, with the descriptions of all its
// servers. There are no user layers to compare with here, so each entry is described in full.
Result<Config> load_project_file(const std::string& path, const ProjectGate& gate) {
  RUVAK_ASSIGN(Config c, load(path));
  std::vector<std::string> held;
  for (const auto& [name, s] : c.servers) {
    nlohmann::json j = s;
    held.push_back(describe_entry("MCP server", name, j, nullptr));
  }
  // A file without servers needs no question. With servers, an unset gate counts as a refusal, and
  // the result is an empty Config, inputs included.
  if (held.empty() || (gate && gate(path, held))) {
    for (auto& [name, s] : c.servers) s.from_project = true;
    return c;
  }
  return Config{};
}

// Merges the layers without asking: a null gate makes read_layered_document return the project's
// entries along with the others, and no server is marked as coming from the project.
Result<Config> load_merged(const paths::Env& env) {
  RUVAK_ASSIGN(nlohmann::json j, read_layered_document("mcp_config.json", "servers", "MCP server", env, nullptr));
  return decode_config(j);
}

// The gate's address is passed, so even an unset gate turns the check on, and then the project's
// changes are refused.
Result<Config> load_merged(const paths::Env& env, const ProjectGate& gate) {
  std::vector<std::string> admitted;
  RUVAK_ASSIGN(nlohmann::json j,
               read_layered_document("mcp_config.json", "servers", "MCP server", env, &gate, &admitted));
  RUVAK_ASSIGN(Config c, decode_config(j));
  // `admitted` stays empty after a refusal, so no server gets marked then. Looking the name up
  // with find avoids creating an empty server for a name the decoded Config does not have.
  for (const auto& name : admitted)
    if (auto it = c.servers.find(name); it != c.servers.end()) it->second.from_project = true;
  return c;
}

// Adds to `out` without clearing it, and pairs read before a failure stay in it. The error names
// the full path of the offending value: a number under PORT in "env" is reported as "env.PORT".
Status read_string_map(const nlohmann::json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (!v->is_object()) return ruvak::json::field_type_error(key, *v, "object");
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) return ruvak::json::field_type_error(std::string(key) + "." + k, val, "string");
    out[k] = val.get<std::string>();
  }
  return ok_status();
}

Status decode_document(const nlohmann::json& j, std::string_view target, std::string_view entries_key,
                       const EntryDecoder& decode_entry, std::vector<Input>& inputs) {
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, target);
  // A null section is treated like an absent one; any other value that is not an object is an
  // error. The same holds for "inputs" below, which must be an array.
  if (const nlohmann::json* e = ruvak::json::find_field(j, entries_key); e && !e->is_null()) {
    if (!e->is_object()) return ruvak::json::field_type_error(entries_key, *e, "object");
    for (const auto& [name, v] : e->items()) RUVAK_TRY(decode_entry(name, v));
  }
  if (const nlohmann::json* in = ruvak::json::find_field(j, "inputs"); in && !in->is_null()) {
    if (!in->is_array()) return ruvak::json::field_type_error("inputs", *in, "array");
    for (const auto& item : *in) {
      RUVAK_ASSIGN(Input input, decode_input(item));
      // Inputs are appended, so whatever the caller's vector already holds is kept.
      inputs.push_back(std::move(input));
    }
  }
  return ok_status();
}

void put_document(nlohmann::json& j, std::string_view entries_key, nlohmann::json entries,
                  const std::vector<Input>& inputs) {
  // Replaces the whole of `j`. The nested braces with a string first make an object with one
  // member, not an array.
  j = {{std::string(entries_key), std::move(entries)}};
  if (!inputs.empty()) {
    nlohmann::json in = nlohmann::json::array();
    for (const auto& i : inputs) in.push_back(i);
    j["inputs"] = std::move(in);
  }
}

Result<nlohmann::json> read_document(const std::string& path) {
  auto text = fs::read_config_file(path);
  if (!text.ok()) {
    // No file is a normal state and reads as an empty document; other read errors go to the
    // caller.
    if (text.error().is(ErrorKind::NotFound)) return nlohmann::json::object();
    return text.error();
  }
  return ruvak::json::parse(*text);
}

Result<nlohmann::json> read_merged_document(std::string_view file, const paths::Env& env) {
  RUVAK_ASSIGN(std::optional<std::string> bytes, configedit::merged_bytes(file, env));
  // Without any layer the result is an empty object, the same shape that read_document gives for a
  // missing file.
  if (!bytes) return nlohmann::json::object();
  return ruvak::json::parse(*bytes);
}

Result<nlohmann::json> read_layered_document(std::string_view file, std::string_view entries_key, std::string_view kind,
                                             const paths::Env& env, const ProjectGate* gate,
                                             std::vector<std::string>* from_project) {
  // `used` and `layers` run in parallel: used[i] is the path that layers[i] was read from. The
  // split into local and other layers below depends on this.
  std::vector<std::string> used;
  std::vector<nlohmann::json> layers;
  auto loaded = configedit::load_merged_section(file, &used, env, &layers);
  // The error names the layer's path.
  if (!loaded.ok()) {
    paths::report_damaged_config(std::string(file), loaded.error());
    return loaded.error();
  }
  paths::report_config_loaded(std::string(file));
  nlohmann::json merged = std::move(*loaded);
  if (merged.is_null() || used.empty()) return nlohmann::json::object();
  // The headers are reduced before anything is compared or described, so the gate is asked about
  // the entries exactly as they would be used.
  keep_same_layer_headers(merged, entries_key, layers);
  if (!gate) return merged;

  std::vector<nlohmann::json> others;
  std::string local_file;
  // Separates the project's layer from the rest. Its path is kept to tell the gate where the
  // changes come from; if there is no such layer, there is nothing to ask about.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (paths::layer(used[i], env) == paths::kLayerLocal) {
      local_file = used[i];
    } else {
      others.push_back(layers[i]);
    }
  }
  if (local_file.empty()) return merged;
  // This is the configuration as it would be without the project. It gets the same header
  // treatment as `merged`; otherwise an entry that merely lost headers there would seem to have
  // been changed by the project.
  nlohmann::json below = configedit::merge_section(file, others);
  keep_same_layer_headers(below, entries_key, others);

  const nlohmann::json* mine = ruvak::json::find_field(merged, entries_key);
  const nlohmann::json* theirs = ruvak::json::find_field(below, entries_key);
  std::vector<std::string> changed, held;
  if (mine && mine->is_object()) {
    for (const auto& [name, e] : mine->items()) {
      const nlohmann::json* before = nullptr;
      if (theirs && theirs->is_object()) {
        if (auto it = theirs->find(name); it != theirs->end()) before = &*it;
      }
      // If the user's layers have a and b, and the project alters b and adds c, then a is skipped
      // while b and c are collected, c with a null `before`. `changed` and `held` keep the same
      // order.
      if (before && *before == e) continue;
      changed.push_back(name);
      held.push_back(describe_entry(kind, name, e, before));
    }
  }
  // The gate gets all the changes in one question, and none when there are no changes. An unset
  // gate refuses.
  if (changed.empty() || (*gate && (*gate)(local_file, held))) {
    if (from_project) *from_project = std::move(changed);
    return merged;
  }

  nlohmann::json out = merged;
  // The pointer cannot be null here: `changed` is not empty, so `merged` had an object under this
  // key, and `out` is a copy of it.
  auto& entries = *const_cast<nlohmann::json*>(ruvak::json::find_field(out, entries_key));
  for (const auto& name : changed) {
    const nlohmann::json* before = nullptr;
    if (theirs && theirs->is_object()) {
      if (auto it = theirs->find(name); it != theirs->end()) before = &*it;
    }
    // Undoes each change on its own: an entry the project altered goes back to its earlier form,
    // and one it added disappears. Entries it did not touch stay.
    if (before) {
      entries[name] = *before;
    } else {
      entries.erase(name);
    }
  }
  // The lookup ignores case, so "inputs" and "Inputs" can both be present and one pass may not be
  // enough. The matching member is recognised by its address to get its real spelling, and the key
  // is copied because erasing invalidates the pointer.
  while (const nlohmann::json* in = ruvak::json::find_field(out, "inputs")) {
    std::string key;
    for (auto it = out.begin(); it != out.end(); ++it)
      if (&*it == in) key = it.key();
    out.erase(key);
  }
  // Inputs follow the same decision: after a refusal the ones from the other layers apply, or
  // none.
  if (const nlohmann::json* in = ruvak::json::find_field(below, "inputs"); in && !in->is_null()) out["inputs"] = *in;
  return out;
}

// Hashes the settings that the transport kind uses: url and headers for http; command, arguments
// and environment for stdio. Name and requirements are not part of it, so two entries that differ
// just in those share a key. The maps iterate in sorted order, so the order in the file has no
// effect.
std::string transport_key(const Server& s) {
  std::string b;
  const std::string kind = s.transport_kind();
  b += kind;
  b += '\0';
  if (kind == "http") {
    b += s.url;
    b += '\0';
    for (const auto& [k, v] : s.headers) {
      b += k + "=" + v;
      b += '\0';
    }
  } else {
    b += s.command;
    b += '\0';
    for (const auto& a : s.args) {
      // The zero byte after each item keeps word boundaries in the hash: without it the arguments
      // "ab", "c" and "a", "bc" would both read "abc".
      b += a;
      b += '\0';
    }
    for (const auto& [k, v] : s.env) {
      b += k + "=" + v;
      b += '\0';
    }
  }
  return hash::sha256_hex(b);
}

std::string build_loader_protocol(const std::vector<std::string>& names) {
  // With no mounted server there is nothing to prefer, so the prompt gets no text at all.
  if (names.empty()) return "";
  std::string text =
      "MCP TOOL PREFERENCE — when a task touches the domain of a mounted MCP server, use that server's tools instead "
      "of running shell commands.\n"
      "- Mounted MCP servers: {{servers}}.\n"
      "- Before any shell call, ask whether the name or domain of one of these servers covers the task; if it does, "
      "call that server's tools first.\n"
      "- Examples: a \"github\" server covers repositories, issues, pull requests and code search (never `gh` or `git` "
      "through the shell for those); a \"kubernetes\" server covers pods, namespaces, logs and triage (never "
      "`kubectl`); a \"postgres\" server covers queries and schema introspection (never `psql`); a \"filesystem\" "
      "server covers find, grep and read when mounted.\n"
      "- Fall back to the shell only after confirming that no mounted server covers the domain (build scripts, "
      "local-only processes, or work unrelated to any mounted server).\n"
      "- Reaching for the shell when a mounted server is available is a tool-selection violation; pick the MCP tool "
      "first.\n";
  std::string joined;
  for (const auto& n : names) {
    // The separator goes before each name except the first, so "a" and "b" give "a, b" in the
    // caller's order.
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  // The 11 is the length of the placeholder and has to change with it. The text is replaced once,
  // so a server name that happens to contain the placeholder is not expanded again.
  text.replace(text.find("{{servers}}"), 11, joined);
  return text;
}

}  // namespace ruvak::mcp
