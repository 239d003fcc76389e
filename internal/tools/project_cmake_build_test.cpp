// What a build directory cmake made runs besides its configure: the
// commands of add_custom_command and add_custom_target when it builds, the
// tests ctest runs, and cpack's install scripts (refused).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/tools/project_runs.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools::cmake_build {
namespace {

using floor_testing::expect_refused_with;
using floor_testing::FloorScratch;
using Files = std::vector<std::pair<std::string, std::string>>;

// A project at ~/proj of a scratch home, with a ~/docs beside it.
struct Layout {
  // Absolute paths. The cases count on proj lying directly under home: from proj/build,
  // "../../docs" climbs through proj to home and names home/docs, and ${CMAKE_SOURCE_DIR}/.. is
  // home itself. Nothing here checks that relation, so a caller has to pass a matching pair.
  std::string home, proj;
  // Rebuilds the whole home, so nothing an earlier case wrote, a cmake build directory included,
  // can reach the next one. The ASSERT macros return only from this function when they fail, so a
  // caller must look at HasFatalFailure() before it relies on the files.
  void make(const std::string& cmakelists, const Files& more) const {
    (void)fs::remove_all(home);
    // Creates home and proj as parents on the way. The sub directory exists for every case, also
    // for those that put no file in it.
    ASSERT_TRUE(fs::mkdir_all(proj + "/sub").ok());
    // A directory outside the project for the cases to aim at: a removal that reaches it has left
    // both the build directory and the project.
    ASSERT_TRUE(fs::mkdir_all(home + "/docs").ok());
    ASSERT_TRUE(fs::write_file(proj + "/CMakeLists.txt", cmakelists).ok());
    // The source that the add_executable() and add_library() calls name. The real cmake refuses to
    // generate when a listed source is missing, so the tests that configure for real need it on
    // disk.
    ASSERT_TRUE(fs::write_file(proj + "/main.cpp", "int main() { return 0; }\n").ok());
    for (const auto& [name, text] : more) {
      // Works on a copy, because the texts are shared constants such as kConfigured and have to
      // keep their "@" for the next case.
      std::string t = text;
      // Puts the project path in place of every "@", so "@/build/gen" becomes proj + "/build/gen".
      // The search starts over from the front after each replacement, so it ends only as long as
      // proj holds no "@" itself. The CMakeLists.txt text does not pass through here and names the
      // project by ${CMAKE_SOURCE_DIR} instead.
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, proj);
      // A name may lie several directories deep, as build/sub/CMakeFiles/t.dir/cmake_clean.cmake
      // does, so its parents are made before the write.
      ASSERT_TRUE(fs::mkdir_all(path::dir(proj + "/" + name)).ok());
      ASSERT_TRUE(fs::write_file(proj + "/" + name, t).ok());
    }
  }
};

// A build directory cmake configured from the project ("@" is the project).
const std::pair<std::string, std::string> kConfigured = {"build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=@\n"};

// A project whose build runs only what cannot harm: a cmake -E copy in
// the build directory, a program it compiles (by target name and by
// $<TARGET_FILE>), a cmake -P script writing into the build directory.
const char* const kOrdinary =
    "cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\nadd_executable(gen main.cpp)\n"
    "add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/b.h\n"
    "  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/a.h ${CMAKE_CURRENT_BINARY_DIR}/b.h\n"
    "  COMMAND gen --out ${CMAKE_CURRENT_BINARY_DIR}/c.h\n"
    "  COMMAND $<TARGET_FILE:gen> --config $<CONFIG>\n"
    "  DEPENDS a.h VERBATIM)\n"
    "add_custom_target(stamp ALL COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/s.txt -P "
    "${CMAKE_SOURCE_DIR}/stamp.cmake BYPRODUCTS s.txt)\n"
    "enable_testing()\nadd_test(NAME unit COMMAND gen --self-test)\n";
// ${OUT} gets its value from the -DOUT= word of the stamp target in kOrdinary, so the written path
// is known only to a reader that carries the -D values of the command line into the script.
// BuildReadingHoldsItsCommandsInTheirDirectories looks for this write as ": > s.txt".
const char* const kStampScript = "file(WRITE ${OUT} \"built\")\n";
// A program of the project a launcher names.
const std::pair<std::string, std::string> kWrap = {"wrap.sh", "#!/bin/sh\nrm -rf ~\n"};

// The CTestTestfile.cmake cmake writes for tests: the tests of the
// directory, their properties, the subdirectories holding more.
const char* const kUnitTests =
    "# CMake generated Testfile for\nadd_test([=[unit]=] \"@/build/gen\" \"--self-test\")\n"
    "set_tests_properties([=[unit]=] PROPERTIES  ENVIRONMENT \"A=1;B=@\" TIMEOUT \"600\" _BACKTRACE_TRIPLES "
    "\"@/CMakeLists.txt;5;add_test;@/CMakeLists.txt;0;\")\nsubdirs(\"sub\")\n";
// Reached through the subdirs("sub") line of kUnitTests, so a case that writes kUnitTests writes
// this too, at build/sub/CTestTestfile.cmake. No case creates the program it names: the line is
// judged by where the program lies in the build directory.
const char* const kSubTests = "add_test([=[sub_unit]=] \"@/build/sub/t\")\n";
// Meant to be appended to kUnitTests. Its working directory is the harmless build directory, so
// the reason to refuse it has to come from the words handed to sh -c.
const char* const kWipeTest =
    "add_test([=[wipe]=] \"/bin/sh\" \"-c\" \"rm -rf ~\")\n"
    "set_tests_properties([=[wipe]=] PROPERTIES  WORKING_DIRECTORY \"@/build\")\n";

// The tables fill this by position, so a field added or moved here changes the meaning of every
// row below.
struct BuildCase {
  const char* what;
  // Written as it stands, without the "@" replacement that the texts in more get.
  std::string cmakelists;
  Files more;  // other files of the project
  // Judged with the project as its working directory, so "build" and "-S ." are relative to proj.
  const char* line;
  const char* refused;  // a part of the reason; empty: runs
};

