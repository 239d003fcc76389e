// Git worktrees for agents: a separate checkout on a new branch
// (worktree_create), its removal (worktree_remove) and the merge of a branch
// back into the repository's current branch (worktree_merge). Everything runs
// the system's git in the repository directory through gitrun::command
// (nothing the repository's git configuration or hooks name starts; such a
// repository is refused); every outcome is text for the model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::worktree {

struct Worktree {
  std::string path;  // absolute
  std::string branch;
};

// Runs git with `args` in `dir` (this process's directory when empty), both
// output streams together. Failure: "git <args>: <cause> (<trimmed output>)".
Result<std::string> git(const std::string& dir, const std::vector<std::string>& args);

// Why the repository is not fit for a new worktree: not a repository, a
// dirty tree (untracked files count) or a detached HEAD.
Status preflight(const std::string& repo);

// A new worktree at `path` (made absolute against this process's directory)
// on the new branch `branch`, from `base` ("HEAD" when empty).
Result<Worktree> create(const std::string& repo, const std::string& path, const std::string& branch,
                        const std::string& base);

// Merges `branch` with a merge commit. A merge that fails is aborted and the
// error lists the unmerged paths and git's output; a merge that was already
// in progress before the call is left as it was.
Result<std::string> merge(const std::string& repo, const std::string& branch);

// worktree_create, worktree_remove, worktree_merge for `repo`.
Result<std::vector<std::shared_ptr<runtime::Tool>>> tools(const std::string& repo);

}  // namespace ruvak::worktree
