// The paths an installed item names, held to the item's own directory.
//
// Whatever kind of item a registry serves (agent, skill, MCP server, A2A
// agent, squad, command), a value that names a file or a directory must name
// one of the item's own: an absolute path, a home-relative one ("~"), one that
// leaves the directory through "..", and one that leaves it through a
// symbolic link already present below the directory are refused, and the
// install writes nothing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace ruvak::registries {

// Checks one path `raw` that the item `what` (e.g. `agent "x"`) names under
// `key`. `dir` is where the item's files are installed; when it is "" (the
// kind keeps no files of its own) only the path's shape is checked. Returns
// the path relative to `dir`, cleaned.
Result<std::string> own_item_path(std::string_view what, std::string_view key, std::string_view raw,
                                  const std::string& dir);

// Checks every path a definition names, at any depth:
// - keys that always name paths ("cwd", "path", "file", "dir", "directory",
//   their plurals, and keys ending in "_path", "Path", "_file", "File",
//   "_dir", "Dir", "_directory", "Directory" or a plural of one): each
//   string value, in lists too;
// - "command": when it is not a bare program name (it holds "/" or starts
//   with "." or "~");
// - "args" and "env": every word that looks like a path (starts with "/",
//   "~" or ".", or holds a ".." element), also on either side of "=" and in
//   ":"-separated lists; URLs are not paths.
Status check_item_paths(std::string_view what, const nlohmann::json& definition, const std::string& dir);

// check_item_paths over the YAML front matter of a Markdown item (a SKILL.md,
// a command); a text without front matter names no path.
Status check_markdown_item_paths(std::string_view what, std::string_view contents, const std::string& dir);

}  // namespace ruvak::registries
