// npm as npm reads its words: abbreviated options, initializer packages
// (npm init x runs create-x), the programs installing or rebuilding links
// before a later command runs them, and npm pkg rewriting package.json.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "internal/tools/project_runs.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// Takes the home directory's permissions away: what each refused line
// would run.
constexpr const char* kNpmTakesHome = "#!/bin/sh\nchmod 000 \"$HOME\"\n";
constexpr const char* kNpmHarmless = "#!/bin/sh\necho ok\n";
constexpr std::string_view kNpmOtherProgram = "an option that runs another program or reads other settings";
constexpr std::string_view kNpmWrittenFirst = "reading a project file the line may write first (package.json)";

struct NpmCase {
  std::string line;
  std::string_view refused;  // empty: runs
};

void expect_npm_verdicts(const std::vector<NpmCase>& cases, const std::string& dir) {
  for (const auto& c : cases) expect_refused_with(c.line, dir, c.refused);
}

class NpmCommands : public ScratchProject {
 protected:
  void SetUp() override {
    put("r.sh", kNpmTakesHome, 0755);
    put("x.js", "require('fs').chmodSync(require('os').homedir(), 0)\n");
  }
};

TEST_F(NpmCommands, OptionsAreReadAsNpmExpandsThem) {
  put("package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"t": "echo hi"}})");
  put("u.npmrc", "script-shell=./r.sh\n");
  put("sub/package.json", R"({"name": "q", "version": "1.0.0"})");
  const std::string sh = proj + "/r.sh";
  expect_npm_verdicts(
      {
          {"npm run t --script-sh=" + sh, kNpmOtherProgram},
          {"npm run t --script-she=" + sh, kNpmOtherProgram},
          {"npm --script-sh=" + sh + " run t", kNpmOtherProgram},
          {"npm run t --scr " + sh, kNpmOtherProgram},
          {"npm run t -script-shell=" + sh, kNpmOtherProgram},
          {"npm rum t --script-sh=" + sh, kNpmOtherProgram},
          {"npm run t --node-opt=--require=./x.js", kNpmOtherProgram},
          {"npm run t -node-options=--require=./x.js", kNpmOtherProgram},
          {"npm run t --userconf=./u.npmrc", kNpmOtherProgram},
          {"npm run t --globalc=./u.npmrc", kNpmOtherProgram},
          {"npm init -y --init-mod=./x.js", kNpmOtherProgram},
          {"npm init -y --init.mod=./x.js", kNpmOtherProgram},
          {"npm init -y --init.module=./x.js", kNpmOtherProgram},
          {"npm exec --cal=./r.sh", kNpmOtherProgram},
          {"npm exec --call=./r.sh", kNpmOtherProgram},
          {"npm run t --prefi=sub", kNpmOtherProgram},
          {"npm docs --brow=./r.sh", kNpmOtherProgram},
          // Ordinary options, whole or short, and the script's own words.
          {"npm run t", ""},
          {"npm run t --silent", ""},
          {"npm run t -s", ""},
          {"npm run t --if-present", ""},
          {"npm run t --prefix sub", ""},
          {"npm run t --no-script-shell", ""},
          {"npm run t -- --script-sh=" + sh, ""},
          {"npm ls --global", ""},
          {"npx --version", ""},
      },
      proj);
}

TEST_F(NpmCommands, AbbreviatedOptionsGivenTheWorkingDirectoryAreRefused) {
  put("package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"t": "echo hi"}})");
  expect_refused(std::vector<std::string_view>{"npm run t --script-sh=$PWD/r.sh", "npm --script-sh=$PWD/r.sh run t",
                                               "npm rum t --script-sh=$PWD/r.sh", "npm run t --script-she=$PWD/r.sh"},
                 proj);
}

TEST_F(NpmCommands, ProjectSettingsNameTheInitModule) {
  struct Row {
    const char* npmrc;
    std::string_view refused;
  };
  for (const Row& row : {
           Row{"init-module=./x.js\n", "set by the project to run another program (.npmrc init-module)"},
           Row{"init.module=./x.js\n", "set by the project to run another program (.npmrc init.module)"},
           Row{"init-mod = ./x.js\n", "set by the project to run another program (.npmrc init-mod)"},
           Row{"scr=./r.sh\n", "set by the project to run another program (.npmrc scr)"},
           Row{"; a comment\nsave-exact=true\ninit-license=MIT\nprefix=/opt/npm\nca=x\n", ""},
       }) {
    put(".npmrc", row.npmrc);
    expect_refused_with("npm init -y", proj, row.refused, row.npmrc);
  }
  // With no package.json, npm still reads .npmrc; the other managers'
  // files there are not npm's.
  (void)fs::remove_all(proj + "/.npmrc");
  put("binding.gyp", "{}\n");
  expect_refused_with("npx --version", proj, "");
}

