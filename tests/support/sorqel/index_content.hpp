// What a saved sorqel index holds, without the time it was written: per slot
// its id, residual length, codes and sign sketch, in slot order. Two indexes
// with the same text hold the same vectors under the same ids.
#pragma once

#include <string>

#include <fmt/format.h>

#include "sorqel/sorqel.hpp"

namespace ruvak::test_support {

// Empty when the file cannot be loaded.
inline std::string index_content(const std::string& path) {
  auto idx = sorqel::load_id_map_file(path);
  if (!idx.ok()) return "";
  std::string out;
  const auto& b = idx->base();
  for (size_t slot = 0; slot < idx->slot_count(); ++slot) {
    out += fmt::format("{} {}:", idx->slot_id(slot), b.gammas()[slot]);
    for (auto byte : b.code_row(slot)) out += fmt::format("{:02x}", byte);
    out += '/';
    for (auto byte : b.sketch_row(slot)) out += fmt::format("{:02x}", byte);
    out += '\n';
  }
  return out;
}

}  // namespace ruvak::test_support
