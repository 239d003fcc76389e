// A read-only view of a directory that reports symbolic links to
// directories as directories, so that listings and walks descend into them
// (a skill directory linked in from elsewhere is found like any other).
#pragma once

#include <string>

#include "base/fsview.hpp"

namespace ruvak::fsutil {

// The view over `dir`, made absolute now (kept as given when that fails).
// Files are read through the plain view (the system follows links); in a
// listing, an entry that is a link whose final target is a directory
// answers is_dir() true and type() S_IFDIR, while its name and info() stay
// those of the link. Broken or unreadable links stay plain link entries,
// and so do links that would lead a walk into a real directory it visits
// anyway: one on the way from the root to the link (a loop) or one inside
// the root (found at its own place). Never fails.
fs::FSPtr make_symlink_dir_fs(const std::string& dir);

}  // namespace ruvak::fsutil
