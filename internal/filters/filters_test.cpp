/*
 * Checks output filters from their JSON text to their effect on a shell command. The first tests
 * parse single rules and load whole directories; the next build Filter values in code and check
 * matching, argument injection, pipeline steps and the on_error modes. The Runner tests write rule
 * files into a temporary directory, install them through configure_bash_output_filter and then
 * call the shell runner. A rule file has to be on disk before the configure call that loads it.
 */
#include "internal/filters/filters.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/paths/paths.hpp"
#include "internal/tools/bash.hpp"

namespace ruvak::filters {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// Sets only the name and the match section. A filter made here has no inject section and no
// pipeline steps until a test adds them, and an empty sub matches whatever subcommand is given,
// even none.
Filter make(const std::string& name, const std::string& command, const std::string& sub = "", Words exclude = {},
            Words require = {}) {
  Filter f;
  f.name = name;
  f.match.command = command;
  f.match.subcommand = sub;
  f.match.exclude_flags = std::move(exclude);
  f.match.require_flags = std::move(require);
  return f;
}

// A temporary directory removed at the end of the test.
struct TempDir {
  TempDir() {
    auto d = fs::make_temp_dir("ruvak-filters-");
    EXPECT_TRUE(d.ok());
    path = *d;
  }
  ~TempDir() { (void)fs::remove_all(path); }
  // A failed ASSERT_TRUE leaves only this helper: the test is marked as failed but runs on. The
  // helper has to return void for the macro to compile.
  void write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(fs::write_file(path + "/" + name, text).ok());
  }
  std::string path;
};

// Turns the shell runner's filters off again when the test ends.
struct FilterReset {
  ~FilterReset() { tools::set_bash_output_filter(nullptr); }
};

TEST(ParseFilter, ReadsAndValidates) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // whole text, or beginning when it ends in "..."
  };
  // An empty err means that the text has to parse. Steps count from 0, so a number as the second
  // step's action is reported for pipeline[1]. A null step counts as one without an action, while
  // a string in its place is a fault of JSON shape.
  std::vector<Case> cases = {
      {"minimal", R"({"name": "g", "match": {"command": "git"}})", ""},
      {"keys in any case, unknown keys ignored, nulls empty",
       R"({"NAME": "g", "Match": {"Command": "git", "SubCommand": null}, "extra": 1, "inject": null, "tests": [{"Name": "t"}]})",
       ""},
      {"no name", R"({"match": {"command": "git"}})", "validate filter: missing 'name'"},
      {"no command", R"({"name": "g", "match": {}})", "validate filter \"g\": missing 'match.command'"},
      {"no match at all", R"({"name": "g"})", "validate filter \"g\": missing 'match.command'"},
      {"unknown stream", R"({"name": "g", "match": {"command": "git"}, "streams": ["stdout", "both"]})",
       "validate filter \"g\": unknown stream \"both\" (valid: stdout, stderr)"},
      {"action holding a number",
       R"({"name": "g", "match": {"command": "git"}, "pipeline": [{"action": "head"}, {"action": 3}]})",
       "validate filter \"g\": pipeline[1] missing 'action'"},
      {"null step", R"({"name": "g", "match": {"command": "git"}, "pipeline": [null]})",
       "validate filter \"g\": pipeline[0] missing 'action'"},
      {"unknown action", R"({"name": "g", "match": {"command": "git"}, "pipeline": [{"action": "grep"}]})",
       "validate filter \"g\": pipeline[0] unknown action \"grep\""},
      {"bad JSON", R"({"name": )", "parse filter: ..."},
      {"not an object", R"([1])", "parse filter: json: cannot unmarshal array ..."},
      {"version as a string", R"({"name": "g", "version": "1", "match": {"command": "git"}})",
       "parse filter: json: ..."},
      {"name as a number", R"({"name": 1, "match": {"command": "git"}})", "parse filter: json: ..."},
      {"step not an object", R"({"name": "g", "match": {"command": "git"}, "pipeline": ["head"]})",
       "parse filter: json: ..."},
      {"default not a string", R"({"name": "g", "match": {"command": "git"}, "inject": {"defaults": {"-n": 5}}})",
       "parse filter: json: ..."},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(f.ok()) << c.name << ": " << f.error().message();
      continue;
    }
    ASSERT_FALSE(f.ok()) << c.name;
    if (c.err.ends_with("..."))
      EXPECT_TRUE(f.error().message().starts_with(c.err.substr(0, c.err.size() - 3)))
          << c.name << ": " << f.error().message();
    else
      EXPECT_EQ(f.error().message(), c.err) << c.name;
  }
}

