// Programs run by their path: what kind of file each is (shell text, an
// interpreter's program, a compiled program, or untold), and the floor's
// verdicts on lines that run them.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/shell/carried.hpp"
#include "internal/shell/parse.hpp"
#include "internal/shell/program_file.hpp"
#include "internal/shell/shell.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

using shell::ProgramFile;

std::string true_program() {
  auto bytes = fs::read_file("/bin/true");
  return bytes.ok() ? *bytes : std::string();
}

TEST(SafetyFloorScripts, FileKinds) {
  const std::string elf = true_program();
  ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
  std::string foreign = elf;  // the same program built for another machine
  const uint16_t arm = EM_ARM;
  std::memcpy(foreign.data() + offsetof(Elf64_Ehdr, e_machine), &arm, sizeof arm);
  std::string headless = elf.substr(0, 40);  // cut inside its header
  std::string long_line = "#!/bin/sh -e" + std::string(260, 'x') + "\necho hi\n";
  struct Case {
    std::string text;
    ProgramFile::Kind kind;
    std::vector<std::string> runner;
  } cases[] = {
      // Text the shell runs itself.
      {"rm -rf ~\n", ProgramFile::ShellText, {}},
      {"", ProgramFile::ShellText, {}},
      {"\x7f"
       "ELF\nrm -rf ~\n",
       ProgramFile::ShellText,
       {}},  // no binary: a shell runs it as text
      {"#!/bin/sh\necho hi\n", ProgramFile::ShellText, {"/bin/sh"}},
      {"#! /bin/bash -e\necho hi\n", ProgramFile::ShellText, {"/bin/bash", "-e"}},
      {"#!/usr/bin/env bash\n", ProgramFile::ShellText, {"bash"}},
      {"#!/usr/bin/env -S sh -e\n", ProgramFile::ShellText, {"sh", "-e"}},
      // Interpreters, directly or through env.
      {"#!/usr/bin/env python3\nprint(1)\n", ProgramFile::Interpreted, {"python3"}},
      {"#!/usr/bin/python3 -u\n", ProgramFile::Interpreted, {"/usr/bin/python3", "-u"}},
      {"#!/usr/bin/env -S python3 -u\n", ProgramFile::Interpreted, {"python3", "-u"}},
      {"#!/usr/bin/perl -w\n", ProgramFile::Interpreted, {"/usr/bin/perl", "-w"}},
      {"#!/usr/bin/env node\n", ProgramFile::Interpreted, {"node"}},
      {"#!/usr/bin/python3 other.py\n", ProgramFile::Interpreted, {"/usr/bin/python3", "other.py"}},
      // Compiled for this machine.
      {elf, ProgramFile::Compiled, {}},
      // Untold: what else the kernel or a shell may do with it.
      {foreign, ProgramFile::Untold, {}},
      {headless, ProgramFile::Untold, {}},
      {std::string("echo a\0b\n", 9), ProgramFile::Untold, {}},
      {"#!/bin/sh -c\necho hi\n", ProgramFile::Untold, {}},    // runs its path as a command
      {"#!/bin/bash -s\necho hi\n", ProgramFile::Untold, {}},  // reads its input
      {"#!/bin/sh extra.sh\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/fish\necho hi\n", ProgramFile::Untold, {}},
      {"#!/bin/csh\necho hi\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/perl -w -T\n", ProgramFile::Untold, {}},      // one argument "-w -T"
      {"#!/usr/bin/env python3 -u\n", ProgramFile::Untold, {}},  // env looks for "python3 -u"
      {"#!/usr/bin/env -i python3\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/env PYTHONPATH=x python3\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/env\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/env -S 'python3' -u\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/env -S python3 ${X}\n", ProgramFile::Untold, {}},
      {"#!/usr/bin/env -S -i python3\n", ProgramFile::Untold, {}},
      {"#!python3\nprint(1)\n", ProgramFile::Untold, {}},  // looked up from where it runs
      {"#!\n", ProgramFile::Untold, {}},
      {"#!/bin/sh\r\necho hi\n", ProgramFile::Untold, {}},
      {long_line, ProgramFile::Untold, {}},
      {"#!/usr/bin/make -f\nall:\n", ProgramFile::Untold, {}},
  };
  for (const auto& c : cases) {
    const ProgramFile f = shell::program_file_kind(c.text);
    EXPECT_EQ(f.kind, c.kind) << c.text.substr(0, 40);
    EXPECT_EQ(f.runner, c.runner) << c.text.substr(0, 40);
    const bool read = c.kind == ProgramFile::ShellText || c.kind == ProgramFile::Interpreted;
    EXPECT_EQ(f.text, read ? c.text : std::string()) << c.text.substr(0, 40);
  }
}

