// Rule texts, their compiled form, and the tool classes that rules name.
#include <re2/re2.h>

#include <unordered_set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {

// Turns the text of a permission rule into a form that can be matched, and tells which rule words
// cover a given tool. parse_spec splits a text and reports no error; compile_rule runs it, has
// compile_spec build the patterns, and stores the outcome in the rule. Whole configurations enter
// in two ways: compile_rules takes one already parsed, while parse_for_conversion starts from file
// bytes and is stricter about deny rules and empty allow rules. tool_classes and spec_applies
// compare a spec's tool word with the tool being called.
Spec parse_spec(std::string_view text) {
  Spec s;
  std::string_view t = str::trim_space(text);
  // The size test keeps a single "/" from counting as both delimiters; "//" gives an empty
  // expression.
  if (t.size() >= 2 && t.front() == '/' && t.back() == '/') {
    s.is_regex = true;
    s.arg = std::string(t.substr(1, t.size() - 2));
    return s;
  }
  // Tested before the parentheses, so a server rule keeps its whole text: "mcp__srv__x" becomes
  // tool "mcp" with arg "mcp__srv__x".
  if (t.substr(0, 5) == "mcp__") {
    s.tool = "mcp";
    s.arg = std::string(t);
    return s;
  }
  size_t open = t.find('(');
  // The first "(" and the final ")" bound the argument, so inner parentheses stay in it:
  // "Bash(echo (a))" gives arg "echo (a)". Without a ")" at the very end the whole text becomes a
  // bare tool word.
  if (open != std::string_view::npos && !t.empty() && t.back() == ')') {
    s.tool = std::string(str::trim_space(t.substr(0, open)));
    std::string_view arg = t.substr(open + 1, t.size() - open - 2);
    if (arg.empty() || arg == "*") {
      s.bare = true;
    } else {
      s.arg = std::string(arg);
    }
    return s;
  }
  s.tool = std::string(t);
  s.bare = true;
  return s;
}

Status compile_spec(Spec& s) {
  if (s.is_regex) {
    RUVAK_ASSIGN(s.re, compile_regex("(?i)" + s.arg));
    return {};
  }
  if (s.tool == "Bash" && !s.bare && !s.arg.empty()) {
    RUVAK_ASSIGN(s.glob, compile_bash_glob(s.arg));
  }
  return {};
}

// An expression takes precedence over the rule text, which is then not parsed. The spec is built
// aside and moved in last, so a failed compile leaves r.spec and r.compiled as they were.
Status compile_rule(Rule& r) {
  if (!r.regex.empty()) {
    RUVAK_ASSIGN(r.compiled_re, compile_regex("(?i)" + r.regex));
    r.compiled = true;
    return {};
  }
  Spec s = parse_spec(r.rule);
  RUVAK_TRY(compile_spec(s));
  r.spec = std::move(s);
  r.compiled = true;
  return {};
}

