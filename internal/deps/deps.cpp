/*
 * Turns install requirements from JSON or YAML into Requirement values, finds out which commands
 * are missing and offers to install them. Map entries from both formats go through one helper, so
 * keys and values are normalised alike; which system's command applies is settled later, when
 * command() is called. ensure drives the rest for each requirement in turn: a presence check, the
 * confirmer, the installer, then a second presence check. That second check, not the installer's
 * result, decides whether the installation worked.
 */
#include "internal/deps/deps.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/tools/bash.hpp"

namespace ruvak::deps {

namespace {

// Sets one entry of a decoded install map.
void set_install_entry(Install& in, std::string_view key, std::string_view value) {
  // Keys must end up in the lower-case form that current_os returns, or command() would miss them:
  // " Darwin " is stored as "darwin". Two keys that differ only in case or outer spaces share one
  // slot, and the later one wins.
  std::string k = str::trimmed(key);
  if (str::equal_fold(k, "default")) {
    in.default_command = str::trimmed(value);
  } else {
    in.per_os[str::to_lower(k)] = str::trimmed(value);
  }
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories carry execute bits too. One execute bit of owner, group or others is enough:
// 0755 passes, while 0644 & 0111 is 0 and fails.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

const char* yaml_kind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Scalar: return "scalar";
    case YAML::NodeType::Null: return "null";
    default: return "undefined";
  }
}

// A scalar's text; null gives "". Anything else is refused.
Result<std::string> yaml_text(const YAML::Node& n, std::string_view what) {
  // IsDefined has to come first: looking up an absent key in a const yaml-cpp node gives an
  // invalid node, and asking that node for its type throws.
  if (!n.IsDefined() || n.IsNull()) return std::string();
  // Scalar() gives the text as written with no type conversion, so an unquoted 42 becomes "42".
  if (n.IsScalar()) return n.Scalar();
  return Error(fmt::format("{}: want a string, got {}", what, yaml_kind(n)), ErrorKind::Invalid);
}

class AskuserConfirmer final : public Confirmer {
 public:
  explicit AskuserConfirmer(std::shared_ptr<askuser::Registry> reg) : reg_(std::move(reg)) {}

  Result<bool> confirm_install(const Context& ctx, const std::string& session, const Requirement& req) override {
    // This is a plain no rather than an error, so ensure reports it as the user declining.
    if (!reg_ || session.empty()) return false;
    const std::string name = req.name();
    askuser::Question q;
    q.kind = askuser::kKindSingle;
    // The name and the command come from a skill's or a server's
    // configuration: each on one line as literal text, inside the program's
    // own sentence, a look-alike letter escaped.
    q.prompt = fmt::format(
        "**Install {}?**\n\nThis is required but the command \"{}\" is not installed. Approving "
        "runs:\n\n{}",
        askuser::literal(name, {.ascii = true}), askuser::literal(req.command, {.ascii = true}),
        askuser::code_block("sh", req.install.command()));
    // The last line of this method compares the answer with the text "Install", so the choice and
    // that comparison must change together.
    q.choices = {"Skip", "Install"};
    q.default_value = "Skip";
    q.item = askuser::QuestionItem{.kind = "package", .name = name, .source = ""};
    auto answer = reg_->ask(ctx, session, std::move(q));
    if (!answer.ok()) return answer.error();
    // The emptiness test also guards front(), which is undefined on an empty vector.
    if (answer->cancelled || answer->selected.empty()) return false;
    // Only the first selection counts and it must match exactly: "install", or "Skip" followed by
    // "Install", is a no.
    return answer->selected.front() == "Install";
  }

 private:
  std::shared_ptr<askuser::Registry> reg_;
};

}  // namespace

// Trims again although the decoders already did, because an Install can also be filled in
// directly. An entry of only blanks for the running system falls through to the default.
std::string Install::command() const {
  if (auto it = per_os.find(current_os()); it != per_os.end()) {
    std::string c = str::trimmed(it->second);
    if (!c.empty()) return c;
  }
  return str::trimmed(default_command);
}

// The answer depends on the running system: with only a "darwin" entry and no default, this is
// true on Linux.
bool Install::empty() const { return command().empty(); }

std::string Requirement::name() const {
  std::string l = str::trimmed(label);
  return l.empty() ? command : l;
}

// uname reports "Linux" or "Darwin", hence the lower-casing. If uname fails the result is "", and
// command() then normally ends up with the default.
std::string current_os() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return str::ascii_lower(u.sysname);
}

// An Install with nothing set is written as "", which decode_install reads back as an empty
// Install.
void to_json(nlohmann::json& j, const Install& in) {
  if (in.per_os.empty()) {
    j = in.default_command;
    return;
  }
  j = nlohmann::json::object();
  for (const auto& [os, cmd] : in.per_os) j[os] = cmd;
  if (!in.default_command.empty()) j["default"] = in.default_command;
}

void to_json(nlohmann::json& j, const Requirement& r) {
  j = nlohmann::json::object();
  j["command"] = r.command;
  j["install"] = r.install;
  if (!r.label.empty()) j["label"] = r.label;
}

Result<Install> decode_install(const nlohmann::json& j) {
  Install in;
  if (j.is_null()) return in;
  if (j.is_string()) {
    in.default_command = str::trimmed(j.get_ref<const std::string&>());
    return in;
  }
  if (!j.is_object()) {
    return Error(fmt::format("install: want a string or an object of strings, got {}", ruvak::json::kind_name(j)),
                 ErrorKind::Invalid);
  }
  // The first value that is not a string ends the decoding with an error, so a partly filled
  // Install is not returned.
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) {
      return Error(
          fmt::format("install: value of {} must be a string, got {}", str::quote(key), ruvak::json::kind_name(value)),
          ErrorKind::Invalid);
    }
    set_install_entry(in, key, value.get_ref<const std::string&>());
  }
  return in;
}

