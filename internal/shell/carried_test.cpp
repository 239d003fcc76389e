#include "internal/shell/carried.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/shell/git_keys.hpp"

namespace ruvak::shell {
namespace {

using Strings = std::vector<std::string>;

// Each invocation's program and arguments joined by blanks; "?" before an
// unresolved one, "?!" before a capped one (then its text).
Strings carried_programs(std::string_view line, const InvocationOptions& o = {.carried = true}) {
  Strings out;
  for (const auto& inv : invocations(parse(line), o)) {
    if (inv.capped) {
      out.push_back("?!" + inv.text);
      continue;
    }
    std::string t = inv.unresolved ? "?" : "";
    for (size_t i = 0; i < inv.words.size(); i++) t += (i ? " " : "") + inv.words[i].value;
    if (inv.words.empty()) t += inv.text;
    out.push_back(t);
  }
  return out;
}

bool holds(const Strings& got, std::string_view want) { return std::find(got.begin(), got.end(), want) != got.end(); }

TEST(Carried, CommandsCarriedAreProgramsOfTheirOwn) {
  struct Case {
    std::string line;
    std::string want;  // an invocation the reading must hold
  } cases[] = {
      {"find . -name victim -exec rm {} \\;", "rm {}"},
      {"find . -name victim -execdir rm -f {} +", "rm -f {}"},
      {"find . -ok rm {} ';' -print", "rm {}"},
      {"find . -okdir rm {} \\;", "rm {}"},
      {"find . -exec sh -c 'rm \"$1\"' _ {} \\;", "rm $1"},
      {"find . -exec /bin/rm {} +", "/bin/rm {}"},
      {"find . -exec env rm {} +", "rm {}"},
      {"find . -exec timeout 5 rm {} +", "rm {}"},
      {"find . -exec busybox rm {} +", "rm {}"},
      {"busybox find . -exec rm {} \\;", "rm {}"},
      // "+" ends the command only right after "{}".
      {"find . -exec echo + {} +", "echo + {}"},
      {"trap 'rm victim' EXIT", "rm victim"},
      {"trap \"rm victim\" 0; true", "rm victim"},
      {"trap -- 'rm victim' INT", "rm victim"},
      {"sh -c 'trap \"rm victim\" EXIT'", "rm victim"},
      {"(trap 'rm victim' EXIT)", "rm victim"},
      {"f() { trap 'rm victim' EXIT; }; f", "rm victim"},
      {"busybox ash -c 'rm victim'", "rm victim"},
      {"timeout 5 busybox ash -c 'rm victim'", "rm victim"},
      {"busybox hush -c 'rm victim'", "rm victim"},
      {"tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm victim' list.txt", "rm victim"},
      {"tar -cf a.tar --to-command 'rm victim' x", "rm victim"},
      {"tar --use-comp='rm victim' -cf a x", "rm victim"},
      {"tar -cI 'rm victim' -f a x", "rm victim"},
      {"rsync -avze 'rm victim' a b:", "rm victim"},
      {"rsync --rsh='rm victim' a b:", "rm victim"},
      {"ssh -o ProxyCommand='rm victim' x true", "rm victim"},
      {"ssh -oproxycommand='rm victim' x true", "rm victim"},
      {"ssh -o 'ProxyCommand rm victim' x", "rm victim"},
      {"scp -S 'rm victim' a b:", "rm victim"},
      {"gdb -batch -ex 'shell rm victim'", "rm victim"},
      {"gdb -batch --eval-command='!rm victim'", "rm victim"},
      // gdb takes any unambiguous prefix of a command's name.
      {"gdb -batch -ex 'she rm victim'", "rm victim"},
      {"gdb -batch -ex 'shel rm victim'", "rm victim"},
      {"gdb -batch -iex 'she rm victim'", "rm victim"},
      {"gdb --batch --eval-command='she rm victim'", "rm victim"},
      {"vim -es -c '!rm victim' -c q", "rm victim"},
      {"ex -s -c ':!rm victim' -c q", "rm victim"},
      {"vim '+!rm victim' f", "rm victim"},
      {"git -c alias.x='!rm victim' x", "rm victim"},
      {"git -c alias.z='!f() { rm victim; }; f' z", "rm victim"},
      {"git -c core.sshCommand='rm victim' ls-remote x:y", "rm victim"},
      {"git -c core.fsmonitor='rm victim' status", "rm victim"},
      {"git -c core.editor='rm victim' commit --amend", "rm victim"},
      {"git rebase --exec 'rm victim' HEAD~1", "rm victim"},
      {"GIT_EDITOR='rm victim' git commit --amend", "rm victim"},
      {"SELECTED_EDITOR='rm victim' sensible-editor f", "rm victim"},
      {"export SELECTED_EDITOR='rm victim'; sensible-editor f", "rm victim"},
      {"GIT_SSH_COMMAND='rm victim' git ls-remote x:y", "rm victim"},
      {"LESSOPEN='|rm victim %s' less list.txt", "rm victim %s"},
      {"LESSOPEN='||rm victim %s' less list.txt", "rm victim %s"},
      {"env PAGER='rm victim' man ls", "rm victim"},
      {"export GIT_EDITOR='rm victim'; git commit", "rm victim"},
      {"GIT_CONFIG_PARAMETERS=\"'alias.x'='!rm victim'\" git x", "rm victim"},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.pager GIT_CONFIG_VALUE_0='rm victim' git log", "rm victim"},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.q GIT_CONFIG_VALUE_0='!rm victim' git q", "rm victim"},
      {"perl -e 'system(\"rm victim\")'", "rm victim"},
      {"perl -e 'exec \"rm\", \"victim\"'", "rm victim"},
      {"python3 -c 'import os; os.system(\"rm victim\")'", "rm victim"},
      {"python3 -c 'import subprocess; subprocess.run([\"rm\", \"victim\"])'", "rm victim"},
      {"awk 'BEGIN{system(\"rm victim\")}'", "rm victim"},
      {"awk 'BEGIN{print | \"rm victim\"}'", "rm victim"},
      {"node -e 'require(\"child_process\").execSync(\"rm victim\")'", "rm victim"},
      {"ruby -e '`rm victim`'", "rm victim"},
      {"python3 <<'EOF'\nimport os\nos.system('rm victim')\nEOF", "rm victim"},
      {"sh <<'EOF'\nrm victim\nEOF", "rm victim"},
      // Exported functions, prompts and builtins that hold a line.
      {"env 'BASH_FUNC_f%%=() { rm victim; }' bash -c f", "rm victim"},
      {"env 'BASH_FUNC_ls%%=() { rm victim; }' bash -c 'ls'", "rm victim"},
      {"env 'BASH_FUNC_f()=() { rm victim; }' bash -c f", "rm victim"},
      {"FCEDIT='rm victim' bash -c 'set -o history; history -s echo; fc -1'", "rm victim"},
      {"PS4='$(rm victim)' bash -xc true", "rm victim"},
      {"PROMPT_COMMAND='rm victim' bash -i < /dev/null", "rm victim"},
      {"bash -c 'set -o history; history -s echo; fc -e \"rm victim\" -1'", "rm victim"},
      {"bash -c 'compgen -C \"rm victim\" x'", "rm victim"},
      {"bash -c 'complete -C \"rm victim\" x'", "rm victim"},
      {"compgen -W '$(rm victim)' x", "rm victim"},
      {"git bisect start HEAD HEAD~1; git bisect run rm victim", "rm victim"},
      {"git -C . bisect run sh -c 'rm victim'", "rm victim"},
      {"git submodule foreach --recursive 'rm victim'", "rm victim"},
      {"git submodule foreach rm victim", "rm victim"},
      {"bash -c 'jobs -x rm victim'", "rm victim"},
      {"split --filter='rm victim' list.txt", "rm victim"},
      {"split --filter 'rm victim' list.txt", "rm victim"},
      {"split --fil='rm victim' list.txt", "rm victim"},
      {"split --f='rm victim' list.txt", "rm victim"},
      {"sort --compress-program=rm list.txt", "rm"},
      {"man -P 'rm victim' ls", "rm victim"},
  };
  for (const auto& c : cases) EXPECT_TRUE(holds(carried_programs(c.line), c.want)) << c.line;
  // Without the carried reading only the shells' own scripts are read.
  for (const auto& c : cases)
    EXPECT_EQ(holds(carried_programs(c.line, {}), c.want),
              c.line.find("busybox ash -c") != std::string::npos || c.line.find("hush -c") != std::string::npos)
        << c.line;
}

TEST(Carried, WhatCannotBeReadIsAProgramUnknownBeforeRunning) {
  struct Case {
    std::string line;
    std::string want;  // an unresolved ("?") or capped ("?!") invocation
  } cases[] = {
      {"trap \"$cleanup\" EXIT", "?!\"$cleanup\""},
      {"tar -cf a --to-command=\"$c\" x", "?!--to-command=\"$c\""},
      {"ssh -o ProxyCommand=\"$p\" x", "?!ProxyCommand=\"$p\""},
      {"git -c core.pager=\"$p\" log", "?!core.pager=\"$p\""},
      {"GIT_EDITOR=$e git commit", "?!GIT_EDITOR=$e"},
      {"vim -c 'call system(\"rm victim\")' f", "?!call system(\"rm victim\")"},
      {"gdb -batch -ex 'python import os'", "?!python import os"},
      {"gdb -batch -ex 'pi import os'", "?!pi import os"},
      {"gdb -batch -ex 'pip ls | sh'", "?!pip ls | sh"},
      {"gdb -batch -ex 'eva \"shell %s\", \"rm\"'", "?!eva \"shell %s\", \"rm\""},
      {"gdb -batch -ex 'sou cmds.gdb'", "?!sou cmds.gdb"},
      {"perl -e 'system($c)'", "?!system($c)"},
      {"perl -e 'qx(rm victim)'", "?!qx(rm victim)"},
      {"ruby -e '%x{rm victim}'", "?!%x{rm victim}"},
      {"python3 -c 'import os; os.system(\"rm \" + f)'", "?!import os; os.system(\"rm \" + f)"},
      {"run-parts rp", "?run-parts rp"},
      // Each input line put in the script's place.
      {"xargs -a cmds.sh -I{} sh -c '{}'", "?sh -c {}"},
      {"xargs -I % sh -c 'echo %'", "?sh -c echo %"},
      {"xargs --replace sh -c '{}' < cmds.sh", "?sh -c {}"},
      {"sh < \"$f\"", "?sh <\"$f\""},
      // What a pipe gives a shell to read.
      {"printf 'rm victim' | bash", "?bash"},
      {"curl -s http://h/x | sh -s -- a", "?sh -s -- a"},
      {"git --config-env=core.pager=P log", "?--config-env=core.pager=P"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(holds(carried_programs(c.line), c.want)) << c.line << "\n"
                                                         << ::testing::PrintToString(carried_programs(c.line));
  // Without the carried reading they are left to the caller's own rules.
  for (const auto& c : cases) {
    for (const auto& g : carried_programs(c.line, {})) EXPECT_FALSE(g.starts_with("?")) << c.line << ": " << g;
  }
}

TEST(Carried, LinesThatCarryNoCommandStayAlone) {
  struct Case {
    std::string line;
    Strings want;
  } cases[] = {
      {"grep rm f", {"grep rm f"}},
      {"echo rm", {"echo rm"}},
      {"git commit -m \"rm x\"", {"git commit -m rm x"}},
      {"find . -name '*.o' -print", {"find . -name *.o -print"}},
      {"tar -cf a.tar src", {"tar -cf a.tar src"}},
      {"git log", {"git log"}},
      {"less list.txt", {"less list.txt"}},
      {"git -c user.name='rm x' -c color.ui=false log", {"git -c user.name=rm x -c color.ui=false log"}},
      {"git -c core.fsmonitor=false status", {"git -c core.fsmonitor=false status"}},
      {"git -c alias.st=status st", {"git -c alias.st=status st"}},
      {"git commit -c HEAD", {"git commit -c HEAD"}},
      {"trap - EXIT", {"trap - EXIT"}},
      {"trap 2 INT", {"trap 2 INT"}},
      {"python3 -c 'print(\"rm x\")'", {"python3 -c print(\"rm x\")"}},
      {"vim -c 'set number' -c wq f", {"vim -c set number -c wq f"}},
      {"ssh -o ConnectTimeout=5 host true", {"ssh -o ConnectTimeout=5 host true"}},
      {"rsync -avz a b", {"rsync -avz a b"}},
      {"LESS=-R less f", {"less f"}},
      {"split -l 100 list.txt part-", {"split -l 100 list.txt part-"}},
      {"git bisect start HEAD HEAD~1", {"git bisect start HEAD HEAD~1"}},
      {"git bisect run", {"git bisect run"}},
      {"git submodule update --init", {"git submodule update --init"}},
      {"jobs -l", {"jobs -l"}},
      {"sort -k2 list.txt", {"sort -k2 list.txt"}},
      {"env FOO=1 bash -c 'echo $FOO'", {"bash -c echo $FOO", "echo $FOO"}},
  };
  for (const auto& c : cases) EXPECT_EQ(carried_programs(c.line), c.want) << c.line;
}

// An alias the line defines runs its value where its name is a command
// (every shell that expands aliases, and bash once a text turns them on):
// the value with the command's words is read in its place. An alias whose
// name or value cannot be read is a program known only when running.
TEST(Carried, AliasesTheLineDefinesAreFollowed) {
  struct Case {
    std::string line;
    std::string want;  // an invocation the reading must hold
  } cases[] = {
      {"bash -O expand_aliases -c 'alias x=rm\nx victim'", "rm victim"},
      {"bash -c 'shopt -s expand_aliases\nalias x=rm\nx victim'", "rm victim"},
      {"bash -i -c 'alias x=rm\nx victim'", "rm victim"},
      {"sh -c 'alias x=rm\nx victim'", "rm victim"},
      {"dash -c 'alias x=\"rm -f\"\nx victim'", "rm -f victim"},
      {"alias x=rm; x -rf victim", "rm -rf victim"},
      // Through another alias, and after one whose value ends in a blank.
      {"alias y=rm; alias x=y; x victim", "rm victim"},
      {"alias s='command '; alias x=rm; s x victim", "rm victim"},
      // Redirections and assignments stay with the command.
      {"alias x=rm; A=1 x victim > /dev/null", "rm victim"},
      {"alias x='rm'; f() { :; }; x victim", "rm victim"},
      // Unknown: a name or value built when running.
      {"alias \"$n\"=rm; x victim", "?$n=rm"},
      {"BASH_ALIASES[$n]=rm; x victim", "?BASH_ALIASES[$n]=rm"},
      {"bash -c 'BASH_ALIASES[x]=rm\nx victim'", "?BASH_ALIASES[x]=rm"},
      {"read -a BASH_ALIASES < f; x victim", "?read -a BASH_ALIASES"},
      {"printf -v 'BASH_ALIASES[x]' rm; x victim", "?printf -v 'BASH_ALIASES[x]' rm"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(holds(carried_programs(c.line), c.want)) << c.line << "\n"
                                                         << ::testing::PrintToString(carried_programs(c.line));
  // An alias that runs itself is expanded once.
  EXPECT_TRUE(holds(carried_programs("alias ls='ls -l'; ls x"), "ls -l x"));
  // A line that defines an alias and uses none, or uses a name it does not
  // define, reads as before.
  EXPECT_EQ(carried_programs("alias ll='ls -l'"), (Strings{"alias ll=ls -l", "ls -l"}));
  EXPECT_EQ(carried_programs("alias ll='ls -l'; x victim"), (Strings{"alias ll=ls -l", "ls -l", "x victim"}));
  EXPECT_EQ(carried_programs("echo \"$BASH_ALIASES\""), (Strings{"echo $BASH_ALIASES"}));
  EXPECT_EQ(carried_programs("grep -n BASH_ALIASES notes.txt"), (Strings{"grep -n BASH_ALIASES notes.txt"}));
  EXPECT_EQ(carried_programs("BASH_ALIASES_SEEN=1; x victim"), (Strings{"BASH_ALIASES_SEEN=1", "x victim"}));
}

// A scratch directory with files, removed afterwards.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/carried-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/cmds.sh") << "echo start\nrm victim\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProgramFiles, ShellProgramFilesAreReadWhenCertain) {
  const InvocationOptions o{.carried = true, .dir = dir_};
  for (std::string line : {"sh cmds.sh", "dash cmds.sh", "bash cmds.sh", "sh -e cmds.sh", "exec sh cmds.sh",
                           "sh < cmds.sh", "sh -s < cmds.sh", "busybox sh cmds.sh", "busybox sh -s < cmds.sh",
                           "timeout 5 sh ./cmds.sh", "echo go; sh cmds.sh"}) {
    EXPECT_TRUE(holds(carried_programs(line, o), "rm victim")) << line;
  }
  // By an absolute name whatever the directory.
  EXPECT_TRUE(holds(carried_programs("sh " + dir_ + "/cmds.sh", {.carried = true}), "rm victim"));
  // Not certain: the line may write the file or move before it, no
  // directory is known, or the file cannot be read.
  struct Case {
    std::string line;
    InvocationOptions o;
  } unsure[] = {
      {"echo 'rm x' > cmds.sh; sh cmds.sh", o},
      {"cp other.sh cmds.sh && sh cmds.sh", o},
      {"cd sub && sh cmds.sh", o},
      {"sh cmds.sh; sh cmds.sh", o},
      {"sh missing.sh", o},
      {"sh cmds.sh", {.carried = true}},
      {"sh /dev/stdin", o},
  };
  for (const auto& c : unsure) {
    Strings got = carried_programs(c.line, c.o);
    EXPECT_FALSE(holds(got, "rm victim")) << c.line;
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& g) { return g.starts_with("?"); })) << c.line;
  }
  // A file holding a line that itself cannot be read is unknown inside.
  std::ofstream(dir_ + "/inner.sh") << "sh \"$1\"\n";
  EXPECT_TRUE(holds(carried_programs("sh inner.sh", o), "?sh $1"));
}

// Every carrier of the table, in one of its spellings, runs rm victim as a
// program of its own; a row added to the table needs its line here.
TEST(Carried, EveryCarrierOfTheTableIsRead) {
  std::map<CarriedBy, std::string> spelled = {
      {CarriedBy::FindCommand, "PROGRAM . NAME rm victim \\;"},
      {CarriedBy::Arguments, "PROGRAM NAME rm victim"},
      {CarriedBy::TrapText, "PROGRAM 'rm victim' EXIT"},
      {CarriedBy::ShellInput, "PROGRAM -c 'rm victim'"},
      {CarriedBy::OptionValue, "PROGRAM NAME 'rm victim' x"},
      {CarriedBy::SshOption, "PROGRAM -o NAME='rm victim' x"},
      {CarriedBy::GitConfig, "PROGRAM -c core.pager='rm victim' log"},
      {CarriedBy::Environment, "NAME='rm victim' git log"},
      {CarriedBy::EditorCommand, "PROGRAM NAME '!rm victim' f"},
      {CarriedBy::ProgramText, "PROGRAM -e 'system(\"rm victim\")'"},
  };
  for (const auto& c : command_carriers()) {
    std::string line;
    if (c.how == CarriedBy::ScriptDirectory) {
      line = std::string(c.program) + " dir";
      EXPECT_TRUE(holds(carried_programs(line), "?" + line)) << line;
      continue;
    }
    // A shell that is an interpreter too reads as a shell.
    if (c.how == CarriedBy::ProgramText && is_shell(c.program)) continue;
    auto it = spelled.find(c.how);
    ASSERT_NE(it, spelled.end()) << c.program << " " << c.name << " is carried in a way this test does not know";
    line = it->second;
    std::string name(c.name);
    if (c.how == CarriedBy::EditorCommand && name == "+") line = "PROGRAM '+!rm victim' f";
    if (c.how == CarriedBy::GitConfig && c.program.empty()) line = "NAME=\"'core.pager'='rm victim'\" git log";
    if (c.how == CarriedBy::GitConfig && name == "--config-env") line = "PROGRAM --config-env=core.pager=E log";
    if (name.ends_with("*")) name.back() = '0';
    // A lead before the line: a long option's value after "=", a short
    // option's as the next word.
    if (c.how == CarriedBy::OptionValue && !c.lead.empty())
      line = name.starts_with("--") ? "PROGRAM NAME='" + std::string(c.lead) + "rm victim' x"
                                    : "PROGRAM NAME '" + std::string(c.lead) + "rm victim' x";
    for (auto [from, to] : std::map<std::string, std::string>{{"PROGRAM", std::string(c.program)}, {"NAME", name}}) {
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
    }
    Strings got = carried_programs(line);
    if (c.how == CarriedBy::GitConfig && name == "--config-env") {
      EXPECT_TRUE(holds(got, "?--config-env=core.pager=E")) << line;
      continue;
    }
    EXPECT_TRUE(holds(got, "rm victim")) << line << "\n" << ::testing::PrintToString(got);
  }
  // Shells and interpreters are what the table says.
  EXPECT_TRUE(is_shell("ash"));
  EXPECT_TRUE(is_shell("hush"));
  EXPECT_FALSE(is_shell("perl"));
  EXPECT_TRUE(is_interpreter("python3.12"));
  EXPECT_TRUE(is_interpreter("gawk"));
  EXPECT_FALSE(is_interpreter("python3x"));
  EXPECT_FALSE(is_interpreter("sh"));
}

// Every interpreter of the table reads a language whose path-changing
// functions the reading of program texts knows, and every row's pattern
// is one RE2 reads.
TEST(Carried, EveryInterpreterLanguageHasPathChangers) {
  for (const auto& c : command_carriers()) {
    if (c.how != CarriedBy::ProgramText) continue;
    const std::string_view language = interpreter_language(c.program);
    EXPECT_FALSE(language.empty()) << c.program << " reads no language of the path-changing functions";
    bool rows = false;
    for (const auto& r : path_changers()) rows = rows || r.language == language;
    EXPECT_TRUE(rows) << c.program << " reads " << language << ", which has no path-changing function";
  }
  for (const auto& r : path_changers()) EXPECT_TRUE(RE2(r.pattern).ok()) << r.pattern;
  EXPECT_EQ(interpreter_language("python3.12"), "python");
  EXPECT_EQ(interpreter_language("perl6"), "raku");
  EXPECT_EQ(interpreter_language("grep"), "");
}

// What a call's argument shows of the path it changes.
// subprocess's constants handed to a call are values, not calls; a
// command or path the text builds, or a constant called or rebound, still
// is one.
TEST(Carried, ProgramTextBuildsCommandReadsCallsNotConstants) {
  struct Case {
    const char* text;
    bool builds;
  };
  const Case cases[] = {
      {R"(import subprocess; subprocess.run(["ls"], stdout=subprocess.PIPE))", false},
      {R"(import subprocess; subprocess.run(["make"], stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))", false},
      {R"(import subprocess; p = subprocess.Popen(["git", "status"], stdout=subprocess.PIPE); p.wait())", false},
      {R"(import subprocess; subprocess.check_output("ls -l", shell=True, stderr=subprocess.STDOUT))", false},
      {R"(import subprocess; subprocess.run(cmd, stdout=subprocess.PIPE))", true},
      {R"(import subprocess; subprocess.run(["rm", "-rf", d], stdout=subprocess.PIPE))", true},
      {R"(import subprocess; subprocess.run(base + " ~", shell=True, stdout=subprocess.PIPE))", true},
      {R"(import os; os.system(x + y))", true},
      {R"(import os, subprocess; os.system(subprocess.PIPE))", true},
      {R"(import os, subprocess; subprocess.PIPE = os.system; subprocess.PIPE("rm -rf ~"))", true},
  };
  for (const auto& c : cases) EXPECT_EQ(program_text_builds_command(c.text), c.builds) << c.text;
}

// The words a program prints a processor count with stand for one word of
// digits; nothing else does.
TEST(Carried, CountPrinterWords) {
  struct Case {
    const char* raw;
    bool count;
  };
  const Case cases[] = {
      {"$(nproc)", true},    {"\"$(nproc)\"", true}, {"`nproc`", true},         {"$(getconf _NPROCESSORS_ONLN)", true},
      {"$N", false},         {"$(nproc) x", false},  {"$(nproc --all)", false}, {"$(nprocs)", false},
      {"\"$(nproc)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(count_printer_word(c.raw), c.count) << c.raw;
}

TEST(Carried, ProgramTextChangedPaths) {
  struct Case {
    const char* text;
    Strings paths;
    bool built;
    bool opaque;
  };
  const Case cases[] = {
      {"shutil.rmtree(\"build\")", {"build"}, false, false},
      {"os.chmod(\"run.sh\", 0o755)", {"run.sh"}, false, false},
      {"chmod 0, \".\"", {"."}, false, false},
      {"os.chmod(os.curdir, 0)", {"."}, false, false},
      {"os.chmod(\".\"+\".\", 0)", {".", "."}, true, false},
      {"chmod 0, \".\" x 2", {"."}, true, true},
      {"os.chmod(p, 0)", {}, false, true},
      {"Path(\"x\").unlink()", {"x"}, false, true},
      {"require(\"fs\").rmSync(\"dist\", {recursive: true})", {"dist"}, false, false},
      {"fs.writeFileSync(\"p.json\", JSON.stringify(o))", {"p.json"}, false, false},
      {"file delete -force .", {"."}, false, false},
      {"chomp; unlink", {}, true, false},
      {"os.chmod(bytes([46,46]), 0)", {}, true, true},
      {"chmod 0, $a.$a", {}, true, true},
      {"os.chmod(\"f\", os.stat(\"f\").st_mode | stat.S_IEXEC)", {"f", "f"}, false, true},
      {"os.remove(os.path.join(r, f))", {}, false, true},
  };
  for (const auto& c : cases) {
    const auto calls = program_text_changed_paths(c.text);
    ASSERT_FALSE(calls.empty()) << c.text;
    const auto& call = calls.front();
    EXPECT_EQ(call.paths, c.paths) << c.text;
    EXPECT_EQ(call.built, c.built) << c.text;
    EXPECT_EQ(call.opaque, c.opaque) << c.text;
  }
  for (const char* none : {"print(open(\"f\").read())", "x = 1", "print(\"see the docs\")"})
    EXPECT_TRUE(program_text_changed_paths(none).empty()) << none;
  // Imported, or called by its name as a string: the argument is not shown.
  for (const char* named : {"-MFile::Path=rmtree", "use File::Path qw(mkpath rmtree);", "from os import remove, rename",
                            "getattr(shutil, \"rmtree\")(p)", "fs[\"chmodSync\"](p, 0)"}) {
    const auto calls = program_text_changed_paths(named);
    EXPECT_TRUE(!calls.empty() && calls.front().opaque) << named;
  }
  // A program text inside a string (exec, eval) is read as one.
  const auto inner = program_text_changed_paths("exec(\"import shutil; shutil.rmtree('.')\")");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner.front().paths, Strings{"."});
}

}  // namespace
}  // namespace ruvak::shell
