// File tools with one-level snapshots: Read, Write, Edit, MultiEdit and
// revert. Every write first records what the file held before (or that it
// did not exist) so that run_revert can put it back.
//
// Paths arrive resolved (see resolve_against). Two spellings of one file
// (./a and a, a path through a symbolic link to its directory, or a link to
// the file itself) are the same file: they share one snapshot and one lock.
// Operations on one file are serialised, also across processes (a lock on
// the file's directory that every process takes, whichever spelling of the
// file it uses), so parallel edits of one file all land. An edit writes only
// when the file still holds what it was computed from (the same device,
// inode, size and times as at the read; a file changed within two seconds
// before the read has its bytes compared as well, since times have a coarse
// grain); when another program changed it meanwhile, the edit fails with an
// error saying so. A file is read once, into one buffer of its size, which
// the snapshot then shares. A write
// replaces the file whole in one rename (through a link: the file it points
// to) that keeps its owner, group, mode and extended attributes, so a write
// that fails or is killed leaves the old content in place; where a rename
// would change what the user sees (a file with more than one hard link, a
// directory that may not be written, an owner or attribute that a new file
// cannot be given) the file is rewritten in place instead, with its old
// bytes copied aside first (under the program home's "undo" directory,
// named by the file's device and inode) so that a full disk or a kill cannot
// lose them: the next file tool call on that file through any of its names,
// or recover_interrupted_writes at the next start, puts back what a killed
// write left undone. Temporary files that a
// killed writer left beside the file are removed at its next write. Files
// held whole in memory (Edit, MultiEdit, the snapshot of Write) stop at 64
// MiB with an error. A directory that may be searched but not read is locked
// through a lock file under the program home's "locks" directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "internal/tools/tools.hpp"

namespace ruvak::tools {

// Numbered lines "%4d\t%s\n" from start_line to end_line (1-based,
// inclusive; 0 or less means from the first / to the last), capped at
// 50,000 bytes; or "(empty file)", "(empty range)", or an "Error" text.
// Only the lines shown are kept while reading; reading stops once the cap
// is passed. A NUL byte in the first 8192 bytes marks a binary file.
std::string run_read(const std::string& path, int start_line, int end_line);

struct WriteResult {
  std::string text;
  // Set only when the write itself failed.
  std::optional<Error> error;
};

// Writes the whole file (creating missing parent directories with mode
// 0755, a new file with 0644, an existing one keeping its mode) after
// recording its snapshot. Also the write path of other subsystems' tools.
WriteResult run_write(const std::string& path, std::string_view content);

// What run_rewrite did.
struct RewriteResult {
  bool changed = false;  // the new content was written
  // The file could not be read; nothing was written.
  std::optional<Error> read_error;
  // The write failed; the file holds what it held before.
  std::optional<Error> write_error;
};

// Reads the whole file, hands its content to `change` and, when that gives a
// different content, writes it as run_write does (snapshot first), all under
// the file's lock, so that no other file tool call changes the file between
// the read and the write.
RewriteResult run_rewrite(const std::string& path, const std::function<std::string(const std::string&)>& change);

// Replaces the one occurrence of `old_string` (or every one with
// replace_all) and writes the file after recording its snapshot.
std::string run_edit(const std::string& path, std::string_view old_string, std::string_view new_string,
                     bool replace_all);

// Applies each file's edits in order to one in-memory copy, then writes
// every file once. All files change or none: a failed write puts back the
// files already written and their snapshots.
std::string run_multi_edit(const std::vector<MultiEditFile>& files);

// Puts back every file whose in-place rewrite was interrupted (by a kill or
// a crash): their old bytes wait under the program home, named by the
// file's device and inode, so the file is found by the name the write used
// (a start-up step, and before Grep reads files itself). A copy of a state
// the file has left since (another program wrote it) is dropped, not
// applied. Returns how many were put back or dropped.
int recover_interrupted_writes(const paths::Env& env);

// Restores the content recorded by the last write of `path`, or deletes
// the file when it did not exist before (through a symbolic link: the file
// the link points to; the link stays); the snapshot is used up.
std::string run_revert(const std::string& path);

}  // namespace ruvak::tools
