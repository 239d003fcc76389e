// Small readers of decoded JSON answers shared by the providers: a value of
// the wrong kind counts as absent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ruvak::llm {

// An endpoint's base URL without the slashes it may end with.
inline std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The value under `key` of an object, or nullptr (also for null values).
inline const nlohmann::json* field(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string field_str(const nlohmann::json& j, std::string_view key) {
  const auto* v = field(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A number as a 32-bit integer (clamped); 0 when absent.
inline int32_t field_i32(const nlohmann::json& j, std::string_view key) {
  const auto* v = field(j, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    int64_t i = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                        : v->get<int64_t>();
    if (i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(i);
  }
  double d = v->get<double>();
  if (!(d < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (!(d > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

}  // namespace ruvak::llm
