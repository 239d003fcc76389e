// The configuration-file tabs of the settings screen and the external
// editor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/runtime_config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "cmd/tui/settings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/file_writers.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/markup.hpp"

namespace ruvak::tui {

// Builds the widgets of one tab and leaves them in tab.view and tab.root; the file's text is not
// loaded here but put in by refresh_config_tab. The key capture keeps a pointer to the tab, so the
// tab must stay at its address for as long as the view lives.
term::WidgetPtr SettingsView::make_config_tab(ConfigTab& tab) {
  tab.view = std::make_shared<term::TextView>();
  tab.view->set_border(true);
  tab.view->set_title(fmt::format(" {} · {} ", tab.name, tab.filename));
  tab.view->set_title_align(term::Align::Left);
  // The file is shown as it is written. With markup on, square brackets in the JSON could be taken
  // for colour tags and vanish from the text.
  tab.view->set_markup(false);
  tab.view->set_scrollable(true);
  tab.view->set_wrap(true);
  auto help = std::make_shared<term::TextView>();
  help->set_markup(true);
  help->set_scrollable(false);
  help->set_wrap(false);
  help->set_text("[gray]" + tab.help + "  ·  [aqua]e[-][gray] edit via $EDITOR · validates on save[-]");
  tab.root = std::make_shared<term::Flex>(term::Flex::Dir::Column);
  tab.root->add_item(help, 1, 0, false);
  tab.root->add_item(tab.view, 0, 1, true);
  ConfigTab* t = &tab;  // config_tabs_ is sized once and never grows
  // An empty result swallows the key. Every other key is handed back, so the view can still scroll
  // with it.
  tab.view->set_input_capture([this, t](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    if (k.key == term::Key::Rune && (k.rune == U'e' || k.rune == U'E')) {
      edit_config_file(*t);
      return std::nullopt;
    }
    if (k.key == term::Key::Ctrl && k.rune == U'e') {
      edit_config_file(*t);
      return std::nullopt;
    }
    return k;
  });
  return tab.root;
}

std::string SettingsView::config_path(const std::string& filename) const {
  return paths::find_config(filename, d_.env);
}

// Shows what is on disk now: a hint when no layer has the file, the read error, or the text. Each
// way out scrolls to the top, so a position left from longer text does not carry over.
void SettingsView::refresh_config_tab(ConfigTab& tab) {
  std::string file = config_path(tab.filename);
  if (paths::config_layers(tab.filename, d_.env).empty()) {
    tab.view->set_text(
        fmt::format("(no {} anywhere in the config chain — press 'e' to create at {})", tab.filename, file));
    tab.view->scroll_to_beginning();
    return;
  }
  auto text = fs::read_config_file(file);
  if (!text.ok()) {
    tab.view->set_text(fmt::format("error reading {}: {}", file, text.error().message()));
    tab.view->scroll_to_beginning();
    return;
  }
  auto parsed = ruvak::json::parse(*text);
  // Text that does not parse is shown raw, so that a broken file can still be looked at and
  // repaired with 'e'.
  tab.view->set_text(parsed.ok() ? ruvak::json::dump(*parsed, 2) : *text);
  tab.view->scroll_to_beginning();
}

// Hands the terminal to the editor and waits for it to end. The result is true only when the
// editor started and exited with success.
bool SettingsView::run_editor(const std::string& file) {
  std::string editor(str::trim_space(d_.env.get("EDITOR").value_or("")));
  if (editor.empty()) editor = "vi";
  bool ok = false;
  d_.app->suspend([&] {
    proc::Command c;
    // $EDITOR goes in as one argument, with no shell and no splitting at blanks: "code -w" would
    // be looked up as a program of that name.
    c.argv = {editor, file};
    c.own_group = false;  // the editor reads the terminal in the foreground group
    proc::StartOptions o;
    o.in = o.out = o.err = proc::Stdio::Inherit;
    auto p = proc::Process::start(c, o);
    std::string failure;
    if (!p.ok()) {
      failure = p.error().message();
    } else {
      auto st = (*p)->wait();
      if (!st.success()) failure = st.text();
    }
    if (!failure.empty()) {
      // The screen is suspended at this point, so the message goes to the terminal itself and not
      // to the footer.
      std::string line = fmt::format("editor exited with error: {}\n", failure);
      (void)fs::write_all(2, line, "standard error");
      return;
    }
    ok = true;
  });
  return ok;
}

// Returns the text after the edit, or nothing once the footer has said why. How the editor exited
// does not decide this: the file is read back either way. On a failure a file or directory made
// here may remain, and the caller has to undo it.
std::optional<std::string> SettingsView::edit_externally(const std::string& file, std::string_view initial) {
  auto to = paths::check_write_target(file, d_.env);
  if (!to.ok()) {
    flash_statusf("[red]editor not started: {}[-]", term::escape(to.error().message()));
    return std::nullopt;
  }
  const std::string dir = path::dir(to->path);
  if (auto s = fs::mkdir_all_beneath(to->root, dir, 0755); !s.ok()) {
    flash_statusf("[red]mkdir {}: {}[-]", term::escape(dir), term::escape(s.error().message()));
    return std::nullopt;
  }
  if (!to->project) {
    // The user's own file, edited where it is (through the user's links).
    struct stat st {};
    // With lstat a link whose target is missing still counts as present, so the initial text is
    // not written in place of the link.
    if (::lstat(to->path.c_str(), &st) != 0) {
      fs::WriteOptions o;
      o.mode = 0644;
      if (auto s = fs::write_file_atomic(to->path, initial, to->confine(o)); !s.ok()) {
        flash_statusf("[red]{}[-]", term::escape(s.error().message()));
        return std::nullopt;
      }
    }
    (void)run_editor(to->path);
    auto after = fs::read_config_file(to->path);
    if (!after.ok()) {
      flash_statusf("[red]read after edit: {}[-]", term::escape(after.error().message()));
      return std::nullopt;
    }
    return *after;
  }
  // A project's file is opened once, below the project with no link
  // followed, and checked once open (no other name through a hard link).
  // The editor gets a private copy: it opens and saves by path, and a
  // directory the repository swaps for a link while it runs must lead
  // neither it nor the write-back out. What it saved is written back below
  // the project, again with no link followed.
  bool made = false;
  auto fd = fs::open_beneath(to->root, to->path, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok() && fd.error().is(ErrorKind::NotFound)) {
    made = true;
    // O_EXCL makes this fail if something has taken the name since the first open, so `made` is
    // true only for a file created here.
    fd = fs::open_beneath(to->root, to->path, O_RDONLY | O_CREAT | O_EXCL, 0644);
  }
  if (!fd.ok()) {
    flash_statusf("[red]editor not started: {}[-]", term::escape(fd.error().message()));
    return std::nullopt;
  }
  Status checked = paths::check_opened_target(*fd, file, d_.env);
  auto before = checked.ok() ? fs::read_all(*fd, file) : Result<std::string>(checked.error());
  ::close(*fd);
  if (!before.ok()) {
    flash_statusf("[red]editor not started: {}[-]", term::escape(before.error().message()));
    return std::nullopt;
  }
  // The file just created is empty; the editor is to start from the initial text instead.
  if (made) *before = std::string(initial);
  auto tmp = fs::make_temp_dir("ruvak-edit-");
  if (!tmp.ok()) {
    flash_statusf("[red]editor not started: {}[-]", term::escape(tmp.error().message()));
    return std::nullopt;
  }
  const std::string copy = path::join({*tmp, path::base(to->path)});
  std::optional<std::string> after;
  if (auto s = fs::write_file(copy, *before, 0600); !s.ok()) {
    flash_statusf("[red]editor not started: {}[-]", term::escape(s.error().message()));
  } else {
    (void)run_editor(copy);
    auto saved = fs::read_config_file(copy);
    if (!saved.ok()) {
      flash_statusf("[red]read after edit: {}[-]", term::escape(saved.error().message()));
    } else {
      after = std::move(*saved);
    }
  }
  (void)fs::remove_all(*tmp);
  if (!after) return std::nullopt;
  // A new file is written even when the editor changed nothing, because on disk it is still empty.
  // An existing file with unchanged text is left untouched.
  if (made || *after != *before) {
    fs::WriteOptions o;
    o.mode = 0644;
    o.keep_existing_mode = true;
    if (auto s = fs::write_file_atomic(to->path, *after, to->confine(o)); !s.ok()) {
      flash_statusf("[red]{}[-]", term::escape(s.error().message()));
      return std::nullopt;
    }
  }
  return after;
}

Result<configedit::CheckedWrite> SettingsView::begin_checked_write(std::vector<std::string> files) const {
  return configedit::CheckedWrite::begin(agent::configuration_start_check(d_.env), std::move(files));
}

void SettingsView::flash_refused(std::string_view what, const Error& refusal) {
  flash_statusf("[red]{} not saved, changes reverted: {}[-]", what,
                term::escape(configedit::CheckedWrite::refusal_text(refusal)));
}

// Runs one edit as a transaction: begin the check, edit, parse, then finish or undo. The tab is
// refreshed last, so it shows what is on disk after any undo.
void SettingsView::edit_config_file(ConfigTab& tab) {
  std::string file = config_path(tab.filename);
  // Remembered before anything is made, so that an undone edit also removes
  // the file (and directory) made for it; a file that exists but cannot be
  // read is not edited.
  auto checked = begin_checked_write({file});
  if (!checked.ok()) {
    flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
    return;
  }
  auto after = edit_externally(file, "{}\n");
  if (!after) {
    // Needed even though no text came back: the file and its directory may have been created
    // before the failure.
    checked->undo();
    refresh_config_tab(tab);
    return;
  }
  // Syntax is judged first, with an undo of its own; finish() then asks whether the next start
  // would load the configuration and reverts the write itself when it refuses.
  auto parsed = ruvak::json::parse(*after);
  if (!parsed.ok()) {
    checked->undo();
    flash_statusf("[red]invalid JSON in {}, changes reverted: {}[-]", tab.filename, parsed.error().message());
  } else if (auto refused = checked->finish()) {
    flash_refused(tab.filename, *refused);
  } else {
    flash_statusf("[green]saved {} (reload via Ctrl-R)[-]", tab.filename);
  }
  refresh_config_tab(tab);
}

}  // namespace ruvak::tui
