/*
 * Turns text and widget state into cells on a canvas, and key events into edits, scrolling and
 * choices. Text becomes styled characters with a column count each, is cut or wrapped by those
 * counts, and goes out through Canvas::put() a cluster at a time. Containers place their children
 * just before drawing them, so a changed layout takes effect at the next draw. Drawing also
 * records heights, scroll positions and which buttons fit, and the key handlers work from these
 * records, so a draw should come before keys. TextView alone locks its state, since its text may
 * be written from another thread while it is drawn.
 */
#include "platform/term/widgets.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "platform/term/app.hpp"

namespace ruvak::term {

namespace {

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = str::decode_rune(s, i, n);
    // The step is at least one byte, so the loop still ends if the decoder reports that it used
    // none.
    i += n ? n : 1;
    out += r;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) str::append_rune(out, r);
  return out;
}

int runes_width(const std::vector<StyledRune>& line) {
  // The widths are what each character adds to its cluster, not its width alone, so their sum is
  // the width of the line as shown.
  int w = 0;
  for (const auto& r : line) w += r.width;
  return w;
}

// A line feed is no blank here. Code that must skip both, such as begins_with_paste(), tests for
// it separately.
bool is_blank(char32_t r) { return r == U' ' || r == U'\t'; }

// Characters in one style with the columns each adds to its cluster.
std::vector<StyledRune> styled_runes(std::u32string_view text, const Style& st) {
  std::vector<StyledRune> out;
  out.reserve(text.size());
  // One walk covers the whole text because the columns a character adds depend on the characters
  // before it: a mark or a joined character adds less than it would on its own.
  str::ClusterWalk walk;
  for (char32_t r : text) {
    int w = 0;
    walk.feed(r, w);
    out.push_back({r, st, w});
  }
  return out;
}

// A line wider than `width` cut to fit with "…" at its end: after the last
// word that fits, or after the last character that fits when no blank
// stands before it. Marks and joined characters stay with their base.
void shorten_with_ellipsis(std::vector<StyledRune>& line, int width) {
  // A width of zero or less leaves the line as it is rather than emptying it; Canvas::put() then
  // shows nothing of it.
  if (width <= 0 || runes_width(line) <= width) return;
  constexpr char32_t kEllipsis = U'…';
  // One ellipsis is set aside before counting. With width 10 and "hello brave world", room is 9
  // and "hello bra" fits; the next character is no blank, so the cut goes back to just after
  // "hello ", the blank is dropped, and "hello…" remains.
  const int room = width - rune_width(kEllipsis);
  size_t end = 0;
  int w = 0;
  while (end < line.size() && w + line[end].width <= room) w += line[end++].width;
  if (end < line.size() && !is_blank(line[end].rune)) {
    size_t cut = end;
    while (cut > 0 && !is_blank(line[cut - 1].rune)) cut--;
    // A cut of 0 means one unbroken word from the start of the line; the cut inside the word then
    // stands, or nothing but the ellipsis would be left.
    if (cut > 0) end = cut;
  }
  while (end > 0 && is_blank(line[end - 1].rune)) end--;
  // The style is read before the resize, while the first character still exists: when no character
  // is kept, the ellipsis takes the style the line began with.
  Style st = end > 0 ? line[end - 1].style : line.empty() ? Style{} : line[0].style;
  line.resize(end);
  if (room >= 0) line.push_back({kEllipsis, st, rune_width(kEllipsis)});
}

// How a line feed inside a one-line field shows.
constexpr char32_t kLineFeedMark = U'⏎';

}  // namespace

// ---- Canvas

void Canvas::set(int x, int y, char32_t r, const Style& st) {
  // Cells outside the canvas are dropped here, so fill() and the border drawing can be given
  // rectangles that lie partly or wholly off the screen.
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  b_.set_cell(x, y, r, st);
}

void Canvas::fill(const Rect& r, const Style& st) {
  for (int y = r.y; y < r.y + r.h; y++) {
    for (int x = r.x; x < r.x + r.w; x++) set(x, y, U' ', st);
  }
}

int Canvas::put(int x, int y, int max, const std::vector<StyledRune>& runes) {
  // Characters go out a grapheme cluster at a time, so that marks and
  // joiners reach the terminal with their base character. A character of no
  // width that starts a cluster of its own (a lone joiner or format
  // character) goes with the cluster before; marks with no base before them
  // in this run are left out.
  int used = 0;
  str::ClusterWalk walk;
  std::u32string cluster;
  int cluster_w = 0;
  Style cluster_st;
  auto flush = [&] {
    // Returns false when the pending cluster would pass `max`. It is then left out whole, so half
    // of a wide character is never sent.
    if (cluster_w > 0) {
      if (used + cluster_w > max) return false;
      if (x + used >= 0 && y >= 0 && x + used < w_ && y < h_)
        b_.set_cluster(x + used, y, cluster, cluster_w, cluster_st);
      // Columns are counted even when the cluster fell outside the canvas. Text that begins left
      // of column 0 thus keeps its later characters in their right places.
      used += cluster_w;
    }
    cluster.clear();
    cluster_w = 0;
    return true;
  };
  for (const auto& r : runes) {
    int ignored = 0;
    bool starts = walk.feed(r.rune, ignored);
    // An empty cluster takes whatever comes, even a mark without width. If a base character
    // follows, flush() finds zero columns collected and drops that mark.
    if ((starts && r.width > 0) || cluster.empty()) {
      if (!flush()) return used;
      // A cluster has one style, that of its first character; a style change in the middle of a
      // cluster has no effect on the screen.
      cluster_st = r.style;
    }
    cluster += r.rune;
    cluster_w += r.width;
  }
  // The last cluster has no successor to push it out. The result can be ignored, as `used` grows
  // only when the cluster fitted.
  flush();
  return used;
}

int Canvas::print(int x, int y, int max, std::string_view markup, const Style& base, Align align, bool ellipsis) {
  Style st = base;
  auto lines = parse_markup(markup, true, base, st);
  // Just the first line of the markup is drawn; text after a line feed is ignored. The result
  // counts the columns of the text without the shift that aligned it.
  if (lines.empty()) return 0;
  if (ellipsis) shorten_with_ellipsis(lines[0], max);
  int w = std::min(max, runes_width(lines[0]));
  // An odd spare column goes to the right: 7 columns centred in 10 are shifted by 1. Text that
  // fills or exceeds `max` gets no shift, so the shifted text still ends within `max`.
  int shift = align == Align::Center ? (max - w) / 2 : align == Align::Right ? max - w : 0;
  return put(x + std::max(0, shift), y, max, lines[0]);
}

void Canvas::run_overlays() {
  // Overlays may add overlays; run until none is left.
  for (size_t i = 0; i < overlays_.size(); i++) {
    // The function is copied out first, because an overlay that adds another changes the container
    // while its own call is still running.
    auto fn = overlays_[i];
    fn(*this);
  }
  // An overlay lasts for one run. A widget that wants it to stay, such as an input field with
  // suggestions, adds it again at each draw.
  overlays_.clear();
}

// ---- Box

Rect Box::inner() const {
  Rect r = rect();
  if (!border_) return r;
  // The sizes stop at zero but the origin still moves in by one, so a bordered box one cell wide
  // has an inner rectangle of width 0. Callers must be ready for an empty one.
  return Rect{r.x + 1, r.y + 1, std::max(0, r.w - 2), std::max(0, r.h - 2)};
}

Rect Box::draw_box(Canvas& c) {
  Rect r = rect();
  Style bgst{Color(), background_, 0};
  // The order matters: the background covers the whole rectangle, the border goes over it, and the
  // title goes over the top border between the corners.
  c.fill(r, bgst);
  // A box with less than two rows or columns gets no border, though inner() still takes the
  // border's cells off.
  if (border_ && r.w >= 2 && r.h >= 2) {
    Style st = border_style_;
    st.bg = background_;
    for (int x = r.x + 1; x < r.x + r.w - 1; x++) {
      c.set(x, r.y, U'─', st);
      c.set(x, r.y + r.h - 1, U'─', st);
    }
    for (int y = r.y + 1; y < r.y + r.h - 1; y++) {
      c.set(r.x, y, U'│', st);
      c.set(r.x + r.w - 1, y, U'│', st);
    }
    c.set(r.x, r.y, U'┌', st);
    c.set(r.x + r.w - 1, r.y, U'┐', st);
    c.set(r.x, r.y + r.h - 1, U'└', st);
    c.set(r.x + r.w - 1, r.y + r.h - 1, U'┘', st);
    if (!title_.empty() && r.w > 2) {
      Style tst{Color(), background_, 0};
      c.print(r.x + 1, r.y, r.w - 2, title_, tst, title_align_, true);
    }
  }
  return inner();
}