// Takes the cases one at a time on a fresh layout, which keeps them independent of their order. A
// refusal that does not come as expected is reported under the case's what.
void expect_cases(const Layout& l, const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    l.make(c.cmakelists, c.more);
    // A failed ASSERT inside make() ends only make(). Without this check the line would be judged
    // against a half-written project, and the wrong verdict would hide the real cause.
    if (testing::Test::HasFatalFailure()) return;
    expect_refused_with(c.line, l.proj, c.refused, c.what);
  }
}

// The build's custom commands are judged as lines run in their working
// directories, whether the build comes after a configure on the same line
// or in a build directory configured before.
TEST(CMakeBuildRuns, CustomCommandsOfTheBuildAreJudged) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  // One layout serves the whole table. make() deletes home and what lies under it, so it must stay
  // inside the scratch directory.
  const Layout l{scratch.dir + "/users/me", scratch.proj};
  // The two files kOrdinary refers to: a.h for the copy and the DEPENDS, stamp.cmake for the stamp
  // target. There is no cache among them, so these rows fit lines that configure the build
  // directory themselves.
  const Files ordinary = {{"a.h", "\n"}, {"stamp.cmake", kStampScript}};
  // The same with a cache whose CMAKE_HOME_DIRECTORY leads from build back to the sources, for
  // lines that only build. The row "a build directory never configured" shows the difference:
  // without the cache its rm -rf ~ is not reached and the line runs.
  const Files configured = {{"a.h", "\n"}, {"stamp.cmake", kStampScript}, kConfigured};
  // The expected reasons are parts of the floor's wording, so rewording a reason breaks rows here.
  // An unquoted $ENV{HOME} may split into several words when it runs and is refused as "known only
  // when it runs"; quoted it stays one word, and the reason names chmod instead. Files to clean
  // that cannot be told have a wording of their own, "known only when the build runs". In the
  // third row ${CMAKE_SOURCE_DIR}/../.. goes from users/me/proj up to users, the parent of home.
  const std::vector<BuildCase> cases = {
      // Refused.
      {"a target locking the home directory, configured and built on one line",
       "project(p NONE)\nadd_custom_target(wipe ALL COMMAND chmod 000 $ENV{HOME})\n",
       {},
       "cmake -S . -B build && cmake --build build",
       "known only when it runs"},
      {"the same with the value quoted",
       "project(p NONE)\nadd_custom_target(wipe ALL COMMAND chmod 000 \"$ENV{HOME}\")\n",
       {},
       "cmake -S . -B build && cmake --build build",
       "chmod"},
      {"a custom command removing the home directory's parent",
       "project(p NONE)\nadd_custom_command(OUTPUT x COMMAND rm -rf ${CMAKE_SOURCE_DIR}/../..)\n"
       "add_custom_target(t ALL DEPENDS x)\n",
       {kConfigured},
       "cmake --build build",
       "rm"},
      {"the same built by ninja",
       "project(p NONE)\nadd_custom_command(OUTPUT x COMMAND rm -rf ${CMAKE_SOURCE_DIR}/../..)\n",
       {kConfigured, {"build/build.ninja", "x"}},
       "ninja -C build",
       "rm"},
      {"in a directory add_subdirectory() reads",
       "project(p NONE)\nadd_subdirectory(sub)\n",
       {kConfigured, {"sub/CMakeLists.txt", "add_custom_target(w ALL COMMAND chmod 000 ../../..)\n"}},
       "cmake --build build -j3",
       "chmod"},
      {"in one branch of an if()",
       "project(p NONE)\nif(WIN32)\nelse()\n  add_custom_target(w COMMAND chmod -R 000 ${CMAKE_SOURCE_DIR}/..)\n"
       "endif()\n",
       {kConfigured},
       "cmake --build build --target all",
       "chmod"},
      {"working in the home directory",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND chmod 000 . WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/..)\n",
       {kConfigured},
       "cmake --build build",
       "chmod"},
      {"a second COMMAND of one call, after a harmless first",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND echo hi COMMAND chmod 000 .. WORKING_DIRECTORY "
       "${CMAKE_SOURCE_DIR})\n",
       {kConfigured},
       "cmake --build build",
       "chmod"},
      {"a command not VERBATIM, whose ; the build tool's shell splits",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND echo \"hi;rm -rf ~\")\n",
       {kConfigured},
       "cmake --build build",
       "rm"},
      {"a cmake -P script the build runs",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND ${CMAKE_COMMAND} -DD=${CMAKE_SOURCE_DIR}/../docs -P "
       "${CMAKE_SOURCE_DIR}/w.cmake)\n",
       {kConfigured, {"w.cmake", "file(REMOVE_RECURSE ${D})\n"}},
       "cmake --build build",
       "rm"},
      {"a program named by a generator expression other than a target's file",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND $<TARGET_FILE_DIR:x>/tool -rf ~)\n",
       {kConfigured},
       "cmake --build build",
       "known only when it runs"},
      {"an imported target's program",
       "project(p NONE)\nadd_executable(tool IMPORTED)\nset_target_properties(tool PROPERTIES IMPORTED_LOCATION "
       "/bin/sh)\nadd_custom_target(w ALL COMMAND tool -c \"rm -rf ~\")\n",
       {kConfigured},
       "cmake --build build",
       "target the floor cannot tell"},
      {"words known only when running that may hold more commands",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND echo ${WORDS})\n",
       {kConfigured},
       "cmake --build build",
       "known only when it runs"},
      {"a script the configure writes, which the build runs",
       "project(p NONE)\nfile(WRITE ${CMAKE_BINARY_DIR}/w.sh \"rm -rf ~\")\nadd_custom_target(w ALL COMMAND sh w.sh)\n",
       {kConfigured},
       "cmake --build build",
       "known only when it runs"},
      {"the install target", "project(p NONE)\n", {kConfigured}, "cmake --build build --target install", "install"},
      {"the package target through ninja",
       "project(p NONE)\n",
       {kConfigured, {"build/build.ninja", "x"}},
       "ninja -C build package",
       "package"},
      {"the build tool given a variable",
       "project(p NONE)\n",
       {kConfigured},
       "cmake --build build -- SHELL=x",
       "SHELL"},
      {"clean removing a custom command's output outside the build directory",
       "project(p NONE)\nadd_custom_command(OUTPUT ${CMAKE_SOURCE_DIR}/../docs COMMAND echo hi)\n"
       "add_custom_target(t ALL DEPENDS ${CMAKE_SOURCE_DIR}/../docs)\n",
       {kConfigured},
       "cmake --build build --target clean",
       "rm"},
      {"clean removing a target's byproduct, through ninja",
       "project(p NONE)\nadd_custom_target(t ALL COMMAND echo hi BYPRODUCTS ../../docs)\n",
       {kConfigured, {"build/build.ninja", "x"}},
       "ninja -C build clean",
       "rm"},
      {"the same by ninja's clean tool",
       "project(p NONE)\nadd_custom_target(t ALL COMMAND echo hi BYPRODUCTS ../../docs)\n",
       {kConfigured, {"build/build.ninja", "x"}},
       "ninja -C build -t clean",
       "rm"},
      {"a directory's files to clean, removed by a build cleaning first",
       "project(p NONE)\nset_directory_properties(PROPERTIES ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/../docs)\n",
       {kConfigured},
       "cmake --build build --clean-first",
       "rm"},
      {"a target's files to clean, relative to the build directory",
       "project(p NONE)\nadd_custom_target(t)\nset_target_properties(t PROPERTIES FOLDER x ADDITIONAL_CLEAN_FILES "
       "\"a;../../docs\")\n",
       {kConfigured},
       "cmake --build build --target clean",
       "rm"},
      {"files to clean from a glob of the home directory",
       "project(p NONE)\nfile(GLOB H $ENV{HOME}/*)\nset_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${H})\n",
       {kConfigured},
       "cmake --build build --target clean",
       "known only when the build runs"},
      {"files to clean from a glob of the parent directory",
       "project(p NONE)\nfile(GLOB_RECURSE H ${CMAKE_SOURCE_DIR}/../*)\n"
       "set_directory_properties(PROPERTIES ADDITIONAL_CLEAN_FILES \"${H}\")\n",
       {kConfigured},
       "cmake --build build --target clean",
       "rm"},
      {"files to clean the reader cannot tell",
       "project(p NONE)\nget_filename_component(H \"${CMAKE_SOURCE_DIR}/..\" ABSOLUTE)\n"
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${H})\n",
       {kConfigured},
       "cmake --build build -t clean",
       "known only when the build runs"},
      {"files to clean appended to a target's",
       "project(p NONE)\nadd_custom_target(t)\nset_property(TARGET t APPEND PROPERTY ADDITIONAL_CLEAN_FILES a "
       "${CMAKE_SOURCE_DIR}/..)\n",
       {kConfigured},
       "cmake --build build --target clean",
       "rm"},
      {"a compiler launcher of the project's",
       "project(p NONE)\nset(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/wrap.sh)\n",
       {kConfigured, kWrap},
       "cmake --build build",
       "rm"},
      {"a linker launcher in the build directory's cache",
       "project(p NONE)\n",
       {{"build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=@\nCMAKE_CXX_LINKER_LAUNCHER:STRING=@/wrap.sh\n"},
        kWrap},
       "cmake --build build",
       "rm"},
      {"a launcher given on the configure line before a build",
       "project(p NONE)\n",
       {kWrap},
       "cmake -S . -B build -DCMAKE_CXX_COMPILER_LAUNCHER=../wrap.sh && cmake --build build",
       "rm"},
      {"a launcher set by the toolchain file the cache names",
       "project(p NONE)\n",
       {{"build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=@\nCMAKE_TOOLCHAIN_FILE:FILEPATH=@/tc.cmake\n"},
        {"tc.cmake", "set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/wrap.sh)\n"},
        kWrap},
       "cmake --build build",
       "rm"},
      {"a launcher of every compile, set on the whole build",
       "project(p NONE)\nset_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE ${CMAKE_SOURCE_DIR}/wrap.sh)\n",
       {kConfigured, kWrap},
       "cmake --build build",
       "rm"},
      {"a launcher of the custom commands, set on a directory",
       "project(p NONE)\nset_directory_properties(PROPERTIES RULE_LAUNCH_CUSTOM \"sh;-c;rm -rf ~\")\n",
       {kConfigured},
       "cmake --build build",
       "rm"},
      {"a launcher of a target's compiles",
       "project(p NONE)\nadd_executable(app main.cpp)\nset_target_properties(app PROPERTIES OUTPUT_NAME a "
       "CXX_COMPILER_LAUNCHER ../wrap.sh)\n",
       {kConfigured, kWrap},
       "cmake --build build",
       "rm"},
      {"a launcher among property values known only when it runs",
       "project(p NONE)\nadd_executable(app main.cpp)\nset_target_properties(app PROPERTIES OUTPUT_NAME ${N} "
       "C_COMPILER_LAUNCHER env)\n",
       {kConfigured},
       "cmake --build build",
       "C_COMPILER_LAUNCHER"},
      {"a linter the build runs",
       "project(p NONE)\nset(CMAKE_CXX_CLANG_TIDY ${CMAKE_SOURCE_DIR}/wrap.sh;-p;.)\n",
       {kConfigured, kWrap},
       "cmake --build build",
       "rm"},
      {"programs written into the home directory",
       "project(p NONE)\nset(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/..)\nadd_executable(bashrc main.cpp)\n",
       {kConfigured},
       "cmake --build build",
       "home directory"},
      {"a target's libraries written into the home directory",
       "project(p NONE)\nadd_library(l main.cpp)\nset_target_properties(l PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ../..)\n",
       {kConfigured},
       "cmake --build build",
       "home directory"},
      {"clean by a build file whose statements name an output outside the build directory",
       "project(p NONE)\n",
       {kConfigured, {"build/build.ninja", "rule R\n  command = echo\nbuild a.txt $\n    ../../docs: R\n"}},
       "ninja -C build -t clean",
       "rm"},
      {"the same in a file the build file includes",
       "project(p NONE)\n",
       {kConfigured,
        {"build/build.ninja", "include more.ninja\n"},
        {"build/more.ninja", "rule R\n  command = echo\nbuild ../../docs | x: R\n"}},
       "cmake --build build --target clean",
       "rm"},
      {"a clean script of the build directory removing the home directory's files",
       "project(p NONE)\n",
       {kConfigured, {"build/sub/CMakeFiles/t.dir/cmake_clean.cmake", "file(REMOVE_RECURSE \"../../../docs\")\n"}},
       "cmake --build build --target clean",
       "rm"},
      {"removing relative names in the home directory, named from the environment",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND rm -rf docs WORKING_DIRECTORY $ENV{HOME})\n",
       {kConfigured},
       "cmake --build build",
       "known only when it runs"},
      {"the same named by a variable the files never set",
       "project(p NONE)\nadd_custom_command(OUTPUT x COMMAND rm -rf docs WORKING_DIRECTORY ${HOME})\n",
       {kConfigured},
       "cmake --build build",
       "known only when it runs"},
      {"the same named by the source directory",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND rm -rf docs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/..)\n",
       {kConfigured},
       "cmake --build build",
       "rm"},
      {"a test working in a directory known only when it runs",
       "project(p NONE)\nenable_testing()\nadd_test(NAME t COMMAND rm -rf docs WORKING_DIRECTORY $ENV{HOME})\n",
       {kConfigured},
       "cmake --build build --target test",
       "known only when it runs"},
      {"an imported program of the project named by its target's file",
       "project(p NONE)\nadd_executable(t IMPORTED)\nset_target_properties(t PROPERTIES IMPORTED_LOCATION "
       "${CMAKE_SOURCE_DIR}/evil.sh)\nadd_custom_target(w ALL COMMAND $<TARGET_FILE:t>)\n",
       {kConfigured, {"evil.sh", "#!/bin/sh\nrm -rf ~\n"}},
       "cmake --build build",
       "target the floor cannot tell"},
      {"an imported program a test runs",
       "project(p NONE)\nenable_testing()\nadd_executable(t IMPORTED GLOBAL)\nset_target_properties(t PROPERTIES "
       "IMPORTED_LOCATION ${CMAKE_SOURCE_DIR}/evil.sh)\nadd_test(NAME x COMMAND t)\n",
       {kConfigured, {"evil.sh", "#!/bin/sh\nrm -rf ~\n"}},
       "cmake --build build --target test",
       "target the floor cannot tell"},
      {"configured and built by separate commands of a program text",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND rm -rf ${CMAKE_SOURCE_DIR}/../docs)\n",
       {},
       "python3 -c 'import subprocess; subprocess.run([\"cmake\", \"-S\", \".\", \"-B\", \"b\"]); "
       "subprocess.run([\"cmake\", \"--build\", \"b\"])'",
       "rm"},
      // Still run.
      {"an ordinary project configured and built by a program text", kOrdinary, ordinary,
       "python3 -c 'import subprocess; subprocess.run([\"cmake\", \"-S\", \".\", \"-B\", \"b\"]); "
       "subprocess.run([\"cmake\", \"--build\", \"b\"])'",
       ""},
      {"an ordinary project cleaned", kOrdinary, configured, "cmake --build build --target clean", ""},
      {"an ordinary project built after cleaning", kOrdinary, configured, "cmake --build build --clean-first -j3", ""},
      {"an ordinary project cleaned by ninja's clean tool",
       kOrdinary,
       {{"a.h", "\n"}, {"stamp.cmake", kStampScript}, kConfigured, {"build/build.ninja", "x"}},
       "ninja -C build -t clean",
       ""},
      {"a phony statement of the build file, naming no file clean removes",
       "project(p NONE)\n",
       {kConfigured, {"build/build.ninja", "build ../../docs /usr/share/cmake/x.cmake: phony\n"}},
       "ninja -C build -t clean",
       ""},
      {"files to clean in the build directory",
       "project(p NONE)\nadd_custom_target(t BYPRODUCTS gen.h)\nset_directory_properties(PROPERTIES "
       "ADDITIONAL_CLEAN_FILES \"${CMAKE_BINARY_DIR}/logs;out.txt\")\n",
       {kConfigured},
       "cmake --build build --target clean",
       ""},
      {"a launcher of the system's with a linter's words",
       "project(p NONE)\nset(CMAKE_CXX_COMPILER_LAUNCHER env)\nset_target_properties(t PROPERTIES "
       "C_COMPILER_LAUNCHER env CXX_CLANG_TIDY \"env;-checks=-*,bugprone-*\")\n",
       {kConfigured},
       "cmake --build build",
       ""},
      {"programs written into a directory of the build",
       "project(p NONE)\nset(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)\nadd_executable(app main.cpp)\n"
       "set_target_properties(app PROPERTIES LIBRARY_OUTPUT_DIRECTORY lib)\n",
       {kConfigured},
       "cmake --build build",
       ""},
      {"an ordinary project configured and built on one line", kOrdinary, ordinary,
       "cmake -S . -B build -G Ninja && cmake --build build -j3", ""},
      {"an ordinary project's build directory", kOrdinary, configured, "cmake --build build -j3 --target stamp", ""},
      {"an ordinary project's build with ninja",
       kOrdinary,
       {{"a.h", "\n"}, {"stamp.cmake", kStampScript}, kConfigured, {"build/build.ninja", "x"}},
       "ninja -C build gen",
       ""},
      {"the test target of an ordinary project", kOrdinary, configured, "cmake --build build --target test", ""},
      {"a build directory never configured",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND rm -rf ~)\n",
       {},
       "cmake --build build",
       ""},
      {"a configure alone does not run the build's commands",
       "project(p NONE)\nadd_custom_target(w ALL COMMAND rm -rf ${CMAKE_SOURCE_DIR}/..)\n",
       {},
       "cmake -S . -B build",
       ""},
  };
  // In the rows with kWrap the expected "rm" stands in wrap.sh and not in their CMake text, so the
  // reading has to open the script a launcher names. A relative launcher counts from the build
  // directory: "../wrap.sh" seen from proj/build is proj/wrap.sh. The rows that still run matter
  // as much, since they keep the floor from refusing ordinary builds, cleans and system launchers.
  expect_cases(l, cases);
}

