/*
 * Checks the run_tests code in three stages. Fixed strings and marker files in a temporary
 * directory cover detection, command lines, refusals, output parsing and truncation. The
 * Toolchains tests then build tiny projects and call the tool itself, skipping a toolchain that is
 * absent or does not run. The last test runs the setup script against commands written for the
 * occasion. Toolchains::tool() changes the working directory of the whole process during a call,
 * so those tests must not run in parallel threads of one process.
 */
#include "internal/testrun/testrun.hpp"

#include <filesystem>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::testrun {
namespace {

// Gives each test its own directory, created before the body and removed with its contents
// afterwards.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("testrun");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void put(const std::string& name, const std::string& content = "") {
    // Parent directories are made first, so a name such as "src/lib.rs" works in an empty project.
    const std::string p = path::join({dir_, name});
    std::filesystem::create_directories(path::dir(p));
    ASSERT_TRUE(fs::write_file(p, content).ok());
  }
  std::string dir_;
};

TEST_F(Project, DetectionFollowsTableOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"go.mod", "package.json"}, "go"},
      {{"package.json", "yarn.lock"}, "yarn"},
      {{"setup.cfg"}, "pytest"},
      {{"Cargo.toml", "pyproject.toml"}, "cargo"},
      {{"settings.gradle.kts"}, "gradle"},
      {{".rspec", "Rakefile"}, "rspec"},
      {{"pnpm-lock.yaml", "yarn.lock"}, "pnpm"},
  };
  for (const auto& c : cases) {
    // The directory is emptied for every case; a marker left by an earlier row, such as go.mod,
    // would win over the later ones.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& f : c.files) put(f);
    EXPECT_EQ(detect(dir_), c.want) << fmt::format("{}", fmt::join(c.files, ","));
  }
}

TEST_F(Project, CommandLinesAndLaunchers) {
  EXPECT_EQ(command_line("go", dir_, ""), "go test ./...");
  EXPECT_EQ(command_line("go", dir_, "./internal/..."), "go test ./internal/...");
  EXPECT_EQ(command_line("cargo", dir_, "parse"), "cargo test parse");
  EXPECT_EQ(command_line("pytest", dir_, "tests/test_x.py::TestY"), "pytest tests/test_x.py::TestY");
  EXPECT_EQ(command_line("maven", dir_, ""), "mvn -q test");
  EXPECT_EQ(command_line("gradle", dir_, "x"), "gradle test x");
  // Added only after the fallback commands were checked, since the same directory then has to give
  // the wrapper form.
  put("mvnw");
  put("gradlew.bat");
  EXPECT_EQ(command_line("maven", dir_, ""), "./mvnw -q test");
  EXPECT_EQ(command_line("gradle", dir_, ""), "./gradlew test") << "the .bat wrapper alone counts";
  EXPECT_EQ(command_line("maven", "", ""), "mvn -q test") << "an unknown project directory uses the fallback";
  EXPECT_EQ(command_line("nope", dir_, ""), "");
  EXPECT_EQ(supported_names(),
            "go|cargo|maven|gradle|mix|zig|swift|dart|deno|rspec|rake|composer|pytest|pnpm|yarn|npm");
}

TEST_F(Project, RefusalsComeBeforeAnythingRuns) {
  put("go.mod", "module x\n");
  const std::string invalid = "\u2014 use a package/path/test id with no spaces or shell characters";
  // The first three contain characters outside the allowed set. "-exec=/tmp/x" and "-run=."
  // consist of allowed characters and fail on the leading "-" alone, and " -v" does so only
  // because the scope is trimmed first.
  for (std::string scope : {"a b", "x;rm -rf /", "$HOME", "-exec=/tmp/x", "-run=.", " -v"}) {
    // The framework is unknown as well, so getting the scope message proves that the scope is
    // checked first.
    auto r = run(Context::background(), dir_, "nonexistent-fw", scope, 0);
    ASSERT_FALSE(r.ok()) << scope;
    EXPECT_TRUE(r.error().message().starts_with("run_tests: invalid scope \"")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(invalid)) << r.error().message();
  }
  // The message must quote the name without its blanks but with its capital letter.
  auto fw = run(Context::background(), dir_, " Maven2 ", "", 0);
  ASSERT_FALSE(fw.ok());
  EXPECT_EQ(fw.error().message(),
            "run_tests: unknown framework \"Maven2\"; supported: "
            "go|cargo|maven|gradle|mix|zig|swift|dart|deno|rspec|rake|composer|pytest|pnpm|yarn|npm");
  // Without go.mod no marker is left, so detection fails; the blank scope must pass as no scope
  // rather than be refused.
  std::filesystem::remove(path::join({dir_, "go.mod"}));
  auto none = run(Context::background(), dir_, "", "   ", 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "run_tests: could not detect a test framework in " + dir_ +
                                        " \u2014 pass `framework` explicitly (" + supported_names() + ")");
}

