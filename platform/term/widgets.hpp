// The widgets: boxes with borders and titles, text views with colour tags,
// lists, flex rows and columns, named pages, input fields with completion,
// check boxes, buttons, forms, modal dialogs and a text area.
//
// Widgets are changed on the UI thread (or before the loop starts), except
// TextView::write and the TextView readers, which take the view's own lock.
// Keys go first to the application's capture, then to the focused widget's
// capture and handler, then up its chain of containers until one consumes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/term/markup.hpp"
#include "platform/term/screen.hpp"
#include "platform/term/text_buffer.hpp"

namespace ruvak::term {

class App;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

enum class Align { Left, Center, Right };

// Draws onto the backend, clipped to the screen. Overlays (drop-downs) are
// drawn after everything else.
class Canvas {
 public:
  explicit Canvas(Backend& b) : b_(b), w_(b.width()), h_(b.height()) {}
  int width() const { return w_; }
  int height() const { return h_; }
  void set(int x, int y, char32_t r, const Style& st);
  void fill(const Rect& r, const Style& st);
  // Draws styled characters from column x, at most `max` columns; returns the
  // columns used. A wide character that does not fit is left out.
  int put(int x, int y, int max, const std::vector<StyledRune>& runes);
  // Draws one line of markup text; returns the columns used. With
  // `ellipsis` a line that does not fit is shortened at a word, "…" at its
  // end (hints and titles); otherwise it is cut at `max`.
  int print(int x, int y, int max, std::string_view markup, const Style& base, Align align = Align::Left,
            bool ellipsis = false);
  void cursor_at(int x, int y) { cursor_ = std::pair{x, y}; }
  const std::optional<std::pair<int, int>>& cursor() const { return cursor_; }
  void overlay(std::function<void(Canvas&)> fn) { overlays_.push_back(std::move(fn)); }
  void run_overlays();

 private:
  Backend& b_;
  int w_, h_;
  std::optional<std::pair<int, int>> cursor_;
  std::vector<std::function<void(Canvas&)>> overlays_;
};

// Returns the key to pass on, or none when it was consumed.
using KeyCapture = std::function<std::optional<KeyEvent>(const KeyEvent&)>;

class Widget {
 public:
  virtual ~Widget() = default;
  virtual void draw(Canvas& c) = 0;
  // True when the key was consumed.
  virtual bool on_key(const KeyEvent& k, App& app) { return false; }
  // The widget that gets the focus when this one is focused.
  virtual Widget* focus_target() { return this; }
  virtual void set_rect(const Rect& r) { rect_ = r; }

  const Rect& rect() const { return rect_; }
  Widget* parent() const { return parent_; }
  void set_parent(Widget* p) { parent_ = p; }
  bool has_focus() const { return focused_; }
  void set_focused(bool f) { focused_ = f; }
  void set_input_capture(KeyCapture fn) { capture_ = std::move(fn); }
  const KeyCapture& input_capture() const { return capture_; }

 private:
  Rect rect_;
  Widget* parent_ = nullptr;
  bool focused_ = false;
  KeyCapture capture_;
};

using WidgetPtr = std::shared_ptr<Widget>;

// A widget with an optional border and title.
class Box : public Widget {
 public:
  void set_border(bool on) { border_ = on; }
  void set_title(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }
  void set_title_align(Align a) { title_align_ = a; }
  void set_border_color(Color c) { border_style_.fg = c; }
  Color border_color() const { return border_style_.fg; }
  void set_background(Color c) { background_ = c; }
  // The area inside the border.
  Rect inner() const;

 protected:
  // Fills the background and draws the border and title; returns inner().
  Rect draw_box(Canvas& c);
  Color background_;

 private:
  bool border_ = false;
  std::string title_;
  Align title_align_ = Align::Center;
  Style border_style_;
};

// Text with colour tags. write() may be called from any thread; the changed
// callback then runs on the view's own notifier thread (several writes in
// quick succession may share one call).
class TextView : public Box {
 public:
  TextView();
  ~TextView() override;

  void write(std::string_view text);
  void set_text(std::string_view text);
  void clear();
  std::string text() const;
  // The text as shown, tags removed.
  std::string plain_text() const;

