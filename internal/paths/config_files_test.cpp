#include "internal/paths/config_files.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/paths/workspace_reads.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::paths {
namespace {

// The configuration files that the program's sources read by name (the
// calls that look a file up in the configuration layers or in the write
// directory), found by reading the sources.
std::set<std::string> config_files_read_in(const std::string& tree, std::vector<std::string>& where) {
  static const char* const kCalls[] = {
      "find_config(\"",           "config_layer_candidates(\"", "load_merged_section(\"",
      "read_layered_document(\"", "config_write_dir(env), \"",  "kConfigFileName = \"",
  };
  std::set<std::string> names;
  std::vector<std::string> dirs = {tree};
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    auto entries = fs::list_dir(dir);
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      const std::string p = path::join({dir, e});
      if (fs::is_dir(p)) {
        if (e != "build" && e.front() != '.') dirs.push_back(p);
        continue;
      }
      const bool source = e.ends_with(".cpp") || e.ends_with(".hpp");
      if (!source || e.ends_with("_test.cpp") || e.ends_with("_test.hpp")) continue;
      auto text = fs::read_file(p);
      if (!text.ok()) continue;
      for (const char* call : kCalls) {
        for (size_t at = text->find(call); at != std::string::npos; at = text->find(call, at + 1)) {
          size_t start = at + std::string_view(call).size();
          size_t end = text->find('"', start);
          if (end == std::string::npos) continue;
          names.insert(text->substr(start, end - start));
          where.push_back(p);
        }
      }
    }
  }
  return names;
}

using ConfigFileSources = test_support::ProgramSourcesTest;

// A configuration file read by a new reader must say what becomes of it when
// it is damaged: the table has a row for every name the sources read.
TEST_F(ConfigFileSources, EveryFileReadHasARow) {
  std::vector<std::string> where;
  std::set<std::string> names_read;
  for (const char* top : {"agent", "cmd", "internal"}) {
    auto more = config_files_read_in(path::join({root_, top}), where);
    names_read.insert(more.begin(), more.end());
  }
  ASSERT_GE(names_read.size(), 8u) << "the sources were not found under " << root_;
  for (const auto& name : names_read) EXPECT_NE(config_file(name), nullptr) << name << " has no row in config_files()";
  std::set<std::string> rows;
  for (const auto& f : config_files()) EXPECT_TRUE(rows.insert(std::string(f.name)).second) << f.name << " twice";
}

// Every source that reads whole files is listed with what it reads; the
// program's own files are read only through the checked readers (a plain
// fs::read_file of an agents.json linked to /dev/zero never ends); the
// workspace's readers hold the rewrites.
TEST_F(ConfigFileSources, EveryWholeFileReaderIsListed) {
  constexpr std::string_view kMarks[] = {"fs::read_file(", "read_file_limited(", "read_config_file(", "open_locked("};
  // Where the readers are defined.
  const std::set<std::string> kDefining = {"base/fs.cpp", "base/file_lock.cpp", "base/fs_inplace.cpp"};
  std::set<std::string> workspace;
  for (const auto& r : workspace_readers()) workspace.insert(std::string(r.source));
  std::map<std::string, const FileReader*> rows;
  for (const auto& r : file_readers()) {
    EXPECT_TRUE(rows.emplace(std::string(r.source), &r).second) << r.source << " has two rows";
    EXPECT_FALSE(r.reads.empty()) << r.source;
  }
  for (const auto& rel : sources_) {
    if (kDefining.count(rel)) continue;
    const std::string text = read(rel);
    const bool reads = !test_support::first_mark(text, kMarks).empty();
    auto row = rows.find(rel);
    if (!reads) {
      EXPECT_TRUE(row == rows.end()) << rel << " reads no whole file and has a row in paths::file_readers()";
      continue;
    }
    if (row == rows.end()) {
      ADD_FAILURE() << rel << " reads whole files and has no row in paths::file_readers()";
      continue;
    }
    const FileReader* listed = row->second;
    rows.erase(row);
    switch (listed->kind) {
      case ReadKind::Config:
      case ReadKind::State:
        EXPECT_EQ(text.find("fs::read_file("), std::string::npos)
            << rel << " reads configuration or state with fs::read_file: no regular-file check, no limit";
        break;
      case ReadKind::Workspace:
        EXPECT_TRUE(workspace.count(rel)) << rel << " is not in paths::workspace_readers()";
        break;
      case ReadKind::Other: break;
    }
  }
  for (const auto& [rel, row] : rows) ADD_FAILURE() << rel << " has a row and is not a source that reads files";
}

TEST(ConfigFiles, ADamagedFileIsNamedOnceUntilItLoads) {
  const Error broken("invalid character 'x' looking for beginning of value");
  log::Capture quiet;  // the process log is not standard error here
  ::testing::internal::CaptureStderr();
  report_damaged_config("/h/.ruvak/user_commands.json", broken);
  report_damaged_config("/h/.ruvak/user_commands.json", broken);
  report_damaged_config("/h/.ruvak/preferences.json", broken);
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "config: cannot load /h/.ruvak/user_commands.json: invalid character 'x' looking for beginning of value\n"
            "  Until it is mended no user command is offered.\n"
            "config: cannot load /h/.ruvak/preferences.json: invalid character 'x' looking for beginning of value\n"
            "  Until it is mended no preference is set (a change replaces the file; the settings history keeps its "
            "content).\n");
  report_config_loaded("/h/.ruvak/user_commands.json");
  ::testing::internal::CaptureStderr();
  report_damaged_config("/h/.ruvak/user_commands.json", broken);
  report_damaged_config("/h/.ruvak/preferences.json", broken);
  told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("user_commands.json"), std::string::npos) << "named again after it loaded";
  EXPECT_EQ(told.find("preferences.json"), std::string::npos) << "still damaged: not named again";
}

}  // namespace
}  // namespace ruvak::paths
