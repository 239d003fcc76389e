// Key and token values the program holds, kept out of what it prints and
// logs. Whoever reads such a value (an API key from the environment or the
// configuration, a header value of an MCP or A2A server, a search key) adds
// it here; the exits towards the user (the logger, the front ends' standard
// error, the terminal interface's panes, the event log) pass their text
// through `redact`, which puts "***" in place of every value added.
#pragma once

#include <string>
#include <string_view>

namespace ruvak::secrets {

// Values shorter than this are not kept: they would be found inside
// ordinary words.
inline constexpr size_t kMinLength = 8;

// Remembers a value (surrounding white space removed) for the life of the
// process.
void add(std::string_view value);
// The values of the environment variables, from an environment block as
// `environ` holds it, whose names say they hold a key or a token (the
// names ending in KEY, TOKEN, SECRET or PASSWORD, any case).
void add_from_environment(char** envp);

// The text with every remembered value replaced by "***".
std::string redact(std::string_view text);

// Writes the redacted text to standard error.
void write_stderr(std::string_view text);

// Forgets every value (tests).
void clear_for_tests();

}  // namespace ruvak::secrets
