// Authored skills: one catalogue over every skill directory of the
// configuration layers, optionally narrowed to an allow-list, offered
// through the runtime's skill tools. After a successful load_skill the
// process-wide dependency gate is asked whether the skill's commands are
// present; its answer reaches the model under "dependency_status".
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fsview.hpp"
#include "internal/deps/deps.hpp"
#include "internal/paths/paths.hpp"
#include "platform/runtime/skill.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::skills {

// Empty when there is nothing to report about the skill's commands;
// otherwise the text put under "dependency_status".
using DepGate = std::function<std::string(runtime::ToolContext& tc, const std::string& skill)>;

// Installs the process-wide gate (an empty function removes it). A toolset
// captures the gate present when it is built.
void set_dep_gate(DepGate gate);

// A read-only view merging the directories that exist (and are directories)
// now, in order. Its root lists the top-level directories of all of them,
// the first directory winning for every name; any other path is served
// whole by the first directory in which its first element exists at all.
fs::FSPtr make_merged_fs(const std::vector<std::string>& dirs);

// `base`, the view of the directory `root`, with every file that a deny rule
// of the permissions covers (ctxreads::withheld) read as an error naming
// what was left out.
fs::FSPtr make_guarded_fs(fs::FSPtr base, std::string root);

// `base` narrowed to the top-level entries named in `allowed` (compared
// exactly); anything else does not exist.
fs::FSPtr make_filtered_fs(fs::FSPtr base, std::set<std::string> allowed);

// A source whose listing survives broken skills: when `inner` cannot list,
// every directory of `fsys`'s root is loaded one by one; a skill without
// SKILL.md is skipped silently, any other failure with the log line
// "<log_prefix>: skipping invalid skill %q: %v". Loads are `inner`'s.
runtime::SkillSourcePtr make_tolerant_source(runtime::SkillSourcePtr inner, fs::FSPtr fsys, std::string log_prefix);

// The allowed set of an allow-list: names trimmed, blank ones dropped.
std::set<std::string> allowed_set(const std::vector<std::string>& allow);

// `inner` with every tool's run, and the toolset's additions to a request,
// reading for the agent that calls them (ctxreads::ForAgent): the agent's
// own permission file leaves out of those reads what it denies or asks
// about. For every toolset whose tools read skill files into a context.
runtime::ToolsetPtr read_for_agent(runtime::ToolsetPtr inner);

// The skills toolset: creates the registry write directory, merges the
// search directories, narrows them to `allow` when it is not empty, wraps
// load_skill in the gate installed now (none: the plain toolset), and reads
// for the calling agent (read_for_agent).
Result<runtime::ToolsetPtr> make_toolset(const Context& ctx, const std::vector<std::string>& allow,
                                         const paths::Env& env = {});

// The requirements of a skill: requires.json of the first search directory
// holding <dir>/<name>/SKILL.md; none when it is missing or unreadable, or
// no directory holds the skill. Invalid JSON is an error. Entries with a
// blank command are dropped; the rest come unchanged in file order.
Result<std::vector<deps::Requirement>> requires_for(const std::string& name, const paths::Env& env = {});

// The instruction placed before the skill list.
extern const std::string_view kInstruction;

}  // namespace ruvak::skills
