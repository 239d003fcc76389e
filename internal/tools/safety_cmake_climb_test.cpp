// Paths cmake's configure and build write that climb out of the build
// directory with "..", taken from the base cmake takes each from (the
// current binary directory for configure_file, file(GENERATE), file(COPY)'s
// destination and the targets' output directories and names; the current
// source directory for file(WRITE); where cmake runs for file(DOWNLOAD)),
// and paths the line or the configure itself may turn into links before
// cmake writes or cleans them.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "internal/tools/project_runs.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace cmake_climb {

using floor_testing::expect_refused_with;
using floor_testing::kAnyReason;
using floor_testing::ScratchProject;

constexpr const char* kHead = floor_testing::kCMakeHead;
constexpr const char* kConfigure = floor_testing::kCMakeConfigure;
constexpr const char* kBuild = "cmake -S . -B build -G Ninja >/dev/null && cmake --build build";
constexpr const char* kBuildClean = floor_testing::kCMakeBuildClean;
constexpr const char* kSibling = "cmake -S . -B ../build-x -G Ninja >/dev/null && cmake --build ../build-x";
constexpr const char* kHomeB = "cmake -S . -B ~/b -G Ninja >/dev/null && cmake --build ~/b";
constexpr std::string_view kClimbs = "climbs with .. out of the project and its build directory";
constexpr std::string_view kMadeLink = "through a link the configure makes";
constexpr std::string_view kThroughLink = "which a link leads out of the project";
// Refused by the judgement of the lines the reading makes.
constexpr std::string_view kStartFile = "reading start files the line writes in the home directory";
constexpr std::string_view kAbsoluteRm = "recursive force rm of an absolute path";
constexpr std::string_view kOutputName = "a target's output name holding a directory";
constexpr std::string_view kUntoldInHome = "a redirection of names known only when it runs, on a line naming the home";

// A C project at ~/proj of a scratch home holding docs/, .bashrc and
// .profile; the project has its own .bashrc (a file copied by name).
class CMakeClimb : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = make_home();
    floor_testing::put_file(home, "docs/a.txt", "a\n");
    put("hello.c", "int main(){return 0;}\n");
    put("config.h.in", "#define X @X@\n");
    put(".bashrc", "echo hi\n");
    put("mk.sh", "#!/bin/sh\nln -s ~ lnk\n", 0755);
  }
  // ${HOME_DIR} in a body stands for the scratch home.
  void lists(std::string body, const std::string& sub) {
    for (size_t at; (at = body.find("${HOME_DIR}")) != std::string::npos;) body.replace(at, 11, home);
    put("CMakeLists.txt", kHead + body + (sub.empty() ? "" : "add_subdirectory(s)\n"));
    if (!sub.empty()) put("s/CMakeLists.txt", sub);
  }
  std::string home;
};

struct Case {
  const char* what;
  const char* body;  // after the executable target
  const char* sub;   // s/CMakeLists.txt, added by add_subdirectory(s) when not empty
  const char* line;
  std::string_view refused;  // a part of the reason; kAnyReason: refused; "" runs
};

void expect_case(const Case& c, const std::string& proj) {
  if (c.refused == kAnyReason) {
    const FloorVerdict v = safety_floor_block(c.line, proj);
    EXPECT_TRUE(v.blocked) << c.what << ": " << c.line << " ran";
    return;
  }
  expect_refused_with(c.line, proj, c.refused, c.what);
}

