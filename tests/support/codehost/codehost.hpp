// A loopback HTTPS code host that serves one repository in the REST shapes
// of GitHub (API and raw content on one server), GitLab or Gitea, for
// registry tests. Files are added by their full path in the repository.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http/server.hpp"

namespace ruvak::testsupport {

enum class HostKind { GitHub, GitLab, Gitea };

class CodeHost {
 public:
  explicit CodeHost(HostKind kind);

  // The repository: GitHub and Gitea "acme/reg", GitLab "group/sub/reg";
  // branch "main"; Gitea below the path prefix "/git".
  void add_file(const std::string& path, std::string content);
  // Requests must carry this token (in the host's header); others get 401
  // (GitHub: 404, as for a private repository).
  void require_token(std::string token);
  // GitHub: report the tree listing as cut.
  void set_truncated(bool t);
  // Replies with this status (and body) to every request instead.
  void fail_with(int status, std::string body);
  // Called with each request before it is answered, on the server's thread
  // (a test changes the file system at a given moment of a client's work).
  void on_request(std::function<void(const RecordedRequest&)> fn);

  // "localhost:<port>".
  std::string host() const { return server_.host(); }
  // The registry URL of the repository, `path` inside it (may be empty),
  // with a "github.test" web host for GitHub.
  std::string url(const std::string& path = "") const;
  ScriptedServer& server() { return server_; }

 private:
  Reply serve(const RecordedRequest& r);
  bool authorised(const RecordedRequest& r) const;
  nlohmann::json tree_json(const std::string& below, bool with_names, bool recursive) const;

  HostKind kind_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string token_;
  bool truncated_ = false;
  int fail_status_ = 0;
  std::string fail_body_;
  std::function<void(const RecordedRequest&)> on_request_;
  ScriptedServer server_;
};

}  // namespace ruvak::testsupport