// ---- TextView

TextView::TextView() = default;

void TextView::start_notifier() {
  notifier_ = std::jthread([this] {
    std::unique_lock lk(notify_mu_);
    for (;;) {
      // A flag and not a count: several changes made while the callback runs lead to one further
      // call, not one for each of them.
      notify_cv_.wait(lk, [this] { return notify_stop_ || notify_pending_; });
      if (notify_stop_) return;
      // Cleared before the call, so that a change made while the callback is running sets it again
      // and is not lost.
      notify_pending_ = false;
      std::function<void()> fn;
      {
        // Here mu_ is taken while notify_mu_ is held. Other code must therefore not take
        // notify_mu_ while holding mu_, or the two threads could wait for each other.
        std::lock_guard g(mu_);
        fn = changed_;
      }
      // The callback runs with neither lock held, so it may read or write this view, and a slow
      // callback does not hold up write() or draw().
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  });
}

TextView::~TextView() {
  {
    // The std::jthread member joins when it is destroyed, after this body. Without the flag set
    // here the thread would go on waiting and the join would not return. A callback already
    // running is waited for.
    std::lock_guard lk(notify_mu_);
    notify_stop_ = true;
  }
  notify_cv_.notify_all();
}

void TextView::notify() {
  {
    // The two locks are taken one after the other, not nested, to respect the order the notifier
    // thread uses. With no callback set there is nothing to wake.
    std::lock_guard lk(mu_);
    if (!changed_) return;
  }
  {
    std::lock_guard lk(notify_mu_);
    notify_pending_ = true;
  }
  notify_cv_.notify_all();
}

namespace {

// A character that may stand inside a tag or an escaped run.
bool tag_run_char(char c) {
  // A "]" is not in the set, so it ends a run, and so do a line feed and every byte above ASCII.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',' ||
         c == ';' || c == ':' || c == ' ' || c == '-' || c == '.' || c == '#' || c == '[';
}

// Where a tag-like run that later text may still close begins, after
// `text` followed the text whose such run began at `open` (npos: none).
size_t open_tag_after(size_t open, size_t at, std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '[') {
      // The earliest "[" is kept when more follow in the same run. With nothing open and `at` 100,
      // "a[red" gives 101; a later "]" sets it back to npos. Scanning just the new bytes is
      // enough, since `open` carries the state of the earlier ones.
      if (open == std::string::npos) open = at + i;
    } else if (!tag_run_char(text[i])) {
      open = std::string::npos;
    }
  }
  return open;
}

// True when the text ends inside a UTF-8 sequence.
bool ends_inside_character(std::string_view text) {
  // Counts the continuation bytes at the end, three at most, and compares them with what the lead
  // byte calls for. After E2 80 one continuation is there and the lead wants 3 bytes, so 3 > 2 and
  // the text ends inside a character; after E2 80 A6, 3 > 3 fails.
  size_t back = 0;
  while (back < 3 && back < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xc0) == 0x80)
    back++;
  // An empty text, or one made of continuation bytes alone, has no lead byte that later text could
  // complete.
  if (back == text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
  const size_t want = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return want > back + 1;
}

}  // namespace

void TextView::write(std::string_view text) {
  {
    // The layout goes on from the last row at the next draw.
    std::lock_guard lk(mu_);
    // Done before the append, as the buffer's size is then the offset of the first new byte. The
    // version is not raised: that would make the next draw lay out the whole text again.
    open_tag_ = open_tag_after(open_tag_, buf_.size(), text);
    buf_.append(text);
  }
  notify();
}

void TextView::set_text(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    buf_.assign(text);
    open_tag_ = open_tag_after(std::string::npos, 0, text);
    // The raised version makes the next draw lay out from the top, even if the new text has the
    // same size as the old. track_end_ is left alone, so a view that follows its end still shows
    // the end of the new text.
    version_++;
    offset_ = 0;
  }
  notify();
}

void TextView::clear() {
  std::lock_guard lk(mu_);
  buf_.clear();
  open_tag_ = std::string::npos;
  // The marks are dropped at once to give their memory back, not at the next draw. Unlike write()
  // and set_text(), clearing does not call the changed callback.
  laid_ = Laid{};
  version_++;
  offset_ = 0;
}

std::string TextView::text() const {
  std::lock_guard lk(mu_);
  return std::string(buf_.view());
}

std::string TextView::plain_text() const {
  std::lock_guard lk(mu_);
  if (!markup_) return std::string(buf_.view());
  return strip_tags(buf_.view());
}

void TextView::set_markup(bool on) {
  std::lock_guard lk(mu_);
  markup_ = on;
  version_++;
}
void TextView::set_wrap(bool on) {
  std::lock_guard lk(mu_);
  wrap_ = on;
  version_++;
}
void TextView::set_word_wrap(bool on) {
  std::lock_guard lk(mu_);
  word_wrap_ = on;
  version_++;
}
void TextView::set_scrollable(bool on) {
  std::lock_guard lk(mu_);
  scrollable_ = on;
}
void TextView::set_changed(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    changed_ = std::move(fn);
  }
  // The thread is started at the first call, so a view that is never given a callback, such as the
  // temporary one that wraps a modal's text, costs no thread.
  if (!notifier_.joinable()) start_notifier();
}
void TextView::set_text_color(Color c) {
  std::lock_guard lk(mu_);
  text_style_.fg = c;
  version_++;
}
void TextView::set_align(Align a) {
  std::lock_guard lk(mu_);
  // No version is raised: alignment shifts rows as they are drawn and does not change where they
  // break.
  align_ = a;
}
void TextView::scroll_to_end() {
  std::lock_guard lk(mu_);
  // The offset is worked out in draw(), because the number of rows is not known until the text has
  // been laid out.
  track_end_ = true;
}
void TextView::scroll_to_beginning() {
  std::lock_guard lk(mu_);
  track_end_ = false;
  offset_ = 0;
}
int TextView::scroll_offset() const {
  std::lock_guard lk(mu_);
  return offset_;
}

std::vector<std::vector<StyledRune>> TextView::layout(int width) const {
  std::lock_guard lk(mu_);
  std::vector<std::vector<StyledRune>> out;
  // Scans the whole text at the given width and leaves the kept layout alone, so it can be asked
  // for a width other than the drawn one. It collects every row, which costs memory in proportion
  // to the text.
  scan(width, RowStart{MarkupPos{0, 0, base_style()}, true}, 0, [&](size_t, const Row& row, const RowStart&) {
    out.push_back(read_row(row, width));
    return true;
  });
  return out;
}

size_t TextView::held_bytes() const {
  std::lock_guard lk(mu_);
  return buf_.resident_bytes() + laid_.marks.capacity() * sizeof(RowStart);
}

Style TextView::base_style() const {
  // This background is also part of the styles saved in the marks, which is why draw() lays
  // everything out again when background_ has changed.
  Style base = text_style_;
  base.bg = background_;
  return base;
}