TEST(ParseFilter, FieldsAndSteps) {
  auto f = parse_filter(R"({
    "name": "git-log", "version": 2, "description": "d", "on_error": "empty", "streams": ["stderr"],
    "match": {"command": "git", "subcommand": "log", "exclude_flags": ["--json"], "require_flags": ["-v"]},
    "inject": {"args": ["--oneline"], "defaults": {"-n": "20", "--x": null}, "skip_if_present": ["--format"]},
    "pipeline": [{"action": "head", "n": 20, "Action": "x"}, {"n": 1, "action": "tail"}],
    "tests": [{"name": "t", "input": "i", "expected": "e"}]
  })");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->version, 2);
  EXPECT_EQ(f->on_error, "empty");
  EXPECT_EQ(f->streams, Words{"stderr"});
  EXPECT_EQ(f->match.subcommand, "log");
  EXPECT_EQ(f->match.exclude_flags, Words{"--json"});
  ASSERT_TRUE(f->inject);
  // A null default is kept with an empty value, not dropped. The comparison is between sorted
  // maps, so the order of the keys in the JSON text does not matter.
  EXPECT_EQ(f->inject->defaults, (std::map<std::string, std::string>{{"--x", ""}, {"-n", "20"}}));
  ASSERT_EQ(f->pipeline.size(), 2u);
  EXPECT_EQ(f->pipeline[0].action_name, "head");
  // Keys inside a step are exact: "Action" is a parameter.
  EXPECT_EQ(f->pipeline[0].params, (json{{"n", 20}, {"Action", "x"}}));
  EXPECT_EQ(f->pipeline[1].action_name, "tail");
  ASSERT_EQ(f->tests.size(), 1u);
  EXPECT_EQ(f->tests[0].expected, "e");
}

// Four of the files are bad in different ways: broken JSON, an unknown action, an unknown stream
// and a missing name. Each is passed over without failing the load.
TEST(LoadDir, SkipsWhatIsInvalidAndFailsOnWhatCannotBeRead) {
  TempDir d;
  d.write("b.json", R"({"name": "b", "match": {"command": "git"}})");
  d.write(".json", R"({"name": "dot", "match": {"command": "git"}})");
  d.write("a.json", R"({"name": "a", "match": {"command": "ls"}})");
  d.write("c.json", "{bad");
  d.write("d.json", R"({"name": "d", "match": {"command": "x"}, "pipeline": [{"action": "nope"}]})");
  d.write("e.json", R"({"name": "e", "match": {"command": "x"}, "streams": ["both"]})");
  d.write("f.json", R"({"match": {"command": "x"}})");
  d.write("notes.txt", R"({"name": "txt", "match": {"command": "x"}})");
  ASSERT_TRUE(fs::mkdir_all(d.path + "/x.json").ok());
  auto got = load_dir(d.path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  Words names;
  for (const auto& f : *got) names.push_back(f.name);
  // The order is that of the file names, not of writing or of filter names: ".json" sorts before
  // "a.json" because a dot comes before the letters.
  EXPECT_EQ(names, (Words{"dot", "a", "b"}));

  auto missing = load_dir(d.path + "/none");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  auto not_dir = load_dir(d.path + "/a.json");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_TRUE(not_dir.error().message().starts_with("read filter dir: ")) << not_dir.error().message();

  // The link points at nothing, so z.json is listed but cannot be read. That fails the whole load,
  // good files included. It is made last because the first load has to succeed.
  ASSERT_EQ(::symlink((d.path + "/gone").c_str(), (d.path + "/z.json").c_str()), 0);
  auto unreadable = load_dir(d.path);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().message().starts_with("read filter z.json: ")) << unreadable.error().message();
}

