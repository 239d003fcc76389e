/*
 * Reads remote repositories over HTTPS through the web APIs of GitHub, GitLab and Gitea behind one
 * interface. parse_repo_ref picks a provider, its parser turns the URL into a plain ref, and
 * make_repo_ref wraps that with the host settings. Callers use paths relative to the registry:
 * raw_file and dir_files check such a path and put the registry's base path in front, while tree
 * listings have it removed again. Requests go through raw_get, which limits the body and leaves
 * the HTTP status for its caller to judge. The ref objects keep no state between calls; what they
 * share is the HTTP client.
 */
#include "internal/registries/repo.hpp"

#include "internal/registries/registries.hpp"

#include <fmt/core.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "platform/http/http.hpp"

namespace ruvak::registries {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;

// One client for the whole process, created on first use and never destroyed, so it stays usable
// during exit.
http::Client& client() {
  static auto* c = new http::Client();
  return *c;
}

// Gives the form that full_path and filter_and_strip expect of a base path: "/a/b/" becomes "a/b",
// and "/" becomes empty.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Lets a URL copied with a closing slash match the patterns that end right after the repository
// name.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Each "/"-separated segment escaped on its own.
std::string escape_path(std::string_view p) {
  // Splitting comes first so that the slashes between segments stay literal in the URL.
  std::vector<std::string> parts = str::split(p, "/");
  for (auto& part : parts) part = url::path_escape(part);
  return str::join(parts, "/");
}

// Avoids a stray slash when either side is empty, so an empty `rel` names the base directory
// itself.
std::string full_path(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return base;
  return base + "/" + std::string(rel);
}

// Trims before cutting, so leading blanks do not use up the `n` bytes. Keeps a large error page
// from flooding a message.
std::string first_bytes_trimmed(std::string_view body, size_t n) {
  std::string_view t = str::trim_space(body);
  return std::string(t.substr(0, std::min(n, t.size())));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One GET, its body read to kMaxFileBytes + 1 bytes; no status is an error here.
Result<RawAnswer> raw_get(const Context& ctx, const std::string& url, const HeaderList& headers,
                          std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  req.timeout = timeout;
  // The extra byte lets a caller tell a body of exactly kMaxFileBytes from a longer one that was
  // cut.
  req.max_body_bytes = kMaxFileBytes + 1;
  req.truncate_body = true;
  auto res = client().send(ctx, req);
  // Only a request that got no answer is an error; a 404 comes back as a RawAnswer with that
  // status.
  if (!res.ok()) return res.error();
  return RawAnswer{std::move(res->body), res->status};
}

// Decodes a JSON answer; `what` names it in the error ("parse git tree").
Result<json> decode(std::string_view body, std::string_view what) {
  auto j = rj::parse(body);
  if (!j.ok()) return Error::wrap(std::string(what), j.error());
  return std::move(*j);
}

// Maps a missing key, a value of another type and a non-object alike to "", so callers need no
// checks of their own.
std::string string_at(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Strict about the shape, lenient about the fields: a non-object entry fails the list, but an
// entry without a path or type is kept with "" in its place.
Result<std::vector<TreeEntry>> tree_list(const json& arr, std::string_view what) {
  if (!arr.is_array())
    return Error(fmt::format("{}: json: cannot unmarshal {} into a tree list", what, rj::kind_name(arr)));
  std::vector<TreeEntry> out;
  for (const auto& e : arr) {
    if (!e.is_object())
      return Error(fmt::format("{}: json: cannot unmarshal {} into a tree entry", what, rj::kind_name(e)));
    out.push_back({string_at(e, "path"), string_at(e, "type")});
  }
  return out;
}

// Keeps the entries below `base` with that prefix removed (all of them when
// `base` is empty).
std::vector<TreeEntry> filter_and_strip(std::vector<TreeEntry> in, const std::string& base) {
  if (base.empty()) return in;
  // The slash in the prefix keeps neighbours out: with base "skills", "skills/a/SKILL.md" becomes
  // "a/SKILL.md", while "skills-old/x" is dropped.
  const std::string prefix = base + "/";
  std::vector<TreeEntry> out;
  for (auto& e : in) {
    // The length check drops an entry that would be left with an empty path.
    if (!e.path.starts_with(prefix) || e.path.size() == prefix.size()) continue;
    e.path.erase(0, prefix.size());
    out.push_back(std::move(e));
  }
  return out;
}

// Expects `arr` to be an array, which the callers check first. `keep_type` differs by provider:
// "file" for GitHub and Gitea, "blob" for GitLab. Entries of another type, such as subdirectories,
// are skipped and not descended into. The second value is `dir` joined with the name, again
// relative to the registry, so it can be passed to raw_file.
std::vector<InstallableFile> files_of(const json& arr, std::string_view dir, std::string_view keep_type) {
  std::vector<InstallableFile> out;
  for (const auto& e : arr) {
    if (string_at(e, "type") != keep_type) continue;
    const std::string name = string_at(e, "name");
    out.push_back({name, dir.empty() ? name : std::string(dir) + "/" + name});
  }
  return out;
}

// A URL split the way the provider detection needs it.
struct UrlParts {
  std::string scheme, host, path;
};

// Checks characters and escapes over the whole text first, then takes scheme, authority and path
// apart. User information and port are dropped, so the host can be compared directly with the
// configured ones.
Result<UrlParts> split_url(std::string_view u) {
  // As unsigned char, bytes from 0x80 up pass; where char is signed they would be negative and
  // count as control characters.
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7f)
      return Error(fmt::format("parse {}: net/url: invalid control character in URL", str::quote(u)));
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] != '%') continue;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Two hex digits must follow the percent sign; the bounds test comes first so that "%4" at the
    // end is not read past.
    if (i + 2 >= u.size() || !hex(u[i + 1]) || !hex(u[i + 2]))
      return Error(fmt::format("parse {}: invalid URL escape", str::quote(u)));
  }
  UrlParts p;
  const size_t scheme_end = u.find("://");
  // Without a scheme the whole text becomes the path and the host stays empty, so detection can
  // still look for the path markers.
  if (scheme_end == std::string_view::npos) {
    p.path = std::string(u);
    return p;
  }
  p.scheme = std::string(u.substr(0, scheme_end));
  std::string_view rest = u.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  // With no slash, npos takes the whole rest as authority and the path stays empty.
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) p.path = std::string(rest.substr(slash));
  // Searches from the right, so an "@" inside the user information does not end up in the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 address contains colons itself, so it is cut at the bracket instead of the last colon:
  // "[::1]:3000" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    // An empty port, as in "host:", passes, since the loop then has nothing to reject.
    for (char c : port)
      if (c < '0' || c > '9') return Error(fmt::format("parse {}: invalid port {}", str::quote(u), str::quote(port)));
    host = host.substr(0, colon);
  }
  p.host = std::string(host);
  return p;
}

