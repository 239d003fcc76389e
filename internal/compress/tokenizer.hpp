// The cl100k_base byte-pair encoding, for counting tokens.
//
// The ranks come from a data file that scripts/setup writes from the npm
// package js-tiktoken (scripts/cl100k-data.mjs): the header "ruvak-bpe 1\n",
// then per token its rank (u32, little-endian), its length (u8) and its
// bytes; or, in version 2 ("ruvak-bpe 2\n", what setup writes now), the same
// records followed by the lookup table over them, so that a start reads the
// table rather than building it. The program looks for it, in order, at
//   <directory of the executable>/cl100k_base.bpe,
//   <directory of the executable>/../share/ruvak/cl100k_base.bpe,
//   <source tree>/.deps/data/cl100k_base.bpe (where scripts/setup puts it).
// Without the file the counts fall back to the byte estimate (count.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

  size_t vocabulary_size() const { return size_; }

 private:
  Tokenizer() = default;
  size_t count_piece(std::string_view piece) const;

  static constexpr uint32_t kNoRank = 0xffffffff;
  // The rank of a token's bytes, or kNoRank.
  uint32_t rank_of(std::string_view token) const;
  // Adds the token of `len` bytes at `off` in data_ unless it is there
  // already (the first rank stays).
  void add_rank(uint32_t off, size_t len, uint32_t rank);

  // The ranks file and the table, in one mapping that asks for transparent
  // huge pages: both are read at every start of a turn, and on virtual
  // machines the first touch of each small page costs more than the work
  // done on it.
  class Arena;
  static Result<std::unique_ptr<Tokenizer>> build(std::shared_ptr<Arena> arena, size_t bytes);
  // The table of a version 2 file, checked and used where it lies.
  Status use_table();
  // The table of a version 1 file, built in the arena.
  Status build_table();

  std::shared_ptr<Arena> arena_;
  std::string_view data_;  // the file; the table's keys point into it
  // Ranks by token bytes: open addressing with linear probing over a
  // power-of-two table at most half full, built once and only read
  // afterwards. A slot is the offset of the token's bytes in data_ (its
  // length is the byte before them) and its rank: a hundred thousand
  // tokens fit in 2 MB with no allocation each, where a node-based map took
  // most of a one-shot turn's time to build and free.
  struct Slot {
    uint32_t off = 0;  // 0: empty (no token starts there)
    uint32_t rank = 0;
  };
  Slot* slots_ = nullptr;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The candidate paths of the ranks file, in the order they are tried.
std::vector<std::string> default_tokenizer_paths();

}  // namespace ruvak::compress
