#include "internal/paths/workspace_reads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::paths {
namespace {

// What marks a source as a reader of the workspace's files: the file tools'
// Read and Grep, an index pass over the files of a repository.
constexpr std::string_view kReaderMarks[] = {"kReadName", "kGrepName", "update_sources("};

// Sources that hold a mark and read no workspace file: where the mark is
// defined or named only.
const std::set<std::string> kNotReaders = {
    "internal/tools/tools.cpp",          // declares Read, which internal/tools/file.cpp runs
    "internal/semindex/corpus.cpp",      // the index pass itself: its callers read the files
    "internal/docindex/docindex.cpp",    // the program's own documentation, not the workspace
    "internal/softskills/curation.cpp",  // names the tools in what it tells the model
};

// Every reader is listed and holds the rewrites shared; every source that
// takes the hold is listed; every reader of "@" references is listed.
TEST(WorkspaceReadsTest, EveryReaderIsListedAndHoldsTheRewrites) {
  const char* src = std::getenv("RUVAK_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "RUVAK_SOURCE_DIR is not set (run the test through ctest)";
  std::vector<std::string> sources;
  test_support::collect_program_sources(src, "", sources);
  ASSERT_GT(sources.size(), 100u) << "the source tree was not found at " << src;
  std::set<std::string> listed;
  for (const auto& r : workspace_readers()) {
    EXPECT_TRUE(listed.insert(std::string(r.source)).second) << r.source << " has two rows";
    auto text = fs::read_file(path::join({src, std::string(r.source)}));
    ASSERT_TRUE(text.ok()) << r.source;
    EXPECT_NE(text->find("hold_workspace_reads("), std::string::npos) << r.source << " reads without the hold";
  }
  for (const auto& rel : sources) {
    if (rel == "internal/paths/workspace_reads.cpp") continue;
    auto text = fs::read_file(path::join({src, rel}));
    ASSERT_TRUE(text.ok());
    if (text->find("hold_workspace_reads(") != std::string::npos) {
      EXPECT_TRUE(listed.count(rel)) << rel << " takes the hold and is not in paths::workspace_readers()";
    }
    if (kNotReaders.count(rel)) continue;
    for (std::string_view mark : kReaderMarks) {
      if (text->find(mark) == std::string::npos) continue;
      EXPECT_TRUE(listed.count(rel)) << rel << " reads workspace files (it uses \"" << mark
                                     << "\") and is not in paths::workspace_readers()";
    }
  }
  for (const auto& r : ctxreads::readers()) {
    if (r.place != ctxreads::Place::FileReference) continue;
    EXPECT_TRUE(listed.count(std::string(r.source))) << r.source << " reads \"@\" references and is not listed";
  }
}

}  // namespace
}  // namespace ruvak::paths
