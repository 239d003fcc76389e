// Confinement of readers to a root by real paths.
#pragma once

#include <string>

namespace ruvak::docindex {

// True when `p` and `root` both exist and the real path of `p` (every
// symbolic link resolved) equals or lies below the real path of `root`. A
// link inside a root that points outside it is therefore not inside.
bool really_within(const std::string& root, const std::string& p);

}  // namespace ruvak::docindex
