/*
 * Converts an agent's record between JSON and AgentEntry. Decoding starts from a default entry and
 * reads one field after another, stopping at the first error. Encoding writes the fields in a
 * fixed order and keeps "not set" apart from "set to empty" where the type can tell them apart. A
 * new field needs a line in both directions, or it is lost when an entry is read and written back.
 */
#include "internal/configedit/agent_entry.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace ruvak::configedit {

namespace {

// Missing and null both leave `out` as it is, while [] sets it to an empty list. The list is read
// into a local first, so a failed read does not leave `out` half filled.
Status read_optional_list(const nlohmann::json& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return {};
  std::vector<std::string> list;
  RUVAK_TRY(ruvak::json::read_field(obj, key, list));
  out = std::move(list);
  return {};
}

// An unset list becomes null and an empty one [], which read_optional_list turns back into the
// same two states.
nlohmann::ordered_json list_or_null(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return *v;
}

// Tests whether a value is there, not what it is: false is written as false, and only an unset one
// as null.
nlohmann::ordered_json bool_or_null(const std::optional<bool>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

Result<AgentEntry> decode_agent_entry(const nlohmann::json& obj) {
  AgentEntry e;
  // A null document counts as an entry with nothing set; other values that are not objects are
  // errors.
  if (obj.is_null()) return e;
  if (!obj.is_object()) {
    return ruvak::json::unmarshal_error(obj, "an agent entry");
  }
  RUVAK_TRY(ruvak::json::read_field(obj, "name", e.name));
  RUVAK_TRY(ruvak::json::read_field(obj, "model_ref", e.model_ref));
  RUVAK_TRY(ruvak::json::read_field(obj, "description", e.description));
  RUVAK_TRY(ruvak::json::read_field(obj, "instruction", e.instruction));
  RUVAK_TRY(ruvak::json::read_field(obj, "enabled", e.enabled));
  RUVAK_TRY(ruvak::json::read_field(obj, "leader", e.leader));
  RUVAK_TRY(ruvak::json::read_field(obj, "builtin", e.builtin));
  RUVAK_TRY(ruvak::json::read_field(obj, "allow_file_attachments", e.allow_file_attachments));
  RUVAK_TRY(read_optional_list(obj, "tools", e.tools));
  RUVAK_TRY(read_optional_list(obj, "skills", e.skills));
  RUVAK_TRY(ruvak::json::read_field(obj, "softskills_dir", e.softskills_dir));
  RUVAK_TRY(ruvak::json::read_field(obj, "mcp_config_path", e.mcp_config_path));
  RUVAK_TRY(read_optional_list(obj, "mcp_servers", e.mcp_servers));
  RUVAK_TRY(ruvak::json::read_field(obj, "a2a_agents", e.a2a_agents));
  RUVAK_TRY(ruvak::json::read_field(obj, "permissions_config_path", e.permissions_config_path));
  RUVAK_TRY(ruvak::json::read_field(obj, "max_instances", e.max_instances));
  RUVAK_TRY(ruvak::json::read_field(obj, "max_tool_calls", e.max_tool_calls));
  RUVAK_TRY(ruvak::json::read_field(obj, "resumable_sessions", e.resumable_sessions));
  RUVAK_TRY(ruvak::json::read_field(obj, "subagents", e.subagents));
  return e;
}

nlohmann::ordered_json encode_agent_entry(const AgentEntry& e) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // keys in the output. Moving a line changes the written text.
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["model_ref"] = e.model_ref;
  j["description"] = e.description;
  j["instruction"] = e.instruction;
  j["enabled"] = bool_or_null(e.enabled);
  j["leader"] = bool_or_null(e.leader);
  j["builtin"] = bool_or_null(e.builtin);
  j["allow_file_attachments"] = bool_or_null(e.allow_file_attachments);
  j["tools"] = list_or_null(e.tools);
  j["skills"] = list_or_null(e.skills);
  j["softskills_dir"] = e.softskills_dir;
  j["mcp_config_path"] = e.mcp_config_path;
  j["mcp_servers"] = list_or_null(e.mcp_servers);
  if (!e.a2a_agents.empty()) j["a2a_agents"] = e.a2a_agents;
  j["permissions_config_path"] = e.permissions_config_path;
  // Zero is also the default in AgentEntry, so a key left out here decodes to the same value.
  if (e.max_instances != 0) j["max_instances"] = e.max_instances;
  if (e.max_tool_calls != 0) j["max_tool_calls"] = e.max_tool_calls;
  // Unlike the booleans above, an unset value gets no key rather than null. A set false is still
  // written.
  if (e.resumable_sessions) j["resumable_sessions"] = *e.resumable_sessions;
  if (!e.subagents.empty()) j["subagents"] = e.subagents;
  return j;
}

}  // namespace ruvak::configedit
