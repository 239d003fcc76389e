/*
 * Plays a GitHub, GitLab or Gitea server over TLS, with one repository kept in memory as a map
 * from path to content. The setters change the shared state under mu_, and serve reads it afresh
 * for each request, so a test can change the host between requests. A request passes the
 * on_request_ hook, the forced failure, the token check and then the routes of the chosen host.
 * authorised and tree_json read the shared state without locking, so their caller must hold mu_.
 */
#include "tests/support/codehost/codehost.hpp"

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace ruvak::testsupport {

namespace {

using nlohmann::json;

bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Goes through the parts between '&' and returns the first match decoded, so "a%2Fb+c" becomes
// "a/b c". A missing key and an empty value both give "".
std::string query_value(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The "=" is part of the match, so the key "page" does not pick up "pages=2".
    if (starts(part, key + "=")) {
      std::string v = part.substr(key.size() + 1), out;
      for (size_t i = 0; i < v.size(); ++i) {
        // Decodes only when two characters follow the '%'; a cut-off escape such as "%2" at the
        // end is copied as it stands.
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace

CodeHost::CodeHost(HostKind kind) : kind_(kind), server_(ServerOptions{.tls = true}) {
  // The handler keeps `this`, so the object must stay at its address while the server can call it.
  server_.set_handler([this](const RecordedRequest& r) { return serve(r); });
}

void CodeHost::add_file(const std::string& path, std::string content) {
  std::lock_guard l(mu_);
  files_[path] = std::move(content);
}

void CodeHost::require_token(std::string token) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
}

void CodeHost::set_truncated(bool t) {
  std::lock_guard l(mu_);
  truncated_ = t;
}

void CodeHost::fail_with(int status, std::string body) {
  std::lock_guard l(mu_);
  // Stays in force for later requests until it is set back to 0.
  fail_status_ = status;
  fail_body_ = std::move(body);
}

std::string CodeHost::url(const std::string& path) const {
  // The GitHub link has a fixed host name, while the other two use host(). The GitLab project sits
  // in a subgroup and Gitea under the prefix /git, and the routes in serve expect the same paths.
  switch (kind_) {
    case HostKind::GitHub:
      return path.empty() ? "https://github.test/acme/reg" : "https://github.test/acme/reg/tree/main/" + path;
    case HostKind::GitLab: return "https://" + host() + "/group/sub/reg/-/tree/main" + (path.empty() ? "" : "/" + path);
    case HostKind::Gitea:
      return "https://" + host() + "/git/acme/reg/src/branch/main" + (path.empty() ? "" : "/" + path);
  }
  return "";
}

bool CodeHost::authorised(const RecordedRequest& r) const {
  // An empty token turns the check off. Otherwise the whole header value must match, in the form
  // that host uses.
  if (token_.empty()) return true;
  switch (kind_) {
    case HostKind::GitHub: return r.header("Authorization") == "Bearer " + token_;
    case HostKind::GitLab: return r.header("PRIVATE-TOKEN") == token_;
    case HostKind::Gitea: return r.header("Authorization") == "token " + token_;
  }
  return false;
}

// Every file and directory below `below` ("" for all), paths in full.
nlohmann::json CodeHost::tree_json(const std::string& below, bool with_names, bool recursive) const {
  std::set<std::string> dirs;
  json arr = json::array();
  for (const auto& [p, _] : files_) {
    if (!below.empty() && !starts(p, below + "/")) continue;
    // Only files are stored, so directories are derived from the slashes: "a/b/c.txt" yields "a"
    // and "a/b", and the set drops repeats.
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      dirs.insert(p.substr(0, slash));
  }
  auto entry = [&](const std::string& p, const char* type) {
    // A slash after the prefix means a deeper level. Below "a" the search starts at index 2, so
    // "a/b" is kept and "a/b/c" is dropped.
    if (!recursive && p.find('/', below.empty() ? 0 : below.size() + 1) != std::string::npos) return;
    json e = {{"path", p}, {"type", type}};
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // the name.
    if (with_names) e["name"] = p.substr(p.rfind('/') + 1);
    arr.push_back(e);
  };
  // Directories come before files, and the GitLab pages are cut by index from this order.
  for (const auto& d : dirs)
    if (below.empty() || starts(d, below + "/") || d == below) entry(d, "tree");
  for (const auto& [p, _] : files_)
    if (below.empty() || starts(p, below + "/")) entry(p, "blob");
  return arr;
}

void CodeHost::on_request(std::function<void(const RecordedRequest&)> fn) {
  std::lock_guard l(mu_);
  on_request_ = std::move(fn);
}

Reply CodeHost::serve(const RecordedRequest& r) {
  std::function<void(const RecordedRequest&)> before;
  {
    std::lock_guard l(mu_);
    // The hook is copied under the lock but called without it, so it may call add_file or
    // fail_with, which lock mu_ themselves. The state is read after the hook returns, so its
    // changes already apply to this request.
    before = on_request_;
  }
  if (before) before(r);
  std::lock_guard l(mu_);
  if (fail_status_ != 0) return Reply::text(fail_status_, fail_body_);
  // GitHub answers 404 for a repository the caller may not see, so a bad token looks like a
  // missing repository there.
  if (!authorised(r)) return Reply::json(kind_ == HostKind::GitHub ? 404 : 401, R"({"message":"no access"})");
  auto file = [&](const std::string& p) {
    auto it = files_.find(p);
    return it == files_.end() ? Reply::text(404, "404: Not Found") : Reply::text(200, it->second);
  };
  // Lists the direct children of `dir`. "a/x/1" and "a/x/2" both reduce to "x" below "a", and
  // `seen` lets it through once. A directory with no files gives an empty array with status 200.
  auto listing = [&](const std::string& dir, const char* file_type) {
    json arr = json::array();
    std::set<std::string> seen;
    for (const auto& [p, _] : files_) {
      if (!starts(p, dir + "/")) continue;
      std::string rest = p.substr(dir.size() + 1);
      size_t slash = rest.find('/');
      std::string name = rest.substr(0, slash);
      if (!seen.insert(name).second) continue;
      arr.push_back({{"name", name}, {"type", slash == std::string::npos ? file_type : "dir"}});
    }
    return Reply::json(200, arr.dump());
  };
  const std::string& p = r.path;
  switch (kind_) {
    case HostKind::GitHub: {
      if (p == "/repos/acme/reg/git/trees/main") {
        // Only the flag changes with set_truncated; the tree is sent whole either way.
        json t = {{"sha", "abc"}, {"tree", tree_json("", false, true)}, {"truncated", truncated_}};
        return Reply::json(200, t.dump());
      }
      // 25 is the length of the prefix just matched, and 15 that of the raw-file prefix below.
      if (starts(p, "/repos/acme/reg/contents/")) return listing(p.substr(25), "file");
      if (starts(p, "/acme/reg/main/")) return file(p.substr(15));
      break;
    }
    case HostKind::GitLab: {
      const std::string base = "/api/v4/projects/group/sub/reg/repository/";
      if (p == base + "tree") {
        const std::string below = query_value(r.query, "path");
        const json all = tree_json(below, true, query_value(r.query, "recursive") == "true");
        const int page = std::stoi(query_value(r.query, "page").empty() ? "1" : query_value(r.query, "page"));
        // The request must carry per_page, because std::stoi throws on an empty string; only page
        // has a default.
        const int per = std::stoi(query_value(r.query, "per_page"));
        json out = json::array();
        // Pages count from 1: page 2 with 3 per page sends entries 3 to 5. A page past the end is
        // an empty array.
        for (int i = (page - 1) * per; i < static_cast<int>(all.size()) && i < page * per; ++i) out.push_back(all[i]);
        return Reply::json(200, out.dump());
      }
      // "files/" and "/raw" take 10 characters together, so the size test makes sure at least one
      // character of file path lies between them.
      if (starts(p, base + "files/") && p.size() > base.size() + 10 && p.substr(p.size() - 4) == "/raw")
        return file(p.substr(base.size() + 6, p.size() - base.size() - 10));
      break;
    }
    case HostKind::Gitea: {
      const std::string base = "/git/api/v1/repos/acme/reg/";
      // The tree route below answers only to this commit id, not to the branch name, so a client
      // has to look up the branch first.
      if (p == base + "branches/main") return Reply::json(200, R"({"name":"main","commit":{"id":"c0ffee"}})");
      if (p == base + "git/trees/c0ffee") return Reply::json(200, json{{"tree", tree_json("", false, true)}}.dump());
      if (starts(p, base + "raw/")) return file(p.substr(base.size() + 4));
      if (starts(p, base + "contents/")) return listing(p.substr(base.size() + 9), "file");
      break;
    }
  }
  // Paths that match no route of the chosen host end here.
  return Reply::json(404, R"({"message":"Not Found"})");
}

}  // namespace ruvak::testsupport
