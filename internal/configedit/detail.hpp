// Helpers shared by the files of the configuration store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "internal/configedit/configedit.hpp"

namespace ruvak::configedit::detail {

using json = nlohmann::json;

enum class CollKind { Union, Keyed, Map };

// A collection inside a configuration file: a list merged as a union, a list
// of objects identified by `id_field`, or an object whose keys name entries.
struct CollectionSpec {
  std::vector<std::string> path;
  CollKind kind;
  std::string id_field;
  std::vector<std::string> replace_fields;

  // The path of the removal marker: the last key with "_removed" appended.
  std::vector<std::string> removed_path() const;
  bool replaces(const std::string& field) const;
};

// The rules of a file, in table order; empty for files without rules.
const std::vector<CollectionSpec>& collection_rules(std::string_view file);

// The value at a path through objects; null when a key is missing or a step
// is not an object.
json get_path(const json& doc, const std::vector<std::string>& path);
// Sets a value, creating objects on the way and replacing non-objects met.
void set_path(json& doc, const std::vector<std::string>& path, json value);
// Deletes the last key; a missing step ends the walk.
void del_path(json& doc, const std::vector<std::string>& path);

// The id of a keyed entry: its `id_field` member when that is a non-empty
// string; nothing otherwise.
std::optional<std::string> entry_id(const json& e, const std::string& id_field);

// The value as a list; an empty list when it is not one.
json as_list(const json& v);
bool list_contains(const json& list, const json& v);

// Values remembered for deep-equality lookups in about constant time, so
// that unions and removals over long lists stay linear.
class ValueSet {
 public:
  ValueSet() = default;
  // The elements of `list` (nothing when it is not a list).
  explicit ValueSet(const json& list);
  bool contains(const json& v) const;
  // Remembers `v`; false when an equal value is there already.
  bool insert(const json& v);

 private:
  std::unordered_multimap<size_t, json> values_;
};

// `upper` merged into `lower` in place: objects key by key, any other upper
// value (null excepted) replacing the lower one whole.
void deep_merge_into(json& lower, const json& upper);
json deep_merge_value(json lower, const json& upper);
json value_list_union(const json& lower, const json& upper);

// Reads a layer file: nothing when missing or empty; an error naming the file
// when it cannot be read or does not hold a JSON object (null counts as nothing).
Result<std::optional<json>> parse_file_map(const std::string& path);
// "%q is not valid JSON object: <cause>" for a layer file.
Error not_object_error(const std::string& path, const Error& cause);
// The check made before a layer file is replaced: an existing file whose
// content is not empty, null or a JSON object is never overwritten. A file
// that cannot be read passes (it is replaced like an absent one).
Status check_replaceable(const std::string& path);

// Serialised with two-space indentation and one final newline.
std::string dump_doc(const json& v);

using Snapshot = FileSnapshot;
// Error: a file that exists but cannot be read.
Result<Snapshot> take_snapshot(const std::string& file);
// Puts the file back (removes it when it was absent; its directory too when
// the directory was absent and is empty now), without recording.
Status restore_snapshot(const Snapshot& snap);
// restore_snapshot under the locks the store's writes take.
Status restore_unrecorded(const Snapshot& snap);

// The id of the newest entry of the change history (nothing when it is empty
// or off); `on` receives whether the history is on.
std::optional<std::string> history_mark(bool* on = nullptr);
// Drops the entries for any of `paths` recorded after the entry `mark`.
void drop_history_after(const std::optional<std::string>& mark, const std::vector<std::string>& paths);

}  // namespace ruvak::configedit::detail
