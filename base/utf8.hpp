// Mending text that should be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ruvak::str {

// `s` with each invalid byte sequence replaced by U+FFFD; valid text is
// returned unchanged.
std::string to_valid_utf8(std::string_view s);

}  // namespace ruvak::str
