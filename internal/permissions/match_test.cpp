/*
 * Pins how permission rules are matched against paths, MCP tool names, hosts, agent names and
 * directories. Most tests run a table: path rules go through parsing and compiling, then the file
 * and the anchor directories are resolved and matched for refusing or for granting. One fixture
 * builds a real directory tree with symbolic links, because the answers there depend on what the
 * file system resolves, while the plain table tests work on strings. Failure messages print the
 * inputs, so a broken row can be found without a debugger.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {
namespace {

// A spec must be compiled before it is matched. EXPECT only records a failure, so the spec is
// returned even then and the caller's row still runs.
Spec path_spec(const std::string& text) {
  Spec s = parse_spec(text);
  EXPECT_TRUE(compile_spec(s).ok());
  return s;
}

// The anchors go in twice, as given and with links resolved, so a rule can be compared with the
// path as written and with the file reached. A relative file is taken from cwd.
bool match_path(const Spec& s, const std::string& file, const std::string& cwd, const std::string& root,
                const std::string& home, PathUse use = PathUse::Refuse) {
  PathAnchors a{cwd, root, home};
  return path_match(s, file_path_of(file, cwd), a, real_anchors(a), use);
}

TEST(PathMatch, AnchorsAndGlobs) {
  struct Case {
    std::string rule, file, cwd, root, home;
    bool want;
  } cases[] = {
      {"Read(*.md)", "/w/a.md", "/w", "/w", "/h", true},
      {"Read(*.md)", "/w/x/y/b.md", "/w", "/w", "/h", true},
      {"Read(*.md)", "/other/a.md", "/w", "/w", "/h", false},
      {"Read(src/*.md)", "/w/src/a.md", "/w", "/w", "/h", true},
      {"Read(src/*.md)", "/w/src/x/a.md", "/w", "/w", "/h", false},
      {"Read(src/**)", "/w/src/x/y/z.c", "/w", "/w", "/h", true},
      {"Read(./src/**)", "/w/src/a", "/w", "/w", "/h", true},
      {"Read(/docs/**)", "/p/docs/a.md", "/p/sub", "/p", "/h", true},
      {"Read(/docs/**)", "/p/sub/docs/a.md", "/p/sub", "/p", "/h", false},
      {"Read(/docs/**)", "/p/sub/docs/a.md", "/p/sub", "", "/h", true},
      {"Read(//etc/hosts)", "/etc/hosts", "/w", "/w", "/h", true},
      {"Read(//etc/hosts)", "/etc/hostsx", "/w", "/w", "/h", false},
      {"Read(~/.ssh/**)", "/h/.ssh/id_rsa", "/w", "/w", "/h", true},
      {"Read(~/.ssh/**)", "/w/.ssh/id_rsa", "/w", "/w", "/h", false},
      {"Read(a?.txt)", "/w/ab.txt", "/w", "/w", "/h", true},
      {"Read(a?.txt)", "/w/a/.txt", "/w", "/w", "/h", false},
      {"Read(src/**/*.go)", "/w/src/main.go", "/w", "/w", "/h", true},
      {"Read(src/**/*.go)", "/w/src/a/b/main.go", "/w", "/w", "/h", true},
      // relative paths in the call are resolved against the working directory
      {"Read(src/*.md)", "src/a.md", "/w", "/w", "/h", true},
      {"Read(src/*.md)", "./x/../src/a.md", "/w", "/w", "/h", true},
      {"Read(*.md)", "", "/w", "/w", "/h", false},
      {"Read", "", "/w", "/w", "/h", true},
  };
  for (const auto& c : cases) {
    // No row depends on a link, so refusing and granting must agree.
    for (PathUse use : {PathUse::Refuse, PathUse::Grant}) {
      EXPECT_EQ(match_path(path_spec(c.rule), c.file, c.cwd, c.root, c.home, use), c.want)
          << c.rule << " vs " << c.file << " in " << c.cwd;
    }
  }
}

// A tree with links out of the working directory "work" into "secret".
class LinkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-");
    ASSERT_TRUE(d.ok());
    // The temporary directory may itself lie behind a link. Expected paths are built from dir_, so
    // it has to be link-free or they would differ from resolved ones.
    dir_ = real_path(*d);
    for (const char* sub : {"/secret/inner", "/work/sub"}) ASSERT_TRUE(fs::mkdir_all(dir_ + sub).ok());
    ASSERT_TRUE(fs::write_file(dir_ + "/secret/key", "k").ok());
    ASSERT_TRUE(fs::write_file(dir_ + "/work/plain.txt", "p").ok());
    // Relative targets are resolved from the directory holding the link, so "../secret" in /work
    // leads to /secret.
    link("../secret", "/work/lnk");               // a linked directory
    link("../secret/new.txt", "/work/dangling");  // a link to a file not there yet
    link("../secret/inner", "/work/deep");        // deep/.. is secret, not work
    link(dir_ + "/work", "/wlink");               // the working directory through a link
    // Points at itself, so resolving it can never finish.
    link("loop", "/work/loop");
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  // A failed ASSERT leaves only this helper, not SetUp; googletest still skips the test body after
  // a fatal failure in SetUp.
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + at).c_str()), 0) << at;
  }
  std::string dir_;
};

