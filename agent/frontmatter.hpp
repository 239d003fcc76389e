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
  std::string Name;         // trimmed
  std::string Description;  // trimmed
  std::string Model;        // trimmed; parsed but never applied to an agent
  // "tools": a comma-separated text (split, trimmed, empty pieces dropped) or a list.
  std::optional<std::vector<std::string>> Tools;
  // "skills": one text (a comma inside stays part of it) or a list.
  std::optional<std::vector<std::string>> Skills;
  // "mcpServers": one text or a list.
  std::optional<std::vector<std::string>> MCPServers;

  // True when any text is non-empty or any list has an entry.
  bool HasAny() const;
};

struct ParsedInstruction {
  InstructionFrontmatter Frontmatter;
  std::string Body;
};

// Splits an instruction text into its front matter and body. Never fails:
// without valid front matter the whole text comes back as the body, unchanged.
//
// Front matter exists when the text, after leading CR and LF bytes, begins
// with "---"; it runs to the next "\n---". The body is what follows that
// "\n---" without its leading line feeds (the rest of the closing line stays).
// Values keep their YAML text: `name: 007` gives "007", `tools: [1, 2.50]`
// gives "1" and "2.50".
ParsedInstruction ParseInstructionMarkdown(std::string_view text);

// The body of ParseInstructionMarkdown.
std::string StripInstructionFrontmatter(std::string_view text);

}  // namespace ruvak::agent
