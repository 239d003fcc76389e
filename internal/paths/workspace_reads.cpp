/*
 * Names the undo directory under the program home, takes the readers' hold on that directory, and
 * lists the sources that read workspace files under it. The directory and the hold come from the
 * same Env, so a reader must pass the Env its rewriters use or it locks a different place.
 */
#include "internal/paths/workspace_reads.hpp"

#include "base/path.hpp"

namespace ruvak::paths {

std::string rewrite_undo_dir(const Env& env) { return path::join({home(env), "undo"}); }

Result<fs::RewriteHold> hold_workspace_reads(const Env& env) { return fs::hold_rewrites(rewrite_undo_dir(env), false); }

const std::vector<WorkspaceReader>& workspace_readers() {
  // Built on the first call and shared by later ones; the views point into string literals, so
  // rows stay valid.
  static const std::vector<WorkspaceReader> readers = {
      {"internal/tools/file.cpp", "Read: the lines of a file"},
      {"internal/tools/search.cpp", "Grep: grep reads the files under the path it is given"},
      {"internal/fileref/fileref.cpp", "the files a prompt names with \"@\""},
      {"internal/codeindex/codeindex.cpp", "the code index: each file of the repository it indexes"},
      {"internal/astgrep/astgrep.cpp",
       "ast-grep reads the files itself: held for the whole run (a torn file put back first), and for the read of "
       "each file a rewrite changes"},
      {"internal/agentmd/agentmd.cpp", "the AGENT.md files of the project, for the prompt"},
      {"agent/instructions.cpp", "an agent's instruction file (a project's own lies in the workspace)"},
      {"internal/lsp/server.cpp", "the text of a document sent to a language server (opened and changed)"},
      {"internal/lsp/tools.cpp", "the lines a language server's answer points to"},
  };
  return readers;
}

}  // namespace ruvak::paths
