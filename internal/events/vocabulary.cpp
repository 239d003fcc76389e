/*
 * Converts time spans and points in time to payload values and reads values back leniently,
 * answering a missing key or wrong kind with an empty result instead of an exception.
 */
#include "internal/events/vocabulary.hpp"

#include <nlohmann/json.hpp>

namespace ruvak::events {

nlohmann::json duration_value(Duration d) { return static_cast<int64_t>(d.count()); }

std::optional<Duration> duration_of(const Payload& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // A floating-point number is refused too, so 1.5 gives nothing rather than a truncated 1.
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  return Duration(it->get<int64_t>());
}

nlohmann::json time_value(TimePoint t) { return format_rfc3339(t, /*fraction=*/true); }

const std::string* string_at(const Payload& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  // Points into the payload, so it is valid only while that value exists unchanged;
  // string_or_empty copies instead.
  return &it->get_ref<const std::string&>();
}

std::string string_or_empty(const Payload& payload, std::string_view key) {
  const std::string* s = string_at(payload, key);
  return s ? *s : std::string();
}

}  // namespace ruvak::events
