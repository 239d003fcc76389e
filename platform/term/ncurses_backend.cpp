// The real terminal through ncursesw. Every call runs on the UI thread; only
// interrupt() comes from other threads, and it writes one byte to a pipe.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "platform/term/screen.hpp"

namespace ruvak::term {

bool terminfo_entry_exists(const char* type);  // terminfo.cpp

namespace {

class CursesBackend : public Backend {
 public:
  ~CursesBackend() override {
    fini();
    if (screen_ != nullptr) delscreen(screen_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  Status init() override {
    if (active_) return ok_status();
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return Error(std::string("terminal: pipe: ") + std::strerror(errno));
    }
    std::setlocale(LC_ALL, "");
    // Decided once: without UTF-8 the terminal gets ASCII stand-ins for
    // lines, arrows and marks instead of bytes it would not show.
    const char* codeset = nl_langinfo(CODESET);
    utf8_ = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    set_escdelay(25);
    if (!isatty(0) || !isatty(1)) return Error("terminal: standard input and output must be a terminal");
    // initscr() ends the process on a terminal type it does not know;
    // newterm() reports it, and the user learns what to change.
    if (screen_ == nullptr) {
      const char* env = std::getenv("TERM");
      std::string type = env ? env : "";
      if (type.empty()) {
        return Error(
            "terminal: TERM is not set: set it to the type of your terminal (for example "
            "TERM=xterm-256color)");
      }
      if (terminfo_entry_exists(type.c_str())) screen_ = newterm(type.c_str(), stdout, stdin);
      if (screen_ == nullptr) {
        return Error("terminal: unknown terminal type \"" + type +
                     "\" (no terminfo entry): set TERM to a type this system knows (for example "
                     "TERM=xterm-256color) or install the entry for it");
      }
    }
    set_term(screen_);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
    }
    pairs_.clear();
    active_ = true;
    bracketed_paste(true);
    return ok_status();
  }

  void fini() override {
    if (!active_) return;
    active_ = false;
    bracketed_paste(false);
    curs_set(1);
    endwin();
  }

  int width() const override { return active_ ? COLS : 80; }
  int height() const override { return active_ ? LINES : 24; }

  void clear() override { erase(); }

  void set_cluster(int x, int y, std::u32string_view cluster, int width, const Style& style) override {
    if (!active_ || x < 0 || y < 0 || x >= COLS || y >= LINES || cluster.empty()) return;
    attr_t attrs = A_NORMAL;
    if (style.attrs & kBold) attrs |= A_BOLD;
    if (style.attrs & kDim) attrs |= A_DIM;
    if (style.attrs & kUnderline) attrs |= A_UNDERLINE;
    if (style.attrs & kReverse) attrs |= A_REVERSE;
    if (style.attrs & kBlink) attrs |= A_BLINK;
#ifdef A_ITALIC
    if (style.attrs & kItalic) attrs |= A_ITALIC;
#endif
    const short pair = static_cast<short>(pair_for(style.fg, style.bg));
    if (!utf8_) {
      // ASCII stand-ins, one for each character that takes columns, the rest
      // of a wide one blank; marks and joiners have none.
      int col = 0;
      str::ClusterWalk walk;
      for (char32_t r : cluster) {
        int w = 0;
        walk.feed(r, w);
        if (w == 0) continue;
        for (int i = 0; i < w && col < width; i++, col++) put(x + col, y, i == 0 ? ascii_fallback(r) : U' ', attrs, pair);
      }
      return;
    }
    // A curses cell holds one character that takes columns and the marks
    // after it: a cluster of several such characters (a consonant and its
    // spacing vowel) fills several cells, which go out in order. A
    // pictograph joined by a zero-width joiner shares the cell of the one
    // before, as the terminal draws them; curses writes every character a
    // cell holds and counts the cell by its first.
    int col = 0;
    std::u32string cell;
    str::ClusterWalk walk;
    auto flush = [&] {
      if (cell.empty()) return;
      int w = rune_width(cell[0]);
      put_cell(x + col, y, cell, attrs, pair);
      col += std::max(w, 1);
      cell.clear();
    };
    for (char32_t r : cluster) {
      int w = 0;
      walk.feed(r, w);
      if (w > 0) flush();
      cell += r;
    }
    flush();
  }

