// Instruction front matter: any text splits into front matter and body.
#include "agent/frontmatter.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  auto parsed = agent::parse_instruction_markdown(text);
  (void)parsed.frontmatter.has_any();
  fuzz::require(agent::strip_instruction_frontmatter(text) == parsed.body, "strip gives the parsed body", text);
  fuzz::require(parsed.body.size() <= text.size(), "the body is part of the text", text);
  return 0;
}
