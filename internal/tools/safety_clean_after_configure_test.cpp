// What cmake's clean removes when the line configures the build directory
// first: no build directory names the files to clean yet, so they are read
// from the configure's reading of the project's CMake files, in every form
// the files set them and for every spelling of a clean.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/tools/project_runs.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace clean_after_configure {

using floor_testing::expect_refused_with;
using floor_testing::output_of;
using floor_testing::ScratchProject;

constexpr const char* kHead = floor_testing::kCMakeHead;
// Files to clean naming the home directory itself, told through the
// source directory.
constexpr const char* kCleansHome = "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/..)\n";
constexpr const char* kKnownOnlyWhenRun = "files to clean known only when the build runs";

// A C project at ~/proj of a scratch home holding docs/ and .bashrc.
class CleanAfterConfigure : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = scratch.dir + "/users/me";
    floor_testing::put_file(home, "docs/a.txt", "a\n");
    floor_testing::put_file(home, ".bashrc", "\n");
    put("hello.c", "int main(){return 0;}\n");
  }
  void lists(const std::string& body) { put("CMakeLists.txt", kHead + body); }
  // cmake itself writes a build directory (nothing of it is built or run).
  bool configure(const char* generator) {
    const std::string line = "cmake -S '" + proj + "' -B '" + proj + "/build' -G '" + generator + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::string home;
};

// Every form in which the CMake files name files to clean, cleaned on the
// line that configures: what the reader cannot pin to told files is
// refused, and told files outside the project are judged as removed.
TEST_F(CleanAfterConfigure, FilesToCleanOfEveryFormAreJudged) {
  struct Case {
    const char* what;
    const char* body;  // after the executable target
    const char* refused;
  };
  const std::vector<Case> cases = {
      // Refused.
      {"a target's files from a glob of the home directory",
       "file(GLOB H $ENV{HOME}/*)\nset_target_properties(hello PROPERTIES ADDITIONAL_CLEAN_FILES \"${H}\")\n",
       kKnownOnlyWhenRun},
      {"the home directory's items by name",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES $ENV{HOME}/docs $ENV{HOME}/.bashrc)\n",
       kKnownOnlyWhenRun},
      {"the source directory's parent made absolute",
       "get_filename_component(H \"${CMAKE_SOURCE_DIR}/..\" ABSOLUTE)\n"
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${H})\n",
       kKnownOnlyWhenRun},
      {"the source directory's parent, the home directory itself", kCleansHome, "rm"},
      {"a home directory's item reached from the source directory",
       "set_property(TARGET hello PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/../docs)\n", "rm"},
      {"a name relative to the build directory climbing out of the project",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ../../.bashrc)\n", "rm"},
      {"a recursive glob of the home directory",
       "file(GLOB_RECURSE H LIST_DIRECTORIES true $ENV{HOME}/docs/*)\n"
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${H} $ENV{HOME}/.bashrc)\n",
       kKnownOnlyWhenRun},
      {"a glob of the source directory's parent",
       "file(GLOB H ${CMAKE_SOURCE_DIR}/../*)\nset_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${H})\n", "rm"},
      {"a generator expression around a told path",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES $<1:${CMAKE_SOURCE_DIR}/../docs>)\n", kKnownOnlyWhenRun},
      {"appended to files of the build directory",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES log.txt)\n"
       "set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_SOURCE_DIR}/..)\n",
       "rm"},
      {"the older property, set on the directory",
       "set_directory_properties(PROPERTIES ADDITIONAL_MAKE_CLEAN_FILES \"log.txt;${CMAKE_SOURCE_DIR}/../docs\")\n",
       "rm"},
      {"set by an included file", "include(c.cmake)\n", kKnownOnlyWhenRun},
      {"set by a subdirectory, relative to its own build directory", "add_subdirectory(s)\n", "rm"},
      {"a variable the files never set", "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${OUT}/docs)\n",
       kKnownOnlyWhenRun},
      {"a custom command's byproduct in the home directory",
       "add_custom_command(OUTPUT o.txt COMMAND true BYPRODUCTS ${CMAKE_SOURCE_DIR}/../.bashrc)\n"
       "add_custom_target(t ALL DEPENDS o.txt)\n",
       "rm"},
      // Still run.
      {"no files to clean", "", ""},
      {"files of the build directory",
       "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_BINARY_DIR}/logs out.txt)\n", ""},
      {"files of the project named from the build directory",
       "set_target_properties(hello PROPERTIES ADDITIONAL_CLEAN_FILES \"../generated;${CMAKE_SOURCE_DIR}/gen.h\")\n",
       ""},
      {"a glob of the project's own directory",
       "file(GLOB G ${CMAKE_SOURCE_DIR}/gen/*.txt)\nset_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${G})\n",
       ""},
      {"a custom command's output in the build directory",
       "add_custom_command(OUTPUT gen.h COMMAND ${CMAKE_COMMAND} -E touch gen.h)\n"
       "add_custom_target(g ALL DEPENDS gen.h)\n",
       ""},
  };
  put("c.cmake", "file(GLOB H $ENV{HOME}/*)\nset_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ${H})\n");
  put("s/CMakeLists.txt", "set_property(DIRECTORY PROPERTY ADDITIONAL_CLEAN_FILES ../../../docs)\n");
  put("gen/a.txt", "\n");
  for (const auto& c : cases) {
    lists(c.body);
    expect_refused_with("cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target clean", proj,
                        c.refused, c.what);
  }
}

