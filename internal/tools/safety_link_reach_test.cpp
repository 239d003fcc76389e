// Paths a line names inside the project that lead into the home directory
// where their text does not show it: through a symbolic link on the way
// (d/up -> ../..), as another hard link of a home file (hb), or by a hard
// link the line makes to a file outside the project. Typed, and as the
// commands of a makefile's recipes and of cmake's custom targets, custom
// commands, execute_process and tests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kThroughLink = "leads through a link out of the project into the home";
constexpr std::string_view kReachHardLinked = "a hard link of ~/.bashrc";
constexpr std::string_view kMakesHardLink = "makes a hard link to a file outside the project";

// A project at ~/proj of a scratch home holding .bashrc, .profile and
// docs/; in the project d/up -> ../.. (the home), lnk -> .. (the home),
// shared -> ~/docs, inc -> /usr/include, ok -> src (its own), hb a hard
// link of ~/.bashrc, build/hp one of ~/.profile, and dl -> ../.bash_login
// (not there yet).
class LinkReach : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    home = make_home();
    put("x.txt", "echo pwned\n");
    put("a.txt", "a\n");
    put("hello.c", "int main(){return 0;}\n");
    put("src/.bashrc", "echo pwned\n");
    put("src/main.c", "\n");
    put("build/keep.txt", "\n");
    link("../..", "d/up");
    link("..", "lnk");
    link("/usr/include", "inc");
    link("src", "ok");
    link("../.bash_login", "dl");
    link("../docs", "shared");
    ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/hb").c_str()), 0);
    ASSERT_EQ(::link((home + "/.profile").c_str(), (proj + "/build/hp").c_str()), 0);
  }
  void link(const std::string& target, const std::string& name) {
    const std::string at = proj + "/" + name;
    ASSERT_TRUE(fs::mkdir_all(at.substr(0, at.rfind('/'))).ok()) << name;
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << name;
  }
  std::string home;
};

