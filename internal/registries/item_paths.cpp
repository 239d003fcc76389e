/*
 * Refuses item definitions whose paths reach outside the directory the item is installed in. A
 * definition comes as JSON, or as YAML front matter turned into JSON, and is walked recursively;
 * the key decides whether a value is read as a path, a program name, text with path-like words in
 * it, or a nested definition. Each path found ends in own_item_path, which judges its spelling
 * first and then, when a directory is given, where it lands on disk. The first refusal ends the
 * walk and is returned. The file system is only read, to follow links.
 */
#include "internal/registries/item_paths.hpp"

#include <deque>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::registries {

namespace {

using nlohmann::json;

Error outside_item(std::string_view what, std::string_view key, std::string_view raw, std::string_view why) {
  return Error(fmt::format("{}: {} {} points outside the item's own directory ({}); not installed", what, key,
                           str::quote(raw), why));
}

// Where a read or a write of `p` lands: `p` made absolute with every
// symbolic link along it followed, a dangling one included (writing through
// it would create its target), and the missing rest appended.
Result<std::string> resolved_location(const std::string& p) {
  RUVAK_ASSIGN(std::string start, path::abs(p));
  // Segments still to be walked, front first. A link's target goes back onto the front, so its
  // segments are walked before the rest of the path.
  std::deque<std::string> todo;
  for (auto& seg : str::split(start, "/"))
    if (!seg.empty()) todo.push_back(std::move(seg));
  std::string at = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string seg = std::move(todo.front());
    todo.pop_front();
    if (seg == ".") continue;
    if (seg == "..") {
      // Applied to the place reached so far, with the links before it already followed: if a
      // link's target is l/../x and l itself leads to /b/c, the walk ends at /b/x.
      at = path::dir(at);
      continue;
    }
    const std::string next = path::join({at, seg});
    std::error_code ec;
    // symlink_status looks at the entry itself, and a missing entry is no link either, so segments
    // that do not exist yet are simply appended.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(next, ec))) {
      at = next;
      continue;
    }
    // Ends the walk when links point at each other; following a 41st link is an error.
    if (++links > 40) return Error(fmt::format("resolve {}: too many symbolic links", p));
    const std::string target = std::filesystem::read_symlink(next, ec).string();
    if (ec) return Error(fmt::format("resolve {}: {}", next, ec.message()));
    auto parts = str::split(target, "/");
    // Pushed in reverse, so that the target's first segment is taken first. `at` still names the
    // directory holding the link, which is where a relative target starts; an absolute one starts
    // again at the root.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty()) todo.push_front(*it);
    if (path::is_abs(target)) at = "/";
  }
  return path::clean(at);
}

bool ends_with_any(std::string_view key, std::initializer_list<std::string_view> ends) {
  for (auto e : ends)
    if (key.size() > e.size() && key.ends_with(e)) return true;
  return false;
}

// A key whose string values are always paths.
bool path_key(std::string_view key) {
  const std::string lower = str::ascii_lower(key);
  for (std::string_view k : {"cwd", "path", "paths", "file", "files", "dir", "dirs", "directory", "directories",
                             "workdir", "working_directory"})
    if (lower == k) return true;
  // Camel-case endings are tested on the key as written, so "configFile" matches and "profile"
  // does not; the endings with an underscore ignore case, so "CONFIG_PATH" matches.
  return ends_with_any(key, {"Path", "Paths", "File", "Files", "Dir", "Dirs", "Directory", "Directories"}) ||
         ends_with_any(lower, {"_path", "_paths", "_file", "_files", "_dir", "_dirs", "_directory", "_directories"});
}

// A word of an argument or an environment value that names a path.
bool looks_like_path(std::string_view w) {
  if (w.empty()) return false;
  // A leading dot is enough, so ".env" is taken for a path too. That refuses nothing yet:
  // own_item_path decides.
  if (w.front() == '/' || w.front() == '~' || w.front() == '.') return true;
  for (const auto& seg : str::split(w, "/"))
    if (seg == "..") return true;
  return false;
}

// The words of a value that may hold paths: split at blanks, quotes and
// shell operators, both sides of "=", the elements of a ":"-separated list.
// A URL is not a path.
std::vector<std::string> path_words(std::string_view value) {
  std::vector<std::string> out;
  std::string word;
  // For "--config=/etc/a:b" the sides are "--config" and "/etc/a:b"; the second gives "/etc/a" and
  // "b", and only "/etc/a" is kept.
  auto flush = [&] {
    if (word.empty()) return;
    for (const auto& side : str::split(word, "=")) {
      // Tested before the split at ":", which would leave "//host/x" of a URL, and that starts
      // like an absolute path.
      if (side.find("://") != std::string::npos) continue;
      for (const auto& part : str::split(side, ":"))
        if (looks_like_path(part)) out.emplace_back(part);
    }
    word.clear();
  };
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == ';' || c == '&' ||
        c == '|' || c == '(' || c == ')' || c == '<' || c == '>') {
      flush();
      continue;
    }
    word += c;
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

