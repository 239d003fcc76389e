// "ruvak permissions convert" and "ruvak permissions import": produce a
// current-form permissions.json from an old-format file or from a foreign
// settings file, without starting any agent.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ruvak::permissions {

// Runs the command with the arguments after "permissions". Standard input is
// read for the file argument "-". Usage, warnings and reports go to `err`,
// the converted file to `out` unless written to a file. A returned error ends
// the process through the entry point ("fatal: <error>", status 1).
Status run_permissions(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace ruvak::permissions