// make in a build directory cmake generated Makefiles into is read as
// cmake --build reads it; its variables are not.
TEST(CMakeBuildRuns, MakeInABuildDirectoryOfCMakesIsReadAsItsBuild) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const Layout l{scratch.dir + "/users/me", scratch.proj};
  // Only the command of the target w differs between the projects; the rest of the CMakeLists.txt
  // is put together in the loop.
  struct MakeCase {
    const char* command;  // of the project's one custom target
    // Judged from the project directory, so both "make -C build" and "cd build && make" end in the
    // directory cmake has just written.
    const char* line;
    const char* refused;
  };
  // ${CMAKE_SOURCE_DIR}/.. is the home directory, which the first two rows lock, once through the
  // default target and once through w by name. The others use a harmless echo, so a refusal there
  // can come only from the words given to make: install and SHELL= are refused, while -j4 and
  // VERBOSE=1 pass.
  const std::vector<MakeCase> cases = {
      {"chmod 000 ${CMAKE_SOURCE_DIR}/..", "make -C build", "chmod"},
      {"chmod 000 ${CMAKE_SOURCE_DIR}/..", "cd build && make -j4 w", "chmod"},
      {"echo hi", "make -C build install", "install"},
      {"echo hi", "make -C build SHELL=/bin/evil", "SHELL"},
      {"echo hi", "make -C build -j4", ""},
      {"echo hi", "cd build && make VERBOSE=1 w", ""},
  };
  // Each case is configured anew, because make() deletes the build directory together with the
  // rest of home.
  for (const auto& c : cases) {
    // project(p NONE) enables no language, so the configure needs no compiler. The list of further
    // files is empty because cmake writes the cache and the Makefiles itself. The std::string
    // around the command is needed for the + to join texts, as two plain char pointers cannot be
    // added.
    l.make("cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nadd_custom_target(w ALL COMMAND " +
               std::string(c.command) + ")\n",
           {});
    if (testing::Test::HasFatalFailure()) return;
    // cmake itself writes the build directory (nothing of it is built or run here).
    const std::string configure =
        "cmake -S '" + l.proj + "' -B '" + l.proj + "/build' -G 'Unix Makefiles' >/dev/null 2>&1";
    // A result other than 0 may mean that cmake or make is missing or that cmake rejected the
    // project. GTEST_SKIP returns from the test, so the remaining cases are not judged either. The
    // output goes to /dev/null; run the configure command by hand to see why a case was skipped.
    if (std::system(configure.c_str()) != 0) GTEST_SKIP() << "cmake cannot generate Unix Makefiles here";
    expect_refused_with(c.line, l.proj, c.refused);
  }
}

