// Configuration files that their readers go on without when they are
// damaged: each is named on standard error once, and again only after it
// loaded in between.
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/lsp/config.hpp"
#include "internal/mcp/config.hpp"
#include "internal/paths/config_files.hpp"
#include "internal/registries/registries.hpp"
#include "internal/usercommands/usercommands.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::agent {
namespace {

// The search resumes one character after the last hit, so overlapping matches count too: "aa" in
// "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each case goes through two rounds: damaged and read twice, then mended, read, damaged and read
// again. Both rounds must print one report. A reader that never repeats itself fails the second
// round, and one that always reports fails the first.
TEST(DamagedConfigFiles, ReadersNameEachOnceUntilItLoads) {
  struct Case {
    const char* file;
    // Must be text the reader loads, so its shape differs by file: an array for
    // remote_registries.json, an object for the others. If it did not load, the later damage would
    // not count as new.
    const char* good;
    std::function<void(const paths::Env&)> read;
  };
  const std::vector<Case> cases = {
      {"user_commands.json", R"({"commands": []})",
       [](const paths::Env& env) { (void)usercommands::load(usercommands::default_path(env)); }},
      {"preferences.json", "{}", [](const paths::Env& env) { (void)configedit::read_preferences(env); }},
      {"lsp_config.json", "{}", [](const paths::Env& env) { (void)lsp::load_default(env); }},
      {"remote_registries.json", "[]",
       [](const paths::Env& env) { (void)registries::load_registries(registries::read_config_path(env)); }},
      {"a2a_config.json", "{}", [](const paths::Env& env) { (void)a2a::load_merged(env); }},
      {"mcp_config.json", "{}", [](const paths::Env& env) { (void)mcp::load_merged(env); }},
  };
  std::set<std::string> covered;
  log::Capture quiet;  // the process log is not standard error here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    covered.insert(c.file);
    // The assertion below ends the whole test on a missing row, because the row is dereferenced
    // right after it; the remaining cases are then not run.
    const paths::ConfigFile* row = paths::config_file(c.file);
    ASSERT_NE(row, nullptr) << "not in the table of configuration files";
    EXPECT_EQ(row->when_damaged, paths::WhenDamaged::NamedOnce);

    testsupport::TempHome home;
    const paths::Env env = home.env({{"RUVAK_HOME", home.home()}});
    // The string is cut off before its closing quote, so no JSON parser can accept it.
    const std::string file = home.write(home.home() + "/" + c.file, R"({"cut": "in ha)");
    ::testing::internal::CaptureStderr();
    c.read(env);
    // The second read meets the same damage and must stay silent, which keeps the count at 1.
    c.read(env);
    std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(told, "config: cannot load"), 1u) << told;
    EXPECT_NE(told.find(c.file), std::string::npos) << told;

    // Mended, then damaged again: named again.
    home.write(file, c.good);
    ::testing::internal::CaptureStderr();
    c.read(env);
    // An unfinished array is broken JSON for readers of objects and of arrays alike.
    home.write(file, "[1, ");
    c.read(env);
    told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(told, "config: cannot load"), 1u) << told;
  }
  // The check in the other direction: a file marked NamedOnce in the table but absent from the
  // cases above fails here, so a new row needs a case too. server.yaml is exempt.
  for (const auto& row : paths::config_files()) {
    if (row.when_damaged != paths::WhenDamaged::NamedOnce || row.name == "server.yaml") continue;
    EXPECT_TRUE(covered.count(std::string(row.name))) << row.name << " is named once but has no reader case here";
  }
}

}  // namespace
}  // namespace ruvak::agent