Result<Requirement> decode_requirement(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Error(fmt::format("requirement: want an object, got {}", ruvak::json::kind_name(j)), ErrorKind::Invalid);
  }
  Requirement r;
  RUVAK_TRY(ruvak::json::read_field(j, "command", r.command));
  RUVAK_TRY(ruvak::json::read_field(j, "label", r.label));
  if (const nlohmann::json* in = ruvak::json::find_field(j, "install")) {
    RUVAK_ASSIGN(r.install, decode_install(*in));
  }
  return r;
}

Result<Install> decode_install_yaml(const YAML::Node& n) {
  Install in;
  if (!n.IsDefined() || n.IsNull()) return in;
  if (n.IsScalar()) {
    in.default_command = str::trimmed(n.Scalar());
    return in;
  }
  if (!n.IsMap()) {
    return Error(fmt::format("install: want a string or a map of strings, got {}", yaml_kind(n)), ErrorKind::Invalid);
  }
  for (YAML::const_iterator it = n.begin(); it != n.end(); ++it) {
    RUVAK_ASSIGN(std::string key, yaml_text(it->first, "install key"));
    // A key without a value, such as "linux:", passes as "" and makes command() fall back to the
    // default. The JSON decoder refuses a null in the same place.
    RUVAK_ASSIGN(std::string value, yaml_text(it->second, "install: value of " + str::quote(key)));
    set_install_entry(in, key, value);
  }
  return in;
}

Result<Requirement> decode_requirement_yaml(const YAML::Node& n) {
  // This check has to precede the lookups below, since yaml-cpp throws when a scalar is
  // subscripted.
  if (!n.IsMap()) {
    return Error(fmt::format("requirement: want a map, got {}", yaml_kind(n)), ErrorKind::Invalid);
  }
  Requirement r;
  // A missing command decodes to "", which present counts as satisfied, so ensure passes over such
  // a requirement.
  RUVAK_ASSIGN(r.command, yaml_text(n["command"], "command"));
  RUVAK_ASSIGN(r.label, yaml_text(n["label"], "label"));
  RUVAK_ASSIGN(r.install, decode_install_yaml(n["install"]));
  return r;
}

bool present(std::string_view command) {
  std::string c = str::trimmed(command);
  if (c.empty()) return true;
  // A relative path with a slash, such as "bin/tool", is resolved against the working directory
  // and PATH is not consulted.
  if (c.find('/') != std::string::npos) return is_executable_file(c);
  // An empty entry would mean the working directory; a program there is not
  // an installed command.
  return env::find_executable(c, env::EmptyPathEntry::Skip).has_value();
}

// Requirements are handled one after another, each checked just before its turn. If a command is
// listed twice, the second entry gives no Outcome once the first was installed, but is asked about
// again if the first was declined.
std::vector<Outcome> ensure(const Context& ctx, const std::string& session, const std::vector<Requirement>& reqs,
                            Confirmer* confirmer, const InstallFunc& installer) {
  std::vector<Outcome> out;
  for (const Requirement& req : reqs) {
    if (present(req.command)) continue;
    Outcome o{.requirement = req};
    const std::string install = req.install.command();
    if (install.empty()) {
      o.reason = "no install command is declared for " + req.command;
    } else if (!confirmer) {
      // approved stays in scope for the rest of the chain, and its error is tested here before the
      // next branch reads its value. The user is asked before the installer is looked at, so a
      // question can be put even when there is no installer.
      o.reason = "cannot prompt for installation in this context";
    } else if (auto approved = confirmer->confirm_install(ctx, session, req); !approved.ok()) {
      o.reason = "install prompt failed: " + approved.error().message();
    } else if (!*approved) {
      o.reason = "user declined to install " + req.name();
    } else if (!installer) {
      o.reason = "no installer is available in this context";
    } else {
      auto ran = installer(ctx, install);
      // Presence is tested before the installer's result: an install command that reports failure
      // but leaves the program in place still counts as installed.
      if (present(req.command)) {
        o.installed = true;
        o.available = true;
      } else if (!ran.ok()) {
        o.reason = "install command failed: " + ran.error().message();
      } else {
        o.reason = req.command + " is still not on PATH after install (it may need a new shell or a PATH update)";
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Because failures come back as text, a failed command run this way shows up in ensure as "still
// not on PATH", not as "install command failed".
Result<std::string> bash_installer(const Context& ctx, const std::string& command) {
  return tools::run_bash(ctx, command, kInstallTimeoutSeconds, "");
}

InstallFunc bash_installer_in(std::function<Result<std::string>()> dir) {
  return [dir = std::move(dir)](const Context& ctx, const std::string& command) -> Result<std::string> {
    // An empty dir function stands for "". An error from dir() returns here, before the shell is
    // started. The closure owns dir, so whatever dir refers to must live as long as the returned
    // InstallFunc.
    RUVAK_ASSIGN(std::string d, dir ? dir() : Result<std::string>(std::string()));
    return tools::run_bash(ctx, command, kInstallTimeoutSeconds, d);
  };
}

std::shared_ptr<Confirmer> make_askuser_confirmer(std::shared_ptr<askuser::Registry> registry) {
  return std::make_shared<AskuserConfirmer>(std::move(registry));
}

}  // namespace ruvak::deps
