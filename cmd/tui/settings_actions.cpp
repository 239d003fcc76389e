// The actions started from the skills and agents panes of the settings
// screen.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/install_questions.hpp"
#include "agent/project_config.hpp"
#include "agent/runtime_config.hpp"
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/settings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/claudeformat/claudeformat.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/registries/items.hpp"
#include "internal/registries/journal.hpp"
#include "internal/registries/registries.hpp"
#include "internal/registries/repo.hpp"
#include "platform/term/markup.hpp"

namespace ruvak::tui {

namespace {

bool contains_string(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Takes the list by value, so the caller's copy stays as it was. std::erase drops each equal
// element: "a, b, a" without "a" leaves just "b", and a name that is not in the list changes
// nothing.
std::vector<std::string> remove_string(std::vector<std::string> list, const std::string& s) {
  std::erase(list, s);
  return list;
}

// An absent list and an empty one both read as "" in a form field. The difference survives only in
// the entry behind the field, as long as the field is not changed.
std::string join_list(const std::optional<std::vector<std::string>>& list) {
  return list ? str::join(*list, ", ") : "";
}

// The writes of this screen: the whole text to a temporary file beside the
// target (the target of a link), renamed over it; the mode is kept.
// A project's file is written only where it resolves inside the project.
Status write_whole(const std::string& path, std::string_view data) {
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(path));
  fs::WriteOptions o;
  o.mode = 0644;
  o.keep_existing_mode = true;
  return fs::write_file_atomic(to.path, data, to.confine(o));
}

std::shared_ptr<term::Form> dialog_form(const std::string& title) {
  auto f = std::make_shared<term::Form>();
  f->set_border(true);
  f->set_title(title);
  f->set_title_align(term::Align::Left);
  return f;
}

// One row of a remote browse, for skills and agents alike.
struct RemoteItem {
  // `format` is filled for agents only and stays "" for skills. The value "claude" adds a mark to
  // the row.
  std::string name, dir_path, description, format;
  // Only changes the row's label: an installed item can still be picked, and the install then
  // decides what to ask.
  bool installed = false;
};

}  // namespace

// The texts and page names that differ between the two kinds. Handlers and jobs keep plain
// pointers to a RemoteKind, so an instance has to live as long as the program, as the two
// constants below do. The texts marked {} are formatted through fmt::runtime, which the compiler
// does not check: a second placeholder in one of them would throw when it is shown.
struct SettingsView::RemoteKind {
  // Picks the branch wherever the kinds differ in code: the list to return to, the write
  // directory, the browse call, the install question and the install call.
  bool skills;
  // Compared with the effective kinds of a registry, so it has to be spelled as they are.
  const char* kind;
  const char* none_configured;
  // The browse page lies over the pick page and both are open together, so the two names have to
  // differ.
  const char* pick_page;
  const char* browse_page;
  const char* browse_title;   // {} registry name
  const char* nothing_found;  // {} registry name
  const char* success;        // {} installed name
};

// All that one install needs, copied out of the browse list, so that the same job can run a second
// time after the user's yes. It is shared as const: a run keeps its own findings in locals and
// changes nothing here.
struct SettingsView::RemoteInstall {
  const RemoteKind* kind = nullptr;
  std::shared_ptr<const registries::RepoRef> ref;
  registries::Registry reg;
  std::string target, name, dir_path;
  // The list in the settings pane that gets the focus after a successful install. It belongs to
  // the view, which the running task keeps alive.
  term::Widget* pane_list = nullptr;
};

namespace {
const SettingsView::RemoteKind* skill_kind();
const SettingsView::RemoteKind* agent_kind();
}  // namespace

// ---- Deleting a skill

void SettingsView::delete_selected_skill() {
  // The row number is used as the index into skills_data_, so rows and data have to stay in the
  // same order. The range check also covers an empty list.
  int i = skills_list_->current();
  if (i < 0 || i >= static_cast<int>(skills_data_.size())) return;
  // A copy, since the dialog's answer comes later and a reload may have replaced skills_data_ by
  // then.
  auto skill = skills_data_[static_cast<size_t>(i)];
  if (skill.source == paths::kLayerSystem) {
    flash_status("[red]cannot delete system skill (read-only layer)[-]");
    return;
  }
  auto modal = std::make_shared<term::Modal>();
  // Names and paths as written, on one line each; the dialog reads colour
  // tags in its text, so none of theirs is read as one.
  modal->set_text(term::escape(fmt::format("Delete skill {} from layer {}?\n\n{}", str::quote(skill.name),
                                           str::one_line(skill.source), str::one_line(skill.dir))));
  modal->add_buttons({"Delete", "Cancel"});
  // The answer is told by the button's text, so "Delete" here has to match the label given to
  // add_buttons. Any other label just closes the dialog.
  modal->set_done([this, skill](int, const std::string& label) {
    close_and_focus("confirm-delete-skill", skills_list_.get());
    if (label != "Delete") return;
    // A project's skill goes only below the project: a link on the way is
    // not followed, one inside the skill is removed as a link.
    auto to = paths::check_removal_target(skill.dir, d_.env);
    // The root and path exist only when the check passed. Otherwise its error becomes the status,
    // so a refused target and a failed removal end in the same message.
    Status s = to.ok() ? fs::remove_beneath(to->root, to->path, fs::Removal::Tree) : Status(to.error());
    if (!s.ok()) {
      flash_statusf("[red]delete failed: {}[-]", term::escape(s.error().message()));
      return;
    }
    flash_statusf("[green]deleted skill {}[-]", skill.name);
    reload_all();
  });
  add_dialog("confirm-delete-skill", modal, false, modal.get());
}

// ---- Attaching a skill to agents

void SettingsView::attach_selected_skill_modal() {
  int i = skills_list_->current();
  if (i < 0 || i >= static_cast<int>(skills_data_.size())) return;
  if (agents_data_.empty()) {
    flash_status("[yellow]no agents installed to attach to[-]");
    return;
  }
  std::string skill = skills_data_[static_cast<size_t>(i)].name;
  // Boxes, ticks and agents are matched by position. The form works on its own copy of the agents,
  // so a reload behind it cannot shift the positions.
  auto agents = std::make_shared<std::vector<registrymeta::AgentInfo>>(agents_data_);
  // Shared by the boxes and the Save button. Each box keeps its index and not a reference to its
  // element, because the vector still grows while the boxes are being made.
  auto ticked = std::make_shared<std::vector<bool>>();
  auto form = dialog_form(fmt::format(" Skill {} · attach to agents ", str::quote(skill)));
  for (size_t k = 0; k < agents->size(); k++) {
    const auto& a = (*agents)[k];
    bool on = contains_string(a.entry.skills.value_or(std::vector<std::string>{}), skill);
    ticked->push_back(on);
    std::string label = a.name() + (a.is_builtin() ? " (builtin)" : "") + fmt::format(" [{}]", a.source);
    auto cb = form->add_checkbox(label, on);
    cb->set_changed([ticked, k](bool v) { (*ticked)[k] = v; });
  }
  // Save first works out which agents differ from their ticks, then remembers those files, and
  // only then writes. The order matters: a file changed before begin_checked_write could not be
  // put back to its earlier state.
  form->add_button("Save", [this, agents, ticked, skill] {
    std::vector<size_t> to_change;
    std::vector<std::string> files;
    for (size_t k = 0; k < agents->size(); k++) {
      const auto& a = (*agents)[k];
      // Compares the tick with the stored entry and not with earlier clicks. If A has the skill
      // and B and C lack it, and A and B are ticked at the end, only B is written; a box ticked
      // and cleared again costs no write.
      if ((*ticked)[k] == contains_string(a.entry.skills.value_or(std::vector<std::string>{}), skill)) continue;
      to_change.push_back(k);
      files.push_back(path::join({a.dir, "agent.json"}));
    }
    // The agents change together or not at all.
    auto checked = begin_checked_write(files);
    if (!checked.ok()) {
      flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
      return;
    }
    std::vector<std::string> changed;
    for (size_t k : to_change) {
      const auto& a = (*agents)[k];
      auto current = a.entry.skills.value_or(std::vector<std::string>{});
      auto copy = a.entry;
      // A newly attached skill goes to the end of the list. Detaching the last one leaves a list
      // that is present but empty, unlike the edit form, where a blanked field means no list at
      // all.
      if ((*ticked)[k]) {
        current.push_back(skill);
        copy.skills = current;
      } else {
        copy.skills = remove_string(current, skill);
      }
      // One failed write takes back the agents already written in this loop. The form stays open
      // with its ticks, so Save can be tried again.
      if (auto s = registrymeta::write_agent_entry(a.dir, copy); !s.ok()) {
        checked->undo();
        flash_statusf("[red]save {}: {}[-]", a.name(), s.error().message());
        return;
      }
      changed.push_back(a.name());
    }
    // Judged once, after the last write, so the loader sees the agents in their final state
    // together and not halfway through.
    if (auto refused = checked->finish()) {
      flash_refused(fmt::format("skill {}", str::quote(skill)), *refused);
      return;
    }
    close_and_focus("attach-skill", skills_list_.get());
    if (changed.empty())
      flash_status("[gray]no changes[-]");
    else
      flash_statusf("[green]updated {} agent(s): {}[-]", changed.size(), str::join(changed, ", "));
    reload_all();
  });
  form->add_button("Cancel", [this] { close_and_focus("attach-skill", skills_list_.get()); });
  form->set_cancel([this] { close_and_focus("attach-skill", skills_list_.get()); });
  // Each box takes a row and the blank under it; beyond 20 rows the boxes
  // scroll inside the form.
  int height = std::min(2 * static_cast<int>(agents->size()) + 3, 20);
  // Three agents give 2 * 3 + 3 = 9 rows and eight give 19; nine would need 21, so from there on
  // the height stays at 20.
  add_dialog("attach-skill", centered(form, 60, height), true, form.get());
}

// ---- Remote installs

namespace {
// Initialized by position: the values have to follow the field order of RemoteKind. Most fields
// are plain C strings, so two swapped texts would still compile.
const SettingsView::RemoteKind kSkillKind{true,
                                          "skills",
                                          "[yellow]no remote skill registries configured[-]",
                                          "install-skill-pick-registry",
                                          "install-skill-browse",
                                          " {} · pick a skill (Esc to cancel) ",
                                          "[yellow]{}: no skills found[-]",
                                          "[green]installed skill {}[-]"};
const SettingsView::RemoteKind kAgentKind{false,
                                          "agents",
                                          "[yellow]no remote agent registries configured[-]",
                                          "install-agent-pick-registry",
                                          "install-agent-browse",
                                          " {} · pick an agent (Esc to cancel) ",
                                          "[yellow]{}: no agents found[-]",
                                          "[green]installed agent {}[-]"};
const SettingsView::RemoteKind* skill_kind() { return &kSkillKind; }
const SettingsView::RemoteKind* agent_kind() { return &kAgentKind; }
}  // namespace

Result<std::vector<registries::Registry>> SettingsView::load_registries_of(std::string_view kind) {
  // The project's own registry list only once the project is trusted (this
  // screen never asks: the question is put at start).
  auto trust = permissions::layer_trust(
      d_.env, [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); });
  RUVAK_ASSIGN(auto all, registries::load_registries(agent::registries_config_path(d_.env, trust)));
  std::vector<registries::Registry> out;
  for (auto& r : all) {
    // A registry is listed under each kind it serves, so one that serves both shows up for skills
    // and for agents. The order of the configuration is kept.
    auto kinds = r.effective_kinds();
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(std::move(r));
  }
  return out;
}