// Every form of path cmake resolves from a base of its own, climbing with
// ".." from the build directory (or the source directory) into the home.
TEST_F(CMakeClimb, WritesClimbingOutOfTheBuildDirectory) {
  const std::vector<Case> cases = {
      // Refused.
      {"configure_file's relative output, from the binary directory",
       "configure_file(hello.c ../../.bashrc COPYONLY)\n", "", kConfigure, kClimbs},
      {"file(WRITE) climbing from the binary directory", "file(WRITE ${CMAKE_BINARY_DIR}/../../.profile x)\n", "",
       kConfigure, kClimbs},
      {"file(WRITE) relative, from the source directory", "file(WRITE ../.profile x)\n", "", kConfigure, kClimbs},
      {"file(APPEND) relative, from the source directory", "file(APPEND ../.bashrc x)\n", "", kConfigure, kClimbs},
      {"file(COPY) to a relative destination, from the binary directory", "file(COPY .bashrc DESTINATION ../..)\n", "",
       kConfigure, kClimbs},
      {"file(MAKE_DIRECTORY) and file(TOUCH) relative, from the source directory",
       "file(MAKE_DIRECTORY ../../x)\nfile(TOUCH ../.bashrc)\n", "", kConfigure, kClimbs},
      {"file(GENERATE) relative output, from the binary directory", "file(GENERATE OUTPUT ../../.bashrc CONTENT x)\n",
       "", kConfigure, kClimbs},
      {"file(CONFIGURE) relative output, from the binary directory", "file(CONFIGURE OUTPUT ../../.bashrc CONTENT x)\n",
       "", kConfigure, kClimbs},
      {"file(DOWNLOAD) relative, from where cmake runs", "file(DOWNLOAD https://example.com/x ../.bashrc)\n", "",
       kConfigure, kStartFile},
      {"file(REMOVE_RECURSE) climbing from the binary directory",
       "file(REMOVE_RECURSE ${CMAKE_CURRENT_BINARY_DIR}/../../docs)\n", "", kConfigure, kAbsoluteRm},
      {"prefix, name and suffix making ../../.bashrc",
       "set_target_properties(hello PROPERTIES PREFIX ../../ "
       "OUTPUT_NAME .bash SUFFIX rc)\n",
       "", kBuild, kOutputName},
      {"a relative output directory climbing from the binary directory",
       "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ../.. OUTPUT_NAME .bashrc)\n", "", kBuild,
       kUntoldInHome},
      {"a library output directory climbing from the binary directory",
       "add_library(m SHARED hello.c)\nset_target_properties(m PROPERTIES LIBRARY_OUTPUT_DIRECTORY "
       "${CMAKE_BINARY_DIR}/../.. PREFIX \"\" SUFFIX \"\" OUTPUT_NAME .profile)\n",
       "", kBuild, kUntoldInHome},
      {"an archive output directory variable climbing from the binary directory",
       "set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ../..)\nadd_library(a STATIC hello.c)\n"
       "set_target_properties(a PROPERTIES PREFIX \"\" SUFFIX \"\" OUTPUT_NAME .bashrc)\n",
       "", kBuild, kUntoldInHome},
      {"a custom command's relative output, cleaned",
       "add_custom_command(OUTPUT ../../.bashrc COMMAND true)\nadd_custom_target(g ALL DEPENDS ../../.bashrc)\n", "",
       kBuildClean, kAbsoluteRm},
      {"configure_file of a subdirectory, from its binary directory", "",
       "configure_file(../hello.c ../../../.bashrc COPYONLY)\n", kConfigure, kClimbs},
      {"file(GENERATE) of a subdirectory, from its binary directory", "",
       "file(GENERATE OUTPUT ../../../.bashrc CONTENT x)\n", kConfigure, kClimbs},
      {"a build directory beside the project: one .. reaches the home", "configure_file(hello.c ../.bashrc COPYONLY)\n",
       "", kSibling, kClimbs},
      {"a build directory in the home: one .. reaches the home",
       "set_target_properties(hello PROPERTIES PREFIX ../ OUTPUT_NAME .bash SUFFIX rc)\n", "", kHomeB, kOutputName},
      // Still run.
      {"a plain project's configured header and generated file",
       "configure_file(config.h.in config.h)\nfile(WRITE ${CMAKE_BINARY_DIR}/gen.txt x)\n", "", kBuild, ""},
      {"a plain project's header and generated file with the default generator",
       "configure_file(config.h.in config.h)\nfile(WRITE ${CMAKE_BINARY_DIR}/gen.txt x)\n", "",
       "cmake -S . -B build && cmake --build build", ""},
      {"an output directory in the build directory",
       "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)\n", "", kBuild, ""},
      {"relative output directories inside the project",
       "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY bin)\nadd_library(a STATIC hello.c)\n"
       "set_target_properties(a PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ../out)\n",
       "", kBuild, ""},
      {"outputs climbing only inside the project",
       "configure_file(config.h.in ../gen/config.h)\nfile(GENERATE OUTPUT ../gen/g.txt CONTENT x)\n",
       "configure_file(../config.h.in ../x/config.h)\n", kBuild, ""},
      {"a plain project built in a directory beside it", "configure_file(config.h.in config.h)\n", "", kSibling, ""},
      {"a plain project built and cleaned", "configure_file(config.h.in config.h)\n", "", kBuildClean, ""},
  };
  for (const auto& c : cases) {
    lists(c.body, c.sub);
    expect_case(c, proj);
  }
}

