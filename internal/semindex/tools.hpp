// What the tools over the indexes share: the search tool's arguments and
// result list, the reindex tool of the incremental indexes, and the lenient
// reader of an integer argument.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/semindex/corpus.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::semindex {

// A search tool: `query` (string, required) and `k` (integer, optional) in,
// {"results": [row, ...]} out.
// When `reports` gives anything (what went wrong with the index's files),
// the answer carries it as "warnings".
struct SearchToolSpec {
  std::string name;
  std::string description;
  runtime::Fields row;  // the fields of one result row
  std::function<std::vector<std::string>()> reports;
};

// The result rows for a trimmed, non-empty query and `k` (0 when the call
// gives no integer `k`: the index's default).
using SearchRows = std::function<Result<nlohmann::json>(const std::string& query, int k)>;

// The search tool, then the reindex tool. The search tool refuses a blank
// query with "query is required". None when the search tool cannot be built;
// no reindex tool when it cannot.
std::vector<runtime::ToolPtr> search_and_reindex_tools(SearchToolSpec search, SearchRows rows,
                                                       runtime::FunctionToolSpec reindex,
                                                       runtime::ToolHandler run_reindex);

// The rows of index->search, one per hit, shaped by `row`.
template <class Index, class RowFn>
SearchRows hit_rows(std::shared_ptr<Index> index, RowFn row) {
  return [index, row](const std::string& query, int k) -> Result<nlohmann::json> {
    // A search that has started is not stopped with the turn.
    auto hits = index->search(Context::background(), query, k);
    if (!hits.ok()) return hits.error();
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& h : *hits) rows.push_back(row(h));
    return rows;
  };
}

// The result of an incremental index's reindex tool: "indexed", "removed",
// "total_chunks", "skipped_by_rules" when rules kept files out, and
// "warnings" when its files were damaged.
runtime::Fields reindex_count_fields();
// Its handler: index->reindex's counts (a pass of kPassConcurrency requests
// that reads only what `may_read` lets) and the store's size after it, with
// what index->take_reports() gives.
template <class Index>
runtime::ToolHandler reindex_counts(std::shared_ptr<Index> index, MayRead may_read) {
  return [index, may_read](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> {
    auto c = index->reindex(Context::background(), kPassConcurrency, may_read);
    auto reports = index->take_reports();
    if (!c.ok()) return reports.empty() ? c.error() : Error::wrap(reports.front(), c.error());
    nlohmann::json out{{"indexed", c->indexed}, {"removed", c->removed}, {"total_chunks", index->len()}};
    // Said only when a rule kept files out, so that a model does not take
    // their absence from the results for their absence.
    if (c->skipped > 0) out["skipped_by_rules"] = c->skipped;
    if (!reports.empty()) out["warnings"] = std::move(reports);
    return out;
  };
}

// The argument `name` of `args` as an int (a fractional number truncated);
// 0 when it is absent or no number.
int int_arg(const nlohmann::json& args, const char* name);

}  // namespace ruvak::semindex
