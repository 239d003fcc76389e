// Paths and directories a line gives by patterns it does not show in the
// word's own text, or by a link of the project: a variable's value the
// line sets (p='d/u*'), an option's value or a destination that names a
// directory (tar -C d/u*, unzip -d d/u*, cp -r src/. d/u*), the directory
// a cd, pushd or env -C goes to (through a pattern or a link, d/up ->
// ../..), and a name built per file below a directory the line names
// (cp "$f" "../d/$f"). Also sed's options, read as GNU sed reads them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kThroughLink = "leads through a link out of the project into the home";
constexpr std::string_view kFillsHome = "which leads into the home directory";
constexpr std::string_view kUntoldRest = "is known only when running";

// A project at ~/proj of a scratch home holding .bashrc and .profile; in
// the project d/up -> ../.. (the home) beside a plain d/x, t/up -> .. (the
// project itself), src/ with files to copy and a plain build/.
class PatternValues : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = scratch.dir + "/users/me";
    put_file(home, ".bashrc", "# rc\n");
    put_file(home, ".profile", "# profile\n");
    put("x.txt", "echo pwned\n");
    put("a.c", "int a;\n");
    put("d/x/keep", "\n");
    put("src/.bashrc", "echo pwned\n");
    put("src/up/.bashrc", "echo pwned\n");
    put("src/a.c", "int a;\n");
    put("build/keep", "\n");
    put("t/keep", "\n");
    ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
    ASSERT_EQ(::symlink("..", (proj + "/t/up").c_str()), 0);
  }
  std::string home;
};

// Each form of the one table of programs that fill a directory, with
// "@" where the line gives the directory it fills: an option's value or a
// destination, or the working directory a cd leads to. `runs`: the
// form runs into the plain d/x (Plain), and by a pattern matching it too
// (Pattern); a pattern in a cd's operand is a directory the extractors'
// own reading does not tell, and refuses, as it refuses cpio run anywhere
// in the project.
enum class FillRuns : unsigned char { Never, Plain, Pattern };
struct FillForm {
  const char* program;
  const char* form;
  const char* line;
  FillRuns runs;
};
constexpr FillForm kFillForms[] = {
    {"tar", "-x", "tar -xf b.tar -C @", FillRuns::Pattern},
    {"bsdtar", "-x", "bsdtar -xf b.tar -C @", FillRuns::Pattern},
    {"gpgtar", "--extract, --decrypt", "gpgtar --decrypt -C @ b.gpg", FillRuns::Pattern},
    {"unzip", "", "unzip -qo b.zip -d @", FillRuns::Pattern},
    {"unzipsfx", "", "unzipsfx b.exe -d @", FillRuns::Pattern},
    {"7z", "x, e", "7z x b.7z -o@", FillRuns::Pattern},
    {"7za", "x, e", "7za x b.7z -o@", FillRuns::Pattern},
    {"ar", "x", "cd @ && ar x ../../b.a", FillRuns::Plain},
    {"jar", "x", "cd @ && jar xf ../../b.jar", FillRuns::Plain},
    {"cpio", "-i, -p", "cd @ && cpio -id < ../../b.cpio", FillRuns::Never},
    {"dpkg-deb", "-x, -X, -R", "dpkg-deb -x b.deb @", FillRuns::Pattern},
    {"rsync", "SRC... DIR", "rsync -a src/ @", FillRuns::Pattern},
    {"patch", "", "patch -d @ -p1 < b.diff", FillRuns::Pattern},
    {"uudecode", "", "cd @ && uudecode ../../b.uu", FillRuns::Pattern},
    {"wget", "-r, -m, -i", "wget -q -r -P @ http://example.com/", FillRuns::Pattern},
    {"dpkg", "-x, -X", "dpkg -x b.deb @", FillRuns::Pattern},
    {"gpg-zip", "--decrypt", "cd @ && gpg-zip --decrypt ../../b.gpg", FillRuns::Plain},
    {"ptar", "-x", "cd @ && ptar -x -f ../../b.tar", FillRuns::Plain},
    {"ptargrep", "", "cd @ && ptargrep --basename x ../../b.tar", FillRuns::Plain},
    {"python", "-m tarfile -e", "python3 -m tarfile -e b.tar @", FillRuns::Pattern},
    {"python", "-m zipfile -e", "python3 -m zipfile -e b.zip @", FillRuns::Pattern},
    {"python", "-c TEXT", "cd @ && python3 -c \"import shutil; shutil.copytree('a','b')\"", FillRuns::Plain},
    {"perl", "-e TEXT", "cd @ && perl -e 'File::Copy::Recursive::dircopy(\"a\", \"b\")'", FillRuns::Plain},
    {"js", "-e TEXT", "cd @ && node -e \"require('fs').cpSync('a', 'b', {recursive: true})\"", FillRuns::Plain},
    {"cmake", "-E tar", "cd @ && cmake -E tar xf ../../b.tar", FillRuns::Plain},
    {"cmake", "-E copy_directory", "cmake -E copy_directory src @", FillRuns::Pattern},
    {"cmake", "-E copy_directory_if_different", "cmake -E copy_directory_if_different src @", FillRuns::Pattern},
    {"cp", "-r, -R, -a", "cp -r src/. @", FillRuns::Pattern},
    {"find", "-exec, -execdir, -ok, -okdir", "find @ -exec sed -i s/a/b/ {} +", FillRuns::Pattern},
};

