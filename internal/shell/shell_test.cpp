#include "internal/shell/shell.hpp"

#include <gtest/gtest.h>

namespace ruvak::shell {
namespace {

using Strings = std::vector<std::string>;

// One letter per byte: p plain, s single, d double, e escaped, j joined;
// upper case when quote removal drops the byte.
std::string states(std::string_view line) {
  std::string out;
  for (const Char& c : scan(line)) {
    char l = "psdej"[static_cast<int>(c.quote)];
    out.push_back(c.removed ? static_cast<char>(l - 'a' + 'A') : l);
  }
  return out;
}

TEST(Scan, QuotesEscapesAndContinuations) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"a b", "ppp"},
      {"'a\"b'", "SsssS"},
      {"\"a'$\"", "DdddD"},
      {"\\'x", "Eep"},
      // Inside double quotes a backslash stays unless it escapes $ ` " or \.
      {"\"\\$\\a\"", "DEeeeD"},
      {"\"\\\"\"", "DEeD"},
      {"a\\\nb", "pJJp"},
      {"\"a\\\nb\"", "DdJJdD"},
      // Inside single quotes a backslash-newline is text.
      {"'\\\n'", "SssS"},
      // Unterminated quotes and a trailing backslash.
      {"'ab", "Sss"},
      {"x\\", "pE"},
      {"\"x\\", "Dde"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(states(c.line), c.want) << c.line;
}

TEST(SplitCommands, ShellAndBareReadings) {
  struct Case {
    std::string line;
    Reading reading;
    Strings want;
  } cases[] = {
      {"ls -la && rm -rf build", Reading::Shell, {"ls -la ", " rm -rf build"}},
      {"a;;b", Reading::Shell, {"a", "", "b"}},
      {"  ls  ", Reading::Shell, {"  ls  "}},
      {"", Reading::Shell, {""}},
      {"echo 'a;b' \"c|d\" e\\&f", Reading::Shell, {"echo 'a;b' \"c|d\" e\\&f"}},
      {"make 2>&1 | tee log &>x", Reading::Shell, {"make 2>&1 ", " tee log &>x"}},
      {"make \\\nall\nls", Reading::Shell, {"make all", "ls"}},
      // Bare: every separator byte cuts, quotes and escapes notwithstanding.
      {"echo 'a;b' && rm x", Reading::Bare, {"echo 'a", "b' ", "", " rm x"}},
      {"make 2>&1", Reading::Bare, {"make 2>", "1"}},
      {"a\\\nb", Reading::Bare, {"a\\", "b"}},
      {";", Reading::Bare, {"", ""}},
      {"", Reading::Bare, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_commands(c.line, c.reading), c.want) << c.line << (c.reading == Reading::Bare ? " (bare)" : "");
  }
}

TEST(Words, QuotesAndEscapes) {
  struct Case {
    std::string line;
    Strings want;
  } cases[] = {
      {"sed -n 's/a b/c/' \"x y\" z\\ w", {"sed", "-n", "s/a b/c/", "x y", "z w"}},
      {"a \"b\\\"c\" ''", {"a", "b\"c", ""}},
      {"   ", {}},
      {"\"a\\b\" 'c\\d'", {"a\\b", "c\\d"}},
      {"a\\\nb c \\\n d", {"ab", "c", "d"}},
      {"tab\tand\nnewline", {"tab", "and", "newline"}},
      {"'unterminated x", {"unterminated x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.line), c.want) << c.line;
}

TEST(StripQuoteChars, DropsEveryQuoteAndBackslash) {
  EXPECT_EQ(strip_quote_chars("r'm' -rf \"/\" \\/x"), "rm -rf / /x");
  EXPECT_EQ(strip_quote_chars("plain"), "plain");
  // A continuation joins the lines; a lone backslash before other text goes.
  EXPECT_EQ(strip_quote_chars("rm -fr \\\n/opt \\x"), "rm -fr /opt x");
}

}  // namespace
}  // namespace ruvak::shell
