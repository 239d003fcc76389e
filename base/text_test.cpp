#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "base/utf8.hpp"

namespace ruvak {
namespace {

TEST(Quote, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xC3\xA9llo \xE2\x9C\x93", "\"h\xC3\xA9llo \xE2\x9C\x93\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str::quote(c.in), c.want);
}

TEST(Visible, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Line feeds, tabs, quotes, backslashes and printable Unicode stay.
      {"ls -la\n\techo \"a\\b\" h\xC3\xA9 \xE2\x9C\x93", "ls -la\n\techo \"a\\b\" h\xC3\xA9 \xE2\x9C\x93"},
      // A carriage return and an erase-line sequence cannot hide what came before.
      {"touch X #\r\x1b[2Kls -la", R"(touch X #\r\x1b[2Kls -la)"},
      {std::string("\a\b\f\v\x00\x7f", 6), R"(\a\b\f\v\x00\x7f)"},
      // C1 controls, as characters and as stray bytes; invalid UTF-8.
      {"\xC2\x9B"
       "31m",
       R"(\u009b31m)"},
      {"\x9b"
       "31m\xff",
       R"(\x9b31m\xff)"},
      // Bidirectional overrides and isolates, line and paragraph separators.
      {"a\xE2\x80\xAE"
       "cba\xE2\x81\xA6"
       "x\xE2\x80\xA8y\xE2\x80\xA9",
       R"(a\u202ecba\u2066x\u2028y\u2029)"},
      // The joiner of emoji sequences stays; other zero-width format characters do not.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},
      {"a\xE2\x80\x8B"
       "b\xF3\xA0\x80\x81",
       R"(a\u200bb\U000e0001)"},
  };
  for (const auto& c : cases) EXPECT_EQ(str::visible(c.in), c.want) << str::quote(c.in);
}

TEST(Text, OneLineKeepsAValueOnItsLine) {
  struct {
    std::string in;
    str::OneLine how;
    std::string want;
  } cases[] = {
      // Printable text, Unicode letters and wide characters stay as written.
      {"npx -y @scope/server h\xC3\xA9 \xE6\xBC\xA2", {}, "npx -y @scope/server h\xC3\xA9 \xE6\xBC\xA2"},
      // A value cannot start a line of its own or overwrite the one it is on.
      {"a\n  other.json: hook\r\x1b[2Kb\tc", {}, R"(a\n  other.json: hook\r\x1b[2Kb\tc)"},
      {"\xC2\x85x\xE2\x80\xA8y\xE2\x80\xA9z\x0b\x0c", {}, R"(\u0085x\u2028y\u2029z\v\f)"},
      // Bidirectional, zero-width and other invisible characters, the
      // emoji joiner included; spaces other than the plain one.
      {"a\xE2\x80\xAE"
       "b\xE2\x81\xA6"
       "c\xE2\x80\x8B"
       "d\xE2\x80\x8D"
       "e\xEF\xBB\xBF"
       "f\xE2\x80\x8F"
       "g\xCD\x8F"
       "h\xEF\xB8\x8F",
       {},
       R"(a\u202eb\u2066c\u200bd\u200de\ufefff\u200fg\u034fh\ufe0f)"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE3\x85\xA4"
       "d",
       {},
       R"(a\u00a0b\u3000c\u3164d)"},
      // Private use, unassigned, invalid bytes and a stray NUL.
      {std::string("\xEE\x80\x80\xF0\x9F\xAF\xBF\xff\x00", 9), {}, R"(\ue000\U0001fbff\xff\x00)"},
      // Names and hosts: a look-alike letter is escaped.
      {"g\xD1\x96thub", {.ascii = true}, R"(g\u0456thub)"},
      {"https://\xD0\xB0pple.com/\xC3\xA9", {.ascii = true}, R"(https://\u0430pple.com/\u00e9)"},
      {"github", {.ascii = true}, "github"},
  };
  for (const auto& c : cases) EXPECT_EQ(str::one_line(c.in, c.how), c.want) << str::quote(c.in);
}

TEST(Text, OneLineBoundsALongValueWithItsLength) {
  // The start and the end stay, the middle makes way for the whole length.
  std::string v = "START" + std::string(200000, 'x') + "\nEND";
  std::string shown = str::one_line(v, {.max = 60});
  EXPECT_LT(shown.size(), 140u);
  EXPECT_TRUE(shown.starts_with("STARTxxx")) << shown;
  EXPECT_TRUE(shown.ends_with(R"(xx\nEND)")) << shown;
  EXPECT_NE(shown.find("[middle left out; 200009 bytes in all]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  // A cut never splits an escape or a character.
  for (std::string unit : {std::string("\xE2\x80\xAE"), std::string("\xE6\xBC\xA2"), std::string("\n")}) {
    std::string many;
    for (int i = 0; i < 100; i++) many += unit;
    std::string out = str::one_line(many, {.max = 41});
    std::string one = str::one_line(unit);
    std::string head = out.substr(0, out.find(" … ["));
    std::string tail = out.substr(out.find("] … ") + std::string("] … ").size());
    EXPECT_EQ(head.size() % one.size(), 0u) << out;
    EXPECT_EQ(tail.size() % one.size(), 0u) << out;
    EXPECT_TRUE(str::valid_utf8(out)) << str::quote(out);
  }
  // At the bound a value is shown whole.
  EXPECT_EQ(str::one_line(std::string(240, 'a')), std::string(240, 'a'));
}

TEST(Unicode, TrimAndCase) {
  EXPECT_EQ(str::trim_space("\xE3\x80\x80 \t hi there\n\xC2\xA0"), "hi there");
  EXPECT_EQ(str::trim_space("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(str::to_lower("\xC3\x89T\xC3\x89 ABC"), "\xC3\xA9t\xC3\xA9 abc");
  EXPECT_EQ(str::to_upper("stra\xC3\x9f"
                          "e"),
            "STRA\xE1\xBA\x9E"
            "E");
  EXPECT_TRUE(str::equal_fold("R\xC3\x89SUM\xC3\x89", "r\xC3\xa9sum\xC3\xa9"));
  // ASCII compares byte by byte; only letters differ by case, and a longer
  // sequence that folds to an ASCII letter still matches it.
  struct {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"", "", true},
      {"Name", "nAME", true},
      {"tools", "tool", false},
      {"tool", "tools", false},
      {"a", "b", false},
      {"@", "`", false},
      {"[", "{", false},
      {"_", "\x7f", false},
      {"\xE2\x84\xAA", "k", true},  // the Kelvin sign
      {"K", "\xE2\x84\xAA", true},
      {"x\xff", "X\xff", true},
      {"\xC3\x89", "E", false},
  };
  for (const auto& c : folds) EXPECT_EQ(str::equal_fold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(str::trim_ascii(" \t x \r\n"), "x");
  EXPECT_EQ(str::fields("  a b\t\nc  "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Unicode, AfterFirstWord) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"/goal  tests pass ", "tests pass"},
      {"  /status", ""},
      {"", ""},
      {"/loop\xE3\x80\x80"
       "5m ping",
       "5m ping"},  // an ideographic space ends the word
      {"/x\xC2\xA0y z", "y z"},
  };
  for (const auto& c : cases) EXPECT_EQ(str::after_first_word(c.in), c.want) << c.in;
}

// Columns and cluster starts as terminals lay the text out: marks and
// joiners go with their base character, a joined pictograph shares the cells
// of the one before.
TEST(Unicode, ClustersAndWidths) {
  struct Case {
    const char* name;
    std::u32string text;
    int width;
    std::vector<size_t> starts;  // indices of the characters that begin a cluster
  } cases[] = {
      {"ascii", U"ab", 2, {0, 1}},
      {"decomposed e acute", U"e\u0301x", 2, {0, 2}},
      {"devanagari namaste", U"\u0928\u092e\u0938\u094d\u0924\u0947", 4, {0, 1, 2, 4}},
      {"devanagari spacing vowel", U"\u0915\u093e", 2, {0}},
      {"thai greeting", U"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", 4, {0, 1, 3, 4}},
      {"family emoji", U"\U0001f468\u200d\U0001f469\u200d\U0001f467!", 3, {0, 5}},
      {"joiner between letters", U"a\u200db", 2, {0, 2}},
      {"wide", U"\u65e5\u672c", 4, {0, 1}},
      {"hebrew in logical order", U"\u05e9\u05dc\u05d5\u05dd", 4, {0, 1, 2, 3}},
      {"control", U"a\tb", 2, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    str::ClusterWalk walk;
    int width = 0;
    std::vector<size_t> starts;
    std::string utf8;
    for (size_t i = 0; i < c.text.size(); i++) {
      int w = 0;
      if (walk.feed(c.text[i], w)) starts.push_back(i);
      width += w;
      str::append_rune(utf8, c.text[i]);
    }
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(str::display_width(utf8), c.width) << c.name;
  }
}

TEST(Duration, Format) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {duration_cast<Duration>(90s), "1m30s"},
      {duration_cast<Duration>(1500ms), "1.5s"},
      {duration_cast<Duration>(250ms), "250ms"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {Duration(3), "3ns"},
      {duration_cast<Duration>(1h), "1h0m0s"},
      {duration_cast<Duration>(1h + 2min) + duration_cast<Duration>(3500ms), "1h2m3.5s"},
      {-duration_cast<Duration>(90min), "-1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}

TEST(Duration, Parse) {
  using namespace std::chrono;
  struct Case {
    const char* in;
    int64_t want_ns;
  } ok[] = {
      {"0", 0},
      {"1h2m3.5s", 3723500000000},
      {"-1.5h", -5400000000000},
      {"+5s", 5000000000},
      {"300ms", 300000000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"2ns", 2},
      {".5s", 500000000},
      {"1.s", 1000000000},
  };
  for (const auto& c : ok) {
    auto r = parse_duration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want_ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = parse_duration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(Time, Rfc3339RoundTrip) {
  auto t = parse_rfc3339("2026-12-14T09:30:05Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(format_rfc3339(*t, false, true), "2026-12-14T09:30:05Z");
  auto f = parse_rfc3339("2026-12-14T10:30:05.120+01:00");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(format_rfc3339(*f, true, true), "2026-12-14T09:30:05.12Z");
  EXPECT_EQ(format_rfc3339(*f, false, true), "2026-12-14T09:30:05Z");
  EXPECT_FALSE(parse_rfc3339("2026-12-14 09:30:05").ok());
  EXPECT_FALSE(parse_rfc3339("2026-12-14T09:30:05").ok());
  // Beyond what a TimePoint holds either way, offsets included.
  for (const char* far :
       {"4052-03-08T02:30:00-05:00", "0001-01-01T00:00:00Z", "2262-04-11T23:47:17Z", "1677-09-21T00:12:43+01:00"}) {
    auto r = parse_rfc3339(far);
    ASSERT_FALSE(r.ok()) << far;
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << far;
  }
  auto edge = parse_rfc3339("2262-04-11T23:47:15.999999999Z");
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(format_rfc3339(*edge, false, true), "2262-04-11T23:47:15Z");
  EXPECT_EQ(format_stamp(*t).size(), 15u);
}

TEST(Path, CleanJoinAndFriends) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a/b/", "a/b"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"./a//b/./c", "a/b/c"},
      {"/", "/"},
      {"..", ".."},
      {"a/..", "."},
      // Paths already clean come back as they are; names that only begin or
      // end with dots are names.
      {"/a/b", "/a/b"},
      {"a", "a"},
      {"/a/.b", "/a/.b"},
      {"a/..b", "a/..b"},
      {"..a/b.", "..a/b."},
      {"...", "..."},
      // One step from clean.
      {".", "."},
      {"/.", "/"},
      {"/..", "/"},
      {"//a", "/a"},
      {"a//", "a"},
      {"a/.", "a"},
      {"/a/./b", "/a/b"},
      {"a/b/..", "a"},
      {"../a", "../a"},
      {"a/...", "a/..."},
      {"/.../..", "/"},
      {"a/./", "a"},
      {".a/..", "."},
      {"//", "/"},
      {"a/b/.", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::clean(c.in), c.want) << c.in;
  EXPECT_EQ(path::join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(path::join({"", ""}), "");
  EXPECT_EQ(path::join({"/home/u", ".ruvak", "logs"}), "/home/u/.ruvak/logs");
  EXPECT_EQ(path::join({"/", "etc"}), "/etc");
  EXPECT_EQ(path::join({"a/", "/b"}), "a/b");
  EXPECT_EQ(path::join(std::vector<std::string>{"/x", "..", "y"}), "/y");
  EXPECT_EQ(path::base("/x/y.txt/"), "y.txt");
  EXPECT_EQ(path::dir("/x/y.txt"), "/x");
  EXPECT_EQ(path::dir("y"), ".");
  EXPECT_EQ(*path::rel("/a/b", "/a/c/d"), "../c/d");
  EXPECT_FALSE(path::rel("/a", "b").ok());
  EXPECT_TRUE(path::within("/a/b", "/a/b/c/../d"));
  EXPECT_FALSE(path::within("/a/b", "/a/bc"));
  EXPECT_FALSE(path::within("/a/b", "/a/b/../c"));
}

TEST(Random, UuidShape) {
  std::string u = rnd::uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
  EXPECT_NE(u, rnd::uuid_v4());
  // Four hyphens in their places, lower-case hex digits everywhere else.
  for (int n = 0; n < 64; ++n) {
    const std::string v = rnd::uuid_v4();
    ASSERT_EQ(v.size(), 36u);
    for (size_t i = 0; i < v.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      const bool hex = (v[i] >= '0' && v[i] <= '9') || (v[i] >= 'a' && v[i] <= 'f');
      EXPECT_TRUE(hyphen ? v[i] == '-' : hex) << v << " at " << i;
    }
  }
}

TEST(Strings, ShellQuoteKeepsWordsApart) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "''"},
               {"it's", "'it'\\''s'"},
               {"--format=%s", "'--format=%s'"},
               {"--max-count=5", "--max-count=5"},
               {"a/b.c:d+e_f-g", "a/b.c:d+e_f-g"},
               {"two words", "'two words'"},
               {"A=1 /tmp/x.sh", "'A=1 /tmp/x.sh'"},
               {"tab\there", "'tab\there'"},
               {"semi;colon", "'semi;colon'"}};
  for (const auto& c : cases) EXPECT_EQ(str::shell_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ruvak
