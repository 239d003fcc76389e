#include "agent/instructions.hpp"

#include "agent/frontmatter.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/named_items.hpp"
#include "internal/paths/workspace_reads.hpp"

namespace ruvak::agent {

namespace {

// The text of an instruction file, or the line naming it when the
// permissions deny it (the agent then gets that line as its instruction);
// none when it cannot be read.
std::optional<std::string> read_instruction_file(const std::string& file) {
  if (!paths::exists(file)) return std::nullopt;
  auto abs = path::abs(file);
  if (auto held = ctxreads::withheld(ctxreads::Place::AgentInstruction, abs.ok() ? *abs : file)) return held;
  // A project's instruction file may be rewritten in place by the file
  // tools of another process: not read meanwhile.
  auto reading = paths::hold_workspace_reads();
  if (!reading.ok()) return std::nullopt;
  auto text = fs::read_config_file(file);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<RawInstruction> raw_instruction_in(const std::vector<std::string>& dirs, std::string_view name) {
  // An empty name stands for the registry directory itself.
  if (name.empty() || paths::valid_entry_name(name)) {
    const auto files = name.empty() ? dirs : paths::find_named(paths::NamedItem::AgentInstruction, dirs, name);
    for (const auto& f : files) {
      if (auto text = read_instruction_file(name.empty() ? path::join({f, "instruction.md"}) : f))
        return RawInstruction{std::move(*text), true};
    }
  }
  for (const auto& dir : dirs) {
    if (auto text = read_instruction_file(path::join({dir, "default.md"})))
      return RawInstruction{std::move(*text), false};
  }
  return std::nullopt;
}

std::string instruction_body_in(const std::vector<std::string>& dirs, std::string_view name) {
  const auto raw = raw_instruction_in(dirs, name);
  if (!raw || raw->text.empty()) return "";
  std::string body = parse_instruction_markdown(raw->text).body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

}  // namespace

std::optional<RawInstruction> read_raw_instruction(std::string_view name, const paths::Env& env) {
  return raw_instruction_in(paths::agents_registry_search_dirs(env), name);
}

std::string read_agent_instruction(std::string_view name, const paths::Env& env) {
  return instruction_body_in(paths::agents_registry_search_dirs(env), name);
}

std::string default_agent_instruction(std::string_view name, const paths::Env& env) {
  const auto dirs = paths::agents_registry_search_dirs(env);
  std::string text = instruction_body_in(dirs, name);
  if (!text.empty()) return text;
  return instruction_body_in(dirs, "default");
}

std::string InstructionCache::default_instruction(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = texts_.find(name); it != texts_.end()) return it->second;
  return texts_.emplace(std::string(name), default_agent_instruction(name, env_)).first->second;
}

std::string default_agent_instruction(InstructionCache* cache, std::string_view name, const paths::Env& env) {
  return cache ? cache->default_instruction(name) : default_agent_instruction(name, env);
}

}  // namespace ruvak::agent
