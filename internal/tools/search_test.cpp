/*
 * Checks the glob matcher, the path lister, the grep runner and the two tools built on them,
 * mostly against a small directory tree on disk. The fixture builds a fresh tree for each of its
 * tests and removes it afterwards, so a test may rely on exact listings. Expected strings are
 * compared whole, which pins order, separators and the form of each path as well as the matches.
 * Two tests change process-wide state, the working directory or PATH, and put it back before
 * checking what they captured.
 */
#include "internal/tools/search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::tools {
namespace {

// Valid patterns must answer true or false without an error; malformed ones must fail with one
// fixed message. The two loops keep these outcomes apart, so "no match" can't pass for "bad
// pattern".
TEST(GlobMatch, Rules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.go", "main.go", true},
      {"*.go", ".hidden.go", true},  // a leading dot is an ordinary character
      {"*.go", "a/b.go", false},     // "*" stops at "/"
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"?at", "cat", true},
      {"?at", "/at", false},
      {"?", "é", true},  // one character, not one byte
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[!a]", "!", true},  // "!" is ordinary inside a class
      {"[!a]", "b", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"[\\]]", "]", true},
      {"Main.go", "main.go", false},  // case-sensitive
      {"a*b*c", "axxbyyc", true},
      {"a*b", "ab/b", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    auto got = glob_match(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
  }
  // The name "zzz" already differs from "a\" and "x*[" at the first character, yet both must still
  // be errors: the rest of a pattern is checked even after the match is lost.
  for (const char* bad : {"[", "[]", "[a-]", "a\\", "[^]", "x*[", "[z-"}) {
    auto got = glob_match(bad, "zzz");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "syntax error in pattern") << bad;
  }
}

class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("search-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    for (const char* f : {"main.go", ".hidden.go", "notes.txt", "src/a.go", "src/deep/b.go", "src/deep/c.txt",
                          ".git/config.go", "-dash.txt"}) {
      // Runs for top-level files too, where the parent is the existing temporary directory, so it
      // relies on mkdir_all accepting a directory that is already there.
      ASSERT_TRUE(fs::mkdir_all(path::dir(path::join({dir_, f}))).ok());
      ASSERT_TRUE(fs::write_file(path::join({dir_, f}), "").ok());
    }
    // These three files get text after being created empty; the others stay empty, so grep can
    // only find lines in these.
    ASSERT_TRUE(fs::write_file(path::join({dir_, "main.go"}), "package main\nfunc main() {}\n// TODO later\n").ok());
    ASSERT_TRUE(fs::write_file(path::join({dir_, "src/a.go"}), "package src\n// TODO first\n").ok());
    ASSERT_TRUE(fs::write_file(path::join({dir_, "notes.txt"}), "-v is a flag\n").ok());
    ASSERT_TRUE(fs::mkdir_all(path::join({dir_, "src/dir.go"})).ok());
    // A link to a directory is listed but not walked into.
    ASSERT_EQ(::symlink((dir_ + "/src").c_str(), (dir_ + "/link").c_str()), 0);
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SearchTree, Glob) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Without "**": one level per element, directories too, hidden names included.
      {"*.go", ".hidden.go\nmain.go"},
      {"src/*.go", "src/a.go\nsrc/dir.go"},
      {"*/*.go", ".git/config.go\nlink/a.go\nlink/dir.go\nsrc/a.go\nsrc/dir.go"},
      {"src/[a-b].go", "src/a.go"},
      {"src/[^a].go", "(no matches)"},
      {"nosuch/*.go", "(no matches)"},
      {"main.go", "main.go"},
      {"[", "Error: syntax error in pattern"},
      // With "**/": files only, the whole tree, hidden directories walked, links not followed.
      {"**/*.go", ".git/config.go\n.hidden.go\nmain.go\nsrc/a.go\nsrc/deep/b.go"},
      {"src/**/*.go", "src/a.go\nsrc/deep/b.go"},
      {"src/**/b.go", "src/deep/b.go"},
      {"a/**/b/*.go", "(no matches)"},
      {"src/**/deep/*.go", "(no matches)"},
      {"**/[", "(no matches)"},
      {"main.go/**/*.go", "main.go"},
      {"nosuch/**/*.go", "(no matches)"},
      // "**" without "/" after it is an ordinary star.
      {"src/**", "src/a.go\nsrc/deep\nsrc/dir.go"},
      {"**.go", ".hidden.go\nmain.go"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_glob(c.pattern, dir_), c.want) << c.pattern;

  // Absolute patterns outside the working directory keep their form.
  EXPECT_EQ(run_glob(dir_ + "/src/*.go", "/nonexistent-cwd"), dir_ + "/src/a.go\n" + dir_ + "/src/dir.go");
  // With src/deep as working directory, src/a.go lies outside and stays absolute, while
  // src/deep/b.go shrinks to "b.go". The order is the same whether sorted before or after
  // shortening.
  EXPECT_EQ(run_glob(dir_ + "/src/**/*.go", dir_ + "/src/deep"), dir_ + "/src/a.go\nb.go");
}

TEST_F(SearchTree, GlobWithoutSessionDirectoryUsesTheProcessDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  std::string old = buf;
  // The working directory belongs to the whole process, so both results are captured first and the
  // old directory is restored before the checks and before TearDown removes the tree.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  std::string deep = run_glob("**/*.go", "");
  std::string flat = run_glob("src/*.go", "");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(deep, ".git/config.go\n.hidden.go\nmain.go\nsrc/a.go\nsrc/deep/b.go");
  EXPECT_EQ(flat, "src/a.go\nsrc/dir.go");
}

