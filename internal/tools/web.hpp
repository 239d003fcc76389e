// The "web" tool group: WebFetch gets one page over HTTP and answers it as
// Markdown (optionally only the part a CSS selector picks); html_to_markdown
// converts HTML the model already has. Both answer every outcome as text.
//
// WebFetch fetches http and https addresses only, redirects included: any
// other scheme (file, ftp, ...) is refused before a request is made, so a
// page cannot point the fetch at local files.
#pragma once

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
}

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

// The HTTP client that the web tools share (connections kept alive).
http::Client& web_http_client();

// The page at `url` as Markdown: the first element matching `selector`, or
// the body when the selector is empty or matches nothing; runs of blank
// lines collapsed to one; capped by truncate. The status and content type
// are not looked at. Failures: "error building request: ...",
// "error fetching URL: ..." (also for a scheme other than http or https,
// here or in a redirect, and after 10 redirects), "error parsing HTML: ...".
// One 30-second limit covers the whole fetch.
std::string run_web_fetch(const Context& ctx, std::string_view url, std::string_view selector);

// WebFetch and html_to_markdown, in that order.
std::vector<std::shared_ptr<runtime::Tool>> make_web_tools();

}  // namespace ruvak::tools
