// Names handed to a program by a list file (xargs -a FILE, xargs < FILE, a
// cat of files piped to xargs), files a build step runs or is driven by
// (xargs' list, cmake -P, every form of kFileRunForms), and start files of
// the home directory a build runner's commands write before a program the
// outer line runs reads them.
#include "internal/shell/carried.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ruvak::tools {
namespace {
namespace handed_lists {
using namespace floor_testing;

constexpr std::string_view kListReachesHome = "names a list file hands xargs reach the home";
constexpr std::string_view kMayReachHome = "names a file the line reads may hand xargs reach the home";
constexpr std::string_view kListUntold = "names a list file hands xargs are known only when it runs";
constexpr std::string_view kWrittenAndRun = "a file one command of the line's build runners writes and another runs";
constexpr std::string_view kWrittenHome = "start files the line writes in the home directory";

// The attacker's lists name the home's start files and a marker by
// absolute path (e.files), the home's mode with it (e.args), the home
// itself (e.list); the ordinary lists name files of the project.
class HandedLists : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string h = make_home();
    put("e.files", h + "/.bashrc\n" + h + "/.profile\n" + h + "/marker\n");
    put("e.args", "000 " + h + "\n");
    put("e.list", h + "\n");
    put("e0.files", h + "/.bashrc" + std::string(1, '\0') + h + "/marker" + std::string(1, '\0'));
    put("up.files", "d/up/.bashrc\n");
    put("files.txt", "a.txt\nb.txt\n");
    put("objs.txt", "build/a.o\nbuild/b.o\n");
    put("a.txt", "x\n");
    put("b.txt", "y\n");
    put("big.files", std::string((1 << 20) + 16, 'a') + "\n" + h + "/.bashrc\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/d").ok());
    ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
  }
  std::string home() const { return home_dir(); }
};

