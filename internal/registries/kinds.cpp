/*
 * Lists MCP servers, A2A agents, squads, commands and permission sets found in a repository's file
 * tree, fetches the definition of one item, and merges servers and permission rules into local
 * JSON files. The browse functions walk the tree in its own order and fill what a definition does
 * not say from its path. A tree entry that marks truncation becomes an item of that name, so
 * callers can tell that the list is incomplete. Both merges load and combine first and write last,
 * so input that does not parse leaves the target as it was. Nothing is cached between calls.
 */
#include "internal/registries/kinds.hpp"

#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/claudeformat/claudeformat.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/registries/item_paths.hpp"

namespace ruvak::registries {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;

// A null set answers false, so callers without an installed list need no special case.
bool has(const NameSet* set, const std::string& name) { return set && set->count(name) > 0; }

// The path is checked before the request, so a refused one never reaches the host. A status other
// than 200 becomes an error that names `shown`, which may be shorter than the path:
// a2a/none/a2a.json is reported as "HTTP 404 fetching a2a.json".
Result<std::string> fetch_named(const Context& ctx, const RepoRef& ref, const std::string& token,
                                const std::string& path, std::string_view shown) {
  RUVAK_TRY(check_repo_path(path));
  RUVAK_ASSIGN(auto a, ref.raw_file(ctx, path, token));
  if (a.status != 200) return Error(fmt::format("HTTP {} fetching {}", a.status, shown));
  return std::move(a.body);
}

// A missing field and one that is not a string both give an empty string, so callers need a single
// emptiness test before falling back to a name taken from the path.
std::string str_field(const json& o, const char* key) {
  const json* v = rj::find_field(o, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The rule keys of a configuration: deny, then allow, then ask.
std::vector<std::string> rule_patterns(const permissions::Config& c) {
  // Repeated keys stay in the vector, so its size is the number of rules as written, not of
  // distinct ones.
  std::vector<std::string> out;
  for (const auto* list : {&c.permissions.deny, &c.permissions.allow, &c.permissions.ask})
    for (const auto& r : *list) out.push_back(permissions::rule_key(r));
  return out;
}

// The local file as it stands, rules not compiled (so none is dropped); a
// missing file is an empty configuration.
Result<permissions::Config> load_local(const std::string& p, std::string& raw) {
  auto data = fs::read_config_file(p);
  if (!data.ok()) {
    // Only a missing file counts as empty. Other read errors are returned, because the merge would
    // otherwise overwrite rules it could not read.
    if (data.error().is(ErrorKind::NotFound)) return permissions::Config{};
    return data.error();
  }
  // Set before parsing and left alone when the file is missing; merge_permissions_file uses it to
  // decide whether there may be markers to carry over.
  raw = *data;
  if (str::trim_space(raw).empty()) return permissions::Config{};
  return permissions::parse_config(raw);
}

}  // namespace

// Copies the removal markers ("..._removed" keys) of `from` into `to` where
// `to` lacks them, in every object both documents hold at the same place.
bool keep_removal_markers(const nlohmann::json& from, nlohmann::json& to) {
  if (!from.is_object() || !to.is_object()) return false;
  bool copied = false;
  for (const auto& [k, v] : from.items()) {
    // The suffix has 8 characters, so the size test asks for something in front of it:
    // "env_removed" is a marker, a bare "_removed" is not. A marker already in `to` wins.
    if (k.size() > 8 && k.ends_with("_removed")) {
      if (!to.contains(k)) {
        to[k] = v;
        copied = true;
      }
      continue;
    }
    // An object that `to` lacks is not created again, so the markers inside it are dropped with
    // it. Arrays are not searched.
    auto t = to.find(k);
    // The recursive call stands left of the ||. With `copied` first, an earlier copy would
    // short-circuit it and markers in later objects would be lost.
    if (v.is_object() && t != to.end()) copied = keep_removal_markers(v, *t) || copied;
  }
  return copied;
}

// The path supplies defaults: a2a/remote/a2a.json gives dir_path a2a/remote, name remote and group
// a2a. A definition that cannot be fetched or parsed still gives an entry with these defaults.
Result<std::vector<A2AAgentInfo>> browse_a2a_agents(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                    const NameSet* installed) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  std::vector<A2AAgentInfo> out;
  for (const auto& e : entries) {
    if (e.path == kTruncated) {
      A2AAgentInfo t;
      t.name = t.dir_path = std::string(kTruncated);
      out.push_back(std::move(t));
      continue;
    }
    // The slash in the suffix requires a parent directory, so an a2a.json at the root is skipped;
    // it would have no directory to be named after.
    if (e.type != "blob" || !e.path.ends_with("/a2a.json")) continue;
    A2AAgentInfo a;
    a.dir_path = parent_of(e.path);
    a.name = last_segment(a.dir_path);
    a.group = parent_of(a.dir_path);
    if (auto text = fetch_ok(ctx, ref, token, e.path)) {
      if (auto j = rj::parse(*text); j.ok() && j->is_object()) {
        if (auto n = str_field(*j, "name"); !n.empty()) a.name = n;
        a.description = str_field(*j, "description");
        a.url = str_field(*j, "url");
      }
    }
    // Looked up after the definition was read, because the name it declares may have replaced the
    // directory's.
    a.installed = has(installed, a.name);
    out.push_back(std::move(a));
  }
  return out;
}

// `item_path` is the agent's directory, as browse_a2a_agents reports it in dir_path, not the file
// itself.
Result<std::string> fetch_a2a_agent_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                         std::string_view item_path) {
  return fetch_named(ctx, ref, token, std::string(item_path) + "/a2a.json", "a2a.json");
}

