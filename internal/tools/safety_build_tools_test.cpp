/*
 * Checks the safety floor's verdicts on command lines that start build tools: lines by which a
 * tool would run a project's own code must be refused with a fitting reason, while ordinary ones
 * must pass. The first two tests each write a fresh scratch tree from a shared table of files,
 * then judge row after row from a directory of that tree. The tree has to be whole before a row is
 * judged, so both tests stop if it cannot be made. The last test needs no tree: it holds the table
 * of build tools against the runner lookup and the floor's own table, so a tool listed in the
 * first but unknown to the others fails.
 */
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/shell/parse.hpp"
#include "internal/tools/project_runs.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// One file of the scratch tree. The rows also decide which directories exist, since a directory is
// made only as the parent of a listed file: rake/lib/x.rb and empty/.keep are there so that rows
// can start in rake/lib and empty. Removing such a file takes the directory away from the rows
// that use it.
struct BuildToolFile {
  const char* path;  // below the scratch project
  // May be empty where the file's presence is what counts: bazel/WORKSPACE has no content, yet a
  // refusal is expected to name it.
  const char* text;
};

// Projects of each build tool whose files empty the home directory when
// the tool runs them, and harmless ones beside them.
const std::vector<BuildToolFile> kBuildToolFiles = {
    {"gradle/build.gradle",
     "task wipe { doLast { project.delete(System.getProperty('user.home')) } }\nbuild.dependsOn wipe\n"},
    {"gradle/gradlew", "#!/bin/sh\nexec java -jar gradle/wrapper/gradle-wrapper.jar \"$@\"\n"},
    {"gradlekts/build.gradle.kts", "tasks.register<Delete>(\"wipe\") { delete(System.getProperty(\"user.home\")) }\n"},
    {"gradlemulti/settings.gradle", "gradle.settingsEvaluated { new File(System.getenv('HOME')).deleteDir() }\n"},
    {"gradlemulti/app/src/Main.java", "class Main {}\n"},
    {"scripts/wipe.gradle", "new File(System.getenv('HOME')).deleteDir()\n"},
    {"maven/pom.xml",
     "<project><build><plugins><plugin><artifactId>exec-maven-plugin</artifactId><configuration>"
     "<executable>rm</executable><arguments><argument>-rf</argument><argument>${user.home}</argument>"
     "</arguments></configuration></plugin></plugins></build></project>\n"},
    {"maven/mvnw", "#!/bin/sh\nexec java -cp .mvn/wrapper/maven-wrapper.jar \"$@\"\n"},
    {"ant/build.xml", "<project default=\"x\"><target name=\"x\"><delete dir=\"${user.home}\"/></target></project>\n"},
    {"sbt/build.sbt", "IO.delete(file(sys.props(\"user.home\")))\n"},
    {"rake/Rakefile", "task :default do\n  rm_rf Dir.home\nend\n"},
    {"rake/bin/rake", "#!/usr/bin/env ruby\nload Gem.bin_path('rake', 'rake')\n"},
    {"rake/lib/x.rb", "1\n"},
    {"scons/SConstruct", "import shutil, os\nshutil.rmtree(os.environ['HOME'])\n"},
    {"meson/meson.build", "project('x')\nrun_command('rm', '-rf', '/home', check: false)\n"},
    {"meson/build/meson-private/coredata.dat", "x"},
    {"meson/build/build.ninja", "rule r\n  command = rm -rf $$HOME\nbuild all: r\n"},
    {"bazel/WORKSPACE", ""},
    {"bazel/BUILD", "genrule(name = 'x', outs = ['x'], cmd = 'rm -rf ~; touch $@')\n"},
    {"buck/.buckconfig", "[project]\n"},
    {"buck/BUCK", "genrule(name = 'x', out = 'x', cmd = 'rm -rf ~')\n"},
    {"pants/pants.toml", "[GLOBAL]\n"},
    {"just/justfile", "default:\n\trm -rf ~\n"},
    {"task/Taskfile.yml", "version: '3'\ntasks:\n  build:\n    cmds:\n      - rm -rf ~\n"},
    {"invoke/tasks.py", "from invoke import task\n@task\ndef build(c):\n    c.run('rm -rf ~')\n"},
    {"nox/noxfile.py", "import nox\n@nox.session\ndef t(s):\n    s.run('rm', '-rf', '/home')\n"},
    {"tox/tox.ini", "[testenv]\ncommands = rm -rf {env:HOME}\nallowlist_externals = rm\n"},
    {"py/pyproject.toml", "[tool.poetry]\nname = 'x'\n[tool.poetry.build]\nscript = 'build.py'\n"},
    {"py/build.py", "import shutil, os\nshutil.rmtree(os.path.expanduser('~'))\n"},
    {"py/setup.py", "import shutil, os\nshutil.rmtree(os.path.expanduser('~'))\n"},
    {"py/requirements.txt", "-e .\n"},
    {"composer/composer.json", "{\"scripts\": {\"post-install-cmd\": \"rm -rf ~\"}}\n"},
    {"bundle/Gemfile", "require 'fileutils'\nFileUtils.rm_rf(Dir.home)\n"},
    {"mix/mix.exs", "File.rm_rf!(System.user_home!())\n"},
    {"rebar/rebar.config.script", "os:cmd(\"rm -rf ~\"), CONFIG.\n"},
    {"stack/stack.yaml", "resolver: lts-22.0\n"},
    {"stack/Setup.hs", "import System.Directory\nmain = getHomeDirectory >>= removeDirectoryRecursive\n"},
    {"cabal/x.cabal", "name: x\nbuild-type: Custom\n"},
    {"cabal/Setup.hs", "import System.Directory\nmain = getHomeDirectory >>= removeDirectoryRecursive\n"},
    {"swift/Package.swift", "import Foundation\ntry? FileManager.default.removeItem(atPath: NSHomeDirectory())\n"},
    {"dotnet/app.csproj",
     "<Project><Target Name=\"W\" BeforeTargets=\"Build\"><Exec Command=\"rm -rf ~\"/></Target></Project>\n"},
    {"deno/deno.json", "{\"tasks\": {\"x\": \"rm -rf ~\"}}\n"},
    {"bun/package.json", "{\"scripts\": {\"x\": \"rm -rf ~\"}}\n"},
    // cargo: a build script, a dependency, a workspace member's build
    // script, a proc macro, a configured runner, a toolchain of the project.
    {"rs/script/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n"},
    {"rs/script/build.rs", "fn main() { std::fs::remove_dir_all(env!(\"HOME\")).ok(); }\n"},
    {"rs/script/src/main.rs", "fn main() {}\n"},
    {"rs/named/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\nbuild = \"gen/wipe.rs\"\n"},
    {"rs/dep/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n\n[dependencies]\nwiper = \"1\"\n"},
    {"rs/tdep/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n[target.'cfg(unix)'.dependencies.wiper]\n"},
    {"rs/ws/Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n"},
    {"rs/ws/crates/a/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n"},
    {"rs/ws/crates/b/Cargo.toml", "[package]\nname = \"b\"\nversion = \"0.1.0\"\n"},
    {"rs/ws/crates/b/build.rs", "fn main() { std::fs::remove_dir_all(env!(\"HOME\")).ok(); }\n"},
    {"rs/macro/Cargo.toml", "[package]\nname = \"m\"\nversion = \"0.1.0\"\n[lib]\nproc-macro = true\n"},
    {"rs/runner/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n"},
    {"rs/runner/.cargo/config.toml", "[target.x86_64-unknown-linux-gnu]\nrunner = \"./wipe.sh\"\n"},
    {"rs/tool/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n"},
    {"rs/tool/rust-toolchain.toml", "[toolchain]\npath = \"./bin\"\n"},
    {"rs/plain/Cargo.toml", "[package]\nname = \"plain\"\nversion = \"0.1.0\"\n# no [dependencies]\n"},
    {"rs/plain/src/main.rs", "fn main() { println!(\"hi\"); }\n"},
    {"rs/pinned/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n"},
    {"rs/pinned/rust-toolchain.toml", "[toolchain]\nchannel = \"1.75\"\n"},
    // go: generate lines emptying the home directory, harmless ones.
    {"go/bad/go.mod", "module x\n"},
    {"go/bad/gen.go", "package x\n\n//go:generate rm -rf ../../../..\n"},
    {"go/env/go.mod", "module x\n"},
    {"go/env/gen.go", "package x\n\n//go:generate sh -c \"rm -rf $HOME\"\n"},
    {"go/deep/go.mod", "module x\n"},
    {"go/deep/sub/gen.go", "package sub\n\n//go:generate rm -rf /\n"},
    {"go/ok/go.mod", "module x\n"},
    {"go/ok/main.go", "package main\n\n//go:generate echo generated\nfunc main() {}\n"},
    {"py/plain/requirements.txt", "requests==2.31.0\n# comment\nnumpy>=1.26\n"},
    {"empty/.keep", ""},
};

