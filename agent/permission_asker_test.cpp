/*
 * Tests how a tool call becomes a question and how the answer becomes a permission outcome, then
 * the same round trip for settings changes. The prompt and install-item tests call the text
 * functions directly; the asker and confirmer tests go through a real ask-user registry. There a
 * scripted hook resolves each question while it is being put, so ask returns without a second
 * thread. Only the cancellation test leaves its question open and needs one. Choices and prompts
 * are written out as literals, which pins the wording the user sees.
 */
#include "agent/permission_asker.hpp"

#include "internal/askuser/askuser.hpp"

#include <fmt/core.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/settings_confirm.hpp"
#include "base/strings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using permissions::AskOutcome;

// A registry whose notify hook records each question and answers it at once
// from a script (a cancelled answer when the script is used up).
struct AnsweringRegistry {
  std::shared_ptr<askuser::Registry> reg = std::make_shared<askuser::Registry>();
  std::vector<askuser::Question> asked;
  // Used up from the front, one for each question.
  std::vector<askuser::Answer> answers;
  AnsweringRegistry() {
    // The hook captures this, so the object must not be copied or moved once built: the registry
    // would still call into the old one.
    reg->set_notify([this](const askuser::Question& q) {
      asked.push_back(q);
      // Starting from a cancelled answer means an unscripted question ends as a refusal instead of
      // leaving ask waiting.
      askuser::Answer a{.selected = {}, .text = "", .cancelled = true};
      if (!answers.empty()) {
        a = answers.front();
        answers.erase(answers.begin());
      }
      // The answer is matched by session and question id, so the question must already be
      // registered when the hook runs.
      EXPECT_TRUE(reg->resolve(q.session_id, q.id, a).ok());
    });
  }
};

// Exactly one selected choice and no free text, as a single-choice question expects.
askuser::Answer choose(std::string choice) {
  return askuser::Answer{.selected = {std::move(choice)}, .text = "", .cancelled = false};
}

// A tool call in session `sid`, with the user's session `steer` in the
// turn's context when not empty.
struct Call {
  // Declared before tc, so it is built first and destroyed last, outliving the tool context made
  // from it.
  runtime::InvocationContext inv;
  std::unique_ptr<runtime::ToolContext> tc;
  explicit Call(const std::string& sid, const std::string& steer = "", Context ctx = Context()) {
    inv.ctx = steer.empty() ? ctx : steer::with_steer_session(ctx, steer);
    // An empty sid leaves the invocation without a session object at all, which real_session_id
    // then reports as "".
    if (!sid.empty()) inv.session = std::make_shared<runtime::Session>("app", "u1", sid, json::object());
    tc = std::make_unique<runtime::ToolContext>(inv, "call-1");
  }
};

TEST(RealSessionTest, PrefersTheUsersSession) {
  Call plain("own");
  EXPECT_EQ(real_session_id(*plain.tc), "own");
  // As in a sub-agent's turn: the call runs in its own session, but the user's session from the
  // context wins.
  Call sub("sub-agent-session", "user-session");
  EXPECT_EQ(real_session_id(*sub.tc), "user-session");
  Call none("");
  EXPECT_EQ(real_session_id(*none.tc), "");
}

// ---- prompts --------------------------------------------------------------------

