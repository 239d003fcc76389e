/*
 * Folds JSON configuration layers, lowest first, into one document. Loading reads the layer files
 * that exist, refuses one whose collections have the wrong kind, and hands the parsed documents to
 * the section merge, which applies them one after another. In such a step plain keys go through a
 * recursive merge, while the collections named in a per-file rule table are unioned, matched by id
 * or merged as maps, then thinned by that layer's own list of removed entries. Those removal lists
 * steer the merge and are stripped before the result is returned.
 */
#include <algorithm>
#include <map>
#include <set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"

namespace ruvak::configedit {

using detail::CollectionSpec;
using detail::CollKind;
using detail::json;

namespace detail {

// Only the last path element gets the suffix, so {"permissions", "allow"} gives {"permissions",
// "allow_removed"}: the marker sits beside its collection. The path must not be empty.
std::vector<std::string> CollectionSpec::removed_path() const {
  std::vector<std::string> p = path;
  p.back() += "_removed";
  return p;
}

bool CollectionSpec::replaces(const std::string& field) const {
  for (const auto& f : replace_fields) {
    if (f == field) return true;
  }
  return false;
}

// A rule holds the path, the kind, the id field for keyed lists and the fields that are replaced
// rather than merged. A file without rules gets an empty list and so merges as plain JSON. Both
// tables are static, which keeps the returned reference valid.
const std::vector<CollectionSpec>& collection_rules(std::string_view file) {
  static const std::map<std::string, std::vector<CollectionSpec>, std::less<>> rules{
      {"agents.json", {{{"agents"}, CollKind::Union, "", {}}, {{"squads"}, CollKind::Keyed, "name", {"members"}}}},
      {"models.json", {{{"providers"}, CollKind::Map, "", {}}, {{"models"}, CollKind::Map, "", {}}}},
      {"mcp_config.json", {{{"servers"}, CollKind::Map, "", {}}, {{"inputs"}, CollKind::Keyed, "id", {}}}},
      {"a2a_config.json", {{{"agents"}, CollKind::Map, "", {}}, {{"inputs"}, CollKind::Keyed, "id", {}}}},
      {"permissions.json",
       {{{"permissions", "allow"}, CollKind::Union, "", {}},
        {{"permissions", "ask"}, CollKind::Union, "", {}},
        {{"permissions", "deny"}, CollKind::Union, "", {}}}},
  };
  static const std::vector<CollectionSpec> none;
  auto it = rules.find(file);
  return it == rules.end() ? none : it->second;
}

// Returns a copy, and null both for a path that cannot be followed and for a stored null, so
// callers cannot tell the two apart.
json get_path(const json& doc, const std::vector<std::string>& path) {
  const json* cur = &doc;
  for (const auto& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return *cur;
}

// Creates the objects along the path and overwrites a non-object standing in the way. The path
// must have at least one element.
void set_path(json& doc, const std::vector<std::string>& path, json value) {
  if (!doc.is_object()) doc = json::object();
  json* cur = &doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    json& next = (*cur)[path[i]];
    if (!next.is_object()) next = json::object();
    cur = &next;
  }
  (*cur)[path.back()] = std::move(value);
}

// Unlike set_path, this creates nothing: a path that breaks off leaves the document as it was.
void del_path(json& doc, const std::vector<std::string>& path) {
  json* cur = &doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!cur->is_object()) return;
    auto it = cur->find(path[i]);
    if (it == cur->end()) return;
    cur = &*it;
  }
  if (cur->is_object()) cur->erase(path.back());
}

json as_list(const json& v) { return v.is_array() ? v : json::array(); }

bool list_contains(const json& list, const json& v) {
  for (const auto& e : list) {
    if (e == v) return true;
  }
  return false;
}

namespace {

// The mix depends on order. That suits arrays, and it suits objects because the JSON library keeps
// their keys sorted, so equal objects are walked in the same order.
void hash_mix(size_t& h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// A hash that agrees with deep equality: numbers hash by their value as a
// double, so that 1 and 1.0 (which compare equal) meet.
size_t value_hash(const json& v) {
  // Seeding with the type keeps an empty array and an empty object from starting at the same hash.
  size_t h = static_cast<size_t>(v.type()) * 31;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return 1;
    case json::value_t::boolean: return v.get<bool>() ? 3 : 2;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (d == 0) d = 0;  // -0 and 0 are equal
      return std::hash<double>{}(d) ^ 0x5bd1e995;
    }
    case json::value_t::string: return std::hash<std::string>{}(v.get_ref<const std::string&>());
    case json::value_t::array:
      for (const auto& e : v) hash_mix(h, value_hash(e));
      return h;
    case json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        hash_mix(h, std::hash<std::string>{}(it.key()));
        hash_mix(h, value_hash(it.value()));
      }
      return h;
    case json::value_t::binary: return std::hash<json>{}(v);
  }
  return h;
}

}  // namespace

