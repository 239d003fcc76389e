// The program's writes into the project, raced: between the check that a
// target resolves inside the project and the write itself, a directory on
// the target's path is swapped for a link out of the project (what a
// process started from the repository could do while the program works).
// The write must not follow it: nothing appears or changes outside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/path.hpp"
#include "internal/agentmd/agentmd.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/permissions/persist.hpp"
#include "internal/registries/journal.hpp"
#include "internal/registries/registries.hpp"
#include "internal/todo/todo.hpp"

namespace ruvak::agent {
namespace {

// The directory the probe swaps for a link to `g_race_outside` at the
// `g_race_at`-th check of a path below it: the last check before the write
// (a writer that checks twice refuses at the second check what the first
// let through).
std::string g_race_dir, g_race_outside;
int g_race_at = 1, g_race_checks = 0;
bool g_race_swapped = false;

void swap_on_check(const std::string& checked) {
  if (g_race_swapped || g_race_dir.empty() || !path::within(g_race_dir, checked)) return;
  if (++g_race_checks < g_race_at) return;
  g_race_swapped = ::rename(g_race_dir.c_str(), (g_race_dir + ".moved").c_str()) == 0 &&
                   ::symlink(g_race_outside.c_str(), g_race_dir.c_str()) == 0;
}

// A project (with ".git"), the working directory a subdirectory of it, a
// program home and a directory of the user's outside both; the process's
// working directory and RUVAK_HOME point here while it lives.
struct RaceTree {
  std::string root, project, work, home, outside, old_cwd;
  std::optional<std::string> old_home;

  RaceTree() {
    auto d = fs::make_temp_dir("ruvak-race-");
    EXPECT_TRUE(d.ok());
    root = *paths::resolve_links(*d);
    project = root + "/repo";
    work = project + "/sub";
    home = root + "/user/.ruvak";
    outside = root + "/user/secrets";
    for (const auto& dir : {project + "/.git", work + "/.agents", work + "/plans", project + "/docs", home, outside})
      EXPECT_TRUE(fs::mkdir_all(dir).ok());
    EXPECT_TRUE(fs::write_file(outside + "/config.json", "{\"auths\":{}}").ok());
    EXPECT_EQ(::symlink("docs/AGENT.md", (project + "/AGENT.md").c_str()), 0);
    old_cwd = *path::getwd();
    if (const char* h = std::getenv("RUVAK_HOME")) old_home = h;
    ::setenv("RUVAK_HOME", home.c_str(), 1);
    EXPECT_EQ(::chdir(work.c_str()), 0);
  }
  ~RaceTree() {
    (void)!::chdir(old_cwd.c_str());
    if (old_home) {
      ::setenv("RUVAK_HOME", old_home->c_str(), 1);
    } else {
      ::unsetenv("RUVAK_HOME");
    }
    (void)fs::remove_all(root);
  }
};

TEST(WriteRaceTest, ADirectorySwappedForALinkAfterTheCheckDoesNotLeadTheWriteOut) {
  struct Case {
    const char* what;
    std::string swapped;  // relative to the project
    int at_check;         // the writer's last check of the target
    std::function<Status(const RaceTree&)> write;
  };
  const Case cases[] = {
      {"a lasting approval", "sub/.agents", 1,
       [](const RaceTree& t) {
         permissions::Config cfg;
         cfg.permissions.allow.push_back(permissions::Rule{"Bash(touch:*)"});
         return permissions::write_config_atomic(t.work + "/.agents/permissions.json", cfg);
       }},
      {"an approval added to the file", "sub/.agents", 2,
       [](const RaceTree& t) {
         return permissions::update_file(t.work + "/.agents/permissions.json", [](permissions::Config& cfg) {
           cfg.permissions.allow.push_back(permissions::Rule{"Bash(touch:*)"});
           return true;
         });
       }},
      {"a settings edit", "sub/.agents", 2,
       [](const RaceTree& t) { return configedit::atomic_write_file(t.work + "/.agents/models.json", "{}\n"); }},
      {"an installed server", "sub/.agents", 1,
       [](const RaceTree& t) { return registries::atomic_write_file(t.work + "/.agents/mcp_config.json", "{}\n"); }},
      {"a # note through the repository's AGENT.md link", "docs", 1,
       [](const RaceTree& t) -> Status {
         auto r = agentmd::append_memory(t.work, "use tabs");
         return r.ok() ? Status{} : Status(r.error());
       }},
      {"a to-do plan without a session", "sub/plans", 1,
       [](const RaceTree& t) -> Status {
         todo::Store store(t.work + "/plans/.agent_todo.json", {});
         auto r = store.write_at(t.work + "/plans/.agent_todo.json", {"step"});
         return r.ok() ? Status{} : Status(r.error());
       }},
  };
  paths::set_checked_probe(swap_on_check);
  for (bool walk_only : {false, true}) {
    fs::set_beneath_walk_only(walk_only);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (walk_only ? " (walk)" : " (openat2)"));
      RaceTree t;
      g_race_dir = path::join({t.project, c.swapped});
      g_race_outside = t.outside;
      g_race_at = c.at_check;
      g_race_checks = 0;
      g_race_swapped = false;
      Status st = c.write(t);
      EXPECT_TRUE(g_race_swapped) << "the directory was not swapped at the check";
      EXPECT_FALSE(st.ok()) << "written through the swapped link";
      EXPECT_EQ(*fs::list_dir(t.outside), std::vector<std::string>{"config.json"});
      EXPECT_EQ(*fs::read_file(t.outside + "/config.json"), "{\"auths\":{}}");
      g_race_dir.clear();
    }
  }
  fs::set_beneath_walk_only(false);
  paths::set_checked_probe(nullptr);
}

