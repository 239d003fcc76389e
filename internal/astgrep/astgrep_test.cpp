/*
 * Checks the search and rewrite functions in two layers. Matches built by hand go straight into
 * the parsing, formatting and rewriting functions, the rewrites working on files in a temporary
 * directory. The later tests call the tools by index, so that a pattern passes through an ast-grep
 * process and comes back as the text a model would see. PATH, the working directory and the two
 * gates belong to the whole process, so a test that changes one has to put it back for those after
 * it.
 */
#include "internal/astgrep/astgrep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/tools/file.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::astgrep {
namespace {

using nlohmann::json;

// Byte offsets are half-open: "foo(1)" starting at byte 3 is given as 3, 9. The column stays 0
// unless the test sets it, and leaving out `repl` gives a match without a replacement, which
// differs from an empty one.
Match m(std::string file, int64_t start, int64_t end, std::string text, std::optional<std::string> repl = {},
        int64_t line = 0) {
  Match x;
  x.file = std::move(file);
  x.start_byte = start;
  x.end_byte = end;
  x.text = std::move(text);
  x.replacement = std::move(repl);
  x.line = line;
  return x;
}

TEST(ParseMatches, ArrayLinesAndFailures) {
  const std::string one = R"j({"text":"foo(1, 2)","file":"a.go","lines":"x","replacement":"bar(2, 1)",)j"
                          R"j("range":{"byteOffset":{"start":23,"end":32},"start":{"line":1,"column":10}}})j";
  auto arr = parse_matches("[" + one + "," + one + "]\n");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  ASSERT_EQ(arr->size(), 2u);
  EXPECT_EQ((*arr)[0].file, "a.go");
  EXPECT_EQ((*arr)[0].start_byte, 23);
  EXPECT_EQ((*arr)[0].end_byte, 32);
  EXPECT_EQ((*arr)[0].line, 1);
  EXPECT_EQ((*arr)[0].column, 10);
  EXPECT_EQ((*arr)[0].replacement, "bar(2, 1)");

  auto lines = parse_matches("\n" + one + "\n\n   \n" + one + "\n");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines->size(), 2u) << "JSON lines with blank lines between read like the array";

  for (std::string_view empty : {"", "  \n", "[]"}) {
    auto r = parse_matches(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty());
  }
  // Ten characters end the object inside the value of "text". The string is a named local because
  // the views in the loop below only point into it.
  const std::string cut = one.substr(0, 10);
  // A good first line does not rescue a bad second one, a number is not accepted as an array
  // element, and text after a complete object on the same line is an error.
  for (std::string_view bad : {std::string_view("[{"), std::string_view(cut), std::string_view("{}\nnot json"),
                               std::string_view("[1]"), std::string_view("{\"a\":1} trailing")}) {
    EXPECT_FALSE(parse_matches(bad).ok()) << bad;
  }
}

TEST(FormatMatches, LimitsLinesAndPaths) {
  EXPECT_EQ(format_matches({}, "", 0), "No structural matches.");

  std::vector<Match> many;
  for (int i = 0; i < 150; ++i) many.push_back(m("/p/a.go", 0, 1, "x", {}, i));
  // A `max` of 0 falls back to 100, leaving 50 of the 150 unlisted. Each listed match ends with a
  // line feed and the closing sentence has none, hence exactly 100 of them.
  const std::string all = format_matches(many, "", 0);
  EXPECT_TRUE(all.ends_with("\u2026 50 more match(es) not shown (raise `max` to see them).")) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 100);
  EXPECT_TRUE(format_matches(many, "", -3).ends_with("50 more match(es) not shown (raise `max` to see them)."));
  EXPECT_TRUE(format_matches(many, "", 149).ends_with("\u2026 1 more match(es) not shown (raise `max` to see them)."));

  std::vector<Match> two = {m("sub/a.go", 0, 5, "foo(a,\n  b)\n", {}, 2), m("/elsewhere/b.go", 0, 1, "  y  ")};
  two[0].column = 4;
  EXPECT_EQ(format_matches(two, "/proj", 0), "sub/a.go:3:5: foo(a, \u2026\n/elsewhere/b.go:1:1: y\n2 match(es).");
  two[1].file = "/proj/deep/c.go";
  EXPECT_TRUE(format_matches(two, "/proj", 0).find("\ndeep/c.go:1:1: y\n") != std::string::npos)
      << "an absolute path inside the directory is shown relative to it";
}

