/*
 * Turns a parsed HTML subtree into CommonMark by appending to one output string. children(),
 * node() and element() call each other down the tree, passing the depth along so that recursion
 * ends at kMaxDepth. Spacing and escaping are decided by looking at the end of what has been
 * written, so the order of writes matters. List items, quotes and table cells are rendered by a
 * separate Converter and then fitted in line by line.
 */
#include <gumbo.h>

#include <algorithm>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "internal/web/html.hpp"

namespace ruvak::web {

namespace {

// The white space of HTML. A no-break space is not in it and so is neither collapsed nor trimmed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Line feeds are kept: blank_line() and the br case look at them to see whether a line has already
// ended.
void trim_trailing_spaces(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

std::string trim_blank(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && is_ws(s[b])) ++b;
  size_t e = s.size();
  while (e > b && is_ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Always gives at least one line, and text ending in a line feed gives a last empty one. An empty
// list item thus still gets its marker in list().
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    size_t n = s.find('\n', p);
    if (n == std::string_view::npos) {
      out.emplace_back(s.substr(p));
      return out;
    }
    out.emplace_back(s.substr(p, n - p));
    p = n + 1;
  }
}

bool is_fence(std::string_view line) {
  // Indentation is ignored because a code block from a nested list is already indented when the
  // outer item looks at it.
  line = str::trim_left_space(line);
  return line.starts_with("```") || line.starts_with("~~~");
}

// The longest run of `c` in `s`.
size_t longest_run(std::string_view s, char c) {
  size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

class Converter {
 public:
  // Only the children are rendered, so the tag of `n` itself leaves no mark: an h1 passed here
  // gives its text without the '#'.
  std::string run(const Node* n) {
    children(n, 0);
    return trim_blank(out_);
  }

 private:
  // Ends the current block: trailing blanks dropped, then one blank line.
  void blank_line() {
    trim_trailing_spaces(out_);
    // With nothing written yet no gap is added. Calling this repeatedly changes nothing further,
    // so nested blocks may each ask for a gap without the gaps adding up.
    if (out_.empty()) return;
    while (!out_.ends_with("\n\n")) out_ += '\n';
  }

  bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }

  // Text with white space collapsed and the characters that Markdown would
  // read as markup escaped.
  void text(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      if (is_ws(c)) {
        // Looks at the output, not at `s`, so blanks also collapse across nodes: "a " followed by
        // an element starting with a blank gives a single space.
        if (out_.empty() || out_.back() == ' ' || out_.back() == '\n') continue;
        out_ += ' ';
        continue;
      }
      if (at_line_start()) {
        bool starts_marker = false;
        if (c == '#' || c == '>' || c == '=') starts_marker = true;
        // A dash or plus opens a list item only before white space, so "- x" is escaped and "-5"
        // is not. The end of this text counts as white space, since the next node is not known
        // here.
        if ((c == '-' || c == '+') && (i + 1 == s.size() || is_ws(s[i + 1]))) starts_marker = true;
        // Digits followed by '.' or ')' would start an ordered list, so the punctuation is
        // escaped: "2) x" becomes "2\) x", while "3 cats" stays as it is.
        if (c >= '0' && c <= '9') {
          size_t j = i;
          while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
          if (j < s.size() && (s[j] == '.' || s[j] == ')')) {
            out_.append(s.substr(i, j - i));
            out_ += '\\';
            out_ += s[j];
            i = j;
            continue;
          }
        }
        if (starts_marker) out_ += '\\';
      }
      // These are escaped anywhere in a line. That is why '*' is not among the line-start
      // characters above: it would get two backslashes, which Markdown reads as a literal
      // backslash.
      if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<') out_ += '\\';
      out_ += c;
    }
  }

  void children(const Node* n, int depth) {
    // This check bounds the recursion and with it the use of the stack.
    if (depth >= kMaxDepth) return;
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) kids = &n->v.element.children;
    if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
    if (kids == nullptr) return;
    for (unsigned i = 0; i < kids->length; i++) node(static_cast<const Node*>(kids->data[i]), depth + 1);
  }

  // Wraps what `body` writes in `open` and `close`, with the surrounding
  // blanks kept outside; nothing is added around empty content.
  template <typename Body>
  void wrap(std::string_view open, std::string_view close, Body body) {
    // The content is written first, then cut off again and put back between the markers, because
    // only then is it known whether there is any and where its blanks are. Blanks must end up
    // outside, as "* spaced *" is not emphasis in CommonMark.
    size_t pos = out_.size();
    body();
    std::string content = out_.substr(pos);
    out_.resize(pos);
    size_t b = 0;
    while (b < content.size() && is_ws(content[b])) ++b;
    size_t e = content.size();
    while (e > b && is_ws(content[e - 1])) --e;
    if (b == e) {
      // Content made only of blanks still separates words: "a<em> </em>b" gives "a b".
      if (!content.empty() && !out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
      return;
    }
    if (b > 0 && !out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
    out_ += open;
    out_.append(content, b, e - b);
    out_ += close;
    if (e < content.size()) out_ += ' ';
  }

  // Renders the children of `n` on their own, for list items and quotes.
  std::string nested(const Node* n, int depth) {
    // A fresh converter starts with empty output, so line starts and gaps are judged within the
    // item alone. The depth is carried on, so nesting does not restart the limit.
    Converter sub;
    sub.children(n, depth);
    return trim_blank(sub.out_);
  }

  void node(const Node* n, int depth) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: text(n->v.text.text); return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: element(n, depth); return;
      default: return;  // comments, the document node
    }
  }

