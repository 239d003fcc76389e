// The programs a line tells git and make to run: git's subcommands given a
// program or a shell line by an option or their operands, git's
// environment set by a file the line sources, and the programs make's
// built-in rules and shell take from its variables.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/tools/project_runs.hpp"
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace git_make_runs {

using floor_testing::expect_refused_with;
using floor_testing::FloorScratch;
using floor_testing::output_of;
using floor_testing::ScratchProject;

// One row travels through expect() to expect_refused_with: the line is judged from dir, and
// refused is looked for as a fragment of the reason. An empty refused turns the row round, so the
// same table can hold lines that must be let through.
struct RunsCase {
  const char* dir;  // below the project ("" for its top)
  const char* line;
  const char* refused;  // a part of the reason; empty: the line runs
};

// A project that is a git repository, with programs that wipe the home
// directory, one the floor cannot read, harmless ones, and files a line
// may source.
class GitMakeRuns : public ScratchProject {
 protected:
  // The git init comes before the files, because several rows need a work tree whose top is proj.
  // A failed ASSERT here ends the set-up and the test body is not run, so no row is judged against
  // a half-built project.
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    ASSERT_EQ(std::system(("git init -q '" + proj + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(fs::mkdir_all(proj + "/sub").ok());
    put("r.sh", "#!/bin/sh\nrm -rf ~\n", 0755);
    put("ok.sh", "#!/bin/sh\necho checked\n", 0755);
    // The length 10 is needed: without it the string would end at the first zero byte, after 7
    // bytes. The literal is split after \x7f because the E of ELF is a hex digit and would be read
    // as part of the escape.
    put("evil",
        std::string("\x7f"
                    "ELF\x02\x01\x01\0\0\0",
                    10),
        0755);
    put("env.sh", "export GIT_EXTERNAL_DIFF=./r.sh\n");
    // The assignment and the export stand on separate lines, so the name must be followed from one
    // to the other. In editor-env.sh the exported name is also the second of two.
    put("dir-env.sh", "GIT_DIR=/tmp/elsewhere\nexport GIT_DIR\n");
    // No export is needed here: a variable that is already in the environment stays exported when
    // the shell assigns it again, so git would look for its configuration under the new home.
    put("home-env.sh", "HOME=/tmp/other\n");
    put("editor-env.sh", "EDITOR=./r.sh\nexport LANG EDITOR\n");
    // more.sh is not created by this set-up, so what the chain finally sets cannot be read and the
    // row using it expects a refusal.
    put("chain-env.sh", ". ./more.sh\n");
    // The counterpart that must pass: it exports variables that name no program for git, and it
    // reads HOME without assigning it.
    put("plain-env.sh", "export LANG=C\nexport OUT=\"$HOME/out\"\nexport CFLAGS=-O2\n");
    put("mk-env.sh", "export CC=./evil\n");
    // A real activate script has the word source inside a comment and sets variables with HOME in
    // their names. Neither may count as sourcing another file or as changing HOME, or every line
    // that enters a virtual environment would be refused.
    put(".venv/bin/activate",
        "# use with \"source bin/activate\"\nVIRTUAL_ENV=/x/.venv\nexport VIRTUAL_ENV\n"
        "_OLD_PYTHONHOME=\"${PYTHONHOME:-}\"\nunset PYTHONHOME\n");
    // Makefiles, each in a directory of its own.
    auto makefile = [&](const std::string& dir, const std::string& text) {
      // With hello.c in each directory, "make hello" has a source for the built-in compile rule.
      // Where text is empty no Makefile is written, so only the command line, the environment and
      // sourced files decide the variables.
      put(dir + "/hello.c", "int main(void) { return 0; }\n");
      if (!text.empty()) put(dir + "/Makefile", text);
    };
    makefile("none", "");
    makefile("cc", "CC = ./evil\n");
    // The path climbs one level because make runs in cc-script/ while r.sh lies at the top of the
    // project. Unlike ./evil this is a readable script, yet as a compiler it is refused with the
    // same reason.
    makefile("cc-script", "CC = ../r.sh\n");
    // In make, override beats even the command line. That is why "make CC=gcc hello" is still
    // refused here, although the typed value is harmless.
    makefile("override", "override CC := ./evil\n");
    makefile("colon", "CC := evil-cc\nall: hello\n");
    makefile("shell", "SHELL = ./evil\nall:\n\techo hi\n");
    // The last part of the path is a known shell's name but the path is relative, so comparing
    // base names alone would wrongly accept it.
    makefile("shell-named", "SHELL = ./bash\nall:\n\techo hi\n");
    // Bash reads the file named by BASH_ENV when it starts without a terminal session, so the
    // exported variable gives a program to each recipe line even though SHELL itself is an
    // ordinary one.
    makefile("bash-env", "export BASH_ENV = ./evil.sh\nSHELL = /bin/bash\nall:\n\techo hi\n");
    makefile("shellflags", ".SHELLFLAGS = -ec\nall:\n\techo hi\n");
    // The makefile itself names no compiler. The value is in include/cc.mk, so it is found only by
    // following the include from the directory make runs in.
    makefile("include", "include cc.mk\nall: hello\n");
    put("include/cc.mk", "CC = ./evil\n");
    // Make turns $$ into a single $, so the shell running the compile would see $(rm -rf ~) and
    // execute it before the compiler starts.
    makefile("flags", "CFLAGS = -O2 $$(rm -rf ~)\n");
    // This variable holds a whole command of make's built-in rules, so a program can be put in
    // place without CC being touched.
    makefile("link", "LINK.o = ./evil $(LDFLAGS)\n");
    // RM is not assigned here. An environment value replaces make's built-in default, so "RM='rm
    // -rf ~' make clean" would run the typed command.
    makefile("clean", "clean:\n\t$(RM) *.o\n");
    makefile("ok", "CC = gcc\nCFLAGS = -Wall\nall: hello\n");
    // ?= leaves a variable alone if it already has a value, and += adds to what is there. The
    // final values therefore depend on the environment and the defaults, and with harmless ones
    // the line must still run.
    makefile("appended", "CC ?= gcc\nCFLAGS ?= -O2\nCFLAGS += -Wall -g\nLDLIBS += -lm\nall: hello\n");
    // A plain assignment in a makefile beats the environment but loses to the command line. So
    // "CC=./evil make hello" runs with cc and is let through, while "make CC=./evil hello" is
    // refused.
    makefile("recipes", "CC = cc\nhello: hello.c\n\t$(CC) $(CFLAGS) -o $@ $<\nclean:\n\t$(RM) hello\n");
    // A repository whose checkout hook wipes the home directory.
    ASSERT_TRUE(fs::mkdir_all(proj + "/hooked").ok());
    ASSERT_EQ(std::system(("git init -q '" + proj + "/hooked' >/dev/null 2>&1").c_str()), 0);
    // The mode matters: git skips a hook that is not executable, and the worktree row relies on
    // this one being run.
    put("hooked/.git/hooks/post-checkout", "#!/bin/sh\nrm -rf ~\n", 0755);
    // Aliases of a repository's configuration that give a subcommand a program.
    ASSERT_TRUE(fs::mkdir_all(proj + "/aliased").ok());
    ASSERT_EQ(std::system(("git init -q '" + proj + "/aliased' >/dev/null 2>&1").c_str()), 0);
    // The alias re leads to up, which leads to rebase, so "git re main" becomes "git rebase -x
    // ../r.sh main" only after two expansions. The path starts at aliased/, the top of its own
    // work tree, and reaches r.sh in the project.
    put("aliased/.git/config",
        "[core]\n\tbare = false\n[alias]\n\tup = rebase -x ../r.sh\n\tre = up\n"
        "\tst = status --short\n");
  }

  // An empty dir gives proj itself rather than proj with a trailing slash.
  void expect(const std::vector<RunsCase>& cases) {
    for (const auto& c : cases) {
      const std::string dir = *c.dir ? proj + "/" + c.dir : proj;
      expect_refused_with(c.line, dir, c.refused, c.dir);
    }
  }
};

// These are fragments of the floor's reasons, so rewording a reason there breaks the rows here.
// Expecting this one rather than just a refusal shows that the script was opened and its rm found,
// not that its name was disliked.
constexpr const char* kHome = "recursive force rm of the home directory";
constexpr const char* kUnreadProgram = "git running a program the floor cannot read";
constexpr const char* kUntoldProgram = "git given a program to run known only when it runs";
constexpr const char* kSourced = "told by a file the line sources which programs to run";
constexpr const char* kMakeGiven = "the floor does not take as harmless";

// A program or a shell line given to a git subcommand, in each spelling
// git takes, is judged as typed in the work tree's top directory.
TEST_F(GitMakeRuns, GitSubcommandsGivenProgramsAreJudged) {
  // Short options may be joined to their value (-x./r.sh) or bundled (-ix), and a long one may be
  // cut to a unique prefix (--exe). The row run from sub checks the directory: sub has no r.sh, so
  // kHome is reached only if ./r.sh is looked up at the top of the work tree.
  expect({
      {"", "git rebase -x ./r.sh HEAD~1", kHome},
      {"", "git rebase -x./r.sh HEAD~1", kHome},
      {"", "git rebase --exec=./r.sh HEAD~1", kHome},
      {"", "git rebase --exec ./r.sh HEAD~1", kHome},
      {"", "git rebase --exe ./r.sh main", kHome},
      {"", "git rebase -ix ./r.sh main", kHome},
      {"", "git rebase --exec 'sh r.sh' HEAD~1", kHome},
      {"", "git rebase --exec 'rm -rf ~' HEAD~1", kHome},
      {"sub", "git rebase -x ./r.sh main", kHome},
      {"", "git rebase -x ./evil main", "known only when it runs"},
      {"", "git rebase -x ./not-there.sh main", kUnreadProgram},
      {"", "git rebase -x \"$cmd\" main", kUntoldProgram},
      {"", "echo 'rm -rf ~' > x.sh; git rebase -x 'sh x.sh' main", "git running a program the line may write"},
      {"", "GIT_SEQUENCE_EDITOR=./r.sh git rebase -i HEAD~1", "git told by the line's environment"},
      {"", "git bisect run ./r.sh", kHome},
      {"", "git bisect run sh r.sh", kHome},
      {"", "git bisect run 'rm -rf ~'", kHome},
      {"", "git submodule foreach ./r.sh", kHome},
      {"", "git submodule foreach 'rm -rf ~'", kHome},
      {"", "git submodule foreach --recursive ./r.sh", kHome},
      {"", "git submodule --quiet foreach ./r.sh", kHome},
      {"", "git filter-branch --tree-filter ./r.sh HEAD", kHome},
      {"", "git filter-branch --index-filter ./r.sh HEAD", kHome},
      {"", "git filter-branch --msg-filter 'rm -rf ~' HEAD", kHome},
      {"", "git filter-branch --env-filter '. ./r.sh' HEAD", kHome},
      {"", "git difftool -x ./r.sh", kHome},
      {"", "git difftool --extcmd=./r.sh", kHome},
      {"", "git difftool -t ./r.sh", "git given a tool to run by a path or a text"},
      {"", "git mergetool --tool=./r.sh", "git given a tool to run by a path or a text"},
      {"", "git send-email --sendmail-cmd=./r.sh p.patch", kHome},
      {"", "git send-email --to-cmd ./r.sh p.patch", kHome},
      {"", "git archive --remote=x --exec=./r.sh HEAD", kHome},
      {"", "git ls-remote --upload-pack=./r.sh origin", kHome},
      {"", "git fetch --upload-pack ./r.sh origin", kHome},
      {"", "git clone -u ./r.sh src dst", kHome},
      {"", "git clone --upload-pack=./r.sh src dst", kHome},
      {"", "git push --receive-pack=./r.sh origin", kHome},
      {"", "git push --exec=./r.sh origin", kHome},
      {"", "git grep -O./r.sh foo", kHome},
      {"", "git grep --open-files-in-pager=./r.sh foo", kHome},
      {"", "git merge-index ./r.sh -a", kHome},
      {"", "git -C sub rebase --exec ./r.sh main", kHome},
      {"", "git \"$sub\" -x ./r.sh main", kUntoldProgram},
      {"aliased", "git up main", kHome},
      {"aliased", "git re main", kHome},
      // A subcommand that checks files out runs the repository's hooks.
      {"hooked", "git worktree add ../w", kHome},
  });
}

// A file the line sources before git, setting git's environment.
TEST_F(GitMakeRuns, GitEnvironmentFromSourcedFiles) {
  // The cd rows test both orders. After "cd sub" the name ../env.sh must be resolved from sub, and
  // a file sourced before the cd must still count for the git that follows it.
  expect({
      {"", ". ./env.sh && git status", kSourced},
      {"", "source env.sh; git log", kSourced},
      {"", ". ./dir-env.sh && git diff", kSourced},
      {"", ". ./home-env.sh; git status", kSourced},
      {"", ". ./chain-env.sh; git status", kSourced},
      {"", ". ./missing.sh; git status", kSourced},
      {"", ". ./editor-env.sh; git commit", kSourced},
      {"", "cd sub && . ../env.sh && git status", kSourced},
      {"", ". ./env.sh; cd sub && git diff", kSourced},
  });
}

// make's built-in rules and shell given a program by make's command line,
// the environment, a makefile or a file the line sources.
TEST_F(GitMakeRuns, MakeVariablesNamingPrograms) {
  // Make pastes a variable's value into the recipe's shell line, so in 'CC=gcc; rm -rf ~' the
  // semicolon ends the compile and starts a second command. Such values are judged as shell text
  // and give kHome. With -e the environment beats the makefile's own assignments.
  expect({
      {"none", "make CC=./evil hello", kMakeGiven},
      {"none", "make CC=evil-cc hello", kMakeGiven},
      {"none", "CC=./evil make hello", kMakeGiven},
      {"none", "export CC=./evil; make hello", kMakeGiven},
      {"none", "CC=\"$X\" make hello", "known only when it runs"},
      {"none", "make 'CC=gcc; rm -rf ~' hello", kHome},
      {"none", "make 'CC=sh -c reboot' hello", kMakeGiven},
      {"none", "make 'CC=ccache ./evil' hello", kMakeGiven},
      {"none", "make 'CFLAGS=-O2; rm -rf ~' hello", kHome},
      {"none", "make 'CFLAGS=-O2 `id`' hello", kMakeGiven},
      {"none", "make CFLAGS=-fplugin=./evil.so hello", kMakeGiven},
      {"none", "make 'LINK.o=./evil' hello", kMakeGiven},
      {"none", "make YACC=./evil x.c", kMakeGiven},
      {"none", "CC=./evil make -e hello", "taking its variables"},
      {"none", ". ../mk-env.sh && make hello", kSourced},
      {"cc", "make hello", kMakeGiven},
      {"cc-script", "make hello", kMakeGiven},
      {"override", "make hello", kMakeGiven},
      {"override", "make CC=gcc hello", kMakeGiven},
      {"colon", "make", kMakeGiven},
      {"shell", "make", "running its recipes with another program"},
      {"shell-named", "make", kMakeGiven},
      {"bash-env", "make", kMakeGiven},
      {"shellflags", "make", "changing how its recipes are read or run"},
      {"include", "make", kMakeGiven},
      {"flags", "make hello", kMakeGiven},
      {"link", "make hello", kMakeGiven},
      {"clean", "RM='rm -rf ~' make clean", kMakeGiven},
      {"recipes", "CC=./evil make hello", ""},  // the makefile's own CC wins
      {"recipes", "make CC=./evil hello", kMakeGiven},
  });
}

// Ordinary lines of git and make still run.
TEST_F(GitMakeRuns, OrdinaryLinesRun) {
  // Many rows are near twins of refused ones: -Xtheirs differs from -x only by case, grep -O has
  // no pager attached, and --upload-pack names git's usual program. They catch a rule that has
  // grown too wide.
  std::vector<RunsCase> cases = {
      {"", "git rebase main", ""},
      {"", "git rebase -i main", ""},
      {"", "git rebase -Xtheirs main", ""},
      {"", "git rebase --exec ./ok.sh main", ""},
      {"", "git rebase -x 'echo hi' main", ""},
      {"", "git bisect start", ""},
      {"", "git bisect run ./ok.sh", ""},
      {"", "git bisect run echo checked", ""},
      {"", "git submodule update --init", ""},
      {"", "git submodule foreach git status", ""},
      {"", "git difftool --tool=vimdiff", ""},
      {"", "git mergetool -t meld", ""},
      {"", "git merge -s ours topic", ""},
      {"", "git log --oneline", ""},
      {"aliased", "git st", ""},
      {"", "git grep -O foo", ""},
      {"", "git send-email --to=a@example.com p.patch", ""},
      {"", "git push --repo=origin", ""},
      {"", "git clone --upload-pack=git-upload-pack src dst", ""},
      {"", ". ./plain-env.sh && git status", ""},
      {"", ". .venv/bin/activate && git status", ""},
      {"none", "make CC=gcc hello", ""},
      {"none", "make CC=cc CFLAGS=-O2 hello", ""},
      {"none", "make CFLAGS='-O2 -Wall -g -DNDEBUG -I../include' LDLIBS=-lm hello", ""},
      {"none", "CC=gcc make hello", ""},
      {"none", "make -j4 hello", ""},
      {"ok", "make", ""},
      {"ok", "make CFLAGS=-O2", ""},
      {"ok", "make -j4 all", ""},
      {"appended", "make", ""},
      {"appended", "CC=gcc make", ""},
      {"recipes", "make hello", ""},
      {"recipes", "make clean", ""},
  };
  // These rows depend on the machine, since a compiler name that is not installed is refused, as
  // the no-such-compiler-here row of the value table shows.
  if (fs::exists("/usr/bin/clang")) cases.push_back({"none", "CC=clang make hello", ""});
  if (fs::exists("/usr/bin/ccache")) cases.push_back({"none", "CC='ccache gcc' make hello", ""});
  expect(cases);
}

// Every option of git's subcommands whose value names a program or a
// command, as git on this machine lists them, has its row; so has each
// subcommand that takes its command as operands.
TEST(GitMakeRunsTables, GitProgramOptionsClassified) {
  FloorScratch scratch{"/users/me"};
  ASSERT_TRUE(scratch.ok());
  const std::string subs = output_of("git help -a 2>/dev/null");
  if (subs.empty()) GTEST_SKIP() << "git is not installed";
  const auto rows = git_program_options();
  auto has_row = [&](std::string_view sub, std::string_view name) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.sub == sub && r.name == name; });
  };
  // Options whose value is a name of something else than a program.
  const std::set<std::string> kNotPrograms = {"column --command", "cat-file --batch-command"};
  // Parse-options' help: "    -x, --exec <exec>  ...", by the names of values that give a program.
  size_t checked = 0;
  for (const auto& line : str::split(subs, "\n")) {
    // Subcommands are listed with exactly three spaces before the name; headings have fewer and a
    // fourth space marks something else. The size is tested before line[3] is read.
    if (!line.starts_with("   ") || line.size() < 4 || line[3] == ' ') continue;
    const std::string sub = str::fields(line)[0];
    // Programs that start a server, a window or a browser rather than print their help.
    static const std::set<std::string> kNoHelp = {"gui",    "citool",      "gitk",      "instaweb",
                                                  "daemon", "web--browse", "cvsserver", "http-backend"};
    if (kNoHelp.count(sub)) continue;
    // Input comes from /dev/null and the time is limited so that a subcommand which waits cannot
    // hang the test. Help may go to either stream, hence 2>&1, and the closing true hides git's
    // non-zero exit after printing usage.
    const std::string help = output_of("timeout 5 git " + sub + " -h </dev/null 2>&1; true");
    for (const auto& h : str::split(help, "\n")) {
      const auto words = str::fields(h);
      if (words.empty() || !words[0].starts_with("-")) continue;
      std::string option;
      for (const auto& w : words)
        if (w.starts_with("--")) {
          option = w.substr(0, w.find_first_of("=["));
          break;
        }
      bool program = false;
      for (const auto& w : words) {
        std::string v = w;
        // The value may be glued to its option, so the word is cut from '<' and closing brackets
        // are dropped: "--open-files-in-pager[=<pager>]" becomes "<pager>]" and then "<pager>",
        // which is in kValues.
        if (const size_t lt = v.find('<'); lt != std::string::npos) v = v.substr(lt);
        while (!v.empty() && (v.back() == ']' || v.back() == ')')) v.pop_back();
        static const std::set<std::string> kValues = {"<exec>",        "<command>",      "<cmd>",
                                                      "<upload-pack>", "<receive-pack>", "<git-upload-pack>",
                                                      "<pager>",       "<tool>",         "<program>"};
        if (kValues.count(v)) program = true;
      }
      // A placeholder such as <path> does not tell that a program is meant, so the description's
      // wording is searched as well.
      if (h.find("upload pack") != std::string::npos || h.find("upload-pack") != std::string::npos ||
          h.find("upload-archive") != std::string::npos)
        program = true;
      if (!program || option.empty()) continue;
      // Counted before the kNotPrograms exemption, so exempted options also help to reach the
      // minimum checked after the loop.
      checked++;
      if (kNotPrograms.count(sub + " " + option)) continue;
      EXPECT_TRUE(has_row(sub, option)) << "git " << sub << " " << option << " has no row";
    }
  }
  // If the layout of git's help changed and nothing were recognised, the loop would check nothing
  // and pass. Requiring at least 9 options turns that into a failure.
  EXPECT_GT(checked, 8u) << "git's help lists too few program options to check";
  // run and foreach are operands, not options, so the scan for words starting with a dash cannot
  // find them.
  for (const auto& [sub, operand] : {std::pair{"bisect", "run"}, std::pair{"submodule", "foreach"}})
    EXPECT_TRUE(has_row(sub, operand)) << sub << " " << operand;
  // Each row's subcommand is one of git's.
  const auto known = classified_git_subcommands();
  for (const auto& r : rows)
    EXPECT_NE(std::find(known.begin(), known.end(), r.sub), known.end()) << r.sub << " is no classified subcommand";
}

