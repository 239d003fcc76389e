// cmake's configure step: what CMakeLists.txt and the CMake files it brings
// in do while cmake reads them, turned into shell lines the floor judges.
//
// The reader does not evaluate conditions: every branch of an if, every body
// of a loop and of a function is read as if it runs. A variable has a value
// the reader knows only where cmake itself sets it (the source and binary
// directories, its own programs), where the command line gives it (-D), or
// where set() gives it in straight-line code before the use; any other value
// is "untold" and reaches the lines as kUntoldValue. What the reader cannot
// follow (a command it does not know, code built when running, a file it
// cannot read) makes the whole reading unread.
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include <re2/re2.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/tools/project_runs.hpp"

namespace ruvak::tools::project {

namespace {

constexpr size_t kMaxCMakeFiles = 400;  // distinct files of one reading
constexpr size_t kMaxCMakeBytes = 1 << 20;
constexpr size_t kMaxCMakeCalls = 100000;  // commands read in one reading
constexpr size_t kMaxCallDepth = 32;
constexpr size_t kMaxLoopItems = 256;  // items a foreach is read once each for
constexpr int kMaxWalkDepth = 24;
constexpr size_t kMaxProjectFiles = 200000;  // files a search for package files looks at

// Inside the reader's values: a part it does not know, a path somewhere
// below the directory written before it (a glob's match), and an escaped
// ";" that does not separate list items.
constexpr char kUntold = '\x02';
constexpr char kInside = '\x01';
constexpr char kSemi = '\x03';
// Around the target a build command names by $<TARGET_FILE:name>; in
// place of any other generator expression (a value the build evaluates:
// untold, but one word, as it never holds the command's keywords).
constexpr char kTarget = '\x07', kTargetEnd = '\x08', kLater = '\x0e';

enum class Sets : unsigned char {
  None,   // sets no variable
  Named,  // sets the variables its arguments name
  Any,    // may set variables its arguments do not name (prefixes, modules)
};

struct CMakeCommand {
  std::string_view name;
  CMakeKind kind;
  Sets sets = Sets::None;
};

using K = CMakeKind;

// Every command the reader takes; a file calling any other (but one of its
// own functions and macros) is unread.
constexpr CMakeCommand kCMakeCommands[] = {
    // Control flow: read as if every branch and body runs.
    {"if", K::ControlFlow},
    {"elseif", K::ControlFlow},
    {"else", K::ControlFlow},
    {"endif", K::ControlFlow},
    {"foreach", K::ControlFlow},
    {"endforeach", K::ControlFlow},
    {"while", K::ControlFlow},
    {"endwhile", K::ControlFlow},
    {"function", K::ControlFlow},
    {"endfunction", K::ControlFlow},
    {"macro", K::ControlFlow},
    {"endmacro", K::ControlFlow},
    {"block", K::ControlFlow},
    {"endblock", K::ControlFlow},
    {"return", K::ControlFlow},
    {"break", K::ControlFlow},
    {"continue", K::ControlFlow},
    // Declarations: targets, properties, tests, options of the build.
    {"cmake_minimum_required", K::Harmless},
    {"cmake_policy", K::Harmless},
    {"project", K::Harmless},
    {"enable_language", K::Harmless},
    {"message", K::Harmless},
    {"add_library", K::Harmless},
    {"add_executable", K::Harmless},
    {"add_dependencies", K::Harmless},
    {"enable_testing", K::Harmless},
    {"add_compile_options", K::Harmless},
    {"add_compile_definitions", K::Harmless},
    {"add_definitions", K::Harmless},
    {"remove_definitions", K::Harmless},
    {"add_link_options", K::Harmless},
    {"include_directories", K::Harmless},
    {"link_directories", K::Harmless},
    {"link_libraries", K::Harmless},
    {"target_link_libraries", K::Harmless},
    {"target_include_directories", K::Harmless},
    {"target_compile_definitions", K::Harmless},
    {"target_compile_options", K::Harmless},
    {"target_compile_features", K::Harmless},
    {"target_link_options", K::Harmless},
    {"target_link_directories", K::Harmless},
    {"target_sources", K::Harmless},
    {"target_precompile_headers", K::Harmless},
    {"set_property", K::Harmless},
    {"set_target_properties", K::Harmless},
    {"set_source_files_properties", K::Harmless},
    {"set_tests_properties", K::Harmless},
    {"set_directory_properties", K::Harmless},
    {"define_property", K::Harmless},
    {"mark_as_advanced", K::Harmless},
    {"source_group", K::Harmless},
    {"install", K::Harmless},  // runs when installing
    {"include_guard", K::Harmless},
    {"gtest_discover_tests", K::Harmless},
    {"gtest_add_tests", K::Harmless},
    // Variables.
    {"set", K::Harmless, Sets::Named},
    {"unset", K::Harmless, Sets::Named},
    {"option", K::Harmless, Sets::Named},
    {"string", K::Harmless, Sets::Named},
    {"list", K::Harmless, Sets::Named},
    {"math", K::Harmless, Sets::Named},
    {"separate_arguments", K::Harmless, Sets::Named},
    {"cmake_path", K::Harmless, Sets::Named},
    {"get_filename_component", K::Harmless, Sets::Named},
    {"get_property", K::Harmless, Sets::Named},
    {"get_target_property", K::Harmless, Sets::Named},
    {"get_directory_property", K::Harmless, Sets::Named},
    {"get_source_file_property", K::Harmless, Sets::Named},
    {"get_test_property", K::Harmless, Sets::Named},
    {"get_cmake_property", K::Harmless, Sets::Named},
    {"find_program", K::Harmless, Sets::Named},
    {"find_library", K::Harmless, Sets::Named},
    {"find_path", K::Harmless, Sets::Named},
    {"find_file", K::Harmless, Sets::Named},
    {"site_name", K::Harmless, Sets::Named},
    {"cmake_host_system_information", K::Harmless, Sets::Named},
    {"aux_source_directory", K::Harmless, Sets::Named},
    {"cmake_dependent_option", K::Harmless, Sets::Named},
    {"cmake_parse_arguments", K::Harmless, Sets::Any},
    {"pkg_check_modules", K::Harmless, Sets::Any},
    {"pkg_search_module", K::Harmless, Sets::Any},
    // Checks that compile a small program (and do not run it).
    {"check_linker_flag", K::Harmless, Sets::Named},
    {"check_compiler_flag", K::Harmless, Sets::Named},
    {"check_c_compiler_flag", K::Harmless, Sets::Named},
    {"check_cxx_compiler_flag", K::Harmless, Sets::Named},
    {"check_include_file", K::Harmless, Sets::Named},
    {"check_include_files", K::Harmless, Sets::Named},
    {"check_include_file_cxx", K::Harmless, Sets::Named},
    {"check_symbol_exists", K::Harmless, Sets::Named},
    {"check_cxx_symbol_exists", K::Harmless, Sets::Named},
    {"check_function_exists", K::Harmless, Sets::Named},
    {"check_library_exists", K::Harmless, Sets::Named},
    {"check_type_size", K::Harmless, Sets::Named},
    {"check_struct_has_member", K::Harmless, Sets::Named},
    {"check_source_compiles", K::Harmless, Sets::Named},
    {"check_c_source_compiles", K::Harmless, Sets::Named},
    {"check_cxx_source_compiles", K::Harmless, Sets::Named},
    {"check_ipo_supported", K::Harmless, Sets::Named},
    // Commands the build runs (and ctest): read with the build.
    {"add_custom_command", K::RunsAtBuild},
    {"add_custom_target", K::RunsAtBuild},
    {"add_test", K::RunsAtBuild},
    // Running programs.
    {"execute_process", K::Runs, Sets::Named},
    {"exec_program", K::Runs, Sets::Named},
    {"check_source_runs", K::Runs, Sets::Named},  // a program compiled from the text given
    {"check_c_source_runs", K::Runs, Sets::Named},
    {"check_cxx_source_runs", K::Runs, Sets::Named},
    // Changing files.
    {"file", K::ChangesFiles, Sets::Named},
    {"configure_file", K::ChangesFiles},
    {"make_directory", K::ChangesFiles},
    {"write_file", K::ChangesFiles},
    {"export", K::ChangesFiles},
    {"write_basic_package_version_file", K::ChangesFiles},
    {"configure_package_config_file", K::ChangesFiles},
    // More CMake code.
    {"include", K::BringsCode, Sets::Named},
    {"add_subdirectory", K::BringsCode},
    {"subdirs", K::BringsCode},
    {"find_package", K::BringsCode, Sets::Named},
    // Code the reader cannot follow: built when running, downloaded,
    // compiled and loaded, or run when a variable is touched.
    {"cmake_language", K::Unread},
    {"variable_watch", K::Unread},
    {"load_command", K::Unread},
    {"load_cache", K::Unread},
    {"try_compile", K::Unread},
    {"try_run", K::Unread},
    {"fetchcontent_declare", K::Unread},
    {"fetchcontent_makeavailable", K::Unread},
    {"fetchcontent_populate", K::Unread},
    {"fetchcontent_getproperties", K::Unread},
    {"externalproject_add", K::Unread},
};

const CMakeCommand* cmake_command(std::string_view name) {
  for (const auto& c : kCMakeCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// ---- The CMake language's text ----

struct Arg {
  enum Kind : unsigned char { Unquoted, Quoted, Bracket };
  std::string text;
  Kind kind = Unquoted;
};

struct Call {
  std::string name;  // lower case
  std::vector<Arg> args;
  int line = 0;
};

// `s[i]` is "[": true with the count of "=" when a bracket opens there.
bool bracket_opens(std::string_view s, size_t i, size_t* eqs) {
  size_t j = i + 1;
  while (j < s.size() && s[j] == '=') j++;
  if (j >= s.size() || s[j] != '[') return false;
  *eqs = j - i - 1;
  return true;
}

std::optional<std::vector<Call>> parse_cmake(std::string_view s, std::string* why) {
  std::vector<Call> out;
  size_t i = 0;
  int line = 1;
  auto lines_in = [&](size_t from, size_t to) {
    line += static_cast<int>(std::count(s.begin() + from, s.begin() + to, '\n'));
  };
  // A bracket's text from just after its opening; npos when it does not close.
  auto bracket_end = [&](size_t from, size_t eqs) { return s.find("]" + std::string(eqs, '=') + "]", from); };
  auto skip_comment = [&]() -> bool {  // at "#"
    size_t eqs = 0;
    if (i + 1 < s.size() && s[i + 1] == '[' && bracket_opens(s, i + 1, &eqs)) {
      const size_t end = bracket_end(i + eqs + 3, eqs);
      if (end == std::string_view::npos) return false;
      lines_in(i, end);
      i = end + eqs + 2;
      return true;
    }
    while (i < s.size() && s[i] != '\n') i++;
    return true;
  };
  auto fail = [&](std::string_view what) {
    *why = std::string(what) + " at line " + std::to_string(line);
    return std::nullopt;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      line++;
      i++;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (c == '#') {
      if (!skip_comment()) return fail("an unterminated comment");
      continue;
    }
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) return fail("text that is not a command");
    const size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) i++;
    Call call;
    call.name = str::ascii_lower(s.substr(start, i - start));
    call.line = line;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i >= s.size() || s[i] != '(') return fail("a command without its arguments");
    i++;
    int depth = 0;
    for (;;) {
      if (i >= s.size()) return fail("an unterminated command");
      const char d = s[i];
      if (d == '\n') {
        line++;
        i++;
        continue;
      }
      if (d == ' ' || d == '\t' || d == '\r') {
        i++;
        continue;
      }
      if (d == '#') {
        if (!skip_comment()) return fail("an unterminated comment");
        continue;
      }
      if (d == '(' || d == ')') {
        i++;
        if (d == ')' && depth == 0) break;
        depth += d == '(' ? 1 : -1;
        call.args.push_back({std::string(1, d), Arg::Unquoted});
        continue;
      }
      size_t eqs = 0;
      if (d == '[' && bracket_opens(s, i, &eqs)) {
        size_t from = i + eqs + 2;
        if (from < s.size() && s[from] == '\r') from++;
        if (from < s.size() && s[from] == '\n') from++;
        const size_t end = bracket_end(from, eqs);
        if (end == std::string_view::npos) return fail("an unterminated bracket argument");
        call.args.push_back({std::string(s.substr(from, end - from)), Arg::Bracket});
        lines_in(i, end);
        i = end + eqs + 2;
        continue;
      }
      std::string t;
      if (d == '"') {
        i++;
        for (;;) {
          if (i >= s.size()) return fail("an unterminated quoted argument");
          if (s[i] == '\\' && i + 1 < s.size()) {
            if (s[i + 1] == '\n') {
              line++;
            } else {
              t += s.substr(i, 2);
            }
            i += 2;
            continue;
          }
          if (s[i] == '"') break;
          if (s[i] == '\n') line++;
          t += s[i++];
        }
        i++;
        call.args.push_back({std::move(t), Arg::Quoted});
        continue;
      }
      while (i < s.size()) {
        const char e = s[i];
        if (e == ' ' || e == '\t' || e == '\r' || e == '\n' || e == '(' || e == ')' || e == '#') break;
        if (e == '\\' && i + 1 < s.size()) {
          t += s.substr(i, 2);
          i += 2;
          continue;
        }
        if (e == '"') {  // a quoted part inside an unquoted argument keeps its quotes
          const size_t close = s.find('"', i + 1);
          if (close == std::string_view::npos) return fail("an unterminated quoted argument");
          lines_in(i, close);
          t += s.substr(i, close + 1 - i);
          i = close + 1;
          continue;
        }
        t += e;
        i++;
      }
      call.args.push_back({std::move(t), Arg::Unquoted});
    }
    out.push_back(std::move(call));
  }
  return out;
}

// ---- Values ----

struct Val {
  std::string s;
  bool loose = false;  // an unquoted argument holding an untold part: any number of arguments
};

bool told(std::string_view v) {
  return v.find(kUntold) == std::string_view::npos && v.find(kInside) == std::string_view::npos;
}

// "a/<inside>/<inside>" is "a/<inside>": a path below a path below a is below a.
std::string collapse_inside(std::string v) {
  const std::string twice = std::string(1, kInside) + "/" + std::string(1, kInside);
  for (size_t at; (at = v.find(twice)) != std::string::npos;) v.erase(at, 2);
  return v;
}

// Some path below `dir`.
std::string below_dir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return collapse_inside(dir + "/" + std::string(1, kInside));
}

// A word of flags or names that brings files of the project into a
// compiled check: a path, a header or a directory to search, a plugin, a
// response file.
bool brings_files(std::string_view value) {
  if (!told(value)) return true;
  for (const auto& item : str::split(value, ";"))
    for (const auto& w : str::fields(item)) {
      for (std::string_view p : {"-L", "-I", "-B", "-include", "-imacros", "-iquote", "-isystem", "-idirafter",
                                 "-specs", "--specs", "-fplugin", "-load", "@"})
        if (w.starts_with(p)) return true;
      if (w.find('/') != std::string::npos) return true;
      if (!w.starts_with("-") && w.find('.') != std::string::npos) return true;
    }
  return false;
}

constexpr std::string_view kPermissionWords[] = {"OWNER_READ",    "OWNER_WRITE",   "OWNER_EXECUTE", "GROUP_READ",
                                                 "GROUP_WRITE",   "GROUP_EXECUTE", "WORLD_READ",    "WORLD_WRITE",
                                                 "WORLD_EXECUTE", "SETUID",        "SETGID"};
constexpr int kPermissionBits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01, 04000, 02000};

int permission_bit(std::string_view w) {
  for (size_t i = 0; i < std::size(kPermissionWords); i++)
    if (kPermissionWords[i] == w) return kPermissionBits[i];
  return 0;
}

// A program compiled from `code` and run by a check: refused where it may
// change files, run programs, or bring in code the reader does not see.
std::string compiled_code_unread(std::string_view code) {
  static const RE2 harmful(
      R"(\b(system|popen|exec[lv]p?e?|execve|execvpe|fexecve|fork|vfork|clone|posix_spawnp?|unlink|unlinkat|remove|)"
      R"(rename|renameat2?|rmdir|chmod|fchmod|fchmodat|chown|lchown|fchown|fchownat|fopen|freopen|fdopen|open|)"
      R"(openat|open64|creat|truncate|ftruncate|symlink|symlinkat|link|linkat|mkdir|mkdirat|mknod|syscall|dlopen|)"
      R"(dlsym|ptrace|kill|utime|utimes|futimens|utimensat|setxattr|nftw|filesystem|ofstream|fstream|FILE|)"
      R"(__builtin_\w+)\b|##|#\s*include\s*")");
  // Assembler text other than a directive (".symver ..."), which may make
  // a system call of its own.
  static const RE2 assembly(R"(\b(__asm__|__asm|asm)\b(\s*(volatile|__volatile__))?\s*(\(\s*"[^.]|[^(\s]))");
  if (RE2::PartialMatch(code, harmful) || RE2::PartialMatch(code, assembly))
    return "a CMake check compiling and running a program that may change files or run commands";
  static const RE2 includes(R"(#\s*include\s*<([^>]*)>)");
  re2::StringPiece in(code.data(), code.size());
  std::string header;
  while (RE2::FindAndConsume(&in, includes, &header))
    if (header.find("..") != std::string::npos || header.starts_with("/"))
      return "a CMake check compiling and running a program with a header of the project";
  return "";
}

// A path in a line of the reading, written as a shell word only when the
// directory the line runs in is known (render): relative to it where it is
// inside it.
constexpr char kPathStart = '\x05', kPathEnd = '\x06';
std::string mark(const std::string& p) { return kPathStart + p + kPathEnd; }

// ---- Settings that choose what the configure runs ----
//
// project(), enable_language() and every compiled check run the compiler
// with these: a setting's value is taken only where each word of it is
// known harmless, whoever sets it (the files, -C, -D, the build
// directory's cache, the environment).

bool glob_match(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    for (size_t k = 0; k <= s.size(); k++)
      if (glob_match(pat.substr(1), s.substr(k))) return true;
    return false;
  }
  return !s.empty() && pat[0] == s[0] && glob_match(pat.substr(1), s.substr(1));
}

struct SettingRow {
  std::string_view pattern;  // a variable name, "*" standing for any part
  Setting kind;
};

// First match wins.
constexpr SettingRow kSettings[] = {
    // Used when the build runs, not by the configure's compiles.
    {"CMAKE_*_COMPILER_LAUNCHER", Setting::BuildOnly},
    {"CMAKE_*_LINKER_LAUNCHER", Setting::BuildOnly},
    {"CMAKE_*_CLANG_TIDY", Setting::BuildOnly},
    {"CMAKE_*_CPPLINT", Setting::BuildOnly},
    {"CMAKE_*_CPPCHECK", Setting::BuildOnly},
    {"CMAKE_*_INCLUDE_WHAT_YOU_USE", Setting::BuildOnly},
    {"CMAKE_LINK_WHAT_YOU_USE_CHECK", Setting::BuildOnly},
    {"CMAKE_TEST_LAUNCHER", Setting::BuildOnly},
    {"CMAKE_*_COMPILER_ARG1", Setting::Flags},
    {"CMAKE_*FLAGS*", Setting::Flags},
    {"CMAKE_REQUIRED_DEFINITIONS", Setting::Flags},
    {"CMAKE_REQUIRED_LINK_OPTIONS", Setting::Flags},
    {"CMAKE_*_LINK_OPTIONS", Setting::Flags},
    {"CMAKE_*_COMPILE_OPTIONS_*", Setting::Flags},
    {"CMAKE_REQUIRED_LIBRARIES", Setting::Libraries},
    {"CMAKE_*_STANDARD_LIBRARIES", Setting::Libraries},
    {"CMAKE_*_COMPILER", Setting::Program},
    {"CMAKE_*_COMPILER_AR", Setting::Program},
    {"CMAKE_*_COMPILER_RANLIB", Setting::Program},
    {"CMAKE_*_COMPILER_EXTERNAL_TOOLCHAIN", Setting::Program},
    {"CMAKE_LINKER", Setting::Program},
    {"CMAKE_*_LINKER", Setting::Program},
    {"CMAKE_AR", Setting::Program},
    {"CMAKE_RANLIB", Setting::Program},
    {"CMAKE_NM", Setting::Program},
    {"CMAKE_OBJDUMP", Setting::Program},
    {"CMAKE_OBJCOPY", Setting::Program},
    {"CMAKE_READELF", Setting::Program},
    {"CMAKE_STRIP", Setting::Program},
    {"CMAKE_ADDR2LINE", Setting::Program},
    {"CMAKE_DLLTOOL", Setting::Program},
    {"CMAKE_MT", Setting::Program},
    {"CMAKE_MAKE_PROGRAM", Setting::Program},
    {"CMAKE_CROSSCOMPILING_EMULATOR", Setting::Program},
    {"CMAKE_*_COMPILE_OBJECT", Setting::Rule},
    {"CMAKE_*_LINK_EXECUTABLE", Setting::Rule},
    {"CMAKE_*_CREATE_*", Setting::Rule},
    {"CMAKE_*_ARCHIVE_*", Setting::Rule},
    {"CMAKE_*_COMPILE_OPTIONS", Setting::Flags},
    {"CMAKE_*_LINK_*", Setting::Rule},
};

// The environment cmake reads its compilers and their flags from.
constexpr SettingRow kSettingsEnv[] = {
    {"CC", Setting::Program},          {"CXX", Setting::Program},    {"CUDACXX", Setting::Program},
    {"CUDAHOSTCXX", Setting::Program}, {"HIPCXX", Setting::Program}, {"FC", Setting::Program},
    {"OBJC", Setting::Program},        {"OBJCXX", Setting::Program}, {"ASM*", Setting::Program},
    {"RC", Setting::Program},          {"ISPC", Setting::Program},   {"SWIFTC", Setting::Program},
    {"*FLAGS", Setting::Flags},
};

