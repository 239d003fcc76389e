/*
 * Renders Markdown as styled terminal text of a given width. render() loads md4c on first use and
 * runs its parser, whose callbacks feed one Builder: block and span events set the current leaf,
 * the enclosing containers and the style bits, while text events collect words, code or table
 * cells. A leaf is laid out only when it ends, by finish_text, finish_code or finish_table, and
 * emit_line puts the quote bars and list marks in front of each line. Containers, lists and links
 * are stacks, so the events must nest properly, as md4c sends them.
 */
#include "platform/markdown/markdown.hpp"

#include <md4c.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/dynlib.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace ruvak::markdown {

namespace {

// Inline style bits.
enum : unsigned {
  kBold = 1,
  kItalic = 2,
  kCode = 4,
  kStrike = 8,
  kLink = 16,
  kHeading = 32,
  kCodeBlock = 64,
  kQuoteMark = 128,
  kRule = 256,
  kLinkUrl = 512,
  kH1 = 1024,
};

// The dark style: style bits to a terminal sequence.
std::string sgr(unsigned st) {
  if (st == 0) return "\x1b[0m";
  // Each sequence starts with a reset, so it replaces the previous style entirely: bold plus
  // italic gives the codes 0;1;3. Where two bits set a colour the later code wins, so code inside
  // a link keeps its own foreground.
  std::string codes = "0";
  if (st & kBold) codes += ";1";
  if (st & kItalic) codes += ";3";
  if (st & kStrike) codes += ";9";
  if (st & kLink) codes += ";4;38;5;30";
  if (st & kLinkUrl) codes += ";38;5;240";
  if (st & kCode) codes += ";38;5;203;48;5;236";
  if (st & kCodeBlock) codes += ";38;5;250";
  if (st & kHeading) codes += ";1;38;5;39";
  if (st & kH1) codes += ";1;38;5;228;48;5;63";
  if (st & (kQuoteMark | kRule)) codes += ";38;5;240";
  return "\x1b[" + codes + "m";
}

int width_of(std::string_view s) { return str::display_width(s); }

struct Piece {
  std::string text;
  unsigned style;
};

// A word: pieces with no blank between them.
struct Word {
  std::vector<Piece> pieces;
  int width = 0;
  bool hard_break = false;  // a line break instead of a word
};

// A quote, a list item or the indent of a code block. used flips once first has been printed: an
// item marked "1. " gets three blanks on its later lines.
struct Container {
  std::string first, rest;  // prefixes of the first and the later lines
  unsigned style = 0;
  bool used = false;
};

struct ListInfo {
  bool ordered;
  unsigned next;
  bool tight;
};

enum class Leaf { None, Para, Heading, Code, Html, Cell };

class Builder {
 public:
  explicit Builder(int width) : width_(width) {}