TEST(Signals, GoCargoPytest) {
  // TestB appears twice and must be listed once. The "ok" line and the bare "FAIL" add nothing,
  // and byte order puts capitals before "example.com/pkg".
  auto go = extract_signals("go",
                            "--- FAIL: TestB (0.00s)\n    --- FAIL: TestA/sub (0.00s)\n--- FAIL: TestB (0.00s)\n"
                            "FAIL\texample.com/pkg\t0.01s\nok  \texample.com/other\t0.01s\nFAIL\n");
  EXPECT_EQ(go.failing, (std::vector<std::string>{"TestA/sub", "TestB", "example.com/pkg"}));
  EXPECT_EQ(go.summary, "");

  // Covers a carriage return after "FAILED", a passing test that must not be listed, and two
  // summary lines of which the trimmed last one counts.
  auto cargo = extract_signals("cargo",
                               "test tests::bad ... FAILED\r\ntest tests::ok ... ok\n"
                               "test result: ok. 1 passed\n  test result: FAILED. 1 passed; 1 failed  \n");
  EXPECT_EQ(cargo.failing, (std::vector<std::string>{"tests::bad"}));
  EXPECT_EQ(cargo.summary, "test result: FAILED. 1 passed; 1 failed");

  // The name ends at the first blank, so " - assert 0" is left out, and ERROR lines count as
  // failures too.
  auto py = extract_signals("pytest",
                            "FAILED t.py::test_b - assert 0\nERROR t.py::test_c\n"
                            "===== 1 failed, 1 passed in 0.1s =====\n  ===== 2 failed, 1 error in 0.2s =====  \n");
  EXPECT_EQ(py.failing, (std::vector<std::string>{"t.py::test_b", "t.py::test_c"}));
  EXPECT_EQ(py.summary, "===== 2 failed, 1 error in 0.2s =====");

  // npm has no patterns, so lines that would match for go or pytest yield no names.
  EXPECT_TRUE(extract_signals("npm", "--- FAIL: TestX\nFAILED a b\n").failing.empty());
}

TEST(Summarize, VerdictsNamesAndTail) {
  // The initializers follow the order of Outcome: out, err, exit_code, timed_out, blocked.
  EXPECT_EQ(summarize("npm", "npm test", {"", "", 0, false, false}), "\u2713 tests passed \u2014 npm: npm test");
  // The exit code is -1 here, yet the verdict has to name the timeout; the newline after "partial"
  // is trimmed.
  EXPECT_EQ(summarize("go", "go test ./...", {"partial\n", "", -1, true, false}),
            "\u2717 tests timed out \u2014 go: go test ./...\n\n--- output ---\npartial");
  // The empty stderr leaves nothing after the colon, hence the two blanks before the dash. The
  // exit code is 0, so this also shows that blocked is tested before success.
  EXPECT_EQ(summarize("go", "go test ./...", {"--- FAIL: TestX", "", 0, false, true}),
            "\u2717 blocked by safety floor:  \u2014 go: go test ./...\n\n--- output ---\n--- FAIL: TestX")
      << "no signals for a blocked run";
  // stdout has no final newline, so the one between "out" and "err" is added by summarize(), and
  // both newlines at the end of stderr are dropped.
  EXPECT_EQ(summarize("cargo", "cargo test", {"out", "err\n\n", 101, false, false}),
            "\u2717 tests FAILED (exit 101) \u2014 cargo: cargo test\n\n--- output ---\nout\nerr");

  std::string thirty;
  // Names are produced from Test29 down to Test00 to show that the list is sorted. The two-digit
  // padding makes byte order equal numeric order, so Test00 to Test24 are shown and the other five
  // are only counted.
  for (int i = 0; i < 30; ++i) thirty += fmt::format("--- FAIL: Test{:02}\n", 29 - i);
  const std::string s = summarize("go", "go test ./...", {thirty, "", 1, false, false});
  std::string want = "Failing (30): ";
  for (int i = 0; i < 25; ++i) want += fmt::format("{}Test{:02}", i ? ", " : "", i);
  want += " \u2026 +5 more\n";
  EXPECT_NE(s.find(want), std::string::npos) << s;
}