void SettingsView::install_skill_modal() { install_modal(*skill_kind()); }
void SettingsView::install_agent_modal() { install_modal(*agent_kind()); }

// First of two stacked lists. Picking a registry opens browse_remote on top and leaves this page
// open beneath, so that Esc there leads back here; a successful install closes both.
void SettingsView::install_modal(const RemoteKind& kind) {
  auto regs = load_registries_of(kind.kind);
  if (!regs.ok()) {
    flash_statusf("[red]load remote registries: {}[-]", regs.error().message());
    return;
  }
  if (regs->empty()) {
    flash_status(kind.none_configured);
    return;
  }
  term::Widget* pane_list = kind.skills ? static_cast<term::Widget*>(skills_list_.get()) : agents_list_.get();
  auto list = make_titled_list(" Pick a remote registry · Esc to cancel ");
  // Moved out of `regs`, which is not to be used after this. The selection handler owns the rows,
  // and the number of a list item is its index in them.
  auto rows = std::make_shared<std::vector<registries::Registry>>(std::move(*regs));
  for (const auto& r : *rows) {
    list->add_item(r.name.empty() ? r.url : r.name, fmt::format("[gray]{} · {}[-]", r.canonical_kind(), r.url));
  }
  // The handlers outlive this call, so they keep the address of the kind. That works because
  // `kind` refers to one of the two constants and not to a temporary.
  const RemoteKind* k = &kind;
  list->set_selected_func([this, rows, k](int i, const term::List::Item&) {
    if (i >= 0 && i < static_cast<int>(rows->size())) browse_remote(*k, (*rows)[static_cast<size_t>(i)]);
  });
  // Returning nothing swallows the key; every key but Esc is handed back, so that the list itself
  // can act on it.
  list->set_input_capture([this, k, pane_list](const term::KeyEvent& key) -> std::optional<term::KeyEvent> {
    if (key.key == term::Key::Esc) {
      close_and_focus(k->pick_page, pane_list);
      return std::nullopt;
    }
    return key;
  });
  add_dialog(kind.pick_page, centered(list, 70, 12), true, list.get());
}

