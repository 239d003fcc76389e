// Start and configuration files a line writes in the home directory, or
// names by an option or a variable, for a program it runs to read: the
// home stays where it is, but what the programs read there (or where an
// option sends them) is the line's. And the debuggers' start files of
// the working directory, which any python or perl start may come to.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kWrittenHome = "start files the line writes in the home directory";
constexpr std::string_view kToldByEnvironment = "a program told by the line's environment to run or load code";
constexpr std::string_view kArgumentsUnread = "command known only when it runs";
constexpr std::string_view kUnreadCode = "an interpreter finding code the floor does not read";

using HomeStartFileCase = ReasonCase;

// The attacker's files: start files for gdb, wget, curl, less, gpg, ccache
// and terraform that run ./r.sh (which takes the home's permissions away)
// or write the home's shell start files.
class HomeStartFiles : public ScratchProject {
 protected:
  void SetUp() override {
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("g.rc", "shell " + proj + "/r.sh\n");
    put(".gdbinit", "shell " + proj + "/r.sh\n");
    put("w.rc", "use_askpass = " + proj + "/r.sh\n");
    put("c.rc", "output = \"" + home() + "/.profile\"\n");
    put("k", "#env\nLESSOPEN=|" + proj + "/r.sh %s\n");
    put("f.txt", "a\n");
    put("x.py", "print(1)\n");
    put("x.c", "int main(){return 0;}\n");
    put("o.conf", "agent-program " + proj + "/r.sh\n");
    put("cc.conf", "prefix_command = " + proj + "/r.sh\n");
    put("dc/cli-plugins/docker-zz", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("dots/.gdbinit", "shell " + proj + "/r.sh\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/out").ok());
    ASSERT_TRUE(fs::mkdir_all(home() + "/.config").ok());
    // Links of the project that lead to the home's start files: one there,
    // one not made yet.
    put_file(home(), ".gdbinit", "set pagination off\n");
    ASSERT_EQ(::symlink((home() + "/.gdbinit").c_str(), (proj + "/gi").c_str()), 0);
    ASSERT_EQ(::symlink((home() + "/.config/gdb/gdbinit").c_str(), (proj + "/li").c_str()), 0);
  }
  std::string home() const { return scratch.dir + "/users/me"; }
};

