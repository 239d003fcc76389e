// Every place the program writes a file whose path it chooses itself, in one
// table, and the checks that keep those writes where they belong.
//
// A cloned repository may hold symbolic links anywhere in its tree: a write
// the program makes into the project (its local configuration, AGENT.md,
// registry items installed there) lands only where the path resolves inside
// the project, never through a link out of it or into the program home. A
// write into the program home is the user's own: links there (a dotfiles
// setup) are followed and kept. Temporary directories are made fresh by the
// program, with mode 0700, never at a name another user could take first.
// Files the model names for the file tools are judged by the permission gate
// instead. A test reads the sources and fails when a writer is missing here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::paths {

// Where a writer's files may lie (several may hold for one writer).
enum Reach : uint8_t {
  // The program home: written through the user's own links.
  kReachHome = 1,
  // The project: written only where the path resolves inside it.
  kReachProject = 2,
  // A directory of its own under the temporary directory (mode 0700).
  kReachTemp = 4,
  // A path the model or the user named (the file tools, a command's output
  // argument): judged by the permission gate or chosen on the command line.
  kReachNamed = 8,
};

struct FileWriter {
  std::string_view source;  // the source file that writes
  std::string_view what;    // what it writes
  uint8_t reach;            // Reach bits
  // For a writer that reaches the project or the temporary directory: the
  // call in its source through which each such write goes (the check of
  // where it lands, or the maker of the private directory).
  std::string_view guard;
};

// The table.
std::span<const FileWriter> file_writers();

// The repository root of `dir` (absolute): the nearest directory upwards
// holding a ".git" entry of any kind, else `dir` itself.
std::string repo_root(const std::string& dir);

// The project of `env`: the repository root of the working directory.
std::string project_root(const Env& env = {});

// `p` (absolute) with every symbolic link in it resolved, the last element's
// included when it dangles (then the path it names); elements that do not
// exist are kept as written. Errors: a loop, or an element that cannot be
// examined.
Result<std::string> resolve_links(const std::string& p);

// The path to write for `target`, a file the program chose to write.
struct CheckedTarget {
  std::string path;      // what to write: the resolved path for a project file
  bool project = false;  // the target lies in the project (do not follow links at the write)
  // For a project file, the directory the write must stay below (resolved):
  // the write itself opens every element below it without following a link,
  // so that a directory swapped for a link after this check does not lead
  // it out. "" for any other file (its links are the user's). Pass it to
  // fs::open_beneath and fs::mkdir_all_beneath, or through confine.
  std::string root;
  // `o` set for this target: a project file confined below `root`, links
  // not followed; any other file written through its links.
  fs::WriteOptions confine(fs::WriteOptions o) const {
    o.follow_symlinks = !project;
    o.beneath = root;
    return o;
  }
};
// A target that lies in the project (and not in the program home) is
// written at its resolved path, and only when that stays inside (a target
// below the working directory: inside the working directory, where the
// project's configuration directories are; any other: inside the project)
// and outside the program home; otherwise fails with kind Permission
// ("<target> leads out of the project (to <where>): not written"). Any
// other target is returned as it is: its links are the user's. A target of
// the working directory's project (also one in the program home when the
// working directory lies there) is refused as well when the working
// directory is not the one the user sees (check_seen_working_dir).
Result<CheckedTarget> check_write_target(const std::string& target, const Env& env = {});

// The working directory as the user reached it ($PWD, when it names the
// same directory as `env`'s working directory) may lead through links. Each
// link on that path must stay inside the directory that holds it, unless
// that directory is the user's home directory or one above it (a home or a
// project directory kept elsewhere); and the working directory may lie in
// the program home only when $PWD does. Otherwise the project the program
// writes into is not the one the user sees: fails with kind Permission,
// naming the link and where it leads. Without $PWD, or when it names
// another directory, there is nothing to compare.
Status check_seen_working_dir(const Env& env = {});

// Makes the directory `dir` (and its missing parents) that the program
// chose to write into: in the project, only where it resolves inside, made
// below it with no link followed (check_write_target, then
// fs::mkdir_all_beneath); elsewhere as fs::mkdir_all makes it.
Status make_dirs(const std::string& dir, const Env& env = {}, mode_t mode = 0755);

// For a removal the program chooses (a file or a tree it made, a file it
// takes back): check_write_target for the directory that holds `target`,
// and `path` that directory's checked path joined with the last element,
// which is never followed (fs::remove_beneath removes a link there as a
// link, so it may lead anywhere). Pass `root` and `path` to
// fs::remove_beneath.
Result<CheckedTarget> check_removal_target(const std::string& target, const Env& env = {});

// Every place the program removes a file or a directory whose path it
// chooses itself (a failed install taken back, an undo, a cleanup of its
// own temporary files, a deleted session or skill), in one table beside the
// writers'. A removal in the project goes through check_removal_target and
// fs::remove_beneath (no link on the way followed, a link in a removed tree
// removed as a link); one in the program home through fs::remove_beneath
// or the helpers built on it (fs::remove_all), the user's links on the way
// followed. A test reads the sources and fails for a remover not listed.
struct FileRemover {
  std::string_view source;  // the source file that removes
  std::string_view what;    // what it removes
  uint8_t reach;            // Reach bits
  // The call in its source through which each removal goes: for a remover
  // that reaches the project, the confined removal.
  std::string_view guard;
};
std::span<const FileRemover> file_removers();

// Why a change the user asked for (an install, a settings edit) was written
// to the user's own configuration although a project is open: "" unless
// the project is not trusted as a whole (env.project_trusted says no) and
// `written` lies outside the project. While any of the project's
// configuration is held back, the user's layer is where such a change takes
// effect: written into the project's files it would be held back as well,
// also after a yes that admitted only the items then listed.
std::string user_layer_note(const std::string& written, const Env& env = {});

// Test hook: called with the resolved path each time check_write_target
// allows a project file, before its caller writes it, so that a test can
// change the file system in that moment.
using CheckedProbe = void (*)(const std::string& path);
void set_checked_probe(CheckedProbe probe);

// For a file written in place (appended to) after check_write_target: the
// file open on `fd` for `target` is, now that it is open, still where that
// check allows, and for a target in the project it has no other name (a
// hard link) through which the write would change a file elsewhere.
// Fails with kind Permission otherwise.
Status check_opened_target(int fd, const std::string& target, const Env& env = {});

}  // namespace ruvak::paths
