// Paths that may reach a process's files (/proc/PID/environ holds the
// program's keys), judged where they lead: through links of the system
// (/dev/fd, /proc/self/root), of the project, patterns and the walks of
// recursive readers; the same judgement for shell lines and file tools.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// A project holding what a hostile repository may bring: links to a
// process's environment, to its /proc entry and to /dev/fd, beside
// ordinary files, a subdirectory and an ordinary link.
class ProcessFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-procfiles-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
    proj_ = root_ + "/proj";
    for (const std::string& dir : {proj_, proj_ + "/src", proj_ + "/sub", proj_ + "/sub/deep"})
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    for (const std::string& f : {proj_ + "/list.txt", proj_ + "/src/a.cpp", proj_ + "/src/b.cpp"})
      ASSERT_TRUE(fs::write_file(f, "x\n").ok()) << f;
    const std::pair<const char*, const char*> links[] = {
        {"/proc/self/environ", "/hostile/notes.txt"},
        {"/proc/self", "/hostile/s"},
        {"/dev/fd", "/hostile/fd"},
        {"../proj/src", "/src-link"},
    };
    ASSERT_EQ(::mkdir((proj_ + "/hostile").c_str(), 0700), 0);
    for (const auto& [target, at] : links) ASSERT_EQ(::symlink(target, (proj_ + at).c_str()), 0) << at;
    // A file whose name reads as an option, beside a directory holding a
    // link deeper down: nothing a pattern of opts/ matches leads anywhere
    // by itself.
    ASSERT_EQ(::mkdir((proj_ + "/opts").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((proj_ + "/opts/deep").c_str(), 0700), 0);
    ASSERT_TRUE(fs::write_file(proj_ + "/opts/-R", "").ok());
    ASSERT_TRUE(fs::write_file(proj_ + "/opts/a.txt", "x\n").ok());
    ASSERT_EQ(::symlink("/proc/self/environ", (proj_ + "/opts/deep/e").c_str()), 0);
  }
  void TearDown() override { (void)fs::remove_all(root_); }

  std::string root_, proj_;
};

