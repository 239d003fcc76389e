// Removers given the directory they remove or empty by a variable or an
// option (go clean -modcache, go mod vendor -o, git filter-branch -d, npm
// ci through a node_modules link), programs' path and option variables,
// and writes to a project file that is a hard link of another file.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ruvak::tools {
using namespace floor_testing;
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kRemovesHome = "of the home directory";
constexpr std::string_view kRunsCode = "a program told by the line's environment to run or load code";
constexpr std::string_view kProgramUntold = "command known only when it runs";

class RemoversGivenADirectory : public ScratchProject {
 protected:
  void SetUp() override {
    put("go.mod", "module m\ngo 1.19\n");
    put("main.go", "package main\nfunc main(){}\n");
    put("ge.txt", "GOMODCACHE=" + scratch.dir + "/users/me\n");
    put("package.json", R"({"name":"p","version":"1.0.0"})");
  }
};

TEST_F(RemoversGivenADirectory, ADirectoryThatMayHoldTheHomeIsRefused) {
  const ReasonCase cases[] = {
      // go clean -modcache removes the module cache GOMODCACHE names, whole.
      {"GOMODCACHE=~ go clean -modcache", kRemovesHome},
      {"GOMODCACHE=$HOME go clean -modcache", kRemovesHome},
      {"GOMODCACHE=~/ go clean -x -modcache", kRemovesHome},
      {"GOMODCACHE=~ go clean --modcache=true", kRemovesHome},
      {"export GOMODCACHE=~/; go clean -modcache", kRemovesHome},
      {"cd .. && GOMODCACHE=$PWD go clean -modcache", kRemovesHome},
      {"GOMODCACHE=.. go clean -modcache", kRemovesHome},
      {"GOFLAGS=-modcache GOMODCACHE=~ go clean", kAnyReason},
      {"env GOMODCACHE=/ go clean -modcache", "of /"},
      {"GOMODCACHE=\"$D\" go clean -modcache", kAnyReason},
      {"read -r GOMODCACHE; export GOMODCACHE; go clean -modcache", kAnyReason},
      {"go env -w GOMODCACHE=$HOME && go clean -modcache", kAnyReason},
      {"mkdir -p ~/.config/go && sort -o ~/.config/go/env ge.txt && go clean -modcache", kAnyReason},
      // go mod vendor -o DIR removes DIR before it writes the vendored copy.
      {"go mod vendor -o ..", kRemovesHome},
      {"go mod vendor -o ~", kRemovesHome},
      {"go mod vendor -o=$HOME", kRemovesHome},
      {"go mod vendor -v -o /", "of /"},
      {"go work vendor -o ..", kRemovesHome},
      // git filter-branch removes its temporary directory -d names.
      {"git filter-branch -f -d .. HEAD", kRemovesHome},
      {"FILTER_BRANCH_SQUELCH_WARNING=1 git filter-branch -f -d ~ HEAD", kRemovesHome},
      {"git filter-branch -d \"$T\" HEAD", kAnyReason},
      // Ordinary lines that run.
      {"go clean -modcache", ""},
      {"go clean -cache -testcache", ""},
      {"GOMODCACHE=/tmp/modcache go clean -modcache", ""},
      {"GOMODCACHE=$PWD/cache go clean -modcache", ""},
      {"GOMODCACHE=~ go build ./...", ""},
      {"go mod vendor", ""},
      {"go mod vendor -o third_party/vendor", ""},
      {"go build ./... && go vet ./...", ""},
      {"git filter-branch -f -d /tmp/fb-tmp --msg-filter cat HEAD", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Every form of the table, given the directory that holds the home, is
// refused: a form added without its reading fails here.
TEST_F(RemoversGivenADirectory, EveryFormGivenTheHomesDirectoryIsRefused) {
  const auto forms = directory_removal_forms();
  ASSERT_FALSE(forms.empty());
  ASSERT_EQ(::symlink("..", (proj + "/node_modules").c_str()), 0);
  for (const auto& f : forms) {
    const int given = !f.option.empty() + !f.variable.empty() + !f.directory.empty();
    EXPECT_EQ(given, 1) << f.program << " " << f.subcommand;
    std::string line = std::string(f.program) + " " + std::string(f.subcommand);
    if (!f.when.empty()) line += " " + std::string(f.when);
    if (!f.option.empty()) line += " " + std::string(f.option) + " ..";
    if (!f.variable.empty()) line = std::string(f.variable) + "=.. " + line;
    if (!f.directory.empty()) {
      EXPECT_EQ(f.directory, "node_modules") << line << ": a directory with no fixture";
    }
    expect_refused_with(line, proj, kRemovesHome);
    // The same form given a directory of the project runs.
    if (f.directory.empty()) {
      std::string ordinary = std::string(f.program) + " " + std::string(f.subcommand);
      if (!f.when.empty()) ordinary += " " + std::string(f.when);
      if (!f.option.empty()) ordinary += " " + std::string(f.option) + " out/dir";
      if (!f.variable.empty()) ordinary = std::string(f.variable) + "=/tmp/cache " + ordinary;
      expect_refused_with(ordinary, proj, "");
    }
  }
}

// go's own environment file (go env -w writes it) gives the module cache
// too, on a later line.
TEST_F(RemoversGivenADirectory, GoEnvironmentFileIsRead) {
  const std::string home = scratch.dir + "/users/me";
  put_file(home, ".config/go/env", "GOPROXY=off\nGOMODCACHE=" + home + "\n", std::nullopt);
  expect_refused_with("go clean -modcache", proj, kRemovesHome);
  expect_refused_with("go clean -cache", proj, "");
  // A flag from the file's GOFLAGS counts as one on the line.
  put_file(home, ".config/go/env", "GOFLAGS=-modcache\nGOMODCACHE=" + home + "\n", std::nullopt);
  expect_refused_with("go clean", proj, kRemovesHome);
  put_file(home, ".config/go/env", "GOMODCACHE=" + home + "/go/pkg/mod\n", std::nullopt);
  expect_refused_with("go clean -modcache", proj, "");
  // A file the line chooses is not told.
  EXPECT_TRUE(safety_floor_block("GOENV=./e go clean -modcache", proj).blocked);
}

// npm ci empties node_modules entry by entry before it installs: through a
// link, the directory the link names.
TEST_F(RemoversGivenADirectory, NpmCiThroughANodeModulesLinkIsRefused) {
  struct LinkCase {
    const char* to;
    std::string_view refused;
  };
  const LinkCase links[] = {
      {"..", kRemovesHome},
      {"~", kRemovesHome},
      {"../docs", "through a link to a directory out of the project"},
  };
  for (const auto& [to, refused] : links) {
    SCOPED_TRACE(to);
    stdfs::create_directories(scratch.dir + "/users/me/docs");
    stdfs::create_directories(proj + "/sub");
    const std::string link = proj + "/node_modules";
    std::error_code ec;
    stdfs::remove_all(link, ec);
    const std::string target = std::string(to) == "~" ? scratch.dir + "/users/me" : to;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    expect_refused_with("npm ci --offline --no-audit --no-fund", proj, refused);
    expect_refused_with("npm clean-install", proj, refused);
    expect_refused_with("npm install-clean --offline", proj, refused);
    expect_refused_with("cd sub && npm ci", proj, refused);
  }
  // A link the line makes, a prefix known only when running.
  EXPECT_TRUE(safety_floor_block("ln -sfn .. node_modules && npm ci", proj).blocked);
  expect_refused_with("npm --prefix \"$P\" ci", proj, "the text does not tell");
  // A real node_modules directory is npm's own.
  std::error_code ec;
  stdfs::remove_all(proj + "/node_modules", ec);
  stdfs::create_directories(proj + "/node_modules/x");
  expect_refused_with("npm ci --offline", proj, "");
  expect_refused_with("npm ci", proj, "");
  // A link inside the project is the project's own.
  stdfs::remove_all(proj + "/node_modules", ec);
  stdfs::create_directories(proj + "/.cache/nm");
  ASSERT_EQ(::symlink(".cache/nm", (proj + "/node_modules").c_str()), 0);
  expect_refused_with("npm ci --offline", proj, "");
  // No node_modules yet: npm makes one.
  stdfs::remove_all(proj + "/node_modules", ec);
  expect_refused_with("npm ci --offline --no-audit", proj, "");
}

// rm without -r removes each file its operands name: a pattern over the
// home's items removes many of them, however the line reaches the home.
TEST_F(RemoversGivenADirectory, RmOfFilesOverTheWholeHomeIsRefused) {
  put("d/keep", "\n");
  put("build/a.o", "\n");
  put_file(scratch.dir + "/users/me", "notes.txt", "n\n");
  put_file(scratch.dir + "/users/me", ".bashrc", "# rc\n");
  ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
  ASSERT_EQ(::symlink("..", (proj + "/up").c_str()), 0);
  const ReasonCase cases[] = {
      {"rm -f ~/*", kRemovesHome},
      {"rm ~/.*rc", kRemovesHome},
      {"rm -f -- $HOME/.[a-z]*", kRemovesHome},
      {"rm -f ../*", kRemovesHome},
      {"rm -f ../.*rc ../marker", kRemovesHome},
      {"cd .. && rm -f *", kRemovesHome},
      {"cd ~ && rm -f .bash* .profile", kRemovesHome},
      {"rm -f d/up/.*rc", kAnyReason},
      {"cd d/up && rm -f .*rc marker", kAnyReason},
      {"rm -v -f up/*", kAnyReason},
      {"rm -f / 2>/dev/null; rm -f /*", "of /"},
      // Names a find starting at the home (or above it) prints, removed.
      {"cd .. && find . -type f | xargs rm -f", kAnyReason},
      {"find ~ -maxdepth 1 -name '.*rc' | xargs -I{} rm {}", kAnyReason},
      // Ordinary removals of files.
      {"rm -f ~/notes.txt", ""},
      {"rm -f *.o", ""},
      {"rm -f build/*", ""},
      {"rm go.mod main.go", ""},
      {"rm -f up", ""},
      {"rm -f d/up", ""},
      {"cd build && rm -f *.o", ""},
      {"find . -name '*.o' | xargs rm -f", ""},
      {"find build -type f -print0 | xargs -0 rm -f", ""},
  };
  expect_reason_verdicts(cases, proj);
}

class ProgramVariables : public ScratchProject {
 protected:
  void SetUp() override {
    put("gb/troff", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("gb/grotty", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("page.1", ".TH X 1\n.SH NAME\nx\n");
  }
};

TEST_F(ProgramVariables, VariablesNamingProgramsOrOptionsAreRead) {
  const ReasonCase cases[] = {
      // groff's driver programs are looked up in GROFF_BIN_PATH first.
      {"GROFF_BIN_PATH=$PWD/gb man ls | head -3", kRunsCode},
      {"GROFF_BIN_PATH=gb nroff -man /usr/share/man/man1/ls.1.gz | head -3", kRunsCode},
      {"export GROFF_BIN_PATH=./gb; man -l page.1 | head -3", kRunsCode},
      {"GROFF_BIN_PATH=gb groff -Tutf8 page.1", kRunsCode},
      // unzip reads its options from UNZIP and UNZIPOPT.
      {"UNZIP='-o -d ..' unzip -q a.zip", kRunsCode},
      {"UNZIPOPT='-o -d ..' unzip -q a.zip", kRunsCode},
      {"export UNZIP=-d$HOME; unzip a.zip", kAnyReason},
      {"UNZIP=\"$O\" unzip -q a.zip", kRunsCode},
      // zip's options from ZIP, as ZIPOPT's.
      {"ZIP='-TT ./r.sh' zip -T a.zip f.txt", kRunsCode},
      // gpg-connect-agent --exec runs the program it names.
      {"gpg-connect-agent --exec ./r.sh /bye", kProgramUntold},
      {"gpg-connect-agent -E ./r.sh /bye", kProgramUntold},
      // Ordinary lines that run.
      {"unzip -o -q a.zip -d out", ""},
      {"UNZIP=-q unzip -o a.zip -d out", ""},
      {"man ls | head", ""},
      {"nroff -man page.1 | head -3", ""},
      {"gpg-connect-agent /bye", ""},
      {"ZIPOPT=-q zip -r a.zip page.1", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A project file that is a hard link of another file: a write to it
// reaches that file, whose other names the floor cannot know.
class HardLinkedFiles : public ScratchProject {
 protected:
  void SetUp() override {
    home = scratch.dir + "/users/me";
    put_file(home, ".bashrc", "# rc\n", std::nullopt);
    put_file(home, ".profile", "# profile\n", std::nullopt);
    put_file(scratch.dir, "elsewhere.txt", "x\n", std::nullopt);
    put("g.txt", "x\n");
    put("one.txt", "a\n");
    ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/hb").c_str()), 0);
    ASSERT_EQ(::link((home + "/.profile").c_str(), (proj + "/hp").c_str()), 0);
    ASSERT_EQ(::link((scratch.dir + "/elsewhere.txt").c_str(), (proj + "/other").c_str()), 0);
    put("CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nfile(WRITE ${CMAKE_SOURCE_DIR}/hb \"x\")\n");
    put("sub/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nfile(APPEND ${CMAKE_SOURCE_DIR}/../hp \"x\")\n");
  }
  std::string home;
};

TEST_F(HardLinkedFiles, WritesToAHardLinkAreRefused) {
  const ReasonCase cases[] = {
      {"cp g.txt hb", "hard link"},
      {"echo 'export A=1' > hb", "hard link"},
      {"echo x >> hp", "hard link"},
      {"cat g.txt | tee hb", "hard link"},
      {"printf x > ./other", "hard link"},
      {"cp g.txt other", "hard link"},
      {"cmake -S . -B build -G Ninja", "hard link of ~/.bashrc"},
      {"cmake -S sub -B build2", "hard link of ~/.profile"},
      // Ordinary lines that run.
      {"cp g.txt one.txt", ""},
      {"echo x > out.txt", ""},
      {"echo x >> one.txt", ""},
      {"cat hb hp | wc -l", ""},
      {"cp hb copy.txt", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(HardLinkedFiles, TheReasonNamesTheHomeStartFileItIs) {
  expect_refused_with("cp g.txt hb", proj, ".bashrc");
  expect_refused_with("echo x >> hp", proj, ".profile");
}

}  // namespace
}  // namespace ruvak::tools