// Follows the pattern of browse_a2a_agents: squads/core/squad.json is named core in group squads
// unless the file declares a name, and an unreadable definition still leaves an entry.
Result<std::vector<SquadInfo>> browse_squads(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             const NameSet* installed) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  std::vector<SquadInfo> out;
  for (const auto& e : entries) {
    if (e.path == kTruncated) {
      SquadInfo t;
      t.name = t.dir_path = std::string(kTruncated);
      out.push_back(std::move(t));
      continue;
    }
    if (e.type != "blob" || !e.path.ends_with("/squad.json")) continue;
    SquadInfo s;
    s.dir_path = parent_of(e.path);
    s.name = last_segment(s.dir_path);
    s.group = parent_of(s.dir_path);
    if (auto text = fetch_ok(ctx, ref, token, e.path)) {
      if (auto j = rj::parse(*text); j.ok() && j->is_object()) {
        if (auto n = str_field(*j, "name"); !n.empty()) s.name = n;
        s.description = str_field(*j, "description");
        s.leader = str_field(*j, "leader");
        // Read into a local first, so a member list of the wrong shape leaves the squad's own list
        // untouched while the other fields still count.
        std::vector<std::string> members;
        if (rj::read_field(*j, "members", members).ok()) s.members = std::move(members);
      }
    }
    s.installed = has(installed, s.name);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> fetch_squad_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                     std::string_view item_path) {
  return fetch_named(ctx, ref, token, std::string(item_path) + "/squad.json", "squad.json");
}