  std::string out;

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    // Text of a tight item has no paragraph event to end it, so a block starting inside the item,
    // such as a nested list, has to print it first, before a new container changes the prefix.
    if (implicit_) finish_text();
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: containers_.push_back({"│ ", "│ ", kQuoteMark, false}); break;
      case MD_BLOCK_UL: {
        auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        if (lists_.empty()) separate();
        lists_.push_back({false, 1, d->is_tight != 0});
        break;
      }
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        if (lists_.empty()) separate();
        lists_.push_back({true, d->start, d->is_tight != 0});
        break;
      }
      case MD_BLOCK_LI: {
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        std::string mark = "• ";
        // next advances with each item, so a list starting at 9 gives "9. " and then "10. "; the
        // hanging indent follows each mark's own width, 3 and then 4 columns.
        if (!lists_.empty() && lists_.back().ordered) mark = fmt::format("{}. ", lists_.back().next++);
        if (d->is_task) mark += (d->task_mark == ' ' ? "[ ] " : "[✓] ");
        containers_.push_back({mark, std::string(static_cast<size_t>(width_of(mark)), ' '), 0, false});
        item_start_ = !lists_.empty() && lists_.back().tight;
        break;
      }
      case MD_BLOCK_HR:
        separate();
        emit_line({Piece{std::string(), 0}}, kRule);
        break;
      case MD_BLOCK_H:
        start_leaf(Leaf::Heading);
        level_ = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        // Has to follow start_leaf, which clears words_, and the setting of level_, which add_text
        // reads for the style. Level 3 gives "### "; level 1 gets no marks and stands out by its
        // background.
        if (level_ > 1) add_text(std::string(level_, '#') + " ");
        break;
      case MD_BLOCK_CODE: start_leaf(Leaf::Code); break;
      case MD_BLOCK_HTML: start_leaf(Leaf::Html); break;
      case MD_BLOCK_P:
        if (in_table_) break;
        start_leaf(Leaf::Para);
        break;
      case MD_BLOCK_TABLE:
        separate();
        in_table_ = true;
        rows_.clear();
        break;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY: break;
      case MD_BLOCK_TR: rows_.emplace_back(); break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        leaf_ = Leaf::Cell;
        cell_.clear();
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void*) {
    // The text must be printed before the container is popped below, or it would lose its mark and
    // indent.
    if (implicit_ && type == MD_BLOCK_LI) finish_text();
    switch (type) {
      case MD_BLOCK_QUOTE:
      case MD_BLOCK_LI:
        if (!containers_.empty()) containers_.pop_back();
        item_start_ = false;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) lists_.pop_back();
        break;
      case MD_BLOCK_H:
      case MD_BLOCK_P:
        if (leaf_ == Leaf::Para || leaf_ == Leaf::Heading) finish_text();
        break;
      case MD_BLOCK_CODE:
      case MD_BLOCK_HTML: finish_code(); break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (!rows_.empty()) rows_.back().push_back(cell_);
        leaf_ = Leaf::None;
        break;
      case MD_BLOCK_TABLE:
        finish_table();
        in_table_ = false;
        break;
      default: break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: style_ |= kItalic; break;
      case MD_SPAN_STRONG: style_ |= kBold; break;
      case MD_SPAN_CODE: style_ |= kCode; break;
      case MD_SPAN_DEL: style_ |= kStrike; break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        links_.push_back({std::string(d->href.text, d->href.size), text_size()});
        style_ |= kLink;
        break;
      }
      case MD_SPAN_IMG: add_text("[image: "); break;
      default: break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type, void*) {
    switch (type) {
      case MD_SPAN_EM: style_ &= ~kItalic; break;
      case MD_SPAN_STRONG: style_ &= ~kBold; break;
      case MD_SPAN_CODE: style_ &= ~kCode; break;
      case MD_SPAN_DEL: style_ &= ~kStrike; break;
      case MD_SPAN_A:
        style_ &= ~kLink;
        if (!links_.empty()) {
          auto [href, start] = links_.back();
          links_.pop_back();
          std::string shown = text_since(start);
          // The target is added only when the reader has not seen it already: a bare web or mail
          // address linked to itself is not printed twice.
          if (!href.empty() && href != shown && "mailto:" + shown != href) {
            unsigned saved = style_;
            style_ = kLinkUrl;
            add_text(" (" + href + ")");
            style_ = saved;
          }
        }
        break;
      case MD_SPAN_IMG: add_text("]"); break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view t) {
    if (leaf_ == Leaf::None && !in_table_) {
      // Items of a tight list hold their text without a paragraph.
      start_leaf(Leaf::Para);
      implicit_ = true;
    }
    switch (type) {
      case MD_TEXT_BR:
        words_.push_back(Word{{}, 0, true});
        pending_space_ = false;
        break;
      case MD_TEXT_SOFTBR: add_text(" "); break;
      case MD_TEXT_NULLCHAR: add_text("\xEF\xBF\xBD"); break;
      case MD_TEXT_ENTITY: add_text(decode_entity(t)); break;
      default: add_text(t); break;
    }
    return 0;
  }

 private:
  static std::string decode_entity(std::string_view e) {
    if (e == "&amp;") return "&";
    if (e == "&lt;") return "<";
    if (e == "&gt;") return ">";
    if (e == "&quot;") return "\"";
    if (e == "&apos;") return "'";
    if (e == "&nbsp;") return " ";
    if (e.size() > 3 && e[1] == '#') {
      char32_t cp = 0;
      bool hex = e[2] == 'x' || e[2] == 'X';
      // Cuts off the prefix and the semicolon: &#65; leaves 65 and &#x41; leaves 41, both giving
      // A.
      for (char c : e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3))) {
        int d = c >= '0' && c <= '9'                            ? c - '0'
                : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                : -1;
        if (d < 0) return std::string(e);
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        // Tested after each digit, so the number stays far below the 32-bit limit however many
        // digits follow.
        if (cp > 0x10ffff) return "\xEF\xBF\xBD";
      }
      std::string out;
      str::append_rune(out, cp == 0 ? 0xfffd : cp);
      // A reference to a character a terminal would act on or not show (an
      // escape, a line break, a bidirectional mark) stays as written.
      if (cp == '\n' || cp == '\t' || str::visible(out) != out) return std::string(e);
      return out;
    }
    return std::string(e);
  }

  // A blank line between blocks, except before the first block of an item
  // of a tight list.
  void separate() {
    if (item_start_) {
      item_start_ = false;
      return;
    }
    // Nothing at the very top, and no second blank line when a list and its first item both ask
    // for one.
    if (!out.empty() && !last_blank_) {
      last_blank_ = true;
      // A blank separator line carries the quote bars only.
      std::string bars;
      for (auto& c : containers_) {
        if (c.style & kQuoteMark)
          bars += sgr(kQuoteMark) + "│" + sgr(0);
        else if (!bars.empty())
          bars += std::string(static_cast<size_t>(width_of(c.rest)), ' ');
      }
      out += bars + "\n";
    }
  }

  void start_leaf(Leaf l) {
    separate();
    leaf_ = l;
    words_.clear();
    code_.clear();
    pending_space_ = false;
    style_ = 0;
  }

  size_t text_size() const {
    size_t n = 0;
    for (const auto& w : words_) {
      for (const auto& p : w.pieces) n += p.text.size();
    }
    return n;
  }

  // Blanks between words are left out, just as text_size does not count them, so its offsets fit
  // this string.
  std::string text_since(size_t start) const {
    std::string all;
    for (size_t i = 0; i < words_.size(); i++) {
      for (const auto& p : words_[i].pieces) all += p.text;
    }
    return start < all.size() ? all.substr(start) : std::string();
  }

  // Code and cell text is stored as it comes; other text is split into words at blanks, across
  // calls. Blanks are only remembered in pending_space_, so a run of them collapses to one, and
  // text following without a blank joins the last word: "un" and then a bold "do" make one word of
  // two pieces, which wrapping treats as a unit.
  void add_text(std::string_view t) {
    if (leaf_ == Leaf::Code || leaf_ == Leaf::Html) {
      code_.append(t);
      return;
    }
    if (leaf_ == Leaf::Cell) {
      cell_.append(t);
      return;
    }
    unsigned st = style_;
    if (leaf_ == Leaf::Heading) st |= level_ == 1 ? kH1 : kHeading;
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] == ' ' || t[i] == '\t' || t[i] == '\n') {
        pending_space_ = true;
        i++;
        continue;
      }
      size_t j = i;
      while (j < t.size() && t[j] != ' ' && t[j] != '\t' && t[j] != '\n') j++;
      std::string part(t.substr(i, j - i));
      if (pending_space_ || words_.empty() || words_.back().hard_break) {
        words_.push_back(Word{});
        pending_space_ = false;
      }
      Word& w = words_.back();
      w.width += width_of(part);
      if (!w.pieces.empty() && w.pieces.back().style == st)
        w.pieces.back().text += part;
      else
        w.pieces.push_back({std::move(part), st});
      i = j;
    }
  }

  int prefix_width() const {
    int w = 0;
    for (const auto& c : containers_) w += width_of(c.used ? c.rest : c.first);
    return w;
  }

  // Prints the container prefixes outermost first and marks them used, so an item's mark appears
  // on one line and its indent on those after. With kRule the pieces are ignored and a rule fills
  // the remaining width.
  void emit_line(const std::vector<Piece>& pieces, unsigned line_style = 0) {
    last_blank_ = false;
    std::string line;
    for (auto& c : containers_) {
      std::string p = c.used ? c.rest : c.first;
      c.used = true;
      line += c.style ? sgr(c.style) + p + sgr(0) : p;
    }
    if (line_style == kRule) {
      int avail = std::max(3, width_ - prefix_width());
      std::string rule;
      for (int i = 0; i < avail; i++) rule += "─";
      out += line + sgr(kRule) + rule + sgr(0) + "\n";
      return;
    }
    // A sequence is written only where the style changes, and a reset at the end keeps it from
    // running into the next line's prefix.
    unsigned cur = 0;
    for (const auto& p : pieces) {
      if (p.style != cur) {
        line += sgr(p.style);
        cur = p.style;
      }
      line += p.text;
    }
    if (cur != 0) line += sgr(0);
    out += line + "\n";
  }

  void finish_text() {
    // Computed once for all lines: first and rest of a container have the same width, so switching
    // between them does not alter the room. Text keeps at least 10 columns, so deep nesting can
    // push lines past width_.
    int avail = std::max(10, width_ - prefix_width());
    std::vector<Piece> line;
    int used = 0;
    auto flush = [&] {
      emit_line(line);
      line.clear();
      used = 0;
    };
    bool any = false;
    for (auto& w : words_) {
      if (w.hard_break) {
        flush();
        any = false;
        continue;
      }
      // The blank before the word counts: with avail 10 and used 7, a word of 3 needs 4 and moves
      // to the next line, where it needs only 3.
      int need = w.width + (any ? 1 : 0);
      if (any && used + need > avail) {
        flush();
        any = false;
        need = w.width;
      }
      // The blank takes over the style of the piece before it when that has a background (H1 or
      // code), and is otherwise plain, so a link's underline does not run across it.
      if (any) line.push_back({" ", line.empty() ? 0 : line.back().style & (kH1 | kCode) ? line.back().style : 0});
      // Reached with an empty line, since the check above has already flushed whatever stood
      // before so wide a word. The room its last part leaves free is open to the next word.
      if (w.width > avail) {
        // A word longer than a line is cut into pieces.
        str::ClusterWalk walk;
        for (const auto& p : w.pieces) {
          for (size_t i = 0; i < p.text.size();) {
            size_t n = 0;
            char32_t r = str::decode_rune(p.text, i, n);
            n = n ? n : 1;
            // Marks and joined characters (no columns of their own) stay
            // with the character before them.
            int cw = 0;
            walk.feed(r, cw);
            if (used + cw > avail) flush();
            if (line.empty() || line.back().style != p.style) line.push_back({"", p.style});
            line.back().text += p.text.substr(i, n);
            used += cw;
            i += n;
          }
        }
        any = true;
        continue;
      }
      for (const auto& p : w.pieces) line.push_back(p);
      used += need;
      any = true;
    }
    if (!line.empty() || words_.empty()) flush();
    words_.clear();
    leaf_ = Leaf::None;
    implicit_ = false;
  }

  void finish_code() {
    std::string code = code_;
    if (!code.empty() && code.back() == '\n') code.pop_back();
    for (const auto& l : str::split(code, "\n")) {
      // The indent is a container, so it lands after quote bars and list marks; code lines are not
      // wrapped.
      containers_.push_back({"  ", "  ", 0, false});
      emit_line({Piece{l, kCodeBlock}});
      containers_.pop_back();
    }
    code_.clear();
    leaf_ = Leaf::None;
  }

  // Measures the columns over all rows before printing, so the padding below cannot be negative.
  // Widths 3 and 5 give rows of 3, a 3-column bar and 5, and a separator of 3 + 3 + 5, 11 columns
  // each. Rows are not wrapped to width_.
  void finish_table() {
    std::vector<int> widths;
    for (const auto& r : rows_) {
      for (size_t i = 0; i < r.size(); i++) {
        if (widths.size() <= i) widths.push_back(0);
        widths[i] = std::max(widths[i], width_of(r[i]));
      }
    }
    for (size_t ri = 0; ri < rows_.size(); ri++) {
      std::vector<Piece> line;
      for (size_t i = 0; i < rows_[ri].size(); i++) {
        if (i) line.push_back({" │ ", kRule});
        std::string cell = rows_[ri][i];
        cell += std::string(static_cast<size_t>(widths[i] - width_of(cell)), ' ');
        line.push_back({cell, ri == 0 ? kBold : 0u});
      }
      emit_line(line);
      if (ri == 0) {
        std::string sep;
        for (size_t i = 0; i < widths.size(); i++) {
          if (i) sep += "─┼─";
          for (int k = 0; k < widths[i]; k++) sep += "─";
        }
        emit_line({Piece{sep, kRule}});
      }
    }
    rows_.clear();
  }

  int width_;
  std::vector<Container> containers_;
  std::vector<ListInfo> lists_;
  bool item_start_ = false;
  // Set while text() has opened a paragraph itself, for which no closing event comes.
  bool implicit_ = false;
  // True when the last line written is a separator, so that separate() does not add another.
  bool last_blank_ = false;
  Leaf leaf_ = Leaf::None;
  unsigned level_ = 1;
  unsigned style_ = 0;
  bool pending_space_ = false;
  std::vector<Word> words_;
  std::string code_;
  std::vector<std::pair<std::string, size_t>> links_;
  bool in_table_ = false;
  std::vector<std::vector<std::string>> rows_;
  std::string cell_;
};

