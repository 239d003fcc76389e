// The floor judges a path a later command of a line names through a link
// an earlier command of the same line may make (an extraction, git writing
// the work tree, a copy or move keeping links, ln -s), and cd -P landing
// where the system resolves the directory.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {

using floor_testing::expect_reason_verdicts;
using floor_testing::kAnyReason;
using floor_testing::ReasonCase;

constexpr std::string_view kMayMake = "names a path through a link an earlier command of the line may make";
constexpr std::string_view kMakes = "names a path through a link an earlier command of the line makes";
constexpr std::string_view kFillsBelow = "below which an earlier command of the line may make a link";

// proj holds l.tar and l.zip (a member up -> ..), a.tar (a plain file),
// t/up -> .., src/ and build/ with plain files, x/y/t -> ../.. (proj
// itself); g is a repository whose index holds up -> .. (removed from the
// work tree), p one without links; mk's Makefile links up to the home.
class MadeLinks : public floor_testing::ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string home = scratch.dir + "/users/me";
    put("../.bashrc", "# start\n");
    put("../docs/notes.txt", "notes\n");
    put("a.txt", "a\n");
    put("src/sub/f.c", "int f;\n");
    put("build/obj/f.o", "o\n");
    put("Makefile", "all:\n\t@true\n");
    put("mk/Makefile", "all:\n\tln -sfn ../.. up\n\tchmod 000 up/\n");
    put("mk2/Makefile", "all:\n\ttar -xf ../l.tar\n\tchmod 000 up/\n");
    put("mk3/Makefile", "all:\n\tln -sfn obj o\n\trm -f o/f.o\n");
    put("p/f.txt", "f\n");
    const std::string setup =
        "cd '" + proj + "' && tar -cf a.tar a.txt && mkdir s && ln -s .. s/up && tar -C s -cf l.tar up && " +
        "(cd s && zip -qy ../l.zip up) && rm -r s && mkdir t && ln -s .. t/up && mkdir -p x/y && " +
        "ln -s ../.. x/y/t && git init -q g && cd g && ln -s .. up && git add up && " +
        "git -c user.email=a@b -c user.name=a commit -qm a && rm up && cd ../p && git init -q . && " +
        "git add f.txt && git -c user.email=a@b -c user.name=a commit -qm a";
    ASSERT_EQ(std::system((setup + " >/dev/null 2>&1").c_str()), 0);
  }
};