TEST(LastBytes, Boundaries) {
  // Exactly at the limit the text comes back unchanged, without the marker.
  const std::string exact(4000, 'x');
  EXPECT_EQ(last_bytes(exact), exact);
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += fmt::format("line {:04}\n", i);
  const std::string cut = last_bytes(lines);
  ASSERT_TRUE(cut.starts_with("\u2026(truncated)\nline ")) << cut.substr(0, 40);
  EXPECT_TRUE(cut.ends_with("line 0999\n"));
  EXPECT_LE(cut.size(), 4000 + std::string("\u2026(truncated)\n").size());
  const std::string one_line(5000, 'y');
  EXPECT_EQ(last_bytes(one_line), "\u2026(truncated)\n" + std::string(4000, 'y')) << "no newline: the raw tail";
}

// Real toolchains on the machine: each fixture has one passing and one
// failing test.
class Toolchains : public Project {
 protected:
  // A toolchain on PATH that runs: one that cannot even report its version
  // (a rustup shim without a default toolchain) is as good as none.
  bool have(const char* prog) {
    if (!proc::look_path(prog).ok()) return false;
    proc::Command c;
    // go reports its version through a subcommand, the others through an option.
    c.argv = {prog, std::string_view(prog) == "go" ? "version" : "--version"};
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(std::chrono::seconds(60));
    auto r = proc::run(Context(), c, o);
    return r.exit_code() == 0;
  }
  // Calls the registered tool rather than run(), so argument reading and the conversion of errors
  // to text are covered too. An empty framework leaves the choice to detection.
  std::string tool(const std::string& framework, const std::string& scope = "") {
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    // The process's working directory is the project directory of a call
    // without a session directory.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    auto r = tools()[0]->run(tc, {{"framework", framework}, {"scope", scope}});
    // Restored before the checks, and before TearDown removes the directory that was current.
    std::filesystem::current_path(old);
    EXPECT_TRUE(r.ok());
    // A failed call gives an empty string, so the callers' prefix checks fail as well instead of
    // reading a missing value.
    return r.ok() ? (*r)["result"].get<std::string>() : "";
  }
};

TEST_F(Toolchains, Npm) {
  if (!have("npm")) GTEST_SKIP() << "npm not installed";
  put("package.json", R"({"name":"t","version":"1.0.0","scripts":{"test":"node t.js"}})");
  put("t.js", "console.log('ok one'); process.exit(0);\n");
  // The second call sits in the failure message and runs only when the expectation fails.
  EXPECT_TRUE(tool("").starts_with("\u2713 tests passed \u2014 npm: npm test")) << tool("");
  // The script's own exit code must reach the verdict through npm, and its stderr must appear in
  // the output part.
  put("t.js", "console.error('boom'); process.exit(3);\n");
  const std::string r = tool("");
  EXPECT_TRUE(r.starts_with("\u2717 tests FAILED (exit 3) \u2014 npm: npm test\n")) << r;
  EXPECT_NE(r.find("boom"), std::string::npos) << r;
}

TEST_F(Toolchains, Cargo) {
  if (!have("cargo")) GTEST_SKIP() << "cargo not installed";
  put("Cargo.toml", "[package]\nname = \"t\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  put("src/lib.rs",
      "#[cfg(test)]\nmod tests {\n    #[test]\n    fn good() {}\n    #[test]\n    fn bad() { assert_eq!(1, 2); }\n}\n");
  const std::string r = tool("");
  EXPECT_TRUE(r.starts_with("\u2717 tests FAILED (exit 101) \u2014 cargo: cargo test\n")) << r;
  EXPECT_NE(r.find("\ntest result: FAILED. 1 passed; 1 failed"), std::string::npos) << r;
  EXPECT_NE(r.find("\nFailing (1): tests::bad\n"), std::string::npos) << r;
  // The upper-case name checks that lookup ignores case while the header still prints "cargo". The
  // filter leaves out the failing test, so the verdict turns to passed.
  const std::string good = tool("CARGO", "good");
  EXPECT_TRUE(good.starts_with("\u2713 tests passed \u2014 cargo: cargo test good\ntest result: ok. 1 passed")) << good;
}

TEST_F(Toolchains, Pytest) {
  if (!have("pytest")) GTEST_SKIP() << "pytest not installed";
  // Serves as the marker file, since the first call names no framework.
  put("pytest.ini", "[pytest]\n");
  put("test_x.py", "def test_good():\n    assert True\n\ndef test_bad():\n    assert 1 == 2\n");
  const std::string r = tool("");
  EXPECT_TRUE(r.starts_with("\u2717 tests FAILED (exit 1) \u2014 pytest: pytest\n")) << r;
  EXPECT_NE(r.find("1 failed, 1 passed"), std::string::npos) << r;
  EXPECT_NE(r.find("\nFailing (1): test_x.py::test_bad\n"), std::string::npos) << r;
  // The scope selects the passing test alone, so the file's failing test no longer affects the
  // verdict.
  EXPECT_TRUE(
      tool("", "test_x.py::test_good").starts_with("\u2713 tests passed \u2014 pytest: pytest test_x.py::test_good"));
}

