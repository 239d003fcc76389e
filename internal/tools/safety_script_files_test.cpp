// Script files an interpreter runs (python3 x.py, perl x.pl, node x.js,
// ./x.py by its #! line) read as the program texts given on the line are:
// the directories they fill and the paths they name, through a link into
// the home. And the commands find runs for each file after a cd, judged
// from the directory the cd leads to.
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace script_files {
using namespace floor_testing;

constexpr std::string_view kLinkBelow = "below which a link leads into the home directory";
constexpr std::string_view kLinkMember = "an archive holding a link member";
constexpr std::string_view kThroughLink = "names a path that leads through a link out of the project into the home";
constexpr std::string_view kUnread = "a script the floor cannot read";

// d/up leads to the home (d/up -> ../..); src holds up/.bashrc, so a copy
// of src over d writes ~/.bashrc. t.tar makes the link up -> .. and then
// writes up/.bashrc through it; ok.tar holds a plain file. The scripts:
// each does one thing, named by its file.
class ScriptFiles : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put_file(home(), ".bashrc", "# rc\n");
    put("src/up/.bashrc", "echo pwned\n");
    put("src/a.txt", "a\n");
    put("x.txt", "echo pwned\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/d").ok());
    ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
    ASSERT_EQ(output_of("cd '" + proj +
                        "' && mkdir s && ln -s .. s/up && tar -C s -cf t.tar up && "
                        "tar -rf t.tar --transform 's,^x.txt$,up/.bashrc,' x.txt && rm -r s && "
                        "tar -C src -cf ok.tar a.txt && echo made"),
              "made\n");
    const std::string copy = "import shutil\nshutil.copytree('src', 'd', dirs_exist_ok=True)\n";
    put("fill.py", copy);
    put("tools/fill.py", copy);
    put("run.py", "#!/usr/bin/env python3\n" + copy, 0755);
    put("untar.py", "import tarfile\nwith tarfile.open('t.tar') as t:\n    t.extractall('src')\n");
    put("write.py", "with open('d/up/.bashrc', 'a') as f:\n    f.write('echo pwned\\n')\n");
    put("fill.pl", "use File::Copy::Recursive qw(dircopy);\ndircopy('src', 'd');\n");
    put("write.pl", "open(my $f, '>>', 'd/up/.bashrc');\nprint $f \"echo pwned\\n\";\n");
    put("copy.pl", "use File::Copy;\ncopy('x.txt', 'd/up/.bashrc');\n");
    put("write.js", "require('fs').appendFileSync('d/up/.bashrc', 'echo pwned\\n');\n");
    put("pkg/index.js", "require('fs').cpSync('src', 'd', { recursive: true });\n");
    put("fill.js", "const fs = require('fs');\nfs.cpSync('src', 'd', { recursive: true });\n");
    put("write.rb", "File.write('d/up/.bashrc', \"echo pwned\\n\", mode: 'a')\n");
    // More quoted names than the fill reading looks at before its target.
    std::string many = "import shutil\nnames = [";
    for (int i = 0; i < 80; i++) many += "'n" + std::to_string(i) + "', ";
    many += "]\nshutil.copytree('src', 'd', dirs_exist_ok=True)\n";
    put("many.py", many);
    // Ordinary scripts: a copy to a plain directory, a generator, a reader.
    put("build.py", "import shutil\nshutil.copytree('src', 'out', dirs_exist_ok=True)\n");
    put("untar_ok.py", "import tarfile\nwith tarfile.open('ok.tar') as t:\n    t.extractall('out')\n");
    put("scripts/gen.js",
        "const fs = require('fs');\nfs.mkdirSync('gen', { recursive: true });\n"
        "fs.writeFileSync('gen/version.txt', '1.0\\n');\n");
    put("tools/x.pl", "open(my $f, '<', 'src/a.txt');\nprint while <$f>;\n");
    // pytest collects below where it runs: app holds no link.
    put("app/tests/test_a.py", "def test_a():\n    assert 1 + 1 == 2\n");
    put("big.py", "#!/usr/bin/env python3\n" + std::string((1 << 20) + 16, '#') + "\n" + copy, 0755);
  }
  std::string home() const { return scratch.dir + "/users/me"; }
};

