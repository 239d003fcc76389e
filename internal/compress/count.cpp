#include "internal/compress/count.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "base/json.hpp"
#include "base/ticker.hpp"
#include "internal/compress/tokenizer.hpp"

namespace ruvak::compress {

const Tokenizer* shared_tokenizer() {
  static std::once_flag once;
  // Never destroyed: a prefetch may still be loading it when the process
  // exits.
  static Tokenizer* tok = nullptr;
  std::call_once(once, [] {
    for (const auto& p : default_tokenizer_paths()) {
      auto t = Tokenizer::load(p);
      if (t.ok()) {
        tok = t->release();
        return;
      }
    }
  });
  return tok;
}

void prefetch_tokenizer() {
  static std::once_flag started;
  std::call_once(started, [] {
    // On the process's shared background thread, which the file reloaders
    // start anyway: a thread of its own would cost as much to start as a
    // good part of the load.
    try {
      ticker::post([] { (void)shared_tokenizer(); });
    } catch (const std::system_error&) {
      // No thread to spare: the first count loads it.
    }
  });
}

int64_t count_text_with(const Tokenizer* tok, std::string_view text) {
  if (text.empty()) return 0;
  if (!tok) return static_cast<int64_t>((text.size() + 3) / 4);
  return static_cast<int64_t>(tok->count(text));
}

int64_t count_text(std::string_view text) { return count_text_with(shared_tokenizer(), text); }

namespace {

bool non_empty_map(const nlohmann::json& v) { return !v.is_null() && !(v.is_object() && v.empty()); }

// The texts of a part that count, each measured by `measure`: its text, for
// a call its name and (when it has arguments) their JSON, for a response its
// name and (when the map is not empty) the map's JSON.
template <typename Measure>
int64_t measure_part(const genai::Part& part, const Measure& measure) {
  int64_t n = measure(part.text);
  if (part.function_call) {
    n += measure(part.function_call->name);
    if (non_empty_map(part.function_call->args)) n += measure(ruvak::json::dump(part.function_call->args));
  }
  if (part.function_response) {
    n += measure(part.function_response->name);
    if (non_empty_map(part.function_response->response))
      n += measure(ruvak::json::dump(part.function_response->response));
  }
  return n;
}

template <typename Measure>
int64_t measure_contents(const std::vector<genai::Content>& contents, const Measure& measure) {
  int64_t n = 0;
  for (const auto& c : contents) {
    n += measure(c.role) + 4;
    for (const auto& p : c.parts) n += measure_part(p, measure);
  }
  return n;
}

int64_t text_tokens(std::string_view text) { return count_text(text); }
int64_t text_bytes(std::string_view text) { return static_cast<int64_t>(text.size()); }

}  // namespace

int64_t count_part(const genai::Part& part) { return measure_part(part, text_tokens); }

int64_t count_contents(const std::vector<genai::Content>& contents) { return measure_contents(contents, text_tokens); }

int64_t contents_byte_bound(const std::vector<genai::Content>& contents) {
  return measure_contents(contents, text_bytes);
}

}  // namespace ruvak::compress