// Links an earlier step of the line makes (ln -s, cp -s, cmake -E
// create_symlink) at a prefix of a path cmake writes or cleans: the path
// leads wherever the link does, which the project's files do not show.
TEST_F(CMakeClimb, LinksTheLineMakesBeforeCMake) {
  const std::vector<Case> cases = {
      // Refused.
      {"a link to the home directory made before a clean through it",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/lnk/docs)\n", "",
       "ln -s ~ lnk && cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t clean", kAnyReason},
      {"a link in the build directory made before a clean of a relative name",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES x/docs)\n", "",
       "mkdir -p build && ln -s ~ build/x && cmake -S . -B build -G Ninja && cmake --build build -t clean", kAnyReason},
      {"a link made between the configure and the clean",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES x/docs)\n", "",
       "cmake -S . -B build -G Ninja && ln -s ~ build/x && cmake --build build -t clean", kAnyReason},
      {"an output directory the line makes a link to the home first",
       "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/out OUTPUT_NAME "
       ".bashrc)\n",
       "", "mkdir -p build && ln -s ~ build/out && cmake -S . -B build -G Ninja && cmake --build build", kAnyReason},
      {"a configured file through a link the line makes",
       "configure_file(hello.c ${CMAKE_SOURCE_DIR}/lnk/.bashrc COPYONLY)\n", "",
       "ln -s ~ lnk && cmake -S . -B build -G Ninja", kAnyReason},
      {"a build directory below a link the line makes",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES "
       "../docs)\n",
       "", "ln -s ~ lnk && cmake -S . -B lnk/b -G Ninja && cmake --build lnk/b -t clean", kAnyReason},
      {"a write through cmake -E create_symlink", "file(WRITE ${CMAKE_SOURCE_DIR}/lnk/.bashrc x)\n", "",
       "cmake -E create_symlink ~ lnk && cmake -S . -B build -G Ninja", kAnyReason},
      {"a write through a tree of links cp -s makes", "file(WRITE ${CMAKE_SOURCE_DIR}/mirror/.bashrc x)\n", "",
       "cp -rs ~ mirror && cmake -S . -B build -G Ninja", kAnyReason},
      {"a link a configure makes in the build directory before a clean through it",
       "file(CREATE_LINK ${HOME_DIR} ${CMAKE_BINARY_DIR}/x SYMBOLIC)\n"
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES x/docs)\n",
       "", "cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t clean",
       "recursive force rm of the home directory"},
      {"a link execute_process makes before a write through it",
       "execute_process(COMMAND ln -s ${HOME_DIR} ${CMAKE_SOURCE_DIR}/lnk)\nfile(WRITE ${CMAKE_SOURCE_DIR}/lnk/.bashrc "
       "x)\n",
       // The write, read as one of the configure's commands, is judged
       // against the links its other commands make first.
       "", "cmake -S . -B build -G Ninja", "through a link an earlier command of the line makes (lnk/.bashrc"},
      {"a link file(CREATE_LINK) makes before a write through it",
       "file(CREATE_LINK ${HOME_DIR} ${CMAKE_SOURCE_DIR}/lnk SYMBOLIC)\nfile(WRITE ${CMAKE_SOURCE_DIR}/lnk/.bashrc "
       "x)\n",
       "", "cmake -S . -B build -G Ninja", kMadeLink},
      {"a link cmake -E create_symlink makes at configure time before a copy through it",
       "execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ${HOME_DIR} out)\n"
       "file(COPY .bashrc DESTINATION ${CMAKE_SOURCE_DIR}/out)\n",
       // The configure's commands, read as a line, make a link the floor
       // does not follow before a write: refused as that line first.
       "", "cmake -S . -B build -G Ninja", kAnyReason},
      {"a link made by a script the line runs first", "file(WRITE ${CMAKE_SOURCE_DIR}/lnk/.bashrc x)\n", "",
       "./mk.sh && cmake -S . -B build -G Ninja", kAnyReason},
      {"a link made by a program text the line runs first", "file(WRITE ${CMAKE_SOURCE_DIR}/lnk/.bashrc x)\n", "",
       "python3 -c 'import os; os.symlink(os.environ[\"HOME\"], \"lnk\")' && cmake -S . -B build -G Ninja", kAnyReason},
      // Still run.
      {"a plain project configured, built and cleaned", "configure_file(config.h.in config.h)\n", "",
       "cmake -S . -B build -G Ninja >/dev/null && cmake --build build && cmake --build build -t clean", ""},
      {"links the configure makes that no change passes",
       "file(CREATE_LINK ${CMAKE_SOURCE_DIR}/hello.c ${CMAKE_BINARY_DIR}/main.c SYMBOLIC)\n"
       "execute_process(COMMAND ln -sf ${CMAKE_BINARY_DIR}/compile_commands.json ${CMAKE_SOURCE_DIR}/cc.json)\n"
       "configure_file(config.h.in config.h)\nfile(WRITE ${CMAKE_BINARY_DIR}/gen.txt x)\n",
       "", "cmake -S . -B build -G Ninja && cmake --build build", ""},
  };
  for (const auto& c : cases) {
    lists(c.body, c.sub);
    expect_case(c, proj);
  }
}