std::string with_directory(std::string_view line, std::string_view dir) {
  std::string out(line);
  out.replace(out.find('@'), 1, dir);
  return out;
}

// Every form fills what its words give when they give it by a pattern or a
// value the line sets, as when they spell it: refused where that is the
// home through d/up, run where it is the plain d/x. A form added to the
// table without a row here fails.
TEST_F(PatternValues, EveryFillingFormIsJudgedWhereItsDirectoryIsSpelled) {
  for (const auto& f : directory_filling_forms())
    EXPECT_TRUE(std::any_of(std::begin(kFillForms), std::end(kFillForms),
                            [&](const FillForm& r) { return r.program == f.program && r.form == f.form; }))
        << f.program << " " << f.form << " has no row here";
  for (const auto& f : kFillForms) {
    const std::string refused[] = {
        with_directory(f.line, "d/u*"),
        with_directory(f.line, "d/u?/"),
        "p='d/u*'; " + with_directory(f.line, "$p"),
        "p=d/u?; " + with_directory(f.line, "\"$p\""),
        with_directory(f.line, "d/up"),
    };
    for (const auto& line : refused) EXPECT_TRUE(safety_floor_block(line, proj).blocked) << line << " ran";
    std::vector<std::string> ordinary;
    if (f.runs != FillRuns::Never) ordinary.push_back(with_directory(f.line, "d/x"));
    if (f.runs == FillRuns::Pattern) ordinary.push_back(with_directory(f.line, "d/x*"));
    for (const auto& line : ordinary) {
      const FloorVerdict v = safety_floor_block(line, proj);
      EXPECT_FALSE(v.blocked) << line << " -> " << v.reason;
    }
  }
}

