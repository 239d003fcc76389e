#include "internal/worktree/worktree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/gitrun/gitrun.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::worktree {

using nlohmann::json;

namespace {

// One git run: its output and, on failure, the error in the tools' form.
struct GitRun {
  std::string out;
  std::optional<Error> error;
};

GitRun run_git(const std::string& dir, const std::vector<std::string>& args) {
  // Nothing the repository's git configuration names may start: such a
  // repository is refused.
  auto cmd = gitrun::command("worktree", dir, args);
  if (!cmd.ok()) return GitRun{"", Error(fmt::format("git {}: {}", fmt::join(args, " "), cmd.error().message()))};
  proc::RunOptions opts;
  opts.combine_output = true;
  auto r = proc::run(Context(), *cmd, opts);
  GitRun g{r.out, std::nullopt};
  if (!r.ok())
    g.error = Error(fmt::format("git {}: {} ({})", fmt::join(args, " "), r.failure(), str::trim_space(r.out)));
  return g;
}

// Why git may not run in the repository at all (see gitrun::command).
Status refused(const std::string& repo) {
  auto cmd = gitrun::command("worktree", repo, {});
  if (!cmd.ok()) return Error::wrap("git", cmd.error());
  return ok_status();
}

}  // namespace

Result<std::string> git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = run_git(dir, args);
  if (r.error) return *r.error;
  return r.out;
}

Status preflight(const std::string& repo) {
  RUVAK_TRY(refused(repo));
  auto inside = git(repo, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.ok() || str::trim_space(*inside) != "true") return Error("not a git repo: " + repo);
  auto status = git(repo, {"status", "--porcelain"});
  // A failing status counts as dirty too: its message is the output.
  std::string out = status.ok() ? *status : status.error().message();
  if (!str::trim_space(out).empty()) return Error("dirty working tree: commit or stash before spawning worktrees");
  auto head = git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (head.ok() && str::trim_space(*head) == "HEAD") return Error("detached HEAD: checkout a branch first");
  return ok_status();
}

Result<Worktree> create(const std::string& repo, const std::string& path, const std::string& branch,
                        const std::string& base) {
  RUVAK_TRY(preflight(repo));
  RUVAK_ASSIGN(std::string abs, path::abs(path));
  RUVAK_TRY(git(repo, {"worktree", "add", "-b", branch, "--", abs, base.empty() ? "HEAD" : base}));
  return Worktree{abs, branch};
}

Result<std::string> merge(const std::string& repo, const std::string& branch) {
  RUVAK_TRY(refused(repo));
  // A merge already in progress holds the user's resolutions: this call
  // must not abort it.
  const bool in_progress = git(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok();
  auto merged = run_git(repo, {"merge", "--no-ff", "--", branch});
  if (!merged.error) return "merged " + branch;
  if (in_progress) return *merged.error;
  auto unmerged = git(repo, {"diff", "--name-only", "--diff-filter=U"});
  (void)git(repo, {"merge", "--abort"});
  return Error(fmt::format("merge conflict; aborted. files:\n{}\n--- merge output ---\n{}",
                           str::trim_space(unmerged.ok() ? *unmerged : std::string()), str::trim_space(merged.out)));
}

Result<std::vector<std::shared_ptr<runtime::Tool>>> tools(const std::string& repo) {
  namespace arg = runtime::arg;
  auto text = [](const auto& r) -> std::string { return r.ok() ? *r : "Error: " + r.error().message(); };
  RUVAK_ASSIGN(auto create_tool,
               runtime::make_function_tool(
                   {.name = "worktree_create",
                    .description = "Create an isolated git worktree at `path` on a new branch `branch` (optionally "
                                   "from `base`, default HEAD).",
                    .args = {arg::string("path", ""), arg::string("branch", ""), arg::string("base", "").opt()},
                    .result = runtime::Fields{arg::string("result", "")}},
                   [repo](runtime::ToolContext&, const json& args) -> Result<json> {
                     auto wt = create(repo, runtime::arg_string(args, "path"), runtime::arg_string(args, "branch"),
                                      runtime::arg_string(args, "base"));
                     if (!wt.ok()) return json{{"result", "Error: " + wt.error().message()}};
                     return json{{"result", fmt::format("worktree at {} on branch {}", wt->path, wt->branch)}};
                   }));
  RUVAK_ASSIGN(auto remove_tool,
               runtime::make_function_tool({.name = "worktree_remove",
                                            .description = "Remove a worktree previously created with worktree_create.",
                                            .args = {arg::string("path", "")},
                                            .result = runtime::Fields{arg::string("result", "")}},
                                           [repo, text](runtime::ToolContext&, const json& args) -> Result<json> {
                                             const std::string p = runtime::arg_string(args, "path");
                                             auto r = git(repo, {"worktree", "remove", "--force", "--", p});
                                             return json{{"result", r.ok() ? "removed " + p : text(r)}};
                                           }));
  RUVAK_ASSIGN(auto merge_tool,
               runtime::make_function_tool(
                   {.name = "worktree_merge",
                    .description = "Merge a worktree branch back into the current branch. Aborts cleanly on conflict "
                                   "and reports the conflicting files.",
                    .args = {arg::string("branch", "")},
                    .result = runtime::Fields{arg::string("result", "")}},
                   [repo, text](runtime::ToolContext&, const json& args) -> Result<json> {
                     return json{{"result", text(merge(repo, runtime::arg_string(args, "branch")))}};
                   }));
  return std::vector<std::shared_ptr<runtime::Tool>>{create_tool, remove_tool, merge_tool};
}

}  // namespace ruvak::worktree
