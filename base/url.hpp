// Percent-escaping of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace ruvak::url {

// A query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX".
std::string query_escape(std::string_view s);

// One path segment: letters, digits and "-_.~" stay, every other byte ("/"
// included) becomes "%XX", so the result can never add or leave a segment.
std::string path_escape(std::string_view s);

}  // namespace ruvak::url
