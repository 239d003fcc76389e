#include "internal/paths/temp_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::paths {
namespace {

// What marks a source file as a writer of temporary files, undo copies or
// set-aside copies.
constexpr const char* kWriterMarks[] = {
    "write_file_atomic(",
    "mkstemp",
    "mkdtemp",
    "rewrite_in_place(",
    "rewrite_in_place_at(",
    ".tmp-",
    "XXXXXX",
    "\".damaged-",
    ".corrupt-",
    ".unreadable-",
    ".bad-",
    "make_temp_dir(",
};

// The mechanism itself, not a writer.
const std::set<std::string> kMechanism = {"base/fs.cpp", "base/fs_inplace.cpp", "internal/paths/temp_files.cpp"};

using TempFileSources = test_support::ProgramSourcesTest;

// Every source file that writes temporary files, undo copies or set-aside
// copies is in the table, and every file the table names still writes
// some.
TEST_F(TempFileSources, EveryWriterIsListed) {
  std::set<std::string> listed;
  for (const auto& w : temp_file_writers()) listed.insert(std::string(w.source));
  expect_listed_exactly(marked(kWriterMarks, kMechanism), listed, "writes temporary files",
                        "paths::temp_file_writers()", "writes no temporary file");
}

// The start-up sweep removes what dead writers left in the program home's
// directories, keeps a live writer's file, and keeps the newest 3 damaged
// copies of each index file.
TEST(TempFileWritersTest, StartSweepRemovesOnlyDeadWritersFiles) {
  auto d = fs::make_temp_dir("ruvak-temps-");
  ASSERT_TRUE(d.ok());
  const std::string home = *d + "/home";
  const Env env = Env::fixed({{"RUVAK_HOME", home}}, *d, *d);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const long live = static_cast<long>(::getpid());
  struct Case {
    std::string file;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format("logs/conversation_{}-Ab12Cd.json.tmp", dead), true},
      {fmt::format("logs/conversation_{}-Ab12Cd.json.tmp", live), false},
      {"logs/conversation_abc.json", false},
      {fmt::format("logs/agent_feedback.{}-Ab12Cd.json.tmp", dead), true},
      {fmt::format("index/codebase.sqim.tmp-{}-a1b2c3", dead), true},
      {fmt::format("index/codebase.sqim.tmp-{}-a1b2c3", live), false},
      {fmt::format("index/.codebase.meta.json.tmp-{}-Ab12Cd", dead), true},
      {fmt::format("softskills/_stats.{}-Ab12Cd.json.tmp", dead), true},
      {fmt::format(".tmp-cfg-{}-Ab12Cd", dead), true},
      {fmt::format(".schedules.json.tmp-{}-Ab12Cd", dead), true},
      {"index/codebase.sqim.damaged-2026-01-01T00-00-00Z", true},
      {"index/codebase.sqim.damaged-2026-01-02T00-00-00Z", false},
      {"index/codebase.sqim.damaged-2026-01-02T00-00-00Z-1", false},
      {"index/codebase.sqim.damaged-2026-01-03T00-00-00Z", false},
      {"index/docs.sqim.damaged-2020-01-01T00-00-00Z", false},
  };
  for (const auto& c : cases) {
    const std::string p = path::join({home, c.file});
    ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
    ASSERT_TRUE(fs::write_file(p, "x").ok());
  }
  EXPECT_EQ(remove_leftover_temps(env), 8);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(path::join({home, c.file})), !c.removed) << c.file;
  (void)fs::remove_all(*d);
}

}  // namespace
}  // namespace ruvak::paths