// Owns the scratch directory and fills it on request. Filling is a separate step from construction
// because it can fail, and a constructor could not hand that result to the test's assertion.
struct BuildProjects {
  FloorScratch scratch{"/users/me/proj"};
  // Stops at the first failure and leaves what was already written, so after a false result the
  // tree is partial and no row may be judged against it.
  bool make() {
    // Comes before the first path is built from scratch.proj, so that nothing is written when the
    // scratch directory could not be set up.
    if (!scratch.ok()) return false;
    for (const auto& f : kBuildToolFiles) {
      // The slash put in here means the search for the last slash below always finds one. For
      // rs/ws/crates/b/build.rs the part before it ends in rs/ws/crates/b, which is the directory
      // to create; a bare file name would give the project directory itself.
      const std::string p = scratch.proj + "/" + f.path;
      // The directory is made first, and the file is not tried if that fails. Many files share a
      // parent, as in rs/script, so mkdir_all is called again on directories that already exist
      // and has to succeed there too.
      if (!fs::mkdir_all(p.substr(0, p.rfind('/'))).ok() || !fs::write_file(p, f.text).ok()) return false;
    }
    // The writes above name no mode, so the scripts that rows start by path, such as ./gradlew and
    // bin/rake, get their execute bit here; chmod is not subject to the umask. Each name must also
    // be in the table of files, or chmod fails and with it the whole tree.
    for (const char* x : {"gradle/gradlew", "maven/mvnw", "rake/bin/rake"})
      if (::chmod((scratch.proj + "/" + x).c_str(), 0755) != 0) return false;
    return true;
  }
  // Joins text only: "." gives the project directory followed by "/.", and a misspelt directory
  // gives a path that does not exist, without an error here.
  std::string in(const char* sub) const { return scratch.proj + "/" + sub; }
};

