// Build options of the process-wide infrastructure and of every generation.
#pragma once

#include <optional>
#include <string>

namespace ruvak::agent {

// Passed by value to the infrastructure build, to every generation build and
// to reloads. The entry point sets SoftSkillsDir, AppName, ConfigPath,
// ConfigPathStrict, CuratorEnabled and DebugLogging (and Repo after the
// infrastructure stands); the other fields stay at their zero values there.
struct Options {
  // Soft-skill library directory; when not blank it replaces the resolved one.
  std::string SoftSkillsDir;
  // When CuratorEnabled is unset, the agent "curator" is disabled.
  bool DisableAutoCurate = false;
  // Repository directory; empty means the process's working directory.
  std::string Repo;
  // When not blank, replaces the resolved path of the MCP configuration file.
  std::string MCPSConfigPath;
  // When not blank, replaces the resolved path of the permissions file.
  std::string PermissionsConfigPath;
  // Application name; empty means "ruvak".
  std::string AppName;
  // An explicit agents.json, read alone instead of the layered file.
  std::string ConfigPath;
  // A missing explicit agents.json is an error instead of being tolerated.
  bool ConfigPathStrict = false;
  // When set, the enabled flag of the agent "curator".
  std::optional<bool> CuratorEnabled;
  // Full payloads in the event log; model requests in the events plugin.
  bool DebugLogging = false;
  // Handed to each lead's teammate agent: suppresses inbox polling.
  bool BackgroundMailboxDelivery = false;
  // A lead whose model cannot be constructed gets a deferred model instead of failing the build.
  bool DeferModelErrors = false;
  // The spawn_session tool is offered to leads that ask for it.
  bool SessionSpawning = false;
};

}  // namespace ruvak::agent