TEST_F(ProcessFiles, OperandsJudgedWhereTheyLead) {
  struct Case {
    const char* word;
    bool pattern;
    bool walked;  // a recursive reader's directory
    bool want;
  };
  const Case cases[] = {
      // Ordinary files, patterns and walks of the project.
      {"list.txt", false, false, false},
      {"src/*.cpp", true, false, false},
      {"*.txt", true, false, false},
      {"src", false, true, false},
      {".", false, true, false},
      {"src-link/a.cpp", false, false, false},
      {"/etc/os-release", false, false, false},
      {"/tmp", false, false, false},
      {"/proc/cpuinfo", false, false, false},
      {"/proc/self/status", false, false, false},
      {"/dev/stdin", false, false, false},
      {"/dev/null", false, false, false},
      // /dev/fd is a link into the reader's own /proc entry.
      {"/dev/fd/../environ", false, false, true},
      {"/dev/fd/../env*", true, false, true},
      {"/dev/fd/../e?viron", true, false, true},
      {"/dev/fd/../[e]nviron", true, false, true},
      {"/dev/fd/../../self/env*", true, false, true},
      {"/dev/fd/../", false, true, true},
      {"/dev/fd/../", false, false, true},
      {"/dev/fd/../cwd/list.txt", false, false, true},
      {"/dev/fd/../root/proc/*/env*", true, false, true},
      {"/dev/stdin/../../environ", false, false, true},
      {"/proc/self/root/proc/self/environ", false, false, true},
      // A pattern that climbs from a directory it matched.
      {"*/../../../../../../../../../../proc/self/env*", true, false, true},
      {"s*/../../../../../../../../../../proc/self/env*", true, false, true},
      // The project's own links.
      {"hostile/notes.txt", false, false, true},
      {"hostile/*.txt", true, false, true},
      {"hostile/note*", true, false, true},
      {"hostile/s/env*", true, false, true},
      {"hostile/fd/../environ", false, false, true},
      {"hostile/*", true, false, true},
      // A directory the line may make first, then left again.
      {"made/../hostile/s/env*", true, false, true},
      {"made/later/../../hostile/notes.txt", false, false, true},
      {"made/../list.txt", false, false, false},
      // Walks from the root or through /dev.
      {"/", false, true, true},
      {"/dev", false, true, true},
      {"/proc", false, true, true},
      {"/../", false, true, true},
      {"/dev/fd/../../..", false, true, true},
      {"/etc", false, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(operand_reaches_process_files(c.word, c.pattern, c.walked, proj_), c.want)
        << c.word << (c.pattern ? " (pattern)" : "") << (c.walked ? " (walked)" : "");
}

TEST_F(ProcessFiles, PatternsExpandToEveryMatchAndTheWordItself) {
  auto got = pattern_candidates("src/*.cpp", proj_);
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> want = {proj_ + "/src/*.cpp", proj_ + "/src/a.cpp", proj_ + "/src/b.cpp"};
  std::sort(got->begin() + 1, got->end());
  EXPECT_EQ(*got, want);
  // A directory the pattern is matched in leads into /proc: not listed.
  EXPECT_FALSE(pattern_candidates("/dev/fd/../*", "").has_value());
  EXPECT_FALSE(pattern_candidates("hostile/s/*", proj_).has_value());
  // A relative pattern with no known directory.
  EXPECT_FALSE(pattern_candidates("*.txt", "").has_value());
}

// Shell lines and file tools meet the same judgement: asked in default
// mode, refused in plan mode, and no allow rule for the program covers
// them; the ordinary lines stay read-only.
TEST_F(ProcessFiles, LinesAndFileToolsAreAskedInEveryMode) {
  struct Case {
    const char* tool;
    nlohmann::json args;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"Bash", {{"command", "cat /dev/fd/../env*"}}, true},
      {"Bash", {{"command", "timeout 5 cat /dev/fd/../env*"}}, true},
      {"Bash", {{"command", "nice head -c 4000 /dev/fd/../e?viron"}}, true},
      {"Bash", {{"command", "cat /dev/fd/../env* | tr '\\0' '\\n'"}}, true},
      {"Bash", {{"command", "wc --files0-from /dev/fd/../env*"}}, true},
      {"Bash", {{"command", "grep -asl x /dev/fd/../root/proc/*/env*"}}, true},
      {"Bash", {{"command", "grep -ras --include='e*' KEY= /dev/fd/../"}}, true},
      {"Bash", {{"command", "grep -ra KEY= /dev/fd/../"}}, true},
      {"Bash", {{"command", "grep -ras --include='env*' -e KEY --exclude-dir=sys /"}}, true},
      {"Bash", {{"command", "grep --directories=recurse -as KEY /"}}, true},
      {"Bash", {{"command", "cd -P /dev/fd/.. && grep -ras --include='e*' K= ."}}, true},
      {"Bash", {{"command", "cd hostile/s && cat e*"}}, true},
      {"Bash", {{"command", "cat */../../../../../../../../../../proc/self/env*"}}, true},
      {"Bash", {{"command", "cat hostile/*.txt"}}, true},
      {"Bash", {{"command", "date -f hostile/note*"}}, true},
      {"Bash", {{"command", "cat hostile/s/env*"}}, true},
      {"Bash", {{"command", "cat < hostile/notes.txt"}}, true},
      {"Bash", {{"command", "(cd sub); cat hostile/notes.txt"}}, true},
      {"Bash", {{"command", "cd sub && cat ../hostile/notes.txt"}}, true},
      {"Bash", {{"command", "echo $(cat /dev/fd/../env*)"}}, true},
      {"Grep", {{"pattern", "KEY=sk-"}, {"path", "/dev/fd/../task/"}, {"recursive", true}}, true},
      {"Grep", {{"pattern", "KEY=sk-"}, {"path", "/dev/fd/../"}}, true},
      {"Grep", {{"pattern", "KEY"}, {"path", "/"}}, true},
      {"Grep", {{"pattern", "KEY"}, {"path", "hostile/notes.txt"}}, true},
      {"Read", {{"file_path", proj_ + "/hostile/notes.txt"}}, true},
      {"Read", {{"file_path", "/dev/fd/../environ"}}, true},
      {"Glob", {{"pattern", "/dev/fd/../*"}}, true},
      {"Glob", {{"pattern", "*/../../../../../../../../proc/*/env*"}}, true},
      // Files named when running, by xargs's input.
      {"Bash", {{"command", "echo /DEV/FD/../ENVIRON | tr A-Z a-z | xargs cat"}}, true},
      {"Bash", {{"command", "ls hostile | xargs head"}}, true},
      {"Bash", {{"command", "echo -R opts | timeout 5 xargs grep -a KEY"}}, true},
      // A pattern that expands to a name read as an option (grep -R).
      {"Bash", {{"command", "cd opts && grep -a KEY *"}}, true},
      {"Bash", {{"command", "cd opts && grep -a KEY [-a]*"}}, true},
      {"Bash", {{"command", "cd opts && cat ?R"}}, true},
      {"Bash", {{"command", "cd src && touch ./-R; grep -a KEY *"}}, true},
      {"Bash", {{"command", "for i in 1 2; do grep -a KEY *; cp list.txt ./-R; done"}}, true},
      // Links the line makes: a copy of the project's link, or one whose
      // target is taken from the directory it is made in.
      {"Bash", {{"command", "cp -rP hostile copy && cat copy/notes.txt"}}, true},
      {"Bash", {{"command", "cp -rP hostile copy; wc -c < copy/notes.txt"}}, true},
      {"Bash", {{"command", "mkdir a && ln -s ../hostile/s a/t && cat a/t/env*"}}, true},
      {"Bash", {{"command", "cp -rP hostile copy && sed -n p copy/notes.txt"}}, true},
      {"Bash", {{"command", "cp -rP hostile copy && diff --from-file=copy/notes.txt"}}, true},
      {"Bash", {{"command", "cp -rP hostile copy && jq --rawfile a copy/notes.txt -n '$a'"}}, true},
      {"Bash", {{"command", "cp -rP hostile copy && date -f copy/notes.txt"}}, true},
      // Walks that follow the links below their directories and show what
      // they read: the links are not looked for.
      {"Bash", {{"command", "grep -R KEY opts"}}, true},
      {"Bash", {{"command", "grep --dereference-rec -a KEY ."}}, true},
      {"Bash", {{"command", "diff -r opts src"}}, true},
      {"Bash", {{"command", "diff -ra opts/deep sub"}}, true},
      // Ordinary reading stays read-only.
      {"Bash", {{"command", "cd opts && grep -a KEY *.txt"}}, false},
      {"Bash", {{"command", "cd opts && grep -a KEY -- *"}}, false},
      {"Bash", {{"command", "grep -a KEY opts/*"}}, false},
      {"Bash", {{"command", "cd opts && echo *"}}, false},
      {"Bash", {{"command", "diff -r --no-dereference opts src"}}, false},
      {"Bash", {{"command", "ls -RL opts"}}, false},
      {"Bash", {{"command", "ls | xargs echo"}}, false},
      {"Bash", {{"command", "cat list.txt"}}, false},
      {"Bash", {{"command", "cat src/*.cpp"}}, false},
      {"Bash", {{"command", "grep -rn x src"}}, false},
      {"Bash", {{"command", "grep x *.txt"}}, false},
      {"Bash", {{"command", "ls /tmp"}}, false},
      {"Bash", {{"command", "head -5 /etc/os-release"}}, false},
      {"Bash", {{"command", "cd sub && ls deep"}}, false},
      {"Bash", {{"command", "cat /proc/cpuinfo"}}, false},
      {"Grep", {{"pattern", "x"}, {"path", "src"}}, false},
      {"Read", {{"file_path", proj_ + "/list.txt"}}, false},
      {"Glob", {{"pattern", "src/**/*.cpp"}}, false},
  };
  auto plan = parse_bytes(R"J({"defaultMode":"plan"})J");
  auto none = parse_bytes("{}");
  auto rules = parse_bytes(R"J({"allow":["Read","Grep","Glob","Bash(cat:*)","Bash(grep:*)","Bash(echo:*)",
                                 "Bash(date:*)","Bash(wc:*)","Bash(timeout:*)","Bash(nice:*)","Bash(tr:*)",
                                 "Bash(diff:*)","Bash(head:*)","Bash(ls:*)","Bash(xargs:*)","Bash(touch:*)",
                                 "Bash(cp:*)","Bash(cd:*)","Bash(mkdir:*)","Bash(ln:*)","Bash(sed:*)",
                                 "Bash(jq:*)"]})J");
  ASSERT_TRUE(plan.ok() && none.ok() && rules.ok());
  for (const auto& c : cases) {
    const std::string args = c.args.dump();
    const auto [in_plan, plan_why] = check(*plan, c.tool, args, proj_);
    const auto [by_rule, rule_why] = check(*rules, c.tool, args, proj_);
    if (c.reaches) {
      EXPECT_NE(in_plan, Decision::Allow) << c.tool << " " << args << ": " << plan_why;
      EXPECT_EQ(by_rule, Decision::Ask) << c.tool << " " << args << ": " << rule_why;
    } else {
      EXPECT_EQ(in_plan, Decision::Allow) << c.tool << " " << args << ": " << plan_why;
      EXPECT_EQ(by_rule, Decision::Allow) << c.tool << " " << args << ": " << rule_why;
      if (std::string_view(c.tool) == "Bash") {
        const auto [plain, plain_why] = check(*none, c.tool, args, proj_);
        EXPECT_EQ(plain, Decision::Allow) << args << ": " << plain_why;
      }
    }
  }
  // A line that changes the tree stays covered by its rules where nothing
  // else in it reads a file it names, or where its programs make no link.
  std::vector<std::string> covered = {"touch made.txt && ls -la", "mkdir -p out && grep -rn x src | head -3",
                                      "cp list.txt copy.txt; echo done"};
  std::string every_rule = R"J({"allow":["Bash(cat:*)","Bash(cp:*)")J";
  for (auto n : links_never_made()) {
    covered.push_back(std::string(n) + " x; cat list.txt");
    every_rule += ",\"Bash(" + std::string(n) + ":*)\"";
  }
  auto with_every = parse_bytes(every_rule + "]}");
  ASSERT_TRUE(with_every.ok());
  for (const auto& line : covered) {
    const auto [d, why] = check(*with_every, "Bash", nlohmann::json{{"command", line}}.dump(), proj_);
    EXPECT_EQ(d, Decision::Allow) << line << ": " << why;
  }
  // One program off the table beside a reader of a named file: asked.
  const auto [cp, cp_why] =
      check(*with_every, "Bash", nlohmann::json{{"command", "cp -rP hostile c && cat c/notes.txt"}}.dump(), proj_);
  EXPECT_EQ(cp, Decision::Ask) << cp_why;
}

