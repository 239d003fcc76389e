/*
 * Puts a settings change to the session's user as a single-choice question and reduces the answer
 * to a yes or no.
 */
#include "agent/settings_confirm.hpp"

#include "internal/askuser/askuser.hpp"

namespace ruvak::agent {

Result<bool> SettingsConfirmer::confirm(const Context& ctx, const std::string& session, const std::string& summary) {
  if (!reg_ || session.empty()) return false;
  askuser::Question q;
  q.kind = askuser::kKindSingle;
  q.prompt = "**Apply this settings change?**\n\n" + summary;
  q.choices = {"Cancel", "Apply"};
  q.default_value = "Cancel";
  q.item = askuser::QuestionItem{.kind = "settings", .name = "settings change", .source = ""};
  auto answer = reg_->ask(ctx, session, std::move(q));
  if (!answer.ok()) return answer.error();
  if (answer->cancelled || answer->selected.empty()) return false;
  // Compares label text, so this must match the entry in `choices` exactly: rewording only one
  // would turn every approval into a refusal.
  return answer->selected.front() == "Apply";
}

}  // namespace ruvak::agent