// Cuts strings at any depth into words and checks the path-like ones. For an object, as "env"
// usually is, the loop visits the values, not the names; numbers, booleans and null pass.
Status check_words(std::string_view what, std::string_view key, const json& v, const std::string& dir) {
  if (v.is_string()) {
    for (const auto& w : path_words(v.get<std::string>())) RUVAK_TRY(own_item_path(what, key, w, dir));
    return ok_status();
  }
  if (v.is_array() || v.is_object())
    for (const auto& e : v) RUVAK_TRY(check_words(what, key, e, dir));
  return ok_status();
}

// Unlike check_words, takes each string whole as one path, inner blanks included. A blank string
// passes as if unset, where own_item_path would refuse it as empty.
Status check_paths_in(std::string_view what, std::string_view key, const json& v, const std::string& dir) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (str::trim_space(s).empty()) return ok_status();
    RUVAK_TRY(own_item_path(what, key, s, dir));
    return ok_status();
  }
  if (v.is_array() || v.is_object())
    for (const auto& e : v) RUVAK_TRY(check_paths_in(what, key, e, dir));
  return ok_status();
}

Status walk_item(std::string_view what, const json& v, const std::string& dir) {
  if (v.is_array()) {
    for (const auto& e : v) RUVAK_TRY(walk_item(what, e, dir));
    return ok_status();
  }
  if (!v.is_object()) return ok_status();
  for (const auto& [key, value] : v.items()) {
    const std::string lower = str::ascii_lower(key);
    if (path_key(key)) {
      RUVAK_TRY(check_paths_in(what, key, value, dir));
    } else if (lower == "command") {
      if (value.is_string()) {
        const std::string cmd(str::trim_space(value.get<std::string>()));
        // "npx" is a bare name and passes; "bin/serve" and "./bin/serve" must be the item's own.
        if (!cmd.empty() && (cmd.find('/') != std::string::npos || cmd.front() == '.' || cmd.front() == '~'))
          RUVAK_TRY(own_item_path(what, key, cmd, dir));
      } else {
        RUVAK_TRY(walk_item(what, value, dir));
      }
    } else if (lower == "args" || lower == "env") {
      RUVAK_TRY(check_words(what, key, value, dir));
    } else {
      RUVAK_TRY(walk_item(what, value, dir));
    }
  }
  return ok_status();
}

// A YAML node as JSON: scalars as strings, maps and sequences kept.
json yaml_as_json(const YAML::Node& n) {
  if (n.IsMap()) {
    json out = json::object();
    for (const auto& kv : n) out[kv.first.as<std::string>()] = yaml_as_json(kv.second);
    return out;
  }
  if (n.IsSequence()) {
    json out = json::array();
    for (const auto& e : n) out.push_back(yaml_as_json(e));
    return out;
  }
  if (n.IsScalar()) return n.as<std::string>();
  return nullptr;
}

}  // namespace

Result<std::string> own_item_path(std::string_view what, std::string_view key, std::string_view raw,
                                  const std::string& dir) {
  const std::string trimmed(str::trim_space(raw));
  if (trimmed.empty()) return outside_item(what, key, raw, "empty");
  if (path::is_abs(trimmed)) return outside_item(what, key, raw, "absolute");
  if (trimmed.front() == '~') return outside_item(what, key, raw, "in a home directory");
  if (trimmed.find('\\') != std::string::npos) return outside_item(what, key, raw, "holds a backslash");
  // Cleaning settles ".." by spelling alone: "sub/../../x" becomes "../x" and is refused,
  // "./sub/../sub/conf.json" becomes "sub/conf.json" and goes on.
  const std::string cleaned = path::clean(trimmed);
  if (cleaned == ".." || cleaned.starts_with("../")) return outside_item(what, key, raw, "leaves it through \"..\"");
  if (dir.empty()) return cleaned;
  // A symbolic link already below the directory may lead anywhere: the place
  // a read or a write would reach is what counts.
  RUVAK_ASSIGN(std::string root, resolved_location(dir));
  RUVAK_ASSIGN(std::string lands, resolved_location(path::join({dir, cleaned})));
  // Both sides are compared resolved; otherwise an item directory that itself lies below a link
  // would make its own files look like outsiders.
  if (!path::within(root, lands)) return outside_item(what, key, raw, "a symbolic link leads out of it");
  return cleaned;
}

Status check_item_paths(std::string_view what, const nlohmann::json& definition, const std::string& dir) {
  return walk_item(what, definition, dir);
}

Status check_markdown_item_paths(std::string_view what, std::string_view contents, const std::string& dir) {
  while (!contents.empty() && (contents.front() == '\r' || contents.front() == '\n')) contents.remove_prefix(1);
  if (!contents.starts_with("---")) return ok_status();
  const std::string_view rest = contents.substr(3);
  // The search starts right after the opening dashes, so the newline that ends the opening line
  // can also begin the closing one: empty front matter is found and names no path.
  const size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return ok_status();
  json fm;
  try {
    fm = yaml_as_json(YAML::Load(std::string(rest.substr(0, end))));
  } catch (const YAML::Exception& e) {
    // What cannot be read cannot be vouched for.
    return Error(fmt::format("{}: front matter: {}", what, e.what()));
  }
  return walk_item(what, fm, dir);
}

}  // namespace ruvak::registries