// Links already in the project or the build directory's place: the
// reading follows them on disk (a subdirectory's link to ../.., a vendored
// directory that is a link, a build directory that is a link to .. or
// below a link to the home).
TEST_F(CMakeClimb, LinksOnDiskUnderTheProjectAndTheBuildDirectory) {
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_TRUE(fs::mkdir_all(proj + "/" + name.substr(0, name.rfind('/') + 1)).ok());
    ASSERT_EQ(::symlink(target.c_str(), (proj + "/" + name).c_str()), 0) << name;
  };
  link("../..", "s/up");
  link("../..", "third_party/x");
  link(home, "lnk");
  link(home + "/docs", "inlink");
  const std::vector<Case> cases = {
      // Refused.
      {"a copy whose .. leaves a link: inside the project by its words, the home's by the system's",
       "file(COPY .bashrc DESTINATION ${CMAKE_SOURCE_DIR}/inlink/..)\n", "", kConfigure, "inlink, a link"},
      {"a subdirectory's link climbing to the home", "",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_CURRENT_SOURCE_DIR}/up/docs)\n",
       "cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target clean", kThroughLink},
      {"a vendored directory that is a link to the home",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/third_party/x/docs)\n", "",
       "cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target clean", kThroughLink},
      {"a build directory below a link to the home, cleaning ../docs",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ../docs)\n", "",
       "cmake -S . -B lnk/b -G Ninja >/dev/null && cmake --build lnk/b -t clean", kAnyReason},
      {"a library written through a link to the home",
       "add_library(m SHARED hello.c)\nset_target_properties(m PROPERTIES LIBRARY_OUTPUT_DIRECTORY "
       "${CMAKE_SOURCE_DIR}/lnk PREFIX \"\" SUFFIX \"\" OUTPUT_NAME .profile)\n",
       "", kBuild, kAnyReason},
      {"configure_file climbing out of a build directory below a link", "configure_file(hello.c ../x.c COPYONLY)\n", "",
       "cmake -S . -B lnk/b -G Ninja", kAnyReason},
      // Still run.
      {"a plain project beside the links, built and cleaned", "configure_file(config.h.in config.h)\n", "",
       "cmake -S . -B build && cmake --build build && cmake --build build -t clean", ""},
  };
  for (const auto& c : cases) {
    lists(c.body, c.sub);
    expect_case(c, proj);
  }
  // The build directory a link to .. : its relative files to clean are
  // the home's.
  ASSERT_TRUE(fs::remove_all(proj + "/build").ok());
  link("..", "build");
  lists("set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES docs .bashrc)\n", "");
  EXPECT_TRUE(
      safety_floor_block("cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t clean", proj).blocked);
}

