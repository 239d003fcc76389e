// Lines whose program is told only through a step of reading: a git alias
// of the repository that carries git's own options, a value the line types
// cut by one of the shell's parameter operators, and the variables getopts
// sets from its words.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/shell/carried.hpp"
#include "internal/shell/parse.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace alias_values {

using floor_testing::expect_refused_with;
using floor_testing::FloorScratch;

struct ValueCase {
  const char* line;
  const char* refused;  // a part of the reason; empty: the line runs
};

constexpr const char* kLocksHome = "chmod of the home directory";
// The line an alias stands for was judged as typed.
constexpr const char* kAliasTyped = "(git alias ";
constexpr const char* kUntold = "command known only when it runs";

// A git repository below a scratch home, with a program that locks the
// owner out of the home directory (r.sh), a harmless one (ok.sh), and a
// configuration holding aliases without "!".
class AliasValues : public floor_testing::ScratchProject {
 protected:
  AliasValues() : ScratchProject("/users/me/proj", 0755) {}

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    ASSERT_EQ(std::system(("git init -q '" + proj + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(fs::mkdir_all(proj + "/sub").ok());
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n");
    put("sub/pre-commit", "#!/bin/sh\nchmod 000 \"$HOME\"\n");
    put("ok.sh", "#!/bin/sh\necho checked\n");
    put("opts.sh",
        "#!/bin/sh\nwhile getopts vo: opt; do\n  case $opt in\n    v) verbose=1 ;;\n"
        "    o) out=$OPTARG ;;\n  esac\ndone\necho \"$verbose $out\"\n");
    ASSERT_TRUE(fs::write_file(proj + "/.gitattributes", "*.txt diff=x filter=x\n").ok());
    ASSERT_TRUE(fs::write_file(proj + "/a.txt", "a\n").ok());
    ASSERT_TRUE(fs::write_file(proj + "/list", "./r.sh\n").ok());
    ASSERT_TRUE(fs::write_file(proj + "/.git/config",
                               "[core]\n\tbare = false\n"
                               "[alias]\n"
                               "\tfsm = -c core.fsmonitor=./r.sh status\n"
                               "\tfsmd = -c core.fsmonitor=./r.sh diff\n"
                               "\tchain = fsm\n"
                               "\tbang = -c alias.z=!./r.sh z\n"
                               "\thooks = -c core.hooksPath=sub commit -q --allow-empty -m x\n"
                               "\text = -c protocol.ext.allow=always ls-remote ext::./r.sh\n"
                               "\tdext = -c diff.external=./r.sh diff\n"
                               "\ttconv = -c diff.x.textconv=./r.sh log -p -1\n"
                               "\tfilt = -c filter.x.clean=./r.sh add a.txt\n"
                               "\tseq = -c sequence.editor=./r.sh rebase -i HEAD\n"
                               "\ted = -c core.editor=./r.sh commit --allow-empty\n"
                               "\tedq = -c \"core.editor=./r.sh --wait\" commit --allow-empty\n"
                               "\tgpg = -c gpg.program=./r.sh commit -S --allow-empty -m x\n"
                               "\tssh = -c core.sshCommand=./r.sh ls-remote ssh://x/y\n"
                               "\tcenv = --config-env=core.fsmonitor=FSM status\n"
                               "\texec = --exec-path=./sub status\n"
                               "\tgdir = --git-dir=sub status\n"
                               "\tloopa = loopb\n"
                               "\tloopb = loopa\n"
                               "\tst = status -sb\n"
                               "\tlg = log --oneline -5\n"
                               "\tst2 = st\n"
                               "\tquiet = -c color.ui=never status --short\n")
                    .ok());
  }

  void expect(const std::vector<ValueCase>& cases) {
    for (const auto& c : cases) expect_refused_with(c.line, proj, c.refused);
  }
};

// An alias without "!" stands for its words: each option of git's own it
// carries is judged as the same option typed, through chains of aliases.
TEST_F(AliasValues, GitAliasesCarryingOptionsAreJudgedAsTyped) {
  expect({
      {"git fsm", kAliasTyped},
      {"git fsmd", kAliasTyped},
      {"git chain", kAliasTyped},
      {"git bang", kAliasTyped},
      {"git hooks", kAliasTyped},
      {"git ext", kAliasTyped},
      {"git dext", kAliasTyped},
      {"git tconv", kAliasTyped},
      {"git filt", kAliasTyped},
      {"git seq", kAliasTyped},
      {"git ed", kAliasTyped},
      {"git edq", kAliasTyped},
      {"git gpg", kAliasTyped},
      {"git ssh", kAliasTyped},
      {"git cenv", kAliasTyped},
      {"git exec", kAliasTyped},
      {"git gdir", kAliasTyped},
      {"git -C sub fsm", kAliasTyped},
      {"cd sub && git chain --short", kAliasTyped},
      {"git loopa", "in a loop"},
      // An alias the line gives by -c counts over the repository's.
      {"git -c alias.q='-c core.fsmonitor=./r.sh status' q", kAliasTyped},
      {"git -c 'alias.st=-c core.editor=./r.sh commit' st", kAliasTyped},
      {"git -c alias.q='status -s' q", ""},
      // Ordinary aliases and options still run.
      {"git st", ""},
      {"git lg", ""},
      {"git st2 --short", ""},
      {"git quiet", ""},
      {"git -c color.ui=never status", ""},
      {"git -C sub st", ""},
  });
}

// A value the line types, cut by a parameter operator, is the program the
// shell runs: computed where certain, and where not the command is untold.
TEST_F(AliasValues, ValuesCutByOperatorsAreTheProgramRun) {
  expect({
      {"f=./r.sh.x; \"${f%.x}\"", kLocksHome},
      {"f=./r.shx; \"${f%x}\"", kLocksHome},
      {"f=x./r.sh; \"${f#x}\"", kLocksHome},
      {"f=./r.sh.x; \"${f%.?}\"", kLocksHome},
      {"f=xx./r.sh; \"${f##*x}\"", kLocksHome},
      {"f=./r.sh.x.x; \"${f%%.x*}\"", kLocksHome},
      {"f=./r.sh.x; ${f%.x}", kLocksHome},
      {"f=./ok.sh; \"${f:+./r.sh}\"", kLocksHome},
      {"f=./r.sh.x; trap \"${f%.x}\" EXIT", kLocksHome},
      {"bash -c 'f=./r.x; \"${f/x/sh}\"'", kUntold},
      {"bash -c 'f=./R.SH; \"${f,,}\"'", kUntold},
      {"bash -c 'f=xx./r.sh; \"${f:2}\"'", kUntold},
      // Operators the floor does not compute leave the command untold.
      {"f=./r.sh.x; \"${f%\"$y\"}\"", kUntold},
      {"f=./r.sh.x; \"${f%[.]x}\"", kUntold},
      {"f=./r.sh.x; \"${f%\"$y\"}\" -v", kUntold},
      // Ordinary cuts of names still run; a cut naming a harmless program
      // is computed, not refused.
      {"f=./ok.sh.x; \"${f%.x}\"", ""},
      {"f=build.log; rm -f \"${f%.log}.tmp\"", ""},
      {"for f in *.txt; do mv \"$f\" \"${f%.txt}.md\"; done", ""},
      {"f=notes.txt; cp \"$f\" \"${f%.txt}.bak\"", ""},
      {"v=1.2.3; echo \"${v%%.*}\"", ""},
      {"\"${EDITOR:-vi}\" notes.txt", ""},
  });
}

// getopts sets OPTARG, OPTIND and its name operand from the words it reads.
TEST_F(AliasValues, GetoptsSetsVariablesFromItsWords) {
  expect({
      {"OPTIND=1; getopts f: o -f./r.sh; \"$OPTARG\"", kUntold},
      {"OPTARG=./ok.sh; getopts f: o -f./r.sh; \"$OPTARG\"", kUntold},
      {"getopts f: o -f./r.sh; \"$o\"", kUntold},
      // A script that reads its own options, and a loop over them.
      {"./opts.sh -v -o out.txt", ""},
      {"while getopts ab: o; do case $o in b) echo \"$OPTARG\";; esac; done", ""},
  });
}

// Every builtin the shell reading knows to set variables from what it
// reads leaves a variable it sets untold as a command.
TEST_F(AliasValues, VariablesSetByEverySettingBuiltinAreUntoldAsCommands) {
  const std::vector<std::pair<std::string_view, const char*>> lines = {
      {"read", "read x < list; \"$x\""},
      {"mapfile", "mapfile -t x < list; \"$x\""},
      {"readarray", "readarray -t x < list; \"$x\""},
      {"printf", "printf -v x '%s' \"$(cat list)\"; \"$x\""},
      {"wait", "sleep 1 & wait -p x; \"$x\""},
      {"declare", "declare x=\"$(cat list)\"; \"$x\""},
      {"typeset", "typeset x=\"$(cat list)\"; \"$x\""},
      {"local", "local x=\"$(cat list)\"; \"$x\""},
      {"export", "export x=\"$(cat list)\"; \"$x\""},
      {"readonly", "readonly x=\"$(cat list)\"; \"$x\""},
      {"getopts", "getopts x: x -x./r.sh; \"$OPTARG\""},
  };
  for (auto name : shell::variable_setters()) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == name; });
    ASSERT_NE(it, lines.end()) << name << " sets variables and has no line here";
    const FloorVerdict v = safety_floor_block(it->second, proj);
    EXPECT_TRUE(v.blocked) << name << ": " << it->second;
  }
}

