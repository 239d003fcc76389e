/*
 * Parses HTML with Gumbo into a tree owned by a Document and finds nodes in it with CSS selectors.
 * Document::parse makes the parser allocate from an Arena inside the document, so a node pointer
 * is valid only as long as that document, or the one it was moved into. A query turns the selector
 * text into a list of alternatives, walks the nodes below the scope in order, and tests each
 * element from the rightmost compound back through its ancestors. The name and attribute readers
 * serve this matching as well as outside callers.
 */
#include "internal/web/html.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>

#include "base/strings.hpp"

namespace ruvak::web {

namespace {

// Gumbo's allocations live in an arena freed at once with the document:
// its own release walks the tree recursively, which a deeply nested page
// could take past the end of the stack.
class Arena {
 public:
  void* allocate(size_t n) {
    // Rounding up to a multiple of 16 keeps the next pointer in the block aligned: 1 becomes 16,
    // 17 becomes 32.
    n = (n + 15) & ~size_t{15};
    // Requests above 256 KiB get a block of their own. A shared block is thus given up only when
    // more than three quarters of it are used, as the piece that did not fit is at most a quarter.
    if (n > kBlock / 4) {
      big_.emplace_back(new (std::align_val_t{16}) std::byte[n]);
      return big_.back().get();
    }
    if (blocks_.empty() || used_ + n > kBlock) {
      blocks_.emplace_back(new (std::align_val_t{16}) std::byte[kBlock]);
      used_ = 0;
    }
    void* p = blocks_.back().get() + used_;
    used_ += n;
    return p;
  }

 private:
  // Blocks come from the aligned form of new[], so they must go back through the aligned delete[];
  // the default deleter would call the wrong one.
  struct Free {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{16}); }
  };
  static constexpr size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<std::byte[], Free>> blocks_;
  std::vector<std::unique_ptr<std::byte[], Free>> big_;
  // Offset of the first free byte in blocks_.back(); older blocks are not filled any further.
  size_t used_ = 0;
};

void* arena_allocate(void* userdata, size_t size) { return static_cast<Arena*>(userdata)->allocate(size); }
// Memory the parser gives back during the parse simply stays in the arena until the document goes.
void arena_free(void*, void*) {}

// Template nodes have a type of their own and do not count here, so they have no name or
// attributes and match no selector, although children_of still descends into them.
bool is_element(const Node* n) { return n != nullptr && n->type == GUMBO_NODE_ELEMENT; }