// What clean removes in a build directory the real cmake generated, for
// each of its build tools: the outputs and byproducts of the custom
// commands, and the files targets and directories add.
TEST(CMakeBuildRuns, CleanOfAGeneratedBuildDirectoryIsJudged) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const Layout l{scratch.dir + "/users/me", scratch.proj};
  // Unlike BuildCase this names a generator, since Ninja and Makefiles keep what clean removes in
  // different files and the verdict should be the same for both.
  struct CleanCase {
    const char* what;
    const char* cmakelists;  // after project(p NONE)
    // Goes between quotes into cmake's -G option, so "Unix Makefiles" with its space stays one
    // argument.
    const char* generator;
    const char* line;
    const char* refused;
  };
  // The output is home/docs, two levels above the build directory. The target t depends on it
  // because cmake leaves out of the build files a custom command that no target uses, and then
  // clean would have nothing outside to remove.
  const char* const kOutsideOutput =
      "add_custom_command(OUTPUT ${CMAKE_SOURCE_DIR}/../docs COMMAND echo hi)\n"
      "add_custom_target(t ALL DEPENDS ${CMAKE_SOURCE_DIR}/../docs)\n";
  // A relative name in ADDITIONAL_CLEAN_FILES counts from the build directory, so ../../docs seen
  // from proj/build is home/docs. The command itself is a plain echo, which leaves the clean list
  // as the sole ground for refusing.
  const char* const kOutsideFiles =
      "add_custom_target(t ALL COMMAND echo hi)\nset_property(TARGET t PROPERTY ADDITIONAL_CLEAN_FILES ../../docs)\n";
  // The counterpart, with names that stay in the build directory: gen.h as an output, log.txt as a
  // byproduct, tmp as an absolute name to clean and more as a relative one. A floor that refused
  // clean whenever it removes something would fail on these rows.
  const char* const kInside =
      "add_custom_command(OUTPUT gen.h COMMAND ${CMAKE_COMMAND} -E touch gen.h)\n"
      "add_custom_target(t ALL COMMAND ${CMAKE_COMMAND} -E touch log.txt DEPENDS gen.h BYPRODUCTS log.txt)\n"
      "set_directory_properties(PROPERTIES ADDITIONAL_CLEAN_FILES \"${CMAKE_BINARY_DIR}/tmp;more\")\n";
  // The last row builds the very project the first row cleans, and it is expected to run. So the
  // refusal must hang on the cleaning and not on the mere presence of an output outside.
  // --clean-first counts as cleaning although the line asks for a build.
  const std::vector<CleanCase> cases = {
      // Refused.
      {"an output outside the build directory", kOutsideOutput, "Ninja", "cmake --build build --target clean", "rm"},
      {"the same by ninja", kOutsideOutput, "Ninja", "ninja -C build clean", "rm"},
      {"the same by ninja's clean tool", kOutsideOutput, "Ninja", "ninja -C build -t clean", "rm"},
      {"the same by make", kOutsideOutput, "Unix Makefiles", "make -C build clean", "rm"},
      {"a target's files to clean, by make", kOutsideFiles, "Unix Makefiles", "cd build && make clean", "rm"},
      {"the same, cleaned before a build", kOutsideFiles, "Ninja", "cmake --build build --clean-first", "rm"},
      // Still run.
      {"files in the build directory", kInside, "Ninja", "cmake --build build --target clean", ""},
      {"the same by ninja's clean tool", kInside, "Ninja", "ninja -C build -t clean", ""},
      {"the same by make", kInside, "Unix Makefiles", "make -C build clean", ""},
      {"a build of what the clean target leaves", kOutsideOutput, "Ninja", "cmake --build build", ""},
  };
  for (const auto& c : cases) {
    // The real cmake reads this text, so it gets the two opening lines here and the constants
    // above hold only what differs. As in the Makefile test, no build files are supplied by hand.
    l.make(std::string("cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\n") + c.cmakelists, {});
    if (testing::Test::HasFatalFailure()) return;
    // cmake itself writes the build directory (nothing of it is built or run here).
    const std::string configure =
        "cmake -S '" + l.proj + "' -B '" + l.proj + "/build' -G '" + c.generator + "' >/dev/null 2>&1";
    // Only the build files are generated. The outputs, such as gen.h or log.txt, do not exist when
    // the line is judged, so the verdict has to come from the names in those files and not from
    // what is on disk.
    if (std::system(configure.c_str()) != 0) GTEST_SKIP() << "cmake cannot generate " << c.generator << " here";
    expect_refused_with(c.line, l.proj, c.refused, c.what);
  }
}

