#include "platform/term/screen.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace ruvak::term {

namespace {

// The xterm palette: the 16 system colours, the 6x6x6 cube, the grey ramp.
uint32_t palette_rgb(int i) {
  static constexpr std::array<uint32_t, 16> kSystem = {
      0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
      0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff,
  };
  if (i < 0) return 0;
  if (i < 16) return kSystem[i];
  if (i < 232) {
    // The cube steps are uneven, hence the table. Index 75 gives n = 59, so the levels are 1, 3
    // and 5: 95, 175, 255, or #5fafff.
    static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    int n = i - 16;
    return static_cast<uint32_t>(kLevels[n / 36] << 16 | kLevels[(n / 6) % 6] << 8 | kLevels[n % 6]);
  }
  if (i < 256) {
    // The grey ramp runs from 8 at index 232 to 238 at index 255.
    uint32_t g = static_cast<uint32_t>(8 + (i - 232) * 10);
    return g << 16 | g << 8 | g;
  }
  return 0;
}

// Several names may share an index, as gray and grey do, and an index may lie beyond the first 16,
// as orange does at 214.
struct NamedColor {
  const char* name;
  int index;
};

// Names for the 16 system colours, as the markup uses them.
constexpr NamedColor kNames[] = {
    {"black", 0},    {"maroon", 1},   {"green", 2},     {"olive", 3},    {"navy", 4},        {"purple", 5},
    {"teal", 6},     {"silver", 7},   {"gray", 8},      {"grey", 8},     {"red", 9},         {"lime", 10},
    {"yellow", 11},  {"blue", 12},    {"fuchsia", 13},  {"magenta", 13}, {"aqua", 14},       {"cyan", 14},
    {"white", 15},   {"darkgray", 8}, {"lightgray", 7}, {"orange", 214}, {"pink", 218},      {"brown", 130},
    {"darkcyan", 6}, {"darkred", 1},  {"darkgreen", 2}, {"darkblue", 4}, {"lightblue", 153}, {"lightgreen", 120},
    {"gold", 220},   {"violet", 177}, {"orchid", 170},  {"indigo", 54},
};

}  // namespace

int Color::index() const {
  // The sign is tested before the flag, since a negative number can have the flag's bit set as
  // well.
  if (v_ < 0) return -1;
  if (v_ & kRgbFlag) return nearest_palette(static_cast<uint32_t>(v_ & 0xffffff), 256);
  return v_;
}

// A default colour gives 0, the same as black, so a caller that must tell them apart asks
// is_default() first.
uint32_t Color::rgb_value() const {
  if (v_ < 0) return 0;
  if (v_ & kRgbFlag) return static_cast<uint32_t>(v_ & 0xffffff);
  return palette_rgb(v_);
}

// Case is ignored, so "Yellow" finds palette entry 11; an unknown name gives nullopt.
std::optional<Color> color_by_name(std::string_view name) {
  for (const auto& n : kNames) {
    if (str::equal_fold(name, n.name)) return Color::palette(n.index);
  }
  return std::nullopt;
}

