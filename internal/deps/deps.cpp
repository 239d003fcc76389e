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

std::string trimmed(std::string_view s) { return std::string(str::trim_space(s)); }

// Sets one entry of a decoded install map.
void set_install_entry(Install& in, std::string_view key, std::string_view value) {
  std::string k = trimmed(key);
  if (str::equal_fold(k, "default")) {
    in.Default = trimmed(value);
  } else {
    in.PerOS[str::to_lower(k)] = trimmed(value);
  }
}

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
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (n.IsScalar()) return n.Scalar();
  return Error(fmt::format("{}: want a string, got {}", what, yaml_kind(n)), ErrorKind::Invalid);
}

class AskuserConfirmer final : public Confirmer {
 public:
  explicit AskuserConfirmer(std::shared_ptr<askuser::Registry> reg) : reg_(std::move(reg)) {}

  Result<bool> ConfirmInstall(const Context& ctx, const std::string& session, const Requirement& req) override {
    if (!reg_ || session.empty()) return false;
    const std::string name = req.Name();
    askuser::Question q;
    q.kind = askuser::kKindSingle;
    q.prompt =
        fmt::format("**Install {}?**\n\nThis is required but `{}` is not installed. Approving runs:\n\n```sh\n{}\n```",
                    name, req.Command, req.Install.Command());
    q.choices = {"Skip", "Install"};
    q.default_value = "Skip";
    q.item = askuser::QuestionItem{.kind = "package", .name = name, .source = ""};
    auto answer = reg_->Ask(ctx, session, std::move(q));
    if (!answer.ok()) return answer.error();
    if (answer->cancelled || answer->selected.empty()) return false;
    return answer->selected.front() == "Install";
  }

 private:
  std::shared_ptr<askuser::Registry> reg_;
};

}  // namespace

std::string Install::Command() const {
  if (auto it = PerOS.find(CurrentOS()); it != PerOS.end()) {
    std::string c = trimmed(it->second);
    if (!c.empty()) return c;
  }
  return trimmed(Default);
}

bool Install::Empty() const { return Command().empty(); }

std::string Requirement::Name() const {
  std::string l = trimmed(Label);
  return l.empty() ? Command : l;
}

std::string CurrentOS() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return str::ascii_lower(u.sysname);
}

void to_json(nlohmann::json& j, const Install& in) {
  if (in.PerOS.empty()) {
    j = in.Default;
    return;
  }
  j = nlohmann::json::object();
  for (const auto& [os, cmd] : in.PerOS) j[os] = cmd;
  if (!in.Default.empty()) j["default"] = in.Default;
}

void to_json(nlohmann::json& j, const Requirement& r) {
  j = nlohmann::json::object();
  j["command"] = r.Command;
  j["install"] = r.Install;
  if (!r.Label.empty()) j["label"] = r.Label;
}

Result<Install> DecodeInstall(const nlohmann::json& j) {
  Install in;
  if (j.is_null()) return in;
  if (j.is_string()) {
    in.Default = trimmed(j.get_ref<const std::string&>());
    return in;
  }
  if (!j.is_object()) {
    return Error(fmt::format("install: want a string or an object of strings, got {}", json::kind_name(j)),
                 ErrorKind::Invalid);
  }
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) {
      return Error(
          fmt::format("install: value of {} must be a string, got {}", str::quote(key), json::kind_name(value)),
          ErrorKind::Invalid);
    }
    set_install_entry(in, key, value.get_ref<const std::string&>());
  }
  return in;
}

Result<Requirement> DecodeRequirement(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Error(fmt::format("requirement: want an object, got {}", json::kind_name(j)), ErrorKind::Invalid);
  }
  Requirement r;
  RUVAK_TRY(json::read_field(j, "command", r.Command));
  RUVAK_TRY(json::read_field(j, "label", r.Label));
  if (const nlohmann::json* in = json::find_field(j, "install")) {
    RUVAK_ASSIGN(r.Install, DecodeInstall(*in));
  }
  return r;
}

Result<Install> DecodeInstallYAML(const YAML::Node& n) {
  Install in;
  if (!n.IsDefined() || n.IsNull()) return in;
  if (n.IsScalar()) {
    in.Default = trimmed(n.Scalar());
    return in;
  }
  if (!n.IsMap()) {
    return Error(fmt::format("install: want a string or a map of strings, got {}", yaml_kind(n)), ErrorKind::Invalid);
  }
  for (YAML::const_iterator it = n.begin(); it != n.end(); ++it) {
    RUVAK_ASSIGN(std::string key, yaml_text(it->first, "install key"));
    RUVAK_ASSIGN(std::string value, yaml_text(it->second, "install: value of " + str::quote(key)));
    set_install_entry(in, key, value);
  }
  return in;
}

Result<Requirement> DecodeRequirementYAML(const YAML::Node& n) {
  if (!n.IsMap()) {
    return Error(fmt::format("requirement: want a map, got {}", yaml_kind(n)), ErrorKind::Invalid);
  }
  Requirement r;
  RUVAK_ASSIGN(r.Command, yaml_text(n["command"], "command"));
  RUVAK_ASSIGN(r.Label, yaml_text(n["label"], "label"));
  RUVAK_ASSIGN(r.Install, DecodeInstallYAML(n["install"]));
  return r;
}

bool Present(std::string_view command) {
  std::string c = trimmed(command);
  if (c.empty()) return true;
  if (c.find('/') != std::string::npos) return is_executable_file(c);
  // An empty entry would mean the working directory; a program there is not
  // an installed command.
  return env::find_executable(c, env::EmptyPathEntry::Skip).has_value();
}

std::vector<Outcome> Ensure(const Context& ctx, const std::string& session, const std::vector<Requirement>& reqs,
                            Confirmer* confirmer, const InstallFunc& installer) {
  std::vector<Outcome> out;
  for (const Requirement& req : reqs) {
    if (Present(req.Command)) continue;
    Outcome o{.Requirement = req};
    const std::string install = req.Install.Command();
    if (install.empty()) {
      o.Reason = "no install command is declared for " + req.Command;
    } else if (!confirmer) {
      o.Reason = "cannot prompt for installation in this context";
    } else if (auto approved = confirmer->ConfirmInstall(ctx, session, req); !approved.ok()) {
      o.Reason = "install prompt failed: " + approved.error().message();
    } else if (!*approved) {
      o.Reason = "user declined to install " + req.Name();
    } else if (!installer) {
      o.Reason = "no installer is available in this context";
    } else {
      auto ran = installer(ctx, install);
      if (Present(req.Command)) {
        o.Installed = true;
        o.Available = true;
      } else if (!ran.ok()) {
        o.Reason = "install command failed: " + ran.error().message();
      } else {
        o.Reason = req.Command + " is still not on PATH after install (it may need a new shell or a PATH update)";
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::string> BashInstaller(const Context& ctx, const std::string& command) {
  return tools::run_bash(ctx, command, kInstallTimeoutSeconds, "");
}

std::shared_ptr<Confirmer> NewAskuserConfirmer(std::shared_ptr<askuser::Registry> registry) {
  return std::make_shared<AskuserConfirmer>(std::move(registry));
}

}  // namespace ruvak::deps
