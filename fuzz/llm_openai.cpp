// The chat-completions provider: the input is read both as an event stream
// (fed in pieces) and as a whole non-streamed answer.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "fuzz/llm.hpp"
#include "internal/llm/answer.hpp"
#include "internal/llm/openai.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  static const fuzz::LlmScratch scratch;
  std::string_view text = fuzz::as_text(data, size);

  llm::OpenAIStream stream(fuzz::partial_consumer());
  fuzz::feed_in_pieces(text, [&](std::string_view piece) { return stream.feed(piece); });
  if (!stream.declined() && !stream.error()) stream.finish();
  if (!stream.declined() && !stream.error() && stream.recognised()) (void)stream.final_response();

  auto answer = llm::parse_answer_json(text);
  if (answer.ok()) {
    (void)llm::openai_from_response(*answer);
    (void)llm::openai_usage(*answer);
  }
  scratch.clear();
  return 0;
}