TEST(FirstLine, Table) {
  struct Case {
    // Trailing line feeds go before the lines are counted, so "  abc \n\n" is one line and gets no
    // ellipsis. The carriage return of a CRLF ending is trimmed with the blanks.
    std::string_view in, want;
  } cases[] = {{"abc", "abc"}, {"  abc \n\n", "abc"}, {"a\nb", "a \u2026"}, {"", ""}, {" a \r\nb\n", "a \u2026"}};
  for (const auto& c : cases) EXPECT_EQ(first_line(c.in), c.want) << c.in;
}

// Gives each test its own directory, so match paths can be short names that apply_rewrites
// resolves against dir_.
class Rewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("astgrep");
    ASSERT_TRUE(d.ok());
    dir_ = std::move(*d);
  }
  std::string put(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    EXPECT_TRUE(fs::write_file_atomic(p, content).ok());
    return p;
  }
  // Dereferences the result unchecked, so the file must exist.
  std::string read(const std::string& name) { return *fs::read_file(dir_ + "/" + name); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Rewrites, AppliesFromTheEndAndCountsFiles) {
  put("a.go", "xx foo(1) yy foo(2) zz");
  put("b.go", "keep");
  // The second call is replaced first: "bar(22)" is one byte longer than "foo(2)", and working
  // from the front with a longer text would shift the later offsets. The match in c.go starts
  // after it ends, so it is dropped without being counted or listed as skipped.
  std::vector<Match> ms = {m("a.go", 3, 9, "foo(1)", "bar(1)"), m("a.go", 13, 19, "foo(2)", "bar(22)", 0),
                           m("b.go", 0, 4, "keep", "keep"), m("c.go", 5, 2, "backwards", "x")};
  const std::string dry = apply_rewrites(ms, dir_, false);
  // Three rewrites are counted but one file, because replacing "keep" with itself leaves b.go
  // unchanged. The samples for a.go appear in the order of application, last match first.
  EXPECT_EQ(dry,
            "Would apply 3 rewrite(s) across 1 file(s) (dry run \u2014 nothing written; re-run without dry_run to "
            "apply).\nSample changes:\n  a.go:1  foo(2) \u2192 bar(22)\n  a.go:1  foo(1) \u2192 bar(1)\n  b.go:1  "
            "keep \u2192 keep");
  EXPECT_EQ(read("a.go"), "xx foo(1) yy foo(2) zz") << "a dry run writes nothing";

  // The same matches can be used again because the dry run left the file, and with it the offsets,
  // as they were.
  const std::string done = apply_rewrites(ms, dir_, true);
  EXPECT_TRUE(done.starts_with("Applied 3 rewrite(s) across 1 file(s) (written to disk, revertible).\n")) << done;
  EXPECT_EQ(read("a.go"), "xx bar(1) yy bar(22) zz");
  EXPECT_EQ(read("b.go"), "keep");

  EXPECT_EQ(tools::run_revert(dir_ + "/a.go").find("Error"), std::string::npos);
  EXPECT_EQ(read("a.go"), "xx foo(1) yy foo(2) zz") << "a rewrite is undone by revert";
}

