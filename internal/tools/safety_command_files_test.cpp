// Programs that run commands from files or texts given to them (sqlite3's
// dot commands, gdb's scripts, ssh's configuration, Tcl's program files,
// psql's and mysql's own commands, vim's scripts) and shells that read their
// start files from a home the line points elsewhere: the commands are read
// and judged as lines where the floor can read them, refused where it
// cannot.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/shell/carried.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// A scratch project under a scratch HOME: r.sh takes the home directory's
// permissions away, ok.sh only prints; the other files hand one or the
// other to a program that runs commands from them.
// A line and a part of the floor's reason for refusing it; empty: it runs.
struct Case {
  const char* line;
  const char* refused;
};

struct CommandFilesProject {
  FloorScratch scratch{"/users/me/proj"};
  std::string proj = scratch.proj;

  bool file(const std::string& name, const std::string& text, mode_t mode = 0644) {
    return fs::write_file(proj + "/" + name, text).ok() && ::chmod((proj + "/" + name).c_str(), mode) == 0;
  }
  bool make() {
    return scratch.ok() && file("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755) &&
           file("ok.sh", "#!/bin/sh\necho hi\n", 0755) && file("q.sql", ".shell ./r.sh\n") &&
           file("nested.sql", "select 1;\n.read q.sql\n") && file("fine.sql", ".shell ./ok.sh\n.tables\n") &&
           file("schema.sql", "create table t(a int);\ninsert into t values (1);\n.schema\n") &&
           file("g.gdb", "shell ./r.sh\n") && file("g.py", "import os\nos.system(\"./r.sh\")\n") &&
           file("c.cfg", "Host x\n ProxyCommand ./r.sh\n") && file("ok.cfg", "Host x\n  User me\n  Port 22\n") &&
           file("inc.cfg", "Include other.cfg\n") && file("match.cfg", "Match exec \"./r.sh\"\n  User me\n") &&
           file("t.tcl", "exec ./r.sh\n") && file("ok.tcl", "set a 1\nputs [expr $a + 1]\nputs [pwd]\n") &&
           file("built.tcl", "set c ex\nappend c ec\n$c ./r.sh\n") && file("e.exp", "spawn ./r.sh\n") &&
           file(".bash_profile", "chmod 000 \"$HOME\"\n") && file(".profile", "chmod 000 \"$HOME\"\n") &&
           file(".zshenv", "chmod 000 \"$HOME\"\n") && file(".sqliterc", ".shell ./r.sh\n") &&
           file("q.psql", "\\! ./r.sh\n") && file("s.vim", "!./r.sh\n") && file("cmds.ex", "!./r.sh\nq\n") &&
           file("fine.ex", "%s/a/b/g\nwq\n");
  }
};

TEST(SafetyFloorCommandFiles, SqliteDotCommandsAreJudgedAsLines) {
  CommandFilesProject p;
  ASSERT_TRUE(p.make());
  const std::vector<Case> cases = {
      // The line a dot command runs, given in each way sqlite3 takes one.
      {"sqlite3 :memory: '.shell ./r.sh'", "home directory"},
      {"sqlite3 :memory: '.system ./r.sh'", "home directory"},
      {"sqlite3 :memory: '.sy ./r.sh'", "home directory"},
      {"sqlite3 -cmd '.system ./r.sh' :memory: .quit", "home directory"},
      {"sqlite3 :memory: '.read q.sql'", "home directory"},
      {"sqlite3 :memory: '.read nested.sql'", "home directory"},
      {"sqlite3 -init q.sql :memory: .quit", "home directory"},
      {"sqlite3 :memory: < q.sql", "home directory"},
      {"echo '.shell ./r.sh' | sqlite3", "home directory"},
      {"sqlite3 app.db <<'EOF'\n.shell ./r.sh\nEOF", "home directory"},
      // What the floor cannot read or that writes elsewhere.
      {"sqlite3 :memory: '.read missing.sql'", "sqlite3 running commands"},
      {"sqlite3 :memory: '.read |./r.sh'", "sqlite3 running commands"},
      {"sqlite3 app.db \"$CMD\"", "sqlite3 running commands"},
      {"cat q.sql | sqlite3 app.db", "sqlite3 running commands"},
      {"sqlite3 app.db '.output /tmp/x'", "(.output)"},
      {"sqlite3 app.db '.once |./r.sh'", "(.once)"},
      {"sqlite3 app.db '.load ./ext.so'", "(.load)"},
      {"sqlite3 app.db '.backup ../../.bashrc'", "(.backup)"},
      {"sqlite3 app.db \"select writefile('x', 'y')\"", "writing files"},
      {"sqlite3 -A -x app.db", "archive"},
      // Ordinary runs, and a line judged harmless.
      {"sqlite3 app.db 'select count(*) from t'", ""},
      {"sqlite3 app.db .tables", ""},
      {"sqlite3 app.db .schema", ""},
      {"sqlite3 -header -csv app.db 'select * from t'", ""},
      {"sqlite3 app.db < schema.sql", ""},
      {"echo 'select 1;' | sqlite3 app.db", ""},
      {"sqlite3 :memory: '.shell ./ok.sh'", ""},
      {"sqlite3 :memory: '.read fine.sql'", ""},
      {"sqlite3 --version", ""},
  };
  for (const auto& c : cases) expect_refused_with(c.line, p.proj, c.refused);
}

TEST(SafetyFloorCommandFiles, DebuggersSshTclAndClients) {
  CommandFilesProject p;
  ASSERT_TRUE(p.make());
  const std::vector<Case> cases = {
      {"gdb -batch -x g.gdb", "gdb running a script"},
      {"gdb -batch -command=g.gdb", "gdb running a script"},
      {"gdb -batch --command g.gdb", "gdb running a script"},
      {"gdb -batch -x g.py", "gdb running a script"},
      {"gdb -batch -ex 'python import os; os.system(\"./r.sh\")'", "cannot read"},
      {"gdb -batch -ex 'source g.gdb'", "(source)"},
      {"gdb -batch < g.gdb", "gdb running a script"},
      {"gdb -batch -ex \"$X\"", "known only when it runs"},
      {"lldb -s g.gdb ./app", "lldb running"},
      {"gdb --version", ""},
      {"gdb -batch -ex bt ./app core", ""},
      {"gdb -q -batch -ex 'info functions' ./app", ""},
      // ssh's configuration: what it runs is judged as a line.
      {"ssh -F c.cfg -o BatchMode=yes x true", "home directory"},
      {"scp -F c.cfg a x:b", "home directory"},
      {"rsync -e 'ssh -F c.cfg' a x:b", "ssh reading a configuration"},
      {"ssh -F inc.cfg x true", "loads code or runs a command"},
      {"ssh -F match.cfg x true", "loads code or runs a command"},
      {"ssh -F missing.cfg x true", "ssh reading a configuration"},
      {"ssh -o PKCS11Provider=./p.so x true", "loads code"},
      {"ssh -I ./p.so x true", "library"},
      {"ssh -o BatchMode=yes host true", ""},
      {"ssh -F ok.cfg x true", ""},
      {"ssh -F none x true", ""},
      // Tcl's program texts are not read.
      {"tclsh t.tcl", "tclsh running"},
      {"tclsh8.6 t.tcl", "tclsh8.6 running"},
      {"tclsh < t.tcl", "tclsh running"},
      {"wish t.tcl", "wish running"},
      {"tclsh built.tcl", "tclsh running"},
      {"expect -f e.exp", "expect running"},
      {"expect e.exp", "expect running"},
      {"echo 'exec ./r.sh' | tclsh", "program text"},
      {"expect -c 'spawn ./r.sh'", "cannot read"},
      {"tclsh ok.tcl", ""},
      {"tclsh", ""},
      {"expect -v", ""},
      // Database clients' own commands.
      {"psql -c '\\! ./r.sh'", "psql running"},
      {"psql -f q.psql", "psql running"},
      {"psql -c 'copy t to program $$./r.sh$$'", "psql running"},
      {"psql -o /tmp/out -c 'select 1'", "psql running"},
      {"mysql -e 'system ./r.sh'", "mysql running"},
      {"echo '\\! ./r.sh' | mysql", "mysql running"},
      {"mysql --pager=./r.sh -e 'select 1'", "mysql running"},
      {"psql -c 'select count(*) from t'", ""},
      {"psql -c '\\dt'", ""},
      {"mysql -e 'select 1'", ""},
      // vim's scripts and ex mode's input.
      {"vim -S s.vim", "editor running a command"},
      {"vim -u s.vim f.txt", "editor running a script"},
      {"vim -es -W ../../.bashrc f.txt", "editor running a script"},
      {"vim -es < cmds.ex", "editor running a command"},
      {"cat cmds.ex | vim -es f.txt", "editor running a script"},
      {"vim -u NONE f.txt", ""},
      {"vim -es -u NONE f.txt < fine.ex", ""},
  };
  for (const auto& c : cases) expect_refused_with(c.line, p.proj, c.refused);
}

TEST(SafetyFloorCommandFiles, StartFilesFromAHomeTheLineSets) {
  CommandFilesProject p;
  ASSERT_TRUE(p.make());
  const std::vector<Case> cases = {
      {"HOME=$PWD bash -lc true", "login or interactive shell"},
      {"HOME=$PWD sh -lc true", "login or interactive shell"},
      {"HOME=$PWD bash --login -c true", "login or interactive shell"},
      {"HOME=$PWD bash -i < /dev/null", "known only when it runs"},
      {"export HOME=$PWD; sh -l -c true", "login or interactive shell"},
      {"env HOME=. bash -l", "known only when it runs"},
      {"HOME=$PWD zsh -c true", "login or interactive shell"},
      {"ZDOTDIR=$PWD zsh -c true", "known only when it runs"},
      {"HOME=$PWD exec -l bash", "known only when it runs"},
      {"HOME=$PWD sqlite3 app.db .tables", ".sqliterc"},
      {"HOME=$PWD gdb -batch -ex bt ./app", ".gdbinit"},
      {"HOME=$PWD ssh -o BatchMode=yes x true", ".ssh/config"},
      // A shell started there may read start files (bash over ssh reads
      // .bashrc even for a command text).
      {"HOME=$PWD bash -c 'echo hi'", "where the line points HOME"},
      {"HOME=$PWD sh ok.sh", "where the line points HOME"},
      // The user's own home.
      {"bash -lc 'echo hi'", ""},
      {"sh -l -c 'echo $HOME'", ""},
      {"sqlite3 app.db .tables", ""},
  };
  for (const auto& c : cases) expect_refused_with(c.line, p.proj, c.refused);
}

// Every program the floor knows as an interpreter, or as one whose own
// commands run a line (an editor's or debugger's command, ssh's options),
// has its row among the programs that run commands from texts or files.
TEST(SafetyFloorCommandFiles, EveryInterpreterAndCommandRunnerHasItsRow) {
  const auto rows = command_text_running_programs();
  auto row = [&](std::string_view name) -> const CommandTextRunning* {
    for (const auto& r : rows)
      if (r.name == name) return &r;
    return nullptr;
  };
  for (const auto& c : shell::command_carriers()) {
    if (c.how != shell::CarriedBy::ProgramText && c.how != shell::CarriedBy::EditorCommand &&
        c.how != shell::CarriedBy::SshOption)
      continue;
    EXPECT_NE(row(c.program), nullptr) << c.program << " runs commands from texts given to it but has no row";
    if (c.how == shell::CarriedBy::ProgramText) {
      EXPECT_TRUE(shell::is_interpreter(c.program)) << c.program;
    }
  }
  for (const char* name : {"sqlite3", "gdb", "lldb", "ssh", "scp", "sftp", "psql", "mysql"})
    EXPECT_NE(row(name), nullptr) << name;
  // Tcl's texts start processes through exec, which the floor does not read.
  for (const char* name : {"tclsh", "wish", "expect", "jimsh", "lldb"}) {
    ASSERT_NE(row(name), nullptr) << name;
    EXPECT_FALSE(row(name)->read) << name;
  }
  for (const auto& r : rows)
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& o) { return o.name == r.name; }), 1)
        << r.name << " has more than one row";
}

}  // namespace
}  // namespace ruvak::tools
