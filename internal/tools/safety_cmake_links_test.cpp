// What cmake's configure, build and clean change through the links of the
// project and from build directories outside it: every path the CMake
// reading judges is followed through the links on disk before it is
// compared with the home directory and the project.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace cmake_links {

using floor_testing::expect_refused_with;
using floor_testing::ScratchProject;

constexpr const char* kHead = floor_testing::kCMakeHead;
constexpr const char* kConfigure = floor_testing::kCMakeConfigure;
constexpr const char* kConfigureClean = "cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target clean";
constexpr const char* kBuildClean = floor_testing::kCMakeBuildClean;
constexpr const char* kThroughLink = "which a link leads out of the project";
constexpr const char* kOutsideBuildDir = "cmake cleaning a build directory that is the home directory";

// A C project at ~/proj of a scratch home holding docs/ and .bashrc, with
// links lnk -> the home, up -> .., rc -> ~/.bashrc, b2 -> .. and
// in -> the project's own src/.
class CMakeLinks : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = scratch.dir + "/users/me";
    floor_testing::put_file(home, "docs/a.txt", "a\n");
    floor_testing::put_file(home, ".bashrc", "\n");
    put("hello.c", "int main(){return 0;}\n");
    put("src/x.c", "\n");
    link(home, "lnk");
    link("..", "up");
    link(home + "/.bashrc", "rc");
    link("..", "b2");
    link("src", "in");
  }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (proj + "/" + name).c_str()), 0) << name;
  }
  void lists(const std::string& body) { put("CMakeLists.txt", kHead + body); }
  std::string home;
};

struct Case {
  const char* what;
  const char* body;  // after the executable target
  const char* line;
  const char* refused;  // a part of the reason; "" runs
};

// Files the configure writes, moves or removes and files clean removes,
// named inside the project but reached through a link leading out of it.
TEST_F(CMakeLinks, ChangesThroughALinkOutOfTheProject) {
  const std::vector<Case> cases = {
      // Refused.
      {"files to clean through a link to the home directory",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/lnk/docs "
       "${CMAKE_SOURCE_DIR}/lnk/.bashrc)\n",
       kConfigureClean, kThroughLink},
      {"files to clean through a link to ..",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/up/docs "
       "${CMAKE_SOURCE_DIR}/up/.bashrc)\n",
       kConfigureClean, kThroughLink},
      {"a target's files to clean relative to the source directory's link",
       "set_property(TARGET hello PROPERTY ADDITIONAL_CLEAN_FILES ../up/docs)\n", kConfigureClean, kThroughLink},
      {"a removal at configure time", "file(REMOVE_RECURSE ${CMAKE_SOURCE_DIR}/lnk/docs)\n", kConfigure, kThroughLink},
      {"a write at configure time", "file(WRITE ${CMAKE_SOURCE_DIR}/lnk/.bashrc \"x\")\n", kConfigure, kThroughLink},
      {"a copy at configure time", "file(COPY hello.c DESTINATION ${CMAKE_SOURCE_DIR}/lnk/docs)\n", kConfigure,
       kThroughLink},
      {"a rename at configure time", "file(RENAME ${CMAKE_SOURCE_DIR}/lnk/docs ${CMAKE_SOURCE_DIR}/lnk/docs2)\n",
       kConfigure, kThroughLink},
      {"a configured file through a link to the home directory",
       "configure_file(hello.c ${CMAKE_SOURCE_DIR}/lnk/.bashrc COPYONLY)\n", kConfigure, kThroughLink},
      {"a configured file that is itself a link to a file of the home directory",
       "configure_file(hello.c ${CMAKE_SOURCE_DIR}/rc COPYONLY)\n", kConfigure, kThroughLink},
      {"a program's output directory through a link, built and cleaned",
       "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR}/lnk OUTPUT_NAME .bashrc)\n",
       kBuildClean, kThroughLink},
      {"a program's output name climbing out of the build directory",
       "set_target_properties(hello PROPERTIES OUTPUT_NAME ../../.bashrc)\n", kBuildClean,
       "a target's output name holding a directory"},
      {"a program's prefix climbing out of the build directory",
       "set_target_properties(hello PROPERTIES PREFIX ../../)\n", kBuildClean,
       "a target's output name holding a directory"},
      // Still run.
      {"a plain project configured and cleaned", "", kConfigureClean, ""},
      {"changes through a link to another directory of the project",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/in/gen)\n"
       "file(WRITE ${CMAKE_SOURCE_DIR}/in/g.txt x)\nconfigure_file(hello.c ${CMAKE_SOURCE_DIR}/in/h.c COPYONLY)\n",
       kConfigureClean, ""},
      {"outputs in the build directory, built and cleaned",
       "set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin OUTPUT_NAME hello2 "
       "SUFFIX .bin)\n",
       kBuildClean, ""},
      {"files of the build directory written at configure time",
       "file(WRITE ${CMAKE_BINARY_DIR}/gen.txt x)\nconfigure_file(hello.c ${CMAKE_BINARY_DIR}/h.c COPYONLY)\n",
       kConfigure, ""},
      {"an output name without a directory, only configured",
       "set_target_properties(hello PROPERTIES OUTPUT_NAME "
       "hi)\n",
       kConfigure, ""},
  };
  for (const auto& c : cases) {
    lists(c.body);
    expect_refused_with(c.line, proj, c.refused, c.what);
  }
}

// A clean's files are named from its build directory: one that is the
// home directory, holds the project, or is a link to either cleans there.
TEST_F(CMakeLinks, CleanOfABuildDirectoryOutsideTheProject) {
  const std::vector<floor_testing::FloorCase> lines = {
      // Refused.
      {"cmake -S . -B ~ >/dev/null && make -C ~ clean", kOutsideBuildDir},
      {"cmake -S . -B ~ -G Ninja && cmake --build ~ --target clean", kOutsideBuildDir},
      {"cmake -S . -B .. -G Ninja >/dev/null && ninja -C .. clean", kOutsideBuildDir},
      {"cmake -S . -B b2 -G Ninja >/dev/null && cmake --build b2 -t clean", kOutsideBuildDir},
      {"cmake -S . -B up -G Ninja && cmake --build up --clean-first", kOutsideBuildDir},
      // Still run.
      {"cmake -S . -B build -G Ninja && cmake --build build -t clean", ""},
      {"mkdir -p build && cd build && cmake .. -G Ninja && ninja clean", ""},
      {"cmake . -G Ninja && ninja clean", ""},
  };
  lists("set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES docs .bashrc)\n");
  for (const auto& c : lines) expect_refused_with(c.line, proj, c.reason);
}

}  // namespace cmake_links
}  // namespace
}  // namespace ruvak::tools
