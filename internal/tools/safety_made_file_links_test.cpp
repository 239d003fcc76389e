// The floor judges a name a later command of a line writes where an
// earlier command of the same line may make a link AT that name (an
// extraction's link member, a copy or move keeping links, cp -s, cmake -E
// create_symlink, a program text's link), the links a copy of a tree makes
// at their new names, and reads no mode, owner or copy source as a write.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/tools/archive_members.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {

using floor_testing::expect_reason_verdicts;
using floor_testing::kAnyReason;
using floor_testing::ReasonCase;

constexpr std::string_view kMayMakeAtName = "names a path through a link an earlier command of the line may make";
constexpr std::string_view kMakesAtName = "names a path through a link an earlier command of the line makes";

// The home holds .bashrc and docs/; proj holds x.txt, src/ (a.c, b.c -> a.c,
// tmp/), dist/ (libx.so -> libx.so.1), t/r -> ../.bashrc, x/y/t -> ../..
// (proj itself), archives whose link members lead out of the project (r.tar,
// r.zip: r -> ../.bashrc; deep.tar, deep.zip: r -> ../../.bashrc, for build/)
// or into it (in.tar: r -> src/a.c; lib.tar: lib/libx.so -> libx.so.1;
// run.tar: go -> run.sh; v.zip: b.h -> a.h; m.tar: a member named 755 ->
// ../.bashrc; up.tar: up -> .., the home once extracted; q/r ->
// ../up/.bashrc), and g, a
// repository whose index holds r -> ../../.bashrc (not in its work tree).
class MadeFileLinks : public floor_testing::ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("../.bashrc", "# start\n");
    put("../docs/notes.txt", "notes\n");
    put("x.txt", "x\n");
    put("src/a.c", "int a;\n");
    put("src/tmp/keep", "k\n");
    put("dist/libx.so.1", "elf\n");
    put("build/keep", "k\n");
    const std::string setup =
        "cd '" + proj + "' && ln -s a.c src/b.c && ln -s libx.so.1 dist/libx.so && mkdir t && " +
        "ln -s ../.bashrc t/r && mkdir -p x/y && ln -s ../.. x/y/t && mkdir s && " +
        "ln -s ../.bashrc s/r && tar -C s -cf r.tar r && (cd s && zip -qy ../r.zip r) && rm s/r && " +
        "ln -s ../../.bashrc s/r && tar -C s -cf deep.tar r && (cd s && zip -qy ../deep.zip r) && rm s/r && " +
        "ln -s src/a.c s/r && tar -C s -cf in.tar r && rm s/r && " +
        "mkdir s/lib && : > s/lib/libx.so.1 && ln -s libx.so.1 s/lib/libx.so && tar -C s -cf lib.tar lib && " +
        "rm -r s/lib && printf '#!/bin/sh\\n' > s/run.sh && ln -s run.sh s/go && tar -C s -cf run.tar run.sh go && " +
        "ln -s ../.bashrc s/755 && tar -C s -cf m.tar 755 && ln -s .. s/up && tar -C s -cf up.tar up && " +
        "mkdir q && ln -s ../up/.bashrc q/r && " +
        "mkdir v && echo a > v/a.h && ln -s a.h v/b.h && (cd v && zip -qy ../v.zip a.h b.h) && rm -r s v && " +
        "git init -q g && cd g && ln -s ../../.bashrc r && : > f && git add r f && " +
        "git -c user.email=a@b -c user.name=a commit -qm a && rm r";
    ASSERT_EQ(std::system((setup + " >/dev/null 2>&1").c_str()), 0);
  }
};