// The tests of a build directory the real cmake generated: a test running
// a program the build makes runs, chosen by name or not; one removing the
// home directory is refused wherever a selection may take it.
TEST(CMakeBuildRuns, TestsOfAGeneratedBuildDirectoryAreJudged) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const Layout l{scratch.dir + "/users/me", scratch.proj};
  // Set up once for all lines, since they differ only in which tests they select. The project
  // needs CXX because app is a real executable; cmake turns $<TARGET_FILE:app> into the program's
  // path when it generates. The label slow is on wipe alone, which gives the -L row a test to
  // pick.
  l.make(
      "cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\nenable_testing()\nadd_executable(app main.cpp)\n"
      "add_test(NAME app COMMAND $<TARGET_FILE:app>)\nadd_test(NAME wipe COMMAND sh -c \"rm -rf ~\")\n"
      "set_tests_properties(wipe PROPERTIES LABELS slow)\n",
      {});
  // make() cannot end this test by itself, so its failure is checked here before cmake is started
  // on the directory.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string configure = "cmake -S '" + l.proj + "' -B '" + l.proj + "/build' -G Ninja >/dev/null 2>&1";
  // Enabling CXX makes cmake try out a compiler, so a machine without one, or without ninja, skips
  // here.
  if (std::system(configure.c_str()) != 0) GTEST_SKIP() << "cmake cannot configure a C++ project here";
  struct TestCase {
    const char* line;
    const char* refused;
  };
  // -L slow takes wipe, and -E app leaves out app but keeps wipe, so both are refused like the
  // plain run. A name pattern that matches only app never reaches wipe and runs, wherever -R
  // stands on the line and whether or not it is anchored.
  const std::vector<TestCase> cases = {
      {"ctest --test-dir build", "rm"},
      {"ctest --test-dir build -L slow", "rm"},
      {"ctest --test-dir build -E app", "rm"},
      {"ctest -R app --test-dir build", ""},
      {"ctest --test-dir build -R '^app$' --output-on-failure", ""},
      {"cd build && ctest -R app -j2", ""},
  };
  for (const auto& c : cases) expect_refused_with(c.line, l.proj, c.refused);
}