// A refusal matches on either the written or the reached path, a grant on the reached one alone.
// For deep/../key, cleaning the text would give work/key, but following deep first lands in
// secret/inner, and ".." then gives secret/key.
TEST_F(LinkTree, PathsAreJudgedWhereTheSystemCallLands) {
  // dir_ already starts with a slash, so the one added here makes the "//" form, anchored at the
  // file system root.
  const std::string secret = "Read(/" + dir_ + "/secret/**)";
  const std::string work = "Read(/" + dir_ + "/work/**)";
  struct Case {
    std::string rule, file, cwd;
    PathUse use;
    bool want;
  } cases[] = {
      // Refusals hold for the file reached.
      {secret, "lnk/key", "work", PathUse::Refuse, true},
      {secret, "lnk/new.txt", "work", PathUse::Refuse, true},
      {secret, "dangling", "work", PathUse::Refuse, true},
      {secret, "deep/../key", "work", PathUse::Refuse, true},
      {secret, dir_ + "/work/deep/../key", "", PathUse::Refuse, true},
      {secret, "plain.txt", "work", PathUse::Refuse, false},
      {secret, "sub/../plain.txt", "work", PathUse::Refuse, false},
      // and for the path as written.
      {work, "lnk/key", "work", PathUse::Refuse, true},
      // Grants hold only for the file reached.
      {work, "lnk/key", "work", PathUse::Grant, false},
      {work, "lnk/new.txt", "work", PathUse::Grant, false},
      {work, "dangling", "work", PathUse::Grant, false},
      {work, "deep/../key", "work", PathUse::Grant, false},
      {work, "loop/x", "work", PathUse::Grant, false},
      {work, "plain.txt", "work", PathUse::Grant, true},
      {work, "sub/new/file.txt", "work", PathUse::Grant, true},
      {work, "sub/../plain.txt", "work", PathUse::Grant, true},
      // A refusal written through a linked directory holds for the files under
      // the link's target, reached by any path; a grant does not widen so.
      {"Read(/" + dir_ + "/work/lnk/**)", dir_ + "/secret/key", "", PathUse::Refuse, true},
      {"Read(/" + dir_ + "/work/lnk/**)", "../secret/inner/x", "work", PathUse::Refuse, true},
      {"Read(/" + dir_ + "/work/lnk/key)", dir_ + "/secret/key", "", PathUse::Refuse, true},
      {"Read(/" + dir_ + "/wlink/lnk/*)", dir_ + "/secret/key", "", PathUse::Refuse, true},
      {"Read(/" + dir_ + "/work/deep/../key)", dir_ + "/secret/key", "", PathUse::Refuse, true},
      {"Read(/" + dir_ + "/work/lnk/**)", dir_ + "/work/plain.txt", "", PathUse::Refuse, false},
      {"Read(/" + dir_ + "/work/lnk/**)", dir_ + "/secret/key", "", PathUse::Grant, false},
      {"Read(lnk/**)", dir_ + "/secret/key", "work", PathUse::Refuse, true},
      {"Read(lnk/**)", dir_ + "/secret/key", "work", PathUse::Grant, false},
      // A working directory reached through a link anchors its rules in both forms.
      {"Read(*.txt)", "plain.txt", "wlink", PathUse::Grant, true},
      {"Read(*.txt)", "lnk/new.txt", "wlink", PathUse::Grant, false},
      {"Read(*.txt)", "lnk/new.txt", "wlink", PathUse::Refuse, true},
  };
  for (const auto& c : cases) {
    // An empty cwd stays empty instead of becoming dir_; those rows name their files absolutely.
    // The same value also serves as project root.
    std::string cwd = c.cwd.empty() ? "" : dir_ + "/" + c.cwd;
    EXPECT_EQ(match_path(path_spec(c.rule), c.file, cwd, cwd, "/h", c.use), c.want)
        << c.rule << " vs " << c.file << " in " << c.cwd << (c.use == PathUse::Grant ? " (grant)" : " (refuse)");
  }
}