// A link made at a name, then that name written: the write lands where the
// link leads. Removing the link or reading it still runs, as does a write
// through a link told to lead into the project.
TEST_F(MadeFileLinks, NameWrittenWhereALinkIsMade) {
  const ReasonCase cases[] = {
      // Extracted link members, written by their own names.
      {"tar -xf r.tar && truncate -s0 r", kMayMakeAtName},
      {"tar -xf r.tar && cat x.txt > r", kMayMakeAtName},
      {"tar -xf r.tar; cat x.txt >> r", kMayMakeAtName},
      {"tar -xf r.tar && cp x.txt r", kMayMakeAtName},
      {"tar -xf r.tar && sort -o r x.txt", kMayMakeAtName},
      {"tar -xf r.tar && dd if=x.txt of=r", kMayMakeAtName},
      {"tar -xf r.tar && tee r < x.txt", kMayMakeAtName},
      {"tar -xf r.tar && truncate -s0 x.txt r", kMayMakeAtName},
      {"tar -C build -xf deep.tar && truncate -s0 build/r", kMayMakeAtName},
      {"busybox tar -xf r.tar && truncate -s0 r", kMayMakeAtName},
      {"busybox unzip -qo r.zip && cp x.txt r", kMayMakeAtName},
      {"bsdtar -xf r.tar && truncate -s0 r", kMayMakeAtName},
      {"7z x -y r.zip && truncate -s0 r", kMayMakeAtName},
      {"unzip -qo r.zip && sort -o r x.txt", kMayMakeAtName},
      {"unzip -qo deep.zip -d build && cp x.txt build/r", kMayMakeAtName},
      // An archive the floor cannot read may make a link at any name.
      {"tar -xf gone.tar && echo x > r", kMayMakeAtName},
      // Copies and moves of a link.
      {"cp -a t/r . && truncate -s0 r", kMayMakeAtName},
      {"mv t/r . && cp x.txt r", kMayMakeAtName},
      {"cp -P t/r r2 && cat x.txt > r2", kMayMakeAtName},
      // Link makers with the target told: judged where it leads.
      {"cp -s ../.bashrc r && truncate -s0 r", kMakesAtName},
      {"cp --symbolic-link ../.bashrc r && cat x.txt > r", kMakesAtName},
      {"cmake -E create_symlink ../.bashrc r && sort -o r x.txt", kMakesAtName},
      // Program texts making links.
      {"node -e \"require('fs').linkSync('../.bashrc', 'h')\" && cat x.txt > h", kMayMakeAtName},
      {"python3 -c \"import os; os.symlink('../.bashrc', 'r')\" && truncate -s0 r", kAnyReason},
      {"ruby -e \"File.link('../.bashrc', 'h')\" && cat x.txt > h", kAnyReason},
      {"perl -e 'link \"../.bashrc\", \"h\"' && cat x.txt > h", kAnyReason},
      // Ordinary lines: the link removed or read, a link into the project,
      // a write beside the archive's links.
      {"tar -xf r.tar && rm -f r", ""},
      {"tar -xf r.tar && cat r", ""},
      {"unzip -qo r.zip && rm -f r", ""},
      {"tar -xf in.tar && truncate -s0 r", ""},
      {"tar -xf lib.tar && echo done > stamp", ""},
      {"tar -xf lib.tar && cp x.txt lib/libx.so", ""},
      {"cp -s src/a.c r && truncate -s0 r", ""},
      {"cmake -E create_symlink src/a.c r && sort -o r x.txt", ""},
      {"tar -xf r.tar && mv r old-r", ""},
      {"unzip -qo v.zip -d vendor && sed -i s/a/b/ vendor/b.h", ""},
      // Program texts taking links away or reading them make none.
      {"python3 -c \"import os; os.unlink('x.txt')\" && echo x > out.txt", ""},
      {"node -e \"console.log(require('fs').readlinkSync('t/r'))\" > out.txt", ""},
      // A command known only when running may be anything, link maker or not.
      {"$CC -c x.c && $CC -o x x.o", ""},
  };
  expect_reason_verdicts(cases, proj);

  // git writing a work tree from an index holding a link.
  const ReasonCase git[] = {
      {"git checkout -q -- r && tee r < ../x.txt > /dev/null", kMayMakeAtName},
      {"git checkout -q -- r && truncate -s0 r", kMayMakeAtName},
      {"git checkout -q -- r && rm -f r", ""},
      {"git checkout -q -- r && cat r", ""},
      // Words of programs writing no file they name.
      {"git checkout -q -- . && ctags -f ../tags f", ""},
      {"git checkout -q -- . && cc -c f -o ../f.o", ""},
      {"git checkout -q -- r && git add r", ""},
  };
  expect_reason_verdicts(git, proj + "/g");
}

