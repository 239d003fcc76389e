// Instruction texts of registry agents: an agent's own "instruction.md", else
// the registry's "default.md".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/paths/paths.hpp"

namespace ruvak::agent {

// The raw text of an instruction file, and whether it is the agent's own
// instruction.md rather than the registry's default.md.
struct RawInstruction {
  std::string text;
  bool own = false;
};

// The first readable <dir>/<name>/instruction.md over the agents registry
// directories (highest first), own; else the first readable <dir>/default.md;
// else none. A name that is not a single path component has no file of its
// own.
std::optional<RawInstruction> read_raw_instruction(std::string_view name, const paths::Env& env = {});

// The agent's instruction body (front matter removed, trailing line feeds
// removed), or the empty text. The name is used as given.
std::string read_agent_instruction(std::string_view name, const paths::Env& env = {});

// read_agent_instruction of the agent; when empty, that of the agent "default".
std::string default_agent_instruction(std::string_view name, const paths::Env& env = {});

}  // namespace ruvak::agent