// Links are followed before ".." is applied: wlink/lnk/../work goes to work, then secret, then up
// to dir_ and into work again. Parts that do not exist are kept as text, so missing/.. cancels
// out.
TEST_F(LinkTree, RealPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/work/lnk/key", "/secret/key"},
      {"/work/lnk/a/b", "/secret/a/b"},
      {"/work/dangling", "/secret/new.txt"},
      {"/work/deep/../key", "/secret/key"},
      {"/wlink/lnk/../work/./plain.txt", "/work/plain.txt"},
      {"/work/missing/../plain.txt", "/work/plain.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_path(dir_ + c.in), dir_ + c.want) << c.in;
  // An endless link gives an empty path, which is why a grant for loop/x fails above.
  EXPECT_EQ(real_path(dir_ + "/work/loop/x"), "");
  EXPECT_EQ(real_path("a/../b"), "b");
}

// Resolving here is purely textual. An empty path stays empty rather than turning into cwd, so a
// call without a file is not judged as naming the working directory.
TEST(PathHelpers, ResolveJoinAndConvert) {
  EXPECT_EQ(resolve_abs_path("", "/w"), "");
  EXPECT_EQ(resolve_abs_path("a/../b", "/w"), "/w/b");
  EXPECT_EQ(resolve_abs_path("/x//y/.", "/w"), "/x/y");
  EXPECT_EQ(resolve_abs_path("a/./b", ""), "a/b");
  EXPECT_EQ(resolve_abs_path("~/x", "/w"), "/w/~/x") << "a leading ~ in a call's path is not expanded";
  EXPECT_EQ(join_glob("/w/", "/a"), "/w/a");
  EXPECT_EQ(join_glob("", "a"), "/a");
  EXPECT_EQ(glob_to_regex("**/a*.?"), "(?:.*/)?a[^/]*\\.[^/]");
  EXPECT_EQ(glob_to_regex("src/**"), "src/.*");
}

// A server name must match whole, so github does not cover githubx. Case counts here; deny and ask
// rules get their case-blind comparison from mcp_refuses, which lowers both sides before calling
// mcp_match.
TEST(McpMatch, ServersToolsAndWildcards) {
  struct Case {
    std::string rule, tool;
    bool want;
  } cases[] = {
      {"mcp__github", "mcp__github__create_issue", true},
      {"mcp__github", "mcp__github", true},
      {"mcp__github", "mcp__githubx__list", false},
      {"mcp__github__create_issue", "mcp__github__create_issue", true},
      {"mcp__github__create_issue", "mcp__github__list", false},
      {"mcp__github__*", "mcp__github__list", true},
      {"mcp__github__*", "mcp__gitlab__list", false},
      {"mcp__GitHub", "mcp__github__x", false},
      {"  ", "mcp__a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_match(c.rule, c.tool), c.want) << c.rule << " vs " << c.tool;
}

// A subdomain must end at a dot: docs.example.com matches example.com, badexample.com does not. An
// argument without the "domain:" prefix matches nothing.
TEST(DomainMatch, HostsAndSubdomains) {
  struct Case {
    std::string arg, url;
    bool want;
  } cases[] = {
      {"domain:example.com", "https://example.com/x", true},
      {"domain:example.com", "https://Docs.Example.COM/x?y", true},
      {"domain:example.com", "https://badexample.com/", false},
      {"domain:example.com", "https://user:pw@example.com:8443/p", true},
      {"domain:example.com", "example.com", true},
      {"example.com", "https://example.com", false},
      {"domain:example.com", "https://example.com.evil.org/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_match(c.arg, c.url), c.want) << c.arg << " vs " << c.url;
  EXPECT_EQ(host_of("http://a@b.c:80/d#e"), "b.c");
  // The host part ends at "?" before "@" is looked for; otherwise the query would make the host
  // "y".
  EXPECT_EQ(host_of("b.c?x=@y"), "b.c");
}

TEST(AgentMatch, NamesWithoutCase) {
  EXPECT_TRUE(agent_match(" Researcher ", "researcher"));
  EXPECT_FALSE(agent_match("researcher", "coder"));
}

// Trailing slashes are dropped and the character after the prefix must be a slash, which rules out
// /pq for /p. "/" shrinks to an empty prefix and so holds /anything, whereas an empty argument is
// turned down before that.
TEST(CwdMatches, Containment) {
  EXPECT_TRUE(cwd_matches("/p", "/p"));
  EXPECT_TRUE(cwd_matches("/p/", "/p/sub"));
  EXPECT_FALSE(cwd_matches("/p", "/pq"));
  EXPECT_TRUE(cwd_matches("/", "/anything"));
  EXPECT_FALSE(cwd_matches("", "/p"));
  EXPECT_FALSE(cwd_matches("/p", ""));
}

// find_project_root caches its answer per cwd for the life of the process, so the .git entry must
// exist before the first lookup of a directory.
TEST(ProjectRoot, NearestGitEntry) {
  auto d = fs::make_temp_dir("ruvak-perms-root-");
  ASSERT_TRUE(d.ok());
  std::string dir = *d;
  ASSERT_TRUE(fs::mkdir_all(dir + "/repo/a/b").ok());
  ASSERT_TRUE(fs::write_file(dir + "/repo/.git", "gitdir: elsewhere\n").ok()) << "a .git file counts too";
  EXPECT_EQ(find_project_root(dir + "/repo/a/b"), dir + "/repo");
  ASSERT_TRUE(fs::mkdir_all(dir + "/plain/x").ok());
  // With no .git on the way up, the starting directory itself is the root. This expects none above
  // the temporary directory either.
  EXPECT_EQ(find_project_root(dir + "/plain/x"), dir + "/plain/x");
  EXPECT_EQ(find_project_root(""), "");
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::permissions
