// The settings screen: a full-screen page over the main window (Ctrl-S)
// with eight tabs. "Skills" and "Agents" list what is installed in the
// configuration layers, with a detail pane and the actions on the selected
// row (delete, attach, install from a remote registry, enable, edit,
// import); the six other tabs show one JSON configuration file each and
// edit it in $EDITOR, undoing an edit that leaves invalid JSON. Every
// configuration write of the screen is judged by the loader the next start
// uses: one after which the configuration would not load (unless it already
// failed before with the very same message) is undone and its message shown.
//
// Everything runs on the UI thread except remote installs, which run on a
// task of their own and reach the widgets through the queued update.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "internal/paths/paths.hpp"
#include "internal/registrymeta/registrymeta.hpp"
#include "platform/term/app.hpp"

namespace ruvak::claudeformat {
struct AgentDef;
}

namespace ruvak::registries {
struct Registry;
}
namespace ruvak::configedit {
class CheckedWrite;
}

namespace ruvak::tui {

class Frame;
class MarkdownRenderer;

// `text` on one line (line feeds as blanks), cut to `limit` bytes with "…"
// as its last character when longer (a cut may split a character).
std::string truncate_line(std::string_view text, size_t limit);
// Splits at "," and trims; blank parts dropped; none when nothing is left.
std::optional<std::vector<std::string>> parse_csv(std::string_view text);

// One configuration-file tab.
struct ConfigTab {
  std::string name;
  std::string filename;
  std::string help;
  std::shared_ptr<term::TextView> view;
  std::shared_ptr<term::Flex> root;
};

// The settings screen's tab bar: a text view that says when the width
// inside its border changes (before it draws), so that its lines can be
// painted again for that width.
class SettingsTabBar : public term::TextView {
 public:
  void set_width_changed(std::function<void(int)> fn) { width_changed_ = std::move(fn); }
  void draw(term::Canvas& c) override {
    int w = std::max(0, rect().w - 2);
    if (w != painted_width_) {
      painted_width_ = w;
      if (width_changed_) width_changed_(w);
    }
    term::TextView::draw(c);
  }

 private:
  int painted_width_ = -1;
  std::function<void(int)> width_changed_;
};

class SettingsView : public std::enable_shared_from_this<SettingsView> {
 public:
  // What differs between installing a skill and an agent from a registry.
  struct RemoteKind;

  struct Deps {
    term::App* app = nullptr;
    term::Pages* pages = nullptr;  // the frame's page stack
    term::Widget* return_focus = nullptr;
    MarkdownRenderer* markdown = nullptr;
    paths::Env env;
    Context ctx;                                       // ends when the interface stops
    std::function<void(std::function<void()>)> spawn;  // runs a background task
  };

  explicit SettingsView(Deps deps);

  // Plugs the screen into the frame's Ctrl-S and key hooks; the view is made
  // on the first Ctrl-S and kept.
  static void install(Frame& frame);

  void open();
  void close();
  std::optional<term::KeyEvent> handle_key(const term::KeyEvent& k);
  void set_active_tab(int index);
  void flash_status(std::string text);
  template <typename... Args>
  void flash_statusf(fmt::format_string<Args...> f, Args&&... args) {
    flash_status(fmt::format(f, std::forward<Args>(args)...));
  }
  void reload_all();

  // Actions (UI thread).
  void delete_selected_skill();
  void attach_selected_skill_modal();
  void install_skill_modal();
  void install_agent_modal();
  void toggle_agent_enabled();
  void edit_agent_entry_form();
  void edit_instruction_md();
  void edit_instruction_external(const std::string& path);
  void edit_instruction_inline(const std::string& path, const std::string& agent_name);
  void import_claude_agent_modal();
  // Installs `defs` into `dir`, judged and undone together.
  void import_agents(const std::vector<claudeformat::AgentDef>& defs, const std::string& dir);
  void edit_config_file(ConfigTab& tab);
  void refresh_config_tab(ConfigTab& tab);

