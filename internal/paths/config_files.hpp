// The configuration files the program reads, and what becomes of each when
// it is damaged (cannot be read for a reason other than its absence, or does
// not decode). No reader falls back from a damaged file in silence: it fails,
// fails closed, or names the file once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::paths {

enum class WhenDamaged {
  // The command that needs it fails with the error (start-up: "runtime config: ...").
  Fails,
  // Security decisions fail closed: tool calls are asked (or refused without
  // a terminal), no project counts as trusted, until the file loads.
  FailsClosed,
  // The reader goes on without the file's content; the file is named once on
  // standard error (and in the process log) until it loads again, and it is
  // not overwritten by a change made meanwhile.
  NamedOnce,
};

struct ConfigFile {
  std::string_view name;  // the file's name in a configuration directory
  WhenDamaged when_damaged;
  std::string_view without_it;  // what the program does without its content
};

// Every configuration file read by name, one row each.
std::span<const ConfigFile> config_files();
// The row of a file name; null for a name that is not in the table.
const ConfigFile* config_file(std::string_view name);

// What a reader of whole files reads. Configuration and state are the
// program's own files (in a home, a project's configuration directory, a
// registry's items): they are read with fs::read_config_file, the locked
// opener or fs::read_file_limited, which take a regular file only and
// within the limit of its kind (fs::kMaxConfigBytes, fs::kMaxStateBytes),
// so a file linked to /dev/zero, a FIFO or a huge sparse file ends the read
// at once with the path named. The workspace's files are read under the
// rewrite hold (paths::workspace_readers()).
enum class ReadKind { Config, State, Workspace, Other };

struct FileReader {
  std::string_view source;  // relative to the source tree's root
  ReadKind kind;
  std::string_view reads;  // and, for Other, why the plain read stands
};

// Every source that reads whole files with the file helpers, one row each.
// A test reads the sources and fails for a reader not listed.
std::span<const FileReader> file_readers();

// For readers of NamedOnce files: names the damaged file at `path` on
// standard error and in the process log, once until report_config_loaded
// says it loaded again. `without_it` comes from the file's row.
void report_damaged_config(const std::string& path, const Error& err);
void report_config_loaded(const std::string& path);

}  // namespace ruvak::paths
