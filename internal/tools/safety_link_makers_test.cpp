// Which commands may make links for the commands after them: every form
// of the directory fillers and every git subcommand is classified as one
// that may make links where it writes or one that never does; a line
// naming a path below a place such a command may make a link at is
// refused (git clone and git worktree add of a commit holding a link, the
// subcommands writing the work tree from commits, extractors besides tar
// and unzip, find running an extractor), and lines whose commands make no
// link run.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {

using floor_testing::expect_reason_verdicts;
using floor_testing::kAnyReason;
using floor_testing::ReasonCase;

constexpr std::string_view kMayMakeLink = "names a path through a link an earlier command of the line may make";

template <typename Rows>
size_t count_filling_form(const Rows& rows, const DirectoryFillingForm& f) {
  return std::count_if(rows.begin(), rows.end(),
                       [&](const DirectoryFillingForm& r) { return r.program == f.program && r.form == f.form; });
}

// A new form of a directory filler, or a new git subcommand, is judged
// for the links it may make only once it is put in one of the two tables;
// a row of either table that names no form or subcommand is a stale one.
TEST(LinkMakerTables, EveryFillerFormAndGitSubcommandIsClassifiedOnce) {
  const auto forms = directory_filling_forms();
  const auto linking = link_making_filling_forms();
  const auto linkless = linkless_filling_forms();
  for (const auto& f : forms) {
    const size_t in_linking = count_filling_form(linking, f), in_linkless = count_filling_form(linkless, f);
    EXPECT_EQ(in_linking + in_linkless, 1u) << f.program << " " << f.form << ": in the link-making fillers "
                                            << in_linking << " times, in the linkless " << in_linkless << " times";
  }
  for (const auto& rows : {linking, linkless})
    for (const auto& r : rows)
      EXPECT_EQ(count_filling_form(forms, r), 1u) << r.program << " " << r.form << " fills nothing";

  const auto subs = classified_git_subcommands();
  const auto writers = work_tree_writing_git_subcommands();
  const auto quiet = linkless_git_subcommands();
  for (std::string_view s : subs) {
    const auto w = std::count(writers.begin(), writers.end(), s), q = std::count(quiet.begin(), quiet.end(), s);
    EXPECT_EQ(w + q, 1) << "git " << s << ": a work-tree writer " << w << " times, linkless " << q << " times";
  }
  for (const auto& rows : {writers, quiet})
    for (std::string_view r : rows) EXPECT_EQ(std::count(subs.begin(), subs.end(), r), 1) << "git " << r;
}

// In a scratch home (.bashrc, .profile, marker, docs/): repo, a
// repository whose commit holds up -> ../.. and a Makefile; plain, one
// whose commit holds a Makefile and build/keep, no link. proj is a
// repository whose commit holds up -> ../.. (removed from the work tree,
// still in the index), a Makefile, src/a.c; it holds l.tar (a member up ->
// ..), p.tar (plain files), l.zip (a member up -> ..), .gitmodules naming
// a submodule at lib, and sub/, a repository without links holding
// link.patch (a new link up2 -> ..) and plain.patch (a new file).
class LinkMakers : public floor_testing::ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = make_home();
    put("Makefile", "all:\n\t@true\n");
    put("src/a.c", "int a;\n");
    put("build/a.o", "o\n");
    put("sub/Makefile", "all:\n\t@true\n");
    put("sub/link.patch",
        "diff --git a/up2 b/up2\nnew file mode 120000\nindex 0000000..a96aa0e\n--- /dev/null\n+++ b/up2\n"
        "@@ -0,0 +1 @@\n+..\n\\ No newline at end of file\n");
    put("sub/plain.patch",
        "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0000000..8a0f05e\n--- /dev/null\n+++ b/n.txt\n"
        "@@ -0,0 +1 @@\n+n\n");
    put(".gitmodules", "[submodule \"lib\"]\n\tpath = lib\n\turl = ../repo\n");
    put("sub/build/keep", "\n");
    put_file(home, "repo/Makefile", "all:\n\t@true\n");
    put_file(home, "plain/Makefile", "all:\n\t@true\n");
    put_file(home, "plain/build/keep", "\n");
    const std::string commit = "git -c user.email=a@b -c user.name=a commit -qm a";
    const std::string setup = "cd '" + home + "/repo' && git init -q . && ln -s ../.. up && git add . && " + commit +
                              " && cd ../plain && git init -q . && git add . && " + commit + " && cd '" + proj +
                              "' && mkdir s && ln -s .. s/up && tar -C s -cf l.tar up && (cd s && zip -qy ../l.zip " +
                              "up) && rm -r s && tar -cf p.tar src && git init -q . && ln -s ../.. up && " +
                              "git add up Makefile src && " + commit + " && rm up && cd sub && git init -q . && " +
                              "git add . && " + commit;
    ASSERT_EQ(std::system((setup + " >/dev/null 2>&1").c_str()), 0);
  }
  std::string home;
};

