// Permission rules, files, modes and decisions.
//
// A permission file ("permissions.json") holds allow, ask and deny rules and a
// mode. Rules are compiled once when a file is loaded; compiled configurations
// are immutable and shared between tasks without locks. `check_args` decides a
// tool call from a compiled configuration.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace re2 {
class RE2;
}

namespace ruvak::permissions {

// The permission mode of a configuration.
enum class Mode : int {
  Default = 0,            // rules decide, everything else is asked
  AcceptEdits = 1,        // edits inside the working directories and common file commands pass
  Plan = 2,               // reading tools pass, edits and non-read-only commands are refused
  Auto = 3,               // decides like the default mode
  DontAsk = 4,            // what nothing allows is refused instead of asked
  BypassPermissions = 5,  // everything not denied by a rule passes
};

// The mode's name ("" for a value outside the six).
std::string mode_name(Mode m);
// The mode named `name`, compared without regard to case; anything else
// (including "") is the default mode.
Mode parse_mode(std::string_view name);

enum class Decision : int { Allow = 0, Deny = 1, Ask = 2 };
const char* decision_name(Decision d);  // "allow", "deny", "ask"

// The parsed form of a rule text.
struct Spec {
  std::string tool;                      // the tool word ("" for regex specs and the empty rule)
  std::string arg;                       // the argument text
  bool bare = false;                     // no argument: covers every call of its tool
  bool is_regex = false;                 // the text was "/expression/"
  std::shared_ptr<const re2::RE2> re;    // regex specs: "(?i)" + arg
  std::shared_ptr<const re2::RE2> glob;  // "Bash(...)" specs: the anchored command pattern
};

struct Rule {
  std::string rule;                // rule text: Tool, Tool(arg), mcp__..., /regex/
  std::string regex;               // matched against the call text; wins over `rule`
  std::string reason;              // given as the decision's reason
  std::string cwd;                 // applies only in this directory or below
  std::vector<std::string> tools;  // regex rules only: tools the rule applies to
  // Where the rule was read from (a file's path; not in JSON, never part of
  // its identity): a question that gives the rule's reason names it.
  std::string origin;

  // Compiled state (not in JSON).
  bool compiled = false;
  Spec spec;                                    // when `regex` is empty
  std::shared_ptr<const re2::RE2> compiled_re;  // when `regex` is set

