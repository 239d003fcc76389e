/*
 * These tests drive the three dependency gates against a real question registry, with scripted
 * answers and a PATH that starts with a temporary directory. A gate's question reaches the
 * fixture's notify handler, which records it and resolves it at once from the script. An approved
 * install goes to a recording installer that can drop an executable into that directory, so a
 * later presence check finds it. Tests then compare the gate's answer with the recorded questions
 * and commands. The last test uses the default installer instead and runs a real command.
 */
#include "agent/dep_gates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;

// Builds the answer of a user who picked one option by its text, such as "Install" or "Skip".
askuser::Answer choose(std::string c) {
  return askuser::Answer{.selected = {std::move(c)}, .text = "", .cancelled = false};
}

// PATH is a private bin directory plus the system's for the life of the
// test; questions are answered from a script; installs are recorded.
class DepGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // Kept as an optional so that TearDown can tell an unset PATH from an empty one and restore
    // either.
    saved_path_ = p ? std::optional<std::string>(p) : std::nullopt;
    auto dir = fs::make_temp_dir("dep-gate-test");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    bin_ = root_ + "/bin";
    ASSERT_TRUE(fs::mkdir_all(bin_).ok());
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    // Resolving inside the callback means no second thread has to play the user. The handler
    // captures the fixture, so the registry must not ask anything once the fixture is gone.
    reg_->set_notify([this](const askuser::Question& q) {
      asked_.push_back(q);
      // With the script used up, the answer is a cancel, which the gates treat as a decline. An
      // unexpected extra question therefore cannot lead to an install.
      askuser::Answer a{.selected = {}, .text = "", .cancelled = true};
      if (!answers_.empty()) {
        a = answers_.front();
        // Answers are used in order, one per question, so a test lists them in the order its
        // requirements are asked about.
        answers_.erase(answers_.begin());
      }
      // The session and the id are taken from the question itself, so the answer goes to whichever
      // session the gate asked in.
      EXPECT_TRUE(reg_->resolve(q.session_id, q.id, a).ok());
    });
    // A name of its own lets tests tell this session from others when they check where a question
    // went.
    inv_.session = std::make_shared<runtime::Session>("app", "u", "own-session", json::object());
  }
  // PATH belongs to the whole process, so it must be put back before the next test runs.
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    (void)fs::remove_all(root_);
  }

  void put_on_path(const std::string& name) {
    ASSERT_TRUE(fs::write_file(bin_ + "/" + name, "#!/bin/sh\n", 0755).ok());
    // chmod is not subject to the umask, so the file ends up executable whatever mask the test
    // process runs under.
    ASSERT_EQ(::chmod((bin_ + "/" + name).c_str(), 0755), 0);
  }
  // Records the command; installs `provides` when the command names it.
  deps::InstallFunc installer(std::vector<std::string> provides = {}) {
    // Reports success even when it provides nothing, so a test can also have an install that
    // leaves the program missing. The closure uses the fixture's members and must not outlive it.
    return [this, provides](const Context&, const std::string& cmd) -> Result<std::string> {
      installs_.push_back(cmd);
      for (const auto& p : provides) {
        // A plain substring match: "get ruvak-ls-b" puts ruvak-ls-b on the PATH when that name is
        // in `provides`.
        if (cmd.find(p) != std::string::npos) put_on_path(p);
      }
      return std::string("ok");
    };
  }
  runtime::ToolContext& tc() {
    // Each call destroys the previous context, so a reference from an earlier call must not be
    // kept. Changes a test makes to inv_ beforehand go into the new one.
    tc_ = std::make_unique<runtime::ToolContext>(inv_, "call");
    return *tc_;
  }
  static deps::Requirement req(std::string cmd, std::string install, std::string label = "") {
    return deps::Requirement{.command = std::move(cmd),
                             .install = {.default_command = std::move(install), .per_os = {}},
                             .label = std::move(label)};
  }

  std::optional<std::string> saved_path_;
  std::string root_, bin_;
  std::shared_ptr<askuser::Registry> reg_ = std::make_shared<askuser::Registry>();
  std::vector<askuser::Question> asked_;
  std::vector<askuser::Answer> answers_;
  std::vector<std::string> installs_;
  // Declared before tc_ and so destroyed after it, which keeps it alive for as long as the context
  // built from it.
  runtime::InvocationContext inv_;
  std::unique_ptr<runtime::ToolContext> tc_;
};