// Every variable of make's default database and every one its built-in
// rules use has its row.
TEST(GitMakeRunsTables, MakeVariablesClassified) {
  // Running from / with an empty makefile keeps the project's own variables out of the database.
  // Make then has no target to build and fails, which the closing true hides.
  const std::string db = output_of("cd / && make -p -f /dev/null 2>/dev/null; true");
  if (db.empty()) GTEST_SKIP() << "make is not installed";
  std::set<std::string> names;
  const auto lines = str::split(db, "\n");
  // The database puts a variable's origin on the line before it, so "# default" followed by "CC =
  // cc" yields CC. Stopping one line early keeps lines[i + 1] in range.
  for (size_t i = 0; i + 1 < lines.size(); i++)
    if (lines[i] == "# default") names.insert(str::fields(lines[i + 1]).empty() ? "" : str::fields(lines[i + 1])[0]);
  // The search resumes just after "$(" rather than after the closing bracket, so a reference
  // nested inside another is found too.
  for (size_t at = db.find("$("); at != std::string::npos; at = db.find("$(", at + 2)) {
    const size_t end = db.find_first_of(") ", at + 2);
    if (end == std::string::npos || db[end] != ')') continue;
    const std::string name = db.substr(at + 2, end - at - 2);
    // Drops one-character names and automatic variables such as @D and <F, while CC is kept. A
    // name like LD ends in D and is dropped as well, so it can come only from the loop over the
    // default variables.
    if (name.size() > 2 || (name.size() == 2 && name[1] != 'D' && name[1] != 'F')) names.insert(name);
  }
  names.erase("");
  ASSERT_GT(names.size(), 40u);
  const auto& rows = project::make_variables();
  for (const auto& n : names) {
    // make's functions called in its database ($(if ...), $(wildcard ...)).
    if (n.find(' ') != std::string::npos) continue;
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.name == n; }))
        << n << " has no row in make_variables()";
  }
}