  // Builders for code and tests.
  static Rule from_text(std::string text) {
    Rule r;
    r.rule = std::move(text);
    return r;
  }
};

struct PermSet {
  Mode default_mode = Mode::Default;
  std::vector<Rule> allow;
  std::vector<Rule> ask;
  std::vector<Rule> deny;
  // A list that was absent from its source is written as null; a present
  // empty list as []. Compiling marks all three present.
  bool has_allow = false;
  bool has_ask = false;
  bool has_deny = false;
  std::vector<std::string> additional_directories;
};

struct Config {
  PermSet permissions;
  bool has_rules() const;
};

// ---- Files and parsing ----

// Reads, parses and compiles a permission file. A missing file gives an empty
// configuration; other read errors are returned as they are; a parse error is
// "parse <path>: <cause>".
Result<Config> load(const std::string& path);
// Parses permission bytes without compiling: the legacy layout (converted),
// the wrapped layout {"permissions": {...}} or the bare permission set.
Result<Config> parse_config(std::string_view bytes);
// parse_config followed by compile_rules. `source` names the bytes in log lines about
// dropped rules ("" logs them as "<input>").
Result<Config> parse_bytes(std::string_view bytes, std::string_view source = "");

// Compiles every rule of allow, ask and deny in place. A rule that does not
// compile is dropped and logged with `source` and its text; the others keep
// their order.
void compile_rules(Config& cfg, std::string_view source);
Status compile_rule(Rule& r);
Status compile_spec(Spec& s);
Spec parse_spec(std::string_view text);

// A new configuration: the base's mode and lists, then each present overlay's
// lists appended in order; the first non-default mode (base first) wins.
Config merge(const Config& base, const std::vector<const Config*>& overlays);

// A configuration from a layer that may not switch the mode to
// bypassPermissions (a project-local file, a skill's file): such a mode is
// reset to the default and logged with `source`. True when it was reset.
bool drop_bypass_mode(Config& cfg, std::string_view source);

// ---- JSON forms ----

// A rule from its JSON value: a string is the rule text, null is the empty
// rule, an object gives the fields; anything else is an error.
Result<Rule> rule_from_json(const nlohmann::json& v);
// A rule's own JSON (compact, <, > and & escaped): the bare string when only
// the rule text is set, else an object of the non-empty fields.
std::string rule_to_json(const Rule& r);
// The whole file: {"permissions": {...}} indented by two spaces, with one
// trailing newline. `escape_html` escapes <, > and & in the strings outside
// the rules (the rules always escape them).
std::string marshal_config(const Config& cfg, bool escape_html);

// ---- Tool classes ----

// The classes of a called tool: Read, Edit, Write, Bash, mcp or Agent.
std::vector<std::string> tool_classes(std::string_view tool);
// True when the rule's tool word names the tool, one of its classes, or is empty.
bool spec_applies(std::string_view word, std::string_view tool);

// ---- Decisions ----

// True when a deny rule (or, outside bypassPermissions, an ask rule) keeps
// the file at `path` from being read: what a tool that reads files on its
// own (an index, the documentation tools) must leave out, as it cannot ask.
bool read_refused(const Config& cfg, const std::string& path, const std::string& cwd);
// True when a deny rule keeps the file at `path` from being read, judged as
// a Read of it: the path as written and the file it reaches (every symbolic
// link followed) both count. Ask rules and the mode do not count: what a
// reader puts into a model's context on its own (project memory, agent
// instructions, skill files, "@" references) leaves out what this refuses.
bool read_denied(const Config& cfg, const std::string& path, const std::string& cwd);

// What the checks of one call share: whether the tree below a directory
// the call reaches holds a path a rule matches. Looking through a large tree
// is the costly part of a check; the answer holds while the disk does not
// change, so one of these lives no longer than the checks of one call.
struct TreeWalks {
  std::map<std::string, bool> held;  // rule argument, anchors and directory, joined by NUL
};

// Decides a tool call: allow, deny or ask with a reason text. Checks of one
// call (the call as written and the line that will run) may share `walks`.
std::pair<Decision, std::string> check_args(const Config& cfg, std::string_view tool, const nlohmann::json& args,
                                            const std::string& cwd, TreeWalks* walks = nullptr);

// A tool as the rules know it: the name the model calls it by and, for a
// tool an MCP server offers, the server under every name the agent mounted
// it as, each giving the name "mcp__<server>__<tool>".
struct ToolIdentity {
  std::string name;                  // as the model calls it
  std::vector<std::string> servers;  // the MCP servers offering it; empty for the program's own tools
  std::string server_tool;           // the server's own name of the tool ("": `name`)
};

// "mcp__<server>__<tool>".
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// Decides a call of a tool known under several names. A deny or ask rule
// under any of its names applies; an allow rule under any name allows, but
// for a server's tool an "mcp__" rule allows only under a name that comes
// from that server, and a name the server chose that looks like another
// server's ("mcp__...") allows nothing. What the plan and acceptEdits modes
// and read-only shell commands allow without a rule, and the free pass of
// the routing tools, hold only for the program's own tools, never for a
// server's tool that took one of their names. With no servers this is
// check_args of the name.
std::pair<Decision, std::string> check_args(const Config& cfg, const ToolIdentity& tool, const nlohmann::json& args,
                                            const std::string& cwd, TreeWalks* walks = nullptr);
// The same with the arguments as JSON text (text that does not decode counts
// as no arguments).
std::pair<Decision, std::string> check(const Config& cfg, std::string_view tool, std::string_view args_json,
                                       const std::string& cwd);

// The reason given with an ask decision that no rule gave a reason for.
inline constexpr std::string_view kReadsEnvironment =
    "reads a process's environment, which holds the program's keys — confirm before running";
inline constexpr std::string_view kNotOnAllowList = "command is not on the allow list — confirm before running";
// The reason of an ask decision that a rule with a reason of its own made:
// those words are whoever wrote the rule's file, never the program's, so
// the question names the file and shows them escaped on one line, quoted.
std::string rule_reason_shown(const Rule& r);
// The reason as the user's question shows it: the fixed reason of an
// undecided call names the tool when the call is no shell command.
std::string question_reason(std::string_view tool, std::string_view reason);

// The arguments as JSON with sorted keys and no HTML escaping; "" for none.
std::string flatten_args(const nlohmann::json& args);
// "Bash" for bash_background and monitor, else the tool's own name.
std::string judged_name(std::string_view tool);

// ---- Legacy and foreign formats ----

// The legacy layout: a JSON object with "always_deny", "always_allow" or "ask_user".
bool is_legacy_format(std::string_view bytes);

struct LegacyRule {
  std::string pattern, reason, cwd;
  std::vector<std::string> tools;
};
struct LegacyRules {
  std::vector<LegacyRule> always_deny, always_allow, ask_user;
  bool has_deny = false, has_allow = false, has_ask = false;
};
Result<LegacyRules> parse_legacy(std::string_view bytes);
// Legacy lists as regular-expression rules (not compiled).
Config convert_legacy(const LegacyRules* legacy);

struct Imported {
  Config config;
  std::vector<std::string> warnings;
};
// Reads permission bytes for a conversion, which must never widen access:
// a deny rule that does not compile fails the whole read with an error naming
// it, and an allow entry that is empty (null, "", a legacy entry without a
// pattern, "()", "//") and so would allow every call is dropped with a
// warning naming it. Ask and allow rules that do not compile are dropped as
// parse_bytes drops them.
Result<Imported> parse_for_conversion(std::string_view bytes, std::string_view source = "");

// Reads a foreign settings file (or its permissions block) as permission
// rules, read as parse_for_conversion reads them.
Result<Imported> import_claude_settings(std::string_view bytes, std::string_view source = "");

// The identity of a rule for de-duplication (reason never counts).
std::string rule_key(const Rule& r);

}  // namespace ruvak::permissions
