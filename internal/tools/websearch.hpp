// WebSearch with three interchangeable back-ends: the DuckDuckGo HTML page
// (no key), SerpAPI and Serper (Google results, each needs a key). Every
// back-end answers the same Markdown lines, one per result:
// "[title](link) — snippet", the bare title without a link, the snippet
// part only when there is one. Every outcome, failures included, is text.
//
// The SerpAPI key travels in the request's query string, as the service
// requires; no text the tool returns ever holds the request URL or the key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::tools {

inline constexpr std::string_view kWebSearchName = "WebSearch";

// Where the back-ends send their requests (scheme, host and port; the
// paths are fixed). Tests point them at loopback servers.
struct SearchEndpoints {
  std::string ddg = "https://html.duckduckgo.com";
  std::string serpapi = "https://serpapi.com";
  std::string serper = "https://google.serper.dev";
};

struct DDGIn {
  std::string query;
  int max_results = 0;  // optional
};
struct DDGOut {
  std::string results;
};

struct SearchResult {
  std::string title;
  std::string link;
  std::string snippet;
};

// max_results between 1 and 10 as it is; 0 or less gives 5, more gives 10.
int wanted_results(int max_results);

// The result lines: results without a title are skipped and not counted;
// at most `wanted` lines; "(no results)" when none.
std::string format_results(const std::vector<SearchResult>& results, int wanted);

std::string run_ddg_search(const Context& ctx, std::string_view query, int wanted, const std::string& endpoint);
std::string run_serpapi_search(const Context& ctx, const std::string& key, std::string_view query, int wanted,
                               const std::string& endpoint);
std::string run_serper_search(const Context& ctx, const std::string& key, std::string_view query, int wanted,
                              const std::string& endpoint);

// The WebSearch tool of each back-end. The keyed ones give no tool for a
// key that is empty or only blanks.
std::vector<std::shared_ptr<runtime::Tool>> make_ddg_tools(const SearchEndpoints& endpoints = {});
std::vector<std::shared_ptr<runtime::Tool>> make_serpapi_tools(const std::string& key,
                                                               const SearchEndpoints& endpoints = {});
std::vector<std::shared_ptr<runtime::Tool>> make_serper_tools(const std::string& key,
                                                              const SearchEndpoints& endpoints = {});

}  // namespace ruvak::tools
