// The steps of an output filter's pipeline: each takes the current lines,
// the metadata earlier steps left and its own parameters, and gives new
// lines and metadata or an error that ends the pipeline.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ruvak::filters {

struct ActionResult {
  std::vector<std::string> lines;  // without their line breaks
  // "groups" (group_by: key to count) and "stats" (aggregate: counter to
  // count); read by format_template.
  nlohmann::json metadata = nlohmann::json::object();
};

using ActionFunc = std::function<Result<ActionResult>(const ActionResult& in, const nlohmann::json& params)>;

// The action of that name, or nullptr.
const ActionFunc* get_action(std::string_view name);

// Removes colour and cursor sequences (ESC "[" digits and semicolons, one letter).
std::string strip_ansi(std::string_view text);
// Removes one leading "src/", "lib/", "internal/", "pkg/" or "vendor/".
std::string compact_path(std::string_view text);

}  // namespace ruvak::filters