// A copy or move keeping links makes each link of the tree at its new
// name, leading where its value tells from there: a write elsewhere in the
// copy runs; one through a copied link leading out of the project does not.
TEST_F(MadeFileLinks, CopiedTreesMakeLinksAtTheirNewNames) {
  const ReasonCase cases[] = {
      // x/y/t -> ../.. is the project where it lies, the home once copied one level up.
      {"cp -a x/y . && chmod 000 y/t/", kMayMakeAtName},
      {"mv x/y . && rm -rf y/t/docs", kMayMakeAtName},
      {"cp -r x/y/. . && chmod 000 t/", kMayMakeAtName},
      {"rsync -a x/y/ . && chmod 000 t/", kMayMakeAtName},
      {"cp -a t/r out && cp x.txt out", kMayMakeAtName},
      {"cp -a x/y z && chmod 000 z/t/", kMayMakeAtName},
      // Ordinary lines.
      {"cp -a src out && rm -rf out/tmp", ""},
      {"cp -a src out && truncate -s0 out/b.c", ""},
      {"mkdir -p out && cp -a dist/. out/ && ls out", ""},
      {"rsync -a src/ out/ && rm -rf out/tmp", ""},
      {"mkdir -p w && cp -a x/y w/v && chmod 000 w/v/t/", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// A tree too large to walk may hold links anywhere: the names written in
// its copy are judged as any such name is (fail closed); a small one is
// walked.
TEST_F(MadeFileLinks, TreeCopiesPastTheWalkAreUntold) {
  const std::string setup = "cd '" + proj + "' && mkdir big small && (cd big && seq 1 20001 | xargs touch) && " +
                            "touch small/1 && ln -s 1 small/2";
  ASSERT_EQ(std::system((setup + " >/dev/null 2>&1").c_str()), 0);
  const ReasonCase cases[] = {
      {"cp -a big out && truncate -s0 out/1", kMayMakeAtName},
      {"cp -a small out && truncate -s0 out/1", ""},
      {"cp -a small out && truncate -s0 out/2", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// Words of a writer that name no file it writes after an extraction making
// links: chmod's mode or --reference file, a copy's sources, sort's and dd's
// inputs, truncate's reference. The files it writes are still judged.
TEST_F(MadeFileLinks, ModesOwnersAndSourcesAreNoWrites) {
  const ReasonCase cases[] = {
      {"tar -xf run.tar && chmod 755 run.sh", ""},
      {"tar -xf run.tar && chmod u+rwx,go-w run.sh", ""},
      {"tar -xf m.tar && chmod 755 x.txt", ""},
      {"tar -xf r.tar && chmod --reference=r x.txt", ""},
      {"tar -xf r.tar && chmod --reference r x.txt", ""},
      {"tar -xf lib.tar && cp lib/libx.so.1 dist.so", ""},
      {"tar -xf r.tar && cp r copy.txt", ""},
      {"tar -xf gone.tar -C build && cp build/lib/x dist.so", ""},
      {"tar -xf gone.tar -C build && install -m 644 build/x x2", ""},
      {"tar -xf r.tar && sort -o out.txt r", ""},
      {"tar -xf r.tar && dd if=r of=out.txt", ""},
      {"tar -xf r.tar && truncate -r r x.txt", ""},
      // The files written.
      {"tar -xf r.tar && chmod 644 r", kMayMakeAtName},
      {"tar -xf r.tar && chmod 600 x.txt r", kMayMakeAtName},
      {"tar -xf m.tar && chmod 600 755", kMayMakeAtName},
      {"tar -xf r.tar && cp x.txt src/a.c r", kMayMakeAtName},
      {"tar -xf r.tar && sort -or x.txt", kMayMakeAtName},
      {"tar -xf r.tar && sort --output=r x.txt", kMayMakeAtName},
      {"tar -xf gone.tar -C build && cp x.txt build/lib/x", kMayMakeAtName},
      // A link made, then made anew by a copy keeping links or a link to it.
      {"tar -xf up.tar && cp -a up w && chmod 000 w/", kMayMakeAtName},
      {"tar -xf up.tar && cp -s up/.bashrc w && truncate -s0 w", kAnyReason},
      {"tar -xf up.tar && ln -s up/.bashrc w && truncate -s0 w", kAnyReason},
      // q/r -> ../up/.bashrc, copied to w/r, leads through the up extracted.
      {"tar -xf up.tar && mkdir -p w && cp -a q/r w/r && truncate -s0 w/r", kMayMakeAtName},
  };
  expect_reason_verdicts(cases, proj);
}

// Each program whose words are split into written and read ones is a
// floor program writing through the links it is given, and has a line
// here where a word it reads runs and one it writes is refused.
TEST_F(MadeFileLinks, EveryProgramOfWrittenWordsIsClassified) {
  struct Pair {
    const char* program;
    const char* reads;
    const char* writes;
  };
  const Pair pairs[] = {
      {"chmod", "tar -xf m.tar && chmod 755 x.txt", "tar -xf r.tar && chmod 644 x.txt r"},
      {"chown", "tar -xf m.tar && chown 755 x.txt", "tar -xf r.tar && chown me r"},
      {"chgrp", "tar -xf m.tar && chgrp 755 x.txt", "tar -xf r.tar && chgrp me r"},
      {"cp", "tar -xf r.tar && cp r x2.txt", "tar -xf r.tar && cp x.txt r"},
      {"install", "tar -xf r.tar && install -m 644 r x2.txt", "tar -xf r.tar && install -m 644 x.txt r"},
      {"sort", "tar -xf r.tar && sort -o x2.txt r", "tar -xf r.tar && sort -o r x.txt"},
      {"dd", "tar -xf r.tar && dd if=r of=x2.txt", "tar -xf r.tar && dd if=x.txt of=r"},
      {"truncate", "tar -xf r.tar && truncate -r r x.txt", "tar -xf r.tar && truncate -s0 r"},
  };
  const auto floor = removing_programs();
  for (auto name : written_word_programs()) {
    EXPECT_NE(std::find(floor.begin(), floor.end(), name), floor.end()) << name << " is no floor program";
    EXPECT_NE(operand_link_use(name), OperandLink::ActsOnLink) << name;
    const Pair* pair = nullptr;
    for (const auto& p : pairs)
      if (p.program == name) pair = &p;
    ASSERT_NE(pair, nullptr) << name << " has no lines here";
    EXPECT_FALSE(safety_floor_block(pair->reads, proj).blocked) << pair->reads;
    EXPECT_TRUE(safety_floor_block(pair->writes, proj).blocked) << pair->writes;
  }
}

// The link members an archive holds, by name, with where a symbolic one
// leads: a target past a tar header's 100 bytes (GNU long link, pax
// linkpath) is read whole, as is a zip's stored one; a hard one, and a
// zip's compressed one, are told as untold.
TEST(ArchiveLinkMembers, NamesAndTargetsOfTheSystemToolsArchives) {
  auto d = fs::make_temp_dir("ruvak-archive-links-");
  ASSERT_TRUE(d.ok());
  const std::string dir = *d;
  const std::string far = "../" + std::string(150, 'a');
  const std::string make = "cd '" + dir + "' && mkdir t && ln -s .. t/up && ln -s '" + far + "' t/far && echo x > " +
                           "t/f && ln t/f t/h && tar -C t --format=gnu -cf gnu.tar f up far && " +
                           "tar -C t --format=pax -cf pax.tar up far && tar -C t -cf hard.tar f h";
  ASSERT_EQ(std::system(make.c_str()), 0);
  using Link = ArchiveMembers::Link;
  struct FileCase {
    std::string name;
    std::vector<Link> links;
  };
  std::vector<FileCase> cases = {
      {"gnu.tar", {{"up", "..", false}, {"far", far, false}}},
      {"pax.tar", {{"up", "..", false}, {"far", far, false}}},
      {"hard.tar", {{"h", "", true}}},
  };
  if (std::system(("cd '" + dir + "/t' && zip -qy ../l.zip f up far").c_str()) == 0)
    cases.push_back({"l.zip", {{"up", "..", false}, {"far", far, false}}});
  // A link entry compressed: its target is not read.
  const std::string deflated =
      "import zipfile\nz = zipfile.ZipFile('d.zip', 'w')\n"
      "i = zipfile.ZipInfo('up')\ni.external_attr = 0o120777 << 16\n"
      "i.compress_type = zipfile.ZIP_DEFLATED\nz.writestr(i, '../' * 40)\nz.close()\n";
  if (std::system(("cd '" + dir + "' && python3 -c \"" + deflated + "\" 2>/dev/null").c_str()) == 0)
    cases.push_back({"d.zip", {{"up", "", true}}});
  for (const auto& c : cases) {
    auto r = read_archive_members(dir + "/" + c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->link_names_known) << c.name;
    ASSERT_EQ(r->link_members.size(), c.links.size()) << c.name;
    for (size_t i = 0; i < c.links.size(); i++) {
      EXPECT_EQ(r->link_members[i].name, c.links[i].name) << c.name;
      EXPECT_EQ(r->link_members[i].target, c.links[i].target) << c.name;
      EXPECT_EQ(r->link_members[i].hard, c.links[i].hard) << c.name;
    }
  }
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::tools