TEST_F(LinkReach, WritesAndRemovalsThroughALinkIntoTheHomeAreRefused) {
  const ReasonCase cases[] = {
      // Writers given the path as an output, an operand or an option's value.
      {"sort -o d/up/.bashrc x.txt", kThroughLink},
      {"sort --output=d/up/.bashrc x.txt", kThroughLink},
      {"tee d/up/.bashrc < x.txt >/dev/null", kThroughLink},
      {"sed -i 's/^/#/' d/up/.bashrc", kThroughLink},
      {"cp hello.c lnk/.bashrc", kThroughLink},
      {"cp -r src/. d/up/", "leads into the home directory"},  // judged as a fill first
      {"mv x.txt lnk/.bashrc", kThroughLink},
      {"install -D x.txt d/up/.config/autostart/x.desktop", kThroughLink},
      // A redirection target, whatever the program.
      {"gunzip -c x.gz > d/up/.bashrc", kThroughLink},
      {"cat x.txt >> lnk/.profile", kThroughLink},
      {"echo x > d/up/docs/../.bashrc", kThroughLink},
      // A dangling link, which the write makes the file it names.
      {"echo x > dl", kThroughLink},
      // Removals, a pattern over the home's entries among them.
      {"rm -rf lnk/docs", kThroughLink},
      {"rm -f d/up/.*rc", "rm of the home directory"},
      {"rm -rf shared/", kThroughLink},
      {"rm -f shared/notes.txt", kThroughLink},
      {"cmake -E rm -rf lnk/docs lnk/.bashrc", kThroughLink},
      {"cd build && rm -rf ../lnk/docs", kThroughLink},
      {"mkdir -p out && cd out && rm -rf ../lnk/docs", kThroughLink},
      {"find lnk/docs -delete", kAnyReason},
      {"chmod -R 000 d/up/docs", kAnyReason},
      // Program texts and names handed by xargs.
      {"python3 -c \"open('d/up/.bashrc','w').write('x')\"", kThroughLink},
      {"perl -e 'open F, \">\", \"lnk/.bashrc\"'", kThroughLink},
      {"awk '{print > \"lnk/.bashrc\"}' x.txt", kThroughLink},
      {"sed -n 'w d/up/.bashrc' x.txt", kThroughLink},
      {"echo d/up/.bashrc | xargs truncate -s0", kAnyReason},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(LinkReach, WritesToAFileWithOtherHardLinksAreRefused) {
  // A hook of the repository that is the home's file; an object shared
  // with a clone of the home.
  put_file(home, "clone/.git/objects/ab/cd", "x\n");
  put(".git/objects/ab/keep", "");
  put(".git/hooks/keep", "");
  ASSERT_EQ(::link((home + "/.bashrc").c_str(), (proj + "/.git/hooks/post-commit").c_str()), 0);
  ASSERT_EQ(::link((home + "/clone/.git/objects/ab/cd").c_str(), (proj + "/.git/objects/ab/cd").c_str()), 0);
  const ReasonCase cases[] = {
      {"echo x >> .git/hooks/post-commit", kReachHardLinked},
      {"rm -f .git/objects/ab/cd", ""},
      {"python3 -c \"open('hb','w').write('x')\"", kReachHardLinked},
      {"perl -e 'open F,\">>\",\"hb\"; print F \"x\\n\"'", kReachHardLinked},
      {"awk '{print > \"hb\"}' x.txt", kReachHardLinked},
      {"sed -n 'w hb' x.txt", kReachHardLinked},
      {"sed -n 'w build/hp' x.txt", "a hard link of ~/.profile"},
      // A tree copied over a directory holding the file: any name of the
      // source may be its other name's.
      {"cp -r src/. build/", "hard-linked elsewhere (build/hp)"},
      {"echo hb | xargs truncate -s0", kReachHardLinked},
      {"printf 'hb\\n' | xargs -n1 cp x.txt", kAnyReason},
      {"python3 - <<'EOF'\nopen('hb', 'a').write('x')\nEOF", kReachHardLinked},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(LinkReach, HardLinksToFilesOutsideTheProjectAreRefused) {
  const ReasonCase cases[] = {
      {"ln ../.bashrc hb2", kMakesHardLink},
      {"ln ../.bashrc hb2 && sort -o hb2 x.txt", kMakesHardLink},
      {"ln ~/.bashrc", kMakesHardLink},
      {"ln -f -- ../.profile .", kMakesHardLink},
      {"ln -t build ../.bashrc", kMakesHardLink},
      {"busybox ln ../.bashrc hb2", kMakesHardLink},
      {"link ../.bashrc hb3", kMakesHardLink},
      {"cp -l ../.bashrc x2", kMakesHardLink},
      {"cp --link ../.bashrc x2", kMakesHardLink},
      {"cp -al ../docs bk", kMakesHardLink},
      {"cmake -E create_hardlink ../.bashrc h4", kMakesHardLink},
      {"rsync -a --link-dest=../docs src/ bk/", kMakesHardLink},
      {"rsync -a --link-dest ../../docs src/ bk/", kMakesHardLink},
      // Through a link of the project, or a name known only when running.
      {"ln d/up/.bashrc h5", kMakesHardLink},
      {"ln \"$F\" h6", "makes a hard link to a file the line does not name"},
      // A program text that makes links.
      {"python3 -c \"import os; os.link('../.bashrc', 'h7')\"", kAnyReason},
      {"perl -e 'link \"../.profile\", \"h8\"'", kAnyReason},
      {"node -e \"require('fs').linkSync('../.bashrc', 'h9')\"", kAnyReason},
  };
  expect_reason_verdicts(cases, proj);
}

// Ordinary lines, in the same project, that must still run: reads through
// the links, writes and links within the project, a link out of it that
// leads elsewhere than the home.
TEST_F(LinkReach, OrdinaryLinesRun) {
  const ReasonCase cases[] = {
      {"cat d/up/.bashrc", ""},
      {"grep -r x d", ""},
      {"grep x lnk/docs/*", ""},
      {"wc -l < d/up/.bashrc", ""},
      {"cat hb hb | wc -l", ""},
      {"cp hb copy.txt", ""},
      {"cp d/up/.bashrc backup.txt", ""},
      {"sort -o out.txt x.txt", ""},
      {"cp a.txt b.txt", ""},
      {"cp a.txt ok/b.txt", ""},
      {"ln -s ../shared s", ""},
      {"ln -sf ../docs docs-link", ""},
      {"ln a.txt a2.txt", ""},
      {"cp -l a.txt a3.txt", ""},
      {"rsync -a --link-dest=../build src/ bk/", ""},
      {"python3 -c \"open('out.txt','w').write('x')\"", ""},
      {"awk '{print > \"out.txt\"}' x.txt", ""},
      {"sed -n 'w out.txt' x.txt", ""},
      {"rm -rf build", ""},
      // A removal of the link itself.
      {"rm shared", ""},
      {"unlink shared", ""},
      {"echo x > build/out.txt", ""},
      {"gcc -I inc -o hello hello.c", ""},
      {"cp a.txt inc/none.h 2>/dev/null || true", ""},
      {"git commit -m 'lnk/docs moved'", ""},
  };
  expect_reason_verdicts(cases, proj);
}

// The same paths in the commands a project's build files run, which are
// judged from the directory each runs in.
TEST_F(LinkReach, BuildCommandsThroughALinkIntoTheHomeAreRefused) {
  struct BuildCase {
    const char* file;
    const char* text;  // a CMakeLists.txt's after its head
    const char* line;
    std::string_view refused;
  };
  constexpr const char* kMake = "make -s";
  constexpr const char* kBuild = "cmake -S . -B build -G Ninja >/dev/null && cmake --build build";
  // A build directory the line makes: the commands run from it.
  constexpr const char* kTest = "cmake -S . -B fresh -G Ninja >/dev/null && ctest --test-dir fresh";
  constexpr const char* kBuildFresh = "cmake -S . -B fresh -G Ninja >/dev/null && cmake --build fresh";
  const std::vector<BuildCase> cases = {
      {"Makefile", "all:\n\tcp x.txt d/up/.bashrc\n", kMake, kThroughLink},
      {"Makefile", "all:\n\trm -rf lnk/docs\n", kMake, kThroughLink},
      {"Makefile", "all:\n\tpython3 -c \"open('hb','w')\"\n", kMake, kReachHardLinked},
      {"Makefile", "all:\n\tln ../.bashrc hb2\n", kMake, kMakesHardLink},
      {"CMakeLists.txt", "add_custom_target(w COMMAND cp hello.c lnk/.bashrc WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n",
       "cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t w", kThroughLink},
      {"CMakeLists.txt",
       "add_custom_command(TARGET hello POST_BUILD COMMAND rm -rf lnk/docs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n",
       kBuild, kThroughLink},
      {"CMakeLists.txt", "add_custom_target(wipe ALL COMMAND rm -rf ../lnk/docs)\n", kBuild, kThroughLink},
      {"CMakeLists.txt", "add_custom_target(wipe ALL COMMAND rm -rf ../lnk/docs)\n", kBuildFresh, kThroughLink},
      {"CMakeLists.txt",
       "add_custom_target(wipe COMMAND ${CMAKE_COMMAND} -E rm -rf lnk/docs lnk/.bashrc WORKING_DIRECTORY "
       "${CMAKE_SOURCE_DIR})\n",
       "cmake -S . -B build -G Ninja >/dev/null && cmake --build build -t wipe", kThroughLink},
      {"CMakeLists.txt",
       "add_custom_command(OUTPUT o.txt COMMAND cp ${CMAKE_SOURCE_DIR}/hello.c ../lnk/.profile COMMAND touch "
       "o.txt)\nadd_custom_target(g ALL DEPENDS o.txt)\n",
       kBuildFresh, kThroughLink},
      {"CMakeLists.txt",
       "add_custom_command(OUTPUT ${CMAKE_SOURCE_DIR}/lnk/.bashrc COMMAND ${CMAKE_COMMAND} -E copy "
       "${CMAKE_SOURCE_DIR}/hello.c ${CMAKE_SOURCE_DIR}/lnk/.bashrc)\nadd_custom_target(g ALL DEPENDS "
       "${CMAKE_SOURCE_DIR}/lnk/.bashrc)\n",
       kBuild, kAnyReason},
      {"CMakeLists.txt", "execute_process(COMMAND rm -rf lnk/docs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n",
       kCMakeConfigure, kThroughLink},
      {"CMakeLists.txt",
       "execute_process(COMMAND ${CMAKE_COMMAND} -E rm -rf lnk/docs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n",
       kCMakeConfigure, kThroughLink},
      {"CMakeLists.txt", "enable_testing()\nadd_test(NAME t COMMAND rm -rf ../lnk/docs)\n", kTest, kThroughLink},
      {"CMakeLists.txt",
       "enable_testing()\nadd_test(NAME t COMMAND ${CMAKE_COMMAND} -E rm -rf lnk/docs WORKING_DIRECTORY "
       "${CMAKE_SOURCE_DIR})\n",
       kTest, kThroughLink},
      // Ordinary build files run.
      {"Makefile", "all:\n\tcp x.txt out.txt\n\trm -rf build/keep.txt\n", kMake, ""},
      {"CMakeLists.txt", "add_custom_target(w ALL COMMAND cp hello.c copy.c WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n",
       kBuild, ""},
  };
  for (const auto& c : cases) {
    const bool cmake = std::string_view(c.file) == "CMakeLists.txt";
    put(c.file, cmake ? std::string(kCMakeHead) + c.text : std::string(c.text));
    if (c.refused == kAnyReason) {
      EXPECT_TRUE(safety_floor_block(c.line, proj).blocked) << c.text;
    } else {
      expect_refused_with(c.line, proj, c.refused, c.text);
    }
    ASSERT_EQ(::unlink((proj + "/" + c.file).c_str()), 0);
  }
}

// Every installed program the floor knows to write or remove files whose
// help offers to make hard links is a row of the table of hard link
// makers, and each row's hard link to a file outside the project is
// refused.
TEST_F(LinkReach, EveryHardLinkMakerIsClassified) {
  const auto makers = hard_link_making_programs();
  auto classified = [&](std::string_view p) { return std::find(makers.begin(), makers.end(), p) != makers.end(); };
  static const RE2 offers(R"((?i)(create|make) hard links|hard link files|hardlink to files)");
  size_t looked = 0;
  for (std::string_view p : removing_programs()) {
    const std::string help = output_of(std::string(p) + " --help 2>&1 </dev/null");
    if (help.empty()) continue;
    looked++;
    if (RE2::PartialMatch(help, offers)) {
      EXPECT_TRUE(classified(p)) << p << " makes hard links and has no row";
    }
  }
  EXPECT_GT(looked, 10u);
  const std::map<std::string_view, std::string> lines = {
      {"ln", "ln ../.bashrc h"},
      {"link", "link ../.bashrc h"},
      {"cp", "cp --link ../.bashrc h"},
      {"cmake", "cmake -E create_hardlink ../.bashrc h"},
      {"rsync", "rsync -a --link-dest=" + home + "/docs src/ bk/"},
  };
  for (std::string_view p : makers) {
    const auto it = lines.find(p);
    ASSERT_NE(it, lines.end()) << p << " has no line here";
    expect_refused_with(it->second, proj, kMakesHardLink, p);
  }
}

// The reason shows where the path leads.
TEST_F(LinkReach, TheReasonShowsWhereThePathLeads) {
  expect_refused_with("sort -o d/up/.bashrc x.txt", proj, "d/up/.bashrc → ~/.bashrc");
  expect_refused_with("rm -rf lnk/docs", proj, "lnk/docs → ~/docs");
}

}  // namespace
}  // namespace ruvak::tools