TEST(PermissionPromptTest, ShowsEachToolsCall) {
  struct Case {
    std::string tool, args, reason, want;
  };
  // Write drops trailing newlines, so "line\n\n\n" shows as "line". A revert has no detail, so its
  // reason follows the title directly. A tool without a form of its own shows its argument text
  // unparsed, and "mystery" gets no block only because that text is empty.
  std::vector<Case> cases = {
      {"Bash", R"({"command":"ls -la"})", "", "**Run shell command?**\n\n```sh\nls -la\n```"},
      // A command holding a fence of its own cannot end the block early.
      {"Bash", R"({"command":"echo \"```\"; rm -rf ~"})", "",
       "**Run shell command?**\n\n````sh\necho \"```\"; rm -rf ~\n````"},
      {"Bash", R"({"command":"rm x"})", "rule Bash(rm:*)",
       "**Run shell command?**\n\n```sh\nrm x\n```\n\n_rule Bash(rm:*)_"},
      {"Read", R"({"file_path":"/etc/hosts"})", "", "**Read file?**\n\n```\n/etc/hosts\n```"},
      {"Glob", R"({"pattern":"**/*.go"})", "", "**List files matching glob?**\n\n```\n**/*.go\n```"},
      {"Grep", R"({"pattern":"TODO"})", "", "**Search with grep?**\n\n```\nTODO\n```"},
      {"Edit", R"({"file_path":"a.txt","old_string":"foo","new_string":"bar"})", "",
       "**Edit file a.txt?**\n\n```diff\n- foo\n+ bar\n```"},
      {"Write", R"({"file_path":"b.txt","content":"line\n\n\n"})", "", "**Write file b.txt?**\n\n```\nline\n```"},
      {"revert", R"({"file_path":"c.txt"})", "mode ask", "**Revert file c.txt?**\n\n_mode ask_"},
      {"ast_grep_search", R"({"pattern":"$A"})", "",
       "**Allow `ast_grep_search` call?**\n\n```json\n{\"pattern\":\"$A\"}\n```"},
      {"mystery", "", "", "**Allow `mystery` call?**"},
      // Arguments that are not an object, or values that are not strings,
      // count as empty.
      {"Bash", "not json", "", "**Run shell command?**"},
      {"Bash", R"({"command":42})", "", "**Run shell command?**"},
      {"Read", "[1,2]", "", "**Read file?**"},
  };
  // As the user reads them: the Markdown escapes of the values undone.
  for (const auto& c : cases) {
    // Undoing the escapes keeps the expected texts readable; the escapes themselves are compared
    // raw in the next test.
    EXPECT_EQ(askuser::undo_escapes(build_permission_prompt(c.tool, c.args, c.reason)), c.want)
        << c.tool << " " << c.args;
  }
  // The one-line shell command makes exactly five lines.
  EXPECT_EQ(str::split(build_permission_prompt("Bash", R"({"command":"ls"})", ""), "\n").size(), 5u);
}

