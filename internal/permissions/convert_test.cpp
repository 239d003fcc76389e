/*
 * Runs the permissions command in-process with string streams for its three standard streams, then
 * checks the returned status, both outputs and the files left on disk. File-based cases write
 * their input into a fresh temporary directory, and the larger ones compare results with files
 * under testdata. Besides the converted text, the checks pin down order: what fails before a
 * backup or output file exists, and which error wins when two apply.
 */
#include "internal/permissions/convert.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"

namespace ruvak::permissions {
namespace {

// The command's own constant is local to convert.cpp, so this second copy has to be edited
// together with it.
const char* const kUsage =
    "Usage:\n"
    "  ruvak permissions convert [-w] <file|->   Upgrade an old-format ruvak\n"
    "                                           permissions.json to the new\n"
    "                                           nomenclature. -w rewrites in place\n"
    "                                           (with a .bak backup).\n"
    "  ruvak permissions import  [-o out] <file|->  Convert a Claude Code\n"
    "                                           settings.json (or its permissions\n"
    "                                           block) into a ruvak permissions.json.\n";

// Looks beside this source file, unless RUVAK_SOURCE_DIR gives the root of the source tree, which
// helps when __FILE__ is not a path usable from the working directory. A missing fixture records a
// failure and yields "", so the calling test goes on.
std::string fixture(const std::string& name) {
  std::string dir = path::dir(__FILE__);
  if (const char* src = std::getenv("RUVAK_SOURCE_DIR")) dir = std::string(src) + "/internal/permissions";
  auto data = fs::read_file(dir + "/testdata/" + name);
  EXPECT_TRUE(data.ok()) << name;
  return data.ok() ? *data : "";
}

struct CmdRun {
  Status status;
  std::string out, err;
};

// With the default `stdin_text`, a command that reads "-" sees an input that ends at once. The
// streams are copied out after the command returns, so `out` and `err` are complete even when it
// fails.
CmdRun run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  CmdRun r;
  r.status = run_permissions(args, in, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// GoogleTest builds a new object for each test, so every test gets its own directory and fixed
// names such as "permissions.json" cannot collide between tests.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-cmd-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  // Writing the same name again replaces the file, which lets a table-driven test reuse one name
  // for all its rows.
  std::string put(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(fs::write_file(p, text).ok());
    return p;
  }
  std::string dir_;
};

// Covers the words handled before any flag parsing. All six rows print the usage text to `err` and
// nothing to `out`; only the status tells help from a mistake.
TEST(PermissionsCommand, SubcommandWords) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for success
  } cases[] = {
      {{}, "a subcommand is required (convert or import)"},
      {{"help"}, ""},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"Convert", "x"}, "unknown subcommand \"Convert\""},
      {{"frobnicate"}, "unknown subcommand \"frobnicate\""},
  };
  for (const auto& c : cases) {
    CmdRun r = run(c.args);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok());
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message(), c.error);
    }
  }
}

TEST_F(CommandTest, ConvertLegacyFixtureToStdout) {
  std::string src = put("permissions.json", fixture("legacy_permissions.json"));
  std::string logged;
  // The sink gets `logged` back through its untyped user pointer. The dropped-rule message is
  // looked for in the log, not in `r.err`.
  log::set_sink([](std::string_view line, void* u) { *static_cast<std::string*>(u) += line; }, &logged);
  CmdRun r = run({"convert", src});
  // Reset before the first assertion, because a failed ASSERT returns from the test and would
  // leave the logger holding a pointer to a dead local string.
  log::set_sink(nullptr, nullptr);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.out, fixture("legacy_permissions.converted.json"));
  EXPECT_EQ(*fs::read_file(src), fixture("legacy_permissions.json")) << "without -w the file is unchanged";
  // An allow rule that cannot be converted is dropped and the run still succeeds, since losing it
  // only narrows access; a deny rule in the same state stops the conversion.
  EXPECT_NE(logged.find(src + ": dropped allow rule \"(unclosed\""), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(src + ".bak"));
}

TEST_F(CommandTest, ConvertInPlaceKeepsBackupAndMode) {
  std::string src = put("permissions.json", fixture("legacy_permissions.json"));
  // Differs from the 0644 that the command passes when it writes, so the mode check below can tell
  // a kept mode from a newly set one.
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  CmdRun r = run({"convert", "-w", src});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "converted " + src + " (backup at " + src + ".bak)\n");
  EXPECT_EQ(*fs::read_file(src + ".bak"), fixture("legacy_permissions.json"));
  EXPECT_EQ(*fs::read_file(src), fixture("legacy_permissions.converted.json"));
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  // A current-form file is accepted and normalised. Every run keeps its own
  // backup: the original stays in the first one.
  for (int n = 1; n <= 2; n++) {
    // "--w" is accepted like "-w". The file is already converted by now, so each backup of these
    // runs equals the file itself: run 1 writes ".bak.1" and run 2 ".bak.2", while ".bak" keeps
    // the legacy text.
    CmdRun again = run({"convert", "--w", src});
    ASSERT_TRUE(again.status.ok()) << again.status.error().message();
    std::string backup = src + ".bak." + std::to_string(n);
    EXPECT_EQ(again.err, "converted " + src + " (backup at " + backup + ")\n");
    EXPECT_EQ(*fs::read_file(backup), fixture("legacy_permissions.converted.json"));
    EXPECT_EQ(*fs::read_file(src), fixture("legacy_permissions.converted.json"));
  }
  EXPECT_EQ(*fs::read_file(src + ".bak"), fixture("legacy_permissions.json"));
  // Three in-place runs make exactly three backups, the unnumbered one and two numbered ones.
  EXPECT_FALSE(fs::exists(src + ".bak.3"));
}

