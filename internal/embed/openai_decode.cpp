/*
 * Turns the JSON answer of an OpenAI-compatible endpoint into unit-length vectors, each placed by
 * its index. A single forward scan comes first, writing floats straight from the text without
 * building a document. If it meets anything but a plain, complete success it returns nothing, its
 * partial work is dropped, and the whole body is decoded again from a parsed document. Error
 * messages come only from that second path, so the scan must refuse whatever it cannot decode to
 * the same result.
 */
#include "internal/embed/openai_decode.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace ruvak::embed {

namespace {

// Values nested deeper than this are left to the general decoding.
constexpr int kScanDepth = 64;

// A strict reader of the JSON text, for the shapes the scan accepts; every
// method returns false on anything it does not accept, and the scan gives up.
class Scanner {
 public:
  // Keeps pointers into the body, as do the views the methods hand out, so the body has to outlive
  // them all.
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  // Leading white space is consumed even when `c` does not follow; nothing else is.
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }

  // A string of printable ASCII without escapes.
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      // Refusing escapes and non-ASCII means a key can be compared byte for byte with no decoding
      // or UTF-8 check. One accented letter, even in a skipped string, sends the body to the
      // general decoding.
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  // A number as JSON spells it; `integral` when it has no fraction or
  // exponent.
  bool number_token(std::string_view& out, bool& integral) {
    ws();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // Nothing more is read after a leading 0, so "012" yields the token "0" and the caller then
    // fails on the "1", which is neither a comma nor a bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // A number as the double the general decoding makes of it: an integer
  // that fits 64 bits converted from that integer (so "-0" is 0), anything
  // else the nearest double (one beyond the range of a double is refused).
  bool number(double& out) {
    std::string_view tok;
    bool integral = false;
    if (!number_token(tok, integral)) return false;
    const char* b = tok.data();
    const char* e = tok.data() + tok.size();
    // An integer too large for 64 bits, such as 18446744073709551616, fails its conversion here
    // and falls through to the double below.
    if (integral) {
      if (tok[0] == '-') {
        int64_t v = 0;
        if (auto [q, ec] = std::from_chars(b, e, v); ec == std::errc() && q == e) {
          out = static_cast<double>(v);
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto [q, ec] = std::from_chars(b, e, v); ec == std::errc() && q == e) {
          out = static_cast<double>(v);
          return true;
        }
      }
    }
    auto [q, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && q == e;
  }

  bool integer(int64_t& out) {
    std::string_view tok;
    bool integral = false;
    // Goes by spelling, not value: "1.0" and "1e0" are refused as an index.
    if (!number_token(tok, integral) || !integral) return false;
    auto [q, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    return ec == std::errc() && q == tok.data() + tok.size();
  }

  bool literal(std::string_view word) {
    ws();
    // The length is compared first so that the view never reaches past the end. What follows the
    // word is left to the caller: "truex" fails at the "x".
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool skip_value(int depth) {
    // Bounds the recursion, so a deeply nested body cannot use up the stack.
    if (depth > kScanDepth) return false;
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': {
        ++p_;
        // Handled apart because the loop needs at least one member. For the same reason a trailing
        // comma is refused: another key must follow it.
        if (eat('}')) return true;
        do {
          std::string_view key;
          if (!string(key) || !eat(':') || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case '"': {
        std::string_view s;
        return string(s);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view tok;
        bool integral = false;
        return number_token(tok, integral);
      }
    }
  }

  // An array of numbers, each as the float of its nearest double.
  bool floats(std::vector<float>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      double x = 0;
      if (!number(x)) return false;
      // Rounds from text to double to float, as decode_document does; reading a float directly
      // could differ in the last bit.
      out.push_back(static_cast<float>(x));
    } while (eat(','));
    return eat(']');
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // At least one digit is required, which refuses "1." and "1e".
    return p_ > start;
  }

  const char* p_;
  const char* end_;
};

// One entry of "data": its index and its vector, each given exactly once.
bool scan_entry(Scanner& s, size_t inputs, Vectors& out, std::vector<bool>& filled) {
  if (!s.eat('{')) return false;
  bool has_index = false, has_embedding = false;
  int64_t index = -1;
  std::vector<float> vec;
  if (!s.peek('}')) {
    do {
      std::string_view key;
      if (!s.string(key) || !s.eat(':')) return false;
      if (key == "index") {
        // A repeated key is refused instead of choosing between the two values.
        if (has_index || !s.integer(index)) return false;
        has_index = true;
      } else if (key == "embedding") {
        if (has_embedding || !s.floats(vec)) return false;
        has_embedding = true;
      } else if (!s.skip_value(2)) {
        return false;
      }
    } while (s.eat(','));
  }
  if (!s.eat('}') || !has_index || !has_embedding) return false;
  // The order matters: the sign is checked before the cast, which would turn -1 into a huge
  // number, and the range before `filled` is read.
  if (index < 0 || static_cast<size_t>(index) >= inputs || filled[static_cast<size_t>(index)]) return false;
  normalize(vec);
  out[static_cast<size_t>(index)] = std::move(vec);
  filled[static_cast<size_t>(index)] = true;
  return true;
}

// The general decoding, over the parsed document.
Result<Vectors> decode_document(std::string_view body, size_t inputs) {
  using nlohmann::json;
  auto parsed = ruvak::json::parse(body);
  if (!parsed.ok()) return Error::wrap("embed: decode openai response", parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) {
    return Error::wrap("embed: decode openai response", ruvak::json::unmarshal_error(v, "embed.openaiEmbedResponse"));
  }
  // An error object wins over any "data" beside it. An "error" that is null or a string is passed
  // over, and the answer is judged by its data.
  if (auto e = v.find("error"); e != v.end() && e->is_object()) {
    std::string msg;
    (void)ruvak::json::read_field(*e, "message", msg);
    return Error("embed: openai error: " + msg);
  }
  auto data = v.find("data");
  if (data == v.end() || data->is_null() || (data->is_array() && data->empty())) {
    return Error("embed: openai returned no embeddings");
  }
  if (!data->is_array()) {
    return Error::wrap("embed: decode openai response", ruvak::json::unmarshal_error(*data, "[]embed.openaiEmbedding"));
  }
  const size_t n = data->size();
  // Entries are placed by their index, so a short or long answer would put
  // vectors on the wrong texts: refuse it.
  if (n != inputs) return Error(fmt::format("embed: openai returned {} embeddings for {} inputs", n, inputs));
  Vectors out(n);
  std::vector<bool> filled(n, false);
  for (const auto& entry : *data) {
    if (!entry.is_object()) {
      return Error::wrap("embed: decode openai response", ruvak::json::unmarshal_error(entry, "embed.openaiEmbedding"));
    }
    int64_t index = 0;
    if (auto st = ruvak::json::read_field(entry, "index", index); !st.ok()) {
      return Error::wrap("embed: decode openai response", st.error());
    }
    std::vector<float> vec;
    // An absent or null embedding is not an error here: the vector stays empty and its slot still
    // counts as filled.
    if (auto e = entry.find("embedding"); e != entry.end() && !e->is_null()) {
      if (!e->is_array()) {
        return Error::wrap("embed: decode openai response", ruvak::json::unmarshal_error(*e, "[]float32"));
      }
      vec.reserve(e->size());
      for (const auto& x : *e) {
        if (!x.is_number()) {
          return Error::wrap("embed: decode openai response", ruvak::json::unmarshal_error(x, "float32"));
        }
        vec.push_back(static_cast<float>(x.get<double>()));
      }
    }
    if (index < 0 || static_cast<size_t>(index) >= n) {
      return Error(fmt::format("embed: openai response index {} out of range", index));
    }
    normalize(vec);
    out[static_cast<size_t>(index)] = std::move(vec);
    // A repeated index overwrites the earlier vector. As there are exactly n entries for n slots,
    // each repeat leaves another slot unfilled, which the loop below finds: indexes 1, 1 for two
    // inputs report slot 0.
    filled[static_cast<size_t>(index)] = true;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!filled[i]) return Error(fmt::format("embed: openai response missing vector {}", i));
  }
  return out;
}

}  // namespace

std::optional<Vectors> scan_openai_embeddings(std::string_view body, size_t inputs) {
  // Leaves a call without inputs to the general decoding, which refuses an empty "data" instead of
  // returning no vectors.
  if (inputs == 0) return std::nullopt;
  Scanner s(body);
  if (!s.eat('{')) return std::nullopt;
  bool has_data = false;
  Vectors out(inputs);
  std::vector<bool> filled(inputs, false);
  if (!s.peek('}')) {
    do {
      std::string_view key;
      if (!s.string(key) || !s.eat(':')) return std::nullopt;
      // Gives up on the key alone, whatever its value, since only the general decoding tells an
      // error object from a null.
      if (key == "error") return std::nullopt;
      if (key == "data") {
        if (has_data || !s.eat('[')) return std::nullopt;
        has_data = true;
        size_t entries = 0;
        do {
          // The count is checked before the entry is read, so a long answer stops at the first
          // surplus one. An empty array fails too, as scan_entry needs a brace.
          if (++entries > inputs || !scan_entry(s, inputs, out, filled)) return std::nullopt;
        } while (s.eat(','));
        // scan_entry refuses repeated and out-of-range indexes, so reaching `inputs` entries means
        // that each slot is filled; no search for gaps is needed.
        if (!s.eat(']') || entries != inputs) return std::nullopt;
      } else if (!s.skip_value(1)) {
        return std::nullopt;
      }
    } while (s.eat(','));
  }
  if (!s.eat('}')) return std::nullopt;
  // at_end() does not skip white space itself, so without this a final newline would count as
  // trailing text and make the scan give up.
  s.ws();
  if (!s.at_end() || !has_data) return std::nullopt;
  return out;
}

Result<Vectors> decode_openai_embeddings(std::string_view body, size_t inputs) {
  if (auto fast = scan_openai_embeddings(body, inputs)) return std::move(*fast);
  return decode_document(body, inputs);
}

}  // namespace ruvak::embed
