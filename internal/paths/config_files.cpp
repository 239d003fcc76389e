/*
 * Keeps two fixed tables, one of configuration files with what follows when each is damaged, one
 * of source files with the kind of files they read, and tells the user about damaged
 * configuration. The tables are handed out as read-only views. A damaged file is looked up by its
 * base name to find the consequence to print, then logged at each report but shown on standard
 * error once per path, until that path is reported as loaded. The set of paths already shown is
 * the only state that changes, and a mutex guards it.
 */
#include "internal/paths/config_files.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::paths {

namespace {

// A row holds a file name, how damage to it is treated, and what follows from the damage. The name
// carries no directory, because the lookup compares it with a base name. The last text is printed
// in parentheses in the log and after "Until it is mended" on standard error, so it must be a
// clause with no full stop: the mcp_config.json row gives "Until it is mended no MCP server is
// started." The middle value is only stored here; nothing in the functions below acts on it.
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

using enum ReadKind;
// A row holds a source path, the kind of its reads and a note on what it reads. The using
// declaration above lets rows write Config for ReadKind::Config. Where a reader judges a command
// line, the note also states the size limit and what a failed or cut read leads to, such as
// refusing the line, so a change to that behaviour in the reader needs a change to its row.
constexpr FileReader kFileReaders[] = {
    {"agent/config_files.cpp", Config, "agents.json, models.json and the other runtime files of each layer"},
    {"agent/project_config.cpp", Config, "requires.json beside a project's AGENT.md"},
    {"agent/instructions.cpp", Config, "an agent's instruction file"},
    {"agent/registry_agent.cpp", Config, "an installed agent's agent.json and instruction.md"},
    {"agent/registries_deps.cpp", Config, "agents.json around an item install's dependencies"},
    {"agent/agent.cpp", Config, "the SKILL.md of each skill an agent names"},
    {"agent/runtime_config.cpp", Config, "the bash output filters"},
    {"cmd/tui/settings_config.cpp", Config, "the configuration file a settings tab shows and edits"},
    {"cmd/tui/settings_actions.cpp", Config, "agents.json, an agent's instruction file, an agent file imported"},
    {"cmd/tui/settings_view.cpp", Config, "a skill's SKILL.md and an agent's instruction file, shown"},
    {"cmd/importagent/importagent.cpp", Config, "the agent file imported and the registry agent it is compared with"},
    {"internal/permissions/permissions.cpp", Config, "permissions.json"},
    {"internal/permissions/reloader.cpp", Config, "permissions.json, read again on a change"},
    {"internal/permissions/trust.cpp", Config, "trusted_projects.json"},
    {"internal/permissions/persist.cpp", Config, "permissions.json, under its lock, before a rule is added"},
    {"internal/permissions/git_config.cpp", Config,
     "a repository's git configuration and index, judged before git runs"},
    {"internal/shell/git_config.cpp", Config,
     "a repository's git configuration files, for the permission gate and the safety floor"},
    {"internal/skills/skills.cpp", Config, "SKILL.md files"},
    {"internal/softskills/softskills.cpp", Config, "the SKILL.md of learned skills"},
    {"internal/softskills/write.cpp", Config, "the SKILL.md a change rewrites, and the skills' index (locked)"},
    {"internal/hooks/config.cpp", Config, "hooks.json"},
    {"internal/lsp/config.cpp", Config, "lsp_config.json"},
    {"internal/registries/journal.cpp", Config, "the journal of installed items"},
    {"internal/registries/items.cpp", Config, "installed items' agent.json and SKILL.md"},
    {"internal/registries/kinds.cpp", Config, "the configuration files items are installed into"},
    {"internal/registries/registries.cpp", Config, "remote_registries.json"},
    {"internal/registrymeta/registrymeta.cpp", Config, "the agents and skills of the local registries"},
    {"internal/usercommands/usercommands.cpp", Config, "user_commands.json"},
    {"internal/collectionctx/collectionctx.cpp", Config, "a collection's instructions and memory"},
    {"internal/filters/filters.cpp", Config, "the output filters of a directory"},
    {"internal/settings/settings.cpp", Config, "server.yaml and agents' instruction files, for the settings tool"},
    {"internal/configedit/sections.cpp", Config, "agents' agent.json"},
    {"internal/configedit/agents.cpp", Config, "agents' agent.json and instruction files, preferences.json"},
    {"internal/configedit/overlay.cpp", Config, "a layered configuration file before it is replaced"},
    {"internal/configedit/merge.cpp", Config, "every layer of a configuration file"},
    {"internal/configedit/history.cpp", Config, "the files a settings change touches, and settings_history.json"},
    {"internal/mcp/config.cpp", Config, "mcp_config.json and a2a_config.json"},
    {"internal/astgrep/astgrep.cpp", Workspace, "the files a search matched (sg reads them itself), and sgconfig.yml"},
    {"base/fsview.cpp", Config, "the files of a directory of skills"},
    {"agent/curator_hook.cpp", State, "a session's state log"},
    {"agent/learning_signals.cpp", State, "a session's state log and conversation"},
    {"internal/sessindex/sessindex.cpp", State, "conversation files, for the session index"},
    {"internal/softskills/learning.cpp", State, "the feedback of a session"},
    {"internal/softskills/stats.cpp", State, "_stats.json"},
    {"internal/precedents/precedents.cpp", State, "state logs"},
    {"internal/todo/todo.cpp", State, "a session's plan"},
    {"internal/scheduler/scheduler.cpp", State, "the schedules"},
    {"internal/embed/embed.cpp", State, "the cache of embeddings"},
    {"internal/semindex/semindex.cpp", State, "an index's meta file"},
    {"internal/semindex/corpus.cpp", State, "an index's table of files"},
    {"internal/teammates/registry.cpp", State, "the registry of teammates (locked)"},
    {"internal/teammates/mailbox.cpp", State, "mailboxes (locked)"},
    {"internal/tasks/tasks.cpp", State, "task lists (locked)"},
    {"internal/agentmd/agentmd.cpp", Workspace, "AGENT.md files (and the one a \"#\" note is added to, locked)"},
    {"internal/lsp/server.cpp", Workspace, "the files a language server is sent (opened and changed documents)"},
    {"internal/lsp/tools.cpp", Workspace, "the lines a language server's answer points to"},
    {"internal/codeindex/codeindex.cpp", Workspace, "each file of the repository it indexes"},
    {"internal/tools/safety.cpp", Other,
     "a script or sed program a command line runs, read within 1 MiB to judge its text (a read that fails or is "
     "cut refuses the line)"},
    {"internal/shell/invoke.cpp", Other,
     "a shell script a command line runs, read within 1 MiB for the permission rules (a read that fails or is cut "
     "leaves its commands known only when it runs)"},
    {"internal/shell/program_file.cpp", Other,
     "a program a command line runs by its path, its first 4 KiB and then its text within 1 MiB, to tell what kind "
     "of program it is (a read that fails or is cut leaves it one the floor cannot tell, which it refuses)"},
    {"internal/tools/project_runs.cpp", Other,
     "the makefiles, package.json files and program modules a command line runs, each read within 1 MiB to judge "
     "what they run (a read that fails or is cut refuses the line)"},
    {"internal/tools/project_cmake.cpp", Other,
     "the CMake files a configure reads, and the sources of the checks it compiles and runs, each read within 1 MiB "
     "to judge what they run (a read that fails or is cut refuses the line)"},
    {"internal/tools/project_build_tools.cpp", Other,
     "the manifests and generator comments of build tools a command line runs (Cargo.toml, go files ...), each read "
     "within 1 MiB to judge what they run (a read that fails or is cut refuses the line)"},
    {"internal/permissions/convert.cpp", Other,
     "a file named on the command line; a pipe (<(...)) is allowed there, and the user waits on it"},
    {"internal/docindex/docindex.cpp", Other, "the program's own documentation, within a size limit"},
    {"internal/docindex/nav.cpp", Other, "the program's own documentation, installed with it"},
};

// Guards g_damaged_told alone. The report functions hold it just for the set operation, so neither
// logging nor printing happens under it.
std::mutex g_damaged_mu;
// Paths shown on standard error and not reported as loaded since. They are kept whole and as
// given, so files of the same name in two directories get a notice each, and one file spelled in
// two ways counts as two.
std::set<std::string> g_damaged_told;

}  // namespace

