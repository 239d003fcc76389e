#include "agent/instructions.hpp"

#include "agent/frontmatter.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::agent {

std::pair<std::string, bool> readRawInstruction(std::string_view name, const paths::Env& env) {
  const auto dirs = paths::agents_registry_search_dirs(env);
  // An empty name stands for the registry directory itself.
  if (name.empty() || paths::valid_entry_name(name)) {
    for (const auto& dir : dirs) {
      auto text = fs::read_file(path::join({dir, name, "instruction.md"}));
      if (text.ok()) return {std::move(text).value(), true};
    }
  }
  for (const auto& dir : dirs) {
    auto text = fs::read_file(path::join({dir, "default.md"}));
    if (text.ok()) return {std::move(text).value(), false};
  }
  return {"", false};
}

std::string ReadAgentInstruction(std::string_view name, const paths::Env& env) {
  auto [raw, own] = readRawInstruction(name, env);
  if (raw.empty()) return "";
  std::string body = ParseInstructionMarkdown(raw).Body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

std::string defaultAgentInstruction(std::string_view name, const paths::Env& env) {
  std::string text = ReadAgentInstruction(name, env);
  if (!text.empty()) return text;
  return ReadAgentInstruction("default", env);
}

}  // namespace ruvak::agent
