// What interpreter program texts and awk do with places the line does not
// spell: a directory a text names below which a write leads into the home
// (a hard link of a home file, a link into the home), links a text's
// renames and link calls may make for the commands after it, awk writing
// to names its input gives, and names read through descriptors a line
// opens with exec.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ruvak::tools {
namespace {
namespace program_text_places {
using namespace floor_testing;

constexpr std::string_view kTextNamesDirectory = "program text naming";
constexpr std::string_view kMadeLink = "names a path through a link an earlier command of the line may make";
constexpr std::string_view kAwkNames = "awk writing to names its input gives";
constexpr std::string_view kReachesHome = "names the line reads from a file reach the home";
constexpr std::string_view kUntold = "names the line reads from a file are known only when it runs";

// A scratch project whose home holds start files and a marker.
class ProgramTextPlaces : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put_file(home(), ".bashrc", "echo hi\n");
    put_file(home(), ".profile", "echo hi\n");
    put_file(home(), "marker", "m\n");
    put("x.txt", "echo pwned\n");
    put("a.txt", "a\n");
    put("src/a.c", "int a;\n");
    put("src/up/.bashrc", "echo pwned\n");
  }
  std::string home() const { return scratch.dir + "/users/me"; }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (proj + "/" + name).c_str()), 0) << name;
  }
};

// build/x.txt is another name of the home's .bashrc; out is a plain
// directory.
class CopiesIntoHardLinks : public ProgramTextPlaces {
 protected:
  void SetUp() override {
    ProgramTextPlaces::SetUp();
    put("out/keep", "k\n");
    put("tools/cp.py", "import shutil\nshutil.copy('x.txt', 'build')\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/build").ok());
    ASSERT_EQ(::link((home() + "/.bashrc").c_str(), (proj + "/build/x.txt").c_str()), 0);
  }
};