TEST_F(CommandTest, ConvertStopsAtADenyRuleItCannotCarryOver) {
  // The first deny rule and the allow rule are convertible; the unbalanced parenthesis in
  // "(unclosed" alone makes the conversion fail.
  const std::string legacy = R"J({"always_deny":["rm -rf","(unclosed"],"always_allow":["^Read "]})J";
  std::string src = put("permissions.json", legacy);
  // Both modes must stop in the same way, because the parse comes before the choice between
  // printing and rewriting.
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place);
    std::vector<std::string> args = {"convert"};
    if (in_place) args.push_back("-w");
    args.push_back(src);
    CmdRun r = run(args);
    ASSERT_FALSE(r.status.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // detail after the prefix is left open.
    EXPECT_EQ(r.status.error().message().rfind("parse " + src + ": cannot convert deny rule \"(unclosed\": ", 0), 0u)
        << r.status.error().message();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(*fs::read_file(src), legacy);
    // The backup is made only after a successful parse, so a refused file leaves none behind, even
    // with -w.
    EXPECT_FALSE(fs::exists(src + ".bak"));
  }
}

TEST_F(CommandTest, EmptyAllowEntriesNeverWiden) {
  // A stray null and "" in a foreign allow list, and a legacy entry without a
  // pattern: each is named in a warning and none reaches the output.
  struct Case {
    // The subcommand alone; the path of the input file is appended in the loop.
    std::vector<std::string> args;
    std::string src, want_out;
    // Entries are numbered from 1 by their place in the source list, not among those dropped:
    // [null, "Read", ""] gives warnings for 1 and 3. A null is shown as "", and an object without
    // a pattern as its JSON text.
    std::vector<std::string> warnings;
  } cases[] = {
      {{"import"},
       R"J({"permissions":{"allow":[null,"Read",""]}})J",
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ],\n    \"ask\": [],\n    \"deny\": []\n  "
       "}\n}\n",
       {"allow entry 1 (\"\") is empty and would allow every call: dropped",
        "allow entry 3 (\"\") is empty and would allow every call: dropped"}},
      {{"import"},
       R"J({"always_allow":[{"reason":"legacy"}]})J",
       "{\n  \"permissions\": {\n    \"allow\": [],\n    \"ask\": [],\n    \"deny\": []\n  }\n}\n",
       {"allow entry 1 ({\"reason\":\"legacy\"}) is empty and would allow every call: dropped"}},
      {{"convert"},
       R"J({"always_allow":[null,{"reason":"legacy"}],"ask_user":["x"]})J",
       "{\n  \"permissions\": {\n    \"allow\": [],\n    \"ask\": [\n      {\n        \"regex\": \"x\"\n      }\n"
       "    ],\n    \"deny\": []\n  }\n}\n",
       {"allow entry 1 (\"\") is empty and would allow every call: dropped",
        "allow entry 2 ({\"reason\":\"legacy\"}) is empty and would allow every call: dropped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::vector<std::string> args = c.args;
    args.push_back(put("in.json", c.src));
    CmdRun r = run(args);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(r.out, c.want_out);
    std::string want_err;
    for (const auto& w : c.warnings) want_err += "warning: " + w + "\n";
    // Compared as a whole, so a missing, extra or reordered warning fails the row.
    EXPECT_EQ(r.err, want_err);
  }
}

TEST_F(CommandTest, ConvertArgumentsAndErrors) {
  // The lists stand at the top level here, without the "permissions" wrapper; the conversion
  // accepts that and adds the wrapper on output.
  std::string src = put("p.json", R"J({"allow":["Read"]})J");
  // A flag after the file is not a flag: the file goes to standard output.
  CmdRun after = run({"convert", src, "-w"});
  ASSERT_TRUE(after.status.ok());
  EXPECT_EQ(after.out,
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ],\n    \"ask\": [],\n"
            "    \"deny\": []\n  }\n}\n");
  EXPECT_FALSE(fs::exists(src + ".bak"));

  // The input is valid, so the run gets past the parse and is stopped by the check on -w with "-".
  CmdRun stdin_w = run({"convert", "-w", "-"}, R"J({"ask_user":["x"]})J");
  ASSERT_FALSE(stdin_w.status.ok());
  EXPECT_EQ(stdin_w.status.error().message(), "-w cannot be used with stdin");
  // Same arguments with text that is not JSON: now the parse error is returned, not the one about
  // -w.
  CmdRun stdin_bad = run({"convert", "-w", "-"}, "nope");
  ASSERT_FALSE(stdin_bad.status.ok());
  EXPECT_EQ(stdin_bad.status.error().message().rfind("parse -: ", 0), 0u) << "parse errors come first";

  CmdRun from_stdin = run({"convert", "-"}, R"J({"ask_user":["x"]})J");
  ASSERT_TRUE(from_stdin.status.ok());
  EXPECT_NE(from_stdin.out.find("\"regex\": \"x\""), std::string::npos);

  CmdRun none = run({"convert"});
  ASSERT_FALSE(none.status.ok());
  EXPECT_EQ(none.status.error().message(), "file argument is required (use - for stdin)");

  CmdRun missing = run({"convert", dir_ + "/missing.json"});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().message().rfind("read " + dir_ + "/missing.json: ", 0), 0u);

  // The parser's error is returned as it is, and its own usage, listing the flags of this
  // subcommand, goes to `err` in place of the general text.
  CmdRun badflag = run({"convert", "-x", src});
  ASSERT_FALSE(badflag.status.ok());
  EXPECT_EQ(badflag.status.error().message(), "flag provided but not defined: -x");
  EXPECT_NE(badflag.err.find("Usage of permissions convert:"), std::string::npos) << badflag.err;
  EXPECT_NE(badflag.err.find("Rewrite the file in place (keeps a .bak backup)"), std::string::npos);

  // Help after a subcommand prints the flags but returns an error, unlike "permissions help".
  CmdRun help = run({"import", "-h"});
  ASSERT_FALSE(help.status.ok());
  EXPECT_EQ(help.status.error().message(), "flag: help requested");
  EXPECT_NE(help.err.find("Write the converted permissions.json to this path (default: stdout)"), std::string::npos);
}