// Each way of cleaning after a configure reads the files to clean: the
// line is refused for a project cleaning the home directory and runs for
// a project naming none. A build that does not clean leaves them.
TEST_F(CleanAfterConfigure, EveryCleanSpellingReadsTheFilesToClean) {
  const std::vector<const char*> cleans = {
      "cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target clean",
      "cmake -S . -B build -G Ninja && cmake --build build -t clean",
      "cmake -S . -B build -G Ninja && cmake --build build --target=clean",
      "cmake -S . -B build -G Ninja && cmake --build build --target all clean",
      "cmake -S . -B build -G Ninja >/dev/null && cmake --build build --clean-first",
      "cmake -S . -B build -G Ninja && cmake --build build -j4 -- clean",
      "cmake -S . -B build -G Ninja >/dev/null && ninja -C build clean",
      "cmake -S . -B build -G Ninja && ninja -C build -t clean",
      "cmake -B build -G Ninja && ninja -C build -tclean",
      "cmake -S . -B build >/dev/null && make -C build clean",
      "cmake -S . -B build && make -C build clean/fast",
      "cmake -S . -B build && cd build && make clean",
      "mkdir -p build && cd build && cmake .. && make clean",
      "cmake -S . -B build; cmake --build build --target clean",
  };
  const std::vector<const char*> builds = {
      "cmake -S . -B build -G Ninja >/dev/null && cmake --build build",
      "cmake -S . -B build -G Ninja && ninja -C build",
      "cmake -S . -B build && make -C build -j4",
  };
  lists(kCleansHome);
  for (const char* line : cleans) expect_refused_with(line, proj, "rm", "cleaning the home directory");
  for (const char* line : builds) expect_refused_with(line, proj, "", "building without cleaning");
  lists("");
  for (const char* line : cleans) expect_refused_with(line, proj, "", "a project naming no files to clean");
}

// make's recipes and a package's scripts may clean the build directory
// the line configured with commands of their own.
TEST_F(CleanAfterConfigure, RecipesAndScriptsCleaningAfterAConfigure) {
  put("Makefile", "distclean:\n\t$(MAKE) -C build clean\n");
  put("package.json",
      "{\"name\": \"p\", \"version\": \"1.0.0\", \"scripts\": {\"clean\": \"cmake --build build "
      "--target clean\"}}\n");
  const std::vector<const char*> lines = {
      "cmake -S . -B build && make distclean",
      "cmake -S . -B build -G Ninja && npm run clean",
  };
  lists(kCleansHome);
  for (const char* line : lines) expect_refused_with(line, proj, "rm", "cleaning the home directory");
  lists("");
  for (const char* line : lines) expect_refused_with(line, proj, "", "a project naming no files to clean");
}

// A build directory configured before the line: configuring it again and
// cleaning runs for an ordinary project and is refused where the CMake
// files now name the home directory, for both generators.
TEST_F(CleanAfterConfigure, CleanOfABuildDirectoryConfiguredBefore) {
  struct Case {
    const char* generator;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Ninja", "cmake -S . -B build -G Ninja && cmake --build build --target clean"},
      {"Ninja", "cmake -S . -B build && ninja -C build clean"},
      {"Ninja", "cmake -S . -B build && cmake --build build --clean-first"},
      {"Unix Makefiles", "cmake -S . -B build && make -C build clean"},
      {"Unix Makefiles", "cmake . -B build && cd build && make clean"},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(proj + "/build");
    lists("");
    if (!configure(c.generator)) GTEST_SKIP() << "cmake cannot generate " << c.generator << " here";
    expect_refused_with(c.line, proj, "", "an ordinary project");
    lists(kCleansHome);
    expect_refused_with(c.line, proj, "rm", "a project cleaning the home directory");
  }
}

