/*
 * Runs a web search on DuckDuckGo's HTML page, SerpAPI or Serper and turns the answer into
 * Markdown lines. The factories at the end bind an endpoint, and a key where one is needed, into a
 * callback; search_tool wraps that callback as a tool which reads the arguments, settles the
 * result count and stores the returned text under "results". Each back-end builds its request,
 * gathers SearchResult entries from the reply and leaves skipping and cutting to format_results. A
 * failed search comes back as ordinary text, while a bad argument fails the tool call itself.
 */
#include "internal/tools/websearch.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "internal/tools/builder.hpp"
#include "internal/tools/web.hpp"
#include "internal/web/html.hpp"
#include "platform/http/http.hpp"

namespace ruvak::tools {

namespace {

// The default of 5 and the maximum of 10 promised in these three texts are kept by wanted_results,
// so the texts and that function have to change together.
constexpr const char* kDDGDescription =
    "Search the web using DuckDuckGo and return a list of results. Arguments: `query` (string, required) — the "
    "search query; `max_results` (int, optional, default 5, max 10) — number of results to return.";
constexpr const char* kSerpAPIDescription =
    "Search the web using SerpAPI (Google) and return a list of results. Arguments: `query` (string, required) — "
    "the search query; `max_results` (int, optional, default 5, max 10) — number of results to return.";
constexpr const char* kSerperDescription =
    "Search the web using Serper (Google) and return a list of results. Arguments: `query` (string, required) — "
    "the search query; `max_results` (int, optional, default 5, max 10) — number of results to return.";

// Goes out with the DuckDuckGo request only; the two JSON services are called without it.
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
// Names this client to SerpAPI.
constexpr const char* kSerpAPISource = "ruvak";

// Limit for a whole DuckDuckGo or Serper search, set on a context derived from the turn's. SerpAPI
// gets its limits through the options of its own client instead.
constexpr auto kSearchLimit = std::chrono::seconds(15);
constexpr auto kSerpAPILimit = std::chrono::seconds(60);
constexpr auto kSerpAPIConnectLimit = std::chrono::seconds(10);

// The error text of a failed exchange without the request line the client
// puts in front ("GET <url>: "), so that no address reaches the model.
std::string without_request_line(const Error& err, std::string_view method, std::string_view url) {
  std::string msg = err.message();
  // Has to match the client's own wording exactly, redacted URL included. A message that starts in
  // another way is passed on whole.
  std::string prefix = std::string(method) + " " + http::redact_url(url) + ": ";
  if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
  return msg;
}

// `text` with every occurrence of `secret` blotted out.
std::string scrub(std::string text, const std::string& secret) {
  // An empty string has no meaningful occurrence to replace, so the text goes back untouched.
  if (secret.empty()) return text;
  return str::replace_all(text, secret, "[redacted]");
}

// A search under the turn's context: a cancelled turn ends its request.
using Search = std::function<std::string(const Context& ctx, const std::string& query, int wanted)>;

// Builds the tool around one back-end. The callback is moved into the handler, so the tool owns
// it, and whatever it captured, for as long as the tool lives.
std::shared_ptr<runtime::Tool> search_tool(const char* description, Search search) {
  namespace arg = runtime::arg;
  return must_tool(
      kWebSearchName, description, {arg::string("query", ""), arg::integer("max_results", "").opt()}, "results",
      [search = std::move(search)](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        // DDGIn serves all three back-ends. max_results starts at 0, so a call that leaves it out
        // ends up with 5 through wanted_results.
        DDGIn in;
        // A value of the wrong type ends the call here with an error, before a request goes out.
        RUVAK_TRY(ruvak::json::read_field(args, "query", in.query));
        RUVAK_TRY(ruvak::json::read_field(args, "max_results", in.max_results));
        return nlohmann::json{{"results", search(tc.context(), in.query, wanted_results(in.max_results))}};
      });
}

}  // namespace

int wanted_results(int max_results) {
  if (max_results <= 0) return 5;
  return std::min(max_results, 10);
}

std::string format_results(const std::vector<SearchResult>& results, int wanted) {
  std::string out;
  int lines = 0;
  for (const auto& r : results) {
    // Counts lines written, not entries visited: with wanted = 2 and an untitled first entry, the
    // second and third are still printed.
    if (lines >= wanted) break;
    if (r.title.empty()) continue;
    // The break goes in front of each line but the first, so the text never ends in one.
    if (lines > 0) out += '\n';
    out += r.link.empty() ? r.title : fmt::format("[{}]({})", r.title, r.link);
    if (!r.snippet.empty()) out += " — " + r.snippet;
    lines++;
  }
  return lines == 0 ? "(no results)" : out;
}

// Scrapes the page by its CSS classes. The HTTP status does not decide the outcome: a 500 page is
// parsed like a 200 one and gives "(no results)" when it holds no ".result" element.
std::string run_ddg_search(const Context& ctx, std::string_view query, int wanted, const std::string& endpoint) {
  auto [search_ctx, cancel] = with_timeout(ctx, kSearchLimit);
  CancelGuard guard(cancel);
  http::Request req;
  // Escaping keeps the query inside its parameter: "c++ & go" is sent as "c%2B%2B+%26+go", so the
  // "&" cannot begin another one.
  req.url = endpoint + "/html/?q=" + url::query_escape(query);
  req.headers.set("User-Agent", kBrowserAgent);
  req.headers.set("Accept-Language", "en-US,en;q=0.9");
  // Tells a failure before the final response head from one after it. Interim 1xx heads do not
  // count, hence the test for 200 and above.
  bool got_head = false;
  req.on_headers = [&got_head](const http::Response& head) {
    if (head.status >= 200) got_head = true;
  };
  auto res = web_http_client().send(search_ctx, req);
  if (!res.ok()) {
    // The head had arrived, so it was the rest of the reply that failed; this is reported as a
    // parsing error and not as a failed fetch.
    if (got_head) return "error parsing results: " + res.error().message();
    return "error fetching results: " + res.error().message();
  }
  web::Document doc = web::Document::parse(res->body);
  std::vector<SearchResult> results;
  for (const web::Node* r : doc.select(".result")) {
    SearchResult sr;
    std::string title;
    // Only the ends are trimmed afterwards; blanks inside the title stay as they are. A title of
    // nothing but blanks becomes empty, and format_results then drops the entry.
    for (const web::Node* t : web::select_in(r, ".result__title")) title += web::text_content(t);
    sr.title = std::string(str::trim_space(title));
    // The URL element is tried first and the title's anchor second. A missing or empty href moves
    // on to the next; if both fail, the link stays empty and the title is printed bare.
    for (const char* sel : {".result__url", ".result__a"}) {
      if (const web::Node* a = web::select_first_in(r, sel)) sr.link = web::attribute(a, "href").value_or("");
      if (!sr.link.empty()) break;
    }
    std::string snippet;
    for (const web::Node* s : web::select_in(r, ".result__snippet")) snippet += web::text_content(s);
    sr.snippet = std::string(str::trim_space(snippet));
    results.push_back(std::move(sr));
  }
  return format_results(results, wanted);
}

// Reads the reply leniently: entries or members of the wrong type are passed over, and only a
// failed exchange, a body that is not a JSON object or an "error" string gives an error text.
std::string run_serpapi_search(const Context& ctx, const std::string& key, std::string_view query, int wanted,
                               const std::string& endpoint) {
  // Every failure text passes through here, because the service's own message may repeat the key.
  auto fail = [&key](std::string_view why) { return scrub("error calling SerpAPI: " + std::string(why), key); };
  // A client of its own for every search: nothing is kept between searches.
  http::Client client(http::ClientOptions{.timeout = kSerpAPILimit, .connect_timeout = kSerpAPIConnectLimit});
  http::Request req;
  // The tests compare this query string as a whole, so the order of the parameters matters to
  // them.
  req.url = endpoint + "/search?api_key=" + url::query_escape(key) + "&engine=google&num=" + std::to_string(wanted) +
            "&output=json&q=" + url::query_escape(query) + "&source=" + kSerpAPISource;
  auto res = client.send(ctx, req);
  // The request line is cut off first, since the URL in it carries the key as a parameter; scrub
  // then handles any mention left in the reason.
  if (!res.ok()) return fail(without_request_line(res.error(), req.method, req.url));
  auto doc = ruvak::json::parse(res->body);
  if (!doc.ok() || !doc->is_object()) return fail("failed to decode JSON");
  // The status is not looked at, so this is how a 401 with a JSON body gets its explanation
  // through. An "error" that is not a string is ignored and the results are read as usual.
  if (auto e = doc->find("error"); e != doc->end() && e->is_string()) return fail(e->get<std::string>());
  std::vector<SearchResult> results;
  if (auto list = doc->find("organic_results"); list != doc->end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      // Gives "" for a missing or non-string member. Thus {"title": 5} loses its title and is
      // dropped later, while {"title": "B", "link": 7} is printed as a bare "B".
      auto member = [&entry](const char* name) {
        auto m = entry.find(name);
        return m != entry.end() && m->is_string() ? m->get<std::string>() : std::string();
      };
      results.push_back({member("title"), member("link"), member("snippet")});
    }
  }
  return format_results(results, wanted);
}

