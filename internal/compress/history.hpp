// A request's contents with their token count kept beside them. The count is
// taken once, part by part, when the history is made; every change then
// moves it by what the change removes and adds, so a pass that changes a few
// parts of a long request counts only the new parts. The contents change
// only through the methods below, so the count cannot fall behind them.
//
// The history starts as a view of the contents it was made from and copies
// them at its first change: a pipeline whose passes change nothing leaves
// the request as it came without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/genai/genai.hpp"

namespace ruvak::compress {

using Contents = std::vector<genai::Content>;

class History {
 public:
  // Counts `contents`, which must outlive the history until its first
  // change.
  explicit History(const Contents& contents);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const Contents& contents() const { return owned_ ? own_ : *base_; }
  size_t size() const { return contents().size(); }
  const genai::Content& operator[](size_t i) const { return contents()[i]; }
  // The count of the contents as count_contents gives it.
  int64_t tokens() const { return total_; }
  // Whether any change was made.
  bool changed() const { return owned_; }

  // Part `part` of content `content` becomes `p`.
  void set_part(size_t content, size_t part, genai::Part p);
  // Drops the contents at these indices.
  void erase(const std::set<size_t>& indices);
  // Contents [begin, end) become the one content `c`.
  void replace(size_t begin, size_t end, genai::Content c);

  // The contents as changed (a copy when nothing was changed).
  Contents release() &&;

 private:
  Contents& own();
  void count_content(const genai::Content& c, std::vector<int64_t>& parts, int64_t& whole) const;

  const Contents* base_;
  Contents own_;
  bool owned_ = false;
  std::vector<int64_t> content_tokens_;            // role + 4 + parts, per content
  std::vector<std::vector<int64_t>> part_tokens_;  // per part of each content
  int64_t total_ = 0;
};

}  // namespace ruvak::compress