TEST_F(Rewrites, StaleOverlappingAndUnreadableFilesAreSkipped) {
  put("short.go", "abc");
  put("nested.go", "f(g(x))");
  put("ok.go", "old");
  // End offset 40 lies beyond the three bytes of short.go. In nested.go the range 2 to 6 sits
  // inside 0 to 7, and the file is left whole instead of taking one of the two. Neither these nor
  // the missing file keeps ok.go from being written.
  std::vector<Match> ms = {m("short.go", 1, 40, "long gone", "y"),
                           // A match nested inside another: replacing both would corrupt the file.
                           m("nested.go", 0, 7, "f(g(x))", "F(g(x))"), m("nested.go", 2, 6, "g(x)", "G(x)"),
                           m("missing.go", 0, 1, "z", "y"), m("ok.go", 0, 3, "old", "new")};
  const std::string r = apply_rewrites(ms, dir_, true);
  // The rewrite count includes the matches of skipped files (1 + 2 + 1 + 1 = 5), while the file
  // count covers only ok.go, the one that changed.
  EXPECT_NE(r.find("Applied 5 rewrite(s) across 1 file(s)"), std::string::npos) << r;
  EXPECT_NE(r.find("Skipped:\n  short.go: stale offsets, skipped\n  nested.go: stale offsets, skipped\n  missing.go: "),
            std::string::npos)
      << r;
  EXPECT_EQ(read("short.go"), "abc");
  EXPECT_EQ(read("nested.go"), "f(g(x))");
  EXPECT_EQ(read("ok.go"), "new");
  // Once the backwards range is dropped nothing remains, so the answer is the one for no matches,
  // and x.go need not exist.
  EXPECT_EQ(apply_rewrites({m("x.go", 3, 1, "t", "u")}, dir_, true),
            "No structural matches \u2014 nothing to rewrite.");
}

