// Every reader of the workspace's files (the user's project: what the tools,
// the "@" references and the code index read), in one table, and the hold
// they read under. A file with more than one hard link, or in a directory
// the program may not write, is rewritten in place by the file tools; such a
// rewrite holds the home's rewrite lock exclusively from before the first
// byte changes until the file is whole, and a reader holding it shared never
// sees a file half written by another process on the same home. The lock
// is the home's: a process on another home (another RUVAK_HOME) neither
// waits for these rewrites nor is waited for. A test reads the sources and fails when a reader is
// missing here.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::paths {

// Where the file tools keep the old bytes of a file rewritten in place
// (named by its device and inode), and the lock of those rewrites.
std::string rewrite_undo_dir(const Env& env = {});

// The shared hold a reader of workspace files keeps while it reads (waits up
// to 30 s for a rewrite in place to end). Nothing may be rewritten in place,
// or put back after a kill, by the thread that holds it.
Result<fs::RewriteHold> hold_workspace_reads(const Env& env = {});

struct WorkspaceReader {
  std::string_view source;  // relative to the source tree's root
  std::string_view reads;
};
const std::vector<WorkspaceReader>& workspace_readers();

}  // namespace ruvak::paths