  void set_markup(bool on);
  // Long lines wrap (the default); with wrapping off a line that does not
  // fit is shortened at a word, "…" at its end.
  void set_wrap(bool on);
  void set_word_wrap(bool on);
  void set_scrollable(bool on);
  void set_changed(std::function<void()> fn);
  void set_text_color(Color c);
  void set_align(Align a);
  void scroll_to_end();
  void scroll_to_beginning();
  // The first shown line after layout.
  int scroll_offset() const;
  // Columns inside the border at the last layout (0 before the first draw).
  int inner_width() const { return inner_width_.load(); }
  // Lines after wrapping at `width`.
  std::vector<std::vector<StyledRune>> layout(int width) const;
  // Bytes the view holds for its text: the text once, and its layout at the
  // last drawn width (a few bytes per 64 rows).
  size_t held_bytes() const;

  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  // A laid-out row: where its first character is read from and how many
  // characters it holds.
  struct Row {
    MarkupPos start;
    uint32_t runes = 0;
  };
  // Where a row begins; the rows after it are laid out from there alone.
  struct RowStart {
    MarkupPos pos;
    bool line_start = true;  // false: the row follows a break inside its line
  };
  // The layout at one width, kept small: the number of rows, where every
  // kRowsPerMark-th row begins (rows on screen are laid out again from the
  // mark before them), and where the last row and the last line that has
  // rows begin (text written later is laid out from one of them).
  struct Laid {
    size_t rows = 0;
    std::vector<RowStart> marks;
    size_t last_row = 0, line_row = 0;
    RowStart last_start, line_start;
    // Where a tag-like run that later text may close began in the text laid
    // out (npos: none).
    size_t open_tag = std::string::npos;
  };
  static constexpr size_t kRowsPerMark = 64;

  void notify();
  void start_notifier();
  Style base_style() const;
  // Lays out the text at `width`: all of it, or what was written since the
  // last layout (from the start of the last row, or of the last line when
  // the text ends inside a tag or a character that later text may finish).
  void lay_out(int width, bool all);
  // Lays out rows from `from`, numbered from `index`: `emit(index, row,
  // start)` for each until it returns false or the text ends.
  template <class Emit>
  void scan(int width, const RowStart& from, size_t index, Emit&& emit) const;
  // A row's characters as drawn (a line that is not wrapped shortened to
  // `width`).
  std::vector<StyledRune> read_row(const Row& row, int width) const;

  mutable std::mutex mu_;
  TextBuffer buf_;
  // Where a tag-like run that later text may close begins (npos: none).
  size_t open_tag_ = std::string::npos;
  bool markup_ = true, wrap_ = true, word_wrap_ = false, scrollable_ = true;
  bool track_end_ = true;
  int offset_ = 0;
  int last_height_ = 0;
  Style text_style_;
  Align align_ = Align::Left;
  std::atomic<int> inner_width_{0};
  // Bumped when the text is replaced or a setting that changes its layout
  // changes; writes only add to the text.
  uint64_t version_ = 0, laid_version_ = static_cast<uint64_t>(-1);
  int laid_width_ = -1;
  Color laid_background_;
  size_t laid_size_ = 0;  // bytes of the text laid out
  Laid laid_;

  std::function<void()> changed_;
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  bool notify_pending_ = false, notify_stop_ = false;
  std::jthread notifier_;
};

class List : public Box {
 public:
  struct Item {
    std::string main;
    std::string secondary;
  };

  void add_item(std::string main, std::string secondary = {});
  void clear();
  int count() const { return static_cast<int>(items_.size()); }
  const Item& item(int i) const { return items_[static_cast<size_t>(i)]; }
  // -1 when the list is empty.
  int current() const { return items_.empty() ? -1 : current_; }
  void set_current(int i);
  void show_secondary(bool on) { show_secondary_ = on; }
  void highlight_full_line(bool on) { full_line_ = on; }
  void set_selected_style(Color fg, Color bg) { selected_ = Style{fg, bg, 0}; }
  void set_main_color(Color c) { main_.fg = c; }
  // Enter on an item.
  void set_selected_func(std::function<void(int, const Item&)> fn) { selected_fn_ = std::move(fn); }
  void set_changed_func(std::function<void(int, const Item&)> fn) { changed_fn_ = std::move(fn); }

  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  std::vector<Item> items_;
  int current_ = 0, offset_ = 0;
  bool show_secondary_ = true, full_line_ = false;
  Style selected_{Color::palette(0), Color::palette(15), 0};
  Style main_;
  std::function<void(int, const Item&)> selected_fn_, changed_fn_;
};

// Items side by side (Row) or stacked (Column). An item has a fixed size, or
// a share of what the fixed items leave; a null widget is empty space.
class Flex : public Widget {
 public:
  enum class Dir { Row, Column };
  explicit Flex(Dir d = Dir::Column) : dir_(d) {}