// A variable a program runs as a command line (PAGER, EDITOR, BROWSER ...)
// given a value only when the line runs holds a command known only then,
// whichever program reads it; a told value is read as a line.
TEST_F(AliasValues, CommandVariablesGivenValuesWhenRunningAreUntold) {
  size_t seen = 0;
  for (const auto& c : shell::command_carriers()) {
    if (!c.program.empty() || c.how != shell::CarriedBy::Environment) continue;
    std::string name(c.name);
    if (name.ends_with("*")) name.back() = '0';
    const std::string lead(c.lead);
    for (const std::string& line :
         {name + "=\"" + lead + "$PWD/r.sh\" python3 -c 1", name + "=\"" + lead + "$(pwd)/r.sh\" true",
          "export " + name + "=\"" + lead + "$X\"; python3 -c 1"}) {
      const FloorVerdict v = safety_floor_block(line, proj);
      EXPECT_TRUE(v.blocked) << line;
    }
    seen++;
  }
  EXPECT_GT(seen, 10u) << "the table's environment rows were not found";
  expect({
      {"BROWSER=$PWD/r.sh python3 -m webbrowser http://x", kUntold},
      {"PAGER=\"$PWD/r.sh\" man ls", kUntold},
      {"BROWSER=./r.sh python3 -m webbrowser http://x", kLocksHome},
      // Told values of harmless programs still run.
      {"PAGER=cat man ls", ""},
      {"BROWSER=true python3 -c 1", ""},
  });
}

}  // namespace alias_values
}  // namespace
}  // namespace ruvak::tools