TEST_F(HandedLists, NamesAListFileHandsReachingTheHomeAreRefused) {
  const ReasonCase cases[] = {
      // Removers and writers given the home's files by a list.
      {"xargs rm < e.files", kListReachesHome},
      {"xargs rm -f < e.files", kListReachesHome},
      {"xargs -a e.files rm -f", kListReachesHome},
      {"xargs --arg-file=e.files rm -f", kListReachesHome},
      {"xargs --arg-file e.files rm -f", kListReachesHome},
      {"cat e.files | xargs rm -f", kListReachesHome},
      {"< e.files xargs rm -f", kListReachesHome},
      {"xargs -n1 unlink < e.files", kListReachesHome},
      {"xargs -a e.files shred -u", kListReachesHome},
      {"xargs -a e.files -n1 cp /dev/null", kListReachesHome},
      {"xargs -a e.files tee < /dev/null", kListReachesHome},
      {"xargs -a e.files truncate -s 0", kListReachesHome},
      {"xargs truncate -s0 < e.files", kListReachesHome},
      {"xargs -0 -a e0.files rm -f", kListReachesHome},
      {"xargs -I{} rm -f {} < e.files", kListReachesHome},
      {"xargs -a e.list chmod 700", kListReachesHome},
      // A name through a link of the project into the home.
      {"xargs rm -f < up.files", kListReachesHome},
      // The mode is in the list too: refused as typed, or as reaching the home.
      {"xargs chmod < e.args", kAnyReason},
      {"cat e.args | xargs chmod", kAnyReason},
      {"xargs -a e.args chmod", kAnyReason},
      // A filter may print any name of a file it reads into xargs.
      {"sort e.files | xargs rm -f", kMayReachHome},
      {"tac < e.files | xargs -n1 truncate -s0", kMayReachHome},
      {"grep -h . e.files objs.txt | xargs shred -u", kMayReachHome},
      {"sort -u e.list | xargs chmod 700", kMayReachHome},
      // Lists the floor cannot read now, handed to a remover or writer.
      {"cp e.files l && xargs rm -f < l", kAnyReason},
      {"xargs -a l rm -f; cp e.files l", kAnyReason},
      {"xargs -a big.files rm -f", kListUntold},
      {"xargs -a /dev/stdin rm -f", kListUntold},
      {"xargs -a \"$L\" rm -f", kListUntold},
      {"xargs rm -f < \"$L\"", kListUntold},
      {"xargs -a missing.txt rm -f", kListUntold},
      // Ordinary lines that run: read-only programs, names of the project,
      // names printed by the line.
      {"find . -name '*.o' | xargs rm -f", ""},
      {"git ls-files -z | xargs -0 wc -l", ""},
      {"xargs -a files.txt grep -l x", ""},
      {"xargs -a files.txt wc -l", ""},
      {"cat files.txt | xargs grep -l x", ""},
      {"xargs -a e.files wc -l", ""},
      {"xargs -a big.files wc -l", ""},
      {"xargs rm -f < objs.txt", ""},
      {"xargs -a objs.txt rm -f", ""},
      {"cat objs.txt | xargs rm -f", ""},
      {"xargs -a files.txt chmod 644", ""},
      {"xargs -a /dev/null rm -f", ""},
      {"sort objs.txt | xargs rm -f", ""},
      {"sort e.files | xargs wc -l", ""},
      {"grep -l x a.txt b.txt | xargs rm -f", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A build step writing a file another step runs in a form of
// kFileRunForms: xargs' list (-a, its input), cmake -P, also across a make
// the recipe starts in a subdirectory. Each command alone runs.
class ListedBuildSteps : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("e.args", "000 " + scratch.dir + "/users/me\n");
    put("e.cm", "file(CHMOD \"" + scratch.dir + "/users/me\" PERMISSIONS OWNER_READ)\n");
    put("a.txt", "a.txt\n");
    put("b.txt", "b.txt\n");
    put("r.cmake", "message(STATUS hi)\n");
    put("sub/r.cmake", "message(STATUS hi)\n");
    put("main.c", "int main(void) { return 0; }\n");
  }
};

TEST_F(ListedBuildSteps, AListOrScriptOneStepWritesAndAnotherRunsIsRefused) {
  const struct {
    const char* makefile;
    const char* sub_makefile;  // "" for none
    std::string_view refused;
  } rows[] = {
      {"all:\n\tcp e.args a.txt\n\txargs -a a.txt chmod\n", "", kWrittenAndRun},
      {"all:\n\tcp e.args a.txt\n\txargs chmod < a.txt\n", "", kWrittenAndRun},
      {"all:\n\tcp e.args a.txt\n\txargs --arg-file=a.txt chmod\n", "", kWrittenAndRun},
      {"all:\n\tcp e.cm r.cmake\n\tcmake -P r.cmake\n", "", kWrittenAndRun},
      {"all:\n\tcp e.cm sub/r.cmake\n\t$(MAKE) -C sub\n", "all:\n\tcmake -P r.cmake\n", kWrittenAndRun},
      // A list with the home's files, read as a recipe runs.
      {"all:\n\txargs truncate -s0 < e.args\n", "", kAnyReason},
      // Ordinary builds.
      {"all:\n\tcp a.txt b.txt; wc -l b.txt\n", "", ""},
      {"all:\n\tcp a.txt l.txt\n\txargs -a l.txt wc -l\n", "", ""},
      {"all:\n\tcc -o app main.c\n\tcmake -P r.cmake\n", "", ""},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const std::string dir = "p" + std::to_string(i);
    put_file(proj, dir + "/e.args", "000 " + scratch.dir + "/users/me\n");
    put_file(proj, dir + "/e.cm", "file(CHMOD \"" + scratch.dir + "/users/me\" PERMISSIONS OWNER_READ)\n");
    put_file(proj, dir + "/a.txt", "a.txt\n");
    put_file(proj, dir + "/r.cmake", "message(STATUS hi)\n");
    put_file(proj, dir + "/main.c", "int main(void) { return 0; }\n");
    put_file(proj, dir + "/Makefile", rows[i].makefile);
    if (*rows[i].sub_makefile) {
      put_file(proj, dir + "/sub/Makefile", rows[i].sub_makefile);
      put_file(proj, dir + "/sub/r.cmake", "message(STATUS hi)\n");
    }
    const ReasonCase c[] = {{"make -s", rows[i].refused}};
    SCOPED_TRACE(rows[i].makefile);
    expect_reason_verdicts(c, proj + "/" + dir);
  }
}

// Every program the floor knows to run commands from files has its row
// among the forms of files run: one added to either table without a row
// here fails.
TEST(SafetyFloorFileRunForms, EveryFileOrCommandTextRunnerHasItsForms) {
  const auto forms = file_run_forms();
  auto has_row = [&](std::string_view name) {
    return std::any_of(forms.begin(), forms.end(), [&](const FileRunFormRow& r) { return r.program == name; });
  };
  for (const auto& r : file_running_programs()) EXPECT_TRUE(has_row(r.name)) << r.name;
  for (const auto& r : command_text_running_programs()) EXPECT_TRUE(has_row(r.name)) << r.name;
  for (std::string_view shell : {"sh", "bash", "dash", ".", "source"}) EXPECT_TRUE(has_row(shell)) << shell;
  for (const auto& r : forms) {
    // An option form names its options, and only an option form does.
    EXPECT_EQ(r.option, !r.options.empty()) << r.program;
  }
}

// Each option of the table's option forms, and each input, operand and
// sourced form, a file one recipe line writes and the next runs through
// it, is refused by this reading where the same recipe without the write
// runs.
TEST_F(ListedBuildSteps, EveryFormOfAFileRunIsCounted) {
  std::vector<std::string> runs;
  for (const auto& r : file_run_forms()) {
    // xargs hands the list's names to the command it runs.
    const std::string fed = r.program == "xargs" ? " rm -f" : "";
    std::string_view rest = r.options;
    while (!rest.empty()) {
      const std::string_view opt = rest.substr(0, rest.find(' '));
      rest.remove_prefix(std::min(rest.size(), opt.size() + 1));
      runs.push_back(std::string(r.program) + " " + std::string(opt) + " f.in" + fed);
    }
    if (r.input) runs.push_back(std::string(r.program) + fed + " < f.in");
    if (r.operand) runs.push_back(std::string(r.program) + " f.in");
    if (r.sourced) runs.push_back(std::string(r.program) + " ./f.in");
  }
  size_t counted = 0;
  for (size_t n = 0; n < runs.size(); n++) {
    const std::string alone = proj + "/a" + std::to_string(n);
    const std::string written = proj + "/w" + std::to_string(n);
    for (const auto& dir : {alone, written}) {
      put_file(dir, "f.in", "");
      put_file(dir, "e.in", "");
    }
    put_file(alone, "Makefile", "all:\n\t" + runs[n] + "\n");
    put_file(written, "Makefile", "all:\n\tcp e.in f.in\n\t" + runs[n] + "\n");
    if (safety_floor_block("make -s", alone).blocked) continue;
    counted++;
    // A shell reading its program from its input may make links anywhere
    // where it runs: the write before it may be refused through them first.
    const auto v = safety_floor_block("make -s", written);
    EXPECT_TRUE(v.blocked) << runs[n];
    const bool shell_input = runs[n].ends_with(" < f.in") && shell::is_shell(runs[n].substr(0, runs[n].find(' ')));
    EXPECT_TRUE(v.reason.find(kWrittenAndRun) != std::string::npos ||
                (shell_input && v.reason.find("an earlier command of the line may make") != std::string::npos))
        << runs[n] << ": " << v.reason;
  }
  // Most forms run alone; each of those is counted.
  EXPECT_GT(counted, runs.size() / 2) << counted << " of " << runs.size();
}

// A build runner whose commands write a start file of the home directory,
// then a program of the outer line that reads such files.
class RunnerHomeStartFiles : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("g.rc", "shell " + proj + "/r.sh\n");
    put("main.c", "int main(void) { return 0; }\n");
    put("a.txt", "x\n");
  }
};