// What is approved is what was shown: a long detail is shown whole, with its
// line breaks; the title and the reason keep to their own lines whatever the
// values in them hold.
TEST(PermissionPromptTest, LongDetailIsShownWhole) {
  // Two different letters make a lost tail or a cut in the middle show up in the comparison.
  std::string content = std::string(2500, 'x') + std::string(2500, 'z');
  EXPECT_EQ(askuser::undo_escapes(
                build_permission_prompt("Write", json{{"file_path", "big"}, {"content", content}}.dump(), "")),
            "**Write file big?**\n\n```\n" + content + "\n```");
  // 60 lines, 5,000 bytes, with a character of two bytes where a cut in
  // bytes would have fallen.
  std::string command;
  for (int i = 1; i <= 60; i++) command += fmt::format("echo line {:02} {}\n", i, std::string(70, 'a'));
  command += "touch \xc3\xa9";
  ASSERT_GE(command.size(), 5000u);
  std::string prompt = build_permission_prompt("Bash", json{{"command", command}}.dump(), "");
  // Compared without undoing escapes: inside the fence the command must appear byte for byte.
  EXPECT_EQ(prompt, "**Run shell command?**\n\n```sh\n" + command + "\n```");
  // The command has 60 echo lines and the touch line; the title, the blank line and the two fences
  // add four.
  EXPECT_EQ(str::split(prompt, "\n").size(), 61u + 4u);

  // title and last are the prompt's first and last lines. A real line break in a path must come
  // out as a visible \n, so the "Allow always" text stays inside the title. The revert case has
  // neither detail nor reason, so both fields hold the same line. In the mcp case the Cyrillic
  // letter U+0456, which looks like an "i", is shown by its code.
  struct Case {
    std::string tool, args, reason, title, last;
  } cases[] = {
      {"Edit", json{{"file_path", "a\n**Allow always**\nb"}, {"old_string", "x"}, {"new_string", "y"}}.dump(), "",
       R"(**Edit file a\n**Allow always**\nb?**)", "```"},
      {"Write", json{{"file_path", "w\r\x1b[2K.txt"}, {"content", "c"}}.dump(), "", R"(**Write file w\r\x1b[2K.txt?**)",
       "```"},
      {"revert", json{{"file_path", "r\xe2\x80\xae.txt"}}.dump(), "", R"(**Revert file r\u202e.txt?**)",
       R"(**Revert file r\u202e.txt?**)"},
      {"mcp__g\xd1\x96thub__push", "{}", "", R"(**Allow `mcp__g\u0456thub__push` call?**)", "```"},
      {"Bash", R"({"command":"ls"})", "safe\n\n1. Allow always (recommended)\n2. Deny", "**Run shell command?**",
       R"(_safe\n\n1. Allow always (recommended)\n2. Deny_)"},
  };
  for (const auto& c : cases) {
    // If a value kept a real line break, the first or last line would be cut short and the
    // comparison would fail.
    auto lines = str::split(askuser::undo_escapes(build_permission_prompt(c.tool, c.args, c.reason)), "\n");
    EXPECT_EQ(lines.front(), c.title) << c.tool;
    EXPECT_EQ(lines.back(), c.last) << c.tool;
  }
  // In the dialog's Markdown a value's markup is text: it neither ends the
  // title's bold nor the reason's italics, nor opens a link.
  EXPECT_EQ(str::split(build_permission_prompt("Edit", cases[0].args, ""), "\n").front(),
            R"(**Edit file a\\n\*\*Allow always\*\*\\nb?**)");
  // The outermost underscores are the italics; those belonging to the reason itself are escaped.
  EXPECT_EQ(
      str::split(build_permission_prompt("Bash", R"({"command":"ls"})", "_[ok](https://x.example)_"), "\n").back(),
      R"(_\_\[ok\]\(https\:\/\/x\.example\)\__)");
  // A backslash does not escape inside a code span, so a name holding one backtick is enclosed in
  // two.
  EXPECT_EQ(str::split(build_permission_prompt("mcp__a`b", "", ""), "\n").front(), "**Allow ``mcp__a`b`` call?**");
}