// Works in two passes, because the best definition of a directory may come after a lesser one in
// the tree. The first pass picks one file per directory and the second fetches only those. Unlike
// agents and squads, a server is left out when its definition cannot be fetched or parsed, or
// names neither a command nor a url.
Result<std::vector<MCPToolInfo>> browse_mcp_tools(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                  const NameSet* installed) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  // First pass: the readme flags and each directory's definition file.
  std::map<std::string, bool> readme;
  // Maps a directory to its chosen file. mcp.md beats mcp.json, which beats other .json files;
  // among those the first in the tree wins. With only a.json and b.json, a.json is chosen and
  // b.json is not tried, even if a.json turns out unusable.
  std::map<std::string, std::string> choice;
  // Both passes share this filter and so see the same entries. A slash is required because the
  // directory is the key of the maps and the fallback name.
  auto considered = [](const TreeEntry& e) {
    return e.type == "blob" && e.path != kTruncated && !belongs_to_foreign_kind(e.path, "mcp") &&
           e.path.find('/') != std::string::npos;
  };
  for (const auto& e : entries) {
    if (!considered(e)) continue;
    const std::string dir = parent_of(e.path);
    const std::string file = last_segment(e.path);
    if (file == "README.md") readme[dir] = true;
    auto it = choice.find(dir);
    const bool has_choice = it != choice.end();
    if (file == "mcp.md") {
      choice[dir] = e.path;
    } else if (file == "mcp.json") {
      // Replaces a plain .json chosen earlier but leaves an mcp.md in place, whichever of them the
      // tree lists first.
      if (!has_choice || last_segment(it->second) != "mcp.md") choice[dir] = e.path;
    } else if (file.ends_with(".json") && !has_choice) {
      choice[dir] = e.path;
    }
  }
  std::vector<MCPToolInfo> out;
  std::set<std::string> done;
  for (const auto& e : entries) {
    if (e.path == kTruncated) {
      MCPToolInfo t;
      t.name = t.dir_path = std::string(kTruncated);
      out.push_back(std::move(t));
      continue;
    }
    if (!considered(e)) continue;
    const std::string dir = parent_of(e.path);
    auto c = choice.find(dir);
    // The insert comes last so that a sibling file cannot mark the directory as done. It also
    // keeps a path that the tree lists twice from giving two servers.
    if (c == choice.end() || c->second != e.path || !done.insert(dir).second) continue;
    auto text = fetch_ok(ctx, ref, token, e.path);
    if (!text) continue;
    MCPToolInfo m;
    // Here dir_path is the definition file, not the directory, so passing it to resolve_mcp_server
    // resolves the very file chosen above.
    m.dir_path = e.path;
    m.name = last_segment(dir);
    m.group = parent_of(dir);
    m.has_readme = readme[dir];
    if (last_segment(e.path) == "mcp.md") {
      auto def = claudeformat::parse_mcp_markdown(*text);
      if (!def.ok() || (def->command.empty() && def->url.empty())) continue;
      if (!def->name.empty()) m.name = def->name;
      m.description = def->description;
      if (!def->type.empty()) m.type = def->type;
      // Text below the front matter counts as a readme, even with no README.md in the directory.
      if (!def->body.empty()) m.has_readme = true;
    } else {
      auto j = rj::parse(*text);
      if (!j.ok() || !j->is_object()) continue;
      if (str_field(*j, "command").empty() && str_field(*j, "url").empty()) continue;
      // A name made of blanks alone counts as missing, and the directory's name stays.
      if (auto n = str_field(*j, "name"); !str::trim_space(n).empty()) m.name = n;
      m.description = str_field(*j, "description");
      m.type = str_field(*j, "type");
    }
    m.installed = has(installed, m.name);
    out.push_back(std::move(m));
  }
  return out;
}

// Takes a definition file or a server directory: mcp/blank becomes mcp/blank/mcp.json, while a
// path ending in .json or .md is fetched as it is. A directory without an mcp.json therefore has
// to be addressed by its file.
Result<std::string> fetch_mcp_manifest(const Context& ctx, const RepoRef& ref, const std::string& token,
                                       std::string_view item_path) {
  const std::string p = item_path.ends_with(".json") || item_path.ends_with(".md")
                            ? std::string(item_path)
                            : std::string(item_path) + "/mcp.json";
  return fetch_named(ctx, ref, token, p, p);
}

