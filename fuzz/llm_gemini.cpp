// The Gemini provider: the input is read both as an event stream (fed in
// pieces) and as a whole non-streamed answer.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "fuzz/llm.hpp"
#include "internal/llm/answer.hpp"
#include "internal/llm/gemini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  static const fuzz::LlmScratch scratch;
  std::string_view text = fuzz::as_text(data, size);

  llm::gemini::GeminiStream stream(fuzz::partial_consumer());
  fuzz::feed_in_pieces(text, [&](std::string_view piece) { return stream.feed(piece); });
  if (!stream.declined() && !stream.error()) stream.finish();
  if (!stream.declined() && !stream.error() && stream.recognised()) (void)stream.final_response();

  auto answer = llm::parse_answer_json(text);
  if (answer.ok()) (void)llm::gemini::response_from_json(*answer);
  scratch.clear();
  return 0;
}
