/*
 * Drives main_with in process and checks the exit status, the text on both streams, and which
 * handler ran with which words. The Harness supplies recording handlers for the front end, the TUI
 * and permissions, and leaves the others unset, so those commands behave as absent from the build.
 * Its output and records pile up from call to call, so the tests build a new Harness for each
 * command line. The optional boolean parser is tested directly, without the Harness.
 */
#include "cmd/entry/entry.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ruvak::entry {
namespace {

// The handlers capture `this`, so a Harness must stay where it was built; a copy's handlers would
// record into the original.
struct Harness {
  std::string out, err;
  std::string called;
  std::vector<std::string> words;
  Options seen;
  std::map<std::string, std::string> env;
  Commands cmds;
  Harness() {
    cmds.cli = [this](const Context&, const std::vector<std::string>& w, const Options& o) {
      called = "cli";
      words = w;
      seen = o;
      return Status();
    };
    // Leaves `words` alone, as this handler is given none; the "TUI extra" case therefore expects
    // an empty list.
    cmds.tui = [this](const Context&, const Options& o) {
      called = "tui";
      seen = o;
      return Status();
    };
    cmds.permissions = [this](const Context&, const std::vector<std::string>& r) {
      called = "permissions";
      words = r;
      return Status();
    };
  }
  // The environment comes from `env` at the time of the call, so a test fills the map before
  // calling. Variables of the test process play no part.
  int main(std::vector<std::string> args) {
    Streams s{[this](std::string_view v) { out += v; }, [this](std::string_view v) { err += v; }};
    return main_with(args, cmds, BuildStamps{"v0.1.0", "abc1234", "2026-12-14T09:30:05Z"}, s, ruvak::env::fixed(env));
  }
};

// Written out in full instead of reusing the text in entry.cpp, so an unintended change there is
// caught. Flags are listed by name, not in the order they are bound: -config comes first although
// -softskills is bound first. The one-letter -d has its help on the same line, the longer names on
// the next.
const std::string kUsage =
    "ruvak \xE2\x80\x94 single-binary harness for the agent toolkit.\n"
    "\n"
    "Usage:\n"
    "  ruvak [flags] [prompt...]      run a one-shot turn (or REPL if stdin is a TTY)\n"
    "  ruvak [flags] run [prompt]     same as above; the explicit form\n"
    "  ruvak [flags] tui              launch the interactive TUI\n"
    "  ruvak [flags] curate ...       run the soft-skill curator one-shot\n"
    "  ruvak [flags] reindex-precedents  rebuild the cross-session precedent index\n"
    "  ruvak [flags] reindex-docs        rebuild the documentation semantic index\n"
    "  ruvak [flags] reindex-sessions    rebuild the past-session search index\n"
    "  ruvak [flags] embed-test [text]   probe the configured embedder (semantic recall)\n"
    "  ruvak import-agent <file|->    import a Claude Code sub-agent (a .md or .json file; - reads stdin)\n"
    "  ruvak version                  print version information\n"
    "  ruvak help                     show this help\n"
    "\n"
    "Flags (must appear before any subcommand or prompt):\n"
    "  -config string\n"
    "    \tPath to runtime JSON config file (default: $RUVAK_CONFIG_PATH, else agents.json of .agents/, ~/.ruvak/ and "
    "/etc/ruvak/, merged)\n"
    "  -curator-enabled string\n"
    "    \tEnable/disable auto-curator hook (true/false)\n"
    "  -d\tLog full conversation/event payloads (shorthand)\n"
    "  -debug\n"
    "    \tLog full conversation/event payloads\n"
    "  -name string\n"
    "    \tApplication name\n"
    "  -softskills string\n"
    "    \tDirectory to load curator-generated soft-skills from\n";

TEST(Entry, HelpAndVersion) {
  // Words after "help" are ignored, a flag may come before it, and after "--" the "-h" is still
  // read as the command. An empty `called` shows that no handler ran.
  for (auto args :
       std::vector<std::vector<std::string>>{{"help", "me"}, {"-h"}, {"--HELP"}, {"-d", "--help"}, {"--", "-h"}}) {
    Harness h;
    EXPECT_EQ(h.main(args), 0);
    EXPECT_EQ(h.err, kUsage);
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(h.called, "");
  }
  // The same rules hold for version, including upper case and extra words, but its text goes to
  // standard output.
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"-v"}, {"-d", "--version"}, {"VERSION", "x"}}) {
    Harness h;
    EXPECT_EQ(h.main(args), 0);
    EXPECT_EQ(h.out, "ruvak v0.1.0 (commit abc1234, built 2026-12-14T09:30:05Z)\n");
  }
}

