/*
 * Builds and drives the settings page of the terminal UI: a two-line tab bar, a stack of pages
 * with one visible per tab, and a status line below. Opening it loads skills and agents into
 * vectors, fills the lists from them, and shows the first tab; moving through a list renders the
 * entry at the same index of its vector. Tab, Backtab and Esc are handled for the view as a whole,
 * while letters and arrows are caught by the captures that build() puts on each list and detail
 * pane. The active tab index ties everything together: 0 is Skills, 1 is Agents, and higher values
 * select a config file tab at index minus 2.
 */
#include <algorithm>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/settings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/sessions/sessions.hpp"
#include "platform/term/markup.hpp"

namespace ruvak::tui {

namespace {

// Fixed columns for the list panes; the detail pane next to each takes the remaining width.
constexpr int kListWidth = 36;
constexpr size_t kLineLimit = 80;
// Forty box-drawing lines.
const std::string& rule() {
  // Allocated on the first call and never freed, so the returned reference stays valid even while
  // other statics are destroyed at exit. The box character takes three bytes in UTF-8, so the
  // string has 120 bytes for its 40 characters.
  static const std::string* r = new std::string([] {
    std::string s;
    for (int i = 0; i < 40; i++) s += "─";
    return s;
  }());
  return *r;
}

// The name serves both as the tab's label and as its page key, so it must differ from the other
// tab names.
struct ConfigTabFile {
  const char* name;
  const char* filename;
  const char* help;
};
// The order here is the tab order. Entry 0 (Models) becomes tab index 2, because build() puts
// Skills and Agents first and set_active_tab() subtracts 2.
constexpr ConfigTabFile kConfigTabs[] = {
    {"Models", "models.json", "Edit providers + models (provider/model/prices)."},
    {"MCP", "mcp_config.json", "MCP server definitions (name, command, args, env)."},
    {"A2A", "a2a_config.json", "Remote A2A peer endpoints + per-call inputs."},
    {"Permissions", "permissions.json",
     "Tool permission rules (Claude Code nomenclature): permissions.{allow, ask, deny} + defaultMode."},
    {"Squads", "agents.json", "Squad composition (leader + members)."},
    {"Remotes", "remote_registries.json", "Remote skill / agent / MCP / A2A registries."},
};

// Markup is on, so square-bracket tags in the text set here are read as styling; ANSI output has
// to go through translate_ansi() first.
std::shared_ptr<term::TextView> make_detail() {
  auto v = std::make_shared<term::TextView>();
  v->set_border(true);
  v->set_title(" Detail ");
  v->set_title_align(term::Align::Left);
  v->set_markup(true);
  v->set_scrollable(true);
  v->set_wrap(true);
  return v;
}

// The letter a key types: a letter held with Ctrl or Alt counts as the letter.
std::optional<char32_t> typed(const term::KeyEvent& k) {
  // Other keys give nullopt, which the callers turn into 0 so that their switch reaches its
  // default. Ctrl+D on the skills list therefore acts like a plain d.
  if (k.key == term::Key::Rune || k.key == term::Key::Ctrl) return k.rune;
  return std::nullopt;
}

}  // namespace

// The limit counts bytes. With a limit of 80, a 100-character ASCII text becomes its first 79
// characters plus the ellipsis, 80 columns in all; a text of exactly 80 is left whole. Limits of 3
// or less cut without an ellipsis.
std::string truncate_line(std::string_view text, size_t limit) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (s.size() <= limit) return s;
  if (limit > 3) return s.substr(0, limit - 1) + "…";
  return s.substr(0, limit);
}

