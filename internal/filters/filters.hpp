// Shell-output filters: JSON files that name a command (and optionally its
// sub-command), may add arguments to its command line before it runs, and
// reshape its output through a pipeline of actions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::filters {

// Which command lines a filter serves.
struct Match {
  std::string command;                     // the last path element of the first word, exactly
  std::string subcommand;                  // the second word, exactly; empty for any
  std::vector<std::string> exclude_flags;  // no flag word may begin with one of these
  std::vector<std::string> require_flags;  // each must begin some flag word
};

// Arguments added before the command runs.
struct Inject {
  std::vector<std::string> args;                // inserted before "--", else after the first word
  std::map<std::string, std::string> defaults;  // flag and value appended when no word begins with the flag
  std::vector<std::string> skip_if_present;     // any word beginning with one of these: nothing is added
};

struct FilterTest {
  std::string name, input, expected;
};

// One pipeline step: "action" names it, every other key is a parameter.
struct Action {
  std::string action_name;
  nlohmann::json params = nlohmann::json::object();
};

struct Filter {
  std::string name;
  int64_t version = 0;
  std::string description;
  filters::Match match;
  std::optional<filters::Inject> inject;
  std::vector<std::string> streams;  // "stdout" or "stderr"; the combined output is filtered either way
  std::vector<Action> pipeline;
  // "passthrough" or empty: the unfiltered output on failure; "empty": an
  // empty text; anything else: the unfiltered output and the error.
  std::string on_error;
  std::vector<FilterTest> tests;  // example cases kept with the filter; not run
};

// One filter from a file's contents, validated.
Result<Filter> parse_filter(std::string_view bytes);
Status validate_filter(const Filter& f);

// The valid filters of `dir` (its *.json files in name order; invalid ones
// are skipped). A missing directory gives none.
Result<std::vector<Filter>> load_dir(const std::string& dir);

// The "filters" directory of the highest-precedence configuration directory
// that has one, else "filters" under the program home.
std::string default_rules_dir(const paths::Env& env);

// A command line split at white space: the command (last path element of
// the first word), the second word, and the words after it.
struct CommandWords {
  std::string command;
  std::string subcommand;
  std::vector<std::string> words;
};
CommandWords split_command_line(std::string_view line);

class Registry {
 public:
  explicit Registry(std::vector<Filter> filters);

  // The filter serving the command line: a sub-command filter before a plain
  // one, the first loaded among filters of one key.
  const Filter* match(std::string_view command, std::string_view subcommand,
                      const std::vector<std::string>& words) const;

  // `words` (everything after the command, sub-command first) with the
  // filter's arguments added, or none when it has nothing to add or a skip
  // entry is present.
  static std::optional<std::vector<std::string>> should_inject(const Filter& f, const std::vector<std::string>& words);

 private:
  std::map<std::string, std::vector<size_t>, std::less<>> by_key_;
  std::vector<Filter> filters_;
};

// The output through the pipeline, lines normalised, ending in one "\n".
Result<std::string> apply_pipeline(const Filter& f, std::string_view output);

struct Applied {
  std::string text;
  bool matched = false;
  std::optional<Error> error;  // the pipeline's error when on_error asks to report it
};
// Filters the output of `line` when a filter serves it.
Applied apply_for_command(const Registry* registry, std::string_view line, std::string_view output);

// Sets the shell runner's filters: off when not enabled; otherwise the
// filters of `dir` (trimmed; default_rules_dir when empty).
// "bash output filter: load rules from %q: ..." when the directory cannot be
// read; filtering then stays off.
Status configure_bash_output_filter(bool enabled, std::string_view dir, const paths::Env& env);

}  // namespace ruvak::filters
