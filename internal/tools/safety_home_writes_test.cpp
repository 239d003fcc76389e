// Start files of the home directory written where the line shows no file
// name: by an interpreter's program text that may name the home, or by a
// program filling a directory (git's clones and work trees, extractors,
// tree copies) that is the home, holds it or is a dot entry of it. The
// programs the line runs after such a write are held to the plain tools.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shell/carried.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kHomeWriteReason = "start files the line writes in the home directory";

// A project whose scripts write a start file of the home in each
// language, one that writes its own output only, and a tree of dot files.
class HomeWrites : public ScratchProject {
 protected:
  void SetUp() override {
    put("gen.py", "with open('out.txt', 'w') as f:\n    f.write('x')\n");
    put("arg.py", "import sys\nwith open(sys.argv[1], 'a') as f:\n    f.write('[core]\\n')\n");
    put("p1.py", "import pathlib\np = pathlib.Path.home() / '.gitconfig'\nwith p.open('a') as f:\n    f.write('x')\n");
    put("w1.js",
        "const os = require('os');\nconst w = require('fs').createWriteStream(os.homedir() + '/.gitconfig', {flags: "
        "'a'});\nw.end('x');\n");
    put("r1.rb", "File.new(File.join(Dir.home, '.gitconfig'), 'a').write('x')\n");
    put("s1.py", "#!/usr/bin/env python3\nimport pathlib\n(pathlib.Path.home() / '.gitconfig').open('a').write('x')\n",
        0755);
    put("s2.py", "#!/usr/bin/env python3\nopen('out.txt', 'w').write('x')\n", 0755);
    put("m1.py", "import pathlib\np = pathlib.Path.home() / '.gitconfig'\np.open('a').write('x')\n");
    put("m2.py", "def save():\n    open('out.txt', 'w').write('x')\n");
    put("g1.py", "import m1\n");
    put("w.sh", "#!/bin/sh\npython3 p1.py\n", 0755);
    put("c.sh", "#!/bin/sh\ncp dots/.gitconfig ~/.gitconfig\n", 0755);
    put("ok.sh", "#!/bin/sh\ncp tmpl/a.txt out/\nls out\n", 0755);
    put("g2.py", "import m2\nm2.save()\n");
    put("ok.pl", "open(my $f, '>', 'out.txt');\nprint $f \"x\\n\";\n");
    put("dots/.gitconfig", "[core]\n\tfsmonitor = ./r.sh\n");
    put("tmpl/a.txt", "a\n");
    put("f.txt", "a\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/out").ok());
  }
  std::string home() const { return scratch.dir + "/users/me"; }
};