// Only a path whose last segment is mcp.md takes the front matter branch, which can also supply
// inputs and skills; the JSON branch leaves both empty. In both branches the paths are checked
// last, and a failed check returns an error in place of the server.
Result<ResolvedMCPServer> resolve_mcp_server(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             std::string_view item_path) {
  ResolvedMCPServer out;
  if (last_segment(item_path) == "mcp.md") {
    RUVAK_TRY(check_repo_path(item_path));
    auto a = ref.raw_file(ctx, item_path, token);
    // A request that got no response is reported as HTTP 0, so the message keeps one form.
    if (!a.ok() || a->status != 200) return Error(fmt::format("fetch mcp.md: HTTP {}", a.ok() ? a->status : 0));
    auto def = claudeformat::parse_mcp_markdown(a->body);
    if (!def.ok()) return Error("parse mcp.md: " + def.error().message());
    out.name = def->name;
    out.skills = def->skills;
    out.server.name = def->name;
    out.server.type = def->type;
    out.server.command = def->command;
    out.server.args = def->args;
    out.server.env = def->env;
    out.server.url = def->url;
    out.server.headers = def->headers;
    for (const auto& in : def->inputs) {
      mcp::Input i;
      i.id = in.id;
      i.type = in.type;
      i.description = in.description;
      i.password = in.password;
      i.options = in.options;
      i.default_value = in.default_value;
      out.inputs.push_back(std::move(i));
    }
    RUVAK_TRY(check_markdown_item_paths(fmt::format("MCP server {}", str::quote(out.name)), a->body, ""));
    RUVAK_TRY(check_item_paths(fmt::format("MCP server {}", str::quote(out.name)), json(out.server), ""));
    return out;
  }
  RUVAK_ASSIGN(std::string text, fetch_mcp_manifest(ctx, ref, token, item_path));
  // The default name is the directory: mcp/named/server.json and mcp/named both give named. A name
  // in the object replaces it after trimming, so " real " becomes real.
  out.name = last_segment(item_path.ends_with(".json") ? parent_of(item_path) : std::string(item_path));
  auto j = rj::parse(text);
  if (j.ok() && j->is_object()) {
    const std::string n = str_field(*j, "name");
    if (auto t = str::trim_space(n); !t.empty()) out.name = std::string(t);
  }
  // Comes before the parse error, so text that does not parse is reported as such only when the
  // path supplied a name.
  if (out.name.empty()) return Error("could not determine server name from mcp.json");
  if (!j.ok()) return Error("parse mcp.json: " + j.error().message());
  auto server = mcp::decode_server(out.name, *j);
  if (!server.ok()) return Error("parse mcp.json: " + server.error().message());
  out.server = std::move(*server);
  // No file of the server's item is installed: a path it names may not
  // reach out of the place it runs in.
  RUVAK_TRY(check_item_paths(fmt::format("MCP server {}", str::quote(out.name)), *j, ""));
  return out;
}

// A server already stored under `name` is replaced whole, not merged field by field. The two paths
// may be the same file.
Result<bool> merge_mcp_server(const std::string& read_path, const std::string& write_path, const std::string& name,
                              const std::vector<mcp::Input>& inputs, const mcp::Server& server) {
  auto cfg = mcp::load(read_path);
  if (!cfg.ok()) return Error::wrap("read mcp_config.json", cfg.error());
  // Must be asked before the assignment below, which creates the entry and would make the count 1.
  const bool added = cfg->servers.count(name) == 0;
  mcp::Server s = server;
  // Keeps the record's own name equal to its map key, whatever name the caller's server carried.
  s.name = name;
  cfg->servers[name] = std::move(s);
  std::set<std::string> ids;
  for (const auto& in : cfg->inputs) ids.insert(in.id);
  // The insert fails for an id already present, so a local input keeps its description and an id
  // repeated in `inputs` is appended once.
  for (const auto& in : inputs)
    if (ids.insert(in.id).second) cfg->inputs.push_back(in);
  json after = *cfg;
  // Keys the record does not describe (removal markers of a layered file)
  // are carried over from the file read.
  if (auto raw = fs::read_config_file(read_path); raw.ok()) {
    // The file is parsed again as plain JSON because the typed record no longer has the markers. A
    // failure here does not stop the merge.
    if (auto before = rj::parse(*raw); before.ok()) keep_removal_markers(*before, after);
  }
  std::string text = rj::dump(after, 2);
  if (text.empty() || text.back() != '\n') text += "\n";
  if (auto st = paths::make_dirs(path::dir(write_path)); !st.ok()) return Error::wrap("mkdir", st.error());
  // A new file that holds a server's keys is readable by its owner only.
  const mode_t mode = !fs::exists(write_path) && configedit::holds_credential(after) ? 0600 : 0644;
  if (auto st = atomic_write_file(write_path, text, mode); !st.ok())
    return Error::wrap("write " + write_path, st.error());
  return added;
}

