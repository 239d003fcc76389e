// Removing below a directory with no link followed, and rewriting a file in
// place through descriptors held open (see fs.hpp for the rest of the file
// helpers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace ruvak::fs {

// What remove_beneath removes at `path`.
enum class Removal {
  // A file, a link (as a link), anything but a directory.
  File,
  // A directory, only when it is empty (else, or when it is gone or no
  // longer a directory, nothing happens).
  EmptyDir,
  // Whatever is there: a directory with everything below it.
  Tree,
};
// Removes `path` below `root` without following a link: the directory that
// holds it is opened as open_beneath opens one (an empty `root`: as the
// path names it, its links the caller's), and everything from there on is
// removed through held descriptors: a directory is opened relative to its
// parent with O_NOFOLLOW | O_DIRECTORY and its entries unlinked with
// unlinkat, so that a link met anywhere (also one swapped in for a
// directory meanwhile) is removed as a link and nothing it leads to is
// touched. A path that is not there is no error. `removed` (when given)
// gets the path of each entry removed, deepest first. fs::remove_all is
// remove_beneath("", path, Removal::Tree).
Status remove_beneath(const std::string& root, const std::string& path, Removal what,
                      std::vector<std::string>* removed = nullptr);
// Test hook: called with the path of each directory remove_beneath is about
// to empty, before it opens it, so that a test can swap it for a link.
using RemoveProbe = void (*)(const std::string& dir);
void set_remove_probe(RemoveProbe probe);

// The directory `dir` (`root` itself or below it) opened as O_PATH, no
// element below the root a link; an empty `root`: `dir` as its path names
// it. A missing directory is an error of kind NotFound. The caller closes
// the descriptor.
Result<int> hold_dir_beneath(const std::string& root, const std::string& dir);

// rewrite_in_place of the file `name` in the directory held open as `dir`,
// open for writing as `fd` (`path` names it in messages and in the copy's
// record): the file is never opened again by its path, and the copy is made,
// read and removed beside it within `dir`, so that neither follows a
// directory swapped for a link meanwhile. No undo directory. (The by-path
// rewrite_in_place holds the file's directory and the undo directory the
// same way from its start.)
Status rewrite_in_place_at(int dir, const std::string& name, int fd, const std::string& path, std::string_view data,
                           const InPlaceOptions& opts = {});
// recover_in_place of the same (the copy beside the file only); `fd` may be
// -1 to open the file within `dir`.
Result<bool> recover_in_place_at(int dir, const std::string& name, int fd, const std::string& path);
// Whether a copy waits beside the file `name` in the held directory `dir`.
bool undo_waiting_at(int dir, const std::string& name);

}  // namespace ruvak::fs