// Tries the first `count` palette entries, at most 256, and keeps the one with the smallest
// weighted squared distance. A count of zero or less gives 0.
int nearest_palette(uint32_t rgb, int count) {
  int r = static_cast<int>(rgb >> 16 & 0xff), g = static_cast<int>(rgb >> 8 & 0xff), b = static_cast<int>(rgb & 0xff);
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < std::min(count, 256); i++) {
    uint32_t p = palette_rgb(i);
    long dr = r - static_cast<int>(p >> 16 & 0xff), dg = g - static_cast<int>(p >> 8 & 0xff),
         db = b - static_cast<int>(p & 0xff);
    // Green differences weigh most and blue least. For 0x4fc1ff, entry 75 differs by 16 in red and
    // 18 in green: 768 + 1296 = 2064.
    long d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
    // The strict comparison keeps the lowest index on a tie: 0xff0000 matches 9 and 196 exactly,
    // and 9 wins.
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

int rune_width(char32_t r) { return str::rune_width(r); }

// Gives one ASCII character whatever the width of `r`; filling the other columns of a wide
// character is left to the caller.
char32_t ascii_fallback(char32_t r) {
  if (r < 0x80) return r;
  struct StandIn {
    std::u32string_view runes;
    char32_t ascii;
  };
  // Box drawing (U+2500 to U+257F): horizontal and vertical lines; every
  // other character of the block (corners, tees, crosses) is "+".
  static constexpr StandIn kLines[] = {
      {U"─━┄┅┈┉╌╍═╴╶╸╺╼╾", U'-'},
      {U"│┃┆┇┊┋╎╏║╵╷╹╻╽╿", U'|'},
  };
  // Arrows (U+2190 to U+21FF): left, up and down; every other is ">".
  static constexpr StandIn kArrows[] = {
      {U"←⇐↤", U'<'},
      {U"↑⇑", U'^'},
      {U"↓⇓", U'v'},
  };
  static constexpr StandIn kMarks[] = {
      {U"✓✔", U'+'}, {U"✗✘×", U'x'}, {U"…·⋯", U'.'},      {U"–—‒―▁", U'-'}, {U"▸▶►›»❯", U'>'}, {U"◂◀◄‹«", U'<'},
      {U"▲▴", U'^'}, {U"▼▾", U'v'},  {U"•●◆★☆⚙✱■", U'*'}, {U"○◎◯□", U'o'},  {U"█▌▐░▒▓", U'#'}, {U"⏎↵", U'~'},
      {U"⚠❗", U'!'}, {U"✉⏰", U'@'},  {U"‘’", U'\''},      {U"“”", U'"'},    {U"\u00a0", U' '},
  };
  // Generic because the tables differ in length, which is part of an array's type.
  auto find = [r](const auto& table, char32_t otherwise) {
    for (const auto& s : table) {
      if (s.runes.find(r) != std::u32string_view::npos) return s.ascii;
    }
    return otherwise;
  };
  // The block decides the default: "┌" is not in kLines and becomes "+", while a character outside
  // both blocks and not in kMarks becomes "?".
  if (r >= 0x2500 && r <= 0x257f) return find(kLines, U'+');
  if (r >= 0x2190 && r <= 0x21ff) return find(kArrows, U'>');
  return find(kMarks, U'?');
}

int text_width(std::string_view s) { return str::display_width(s); }

// shown_ starts as a copy of cells_, so reads work before the first show(). Members are
// initialised in declaration order, so cells_ has to be declared before shown_.
MemoryScreen::MemoryScreen(int width, int height)
    : w_(width), h_(height), cells_(static_cast<size_t>(width * height)), shown_(cells_) {}

Status MemoryScreen::init() {
  std::lock_guard lk(mu_);
  init_ = true;
  return ok_status();
}
void MemoryScreen::fini() {
  std::lock_guard lk(mu_);
  init_ = false;
}
int MemoryScreen::width() const {
  std::lock_guard lk(mu_);
  return w_;
}
int MemoryScreen::height() const {
  std::lock_guard lk(mu_);
  return h_;
}
// Blanks only the grid being drawn; readers keep the last shown one until show().
void MemoryScreen::clear() {
  std::lock_guard lk(mu_);
  std::fill(cells_.begin(), cells_.end(), Cell{});
}
void MemoryScreen::set_cluster(int x, int y, std::u32string_view cluster, int width, const Style& style) {
  std::lock_guard lk(mu_);
  if (x < 0 || y < 0 || x >= w_ || y >= h_ || cluster.empty()) return;
  // The first character goes in the cell's rune and the marks or joined characters after it in
  // rest.
  cells_[static_cast<size_t>(y * w_ + x)] = Cell{cluster[0], std::u32string(cluster.substr(1)), style, false};
  // The other columns become continuation cells, which row() skips. A cluster of width 2 at x = 3
  // marks column 4; columns past the right edge are dropped.
  for (int i = 1; i < width && x + i < w_; i++) cells_[static_cast<size_t>(y * w_ + x + i)] = Cell{U' ', {}, style, true};
}
void MemoryScreen::show_cursor(int x, int y) {
  std::lock_guard lk(mu_);
  cursor_ = std::pair{x, y};
}
void MemoryScreen::hide_cursor() {
  std::lock_guard lk(mu_);
  cursor_.reset();
}
void MemoryScreen::show() {
  std::lock_guard lk(mu_);
  shown_ = cells_;
  shown_cursor_ = cursor_;
  shows_++;
  cv_.notify_all();
}
// Waits for an event, an interrupt or the timeout, giving up the lock meanwhile. The last two both
// return nullopt.
std::optional<Event> MemoryScreen::poll(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [this] { return interrupted_ || !events_.empty(); });
  // An interrupt goes before queued events, which stay for the next call. Clearing the flag makes
  // several interrupts before one poll() count as one.
  if (interrupted_) {
    interrupted_ = false;
    return std::nullopt;
  }
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}
void MemoryScreen::interrupt() {
  std::lock_guard lk(mu_);
  // The flag is remembered, so an interrupt sent while nobody waits makes the next poll() return
  // at once.
  interrupted_ = true;
  cv_.notify_all();
}
void MemoryScreen::suspend() {
  std::lock_guard lk(mu_);
  suspends_++;
}
void MemoryScreen::resume() {}

