// Decoding of an OpenAI-compatible embeddings answer into one vector per
// input, placed by each entry's index and scaled to unit length.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "internal/embed/embed.hpp"

namespace ruvak::embed {

// The answer for `inputs` texts, or the error that says what is wrong with it
// (not JSON, an error object, too few or too many entries, an index out of
// range or repeated, a value that is not a number).
Result<Vectors> decode_openai_embeddings(std::string_view body, size_t inputs);

// The direct scan that decode_openai_embeddings tries first: the vectors of an
// answer of the usual shape (valid JSON throughout; every entry with one
// integer "index" and one "embedding" array of numbers; as many entries as
// inputs, each index once; strings without escapes or bytes beyond ASCII),
// the same as the general decoding gives. Nothing for anything else, which
// the general decoding then accepts or refuses.
std::optional<Vectors> scan_openai_embeddings(std::string_view body, size_t inputs);

}  // namespace ruvak::embed