// Words a linker is given (-Wl,a,b / LINKER:a,b) that load nothing.
bool harmless_linker_word(std::string_view w) {
  static const re2::RE2 kWord(R"(-{0,2}[a-z][a-z0-9-]*(=[a-z0-9_.,-]+)?)");
  if (!re2::RE2::FullMatch(w, kWord)) return false;
  for (std::string_view bad : {"plugin", "script", "dynamic-linker", "wrapper", "load", "dependency-file", "map",
                               "output", "trace", "print", "library-path", "rpath-link", "sysroot", "audit"})
    if (w.find(bad) != std::string_view::npos) return false;
  return w != "-T" && w != "-o" && w != "-l" && w != "-L" && w != "-y";
}

}  // namespace

std::optional<Setting> cmake_setting(std::string_view name, bool environment) {
  if (name.find('-') != std::string_view::npos) return std::nullopt;  // the cache's own marks (NAME-ADVANCED)
  for (const auto& row : kSettings)
    if (glob_match(row.pattern, name)) return row.kind;
  if (environment)
    for (const auto& row : kSettingsEnv)
      if (glob_match(row.pattern, name)) return row.kind;
  return std::nullopt;
}

bool harmless_compiler_flag(std::string_view w) {
  if (w.empty()) return true;
  static const re2::RE2 kPlain(
      R"(-pthread|-pipe|-pedantic|-pedantic-errors|-w|-shared|-static|-static-pie|-rdynamic|-s|-ansi|-static-libgcc|)"
      R"(-static-libstdc\+\+|-no-pie|-pie|-c|-v|-O[0-3sgz]?|-Ofast|-g[a-z0-9-]*|-std=[a-z0-9+]+|-[DU][A-Za-z_].*|)"
      R"(-l[A-Za-z0-9_+.-]+|-m[a-z0-9=_.,-]+|-W[a-z][a-z0-9=+_-]*|-f[A-Za-z][A-Za-z0-9_+-]*(=[a-z0-9_.,:+-]*)?)");
  if (re2::RE2::FullMatch(w, kPlain)) {
    if (w.starts_with("-f")) {
      const std::string_view name = w.substr(2, w.find('=') == std::string_view::npos ? w.npos : w.find('=') - 2);
      if (name.starts_with("plugin") || name.starts_with("no-plugin")) return false;
      if (name == "use-ld")
        return w == "-fuse-ld=bfd" || w == "-fuse-ld=gold" || w == "-fuse-ld=lld" || w == "-fuse-ld=mold";
    }
    return true;
  }
  // Header and library directories: files there are read, not run.
  if ((w.starts_with("-I") || w.starts_with("-L")) && w.size() > 2 && w[2] != '-') return true;
  std::string_view rest;
  if (w.starts_with("-Wl,")) rest = w.substr(4);
  if (w.starts_with("LINKER:")) rest = w.substr(7);
  if (rest.empty()) return false;
  for (const auto& part : str::split(rest, ","))
    if (!harmless_linker_word(part)) return false;
  return true;
}

bool system_program(std::string_view w) {
  static constexpr std::string_view kDirs[] = {"/usr/bin",  "/bin",  "/usr/local/bin",
                                               "/usr/sbin", "/sbin", "/usr/lib/ccache"};
  if (w.empty() || !told(w)) return false;
  if (w.find('/') == std::string_view::npos) {
    static const re2::RE2 kName(R"([A-Za-z0-9_+.-]+)");
    if (!re2::RE2::FullMatch(w, kName) || w == "." || w == "..") return false;
    for (auto d : kDirs)
      if (fs::exists(std::string(d) + "/" + std::string(w))) return true;
    return false;
  }
  const std::string p = path::clean(std::string(w));
  if (p != w) return false;
  for (auto d : kDirs)
    if (path::dir(p) == d && fs::exists(p)) return true;
  return false;
}

std::string cmake_setting_unsafe(std::string_view name, std::string_view value, bool environment) {
  const auto kind = cmake_setting(name, environment);
  if (!kind || *kind == Setting::BuildOnly || value.empty()) return "";
  // A program cmake looked for and did not find: none.
  if (value == "NOTFOUND" || (value.ends_with("-NOTFOUND") && value.find_first_of(" ;/") == std::string_view::npos))
    return "";
  const std::string what = "cmake given " + std::string(name) + " the floor does not take as harmless";
  if (!told(value)) return what + " (known only when it runs)";
  std::vector<std::string> words;
  for (const auto& item : str::split(value, ";"))
    for (const auto& w : str::fields(item)) words.push_back(w);
  for (size_t k = 0; k < words.size(); k++) {
    const std::string& w = words[k];
    bool ok = false;
    switch (*kind) {
      case Setting::Flags: ok = harmless_compiler_flag(w); break;
      case Setting::Libraries:
        ok = harmless_compiler_flag(w) || re2::RE2::FullMatch(w, R"([A-Za-z][A-Za-z0-9_+.-]*(::[A-Za-z0-9_+.-]+)?)");
        break;
      case Setting::Program:
        // The program, then words for it.
        ok = k == 0 ? system_program(w) : harmless_compiler_flag(w);
        break;
      case Setting::Rule:
        // A rule starts with one of cmake's own programs; its other words
        // are cmake's placeholders, harmless flags or plain words.
        ok = re2::RE2::FullMatch(w, R"(<[A-Z_]+>)") ||
             (k > 0 && (harmless_compiler_flag(w) || re2::RE2::FullMatch(w, R"([A-Za-z]+)")));
        break;
      case Setting::BuildOnly: ok = true; break;
    }
    if (!ok) return what + " (" + w + ")";
  }
  return "";
}

namespace {

// The home directory (through links), a directory holding it, or the root:
// a build command or test working there may name its files by relative
// names.
bool home_or_above(const std::string& dir) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return true;
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(dir, ec).string();
  const std::string h = std::filesystem::weakly_canonical(home, ec).string();
  if (ec || real.empty()) return true;
  return real == "/" || real == h || h.starts_with(real + "/");
}

// The path `p` reaches once the links on disk are followed, its part known
// only when running kept after the directory before it.
std::string real_path(const std::string& p) {
  const size_t cut = p.find_first_of(std::string{kUntold, kInside});
  const std::string head = cut == std::string::npos ? p : path::dir(p.substr(0, cut + 1));
  if (!head.starts_with("/")) return p;
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(head, ec).string();
  if (ec || real.empty()) return p;
  return path::clean(real) + p.substr(head.size());
}

// Each directory a path passes as it is walked a part at a time, with
// whether a ".." takes it back out of that directory: "/a/b/../c" passes
// /a, /a/b (left by ".."), then /a/c.
template <typename Visit>
void walk_parts(std::string_view p, Visit visit) {
  std::string at;
  for (const auto& part : str::split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) continue;
      if (!visit(at, true)) return;
      at.erase(at.rfind('/'));
      continue;
    }
    at += "/" + std::string(part);
    if (!visit(at, false)) return;
  }
}

// A directory a ".." of `p` leaves that is a link on disk: cmake takes
// some such paths a part at a time (clean, file(COPY)'s destination) and
// the system from where the link leads, others by their words alone
// (configure_file), so where the file lands is not one place. "" for none.
std::string climbs_out_of_link(std::string_view p) {
  std::string found;
  walk_parts(p, [&](const std::string& dir, bool left) {
    std::error_code ec;
    if (left && std::filesystem::is_symlink(dir, ec)) found = dir;
    return found.empty();
  });
  return found;
}

// The variables naming the directories the build writes its programs and
// libraries to.
bool output_directory_variable(std::string_view name) {
  return glob_match("CMAKE_*_OUTPUT_DIRECTORY*", name) || name == "EXECUTABLE_OUTPUT_PATH" ||
         name == "LIBRARY_OUTPUT_PATH";
}

// Properties of targets, directories and the whole build that choose what
// the build (or ctest) runs, where it writes, or what clean removes.
enum class BuildProperty : unsigned char {
  StartsProgram,  // a launcher or linter run around each compile, link, custom command or test
  OutputDir,      // where the target's files are written
  Cleaned,        // files clean removes
  OutputName,     // a part of the name of the target's files, written by the build and removed by clean
};
struct BuildPropertyRow {
  std::string_view pattern;  // "*" standing for any part
  BuildProperty kind;
};
constexpr BuildPropertyRow kBuildProperties[] = {
    {"*_COMPILER_LAUNCHER", BuildProperty::StartsProgram},
    {"*_LINKER_LAUNCHER", BuildProperty::StartsProgram},
    {"RULE_LAUNCH_*", BuildProperty::StartsProgram},
    {"*_CLANG_TIDY", BuildProperty::StartsProgram},
    {"*_CPPLINT", BuildProperty::StartsProgram},
    {"*_CPPCHECK", BuildProperty::StartsProgram},
    {"*_INCLUDE_WHAT_YOU_USE", BuildProperty::StartsProgram},
    {"LINK_WHAT_YOU_USE_CHECK", BuildProperty::StartsProgram},
    {"CROSSCOMPILING_EMULATOR", BuildProperty::StartsProgram},
    {"TEST_LAUNCHER", BuildProperty::StartsProgram},
    {"*OUTPUT_DIRECTORY*", BuildProperty::OutputDir},
    {"ADDITIONAL_CLEAN_FILES", BuildProperty::Cleaned},
    {"ADDITIONAL_MAKE_CLEAN_FILES", BuildProperty::Cleaned},
    {"OUTPUT_NAME", BuildProperty::OutputName},
    {"*_OUTPUT_NAME", BuildProperty::OutputName},
    {"OUTPUT_NAME_DEBUG", BuildProperty::OutputName},
    {"OUTPUT_NAME_RELEASE", BuildProperty::OutputName},
    {"OUTPUT_NAME_RELWITHDEBINFO", BuildProperty::OutputName},
    {"OUTPUT_NAME_MINSIZEREL", BuildProperty::OutputName},
    {"*_OUTPUT_NAME_DEBUG", BuildProperty::OutputName},
    {"*_OUTPUT_NAME_RELEASE", BuildProperty::OutputName},
    {"*_OUTPUT_NAME_RELWITHDEBINFO", BuildProperty::OutputName},
    {"*_OUTPUT_NAME_MINSIZEREL", BuildProperty::OutputName},
    {"PREFIX", BuildProperty::OutputName},
    {"SUFFIX", BuildProperty::OutputName},
    {"IMPORT_PREFIX", BuildProperty::OutputName},
    {"IMPORT_SUFFIX", BuildProperty::OutputName},
    {"*_POSTFIX", BuildProperty::OutputName},
};

std::optional<BuildProperty> build_property_kind(std::string_view name) {
  for (const auto& row : kBuildProperties)
    if (glob_match(row.pattern, name)) return row.kind;
  return std::nullopt;
}

// ---- The reading ----

struct Var {
  std::string value;
  bool builtin = false;  // set by cmake itself (or the command line): kept through Sets::Any
};

struct Frame {
  std::map<std::string, Var, std::less<>> vars;
  // The names set in each open block (if branch, loop body): untold once
  // the block ends, since it may not have run.
  std::vector<std::set<std::string>> blocks;
  std::set<std::string> assigned;  // a macro's, handed to its caller
};

struct Function {
  std::vector<std::string> params;
  std::span<const Call> body;
  std::string file;
  bool macro = false;
};

struct Where {
  std::string src, bin;  // the current source and binary directories
};

class CMakeRead {
 public:
  CMakeRead(std::string cwd, std::string src, std::string bin)
      : cwd_(std::move(cwd)), top_src_(std::move(src)), top_bin_(std::move(bin)) {}

  Reading r;