// The swap a removal test stages when the removal is about to empty a
// directory (the moment between its look at an entry and its descent).
// The directory swapped out goes aside out of the removed tree.
std::string g_race_aside;
void swap_on_emptying(const std::string& dir) {
  if (g_race_swapped || g_race_dir.empty() || dir != g_race_dir) return;
  g_race_swapped = ::rename(g_race_dir.c_str(), g_race_aside.c_str()) == 0 &&
                   ::symlink(g_race_outside.c_str(), g_race_dir.c_str()) == 0;
}

// The program's removals in the project, raced the same way: a directory on
// the way swapped for a link out after the check, or a directory of the
// removed tree swapped for one just before it is emptied. Outside, the
// user's directory holds files by the same names: none of them goes.
TEST(WriteRaceTest, ADirectorySwappedForALinkDoesNotLeadARemovalOut) {
  enum When { AtCheck, AtEmptying };
  struct Case {
    const char* what;
    std::string swapped;  // relative to the project
    When when;
    std::string links_to;  // relative to the outside directory
    std::function<void(const RaceTree&)> arrange;
    std::function<bool(const RaceTree&)> remove;  // whether it said all went
    bool removed;                                 // whether the removal goes through
  };
  auto undo_install = [](const RaceTree& t) {
    registries::InstallJournal j;
    EXPECT_TRUE(fs::mkdir_all(t.work + "/.agents/registry/skills").ok());
    EXPECT_TRUE(j.will_make_dir(t.work + "/.agents/registry/skills/tidy").ok());
    [&] {
      ASSERT_TRUE(fs::mkdir_all(t.work + "/.agents/registry/skills/tidy/scripts").ok());
      ASSERT_TRUE(fs::write_file(t.work + "/.agents/registry/skills/tidy/SKILL.md", "theirs").ok());
      ASSERT_TRUE(fs::write_file(t.work + "/.agents/registry/skills/tidy/scripts/run.sh", "theirs").ok());
    }();
    return j.undo().empty();
  };
  const Case cases[] = {
      {"a failed install's directory, a directory on the way swapped", "sub/.agents/registry", AtCheck, "registry",
       [](const RaceTree&) {}, undo_install, false},
      {"a failed install's directory, a directory in it swapped as it is emptied",
       "sub/.agents/registry/skills/tidy/scripts", AtEmptying, "registry/skills/tidy/scripts", [](const RaceTree&) {},
       undo_install, true},
      {"a file an undone settings change made", "sub/.agents", AtCheck, "",
       [](const RaceTree& t) { ASSERT_TRUE(fs::write_file(t.work + "/.agents/models.json", "{}").ok()); },
       [](const RaceTree& t) {
         return configedit::put_back_unrecorded(
                    configedit::FileSnapshot{t.work + "/.agents/models.json", std::nullopt, true})
             .ok();
       },
       false},
      {"a file a settings tool removes", "sub/.agents", AtCheck, "",
       [](const RaceTree& t) { ASSERT_TRUE(fs::write_file(t.work + "/.agents/models.json", "{}").ok()); },
       [](const RaceTree& t) { return configedit::remove_file_recorded(t.work + "/.agents/models.json").ok(); }, false},
  };
  paths::set_checked_probe(swap_on_check);
  fs::set_remove_probe(swap_on_emptying);
  for (bool walk_only : {false, true}) {
    fs::set_beneath_walk_only(walk_only);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (walk_only ? " (walk)" : " (openat2)"));
      RaceTree t;
      // The user's files outside, by the names the removal goes for.
      const std::string mine = t.outside;
      ASSERT_TRUE(fs::mkdir_all(mine + "/registry/skills/tidy/scripts").ok());
      ASSERT_TRUE(fs::write_file(mine + "/registry/skills/tidy/SKILL.md", "mine").ok());
      ASSERT_TRUE(fs::write_file(mine + "/registry/skills/tidy/scripts/run.sh", "mine").ok());
      ASSERT_TRUE(fs::write_file(mine + "/models.json", "mine").ok());
      c.arrange(t);
      g_race_dir = path::join({t.project, c.swapped});
      g_race_outside = path::join({t.outside, c.links_to});
      g_race_aside = t.root + "/moved";
      g_race_at = c.when == AtCheck ? 1 : 1 << 20;
      g_race_checks = 0;
      g_race_swapped = false;
      const bool all_went = c.remove(t);
      EXPECT_TRUE(g_race_swapped) << "the directory was not swapped";
      EXPECT_EQ(all_went, c.removed);
      EXPECT_EQ(*fs::read_file(mine + "/registry/skills/tidy/SKILL.md"), "mine");
      EXPECT_EQ(*fs::read_file(mine + "/registry/skills/tidy/scripts/run.sh"), "mine");
      EXPECT_EQ(*fs::read_file(mine + "/models.json"), "mine");
      EXPECT_EQ(*fs::read_file(t.outside + "/config.json"), "{\"auths\":{}}");
      g_race_dir.clear();
    }
  }
  fs::set_beneath_walk_only(false);
  fs::set_remove_probe(nullptr);
  paths::set_checked_probe(nullptr);
}

}  // namespace
}  // namespace ruvak::agent