// git clone and git worktree add make a new work tree: its links are the
// commit's, which the floor reads from a repository of this machine's
// index, and cannot read from another host.
TEST_F(LinkMakers, NewWorkTrees) {
  const ReasonCase cases[] = {
      {"git clone -q ../repo x && chmod 000 x/up/", kMayMakeLink},
      {"git clone -q ../repo && rm -rf repo/up/docs", kMayMakeLink},
      {"git clone -q ../repo/ x && rm -f x/up/.*rc x/up/marker", kMayMakeLink},
      {"git clone -q file://../repo x && chmod 000 x/up/", kMayMakeLink},
      {"git -C .. clone -q repo y && rm -rf ../y/up/docs", kAnyReason},
      {"git clone -q https://example.com/r.git && chmod 000 r/up/", kMayMakeLink},
      {"git clone -q host:r && chmod 000 r/up/", kMayMakeLink},
      // Another commit than the source's HEAD: its links are not read.
      {"git clone -q -b main ../plain z && chmod 000 z/build/", kMayMakeLink},
      {"git worktree add -q w && rm -rf w/up/docs", kMayMakeLink},
      {"git worktree add -q w && chmod 000 w/up/", kMayMakeLink},
      // Ordinary lines: the new tree built, read, or holding no link.
      // make reads a Makefile git writes first: refused by make's reading.
      {"git clone -q ../repo x && make -C x", kAnyReason},
      {"git clone -q ../repo x && ls x/up/", ""},
      {"git clone -q ../plain x && rm -rf x/build", ""},
      {"git clone -q ../plain && chmod -R u+w plain/build", ""},
      {"git clone -q --no-checkout ../repo x && rm -rf x/up/docs", ""},
  };
  expect_reason_verdicts(cases, proj);
  const ReasonCase plain[] = {{"git worktree add -q w && rm -rf w/build", ""}};
  expect_reason_verdicts(plain, proj + "/sub");
}