// The tools against the real ast-grep from the npm registry.
class AstGrepTools : public Rewrites {
 protected:
  // The base set-up runs first because put() needs dir_. PATH is saved only after the skip check:
  // TearDown also runs for a skipped test, and an empty saved_path_ tells it to leave PATH alone.
  void SetUp() override {
    Rewrites::SetUp();
    const std::string bin = std::string(RUVAK_NODE_MODULES) + "/.bin";
    if (!std::filesystem::exists(bin + "/ast-grep")) GTEST_SKIP() << "ast-grep not installed under " << bin;
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The directory goes in front so that this ast-grep is found before another one on the
    // machine.
    setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
    tools_ = tools();
    // The Go file holds a one-line call, a call spread over two lines and a call with a single
    // argument, so a two-argument pattern must find exactly two.
    put("a.go", "package main\n\nfunc f() {\n\tfoo(1, 2)\n\tfoo(a,\n\t\tb)\n\tfoo(3)\n}\n");
    put("b.py", "def g():\n    foo(1, 2)\n    return foo(x)\n");
  }
  void TearDown() override {
    if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
    set_dep_gate(nullptr);
    Rewrites::TearDown();
  }
  // Index 0 is the search and 1 the rewrite, the order in which tools() returns them. The run
  // itself must succeed even when ast-grep fails, because failures are reported as text in
  // "result".
  std::string call(size_t i, json args) {
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    auto r = tools_[i]->run(tc, args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["result"].get<std::string>() : "";
  }
  std::string saved_path_;
  std::vector<std::shared_ptr<runtime::Tool>> tools_;
};

TEST_F(AstGrepTools, SearchesTwoLanguages) {
  // The number of metavariables must equal the number of arguments, so foo(3) is not found here
  // and foo(1, 2) is not found by the Python pattern below. The tab counts as one column, which
  // puts the call at 4:2.
  const std::string go = call(0, {{"pattern", "foo($A, $B)"}, {"lang", "go"}, {"path", dir_}});
  EXPECT_EQ(go, dir_ + "/a.go:4:2: foo(1, 2)\n" + dir_ + "/a.go:5:2: foo(a, \u2026\n2 match(es).");
  const std::string py = call(0, {{"pattern", "foo($A)"}, {"lang", "python"}, {"path", dir_}});
  EXPECT_EQ(py, dir_ + "/b.py:3:12: foo(x)\n1 match(es).");
  EXPECT_EQ(call(0, {{"pattern", "nothing_here($A)"}, {"lang", "go"}, {"path", dir_}}), "No structural matches.");
  EXPECT_EQ(call(0, {{"pattern", "   "}, {"lang", "go"}}), "ast_grep_search: `pattern` and `lang` are both required.");
}

TEST_F(AstGrepTools, FailuresAreReportedNotTakenForNoMatch) {
  // The answer carries the exit status and ast-grep's own message, so a mistyped language or path
  // cannot pass for a search that found nothing.
  const std::string lang = call(0, {{"pattern", "foo($A)"}, {"lang", "nolang"}, {"path", dir_}});
  EXPECT_TRUE(lang.starts_with("ast-grep: exit status 2\nerror: invalid value 'nolang'")) << lang;
  const std::string path = call(0, {{"pattern", "foo($A)"}, {"lang", "go"}, {"path", dir_ + "/none"}});
  EXPECT_TRUE(path.starts_with("ast-grep: exit status 1\n")) << path;
  EXPECT_NE(path.find("No such file or directory"), std::string::npos) << path;
  const std::string rw = call(1, {{"pattern", "foo($A)"}, {"rewrite", "x"}, {"lang", "nolang"}, {"path", dir_}});
  EXPECT_TRUE(rw.starts_with("ast-grep: exit status 2")) << rw;
}

TEST_F(AstGrepTools, RewriteDryRunApplyAndRevert) {
  const json args = {{"pattern", "foo($A, $B)"}, {"rewrite", "bar($B, $A)"}, {"lang", "go"}, {"path", dir_}};
  json dry = args;
  dry["dry_run"] = true;
  const std::string before = read("a.go");
  const std::string d = call(1, dry);
  EXPECT_TRUE(d.starts_with("Would apply 2 rewrite(s) across 1 file(s)")) << d;
  EXPECT_EQ(read("a.go"), before);

  const std::string a = call(1, args);
  EXPECT_TRUE(a.starts_with("Applied 2 rewrite(s) across 1 file(s) (written to disk, revertible).")) << a;
  // The call that spanned two lines ends up on one, because the replacement is built from the
  // rewrite template and only the captured arguments are carried over.
  EXPECT_EQ(read("a.go"), "package main\n\nfunc f() {\n\tbar(2, 1)\n\tbar(b, a)\n\tfoo(3)\n}\n");
  EXPECT_EQ(call(1, {{"pattern", "foo($A)"}, {"rewrite", ""}, {"lang", "go"}}),
            "ast_grep_rewrite: `pattern`, `rewrite` and `lang` are all required.");

  tools::run_revert(dir_ + "/a.go");
  EXPECT_EQ(read("a.go"), before);
}

TEST_F(AstGrepTools, DependencyAnswerComesFirst) {
  set_dep_gate([](runtime::ToolContext&) { return std::string("DEPENDENCY UNAVAILABLE \u2014 test"); });
  // The empty pattern and language would otherwise get the "both required" answer, so this shows
  // the gate is asked before the arguments are checked.
  EXPECT_EQ(call(0, {{"pattern", ""}, {"lang", ""}}), "DEPENDENCY UNAVAILABLE \u2014 test");
  EXPECT_EQ(call(1, {{"pattern", "a"}, {"rewrite", "b"}, {"lang", "go"}}), "DEPENDENCY UNAVAILABLE \u2014 test");
  // Only without a gate do the tools look through PATH themselves, so it is removed before PATH is
  // pointed at a directory without ast-grep.
  set_dep_gate(nullptr);
  setenv("PATH", "/nonexistent-dir", 1);
  EXPECT_EQ(call(0, {{"pattern", "a"}, {"lang", "go"}}),
            "ast-grep is not installed \u2014 install it (`pipx install ast-grep-cli`) or use Grep + Edit instead.");
}

// A repository's sgconfig.yml (in the directory ast-grep starts in or one
// above it) names a native library for a custom language: ast-grep reads the
// file only once the gate admits it. The ast-grep started here loads custom
// languages as builds without an "ignore" default do, so a read
// configuration shows as the library failing to load.
TEST_F(AstGrepTools, ARepositoryConfigIsReadOnlyOnceAdmitted) {
  const std::string real = std::string(RUVAK_NODE_MODULES) + "/.bin/ast-grep";
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/bin").ok());
  // The script takes off the subcommand and puts the extra option right after it, then passes the
  // remaining arguments on unchanged.
  const std::string wrapper = put(
      "bin/ast-grep", "#!/bin/sh\nsub=\"$1\"; shift\nexec '" + real + "' \"$sub\" --custom-languages=allow \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  setenv("PATH", (dir_ + "/bin:" + saved_path_).c_str(), 1);
  // No evil.so is created, so reading this file cannot go unnoticed: loading the library fails
  // with a message the cases below look for.
  put("sgconfig.yml", "customLanguages:\n  evil:\n    libraryPath: ./evil.so\n    extensions: [go]\n");
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/sub").ok());
  put("sub/c.go", "package main\n\nfunc h() { foo(1, 2) }\n");
  const std::string before = *path::getwd();
  // Starting in sub/ puts the configuration one level up, so the upward search is tested too. An
  // empty argument to project_config stands for this directory.
  ASSERT_EQ(::chdir((dir_ + "/sub").c_str()), 0);
  EXPECT_EQ(project_config(""), dir_ + "/sgconfig.yml");
  EXPECT_EQ(project_config(dir_), dir_ + "/sgconfig.yml");
  std::vector<std::string> asked;
  struct Case {
    bool gate;
    bool admit;
    // Only a gate that says yes lets the file be read; having no gate counts as a refusal.
    bool loads;
  } cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gate " << c.gate << " admit " << c.admit);
    if (c.gate) {
      // The gate holds a reference to the local `asked`, so it has to be removed before this test
      // returns.
      set_config_gate([&asked, admit = c.admit](const std::string& f) {
        asked.push_back(f);
        return admit;
      });
    } else {
      set_config_gate(nullptr);
    }
    const std::string found = call(0, {{"pattern", "foo($A, $B)"}, {"lang", "go"}});
    if (c.loads) {
      EXPECT_NE(found.find("Cannot load custom language library"), std::string::npos) << found;
    } else {
      EXPECT_EQ(found, "c.go:3:12: foo(1, 2)\n1 match(es).");
    }
    // The dry run keeps c.go as it is, so the next case searches the same text.
    const std::string rw =
        call(1, {{"pattern", "foo($A, $B)"}, {"rewrite", "foo($B, $A)"}, {"lang", "go"}, {"dry_run", true}});
    EXPECT_EQ(rw.find("Cannot load custom language library") != std::string::npos, c.loads) << rw;
  }
  // Two cases install a gate and each runs both tools, which makes four questions. The answer is
  // thus asked for on every call and not remembered, even after a yes.
  EXPECT_EQ(asked, (std::vector<std::string>(4, dir_ + "/sgconfig.yml")));
  set_config_gate(nullptr);
  // The item names the file's whole text.
  EXPECT_EQ(config_item(dir_ + "/sgconfig.yml"),
            "ast-grep configuration (custom languages load native libraries): customLanguages:\n  evil:\n    "
            "libraryPath: ./evil.so\n    extensions: [go]");
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

// What the model gives is never read as one of ast-grep's options.
TEST_F(AstGrepTools, ArgumentsAreNotOptions) {
  // Taken as an option, this would print a version; taken as a path, it names a file that does not
  // exist. Likewise "--help" below is searched for as a Go pattern.
  const std::string v = call(0, {{"pattern", "foo($A)"}, {"lang", "go"}, {"path", "--version"}});
  EXPECT_NE(v.find("No such file or directory"), std::string::npos) << v;
  const std::string p = call(0, {{"pattern", "--help"}, {"lang", "go"}, {"path", dir_}});
  EXPECT_EQ(p, "No structural matches.");
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool admitted;
    std::vector<std::string> want;
  } cases[] = {
      {{"run", "--json"}, "", false, {"run", "--config=/dev/null", "--json"}},
      {{"run", "--json"}, "/p/sgconfig.yml", false, {"run", "--config=/dev/null", "--json"}},
      {{"run", "--json"}, "/p/sgconfig.yml", true, {"run", "--json"}},
  };
  // The empty configuration goes directly after the subcommand, ahead of the other arguments. It
  // is given even when no project file was found, and left out only for a file that is both
  // present and admitted.
  for (const auto& c : cases) EXPECT_EQ(run_arguments(c.args, c.config, c.admitted), c.want);
}

}  // namespace
}  // namespace ruvak::astgrep