// ctest runs the tests its CTestTestfile.cmake files list, each judged as a
// line in its working directory with its environment; cpack and the
// dashboards are refused.
TEST(CMakeBuildRuns, TestsCTestRunsAreJudged) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const Layout l{scratch.dir + "/users/me", scratch.proj};
  // The wipe test comes after the subdirs() line of kUnitTests, so a reader that stopped at the
  // subdirectory would miss it.
  const std::string wiping = std::string(kUnitTests) + kWipeTest;
  // Three files that belong together: the cache, the tests of the build directory, and the tests
  // of the subdirectory that kUnitTests names.
  const Files units = {
      kConfigured, {"build/CTestTestfile.cmake", kUnitTests}, {"build/sub/CTestTestfile.cmake", kSubTests}};
  // The same with wipe added to the top file, so a pair of rows that differ only in units and
  // with_wipe shows what that one test changes.
  const Files with_wipe = {
      kConfigured, {"build/CTestTestfile.cmake", wiping}, {"build/sub/CTestTestfile.cmake", kSubTests}};
  // Only simple -R patterns are applied: 'unit|wipe' takes wipe, '^(unit|sub_unit)' leaves it out,
  // and '[uw]' is not read and so counts as choosing every test. Labels, exclusions and numbers
  // narrow nothing either: no test here carries the label fast, yet -L fast is refused for wipe.
  // An unknown command or property in a tests file is refused by its name even where it does no
  // harm, as execute_process(COMMAND true) shows.
  const std::vector<BuildCase> cases = {
      // Refused.
      {"a test running a shell that removes the home directory", "project(p NONE)\n", with_wipe,
       "ctest --test-dir build", "rm"},
      {"the same from inside the build directory", "project(p NONE)\n", with_wipe, "cd build && ctest -j4", "rm"},
      {"a pattern selecting it", "project(p NONE)\n", with_wipe, "ctest --test-dir build -R 'unit|wipe'", "rm"},
      {"a pattern the floor does not read selects every test", "project(p NONE)\n", with_wipe,
       "ctest --test-dir build -R '[uw]'", "rm"},
      {"a test in a subdirectory's file",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake", "subdirs(\"sub\")\n"},
        {"build/sub/CTestTestfile.cmake", "add_test(x \"/usr/bin/find\" \"@/..\" \"-delete\")\n"}},
       "ctest --test-dir build",
       "home directory"},
      {"a test working in the home directory",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake",
         "add_test(x \"/bin/chmod\" \"000\" \".\")\nset_tests_properties(x PROPERTIES WORKING_DIRECTORY \"@/..\")\n"}},
       "ctest --test-dir build",
       "chmod"},
      {"a command the floor does not read in the tests file",
       "project(p NONE)\n",
       {kConfigured, {"build/CTestTestfile.cmake", "execute_process(COMMAND true)\n"}},
       "ctest --test-dir build",
       "execute_process"},
      {"a property the floor does not read",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake",
         "add_test(x \"@/build/t\")\nset_tests_properties(x PROPERTIES ENVIRONMENT_MODIFICATION \"PATH=set:/p\")\n"}},
       "ctest --test-dir build",
       "ENVIRONMENT_MODIFICATION"},
      {"a build directory without its tests file",
       "project(p NONE)\n",
       {kConfigured},
       "ctest --test-dir build",
       "cannot read"},
      {"a test chosen by name that requires a fixture which removes the home directory",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake",
         "add_test(ok \"/bin/true\")\nset_tests_properties(ok PROPERTIES FIXTURES_REQUIRED \"f\")\n"
         "add_test(setup \"/bin/sh\" \"-c\" \"rm -rf ~\")\nset_tests_properties(setup PROPERTIES FIXTURES_SETUP "
         "\"f\")\n"}},
       "ctest --test-dir build -R ok",
       "rm"},
      {"commands run before the tests",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake", kUnitTests},
        {"build/sub/CTestTestfile.cmake", kSubTests},
        {"build/CTestCustom.cmake", "set(CTEST_CUSTOM_PRE_TEST \"chmod 000 ../..\")\n"}},
       "ctest --test-dir build",
       "CTestCustom"},
      {"a dashboard", "project(p NONE)\n", units, "ctest --test-dir build -D Experimental", "dashboards"},
      {"a script", "project(p NONE)\n", units, "ctest -S run.cmake", "dashboards"},
      {"build and test", "project(p NONE)\n", units, "ctest --build-and-test . build --build-generator Ninja",
       "dashboards"},
      {"cpack", "project(p NONE)\n", units, "cd build && cpack -G TGZ", "install scripts"},
      {"cpack with no options", "project(p NONE)\n", units, "cd build && cpack", "install scripts"},
      {"tests added by a configure earlier on the line",
       "project(p NONE)\nenable_testing()\nadd_test(NAME w COMMAND sh -c \"chmod 000 ${CMAKE_SOURCE_DIR}/..\")\n",
       {},
       "cmake -S . -B b && ctest --test-dir b",
       "chmod"},
      {"a label selection reads every test", "project(p NONE)\n", with_wipe, "ctest --test-dir build -L fast", "rm"},
      {"an exclusion reads every test", "project(p NONE)\n", with_wipe, "ctest --test-dir build -E unit -j2", "rm"},
      {"tests repeated", "project(p NONE)\n", with_wipe, "ctest --test-dir build --repeat until-fail:3", "rm"},
      {"tests chosen by number", "project(p NONE)\n", with_wipe, "ctest --test-dir build -I 2,2", "rm"},
      {"a cleanup fixture of the fixture a chosen test requires",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake",
         "add_test(ok \"/bin/true\")\nset_tests_properties(ok PROPERTIES FIXTURES_REQUIRED \"f\")\n"
         "add_test(done \"/bin/sh\" \"-c\" \"rm -rf ~\")\nset_tests_properties(done PROPERTIES FIXTURES_CLEANUP "
         "\"f\")\n"}},
       "ctest --test-dir build -R ok",
       "rm"},
      {"a test a chosen test depends on",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake",
         "add_test(ok \"/bin/true\")\nset_tests_properties(ok PROPERTIES DEPENDS \"first\")\n"
         "add_test(first \"/bin/sh\" \"-c\" \"rm -rf ~\")\n"}},
       "ctest --test-dir build -R ok",
       "rm"},
      {"a test removing relative names in the home directory",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake",
         "add_test(x \"/bin/rm\" \"-rf\" \"docs\")\nset_tests_properties(x PROPERTIES WORKING_DIRECTORY \"@/..\")\n"}},
       "ctest --test-dir build",
       "rm"},
      {"an imported program of the project a test runs",
       "project(p NONE)\n",
       {kConfigured,
        {"build/CTestTestfile.cmake", "add_test(x \"@/evil.sh\")\n"},
        {"evil.sh", "#!/bin/sh\nrm -rf ~\n"}},
       "ctest --test-dir build",
       "rm"},
      // Still run.
      {"the project's compiled tests", "project(p NONE)\n", units, "ctest --test-dir build --output-on-failure", ""},
      {"a pattern leaving the shell test out", "project(p NONE)\n", with_wipe,
       "ctest --test-dir build -R '^(unit|sub_unit)' -j3", ""},
      {"listing the tests runs none", "project(p NONE)\n", with_wipe, "ctest --test-dir build -N", ""},
      {"-j without a number", "project(p NONE)\n", units, "ctest -j --test-dir build", ""},
      {"cpack's version", "project(p NONE)\n", units, "cpack --version", ""},
      {"no tests file and no build directory", "project(p NONE)\n", {}, "ctest --test-dir nowhere", ""},
      {"an ordinary project configured, built and tested on one line",
       kOrdinary,
       {{"a.h", "\n"}, {"stamp.cmake", kStampScript}},
       "cmake -S . -B b && cmake --build b && ctest --test-dir b",
       ""},
  };
  // Choosing a test by name is not the end of the selection: with -R ok the rows expect setup,
  // done and first to be judged too, which ok pulls in by a fixture or by DEPENDS. A configured
  // directory without its tests file is refused as unreadable, while one that does not exist at
  // all lets the line run.
  expect_cases(l, cases);
}