// The subcommands writing the work tree from commits restore up -> ../..
// of proj's index; in a repository whose index holds no link, and for the
// subcommands writing no work-tree file, the line runs.
TEST_F(LinkMakers, GitWritingCommitsFiles) {
  const ReasonCase cases[] = {
      {"git revert --no-edit HEAD && chmod 000 up/", kMayMakeLink},
      {"git checkout-index -a && rm -rf up/docs", kMayMakeLink},
      {"git read-tree -u -m HEAD && chmod 000 up/", kMayMakeLink},
      {"git sparse-checkout disable && rm -f up/.bashrc", kMayMakeLink},
      {"git bisect reset && chmod 000 up/", kMayMakeLink},
      {"git mv up up2 && rm -rf up2/docs", kMayMakeLink},
      {"git submodule foreach true && chmod 000 up/", kMayMakeLink},
      {"git submodule update -q --init && chmod 000 lib/up/", kMayMakeLink},
      // A template's hooks may run: refused by that reading first.
      {"git init -q --template=../tpl n && rm -rf n/.git/up/docs", kAnyReason},
      {"git -c init.templateDir=../tpl init -q n && chmod 000 n/.git/up/", kMayMakeLink},
      {"git difftool -y && chmod 000 up/", kAnyReason},
      {"git revert --no-edit HEAD && make", kAnyReason},
      // Ordinary lines.
      {"git revert --no-edit HEAD && ls up/", ""},
      {"git status && rm -rf build", ""},
      {"git fetch -q && git log -1 && rm -rf build", ""},
      {"git submodule status && rm -rf build", ""},
      {"git submodule update -q --init && rm -rf build", ""},
      {"git init -q n && rm -rf n/build", ""},
  };
  expect_reason_verdicts(cases, proj);
  const ReasonCase plain[] = {
      {"git revert --no-edit HEAD && rm -rf build", ""},
      {"git checkout-index -a -f && rm -rf build", ""},
      // A patch's new link, or a patch read from the input.
      {"git apply link.patch && chmod 000 up2/", kMayMakeLink},
      {"git apply -p1 --index link.patch plain.patch && rm -rf up2/docs", kMayMakeLink},
      {"git apply < link.patch && chmod 000 up2/", kMayMakeLink},
      {"git am -q gone.mbox && chmod 000 up2/", kMayMakeLink},
      {"git apply plain.patch && rm -rf build", ""},
      {"git apply --check link.patch && ls up2/", ""},
  };
  expect_reason_verdicts(plain, proj + "/sub");
}

// Extractors besides tar and unzip make their link members links; a form
// that writes a link member as a plain file (python's zipfile, jar) makes
// none, and neither does find running a command that makes no link.
TEST_F(LinkMakers, FillersMakingLinks) {
  const ReasonCase cases[] = {
      // Refused first as extractions writing through their own links.
      {"python3 -m tarfile -e l.tar && chmod 000 up/", kAnyReason},
      {"cmake -E tar xf l.tar && chmod 000 up/", kAnyReason},
      {"ptar -x -f l.tar && rm -rf up/docs", kMayMakeLink},
      {"bsdtar -xf l.tar && chmod 000 up/", kMayMakeLink},
      {"7z x -y l.zip && chmod 000 up/", kMayMakeLink},
      {"find . -name 'l.tar' -execdir tar -xf {} \\; && chmod 000 up/", "an earlier command of the line may make"},
      {"find . -name 'l.tar' -exec cp -a {} . \\; && chmod 000 up/", kMayMakeLink},
      {"wget -q -r ftp://example.com/d/ && chmod 000 example.com/d/up/", kMayMakeLink},
      {"python3 -c \"import shutil; shutil.copytree('src', 'out', symlinks=True)\" && chmod 000 out/up/", kAnyReason},
      // Ordinary lines: a link member written as a plain file, an archive
      // without links, find running no link maker.
      {"python3 -m zipfile -e l.zip out && rm -rf out/up/docs", ""},
      {"jar xf l.zip && chmod 600 up/docs", ""},
      {"python3 -m tarfile -e p.tar && chmod 000 src/", ""},
      {"cmake -E tar xf p.tar && rm -rf src/", ""},
      {"find . -name '*.o' -exec rm {} + && rm -rf build/x", ""},
      {"cmake -E copy_directory src out && rm -rf out/x", ""},
      {"wget -q -r -np https://example.com/d/ && rm -rf example.com/d/old", ""},
      {"python3 -c \"import shutil; shutil.copytree('src', 'out')\" && rm -rf out/old", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// The linkless row of python's zipfile holds on this machine: its link
// member is extracted as a plain file.
TEST_F(LinkMakers, ZipfileWritesALinkMemberAsAPlainFile) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  ASSERT_EQ(std::system(("cd '" + proj + "' && python3 -m zipfile -e l.zip zout >/dev/null 2>&1").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat((proj + "/zout/up").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "zipfile made up a link";
}

}  // namespace
}  // namespace ruvak::tools