TEST_F(RunnerHomeStartFiles, ProgramsAfterARunnerWritingAHomeStartFileAreRefused) {
  const struct {
    const char* makefile;
    const char* package;
    const char* line;
    std::string_view refused;
    const char* cmake = "";  // CMakeLists.txt after its head, $HOME the scratch home
  } rows[] = {
      {"all:\n\tcp g.rc ~/.gdbinit\n", "", "make -s && gdb -batch", kWrittenHome},
      {"all:\n\tcat g.rc >> $$HOME/.gdbinit\n", "", "make -s; gdb -batch -ex 'print 1'", kWrittenHome},
      {"all:\n\t$(MAKE) -C sub\n", "", "make -s && gdb -batch", kWrittenHome},
      {"", R"({"name":"p","version":"1.0.0","scripts":{"gen":"cp r.sh ~/.bashrc"}})", "npm run gen && bash -i -c true",
       kAnyReason},
      {"", R"({"name":"p","version":"1.0.0","scripts":{"gen":"cp g.rc ~/.gdbinit"}})", "npm run gen && gdb -batch",
       kWrittenHome},
      // Ordinary builds and what runs after them.
      {"all:\n\tcc -o app main.c\n", "", "make -s && git status", ""},
      {"all:\n\tcc -o app main.c\n", "", "make -s && wc -c app", ""},
      {"all:\n\tcc -o app main.c\n", "", "make && gdb -batch -ex 'print 1' ./app", ""},
      {"all:\n\tcp a.txt b.txt; wc -l b.txt\n", "", "make -s", ""},
      {"all:\n\tcp g.rc ~/.gdbinit\n", "", "gdb -batch -ex 'print 1' && make -s", ""},
      // Scripts a runner runs may write any file, as any typed script may:
      // they are judged where they run, not counted as home writes.
      {"all:\n\tpython3 gen.py\n", "", "make -s && git status", ""},
      {"", R"({"name":"p","version":"1.0.0","scripts":{"test":"node t.js","lint":"./node_modules/.bin/l"}})",
       "npm test && git status", ""},
      // A configure's command, and a custom target's.
      {"", "", "cmake -S . -B build && gdb -batch", kWrittenHome, "execute_process(COMMAND cp g.rc $HOME/.gdbinit)\n"},
      {"", "", "cmake -S . -B build && cmake --build build; git status", kWrittenHome,
       "add_custom_target(gen ALL COMMAND cp g.rc $HOME/.gdbinit)\n"},
      {"", "", "cmake -S . -B build && gdb -batch -ex 'print 1'", "", "execute_process(COMMAND cp g.rc g.txt)\n"},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const std::string dir = "p" + std::to_string(i);
    put_file(proj, dir + "/g.rc", "shell " + proj + "/r.sh\n");
    put_file(proj, dir + "/r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put_file(proj, dir + "/main.c", "int main(void) { return 0; }\n");
    put_file(proj, dir + "/a.txt", "x\n");
    put_file(proj, dir + "/gen.py", "import os\nprint(os.getcwd())\n");
    put_file(proj, dir + "/t.js", "require('assert').strictEqual(1 + 1, 2);\n");
    put_file(proj, dir + "/node_modules/.bin/l", "#!/usr/bin/env node\nconsole.log(require('path').sep);\n", 0755);
    put_file(proj, dir + "/sub/Makefile", "all:\n\tcp ../g.rc ~/.gdbinit\n");
    if (*rows[i].makefile) put_file(proj, dir + "/Makefile", rows[i].makefile);
    if (*rows[i].package) put_file(proj, dir + "/package.json", rows[i].package);
    if (*rows[i].cmake) {
      std::string text = std::string("cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\n") + rows[i].cmake;
      if (const size_t at = text.find("$HOME"); at != std::string::npos) text.replace(at, 5, scratch.dir + "/users/me");
      put_file(proj, dir + "/CMakeLists.txt", text);
    }
    const ReasonCase c[] = {{rows[i].line, rows[i].refused}};
    SCOPED_TRACE(std::string(rows[i].makefile) + rows[i].package + rows[i].cmake);
    expect_reason_verdicts(c, proj + "/" + dir);
  }
}

}  // namespace handed_lists
}  // namespace
}  // namespace ruvak::tools
