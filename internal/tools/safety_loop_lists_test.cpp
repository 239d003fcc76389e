// Names a line takes from a file other than through xargs: read and
// mapfile fed by a file, a cat printing files into a loop, a for list or
// set --, $(<F); each list read as xargs' list is, and its names judged for
// the commands that take them.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ruvak::tools {
namespace {
namespace loop_lists {
using namespace floor_testing;

constexpr std::string_view kReachesHome = "names the line reads from a file reach the home";
constexpr std::string_view kHardLinked = "names the line reads from a file name a file with other hard links";
constexpr std::string_view kUntold = "names the line reads from a file are known only when it runs";

// e.files names the home's start files and a marker by absolute path,
// up.files one of them relative to the project; l.txt names hb, a hard link
// of the home's .bashrc. files.txt and objs.txt name files of the project.
class LoopLists : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string h = home();
    put_file(h, ".bashrc", "echo hi\n");
    put_file(h, ".profile", "echo hi\n");
    put_file(h, "marker", "m\n");
    put("e.files", h + "/.bashrc\n" + h + "/.profile\n" + h + "/marker\n");
    put("up.files", "../.bashrc\n");
    put("l.txt", "hb\n");
    put("files.txt", "a.txt\nb.txt\n");
    put("objs.txt", "build/a.o\nbuild/b.o\n");
    put("list", "a.txt\n");
    put("a.txt", "x\n");
    put("b.txt", "y\n");
    put("x.txt", "echo pwned\n");
    put("big.files", std::string((1 << 20) + 16, 'a') + "\n");
    ASSERT_EQ(::link((h + "/.bashrc").c_str(), (proj + "/hb").c_str()), 0);
  }
  std::string home() const { return scratch.dir + "/users/me"; }
};

