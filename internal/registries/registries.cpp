/*
 * Decodes the registry list and SKILL.md front matter, sorts repository paths by kind and renders
 * the item records as JSON. Loading runs from load_registries through decode_registries to
 * decode_registry, and the first error ends it, so a caller gets the full list or none of it. The
 * kind methods of Registry build on effective_kinds, which is computed again at each call, so they
 * agree as long as the fields stay unchanged. The save callback is the one piece of changeable
 * global state and is replaced under a mutex.
 */
#include "internal/registries/registries.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/core.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/config_files.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::registries {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;
using nlohmann::ordered_json;

// "both" is missing on purpose: effective_kinds expands it before it asks valid_kind, so it never
// comes out as an effective kind.
constexpr std::string_view kKinds[] = {"skills", "agents", "mcp", "a2a", "squads", "commands", "permissions"};

// Used by two tables: `file` holds a file name in kManifests but a directory name in kKindDirs.
struct ManifestEntry {
  std::string_view file, kind;
};
// Commands have no manifest here, so their files are told apart by directory alone.
constexpr ManifestEntry kManifests[] = {{"SKILL.md", "skills"},
                                        {"agent.json", "agents"},
                                        {"mcp.json", "mcp"},
                                        {"mcp.md", "mcp"},
                                        {"a2a.json", "a2a"},
                                        {"squad.json", "squads"},
                                        {"permissions.json", "permissions"}};
// "references" maps to a value that kKinds does not hold, so a path below such a directory is
// foreign to each of the known kinds.
constexpr ManifestEntry kKindDirs[] = {{"skills", "skills"},           {"agents", "agents"},
                                       {"commands", "commands"},       {"mcp", "mcp"},
                                       {"mcp-servers", "mcp"},         {"a2a", "a2a"},
                                       {"a2a-agents", "a2a"},          {"squads", "squads"},
                                       {"permissions", "permissions"}, {"references", "references"}};

// Guards the function stored in on_save_slot; hold it around any use of that reference.
std::shared_mutex on_save_mu;
// Allocated once and never destroyed, so the slot stays valid while other static objects are torn
// down at exit. The static makes only the creation thread-safe, not later use.
std::function<void()>& on_save_slot() {
  static auto* f = new std::function<void()>();
  return *f;
}

// A linear scan instead of a set, because the order of first appearance must survive.
void add_unique(std::vector<std::string>& out, std::string_view k) {
  for (const auto& e : out)
    if (e == k) return;
  out.emplace_back(k);
}

// Stops at the first field that cannot be read, so `r` may be partly filled after an error and
// must then be dropped. Keys not named here, such as "extra", are ignored.
Status decode_registry(const json& j, Registry& r) {
  if (!j.is_object()) return rj::unmarshal_error(j, "registries.Registry");
  RUVAK_TRY(rj::read_field(j, "id", r.id));
  RUVAK_TRY(rj::read_field(j, "name", r.name));
  RUVAK_TRY(rj::read_field(j, "url", r.url));
  RUVAK_TRY(rj::read_field(j, "provider", r.provider));
  RUVAK_TRY(rj::read_field(j, "kind", r.kind));
  RUVAK_TRY(rj::read_field(j, "kinds", r.kinds));
  RUVAK_TRY(rj::read_field(j, "token", r.token));
  return ok_status();
}

// A YAML value that must be a list of strings (absent: empty).
Status yaml_strings(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
  // The const node selects the lookup that does not insert a missing key into the map.
  const YAML::Node v = n[key];
  // A key written with no value counts as absent, and `out` keeps what it held.
  if (!v || v.IsNull()) return ok_status();
  if (!v.IsSequence()) return Error(fmt::format("yaml: cannot unmarshal {} into a list of strings", key));
  for (const auto& item : v) {
    // Scalars of any type pass as text, so `[1]` gives "1"; a nested list or map is an error.
    if (!item.IsScalar()) return Error(fmt::format("yaml: cannot unmarshal an element of {} into a string", key));
    out.push_back(item.as<std::string>());
  }
  return ok_status();
}

// Takes numbers and booleans as their written text: `name: 42` gives "42". Use yaml_is_string
// where such values must not count.
Status yaml_string(const YAML::Node& n, const char* key, std::string& out) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return ok_status();
  if (!v.IsScalar()) return Error(fmt::format("yaml: cannot unmarshal {} into a string", key));
  out = v.as<std::string>();
  return ok_status();
}

