// Base64 in the standard alphabet (RFC 4648) with "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::b64 {

std::string encode(std::string_view data);
// Accepts only the padded standard form; anything else is an Invalid error
// naming the offset of the first bad byte.
Result<std::string> decode(std::string_view text);

}  // namespace ruvak::b64
