// File helpers: whole-file reads, atomic replacement, directory creation.
// Error texts read "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::fs {

// Whole-descriptor transfers. `what` names the descriptor in error texts:
// "write <what>: broken pipe", "read <what>: bad file descriptor".
// Writes all of `data`, going on after interrupted and partial writes.
Status write_all(int fd, std::string_view data, std::string_view what);
// Reads to the end, at most `limit` bytes; `truncated` (when given) tells
// whether more followed.
Result<std::string> read_all(int fd, std::string_view what, size_t limit = static_cast<size_t>(-1) / 2,
                             bool* truncated = nullptr);

Result<std::string> read_file(const std::string& path);
// Reads at most `limit` bytes of a regular file (anything else is an error,
// as with read_config_file); `truncated` tells whether more followed.
Result<std::string> read_file_limited(const std::string& path, size_t limit, bool* truncated);

// The largest configuration file the program reads (a settings, rules,
// hooks or server file, an item of a registry, a schedule, an instruction
// file), and the largest file an item install takes from a registry.
inline constexpr size_t kMaxConfigBytes = size_t{10} << 20;
// The largest state file it reads (a conversation, the settings history, a
// mailbox, a learning or statistics file).
inline constexpr size_t kMaxStateBytes = size_t{256} << 20;

// Reads a configuration or state file whole. It must be a regular file of
// at most `limit` bytes: the check is made on the open descriptor, and the
// open does not wait, so a FIFO, a device (/dev/zero) or a huge file put in
// its place ends the read at once with an error that names the path:
// "read <path>: not a regular file (a fifo)", "read <path>: larger than
// 10 MiB". A missing file is an error of kind NotFound as with read_file;
// the others are of kind Invalid.
Result<std::string> read_config_file(const std::string& path, size_t limit = kMaxConfigBytes);
// The same check for a descriptor already open on `path`.
Status check_config_fd(int fd, const std::string& path, size_t limit);

struct WriteOptions {
  mode_t mode = 0644;
  // Keep the mode of an existing target instead of `mode`.
  bool keep_existing_mode = false;
  // Use the stricter (fewer permission bits) of `mode` and an existing target's mode.
  bool keep_stricter_mode = false;
  // Create missing parent directories with mode 0755.
  bool make_parents = false;
  // When `path` is a symbolic link, replace the file it finally points to
  // (created when the link dangles) and leave the link itself alone.
  bool follow_symlinks = false;
  // Give the new file the owner and group of the existing target (as far as
  // this process may; a refused change leaves the process's own).
  bool keep_owner = false;
  // Fail (kind Permission, the target untouched) instead of writing when
  // the new file cannot get the existing target's owner, group, mode and
  // extended attributes: the caller then rewrites the file in place.
  bool require_same_attributes = false;
  // The temporary file is "<temp_prefix><pid>-<random><temp_suffix>" in the
  // target's directory, <pid> the writing process; an empty prefix gives
  // "." + the target's name + ".tmp-".
  std::string_view temp_prefix;
  std::string_view temp_suffix;
  // Temporary files of the same prefix and suffix that no live writer owns
  // (see remove_leftover_temps) are removed from the directory first: what
  // a writer killed before its rename left behind. Names without a process
  // id (older writers') go when unchanged for this many seconds.
  int clear_stale_after_seconds = 600;
  // Off for writers of many files in one directory, which sweep their
  // directories themselves (once per process).
  bool clear_stale = true;
  // Flush the temporary file to disk before the rename. Off only for files
  // whose loss after a crash costs nothing but a redo (cache entries), whose
  // writer flushes many of them at once later (fs::sync_filesystem).
  bool sync = true;
  // A directory the target must lie below (absolute; the caller's own path
  // to it, links in it allowed). Every element of the target's path below it
  // is opened without following a symbolic link (make_parents makes missing
  // ones the same way), and the temporary file is made and renamed within
  // the directory so held: a directory swapped for a link after the caller
  // checked the path does not lead the write elsewhere. A link met there is
  // an error of kind Permission. Not together with follow_symlinks.
  std::string beneath;
};

// `path` with a chain of symbolic links in its last element followed to
// the end: the path the last link names (relative targets taken against the
// link's directory), also when that does not exist. A path that is not a
// link is returned as it is. Error: a loop ("too many levels of symbolic links").
Result<std::string> follow_links(const std::string& path);