// Whether a node holds a text: a quoted scalar, or a plain one that YAML
// does not read as a number, a boolean or null.
bool yaml_is_string(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return false;
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so '42' in quotes is text
  // whatever it looks like.
  if (n.Tag() != "?") return true;
  const std::string v = n.as<std::string>();
  // Must match the whole value: 1, 1.5e3 and true are not text, while 1.2.3 is, as it fits none of
  // the alternatives. Compiled once and then shared.
  static const RE2 non_text(
      R"((?i)^(~|null|true|false|[-+]?(\.inf|\.nan)|[-+]?[0-9][0-9_]*(\.[0-9_]*)?([eE][-+]?[0-9]+)?|0x[0-9a-f]+|0o[0-7]+)$)");
  return !v.empty() && !RE2::FullMatch(v, non_text);
}

// A template because the records have no common base. ordered_json keeps insertion order, so
// calling this first is what puts these fields at the front.
template <typename Info>
void common_fields(ordered_json& j, const Info& i) {
  j["name"] = i.name;
  j["dir_path"] = i.dir_path;
  if (!i.group.empty()) j["group"] = i.group;
  if (!i.description.empty()) j["description"] = i.description;
}

}  // namespace

// Collects candidates from one of the two fields, then trims, expands, filters and deduplicates
// them. With kind "agents, skills" the result is {"agents", "skills"}; with "mcp-servers" nothing
// is known and the fallback gives {"skills"}. Matching is case-sensitive, so "Skills" is dropped
// too.
std::vector<std::string> Registry::effective_kinds() const {
  std::vector<std::string> candidates;
  // Entries of `kinds` are not split: a single entry "agents+mcp" is one unknown name and is
  // dropped.
  if (!kinds.empty()) {
    candidates = kinds;
  } else {
    const std::string_view k = str::trim_space(kind);
    std::string piece;
    for (char c : k) {
      if (c == '+' || c == ',' || c == ' ') {
        // Skipping empty pieces lets runs of separators collapse: "  +,, commands  permissions"
        // gives just two candidates.
        if (!piece.empty()) candidates.push_back(std::move(piece));
        // A moved-from string has an unspecified value, so it must be cleared before it collects
        // the next piece.
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) candidates.push_back(std::move(piece));
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // Entries from `kinds` may carry blanks, as in " a2a "; without the trim they would not match
    // a known kind.
    const std::string_view t = str::trim_space(c);
    if (t == "both") {
      add_unique(out, "skills");
      add_unique(out, "agents");
    } else if (valid_kind(t)) {
      add_unique(out, t);
    }
  }
  // Keeps the result non-empty, which primary_kind relies on when it calls front().
  if (out.empty()) out.push_back("skills");
  return out;
}

// "+" is also a separator for `kind`, so storing this text there yields the same effective kinds
// again.
std::string Registry::canonical_kind() const { return str::join(effective_kinds(), "+"); }

// Compares exactly, so "MCP" is not served, and neither is "both", which has been expanded by
// then.
bool Registry::serves(std::string_view k) const {
  for (const auto& e : effective_kinds())
    if (e == k) return true;
  return false;
}

// The pair counts in either order, but a third kind ends the special case: skills, agents and mcp
// give "skills".
std::string Registry::primary_kind() const {
  auto k = effective_kinds();
  if (k.size() == 2 && ((k[0] == "skills" && k[1] == "agents") || (k[0] == "agents" && k[1] == "skills")))
    return "both";
  return k.front();
}

// The file's text as a list of registries.
Result<std::vector<Registry>> decode_registries(std::string_view text);

// Ends in one of three ways: a missing file is a normal empty list with no report, a failed read
// or decode is reported and returned, and a decoded list is reported as loaded.
Result<std::vector<Registry>> load_registries(const std::string& path) {
  auto data = fs::read_config_file(path);
  if (!data.ok()) {
    // Only NotFound may become an empty list; any other read error must not make existing
    // registries look absent.
    if (data.error().is(ErrorKind::NotFound)) return std::vector<Registry>{};
    paths::report_damaged_config(path, data.error());
    return data.error();
  }
  auto decoded = decode_registries(*data);
  if (!decoded.ok()) {
    paths::report_damaged_config(path, decoded.error());
    return decoded.error();
  }
  paths::report_config_loaded(path);
  return decoded;
}

// One undecodable entry rejects the whole text. Entries keep their order in the file, which
// find_by_id depends on when ids repeat.
Result<std::vector<Registry>> decode_registries(std::string_view text) {
  auto j = rj::parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_array()) return rj::unmarshal_error(*j, "[]registries.Registry");
  std::vector<Registry> out;
  for (const auto& e : *j) {
    Registry r;
    RUVAK_TRY(decode_registry(e, r));
    out.push_back(std::move(r));
  }
  return out;
}

