// What a program runs out of the files of the project it is started in: a
// makefile's recipes, a package's scripts, the modules an interpreter
// imports from the directory it searches first. The safety floor judges what
// is read here; whatever cannot be read with certainty is reported unread,
// and the floor refuses it. Internal to the tools package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::tools::project {

// How a program's project files are read.
enum class Reader : unsigned char {
  Makefile,        // make: the recipes of the makefiles it reads
  PackageScripts,  // npm, yarn, pnpm: the scripts of package.json
  PythonModules,   // python: modules found in the directory first on its path
  NodeModules,     // node: relative modules and those of node_modules
  PythonTests,     // pytest, python -m pytest / unittest: the test files and conftest.py it collects
  CMakeLists,      // cmake's configure step: CMakeLists.txt and the CMake files it brings in
  Ninja,           // ninja: only a build directory of cmake's is read (its configure, run again first)
  CTest,           // ctest: the tests of a build directory cmake made
  CPack,           // cpack: the install scripts and package generators of a build directory (unread)
};

struct Runner {
  std::string_view name;  // the program (an interpreter's name may carry a version after it)
  Reader reader;
};

// Every program whose behaviour a project file decides, with its reader.
const std::vector<Runner>& runners();
// The row of a program ("python3.12" finds python3), or nullptr.
const Runner* runner(std::string_view program);

struct Text {
  enum Kind : unsigned char { ShellLine, ProgramText };
  Kind kind = ShellLine;
  std::string text;
  std::string dir;     // ShellLine: the directory it runs in
  std::string origin;  // the file it comes from
};

struct Reading {
  std::vector<Text> texts;
  std::string unread;  // not empty: why what runs cannot be told
  // Programs the build compiles (absolute paths) that its texts run: one
  // not there yet is what the build makes, not a file of unknown kind.
  std::vector<std::string> built_programs;
};

// A word of make's recipes (and of package scripts) standing for a value the
// floor cannot know before running: a command word holding it is refused.
inline constexpr std::string_view kUntoldValue = "${__make_untold_value}";

// make (or gmake) started in `dir` with these arguments; `unknown[i]` is true
// for an argument known only when running.
Reading read_make(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir);

// npm, npx, yarn or pnpm started in `dir`: every script of the package it
// works on (any subcommand may run some of them, or pre and post scripts).
Reading read_package_scripts(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                             const std::string& dir);

// Python: the project modules `text` imports from `search_dir` (the first
// directory of its module path), followed through their own imports. With
// `module` set (python -m NAME), that module is run: its package's
// __init__.py, then NAME.py or its __main__.py.
Reading read_python_imports(std::string_view text, const std::string& search_dir);
// Why a Python program text cannot be read as its bytes ("" when it can):
// a source encoding that spells it otherwise.
std::string python_text_unread(std::string_view text);
Reading read_python_module(std::string_view module, const std::string& search_dir);

// A Python test runner (pytest, or unittest when `unittest`) started in
// `dir` with these arguments: the test files, conftest.py and package files
// it collects under the directory, with the project modules they import.
Reading read_python_tests(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                          const std::string& dir, bool unittest);

// Node: the modules `text` requires or imports, found from `from_dir`
// (relative paths, and packages of node_modules up the tree).
Reading read_node_imports(std::string_view text, const std::string& from_dir);

// cmake (ccmake, cmake-gui) started in `dir` with these arguments: for a
// configure run, what CMakeLists.txt of the source directory and the files
// it brings in do while cmake reads them (the commands they run, the files
// they change), as shell lines. cmake --build reads that configure (the
// build runs it again first) and what the build then runs: the commands of
// add_custom_command and add_custom_target, and the tests when it builds
// the test target; a build of the install or package targets is unread.
// With `then_builds` (the line builds or tests the project after
// configuring it), a configure's reading holds the build's commands and
// the tests too. Other runs (-E, -P ...) read nothing here.
Reading read_cmake(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir,
                   bool then_builds = false);

// ctest started in `dir` with these arguments: the tests of the build
// directory's CTestTestfile.cmake (and of its subdirectories), each as a
// line run in its working directory. Dashboards, scripts and
// --build-and-test are unread.
Reading read_ctest(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir);

// cpack: unread (it runs the install scripts and the package generators).
Reading read_cpack(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir);

// ninja started in `dir` with these arguments. Its build file's commands
// are not read: a build directory cmake made is read as cmake --build reads
// it (the configure it runs again first, the custom commands of the
// targets); any other build file is unread.
Reading read_ninja(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir);

// make started in `dir` with these arguments, where the makefile it reads
// is one cmake generated in its build directory: read as cmake --build
// reads that directory (nullopt for any other makefile, which read_make
// reads). Its variables and options other than the parallel ones are
// unread.
std::optional<Reading> read_make_of_cmake(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                                          const std::string& dir);

// How the CMake reader takes a command of a CMake file.
enum class CMakeKind : unsigned char {
  Unknown,       // not in the table: a file calling it is unread
  Harmless,      // declares targets, properties, tests; sets variables
  Runs,          // runs a program while cmake reads the file
  RunsAtBuild,   // a command the build (or ctest) runs: add_custom_command, add_custom_target, add_test
  ChangesFiles,  // writes, removes or moves files while cmake reads the file
  BringsCode,    // reads more CMake code (include, add_subdirectory, find_package ...)
  ControlFlow,   // if, foreach, while, function, macro and their ends
  Unread,        // runs what the floor cannot tell (cmake_language, FetchContent ...)
};
CMakeKind cmake_command_kind(std::string_view name);
// The names of the commands a CMake text calls, in lower case ("" and the
// reason in `why` where the text cannot be read).
std::vector<std::string> cmake_commands_called(std::string_view text, std::string* why);

// The variables (and, with `environment`, the environment names) that
// choose the programs a configure's compiles run and what they are given.
enum class Setting : unsigned char {
  Flags,      // compiler or linker flags: each word known harmless
  Libraries,  // libraries to link: plain names or harmless flags
  Program,    // a program of the system's own directories, then harmless flags
  Rule,       // a command template: cmake's placeholders, harmless flags, plain words
  BuildOnly,  // used by the build, not by the configure (launchers, linters)
};
std::optional<Setting> cmake_setting(std::string_view name, bool environment = false);
// Why the value of a setting is not taken as harmless ("" when it is, or
// when `name` is no setting).
std::string cmake_setting_unsafe(std::string_view name, std::string_view value, bool environment = false);
bool harmless_compiler_flag(std::string_view word);
// True for a property of targets, directories or the whole build that the
// reading of a build takes: a program the build starts around its steps (a
// launcher, a linter), a directory it writes to, files clean removes.
bool cmake_build_property_read(std::string_view name);

}  // namespace ruvak::tools::project
