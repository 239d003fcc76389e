// The MCP server and A2A agent configuration files: the first byte picks the
// file (even: mcp_config.json, odd: a2a_config.json), the rest is decoded as
// its document. A configuration that decodes is written back, and what is
// written decodes to a configuration that writes the same document again.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz/fuzz.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/mcp/config.hpp"

namespace {

template <class Decode>
void round_trip(const nlohmann::json& doc, Decode decode, std::string_view input) {
  auto first = decode(doc);
  if (!first.ok()) return;
  nlohmann::json written = *first;
  auto again = decode(written);
  ruvak::fuzz::require(again.ok(), "a written configuration decodes", input);
  nlohmann::json rewritten = *again;
  ruvak::fuzz::require(rewritten == written, "a written configuration is written again unchanged", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  if (text.empty()) return 0;
  const bool a2a_file = static_cast<unsigned char>(text[0]) % 2 == 1;
  auto doc = ruvak::json::parse(text.substr(1));
  if (!doc.ok()) return 0;
  if (a2a_file) {
    round_trip(
        *doc, [](const nlohmann::json& j) { return a2a::decode_config(j); }, text);
  } else {
    round_trip(
        *doc, [](const nlohmann::json& j) { return mcp::decode_config(j); }, text);
  }
  return 0;
}