// Never returns an empty vector: no usable entry means nullopt. "a, ,b" gives {a, b}, while "" and
// " , " both give nullopt. Order and duplicates are kept.
std::optional<std::vector<std::string>> parse_csv(std::string_view text) {
  if (str::trim_space(text).empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : str::split(text, ",")) {
    std::string t(str::trim_space(part));
    if (!t.empty()) out.push_back(std::move(t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The callbacks set in build() capture this as a raw pointer, so the view must stay at one address
// and outlive every use of its widgets.
SettingsView::SettingsView(Deps deps) : d_(std::move(deps)) { build(); }

// Both hooks share one slot through the outer shared_ptr, so the view that the first open creates
// is visible to the key hook too. Later opens reuse that view and its Deps. The frame is captured
// by reference and must outlive the hooks.
void SettingsView::install(Frame& frame) {
  auto holder = std::make_shared<std::shared_ptr<SettingsView>>();
  frame.hooks().open_settings = [holder, &frame] {
    if (!*holder) {
      Deps d;
      d.app = &frame.app();
      d.pages = &frame.pages();
      d.return_focus = &frame.input();
      d.markdown = &frame.markdown();
      d.env = frame.config().sessions->env();
      d.ctx = frame.context();
      d.spawn = [&frame](std::function<void()> fn) { frame.spawn(std::move(fn)); };
      *holder = std::make_shared<SettingsView>(std::move(d));
    }
    (*holder)->open();
  };
  frame.hooks().settings_key = [holder](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    // Before the first open there is no view, so the key goes back to the caller untouched.
    if (!*holder) return k;
    return (*holder)->handle_key(k);
  };
}

void SettingsView::build() {
  // These two must stay at positions 0 and 1, since set_active_tab() picks their lists by number.
  tab_names_ = {"Skills", "Agents"};
  for (const auto& t : kConfigTabs) tab_names_.push_back(t.name);

  auto bar = std::make_shared<SettingsTabBar>();
  // The text is chosen by width, so a new width needs a repaint and not just a redraw.
  bar->set_width_changed([this](int w) {
    tabs_width_ = w;
    paint_tabs();
  });
  tabs_ = bar;
  tabs_->set_wrap(false);
  tabs_->set_border(true);
  tabs_->set_title(" Settings (Tab cycles · Esc closes) ");
  tabs_->set_title_align(term::Align::Left);
  tabs_->set_markup(true);
  tabs_->set_align(term::Align::Left);
  tabs_->set_scrollable(false);

  footer_ = std::make_shared<term::TextView>();
  footer_->set_markup(true);
  footer_->set_scrollable(false);
  footer_->set_wrap(false);

  skills_list_ = make_titled_list(" Installed skills ");
  skills_detail_ = make_detail();
  skills_pane_ = std::make_shared<term::Flex>(term::Flex::Dir::Row);
  skills_pane_->add_item(skills_list_, kListWidth, 0, true);
  skills_pane_->add_item(skills_detail_, 0, 1, false);

  agents_list_ = make_titled_list(" Installed agents ");
  agents_detail_ = make_detail();
  agents_pane_ = std::make_shared<term::Flex>(term::Flex::Dir::Row);
  agents_pane_->add_item(agents_list_, kListWidth, 0, true);
  agents_pane_->add_item(agents_detail_, 0, 1, false);

  pages2_ = std::make_shared<term::Pages>();
  pages2_->add_page("Skills", skills_pane_, true, true);
  pages2_->add_page("Agents", agents_pane_, true, false);
  // All tabs are pushed before the next loop passes out references to them. Adding an element
  // beyond the reserved capacity later would move the vector's contents and invalidate any
  // reference still held.
  config_tabs_.reserve(std::size(kConfigTabs));
  for (const auto& t : kConfigTabs) {
    config_tabs_.push_back(ConfigTab{t.name, t.filename, t.help, nullptr, nullptr});
  }
  for (size_t i = 0; i < config_tabs_.size(); i++) {
    pages2_->add_page(config_tabs_[i].name, make_config_tab(config_tabs_[i]), true, false);
  }

  root_ = std::make_shared<term::Flex>(term::Flex::Dir::Column);
  // Four rows: two of text, as painted by paint_tabs(), and two for the border.
  root_->add_item(tabs_, 4, 0, false);
  root_->add_item(pages2_, 0, 1, true);
  root_->add_item(footer_, 1, 0, false);

  // The callback's index is used directly on the data vectors, so list rows and vector entries
  // must stay in the same order.
  skills_list_->set_changed_func([this](int i, const term::List::Item&) { render_skill_detail(i); });
  agents_list_->set_changed_func([this](int i, const term::List::Item&) { render_agent_detail(i); });

  skills_list_->set_input_capture([this](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    if (k.key == term::Key::Enter || k.key == term::Key::Right) {
      d_.app->set_focus(skills_detail_.get());
      return std::nullopt;
    }
    switch (typed(k).value_or(0)) {
      case U'a':
      case U'A': attach_selected_skill_modal(); return std::nullopt;
      case U'd':
      case U'D': delete_selected_skill(); return std::nullopt;
      case U'i':
      case U'I': install_skill_modal(); return std::nullopt;
      default: return k;
    }
  });
  skills_detail_->set_input_capture([this](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    if (k.key == term::Key::Left) {
      d_.app->set_focus(skills_list_.get());
      return std::nullopt;
    }
    return k;
  });
  agents_list_->set_input_capture([this](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    if (k.key == term::Key::Enter || k.key == term::Key::Right) {
      d_.app->set_focus(agents_detail_.get());
      return std::nullopt;
    }
    switch (typed(k).value_or(0)) {
      case U'e':
      case U'E': toggle_agent_enabled(); return std::nullopt;
      case U'I': import_claude_agent_modal(); return std::nullopt;
      case U'i': install_agent_modal(); return std::nullopt;
      default: return k;
    }
  });
  agents_detail_->set_input_capture([this](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    if (k.key == term::Key::Left) {
      d_.app->set_focus(agents_list_.get());
      return std::nullopt;
    }
    // The same letters mean something else here than in the list: e edits the agent's entry and i
    // its instruction text. Upper case is passed on.
    switch (typed(k).value_or(0)) {
      case U'e': edit_agent_entry_form(); return std::nullopt;
      case U'i': edit_instruction_md(); return std::nullopt;
      default: return k;
    }
  });
}

// The vectors are loaded before the refresh calls, which read them. Each open starts again on the
// Skills tab, and focus is set last, once the page has been added.
void SettingsView::open() {
  skills_data_ = load_skills();
  agents_data_ = load_agents();
  refresh_skills();
  refresh_agents();
  for (auto& t : config_tabs_) refresh_config_tab(t);
  active_tab_ = 0;
  paint_tabs();
  for (const auto& n : tab_names_) pages2_->hide_page(n);
  pages2_->show_page("Skills");
  d_.pages->add_page("settings", root_, true, true);
  d_.app->set_focus(skills_list_.get());
}

// Only the page registration goes away; root_ and the other members keep the widgets for the next
// open. Without a return_focus, the focus is not set here.
void SettingsView::close() {
  d_.pages->remove_page("settings");
  if (d_.return_focus) d_.app->set_focus(d_.return_focus);
}

std::optional<term::KeyEvent> SettingsView::handle_key(const term::KeyEvent& k) {
  int n = static_cast<int>(tab_names_.size());
  switch (k.key) {
    case term::Key::Tab: set_active_tab((active_tab_ + 1) % n); return std::nullopt;
    // Adding n first keeps the left operand of % from going negative. With 8 tabs, going back from
    // 0 gives (0 + 8 - 1) % 8 = 7, the last tab; Tab from 7 gives 0.
    case term::Key::Backtab: set_active_tab((active_tab_ + n - 1) % n); return std::nullopt;
    case term::Key::Esc: close(); return std::nullopt;
    default: return k;
  }
}

void SettingsView::set_active_tab(int index) {
  if (index < 0 || index >= static_cast<int>(tab_names_.size())) return;
  active_tab_ = index;
  for (const auto& n : tab_names_) pages2_->hide_page(n);
  pages2_->show_page(tab_names_[static_cast<size_t>(index)]);
  paint_tabs();
  if (index == 0) {
    d_.app->set_focus(skills_list_.get());
  } else if (index == 1) {
    d_.app->set_focus(agents_list_.get());
  } else {
    auto& tab = config_tabs_[static_cast<size_t>(index - 2)];
    // Config tabs are refreshed each time they become active. The skill and agent lists keep what
    // open() or reload_all() last loaded.
    refresh_config_tab(tab);
    d_.app->set_focus(tab.view.get());
  }
}

namespace {

// The tab bar's second line for a tab, longest first: the first that fits
// the bar's width is shown, so that every key stays in view.
std::vector<std::string_view> settings_tab_hints(std::string_view tab) {
  // The views point at string literals, so they stay valid after the vector is gone. The final
  // return serves every config tab.
  if (tab == "Skills") {
    return {
        "[gray]Skills: [aqua]Enter[-] view · [aqua]a[-] attach to agents · [aqua]d[-] delete · [aqua]i[-] install "
        "from remote[gray][-]",
        "[gray]Skills: [aqua]Enter[-] view · [aqua]a[-] attach · [aqua]d[-] delete · [aqua]i[-] install[-]",
        "[gray]Skills: [aqua]a[-] attach · [aqua]d[-] delete · [aqua]i[-] install[-]",
    };
  }
  if (tab == "Agents") {
    return {
        "[gray]Agents: [aqua]Enter[-] view · [aqua]e[-] toggle enabled · [aqua]i[-] install remote · [aqua]I[-] "
        "import Claude · [gray]detail: [aqua]e[-] edit json · [aqua]i[-] edit instruction[-]",
        "[gray]Agents: [aqua]e[-] on/off · [aqua]i[-] install · [aqua]I[-] import · [aqua]Enter[-] view ([aqua]e[-] "
        "json · [aqua]i[-] instruction)[-]",
        "[gray]Agents: [aqua]e[-] on/off · [aqua]i[-] install · [aqua]I[-] import · [aqua]Enter[-] view[-]",
    };
  }
  return {
      "[gray]Press [aqua]e[-][gray] to edit this file via $EDITOR. Invalid JSON on save is reverted "
      "automatically.[-]",
      "[gray]Press [aqua]e[-][gray] to edit via $EDITOR; invalid JSON on save is reverted.[-]",
      "[aqua]e[-][gray] to edit via $EDITOR[-]",
  };
}

// Tags are stripped before measuring: the shortest config hint counts as "e to edit via $EDITOR",
// 21 columns. A width of 0 or less takes the first form. If nothing fits, the last form is
// returned although it is too wide, so callers must order the variants longest first and pass at
// least one.
std::string first_that_fits(const std::vector<std::string>& variants, int width) {
  for (const auto& v : variants) {
    if (width <= 0 || term::text_width(term::strip_tags(v)) <= width) return v;
  }
  return variants.back();
}

}  // namespace

void SettingsView::paint_tabs() {
  // The bar keeps its two lines at any width: each line is the longest of
  // its forms that fits inside the border (the full forms from about 120
  // columns).
  int width = tabs_width_;
  // The active tab keeps its surrounding spaces in both styles, because they are part of its
  // highlight; pad affects the other tabs.
  auto names = [&](const char* gap, bool pad) {
    std::string line;
    for (size_t i = 0; i < tab_names_.size(); i++) {
      if (i > 0) line += gap;
      const char* p = pad ? " " : "";
      if (static_cast<int>(i) == active_tab_)
        line += fmt::format("[black:yellow] {} [-:-]", tab_names_[i]);
      else
        line += fmt::format("{}[aqua]{}[-]{}", p, tab_names_[i], p);
    }
    return line;
  };
  // With the eight tabs the three forms need 108, 78 and 57 columns. A width of 100 thus drops the
  // key help but keeps the padding.
  std::string line = first_that_fits(
      {names("  ", true) + "   [gray]Tab=switch tabs · Esc=close[-]", names("  ", true), names(" ", false)}, width);
  line += "\n";
  std::vector<std::string> hints;
  for (auto h : settings_tab_hints(tab_names_[static_cast<size_t>(active_tab_)])) hints.emplace_back(h);
  line += first_that_fits(hints, width);
  tabs_->set_text(line);
}

// The footer has markup on and is one row without wrapping, so status text may carry tags but
// should be a single short line.
void SettingsView::flash_status(std::string text) { footer_->set_text(text); }

// A failed listing gives an empty vector, which refresh_skills() shows as no skills installed. The
// stable sort keeps skills of equal name in the order list_skills() returned them.
std::vector<registrymeta::SkillInfo> SettingsView::load_skills() {
  auto r = registrymeta::list_skills(paths::skills_all_search_dirs(d_.env), d_.env);
  std::vector<registrymeta::SkillInfo> out = r.ok() ? std::move(*r) : std::vector<registrymeta::SkillInfo>{};
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Unlike skills, agents keep the order of the listing. A failure likewise ends as an empty list.
std::vector<registrymeta::AgentInfo> SettingsView::load_agents() {
  auto r = registrymeta::list_agents(paths::agents_registry_search_dirs(d_.env), d_.env);
  return r.ok() ? std::move(*r) : std::vector<registrymeta::AgentInfo>{};
}

// Both lists are rebuilt, so the selection returns to the first row; the config tabs are not
// touched.
void SettingsView::reload_all() {
  skills_data_ = load_skills();
  agents_data_ = load_agents();
  refresh_skills();
  refresh_agents();
}

void SettingsView::refresh_skills() {
  skills_list_->clear();
  for (const auto& s : skills_data_) {
    skills_list_->add_item(fmt::format("{} [gray]({})[-]", s.name, s.source),
                           truncate_line(s.description.empty() ? "(no description)" : s.description, kLineLimit));
  }
  if (!skills_data_.empty()) {
    // The detail is rendered directly, so it is right whether or not set_current() fires the
    // changed callback.
    skills_list_->set_current(0);
    render_skill_detail(0);
    return;
  }
  // With no entry to show, the detail pane lists the directories that were searched.
  skills_detail_->set_text("[gray]No skills installed.[-]\n\nSkills live under:\n  • " +
                           str::join(paths::skills_all_search_dirs(d_.env), "\n  • "));
  skills_detail_->scroll_to_beginning();
}

void SettingsView::refresh_agents() {
  agents_list_->clear();
  for (const auto& a : agents_data_) {
    agents_list_->add_item(
        fmt::format("{}{} [gray]({})[-]", a.name(), a.is_builtin() ? " [aqua]builtin[-]" : "", a.source),
        truncate_line(a.entry.description.empty() ? "(no description)" : a.entry.description, kLineLimit));
  }
  if (!agents_data_.empty()) {
    agents_list_->set_current(0);
    render_agent_detail(0);
    return;
  }
  agents_detail_->set_text("[gray]No agents installed.[-]\n\nAgents live under:\n  • " +
                           str::join(paths::agents_registry_search_dirs(d_.env), "\n  • "));
  agents_detail_->scroll_to_beginning();
}

// The view may have no width before its first layout: open() renders the first entries before
// root_ is added to the pages. In that case text is rendered for 80 columns.
int SettingsView::current_width(term::TextView& view) const {
  int w = view.inner_width();
  return w > 0 ? w : 80;
}

// The file is read again at each call, so a change on disk appears the next time the entry is
// selected. An index outside the vector clears the pane.
void SettingsView::render_skill_detail(int index) {
  if (index < 0 || index >= static_cast<int>(skills_data_.size())) {
    skills_detail_->clear();
    return;
  }
  const auto& s = skills_data_[static_cast<size_t>(index)];
  auto text = fs::read_config_file(s.path);
  if (!text.ok()) {
    skills_detail_->set_text(fmt::format("[red]read SKILL.md: {}[-]", text.error().message()));
    return;
  }
  std::string header =
      fmt::format("[::b]{}[::-]  [gray]{}[-]\n{}\n\n[gray]Path:[-] {}\n", s.name, s.source, s.description, s.path);
  if (!s.author.empty()) header += fmt::format("[gray]Author:[-] {}\n", s.author);
  if (!s.tags.empty()) header += fmt::format("[gray]Tags:[-] {}\n", str::join(s.tags, ", "));
  header += rule() + "\n\n";
  // The header shows what the front matter holds; the body follows it.
  std::string rendered = d_.markdown->render(configedit::strip_frontmatter_body(*text), current_width(*skills_detail_));
  // Only the rendered body needs its ANSI codes turned into tags; the header is already written in
  // markup.
  skills_detail_->set_text(header + term::translate_ansi(rendered));
  skills_detail_->scroll_to_beginning();
}

void SettingsView::render_agent_detail(int index) {
  if (index < 0 || index >= static_cast<int>(agents_data_.size())) {
    agents_detail_->clear();
    return;
  }
  const auto& a = agents_data_[static_cast<size_t>(index)];
  std::string text = fmt::format("[::b]{}[::-]  [gray]{}[-]\n", a.name(), a.source);
  if (a.is_builtin()) text += "[aqua]builtin[-]\n";
  if (!a.entry.description.empty()) text += a.entry.description + "\n";
  text += "\n[gray]Path:[-] " + a.dir + "\n\n";
  // A list that is absent and one that is empty are treated alike: neither prints a heading.
  auto section = [&](const char* heading, const std::optional<std::vector<std::string>>& items) {
    if (!items || items->empty()) return;
    text += fmt::format("[::b]{}[::-]\n", heading);
    for (const auto& t : *items) text += "  • " + t + "\n";
    text += "\n";
  };
  section("Tools", a.entry.tools);
  section("Skills", a.entry.skills);
  // A failed read is not shown as an error here, unlike in the skill pane: the text gathered so
  // far is kept and ends with a note about the default. When the read succeeds, the whole file is
  // rendered, without stripping front matter.
  auto instr = fs::read_config_file(a.instruction_path());
  if (!instr.ok()) {
    text += "[gray](no instruction.md — uses registry/agents/default.md)[-]\n";
    agents_detail_->set_text(text);
  } else {
    text += rule() + "\n[::b]instruction.md[::-]\n\n";
    std::string rendered = d_.markdown->render(*instr, current_width(*agents_detail_));
    agents_detail_->set_text(text + term::translate_ansi(rendered));
  }
  agents_detail_->scroll_to_beginning();
}

// A null w sends the focus to the page stack itself. The dialog's pointer is taken before
// remove_page(), which could otherwise drop the last reference. If dialog A closes and then B,
// closing B frees this view's hold on A and keeps B, so retired_ holds at most one dialog.
void SettingsView::close_and_focus(std::string_view page, term::Widget* w) {
  // A dialog closes from its own callbacks: it stays alive until the next
  // dialog closes, so that the running callback does not free itself, and
  // the focus moves on before anything is freed.
  auto closing = d_.pages->page(page);
  d_.pages->remove_page(page);
  d_.app->set_focus(w ? w : d_.pages);
  retired_.clear();
  if (closing) retired_.push_back(std::move(closing));
}

// focus is a raw pointer, normally to a widget inside w, so the caller must keep it valid. The
// page is added first so that the focus lands on something already in the stack.
void SettingsView::add_dialog(const std::string& name, term::WidgetPtr w, bool resize, term::Widget* focus) {
  d_.pages->add_page(name, std::move(w), resize, true);
  d_.app->set_focus(focus);
}

}  // namespace ruvak::tui