// md4c is opened by the first render: most runs print no markdown.
struct Md4c {
  decltype(&md_parse) parse = nullptr;
};

Result<const Md4c*> load_md4c() {
  return dynlib::load_table<Md4c>(RUVAK_MD4C_SONAME, "markdown",
                                  [](void* library, const std::string& soname, Md4c& t) -> Status {
                                    return dynlib::bind(library, soname, "md_parse", t.parse);
                                  });
}

}  // namespace

Result<std::unique_ptr<Renderer>> Renderer::make(int width) {
  // finish_text gives text at least 10 columns, so a narrower width could not be honoured.
  if (width < 10) return Error(fmt::format("markdown: width {} is below 10", width), ErrorKind::Invalid);
  return std::unique_ptr<Renderer>(new Renderer(width));
}

Result<std::string> Renderer::render(std::string_view text) const {
  auto md4c = load_md4c();
  if (!md4c.ok()) return md4c.error();
  Builder b(width_);
  MD_PARSER p{};
  p.abi_version = 0;
  // With MD_FLAG_NOHTML raw HTML is not recognised as such and comes through as ordinary text.
  p.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
  // Captureless lambdas convert to the C function pointers md4c takes; the Builder travels as the
  // user pointer given to parse. The Builder's handlers return 0, as a non-zero value would stop
  // the parse.
  p.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Builder*>(u)->enter_block(t, d); };
  p.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Builder*>(u)->leave_block(t, d); };
  p.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Builder*>(u)->enter_span(t, d); };
  p.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Builder*>(u)->leave_span(t, d); };
  p.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<Builder*>(u)->text(t, std::string_view(s, n));
  };
  if ((*md4c)->parse(text.data(), static_cast<MD_SIZE>(text.size()), &p, &b) != 0) {
    return Error("markdown: the text could not be parsed");
  }
  return std::move(b.out);
}

}  // namespace ruvak::markdown
