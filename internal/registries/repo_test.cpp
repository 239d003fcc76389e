/*
 * Checks how repository URLs become RepoRef objects and how those objects list and read files over
 * HTTPS. Two tests only parse or check strings. The Hosts tests start a local server, point
 * HostSettings at it, build a reference from a URL and compare the returned entries, bodies and
 * errors, in several cases also with the requests the server recorded. A status that arrives
 * counts as an answer for raw_file but as an error for tree_entries, and the assertions rely on
 * that difference.
 */
#include "internal/registries/repo.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/registries/registries.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::registries {
namespace {

using testsupport::CodeHost;
using testsupport::HostKind;

// A trailing slash is dropped from the path, plain http is accepted, and a URL without a tree part
// gets branch "main" and an empty path.
TEST(ParseRepoRef, UrlForms) {
  auto gh = parse_github_ref("https://github.com/acme/reg/tree/dev/skills/");
  ASSERT_TRUE(gh.ok());
  EXPECT_EQ(gh->owner, "acme");
  EXPECT_EQ(gh->repo, "reg");
  EXPECT_EQ(gh->branch, "dev");
  EXPECT_EQ(gh->path, "skills");
  auto short_gh = parse_github_ref("http://github.com/acme/reg");
  ASSERT_TRUE(short_gh.ok());
  EXPECT_EQ(short_gh->branch, "main");
  EXPECT_EQ(short_gh->path, "");

  // "/-/" ends the project path, so groups may nest to different depths: here three segments come
  // before it.
  auto gl = parse_gitlab_ref("https://git.example.org/group/sub/proj/-/tree/main/a/b/");
  ASSERT_TRUE(gl.ok());
  EXPECT_EQ(gl->host, "git.example.org");
  EXPECT_EQ(gl->project_path, "group/sub/proj");
  EXPECT_EQ(gl->path, "a/b");
  // The two segments just before "/src/branch/" are owner and repo; what precedes them,
  // "/prefix/deep", is the base path and keeps its leading slash.
  auto gt = parse_gitea_ref("https://code.example.org/prefix/deep/acme/reg/src/branch/dev/x");
  ASSERT_TRUE(gt.ok());
  EXPECT_EQ(gt->base_path, "/prefix/deep");
  EXPECT_EQ(gt->owner, "acme");
  EXPECT_EQ(gt->repo, "reg");
  EXPECT_EQ(gt->branch, "dev");
  EXPECT_EQ(gt->path, "x");

  // An empty want_error marks a URL that must parse. Detection ignores the port
  // ("gitlab.com:8443") and otherwise goes by the "/-/tree/" or "/src/branch/" form. Provider
  // names are case-sensitive: "GitLab" ends in the auto-detect error.
  struct Case {
    std::string url, provider, want_provider, want_name, want_error;
  } cases[] = {
      {"https://github.com/acme/reg/tree/dev/skills/", "", "github", "acme/reg/skills", ""},
      {"https://github.com/acme/reg", "", "github", "acme/reg", ""},
      {"https://gitlab.com:8443/group/proj", "", "gitlab", "group/proj", ""},
      {"https://git.example.org/group/proj", "gitlab", "gitlab", "group/proj", ""},
      {"https://git.example.org/group/proj/-/tree/main/p", "", "gitlab", "group/proj/p", ""},
      {"https://code.example.org/acme/reg/src/branch/main", "", "gitea", "acme/reg", ""},
      {"https://code.example.org/acme/reg", "gitea", "gitea", "acme/reg", ""},
      {"https://git.example.org/group/proj", "", "", "",
       "cannot auto-detect provider for \"https://git.example.org/group/proj\" \u2014 set provider to github, gitlab, "
       "or gitea"},
      {"https://example.com/acme/reg", "github", "", "",
       "expected GitHub URL: https://github.com/{owner}/{repo}[/tree/{branch}/{path}]"},
      {"github.com/acme/reg", "", "", "",
       "cannot auto-detect provider for \"github.com/acme/reg\" \u2014 set provider to github, gitlab, or gitea"},
      {"github.com/acme/reg", "github", "", "",
       "expected GitHub URL: https://github.com/{owner}/{repo}[/tree/{branch}/{path}]"},
      {"https://github.com/a b\x01", "", "", "", "invalid URL: parse"},
      {"https://git.example.org/group", "GitLab", "", "", "cannot auto-detect provider"},
  };
  for (const auto& c : cases) {
    auto r = parse_repo_ref(c.url, c.provider);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      // Compared as a prefix, because some rows give only the start of the message, such as
      // "invalid URL: parse".
      EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    EXPECT_EQ((*r)->provider_name(), c.want_provider) << c.url;
    EXPECT_EQ((*r)->auto_name(), c.want_name) << c.url;
  }
}

// The check works on whole elements: "a..b" merely contains two dots and passes, while ".." as an
// element is refused wherever it stands.
TEST(CheckRepoPath, RefusesAbsoluteAndParent) {
  EXPECT_TRUE(check_repo_path("a/b.md").ok());
  EXPECT_TRUE(check_repo_path("a..b/c").ok());
  EXPECT_FALSE(check_repo_path("/etc/passwd").ok());
  EXPECT_FALSE(check_repo_path("a/../../x").ok());
  EXPECT_FALSE(check_repo_path("..").ok());
}

class Hosts : public ::testing::Test {
 protected:
  // OpenSSL takes its trusted certificates from this variable, so it must be set before the first
  // request or the handshake with the local server fails.
  void SetUp() override { ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1); }
  // API and raw requests both go to the one local server, so its request log holds both kinds. The
  // ".test" names only have to match the host in the registry URL.
  HostSettings settings(const CodeHost& h) {
    HostSettings s;
    s.github_web = "github.test";
    s.github_api = s.github_raw = h.host();
    s.gitlab_public = "gitlab.test";
    s.timeout = std::chrono::seconds(20);
    return s;
  }
  // Passes no provider, so each test also goes through detection. It uses EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value; after a failure the caller
  // gets null.
  std::unique_ptr<RepoRef> ref(CodeHost& h, const std::string& path = "") {
    auto r = parse_repo_ref(h.url(path), "", settings(h));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(*r) : nullptr;
  }
  Context ctx_ = Context::background();
};