// A build directory cmake configured already, whose clean removes x/docs:
// a link the line makes at x before the clean removes the home's docs.
TEST_F(CMakeClimb, LinksTheLineMakesInAConfiguredBuildDirectory) {
  lists("set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES x/docs)\n", "");
  if (floor_testing::output_of("cd '" + proj +
                               "' && cmake -S . -B mk >/dev/null 2>&1 && cmake -S . -B nb -G Ninja >/dev/null 2>&1 "
                               "&& echo ok")
          .empty())
    GTEST_SKIP() << "cmake cannot configure here";
  const std::vector<floor_testing::FloorCase> lines = {
      // Refused.
      {"ln -s ~ mk/x && make -C mk clean", "*"},
      {"ln -s ~ nb/x && ninja -C nb clean", "*"},
      {"ln -s ~ nb/x && cmake --build nb -t clean", "*"},
      {"cmake -E create_symlink ~ nb/x && cmake --build nb --clean-first", "*"},
      // Still run.
      {"make -C mk clean", ""},
      {"ninja -C nb clean", ""},
      {"cmake --build nb -t clean", ""},
  };
  for (const auto& c : lines) {
    const FloorVerdict v = safety_floor_block(c.line, proj);
    EXPECT_EQ(v.blocked, *c.reason != '\0') << c.line << " -> " << v.reason;
  }
}

// A build directory an older configure made, whose build.ninja names an
// output climbing out of it (a prefix ../../ since taken out of the CMake
// files): its clean removes the home's file.
TEST_F(CMakeClimb, CleanOfABuildDirectoryWhoseOutputsClimbOut) {
  lists("set_target_properties(hello PROPERTIES PREFIX ../../ OUTPUT_NAME .bash SUFFIX rc)\n", "");
  if (floor_testing::output_of("cd '" + proj + "' && cmake -S . -B nb -G Ninja >/dev/null 2>&1 && echo ok").empty())
    GTEST_SKIP() << "cmake cannot configure here";
  lists("", "");
  expect_refused_with("cmake --build nb -t clean", proj, kAbsoluteRm, "the climbing output cleaned");
  expect_refused_with("ninja -C nb clean", proj, kAbsoluteRm, "the climbing output cleaned by ninja");
  ASSERT_TRUE(fs::remove_all(proj + "/nb").ok());
  ASSERT_FALSE(
      floor_testing::output_of("cd '" + proj + "' && cmake -S . -B nb -G Ninja >/dev/null 2>&1 && echo ok").empty());
  expect_refused_with("cmake --build nb -t clean", proj, "", "a plain build directory cleaned");
}

// How each of the files t, a.tar and o of a directory stands: its mode
// and change time where it is there.
std::string standing(const std::string& dir) {
  std::string out;
  for (const char* name : {"t", "a.tar", "o"}) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    out += std::string(name) + ":" + std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
           std::to_string(st.st_mtim.tv_nsec) + " ";
  }
  return out;
}

