// Build options of the process-wide infrastructure and of every generation.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ruvak::agent {

// Passed by value to the infrastructure build, to every generation build and
// to reloads. The entry point sets soft_skills_dir, app_name, config_path,
// config_path_strict, curator_enabled and debug_logging (and repo after the
// infrastructure stands); the other fields stay at their zero values there.
struct Options {
  // Soft-skill library directory; when not blank it replaces the resolved one.
  std::string soft_skills_dir;
  // When curator_enabled is unset, the agent "curator" is disabled.
  bool disable_auto_curate = false;
  // Repository directory; empty means the process's working directory.
  std::string repo;
  // When not blank, replaces the resolved path of the MCP configuration file.
  std::string mcps_config_path;
  // When not blank, replaces the resolved path of the permissions file.
  std::string permissions_config_path;
  // Application name; empty means "ruvak".
  std::string app_name;
  // An explicit agents.json, read alone instead of the layered file.
  std::string config_path;
  // A missing explicit agents.json is an error instead of being tolerated.
  bool config_path_strict = false;
  // When set, the enabled flag of the agent "curator".
  std::optional<bool> curator_enabled;
  // Full payloads in the event log; model requests in the events plugin.
  bool debug_logging = false;
  // A lead whose model cannot be constructed gets a deferred model instead of failing the build.
  bool defer_model_errors = false;
  // The spawn_session tool is offered to leads that ask for it.
  bool session_spawning = false;
  // Puts the question whether to trust a project's own permission file
  // (project, file, what it grants): yes, no, or nothing when nobody can be
  // asked. Empty: asked on the terminal. Set by a front end that reads the
  // terminal itself.
  std::function<std::optional<bool>(const std::string&, const std::string&, const std::string&)> trust_ask;
};

}  // namespace ruvak::agent