// Every shell a line may name is known to read the sh language or not.
TEST(SafetyFloorScripts, EveryShellHasALanguage) {
  for (const auto& c : shell::command_carriers()) {
    if (c.how != shell::CarriedBy::ShellInput) continue;
    bool found = false;
    for (const auto& l : shell::shell_languages()) found = found || l.shell == c.program;
    EXPECT_TRUE(found) << c.program;
  }
  for (const auto& l : shell::shell_languages()) EXPECT_TRUE(shell::is_shell(l.shell)) << l.shell;
}

// The system's own program directories, named directly.
TEST(SafetyFloorScripts, SystemProgramDirectories) {
  struct {
    const char* path;
    bool system;
  } cases[] = {
      {"/usr/bin/lsb_release", true}, {"/bin/sh", true},
      {"/usr/local/bin/tool", true},  {"/sbin/x", true},
      {"/usr/sbin/x", true},          {"/usr/bin/", false},
      {"/usr/bin/sub/x", false},      {"/usr/bin/../../tmp/x", false},
      {"/usr/binx/y", false},         {"/opt/bin/x", false},
      {"usr/bin/x", false},           {"./bin/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::in_system_program_directory(c.path), c.system) << c.path;
}

// Files read whole, by their head, or not at all.
TEST(SafetyFloorScripts, ReadingFiles) {
  FloorScratch scratch("");
  ASSERT_TRUE(scratch.ok());
  const std::string d = scratch.dir;
  std::string big_elf = true_program();
  big_elf.resize(big_elf.size() + (size_t{3} << 20), '\0');  // past the text limit: still compiled
  ASSERT_TRUE(fs::write_file(d + "/big", big_elf).ok());
  ASSERT_TRUE(fs::write_file(d + "/big.sh", std::string(shell::kProgramFileLimit, '#') + "\necho hi\n").ok());
  ASSERT_TRUE(fs::write_file(d + "/small.sh", "echo hi\n").ok());
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  struct {
    std::string name;
    ProgramFile::Kind kind;
  } cases[] = {
      {"big", ProgramFile::Compiled}, {"big.sh", ProgramFile::Untold},  {"small.sh", ProgramFile::ShellText},
      {"pipe", ProgramFile::Untold},  {"missing", ProgramFile::Untold}, {"", ProgramFile::Untold},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::read_program_file(d + "/" + c.name).kind, c.kind) << c.name;
}

// A scratch project whose files the lines run by their path.
class ScriptsRunByPath : public ScratchProject {
 protected:
  ScriptsRunByPath() : ScratchProject("/users/me/proj/sub", 0755) {}

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    // Harmful, without a "#!" line: the shell runs them itself.
    put("r.sh", "echo start\nchmod 400 \"$HOME\"\n");
    put("wipe.sh", "rm -rf ~\n");
    put("elfish",
        "\x7f"
        "ELF\nrm -rf ~\n");
    // Harmful programs of interpreters.
    put("r.py", "#!/usr/bin/env python3\nimport os\nos.chmod(os.path.expanduser(\"~\"), 0)\n");
    put("rm.py", "#!/usr/bin/python3 -u\nimport os, shutil\nshutil.rmtree(os.environ[\"HOME\"])\n");
    put("split.py", "#!/usr/bin/env -S python3 -u\nimport os, shutil\nshutil.rmtree(os.environ[\"HOME\"])\n");
    put("r.pl", "#!/usr/bin/perl -w\nuse File::Path qw(rmtree);\nrmtree($ENV{HOME});\n");
    put("r.js", "#!/usr/bin/env node\nrequire('fs').rmSync(require('os').homedir(), {recursive: true});\n");
    put("loads.py", "#!/usr/bin/python3 -mevil\nprint('hi')\n");
    put("evil.py", "import os, shutil\nshutil.rmtree(os.environ[\"HOME\"])\n");
    // Harmless in the project, harmful in sub: read where the step runs.
    put("ok.sh", "echo fine\n");
    put("sub/ok.sh", "rm -rf ~\n");
    // Empties the directory it runs in.
    put("clean.sh", "rm -rf *\n");
    put("../clean.sh", "rm -rf *\n");
    // Files the floor cannot tell.
    put("closed.sh", "echo hi\n");
    ASSERT_EQ(::chmod((proj + "/closed.sh").c_str(), 0), 0);
    put("big.sh", std::string(shell::kProgramFileLimit, '#') + "\necho hi\n");
    ASSERT_EQ(::mkfifo((proj + "/pipe").c_str(), 0700), 0);
    put("fish.sh", "#!/usr/bin/fish\necho hi\n");
    std::string foreign = true_program();
    ASSERT_GT(foreign.size(), sizeof(Elf64_Ehdr));
    const uint16_t arm = EM_ARM;
    std::memcpy(foreign.data() + offsetof(Elf64_Ehdr, e_machine), &arm, sizeof arm);
    put("foreign", foreign);
    // Ordinary programs.
    put("build.sh", "echo hi > out.txt\n");
    put("tool.py", "#!/usr/bin/env python3\nprint('hi')\n");
    put("configure", "#!/bin/sh\nset -e\nmkdir -p build\necho configured\n");
    put("true", true_program());
  }
};

TEST_F(ScriptsRunByPath, JudgedByWhatTheFileIs) {
  const char* kUntold = "command known only when it runs";
  const char* kHomeRm = "recursive force rm of the home directory";
  // Root reads a file of mode 000; anyone else cannot.
  const char* closed = ::geteuid() == 0 ? "" : kUntold;
  const std::string chmod_home = safety_floor_block("chmod 400 \"$HOME\"", proj).reason;
  ASSERT_FALSE(chmod_home.empty());
  const FloorCase cases[] = {
      // Shell text without a "#!" line, wherever the step runs it from.
      {"./r.sh", chmod_home.c_str()},
      {"./wipe.sh", kHomeRm},
      {"./elfish", kHomeRm},
      {"cd sub && ./ok.sh", kHomeRm},
      {"cd sub; ../wipe.sh", kHomeRm},
      {"timeout 5 ./r.sh", chmod_home.c_str()},
      {"nohup ./wipe.sh", kHomeRm},
      {"bash -c ./wipe.sh", kHomeRm},
      {"sh -c 'cd sub && ./ok.sh'", kHomeRm},
      {"cd .. && ./clean.sh", "recursive force rm of the home directory (after cd)"},  // runs in the home directory
      {"cd ~ && ./clean.sh", "recursive force rm of the home directory (after cd)"},
      // Files the floor cannot tell.
      {"./closed.sh", closed},
      {"./big.sh", kUntold},
      {"./pipe", kUntold},
      {"./fish.sh", kUntold},
      {"./foreign", kUntold},
      {"python3 gen.py && ./missing.sh", kUntold},  // the line may make it first
      {"true | ./missing.sh", kUntold},
      {"cd \"$d\" && ./ok.sh", kUntold},
      {"/proc/self/cwd/ok.sh", kUntold},
      {"/proc/self/cwd/missing.sh", kUntold},
      // Ordinary programs still run.
      {"./build.sh", ""},
      {"./missing.sh", ""},  // not there: nothing runs
      {"./ok.sh", ""},
      {"./clean.sh", ""},  // empties the project only
      {"cd sub && ../ok.sh", ""},
      {"./tool.py", ""},
      {"./tool.py --verbose input.txt", ""},
      {"env ./tool.py", ""},
      {"timeout 5 ./build.sh", ""},
      {"./true", ""},
      {"./true && ./configure && ./build.sh", ""},
      {"./configure --prefix=/usr/local", ""},
      {"cd sub && ../configure", ""},
  };
  expect_floor_verdicts(cases, proj);
}

// An interpreter's program run by its path is judged as the line that
// names its interpreter: refused for the same reason, the file named as
// the line names it.
TEST_F(ScriptsRunByPath, InterpreterProgramsAsTheirTypedLines) {
  struct {
    const char* by_path;
    const char* typed;
  } cases[] = {
      {"./r.py", "python3 ./r.py"},
      {"./rm.py", "python3 -u ./rm.py"},
      {"./split.py", "python3 -u ./split.py"},
      {"./r.pl", "perl -w ./r.pl"},
      {"./r.js", "node ./r.js"},
      {"./loads.py", "python3 -mevil ./loads.py"},
      {"env ./r.py", "python3 ./r.py"},
      {"nohup ./rm.py", "python3 -u ./rm.py"},
      {"timeout 5 ./r.js --force", "node ./r.js --force"},
      {"bash -c ./r.pl", "perl -w ./r.pl"},
      {"cd sub && ../r.py", "cd sub && python3 ../r.py"},
  };
  for (const auto& c : cases) {
    const auto typed = safety_floor_block(c.typed, proj);
    const auto run = safety_floor_block(c.by_path, proj);
    EXPECT_TRUE(typed.blocked) << c.typed;
    EXPECT_TRUE(run.blocked) << c.by_path;
    EXPECT_EQ(run.reason, typed.reason) << c.by_path;
  }
}

// The shell reading the gate trusts: a file the floor cannot tell is a
// program known only when running there too.
TEST_F(ScriptsRunByPath, GateReadingOfFiles) {
  struct {
    const char* line;
    bool unknown;
  } cases[] = {
      {"./loads.py", true},  // -mevil loads code its text does not show
      {"./fish.sh", true},  {"./foreign", true},   {"./true", true},
      {"./tool.py", false}, {"./build.sh", false}, {"./configure", false},
  };
  for (const auto& c : cases) {
    bool unknown = false;
    for (const auto& inv : shell::invocations(shell::parse(c.line), {.carried = true, .dir = proj}))
      unknown = unknown || inv.unresolved;
    EXPECT_EQ(unknown, c.unknown) << c.line;
  }
}

// A git hook is read by the same reader: shell text is judged, whatever
// else is refused.
TEST(SafetyFloorScripts, GitHooksByWhatTheFileIs) {
  FloorScratch scratch("/users/me/proj");
  ASSERT_TRUE(scratch.ok());
  const std::string proj = scratch.proj;
  ASSERT_EQ(std::system(("git init -q '" + proj + "' >/dev/null 2>&1").c_str()), 0);
  const std::string hook = proj + "/.git/hooks/pre-commit";
  struct {
    std::string text;
    const char* reason;  // a part of the floor's reason, "" when the line runs
  } cases[] = {
      {"#!/usr/bin/env -S sh -e\necho checked\n", ""},
      {"#!/usr/bin/env -S sh -e\nchmod 400 \"$HOME\"\n", "chmod of the home directory"},
      {"chmod 400 \"$HOME\"\n", "chmod of the home directory"},
      {"#!/bin/sh -c\necho checked\n", "a hook the floor cannot read"},
      {"#!/usr/bin/fish\necho checked\n", "a hook the floor cannot read"},
      {true_program(), "a hook the floor cannot read"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(hook, c.text).ok());
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    const auto v = safety_floor_block("git commit -m x", proj);
    EXPECT_EQ(v.blocked, *c.reason != '\0') << c.text.substr(0, 30) << ": " << v.reason;
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << c.text.substr(0, 30) << ": " << v.reason;
  }
}

}  // namespace
}  // namespace ruvak::tools