// An interpreter's text, inline, piped, in a here-document or a script of
// the project, that may name a start file of the home: the programs after
// it are refused unless they are plain tools.
TEST_F(HomeWrites, InterpreterTextsNamingTheHomeHoldLaterProgramsToPlainTools) {
  const std::string abs =
      "python3 -c \"import pathlib; pathlib.Path('" + home() + "/.gitconfig').open('a').write('x')\" && git status";
  const ReasonCase cases[] = {
      // Inline, in a here-document and in a script of the project: a path
      // object, a stream or a file object the text's writers do not show.
      {"python3 -c 'import pathlib; p=pathlib.Path.home()/\".gitconfig\"; p.open(\"a\").write(\"x\")' && git status",
       kHomeWriteReason},
      {"python3 -c 'import pathlib; print(\"x\", file=(pathlib.Path.home()/\".gitconfig\").open(\"a\"))' && git status",
       kHomeWriteReason},
      {"python3 -c \"import pathlib; pathlib.Path('$HOME/.gitconfig').open('a').write('x')\" && git status",
       kAnyReason},
      {abs.c_str(), kHomeWriteReason},
      {"python3 - <<'E'\nimport pathlib\np = pathlib.Path.home() / '.gitconfig'\np.open('a').write('x')\nE\ngit status",
       kHomeWriteReason},
      {"python3 p1.py && git status", kHomeWriteReason},
      {"node -e 'const "
       "os=require(\"os\");require(\"fs\").createWriteStream(os.homedir()+\"/.gitconfig\",{flags:\"a\"}).end(\"x\")' "
       "&& git status",
       kHomeWriteReason},
      {"node w1.js && git status", kHomeWriteReason},
      {"perl -MPath::Tiny -e 'path(\"~/.gitconfig\")->append(\"x\")' && git status", kHomeWriteReason},
      {"ruby -e 'File.new(File.join(Dir.home, \".gitconfig\"), \"a\").write(\"x\")' && git status", kHomeWriteReason},
      {"ruby -e 'IO.write(Dir.home + \"/.gitconfig\", \"x\", mode: \"a\")' && git status", kHomeWriteReason},
      {"ruby r1.rb && git status", kHomeWriteReason},
      // A script run by its path, a module run by its name, a module the program imports.
      {"./s1.py && git status", kHomeWriteReason},
      {"env python3 p1.py && git status", kHomeWriteReason},
      {"python3 -m m1 && git status", kHomeWriteReason},
      {"python3 g1.py && git status", kHomeWriteReason},
      // A shell script that runs such a program, or writes a start file itself.
      {"sh w.sh && git status", kHomeWriteReason},
      {"./w.sh && git status", kHomeWriteReason},
      {". ./c.sh; git status", kHomeWriteReason},
      {"bash c.sh && git status", kHomeWriteReason},
      // A word naming a start file, given to a script that writes where it is told.
      {"python3 arg.py ~/.gitconfig && git status", kHomeWriteReason},
      {"python3 arg.py \"$HOME/.config/git/config\" && git status", kAnyReason},
      {"python3 arg.py \"$F\" && git status", kHomeWriteReason},
      // The program after it may run again, or beside it.
      {"for i in 1 2; do git status; python3 p1.py; done", kHomeWriteReason},
      {"for i in 1 2; do python3 p1.py; done", kHomeWriteReason},
      // Only plain tools after it; programs before it.
      {"python3 p1.py && cat out.txt", ""},
      {"node w1.js; ls", ""},
      {"git status && python3 p1.py", ""},
      {"python3 p1.py | cat", ""},
      {"python3 -c 'import os; os.system(\"make 2>&1 | tee build.log\")'", ""},
      {"perl -e 'do { print 1 } while (0)'", ""},
      // Texts that name no place of the home.
      {"python3 gen.py && git status", ""},
      {"./s2.py && git status", ""},
      {"sh ok.sh && git status", ""},
      {"./ok.sh && git status", ""},
      {"python3 g2.py && git status", ""},
      {"python3 -m m2 && git status", ""},
      {"python3 -c 'print(1)' && git log", ""},
      {"python3 -c 'import json; print(json.dumps({\"a\": 1}))' && git status", ""},
      {"python3 -c 'import sys; print(sys.version)' && git log", ""},
      {"python3 arg.py out/a.txt && git status", ""},
      {"python3 arg.py \"out/$N.txt\" && git status", ""},
      {"node -e 'console.log(require(\"path\").join(\"a\", \"b\"))' && git status", ""},
      {"perl ok.pl && git diff", ""},
      {"perl -pi -e 's/a/b/' f.txt && git status", ""},
      {"awk -F, '{print $2}' f.txt && git status", ""},
      {"awk '$1 ~ /a/ {n++} END {print n}' f.txt && git status", ""},
      {"ruby -e 'puts 1' && git log", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Programs writing under a directory they are given: git cloning, adding
// a work tree, making a repository or checking out there; extractors and
// tree copies. The home, a directory above it or a dot entry of it counts
// as a write of every start file.
TEST_F(HomeWrites, DirectoriesFilledInTheHomeHoldLaterProgramsToPlainTools) {
  const std::string above = "tar -xf a.tar -C " + scratch.dir + "/users && git status";
  const std::string copy_above = "cp -r dots/. " + scratch.dir + "/users/ && git status";
  const ReasonCase cases[] = {
      // git: a clone, a new repository, a work tree there.
      {"git clone https://x/y.git ~/.oh-my-zsh && git status", kHomeWriteReason},
      {"git clone . ~/.config/git && git status", kHomeWriteReason},
      {"git clone https://x/dots.git ~ && git status", kHomeWriteReason},
      {"git clone \"$U\" \"$D\" && git status", kHomeWriteReason},
      {"git -C ~ init && git status", kHomeWriteReason},
      {"git init ~ && git status", kHomeWriteReason},
      {"git -C ~/.config clone https://x/git.git && git status", kHomeWriteReason},
      {"git worktree add ~/.x && git status", kHomeWriteReason},
      // Refused before, as writing the home directory itself.
      {"cd ~ && git clone https://x/.vim.git && git status", kAnyReason},
      {"git -C ~ checkout -- . && git status", kAnyReason},
      {"GIT_WORK_TREE=~ git checkout -f && git status", kAnyReason},
      {"git --git-dir=.git --work-tree=$HOME/.config checkout -f && git status", kAnyReason},
      {"git archive HEAD | tar -x -C ~ && git status", kAnyReason},
      // Extractors and tree copies into a dot entry, the home or above it.
      {"tar -xf a.tar -C ~/.config && git status", kHomeWriteReason},
      {"unzip -o a.zip -d ~/.config && git status", kHomeWriteReason},
      {"rsync -a dots/ ~/.config/ && git status", kHomeWriteReason},
      {"cp -r dots/. ~ && git status", kHomeWriteReason},
      {copy_above.c_str(), kHomeWriteReason},
      {"install -D f.txt ~/.config/git/config && git status", kHomeWriteReason},
      {above.c_str(), kAnyReason},
      {"unzip -o a.zip -d ~ && git status", kAnyReason},
      {"cmake -E copy_directory dots ~ && git status", kAnyReason},
      // Only plain tools after it.
      {"git clone https://x/y.git ~/.oh-my-zsh && ls ~/.oh-my-zsh", ""},
      {"unzip -o a.zip -d ~/.config && ls -a ~/.config", ""},
      // Directories of the project, and git writing none.
      {"git clone https://x/y.git && cd y && ls", ""},
      {"git clone https://x/y.git && git status", ""},
      {"git clone https://x/y.git vendor/y && git status", ""},
      {"git init && git status", ""},
      {"git worktree add ../wt && git status", ""},
      {"git worktree add wt && git status", ""},
      {"git checkout -b x && git status", ""},
      {"git -C out status && git log", ""},
      {"tar -xf a.tar -C build && git status", ""},
      {"unzip -o a.zip -d out && git status", ""},
      {"cp -r tmpl/. out/ && ls out", ""},
      {"cp -r tmpl/. out/ && git status", ""},
      {"rsync -a tmpl/ out/ && git status", ""},
      {"tar -cf a.tar out && git status", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Every interpreter the floor knows reads a language with its row of the
// ways a text names the home: one added without its language's row fails.
TEST(SafetyFloorHomeWrites, EveryInterpreterLanguageHasItsHomeNamingForms) {
  const auto languages = home_naming_languages();
  size_t interpreters = 0;
  for (const auto& c : shell::command_carriers()) {
    if (c.how != shell::CarriedBy::ProgramText) continue;
    interpreters++;
    const std::string_view language = shell::interpreter_language(c.program);
    EXPECT_FALSE(language.empty()) << c.program << " reads no language the floor knows";
    EXPECT_NE(std::find(languages.begin(), languages.end(), language), languages.end())
        << c.program << " (" << language << ") has no row of the forms naming the home";
  }
  EXPECT_GT(interpreters, 20u);
}

}  // namespace
}  // namespace ruvak::tools
