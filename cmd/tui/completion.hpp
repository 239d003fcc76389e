// Completion of the message input: command names and paths in a "!" shell
// line, paths after an "@" reference, and the "/" shortcuts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "platform/term/widgets.hpp"

namespace ruvak::tui {

class Frame;

// A shortcut as the list shows it and the text choosing it puts in the input.
struct SlashLabel {
  const char* shown;
  const char* insert;
};
inline constexpr SlashLabel kSlashLabels[] = {
    {"/help", "/help"},
    {"/compress", "/compress"},
    {"/create-skill", "/create-skill"},
    {"/create-skill <name>", "/create-skill "},
    {"/update-skill <name>", "/update-skill "},
    {"/learn", "/learn"},
    {"/learn-now", "/learn-now"},
    {"/learn-now <reason>", "/learn-now "},
    {"/learn <reason>", "/learn "},
    {"/status", "/status"},
    {"/init", "/init"},
    {"/goal <condition>", "/goal "},
    {"/upload <path>", "/upload "},
    {"/new", "/new"},
};

// The state of the two callbacks of the input field; UI thread only.
class InputCompletion {
 public:
  // `work_dir` gives the directory paths are completed in ("" for the
  // process's); `set_text` replaces the input's text.
  InputCompletion(std::function<std::string()> work_dir, std::function<void(const std::string&)> set_text,
                  env::Getenv getenv = env::process());

  // Plugs the callbacks into the frame's hooks (before it runs); the hooks
  // keep the object alive.
  static std::shared_ptr<InputCompletion> install(Frame& frame);

  // The entries to show for the input's text; none hides the list.
  std::vector<std::string> autocomplete(const std::string& text);
  // An entry was chosen; true when the list is to close.
  bool apply(const std::string& entry, int index, term::Completion how);

 private:
  struct Offer {
    std::vector<std::string> candidates;
    std::string prefix;  // the input text that goes before a chosen one
    bool holds(int index) const { return index >= 0 && static_cast<size_t>(index) < candidates.size(); }
  };

  std::function<std::string()> work_dir_;
  std::function<void(const std::string&)> set_text_;
  env::Getenv getenv_;
  std::optional<Offer> bang_, at_;
};

}  // namespace ruvak::tui