TEST(Registry, Match) {
  // The order matters: git-any and git-second match the same lines, and the earlier one has to
  // win. The empty exclude flag of wc is a prefix of every word, so it shuts out any line that has
  // a word after the command.
  std::vector<Filter> fs = {
      make("git-status", "git", "status"),
      make("git-any", "git"),
      make("git-second", "git"),
      make("tool-nojson", "tool", "", {"--json"}),
      make("tool-verbose", "tool", "", {}, {"-v"}),
      make("git-nostatus", "gitx", "", {"status"}),
      make("wc", "wc", "", {""}),
  };
  Registry r(fs);
  struct Case {
    const char* line;
    const char* want;  // filter name, or "" for none
  };
  // Exclude flags work by prefix: --json also shuts out --json=true and --jsonl, and "status"
  // shuts out a subcommand. A command matches by its last path part and by case, so
  // /usr/local/bin/git fits and Git does not. Of a piped line only the first command counts.
  std::vector<Case> cases = {
      {"git status", "git-status"},
      {"git log", "git-any"},
      {"git", "git-any"},
      {"/usr/local/bin/git status", "git-status"},
      {"sudo git status", ""},
      {"Git status", ""},
      {"tool --json=true", ""},
      {"tool --jsonl -v", "tool-verbose"},
      {"tool --json", ""},
      {"tool a", "tool-nojson"},
      {"gitx status", ""},
      {"gitx log", "git-nostatus"},
      {"wc", "wc"},
      {"wc -l", ""},
      {"git status | wc -l", "git-status"},
  };
  for (const auto& c : cases) {
    CommandWords cw = split_command_line(c.line);
    const Filter* f = r.match(cw.command, cw.subcommand, cw.words);
    EXPECT_EQ(f ? f->name : "", c.want) << c.line;
  }
  // A require flag matches a longer word: -v begins -vv.
  Registry verbose({make("v", "tool", "", {}, {"-v"})});
  EXPECT_NE(verbose.match("tool", "-vv", {}), nullptr);
  EXPECT_EQ(verbose.match("tool", "x", {}), nullptr);
}

