/*
 * Checks the markup functions, the colour lookups and the terminal sequence translator against
 * literal texts, mostly through tables of cases. The text checks go through strip_tags(), so they
 * see only what would be displayed, while the style checks read the characters from
 * parse_markup(). The translator is tested both in one call and with a sequence cut between two
 * writes.
 */
#include "platform/term/markup.hpp"

#include <gtest/gtest.h>

namespace ruvak::term {
namespace {

std::string shown(std::string_view markup) { return strip_tags(markup); }

TEST(Markup, TagsAndEscapes) {
  struct Case {
    const char* in;
    const char* shown;
  };
  // Rows whose brackets form no tag must come back unchanged. An escaped run loses exactly one
  // "[", so "[red[[]" shows as "[red[]".
  const Case cases[] = {
      {"[red]x[-]y", "xy"},
      {"[#4fc1ff]@a.txt[-]", "@a.txt"},
      {"[::b]you[-]", "you"},
      {"[black:yellow]sel[-:-]", "sel"},
      {"[red[]", "[red]"},    // escaped tag
      {"[red[[]", "[red[]"},  // escaped twice
      {"[]", "[]"},           // empty brackets are text
      {"[not a colour]", "[not a colour]"},
      {"a[1]b", "a[1]b"},
      {"[#12345]", "[#12345]"},    // a short hex is not a colour
      {"[::z]", "[::z]"},          // unknown attribute
      {"[a:b:c:d]", "[a:b:c:d]"},  // too many parts
      {"x[", "x["},
      {"[red", "[red"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.shown) << c.in;
}

TEST(Markup, EscapeMakesEveryTagLiteral) {
  const char* texts[] = {"[red]", "[-]",   "[::b]bold", "a [black:yellow] b", "[red[]", "[x]",
                         "[]",    "plain", "[[red]]",   "[#4fc1ff]",          "[a b]"};
  // Escaping and then stripping must give back the input, even one already escaped.
  for (const char* t : texts) {
    EXPECT_EQ(shown(escape(t)), t) << t;
  }
  EXPECT_EQ(escape("[red]"), "[red[]");
  // Empty brackets are text already, so escape() adds nothing.
  EXPECT_EQ(escape("[]"), "[]");
}

TEST(Markup, StylesFollowTags) {
  Style base;
  Style st = base;
  // Each tag changes only the parts it names: "[-]" before c resets the foreground, and the yellow
  // background stays until "[-:-:-]".
  auto lines = parse_markup("[red]a[:yellow]b[-]c[::bu]d[-:-:-]e[#4fc1ff]f", true, base, st);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 6u);
  EXPECT_EQ(lines[0][0].style.fg, Color::palette(9));
  EXPECT_TRUE(lines[0][0].style.bg.is_default());
  EXPECT_EQ(lines[0][1].style.fg, Color::palette(9));
  EXPECT_EQ(lines[0][1].style.bg, Color::palette(11));
  EXPECT_TRUE(lines[0][2].style.fg.is_default());
  EXPECT_EQ(lines[0][2].style.bg, Color::palette(11));
  EXPECT_EQ(lines[0][3].style.attrs, kBold | kUnderline);
  EXPECT_EQ(lines[0][4].style, base);
  EXPECT_EQ(lines[0][5].style.fg, Color::rgb(0x4fc1ff));
  EXPECT_EQ(st.fg, Color::rgb(0x4fc1ff)) << "the style in force at the end is handed back";

  // Markup off: tags are text.
  Style st2;
  // The five characters of "[red]" and the "a" make six.
  auto raw = parse_markup("[red]a", false, base, st2);
  EXPECT_EQ(raw[0].size(), 6u);
}

TEST(Markup, ColoursMapToThePalette) {
  EXPECT_EQ(Color::rgb(0xff0000).index(), 9);
  EXPECT_EQ(Color::rgb(0x4fc1ff).index(), 75);
  // A count of 16 limits the search to the system colours, so 0x4fc1ff gives 14 here but 75 above.
  EXPECT_EQ(nearest_palette(0xffff00, 16), 11);
  EXPECT_EQ(nearest_palette(0x4fc1ff, 16), 14);
  EXPECT_EQ(color_by_name("Yellow"), Color::palette(11));
  EXPECT_FALSE(color_by_name("nope").has_value());
}

TEST(AnsiWriter, TranslatesColourSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each wanted tag states all three parts, with "-" for a default. Some literals are split
  // because a hex escape takes in every hex digit after it: "\x07c" would be one character.
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"bold then reset", "\x1b[1mhi\x1b[0m", "[-:-:b]hi[-:-:-]"},
      {"basic fg", "\x1b[31mred\x1b[39m", "[maroon:-:-]red[-:-:-]"},
      {"bright fg", "\x1b[91mx", "[red:-:-]x"},
      {"256 colour", "\x1b[38;5;75mx", "[#5fafff:-:-]x"},
      {"true colour bg", "\x1b[48;2;1;2;3mx", "[-:#010203:-]x"},
      {"brackets in text are escaped", "see [red] here", "see [red[] here"},
      {"other sequences dropped",
       "a\x1b[2Kb\x1b]0;title\x07"
       "c",
       "abc"},
      {"two-byte sequence dropped",
       "a\x1b"
       "7b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_ansi(c.in), c.want) << c.name;

  // A sequence split across writes.
  std::string out;
  // The first write ends inside the sequence, so only "a" can go out before the second completes
  // it.
  AnsiWriter w([&](std::string_view s) { out.append(s); });
  w.write("a\x1b[3");
  w.write("1mb");
  EXPECT_EQ(out, "a[maroon:-:-]b");
  EXPECT_EQ(strip_tags(out), "ab");
}

}  // namespace
}  // namespace ruvak::term
