// The cl100k_base byte-pair encoding, for counting tokens.
//
// The ranks come from a data file that scripts/setup writes from the npm
// package js-tiktoken (scripts/cl100k-data.mjs): the header "ruvak-bpe 1\n",
// then per token its rank (u32, little-endian), its length (u8) and its
// bytes. The program looks for it, in order, at
//   <directory of the executable>/cl100k_base.bpe,
//   <directory of the executable>/../share/ruvak/cl100k_base.bpe,
//   <source tree>/.deps/data/cl100k_base.bpe (where scripts/setup puts it).
// Without the file the counts fall back to the byte estimate (count.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace ruvak::compress {

class Tokenizer {
 public:
  // Reads and checks a ranks file written by scripts/cl100k-data.mjs.
  static Result<std::unique_ptr<Tokenizer>> load(const std::string& path);
  // Builds a tokenizer from ranks held in memory (the same layout).
  static Result<std::unique_ptr<Tokenizer>> from_data(std::string data);

  // The number of tokens of `text` (0 for an empty text). Invalid UTF-8
  // bytes are split as single characters of no letter, digit or space class
  // and encoded byte by byte.
  size_t count(std::string_view text) const;

  // The pieces the pre-tokeniser cuts `text` into before the byte pairs are
  // merged (each piece is encoded on its own).
  static std::vector<std::string_view> split(std::string_view text);

  size_t vocabulary_size() const { return ranks_.size(); }

 private:
  Tokenizer() = default;
  size_t count_piece(std::string_view piece) const;

  std::string data_;  // the file; the map's keys point into it
  std::unordered_map<std::string_view, uint32_t> ranks_;
};

// The candidate paths of the ranks file, in the order they are tried.
std::vector<std::string> default_tokenizer_paths();

}  // namespace ruvak::compress
