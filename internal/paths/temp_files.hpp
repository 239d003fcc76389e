// Every writer of temporary files, undo copies and set-aside copies, in one
// table, and the start-up sweep of what killed writers left under the
// program home. A test reads the sources and fails when a writer is missing
// here.
#pragma once

#include <string_view>
#include <vector>

#include "internal/paths/paths.hpp"

namespace ruvak::paths {

enum class TempKind {
  // A new file written beside its target and renamed over it (fs's atomic
  // writer or one of its own): a killed writer leaves it behind.
  Temporary,
  // The old bytes of a file rewritten in place, kept until the new ones are
  // on disk: a killed writer leaves it, and it is put back, not removed.
  UndoCopy,
  // A damaged or unreadable file moved aside before it is written over.
  SetAside,
  // A directory of the process's own under the system's temporary directory,
  // made fresh (mkdtemp: mode 0700, a name nobody could take before).
  PrivateDir,
};

struct TempFileWriter {
  std::string_view source;  // the source file that writes them
  std::string_view what;    // what it writes
  std::string_view names;   // how they are named
  TempKind kind;
  std::string_view cleanup;  // what removes leftovers, and when
};

// The table.
const std::vector<TempFileWriter>& temp_file_writers();

// Removes from the program home's directories (the home itself, logs,
// index, soft skills, registries) the temporary files that no live writer
// owns (fs::remove_leftover_temps: its writer has ended, or, for a name
// without a process id, it is old), and keeps the newest 3 ".damaged-"
// copies of each index file. A start-up step. Returns how many files went.
int remove_leftover_temps(const Env& env);

// How many ".damaged-" copies of one file are kept.
inline constexpr size_t kDamagedCopiesKept = 3;

}  // namespace ruvak::paths
