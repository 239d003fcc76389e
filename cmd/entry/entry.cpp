/*
 * Turns an argument list into one command call and an exit status. main_with first has parse_flags
 * split the arguments into options and remaining words, then fills in the configuration path, and
 * run picks a handler by the first remaining word. A first word that names no command makes the
 * whole list a prompt for the line front end. Handlers are passed in as functions, and an unset
 * one becomes an ordinary error, never a call. Text goes out through the Streams given by the
 * caller, so the same path works in a process and in a test.
 */
#include "cmd/entry/entry.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/core.h>

#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"

namespace ruvak::entry {

namespace {
// Without the flag (or RUVAK_CONFIG_PATH), agents.json is read from each
// configuration directory and the layers merged.
constexpr const char* kConfigHelp =
    "Path to runtime JSON config file (default: $RUVAK_CONFIG_PATH, else agents.json of .agents/, ~/.ruvak/ and "
    "/etc/ruvak/, merged)";

// The set stores through pointers into `o`, so `o` must outlive the parsing. Parsing and the help
// command both bind here, which keeps the accepted flags and the listed ones the same. -debug and
// -d share one field, so either sets it.
void bind_flags(flags::FlagSet& fs, Options& o) {
  fs.string_flag("softskills", &o.soft_skills_dir, "Directory to load curator-generated soft-skills from");
  fs.string_flag("name", &o.app_name, "Application name");
  fs.string_flag("config", &o.config_path, kConfigHelp);
  fs.string_flag("curator-enabled", &o.curator_raw, "Enable/disable auto-curator hook (true/false)");
  fs.bool_flag("debug", &o.debug, "Log full conversation/event payloads");
  fs.bool_flag("d", &o.debug, "Log full conversation/event payloads (shorthand)");
}

// Ends with the flags heading because print_usage appends the flag list right after it. The three
// escaped bytes are a dash in UTF-8. entry_test.cpp compares the full text, so a change here needs
// the same change there.
constexpr const char* kUsageHead =
    "ruvak \xE2\x80\x94 single-binary harness for the agent toolkit.\n"
    "\n"
    "Usage:\n"
    "  ruvak [flags] [prompt...]      run a one-shot turn (or REPL if stdin is a TTY)\n"
    "  ruvak [flags] run [prompt]     same as above; the explicit form\n"
    "  ruvak [flags] tui              launch the interactive TUI\n"
    "  ruvak [flags] curate ...       run the soft-skill curator one-shot\n"
    "  ruvak [flags] reindex-precedents  rebuild the cross-session precedent index\n"
    "  ruvak [flags] reindex-docs        rebuild the documentation semantic index\n"
    "  ruvak [flags] reindex-sessions    rebuild the past-session search index\n"
    "  ruvak [flags] embed-test [text]   probe the configured embedder (semantic recall)\n"
    "  ruvak import-agent <file|->    import a Claude Code sub-agent (a .md or .json file; - reads stdin)\n"
    "  ruvak version                  print version information\n"
    "  ruvak help                     show this help\n"
    "\n"
    "Flags (must appear before any subcommand or prompt):\n";

// For "curate" this gives "curate: not available in this build", which main_with prints after
// "fatal: ".
Error unavailable(std::string_view command) { return Error(fmt::format("{}: not available in this build", command)); }
}  // namespace

// Standard output is written straight to its descriptor, while standard error goes through the
// secrets module. Error text should therefore use streams.err and not write to the descriptor
// itself.
Streams process_streams() {
  // A failed write has nowhere left to be reported.
  return Streams{[](std::string_view s) { (void)fs::write_all(STDOUT_FILENO, s, "stdout"); },
                 [](std::string_view s) { secrets::write_stderr(s); }};
}

// Usage goes to the error stream even when help was asked for, so standard output stays empty.
void print_usage(const flags::FlagSet& fs, const Streams& streams) {
  streams.err(std::string(kUsageHead) + fs.defaults());
}

Result<ParseResult> parse_flags(const std::vector<std::string>& args, const Streams& streams) {
  ParseResult pr;
  flags::FlagSet fs("ruvak");
  bind_flags(fs, pr.options);
  // These words stay in the remaining arguments, where run treats them as commands. With "-d
  // --help", -d is stored and "--help" becomes the first remaining word.
  fs.stop_before({"-h", "--help", "-v", "--version"});
  fs.set_output(streams.err);
  // The callback holds `streams` by reference; that is sound because the flag set is local and
  // ends before the caller's streams do.
  fs.set_usage([&streams](const flags::FlagSet& f) { print_usage(f, streams); });
  auto rest = fs.parse(args);
  if (!rest.ok()) return rest.error();
  pr.rest = std::move(rest).value();
  return pr;
}

// Blank text gives a successful result holding no value, which keeps "not set" apart from false. "
// True " gives true and "0" gives false, while " yes " is an error that quotes the trimmed "yes".
Result<std::optional<bool>> parse_optional_bool(std::string_view text) {
  std::string_view t = str::trim_space(text);
  if (t.empty()) return std::optional<bool>();
  auto b = flags::parse_bool(t);
  if (!b.ok()) return Error(fmt::format("invalid boolean {} (expected true/false)", str::quote(t)), ErrorKind::Invalid);
  return std::optional<bool>(*b);
}

// Matching uses the lower-cased first word, so a prompt that begins with a command name starts
// that command. The explicit form avoids this: "run help" sends "help" to the front end as a
// prompt.
Status run(const Context& ctx, const std::vector<std::string>& rest, const Options& opts, const Commands& cmds,
           const BuildStamps& stamps, const Streams& streams) {
  auto cli = [&](const std::vector<std::string>& words) -> Status {
    if (!cmds.cli) return unavailable("run");
    return cmds.cli(ctx, words, opts);
  };
  if (rest.empty()) return cli({});
  std::string word = str::ascii_lower(rest[0]);
  std::vector<std::string> tail(rest.begin() + 1, rest.end());
  if (word == "help" || word == "-h" || word == "--help") {
    // The set used for parsing ended with parse_flags, so a new one is bound to unused options
    // just to list the flags.
    Options fresh;
    flags::FlagSet fs("ruvak");
    bind_flags(fs, fresh);
    print_usage(fs, streams);
    return {};
  }
  if (word == "version" || word == "-v" || word == "--version") {
    streams.out(fmt::format("ruvak {} (commit {}, built {})\n", stamps.version, stamps.commit, stamps.built));
    return {};
  }
  if (word == "run") return cli(tail);
  // The tui handler takes no words, so anything after "tui" is dropped.
  if (word == "tui") return cmds.tui ? cmds.tui(ctx, opts) : unavailable("tui");
  using RestCmd = std::function<Status(const Context&, const std::vector<std::string>&, const Options&)>;
  // Serves the commands whose handlers take context, words and options. permissions and
  // import-agent take no options, so they test their handlers themselves.
  auto with_rest = [&](const RestCmd& fn, std::string_view name) -> Status {
    return fn ? fn(ctx, tail, opts) : unavailable(name);
  };
  if (word == "curate") return with_rest(cmds.curate, "curate");
  if (word == "embed-test") return with_rest(cmds.embed_test, "embed-test");
  if (word == "reindex-docs") return with_rest(cmds.reindex_docs, "reindex-docs");
  if (word == "reindex-sessions") return with_rest(cmds.reindex_sessions, "reindex-sessions");
  if (word == "reindex-precedents") return with_rest(cmds.reindex_precedents, "reindex-precedents");
  if (word == "permissions") return cmds.permissions ? cmds.permissions(ctx, tail) : unavailable("permissions");
  if (word == "import-agent") return cmds.import_agent ? cmds.import_agent(ctx, tail) : unavailable("import-agent");
  // Passes `rest`, not `tail`: in "Fix the bug" the first word belongs to the prompt, and it keeps
  // its capital letter.
  return cli(rest);
}

int main_with(const std::vector<std::string>& args, const Commands& cmds, const BuildStamps& stamps,
              const Streams& streams, const env::Getenv& getenv) {
  auto parsed = parse_flags(args, streams);
  // The flag parser has already written the error and the usage, so no "fatal: " line is added.
  if (!parsed.ok()) return 2;
  Options opts = parsed->options;
  // The flag wins over the environment. Just the environment value is trimmed; a path typed as "
  // a.json " keeps its blanks.
  if (opts.config_path.empty()) {
    opts.config_path = env::lookup_trimmed("RUVAK_CONFIG_PATH", getenv);
  }
  Status st = run(Context(), parsed->rest, opts, cmds, stamps, streams);
  if (!st.ok()) {
    streams.err("fatal: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace ruvak::entry