// ---- GitHub ----

class GitHub : public RepoRef {
 public:
  GitHub(GitHubRef r, HostSettings h) : r_(std::move(r)), h_(std::move(h)) {}

  // Leaves the branch out, so two registries on different branches of the same path get the same
  // name.
  std::string auto_name() const override {
    std::string n = r_.owner + "/" + r_.repo;
    if (!r_.path.empty()) n += "/" + r_.path;
    return n;
  }
  std::string provider_name() const override { return "github"; }

  // One recursive request returns the whole repository; the part below the base path is picked out
  // here.
  Result<std::vector<TreeEntry>> tree_entries(const Context& ctx, const std::string& token) const override {
    auto body = api_get(ctx,
                        fmt::format("https://{}/repos/{}/{}/git/trees/{}?recursive=1", h_.github_api,
                                    url::path_escape(r_.owner), url::path_escape(r_.repo), url::path_escape(r_.branch)),
                        token);
    if (!body.ok()) return body.error();
    auto j = decode(*body, "parse git tree");
    if (!j.ok()) return j.error();
    if (!j->is_object())
      return Error("parse git tree: json: cannot unmarshal " + std::string(rj::kind_name(*j)) + " into a tree");
    // An answer without "tree" counts as an empty listing, not as an error.
    const json* tree = rj::find_field(*j, "tree");
    auto list = tree_list(tree ? *tree : json::array(), "parse git tree");
    if (!list.ok()) return list.error();
    // Must run before the marker is added: the marker's path does not start with the base and
    // would be filtered out.
    auto out = filter_and_strip(std::move(*list), r_.path);
    const json* truncated = rj::find_field(*j, "truncated");
    // GitHub sets this flag when the tree was too large to return in full. The marker passes that
    // on to the caller.
    if (truncated && truncated->is_boolean() && truncated->get<bool>()) out.push_back({std::string(kTruncated), ""});
    return out;
  }