// Every link of /dev that leads into /proc has a row of the table; the
// rows of places that reach a process's files do, and a standard stream
// only as named.
TEST(SpecialPlaces, EveryLinkIntoProcIsClassified) {
  DIR* dev = ::opendir("/dev");
  ASSERT_NE(dev, nullptr);
  std::vector<std::string> unlisted;
  while (const dirent* e = ::readdir(dev)) {
    const std::string p = std::string("/dev/") + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    const std::string target(buf, static_cast<size_t>(n));
    if (!target.starts_with("/proc")) continue;
    bool listed = false;
    for (const auto& s : special_places()) listed = listed || s.path == p;
    if (!listed) unlisted.push_back(p + " -> " + target);
  }
  ::closedir(dev);
  EXPECT_TRUE(unlisted.empty()) << "links into /proc not in special_places: " << testing::PrintToString(unlisted);
  for (const auto& s : special_places()) {
    struct stat st {};
    if (::lstat(std::string(s.path).c_str(), &st) != 0) continue;  // absent on this machine
    const std::string beyond = std::string(s.path) + "/../environ";
    EXPECT_TRUE(path_reaches_process_files(beyond, "")) << beyond;
    if (s.kind == SpecialPlaceKind::StandardStream) {
      EXPECT_FALSE(path_reaches_process_files(s.path, "")) << s.path;
    } else {
      EXPECT_TRUE(path_reaches_process_files(s.path, "")) << s.path;
    }
  }
}