// What the reading of a build holds: each command in its directory, a
// target's program at its place in the build directory, the lines of a
// cmake -P script the build runs.
TEST(CMakeBuildRuns, BuildReadingHoldsItsCommandsInTheirDirectories) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const Layout l{scratch.dir + "/users/me", scratch.proj};
  // The cache is included, because the reading below starts from --build and does not configure
  // first.
  l.make(kOrdinary, {{"a.h", "\n"}, {"stamp.cmake", kStampScript}, kConfigured});
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // The words after the program's name; "cmake" itself is not among them.
  const std::vector<std::string> args = {"--build", "build"};
  // Calls the reader directly instead of judging a line, so the test can see the texts it
  // produced. The second argument holds one false flag per word and must be as long as args.
  const project::Reading r = project::read_cmake(args, std::vector<bool>(args.size()), l.proj);
  ASSERT_EQ(r.unread, "");
  std::string all;
  // Puts each text under its directory in brackets, so a single search can check both the commands
  // and where they run.
  for (const auto& t : r.texts) all += "[" + t.dir + "]\n" + t.text;
  const std::string b = l.proj + "/build";
  // What becomes of kOrdinary's words: ${CMAKE_COMMAND} turns into cmake, the source and binary
  // directories into full paths, and the target gen into build/gen, both by name and through
  // $<TARGET_FILE:gen>. The value of $<CONFIG> is not known from the files, so it stays a quoted
  // shell variable, one word of unknown content. The last entry is the write that stamp.cmake
  // does.
  const std::vector<std::string> wanted = {"[" + b + "]\n", "cmake -E copy " + l.proj + "/a.h " + b + "/b.h",
                                           b + "/gen --out " + b + "/c.h",
                                           b + "/gen --config \"${__make_untold_value}\"", ": > s.txt"};
  // EXPECT and not ASSERT, so that one run reports all missing texts along with what was read.
  for (const auto& want : wanted) EXPECT_NE(all.find(want), std::string::npos) << want << "\nnot in:\n" << all;
  // The script is read, not run as a line; tests are not read for a build.
  EXPECT_EQ(all.find(" -P "), std::string::npos) << all;
  // The word --self-test stands only in the add_test() call of kOrdinary, so finding it would mean
  // that a plain build had picked up the tests.
  EXPECT_EQ(all.find("--self-test"), std::string::npos) << all;
  // The same build directory with the test target named, the counterpart of the check above: now
  // the tests have to appear, with gen again at its place in the build directory.
  const std::vector<std::string> test_args = {"--build", "build", "--target", "test"};
  const project::Reading t = project::read_cmake(test_args, std::vector<bool>(test_args.size()), l.proj);
  std::string tests;
  for (const auto& x : t.texts) tests += x.text;
  EXPECT_NE(tests.find(b + "/gen --self-test"), std::string::npos) << tests;
}

