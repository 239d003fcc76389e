#include "internal/tools/web.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/tools/builder.hpp"
#include "internal/tools/tools.hpp"
#include "internal/web/html.hpp"
#include "platform/http/http.hpp"

namespace ruvak::tools {

namespace {

constexpr const char* kWebFetchDescription =
    "Fetch a web page and return its content as Markdown. Arguments: `url` (string, required) — the URL to fetch; "
    "`selector` (string, optional) — CSS selector to extract a specific page section (e.g. \"main\", \"article\", "
    "\"#content\").";
constexpr const char* kHTMLToMarkdownDescription =
    "Convert an HTML string to Markdown. Arguments: `html` (string, required) — the HTML content to convert.";

constexpr auto kFetchLimit = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

// The scheme of a URL in lower case, "" when it has none.
std::string url_scheme(std::string_view url) {
  // What stands before the first colon counts as a scheme only if it starts with a letter and
  // holds just letters, digits, '+', '-' and '.'. So "a/b:c" has none because of the slash, while
  // "localhost:8080" has the scheme "localhost" and is refused.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return "";
  for (size_t i = 1; i < colon; i++) {
    char c = url[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return str::ascii_lower(url.substr(0, colon));
}

// Why `url` is not fetched, or "" when it may be.
std::string refusal(std::string_view url) {
  std::string scheme = url_scheme(url);
  if (scheme == "http" || scheme == "https") return "";
  if (scheme.empty()) return "unsupported protocol scheme \"\"";
  return "unsupported protocol scheme " + str::quote(scheme) + " (only http and https are fetched)";
}

// `ref` (a Location header) taken relative to `base`.
std::string resolve_reference(const std::string& base, std::string_view ref) {
  if (ref.empty()) return base;
  if (!url_scheme(ref).empty()) return std::string(ref);
  std::string scheme = url_scheme(base);
  size_t auth_start = scheme.size() + 3;  // "scheme://"
  size_t path_start = base.find_first_of("/?#", auth_start);
  std::string origin = base.substr(0, path_start);
  // Has to come before the test for a single slash, which would also match and take the new host
  // for a path.
  if (ref.starts_with("//")) return scheme + ":" + std::string(ref);
  if (ref.starts_with("/")) return origin + std::string(ref);
  std::string rest = path_start == std::string::npos ? "" : base.substr(path_start);
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  if (ref.starts_with("?")) return origin + path + std::string(ref);
  // A fragment keeps the query of the base and replaces only its old fragment.
  if (ref.starts_with("#")) return origin + rest.substr(0, rest.find('#')) + std::string(ref);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + dir + std::string(ref);
}

// The URL without user info (a password in it is not repeated to the model).
std::string without_user_info(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host = scheme + 3;
  const size_t end = url.find_first_of("/?#", host);
  // Searches backwards from the end of the host part, so an '@' later in the path is ignored and a
  // password that itself holds an '@' is removed whole.
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Loops because one pass can leave a run that is still too long: six newlines become four, then
// three, then two.
std::string collapse_blank_lines(std::string s) {
  while (s.find("\n\n\n") != std::string::npos) s = str::replace_all(s, "\n\n\n", "\n\n");
  return s;
}

}  // namespace

// Made at first use and never destroyed, so a request still running at process exit does not lose
// its client.
http::Client& web_http_client() {
  static auto* client = new http::Client();
  return *client;
}

std::string run_web_fetch(const Context& ctx, std::string_view url, std::string_view selector,
                          const FollowRule& may_follow, runtime::ToolContext* call) {
  // The cast matters where char is signed: bytes of UTF-8 text would be negative and count as
  // control characters.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "error building request: parse " + str::quote(url) + ": invalid control character in URL";
  }
  // Made outside the loop so that all hops share the limit; inside it, each redirect would start a
  // new one.
  auto [fetch_ctx, cancel] = with_timeout(ctx, kFetchLimit);
  CancelGuard guard(cancel);
  std::string current(url);
  http::Response res;
  for (int hops = 0;; hops++) {
    if (std::string why = refusal(current); !why.empty()) {
      if (hops == 0) return "error fetching URL: " + why;
      return "error fetching URL: redirect to " + http::redact_url(current) + ": " + why;
    }
    http::Request req;
    req.method = "GET";
    req.url = current;  // redirects come back as answers and are followed here, each hop checked
    // Pages larger than the client's body limit are cut there; the result
    // is cut far below it anyway.
    req.truncate_body = true;
    req.headers.set("User-Agent",
                    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
                    "Safari/537.36");
    req.headers.set("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    req.headers.set("Accept-Language", "en-US,en;q=0.9");
    bool got_head = false;
    // Interim 1xx answers do not count as the head, so a failure after one of them is still
    // reported as a fetch error.
    req.on_headers = [&got_head](const http::Response& head) {
      if (head.status >= 200) got_head = true;
    };
    auto sent = web_http_client().send(fetch_ctx, req);
    if (!sent.ok()) {
      // Once the answer's head has arrived, what fails is reading its body.
      if (got_head) return "error parsing HTML: " + sent.error().message();
      return "error fetching URL: " + sent.error().message();
    }
    res = std::move(*sent);
    std::string location = res.headers.get("Location");
    // A redirect status without a Location has nowhere to go; its body is converted like any other
    // page.
    if (!is_redirect(res.status) || location.empty()) break;
    // hops starts at 0, so ten redirects are followed and the answer to the eleventh request ends
    // the fetch if it redirects again.
    if (hops + 1 > kMaxRedirects) return "error fetching URL: stopped after 10 redirects";
    current = resolve_reference(current, location);
    // A target with a refused scheme skips the rule and goes round the loop, where the check at
    // the top names the scheme. An empty rule is tested first because calling it would throw.
    if (refusal(current).empty() && !(may_follow && may_follow(call, current))) {
      return fmt::format(
          "redirected to {} (HTTP {}); not followed: the permission rules do not allow fetching that URL without "
          "asking. Call WebFetch with that URL to fetch it.",
          without_user_info(current), res.status);
    }
  }
  web::Document doc = web::Document::parse(res.body);
  const web::Node* part = nullptr;
  // A selector that matches nothing leaves `part` null, and the body is used.
  if (!selector.empty()) part = doc.select_first(selector);
  if (part == nullptr) part = doc.body();
  // Blank lines go first, so the cap is spent on text that stays.
  return truncate(collapse_blank_lines(web::to_markdown(part)));
}

std::vector<std::shared_ptr<runtime::Tool>> make_web_tools(std::shared_ptr<const FollowRule> may_follow) {
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;
  out.push_back(must_tool(
      kWebFetchName, kWebFetchDescription, {arg::string("url", ""), arg::string("selector", "").opt()}, "content",
      [may_follow](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        WebFetchIn in;
        RUVAK_TRY(ruvak::json::read_field(args, "url", in.url));
        RUVAK_TRY(ruvak::json::read_field(args, "selector", in.selector));
        // Read through the pointer at call time, so a rule set after the tools were made still
        // takes effect.
        FollowRule rule = may_follow ? *may_follow : FollowRule{};
        // The turn's context with the fetch's own limit: a cancelled turn ends the request.
        return nlohmann::json{{"content", run_web_fetch(tc.context(), in.url, in.selector, rule, &tc)}};
      }));
  out.push_back(must_tool(kHTMLToMarkdownName, kHTMLToMarkdownDescription, {arg::string("html", "")}, "markdown",
                          [](runtime::ToolContext&, const nlohmann::json& args) -> Result<nlohmann::json> {
                            HTMLToMarkdownIn in;
                            RUVAK_TRY(ruvak::json::read_field(args, "html", in.html));
                            return nlohmann::json{{"markdown", web::html_to_markdown(in.html)}};
                          }));
  return out;
}

}  // namespace ruvak::tools
