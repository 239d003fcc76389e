// Registry agents: <registry dir>/<name>/agent.json merged over the layers
// (record AgentEntry of configedit), with the front matter of the highest
// instruction.md laid over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/frontmatter.hpp"
#include "base/error.hpp"
#include "internal/configedit/agent_entry.hpp"

namespace ruvak::agent {

using configedit::AgentEntry;

// Loads the agent `name` (trimmed, lower-cased; used as the directory name)
// from the registry directories, highest precedence first. Errors:
//   "agent registry: invalid agent name %q ..." for a name that is not a
//   single path component ("/", "\\", "." or ".."), and "agent registry %q:
//   invalid agent name %q ..." when agent.json or the front matter renames
//   the agent to such a name;
//   "agent registry %q: %w" and "agent registry %q: decode json: %w" (file);
//   "agent registry %q: decode merged json: %w" (name);
//   "agent %q not found in any registry directory".
Result<AgentEntry> load_agent_from_registry(std::string_view name, const std::vector<std::string>& dirs);

// A non-empty Name or Description and each non-empty list of the front matter
// replace the entry's; Model is never applied.
void apply_instruction_frontmatter(AgentEntry& entry, const InstructionFrontmatter& fm);

}  // namespace ruvak::agent
