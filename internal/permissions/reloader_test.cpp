/*
 * Runs the Reloader against real permission files in a temporary directory. A test writes files,
 * builds a reloader, whose constructor already loads them once, then edits the files and reloads
 * by refresh or by polling. What came of it is read from the snapshot, as rule counts or as the
 * decision check gives for a call. Captures of stderr and of the log are opened before the
 * constructor or refresh they watch, because the warnings are printed in there. The last test
 * needs no reloader: it checks which file approvals go to and which paths count as project-local.
 */
#include "internal/permissions/reloader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "tests/support/eventually.hpp"

namespace ruvak::permissions {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Gives each test a directory of its own. The record of files already reported as broken lasts for
// the whole process and is keyed by path, so separate directories also keep one test's warnings
// from silencing another's.
class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-reload-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // ASSERT_TRUE leaves only this helper when a write fails: the test is marked as failed but runs
  // on.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(fs::write_file(dir_ + "/" + name, text).ok());
  }
  // Takes a new snapshot at each call, so a polling loop sees the current view and not the one it
  // started with.
  static size_t allow_count(const Reloader& r) { return r.snapshot()->permissions.allow.size(); }

  std::string dir_;
};

TEST_F(ReloaderTest, EditsAreSeenWithoutRestart) {
  put("base.json", R"J({"allow":["Read"]})J");
  // over.json does not exist yet. A missing file loads as an empty configuration without an error,
  // so the base's one rule is in force and nothing is withheld.
  Reloader r(dir_ + "/base.json", {dir_ + "/over.json"}, {});
  std::atomic<int> changes = 0;  // bumped on the ticker's thread
  // Added after the constructor's own load, which is therefore not counted, and before start,
  // because the list of callbacks has no lock.
  r.on_change([&] { changes++; });
  EXPECT_EQ(allow_count(r), 1u);
  // The interval has to be set before start, which hands its value to the ticker. The two calls
  // below fail the test for a positive duration and leave 20ms in place.
  r.set_interval(20ms);
  r.set_interval(0s);   // ignored
  r.set_interval(-1s);  // ignored
  auto [ctx, cancel] = with_cancel(Context());
  r.start(ctx);

  put("over.json", R"J({"allow":["Write"]})J");
  EXPECT_TRUE(eventually([&] { return allow_count(r) == 2; })) << "an overlay created later is picked up";
  auto decision = check(*r.snapshot(), "Write", R"J({"file_path":"/w/a"})J", "/w");
  EXPECT_EQ(decision.first, Decision::Allow);

  // Each edit is waited for before the next, so that no two fall into one look: creating, deleting
  // and creating again make at least three reloads, the number expected of `changes` below.
  ASSERT_TRUE(fs::remove_file(dir_ + "/over.json").ok());
  EXPECT_TRUE(eventually([&] { return allow_count(r) == 1; })) << "deleting a file removes its rules";
  put("over.json", R"J({"allow":["Write","Edit"]})J");
  EXPECT_TRUE(eventually([&] { return allow_count(r) == 3; })) << "creating it again adds them back";
  // The rules are in place before the listeners are told.
  EXPECT_TRUE(eventually([&] { return changes >= 3; })) << changes;
  cancel();
  // `changes` is declared after the reloader and so destroyed before it. Stopping here ensures
  // that no look still under way calls the listener on a counter that is gone.
  r.stop();
}