  // Asks the raw host instead of the API. A status such as 404 is handed back in the answer, so
  // the caller must look at it before using the body.
  Result<RawAnswer> raw_file(const Context& ctx, std::string_view path, const std::string& token) const override {
    // Comes before the URL is built, so a rejected path causes no request.
    RUVAK_TRY(check_repo_path(path));
    return raw_get(
        ctx,
        fmt::format("https://{}/{}/{}/{}/{}", h_.github_raw, url::path_escape(r_.owner), url::path_escape(r_.repo),
                    url::path_escape(r_.branch), escape_path(full_path(r_.path, path))),
        headers(token), h_.timeout);
  }

  Result<std::vector<InstallableFile>> dir_files(const Context& ctx, std::string_view dir,
                                                 const std::string& token) const override {
    RUVAK_TRY(check_repo_path(dir));
    auto body = api_get(
        ctx,
        fmt::format("https://{}/repos/{}/{}/contents/{}?ref={}", h_.github_api, url::path_escape(r_.owner),
                    url::path_escape(r_.repo), escape_path(full_path(r_.path, dir)), url::query_escape(r_.branch)),
        token);
    if (!body.ok()) return body.error();
    auto j = decode(*body, "parse skill directory");
    if (!j.ok()) return j.error();
    // GitHub answers with an object when the path names a file, so asking for a file as a
    // directory ends here.
    if (!j->is_array())
      return Error("parse skill directory: json: cannot unmarshal " + std::string(rj::kind_name(*j)) + " into a list");
    return files_of(*j, dir, "file");
  }

 private:
  // Without a token the Authorization header is left out altogether, and the request goes out
  // anonymously.
  HeaderList headers(const std::string& token) const {
    HeaderList h = {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return h;
  }

  // Turns any status but 200 into an error with its own text, so tree_entries and dir_files see
  // only bodies worth decoding. raw_file does not use it, because its callers want the status.
  Result<std::string> api_get(const Context& ctx, const std::string& u, const std::string& token) const {
    auto a = raw_get(ctx, u, headers(token), h_.timeout);
    if (!a.ok()) return a.error();
    if (a->status == 200) return std::move(a->body);
    // Both statuses lead to the same advice, with the actual number kept in the text.
    if (a->status == 403 || a->status == 429)
      return Error(fmt::format("GitHub API rate limit exceeded (HTTP {}) \u2014 add a GitHub token for this registry",
                               a->status));
    if (a->status == 404) return Error("not found on GitHub (check the URL and branch name)");
    return Error(fmt::format("GitHub API error HTTP {}: {}", a->status, first_bytes_trimmed(a->body, 300)));
  }

  GitHubRef r_;
  HostSettings h_;
};

// ---- GitLab ----

class GitLab : public RepoRef {
 public:
  GitLab(GitLabRef r, HostSettings h) : r_(std::move(r)), h_(std::move(h)) {}

  // The project path may hold several groups, as in "group/sub/project", and is used whole.
  std::string auto_name() const override {
    std::string n = r_.project_path;
    if (!r_.path.empty()) n += "/" + r_.path;
    return n;
  }
  std::string provider_name() const override { return "gitlab"; }

