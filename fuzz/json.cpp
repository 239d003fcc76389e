// The JSON reader: any bytes either decode or fail with an error, and what
// the writer makes of a decoded value decodes to the same value.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  auto v = ruvak::json::parse(text);
  if (!v.ok()) return 0;
  std::string written = ruvak::json::dump(*v);
  auto again = ruvak::json::parse(written);
  fuzz::require(again.ok(), "the written value decodes", text);
  fuzz::require(*again == *v, "the written value decodes to the same value", text);
  (void)ruvak::json::dump(*v, 2);
  (void)ruvak::json::dump_plain(*v);
  (void)ruvak::json::format_value(*v);
  if (v->is_object()) {
    for (const auto& [key, value] : v->items()) {
      std::string s;
      int64_t i = 0;
      double d = 0;
      std::vector<std::string> list;
      (void)ruvak::json::read_field(*v, key, s);
      (void)ruvak::json::read_field(*v, key, i);
      (void)ruvak::json::read_field(*v, key, d);
      (void)ruvak::json::read_field(*v, key, list);
      (void)ruvak::json::unmarshal_error(value, "T");
    }
  }
  return 0;
}