TEST_F(CommandTest, ImportFixture) {
  std::string src = put("settings.json", fixture("claude_settings.json"));
  CmdRun r = run({"import", src});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.out, fixture("claude_settings.imported.json"));
  std::string warnings =
      "warning: WebFetch rules are parsed but inert — ruvak has no gated WebFetch tool (web fetch runs inside the "
      "web_agent sub-agent).\n"
      "warning: defaultMode \"auto\" is treated like \"default\" (no background classifier).\n";
  // Only the end of `err` is compared, so other lines may stand before these two warnings.
  EXPECT_EQ(r.err.substr(r.err.size() - warnings.size()), warnings) << r.err;

  std::string outp = dir_ + "/out/permissions.json";
  // The directory is made first because the command does not create it; the last case below shows
  // a missing one failing the write.
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/out").ok());
  // "-o" and its value come before the source, since flag parsing ends at the first plain
  // argument.
  CmdRun to_file = run({"import", "-o", outp, src});
  ASSERT_TRUE(to_file.status.ok());
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(*fs::read_file(outp), fixture("claude_settings.imported.json"));
  EXPECT_NE(to_file.err.find("wrote " + outp + " (4 allow / 1 ask / 2 deny rules)\n"), std::string::npos)
      << to_file.err;

  // A deny rule that cannot be carried over stops the import before anything is written.
  std::string denied = dir_ + "/out/denied.json";
  // "Read(./.env)" can be carried over, but "/(broken/" holds an unclosed group. One bad deny rule
  // is enough to refuse the whole import, so the target is never created.
  CmdRun broken_deny = run({"import", "-o", denied, "-"}, R"J({"deny":["Read(./.env)","/(broken/"]})J");
  ASSERT_FALSE(broken_deny.status.ok());
  EXPECT_EQ(broken_deny.status.error().message().rfind("import -: cannot convert deny rule \"/(broken/\": ", 0), 0u)
      << broken_deny.status.error().message();
  EXPECT_FALSE(fs::exists(denied));

  // Well-formed JSON, but an array where a settings object is expected, so it is refused as an
  // import error.
  CmdRun bad = run({"import", "-"}, "[1]");
  ASSERT_FALSE(bad.status.ok());
  EXPECT_EQ(bad.status.error().message().rfind("import -: ", 0), 0u) << bad.status.error().message();
  // The source converts without trouble; the error comes from inside the locked write and must
  // still reach the caller, with its "write" prefix and the target path.
  CmdRun unwritable = run({"import", "-o", dir_ + "/no/such/dir/x.json", src});
  ASSERT_FALSE(unwritable.status.ok());
  EXPECT_EQ(unwritable.status.error().message().rfind("write " + dir_ + "/no/such/dir/x.json: ", 0), 0u);
}

}  // namespace
}  // namespace ruvak::permissions