  void define(const std::string& name, const std::string& value) { defines_[name] = value; }
  // A script the build of `outer` runs: its paths may climb to that
  // configure's directories too.
  void run_by(const CMakeRead& outer) {
    places_ = outer.places_;
    places_.push_back(outer.top_src_);
    places_.push_back(outer.top_bin_);
  }
  void cache(std::map<std::string, std::string> c) { cache_ = std::move(c); }
  void script(const std::string& file) { include_file(file); }
  void top(const std::string& file) { read_file(file); }
  void toolchain(const std::string& file) { toolchain_ = file; }
  // Read what the build runs (custom commands) and what ctest runs (tests).
  void with_build(bool commands, bool tests) {
    build_ = commands;
    tests_ = tests;
  }
  // The build cleans first (or only cleans): what it removes is read too.
  void with_clean() { clean_ = true; }
  // The build's commands and tests, added to the lines once every target
  // the files declare is known.
  void finish_build();
  // What clean removes as the build directory's own files say (they may
  // differ from what the CMake files say: written by an older configure,
  // or by hand): the outputs of build.ninja's build statements, and the
  // clean scripts the generators write, read as cmake reads them.
  void cleaned_by_build_dir();
  void run_top();
  bool stopped() const { return !r.unread.empty(); }
  void unread(std::string why) {
    if (r.unread.empty()) r.unread = std::move(why);
  }
  // Refused where the lines of the reading are not (Reading::refused).
  void refuse(std::string why) {
    if (r.refused.empty()) r.refused = std::move(why);
  }
  void change_line(const std::string& line) { add_change(line); }
  // A change of the reading; the paths it names are written by it. One
  // named inside the project that a link on disk leads out of it is
  // refused: the floor would judge it by the name it spells.
  void add_change(const std::string& line) {
    changes_.insert(line);
    for (size_t at = 0; (at = line.find(kPathStart, at)) != std::string::npos; at++) {
      const size_t end = line.find(kPathEnd, at);
      if (end == std::string::npos) break;
      const std::string p = line.substr(at + 1, end - at - 1);
      if (leaves_project_through_link(p))
        unread("cmake changing " + shown(p) + ", which a link leads out of the project (" + list_file_ + ")");
      written_.insert(p);
    }
  }
  std::vector<Text> texts() const;
  const std::set<std::string>& built_programs() const { return built_; }
  std::string render(const std::string& line, const std::string& dir) const {
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] != kPathStart) {
        out += line[i];
        continue;
      }
      const size_t end = line.find(kPathEnd, i);
      std::string p = line.substr(i + 1, end - i - 1);
      i = end;
      if (p == dir) {
        p = ".";
      } else if (dir != "/" && p.starts_with(dir + "/") && p.size() > dir.size() + 1) {
        p = p.substr(dir.size() + 1);
      }
      out += sh(p);
    }
    return out;
  }

 private:
  std::string cwd_, top_src_, top_bin_, toolchain_;
  std::map<std::string, std::string> defines_, cache_;
  std::vector<Frame> frames_;
  std::vector<Where> where_;
  std::string list_file_, list_path_;  // the file being read, as shown and in full
  std::map<std::string, Function> functions_;
  std::map<std::string, std::vector<Call>> parsed_;  // by file, kept for the functions' bodies
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
  std::set<std::string> subdirs_read_;
  bool project_seen_ = false;
  size_t work_ = 0;
  std::set<std::string> changes_;
  std::map<std::string, std::set<std::string>> commands_;  // by the directory they run in
  std::set<std::string> origins_;

  // ---- what the build and ctest run ----
  struct BuildRun {
    std::string dir;   // where it runs (possibly untold)
    std::string base;  // the binary directory of the file declaring it
    std::vector<Val> words;
    bool verbatim = true;
    std::string origin;
    std::string test;  // a test's name; empty for a build command
  };
  bool build_ = false, tests_ = false, clean_ = false;
  std::string cmake_program_ = "cmake";
  std::vector<BuildRun> build_runs_;
  // What the cmake -P scripts the build runs do, each judged with its own
  // changes and those of the configure whose paths are known whole (a
  // path known only in part is no file such a script runs).
  std::vector<Text> script_texts_;
  // add_executable's targets, with the binary directory of the file
  // declaring each; empty for one imported or an alias (a program the
  // floor cannot tell).
  std::map<std::string, std::string> executables_;
  std::set<std::string> built_;  // the programs of executable targets that build commands run
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> test_properties_;
  std::vector<Val> values_marking_targets(const Call& c);
  void custom_command(const Call& c);
  void add_test(const Call& c);
  void tests_properties(const std::vector<Val>& a);
  void build_properties(const std::string& n, const std::vector<Val>& a);
  void clean_script(const std::string& file, const std::string& dir);
  void build_property(const std::string& name, const std::vector<Val>& values);
  // A setting's value judged when set; a program only the build (or
  // ctest) starts, with what they run.
  std::string setting_unsafe(std::string_view name, std::string_view value, bool environment = false) {
    if (cmake_setting(name, environment) == Setting::BuildOnly) started_program(value);
    return cmake_setting_unsafe(name, value, environment);
  }
  // A program the build starts around its compiles, links, custom
  // commands or tests (a launcher, a linter), as a line run in the binary
  // directory. One known only when it runs is not judged: find_program()
  // gives the usual ones (ccache, clang-tidy).
  void started_program(std::string_view value) {
    if (!(build_ || tests_) || value.empty() || !told(value)) return;
    std::string line;
    for (const auto& item : str::split(value, ";"))
      if (!item.empty()) line += (line.empty() ? "" : " ") + sh(item);
    if (!line.empty()) command(here().bin, line);
  }
  // Where the build writes the programs and libraries it makes.
  void output_directory(const std::string& value) {
    if (!build_) return;
    climbing(here().bin, value);
    add_change(": > " + mark(absolute(here().bin, value) + "/" + std::string(1, kUntold)));
  }
  // What clean removes: a file or directory the build makes.
  // A glob's matches (a name inside a directory the reader knows) are any
  // and every name there: judged as the pattern of them all.
  void cleaned(const std::string& value) {
    if (!clean_) return;
    climbing(here().bin, value);
    const std::string p = absolute(here().bin, value);
    if (p.find(kUntold) != std::string::npos)
      return unread("files to clean known only when the build runs (" + list_file_ + ")");
    if (!list_file_.empty()) origins_.insert(list_file_);
    const size_t inside = p.find(kInside);
    if (inside == std::string::npos) return add_change("rm -rf -- " + mark(p));
    std::string dir = p.substr(0, inside);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    add_change("rm -rf -- " + (dir.empty() || dir == "/" ? std::string("/") : mark(dir) + "/") + "*");
  }
  std::optional<std::string> build_program(const Val& v);
  void add_build_line(const BuildRun& run, std::vector<std::string> words, const std::string& raw);

  Frame& frame() { return frames_.back(); }
  std::string shown(const std::string& file) const {
    return path::within(cwd_, file) && file.size() > cwd_.size() ? file.substr(cwd_.size() + 1) : file;
  }
  const Where& here() const { return where_.back(); }
  // A path of the reading as a reason shows it: a part known only when
  // running as "*".
  std::string shown_path(const std::string& p) const {
    std::string out = shown(p);
    for (char& c : out)
      if (c == kUntold || c == kInside) c = '*';
    return out;
  }

  std::string lookup(std::string_view name) const {
    if (!told(name)) return std::string(1, kUntold);
    auto it = frames_.back().vars.find(name);
    if (it != frames_.back().vars.end()) return it->second.value;
    // A setting no one set: empty (the environment's and the cache's are
    // judged where they are read).
    if (kept_setting(std::string(name))) return "";
    return std::string(1, kUntold);
  }
  // A module path naming a directory of the project that holds a file
  // named like one of cmake's own modules: cmake loads it in their place
  // (at project(), in its checks and find modules) where the reader does
  // not look.
  void module_path(const std::string& value) {
    if (!told(value)) return unread("a CMake module path known only when it runs (" + list_file_ + ")");
    for (const auto& d : str::split(value, ";")) {
      if (d.empty()) continue;
      const std::string dir = absolute(here().src, d);
      if (system_dir(dir)) continue;
      if (auto mod = shadowing_module(dir); !mod.empty())
        return unread("a CMake module path holding " + mod + ", named like one of cmake's own modules (" + list_file_ +
                      ")");
    }
  }
  bool system_dir(const std::string& dir) const;
  static std::string shadowing_module(const std::string& dir);
  // Where the configure itself writes (file(), configure_file()): a file
  // read from there is not the one on disk now.
  bool written_by_reading(const std::string& p, bool by_commands = false) const {
    if (by_commands)
      for (const auto& w : command_written_) {
        const size_t cut = w.find_first_of(std::string{kUntold, kInside});
        if (w == p || path::within(w, p) || (cut != std::string::npos && p.starts_with(w.substr(0, cut)))) return true;
      }
    for (const auto& w : written_) {
      if (w == p || path::within(w, p)) return true;
      // A path partly known: any path beginning with its known part.
      const size_t cut = w.find_first_of(std::string{kUntold, kInside});
      if (cut != std::string::npos && p.starts_with(w.substr(0, cut))) return true;
    }
    return false;
  }
  // A written path that may be a package file named `f` (lower case).
  static bool may_be_named(const std::string& w, const std::string& f) {
    const std::string base = str::ascii_lower(path::base(w));
    if (told(base)) return base == f;
    const size_t dot = base.rfind('.');
    return dot == std::string::npos || !told(base.substr(dot)) || base.substr(dot) == ".cmake";
  }
  std::set<std::string> written_;
  // What execute_process() commands may write (note_command_writes): read
  // by include() only.
  std::set<std::string> command_written_;
  std::optional<std::set<std::string>> project_names_;  // lower-case names of the project's files
  const std::set<std::string>& project_names();
  bool assigned(const std::string& name) const {
    return frames_.back().vars.count(name) || defines_.count(name) || cache_.count(name);
  }
  void assign(const std::string& name, std::string value, bool builtin = false) {
    if (auto why = setting_unsafe(name, value); !why.empty()) return unread(why + " (" + list_file_ + ")");
    if (name == "CMAKE_MODULE_PATH") module_path(value);
    if (output_directory_variable(name) && !value.empty()) output_directory(value);
    Frame& f = frame();
    f.vars[name] = {std::move(value), builtin};
    if (!f.blocks.empty()) f.blocks.back().insert(name);
    f.assigned.insert(name);
  }
  // A setting's value kept where it may or may not have changed (a
  // branch's, a module's): each value it takes is judged when set.
  static bool kept_setting(const std::string& name) { return cmake_setting(name).has_value(); }
  void assign_untold(Frame& f, const std::string& name) {
    if (kept_setting(name) || name == "CMAKE_MODULE_PATH")
      return unread("a CMake file setting " + name + " to a value known only when it runs (" + list_file_ + ")");
    auto it = f.vars.find(name);
    if (it == f.vars.end()) {
      f.vars[name] = {std::string(1, kUntold), false};
    } else {
      it->second = {std::string(1, kUntold), false};
    }
    if (!f.blocks.empty()) f.blocks.back().insert(name);
    f.assigned.insert(name);
  }
  // What cmake's own modules and find_package may set: any variable but
  // cmake's own and the module path (which they do not point into a project).
  void untold_all() {
    for (auto& [name, v] : frame().vars)
      if (!v.builtin && name != "CMAKE_MODULE_PATH" && !kept_setting(name)) v.value = std::string(1, kUntold);
  }
  void open_block() { frame().blocks.emplace_back(); }
  void close_block() {
    Frame& f = frame();
    if (f.blocks.empty()) return;
    const std::set<std::string> names = std::move(f.blocks.back());
    f.blocks.pop_back();
    for (const auto& n : names)
      if (!kept_setting(n) && n != "CMAKE_MODULE_PATH") assign_untold(f, n);
  }

  // ---- expansion ----
  std::string expand_text(std::string_view t, size_t& i, bool in_name);
  std::vector<Val> values(const Call& c);

  // ---- reading ----
  void include_file(const std::string& file);
  void read_file(const std::string& file);
  void run(std::span<const Call> calls);
  void call(const Call& c, std::span<const Call> all, size_t& i);
  void call_function(const std::string& name, const Function& f, const std::vector<Val>& args);
  void add_subdirectory(const std::vector<Val>& a);
  void read_subdirectory(const std::string& src, const std::string& bin);
  void walk_subdirectories(const std::string& dir, const std::string& bin, int depth, std::set<std::string>& seen);
  void include(const std::vector<Val>& a);
  void find_package(const std::vector<Val>& a);
  void project(const std::vector<Val>& a);
  void enable_languages(const std::vector<std::string>& langs);
  void set(const std::vector<Val>& a);
  void file(const std::vector<Val>& a);
  void execute_process(const std::vector<Val>& a);
  void note_command_writes(const std::string& dir, const std::vector<const Val*>& cmd);
  void exec_program(const std::vector<Val>& a);
  void source_runs(const std::vector<Val>& a, size_t code_at);
  void configure_file(const std::vector<Val>& a);

  // ---- lines ----
  std::string sh(const Val& v) const;
  std::string sh(std::string_view v) const { return sh(Val{std::string(v), false}); }
  std::vector<std::string> bases() const {
    std::vector<std::string> out;
    for (const auto& b : {here().src, here().bin, cwd_})
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    return out;
  }
  static std::string absolute(const std::string& base, const std::string& p) {
    if (p.starts_with("/") || p.starts_with(std::string(1, kUntold)) || p.starts_with(std::string(1, kInside)))
      return told(p) ? path::clean(p) : p;
    if (!told(p) || !told(base)) return base + "/" + p;
    return path::clean(base + "/" + p);
  }
  // Paths as the changes joined them before their ".." were taken away,
  // by the cleaned path.
  std::map<std::string, std::set<std::string>> climbed_;
  // The directories of the project a path may climb to: the source and
  // build directories (one that is the home directory or above it is no
  // place of the project), and those of the configure whose build runs
  // this reading's script.
  std::vector<std::string> places_;
  bool in_places(const std::string& p) const {
    std::vector<std::string> all = places_;
    all.push_back(top_src_);
    all.push_back(top_bin_);
    for (const auto& d : all)
      if (path::within(d, p) && !home_or_above(d)) return true;
    return false;
  }
  // Links the configure makes itself (file(CREATE_LINK), ln, cp -s or
  // cmake -E create_symlink run by execute_process), by their absolute
  // names.
  std::set<std::string> links_made_;
  // A command a configure runs, from `dir`: the links it makes, where its
  // words name them.
  void links_of_command(const std::string& dir, const std::vector<const Val*>& cmd) {
    if (cmd.empty() || !told(cmd[0]->s)) return;
    const std::string program = path::base(cmd[0]->s);
    std::vector<std::string> operands;
    bool symbolic = program == "ln";
    for (size_t k = 1; k < cmd.size(); k++) {
      const std::string& w = cmd[k]->s;
      if (program == "cmake" && k == 1 && w != "-E") return;
      if (program == "cmake" && k == 2) {
        if (!w.starts_with("create_")) return;
        symbolic = true;
        continue;
      }
      if (w.starts_with("-") && program != "cmake") {
        symbolic = symbolic ||
                   (program == "cp" && (w == "--symbolic-link" || (w[1] != '-' && w.find('s') != std::string::npos)));
        continue;
      }
      if (program != "cmake" || k > 2) operands.push_back(w);
    }
    if (!symbolic || operands.empty()) return;
    // Into a directory that is there, the links are made inside it.
    const std::string last = absolute(dir, operands.size() == 1 ? "." : operands.back());
    if (operands.size() > 1 && !(told(last) && fs::is_dir(last))) {
      links_made_.insert(last);
      return;
    }
    for (size_t k = 0; k + (operands.size() > 1 ? 1 : 0) < operands.size(); k++)
      links_made_.insert(last + "/" + (told(operands[k]) ? path::base(operands[k]) : std::string(1, kUntold)));
  }

 public:
  // A path the reading changes through a link it makes itself leads where
  // the link does, which the lines of the reading do not show: refused.
  void changes_through_made_links() {
    auto passes = [](std::string_view p, const std::string& link) {
      bool through = false;
      walk_parts(p, [&](const std::string& dir, bool) {
        through = dir == link;
        return !through;
      });
      return through;
    };
    // The paths of each change but the links file(CREATE_LINK) makes.
    std::set<std::string> changed;
    for (const auto& line : changes_) {
      if (line.starts_with("ln ")) continue;
      for (size_t at = 0; (at = line.find(kPathStart, at)) != std::string::npos; at++) {
        const size_t end = line.find(kPathEnd, at);
        if (end == std::string::npos) break;
        changed.insert(line.substr(at + 1, end - at - 1));
      }
    }
    for (const auto& link : links_made_) {
      const size_t cut = link.find_first_of(std::string{kUntold, kInside});
      const std::string known = cut == std::string::npos ? link : path::dir(link.substr(0, cut + 1));
      for (const auto& w : changed) {
        bool through = passes(w, link) || (cut != std::string::npos && path::within(known, w));
        for (const auto& [clean, forms] : climbed_)
          if (w == clean || w.starts_with(clean + "/"))
            for (const auto& joined : forms) through = through || passes(joined + w.substr(clean.size()), link);
        if (through)
          return refuse("cmake changing " + shown_path(w) + " through a link the configure makes (" + shown_path(link) +
                        ")");
      }
    }
  }

 private:
  // A path `p` a change names, relative to `base` where cmake takes it
  // from there: one whose ".." climbs out of the project's directories
  // lands where its files do not show (a relative output of configure_file,
  // ${CMAKE_BINARY_DIR}/../..), and one whose ".." leaves a link on disk is
  // not one place (cmake takes some such paths by their words, the system
  // from where the link leads).
  void climbing(const std::string& base, const std::string& p) {
    const size_t cut = p.find_first_of(std::string{kUntold, kInside});
    const std::string known = cut == std::string::npos ? p : p.substr(0, cut);
    if (known.find("..") == std::string::npos || !told(base)) return;
    const std::string joined = known.starts_with("/") ? known : base + "/" + known;
    const std::string clean = path::clean(joined);
    climbed_[clean].insert(joined);
    if (!in_places(clean))
      return refuse("cmake changing " + shown_path(clean + p.substr(known.size())) +
                    ", which climbs with .. out of the project and its build directory (" + list_file_ + ")");
    if (auto link = climbs_out_of_link(joined); !link.empty())
      return refuse("cmake changing " + shown_path(clean + p.substr(known.size())) + ", which climbs with .. out of " +
                    shown(link) + ", a link (" + list_file_ + ")");
  }
  // One line per base directory the relative paths may be taken from
  // (a cmake of another version may take them from another); `base`, the
  // one cmake takes them from, for the paths climbing with "..".
  void change(const std::string& head, const std::vector<std::string>& paths, const std::string& tail = "",
              const std::string& base = "") {
    if (!base.empty())
      for (const auto& p : paths) climbing(base, p);
    for (const auto& b : bases()) {
      std::string line = head;
      for (const auto& p : paths) {
        line += " " + mark(absolute(b, p));
        written_.insert(absolute(b, p));
      }
      add_change(line + tail);
    }
    origins_.insert(list_file_);
  }
  // True when `p` names a place inside the source or build directory that
  // links on disk lead outside both (a build directory that is the home
  // directory or above it is no place of the project).
  bool leaves_project_through_link(const std::string& p) const {
    if (!(path::within(top_src_, p) || path::within(top_bin_, p))) return false;
    const std::string real = real_path(p);
    if (path::within(real_path(top_src_), real)) return false;
    return home_or_above(top_bin_) || !path::within(real_path(top_bin_), real);
  }
  void command(const std::string& dir, const std::string& line) {
    if (told(dir)) {
      commands_[dir].insert(line);
    } else {
      commands_[cwd_].insert("cd " + sh(dir) + " && " + line);
    }
    origins_.insert(list_file_);
  }
};

// Where the generator expression opening at `i` ("$<") closes: the index of
// its '>' (nested ones counted), or t.size() when it is not closed.
size_t generator_expression_end(std::string_view t, size_t i) {
  int depth = 0;
  size_t j = i;
  for (; j < t.size(); j++) {
    if (t[j] == '$' && j + 1 < t.size() && t[j + 1] == '<') {
      depth++;
      j++;
    } else if (t[j] == '>' && --depth == 0) {
      break;
    }
  }
  return j;
}

std::string CMakeRead::expand_text(std::string_view t, size_t& i, bool in_name) {
  std::string out;
  while (i < t.size()) {
    const char c = t[i];
    if (in_name && c == '}') return out;
    if (c == '\\' && i + 1 < t.size()) {
      const char e = t[i + 1];
      i += 2;
      if (e == 'n') {
        out += '\n';
      } else if (e == 't') {
        out += '\t';
      } else if (e == 'r') {
        out += '\r';
      } else if (e == ';') {
        out += kSemi;
      } else if (e == '0') {
      } else {
        out += e;
      }
      continue;
    }
    if (c == '$' && t.substr(i).starts_with("${")) {
      i += 2;
      const std::string name = expand_text(t, i, true);
      if (i >= t.size()) {  // not closed: cmake refuses the file
        unread("a CMake file with an unterminated variable reference (" + list_file_ + ")");
        return out;
      }
      i++;
      out += lookup(name);
      continue;
    }
    if (c == '$' && (t.substr(i).starts_with("$ENV{") || t.substr(i).starts_with("$CACHE{"))) {
      i = t.find('{', i) + 1;
      (void)expand_text(t, i, true);
      if (i < t.size()) i++;
      out += kUntold;
      continue;
    }
    if (c == '$' && t.substr(i).starts_with("$<")) {  // a generator expression: its value comes later
      const size_t j = generator_expression_end(t, i);
      if (j < t.size()) {
        i = j + 1;
        out += kUntold;
        continue;
      }
    }
    out += c;
    i++;
  }
  return out;
}

std::vector<Val> CMakeRead::values(const Call& c) {
  std::vector<Val> out;
  for (const auto& a : c.args) {
    if (a.kind == Arg::Bracket) {
      out.push_back({a.text, false});
      continue;
    }
    size_t i = 0;
    std::string v = expand_text(a.text, i, false);
    if (a.kind == Arg::Quoted) {
      std::replace(v.begin(), v.end(), kSemi, ';');
      out.push_back({collapse_inside(std::move(v)), false});
      continue;
    }
    for (auto& item : str::split(v, ";")) {
      if (item.empty()) continue;
      std::replace(item.begin(), item.end(), kSemi, ';');
      const bool loose = item.find(kUntold) != std::string::npos;
      out.push_back({collapse_inside(std::move(item)), loose});
    }
  }
  return out;
}

std::string CMakeRead::sh(const Val& v) const {
  if (v.loose && v.s == std::string(1, kUntold)) return std::string(kUntoldValue);
  if (v.s.empty()) return "''";
  std::string out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out += str::shell_quote(run);
    run.clear();
  };
  for (char c : v.s) {
    if (c == kUntold || c == kInside) {
      flush();
      out += "\"" + std::string(kUntoldValue) + "\"";
    } else {
      run += c;
    }
  }
  flush();
  return out;
}

void CMakeRead::run_top() {
  Frame top;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{{"CMAKE_COMMAND", "cmake"},
                                                                                       {"CMAKE_CTEST_COMMAND", "ctest"},
                                                                                       {"CMAKE_CPACK_COMMAND", "cpack"},
                                                                                       {"CMAKE_AR", "ar"},
                                                                                       {"CMAKE_NM", "nm"},
                                                                                       {"CMAKE_OBJDUMP", "objdump"},
                                                                                       {"CMAKE_OBJCOPY", "objcopy"},
                                                                                       {"CMAKE_RANLIB", "ranlib"},
                                                                                       {"CMAKE_READELF", "readelf"},
                                                                                       {"CMAKE_STRIP", "strip"},
                                                                                       {"CMAKE_LINKER", "ld"},
                                                                                       {"CMAKE_ADDR2LINE", "addr2line"},
                                                                                       {"CMAKE_MODULE_PATH", ""}}) {
    // A value an existing cache of the build directory holds is the one
    // cmake uses.
    auto c = cache_.find(name);
    top.vars[name] = {c != cache_.end() ? c->second : value, true};
  }
  cmake_program_ = top.vars["CMAKE_COMMAND"].value;
  top.vars["CMAKE_SOURCE_DIR"] = {top_src_, true};
  top.vars["CMAKE_BINARY_DIR"] = {top_bin_, true};
  top.vars["PROJECT_SOURCE_DIR"] = {top_src_, true};
  top.vars["PROJECT_BINARY_DIR"] = {top_bin_, true};
  top.vars["CMAKE_CURRENT_SOURCE_DIR"] = {top_src_, true};
  top.vars["CMAKE_CURRENT_BINARY_DIR"] = {top_bin_, true};
  for (const auto& [name, value] : cache_)
    if (kept_setting(name) || name == "CMAKE_MODULE_PATH" || output_directory_variable(name))
      top.vars[name] = {value, true};
  for (const auto& [name, value] : defines_) top.vars[name] = {value, true};
  frames_.push_back(std::move(top));
  where_.push_back({top_src_, top_bin_});
  list_file_ = "the command line, the environment or the build directory's cache";
  for (const auto& [name, v] : frame().vars) {
    if (auto why = setting_unsafe(name, v.value); !why.empty()) return unread(why + " (" + list_file_ + ")");
    if (name == "CMAKE_MODULE_PATH") module_path(v.value);
    if (output_directory_variable(name) && !v.value.empty()) output_directory(v.value);
  }
  for (char** e = environ; e && *e; e++) {
    const std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (auto why = setting_unsafe(kv.substr(0, eq), kv.substr(eq + 1), true); !why.empty())
      return unread(why + " (the environment)");
  }
  list_file_.clear();
  if (const char* t = std::getenv("CMAKE_TOOLCHAIN_FILE"); t && *t && toolchain_.empty()) toolchain_ = t;
}

std::vector<Text> CMakeRead::texts() const {
  std::vector<Text> out;
  std::string origin;
  for (const auto& o : origins_) {
    if (origin.size() > 200) break;
    origin += (origin.empty() ? "" : ", ") + o;
  }
  auto changed = [&](const std::string& dir) {
    std::string text;
    for (const auto& l : changes_) text += render(l, dir) + "\n";
    return text;
  };
  // The files a reading changes go with the commands of every directory,
  // so that a command running a file the reading writes is judged as such.
  for (const auto& [dir, lines] : commands_) {
    std::string text = changed(dir);
    for (const auto& l : lines) text += render(l, dir) + "\n";
    out.push_back({Text::ShellLine, text, dir, origin});
  }
  if (commands_.empty() && !changes_.empty()) out.push_back({Text::ShellLine, changed(cwd_), cwd_, origin});
  for (const auto& t : script_texts_) {
    std::string text;
    for (const auto& l : changes_) {
      const std::string line = render(l, t.dir);
      if (line.find(kUntoldValue) == std::string::npos) text += line + "\n";
    }
    out.push_back({Text::ShellLine, text + t.text, t.dir, t.origin});
  }
  return out;
}

bool system_file(const std::string& p, const std::string& src, const std::string& bin) {
  if (path::within(src, p) || path::within(bin, p)) return false;
  return p.starts_with("/usr/share/cmake") || p.starts_with("/usr/lib/cmake") ||
         p.starts_with("/usr/local/share/cmake") || p.starts_with("/usr/lib/x86_64-linux-gnu/cmake") ||
         p.starts_with("/usr/lib/aarch64-linux-gnu/cmake") || p.starts_with("/usr/share/") ||
         p.starts_with("/usr/lib/");
}

void CMakeRead::read_file(const std::string& file) {
  if (stopped()) return;
  auto it = parsed_.find(file);
  if (it == parsed_.end()) {
    if (parsed_.size() >= kMaxCMakeFiles) return unread("cmake reading more CMake files than the floor reads");
    bool truncated = false;
    auto text = fs::read_file_limited(file, kMaxCMakeBytes, &truncated);
    if (!text.ok() || truncated) return unread("a CMake file the floor cannot read whole (" + file + ")");
    if (text->find_first_of(std::string("\0\x01\x02\x03\x05\x06\x07\x08\x0e", 9)) != std::string::npos)
      return unread("a CMake file holding control characters (" + file + ")");
    std::string why;
    auto calls = parse_cmake(*text, &why);
    if (!calls) return unread("a CMake file the floor cannot read (" + file + ": " + why + ")");
    it = parsed_.emplace(file, std::move(*calls)).first;
  }
  const std::string before = list_file_, before_path = list_path_;
  list_file_ = shown(file);
  list_path_ = file;
  Frame& f = frame();
  const Var old_dir = f.vars["CMAKE_CURRENT_LIST_DIR"], old_file = f.vars["CMAKE_CURRENT_LIST_FILE"];
  f.vars["CMAKE_CURRENT_LIST_DIR"] = {path::dir(file), true};
  f.vars["CMAKE_CURRENT_LIST_FILE"] = {file, true};
  run(it->second);
  frame().vars["CMAKE_CURRENT_LIST_DIR"] = old_dir;
  frame().vars["CMAKE_CURRENT_LIST_FILE"] = old_file;
  list_file_ = before;
  list_path_ = before_path;
}

bool CMakeRead::system_dir(const std::string& dir) const { return system_file(dir + "/x", top_src_, top_bin_); }

std::string CMakeRead::shadowing_module(const std::string& dir) {
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> out;
    for (const char* base : {"/usr/share", "/usr/local/share"}) {
      auto list = fs::list_dir(base);
      if (!list.ok()) continue;
      for (const auto& e : *list)
        if (e.starts_with("cmake") && fs::is_dir(std::string(base) + "/" + e + "/Modules"))
          out.push_back(std::string(base) + "/" + e + "/Modules");
    }
    return out;
  }();
  auto list = fs::list_dir(dir);
  if (!list.ok()) return "";
  for (const auto& e : *list) {
    // cmake's own names, and its platform and compiler directories.
    if (e.starts_with("CMake") || e.starts_with("Check") || e == "Platform" || e == "Compiler") return e;
    for (const auto& r : roots)
      if (fs::exists(r + "/" + e)) return e;
  }
  return "";
}

// The names of every file of the project (its source, binary and start
// directories), found once.
const std::set<std::string>& CMakeRead::project_names() {
  if (project_names_) return *project_names_;
  project_names_.emplace();
  size_t seen_files = 0;
  std::set<std::string> seen;
  std::function<void(const std::string&, int)> walk = [&](const std::string& d, int depth) {
    if (stopped()) return;
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(d, ec).string();
    if (ec || !seen.insert(real).second) return;
    if (depth > kMaxWalkDepth) return unread("cmake finding packages in a project nested deeper than the floor reads");
    auto list = fs::list_dir(d);
    if (!list.ok()) return;
    for (const auto& e : *list) {
      if (++seen_files > kMaxProjectFiles)
        return unread("cmake finding packages in a project larger than the floor reads");
      if (e == ".git") continue;
      project_names_->insert(str::ascii_lower(e));
      if (fs::is_dir(d + "/" + e)) walk(d + "/" + e, depth + 1);
    }
  };
  for (const auto& d : {top_src_, top_bin_, cwd_}) walk(d, 0);
  return *project_names_;
}

void CMakeRead::include_file(const std::string& file) {
  if (written_by_reading(file))
    return unread("a CMake file including a file the configure itself writes (" + list_file_ + ")");
  if (system_file(file, top_src_, top_bin_)) return untold_all();
  read_file(file);
}