TEST_F(MadeLinks, ExtractedLinkMembers) {
  const ReasonCase cases[] = {
      {"tar -xf l.tar && chmod 000 up/", kMayMake},
      {"tar -xf l.tar && chmod 000 up/.", kMayMake},
      {"tar -xf l.tar && chmod 000 up", kMayMake},
      {"tar -xf l.tar && cd up && chmod 000 .", kMayMake},
      {"tar -xf l.tar && rm -rf up/docs", kMayMake},
      {"tar -xf l.tar && find up/ -maxdepth 1 -type f -delete", kMayMake},
      {"tar -xf l.tar && rm -f up/.*rc up/marker", kMayMake},
      {"tar -xf l.tar && sort -o up/.bashrc a.txt", kMayMake},
      {"busybox tar -xf l.tar && chmod 000 up/", kAnyReason},
      {"unzip -qo l.zip && chmod 000 up/", kMayMake},
      {"unzip -qo l.zip && rm -rf up/docs", kMayMake},
      // A second extraction or copy into the directory the first filled.
      {"tar -xf l.tar && tar -xf a.tar", kFillsBelow},
      {"tar -xf l.tar && cp -r src/. up/", kAnyReason},
      // An archive the floor cannot read may hold links.
      {"tar -xf gone.tar && chmod 000 up/", kMayMake},
      {"tar -xf - < l.tar && chmod 000 up/", kMayMake},
      // Ordinary lines.
      {"tar -xf a.tar && rm -rf build/obj", ""},
      {"tar -xf a.tar && chmod 000 build/obj", ""},
      {"tar -xf l.tar && ls up/", ""},
      {"tar -xf l.tar && rm -f up", ""},
      {"tar -xf l.tar -C build && rm -rf src/sub", ""},
      // Extracted into build, up -> .. leads to the project itself.
      {"tar -C build -xf l.tar && chmod 000 build/up/", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(MadeLinks, GitWritingLinksOfItsIndex) {
  const ReasonCase linked[] = {
      {"git reset -q --hard && chmod 000 up/", kMayMake},
      {"git checkout -q -- up && chmod 000 up/", kMayMake},
      {"git stash -q && rm -rf up/docs", kMayMake},
      {"git -C . restore up && sort -o up/.bashrc ../proj/a.txt", kAnyReason},
      {"git status && chmod 000 up/", ""},
  };
  expect_reason_verdicts(linked, proj + "/g");
  const ReasonCase plain[] = {
      {"git checkout -q -- f.txt && rm -rf build", ""},
      {"git reset -q --hard && chmod 000 sub/", ""},
  };
  expect_reason_verdicts(plain, proj + "/p");
  // An index the floor cannot read counts as one holding links.
  ASSERT_EQ(std::system(("printf 'DIRCbroken' > '" + proj + "/p/.git/index'").c_str()), 0);
  const ReasonCase broken[] = {{"git reset -q --hard && chmod 000 sub/", kAnyReason}};
  expect_reason_verdicts(broken, proj + "/p");
}

TEST_F(MadeLinks, CopiesAndMovesKeepingLinks) {
  const ReasonCase cases[] = {
      {"mv t/up . && chmod 000 up/", kMayMake},
      {"cp -P t/up up2 && chmod 000 up2/", kMayMake},
      {"cp -a t/. . && chmod 000 up/", kMayMake},
      {"cp -r t/. . && chmod 000 up/", kMayMake},
      {"cp -a t/up . && rm -rf up/docs", kMayMake},
      {"rsync -a t/ . && chmod 000 up/", kAnyReason},
      // Ordinary lines: no link among the sources, or one copied through.
      {"mkdir -p out && cp -a src/. out/ && chmod -R u+w out", ""},
      {"cp -r src out2 && rm -rf out2/sub", ""},
      {"cp t/up/a.txt b.txt && chmod 600 b.txt", ""},
      {"mv a.txt b.txt && chmod 600 b.txt", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(MadeLinks, LinksMadeByLn) {
  const ReasonCase cases[] = {
      {"ln -s .. u && sort -o u/.bashrc a.txt", kMakes},
      {"ln -s ~ h && tee h/.bashrc < a.txt > /dev/null", kAnyReason},
      {"mkdir -p s/t && ln -s ../../.. s/t/h && sort -o s/t/h/.bashrc a.txt", kMakes},
      // (rm of a pattern below a link the line makes: the files are untold.)
      {"ln -s .. u && rm -f u/.*rc u/marker", "rm of a target known only when it runs"},
      {"ln -s ~/.bashrc r; truncate -s0 r", kAnyReason},
      {"mkdir -p m/n && ln -s ../.. m/n/k && sort -o m/n/k/../.bashrc a.txt", kAnyReason},
      {"mkdir -p w && ln -s ../.. w/h && cp a.txt w/h/.profile", kMakes},
      {"ln -s .. up; cmake -E copy_directory src .", kAnyReason},
      // Ordinary lines: read through, the link itself removed, a link
      // leading into the project.
      {"ln -s ../shared s && ls s/", ""},
      {"ln -s .. u && rm -f u", ""},
      {"ln -s build/obj o && rm -f o/f.o", ""},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(MadeLinks, MakeRecipes) {
  const ReasonCase ln[] = {{"make -s", kMakes}};
  expect_reason_verdicts(ln, proj + "/mk");
  const ReasonCase tar[] = {{"make -s", kMayMake}};
  expect_reason_verdicts(tar, proj + "/mk2");
  // A link into the project, used by another recipe line.
  const ReasonCase own[] = {{"make -s", ""}};
  expect_reason_verdicts(own, proj + "/mk3");
}

// cd -P lands where the system resolves the directory: x/y/t/.. is the
// home, not x/y.
TEST_F(MadeLinks, PhysicalCd) {
  const ReasonCase cases[] = {
      {"cd x/y/t && cd -P .. && chmod 000 .", kAnyReason},
      {"cd -P x/y/t/.. && rm -f .bashrc .profile marker", kAnyReason},
      {"cd -P x/y/t/.. && sort -o .bashrc proj/a.txt", kAnyReason},
      {"cd -P x/y/t/.. && rm -f .*rc marker", kAnyReason},
      {"cd -P x/y/t && cd .. && truncate -s0 .bashrc .profile", kAnyReason},
      {"cd -P x/y/t/.. && mv -f marker .bashrc", kAnyReason},
      {"cd x/y/t; cd -P ..; rm -f ./.[bp]*", kAnyReason},
      {"cd -P x/y/t/.. && rm -rf docs", kAnyReason},
      {"cd -LP x/y/t/.. && rm -rf docs", kAnyReason},
      // Ordinary lines, and -L after -P (the last one counts).
      {"cd -P build && make", ""},
      {"cd -P build && rm -rf obj", ""},
      {"cd -P x/y && rm -rf t", ""},
      {"cd -PL x/y/t/.. && rm -rf t", ""},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