// An unknown flag stops everything: "hello" never reaches the front end as a prompt. "-help" with
// one dash is not among the words parse_flags stops at, so the flag parser handles it and the
// status is 2, with usage but no error line.
TEST(Entry, FlagErrorsExitTwoWithUsage) {
  Harness h;
  EXPECT_EQ(h.main({"-nope", "hello"}), 2);
  EXPECT_EQ(h.err, "flag provided but not defined: -nope\n" + kUsage);
  EXPECT_EQ(h.called, "");
  Harness h2;
  EXPECT_EQ(h2.main({"-help"}), 2);
  EXPECT_EQ(h2.err, kUsage);
}

// "RUN help" shows that the word after "run" is plain prompt text, not the help command. "run -d"
// shows that flag parsing ends at the first word, so -d is passed on instead of turning on debug.
TEST(Entry, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    std::string called;
    std::vector<std::string> words;
  } cases[] = {
      {{}, "cli", {}},
      {{"Fix", "the", "bug"}, "cli", {"Fix", "the", "bug"}},
      {{"RUN", "help"}, "cli", {"help"}},
      {{"run", "-d"}, "cli", {"-d"}},
      {{"TUI", "extra"}, "tui", {}},
      {{"permissions", "convert", "x.json"}, "permissions", {"convert", "x.json"}},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.main(c.args), 0);
    EXPECT_EQ(h.called, c.called);
    EXPECT_EQ(h.words, c.words);
  }
}

TEST(Entry, ConfigPathFallbackAndFatal) {
  Harness h;
  // Blanks and the line feed around the variable's value must be gone when the handler sees the
  // path.
  h.env["RUVAK_CONFIG_PATH"] = "  /etc/x.json \n";
  EXPECT_EQ(h.main({"hi"}), 0);
  EXPECT_EQ(h.seen.config_path, "/etc/x.json");
  Harness typed;
  typed.env["RUVAK_CONFIG_PATH"] = "/ignored";
  // The flag beats the variable, and its value arrives with its blanks untouched.
  EXPECT_EQ(typed.main({"-config", " a.json ", "hi"}), 0);
  EXPECT_EQ(typed.seen.config_path, " a.json ");

  Harness failing;
  // Replaces the recording handler with one that fails, to check the "fatal: " line and status 1.
  failing.cmds.cli = [](const Context&, const std::vector<std::string>&, const Options&) {
    return Status(Error("runtime config: boom"));
  };
  EXPECT_EQ(failing.main({"hi"}), 1);
  EXPECT_EQ(failing.err, "fatal: runtime config: boom\n");

  // No curate handler is set, so run returns the error itself. The status is 1, not 2, because the
  // flags were parsed without trouble.
  Harness missing;
  EXPECT_EQ(missing.main({"curate"}), 1);
  EXPECT_EQ(missing.err, "fatal: curate: not available in this build\n");
}

TEST(Entry, OptionalBool) {
  // The arrow reaches through the Result to the optional inside it: blank text is a success
  // without a value.
  EXPECT_FALSE(parse_optional_bool("  ")->has_value());
  EXPECT_EQ(parse_optional_bool(" True ")->value(), true);
  EXPECT_EQ(parse_optional_bool("0")->value(), false);
  // "yes" is not an accepted spelling, and the message quotes it without the surrounding blanks.
  auto bad = parse_optional_bool(" yes ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid boolean \"yes\" (expected true/false)");
}

}  // namespace
}  // namespace ruvak::entry