// The node type says which member of the union `v` is live, so it must be checked before the
// children are read. Text and comment nodes give null.
const GumboVector* children_of(const Node* n) {
  if (n == nullptr) return nullptr;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Calls fn(node, depth) for every node below `scope` in document order,
// without recursion; nodes deeper than kMaxDepth are left out.
template <typename Fn>
void walk(const Node* scope, Fn fn) {
  struct Frame {
    const GumboVector* kids;
    unsigned next;
  };
  std::vector<Frame> stack;
  if (const auto* k = children_of(scope)) stack.push_back({k, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.kids->length) {
      stack.pop_back();
      continue;
    }
    // `next` is advanced and the child read before anything is pushed: push_back may move the
    // frames and leave `f` dangling, so `f` must not be used after it.
    const Node* n = static_cast<const Node*>(f.kids->data[f.next++]);
    // Depth counts from the scope, whose direct children are at 1. A node at depth 512 is still
    // visited, but its children are not.
    int depth = static_cast<int>(stack.size());
    fn(n, depth);
    if (depth < kMaxDepth) {
      if (const auto* k = children_of(n); k != nullptr && k->length > 0) stack.push_back({k, 0});
    }
  }
}

// ---- selectors ----

struct AttrTest {
  // Lower case, as attribute() compares names exactly.
  std::string name;
  char op = 0;  // 0: present, '=', '~', '^', '$', '*'
  std::string value;
};

// One element's worth of conditions, all of which must hold: a.result__a is type "a" with the test
// class ~ "result__a".
struct Compound {
  std::string type;  // lower case; "" or "*" for any
  std::vector<AttrTest> tests;
};

// Holds one part more than combinators: "main > ul li" gives the parts main, ul, li and the
// combinators '>' and ' '.
struct Complex {
  std::vector<Compound> parts;
  std::vector<char> combinators;  // combinators[i] joins parts[i] and parts[i + 1]: ' ' or '>'
};

// Bytes from 0x80 up are accepted so that names in UTF-8 pass whole. A backslash is not, so CSS
// escapes make a selector malformed.
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Recursive descent over the selector, with i_ as the cursor shared by all methods. Each leaves it
// just past what it consumed, and a nullopt from any of them abandons the whole selector. The text
// is only viewed, so it must outlive the parser.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view s) : s_(s) {}

  std::optional<std::vector<Complex>> parse() {
    std::vector<Complex> group;
    for (;;) {
      skip_space();
      auto c = complex();
      // One bad member rejects the entire group: "h1, p >" matches nothing, not even the h1.
      if (!c) return std::nullopt;
      group.push_back(std::move(*c));
      skip_space();
      if (i_ == s_.size()) return group;
      if (s_[i_] != ',') return std::nullopt;
      ++i_;
    }
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && str::is_space(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  std::string ident() {
    size_t start = i_;
    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  std::optional<Complex> complex() {
    Complex c;
    auto first = compound();
    if (!first) return std::nullopt;
    c.parts.push_back(std::move(*first));
    for (;;) {
      // Remembers whether white space was crossed, since that alone makes a descendant combinator.
      // In "a b" the cursor moves and the loop goes on; in "a:hover" it does not, and the selector
      // is refused.
      size_t before = i_;
      skip_space();
      if (i_ == s_.size() || s_[i_] == ',') return c;
      char comb = ' ';
      if (s_[i_] == '>') {
        comb = '>';
        ++i_;
        skip_space();
      } else if (before == i_) {
        return std::nullopt;  // two compounds without a combinator
      }
      auto next = compound();
      if (!next) return std::nullopt;
      c.combinators.push_back(comb);
      c.parts.push_back(std::move(*next));
    }
  }

  std::optional<Compound> compound() {
    Compound c;
    // Separates a compound that consumed something from an empty one, such as the missing right
    // side of "p >".
    bool any = false;
    if (i_ < s_.size() && s_[i_] == '*') {
      c.type = "*";
      ++i_;
      any = true;
    } else if (i_ < s_.size() && ident_char(s_[i_])) {
      c.type = str::ascii_lower(ident());
      any = true;
    }
    while (i_ < s_.size()) {
      char ch = s_[i_];
      if (ch == '#' || ch == '.') {
        ++i_;
        std::string name = ident();
        if (name.empty()) return std::nullopt;
        // The short forms become ordinary attribute tests, so matching needs no special case for
        // them.
        c.tests.push_back(ch == '#' ? AttrTest{"id", '=', name} : AttrTest{"class", '~', name});
      } else if (ch == '[') {
        ++i_;
        auto t = attr_test();
        if (!t) return std::nullopt;
        c.tests.push_back(std::move(*t));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return std::nullopt;
    return c;
  }

  // Entered just past '[' and leaves the cursor just past ']'.
  std::optional<AttrTest> attr_test() {
    AttrTest t;
    skip_space();
    t.name = str::ascii_lower(ident());
    if (t.name.empty()) return std::nullopt;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return t;
    }
    if (i_ < s_.size() && s_[i_] == '=') {
      t.op = '=';
      ++i_;
    } else if (i_ + 1 < s_.size() && std::strchr("~^$*", s_[i_]) != nullptr && s_[i_ + 1] == '=') {
      t.op = s_[i_];
      i_ += 2;
    } else {
      return std::nullopt;
    }
    skip_space();
    if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
      char q = s_[i_++];
      // A quoted value runs to the next quote of the same kind with no escapes, so a comma or ']'
      // inside it is plain text. Unquoted values must be names: [href=/x] is refused.
      size_t end = s_.find(q, i_);
      if (end == std::string_view::npos) return std::nullopt;
      t.value = std::string(s_.substr(i_, end - i_));
      i_ = end + 1;
    } else {
      t.value = ident();
      if (t.value.empty()) return std::nullopt;
    }
    skip_space();
    if (i_ >= s_.size() || s_[i_] != ']') return std::nullopt;
    ++i_;
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool has_token(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && str::is_space(static_cast<unsigned char>(list[i]))) ++i;
    size_t start = i;
    while (i < list.size() && !str::is_space(static_cast<unsigned char>(list[i]))) ++i;
    // Whole words are compared, so "post" is found in "post first" but "pos" is not. An empty
    // token equals no word.
    if (i > start && list.substr(start, i - start) == token) return true;
  }
  return false;
}

bool matches_compound(const Node* n, const Compound& c) {
  if (!is_element(n)) return false;
  if (!c.type.empty() && c.type != "*" && element_name(n) != c.type) return false;
  for (const auto& t : c.tests) {
    auto v = attribute(n, t.name);
    // An absent attribute fails every test, unlike one that is present but empty.
    if (!v) return false;
    switch (t.op) {
      case 0: break;
      case '=':
        if (*v != t.value) return false;
        break;
      case '~':
        if (!has_token(*v, t.value)) return false;
        break;
      case '^':
        // Every string starts with, ends with and contains the empty string; as in CSS, an empty
        // value matches nothing for these three operators.
        if (t.value.empty() || !v->starts_with(t.value)) return false;
        break;
      case '$':
        if (t.value.empty() || !v->ends_with(t.value)) return false;
        break;
      case '*':
        if (t.value.empty() || v->find(t.value) == std::string::npos) return false;
        break;
      default: return false;
    }
  }
  return true;
}

// Yields null above the html element, because its parent is the document node; this ends the
// ancestor searches.
const Node* parent_element(const Node* n) {
  const Node* p = n->parent;
  return is_element(p) ? p : nullptr;
}

// Whether `n` matches parts[0..idx] of `c`, parts[idx] at `n` itself.
bool matches_from(const Node* n, const Complex& c, size_t idx) {
  if (!matches_compound(n, c.parts[idx])) return false;
  if (idx == 0) return true;
  if (c.combinators[idx - 1] == '>') {
    const Node* p = parent_element(n);
    return p != nullptr && matches_from(p, c, idx - 1);
  }
  // Each ancestor has to be tried, not just the nearest that fits: for "a > b c" the inner of two
  // nested b elements may lack an a as parent while the outer has one. The climb does not stop at
  // the query's scope, so the left parts of a selector may match above it. Recursion is bounded by
  // the number of parts, not by the tree.
  for (const Node* p = parent_element(n); p != nullptr; p = parent_element(p)) {
    if (matches_from(p, c, idx - 1)) return true;
  }
  return false;
}

std::vector<const Node*> select_impl(const Node* scope, std::string_view selector, bool first_only) {
  std::vector<const Node*> out;
  auto group = SelectorParser(selector).parse();
  if (!group || scope == nullptr) return out;
  // walk() cannot be stopped early, so after the first hit this flag turns the remaining visits
  // into no-ops.
  bool done = false;
  walk(scope, [&](const Node* n, int) {
    if (done || !is_element(n)) return;
    // Stopping at the first alternative that fits lists an element once, even when several members
    // of the group match it.
    for (const auto& c : *group) {
      if (matches_from(n, c, c.parts.size() - 1)) {
        out.push_back(n);
        if (first_only) done = true;
        return;
      }
    }
  });
  return out;
}

}  // namespace

struct Document::Impl {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  const Node* body = nullptr;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete Impl.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Document::parse(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  impl->options.allocator = arena_allocate;
  impl->options.deallocator = arena_free;
  impl->options.userdata = &impl->arena;
  // The parse errors are not wanted; keeping none saves their memory.
  impl->options.max_errors = 0;
  impl->output = gumbo_parse_with_options(&impl->options, html.data(), html.size());
  // The parser always builds html, head and body.
  const GumboVector& kids = impl->output->root->v.element.children;
  // `body` stays null if the root has no such child; Document::body() then falls back to the root.
  for (unsigned i = 0; i < kids.length; i++) {
    const Node* k = static_cast<const Node*>(kids.data[i]);
    if (is_element(k) && k->v.element.tag == GUMBO_TAG_BODY) impl->body = k;
  }
  return Document(std::move(impl));
}

const Node* Document::root() const { return impl_->output->root; }
const Node* Document::body() const { return impl_->body != nullptr ? impl_->body : impl_->output->root; }

// Starting at the document node rather than the root lets the html element itself match, as a
// scope is not part of its own results.
std::vector<const Node*> Document::select(std::string_view selector) const {
  return select_impl(impl_->output->document, selector, false);
}

const Node* Document::select_first(std::string_view selector) const {
  auto found = select_impl(impl_->output->document, selector, true);
  return found.empty() ? nullptr : found.front();
}

std::vector<const Node*> select_in(const Node* scope, std::string_view selector) {
  return select_impl(scope, selector, false);
}

const Node* select_first_in(const Node* scope, std::string_view selector) {
  auto found = select_impl(scope, selector, true);
  return found.empty() ? nullptr : found.front();
}

std::string element_name(const Node* n) {
  if (!is_element(n)) return "";
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // Gumbo has no name for unknown tags, only a view into the text that was parsed, which must
  // therefore still exist. The copy is narrowed from the whole tag to its name: "<My-Tag a=1>"
  // gives "my-tag".
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return str::ascii_lower(std::string_view(piece.data, piece.length));
}

std::optional<std::string> attribute(const Node* n, std::string_view name) {
  if (!is_element(n)) return std::nullopt;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; i++) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    // Gumbo stores HTML attribute names in lower case, so `name` must be lower case too.
    if (name == a->name) return std::string(a->value);
  }
  return std::nullopt;
}

std::string text_content(const Node* n) {
  std::string out;
  if (n == nullptr) return out;
  // walk() visits only what is below `n`, so a text node has to answer for itself.
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
    return n->v.text.text;
  walk(n, [&](const Node* c, int) {
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
      out += c->v.text.text;
  });
  return out;
}

}  // namespace ruvak::web