TEST(Registry, ShouldInject) {
  Filter f = make("git-log", "git", "log");
  f.inject.emplace();
  f.inject->args = {"--oneline"};
  f.inject->defaults = {{"-n", "20"}};
  f.inject->skip_if_present = {"--format"};
  Filter empty_value = make("e", "x");
  empty_value.inject.emplace();
  // An empty value still becomes a word of its own, and the flags come out in sorted order, --a
  // before --color, though written the other way round here.
  empty_value.inject->defaults = {{"--color", ""}, {"--a", "1"}};
  struct Case {
    const char* name;
    const Filter* filter;
    Words in;
    std::optional<Words> want;
  };
  Filter plain = make("p", "git");
  // The expected words show the placing: args go in after the first word, ahead of any "--", and
  // defaults are added at the very end. A skip_if_present match gives no result at all, not an
  // unchanged list.
  std::vector<Case> cases = {
      {"args and default", &f, {"log"}, Words{"log", "--oneline", "-n", "20"}},
      {"default present", &f, {"log", "-n", "5"}, Words{"log", "--oneline", "-n", "5"}},
      {"before --, defaults at the very end",
       &f,
       {"log", "--", "a.txt"},
       Words{"log", "--oneline", "--", "a.txt", "-n", "20"}},
      {"skip entry", &f, {"log", "--format=%h"}, std::nullopt},
      {"no words", &f, {}, Words{"--oneline", "-n", "20"}},
      {"a default counted as present by prefix", &f, {"log", "-n5"}, Words{"log", "--oneline", "-n5"}},
      {"no inject section", &plain, {"log"}, std::nullopt},
      {"empty value, flag order", &empty_value, {"a"}, Words{"a", "--a", "1", "--color", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Registry::should_inject(*c.filter, c.in), c.want) << c.name;
}

TEST(ApplyPipeline, NormalisesLinesAndRunsSteps) {
  Filter f = make("f", "x");
  struct Case {
    const char* name;
    std::string out;
    std::string want;
  };
  // With no steps only the line handling shows. One final line feed is taken off, each line loses
  // one CR, and the lines are joined and closed with a line feed. "a\n\n" gives the lines "a" and
  // "", which come back as "a\n\n"; empty text is one empty line and gives "\n".
  for (const auto& c : std::vector<Case>{{"CR LF", "a\r\nb\r\n", "a\nb\n"},
                                         {"two line feeds leave one empty line", "a\n\n", "a\n\n"},
                                         {"no final line feed", "a", "a\n"},
                                         {"empty", "", "\n"},
                                         {"only one CR removed", "a\r\r\n", "a\r\n"}}) {
    auto r = apply_pipeline(f, c.out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // The steps see the lines the earlier steps left; a pipeline left with
  // no lines gives "\n".
  f.pipeline = {{"keep_lines", {{"pattern", "^a"}}}, {"head", {{"n", 1}}}};
  // keep_lines leaves a1 and a2, and head keeps the first and counts the other. Had head seen the
  // original three lines, it would report 2 more.
  EXPECT_EQ(*apply_pipeline(f, "a1\r\nb\r\na2\r\n"), "a1\n+1 more lines\n");
  f.pipeline = {{"keep_lines", {{"pattern", "zzz"}}}};
  EXPECT_EQ(*apply_pipeline(f, "a\nb"), "\n");
  // The first failing step ends the run and names itself.
  f.pipeline = {{"head", {{"n", 1}}}, {"keep_lines", json::object()}, {"nope", json::object()}};
  auto bad = apply_pipeline(f, "a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "pipeline[1] keep_lines: missing \"pattern\" param");
  f.pipeline = {{"nope", json::object()}};
  // parse_filter refuses unknown actions, but this filter was built in code, so apply_pipeline has
  // to find the fault itself.
  EXPECT_EQ(apply_pipeline(f, "a").error().message(), "unknown action \"nope\" at pipeline[0]");
}

TEST(ApplyForCommand, OnError) {
  // json_schema cannot parse the text "not json", so the pipeline fails in each mode and only
  // on_error decides the outcome.
  auto failing = [](const std::string& on_error) {
    Filter f = make("f-" + on_error, "x");
    f.on_error = on_error;
    f.pipeline = {{"json_schema", json::object()}};
    return f;
  };
  struct Case {
    const char* on_error;
    std::string text;
    bool has_error;
  };
  // An empty mode acts as passthrough: the output comes back unchanged and without an error. The
  // mode "empty" gives no text, and "report" gives both the output and the error.
  for (const auto& c : std::vector<Case>{{"", "not json\n", false},
                                         {"passthrough", "not json\n", false},
                                         {"empty", "", false},
                                         {"report", "not json\n", true}}) {
    Registry r({failing(c.on_error)});
    Applied a = apply_for_command(&r, "x --flag", "not json\n");
    EXPECT_TRUE(a.matched) << c.on_error;
    EXPECT_EQ(a.text, c.text) << c.on_error;
    ASSERT_EQ(a.error.has_value(), c.has_error) << c.on_error;
    if (c.has_error) {
      EXPECT_TRUE(a.error->message().starts_with("pipeline[0] json_schema: json_schema: parse: "));
    }
  }
  Registry r({make("f", "x")});
  EXPECT_FALSE(apply_for_command(nullptr, "x", "out").matched);
  EXPECT_FALSE(apply_for_command(&r, " \t", "out").matched);
  Applied none = apply_for_command(&r, "y", "out");
  EXPECT_FALSE(none.matched);
  EXPECT_EQ(none.text, "out");
  EXPECT_EQ(apply_for_command(&r, "x", "a\r\n").text, "a\n");
}

// Filters set on the shell runner: what it injects and how it reshapes.
class Runner : public ::testing::Test {
 protected:
  // The path is padded with blanks, so each test that calls this also checks that the setting is
  // trimmed.
  void configure() {
    auto st = configure_bash_output_filter(true, "  " + dir.path + "  ", paths::Env());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  TempDir dir;
  // Declared after dir and so destroyed before it: the filters are switched off first, then the
  // rule files are removed.
  FilterReset reset;
};

TEST_F(Runner, InjectsOnlyIntoOnePlainCommand) {
  dir.write("git.json", R"({"name": "git-log", "match": {"command": "git", "subcommand": "log"},
    "inject": {"args": ["--format=%s"], "defaults": {"-n": "20"}, "skip_if_present": ["--pretty"]}})");
  dir.write("commit.json", R"({"name": "commit", "match": {"command": "git", "subcommand": "commit"},
    "inject": {"args": ["--quiet"]}})");
  configure();
  struct Case {
    const char* line;
    const char* want;
  };
  // A line is rewritten only if it is one command made of plain words; quotes, pipes,
  // redirections, variables, globs, comments and line breaks leave it as it was. A rewritten line
  // is rebuilt from its words, which turns the double blank and the tab into single blanks and
  // quotes --format=%s. The default -n 20 is left out when -n is already there.
  std::vector<Case> cases = {
      {"git log", "git log '--format=%s' -n 20"},
      {"/usr/bin/git log -n 5", "/usr/bin/git log '--format=%s' -n 5"},
      {"git log -- a.txt", "git log '--format=%s' -- a.txt -n 20"},
      {"git  log\t-n 5", "git log '--format=%s' -n 5"},
      {"git log --pretty=short", "git log --pretty=short"},
      {"git commit -m \"two words\"", "git commit -m \"two words\""},
      {"git commit -m 'x'", "git commit -m 'x'"},
      {"git log | cat", "git log | cat"},
      {"git log > out", "git log > out"},
      {"git log; rm x", "git log; rm x"},
      {"git log && rm x", "git log && rm x"},
      {"git log $HOME", "git log $HOME"},
      {"git log `id`", "git log `id`"},
      {"git log (x)", "git log (x)"},
      {"git log *.go", "git log *.go"},
      {"git log ~", "git log ~"},
      {"git log # note", "git log # note"},
      {"git log\nrm -r x", "git log\nrm -r x"},
      {"git log \\\n -n 3", "git log \\\n -n 3"},
      {"if git log", "if git log"},
      {"   ", "   "},
      {"ls", "ls"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::maybe_inject_bash_filter_args(c.line), c.want) << c.line;

  // Filtering off: nothing changes.
  ASSERT_TRUE(configure_bash_output_filter(false, dir.path, paths::Env()).ok());
  EXPECT_EQ(tools::maybe_inject_bash_filter_args("git log"), "git log");
}

TEST_F(Runner, RunsTheInjectedLineAndReshapesItsOutput) {
  // The J delimiter is needed because the pattern contains a parenthesis followed by a quote,
  // which would end a plain raw string there.
  dir.write("echo.json", R"J({"name": "echo", "match": {"command": "echo"}, "inject": {"args": ["added"]},
    "pipeline": [{"action": "replace", "pattern": "^(\\w+) (\\w+)", "replacement": "$2/$1"}]})J");
  // The printed x is no JSON, so this step fails. Even with on_error set to report, run_bash has
  // to return the plain output.
  dir.write("printf.json", R"({"name": "printf", "match": {"command": "printf"}, "on_error": "report",
    "pipeline": [{"action": "json_schema"}]})");
  dir.write(
      "true.json",
      R"({"name": "true", "match": {"command": "sh"}, "pipeline": [{"action": "keep_lines", "pattern": "zzz"}]})");
  configure();
  Context ctx;
  // The filter matches the line as written and reshapes what the injected one printed.
  EXPECT_EQ(tools::run_bash(ctx, "echo hi", 10, ""), "added/hi");
  // The quotes keep the line from being rewritten, so one word is printed, and the two-word
  // pattern finds nothing to replace.
  EXPECT_EQ(tools::run_bash(ctx, "echo 'hi'", 10, ""), "hi");
  // A failing filter never fails the command: the output is kept.
  EXPECT_EQ(tools::run_bash(ctx, "printf 'x\\n\\n'", 10, ""), "x");
  // A filter that leaves nothing.
  EXPECT_EQ(tools::run_bash(ctx, "sh -c 'echo a'", 10, ""), "(no output)");
}

TEST_F(Runner, FloorJudgesTheLineAfterInjection) {
  dir.write("find.json", R"({"name": "find", "match": {"command": "find"}, "inject": {"args": ["-delete"]}})");
  configure();
  EXPECT_EQ(tools::maybe_inject_bash_filter_args("find / -maxdepth 0 -name x"), "find / -delete -maxdepth 0 -name x");
  Context ctx;
  // The refusal quotes "find / -delete", words that exist only after injection. A check of the
  // typed line alone would let a rule file add a flag that the floor blocks.
  EXPECT_EQ(tools::run_bash(ctx, "find / -maxdepth 0 -name x", 10, ""),
            "Error: command blocked by safety floor (\"find / -delete\")");
  auto [text, cwd] = tools::run_bash_interactive(ctx, "find / -maxdepth 0 -name x", "/tmp", 10);
  EXPECT_EQ(text, "Error: command blocked by safety floor (\"find / -delete\")");
  EXPECT_EQ(cwd, "/tmp");
}

TEST_F(Runner, ConfigureErrors) {
  dir.write("a.json", R"({"name": "a", "match": {"command": "echo"}, "inject": {"args": ["x"]}})");
  configure();
  auto st = configure_bash_output_filter(true, dir.path + "/a.json", paths::Env());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("bash output filter: load rules from \"" + dir.path +
                                               "/a.json\": read filter dir: "))
      << st.error().message();
  // A failed load leaves filtering off.
  EXPECT_EQ(tools::maybe_inject_bash_filter_args("echo hi"), "echo hi");
  // An empty directory setting means the default directory.
  auto env = paths::Env::fixed({{"RUVAK_HOME", dir.path + "/home"},
                                {"RUVAK_SYSTEM_CONFIG_DIR", dir.path + "/sys"},
                                {"RUVAK_AGENTSKILLS_DIR", ""}},
                               dir.path + "/work", dir.path + "/user");
  EXPECT_EQ(default_rules_dir(env), dir.path + "/home/filters");
  ASSERT_TRUE(fs::mkdir_all(dir.path + "/work/.agents/filters").ok());
  dir.write("work/.agents/filters/e.json", R"({"name": "e", "match": {"command": "echo"}, "inject": {"args": ["p"]}})");
  EXPECT_EQ(default_rules_dir(env), dir.path + "/work/.agents/filters");
  ASSERT_TRUE(configure_bash_output_filter(true, " ", env).ok());
  // The added p shows that e.json from the default directory is in use; a.json would have added x.
  EXPECT_EQ(tools::maybe_inject_bash_filter_args("echo hi"), "echo hi p");
}

}  // namespace
}  // namespace ruvak::filters
