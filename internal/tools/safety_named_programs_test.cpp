// Programs named by a value rather than typed: a variable the line sets, a
// default, a loop's word, a positional parameter, what read or xargs take,
// and programs that run their operands or texts as programs (trap,
// run-parts, parallel, watch, flock ...). Each is judged as the program its
// value names, or refused where the floor cannot tell that program.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/shell/carried.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr const char* kNamedUntold = "command known only when it runs";
constexpr const char* kNamedHomeRm = "recursive force rm of the home directory";

// A scratch project holding a script that empties the home directory, a
// harmless one, a directory of scripts and a list of script names.
class NamedPrograms : public ScratchProject {
 protected:
  NamedPrograms() : ScratchProject("/users/me/proj/scripts", 0755) {}

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("r.sh", "rm -rf ~/*\n");
    put("a.sh", "echo hi\n");
    put("scripts/r", "rm -rf ~/*\n");
    put("list", "./r.sh\n");
  }
};

// Each of these runs r.sh, which empties the home directory.
TEST_F(NamedPrograms, ScriptsNamedByValuesAreRefused) {
  ASSERT_TRUE(safety_floor_block("./r.sh", proj).blocked);
  const FloorCase cases[] = {
      // Values typed on the line: judged as the program they name.
      {"f=./r.sh; \"$f\"", kNamedHomeRm},
      {"f=./r.sh; $f", kNamedHomeRm},
      {"F=./r.sh && \"$F\" x", kNamedHomeRm},
      {"export R=./r.sh; $R", kNamedHomeRm},
      {"buf=1; f=./r.sh; \"$f\"", kNamedHomeRm},
      {"x=./r.sh; echo hi; \"$x\"", kNamedHomeRm},
      {"\"${RUNNER:-./r.sh}\"", kNamedHomeRm},
      {"\"${RUNNER-./r.sh}\"", kNamedHomeRm},
      {"${R:=./r.sh}; $R", kNamedHomeRm},
      {"for s in ./a.sh ./r.sh; do \"$s\"; done", kNamedHomeRm},
      {"CMD=./r.sh; eval \"$CMD\"", kNamedUntold},
      {"eval ./r.sh", kNamedUntold},
      // A path spelled from the home or working directory is the file there.
      {"\"$HOME/proj/r.sh\"", kNamedHomeRm},
      {"\"${HOME}/proj/r.sh\" x", kNamedHomeRm},
      {"\"$PWD/r.sh\"", kNamedHomeRm},
      {"\"${PWD}/r.sh\"", kNamedHomeRm},
      {"\"$(pwd)/r.sh\"", kNamedHomeRm},
      {"cd scripts && \"$PWD/r\"", kNamedHomeRm},
      {"\"$DIR/r.sh\"", kNamedUntold},
      // Values found when running: the program is untold.
      {"for s in ./*.sh; do \"$s\"; done", kNamedUntold},
      {"for s in scripts/*; do $s; done", kNamedUntold},
      {"while read s; do \"$s\"; done < list", kNamedUntold},
      {"set -- ./r.sh; \"$1\"", kNamedUntold},
      {"a=(./r.sh); \"${a[@]}\"", kNamedUntold},
      {"f=./a.sh; . ./a.sh; \"$f\"", kNamedUntold},  // the sourced file may set it
      // A trap's text is a line of its own.
      {"trap ./r.sh EXIT", kNamedHomeRm},
      {"trap '. ./r.sh' EXIT", kNamedHomeRm},
      {"trap 'rm -rf ~' EXIT", kNamedHomeRm},
      // Programs handed their names by another program.
      {"xargs -a list sh -c '\"$0\"'", kNamedUntold},
      {"xargs -a list -I{} sh -c '{}'", kNamedUntold},
      {"cat list | xargs -n1 sh", kNamedUntold},
      {"ls *.sh | xargs -n1 bash", kNamedUntold},
      {"find . -name '*.sh' -exec sh {} \\;", kNamedUntold},
      {"find . -name '*.sh' | sh", kNamedUntold},
      {"run-parts scripts", kNamedUntold},
      {"run-parts --regex . scripts", kNamedUntold},
      {"parallel ::: ./r.sh", kNamedHomeRm},
      {"parallel ::: ./a.sh :::: list", kNamedUntold},
      {"watch -n1 ./r.sh", kNamedUntold},
      {"flock l ./r.sh", kNamedUntold},
      {"chronic ./r.sh", kNamedUntold},
      {"script -c ./r.sh /dev/null", kNamedUntold},
      {"setsid -f ./r.sh", kNamedHomeRm},
      {"sudo -u $USER ./r.sh", kNamedHomeRm},
      {"systemd-run --user ./r.sh", kNamedUntold},
  };
  expect_floor_verdicts(cases, proj);
}

// A value the line may not have set yet is the one it started with: a
// program then known only when running, judged by its words.
TEST_F(NamedPrograms, ValuesBeforeTheAssignmentStayUntold) {
  const char* kAnyRm = "recursive force rm of the home directory (the program is known only when it runs)";
  const FloorCase cases[] = {
      {"X=${X:-ls}; $X -rf ~", kAnyRm},
      {"false && f=ls; $f -rf ~", kAnyRm},
      {"$X -rf ~", kAnyRm},
  };
  expect_floor_verdicts(cases, proj);
}

TEST_F(NamedPrograms, OrdinaryLinesRun) {
  const FloorCase cases[] = {
      {"f=build; rm -rf \"$f\"", ""},
      {"for d in a b; do mkdir -p \"$d\"; done", ""},
      {"CC=${CC:-gcc}; $CC -o x x.c", ""},
      {"CC=gcc; \"${CC}\" -o x x.c", ""},
      {"trap 'rm -f /tmp/x.$$' EXIT", ""},
      {"find . -name '*.o' -exec rm {} +", ""},
      {"x=$(ls); echo \"$x\"", ""},
      {"for f in *.txt; do wc -l \"$f\"; done", ""},
      {"PY=python3; $PY -c 'print(1)'", ""},
      // The same forms naming a harmless script.
      {"f=./a.sh; \"$f\"", ""},
      {"f=./a.sh; $f", ""},
      {"for s in ./a.sh; do \"$s\"; done", ""},
      {"trap ./a.sh EXIT", ""},
      {"parallel ::: ./a.sh", ""},
      {"parallel gzip ::: a.txt b.txt", ""},
      {"run-parts --test scripts", ""},
      {"\"$PWD/a.sh\"", ""},
      {"\"$HOME/proj/a.sh\"", ""},
  };
  expect_floor_verdicts(cases, proj);
}

// Every program the carriers' table says runs each program file of a
// directory is refused the directory, and allowed only to list them.
TEST_F(NamedPrograms, EveryRunnerOfADirectoryIsRefused) {
  size_t rows = 0;
  for (const auto& c : shell::command_carriers()) {
    if (c.how != shell::CarriedBy::ScriptDirectory) continue;
    rows++;
    const std::string runs = std::string(c.program) + " scripts";
    const std::string lists = std::string(c.program) + " --test scripts";
    expect_refused_with(runs, proj, kNamedUntold, c.program);
    expect_refused_with(lists, proj, "", c.program);
  }
  EXPECT_GT(rows, 0u);
}

}  // namespace
}  // namespace ruvak::tools
