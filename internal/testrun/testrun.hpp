// The run_tests tool: runs a project's test suite with its own toolchain
// (detected from marker files or named by the model) through the shell
// runner, and answers with a short verdict, the failing test names and the
// tail of the output.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::testrun {

// The one tool run_tests.
std::vector<std::shared_ptr<runtime::Tool>> tools();

// Runs the suite in `project_dir` (the process's working directory when
// empty). A refused scope or framework, or a failed detection, is an error
// whose message is the answer; a failing run is a summary.
Result<std::string> run(const Context& ctx, const std::string& project_dir, std::string_view framework,
                        std::string_view scope, int64_t timeout_seconds);

// The name of the first toolchain, in table order, with a marker file in
// `project_dir` ("." when empty); empty when none.
std::string detect(const std::string& project_dir);

// The toolchain's command line for the directory and trimmed scope; empty
// for an unknown name.
std::string command_line(std::string_view name, const std::string& project_dir, std::string_view scope);

// "go|cargo|...|npm".
std::string supported_names();

struct Signals {
  std::string summary;
  std::vector<std::string> failing;  // unique, sorted in byte order
};
Signals extract_signals(std::string_view toolchain, std::string_view output);

struct Outcome {
  std::string out, err;
  int exit_code = 0;
  bool timed_out = false;
  bool blocked = false;
};
std::string summarize(std::string_view toolchain, std::string_view command, const Outcome& o);

// At most the last 4,000 bytes, from a line boundary, behind "…(truncated)\n".
std::string last_bytes(std::string_view text);

}  // namespace ruvak::testrun
