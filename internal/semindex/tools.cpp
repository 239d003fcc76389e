/*
 * Builds the pair of tools, search and reindex, that an index offers, and holds the small helpers
 * for their arguments and result fields. The search handler checks the query, calls the caller's
 * rows function and adds the reports of trouble with the index as warnings; reindexing is left to
 * the handler passed in.
 */
#include "internal/semindex/tools.hpp"

#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace ruvak::semindex {

using nlohmann::json;

std::vector<runtime::ToolPtr> search_and_reindex_tools(SearchToolSpec search, SearchRows rows,
                                                       runtime::FunctionToolSpec reindex,
                                                       runtime::ToolHandler run_reindex) {
  std::vector<runtime::ToolPtr> out;
  namespace arg = runtime::arg;
  auto search_tool = runtime::make_function_tool(
      {.name = std::move(search.name),
       .description = std::move(search.description),
       .args = {arg::string("query", ""), arg::integer("k", "").opt()},
       .result = runtime::Fields{arg::record_list("results", "", std::move(search.row)),
                                 arg::string_list("warnings", "").opt()}},
      [rows = std::move(rows), reports = std::move(search.reports)](runtime::ToolContext&,
                                                                    const json& args) -> Result<json> {
        const std::string q(str::trim_space(runtime::arg_string(args, "query")));
        if (q.empty()) return Error("query is required");
        const int k = args.contains("k") && args["k"].is_number_integer() ? args["k"].get<int>() : 0;
        auto results = rows(q, k);
        std::vector<std::string> warnings;
        // Asked after the search, because the search may be what loads the files and finds them
        // damaged. A failed search carries the first report in its error.
        if (reports) warnings = reports();
        if (!results.ok()) return warnings.empty() ? results.error() : Error::wrap(warnings.front(), results.error());
        json answer{{"results", std::move(*results)}};
        if (!warnings.empty()) answer["warnings"] = std::move(warnings);
        return answer;
      });
  // Without a search tool the list is empty and reindex is not offered; if just reindex fails,
  // search stands alone.
  if (!search_tool.ok()) return out;
  out.push_back(*search_tool);
  auto reindex_tool = runtime::make_function_tool(std::move(reindex), std::move(run_reindex));
  if (reindex_tool.ok()) out.push_back(*reindex_tool);
  return out;
}

runtime::Fields reindex_count_fields() {
  namespace arg = runtime::arg;
  return {arg::integer("indexed", ""), arg::integer("removed", ""), arg::integer("total_chunks", ""),
          arg::integer("skipped_by_rules", "").opt(), arg::string_list("warnings", "").opt()};
}

// Fractions are cut towards zero (2.9 gives 2); a string such as "3" gives 0, the same as a
// missing argument.
int int_arg(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name)) return 0;
  const auto& v = args[name];
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number()) return static_cast<int>(v.get<double>());
  return 0;
}

}  // namespace ruvak::semindex