// The view points into a constexpr array with static storage, so it stays valid for the whole run
// and can be read from several threads without a lock.
std::span<const ConfigFile> config_files() { return kConfigFiles; }

// A view of the static table as well, with the rows in the order written above.
std::span<const FileReader> file_readers() { return kFileReaders; }

// Compares the whole name, case included, row by row: "hooks.json" finds its row,
// "conf/hooks.json" does not. The pointer leads into the static table, so it stays valid and must
// not be freed.
const ConfigFile* config_file(std::string_view name) {
  for (const auto& f : kConfigFiles)
    if (f.name == name) return &f;
  // Null is the ordinary answer for a file the table does not list, and a caller has to test for
  // it.
  return nullptr;
}

// Meant to be called at each failed load, with report_config_loaded called for the same path after
// a good one. Three failures in a row of one hooks.json give three log lines and one notice; if it
// then loads and fails again, a second notice appears.
void report_damaged_config(const std::string& path, const Error& err) {
  // Only the base name is looked up, so the file finds its row whatever directory it lies in.
  const ConfigFile* row = config_file(path::base(path));
  // A file without a row is still reported, with a general clause that fits both messages. It is
  // made a string of its own because fprintf below needs c_str().
  std::string without = row ? std::string(row->without_it) : "it is ignored";
  // Comes before the test for repeats, so the log has the failures that standard error leaves out.
  log::printf("config: {}: {} ({})", path, err.message(), without);
  {
    std::lock_guard<std::mutex> l(g_damaged_mu);
    // The second member tells whether the path was new, so testing and marking are one step under
    // the lock: of two threads that report the same path at once, only one goes on to print.
    if (!g_damaged_told.insert(path).second) return;
  }
  // The lock is released by now, so a slow terminal does not hold up other reports.
  std::fprintf(stderr, "config: cannot load %s: %s\n  Until it is mended %s.\n", str::visible(path).c_str(),
               str::visible(err.message()).c_str(), without.c_str());
}

// Call it with the same spelling of the path that was reported as damaged, or the old mark stays
// and the next failure is not shown.
void report_config_loaded(const std::string& path) {
  std::lock_guard<std::mutex> l(g_damaged_mu);
  // Erasing a path that is not in the set does nothing, so this may follow any good load, with or
  // without an earlier failure.
  g_damaged_told.erase(path);
}

}  // namespace ruvak::paths
