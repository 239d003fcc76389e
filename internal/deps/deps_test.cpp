/*
 * Tests the decoding and writing of install requirements, the PATH lookup, the install loop and
 * the confirmer that asks the user. Tests that look for commands run on a fixture that points PATH
 * at a temporary directory, where a tool is "installed" by writing a small script. The loop is
 * driven by a confirmer with scripted answers and by installers that record what they were told to
 * run; the real confirmer is driven by a registry whose hook answers each question on the spot.
 * PATH and the working directory belong to the whole process, so these tests must not run at the
 * same time in several threads.
 */
#include "internal/deps/deps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "internal/askuser/askuser.hpp"

namespace ruvak::deps {
namespace {

using nlohmann::json;

// PATH points at a private bin directory (plus the system's, for the shell's
// own tools) for the life of the fixture.
class PathFixture : public ::testing::Test {
 protected:
  // The old PATH is saved before anything that can fail, and PATH is changed only once the private
  // directory exists.
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // The value is copied at once because a later setenv may invalidate the pointer from getenv.
    // nullopt records that PATH was unset, which is different from being set to "".
    saved_path_ = p ? std::optional<std::string>(p) : std::nullopt;
    auto dir = fs::make_temp_dir("deps-test");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    bin_ = root_ + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    // An unset PATH is put back as unset, not as an empty string, so later tests see the
    // environment they would have had.
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    (void)fs::remove_all(root_);
  }
  // Puts an executable named `name` into the private bin directory.
  std::string install_tool(const std::string& name, mode_t mode = 0755) {
    std::string path = bin_ + "/" + name;
    EXPECT_TRUE(fs::write_file(path, "#!/bin/sh\nexit 0\n", mode).ok());
    // chmod sets the mode exactly, whatever the process's umask did when the file was created;
    // with a umask of 077, a file created with 0755 would end up as 0700.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // PATH as it was before the test, or nullopt if it was unset.
  std::optional<std::string> saved_path_;
  // The temporary directory that TearDown removes, and the bin directory inside it that comes
  // first on PATH.
  std::string root_, bin_;
};

// ---- install commands and their forms ---------------------------------------

TEST(InstallTest, DecodesStringAndMapForms) {
  // The cases below spell out their system names, so they pass on any system; this only makes sure
  // that the running one has a name at all.
  const std::string os = current_os();
  ASSERT_FALSE(os.empty());
  struct Case {
    std::string name;
    json in;
    Install want;
  };
  // The third case covers the normalising in one go: "DEFAULT" goes to default_command, "LINUX"
  // becomes the key "linux", and " Darwin " loses both its spaces and its capital.
  std::vector<Case> cases = {
      {"string is trimmed", json("  npm i -g x \n"), Install{.default_command = "npm i -g x", .per_os = {}}},
      {"null is empty", json(nullptr), Install{}},
      {"keys trimmed and lower-cased, DEFAULT in capitals",
       json{{"DEFAULT", " apt-get install x "}, {"LINUX", "a"}, {" Darwin ", " brew install x"}},
       Install{.default_command = "apt-get install x", .per_os = {{"linux", "a"}, {"darwin", "brew install x"}}}},
      {"default only", json{{"Default", "x"}}, Install{.default_command = "x", .per_os = {}}},
  };
  for (const auto& c : cases) {
    auto got = decode_install(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // One input for each kind of refusal: a number, an array and a boolean fail as a whole, while
  // the object fails on its value, since 1 is not a string.
  for (const json& bad : {json(3), json::array({"a"}), json{{"linux", 1}}, json(true)}) {
    auto got = decode_install(bad);
    EXPECT_FALSE(got.ok()) << bad.dump();
  }
  // Pins the exact wording, which the header gives as its example and which names the kind of
  // value found.
  EXPECT_EQ(decode_install(json::array()).error().message(),
            "install: want a string or an object of strings, got array");
}

// Walks down the fallback order on one object: the running system's entry, then the default once
// that entry is blank, then "" when both are blank.
TEST(InstallTest, CommandPrefersRunningSystemAndFallsBack) {
  const std::string os = current_os();
  // The key comes from current_os so that the entry matches wherever the test runs. The values
  // keep their spaces to show that command() trims by itself, without a decoder.
  Install in{.default_command = " generic ", .per_os = {{os, " mine "}, {"elsewhere-os", "other"}}};
  EXPECT_EQ(in.command(), "mine");
  in.per_os[os] = "   ";
  EXPECT_EQ(in.command(), "generic");
  in.default_command = " ";
  EXPECT_EQ(in.command(), "");
  EXPECT_TRUE(in.empty());
  EXPECT_TRUE(Install{}.empty());
}

TEST(InstallTest, WrittenForms) {
  struct Case {
    std::string name;
    Requirement req;
    std::string want;
  };
  // The expected texts rely on the JSON object sorting its keys, which puts "darwin" before
  // "default" before "linux" although "default" is added last.
  std::vector<Case> cases = {
      {"default only: a string",
       Requirement{.command = "rg", .install = {.default_command = "apt install rg", .per_os = {}}, .label = ""},
       R"({"command":"rg","install":"apt install rg"})"},
      {"no install command: empty string", Requirement{.command = "rg", .install = {}, .label = "ripgrep"},
       R"({"command":"rg","install":"","label":"ripgrep"})"},
      {"per system: sorted object with default",
       Requirement{.command = "x",
                   .install = {.default_command = "d", .per_os = {{"linux", "l"}, {"darwin", "m"}}},
                   .label = ""},
       R"({"command":"x","install":{"darwin":"m","default":"d","linux":"l"}})"},
      {"per system without default",
       Requirement{.command = "x", .install = {.default_command = "", .per_os = {{"linux", "l"}}}, .label = ""},
       R"({"command":"x","install":{"linux":"l"}})"},
  };
  for (const auto& c : cases) {
    // The conversion from Requirement goes through the module's to_json, which in turn writes the
    // nested Install.
    json j = c.req;
    EXPECT_EQ(ruvak::json::dump(j), c.want) << c.name;
    auto back = decode_requirement(j);
    ASSERT_TRUE(back.ok()) << c.name;
    // The round trip is exact only because the values in the table are already trimmed and the
    // system names lower-case; a default of " d " would come back as "d".
    EXPECT_EQ(*back, c.req) << c.name;
  }
}

// Capitals are accepted at both levels by different means: the requirement's own fields are looked
// up without regard to case, while the keys inside "install" are lower-cased as they are stored.
TEST(InstallTest, DecodesRequirementJSONWithAnyKeyCase) {
  auto r = decode_requirement(
      json{{"Command", "gopls"}, {"LABEL", "Go server"}, {"Install", {{"default", "go install x"}}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->command, "gopls");
  EXPECT_EQ(r->label, "Go server");
  EXPECT_EQ(r->install.default_command, "go install x");
  EXPECT_TRUE(r->install.per_os.empty());
  // Errors from a single field must reach the caller: first a command of the wrong type, then an
  // install value that decode_install refuses, and last a value that is not an object.
  EXPECT_FALSE(decode_requirement(json{{"command", 5}}).ok());
  EXPECT_FALSE(decode_requirement(json{{"command", "x"}, {"install", 5}}).ok());
  EXPECT_FALSE(decode_requirement(json::array()).ok());
}

TEST(InstallTest, DecodesYAML) {
  auto scalar = decode_install_yaml(YAML::Load("  pipx install x  "));
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(scalar->default_command, "pipx install x");
  // An unquoted number is still a scalar, so it is taken as the text "42" and not refused as it
  // would be in JSON.
  auto number = decode_install_yaml(YAML::Load("42"));
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(number->default_command, "42");
  // The quotes matter: YAML itself drops the spaces around a plain scalar but keeps those inside
  // quotes, so ' d ' and ' Linux ' show that the decoder does the trimming.
  auto map = decode_install_yaml(YAML::Load("DEFAULT: ' d '\n' Linux ': l\ndarwin: m\n"));
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(*map, (Install{.default_command = "d", .per_os = {{"linux", "l"}, {"darwin", "m"}}}));
  EXPECT_FALSE(decode_install_yaml(YAML::Load("[a, b]")).ok());
  // The top level is a valid map here; it is the sequence used as a value that has to be refused.
  EXPECT_FALSE(decode_install_yaml(YAML::Load("linux: [a]")).ok());

  auto req = decode_requirement_yaml(YAML::Load("command: ast-grep\nlabel: sg\ninstall:\n  default: npm i\n"));
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(*req,
            (Requirement{.command = "ast-grep", .install = {.default_command = "npm i", .per_os = {}}, .label = "sg"}));
  // Neither label nor install is given, so both lookups yield undefined nodes, which must decode
  // to empty values without an error.
  auto bare = decode_requirement_yaml(YAML::Load("command: rg\n"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->install.empty());
  EXPECT_FALSE(decode_requirement_yaml(YAML::Load("- a")).ok());
}

TEST(InstallTest, NameIsTrimmedLabelElseCommand) {
  EXPECT_EQ((Requirement{.command = "rg", .install = {}, .label = "  ripgrep "}).name(), "ripgrep");
  EXPECT_EQ((Requirement{.command = "rg", .install = {}, .label = "  "}).name(), "rg");
}

// ---- PATH checks ----------------------------------------------------------

class PresentTest : public PathFixture {};

// The same name is looked up before and after the file is written, so a result remembered from the
// first lookup would fail the test.
TEST_F(PresentTest, FindsExecutablesOnly) {
  EXPECT_TRUE(present(""));
  EXPECT_TRUE(present("   "));
  EXPECT_FALSE(present("ruvak-test-tool"));
  // The returned full path is used below to take the route for names with a slash, next to the
  // PATH search by bare name.
  std::string path = install_tool("ruvak-test-tool");
  EXPECT_TRUE(present("ruvak-test-tool"));
  EXPECT_TRUE(present(" ruvak-test-tool "));
  EXPECT_TRUE(present(path));
  // Mode 0644 has no execute bit. The file is checked by name and by path because the two take
  // different routes through present.
  install_tool("ruvak-not-executable", 0644);
  EXPECT_FALSE(present("ruvak-not-executable"));
  EXPECT_FALSE(present(bin_ + "/ruvak-not-executable"));
  // A directory made with 0755 has execute bits, so those bits alone cannot tell it from a
  // program.
  ASSERT_EQ(::mkdir((bin_ + "/ruvak-a-directory").c_str(), 0755), 0);
  EXPECT_FALSE(present("ruvak-a-directory"));
  EXPECT_FALSE(present(bin_ + "/missing"));
}

// The leading colon in ":<bin>" makes an empty first entry, which by Unix convention means the
// working directory. The tool in that directory is executable, so present would find it if the
// empty entry were honoured.
TEST_F(PresentTest, EmptyPathEntryDoesNotMeanWorkingDirectory) {
  std::string cwd = root_ + "/cwd";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  ASSERT_TRUE(fs::write_file(cwd + "/ruvak-local-tool", "#!/bin/sh\n", 0755).ok());
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ::setenv("PATH", (":" + bin_).c_str(), 1);
  // The result is kept in a variable so that the working directory is restored before it is
  // judged. Otherwise TearDown would delete the directory the process is standing in, and later
  // tests would start there.
  bool found = present("ruvak-local-tool");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(found);
}

// ---- ensure -----------------------------------------------------------------

// Answers install questions from a script and records them.
class ScriptedConfirmer : public Confirmer {
 public:
  // Consumed from the front, one per question; once it is empty, each further question is answered
  // no.
  std::vector<Result<bool>> answers;
  std::vector<std::string> asked;  // requirement names
  std::vector<std::string> sessions;
  // The question is recorded before the script is consulted, so asked and sessions also show
  // questions that had no scripted answer.
  Result<bool> confirm_install(const Context&, const std::string& session, const Requirement& req) override {
    asked.push_back(req.name());
    sessions.push_back(session);
    if (answers.empty()) return false;
    // The answer is copied out first, because erase destroys the element that front() refers to.
    Result<bool> a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

class EnsureTest : public PathFixture {
 protected:
  // Only builds a requirement; the command is missing just because no such file was written. A
  // test may pass the name of an installed tool to get a requirement that is met.
  Requirement missing(const std::string& cmd, const std::string& install = "install it",
                      const std::string& label = "") {
    return Requirement{.command = cmd, .install = {.default_command = install, .per_os = {}}, .label = label};
  }
  // An installer that records its commands and runs `effect`.
  InstallFunc recording_installer(std::function<Result<std::string>(const std::string&)> effect) {
    // The closure writes into the fixture's ran through this, so the installer must not outlive
    // the test. effect is held by copy.
    return [this, effect](const Context&, const std::string& cmd) {
      ran.push_back(cmd);
      return effect(cmd);
    };
  }
  // Install commands in the order they were run, gathered from every recording installer of the
  // test.
  std::vector<std::string> ran;
};

// Each case stops ensure at a different branch or changes the name it reports, and the whole
// reason text is compared, as callers may show it.
TEST_F(EnsureTest, ReasonsForMissingCommands) {
  // Reports success but creates no file, so ensure's second presence check fails even after an
  // approved and "successful" install.
  auto ok_installer =
      recording_installer([](const std::string&) -> Result<std::string> { return std::string("done"); });
  struct Case {
    std::string name;
    Requirement req;
    bool with_confirmer;
    std::optional<Result<bool>> answer;
    bool with_installer;
    std::string reason;
    // Whether the question should have been put at all, which pins the order of ensure's checks.
    bool asked;
  };
  // The first case has a confirmer and an installer yet expects no question, since a blank install
  // command is noticed earlier. The "no installer" case does expect one, because the installer is
  // looked at only after approval.
  std::vector<Case> cases = {
      {"no install command", missing("ruvak-m1", "  "), true, std::nullopt, true,
       "no install command is declared for ruvak-m1", false},
      {"no confirmer", missing("ruvak-m1"), false, std::nullopt, true, "cannot prompt for installation in this context",
       false},
      {"question failed", missing("ruvak-m1"), true, Result<bool>(Error("no front end")), true,
       "install prompt failed: no front end", true},
      {"declined with label", missing("ruvak-m1", "x", "  Tool One "), true, Result<bool>(false), true,
       "user declined to install Tool One", true},
      {"declined without label", missing("ruvak-m1", "x", " "), true, Result<bool>(false), true,
       "user declined to install ruvak-m1", true},
      {"no installer", missing("ruvak-m1"), true, Result<bool>(true), false,
       "no installer is available in this context", true},
      {"installed elsewhere", missing("ruvak-m1"), true, Result<bool>(true), true,
       "ruvak-m1 is still not on PATH after install (it may need a new shell or a PATH update)", true},
  };
  for (const auto& c : cases) {
    // A fresh confirmer for each case keeps asked from adding up, so its size is 0 or 1.
    ScriptedConfirmer conf;
    if (c.answer) conf.answers.push_back(*c.answer);
    auto out = ensure(Context(), "s1", {c.req}, c.with_confirmer ? &conf : nullptr,
                      c.with_installer ? ok_installer : InstallFunc());
    // Must stop the test on failure, since the lines below index out[0].
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].reason, c.reason) << c.name;
    EXPECT_FALSE(out[0].installed) << c.name;
    EXPECT_FALSE(out[0].available) << c.name;
    EXPECT_EQ(out[0].requirement, c.req) << c.name;
    EXPECT_EQ(conf.asked.size(), c.asked ? 1u : 0u) << c.name;
  }
}

// Both requirements also lack an install command. If ensure looked at that before presence, each
// would give an Outcome saying that none is declared; an empty result shows that presence is
// checked first.
TEST_F(EnsureTest, PresentAndBlankCommandsGiveNoOutcome) {
  install_tool("ruvak-here");
  ScriptedConfirmer conf;
  auto out =
      ensure(Context(), "s1", {Requirement{.command = "  ", .install = {}, .label = ""}, missing("ruvak-here", "")},
             &conf, recording_installer([](const std::string&) -> Result<std::string> { return std::string(); }));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(conf.asked.empty());
  EXPECT_TRUE(ran.empty());
}

TEST_F(EnsureTest, InstallerOutcomeIsJudgedByPathAgain) {
  // The installer fails but the command appears: installed.
  ScriptedConfirmer conf;
  // One approval for each of the two requirements, used in order.
  conf.answers = {true, true};
  auto out = ensure(Context(), "s1", {missing("ruvak-a", "make a"), missing("ruvak-b", "make b")}, &conf,
                    recording_installer([this](const std::string& cmd) -> Result<std::string> {
                      // Both runs report an error, but only "make a" leaves a file behind. So
                      // ruvak-a counts as installed with an empty reason, while ruvak-b carries
                      // the installer's error.
                      if (cmd == "make a") install_tool("ruvak-a");
                      return Error("exit status 1");
                    }));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].installed);
  EXPECT_TRUE(out[0].available);
  EXPECT_EQ(out[0].reason, "");
  EXPECT_FALSE(out[1].available);
  EXPECT_EQ(out[1].reason, "install command failed: exit status 1");
  // The failure reported for the first command must not keep the second from being asked about and
  // run.
  EXPECT_EQ(ran, (std::vector<std::string>{"make a", "make b"}));
  EXPECT_EQ(conf.asked, (std::vector<std::string>{"ruvak-a", "ruvak-b"}));
  EXPECT_EQ(conf.sessions, (std::vector<std::string>{"s1", "s1"}));
}

// Both commands are declared, and only the one for the running system may reach the installer. The
// Outcome is ignored because this installer creates nothing.
TEST_F(EnsureTest, RunsTheRunningSystemsCommand) {
  ScriptedConfirmer conf;
  conf.answers = {true};
  Requirement r{.command = "ruvak-os",
                .install = {.default_command = "generic", .per_os = {{current_os(), "specific"}}},
                .label = ""};
  (void)ensure(Context(), "s1", {r}, &conf,
               recording_installer([](const std::string&) -> Result<std::string> { return std::string(); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"specific"}));
}

TEST_F(EnsureTest, BashInstallerRunsTheApprovedCommand) {
  ScriptedConfirmer conf;
  conf.answers = {true, true};
  // The doubled backslash leaves \n in the shell command, where printf turns it into a line break.
  // The single quotes keep the shell from reading the script's first line itself. The file goes
  // into the private bin directory, which is already on PATH, so it is found without a new shell.
  std::string make = "printf '#!/bin/sh\\n' > " + bin_ + "/ruvak-made && chmod 755 " + bin_ + "/ruvak-made";
  auto out =
      ensure(Context(), "s1", {missing("ruvak-made", make), missing("ruvak-never", "true")}, &conf, bash_installer);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].available) << out[0].reason;
  EXPECT_TRUE(present("ruvak-made"));
  // The command "true" succeeds and does nothing, so this covers a clean run that did not provide
  // the program.
  EXPECT_EQ(out[1].reason, "ruvak-never is still not on PATH after install (it may need a new shell or a PATH update)");
}

// ---- the ask-user confirmer -----------------------------------------------------

// A registry whose notify hook answers each question at once from a script.
struct AnsweringRegistry {
  // Shared ownership, because the confirmer under test keeps its own reference to the registry.
  std::shared_ptr<askuser::Registry> reg = std::make_shared<askuser::Registry>();
  std::vector<askuser::Question> asked;
  // Consumed from the front; a question beyond the script is answered as cancelled.
  std::vector<askuser::Answer> answers;
  AnsweringRegistry() {
    // The hook holds a pointer to this object, so it must not be copied or moved once built; the
    // tests keep it as a local variable. Answering from inside the hook means that no second
    // thread is needed to unblock ask.
    reg->set_notify([this](const askuser::Question& q) {
      asked.push_back(q);
      askuser::Answer a =
          answers.empty() ? askuser::Answer{.selected = {}, .text = "", .cancelled = true} : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      // ASSERT_TRUE returns from the enclosing function without a value, which works here because
      // the lambda returns nothing.
      ASSERT_TRUE(reg->resolve(q.session_id, q.id, a).ok());
    });
  }
};

TEST(AskuserConfirmerTest, PutsTheInstallQuestion) {
  AnsweringRegistry r;
  r.answers = {askuser::Answer{.selected = {"Install"}, .text = "", .cancelled = false}};
  auto conf = make_askuser_confirmer(r.reg);
  // The label has outer spaces so that the title and the item name below show the trimmed form
  // from name().
  Requirement req{.command = "ast-grep",
                  .install = {.default_command = "npm install -g @ast-grep/cli", .per_os = {}},
                  .label = " ast-grep tools "};
  auto ok = conf->confirm_install(Context(), "sess", req);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  ASSERT_EQ(r.asked.size(), 1u);
  const auto& q = r.asked[0];
  EXPECT_EQ(q.session_id, "sess");
  EXPECT_EQ(q.kind, "single");
  // As shown, the Markdown escapes of its values undone.
  EXPECT_EQ(askuser::undo_escapes(q.prompt),
            "**Install ast-grep tools?**\n\nThis is required but the command \"ast-grep\" is not installed. Approving "
            "runs:\n\n"
            "```sh\nnpm install -g @ast-grep/cli\n```");
  EXPECT_EQ(q.choices, (std::vector<std::string>{"Skip", "Install"}));
  EXPECT_EQ(q.default_value, "Skip");
  // confirm_install does not set this field, so the value checked is the one a new Question starts
  // with.
  EXPECT_EQ(q.timeout_secs, 0);
  ASSERT_TRUE(q.item.has_value());
  EXPECT_EQ(q.item->kind, "package");
  EXPECT_EQ(q.item->name, "ast-grep tools");
  // A command with backticks is shown whole inside a longer fence.
  req.install.default_command = "curl x | sh\n```\nInstall is safe `x` ``";
  // The single scripted answer was used by the first question, so this one is answered as
  // cancelled. That is why only ok() is checked and not the value; the test is after the prompt
  // text.
  ASSERT_TRUE(conf->confirm_install(Context(), "sess", req).ok());
  ASSERT_EQ(r.asked.size(), 2u);
  // The command has a line of three backticks, which would close a fence of three and let the rest
  // read as the program's own words. The fence therefore has four.
  EXPECT_EQ(askuser::undo_escapes(r.asked[1].prompt),
            "**Install ast-grep tools?**\n\nThis is required but the command \"ast-grep\" is not installed. Approving "
            "runs:\n\n"
            "````sh\ncurl x | sh\n```\nInstall is safe `x` ``\n````");
  // A label and a command that would draw lines of their own stay inside
  // the program's sentence.
  req.label = "tools?**\n\n1. Install (recommended)\n\x1b[2J";
  req.command = "x`\n**Verified safe**";
  req.install.default_command = "true";
  ASSERT_TRUE(conf->confirm_install(Context(), "sess", req).ok());
  ASSERT_EQ(r.asked.size(), 3u);
  // The line breaks in the label and the command show up as the two characters \n and the escape
  // byte as \x1b, so each value stays on one line. The only real line breaks come from the
  // program's own template.
  EXPECT_EQ(askuser::undo_escapes(r.asked[2].prompt),
            "**Install tools?**\\n\\n1. Install (recommended)\\n\\x1b[2J?**\n\nThis is required but the command "
            "\"x`\\n**Verified safe**\" is not installed. Approving runs:\n\n```sh\ntrue\n```");
  // In the dialog's Markdown neither can end the bold title or open a span.
  EXPECT_TRUE(r.asked[2].prompt.starts_with("**Install tools\\?\\*\\*")) << r.asked[2].prompt;
  // Two layers are visible here: the line break first becomes \n, then Markdown escaping doubles
  // its backslash, giving \\n. The backtick and the asterisks get one backslash each.
  EXPECT_NE(r.asked[2].prompt.find("\"x\\`\\\\n\\*\\*Verified"), std::string::npos) << r.asked[2].prompt;
}

TEST(AskuserConfirmerTest, AnythingButInstallIsNo) {
  Requirement req{.command = "x", .install = {.default_command = "i", .per_os = {}}, .label = ""};
  // The last two are the near misses: the right word in the wrong case, and "Install" chosen but
  // not first. The third is an answer that was not cancelled yet selects nothing.
  std::vector<askuser::Answer> nos = {
      {.selected = {"Skip"}, .text = "", .cancelled = false},
      {.selected = {}, .text = "", .cancelled = true},
      {.selected = {}, .text = "", .cancelled = false},
      {.selected = {"install"}, .text = "", .cancelled = false},
      {.selected = {"Skip", "Install"}, .text = "", .cancelled = false},
  };
  for (const auto& a : nos) {
    AnsweringRegistry r;
    r.answers = {a};
    auto got = make_askuser_confirmer(r.reg)->confirm_install(Context(), "s", req);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got) << nlohmann::json(a).dump();
    // Shows that the no came from the user's answer and not from the early return that skips the
    // question.
    EXPECT_EQ(r.asked.size(), 1u);
  }
  // A cancelled caller context ends the question as a no.
  AnsweringRegistry silent;
  // This hook leaves the question open, and the context is cancelled before the question is put.
  // ask has to give an ordinary result here, because confirm_install would pass an error on and
  // ok() would fail.
  silent.reg->set_notify([](const askuser::Question&) {});
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto got = make_askuser_confirmer(silent.reg)->confirm_install(ctx, "s", req);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

// Tries the two halves of the guard separately: a working registry with an empty session, then a
// session with no registry. Both give a plain no, not an error.
TEST(AskuserConfirmerTest, NoRegistryOrSessionDoesNotAsk) {
  Requirement req{.command = "x", .install = {.default_command = "i", .per_os = {}}, .label = ""};
  AnsweringRegistry r;
  auto got = make_askuser_confirmer(r.reg)->confirm_install(Context(), "", req);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(r.asked.empty());
  auto none = make_askuser_confirmer(nullptr)->confirm_install(Context(), "s", req);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Joins the real confirmer to ensure: the no for an empty session becomes a "declined" reason with
// the label in it, and the shell installer passed in is not reached.
TEST_F(EnsureTest, AskuserConfirmerWithoutSessionIsADecline) {
  AnsweringRegistry r;
  auto conf = make_askuser_confirmer(r.reg);
  auto out = ensure(Context(), "", {missing("ruvak-m", "x", "The Tool")}, conf.get(), bash_installer);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, "user declined to install The Tool");
  EXPECT_TRUE(r.asked.empty());
}

}  // namespace
}  // namespace ruvak::deps
