// Text helpers: quoting, Unicode trimming and case, UTF-8 checks, splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::str {

// Double-quoted form with escapes (the "%q" of messages): \a \b \f \n \r \t
// \v \\ \" for those characters, \xNN for other control bytes and invalid
// UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes; printable Unicode is kept.
std::string quote(std::string_view s);

// Text from a model, a tool or a file made safe to show on a terminal: line
// feeds and tabs stay, every other control character (C0, DEL, C1), Unicode
// format character (bidirectional overrides and isolates, but not the
// zero-width joiner of emoji sequences), line and paragraph separator and
// invalid UTF-8 byte is written in its quote() escape (\r, \x1b, \u202e,
// \xff). Nothing else changes: no quotes are added, backslashes stay single.
std::string visible(std::string_view s);

// How one_line() shows a value.
struct OneLine {
  // Longest shown form in bytes; a longer one keeps its start and its end
  // around a note that gives the value's whole length in bytes.
  size_t max = 240;
  // Names and hosts: every character outside ASCII escaped too, so that a
  // look-alike letter (Cyrillic "\u0456" for "i") cannot pass for another.
  bool ascii = false;
};

// A value that a file, a registry, a server or a model wrote, shown inside
// one line of a list the user answers from (an item of the trust question,
// an install or settings value, a rule's reason): every character that is
// not printable as itself (line feed, carriage return, tab and the other
// controls, Unicode format characters such as bidirectional and zero-width
// marks, default-ignorable characters, separators other than the space,
// private-use and unassigned code points) and every invalid UTF-8 byte is
// written in its quote() escape, so the value can neither start a line of
// its own nor hide a part of itself. No quotes are added.
std::string one_line(std::string_view s, const OneLine& how = {});

// One word as a POSIX shell reads it back: the word itself when it is made
// only of letters, digits and _-./:=+, else in single quotes (a quote inside
// written '\''); '' for the empty word. Joined with spaces, the words of a
// command line stay apart however they are written.
std::string shell_quote(std::string_view word);

// Decodes one UTF-8 rune at s[i]. Returns the rune and sets `width`; an
// invalid or truncated sequence yields U+FFFD with width 1.
char32_t decode_rune(std::string_view s, size_t i, size_t& width);
void append_rune(std::string& out, char32_t r);
bool valid_utf8(std::string_view s);

// Unicode white space (tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the
// White_Space runes above Latin-1).
bool is_space(char32_t r);
std::string_view trim_space(std::string_view s);
// trim_space as an owned string.
std::string trimmed(std::string_view s);
std::string_view trim_left_space(std::string_view s);
std::string_view trim_right_space(std::string_view s);
// What follows the first white-space-separated word, trimmed ("/goal  x y " → "x y").
std::string_view after_first_word(std::string_view s);
// Trims only ASCII space, tab, CR and LF.
std::string_view trim_ascii(std::string_view s);

// Simple (one rune to one rune) Unicode case mapping.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);
// Unicode case-insensitive equality (simple folding).
bool equal_fold(std::string_view a, std::string_view b);

// Splits on every occurrence of `sep` (empty pieces kept). Empty `s` gives {""}.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on runs of white space, dropping empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Number of runes in s (invalid bytes count one each).
size_t rune_count(std::string_view s);

}  // namespace ruvak::str