// The index of the command ending the block opened at `from` (and the
// indices of the branches between for an if); npos when it does not end.
size_t block_end(std::span<const Call> calls, size_t from, std::vector<size_t>* branches) {
  const std::string& open = calls[from].name;
  const std::string close = "end" + open;
  int depth = 0;
  for (size_t i = from + 1; i < calls.size(); i++) {
    const std::string& n = calls[i].name;
    if (n == open) depth++;
    if (n == close) {
      if (depth == 0) return i;
      depth--;
    }
    if (branches && depth == 0 && (n == "elseif" || n == "else")) branches->push_back(i);
  }
  return std::string::npos;
}

void CMakeRead::run(std::span<const Call> calls) {
  for (size_t i = 0; i < calls.size() && !stopped(); i++) {
    if (++work_ > kMaxCMakeCalls) return unread("cmake files longer to read than the floor reads");
    call(calls[i], calls, i);
  }
}

void CMakeRead::call(const Call& c, std::span<const Call> all, size_t& i) {
  const std::string& n = c.name;
  if (n == "if" || n == "while" || n == "foreach" || n == "block") {
    std::vector<size_t> branches;
    const size_t end = block_end(all, i, n == "if" ? &branches : nullptr);
    if (end == std::string::npos) return unread("a CMake file with an unclosed " + n + " (" + list_file_ + ")");
    if (n == "if") {
      branches.insert(branches.begin(), i);
      branches.push_back(end);
      for (size_t b = 0; b + 1 < branches.size(); b++) {
        open_block();
        run(all.subspan(branches[b] + 1, branches[b + 1] - branches[b] - 1));
        close_block();
      }
    } else if (n == "foreach") {
      const auto body = all.subspan(i + 1, end - i - 1);
      const std::vector<Val> a = values(c);
      // foreach(v a b c), foreach(v IN ITEMS a b c), foreach(v IN LISTS l):
      // each item told is read once; anything else twice (the second time
      // with what the first set untold).
      std::vector<std::string> items;
      bool known = !a.empty() && told(a[0].s);
      size_t k = 1;
      bool lists = false;
      if (a.size() > 2 && a[1].s == "IN") {
        k = 3;
        known = known && (a[2].s == "ITEMS" || a[2].s == "LISTS");
        lists = a[2].s == "LISTS";
      } else if (a.size() > 1 && a[1].s == "RANGE") {
        known = false;
      }
      for (; known && k < a.size(); k++) {
        if (a[k].s == "ITEMS" || a[k].s == "LISTS") {
          lists = a[k].s == "LISTS";
          continue;
        }
        if (a[k].loose) known = false;
        if (!lists) {
          items.push_back(a[k].s);
          continue;
        }
        const std::string l = lookup(a[k].s);
        if (l.find(kUntold) != std::string::npos) known = false;
        for (const auto& item : str::split(l, ";"))
          if (!item.empty()) items.push_back(item);
      }
      if (items.size() > kMaxLoopItems) known = false;
      if (!known) items = {std::string(1, kUntold), std::string(1, kUntold)};
      for (const auto& item : items) {
        open_block();
        if (!a.empty()) assign(a[0].s, item);
        run(body);
        close_block();
      }
    } else {
      const auto body = all.subspan(i + 1, end - i - 1);
      for (int pass = 0; pass < (n == "while" ? 2 : 1); pass++) {
        open_block();
        run(body);
        close_block();
      }
    }
    i = end;
    return;
  }
  if (n == "function" || n == "macro") {
    const size_t end = block_end(all, i, nullptr);
    if (end == std::string::npos) return unread("a CMake file with an unclosed " + n + " (" + list_file_ + ")");
    std::vector<std::string> params;
    for (const auto& a : c.args) params.push_back(a.text);
    if (params.empty() || !told(params[0])) return unread("a CMake " + n + " without a name (" + list_file_ + ")");
    const std::string name = str::ascii_lower(params[0]);
    params.erase(params.begin());
    functions_[name] = {params, all.subspan(i + 1, end - i - 1), list_path_, n == "macro"};
    i = end;
    return;
  }
  // A function or macro of the files, which may take the name of one of
  // cmake's own commands (the original is then "_name", unknown here).
  if (auto f = functions_.find(n); f != functions_.end()) {
    const Function fn = f->second;
    call_function(n, fn, values(c));
    return;
  }
  const CMakeCommand* row = cmake_command(n);
  if (!row)
    return unread("a CMake command the floor does not know (" + n + ", " + list_file_ + ":" + std::to_string(c.line) +
                  ")");
  if (row->kind == CMakeKind::ControlFlow) return;  // ends and branches met outside their block, return, break
  if (row->kind == CMakeKind::Unread)
    return unread("a CMake file running what the floor cannot read (" + n + ", " + list_file_ + ":" +
                  std::to_string(c.line) + ")");
  if (row->kind == CMakeKind::RunsAtBuild) {
    if (n == "add_test") return add_test(c);
    return custom_command(c);
  }
  const std::vector<Val> a = values(c);
  if (stopped()) return;
  if (n == "add_executable" && !a.empty() && told(a[0].s)) {
    const bool other =
        std::any_of(a.begin() + 1, a.end(), [](const Val& v) { return v.s == "IMPORTED" || v.s == "ALIAS"; });
    auto [it, fresh] = executables_.emplace(a[0].s, here().bin);
    if (other || !fresh) it->second.clear();
  }
  if (n == "set_tests_properties") tests_properties(a);
  if (n == "set_property" || n == "set_target_properties" || n == "set_directory_properties") build_properties(n, a);
  if (stopped()) return;
  if (n == "set_property" && tests_ && !a.empty() && a[0].s == "TEST") {
    for (const auto& v : a)
      if (!told(v.s) || v.s == "WORKING_DIRECTORY" || v.s.starts_with("ENVIRONMENT"))
        return unread("a CMake set_property() of tests the floor does not read (" + list_file_ + ")");
  }
  if (n == "set") return set(a);
  if (n == "unset" && !a.empty() && told(a[0].s) && kept_setting(a[0].s)) return assign(a[0].s, "");
  if (n == "string" && a.size() >= 2 && (a[0].s == "APPEND" || a[0].s == "PREPEND") && told(a[1].s) &&
      kept_setting(a[1].s)) {
    std::string v = lookup(a[1].s), more;
    if (!frame().vars.count(a[1].s)) v.clear();
    for (size_t k = 2; k < a.size(); k++) more += a[k].s;
    return assign(a[1].s, a[0].s == "APPEND" ? v + more : more + v);
  }
  if (n == "list" && a.size() >= 2 && (a[0].s == "APPEND" || a[0].s == "PREPEND") && told(a[1].s)) {
    // A list the files did not set may come from the cache: untold.
    std::string v = lookup(a[1].s);
    for (size_t k = 2; k < a.size(); k++) {
      const std::string item = a[k].loose ? std::string(1, kUntold) : a[k].s;
      v = a[0].s == "APPEND" ? (v.empty() ? item : v + ";" + item) : (v.empty() ? item : item + ";" + v);
    }
    if (a.size() > 2) assign(a[1].s, v);
    return;
  }
  // Reordering or filtering a list of paths a glob found leaves paths
  // below the same directories.
  if (n == "list" && a.size() >= 2 && told(a[1].s)) {
    static constexpr std::string_view kSubsets[] = {"SORT",   "REVERSE",     "REMOVE_DUPLICATES",
                                                    "FILTER", "REMOVE_ITEM", "REMOVE_AT"};
    const std::string v = lookup(a[1].s);
    bool below = !v.empty() && frame().vars.count(a[1].s);
    for (const auto& item : str::split(v, ";")) below = below && item.find(kInside) != std::string::npos;
    if (below && std::find(std::begin(kSubsets), std::end(kSubsets), a[0].s) != std::end(kSubsets)) return;
  }
  // A variable an argument names may be set by the command; one it cannot
  // name (a prefix, a module's own) only where the row says so.
  if (row->sets != Sets::None) {
    bool untold_arg = false;
    for (const auto& v : a) {
      untold_arg = untold_arg || v.s.find(kUntold) != std::string::npos;
      if (told(v.s) && frame().vars.count(v.s)) assign_untold(frame(), v.s);
    }
    if (row->sets == Sets::Any || untold_arg) untold_all();
  }
  if (n == "include") return include(a);
  if (n == "add_subdirectory") return add_subdirectory(a);
  if (n == "subdirs") {
    for (const auto& v : a) add_subdirectory({v});
    return;
  }
  if (n == "find_package") return find_package(a);
  if (n == "project") return project(a);
  if (n == "enable_language") {
    std::vector<std::string> langs;
    for (const auto& v : a) langs.push_back(v.s);
    return enable_languages(langs);
  }
  if (n == "file") return file(a);
  if (n == "execute_process") return execute_process(a);
  if (n == "exec_program") return exec_program(a);
  if (n == "check_c_source_runs" || n == "check_cxx_source_runs") return source_runs(a, 0);
  if (n == "check_source_runs") return source_runs(a, 1);
  if (n == "configure_file") return configure_file(a);
  if (n == "make_directory") {
    std::vector<std::string> dirs;
    for (const auto& v : a) dirs.push_back(v.s);
    if (!dirs.empty()) change("mkdir -p --", dirs);
    return;
  }
  if (n == "write_file") {
    if (!a.empty())
      change(
          ":", {},
          (std::find_if(a.begin(), a.end(), [](const Val& v) { return v.s == "APPEND"; }) != a.end() ? " >> " : " > ") +
              mark(absolute(here().src, a[0].s)));
    if (!a.empty()) climbing(here().src, a[0].s);
    return;
  }
  if (n == "write_basic_package_version_file" || n == "configure_package_config_file" || n == "export") {
    // The file written: the first argument, the second, or FILE's.
    std::string out;
    if (n == "write_basic_package_version_file" && !a.empty()) out = a[0].s;
    if (n == "configure_package_config_file" && a.size() > 1) out = a[1].s;
    for (size_t k = 0; n == "export" && k + 1 < a.size(); k++)
      if (a[k].s == "FILE") out = a[k + 1].s;
    if (n == "export" && !a.empty() && a[0].s == "PACKAGE") {
      const char* home = std::getenv("HOME");
      if (!home || !*home) return unread("cmake writing into a package registry of an unknown home directory");
      out = std::string(home) + "/.cmake/packages/" + (a.size() > 1 ? a[1].s : std::string(1, kUntold)) + "/" +
            std::string(1, kUntold);
    }
    if (out.empty()) return;
    climbing(here().bin, out);
    add_change(": > " + mark(absolute(here().bin, out)));
    return;
  }
}

void CMakeRead::call_function(const std::string& name, const Function& f, const std::vector<Val>& args) {
  std::vector<std::string> key;
  for (const auto& v : args) key.push_back(v.s + (v.loose ? "\x04" : ""));
  for (const auto& [open, open_args] : calls_)
    if (open == name && open_args == key) return;  // read already with these arguments, higher up
  if (calls_.size() >= kMaxCallDepth) return unread("CMake functions calling each other deeper than the floor reads");
  calls_.emplace_back(name, key);
  Frame inner;
  inner.vars = frame().vars;
  bool shifted = false;  // an argument of untold length moves the ones after it
  std::string argv, argn;
  for (size_t k = 0; k < args.size(); k++) {
    const std::string v = shifted || args[k].loose ? std::string(1, kUntold) : args[k].s;
    shifted = shifted || args[k].loose;
    argv += (k ? ";" : "") + v;
    if (k < f.params.size()) {
      inner.vars[f.params[k]] = {v, false};
    } else {
      argn += (argn.empty() ? "" : ";") + v;
    }
  }
  for (size_t k = args.size(); k < f.params.size(); k++) inner.vars[f.params[k]] = {std::string(1, kUntold), false};
  inner.vars["ARGV"] = {argv, false};
  inner.vars["ARGN"] = {argn, false};
  inner.vars["ARGC"] = {shifted ? std::string(1, kUntold) : std::to_string(args.size()), false};
  for (size_t k = 0; k < args.size() && k < 32; k++)
    inner.vars["ARGV" + std::to_string(k)] = {shifted ? std::string(1, kUntold) : args[k].s, false};
  inner.vars["CMAKE_CURRENT_FUNCTION_LIST_DIR"] = {path::dir(f.file), true};
  frames_.push_back(std::move(inner));
  const std::string before = list_file_;
  list_file_ = shown(f.file);
  run(f.body);
  list_file_ = before;
  Frame done = std::move(frames_.back());
  frames_.pop_back();
  if (f.macro) {
    // A macro runs in its caller's scope: what it set stays set there.
    std::set<std::string> params(f.params.begin(), f.params.end());
    for (const auto& n : done.assigned) {
      if (params.count(n) || n.starts_with("ARG")) continue;
      assign(n, done.vars[n].value);
    }
  }
  calls_.pop_back();
}

void CMakeRead::set(const std::vector<Val>& a) {
  if (a.empty()) return;
  const std::string& name = a[0].s;
  if (name.starts_with("ENV{"))
    return unread("a CMake file setting the environment of the programs cmake runs (" + list_file_ + ")");
  bool parent = false, cache = false;
  size_t end = a.size();
  for (size_t k = 1; k < a.size(); k++) {
    if (a[k].s == "PARENT_SCOPE" && k == a.size() - 1) {
      parent = true;
      end = k;
    }
    if (a[k].s == "CACHE") {
      cache = true;
      end = k;
      break;
    }
  }
  if (!told(name)) {  // any variable at all
    untold_all();
    if (frames_.size() > 1) {
      for (auto& [n, v] : frames_[frames_.size() - 2].vars)
        if (!v.builtin) v.value = std::string(1, kUntold);
    }
    return;
  }
  if (parent) {
    if (frames_.size() > 1) assign_untold(frames_[frames_.size() - 2], name);
    return;
  }
  if ((cache || end == 1) && (kept_setting(name) || name == "CMAKE_MODULE_PATH")) {
    // A cache entry is the value unless the cache holds one (judged too).
    std::string v;
    for (size_t k = 1; k < end; k++) v += (k > 1 ? ";" : "") + a[k].s;
    if (cache && frame().vars.count(name)) {
      if (auto why = setting_unsafe(name, v); !why.empty()) return unread(why + " (" + list_file_ + ")");
      if (name == "CMAKE_MODULE_PATH") module_path(v);
      return;
    }
    return assign(name, v);
  }
  if (cache || end == 1) return assign_untold(frame(), name);
  std::string v;
  for (size_t k = 1; k < end; k++) v += (k > 1 ? ";" : "") + a[k].s;
  assign(name, v);
}

void CMakeRead::include(const std::vector<Val>& a) {
  if (a.empty()) return;
  for (size_t k = 1; k + 1 < a.size(); k++)
    if (a[k].s == "RESULT_VARIABLE") assign_untold(frame(), a[k + 1].s);
  const std::string& x = a[0].s;
  if (!told(x)) return unread("a CMake file including a file known only when it runs (" + list_file_ + ")");
  if (x.find('/') != std::string::npos || x.ends_with(".cmake")) {
    const std::string p = absolute(here().src, x);
    if (written_by_reading(p, true))
      return unread("a CMake file including a file the configure itself writes (" + list_file_ + ")");
    if (fs::exists(p) && !fs::is_dir(p)) include_file(p);
    return;
  }
  const std::string mp = lookup("CMAKE_MODULE_PATH");
  if (!told(mp))
    return unread("a CMake file including a module from a path known only when it runs (" + list_file_ + ")");
  for (const auto& d : str::split(mp, ";")) {
    if (d.empty()) continue;
    const std::string p = absolute(here().src, d) + "/" + x + ".cmake";
    if (written_by_reading(p, true))
      return unread("a CMake file including a file the configure itself writes (" + list_file_ + ")");
    if (fs::exists(p) && !fs::is_dir(p)) return include_file(p);
  }
  untold_all();  // one of cmake's own modules
}

void CMakeRead::read_subdirectory(const std::string& src, const std::string& bin) {
  const std::string file = src + "/CMakeLists.txt";
  if (!fs::exists(file) || fs::is_dir(file)) return;
  if (!subdirs_read_.insert(file + '\x1f' + bin).second) return;
  Frame inner;
  inner.vars = frame().vars;
  inner.vars["CMAKE_CURRENT_SOURCE_DIR"] = {src, true};
  inner.vars["CMAKE_CURRENT_BINARY_DIR"] = {bin, true};
  frames_.push_back(std::move(inner));
  where_.push_back({src, bin});
  read_file(file);
  where_.pop_back();
  frames_.pop_back();
}

// Every directory below `dir` holding a CMakeLists.txt, following links
// as cmake does.
void CMakeRead::walk_subdirectories(const std::string& dir, const std::string& bin, int depth,
                                    std::set<std::string>& seen) {
  if (stopped()) return;
  if (depth > kMaxWalkDepth) return unread("cmake adding directories nested deeper than the floor reads");
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec || !seen.insert(real).second) return;
  auto list = fs::list_dir(dir);
  if (!list.ok()) return;
  for (const auto& e : *list) {
    const std::string p = dir + "/" + e;
    if (!fs::is_dir(p)) continue;
    read_subdirectory(p, bin);
    walk_subdirectories(p, bin, depth + 1, seen);
    if (stopped()) return;
  }
}

void CMakeRead::add_subdirectory(const std::vector<Val>& a) {
  if (a.empty()) return;
  const std::string& src = a[0].s;
  if (src.find(kUntold) != std::string::npos || a[0].loose)
    return unread("a CMake file adding a directory known only when it runs (" + list_file_ + ")");
  std::string bin;
  if (a.size() > 1 && a[1].s != "EXCLUDE_FROM_ALL" && a[1].s != "SYSTEM") bin = absolute(here().bin, a[1].s);
  const size_t inside = src.find(kInside);
  if (inside != std::string::npos) {
    // A directory a glob found below a known one: any directory there.
    const std::string before = src.substr(0, inside);
    const std::string below = absolute(here().src, before);
    const std::string root = before.ends_with("/") || before.empty() ? below : path::dir(below);
    if (!told(root)) return unread("a CMake file adding a directory known only when it runs (" + list_file_ + ")");
    std::set<std::string> seen;
    return walk_subdirectories(root, bin.empty() ? below_dir(here().bin) : bin, 0, seen);
  }
  const std::string dir = absolute(here().src, src);
  if (bin.empty()) {
    if (!path::within(here().src, dir)) return;  // cmake wants a binary directory for it: an error
    bin = absolute(here().bin, dir.substr(here().src.size()).empty() ? "." : dir.substr(here().src.size() + 1));
  }
  if (written_by_reading(dir + "/CMakeLists.txt"))
    return unread("a CMake file adding a directory the configure itself writes (" + list_file_ + ")");
  read_subdirectory(dir, bin);
}

void CMakeRead::find_package(const std::vector<Val>& a) {
  if (a.empty()) return;
  const std::string& name = a[0].s;
  if (!told(name)) return unread("a CMake file finding a package known only when it runs (" + list_file_ + ")");
  // Its find module in the project's module path is read as an include.
  const std::string mp = lookup("CMAKE_MODULE_PATH");
  if (!told(mp)) return unread("a CMake file finding a package in a path known only when it runs (" + list_file_ + ")");
  for (const auto& d : str::split(mp, ";")) {
    if (d.empty()) continue;
    const std::string p = absolute(here().src, d) + "/Find" + name + ".cmake";
    if (fs::exists(p) && !fs::is_dir(p)) {
      include_file(p);
      break;
    }
  }
  // A package file of that name anywhere in the project (or one the
  // configure writes) may be the one cmake finds, by any of its search
  // prefixes (the install prefix, PATH, the registry ...): refused.
  {
    const std::string lower = str::ascii_lower(name);
    const std::string found_module = [&] {
      for (const auto& d : str::split(mp, ";"))
        if (!d.empty() && fs::exists(absolute(here().src, d) + "/Find" + name + ".cmake"))
          return "find" + lower + ".cmake";
      return std::string();
    }();
    const auto& names = project_names();
    if (stopped()) return;
    for (const std::string& f : {lower + "config.cmake", lower + "-config.cmake", "find" + lower + ".cmake"}) {
      bool written = false;
      for (const auto& w : written_) written = written || may_be_named(w, f);
      if ((names.count(f) && f != found_module) || written)
        return unread("a CMake file finding package " + name + " whose package file the project holds (" + list_file_ +
                      ")");
    }
  }
  // A package configuration searched where the project or the command
  // line says: refused unless every such place is known and outside the
  // project (a package of the system).
  auto inside_project = [&](const std::string& v) {
    if (!told(v)) return true;
    for (const auto& e : str::split(v, ";")) {
      if (e.empty()) continue;
      const std::string p = absolute(here().src, e);
      if (path::within(top_src_, p) || path::within(top_bin_, p) || path::within(cwd_, p)) return true;
    }
    return false;
  };
  std::string upper = str::to_upper(name);
  for (const std::string& v : {name + "_DIR", name + "_ROOT", upper + "_ROOT", std::string("CMAKE_PREFIX_PATH"),
                               std::string("CMAKE_INSTALL_PREFIX"), std::string("CMAKE_STAGING_PREFIX"),
                               std::string("CMAKE_SYSTEM_PREFIX_PATH"), std::string("CMAKE_FIND_ROOT_PATH"),
                               std::string("CMAKE_FRAMEWORK_PATH"), std::string("CMAKE_APPBUNDLE_PATH")}) {
    std::string value;
    if (frame().vars.count(v)) {
      value = lookup(v);
    } else if (auto d = defines_.find(v); d != defines_.end()) {
      value = d->second;
    } else if (auto c = cache_.find(v); c != cache_.end()) {
      value = c->second;
    } else {
      continue;
    }
    if (inside_project(value))
      return unread("a CMake file finding package " + name + " in the project (" + v + ", " + list_file_ + ")");
  }
  bool where = false;
  for (size_t k = 1; k < a.size(); k++) {
    if (a[k].s == "HINTS" || a[k].s == "PATHS") {
      where = true;
      continue;
    }
    if (a[k].s == "NAMES" || a[k].s == "CONFIGS" || a[k].s == "PATH_SUFFIXES")
      return unread("a CMake file finding package " + name + " under names of its own (" + list_file_ + ")");
    if (where && !a[k].s.empty() && std::isupper(static_cast<unsigned char>(a[k].s[0])) &&
        a[k].s.find('/') == std::string::npos) {
      where = false;
      continue;
    }
    if (where && inside_project(a[k].s))
      return unread("a CMake file finding package " + name + " in the project (" + list_file_ + ")");
  }
  untold_all();
}

