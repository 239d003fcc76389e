// Programs that fill a directory with names their words do not tell
// (extractors, copies of trees, find running a writer, a loop over a
// pattern): refused where a link below that directory leads into the
// home, a file there is hard-linked elsewhere, or the archive makes links
// of its own that its extractor then writes through.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kLinkBelow = "below which a link leads into the home directory";
constexpr std::string_view kHardLinked = "which holds a file hard-linked elsewhere";
constexpr std::string_view kLinkedMatch = "matches, among them a file hard-linked elsewhere";

// proj/L: d/up leads to the home; src holds up/.bashrc. proj/H: hb and
// build/hb are hard links of ~/.bashrc. proj/C: no link at all, but
// hard links inside .git; its l.tar makes the link up -> .. and writes
// up/.bashrc, e.tar holds ../x.txt; gz.tar.gz, ok.tar.gz and ok.tgz are
// gzip-compressed plain ones, l.tgz and l.tar.gz hold links, x.tar.xz
// starts as xz does.
class FillLinks : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    const std::string home = scratch.dir + "/users/me";
    put_file(home, ".bashrc", "# rc\n");
    for (const char* area : {"L", "H", "C"}) {
      put(std::string(area) + "/x.txt", "echo pwned\n");
      put(std::string(area) + "/src/up/.bashrc", "echo pwned\n");
      put(std::string(area) + "/src/a.c", "int main(void) { return 0; }\n");
      put(std::string(area) + "/build/a.o", "o\n");
      put(std::string(area) + "/a.txt", "a\n");
    }
    put("C/.git/objects/aa", "blob\n");
    put("C/x.tar.xz", "\3757zXZ" + std::string(500, 'x'));
    ASSERT_TRUE(fs::mkdir_all(proj + "/L/d").ok());
    ASSERT_EQ(::symlink("../../..", (proj + "/L/d/up").c_str()), 0);
    ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/H/hb").c_str()), 0);
    ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/H/build/hb").c_str()), 0);
    ASSERT_EQ(::link((proj + "/C/.git/objects/aa").c_str(), (proj + "/C/.git/objects/bb").c_str()), 0);
    const std::string make =
        "cd '" + proj + "/C' && tar -cf a.tar a.txt && cp a.tar a.zip && mkdir s && ln -s .. s/up && " +
        "tar -C s -cf l.tar up && tar -rf l.tar --transform 's,^x.txt$,up/.bashrc,' x.txt && " +
        "tar -C s -czf l.tar.gz up && gzip -c l.tar > l.tgz && rm -r s && " +
        "tar -P -cf e.tar --transform 's,^x.txt$,../x.txt,' x.txt 2>/dev/null && tar -czf gz.tar.gz a.txt && " +
        "tar -czf ok.tar.gz a.txt x.txt && gzip -c a.tar > ok.tgz && " +
        "for a in L H; do cp a.tar a.zip ../$a/; tar -C ../$a/src -cf ../$a/t.tar up; cp a.zip ../$a/t.zip; done";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  std::string at(const char* area) const { return proj + "/" + area; }
};

// Each form of kDirectoryFillers that fills a directory below which a
// link leads into the home, and the ordinary ones beside it.
TEST_F(FillLinks, FillersBelowALinkIntoTheHomeAreRefused) {
  const ReasonCase cases[] = {
      {"python3 -m zipfile -e t.zip d", kLinkBelow},
      {"python3 -m zipfile -e t.zip .", kLinkBelow},
      {"python -mzipfile -e t.zip d", kLinkBelow},
      {"python3.11 -m tarfile -e t.tar d", kLinkBelow},
      {"python3 -m tarfile --extract t.tar", kLinkBelow},
      {"cd d && cmake -E tar xf ../t.tar", kLinkBelow},
      {"cmake -E tar xf t.tar", kLinkBelow},
      {"cmake -E copy_directory src d", kLinkBelow},
      {"cmake -E copy_directory_if_different src d", kLinkBelow},
      {"cp -r src/. d/", kLinkBelow},
      {"cp -a src/. d", kLinkBelow},
      {"cp -rT src d", kLinkBelow},
      {"cp --recursive --no-target-directory src d", kLinkBelow},
      {"find . -maxdepth 1 -exec find {} -type f -exec truncate -s0 {} + \\;", kAnyReason},
      {"cp -r src/. d/up/", "leads into the home directory"},
      {"rsync -a src/ d/", kLinkBelow},
      {"find d -type f -exec truncate -s0 {} +", kLinkBelow},
      {"for f in d/*; do cp x.txt \"$f\"; done", kAnyReason},
      // What fills a directory with no link below it runs.
      {"python3 -m zipfile -e t.zip src", ""},
      {"python3 -m tarfile -e a.tar build", ""},
      {"cp -r src build", ""},
      // A tree copied under its own name into d lands in d/src, no link.
      {"cp --recursive -t d src", ""},
      {"cp -a src d", ""},
      {"cmake -E copy_directory src build", ""},
      {"find src -name '*.o' -exec rm -f {} +", ""},
      {"find . -name '*.o' -exec rm -f {} +", ""},
      {"find . -name '*.c' -exec grep -l main {} +", ""},
      {"for f in *.txt; do wc -l \"$f\"; done", ""},
      {"find . -name '*.log' -delete", ""},
      {"cp x.txt a.txt", ""},
  };
  expect_reason_verdicts(cases, at("L"));
}

