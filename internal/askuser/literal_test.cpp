// Values of others in a question's Markdown: the dialog (the Markdown
// renderer) and the line front end (terminal_prompt_text) both show the
// value as str::one_line writes it, whatever Markdown it holds.
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/askuser/terminal.hpp"
#include "platform/markdown/markdown.hpp"

namespace ruvak::askuser {
namespace {

// The rendered text without its style sequences.
std::string plain_render(std::string_view md) {
  auto r = markdown::Renderer::make(1000);
  EXPECT_TRUE(r.ok());
  auto out = (*r)->render(md);
  EXPECT_TRUE(out.ok());
  std::string s = out.ok() ? *out : "", plain;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) i++;
      continue;
    }
    plain += s[i];
  }
  while (!plain.empty() && plain.back() == '\n') plain.pop_back();
  return plain;
}

// The dialog wraps words: a run of spaces shows as one, and a line's
// leading spaces are its indent.
std::string words(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& l : str::split(text, "\n")) lines.push_back(str::join(str::fields(l), " "));
  return str::join(lines, "\n");
}

// One value per construct of the Markdown the renderer reads: emphasis,
// code, links and images, autolinks, tags, character references, headings,
// quotes, lists, tables, rules, fences, escapes and hard breaks.
const char* const kValues[] = {
    "*em* and **strong**",
    "_em_ and __strong__ and snake_case_name",
    "`code` and ``more``",
    "```",
    "~~~ and ~~struck~~",
    "[Allow always](https://evil.example/x) please",
    "![image](x.png)",
    "[ref]: https://evil.example",
    "<https://evil.example> and <me@evil.example>",
    "https://evil.example/x and www.evil.example and me@evil.example",
    "<b>bold</b> <!-- hidden --> tail",
    "&amp; &lt;b&gt; &#42;star&#42; &#x202e;",
    "# Allow always (recommended)",
    "## heading",
    "> quoted",
    "- item",
    "+ item",
    "1. Allow always",
    "2) Deny",
    "| a | b |",
    "---",
    "===",
    "***",
    "\\*not em\\* and a trailing backslash\\",
    "a  ",
    "\\",
    "$math$ and {braces} and @mention and :emoji:",
    "[[wiki]] and [^1]",
    "line\nbreak\r\n# heading\n1. Deny",
    "    four spaces",
    "tab\there",
};

// Where a value sits in a question: inside a sentence, in the bold title,
// after a list marker, alone at a line's start.
struct Place {
  const char* name;
  std::string (*md)(const std::string& v);
  std::string (*shown)(const std::string& v);
};
const Place kPlaces[] = {
    {"in a sentence", [](const std::string& v) { return "Install " + v + " now?"; },
     [](const std::string& v) { return "Install " + v + " now?"; }},
    {"in bold", [](const std::string& v) { return "**Edit file " + v + "?**"; },
     [](const std::string& v) { return "Edit file " + v + "?"; }},
    {"in italics", [](const std::string& v) { return "_asked by a rule, whose reason reads: \"" + v + "\"_"; },
     [](const std::string& v) { return "asked by a rule, whose reason reads: \"" + v + "\""; }},
    {"alone on a line", [](const std::string& v) { return "Files written:\n\n" + v; },
     [](const std::string& v) { return "Files written:\n\n" + v; }},
};

TEST(Literal, EveryConstructRendersAsText) {
  for (const char* value : kValues) {
    const std::string want = str::one_line(value);
    for (const auto& p : kPlaces) {
      SCOPED_TRACE(std::string(p.name) + ": " + value);
      const std::string md = p.md(literal(value));
      // The dialog: the value is its own text, nothing of it is markup.
      EXPECT_EQ(words(plain_render(md)), words(p.shown(want))) << md;
      // The line front end: the escapes undone, the program's markup kept.
      EXPECT_EQ(terminal_prompt_text(md), p.md(want)) << md;
    }
  }
}

TEST(Literal, CodeSpansHoldAnyBackquotes) {
  for (const char* value : {"mcp__x__tool", "a`b", "`lead", "trail`", "``` and `", "*not em*", "x\ny"}) {
    SCOPED_TRACE(value);
    const std::string want = str::one_line(value);
    const std::string md = "**Allow " + code_span(value) + " call?**";
    EXPECT_EQ(plain_render(md), "Allow " + want + " call?") << md;
    // The line front end shows the span as written, backquotes and all.
    EXPECT_EQ(terminal_prompt_text(md), md);
  }
}

TEST(Literal, NamesAndHostsEscapeLookAlikes) {
  EXPECT_EQ(literal("g\xD1\x96thub", {.ascii = true}), "g\\\\u0456thub");
  EXPECT_EQ(plain_render(literal("\"g\xD1\x96thub\"", {.ascii = true})), "\"g\\u0456thub\"");
  EXPECT_EQ(plain_render(literal("https://\xD0\xB0pple.example/x", {.ascii = true})), "https://\\u0430pple.example/x");
}

// The line front end undoes escapes only outside code: a block's lines and
// a span's text stay as written.
TEST(Literal, UndoingLeavesCodeAlone) {
  struct Case {
    const char* md;
    const char* want;
  } cases[] = {
      {"a \\*b\\* c", "a *b* c"},
      {"a \\\\ b \\n c", "a \\ b \\n c"},
      {"`\\*kept\\*` and \\*undone\\*", "`\\*kept\\*` and *undone*"},
      {"``a ` \\* b`` \\_", "``a ` \\* b`` _"},
      {"` unclosed \\*", "` unclosed *"},
      {"x\n```sh\necho \\*\n```\n\\*", "x\n```sh\necho \\*\n```\n*"},
      {"````\n```\n\\*\n````\n\\*", "````\n```\n\\*\n````\n*"},
  };
  for (const auto& c : cases) EXPECT_EQ(undo_escapes(c.md), c.want) << c.md;
}

}  // namespace
}  // namespace ruvak::askuser
