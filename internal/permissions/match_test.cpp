#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {
namespace {

Spec path_spec(const std::string& text) {
  Spec s = parse_spec(text);
  EXPECT_TRUE(compile_spec(s).ok());
  return s;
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
    EXPECT_EQ(path_match(path_spec(c.rule), c.file, c.cwd, c.root, c.home), c.want)
        << c.rule << " vs " << c.file << " in " << c.cwd;
  }
}

TEST(PathMatch, SymbolicLinkTarget) {
  auto d = fs::make_temp_dir("ruvak-perms-");
  ASSERT_TRUE(d.ok());
  std::string dir = *d;
  ASSERT_TRUE(fs::mkdir_all(dir + "/secret").ok());
  ASSERT_TRUE(fs::write_file(dir + "/secret/key", "k").ok());
  ASSERT_EQ(::symlink((dir + "/secret").c_str(), (dir + "/link").c_str()), 0);
  Spec s = path_spec("Read(//" + dir.substr(1) + "/secret/**)");
  EXPECT_TRUE(path_match(s, dir + "/link/key", "/w", "/w", "/h")) << "a path through a link matches its target";
  EXPECT_FALSE(path_match(s, dir + "/link/missing", "/w", "/w", "/h")) << "a missing target resolves to nothing";
  (void)fs::remove_all(dir);
}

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
  EXPECT_EQ(host_of("b.c?x=@y"), "b.c");
}

TEST(AgentMatch, NamesWithoutCase) {
  EXPECT_TRUE(agent_match(" Researcher ", "researcher"));
  EXPECT_FALSE(agent_match("researcher", "coder"));
}

TEST(CwdMatches, Containment) {
  EXPECT_TRUE(cwd_matches("/p", "/p"));
  EXPECT_TRUE(cwd_matches("/p/", "/p/sub"));
  EXPECT_FALSE(cwd_matches("/p", "/pq"));
  EXPECT_TRUE(cwd_matches("/", "/anything"));
  EXPECT_FALSE(cwd_matches("", "/p"));
  EXPECT_FALSE(cwd_matches("/p", ""));
}

TEST(ProjectRoot, NearestGitEntry) {
  auto d = fs::make_temp_dir("ruvak-perms-root-");
  ASSERT_TRUE(d.ok());
  std::string dir = *d;
  ASSERT_TRUE(fs::mkdir_all(dir + "/repo/a/b").ok());
  ASSERT_TRUE(fs::write_file(dir + "/repo/.git", "gitdir: elsewhere\n").ok()) << "a .git file counts too";
  EXPECT_EQ(find_project_root(dir + "/repo/a/b"), dir + "/repo");
  ASSERT_TRUE(fs::mkdir_all(dir + "/plain/x").ok());
  EXPECT_EQ(find_project_root(dir + "/plain/x"), dir + "/plain/x");
  EXPECT_EQ(find_project_root(""), "");
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::permissions