TEST_F(Hosts, ThreeHostsListFilterAndRead) {
  for (HostKind kind : {HostKind::GitHub, HostKind::GitLab, HostKind::Gitea}) {
    CodeHost h(kind);
    h.add_file("README.md", "top");
    h.add_file("skills/one/SKILL.md", "---\nname: one\n---\n");
    h.add_file("skills/one/scripts/run.sh", "echo hi");
    h.add_file("other/x.md", "x");
    // With "skills" as the registry path, "skills/one/SKILL.md" must come back as "one/SKILL.md",
    // and README.md and other/x.md must not appear.
    auto r = ref(h, "skills");
    ASSERT_TRUE(r);
    auto entries = r->tree_entries(ctx_, "");
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    std::vector<std::string> blobs;
    for (const auto& e : *entries)
      if (e.type == "blob") blobs.push_back(e.path);
    EXPECT_EQ(blobs, (std::vector<std::string>{"one/SKILL.md", "one/scripts/run.sh"})) << static_cast<int>(kind);
    auto raw = r->raw_file(ctx_, "one/scripts/run.sh", "");
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body, "echo hi");
    auto missing = r->raw_file(ctx_, "one/nope", "");
    ASSERT_TRUE(missing.ok()) << "a status is an answer, not an error";
    EXPECT_EQ(missing->status, 404);
    auto files = r->dir_files(ctx_, "one", "");
    ASSERT_TRUE(files.ok()) << files.error().message();
    ASSERT_EQ(files->size(), 1u) << "subdirectories are not files";
    EXPECT_EQ((*files)[0].name, "SKILL.md");
    EXPECT_EQ((*files)[0].rel_path, "one/SKILL.md");
    // README.md does exist one level up, and a missing file would still give an ok result with
    // status 404, so a failed result here shows that the path itself was refused.
    EXPECT_FALSE(r->raw_file(ctx_, "../README.md", "").ok());
    EXPECT_FALSE(r->dir_files(ctx_, "/etc", "").ok());
  }
}