// Calls `emit` with the row's number, its content and the place to resume from, in order, until
// the text ends or `emit` returns false. The caller holds mu_, and `from` must be the start of row
// `index`. At width 8, "hello big world" gives "hello ", "big " and "world": "hello bi" fills the
// row, "g" does not fit, and the cut goes back to the last blank.
template <class Emit>
void TextView::scan(int width, const RowStart& from, size_t index, Emit&& emit) const {
  // Each row is laid out from where it begins with nothing carried over
  // from the rows before it (a row after a break reads its characters again
  // from its start), so that laying out from any row's start gives the rows
  // a layout of the whole text gives.
  const std::string_view text = buf_.view();
  const Style base = base_style();
  const bool wrap = wrap_ && width > 0;
  MarkupReader reader(text, markup_, base, from.pos);
  RowStart start = from;
  struct Item {
    MarkupPos at;
    int width;
    bool blank;
  };
  std::vector<Item> row;  // the characters of the row being filled
  StyledRune r{};
  for (;;) {
    row.clear();
    int row_w = 0;
    uint32_t count = 0;  // characters read since the row's start
    str::ClusterWalk walk;
    bool broke = false;
    MarkupReader::Read got = MarkupReader::Read::End;
    for (;;) {
      const MarkupPos at = reader.pos();
      got = reader.next(r);
      if (got != MarkupReader::Read::Char) break;
      count++;
      walk.feed(r.rune, r.width);
      // Without wrapping, a line is one row however long, so its characters are counted but not
      // stored.
      if (!wrap) continue;
      const bool blank = is_blank(r.rune);
      // With word wrapping the blanks after a break start no row.
      if (row.empty() && !start.line_start && word_wrap_ && blank) continue;
      // The test for an empty row lets a character wider than the view have a row of its own;
      // otherwise the same character would be retried without end.
      if (!row.empty() && row_w + r.width > width) {
        // Take as many characters as fit; with word wrapping, break after
        // the last blank when there is one.
        size_t end = row.size();
        if (word_wrap_) {
          size_t cut = end;
          while (cut > 0 && !row[cut - 1].blank) cut--;
          if (cut > 0) end = cut;
        }
        if (!emit(index, Row{row[0].at, static_cast<uint32_t>(end)}, start)) return;
        index++;
        const MarkupPos next = end < row.size() ? row[end].at : at;
        // The reader has already gone past the break, perhaps over tags. It is set up again from
        // the saved position, which also holds the style in force there.
        reader = MarkupReader(text, markup_, base, next);
        start = RowStart{next, false};
        broke = true;
        break;
      }
      // Moves the start past the blanks skipped after a break, so that a later scan from this row
      // begins at the character it shows.
      if (row.empty() && !start.line_start) start.pos = at;
      row.push_back(Item{at, r.width, blank});
      row_w += r.width;
    }
    if (broke) continue;
    const bool ended = got == MarkupReader::Read::End;
    // A line with no characters is an empty row, except the one after the
    // text's last line feed (or of an empty text).
    const bool phantom = ended && count == 0 && (text.empty() || text.back() == '\n');
    // "a\n\nb" gives three rows, the middle one empty, while "a\n" gives one. With word wrapping,
    // blanks left over after a break give no row of their own.
    if (!wrap) {
      if (!phantom) {
        if (!emit(index, Row{start.pos, count}, start)) return;
        index++;
      }
    } else if (!row.empty()) {
      if (!emit(index, Row{row[0].at, static_cast<uint32_t>(row.size())}, start)) return;
      index++;
    } else if (start.line_start && count == 0 && !phantom) {
      if (!emit(index, Row{start.pos, 0}, start)) return;
      index++;
    }
    if (ended) return;
    start = RowStart{reader.pos(), true};
  }
}

void TextView::lay_out(int width, bool all) {
  // Only where each 64th row begins is kept: a long text costs a few bytes
  // per 64 rows, not a copy of its characters nor an entry per row. Text
  // written later goes on from the start of the last row; when the text
  // laid out ended inside a tag-like run or a character that the later text
  // may finish, from the start of the last line.
  const RowStart top{MarkupPos{0, 0, base_style()}, true};
  size_t from_row = 0;
  RowStart from = top;
  if (all || laid_.rows == 0) {
    laid_ = Laid{};
  } else {
    // The text as it stood at the last draw; what write() has added since lies beyond it and is
    // not looked at when choosing where to resume.
    const std::string_view done = buf_.view().substr(0, laid_size_);
    const bool open_before_last_row =
        markup_ && laid_.open_tag != std::string::npos && laid_.open_tag < laid_.last_start.pos.offset;
    // If the last row starts at offset 500 and an open "[" stands at 510, resuming from the last
    // row reads it again. If it stands at 490, the closing "]" would change a row already settled,
    // so the whole line is laid out again.
    if (ends_inside_character(done) || open_before_last_row) {
      from_row = laid_.line_row;
      from = laid_.line_start;
    } else {
      from_row = laid_.last_row;
      from = laid_.last_start;
    }
  }
  laid_.rows = from_row;
  // Keeps the marks of the rows before from_row, rounding up. From row 130 it keeps 3 marks, for
  // rows 0, 64 and 128; from row 128 it keeps 2, as the scan adds the one for 128 again.
  laid_.marks.resize((from_row + kRowsPerMark - 1) / kRowsPerMark);
  // An empty text emits no rows, so the resume points must be set here instead of being left to
  // the scan.
  if (from_row == 0) {
    laid_.last_row = laid_.line_row = 0;
    laid_.last_start = laid_.line_start = top;
  }
  scan(width, from, from_row, [&](size_t i, const Row&, const RowStart& start) {
    if (i % kRowsPerMark == 0) laid_.marks.push_back(start);
    laid_.rows = i + 1;
    laid_.last_row = i;
    laid_.last_start = start;
    if (start.line_start) {
      laid_.line_row = i;
      laid_.line_start = start;
    }
    return true;
  });
  // Saved with the layout because write() goes on changing open_tag_, while the next lay_out()
  // must know what was open at the end of the text laid out now.
  laid_.open_tag = open_tag_;
}

std::vector<StyledRune> TextView::read_row(const Row& row, int width) const {
  // Reads the characters again from the buffer, as rows are not stored. The widths are counted
  // afresh from the row's start, just as scan() counted them.
  MarkupReader reader(buf_.view(), markup_, base_style(), row.start);
  std::vector<StyledRune> out;
  str::ClusterWalk walk;
  StyledRune r{};
  int w = 0;
  for (uint32_t i = 0; i < row.runes; i++) {
    if (reader.next(r) != MarkupReader::Read::Char) break;
    walk.feed(r.rune, r.width);
    // A line that is not wrapped is read only as far as it is shown.
    if (!wrap_ && width > 0 && w > width && r.width > 0) break;
    out.push_back(r);
    w += r.width;
  }
  // Reading stopped one step past the width, not at it, so that the line is still seen as too wide
  // here and gets its ellipsis.
  if (!wrap_) shorten_with_ellipsis(out, width);
  return out;
}

void TextView::draw(Canvas& c) {
  Rect in = draw_box(c);
  inner_width_.store(in.w);
  std::lock_guard lk(mu_);
  // Laid out again from the beginning only when the text was replaced or
  // its settings or the width changed; text written since the last draw
  // continues the layout.
  const bool all = version_ != laid_version_ || in.w != laid_width_ || background_ != laid_background_;
  if (all || laid_size_ != buf_.size()) {
    lay_out(in.w, all);
    laid_version_ = version_;
    laid_width_ = in.w;
    laid_background_ = background_;
    laid_size_ = buf_.size();
  }
  // Offsets are ints, so the row count is capped at the largest int before it is used with them.
  int total = static_cast<int>(std::min<size_t>(laid_.rows, std::numeric_limits<int>::max()));
  last_height_ = in.h;
  if (track_end_ || !scrollable_) {
    offset_ = scrollable_ ? std::max(0, total - in.h) : 0;
  }
  // The key handlers do not know the number of rows and may go past the end; the offset is brought
  // back into range here. A text or screen that changed size is covered too.
  offset_ = std::clamp(offset_, 0, std::max(0, total - in.h));
  // Only the rows on screen are laid out again and read, from the mark
  // before the first of them.
  const size_t first = static_cast<size_t>(offset_);
  const size_t last = std::min(laid_.rows, first + static_cast<size_t>(std::max(0, in.h)));
  if (first >= last) return;
  // With offset 130 and 24 rows, the mark is 2 and the scan starts at row 128. Rows 128 and 129
  // are passed over, 130 to 153 are drawn, and the callback stops the scan after 153.
  const size_t mark = first / kRowsPerMark;
  scan(in.w, laid_.marks[mark], mark * kRowsPerMark, [&](size_t i, const Row& row, const RowStart&) {
    if (i >= first) {
      auto line = read_row(row, in.w);
      int w = std::min(in.w, runes_width(line));
      int shift = align_ == Align::Center ? (in.w - w) / 2 : align_ == Align::Right ? in.w - w : 0;
      c.put(in.x + shift, in.y + static_cast<int>(i - first), in.w, line);
    }
    return i + 1 < last;
  });
}

bool TextView::on_key(const KeyEvent& k, App&) {
  std::lock_guard lk(mu_);
  if (!scrollable_) return false;
  int page = std::max(1, last_height_);
  auto move = [&](int d) {
    track_end_ = false;
    // Held at 0 from below only; draw() applies the upper limit. Moving also ends the following of
    // the end, which End, "G" or scroll_to_end() turns on again. The move starts from the offset
    // last drawn.
    offset_ = std::max(0, offset_ + d);
  };
  switch (k.key) {
    case Key::Up: move(-1); return true;
    case Key::Down: move(1); return true;
    case Key::PageUp: move(-page); return true;
    case Key::PageDown: move(page); return true;
    case Key::Home:
      track_end_ = false;
      offset_ = 0;
      return true;
    case Key::End: track_end_ = true; return true;
    case Key::Rune:
      if (k.rune == U'k')
        move(-1);
      else if (k.rune == U'j')
        move(1);
      else if (k.rune == U'g') {
        track_end_ = false;
        offset_ = 0;
      } else if (k.rune == U'G')
        track_end_ = true;
      else
        return false;
      return true;
    default: return false;
  }
}

