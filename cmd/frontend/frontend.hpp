// Start-up and shutdown around the line front end: the process-wide
// services, generation 1, the generation manager, the session events, and
// their closes in reverse order.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/entry/entry.hpp"

namespace ruvak::frontend {

// The line front end with the prompt words ("run" and a bare prompt).
Status run_cli(const Context& ctx, const std::vector<std::string>& words, const entry::Options& flags);

}  // namespace ruvak::frontend
