/*
 * Keeps a table of the temporary, undo, set-aside and private files that the program's writers
 * create, and sweeps leftover ones from the user's directories. The sweep never reads the table:
 * it works from its own name patterns and directory list, so a new custom temporary name that
 * should go at start has to be added in both places. It makes two passes, first over a fixed set
 * of directories and then over the index directory's own listing, for names whose fixed part
 * follows a variable one. All paths come from the Env passed in, and both passes add to one count.
 */
#include "internal/paths/temp_files.hpp"

#include <map>
#include <string>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::paths {

namespace {

// Names without a process id (older writers') go when unchanged this long.
constexpr int kOldTempSeconds = 10 * 60;

// Shared text for the rows whose leftovers go in two ways. It is a statement about the sweep
// below, so it holds for a row only while that sweep covers the row's name pattern and directory.
constexpr std::string_view kAtStart = "paths::remove_leftover_temps at start, and the writer's next write";
// For rows that name no sweep at start: a leftover may stay until its writer next writes in the
// same directory.
constexpr std::string_view kAtWrite = "the writer's next write of a file in that directory";

}  // namespace

// Each row gives the source file, what is written, the name pattern, the kind, and what clears the
// file away or why it is kept. The kind and the last text must agree: a SetAside row holds data
// that could not be decoded or loaded, so its text says what is kept, while a Temporary row says
// who removes it.
const std::vector<TempFileWriter>& temp_file_writers() {
  // Built once, on the first call, and alive until the program ends, so callers may hold on to the
  // returned reference. Initialization of a local static is thread-safe.
  static const std::vector<TempFileWriter> table = {
      {"internal/tools/file.cpp", "files written by Write, Edit, MultiEdit, revert and the code tools",
       ".<name>.tmp-<pid>-XXXXXX beside the file", TempKind::Temporary,
       "the next write of that file (under its lock), and the atomic writer's sweep"},
      {"internal/tools/file.cpp", "old bytes of a file rewritten in place", "<home>/undo/<dev>-<ino>.ruvak-undo",
       TempKind::UndoCopy,
       "put back by the next file tool call on the file through any of its names, by Grep, or by "
       "tools::recover_interrupted_writes at start"},
      {"internal/sessions/sessions.cpp", "conversation files", "<logs>/conversation_<pid>-XXXXXX.json.tmp",
       TempKind::Temporary, kAtStart},
      {"internal/sessions/stream.cpp", "conversation files changed a turn at a time",
       "<logs>/conversation_<pid>-XXXXXX.json.tmp", TempKind::Temporary, kAtStart},
      {"internal/sessions/stream.cpp", "conversation files that do not decode",
       "<logs>/conversation_<id>.json.corrupt-<ns>", TempKind::SetAside, "kept: they hold the user's conversation"},
      {"sorqel/idmap.cpp", "vector files of the semantic indexes", "<index>/<name>.sqim.tmp-<pid>-<hex>",
       TempKind::Temporary, "semindex::Store::open, and paths::remove_leftover_temps at start"},
      {"sorqel/internal/rotation/rotation.cpp", "cached rotation matrices", "<index>/matrices/.<name>.tmp-<pid>-XXXXXX",
       TempKind::Temporary, kAtWrite},
      {"internal/semindex/semindex.cpp", "meta files of the semantic indexes",
       "<index>/.<name>.meta.json.tmp-<pid>-XXXXXX", TempKind::Temporary, kAtStart},
      {"internal/semindex/semindex.cpp", "index files that do not load", "<index>/<file>.damaged-<UTC time>[-n]",
       TempKind::SetAside, "the newest 3 per file kept: at each set-aside, Store::open and at start"},
      {"internal/semindex/corpus.cpp", "file tables of the indexes", "<index>/.<name>.tmp-<pid>-XXXXXX",
       TempKind::Temporary, kAtStart},
      {"internal/embed/embed.cpp", "embedding cache entries", "<index>/embed_cache/<xx>/.<key>.vec.tmp-<pid>-XXXXXX",
       TempKind::Temporary, "the cache's first write into each of its directories in a process"},
      {"internal/configedit/history.cpp", "configuration files and the change history",
       ".tmp-cfg-<pid>-XXXXXX beside the file", TempKind::Temporary, kAtStart},
      {"internal/configedit/history.cpp", "a settings change history that does not decode",
       "<logs>/settings_history.json.unreadable-<stamp>", TempKind::SetAside,
       "kept: it holds the earlier content of configuration files"},
      {"internal/registries/registries.cpp", "installed registry items", ".tmp-cfg-<pid>-XXXXXX beside the file",
       TempKind::Temporary, kAtStart},
      {"internal/registrymeta/registrymeta.cpp", "registry metadata files", ".<name>.tmp-<pid>-XXXXXX beside the file",
       TempKind::Temporary, kAtStart},
      {"internal/permissions/persist.cpp", "permissions.json", ".permissions-<pid>-XXXXXX.json beside the file",
       TempKind::Temporary, "the writer's next write (a minute old or its writer gone)"},
      {"internal/permissions/trust.cpp", "the project trust store", "<home>/.<name>.tmp-<pid>-XXXXXX",
       TempKind::Temporary, kAtStart},
      {"internal/scheduler/scheduler.cpp", "schedules.json", "<home>/.schedules.json.tmp-<pid>-XXXXXX",
       TempKind::Temporary, kAtStart},
      {"internal/scheduler/scheduler.cpp", "a schedules.json that does not decode",
       "<home>/schedules.json.unreadable-<stamp>", TempKind::SetAside, "kept: the user's schedules"},
      {"internal/usercommands/usercommands.cpp", "a user command file that cannot be read", "<file>.unreadable-<stamp>",
       TempKind::SetAside, "kept: the user's commands"},
      {"base/file_lock.cpp", "old bytes of the task lists, mailboxes and sessions.json rewritten under their lock",
       ".<name>.ruvak-undo beside the file", TempKind::UndoCopy,
       "put back by the next fs::open_locked of the file (Interrupted::PutBack), under its lock"},
      {"internal/teammates/registry.cpp", "a session registry that does not decode", "<file>.bad-<stamp>-<hex>",
       TempKind::SetAside, "kept: the registry's sessions"},
      {"internal/softskills/learning.cpp", "per-session feedback records",
       "<logs>/agent_feedback.<pid>-XXXXXX.json.tmp", TempKind::Temporary, kAtStart},
      {"internal/softskills/stats.cpp", "_stats.json", "<softskills>/_stats.<pid>-XXXXXX.json.tmp", TempKind::Temporary,
       kAtStart},
      {"internal/softskills/stats.cpp", "a _stats.json that does not decode",
       "<softskills>/_stats.json.unreadable-<stamp>", TempKind::SetAside, "kept: the user's statistics"},
      {"internal/softskills/write.cpp", "soft-skill files and their index", ".<name>.tmp-<pid>-XXXXXX beside the file",
       TempKind::Temporary, kAtStart},
      {"internal/compress/statelog.cpp", "state logs", "<logs>/.<name>.tmp-<pid>-XXXXXX", TempKind::Temporary,
       kAtStart},
      {"internal/llm/openai.cpp", "images a model returned",
       "$TMPDIR/ruvak-images-XXXXXX/<ns>-<hex>.<ext> (directory 0700, files 0600)", TempKind::PrivateDir,
       "kept: the user was told their paths"},
      {"internal/mcp/start_dir.cpp", "the empty directory the user's MCP servers start in before trust",
       "<home>/run/mcp-XXXXXX, else $XDG_RUNTIME_DIR or $TMPDIR /ruvak-mcp-XXXXXX (directory 0700)",
       TempKind::PrivateDir, "removed at exit (one left by a killed process is empty unless a server wrote there)"},
      {"cmd/tui/settings_actions.cpp", "configuration files edited on the settings screen",
       ".<name>.tmp-<pid>-XXXXXX beside the file", TempKind::Temporary, kAtWrite},
      {"cmd/tui/settings_config.cpp", "new empty configuration files", ".<name>.tmp-<pid>-XXXXXX beside the file",
       TempKind::Temporary, kAtWrite},
      {"cmd/tui/settings_config.cpp", "the copy of a project's configuration file the external editor edits",
       "$TMPDIR/ruvak-edit-XXXXXX/<name> (directory 0700, file 0600)", TempKind::PrivateDir,
       "removed when the editor ends"},
  };
  return table;
}