// Stricter than the SerpAPI search: a status other than 200, or one member of the wrong type,
// turns the whole answer into an error text.
std::string run_serper_search(const Context& ctx, const std::string& key, std::string_view query, int wanted,
                              const std::string& endpoint) {
  auto [search_ctx, cancel] = with_timeout(ctx, kSearchLimit);
  CancelGuard guard(cancel);
  // The ordered type keeps insertion order, so the body is always "num" first and then "q".
  nlohmann::ordered_json body;
  body["num"] = wanted;
  body["q"] = std::string(query);
  http::Request req;
  req.method = "POST";
  req.url = endpoint + "/search";
  req.body = ruvak::json::dump_plain(body);
  req.headers.set("X-API-KEY", key);
  req.headers.set("Content-Type", "application/json");
  auto res = web_http_client().send(search_ctx, req);
  if (!res.ok()) return scrub("error calling Serper: " + res.error().message(), key);
  // Checked before parsing; only the number is reported, not what the body says.
  if (res->status != 200) return fmt::format("error calling Serper: HTTP {}", res->status);
  auto doc = ruvak::json::parse(res->body);
  if (!doc.ok()) return "error parsing results: " + doc.error().message();
  if (!doc->is_object())
    return "error parsing results: " + ruvak::json::unmarshal_error(*doc, "serperResponse").message();
  std::vector<SearchResult> results;
  // A missing or null list is no error; it leaves the results empty and gives "(no results)".
  if (const nlohmann::json* organic = ruvak::json::find_field(*doc, "organic");
      organic != nullptr && !organic->is_null()) {
    if (!organic->is_array())
      return "error parsing results: " + ruvak::json::field_type_error("organic", *organic, "[]serperResult").message();
    for (const auto& entry : *organic) {
      SearchResult r;
      // A null entry stays a blank result, which format_results skips for want of a title.
      if (!entry.is_null()) {
        if (!entry.is_object())
          return "error parsing results: " + ruvak::json::unmarshal_error(entry, "serperResult").message();
        for (auto [name, field] : {std::pair{"title", &r.title}, {"link", &r.link}, {"snippet", &r.snippet}}) {
          // Writes straight into r through the pointer. A missing member leaves its string empty;
          // one of the wrong type ends the search.
          auto st = ruvak::json::read_field(entry, name, *field);
          if (!st.ok()) return "error parsing results: " + st.error().message();
        }
      }
      results.push_back(std::move(r));
    }
  }
  return format_results(results, wanted);
}