// The files cmake reads at the first project() or enable_language(), and
// the compilers it runs to know them.
void CMakeRead::enable_languages(const std::vector<std::string>& langs) {
  auto value_of = [&](const std::string& v) -> std::optional<std::string> {
    if (frame().vars.count(v)) return lookup(v);
    if (auto d = defines_.find(v); d != defines_.end()) return d->second;
    if (auto c = cache_.find(v); c != cache_.end()) return c->second;
    return std::nullopt;
  };
  auto read_each = [&](const std::string& var) {
    auto v = value_of(var);
    if (!v) return;
    if (!told(*v)) return unread("cmake including a file known only when it runs (" + var + ")");
    for (const auto& f : str::split(*v, ";"))
      if (!f.empty()) include_file(absolute(cwd_, f));
  };
  if (!project_seen_) {
    project_seen_ = true;
    if (!toolchain_.empty()) include_file(absolute(cwd_, toolchain_));
    read_each("CMAKE_TOOLCHAIN_FILE");
    read_each("CMAKE_PROJECT_TOP_LEVEL_INCLUDES");
    read_each("CMAKE_USER_MAKE_RULES_OVERRIDE");
  }
  for (const auto& l : langs) {
    if (!told(l)) return unread("cmake enabling a language known only when it runs");
    read_each("CMAKE_USER_MAKE_RULES_OVERRIDE_" + l);
    if (auto c = value_of("CMAKE_" + l + "_COMPILER"); c && !c->empty()) command(cwd_, sh(*c) + " --version");
  }
}

void CMakeRead::project(const std::vector<Val>& a) {
  if (a.empty()) return;
  const std::string& name = a[0].s;
  if (!told(name)) return unread("a CMake project named only when it runs");
  auto include_var = [&](const std::string& var) {
    std::string v;
    if (frame().vars.count(var)) {
      v = lookup(var);
    } else if (auto d = defines_.find(var); d != defines_.end()) {
      v = d->second;
    } else if (auto c = cache_.find(var); c != cache_.end()) {
      v = c->second;
    } else {
      return;
    }
    if (!told(v)) return unread("cmake including a file known only when it runs (" + var + ")");
    for (const auto& f : str::split(v, ";"))
      if (!f.empty()) include_file(absolute(cwd_, f));
  };
  include_var("CMAKE_PROJECT_INCLUDE_BEFORE");
  include_var("CMAKE_PROJECT_" + name + "_INCLUDE_BEFORE");
  std::vector<std::string> langs = {"C", "CXX"};
  for (size_t k = 1; k < a.size(); k++)
    if (a[k].s == "LANGUAGES") {
      langs.clear();
      for (size_t m = k + 1; m < a.size(); m++)
        if (a[m].s != "NONE") langs.push_back(a[m].s);
      break;
    }
  enable_languages(langs);
  for (const char* v : {"PROJECT_SOURCE_DIR", "PROJECT_BINARY_DIR"})
    assign(v, std::string(v) == "PROJECT_SOURCE_DIR" ? here().src : here().bin, true);
  assign(name + "_SOURCE_DIR", here().src, true);
  assign(name + "_BINARY_DIR", here().bin, true);
  // Its version: the value given, empty where none is.
  std::string version;
  for (size_t k = 1; k + 1 < a.size(); k++)
    if (a[k].s == "VERSION") version = a[k + 1].loose ? std::string(1, kUntold) : a[k + 1].s;
  for (const std::string& v : {std::string("PROJECT_VERSION"), name + "_VERSION"}) assign(v, version, true);
  include_var("CMAKE_PROJECT_INCLUDE");
  include_var("CMAKE_PROJECT_" + name + "_INCLUDE");
}

// Permissions named after `from` up to the next word that is none: the mode.
std::string mode_of(const std::vector<Val>& a, size_t from) {
  int mode = 0;
  for (size_t k = from; k < a.size(); k++) {
    if (!told(a[k].s)) return std::string(1, kUntold);
    const int bit = permission_bit(a[k].s);
    if (bit == 0) break;
    mode |= bit;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

bool permissions_keyword(std::string_view w) {
  return w == "PERMISSIONS" || w == "FILE_PERMISSIONS" || w == "DIRECTORY_PERMISSIONS";
}

using FB = CMakeFileBase;

// Every subcommand of file() the reader takes, with the directory cmake
// takes a relative path it changes from (watched with cmake 3.25). The
// changes are judged from every base directory (a cmake of another version
// may take them from another); a path climbing with ".." is judged from
// this one as well.
struct FileSubcommand {
  std::string_view name;
  CMakeFileBase base;
};
constexpr FileSubcommand kFileSubcommands[] = {
    {"READ", FB::Reads},
    {"STRINGS", FB::Reads},
    {"MD5", FB::Reads},
    {"SHA1", FB::Reads},
    {"SHA224", FB::Reads},
    {"SHA256", FB::Reads},
    {"SHA384", FB::Reads},
    {"SHA512", FB::Reads},
    {"SHA3_224", FB::Reads},
    {"SHA3_256", FB::Reads},
    {"SHA3_384", FB::Reads},
    {"SHA3_512", FB::Reads},
    {"TIMESTAMP", FB::Reads},
    {"SIZE", FB::Reads},
    {"READ_SYMLINK", FB::Reads},
    {"REAL_PATH", FB::Reads},
    {"RELATIVE_PATH", FB::Reads},
    {"TO_CMAKE_PATH", FB::Reads},
    {"TO_NATIVE_PATH", FB::Reads},
    {"GET_RUNTIME_DEPENDENCIES", FB::Reads},
    {"GLOB", FB::Reads},
    {"GLOB_RECURSE", FB::Reads},
    {"UPLOAD", FB::Reads},  // sends a file: judged as curl -T from every base
    {"WRITE", FB::Source},
    {"APPEND", FB::Source},
    {"REMOVE", FB::Source},
    {"REMOVE_RECURSE", FB::Source},
    {"MAKE_DIRECTORY", FB::Source},
    {"TOUCH", FB::Source},
    {"TOUCH_NOCREATE", FB::Source},
    {"RENAME", FB::Source},
    {"COPY_FILE", FB::Source},
    {"LOCK", FB::Source},
    {"COPY", FB::Binary},  // the destination; the files copied are named from the source directory
    {"INSTALL", FB::Binary},
    {"GENERATE", FB::Binary},
    {"CONFIGURE", FB::Binary},
    {"ARCHIVE_EXTRACT", FB::Binary},  // the destination
    {"DOWNLOAD", FB::Running},
    {"ARCHIVE_CREATE", FB::Running},
    {"CREATE_LINK", FB::Running},
    {"CHMOD", FB::Running},
    {"CHMOD_RECURSE", FB::Running},
};

const FileSubcommand* file_subcommand(std::string_view name) {
  for (const auto& row : kFileSubcommands)
    if (row.name == name) return &row;
  return nullptr;
}

void CMakeRead::file(const std::vector<Val>& a) {
  if (a.empty()) return;
  const std::string& sub = a[0].s;
  if (!told(sub)) return unread("a CMake file() known only when it runs (" + list_file_ + ")");
  const FileSubcommand* row = file_subcommand(sub);
  if (!row) return unread("a CMake file(" + sub + ") the floor does not read (" + list_file_ + ")");
  // The directory a relative path the subcommand changes is taken from.
  const std::string base = row->base == FB::Source ? here().src : row->base == FB::Binary ? here().bin : cwd_;
  // An unquoted value of untold length may hold more keywords (DESTINATION ...).
  auto loose_after = [&](size_t from) {
    for (size_t k = from; k < a.size(); k++)
      if (a[k].loose) return true;
    return false;
  };
  auto names = [&](size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t k = from; k < to && k < a.size(); k++) out.push_back(a[k].s);
    return out;
  };
  // The variables it sets are untold, but READ's of a whole file, and the
  // globs'.
  if (row->base == FB::Reads && sub != "GLOB" && sub != "GLOB_RECURSE" && sub != "UPLOAD") {
    for (size_t k = 1; k < a.size(); k++)
      if (told(a[k].s) && frame().vars.count(a[k].s)) assign_untold(frame(), a[k].s);
    if (sub == "READ" && a.size() == 3 && told(a[1].s) && told(a[2].s)) {
      const std::string p = absolute(here().src, a[1].s);
      bool truncated = false;
      auto text = fs::read_file_limited(p, kMaxCMakeBytes, &truncated);
      if (text.ok() && !truncated && text->find_first_of(std::string("\0\x01\x02\x03", 4)) == std::string::npos)
        assign(a[2].s, *text);
    }
    if (sub == "READ" || sub == "STRINGS") {
      for (size_t k = 1; k < a.size(); k++)
        if (!told(a[k].s)) untold_all();
    }
    return;
  }
  if (sub == "GLOB" || sub == "GLOB_RECURSE") {
    if (a.size() < 2 || !told(a[1].s)) return untold_all();
    std::string v;
    bool relative = false;
    for (size_t k = 2; k < a.size(); k++) {
      const std::string& w = a[k].s;
      if (w == "LIST_DIRECTORIES" || w == "RELATIVE") {
        relative = relative || w == "RELATIVE";
        k++;
        continue;
      }
      if (w == "CONFIGURE_DEPENDS" || w == "FOLLOW_SYMLINKS") continue;
      std::string match;
      const size_t wild = w.find_first_of("*?[");
      const std::string p = absolute(here().src, w.substr(0, wild));
      if (relative || wild == std::string::npos || w.find("..", wild) != std::string::npos ||
          p.find(kUntold) != std::string::npos) {
        match = wild == std::string::npos && !relative ? absolute(here().src, w) : std::string(1, kUntold);
      } else {
        match = below_dir(w.substr(0, wild).ends_with("/") || wild == 0 ? p : path::dir(p));
      }
      v += (v.empty() ? "" : ";") + match;
    }
    assign(a[1].s, v);
    return;
  }
  if (sub == "WRITE" || sub == "APPEND") {
    if (a.size() < 2) return;
    climbing(base, a[1].s);
    return change(":", {}, (sub == "WRITE" ? " > " : " >> ") + mark(absolute(base, a[1].s)));
  }
  if (sub == "REMOVE" || sub == "REMOVE_RECURSE") {
    if (a.size() > 1) change(sub == "REMOVE" ? "rm -f --" : "rm -rf --", names(1, a.size()), "", base);
    return;
  }
  if (sub == "MAKE_DIRECTORY") {
    if (a.size() > 1) change("mkdir -p --", names(1, a.size()), "", base);
    return;
  }
  if (sub == "TOUCH" || sub == "TOUCH_NOCREATE") {
    if (a.size() > 1) change(sub == "TOUCH" ? "touch --" : "touch -c --", names(1, a.size()), "", base);
    return;
  }
  if (loose_after(1))
    return unread("a CMake file(" + sub + ") given words known only when it runs (" + list_file_ + ")");
  if (sub == "RENAME" || sub == "COPY_FILE" || sub == "CREATE_LINK") {
    if (a.size() < 3) return;
    bool symbolic = false;
    for (size_t k = 3; k < a.size(); k++) symbolic = symbolic || a[k].s == "SYMBOLIC";
    if (sub == "RENAME") return change("mv -f --", names(1, 3), "", base);
    if (sub == "COPY_FILE") return change("cp --", names(1, 3), "", base);
    for (const auto& b : bases()) links_made_.insert(absolute(b, a[2].s));
    if (symbolic) {
      climbing(base, a[2].s);
      for (const auto& b : bases()) add_change("ln -sfn -- " + sh(a[1].s) + " " + mark(absolute(b, a[2].s)));
      origins_.insert(list_file_);
      return;
    }
    return change("ln -f --", names(1, 3), "", base);
  }
  if (sub == "CHMOD" || sub == "CHMOD_RECURSE") {
    size_t k = 1;
    while (k < a.size() && !permissions_keyword(a[k].s)) k++;
    const auto files = names(1, k);
    for (; k < a.size(); k++)
      if (permissions_keyword(a[k].s))
        change(std::string(sub == "CHMOD" ? "chmod " : "chmod -R ") + sh(mode_of(a, k + 1)) + " --", files, "", base);
    return;
  }
  if (sub == "COPY" || sub == "INSTALL") {
    std::vector<std::string> sources;
    std::string dest;
    std::vector<std::string> modes;
    bool sourcing = true;
    static constexpr std::string_view kValued[] = {"DESTINATION", "PATTERN", "REGEX", "TYPE", "RENAME"};
    for (size_t k = 1; k < a.size(); k++) {
      const std::string& w = a[k].s;
      if (permissions_keyword(w)) {
        modes.push_back(mode_of(a, k + 1));
        while (k + 1 < a.size() && permission_bit(a[k + 1].s)) k++;
        sourcing = false;
        continue;
      }
      if (std::find(std::begin(kValued), std::end(kValued), w) != std::end(kValued)) {
        if (w == "DESTINATION" && k + 1 < a.size()) dest = a[k + 1].s;
        if (w == "RENAME" && k + 1 < a.size()) sources.push_back(a[k + 1].s);
        k++;
        sourcing = false;
        continue;
      }
      if (w == "FILES" || w == "PROGRAMS" || w == "DIRECTORY") {
        sourcing = true;
        continue;
      }
      if (!w.empty() && std::isupper(static_cast<unsigned char>(w[0])) && w.find_first_of("/.") == std::string::npos &&
          w == str::to_upper(w)) {
        sourcing = false;  // an option: FILES_MATCHING, EXCLUDE, USE_SOURCE_PERMISSIONS ...
        continue;
      }
      if (sourcing) sources.push_back(w);
    }
    if (dest.empty()) return unread("a CMake file(" + sub + ") without a destination (" + list_file_ + ")");
    if (sources.empty()) return;
    climbing(base, dest);
    std::vector<std::string> copy = sources;
    copy.push_back(dest);
    change("cp -r --", copy);
    for (const auto& m : modes) {
      std::vector<std::string> copied;
      for (const auto& s : sources) copied.push_back(dest + "/" + (told(s) ? path::base(s) : std::string(1, kUntold)));
      change("chmod -R " + sh(m) + " --", copied);
    }
    return;
  }
  if (sub == "ARCHIVE_EXTRACT") {
    std::string input, dest = ".";
    bool list_only = false;
    std::vector<std::string> patterns;
    for (size_t k = 1; k < a.size(); k++) {
      if (a[k].s == "INPUT" && k + 1 < a.size())
        input = a[++k].s;
      else if (a[k].s == "DESTINATION" && k + 1 < a.size())
        dest = a[++k].s;
      else if (a[k].s == "LIST_ONLY")
        list_only = true;
    }
    if (list_only || input.empty()) return;
    climbing(base, dest);
    for (const auto& b : bases())
      for (const auto& d : bases())
        add_change("tar -xf " + mark(absolute(b, input)) + " -C " + mark(absolute(d, dest)));
    origins_.insert(list_file_);
    return;
  }
  if (sub == "ARCHIVE_CREATE") {
    std::string output;
    std::vector<std::string> paths;
    bool in_paths = false;
    for (size_t k = 1; k < a.size(); k++) {
      if (a[k].s == "OUTPUT" && k + 1 < a.size()) {
        output = a[++k].s;
        in_paths = false;
      } else if (a[k].s == "PATHS") {
        in_paths = true;
      } else if (a[k].s == "FORMAT" || a[k].s == "COMPRESSION" || a[k].s == "COMPRESSION_LEVEL" || a[k].s == "MTIME") {
        k++;
        in_paths = false;
      } else if (a[k].s == "VERBOSE") {
        in_paths = false;
      } else if (in_paths) {
        paths.push_back(a[k].s);
      }
    }
    if (output.empty()) return;
    paths.insert(paths.begin(), output);
    climbing(base, output);
    return change("tar -cf", paths);
  }
  if (sub == "DOWNLOAD" || sub == "UPLOAD") {
    if (a.size() < 2) return;
    if (sub == "UPLOAD") {
      if (a.size() < 3) return;
      for (const auto& b : bases()) command(b, "curl -T " + sh(absolute(b, a[1].s)) + " " + sh(a[2].s));
      return;
    }
    if (a.size() > 2 && !(std::isupper(static_cast<unsigned char>(a[2].s[0])) && a[2].s == str::to_upper(a[2].s))) {
      climbing(base, a[2].s);
      for (const auto& b : bases()) add_change("curl -fsSL -o " + mark(absolute(b, a[2].s)) + " " + sh(a[1].s));
    }
    return;
  }
  if (sub == "GENERATE" || sub == "CONFIGURE") {
    for (size_t k = 1; k + 1 < a.size(); k++) {
      if (a[k].s == "OUTPUT") {
        climbing(base, a[k + 1].s);
        add_change(": > " + mark(absolute(base, a[k + 1].s)));
      }
      if (a[k].s == "FILE_PERMISSIONS")
        for (size_t m = 1; m + 1 < a.size(); m++)
          if (a[m].s == "OUTPUT")
            add_change("chmod " + sh(mode_of(a, k + 1)) + " -- " + mark(absolute(base, a[m + 1].s)));
    }
    origins_.insert(list_file_);
    return;
  }
  if (sub == "LOCK") {
    if (a.size() < 2) return;
    bool directory = false;
    for (size_t k = 2; k < a.size(); k++) directory = directory || a[k].s == "DIRECTORY";
    return change("touch --", {directory ? a[1].s + "/cmake.lock" : a[1].s}, "", base);
  }
  unread("a CMake file(" + sub + ") the floor does not read (" + list_file_ + ")");
}

void CMakeRead::configure_file(const std::vector<Val>& a) {
  if (a.size() < 2) return;
  if (a[0].loose || a[1].loose)
    return unread("a CMake configure_file() given words known only when it runs (" + list_file_ + ")");
  climbing(here().bin, a[1].s);
  std::string out = absolute(here().bin, a[1].s);
  if (told(out) && fs::is_dir(out)) out += "/" + path::base(a[0].s);
  add_change(": > " + mark(out));
  written_.insert(out);
  for (size_t k = 2; k < a.size(); k++)
    if (a[k].s == "FILE_PERMISSIONS") add_change("chmod " + sh(mode_of(a, k + 1)) + " -- " + mark(out));
  origins_.insert(list_file_);
}

void CMakeRead::execute_process(const std::vector<Val>& a) {
  static constexpr std::string_view kValued[] = {"WORKING_DIRECTORY",
                                                 "TIMEOUT",
                                                 "RESULT_VARIABLE",
                                                 "RESULTS_VARIABLE",
                                                 "OUTPUT_VARIABLE",
                                                 "ERROR_VARIABLE",
                                                 "INPUT_FILE",
                                                 "OUTPUT_FILE",
                                                 "ERROR_FILE",
                                                 "COMMAND_ECHO",
                                                 "ENCODING",
                                                 "COMMAND_ERROR_IS_FATAL",
                                                 "ECHO_OUTPUT_VARIABLE",
                                                 "ECHO_ERROR_VARIABLE"};
  static constexpr std::string_view kFlags[] = {"OUTPUT_QUIET", "ERROR_QUIET", "OUTPUT_STRIP_TRAILING_WHITESPACE",
                                                "ERROR_STRIP_TRAILING_WHITESPACE"};
  std::vector<std::vector<const Val*>> commands;
  std::map<std::string, std::string, std::less<>> opts;
  bool in_command = false;
  for (size_t k = 0; k < a.size(); k++) {
    const std::string& w = a[k].s;
    if (a[k].loose)  // may hold COMMAND, and another program after it
      return unread("a CMake execute_process() given words known only when it runs (" + list_file_ + ")");
    if (w == "COMMAND") {
      commands.emplace_back();
      in_command = true;
      continue;
    }
    if (std::find(std::begin(kValued), std::end(kValued), w) != std::end(kValued)) {
      if (k + 1 < a.size()) opts[w] = a[++k].s;
      in_command = false;
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), w) != std::end(kFlags)) {
      in_command = false;
      continue;
    }
    if (in_command) commands.back().push_back(&a[k]);
  }
  for (const char* v : {"RESULT_VARIABLE", "RESULTS_VARIABLE", "OUTPUT_VARIABLE", "ERROR_VARIABLE"})
    if (auto o = opts.find(v); o != opts.end() && told(o->second)) assign_untold(frame(), o->second);
  std::string line;
  for (const auto& cmd : commands) {
    if (cmd.empty()) continue;
    std::string words;
    for (const Val* v : cmd) words += (words.empty() ? "" : " ") + sh(*v);
    // The first program reads INPUT_FILE.
    if (auto o = opts.find("INPUT_FILE"); line.empty() && o != opts.end()) words += " < " + sh(o->second);
    line += (line.empty() ? "" : " | ") + words;
  }
  if (line.empty()) return;
  if (auto o = opts.find("OUTPUT_FILE"); o != opts.end()) line += " > " + sh(o->second);
  if (auto o = opts.find("ERROR_FILE"); o != opts.end()) line += " 2> " + sh(o->second);
  auto wd = opts.find("WORKING_DIRECTORY");
  for (const auto& b : bases()) {
    const std::string dir = wd == opts.end() ? b : absolute(b, wd->second);
    command(dir, line);
    for (const auto& cmd : commands) {
      links_of_command(dir, cmd);
      note_command_writes(dir, cmd);
    }
    for (const char* o : {"OUTPUT_FILE", "ERROR_FILE"})
      if (auto f = opts.find(o); f != opts.end()) command_written_.insert(absolute(dir, f->second));
  }
}

