/*
 * Computes the difference between a wanted configuration and the merge of the layers below the one
 * being written. Both byte-producing functions at the end parse and merge the lower files into a
 * base, compare it with the wanted document and dump the result as text. Plain keys are compared
 * recursively, which cannot express a deletion, so collections and hooks also record what was
 * removed under separate keys. A lower file that does not hold a JSON object stops the computation
 * with an error.
 */
#include <algorithm>
#include <map>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"

namespace ruvak::configedit {

using detail::as_list;
using detail::CollectionSpec;
using detail::CollKind;
using detail::entry_id;
using detail::get_path;
using detail::json;
using detail::list_contains;

namespace detail {

Error not_object_error(const std::string& path, const Error& cause) {
  return Error::wrap(str::quote(path) + " is not valid JSON object", cause);
}

// Absent content is an empty optional rather than an error: a missing file, an empty file and a
// literal null all count as no document. Valid JSON of another type, such as [], is an error, so
// callers may treat a returned value as an object.
Result<std::optional<json>> parse_file_map(const std::string& path) {
  auto data = fs::read_config_file(path);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return std::optional<json>();
    return data.error();
  }
  if (data->empty()) return std::optional<json>();
  auto doc = ruvak::json::parse(*data);
  if (!doc.ok()) return not_object_error(path, doc.error());
  if (doc->is_null()) return std::optional<json>();
  if (!doc->is_object()) {
    return not_object_error(path, ruvak::json::unmarshal_error(*doc, "an object"));
  }
  return std::optional<json>(std::move(*doc));
}

// Fails only for a file with content that parse_file_map rejects. A file that cannot be read, for
// whatever reason, passes here, as does an empty one.
Status check_replaceable(const std::string& path) {
  auto data = fs::read_config_file(path);
  if (!data.ok() || data->empty()) return {};
  auto r = parse_file_map(path);
  if (!r.ok()) return r.error();
  return {};
}

std::string dump_doc(const json& v) { return ruvak::json::dump(v, 2) + "\n"; }

}  // namespace detail

namespace {

// (difference, changed): nothing when base and wanted are deep-equal.
std::optional<json> diff_value(const json& base, const json& wanted) {
  if (base == wanted) return std::nullopt;
  if (!base.is_object() || !wanted.is_object()) return wanted;
  json out = json::object();
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    auto b = base.find(it.key());
    // A key missing from the base is compared as null, so a wanted null yields nothing there,
    // while a wanted {} is carried.
    auto d = diff_value(b == base.end() ? json() : *b, it.value());
    if (d) out[it.key()] = std::move(*d);
  }
  // Unequal objects can still end up here, because keys dropped from the base are not expressed:
  // {"a":1,"b":2} against {"a":1} gives nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

json member(const json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

json diff_obj_entry(const json& base, const json& wanted, const CollectionSpec& rule) {
  json out = json::object();
  auto idv = wanted.find(rule.id_field);
  // The id goes in although it is unchanged, because it ties the partial entry to the base entry
  // it amends.
  if (idv != wanted.end() && idv->is_string()) out[rule.id_field] = *idv;
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    if (it.key() == rule.id_field) continue;
    json b = member(base, it.key());
    if (rule.replaces(it.key())) {
      // A replaced field is carried whole: members going from ["a"] to ["a","b"] are stored as
      // ["a","b"], not as ["b"].
      if (!base.is_object() || b != it.value()) out[it.key()] = it.value();
    } else if (auto d = diff_value(b, it.value())) {
      out[it.key()] = std::move(*d);
    }
  }
  return out;
}

void diff_collection(const CollectionSpec& rule, const json& base, const json& wanted, json& overlay) {
  json b = get_path(base, rule.path);
  json w = get_path(wanted, rule.path);
  json added = json::array();
  json removed = json::array();
  switch (rule.kind) {
    case CollKind::Union: {
      json bl = as_list(b), wl = as_list(w);
      const detail::ValueSet in_base(bl), in_wanted(wl);
      for (const auto& e : wl) {
        if (!in_base.contains(e)) added.push_back(e);
      }
      for (const auto& e : bl) {
        if (!in_wanted.contains(e)) removed.push_back(e);
      }
      break;
    }
    case CollKind::Keyed: {
      json bl = as_list(b), wl = as_list(w);
      // The index points into bl, so bl must not change while it is in use. The first entry with a
      // given id wins, and base entries without an id are left out, so they are not reported as
      // removed.
      std::map<std::string, const json*> index;
      std::vector<std::string> order;
      for (const auto& e : bl) {
        if (auto id = entry_id(e, rule.id_field); id && !index.count(*id)) {
          index[*id] = &e;
          order.push_back(*id);
        }
      }
      std::vector<std::string> carried;
      for (const auto& e : wl) {
        auto id = entry_id(e, rule.id_field);
        if (id) carried.push_back(*id);
        if (id && index.count(*id)) {
          const json& be = *index[*id];
          if (be == e) continue;
          added.push_back(diff_obj_entry(be, e, rule));
        } else {
          // An entry without an id, or with one the base lacks, has no counterpart to compare with
          // and is stored whole.
          added.push_back(e);
        }
      }
      for (const auto& id : order) {
        if (std::find(carried.begin(), carried.end(), id) == carried.end()) removed.push_back(id);
      }
      break;
    }
    case CollKind::Map: {
      json bo = b.is_object() ? b : json::object();
      json wo = w.is_object() ? w : json::object();
      // For a map the added part is an object keyed by entry name, while removed stays a list of
      // keys.
      added = json::object();
      for (auto it = wo.begin(); it != wo.end(); ++it) {
        auto bi = bo.find(it.key());
        if (bi != bo.end()) {
          if (auto d = diff_value(*bi, it.value())) added[it.key()] = std::move(*d);
        } else {
          added[it.key()] = it.value();
        }
      }
      for (auto it = bo.begin(); it != bo.end(); ++it) {
        if (!wo.contains(it.key())) removed.push_back(it.key());
      }
      break;
    }
  }
  // Empty results are not written, so whatever the overlay already holds at that path stays.
  if (!added.empty()) detail::set_path(overlay, rule.path, std::move(added));
  if (!removed.empty()) detail::set_path(overlay, rule.removed_path(), std::move(removed));
}

void diff_hooks(const json& base, const json& wanted, json& overlay) {
  json bh = member(base, "hooks");
  json wh = member(wanted, "hooks");
  if (!bh.is_object()) bh = nullptr;
  if (!wh.is_object()) wh = nullptr;
  if (wh.is_object()) {
    json hooks = json::object();
    for (auto it = wh.begin(); it != wh.end(); ++it) {
      json bl = as_list(member(bh, it.key()));
      json add = json::array();
      for (const auto& e : as_list(it.value())) {
        // With h1 in the base and h1, h3 wanted, just h3 is stored for the event.
        if (!list_contains(bl, e)) add.push_back(e);
      }
      if (!add.empty()) hooks[it.key()] = std::move(add);
    }
    if (!hooks.empty()) overlay["hooks"] = std::move(hooks);
  }
  if (bh.is_object()) {
    json gone = json::array();
    for (auto it = bh.begin(); it != bh.end(); ++it) {
      if (!wh.is_object() || !wh.contains(it.key())) gone.push_back(it.key());
    }
    if (!gone.empty()) overlay["hooks_removed"] = std::move(gone);
  }
}

}  // namespace

