/*
 * Keeps named prompt templates in one JSON file, which is read and rewritten as a whole. load and
 * upsert share decode but part ways on a file it rejects: load reports it and returns nothing,
 * while upsert moves it aside before writing a new one. Names are compared through norm_name, so
 * case, outer blanks and one leading slash make no difference. upsert does not check the command
 * itself; validate has to run first.
 */
#include "internal/usercommands/usercommands.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/config_files.hpp"

namespace ruvak::usercommands {

namespace {

// Names the built-in slash commands use.
constexpr std::array<std::string_view, 14> kReserved = {"help",  "compress",  "create-skill", "update-skill", "status",
                                                        "learn", "learn-now", "init",         "fork",         "spawn",
                                                        "loop",  "schedule",  "goal",         "rollback"};

// All or nothing: one field of the wrong type rejects the whole file, so upsert never writes back
// a list with entries silently missing. A missing or null "commands" is a valid empty list.
Result<std::vector<Command>> decode(std::string_view text) {
  RUVAK_ASSIGN(nlohmann::json root, ruvak::json::parse(text));
  if (!root.is_object()) return ruvak::json::unmarshal_error(root, "usercommands.File");
  std::vector<Command> out;
  const auto* list = ruvak::json::find_field(root, "commands");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return ruvak::json::field_type_error("commands", *list, "[]usercommands.Command");
  for (const auto& j : *list) {
    Command c;
    // A null entry counts as a command with all fields empty, not as an error.
    if (j.is_null()) {
      out.push_back(c);
      continue;
    }
    if (!j.is_object()) return ruvak::json::unmarshal_error(j, "usercommands.Command");
    RUVAK_TRY(ruvak::json::read_field(j, "name", c.name));
    RUVAK_TRY(ruvak::json::read_field(j, "description", c.description));
    RUVAK_TRY(ruvak::json::read_field(j, "args", c.args));
    RUVAK_TRY(ruvak::json::read_field(j, "prompt", c.prompt));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string default_path(const paths::Env& env) {
  return path::join({paths::config_write_dir(env), "user_commands.json"});
}

std::vector<Command> load(const std::string& path) {
  auto text = fs::read_config_file(path);
  if (!text.ok()) {
    // A missing file is the normal state before the first save and is not reported.
    if (!text.error().is(ErrorKind::NotFound)) paths::report_damaged_config(path, text.error());
    return {};
  }
  auto cmds = decode(*text);
  if (!cmds.ok()) {
    paths::report_damaged_config(path, cmds.error());
    return {};
  }
  // Reached only after a full decode, so a damaged file is never reported as loaded.
  paths::report_config_loaded(path);
  return std::move(cmds).value();
}

Status save(const std::string& path, std::vector<Command>& commands) {
  // Compares the names as stored, byte by byte, so an upper-case "Zeta" would come before "alpha".
  // The caller's vector is reordered, which upsert relies on for the list it returns.
  std::stable_sort(commands.begin(), commands.end(),
                   [](const Command& a, const Command& b) { return a.name < b.name; });
  // Made an array from the start, so that an empty list is written as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : commands) {
    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["description"] = c.description;
    if (!c.args.empty()) j["args"] = c.args;
    j["prompt"] = c.prompt;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json root;
  root["commands"] = std::move(list);
  // Has to come before the write, since the directory may not exist yet on the first save.
  RUVAK_TRY(fs::mkdir_all(path::dir(path)));
  return fs::write_file(path, ruvak::json::dump(root, 2), 0644);
}

Result<Upserted> upsert(const std::string& path, std::string_view previous_name, Command cmd) {
  Upserted out;
  std::vector<Command> list;
  // A readable file is decoded or set aside, one that exists but cannot be read stops the call,
  // and a missing one leaves the list empty.
  if (auto text = fs::read_config_file(path); text.ok()) {
    auto decoded = decode(*text);
    if (decoded.ok()) {
      list = std::move(decoded).value();
    } else {
      // Its commands cannot be read back: keep the file instead of writing
      // a list without them over it.
      out.kept_aside = fmt::format("{}.unreadable-{}", path, format_stamp(now()));
      // If the move fails, the call ends before anything is written and the old file stays where
      // it is.
      if (std::rename(path.c_str(), out.kept_aside.c_str()) != 0) {
        return Error::wrap(fmt::format("user commands: {} cannot be read and cannot be moved aside", path),
                           Error::from_errno("rename", errno));
      }
      // The move was made with std::rename and not through fs, so fs is told of it here.
      fs::note_change();
      const std::string told =
          fmt::format("user commands: {} could not be read ({}); it was set aside as {} and a new list begun", path,
                      decoded.error().message(), out.kept_aside);
      // The text holds a path and an error message, so it goes in as an argument; braces in it
      // would otherwise be taken for format fields.
      log::printf("{}", told);
      std::fprintf(stderr, "%s\n", str::visible(told).c_str());
    }
  } else if (fs::exists(path)) {
    return Error::wrap("user commands", text.error());
  }
  cmd.name = norm_name(cmd.name);
  std::string prev = norm_name(previous_name);
  // Compared after normalising: "Zeta" to "zeta" is no rename. This runs before the lookup, so
  // renaming onto an existing name leaves just the target's entry, overwritten.
  if (!prev.empty() && prev != cmd.name) {
    std::erase_if(list, [&](const Command& c) { return norm_name(c.name) == prev; });
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const Command& c) { return norm_name(c.name) == cmd.name; });
  if (it != list.end()) {
    *it = cmd;
  } else {
    list.push_back(cmd);
    // Speaks of the target name only, so a rename to a free name also counts as created.
    out.created = true;
  }
  RUVAK_TRY(save(path, list));
  out.commands = std::move(list);
  return out;
}

std::string norm_name(std::string_view name) {
  // Blanks are trimmed before the slash is removed and not again after it: " /GOAL " gives "goal",
  // but "/ word" keeps its inner blank, which validate then rejects.
  std::string_view n = str::trim_space(name);
  if (!n.empty() && n.front() == '/') n.remove_prefix(1);
  return str::to_lower(n);
}

// Changes the command even when it fails: the name is normalised before the checks, while the
// description and arguments are trimmed only once the name has passed.
Status validate(Command& cmd) {
  static const RE2 kValid("^[a-zA-Z0-9_-]{1,40}$");
  cmd.name = norm_name(cmd.name);
  if (cmd.name.empty()) return Error("name is required");
  if (!RE2::FullMatch(cmd.name, kValid)) {
    return Error(fmt::format("name {} must be 1-40 chars of letters, digits, '-' or '_'", str::quote(cmd.name)));
  }
  // Works only on the normalised name, as the reserved list is in lower case.
  if (std::find(kReserved.begin(), kReserved.end(), cmd.name) != kReserved.end()) {
    return Error(fmt::format("name {} is reserved by a built-in command", str::quote(cmd.name)));
  }
  cmd.description = std::string(str::trim_space(cmd.description));
  cmd.args = std::string(str::trim_space(cmd.args));
  while (!cmd.prompt.empty() && cmd.prompt.back() == '\n') cmd.prompt.pop_back();
  // Only line feeds were stripped from the end: "keep  " keeps its blanks, "crlf\r\n" keeps the
  // "\r", and "\n\n" ends up empty and is refused here.
  if (cmd.prompt.empty()) return Error("prompt is required");
  return {};
}

}  // namespace ruvak::usercommands
