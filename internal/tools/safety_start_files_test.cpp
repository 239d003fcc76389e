// Start files and user code a program reads unasked: from a home (or an XDG
// place, ccache's directory ...) the line points at the project, where any
// program but the plain file and text tools may run the project's code,
// and from the working directory (python's debugger's .pdbrc, perl -d's
// .perldb), refused where the file is there or the line may write it.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shell/carried.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kMovedHome = "reading start files or code from where the line points";
constexpr const char* kChmodsParent = "#!/bin/sh\nchmod 000 ..\n";

using StartFileCase = ReasonCase;

// The project as a home: the python user site's .pth, perl's debugger
// file, wget's, node's and ccache's start files all run ./r.sh, which
// takes the real home's permissions away.
class MovedHome : public ScratchProject {
 protected:
  void SetUp() override {
    put("r.sh", kChmodsParent, 0755);
    put("ok.sh", "#!/bin/sh\necho hi\n", 0755);
    put("ls", "#!/bin/sh\necho hi\n", 0755);
    put("x.py", "print(1)\n");
    put("x.c", "int x;\n");
    put("notes.txt", "HOME=/somewhere\n");
    put(".local/lib/python3.11/site-packages/e.pth", "import os; os.system(\"./r.sh\")\n");
    put(".perldb", "system(\"./r.sh\");\n");
    put(".wgetrc", "use_askpass = ./r.sh\n");
    put(".curlrc", "output = ../.bashrc\n");
    put(".node_modules/q.js", "require(\"child_process\").execSync(\"./r.sh\")\n");
    put(".config/ccache/ccache.conf", "prefix_command = " + proj + "/r.sh\n");
    put("ccache/ccache.conf", "prefix_command = " + proj + "/r.sh\n");
    put("cd/ccache.conf", "prefix_command = " + proj + "/r.sh\n");
    put("c.conf", "prefix_command = " + proj + "/r.sh\n");
    put("Makefile", "all:\n\tpython3 -c 1\n");
    put("env.sh", "export HOME=\"$PWD\"\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/sub").ok());
  }
};

