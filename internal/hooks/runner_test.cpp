/*
 * Exercises run() with real shell commands and encode_input() directly. The helpers build a
 * configuration from JSON in the same form a hooks file has, so parsing and matching are covered
 * on the way. A table checks how exit codes and answers merge; the other tests let commands leave
 * files in temporary directories and then look at which files exist, where they are and what they
 * hold. apply_output() is reached only through run().
 */
#include "internal/hooks/runner.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::hooks {
namespace {

using std::chrono::milliseconds;

// Gives a test its own directory and removes it with everything the commands wrote when the test
// leaves scope; a failed removal is ignored.
struct TempDir {
  TempDir() {
    auto d = fs::make_temp_dir("hooks-run-");
    EXPECT_TRUE(d.ok());
    path = *d;
  }
  ~TempDir() { (void)fs::remove_all(path); }
  std::string path;
};

// A configuration whose event `event` runs `cmds` (matcher empty).
ConfigPtr config_of(const std::string& event, const std::vector<nlohmann::json>& cmds) {
  // Builds {"hooks": {"Stop": [{"hooks": [...]}]}} when the event is "Stop". nlohmann::json reads
  // a brace list of pairs that start with a string as an object, so array() states outright that
  // the event holds a list.
  nlohmann::json doc = {{"hooks", {{event, nlohmann::json::array({{{"hooks", cmds}}})}}}};
  auto c = parse(doc.dump());
  EXPECT_TRUE(c.ok()) << c.error().message();
  // A parse failure is recorded above and the test goes on with an empty configuration, as the
  // result holds no value to dereference.
  return c.ok() ? *c : empty_config();
}

// Optional keys are written only when asked for, so the other tests also cover the parser's
// defaults. The timeout is in seconds.
nlohmann::json cmd(const std::string& line, bool fail_closed = false, int timeout = 0) {
  nlohmann::json c = {{"type", "command"}, {"command", line}};
  if (fail_closed) c["fail_closed"] = true;
  if (timeout) c["timeout"] = timeout;
  return c;
}

// Gives failure messages a word in place of an enum number.
const char* name(Decision d) {
  switch (d) {
    case Decision::None: return "none";
    case Decision::Block: return "block";
    case Decision::Allow: return "allow";
    case Decision::Ask: return "ask";
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new Decision is not handled above.
  return "?";
}

// Each case runs its commands in order against one Outcome, so the cases with several commands pin
// precedence: what a later answer may change and what it has to leave alone.
TEST(HooksRun, FoldsExitCodesAndAnswers) {
  // The exact text fail_closed_block() builds when the cause is "exited 1"; a change of wording
  // there has to be made here too.
  const std::string fc_reason = "hook did not complete (exited 1) and is declared fail_closed; refusing the action";
  // `reason` and `context` are compared in full, so an empty string asserts that nothing was set.
  struct Case {
    const char* label;
    const char* event;
    std::vector<nlohmann::json> cmds;
    Decision decision;
    std::string reason;
    std::string context;
    int ran;
  } cases[] = {
      {"exit 2 with stderr",
       "PreToolUse",
       {cmd("echo '  no bash here ' >&2; echo '{\"decision\":\"approve\"}'; exit 2")},
       Decision::Block,
       "no bash here",
       "",
       1},
      {"exit 2 silent", "PreToolUse", {cmd("exit 2")}, Decision::Block, "", "", 1},
      {"exit 1 with stderr", "PreToolUse", {cmd("echo bad >&2; exit 1")}, Decision::None, "", "", 1},
      {"exit 1 fail_closed", "PreToolUse", {cmd("echo bad >&2; exit 1", true)}, Decision::Block, fc_reason, "", 1},
      {"ask then block keeps the ask's reason",
       "PreToolUse",
       {cmd(R"(echo '{"hookSpecificOutput":{"permissionDecision":"ASK","permissionDecisionReason":"check it"}}')"),
        cmd("echo later >&2; exit 2")},
       Decision::Block,
       "check it",
       "",
       2},
      {"block is never undone",
       "PreToolUse",
       {cmd("exit 2"), cmd(R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow"}}')"),
        cmd(R"(echo '{"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":"r"}}')")},
       Decision::Block,
       "",
       "",
       3},  // an ask under a block sets no reason either
      {"ask wins over allow",
       "PreToolUse",
       {cmd(R"(echo '{"decision":"approve"}')"),
        cmd(R"(echo '{"hookSpecificOutput":{"permissionDecision":"ask"},"reason":"fallback"}')")},
       Decision::Ask,
       "fallback",
       "",
       2},
      {"approve for PreToolUse", "PreToolUse", {cmd(R"(echo '{"decision":"approve"}')")}, Decision::Allow, "", "", 1},
      {"approve elsewhere", "PostToolUse", {cmd(R"(echo '{"decision":"approve"}')")}, Decision::None, "", "", 1},
      {"BLOCK without a reason", "PostToolUse", {cmd(R"(echo '{"decision":"BLOCK"}')")}, Decision::Block, "", "", 1},
      {"deny reason",
       "PreToolUse",
       {cmd(R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny"},"reason":"  "}'; true)"),
        cmd(R"(echo '{"decision":"block","reason":"second"}')")},
       Decision::Block,
       "second",
       "",
       2},
      {"continue false",
       "Stop",
       {cmd(R"(echo '{"continue":false,"stopReason":" ","reason":"why"}')")},
       Decision::None,
       "why",
       "",
       1},
      {"plain words are prompt context",
       "UserPromptSubmit",
       {cmd("echo one"), cmd("echo '  two  '")},
       Decision::None,
       "",
       "one\n\ntwo",
       2},
      {"plain text ignored for tools, JSON context kept",
       "PreToolUse",
       {cmd("echo plain"), cmd(R"(echo '{"hookSpecificOutput":{"additionalContext":"ctx"}}')")},
       Decision::None,
       "",
       "ctx",
       2},
      {"invalid JSON is plain text", "SessionStart", {cmd("echo '{not json'")}, Decision::None, "", "{not json", 1},
      {"wrong field kind is plain text",
       "UserPromptSubmit",
       {cmd(R"(echo '{"decision":true}')")},
       Decision::None,
       "",
       R"({"decision":true})",
       1},
      {"blank commands are skipped", "Stop", {cmd("   "), cmd("true")}, Decision::None, "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = config_of(c.event, c.cmds);
    // The empty directory makes run() report the program's working directory as cwd. The 20
    // seconds are only a ceiling for these short commands.
    Outcome o = run(*cfg, Context(), c.event, "Bash", "", Input{}, milliseconds(20000));
    // One side is a std::string because EXPECT_EQ on two char pointers would compare addresses,
    // not text.
    EXPECT_EQ(name(o.decision), std::string(name(c.decision)));
    // In the ask-then-block case the first command sets "check it"; exit 2 then raises the
    // decision to Block, but "later" is dropped because a reason is already there. In the deny
    // case the first reason is only blanks, so it is skipped and "second" fills the gap.
    EXPECT_EQ(o.reason, c.reason);
    // Plain output is trimmed before it is joined, so "one" and "  two  " give "one\n\ntwo".
    EXPECT_EQ(o.additional_context, c.context);
    // A blank command does not count: "   " followed by "true" gives 1.
    EXPECT_EQ(o.ran, c.ran);
  }
}

TEST(HooksRun, NoMatchingCommandStartsNothing) {
  TempDir d;
  // The events stand at the top level here, without the "hooks" wrapper that config_of() writes,
  // and the command has no "type"; parse() takes this form too.
  auto cfg = parse(R"({"PreToolUse": [{"matcher": "^Read$", "hooks": [{"command": "touch ran"}]}]})");
  ASSERT_TRUE(cfg.ok());
  // One star opens the parse result, the other the configuration pointer inside it.
  Outcome o = run(**cfg, Context(), "PreToolUse", "Bash", d.path, Input{}, milliseconds(5000));
  EXPECT_EQ(o.ran, 0);
  EXPECT_EQ(o.decision, Decision::None);
  // The command would have created this file in d.path, so its absence shows that the shell was
  // not started for it.
  EXPECT_FALSE(fs::exists(d.path + "/ran"));
}

TEST(HooksRun, CommandReadsTheEventOnStandardInputInItsDirectory) {
  TempDir d;
  // A real script file, as users write them.
  ASSERT_TRUE(fs::write_file(d.path + "/hook.sh", "#!/bin/sh\ncat > input.json\n", 0755).ok());
  // The script is run by its path, which needs both the executable mode given above and d.path as
  // the working directory.
  auto cfg = config_of("PreToolUse", {cmd("./hook.sh")});
  Input in;
  in.session_id = "s1";
  in.tool_name = "Bash";
  in.tool_input = {{"z", 1}, {"command", "a<b && c>d"}};
  in.agent_name = "lead";
  in.attempt = 2;
  // An empty object is left out just like a null one, so the expected text has no "attestations".
  in.attestations = nlohmann::json::object();
  Outcome o = run(*cfg, Context(), "PreToolUse", "Bash", d.path, in, milliseconds(5000));
  EXPECT_EQ(o.ran, 1);
  auto got = fs::read_file(d.path + "/input.json");
  ASSERT_TRUE(got.ok());
  // Compared byte for byte, which pins the key order and the escapes. cwd and hook_event_name were
  // not set above: run() fills them from its directory and event arguments.
  EXPECT_EQ(*got, "{\"session_id\":\"s1\",\"cwd\":\"" + d.path +
                      "\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"a"
                      "\\u003cb \\u0026\\u0026 c\\u003ed\",\"z\":1},\"agent_name\":\"lead\",\"attempt\":2}");
}

// Calls encode_input() without run(), so no cwd is filled in and hook_event_name stands alone in
// the first document.
TEST(HooksRun, InputKeysInOrderAndEmptyOnesLeftOut) {
  Input in;
  in.hook_event_name = "Stop";
  EXPECT_EQ(encode_input(in), R"({"hook_event_name":"Stop"})");
  in.stop_hook_active = true;
  in.session_id = "s";
  in.reason = "r";
  in.tool_response = {{"output", "x"}};
  in.consecutive = 1;
  // The fields were set in a different order from the one expected here: the output order comes
  // from encode_input(), not from the caller.
  EXPECT_EQ(encode_input(in),
            R"({"session_id":"s","hook_event_name":"Stop","tool_response":{"output":"x"},"consecutive":1,)"
            R"("reason":"r","stop_hook_active":true})");
}

TEST(HooksRun, TimedOutCommandIsKilledAndBlocksOnlyWhenFailClosed) {
  for (bool fail_closed : {false, true}) {
    SCOPED_TRACE(fail_closed);
    // The command's own limit of 1 second competes with a default of 60 seconds passed to run()
    // below.
    auto cfg = config_of("PreToolUse", {cmd("sleep 30", fail_closed, 1)});
    auto start = std::chrono::steady_clock::now();
    Outcome o = run(*cfg, Context(), "PreToolUse", "Bash", "", Input{}, milliseconds(60000));
    // The bound of 20 seconds lies between the two outcomes: a stop after 1 second passes, while a
    // sleep left to finish under the 60 second default would take 30 and fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the command was not killed";
    if (fail_closed) {
      EXPECT_TRUE(o.blocked());
      EXPECT_EQ(o.reason, "hook did not complete (timed out) and is declared fail_closed; refusing the action");
    } else {
      EXPECT_EQ(o.decision, Decision::None);
    }
  }
}

// A command the hold names is not handed to the shell: it is listed with
// why, the others run, and only a fail_closed one blocks. A file's commands
// carry the file they came from.
TEST(HooksRun, AHeldCommandDoesNotRunAndBlocksOnlyWhenFailClosed) {
  TempDir d;
  ASSERT_TRUE(
      fs::write_file(
          d.path + "/hooks.json",
          nlohmann::json{
              {"hooks",
               {{"PreToolUse",
                 {{{"hooks", {cmd("touch held-ran"), cmd("touch other-ran"), cmd("touch closed-ran", true)}}}}}}}}
              .dump())
          .ok());
  // Loaded from a file and not through config_of(), because the source that the hold records below
  // is the path of that file.
  auto cfg = load(d.path + "/hooks.json");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::vector<std::string> asked;
  // Also checks that `dir` comes in as the event's directory for each command. An empty answer
  // lets the command run, so only "touch other-ran" gets through.
  Hold hold = [&](const Command& c, std::string& dir) -> std::string {
    EXPECT_EQ(dir, d.path);
    asked.push_back(c.source);
    return c.command == "touch other-ran" ? "" : "not now";
  };
  Outcome o = run(**cfg, Context(), "PreToolUse", "Bash", d.path, Input{}, milliseconds(5000), hold);
  // Three entries: the hold is asked about each command, also after an earlier one was held.
  EXPECT_EQ(asked, std::vector<std::string>(3, d.path + "/hooks.json"));
  EXPECT_FALSE(fs::exists(d.path + "/held-ran"));
  EXPECT_FALSE(fs::exists(d.path + "/closed-ran"));
  EXPECT_TRUE(fs::exists(d.path + "/other-ran"));
  EXPECT_EQ(o.ran, 1);
  // Both held commands are listed in configuration order, whether or not they are fail_closed.
  EXPECT_EQ(o.held, (std::vector<std::string>{"touch held-ran: not now", "touch closed-ran: not now"}));
  EXPECT_EQ(name(o.decision), std::string("block"));
  // fail_closed_block() places the cause inside a longer sentence, so only that part is searched
  // for.
  EXPECT_NE(o.reason.find("held: not now"), std::string::npos) << o.reason;

  // Without the fail_closed command nothing blocks: held is the caller's to judge.
  auto open_cfg = config_of("PreToolUse", {cmd("touch held-ran")});
  Outcome open = run(*open_cfg, Context(), "PreToolUse", "Bash", d.path, Input{}, milliseconds(5000), hold);
  EXPECT_EQ(name(open.decision), std::string("none"));
  EXPECT_EQ(open.held.size(), 1u);
  // `asked` has grown across both runs; its last entry comes from the second one.
  EXPECT_EQ(asked.back(), "") << "a configuration parsed from bytes has no source";
}

// A hold may move a command it lets run to another directory: the command
// runs there (relative names are taken from there), while its input still
// names the event's directory as `cwd`; a command the hold leaves alone runs
// in the event's directory.
TEST(HooksRun, ACommandTheHoldMovesRunsThereWithTheEventsDirectoryAsInput) {
  // x.sh exists only in `project`, so a "ran" file could appear only if the first command found
  // the script there.
  TempDir project, away;
  ASSERT_TRUE(fs::write_file(project.path + "/x.sh", "echo from-project > ran").ok());
  auto cfg = config_of("Stop", {cmd("sh x.sh"), cmd("pwd > where; cat > input"), cmd("pwd > stayed")});
  Hold hold = [&](const Command& c, std::string& dir) -> std::string {
    // The first two commands are moved and the third is not, which also shows that a move does not
    // carry over to the next command.
    if (c.command != "pwd > stayed") dir = away.path;
    return "";
  };
  Outcome o = run(*cfg, Context(), "Stop", "", project.path, Input{}, milliseconds(5000), hold);
  // "sh x.sh" finds no script in the other directory and fails, yet it counts as run.
  EXPECT_EQ(o.ran, 3);
  EXPECT_TRUE(o.held.empty());
  EXPECT_FALSE(fs::exists(project.path + "/ran")) << "the project's x.sh ran";
  EXPECT_FALSE(fs::exists(away.path + "/ran"));
  auto where = fs::read_file(away.path + "/where");
  ASSERT_TRUE(where.ok()) << "the moved command did not run in the other directory";
  // pwd ends its output with a newline, so the text is trimmed before the comparison.
  EXPECT_EQ(str::trim_space(*where), away.path);
  auto input = fs::read_file(away.path + "/input");
  ASSERT_TRUE(input.ok());
  // The input still names the project although the command that saved it ran elsewhere.
  EXPECT_EQ(nlohmann::json::parse(*input).value("cwd", ""), project.path) << *input;
  auto stayed = fs::read_file(project.path + "/stayed");
  ASSERT_TRUE(stayed.ok()) << "the command the hold left alone did not run in the event's directory";
  EXPECT_EQ(str::trim_space(*stayed), project.path);
}

}  // namespace
}  // namespace ruvak::hooks
