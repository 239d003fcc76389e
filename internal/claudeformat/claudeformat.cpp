/*
 * Reads agent, command and MCP server definitions into plain records and writes an agent out as a
 * small directory. The Markdown readers share one path: trim the text, look for the leading "---",
 * cut it with split_front, load the front matter as a YAML map, then pull fields out by key. Field
 * reads are chained through one Status, so the first failure stops the later ones and is wrapped
 * once with the name of the stage. Agents in JSON take a parallel path, and both agent paths
 * finish with a name check and normalize_model.
 */
#include "internal/claudeformat/claudeformat.hpp"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::claudeformat {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;
using nlohmann::ordered_json;

// Both parts are copies, so they do not depend on the text they were cut from.
struct Split {
  std::string front;
  std::string body;
};

// Cuts line ends and nothing else, so blanks inside and before the text survive; a command without
// front matter relies on this.
std::string_view trim_newlines_right(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The front matter and body of a trimmed text that starts with "---".
Split split_front(std::string_view trimmed, bool fall_back_to_last) {
  // The rest still begins with the line end after the opening marker, so an empty front matter
  // closes at once. For "---\nname: a\n---\nHi" the rest is "\nname: a\n---\nHi", the closing
  // marker is found at 8, the front is "\nname: a" and the body "Hi".
  std::string_view rest = trimmed.substr(3);
  size_t end = rest.find("\n---");
  // With the fallback, a closing marker that does not start a line still counts when it ends the
  // text: "---\nname: x ---" gives the front "\nname: x " and no body.
  if (end == std::string_view::npos && fall_back_to_last && str::trim_space(rest).ends_with("---"))
    end = rest.rfind("---");
  // Without a closing marker the whole rest is front matter and the body is empty; this is not an
  // error.
  if (end == std::string_view::npos) return {std::string(rest), ""};
  std::string_view after = rest.substr(end);
  // The ordinary search stops at the line end before the marker, the fallback at the marker
  // itself, so both forms are removed here.
  if (after.starts_with("\n---")) after.remove_prefix(4);
  if (after.starts_with("---")) after.remove_prefix(3);
  while (!after.empty() && (after.front() == '\n' || after.front() == '\r')) after.remove_prefix(1);
  while (!after.empty() && after.back() == '\n') after.remove_suffix(1);
  return {std::string(rest.substr(0, end)), std::string(after)};
}

// An empty document loads as null and becomes an empty map, so later lookups find no keys and
// required fields are reported by the caller. A list or a bare text is an error. yaml-cpp throws
// on bad syntax, which is turned into an Error here.
Result<YAML::Node> load_map(const std::string& text) {
  try {
    YAML::Node n = YAML::Load(text);
    if (n.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!n.IsMap()) return Error("yaml: cannot unmarshal the document into a map");
    return n;
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

// A missing or null key succeeds and leaves out as it was, so the record keeps its default.
// Scalars are taken as text whatever they look like: name: 12 gives "12". A list or map under the
// key is an error.
Status scalar(const YAML::Node& n, const char* key, std::string& out) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return ok_status();
  if (!v.IsScalar()) return Error(fmt::format("yaml: cannot unmarshal {} into a string", key));
  out = v.as<std::string>();
  return ok_status();
}

// Appends to out and stops at the first element that is not a scalar, a null included. Elements
// before it stay in out, so callers must drop the record on an error, as those here do.
Status sequence(const YAML::Node& v, const char* key, std::vector<std::string>& out) {
  for (const auto& item : v) {
    if (!item.IsScalar()) return Error(fmt::format("yaml: cannot unmarshal an element of {} into a string", key));
    out.push_back(item.as<std::string>());
  }
  return ok_status();
}

// A list of texts: a sequence taken as it is; a scalar as `from_scalar` says.
Status list_field(const YAML::Node& n, const char* key, std::vector<std::string>& out, bool comma_split) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return ok_status();
  if (v.IsSequence()) return sequence(v, key, out);
  if (!v.IsScalar()) return Error(fmt::format("yaml: cannot unmarshal {} into a list", key));
  const std::string s = v.as<std::string>();
  // With comma_split "Read, Grep" becomes two entries; without it the same text stays one trimmed
  // entry. A blank text gives no entry either way.
  if (comma_split) {
    out = split_comma_list(s);
  } else {
    const std::string_view t = str::trim_space(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return ok_status();
}

// A key with a null value is kept with an empty text, unlike a missing map, which adds nothing.
// Numbers become text, so {PORT: 80} gives "80".
Status string_map(const YAML::Node& n, const char* key, std::map<std::string, std::string>& out) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return ok_status();
  if (!v.IsMap()) return Error(fmt::format("yaml: cannot unmarshal {} into a map of strings", key));
  for (const auto& kv : v) {
    if (!kv.second.IsScalar() && !kv.second.IsNull())
      return Error(fmt::format("yaml: cannot unmarshal a value of {} into a string", key));
    out[kv.first.as<std::string>()] = kv.second.IsNull() ? "" : kv.second.as<std::string>();
  }
  return ok_status();
}

Result<AgentDef> agent_from_yaml(const std::string& front, const std::string& body) {
  auto n = load_map(front);
  if (!n.ok()) return Error::wrap("parse frontmatter", n.error());
  AgentDef d;
  // Read into a local first, because the record holds the model after normalize_model and not the
  // text as written.
  std::string model;
  Status s = scalar(*n, "name", d.name);
  if (s.ok()) s = scalar(*n, "description", d.description);
  if (s.ok()) s = list_field(*n, "tools", d.tools, true);
  if (s.ok()) s = scalar(*n, "model", model);
  if (s.ok()) s = list_field(*n, "skills", d.skills, false);
  if (s.ok()) s = list_field(*n, "mcpServers", d.mcp_servers, false);
  if (!s.ok()) return Error::wrap("parse frontmatter", s.error());
  // A missing, null or empty name all arrive here as an empty string and get the same error.
  if (d.name.empty()) return Error("frontmatter missing required 'name' field");
  d.model = normalize_model(model);
  d.instruction = body;
  return d;
}

// JSON lists: a string is one element (or split at commas); anything else
// must be a list of strings.
Status json_list(const json& obj, const char* key, std::vector<std::string>& out, bool comma_split) {
  const json* v = rj::find_field(obj, key);
  if (!v || v->is_null()) return ok_status();
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    // Follows list_field, so a text under tools, skills or mcpServers gives the same list from
    // JSON as from YAML.
    if (comma_split) {
      out = split_comma_list(s);
    } else if (!str::trim_space(s).empty()) {
      out.emplace_back(str::trim_space(s));
    }
    return ok_status();
  }
  return rj::read_field(obj, key, out);
}

// The name inside the object wins over fallback_name, which is the key the object was stored
// under. An object with neither is refused, which happens under the key "". The instruction comes
// from "prompt", as JSON has no body.
Result<AgentDef> parse_json_object(const std::string& fallback_name, const json& obj) {
  if (!obj.is_object())
    return Error::wrap("decode agent object", rj::unmarshal_error(obj, "claudeformat.jsonAgentObject"));
  AgentDef d;
  std::string model;
  Status s = rj::read_field(obj, "name", d.name);
  if (s.ok()) s = rj::read_field(obj, "description", d.description);
  if (s.ok()) s = rj::read_field(obj, "prompt", d.instruction);
  if (s.ok()) s = json_list(obj, "tools", d.tools, true);
  if (s.ok()) s = rj::read_field(obj, "model", model);
  if (s.ok()) s = json_list(obj, "skills", d.skills, false);
  if (s.ok()) s = json_list(obj, "mcpServers", d.mcp_servers, false);
  if (!s.ok()) return Error::wrap("decode agent object", s.error());
  if (d.name.empty()) d.name = fallback_name;
  if (d.name.empty()) return Error("agent object missing name");
  d.model = normalize_model(model);
  return d;
}

}  // namespace