// Replaces `path` in one rename: a temporary file in the same directory is
// written, given its mode, flushed to disk and closed, then moved over.
Status write_file_atomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
// Flushes to disk everything written to the file system that holds `path`
// (one call for many files written with WriteOptions::sync off).
Status sync_filesystem(const std::string& path);
// An exclusive lock on a directory, shared by every process and thread that
// locks the same directory (an advisory flock on it): held from lock_dir
// until the object goes. Read-modify-write of a shared file takes the lock of
// the file's directory around the read and the write, so that writers in
// separate processes see each other's changes. A thread that already holds
// the lock of a directory gets it again at once (the outer hold releases it),
// so a lock is released on the thread that took it.
class DirLock;
// Locks `dir`, which must exist (else an error of kind NotFound). Waits
// for another holder for up to `wait_seconds`; then fails with kind Timeout
// ("lock <dir>: another writer holds it"). A directory this process may
// search but not read (mode 0333) cannot be opened for the lock: given a
// `fallback_dir`, the lock is then taken on the file
// "<fallback_dir>/dir-<device>-<inode>.lock" (made when missing), which every
// process that cannot read the directory takes alike.
Result<DirLock> lock_dir(const std::string& dir, int wait_seconds = 30, const std::string& fallback_dir = {});

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& o) noexcept;
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  friend Result<DirLock> lock_dir(const std::string& dir, int wait_seconds, const std::string& fallback_dir);
  void release();
  int fd_ = -1;
  std::string key_;
};

// The lock of the directory that `path` (its symbolic links followed) lies in.
Result<DirLock> lock_dir_of(const std::string& path, int wait_seconds = 30, const std::string& fallback_dir = {});

// Removes from `dir` the regular files named "<prefix>...<suffix>" that no
// live writer owns: a name "<prefix><pid>-<random><suffix>" (the atomic
// writer's) when process <pid> has ended, or has not changed the file for a
// day (its id was reused); any other name when unchanged for
// `min_age_seconds`. An empty prefix stands for the atomic writer's default
// names (".<name>.tmp-<pid>-<random>", no suffix). Returns how many went.
int remove_leftover_temps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                          int min_age_seconds);

// The temporary names of one writer, as remove_leftover_temps takes them.
struct TempNames {
  std::string_view prefix, suffix;
};

// remove_leftover_temps for several writers' names, the directory listed
// once; a file that fits several kinds is judged by each in turn until one
// removes it.
int remove_leftover_temps(const std::string& dir, std::span<const TempNames> kinds, int min_age_seconds);
// Whether process `pid` exists (a process of another user counts).
bool process_alive(long pid);

// Keeps the newest `keep` of the files named "<prefix><anything>" in `dir`
// (newest by name when the names hold a sortable time, as set-aside copies'
// do) and removes the others. Returns how many went.
int keep_newest(const std::string& dir, std::string_view prefix, size_t keep);

// ---- Rewriting a file in place ----
//
// For a file that must keep its identity (hard links, a directory that may
// not be written, an owner the writer cannot give a new file). Neither a
// full disk nor a kill loses the old content:
//  - the space a longer content needs is reserved before anything is
//    written (or, where reserving is not supported, the free space checked);
//  - before the first byte is overwritten, the old bytes from the first
//    difference on are copied to an undo file and flushed to disk:
//    "<dir>/.<name>.ruvak-undo" when the directory may be written, else
//    "<undo_dir>/<device>-<inode>.ruvak-undo" (undo_dir made when missing);
//  - the new bytes are written, the file cut to length and flushed, and the
//    undo file removed.
// A write that fails midway puts the old bytes back before it returns its
// error. After a kill the undo file stays, and recover_in_place (which every
// rewrite_in_place of the file calls first) puts the old content back, or
// keeps the new one when it was written whole. The caller holds the locks
// under which the file is changed.
struct InPlaceOptions {
  // Flush the copy, the file and their directory to disk at each step. Off
  // for files that their writers never flush otherwise (a mailbox, appended
  // to without a flush), which are rewritten often: a kill still loses
  // nothing, since what was written stays in the system's cache; a power
  // loss may, as it may lose what was appended. Off also leaves out the
  // digests of the copy and of the new content: the copy's length tells one
  // cut short, and a recovery always puts the old content back.
  bool sync = true;
  // The content the caller read from the file under the same locks: when the
  // file still holds it (compared a piece at a time), it stands for the old
  // content instead of a second whole copy read from the file.
  const std::string* expected = nullptr;
};
Status rewrite_in_place(const std::string& path, std::string_view data, const std::string& undo_dir,
                        const InPlaceOptions& opts = {});
