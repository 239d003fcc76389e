// The session operations behind the sidebar: switching, the squad picker and
// creating, deleting, archiving and unarchiving, with the keys of the
// Sessions and Archived lists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ruvak::tui {

class Frame;

// The names the squad picker offers, in its order: every "system" first, then
// the others in byte order.
std::vector<std::string> name_available_squads(std::vector<std::string> names);

// Every operation runs on the UI thread, except new_session.
class SessionsPane : public std::enable_shared_from_this<SessionsPane> {
 public:
  explicit SessionsPane(Frame& frame) : frame_(frame) {}

  // Plugs the list keys and the new-session callable into the frame's hooks;
  // the hooks keep the object alive.
  static std::shared_ptr<SessionsPane> install(Frame& frame);

  void switch_session(const std::string& id);
  // An empty squad name means the router squad, else "system".
  void create_session(const std::string& squad);
  void delete_session(const std::string& id);
  void archive_session(const std::string& id);
  void unarchive_session(const std::string& id);
  // Shows the squad picker; `chosen` gets the squad of the button used.
  void pick_squad(std::function<void(const std::string&)> chosen);
  std::vector<std::string> squads_for_picker();
  // The picker, then a session with the chosen squad; any thread.
  void new_session();

 private:
  void install_keys();

  Frame& frame_;
};

}  // namespace ruvak::tui