std::optional<json> diff_section(std::string_view file, const json& base_in, const json& wanted_in) {
  const json base = base_in.is_object() ? base_in : json::object();
  const json wanted = wanted_in.is_object() ? wanted_in : json::object();
  const auto& rules = detail::collection_rules(file);
  const bool hooks = file == "hooks.json";
  std::vector<std::string> skip;
  for (const auto& r : rules) {
    // Only one-segment paths can be skipped by key. A nested collection such as permissions.allow
    // sits inside a plain key, which is compared as a whole first.
    if (r.path.size() == 1) skip.push_back(r.path[0]);
  }
  if (hooks) skip.push_back("hooks");
  json overlay = json::object();
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    if (std::find(skip.begin(), skip.end(), it.key()) != skip.end()) continue;
    if (auto d = diff_value(member(base, it.key()), it.value())) overlay[it.key()] = std::move(*d);
  }
  // Has to follow the plain pass, whose nested lists it refines. If allow grows from r1 to r1, r2,
  // the full list stored above is overwritten with r2. If r1 is dropped from r1, r2, nothing is
  // added, so the stored r2 stays and allow_removed gets r1.
  for (const auto& r : rules) diff_collection(r, base, wanted, overlay);
  if (hooks) diff_hooks(base, wanted, overlay);
  if (overlay.empty()) return std::nullopt;
  return overlay;
}

std::optional<json> diff_generic(const json& base, const json& wanted) {
  auto d = diff_section("", base, wanted);
  if (!d) return d;
  for (auto it = d->begin(); it != d->end();) {
    // An empty list says nothing new where the base has no value or null, but over an existing
    // list it must stay, as it empties that list.
    if (it->is_array() && it->empty() && member(base, it.key()).is_null()) {
      it = d->erase(it);
    } else {
      ++it;
    }
  }
  if (d->empty()) return std::nullopt;
  return d;
}

Result<json> base_below_layer(std::string_view file, std::string_view layer, const paths::Env& env) {
  std::vector<json> docs;
  int rank = layer_rank(layer);
  for (const auto& p : paths::config_layers(file, env)) {
    // Equal rank is skipped too, so neither the target's old content nor another file of the same
    // layer enters the base.
    if (layer_rank(paths::layer(p, env)) >= rank) continue;
    RUVAK_ASSIGN(auto doc, detail::parse_file_map(p));
    if (doc) docs.push_back(std::move(*doc));
  }
  return merge_section(file, std::move(docs));
}

Result<std::string> overlay_bytes(std::string_view file, const json& wanted, std::string_view target_path,
                                  const paths::Env& env) {
  RUVAK_ASSIGN(json base, base_below_layer(file, paths::layer(target_path, env), env));
  auto overlay = diff_section(file, base, wanted);
  return detail::dump_doc(overlay ? *overlay : json::object());
}

Result<std::string> agent_entry_overlay_bytes(std::string_view agent_name, std::string_view layer, const json& wanted,
                                              const std::vector<std::string>& dirs, const paths::Env& env) {
  // The name becomes a path component below, so it is checked before any path is built.
  if (!paths::valid_entry_name(agent_name)) {
    return Error("invalid agent name " + str::quote(agent_name), ErrorKind::Invalid);
  }
  int rank = layer_rank(layer);
  std::vector<json> docs;
  // Walked back to front, so the document of the last directory comes first in the merge.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (layer_rank(paths::layer(*it, env)) >= rank) continue;
    RUVAK_ASSIGN(auto doc, detail::parse_file_map(path::join({*it, agent_name, "agent.json"})));
    if (doc) docs.push_back(std::move(*doc));
  }
  json base = merge_generic(std::move(docs));
  auto overlay = diff_generic(base, wanted);
  return detail::dump_doc(overlay ? *overlay : json::object());
}

}  // namespace ruvak::configedit
