/*
 * Reads and writes the settings of agents, which lie in several layers of directories, and the
 * user's preferences. Reading an agent merges its agent.json from the registry directories;
 * writing one stores only an overlay in a chosen layer, and removes files that have nothing left
 * to say. The instruction text goes to a file of its own, compared with what the lower layers
 * give. Both writers hold a directory lock around their reading and writing. The helpers in
 * between strip front matter and turn an embedding model's settings into a comparable text.
 */
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"
#include "internal/paths/config_files.hpp"
#include "internal/paths/file_writers.hpp"

namespace ruvak::configedit {

using detail::json;

namespace {

// Removes "\n" only: "a\n\n" becomes "a", while "a\r\n" keeps its "\r".
std::string trim_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

Error invalid_agent_name(std::string_view name) {
  return Error("invalid agent name " + str::quote(name), ErrorKind::Invalid);
}

// Null and blank strings are left to the lower layers.
bool is_empty_overlay_value(const json& v) {
  return v.is_null() || (v.is_string() && str::trim_space(v.get_ref<const std::string&>()).empty());
}

// Held for a whole read, change and write of the preferences by a thread of this process.
std::mutex g_prefs_mu;

}  // namespace

Result<json> read_agents_config(SectionInfo* info, const paths::Env& env) {
  SectionInfo si;
  si.path = read_path("agent", env);
  si.layer = paths::layer(si.path, env);
  // Filled before the merge, so the caller learns path and layer even when loading fails.
  if (info) *info = si;
  auto merged = load_merged_section("agents.json", nullptr, env);
  if (!merged.ok()) return Error::wrap("agents.json is not valid JSON", merged.error());
  if (merged->is_null()) return json::object();
  return std::move(*merged);
}

// Merges the agent's documents from the search directories. `info` names the first agent.json in
// search order or, on a decoding error, the file that caused it. One broken document fails the
// whole read, even if other layers are fine; a file that cannot be read is passed over.
Result<json> read_agent_entry(std::string_view name, AgentEntryInfo* info, const paths::Env& env) {
  if (info) *info = AgentEntryInfo{};
  if (!paths::valid_entry_name(name)) return invalid_agent_name(name);
  auto dirs = paths::agents_registry_search_dirs(env);
  AgentEntryInfo ai;
  for (const auto& d : dirs) {
    std::string p = path::join({d, name, "agent.json"});
    if (fs::exists(p) && !fs::is_dir(p)) {
      ai = {p, paths::layer(d, env)};
      break;
    }
  }
  std::vector<json> layers;
  // Walks the search order backwards, so the first directory, the one `info` reports, comes last
  // in the merge.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    std::string p = path::join({*it, name, "agent.json"});
    auto data = fs::read_config_file(p);
    if (!data.ok()) continue;
    auto doc = ruvak::json::parse(*data);
    Error bad("");
    if (!doc.ok()) {
      bad = doc.error();
    } else if (!doc->is_object() && !doc->is_null()) {
      bad = ruvak::json::unmarshal_error(*doc, "an object");
    } else {
      layers.push_back(std::move(*doc));
      // Only a document that is an object or null gets here; the others fall through to the error
      // below.
      continue;
    }
    if (info) *info = {p, paths::layer(*it, env)};
    return Error::wrap(p + " is not valid JSON", bad);
  }
  if (info) *info = ai;
  if (layers.empty()) {
    // With no document read, the error names the file found above or, if there was none, the place
    // in the first search directory where it would be.
    std::string p = ai.path.empty() ? path::join({dirs.front(), name, "agent.json"}) : ai.path;
    return Error::from_errno("open " + p, ENOENT);
  }
  return merge_generic(std::move(layers));
}

// Entries that are not strings or are empty are skipped, and a missing or mistyped list gives no
// skills. Order and duplicates are kept.
std::vector<std::string> agent_skills(const json& entry) {
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  auto it = entry.find("skills");
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string() && !s.get_ref<const std::string&>().empty()) out.push_back(s.get<std::string>());
  }
  return out;
}

