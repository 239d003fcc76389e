/*
 * Ties each config section to its file, reads the section merged over the layers, and chooses the
 * layer a change is written to. A write runs in a fixed order: serialize, pick the target, make
 * its directory, lock it, build the bytes, check the present file, replace it. The layer follows
 * the file now in use, and for agents also the names they refer to: an agent or skill found only
 * in local directories pulls the write into the local layer.
 */
#include <sys/stat.h>

#include <map>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"
#include "internal/paths/file_writers.hpp"

namespace ruvak::configedit {

using detail::json;

// Any name other than the system and local layers, the empty one included, gets the middle rank 1.
int layer_rank(std::string_view layer) {
  if (layer == paths::kLayerSystem) return 0;
  if (layer == paths::kLayerLocal) return 2;
  return 1;
}

std::string source_layer(std::string_view p, const paths::Env& env) {
  if (p.empty()) return "";
  return paths::layer(p, env);
}

std::optional<std::string> file_name_for_section(std::string_view section) {
  // std::less<> lets find take the string_view as it is, without building a std::string for the
  // lookup.
  static const std::map<std::string, std::string, std::less<>> files{
      {"agent", "agents.json"},   {"models", "models.json"},  {"permissions", "permissions.json"},
      {"mcp", "mcp_config.json"}, {"a2a", "a2a_config.json"}, {"hooks", "hooks.json"},
  };
  auto it = files.find(section);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::string read_path(std::string_view section, const paths::Env& env) {
  auto file = file_name_for_section(section);
  if (!file) return "";
  return paths::find_config(*file, env);
}

namespace {
Error unknown_section(std::string_view section) {
  return Error("unknown config section " + str::quote(section), ErrorKind::Invalid);
}

TimePoint mod_time(const std::string& p) {
  struct stat st {};
  // No path, or a failed stat, gives the default TimePoint instead of an error, so callers must
  // read that value as "unknown".
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return TimePoint{};
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<Duration>(d));
}
}  // namespace

// `info` is cleared first, so an unknown section leaves it empty. When the merge fails it still
// carries the path and layer, for the caller's message, but no modification time. The path and
// time describe the one file read_path finds, while the JSON returned is the merged result.
Result<json> read_section(std::string_view section, SectionInfo* info, const paths::Env& env) {
  if (info) *info = SectionInfo{};
  auto file = file_name_for_section(section);
  if (!file) return unknown_section(section);
  SectionInfo si;
  si.path = read_path(section, env);
  si.layer = paths::layer(si.path, env);
  auto merged = load_merged_section(*file, nullptr, env);
  if (!merged.ok()) {
    if (info) *info = si;
    return Error::wrap(std::string(section), merged.error());
  }
  si.mod_time = mod_time(si.path);
  if (info) *info = si;
  return std::move(*merged);
}

// A section now read from the local layer stays there. One read from elsewhere, the system layer
// included, is written to the user layer. The agent section also looks at the new content, which
// is why `serialized` is passed in.
std::optional<std::string> write_path(std::string_view section, std::string_view serialized, const paths::Env& env) {
  auto file = file_name_for_section(section);
  if (!file) return std::nullopt;
  std::string existing = read_path(section, env);
  std::string layer;
  if (section == "agent") {
    layer = agents_config_layer(existing, serialized, env);
  } else {
    layer = source_layer(existing, env) == paths::kLayerLocal ? paths::kLayerLocal : paths::kLayerUser;
  }
  return path::join({paths::write_dir_for_layer(layer, env), *file});
}

Result<WriteTarget> write_section(std::string_view section, const json& value, const paths::Env& env) {
  auto file = file_name_for_section(section);
  if (!file) return unknown_section(section);
  std::string serialized = detail::dump_doc(value);
  auto target = write_path(section, serialized, env);
  // The dereference relies on the check above: write_path returns none only for an unknown
  // section.
  WriteTarget out{*target, paths::layer(*target, env)};
  RUVAK_TRY(paths::make_dirs(path::dir(out.path), env));
  // Held from the check of the present file to its replacement, also
  // against writers in other processes.
  RUVAK_ASSIGN(auto lock, fs::lock_dir_of(out.path));
  std::string bytes = serialized;
  // Only an object can be overlaid; a value of another kind is written just as it was serialized.
  if (value.is_object()) {
    RUVAK_ASSIGN(bytes, overlay_bytes(*file, value, out.path, env));
  }
  // The target's former content plays no part in the overlay, but a file
  // that does not decode is left for the user to repair, not overwritten.
  RUVAK_TRY(detail::check_replaceable(out.path));
  // A file made to hold a key is readable by its owner only; a file that
  // exists keeps its mode.
  mode_t mode = 0644;
  if (!fs::exists(out.path)) {
    // `bytes` is what reaches the disk, not `value`, so the overlay's result is what gets searched
    // for a key.
    if (auto written = ruvak::json::parse(bytes); written.ok() && holds_credential(*written)) mode = 0600;
  }
  RUVAK_TRY(atomic_write_file(out.path, bytes, mode));
  return out;
}

// A local file already in use settles the matter without parsing. Otherwise the new content
// decides, and content that is empty, does not parse or is no object falls back to the user layer.
std::string agents_config_layer(std::string_view existing, std::string_view serialized, const paths::Env& env) {
  if (!existing.empty() && paths::layer(existing, env) == paths::kLayerLocal) return paths::kLayerLocal;
  if (!serialized.empty()) {
    auto doc = ruvak::json::parse(serialized);
    if (doc.ok() && doc->is_object() && agents_list_has_local_only_reference(*doc, env)) return paths::kLayerLocal;
  }
  return paths::kLayerUser;
}

std::string agent_target_layer(std::string_view agent_name, const std::vector<std::string>& skills,
                               const paths::Env& env) {
  // One local-only skill is enough, even when the agent itself comes from another layer.
  for (const auto& s : skills) {
    if (is_skill_local_only(s, env)) return paths::kLayerLocal;
  }
  if (paths::agent_source_layer(agent_name, env) == paths::kLayerLocal) return paths::kLayerLocal;
  return paths::kLayerUser;
}

namespace {
// True when <dir>/<name>/<file> exists in a local directory of `dirs` and in
// no directory of another layer.
bool local_only(std::string_view name, const std::vector<std::string>& dirs, std::string_view file,
                const paths::Env& env) {
  // The name becomes a path component below, so an invalid one is turned away before it is joined.
  if (!paths::valid_entry_name(name)) return false;
  bool local = false;
  for (const auto& d : dirs) {
    if (!fs::exists(path::join({d, name, file}))) continue;
    // A hit outside the local layer settles it whatever the order of `dirs`: found in both a local
    // and a user directory is false, and so is found nowhere.
    if (paths::layer(d, env) != paths::kLayerLocal) return false;
    local = true;
  }
  return local;
}
}  // namespace

bool is_agent_local_only(std::string_view agent_name, const paths::Env& env) {
  return local_only(agent_name, paths::agents_registry_search_dirs(env), "agent.json", env);
}

bool is_skill_local_only(std::string_view skill_name, const paths::Env& env) {
  return local_only(skill_name, paths::skills_all_search_dirs(env), "SKILL.md", env);
}

// Gathers names from both lists into one set, so repeats collapse: agents ["a", {"name":"b"}] with
// a squad led by a and having member c gives a, b, c. Empty names and values of the wrong type are
// skipped without an error.
std::set<std::string> collect_agent_names(const json& doc) {
  std::set<std::string> names;
  if (!doc.is_object()) return names;
  auto add = [&](const json& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) names.insert(v.get<std::string>());
  };
  if (auto it = doc.find("agents"); it != doc.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) {
        add(a);
      } else if (a.is_object() && a.contains("name")) {
        add(a["name"]);
      }
    }
  }
  if (auto it = doc.find("squads"); it != doc.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_object()) continue;
      if (s.contains("leader")) add(s["leader"]);
      if (auto m = s.find("members"); m != s.end() && m->is_array()) {
        for (const auto& x : *m) add(x);
      }
    }
  }
  return names;
}

// The first directory whose agent.json can be read decides. If that file does not parse or its
// skills do not decode, the result is empty and later directories are not tried; only a failed
// read moves on to the next.
std::vector<std::string> load_agent_skills(std::string_view agent_name, const paths::Env& env) {
  if (!paths::valid_entry_name(agent_name)) return {};
  for (const auto& d : paths::agents_registry_search_dirs(env)) {
    auto data = fs::read_config_file(path::join({d, agent_name, "agent.json"}));
    if (!data.ok()) continue;
    auto doc = ruvak::json::parse(*data);
    if (!doc.ok() || !doc->is_object()) return {};
    std::vector<std::string> skills;
    if (!ruvak::json::read_field(*doc, "skills", skills).ok()) return {};
    return skills;
  }
  return {};
}

// An agent defined outside the local layer still counts when one of its skills is local only.
// Stops at the first hit, since each name costs file lookups.
bool agents_list_has_local_only_reference(const json& doc, const paths::Env& env) {
  for (const auto& name : collect_agent_names(doc)) {
    if (is_agent_local_only(name, env)) return true;
    for (const auto& s : load_agent_skills(name, env)) {
      if (is_skill_local_only(s, env)) return true;
    }
  }
  return false;
}

}  // namespace ruvak::configedit