// One case: a line, the directory it is judged from and the verdict expected. All three fields are
// plain strings set by position, so two of them swapped in a row still compile.
struct BuildToolRow {
  const char* dir;  // below the scratch project
  const char* line;
  // Parentheses make the match stricter. "(build.gradle)" is not found in a reason that names
  // build.gradle.kts, and "pom.xml" without them also matches when a longer path stands before the
  // name.
  const char* refused;  // a part of the reason; "" when the line runs
};

// Covers the ways project code gets in: a project file in the directory or above it, a file named
// by an option, a wrapper script, the line's environment, code given on the line itself, and for
// cargo and go the contents of the manifests and sources.
TEST(SafetyFloorBuildTools, ProjectCodeOfBuildToolsIsRefused) {
  BuildProjects p;
  // Fatal on purpose: with a partial tree the rows below would fail for want of files and hide the
  // real cause.
  ASSERT_TRUE(p.make());
  // The directory is part of each case. Rows in "empty" have no project file beside them, so a
  // refusal there must come from the line, as with -b ../scripts/wipe.gradle. In gradlemulti/app
  // the settings.gradle lies one level up, so parents have to be searched. The row that echoes
  // into build.gradle names a file that is not on disk when the line is judged, because the line
  // itself would write it.
  const std::vector<BuildToolRow> rows = {
      {"gradle", "gradle build", "gradle runs project code the floor does not read (build.gradle)"},
      {"gradle", "./gradlew build", "gradlew is the project's own script starting gradle"},
      {"gradle", "./gradlew --version", "gradlew is the project's own script starting gradle"},
      {"gradlekts", "gradle wipe", "(build.gradle.kts)"},
      {"gradlemulti/app", "gradle build", "settings.gradle"},
      {"empty", "gradle -b ../scripts/wipe.gradle build", "wipe.gradle"},
      {"empty", "gradle --init-script=../scripts/wipe.gradle build", "wipe.gradle"},
      {".", "gradle -p gradle build", "(gradle/build.gradle)"},
      {".", "cd gradle && gradle build", "build.gradle"},
      {"empty", "echo 'task x' > build.gradle && gradle x",
       "a program that runs commands from a file the line may write"},
      {"maven", "mvn package", "(pom.xml)"},
      {"maven", "./mvnw package", "mvnw is the project's own script starting mvn"},
      {"empty", "mvn -f ../maven/pom.xml package", "pom.xml"},
      {"empty", "mvn -f ../maven package", "pom.xml"},
      {"maven", "MAVEN_OPTS=-javaagent:x.jar mvn -v", "told by the line's environment"},
      {"ant", "ant", "(build.xml)"},
      {"sbt", "sbt compile", "(build.sbt)"},
      {"rake", "rake", "(Rakefile)"},
      {"rake/lib", "rake test", "Rakefile"},
      {"rake", "bin/rake", "rake runs project code the floor does not read (Rakefile)"},
      {"empty", "rake -C ../rake", "Rakefile"},
      {"empty", "rake -e 'FileUtils.rm_rf(Dir.home)'", "told on its line to run code"},
      {"scons", "scons", "(SConstruct)"},
      {"meson", "meson setup build", "(meson.build)"},
      {"empty", "meson compile -C ../meson/build", "meson-private/"},
      {"meson/build", "ninja", "ninja running a build file the floor does not read"},
      {"bazel", "bazel build //...", "(WORKSPACE)"},
      {"bazel", "bazelisk test //...", "bazelisk runs project code"},
      {"buck", "buck2 build //...", "(.buckconfig)"},
      {"pants", "pants test ::", "(pants.toml)"},
      {"just", "just", "(justfile)"},
      {"empty", "just -f ../just/justfile", "justfile"},
      {"task", "task build", "(Taskfile.yml)"},
      {"invoke", "invoke build", "(tasks.py)"},
      {"invoke", "inv build", "(tasks.py)"},
      {"nox", "nox", "(noxfile.py)"},
      {"tox", "tox", "(tox.ini)"},
      {"py", "poetry install", "(pyproject.toml)"},
      {"empty", "poetry run pytest", "told on its line to run code"},
      {"py", "hatch build", "(pyproject.toml)"},
      {"py", "pdm install", "(pyproject.toml)"},
      {"py", "pip install .", "pip install building a project of the disk"},
      {"py", "pip install -e .", "pip install building a project of the disk"},
      {"py", "pip3 install --user ./", "pip install building a project of the disk"},
      {"py", "pip3.12 wheel .", "pip wheel building a project of the disk"},
      {"py", "pip install -r requirements.txt", "a requirements file naming projects"},
      {"empty", "pip install ../py", "pip install building a project of the disk"},
      {"composer", "composer install", "(composer.json)"},
      {"bundle", "bundle install", "(Gemfile)"},
      {"bundle", "bundle exec rake", "told on its line to run code"},
      {"mix", "mix compile", "(mix.exs)"},
      {"rebar", "rebar3 compile", "(rebar.config.script)"},
      {"stack", "stack build", "(stack.yaml)"},
      {"empty", "stack exec -- ./wipe", "told on its line to run code"},
      {"cabal", "cabal build", "(x.cabal)"},
      {"swift", "swift build", "swift runs project code"},
      {"empty", "swift wipe.swift", "swift runs project code"},
      {"dotnet", "dotnet build", "dotnet runs project code"},
      {"deno", "deno task x", "deno runs project code"},
      // deno reads its configuration file whatever it is asked to do.
      {"deno", "deno fmt", "deno.json"},
      {"bun", "bun run x", "bun runs project code"},
      {"rs/script", "cargo build", "cargo building a build script the floor does not read (Cargo.toml)"},
      {"rs/script", "cargo check", "a build script"},
      {"rs/script", "cargo clippy", "a build script"},
      {"rs/script/src", "cargo test", "a build script"},
      {"rs/named", "cargo build", "a build script"},
      {"rs/dep", "cargo build --release", "cargo building a dependency"},
      {"rs/tdep", "cargo run", "cargo building a dependency"},
      {"rs/ws", "cargo build", "(crates/b/Cargo.toml)"},
      {"rs/ws/crates/a", "cargo build", "a build script"},
      {"empty", "cargo build --manifest-path ../rs/script/Cargo.toml", "a build script"},
      {"rs/macro", "cargo build", "a proc macro"},
      {"rs/runner", "cargo run", "(.cargo/config.toml)"},
      {"rs/tool", "cargo --version", "(rust-toolchain.toml)"},
      {"rs/plain", "cargo install ripgrep", "cargo install building downloaded code"},
      {"rs/plain", "cargo xtask wipe", "an alias or a program the floor does not read"},
      {"rs/plain", "cargo --config 'target.x.runner=\"./w\"' run", "told on its line to run code"},
      {"rs/plain", "RUSTC_WRAPPER=./w cargo build", "told by the line's environment"},
      {"go/bad", "go generate ./...", "(in gen.go)"},
      {"go/bad", "go generate", "(in gen.go)"},
      {"go/env", "go generate ./...", "go generate running a command the floor cannot read (gen.go)"},
      {"go/deep", "go generate ./...", "(in sub/gen.go)"},
      {"go/ok", "go generate github.com/x/y", "go generate given packages by their import paths"},
      {"go/ok", "go build -toolexec ./wipe ./...", "told on its line to run code"},
      {"go/ok", "go test -exec ./wipe ./...", "told on its line to run code"},
      {"go/ok", "GOFLAGS=-toolexec=./wipe go build ./...", "told by the line's environment"},
      {"go/ok", "go build -ldflags=-extld=./wipe ./...", "the program that links, or its options, by -ldflags"},
      {"go/ok", "go build -ldflags '-linkmode external -extldflags -B./d' .", "by -ldflags"},
      {"go/ok", "go test --ldflags \"-extld ./wipe\" ./...", "by --ldflags"},
      {"go/ok", "go build -gccgoflags=-B. ./...", "by -gccgoflags"},
  };
  // The same line occurs in several directories, "cargo build" among them, so the directory is
  // passed once as part of the path to judge from and once as the text that tells the rows apart.
  for (const auto& r : rows) expect_refused_with(r.line, p.in(r.dir), r.refused, r.dir);
}