TEST_F(Hosts, TokensGoOnlyInTheirOwnHeader) {
  struct Case {
    HostKind kind;
    std::string header, value;
  } cases[] = {{HostKind::GitHub, "Authorization", "Bearer s3cret"},
               {HostKind::GitLab, "PRIVATE-TOKEN", "s3cret"},
               {HostKind::Gitea, "Authorization", "token s3cret"}};
  for (const auto& c : cases) {
    CodeHost h(c.kind);
    h.add_file("a/SKILL.md", "x");
    h.require_token("s3cret");
    auto r = ref(h);
    auto denied = r->tree_entries(ctx_, "");
    ASSERT_FALSE(denied.ok());
    for (const auto& req : h.server().requests()) {
      EXPECT_FALSE(req.has_header("Authorization")) << "no header for an empty token";
      EXPECT_FALSE(req.has_header("PRIVATE-TOKEN"));
    }
    // Drops the requests sent without a token; otherwise the loop below would find them lacking
    // the header.
    h.server().clear_requests();
    ASSERT_TRUE(r->tree_entries(ctx_, "s3cret").ok());
    auto raw = r->raw_file(ctx_, "a/SKILL.md", "s3cret");
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->status, 200);
    for (const auto& req : h.server().requests()) {
      EXPECT_EQ(req.header(c.header), c.value) << req.path;
      if (c.kind == HostKind::GitHub) {
        EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
        EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
      }
    }
  }
}

TEST_F(Hosts, HostErrorTexts) {
  // Shows that the body is trimmed before it is cut to 300 characters. Cutting first would keep
  // the two leading spaces and leave only 298 of the letters.
  const std::string long_body = "  " + std::string(400, 'e') + "  ";
  struct Case {
    HostKind kind;
    int status;
    std::string want;
  } cases[] = {
      {HostKind::GitHub, 403, "GitHub API rate limit exceeded (HTTP 403) \u2014 add a GitHub token for this registry"},
      {HostKind::GitHub, 429, "GitHub API rate limit exceeded (HTTP 429) \u2014 add a GitHub token for this registry"},
      {HostKind::GitHub, 404, "not found on GitHub (check the URL and branch name)"},
      {HostKind::GitHub, 401, "GitHub API error HTTP 401: " + std::string(300, 'e')},
      {HostKind::GitHub, 500, "GitHub API error HTTP 500: " + std::string(300, 'e')},
      {HostKind::GitLab, 401, "GitLab: unauthorized (check token)"},
      {HostKind::GitLab, 404, "GitLab: repository not found"},
      {HostKind::GitLab, 500, "GitLab API error HTTP 500: " + std::string(300, 'e')},
      {HostKind::Gitea, 404, "Gitea: branch not found"},
      {HostKind::Gitea, 401, "Gitea: unauthorized"},
      {HostKind::Gitea, 500, "Gitea API error HTTP 500 fetching branch"},
  };
  for (const auto& c : cases) {
    CodeHost h(c.kind);
    h.fail_with(c.status, long_body);
    auto r = ref(h);
    auto e = r->tree_entries(ctx_, "");
    ASSERT_FALSE(e.ok()) << c.status;
    EXPECT_EQ(e.error().message(), c.want);
  }
  // A 200 status does not make a listing valid: a body that is not JSON must give an error, not an
  // empty list.
  CodeHost gh(HostKind::GitHub);
  gh.fail_with(200, "{not json");
  auto e = ref(gh)->tree_entries(ctx_, "");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().message().starts_with("parse git tree: ")) << e.error().message();
}