TEST_F(DepGateTest, NoRegistryNoGate) {
  // An empty std::function converts to false, which is what the builders return without a
  // registry.
  EXPECT_FALSE(make_astgrep_dep_gate(nullptr));
  EXPECT_FALSE(make_lsp_dep_gate(nullptr));
  EXPECT_FALSE(
      make_skill_dep_gate(nullptr, [](const std::string&) { return Result<std::vector<deps::Requirement>>({}); }));
}

TEST_F(DepGateTest, AstgrepPresentIsNotAskedAbout) {
  put_on_path("ast-grep");
  auto gate = make_astgrep_dep_gate(reg_, installer());
  EXPECT_EQ(gate(tc()), "");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(DepGateTest, AstgrepDeclined) {
  answers_ = {choose("Skip")};
  // The installer provides nothing, and the empty installs_ below shows that a decline never
  // reaches it.
  auto gate = make_astgrep_dep_gate(reg_, installer());
  EXPECT_EQ(gate(tc()),
            "DEPENDENCY UNAVAILABLE — ast-grep could not be installed (user declined to install ast-grep "
            "(structural search/rewrite)). Do NOT pretend it ran; use Grep to find matches and Edit/MultiEdit to "
            "change them, or tell the user ast-grep is required and could not be installed.");
  ASSERT_EQ(asked_.size(), 1u);
  // The question shows the label rather than the bare command name.
  EXPECT_EQ(asked_[0].item->name, "ast-grep (structural search/rewrite)");
  EXPECT_TRUE(installs_.empty());
}

TEST_F(DepGateTest, AstgrepCancelledQuestionIsADecline) {
  // Unlike "Skip", this answer selects nothing and is flagged as cancelled, yet the reason reads
  // the same.
  answers_ = {askuser::Answer{.selected = {}, .text = "", .cancelled = true}};
  auto gate = make_astgrep_dep_gate(reg_, installer());
  std::string msg = gate(tc());
  EXPECT_NE(msg.find("(user declined to install ast-grep (structural search/rewrite))"), std::string::npos) << msg;
  EXPECT_TRUE(installs_.empty());
}

TEST_F(DepGateTest, AstgrepInstalledOnApproval) {
  answers_ = {choose("Install")};
  // Every listed install command contains "ast-grep", so the substring match provides the program
  // on each of those systems.
  auto gate = make_astgrep_dep_gate(reg_, installer({"ast-grep"}));
  // A sub-agent's tool call asks in its own session, not the user's.
  inv_.ctx = steer::with_steer_session(Context(), "user-session");
  EXPECT_EQ(gate(tc()), "");
  ASSERT_EQ(installs_.size(), 1u);
  // Compared with command() rather than a literal, because the text depends on the system the test
  // runs on.
  EXPECT_EQ(installs_[0], astgrep_requirement().install.command());
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].session_id, "own-session");
  // Now present: the next use asks nothing.
  EXPECT_EQ(gate(tc()), "");
  // Still one question in total: the second call found the program that the first one installed.
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(DepGateTest, AstgrepRequirementIsFixed) {
  const auto& r = astgrep_requirement();
  EXPECT_EQ(r.command, "ast-grep");
  EXPECT_EQ(r.label, "ast-grep (structural search/rewrite)");
  EXPECT_EQ(r.install.default_command, "npm install -g @ast-grep/cli");
  EXPECT_EQ(r.install.per_os, (std::map<std::string, std::string>{{"linux", "pipx install ast-grep-cli"},
                                                                  {"darwin", "brew install ast-grep"},
                                                                  {"windows", "npm install -g @ast-grep/cli"}}));
}