// A .md file may be a command even at the root, so common document names and stems that are not
// valid item names are filtered out. If the front matter does not parse, the command is listed
// under its file stem.
Result<std::vector<CommandInfo>> browse_commands(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                 const NameSet* installed) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  std::vector<CommandInfo> out;
  for (const auto& e : entries) {
    if (e.path == kTruncated) {
      CommandInfo t;
      t.name = t.dir_path = std::string(kTruncated);
      out.push_back(std::move(t));
      continue;
    }
    if (e.type != "blob" || belongs_to_foreign_kind(e.path, "commands") || !e.path.ends_with(".md")) continue;
    const std::string file = last_segment(e.path);
    // Cuts the 3 characters of ".md", which the test above has made sure of: deploy.md gives
    // deploy.
    const std::string stem = file.substr(0, file.size() - 3);
    const std::string lower = str::ascii_lower(stem);
    if (lower == "readme" || lower == "notes" || lower == "instruction" || lower == "license") continue;
    if (!valid_item_name(stem)) continue;
    CommandInfo c;
    c.name = stem;
    c.dir_path = e.path;
    c.group = parent_of(e.path);
    if (auto text = fetch_ok(ctx, ref, token, e.path)) {
      if (auto def = claudeformat::parse_command_markdown(*text); def.ok()) {
        if (!def->name.empty()) c.name = def->name;
        c.description = def->description;
        c.argument_hint = def->argument_hint;
      }
    }
    c.installed = has(installed, str::to_lower(c.name));
    out.push_back(std::move(c));
  }
  return out;
}

// Commands have no directory form, so a path without .md is refused before any request instead of
// being completed.
Result<std::string> fetch_command_md(const Context& ctx, const RepoRef& ref, const std::string& token,
                                     std::string_view item_path) {
  if (!item_path.ends_with(".md")) return Error("command path must end with .md");
  return fetch_named(ctx, ref, token, std::string(item_path), item_path);
}