  void show_cursor(int x, int y) override {
    cursor_x_ = x;
    cursor_y_ = y;
    cursor_on_ = true;
  }
  void hide_cursor() override { cursor_on_ = false; }

  void show() override {
    if (!active_) return;
    if (cursor_on_) {
      move(cursor_y_, cursor_x_);
      curs_set(1);
    } else {
      curs_set(0);
    }
    refresh();
  }

  std::optional<Event> poll(std::chrono::milliseconds timeout) override {
    if (!active_) return std::nullopt;
    if (auto e = read_one()) return e;
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n > 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {}
      return std::nullopt;
    }
    // A terminal that went away without a SIGHUP reaching us (ignored under
    // nohup, or no controlling terminal) reports it here, at once, on every
    // call: the interface ends as a hang-up would end it.
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      Event e;
      e.kind = Event::Kind::Hangup;
      return e;
    }
    // A resize interrupts the wait; ncurses reports it as a key.
    return read_one();
  }

  void interrupt() override {
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!write(wake_[1], &c, 1);
    }
  }

  void suspend() override {
    if (!active_) return;
    bracketed_paste(false);
    def_prog_mode();
    endwin();
  }

  void resume() override {
    if (!active_) return;
    reset_prog_mode();
    clearok(stdscr, TRUE);
    refresh();
    bracketed_paste(true);
  }

 private:
  int color_number(const Color& c) {
    if (c.is_default()) return -1;
    if (COLORS >= 256) return c.index();
    int count = COLORS >= 16 ? 16 : 8;
    if (!c.is_rgb() && c.index() < count) return c.index();
    int i = nearest_palette(c.rgb_value(), 16);
    return count == 8 ? i % 8 : i;
  }

  int pair_for(const Color& fg, const Color& bg) {
    if (!has_colors()) return 0;
    int f = color_number(fg), b = color_number(bg);
    if (f == -1 && b == -1) return 0;
    auto key = std::pair{f, b};
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    int n = static_cast<int>(pairs_.size()) + 1;
    if (n >= COLOR_PAIRS) return 0;
    init_extended_pair(n, f, b);
    pairs_[key] = n;
    return n;
  }

  void put(int x, int y, char32_t r, attr_t attrs, short pair) { put_cell(x, y, std::u32string_view(&r, 1), attrs, pair); }

  // One curses cell: `chars` is a character that takes columns followed by
  // those that go with it. A cell holds at most CCHARW_MAX characters; the
  // rest are left out, and so is a joiner left last.
  void put_cell(int x, int y, std::u32string_view chars, attr_t attrs, short pair) {
    if (x < 0 || x >= COLS || chars.empty()) return;
    size_t n = std::min<size_t>(chars.size(), CCHARW_MAX);
    while (n > 1 && chars[n - 1] == 0x200d) n--;
    wchar_t base[2] = {static_cast<wchar_t>(chars[0]), 0};
    cchar_t cc;
    setcchar(&cc, base, attrs, pair, nullptr);
    // setcchar stops at the first character after the base that takes
    // columns; a joined pictograph does, and belongs in the cell all the same.
    for (size_t i = 1; i < CCHARW_MAX; i++) cc.chars[i] = i < n ? static_cast<wchar_t>(chars[i]) : 0;
    mvadd_wch(y, x, &cc);
  }

  std::optional<Event> read_one() {
    wint_t ch = 0;
    int rc = get_wch(&ch);
    if (rc == ERR) return std::nullopt;
    Event e;
    KeyEvent& k = e.key;
    if (rc == KEY_CODE_YES) {
      switch (ch) {
        case KEY_RESIZE: e.kind = Event::Kind::Resize; return e;
        case KEY_UP: k.key = Key::Up; break;
        case KEY_DOWN: k.key = Key::Down; break;
        case KEY_LEFT: k.key = Key::Left; break;
        case KEY_RIGHT: k.key = Key::Right; break;
        case KEY_HOME: k.key = Key::Home; break;
        case KEY_END: k.key = Key::End; break;
        case KEY_PPAGE: k.key = Key::PageUp; break;
        case KEY_NPAGE: k.key = Key::PageDown; break;
        case KEY_DC: k.key = Key::Delete; break;
        case KEY_IC: k.key = Key::Insert; break;
        case KEY_BACKSPACE: k.key = Key::Backspace; break;
        case KEY_BTAB: k.key = Key::Backtab; break;
        case KEY_ENTER: k.key = Key::Enter; break;
        default:
          if (ch >= KEY_F(1) && ch <= KEY_F(12)) {
            k.key = Key::F;
            k.rune = static_cast<char32_t>(ch - KEY_F0);
            break;
          }
          return std::nullopt;
      }
      return e;
    }
    char32_t r = static_cast<char32_t>(ch);
    if (r == 27) {
      // Alt+key arrives as ESC followed at once by the key.
      wint_t next = 0;
      int rc2 = get_wch(&next);
      if (rc2 == OK && next == U'[') {
        if (auto paste = read_paste()) {
          k.key = Key::Paste;
          k.text = std::move(*paste);
          return e;
        }
      }
      if (rc2 == OK && next >= 32 && next != 127) {
        k.key = Key::Rune;
        k.rune = static_cast<char32_t>(next);
        k.alt = true;
        return e;
      }
      if (rc2 != ERR) unget_wch(static_cast<wchar_t>(next));
      k.key = Key::Esc;
      return e;
    }
    switch (r) {
      case 9: k.key = Key::Tab; return e;
      case 10:
      case 13: k.key = Key::Enter; return e;
      case 8:
      case 127: k.key = Key::Backspace; return e;
      default: break;
    }
    if (r >= 1 && r <= 26) {
      k.key = Key::Ctrl;
      k.rune = U'a' + (r - 1);
      return e;
    }
    if (r < 32) return std::nullopt;
    k.key = Key::Rune;
    k.rune = r;
    return e;
  }

  // After ESC "[": the rest of a paste's start mark, the pasted text up to
  // its end mark, line feeds as "\n". Anything else is put back.
  std::optional<std::string> read_paste() {
    static constexpr std::u32string_view kStart = U"200~", kEnd = U"\x1b[201~";
    std::u32string got;
    while (got.size() < kStart.size()) {
      wint_t ch = 0;
      int rc = next_char(ch);
      got += static_cast<char32_t>(rc == OK ? ch : 0);
      if (rc != OK || got.back() != kStart[got.size() - 1]) {
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
          if (*it != 0) unget_wch(static_cast<wchar_t>(*it));
        }
        return std::nullopt;
      }
    }
    std::u32string text;
    for (;;) {
      wint_t ch = 0;
      int rc = next_char(ch);
      if (rc == ERR) break;  // the end mark never came: what arrived is the paste
      if (rc == KEY_CODE_YES) continue;
      text += static_cast<char32_t>(ch);
      if (text.size() >= kEnd.size() && std::u32string_view(text).substr(text.size() - kEnd.size()) == kEnd) {
        text.resize(text.size() - kEnd.size());
        break;
      }
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
      char32_t c = text[i];
      if (c == U'\r') {
        if (i + 1 < text.size() && text[i + 1] == U'\n') i++;
        c = U'\n';
      }
      str::append_rune(out, c);
    }
    return out;
  }

  // The next character of a sequence that is arriving, waiting a moment for
  // it; ERR when none comes.
  int next_char(wint_t& ch) {
    for (int tries = 0; tries < 2; tries++) {
      int rc = get_wch(&ch);
      if (rc != ERR) return rc;
      pollfd fd{0, POLLIN, 0};
      if (::poll(&fd, 1, 500) <= 0) return ERR;
    }
    return get_wch(&ch);
  }

  static void bracketed_paste(bool on) {
    const char* seq = on ? "\x1b[?2004h" : "\x1b[?2004l";
    (void)!::write(STDOUT_FILENO, seq, std::strlen(seq));
  }

  bool active_ = false;
  bool utf8_ = true;
  SCREEN* screen_ = nullptr;
  int wake_[2] = {-1, -1};
  std::map<std::pair<int, int>, int> pairs_;
  int cursor_x_ = 0, cursor_y_ = 0;
  bool cursor_on_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_terminal_backend() { return std::make_unique<CursesBackend>(); }

}  // namespace ruvak::term