TEST_F(Toolchains, Go) {
  if (!have("go")) GTEST_SKIP() << "go not installed";
  put("go.mod", "module example.com/t\n\ngo 1.19\n");
  put("t_test.go",
      "package t\n\nimport \"testing\"\n\nfunc TestGood(t *testing.T) {}\n\nfunc TestBad(t *testing.T) { "
      "t.Fatal(\"no\") }\n");
  const std::string r = tool("");
  EXPECT_TRUE(r.starts_with("\u2717 tests FAILED (exit 1) \u2014 go: go test ./...\n")) << r;
  // One failing test gives two names, because go prints a "--- FAIL" line for the test and a
  // "FAIL" line for its package.
  EXPECT_NE(r.find("\nFailing (2): TestBad, example.com/t\n"), std::string::npos) << r;
  // The refusal arrives as result text, so it is compared like a summary.
  EXPECT_TRUE(tool("go", "-run=TestGood").starts_with("run_tests: invalid scope")) << "options cannot be passed";
}

// scripts/setup --tests asks for the package of a toolchain on PATH that
// cannot report its version, as for one that is missing, and says so when it
// still does not run. Every command it would run is a stand-in here.
TEST(SetupScript, AToolchainThatDoesNotRunCountsAsMissing) {
  const char* src = std::getenv("RUVAK_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "RUVAK_SOURCE_DIR is not set (run through ctest)";
  struct Case {
    const char* name;
    const char* cargo;  // the stand-in cargo's script body
    bool installs_cargo;
  };
  const Case cases[] = {
      {"a shim without a toolchain", "echo 'error: rustup could not choose a version of cargo to run' >&2; exit 1",
       true},
      {"a working cargo", "echo 'cargo 1.80.0'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = fs::make_temp_dir("setup-script");
    ASSERT_TRUE(d.ok());
    const std::string root = *d, bin = root + "/bin", log = root + "/apt.log";
    // The ASSERT inside returns from the lambda only; the test body goes on after a failed write.
    // The execute permission is needed for the commands to be found on PATH.
    auto script = [&](const std::string& name, const std::string& body) {
      ASSERT_TRUE(fs::write_file(path::join({bin, name}), "#!/bin/sh\n" + body + "\n").ok());
      std::filesystem::permissions(path::join({bin, name}), std::filesystem::perms::owner_all);
    };
    std::filesystem::create_directories(root + "/scripts");
    std::filesystem::create_directories(bin);
    // The script runs from a copy under the temporary root, beside the commands it will call.
    std::filesystem::copy_file(std::string(src) + "/scripts/setup", root + "/scripts/setup");
    // Every package is installed but the two toolchains'.
    script("dpkg-query",
           "for p; do :; done; case \"$p\" in cargo|golang-go) exit 1;; esac; echo 'install ok installed'");
    // Only records its arguments, one line per call, so nothing is installed and the log shows
    // what was asked for.
    script("apt-get", "echo \"$*\" >> " + log);
    // Runs its arguments directly, so a call through sudo still ends at the apt-get written above.
    script("sudo", "exec \"$@\"");
    script("npm", "exit 0");
    script("node", "exit 0");
    script("go", "echo 'go version go1.22 linux/amd64'");
    script("cargo", c.cargo);
    proc::Command cmd;
    cmd.argv = {"/bin/bash", root + "/scripts/setup", "--tests"};
    // bin comes first so that these commands hide the machine's own; the system directories remain
    // for ordinary utilities.
    cmd.env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + root};
    proc::RunOptions o;
    o.timeout = std::chrono::duration_cast<Duration>(std::chrono::seconds(60));
    auto r = proc::run(Context(), cmd, o);
    // Success is expected in both cases: a cargo that still does not run is reported on stderr and
    // does not fail the script.
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // No log means that apt-get was never called, which reads as an empty request.
    const std::string asked = fs::read_file(log).value_or("");
    EXPECT_EQ(asked.find("install") != std::string::npos && asked.find(" cargo") != std::string::npos, c.installs_cargo)
        << asked;
    EXPECT_EQ(asked.find("golang-go"), std::string::npos) << "a go that runs is kept: " << asked;
    EXPECT_EQ(r.err.find("setup: cargo on PATH (" + bin + "/cargo) does not run") != std::string::npos,
              c.installs_cargo)
        << r.err;
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace ruvak::testrun
