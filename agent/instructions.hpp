// Instruction texts of registry agents: an agent's own "instruction.md", else
// the registry's "default.md".
#pragma once

#include <map>
#include <mutex>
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

// The instruction texts of one generation's build: default_agent_instruction
// of each name is looked up at its first use and kept for the build, however
// many squads and sub-agents ask for it. Each build makes its own, so a file
// changed between two builds is seen by the second.
class InstructionCache {
 public:
  explicit InstructionCache(paths::Env env) : env_(std::move(env)) {}
  InstructionCache(const InstructionCache&) = delete;
  InstructionCache& operator=(const InstructionCache&) = delete;

  std::string default_instruction(std::string_view name);

 private:
  const paths::Env env_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> texts_;
};

// The agent's default instruction through `cache` when one is given, else
// read afresh.
std::string default_agent_instruction(InstructionCache* cache, std::string_view name, const paths::Env& env);

}  // namespace ruvak::agent
