// Start-up and shutdown around the front ends: the process-wide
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

// The terminal interface ("tui").
Status run_tui(const Context& ctx, const entry::Options& flags);

}  // namespace ruvak::frontend
