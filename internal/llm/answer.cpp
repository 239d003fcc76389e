/*
 * Splits event-stream lines, parses answer JSON, words the errors for unexpected answers and
 * settles how a final response ended. AnswerStart collects the head of a body as it streams in,
 * and no_event_error passes that head with the full byte count to describe_answer. settle_finish
 * edits the response in place, so its content must be filled in before the call.
 */
#include "internal/llm/answer.hpp"

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "platform/http/http.hpp"

namespace ruvak::llm {

std::optional<std::string_view> sse_field(std::string_view line, std::string_view name) {
  // The size check comes first so that the colon lookup stays inside the line. The colon keeps
  // "database:x" from matching "data", while a bare "data:" gives an empty value, not nullopt.
  if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != ':') {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

Result<nlohmann::json> parse_answer_json(std::string_view text) {
  if (str::valid_utf8(text)) return ruvak::json::parse(text);
  return ruvak::json::parse(str::to_valid_utf8(text));
}

void AnswerStart::add(std::string_view chunk) {
  total_ += chunk.size();
  // With 200 bytes kept, a chunk of 100 adds 56 here but 100 to total_; once 256 are kept, just
  // total_ grows.
  if (bytes_.size() < kShownAnswerBytes) bytes_.append(chunk.substr(0, kShownAnswerBytes - bytes_.size()));
}

std::string describe_answer(const http::Response& head, std::string_view first_bytes, size_t total_bytes) {
  std::string out = head.status_line();
  std::string type = head.headers.get("Content-Type");
  out += type.empty() ? ", no Content-Type" : ", Content-Type " + str::quote(type);
  if (std::string coding = head.headers.get("Content-Encoding"); !coding.empty()) {
    out += ", Content-Encoding " + str::quote(coding);
  }
  if (total_bytes == 0) return out + ", empty body";
  out += fmt::format(", {} byte{}: ", total_bytes, total_bytes == 1 ? "" : "s");
  std::string_view shown = first_bytes.substr(0, std::min(first_bytes.size(), kShownAnswerBytes));
  out += str::quote(shown);
  if (total_bytes > shown.size()) out += "...";
  return out;
}

Error no_event_error(std::string_view provider, const http::Response& head, const AnswerStart& start) {
  return Error(fmt::format("{}: no event in the streamed answer ({})", provider,
                           describe_answer(head, start.bytes(), start.total())));
}

void settle_finish(genai::LLMResponse& r, std::string_view provider, std::string_view reason,
                   std::string_view wire_reason, std::string_view detail) {
  r.finish_reason = std::string(reason);
  // An empty reason, such as an unknown wire reason maps to, passes like a normal stop: no error,
  // and tool calls stay.
  if (reason.empty() || reason == genai::kFinishStop) return;
  std::string msg;
  if (reason == genai::kFinishMaxTokens) {
    msg = "the model's output was truncated at the output token limit";
  } else if (reason == genai::kFinishSafety) {
    msg = "the model's output was stopped by a content filter";
  } else {
    msg = "the model's output ended early";
  }
  msg = fmt::format("{}: {} (finish reason {})", provider, msg, str::quote(wire_reason));
  if (!detail.empty()) msg += fmt::format(": {}", detail);
  std::vector<std::string> dropped;
  if (r.content) {
    auto& parts = r.content->parts;
    for (auto it = parts.begin(); it != parts.end();) {
      if (it->function_call) {
        dropped.push_back(str::quote(it->function_call->name));
        // The name is saved before erase destroys the part; erase returns the next position, so
        // this branch must not step on.
        it = parts.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (dropped.size() == 1) {
    msg += fmt::format("; tool call {} was not run", dropped.front());
  } else if (!dropped.empty()) {
    msg += fmt::format("; tool calls {} were not run", str::join(dropped, ", "));
  }
  r.error_code = std::string(reason);
  r.error_message = std::move(msg);
}

}  // namespace ruvak::llm
