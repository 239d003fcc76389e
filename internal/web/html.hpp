// HTML documents: any byte stream parsed the way a browser would (malformed
// markup never fails and the document always has a body), elements found by
// CSS selectors, and text and attributes read back.
//
//   auto doc = web::Document::parse(body);
//   const web::Node* main = doc.select_first("main");   // null when none
//   std::string md = web::to_markdown(main ? main : doc.body());
//
// Selectors: type (div), universal (*), #id, .class, [attr], [attr=value]
// (also ~=, ^=, $=, *=), compounds of these (a.result__a), the descendant
// (space) and child (>) combinators, and groups separated by commas. A
// selector outside this set, or malformed, matches nothing.
//
// Trees nested deeper than kMaxDepth elements are cut at that depth: what
// lies below is neither matched nor converted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace ruvak::web {

using Node = GumboInternalNode;

inline constexpr int kMaxDepth = 512;

class Document {
 public:
  static Document parse(std::string_view html);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  const Node* root() const;
  // The body element; always present.
  const Node* body() const;

  // Elements matching `selector` in document order; empty for a selector
  // that cannot be parsed.
  std::vector<const Node*> select(std::string_view selector) const;
  const Node* select_first(std::string_view selector) const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Elements below `scope` (not `scope` itself) matching `selector`, in
// document order.
std::vector<const Node*> select_in(const Node* scope, std::string_view selector);
const Node* select_first_in(const Node* scope, std::string_view selector);

// The lower-case name of an element ("" for other nodes).
std::string element_name(const Node* n);
// The value of an attribute, nothing when absent.
std::optional<std::string> attribute(const Node* n, std::string_view name);
// The text of every text node below `n`, in order, unchanged.
std::string text_content(const Node* n);

// CommonMark for the content of `n` (its children): headings, paragraphs,
// emphasis, code spans and fenced blocks, nested lists, quotes, links,
// images, rules and line breaks. Scripts, styles and other content that is
// not shown is dropped; links keep their addresses as written.
std::string to_markdown(const Node* n);
// The body of an HTML text as CommonMark.
std::string html_to_markdown(std::string_view html);

}  // namespace ruvak::web
