#include "agent/tool_outcome.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ruvak::agent {

namespace {

// Every prefix with which a result tells the model that the call failed.
constexpr std::array<std::string_view, 4> kFailurePrefixes = {"Error", "[DENIED]", "[REJECTED BY USER]",
                                                              "[BLOCKED BY HOOK]"};

// The members of a result object that hold its text.
constexpr std::array<const char*, 4> kTextMembers = {"output", "result", "content", "error"};

bool text_failed(std::string_view text) {
  for (auto p : kFailurePrefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool tool_result_failed(const nlohmann::json& result, bool cancelled) {
  if (cancelled) return true;
  if (result.is_string()) return text_failed(result.get_ref<const std::string&>());
  if (!result.is_object()) return false;
  if (auto it = result.find("error"); it != result.end()) {
    const auto& e = *it;
    if (e.is_string() ? !e.get_ref<const std::string&>().empty() : e.is_boolean() ? e.get<bool>() : !e.is_null())
      return true;
  }
  if (auto it = result.find("cancelled"); it != result.end() && it->is_boolean() && it->get<bool>()) return true;
  for (const char* key : kTextMembers) {
    auto it = result.find(key);
    if (it != result.end() && it->is_string() && text_failed(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

}  // namespace ruvak::agent
