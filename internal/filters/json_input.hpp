// JSON found in a command's output, read as the filters see it: numbers are
// double-precision values, and nesting deeper than the filters handle is
// refused before it is parsed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ruvak::filters {

inline constexpr int kMaxOutputJsonDepth = 256;

Result<nlohmann::json> parse_output_json(std::string_view text);

}  // namespace ruvak::filters
