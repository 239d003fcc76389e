// The install journal takes back, newest first, exactly what an install
// wrote: new files and directories go, changed files get their bytes and
// mode back, and what the install did not touch stays as it is.
#include "internal/registries/journal.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/configedit/configedit.hpp"

namespace ruvak::registries {
namespace {

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("journal");
    ASSERT_TRUE(fs::mkdir_all(root_ + "/skills/kept").ok());
    ASSERT_TRUE(fs::write_file(root_ + "/skills/kept/SKILL.md", "kept").ok());
    ASSERT_TRUE(fs::write_file(root_ + "/mcp_config.json", "{\"servers\":{}}", 0600).ok());
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  std::string read(const std::string& rel) const { return fs::read_file(root_ + "/" + rel).value_or("<none>"); }
  // An install step: records, then writes.
  void step_write(InstallJournal& j, const std::string& rel, const std::string& text) {
    const std::string p = root_ + "/" + rel;
    ASSERT_TRUE(j.will_make_dir(path::dir(p)).ok());
    ASSERT_TRUE(j.will_write(p).ok());
    ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
    ASSERT_TRUE(fs::write_file(p, text, 0644).ok());
  }
  std::string root_;
};

TEST_F(Journal, UndoTakesBackEverythingAndOnlyThat) {
  InstallJournal j;
  step_write(j, "skills/fresh/SKILL.md", "fresh");
  step_write(j, "skills/fresh/scripts/run.sh", "echo");
  step_write(j, "skills/kept/extra.md", "extra");
  step_write(j, "mcp_config.json", "{\"servers\":{\"srv\":{}}}");
  step_write(j, "mcp_config.json", "{\"servers\":{\"srv\":{},\"two\":{}}}");
  step_write(j, "agents/a0/agent.json", "{}");
  // Two directories and a file for each of the first two steps, a file for
  // each of the next two, nothing for the second write of mcp_config.json, a
  // directory and a file for the last.
  EXPECT_EQ(j.mark(), 8u);

  EXPECT_TRUE(j.undo().empty());
  EXPECT_FALSE(fs::exists(root_ + "/skills/fresh"));
  EXPECT_FALSE(fs::exists(root_ + "/agents"));
  EXPECT_FALSE(fs::exists(root_ + "/skills/kept/extra.md"));
  EXPECT_EQ(read("skills/kept/SKILL.md"), "kept");
  EXPECT_EQ(read("mcp_config.json"), "{\"servers\":{}}");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/mcp_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(j.mark(), 0u);
}

TEST_F(Journal, UndoToAMarkKeepsEarlierSteps) {
  InstallJournal j;
  step_write(j, "skills/first/SKILL.md", "first");
  const size_t mark = j.mark();
  step_write(j, "skills/second/SKILL.md", "second");
  step_write(j, "mcp_config.json", "changed");
  EXPECT_TRUE(j.undo(mark).empty());
  EXPECT_EQ(read("skills/first/SKILL.md"), "first");
  EXPECT_FALSE(fs::exists(root_ + "/skills/second"));
  EXPECT_EQ(read("mcp_config.json"), "{\"servers\":{}}");
  // The path taken back can be recorded again by a later step.
  step_write(j, "mcp_config.json", "again");
  EXPECT_TRUE(j.undo().empty());
  EXPECT_EQ(read("mcp_config.json"), "{\"servers\":{}}");
  EXPECT_FALSE(fs::exists(root_ + "/skills/first"));
}

TEST_F(Journal, ContextCarriesTheJournalAndRollbackUndoesUnlessKept) {
  EXPECT_EQ(install_journal(Context()), nullptr);
  EXPECT_TRUE(journal_will_write(Context(), root_ + "/x").ok()) << "no journal: nothing recorded";
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "rolled back");
    auto j = std::make_shared<InstallJournal>();
    {
      InstallRollback rollback(j);
      const Context ctx = with_install_journal(Context(), j);
      ASSERT_EQ(install_journal(ctx), j.get());
      const std::string p = root_ + "/cmds/commands.json";
      ASSERT_TRUE(journal_will_make_dir(ctx, path::dir(p)).ok());
      ASSERT_TRUE(journal_will_write(ctx, p).ok());
      ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
      ASSERT_TRUE(fs::write_file(p, "[]").ok());
      if (keep) rollback.keep();
    }
    EXPECT_EQ(fs::exists(root_ + "/cmds/commands.json"), keep);
  }
}

TEST_F(Journal, AFileItCannotKeepIsNotWritten) {
  InstallJournal j;
  ASSERT_TRUE(fs::mkdir_all(root_ + "/adir").ok());
  EXPECT_FALSE(j.will_write(root_ + "/adir").ok()) << "a directory where a file is to be written";
}

// The configuration history after an undo is the history before the install
// (with what others wrote meanwhile): the undo is not recorded, and the
// entries the undone writes made are gone, also those of files inside a
// directory the install made. An undo to a mark drops only what came later.
TEST_F(Journal, UndoLeavesTheHistoryAsBeforeTheInstall) {
  configedit::enable_history(root_ + "/logs/" + configedit::kHistoryFileName);
  ASSERT_TRUE(fs::mkdir_all(root_ + "/logs").ok());
  // What the history lists: every recorded path, newest batch first.
  auto recorded = [] {
    std::vector<std::string> out;
    for (const auto& c : configedit::history())
      for (const auto& p : c.paths) out.push_back(p);
    return out;
  };
  // An install step that writes through the store, as installers do.
  auto install_write = [&](InstallJournal& j, const std::string& rel, const std::string& text) {
    const std::string p = root_ + "/" + rel;
    ASSERT_TRUE(j.will_make_dir(path::dir(p)).ok());
    ASSERT_TRUE(j.will_write(p).ok());
    ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
    ASSERT_TRUE(configedit::atomic_write_file(p, text).ok());
  };
  ASSERT_TRUE(configedit::atomic_write_file(root_ + "/mcp_config.json", "{\"servers\":{\"mine\":{}}}").ok());
  const std::vector<std::string> before = recorded();
  ASSERT_FALSE(before.empty());

  InstallJournal j;
  install_write(j, "agents.json", "{\"agents\":[\"a0\"]}");
  const size_t mark = j.mark();
  install_write(j, "mcp_config.json", "{\"servers\":{\"mine\":{},\"srv\":{}}}");
  install_write(j, "registry/agents/a0/agent.json", "{}");
  ASSERT_TRUE(configedit::atomic_write_file(root_ + "/other.json", "{}").ok());  // another edit meanwhile
  ASSERT_GT(recorded().size(), before.size() + 3);

  EXPECT_TRUE(j.undo(mark).empty());
  EXPECT_EQ(read("mcp_config.json"), "{\"servers\":{\"mine\":{}}}");
  EXPECT_FALSE(fs::exists(root_ + "/registry"));
  auto now = recorded();
  EXPECT_EQ(std::count(now.begin(), now.end(), root_ + "/agents.json"), 1) << "the earlier step stays recorded";
  EXPECT_EQ(std::count(now.begin(), now.end(), root_ + "/other.json"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), root_ + "/registry/agents/a0/agent.json"), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), root_ + "/mcp_config.json"), 1) << "only the change made before";

  EXPECT_TRUE(j.undo().empty());
  EXPECT_FALSE(fs::exists(root_ + "/agents.json"));
  now = recorded();
  now.erase(std::remove(now.begin(), now.end(), root_ + "/other.json"), now.end());
  EXPECT_EQ(now, before);
  configedit::enable_history("");
}

}  // namespace
}  // namespace ruvak::registries
