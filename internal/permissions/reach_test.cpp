// Path rules against every path a call reaches: tool arguments named other
// than file_path, directories holding protected paths, the operands of shell
// commands, and acceptEdits for the shell's file-changing commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

using nlohmann::json;

TEST(PathReach, GlobMatchesPrefix) {
  struct Case {
    const char* glob;
    const char* prefix;
    bool want;
  };
  const Case cases[] = {
      {"/w/P/**", "/w/P/", true},            // below P
      {"/w/P/**", "/w/", true},              // a directory above P
      {"/w/P/**", "/w/Q/", false},           // a sibling
      {"/w/P/**", "/w/PP/", false},          // a name that only begins alike
      {"/w/**/.env", "/w/src/", true},       // any depth
      {"/w/**/.env", "/other/", false},      // elsewhere
      {"/w/*.md", "/w/", true},              // one segment
      {"/w/*.md", "/w/docs/", false},        // * never crosses "/"
      {"/w/?/x", "/w/a/", true},             // ? is one character
      {"/w/?/x", "/w/ab/", false},           //
      {"/w/src/a.c", "/w/src/", true},       // a plain file below
      {"/w/src/a.c", "/w/src/a.c/", false},  // nothing below a file's own name
      {"/etc/hosts", "/", true},             // the root holds everything
      {"/w/**", "/w/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches_prefix(c.glob, c.prefix), c.want) << c.glob << " " << c.prefix;
}

// Paths, as "R:" or "E:" and the path ("?" when unknown), that a command's
// words name; the working directory does not exist, so nothing is found on
// disk.
std::vector<std::string> accesses_of(const std::string& command) {
  std::vector<std::string> out;
  for (const auto& a : command_path_accesses(command, "/nowhere-w", "/home/u")) {
    std::string s = a.access == Access::Read ? "R:" : "E:";
    s += a.unknown ? "?" : a.path;
    if (a.tree) s += "/**";
    out.push_back(s);
  }
  return out;
}

TEST(PathReach, ShellOperandsByProgram) {
  struct Case {
    std::string command;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"cat a b", {"R:a", "R:b"}},
      {"head -n 5 a", {"R:a"}},
      {"tail -n5 -- -x", {"R:-x"}},
      {"grep -e pat a", {"R:a"}},
      {"grep pat a", {"R:a"}},
      {"grep -f pats a", {"R:pats", "R:a"}},
      {"grep -r pat", {"R:."}},
      {"grep pat", {}},
      {"sed -n 1p a", {"R:a"}},
      {"sed -i s/x/y/ a", {"E:a"}},
      {"sed -i.bak -e s/x/y/ a", {"E:a"}},
      {"awk -v x=1 '{print}' v=2 a", {"R:a"}},
      {"jq --arg n v . a", {"R:a"}},
      {"jq --slurpfile n f . a", {"R:f", "R:a"}},
      {"jq -n --args '$ARGS' x y", {}},
      {"sort -o out a", {"E:out", "R:a"}},
      {"uniq a b", {"R:a", "E:b"}},
      {"ls", {"R:."}},
      {"find src -name x -fprint out", {"E:out", "R:src"}},
      {"echo hi > out 2>/dev/null", {"E:out"}},
      {"wc < in", {"R:in"}},
      {"dd if=a of=b bs=1", {"R:a", "E:b"}},
      {"cp a b", {"R:a", "E:b"}},
      {"cp -t dir a", {"E:dir/**", "R:a"}},
      {"cp --targ=dir a", {"E:dir/**", "R:a"}},
      {"cp -vtdir a", {"E:dir/**", "R:a"}},
      {"sed --in-pl s/x/y/ a", {"E:a"}},
      {"mv a b", {"E:a", "E:b"}},
      {"ln -s a b", {"E:b"}},
      {"ln a b", {"R:a", "E:a", "E:b"}},
      {"install -m 755 a /usr/bin/a", {"R:a", "E:/usr/bin/a"}},
      {"chmod -R go-w d", {"E:d"}},
      {"chmod -w f", {"E:f"}},
      {"touch -r ref f", {"R:ref", "E:f"}},
      {"rm -rf a b", {"E:a", "E:b"}},
      {"tee -a log", {"E:log"}},
      {"cat ~/.ssh/id", {"R:/home/u/.ssh/id"}},
      {"HOME=/x; cat ~/.ssh/id", {"R:?"}},
      {"cat \"$f\"", {"R:?"}},
      {"cp \"$o\" a b", {"E:?", "R:?", "R:a", "E:b"}},
      {"cd sub && cat a", {"R:?"}},
      {"cat /abs && cd sub", {"R:/abs"}},
      {"find . | xargs cat", {"R:.", "R:?"}},
      // A name another command of the line makes may be a link: what lies
      // at it or below it is settled only when the line runs; a directory
      // above it, and what a copy's own command names, are not.
      {"cp a /x && cat /x/y/z", {"R:a", "E:/x", "R:?"}},
      {"cat /x/y && cp a /x/y/z", {"R:/x/y", "R:a", "E:/x/y/z"}},
      {"cp a b && cat b", {"R:a", "E:b", "R:?"}},
      {"cat c; cp a b", {"R:c", "R:a", "E:b"}},
      {"cat /etc/x; cp \"$f\" b", {"R:?", "E:?", "R:?", "E:b"}},
      {"echo a b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(accesses_of(c.command), c.want) << c.command;
}

const Decision kAllow = Decision::Allow, kDeny = Decision::Deny, kAsk = Decision::Ask;

struct ReachCase {
  std::string name;
  std::string tool;
  json args;
  Decision want;
};

// A project with a protected directory P: w/.git, w/P/secret.txt,
// w/P/sub/x, w/src/a.c, w/lnk -> P, w/links/to-secret -> ../P/secret.txt.
class PathReachProject : public testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-reach-");
    ASSERT_TRUE(d.ok());
    dir_ = real_path(*d);
    w_ = dir_ + "/w";
    for (const char* sub : {"/.git", "/P/sub", "/src", "/links", "/empty"}) ASSERT_TRUE(fs::mkdir_all(w_ + sub).ok());
    ASSERT_TRUE(fs::write_file(w_ + "/P/secret.txt", "s").ok());
    ASSERT_TRUE(fs::write_file(w_ + "/P/sub/x", "x").ok());
    ASSERT_TRUE(fs::write_file(w_ + "/src/a.c", "int a;").ok());
    ASSERT_EQ(::symlink("P", (w_ + "/lnk").c_str()), 0);
    ASSERT_EQ(::symlink("../P/secret.txt", (w_ + "/links/to-secret").c_str()), 0);
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  void run(const std::string& config, const std::vector<ReachCase>& cases) {
    auto cfg = parse_bytes(config);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    for (const auto& c : cases) {
      auto [d, reason] = check_args(*cfg, c.tool, c.args, w_);
      EXPECT_EQ(decision_name(d), std::string(decision_name(c.want))) << c.name << " (" << reason << ")";
    }
  }

  // Read and Edit allowed, both denied below P; worktree_create allowed.
  std::string guarded(std::string_view mode = "default") const {
    return fmt::format(R"J({{"defaultMode":"{}","allow":["Read","Edit","worktree_create"],)J"
                       R"J("deny":["Read(/{}/P/**)","Edit(/{}/P/**)"]}})J",
                       mode, w_, w_);
  }

  std::string dir_, w_;
};

// A deny rule written through a linked directory (lnk -> P) holds for what
// lies under P, whichever path a call takes there: the file itself, a tree
// that holds it, a shell command naming it.
TEST_F(PathReachProject, RulesWrittenThroughALinkedDirectory) {
  run(fmt::format(R"J({{"allow":["Read","Edit","Bash"],"deny":["Read(/{}/lnk/**)","Edit(/{}/lnk/secret.txt)"]}})J", w_,
                  w_),
      {
          {"read the file by its own path", "Read", {{"file_path", w_ + "/P/secret.txt"}}, kDeny},
          {"read it relative to the project", "Read", {{"file_path", "P/sub/x"}}, kDeny},
          {"read it through the link", "Read", {{"file_path", "lnk/secret.txt"}}, kDeny},
          {"read it through another link", "Read", {{"file_path", "links/to-secret"}}, kDeny},
          {"edit the file named by the rule", "Edit", {{"file_path", "P/secret.txt"}}, kDeny},
          {"edit another file below", "Edit", {{"file_path", "P/sub/x"}}, kAllow},
          {"grep the directory", "Grep", {{"pattern", "s"}, {"path", "P"}}, kAsk},
          {"grep a tree holding it", "Grep", {{"pattern", "s"}, {"path", "."}}, kAsk},
          {"grep elsewhere", "Grep", {{"pattern", "s"}, {"path", "src"}}, kAllow},
          {"cat it from the shell", "Bash", {{"command", "cat P/secret.txt"}}, kDeny},
          {"cat another file", "Bash", {{"command", "cat src/a.c"}}, kAllow},
          {"read elsewhere", "Read", {{"file_path", "src/a.c"}}, kAllow},
      });
}

TEST_F(PathReachProject, ToolsNamingPathsOtherwise) {
  run(guarded(),
      {
          {"grep a protected file", "Grep", {{"pattern", "s"}, {"path", "P/secret.txt"}}, kDeny},
          {"grep the protected directory itself", "Grep", {{"pattern", "s"}, {"path", "P"}}, kAsk},
          {"grep a directory holding it", "Grep", {{"pattern", "s"}, {"path", "."}}, kAsk},
          {"grep without a path searches here", "Grep", {{"pattern", "s"}}, kAsk},
          {"grep elsewhere", "Grep", {{"pattern", "s"}, {"path", "src"}}, kAllow},
          {"grep an empty directory", "Grep", {{"pattern", "s"}, {"path", "empty"}}, kAllow},
          {"grep through a linked directory", "Grep", {{"pattern", "s"}, {"path", "lnk"}}, kAsk},
          {"grep a file through a link", "Grep", {{"pattern", "s"}, {"path", "lnk/secret.txt"}}, kDeny},
          // grep -r follows no link found below its operands.
          {"grep a tree with a link to it", "Grep", {{"pattern", "s"}, {"path", "links"}}, kAllow},
          {"grep the link itself", "Grep", {{"pattern", "s"}, {"path", "links/to-secret"}}, kDeny},
          {"grep climbing back", "Grep", {{"pattern", "s"}, {"path", "src/../P/sub/x"}}, kDeny},
          {"glob below the protected directory", "Glob", {{"pattern", "P/*"}}, kAsk},
          {"glob over the project", "Glob", {{"pattern", "**/*.txt"}}, kAsk},
          {"glob elsewhere", "Glob", {{"pattern", "src/*.c"}}, kAllow},
          {"glob a protected name", "Glob", {{"pattern", "P/secret.txt"}}, kDeny},
          {"glob climbing after a pattern", "Glob", {{"pattern", "s*/../P/*"}}, kAsk},
          {"lsp read of a protected file", "lsp_read_symbol", {{"symbol", "a"}, {"file", "P/secret.txt"}}, kDeny},
          {"lsp read of any project file", "lsp_read_symbol", {{"symbol", "a"}}, kAsk},
          {"lsp outline of a file", "lsp_document_symbols", {{"file", "src/a.c"}}, kAllow},
          {"lsp rename in a protected file",
           "lsp_rename",
           {{"file", "P/secret.txt"}, {"symbol", "a"}, {"new_name", "b"}},
           kDeny},
          {"lsp rename may edit any file",
           "lsp_rename",
           {{"file", "src/a.c"}, {"symbol", "a"}, {"new_name", "b"}},
           kAsk},
          {"lsp code action may edit any file", "lsp_code_action", {{"file", "src/a.c"}}, kAsk},
          {"ast-grep search below", "ast_grep_search", {{"pattern", "x"}, {"lang", "c"}, {"path", "P"}}, kAsk},
          {"ast-grep search elsewhere", "ast_grep_search", {{"pattern", "x"}, {"lang", "c"}, {"path", "src"}}, kAllow},
          {"ast-grep rewrite of the project",
           "ast_grep_rewrite",
           {{"pattern", "x"}, {"rewrite", "y"}, {"lang", "c"}},
           kAsk},
          {"ast-grep rewrite inside",
           "ast_grep_rewrite",
           {{"pattern", "x"}, {"rewrite", "y"}, {"lang", "c"}, {"path", "P/sub"}},
           kDeny},
          {"ast-grep rewrite elsewhere",
           "ast_grep_rewrite",
           {{"pattern", "x"}, {"rewrite", "y"}, {"lang", "c"}, {"path", "src"}},
           kAllow},
          {"worktree inside", "worktree_create", {{"path", w_ + "/P/wt"}, {"branch", "b"}}, kDeny},
          {"worktree around it", "worktree_create", {{"path", w_}, {"branch", "b"}}, kAsk},
          {"worktree elsewhere", "worktree_create", {{"path", dir_ + "/wt"}, {"branch", "b"}}, kAllow},
          {"worktree relative", "worktree_create", {{"path", "wt"}, {"branch", "b"}}, kAsk},
      });
}

TEST_F(PathReachProject, DirectoryRulesDoNotMatchTheDirectory) {
  // A rule for P's contents asks for P; a rule naming P itself refuses it.
  run(R"J({"allow":["Read"],"deny":["Read(/)J" + w_ + R"J(/P)"]})J",
      {
          {"the directory itself", "Grep", {{"pattern", "s"}, {"path", "P"}}, kDeny},
          {"a file below it is not what the rule names", "Grep", {{"pattern", "s"}, {"path", "P/secret.txt"}}, kAllow},
      });
}

TEST_F(PathReachProject, AskRulesReachToo) {
  run(R"J({"allow":["Read"],"ask":[{"rule":"Read(P/**)","reason":"private"}]})J",
      {
          {"a file", "Grep", {{"pattern", "s"}, {"path", "P/secret.txt"}}, kAsk},
          {"a directory holding one", "Grep", {{"pattern", "s"}}, kAsk},
          {"elsewhere", "Grep", {{"pattern", "s"}, {"path", "src"}}, kAllow},
      });
}

TEST_F(PathReachProject, ReadOnlyShellCommands) {
  auto bash = [](const std::string& command) { return json{{"command", command}}; };
  const std::vector<ReachCase> cases = {
      {"cat a protected file", "Bash", bash("cat P/secret.txt"), kDeny},
      {"head of it", "Bash", bash("head -n 3 P/secret.txt"), kDeny},
      {"through a link", "Bash", bash("cat lnk/secret.txt"), kDeny},
      {"by a pattern", "Bash", bash("cat P/*.txt"), kDeny},
      {"by input redirection", "Bash", bash("wc -l < P/secret.txt"), kDeny},
      {"recursive grep over the project", "Bash", bash("grep -r s ."), kAsk},
      {"recursive grep without a path", "Bash", bash("grep -rn s"), kAsk},
      {"listing the protected directory", "Bash", bash("ls P"), kAsk},
      {"find over the project", "Bash", bash("find . -name x"), kAsk},
      {"operand from a variable", "Bash", bash("cat \"$f\""), kAsk},
      {"relative path after cd", "Bash", bash("cd P && cat secret.txt"), kAsk},
      {"operands from xargs", "Bash", bash("echo P/secret.txt | xargs cat"), kAsk},
      {"a file elsewhere", "Bash", bash("cat src/a.c"), kAllow},
      {"recursive grep elsewhere", "Bash", bash("grep -r int src"), kAllow},
      {"grep -r follows no link below", "Bash", bash("grep -r s links"), kAllow},
      {"grep -R follows a link into the protected directory", "Bash", bash("grep -R s links"), kAsk},
      {"find -L follows it too", "Bash", bash("find -L links -type f"), kAsk},
      {"a pattern elsewhere", "Bash", bash("cat src/*.c"), kAllow},
      {"writing by redirection", "Bash", bash("echo x > P/new"), kDeny},
      {"sort output", "Bash", bash("sort -o P/out src/a.c"), kDeny},
  };
  run(guarded(), cases);
  // Deny rules hold in bypassPermissions: what may reach a protected path is asked.
  run(guarded("bypassPermissions"), {
                                        {"bypass: cat a protected file", "Bash", bash("cat P/secret.txt"), kDeny},
                                        {"bypass: grep a directory holding one", "Grep", {{"pattern", "s"}}, kAsk},
                                        {"bypass: elsewhere", "Bash", bash("cat src/a.c"), kAllow},
                                    });
  // Plan mode lets read-only commands through, but not these.
  run(guarded("plan"), {
                           {"plan: cat a protected file", "Bash", bash("cat P/secret.txt"), kDeny},
                           {"plan: grep a directory holding one", "Bash", bash("grep -r s ."), kAsk},
                           {"plan: grep tool", "Grep", {{"pattern", "s"}}, kAsk},
                           {"plan: elsewhere", "Bash", bash("cat src/a.c"), kAllow},
                       });
}

TEST_F(PathReachProject, FilesToolsReadOnTheirOwnMustLeaveOut) {
  // What an index or the documentation tools may not read: they cannot ask,
  // so what a deny rule (or an ask rule, outside bypassPermissions) holds
  // is left out; an allow list or its absence changes nothing.
  // `denied`: what read_denied (deny rules alone) says of the same path:
  // what the readers of files into a model's context leave out.
  struct Case {
    std::string config;
    std::string path;
    bool refused;
    bool denied;
  };
  const std::string secret = w_ + "/P/secret.txt", sub = w_ + "/P/sub/x", open = w_ + "/src/a.c";
  const std::string deny = fmt::format(R"J({{"deny":["Read(/{}/P/**)"]}})J", w_);
  const std::string ask = fmt::format(R"J({{"ask":["Read(P/**)"]}})J");
  const std::string bypass_ask = fmt::format(R"J({{"defaultMode":"bypassPermissions","ask":["Read(P/**)"]}})J");
  const std::vector<Case> cases = {
      {deny, secret, true, true},
      {deny, sub, true, true},
      {deny, open, false, false},
      {deny, w_ + "/lnk/secret.txt", true, true},       // through a link to the directory
      {deny, w_ + "/links/to-secret", true, true},      // a link to the file
      {deny, w_ + "/src/../P/secret.txt", true, true},  // climbing back
      {ask, secret, true, false},                       // asking is no refusal to a reader
      {ask, open, false, false},
      {bypass_ask, secret, false, false},
      {R"J({"deny":["Edit(P/**)"]})J", secret, false, false},  // not a read rule
      {R"J({"deny":["Read"]})J", open, true, true},            // nothing may be read
      {R"J({"deny":["/secret/"]})J", secret, true, true},      // a pattern over the call
      {R"J({"allow":["Read"]})J", secret, false, false},
      {R"J({})J", secret, false, false},
  };
  for (const auto& c : cases) {
    auto cfg = parse_bytes(c.config);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(read_refused(*cfg, c.path, w_), c.refused) << c.config << " " << c.path;
    EXPECT_EQ(read_denied(*cfg, c.path, w_), c.denied) << c.config << " " << c.path;
  }
}

TEST_F(PathReachProject, TreeWalksSharedByChecksKeepEachRuleApart) {
  // Several rules reach into one directory, and checks of one call share
  // what they found below it: each rule still gets its own answer, in
  // whichever order the checks come.
  const std::string none = R"J({"allow":["Read"],"deny":["Read(**/*.key)"]})J";
  const std::string second = R"J({"allow":["Read"],"deny":["Read(**/*.key)","Read(**/secret.txt)"]})J";
  const std::string only = R"J({"allow":["Read"],"deny":["Read(**/secret.txt)"]})J";
  struct Step {
    std::string config;
    std::string path;
    Decision want;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{none, "P", kAllow}, {second, "P", kAsk}, {only, "P", kAsk}},
      {{only, "P", kAsk}, {none, "P", kAllow}, {second, ".", kAsk}},
      {{second, "src", kAllow}, {second, "P", kAsk}, {none, "P", kAllow}, {none, "src", kAllow}},
  };
  for (const auto& seq : sequences) {
    TreeWalks walks;
    for (const auto& step : seq) {
      auto cfg = parse_bytes(step.config);
      ASSERT_TRUE(cfg.ok());
      auto [d, reason] = check_args(*cfg, "Grep", json{{"pattern", "s"}, {"path", step.path}}, w_, &walks);
      EXPECT_EQ(decision_name(d), std::string(decision_name(step.want))) << step.config << " " << step.path;
    }
  }
}

TEST_F(PathReachProject, AcceptEditsShellCommandsLikeFileTools) {
  auto bash = [](const std::string& command) { return json{{"command", command}}; };
  const std::string acc = fmt::format(R"J({{"defaultMode":"acceptEdits","deny":["Edit(/{}/P/**)"]}})J", w_);
  run(acc, {
               {"write tool outside", "Write", {{"file_path", dir_ + "/out.txt"}}, kAsk},
               {"write tool under the deny rule", "Write", {{"file_path", "P/new"}}, kDeny},
               {"cp outside", "Bash", bash("cp src/a.c '" + dir_ + "/out.txt'"), kAsk},
               {"cp into /tmp by option", "Bash", bash("cp -t /tmp src/a.c"), kAsk},
               {"mv out by ..", "Bash", bash("mv src/a.c ../out.c"), kAsk},
               {"mv from outside", "Bash", bash("mv '" + dir_ + "/x' src/"), kAsk},
               {"ln outside", "Bash", bash("ln -s src/a.c '" + dir_ + "/l'"), kAsk},
               {"touch in the home", "Bash", bash("touch ~/x"), kAsk},
               {"mkdir through a link out", "Bash", bash("ln -s .. up && mkdir up/x"), kAsk},
               {"cp to a variable", "Bash", bash("cp src/a.c \"$d\""), kAsk},
               {"cp under the deny rule", "Bash", bash("cp src/a.c P/a.c"), kDeny},
               {"cp into the protected directory", "Bash", bash("cp src/a.c P"), kDeny},
               {"mv into it", "Bash", bash("mv src/a.c P/"), kDeny},
               {"touch under it", "Bash", bash("touch P/new"), kDeny},
               {"hard link to a protected file", "Bash", bash("ln P/secret.txt here"), kDeny},
               {"inside", "Bash", bash("mkdir -p build/out && touch build/out/a && cp src/a.c b.c"), kAllow},
               {"link inside", "Bash", bash("ln -s src/a.c l.c"), kAllow},
           });
}

TEST_F(PathReachProject, CopiesIntoADirectoryNameTheirNewEntries) {
  // A copy into an existing directory makes one new entry there: the rest
  // of the directory is neither reached nor looked through.
  auto bash = [](const std::string& command) { return json{{"command", command}}; };
  const std::string cfg = fmt::format(R"J({{"allow":["Bash"],"deny":["Edit(/{}/P/**)","Edit(//etc/**)"]}})J", w_);
  run(cfg, {
               {"a file into the directory holding P", "Bash", bash("cp src/a.c ."), kAllow},
               {"a file into the root", "Bash", bash("cp src/a.c /"), kAllow},
               {"a tree beside P", "Bash", bash("cp -r src empty"), kAllow},
               {"a tree from P elsewhere", "Bash", bash("cp -r P/sub src"), kAllow},
               {"a file into P", "Bash", bash("cp src/a.c P"), kDeny},
               {"a tree into P", "Bash", bash("cp -r src P"), kDeny},
               {"a tree into /etc's parent", "Bash", bash("cp -r src /"), kAllow},
               {"a source known only when running", "Bash", bash("cp \"$f\" ."), kAsk},
               {"removing the directory holding P", "Bash", bash("rm -r ."), kAsk},
               {"removing a tree without P", "Bash", bash("rm -r src"), kAllow},
           });
}

TEST_F(PathReachProject, OneWalkServesEveryRule) {
  // One look through P serves all the rules, in their order: the first
  // rule that holds an entry is known; a rule before it held none; one
  // after it is never said to hold none when it does.
  const PathAnchors anchors{w_, w_, "/home/u"};
  const FilePath p = file_path_of("P", w_);
  const Spec none{"Edit", "**/none"}, secret{"Edit", "**/secret.txt"}, x{"Edit", "**/x"}, bare{"Edit", "", true};
  using H = TreeHold;
  auto holds = [&](std::vector<const Spec*> specs, size_t max_entries = 1000) {
    return trees_hold_matches(specs, p, anchors, anchors, max_entries);
  };
  auto got = holds({&none, &secret, &x});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], H::No);
  EXPECT_EQ(got[1], H::Yes);
  EXPECT_NE(got[2], H::No);
  got = holds({&none, &x, &secret});
  EXPECT_EQ(got[1], H::Yes);
  EXPECT_NE(got[2], H::No);
  // Nothing below P: every rule settled.
  EXPECT_EQ(holds({&none, &none}), (std::vector<H>{H::No, H::No}));
  // A tree too large to look through holds a match for the rules still looking.
  EXPECT_EQ(holds({&none, &none}, 1)[0], H::Yes);
  // A bare rule reaches everything; the rules before it are still looked for.
  EXPECT_EQ(holds({&secret, &bare}), (std::vector<H>{H::Yes, H::Yes}));
  EXPECT_EQ(holds({&none, &bare}), (std::vector<H>{H::No, H::Yes}));

  // The refusal names the first rule of the list holding an entry below,
  // whatever the walk meets first, and the ask list is looked for in the
  // same walk.
  auto bash = json{{"command", "rm -r P"}};
  for (const auto& [first, second] :
       {std::pair{"Edit(**/x)", "Edit(**/secret.txt)"}, std::pair{"Edit(**/secret.txt)", "Edit(**/x)"}}) {
    auto cfg = parse_bytes(fmt::format(R"J({{"allow":["Bash"],"deny":["Edit(**/none)","{}","{}"]}})J", first, second));
    ASSERT_TRUE(cfg.ok());
    auto [d, reason] = check_args(*cfg, "Bash", bash, w_);
    EXPECT_EQ(d, kAsk);
    EXPECT_NE(reason.find(first), std::string::npos) << reason;
  }
  auto asks = parse_bytes(
      R"J({"allow":["Bash"],"deny":["Edit(**/none)"],"ask":["Edit(**/none)",{"rule":"Edit(**/x)","reason":"private"}]})J");
  ASSERT_TRUE(asks.ok());
  TreeWalks walks;
  for (int check = 0; check < 2; check++) {
    auto [d, reason] = check_args(*asks, "Bash", bash, w_, &walks);
    EXPECT_EQ(d, kAsk);
    EXPECT_EQ(reason, R"(asked by a rule in the permission settings, whose reason reads: "private")");
  }
  asks->permissions.default_mode = Mode::BypassPermissions;
  EXPECT_EQ(check_args(*asks, "Bash", bash, w_).first, kAllow);
}

}  // namespace
}  // namespace ruvak::permissions