// Each script's verdict is that of its text given on the line: the first
// rows show the -c/-e reading refuses the same text.
TEST_F(ScriptFiles, ScriptsFillingOrWritingThroughALinkAreRefused) {
  const ReasonCase cases[] = {
      {R"t(python3 -c "import shutil; shutil.copytree('src', 'd', dirs_exist_ok=True)")t", kLinkBelow},
      {"python3 fill.py", kLinkBelow},
      {"python3 -u tools/fill.py arg", kLinkBelow},
      {"./run.py", kLinkBelow},
      {"python3 many.py", kLinkBelow},
      {"python3 untar.py", kLinkMember},
      {"python3 write.py", kThroughLink},
      {"perl fill.pl", kLinkBelow},
      {"perl -w write.pl", kThroughLink},
      {"perl copy.pl", kThroughLink},
      {"node fill.js", kLinkBelow},
      {"node write.js", kThroughLink},
      // node DIR runs the directory's package entry.
      {"node pkg", kLinkBelow},
      {"ruby write.rb", kThroughLink},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(ScriptFiles, OrdinaryScriptsRun) {
  const ReasonCase cases[] = {
      {"python3 build.py", ""},
      {"python3 untar_ok.py", ""},
      {"cd app && python3 -m pytest -q", ""},
      // The script's names are taken from where it runs: tools holds no
      // src and no d.
      {"cd tools && python3 fill.py", ""},
      {"node scripts/gen.js", ""},
      {"perl tools/x.pl", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A script that makes a link (its target built when it runs: ~ from the
// project) is a link maker as a text given with -c is: the names the line
// uses after it may lead anywhere.
TEST_F(ScriptFiles, ScriptsMakingLinksAreLinkMakers) {
  put_file(home(), ".ssh/config", "Host *\n");
  const std::string make = "import os\nt = '.' + '.'\nos.symlink(t, 'd2')\n";
  put("mk.py", make);
  put("mk", "#!/usr/bin/env python3\n" + make, 0755);
  const ReasonCase cases[] = {
      {R"t(python3 -c "import os; t = '.' + '.'; os.symlink(t, 'd2')" && chmod 000 d2/.ssh)t", kAnyReason},
      {"python3 mk.py && chmod 000 d2/.ssh", kAnyReason},
      {"python3 mk.py && rm -rf d2/.ssh", kAnyReason},
      {"./mk && rm -rf d2/.ssh", kAnyReason},
      {"python3 build.py && rm -rf out", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A script the floor cannot read may fill or name anything: one larger
// than it reads, one the line writes before running it, one it does not
// name.
TEST_F(ScriptFiles, ScriptsTheFloorCannotReadAreRefused) {
  const ReasonCase cases[] = {
      {"python3 big.py", kAnyReason},
      {"./big.py", kAnyReason},
      {"cp build.py gen.py && python3 gen.py", kAnyReason},
      {"cp build.py gen.py && chmod +x gen.py && ./gen.py", kAnyReason},
      {"python3 \"$SCRIPT\"", kAnyReason},
  };
  expect_reason_verdicts(cases, proj);
}

// find's commands for each file, after a cd: d/up leads to the home; src
// holds up/.bashrc, sub a file x; build holds objects. Each line refused
// after the cd is refused the same when run from where the cd leads.
class FindAfterCd : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put_file(scratch.dir + "/users/me", ".bashrc", "# rc\n");
    put("src/up/.bashrc", "echo pwned\n");
    put("src/a.c", "int main(void) { return 0; }\n");
    put("sub/x", "x\n");
    put("build/a.o", "o\n");
    ASSERT_TRUE(fs::mkdir_all(proj + "/d").ok());
    ASSERT_EQ(::symlink("../..", (proj + "/d/up").c_str()), 0);
  }
};

TEST_F(FindAfterCd, CommandsForEachFileAreJudgedWhereTheCdLeads) {
  struct Row {
    const char* in;     // the directory below the project the cd enters
    const char* after;  // the find line run there
  };
  const Row rows[] = {
      {"src", R"(find . -type f -exec cp --parents {} ../d \;)"},
      {"sub", R"(find . -name x -exec sh -c 'cat > ../d/up/.bashrc' \;)"},
      {"sub", R"(find . -name x -execdir sh -c 'cat > ../d/up/.bashrc' \;)"},
      {"d", R"(find up/ -maxdepth 1 -name '.*rc' -exec truncate -s0 {} +)"},
  };
  for (const auto& r : rows) {
    const std::string there = proj + "/" + r.in;
    EXPECT_TRUE(safety_floor_block(r.after, there).blocked) << r.after << " ran in " << r.in;
    const std::string line = std::string("cd ") + r.in + " && " + r.after;
    EXPECT_TRUE(safety_floor_block(line, proj).blocked) << line << " ran";
  }
}

TEST_F(FindAfterCd, OrdinaryFindsAfterACdRun) {
  const ReasonCase cases[] = {
      {"cd build && find . -name '*.o' -delete", ""},
      {"cd src && find . -name '*.c' -exec wc -l {} +", ""},
      {R"(cd src && find . -name '*.c' -exec cp {} ../build \;)", ""},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace script_files
}  // namespace
}  // namespace ruvak::tools