TEST_F(ReloaderTest, BrokenFileKeepsItsLastGoodRules) {
  log::Capture logs;
  put("base.json", R"J({"defaultMode":"dontAsk","deny":["Bash(rm:*)"]})J");
  put("over.json", R"J({"allow":["Read"]})J");
  Reloader r(dir_ + "/base.json", {dir_ + "/over.json"}, {});
  // A trailing comma and no closing brace: the rules can still be recognised by eye, but the file
  // no longer parses.
  put("base.json", R"J({"defaultMode":"dontAsk","deny":["Bash(rm:*)"],)J");
  put("over.json", "not json");
  auto st = r.refresh();
  ASSERT_FALSE(st.ok());
  // Both files fail, but only the first error is returned, and the base is loaded before the
  // overlays. The text after the prefix is the parser's own, so only the start is compared.
  EXPECT_EQ(st.error().message().rfind("reload (partial): parse " + dir_ + "/base.json: ", 0), 0u)
      << st.error().message();
  auto snap = r.snapshot();
  EXPECT_EQ(snap->permissions.default_mode, Mode::DontAsk);
  EXPECT_EQ(snap->permissions.deny.size(), 1u);
  // Both files have good rules to fall back on, so neither counts as broken and the grants are not
  // withheld: the overlay's allow rule survives too.
  EXPECT_EQ(snap->permissions.allow.size(), 1u);
  EXPECT_EQ(check(*snap, "Bash", R"J({"command":"rm -rf /"})J", "/w").first, Decision::Deny)
      << "a typo in the file must not lift its deny rules";
  std::string text = logs.text();
  EXPECT_NE(text.find("reload " + dir_ + "/base.json"), std::string::npos) << text;
  // The second failure is missing from the returned status, so the log is where it shows.
  EXPECT_NE(text.find("reload " + dir_ + "/over.json"), std::string::npos) << text;

  put("base.json", R"J({"deny":[]})J");
  put("over.json", R"J({"allow":[]})J");
  ASSERT_TRUE(r.refresh().ok());
  EXPECT_FALSE(r.snapshot()->has_rules()) << "once fixed, the file's new content counts";
}

TEST_F(ReloaderTest, FileThatNeverLoadedIsLeftOut) {
  log::Capture logs;
  put("base.json", "{broken");
  // The constructor drops the error of its load. With no last good version the base is replaced by
  // an empty configuration, and the call below is asked.
  Reloader r(dir_ + "/base.json", {dir_ + "/missing.json"}, {});
  EXPECT_FALSE(r.snapshot()->has_rules());
  EXPECT_EQ(check(*r.snapshot(), "WebSearch", "{}", "/w").first, Decision::Ask);
  EXPECT_NE(logs.text().find(dir_ + "/base.json"), std::string::npos);
}

TEST_F(ReloaderTest, LegacyBaseIsUpgradedOnce) {
  std::string legacy = R"J({"always_allow":["^Read"]})J";
  put("base.json", legacy);
  testing::internal::CaptureStderr();
  // later.json is missing during this first reload, which marks its path as dealt with for this
  // reloader's life. The end of the test depends on that.
  Reloader r(dir_ + "/base.json", {dir_ + "/later.json"}, {});
  std::string err = testing::internal::GetCapturedStderr();
  std::string p = dir_ + "/base.json";
  // Comparing the whole output also shows that nothing else was printed, such as a warning or a
  // second upgrade.
  EXPECT_EQ(err, "permissions: upgraded " + p + " to the new nomenclature (backup at " + p + ".bak)\n");
  EXPECT_EQ(*fs::read_file(p + ".bak"), legacy);
  auto now = fs::read_file(p);
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(is_legacy_format(*now));
  EXPECT_EQ(allow_count(r), 1u);

  // A file that did not exist at the first reload is read but not rewritten.
  put("later.json", R"J({"always_allow":["^Write"]})J");
  ASSERT_TRUE(r.refresh().ok());
  // One rule from the upgraded base and one from later.json, which is read in its old layout.
  EXPECT_EQ(allow_count(r), 2u);
  EXPECT_TRUE(is_legacy_format(*fs::read_file(dir_ + "/later.json")));
  EXPECT_FALSE(fs::exists(dir_ + "/later.json.bak"));
}

TEST_F(ReloaderTest, LegacyUpgradeKeepsAnEarlierBackup) {
  put("base.json.bak", "an earlier backup");
  std::string legacy = R"J({"always_allow":["^Read"]})J";
  put("base.json", legacy);
  std::string p = dir_ + "/base.json";
  testing::internal::CaptureStderr();
  Reloader r(p, {}, {});
  std::string err = testing::internal::GetCapturedStderr();
  // The name .bak is taken, so the original goes to .bak.1 and the message names the file really
  // written.
  EXPECT_EQ(err, "permissions: upgraded " + p + " to the new nomenclature (backup at " + p + ".bak.1)\n");
  EXPECT_EQ(*fs::read_file(p + ".bak"), "an earlier backup");
  EXPECT_EQ(*fs::read_file(p + ".bak.1"), legacy);
  EXPECT_FALSE(is_legacy_format(*fs::read_file(p)));
}