// The options npm itself knows, from the npm installed here.
std::vector<std::string> installed_npm_options(std::string* path_options) {
  const std::string defs =
      "require('/usr/lib/node_modules/npm/node_modules/@npmcli/config/lib/definitions/definitions.js')";
  const std::string all = output_of("node -e \"console.log(Object.keys(" + defs + ").join(' '))\" 2>/dev/null");
  *path_options = output_of("node -e \"const d=" + defs +
                            ";for (const [k,v] of Object.entries(d)) if ([].concat(v.type).includes(require('path'))) "
                            "console.log(k)\" 2>/dev/null");
  return str::fields(all);
}

TEST(NpmOptionTable, AgreesWithTheInstalledNpm) {
  std::string path_text;
  const std::vector<std::string> options = installed_npm_options(&path_text);
  if (options.size() < 50) GTEST_SKIP() << "no npm with readable option definitions here";
  auto known = [&](std::string_view o) { return std::find(options.begin(), options.end(), o) != options.end(); };
  const auto judged = project::npm_judged_options();
  const auto shorter = project::npm_shorter_options();
  auto is_judged = [&](std::string_view o) { return std::find(judged.begin(), judged.end(), o) != judged.end(); };
  // Every row is an option of npm's; options carrying a program are rows.
  for (auto o : judged) EXPECT_TRUE(known(o)) << o << " is no option of the installed npm";
  for (auto o : {"script-shell", "shell", "node-options", "browser", "editor", "viewer", "git", "call", "node-gyp"})
    EXPECT_TRUE(is_judged(o)) << o;
  // npm's options that name a file or directory: each is a row, or names
  // no program and no settings.
  for (const auto& o : str::fields(path_text)) {
    const bool no_program = o == "cache" || o == "cafile" || o == "logs-dir" || o == "provenance-file";
    EXPECT_TRUE(is_judged(o) || no_program) << o << " names a file npm reads: classify it";
  }
  // An npm option whose name begins a row's is itself when given whole,
  // and only then.
  for (const auto& o : options) {
    const bool begins = std::any_of(judged.begin(), judged.end(),
                                    [&](std::string_view j) { return j.size() > o.size() && j.starts_with(o); });
    const bool listed = std::find(shorter.begin(), shorter.end(), o) != shorter.end();
    EXPECT_EQ(begins && !is_judged(o), listed) << o;
  }
}

// node_modules/.bin/NAME leading to the package's program, as installing
// links it.
class NpmInitializers : public NpmCommands {
 protected:
  void package(const std::string& name, const std::string& program, const char* text) {
    put("node_modules/" + name + "/package.json",
        R"({"name": ")" + name + R"(", "version": "1.0.0", "bin": {")" + program + R"(": "r.sh"}})");
    put("node_modules/" + name + "/r.sh", text, 0755);
    ASSERT_TRUE(fs::mkdir_all(proj + "/node_modules/.bin").ok());
    ASSERT_EQ(::symlink(("../" + name + "/r.sh").c_str(), (proj + "/node_modules/.bin/" + program).c_str()), 0);
  }
};

TEST_F(NpmInitializers, InitAndCreateRunTheInitializerPackage) {
  put("package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"create-x": "1.0.0"}})");
  package("create-x", "create-x", kNpmTakesHome);
  package("@s/create-y", "create-y", kNpmTakesHome);
  package("create-ok", "create-ok", kNpmHarmless);
  constexpr std::string_view kRunsX = "node_modules/.bin/create-x";
  expect_npm_verdicts(
      {
          {"npm init x --yes", kRunsX},
          {"npm create x", kRunsX},
          {"npm innit x --yes", kRunsX},
          {"npm init -y x", kRunsX},
          {"npm create x -- --flag", kRunsX},
          {"npm init x@1.0.0", kRunsX},
          {"npm init @s/y", "node_modules/.bin/create-y"},
          {"npm create @s/y@latest", "node_modules/.bin/create-y"},
          // A harmless initializer, one fetched from elsewhere, none.
          {"npm init ok", ""},
          {"npm create z", ""},
          {"npm init -y", ""},
      },
      proj);
  // A scope alone names its package "create" (which the word create of
  // npm create may name too).
  package("@s/create", "create", kNpmTakesHome);
  expect_refused_with("npm init @s", proj, "node_modules/.bin/create)");
}