  // A blank or parenthesis would end a bare address early, so such addresses go in angle brackets:
  // "/x y" becomes "</x y>". Angle brackets inside are percent-encoded, as they would close that
  // form.
  static std::string destination(std::string_view url) {
    if (url.find_first_of(" ()<>") != std::string_view::npos)
      return "<" + str::replace_all(str::replace_all(url, "<", "%3C"), ">", "%3E") + ">";
    return std::string(url);
  }

  static std::string title_part(const Node* n) {
    auto t = attribute(n, "title");
    if (!t || t->empty()) return "";
    // Backslashes are doubled first; done second, it would also double those added before the
    // quotes. The leading space lets callers append the result directly.
    return " \"" + str::replace_all(str::replace_all(*t, "\\", "\\\\"), "\"", "\\\"") + "\"";
  }

  void code_span(const Node* n) {
    // Takes the raw text, not children(): backslash escapes do not work inside a code span and
    // would show up as written.
    std::string code = text_content(n);
    for (char& c : code)
      if (c == '\n') c = ' ';
    // Must come before front() and back() below, which need a character.
    if (code.empty()) return;
    std::string ticks(longest_run(code, '`') + 1, '`');
    // A backtick at either end would merge with the delimiter, so a space is put on both sides;
    // CommonMark strips that pair again.
    bool pad = code.front() == '`' || code.back() == '`';
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n' && is_ws(text_content(n).front())) out_ += ' ';
    out_ += ticks;
    if (pad) out_ += ' ';
    out_ += code;
    if (pad) out_ += ' ';
    out_ += ticks;
  }

  static std::string language_of(const Node* n) {
    // The class may sit on the pre or on the code inside it, and the pre is asked first.
    // "language-go" gives "go".
    for (const Node* x : {n, select_first_in(n, "code")}) {
      if (x == nullptr) continue;
      auto cls = attribute(x, "class");
      if (!cls) continue;
      for (std::string_view prefix : {"language-", "lang-"}) {
        size_t p = cls->find(prefix);
        if (p == std::string::npos) continue;
        size_t b = p + prefix.size(), e = b;
        while (e < cls->size() && !is_ws((*cls)[e])) ++e;
        return cls->substr(b, e - b);
      }
    }
    return "";
  }

  void pre_block(const Node* n) {
    std::string code = text_content(n);
    while (code.ends_with('\n')) code.pop_back();
    blank_line();
    // At least three backticks, and more than any run in the code, so that no line of it can close
    // the block.
    std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
    out_ += fence + language_of(n) + "\n" + code + "\n" + fence;
    blank_line();
  }

