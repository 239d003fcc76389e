// The cell screen under the widget layer: colours, styles, key events, and a
// backend that shows cells and reads keys. Two backends: ncursesw on the
// real terminal, and an in-memory screen that tests fill with keys and read
// back as text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::term {

// A colour: the terminal's default, one of the 256 palette entries, or a
// 24-bit colour (shown as the nearest palette entry the terminal has).
class Color {
 public:
  constexpr Color() = default;
  static constexpr Color palette(int index) { return Color(index); }
  static constexpr Color rgb(uint32_t rgb) { return Color(static_cast<int32_t>(kRgbFlag | (rgb & 0xffffff))); }

  bool is_default() const { return v_ < 0; }
  bool is_rgb() const { return v_ >= 0 && (v_ & kRgbFlag) != 0; }
  // The palette index; for a 24-bit colour the nearest entry of the 256.
  int index() const;
  uint32_t rgb_value() const;  // the colour's 24 bits (palette entries too)
  bool operator==(const Color&) const = default;

 private:
  static constexpr int32_t kRgbFlag = 0x1000000;
  constexpr explicit Color(int32_t v) : v_(v) {}
  int32_t v_ = -1;
};

// The named colours of the markup ("red", "gray", "aqua", ...), case
// insensitive; none for an unknown name.
std::optional<Color> color_by_name(std::string_view name);
// The nearest entry of the first `count` palette colours (8, 16 or 256).
int nearest_palette(uint32_t rgb, int count);

enum Attr : uint8_t {
  kBold = 1,
  kDim = 2,
  kItalic = 4,
  kUnderline = 8,
  kReverse = 16,
  kBlink = 32,
  kStrike = 64,
};

struct Style {
  Color fg;
  Color bg;
  uint8_t attrs = 0;
  bool operator==(const Style&) const = default;
};

enum class Key {
  Rune,  // a printable character in `rune`
  Enter,
  Tab,
  Backtab,
  Esc,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Ctrl,   // Ctrl with the letter in `rune` ('a' to 'z')
  F,      // function key, number in `rune`
  Paste,  // pasted text in `text` (line feeds as "\n"): one edit, never Enter
};

struct KeyEvent {
  Key key = Key::Rune;
  char32_t rune = 0;
  bool alt = false;
  std::string text;  // Paste only
  bool is_ctrl(char letter) const { return key == Key::Ctrl && rune == static_cast<char32_t>(letter); }
  bool operator==(const KeyEvent&) const = default;
};

struct Event {
  // Hangup: the terminal is gone (its input hung up or failed); the loop ends.
  enum class Kind { Key, Resize, Hangup } kind = Kind::Key;
  KeyEvent key;
};

// Display columns of a character on its own: 0 for combining marks, joiners
// and controls, 2 for wide (East Asian, emoji) characters, 1 otherwise
// (str::rune_width).
int rune_width(char32_t r);
// The ASCII character a terminal without UTF-8 shows for `r`: box-drawing
// lines as "-", "|" and "+", arrows as "<", ">", "^" and "v", marks and
// bullets by their look, anything else as "?". ASCII is kept.
char32_t ascii_fallback(char32_t r);
// Display columns of a UTF-8 text without markup, by grapheme clusters
// (str::display_width).
int text_width(std::string_view s);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status init() = 0;
  virtual void fini() = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Blanks every cell (default colours).
  virtual void clear() = 0;
  // One grapheme cluster at a column: its base character with the marks,
  // joiners and joined characters that go with it, `width` columns wide (a
  // wide cluster covers the next column too). The characters reach the
  // terminal together and in their order.
  virtual void set_cluster(int x, int y, std::u32string_view cluster, int width, const Style& style) = 0;
  // One character on its own.
  void set_cell(int x, int y, char32_t r, const Style& style) {
    set_cluster(x, y, std::u32string_view(&r, 1), rune_width(r), style);
  }
  virtual void show_cursor(int x, int y) = 0;
  virtual void hide_cursor() = 0;
  // Makes the cells set since the last show visible.
  virtual void show() = 0;
  // The next event, waiting at most `timeout`; none on time-out or when
  // interrupt() was called.
  virtual std::optional<Event> poll(std::chrono::milliseconds timeout) = 0;
  // Wakes a poll waiting on another thread.
  virtual void interrupt() = 0;
  // Hands the terminal back (for an external program) and takes it again.
  virtual void suspend() = 0;
  virtual void resume() = 0;
};

// The terminal through ncursesw: raw mode (Ctrl-C, Ctrl-S and Ctrl-Z arrive
// as keys), bracketed paste (a paste arrives as one Paste key; the mode is
// off while the terminal is handed back or released), wide characters, the terminal's default colours, 256 colours
// where the terminal has them, resize events.
std::unique_ptr<Backend> make_terminal_backend();

// A screen in memory: cells to read back, events pushed by the test.
class MemoryScreen : public Backend {
 public:
  struct Cell {
    char32_t rune = U' ';
    std::u32string rest;  // the cluster's characters after `rune`
    Style style;
    bool continuation = false;  // right half of a wide character
  };

  MemoryScreen(int width, int height);

  Status init() override;
  void fini() override;
  int width() const override;
  int height() const override;
  void clear() override;
  void set_cluster(int x, int y, std::u32string_view cluster, int width, const Style& style) override;
  void show_cursor(int x, int y) override;
  void hide_cursor() override;
  void show() override;
  std::optional<Event> poll(std::chrono::milliseconds timeout) override;
  void interrupt() override;
  void suspend() override;
  void resume() override;

  // Test side.
  void push_key(KeyEvent k);
  void push_rune(char32_t r) { push_key({Key::Rune, r}); }
  void push_text(std::string_view utf8);
  // A bracketed paste of `utf8`.
  void push_paste(std::string_view utf8) { push_key({Key::Paste, 0, false, std::string(utf8)}); }
  void resize(int width, int height);  // queues a resize event
  // The shown row as UTF-8, a wide character once, each cluster whole,
  // trailing blanks kept.
  std::string row(int y) const;
  // All rows joined with line feeds, trailing blanks of each row removed.
  std::string text() const;
  Cell cell(int x, int y) const;
  int shows() const;  // how many frames were shown
  size_t pending_events() const;
  bool initialised() const;
  int suspends() const;
  std::optional<std::pair<int, int>> cursor() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int w_, h_;
  std::vector<Cell> cells_;  // being drawn
  std::vector<Cell> shown_;  // last shown
  std::deque<Event> events_;
  bool interrupted_ = false;
  int shows_ = 0;
  bool init_ = false;
  int suspends_ = 0;
  std::optional<std::pair<int, int>> cursor_, shown_cursor_;
};

}  // namespace ruvak::term