TEST_F(Hosts, CutListingsEndWithTheMarker) {
  CodeHost gh(HostKind::GitHub);
  gh.add_file("a/SKILL.md", "x");
  gh.set_truncated(true);
  auto e = ref(gh)->tree_entries(ctx_, "");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->back().path, kTruncated);
  // The empty type keeps the marker out of code that selects entries by "blob" or "tree".
  EXPECT_EQ(e->back().type, "");

  CodeHost gl(HostKind::GitLab);
  // 2050 files would need 21 pages of 100. Listing stops after 20, giving 2000 entries plus the
  // marker, and the request count proves that page 21 was not asked for.
  for (int i = 0; i < 2050; ++i) gl.add_file(fmt::format("f{:04}.md", i), "x");
  auto all = ref(gl)->tree_entries(ctx_, "");
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2001u) << "20 pages of 100, then the marker";
  EXPECT_EQ(all->back().path, kTruncated);
  EXPECT_EQ(gl.server().request_count(), 20u);

  CodeHost small(HostKind::GitLab);
  // 150 files end on a half-full second page, below the page limit, so no marker may be added.
  for (int i = 0; i < 150; ++i) small.add_file(fmt::format("f{:03}.md", i), "x");
  auto some = ref(small)->tree_entries(ctx_, "");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 150u);
  EXPECT_NE(some->back().path, kTruncated);
}

TEST_F(Hosts, PathsAreEscapedSegmentBySegment) {
  CodeHost gh(HostKind::GitHub);
  gh.add_file("d/a b#c?.md", "odd");
  auto r = ref(gh);
  auto raw = r->raw_file(ctx_, "d/a b#c?.md", "");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->body, "odd");
  // Slashes stay as separators while each segment is escaped. A raw "?" would start the query and
  // a raw "#" a fragment, so either would cut the file name short.
  EXPECT_EQ(gh.server().requests().back().target, "/acme/reg/main/d/a%20b%23c%3F.md");

  CodeHost gl(HostKind::GitLab);
  gl.add_file("x/y.md", "gl");
  auto glr = ref(gl);
  ASSERT_EQ(glr->raw_file(ctx_, "x/y.md", "")->body, "gl");
  // GitLab takes the project and the file path as one URL segment each, so here the slashes inside
  // them become %2F as well.
  EXPECT_EQ(gl.server().requests().back().target,
            "/api/v4/projects/group%2Fsub%2Freg/repository/files/x%2Fy.md/raw?ref=main");
}

// The extra byte lets a caller tell a file of exactly the limit from a longer one: 100 bytes over
// still yields only one byte past it.
TEST_F(Hosts, DownloadsStopOneBytePastTheLimit) {
  CodeHost gh(HostKind::GitHub);
  gh.add_file("exact.bin", std::string(kMaxFileBytes, 'a'));
  gh.add_file("over.bin", std::string(kMaxFileBytes + 100, 'b'));
  auto r = ref(gh);
  EXPECT_EQ(r->raw_file(ctx_, "exact.bin", "")->body.size(), kMaxFileBytes);
  EXPECT_EQ(r->raw_file(ctx_, "over.bin", "")->body.size(), kMaxFileBytes + 1);
}

TEST_F(Hosts, SilentHostEndsWithTheTimeLimitOrCancellation) {
  testsupport::ScriptedServer silent(testsupport::ServerOptions{.tls = true});
  // The stall is far longer than the 300 ms limits below, so a reply cannot arrive before they
  // expire.
  silent.set_fallback(testsupport::Reply::json(200, "{}").stall_after(std::chrono::seconds(30)));
  HostSettings s;
  s.github_web = "github.test";
  s.github_api = s.github_raw = silent.host();
  s.timeout = std::chrono::milliseconds(300);
  auto r = parse_repo_ref("https://github.test/acme/reg", "", s);
  ASSERT_TRUE(r.ok());
  auto e = (*r)->tree_entries(ctx_, "");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(ErrorKind::Timeout)) << e.error().message();

  // The request limit is raised to 30 seconds so that the 300 ms context is what ends this second
  // request.
  s.timeout = std::chrono::seconds(30);
  auto r2 = parse_repo_ref("https://github.test/acme/reg", "", s);
  auto [cctx, cancel] = with_timeout(ctx_, std::chrono::milliseconds(300));
  auto c = (*r2)->raw_file(cctx, "x", "");
  cancel();
  ASSERT_FALSE(c.ok()) << "the caller's context ends the request";
  silent.stop();
}

}  // namespace
}  // namespace ruvak::registries
