/*
 * Renders small Markdown samples and compares the result with the exact text expected. Layout is
 * checked with the style sequences removed by plain, so a wrong break or indent shows without
 * colours in the way. A separate test looks at the raw bytes of the styles, and the last one
 * checks the accepted width and empty input. The samples go through the local render helper, which
 * builds a new Renderer per call.
 */
#include "platform/markdown/markdown.hpp"

#include <gtest/gtest.h>

namespace ruvak::markdown {
namespace {

// The rendered text without its style sequences.
std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Skips one sequence: in "\x1b[0;1mb" the index moves from ESC to '0', runs on to the final
    // byte 'm' (0x40 to 0x7e), and the loop's own i++ steps past it to 'b'.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string render(std::string_view md, int width = 20) {
  auto r = Renderer::make(width);
  // EXPECT, not ASSERT: an ASSERT macro returns without a value and so does not compile in a
  // function that returns a string.
  EXPECT_TRUE(r.ok());
  auto out = (*r)->render(md);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

TEST(Markdown, Layout) {
  struct Case {
    const char* name;
    const char* md;
    const char* want;
  };
  // Expected texts assume the default width of 20 columns. Three words of 日本語 take 6+1+6+1+6 = 20
  // columns and just fit, though they are 29 bytes long.
  const Case cases[] = {
      {"paragraph wraps at words", "the quick brown fox jumps over the lazy dog",
       "the quick brown fox\njumps over the lazy\ndog\n"},
      {"paragraphs apart", "one\n\ntwo", "one\n\ntwo\n"},
      {"soft break is a blank", "one\ntwo", "one two\n"},
      {"hard break", "one  \ntwo", "one\ntwo\n"},
      {"headings", "# Title\n\n## Part\n\ntext", "Title\n\n## Part\n\ntext\n"},
      {"tight list", "- a\n- b\n\n1. x\n2. y", "• a\n• b\n\n1. x\n2. y\n"},
      {"list item wraps under its text", "- alpha beta gamma delta", "• alpha beta gamma\n  delta\n"},
      {"code block kept", "```\nint  x;\n  y\n```", "  int  x;\n    y\n"},
      {"inline styles", "**bold** and *it* and `code`", "bold and it and code\n"},
      {"link with its address", "[site](http://x.io)", "site (http://x.io)\n"},
      {"autolink once", "<http://x.io>", "http://x.io\n"},
      {"quote", "> said this", "│ said this\n"},
      {"entities", "a &amp; b &#65;", "a & b A\n"},
      {"references to controls and marks stay as written", "a&#27;[2J &#x202E;b &#10;c &#x2028;",
       "a&#27;[2J &#x202E;b\n&#10;c &#x2028;\n"},
      {"long word is cut", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst\nuvwxyz\n"},
      {"wide characters wrap by columns", "日本語 日本語 日本語 日本語", "日本語 日本語 日本語\n日本語\n"},
      {"table", "| a | bb |\n|---|---|\n| 1 | 2 |", "a │ bb\n──┼───\n1 │ 2 \n"},
      {"loose list", "- a\n\n- b\n\ntext", "• a\n\n• b\n\ntext\n"},
      {"nested list", "- a\n  - b\n- c", "• a\n  • b\n• c\n"},
      {"tags in text stay text", "[red] x", "[red] x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(render(c.md)), c.want) << c.name;
}

TEST(Markdown, StylesUseTerminalSequences) {
  std::string out = render("**b** `c`", 40);
  EXPECT_NE(out.find("\x1b[0;1mb"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0;38;5;203;48;5;236mc"), std::string::npos) << out;
  // The last five bytes are ESC, '[', '0', 'm' and the line feed, so the reset comes before the
  // line end.
  EXPECT_EQ(out.substr(out.size() - 5), "\x1b[0m\n") << "every line ends its style";
}

TEST(Markdown, WidthIsChecked) {
  EXPECT_FALSE(Renderer::make(5).ok());
  auto r = Renderer::make(80);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->width(), 80);
  auto empty = (*r)->render("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace ruvak::markdown