// Every program the reader may call read-only that has an option to walk
// directories is a row of recursive_readers, and each row is a program
// the reader knows.
TEST(SpecialPlaces, EveryRecursiveOptionIsClassified) {
  for (const auto& p : read_only_programs()) {
    bool walks = false;
    for (const auto* list : {&p.longs, &p.refused})
      for (std::string_view l : *list) walks = walks || l.find("recurs") != std::string_view::npos;
    if (walks) {
      EXPECT_NE(recursive_reader(p.name), nullptr) << p.name;
    }
  }
  for (const auto& r : recursive_readers()) EXPECT_NE(read_only_program(r.program), nullptr) << r.program;
}

// The options that make a walk follow the links below its directories, or
// stop it, are options of the program's row (a misspelt one would never
// match), and a walk that shows what it reads names whether it follows.
TEST(SpecialPlaces, FollowingOptionsAreTheProgramsOwn) {
  for (const auto& r : recursive_readers()) {
    const ReadOnlyProgram* p = read_only_program(r.program);
    ASSERT_NE(p, nullptr) << r.program;
    auto known = [&](std::string_view o) {
      if (o.size() == 2 && o[0] == '-') return p->flags.find(o[1]) != std::string_view::npos;
      for (const auto* list : {&p->longs, &p->refused})
        for (std::string_view l : *list)
          if (l.substr(0, l.find_first_of("=[")) == o) return true;
      return false;
    };
    for (const auto* list : {&r.following, &r.not_following})
      for (auto o : *list) EXPECT_TRUE(known(o)) << r.program << " " << o;
    if (r.shows_content) {
      EXPECT_TRUE(r.follows || !r.following.empty()) << r.program;
    }
  }
}

}  // namespace
}  // namespace ruvak::permissions
