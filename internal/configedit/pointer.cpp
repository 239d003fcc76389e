/*
 * Edits a JSON document at a path given as text. parse_pointer turns the text into segments, and
 * set_rec or remove_rec walks them recursively, one level per segment. Each level takes its node
 * by value, changes the child on the path and returns the rebuilt node. An error at any depth
 * therefore drops the partial work, and the caller's document stays as it was.
 */
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"

namespace ruvak::configedit {

using detail::json;

// A dot separates only when the text holds no slash: "a.b" gives a and b, while "a.b/c" gives
// "a.b" and c. One leading slash is optional, so "/a/b" and "a/b" mean the same. Blank text gives
// no segments, which stands for the whole document.
std::vector<std::string> parse_pointer(std::string_view text) {
  std::string t(str::trim_space(text));
  if (t.empty()) return {};
  if (t.find('/') == std::string::npos && t.find('.') != std::string::npos) return str::split(t, ".");
  if (t[0] == '/') t.erase(0, 1);
  std::vector<std::string> out;
  // "~1" has to be replaced before "~0". The segment "~01" then ends as the literal "~1"; in the
  // other order it would first become "~1" and then "/".
  for (auto& seg : str::split(t, "/")) out.push_back(str::replace_all(str::replace_all(seg, "~1", "/"), "~0", "~"));
  return out;
}

namespace {

// The name of a value's kind in "cannot descend into" messages.
const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    default: return "<nil>";
  }
}

Error descend_error(const json& v, const std::string& seg) {
  return Error(fmt::format("cannot descend into {} at {}", type_name(v), str::quote(seg)), ErrorKind::Invalid);
}

// The element index named by seg, or an error.
Result<size_t> array_index(const std::string& seg, size_t len) {
  // Eighteen digits fit in 64 bits, so stoull below cannot throw for a number out of range.
  // Leading zeros pass: "01" names element 1.
  bool digits = !seg.empty() && seg.size() <= 18 && seg.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    size_t i = std::stoull(seg);
    if (i < len) return i;
  }
  return Error(fmt::format("invalid array index {} (len {})", str::quote(seg), len), ErrorKind::Invalid);
}

// Builds what is absent on the way down: a missing key is passed on as null, and null becomes a
// container. Setting "a/-" to 1 on null gives {"a":[1]}. A string, number or bool in the middle of
// the path is an error and is not replaced.
Result<json> set_rec(json node, const std::vector<std::string>& segs, size_t i, const json& value) {
  if (i == segs.size()) return value;
  const std::string& seg = segs[i];
  if (node.is_object()) {
    auto it = node.find(seg);
    RUVAK_ASSIGN(json v, set_rec(it == node.end() ? json() : *it, segs, i + 1, value));
    node[seg] = std::move(v);
    return node;
  }
  if (node.is_array()) {
    if (seg == "-") {
      RUVAK_ASSIGN(json v, set_rec(json(), segs, i + 1, value));
      node.push_back(std::move(v));
      return node;
    }
    RUVAK_ASSIGN(size_t idx, array_index(seg, node.size()));
    RUVAK_ASSIGN(json v, set_rec(node[idx], segs, i + 1, value));
    node[idx] = std::move(v);
    return node;
  }
  if (node.is_null()) {
    RUVAK_ASSIGN(json v, set_rec(json(), segs, i + 1, value));
    // Only "-" turns a null into an array. A digit segment makes an object, so "0" on null gives
    // {"0": value}.
    if (seg == "-") return json::array({std::move(v)});
    json obj = json::object();
    obj[seg] = std::move(v);
    return obj;
  }
  return descend_error(node, seg);
}

// Reads segs[i] without a bounds check, so the caller must pass at least one segment. Nothing is
// created here: an absent key is NotFound, and "-" fails as an array index.
Result<json> remove_rec(json node, const std::vector<std::string>& segs, size_t i) {
  const std::string& seg = segs[i];
  const bool last = i + 1 == segs.size();
  if (node.is_object()) {
    auto it = node.find(seg);
    if (it == node.end()) {
      if (last) return Error(fmt::format("key {} not found", str::quote(seg)), ErrorKind::NotFound);
      return Error(fmt::format("path segment {} not found", str::quote(seg)), ErrorKind::NotFound);
    }
    if (last) {
      node.erase(it);
    } else {
      RUVAK_ASSIGN(json v, remove_rec(*it, segs, i + 1));
      node[seg] = std::move(v);
    }
    return node;
  }
  if (node.is_array()) {
    RUVAK_ASSIGN(size_t idx, array_index(seg, node.size()));
    if (last) {
      node.erase(node.begin() + static_cast<std::ptrdiff_t>(idx));
    } else {
      RUVAK_ASSIGN(json v, remove_rec(node[idx], segs, i + 1));
      node[idx] = std::move(v);
    }
    return node;
  }
  return descend_error(node, seg);
}

}  // namespace

Result<json> set_by_pointer(const json& doc, std::string_view pointer, const json& value) {
  // An empty pointer makes set_rec return `value` at once, so it replaces the whole document.
  return set_rec(doc, parse_pointer(pointer), 0, value);
}

Result<json> remove_by_pointer(const json& doc, std::string_view pointer) {
  auto segs = parse_pointer(pointer);
  if (segs.empty()) return Error("refusing to remove the whole document (empty path)", ErrorKind::Invalid);
  return remove_rec(doc, segs, 0);
}

}  // namespace ruvak::configedit
