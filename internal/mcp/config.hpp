// mcp_config.json: the MCP servers the agents may mount and the inputs whose
// values the user supplies on demand.
//
//   {"servers": {"github": {"command": "github-mcp", "args": ["stdio"],
//                           "env": {"TOKEN": "${input:gh_token}"},
//                           "requires": [{"command": "github-mcp", "install": "..."}]},
//                "search": {"type": "http", "url": "https://...", "headers": {...}}},
//    "inputs": [{"id": "gh_token", "type": "promptString", "password": true}]}
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "internal/deps/deps.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::mcp {

// One server. Every key is written only when not empty; `name` is the key
// of the servers map and is never written.
struct Server {
  std::string name;
  std::string type;  // "http" (any case, blanks around) selects HTTP; anything else the child process
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<deps::Requirement> requires_commands;  // "requires"
  // Set by the loaders, never read from or written to a file: the entry is
  // the project's own, admitted by its trust gate (what the user said yes to
  // runs where the project is); every other entry is the user's or the
  // system's.
  bool from_project = false;

  // "http" or "stdio".
  std::string transport_kind() const;
};

// A value the user supplies when a server that uses it first connects.
struct Input {
  std::string id;
  std::string type;
  std::string description;
  bool password = false;
  std::vector<std::string> options;
  std::string default_value;  // "default"

  // "pickString" or "promptString".
  std::string kind() const;
};

struct Config {
  std::map<std::string, Server> servers;
  std::vector<Input> inputs;

  // Every server with its name, in byte order of the name.
  std::vector<Server> server_list() const;
};

void to_json(nlohmann::json& j, const Server& s);
void to_json(nlohmann::json& j, const Input& in);
void to_json(nlohmann::json& j, const Config& c);
Result<Input> decode_input(const nlohmann::json& j);
Result<Config> decode_config(const nlohmann::json& j);
// One server record; `name` is set from the argument.
Result<Server> decode_server(const std::string& name, const nlohmann::json& j);

// Whether what a project's own configuration file adds or changes may start
// or be connected to: the file and one description per item held back. An
// empty gate admits nothing.
using ProjectGate = std::function<bool(const std::string& file, const std::vector<std::string>& held)>;

// One file; a file that does not exist is an empty configuration.
Result<Config> load(const std::string& path);
// The same for a file of the project: every server it names is held back
// unless the gate admits them all (then each is from_project).
Result<Config> load_project_file(const std::string& path, const ProjectGate& gate);
// The merge of every configuration layer's mcp_config.json, each server
// keeping only the headers of a layer that set its url (read_layered_document).
Result<Config> load_merged(const paths::Env& env = {});
// The same, with what the project-local layer adds or changes admitted by
// `gate` (read_layered_document); what it admitted is from_project.
Result<Config> load_merged(const paths::Env& env, const ProjectGate& gate);

// ---------------------------------------------------------------------------
// a2a_config.json has this file's shape: named entries under one key beside
// the "inputs" list. Both read and write that shape with these.

// An object of strings (an entry's "env" or "headers"); a missing field or a
// null leaves `out` untouched. Errors name the field, or the field and the
// entry's key ("headers.X").
Status read_string_map(const nlohmann::json& obj, std::string_view key, std::map<std::string, std::string>& out);

// The entries under `entries_key`, each handed to `decode_entry` with its
// name, then the "inputs". `target` names the document in the error of a
// value that is no object ("mcp.Config").
using EntryDecoder = std::function<Status(const std::string& name, const nlohmann::json& value)>;
Status decode_document(const nlohmann::json& j, std::string_view target, std::string_view entries_key,
                       const EntryDecoder& decode_entry, std::vector<Input>& inputs);
// The document: `entries` under `entries_key`, then the inputs when there are any.
void put_document(nlohmann::json& j, std::string_view entries_key, nlohmann::json entries,
                  const std::vector<Input>& inputs);

// The document of one file, an empty object when the file does not exist.
Result<nlohmann::json> read_document(const std::string& path);
// The merge of every configuration layer's `file`; an empty object when no
// layer has content.
Result<nlohmann::json> read_merged_document(std::string_view file, const paths::Env& env);

// The merge of every configuration layer's `file` whose entries under
// `entries_key` are servers or agents with a "url" and "headers":
// - a header reaches an entry's url only when a layer that set that very url
//   (for that entry) also set the header with that value; so a layer that
//   changes the url of another layer's entry sends none of that layer's
//   headers to it;
// - with `gate` given, entries that the project-local layer adds or changes
//   (compared with the merge of the other layers) are put to the gate, each
//   described as "<kind> "<name>": <command and arguments, or url>"; when it
//   refuses, they are as the other layers have them (or absent), and the
//   "inputs" are the other layers' too. What the project-local layer removes
//   stays removed.
// An empty object when no layer has content. With `from_project` given, the
// names of the entries that are the project-local layer's additions or
// changes and that the gate admitted are put there.
Result<nlohmann::json> read_layered_document(std::string_view file, std::string_view entries_key, std::string_view kind,
                                             const paths::Env& env, const ProjectGate* gate,
                                             std::vector<std::string>* from_project = nullptr);

// Every entry with its name set from its key, in byte order of the name.
template <class Entry>
std::vector<Entry> named_entries(const std::map<std::string, Entry>& entries) {
  std::vector<Entry> out;
  for (const auto& [name, e] : entries) {
    out.push_back(e);
    out.back().name = name;
  }
  return out;
}

// The identity of a server's transport (lower-case hex SHA-256 of the kind,
// the endpoint or program with its arguments, and the headers or variables
// in name order); the server's name, type wording and requirements do not
// enter it, and placeholders enter it unexpanded.
std::string transport_key(const Server& s);

// The instruction section that steers a model to the mounted servers'
// tools; "" for no names.
std::string build_loader_protocol(const std::vector<std::string>& names);

}  // namespace ruvak::mcp
