/*
 * Offers completions for the input's text and turns a chosen one into new input text. autocomplete
 * picks one of three sources by the text's shape and remembers shell and path candidates with the
 * text before them; apply then joins that prefix to the chosen candidate. Both calls share bang_
 * and at_, so apply is only meaningful for the latest autocomplete.
 */
#include "cmd/tui/completion.hpp"

#include "base/strings.hpp"
#include "cmd/tui/frame.hpp"
#include "internal/shellcomplete/shellcomplete.hpp"

namespace ruvak::tui {

InputCompletion::InputCompletion(std::function<std::string()> work_dir,
                                 std::function<void(const std::string&)> set_text, env::Getenv getenv)
    : work_dir_(std::move(work_dir)), set_text_(std::move(set_text)), getenv_(std::move(getenv)) {}

std::shared_ptr<InputCompletion> InputCompletion::install(Frame& frame) {
  Frame* f = &frame;
  auto c = std::make_shared<InputCompletion>(
      [f]() -> std::string {
        auto cur = f->current_session();
        return cur ? f->session_work_dir(cur->id) : "";
      },
      [f](const std::string& text) { f->input().set_text(text); });
  frame.hooks().autocomplete = [c](const std::string& text) { return c->autocomplete(text); };
  frame.hooks().autocompleted = [c](const std::string& entry, int index, term::Completion how) {
    return c->apply(entry, index, how);
  };
  return c;
}

std::vector<std::string> InputCompletion::autocomplete(const std::string& text) {
  if (!text.empty() && text[0] == '!') {
    // Old offers are dropped before anything else, or an index into the new list could pick a
    // candidate of an earlier one.
    bang_.reset();
    at_.reset();
    if (text == "!") return {};
    std::string line = text.substr(1);
    auto c = shellcomplete::complete(line, work_dir_(), getenv_);
    if (c.candidates.empty()) return {};
    // For "!git sta" the word starts at 4 in "git sta", so the prefix is "!git " and choosing
    // status.md gives "!git status.md".
    bang_ = Offer{c.candidates, "!" + line.substr(0, c.start)};
    return c.candidates;
  }
  bang_.reset();
  // Only the last blank-separated word is looked at, so a reference completes at the end of a
  // longer message.
  size_t cut = text.find_last_of(" \t\n");
  std::string token = cut == std::string::npos ? text : text.substr(cut + 1);
  if (!token.empty() && token[0] == '@') {
    at_.reset();
    auto candidates = shellcomplete::complete_path(token.substr(1), work_dir_(), getenv_);
    if (candidates.empty()) return {};
    at_ = Offer{candidates, text.substr(0, text.size() - token.size()) + "@"};
    return candidates;
  }
  at_.reset();
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos || text[first] != '/') return {};
  std::string_view typed = std::string_view(text).substr(first);
  std::vector<std::string> out;
  for (const auto& l : kSlashLabels) {
    if (std::string_view(l.shown).substr(0, typed.size()) == typed) out.emplace_back(l.shown);
  }
  return out;
}

bool InputCompletion::apply(const std::string& entry, int index, term::Completion how) {
  // Moving the highlight must not touch the input; false keeps the list open.
  if (how == term::Completion::Navigate) return false;
  if (bang_ && bang_->holds(index)) {
    set_text_(bang_->prefix + bang_->candidates[static_cast<size_t>(index)]);
    return true;
  }
  if (at_ && at_->holds(index)) {
    set_text_(at_->prefix + at_->candidates[static_cast<size_t>(index)]);
    return true;
  }
  std::string insert = entry;
  // A label such as "/goal <condition>" is replaced by its insert text "/goal "; an entry not in
  // the table goes in as it is.
  for (const auto& l : kSlashLabels) {
    if (entry == l.shown) insert = l.insert;
  }
  set_text_(insert);
  return true;
}

}  // namespace ruvak::tui
