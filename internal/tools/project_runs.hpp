// What a program runs out of the files of the project it is started in: a
// makefile's recipes, a package's scripts, the modules an interpreter
// imports from the directory it searches first. The safety floor judges what
// is read here; whatever cannot be read with certainty is reported unread,
// and the floor refuses it. Internal to the tools package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  ProjectCode,     // build and task tools running project code the floor does not read (build_tools())
};

struct Runner {
  std::string_view name;  // the program (an interpreter's name may carry a version after it)
  Reader reader;
};

// Every program whose behaviour a project file decides, with its reader.
const std::vector<Runner>& runners();
// The row of a program ("python3.12" finds python3), or nullptr.
const Runner* runner(std::string_view program);

// How the floor takes a run of a build or task tool whose project files
// name code or commands it runs (a build.gradle task, a pom's plugins, a
// Rakefile, a build.rs).
enum class BuildVerdict : unsigned char {
  RefusedWithFiles,  // unread where one of its project files is found (here or in a directory above)
  RefusedAlways,     // unread whatever the directory holds: it also runs a file it is given
  Cargo,             // build scripts, proc macros and dependencies unread; a plain package compiles only
  Go,                // compiles only; the commands of go generate are read as shell lines
  Pip,               // installing a project of the disk unread; a named package from the index is no project code
};

struct BuildTool {
  std::string_view tool;
  std::vector<std::string_view> programs;      // the tool's own names
  std::vector<std::string_view> wrappers;      // scripts of the project starting it (./gradlew, ./mvnw): always unread
  std::vector<std::string_view> files;         // its project files: "name", "dir/", "*.ext", "dir/*.ext"
  std::vector<std::string_view> file_options;  // options naming the project file (or its directory)
  std::vector<std::string_view> dir_options;   // options naming the directory it works in
  std::vector<std::string_view> runs_nothing;  // first words with which the tool runs nothing of the project
  std::vector<std::string_view> unread_options;  // words making it run code given on its line or a program: unread
  BuildVerdict verdict;
};

// The build and task tools whose project files run code the floor does
// not read, one row a tool.
const std::vector<BuildTool>& build_tools();
// The row of a program or of one of its wrappers ("pip3.12" finds pip), or nullptr.
const BuildTool* build_tool(std::string_view program);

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
  // Names rules may make whose targets are told only when running (make's
  // patterns, % any part), or whose recipes are not read as theirs (a name
  // without %): a file of such a name that a text runs may be written by
  // them first.
  std::vector<std::string> made_patterns;
  // The recipe lines of each file an explicit rule makes (its absolute
  // path): a text running that file while it is missing runs it after them.
  std::map<std::string, std::string, std::less<>> made_by;
  // Not empty: why the run is refused where its texts are not, for what
  // they do not show (cmake writing where a path climbs with ".." out of
  // the project, or through a link its configure makes).
  std::string refused;
  // The text each file (its absolute path) is left with by the rules of
  // untold targets that may make it, where every one of them copies a source
  // that is there: a file read by a text is what they leave.
  std::map<std::string, std::string, std::less<>> left_by_rules;
};

// A word of make's recipes (and of package scripts) standing for a value the
// floor cannot know before running: a command word holding it is refused.
inline constexpr std::string_view kUntoldValue = "${__make_untold_value}";

// What make's own rules and the shell it runs recipes with take from a
// variable: the compilers and tools its built-in rules run ($(CC),
// $(COMPILE.c) ...), their words ($(CFLAGS) ...), the shell itself. A value
// given by make's command line, the environment or a makefile is taken only
// as its row allows.
enum class MakeVariable : unsigned char {
  Program,  // a program of the system's directories (a compiler launcher then one), then harmless words
  Words,    // flags, libraries, options: words that start no command and load no program
  Shell,    // the shell recipes run with (SHELL): sh, bash or dash of the system's directories
  Startup,  // read by the recipes' shell when it starts (BASH_ENV, ENV): any value refused
  Own,      // make's own values (MAKE_VERSION, SUFFIXES, .FEATURES), no program
};
struct MakeVariableRow {
  std::string_view name;
  MakeVariable kind;
};
// Every variable of make's default database and of its built-in rules' recipes.
const std::vector<MakeVariableRow>& make_variables();
// Why `value` given to make's variable `name` is not taken ("" when it is,
// or when the variable has no row).
std::string make_variable_unsafe(std::string_view name, std::string_view value);
// A program named by its plain name (or full path) in the system's own
// program directories.
bool system_program(std::string_view word);

// Variables the line puts in a program's environment (NAME=VALUE before it,
// export NAME=VALUE): the value, nullopt when known only when running.
using LineEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// make (or gmake) started in `dir` with these arguments; `unknown[i]` is true
// for an argument known only when running. `environment`: what the line
// sets in make's environment, besides the floor's own.
Reading read_make(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir,
                  const LineEnvironment& environment = {});

