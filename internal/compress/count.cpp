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
}  // namespace

int64_t count_part(const genai::Part& part) {
  int64_t n = count_text(part.text);
  if (part.function_call) {
    n += count_text(part.function_call->name);
    if (non_empty_map(part.function_call->args)) n += count_text(ruvak::json::dump(part.function_call->args));
  }
  if (part.function_response) {
    n += count_text(part.function_response->name);
    if (non_empty_map(part.function_response->response))
      n += count_text(ruvak::json::dump(part.function_response->response));
  }
  return n;
}

int64_t count_contents(const std::vector<genai::Content>& contents) {
  int64_t n = 0;
  for (const auto& c : contents) {
    n += count_text(c.role) + 4;
    for (const auto& p : c.parts) n += count_part(p);
  }
  return n;
}

int64_t contents_byte_bound(const std::vector<genai::Content>& contents) {
  size_t n = 0;
  for (const auto& c : contents) {
    n += c.role.size() + 4;
    for (const auto& p : c.parts) {
      n += p.text.size();
      if (p.function_call) {
        n += p.function_call->name.size();
        if (non_empty_map(p.function_call->args)) n += ruvak::json::dump(p.function_call->args).size();
      }
      if (p.function_response) {
        n += p.function_response->name.size();
        if (non_empty_map(p.function_response->response)) n += ruvak::json::dump(p.function_response->response).size();
      }
    }
  }
  return static_cast<int64_t>(n);
}

}  // namespace ruvak::compress
