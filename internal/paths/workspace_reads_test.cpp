#include "internal/paths/workspace_reads.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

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

using WorkspaceReadSources = test_support::ProgramSourcesTest;

// Every reader is listed and holds the rewrites shared; every source that
// takes the hold is listed; every reader of "@" references is listed.
TEST_F(WorkspaceReadSources, EveryReaderIsListedAndHoldsTheRewrites) {
  std::set<std::string> listed;
  for (const auto& r : workspace_readers()) {
    EXPECT_TRUE(listed.insert(std::string(r.source)).second) << r.source << " has two rows";
    EXPECT_NE(read(std::string(r.source)).find("hold_workspace_reads("), std::string::npos)
        << r.source << " reads without the hold";
  }
  // Where the hold is defined.
  const std::string hold_itself = "internal/paths/workspace_reads.cpp";
  for (const auto& [rel, mark] : marked(std::array{"hold_workspace_reads("}, {hold_itself}))
    EXPECT_TRUE(listed.count(rel)) << rel << " takes the hold and is not in paths::workspace_readers()";
  std::set<std::string> not_readers = kNotReaders;
  not_readers.insert(hold_itself);
  for (const auto& [rel, mark] : marked(kReaderMarks, not_readers)) {
    EXPECT_TRUE(listed.count(rel)) << rel << " reads workspace files (it uses \"" << mark
                                   << "\") and is not in paths::workspace_readers()";
  }
  for (const auto& r : ctxreads::readers()) {
    if (r.place != ctxreads::Place::FileReference) continue;
    EXPECT_TRUE(listed.count(std::string(r.source))) << r.source << " reads \"@\" references and is not listed";
  }
}

}  // namespace
}  // namespace ruvak::paths