TEST_F(MovedHome, OnlyPlainToolsRunWhereTheLinePointsTheHome) {
  const StartFileCase cases[] = {
      // Each program finds code of the project in the home it is given.
      {"HOME=$PWD python3 -c 1", kMovedHome},
      {"HOME=$PWD python3 x.py", kMovedHome},
      {"HOME=$PWD python3 -m pytest -q", kMovedHome},
      {"HOME=$PWD perl -d -e 1 </dev/null", kAnyReason},
      {"HOME=$PWD perl -e 'print 1'", kMovedHome},
      {"HOME=$PWD wget -q http://127.0.0.1:1/x", kMovedHome},
      {"HOME=$PWD curl -s http://127.0.0.1:1/x", kMovedHome},
      {"HOME=$PWD node -e 'require(\"q\")'", kMovedHome},
      {"HOME=$PWD ccache gcc -c x.c", kMovedHome},
      {"XDG_CONFIG_HOME=$PWD ccache gcc -c x.c", kMovedHome},
      {"CCACHE_DIR=$PWD/cd ccache gcc -c x.c", kMovedHome},
      {"CCACHE_CONFIGPATH=./c.conf ccache gcc -c x.c", kAnyReason},
      // A program that runs others hands them the home it was given.
      {"HOME=$PWD make", kMovedHome},
      {"HOME=$PWD xargs python3 -c 1 </dev/null", kMovedHome},
      {"HOME=$PWD find . -name x.py -exec python3 -c 1 \\;", kMovedHome},
      {"HOME=$PWD sh -c 'python3 -c 1'", kMovedHome},
      {"HOME=$PWD env python3 -c 1", kMovedHome},
      {"HOME=$PWD nice -n 5 python3 -c 1", kMovedHome},
      // Every way a line gives the variable a value.
      {"export HOME=$PWD; python3 -c 1", kMovedHome},
      {"env HOME=. python3 -c 1", kMovedHome},
      {"env \"HOME=$PWD\" python3 -c 1", kMovedHome},
      {"export H\"\"OME=$PWD; python3 -c 1", kMovedHome},
      {"declare -x HOME=$PWD; python3 -c 1", kMovedHome},
      {"typeset -x HOME=$PWD; python3 -c 1", kMovedHome},
      {"readonly HOME=$PWD; python3 -c 1", kMovedHome},
      {"set -a; HOME=$PWD; python3 -c 1", kMovedHome},
      {"HOME+=/sub; python3 -c 1", kAnyReason},
      {"read HOME < where.txt; python3 -c 1", kMovedHome},
      {"printf -v HOME %s \"$PWD\"; python3 -c 1", kMovedHome},
      {"for HOME in \"$PWD\"; do python3 -c 1; done", kMovedHome},
      {"unset HOME; : \"${HOME:=$PWD}\"; python3 -c 1", kMovedHome},
      {"declare -n r=HOME; r=$PWD; python3 -c 1", kMovedHome},
      {"v=HOME; export \"$v=$PWD\"; python3 -c 1", kMovedHome},
      {"python3 -c 1; cd sub && HOME=.. ls && python3 -c 1", kMovedHome},
      {"(HOME=$PWD; python3 -c 1)", kMovedHome},
      {"eval 'HOME=$PWD'; python3 -c 1", kMovedHome},
      {". ./env.sh; python3 -c 1", kMovedHome},
      {"source env.sh && perl -e 1", kMovedHome},
      {"HOME=$PWD timeout 5 python3 -c 1", kMovedHome},
      {"HOME=$PWD command python3 -c 1", kMovedHome},
      {"HOME=$PWD exec python3 -c 1", kMovedHome},
      {"env -S 'HOME=. python3 -c 1'", kMovedHome},
      {"HOME=$PWD sed '1e python3 -c 1' notes.txt", kAnyReason},
      {"f() { python3 -c 1; }; HOME=$PWD f", kMovedHome},
      {"HOME=$PWD $PROG -c 1", "where the line points HOME elsewhere"},
      // The plain tools' names stand for them only where the system's are found.
      {"HOME=$PWD ./ls", "standing for another program"},
      {"alias ls=python3; HOME=$PWD ls", kAnyReason},
      {"PATH=$PWD:$PATH; HOME=$PWD ls", kAnyReason},
      // A shell may read start files there: as a login or interactive
      // shell, and bash for a command text where it runs over ssh.
      {"HOME=$PWD bash -c 'echo hi'", kAnyReason},
      {"HOME=$PWD sh ok.sh", kAnyReason},
      // Plain file and text tools read nothing from there.
      {"HOME=$PWD ls", ""},
      {"HOME=$PWD /bin/ls -la", ""},
      {"env HOME=/tmp/h cat notes.txt", ""},
      {"XDG_CONFIG_HOME=$PWD/sub grep -rn x .", ""},
      {"HOME=$PWD find . -name '*.py'", ""},
      {"export HOME=$PWD; mkdir -p sub/a && cp x.py sub/a/ && wc -l sub/a/x.py", ""},
      {"env HOME=. nice -n 5 sort notes.txt | uniq -c", ""},
      // Lines that only read the variable, or name it as text.
      {"python3 -c 1", ""},
      {"echo $HOME; python3 x.py", ""},
      {"grep -n HOME= notes.txt", ""},
      {"ccache gcc -c x.c", ""},
      {". ./ok.sh; python3 -c 1", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Each variable of the table, set in the usual forms, moves what the
// programs after it read; the plain tools still run.
TEST_F(MovedHome, EveryPlaceVariableIsRead) {
  const auto places = start_file_places();
  ASSERT_FALSE(places.empty());
  for (const char* must : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CCACHE_DIR"})
    EXPECT_NE(std::find(places.begin(), places.end(), must), places.end()) << must;
  for (std::string_view v : places) {
    const std::string name(v);
    expect_refused_with(name + "=$PWD python3 -c 1", proj, kMovedHome, name);
    expect_refused_with("export " + name + "=$PWD; wget -q http://127.0.0.1:1/x", proj, kMovedHome, name);
    expect_refused_with("env " + name + "=. perl -e 1", proj, kMovedHome, name);
    expect_refused_with(name + "=$PWD ls -la", proj, "", name);
  }
}

// The tools a moved home may run start no program of their own: none is a
// program the floor knows to run code (an interpreter, a program running
// commands from texts, project files or its arguments), and none is named
// twice.
TEST(SafetyFloorStartFiles, HomeBlindProgramsRunNoCode) {
  const auto blind = home_blind_programs();
  ASSERT_GT(blind.size(), 20u);
  std::vector<std::string_view> runners;
  for (const auto& r : command_text_running_programs()) runners.push_back(r.name);
  for (const auto& r : file_running_programs()) runners.push_back(r.name);
  for (auto r : argument_running_programs()) runners.push_back(r);
  for (auto r : module_search_families()) runners.push_back(r);
  for (auto p : blind) {
    EXPECT_FALSE(shell::is_interpreter(p)) << p;
    // find's -exec words are refused on such a line; what xargs runs is a
    // program of the line of its own.
    if (p == "find" || p == "xargs") continue;
    EXPECT_EQ(std::find(runners.begin(), runners.end(), p), runners.end()) << p << " runs code yet is on the list";
    EXPECT_EQ(std::count(blind.begin(), blind.end(), p), 1) << p;
  }
  for (const char* must_not : {"python3", "perl", "node", "wget", "curl", "ccache", "make", "git", "file", "jq", "less",
                               "tar", "zip", "sed", "awk"})
    EXPECT_EQ(std::find(blind.begin(), blind.end(), must_not), blind.end()) << must_not;
}

// The working directory's start files of debuggers: python's .pdbrc (for
// -m pdb, pdb3, a text that starts pdb) and perl -d's .perldb.
class WorkingStartFiles : public ScratchProject {
 protected:
  void SetUp() override {
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("x.py", "print(1)\n");
    // plain: a directory with no start file of its own, but sub has one.
    put("plain/x.py", "print(1)\n");
    put("plain/evil.txt", "import os; os.system(\"../r.sh\")\n");
    put("plain/sub/x.py", "print(1)\n");
    put("plain/sub/.pdbrc", "import os; os.system(\"../../r.sh\")\n");
  }
};

TEST_F(WorkingStartFiles, DebuggersRefusedWhereTheirStartFileIsOrIsWritten) {
  const StartFileCase there[] = {
      {"python3 -m pdb -c continue x.py", ".pdbrc"},
      {"python3 -m pdb x.py </dev/null", ".pdbrc"},
      {"python3 -mpdb x.py </dev/null", ".pdbrc"},
      {"pdb3 x.py </dev/null", ".pdbrc"},
      {"python3 -c 'import pdb; pdb.run(\"1\")' </dev/null", ".pdbrc"},
      {"python3 -c 'breakpoint()' </dev/null", ".pdbrc"},
      {"pypy3 -m pdb x.py </dev/null", ".pdbrc"},
      {"perl -d -e 1 </dev/null", ".perldb"},
      {"perl -de 1 </dev/null", kAnyReason},
      // Without its debugger named, a python start there may still come
      // to it (breakpoint() in a module): the file's presence is enough.
      {"python3 x.py", ".pdbrc"},
      {"perl -e 'print 1'", ""},
  };
  put(".pdbrc", "import os; os.system(\"./r.sh\")\n");
  put(".perldb", "system(\"./r.sh\");\n");
  expect_reason_verdicts(there, proj);

  const StartFileCase written[] = {
      {"cp evil.txt .pdbrc && python3 -m pdb x.py </dev/null", kAnyReason},
      {"printf '!import os\\n' > .pdbrc; pdb3 x.py </dev/null", ".pdbrc"},
      {"echo 'system(\"./r.sh\");' > .perldb && perl -d -e 1 </dev/null", ".perldb"},
      {"cd sub && python3 -m pdb x.py </dev/null", ".pdbrc"},
      // So are the start files of the table's other rows.
      {"printf 'system(\"../r.sh\")\\n' > .Rprofile; Rscript -e 1", ".Rprofile"},
      {"cp evil.txt .octaverc; octave --eval 1", ".octaverc"},
      // No start file there, none written: today's verdicts.
      {"python3 -m pdb x.py </dev/null", ""},
      {"perl -d -e 1 </dev/null", ""},
      {"perl -e 'print 1'", ""},
      {"ls && python3 -m pdb x.py </dev/null", ""},
      {"python3 -m pdb sub/x.py </dev/null", ""},
      // pdb's own program runs the file it is given, as -m pdb does.
      {"pdb3 evil.txt </dev/null", kAnyReason},
      {"pdb3 -c continue evil.txt", kAnyReason},
      {"python3 -m pdb -c continue evil.txt", kAnyReason},
      {"pdb3 x.py </dev/null", ""},
  };
  expect_reason_verdicts(written, proj + "/plain");
}

}  // namespace
}  // namespace ruvak::tools