// ---- List

void List::add_item(std::string main, std::string secondary) {
  items_.push_back({std::move(main), std::move(secondary)});
}

void List::clear() {
  items_.clear();
  current_ = 0;
  offset_ = 0;
}

void List::set_current(int i) {
  if (items_.empty()) return;
  int old = current_;
  current_ = std::clamp(i, 0, count() - 1);
  // Called on a real change only, so moving up from the first item or down from the last is
  // silent.
  if (old != current_ && changed_fn_) changed_fn_(current_, items_[static_cast<size_t>(current_)]);
}

void List::draw(Canvas& c) {
  Rect in = draw_box(c);
  int per = show_secondary_ ? 2 : 1;
  int visible = std::max(1, in.h / per);
  // Scrolls as little as needed to show the current item. With 5 visible items and offset 0,
  // making item 7 current gives offset 3, which shows items 3 to 7.
  if (current_ < offset_) offset_ = current_;
  if (current_ >= offset_ + visible) offset_ = current_ - visible + 1;
  Style base = main_;
  base.bg = background_;
  // For one or two rows an item this comes to row < in.h: in a box of odd height the last item may
  // show its main line without the secondary one.
  for (int i = offset_, row = 0; i < count() && row + per <= in.h + (per - 1); i++, row += per) {
    const Item& it = items_[static_cast<size_t>(i)];
    bool sel = i == current_;
    Style st = sel ? selected_ : base;
    if (sel && full_line_) c.fill(Rect{in.x, in.y + row, in.w, 1}, st);
    if (sel) {
      // The selected item in the selection colours, tags of its text ignored.
      Style plain = st;
      // The text is escaped again after the tags are gone, so that brackets left in it are not
      // read as markup and cannot change the selection colours.
      auto lines = parse_markup(escape(strip_tags(it.main)), true, plain, plain);
      c.put(in.x, in.y + row, in.w, lines[0]);
    } else {
      c.print(in.x, in.y + row, in.w, it.main, st);
    }
    if (show_secondary_ && row + 1 < in.h) c.print(in.x, in.y + row + 1, in.w, it.secondary, base);
  }
}

bool List::on_key(const KeyEvent& k, App&) {
  // An empty list handles no key. The code below relies on this when it indexes items_ with
  // current_.
  if (items_.empty()) return false;
  switch (k.key) {
    case Key::Up: set_current(current_ - 1); return true;
    case Key::Down: set_current(current_ + 1); return true;
    case Key::Home: set_current(0); return true;
    case Key::End: set_current(count() - 1); return true;
    case Key::PageUp: set_current(current_ - 5); return true;
    case Key::PageDown: set_current(current_ + 5); return true;
    case Key::Enter:
      if (selected_fn_) selected_fn_(current_, items_[static_cast<size_t>(current_)]);
      return true;
    case Key::Rune:
      if (k.rune == U'k')
        set_current(current_ - 1);
      else if (k.rune == U'j')
        set_current(current_ + 1);
      else
        return false;
      return true;
    default: return false;
  }
}

// ---- Flex

void Flex::add_item(WidgetPtr w, int fixed, int proportion, bool focus) {
  // A null widget is allowed: it takes up its share of the space and draws nothing, so it works as
  // a spacer.
  if (w) w->set_parent(this);
  items_.push_back({std::move(w), fixed, proportion, focus});
}

void Flex::remove_item(const Widget* w) {
  std::erase_if(items_, [w](const Item& it) { return it.w.get() == w; });
}

bool Flex::contains(const Widget* w) const {
  return std::any_of(items_.begin(), items_.end(), [w](const Item& it) { return it.w.get() == w; });
}

void Flex::set_rect(const Rect& r) {
  Widget::set_rect(r);
  // Dir::Row puts the items side by side and shares out the width; the other direction stacks them
  // and shares out the height. Fixed sizes are taken off first and what is left goes by
  // proportion.
  int total = dir_ == Dir::Row ? r.w : r.h;
  int fixed = 0, props = 0;
  for (const auto& it : items_) {
    if (it.fixed > 0)
      fixed += it.fixed;
    else
      props += std::max(0, it.proportion);
  }
  int rest = std::max(0, total - fixed);
  int pos = dir_ == Dir::Row ? r.x : r.y;
  int given = 0, seen = 0;
  for (const auto& it : items_) {
    int size;
    if (it.fixed > 0) {
      size = it.fixed;
    } else if (props > 0) {
      seen += std::max(0, it.proportion);
      // Cumulative rounding: the shares add up to exactly `rest`.
      int upto = rest * seen / props;
      // Each share is the difference of two running totals. A rest of 10 among three items of
      // proportion 1 gives totals 3, 6 and 10, so sizes 3, 3 and 4 with no column lost.
      size = upto - given;
      given = upto;
    } else {
      size = 0;
    }
    Rect cr = dir_ == Dir::Row ? Rect{pos, r.y, size, r.h} : Rect{r.x, pos, r.w, size};
    if (it.w) it.w->set_rect(cr);
    pos += size;
  }
}

void Flex::draw(Canvas& c) {
  // Placed again at each draw, since items may have been added or removed since the rectangle was
  // last set.
  set_rect(rect());
  for (const auto& it : items_) {
    if (it.w && it.w->rect().w > 0 && it.w->rect().h > 0) it.w->draw(c);
  }
}

Widget* Flex::focus_target() {
  // The first item marked for focus wins, then the first with a widget. The question is passed
  // down, so the answer may lie deep inside nested containers.
  for (const auto& it : items_) {
    if (it.focus && it.w) return it.w->focus_target();
  }
  for (const auto& it : items_) {
    if (it.w) return it.w->focus_target();
  }
  return this;
}

// ---- Pages

void Pages::add_page(std::string name, WidgetPtr w, bool resize, bool visible) {
  // A page of the same name is replaced, which keeps names unique. The new one goes to the end of
  // the list and so is drawn above the others.
  remove_page(name);
  if (w) w->set_parent(this);
  pages_.push_back({std::move(name), std::move(w), resize, visible});
}

void Pages::remove_page(std::string_view name) {
  std::erase_if(pages_, [name](const Page& p) { return p.name == name; });
}

bool Pages::has_page(std::string_view name) const {
  return std::any_of(pages_.begin(), pages_.end(), [name](const Page& p) { return p.name == name; });
}

void Pages::show_page(std::string_view name) {
  for (auto& p : pages_) {
    // Visibility changes but the order does not: a page shown again may still lie beneath a later
    // one.
    if (p.name == name) p.visible = true;
  }
}

void Pages::hide_page(std::string_view name) {
  for (auto& p : pages_) {
    if (p.name == name) p.visible = false;
  }
}

std::string Pages::front_page() const {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if (it->visible) return it->name;
  }
  return "";
}

WidgetPtr Pages::page(std::string_view name) const {
  for (const auto& p : pages_) {
    if (p.name == name) return p.w;
  }
  return nullptr;
}

void Pages::set_rect(const Rect& r) {
  Widget::set_rect(r);
  for (auto& p : pages_) {
    // Pages added without `resize` keep the rectangle they have, which suits a widget that places
    // itself, as Modal does when drawn.
    if (p.resize && p.w) p.w->set_rect(r);
  }
}

void Pages::draw(Canvas& c) {
  set_rect(rect());
  // A copy is walked, so a page whose drawing adds or removes pages does not upset the loop; such
  // changes show at the next draw.
  auto copy = pages_;
  for (auto& p : copy) {
    if (p.visible && p.w) p.w->draw(c);
  }
}

Widget* Pages::focus_target() {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if (it->visible && it->w) return it->w->focus_target();
  }
  return this;
}

// ---- InputField

void InputField::set_text(std::string_view text) {
  text_ = to_u32(text);
  // from_paste_ has one flag for each character of text_, and every edit must change both alike.
  // Text set by the program counts as not pasted.
  from_paste_.assign(text_.size(), false);
  cursor_ = text_.size();
  changed();
}

std::string InputField::text() const { return to_utf8(text_); }

