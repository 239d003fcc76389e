/*
 * Reads JSON printed by a command in two passes: a plain scan refuses text nested too deep, then
 * the parsed tree has its integers turned into doubles.
 */
#include "internal/filters/json_input.hpp"

#include "base/json.hpp"

namespace ruvak::filters {

namespace {

// The deepest nesting of lists and objects, outside strings.
int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void to_doubles(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) to_doubles(e);
  }
}

}  // namespace

Result<nlohmann::json> parse_output_json(std::string_view text) {
  // Also bounds the recursion in to_doubles: 256 nested lists get past this check, 257 do not.
  if (nesting(text) > kMaxOutputJsonDepth)
    return Error("invalid JSON: nesting deeper than " + std::to_string(kMaxOutputJsonDepth), ErrorKind::Invalid);
  RUVAK_ASSIGN(nlohmann::json v, ruvak::json::parse(text));
  to_doubles(v);
  return v;
}

}  // namespace ruvak::filters
