/*
 * Maps texts to unit-length vectors by counting hashed words, and offers them through an
 * in-process embedder and as JSON replies to embeddings requests. Both routes go through
 * word_vector, so a text gets the same vector on either one at equal dimension. The embedder's
 * text log and refusal needle share one mutex, so tests may read or change them while other
 * threads embed.
 */
#include "tests/support/embed/word_embedder.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace ruvak::testsupport {

std::vector<float> word_vector(const std::string& text, int64_t dim) {
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  std::string word;
  bool any = false;
  // Closes the current word. It runs at each separator and once more after the loop, because a
  // text ending in a letter has no separator to close its last word.
  auto flush = [&] {
    if (word.empty()) return;
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : word) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    // Repeats add up: "go go stop" gives 2 and 1 in two components (barring a collision), before
    // scaling.
    v[h % v.size()] += 1.0f;
    any = true;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  flush();
  // A text with no word would leave a zero vector, which cannot be scaled to unit length.
  if (!any) v[0] = 1.0f;
  embed::normalize(v);
  return v;
}

Result<embed::Vectors> WordEmbedder::embed(const Context&, const std::vector<std::string>& texts) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty needle would be found in every text, hence the guard. The whole batch is checked
  // before any text is logged, so a refused batch leaves texts_ as it was.
  if (!fail_on_.empty()) {
    for (const auto& t : texts)
      if (t.find(fail_on_) != std::string::npos) return Error("embed: refused");
  }
  embed::Vectors out;
  for (const auto& t : texts) {
    texts_.push_back(t);
    out.push_back(word_vector(t, dim_));
  }
  return out;
}

std::vector<std::string> WordEmbedder::texts() const {
  std::lock_guard<std::mutex> g(mu_);
  return texts_;
}

void WordEmbedder::clear() {
  std::lock_guard<std::mutex> g(mu_);
  texts_.clear();
}

void WordEmbedder::fail_on(std::string needle) {
  std::lock_guard<std::mutex> g(mu_);
  fail_on_ = std::move(needle);
}

Reply embeddings_reply(const RecordedRequest& req, int64_t dim) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.contains("input")) return Reply::json(400, R"({"error":"bad request"})");
  std::vector<std::string> inputs;
  if (body["input"].is_string()) {
    inputs.push_back(body["input"].get<std::string>());
  } else {
    for (const auto& i : body["input"]) inputs.push_back(i.get<std::string>());
  }
  nlohmann::json data = nlohmann::json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", word_vector(inputs[i], dim)}});
  }
  nlohmann::json out{{"object", "list"}, {"data", data}, {"model", body.value("model", "")}};
  return Reply::json(200, out.dump());
}

}  // namespace ruvak::testsupport