// Fetches what the registry offers and lists it. The fetch runs in this call, on the UI thread;
// only the install that a selection starts goes to a background task. On an error or an empty
// result no page is added, and the registry picker stays in front for another choice.
void SettingsView::browse_remote(const RemoteKind& kind, const registries::Registry& reg) {
  auto parsed = registries::parse_repo_ref(reg.url, reg.provider);
  if (!parsed.ok()) {
    flash_statusf("[red]parse {}: {}[-]", reg.url, parsed.error().message());
    return;
  }
  // Shared from here on: the selection handler and each job it starts keep the parsed reference
  // alive after this function has returned.
  std::shared_ptr<const registries::RepoRef> ref(std::move(*parsed));
  // The same directory serves the listing, to tell what is already installed, and later the
  // install, so the "(installed)" mark speaks of the place that would be written.
  std::string target =
      kind.skills ? paths::skills_registry_write_dir(d_.env) : paths::agents_registry_write_dir(d_.env);
  std::vector<RemoteItem> items;
  // Both kinds end up as RemoteItem rows, so that the code after this branch needs only small
  // distinctions. A skill gets "" as its format.
  if (kind.skills) {
    auto r = registries::browse_skills(d_.ctx, *ref, reg.token, target);
    if (!r.ok()) {
      flash_statusf("[red]browse {}: {}[-]", reg.name, r.error().message());
      return;
    }
    for (const auto& s : *r) items.push_back({s.name, s.dir_path, s.description, "", s.installed});
  } else {
    auto r = registries::browse_agents(d_.ctx, *ref, reg.token, target);
    if (!r.ok()) {
      flash_statusf("[red]browse {}: {}[-]", reg.name, r.error().message());
      return;
    }
    for (const auto& a : *r) items.push_back({a.name, a.dir_path, a.description, a.format, a.installed});
  }
  if (items.empty()) {
    flash_statusf(fmt::runtime(kind.nothing_found), reg.name);
    return;
  }
  auto list = make_titled_list(fmt::format(fmt::runtime(kind.browse_title), reg.name));
  for (const auto& it : items) {
    // The marks go into the label only. The row keeps the bare name, which the job and its
    // messages use.
    std::string main = it.name;
    if (it.installed) main += " [aqua](installed)[-]";
    if (!kind.skills && it.format == "claude") main += " [magenta](claude)[-]";
    list->add_item(main, truncate_line(it.description.empty() ? "(no description)" : it.description, 80));
  }
  auto rows = std::make_shared<std::vector<RemoteItem>>(std::move(items));
  const RemoteKind* k = &kind;
  term::Widget* pane_list = kind.skills ? static_cast<term::Widget*>(skills_list_.get()) : agents_list_.get();
  // Looked up now and held by the Esc handler, to give the focus back to the picker. It may be
  // null when no such page is open; no widget is then named for the focus.
  auto picker = d_.pages->page(kind.pick_page);
  list->set_input_capture([this, k, picker](const term::KeyEvent& key) -> std::optional<term::KeyEvent> {
    if (key.key == term::Key::Esc) {
      // Back to the registry picker beneath.
      close_and_focus(k->browse_page, picker ? picker.get() : nullptr);
      return std::nullopt;
    }
    return key;
  });
  list->set_selected_func([this, rows, k, ref, reg, target, pane_list](int i, const term::List::Item&) {
    if (i < 0 || i >= static_cast<int>(rows->size())) return;
    RemoteItem item = (*rows)[static_cast<size_t>(i)];
    // Made here, before a task is started, so that a directory that cannot be created is reported
    // at once and nothing is fetched.
    if (auto s = paths::make_dirs(target, d_.env); !s.ok()) {
      flash_statusf("[red]create write dir: {}[-]", term::escape(s.error().message()));
      return;
    }
    auto job = std::make_shared<RemoteInstall>();
    job->kind = k;
    job->ref = ref;
    job->reg = reg;
    job->target = target;
    job->name = item.name;
    job->dir_path = item.dir_path;
    job->pane_list = pane_list;
    // The empty approval stands for "nothing asked yet". It cannot match by accident: a key is
    // compared only when there is a question, and it starts with that question's text.
    run_remote_install(job, "");
  });
  add_dialog(kind.browse_page, centered(list, 80, 20), true, list.get());
}

