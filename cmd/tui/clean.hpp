// Cleaning of text before it reaches the screen or a model, and the colouring
// of "@" file references.
#pragma once

#include <string>
#include <string_view>

namespace ruvak::tui {

// Drops control bytes (tab, line feed and carriage return stay) and whole
// terminal escape sequences (control sequences, operating-system commands,
// device-control and similar strings, two-byte escapes).
std::string strip_terminal_control_sequences(std::string_view text);

// strip_terminal_control_sequences, then removes the colour-query answers a
// terminal types back ("11;rgb:ffff/ffff/ffff") when their introducer was
// already taken by the key reader.
std::string sanitize_input_text(std::string_view text);

// The text escaped for the colour markup, with each "@" reference to an
// existing file or directory (taken against `base_dir`) coloured.
std::string colorize_file_refs(std::string_view text, const std::string& base_dir);

}  // namespace ruvak::tui