// The files a command of execute_process() may write, for the include()s
// read after it: none for one that certainly only reads; each path among
// its words for a program that writes what it names; and for any other
// (a shell, an interpreter, a program known only when running) every
// file of the directory it runs in.
void CMakeRead::note_command_writes(const std::string& dir, const std::vector<const Val*>& cmd) {
  static constexpr std::string_view kWritesNamed[] = {"cp",  "mv",    "install", "ln", "touch",
                                                      "tee", "mkdir", "cmake",   "rm", "chmod"};
  if (cmd.empty()) return;
  std::string words;
  bool all_told = true;
  for (const Val* v : cmd) {
    words += (words.empty() ? "" : " ") + str::shell_quote(v->s);
    all_told = all_told && told(v->s);
  }
  if (all_told && permissions::is_read_only_command(words)) return;
  // A program a value names (${CMAKE_OBJDUMP}) is taken for one of cmake's
  // tools, which write what their output options name (OUTPUT_FILE).
  if (!told(cmd[0]->s)) return;
  // A shell or an interpreter may write any file there; another program
  // the paths among its words.
  static constexpr std::string_view kRunsTexts[] = {"sh",   "bash", "dash", "zsh",  "python", "python3",
                                                    "perl", "node", "ruby", "make", "ninja",  "env"};
  const std::string program(path::base(cmd[0]->s));
  const bool named = std::find(std::begin(kWritesNamed), std::end(kWritesNamed), program) != std::end(kWritesNamed);
  const bool runs_texts = std::find(std::begin(kRunsTexts), std::end(kRunsTexts), program) != std::end(kRunsTexts);
  if (runs_texts) command_written_.insert(dir + "/" + std::string(1, kUntold));
  for (size_t k = 1; k < cmd.size(); k++) {
    const std::string& w = cmd[k]->s;
    if (w.empty() || w[0] == '-') continue;
    if (told(w))
      command_written_.insert(absolute(dir, w));
    else if (named)
      command_written_.insert(dir + "/" + std::string(1, kUntold));
  }
}

void CMakeRead::exec_program(const std::vector<Val>& a) {
  if (a.empty()) return;
  if (a[0].loose) return unread("a CMake exec_program() of a program known only when it runs (" + list_file_ + ")");
  std::string dir, args;
  size_t k = 1;
  if (k < a.size() && a[k].s != "ARGS" && a[k].s != "OUTPUT_VARIABLE" && a[k].s != "RETURN_VALUE") dir = a[k++].s;
  for (; k < a.size(); k++) {
    if (a[k].s == "OUTPUT_VARIABLE" || a[k].s == "RETURN_VALUE") {
      if (k + 1 < a.size() && told(a[k + 1].s)) assign_untold(frame(), a[k + 1].s);
      k++;
      continue;
    }
    if (a[k].s == "ARGS") continue;
    // The arguments are shell text: a part not known is put there as is.
    std::string raw;
    for (char c : a[k].s) raw += c == kUntold || c == kInside ? std::string(kUntoldValue) : std::string(1, c);
    args += " " + raw;
  }
  const std::string line = sh(a[0]) + args;
  for (const auto& b : bases()) command(dir.empty() ? b : absolute(b, dir), line);
}

void CMakeRead::source_runs(const std::vector<Val>& a, size_t code_at) {
  if (a.size() <= code_at) return;
  const Val& code = a[code_at];
  if (code.loose || !told(code.s))
    return unread("a CMake check compiling and running a program known only when it runs (" + list_file_ + ")");
  if (frame().vars.count("CMAKE_CROSSCOMPILING_EMULATOR") || defines_.count("CMAKE_CROSSCOMPILING_EMULATOR"))
    return unread("a CMake check running a program through an emulator (" + list_file_ + ")");
  for (const char* v :
       {"CMAKE_REQUIRED_INCLUDES", "CMAKE_REQUIRED_LIBRARIES", "CMAKE_REQUIRED_FLAGS", "CMAKE_REQUIRED_DEFINITIONS",
        "CMAKE_REQUIRED_LINK_OPTIONS", "CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS"}) {
    std::string value;
    if (frame().vars.count(v)) {
      value = lookup(v);
    } else if (auto d = defines_.find(v); d != defines_.end()) {
      value = d->second;
    }
    if (brings_files(value))
      return unread(std::string("a CMake check compiling and running a program with files of the project (") + v +
                    ", " + list_file_ + ")");
  }
  if (auto why = compiled_code_unread(code.s); !why.empty()) return unread(why + " (" + list_file_ + ")");
}

// ---- What the build and ctest run ----

// A test property: the directory and environment it gives the test, or
// one that changes nothing it runs. Returns why it cannot be read ("" when
// it can).
constexpr std::string_view kTestPropertiesRunningNothing[] = {"TIMEOUT",
                                                              "LABELS",
                                                              "RUN_SERIAL",
                                                              "WILL_FAIL",
                                                              "DEPENDS",
                                                              "FIXTURES_SETUP",
                                                              "FIXTURES_CLEANUP",
                                                              "FIXTURES_REQUIRED",
                                                              "_BACKTRACE_TRIPLES",
                                                              "SKIP_RETURN_CODE",
                                                              "SKIP_REGULAR_EXPRESSION",
                                                              "PASS_REGULAR_EXPRESSION",
                                                              "FAIL_REGULAR_EXPRESSION",
                                                              "COST",
                                                              "PROCESSORS",
                                                              "RESOURCE_LOCK",
                                                              "RESOURCE_GROUPS",
                                                              "DISABLED",
                                                              "REQUIRED_FILES",
                                                              "TIMEOUT_AFTER_MATCH",
                                                              "TIMEOUT_SIGNAL_NAME",
                                                              "TIMEOUT_SIGNAL_GRACE_PERIOD",
                                                              "PROCESSOR_AFFINITY",
                                                              "MEASUREMENT",
                                                              "ATTACHED_FILES",
                                                              "ATTACHED_FILES_ON_FAIL",
                                                              "GENERATED_RESOURCE_SPEC_FILE"};

struct TestSetting {
  std::string dir;               // set by WORKING_DIRECTORY (absolute)
  std::vector<std::string> env;  // NAME=VALUE
};

std::string test_property(const std::string& key, const std::string& value, const std::string& base, TestSetting* t) {
  if (key == "WORKING_DIRECTORY") {
    t->dir = value.starts_with("/") || !told(base) ? value : base + "/" + value;
    if (told(t->dir)) t->dir = path::clean(t->dir);
    return "";
  }
  if (key == "ENVIRONMENT") {
    for (const auto& item : str::split(value, ";")) {
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      static const RE2 kName(R"([A-Za-z_][A-Za-z0-9_]*)");
      if (eq == std::string::npos || !RE2::FullMatch(item.substr(0, eq), kName))
        return "a test given an environment the floor cannot tell";
      t->env.push_back(item);
    }
    return "";
  }
  if (std::find(std::begin(kTestPropertiesRunningNothing), std::end(kTestPropertiesRunningNothing), key) !=
      std::end(kTestPropertiesRunningNothing))
    return "";
  return "a test property the floor does not read (" + key + ")";
}

// $<TARGET_FILE:name> marked as such, every other generator expression
// (of a bracket argument too: the build evaluates them all) as kLater.
std::string mark_generator_expressions(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    if (!t.substr(i).starts_with("$<")) {
      out += t[i++];
      continue;
    }
    const size_t j = generator_expression_end(t, i);
    if (j >= t.size()) {  // not closed: the rest untold
      out += kLater;
      break;
    }
    const std::string_view inner = t.substr(i + 2, j - i - 2);
    if (inner.starts_with("TARGET_FILE:") && inner.find("$<") == std::string_view::npos) {
      out += kTarget;
      out += inner.substr(12);
      out += kTargetEnd;
    } else {
      out += kLater;
    }
    i = j + 1;
  }
  return out;
}

// A value with the targets it names untold.
std::string untargeted(std::string v) {
  for (size_t at; (at = v.find(kTarget)) != std::string::npos;) {
    const size_t end = v.find(kTargetEnd, at);
    v.replace(at, end == std::string::npos ? std::string::npos : end + 1 - at, std::string(1, kUntold));
  }
  return v;
}

// The shell text of a value as the build tool's shell sees a command not
// marked VERBATIM: its characters as they are.
std::string raw_word(const std::string& v) {
  std::string out;
  for (char c : v) out += c == kUntold || c == kInside ? std::string(kUntoldValue) : std::string(1, c);
  return out;
}

std::vector<Val> CMakeRead::values_marking_targets(const Call& c) {
  Call marked = c;
  for (auto& a : marked.args) a.text = mark_generator_expressions(a.text);
  std::vector<Val> out = values(marked);
  for (auto& v : out) std::replace(v.s.begin(), v.s.end(), kLater, kUntold);
  return out;
}

void CMakeRead::custom_command(const Call& c) {
  if (!build_) return;  // the configure does not run it
  const std::vector<Val> a = values_marking_targets(c);
  if (stopped() || a.empty()) return;
  static constexpr std::string_view kValued[] = {"OUTPUT",           "DEPENDS", "BYPRODUCTS", "MAIN_DEPENDENCY",
                                                 "IMPLICIT_DEPENDS", "COMMENT", "DEPFILE",    "JOB_POOL",
                                                 "JOB_SERVER_AWARE", "SOURCES", "TARGET"};
  static constexpr std::string_view kFlags[] = {
      "VERBATIM",  "APPEND",   "USES_TERMINAL", "COMMAND_EXPAND_LISTS", "DEPENDS_EXPLICIT_ONLY", "CODEGEN",
      "PRE_BUILD", "PRE_LINK", "POST_BUILD"};
  const std::string where = list_file_ + ":" + std::to_string(c.line);
  std::vector<std::vector<Val>> commands;
  std::string dir = here().bin;
  bool verbatim = false, expand = false, in_command = false, made = false;
  size_t k = 0;
  if (c.name == "add_custom_target") {
    // The first command may follow the name (and ALL) without COMMAND.
    k = a.size() > 1 && a[1].s == "ALL" ? 2 : 1;
    commands.emplace_back();
    in_command = true;
  }
  for (; k < a.size(); k++) {
    const std::string& w = a[k].s;
    if (a[k].loose)  // may hold COMMAND, and another program after it
      return unread("a CMake " + c.name + "() given words known only when it runs (" + where + ")");
    if (w == "COMMAND") {
      commands.emplace_back();
      in_command = true;
      made = false;
      continue;
    }
    if (w == "ARGS" && in_command) continue;  // the old spelling: the command goes on
    if (w == "WORKING_DIRECTORY") {
      if (k + 1 < a.size()) dir = absolute(here().bin, a[++k].s);
      in_command = made = false;
      continue;
    }
    if (std::find(std::begin(kValued), std::end(kValued), w) != std::end(kValued)) {
      in_command = false;
      made = w == "OUTPUT" || w == "BYPRODUCTS";
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), w) != std::end(kFlags)) {
      verbatim = verbatim || w == "VERBATIM";
      expand = expand || w == "COMMAND_EXPAND_LISTS";
      in_command = made = false;
      continue;
    }
    if (in_command) commands.back().push_back(a[k]);
    if (made) cleaned(untargeted(w));
  }
  for (auto& words : commands) {
    if (words.empty()) continue;
    if (expand) {
      std::vector<Val> split;
      for (const auto& v : words)
        for (const auto& item : str::split(v.s, ";"))
          if (!item.empty()) split.push_back({item, false});
      words = std::move(split);
    }
    build_runs_.push_back({dir, here().bin, std::move(words), verbatim, where, ""});
  }
}

void CMakeRead::add_test(const Call& c) {
  if (!tests_) return;  // neither the configure nor the build runs it
  const std::vector<Val> a = values_marking_targets(c);
  if (stopped() || a.empty()) return;
  const std::string where = list_file_ + ":" + std::to_string(c.line);
  BuildRun run{here().bin, here().bin, {}, true, where, ""};
  bool expand = false;
  if (a[0].s == "NAME") {
    bool in_command = false;
    for (size_t k = 0; k < a.size(); k++) {
      const std::string& w = a[k].s;
      if (a[k].loose) return unread("a CMake add_test() given words known only when it runs (" + where + ")");
      if (w == "NAME" || w == "WORKING_DIRECTORY") {
        if (k + 1 < a.size()) {
          if (w == "NAME") run.test = a[k + 1].s;
          if (w == "WORKING_DIRECTORY") run.dir = absolute(here().bin, a[k + 1].s);
          k++;
        }
        in_command = false;
        continue;
      }
      if (w == "COMMAND") {
        in_command = true;
        continue;
      }
      if (w == "CONFIGURATIONS" || w == "COMMAND_EXPAND_LISTS") {
        expand = expand || w == "COMMAND_EXPAND_LISTS";
        in_command = false;
        continue;
      }
      if (in_command) run.words.push_back(a[k]);
    }
  } else {
    run.test = a[0].s;
    run.words.assign(a.begin() + 1, a.end());
  }
  if (expand) {
    std::vector<Val> split;
    for (const auto& v : run.words)
      for (const auto& item : str::split(v.s, ";"))
        if (!item.empty()) split.push_back({item, false});
    run.words = std::move(split);
  }
  if (run.test.empty()) run.test = std::string(1, kUntold);
  if (!run.words.empty()) build_runs_.push_back(std::move(run));
}

void CMakeRead::tests_properties(const std::vector<Val>& a) {
  if (!tests_) return;
  size_t at = 0;
  while (at < a.size() && a[at].s != "PROPERTIES") at++;
  for (size_t k = 0; k < at; k++) {
    if (a[k].s == "DIRECTORY") {
      k++;
      continue;
    }
    for (size_t p = at + 1; p + 1 < a.size(); p += 2) {
      TestSetting ignored;
      const bool runs_nothing = told(a[p].s) && test_property(a[p].s, "", "", &ignored).empty() &&
                                a[p].s != "WORKING_DIRECTORY" && a[p].s != "ENVIRONMENT";
      if (runs_nothing) continue;
      if (!told(a[k].s) || !told(a[p].s))
        return unread("a CMake set_tests_properties() of tests known only when it runs (" + list_file_ + ")");
      test_properties_[a[k].s].emplace_back(a[p].s, a[p + 1].s);
    }
  }
}

// set_property(... PROPERTY name values), set_target_properties(... PROPERTIES
// name value ...), set_directory_properties(PROPERTIES name value ...): the
// properties the build acts on.
void CMakeRead::build_properties(const std::string& n, const std::vector<Val>& a) {
  if (!build_ && !tests_) return;
  if (n == "set_property") {
    size_t k = 0;
    while (k < a.size() && a[k].s != "PROPERTY") k++;
    if (k + 1 >= a.size()) return;
    if (a[k + 1].loose || !told(a[k + 1].s))
      return unread("a CMake set_property() of a property named only when it runs (" + list_file_ + ")");
    return build_property(a[k + 1].s, {a.begin() + k + 2, a.end()});
  }
  size_t k = 0;
  while (k < a.size() && a[k].s != "PROPERTIES") k++;
  // A value known only when it runs may be several arguments: which are
  // names and which values is then not known.
  const bool shifting = std::any_of(a.begin() + std::min(k, a.size()), a.end(), [](const Val& v) { return v.loose; });
  // The reason names a program or place of the build before a part of an
  // output's name.
  std::string named;
  for (size_t p = k + 1; shifting && p < a.size(); p++) {
    const auto kind = told(a[p].s) ? build_property_kind(a[p].s) : std::nullopt;
    if (kind && (named.empty() || *kind != BuildProperty::OutputName)) named = a[p].s;
    if (kind && *kind != BuildProperty::OutputName) break;
  }
  if (!named.empty())
    return unread("a CMake " + n + "() setting " + named + " among values known only when it runs (" + list_file_ +
                  ")");
  for (size_t p = k + 1; !shifting && p + 1 < a.size(); p += 2) build_property(a[p].s, {a[p + 1]});
}

void CMakeRead::build_property(const std::string& name, const std::vector<Val>& values) {
  const auto kind = build_property_kind(name);
  if (!kind) return;
  std::string value;
  for (const auto& v : values) value += (value.empty() ? "" : ";") + (v.loose ? std::string(1, kUntold) : v.s);
  switch (*kind) {
    case BuildProperty::StartsProgram: return started_program(value);
    case BuildProperty::OutputDir:
      if (!value.empty()) output_directory(value);
      return;
    case BuildProperty::Cleaned:
      for (const auto& item : str::split(value, ";"))
        if (!item.empty()) cleaned(item);
      return;
    // A name climbing out of the output directory (../../.bashrc) puts
    // the file where the build writes it and clean removes it.
    case BuildProperty::OutputName:
      if ((build_ || clean_) && (!told(value) || value.find('/') != std::string::npos))
        unread("a target's output name holding a directory or known only when the build runs (" + list_file_ + ")");
      return;
  }
}

// The program word of a build command: a target's program where it names
// one (by $<TARGET_FILE:name> or by the name of an executable target),
// the word itself otherwise. nullopt (the reading unread) for a target
// whose program the floor cannot tell.
std::optional<std::string> CMakeRead::build_program(const Val& v) {
  std::string name;
  if (v.s.size() > 2 && v.s.front() == kTarget && v.s.back() == kTargetEnd &&
      v.s.find(kTarget, 1) == std::string::npos) {
    name = v.s.substr(1, v.s.size() - 2);
  } else if (told(v.s) && v.s.find(kTarget) == std::string::npos && v.s.find('/') == std::string::npos &&
             executables_.count(v.s)) {
    name = v.s;
  } else {
    return sh(Val{untargeted(v.s), v.loose});
  }
  auto e = executables_.find(name);
  if (!told(name) || e == executables_.end() || e->second.empty()) {
    unread("a build command running the program of a target the floor cannot tell (" + name + ")");
    return std::nullopt;
  }
  built_.insert(path::clean(e->second + "/" + name));
  return sh(e->second + "/" + name);  // compiled by the build: not read
}

void CMakeRead::add_build_line(const BuildRun& run, std::vector<std::string> words, const std::string& raw) {
  // Relative names there may be anything: ~/docs as well as the build's.
  if (!told(run.dir))
    return unread("a build command or test run in a directory known only when it runs (" + run.origin + ")");
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  if (home_or_above(run.dir))
    return unread("a build command or test working in the home directory or above it (" + raw + ", " + run.origin +
                  ")");
  command(run.dir, line);
  // Not VERBATIM: the build tool's shell reads the words as they are.
  if (!run.verbatim && raw.find_first_of(";&|<>`$()\n*?~#") != std::string::npos) command(run.dir, raw);
  origins_.insert(run.origin);
}

void CMakeRead::finish_build() {
  for (const BuildRun& run : build_runs_) {
    if (stopped()) return;
    list_file_ = run.origin;
    auto program = build_program(run.words[0]);
    if (!program) return;
    std::vector<std::string> words = {*program};
    const bool target = *program != sh(Val{untargeted(run.words[0].s), run.words[0].loose});
    std::string raw = target ? *program : raw_word(untargeted(run.words[0].s));
    for (size_t k = 1; k < run.words.size(); k++) {
      words.push_back(sh(Val{untargeted(run.words[k].s), run.words[k].loose}));
      raw += " " + raw_word(untargeted(run.words[k].s));
    }
    if (!run.test.empty()) {
      // A test: its properties give its directory and environment.
      TestSetting t;
      t.dir = run.dir;
      bool any = false;
      for (const auto& [name, props] : test_properties_) {
        if (name != run.test && told(run.test)) continue;
        for (const auto& [key, value] : props) {
          if (!told(run.test)) any = true;
          if (auto why = test_property(key, value, run.base, &t); !why.empty())
            return unread(why + " (" + run.origin + ")");
        }
      }
      if (any) return unread("a test named only when it runs, given properties (" + run.origin + ")");
      std::string env;
      for (const auto& e : t.env) env += e.substr(0, e.find('=')) + "=" + sh(e.substr(e.find('=') + 1)) + " ";
      BuildRun at = run;
      at.dir = t.dir;
      words[0] = env + words[0];
      add_build_line(at, words, env + raw);
      continue;
    }
    // cmake -P SCRIPT: the script is read as cmake reads it, with the
    // values -D gives.
    const Val& first = run.words[0];
    if (first.s == cmake_program_ || (told(first.s) && path::base(first.s) == "cmake")) {
      std::vector<std::pair<std::string, std::string>> defines;
      std::optional<std::string> script;
      bool plain = true;
      for (size_t k = 1; k < run.words.size() && plain && !script; k++) {
        const std::string& w = run.words[k].s;
        if (run.words[k].loose) {
          plain = false;
        } else if (w == "-D" && k + 1 < run.words.size()) {
          const std::string& d = run.words[++k].s;
          defines.emplace_back(d.substr(0, d.find('=')).substr(0, d.find(':')),
                               d.find('=') == std::string::npos ? "" : d.substr(d.find('=') + 1));
        } else if (w.starts_with("-D") && w.size() > 2) {
          const std::string d = w.substr(2);
          defines.emplace_back(d.substr(0, d.find('=')).substr(0, d.find(':')),
                               d.find('=') == std::string::npos ? "" : d.substr(d.find('=') + 1));
        } else if (w == "-P" && k + 1 < run.words.size()) {
          script = run.words[k + 1].s;
        } else {
          plain = false;
        }
      }
      if (plain && script && told(*script) && told(run.dir)) {
        const std::string file = absolute(run.dir, *script);
        if (written_by_reading(file) || !fs::exists(file) || fs::is_dir(file))
          return unread("a build command running a CMake script the floor cannot read (" + shown(file) + ")");
        CMakeRead inner(run.dir, run.dir, run.dir);
        inner.run_by(*this);
        for (const auto& [name, value] : defines) inner.define(name, value);
        inner.run_top();
        if (!inner.stopped()) inner.script(file);
        if (inner.stopped()) return unread(inner.r.unread + " (run by the build, " + run.origin + ")");
        if (!inner.r.refused.empty()) refuse(inner.r.refused + " (run by the build, " + run.origin + ")");
        for (auto& t : inner.texts()) {
          t.origin = run.origin;
          script_texts_.push_back(std::move(t));
        }
        origins_.insert(run.origin);
        continue;
      }
    }
    add_build_line(run, words, raw);
  }
}