// Runs up to twice for one item. The first run has no approval; if `vet` finds something to ask,
// it stops the install and the question is shown. A yes starts the whole run again, fetch
// included, and this time `vet` lets the item through if its key equals `approved`. Widgets are
// touched only inside update_draw, since the rest runs on the task.
void SettingsView::run_remote_install(std::shared_ptr<const RemoteInstall> job, std::string approved) {
  // The view is handed to the task: a dialog that keeps the job holds no
  // reference to the view that holds the dialog.
  d_.spawn([self = shared_from_this(), job, approved] {
    const RemoteKind* k = job->kind;
    // When the update is not taken, the task ends before anything is fetched or written. The
    // function passed here borrows locals by reference, so this code relies on update_draw being
    // done with it when it returns; the same goes for the update at the end.
    if (!self->d_.app->update_draw(
            [&] { self->flash_statusf("[gray]installing {} from {}…[-]", job->name, job->reg.name); })) {
      return;
    }
    // What the install shows and refuses is what every install shows and
    // refuses; the item is written only once the user saw that.
    std::string asking, asking_key;
    // Called by the install with what it is about to write: an ok status lets it go on, an error
    // stops it. Besides its status it reports through `asking` and `asking_key`, which the final
    // update reads.
    auto vet = [&](const registries::ItemPlan& plan) -> Status {
      std::string what, question;
      if (k->skills) {
        auto q = registries::skill_install_question(plan, paths::skills_all_search_dirs(self->d_.env));
        what = std::move(q.what);
        question = std::move(q.question);
      } else {
        // An agent is asked about only when its install replaces or reaches something. Otherwise
        // the question stays empty and the install goes ahead unasked.
        auto q = agent::agent_install_question(plan, self->d_.env);
        if (q.replaces || q.reaches) {
          what = std::move(q.what);
          question = std::move(q.question);
        }
      }
      if (question.empty()) return ok_status();
      // The texts shown are those written: a second fetch that differs is
      // asked about again.
      std::string key = question;
      // The key is the question followed by each file name and its text. Question "Q" with file
      // a.md holding "hi" gives "Q", then "--- a.md", then "hi", each on its own line. One changed
      // character, or a file more or less, makes another key.
      for (const auto& [file, text] : plan.texts) key += "\n--- " + file + "\n" + text;
      if (key == approved) return ok_status();
      // Being non-empty is also the sign that the install stopped for an answer and did not fail,
      // which the final update tests first.
      asking = question;
      asking_key = std::move(key);
      return Error(what + " was not installed: it waits for the user's answer");
    };
    // A failed install takes back whatever of it was written, and so does
    // one that leaves a configuration the next start would refuse.
    auto journal = std::make_shared<registries::InstallJournal>();
    registries::InstallRollback rollback(journal);
    // The journal travels inside the context, which is how the install calls below get to it
    // without a parameter of their own.
    const Context ictx = registries::with_install_journal(self->d_.ctx, journal);
    // Has to exist before the install starts: it is asked for its refusal afterwards, about the
    // configuration as the install left it.
    const configedit::StartGuard guard(agent::configuration_start_check(self->d_.env));
    auto r = k->skills ? registries::install_skill(ictx, *job->ref, job->reg.token, job->dir_path, job->target, vet)
                       : registries::install_agent(ictx, *job->ref, job->reg.token, job->dir_path, job->target, vet);
    // The start check is asked only after a successful install. After a failed one the error
    // itself is shown, and what was written is taken back anyway.
    std::optional<Error> refused;
    if (r.ok()) refused = guard.refusal();
    // Taken back here, before the message says so.
    if (!r.ok() || refused) journal->undo();
    // The outcome is settled at this point: a failed or refused install has just been undone and a
    // good one is to stay, so the rollback has nothing left to do.
    rollback.keep();
    // The order of the branches matters. An install waiting for an answer also has a failed
    // result, so the question comes before the plain failure; the refused case comes next, and
    // what remains is success.
    self->d_.app->update_draw([&] {
      if (!r.ok() && !asking.empty()) {
        auto modal = std::make_shared<term::Modal>();
        // The question's values are the registry's: none of them is read as
        // a colour tag. The question is Markdown, shown here as text.
        modal->set_text(term::escape(askuser::undo_escapes(asking) + "\n\nIt comes from the registry " +
                                     str::one_line(job->reg.name) + " (" + str::one_line(job->reg.url) + ")."));
        modal->add_buttons({"Install", "Cancel"});
        // The key is copied into the handler because `asking_key` belongs to the task and is gone
        // by the time a button is pressed. The view is held weakly; if it no longer exists, the
        // answer is dropped.
        modal->set_done(
            [view = std::weak_ptr<SettingsView>(self), job, key = asking_key](int, const std::string& label) {
              auto v = view.lock();
              if (!v) return;
              // Back to the list the item was picked from.
              auto browse = v->d_.pages->page(job->kind->browse_page);
              v->close_and_focus("confirm-install", browse ? browse.get() : nullptr);
              // The same job goes out again with the key of what was shown. If the registry now
              // delivers something else, the user gets a new question instead of an install.
              if (label == "Install") v->run_remote_install(job, key);
            });
        self->add_dialog("confirm-install", modal, false, modal.get());
        return;
      }
      if (!r.ok()) {
        self->flash_statusf("[red]install failed: {}[-]", r.error().message());
        return;
      }
      if (refused) {
        self->flash_statusf("[red]{} not installed, nothing written: {}[-]", term::escape(job->name),
                            term::escape(configedit::CheckedWrite::refusal_text(*refused)));
        return;
      }
      // The focus moves to the pane first, so that it does not rest on a widget of a page that is
      // about to be removed. Then both lists of the install are closed.
      self->d_.app->set_focus(job->pane_list);
      self->d_.pages->remove_page(k->browse_page);
      self->d_.pages->remove_page(k->pick_page);
      self->flash_statusf(fmt::runtime(k->success), *r);
      self->reload_all();
    });
  });
}

