// Questions of the ask-user registry as dialogs over the main page: a form
// of check boxes for "multi", buttons for "single" and "confirm", a text
// field for anything else. Every way out of a dialog resolves its question.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ruvak::askuser {
struct Question;
}

namespace ruvak::tui {

class Frame;
class MarkdownRenderer;

// The character shown for each typed character of a secret answer.
inline constexpr char32_t kSecretMask = U'*';

class AskDialogs {
 public:
  explicit AskDialogs(Frame& frame);
  ~AskDialogs();

  // Plugs the registry hook and the show-pending-on-switch hook into the
  // frame; the hooks keep the object alive.
  static std::shared_ptr<AskDialogs> install(Frame& frame);

  // The registry's notify hook (the asking task, never the UI thread): shows
  // the question when the UI runs and it is for the session shown (or for no
  // session), and returns once the dialog is up.
  void on_ask_user(const askuser::Question& q);
  // The questions still open for a session that has just become the one
  // shown (UI thread); a question already shown is not shown twice.
  void show_pending(const std::string& session);
  // Builds and shows the dialog of one question (UI thread).
  void show(const askuser::Question& q);

 private:
  void finish(const askuser::Question& q, std::vector<std::string> selected, std::string text, bool cancelled);

  Frame& frame_;
  // Prompts are rendered as the chat renders answers, at the dialogs' own
  // width: a renderer of their own leaves the chat's one at its width.
  std::unique_ptr<MarkdownRenderer> markdown_;
  std::set<std::string> shown_;  // ids of the questions on screen; UI thread
};

}  // namespace ruvak::tui
