/*
 * Runs a table of instruction texts through parse_instruction_markdown and compares front matter
 * and body with expected text. fm_text flattens the parsed front matter into one line, with
 * list_text for its lists, so a row can state the whole result as a string. The body is compared
 * on its own, and strip_instruction_frontmatter must give the same one.
 */
#include "agent/frontmatter.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace ruvak::agent {
namespace {

// Keeps an absent list apart from an empty one, which gives []. Entries are quoted so that spaces
// and empty texts show.
std::string list_text(const std::optional<std::vector<std::string>>& l) {
  if (!l) return "absent";
  std::string out = "[";
  for (size_t i = 0; i < l->size(); ++i) out += (i ? " " : "") + str::quote((*l)[i]);
  return out + "]";
}

// The front matter as one line, for table comparisons.
std::string fm_text(const InstructionFrontmatter& fm) {
  // The last word comes from has_any, so a row also checks that tools=[] counts as none.
  return "name=" + str::quote(fm.name) + " description=" + str::quote(fm.description) +
         " model=" + str::quote(fm.model) + " tools=" + list_text(fm.tools) + " skills=" + list_text(fm.skills) +
         " mcp=" + list_text(fm.mcp_servers) + (fm.has_any() ? " any" : " none");
}

// Expected for a text without front matter, for a refused block and for one that sets nothing. The
// body tells them apart: a refused block stays in it, an accepted one is cut off.
const std::string kEmpty = R"(name="" description="" model="" tools=absent skills=absent mcp=absent none)";

struct FrontMatterCase {
  const char* what;
  std::string text;
  std::string want_fm;
  std::string want_body;
};

TEST(Frontmatter, ParseTable) {
  // In the closing-line row the search stops at the first "\n---", so the two further dashes open
  // the body: "-- tail\nbody". In the carriage-return row the body keeps its first "\r\n", because
  // just line feeds are dropped and the "\r" comes first. A comma splits tools but not skills or
  // mcpServers, and entries of a real list are not trimmed.
  const FrontMatterCase cases[] = {
      {"no front matter", "\n\nJust text\n", kEmpty, "\n\nJust text\n"},
      {"front matter after blank lines", "\r\n\n---\nname: Scout\ndescription: finds things \n---\n\n\nBody\n",
       R"(name="Scout" description="finds things" model="" tools=absent skills=absent mcp=absent any)", "Body\n"},
      {"never closed", "---\nname: x\nbody\n", kEmpty, "---\nname: x\nbody\n"},
      {"closing line keeps its tail", "---\nname: x\n----- tail\nbody",
       R"(name="x" description="" model="" tools=absent skills=absent mcp=absent any)", "-- tail\nbody"},
      {"carriage returns", "---\r\nname: x\r\n---\r\nbody\r\n",
       R"(name="x" description="" model="" tools=absent skills=absent mcp=absent any)", "\r\nbody\r\n"},
      {"invalid yaml", "---\nname: [open\n---\nbody", kEmpty, "---\nname: [open\n---\nbody"},
      {"list under name", "---\nname: [a]\n---\nbody", kEmpty, "---\nname: [a]\n---\nbody"},
      {"mapping under tools", "---\ntools: {a: b}\n---\nbody", kEmpty, "---\ntools: {a: b}\n---\nbody"},
      {"nested list in tools", "---\ntools: [[a]]\n---\nb", kEmpty, "---\ntools: [[a]]\n---\nb"},
      {"repeated key", "---\nname: a\nname: b\n---\nbody", kEmpty, "---\nname: a\nname: b\n---\nbody"},
      {"top level is a text", "---\nhello\n---\nbody", kEmpty, "---\nhello\n---\nbody"},
      {"top level is a list", "---\n- a\n---\nbody", kEmpty, "---\n- a\n---\nbody"},
      {"empty front matter", "---\n---\nbody", kEmpty, "body"},
      {"comma tools and comma skills", "---\ntools: fs, ,web,,  shell \nskills: a, b\n---\nB",
       R"(name="" description="" model="" tools=["fs" "web" "shell"] skills=["a, b"] mcp=absent any)", "B"},
      {"tools without value", "---\ntools:\nskills: ~\nmcpServers: null\n---\nB", kEmpty, "B"},
      {"blank one-text lists are absent", "---\nskills: '  '\nmcpServers: ''\n---\nB", kEmpty, "B"},
      {"comma text of only commas is an empty list", "---\ntools: ' , '\n---\nB",
       R"(name="" description="" model="" tools=[] skills=absent mcp=absent none)", "B"},
      {"lists are kept as written", "---\ntools: [' fs ', web]\nskills: [x, ~]\nmcpServers: [Git]\n---\nB",
       R"(name="" description="" model="" tools=[" fs " "web"] skills=["x" ""] mcp=["Git"] any)", "B"},
      {"model only", "---\nmodel: fast\n---\nB",
       R"(name="" description="" model="fast" tools=absent skills=absent mcp=absent any)", "B"},
      {"unknown and differently cased keys are ignored", "---\nName: x\ncolor: red\n---\nB", kEmpty, "B"},
      {"scalars keep their YAML text", "---\nname: 007\ndescription: 1.50\ntools: [1, 2.50, true]\nskills: 42\n---\nB",
       R"(name="007" description="1.50" model="" tools=["1" "2.50" "true"] skills=["42"] mcp=absent any)", "B"},
      {"quoted null is text", "---\nname: 'null'\nmcpServers: a, b\n---\nB",
       R"(name="null" description="" model="" tools=absent skills=absent mcp=["a, b"] any)", "B"},
      {"block scalar description", "---\ndescription: |\n  line one\n  line two\n---\nB",
       R"(name="" description="line one\nline two" model="" tools=absent skills=absent mcp=absent any)", "B"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.what);
    auto parsed = parse_instruction_markdown(c.text);
    EXPECT_EQ(fm_text(parsed.frontmatter), c.want_fm);
    EXPECT_EQ(parsed.body, c.want_body);
    EXPECT_EQ(strip_instruction_frontmatter(c.text), c.want_body);
  }
}

}  // namespace
}  // namespace ruvak::agent
