// Writing permission files: lasting approvals and whole-file replacement.
//
// Every writer goes through one lock per file path within the process and
// the lock of the file's directory across processes, and reads the file again
// under them, so approvals given at the same moment (parallel tool calls,
// several gates sharing one file, other processes, the registry tools) never
// lose each other's rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {

// The allow rule that a lasting approval writes for one call. `args_text` is
// the flattened arguments; an empty `cwd` means "always", otherwise the rule
// is limited to that directory.
Rule build_approval_rule(std::string_view tool, std::string_view args_text, std::string_view cwd);

// Appends the approval rule to the allow list of the file at `path` (created
// with its directory when missing) unless an allow rule with the same text,
// expression and directory is there already.
Status persist_approval(const std::string& path, std::string_view tool, std::string_view args_text,
                        std::string_view cwd, const paths::Env& env = {});

// Replaces the file with the configuration in the wrapped layout through a
// temporary ".permissions-<random>.json" in the same directory (stale ones
// are cleared); the file ends with mode 0600. A symbolic link in the program
// home (or elsewhere outside the project of `env`) is followed and its target
// replaced; a file of the project is written only where it resolves inside
// the project (paths::check_write_target). Takes no lock: callers that read
// and write use update_file.
Status write_config_atomic(const std::string& path, const Config& cfg, const paths::Env& env = {});

// Reads the file (a missing file is an empty configuration; rules are not
// compiled), lets `mutate` change it and, when `mutate` returns true, writes
// it back with write_config_atomic — all under the file's locks.
// Errors: "read <path>: ...", "parse existing <path>: ...", or the write's.
Status update_file(const std::string& path, const std::function<bool(Config&)>& mutate, const paths::Env& env = {});

// Saves `data` as a new backup of the file at `path`: "<path>.bak", or, when
// that exists, the first free one of "<path>.bak.1", "<path>.bak.2", ...
// An existing backup is never replaced (the backup is created exclusively and
// flushed to disk). Returns the backup's path.
Result<std::string> write_backup(const std::string& path, std::string_view data);

// Runs `fn` holding the locks of `path`.
void with_file_lock(const std::string& path, const std::function<void()>& fn);

}  // namespace ruvak::permissions
