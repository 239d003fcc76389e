// Instruction texts of registry agents: an agent's own "instruction.md", else
// the registry's "default.md".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/paths/paths.hpp"

namespace ruvak::agent {

// The raw text of the first readable <dir>/<name>/instruction.md over the
// agents registry directories (highest first), with own = true; else the
// first readable <dir>/default.md with own = false; else ("", false). A name
// that is not a single path component has no file of its own.
std::pair<std::string, bool> readRawInstruction(std::string_view name, const paths::Env& env = {});

// The agent's instruction body (front matter removed, trailing line feeds
// removed), or the empty text. The name is used as given.
std::string ReadAgentInstruction(std::string_view name, const paths::Env& env = {});

// ReadAgentInstruction of the agent; when empty, that of the agent "default".
std::string defaultAgentInstruction(std::string_view name, const paths::Env& env = {});

}  // namespace ruvak::agent