  Result<std::vector<TreeEntry>> tree_entries(const Context& ctx, const std::string& token) const override {
    // Caps the listing at 20 pages of 100, which is 2000 entries, so a huge project cannot keep
    // the loop running.
    constexpr int kPages = 20;
    constexpr size_t kPerPage = 100;
    std::vector<TreeEntry> out;
    const std::string prefix = r_.path.empty() ? "" : r_.path + "/";
    for (int page = 1; page <= kPages; ++page) {
      std::string u = fmt::format("{}/projects/{}/repository/tree?recursive=true&ref={}&per_page={}&page={}",
                                  api_base(), project_id(), url::query_escape(r_.branch), kPerPage, page);
      // Lets the server limit the listing to the base path, so that the page budget is not spent
      // on other directories.
      if (!r_.path.empty()) u += "&path=" + url::query_escape(r_.path);
      auto a = raw_get(ctx, u, headers(token), h_.timeout);
      if (!a.ok()) return a.error();
      if (a->status == 401) return Error("GitLab: unauthorized (check token)");
      if (a->status == 404) return Error("GitLab: repository not found");
      if (a->status != 200)
        return Error(fmt::format("GitLab API error HTTP {}: {}", a->status, first_bytes_trimmed(a->body, 300)));
      auto j = decode(a->body, "parse GitLab tree");
      if (!j.ok()) return j.error();
      auto list = tree_list(*j, "parse GitLab tree");
      if (!list.ok()) return list.error();
      for (auto& e : *list) {
        // GitLab returns paths from the repository root even for a limited listing, so the base is
        // removed here.
        if (!prefix.empty() && e.path.starts_with(prefix)) e.path.erase(0, prefix.size());
        out.push_back(std::move(e));
      }
      // Moving the entries out did not change the size of the list. A page that is not full is the
      // last one; with exactly 200 entries a third request returns an empty page and ends the
      // loop.
      if (list->size() < kPerPage) return out;
    }
    // The page limit ended a listing whose last page was full: more may follow.
    out.push_back({std::string(kTruncated), ""});
    return out;
  }

  Result<RawAnswer> raw_file(const Context& ctx, std::string_view path, const std::string& token) const override {
    RUVAK_TRY(check_repo_path(path));
    // GitLab takes the file path as a single URL segment, so it is escaped in one piece and not
    // with escape_path.
    return raw_get(ctx,
                   fmt::format("{}/projects/{}/repository/files/{}/raw?ref={}", api_base(), project_id(),
                               url::path_escape(full_path(r_.path, path)), url::query_escape(r_.branch)),
                   headers(token), h_.timeout);
  }

  // Reports any status but 200 by number alone, without the body text that tree_entries adds.
  Result<std::vector<InstallableFile>> dir_files(const Context& ctx, std::string_view dir,
                                                 const std::string& token) const override {
    RUVAK_TRY(check_repo_path(dir));
    auto a = raw_get(ctx,
                     fmt::format("{}/projects/{}/repository/tree?path={}&ref={}&per_page=100", api_base(), project_id(),
                                 url::query_escape(full_path(r_.path, dir)), url::query_escape(r_.branch)),
                     headers(token), h_.timeout);
    if (!a.ok()) return a.error();
    if (a->status != 200) return Error(fmt::format("GitLab API error HTTP {}", a->status));
    auto j = decode(a->body, "parse GitLab dir");
    if (!j.ok()) return j.error();
    if (!j->is_array())
      return Error("parse GitLab dir: json: cannot unmarshal " + std::string(rj::kind_name(*j)) + " into a list");
    // GitLab calls a file "blob" here, where the other two providers say "file".
    return files_of(*j, dir, "blob");
  }

 private:
  // The host comes from the registry's URL, not from the settings, so self-hosted instances work
  // as well.
  std::string api_base() const { return "https://" + r_.host + "/api/v4"; }
  // GitLab accepts the full project path in place of a numeric id when it is escaped as one
  // segment.
  std::string project_id() const { return url::path_escape(r_.project_path); }
  HeaderList headers(const std::string& token) const {
    if (token.empty()) return {};
    return {{"PRIVATE-TOKEN", token}};
  }

