// The settings tools: agents read and change the program's own
// configuration through the layered configuration store, with credentials
// hidden when shown and security-sensitive changes put to the user first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::settings {

// Asks the user of a session whether a change may be made.
class Confirmer {
 public:
  virtual ~Confirmer() = default;
  // True: apply. False: declined (or nobody could be asked).
  virtual Result<bool> confirm(const Context& ctx, const std::string& session, const std::string& question) = 0;
};

// Replaces the process-wide confirmer (null: none).
void set_confirmer(std::shared_ptr<Confirmer> confirmer);

struct Deps {
  // Asks for the squads to be rebuilt; true when a reload was started.
  std::function<bool()> request_reload;
  paths::Env env;
  // The check the next start makes of the configuration (its loader). Every
  // write of a tool, an undo of the history included, is judged by it: a
  // write after which the configuration does not load, unless it already
  // failed before with the very same message, is undone (no history entry
  // left) and the tool answers with the loader's message. Absent: writes are
  // not checked.
  std::function<Status()> check_start;

  bool reload() const { return request_reload ? request_reload() : false; }
};

// The eight tools, in this order: get_settings, set_preference, set_agent,
// set_model, update_config, remove_config, rollback_settings,
// settings_history.
std::vector<std::shared_ptr<runtime::Tool>> new_tools(Deps deps);

}  // namespace ruvak::settings
