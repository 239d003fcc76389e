// Shell command lines read as text, before anything runs: which bytes quoting
// covers, the pieces between control operators, and the words once quoting is
// removed. The permission matcher reads a line as the shell does; the safety
// floor reads it bare, every byte as written, so that no quote can hide an
// operator from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::shell {

// Where a byte of a command line stands with respect to quoting.
enum class Quote : unsigned char {
  Plain,    // outside quotes, not escaped
  Single,   // inside single quotes (the quote characters included)
  Double,   // inside double quotes, not escaped (the quote characters included)
  Escaped,  // a backslash outside single quotes, or the byte it escapes
  Joined,   // a backslash before a line feed, or that line feed: the shell removes both
};

// One byte of a command line as the shell reads it.
struct Char {
  Quote quote = Quote::Plain;
  // Dropped by quote removal: quote characters, backslashes that escape, and
  // both bytes of a line continuation.
  bool removed = false;
};

// How a line is read.
enum class Reading {
  Shell,  // single and double quotes, backslashes and line continuations as the shell reads them
  Bare,   // every byte as written: nothing is quoted or escaped
};

// The shell's reading of every byte of `line` (one entry per byte). An
// unterminated quote runs to the end of the line. Inside double quotes a
// backslash is removed only before $, `, ", \ and a line feed.
std::vector<Char> scan(std::string_view line);

// The pieces of `line` between the control operators &&, ||, |&, ;, |, & and
// line feeds, as written: not trimmed, empty pieces kept, at least one piece.
// Shell reading: operators count only where `scan` finds them plain, line
// continuations are removed, and an "&" right after or right before ">"
// belongs to a redirection (2>&1, >&2, &>file). Bare reading: every ;, &, |
// and line feed cuts, whatever surrounds it.
std::vector<std::string> split_commands(std::string_view line, Reading reading);

// The words of `line` after quote removal: split at unquoted white space
// (`is_space`); a quoted empty string is an empty word.
std::vector<std::string> words(std::string_view line);

// `line` with every line continuation (backslash, line feed) removed and
// every other single quote, double quote and backslash dropped, wherever it
// stands: what its words come to once quoting is gone, without relying on
// where the quotes pair up.
std::string strip_quote_chars(std::string_view line);

// Space, tab, line feed, carriage return, vertical tab or form feed.
bool is_space(char c);

}  // namespace ruvak::shell
