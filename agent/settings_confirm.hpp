// The confirmer of security-sensitive settings changes: asks the session's
// user "Apply" or "Cancel" through the ask-user registry.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/settings/settings.hpp"

namespace ruvak::askuser {
class Registry;
}

namespace ruvak::agent {

class SettingsConfirmer final : public settings::Confirmer {
 public:
  explicit SettingsConfirmer(std::shared_ptr<askuser::Registry> reg) : reg_(std::move(reg)) {}

  // True when the user chose "Apply". Without a registry or a session: false
  // without asking. A cancelled or empty answer, or any other choice: false.
  // The registry's error is returned.
  Result<bool> confirm(const Context& ctx, const std::string& session, const std::string& summary) override;

 private:
  std::shared_ptr<askuser::Registry> reg_;
};

}  // namespace ruvak::agent
