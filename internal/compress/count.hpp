// The token measure of requests: cl100k_base counts when the ranks file
// (tokenizer.hpp) can be loaded, else the estimate (bytes + 3) / 4.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/genai/genai.hpp"

namespace ruvak::compress {

class Tokenizer;

// The process's tokenizer: loaded once, at the first call, from the first
// default path that holds a valid ranks file; null when none does (the load
// is not tried again).
const Tokenizer* shared_tokenizer();
// Starts loading the process's tokenizer on the shared background thread,
// once, so that the first count finds it ready (or waits for the rest of the
// load) instead of loading it then. Called where model turns are set up.
void prefetch_tokenizer();

// Tokens of a text under `tok`, or the byte estimate when `tok` is null.
int64_t count_text_with(const Tokenizer* tok, std::string_view text);
// The same with the process's tokenizer.
int64_t count_text(std::string_view text);
// A part: its text, plus for a call its name and (when it has arguments)
// their JSON, plus for a response its name and (when the map is not empty)
// the map's JSON.
int64_t count_part(const genai::Part& part);
// Every content: its role, 4, and its parts.
int64_t count_contents(const std::vector<genai::Content>& contents);
// A bound that count_contents never exceeds, found without the tokenizer:
// every token stands for at least one byte, so each text counts at most its
// length.
int64_t contents_byte_bound(const std::vector<genai::Content>& contents);

}  // namespace ruvak::compress
