// Build and task tools whose project files name code or commands they run
// (a build.gradle task, a pom's plugins, a Rakefile, a build.rs, the
// commands of go generate). The floor does not read their languages: a run
// that may reach such code is reported unread, and the floor refuses it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/tools/project_runs.hpp"

namespace ruvak::tools::project {

namespace {

using V = BuildVerdict;

// One row a tool. Wrappers are the project's own scripts that start it.
const std::vector<BuildTool> kBuildTools = {
    {"gradle",
     {"gradle"},
     {"gradlew"},
     {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts", "buildSrc/", "gradle.properties"},
     {"-b", "--build-file", "-c", "--settings-file", "-I", "--init-script"},
     {"-p", "--project-dir"},
     {"--version", "-v", "-h", "--help", "-?"},
     {},
     V::RefusedWithFiles},
    {"mvn",
     {"mvn"},
     {"mvnw"},
     {"pom.xml", ".mvn/"},
     {"-f", "--file"},
     {},
     {"-v", "--version", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"ant",
     {"ant"},
     {},
     {"build.xml"},
     {"-f", "-file", "-buildfile"},
     {},
     {"-version", "-h", "-help"},
     {},
     V::RefusedWithFiles},
    {"sbt",
     {"sbt"},
     {},
     {"build.sbt", "project/*.scala", "project/*.sbt", "project/build.properties", ".sbtopts", ".jvmopts"},
     {},
     {},
     {"--script-version", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"rake",
     {"rake"},
     {},
     {"Rakefile", "rakefile", "Rakefile.rb", "rakefile.rb", "rakelib/"},
     {"-f", "--rakefile"},
     {"-C", "--directory"},
     {"--version", "-V", "-h", "--help"},
     {"-e", "-E", "-p", "--execute", "--execute-print", "--execute-continue", "-r", "--require"},
     V::RefusedWithFiles},
    {"scons",
     {"scons"},
     {},
     {"SConstruct", "Sconstruct", "sconstruct", "SConstruct.py", "Sconstruct.py", "sconstruct.py", "site_scons/"},
     {"-f", "--file", "--makefile", "--sconstruct"},
     {"-C", "--directory"},
     {"--version", "-v", "-H", "--help-options"},
     {"--site-dir"},
     V::RefusedWithFiles},
    {"meson",
     {"meson"},
     {},
     {"meson.build", "meson_options.txt", "meson.options", "meson-private/", "meson-info/"},
     {},
     {"-C"},
     {"--version", "-v", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"bazel",
     {"bazel", "bazelisk"},
     {},
     {"WORKSPACE", "WORKSPACE.bazel", "MODULE.bazel", "BUILD", "BUILD.bazel", ".bazelrc", ".bazelversion",
      ".bazeliskrc"},
     {"--bazelrc"},
     {},
     {"--version"},
     {},
     V::RefusedWithFiles},
    {"buck",
     {"buck", "buck2"},
     {},
     {".buckconfig", "BUCK", "TARGETS", "BUCK.v2", "TARGETS.v2"},
     {},
     {},
     {"--version"},
     {},
     V::RefusedWithFiles},
    {"pants",
     {"pants"},
     {},
     {"pants.toml", "BUILD", "BUILD.pants"},
     {},
     {},
     {"--version", "-v", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"just",
     {"just"},
     {},
     {"justfile", "Justfile", "JUSTFILE", ".justfile"},
     {"-f", "--justfile"},
     {"-d", "--working-directory"},
     {"--version", "-V", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"task",
     {"task", "go-task"},
     {},
     {"Taskfile.yml", "Taskfile.yaml", "taskfile.yml", "taskfile.yaml", "Taskfile.dist.yml", "Taskfile.dist.yaml",
      "taskfile.dist.yml", "taskfile.dist.yaml"},
     {"-t", "--taskfile"},
     {"-d", "--dir"},
     {"--version", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"invoke",
     {"invoke", "inv"},
     {},
     {"tasks.py", "tasks/__init__.py", "invoke.yaml", "invoke.yml", "invoke.json", "invoke.py"},
     {"-c", "--collection", "-f", "--config"},
     {"-r", "--search-root"},
     {"--version", "-V", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"nox",
     {"nox"},
     {},
     {"noxfile.py"},
     {"-f", "--noxfile"},
     {},
     {"--version", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"tox",
     {"tox"},
     {},
     {"tox.ini", "tox.toml", "pyproject.toml", "setup.cfg", "setup.py"},
     {"-c", "--conf"},
     {"--root"},
     {"--version", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"poetry",
     {"poetry"},
     {},
     {"pyproject.toml", "poetry.toml", "build.py", "setup.py"},
     {},
     {"-C", "--directory", "-P", "--project"},
     {"--version", "-V", "-h", "--help", "about"},
     {"run", "shell"},
     V::RefusedWithFiles},
    {"hatch",
     {"hatch"},
     {},
     {"pyproject.toml", "hatch.toml", "setup.py"},
     {},
     {},
     {"--version", "-h", "--help"},
     {"run", "shell"},
     V::RefusedWithFiles},
    {"pdm",
     {"pdm"},
     {},
     {"pyproject.toml", "pdm.toml", ".pdm-python", "setup.py"},
     {},
     {"-p", "--project"},
     {"--version", "-V", "-h", "--help"},
     {"run", "-g", "--global"},
     V::RefusedWithFiles},
    {"pip", {"pip", "pip3"}, {}, {"setup.py", "pyproject.toml", "setup.cfg"}, {}, {}, {}, {"--python"}, V::Pip},
    {"composer",
     {"composer"},
     {},
     {"composer.json"},
     {},
     {"-d", "--working-dir"},
     {"--version", "-V", "-h", "--help"},
     {},
     V::RefusedWithFiles},
    {"bundle",
     {"bundle", "bundler"},
     {},
     {"Gemfile", "gems.rb"},
     {"--gemfile"},
     {},
     {"--version", "-v", "-h", "--help", "version"},
     {"exec"},
     V::RefusedWithFiles},
    {"mix",
     {"mix"},
     {},
     {"mix.exs"},
     {},
     {},
     {"--version", "-v", "-h", "--help"},
     {"--no-mix-exs", "-e", "--eval"},
     V::RefusedWithFiles},
    {"rebar3",
     {"rebar3", "rebar"},
     {},
     {"rebar.config", "rebar.config.script"},
     {},
     {},
     {"--version", "-v", "-h", "--help", "version"},
     {},
     V::RefusedWithFiles},
    {"stack",
     {"stack"},
     {},
     {"stack.yaml", "package.yaml", "*.cabal", "Setup.hs", "Setup.lhs"},
     {"--stack-yaml"},
     {},
     {"--version", "--numeric-version", "-h", "--help"},
     {"exec", "runghc", "runhaskell", "ghc", "ghci", "repl", "script", "eval", "run"},
     V::RefusedWithFiles},
    {"cabal",
     {"cabal"},
     {},
     {"cabal.project", "cabal.project.local", "*.cabal", "Setup.hs", "Setup.lhs"},
     {"--project-file"},
     {},
     {"--version", "--numeric-version", "-V", "-h", "--help", "update", "list", "info"},
     {"exec", "run", "repl", "script", "v2-run", "v2-exec", "v2-repl"},
     V::RefusedWithFiles},
    // swift, dotnet, deno and bun also run a source or program file they are
    // given, whatever the directory holds.
    {"swift",
     {"swift"},
     {},
     {"Package.swift"},
     {},
     {},
     {"--version", "-version", "-h", "--help"},
     {},
     V::RefusedAlways},
    {"dotnet",
     {"dotnet"},
     {},
     {"*.csproj", "*.fsproj", "*.vbproj", "*.sln", "*.slnx", "*.proj", "Directory.Build.props",
      "Directory.Build.targets"},
     {},
     {},
     {"--version", "--info", "--list-sdks", "--list-runtimes", "-h", "--help"},
     {},
     V::RefusedAlways},
    {"deno",
     {"deno"},
     {},
     {"deno.json", "deno.jsonc", "package.json"},
     {},
     {},
     {"--version", "-V", "-h", "--help", "help", "fmt"},
     {},
     V::RefusedAlways},
    {"bun",
     {"bun", "bunx"},
     {},
     {"package.json", "bunfig.toml"},
     {},
     {},
     {"--version", "-v", "-h", "--help", "--revision"},
     {},
     V::RefusedAlways},
    // busybox's mim runs the shell text of a Mimfile's (or -f FILE's)
    // targets, and takes a shell's options too: no run of it is read.
    {"mim", {"mim"}, {}, {"Mimfile"}, {"-f"}, {}, {"--help"}, {}, V::RefusedAlways},
    {"cargo",
     {"cargo"},
     {},
     {"Cargo.toml", "build.rs", ".cargo/config.toml", ".cargo/config", "rust-toolchain", "rust-toolchain.toml"},
     {"--manifest-path"},
     {"-C"},
     {"--version",
      "-V",
      "version",
      "help",
      "-h",
      "--help",
      "fmt",
      "metadata",
      "tree",
      "new",
      "init",
      "search",
      "clean",
      "locate-project",
      "pkgid",
      "generate-lockfile",
      "update",
      "fetch",
      "vendor",
      "read-manifest",
      "verify-project"},
     {"--config"},
     V::Cargo},
    {"go",
     {"go"},
     {},
     {"go.mod", "go.work", "*.go"},
     {},
     {"-C"},
     {},
     {"-exec", "--exec", "-toolexec", "--toolexec", "-vettool", "--vettool"},
     V::Go},
};

constexpr size_t kMaxTreeEntries = 5000;
constexpr size_t kMaxReadFiles = 200;

bool has_version_suffix(std::string_view program, std::string_view name) {
  if (!program.starts_with(name) || program.size() == name.size()) return false;
  return program.substr(name.size()).find_first_not_of("0123456789.") == std::string_view::npos;
}

bool listed(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string joined(const std::string& dir, std::string_view name) {
  if (name.starts_with("/")) return path::clean(name);
  return path::clean(dir + "/" + std::string(name));
}

bool there(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// `p` as named from `dir` where it lies below it.
std::string shown(const std::string& p, const std::string& dir) {
  const std::string d = path::clean(dir);
  return p.starts_with(d + "/") ? p.substr(d.size() + 1) : p;
}

// The first of the tool's project files in `d` ("" when none).
std::string project_file_in(const BuildTool& t, const std::string& d) {
  for (auto pattern : t.files) {
    if (pattern.ends_with("/")) {
      const std::string p = joined(d, pattern.substr(0, pattern.size() - 1));
      if (fs::is_dir(p)) return p + "/";
      continue;
    }
    const size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
      if (const std::string p = joined(d, pattern); there(p)) return p;
      continue;
    }
    const std::string sub = star == 0 ? d : joined(d, pattern.substr(0, star - 1));
    const std::string_view ending = pattern.substr(star + 1);
    auto names = fs::list_dir(sub);
    if (!names.ok()) continue;
    for (const auto& n : *names)
      if (n.size() > ending.size() && std::string_view(n).ends_with(ending)) return sub + "/" + n;
  }
  return "";
}

// The first project file in `from` or, with `upward`, in a directory above it.
std::string project_file_from(const BuildTool& t, const std::string& from, bool upward) {
  std::string d = path::clean(from);
  while (true) {
    if (std::string f = project_file_in(t, d); !f.empty()) return f;
    if (!upward || d == "/" || d.empty()) return "";
    d = path::dir(d);
  }
}

// The value of option `opt` at args[i] (attached with "=", or a short
// option's attached letters, or the next word); false when it is not `opt`.
bool option_value(const std::vector<std::string>& args, size_t& i, std::string_view opt, std::string* value,
                  bool* missing) {
  const std::string& a = args[i];
  if (a == opt) {
    if (i + 1 >= args.size()) {
      *missing = true;
      return true;
    }
    *value = args[++i];
    return true;
  }
  if (a.size() > opt.size() + 1 && a.starts_with(opt) && a[opt.size()] == '=') {
    *value = a.substr(opt.size() + 1);
    return true;
  }
  if (opt.size() == 2 && opt[1] != '-' && a.size() > 2 && a.starts_with(opt)) {
    *value = a.substr(2);
    return true;
  }
  return false;
}

bool names_option(std::string_view a, std::string_view opt) {
  if (a == opt || (a.starts_with(opt) && a.size() > opt.size() && a[opt.size()] == '=')) return true;
  return opt.size() == 2 && opt[0] == '-' && opt[1] != '-' && a.size() > 2 && a.starts_with(opt);
}

std::string unread_files(std::string_view program, const std::string& file, const std::string& dir) {
  return std::string(program) + " runs project code the floor does not read (" + shown(file, dir) + ")";
}

// The files below `root` whose names `keep` accepts, skipping hidden
// directories and build outputs; false when there are too many to look at.
template <typename Keep>
bool files_below(const std::string& root, Keep keep, std::vector<std::string>* out) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec), end;
  if (ec) return true;
  size_t seen = 0;
  for (; it != end; it.increment(ec)) {
    if (ec || ++seen > kMaxTreeEntries) return false;
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (name.starts_with(".") || name == "target" || name == "node_modules" || name == "vendor" || name == "testdata")
        it.disable_recursion_pending();
      continue;
    }
    if (keep(name)) out->push_back(it->path().string());
    if (out->size() > kMaxReadFiles) return false;
  }
  return true;
}

std::optional<std::string> text_of(const std::string& p) {
  bool truncated = false;
  auto text = fs::read_file_limited(p, 1 << 20, &truncated);
  if (!text.ok() || truncated) return std::nullopt;
  return std::move(*text);
}

// ---- cargo ----

// Why a Cargo.toml makes a build run code other than the compiler ("" when
// it does not): a build script, a proc macro, any dependency.
std::string cargo_manifest_runs(const std::string& manifest) {
  if (there(path::dir(manifest) + "/build.rs")) return "a build script";
  auto text = text_of(manifest);
  if (!text) return "a manifest the floor cannot read";
  std::string section;
  for (const auto& raw : str::split(*text, "\n")) {
    std::string line = str::trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = str::trimmed(line.substr(line.find_first_not_of('['), line.find(']') - line.find_first_not_of('[')));
      const std::string dotted = "." + section + ".";
      for (std::string_view dep : {".dependencies.", ".dev-dependencies.", ".build-dependencies.", ".dev_dependencies.",
                                   ".build_dependencies."})
        if (dotted.find(dep) != std::string::npos) {
          // [dependencies.name] names a dependency itself.
          if (!dotted.ends_with(dep)) return "a dependency";
        }
      continue;
    }
    const std::string key = str::trimmed(line.substr(0, line.find('=')));
    const std::string value = line.find('=') == std::string::npos ? "" : str::trimmed(line.substr(line.find('=') + 1));
    const std::string dotted = "." + section + "." + key + ".";
    for (std::string_view dep :
         {".dependencies.", ".dev-dependencies.", ".build-dependencies.", ".dev_dependencies.", ".build_dependencies."})
      if (dotted.find(dep) != std::string::npos) return "a dependency";
    if ((section == "package" && key == "build") || key == "package.build")
      if (value != "false") return "a build script";
    if ((key == "proc-macro" || key == "proc_macro" || key == "lib.proc-macro") && value != "false")
      return "a proc macro";
  }
  return "";
}

Reading read_cargo(const BuildTool& t, const std::vector<std::string>& args, const std::string& dir) {
  Reading r;
  std::string start = dir;
  std::string manifest;
  std::string sub;
  bool install_path = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string value;
    bool missing = false;
    if (i == 0 && a.starts_with("+")) continue;
    if (option_value(args, i, "-C", &value, &missing) || option_value(args, i, "--manifest-path", &value, &missing) ||
        option_value(args, i, "--path", &value, &missing)) {
      if (missing) {
        r.unread = "cargo given a directory or manifest it does not name";
        return r;
      }
      if (a.starts_with("-C")) start = joined(start, value);
      if (a.starts_with("--manifest-path")) manifest = joined(start, value);
      if (a.starts_with("--path")) {
        start = joined(start, value);
        install_path = true;
      }
      continue;
    }
    if (a == "--color" || a == "-Z" || a == "--explain") {
      i++;
      continue;
    }
    if (!a.starts_with("-") && sub.empty()) sub = a;
  }
  // A toolchain file naming a directory of programs makes even cargo
  // itself the project's.
  for (std::string d = path::clean(start);; d = path::dir(d)) {
    for (const char* n : {"rust-toolchain", "rust-toolchain.toml"})
      if (auto text = there(d + "/" + n) ? text_of(d + "/" + n) : std::nullopt;
          there(d + "/" + n) && (!text || text->find("path") != std::string::npos)) {
        r.unread = unread_files("cargo", d + "/" + n, dir);
        return r;
      }
    if (d == "/" || d.empty()) break;
  }
  if (sub.empty() || listed(t.runs_nothing, sub)) return r;
  static const std::vector<std::string_view> kBuilds = {"build",   "b",     "check",   "c",     "clippy",  "test",
                                                        "t",       "run",   "r",       "bench", "doc",     "d",
                                                        "install", "rustc", "rustdoc", "fix",   "publish", "package"};
  if (!listed(kBuilds, sub)) {
    r.unread = "cargo running " + sub + ", an alias or a program the floor does not read";
    return r;
  }
  if (sub == "install" && !install_path) {
    r.unread = "cargo install building downloaded code (its build scripts and proc macros)";
    return r;
  }
  // Configuration of the project: a wrapper of the compiler, a runner,
  // a linker. The user's own (CARGO_HOME) is not the project's.
  std::string cargo_home;
  if (const char* h = std::getenv("CARGO_HOME"); h && *h) cargo_home = path::clean(h);
  if (const char* h = std::getenv("HOME"); cargo_home.empty() && h && *h)
    cargo_home = path::clean(std::string(h) + "/.cargo");
  for (std::string d = path::clean(start);; d = path::dir(d)) {
    for (const char* n : {"/.cargo/config.toml", "/.cargo/config"})
      if (there(d + n) && path::dir(d + n) != cargo_home) {
        r.unread = unread_files("cargo", d + n, dir);
        return r;
      }
    if (d == "/" || d.empty()) break;
  }
  // The package's manifest and, over it, the workspace's: every manifest
  // below the topmost one found is taken for a member.
  std::string top;
  if (!manifest.empty()) {
    if (!there(manifest)) return r;
    top = manifest;
  }
  for (std::string d = manifest.empty() ? path::clean(start) : path::dir(manifest);; d = path::dir(d)) {
    if (there(d + "/Cargo.toml")) top = d + "/Cargo.toml";
    if (d == "/" || d.empty()) break;
  }
  if (top.empty()) return r;
  std::vector<std::string> manifests;
  if (!files_below(
          path::dir(top), [](const std::string& n) { return n == "Cargo.toml"; }, &manifests)) {
    r.unread = "cargo building a workspace too large for the floor to read";
    return r;
  }
  for (const auto& m : manifests)
    if (std::string why = cargo_manifest_runs(m); !why.empty()) {
      r.unread = "cargo building " + why + " the floor does not read (" + shown(m, dir) + ")";
      return r;
    }
  return r;
}

// ---- go ----

Reading read_go_generate(const std::vector<std::string>& args, size_t from, const std::string& dir) {
  Reading r;
  static const std::vector<std::string_view> kValued = {
      "-run",     "-skip",    "-tags",     "-mod",        "-modfile",       "-overlay", "-pgo",       "-p",
      "-gcflags", "-ldflags", "-asmflags", "-gccgoflags", "-installsuffix", "-pkgdir",  "-buildmode", "-compiler"};
  std::vector<std::string> patterns;
  for (size_t i = from; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.starts_with("-")) {
      const std::string flag = a.starts_with("--") ? a.substr(1) : a;
      if (flag.find('=') == std::string::npos && listed(kValued, flag)) i++;
      continue;
    }
    patterns.push_back(a);
  }
  if (patterns.empty()) patterns.emplace_back(".");
  std::vector<std::string> files;
  auto go_file = [](const std::string& n) { return n.ends_with(".go"); };
  for (const auto& p : patterns) {
    if (p.ends_with(".go")) {
      files.push_back(joined(dir, p));
      continue;
    }
    const bool local = p == "." || p == ".." || p.starts_with("./") || p.starts_with("../") || p.starts_with("/");
    if (!local) {
      r.unread = "go generate given packages by their import paths (" + p + ")";
      return r;
    }
    if (p.ends_with("/...")) {
      if (!files_below(joined(dir, p.substr(0, p.size() - 4)), go_file, &files)) {
        r.unread = "go generate over a tree too large for the floor to read";
        return r;
      }
      continue;
    }
    auto names = fs::list_dir(joined(dir, p));
    if (!names.ok()) continue;
    for (const auto& n : *names)
      if (go_file(n)) files.push_back(joined(dir, p) + "/" + n);
  }
  for (const auto& f : files) {
    auto text = text_of(f);
    if (!text) {
      r.unread = "go generate reading a file the floor cannot read (" + shown(f, dir) + ")";
      return r;
    }
    for (const auto& line : str::split(*text, "\n")) {
      if (!std::string_view(line).starts_with("//go:generate")) continue;
      const std::string command = str::trimmed(line.substr(13));
      // go generate splits the words itself and expands $NAME and quoted
      // strings its own way: only plain words are read as a shell line.
      if (command.empty() || command.starts_with("-command") ||
          command.find_first_of("$\"'`\\;&|<>(){}*?[]~#") != std::string::npos) {
        r.unread = "go generate running a command the floor cannot read (" + shown(f, dir) + ")";
        return r;
      }
      r.texts.push_back({Text::ShellLine, command, path::dir(f), shown(f, dir)});
    }
  }
  return r;
}

Reading read_go(const std::vector<std::string>& args, const std::string& dir) {
  // The flags go hands its linker and compilers, after the subcommand:
  // -extld names the program that links, -extldflags (and gccgo's flags)
  // what the C compiler driver runs (-B, -fuse-ld): a project file may be
  // run so.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--") break;
    std::string value;
    bool missing = false;
    for (std::string_view opt : {"-ldflags", "--ldflags", "-gccgoflags", "--gccgoflags"}) {
      if (!option_value(args, i, opt, &value, &missing)) continue;
      if (missing || value.find("extld") != std::string::npos || opt.find("gccgo") != std::string_view::npos)
        return {.unread = "go given the program that links, or its options, by " + std::string(opt)};
      break;
    }
  }
  std::string d = dir;
  for (size_t i = 0; i < args.size(); i++) {
    std::string value;
    bool missing = false;
    if (option_value(args, i, "-C", &value, &missing)) {
      if (missing) return {.unread = "go given a directory it does not name"};
      d = joined(d, value);
      continue;
    }
    if (args[i].starts_with("-")) continue;
    if (args[i] == "generate") return read_go_generate(args, i + 1, d);
    // build, vet, test, run ... compile the project's code; what the
    // compiled program does is not read, as for any compiled program.
    return {};
  }
  return {};
}

// ---- pip ----

bool pip_project_dir(const BuildTool& t, const std::string& p) {
  return fs::is_dir(p) && !project_file_in(t, p).empty();
}

// Why a requirements file makes pip build a project of the disk ("" when
// it names only packages of the index).
std::string pip_requirements_unread(const std::string& file) {
  auto text = text_of(file);
  if (!text) return "a requirements file the floor cannot read";
  for (const auto& raw : str::split(*text, "\n")) {
    std::string line = raw;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = str::trimmed(line);
    if (line.empty()) continue;
    if (line[0] == '-' || line[0] == '.' || line.find('/') != std::string::npos ||
        line.find('@') != std::string::npos || line.find(':') != std::string::npos)
      return "a requirements file naming projects, files or options (" + raw + ")";
  }
  return "";
}

Reading read_pip(const BuildTool& t, const std::vector<std::string>& args, const std::string& dir) {
  Reading r;
  static const std::vector<std::string_view> kValued = {"-i",
                                                        "--index-url",
                                                        "--extra-index-url",
                                                        "-t",
                                                        "--target",
                                                        "--prefix",
                                                        "--root",
                                                        "--platform",
                                                        "--python-version",
                                                        "--implementation",
                                                        "--abi",
                                                        "--src",
                                                        "--upgrade-strategy",
                                                        "--progress-bar",
                                                        "--config-settings",
                                                        "-C",
                                                        "--global-option",
                                                        "--no-binary",
                                                        "--only-binary",
                                                        "-d",
                                                        "--dest",
                                                        "-w",
                                                        "--wheel-dir",
                                                        "--report",
                                                        "--log",
                                                        "--cache-dir",
                                                        "--proxy",
                                                        "--timeout",
                                                        "--retries",
                                                        "--trusted-host",
                                                        "--exists-action",
                                                        "--cert",
                                                        "--client-cert",
                                                        "--root-user-action"};
  size_t at = 0;
  std::string sub;
  for (; at < args.size() && sub.empty(); at++) {
    if (args[at].starts_with("-")) {
      if (args[at].find('=') == std::string::npos && listed(kValued, args[at])) at++;
      continue;
    }
    sub = args[at];
  }
  if (sub != "install" && sub != "wheel" && sub != "download") return r;
  const std::string local = "pip " + sub + " building a project of the disk (its setup.py or build backend)";
  for (size_t i = at; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string value;
    bool missing = false;
    if (option_value(args, i, "-e", &value, &missing) || option_value(args, i, "--editable", &value, &missing)) {
      r.unread = local;
      return r;
    }
    if (option_value(args, i, "-r", &value, &missing) || option_value(args, i, "--requirement", &value, &missing) ||
        option_value(args, i, "-c", &value, &missing) || option_value(args, i, "--constraint", &value, &missing)) {
      const std::string why =
          missing ? "a requirements file it does not name" : pip_requirements_unread(joined(dir, value));
      if (!why.empty()) {
        r.unread = "pip " + sub + " given " + why;
        return r;
      }
      continue;
    }
    if (option_value(args, i, "-f", &value, &missing) || option_value(args, i, "--find-links", &value, &missing)) {
      if (missing || !(value.starts_with("https://") || value.starts_with("http://"))) {
        r.unread = local;
        return r;
      }
      continue;
    }
    if (a.starts_with("-")) {
      if (a.find('=') == std::string::npos && listed(kValued, a)) i++;
      continue;
    }
    const std::string p = joined(dir, a);
    const bool archive = a.ends_with(".tar.gz") || a.ends_with(".tgz") || a.ends_with(".zip") ||
                         a.ends_with(".tar.bz2") || a.ends_with(".tar.xz");
    if (a.starts_with("file:") || a.starts_with("git+file:") || pip_project_dir(t, p) ||
        (archive && !a.starts_with("http"))) {
      r.unread = local;
      return r;
    }
  }
  return r;
}

}  // namespace

const std::vector<BuildTool>& build_tools() { return kBuildTools; }

const BuildTool* build_tool(std::string_view program) {
  for (const auto& t : kBuildTools)
    if (listed(t.programs, program) || listed(t.wrappers, program)) return &t;
  for (const auto& t : kBuildTools)
    if (t.verdict == V::Pip)
      for (auto p : t.programs)
        if (has_version_suffix(program, p)) return &t;
  return nullptr;
}

Reading read_build_tool(const BuildTool& t, std::string_view program, const std::vector<std::string>& args,
                        const std::vector<bool>& unknown, const std::string& dir) {
  Reading r;
  const std::string name(program);
  for (size_t i = 0; i < args.size(); i++)
    if (i < unknown.size() && unknown[i]) {
      r.unread = name + " given words known only when it runs";
      return r;
    }
  if (listed(t.wrappers, program)) {
    r.unread =
        name + " is the project's own script starting " + std::string(t.tool) + " (a program the floor does not read)";
    return r;
  }
  for (const auto& a : args)
    for (auto opt : t.unread_options)
      if (names_option(a, opt)) {
        r.unread = name + " told on its line to run code the floor does not read (" + a + ")";
        return r;
      }
  if (t.verdict == V::Cargo) return read_cargo(t, args, dir);
  if (t.verdict == V::Go) return read_go(args, dir);
  if (t.verdict == V::Pip) return read_pip(t, args, dir);
  if (!args.empty() && listed(t.runs_nothing, args[0]) && (!args[0].starts_with("-") || args.size() == 1)) return r;
  if (t.verdict == V::RefusedAlways) {
    r.unread = name + " runs project code the floor does not read";
    return r;
  }
  // Where it looks for its project files: the directory it runs in and
  // those above it, the directories its options name, and any directory
  // given as an operand.
  std::vector<std::pair<std::string, bool>> places = {{dir, true}};
  for (size_t i = 0; i < args.size(); i++) {
    std::string value;
    bool missing = false;
    bool file = false;
    for (auto opt : t.file_options)
      if (!file && option_value(args, i, opt, &value, &missing)) file = true;
    bool directory = false;
    for (auto opt : t.dir_options)
      if (!file && !directory && option_value(args, i, opt, &value, &missing)) directory = true;
    if (missing) {
      r.unread = name + " given a project file or directory it does not name";
      return r;
    }
    if (file) {
      const std::string p = joined(dir, value);
      if (fs::is_dir(p)) {
        places.emplace_back(p, false);
      } else if (there(p)) {
        r.unread = unread_files(name, p, dir);
        return r;
      }
      continue;
    }
    if (directory) {
      places.emplace_back(joined(dir, value), true);
      continue;
    }
    if (!args[i].starts_with("-") && fs::is_dir(joined(dir, args[i]))) places.emplace_back(joined(dir, args[i]), false);
  }
  for (const auto& [place, upward] : places)
    if (const std::string f = project_file_from(t, place, upward); !f.empty()) {
      r.unread = unread_files(name, f, dir);
      return r;
    }
  return r;
}

}  // namespace ruvak::tools::project