bool InputField::begins_with_paste() const {
  for (size_t i = 0; i < text_.size(); i++) {
    // The first character that is neither a blank nor a line feed decides, so blanks typed before
    // a paste do not hide it.
    if (!is_blank(text_[i]) && text_[i] != U'\n') return i < from_paste_.size() && from_paste_[i];
  }
  return false;
}

void InputField::changed() {
  if (changed_) changed_(text());
}

void InputField::autocomplete() {
  entries_.clear();
  entry_ = -1;
  if (autocomplete_) entries_ = autocomplete_(text());
}

void InputField::draw(Canvas& c) {
  Rect in = draw_box(c);
  if (in.w <= 0 || in.h <= 0) return;
  Style base{Color(), background_, 0};
  int label_w = c.print(in.x, in.y, in.w, label_, base);
  int fx = in.x + label_w, fw = std::max(0, in.w - label_w);
  Style fst = field_;
  c.fill(Rect{fx, in.y, fw, 1}, fst);
  if (text_.empty() && !placeholder_.empty()) {
    Style pst = fst;
    pst.attrs = kDim;
    c.print(fx, in.y, fw, escape(placeholder_), pst, Align::Left, true);
  }
  // Keep the cursor inside the field.
  std::u32string shown = text_;
  // Each character is replaced by exactly one other, which keeps cursor_ valid as an index into
  // the shown text. The mask comes first, so a masked field does not reveal its line feeds.
  for (char32_t& r : shown) r = mask_ ? mask_ : r == U'\n' ? kLineFeedMark : r;
  auto runes = styled_runes(shown, fst);
  int cur_col = 0;
  for (size_t i = 0; i < cursor_ && i < runes.size(); i++) cur_col += runes[i].width;
  // In a field of 10 columns with offset 0, a cursor at column 12 gives offset 3 and stands on the
  // last column, 9. The next test scrolls back when the cursor is left of the view.
  if (cur_col - offset_ >= fw) offset_ = cur_col - fw + 1;
  if (cur_col < offset_) offset_ = cur_col;
  // The characters that fit in the field from the first shown column, each
  // cluster whole.
  int col = 0;
  size_t shown_from = 0;
  while (shown_from < runes.size() && col < offset_) col += runes[shown_from++].width;
  while (shown_from < runes.size() && runes[shown_from].width == 0) shown_from++;
  // If the offset falls inside a wide character, that character is skipped and `col` is one past
  // the offset. The text then starts one column further in, with one column less room, and stays
  // in line with the cursor.
  c.put(fx + col - offset_, in.y, fw - (col - offset_),
        std::vector<StyledRune>(runes.begin() + static_cast<long>(shown_from), runes.end()));
  if (has_focus()) c.cursor_at(fx + cur_col - offset_, in.y);
  if (!entries_.empty()) {
    // The field's own rows: its line and the border around it.
    int box_top = rect().y, box_bottom = in.y + 1 + (in.y - rect().y);
    // Drawn as an overlay so that widgets drawn later do not cover it. The entries are read when
    // the overlay runs, so the field must still exist then.
    c.overlay([this, fx, box_top, box_bottom](Canvas& cv) {
      Rect area = completion_area_ ? completion_area_() : Rect{0, 0, cv.width(), cv.height()};
      area.x = std::max(area.x, 0);
      area.y = std::max(area.y, 0);
      area.w = std::min(area.w, cv.width() - area.x);
      area.h = std::min(area.h, cv.height() - area.y);
      int x = std::max(fx, area.x);
      int w = 0;
      for (const auto& e : entries_) w = std::max(w, text_width(e));
      w = std::min(w + 2, area.x + area.w - x);
      // Below the field's box, or above it, whichever holds more rows.
      int below_top = std::max(box_bottom, area.y);
      int below = area.y + area.h - below_top;
      int above_bottom = std::min(box_top, area.y + area.h);
      int above = above_bottom - area.y;
      int n = std::min(static_cast<int>(entries_.size()), 10);
      int top;
      // Below is preferred when all rows fit there or it has at least as much room. With 8
      // entries, 3 rows below and 12 above, the list goes above and ends right at the box.
      if (below >= n || below >= above) {
        n = std::min(n, std::max(below, 0));
        top = below_top;
      } else {
        n = std::min(n, std::max(above, 0));
        top = above_bottom - n;
      }
      if (w <= 0 || n <= 0) return;
      // Keeps the chosen entry in view: with 10 rows and entry 12, the list starts at 3 and the
      // choice is on the last row. With nothing chosen (-1) it starts at 0.
      int first = std::max(0, entry_ - n + 1);
      for (int i = 0; i < n && first + i < static_cast<int>(entries_.size()); i++) {
        bool sel = first + i == entry_;
        Style st =
            sel ? Style{Color::palette(0), Color::palette(15), 0} : Style{Color::palette(0), Color::palette(7), 0};
        cv.fill(Rect{x, top + i, w, 1}, st);
        cv.print(x + 1, top + i, w - 1, escape(entries_[static_cast<size_t>(first + i)]), st);
      }
    });
  }
}

void InputField::erase(size_t at, size_t n) {
  text_.erase(at, n);
  // Removes the same range from the flags. The bounds keep the iterators inside the vector when
  // `n` reaches past the end.
  from_paste_.erase(from_paste_.begin() + static_cast<long>(std::min(at, from_paste_.size())),
                    from_paste_.begin() + static_cast<long>(std::min(at + n, from_paste_.size())));
}

bool InputField::on_key(const KeyEvent& k, App&) {
  auto edited = [&] {
    changed();
    if (autocomplete_) autocomplete();
  };
  // An open list gets the keys first. Those it does not use go on to the editing code below, so
  // typing continues while suggestions are shown.
  if (!entries_.empty()) {
    int n = static_cast<int>(entries_.size());
    auto choose = [&](Completion how) {
      int idx = entry_ < 0 ? 0 : entry_;
      // A copy, because the callback may set the field's text or refresh the suggestions while it
      // is still using this string.
      std::string e = entries_[static_cast<size_t>(idx)];
      bool handled = autocompleted_ && autocompleted_(e, idx, how);
      if (!handled) {
        text_ = to_u32(e);
        from_paste_.assign(text_.size(), false);
        cursor_ = text_.size();
        // changed() and not edited(): asking for suggestions here would work for a list that is
        // closed just below.
        changed();
      }
      entries_.clear();
      entry_ = -1;
    };
    switch (k.key) {
      case Key::Down:
      case Key::Up: {
        // Wraps at both ends. With 3 entries, Down from 2 goes to 0, and Up goes to 2 both from 0
        // and from -1, where nothing is chosen yet.
        entry_ = k.key == Key::Down ? (entry_ + 1) % n : (entry_ <= 0 ? n - 1 : entry_ - 1);
        if (autocompleted_) autocompleted_(entries_[static_cast<size_t>(entry_)], entry_, Completion::Navigate);
        return true;
      }
      case Key::Enter:
        if (entry_ < 0) break;  // nothing chosen: Enter ends the input
        choose(Completion::Enter);
        return true;
      case Key::Tab: choose(Completion::Tab); return true;
      case Key::Esc:
        entries_.clear();
        entry_ = -1;
        return true;
      default: break;
    }
  }
  switch (k.key) {
    case Key::Paste: {
      // One edit: line feeds are text here, never Enter.
      std::u32string pasted = to_u32(k.text);
      // In a field that does not keep line feeds, "a\nb\n" becomes "a b": those at the end are
      // dropped and the inner ones become blanks.
      if (!keep_line_feeds_) {
        while (!pasted.empty() && pasted.back() == U'\n') pasted.pop_back();
        std::replace(pasted.begin(), pasted.end(), U'\n', U' ');
      }
      std::u32string next = text_.substr(0, cursor_);
      for (char32_t r : pasted) {
        if (r == U'\t') r = U' ';
        // Each character is judged with the text before the cursor and what was accepted so far,
        // without the text after the cursor. A refused one is left out and the rest of the paste
        // goes on; line feeds are not put to accept_.
        if (r == U'\n' || !accept_ || accept_(to_utf8(next + r), r)) next += r;
      }
      size_t at = next.size();
      next += text_.substr(cursor_);
      // The count is of the characters that got in, not of those pasted, so the flags stay in step
      // with the text.
      from_paste_.insert(from_paste_.begin() + static_cast<long>(cursor_), at - cursor_, true);
      text_ = std::move(next);
      cursor_ = at;
      edited();
      return true;
    }
    case Key::Rune: {
      if (k.alt) return false;
      std::u32string next = text_;
      next.insert(cursor_, 1, k.rune);
      // A refused character still counts as handled, so it does not pass on to the container.
      // Unlike a paste, the check sees the whole text as it would become.
      if (accept_ && !accept_(to_utf8(next), k.rune)) return true;
      text_ = std::move(next);
      from_paste_.insert(from_paste_.begin() + static_cast<long>(cursor_), false);
      cursor_++;
      edited();
      return true;
    }
    case Key::Backspace:
      if (cursor_ > 0) {
        erase(cursor_ - 1, 1);
        cursor_--;
        edited();
      }
      return true;
    case Key::Delete:
      if (cursor_ < text_.size()) {
        erase(cursor_, 1);
        edited();
      }
      return true;
    case Key::Left:
      if (cursor_ > 0) cursor_--;
      return true;
    case Key::Right:
      if (cursor_ < text_.size()) cursor_++;
      return true;
    case Key::Home: cursor_ = 0; return true;
    case Key::End: cursor_ = text_.size(); return true;
    case Key::Ctrl:
      if (k.rune == U'u') {
        erase(0, cursor_);
        cursor_ = 0;
        edited();
        return true;
      }
      if (k.rune == U'k') {
        erase(cursor_, text_.size() - cursor_);
        edited();
        return true;
      }
      if (k.rune == U'w') {
        // Steps back over blanks and then over the word before them: in "foo bar  " with the
        // cursor at 9, p goes to 7 and then to 4, leaving "foo ".
        size_t p = cursor_;
        while (p > 0 && is_blank(text_[p - 1])) p--;
        while (p > 0 && !is_blank(text_[p - 1])) p--;
        erase(p, cursor_ - p);
        cursor_ = p;
        edited();
        return true;
      }
      return false;
    case Key::Enter:
    case Key::Tab:
    case Key::Backtab:
    case Key::Esc:
      entries_.clear();
      // Without a done callback the key is reported as not handled, which leaves it to the
      // container; a form uses it to move the focus. With a callback the field keeps the key.
      if (!done_) return false;
      done_(k.key);
      return true;
    default: return false;
  }
}