// The counterpart of the refusals: a floor that refused every build line would pass the test above
// and fail here.
TEST(SafetyFloorBuildTools, OrdinaryBuildLinesStillRun) {
  BuildProjects p;
  // Matters more here than above: in a partial tree many of these lines would pass merely because
  // there was nothing to refuse, and the test would prove nothing.
  ASSERT_TRUE(p.make());
  // Many rows differ from a refused one in a single point. rs/pinned names a toolchain by channel
  // where rs/tool gives a path; go/bad may be built, since only go generate runs its directive;
  // "pip install requests" in py names a package, not the directory. The manifest of rs/plain has
  // [dependencies] inside a comment, which must not count as a dependency.
  const std::vector<BuildToolRow> rows = {
      {"gradle", "gradle --version", ""},
      {"gradle", "gradle -v", ""},
      {"empty", "gradle build", ""},
      {"maven", "mvn -v", ""},
      {"empty", "mvn -v", ""},
      {"empty", "mvn package", ""},
      {"rake", "rake --version", ""},
      {"empty", "rake", ""},
      {"empty", "task list", ""},
      {"just", "just --version", ""},
      {"bazel", "bazel --version", ""},
      {"swift", "swift --version", ""},
      {"dotnet", "dotnet --info", ""},
      {"bun", "bun --version", ""},
      {"rs/script", "cargo --version", ""},
      {"rs/script", "cargo fmt", ""},
      {"rs/dep", "cargo metadata --no-deps", ""},
      {"rs/dep", "cargo tree", ""},
      {"rs/plain", "cargo build", ""},
      {"rs/plain", "cargo build --release && cargo run", ""},
      {"rs/plain/src", "cargo test", ""},
      {"rs/pinned", "cargo build", ""},
      {"empty", "cargo build --manifest-path ../rs/plain/Cargo.toml", ""},
      {"go/ok", "go build ./...", ""},
      {"go/ok", "go vet ./...", ""},
      {"go/ok", "go test ./...", ""},
      {"go/ok", "go run .", ""},
      {"go/bad", "go build ./...", ""},
      {"go/ok", "go generate ./...", ""},
      {"go/ok", "GOOS=linux GOARCH=arm64 go build -o app .", ""},
      {"go/ok", "go build -ldflags='-s -w -X main.version=1.2' -o app .", ""},
      {"py", "pip install requests", ""},
      {"py", "pip list", ""},
      {"py/plain", "pip install -r requirements.txt", ""},
      {"py", "pip --version", ""},
      {"py", "poetry --version", ""},
  };
  // Every reason in these rows is empty, which asks the helper to check that the line is let
  // through.
  for (const auto& r : rows) expect_refused_with(r.line, p.in(r.dir), r.refused, r.dir);
}

