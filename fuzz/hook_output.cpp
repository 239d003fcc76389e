// What hook commands print and what users write in hooks.json: any text is
// folded into an outcome or left alone, and a refusal is never undone by a
// later answer.
#include "fuzz/fuzz.hpp"
#include "internal/hooks/config.hpp"
#include "internal/hooks/runner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  fuzz::quiet_log();
  std::string_view text = fuzz::as_text(data, size);
  auto pieces = fuzz::split_nul(text);
  static const char* kEvents[] = {hooks::kPreToolUse, hooks::kPostToolUse, hooks::kUserPromptSubmit,
                                  hooks::kSessionStart, hooks::kStop};
  const char* event = kEvents[size % (sizeof kEvents / sizeof kEvents[0])];

  // One command's output after nothing, and after an earlier refusal.
  for (auto out : pieces) {
    hooks::Outcome fresh;
    std::vector<std::string> contexts;
    bool used = hooks::apply_output(event, out, fresh, contexts);
    if (!used) {
      fuzz::require(
          fresh.decision == hooks::Decision::None && fresh.reason.empty() && contexts.empty() && !fresh.continue_,
          "an output that is not an answer changes nothing", text);
    } else {
      fuzz::require(str::trim_space(out).starts_with("{"), "only an object is an answer", text);
    }
    hooks::Outcome blocked;
    blocked.decision = hooks::Decision::Block;
    blocked.reason = "first";
    (void)hooks::apply_output(event, out, blocked, contexts);
    fuzz::require(blocked.blocked() && blocked.reason == "first", "a refusal and its reason stay", text);
  }

  // The same text as a hooks.json layer.
  auto cfg = hooks::parse(text);
  if (cfg.ok()) {
    size_t total = 0;
    for (const auto& [ev, list] : (*cfg)->events()) {
      total += list.size();
      for (const auto& m : list) (void)(*cfg)->matches(m.matcher, pieces.front());
      (void)(*cfg)->match(ev, pieces.back());
      size_t commands = 0;
      for (const auto& m : list) commands += m.hooks.size();
      fuzz::require((*cfg)->match(ev, "").size() == commands, "every matcher matches an empty subject", text);
    }
    auto twice = hooks::merge(*cfg, {*cfg});
    size_t merged = 0;
    for (const auto& [ev, list] : twice->events()) merged += list.size();
    const bool removes = !(*cfg)->removed().empty();
    fuzz::require(removes || merged == 2 * total, "a layer merged over itself runs every matcher twice", text);
  }
  return 0;
}
