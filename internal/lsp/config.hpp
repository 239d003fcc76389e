// lsp_config.json: which language servers exist, how each is started and
// which files it serves, and the project root a file belongs to. The file
// is only read, and read again at every look-up, so edits take effect at the
// next request.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/deps/deps.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::lsp {

inline constexpr std::string_view kConfigFileName = "lsp_config.json";

// One server definition; its name is its key under "servers".
struct Server {
  std::string name;
  std::string command;  // looked up on PATH when it holds no "/"
  std::vector<std::string> args;
  // Added after the inherited environment, overriding it.
  std::map<std::string, std::string> env;
  // With the leading dot (".py"); compared without regard to letter case.
  std::vector<std::string> extensions;
  // Base names: an exact name (letter case ignored) or a shell pattern
  // (letter case kept).
  std::vector<std::string> filenames;
  // Files or directories marking a project root, in order of preference.
  std::vector<std::string> root_markers;
  std::string language_id;
  // Lower-case extension with its dot to language identifier.
  std::map<std::string, std::string> language_ids;
  // Commands that must be present before the server starts ("requires").
  std::vector<deps::Requirement> requirements;

  // Whether this server serves the file: its extension first, then its base
  // name.
  bool handles(std::string_view path) const;
  // language_id when not empty, else the name.
  std::string lang_id() const;
  // The language_ids entry of the file's extension when not blank, else
  // lang_id().
  std::string lang_id_for_path(std::string_view path) const;
};

struct Config {
  std::map<std::string, Server> servers;

  // Every server, sorted by name.
  std::vector<Server> server_list() const;
  // The first server by name that handles the file.
  std::optional<Server> server_for_file(std::string_view path) const;
};

// The lower-cased extension of the last path element, from its last dot
// (".gz" for a.tar.gz, ".bashrc" for .bashrc); "" without a dot.
std::string file_extension(std::string_view path);

// Reads and decodes the file. A missing file is an empty configuration;
// another read error or invalid JSON is an error.
Result<Config> load(const std::string& path);
// lsp_config.json through the configuration search.
std::string default_config_path(const paths::Env& env = {});
Result<Config> load_default(const paths::Env& env = {});

// Whether the servers a project's own lsp_config.json adds or changes may
// start: the file and one description per server. An empty gate admits
// nothing.
using ProjectGate = std::function<bool(const std::string& file, const std::vector<std::string>& held)>;
// load_default, where the file in effect is the project's own (layer
// "local"): its servers that the next layer's file lacks, or starts with
// another command, arguments, environment or requirements, are put to the gate; when it
// refuses, each is that file's server of the same name, or absent.
Result<Config> load_default(const paths::Env& env, const ProjectGate& gate);

// The first directory from `start` up to "/" that holds one of the markers
// (tried in order in each directory); `start` itself when there are no
// markers or none is found.
std::string detect_root(const std::string& start, const std::vector<std::string>& markers);

}  // namespace ruvak::lsp
