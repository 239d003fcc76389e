// The "web" tool group: WebFetch gets one page over HTTP and answers it as
// Markdown (optionally only the part a CSS selector picks); html_to_markdown
// converts HTML the model already has. Both answer every outcome as text.
//
// WebFetch fetches http and https addresses only, redirects included: any
// other scheme (file, ftp, ...) is refused before a request is made, so a
// page cannot point the fetch at local files. A redirect is followed only
// when the permission rules would let WebFetch fetch its target without
// asking; otherwise the answer names the target, and fetching it is a call
// of its own, put to the rules like any other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace ruvak::http {
class Client;
}
namespace ruvak::runtime {
class Tool;
class ToolContext;
}  // namespace ruvak::runtime

namespace ruvak::tools {

inline constexpr std::string_view kWebFetchName = "WebFetch";
inline constexpr std::string_view kHTMLToMarkdownName = "html_to_markdown";

struct WebFetchIn {
  std::string url;
  std::string selector;  // optional
};
struct WebFetchOut {
  std::string content;
};
struct HTMLToMarkdownIn {
  std::string html;
};
struct HTMLToMarkdownOut {
  std::string markdown;
};

// Whether a redirect to `url` may be followed within the call (the
// permission rules allow WebFetch of it without asking). The tool context
// is that of the call; null outside one.
using FollowRule = std::function<bool(runtime::ToolContext* call, const std::string& url)>;

// The HTTP client that the web tools share (connections kept alive).
http::Client& web_http_client();

// The page at `url` as Markdown: the first element matching `selector`, or
// the body when the selector is empty or matches nothing; runs of blank
// lines collapsed to one; capped by truncate. The status and content type
// are not looked at. Failures: "error building request: ...",
// "error fetching URL: ..." (also for a scheme other than http or https,
// here or in a redirect, and after 10 redirects), "error parsing HTML: ...".
// One 30-second limit covers the whole fetch. A redirect that `may_follow`
// does not allow (an empty rule allows none) ends the fetch with
// "redirected to <url> (HTTP <status>); not followed: ...".
std::string run_web_fetch(const Context& ctx, std::string_view url, std::string_view selector,
                          const FollowRule& may_follow = {}, runtime::ToolContext* call = nullptr);

// WebFetch and html_to_markdown, in that order. WebFetch asks `may_follow`
// (read at each call; absent or empty: no redirect is followed).
std::vector<std::shared_ptr<runtime::Tool>> make_web_tools(std::shared_ptr<const FollowRule> may_follow = {});

}  // namespace ruvak::tools
