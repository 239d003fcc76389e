// Code-host back-ends: a registry's repository on GitHub, GitLab or Gitea,
// listed and read over the hosts' REST interfaces. Every request is https,
// bounded in time (HostSettings::timeout, and the caller's context) and in
// size (kMaxFileBytes + 1 bytes of body are read, so a longer file shows as
// too long). A registry's token goes only to its own host.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace ruvak::registries {

// The largest file an item install takes: the largest configuration file
// the program reads.
inline constexpr size_t kMaxFileBytes = fs::kMaxConfigBytes;

// Where the public hosts are; tests point them at loopback servers.
struct HostSettings {
  std::string github_web = "github.com";  // the host GitHub registry URLs name
  std::string github_api = "api.github.com";
  std::string github_raw = "raw.githubusercontent.com";
  std::string gitlab_public = "gitlab.com";  // selects GitLab without a provider
  std::chrono::milliseconds timeout{60000};  // per request
};

struct TreeEntry {
  std::string path;  // relative to the registry path
  std::string type;  // "blob" for a file, "tree" for a directory
};

struct InstallableFile {
  std::string name;      // the file's name, or its path inside the item directory
  std::string rel_path;  // relative to the registry path
};

struct RawAnswer {
  std::string body;  // at most kMaxFileBytes + 1 bytes
  int status = 0;
};

class RepoRef {
 public:
  virtual ~RepoRef() = default;
  virtual std::string auto_name() const = 0;
  // Every file directly inside `dir` (relative to the registry path).
  virtual Result<std::vector<InstallableFile>> dir_files(const Context& ctx, std::string_view dir,
                                                         const std::string& token) const = 0;
  virtual std::string provider_name() const = 0;
  // Any status that arrived comes back with its body; an error means no
  // complete answer.
  virtual Result<RawAnswer> raw_file(const Context& ctx, std::string_view path, const std::string& token) const = 0;
  // Everything below the registry path; a cut listing ends with kTruncated.
  virtual Result<std::vector<TreeEntry>> tree_entries(const Context& ctx, const std::string& token) const = 0;
};

struct GitHubRef {
  std::string owner, repo, branch, path;
};
struct GitLabRef {
  std::string host, project_path, branch, path;
};
struct GiteaRef {
  std::string host, base_path, owner, repo, branch, path;
};

Result<std::unique_ptr<RepoRef>> parse_repo_ref(std::string_view url, std::string_view provider,
                                                const HostSettings& hosts = {});
Result<GitHubRef> parse_github_ref(std::string_view url, const HostSettings& hosts = {});
Result<GitLabRef> parse_gitlab_ref(std::string_view url, const HostSettings& hosts = {});
Result<GiteaRef> parse_gitea_ref(std::string_view url);

std::unique_ptr<RepoRef> make_repo_ref(GitHubRef r, const HostSettings& hosts = {});
std::unique_ptr<RepoRef> make_repo_ref(GitLabRef r, const HostSettings& hosts = {});
std::unique_ptr<RepoRef> make_repo_ref(GiteaRef r, const HostSettings& hosts = {});

// A repository path used in a request or below an item directory: refused
// when absolute or holding a ".." element.
Status check_repo_path(std::string_view path);

// The last and all but the last "/"-separated segment of a repository path
// ("a/b/c" → "c", "a/b"; a path without "/" → itself, "").
std::string last_segment(std::string_view p);
std::string parent_of(std::string_view p);

// The body of a 200 answer for a repository file, or nothing.
std::optional<std::string> fetch_ok(const Context& ctx, const RepoRef& ref, const std::string& token,
                                    std::string_view p);

}  // namespace ruvak::registries
