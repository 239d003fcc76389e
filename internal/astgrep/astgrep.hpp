// Structural search and rewrite through the ast-grep program: the tools
// ast_grep_search and ast_grep_rewrite. ast-grep is started once per call
// with --json; a rewrite applies the reported replacements itself and writes
// each changed file through the file tools' snapshot path, so `revert` undoes it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::runtime {
class Tool;
class ToolContext;
}  // namespace ruvak::runtime

namespace ruvak::astgrep {

// Empty when ast-grep may run; otherwise the text a tool returns instead.
using DepGate = std::function<std::string(runtime::ToolContext& tc)>;

// Installs the process-wide gate (an empty function removes it). Without a
// gate the tools check PATH themselves and name an install command.
void set_dep_gate(DepGate gate);

// ast-grep reads its project configuration (sgconfig.yml) from the
// directory it starts in or the nearest one above; the configuration's
// custom languages name native libraries ast-grep loads. The path of the file
// a run in `dir` would read, "" when there is none.
std::string project_config(const std::string& dir);
// The configuration as one item of the trust question (its whole text: a
// changed file is a new item).
std::string config_item(const std::string& file);
// Whether ast-grep may read the configuration file `file`. Until the gate
// says yes (and always without one) the tools start ast-grep with an empty
// configuration of their own instead.
using ConfigGate = std::function<bool(const std::string& file)>;
void set_config_gate(ConfigGate gate);

// The argument list of one run: `args` with the empty configuration put
// after the subcommand when `config` is "" or not admitted.
std::vector<std::string> run_arguments(std::vector<std::string> args, const std::string& config, bool admitted);

// ast_grep_search, ast_grep_rewrite.
std::vector<std::shared_ptr<runtime::Tool>> tools();

// One match as ast-grep prints it.
struct Match {
  std::string text;
  std::string file;
  std::optional<std::string> replacement;
  int64_t start_byte = 0;
  int64_t end_byte = 0;
  int64_t line = 0;    // zero-based
  int64_t column = 0;  // zero-based
};

// ast-grep's --json output: one array, or JSON lines (blank lines passed
// over). Empty output is no match; any JSON error fails the whole parse.
Result<std::vector<Match>> parse_matches(std::string_view output);

// The search answer for `matches` shown relative to `dir`, at most `max`
// (100 when `max` <= 0) listed.
std::string format_matches(const std::vector<Match>& matches, const std::string& dir, int64_t max);

// Applies the replacements of `matches` to their files (paths relative to
// `dir`) and writes changed files when `apply` is set; the answer counts what
// was (or would be) changed and lists what was skipped.
std::string apply_rewrites(const std::vector<Match>& matches, const std::string& dir, bool apply);

// The trimmed text without trailing line feeds; of several lines the first,
// followed by " …".
std::string first_line(std::string_view text);

}  // namespace ruvak::astgrep