// ---- Checkbox and Button

void Checkbox::draw(Canvas& c) {
  Rect r = rect();
  Style st;
  if (has_focus()) st = Style{Color::palette(0), Color::palette(15), 0};
  c.print(r.x, r.y, r.w, escape(label_) + (checked_ ? " [x[]" : " [ []"), st);
}

bool Checkbox::on_key(const KeyEvent& k, App&) {
  if (k.key == Key::Enter || (k.key == Key::Rune && k.rune == U' ')) {
    checked_ = !checked_;
    if (changed_) changed_(checked_);
    return true;
  }
  return false;
}

void Button::draw(Canvas& c) {
  Rect r = rect();
  Style st = has_focus() ? Style{Color::palette(0), Color::palette(11), kBold}
                         : Style{Color::palette(15), Color::palette(4), 0};
  c.fill(Rect{r.x, r.y, r.w, 1}, st);
  c.print(r.x, r.y, r.w, escape(label_), st, Align::Center);
}

bool Button::on_key(const KeyEvent& k, App&) {
  // A button its container could not show is not chosen.
  if (rect().w <= 0) return false;
  if (k.key == Key::Enter) {
    if (selected_) selected_();
    return true;
  }
  return false;
}

// ---- Form

std::shared_ptr<InputField> Form::add_input(std::string label, std::string text, int) {
  auto f = std::make_shared<InputField>();
  f->set_text(text);
  f->set_parent(this);
  // The label is kept by the form and not given to the field, so that draw() can set all the
  // labels in one column.
  fields_.push_back({std::move(label), f, 1});
  return f;
}

std::shared_ptr<Checkbox> Form::add_checkbox(std::string label, bool checked) {
  auto cb = std::make_shared<Checkbox>();
  cb->set_checked(checked);
  cb->set_parent(this);
  fields_.push_back({std::move(label), cb, 1});
  return cb;
}

std::shared_ptr<TextView> Form::add_text(std::string label, std::string text, int height) {
  auto tv = std::make_shared<TextView>();
  tv->set_text(text);
  // A question opens at its start; the user scrolls to the rest.
  tv->scroll_to_beginning();
  tv->set_parent(this);
  fields_.push_back({std::move(label), tv, std::max(1, height)});
  return tv;
}

std::shared_ptr<Button> Form::add_button(std::string label, std::function<void()> fn) {
  auto b = std::make_shared<Button>(std::move(label));
  b->set_selected(std::move(fn));
  b->set_parent(this);
  buttons_.push_back(b);
  return b;
}

Widget* Form::item_at(int i) const {
  // Fields and buttons share one numbering, fields first: with 3 fields and 2 buttons, index 3 is
  // the first button. Adding a field later shifts the numbers of the buttons.
  if (i < 0) return nullptr;
  if (i < static_cast<int>(fields_.size())) return fields_[static_cast<size_t>(i)].w.get();
  i -= static_cast<int>(fields_.size());
  if (i < static_cast<int>(buttons_.size())) return buttons_[static_cast<size_t>(i)].get();
  return nullptr;
}

void Form::set_focus_index(int i, App& app) {
  int n = item_count();
  if (n == 0) return;
  // A button the last draw could not show is passed over, in the direction
  // of the move.
  int step = i < index_ ? -1 : 1;
  // Brings any index into range, negative ones too: with 5 items, -1 becomes 4. The number of
  // tries is limited so that the search ends even if every item is a hidden button.
  int next = ((i % n) + n) % n;
  for (int tries = 0; tries < n && hidden_button(next); tries++) next = ((next + step) % n + n) % n;
  index_ = next;
  app.set_focus(item_at(index_));
}

bool Form::hidden_button(int i) const {
  int b = i - static_cast<int>(fields_.size());
  // Goes by the zero width that draw() gives a button without room. Fields are not passed over,
  // because draw() scrolls to the focused one.
  return b >= 0 && b < static_cast<int>(buttons_.size()) && buttons_[static_cast<size_t>(b)]->rect().w <= 0;
}

Widget* Form::focus_target() {
  Widget* w = item_at(index_);
  return w ? w : this;
}

void Form::draw(Canvas& c) {
  Rect in = draw_box(c);
  int label_w = 0;
  for (const auto& f : fields_) label_w = std::max(label_w, text_width(f.label) + 1);
  // Fields taller together than the box scroll: the buttons keep the last
  // row, and the fields above it move so that the focused one is shown.
  int total = 0;
  // Each field is followed by one blank row, which is counted here and again wherever positions
  // are added up; the three places must agree.
  for (const auto& f : fields_) total += f.height + 1;
  int area = std::max(0, in.h - 1);
  if (total <= area) {
    scroll_ = 0;
  } else if (index_ < static_cast<int>(fields_.size())) {
    int top = 0;
    for (int i = 0; i < index_; i++) top += fields_[static_cast<size_t>(i)].height + 1;
    int bottom = top + fields_[static_cast<size_t>(index_)].height;
    if (top < scroll_) scroll_ = top;
    // With 6 inner rows the area is 5. Four one-row fields need 8 rows; for the last one top is 6
    // and bottom 7, so scroll_ becomes 2 and the field lands on the area's last row.
    if (bottom > scroll_ + area) scroll_ = bottom - area;
  }
  scroll_ = std::clamp(scroll_, 0, std::max(0, total - area));
  int y = in.y - scroll_;
  Style base{Color(), background_, 0};
  for (const auto& f : fields_) {
    Rect r{in.x + label_w, y, std::max(0, in.w - label_w), f.height};
    if (auto* input = dynamic_cast<InputField*>(f.w.get())) input->set_field_background(Color::palette(4));
    // A field is drawn whole or not at all; one that sticks out at either end would run into the
    // border or the buttons.
    if (y >= in.y && y + f.height <= in.y + area) {
      c.print(in.x, y, label_w, escape(f.label), base);
      f.w->set_rect(r);
      f.w->draw(c);
    } else {
      f.w->set_rect(Rect{r.x, r.y, r.w, 0});  // out of the box: not drawn
    }
    y += f.height + 1;
  }
  if (total > area) y = in.y + in.h - 1;
  int x = in.x;
  for (const auto& b : buttons_) {
    int w = text_width(b->label()) + 4;
    if (x + w > in.x + in.w) {
      b->set_rect(Rect{x, y, 0, 1});  // past the box: not shown, not chosen
      // The loop goes on, so a shorter button after this one may still find room.
      continue;
    }
    b->set_rect(Rect{x, y, w, 1});
    b->draw(c);
    x += w + 2;
  }
}