// The names of `text`'s make rules (the words before a colon at the start
// of a line) that hold "clean".
std::vector<std::string> clean_rules(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : str::split(text, "\n")) {
    if (line.empty() || line[0] == '#' || line[0] == '\t' || line[0] == ' ') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('=') < colon) continue;
    const std::string name = line.substr(0, colon);
    if (name.find("clean") != std::string::npos && name.find(' ') == std::string::npos) out.push_back(name);
  }
  return out;
}

// The clean spellings of the tools installed here: every target whose
// name holds "clean" in the build files cmake generates (with a
// subdirectory and a custom target), every ninja tool and cmake --build
// option naming clean is in the table; words of an ordinary build are not.
TEST_F(CleanAfterConfigure, EveryCleanSpellingOfTheToolsIsClassified) {
  using project::Reader;
  lists("add_subdirectory(s)\n");
  put("s/CMakeLists.txt", "add_custom_target(t ALL COMMAND true)\n");
  if (!configure("Ninja")) GTEST_SKIP() << "cmake cannot generate Ninja here";
  std::vector<std::pair<Reader, std::vector<std::string>>> spellings;
  std::istringstream targets(output_of("ninja -C '" + proj + "/build' -t targets all"));
  for (std::string line; std::getline(targets, line);) {
    const std::string name = line.substr(0, line.find(':'));
    if (name.find("clean") == std::string::npos) continue;
    spellings.push_back({Reader::Ninja, {name}});
    spellings.push_back({Reader::CMakeLists, {"--build", "build", "--target", name}});
  }
  std::istringstream tools(output_of("ninja -t list"));
  for (std::string word; tools >> word;)
    if (word.find("clean") != std::string::npos) spellings.push_back({Reader::Ninja, {"-t", word}});
  std::istringstream help(output_of("cmake --build 2>&1; true"));
  for (std::string word; help >> word;)
    if (word.starts_with("--") && word.find("clean") != std::string::npos)
      spellings.push_back({Reader::CMakeLists, {"--build", "build", word}});
  (void)fs::remove_all(proj + "/build");
  if (!configure("Unix Makefiles")) GTEST_SKIP() << "cmake cannot generate Unix Makefiles here";
  std::vector<std::string> makefiles = {"build/Makefile", "build/s/Makefile", "build/CMakeFiles/Makefile2",
                                        "build/CMakeFiles/hello.dir/build.make"};
  for (const auto& f : makefiles) {
    auto text = fs::read_file(proj + "/" + f);
    ASSERT_TRUE(text.ok()) << f;
    for (const auto& name : clean_rules(*text)) {
      spellings.push_back({Reader::Makefile, {name}});
      spellings.push_back({Reader::CMakeLists, {"--build", "build", "--target", name}});
    }
  }
  // What the tools here offer, at the least.
  ASSERT_GE(spellings.size(), 8u);
  for (const auto& [reader, args] : spellings)
    EXPECT_TRUE(project::cleans_build_dir(reader, args, std::vector<bool>(args.size())))
        << str::join(args, " ") << " is a clean the table does not hold";

  struct Words {
    Reader reader;
    std::vector<std::string> args;
    std::vector<bool> unknown;
    bool cleans;
  };
  const std::vector<Words> words = {
      {Reader::CMakeLists, {"--build", "build", "--target", "all", "-j4"}, {}, false},
      {Reader::CMakeLists, {"--build", "build", "--target", "hello"}, {}, false},
      {Reader::Ninja, {"-C", "build", "hello", "-t", "targets"}, {}, false},
      {Reader::Makefile, {"-C", "build", "install", "cleanup", "preclean.o"}, {}, false},
      {Reader::CMakeLists, {"--build", "build", "--target", "x"}, {false, false, false, true}, true},
      {Reader::Makefile, {"-C", "build", "x"}, {false, false, true}, true},
  };
  for (const auto& w : words)
    EXPECT_EQ(project::cleans_build_dir(w.reader, w.args, w.unknown), w.cleans) << str::join(w.args, " ");
}

}  // namespace clean_after_configure
}  // namespace
}  // namespace ruvak::tools
