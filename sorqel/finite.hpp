// The finiteness check of vectors given to add and search. Internal to the
// package.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace ruvak::sorqel {

// What makes v unusable, or nothing: its first NaN or infinite coordinate
// ("coordinate 3 is NaN"), or a length that float32 cannot hold (the length
// is kept as float32, and an infinite one would turn scores into NaN).
std::optional<std::string> non_finite(std::span<const float> v);

}  // namespace ruvak::sorqel