bool Form::on_key(const KeyEvent& k, App& app) {
  switch (k.key) {
    case Key::Tab:
    case Key::Down: set_focus_index(index_ + 1, app); return true;
    case Key::Backtab:
    case Key::Up: set_focus_index(index_ - 1, app); return true;
    case Key::Enter:
      // Enter in a field moves on to the next item and does not submit the form; that takes a
      // button.
      if (index_ < static_cast<int>(fields_.size())) {
        set_focus_index(index_ + 1, app);
        return true;
      }
      return false;
    case Key::Esc:
      if (cancel_) cancel_();
      return true;
    default: return false;
  }
}

// ---- Modal

Modal::Modal() {
  set_border(true);
  set_background(Color::palette(4));
}

void Modal::add_buttons(const std::vector<std::string>& labels) {
  buttons_.insert(buttons_.end(), labels.begin(), labels.end());
}

namespace {

constexpr int kModalButtonGap = 2;

int modal_button_width(const std::string& label) { return text_width(label) + 4; }

// Rows of button indexes, each row at most `width` columns wide; a button
// wider than the row has one row of its own (its label is cut).
std::vector<std::vector<int>> modal_button_rows(const std::vector<std::string>& labels, int width) {
  std::vector<std::vector<int>> rows;
  int used = 0;
  for (size_t i = 0; i < labels.size(); i++) {
    int bw = modal_button_width(labels[i]);
    // With three buttons of 8 columns and a width of 20, the second brings the row to 18 and the
    // third would need 28, so it starts a new row. The gap counts only between buttons of one row.
    if (rows.empty() || used + kModalButtonGap + bw > width) {
      rows.emplace_back();
      used = bw;
    } else {
      used += kModalButtonGap + bw;
    }
    rows.back().push_back(static_cast<int>(i));
  }
  return rows;
}

// The lines of a markup text wrapped at `width` columns, at blanks where a
// row has one; the rows that continue a line start with its leading blanks
// (up to half the width).
std::vector<std::vector<StyledRune>> wrap_keeping_indent(const std::string& text, int width) {
  // At least one column, so that the breaking below has room to work with on a very narrow screen.
  width = std::max(1, width);
  TextView tv;
  tv.set_text(text);
  // One row per line: wide enough never to wrap.
  auto whole = tv.layout(std::numeric_limits<int>::max() / 2);
  std::vector<std::vector<StyledRune>> out;
  for (auto& line : whole) {
    if (runes_width(line) <= width) {
      out.push_back(std::move(line));
      continue;
    }
    size_t lead = 0;
    int indent = 0;
    while (lead < line.size() && is_blank(line[lead].rune) && indent + line[lead].width <= width / 2)
      indent += line[lead++].width;
    // At width 12, "  run alpha beta" has a lead of 2. Its first row is "  run alpha ", and "beta"
    // continues as "  beta" because this padding is put in front of it.
    std::vector<StyledRune> pad(lead);
    for (size_t i = 0; i < lead; i++) pad[i] = StyledRune{U' ', line[i].style, 1};
    size_t at = 0;
    bool first = true;
    while (at < line.size()) {
      std::vector<StyledRune> row = first ? std::vector<StyledRune>() : pad;
      const int room = first ? width : width - indent;
      // As many characters as fit; marks without columns go with the one
      // before them.
      size_t end = at;
      int used = 0;
      // The first character is taken even when it is wider than the room; without that the row
      // would stay empty and the outer loop would not advance.
      while (end < line.size() && (used + line[end].width <= room || line[end].width == 0 || end == at)) {
        used += line[end].width;
        end++;
      }
      if (end < line.size()) {
        // Break after the last blank of the row, past its own indent.
        size_t cut = end;
        while (cut > at + (first ? lead : 0) && !is_blank(line[cut - 1].rune)) cut--;
        // A blank inside the line's own indent does not count as a break, as it would give a row
        // of blanks alone. A word too long for the row is then split where the room ends.
        if (cut > at + (first ? lead : 0)) end = cut;
      }
      row.insert(row.end(), line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(end));
      out.push_back(std::move(row));
      // The blanks at a break are not carried to the next row.
      at = end;
      while (at < line.size() && is_blank(line[at].rune)) at++;
      first = false;
    }
  }
  return out;
}

}  // namespace

void Modal::draw(Canvas& c) {
  int one_row = 0;
  for (const auto& b : buttons_) one_row += modal_button_width(b) + kModalButtonGap;
  int text_w = 0;
  for (const auto& line : str::split(strip_tags(text_), "\n")) text_w = std::max(text_w, text_width(line));
  // The 4 covers the border and one column of margin on each side. The box is at least 24 columns
  // wide if the screen allows it, and leaves two columns of the screen free unless that would take
  // it below 4.
  int w = std::min(std::max({one_row, text_w, 20}) + 4, std::max(4, c.width() - 2));
  // Wrap the text at the inner width; the rows a long line continues on
  // keep its indent (a command's nesting, a block's margin).
  auto lines = wrap_keeping_indent(text_, w - 4);
  int total = static_cast<int>(lines.size());
  auto rows = modal_button_rows(buttons_, std::max(1, w - 4));
  int button_rows = static_cast<int>(rows.size());
  // Inside the border: the text, a blank row, the buttons. The buttons come
  // first when the screen is short: what can be chosen is always shown.
  int inner_h = std::max(0, c.height() - 2);
  int shown_rows = std::min(button_rows, inner_h);
  int text_rows = std::min(total, std::max(0, inner_h - shown_rows - 1));
  // On a screen of 12 rows with 30 lines and one row of buttons, inner_h is 10, the text gets 8
  // rows, and the box is 10 + 2 = 12 high.
  int h = std::min(inner_h, text_rows + 1 + shown_rows) + 2;
  Box::set_rect(Rect{(c.width() - w) / 2, (c.height() - h) / 2, w, h});
  Rect in = draw_box(c);
  // Kept for on_key(), which needs the line and row counts of this draw to work out how far a page
  // goes and where scrolling ends.
  text_lines_ = total;
  text_rows_ = text_rows;
  Style base{Color::palette(15), background_, 0};
  Style mark{Color::palette(11), background_, 0};
  // The block of text is placed once and its lines start at one column, so
  // that indented lines (code, diffs) keep their columns.
  int block_w = 0;
  for (const auto& l : lines) block_w = std::max(block_w, runes_width(l));
  int tx = in.x + 1 + std::max(0, (in.w - 2 - block_w) / 2);
  auto put_line = [&](int row, int index) {
    auto& line = lines[static_cast<size_t>(index)];
    for (auto& r : line) {
      // Text without a colour of its own takes the modal's, and every background is replaced, so
      // markup cannot leave patches in another background on the box.
      if (r.style.fg.is_default()) r.style.fg = base.fg;
      r.style.bg = background_;
    }
    c.put(tx, in.y + row, in.x + in.w - 1 - tx, line);
  };
  auto put_mark = [&](int row, const std::string& text) {
    c.print(in.x + 1, in.y + row, in.w - 2, escape(text), mark, Align::Center);
  };
  if (total <= text_rows) {
    // A negative scroll_ means the view of head and tail. It is set again whenever everything
    // fits, so a screen that shrinks later starts from that view.
    scroll_ = -1;
    for (int i = 0; i < total; i++) put_line(i, i);
  } else if (scroll_ < 0 && text_rows >= 3) {
    // The head, the number of lines not shown, the tail (where a question
    // ends with what it asks and why).
    int tail = (text_rows - 1) / 2, head = text_rows - 1 - tail;
    for (int i = 0; i < head; i++) put_line(i, i);
    // With 30 lines and 8 rows, the tail has 3 lines and the head 4, the mark takes one row, and
    // 23 lines are reported as not shown.
    put_mark(head, fmt::format("\u2026 {} lines not shown (PgDn) \u2026", total - head - tail));
    for (int i = 0; i < tail; i++) put_line(head + 1 + i, total - tail + i);
  } else if (text_rows > 0) {
    // Scrolled: a row above and below the lines says what is out of view.
    int body = text_rows >= 3 ? text_rows - 2 : text_rows;
    int first = std::clamp(scroll_ < 0 ? 0 : scroll_, 0, std::max(0, total - body));
    // Written back so that the next page step starts from what is on the screen, even if a resize
    // has changed the limit.
    scroll_ = first;
    int row = 0;
    if (text_rows >= 3) {
      put_mark(row++, first > 0 ? fmt::format("\u2026 {} lines above (PgUp) \u2026", first) : "");
    }
    for (int i = 0; i < body && row < text_rows && first + i < total; i++) put_line(row++, first + i);
    int below = total - first - body;
    if (text_rows >= 3 && below > 0) put_mark(text_rows - 1, fmt::format("\u2026 {} lines below (PgDn) \u2026", below));
  }
  shown_buttons_ = 0;
  int y = in.y + in.h - shown_rows;
  for (int r = 0; r < shown_rows; r++, y++) {
    const auto& row = rows[static_cast<size_t>(r)];
    // Starts one gap below zero because the loop adds a gap for every button, one more than stand
    // between them.
    int row_w = -kModalButtonGap;
    for (int i : row) row_w += modal_button_width(buttons_[static_cast<size_t>(i)]) + kModalButtonGap;
    int x = in.x + 1 + std::max(0, (in.w - 2 - row_w) / 2);
    for (int i : row) {
      bool sel = i == current_;
      Style st =
          sel ? Style{Color::palette(0), Color::palette(11), kBold} : Style{Color::palette(15), Color::palette(8), 0};
      int bw = std::min(modal_button_width(buttons_[static_cast<size_t>(i)]), in.x + in.w - 1 - x);
      c.fill(Rect{x, y, bw, 1}, st);
      c.print(x, y, bw, escape(buttons_[static_cast<size_t>(i)]), st, Align::Center);
      x += bw + kModalButtonGap;
      // The rows hold the buttons in order, so the last index drawn plus one is the number of
      // buttons on the screen, and on_key() can use it as a plain limit.
      shown_buttons_ = i + 1;
    }
  }
  if (current_ >= shown_buttons_) current_ = 0;
}

