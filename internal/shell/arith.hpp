// Shell arithmetic over constants: the value of $((...)) when its text holds
// numbers and operators only, so that it is known before the line runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ruvak::shell {

// The value dash gives the expression, or nothing when it names a variable,
// assigns, divides by zero, overflows or is not well formed.
std::optional<int64_t> arithmetic_constant(std::string_view expr);

}  // namespace ruvak::shell