  void add_item(WidgetPtr w, int fixed, int proportion, bool focus);
  void remove_item(const Widget* w);
  void clear() { items_.clear(); }
  int count() const { return static_cast<int>(items_.size()); }
  bool contains(const Widget* w) const;

  void set_rect(const Rect& r) override;
  void draw(Canvas& c) override;
  Widget* focus_target() override;

 private:
  struct Item {
    WidgetPtr w;
    int fixed, proportion;
    bool focus;
  };
  Dir dir_;
  std::vector<Item> items_;
};

// Named pages, drawn in the order they were added; later pages lie above.
class Pages : public Widget {
 public:
  // `resize`: the page fills the screen; otherwise it keeps its own size
  // (a Modal centres itself).
  void add_page(std::string name, WidgetPtr w, bool resize, bool visible);
  void remove_page(std::string_view name);
  bool has_page(std::string_view name) const;
  void show_page(std::string_view name);
  void hide_page(std::string_view name);
  // The name of the top-most visible page; "" when none is shown.
  std::string front_page() const;
  WidgetPtr page(std::string_view name) const;

  void set_rect(const Rect& r) override;
  void draw(Canvas& c) override;
  Widget* focus_target() override;

 private:
  struct Page {
    std::string name;
    WidgetPtr w;
    bool resize, visible;
  };
  std::vector<Page> pages_;
};

// How an entry of the completion list was chosen.
enum class Completion { Navigate, Tab, Enter };

class InputField : public Box {
 public:
  void set_label(std::string label) { label_ = std::move(label); }
  void set_text(std::string_view text);
  std::string text() const;
  // True when the text's first character other than blanks and line feeds
  // was pasted, not typed (a paste is text, whatever it begins with).
  bool begins_with_paste() const;
  void set_placeholder(std::string p) { placeholder_ = std::move(p); }
  void set_field_background(Color c) { field_.bg = c; }
  // A typed character is taken only when this accepts the text it would make.
  void set_accept(std::function<bool(std::string_view text, char32_t last)> fn) { accept_ = std::move(fn); }
  // Each character is shown as `mask` (0: shown as typed).
  void set_mask(char32_t mask) { mask_ = mask; }
  // A paste (one edit, whatever it holds) keeps its line feeds in the text,
  // each shown as "⏎"; without this a paste's line feeds become blanks and
  // the ones at its end are dropped.
  void set_keep_pasted_line_feeds(bool on) { keep_line_feeds_ = on; }
  // Enter, Tab, Backtab or Esc ended the input (Esc only without an open
  // completion list). Without a handler those keys go to the container.
  void set_done(std::function<void(Key)> fn) { done_ = std::move(fn); }
  void set_changed(std::function<void(const std::string&)> fn) { changed_ = std::move(fn); }
  // Completion entries for the text; an empty list closes the drop-down.
  void set_autocomplete(std::function<std::vector<std::string>(const std::string&)> fn) {
    autocomplete_ = std::move(fn);
  }
  // An entry was chosen; return true when the callback dealt with it (the
  // list closes), false to have the entry replace the text (Tab, Enter).
  void set_autocompleted(std::function<bool(const std::string& entry, int index, Completion how)> fn) {
    autocompleted_ = std::move(fn);
  }
  // The area the completion list stays inside (the whole screen when not
  // set): below the field when it fits there, else above it.
  void set_completion_area(std::function<Rect()> fn) { completion_area_ = std::move(fn); }
  // Asks for completions now.
  void autocomplete();
  bool completing() const { return !entries_.empty(); }
  const std::vector<std::string>& entries() const { return entries_; }
  int completion_index() const { return entry_; }

  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  void changed();
  void erase(size_t at, size_t n);
  std::string label_, placeholder_;
  std::u32string text_;
  std::vector<bool> from_paste_;  // for each character of text_: it came from a paste
  size_t cursor_ = 0;
  int offset_ = 0;
  char32_t mask_ = 0;
  bool keep_line_feeds_ = false;
  Style field_;
  std::function<bool(std::string_view, char32_t)> accept_;
  std::function<void(Key)> done_;
  std::function<void(const std::string&)> changed_;
  std::function<std::vector<std::string>(const std::string&)> autocomplete_;
  std::function<bool(const std::string&, int, Completion)> autocompleted_;
  std::function<Rect()> completion_area_;
  std::vector<std::string> entries_;
  int entry_ = -1;
};

class Checkbox : public Widget {
 public:
  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }
  void set_checked(bool on) { checked_ = on; }
  bool checked() const { return checked_; }
  void set_changed(std::function<void(bool)> fn) { changed_ = std::move(fn); }
  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  std::string label_;
  bool checked_ = false;
  std::function<void(bool)> changed_;
};

