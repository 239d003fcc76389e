#include "internal/paths/workspace_reads.hpp"

#include "base/path.hpp"

namespace ruvak::paths {

std::string rewrite_undo_dir(const Env& env) { return path::join({home(env), "undo"}); }

Result<fs::RewriteHold> hold_workspace_reads(const Env& env) { return fs::hold_rewrites(rewrite_undo_dir(env), false); }

const std::vector<WorkspaceReader>& workspace_readers() {
  static const std::vector<WorkspaceReader> readers = {
      {"internal/tools/file.cpp", "Read: the lines of a file"},
      {"internal/tools/search.cpp", "Grep: grep reads the files under the path it is given"},
      {"internal/fileref/fileref.cpp", "the files a prompt names with \"@\""},
      {"internal/codeindex/codeindex.cpp", "the code index: each file of the repository it indexes"},
  };
  return readers;
}

}  // namespace ruvak::paths
