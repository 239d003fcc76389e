// SKILL.md front matter from registries: any text is read or refused.
#include "fuzz/fuzz.hpp"
#include "internal/registries/registries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  auto fm = registries::parse_frontmatter(text);
  if (fm.ok()) {
    fuzz::require(fm->name.size() + fm->description.size() + fm->author.size() <= text.size() * 4 + 64,
                  "the fields come from the text", text);
  }
  return 0;
}
