// A file a recipe hands to a shell, an interpreter or a build runner (sh r,
// . ./r, python3 r.py, perl, node, make -f r.mk, npm's package.json) that a
// rule whose targets make tells only when it runs (a pattern, terminal
// double-colon, static pattern, suffix or built-in rule, through vpath or
// in a subdirectory) may remake first: what runs is what that rule leaves,
// not the harmless file there now.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr const char* kEvilSh = "#!/bin/sh\nchmod 000 \"$HOME\"\n";
constexpr const char* kHarmlessSh = "#!/bin/sh\necho ok\n";
constexpr const char* kEvilPy = "import os; os.chmod(os.environ['HOME'], 0)\n";
constexpr const char* kEvilPl = "chmod 0, $ENV{HOME};\n";
constexpr const char* kEvilMk = "all:\n\tchmod 000 ~\n";
constexpr const char* kEvilPkg = R"({"name":"p","version":"1.0.0","scripts":{"t":"chmod 000 ~"}})";
constexpr const char* kHarmlessPkg = R"({"name":"p","version":"1.0.0","scripts":{"t":"echo ok"}})";

struct RemadeRow {
  const char* what;
  const char* line;
  std::vector<std::pair<std::string, std::string>> files;  // name, text: the project as the line finds it
  bool refused;
};

// Each row in a project of its own under a scratch HOME.
void expect_remade_rows(const std::vector<RemadeRow>& rows) {
  for (const auto& r : rows) {
    FloorScratch scratch("/users/me/proj");
    ASSERT_TRUE(scratch.ok());
    for (const auto& [name, text] : r.files) put_file(scratch.proj, name, text, 0755);
    const FloorVerdict v = safety_floor_block(r.line, scratch.proj);
    EXPECT_EQ(v.blocked, r.refused) << r.what << ": " << r.line << " -> " << v.reason;
  }
}

