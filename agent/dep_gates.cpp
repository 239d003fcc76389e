/*
 * Each builder wraps deps::ensure in a closure that checks requirements, may ask the user and
 * install, and turns the outcomes into the caller's kind of answer. The closure shares ownership
 * of one confirmer made over the registry, so the confirmer lives as long as the gate. The
 * ast-grep and skill gates answer with text, empty when nothing is missing, while the
 * language-server gate answers with a Status. They differ in where the requirements come from: a
 * fixed one, the call's arguments, or a lookup by skill name.
 */
#include "agent/dep_gates.hpp"

#include <fmt/core.h>

#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

// Built on the first call and kept until the process ends, so callers may hold the reference.
const deps::Requirement& astgrep_requirement() {
  static const deps::Requirement kRequirement{
      .command = "ast-grep",
      .install = {.default_command = "npm install -g @ast-grep/cli",
                  .per_os = {{"linux", "pipx install ast-grep-cli"},
                             {"darwin", "brew install ast-grep"},
                             {"windows", "npm install -g @ast-grep/cli"}}},
      .label = "ast-grep (structural search/rewrite)",
  };
  return kRequirement;
}

AstgrepDepGate make_astgrep_dep_gate(std::shared_ptr<askuser::Registry> reg, deps::InstallFunc installer) {
  // Tested before the registry is moved into the confirmer. Callers must test the gate before use,
  // since calling an empty std::function throws std::bad_function_call.
  if (!reg) return {};
  std::shared_ptr<deps::Confirmer> confirmer = deps::make_askuser_confirmer(std::move(reg));
  return [confirmer, installer](runtime::ToolContext& tc) -> std::string {
    auto outcomes = deps::ensure(tc.context(), tc.session_id(), {astgrep_requirement()}, confirmer.get(), installer);
    for (const auto& o : outcomes) {
      if (o.available) continue;
      // The list passed to ensure holds one requirement, so returning at the first missing outcome
      // loses nothing.
      return "DEPENDENCY UNAVAILABLE — ast-grep could not be installed (" + o.reason +
             "). Do NOT pretend it ran; use Grep to find matches and Edit/MultiEdit to change them, "
             "or tell the user ast-grep is required and could not be installed.";
    }
    return "";
  };
}

LSPDepGate make_lsp_dep_gate(std::shared_ptr<askuser::Registry> reg, deps::InstallFunc installer) {
  if (!reg) return {};
  std::shared_ptr<deps::Confirmer> confirmer = deps::make_askuser_confirmer(std::move(reg));
  // The session comes from the caller here, as there is no tool context to take it from.
  return [confirmer, installer](const Context& ctx, const std::string& session,
                                const std::vector<deps::Requirement>& reqs) -> Status {
    if (reqs.empty()) return ok_status();
    std::vector<std::string> items;
    for (const auto& o : deps::ensure(ctx, session, reqs, confirmer.get(), installer)) {
      // All failures are gathered before returning, so one error names every missing server, as in
      // "a (reason); b (reason)".
      if (!o.available) items.push_back(fmt::format("{} ({})", o.requirement.command, o.reason));
    }
    if (items.empty()) return ok_status();
    return Error("language server dependency unavailable: " + str::join(items, "; "));
  };
}

SkillDepGate make_skill_dep_gate(std::shared_ptr<askuser::Registry> reg, SkillRequirements requires_for,
                                 deps::InstallFunc installer) {
  if (!reg) return {};
  std::shared_ptr<deps::Confirmer> confirmer = deps::make_askuser_confirmer(std::move(reg));
  return [confirmer, requires_for, installer](runtime::ToolContext& tc, const std::string& skill) -> std::string {
    // Without a lookup function nothing can be checked, and the skill loads with no status text.
    if (!requires_for) return "";
    auto reqs = requires_for(skill);
    // The error test comes first because the result holds no list to look into when the lookup
    // failed.
    if (!reqs.ok() || reqs->empty()) return "";
    std::string lines;
    for (const auto& o : deps::ensure(tc.context(), tc.session_id(), *reqs, confirmer.get(), installer)) {
      if (o.available) continue;
      // Only missing programs get a line, so a skill with one of two installed reports just the
      // other.
      lines += fmt::format("- `{}` ({}): {}\n", o.requirement.command, o.requirement.name(), o.reason);
    }
    if (lines.empty()) return "";
    return "DEPENDENCY UNAVAILABLE — this skill needs tools that are not installed:\n" + lines +
           "Do NOT pretend these tools ran. Follow this skill's documented fallback, or tell the user the "
           "dependency is required and could not be installed.";
  };
}

}  // namespace ruvak::agent
