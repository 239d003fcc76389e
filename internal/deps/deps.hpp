// Required external commands: a program that a skill, a language server, an
// MCP server or a tool group needs on PATH, how to install it, and the check
// that offers the installation to the user when it is missing.
//
// Configuration files embed requirements under "requires":
//   {"command": "rg", "install": "apt-get install ripgrep", "label": "ripgrep"}
//   {"command": "gopls", "install": {"default": "go install golang.org/x/tools/gopls@latest",
//                                    "darwin": "brew install gopls"}}
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace YAML {
class Node;
}

namespace ruvak::askuser {
class Registry;
}

namespace ruvak::deps {

// How to install a command: one command line for every system, or one per
// operating system ("linux", "darwin", ... as current_os names them).
//
// Accepted forms, JSON and YAML alike: a string (the default command,
// trimmed), or a map of strings whose key "default" (any letter case) sets
// default_command and whose other keys, trimmed and lower-cased, name systems; every
// value is trimmed.
struct Install {
  std::string default_command;
  std::map<std::string, std::string> per_os;

  // The entry of the running system when present and not blank, else default_command;
  // trimmed.
  std::string command() const;
  // True when command() is empty.
  bool empty() const;

  bool operator==(const Install&) const = default;
};

// One external command that must be on PATH.
struct Requirement {
  std::string command;  // the executable looked up on PATH
  Install install;      // how to install it
  std::string label;    // a readable name for questions and messages

  // The trimmed label when not blank, else the command.
  std::string name() const;

  bool operator==(const Requirement&) const = default;
};

// The running operating system's name in lower case ("linux", "darwin").
std::string current_os();

// Written form: a string holding default_command when per_os is empty, else an
// object with every per_os entry plus "default" when default_command is not empty.
void to_json(nlohmann::json& j, const Install& in);
// {"command": ..., "install": ..., "label": ... (left out when empty)}.
void to_json(nlohmann::json& j, const Requirement& r);

// Decoders for configuration readers. Field names of a requirement match in
// any letter case (JSON); a missing or null "install" is an empty Install.
// Errors name what was wrong, for example
// "install: want a string or an object of strings, got array".
Result<Install> decode_install(const nlohmann::json& j);
Result<Requirement> decode_requirement(const nlohmann::json& j);
// YAML: a scalar is the string form; anything else must be a map of scalars.
// A requirement's keys are "command", "install" and "label".
Result<Install> decode_install_yaml(const YAML::Node& n);
Result<Requirement> decode_requirement_yaml(const YAML::Node& n);

// True when `command`, trimmed, is empty or names an executable: a name with
// "/" is tested as a path, any other is searched in the directories of this
// process's PATH (empty entries are skipped).
bool present(std::string_view command);

// What became of one missing requirement. installed and available are both
// true exactly when an installation put the command on PATH; otherwise both
// are false and reason says why it is still missing.
struct Outcome {
  Requirement requirement;
  bool installed = false;
  bool available = false;
  std::string reason;
};

// Asks the user whether to install a requirement.
class Confirmer {
 public:
  virtual ~Confirmer() = default;
  // True when the user approved; an error when the question itself failed.
  virtual Result<bool> confirm_install(const Context& ctx, const std::string& session, const Requirement& req) = 0;
};

// Runs an install command line and returns its output.
using InstallFunc = std::function<Result<std::string>(const Context& ctx, const std::string& command)>;

// For each requirement in order whose command is not blank and not present:
// asks `confirmer` (may be null) for the session, runs the approved install
// command with `installer` (may be empty) and checks PATH again. One Outcome
// per missing requirement; present ones give none. Never fails: every
// problem is an Outcome's reason:
//   "no install command is declared for <command>"
//   "cannot prompt for installation in this context"
//   "install prompt failed: <error>"
//   "user declined to install <name>"
//   "no installer is available in this context"
//   "install command failed: <error>"
//   "<command> is still not on PATH after install (it may need a new shell or a PATH update)"
std::vector<Outcome> ensure(const Context& ctx, const std::string& session, const std::vector<Requirement>& reqs,
                            Confirmer* confirmer, const InstallFunc& installer);

// Time limit of one install command.
inline constexpr int kInstallTimeoutSeconds = 600;

// Runs the command through the shell runner (safety floor, output filters,
// 600-second limit) in the process's working directory. The runner reports
// failures in its text, so this never returns an error.
Result<std::string> bash_installer(const Context& ctx, const std::string& command);

// The same, in the directory `dir` gives at each install ("" is the
// process's working directory); its error keeps the command from running
// and is the install's error.
InstallFunc bash_installer_in(std::function<Result<std::string>()> dir);

// A confirmer that asks the session through the ask-user registry: a
// "single" question with the choices "Skip" and "Install" (default "Skip")
// about an item of kind "package". Without a registry or a session it
// answers no without asking; a cancelled or empty answer is a no; the
// registry's error is passed on.
std::shared_ptr<Confirmer> make_askuser_confirmer(std::shared_ptr<askuser::Registry> registry);

}  // namespace ruvak::deps
