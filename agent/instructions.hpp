// Instruction texts of registry agents: an agent's own "instruction.md", else
// the registry's "default.md".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agent {

// The places an agent's instruction is looked for, in this order. Of each,
// the highest registry directory's file serves, a directory standing in its
// place passed over for a lower one's file as the registry's look-ups do;
// a file that serves but cannot be read (a FIFO, a file over the size limit,
// one the process may not open), or a place where only directories stand, is
// an error naming it, so that the agent is never given the next place's
// text, or none, in silence. An agent given none of them falls back on the
// agent named "default" (its own file, then default.md again).
enum class InstructionPlace {
  Own,              // <dir>/<name>/instruction.md
  RegistryDefault,  // <dir>/default.md
};
struct InstructionPlaceRow {
  InstructionPlace place;
  std::string_view what;
};
std::span<const InstructionPlaceRow> instruction_places();

// The file of `place` that serves agent `name` over `dirs` (highest first):
// the highest that is there and no directory, else the highest directory in
// its place (to be named when read); none when nothing stands there, or for a
// name that is not a single path component (an empty name stands for the
// registry directory itself).
std::optional<std::string> instruction_file(InstructionPlace place, const std::vector<std::string>& dirs,
                                            std::string_view name);

// The raw text of an instruction file, and whether it is the agent's own
// instruction.md rather than the registry's default.md.
struct RawInstruction {
  std::string text;
  bool own = false;
};

// The agent's own instruction.md over the agents registry directories, own;
// else default.md; else none. Errors: a file that serves but cannot be read,
// named ("agent instruction <file>: ...").
Result<std::optional<RawInstruction>> read_raw_instruction(std::string_view name, const paths::Env& env = {});

// The text of the agent's own instruction.md alone (never default.md); none
// when it has none. Errors as read_raw_instruction.
Result<std::optional<std::string>> read_own_instruction(std::string_view name, const paths::Env& env = {});

// The agent's instruction body (front matter removed, trailing line feeds
// removed), or the empty text. The name is used as given. Errors as
// read_raw_instruction.
Result<std::string> read_agent_instruction(std::string_view name, const paths::Env& env = {});

// read_agent_instruction of the agent; when empty, that of the agent "default".
Result<std::string> default_agent_instruction(std::string_view name, const paths::Env& env = {});

// The instruction texts of one generation's build: default_agent_instruction
// of each name is looked up at its first use and kept for the build, however
// many squads and sub-agents ask for it. Each build makes its own, so a file
// changed between two builds is seen by the second.
class InstructionCache {
 public:
  explicit InstructionCache(paths::Env env) : env_(std::move(env)) {}
  InstructionCache(const InstructionCache&) = delete;
  InstructionCache& operator=(const InstructionCache&) = delete;

  Result<std::string> default_instruction(std::string_view name);

 private:
  const paths::Env env_;
  std::mutex mu_;
  std::map<std::string, Result<std::string>, std::less<>> texts_;
  std::optional<std::vector<std::string>> dirs_;  // the registry directories, listed at the first look-up
};

// The agent's default instruction through `cache` when one is given, else
// read afresh.
Result<std::string> default_agent_instruction(InstructionCache* cache, std::string_view name, const paths::Env& env);

}  // namespace ruvak::agent