// Trims the pieces and drops blank ones, keeping order and duplicates: " a, ,b,,c " gives a, b, c.
std::vector<std::string> split_comma_list(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& piece : str::split(s, ",")) {
    const std::string_view t = str::trim_space(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Matching uses a trimmed, lower-cased copy, so " Sonnet " is found. A name that is not in the
// table is returned exactly as given, its case and outer blanks included.
std::string normalize_model(std::string_view model) {
  const std::string m = str::to_lower(str::trim_space(model));
  if (m == "opus") return "claude-opus-4-7";
  if (m == "sonnet") return "claude-sonnet-4-6";
  if (m == "haiku") return "claude-haiku-4-5-20251001";
  if (m == "inherit" || m.empty()) return "";
  return std::string(model);
}

// Trimming first allows blank lines before the opening marker. It also removes the blanks after
// the last word of the body, before the split is made.
Result<AgentDef> parse_markdown(std::string_view data) {
  const std::string_view t = str::trim_space(data);
  if (!t.starts_with("---")) return Error("not a Claude Code markdown agent: missing frontmatter delimiter");
  Split sp = split_front(t, true);
  return agent_from_yaml(sp.front, sp.body);
}

Result<std::vector<AgentDef>> parse_json(std::string_view data) {
  auto j = rj::parse(data);
  if (!j.ok()) return Error::wrap("parse JSON", j.error());
  if (!j->is_object()) return Error::wrap("parse JSON", rj::unmarshal_error(*j, "map[string]json.RawMessage"));
  // A non-empty string under "name" marks a single agent. Otherwise the members are agents by key,
  // so {"name": {"prompt": "P"}} defines one agent called name.
  if (const json* name = rj::find_field(*j, "name"); name && name->is_string() && !name->get<std::string>().empty()) {
    auto d = parse_json_object(name->get<std::string>(), *j);
    if (!d.ok()) return d.error();
    return std::vector<AgentDef>{std::move(*d)};
  }
  if (j->empty()) return Error("JSON contained no agent definitions");
  std::vector<AgentDef> out;
  for (const auto& [key, value] : j->items()) {
    auto d = parse_json_object(key, value);
    // One bad agent fails the whole call; its key is quoted in the message so it can be found
    // among many.
    if (!d.ok()) return Error::wrap(fmt::format("agent {}", str::quote(key)), d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<std::vector<AgentDef>> parse(std::string_view data) {
  const std::string_view t = str::trim_space(data);
  if (t.empty()) return Error("empty content");
  // A list is sent to the JSON reader as well, although that accepts objects alone, so the error
  // speaks of JSON and not of missing front matter.
  if (t.front() == '{' || t.front() == '[') return parse_json(data);
  auto d = parse_markdown(data);
  if (!d.ok()) return d.error();
  return std::vector<AgentDef>{std::move(*d)};
}

// Front matter is optional for a command. Without it the prompt is taken from the untrimmed data,
// so the indentation of its first line is kept.
Result<CommandDef> parse_command_markdown(std::string_view data) {
  CommandDef c;
  const std::string_view t = str::trim_space(data);
  if (!t.starts_with("---")) {
    c.prompt = std::string(trim_newlines_right(data));
    return c;
  }
  // No fallback here: a "---" at the end of a line of front matter stays part of that value.
  Split sp = split_front(t, false);
  auto n = load_map(sp.front);
  if (!n.ok()) return Error::wrap("parse frontmatter", n.error());
  Status s = scalar(*n, "name", c.name);
  if (s.ok()) s = scalar(*n, "description", c.description);
  if (s.ok()) {
    // A list of texts joins with one blank; another node kind is empty.
    const YAML::Node hint = (*n)["argument-hint"];
    // An unquoted hint such as [env, tag] is a list to YAML, not a text; joined, it becomes "env
    // tag".
    if (hint && hint.IsSequence()) {
      std::vector<std::string> parts;
      for (const auto& h : hint)
        if (h.IsScalar()) parts.push_back(h.as<std::string>());
      c.argument_hint = str::join(parts, " ");
    } else if (hint && hint.IsScalar()) {
      c.argument_hint = hint.as<std::string>();
    }
  }
  if (!s.ok()) return Error::wrap("parse frontmatter", s.error());
  c.name = std::string(str::trim_space(c.name));
  c.description = std::string(str::trim_space(c.description));
  c.argument_hint = std::string(str::trim_space(c.argument_hint));
  c.prompt = sp.body;
  return c;
}

Result<MCPDef> parse_mcp_markdown(std::string_view data) {
  const std::string_view t = str::trim_space(data);
  if (!t.starts_with("---")) return Error("not an mcp.md: missing frontmatter delimiter");
  Split sp = split_front(t, true);
  auto n = load_map(sp.front);
  if (!n.ok()) return Error::wrap("parse mcp.md frontmatter", n.error());
  MCPDef d;
  Status s = scalar(*n, "name", d.name);
  // The pointers lead into d, so the loop fills the record directly. The check of s keeps the
  // first error from being overwritten by a later key.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"description", &d.description},
                            {"command", &d.command},
                            {"type", &d.type},
                            {"url", &d.url}})
    if (s.ok()) s = scalar(*n, key, *field);
  if (s.ok()) {
    // Stricter than skills below: a single text under args is an error, not a list of one.
    const YAML::Node a = (*n)["args"];
    if (a && !a.IsNull())
      s = a.IsSequence() ? sequence(a, "args", d.args) : Error("yaml: cannot unmarshal args into a list");
  }
  if (s.ok()) s = string_map(*n, "env", d.env);
  if (s.ok()) s = string_map(*n, "headers", d.headers);
  if (s.ok()) s = list_field(*n, "skills", d.skills, false);
  if (s.ok()) {
    const YAML::Node in = (*n)["inputs"];
    if (in && !in.IsNull()) {
      if (!in.IsSequence()) s = Error("yaml: cannot unmarshal inputs into a list");
      for (size_t i = 0; s.ok() && in.IsSequence() && i < in.size(); ++i) {
        const YAML::Node e = in[i];
        if (!e.IsMap()) {
          s = Error("yaml: cannot unmarshal an input into an object");
          break;
        }
        MCPInput x;
        s = scalar(e, "id", x.id);
        if (s.ok()) s = scalar(e, "type", x.type);
        if (s.ok()) s = scalar(e, "description", x.description);
        if (s.ok()) s = scalar(e, "default", x.default_value);
        // A password that is null, a list or a map is passed over and stays false; a scalar that
        // does not read as a boolean is an error.
        if (s.ok() && e["password"] && e["password"].IsScalar()) {
          try {
            x.password = e["password"].as<bool>();
          } catch (const YAML::Exception&) {
            s = Error("yaml: cannot unmarshal password into a boolean");
          }
        }
        if (s.ok() && e["options"] && !e["options"].IsNull())
          s = e["options"].IsSequence() ? sequence(e["options"], "options", x.options)
                                        : Error("yaml: cannot unmarshal options into a list");
        // Also reached after a failed field, which does no harm: the loop then ends and the error
        // return drops the whole record.
        d.inputs.push_back(std::move(x));
      }
    }
  }
  if (!s.ok()) return Error::wrap("parse mcp.md frontmatter", s.error());
  if (d.name.empty()) return Error("mcp.md missing required 'name' field");
  d.body = sp.body;
  return d;
}

// ordered_json keeps the order of insertion, which fixes the order of keys in the file. Empty
// fields are left out, except the name. The servers are written under mcp_servers, while the
// readers look for mcpServers. The instruction is not part of this text; install_agent stores it
// in its own file.
std::string agent_entry_json(const AgentDef& def) {
  ordered_json j = ordered_json::object();
  j["name"] = def.name;
  if (!def.description.empty()) j["description"] = def.description;
  if (!def.tools.empty()) j["tools"] = def.tools;
  if (!def.model.empty()) j["model"] = def.model;
  if (!def.skills.empty()) j["skills"] = def.skills;
  if (!def.mcp_servers.empty()) j["mcp_servers"] = def.mcp_servers;
  return rj::dump(j, 2) + "\n";
}

Status install_agent(const AgentDef& def, const std::string& agents_dir) {
  if (def.name.empty()) return Error("agent name is empty");
  // The name becomes one directory below agents_dir. A separator, "." or ".." would make the path
  // point somewhere else, so these are refused before anything is created.
  if (def.name.find('/') != std::string::npos || def.name.find('\\') != std::string::npos || def.name == "." ||
      def.name == "..")
    return Error(fmt::format("agent name {} is not a single path element", str::quote(def.name)));
  const std::string dir = path::join({agents_dir, def.name});
  if (auto s = fs::mkdir_all(dir, 0755); !s.ok()) return Error::wrap("mkdir " + dir, s.error());
  if (auto s = fs::write_file(path::join({dir, "agent.json"}), agent_entry_json(def), 0644); !s.ok())
    return Error::wrap("write agent.json", s.error());
  if (!def.instruction.empty())
    if (auto s = fs::write_file(path::join({dir, "instruction.md"}), def.instruction, 0644); !s.ok())
      return Error::wrap("write instruction.md", s.error());
  return ok_status();
}

}  // namespace ruvak::claudeformat
