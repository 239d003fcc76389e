// Foreign agent definitions, slash-command Markdown and mcp.md: any text is
// read or refused, and a parsed agent writes out as valid JSON.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "internal/claudeformat/claudeformat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  if (auto agents = claudeformat::parse(text); agents.ok()) {
    for (const auto& def : *agents) {
      std::string entry = claudeformat::agent_entry_json(def);
      fuzz::require(nlohmann::json::accept(entry), "an agent entry is valid JSON", text);
    }
  }
  (void)claudeformat::parse_command_markdown(text);
  (void)claudeformat::parse_mcp_markdown(text);
  return 0;
}