TEST_F(ReloaderTest, ProjectLegacyFileIsRewrittenOnlyOnceTrusted) {
  // A cloned repository's file in the old layout: before the user trusts
  // the project it stays byte for byte as it came, with no backup beside
  // it, while its deny rule applies; the yes lets the upgrade happen.
  const std::string legacy = R"J({"always_deny":["^Bash.*rm "],"always_allow":["^Read"]})J";
  struct Case {
    std::string name;
    std::optional<bool> answer;  // what the user says; nothing: no terminal
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {"nobody to ask", std::nullopt, false},
      {"answered no", false, false},
      {"answered yes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the vector, so the pointer difference is the case's
    // index: the projects are 0, 1 and 2 below dir_. A copy would break this.
    const std::string proj = dir_ + "/" + std::to_string(&c - cases.data());
    ASSERT_TRUE(fs::mkdir_all(proj + "/.agents").ok());
    const std::string file = proj + "/.agents/permissions.json";
    ASSERT_TRUE(fs::write_file(file, legacy).ok());
    // The predicate makes only files below this project's .agents project-local, and the callback
    // gives the case's answer in place of a question at the terminal.
    auto trust = std::make_shared<LayerTrust>(
        [proj](const std::string& p) { return p.rfind(proj + "/.agents/", 0) == 0; }, proj, proj + "/trusted.json",
        [&c](const std::string&, const std::string&, const std::string&) { return c.answer; });
    testing::internal::CaptureStderr();
    Reloader r(dir_ + "/none.json", {file}, {}, trust);
    // A second reload, because a file left alone for want of trust is not marked as dealt with:
    // each reload considers it again and must still leave it untouched.
    ASSERT_TRUE(r.refresh().ok());
    const std::string err = testing::internal::GetCapturedStderr();
    // Holds in all three cases: a deny rule from a project applies whatever the answer was.
    EXPECT_EQ(check(*r.snapshot(), "Bash", R"J({"command":"rm -rf x"})J", proj).first, Decision::Deny);
    EXPECT_EQ(fs::exists(file + ".bak"), c.upgraded);
    EXPECT_EQ(is_legacy_format(*fs::read_file(file)), !c.upgraded) << err;
    if (!c.upgraded) {
      EXPECT_EQ(*fs::read_file(file), legacy);
      EXPECT_EQ(err.find("upgraded"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(*fs::read_file(file + ".bak"), legacy);
  }

  // Trusted at a later start (remembered in the store): upgraded then.
  const std::string proj = dir_ + "/0";
  const std::string file = proj + "/.agents/permissions.json";
  // Case 0 left its file in the old layout, so there is still something to upgrade. The reloader
  // below is new as well, with no record of paths already dealt with.
  auto yes = std::make_shared<LayerTrust>(
      [proj](const std::string& p) { return p.rfind(proj + "/.agents/", 0) == 0; }, proj, proj + "/trusted.json",
      [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(true); });
  testing::internal::CaptureStderr();
  { Reloader first(dir_ + "/none.json", {file}, {}, yes); }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(*fs::read_file(file + ".bak"), legacy);
  EXPECT_FALSE(is_legacy_format(*fs::read_file(file)));
}

TEST_F(ReloaderTest, StaticOverlaysAndModes) {
  Config skill = *parse_bytes(R"J({"defaultMode":"bypassPermissions","allow":["mcp__x"]})J");
  Config plan = *parse_bytes(R"J({"defaultMode":"plan"})J");
  {
    log::Capture logs;
    // An empty base path is not read and counts as an empty configuration, so whatever the
    // snapshot holds comes from the skill.
    Reloader none("", {}, {skill});
    auto snap = none.snapshot();
    EXPECT_EQ(snap->permissions.allow.size(), 1u) << "a skill's rules apply";
    EXPECT_EQ(snap->permissions.default_mode, Mode::Default) << "a skill's file cannot bypass permissions";
    EXPECT_EQ(check(*snap, "Bash", R"J({"command":"rm x"})J", "/w").first, Decision::Ask);
    EXPECT_NE(logs.text().find("bypassPermissions ignored"), std::string::npos);
  }
  // The fixed overlay asks for plan mode, but merging does not let it replace a mode that the base
  // has set.
  put("base.json", R"J({"defaultMode":"acceptEdits"})J");
  Reloader r(dir_ + "/base.json", {}, {plan});
  EXPECT_EQ(r.snapshot()->permissions.default_mode, Mode::AcceptEdits) << "the base's mode wins";
}

TEST_F(ReloaderTest, BypassOnlyFromTrustedLayers) {
  put("user.json", R"J({"defaultMode":"bypassPermissions"})J");
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/local").ok());
  put("local/permissions.json", R"J({"defaultMode":"bypassPermissions","allow":["Read"]})J");
  auto trusting = std::make_shared<LayerTrust>(
      [&](const std::string& p) { return p.rfind(dir_ + "/local/", 0) == 0; }, dir_, "",
      [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(true); });
  {
    log::Capture logs;
    // The mode is dropped for a project-local file before trust is consulted, so the yes saves the
    // allow rule but not bypassPermissions.
    Reloader r(dir_ + "/none.json", {dir_ + "/local/permissions.json"}, {}, trusting);
    EXPECT_EQ(r.snapshot()->permissions.default_mode, Mode::Default) << "not even from a trusted project";
    EXPECT_EQ(r.snapshot()->permissions.allow.size(), 1u);
    EXPECT_NE(logs.text().find(dir_ + "/local/permissions.json"), std::string::npos);
  }
  // user.json lies outside local/, so it is not project-local and its mode is kept, while the
  // local file's is dropped as before.
  Reloader u(dir_ + "/none.json", {dir_ + "/user.json", dir_ + "/local/permissions.json"}, {}, trusting);
  EXPECT_EQ(u.snapshot()->permissions.default_mode, Mode::BypassPermissions) << "the user layer may set it";
}

// A file that cannot be read or parsed when first loaded may have held deny
// rules: until it loads, no allow rule or widening mode of any file applies.
TEST_F(ReloaderTest, BrokenFileAtStartWithholdsEveryGrant) {
  // Holds one of each kind: a mode and allow rules that must be withheld, and ask and deny rules
  // that must stay in force.
  const std::string over = R"J({"defaultMode":"acceptEdits","allow":["Bash","Edit",{"regex":"."}],
                               "ask":["WebFetch"],"deny":["Bash(rm:*)"]})J";
  Config skill = *parse_bytes(R"J({"allow":["mcp__x"]})J");
  struct Case {
    std::string name;
    std::function<void()> break_base;
  } cases[] = {
      {"syntax error", [&] { put("base.json", R"J({"deny":["Bash(touch:*)"],)J"); }},
      {"not an object", [&] { put("base.json", "[]"); }},
      {"legacy layout with a bad entry", [&] { put("base.json", R"J({"always_deny":[7]})J"); }},
      {"unreadable", [&] { ASSERT_TRUE(fs::mkdir_all(dir_ + "/base.json").ok()); }},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(dir_ + "/base.json");
    c.break_base();
    put("over.json", over);
    log::Capture logs;
    testing::internal::CaptureStderr();
    Reloader r(dir_ + "/base.json", {dir_ + "/over.json"}, {skill});
    std::string err = testing::internal::GetCapturedStderr();
    // The same path is reported in every case only because each round ends with a successful load,
    // which clears the record of the warning.
    EXPECT_NE(err.find("cannot load " + dir_ + "/base.json"), std::string::npos) << c.name << ": " << err;
    auto snap = r.snapshot();
    // Without the base's deny rule, touch would be allowed by the overlay's "Bash", so it must be
    // asked. The overlay's own deny still refuses rm. ls passes with the allow list emptied, since
    // check permits it without a rule.
    struct Call {
      std::string tool, args;
      Decision want;
    } calls[] = {
        {"Bash", R"J({"command":"touch x"})J", Decision::Ask},
        {"Edit", R"J({"file_path":"/w/a"})J", Decision::Ask},
        {"mcp__x", "{}", Decision::Ask},
        {"Bash", R"J({"command":"rm x"})J", Decision::Deny},
        {"Bash", R"J({"command":"ls"})J", Decision::Allow},
    };
    for (const auto& k : calls)
      EXPECT_EQ(check(*snap, k.tool, k.args, "/w").first, k.want) << c.name << ": " << k.tool << " " << k.args;
    EXPECT_EQ(snap->permissions.default_mode, Mode::Default) << c.name;
    EXPECT_EQ(snap->permissions.ask.size(), 1u) << c.name;

    (void)fs::remove_all(dir_ + "/base.json");
    // The removal above is needed for the unreadable case, where base.json is a directory and no
    // file could be written in its place.
    put("base.json", R"J({"deny":["Bash(touch:*)"]})J");
    ASSERT_TRUE(r.refresh().ok()) << c.name;
    EXPECT_EQ(check(*r.snapshot(), "Bash", R"J({"command":"touch x"})J", "/w").first, Decision::Deny) << c.name;
    // Grants are withheld from the merged view and not from the stored configuration of each file,
    // so the next reload without a broken file has them again.
    EXPECT_EQ(check(*r.snapshot(), "Edit", R"J({"file_path":"/w/a"})J", "/w").first, Decision::Allow)
        << c.name << ": once the file loads, the grants are back";
  }
}

// Every squad's gate has a reloader of its own on the same files: a broken
// file is reported once, and again only once it loaded and broke anew.
TEST_F(ReloaderTest, ABrokenFileIsReportedOnce) {
  put("base.json", "{");
  // Counts how often "cannot load" appears on stderr while fn runs.
  auto warnings = [&](const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    std::string err = testing::internal::GetCapturedStderr();
    int n = 0;
    for (size_t at = err.find("cannot load"); at != std::string::npos; at = err.find("cannot load", at + 1)) n++;
    return n;
  };
  std::unique_ptr<Reloader> first, second;
  EXPECT_EQ(
      warnings([&] {
        first = std::make_unique<Reloader>(dir_ + "/base.json", std::vector<std::string>{}, std::vector<Config>{});
        second = std::make_unique<Reloader>(dir_ + "/base.json", std::vector<std::string>{}, std::vector<Config>{});
      }),
      1);
  EXPECT_EQ(warnings([&] { (void)second->refresh(); }), 0) << "still the same broken file";
  put("base.json", "{}");
  // The record is shared by the process, so a load by the first reloader also makes the warning
  // due again for the second.
  ASSERT_TRUE(first->refresh().ok());
  put("base.json", "[");
  // The second reloader never read the good version and has nothing to fall back on, so it warns.
  // The first would keep its last good rules and print nothing.
  EXPECT_EQ(warnings([&] { (void)second->refresh(); }), 1) << "broken again after it loaded";
}

// A fixed overlay file that could not be loaded is never read again: its
// missing deny rules keep every grant withheld for the reloader's life.
TEST_F(ReloaderTest, BrokenFixedOverlayWithholdsGrantsForGood) {
  put("base.json", R"J({"defaultMode":"bypassPermissions","allow":["Bash"]})J");
  testing::internal::CaptureStderr();
  // The last argument only names the file; it is reported but not opened, and need not exist.
  Reloader r(dir_ + "/base.json", {}, {}, {}, {dir_ + "/skill/permissions.json"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot load " + dir_ + "/skill/permissions.json"), std::string::npos) << err;
  EXPECT_EQ(check(*r.snapshot(), "Bash", R"J({"command":"touch x"})J", "/w").first, Decision::Ask);
  // A broken fixed overlay is no error of the reload, which succeeds, yet each rebuilt view is
  // stripped of its grants again.
  ASSERT_TRUE(r.refresh().ok());
  EXPECT_EQ(check(*r.snapshot(), "Bash", R"J({"command":"touch x"})J", "/w").first, Decision::Ask);
}

// The default policy classes files by configuration layer: the working
// directory's ".agents" and "agents" are the project-local layer.
TEST_F(ReloaderTest, DefaultPolicyRefusesProjectLocalBypass) {
  auto old = path::getwd();
  ASSERT_TRUE(old.ok());
  // Without a LayerTrust of its own a reloader classes paths by the working directory, so the test
  // has to move there.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/.agents").ok());
  put(".agents/permissions.json", R"J({"defaultMode":"bypassPermissions"})J");
  put("elsewhere.json", R"J({"defaultMode":"bypassPermissions"})J");
  {
    Reloader local(dir_ + "/none.json", {dir_ + "/.agents/permissions.json"}, {});
    EXPECT_EQ(local.snapshot()->permissions.default_mode, Mode::Default);
    // The same mode from a file beside .agents, outside the project-local layer, is kept.
    Reloader other(dir_ + "/elsewhere.json", {}, {});
    EXPECT_EQ(other.snapshot()->permissions.default_mode, Mode::BypassPermissions);
  }
  // The working directory belongs to the whole process: later tests need the old one back, and
  // TearDown is about to remove this one.
  ASSERT_EQ(::chdir(old->c_str()), 0);
}

TEST_F(ReloaderTest, StopEndsPollingAndSecondStartIsHarmless) {
  Reloader r("", {dir_ + "/a.json"}, {});
  r.set_interval(10ms);
  r.start(Context());
  r.start(Context());
  r.stop();
  put("a.json", R"J({"allow":["Read"]})J");
  // Ten polling intervals, time enough for a look to happen if one were still scheduled.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(allow_count(r), 0u) << "a stopped reloader reads nothing";
  // A forced reload does not depend on the ticker, so it works after stop.
  EXPECT_TRUE(r.refresh().ok());
  EXPECT_EQ(allow_count(r), 1u);
}

}  // namespace
}  // namespace ruvak::permissions

namespace ruvak::permissions {
namespace {

TEST(ApprovalFilePath, LocalLayerOrHome) {
  auto d = fs::make_temp_dir("ruvak-perms-layers-");
  ASSERT_TRUE(d.ok());
  std::string dir = *d;
  ASSERT_TRUE(fs::mkdir_all(dir + "/proj").ok());
  ASSERT_TRUE(fs::mkdir_all(dir + "/home/.ruvak").ok());
  // Fixed variables, working directory and home keep the search away from the real machine's
  // configuration.
  auto env = paths::Env::fixed({{"RUVAK_SYSTEM_CONFIG_DIR", dir + "/etc"}}, dir + "/proj", dir + "/home");
  EXPECT_EQ(approval_file_path(env), dir + "/home/.ruvak/permissions.json") << "no file anywhere";
  ASSERT_TRUE(fs::mkdir_all(dir + "/etc").ok());
  ASSERT_TRUE(fs::write_file(dir + "/etc/permissions.json", "{}").ok());
  // The search finds the file in the system layer, and any layer other than the local one leads to
  // the program home.
  EXPECT_EQ(approval_file_path(env), dir + "/home/.ruvak/permissions.json") << "a system file is not written";
  ASSERT_TRUE(fs::mkdir_all(dir + "/proj/agents").ok());
  ASSERT_TRUE(fs::write_file(dir + "/proj/agents/permissions.json", "{}").ok());
  EXPECT_EQ(approval_file_path(env), dir + "/proj/agents/permissions.json");
  ASSERT_TRUE(fs::mkdir_all(dir + "/proj/.agents").ok());
  // The search still finds agents/permissions.json, which only settles that the layer is local.
  // The directory is then chosen anew, so the result names a file that does not exist yet.
  EXPECT_EQ(approval_file_path(env), dir + "/proj/.agents/permissions.json") << "the first local directory";

  auto trust = layer_trust(env);
  // Classed by its path alone, as no such file has been written.
  EXPECT_TRUE(trust->project_local(dir + "/proj/.agents/permissions.json"));
  EXPECT_TRUE(trust->project_local(dir + "/proj/agents/permissions.json"));
  EXPECT_FALSE(trust->project_local(dir + "/home/.ruvak/permissions.json"));
  EXPECT_FALSE(trust->project_local(dir + "/etc/permissions.json"));
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::permissions
