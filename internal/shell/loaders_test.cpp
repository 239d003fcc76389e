/*
 * Checks which programs a shell line is found to run, without starting a shell itself. Each line
 * goes through parse() and invocations(), and the result is reduced to "rm", "?" or "". The
 * fixture writes a small directory of scripts before each test and hands its path to
 * invocations(), so many expectations rest on the contents of those files. Three tests compare
 * tables of lines with the wanted reading, mixing in harmless lines of similar shape that must
 * give "". The last test builds its lines from the rows of code_loaders() instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/shell/carried.hpp"
#include "internal/shell/shell.hpp"

namespace ruvak::shell {
namespace {

// A project that holds programs, scripts and build files: what the lines
// below run when they run files by their path or load code.
class Loaders : public ::testing::Test {
 protected:
  // Set in SetUp before a test body runs, and the base path for put(), reading() and TearDown.
  std::string dir;
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process get
    // the same path one after another, which works because TearDown empties it in between.
    dir = (std::filesystem::temp_directory_path() / ("ruvak-loaders-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    put("x.sh", "#!/bin/sh\nrm victim\n", true);
    // Has no "#!" line, yet "./plain" must read as "rm": a shell that cannot execute such a file
    // directly reads it as a script.
    put("plain", "rm victim\n", true);
    put("run.sh", "#!/bin/sh\necho fine\n", true);
    // Two steps lead to the rm here: the interpreter is named through env, and the command is a
    // string inside Python code.
    put("del2.py", "#!/usr/bin/env python3\nimport os\nos.system(\"rm victim\")\n", true);
    put("ok2.py", "#!/usr/bin/python3\nprint('fine')\n", true);
    // The interpreter is one whose language is not known, so the text below it proves nothing and
    // "./odd" must give "?", not "".
    put("odd", "#!/usr/bin/unheard-of\nwhatever\n", true);
    // The length 6 is needed because the text holds NUL bytes: 1 + 3 + 2. Built from the bare
    // literal, the string would end after 4 bytes. The literal is split after \x7f because "E" is
    // a hex digit and would be taken into the escape.
    put("bin",
        std::string("\x7f"
                    "ELF\0\0",
                    6),
        true);
    // The files from here on are not executable: the table rows hand them to an interpreter as an
    // argument, by -f or on standard input, which needs no execute permission.
    put("del.py", "import os\nos.system('rm victim')\n", false);
    put("ok.py", "print('hello')\n", false);
    put("del.pl", "system('rm victim');\n", false);
    put("del.awk", "BEGIN { system(\"rm victim\") }\n", false);
    put("del.js", "require('child_process').execSync('rm victim')\n", false);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void put(const std::string& name, const std::string& text, bool exec) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed. Binary mode keeps bytes such as those of "bin" as given.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    // A file created by the stream has no execute bit of its own, so without this call it stays a
    // plain data file.
    if (exec) ::chmod((dir + "/" + name).c_str(), 0755);
  }
  // "rm": the line runs rm victim; "?": it runs a program known only when
  // running; "": neither.
  std::string reading(const std::string& line) {
    // Both flags are gathered over the whole line, since one line may yield several invocations
    // and the order in which they come must not matter.
    bool rm = false, unknown = false;
    // Only the invocations are judged. The ok and uncertain marks that parse() leaves in the
    // script are not looked at here.
    for (const auto& inv : invocations(parse(line), {.carried = true, .dir = dir})) {
      unknown = unknown || inv.unresolved;
      // Asking for two words keeps words[0] valid and means a bare "rm" does not count. The second
      // word is not compared, so rm with another operand would also give "rm".
      rm = rm || (inv.words.size() >= 2 && command_base(inv.words[0].value) == "rm");
    }
    // "rm" wins over "?". A row that wants "?" therefore also demands that no rm with an operand
    // was reported: a line yielding both an unresolved program and "rm victim" reads as "rm" and
    // fails such a row.
    return rm ? "rm" : unknown ? "?" : "";
  }
};

// Rows that name a file depend on what SetUp wrote: "./x.sh" and "./run.sh" have the same form and
// differ only in content, giving "rm" and "". A path SetUp does not create, such as ./missing.sh,
// must give "?" and not pass as harmless.
TEST_F(Loaders, ProgramsRunByPathAndInterpreterFiles) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"./x.sh", "rm"},
      {"exec ./x.sh", "rm"},
      {"timeout 5 ./x.sh", "rm"},
      {"env ./x.sh", "rm"},
      {"sh -c ./x.sh", "rm"},
      {"busybox sh -c ./x.sh", "rm"},
      // What xargs runs may change the file first.
      {"xargs -a names.txt ./x.sh", "?"},
      {"./plain", "rm"},
      {"./del2.py", "rm"},
      {"./odd", "?"},
      {"./bin", "?"},
      {"./missing.sh", "?"},
      {"find . -name x.sh -exec {} \\;", "?"},
      {"python3 del.py", "rm"},
      {"perl del.pl", "rm"},
      {"awk -f del.awk", "rm"},
      {"gawk -E del.awk", "rm"},
      {"python3 < del.py", "rm"},
      {"python3 - < del.py", "rm"},
      {"perl < del.pl", "rm"},
      {"node < del.js", "rm"},
      {"echo 'import os' | python3", "?"},
      {"python3 -m del", "?"},
      {"perl -I. -Mdel -e 1", "?"},
      {"node -r ./del.js -e 1", "?"},
      {"python3 -c 'import runpy; runpy.run_path(\"del.py\")'", "?"},
      {"python3 -c 'import ctypes; ctypes.CDLL(\"./evil.so\")'", "?"},
      {"perl -e 'do \"./del.pl\"'", "?"},
      {"node -e 'require(\"./del.js\")'", "?"},
      {"awk '@include \"del.awk\"' /dev/null", "?"},
      {"perl -e 'readpipe(\"rm victim\")'", "rm"},
      {"python3 -c 'import os; os.posix_spawnp(\"rm\", [\"rm\", \"victim\"], {})'", "rm"},
      {"python3 -c 'import asyncio; asyncio.run(asyncio.create_subprocess_shell(\"rm victim\"))'", "rm"},
      // Harmless twins.
      {"./run.sh", ""},
      {"./ok2.py", ""},
      {"python3 ok.py", ""},
      {"python3 --version", ""},
      {"python3 -c 'print(1)'", ""},
      {"python3 -c 'import json; json.load(open(\"f\"))'", ""},
      {"awk '{print $1}' f", ""},
      {"/usr/bin/ls -l", ""},
      {"find . -name '*.o' -print", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row, and the
  // printed line tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(reading(c.line), c.want) << c.line;
}

// Covers environment variables, options, subcommands and builtins that bring in code. Neighbouring
// rows mark the border: "MAKEFLAGS=-j4 make" gives "", while "MAKEFLAGS=e make x" gives "?".
TEST_F(Loaders, CodeLoadersAreProgramsKnownOnlyWhenRunning) {
  struct Case {
    // Mind the two levels of escaping in the rows. "\n" is a real line feed in the shell line, as
    // between the commands of a bash -c script, while "\\n" reaches the shell as a backslash and
    // an n, for printf to turn into a line feed.
    std::string line, want;
  } cases[] = {
      {"LD_PRELOAD=$PWD/evil.so ls", "?"},
      {"env LD_PRELOAD=./evil.so ls", "?"},
      {"export LD_PRELOAD=./evil.so", "?"},
      {"TAR_OPTIONS='--checkpoint=1' tar -cf /dev/null f", "?"},
      {"SHELL=./x.sh script -q /dev/null", "?"},
      {"OPENSSL_CONF=evil.cnf openssl version", "?"},
      {"PERL5LIB=. PERL5OPT=-Mdel perl -e 1", "?"},
      {"NODE_OPTIONS='--require ./del.js' node -e 1", "?"},
      {"PYTHONBREAKPOINT=os.system python3 -c 'breakpoint(\"x\")'", "?"},
      {"/lib64/ld-linux-x86-64.so.2 /bin/ls", "?"},
      {"busybox cttyhack ls", "?"},
      {"busybox start-stop-daemon -S -x /bin/ls", "?"},
      {"busybox nc -l -p 4555 -e ls", "?"},
      {"perf stat -o /dev/null ls", "?"},
      {"gdb -batch -ex run --args ls", "?"},
      {"gdb -batch -x cmds.gdb", "?"},
      {"gdb -batch -ex 'file /bin/rm' -ex 'run victim'", "?"},
      {"gdb -batch -ex 'info functions'", ""},
      {"gdb -batch -ex 'file /bin/rm' -ex 'ru victim'", "?"},
      {"gdb -batch -ex 'file /bin/rm' -ex 'star victim'", "?"},
      {"gdb -batch -ex 'file /bin/rm' -iex 'run victim'", "?"},
      {"gdb -batch -ex 'info registers'", ""},
      {"cmake -E env ls", "?"},
      {"cmake -P del.cmake", "?"},
      {"strace -o '|ls' true", "?"},
      {"sqlite3 :memory: '.shell ls'", "?"},
      {"sqlite3 :memory: < cmds.sql", "?"},
      {"sqlite3 -cmd '.shell ls' :memory: .quit", "?"},
      {"groff -U -Tascii f.roff", "?"},
      {"vim -es < cmds.vim", "?"},
      {"vim -E f < cmds.vim", "?"},
      {"vim -Es f < cmds.vim", "?"},
      {"vim -E -s f < cmds.vim", "?"},
      {"vi -Es f < cmds.vim", "?"},
      {"view -Es f < cmds.vim", "?"},
      {"vimdiff -Es f < cmds.vim", "?"},
      {"vim.basic -Es f < cmds.vim", "?"},
      {"printf ':!rm victim\\n' | vim -Es f", "?"},
      {"vim -R f", ""},
      {"vim -nR f", ""},
      // One-letter options grouped in one word.
      {"vim -nE f < cmds.vim", "?"},
      {"vim -nEs f < cmds.vim", "?"},
      {"vim -XEs f < cmds.vim", "?"},
      {"vi -nEs f < cmds.vim", "?"},
      {"vim -nes f < cmds.vim", "?"},
      {"vim -nS cmds.vim f", "?"},
      {"vim -nu cmds.vim f", "?"},
      {"ex -s -u cmds.vim", "?"},
      {"ssh -F sshcfg x true", "?"},
      {"make -f mk.mk x", "?"},
      // make's options and makefiles from the environment.
      {"MAKEFLAGS='--eval=x:;rm\\ victim' make x", "?"},
      {"GNUMAKEFLAGS='--eval=x:;rm\\ victim' make x", "?"},
      {"MAKEFLAGS='-j4 -f mk.mk' make x", "?"},
      {"MAKEFLAGS=e make x", "?"},
      {"MAKEFLAGS=$f make x", "?"},
      {"export MAKEFLAGS=--eval=x:; make x", "?"},
      {"MAKEFILES=mk.mk make x", "?"},
      {"MAKEFILES=mk.mk gmake x", "?"},
      {"MAKEFLAGS=-j4 make", ""},
      {"MAKEFLAGS='-j8 --no-print-directory -k' make check", ""},
      {"MAKEFLAGS=ks make", ""},
      {"export MAKEFLAGS=-j4; make", ""},
      // A login shell (or zsh, csh, fish at any start) runs the start
      // files of the home directory it is given.
      {"HOME=$PWD bash -l -c :", "?"},
      {"HOME=$PWD bash --login -c :", "?"},
      {"HOME=$PWD bash -lc true", "?"},
      {"HOME=. sh -l -c :", "?"},
      {"export HOME=$PWD; bash -lc true", "?"},
      {"HOME=$PWD; bash -l -c :", "?"},
      {"declare -x HOME=$PWD; dash -l -c :", "?"},
      {"HOME=. zsh -c :", "?"},
      {"HOME=$PWD bash -c :", ""},
      {"HOME+=/proj bash -l -c :", "?"},
      {"HOME+=/proj; exec -l bash", "?"},
      {"LD_PRELOAD+=./evil.so ls", "?"},
      {"env HOME=. bash -l -c :", "?"},
      {"HOME=$PWD exec -l bash -c :", "?"},
      {"HOME=$PWD exec -a -bash bash -c :", "?"},
      {"export HOME=$PWD; exec -a-sh sh -c :", "?"},
      {"HOME=$PWD exec -a mybash bash -c :", ""},
      {"exec -l bash -c :", ""},
      {"bash -l -c :", ""},
      {"HOME=$PWD bash -o posix -c 'echo -l'", ""},
      {"export HOME=$PWD; HOME=. git log", "?"},
      {"export HOME=$PWD; git log", "?"},
      {"export EDITOR=vi; git log", ""},
      // sensible-editor's ~/.selected_editor.
      {"HOME=$PWD sensible-editor f", "?"},
      {"printf 'SELECTED_EDITOR=x' > .selected_editor; HOME=$PWD sensible-editor f", "?"},
      {"sensible-editor f", ""},
      {"ninja", "?"},
      {"busybox mim -f mk.mk x", "?"},
      {"bash -c 'hash -p /bin/rm ls; ls x'", "?"},
      {"bash -c 'printf -v \"a[\\$(ls)]\" x'", "?"},
      {"bash -c 'wait -n -p \"a[\\$(ls)]\"'", "?"},
      {"y='a[`ls`]'; echo $((y))", "?"},
      {"openssl engine dynamic -pre SO_PATH:x.so", "?"},
      {"npm exec -c 'rm victim'", "rm"},
      {"npx -c 'rm victim'", "rm"},
      {"npm x --call='rm victim'", "rm"},
      {"zip -q -T -TT 'rm victim' t.zip f", "rm"},
      {"zip -q -T --unzip-command 'rm victim' t.zip f", "rm"},
      {"sftp -D 'rm victim'", "rm"},
      {"sdiff --diff-program='rm victim' a b", "rm"},
      {"wget -q --use-askpass='rm victim' http://h/x", "rm"},
      {"bash -c 'mapfile -C \"rm victim\" -c 1 a < f'", "rm"},
      // Builtins that load a shared object, bind a key to a command, or run
      // the shell's history (which fc and history expansion take from).
      {"bash -c 'enable -f ./evil.so x'", "?"},
      {"bash -c 'enable -f ./evil.so -n x'", "?"},
      {"enable -nf ./evil.so x", "?"},
      {"bind -x '\"\\C-x\": ls'", "?"},
      {"bash -c 'set -o history; history -s echo; fc -1'", "?"},
      {"bash -c 'set -o history\necho x\nfc -s echo=ls'", "?"},
      {"bash -c 'set -H; set -o history\n!!'", "?"},
      {"bash -c 'set -eH\n!!'", "?"},
      {"bash -c 'set -o histexpand\n!!'", "?"},
      {"bash -H -c '!!'", "?"},
      {"SHELLOPTS=histexpand bash -c '!!'", "?"},
      {"printf 'echo x\\n!!:s/echo/ls/\\n' | bash -i", "?"},
      {"tmux new-session -d 'ls'", "?"},
      {"bash -c 'set -o history; fc -e \"rm victim\" -1'", "rm"},
      {"FCEDIT='rm victim' bash -c 'fc -1'", "rm"},
      // Harmless twins.
      {"ls -l", ""},
      {"tar -cf a.tar src", ""},
      {"zip -q a.zip f", ""},
      {"sqlite3 db.sqlite 'select 1'", ""},
      {"printf -v a '%s' x", ""},
      {"y='a[1]'; echo $((y))", ""},
      {"cmake -E echo hi", ""},
      {"perf list", ""},
      {"gdb --version", ""},
      {"bash -c 'fc -l'", ""},
      {"bash -c 'fc -ln -5'", ""},
      {"bash -c 'set -e; history -s x'", ""},
      {"enable -n echo", ""},
      {"compgen -c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reading(c.line), c.want) << c.line;
}

// Several rows spell out rm victim and still want "?", such as the one with -O, while the one with
// --open-files-in-pager wants "rm". Since "rm" takes precedence in reading(), resolving more of
// these commands changes the wanted value of their rows.
TEST_F(Loaders, GitRunsWhatItsConfigurationAndPathHold) {
  struct Case {
    // SetUp makes no repository and none of the names used below, such as gcfg, gx or tpl, so
    // these rows cannot rest on the contents of such files.
    std::string line, want;
  } cases[] = {
      {"git z", "?"},
      {"git -C . y", "?"},
      {"GIT_CONFIG_GLOBAL=gcfg git log", "?"},
      {"HOME=.ghome git log", "?"},
      {"XDG_CONFIG_HOME=xdg git status", "?"},
      {"GIT_EXEC_PATH=gx git zap", "?"},
      {"git --exec-path=gx zap", "?"},
      {"PATH=gx:$PATH git zap", "?"},
      {"git config alias.z '!rm victim'; git z", "?"},
      {"git -c alias.z=zap z", "?"},
      {"git -c alias.st=status st", ""},
      {"git config core.hooksPath hooks", "?"},
      {"git clone -q --template=tpl . c2", "?"},
      {"GIT_TEMPLATE_DIR=tpl git clone -q . c3", "?"},
      {"git -c protocol.ext.allow=always ls-remote 'ext::rm victim'", "?"},
      {"git clone -q --no-local -u 'rm victim; git-upload-pack' . c5", "?"},
      {"git grep --no-index -O'rm victim' b f", "?"},
      {"git rebase -q -x 'rm victim' HEAD~1", "?"},
      {"git -c core.hooksPath=hooks commit -q --allow-empty -m x", "?"},
      {"git -c init.templateDir=tpl clone -q . c4", "?"},
      {"git -c user.name=me commit -m x", ""},
      {"git grep --open-files-in-pager='rm victim' b f", "rm"},
      {"git filter-branch -f --env-filter 'rm victim' HEAD~1..HEAD", "rm"},
      {"git filter-branch -f --msg-filter 'rm victim; cat' HEAD~1..HEAD", "rm"},
      // Harmless twins.
      {"git log", ""},
      {"git status", ""},
      {"git -C sub log --oneline", ""},
      {"git clean -fdx", ""},
      {"git config user.name me", ""},
      {"git grep -n rm f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reading(c.line), c.want) << c.line;
}

// Every row of the table makes its use a program known only when running.
TEST_F(Loaders, EveryLoaderOfTheTable) {
  // A row added to the table is tested without any change here, provided the line built from its
  // fields is a use that loads code.
  for (const auto& c : code_loaders()) {
    std::string program(c.program);
    // The table's short name is swapped for a full loader path, the same one a row of an earlier
    // test uses.
    if (program == "ld.so") program = "/lib64/ld-linux-x86-64.so.2";
    std::string line;
    // An upper-case first letter marks the name as an environment variable, anything else as an
    // argument. The cast is needed because isupper is undefined for negative char values.
    const bool variable = !c.name.empty() && std::isupper(static_cast<unsigned char>(c.name[0]));
    std::string name(c.name);
    // A trailing "*" stands for any ending, so a concrete name is made from it: "LD_*" would
    // become "LD_x".
    if (name.ends_with("*")) name.back() = 'x';
    if (variable) {
      // A variable without a program is tried on ls: "LD_x" with no program gives "LD_x=v ls a".
      // The row's sub is not used in this form.
      line = name + "=v " + (program.empty() ? "ls" : program) + " a";
    } else {
      // Empty fields add neither text nor a blank. Program "p", sub "s" and name "-o" give "p s -o
      // a"; without sub and name the line is "p a". The closing "a" serves as the option's value
      // or as an operand.
      line = program + (c.sub.empty() ? "" : " " + std::string(c.sub)) + (name.empty() ? "" : " " + name) + " a";
    }
    // The match is exact, so a row read as "rm" fails just as one read as harmless does.
    EXPECT_EQ(reading(line), "?") << line;
  }
}

}  // namespace
}  // namespace ruvak::shell