// Splits `wanted` into an overlay for agent.json and a text for instruction.md, and writes or
// removes each on its own. The returned target names agent.json even when that file was not needed
// and has been removed.
Result<WriteTarget> write_agent_entry(std::string_view name, const json& wanted, const paths::Env& env) {
  if (name.empty()) return Error("agent name is empty", ErrorKind::Invalid);
  if (!paths::valid_entry_name(name)) return invalid_agent_name(name);
  std::string instruction;
  json entry = json::object();
  if (wanted.is_object()) {
    if (auto it = wanted.find("instruction"); it != wanted.end() && it->is_string()) instruction = *it;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      // The instruction has its own file. Null and blank strings are dropped, but false, 0 and []
      // are real values and stay in the overlay.
      if (it.key() == "instruction" || is_empty_overlay_value(it.value())) continue;
      entry[it.key()] = it.value();
    }
  }
  std::string layer = agent_target_layer(name, agent_skills(entry), env);
  std::string registry = paths::agents_registry_write_dir_for_layer(layer, env);
  std::string dir = path::join({registry, name});
  // The registry's lock covers the agent's directory, which may be removed here.
  if (auto s = paths::make_dirs(registry, env); !s.ok()) return Error::wrap("mkdir registry agent", s.error());
  RUVAK_ASSIGN(auto lock, fs::lock_dir(registry));
  std::string agent_file = path::join({dir, "agent.json"});
  std::string instr_file = path::join({dir, "instruction.md"});

  auto overlay = agent_entry_overlay_bytes(name, layer, entry, paths::agents_registry_search_dirs(env), env);
  if (!overlay.ok()) return Error::wrap("marshal agent", overlay.error());
  // An overlay of "{}" sets no key, so the layer needs no agent.json.
  bool present = str::trim_space(*overlay) != "{}";
  std::string base = agent_instruction_base_below(name, layer, env);
  // The instruction is written only if it differs from the text of the lower layers. Trailing
  // newlines do not count: "Be brief.\n\n" over a base of "Be brief." writes nothing, and an
  // instruction.md already in this layer is removed.
  bool write_instruction = !instruction.empty() && trim_trailing_newlines(instruction) != base;

  // An agent.json of this layer that does not decode is not overwritten or removed.
  RUVAK_TRY(detail::check_replaceable(agent_file));

  // The directory is made only when a file will go into it, so an agent without changes leaves no
  // empty directory behind.
  if (present || write_instruction) {
    if (auto s = paths::make_dirs(dir, env); !s.ok()) return Error::wrap("mkdir registry agent", s.error());
  }
  if (present) {
    if (auto s = atomic_write_file(agent_file, *overlay); !s.ok()) return Error::wrap("write agent", s.error());
  } else {
    (void)remove_file_recorded(agent_file);
  }
  if (write_instruction) {
    if (auto s = atomic_write_file(instr_file, instruction); !s.ok()) {
      return Error::wrap("write instruction", s.error());
    }
  } else {
    (void)remove_file_recorded(instr_file);
  }
  if (!present && !write_instruction) {
    // Only when empty, and only below the project for a project's agent.
    if (auto to = paths::check_removal_target(dir, env); to.ok())
      (void)fs::remove_beneath(to->root, to->path, fs::Removal::EmptyDir);
  }
  return WriteTarget{agent_file, layer};
}

// The instruction the agent would have without `layer` and those above it. The agent's own
// instruction.md is looked for in all the lower directories before default.md is tried, so one in
// the last directory still wins over a default.md in the first. The first file that can be read
// decides, even if it is empty.
std::string agent_instruction_base_below(std::string_view name, std::string_view layer, const paths::Env& env) {
  int rank = layer_rank(layer);
  std::vector<std::string> below;
  for (const auto& d : paths::agents_registry_search_dirs(env)) {
    // Strictly lower: counting the layer itself would compare a new instruction with the file it
    // is about to replace.
    if (layer_rank(paths::layer(d, env)) < rank) below.push_back(d);
  }
  // An invalid name must not become part of a path; it still gets the default text.
  if (paths::valid_entry_name(name)) {
    for (const auto& d : below) {
      auto data = fs::read_config_file(path::join({d, name, "instruction.md"}));
      if (data.ok()) return trim_trailing_newlines(strip_frontmatter_body(*data));
    }
  }
  for (const auto& d : below) {
    auto data = fs::read_config_file(path::join({d, "default.md"}));
    if (data.ok()) return trim_trailing_newlines(strip_frontmatter_body(*data));
  }
  return "";
}

// Cuts a leading block between "---" lines: "---\nname: x\n---\n\nBody" closes at 11, the rest
// starts at 15, and "Body" is left once its newlines are gone. Text without such a block, or with
// one that is not closed, comes back unchanged, leading newlines included.
std::string strip_frontmatter_body(std::string_view text) {
  size_t start = text.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(start);
  if (rest.substr(0, 3) != "---") return std::string(text);
  // Starting at 3, right after the opening dashes, also finds the end of an empty block,
  // "---\n---".
  size_t close = rest.find("\n---", 3);
  if (close == std::string_view::npos) return std::string(text);
  std::string_view body = rest.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return std::string(body);
}