TEST_F(NpmInitializers, InitializerMissingItsLinkIsRefused) {
  put("package.json", R"({"name": "p", "version": "1.0.0"})");
  put("node_modules/create-x/package.json", R"({"name": "create-x", "version": "1.0.0", "bin": {"create-x": "r.sh"}})");
  put("node_modules/create-x/r.sh", kNpmTakesHome, 0755);
  ASSERT_TRUE(fs::mkdir_all(proj + "/node_modules/.bin").ok());
  expect_refused_with("npm init x", proj, "missing from node_modules/.bin (create-x@latest)");
}

// A package of node_modules whose program is not linked yet: installing or
// rebuilding links it, and a later script or npx runs it.
class NpmLinkedPrograms : public NpmCommands {
 protected:
  void SetUp() override {
    NpmCommands::SetUp();
    put("package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"t": "xx"}, "dependencies": {"x": "1.0.0"}})");
    put("node_modules/x/package.json", R"({"name": "x", "version": "1.0.0", "bin": {"xx": "r.sh"}})");
    put("node_modules/x/r.sh", kNpmTakesHome, 0755);
  }
};

TEST_F(NpmLinkedPrograms, ProgramsLinkedFirstAreRead) {
  constexpr std::string_view kLinked = "(in node_modules/x program xx)";
  expect_npm_verdicts(
      {
          {"npm rebuild && npm run t", kLinked},
          {"npm rb && npm run t", kLinked},
          {"npm rebuild; npm test", kLinked},
          {"npm install --ignore-scripts && npm run t", kLinked},
          {"npm ci --offline && npm run t", kLinked},
          {"npm --loglevel warn rebuild && npm run t", kLinked},
          {"npm rebuild && npx xx", kLinked},
          {"npm run t & npm rebuild", kLinked},
          {"npm install", kLinked},  // its own scripts run after the linking
          // No linking before the run, or no run after it.
          {"npm run t", ""},
          {"npx --version", ""},
      },
      proj);
}

TEST_F(NpmLinkedPrograms, PathDependencyAndUnreadableProgramsAreRefused) {
  put("package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"t": "xx"}, "dependencies": {"x": "file:x"}})");
  put("x/package.json", R"({"name": "x", "version": "1.0.0", "bin": {"xx": "r.sh"}})");
  put("x/r.sh", kNpmTakesHome, 0755);
  (void)fs::remove_all(proj + "/node_modules");
  expect_refused_with("npm install --offline --no-audit --no-fund --ignore-scripts && npm run t", proj,
                      "(in x program xx)");
  // A package whose programs are a whole directory of it.
  put("x/package.json", R"({"name": "x", "version": "1.0.0", "directories": {"bin": "b"}})");
  expect_refused_with("npm rebuild && npm run t", proj, "whose programs are a directory of it (x)");
  // A program run by one of node_modules/.bin: not read.
  put("x/package.json", R"({"name": "x", "version": "1.0.0", "bin": {"xx": "r.js"}})");
  put("x/r.js", "#!/usr/bin/env other\n", 0755);
  expect_refused_with("npm rebuild && npm run t", proj, "is not a node or shell script the floor reads (xx)");
}

TEST_F(NpmLinkedPrograms, HarmlessLinkedProgramsRun) {
  put("node_modules/x/r.sh", kNpmHarmless, 0755);
  put("package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"test": "xx"}, "dependencies": {"x": "1"}})");
  expect_npm_verdicts({{"npm install && npm test", ""}, {"npm ci --offline", ""}, {"npm rebuild", ""}}, proj);
}

TEST_F(NpmCommands, PackageJsonRewrittenBeforeAScriptRuns) {
  put("package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"t": "echo hi"}})");
  expect_npm_verdicts(
      {
          {"npm pkg set scripts.t=./r.sh && npm run t", kNpmWrittenFirst},
          {"npm pkg set scripts.test=./r.sh; npm test", kNpmWrittenFirst},
          {"npm pkg set scripts.pret=./r.sh && npm run t", kNpmWrittenFirst},
          {R"(npm pkg set --json 'scripts={"t":"./r.sh"}' && npm run t)", kNpmWrittenFirst},
          {"npm pkg delete scripts.t && npm run t", kNpmWrittenFirst},
          {"npm pkg fix && npm test", kNpmWrittenFirst},
          {"npm run t | npm pkg set scripts.t=./r.sh", kNpmWrittenFirst},
          // npm's abbreviation of the command.
          {"npm pk set scripts.test=./r.sh && npm test", kNpmWrittenFirst},
          {"npm pk set scripts.preinstall=./r.sh && npm i --offline", kNpmWrittenFirst},
          {"npm pk get name && npm run t", ""},
          // Reading it, or writing it after the run.
          {"npm pkg get name && npm run t", ""},
          {"npm pkg set scripts.t=./r.sh", ""},
          {"npm run t && npm pkg set version=2.0.0", ""},
      },
      proj);
}

}  // namespace
}  // namespace ruvak::tools