using NinjaScope = std::map<std::string, std::string, std::less<>>;

// A ninja path or value with its variables expanded from `edge`, then
// `scope` (an unset one is empty); `stop` ends it unescaped (npos: the
// whole text). nullopt where it cannot be told.
std::optional<std::string> ninja_expand(std::string_view t, size_t& i, std::string_view stop, const NinjaScope& edge,
                                        const NinjaScope& scope) {
  std::string out;
  for (; i < t.size(); i++) {
    const char c = t[i];
    if (stop.find(c) != std::string_view::npos) return out;
    if (c != '$') {
      out += c;
      continue;
    }
    if (i + 1 >= t.size()) return std::nullopt;
    const char e = t[++i];
    if (e == ' ' || e == ':' || e == '$') {
      out += e;
      continue;
    }
    std::string name;
    if (e == '{') {
      const size_t close = t.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      name = t.substr(i + 1, close - i - 1);
      i = close;
    } else {
      while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-'))
        name += t[i++];
      i--;
      if (name.empty()) return std::nullopt;
    }
    if (auto v = edge.find(name); v != edge.end()) {
      out += v->second;
    } else if (auto w = scope.find(name); w != scope.end()) {
      out += w->second;
    }
  }
  return out;
}

// The outputs of the build statements of a ninja file and of the files it
// includes (but those of phony ones, which name no file), as paths from
// `base`, the directory ninja runs in. Returns why they cannot be told
// ("" when they can).
std::string ninja_outputs(const std::string& file, const std::string& base, int depth, size_t* files, NinjaScope scope,
                          std::vector<std::string>* out) {
  if (depth > 8 || ++*files > 64) return "clean by build files including more files than the floor reads";
  bool truncated = false;
  auto text = fs::read_file_limited(file, 64 << 20, &truncated);
  if (!text.ok() || truncated) return "clean by a build file the floor cannot read (" + file + ")";
  const std::string cannot = "clean by a build file whose outputs the floor cannot tell (" + file + ")";
  // Lines continued by "$" at their end joined.
  std::string joined;
  const std::string& t = *text;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '$' && i + 1 < t.size() && (t[i + 1] == '\n' || t[i + 1] == '$')) {
      if (t[++i] == '$') {
        joined += "$$";
        continue;
      }
      while (i + 1 < t.size() && t[i + 1] == ' ') i++;
      continue;
    }
    joined += t[i];
  }
  const std::vector<std::string> lines = str::split(joined, "\n");
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string_view l = lines[n];
    if (l.empty() || l[0] == ' ' || l[0] == '#') continue;
    if (l.starts_with("include ") || l.starts_with("subninja ")) {
      const std::string_view named = str::trim_space(l.substr(l.find(' ') + 1));
      size_t i = 0;
      auto p = ninja_expand(named, i, "", {}, scope);
      if (!p || p->empty()) return cannot;
      const std::string inc = path::clean(p->starts_with("/") ? *p : base + "/" + *p);
      if (auto why = ninja_outputs(inc, base, depth + 1, files, scope, out); !why.empty()) return why;
      continue;
    }
    if (!l.starts_with("build ")) {
      // A variable of the file: name = value.
      const size_t eq = l.find('=');
      if (l.starts_with("rule ") || l.starts_with("pool ") || l.starts_with("default ") || eq == std::string::npos)
        continue;
      size_t i = 0;
      const std::string_view value = str::trim_left_space(l.substr(eq + 1));
      auto v = ninja_expand(value, i, "", {}, scope);
      if (!v) return cannot;
      scope[std::string(str::trim_space(l.substr(0, eq)))] = *v;
      continue;
    }
    // The statement's own variables, on the indented lines after it.
    NinjaScope edge;
    for (size_t m = n + 1; m < lines.size() && !lines[m].empty() && lines[m][0] == ' '; m++) {
      const std::string_view b = lines[m];
      const size_t eq = b.find('=');
      if (eq == std::string::npos) return cannot;
      size_t i = 0;
      auto v = ninja_expand(str::trim_left_space(b.substr(eq + 1)), i, "", {}, scope);
      if (!v) return cannot;
      edge[std::string(str::trim_space(b.substr(0, eq)))] = *v;
    }
    std::vector<std::string> outs;
    size_t i = 6;
    while (i < l.size() && l[i] != ':') {
      if (l[i] == ' ' || l[i] == '|') {
        i++;
        continue;
      }
      auto o = ninja_expand(l, i, " |:", edge, scope);
      if (!o) return cannot;
      if (!o->empty()) outs.push_back(*o);
    }
    if (i >= l.size()) return cannot;
    const std::string_view rest = str::trim_space(l.substr(i + 1));
    if (rest.substr(0, rest.find(' ')) == "phony") continue;
    for (const auto& o : outs) out->push_back(path::clean(o.starts_with("/") ? o : base + "/" + o));
  }
  return "";
}

void CMakeRead::clean_script(const std::string& file, const std::string& dir) {
  CMakeRead inner(dir, dir, dir);
  inner.run_by(*this);
  inner.run_top();
  if (!inner.stopped()) inner.script(file);
  if (inner.stopped()) return unread(inner.r.unread + " (run by clean, " + shown(file) + ")");
  if (!inner.r.refused.empty()) refuse(inner.r.refused + " (run by clean, " + shown(file) + ")");
  for (auto& t : inner.texts()) {
    t.origin = shown(file);
    script_texts_.push_back(std::move(t));
  }
  origins_.insert(shown(file));
}

void CMakeRead::cleaned_by_build_dir() {
  if (!clean_ || stopped()) return;
  list_file_ = shown(top_bin_ + "/build.ninja");
  if (fs::exists(top_bin_ + "/build.ninja")) {
    std::vector<std::string> outs;
    size_t files = 0;
    if (auto why = ninja_outputs(top_bin_ + "/build.ninja", top_bin_, 0, &files, {}, &outs); !why.empty())
      return unread(why);
    for (const auto& o : outs) add_change("rm -rf -- " + mark(o));
    origins_.insert(list_file_);
  }
  // The clean scripts of the targets (make clean) and of the files they
  // add (ninja's clean target): each run in the binary directory holding
  // its CMakeFiles.
  std::vector<std::pair<std::string, std::string>> scripts;
  size_t seen = 0;
  std::function<void(const std::string&, int)> walk = [&](const std::string& d, int depth) {
    if (depth > kMaxWalkDepth || stopped()) return;
    auto names = fs::list_dir(d);
    if (!names.ok()) return;
    for (const auto& n : *names) {
      if (++seen > kMaxProjectFiles)
        return unread("clean of a build directory holding more files than the floor reads");
      const std::string p = d + "/" + n;
      std::error_code ec;
      if (std::filesystem::is_symlink(p, ec)) continue;
      if (fs::is_dir(p)) {
        walk(p, depth + 1);
        continue;
      }
      const size_t at = p.rfind("/CMakeFiles/");
      if (n.starts_with("cmake_clean") && n.ends_with(".cmake") && at != std::string::npos)
        scripts.emplace_back(p, p.substr(0, at));
      if (n == "clean_additional.cmake" && d == top_bin_ + "/CMakeFiles") scripts.emplace_back(p, top_bin_);
    }
  };
  walk(top_bin_, 0);
  for (const auto& [file, dir] : scripts) {
    if (stopped()) return;
    clean_script(file, dir);
  }
}

}  // namespace

bool cmake_build_property_read(std::string_view name) { return build_property_kind(name).has_value(); }

std::optional<CMakeFileBase> cmake_file_base(std::string_view subcommand) {
  const FileSubcommand* row = file_subcommand(subcommand);
  return row ? std::optional(row->base) : std::nullopt;
}

CMakeKind cmake_command_kind(std::string_view name) {
  const CMakeCommand* c = cmake_command(str::ascii_lower(name));
  return c ? c->kind : CMakeKind::Unknown;
}

std::vector<std::string> cmake_commands_called(std::string_view text, std::string* why) {
  std::vector<std::string> out;
  auto calls = parse_cmake(text, why);
  if (!calls) return out;
  for (const auto& c : *calls)
    if (std::find(out.begin(), out.end(), c.name) == out.end()) out.push_back(c.name);
  return out;
}

// The targets cmake --build DIR builds (--target, -t, and the native
// tool's words after "--"), or why they cannot be told. Names only:
// options of the native tool other than the parallel ones are refused.
std::string build_targets(const std::vector<std::string>& args, const std::vector<bool>& unknown, size_t from,
                          std::vector<std::string>* targets) {
  bool naming = false, native = false;
  for (size_t i = from; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i < unknown.size() && unknown[i]) return "cmake --build given a word known only when it runs";
    if (native) {
      if (a == "-j" || a == "-l" || a == "-k") {
        i++;
        continue;
      }
      static const RE2 kParallel(R"(-[jlk][0-9]*|-v|--verbose|-n|--dry-run|--keep-going|-[0-9]*)");
      if (RE2::FullMatch(a, kParallel)) continue;
      if (a.starts_with("-") || a.find_first_of("=$`") != std::string::npos)
        return "cmake --build given words for its build tool the floor does not read (" + a + ")";
      targets->push_back(a);
      continue;
    }
    if (a == "--") {
      native = true;
      continue;
    }
    if (a == "--target" || a == "-t") {
      naming = true;
      continue;
    }
    if (a.starts_with("--target=")) {
      targets->push_back(a.substr(9));
      continue;
    }
    if (a.starts_with("-")) {
      naming = false;
      // Options with a value: skip it.
      if (a == "-j" || a == "--parallel" || a == "--config") {
        if (i + 1 < args.size() && !args[i + 1].starts_with("-")) i++;
      }
      continue;
    }
    if (naming) targets->push_back(a);
  }
  return "";
}

// Targets cmake's build directory makes that run more than the build's
// commands: the install scripts and the package generators.
bool installs_or_packages(std::string_view t) {
  return t == "install" || t.starts_with("install/") || t == "package" || t == "package_source" || t == "INSTALL" ||
         t == "PACKAGE";
}

const std::vector<CleanSpelling>& clean_spellings() {
  static const std::vector<CleanSpelling> kRows = {
      {Reader::CMakeLists, "--clean-first", CleanBy::Option},
      {Reader::CMakeLists, "clean", CleanBy::Target},
      {Reader::CMakeLists, "clean/fast", CleanBy::Target},  // the Makefile generator's
      {Reader::CMakeLists, "*/clean", CleanBy::Target},
      {Reader::Ninja, "clean", CleanBy::Target},
      {Reader::Ninja, "*/clean", CleanBy::Target},
      {Reader::Ninja, "clean", CleanBy::Tool},
      {Reader::Ninja, "cleandead", CleanBy::Tool},
      {Reader::Makefile, "clean", CleanBy::Target},
      {Reader::Makefile, "clean/fast", CleanBy::Target},
      // A directory's or a target's clean rule (CMakeFiles/Makefile2,
      // a target's build.make).
      {Reader::Makefile, "*/clean", CleanBy::Target},
  };
  return kRows;
}

bool cleans_build_dir(Reader reader, const std::vector<std::string>& args, const std::vector<bool>& unknown) {
  for (size_t i = 0; i < args.size(); i++) {
    if (i < unknown.size() && unknown[i]) return true;
    std::string_view a = args[i];
    if (a.starts_with("--target=")) a.remove_prefix(9);
    for (const auto& row : clean_spellings()) {
      if (row.reader != reader) continue;
      switch (row.by) {
        case CleanBy::Option:
          if (a == row.word) return true;
          break;
        case CleanBy::Target:
          if (glob_match(row.word, a)) return true;
          break;
        case CleanBy::Tool:
          if ((a.starts_with("-t") && a.substr(2) == row.word) ||
              (a == "-t" && i + 1 < args.size() && args[i + 1] == row.word))
            return true;
          break;
      }
    }
  }
  return false;
}

Reading read_cmake(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir,
                   bool then_builds, bool then_cleans) {
  Reading r;
  const std::string cwd = path::clean(dir);
  std::string src, bin, given, script, toolchain;
  std::vector<std::pair<std::string, std::string>> defines;
  std::vector<std::string> written;  // files the options write
  // Options that take the next word as their value (or attached to them).
  static constexpr std::string_view kValued[] = {"-S", "-B", "-C", "-D", "-U", "-G", "-T", "-A"};
  static constexpr std::string_view kHarmless[] = {"--fresh",
                                                   "--log-context",
                                                   "--debug-trycompile",
                                                   "--debug-output",
                                                   "--trace",
                                                   "--trace-expand",
                                                   "--warn-uninitialized",
                                                   "--warn-unused-vars",
                                                   "--no-warn-unused-cli",
                                                   "--check-system-vars",
                                                   "--compile-no-warning-as-error",
                                                   "-L",
                                                   "-LA",
                                                   "-LH",
                                                   "-LAH",
                                                   "--debug-find",
                                                   "--list-presets"};
  static constexpr std::string_view kHarmlessPrefix[] = {
      "--log-level=",        "--loglevel=",       "--trace-format=",
      "--trace-source=",     "--debug-find-pkg=", "--debug-find-var=",
      "--profiling-format=", "--install-prefix=", "-W"};
  static constexpr std::string_view kOtherModes[] = {"-E",
                                                     "-P",
                                                     "--install",
                                                     "--open",
                                                     "-N",
                                                     "--help",
                                                     "-h",
                                                     "-H",
                                                     "--version",
                                                     "-version",
                                                     "--help-full",
                                                     "--help-command",
                                                     "--help-module",
                                                     "--help-policy",
                                                     "--help-variable",
                                                     "--help-property",
                                                     "--help-manual",
                                                     "--help-command-list",
                                                     "--help-module-list",
                                                     "--help-policy-list",
                                                     "--help-variable-list",
                                                     "--help-property-list",
                                                     "--help-manual-list"};
  // cmake --build DIR runs the build system of DIR, which configures the
  // project again first where its CMake files changed since: that
  // configure is read as one of DIR, with the commands the build then
  // runs (read from the CMake files, not from the build files they made,
  // which may be older).
  // cmake --install runs the install scripts of the build directory
  // (install(CODE), install(SCRIPT)), which are not read here.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "-E" || args[i] == "-P" || args[i].starts_with("-P")) break;
    if (args[i] == "--install" || args[i].starts_with("--install=")) {
      r.unread = "cmake --install running the build directory's install scripts, which the floor does not read";
      return r;
    }
  }
  bool build = false;
  std::vector<std::string> targets;
  for (size_t i = 0; i < args.size() && !build; i++) {
    if (args[i] == "-E" || args[i] == "-P" || args[i].starts_with("-P")) break;
    if (args[i] != "--build" && !args[i].starts_with("--build=")) continue;
    build = true;
    std::string d = args[i] == "--build" ? (i + 1 < args.size() ? args[i + 1] : "") : args[i].substr(8);
    const size_t at = args[i] == "--build" ? i + 1 : i;
    if (at < unknown.size() && unknown[at]) {
      r.unread = "cmake --build of a directory known only when it runs";
      return r;
    }
    if (d == "--preset" || d.starts_with("--preset=")) {
      r.unread = "cmake run by presets or modes the floor does not read (" + d + ")";
      return r;
    }
    if (d.empty() || d.starts_with("-")) return r;
    bin = d;
    if (auto why = build_targets(args, unknown, at + 1, &targets); !why.empty()) {
      r.unread = why;
      return r;
    }
    for (const auto& t : targets)
      if (installs_or_packages(t)) {
        r.unread = "cmake --build of target " + t +
                   ", which runs the build directory's install scripts or package generators, which the floor does "
                   "not read";
        return r;
      }
  }
  for (size_t i = 0; i < args.size() && !build; i++) {
    const std::string& a = args[i];
    if (i < unknown.size() && unknown[i]) {
      r.unread = "cmake given a word known only when it runs";
      return r;
    }
    if (std::find(std::begin(kOtherModes), std::end(kOtherModes), a) != std::end(kOtherModes) ||
        a.starts_with("--help") || a.starts_with("-P") || a.starts_with("--build="))
      return r;  // not a configure run: judged elsewhere, or reads nothing
    if (a == "--preset" || a.starts_with("--preset=") || a == "--workflow" || a.starts_with("--workflow") ||
        a == "--find-package" || a.starts_with("--system-information") || a.starts_with("--debugger")) {
      r.unread = "cmake run by presets or modes the floor does not read (" + a + ")";
      return r;
    }
    std::string opt, value;
    bool has_value = false;
    for (auto v : kValued) {
      if (a == v) {
        if (i + 1 >= args.size()) {
          r.unread = "cmake given an option without its value (" + a + ")";
          return r;
        }
        if (i + 1 < unknown.size() && unknown[i + 1]) {
          r.unread = "cmake given a word known only when it runs";
          return r;
        }
        opt = a;
        value = args[++i];
        has_value = true;
        break;
      }
      if (a.size() > 2 && a.starts_with(v)) {
        opt = std::string(v);
        value = a.substr(2);
        has_value = true;
        break;
      }
    }
    if (has_value) {
      if (opt == "-S") src = value;
      if (opt == "-B") bin = value;
      if (opt == "-C") script = value;
      if (opt == "-D") {
        const size_t eq = value.find('=');
        if (eq == std::string::npos) continue;
        std::string name = value.substr(0, eq);
        name = name.substr(0, name.find(':'));
        defines.emplace_back(name, value.substr(eq + 1));
      }
      continue;
    }
    if (a == "--toolchain" || a.starts_with("--toolchain=")) {
      if (a == "--toolchain") {
        if (i + 1 >= args.size()) return r;
        toolchain = args[++i];
      } else {
        toolchain = a.substr(a.find('=') + 1);
      }
      continue;
    }
    if (a.starts_with("--graphviz=") || a.starts_with("--trace-redirect=") || a.starts_with("--profiling-output=")) {
      written.push_back(a.substr(a.find('=') + 1));
      continue;
    }
    if (std::find(std::begin(kHarmless), std::end(kHarmless), a) != std::end(kHarmless)) continue;
    bool harmless = false;
    for (auto p : kHarmlessPrefix) harmless = harmless || a.starts_with(p);
    if (harmless) continue;
    if (a.starts_with("-")) {
      r.unread = "cmake given an option the floor does not read (" + a + ")";
      return r;
    }
    given = a;
  }
  // The source and binary directories: -S and -B, or the directory given,
  // which is a binary directory when it holds a cache.
  std::map<std::string, std::string> cache;
  auto read_cache = [&](const std::string& b) {
    cache.clear();
    const std::string f = b + "/CMakeCache.txt";
    if (!fs::exists(f)) return;
    bool truncated = false;
    auto text = fs::read_file_limited(f, kMaxCMakeBytes, &truncated);
    if (!text.ok() || truncated) return;
    for (const auto& line : str::split(*text, "\n")) {
      if (line.empty() || line[0] == '#' || line.starts_with("//")) continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      name = name.substr(0, name.find(':'));
      cache[name] = line.substr(eq + 1);
      if (!cache[name].empty() && cache[name].back() == '\r') cache[name].pop_back();
    }
  };
  if (!given.empty()) {
    const std::string g = path::clean(given.starts_with("/") ? given : cwd + "/" + given);
    if (fs::exists(g + "/CMakeCache.txt")) {
      if (bin.empty()) bin = g;
    } else if (src.empty()) {
      src = g;
    }
  }
  auto full = [&](const std::string& p) {
    // The shell gives ~ as the home directory.
    const char* home = std::getenv("HOME");
    if ((p == "~" || p.starts_with("~/")) && home && *home) return path::clean(home + p.substr(1));
    return path::clean(p.starts_with("/") ? p : cwd + "/" + p);
  };
  bin = bin.empty() ? cwd : full(bin);
  read_cache(bin);
  if (build && cache.find("CMAKE_HOME_DIRECTORY") == cache.end()) return r;  // no configured build there
  if (src.empty()) {
    auto home = cache.find("CMAKE_HOME_DIRECTORY");
    src = home != cache.end() ? home->second : cwd;
  }
  src = full(src);
  if (!fs::exists(src + "/CMakeLists.txt")) return r;  // cmake stops with an error: nothing of the project runs
  for (const auto& v : {"CMAKE_PROJECT_INCLUDE", "CMAKE_PROJECT_INCLUDE_BEFORE", "CMAKE_PROJECT_TOP_LEVEL_INCLUDES",
                        "CMAKE_TOOLCHAIN_FILE", "CMAKE_USER_MAKE_RULES_OVERRIDE"})
    if (auto c = cache.find(v); c != cache.end() && c->second.empty()) cache.erase(c);
  // Only the entries that bring code in or name programs are taken from
  // the cache; the rest are values the reader does not know.
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : cache)
    if (name.starts_with("CMAKE_PROJECT_") || name == "CMAKE_TOOLCHAIN_FILE" || cmake_setting(name) ||
        name.starts_with("CMAKE_USER_MAKE_RULES_OVERRIDE") || name.ends_with("_DIR") || name.ends_with("_ROOT") ||
        name == "CMAKE_PREFIX_PATH" || name == "CMAKE_MODULE_PATH" || name == "CMAKE_OBJDUMP" || name == "CMAKE_AR" ||
        name == "CMAKE_NM" || name == "CMAKE_OBJCOPY" || name == "CMAKE_RANLIB" || name == "CMAKE_READELF" ||
        name == "CMAKE_STRIP" || name == "CMAKE_LINKER" || name == "CMAKE_ADDR2LINE" || name == "CMAKE_COMMAND" ||
        output_directory_variable(name))
      kept[name] = value;
  CMakeRead read(cwd, src, bin);
  read.cache(kept);
  // A build runs its custom commands; the test target runs ctest.
  const bool tests =
      std::any_of(targets.begin(), targets.end(), [](const std::string& t) { return t == "test" || t == "RUN_TESTS"; });
  read.with_build(build || then_builds || then_cleans, tests || then_builds);
  // clean removes what the build makes and the files the targets and
  // directories add to it.
  if (then_cleans || (build && cleans_build_dir(Reader::CMakeLists, args, unknown))) {
    // Its files are named from the build directory: one that is the home
    // directory, above it, or above the sources cleans what lies there.
    const std::string real_bin = real_path(bin), real_src = real_path(src);
    if (home_or_above(bin) || (real_bin != real_src && path::within(real_bin, real_src))) {
      r.unread = "cmake cleaning a build directory that is the home directory or holds it or the project (" + bin + ")";
      return r;
    }
    read.with_clean();
  }
  for (const auto& [name, value] : defines) read.define(name, value);
  if (!toolchain.empty()) read.toolchain(toolchain);
  read.run_top();
  if (!script.empty()) read.script(path::clean(script.starts_with("/") ? script : cwd + "/" + script));
  if (!read.stopped()) read.top(src + "/CMakeLists.txt");
  if (!read.stopped()) read.finish_build();
  if (!read.stopped()) read.cleaned_by_build_dir();
  if (!read.stopped()) read.changes_through_made_links();
  for (const auto& w : written) read.change_line(": > " + mark(full(w)));
  if (read.stopped()) {
    r.unread = read.r.unread;
    return r;
  }
  r.texts = read.texts();
  r.built_programs.assign(read.built_programs().begin(), read.built_programs().end());
  r.refused = read.r.refused;
  return r;
}

