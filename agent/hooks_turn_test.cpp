// User hooks in routed turns: real shell scripts listed in hooks.json refuse
// tool calls, have the user asked, annotate results, add context to the
// prompt and observe the session's events; the coding-efficiency plugin
// shapes the lead's tool results.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hooks_plugin.hpp"
#include "agent/turn_fixture_test.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/events/bus.hpp"
#include "internal/hooks/reloader.hpp"
#include "internal/permissions/match.hpp"
#include "tests/support/eventually.hpp"

namespace ruvak::agent {
namespace {

using testmodel::Reply;

// The router routes every turn to "system", whose leader has the file tools
// and the sub-agent "helper".
struct HooksTurnFixture : testing::TurnFixture {
  // The default permissions allow only the routing tools, so a Bash call that gets past the hooks
  // would raise a permission question. Tests that need tools to run pass "bypassPermissions"
  // instead, which leaves the hooks as the source of any question.
  explicit HooksTurnFixture(const char* permissions = R"({"allow": ["route_to_squad", "handoff_to_router"]})") {
    tree.write("home/agents.json", R"({
      "agents": ["leader", "helper"],
      "squads": [{"name": "system", "leader": "leader", "members": ["helper"], "description": "General work"}]
    })");
    tree.write("home/registry/agents/leader/agent.json", R"({"tools": ["fs"], "instruction": "You lead."})");
    tree.write("home/registry/agents/helper/agent.json",
               R"({"instruction": "You help.", "resumable_sessions": false})");
    tree.write("home/permissions.json", permissions);
    // The scripts lie beside "home" and "work", so they are not the project's files and need no
    // trust to run.
    scripts = tree.root + "/scripts";
    EXPECT_TRUE(fs::mkdir_all(scripts).ok());
  }
  // A hook script that appends its input to <name>.log and then runs `body`.
  std::string script(const std::string& name, const std::string& body) {
    // The input is read whole and logged before `body` runs, so a run that ends in "exit 2" is
    // still counted, and `body` can look at "$input" again. The exit status of `body` is the
    // hook's.
    std::string p = scripts + "/" + name + ".sh";
    EXPECT_TRUE(fs::write_file(
                    p, "#!/bin/sh\ninput=$(cat)\nprintf '%s\\n' \"$input\" >> '" + log_path(name) + "'\n" + body, 0755)
                    .ok());
    return p;
  }
  std::string log_path(const std::string& name) const { return scripts + "/" + name + ".log"; }
  // The inputs a script received, one JSON document per run.
  std::vector<nlohmann::json> inputs(const std::string& name) const {
    // A script that did not run has no log, which gives an empty list; tests use that to show a
    // hook stayed out.
    std::vector<nlohmann::json> out;
    auto text = fs::read_file(log_path(name));
    if (!text.ok()) return out;
    for (const auto& line : str::split(*text, "\n"))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // One routed turn in which the leader makes `calls`, one per model
  // response, and then answers with the last call's "output" (or its
  // "content").
  RoutedTurn turn(const std::vector<genai::FunctionCall>& calls, const std::string& prompt = "do it") {
    return turn_calling("system", "leader", calls, prompt);
  }

  // Waits (up to `limit`) until the process's hook configuration has, or
  // has not, a command for `event` and `subject`.
  bool wait_for_hooks(const char* event, const char* subject, bool present,
                      std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // True once emptiness differs from `present`: waiting for a hook (true) ends when the match
      // is not empty, waiting for its removal (false) when it is. A state that already holds
      // returns at once, without waiting for a poll.
      if (infra->hooks()->snapshot()->match(event, subject).empty() != present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string scripts;
};

// Lists are written with json::array because nlohmann reads a brace list made up of pairs that
// start with a string as an object. An empty matcher is left out of the entry, which then applies
// to every tool.
std::string hooks_json(const std::string& event, const std::string& matcher, const std::string& command) {
  nlohmann::json m = {{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})}};
  if (!matcher.empty()) m["matcher"] = matcher;
  return nlohmann::json{{"hooks", {{event, nlohmann::json::array({m})}}}}.dump();
}

// The id tells apart several calls in one turn and is the key under which tests look up a call's
// response.
genai::FunctionCall bash(const std::string& line, const std::string& id = "b") {
  return testmodel::call("Bash", {{"command", line}}, id);
}

TEST(HooksInTurns, PreToolUseExitTwoBlocksBashBeforeTheGate) {
  HooksTurnFixture f;
  // No matcher: the hook would also see the router's routing call if the
  // router squad ran hooks.
  f.tree.write("home/hooks.json",
               hooks_json("PreToolUse", "", f.script("guard", "echo '  no shell in this repo  ' >&2\nexit 2\n")));
  // hooks.json is in place before the start, so the first turn already meets the guard and no poll
  // has to be waited for.
  ASSERT_TRUE(f.start());
  const std::string marker = f.tree.root + "/ran";
  // The same command twice under two ids: the repeat is what makes the attempt count move.
  auto t = f.turn({bash("touch '" + marker + "'", "b1"), bash("touch '" + marker + "'", "b2")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  EXPECT_EQ(t.squad, "system");
  // The leader answers with the last call's output, so this is the refusal as the model read it.
  // The spaces the script printed around its message are gone.
  EXPECT_EQ(t.text, "[BLOCKED BY HOOK] Bash: no shell in this repo");
  EXPECT_FALSE(fs::exists(marker)) << "the tool did not run";
  // Bash is not among the permissions allowed here, so a call that got past the hook would have
  // left a question.
  EXPECT_TRUE(f.questions().empty()) << "the permission gate was not reached";

  auto in = f.inputs("guard");
  ASSERT_EQ(in.size(), 2u) << "only the leader's calls; the router squad runs no hooks";
  EXPECT_EQ(in[0]["hook_event_name"], "PreToolUse");
  EXPECT_EQ(in[0]["tool_name"], "Bash");
  EXPECT_EQ(in[0]["agent_name"], "leader");
  EXPECT_EQ(in[0]["session_id"], "s1");
  EXPECT_EQ(in[0]["tool_input"], (nlohmann::json{{"command", "touch '" + marker + "'"}}));
  EXPECT_EQ(in[0]["attempt"], 1);
  // A count of zero is left out of the input instead of being written as 0.
  EXPECT_FALSE(in[0].contains("consecutive"));
  // The retried call: second attempt, one refusal in a row.
  EXPECT_EQ(in[1]["attempt"], 2);
  // The first refusal was recorded as blocked, which is what the second call reports as one in a
  // row.
  EXPECT_EQ(in[1]["consecutive"], 1);
}

TEST(HooksInTurns, AskIsPutToTheUserUnlessUnattended) {
  // `text` is compared only where the call must not run. The unattended row still has an allowing
  // answer ready, to show that it is not used, and its " Yes " also covers trimming and letter
  // case.
  struct Case {
    const char* label;
    std::map<std::string, std::string> vars;
    std::string answer;
    bool runs;
    std::string text;
    size_t questions;
  } cases[] = {
      {"allowed once", {}, "Allow this once", true, "", 1},
      {"declined", {}, "Deny", false, "[BLOCKED BY HOOK] Bash: check with a human (the user declined)", 1},
      {"unattended",
       {{"RUVAK_NON_INTERACTIVE", " Yes "}},
       "Allow this once",
       false,
       "[BLOCKED BY HOOK] Bash: check with a human (this run is unattended, so the escalation is refused rather than "
       "left waiting for an answer)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
    // The script exits normally and asks through JSON on its output; the adjacent literals join
    // into a single document.
    f.tree.write("home/hooks.json",
                 hooks_json("PreToolUse", "^Bash$",
                            f.script("ask", R"(echo '{"hookSpecificOutput": {"permissionDecision": "ask", )"
                                            R"("permissionDecisionReason": "check with a human"}}')"
                                            "\n")));
    f.answers = {c.answer};
    ASSERT_TRUE(f.start(c.vars));
    // The file the command creates is the evidence of whether it ran, whatever the leader's answer
    // says.
    const std::string marker = f.tree.root + "/ran";
    auto t = f.turn({bash("touch '" + marker + "' && echo made", "b1")});
    ASSERT_TRUE(t.err.ok()) << t.err.error().message();
    EXPECT_EQ(fs::exists(marker), c.runs);
    if (!c.runs) {
      EXPECT_EQ(t.text, c.text);
    }
    auto q = f.questions();
    // Also guards the q[0] checks below, since the unattended row has no question to look at.
    ASSERT_EQ(q.size(), c.questions);
    if (!q.empty()) {
      EXPECT_EQ(q[0].kind, "single");
      EXPECT_EQ(q[0].session_id, "s1");
      // The tool name sits in a code span and the hook's reason in a block of its own, under the
      // heading used when neither a damaged file nor a held hook is involved.
      EXPECT_EQ(q[0].prompt,
                "**A validation hook is refusing `Bash`.**\n\n```\ncheck with a human\n```\n\nAllow this call anyway?");
      EXPECT_EQ(q[0].choices, (std::vector<std::string>{"Allow this once", "Deny"}));
      EXPECT_EQ(q[0].default_value, "Deny");
    }
  }
}

TEST(HooksInTurns, PostToolUseAnnotatesTheResult) {
  // The rows are a block with a reason, a block without one and an approval; only the first may
  // change the result.
  struct Case {
    const char* body;
    std::string suffix;  // "" : the result is left as the tool gave it
  } cases[] = {
      {"echo 'output looks wrong' >&2\nexit 2\n", "\n\n[PostToolUse hook] output looks wrong"},
      {"exit 2\n", ""},  // no reason
      {"echo '{\"decision\": \"approve\"}'\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
    f.tree.write("home/hooks.json", hooks_json("PostToolUse", "Bash", f.script("post", c.body)));
    ASSERT_TRUE(f.start());
    auto t = f.turn({bash("echo hi")});
    ASSERT_TRUE(t.err.ok()) << t.err.error().message();
    // The command has run in each row, so its own output comes first whatever the hook said.
    EXPECT_TRUE(t.text.starts_with("hi")) << t.text;
    if (c.suffix.empty()) {
      // Trimmed because the command's output may end in a line break; what matters is that no note
      // was added.
      EXPECT_EQ(str::trim_space(t.text), "hi");
    } else {
      EXPECT_TRUE(t.text.ends_with(c.suffix)) << t.text;
    }
    auto in = f.inputs("post");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0]["tool_name"], "Bash");
    EXPECT_EQ(in[0]["tool_input"], (nlohmann::json{{"command", "echo hi"}}));
    // The hook is given the result as the tool left it, before any note is added.
    EXPECT_TRUE(in[0]["tool_response"]["output"].get<std::string>().starts_with("hi"));
  }
}

TEST(HooksInTurns, PromptContextReachesTheModelAndABlockStopsTheTurn) {
  HooksTurnFixture f;
  // The patterns are matched against the whole JSON input, directory and session included, not
  // only the prompt. "quiet" ends without output, "forbidden" blocks, and any other prompt gets
  // one line of context.
  f.tree.write("home/hooks.json", hooks_json("UserPromptSubmit", "",
                                             f.script("prompt",
                                                      "case \"$input\" in\n"
                                                      "  *quiet*) exit 0 ;;\n"
                                                      "  *forbidden*) echo 'not this prompt' >&2; exit 2 ;;\n"
                                                      "esac\n"
                                                      "echo 'remember the tests'\n")));
  ASSERT_TRUE(f.start());
  auto t = f.turn({}, "fix the build");
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  auto reqs = f.model("leader")->requests();
  ASSERT_FALSE(reqs.empty());
  // The context is a separate part that starts with a blank line, so the model reads the prompt
  // first and the tagged block after it.
  EXPECT_NE(
      testmodel::last_user_text(reqs.back())
          .find("fix the build\n\n<hook-context source=\"UserPromptSubmit\">\nremember the tests\n</hook-context>"),
      std::string::npos)
      << testmodel::last_user_text(reqs.back());
  for (const auto& r : f.model("ruvak")->requests())
    EXPECT_EQ(testmodel::last_user_text(r).find("<hook-context"), std::string::npos) << "the router runs no hooks";
  auto in = f.inputs("prompt");
  // One run for the turn, although the prompt passed through the router as well as the leader.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["prompt"], "fix the build");
  EXPECT_EQ(in[0]["hook_event_name"], "UserPromptSubmit");

  // Without output from the hook the message is left as it is.
  t = f.turn({}, "be quiet");
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(testmodel::last_user_text(f.model("leader")->requests().back()).find("<hook-context"), std::string::npos);

  // A refused prompt never reaches the leader's model.
  const size_t before = f.model("leader")->requests().size();
  // Only the router gets a reply here, because the leader's model must not be called at all.
  f.model("ruvak")->push(Reply::calls({testmodel::call("route_to_squad", {{"squad", "system"}, {"reason", "w"}})}));
  testing::FrontEnd fe{f.mgr.get()};
  auto blocked = fe.turn(f.mgr->router_squad(), "something forbidden");
  // A refused prompt fails the turn, unlike a refused tool call, after which the model still
  // answers.
  ASSERT_FALSE(blocked.err.ok());
  EXPECT_NE(blocked.err.error().message().find("prompt blocked by hook: not this prompt"), std::string::npos)
      << blocked.err.error().message();
  // Compared with the count taken before, because the requests of the two earlier turns are still
  // in the list.
  EXPECT_EQ(f.model("leader")->requests().size(), before);
}

// The user's prompt hook runs the project's ./check.sh, so it waits for the
// project's trust, and it may have been the one that refuses the prompt: the
// user is asked whether to send the prompt without it, and the prompt
// reaches the leader only on that yes; with nobody to ask it is not sent,
// and the error says why.
TEST(HooksInTurns, AHeldPromptHookSendsThePromptOnlyOnAYes) {
  // `why` is the part of the error that tells a declined question from an unattended run.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> answers;
    bool sent;
    size_t questions;
    const char* why;  // a piece of the error when not sent
  } cases[] = {
      {"declined", {}, {std::string(kPromptKeepChoice)}, false, 1, "none was given"},
      {"sent without it", {}, {std::string(kPromptSendChoice)}, true, 1, ""},
      {"unattended", {{"RUVAK_NON_INTERACTIVE", "1"}}, {}, false, 0, "this run is unattended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HooksTurnFixture f;
    const std::string marker = f.tree.root + "/ran";
    f.tree.write("work/check.sh", "#!/bin/sh\ntouch '" + marker + "'\n");
    // Made executable so that a missing marker can only mean the hook was held back, not that the
    // script could not start.
    ASSERT_EQ(::chmod((f.tree.work + "/check.sh").c_str(), 0755), 0);
    // The hook is listed in the user's own file, but the relative command leads to a script in the
    // project.
    f.tree.write("home/hooks.json", hooks_json("UserPromptSubmit", "", "./check.sh"));
    f.answers = c.answers;
    ASSERT_TRUE(f.start(c.vars));
    auto t = f.turn({}, "fix the build");
    // Holds for all three rows: a yes sends the prompt without the hook and does not run it.
    EXPECT_FALSE(fs::exists(marker)) << "the project's check.sh ran";
    auto q = f.questions();
    // Guards q[0] below; the unattended row expects the error without a question.
    ASSERT_EQ(q.size(), c.questions);
    if (!q.empty()) {
      EXPECT_NE(q[0].prompt.find("./check.sh"), std::string::npos) << q[0].prompt;
      EXPECT_NE(q[0].prompt.find("Send the prompt without it?"), std::string::npos) << q[0].prompt;
      EXPECT_EQ(q[0].choices,
                (std::vector<std::string>{std::string(kPromptSendChoice), std::string(kPromptKeepChoice)}));
      EXPECT_EQ(q[0].default_value, kPromptKeepChoice);
    }
    const auto reqs = f.model("leader")->requests();
    if (c.sent) {
      ASSERT_TRUE(t.err.ok()) << t.err.error().message();
      ASSERT_FALSE(reqs.empty());
      EXPECT_NE(testmodel::last_user_text(reqs.back()).find("fix the build"), std::string::npos);
    } else {
      ASSERT_FALSE(t.err.ok()) << "the prompt went without its hook";
      const std::string msg = t.err.error().message();
      // The error has to say that the prompt stayed, which command was waiting and why nobody's
      // yes let it through.
      for (const char* piece : {"prompt not sent", "./check.sh", c.why})
        EXPECT_NE(msg.find(piece), std::string::npos) << piece << " in: " << msg;
      // The router's model may have seen the prompt, since the hooks belong to the leader's squad;
      // the leader's must not have.
      EXPECT_TRUE(reqs.empty()) << "the leader's model was sent the prompt";
    }
  }
}

TEST(HooksInTurns, SessionSubagentCompactionAndNotificationHooksRunAtTheirPoints) {
  HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
  nlohmann::json doc = {{"hooks", nlohmann::json::object()}};
  // Indexing creates the event's entry and push_back makes a list of it, so a second call for the
  // same event adds a matcher beside the first.
  auto add = [&](const char* event, const char* matcher, const std::string& name) {
    nlohmann::json m = {{"matcher", matcher}, {"hooks", {{{"command", f.script(name, "exit 0\n")}}}}};
    doc["hooks"][event].push_back(m);
  };
  add("SessionStart", "", "start");
  add("SessionEnd", "", "end");
  // "SubagentStop" and "PreCompact" each get a matcher that fits and one that does not, to show
  // that the subject decides which command runs.
  add("SubagentStop", "^helper$", "subagent");
  add("SubagentStop", "^other$", "subagent_other");
  add("PreCompact", "forced", "compact");
  add("PreCompact", "hard", "compact_hard");
  add("Notification", "", "notify");
  add("Stop", "", "stop");
  f.tree.write("home/hooks.json", doc.dump());
  ASSERT_TRUE(f.start());

  // The front ends' session events.
  f.infra->bus->emit("session_start", {{"user_id", "u1"}, {"session_id", "s1"}});
  // Can be read right after the emit, because this listener runs its hooks on the publishing
  // thread.
  auto start = f.inputs("start");
  ASSERT_EQ(start.size(), 1u);
  // The session has no directory of its own: the event's is the program's,
  // and a hook run elsewhere (the project is not trusted) is told it.
  EXPECT_EQ(
      start[0],
      (nlohmann::json{{"session_id", "s1"}, {"hook_event_name", "SessionStart"}, {"cwd", path::getwd().value_or("")}}));

  // A turn in which the leader hands work to its sub-agent, after the user
  // asked for a compaction.
  f.infra->bus->emit("compress_now", {{"user_id", "u1"}, {"session_id", "s1"}});
  // Queued before the turn, because the sub-agent runs within the leader's call to it.
  f.model("helper")->push(Reply::text("helped"));
  auto t = f.turn({testmodel::call("helper", {{"request", "look"}}, "h1")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  auto sub = f.inputs("subagent");
  // The two scripts are listed for the same event, so one run here and none for "^other$" show
  // that the agent's name was matched.
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0]["hook_event_name"], "SubagentStop");
  EXPECT_EQ(sub[0]["tool_name"], "helper");
  EXPECT_EQ(sub[0]["session_id"], "s1");
  EXPECT_TRUE(f.inputs("subagent_other").empty()) << nlohmann::json(f.inputs("subagent_other")).dump();
  bool helped = false;
  // The answer comes back to the leader as the response to its call, so every response in its
  // requests is searched for it.
  for (const auto& r : f.model("leader")->requests())
    for (const auto& fr : testmodel::function_responses(r))
      helped |= fr.response.dump().find("helped") != std::string::npos;
  EXPECT_TRUE(helped) << "the sub-agent's answer reached the leader";
  auto compact = f.inputs("compact");
  // Asks for at least one run and not an exact number; the point is the trigger that was passed
  // and matched.
  ASSERT_FALSE(compact.empty());
  EXPECT_EQ(compact[0]["trigger"], "forced");
  EXPECT_EQ(compact[0]["hook_event_name"], "PreCompact");
  EXPECT_TRUE(f.inputs("compact_hard").empty()) << nlohmann::json(f.inputs("compact_hard")).dump();
  // "Stop" after each run of a squad that has hooks (the system squad once).
  auto stop = f.inputs("stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["stop_hook_active"], true);

  f.infra->bus->emit("session_end", {{"user_id", "u1"}, {"session_id", "s1"}});
  auto end = f.inputs("end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["hook_event_name"], "SessionEnd");

  // "ask_user" on the bus: the hook runs on a thread of its own.
  f.infra->bus->emit("ask_user", {{"question_id", "q"}, {"session_id", "s1"}, {"prompt", "Pick one"}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The log has to be polled because the hook's thread is detached and nothing signals its end.
  // The deadline keeps a hook that does not run from hanging the test.
  while (f.inputs("notify").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto notify = f.inputs("notify");
  ASSERT_EQ(notify.size(), 1u);
  // The payload's "prompt" reaches the hook under the name "message".
  EXPECT_EQ(notify[0]["message"], "Pick one");
  EXPECT_EQ(notify[0]["hook_event_name"], "Notification");
}

TEST(HooksInTurns, EditingHooksJsonTakesEffectWithinAPoll) {
  HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
  ASSERT_TRUE(f.start());
  // Fixes the poll interval that the waits below rely on: 15 seconds leave room for several polls
  // of 3.
  EXPECT_EQ(f.infra->hooks()->interval(), std::chrono::seconds(3));
  const std::string marker = f.tree.root + "/ran";
  // The same command without any hooks first, so that the later refusals can be put down to the
  // edit.
  auto t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok());
  EXPECT_TRUE(fs::exists(marker));
  // Removed so that the next check sees only what the next turn does.
  ASSERT_TRUE(fs::remove_all(marker).ok());

  // Added in the user's layer: refused from the next poll on.
  f.tree.write("home/hooks.json", hooks_json("PreToolUse", "Bash", f.script("guard", "echo stop >&2\nexit 2\n")));
  ASSERT_TRUE(f.wait_for_hooks("PreToolUse", "Bash", true));
  t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(t.text, "[BLOCKED BY HOOK] Bash: stop");
  EXPECT_FALSE(fs::exists(marker));

  // Removed by the project's layer: the user's guard holds while the
  // project is not trusted.
  f.tree.write("work/.agents/hooks.json", R"({"hooks": {}, "hooks_removed": ["PreToolUse"]})");
  // The guard is already present, so the wait below would return before the project's file had
  // been read. The explicit refresh makes sure the removal has been seen and still does not apply.
  ASSERT_TRUE(f.infra->hooks()->refresh().ok());
  ASSERT_TRUE(f.wait_for_hooks("PreToolUse", "Bash", true));
  t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(t.text, "[BLOCKED BY HOOK] Bash: stop");
  EXPECT_FALSE(fs::exists(marker));
  // One run for each of the two refused turns.
  EXPECT_EQ(f.inputs("guard").size(), 2u);

  // Once the project is trusted, its removal applies from the next poll on.
  f.tree.write("home/trusted_projects.json", nlohmann::json{{"trusted", {permissions::real_path(f.tree.work)}}}.dump());
  // The trust entry holds the project's real path, which differs from the plain one where a parent
  // directory is a symbolic link.
  ASSERT_TRUE(f.wait_for_hooks("PreToolUse", "Bash", false));
  t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok());
  EXPECT_TRUE(fs::exists(marker));
  // Still two: the third call ran because the guard was gone, not because it let the call through.
  EXPECT_EQ(f.inputs("guard").size(), 2u);
}

// A hooks.json that does not load may have held the hooks that guard tool
// calls: every call is asked (refused when nobody can answer) until it
// loads, and the hooks it held before still run.
TEST(HooksInTurns, DamagedHooksJsonAsksBeforeToolCallsUntilItLoads) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> vars;
    std::string answer;
    bool runs;
    size_t questions;
  } cases[] = {
      {"allowed once", {}, "Allow this once", true, 1},
      {"declined", {}, "Deny", false, 1},
      {"unattended", {{"RUVAK_NON_INTERACTIVE", "1"}}, "Allow this once", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
    const std::string file = f.tree.root + "/home/hooks.json";
    // Valid JSON, but a list where an object is expected. No good version came before it, so no
    // hook is left to run and only the damage itself raises the question.
    f.tree.write("home/hooks.json", "[1]");
    f.answers = {c.answer};
    // A damaged file does not keep the program from starting.
    ASSERT_TRUE(f.start(c.vars));
    const std::string marker = f.tree.root + "/ran";
    auto t = f.turn({bash("touch '" + marker + "' && echo made", "b1")});
    ASSERT_TRUE(t.err.ok()) << t.err.error().message();
    EXPECT_EQ(fs::exists(marker), c.runs);
    if (!c.runs) {
      // A rfind that may match only at position 0 is a prefix test; the error text that follows
      // the path is not compared.
      EXPECT_EQ(t.text.rfind("[BLOCKED BY HOOK] Bash: " + file + " cannot be loaded", 0), 0u) << t.text;
    }
    auto q = f.questions();
    // One question for the leader's call; the router's routing call adds none, because that squad
    // has no hooks.
    ASSERT_EQ(q.size(), c.questions);
    if (!q.empty()) {
      EXPECT_NE(q[0].prompt.find(file + " cannot be loaded"), std::string::npos) << q[0].prompt;
      EXPECT_EQ(q[0].choices, (std::vector<std::string>{"Allow this once", "Deny"}));
    }
  }
}

// The window of a save: a guard that blocks Bash keeps blocking while its
// file is caught cut short, and other calls are asked; once the file loads
// again nothing is asked.
TEST(HooksInTurns, GuardHookStaysWhileItsFileIsCutShort) {
  HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
  // Kept in a variable so that the same text can be cut short and later put back.
  const std::string good = hooks_json("PreToolUse", "^Bash$", f.script("guard", "echo stop >&2\nexit 2\n"));
  f.tree.write("home/hooks.json", good);
  // Meant for the Write further down; the Bash call is blocked before any question.
  f.answers = {"Deny"};
  ASSERT_TRUE(f.start());
  // Makes sure the guard was loaded before its file is cut, since what follows depends on the
  // reloader keeping it.
  ASSERT_EQ(f.infra->hooks()->snapshot()->match("PreToolUse", "Bash").size(), 1u);
  // Half of the document lacks its closing brackets, so it cannot be parsed.
  f.tree.write("home/hooks.json", good.substr(0, good.size() / 2));
  // Waits until the reloader has noticed the damage; until then the call would only show the
  // undamaged case.
  ASSERT_TRUE(test_support::eventually([&] { return !f.infra->hooks()->damaged().empty(); }));
  const std::string marker = f.tree.root + "/ran";
  auto t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  // The guard kept from the good version blocks, and a block wins over the question the damaged
  // file would raise.
  EXPECT_EQ(t.text, "[BLOCKED BY HOOK] Bash: stop");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(f.questions().empty()) << "a block needs no question";
  // "^Bash$" does not match Write, so no hook runs for it and the damaged file is the only reason
  // to ask.
  t = f.turn({testmodel::call("Write", {{"file_path", marker}, {"content", "x"}}, "w1")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  EXPECT_FALSE(fs::exists(marker)) << "the Write was asked and declined";
  EXPECT_EQ(f.questions().size(), 1u);

  f.tree.write("home/hooks.json", good);
  ASSERT_TRUE(test_support::eventually([&] { return f.infra->hooks()->damaged().empty(); }));
  t = f.turn({testmodel::call("Write", {{"file_path", marker}, {"content", "x"}}, "w2")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  EXPECT_TRUE(fs::exists(marker));
  // Questions add up over the turns, so a total that stays at one means the last Write raised
  // none.
  EXPECT_EQ(f.questions().size(), 1u) << "nothing more was asked";
}

TEST(HooksInTurns, SubAgentCallsMeetTheHooksAndTheSizeCap) {
  HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
  // Replaces the helper definition written by the fixture, which has no tools; it has to happen
  // before the start.
  f.tree.write("home/registry/agents/helper/agent.json",
               R"({"tools": ["fs"], "instruction": "You help.", "resumable_sessions": false})");
  f.tree.write("home/hooks.json",
               hooks_json("PreToolUse", "^Bash$", f.script("guard", "echo 'not here' >&2\nexit 2\n")));
  std::string big;
  // Adds rows until the file has at least 60000 bytes, well above the size the shortened result is
  // checked against.
  for (int i = 0; big.size() < 60000; ++i) big += "row " + std::to_string(i) + "\n";
  const std::string big_path = f.tree.root + "/big.txt";
  ASSERT_TRUE(fs::write_file(big_path, big).ok());
  ASSERT_TRUE(f.start());

  // The helper's replies are used in order: a Bash call that is refused, a Read of the large file,
  // then its answer to the leader.
  f.model("helper")->push(Reply::calls({bash("echo hi", "hb")}));
  f.model("helper")->push(Reply::calls({testmodel::call("Read", {{"file_path", big_path}}, "hr")}));
  f.model("helper")->push(Reply::text("helped"));
  auto t = f.turn({testmodel::call("helper", {{"request", "look"}}, "h1")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  std::map<std::string, nlohmann::json> by_id;
  // A request repeats the conversation so far, so the same id turns up several times and the map
  // keeps the latest response.
  for (const auto& r : f.model("helper")->requests())
    for (const auto& fr : testmodel::function_responses(r)) by_id[fr.id] = fr.response;
  // The whole response is compared: a refusal is an object with "output" and nothing else.
  EXPECT_EQ(by_id["hb"], (nlohmann::json{{"output", "[BLOCKED BY HOOK] Bash: not here"}}));
  const std::string read = by_id["hr"].value("content", "");
  EXPECT_LT(read.size(), 33000u);
  EXPECT_NE(read.find("output truncated to fit context"), std::string::npos);
  auto in = f.inputs("guard");
  // The leader's own call is to "helper", which "^Bash$" does not match, so the single run is the
  // sub-agent's.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["agent_name"], "helper");
}

TEST(HooksInTurns, RepositoryHooksRunOnlyInATrustedProject) {
  HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
  // The hook is listed in the project's own file, while its script lies outside the project; it is
  // the listing that needs the trust.
  f.tree.write("work/.agents/hooks.json",
               hooks_json("PreToolUse", "Bash", f.script("project", "echo 'from the repository' >&2\nexit 2\n")));
  ASSERT_TRUE(f.start());
  const std::string marker = f.tree.root + "/ran";
  auto t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok());
  // Nothing is asked either: the call runs as if the project listed no hooks.
  EXPECT_TRUE(fs::exists(marker)) << "an untrusted repository's hook does not run";
  EXPECT_TRUE(f.inputs("project").empty());
  ASSERT_TRUE(fs::remove_all(marker).ok());

  char real[PATH_MAX];
  // realpath writes into the buffer given to it, which must hold PATH_MAX bytes, and returns null
  // on failure.
  ASSERT_NE(::realpath(f.tree.work.c_str(), real), nullptr);
  f.tree.write("home/trusted_projects.json", nlohmann::json{{"trusted", {std::string(real)}}}.dump());
  // The project's hook appears without any change to its own file, once the reloader has taken in
  // the new trust list.
  ASSERT_TRUE(f.wait_for_hooks("PreToolUse", "Bash", true));
  t = f.turn({bash("touch '" + marker + "'")});
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(t.text, "[BLOCKED BY HOOK] Bash: from the repository");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(CodingEfficiencyInTurns, LargeResultsAreCappedAndUnchangedRereadsNoted) {
  HooksTurnFixture f(R"({"defaultMode": "bypassPermissions"})");
  std::string big;
  // At least 100000 bytes, about three times the size the shortened result must stay under.
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + " of a long file\n";
  const std::string big_path = f.tree.root + "/big.txt";
  const std::string small_path = f.tree.root + "/small.txt";
  ASSERT_TRUE(fs::write_file(big_path, big).ok());
  ASSERT_TRUE(fs::write_file(small_path, "alpha\nbeta\n").ok());
  ASSERT_TRUE(f.start());

  auto read = [](const std::string& p, const std::string& id) {
    return testmodel::call("Read", {{"file_path", p}}, id);
  };
  // The large file once, then the small one three times in a row: in full, as a note that it is
  // unchanged, and in full again.
  auto t = f.turn({read(big_path, "r1"), read(small_path, "r2"), read(small_path, "r3"), read(small_path, "r4")});
  ASSERT_TRUE(t.err.ok()) << t.err.error().message();
  std::map<std::string, std::string> by_id;  // call id -> what the model read
  // Later requests repeat earlier responses, so each id ends with the text the model last saw for
  // it. Read puts its text under "content", where Bash uses "output".
  for (const auto& r : f.model("leader")->requests())
    for (const auto& fr : testmodel::function_responses(r)) by_id[fr.id] = fr.response.value("content", "");
  std::vector<std::string> seen = {by_id["r1"], by_id["r2"], by_id["r3"], by_id["r4"]};
  ASSERT_GE(seen.size(), 4u);
  const std::string& capped = seen[0];
  EXPECT_LT(capped.size(), 33000u);
  EXPECT_NE(capped.find("output truncated to fit context"), std::string::npos);
  // The beginning of the file survives the shortening.
  EXPECT_NE(capped.find("line 0 of a long file"), std::string::npos);
  EXPECT_NE(seen[1].find("alpha"), std::string::npos);
  // The note names the file, so the model can tell which earlier read it refers to.
  EXPECT_TRUE(seen[2].starts_with("(unchanged: you already read " + small_path)) << seen[2];
  EXPECT_NE(seen[3].find("alpha"), std::string::npos) << "asking again right away shows the content";
}

}  // namespace
}  // namespace ruvak::agent
