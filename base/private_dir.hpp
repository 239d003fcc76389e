// Directories and files that only their owner may read: the program home's
// "logs" and "mailboxes" (conversations, prompts, answers, messages between
// agents).
#pragma once

#include <string>

#include "base/error.hpp"

namespace ruvak::fs {

// Makes `dir` with mode 0700 (its missing parents 0755). A directory that
// exists, belongs to the user and lets others in is tightened to 0700; one
// that belongs to someone else is left as it is.
Status make_private_dir(const std::string& dir);

// Takes the group and other bits off the open file `fd` when it belongs to
// the user (a file created before, or by another program, with a wider mode).
Status make_private_file(int fd, const std::string& path);

}  // namespace ruvak::fs
