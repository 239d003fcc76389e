// Environment access. Library code reads variables through a Getenv so that a
// caller (a test above all) can pass its own; env::process() reads this
// process's environment and is the default everywhere. Only this file's
// implementation and main.cpp call std::getenv.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ruvak::env {

// A variable's value, or nothing when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// The environment of this process.
const Getenv& process();
// Exactly these variables (tests and callers that build an environment).
Getenv fixed(std::map<std::string, std::string> vars);

// The value trimmed of white space at both ends; empty when it is not set.
std::string lookup_trimmed(std::string_view name, const Getenv& getenv = process());

// The directory for temporary files: TMPDIR when it is not empty, else "/tmp".
std::string temp_dir(const Getenv& getenv = process());

// What an empty entry of PATH ("a::b", a leading or trailing ":") stands for.
enum class EmptyPathEntry {
  WorkingDir,  // the working directory, as for the shell
  Skip,        // nothing: only installed commands count
};

// The PATH scan: "<dir>/<name>" for the first entry of PATH where that names
// an executable regular file (an empty entry gives "./<name>" when it stands
// for the working directory). Nothing when `name` is empty, PATH is unset or
// empty (no entries at all) or no entry has it. `name` is taken as a plain file name; callers decide what
// a name holding "/" means.
std::optional<std::string> find_executable(std::string_view name, EmptyPathEntry empty = EmptyPathEntry::WorkingDir,
                                           const Getenv& getenv = process());

}  // namespace ruvak::env
