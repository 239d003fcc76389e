// The program's own git runs (the code index's file list, the worktree
// tools). A repository may arrive with its .git directory (a copied
// checkout, an archive, a nested repository), and its configuration,
// attributes and hooks can name programs git starts during commands that
// otherwise only read or check out: an fsmonitor hook during status, a
// filter driver during checkout, a post-checkout hook, a pager. None of
// those may start because the program itself ran git, trusted project or not.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::gitrun {

// One place the program runs git: its name (passed to command()), the
// source file it is in and the git commands it runs.
struct CallSite {
  std::string_view name;
  std::string_view source;
  std::string_view runs;
};

// Every place the program itself runs git. A test reads the sources and
// fails on a git run that does not go through command(), and on a call site
// missing here.
std::span<const CallSite> call_sites();

// The configuration overrides (`-c key=value`, in order) every run carries:
// each key of the git key table that names a program git may run, set so
// that it runs nothing (hooks point at /dev/null, editors at ":").
const std::vector<std::string>& overrides();

// The command that runs git `args` in `dir` for the call site `site`: git
// with overrides() and an environment that keeps git from prompting or
// fetching. An error (kind Permission) when the configuration of the
// repository git finds from `dir` (or of its checked-out submodules) names
// a program, whether or not a fixed override would reach it (a driver, an
// include, a partial clone's transport are beyond any), when it cannot be
// read, or when `site` is not a listed call site; the caller then falls back
// or reports. Hooks do not stop a run: they are pointed away.
Result<proc::Command> command(std::string_view site, const std::string& dir, const std::vector<std::string>& args);

}  // namespace ruvak::gitrun