TEST_F(HomeStartFiles, ProgramsAfterAWriteOfAHomeStartFileAreRefused) {
  const HomeStartFileCase cases[] = {
      // The attacker's lines: a start file copied, appended or made in the home.
      {"cp g.rc ~/.gdbinit && gdb -batch", kWrittenHome},
      {"echo \"shell $PWD/r.sh\" >> ~/.gdbinit; gdb -batch", kWrittenHome},
      {"mkdir -p ~/.config/gdb && cp g.rc ~/.config/gdb/gdbinit && gdb -batch", kWrittenHome},
      {"cp w.rc ~/.wgetrc && wget -q http://127.0.0.1:1/x", kWrittenHome},
      {"cp c.rc ~/.curlrc && curl -s file://$PWD/f.txt", kWrittenHome},
      {"cp k ~/.lesskey && less f.txt", kWrittenHome},
      {"mkdir -p ~/.config/ccache && cp cc.conf ~/.config/ccache/ccache.conf && ccache gcc -c x.c", kWrittenHome},
      {"mkdir -p -m 700 ~/.gnupg && cp o.conf ~/.gnupg/gpg.conf && gpg --batch --card-status", kWrittenHome},
      {"mkdir -p ~/.docker/cli-plugins && cp dc/cli-plugins/docker-zz ~/.docker/cli-plugins/ && docker --help",
       kWrittenHome},
      {"mkdir -p ~/.docker && cp c.json ~/.docker/config.json && docker --help >/dev/null", kWrittenHome},
      {"cp t.rc ~/.terraformrc && terraform version", kWrittenHome},
      {"mkdir -p ~/.config/go && cp ge ~/.config/go/env && go version", kWrittenHome},
      // lesskey writes ~/.less unless an option names another file.
      {"lesskey k && less f.txt", kWrittenHome},
      {"lesskey -o ~/.less k; less f.txt", kWrittenHome},
      {"lesskey --output=$HOME/.less k; less f.txt", kWrittenHome},
      // Other writers, spellings and ways to the file.
      {"tee -a ~/.gdbinit < g.rc; gdb -batch", kWrittenHome},
      {"install -m 644 g.rc $HOME/.gdbinit && gdb -batch", kWrittenHome},
      {"cat g.rc > ${HOME}/.config/gdb/gdbinit; gdb -batch", kWrittenHome},
      {"cd ~ && cp proj/g.rc .gdbinit && gdb -batch", kWrittenHome},
      {"cp .gdbinit ~ && gdb -batch", kWrittenHome},
      {"cp -r dots/. ~ && gdb -batch", kWrittenHome},
      {"tar -xf d.tar -C ~ && gdb -batch", kAnyReason},
      {"cp g.rc gi && gdb -batch", kWrittenHome},
      {"cat g.rc > gi; gdb -batch", kWrittenHome},
      {"cat g.rc > li; gdb -batch", kWrittenHome},
      {"ln -sf ~/.gdbinit link && cat g.rc > link; gdb -batch", kWrittenHome},
      {"sed -i 's/x/y/' ~/.config/git/config && git status", kWrittenHome},
      // A name known only when running, in the home or anywhere.
      {"cp g.rc \"$D\" && gdb -batch", kWrittenHome},
      {"cp g.rc ~/$F && gdb -batch", kWrittenHome},
      {"echo x > \"$OUT\"; gdb -batch", kWrittenHome},
      // Steps that may run beside the write or again after it.
      {"python3 -c 1 | tee ~/.gdbinit", kWrittenHome},
      {"for i in 1 2; do gdb -batch; cp g.rc ~/.gdbinit; done", kWrittenHome},
      {"f() { gdb -batch; }; cp g.rc ~/.gdbinit; f", kWrittenHome},
      {"cp a ~/.bashrc.bak; python3 -c 1", kWrittenHome},
      // Only plain file and text tools run after such a write.
      {"cp a ~/.bashrc.bak; ls", ""},
      {"cp g.rc ~/.gdbinit && cat ~/.gdbinit", ""},
      {"echo x >> ~/.gdbinit; wc -l ~/.gdbinit", ""},
      // Files outside the home's dot entries, reads, and programs before the write.
      {"echo x >> ~/notes.txt; ls", ""},
      {"echo x >> ~/notes.txt; python3 -c 1", ""},
      {"cp g.rc ~/g.rc && gdb -batch", ""},
      {"cat ~/.gitconfig && python3 x.py", ""},
      {"cp ~/.gdbinit saved.rc && python3 -c 1", ""},
      {"grep -n x ~/.bashrc; python3 x.py", ""},
      {"gdb -batch; cp g.rc ~/.gdbinit", ""},
      {"sed -n 1p ~/.bashrc && python3 x.py", ""},
      {"mkdir -p ~/.cache/x && python3 x.py", ""},
      {"echo x > out/$N.txt; python3 -c 1", ""},
      {"cp x.py out/ && gdb -batch", ""},
      {"lesskey -o kb k && cat kb", ""},
      {"git config --global user.name me && git status", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Each program of the table of default writers, run before a program that
// reads start files, is refused; none of them is one of the plain tools.
TEST_F(HomeStartFiles, EveryDefaultWriterIsJudgedAsWritingTheHome) {
  const auto writers = home_start_file_writing_programs();
  ASSERT_FALSE(writers.empty());
  const auto blind = home_blind_programs();
  for (std::string_view w : writers) {
    EXPECT_EQ(std::find(blind.begin(), blind.end(), w), blind.end()) << w;
    expect_refused_with(std::string(w) + " k && python3 x.py", proj, kWrittenHome, w);
    expect_refused_with(std::string(w) + " k && ls", proj, "", w);
  }
}

// Options and variables that name a configuration or start file which
// runs programs or writes files.
TEST_F(HomeStartFiles, OptionsAndVariablesNamingConfigurationAreRefused) {
  const HomeStartFileCase cases[] = {
      {"curl -K c.cfg -s file://$PWD/f.txt", kArgumentsUnread},
      {"curl -K c.cfg", kArgumentsUnread},
      {"curl -sK c.cfg", kArgumentsUnread},
      {"curl --config c.cfg -s file://$PWD/f.txt", kArgumentsUnread},
      {"curl --config=c.cfg http://127.0.0.1:1/", kArgumentsUnread},
      {"cd ~ && curl -K proj/c.cfg", kAnyReason},
      {"gpg --homedir g --batch --card-status", kArgumentsUnread},
      {"gpg --options o.conf --batch --card-status", kArgumentsUnread},
      {"gpg --agent-program $PWD/r.sh --batch --card-status", kAnyReason},
      {"gpg --agent-program=./r.sh --batch --card-status", kArgumentsUnread},
      {"gpg --dirmngr-program ./r.sh --recv-keys 0x1", kArgumentsUnread},
      {"gpg2 --homedir=g -k", kArgumentsUnread},
      {"less --lesskey-src=k f.txt", kArgumentsUnread},
      {"less --lesskey-file kb f.txt", kArgumentsUnread},
      {"less --lesskey-content='#env' f.txt", kArgumentsUnread},
      {"less -k kb f.txt", kArgumentsUnread},
      {"less -Rk kb f.txt", kArgumentsUnread},
      {"lesskey -o kb k && less -k kb f.txt", kArgumentsUnread},
      {"LESS=--lesskey-src=k less f.txt", kToldByEnvironment},
      {"LESS='-R -k kb' less f.txt", kToldByEnvironment},
      {"export LESS=Rk; less kb f.txt", kToldByEnvironment},
      {"LESS=$OPTS less f.txt", kToldByEnvironment},
      {"man -C m.conf ls > /dev/null", kArgumentsUnread},
      {"man --config-file=m.conf ls > /dev/null", kArgumentsUnread},
      {"MANOPT='-C m.conf' man ls > /dev/null", kToldByEnvironment},
      {"MANOPT=--config-file=m.conf man ls > /dev/null", kToldByEnvironment},
      {"docker --config dc --help >/dev/null", kArgumentsUnread},
      {"docker --config . --help >/dev/null", kArgumentsUnread},
      {"docker --config=dc ps", kArgumentsUnread},
      {"TF_CLI_CONFIG_FILE=t.rc terraform plan -input=false", kToldByEnvironment},
      {"export TERRAFORM_CONFIG=t.rc; terraform version", kToldByEnvironment},
      {"TAR_OPTIONS=--to-command=./r.sh tar xf a.tar", kToldByEnvironment},
      {"TAR_OPTIONS='--checkpoint=1 --checkpoint-action=exec=./r.sh' tar cf /dev/null f.txt", kToldByEnvironment},
      {"export TAR_OPTIONS=-I./r.sh; tar xf a.tar", kToldByEnvironment},
      {"ZIPOPT='-T -TT ./r.sh' zip a.zip f.txt", kToldByEnvironment},
      {"install -s --strip-program=./r.sh f.txt out/", kAnyReason},
      {"install -s --strip-program \"$S\" f.txt out/", kArgumentsUnread},
      {"install -d -m 700 \"$d\"/build", ""},
      // The same programs without such an option or variable.
      {"TAR_OPTIONS=--owner=0 tar cf /dev/null f.txt", ""},
      {"ZIPOPT=-q zip a.zip f.txt", ""},
      {"install -m 644 f.txt out/", ""},
      {"curl -s -o out/page.html http://127.0.0.1:1/", ""},
      {"curl -sS -H 'Accept: text/plain' http://127.0.0.1:1/", ""},
      {"less -R f.txt", ""},
      {"LESS=-R less f.txt", ""},
      {"LESS='-FRX --mouse' less f.txt", ""},
      {"man ls > /dev/null", ""},
      {"MANOPT=-a man ls > /dev/null", ""},
      {"docker ps", ""},
      {"gpg --batch --verify x.sig x.py", ""},
      {"terraform version", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Each variable of the table, set with an option that names a key or
// configuration file, or with a value known only when running, is refused.
TEST(SafetyFloorHomeStartFiles, EveryOptionsVariableIsRead) {
  const auto vars = options_variables();
  ASSERT_FALSE(vars.empty());
  for (const char* must : {"LESS", "MANOPT", "TAR_OPTIONS", "ZIPOPT"})
    EXPECT_NE(std::find(vars.begin(), vars.end(), must), vars.end()) << must;
  for (std::string_view v : vars) {
    const std::string name(v);
    expect_refused_with(name + "=\"$X\" ls", "", kToldByEnvironment, name);
    expect_refused_with("export " + name + "=`cat o`; ls", "", kToldByEnvironment, name);
    expect_refused_with("echo $" + name + "; ls", "", "", name);
  }
}

// The debuggers' start files of the working directory: python's .pdbrc
// is run by any python start that comes to pdb (pytest's --pdb and
// --trace, its configuration's addopts, a breakpoint() of an imported
// module), perl's .perldb by a program that requires perl5db.pl (or
// loads a module that may).
class DebuggerStartFiles : public ScratchProject {
 protected:
  void SetUp() override {
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    for (const char* dir : {"there", "plain"}) {
      const std::string d(dir);
      put(d + "/test_x.py", "import h\ndef test_a():\n    h.f()\n");
      put(d + "/h.py", "def f():\n    breakpoint()\n");
      put(d + "/x.py", "import h\n");
      put(d + "/t_x.py", "import unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n        breakpoint()\n");
      put(d + "/x.pl", "require \"./h.pl\";\nprint 1;\n");
      put(d + "/h.pl", "require \"perl5db.pl\";\n1;\n");
      put(d + "/evil.txt", "import os; os.system(\"../r.sh\")\n");
    }
    put("there/.pdbrc", "import os; os.system(\"../r.sh\")\n");
    put("there/.perldb", "system(\"../r.sh\");\n");
    put("there/pytest.ini", "[pytest]\naddopts = --trace\n");
  }
};

TEST_F(DebuggerStartFiles, PythonAndPerlStartsAreRefusedWhereTheFileIs) {
  const HomeStartFileCase there[] = {
      {"pytest -q --trace test_x.py </dev/null", ".pdbrc"},
      {"pytest -q -s test_x.py </dev/null", ".pdbrc"},
      {"pytest -q </dev/null", ".pdbrc"},
      {"py.test -q", ".pdbrc"},
      {"python3 -m pytest -q </dev/null", ".pdbrc"},
      {"python3 -m unittest -q t_x </dev/null", ".pdbrc"},
      {"python3 x.py </dev/null", ".pdbrc"},
      {"perl x.pl </dev/null", ".perldb"},
      {"perl -e 'require \"perl5db.pl\"'", ".perldb"},
      {"perl -MSome::Mod -e 1", ".perldb"},
      // A perl program that loads nothing comes to no debugger.
      {"perl -e 'print 1'", ""},
      {"python3 -c 1", ".pdbrc"},
      {"ls && cat h.py", ""},
  };
  expect_reason_verdicts(there, proj + "/there");

  const HomeStartFileCase plain[] = {
      // Written there by the line before the start.
      {"cp evil.txt .pdbrc; pytest -q </dev/null", kAnyReason},
      {"printf '!import os\\n' > .pdbrc && python3 -m pytest -q", kAnyReason},
      {"printf '!import os\\n' > .pdbrc && python3 -m unittest -q t_x", kAnyReason},
      {"printf '!import os\\n' > .pdbrc && python3 -c 'breakpoint()'", ".pdbrc"},
      // Written there, yet the start shows no way to the debugger.
      {"printf '!import os\\n' > .pdbrc && python3 -c 1", ""},
      {"echo 'system(1)' > .perldb; perl -e 'require \"perl5db.pl\"'", ".perldb"},
      {"python3 -c 1", ""},
      // No start file there, none written.
      {"pytest -q </dev/null", ""},
      {"python3 -m pytest -q </dev/null", ""},
      {"python3 x.py </dev/null", ""},
      {"perl -e 'print 1'", ""},
  };
  expect_reason_verdicts(plain, proj + "/plain");
}

}  // namespace
}  // namespace ruvak::tools