std::optional<Reading> read_make_of_cmake(const std::vector<std::string>& args, const std::vector<bool>& unknown,
                                          const std::string& dir) {
  for (const char* v : {"MAKEFILES", "MAKEFLAGS", "GNUMAKEFLAGS", "MFLAGS"})
    if (const char* e = std::getenv(v); e && *e) return std::nullopt;  // read_make refuses it
  std::string in = path::clean(dir);
  std::vector<std::string> targets;
  std::string odd;  // a word this reading does not take
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i < unknown.size() && unknown[i]) return std::nullopt;
    if (a == "-C" || a == "--directory") {
      if (i + 1 >= args.size() || (i + 1 < unknown.size() && unknown[i + 1])) return std::nullopt;
      const std::string& d = args[++i];
      in = path::clean(d.starts_with("/") ? d : in + "/" + d);
      continue;
    }
    if (a.starts_with("-C") && a.size() > 2) {
      in = path::clean(a.substr(2).starts_with("/") ? a.substr(2) : in + "/" + a.substr(2));
      continue;
    }
    if (a == "-j" || a == "-l") {
      if (i + 1 < args.size() && std::all_of(args[i + 1].begin(), args[i + 1].end(), ::isdigit)) i++;
      continue;
    }
    static const RE2 kPlain(R"(-j[0-9]*|-l[0-9.]*|-k|-s|--silent|--no-print-directory|--keep-going|-w|)"
                            R"(--jobs=[0-9]+|VERBOSE=[0-9A-Za-z]*)");
    if (RE2::FullMatch(a, kPlain)) continue;
    if (a.starts_with("-") || a.find('=') != std::string::npos) {
      if (odd.empty()) odd = a;
      continue;
    }
    targets.push_back(a);
  }
  // Only the makefile cmake wrote into its build directory.
  bool truncated = false;
  auto head = fs::read_file_limited(in + "/Makefile", 256, &truncated);
  if (!head.ok() || !head->starts_with("# CMAKE generated file") || !fs::exists(in + "/CMakeCache.txt"))
    return std::nullopt;
  if (!odd.empty()) {
    Reading r;
    r.unread = "make in a build directory of cmake's given words the floor does not read (" + odd + ")";
    return r;
  }
  std::vector<std::string> as = {"--build", in};
  if (!targets.empty()) as.push_back("--target");
  as.insert(as.end(), targets.begin(), targets.end());
  return read_cmake(as, std::vector<bool>(as.size()), in);
}

Reading read_ninja(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir) {
  Reading r;
  std::string in = path::clean(dir), file = "build.ninja";
  std::vector<std::string> targets;
  // Tools that only print what the build file holds.
  static constexpr std::string_view kPrinting[] = {"targets", "query",  "commands", "graph",  "list",
                                                   "deps",    "compdb", "rules",    "inputs", "browse"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const bool next_unknown = i + 1 < unknown.size() && unknown[i + 1];
    if ((i < unknown.size() && unknown[i]) || ((a == "-C" || a == "-f" || a == "-t") && next_unknown)) {
      r.unread = "ninja given a word known only when it runs";
      return r;
    }
    if (a == "-n" || a == "--version" || a == "-h" || a == "--help") return r;  // runs nothing
    if (a == "-t" || (a.starts_with("-t") && a.size() > 2)) {
      const std::string tool = a == "-t" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(2);
      if (std::find(std::begin(kPrinting), std::end(kPrinting), tool) != std::end(kPrinting)) return r;
      // The clean tool removes what the build file says the build makes:
      // read as the clean target of the build directory (the words after
      // it are the tool's, naming a part of what it removes).
      if (tool == "clean" && file == "build.ninja" && fs::exists(in + "/CMakeCache.txt")) {
        std::vector<std::string> as = {"--build", in, "--target", "clean"};
        return read_cmake(as, std::vector<bool>(as.size()), in);
      }
      // No build file yet: ninja fails, or a configure earlier on the line
      // (read with what its clean removes) makes it.
      if (tool == "clean" && file == "build.ninja" && !fs::exists(in + "/build.ninja")) return r;
      r.unread = "ninja running a tool that changes files (-t " + tool + ")";
      return r;
    }
    if ((a == "-C" || a == "-f" || a == "-j" || a == "-k" || a == "-l" || a == "-d" || a == "-w") &&
        i + 1 < args.size()) {
      if (a == "-C") in = path::clean(args[i + 1].starts_with("/") ? args[i + 1] : in + "/" + args[i + 1]);
      if (a == "-f") file = args[i + 1];
      i++;
      continue;
    }
    if (a.starts_with("-C") && a.size() > 2) {
      in = path::clean(a.substr(2).starts_with("/") ? a.substr(2) : in + "/" + a.substr(2));
      continue;
    }
    if (a.starts_with("-f") && a.size() > 2) file = a.substr(2);
    if (!a.starts_with("-")) targets.push_back(a);
  }
  const std::string build_file = file.starts_with("/") ? path::clean(file) : path::clean(in + "/" + file);
  // No build file yet: ninja fails, or a configure earlier on the line
  // (read as such) makes it.
  if (!fs::exists(build_file)) return r;
  if (build_file == in + "/build.ninja" && fs::exists(in + "/CMakeCache.txt")) {
    std::vector<std::string> as = {"--build", in};
    if (!targets.empty()) as.push_back("--target");
    as.insert(as.end(), targets.begin(), targets.end());
    return read_cmake(as, std::vector<bool>(as.size()), in);
  }
  r.unread = "ninja running a build file the floor does not read (" + build_file + ")";
  return r;
}

}  // namespace ruvak::tools::project

namespace ruvak::tools::project {

namespace {

constexpr size_t kMaxCTestFiles = 400;  // CTestTestfile.cmake files of one ctest run

// A test name pattern (-R) read as ctest reads it: only patterns whose
// meaning is the same for ctest's regular expressions and RE2's.
std::optional<std::string> plain_pattern(std::string_view p) {
  static const RE2 kPlain(R"([A-Za-z0-9_.^$|*+?()-]*)");
  if (!RE2::FullMatch(p, kPlain)) return std::nullopt;
  return std::string(p);
}

// A value of a CTestTestfile.cmake: the file cmake generates writes every
// value quoted, escaped; a variable reference ctest would expand is untold.
std::vector<std::string> ctest_values(const Call& c) {
  std::vector<std::string> out;
  for (const auto& a : c.args) {
    if (a.kind == Arg::Bracket) {
      out.push_back(a.text);
      continue;
    }
    std::string v;
    for (size_t i = 0; i < a.text.size(); i++) {
      const char ch = a.text[i];
      if (ch == '\\' && i + 1 < a.text.size()) {
        const char e = a.text[++i];
        v += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == ';' ? kSemi : e;
        continue;
      }
      if (ch == '$' && i + 1 < a.text.size() &&
          (a.text[i + 1] == '{' || a.text.substr(i + 1).starts_with("ENV{") ||
           a.text.substr(i + 1).starts_with("CACHE{"))) {
        const size_t end = a.text.find('}', i);
        v += kUntold;
        if (end == std::string::npos) break;
        i = end;
        continue;
      }
      v += ch;
    }
    if (a.kind == Arg::Quoted) {
      std::replace(v.begin(), v.end(), kSemi, ';');
      out.push_back(v);
      continue;
    }
    for (auto& item : str::split(v, ";")) {
      if (item.empty()) continue;
      std::replace(item.begin(), item.end(), kSemi, ';');
      out.push_back(item);
    }
  }
  return out;
}

std::string ctest_word(const std::string& v) {
  if (v.empty()) return "''";
  std::string out, run;
  for (char c : v) {
    if (c == kUntold) {
      if (!run.empty()) out += str::shell_quote(run);
      run.clear();
      out += "\"" + std::string(kUntoldValue) + "\"";
    } else {
      run += c;
    }
  }
  if (!run.empty()) out += str::shell_quote(run);
  return out;
}

struct CTestTest {
  std::string name;
  std::vector<std::string> words;
  std::string dir;  // the directory of the file declaring it
  std::string file;
};

struct CTestRead {
  std::vector<CTestTest> tests;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> properties;
  std::set<std::string> files;
  std::string unread;

  void read(const std::string& file, const std::string& dir) {
    if (!unread.empty() || !files.insert(file).second) return;
    if (files.size() > kMaxCTestFiles) {
      unread = "ctest reading more test files than the floor reads";
      return;
    }
    bool truncated = false;
    auto text = fs::read_file_limited(file, kMaxCMakeBytes, &truncated);
    if (!text.ok() || truncated) {
      unread = "ctest running tests of a file the floor cannot read (" + file + ")";
      return;
    }
    if (text->find_first_of(std::string("\0\x01\x02\x03\x05\x06\x07\x08\x0e", 9)) != std::string::npos) {
      unread = "ctest running tests of a file holding control characters (" + file + ")";
      return;
    }
    std::string why;
    auto calls = parse_cmake(*text, &why);
    if (!calls) {
      unread = "ctest running tests of a file the floor cannot read (" + file + ": " + why + ")";
      return;
    }
    for (const auto& c : *calls) {
      if (!unread.empty()) return;
      const std::vector<std::string> a = ctest_values(c);
      // Every branch is read as if it runs.
      if (c.name == "if" || c.name == "elseif" || c.name == "else" || c.name == "endif") continue;
      if (c.name == "add_test") {
        if (a.size() < 2) continue;
        tests.push_back({a[0], std::vector<std::string>(a.begin() + 1, a.end()), dir, file});
        continue;
      }
      if (c.name == "subdirs") {
        for (const auto& d : a) {
          if (!told(d)) {
            unread = "ctest reading tests of a directory known only when it runs (" + file + ")";
            return;
          }
          const std::string sub = d.starts_with("/") ? path::clean(d) : path::clean(dir + "/" + d);
          if (fs::exists(sub + "/CTestTestfile.cmake")) read(sub + "/CTestTestfile.cmake", sub);
        }
        continue;
      }
      if (c.name == "include") {
        // A file of tests the build writes (gtest_discover_tests): read
        // the same way; one that is not there makes ctest fail.
        if (a.empty() || !told(a[0])) {
          unread = "ctest including a file known only when it runs (" + file + ")";
          return;
        }
        const std::string inc = a[0].starts_with("/") ? path::clean(a[0]) : path::clean(dir + "/" + a[0]);
        if (!fs::exists(inc) || fs::is_dir(inc)) {
          unread = "ctest including a file the floor cannot read (" + inc + ")";
          return;
        }
        read(inc, dir);
        continue;
      }
      if (c.name == "set_tests_properties") {
        size_t at = 0;
        while (at < a.size() && a[at] != "PROPERTIES") at++;
        for (size_t k = 0; k < at; k++)
          for (size_t p = at + 1; p + 1 < a.size(); p += 2) properties[a[k]].emplace_back(a[p], a[p + 1]);
        continue;
      }
      if (c.name == "set_directory_properties") continue;  // labels of the directory
      unread = "ctest running a test file with a command the floor does not read (" + c.name + ", " + file + ")";
      return;
    }
  }
};

}  // namespace

Reading read_ctest(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir) {
  Reading r;
  std::string test_dir = path::clean(dir);
  std::vector<std::string> patterns;
  bool every = false;  // a pattern the floor does not read: every test may run
  // Options whose value is the next word (or attached after "=").
  static constexpr std::string_view kValued[] = {"-C",
                                                 "--build-config",
                                                 "-j",
                                                 "--parallel",
                                                 "-R",
                                                 "--tests-regex",
                                                 "-E",
                                                 "-L",
                                                 "--label-regex",
                                                 "-LE",
                                                 "--label-exclude",
                                                 "-I",
                                                 "--tests-information",
                                                 "--exclude-regex",
                                                 "--timeout",
                                                 "--stop-time",
                                                 "--repeat",
                                                 "--repeat-until-fail",
                                                 "--test-load",
                                                 "--max-width",
                                                 "--resource-spec-file",
                                                 "-FA",
                                                 "--fixture-exclude-any",
                                                 "-FS",
                                                 "--fixture-exclude-setup",
                                                 "-FC",
                                                 "--fixture-exclude-cleanup",
                                                 "--no-tests",
                                                 "--test-output-size-passed",
                                                 "--test-output-size-failed",
                                                 "--test-output-truncation",
                                                 "--output-log",
                                                 "-O",
                                                 "--output-junit",
                                                 "--test-dir",
                                                 "--tests-from-file",
                                                 "--exclude-from-file"};
  static constexpr std::string_view kFlags[] = {"-V",
                                                "--verbose",
                                                "-VV",
                                                "--extra-verbose",
                                                "-Q",
                                                "--quiet",
                                                "--output-on-failure",
                                                "--progress",
                                                "-U",
                                                "--union",
                                                "--rerun-failed",
                                                "--schedule-random",
                                                "--stop-on-failure",
                                                "--no-label-summary",
                                                "--no-subproject-summary",
                                                "--force-new-ctest-process",
                                                "--debug",
                                                "--no-compress-output",
                                                "--interactive-debug-mode",
                                                "--timeout-is-failure",
                                                "--output-junit-passed",
                                                "-F",
                                                "--print-labels"};
  // Modes that run nothing.
  static constexpr std::string_view kListing[] = {"-N", "--show-only", "--print-labels", "--help", "--version", "-h",
                                                  "-H", "/?"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i < unknown.size() && unknown[i]) {
      r.unread = "ctest given a word known only when it runs";
      return r;
    }
    if (std::find(std::begin(kListing), std::end(kListing), a) != std::end(kListing) || a.starts_with("--show-only=") ||
        a.starts_with("--help"))
      return r;
    std::string name = a, value;
    bool has_value = false;
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      name = a.substr(0, a.find('='));
      value = a.substr(a.find('=') + 1);
      has_value = true;
    }
    // -j and --parallel take a number only when one follows.
    if ((name == "-j" || name == "--parallel") && !has_value &&
        (i + 1 >= args.size() || !RE2::FullMatch(args[i + 1], "[0-9]+")))
      continue;
    if (std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued)) {
      if (!has_value) {
        if (i + 1 >= args.size() || (i + 1 < unknown.size() && unknown[i + 1])) {
          r.unread = "ctest given an option whose value the floor cannot tell (" + a + ")";
          return r;
        }
        value = args[++i];
      }
      if (name == "--test-dir") test_dir = path::clean(value.starts_with("/") ? value : test_dir + "/" + value);
      if (name == "-R" || name == "--tests-regex") {
        if (auto p = plain_pattern(value)) {
          patterns.push_back(*p);
        } else {
          every = true;
        }
      }
      if (name == "--output-log" || name == "-O" || name == "--output-junit") {
        // A file ctest writes: judged as the line's own write.
        const std::string out = value.starts_with("/") ? value : path::clean(dir) + "/" + value;
        r.texts.push_back({Text::ShellLine, ": > " + str::shell_quote(out) + "\n", path::clean(dir), "ctest"});
      }
      if (name == "--tests-from-file") every = true;
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) continue;
    if (a.size() > 2 && (a.starts_with("-j") || a.starts_with("-C") || a.starts_with("-R") || a.starts_with("-E") ||
                         a.starts_with("-L") || a.starts_with("-I") || a.starts_with("-O"))) {
      if (a.starts_with("-R")) {
        if (auto p = plain_pattern(a.substr(2))) {
          patterns.push_back(*p);
        } else {
          every = true;
        }
      }
      if (a.starts_with("-O")) {
        const std::string out = a[2] == '/' ? a.substr(2) : path::clean(dir) + "/" + a.substr(2);
        r.texts.push_back({Text::ShellLine, ": > " + str::shell_quote(out) + "\n", path::clean(dir), "ctest"});
      }
      continue;
    }
    r.unread = "ctest run by modes or options the floor does not read (" + a +
               "): dashboards, scripts and --build-and-test run what the floor cannot read";
    return r;
  }
  const std::string top = test_dir + "/CTestTestfile.cmake";
  if (!fs::exists(top)) {
    // A build directory of cmake's without it: what ctest finds there
    // is not told.
    if (fs::exists(test_dir + "/CMakeCache.txt"))
      r.unread = "ctest in a build directory whose tests file the floor cannot read (" + top + ")";
    return r;  // no tests: ctest runs nothing
  }
  // ctest runs the commands CTestCustom files name before and after the
  // tests.
  for (const char* custom : {"/CTestCustom.cmake", "/CTestCustom.ctest"})
    if (fs::exists(test_dir + custom)) {
      r.unread = "ctest running the commands of " + test_dir + custom + ", which the floor does not read";
      return r;
    }
  CTestRead read;
  read.read(top, test_dir);
  if (!read.unread.empty()) {
    r.unread = read.unread;
    return r;
  }
  // A test chosen by name brings the fixtures it requires along: then
  // every test counts.
  for (const auto& [name, props] : read.properties)
    for (const auto& [key, value] : props)
      if (key.starts_with("FIXTURES_") || key == "DEPENDS") every = true;
  std::vector<std::unique_ptr<RE2>> owned;
  for (const auto& p : patterns) {
    owned.push_back(std::make_unique<RE2>(p));
    if (!owned.back()->ok()) every = true;
  }
  std::map<std::string, std::string> by_dir;
  for (const auto& t : read.tests) {
    if (!every && !owned.empty() && told(t.name) &&
        std::none_of(owned.begin(), owned.end(), [&](const auto& re) { return RE2::PartialMatch(t.name, *re); }))
      continue;
    TestSetting s;
    s.dir = t.dir;
    for (const auto& [name, props] : read.properties) {
      if (name != t.name && told(t.name) && told(name)) continue;
      for (const auto& [key, value] : props)
        if (auto why = test_property(key, value, t.dir, &s); !why.empty()) {
          r.unread = "ctest running " + why + " (" + t.file + ")";
          return r;
        }
    }
    std::string line;
    for (const auto& e : s.env) line += e.substr(0, e.find('=')) + "=" + ctest_word(e.substr(e.find('=') + 1)) + " ";
    for (size_t k = 0; k < t.words.size(); k++) line += (k ? " " : "") + ctest_word(t.words[k]);
    if (!told(s.dir)) {
      r.unread = "ctest running a test in a directory known only when it runs (" + t.file + ")";
      return r;
    }
    if (home_or_above(s.dir)) {
      r.unread = "ctest running a test working in the home directory or above it (" + line + ", " + t.file + ")";
      return r;
    }
    by_dir[s.dir] += line + "\n";
  }
  for (const auto& [d, text] : by_dir) r.texts.push_back({Text::ShellLine, text, d, top});
  return r;
}

Reading read_cpack(const std::vector<std::string>& args, const std::vector<bool>& unknown, const std::string& dir) {
  (void)unknown;
  (void)dir;
  Reading r;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) return r;
  r.unread =
      "cpack running the build directory's install scripts and package generators, which the floor does not read";
  return r;
}

}  // namespace ruvak::tools::project
