// MCP, agent and web-domain rules.
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

// A rule ending in "__*" is a prefix test that keeps both underscores, so "mcp__git__*" takes
// "mcp__git__log" but not "mcp__github__log". A rule that is blank after trimming matches no tool.
bool mcp_match(std::string_view rule_text, std::string_view tool) {
  std::string_view r = str::trim_space(rule_text);
  if (r.empty()) return false;
  if (r.size() >= 3 && r.substr(r.size() - 3) == "__*") {
    std::string_view prefix = r.substr(0, r.size() - 1);
    return tool.substr(0, prefix.size()) == prefix;
  }
  if (tool == r) return true;
  // The two characters after the rule must be "__", so "mcp__git" covers "mcp__git__log" and
  // leaves "mcp__github" alone.
  return tool.size() >= r.size() + 2 && tool.substr(0, r.size()) == r && tool.substr(r.size(), 2) == "__";
}

bool agent_match(std::string_view arg, std::string_view tool) { return str::equal_fold(str::trim_space(arg), tool); }

std::string host_of(std::string_view url) {
  std::string_view u = url;
  if (auto p = u.find("://"); p != std::string_view::npos) u = u.substr(p + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for user
  // info or a port.
  if (auto p = u.find_first_of("/?#"); p != std::string_view::npos) u = u.substr(0, p);
  if (auto p = u.find('@'); p != std::string_view::npos) u = u.substr(p + 1);
  if (auto p = u.find(':'); p != std::string_view::npos) u = u.substr(0, p);
  return std::string(u);
}

bool domain_match(std::string_view arg, std::string_view url) {
  constexpr std::string_view kPrefix = "domain:";
  if (arg.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string domain = str::to_lower(arg.substr(kPrefix.size()));
  std::string host = str::to_lower(host_of(url));
  if (host == domain) return true;
  // The leading dot limits the match to real subdomains: "example.com" takes "api.example.com" but
  // not "notexample.com".
  std::string suffix = "." + domain;
  return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace ruvak::permissions
