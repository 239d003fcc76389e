// The command line of ruvak: global flags, usage, and dispatch of the first
// remaining argument to a command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace ruvak::flags {
class FlagSet;
}

namespace ruvak::entry {

// The parsed global flags.
struct Options {
  std::string soft_skills_dir;  // -softskills
  std::string app_name;         // -name
  std::string config_path;      // -config (else RUVAK_CONFIG_PATH, trimmed)
  std::string curator_raw;      // -curator-enabled, unparsed
  bool debug = false;           // -debug / -d
};

struct BuildStamps {
  std::string version;  // "v..."
  std::string commit;
  std::string built;  // RFC 3339
};

// Where output goes; tests capture it.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
Streams process_streams();

struct ParseResult {
  Options options;
  std::vector<std::string> rest;
};

// Parses the global flags. On an error, its line and the usage were written
// to `streams.err`; the caller ends with status 2.
Result<ParseResult> parse_flags(const std::vector<std::string>& args, const Streams& streams);
void print_usage(const flags::FlagSet& fs, const Streams& streams);

// "", true or false; anything else is "invalid boolean %q (expected true/false)".
Result<std::optional<bool>> parse_optional_bool(std::string_view text);

// The commands the dispatch can start. An unset handler is a command this
// build does not have.
struct Commands {
  // The line front end with the prompt words (run_cli).
  std::function<Status(const Context&, const std::vector<std::string>& words, const Options&)> cli;
  std::function<Status(const Context&, const Options&)> tui;
  std::function<Status(const Context&, const std::vector<std::string>& rest, const Options&)> curate;
  std::function<Status(const Context&, const std::vector<std::string>& rest, const Options&)> embed_test;
  std::function<Status(const Context&, const std::vector<std::string>& rest, const Options&)> reindex_docs;
  std::function<Status(const Context&, const std::vector<std::string>& rest, const Options&)> reindex_sessions;
  std::function<Status(const Context&, const std::vector<std::string>& rest, const Options&)> reindex_precedents;
  std::function<Status(const Context&, const std::vector<std::string>& rest)> permissions;
  std::function<Status(const Context&, const std::vector<std::string>& rest)> import_agent;
};

Status run(const Context& ctx, const std::vector<std::string>& rest, const Options& opts, const Commands& cmds,
           const BuildStamps& stamps, const Streams& streams);

// The whole process: flags, the RUVAK_CONFIG_PATH fallback, dispatch, and the
// exit status (0, 1 after "fatal: ...", 2 for a flag error).
int main_with(const std::vector<std::string>& args, const Commands& cmds, const BuildStamps& stamps,
              const Streams& streams, const env::Getenv& getenv);

}  // namespace ruvak::entry
