// Instruction Markdown: optional YAML front matter followed by the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::agent {

// The parsed front matter. Lists are absent (nullopt) when the key is missing,
// null or, for the one-scalar forms, an empty text.
struct InstructionFrontmatter {
  std::string name;         // trimmed
  std::string description;  // trimmed
  std::string model;        // trimmed; parsed but never applied to an agent
  // "tools": a comma-separated text (split, trimmed, empty pieces dropped) or a list.
  std::optional<std::vector<std::string>> tools;
  // "skills": one text (a comma inside stays part of it) or a list.
  std::optional<std::vector<std::string>> skills;
  // "mcpServers": one text or a list.
  std::optional<std::vector<std::string>> mcp_servers;

  // True when any text is non-empty or any list has an entry.
  bool has_any() const;
};

struct ParsedInstruction {
  InstructionFrontmatter frontmatter;
  std::string body;
};

// Splits an instruction text into its front matter and body. Never fails:
// without valid front matter the whole text comes back as the body, unchanged.
//
// Front matter exists when the text, after leading CR and LF bytes, begins
// with "---"; it runs to the next "\n---". The body is what follows that
// "\n---" without its leading line feeds (the rest of the closing line stays).
// Values keep their YAML text: `name: 007` gives "007", `tools: [1, 2.50]`
// gives "1" and "2.50".
ParsedInstruction parse_instruction_markdown(std::string_view text);

// The body of parse_instruction_markdown.
std::string strip_instruction_frontmatter(std::string_view text);

}  // namespace ruvak::agent