std::string read_config_path(const paths::Env& env) { return paths::find_config("remote_registries.json", env); }

// Replaces the earlier function, which is destroyed while the lock is held. An empty `fn` clears
// the slot.
void set_on_save(std::function<void()> fn) {
  std::unique_lock lock(on_save_mu);
  on_save_slot() = std::move(fn);
}

bool valid_kind(std::string_view k) {
  for (auto known : kKinds)
    if (known == k) return true;
  return false;
}

// The pointer refers into `regs` and dies with it or with any change that moves its elements. The
// first of several equal ids wins; null means no match.
const Registry* find_by_id(const std::vector<Registry>& regs, std::string_view id) {
  for (const auto& r : regs)
    if (r.id == id) return &r;
  return nullptr;
}

// The first character rules out "..", hidden names and a leading dash, and no slash is allowed, so
// a valid name is one plain path segment of 1 to 64 characters.
bool valid_item_name(std::string_view name) {
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,63}$");
  return RE2::FullMatch(name, re);
}

// Cuts out the text between the opening and closing dashes, loads it as YAML and copies the known
// keys. Only line breaks may come before the opening dashes; a leading blank makes it fail.
Result<Frontmatter> parse_frontmatter(std::string_view contents, bool with_dependencies) {
  while (!contents.empty() && (contents.front() == '\r' || contents.front() == '\n')) contents.remove_prefix(1);
  if (contents.size() <= 2 || !contents.starts_with("---")) return Error("no YAML frontmatter (missing opening ---)");
  const std::string_view rest = contents.substr(3);
  // Matches a line that merely begins with three dashes, so "----" closes the block as well.
  // Indented dashes do not.
  const size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return Error("unclosed frontmatter (missing closing ---)");
  const std::string yaml_text(rest.substr(0, end));
  Frontmatter fm;
  try {
    YAML::Node n = YAML::Load(yaml_text);
    // An empty block is valid and yields empty fields.
    if (n.IsNull()) return fm;
    if (!n.IsMap()) return Error("invalid frontmatter YAML: yaml: cannot unmarshal a non-map into the front matter");
    // From here `s` holds the first error, and the later reads are skipped once it is set.
    Status s = yaml_string(n, "name", fm.name);
    if (s.ok()) s = yaml_string(n, "description", fm.description);
    if (s.ok() && with_dependencies) s = yaml_strings(n, "commands", fm.commands);
    if (s.ok() && with_dependencies) s = yaml_strings(n, "permissions", fm.permissions);
    if (s.ok()) {
      // Metadata of the wrong type is an error, but an unsuitable author or tag inside it is left
      // out quietly: `tags: [a, 1, b]` gives a and b.
      const YAML::Node meta = n["metadata"];
      if (meta && !meta.IsNull() && !meta.IsMap())
        s = Error("yaml: cannot unmarshal metadata into a map");
      else if (meta && meta.IsMap()) {
        const YAML::Node author = meta["author"];
        if (yaml_is_string(author)) fm.author = author.as<std::string>();
        const YAML::Node tags = meta["tags"];
        if (tags && tags.IsSequence())
          for (const auto& t : tags)
            if (yaml_is_string(t)) fm.tags.push_back(t.as<std::string>());
      }
    }
    if (!s.ok()) return Error::wrap("invalid frontmatter YAML", s.error());
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports syntax errors by throwing; they become an Error here with the same prefix
    // as the checks above.
    return Error(fmt::format("invalid frontmatter YAML: {}", e.what()));
  }
  return fm;
}

// Compares the full text, so pass a bare file name, not a path.
std::string manifest_kind(std::string_view file_name) {
  for (const auto& m : kManifests)
    if (m.file == file_name) return std::string(m.kind);
  return "";
}