namespace {

void compile_list(std::vector<Rule>& list, std::string_view source, const char* which) {
  std::vector<Rule> out;
  out.reserve(list.size());
  for (auto& r : list) {
    auto st = compile_rule(r);
    if (!st.ok()) {
      log::printf("permissions: {}: dropped {} rule {}: {}", source.empty() ? "<input>" : source, which,
                  str::quote(r.regex.empty() ? r.rule : r.regex), st.error().message());
      continue;
    }
    if (r.origin.empty()) r.origin = std::string(source);
    out.push_back(std::move(r));
  }
  list = std::move(out);
}

// The text a message names a rule by: its expression, else its rule text.
const std::string& rule_text(const Rule& r) { return r.regex.empty() ? r.rule : r.regex; }

// True when the rule has nothing to match on, so that it would match every
// call: no rule text or expression, a blank tool word ("", "()", "(*)"), an
// empty "//" expression, or an expression of blanks only (the call text
// always holds a blank).
bool empty_rule(const Rule& r) {
  if (!r.regex.empty()) return str::trim_space(r.regex).empty();
  Spec s = parse_spec(r.rule);
  if (s.is_regex) return str::trim_space(s.arg).empty();
  // "(x)" counts as empty although it has an argument, while "Bash()" does not: its tool word
  // limits it.
  return s.tool.empty();
}

const std::unordered_set<std::string_view>& read_class_tools() {
  static const auto* v = new std::unordered_set<std::string_view>{"Read",
                                                                  "Glob",
                                                                  "Grep",
                                                                  "mime",
                                                                  "lsp_hover",
                                                                  "lsp_definition",
                                                                  "lsp_references",
                                                                  "lsp_diagnostics",
                                                                  "lsp_read_symbol",
                                                                  "lsp_document_symbols",
                                                                  "lsp_workspace_symbol",
                                                                  "ast_grep_search"};
  return *v;
}
const std::unordered_set<std::string_view>& edit_class_tools() {
  static const auto* v =
      new std::unordered_set<std::string_view>{"Edit", "MultiEdit", "revert", "lsp_rename", "ast_grep_rewrite"};
  return *v;
}

}  // namespace

void compile_rules(Config& cfg, std::string_view source) {
  compile_list(cfg.permissions.allow, source, "allow");
  compile_list(cfg.permissions.ask, source, "ask");
  compile_list(cfg.permissions.deny, source, "deny");
  cfg.permissions.has_allow = cfg.permissions.has_ask = cfg.permissions.has_deny = true;
}

Result<Imported> parse_for_conversion(std::string_view bytes, std::string_view source) {
  Imported out;
  RUVAK_ASSIGN(out.config, parse_config(bytes));
  PermSet& ps = out.config.permissions;
  // A deny rule left out would let through what it was written to stop.
  for (Rule& r : ps.deny) {
    if (auto st = compile_rule(r); !st.ok()) {
      return Error::wrap(fmt::format("cannot convert deny rule {}", str::quote(rule_text(r))), st.error());
    }
  }
  std::vector<Rule> allow;
  allow.reserve(ps.allow.size());
  // The index runs over the list as parsed, before anything is dropped, so a warning gives the
  // entry's place in that list, counted from 1.
  for (size_t i = 0; i < ps.allow.size(); i++) {
    if (empty_rule(ps.allow[i])) {
      out.warnings.push_back(fmt::format("allow entry {} ({}) is empty and would allow every call: dropped", i + 1,
                                         str::visible(rule_to_json(ps.allow[i]))));
      continue;
    }
    allow.push_back(std::move(ps.allow[i]));
  }
  ps.allow = std::move(allow);
  // An empty entry can compile without error and would be kept here, so the filter above has to
  // run first.
  compile_list(ps.allow, source, "allow");
  compile_list(ps.ask, source, "ask");
  ps.has_allow = ps.has_ask = ps.has_deny = true;
  return out;
}

std::vector<std::string> tool_classes(std::string_view tool) {
  if (read_class_tools().count(tool)) return {"Read"};
  if (edit_class_tools().count(tool)) return {"Edit"};
  // Edit rules therefore cover Write as well, but a Write rule does not reach the tools of the
  // edit class.
  if (tool == "Write") return {"Write", "Edit"};
  if (tool == "Bash") return {"Bash"};
  if (tool.substr(0, 5) == "mcp__") return {"mcp"};
  return {"Agent"};
}

bool spec_applies(std::string_view word, std::string_view tool) {
  // Regex specs carry no tool word, so they pass for every tool and their expression has to
  // decide.
  if (word.empty()) return true;
  for (const auto& c : tool_classes(tool))
    if (str::equal_fold(word, c)) return true;
  // Lets a rule name one tool of a class: "Grep" meets Grep alone, while "Read" meets it through
  // its class.
  return str::equal_fold(word, tool);
}

}  // namespace ruvak::permissions