  void list(const Node* n, int depth, bool ordered) {
    long number = 1;
    if (ordered) {
      if (auto s = attribute(n, "start")) number = std::strtol(s->c_str(), nullptr, 10);
    }
    blank_line();
    // Collects all items first, so that blank_line() does not work between them and a list without
    // items adds no text.
    std::string block;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; i++) {
      const Node* li = static_cast<const Node*>(kids.data[i]);
      // Skips the white space between items and anything else that is not an li.
      if (element_name(li) != "li") continue;
      std::string marker = ordered ? fmt::format("{}. ", number++) : "- ";
      std::string content = depth + 1 < kMaxDepth ? nested(li, depth + 1) : "";
      // An item without paragraphs of its own is tight: no blank lines
      // between its text and nested lists (fenced code keeps its lines).
      if (select_in(li, "p").empty()) {
        // Dropping the empty lines turns "second", a gap and "3. nested three" into two adjoining
        // lines. The fence state is tracked because empty lines inside code are content. The
        // paragraph check covers every level below, so one in a nested list also keeps this item's
        // gaps.
        std::string tight;
        bool in_fence = false;
        for (const auto& line : split_lines(content)) {
          if (is_fence(line)) in_fence = !in_fence;
          if (line.empty() && !in_fence) continue;
          tight += line + "\n";
        }
        content = trim_blank(tight);
      }
      // Later lines must line up with the text after the marker to belong to the item: two spaces
      // under "- ", four under "10. ".
      std::string indent(marker.size(), ' ');
      bool first = true;
      for (const auto& line : split_lines(content)) {
        if (first) {
          block += marker + line + "\n";
          first = false;
        } else {
          block += line.empty() ? "\n" : indent + line + "\n";
        }
      }
    }
    out_ += block;
    blank_line();
  }

  void quote(const Node* n, int depth) {
    std::string content = nested(n, depth);
    if (content.empty()) return;
    blank_line();
    // A bare '>' for an empty line keeps the paragraphs in one quote; a truly empty line would end
    // it.
    for (const auto& line : split_lines(content)) out_ += line.empty() ? ">\n" : "> " + line + "\n";
    blank_line();
  }

  void table(const Node* n) {
    blank_line();
    // Rows are searched for below the table because the parser puts them inside a tbody, not
    // directly under it.
    for (const Node* row : select_in(n, "tr")) {
      std::vector<std::string> cells;
      const GumboVector& kids = row->v.element.children;
      for (unsigned i = 0; i < kids.length; i++) {
        const Node* cell = static_cast<const Node*>(kids.data[i]);
        std::string name = element_name(cell);
        if (name != "td" && name != "th") continue;
        Converter sub;
        sub.children(cell, 0);
        std::string c = trim_blank(sub.out_);
        // A cell must stay on one line, so the breaks between its blocks become spaces.
        for (char& ch : c)
          if (ch == '\n') ch = ' ';
        cells.push_back(c);
      }
      if (cells.empty()) continue;
      // The two spaces before the line feed are a hard break; without them a reader would join the
      // rows into one line.
      out_ += str::join(cells, " | ") + "  \n";
    }
    blank_line();
  }

  void element(const Node* n, int depth) {
    const GumboTag tag = n->v.element.tag;
    // Three outcomes: content that is not shown is dropped, known tags get their Markdown form,
    // and all others, such as span, pass their children through without a mark.
    switch (tag) {
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_META:
      case GUMBO_TAG_LINK:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_EMBED:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_MATH:
      case GUMBO_TAG_CANVAS:
      case GUMBO_TAG_SELECT:
      case GUMBO_TAG_BUTTON:
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_TEXTAREA: return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        // Relies on Gumbo numbering h1 to h6 consecutively: h3 is 1 + 2 = 3.
        int level = 1 + static_cast<int>(tag - GUMBO_TAG_H1);
        blank_line();
        size_t pos = out_.size();
        children(n, depth);
        // A heading ends with its line, so the content is taken back out and its line breaks
        // become spaces. If nothing is left, no '#' is written either.
        std::string content = out_.substr(pos);
        out_.resize(pos);
        for (char& c : content)
          if (c == '\n') c = ' ';
        content = trim_blank(content);
        if (!content.empty()) out_ += std::string(level, '#') + " " + content;
        blank_line();
        return;
      }
      case GUMBO_TAG_BR:
        trim_trailing_spaces(out_);
        // At the start of a line nothing is added, so several br in a row give one break.
        if (!out_.empty() && !out_.ends_with('\n')) out_ += "  \n";
        return;
      case GUMBO_TAG_HR:
        blank_line();
        out_ += "* * *";
        blank_line();
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
      case GUMBO_TAG_CITE:
      case GUMBO_TAG_VAR:
      case GUMBO_TAG_DFN: wrap("*", "*", [&] { children(n, depth); }); return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: wrap("**", "**", [&] { children(n, depth); }); return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: code_span(n); return;
      case GUMBO_TAG_PRE: pre_block(n); return;
      case GUMBO_TAG_A: {
        auto href = attribute(n, "href");
        // An anchor without an address is no link; its text is kept.
        if (!href || href->empty()) {
          children(n, depth);
          return;
        }
        wrap("[", "](" + destination(*href) + title_part(n) + ")", [&] { children(n, depth); });
        return;
      }
      case GUMBO_TAG_IMG: {
        auto src = attribute(n, "src");
        if (!src || src->empty()) return;
        std::string alt = attribute(n, "alt").value_or("");
        alt = str::replace_all(str::replace_all(alt, "[", "\\["), "]", "\\]");
        // An empty line in the alt text would end the paragraph and break the image, so it is put
        // on one line.
        for (char& c : alt)
          if (c == '\n') c = ' ';
        out_ += "![" + alt + "](" + destination(*src) + title_part(n) + ")";
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_MENU: list(n, depth, false); return;
      case GUMBO_TAG_OL: list(n, depth, true); return;
      case GUMBO_TAG_BLOCKQUOTE: quote(n, depth); return;
      case GUMBO_TAG_TABLE: table(n); return;
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_FIELDSET:
      case GUMBO_TAG_DETAILS:
      case GUMBO_TAG_SUMMARY:
      case GUMBO_TAG_CENTER:
      case GUMBO_TAG_LI:  // outside a list
        // A gap on both sides separates the block from text before and after it, and since gaps do
        // not add up, divs within divs cost no extra lines.
        blank_line();
        children(n, depth);
        blank_line();
        return;
      default: children(n, depth); return;
    }
  }

  // Also the only state of the conversion: its last characters tell whether a line has started and
  // whether a blank is already there.
  std::string out_;
};

}  // namespace

std::string to_markdown(const Node* n) {
  if (n == nullptr) return "";
  return Converter().run(n);
}

std::string html_to_markdown(std::string_view html) {
  // Must live until the conversion is done, as the body node belongs to it; the returned text is
  // independent.
  Document doc = Document::parse(html);
  return to_markdown(doc.body());
}

}  // namespace ruvak::web