bool Modal::on_key(const KeyEvent& k, App&) {
  // Only the buttons on the screen can be focused and chosen.
  int n = shown_buttons_;
  int body = std::max(1, text_rows_ >= 3 ? text_rows_ - 2 : text_rows_);
  int last_top = std::max(0, text_lines_ - body);
  auto scroll_to = [&](int top) { scroll_ = std::clamp(top, 0, last_top); };
  switch (k.key) {
    case Key::Left:
    case Key::Backtab:
    case Key::Up:
      if (n) current_ = (current_ - 1 + n) % n;
      return true;
    case Key::Right:
    case Key::Tab:
    case Key::Down:
      if (n) current_ = (current_ + 1) % n;
      return true;
    case Key::PageDown:
      if (text_lines_ > text_rows_) {
        // From the head-and-tail view, on from where the head ended.
        scroll_to(scroll_ < 0 ? text_rows_ - 1 - (text_rows_ - 1) / 2 : scroll_ + body);
      }
      return true;
    case Key::PageUp:
      if (text_lines_ > text_rows_) scroll_to(scroll_ < 0 ? 0 : scroll_ - body);
      return true;
    case Key::Home:
      if (text_lines_ > text_rows_) scroll_to(0);
      return true;
    case Key::End:
      if (text_lines_ > text_rows_) scroll_to(last_top);
      return true;
    case Key::Enter:
      // When no button is on the screen n is 0, and Enter does nothing but still counts as
      // handled. Esc reports -1 with an empty label.
      if (done_ && current_ < n) done_(current_, buttons_[static_cast<size_t>(current_)]);
      return true;
    case Key::Esc:
      if (done_) done_(-1, "");
      return true;
    default: return false;
  }
}

// ---- TextArea

TextArea::TextArea() : lines_(1) {}

void TextArea::set_text(std::string_view text) {
  lines_.clear();
  for (const auto& l : str::split(text, "\n")) lines_.push_back(to_u32(l));
  // There is always at least one line, and row_ and col_ always point into the text; on_key()
  // indexes by them without a check.
  if (lines_.empty()) lines_.emplace_back();
  row_ = col_ = top_ = 0;
}

std::string TextArea::text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i) out += "\n";
    out += to_utf8(lines_[i]);
  }
  return out;
}

void TextArea::draw(Canvas& c) {
  Rect in = draw_box(c);
  if (in.h <= 0) return;
  if (row_ < top_) top_ = row_;
  if (row_ >= top_ + in.h) top_ = row_ - in.h + 1;
  Style st{Color(), background_, 0};
  for (int i = 0; i < in.h && top_ + i < static_cast<int>(lines_.size()); i++) {
    c.put(in.x, in.y + i, in.w, styled_runes(lines_[static_cast<size_t>(top_ + i)], st));
  }
  if (has_focus()) {
    auto line = styled_runes(lines_[static_cast<size_t>(row_)], st);
    int col = 0;
    for (int i = 0; i < col_ && i < static_cast<int>(line.size()); i++) col += line[static_cast<size_t>(i)].width;
    // Lines do not scroll sideways: past the right edge the cursor is held at the last column,
    // while col_ keeps its real place in the line.
    c.cursor_at(in.x + std::min(col, std::max(0, in.w - 1)), in.y + row_ - top_);
  }
}

bool TextArea::on_key(const KeyEvent& k, App&) {
  // This reference is good only until lines_ gains or loses an element. The cases below finish
  // with it before that, or go through lines_[row_] afterwards.
  auto& line = lines_[static_cast<size_t>(row_)];
  auto edited = [&] {
    if (changed_) changed_();
  };
  auto clamp_col = [&] { col_ = std::min(col_, static_cast<int>(lines_[static_cast<size_t>(row_)].size())); };
  int last = static_cast<int>(lines_.size()) - 1;
  switch (k.key) {
    case Key::Paste: {
      // One edit: the pasted lines go in at the cursor.
      std::u32string rest = line.substr(static_cast<size_t>(col_));
      line.erase(static_cast<size_t>(col_));
      for (char32_t r : to_u32(k.text)) {
        if (r == U'\n') {
          lines_.insert(lines_.begin() + row_ + 1, std::u32string());
          row_++;
          col_ = 0;
        } else {
          lines_[static_cast<size_t>(row_)] += r;
          col_++;
        }
      }
      lines_[static_cast<size_t>(row_)] += rest;
      edited();
      return true;
    }
    case Key::Rune:
      if (k.alt) return false;
      line.insert(static_cast<size_t>(col_), 1, k.rune);
      col_++;
      edited();
      return true;
    case Key::Enter: {
      std::u32string rest = line.substr(static_cast<size_t>(col_));
      line.erase(static_cast<size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, rest);
      row_++;
      col_ = 0;
      edited();
      return true;
    }
    case Key::Backspace:
      if (col_ > 0) {
        line.erase(static_cast<size_t>(col_ - 1), 1);
        col_--;
      } else if (row_ > 0) {
        // The column is taken before the lines are joined, when the length of the upper line is
        // still the point where the two will meet.
        col_ = static_cast<int>(lines_[static_cast<size_t>(row_ - 1)].size());
        lines_[static_cast<size_t>(row_ - 1)] += line;
        lines_.erase(lines_.begin() + row_);
        row_--;
      } else {
        return true;
      }
      edited();
      return true;
    case Key::Delete:
      if (col_ < static_cast<int>(line.size())) {
        line.erase(static_cast<size_t>(col_), 1);
      } else if (row_ < last) {
        line += lines_[static_cast<size_t>(row_ + 1)];
        lines_.erase(lines_.begin() + row_ + 1);
      } else {
        return true;
      }
      edited();
      return true;
    case Key::Left:
      if (col_ > 0)
        col_--;
      else if (row_ > 0) {
        row_--;
        col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
      }
      return true;
    case Key::Right:
      if (col_ < static_cast<int>(line.size()))
        col_++;
      else if (row_ < last) {
        row_++;
        col_ = 0;
      }
      return true;
    case Key::Up:
      if (row_ > 0) row_--;
      // The column is cut to the new line's length and the old one is not remembered, so passing
      // through a short line moves the cursor left for good.
      clamp_col();
      return true;
    case Key::Down:
      if (row_ < last) row_++;
      clamp_col();
      return true;
    case Key::Home: col_ = 0; return true;
    case Key::End: col_ = static_cast<int>(line.size()); return true;
    case Key::PageUp:
      // The page is the box height less two rows, the room a border takes, and at least 1 so that
      // the key still moves in a very low box.
      row_ = std::max(0, row_ - std::max(1, rect().h - 2));
      clamp_col();
      return true;
    case Key::PageDown:
      row_ = std::min(last, row_ + std::max(1, rect().h - 2));
      clamp_col();
      return true;
    default: return false;
  }
}

}  // namespace ruvak::term