  GitLabRef r_;
  HostSettings h_;
};

// ---- Gitea ----

class Gitea : public RepoRef {
 public:
  Gitea(GiteaRef r, HostSettings h) : r_(std::move(r)), h_(std::move(h)) {}

  // Leaves out the host and the instance's base path, so equal repositories on two servers get the
  // same name.
  std::string auto_name() const override {
    std::string n = r_.owner + "/" + r_.repo;
    if (!r_.path.empty()) n += "/" + r_.path;
    return n;
  }
  std::string provider_name() const override { return "gitea"; }

  // Takes two requests: the branch is resolved to its commit id, then the tree of that commit is
  // listed. The listing therefore belongs to one commit even if the branch moves between the two.
  Result<std::vector<TreeEntry>> tree_entries(const Context& ctx, const std::string& token) const override {
    auto b = raw_get(ctx, fmt::format("{}/branches/{}", repo_base(), url::path_escape(r_.branch)), headers(token),
                     h_.timeout);
    if (!b.ok()) return b.error();
    if (b->status == 404) return Error("Gitea: branch not found");
    if (b->status == 401) return Error("Gitea: unauthorized");
    if (b->status != 200) return Error(fmt::format("Gitea API error HTTP {} fetching branch", b->status));
    auto bj = decode(b->body, "parse Gitea branch");
    if (!bj.ok()) return bj.error();
    const json* commit = rj::find_field(*bj, "commit");
    const std::string id = commit ? string_at(*commit, "id") : "";
    auto t = raw_get(ctx, fmt::format("{}/git/trees/{}?recursive=1", repo_base(), url::path_escape(id)), headers(token),
                     h_.timeout);
    if (!t.ok()) return t.error();
    if (t->status != 200) return Error(fmt::format("Gitea API error HTTP {} fetching tree", t->status));
    auto tj = decode(t->body, "parse Gitea tree");
    if (!tj.ok()) return tj.error();
    const json* tree = rj::find_field(*tj, "tree");
    auto list = tree_list(tree ? *tree : json::array(), "parse Gitea tree");
    if (!list.ok()) return list.error();
    // The tree covers the whole repository, so the base path is applied here, as for GitHub.
    return filter_and_strip(std::move(*list), r_.path);
  }

  Result<RawAnswer> raw_file(const Context& ctx, std::string_view path, const std::string& token) const override {
    RUVAK_TRY(check_repo_path(path));
    // The path is escaped by segment, because here it is an ordinary part of the URL, and the
    // branch goes in the query.
    return raw_get(ctx,
                   fmt::format("{}/raw/{}?ref={}", repo_base(), escape_path(full_path(r_.path, path)),
                               url::query_escape(r_.branch)),
                   headers(token), h_.timeout);
  }

  // Lists one level only, and returns names that raw_file of the same object accepts.
  Result<std::vector<InstallableFile>> dir_files(const Context& ctx, std::string_view dir,
                                                 const std::string& token) const override {
    RUVAK_TRY(check_repo_path(dir));
    auto a = raw_get(ctx,
                     fmt::format("{}/contents/{}?ref={}", repo_base(), escape_path(full_path(r_.path, dir)),
                                 url::query_escape(r_.branch)),
                     headers(token), h_.timeout);
    if (!a.ok()) return a.error();
    if (a->status != 200) return Error(fmt::format("Gitea API error HTTP {}", a->status));
    auto j = decode(a->body, "parse Gitea dir");
    if (!j.ok()) return j.error();
    if (!j->is_array())
      return Error("parse Gitea dir: json: cannot unmarshal " + std::string(rj::kind_name(*j)) + " into a list");
    return files_of(*j, dir, "file");
  }

