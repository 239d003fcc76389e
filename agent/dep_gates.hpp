// Dependency gates: right before a tool or server that needs outside
// programs is used, check that they are on PATH, offer the user to install
// what is missing, and turn what is still missing into the words the caller
// expects. Installed once per process into the packages that use them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/deps/deps.hpp"

namespace ruvak::askuser {
class Registry;
}
namespace ruvak::runtime {
class ToolContext;
}

namespace ruvak::agent {

// Empty when ast-grep can be used; otherwise the text the ast-grep tools
// return instead of running.
using AstgrepDepGate = std::function<std::string(runtime::ToolContext& tc)>;
// No error when every requirement can be used; the language-server manager
// does not start the server on an error.
using LSPDepGate =
    std::function<Status(const Context& ctx, const std::string& session, const std::vector<deps::Requirement>& reqs)>;
// Empty when the skill's requirements can be used; otherwise the text the
// skill-loading tool adds to its result under "dependency_status".
using SkillDepGate = std::function<std::string(runtime::ToolContext& tc, const std::string& skill)>;
// The requirements a skill declares (its requires.json).
using SkillRequirements = std::function<Result<std::vector<deps::Requirement>>(const std::string& skill)>;

// The fixed requirement of the ast-grep tools.
const deps::Requirement& astgrep_requirement();

// Each builder gives a gate that asks through its own install confirmer
// over `reg` and installs with `installer`; no gate (an empty function)
// without a registry. The ast-grep and skill gates ask in the tool context's
// own session.
AstgrepDepGate make_astgrep_dep_gate(std::shared_ptr<askuser::Registry> reg,
                                     deps::InstallFunc installer = deps::bash_installer);
LSPDepGate make_lsp_dep_gate(std::shared_ptr<askuser::Registry> reg,
                             deps::InstallFunc installer = deps::bash_installer);
// `requires_for` looks up a skill's requirements; a lookup error or no
// requirements means nothing to check.
SkillDepGate make_skill_dep_gate(std::shared_ptr<askuser::Registry> reg, SkillRequirements requires_for,
                                 deps::InstallFunc installer = deps::bash_installer);

}  // namespace ruvak::agent