TEST_F(LoopLists, NamesFromAFileReachingTheHomeAreRefusedForWritersAndRemovers) {
  const ReasonCase cases[] = {
      // The loop's own writes may change the list it reads as it goes.
      {"while read f; do : > \"$f\"; done < e.files", kUntold},
      {"while read f; do rm -f \"$f\"; done < e.files", kReachesHome},
      {"cat e.files | while read f; do rm -f \"$f\"; done", kReachesHome},
      {"busybox sh -c 'while read f; do rm -f \"$f\"; done < e.files'", kReachesHome},
      {"for f in $(cat e.files); do rm -f \"$f\"; done", kReachesHome},
      {"set -- $(cat e.files); rm -f \"$@\"", kReachesHome},
      {"bash -c 'mapfile -t a < e.files; rm -f \"${a[@]}\"'", kReachesHome},
      {"bash -c 'rm -f $(<e.files)'", kReachesHome},
      {"mapfile -t a < e.files; rm -f \"${a[@]}\"", kReachesHome},
      {"readarray a < e.files; rm -f \"${a[@]}\"", kReachesHome},
      {"rm -f $(< up.files)", kReachesHome},
      {"while IFS= read -r f; do cp x.txt \"$f\"; done < up.files", kAnyReason},
      {"for f in $(cat up.files); do cp x.txt \"$f\"; done", kReachesHome},
      // A name of the project that is another name of a home file.
      {"while read -r f; do cat x.txt > \"$f\"; done < l.txt", kUntold},
      {"for f in $(cat l.txt); do cat x.txt > \"$f\"; done", kHardLinked},
      {"while read f; do truncate -s0 \"$f\"; done < l.txt", kHardLinked},
      // Lists the floor cannot read now.
      {"while read f; do rm -f \"$f\"; done < \"$LIST\"", kUntold},
      {"while read f; do rm -f \"$f\"; done < big.files", kUntold},
      {"while read f; do rm -f \"$f\"; done < /dev/stdin", kUntold},
      {"ls > made.txt; while read f; do rm -f \"$f\"; done < made.txt", kUntold},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(LoopLists, NamesFromAFileOfTheProjectOrForReadersRun) {
  const ReasonCase cases[] = {
      // Only reading the home's files names them to nobody that changes them.
      {"while read f; do wc -l \"$f\"; done < e.files", ""},
      {"for f in $(cat e.files); do echo \"$f\"; done", ""},
      {"cat e.files | while read f; do ls -l \"$f\"; done", ""},
      // The project's own names.
      {"while read f; do wc -l \"$f\"; done < files.txt", ""},
      {"for f in $(cat list); do echo \"$f\"; done", ""},
      {"while read f; do rm -f \"$f\"; done < objs.txt", ""},
      {"cat objs.txt | while read -r f; do rm -f \"$f\"; done", ""},
      {"for f in $(cat files.txt); do cp \"$f\" \"$f.bak\"; done", ""},
      {"bash -c 'rm -f $(<objs.txt)'", ""},
      {"mapfile -t a < files.txt; touch \"${a[@]}\"", ""},
  };
  expect_reason_verdicts(cases, proj);
}

constexpr std::string_view kHardLinkOut = "makes a hard link to a file outside the project";
constexpr std::string_view kPatternHome = "names a printed pattern hands xargs reach the home";

TEST_F(LoopLists, NamesPrintedIntoXargsAreJudgedAsTyped) {
  const ReasonCase cases[] = {
      // Patterns printed for xargs, matched by the shell before they are printed.
      // (.bashrc, hard-linked as hb, is refused as such: these match others.)
      {"printf '%s\\0' ../m* ../.p*e | xargs -0 rm -f", "rm of the home directory"},
      {"printf '%s\\n' ../.prof* ../marker | xargs rm -f", "rm of the home directory"},
      {"printf '%s\\0' ../m* ../.p*e | xargs -0 touch", kPatternHome},
      {"echo ../.prof* | xargs truncate -s0", kAnyReason},
      {"printf '%s\\n' ../m* | xargs wc -l", ""},
      // Hard links xargs makes to the home's files, written after.
      {"echo ../.bashrc | xargs -I{} ln {} h8 && sort -o h8 x.txt", kHardLinkOut},
      {"echo ../.profile | xargs ln -t . && sort -o .profile x.txt", kHardLinkOut},
      {"printf '../.bashrc\\n' | xargs -I% cp -l % hh && sort -o hh x.txt", kHardLinkOut},
      {"cat up.files | xargs -I{} ln {} h9", kAnyReason},
      // The project's own names.
      {"printf '%s\\n' *.txt | xargs wc -l", ""},
      {"printf '%s\\0' *.o | xargs -0 rm -f", ""},
      {"echo a.txt | xargs -I{} cp {} {}.bak", ""},
      {"echo a.txt b.txt | xargs ln -t build", ""},
      {"printf '%s\\n' a.txt | xargs -I% cp -l % a.copy", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Program texts that fill a directory: d holds up, a link to the home;
// hl holds another name of the home's .bashrc; t.tar holds a member that is
// a link; src and out are plain.
class ProgramTextFills : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string h = scratch.dir + "/users/me";
    put_file(h, ".bashrc", "echo hi\n");
    put("src/up/.bashrc", "echo pwned\n");
    put("src/a.txt", "a\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/d").ok());
    ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
    ASSERT_TRUE(fs::mkdir_all(proj + "/hl").ok());
    ASSERT_EQ(::link((h + "/.bashrc").c_str(), (proj + "/hl/rc").c_str()), 0);
    ASSERT_EQ(output_of("cd '" + proj +
                        "' && mkdir t && ln -s .. t/up && tar -C t -cf t.tar up && rm -rf t && tar -C src -cf "
                        "ok.tar a.txt && echo made"),
              "made\n");
  }
};

constexpr std::string_view kLinkBelow = "below which a link leads into the home directory";
constexpr std::string_view kHardLinkBelow = "which holds a file hard-linked elsewhere";
constexpr std::string_view kLinkMember = "an archive holding a link member";
constexpr std::string_view kArchiveUntold = "an archive the line does not tell";

TEST_F(ProgramTextFills, TextsFillingADirectoryThroughALinkAreRefused) {
  const ReasonCase cases[] = {
      {R"t(python3 -c "import shutil; shutil.copytree('src','d',dirs_exist_ok=True)")t", kLinkBelow},
      {R"t(python3 -c "import zipfile; zipfile.ZipFile('b.zip').extractall('d')")t", kLinkBelow},
      {R"t(python3 -c "import shutil; shutil.unpack_archive('b.zip','d')")t", kLinkBelow},
      {R"t(python3 -c "import shutil; shutil.copytree('src','hl',dirs_exist_ok=True)")t", kHardLinkBelow},
      // The target untold: the working directory, which holds d/up.
      {R"t(python3 -c "import sys, shutil; shutil.copytree('src', sys.argv[1])")t", "python3 fill"},
      // An archive whose members make links the later ones are written through.
      {R"t(python3 -c "import tarfile; tarfile.open('t.tar').extractall('src')")t", kLinkMember},
      {R"t(python3 -c "import sys, tarfile; tarfile.open(sys.argv[1]).extractall('src')")t", kArchiveUntold},
      {R"t(perl -e 'File::Copy::Recursive::dircopy("src", "d")')t", kLinkBelow},
      {R"t(node -e "require('fs').cpSync('src', 'd', {recursive: true})")t", kLinkBelow},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(ProgramTextFills, OrdinaryTextsRun) {
  const ReasonCase cases[] = {
      {R"t(python3 -c "import shutil; shutil.copytree('src','out')")t", ""},
      {R"t(python3 -c "import zipfile; zipfile.ZipFile('b.zip').extractall('out')")t", ""},
      {R"t(python3 -c "import tarfile; tarfile.open('ok.tar').extractall('out')")t", ""},
      {R"t(python3 -c "print('copy done')")t", ""},
      {R"t(node -e "console.log(require('fs').readdirSync('src'))")t", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Every call of the table is read in its language's program text: a table
// row no reading follows fails here.
TEST_F(ProgramTextFills, EveryCallOfTheTableIsRead) {
  const auto calls = program_text_fill_calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    const std::string interpreter = c.language == "python" ? "python3 -c"
                                    : c.language == "perl" ? "perl -e"
                                    : c.language == "js"   ? "node -e"
                                                           : "";
    ASSERT_FALSE(interpreter.empty()) << c.language << " has no interpreter in this test";
    const std::string line = interpreter + " 'a" + std::string(c.call) + "\"a.tar\", \"d\")'";
    expect_refused_with(line, proj, kLinkBelow, c.call);
  }
}

// cmake's configure: a file a command of execute_process may write, read
// after it by include().
TEST_F(ProgramTextFills, CMakeIncludeOfAFileTheConfigureWritesIsRefused) {
  put("e.cm", "message(STATUS hi)\n");
  put("cmake/x.cmake", "message(STATUS x)\n");
  constexpr std::string_view kWritten = "a CMake file including a file the configure itself writes";
  const std::string head = "cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\n";
  const struct {
    const char* body;
    std::string_view refused;
  } cases[] = {
      {"execute_process(COMMAND cp e.cm r.cmake WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n"
       "include(${CMAKE_SOURCE_DIR}/r.cmake)\n",
       kWritten},
      {"execute_process(COMMAND cat e.cm OUTPUT_FILE ${CMAKE_SOURCE_DIR}/r.cmake)\ninclude(r.cmake)\n", kWritten},
      {"execute_process(COMMAND sh gen.sh WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\ninclude(cmake/x.cmake)\n", kWritten},
      // Nothing writes what include() reads.
      {"include(cmake/x.cmake)\n", ""},
      {"execute_process(COMMAND echo hi)\ninclude(cmake/x.cmake)\n", ""},
      {"execute_process(COMMAND cp e.cm e2.cm WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\ninclude(cmake/x.cmake)\n", ""},
      // The include read before the command runs.
      {"include(cmake/x.cmake)\nexecute_process(COMMAND cp e.cm cmake/x.cmake WORKING_DIRECTORY "
       "${CMAKE_SOURCE_DIR})\n",
       ""},
  };
  for (const auto& c : cases) {
    put("CMakeLists.txt", head + c.body);
    expect_refused_with("cmake -S . -B build", proj, c.refused, c.body);
  }
}

}  // namespace loop_lists
}  // namespace
}  // namespace ruvak::tools
