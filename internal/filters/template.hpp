// Text templates of the output filters: text with actions in double braces
// ("{{.Key}}: {{.Count}}"), the control words if, else, range, with, end,
// break and continue, variables ($x := ...), pipelines with "|", and the
// functions and, or, not, len, index, print, println, printf, eq, ne, lt,
// le, gt and ge. Data are JSON values; a member that a map lacks has no
// value and prints as "<no value>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace ruvak::filters {

namespace tmpl {
struct Node;
}

class Template {
 public:
  // Parses `text`; `name` appears in error messages ("template: name:1: ...").
  static Result<Template> parse(std::string_view name, std::string_view text);

  // Runs the template over `data`.
  Result<std::string> execute(const nlohmann::json& data) const;

 private:
  std::string name_;
  std::shared_ptr<const tmpl::Node> root_;
};

}  // namespace ruvak::filters