 private:
  // base_path goes straight after the host, so it must be empty or start with a slash, as
  // parse_gitea_ref delivers it.
  std::string repo_base() const {
    return fmt::format("https://{}{}/api/v1/repos/{}/{}", r_.host, r_.base_path, url::path_escape(r_.owner),
                       url::path_escape(r_.repo));
  }
  HeaderList headers(const std::string& token) const {
    if (token.empty()) return {};
    // Uses Gitea's own "token" scheme, where the GitHub class sends "Bearer".
    return {{"Authorization", "token " + token}};
  }

  GiteaRef r_;
  HostSettings h_;
};

}  // namespace

// Keeps a caller's path below the registry's base path, which is put in front of it later. An
// empty path passes and means the base itself.
Status check_repo_path(std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return Error(fmt::format("path {} is absolute: registry paths are relative to the registry", str::quote(path)));
  // Compares whole segments: "a/../b" is refused, while a name such as "a..b" is fine.
  for (const auto& seg : str::split(path, "/"))
    if (seg == "..") return Error(fmt::format("path {} leaves the registry: \"..\" is not allowed", str::quote(path)));
  return ok_status();
}

// Accepts a bare repository URL or one with /tree/{branch} and an optional path.
// ".../o/r/tree/main/skills/" gives owner o, repo r, branch main and path "skills".
Result<GitHubRef> parse_github_ref(std::string_view url_in, const HostSettings& hosts) {
  const std::string u = without_trailing_slashes(url_in);
  // Quoted because the dots in a host name would otherwise match any character.
  const std::string host = RE2::QuoteMeta(hosts.github_web);
  // Built anew at each call since the host is a setting. The branch is a single segment:
  // "tree/feature/x" is read as branch "feature" and path "x".
  RE2 long_form("^https?://" + host + "/([^/]+)/([^/]+)/tree/([^/]+)/?(.*)$");
  RE2 short_form("^https?://" + host + "/([^/]+)/([^/]+)$");
  GitHubRef r;
  std::string rest;
  if (RE2::FullMatch(u, long_form, &r.owner, &r.repo, &r.branch, &rest)) {
    r.path = trim_slashes(rest);
    return r;
  }
  if (RE2::FullMatch(u, short_form, &r.owner, &r.repo)) {
    // The URL names no branch, so "main" is assumed; the repository is not asked for its default.
    r.branch = "main";
    return r;
  }
  return Error("expected GitHub URL: https://" + hosts.github_web + "/{owner}/{repo}[/tree/{branch}/{path}]");
}

// Takes any host, so self-hosted instances parse too; the settings serve only the error text.
Result<GitLabRef> parse_gitlab_ref(std::string_view url_in, const HostSettings& hosts) {
  const std::string u = without_trailing_slashes(url_in);
  // The lazy project part stops at the first "/-/tree/", so nested groups stay in it and later
  // text goes to branch and path.
  static const RE2 long_form(R"(^https?://([^/]+)/(.+?)/-/tree/([^/]+)/?(.*)$)");
  static const RE2 short_form(R"(^https?://([^/]+)/(.+)$)");
  GitLabRef r;
  std::string rest;
  // Must be tried first: the short form would also match a long URL and take everything after the
  // host as the project.
  if (RE2::FullMatch(u, long_form, &r.host, &r.project_path, &r.branch, &rest)) {
    r.path = trim_slashes(rest);
    return r;
  }
  if (RE2::FullMatch(u, short_form, &r.host, &r.project_path)) {
    r.branch = "main";
    return r;
  }
  return Error("expected GitLab URL: https://" + hosts.gitlab_public + "/{project/path}[/-/tree/{branch}/{path}]");
}

