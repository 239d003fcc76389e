// User slash commands: named prompt templates kept in user_commands.json in
// the program home, installed from remote registries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::usercommands {

struct Command {
  std::string name;  // without the leading "/", normalised
  std::string description;
  std::string args;  // a hint for the arguments; left out of the file when empty
  std::string prompt;
  bool operator==(const Command&) const = default;
};

// <program home>/user_commands.json.
std::string default_path(const paths::Env& env = {});

// The stored commands, as stored; none when the file is missing or cannot
// be decoded.
std::vector<Command> load(const std::string& path);

// Sorts `commands` by name (stable) and writes {"commands": [...]} with
// two-space indentation, creating the directory when missing.
Status save(const std::string& path, std::vector<Command>& commands);

struct Upserted {
  std::vector<Command> commands;  // as saved, sorted by name
  bool created = false;           // the name was new
  // The path an undecodable file was moved to before it was replaced; ""
  // when there was none.
  std::string kept_aside;
};

// Inserts or replaces `cmd` (already validated) by name; a different, non-empty
// `previous_name` is a rename and drops that name's entries first.
Result<Upserted> upsert(const std::string& path, std::string_view previous_name, Command cmd);

// Trimmed, one leading "/" removed, lower-cased.
std::string norm_name(std::string_view name);

// Normalises the command in place and checks it: "name is required", "name
// %q must be 1-40 chars of letters, digits, '-' or '_'", "name %q is reserved
// by a built-in command", "prompt is required".
Status validate(Command& cmd);

}  // namespace ruvak::usercommands