// A file with other hard links below what is filled may be a home file
// under another name: a filler that rewrites it in place rewrites that.
TEST_F(FillLinks, FillersOverAHardLinkedFileAreRefused) {
  const ReasonCase cases[] = {
      {"tar --overwrite -xf t.tar", kHardLinked},
      {"tar -xf a.tar -C build", "fills build, which holds a file hard-linked elsewhere (build/hb)"},
      {"python3 -m zipfile -e t.zip .", kHardLinked},
      {"cp -r src/. build/", "fills build, which holds a file hard-linked elsewhere (build/hb)"},
      {"unzip -qo a.zip -d build", kHardLinked},
      {"find build -type f -exec truncate -s0 {} +", kHardLinked},
      {"find -L build -name '*.o' -exec rm -f {} +", kHardLinked},
      {"find build -exec sh -c 'echo > \"$1\"' _ {} \\;", kAnyReason},
      {"for f in build/*; do : > \"$f\"; done",
       "a for loop writing what build/* matches, among them a file hard-linked elsewhere (build/hb)"},
      {"for f in build/*; do sed -i s/a/b/ \"$f\"; done", kLinkedMatch},
      {"sed -i s/a/b/ build/*", "sed writing what build/* matches, among them a file hard-linked elsewhere (build/hb)"},
      {"for f in *; do cp x.txt \"$f\"; done", kLinkedMatch},
      {"cat x.txt | tee build/?b", kAnyReason},
      // Removing a name, or only reading it, leaves the other name alone.
      {"find build -name '*.o' -exec rm -f {} +", ""},
      {"find build -type f -exec wc -c {} +", ""},
      {"find build -type f -exec chmod 644 {} +", ""},
      {"for f in build/*; do wc -l \"$f\"; done", ""},
      {"for f in build/*; do rm -f \"$f\"; done", ""},
      {"wc -l build/* && rm -f build/*.o", ""},
      {"sed -i s/a/b/ src/*.c build/*.o", ""},
      {"for f in build/*.o; do cp x.txt \"$f\"; done", ""},
      {"chmod 644 build/*", ""},
      {"find . -name '*.log' -delete", ""},
      {"tar -xf a.tar -C src", ""},
  };
  expect_reason_verdicts(cases, at("H"));
}

// python's tarfile and cmake -E tar write through the links the archive
// makes: its members are read, and one that cannot be read is refused.
TEST_F(FillLinks, ArchivesMakingTheirOwnLinksAreRefused) {
  const ReasonCase cases[] = {
      {"python3 -m tarfile -e l.tar .", "an archive holding a link member"},
      {"python3 -m tarfile -e l.tar out", "an archive holding a link member"},
      {"cmake -E tar xf l.tar", "an archive holding a link member"},
      {"cmake -E tar xvf e.tar", "a member named outside the directory it fills"},
      {"python3 -m tarfile -e gz.tar.gz out", ""},
      {"cmake -E tar xf src", "an archive the floor cannot read"},
      {"cmake -E tar xf missing.tar", ""},
      {"cp l.tar a.tar && cmake -E tar xf a.tar", "an archive the line may write before"},
      {"cmake -E tar xf \"$ARCHIVE\"", kAnyReason},
      // GNU tar keeps itself from writing through a link it made, and
      // python's zipfile writes a link member as a plain file.
      {"tar -xf l.tar", ""},
      {"python3 -m zipfile -e l.tar out", ""},
      {"python3 -m tarfile -e a.tar out", ""},
      {"cmake -E tar xf a.tar", ""},
      {"cmake -E tar cf n.tar a.txt", ""},
      {"python3 -m tarfile -l l.tar", ""},
      {"tar -xf a.tar", ""},
      {"unzip -qo a.zip -d build", ""},
      {"cp -r src build", ""},
      {"find . -name '*.o' -exec rm -f {} +", ""},
      // A gzip-compressed tar is read as it inflates; xz and the others
      // are not read.
      {"cmake -E tar xzf ok.tar.gz", ""},
      {"python3 -m tarfile -e ok.tgz out", ""},
      {"cmake -E tar xf ok.tgz", ""},
      {"python3 -m tarfile --extract ok.tar.gz", ""},
      {"cmake -E tar xzf l.tar.gz", "an archive holding a link member"},
      {"python3 -m tarfile -e l.tgz out", "an archive holding a link member"},
      {"cmake -E tar xvzf l.tgz", "an archive holding a link member"},
      {"python3 -m tarfile -e l.tar.gz .", "an archive holding a link member"},
      {"cmake -E tar xJf x.tar.xz", "an archive the floor cannot read"},
      {"python3 -m tarfile -e x.tar.xz out", "an archive the floor cannot read"},
  };
  expect_reason_verdicts(cases, at("C"));
}

// Every program the floor knows elsewhere as an extractor or a copier of
// trees has its row in the one table of what fills a directory: one added
// to those tables alone would fill a directory unwatched here.
TEST(SafetyFloorFills, EveryTreeWriterHasAFillingRow) {
  const auto forms = directory_filling_forms();
  const auto writers = tree_writing_programs();
  for (const char* known : {"tar", "unzip", "7z", "cpio", "jar", "ar", "rsync", "cmake", "python", "cp", "find"})
    EXPECT_NE(std::find(writers.begin(), writers.end(), std::string_view(known)), writers.end()) << known;
  for (std::string_view w : writers)
    EXPECT_TRUE(std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.program == w; }))
        << w << " fills a directory but has no row";
}

}  // namespace
}  // namespace ruvak::tools