// Returns how many entries were removed. Each pattern is a prefix and a suffix around the variable
// part: "conversation_412-ab12cd.json.tmp" fits the second one, while a set-aside
// "conversation_7.json.corrupt-123" lacks the suffix and so does not fit it.
int remove_leftover_temps(const Env& env) {
  // The custom names of the writers above; every directory also loses the
  // atomic writer's default names of dead writers.
  static constexpr fs::TempNames kKinds[] = {
      {"", ""},  // the atomic writer's default names
      {"conversation_", ".json.tmp"},
      {"agent_feedback.", ".json.tmp"},
      {"_stats.", ".json.tmp"},
      {".tmp-cfg-", ""},
      {".permissions-", ".json"},
  };
  // Looked up once, so that the directory pass, the matrices path and the listing further down all
  // work on the same directory.
  const std::string idx = index_dir(env);
  // These all lie under the user's home; the project's and the system's directories are not swept.
  // With a home of /opt/rh they include /opt/rh itself, /opt/rh/logs, /opt/rh/index/matrices and
  // /opt/rh/registry/agents.
  const std::vector<std::string> dirs = {home(env),
                                         logs_dir(env),
                                         idx,
                                         path::join({idx, "matrices"}),
                                         soft_skills_dir(env),
                                         skills_registry_write_dir(env),
                                         agents_registry_write_dir(env)};
  int removed = 0;
  for (const auto& d : dirs) {
    // Every directory is swept for every pattern, whichever writer uses it, so a writer that moves
    // to another directory of the list needs no change here.
    removed += fs::remove_leftover_temps(d, kKinds, kOldTempSeconds);
  }
  // Vector files' own temporary names: "<name>.sqim.tmp-<pid>-<hex>".
  if (auto names = fs::list_dir(idx); names.ok()) {
    // Works as a set: only the keys matter. Several damaged copies of one file share a key, so
    // each file is pruned once, after the whole listing has been read.
    std::map<std::string, bool> damaged_of;
    for (const auto& n : *names) {
      // These names begin with the index's own name, so no fixed prefix in the pattern list can
      // match them; the prefix has to be taken from the names found. If the directory cannot be
      // listed, this pass is skipped and the count so far is returned.
      if (size_t at = n.find(".sqim.tmp-"); at != std::string::npos) {
        // The 10 is the length of ".sqim.tmp-" and must change with it. For "code.sqim.tmp-412-9f"
        // the marker is at 4, so the prefix is the first 14 characters, "code.sqim.tmp-", and the
        // process id comes right after it. Two leftovers of one index sweep the same prefix twice.
        removed += fs::remove_leftover_temps(idx, n.substr(0, at + 10), "", kOldTempSeconds);
      }
      // The 9 is the length of ".damaged-". "code.sqim.damaged-A" and "code.sqim.damaged-B" both
      // give the key "code.sqim.damaged-", so copies are counted per damaged file and not across
      // the whole index.
      if (size_t at = n.find(".damaged-"); at != std::string::npos) damaged_of[n.substr(0, at + 9)] = true;
    }
    // Damaged copies go by number, not by age or writer, because they are set aside on purpose.
    // The table states the limit in words, so a change to kDamagedCopiesKept needs that row
    // changed too.
    for (const auto& [prefix, _] : damaged_of) removed += fs::keep_newest(idx, prefix, kDamagedCopiesKept);
  }
  // Counts pruned damaged copies as well as temporaries: two leftovers and one old copy give 3.
  return removed;
}

}  // namespace ruvak::paths