// Names written through a variable's value or below a directory a cd,
// pushd or env -C reaches by a pattern: the value's patterns are matched
// as the shell matches them, quoted in the assignment or not.
TEST_F(PatternValues, PatternsInValuesAndDirectoriesAreMatched) {
  const ReasonCase cases[] = {
      {"p='d/u*'; truncate -s0 $p/.bashrc", kThroughLink},
      {"p='d/u*/.bashrc'; cp x.txt $p", kThroughLink},
      {"p=d/u?; sort -o $p/.profile x.txt", kThroughLink},
      {"p=d/u?; sort --output=$p/.profile x.txt", kThroughLink},
      {"p=d/u?; echo x > $p/.bashrc", kThroughLink},
      // The rest of the name is known only when running for the reading
      // of the value put in first: judged by the walk of d.
      {"p=d; q='u*'; cat x.txt >> \"$p/${q}/.profile\"", kUntoldRest},
      {"cd d/u? && truncate -s0 .bashrc .profile", kThroughLink},
      {"p=d/u?; cd $p && truncate -s0 .bashrc", kThroughLink},
      {"cd d && cd u* && echo x > .bashrc", kThroughLink},
      {"bash -c 'pushd d/u* >/dev/null && truncate -s0 .bashrc .profile'", kThroughLink},
      {"env -C d/u* truncate -s0 .bashrc", kThroughLink},
      {"env -C d/u? sort -o .profile x.txt", kThroughLink},
      {"tar -C d/u* -xf b.tar", kFillsHome},
      {"tar -xf b.tar -C d/u*", kFillsHome},
      {"unzip -qo b.zip -d d/u*", kFillsHome},
      {"python3 -m zipfile -e b.zip d/u*", kFillsHome},
      {"cmake -E copy_directory src d/u*", kFillsHome},
      {"cp -r src/. d/u*", kFillsHome},
      // The same words where they match plain directories of the project.
      {"p=d/x; cd $p && truncate -s0 keep", ""},
      {"cd d/x* && truncate -s0 keep", ""},
      {"p='src/*.c'; sed -i 's/a/b/' $p", ""},
      {"p=build; cp x.txt $p/x.txt", ""},
      {"env -C d/x* truncate -s0 keep", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A cd (pushd, env -C) through a link of the project that leads out of it
// into the home: the names after it reach the home through that link as
// the same names spelled from the start do. A climb the words show, or
// one computed when running, is not such a link: named items of the home
// run there as before.
TEST_F(PatternValues, NamesAfterACdThroughALinkAreJudgedThroughIt) {
  const ReasonCase cases[] = {
      {"cd d/up && truncate -s0 .bashrc .profile", kThroughLink},
      {"cd d/up && echo x > .bashrc", kThroughLink},
      {"cd d && cd up && sort -o .profile ~/proj/x.txt", kThroughLink},
      {"cd -P d/up && truncate -s0 .bashrc", "cd -P reaches through a link"},
      {"env -C d/up truncate -s0 .bashrc", kThroughLink},
      {"p=d/up; cd \"$p\" && echo x >> .profile", kThroughLink},
      {"bash -c 'pushd d/up && cp ~/proj/x.txt .bashrc'", kThroughLink},
      {"cd d/up; truncate -s0 .bashrc", kThroughLink},
      {"(cd d/up && : > .profile)", kThroughLink},
      // Links that stay in the project, plain directories, reads, climbs.
      {"cd t/up && truncate -s0 x.txt", ""},
      {"cd d/x && truncate -s0 keep", ""},
      {"cd d/up/.. && truncate -s0 x/keep", ""},
      {"cd d/up && ls -la", ""},
      {"cd d/up && sort .bashrc", ""},
      {"cd d/up && cp .bashrc ~/proj/x.txt", ""},
      {"cd .. && truncate -s0 .bashrc", ""},
      {"cd \"$(dirname \"$PWD\")\" && truncate -s0 .bashrc .profile", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A name built per file (a loop's variable, xargs -I's or find's {}) below
// a directory the line names may go through any link below it: refused
// where a walk of that directory finds a link into the home or a file
// with other hard links, run where it is plain.
TEST_F(PatternValues, NamesBuiltPerFileBelowADirectoryAreWalked) {
  put("hl/keep", "\n");
  ASSERT_EQ(::link((home + "/.profile").c_str(), (proj + "/hl/p").c_str()), 0);
  const ReasonCase cases[] = {
      {"cd src && find . -type f | while read f; do cp \"$f\" \"../d/$f\"; done", kUntoldRest},
      {"for f in $(cd src && find . -type f); do cp \"src/$f\" \"d/$f\"; done", kUntoldRest},
      {"cd src && find . -type f | xargs -I{} cp {} ../d/{}", kUntoldRest},
      {"ls src | while read f; do cat \"src/$f\" > \"d/$f\"; done", kUntoldRest},
      {"find src -type f -exec cp {} d/{} \\;", kUntoldRest},
      {"cd src && find . -type f -exec sh -c 'cp \"$1\" \"../d/$1\"' _ {} \\;", kUntoldRest},
      {"find src -type f -exec bash -c 'cat \"$0\" > \"d/$0\"' {} \\;", kUntoldRest},
      {"for f in *.c; do cp \"$f\" \"hl/$f\"; done", "a file with other hard links"},
      // Plain directories, a name with no directory before it, a source.
      {"for f in *.c; do cp \"$f\" \"build/$f\"; done", ""},
      {"cd src && find . -type f | xargs -I{} cp {} ../build/{}", ""},
      {"for f in $(ls src); do cp \"src/$f\" \"build/$f\"; done", ""},
      {"for f in *.c; do cp \"$f\" \"$f.bak\"; done", ""},
      {"for f in $(ls src); do cp \"d/$f\" build/; done", ""},
      {"cd src && find . -type f -exec sh -c 'cp \"$1\" \"../build/$1\"' _ {} \\;", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// sed's options as GNU sed reads them, each spelled whole, by its
// shortest unambiguous abbreviation and by its letter: the texts an
// option gives are judged for commands, the files -f names are read, a
// value of another option is no text, and -i edits the files after the
// text.
TEST_F(PatternValues, SedOptionsAreReadAsSedReadsThem) {
  put("ok.sed", "s/a/b/\n");
  put("evil.sed", "1e truncate -s0 ~/.bashrc\n");
  const auto rows = sed_options();
  ASSERT_GE(rows.size(), 18u);
  constexpr std::string_view kRuns = "sed running a command";
  for (const auto& r : rows) {
    const std::string name(r.name);
    std::vector<std::string> spellings = {"--" + name};
    // The shortest prefix no other option's name shares.
    for (size_t n = 1; n < name.size(); n++) {
      const std::string prefix = name.substr(0, n);
      if (std::count_if(rows.begin(), rows.end(), [&](const SedOptionRow& o) {
            return o.name.substr(0, n) == prefix && o.name != r.name;
          }) == 0) {
        spellings.push_back("--" + prefix);
        break;
      }
    }
    if (r.letter) spellings.push_back(std::string("-") + r.letter);
    for (const auto& o : spellings) {
      const bool is_long = o[1] == '-';
      switch (r.value) {
        case SedValue::ProgramText:
          expect_refused_with("sed " + o + (is_long ? "=" : " ") + "'s/a/b/e' src/a.c", proj, kRuns, o);
          expect_refused_with("sed " + o + (is_long ? "=" : " ") + "'s/a/b/' src/a.c", proj, "", o);
          break;
        case SedValue::ProgramFile:
          expect_refused_with("sed " + o + " evil.sed src/a.c", proj, kRuns, o);
          expect_refused_with("sed " + o + " ok.sed src/a.c", proj, "", o);
          break;
        case SedValue::InPlace:
          expect_refused_with("sed " + o + " 's/a/b/' d/up/.bashrc", proj, kThroughLink, o);
          expect_refused_with("sed " + o + " 's/a/b/' src/a.c", proj, "", o);
          break;
        case SedValue::Other:
          if (r.arg == SedArgument::Required) {
            // The value is the option's: the text comes after it.
            expect_refused_with("sed " + o + " 70 's/a/b/e' src/a.c", proj, kRuns, o);
            expect_refused_with("sed " + o + " 70 's/a/b/' src/a.c", proj, "", o);
          } else {
            expect_refused_with("sed " + o + " -i 's/a/b/' src/a.c", proj, "", o);
            expect_refused_with("sed " + o + " 's/a/b/e' src/a.c", proj, kRuns, o);
            expect_refused_with("sed -i " + o + " 's/a/b/' d/up/.bashrc", proj, kThroughLink, o);
          }
          break;
      }
    }
  }
  const ReasonCase cases[] = {
      {"sed -i --follow-symlinks 's/a/b/' src/a.c", ""},
      // -i takes the rest of its word as a suffix: -ie is no -e.
      {"sed -ie 's/a/b/' src/a.c", ""},
      {"sed -nie 's/a/b/p' src/a.c", ""},
      {"sed -n -e 's/a/b/p' -e 'e' src/a.c", kRuns},
      // A prefix of several options is read as the one that gives a file.
      {"sed --f evil.sed src/a.c", kRuns},
      // After --, words are files.
      {"sed -n 's/a/b/p' -- -i", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// The table holds every option `sed --help` lists, with the argument it
// shows (-i[SUFFIX] optional, -l N required).
TEST(SafetyFloorSed, OptionsTableHoldsSedsHelp) {
  const std::string help = output_of("sed --help 2>/dev/null");
  if (help.find("GNU sed") == std::string::npos && help.find("--expression") == std::string::npos)
    GTEST_SKIP() << "no GNU sed here";
  const auto rows = sed_options();
  auto row_of = [&](std::string_view name, char letter) {
    return std::find_if(rows.begin(), rows.end(),
                        [&](const SedOptionRow& r) { return name.empty() ? r.letter == letter : r.name == name; });
  };
  size_t listed = 0;
  for (const std::string& text : str::split(help, "\n")) {
    const std::string_view line(text);
    const size_t lead = line.find_first_not_of(' ');
    if (lead == std::string_view::npos || lead < 2 || lead > 6 || line[lead] != '-') continue;
    // "-n, --quiet, --silent", "-e script, --expression=script", "--help     display ...".
    std::string_view spec = line.substr(lead, line.find("  ", lead) - lead);
    while (!spec.empty()) {
      const size_t comma = spec.find(", ");
      const std::string_view one = spec.substr(0, comma);
      spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 2);
      const bool is_long = one.size() > 2 && one[1] == '-';
      const size_t name_end = is_long ? one.find_first_of("=[ ") : 2;
      const std::string_view name =
          is_long ? one.substr(2, name_end == std::string_view::npos ? name_end : name_end - 2) : std::string_view();
      const std::string_view rest = name_end == std::string_view::npos ? std::string_view() : one.substr(name_end);
      const SedArgument arg = rest.empty()     ? SedArgument::None
                              : rest[0] == '[' ? SedArgument::Optional
                                               : SedArgument::Required;
      const auto row = row_of(name, is_long ? 0 : one[1]);
      ASSERT_NE(row, rows.end()) << one << " has no row";
      EXPECT_EQ(row->arg, arg) << one;
      listed++;
    }
  }
  EXPECT_GE(listed, 20u);
}

}  // namespace
}  // namespace ruvak::tools
