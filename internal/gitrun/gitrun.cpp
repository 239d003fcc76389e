/*
 * Builds the git commands the program runs for itself and refuses those whose repository
 * configuration names programs to start. A request passes the call site check, then the
 * configuration check, and only then gets its overrides, arguments and environment. Nothing is run
 * here: the caller receives a command or an error.
 */
#include "internal/gitrun/gitrun.hpp"

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/git_config.hpp"

namespace ruvak::gitrun {

namespace {

constexpr CallSite kCallSites[] = {
    {"codeindex.ls_files", "internal/codeindex/codeindex.cpp", "ls-files -z (the files search_code and reindex_code index)"},
    {"worktree", "internal/worktree/worktree.cpp",
     "rev-parse, status --porcelain, worktree add/remove, merge, merge --abort, diff --name-only (the worktree tools)"},
};

// The value that makes a key of the table run nothing.
std::string neutral_value(const permissions::GitKeyClass& k) {
  // The kind is tested before the name, which is how core.fsmonitor gets "false" rather than the
  // empty value at the end.
  if (k.kind == permissions::GitKeyKind::RunsUnlessBoolean) return "false";
  if (k.pattern == "core.hookspath") return "/dev/null";
  // ":" is the shell command that does nothing and succeeds, so git carries on with the text
  // unedited.
  if (k.pattern.ends_with("editor")) return ":";
  return "";
}

}  // namespace

std::span<const CallSite> call_sites() { return kCallSites; }

const std::vector<std::string>& overrides() {
  // Built once on first use and deliberately never freed, so the returned reference stays valid
  // even during shutdown.
  static const auto* out = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& k : permissions::git_key_table()) {
      if (k.kind != permissions::GitKeyKind::Runs && k.kind != permissions::GitKeyKind::RunsUnlessBoolean) continue;
      // A key with a name of the user's in it cannot be set for every name:
      // the repository's own entries of that kind stop the run instead.
      if (k.pattern.find('*') != std::string_view::npos) continue;
      v->push_back(fmt::format("{}={}", k.pattern, neutral_value(k)));
    }
    return v;
  }();
  return *out;
}

Result<proc::Command> command(std::string_view site, const std::string& dir, const std::vector<std::string>& args) {
  bool listed = false;
  // Checked first, so an unlisted site is refused before any repository configuration is read.
  for (const auto& s : kCallSites) listed = listed || s.name == site;
  if (!listed) return Error(fmt::format("git run from an unlisted place {}", str::quote(site)), ErrorKind::Permission);
  auto where = path::abs(dir.empty() ? "." : dir);
  if (!where.ok()) return where.error();
  auto programs = permissions::repository_config_programs(*where);
  if (!programs.ok())
    return Error(fmt::format("the repository's git configuration cannot be read: {}", programs.error().message()),
                 ErrorKind::Permission);
  // Hooks are pointed away on every run (core.hooksPath); any other entry
  // stops it.
  std::vector<std::string> left;
  // Only entries starting with "hook " are dropped; a single other entry is enough to refuse the
  // run.
  for (auto& p : *programs)
    if (!p.starts_with("hook ")) left.push_back(std::move(p));
  if (!left.empty())
    return Error(fmt::format("the repository's git configuration names programs git would run: {}",
                             str::visible(str::join(left, "; "))),
                 ErrorKind::Permission);
  proc::Command c;
  c.argv.push_back("git");
  // The -c pairs must stand before the subcommand, as in "git -c core.editor=: status", because
  // git reads them as its own options only there.
  for (const auto& o : overrides()) {
    c.argv.push_back("-c");
    c.argv.push_back(o);
  }
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  // With no terminal prompt, git fails instead of waiting for credentials nobody can type.
  c.env = proc::environ_with({{"GIT_TERMINAL_PROMPT", "0"},
                              {"GIT_LFS_SKIP_SMUDGE", "1"},
                              {"GIT_NO_LAZY_FETCH", "1"},
                              {"GIT_MERGE_AUTOEDIT", "no"}});
  return c;
}

}  // namespace ruvak::gitrun