ValueSet::ValueSet(const json& list) {
  if (!list.is_array()) return;
  for (const auto& e : list) insert(e);
}

// The hash merely narrows the search. Different values may share one, such as large integers that
// round to the same double, so == has the last word.
bool ValueSet::contains(const json& v) const {
  auto [first, last] = values_.equal_range(value_hash(v));
  for (auto it = first; it != last; ++it) {
    if (it->second == v) return true;
  }
  return false;
}

// Returns true only if no equal value was present, which lets value_list_union test and record an
// element in one call.
bool ValueSet::insert(const json& v) {
  size_t h = value_hash(v);
  auto [first, last] = values_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    if (it->second == v) return false;
  }
  values_.emplace(h, v);
  return true;
}

// Null in the upper layer never overwrites, and anything but a pair of objects is replaced whole,
// lists included. The recursive call indexes lower first, which creates a missing key as null:
// {"a":1} with {"a":null,"n":null} gives {"a":1,"n":null}.
void deep_merge_into(json& lower, const json& upper) {
  if (upper.is_null()) return;
  if (!lower.is_object() || !upper.is_object()) {
    lower = upper;
    return;
  }
  for (auto it = upper.begin(); it != upper.end(); ++it) deep_merge_into(lower[it.key()], it.value());
}

json deep_merge_value(json lower, const json& upper) {
  deep_merge_into(lower, upper);
  return lower;
}

// Keeps the lower order and appends what is new. Duplicates already in lower stay, while those in
// upper are dropped: [a,a] with [b,b,a] gives [a,a,b].
json value_list_union(const json& lower, const json& upper) {
  json out = as_list(lower);
  ValueSet seen(out);
  for (const auto& e : as_list(upper)) {
    if (seen.insert(e)) out.push_back(e);
  }
  return out;
}