// npm, npx, yarn or pnpm started in `dir`: every script of the package it
// works on (any subcommand may run some of them, or pre and post scripts).
// `programs_linked_first`: a command before it on the line installs or
// rebuilds, linking the programs of any package of node_modules (or one
// package.json names by a path) into node_modules/.bin.
Reading read_package_scripts(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                             const std::string& dir, bool programs_linked_first = false);
// True when the package manager's words may install, rebuild or link
// packages, putting their programs in node_modules/.bin.
bool package_manager_links_programs(const std::vector<std::string>& args);
// True when the package manager's words rewrite the package's package.json
// (npm pkg set, delete, fix).
bool package_manager_writes_manifest(const std::vector<std::string>& args);
// npm's options the package reading judges (whole or abbreviated as npm
// expands them), and npm's own options whose names begin one of them.
std::vector<std::string_view> npm_judged_options();
std::vector<std::string_view> npm_shorter_options();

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
// Node's test runner started in `dir` with no file named: the test files it
// finds (test directories, names like *.test.js, test-*.js), with what
// they require.
Reading read_node_tests(const std::string& dir);

enum class ScriptLanguage : unsigned char { Perl, Ruby };

// Perl or Ruby: the project files `text` loads, searched in `roots` (perl's
// -I, PERL5LIB, use lib; ruby's -I, RUBYLIB), after the `preloads` (-M,
// -r), followed through their own loads: a module by its name, a file by
// a path from `cwd` (require "./x", do, load), ruby's require_relative
// from `file_dir` (the program's own directory). A load named only when
// running is unread.
Reading read_script_modules(ScriptLanguage lang, std::string_view text, const std::vector<std::string>& roots,
                            const std::vector<std::string>& preloads, const std::string& cwd,
                            const std::string& file_dir);

// cmake (ccmake, cmake-gui) started in `dir` with these arguments: for a
// configure run, what CMakeLists.txt of the source directory and the files
// it brings in do while cmake reads them (the commands they run, the files
// they change), as shell lines. cmake --build reads that configure (the
// build runs it again first) and what the build then runs: the commands of
// add_custom_command and add_custom_target, and the tests when it builds
// the test target; a build of the install or package targets is unread.
// With `then_builds` (the line builds or tests the project after
// configuring it), a configure's reading holds the build's commands and
// the tests too; with `then_cleans` (the line cleans a build directory
// after configuring), the files that clean removes as well. Other runs
// (-E, -P ...) read nothing here.
Reading read_cmake(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir,
                   bool then_builds = false, bool then_cleans = false);

// How a build tool's words ask it to clean a build directory cmake made.
enum class CleanBy : unsigned char {
  Target,  // a target built (make's and ninja's operands, cmake --build --target, -t, or after --)
  Option,  // an option of the build (cmake --build --clean-first)
  Tool,    // ninja's tool (-t NAME, -tNAME)
};
struct CleanSpelling {
  Reader reader;          // Makefile (make), Ninja, CMakeLists (cmake --build)
  std::string_view word;  // "*" standing for any part
  CleanBy by;
};
// Every way make, ninja and cmake --build are asked to clean a build
// directory of cmake's, one row a spelling.
const std::vector<CleanSpelling>& clean_spellings();
// True when the build tool of `reader` given these arguments may clean:
// one of them is a spelling of the table, or known only when it runs.
bool cleans_build_dir(Reader reader, const std::vector<std::string>& args, const std::vector<bool>& unknown);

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

// A build tool (the program by its name, which may be a wrapper) started
// in `dir` with these arguments: unread where it may run project code the
// floor does not read; go generate's commands as shell lines.
Reading read_build_tool(const BuildTool& tool, std::string_view program, const std::vector<std::string>& args,
                        const std::vector<bool>& unknown, const std::string& dir);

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
// Where a subcommand of cmake's file() takes a relative path it changes
// from, as cmake does it (a destination, an output, the files it writes,
// removes or moves): a path climbing with ".." out of the project from
// there is refused.
enum class CMakeFileBase : unsigned char {
  Reads,    // changes no file: reads one, computes a path, or sends one away
  Source,   // the current source directory (file(WRITE), REMOVE, RENAME ...)
  Binary,   // the current binary directory (COPY's destination, GENERATE's output ...)
  Running,  // the directory cmake runs in (DOWNLOAD, CHMOD, ARCHIVE_CREATE ...)
};
// nullopt for a subcommand the reader does not know: a file calling it is
// unread.
std::optional<CMakeFileBase> cmake_file_base(std::string_view subcommand);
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