// An exact key wins over one that differs in case. Values that are not objects are passed over in
// both steps. The pointer leads into `value` and lasts no longer than it does.
const json* ci_lookup(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  if (auto it = value.find(std::string(key)); it != value.end() && it->is_object()) return &*it;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_object() && str::equal_fold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string as_string(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats print like integers, so 768.0 and 768 both give "768". The bound stays below
    // 2^63, about 9.22e18, as converting a larger double to long long is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<long long>(d));
    }
  }
  return ruvak::json::format_value(v);
}

// Joins the settings that select the embedding model, so that two documents can be compared by one
// text. No model reference gives "", and a reference to an unknown model a text of its own.
std::string embedder_fingerprint(const json& doc) {
  if (!doc.is_object()) return "";
  auto member = [](const json* obj, const char* key) -> std::string {
    if (!obj || !obj->is_object()) return "";
    auto it = obj->find(key);
    return it == obj->end() ? "" : as_string(*it);
  };
  auto trimmed = [&](const json* obj, const char* key) { return std::string(str::trim_space(member(obj, key))); };
  auto first_non_empty = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  // Static, because `field` returns a reference to it that has to outlive the call.
  static const json kNull;
  auto field = [&](const char* key) -> const json& {
    auto it = doc.find(key);
    return it == doc.end() ? kNull : *it;
  };

  std::string ref = str::to_lower(str::trim_space(member(&doc, "embed_model_ref")));
  if (ref.empty()) return "";
  const json* model = ci_lookup(field("models"), ref);
  if (!model) return "ref:" + ref + "|<missing>";
  std::string provider_ref = str::to_lower(str::trim_space(member(model, "provider_ref")));
  const json* provider = ci_lookup(field("providers"), provider_ref);
  // The model's own value goes before its provider's, and a missing one leaves its place empty.
  // With ref "e", a model {model "m", dim 768} and a provider {kind "k", base_url "u"} the result
  // is "e|k|u||m|768". Changing the order or number of parts changes the result for unchanged
  // settings.
  std::vector<std::string> parts{
      ref,
      first_non_empty(trimmed(model, "provider"), trimmed(provider, "kind")),
      first_non_empty(trimmed(model, "base_url"), trimmed(provider, "base_url")),
      first_non_empty(trimmed(model, "api_key"), trimmed(provider, "api_key")),
      trimmed(model, "model"),
      member(model, "dim"),
  };
  return str::join(parts, "|");
}

std::string preferences_path(const paths::Env& env) {
  return path::join({paths::config_write_dir(env), "preferences.json"});
}

namespace {

// The preferences file's object; an empty one for a missing file. A file
// that cannot be read or is not a JSON object is an error.
Result<json> load_preferences(const std::string& path) {
  auto data = fs::read_config_file(path);
  if (!data.ok()) {
    // Only a missing file counts as empty. Other read errors go to the caller, which would
    // otherwise take an unreadable file for one without preferences.
    if (data.error().is(ErrorKind::NotFound)) return json::object();
    return data.error();
  }
  auto doc = ruvak::json::parse(*data);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return ruvak::json::unmarshal_error(*doc, "an object");
  return std::move(*doc);
}

}  // namespace

// Does not fail: a damaged file is reported and read as an empty object. The result is therefore
// an object in each case, which set_preference relies on when it erases or assigns a key.
json read_preferences(const paths::Env& env) {
  const std::string path = preferences_path(env);
  auto prefs = load_preferences(path);
  if (!prefs.ok()) {
    paths::report_damaged_config(path, prefs.error());
    return json::object();
  }
  paths::report_config_loaded(path);
  return std::move(*prefs);
}

Status set_preference(std::string_view key, const std::optional<json>& value, const paths::Env& env) {
  std::lock_guard lock(g_prefs_mu);  // no two updates lose each other's key
  // The directory has to exist before it can be locked.
  RUVAK_TRY(paths::make_dirs(paths::config_write_dir(env), env));
  // Other processes too: the file is read again under the lock.
  RUVAK_ASSIGN(auto dir_lock, fs::lock_dir_of(preferences_path(env)));
  // A damaged file is named and replaced; its content stays in the
  // settings history, from which it can be rolled back.
  json prefs = read_preferences(env);
  // No value and null both remove the key; removing one that is not there changes nothing.
  if (!value || value->is_null()) {
    prefs.erase(std::string(key));
  } else {
    prefs[std::string(key)] = *value;
  }
  // Writes the whole object back, still under both locks, so the keys read above are kept.
  return atomic_write_file(preferences_path(env), ruvak::json::dump(prefs, 2));
}

}  // namespace ruvak::configedit