Result<GiteaRef> parse_gitea_ref(std::string_view url_in) {
  const std::string u = without_trailing_slashes(url_in);
  // The lazy group gives up segments only as far as needed, so the two right before "/src/branch/"
  // become owner and repo.
  static const RE2 long_form(R"(^https?://([^/]+)((?:/[^/]+)*?)/([^/]+)/([^/]+)/src/branch/([^/]+)/?(.*)$)");
  static const RE2 short_form(R"(^https?://([^/]+)((?:/[^/]+)*?)/([^/]+)/([^/]+)/?$)");
  GiteaRef r;
  std::string rest;
  if (RE2::FullMatch(u, long_form, &r.host, &r.base_path, &r.owner, &r.repo, &r.branch, &rest)) {
    r.path = trim_slashes(rest);
    return r;
  }
  if (RE2::FullMatch(u, short_form, &r.host, &r.base_path, &r.owner, &r.repo)) {
    r.branch = "main";
    return r;
  }
  return Error("expected Gitea URL: https://gitea.example.com/{owner}/{repo}[/src/branch/{branch}/{path}]");
}

// The overloads differ only in the ref type, which selects the class. The settings are copied into
// the object, so `hosts` need not outlive the call.
std::unique_ptr<RepoRef> make_repo_ref(GitHubRef r, const HostSettings& hosts) {
  return std::make_unique<GitHub>(std::move(r), hosts);
}
std::unique_ptr<RepoRef> make_repo_ref(GitLabRef r, const HostSettings& hosts) {
  return std::make_unique<GitLab>(std::move(r), hosts);
}
std::unique_ptr<RepoRef> make_repo_ref(GiteaRef r, const HostSettings& hosts) {
  return std::make_unique<Gitea>(std::move(r), hosts);
}

// A named provider is used without looking at the host. Any other value, including "", leads to
// detection, first by the public hosts and then by path markers.
Result<std::unique_ptr<RepoRef>> parse_repo_ref(std::string_view u, std::string_view provider,
                                                const HostSettings& hosts) {
  auto github = [&]() -> Result<std::unique_ptr<RepoRef>> {
    auto r = parse_github_ref(u, hosts);
    if (!r.ok()) return r.error();
    return make_repo_ref(std::move(*r), hosts);
  };
  auto gitlab = [&]() -> Result<std::unique_ptr<RepoRef>> {
    auto r = parse_gitlab_ref(u, hosts);
    if (!r.ok()) return r.error();
    return make_repo_ref(std::move(*r), hosts);
  };
  auto gitea = [&]() -> Result<std::unique_ptr<RepoRef>> {
    auto r = parse_gitea_ref(u);
    if (!r.ok()) return r.error();
    return make_repo_ref(std::move(*r), hosts);
  };
  if (provider == "github") return github();
  if (provider == "gitlab") return gitlab();
  if (provider == "gitea") return gitea();
  auto parts = split_url(u);
  if (!parts.ok()) return Error::wrap("invalid URL", parts.error());
  // Compares exactly, after split_url has removed the port and user information.
  if (parts->host == hosts.github_web) return github();
  if (parts->host == hosts.gitlab_public) return gitlab();
  // On other hosts only a URL with a branch carries a marker. A bare self-hosted repository URL
  // matches nothing and ends in the error below, which asks for a provider.
  if (str::contains(parts->path, "/-/tree/")) return gitlab();
  if (str::contains(parts->path, "/src/branch/")) return gitea();
  return Error(
      fmt::format("cannot auto-detect provider for {} \u2014 set provider to github, gitlab, or gitea", str::quote(u)));
}

// "a/b" gives "b", a path without a slash is returned whole, and one ending in a slash gives "".
std::string last_segment(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "a/b/c" gives "a/b"; a path without a slash has the root as parent, written "".
std::string parent_of(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(p.substr(0, slash));
}

// For files that may be absent: a refused path, a failed request and any status but 200 all become
// nullopt. Call raw_file directly where the reason matters. The body may hold one byte more than
// kMaxFileBytes, which marks it as cut.
std::optional<std::string> fetch_ok(const Context& ctx, const RepoRef& ref, const std::string& token,
                                    std::string_view p) {
  auto a = ref.raw_file(ctx, p, token);
  if (!a.ok() || a->status != 200) return std::nullopt;
  return std::move(a->body);
}

}  // namespace ruvak::registries
