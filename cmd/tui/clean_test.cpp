/*
 * Table-driven checks of the three text functions: each row holds an input and the exact output
 * expected, and its name is printed when it fails.
 */
#include "cmd/tui/clean.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::tui {
namespace {

TEST(Clean, StripTerminalControlSequences) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // "\x1b" and "7b" are separate literals because a hex escape would otherwise swallow the 7 and
  // the b. The NUL row passes its length, 5, because a string built from a plain literal would
  // stop at the first zero byte.
  const Case cases[] = {
      {"colour sequence", "a\x1b[31mb", "ab"},
      {"OSC ended by BEL", "\x1b]0;title\x07x", "x"},
      {"OSC ended by ST", "\x1b]11;rgb:0/0/0\x1b\\x", "x"},
      {"trailing lone ESC", "ab\x1b", "ab"},
      {"unterminated CSI drops the rest", "a\x1b[12;3", "a"},
      {"unterminated OSC drops the rest", "a\x1b]0;t", "a"},
      {"DCS to ST", "a\x1bPq#0;2\x1b\\b", "ab"},
      {"APC unterminated", "a\x1b_xyz", "a"},
      {"two-byte escape",
       "a\x1b"
       "7b",
       "ab"},
      {"tab LF CR DEL survive", "a\tb\nc\rd\x7f", "a\tb\nc\rd\x7f"},
      {"NUL and BEL dropped",
       std::string("a\0b\x07"
                   "c",
                   5),
       "abc"},
      {"high bytes kept", "h\xc3\xa9\x80", "h\xc3\xa9\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_control_sequences(c.in), c.want) << c.name;
}

TEST(Clean, SanitizeInputText) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // In the second row the blanks on both sides of the reply go with it and a single one comes
  // back, hence "a b".
  const Case cases[] = {
      {"leading reply", "11;rgb:ffff/ffff/ffff hello", "hello"},
      {"reply between words", "a 10;rgb:0000/1111/2222 b", "a b"},
      {"reply for parameter 1 at the start without blank", "1;rgb:a/b/c", ""},
      {"other parameters stay", "12;rgb:a/b/c x", "12;rgb:a/b/c x"},
      {"escape sequence and reply", "\x1b]11;rgb:0/0/0\x07hi", "hi"},
      {"plain text", "hello world", "hello world"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_input_text(c.in), c.want) << c.name;
}

TEST(Clean, ColorizeFileRefs) {
  testsupport::TempHome home;
  home.write(home.work() + "/notes.txt", "x");
  // notes.txt and src are made on disk because colouring depends on what exists; "@missing.txt" is
  // never made and so must come back unchanged.
  ASSERT_TRUE(fs::mkdir_all(home.work() + "/src").ok());
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"file", "see @notes.txt now", "see [#4fc1ff]@notes.txt[-] now"},
      {"directory", "@src", "[#4fc1ff]@src[-]"},
      {"missing stays plain", "@missing.txt", "@missing.txt"},
      {"text is escaped", "[red] @notes.txt [b]", "[red[] [#4fc1ff]@notes.txt[-] [b[]"},
      {"no references", "plain [x]", "plain [x[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(colorize_file_refs(c.in, home.work()), c.want) << c.name;
}

}  // namespace
}  // namespace ruvak::tui