// The endpoint is copied into the callback because `endpoints` may be the temporary of the default
// argument, gone once this call returns.
std::vector<std::shared_ptr<runtime::Tool>> make_ddg_tools(const SearchEndpoints& endpoints) {
  return {
      search_tool(kDDGDescription, [endpoint = endpoints.ddg](const Context& ctx, const std::string& q, int wanted) {
        return run_ddg_search(ctx, q, wanted, endpoint);
      })};
}

std::vector<std::shared_ptr<runtime::Tool>> make_serpapi_tools(const std::string& key,
                                                               const SearchEndpoints& endpoints) {
  if (str::trim_space(key).empty()) return {};
  // Registered before the tool exists, and so before any search can use the key.
  secrets::add(key);
  return {search_tool(kSerpAPIDescription,
                      [key, endpoint = endpoints.serpapi](const Context& ctx, const std::string& q, int wanted) {
                        return run_serpapi_search(ctx, key, q, wanted, endpoint);
                      })};
}

std::vector<std::shared_ptr<runtime::Tool>> make_serper_tools(const std::string& key,
                                                              const SearchEndpoints& endpoints) {
  if (str::trim_space(key).empty()) return {};
  secrets::add(key);
  return {search_tool(kSerperDescription,
                      [key, endpoint = endpoints.serper](const Context& ctx, const std::string& q, int wanted) {
                        return run_serper_search(ctx, key, q, wanted, endpoint);
                      })};
}

}  // namespace ruvak::tools