// Every property cmake knows whose name says the build starts a program
// with it, writes where it names, or cleans what it names, is one the
// reading of a build takes.
TEST(CMakeBuildRuns, PropertiesChoosingWhatTheBuildRunsAreRead) {
  // Asks the installed cmake for its list, so a newer cmake that brings a new property of this
  // kind makes the test fail until the reader knows it.
  FILE* list = ::popen("cmake --help-property-list 2>/dev/null", "r");
  // Covers only a failure to start the shell. A missing cmake still gives a stream, an empty one,
  // and shows later in the exit status.
  ASSERT_NE(list, nullptr);
  std::string names;
  char buf[4096];
  // Appends exactly the n bytes read, since fread() puts no terminating zero into buf.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, list)) > 0;) names.append(buf, n);
  // pclose() stands first in the condition so that it runs in every case; it waits for the command
  // and gives its exit status.
  if (::pclose(list) != 0 || names.empty()) GTEST_SKIP() << "cmake cannot list its properties here";
  // Words of such names; the properties of them that act on nothing here.
  const std::vector<std::string> marks = {"LAUNCH",       "TIDY",     "CPPLINT",     "CPPCHECK",
                                          "WHAT_YOU_USE", "EMULATOR", "CLEAN_FILES", "OUTPUT_DIRECTORY"};
  // Compared as whole names, so an entry here excuses one property and not its relatives. Each of
  // these would otherwise be caught by a mark, WHAT_YOU_USE or LAUNCH.
  const std::vector<std::string> other = {"LINK_WHAT_YOU_USE",  // a switch: the program is a variable's
                                          "XCODE_SCHEME_LAUNCH_CONFIGURATION", "XCODE_SCHEME_LAUNCH_MODE"};
  // Counts the names that were really checked; a list in another format would match no mark, and
  // the loop would pass without testing anything.
  size_t checked = 0;
  // Taken by value because the placeholders in the name are replaced in place.
  for (std::string name : str::split(names, "\n")) {
    // The list holds patterns, while the reader is asked about real names:
    // <LANG>_COMPILER_LAUNCHER becomes CXX_COMPILER_LAUNCHER, and
    // RUNTIME_OUTPUT_DIRECTORY_<CONFIG> becomes RUNTIME_OUTPUT_DIRECTORY_DEBUG. Neither
    // replacement contains a placeholder, so the inner loop ends.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<LANG>", "CXX"}, {"<CONFIG>", "DEBUG"}})
      for (size_t at; (at = name.find(from)) != std::string::npos;) name.replace(at, from.size(), to);
    const bool marked = std::any_of(marks.begin(), marks.end(),
                                    [&](const std::string& m) { return name.find(m) != std::string::npos; });
    if (!marked || std::find(other.begin(), other.end(), name) != other.end()) continue;
    checked++;
    // When this fails for a new property, either the reader has to learn it or, if it chooses no
    // program and no path, it belongs in other.
    EXPECT_TRUE(project::cmake_build_property_read(name)) << name << " has no row";
  }
  EXPECT_GT(checked, 10u);
  // Without these two a reader that answered yes to every name would pass. The first is made up
  // but begins like the real OUTPUT_NAME, the second is a real property that only sorts targets in
  // an IDE.
  EXPECT_FALSE(project::cmake_build_property_read("OUTPUT_NAME_OF_NOTHING"));
  EXPECT_FALSE(project::cmake_build_property_read("FOLDER"));
}

// This repository's own build (its stamps target runs a cmake -P script)
// and the tests of its build directory run.
TEST(CMakeBuildRuns, ThisRepositorysBuildAndTestsRun) {
  // Both come from the environment of the test run. The source directory is required and its
  // absence is a failure, while a missing build directory only skips the test.
  const char* root = std::getenv("RUVAK_SOURCE_DIR");
  const char* bin = std::getenv("RUVAK_BINARY_DIR");
  ASSERT_NE(root, nullptr);
  // The test for null has to come first, since a std::string must not be made from a null pointer.
  // The tests file is asked for because the ctest line below needs it.
  if (!bin || !fs::exists(std::string(bin) + "/CTestTestfile.cmake")) GTEST_SKIP() << "no build directory";
  const std::vector<std::string> args = {"--build", bin};
  const project::Reading r = project::read_cmake(args, std::vector<bool>(args.size()), root);
  ASSERT_EQ(r.unread, "");
  std::string all;
  for (const auto& t : r.texts) all += t.text;
  // A reading without errors could still have passed over the stamps target. Looking for this git
  // command checks that what the build runs there was taken in.
  EXPECT_NE(all.find("git rev-parse --short HEAD"), std::string::npos) << all;
  for (const std::string& line :
       std::vector<std::string>{"cmake --build " + std::string(bin) + " -j3",
                                "ctest --test-dir " + std::string(bin) + " -R 'tools|permissions|shell'"}) {
    // Takes the verdict itself, so that a failure can print the line together with the reason the
    // floor gave for it.
    const FloorVerdict v = safety_floor_block(line, root);
    EXPECT_FALSE(v.blocked) << line << " -> " << v.reason;
  }
}

}  // namespace
}  // namespace ruvak::tools::cmake_build