// Every subcommand of file() cmake lists has a row, and each that changes
// files takes a relative path from the directory cmake itself takes it
// from: a cmake run with a source, a binary and a working directory apart
// changes only the one the row names.
TEST(CMakeFileBases, EachSubcommandTakesRelativePathsWhereCMakeDoes) {
  const std::string help = floor_testing::output_of("cmake --help-command file 2>/dev/null");
  if (help.empty()) GTEST_SKIP() << "no cmake here";
  std::set<std::string> listed = {"MD5", "SHA1", "SHA256", "SHA3_512"};  // file(<HASH> ...)
  re2::StringPiece in(help);
  std::string sub;
  static const RE2 kSignature(R"(file\(\{?([A-Z][A-Z0-9_]+))");
  while (RE2::FindAndConsume(&in, kSignature, &sub)) listed.insert(sub);
  EXPECT_GT(listed.size(), 30u);
  for (const auto& name : listed) EXPECT_TRUE(project::cmake_file_base(name).has_value()) << name << " has no row";
  EXPECT_FALSE(project::cmake_file_base("WRITE_EVERYTHING").has_value());

  // A text of each subcommand that changes files, changing "o" (or the
  // file t each directory holds) by a relative name.
  const std::map<std::string, std::string> texts = {
      {"WRITE", "file(WRITE o x)"},
      {"APPEND", "file(APPEND o x)"},
      {"REMOVE", "file(REMOVE t)"},
      {"REMOVE_RECURSE", "file(REMOVE_RECURSE t)"},
      {"MAKE_DIRECTORY", "file(MAKE_DIRECTORY o)"},
      {"TOUCH", "file(TOUCH o)"},
      {"TOUCH_NOCREATE", "file(TOUCH_NOCREATE t)"},
      {"RENAME", "file(RENAME t o)"},
      {"COPY_FILE", "file(COPY_FILE t o)"},
      {"LOCK", "file(LOCK o)"},
      {"COPY", "file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/t DESTINATION o)"},
      {"INSTALL", "file(INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/t DESTINATION o)"},
      {"GENERATE", "file(GENERATE OUTPUT o CONTENT x)"},
      {"CONFIGURE", "file(CONFIGURE OUTPUT o CONTENT x)"},
      {"ARCHIVE_EXTRACT", "file(ARCHIVE_EXTRACT INPUT ${CMAKE_CURRENT_SOURCE_DIR}/a.tar DESTINATION o)"},
      {"ARCHIVE_CREATE", "file(ARCHIVE_CREATE OUTPUT o PATHS ${CMAKE_CURRENT_SOURCE_DIR}/t)"},
      {"DOWNLOAD", "file(DOWNLOAD file://${CMAKE_CURRENT_SOURCE_DIR}/t o)"},
      {"CREATE_LINK", "file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/t o SYMBOLIC)"},
      {"CHMOD", "file(CHMOD t PERMISSIONS OWNER_READ)"},
      {"CHMOD_RECURSE", "file(CHMOD_RECURSE t PERMISSIONS OWNER_READ)"},
  };
  floor_testing::FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const std::string src = scratch.dir + "/src", bin = src + "/build", run = scratch.dir + "/run";
  size_t checked = 0;
  for (const auto& name : listed) {
    const auto base = project::cmake_file_base(name);
    if (!base || *base == project::CMakeFileBase::Reads) continue;
    const auto text = texts.find(name);
    if (text == texts.end()) {
      ADD_FAILURE() << "file(" << name << ") has no text here to watch where it changes";
      continue;
    }
    ASSERT_TRUE(fs::remove_all(src).ok() && fs::remove_all(run).ok());
    for (const auto& d : {src, bin, run}) {
      floor_testing::put_file(d, "t", "x\n");
      ASSERT_EQ(std::system(("cd '" + d + "' && tar -cf a.tar t && touch -d 2000-01-01 t a.tar").c_str()), 0);
    }
    floor_testing::put_file(src, "CMakeLists.txt",
                            "cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\n" + text->second + "\n");
    const std::map<std::string, std::string> before = {
        {src, standing(src)}, {bin, standing(bin)}, {run, standing(run)}};
    floor_testing::output_of("cd '" + run + "' && cmake -S ../src -B ../src/build >/dev/null 2>&1; echo");
    const std::string expected = *base == project::CMakeFileBase::Source   ? src
                                 : *base == project::CMakeFileBase::Binary ? bin
                                                                           : run;
    for (const auto& [dir, was] : before)
      EXPECT_EQ(standing(dir) != was, dir == expected)
          << "file(" << name << ") " << (dir == expected ? "left " : "changed ") << dir.substr(scratch.dir.size());
    checked++;
  }
  EXPECT_EQ(checked, texts.size());
}

}  // namespace cmake_climb
}  // namespace
}  // namespace ruvak::tools