class Button : public Widget {
 public:
  explicit Button(std::string label = {}) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void set_selected(std::function<void()> fn) { selected_ = std::move(fn); }
  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  std::string label_;
  std::function<void()> selected_;
};

// Fields one per row (input fields and check boxes, read-only text views of
// a given height that open at their start), then a row of buttons; fields that do not fit in the box
// scroll to show the focused one, the buttons staying on its last row. A
// button that does not fit in the row is not shown and cannot be focused or
// chosen. Tab,
// Backtab, and Enter on a field move between fields and buttons; Esc calls
// the cancel function.
class Form : public Box {
 public:
  std::shared_ptr<InputField> add_input(std::string label, std::string text, int width = 0);
  std::shared_ptr<Checkbox> add_checkbox(std::string label, bool checked);
  std::shared_ptr<TextView> add_text(std::string label, std::string text, int height = 1);
  std::shared_ptr<Button> add_button(std::string label, std::function<void()> fn);
  void set_cancel(std::function<void()> fn) { cancel_ = std::move(fn); }
  // Index over fields then buttons.
  int focus_index() const { return index_; }
  void set_focus_index(int i, App& app);
  int item_count() const { return static_cast<int>(fields_.size() + buttons_.size()); }
  Widget* item_at(int i) const;

  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;
  Widget* focus_target() override;

 private:
  struct Field {
    std::string label;
    WidgetPtr w;
    int height;
  };
  // Item `i` is a button the last draw could not show inside the box.
  bool hidden_button(int i) const;

  std::vector<Field> fields_;
  std::vector<std::shared_ptr<Button>> buttons_;
  int index_ = 0;
  int scroll_ = 0;  // rows of fields scrolled out above the box
  std::function<void()> cancel_;
};

// A message with buttons, centred on the screen at its own size. The text
// is placed as one block (its lines keep their columns); buttons that do not
// fit on one row wrap onto more rows. A text taller than the screen leaves
// room for every button and shows its head, a line telling how many lines are
// not shown, and its tail; PageDown, PageUp, Home and End scroll through the
// whole of it. A button that does not fit on the screen cannot be focused or
// chosen.
class Modal : public Box {
 public:
  Modal();
  void set_text(std::string text) {
    text_ = std::move(text);
    scroll_ = -1;
  }
  void add_buttons(const std::vector<std::string>& labels);
  // The chosen button's index and label; -1 and "" when left with Esc.
  void set_done(std::function<void(int, const std::string&)> fn) { done_ = std::move(fn); }
  int current_button() const { return current_; }
  // How many buttons the last draw showed (the first ones).
  int shown_buttons() const { return shown_buttons_; }

  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  std::string text_;
  std::vector<std::string> buttons_;
  int current_ = 0;
  // First text line shown; -1: the head and the tail with the hidden middle
  // marked (the view a dialog opens with).
  int scroll_ = -1;
  // From the last draw: text lines, rows for them, buttons shown.
  int text_lines_ = 0, text_rows_ = 0, shown_buttons_ = 0;
  std::function<void(int, const std::string&)> done_;
};

// A multi-line editor.
class TextArea : public Box {
 public:
  TextArea();
  void set_text(std::string_view text);
  std::string text() const;
  void set_changed(std::function<void()> fn) { changed_ = std::move(fn); }
  std::pair<int, int> cursor() const { return {row_, col_}; }

  void draw(Canvas& c) override;
  bool on_key(const KeyEvent& k, App& app) override;

 private:
  std::vector<std::u32string> lines_;
  int row_ = 0, col_ = 0, top_ = 0;
  std::function<void()> changed_;
};

}  // namespace ruvak::term