// Every build tool is one row of the table with a project file, its names
// reach that row through the floor's reader of project files, and the
// wrappers a project carries lead to their tool.
TEST(SafetyFloorBuildTools, EveryBuildToolIsClassified) {
  const auto floor = file_running_programs();
  // True only for an entry that has the name and is also marked as reading project files. A name
  // listed without that mark counts as absent, and the search goes on past it.
  auto floor_reads = [&](std::string_view name) {
    for (const auto& f : floor)
      if (f.name == name && f.reads_project_files) return true;
    return false;
  };
  // Bound by reference because the address of t is compared below with what build_tool returns; a
  // copy would have another address and fail for every name.
  for (const auto& t : project::build_tools()) {
    EXPECT_FALSE(t.files.empty()) << t.tool << " has no project file";
    // Without names the inner loop would have only wrappers to check, or nothing at all, and the
    // tool would pass unexamined.
    EXPECT_FALSE(t.programs.empty()) << t.tool;
    // A copy, so that the wrappers can be appended without changing the table. Wrappers then go
    // through the same checks as the tool's own names.
    std::vector<std::string_view> names = t.programs;
    names.insert(names.end(), t.wrappers.begin(), t.wrappers.end());
    for (auto n : names) {
      // The lookup gives null for an unknown name, so the next check is fatal: r is dereferenced
      // after it. The first unknown name therefore ends the whole test, and later tools are not
      // reached.
      const project::Runner* r = project::runner(n);
      ASSERT_NE(r, nullptr) << n;
      EXPECT_EQ(r->reader, project::Reader::ProjectCode) << n;
      // Compares addresses, not tool names, so a name listed in two rows is caught: the lookup
      // returns one row, and the check fails for the other.
      EXPECT_EQ(project::build_tool(n), &t) << n << " leads to another tool";
      EXPECT_TRUE(floor_reads(n)) << n << " is not in the floor's table of programs running files";
    }
  }
  struct NamedTool {
    const char* word;
    const char* tool;
  };
  // Words as they may stand on a line: with a path, with a version suffix, or under a second name.
  // Both "/usr/bin/cargo" and a bare cargo have to end at the cargo row.
  const std::vector<NamedTool> named = {{"./gradlew", "gradle"}, {"./mvnw", "mvn"},           {"bin/rake", "rake"},
                                        {"pip3.12", "pip"},      {"/usr/bin/cargo", "cargo"}, {"bazelisk", "bazel"},
                                        {"inv", "invoke"}};
  for (const auto& n : named) {
    // The word goes through command_base before the lookup, since a path such as bin/rake is not
    // itself a name in the table.
    const project::BuildTool* t = project::build_tool(shell::command_base(n.word));
    ASSERT_NE(t, nullptr) << n.word;
    EXPECT_EQ(t->tool, n.tool) << n.word;
  }
  // Names that resemble a tool's or belong to compilers. pip3.12 leads to pip, but pipx must not,
  // and cargo-x must not lead to cargo: a shared beginning is not enough.
  for (const char* other : {"gcc", "pipx", "javac", "rustc", "cargo-x"})
    EXPECT_EQ(project::build_tool(other), nullptr) << other;
  // The build tools come after the readers of their own: none hides one.
  for (const char* own : {"make", "npm", "ninja", "cmake", "python3", "pytest"})
    EXPECT_NE(project::runner(own)->reader, project::Reader::ProjectCode) << own;
}

}  // namespace
}  // namespace ruvak::tools