// ---- Switching an agent on or off in agents.json

void SettingsView::toggle_agent_enabled() {
  int i = agents_list_->current();
  if (i < 0 || i >= static_cast<int>(agents_data_.size())) return;
  std::string name = agents_data_[static_cast<size_t>(i)].name();
  std::string file = paths::find_config("agents.json", d_.env);
  // A missing or blank file starts from an empty object, so enabling the first agent yields a
  // document with just "agents". In an existing object the other keys are kept, since only
  // "agents" is set again.
  nlohmann::json doc = nlohmann::json::object();
  if (auto text = fs::read_config_file(file); text.ok() && !str::trim_space(*text).empty()) {
    auto parsed = ruvak::json::parse(*text);
    if (!parsed.ok()) {
      flash_statusf("[red]{} is not valid JSON, left unchanged: {}[-]", file, parsed.error().message());
      return;
    }
    // Needed before the key is set below: indexing an array or a number by "agents" throws in
    // nlohmann::json.
    if (!parsed->is_object()) {
      flash_statusf("[red]{} does not hold a JSON object, left unchanged[-]", file);
      return;
    }
    doc = std::move(*parsed);
  }
  std::vector<std::string> list;
  // Only strings are carried over into the new list, and an "agents" value that is not an array
  // counts as no list.
  if (auto it = doc.find("agents"); it != doc.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) list.push_back(v.get<std::string>());
  }
  // Presence in the list is the switch. With ["a", "b"], toggling "a" gives ["b"], and toggling it
  // again gives ["b", "a"]: an agent enabled again goes to the end, not to its old place.
  bool enable = !contains_string(list, name);
  if (enable)
    list.push_back(name);
  else
    list = remove_string(list, name);
  doc["agents"] = list;
  // The file is remembered before the directory is made and the text is written, so that a refusal
  // by the loader can put the earlier state back.
  auto checked = begin_checked_write({file});
  if (!checked.ok()) {
    flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
    return;
  }
  if (auto s = paths::make_dirs(path::dir(file), d_.env); !s.ok()) {
    flash_statusf("[red]mkdir: {}[-]", term::escape(s.error().message()));
    return;
  }
  if (auto s = write_whole(file, ruvak::json::dump(doc, 2) + "\n"); !s.ok()) {
    flash_statusf("[red]write {}: {}[-]", file, s.error().message());
    return;
  }
  if (auto refused = checked->finish()) {
    flash_refused("agents.json", *refused);
    return;
  }
  if (enable)
    flash_statusf("[green]enabled {} in agents.json (reload via Ctrl-R)[-]", name);
  else
    flash_statusf("[green]disabled {} in agents.json[-]", name);
}