  // For tests and the frame.
  int active_tab() const { return active_tab_; }
  const std::vector<std::string>& tab_names() const { return tab_names_; }
  term::TextView& tabs() { return *tabs_; }
  term::TextView& footer() { return *footer_; }
  term::List& skills_list() { return *skills_list_; }
  term::List& agents_list() { return *agents_list_; }
  term::TextView& skills_detail() { return *skills_detail_; }
  term::TextView& agents_detail() { return *agents_detail_; }
  std::vector<ConfigTab>& config_tabs() { return config_tabs_; }
  const std::vector<registrymeta::SkillInfo>& skills_data() const { return skills_data_; }
  const std::vector<registrymeta::AgentInfo>& agents_data() const { return agents_data_; }

 private:
  void build();
  void paint_tabs();
  void refresh_skills();
  void refresh_agents();
  void render_skill_detail(int index);
  void render_agent_detail(int index);
  std::vector<registrymeta::SkillInfo> load_skills();
  std::vector<registrymeta::AgentInfo> load_agents();
  void close_and_focus(std::string_view page, term::Widget* w);
  void add_dialog(const std::string& name, term::WidgetPtr w, bool resize, term::Widget* focus);
  term::WidgetPtr make_config_tab(ConfigTab& tab);
  std::string config_path(const std::string& filename) const;
  // Runs the editor on `path` with the interface suspended; true when it ran
  // and ended well (a failure is written to standard error).
  bool run_editor(const std::string& path);
  // Edits `file` with the external editor: a project's file only where it
  // resolves inside the project (else the refusal, naming where it leads, is
  // flashed and nothing returned); its directory made and, when missing,
  // the file made with `initial`. A project's file is opened once, below
  // the project with no link followed, and checked open; the editor edits
  // a private copy that is written back the same way. Returns what the file
  // holds after the edit (nothing: not edited, the reason flashed).
  std::optional<std::string> edit_externally(const std::string& file, std::string_view initial);
  // Registries of remote_registries.json serving `kind`.
  Result<std::vector<registries::Registry>> load_registries_of(std::string_view kind);
  void install_modal(const RemoteKind& kind);
  void browse_remote(const RemoteKind& kind, const registries::Registry& reg);
  // One install from a registry picked on this screen.
  struct RemoteInstall;
  // Runs `job` in the background. An item whose install asks is not written:
  // its question is put, and a yes runs the job again with the question as
  // `approved`, which writes the item only when it is what was asked about.
  void run_remote_install(std::shared_ptr<const RemoteInstall> job, std::string approved);
  int current_width(term::TextView& view) const;
  // Remembers `files` before a write that the loader of the next start
  // judges; a write it refuses is undone (see configedit::CheckedWrite).
  Result<configedit::CheckedWrite> begin_checked_write(std::vector<std::string> files) const;
  // Shows that a write of `what` was refused and undone, with the loader's
  // message.
  void flash_refused(std::string_view what, const Error& refusal);

  Deps d_;
  std::shared_ptr<term::Flex> root_;
  std::shared_ptr<term::TextView> tabs_, footer_;
  int tabs_width_ = 0;  // inside the tab bar's border at the last draw; 0 before
  std::shared_ptr<term::List> skills_list_, agents_list_;
  std::shared_ptr<term::TextView> skills_detail_, agents_detail_;
  std::shared_ptr<term::Flex> skills_pane_, agents_pane_;
  std::vector<registrymeta::SkillInfo> skills_data_;
  std::vector<registrymeta::AgentInfo> agents_data_;
  std::vector<ConfigTab> config_tabs_;
  std::shared_ptr<term::Pages> pages2_;
  std::vector<std::string> tab_names_;
  int active_tab_ = 0;
  std::vector<term::WidgetPtr> retired_;  // dialogs closed last
};

}  // namespace ruvak::tui