void MemoryScreen::push_key(KeyEvent k) {
  std::lock_guard lk(mu_);
  events_.push_back(Event{Event::Kind::Key, k});
  cv_.notify_all();
}
void MemoryScreen::push_text(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    size_t n = 0;
    char32_t r = str::decode_rune(utf8, i, n);
    // Moving on by at least one byte ends the loop even when the decoder reports a length of 0.
    i += n ? n : 1;
    push_rune(r);
  }
}
void MemoryScreen::resize(int width, int height) {
  std::lock_guard lk(mu_);
  w_ = width;
  h_ = height;
  // Only the drawn grid takes the new size. If the cell count changed, row() and cell() return
  // empty results until show() copies it.
  cells_.assign(static_cast<size_t>(w_ * h_), Cell{});
  events_.push_back(Event{Event::Kind::Resize, {}});
  cv_.notify_all();
}
std::string MemoryScreen::row(int y) const {
  std::lock_guard lk(mu_);
  std::string out;
  if (y < 0 || y >= h_ || shown_.size() != static_cast<size_t>(w_ * h_)) return out;
  for (int x = 0; x < w_; x++) {
    const Cell& c = shown_[static_cast<size_t>(y * w_ + x)];
    // A wide character is added once, so the string can hold fewer characters than the row has
    // columns.
    if (c.continuation) continue;
    str::append_rune(out, c.rune);
    for (char32_t r : c.rest) str::append_rune(out, r);
  }
  return out;
}
// Joins the rows with line feeds, none after the last, and drops trailing blanks; a blank row
// stays as an empty line. No lock is taken here because height() and row() each take mu_.
std::string MemoryScreen::text() const {
  std::string out;
  for (int y = 0; y < height(); y++) {
    std::string r = row(y);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    if (y) out += "\n";
    out += r;
  }
  return out;
}
// Returns a copy, or a default cell when the place is outside the screen.
MemoryScreen::Cell MemoryScreen::cell(int x, int y) const {
  std::lock_guard lk(mu_);
  if (x < 0 || y < 0 || x >= w_ || y >= h_ || shown_.size() != static_cast<size_t>(w_ * h_)) return {};
  return shown_[static_cast<size_t>(y * w_ + x)];
}
size_t MemoryScreen::pending_events() const {
  std::lock_guard lk(mu_);
  return events_.size();
}
int MemoryScreen::shows() const {
  std::lock_guard lk(mu_);
  return shows_;
}
bool MemoryScreen::initialised() const {
  std::lock_guard lk(mu_);
  return init_;
}
int MemoryScreen::suspends() const {
  std::lock_guard lk(mu_);
  return suspends_;
}
// The cursor as of the last show(); nullopt when it was hidden then.
std::optional<std::pair<int, int>> MemoryScreen::cursor() const {
  std::lock_guard lk(mu_);
  return shown_cursor_;
}

}  // namespace ruvak::term
