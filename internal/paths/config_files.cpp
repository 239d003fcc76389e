#include "internal/paths/config_files.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::paths {

namespace {

constexpr ConfigFile kConfigFiles[] = {
    {"agents.json", WhenDamaged::Fails, "the program does not start"},
    {"models.json", WhenDamaged::Fails, "the program does not start"},
    {"agent.json", WhenDamaged::Fails, "the program does not start"},
    {"permissions.json", WhenDamaged::FailsClosed,
     "its last good rules stay; without them no allow rule applies and every call is asked"},
    {"hooks.json", WhenDamaged::FailsClosed, "its last good hooks stay, and every tool call is asked until it loads"},
    {"trusted_projects.json", WhenDamaged::FailsClosed, "no project counts as trusted"},
    {"mcp_config.json", WhenDamaged::NamedOnce, "no MCP server is started"},
    {"a2a_config.json", WhenDamaged::NamedOnce, "no remote agent is offered"},
    {"user_commands.json", WhenDamaged::NamedOnce, "no user command is offered"},
    {"preferences.json", WhenDamaged::NamedOnce,
     "no preference is set (a change replaces the file; the settings history keeps its content)"},
    {"lsp_config.json", WhenDamaged::NamedOnce, "the built-in language servers are used"},
    {"remote_registries.json", WhenDamaged::NamedOnce, "the default registries are used"},
    {"server.yaml", WhenDamaged::NamedOnce, "the settings tool shows no server settings"},
};

std::mutex g_damaged_mu;
std::set<std::string> g_damaged_told;

}  // namespace

std::span<const ConfigFile> config_files() { return kConfigFiles; }

const ConfigFile* config_file(std::string_view name) {
  for (const auto& f : kConfigFiles)
    if (f.name == name) return &f;
  return nullptr;
}

void report_damaged_config(const std::string& path, const Error& err) {
  const ConfigFile* row = config_file(path::base(path));
  std::string without = row ? std::string(row->without_it) : "it is ignored";
  log::printf("config: {}: {} ({})", path, err.message(), without);
  {
    std::lock_guard<std::mutex> l(g_damaged_mu);
    if (!g_damaged_told.insert(path).second) return;
  }
  std::fprintf(stderr, "config: cannot load %s: %s\n  Until it is mended %s.\n", str::visible(path).c_str(),
               str::visible(err.message()).c_str(), without.c_str());
}

void report_config_loaded(const std::string& path) {
  std::lock_guard<std::mutex> l(g_damaged_mu);
  g_damaged_told.erase(path);
}

}  // namespace ruvak::paths