// ---- Editing agent.json in a form

void SettingsView::edit_agent_entry_form() {
  int i = agents_list_->current();
  if (i < 0 || i >= static_cast<int>(agents_data_.size())) return;
  const auto agent = agents_data_[static_cast<size_t>(i)];
  // Kept apart from the draft, so that messages go on naming the agent as it was listed even after
  // its name field was edited.
  std::string listed = agent.name();
  // The draft behind the form. It starts as a full copy of the entry, so fields without an input
  // are saved with the values they had. Each input changes the draft as the user types; the disk
  // is touched only by Save.
  auto work = std::make_shared<configedit::AgentEntry>(agent.entry);
  auto form = dialog_form(fmt::format(" Edit {} · agent.json ({}) ", listed, agent.source));
  form->add_input("name", work->name, 40)->set_changed([work](const std::string& t) { work->name = t; });
  form->add_input("description", work->description, 60)->set_changed([work](const std::string& t) {
    work->description = t;
  });
  form->add_input("model_ref", work->model_ref, 30)->set_changed([work](const std::string& t) { work->model_ref = t; });
  // Through parse_csv, "a, ,b" becomes the two names a and b, and a blank field becomes no list at
  // all. An input left alone does not run its handler, so a list that was present but empty stays
  // so.
  form->add_input("tools (comma-separated)", join_list(work->tools), 60)->set_changed([work](const std::string& t) {
    work->tools = parse_csv(t);
  });
  form->add_input("skills (comma-separated)", join_list(work->skills), 60)->set_changed([work](const std::string& t) {
    work->skills = parse_csv(t);
  });
  // This list is not optional in the entry, so a blank field becomes an empty list here.
  form->add_input("a2a_agents (comma-separated)", str::join(work->a2a_agents, ", "), 60)
      ->set_changed(
          [work](const std::string& t) { work->a2a_agents = parse_csv(t).value_or(std::vector<std::string>{}); });
  form->add_input("mcp_servers (comma-separated)", join_list(work->mcp_servers), 60)
      ->set_changed([work](const std::string& t) { work->mcp_servers = parse_csv(t); });
  std::string dir = agent.dir;
  // Save writes into the directory the agent was read from. Changing the name field changes the
  // entry but does not move or rename that directory.
  form->add_button("Save", [this, work, dir, listed] {
    // A refused save keeps the form open for another try.
    auto checked = begin_checked_write({path::join({dir, "agent.json"})});
    if (!checked.ok()) {
      flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
      return;
    }
    if (auto s = registrymeta::write_agent_entry(dir, *work); !s.ok()) {
      checked->undo();
      flash_statusf("[red]save {}: {}[-]", listed, s.error().message());
      return;
    }
    if (auto refused = checked->finish()) {
      flash_refused(listed, *refused);
      return;
    }
    close_and_focus("edit-agent", agents_detail_.get());
    flash_statusf("[green]saved {} (reload via Ctrl-R)[-]", listed);
    reload_all();
  });
  form->add_button("Cancel", [this] { close_and_focus("edit-agent", agents_detail_.get()); });
  form->set_cancel([this] { close_and_focus("edit-agent", agents_detail_.get()); });
  add_dialog("edit-agent", centered(form, 80, 18), true, form.get());
}