// Takes the set's directory, with or without a trailing slash, or its file. Both permissions/all/
// and permissions/all/permissions.json give all; a bare permissions.json has no directory and
// gives an empty name.
std::string permission_set_name(std::string_view item_path) {
  std::string p(item_path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (last_segment(p) == "permissions.json") p = p.find('/') == std::string::npos ? "" : parent_of(p);
  const std::string name = last_segment(p);
  if (name == "." || name == "/") return "";
  return name;
}

// A set is named by its directory alone. One that cannot be fetched or parsed is still listed, but
// its rules are not counted and it is not marked installed.
Result<std::vector<PermissionInfo>> browse_permissions(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                       const NameSet* installed) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  std::vector<PermissionInfo> out;
  for (const auto& e : entries) {
    if (e.path == kTruncated) {
      PermissionInfo t;
      t.name = t.dir_path = std::string(kTruncated);
      out.push_back(std::move(t));
      continue;
    }
    if (e.type != "blob" || !e.path.ends_with("/permissions.json")) continue;
    PermissionInfo p;
    p.dir_path = e.path;
    const std::string dir = parent_of(e.path);
    p.name = last_segment(dir);
    p.group = parent_of(dir);
    if (auto text = fetch_ok(ctx, ref, token, e.path)) {
      if (auto cfg = permissions::parse_bytes(*text, e.path); cfg.ok()) {
        const auto patterns = rule_patterns(*cfg);
        p.rules = static_cast<int64_t>(patterns.size());
        // An empty set would pass the loop with nothing to contradict it, so it is kept out here.
        // Otherwise one missing key decides: with Read installed and Write not, a set of both is
        // not installed.
        if (installed && !patterns.empty()) {
          p.installed = true;
          for (const auto& k : patterns)
            if (!installed->count(k)) p.installed = false;
        }
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Completes a directory path, dropping one trailing slash first so that permissions/all/ does not
// become permissions/all//permissions.json.
Result<std::string> fetch_permission_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                          std::string_view item_path) {
  std::string p(item_path);
  if (last_segment(p) != "permissions.json") {
    if (!p.empty() && p.back() == '/') p.pop_back();
    p += "/permissions.json";
  }
  return fetch_named(ctx, ref, token, p, p);
}

// Only rules are taken from the remote; its other settings, such as a default mode, are ignored.
// The file is written even when nothing was new and the result is 0.
Result<int> merge_permissions_file(const std::string& read_path, const std::string& write_path,
                                   std::string_view remote) {
  auto theirs = permissions::parse_bytes(remote, "remote permissions.json");
  if (!theirs.ok()) return Error::wrap("parse remote permissions.json", theirs.error());
  std::string raw;
  auto ours = load_local(read_path, raw);
  if (!ours.ok()) return Error::wrap("load " + read_path, ours.error());
  int added = 0;
  // Compares within one list only, so a remote deny rule is added even where the local allow list
  // has the same key. With Read held locally and Read, Write, Write incoming, one Write is added,
  // because the insert records each key as it goes.
  auto append_missing = [&added](std::vector<permissions::Rule>& local, bool& present,
                                 const std::vector<permissions::Rule>& incoming) {
    std::set<std::string> keys;
    for (const auto& r : local) keys.insert(permissions::rule_key(r));
    for (const auto& r : incoming) {
      if (!keys.insert(permissions::rule_key(r)).second) continue;
      local.push_back(r);
      // Set only when a rule is added, so a list that gets nothing keeps its flag.
      present = true;
      ++added;
    }
  };
  auto& mine = ours->permissions;
  append_missing(mine.deny, mine.has_deny, theirs->permissions.deny);
  append_missing(mine.allow, mine.has_allow, theirs->permissions.allow);
  append_missing(mine.ask, mine.has_ask, theirs->permissions.ask);
  std::string text = permissions::marshal_config(*ours, true);
  // Keys the record does not describe (removal markers of a layered file)
  // are carried over from the file read.
  if (!raw.empty()) {
    auto before = rj::parse(raw);
    auto after = rj::parse(text);
    // The text is dumped anew only if a marker was copied; otherwise the marshalled form stands.
    if (before.ok() && after.ok() && keep_removal_markers(*before, *after)) text = rj::dump(*after, 2);
  }
  if (text.empty() || text.back() != '\n') text += "\n";
  if (auto s = paths::make_dirs(path::dir(write_path)); !s.ok()) return Error::wrap("mkdir", s.error());
  if (auto s = atomic_write_file(write_path, text); !s.ok()) return Error::wrap("write " + write_path, s.error());
  return added;
}

// Gives the kind of set that browse_permissions compares against; duplicate keys collapse in it.
NameSet installed_permission_patterns(const std::string& path) {
  auto cfg = permissions::load(path);
  if (!cfg.ok()) return {};
  auto patterns = rule_patterns(*cfg);
  return NameSet(patterns.begin(), patterns.end());
}

}  // namespace ruvak::registries
