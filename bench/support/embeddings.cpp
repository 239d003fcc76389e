/*
 * Builds the reply to an embeddings request by computation alone: embeddings_reply parses the
 * body, gets an array from vector_json for each input and joins them in input order. The numbers
 * depend only on the text and `dim`, so equal inputs get equal vectors on every run.
 */
#include "bench/support/embeddings.hpp"

#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/support/http/server.hpp"

namespace ruvak::benchsupport {

std::string vector_json(const std::string& text, int64_t dim) {
  uint64_t s = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    s ^= c;
    s *= 0x100000001b3ULL;
  }
  std::string out = "[";
  out.reserve(static_cast<size_t>(dim) * 16);
  for (int64_t i = 0; i < dim; ++i) {
    s += 0x9E3779B97F4A7C15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The top 53 bits over 2^53 give [0, 1), stretched here to [-1, 1); z >> 11 == 2^52 gives
    // exactly 0.
    const double x = static_cast<double>(z >> 11) / 9007199254740992.0 * 2 - 1;
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{:.9g}", x * 0.05);
  }
  return out + "]";
}

testsupport::Reply embeddings_reply(const testsupport::RecordedRequest& req, int64_t dim, const std::string& model,
                                    std::chrono::milliseconds wait) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::string data = "[";
  size_t i = 0;
  // A body that does not parse, or has no input, still gets status 200, with an empty data list.
  if (!body.is_discarded() && body.contains("input")) {
    for (const auto& in : body["input"]) {
      if (i) data += ',';
      data += fmt::format(R"({{"object":"embedding","index":{},"embedding":{}}})", i++,
                          vector_json(in.get<std::string>(), dim));
    }
  }
  auto r = testsupport::Reply::json(200, fmt::format(R"({{"object":"list","model":"{}","data":{}]}})", model, data));
  r.delay = wait;
  return r;
}

}  // namespace ruvak::benchsupport