// Applies an undo file that a rewrite_in_place of `path` left: the file gets
// its old content back (or keeps the new one when it is whole); an undo file
// whose copy was itself cut short (the file was not touched yet), or made for
// a file that has since been replaced, is removed. Returns whether one was
// found.
Result<bool> recover_in_place(const std::string& path, const std::string& undo_dir);
// A rewrite that keeps its copy in `undo_dir` (and a recovery there) holds
// "<undo_dir>.lock" exclusively from before the copy is made until it is
// removed. A reader of files that such a rewrite may change holds it shared
// while it reads, so that it never sees a file half rewritten by another
// process or thread (a reader must not rewrite or recover while it holds
// it). The lock goes when the hold is destroyed.
class RewriteHold {
 public:
  RewriteHold() = default;
  RewriteHold(RewriteHold&& o) noexcept;
  RewriteHold& operator=(RewriteHold&& o) noexcept;
  RewriteHold(const RewriteHold&) = delete;
  RewriteHold& operator=(const RewriteHold&) = delete;
  ~RewriteHold();

 private:
  friend Result<RewriteHold> hold_rewrites(const std::string& undo_dir, bool exclusive, int wait_seconds);
  int fd_ = -1;
};
// Waits up to `wait_seconds` for the hold. An empty `undo_dir`, or a shared
// hold where the lock file cannot be made (no rewrite can keep a copy there
// either), holds nothing.
Result<RewriteHold> hold_rewrites(const std::string& undo_dir, bool exclusive, int wait_seconds = 30);
// Whether an undo file for `path` exists (a cheap look before taking locks).
bool undo_waiting(const std::string& path, const std::string& undo_dir);
// The paths that the undo files of `undo_dir` were made for.
std::vector<std::string> undo_targets(const std::string& undo_dir);
// Test hook: called at each step of rewrite_in_place and recover_in_place
// (after every chunk written), so that a test can stop the writer there.
using InPlaceProbe = void (*)(std::string_view step);
void set_in_place_probe(InPlaceProbe probe);

// ---- Files below a directory, no link followed ----
//
// `root` is an absolute directory (the caller's own path to it); `path` lies
// below it. Every element of `path` below `root` is opened without following
// a symbolic link: with openat2 confined beneath the root where the kernel has
// it, else one element at a time with O_NOFOLLOW. A link met is an error of
// kind Permission ("<path>: <element> is a symbolic link: not followed"). An
// empty `root` confines nothing: the plain call.
//
// Opens `path` with `flags` (O_CREAT makes it with `mode`); its directory
// must exist. It must be a regular file: the open does not wait (a FIFO in
// its place would block it), and anything else is an error of kind Invalid
// ("open <path>: not a regular file (a fifo)"). The caller closes the
// descriptor.
Result<int> open_beneath(const std::string& root, const std::string& path, int flags, mode_t mode = 0644);
// mkdir_all below `root`: missing directories made one by one, none reached
// through a link.
Status mkdir_all_beneath(const std::string& root, const std::string& path, mode_t mode = 0755);
// Test hook: on, the element-by-element walk is used even where openat2 is
// there, so that both ways are tested.
void set_beneath_walk_only(bool on);

// Plain write (truncate or create) with `mode` for new files.
Status write_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates `path` and its parents (mode for new directories). Existing is fine.
Status mkdir_all(const std::string& path, mode_t mode = 0755);
Status remove_all(const std::string& path);
// Removes a file; a missing file is not an error when `missing_ok`.
Status remove_file(const std::string& path, bool missing_ok = false);

bool exists(const std::string& path);
bool is_dir(const std::string& path);
std::optional<mode_t> file_mode(const std::string& path);

// A count of the changes this process made to what exists where: mkdir_all,
// make_private_dir, write_file, write_file_atomic, remove_file and remove_all
// add one when they create, replace or remove something, as does
// note_change (for a rename or removal made elsewhere). Whoever remembers a
// look-up compares counts to know it may be stale.
uint64_t changes();
void note_change();

// Names in a directory (no "." or ".."), sorted.
Result<std::vector<std::string>> list_dir(const std::string& path);

// A fresh directory under the system temp directory (tests and scratch work).
Result<std::string> make_temp_dir(std::string_view prefix);

}  // namespace ruvak::fs