// ---- Editing instruction.md

void SettingsView::edit_instruction_md() {
  int i = agents_list_->current();
  if (i < 0 || i >= static_cast<int>(agents_data_.size())) return;
  // Only a reference into agents_data_, good for this call. The dialog's handler gets copies of
  // the path and the name, which a reload cannot take away.
  const auto& agent = agents_data_[static_cast<size_t>(i)];
  std::string file = agent.instruction_path();
  std::string name = agent.name();
  auto modal = std::make_shared<term::Modal>();
  modal->set_text(term::escape(fmt::format("Edit {}\n\nChoose editor:", str::one_line(file))));
  modal->add_buttons({"$EDITOR", "In-TUI", "Cancel"});
  // This dialog is closed before an editor is opened, so the inline editor comes up in its place
  // and not over it.
  modal->set_done([this, file, name](int, const std::string& label) {
    close_and_focus("edit-instr-pick", agents_detail_.get());
    if (label == "$EDITOR")
      edit_instruction_external(file);
    else if (label == "In-TUI")
      edit_instruction_inline(file, name);
  });
  add_dialog("edit-instr-pick", modal, false, modal.get());
}

// The file is remembered, edited and then judged. The editor run lies between begin_checked_write
// and finish, so a refusal takes back the whole editing session and not just part of it.
void SettingsView::edit_instruction_external(const std::string& file) {
  // The front matter of an instruction is part of the agent's definition.
  auto checked = begin_checked_write({file});
  if (!checked.ok()) {
    flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
    return;
  }
  // Only the presence of a result counts: a file emptied in the editor is a valid edit. When there
  // is none, the reason was already flashed, so no message is added here.
  if (!edit_externally(file, "")) {
    // The file may have been created just before the editor failed, so the remembered state is put
    // back.
    checked->undo();
    return;
  }
  if (auto refused = checked->finish()) {
    flash_refused(path::base(file), *refused);
    return;
  }
  flash_statusf("[green]edited {}[-]", file);
  reload_all();
}

void SettingsView::edit_instruction_inline(const std::string& file, const std::string& agent_name) {
  auto area = std::make_shared<term::TextArea>();
  auto text = fs::read_config_file(file);
  area->set_text(text.ok() ? *text : "");
  area->set_border(true);
  area->set_title(fmt::format(" {} · instruction.md (Ctrl-S save · Esc cancel) ", agent_name));
  area->set_title_align(term::Align::Left);
  // A plain pointer, because the area owns the handler that uses it. A shared pointer captured
  // there would make the area keep itself alive.
  term::TextArea* raw = area.get();
  // Sees each key before the text area does. Esc drops the text without asking, Ctrl-S saves, and
  // both are swallowed on each way out, so a failed save does not pass Ctrl-S on to be handled
  // elsewhere.
  area->set_input_capture([this, raw, file](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    if (k.key == term::Key::Esc) {
      close_and_focus("edit-instr-inline", agents_detail_.get());
      return std::nullopt;
    }
    if (k.is_ctrl('s')) {
      // Begun anew at each Ctrl-S, so a refusal goes back to the file as it was at that save and
      // not as it was when the editor opened.
      auto checked = begin_checked_write({file});
      if (!checked.ok()) {
        flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
        return std::nullopt;
      }
      if (auto s = paths::make_dirs(path::dir(file), d_.env); !s.ok()) {
        flash_statusf("[red]mkdir: {}[-]", term::escape(s.error().message()));
        return std::nullopt;
      }
      if (auto s = write_whole(file, raw->text()); !s.ok()) {
        flash_statusf("[red]write {}: {}[-]", file, s.error().message());
        return std::nullopt;
      }
      // A refused text stays in the editor for another try.
      if (auto refused = checked->finish()) {
        flash_refused(path::base(file), *refused);
        return std::nullopt;
      }
      close_and_focus("edit-instr-inline", agents_detail_.get());
      flash_statusf("[green]saved {}[-]", file);
      reload_all();
      return std::nullopt;
    }
    return k;
  });
  add_dialog("edit-instr-inline", area, true, area.get());
}

// ---- Importing agents of the foreign format