TEST_F(SearchTree, Grep) {
  struct Case {
    std::string pattern, path;
    bool recursive;
    std::string want;
  };
  // The "-dash.txt" row does for the path what "-v" does for the pattern: the file is empty, so
  // "(no matches)" shows it was opened as a file and not read as options. The row with recursive
  // set on main.go shows that a single file still gets no name prefix.
  const std::vector<Case> cases = {
      // A directory (also the default ".") is searched recursively.
      {"TODO", "", false, "./main.go:3:// TODO later\n./src/a.go:2:// TODO first"},
      {"TODO", "src", false, "src/a.go:2:// TODO first"},
      // One file: line numbers without the file name.
      {"^package", "main.go", false, "1:package main"},
      {"TODO (later|first)", "main.go", true, "3:// TODO later"},
      {"nothing-like-this", "", false, "(no matches)"},
      // A pattern that starts with "-" is searched for, not taken as an option.
      {"-v", "notes.txt", false, "1:-v is a flag"},
      {"flag", "-dash.txt", false, "(no matches)"},
  };
  for (const auto& c : cases) {
    std::string got = run_grep(Context(), c.pattern, c.path, c.recursive, dir_);
    if (c.path.empty()) {
      // The order of a recursive search is the file system's.
      auto lines = [](std::string s) {
        std::vector<std::string> out;
        size_t p = 0;
        // Using "<=" keeps the piece after the last newline: "a\nb" gives "a" and "b", and a
        // trailing newline would add an empty line, so a stray one still fails the comparison.
        while (p <= s.size()) {
          size_t n = s.find('\n', p);
          if (n == std::string::npos) n = s.size();
          out.push_back(s.substr(p, n - p));
          p = n + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
      };
      EXPECT_EQ(lines(got), lines(c.want)) << c.pattern;
    } else {
      EXPECT_EQ(got, c.want) << c.pattern;
    }
  }
  // A malformed expression answers grep's own message.
  std::string bad = run_grep(Context(), "a(", "main.go", false, dir_);
  // Only the program's name and the parenthesis are looked for, which leaves the rest of grep's
  // wording free.
  EXPECT_NE(bad.find("grep"), std::string::npos) << bad;
  EXPECT_NE(bad.find("("), std::string::npos) << bad;
  // A missing file answers grep's message too.
  EXPECT_NE(run_grep(Context(), "x", "missing.txt", false, dir_).find("missing.txt"), std::string::npos);
}

TEST_F(SearchTree, GrepWithoutAGrepProgram) {
  const char* old = ::getenv("PATH");
  // Copied before setenv, because changing the variable may invalidate the pointer getenv
  // returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now names only the fixture's tree, which holds no grep, so the program can't be started.
  std::string got = run_grep(Context(), "TODO", "", false, dir_);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(got, "(no matches)");
}

TEST_F(SearchTree, ToolsUseTheSessionDirectory) {
  auto tools = make_search_tools();
  ASSERT_EQ(tools.size(), 2u);
  runtime::InvocationContext inv;
  // The directory travels in the invocation's context and not as an argument, so these calls also
  // cover the lookup each tool makes for itself.
  inv.ctx = with_cwd(Context(), dir_ + "/src");
  runtime::ToolContext tc(inv, "call-1");
  auto g = tools[0]->run(tc, {{"pattern", "TODO"}});
  ASSERT_TRUE(g.ok());
  // The call leaves out "path" and "recursive"; the "./" prefix shows that the default "." was
  // searched inside src.
  EXPECT_EQ(g->value("matches", ""), "./a.go:2:// TODO first");
  auto f = tools[1]->run(tc, {{"pattern", "**/*.go"}});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->value("files", ""), "a.go\ndeep/b.go");

  auto decl = tools[1]->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  EXPECT_EQ(decl->parameters->properties.at("pattern").description, "glob pattern, e.g. **/*.go");
  auto grep = tools[0]->declaration();
  ASSERT_TRUE(grep && grep->parameters);
  EXPECT_EQ(grep->parameters->required, std::vector<std::string>{"pattern"});
}

TEST(Truncate, LongGlobOutputIsCut) {
  auto d = fs::make_temp_dir("glob-cap-");
  ASSERT_TRUE(d.ok());
  std::string name(200, 'x');
  // Starting at 1000 keeps each suffix at four digits, so names are 204 bytes long. With newlines
  // between them, 300 names make 300 * 205 - 1 = 61499 bytes, well over the cap.
  for (int i = 0; i < 300; i++) ASSERT_TRUE(fs::write_file(*d + "/" + name + std::to_string(1000 + i), "").ok());
  std::string got = run_glob("*", *d);
  // The notice comes on top of the cap, so the whole result is longer than kMaxToolOutput by
  // exactly the notice's length.
  EXPECT_EQ(got.size(), kMaxToolOutput + std::string("\n... (truncated at 50000 bytes)").size());
  EXPECT_TRUE(got.ends_with("\n... (truncated at 50000 bytes)"));
  (void)fs::remove_all(*d);
}

}  // namespace
}  // namespace ruvak::tools