TEST_F(DepGateTest, LanguageServerRequirements) {
  auto gate = make_lsp_dep_gate(reg_, installer());
  // An empty list succeeds without a question, which is the gate's early return.
  EXPECT_TRUE(gate(Context(), "s1", {}).ok());
  EXPECT_TRUE(asked_.empty());

  answers_ = {choose("Skip"), choose("Skip")};
  // Server A has a label and the second server has none, so the expected text shows the label for
  // one and the command name for the other. Both are asked about, since a decline does not stop
  // the rest.
  Status st = gate(Context(), "s1", {req("ruvak-ls-a", "get a", "Server A"), req("ruvak-ls-b", "get b")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "language server dependency unavailable: ruvak-ls-a (user declined to install Server A); "
            "ruvak-ls-b (user declined to install ruvak-ls-b)");
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].session_id, "s1");

  put_on_path("ruvak-ls-a");
  // One answer is enough because ruvak-ls-a is now present. A question about it would use up the
  // "Install", and the one for ruvak-ls-b would then be cancelled and fail the gate.
  answers_ = {choose("Install")};
  auto installing = make_lsp_dep_gate(reg_, installer({"ruvak-ls-b"}));
  EXPECT_TRUE(installing(Context(), "s1", {req("ruvak-ls-a", "get a"), req("ruvak-ls-b", "get ruvak-ls-b")}).ok());
}

TEST_F(DepGateTest, SkillRequirements) {
  std::map<std::string, Result<std::vector<deps::Requirement>>> skills = {
      {"plain", std::vector<deps::Requirement>{}},
      {"broken", Error("parse requires.json")},
      {"pdf", std::vector<deps::Requirement>{req("ruvak-pdftk", "get ruvak-pdftk", "PDF toolkit"),
                                             req("ruvak-qpdf", "get ruvak-qpdf")}},
  };
  std::vector<std::string> looked_up;
  // Captures the local map and list by reference, so the gate holding this function must not be
  // called after they go out of scope.
  SkillRequirements lookup = [&](const std::string& name) -> Result<std::vector<deps::Requirement>> {
    looked_up.push_back(name);
    auto it = skills.find(name);
    return it == skills.end() ? Result<std::vector<deps::Requirement>>(std::vector<deps::Requirement>{}) : it->second;
  };
  // Only ruvak-qpdf can be provided; ruvak-pdftk stays missing because it is declined.
  auto gate = make_skill_dep_gate(reg_, lookup, installer({"ruvak-qpdf"}));
  EXPECT_EQ(gate(tc(), "plain"), "");
  // A failed lookup gives no text and no question, just like a skill without requirements.
  EXPECT_EQ(gate(tc(), "broken"), "");
  EXPECT_TRUE(asked_.empty());

  // Two missing programs: one is declined, the other installed.
  answers_ = {choose("Skip"), choose("Install")};
  EXPECT_EQ(gate(tc(), "pdf"),
            "DEPENDENCY UNAVAILABLE — this skill needs tools that are not installed:\n"
            "- `ruvak-pdftk` (PDF toolkit): user declined to install PDF toolkit\n"
            "Do NOT pretend these tools ran. Follow this skill's documented fallback, or tell the user the "
            "dependency is required and could not be installed.");
  EXPECT_EQ(installs_, std::vector<std::string>{"get ruvak-qpdf"});
  // One lookup per gate call, including the calls that found nothing to check.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"plain", "broken", "pdf"}));
  // Both questions come from the pdf skill, one for each missing program.
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[1].session_id, "own-session");
}

// The gate's default installer is the shell: an approved harmless command
// that puts the program on PATH makes it usable.
TEST_F(DepGateTest, ShellInstallerEndToEnd) {
  answers_ = {choose("Install")};
  // Lies in the private bin directory, the first entry on PATH, so the check after the install can
  // find it.
  const std::string target = bin_ + "/ruvak-made-tool";
  auto gate = make_lsp_dep_gate(reg_);
  Status st =
      gate(Context(), "s1", {req("ruvak-made-tool", "printf '#!/bin/sh\\n' > " + target + " && chmod 755 " + target)});
  EXPECT_TRUE(st.ok()) << st.error().message();
  // Checked apart from the status, to show that the command really ran and left a program behind.
  EXPECT_TRUE(deps::present("ruvak-made-tool"));
}

}  // namespace
}  // namespace ruvak::agent