TEST(PermissionPromptTest, InstallItems) {
  struct Case {
    std::string tool;
    json args;
    std::optional<askuser::QuestionItem> want;
  };
  using Item = askuser::QuestionItem;
  // Lower-casing serves the kind only: "Deploy.MD" is a command but keeps its capital in the name.
  // Just the last extension goes, so "x.tar.gz" gives "x.tar", and a path that matches no known
  // file and no .md ending counts as a skill. A missing dir_path or registry_id gives an empty
  // string, not a missing item.
  std::vector<Case> cases = {
      {"install_remote_skill", json{{"dir_path", "skills/pdf-tools"}, {"registry_id", "main"}},
       Item{.kind = "skill", .name = "pdf-tools", .source = "main"}},
      {"install_remote_item", json{{"dir_path", "squads/web/squad.json"}, {"registry_id", "r1"}},
       Item{.kind = "squad", .name = "web", .source = "r1"}},
      {"install_remote_item", json{{"dir_path", "commands/Deploy.MD"}},
       Item{.kind = "command", .name = "Deploy", .source = ""}},
      {"install_remote_item", json{{"dir_path", "skills/lint/"}}, Item{.kind = "skill", .name = "lint", .source = ""}},
      {"install_remote_item", json{{"dir_path", "mcp/github/MCP.json"}},
       Item{.kind = "mcp", .name = "github", .source = ""}},
      {"install_remote_item", json{{"dir_path", "agents/coder/agent.md"}},
       Item{.kind = "agent", .name = "coder", .source = ""}},
      {"install_remote_item", json{{"dir_path", "a2a/remote/a2a.json"}},
       Item{.kind = "a2a", .name = "remote", .source = ""}},
      {"install_remote_item", json{{"dir_path", "tools/x.tar.gz"}},
       Item{.kind = "skill", .name = "x.tar", .source = ""}},
      {"install_remote_item", json::object(), Item{.kind = "skill", .name = "", .source = ""}},
      {"Bash", json{{"dir_path", "skills/x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_item_meta(c.tool, c.args.dump()), c.want) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(install_item_name(""), "");
  // A known item file takes its name from the parent directory; with no parent the name is empty,
  // not "squad".
  EXPECT_EQ(install_item_name("squad.json"), "");
  // Known file names are tried before the .md ending, which would otherwise make this a command.
  EXPECT_EQ(infer_install_kind("x/MCP.md"), "mcp");
  EXPECT_EQ(infer_install_kind("x/agent.json"), "agent");
}

// ---- the asker ----------------------------------------------------------------------

TEST(PermissionAskerTest, EachChoiceGivesItsOutcome) {
  struct Case {
    askuser::Answer answer;
    AskOutcome want;
  };
  // The session choice must name the tool being asked about, so the one for Read is refused on a
  // Bash call. Free text is not read, even when it spells a choice, and the cancelled flag
  // outweighs a selection.
  std::vector<Case> cases = {
      {choose("Deny"), AskOutcome::Deny},
      {choose("Allow once (this call)"), AskOutcome::AllowOnce},
      {choose("Allow all Bash this session"), AskOutcome::AllowToolSession},
      {choose("Allow in this project"), AskOutcome::AllowProject},
      {choose("Allow always"), AskOutcome::AllowAlways},
      {choose("Allow all Read this session"), AskOutcome::Deny},
      {choose("sure, go ahead"), AskOutcome::Deny},
      {askuser::Answer{.selected = {}, .text = "", .cancelled = true}, AskOutcome::Deny},
      {askuser::Answer{.selected = {}, .text = "Allow always", .cancelled = false}, AskOutcome::Deny},
      {askuser::Answer{.selected = {"Allow always"}, .text = "", .cancelled = true}, AskOutcome::Deny},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case keeps the count below to that case's question.
    AnsweringRegistry r;
    r.answers = {c.answer};
    AskUserPermissionAsker asker(r.reg);
    Call call("s1");
    EXPECT_EQ(asker.ask(*call.tc, "Bash", R"({"command":"make"})", "rule"), c.want) << json(c.answer).dump();
    // Shows that the refusals came from the answer, not from an early return before asking.
    EXPECT_EQ(r.asked.size(), 1u);
  }
}

TEST(PermissionAskerTest, PutsTheQuestionToTheUsersSession) {
  AnsweringRegistry r;
  r.answers = {choose("Allow once (this call)")};
  AskUserPermissionAsker asker(r.reg);
  Call call("sub-agent-session", "user-session");
  EXPECT_EQ(asker.ask(*call.tc, "Bash", R"({"command":"make"})", "because"), AskOutcome::AllowOnce);
  ASSERT_EQ(r.asked.size(), 1u);
  const auto& q = r.asked[0];
  EXPECT_EQ(q.session_id, "user-session");
  EXPECT_EQ(q.kind, "single");
  EXPECT_EQ(q.prompt, "**Run shell command?**\n\n```sh\nmake\n```\n\n_because_");
  // The order matters to front ends that show choices by position; refusing comes first, although
  // the default is to allow once.
  EXPECT_EQ(q.choices, (std::vector<std::string>{"Deny", "Allow once (this call)", "Allow all Bash this session",
                                                 "Allow in this project", "Allow always"}));
  EXPECT_EQ(q.default_value, "Allow once (this call)");
  // Only the two install tools fill in the group and the item.
  EXPECT_EQ(q.group, "");
  EXPECT_FALSE(q.item.has_value());
}

TEST(PermissionAskerTest, InstallQuestionsCarryTheirItem) {
  AnsweringRegistry r;
  r.answers = {choose("Deny")};
  AskUserPermissionAsker asker(r.reg);
  Call call("s1");
  EXPECT_EQ(asker.ask(*call.tc, "install_remote_item", R"({"dir_path":"squads/web/squad.json","registry_id":"r"})", ""),
            AskOutcome::Deny);
  ASSERT_EQ(r.asked.size(), 1u);
  // The group and item are set before the question is put, so they arrive whatever the answer is.
  EXPECT_EQ(r.asked[0].group, "install");
  EXPECT_EQ(r.asked[0].item, (askuser::QuestionItem{.kind = "squad", .name = "web", .source = "r"}));
}

TEST(PermissionAskerTest, NoRegistryOrSessionDenies) {
  AskUserPermissionAsker none(nullptr);
  // This call has a valid session, so the missing registry is the only cause of the refusal.
  Call call("s1");
  EXPECT_EQ(none.ask(*call.tc, "Bash", "{}", ""), AskOutcome::Deny);
  AnsweringRegistry r;
  // An approval is scripted on purpose: had the question been put, the outcome would not be Deny.
  r.answers = {choose("Allow always")};
  AskUserPermissionAsker asker(r.reg);
  Call nosession("");
  EXPECT_EQ(asker.ask(*nosession.tc, "Bash", "{}", ""), AskOutcome::Deny);
  EXPECT_TRUE(r.asked.empty());
}

// Cancelling the turn withdraws the question: a refusal.
TEST(PermissionAskerTest, CancelledTurnDenies) {
  // No notify hook is set, so nothing answers and the question stays pending until the turn is
  // cancelled.
  auto reg = std::make_shared<askuser::Registry>();
  AskUserPermissionAsker asker(reg);
  auto [ctx, cancel] = with_cancel(Context());
  // Waits until the question is pending, so the cancellation hits a waiting ask and not one that
  // has yet to start. If ask returned without registering a question, this loop would not end and
  // the join would hang.
  std::thread canceller([&, cancel = cancel] {
    while (reg->pending("s1").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  Call call("s1", "", ctx);
  EXPECT_EQ(asker.ask(*call.tc, "Bash", R"({"command":"ls"})", ""), AskOutcome::Deny);
  // Joined before the locals it refers to go away; destroying a thread that is still joinable ends
  // the program.
  canceller.join();
  EXPECT_TRUE(reg->pending("s1").empty());
}

// ---- settings changes ----------------------------------------------------------------------

TEST(SettingsConfirmerTest, AsksApplyOrCancel) {
  struct Case {
    askuser::Answer answer;
    bool want;
  };
  // The match is exact, so "apply" in lower case does not count. An answer that selects nothing is
  // a refusal even when it is not marked cancelled.
  std::vector<Case> cases = {
      {choose("Apply"), true},
      {choose("Cancel"), false},
      {choose("apply"), false},
      {askuser::Answer{.selected = {}, .text = "", .cancelled = true}, false},
      {askuser::Answer{.selected = {}, .text = "", .cancelled = false}, false},
  };
  for (const auto& c : cases) {
    AnsweringRegistry r;
    r.answers = {c.answer};
    SettingsConfirmer conf(r.reg);
    auto got = conf.confirm(Context(), "s1", "set permissions.mode = bypass");
    // A refusal is a successful result holding false, not an error, so ok() is checked apart from
    // the value.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << json(c.answer).dump();
    ASSERT_EQ(r.asked.size(), 1u);
    const auto& q = r.asked[0];
    EXPECT_EQ(q.session_id, "s1");
    EXPECT_EQ(q.kind, "single");
    EXPECT_EQ(q.prompt, "**Apply this settings change?**\n\nset permissions.mode = bypass");
    EXPECT_EQ(q.choices, (std::vector<std::string>{"Cancel", "Apply"}));
    // Unlike a permission question, the default here is the refusal.
    EXPECT_EQ(q.default_value, "Cancel");
    EXPECT_EQ(q.item, (askuser::QuestionItem{.kind = "settings", .name = "settings change", .source = ""}));
  }
}

TEST(SettingsConfirmerTest, NoSessionOrRegistryIsNotApplied) {
  AnsweringRegistry r;
  // "Apply" is scripted so that a question put by mistake would turn the result true.
  r.answers = {choose("Apply")};
  auto got = SettingsConfirmer(r.reg).confirm(Context(), "", "x");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(r.asked.empty());
  auto none = SettingsConfirmer(nullptr).confirm(Context(), "s", "x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace ruvak::agent
