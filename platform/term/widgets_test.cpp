/*
 * Drives the widgets and the application loop against a screen held in memory and checks what a
 * user would see: cells, rows, cursor, focus and the callbacks fired. Most cases put one widget
 * into an App whose loop runs on a second thread, push keys, then wait until the loop has handled
 * and drawn them before reading anything. The waiting matters, because widget state and screen are
 * shared between the test thread and the loop thread. Layout cases need no loop and call layout,
 * set_rect or draw directly. The last cases test the loop itself: queued updates, stopping, key
 * capture, a failing start and suspending.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "platform/term/app.hpp"
#include "platform/term/widgets.hpp"

namespace ruvak::term {
namespace {

// An application on a memory screen, its loop on a thread of its own.
class Ui {
 public:
  // The raw pointer is taken before the unique_ptr moves into the App, since the tests still need
  // the screen to push keys and read cells while the App owns it.
  Ui(int w, int h) {
    auto s = std::make_unique<MemoryScreen>(w, h);
    screen = s.get();
    app = std::make_unique<App>(std::move(s));
  }
  // The loop thread uses the App, so it has to be joined before the members are destroyed;
  // destroying a std::thread that is still joinable would also end the process.
  ~Ui() { stop(); }
  // The sync makes start() return only after the loop has run one update and drawn, so a test may
  // read the screen on the next line.
  void start() {
    loop = std::thread([this] { (void)app->run(); });
    sync();
  }
  // Runs fn on the UI thread and waits until the screen shows the result.
  void on_ui(std::function<void()> fn) { ASSERT_TRUE(app->update_draw(std::move(fn))); }
  // Waits until every key pushed so far was handled and drawn.
  void sync() {
    // An empty update is enough, as update_draw returns after its function ran and the frame was
    // drawn. It says nothing about keys still waiting in the screen's event queue, which is why
    // keys() first waits for that queue to empty.
    on_ui([] {});
  }
  // Pushes the whole batch at once and returns when it was handled and drawn. An empty event queue
  // means only that the last key was taken, not that its handler finished; the update behind it
  // closes that gap. Callers can therefore read widget state straight after this call.
  void keys(std::initializer_list<KeyEvent> ks) {
    for (const auto& k : ks) screen->push_key(k);
    // Once the loop has taken the last key, an update queued after it runs
    // when that key was handled.
    while (screen->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sync();
  }
  // May be called more than once, or without start(): after a join, or with no thread begun,
  // joinable() is false and the join is skipped. The destructor relies on this in cases that stop
  // or join the loop themselves.
  void stop() {
    app->stop();
    if (loop.joinable()) loop.join();
  }

  // Not owned: it points into the App's screen and is valid as long as `app` lives.
  MemoryScreen* screen;
  std::unique_ptr<App> app;
  std::thread loop;
};

TEST(TextView, DrawsTagsEscapesAndBorder) {
  Ui ui(24, 5);
  auto tv = std::make_shared<TextView>();
  tv->set_border(true);
  tv->set_title(" Chat ");
  tv->set_title_align(Align::Left);
  // Three forms in one line: a colour tag closed by [-], an escaped run where "[red[]" shows as
  // "[red]", and an attribute tag. With the border in column 0, "red" stands in columns 1 to 3,
  // the escaped "[" in 5 and the bold "b" in 11, which are the cells examined below.
  tv->write("[red]red[-] [red[] [::b]b");
  ui.app->set_root(tv);
  ui.start();
  EXPECT_EQ(ui.screen->row(0), "┌ Chat ────────────────┐");
  EXPECT_EQ(ui.screen->row(1), "│red [red] b           │");
  EXPECT_EQ(ui.screen->cell(1, 1).style.fg, Color::palette(9));
  EXPECT_TRUE(ui.screen->cell(5, 1).style.fg.is_default());
  EXPECT_EQ(ui.screen->cell(11, 1).style.attrs, kBold);
  // 24 columns less one border column on each side.
  EXPECT_EQ(tv->inner_width(), 22);

  ui.on_ui([&] { tv->set_markup(false); });
  // With markup off the tags are ordinary characters. The text is then 25 characters long, so the
  // row ends after the first 22 of them, in the middle of "[::b]".
  EXPECT_EQ(ui.screen->row(1), "│[red]red[-] [red[] [::│");
}

// A title that does not fit ends at a word with "…", inside the border.
TEST(Box, ALongTitleIsShortenedAtAWord) {
  Ui ui(20, 3);
  auto tv = std::make_shared<TextView>();
  tv->set_border(true);
  tv->set_title(" Settings (Tab cycles · Esc closes) ");
  tv->set_title_align(Align::Left);
  ui.app->set_root(tv);
  ui.start();
  // 18 columns lie between the corners. " Settings (Tab cycles" would need 21, so the cut falls
  // after "(Tab": 14 columns of text, one for "…", and three of border line fill the rest.
  EXPECT_EQ(ui.screen->row(0), "┌ Settings (Tab…───┐");
}

// The expected rows are for a width of 6 columns. Without wrapping the "…" counts towards the
// width, so "abcdefgh" keeps five letters. With word wrap the blank at the break stays on the
// upper row, giving "ab cd " with exactly six columns. In "a日本語です" the first three characters take
// 5 columns and the next needs two more, so it moves down.
TEST(TextView, WrapModesAndWideCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool wrap, word;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"no wrap shortens the line", "abcdefgh", false, false, {"abcde…"}},
      {"no wrap shortens at a word", "ab cdefgh", false, false, {"ab…"}},
      {"no wrap keeps a line that fits", "ab cde", false, false, {"ab cde"}},
      {"wrap at width", "abcdefgh", true, false, {"abcdef", "gh"}},
      {"word wrap breaks at blanks", "ab cd efgh", true, true, {"ab cd ", "efgh"}},
      {"long word still breaks", "abcdefghij", true, true, {"abcdef", "ghij"}},
      // Each wide character takes two columns; one that would straddle the
      // edge moves to the next line.
      {"wide", "a日本語です", true, false, {"a日本", "語です"}},
      {"wide exact", "日本語です", true, false, {"日本語", "です"}},
  };
  for (const auto& c : cases) {
    TextView tv;
    tv.set_wrap(c.wrap);
    tv.set_word_wrap(c.word);
    tv.write(c.text);
    // layout() takes the width as an argument, so the view needs neither a rectangle nor a screen
    // here.
    auto lines = tv.layout(6);
    std::vector<std::string> rows;
    for (const auto& l : lines) {
      std::string s;
      for (const auto& r : l) str::append_rune(s, r.rune);
      rows.push_back(s);
    }
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  // The same text drawn for real: at 7 columns "a" and three wide characters fit exactly. The
  // first wide character covers columns 1 and 2, and its second cell is marked as a continuation
  // instead of holding a character of its own.
  Ui ui(7, 2);
  auto tv = std::make_shared<TextView>();
  tv->write("a日本語です");
  ui.app->set_root(tv);
  ui.start();
  EXPECT_EQ(ui.screen->row(0), "a日本語");
  EXPECT_TRUE(ui.screen->cell(2, 0).continuation);
  EXPECT_EQ(ui.screen->row(1), "です   ");
}

// Text reaches the screen a grapheme cluster at a time: marks and joiners
// stay with their base character, and the columns after them are where the
// terminal puts them.
TEST(TextView, DrawsGraphemeClustersWhole) {
  // `bar_column` equals the columns the text before the bar takes, which differs from its number
  // of code points. The Thai word has six code points, two of them marks without a width, so the
  // bar stands in column 4. A wrong width for a cluster would shift the bar.
  struct Case {
    const char* name;
    std::string text;
    int bar_column;             // where the "|" after the text stands
    std::u32string first_cell;  // the first cell's characters
  };
  const Case cases[] = {
      {"devanagari", "नमस्ते|", 4, U"न"},
      {"thai", "สวัสดี|", 4, U"ส"},
      {"decomposed e acute", "e\u0301|", 1, U"e\u0301"},
      {"family emoji", "\U0001f468\u200d\U0001f469\u200d\U0001f467|", 2, U"\U0001f468\u200d\U0001f469\u200d\U0001f467"},
      {"joiner between letters", "a\u200db|", 2, U"a\u200d"},
      {"hebrew stays in logical order", "שלום|", 4, U"ש"},
      {"spacing vowel", "का|", 2, U"का"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ui ui(12, 1);
    auto tv = std::make_shared<TextView>();
    tv->write(c.text);
    ui.app->set_root(tv);
    ui.start();
    // Both sizes are in bytes of UTF-8, so the prefix compared covers the marks and joiners too,
    // not just the characters that have a column.
    EXPECT_EQ(ui.screen->row(0).substr(0, c.text.size()), c.text) << "every character is drawn, in order";
    EXPECT_EQ(ui.screen->cell(c.bar_column, 0).rune, U'|');
    auto first = ui.screen->cell(0, 0);
    // A cell keeps the first character of its cluster in `rune` and the ones that follow in
    // `rest`; joined they must give the whole cluster.
    EXPECT_EQ(std::u32string(1, first.rune) + first.rest, c.first_cell);
  }
  // Wrapping never parts a mark from its base.
  TextView tv;
  // The "e" fills the fifth and last column. Its accent takes no column, so it still belongs to
  // the first row although that row is full, and "f" is the first character to move down.
  tv.write("abcde\u0301f");
  auto lines = tv.layout(5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].back().rune, U'\u0301');
  EXPECT_EQ(lines[1][0].rune, U'f');
}

// Text written in pieces is laid out as the whole text would be, wherever
// the pieces are cut (inside a tag, an escaped run, a character or a
// cluster), with every wrapping mode.
TEST(TextView, TextWrittenInPiecesIsDrawnAsTheWhole) {
  const std::string texts[] = {
      "[red]red words[-] and [::b]bold[::-] text that wraps\nsecond line\n\nafter an empty one\n",
      "escaped [red[] run\twith a tab and a long-wordthatdoesnotfit here",
      "marks e\u0301e\u0301e\u0301 and 日本語 wide   blanks    between words",
      "trailing blanks      \n  leading blanks\n",
  };
  struct Mode {
    bool wrap, word;
  };
  const Mode modes[] = {{true, true}, {true, false}, {false, false}};
  // Draws a view onto a fresh screen without an App. The rectangle is the same on each call, so
  // the layout width does not change between the two draws of a view and the second draw can go on
  // from the first one's layout.
  auto draw = [](TextView& tv) {
    MemoryScreen screen(12, 14);
    Canvas c(screen);
    tv.set_rect(Rect{0, 0, 12, 14});
    tv.draw(c);
    screen.show();
    return screen.text();
  };
  for (const auto& text : texts) {
    for (const auto& m : modes) {
      TextView whole;
      whole.set_wrap(m.wrap);
      whole.set_word_wrap(m.word);
      whole.write(text);
      const std::string want = draw(whole);
      // Cuts at every byte position inside the text, so some cuts split a tag, an escape or the
      // bytes of a single character.
      for (size_t cut = 1; cut < text.size(); cut++) {
        TextView tv;
        tv.set_wrap(m.wrap);
        tv.set_word_wrap(m.word);
        tv.write(text.substr(0, cut));
        (void)draw(tv);
        // The draw just before this is what makes the case meaningful: the first piece has been
        // laid out and remembered when the rest arrives. Without that draw both pieces would be
        // laid out together, and the continuation from the last row or line would not be tested.
        tv.write(text.substr(cut));
        ASSERT_EQ(draw(tv), want) << "cut at " << cut << " wrap " << m.wrap << " word " << m.word << "\n" << text;
      }
    }
  }
}

// A long text, written in pieces of every size with a draw after each, is
// drawn in every window and at every width as the layout of the whole text
// lays it out: rows on screen are laid out again from the nearest mark
// (every 64th row), and text written later goes on from the last row.
TEST(TextView, EveryWindowOfALongTextIsDrawnAsItsLayout) {
  // Lines of many lengths with tags, escaped runs, tabs, wide characters and
  // marks; some empty, some of blanks.
  std::string text;
  // A fixed seed gives the same text and the same piece lengths on each run, so a failure can be
  // repeated.
  uint32_t seed = 7;
  // A small linear congruential generator; unsigned overflow wraps, which is intended. The low
  // eight bits are shifted away because they repeat with short periods. From seed 7 the first
  // state is 3429651764, shifted 13397077, so next(9) gives 1 and the first line is not forced to
  // be empty.
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const std::vector<std::string> words = {
      "word",           "[red]red[-]", "[red[]", "\t", "日本語", "e\u0301te\u0301", "a", "longerwordthanarowholds",
      "[::b]bold[::-]", "   "};
  for (int line = 0; line < 150; line++) {
    // About one line in nine is made empty on purpose; the others get up to 29 words, so lines
    // range from nothing to many rows.
    const uint32_t n = next(9) == 0 ? 0 : next(30);
    for (uint32_t w = 0; w < n; w++) text += words[next(static_cast<uint32_t>(words.size()))] + " ";
    text += "\n";
  }
  text += "the last line has no line feed";
  struct Mode {
    bool wrap, word;
  };
  const Mode modes[] = {{true, true}, {true, false}, {false, false}};
  // Needed only because on_key takes an App. Its loop is not run, and the view is drawn onto
  // screens made by the lambda below.
  App app(std::make_unique<MemoryScreen>(1, 1));
  for (const auto& m : modes) {
    SCOPED_TRACE(fmt::format("wrap {} word {}", m.wrap, m.word));
    TextView tv;
    tv.set_wrap(m.wrap);
    tv.set_word_wrap(m.word);
    auto draw = [&tv](int w, int h) {
      MemoryScreen screen(w, h);
      Canvas c(screen);
      tv.set_rect(Rect{0, 0, w, h});
      tv.draw(c);
      screen.show();
      std::vector<std::string> rows;
      for (int y = 0; y < h; y++) rows.push_back(screen.row(y));
      return rows;
    };
    // Every window, scrolled a page at a time from the top, against the rows
    // of the whole text's layout.
    auto check_windows = [&](int w) {
      constexpr int kHeight = 7;
      std::vector<std::string> want;
      for (const auto& l : tv.layout(w)) {
        std::string s;
        int cols = 0;
        for (const auto& r : l) {
          str::append_rune(s, r.rune);
          cols += r.width;
        }
        // A screen row is padded with blanks to the full width, so the expected row must be too.
        // The padding is counted in columns, as bytes would be wrong for wide characters and
        // marks. The max keeps a negative difference from turning into a huge size_t.
        want.push_back(s + std::string(static_cast<size_t>(std::max(0, w - cols)), ' '));
      }
      // A mark is kept for each 64th row. More than 128 rows means that windows start before,
      // between and after several marks, and also cross them. The clamp in the loop below relies
      // on this too, since it subtracts the window height from the size.
      ASSERT_GT(want.size(), 2 * 64u);
      tv.scroll_to_beginning();
      for (size_t top = 0;; top += kHeight) {
        // The last page is usually a short step, so the expected top is held at the last full
        // window. With 150 rows the tops run 0, 7, 14 up to 140, and then 143 instead of 147,
        // where 143 + 7 reaches the end and the loop leaves.
        top = std::min(top, want.size() - kHeight);
        auto got = draw(w, kHeight);
        // Read after the draw, because the offset is settled by the layout; paging past the end
        // must have been limited to the last full window by then.
        ASSERT_EQ(tv.scroll_offset(), static_cast<int>(top));
        for (int y = 0; y < kHeight; y++) ASSERT_EQ(got[y], want[top + y]) << "row " << top + y << " at width " << w;
        if (top + kHeight == want.size()) break;
        tv.on_key(KeyEvent{Key::PageDown}, app);
      }
      tv.scroll_to_end();
    };
    // Each piece is 1 to 300 bytes, limited to what is left, and may end inside a tag or a
    // character. `at` moves in the body because the draw after each piece must see exactly the
    // text written so far.
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(text.size() - at, size_t(1) + next(300));
      tv.write(std::string_view(text).substr(at, n));
      at += n;
      (void)draw(23, 7);
    }
    EXPECT_EQ(tv.text(), text);
    // 23 is the width of the draws above, so this check reads the layout that grew piece by piece.
    // The later return to 23 follows other widths and so reads one made anew from the whole text;
    // both must agree with layout().
    check_windows(23);
    // A resize lays the whole text out again.
    check_windows(31);
    check_windows(7);
    check_windows(23);
  }
}

TEST(TextView, ScrollsToTheEndUntilTheUserScrolls) {
  Ui ui(10, 3);
  auto tv = std::make_shared<TextView>();
  // Each line ends in a line feed, yet the three rows shown below are line4 to line6: the final
  // line feed does not add an empty row at the bottom.
  for (int i = 1; i <= 6; i++) tv->write("line" + std::to_string(i) + "\n");
  ui.app->set_root(tv);
  ui.app->set_focus(tv.get());
  ui.start();
  EXPECT_EQ(ui.screen->text(), "line4\nline5\nline6");
  // The view opens at its end with line4 on top, so two steps up put line2 there and stop the view
  // from following new text.
  ui.keys({{Key::Up}, {Key::Up}});
  EXPECT_EQ(ui.screen->row(0), "line2     ");
  ui.on_ui([&] { tv->write("line7\n"); });
  EXPECT_EQ(ui.screen->row(0), "line2     ") << "a scrolled view stays put";
  // End does more than scroll: it turns following on again, which is why line7, written while the
  // view stayed put, now shows.
  ui.keys({{Key::End}});
  EXPECT_EQ(ui.screen->text(), "line5\nline6\nline7");
  ui.on_ui([&] { tv->clear(); });
  EXPECT_EQ(ui.screen->text(), "\n\n");
}

TEST(TextView, ChangedCallbackRunsOffTheWritingThread) {
  TextView tv;
  std::promise<std::thread::id> called;
  auto fut = called.get_future();
  // Changed callbacks may come more than once, and setting a promise a second time throws, so only
  // the first call records its thread.
  std::once_flag once;
  tv.set_changed([&] { std::call_once(once, [&] { called.set_value(std::this_thread::get_id()); }); });
  tv.write("x");
  // get() blocks until the callback has run, so the test needs no sleep; the comparison then shows
  // that the callback did not run inside write().
  EXPECT_NE(fut.get(), std::this_thread::get_id());
}

TEST(List, SelectionMovesAndSelects) {
  Ui ui(20, 7);
  auto list = std::make_shared<List>();
  list->set_border(true);
  list->set_title(" Sessions ");
  list->highlight_full_line(true);
  list->set_selected_style(Color::palette(0), Color::palette(11));
  list->add_item("one", "[gray]first[-]");
  list->add_item("two", "[gray]second[-]");
  list->add_item("[red]three", "third");
  // The callbacks run on the loop thread. The vectors are read only after keys() has returned,
  // when the keys that fill them were handled.
  std::vector<std::string> selected, changed;
  list->set_selected_func([&](int i, const List::Item& it) { selected.push_back(std::to_string(i) + it.main); });
  list->set_changed_func([&](int i, const List::Item&) { changed.push_back(std::to_string(i)); });
  ui.app->set_root(list);
  ui.app->set_focus(list.get());
  ui.start();
  EXPECT_EQ(ui.screen->row(1), "│one               │");
  EXPECT_EQ(ui.screen->row(2), "│first             │");
  // The selected line is black on yellow across the whole width.
  EXPECT_EQ(ui.screen->cell(1, 1).style.bg, Color::palette(11));
  EXPECT_EQ(ui.screen->cell(17, 1).style.bg, Color::palette(11));
  EXPECT_EQ(ui.screen->cell(1, 1).style.fg, Color::palette(0));
  // The secondary line keeps its own colour from the [gray] tag, while the main line above takes
  // the selection's colours.
  EXPECT_EQ(ui.screen->cell(1, 2).style.fg, Color::palette(8));
  // Three Downs on three items: the third finds the selection already on the last one, so it
  // neither wraps nor reports a change, and `changed` holds two entries. Enter then passes the
  // item as stored, with its tag still in the text.
  ui.keys({{Key::Down}, {Key::Down}, {Key::Down}, {Key::Enter}});
  EXPECT_EQ(list->current(), 2);
  EXPECT_EQ(changed, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(selected, (std::vector<std::string>{"2[red]three"}));
  // The list scrolled so that the selection shows; its tags are not shown.
  EXPECT_EQ(ui.screen->row(3), "│three             │");
  // The selection's text colour wins over the [red] tag of the item; otherwise tagged items could
  // become unreadable on the selection's background.
  EXPECT_EQ(ui.screen->cell(1, 3).style.fg, Color::palette(0));
  ui.on_ui([&] { list->clear(); });
  EXPECT_EQ(list->current(), -1);
}

TEST(Flex, FixedAndProportionalItems) {
  Flex row(Flex::Dir::Row);
  auto a = std::make_shared<TextView>(), b = std::make_shared<TextView>(), c = std::make_shared<TextView>();
  row.add_item(a, 28, 0, false);
  row.add_item(b, 0, 1, true);
  row.add_item(c, 40, 0, false);
  // The fixed items take 28 and 40 of the 100 columns, and the proportional one gets the 32 that
  // remain, starting at column 28. Once the item of 40 is removed the same sum gives 72.
  row.set_rect(Rect{0, 0, 100, 10});
  EXPECT_EQ(a->rect().w, 28);
  EXPECT_EQ(b->rect().x, 28);
  EXPECT_EQ(b->rect().w, 32);
  EXPECT_EQ(c->rect().x, 60);
  EXPECT_EQ(row.focus_target(), b.get());
  row.remove_item(c.get());
  row.set_rect(Rect{0, 0, 100, 10});
  EXPECT_EQ(b->rect().w, 72);
  EXPECT_FALSE(row.contains(c.get()));

  Flex col(Flex::Dir::Column);
  auto x = std::make_shared<TextView>(), y = std::make_shared<TextView>(), z = std::make_shared<TextView>();
  col.add_item(x, 0, 1, false);
  col.add_item(y, 0, 1, false);
  col.add_item(z, 0, 1, false);
  // Ten rows do not divide by three equal shares. The sum must still be 10 and the last item must
  // end at row 10, or a strip of the area would stay undrawn; which item gets the odd row is left
  // open.
  col.set_rect(Rect{0, 0, 10, 10});
  EXPECT_EQ(x->rect().h + y->rect().h + z->rect().h, 10) << "shares fill the space exactly";
  EXPECT_EQ(z->rect().y + z->rect().h, 10);
}

TEST(Pages, OverlaysAndFrontPage) {
  Ui ui(30, 9);
  auto pages = std::make_shared<Pages>();
  auto main = std::make_shared<TextView>();
  main->write("main page");
  pages->add_page("main", main, true, true);
  auto modal = std::make_shared<Modal>();
  modal->set_text("Select squad for new session:");
  modal->add_buttons({"system", "Cancel"});
  std::vector<std::string> done;
  modal->set_done([&](int i, const std::string& label) { done.push_back(std::to_string(i) + label); });
  ui.app->set_root(pages);
  ui.start();
  EXPECT_EQ(pages->front_page(), "main");
  ui.on_ui([&] {
    // The page is added with `resize` false so that the dialog keeps its own size. That is what
    // leaves row 0 of the page below visible.
    pages->add_page("picker", modal, false, true);
    ui.app->set_focus(modal.get());
  });
  EXPECT_EQ(pages->front_page(), "picker");
  EXPECT_NE(ui.screen->text().find("Select squad for new"), std::string::npos) << ui.screen->text();
  EXPECT_NE(ui.screen->text().find("system"), std::string::npos);
  EXPECT_EQ(ui.screen->row(0).substr(0, 9), "main page") << "the page below still shows";
  // Tab moves from the first button to "Cancel" and Enter reports index 1. The callback does not
  // remove the page, so Esc still reaches the dialog and reports -1 with an empty label.
  ui.keys({{Key::Tab}, {Key::Enter}, {Key::Esc}});
  EXPECT_EQ(done, (std::vector<std::string>{"1Cancel", "-1"}));
  ui.on_ui([&] { pages->remove_page("picker"); });
  EXPECT_EQ(pages->front_page(), "main");
  EXPECT_EQ(ui.screen->text().find("Select"), std::string::npos);
}

// The column of the first occurrence of `needle` on the screen, and its row.
std::optional<std::pair<int, int>> modal_find(const MemoryScreen& s, std::string_view needle) {
  for (int y = 0; y < s.height(); y++) {
    std::string row = s.row(y);
    size_t at = row.find(needle);
    // find gives a byte offset, but callers compare columns. Measuring the text before the match
    // converts it: after a single "│", which is three bytes long, the offset is 3 and the column
    // 1.
    if (at != std::string::npos) return std::pair{text_width(row.substr(0, at)), y};
  }
  return std::nullopt;
}

TEST(Modal, LongTextShowsHeadTailAndScrollsThroughEverything) {
  Ui ui(40, 14);
  auto modal = std::make_shared<Modal>();
  std::string text = "Run command?\n";
  // Together with the line before and the two after it this makes 33 lines, more than the 14 rows
  // of the screen, so part of the text has to be left out.
  for (int i = 1; i <= 30; i++) text += fmt::format("echo step {}\n", i);
  text += "touch pwned.txt\nthe reason";
  modal->set_text(text);
  modal->add_buttons({"Deny", "Allow once", "Allow always"});
  ui.app->set_root(modal);
  ui.app->set_focus(modal.get());
  ui.start();
  std::string shown = ui.screen->text();
  // Opened: the head, a count of what is left out, the end of the text.
  EXPECT_NE(shown.find("Run command?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("touch pwned.txt"), std::string::npos) << shown;
  EXPECT_NE(shown.find("the reason"), std::string::npos) << shown;
  EXPECT_NE(shown.find("lines not shown"), std::string::npos) << shown;
  for (const char* b : {"Deny", "Allow once", "Allow always"}) EXPECT_NE(shown.find(b), std::string::npos) << b;
  // Paging down from the top reaches every line, and the marks say what is
  // out of view.
  std::set<std::string> seen;
  ui.keys({{Key::Home}});
  // Rows are collected before each press, so the page reached by Home counts as well. There are
  // more presses than the text needs, and the surplus ones also show that paging at the end leaves
  // the last lines in view.
  for (int page = 0; page < 20; page++) {
    for (int y = 0; y < 14; y++) {
      std::string row(str::trim_space(ui.screen->row(y)));
      size_t at = row.find("echo step ");
      // The prefix has ten characters and the number at most two, so 13 bytes hold the step and a
      // following blank. Trimming then gives "echo step 7" and "echo step 12" in the form looked
      // up below.
      if (at != std::string::npos) seen.insert(std::string(str::trim_space(row.substr(at, 13))));
    }
    ui.keys({{Key::PageDown}});
  }
  for (int i = 1; i <= 30; i++) EXPECT_TRUE(seen.count(fmt::format("echo step {}", i))) << i;
  shown = ui.screen->text();
  EXPECT_NE(shown.find("lines above"), std::string::npos) << shown;
  EXPECT_NE(shown.find("touch pwned.txt"), std::string::npos) << "End of paging shows the last lines\n" << shown;
  ui.keys({{Key::Home}});
  shown = ui.screen->text();
  EXPECT_NE(shown.find("Run command?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("lines below"), std::string::npos) << shown;
  // After Home the view is a plain window at the top, no longer the opening view that shows head
  // and tail together, so the end of the text must be gone.
  EXPECT_EQ(shown.find("touch pwned.txt"), std::string::npos) << shown;
  ui.keys({{Key::End}});
  EXPECT_NE(ui.screen->text().find("the reason"), std::string::npos) << ui.screen->text();
}

TEST(Modal, EveryButtonShownAndChosenAtNarrowWidths) {
  const std::vector<std::string> labels = {
      "Deny",  "Allow once (this call)", "Allow all Bash this session", "Allow in this project", "Allow always",
      "Cancel"};
  for (int width : {24, 40, 60, 80, 200}) {
    SCOPED_TRACE(width);
    Ui ui(width, 24);
    auto modal = std::make_shared<Modal>();
    modal->set_text("Run command?");
    modal->add_buttons(labels);
    std::vector<int> chosen;
    modal->set_done([&](int i, const std::string&) { chosen.push_back(i); });
    ui.app->set_root(modal);
    ui.app->set_focus(modal.get());
    ui.start();
    std::string shown = ui.screen->text();
    for (const auto& l : labels) {
      // A whole label is expected only where the screen is at least 8 columns wider than it. At
      // width 24 that asks for "Cancel" (6 + 8 = 14) but not for "Allow once (this call)" (22 + 8
      // = 30); from width 40 on each label qualifies, the longest having 27 columns.
      if (width >= text_width(l) + 8) {
        EXPECT_NE(shown.find(l), std::string::npos) << l << "\n" << shown;
      }
    }
    // Every button lies inside the dialog's box.
    Rect box = modal->rect();
    for (const auto& l : labels) {
      // The first four characters are enough to find a button whose label is too long to appear
      // whole at the narrowest width.
      auto at = modal_find(*ui.screen, l.substr(0, 4));
      ASSERT_TRUE(at) << l;
      EXPECT_GT(at->first, box.x);
      EXPECT_LT(at->second, box.y + box.h - 1);
    }
    EXPECT_EQ(modal->shown_buttons(), static_cast<int>(labels.size()));
    // Enter reports the focused button and Tab moves on. The callback leaves the dialog open, so
    // six rounds give the indices 0 to 5 in order, whatever rows the buttons were wrapped onto.
    for (size_t i = 0; i < labels.size(); i++) ui.keys({{Key::Enter}, {Key::Tab}});
    EXPECT_EQ(chosen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

TEST(Modal, ButtonsOffTheScreenCannotBeChosen) {
  // Six rows of buttons on a screen with room for four.
  Ui ui(16, 6);
  auto modal = std::make_shared<Modal>();
  modal->set_text("Pick one");
  modal->add_buttons({"one", "two", "three", "four", "five", "six"});
  std::vector<int> chosen;
  modal->set_done([&](int i, const std::string&) { chosen.push_back(i); });
  ui.app->set_root(modal);
  ui.app->set_focus(modal.get());
  ui.start();
  int shown = modal->shown_buttons();
  // The bounds matter more than the exact number: some buttons must show and some must not, or the
  // checks below would prove nothing.
  ASSERT_GT(shown, 0);
  ASSERT_LT(shown, 6);
  std::string screen = ui.screen->text();
  EXPECT_EQ(screen.find("six"), std::string::npos) << screen;
  std::set<int> reached;
  // Twelve Tabs are twice the number of buttons, so the focus goes round the shown ones more than
  // once and would land on a hidden one if it were not skipped.
  for (int i = 0; i < 12; i++) {
    reached.insert(modal->current_button());
    ui.keys({{Key::Tab}});
  }
  ui.keys({{Key::Left}});
  reached.insert(modal->current_button());
  // A std::set is ordered, so its last element is the highest index reached. Equality also demands
  // that the last shown button was reached, not merely that no hidden one was.
  EXPECT_EQ(*reached.rbegin(), shown - 1) << "the focus stays on the shown buttons";
  ui.keys({{Key::Home}, {Key::Left}, {Key::Enter}});
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_LT(chosen[0], shown);
}

TEST(Modal, TextLinesKeepTheirColumns) {
  Ui ui(60, 12);
  auto modal = std::make_shared<Modal>();
  modal->set_text("Edit file a.py?\n-x = 1\n+    x = 1\n a long unchanged context line");
  modal->add_buttons({"Deny", "Allow"});
  ui.app->set_root(modal);
  ui.start();
  // The lines differ in length, so centring each by itself would start them in different columns.
  // The third needle includes its leading blank, which makes its column comparable with those of
  // the "-" and "+" marks.
  auto minus = modal_find(*ui.screen, "-x = 1"), plus = modal_find(*ui.screen, "+    x = 1"),
       ctx = modal_find(*ui.screen, " a long unchanged");
  ASSERT_TRUE(minus && plus && ctx) << ui.screen->text();
  EXPECT_EQ(minus->first, plus->first) << ui.screen->text();
  EXPECT_EQ(minus->first, ctx->first) << ui.screen->text();
}

// A line longer than the dialog continues on rows that start at its own
// indent, so a wrapped line of a nested command does not read as a line of
// its own at the margin; every character is still shown.
TEST(Modal, WrappedLinesKeepTheirIndent) {
  Ui ui(40, 16);
  auto modal = std::make_shared<Modal>();
  // Six blanks of indent and more text than a dialog on a 40-column screen can hold in one row, so
  // it must wrap.
  const std::string deep = "      if true; then echo one two three four five six seven; fi";
  modal->set_text("Run command?\n  for x in a b; do\n" + deep + "\n  done\nnoblanksatall" + std::string(50, 'z'));
  modal->add_buttons({"Deny", "Allow"});
  ui.app->set_root(modal);
  ui.start();
  auto head = modal_find(*ui.screen, "Run command?"), loop = modal_find(*ui.screen, "for x in"),
       nested = modal_find(*ui.screen, "if true;");
  ASSERT_TRUE(head && loop && nested) << ui.screen->text();
  EXPECT_EQ(loop->first, head->first + 2) << ui.screen->text();
  EXPECT_EQ(nested->first, head->first + 6) << ui.screen->text();
  // Every row after the nested line's first, up to "done", starts at its
  // indent, and together they hold the whole line.
  auto done = modal_find(*ui.screen, "done");
  ASSERT_TRUE(done) << ui.screen->text();
  ASSERT_GT(done->second, nested->second + 1) << "the line wraps\n" << ui.screen->text();
  std::string joined;
  // Takes the rows from the nested line's first up to the one before "done", which are the pieces
  // of the one wrapped line.
  for (int y = nested->second; y < done->second; y++) {
    // The row inside the dialog's borders, and the column its text starts at.
    const std::string row = ui.screen->row(y);
    const size_t left = row.find("│"), right = row.rfind("│");
    ASSERT_TRUE(left != std::string::npos && right > left) << row;
    // "│" takes three bytes in UTF-8, so the inside starts 3 bytes after the left border's offset
    // and is shorter than the distance between the borders by the same 3.
    const std::string inner = row.substr(left + 3, right - left - 3);
    const size_t lead = inner.find_first_not_of(' ');
    ASSERT_NE(lead, std::string::npos) << row;
    // The column is rebuilt from its parts: the columns before the border, one for the border
    // itself, and the leading blanks, where a byte equals a column. Continued rows must start
    // where the first one did.
    EXPECT_EQ(text_width(row.substr(0, left)) + 1 + static_cast<int>(lead), nested->first) << "row " << y << "\n"
                                                                                           << ui.screen->text();
    // The breaks fall at blanks, and trimming a row drops them. Putting one blank back between the
    // pieces restores the line, so the comparison below notices any lost or repeated word.
    joined += std::string(str::trim_space(inner)) + " ";
  }
  EXPECT_EQ(std::string(str::trim_space(joined)), std::string(str::trim_space(deep))) << ui.screen->text();
  // A word longer than a row is cut, not lost.
  std::string all;
  for (int y = 0; y < 16; y++) all += std::string(str::trim_space(ui.screen->row(y)));
  EXPECT_NE(all.find("noblanksatall"), std::string::npos) << ui.screen->text();
}

TEST(InputField, AcceptFilterMaskAndDone) {
  Ui ui(20, 3);
  auto in = std::make_shared<InputField>();
  in->set_border(true);
  in->set_label(" > ");
  in->set_accept([](std::string_view, char32_t r) { return r >= 32; });
  std::vector<Key> done;
  in->set_done([&](Key k) { done.push_back(k); });
  ui.app->set_root(in);
  ui.app->set_focus(in.get());
  ui.start();
  // The character 7 is refused by the accept function. After "héy" the cursor stands behind the
  // "y"; Left moves it before the "y", and Backspace then removes the "é", leaving the cursor
  // after "h".
  ui.keys({{Key::Rune, U'h'}, {Key::Rune, 7}, {Key::Rune, U'é'}, {Key::Rune, U'y'}, {Key::Left}, {Key::Backspace}});
  EXPECT_EQ(in->text(), "hy");
  EXPECT_EQ(ui.screen->row(1), "│ > hy             │");
  // One border column, three for the label and one for the "h" put the cursor in column 5.
  EXPECT_EQ(ui.screen->cursor(), (std::pair{5, 1}));
  ui.on_ui([&] { in->set_mask(U'*'); });
  EXPECT_EQ(ui.screen->row(1), "│ > **             │");
  EXPECT_EQ(in->text(), "hy") << "masking changes only what is shown";
  ui.keys({{Key::Enter}, {Key::Esc}, {Key::Tab}});
  EXPECT_EQ(done, (std::vector<Key>{Key::Enter, Key::Esc, Key::Tab}));
  // Ctrl-U removes what lies before the cursor, not the whole text. The cursor is still between
  // the two letters, so "y" stays.
  ui.keys({{Key::Ctrl, U'u'}});
  EXPECT_EQ(in->text(), "y");
}

TEST(InputField, APasteIsOneEditAndItsLineFeedsAreNeverEnter) {
  struct Case {
    bool keep;
    std::string paste, text, row;
  };
  // The paste lands between "<" and ">", which makes its ends visible. Without keeping line feeds
  // the inner one becomes a blank and the two at the end are dropped; with keeping, both stay. The
  // tab becomes a blank even when line feeds are kept.
  const std::vector<Case> cases = {
      {true, "one\n!two\n", "<one\n!two\n>", "│ > <one⏎!two⏎>    │"},
      {false, "one\n!two\n\n", "<one !two>", "│ > <one !two>     │"},
      {true, "tab\there", "<tab here>", "│ > <tab here>     │"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paste);
    Ui ui(20, 3);
    auto in = std::make_shared<InputField>();
    in->set_border(true);
    in->set_label(" > ");
    in->set_accept([](std::string_view, char32_t r) { return r >= 32; });
    in->set_keep_pasted_line_feeds(c.keep);
    std::vector<Key> done;
    std::vector<std::string> changes;
    in->set_done([&](Key k) { done.push_back(k); });
    in->set_changed([&](const std::string& t) { changes.push_back(t); });
    ui.app->set_root(in);
    ui.app->set_focus(in.get());
    ui.start();
    ui.keys({{Key::Rune, U'<'}, {Key::Rune, U'>'}, {Key::Left}});
    // Drops the two changes made by typing the brackets, so the count of one below is the paste
    // alone, however many characters it holds.
    changes.clear();
    ui.screen->push_paste(c.paste);
    ui.sync();
    while (ui.screen->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop may have taken the paste from the queue without having finished with it; this
    // second wait ends after it was applied and drawn.
    ui.sync();
    EXPECT_EQ(in->text(), c.text);
    EXPECT_EQ(changes.size(), 1u) << "one edit";
    EXPECT_TRUE(done.empty()) << "a pasted line feed is no Enter";
    EXPECT_EQ(ui.screen->row(1), c.row);
  }
}

// Whether the text begins with pasted text follows every edit: a paste is
// text, whatever its first character; typing before it makes it typed.
TEST(InputField, TellsWhetherTheTextBeginsWithAPaste) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::string text;
    bool pasted;
  };
  auto paste = [](std::string t) { return KeyEvent{Key::Paste, 0, false, std::move(t)}; };
  // The answer follows the first character that is not a blank or line feed, not the last action.
  // In " !ls" the typed blank is skipped and the pasted "!" decides. In "x/y" the typed "x"
  // decides, and once it is deleted the pasted "/" comes first and the answer flips.
  const Case cases[] = {
      {"typed", {{Key::Rune, U'/'}, {Key::Rune, U'q'}}, "/q", false},
      {"pasted", {paste("/quit")}, "/quit", true},
      {"blanks typed before a paste", {{Key::Rune, U' '}, paste("!ls")}, " !ls", true},
      {"typed before a paste", {{Key::Rune, U'x'}, paste("/y")}, "x/y", false},
      {"typed in front of a paste", {paste("/y"), {Key::Home}, {Key::Rune, U'/'}}, "//y", false},
      {"typed character erased", {{Key::Rune, U'x'}, paste("/y"), {Key::Home}, {Key::Delete}}, "/y", true},
      {"paste cleared, then typed", {paste("/y"), {Key::Ctrl, U'u'}, {Key::Rune, U'/'}}, "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ui ui(20, 1);
    auto in = std::make_shared<InputField>();
    ui.app->set_root(in);
    ui.app->set_focus(in.get());
    ui.start();
    for (const auto& k : c.keys) ui.keys({k});
    EXPECT_EQ(in->text(), c.text);
    EXPECT_EQ(in->begins_with_paste(), c.pasted);
  }
}

// Text typed into a field is drawn by clusters too, the cursor after the
// cluster.
TEST(InputField, DrawsMarksWithTheirBase) {
  Ui ui(12, 1);
  auto in = std::make_shared<InputField>();
  ui.app->set_root(in);
  ui.app->set_focus(in.get());
  ui.start();
  ui.on_ui([&] { in->set_text("e\u0301x"); });
  EXPECT_EQ(ui.screen->cell(0, 0).rest, U"\u0301");
  EXPECT_EQ(ui.screen->cell(1, 0).rune, U'x');
  // The text has three characters but two columns, as the accent shares the cell of the "e".
  // set_text leaves the cursor at the end, and that is column 2, not 3.
  EXPECT_EQ(ui.screen->cursor(), (std::pair{2, 0}));
}

TEST(InputField, AutocompleteReportsHowAnEntryWasChosen) {
  Ui ui(30, 8);
  auto in = std::make_shared<InputField>();
  in->set_autocomplete([](const std::string& t) {
    std::vector<std::string> out;
    if (!t.empty() && t[0] == '/') {
      for (const char* c : {"/new", "/next", "/quit"}) {
        // rfind with position 0 tests for a prefix, so "/n" offers "/new" and "/next" but not
        // "/quit".
        if (std::string(c).rfind(t, 0) == 0) out.push_back(c);
      }
    }
    return out;
  });
  std::vector<std::string> chosen;
  // Captured by reference: the test changes it later to switch the same callback from letting the
  // entry replace the text to having dealt with the choice itself.
  bool handle = false;
  in->set_autocompleted([&](const std::string& e, int i, Completion how) {
    // Indexed by the enum's value, so the names must stay in the order of Completion's entries.
    const char* names[] = {"navigate", "tab", "enter"};
    chosen.push_back(e + ":" + std::to_string(i) + ":" + names[static_cast<int>(how)]);
    return handle;
  });
  std::vector<Key> done;
  in->set_done([&](Key k) { done.push_back(k); });
  ui.app->set_root(in);
  ui.app->set_focus(in.get());
  ui.start();
  ui.keys({{Key::Rune, U'/'}, {Key::Rune, U'n'}});
  EXPECT_EQ(in->entries(), (std::vector<std::string>{"/new", "/next"}));
  EXPECT_EQ(ui.screen->row(1).substr(0, 6), " /new ");
  // The list opens with no entry chosen, so the first Down reaches index 0 and the second index 1,
  // each reported as navigation. Enter then takes index 1, and since the callback returns false
  // the entry replaces the text.
  ui.keys({{Key::Down}, {Key::Down}, {Key::Enter}});
  EXPECT_EQ(chosen, (std::vector<std::string>{"/new:0:navigate", "/next:1:navigate", "/next:1:enter"}));
  EXPECT_EQ(in->text(), "/next");
  EXPECT_FALSE(in->completing());
  EXPECT_TRUE(done.empty()) << "Enter on an entry does not end the input";

  chosen.clear();
  handle = true;
  // Two Backspaces turn "/next" into "/ne", which opens the list again with both entries. Tab
  // without any navigation takes the first one, so it reports index 0.
  ui.keys({{Key::Backspace}, {Key::Backspace}, {Key::Tab}});
  EXPECT_EQ(chosen, (std::vector<std::string>{"/new:0:tab"}));
  EXPECT_EQ(in->text(), "/ne") << "a callback that handles the choice keeps the text";
  // Backspace leaves "/n" and a new list. Esc is used up by closing it, so the first key that the
  // done handler sees is the Enter after it.
  ui.keys({{Key::Backspace}, {Key::Esc}, {Key::Enter}});
  EXPECT_FALSE(in->completing());
  EXPECT_EQ(done, (std::vector<Key>{Key::Enter})) << "Esc only closed the list";
}

TEST(InputField, CompletionListStaysInsideItsArea) {
  // A bordered pane above a bordered input, as in the chat column: the list
  // opens above the input, inside the pane's borders, and never over them.
  struct Case {
    const char* name;
    int entries;
    int want_rows;
  };
  // The input takes 3 of the 9 rows and the pane the other 6, of which 4 lie inside its border.
  // Three entries therefore show whole, while nine are limited to four rows.
  const Case cases[] = {{"few entries", 3, 3}, {"more entries than the pane has rows", 9, 4}};
  for (const auto& c : cases) {
    Ui ui(20, 9);
    auto pane = std::make_shared<TextView>();
    pane->set_border(true);
    auto in = std::make_shared<InputField>();
    in->set_border(true);
    const int count = c.entries;
    in->set_autocomplete([count](const std::string& t) {
      std::vector<std::string> out;
      for (int i = 0; i < count && !t.empty(); i++) out.push_back("entry-number-" + std::to_string(i));
      return out;
    });
    // The area is given as a function, so it is worked out from the pane's rectangle when asked
    // for, after the column has been laid out, and not now, when the pane has no size yet.
    in->set_completion_area([pane] { return pane->inner(); });
    auto col = std::make_shared<Flex>(Flex::Dir::Column);
    col->add_item(pane, 0, 1, false);
    col->add_item(in, 3, 0, true);
    ui.app->set_root(col);
    ui.app->set_focus(in.get());
    ui.start();
    ui.keys({{Key::Rune, U'x'}});
    ASSERT_TRUE(in->completing()) << c.name;
    // Rows 0 and 5 are the pane's borders, 6 and 8 the input's.
    const std::string text = ui.screen->text();
    for (int row : {0, 5, 6, 8}) {
      EXPECT_EQ(ui.screen->row(row).find("entry"), std::string::npos) << c.name << ": row " << row << "\n" << text;
    }
    int rows = 0;
    for (int row = 1; row <= 4; row++) {
      std::string r = ui.screen->row(row);
      if (r.find("entry-number") != std::string::npos) rows++;
      // rfind at position 0 means the row starts with the border; the search from byte 1 below
      // skips that one and finds the right border.
      EXPECT_EQ(r.rfind("│", 0), 0u) << c.name << ": the left border stays\n" << text;
      EXPECT_NE(r.find("│", 1), std::string::npos) << c.name << ": the right border stays\n" << text;
    }
    EXPECT_EQ(rows, c.want_rows) << c.name << "\n" << text;
  }
}

TEST(Form, FieldsBeyondTheBoxScrollAndTheButtonsStayInside) {
  // Ten boxes in a box of twelve rows: the border, the buttons on the last
  // inner row, and the focused box always shown between them.
  Ui ui(30, 12);
  auto form = std::make_shared<Form>();
  form->set_border(true);
  std::vector<std::shared_ptr<Checkbox>> boxes;
  // The box has ten inner rows and the buttons take the last, so ten check boxes cannot show
  // together and at least one is scrolled out.
  for (int i = 0; i < 10; i++) boxes.push_back(form->add_checkbox("agent-" + std::to_string(i), false));
  form->add_button("Save", [] {});
  form->add_button("Cancel", [] {});
  ui.app->set_root(form);
  ui.app->set_focus(form.get());
  ui.start();
  auto check = [&](const std::string& when, const std::string& focused) {
    std::string text = ui.screen->text();
    EXPECT_EQ(ui.screen->row(0).rfind("┌", 0), 0u) << when << "\n" << text;
    EXPECT_EQ(ui.screen->row(11).rfind("└", 0), 0u) << when << ": nothing over the bottom border\n" << text;
    EXPECT_NE(ui.screen->row(10).find("Save"), std::string::npos) << when << "\n" << text;
    EXPECT_NE(ui.screen->row(10).find("Cancel"), std::string::npos) << when << "\n" << text;
    EXPECT_NE(text.find(focused), std::string::npos) << when << "\n" << text;
    for (int y = 1; y < 11; y++)
      EXPECT_EQ(ui.screen->row(y).rfind("│", 0), 0u) << when << ": row " << y << "\n" << text;
  };
  check("at the start", "agent-0");
  // The focus starts on the first box, so nine Tabs reach the tenth, and the fields must have
  // scrolled to keep it in view.
  for (int i = 0; i < 9; i++) ui.keys({{Key::Tab}});
  EXPECT_EQ(ui.app->focus(), boxes[9].get());
  check("on the last box", "agent-9");
  EXPECT_EQ(ui.screen->text().find("agent-0 "), std::string::npos) << "scrolled out\n" << ui.screen->text();
  ui.keys({{Key::Rune, U' '}});
  EXPECT_TRUE(boxes[9]->checked()) << "the keys reach the box shown";
  // The steps are Save, Cancel and then round to the first box, which also has to scroll the
  // fields back to their start.
  ui.keys({{Key::Tab}, {Key::Tab}, {Key::Tab}});
  EXPECT_EQ(ui.app->focus(), boxes[0].get()) << "past the buttons back to the first box";
  check("back at the first box", "agent-0");
}

TEST(Form, AButtonPastTheBoxIsNeitherShownNorChosen) {
  Ui ui(24, 6);
  auto form = std::make_shared<Form>();
  form->set_border(true);
  auto name = form->add_input("Name", "");
  int saved = 0, imported = 0;
  auto save = form->add_button("Save", [&] { saved++; });
  auto import = form->add_button("Import everything", [&] { imported++; });
  ui.app->set_root(form);
  ui.app->set_focus(form.get());
  ui.start();
  EXPECT_NE(ui.screen->text().find("Save"), std::string::npos) << ui.screen->text();
  // Inside the border there are 22 columns, too few for the 17 of this label beside the Save
  // button.
  EXPECT_EQ(ui.screen->text().find("Import"), std::string::npos) << ui.screen->text();
  std::set<Widget*> reached;
  for (int i = 0; i < 6; i++) {
    ui.keys({{Key::Tab}});
    reached.insert(ui.app->focus());
  }
  ui.keys({{Key::Backtab}, {Key::Backtab}});
  reached.insert(ui.app->focus());
  // The set is compared for equality: going round forwards and backwards must reach both usable
  // items and nothing else, so the button without room is skipped in each direction.
  EXPECT_EQ(reached, (std::set<Widget*>{name.get(), save.get()}));
  // Wide enough again: the button shows and is reached.
  ui.screen->resize(60, 6);
  while (ui.screen->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ui.sync();
  EXPECT_NE(ui.screen->text().find("Import everything"), std::string::npos) << ui.screen->text();
  // Indices count the fields first and then the buttons: 0 is the input, 1 Save and 2 the import
  // button. Focusing it works now because the wider frame drawn just before has shown it.
  ui.on_ui([&] { form->set_focus_index(2, *ui.app); });
  ui.keys({{Key::Enter}});
  EXPECT_EQ(imported, 1);
  EXPECT_EQ(saved, 0);
}

// A question longer than its rows opens at its start.
TEST(Form, TextFieldsOpenAtTheirStart) {
  Ui ui(30, 8);
  auto form = std::make_shared<Form>();
  // Four lines in two rows. A text view by itself follows its end and would open on "third" and
  // "fourth", so the form has to place it at the start.
  form->add_text("Q", "first line\nsecond\nthird\nfourth", 2);
  form->add_input("Answer", "");
  form->add_button("OK", [] {});
  ui.app->set_root(form);
  ui.start();
  ui.on_ui([&] { form->set_focus_index(1, *ui.app); });
  EXPECT_NE(ui.screen->text().find("first line"), std::string::npos) << ui.screen->text();
  EXPECT_EQ(ui.screen->text().find("fourth"), std::string::npos) << ui.screen->text();
}

TEST(Form, TabOrderAndCancel) {
  Ui ui(40, 10);
  auto form = std::make_shared<Form>();
  auto name = form->add_input("Name", "");
  auto key = form->add_input("Key", "");
  key->set_mask(U'*');
  auto on = form->add_checkbox("Enabled", false);
  form->add_text("Note", "read only");
  int saved = 0, cancelled = 0;
  auto save = form->add_button("Save", [&] { saved++; });
  auto cancel = form->add_button("Cancel", [&] { cancelled++; });
  form->set_cancel([&] { cancelled += 10; });
  ui.app->set_root(form);
  ui.app->set_focus(form.get());
  ui.start();
  EXPECT_EQ(ui.app->focus(), name.get());
  ui.keys({{Key::Rune, U'a'}, {Key::Tab}, {Key::Rune, U's'}, {Key::Rune, U'k'}});
  EXPECT_EQ(name->text(), "a");
  EXPECT_EQ(key->text(), "sk");
  // Labels are padded to the longest one, "Enabled" with 7 columns, plus one blank, so the masked
  // text starts in column 8.
  EXPECT_NE(ui.screen->text().find("Key     **"), std::string::npos) << ui.screen->text();
  // Enter on an input moves on as Tab does, here to the check box, which the blank then ticks.
  ui.keys({{Key::Enter}, {Key::Rune, U' '}});
  EXPECT_TRUE(on->checked());
  std::vector<Widget*> order;
  // From the check box the stops are the note, Save, Cancel, Name and Key: the read-only text
  // takes a stop too, which is why Save is at index 1. The three Backtabs afterwards lead from Key
  // back to Save.
  for (int i = 0; i < 5; i++) {
    ui.keys({{Key::Tab}});
    order.push_back(ui.app->focus());
  }
  EXPECT_EQ(order[1], save.get());
  EXPECT_EQ(order[2], cancel.get());
  EXPECT_EQ(order[3], name.get()) << "Tab wraps around";
  ui.keys({{Key::Backtab}, {Key::Backtab}, {Key::Backtab}, {Key::Enter}});
  EXPECT_EQ(ui.app->focus(), save.get());
  EXPECT_EQ(saved, 1);
  ui.keys({{Key::Esc}});
  // The cancel function adds 10 and the Cancel button 1, so exactly 10 shows that Esc ran the
  // function once and did not press the button.
  EXPECT_EQ(cancelled, 10);
}

TEST(TextArea, APasteGoesInAtTheCursorAsLines) {
  Ui ui(20, 6);
  auto area = std::make_shared<TextArea>();
  int changes = 0;
  area->set_text("ab");
  // Set after the initial text, so the single change counted below can only come from the paste,
  // which is one edit despite its three lines.
  area->set_changed([&] { changes++; });
  ui.app->set_root(area);
  ui.app->set_focus(area.get());
  ui.start();
  ui.keys({{Key::Right}, {Key::Paste, 0, false, "1\n2\n3"}});
  EXPECT_EQ(area->text(), "a1\n2\n3b");
  // The pasted text splits "ab" at the cursor: its first line joins the "a", its last one takes
  // the "b", and the cursor ends behind the pasted "3" in row 2, column 1.
  EXPECT_EQ(area->cursor(), (std::pair{2, 1}));
  EXPECT_EQ(changes, 1);
}

TEST(TextArea, EditsAcrossLines) {
  Ui ui(20, 4);
  auto ta = std::make_shared<TextArea>();
  ta->set_text("ab\ncd");
  ui.app->set_root(ta);
  ui.app->set_focus(ta.get());
  ui.start();
  // Enter at the end of "ab" opens an empty line that receives the "x". From the start of "cd" the
  // first Backspace joins that line to the "x", giving "xcd", and the second deletes the "x", so
  // the text is back where it began.
  ui.keys({{Key::End}, {Key::Enter}, {Key::Rune, U'x'}, {Key::Down}, {Key::Home}, {Key::Backspace}, {Key::Backspace}});
  EXPECT_EQ(ta->text(), "ab\ncd");
  ui.keys({{Key::Delete}, {Key::Rune, U'日'}});
  EXPECT_EQ(ta->text(), "ab\n日d");
  EXPECT_EQ(ui.screen->text(), "ab\n日d\n\n");
}

TEST(App, QueuedUpdatesFromThreadsKeepEachThreadsOrder) {
  // 48 lines are written, so a height of 60 keeps them on screen together and each thread can find
  // its own line there whatever the others added.
  Ui ui(40, 60);
  auto tv = std::make_shared<TextView>();
  ui.app->set_root(tv);
  ui.start();
  constexpr int kThreads = 4, kLines = 12;
  {
    // The scope ends by joining the threads, as jthread does on destruction, so the text is read
    // below only after the last write.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; i++) {
          std::string line = fmt::format("t{} {}\n", t, i);
          int before = ui.screen->shows();
          // Capturing `line` by reference is allowed because update_draw does not return before
          // the function has run.
          EXPECT_TRUE(ui.app->update_draw([&] { tv->write(line); }));
          // Returned only after a frame showing the line was drawn.
          EXPECT_GT(ui.screen->shows(), before);
          EXPECT_NE(ui.screen->text().find(line.substr(0, line.size() - 1)), std::string::npos);
        }
      });
    }
  }
  auto lines = str::split(tv->text(), "\n");
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    // A line reads "t2 5": the digit after the "t" is the thread and the number starts at offset
    // 3. Each thread's numbers must come as 0, 1, 2 and so on, while lines of different threads
    // may mix freely.
    int t = l[1] - '0';
    EXPECT_EQ(std::stoi(l.substr(3)), next[static_cast<size_t>(t)]++) << l;
    total++;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(App, StopReleasesWaitersAndLaterUpdatesReturnAtOnce) {
  Ui ui(10, 2);
  auto tv = std::make_shared<TextView>();
  ui.app->set_root(tv);
  // Queued before the loop runs: waits until the loop stops.
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { return ui.app->update_draw([&] { ran = true; }); });
  // The other thread may get into update_draw before or after this call. Either way the result
  // must be false without the function having run, so the test does not depend on the timing.
  ui.app->stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(ui.app->update_draw([&] { ran = true; }));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(ui.app->run().ok()) << "a stopped application does not start";
  EXPECT_FALSE(ui.screen->initialised());
}

TEST(App, CaptureSeesKeysFirstAndUpdatesFromTheUiThreadRunInline) {
  Ui ui(20, 3);
  auto in = std::make_shared<InputField>();
  ui.app->set_root(in);
  ui.app->set_focus(in.get());
  std::vector<std::string> seen;
  // The three results of a capture in one function: Ctrl-C is consumed, "x" is replaced by "y",
  // and other keys pass unchanged. The field therefore receives "ya" from the keys x and a.
  ui.app->set_input_capture([&](const KeyEvent& k) -> std::optional<KeyEvent> {
    if (k.is_ctrl('c')) {
      seen.push_back("quit");
      ui.app->stop();
      return std::nullopt;
    }
    if (k.key == Key::Rune && k.rune == U'x') {
      // An update from the UI thread itself must not wait on its own queue.
      EXPECT_TRUE(ui.app->update_draw([&] { seen.push_back("inline"); }));
      return KeyEvent{Key::Rune, U'y'};
    }
    return k;
  });
  int width_seen = 0;
  ui.app->set_before_draw([&](int w, int) {
    width_seen = w;
    return false;
  });
  ui.start();
  ui.keys({{Key::Rune, U'x'}, {Key::Rune, U'a'}});
  EXPECT_EQ(in->text(), "ya");
  EXPECT_EQ(width_seen, 20);
  // Pushed directly, not through keys(): that one ends with an update that must succeed, and after
  // the stop updates are refused.
  ui.screen->push_key({Key::Ctrl, U'c'});
  // Waits for the loop to leave by itself. The thread is then no longer joinable, so the
  // destructor's stop() skips its join.
  ui.loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"inline", "quit"}));
  EXPECT_FALSE(ui.screen->initialised()) << "the screen was handed back";
}

TEST(App, AScreenThatCannotStartEndsTheLoop) {
  class NoTerminal : public MemoryScreen {
   public:
    NoTerminal() : MemoryScreen(10, 2) {}
    // Only init differs from the ordinary memory screen, so the failure arises exactly where run()
    // takes over the terminal.
    Status init() override { return Error("terminal: no terminal"); }
  };
  App app(std::make_unique<NoTerminal>());
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { return app.update_draw([&] { ran = true; }); });
  // Runs on the test thread, as the loop is expected to return at once with the screen's own
  // error. The update waiting on the other thread must then come back with false instead of
  // hanging.
  Status s = app.run();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "terminal: no terminal");
  EXPECT_FALSE(waiter.get()) << "a waiting update is released";
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(app.stopped());
}

TEST(App, SuspendHandsTheTerminalOver) {
  Ui ui(10, 2);
  auto tv = std::make_shared<TextView>();
  ui.app->set_root(tv);
  ui.start();
  bool ran = false;
  // Suspending is done on the UI thread, and the handed-over function has run by the time on_ui
  // returns, so `ran` can be read without further waiting.
  ui.on_ui([&] { ui.app->suspend([&] { ran = true; }); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ui.screen->suspends(), 1);
}

TEST(AsciiFallback, LinesArrowsAndMarksHaveAsciiStandIns) {
  // Every box-drawing character and arrow, and the marks the interface
  // draws, show as a printable ASCII character of their own kind.
  std::vector<char32_t> runes;
  for (char32_t r = 0x2500; r <= 0x257f; r++) runes.push_back(r);
  for (char32_t r = 0x2190; r <= 0x21ff; r++) runes.push_back(r);
  for (char32_t r : std::u32string(U"✓✗…—·•▸◎★⚙✉⏰⏎")) runes.push_back(r);
  for (char32_t r : runes) {
    char32_t a = ascii_fallback(r);
    EXPECT_TRUE(a > 32 && a < 127 && a != U'?') << std::hex << static_cast<uint32_t>(r);
  }
  struct Case {
    char32_t in, out;
  };
  for (const Case& c : std::vector<Case>{{U'─', U'-'},
                                         {U'│', U'|'},
                                         {U'┌', U'+'},
                                         {U'┘', U'+'},
                                         {U'═', U'-'},
                                         {U'║', U'|'},
                                         {U'→', U'>'},
                                         {U'←', U'<'},
                                         {U'✓', U'+'},
                                         {U'✗', U'x'},
                                         {U'a', U'a'},
                                         {U'日', U'?'}}) {
    EXPECT_EQ(ascii_fallback(c.in), c.out) << std::hex << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace ruvak::term