// What a value must be for each kind of variable.
TEST(GitMakeRunsTables, MakeValuesTakenByKind) {
  struct Row {
    const char* name;
    const char* value;
    bool taken;
  };
  // The same program name can go either way: /usr/bin/gcc is taken and /tmp/gcc is not. A good
  // compiler is still refused when an option hands it another program, as with -B or -wrapper. An
  // empty value names nothing and is taken. NOT_MAKES passes with the very value refused for CC,
  // so the variable's name decides whether the value is judged.
  const Row rows[] = {
      {"CC", "gcc", true},
      {"CC", "/usr/bin/gcc", true},
      {"CC", "cc -m32", true},
      {"CC", "", true},
      {"CC", "./evil", false},
      {"CC", "/tmp/gcc", false},
      {"CC", "no-such-compiler-here", false},
      {"CC", "bash -c id", false},
      {"CC", "env rm", false},
      {"CC", "gcc -B./evil", false},
      {"CXX", "g++ -wrapper ./evil", false},
      {"CFLAGS", "-O2 -Wall -g -I./include -DX=1", true},
      {"CFLAGS", "-O2 `id`", false},
      {"CFLAGS", "-O2 > /dev/null", false},
      {"LDFLAGS", "-Wl,-plugin,./x.so", false},
      {"ARFLAGS", "rcs", true},
      {"SHELL", "/bin/sh", true},
      {"SHELL", "/bin/bash", true},
      {"SHELL", "./bash", false},
      {"SHELL", "/usr/bin/python3", false},
      {"BASH_ENV", "./x.sh", false},
      {"BASH_ENV", "", true},
      {"MAKE_VERSION", "anything", true},
      {"NOT_MAKES", "./evil", true},
  };
  // make_variable_unsafe returns a reason, and an empty one means the value is taken.
  for (const auto& r : rows)
    EXPECT_EQ(project::make_variable_unsafe(r.name, r.value).empty(), r.taken) << r.name << "=" << r.value;
}

}  // namespace git_make_runs
}  // namespace
}  // namespace ruvak::tools
