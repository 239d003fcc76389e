/*
 * Turns keys on the two session lists, and the frame's new-session hook, into changes to the
 * session store, the agent manager and the screen. Creating, deleting, unarchiving and archiving
 * the current session end in switch_session, the one place here that changes which session the
 * frame shows. Operations that take an id return without effect when it is empty or the store does
 * not know it. The pane keeps only a reference to the frame, so config, lists and current session
 * are read afresh on each call.
 */
#include "cmd/tui/sessions_pane.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "base/strings.hpp"
#include "cmd/tui/frame.hpp"
#include "internal/sessions/sessions.hpp"

namespace ruvak::tui {

namespace {

constexpr char kPickerPage[] = "squad_picker";

// `lower` must be in a to z: for U'n' the last test gives 110 - 97 + 65 = 78, which is 'N'. Alt
// with the letter does not match and so stays free for other uses.
bool is_letter(const term::KeyEvent& k, char32_t lower) {
  return k.key == term::Key::Rune && !k.alt && (k.rune == lower || k.rune == lower - U'a' + U'A');
}

// The id behind the selected item of a list; "" without a selection.
std::string selected_id(const term::List& list, const std::vector<std::string>& ids) {
  int i = list.current();
  // `ids` runs parallel to the list's items; an index past its end counts as no selection instead
  // of being read out of bounds.
  if (i < 0 || i >= static_cast<int>(ids.size())) return "";
  return ids[static_cast<size_t>(i)];
}

}  // namespace

std::vector<std::string> name_available_squads(std::vector<std::string> names) {
  // Returns where the default names end, so the sort leaves them in front. {"b", "system", "a",
  // "system"} gives {"system", "system", "a", "b"}; duplicates stay.
  auto rest = std::stable_partition(names.begin(), names.end(),
                                    [](const std::string& n) { return n == agent::kDefaultSquadName; });
  std::stable_sort(rest, names.end());
  return names;
}

std::shared_ptr<SessionsPane> SessionsPane::install(Frame& frame) {
  // new_session calls shared_from_this, which throws unless a shared_ptr owns the object.
  auto p = std::make_shared<SessionsPane>(frame);
  frame.hooks().session_list_keys = [p] { p->install_keys(); };
  frame.hooks().new_session = [p] { p->new_session(); };
  return p;
}

void SessionsPane::install_keys() {
  // Returning nullopt swallows the key; returning it passes it on to the list. The id is looked up
  // at each key press, as the lists change with every operation.
  frame_.sessions_list().set_input_capture([this](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    std::string id = selected_id(frame_.sessions_list(), frame_.session_ids());
    if (is_letter(k, U'n')) {
      pick_squad([this](const std::string& squad) { create_session(squad); });
      return std::nullopt;
    }
    if (is_letter(k, U'a')) {
      archive_session(id);
      return std::nullopt;
    }
    if (is_letter(k, U'd')) {
      delete_session(id);
      return std::nullopt;
    }
    if (k.key == term::Key::Enter && !id.empty()) {
      switch_session(id);
      frame_.focus_pane(kPaneInput);
      return std::nullopt;
    }
    return k;
  });
  frame_.archived_list().set_input_capture([this](const term::KeyEvent& k) -> std::optional<term::KeyEvent> {
    std::string id = selected_id(frame_.archived_list(), frame_.archived_ids());
    // Without a selection even the letters go through to the list, unlike in the Sessions list,
    // where "a" and "d" are swallowed and do nothing.
    if (id.empty()) return k;
    if (k.key == term::Key::Enter) {
      switch_session(id);
      frame_.focus_pane(kPaneChat);
      return std::nullopt;
    }
    if (is_letter(k, U'u')) {
      unarchive_session(id);
      return std::nullopt;
    }
    if (is_letter(k, U'd')) {
      delete_session(id);
      return std::nullopt;
    }
    return k;
  });
}

void SessionsPane::switch_session(const std::string& id) {
  if (id.empty()) return;
  const Config& cfg = frame_.config();
  auto rec = cfg.sessions->get(id);
  if (!rec) return;
  (void)cfg.manager->pin(id);
  std::string squad = squad_or_default(rec->squad);
  // A new const object is made for each switch, so whoever still holds the previous pointer keeps
  // an id and squad that belong together.
  frame_.set_current_session(std::make_shared<const SessionState>(SessionState{id, squad}));
  frame_.chat_view().clear();
  frame_.chat_view().write(fmt::format("[gray]── session {} · squad {} ──[-]\n", id, squad));
  frame_.replay_history(id);
  frame_.refresh_status();
  frame_.refresh_session_lists();
  frame_.restart_mailbox_watcher(id);
  if (frame_.hooks().session_shown) frame_.hooks().session_shown(id);
}

void SessionsPane::create_session(const std::string& squad_name) {
  const Config& cfg = frame_.config();
  std::string squad = squad_name.empty() ? squad_or_default(cfg.manager->router_squad()) : squad_name;
  auto rec = cfg.sessions->create(squad);
  (void)sessions::set_conversation_squad(rec.id, squad, cfg.sessions->env());
  // The session id also serves as the registered name, the one delete_session unregisters. A
  // failed registration does not stop the session from being created.
  if (cfg.register_session) (void)cfg.register_session(cfg.user_id, rec.id, rec.id);
  (void)cfg.manager->pin(rec.id);
  switch_session(rec.id);
}

void SessionsPane::delete_session(const std::string& id) {
  if (id.empty()) return;
  const Config& cfg = frame_.config();
  auto rec = cfg.sessions->get(id);
  if (!rec) return;
  // The log key contains the user id; a record without one falls back to the configured user.
  std::string user = rec->user_id.empty() ? cfg.user_id : rec->user_id;
  // When the removal fails, the registration, the logs and the manager's pin are still untouched.
  if (!cfg.sessions->remove(id)) return;
  if (cfg.unregister_session) (void)cfg.unregister_session(id);
  // The session id is never empty here, so the stand-in for an empty one
  // does not matter.
  sessions::delete_session_logs(agent::session_key(user, id, ""), cfg.sessions->env());
  cfg.manager->release(id);
  auto left = cfg.sessions->list();
  // The first session left is shown, archived or not, even if the deleted one was not on screen.
  if (!left.empty()) {
    switch_session(left.front().id);
  } else {
    create_session("");
  }
}

void SessionsPane::archive_session(const std::string& id) {
  if (id.empty()) return;
  const Config& cfg = frame_.config();
  if (!cfg.sessions->set_archived(id, true)) return;
  cfg.manager->release(id);
  auto cur = frame_.current_session();
  if (!cur || cur->id != id) {
    frame_.refresh_session_lists();
    return;
  }
  for (const auto& r : cfg.sessions->list()) {
    if (!r.archived) {
      switch_session(r.id);
      return;
    }
  }
  create_session("");
}

void SessionsPane::unarchive_session(const std::string& id) {
  if (id.empty()) return;
  const Config& cfg = frame_.config();
  if (!cfg.sessions->set_archived(id, false)) return;
  (void)cfg.manager->pin(id);
  switch_session(id);
}

std::vector<std::string> SessionsPane::squads_for_picker() {
  std::vector<std::string> names;
  if (auto inst = frame_.config().manager->current()) names = inst->squad_names();
  if (names.empty()) return {agent::kDefaultSquadName};
  return name_available_squads(std::move(names));
}

void SessionsPane::pick_squad(std::function<void(const std::string&)> chosen) {
  auto names = squads_for_picker();
  auto modal = std::make_shared<term::Modal>();
  modal->set_text("Select squad for new session:");
  // A project may name its own squads: each name on one line, as written.
  std::vector<std::string> labels;
  for (const auto& n : names) labels.push_back(str::one_line(n, {.max = 200}));
  labels.push_back("Cancel");
  modal->add_buttons(labels);
  // A squad is told by its button's place, so a squad that happens to be
  // called "Cancel" can still be chosen.
  modal->set_done([this, names, chosen = std::move(chosen)](int index, const std::string&) {
    // Closing the page ends the dialog that runs this handler: keep what it
    // needs first.
    auto pick = chosen;
    // Cancel sits at index names.size(): with {"system", "web"}, 0 and 1 choose a squad and 2 does
    // not. Cancel and a negative index leave the name empty, so nothing is created.
    std::string squad = index >= 0 && index < static_cast<int>(names.size()) ? names[static_cast<size_t>(index)] : "";
    frame_.close_page(kPickerPage);
    frame_.focus_pane(kPaneInput);
    if (!squad.empty()) pick(squad);
  });
  frame_.pages().add_page(kPickerPage, modal, false, true);
  frame_.app().set_focus(modal.get());
}

void SessionsPane::new_session() {
  // The queued function holds a shared_ptr, so the pane outlives the wait for the UI thread.
  auto self = shared_from_this();
  frame_.app().update_draw(
      [self] { self->pick_squad([self](const std::string& squad) { self->create_session(squad); }); });
}

}  // namespace ruvak::tui