// A path is foreign if its file name or any one of its directories belongs to another kind.
// "skills/foo/agent.json" is foreign to agents: the manifest fits, but the directory does not.
bool belongs_to_foreign_kind(std::string_view p, std::string_view k) {
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // A manifest of the kind itself does not settle the matter; the directories are still checked.
  for (const auto& m : kManifests)
    if (m.file == last && m.kind != k) return true;
  if (slash == std::string_view::npos) return false;
  const std::string_view dir = p.substr(0, slash);
  // "/x.md" has its only slash at index 0, so no directory is left to judge.
  if (dir.empty() || dir == "." || dir == "/") return false;
  // Depth does not matter: "a/commands/b/x.md" is foreign to agents because of its second segment.
  for (const auto& seg : str::split(dir, "/"))
    for (const auto& d : kKindDirs)
      if (d.file == seg && d.kind != k) return true;
  return false;
}

Status atomic_write_file(const std::string& p, std::string_view contents, mode_t new_file_mode) {
  // A project's file is written only where it resolves inside the project;
  // the user's own link (a dotfiles setup) is followed and stays a link.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(p));
  fs::WriteOptions o;
  o.mode = new_file_mode;
  // Makes new_file_mode count only for a file that does not exist yet; one already set to 0600
  // keeps that.
  o.keep_existing_mode = true;
  o.keep_owner = true;
  o.temp_prefix = ".tmp-cfg-";
  return fs::write_file_atomic(to.path, contents, to.confine(o));
}

// The marker stands in both name and dir_path, so a reader can recognise the item by either.
SkillInfo truncated_skill() {
  SkillInfo s;
  s.name = s.dir_path = std::string(kTruncated);
  return s;
}

AgentInfo truncated_agent() {
  AgentInfo a;
  a.name = a.dir_path = std::string(kTruncated);
  return a;
}

// nlohmann finds these overloads by argument type, so they must stay in the namespace of the
// records.
void to_json(ordered_json& j, const SkillInfo& s) {
  j = ordered_json::object();
  common_fields(j, s);
  if (!s.author.empty()) j["author"] = s.author;
  if (!s.tags.empty()) j["tags"] = s.tags;
  j["installed"] = s.installed;
}

// The order of the statements is the order in the output: tags come before installed, format and
// model after it.
void to_json(ordered_json& j, const AgentInfo& a) {
  j = ordered_json::object();
  common_fields(j, a);
  if (a.builtin) j["builtin"] = true;
  if (!a.tags.empty()) j["tags"] = a.tags;
  j["installed"] = a.installed;
  if (!a.format.empty()) j["format"] = a.format;
  if (!a.tools.empty()) j["tools"] = a.tools;
  if (!a.model.empty()) j["model"] = a.model;
  if (!a.skills.empty()) j["skills"] = a.skills;
  if (!a.mcp_servers.empty()) j["mcp_servers"] = a.mcp_servers;
}

void to_json(ordered_json& j, const MCPToolInfo& m) {
  j = ordered_json::object();
  common_fields(j, m);
  if (!m.type.empty()) j["type"] = m.type;
  if (m.has_readme) j["has_readme"] = true;
  j["installed"] = m.installed;
}

void to_json(ordered_json& j, const SquadInfo& s) {
  j = ordered_json::object();
  common_fields(j, s);
  if (!s.leader.empty()) j["leader"] = s.leader;
  if (!s.members.empty()) j["members"] = s.members;
  j["installed"] = s.installed;
}

void to_json(ordered_json& j, const A2AAgentInfo& a) {
  j = ordered_json::object();
  common_fields(j, a);
  if (!a.url.empty()) j["url"] = a.url;
  j["installed"] = a.installed;
}

void to_json(ordered_json& j, const CommandInfo& c) {
  j = ordered_json::object();
  common_fields(j, c);
  if (!c.argument_hint.empty()) j["argument_hint"] = c.argument_hint;
  j["installed"] = c.installed;
}

// Writes the shared fields itself, since PermissionInfo has no description for common_fields to
// read.
void to_json(ordered_json& j, const PermissionInfo& p) {
  j = ordered_json::object();
  j["name"] = p.name;
  j["dir_path"] = p.dir_path;
  if (!p.group.empty()) j["group"] = p.group;
  if (p.rules != 0) j["rules"] = p.rules;
  j["installed"] = p.installed;
}

}  // namespace ruvak::registries
