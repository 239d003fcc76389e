/*
 * Keeps token tallies at three levels (part, content, whole) in step with a list of contents that
 * is borrowed until the first change. Counting fills all three at construction; after that each
 * change adjusts them by the difference. A change calls own() before it writes, which copies the
 * borrowed contents and drops the pointer to them.
 */
#include "internal/compress/history.hpp"

#include <utility>

#include "internal/compress/count.hpp"

namespace ruvak::compress {

History::History(const Contents& contents) : base_(&contents) {
  content_tokens_.resize(contents.size());
  part_tokens_.resize(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    count_content(contents[i], part_tokens_[i], content_tokens_[i]);
    total_ += content_tokens_[i];
  }
}

void History::count_content(const genai::Content& c, std::vector<int64_t>& parts, int64_t& whole) const {
  whole = count_text(c.role) + 4;
  parts.resize(c.parts.size());
  for (size_t j = 0; j < c.parts.size(); ++j) {
    parts[j] = count_part(c.parts[j]);
    whole += parts[j];
  }
}

Contents& History::own() {
  if (!owned_) {
    own_ = *base_;
    owned_ = true;
    base_ = nullptr;
  }
  return own_;
}

void History::set_part(size_t content, size_t part, genai::Part p) {
  const int64_t n = count_part(p);
  // The tallies have the same shape as the contents, so at() throws on a bad index before anything
  // is copied or written, and the unchecked indexing below relies on it.
  const int64_t delta = n - part_tokens_.at(content).at(part);
  own()[content].parts[part] = std::move(p);
  part_tokens_[content][part] = n;
  content_tokens_[content] += delta;
  total_ += delta;
}

void History::erase(const std::set<size_t>& indices) {
  if (indices.empty()) return;
  Contents& c = own();
  size_t kept = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (indices.count(i)) {
      total_ -= content_tokens_[i];
      continue;
    }
    // Until the first dropped index nothing has shifted, and the test avoids moving an element
    // onto itself.
    if (kept != i) {
      c[kept] = std::move(c[i]);
      content_tokens_[kept] = content_tokens_[i];
      part_tokens_[kept] = std::move(part_tokens_[i]);
    }
    ++kept;
  }
  c.resize(kept);
  content_tokens_.resize(kept);
  part_tokens_.resize(kept);
}

// With begin equal to end nothing is removed and the content is inserted at begin.
void History::replace(size_t begin, size_t end, genai::Content content) {
  Contents& c = own();
  if (begin > end || end > c.size()) return;
  for (size_t i = begin; i < end; ++i) total_ -= content_tokens_[i];
  std::vector<int64_t> parts;
  int64_t whole = 0;
  count_content(content, parts, whole);
  total_ += whole;
  const auto at = static_cast<std::ptrdiff_t>(begin);
  const auto to = static_cast<std::ptrdiff_t>(end);
  c.erase(c.begin() + at, c.begin() + to);
  c.insert(c.begin() + at, std::move(content));
  content_tokens_.erase(content_tokens_.begin() + at, content_tokens_.begin() + to);
  content_tokens_.insert(content_tokens_.begin() + at, whole);
  part_tokens_.erase(part_tokens_.begin() + at, part_tokens_.begin() + to);
  part_tokens_.insert(part_tokens_.begin() + at, std::move(parts));
}

Contents History::release() && {
  // Once owned, the contents are moved out, so the history is spent afterwards.
  if (owned_) return std::move(own_);
  return *base_;
}

}  // namespace ruvak::compress