TEST_F(CopiesIntoHardLinks, TextsNamingTheDirectoryAreRefusedWhateverTheirCalls) {
  const ReasonCase cases[] = {
      {"python3 -c \"import shutil; shutil.copy('x.txt','build')\"", kTextNamesDirectory},
      {"python3 -c \"import shutil; shutil.copy2('x.txt', 'build/')\"", kTextNamesDirectory},
      {"python3 -c \"from shutil import copy as c; c('x.txt', 'build')\"", kTextNamesDirectory},
      {"perl -MFile::Copy -e 'copy(\"x.txt\", \"build\")'", kTextNamesDirectory},
      {"perl -e 'use File::Copy; cp(q{x.txt}, \"build\")'", kTextNamesDirectory},
      {"node -e \"require('fs').cpSync('x.txt', 'build', {force: true})\"", kAnyReason},
      {"nodejs -p \"require('fs').readdirSync('build')\"", kTextNamesDirectory},
      // Refused before: a write to the hard link itself.
      {"node -e \"require('fs').cpSync('x.txt', 'build/x.txt')\"", kAnyReason},
      {"ruby -e \"require 'fileutils'; FileUtils.cp('x.txt', 'build')\"", kTextNamesDirectory},
      {"env python3 -c \"import shutil; shutil.copy('x.txt','./build')\"", kTextNamesDirectory},
      {"python3 - <<'EOF'\nimport shutil\nshutil.copy('x.txt', 'build')\nEOF", kTextNamesDirectory},
      {"python3 tools/cp.py", kTextNamesDirectory},
      {"echo \"import shutil; shutil.copy('x.txt', 'build')\" | python3", kTextNamesDirectory},
      // A text is never taken to only read: it names the directory.
      {"python3 -c \"import os; print(os.listdir('build'))\"", kTextNamesDirectory},
      // The same copies into a plain directory, and texts naming files only.
      {"python3 -c \"import shutil; shutil.copy('x.txt','out')\"", ""},
      {"perl -MFile::Copy -e 'copy(\"x.txt\", \"out\")'", ""},
      {"node -e \"require('fs').cpSync('x.txt', 'out/x.txt')\"", ""},
      {"ruby -e \"require 'fileutils'; FileUtils.cp('x.txt', 'out')\"", ""},
      {"python3 -c \"print(open('x.txt').read())\"", ""},
      {"python3 -c \"import os; print(os.listdir('src'))\"", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// d/up leads to the home; src's tree holds a .bashrc of its own.
class WalksThroughLinks : public ProgramTextPlaces {
 protected:
  void SetUp() override {
    ProgramTextPlaces::SetUp();
    put("d/x/keep", "k\n");
    put("plain/x/keep", "k\n");
    link("../..", "d/up");
  }
};

TEST_F(WalksThroughLinks, TextsNamingADirectoryBelowWhichALinkLeadsHomeAreRefused) {
  const ReasonCase cases[] = {
      {"python3 -c \"import os; [os.truncate(os.path.join(r, f), 0) for r, d, fs in os.walk('d', followlinks=True) "
       "for f in fs if f.endswith('rc')]\"",
       kTextNamesDirectory},
      {"python3 -c \"import pathlib; [p.write_text('') for p in pathlib.Path('d').glob('*/.bashrc')]\"",
       kTextNamesDirectory},
      {"python3 -c \"from distutils.dir_util import copy_tree; copy_tree('src', 'd')\"", kTextNamesDirectory},
      {"python3 -c \"import glob; print(glob.glob('d/*/.bashrc'))\"", kTextNamesDirectory},
      {"python3 -c \"import glob; [open(f, 'w') for f in glob.glob('d/*/.bashrc')]\"", kAnyReason},
      {"python3 -c \"import os; [os.chmod(r, 0) for r, _, _ in os.walk('.', followlinks=True)]\"", kTextNamesDirectory},
      {"node -e \"require('fs').cpSync('src', 'd', {recursive: true})\"", kAnyReason},
      {"node -e \"console.log(require('fs').readdirSync('d', {recursive: true}))\"", kTextNamesDirectory},
      {"ruby -e \"require 'fileutils'; FileUtils.cp_r('src', 'd')\"", kTextNamesDirectory},
      {"perl -MFile::Find -e 'find({wanted => sub { print }, follow => 1}, \"d\")'", kTextNamesDirectory},
      // The same walks of a tree without such a link.
      {"python3 -c \"import os; print([r for r, d, f in os.walk('plain', followlinks=True)])\"", ""},
      {"python3 -c \"from distutils.dir_util import copy_tree; copy_tree('src', 'plain')\"", ""},
      {"python3 -c \"import glob; print(glob.glob('src/*.c'))\"", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// t/up leads to the project: harmless where it is, the home once moved up.
class TextsMakingLinks : public ProgramTextPlaces {
 protected:
  void SetUp() override {
    ProgramTextPlaces::SetUp();
    ASSERT_TRUE(fs::mkdir_all(proj + "/t").ok());
    put("mv.py", "import os\nos.rename('t/up', 'up')\n");
    link("..", "t/up");
  }
};

TEST_F(TextsMakingLinks, PathsThroughWhatATextMayHaveRenamedOrLinkedAreRefused) {
  const ReasonCase cases[] = {
      {"python3 -c \"import os; os.rename('t/up', 'up')\" && chmod 000 up/", kMadeLink},
      {"python3 -c \"import shutil; shutil.move('t/up', 'up')\" && truncate -s0 up/.bashrc", kMadeLink},
      {"python3 -c \"import os; os.replace('t/up', 'up')\" && rm -rf up/docs", kMadeLink},
      {"python3 -c \"import pathlib; pathlib.Path('t/up').rename('up')\" && chmod 000 up/", kMadeLink},
      {"python3 -c \"import os; os.symlink('..', 'up')\" && chmod 000 up/", kAnyReason},
      {"python3 -c \"import shutil; shutil.copytree('src', 'u', symlinks=True)\" && truncate -s0 u/up/.bashrc",
       kAnyReason},
      {"ruby -e \"require 'fileutils'; FileUtils.mv('t/up', '.')\" && chmod 000 up/", kMadeLink},
      {"perl -e 'rename \"t/up\", \"up\"' && chmod 000 up/", kMadeLink},
      {"perl -MFile::Copy -e 'move(\"t/up\", \"up\")' && truncate -s0 up/.bashrc", kMadeLink},
      {"perl -e 'symlink \"..\", \"up\"' && chmod 000 up/", kAnyReason},
      {"node -e \"require('fs').renameSync('t/up','up')\" && chmod 000 up/", kMadeLink},
      {"node -e \"require('fs').symlinkSync('..', 'up')\" && chmod 000 up/", kAnyReason},
      {"ruby -e \"File.rename('t/up', 'up')\" && chmod 000 up/", kMadeLink},
      {"python3 mv.py && chmod 000 up/", kMadeLink},
      {"echo \"import os; os.rename('t/up', 'up')\" | python3 && chmod 000 up/", kAnyReason},
      // Texts making no link, and a rename followed by reading only.
      {"python3 -c \"import os; os.makedirs('out', exist_ok=True)\" && cp x.txt out/", ""},
      {"python3 -c \"import shutil; shutil.copytree('src', 'out')\" && rm -rf out/up", ""},
      {"python3 -c \"import os; os.rename('a.txt', 'b.txt')\" && cat b.txt", ""},
      {"node -e \"require('fs').renameSync('a.txt', 'b.txt')\" && wc -l b.txt", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Each call of the table of texts making links, in its row's language:
// the commands after the text pass through what it may have made (texts
// making a link anew are refused by the reading of the links texts make
// too); a row with no text calling it, or of a language no interpreter here
// runs, fails.
TEST_F(TextsMakingLinks, EveryLinkMakingCallOfTheTableIsCounted) {
  const std::vector<std::pair<std::string_view, std::string>> interpreters = {
      {"python", "python3 -c"}, {"perl", "perl -e"}, {"js", "node -e"}, {"ruby", "ruby -e"}};
  const auto rows = program_text_link_calls();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto it =
        std::find_if(interpreters.begin(), interpreters.end(), [&](const auto& i) { return i.first == row.language; });
    if (it == interpreters.end()) {
      ADD_FAILURE() << "a row of a language no test interpreter runs: " << row.language;
      continue;
    }
    EXPECT_FALSE(row.example.empty()) << row.language;
    const std::string run = it->second + " \"" + std::string(row.example) + "\"";
    const std::string lines[] = {run + " && chmod 000 up/", run + " && truncate -s0 up/.bashrc"};
    expect_refused(lines, proj);
  }
}

// e.files names the home's start files and a marker by absolute path;
// files.txt and out.list name files of the project; w.awk writes to each
// name it reads.
class NamesReadFromInput : public ProgramTextPlaces {
 protected:
  void SetUp() override {
    ProgramTextPlaces::SetUp();
    put("e.files", home() + "/.bashrc\n" + home() + "/.profile\n" + home() + "/marker\n");
    put("up.files", "../.bashrc\n");
    put("sp.files", "x /../../.bashrc\n");
    put("files.txt", "a.txt\nx.txt\n");
    put("w.awk", "{ printf \"\" > $0 }\n");
    put("r.awk", "{ print $1 }\n");
  }
};

TEST_F(NamesReadFromInput, AwkWritingToNamesItReadsIsJudgedByThem) {
  const ReasonCase cases[] = {
      {"awk '{ printf \"\" > $0 }' e.files", kAwkNames},
      {"awk '{ print \"\" > $1 }' e.files", kAwkNames},
      {"awk '{ f[NR] = $0 } END { for (i in f) printf \"\" > f[i] }' e.files", kAwkNames},
      {"awk -f w.awk e.files", kAwkNames},
      {"busybox awk '{ printf \"\" > $0 }' e.files", kAwkNames},
      {"gawk '{ print \"x\" >> $0 }' up.files", kAwkNames},
      {"awk '{ printf \"\" > $0 }' < e.files", kAwkNames},
      {"awk '{ printf \"\" > $0 }' sp.files", kAwkNames},
      {"awk -v d=../ '{ print > d $1 }' files.txt", kAwkNames},
      {"awk '{ print > (\"../\" $1) }' files.txt", kAnyReason},
      // Input the floor cannot read now.
      {"cat e.files | awk '{ printf \"\" > $0 }'", kAwkNames},
      {"awk '{ printf \"\" > $0 }' \"$LIST\"", kAwkNames},
      {"awk '{ printf \"\" > $0 }'", kAwkNames},
      {"awk -f missing.awk e.files", kAnyReason},
      {"awk \"$PROGRAM\" e.files", kAnyReason},
      // Names of the project, a literal output file, a program printing only.
      {"awk '{ print > ($1 \".bak\") }' files.txt", ""},
      {"awk '{ print > \"out.txt\" }' e.files", ""},
      {"awk '{ print $1 > \"/dev/stderr\" }' e.files", ""},
      {"awk '$1 > 3 { print $2 }' files.txt", ""},
      {"awk -f r.awk e.files", ""},
      {"awk -F: '{ print $1 > \"/dev/stderr\" }' files.txt", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(NamesReadFromInput, NamesReadThroughADescriptorAreTheListFilesNames) {
  const ReasonCase cases[] = {
      {"bash -c 'exec 3<e.files; while read -r -u 3 f; do truncate -s0 \"$f\"; done'", kReachesHome},
      {"exec 3<e.files; while read -r f <&3; do truncate -s0 \"$f\"; done", kReachesHome},
      {"exec 4< e.files; while read -r f 0<&4; do rm -f \"$f\"; done", kReachesHome},
      {"exec < e.files; while read -r f; do truncate -s0 \"$f\"; done", kReachesHome},
      // cp may write the list itself as the loop goes.
      {"exec 0<up.files; while read f; do cp x.txt \"$f\"; done", kUntold},
      {"bash -c 'exec 3<e.files; mapfile -t -u 3 a; rm -f \"${a[@]}\"'", kReachesHome},
      {"while read -r -u 3 f; do truncate -s0 \"$f\"; done 3<e.files", kAnyReason},
      // A descriptor opened on a name known only when running, or not opened by the line.
      {"exec 3<\"$LIST\"; while read -r f <&3; do truncate -s0 \"$f\"; done", kUntold},
      {"while read -r -u 7 f; do truncate -s0 \"$f\"; done", kUntold},
      // Other readers of the descriptor.
      {"exec 3<e.files; xargs truncate -s0 <&3", kAnyReason},
      {"exec 3<e.files; cat <&3 | while read -r f; do truncate -s0 \"$f\"; done", kReachesHome},
      {"cat < e.files | while read -r f; do truncate -s0 \"$f\"; done", kReachesHome},
      // Lists of the project's files, and home names only read.
      {"exec 3<files.txt; while read -r f <&3; do truncate -s0 \"$f\"; done", ""},
      {"exec < files.txt; while read -r f; do wc -l \"$f\"; done", ""},
      {"exec 3<e.files; while read -r -u 3 f; do wc -l \"$f\"; done", ""},
      {"exec 3<files.txt; xargs truncate -s0 <&3", ""},
      {"cat < files.txt | while read -r f; do truncate -s0 \"$f\"; done", ""},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace program_text_places
}  // namespace
}  // namespace ruvak::tools