void SettingsView::import_claude_agent_modal() {
  auto form = dialog_form(" Import Claude-format agent ");
  auto field = form->add_input("Path: ", "", 60);
  // A plain pointer for the same reason as in the inline editor: the form owns both the field and
  // the button whose handler reads it.
  term::InputField* raw = field.get();
  form->add_button("Import", [this, raw] {
    std::string p(str::trim_space(raw->text()));
    if (p.empty()) {
      flash_status("[yellow]path required[-]");
      return;
    }
    auto data = fs::read_config_file(p);
    if (!data.ok()) {
      flash_statusf("[red]read {}: {}[-]", p, data.error().message());
      return;
    }
    // One file may define several agents; they are checked together here and later installed
    // together.
    auto defs = claudeformat::parse(*data);
    if (!defs.ok()) {
      flash_statusf("[red]parse: {}[-]", defs.error().message());
      return;
    }
    std::string dir = paths::agents_registry_write_dir(d_.env);
    // Each agent is checked, and described, as every agent install is; an
    // agent already there is replaced only on the user's word.
    std::vector<std::string> replacing;
    for (const auto& def : *defs) {
      // Skipped for the questions only. The definition stays in the list, and import_agents still
      // hands it to the install.
      if (!paths::valid_entry_name(def.name)) continue;
      // The callback says ok to each plan and merely collects the questions, so that the user is
      // asked once for the whole file and not once per agent. Questions of agents that replace
      // nothing are left out. An error here comes from the check itself and ends the import before
      // anything is written.
      auto st = registries::vet_foreign_agent(def, dir, [&](const registries::ItemPlan& plan) -> Status {
        auto q = agent::agent_install_question(plan, d_.env);
        if (q.replaces) replacing.push_back(q.question);
        return ok_status();
      });
      if (!st.ok()) {
        flash_statusf("[red]{}[-]", term::escape(st.error().message()));
        return;
      }
    }
    if (!replacing.empty()) {
      auto modal = std::make_shared<term::Modal>();
      modal->set_text(term::escape(askuser::undo_escapes(str::join(replacing, "\n\n")) +
                                   "\n\nImport, replacing what is named above?"));
      modal->add_buttons({"Replace", "Cancel"});
      // The definitions are copied into the handler, because the parsed file is gone when the
      // answer comes. What is imported is thus what was asked about, even if the file has changed
      // on disk since.
      modal->set_done([this, defs = *defs, dir](int, const std::string& label) {
        close_and_focus("confirm-replace", nullptr);
        if (label == "Replace") import_agents(defs, dir);
      });
      add_dialog("confirm-replace", modal, false, modal.get());
      return;
    }
    import_agents(*defs, dir);
  });
  form->add_button("Cancel", [this] { close_and_focus("import-claude", agents_list_.get()); });
  form->set_cancel([this] { close_and_focus("import-claude", agents_list_.get()); });
  add_dialog("import-claude", centered(form, 80, 7), true, form.get());
}

// Reached directly when nothing is replaced, or after a "Replace". The import form is still open
// here and is closed only after success, so any failure leaves the path in place for another try.
void SettingsView::import_agents(const std::vector<claudeformat::AgentDef>& defs, const std::string& dir) {
  // An import may replace an agent the configuration relies on: all of it
  // is judged, and undone, together.
  std::vector<std::string> files;
  for (const auto& def : defs) {
    // A name that is not one path element is refused by the install.
    if (def.name.empty() || def.name == "." || def.name == ".." || def.name.find_first_of("/\\") != std::string::npos)
      continue;
    // Both files of an agent are remembered: "writer" gives writer/agent.json and
    // writer/instruction.md below `dir`. Whatever else an install came to write would have to be
    // added here to be undone too.
    files.push_back(path::join({dir, def.name, "agent.json"}));
    files.push_back(path::join({dir, def.name, "instruction.md"}));
  }
  auto checked = begin_checked_write(files);
  if (!checked.ok()) {
    flash_statusf("[red]{}[-]", term::escape(checked.error().message()));
    return;
  }
  std::vector<std::string> names;
  for (const auto& def : defs) {
    // The first failure ends the import and takes back the agents installed before it: if the
    // second of three fails, the first is undone and the third is not tried.
    if (auto s = claudeformat::install_agent(def, dir); !s.ok()) {
      checked->undo();
      flash_statusf("[red]install {}: {}[-]", def.name, s.error().message());
      return;
    }
    names.push_back(def.name);
  }
  // The loader judges the finished import, so definitions that are acceptable only together are
  // not refused halfway.
  if (auto refused = checked->finish()) {
    flash_refused(fmt::format("import of {}", str::join(names, ", ")), *refused);
    return;
  }
  close_and_focus("import-claude", agents_list_.get());
  flash_statusf("[green]imported {} agent(s): {}[-]", names.size(), str::join(names, ", "));
  reload_all();
}

}  // namespace ruvak::tui