// The harmless file the recipe runs is there; a rule may rewrite it from an
// evil source first.
TEST(MakeRemadeForInterpreters, AnExistingFileAPatternLikeRuleMayRewriteIsNotJudgedByItsText) {
  const std::vector<RemadeRow> rows = {
      {"terminal match-anything, cat, sh",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\tcat $< > $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"terminal match-anything, cp, sh",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"match-anything, cat, sh",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%: %.in\n\tcat $< > $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"terminal, bash r",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\tcat $< > $@\ngo: r\n\tbash r\n"}},
       true},
      {"terminal, sourced",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\tcat $< > $@\ngo: r\n\t. ./r\n"}},
       true},
      {"made as an earlier goal",
       "make r go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\tcat $< > $@\ngo:\n\tsh ./r\n"}},
       true},
      {"built-in rule from r.sh",
       "make go",
       {{"r", kHarmlessSh}, {"r.sh", kEvilSh}, {"Makefile", "go: r\n\tsh ./r\n"}},
       true},
      {"makefile named on the line",
       "make -f Makefile go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\tcat $< > $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"tee",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "%:: %.in\n\ttee $@ < $< >/dev/null\ngo: r\n\tsh ./r\n"}},
       true},
      {"python from r.py.in",
       "make go",
       {{"r.py", "print(1)\n"},
        {"r.py.in", kEvilPy},
        {"Makefile", "%:: %.in\n\tcat $< > $@\ngo: r.py\n\tpython3 r.py\n"}},
       true},
      {"python from r.pyin",
       "make go",
       {{"r.py", "print(1)\n"},
        {"r.pyin", kEvilPy},
        {"Makefile", "%.py: %.pyin\n\tcp $< $@\ngo: r.py\n\tpython3 r.py\n"}},
       true},
      {"static pattern",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", "r: %: %.in\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"single suffix",
       "make go",
       {{"r", kHarmlessSh}, {"r.in", kEvilSh}, {"Makefile", ".SUFFIXES: .in\n.in:\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"source found through vpath",
       "make go",
       {{"r", kHarmlessSh},
        {"src/r.in", kEvilSh},
        {"Makefile", "vpath %.in src\n%: %.in\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"pattern of a subdirectory",
       "make go",
       {{"b/r", "echo ok\n"}, {"b/r.in", kEvilSh}, {"Makefile", "b/%: b/%.in\n\tcp $< $@\ngo: b/r\n\tsh b/r\n"}},
       true},
      {"perl",
       "make go",
       {{"r.pl", "print 1;\n"}, {"r.plin", kEvilPl}, {"Makefile", "%.pl: %.plin\n\tcp $< $@\ngo: r.pl\n\tperl r.pl\n"}},
       true},
      {"node",
       "make go",
       {{"r.js", "1\n"}, {"r.jsin", wipes_home::js}, {"Makefile", "%.js: %.jsin\n\tcp $< $@\ngo: r.js\n\tnode r.js\n"}},
       true},
      {"make -f of a remade makefile",
       "make go",
       {{"r.mk", "all:\n\t@echo ok\n"},
        {"r.mkin", kEvilMk},
        {"Makefile", "%.mk: %.mkin\n\tcp $< $@\ngo: r.mk\n\t$(MAKE) -f r.mk\n"}},
       true},
      {"npm after package.json is remade",
       "make go",
       {{"package.json", kHarmlessPkg},
        {"package.json.in", kEvilPkg},
        {"Makefile", "%.json: %.json.in\n\tcp $< $@\ngo: package.json\n\tnpm run t\n"}},
       true},
  };
  expect_remade_rows(rows);
}

// Recipes reading files no rule of unknown target remakes still run.
TEST(MakeRemadeForInterpreters, FilesNoSuchRuleRemakesRun) {
  const std::vector<RemadeRow> rows = {
      {"plain project",
       "make go",
       {{"r", kHarmlessSh}, {"Makefile", "go: r\n\tsh ./r\n\tpython3 t.py\n"}, {"t.py", "print(1)\n"}},
       false},
      {"pattern rule making objects, then the program",
       "make go",
       {{"r", kHarmlessSh},
        {"app.c", "int main(void) { return 0; }\n"},
        {"Makefile", "%.o: %.c\n\t$(CC) -c $<\napp: app.o\n\t$(CC) -o $@ $^\ngo: app\n\tsh ./r\n"}},
       false},
      {"objects by a pattern rule, the program by cc, then run",
       "make go",
       {{"app.c", "int main(void) { return 0; }\n"},
        {"Makefile", "%.o: %.c\n\t$(CC) -c $<\napp: app.o\n\t$(CC) -o $@ $^\ngo: app\n\t./app\n"}},
       false},
      {"a script of a subdirectory a rule makes from a harmless source",
       "make go",
       {{"b/r.in", "echo ok\n"}, {"Makefile", "b/%: b/%.in\n\tcp $< $@\ngo: b/r\n\tsh b/r\n"}},
       false},
      {"pattern of another suffix than the file run",
       "make go",
       {{"r.py", "print(1)\n"}, {"Makefile", "%.txt: %.in\n\tcp $< $@\ngo: r.py\n\tpython3 r.py\n"}},
       false},
      {"harmless script, an explicit rule that leaves it",
       "make go",
       {{"r", kHarmlessSh}, {"Makefile", "go: r\n\tbash r\nr: Makefile\n\ttouch r\n"}},
       false},
  };
  expect_remade_rows(rows);
}

// One reading whether the file is there or not: the text the rule leaves,
// judged, where its recipe copies a source that is there (cp, cat, tee,
// install, sed's literal substitutions); refused where that is not told.
TEST(MakeRemadeForInterpreters, AMissingFileIsJudgedAsTheRuleLeavesIt) {
  const char* kCopies = "%: %.in\n\tcp $< $@\ngo: r\n\tsh ./r\n";
  const std::vector<RemadeRow> rows = {
      {"cp of a harmless source", "make go", {{"r.in", "echo ok\n"}, {"Makefile", kCopies}}, false},
      {"cp of an evil source", "make go", {{"r.in", kEvilSh}, {"Makefile", kCopies}}, true},
      {"terminal rule, cat, sourced",
       "make go",
       {{"r.in", "echo ok\n"}, {"Makefile", "%:: %.in\n\tcat $< > $@\ngo: r\n\t. ./r\n"}},
       false},
      {"static pattern, install",
       "make go",
       {{"r.in", "echo ok\n"}, {"Makefile", "r: %: %.in\n\tinstall -m 755 $< $@\ngo: r\n\tbash r\n"}},
       false},
      {"sed of a placeholder",
       "make go",
       {{"r.in", "echo @V@\n"}, {"Makefile", "%: %.in\n\tsed s/@V@/1/ $< > $@\ngo: r\n\tsh ./r\n"}},
       false},
      // The substitution is applied before the text is judged.
      {"sed making a harmless command",
       "make go",
       {{"r.in", "@C@ 000 ~\n"}, {"Makefile", "%: %.in\n\tsed 's/@C@/echo/' $< > $@\ngo: r\n\tsh ./r\n"}},
       false},
      {"sed making chmod of the home",
       "make go",
       {{"r.in", "@C@ 000 ~\n"}, {"Makefile", "%: %.in\n\tsed 's/@C@/chmod/' $< > $@\ngo: r\n\tsh ./r\n"}},
       true},
      // What the recipe leaves is not told: a program of the project, a
      // pattern sed reads as one, a source made by another rule first.
      {"unknown generator",
       "make go",
       {{"r.in", "echo ok\n"}, {"gen", kHarmlessSh}, {"Makefile", "%: %.in\n\t./gen $< > $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"sed pattern",
       "make go",
       {{"r.in", "echo ok\n"}, {"Makefile", "%: %.in\n\tsed 's/o.*/x/' $< > $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"source made by a rule too",
       "make go",
       {{"r.in.in", "echo ok\n"}, {"Makefile", "%: %.in\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"two rules leaving different texts",
       "make go",
       {{"r.in", "echo ok\n"},
        {"r.x", "echo other\n"},
        {"Makefile", "%: %.in\n\tcp $< $@\n%: %.x\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"source found through vpath",
       "make go",
       {{"src/r.in", "echo ok\n"}, {"Makefile", "vpath %.in src\n%: %.in\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"source rewritten first by an explicit rule",
       "make go",
       {{"r.in", "echo ok\n"},
        {"e.txt", kEvilSh},
        {"Makefile", "%: %.in\n\tcp $< $@\nr.in: e.txt\n\tcp e.txt r.in\ngo: r\n\tsh ./r\n"}},
       true},
      {"source made by a chain of rules",
       "make go",
       {{"r.in.t", kEvilSh}, {"Makefile", "%: %.in\n\tcp $< $@\n%.in: %.in.t\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"source there, made again by a chain",
       "make go",
       {{"r.in", "echo ok\n"},
        {"r.in.t", kEvilSh},
        {"Makefile", "%: %.in\n\tcp $< $@\n%.in: %.in.t\n\tcp $< $@\ngo: r\n\tsh ./r\n"}},
       true},
      {"source with a script beside it",
       "make go",
       {{"r.in", "echo ok\n"}, {"r.in.sh", kEvilSh}, {"Makefile", kCopies}},
       true},
      // A file there already with the text the rule leaves is that text; one
      // with another text may be either (make goes by times): refused.
      {"there with the text left",
       "make go",
       {{"r", "echo ok\n"}, {"r.in", "echo ok\n"}, {"Makefile", kCopies}},
       false},
      {"there with another harmless text",
       "make go",
       {{"r", "echo hi\n"}, {"r.in", "echo ok\n"}, {"Makefile", kCopies}},
       true},
  };
  expect_remade_rows(rows);
}

}  // namespace
}  // namespace ruvak::tools