// An entry without a usable id, meaning a missing, non-string or empty one, yields nullopt.
// Callers then neither match it nor remove it.
std::optional<std::string> entry_id(const json& e, const std::string& id_field) {
  if (!e.is_object()) return std::nullopt;
  auto it = e.find(id_field);
  if (it == e.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace detail

namespace {

using detail::as_list;
using detail::deep_merge_value;
using detail::entry_id;
using detail::get_path;
using detail::value_list_union;

void merge_obj_entry(json& existing, const json& upper, const CollectionSpec& rule) {
  if (!existing.is_object()) {
    existing = upper;
    return;
  }
  for (auto it = upper.begin(); it != upper.end(); ++it) {
    // A replaced field takes the upper value as it is, even null, whereas the deep merge below
    // would ignore a null and combine objects.
    if (rule.replaces(it.key())) {
      existing[it.key()] = it.value();
    } else {
      detail::deep_merge_into(existing[it.key()], it.value());
    }
  }
}

json obj_list_merge(const json& lower, const json& upper, const CollectionSpec& rule) {
  json out = json::array();
  // Maps an id to its position in out. A position stays valid when push_back reallocates the
  // array, which a pointer to the entry would not.
  std::map<std::string, size_t> index;
  auto take = [&](const json& list) {
    for (const auto& e : as_list(list)) {
      auto id = entry_id(e, rule.id_field);
      if (!id) {
        // Without an id there is nothing to match on, so the entry is appended, even if an equal
        // one is already there.
        out.push_back(e);
        continue;
      }
      auto it = index.find(*id);
      if (it != index.end()) {
        merge_obj_entry(out[it->second], e, rule);
      } else {
        index[*id] = out.size();
        out.push_back(e);
      }
    }
  };
  // Both sides pass through the same routine, so two lower entries with one id fold together as
  // well. Lower goes first to fix the order and to let upper values win.
  take(lower);
  take(upper);
  return out;
}

// The merged collection, or null when neither side has the expected kind.
json merge_collection(const CollectionSpec& rule, const json& base, const json& over) {
  switch (rule.kind) {
    case CollKind::Union:
      // One list is enough: the side that is not a list counts as empty. The keyed case works the
      // same way.
      if (base.is_array() || over.is_array()) return value_list_union(base, over);
      return nullptr;
    case CollKind::Keyed:
      if (base.is_array() || over.is_array()) return obj_list_merge(base, over, rule);
      return nullptr;
    case CollKind::Map:
      if (base.is_object() || over.is_object()) {
        return deep_merge_value(base.is_object() ? base : json::object(), over.is_object() ? over : json::object());
      }
      return nullptr;
  }
  return nullptr;
}

std::vector<std::string> string_entries(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : as_list(list)) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Works on the merged collection, so a layer that both defines and removes an entry ends up
// without it.
json remove_from_collection(const CollectionSpec& rule, json v, const json& removed) {
  if (v.is_null() || !removed.is_array() || removed.empty()) return v;
  if (rule.kind == CollKind::Union) {
    // Union elements are compared as whole values, so a marker can remove an object as well as a
    // string. The other kinds are removed by name, and non-string markers are ignored there.
    detail::ValueSet drop(removed);
    json out = json::array();
    for (const auto& e : as_list(v)) {
      if (!drop.contains(e)) out.push_back(e);
    }
    return out;
  }
  auto entries = string_entries(removed);
  if (entries.empty()) return v;
  const std::set<std::string> names(entries.begin(), entries.end());
  auto listed = [&](const std::string& s) { return names.count(s) > 0; };
  if (rule.kind == CollKind::Keyed) {
    json out = json::array();
    for (const auto& e : as_list(v)) {
      auto id = entry_id(e, rule.id_field);
      if (id && listed(*id)) continue;
      out.push_back(e);
    }
    return out;
  }
  if (v.is_object()) {
    for (const auto& n : names) v.erase(n);
  }
  return v;
}

// Unions the lists event by event, so an event the upper layer leaves out keeps its lower entries.
void merge_hooks(json& merged, const json& upper) {
  auto uh = upper.find("hooks");
  if (uh != upper.end() && uh->is_object()) {
    json target = merged.contains("hooks") && merged["hooks"].is_object() ? merged["hooks"] : json::object();
    for (auto it = uh->begin(); it != uh->end(); ++it) {
      json below = target.contains(it.key()) ? target[it.key()] : json();
      target[it.key()] = value_list_union(below, it.value());
    }
    merged["hooks"] = std::move(target);
  }
  // Removal follows the union and drops the whole event, including what this same layer added to
  // it.
  auto ur = upper.find("hooks_removed");
  if (ur != upper.end() && ur->is_array() && merged.contains("hooks") && merged["hooks"].is_object()) {
    for (const auto& ev : string_entries(*ur)) merged["hooks"].erase(ev);
  }
}

bool is_hooks_file(std::string_view file) { return file == "hooks.json"; }

json merge_layer(std::string_view file, json lower, const json& upper) {
  if (!lower.is_object()) lower = json::object();
  if (!upper.is_object()) return lower;
  const auto& rules = detail::collection_rules(file);
  // Copies taken before the plain merge, which overwrites nested lists. With a lower allow of
  // [r1,r2], an upper of [r2,r3] and r1 removed, the plain merge leaves [r2,r3]; the union must
  // start from the saved [r1,r2] to see both sides.
  struct Taken {
    json base, over, removed;
  };
  std::vector<Taken> taken;
  std::vector<std::string> skip;
  for (const auto& r : rules) {
    taken.push_back({get_path(lower, r.path), get_path(upper, r.path), get_path(upper, r.removed_path())});
    // Only a top-level collection can be skipped by key. Skipping "permissions" would also lose
    // its plain neighbours, such as a mode.
    if (r.path.size() == 1) {
      skip.push_back(r.path[0]);
      skip.push_back(r.path[0] + "_removed");
    }
  }
  if (is_hooks_file(file)) {
    skip.push_back("hooks");
    skip.push_back("hooks_removed");
  }
  for (auto it = upper.begin(); it != upper.end(); ++it) {
    if (std::find(skip.begin(), skip.end(), it.key()) != skip.end()) continue;
    detail::deep_merge_into(lower[it.key()], it.value());
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& t = taken[i];
    json v = remove_from_collection(rules[i], merge_collection(rules[i], t.base, t.over), t.removed);
    if (!v.is_null()) {
      detail::set_path(lower, rules[i].path, std::move(v));
    } else if (!t.base.is_null()) {
      // Neither side had the expected kind, so the lower value is put back in case the plain merge
      // replaced it.
      detail::set_path(lower, rules[i].path, t.base);
    }
  }
  if (is_hooks_file(file)) merge_hooks(lower, upper);
  return lower;
}

}  // namespace

// Layers run from lowest to highest. A marker acts on what has been merged up to and including its
// own layer, so a higher layer can add the entry again.
json merge_section(std::string_view file, std::vector<json> layers) {
  json merged;
  // The first layer is merged into an empty object rather than copied, so repeated ids inside a
  // single layer fold too.
  for (auto& l : layers) merged = merge_layer(file, std::move(merged), l);
  if (!merged.is_object()) merged = json::object();
  // Markers beside nested collections came in through the plain merge and must not show in the
  // result.
  for (const auto& r : detail::collection_rules(file)) detail::del_path(merged, r.removed_path());
  if (is_hooks_file(file)) merged.erase("hooks_removed");
  return merged;
}

// The empty name has no rules, so lists are replaced whole.
json merge_generic(std::vector<json> layers) { return merge_section("", std::move(layers)); }

namespace {

// A layer whose collection (or its list of removed entries) is of another
// kind would be dropped by the merge without a word: refused instead, naming
// the file and the key.
Status check_collection_kinds(std::string_view file, const json& doc, const std::string& path) {
  for (const auto& r : detail::collection_rules(file)) {
    // Index 0 is the collection itself and index 1 its marker; the kind test below relies on this
    // order.
    const std::vector<std::string> paths_at[2] = {r.path, r.removed_path()};
    for (int i = 0; i < 2; i++) {
      const auto& at = paths_at[i];
      const json* cur = &doc;
      for (const auto& k : at) {
        if (!cur->is_object()) {
          cur = nullptr;
          break;
        }
        auto it = cur->find(k);
        cur = it == cur->end() ? nullptr : &*it;
        if (!cur) break;
      }
      // An absent path and an explicit null both pass, since neither contributes anything to the
      // merge.
      if (!cur || cur->is_null()) continue;
      // A list of removed entries is a list whatever the collection.
      bool object = r.kind == detail::CollKind::Map && i == 0;
      if (object ? cur->is_object() : cur->is_array()) continue;
      return Error::wrap(str::quote(path),
                         ruvak::json::field_type_error(str::join(at, "."), *cur, object ? "object" : "array"));
    }
  }
  return {};
}

}  // namespace

// Returns null when no layer has content, and an object otherwise, even if the sole layer holds
// null. The optional outputs are cleared first and filled only on success, with paths and
// documents in the same order.
Result<json> load_merged_section(std::string_view file, std::vector<std::string>* layer_paths, const paths::Env& env,
                                 std::vector<json>* layer_docs) {
  if (layer_paths) layer_paths->clear();
  if (layer_docs) layer_docs->clear();
  std::vector<json> layers;
  std::vector<std::string> used;
  for (const auto& p : paths::config_layers(file, env)) {
    auto data = fs::read_config_file(p);
    if (!data.ok()) {
      // A missing layer is normal; any other read error ends the load, so a partial merge is never
      // returned.
      if (data.error().is(ErrorKind::NotFound)) continue;
      return Error::wrap("read " + str::quote(p), data.error());
    }
    if (data->empty()) continue;
    auto doc = ruvak::json::parse(*data);
    if (!doc.ok()) return detail::not_object_error(p, doc.error());
    if (!doc->is_object() && !doc->is_null()) {
      return detail::not_object_error(p, ruvak::json::unmarshal_error(*doc, "an object"));
    }
    RUVAK_TRY(check_collection_kinds(file, *doc, p));
    layers.push_back(std::move(*doc));
    used.push_back(p);
  }
  if (layers.empty()) return json();
  // The documents are copied into the merge only if the caller wants them back afterwards;
  // otherwise they are moved.
  json merged = layer_docs ? merge_section(file, layers) : merge_section(file, std::move(layers));
  if (layer_paths) *layer_paths = std::move(used);
  if (layer_docs) *layer_docs = std::move(layers);
  return merged;
}

// An empty optional means that no layer had content. A merged {} is still written out as text.
Result<std::optional<std::string>> merged_bytes(std::string_view file, const paths::Env& env) {
  std::vector<std::string> used;
  RUVAK_ASSIGN(json merged, load_merged_section(file, &used, env));
  if (merged.is_null() || used.empty()) return std::optional<std::string>();
  return std::optional<std::string>(detail::dump_doc(merged));
}

}  // namespace ruvak::configedit
