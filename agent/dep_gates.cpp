#include "agent/dep_gates.hpp"

#include <fmt/core.h>

#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

const deps::Requirement& astgrep_requirement() {
  static const deps::Requirement kRequirement{
      .Command = "ast-grep",
      .Install = {.Default = "npm install -g @ast-grep/cli",
                  .PerOS = {{"linux", "pipx install ast-grep-cli"},
                            {"darwin", "brew install ast-grep"},
                            {"windows", "npm install -g @ast-grep/cli"}}},
      .Label = "ast-grep (structural search/rewrite)",
  };
  return kRequirement;
}

AstgrepDepGate make_astgrep_dep_gate(std::shared_ptr<askuser::Registry> reg, deps::InstallFunc installer) {
  if (!reg) return {};
  std::shared_ptr<deps::Confirmer> confirmer = deps::NewAskuserConfirmer(std::move(reg));
  return [confirmer, installer](runtime::ToolContext& tc) -> std::string {
    auto outcomes = deps::Ensure(tc.context(), tc.session_id(), {astgrep_requirement()}, confirmer.get(), installer);
    for (const auto& o : outcomes) {
      if (o.Available) continue;
      return "DEPENDENCY UNAVAILABLE — ast-grep could not be installed (" + o.Reason +
             "). Do NOT pretend it ran; use Grep to find matches and Edit/MultiEdit to change them, "
             "or tell the user ast-grep is required and could not be installed.";
    }
    return "";
  };
}

LSPDepGate make_lsp_dep_gate(std::shared_ptr<askuser::Registry> reg, deps::InstallFunc installer) {
  if (!reg) return {};
  std::shared_ptr<deps::Confirmer> confirmer = deps::NewAskuserConfirmer(std::move(reg));
  return [confirmer, installer](const Context& ctx, const std::string& session,
                                const std::vector<deps::Requirement>& reqs) -> Status {
    if (reqs.empty()) return ok_status();
    std::vector<std::string> items;
    for (const auto& o : deps::Ensure(ctx, session, reqs, confirmer.get(), installer)) {
      if (!o.Available) items.push_back(fmt::format("{} ({})", o.Requirement.Command, o.Reason));
    }
    if (items.empty()) return ok_status();
    return Error("language server dependency unavailable: " + str::join(items, "; "));
  };
}

SkillDepGate make_skill_dep_gate(std::shared_ptr<askuser::Registry> reg, SkillRequirements requires_for,
                                 deps::InstallFunc installer) {
  if (!reg) return {};
  std::shared_ptr<deps::Confirmer> confirmer = deps::NewAskuserConfirmer(std::move(reg));
  return [confirmer, requires_for, installer](runtime::ToolContext& tc, const std::string& skill) -> std::string {
    if (!requires_for) return "";
    auto reqs = requires_for(skill);
    if (!reqs.ok() || reqs->empty()) return "";
    std::string lines;
    for (const auto& o : deps::Ensure(tc.context(), tc.session_id(), *reqs, confirmer.get(), installer)) {
      if (o.Available) continue;
      lines += fmt::format("- `{}` ({}): {}\n", o.Requirement.Command, o.Requirement.Name(), o.Reason);
    }
    if (lines.empty()) return "";
    return "DEPENDENCY UNAVAILABLE — this skill needs tools that are not installed:\n" + lines +
           "Do NOT pretend these tools ran. Follow this skill's documented fallback, or tell the user the "
           "dependency is required and could not be installed.";
  };
}

}  // namespace ruvak::agent
