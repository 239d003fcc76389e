// The configuration layer merge: layers (decoded JSON objects, separated by
// NUL bytes) merged under the collection rules of the file named by the
// first layer's first byte, and the overlay of the merge over its base.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz/fuzz.hpp"
#include "internal/configedit/configedit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  static const char* const kFiles[] = {"agents.json",     "models.json",      "mcp_config.json",
                                       "a2a_config.json", "permissions.json", "settings.json"};
  std::string_view text = fuzz::as_text(data, size);
  if (text.empty()) return 0;
  std::string_view file = kFiles[static_cast<unsigned char>(text[0]) % std::size(kFiles)];
  std::vector<nlohmann::json> layers;
  for (auto piece : fuzz::split_nul(text.substr(1))) {
    auto v = ruvak::json::parse(piece);
    // Layer files that are not objects are refused before merging.
    if (v.ok() && v->is_object()) layers.push_back(std::move(*v));
  }
  nlohmann::json merged = configedit::merge_section(file, layers);
  fuzz::require(merged.is_object(), "the merge is an object", text);
  (void)ruvak::json::dump(merged, 2);
  (void)configedit::merge_generic(layers);
  if (layers.empty()) return 0;
  std::vector<nlohmann::json> below(layers.begin(), layers.end() - 1);
  nlohmann::json base = configedit::merge_section(file, below);
  if (auto overlay = configedit::diff_section(file, base, merged)) {
    (void)configedit::merge_section(file, {base, *overlay});
  }
  (void)configedit::diff_generic(base, merged);
  return 0;
}
