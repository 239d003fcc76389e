// Permission files (layouts, JSON forms, loading, merging) and the decision
// of one tool call.
#include "internal/permissions/permissions.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

using nlohmann::json;

// ---- Modes and decisions ----

namespace {
constexpr std::string_view kModeNames[] = {"default", "acceptEdits", "plan", "auto", "dontAsk", "bypassPermissions"};
}

std::string mode_name(Mode m) {
  int v = static_cast<int>(m);
  if (v < 0 || v > 5) return "";
  return std::string(kModeNames[v]);
}

Mode parse_mode(std::string_view name) {
  for (int i = 0; i < 6; i++)
    if (str::equal_fold(name, kModeNames[i])) return static_cast<Mode>(i);
  return Mode::Default;
}

const char* decision_name(Decision d) {
  switch (d) {
    case Decision::Allow: return "allow";
    case Decision::Deny: return "deny";
    case Decision::Ask: return "ask";
  }
  return "unknown";
}

bool Config::has_rules() const {
  return !permissions.allow.empty() || !permissions.ask.empty() || !permissions.deny.empty();
}

// ---- JSON forms ----

namespace {

Error type_error(const json& v, std::string_view into) { return ruvak::json::unmarshal_error(v, into); }

Status read_string(const json& obj, std::string_view key, std::string& out, std::string_view into) {
  const json* f = ruvak::json::find_field(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return type_error(*f, fmt::format("{} field {}", into, key));
  out = f->get<std::string>();
  return {};
}

Status read_strings(const json& obj, std::string_view key, std::vector<std::string>& out, std::string_view into) {
  const json* f = ruvak::json::find_field(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return type_error(*f, fmt::format("{} field {}", into, key));
  out.clear();
  for (const auto& e : *f) {
    if (!e.is_string()) return type_error(e, fmt::format("{} field {}", into, key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<Mode> mode_from_json(const json& v) {
  if (v.is_null()) return Mode::Default;
  if (!v.is_string()) return type_error(v, "permission mode");
  return parse_mode(v.get<std::string>());
}

Status read_rules(const json& obj, std::string_view key, std::vector<Rule>& out, bool& present) {
  const json* f = ruvak::json::find_field(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return type_error(*f, fmt::format("rule list {}", key));
  present = true;
  out.clear();
  for (const auto& e : *f) {
    RUVAK_ASSIGN(Rule r, rule_from_json(e));
    out.push_back(std::move(r));
  }
  return {};
}

Result<PermSet> perm_set_from_json(const json& obj) {
  PermSet ps;
  if (obj.is_null()) return ps;
  if (!obj.is_object()) return type_error(obj, "permission set");
  if (const json* m = ruvak::json::find_field(obj, "defaultMode")) {
    RUVAK_ASSIGN(ps.default_mode, mode_from_json(*m));
  }
  RUVAK_TRY(read_rules(obj, "allow", ps.allow, ps.has_allow));
  RUVAK_TRY(read_rules(obj, "ask", ps.ask, ps.has_ask));
  RUVAK_TRY(read_rules(obj, "deny", ps.deny, ps.has_deny));
  RUVAK_TRY(read_strings(obj, "additionalDirectories", ps.additional_directories, "permission set"));
  return ps;
}

}  // namespace

Result<Rule> rule_from_json(const json& v) {
  Rule r;
  if (v.is_string()) {
    r.rule = v.get<std::string>();
    return r;
  }
  if (v.is_null()) return r;
  if (!v.is_object()) return type_error(v, "rule");
  RUVAK_TRY(read_string(v, "rule", r.rule, "rule"));
  RUVAK_TRY(read_string(v, "regex", r.regex, "rule"));
  RUVAK_TRY(read_string(v, "reason", r.reason, "rule"));
  RUVAK_TRY(read_string(v, "cwd", r.cwd, "rule"));
  RUVAK_TRY(read_strings(v, "tools", r.tools, "rule"));
  return r;
}

namespace {

nlohmann::ordered_json rule_object(const Rule& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!r.rule.empty()) o["rule"] = r.rule;
  if (!r.regex.empty()) o["regex"] = r.regex;
  if (!r.reason.empty()) o["reason"] = r.reason;
  if (!r.cwd.empty()) o["cwd"] = r.cwd;
  if (!r.tools.empty()) o["tools"] = r.tools;
  return o;
}

bool plain_rule(const Rule& r) { return r.regex.empty() && r.reason.empty() && r.cwd.empty() && r.tools.empty(); }

// A rule's JSON indented for a place `level` levels deep.
std::string rule_indented(const Rule& r, int level) {
  if (plain_rule(r)) return ruvak::json::quote_string(r.rule, true);
  std::string s = ruvak::json::dump(rule_object(r), 2);
  std::string indent = "\n";
  indent.append(static_cast<size_t>(level) * 2, ' ');
  return str::replace_all(s, "\n", indent);
}

}  // namespace

std::string rule_to_json(const Rule& r) {
  if (plain_rule(r)) return ruvak::json::quote_string(r.rule, true);
  return ruvak::json::dump(rule_object(r));
}

std::string marshal_config(const Config& cfg, bool escape_html) {
  const PermSet& ps = cfg.permissions;
  std::string out = "{\n  \"permissions\": {\n";
  std::vector<std::string> members;
  if (ps.default_mode != Mode::Default) {
    members.push_back("    \"defaultMode\": " + ruvak::json::quote_string(mode_name(ps.default_mode), escape_html));
  }
  auto list = [&](const char* key, const std::vector<Rule>& rules, bool present) {
    std::string m = fmt::format("    \"{}\": ", key);
    if (rules.empty()) {
      m += present ? "[]" : "null";
    } else {
      m += "[\n";
      for (size_t i = 0; i < rules.size(); i++) {
        m += "      " + rule_indented(rules[i], 3);
        m += i + 1 < rules.size() ? ",\n" : "\n";
      }
      m += "    ]";
    }
    members.push_back(std::move(m));
  };
  list("allow", ps.allow, ps.has_allow);
  list("ask", ps.ask, ps.has_ask);
  list("deny", ps.deny, ps.has_deny);
  if (!ps.additional_directories.empty()) {
    std::string m = "    \"additionalDirectories\": [\n";
    for (size_t i = 0; i < ps.additional_directories.size(); i++) {
      m += "      " + ruvak::json::quote_string(ps.additional_directories[i], escape_html);
      m += i + 1 < ps.additional_directories.size() ? ",\n" : "\n";
    }
    m += "    ]";
    members.push_back(std::move(m));
  }
  out += str::join(members, ",\n");
  out += "\n  }\n}\n";
  return out;
}

// ---- Parsing and loading ----

Result<Config> parse_config(std::string_view bytes) {
  if (is_legacy_format(bytes)) {
    RUVAK_ASSIGN(LegacyRules legacy, parse_legacy(bytes));
    return convert_legacy(&legacy);
  }
  RUVAK_ASSIGN(json doc, ruvak::json::parse(bytes));
  if (!doc.is_object()) return type_error(doc, "permission file (an object is required)");
  Config cfg;
  if (doc.contains("permissions")) {
    const json* p = ruvak::json::find_field(doc, "permissions");
    RUVAK_ASSIGN(cfg.permissions, perm_set_from_json(*p));
    return cfg;
  }
  RUVAK_ASSIGN(cfg.permissions, perm_set_from_json(doc));
  return cfg;
}

Result<Config> parse_bytes(std::string_view bytes, std::string_view source) {
  RUVAK_ASSIGN(Config cfg, parse_config(bytes));
  compile_rules(cfg, source);
  return cfg;
}

Result<Config> load(const std::string& p) {
  auto data = fs::read_config_file(p);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return Config{};
    return data.error();
  }
  auto cfg = parse_config(*data);
  if (!cfg.ok()) return Error::wrap(fmt::format("parse {}", p), cfg.error());
  compile_rules(*cfg, p);
  return cfg;
}

Config merge(const Config& base, const std::vector<const Config*>& overlays) {
  Config out;
  PermSet& r = out.permissions;
  const PermSet& b = base.permissions;
  r.default_mode = b.default_mode;
  r.allow = b.allow;
  r.ask = b.ask;
  r.deny = b.deny;
  r.additional_directories = b.additional_directories;
  r.has_allow = b.has_allow;
  r.has_ask = b.has_ask;
  r.has_deny = b.has_deny;
  for (const Config* o : overlays) {
    if (!o) continue;
    const PermSet& p = o->permissions;
    r.allow.insert(r.allow.end(), p.allow.begin(), p.allow.end());
    r.ask.insert(r.ask.end(), p.ask.begin(), p.ask.end());
    r.deny.insert(r.deny.end(), p.deny.begin(), p.deny.end());
    r.additional_directories.insert(r.additional_directories.end(), p.additional_directories.begin(),
                                    p.additional_directories.end());
    r.has_allow |= p.has_allow;
    r.has_ask |= p.has_ask;
    r.has_deny |= p.has_deny;
    if (r.default_mode == Mode::Default) r.default_mode = p.default_mode;
  }
  return out;
}

bool drop_bypass_mode(Config& cfg, std::string_view source) {
  if (cfg.permissions.default_mode != Mode::BypassPermissions) return false;
  cfg.permissions.default_mode = Mode::Default;
  log::printf(
      "permissions: {}: defaultMode bypassPermissions ignored (only the user or system configuration may set it)",
      source);
  return true;
}

// ---- Decision helpers ----

bool cwd_matches(std::string_view dir, std::string_view p) {
  if (dir.empty() || p.empty()) return false;
  std::string d = path::clean(dir);
  std::string q = path::clean(p);
  while (d.size() > 0 && d.back() == '/') d.pop_back();
  while (q.size() > 0 && q.back() == '/') q.pop_back();
  if (d == q) return true;
  return q.size() > d.size() && q.compare(0, d.size(), d) == 0 && q[d.size()] == '/';
}

std::string find_project_root(const std::string& cwd) {
  if (cwd.empty()) return "";
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> cache;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = cache.find(cwd); it != cache.end()) return it->second;
  }
  std::string root = cwd;
  std::string dir = path::clean(cwd);
  while (true) {
    struct stat st {};
    if (::lstat(path::join({dir, ".git"}).c_str(), &st) == 0) {
      root = dir;
      break;
    }
    std::string parent = path::dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  std::lock_guard<std::mutex> l(mu);
  cache.emplace(cwd, root);
  return root;
}

std::string user_home() {
  static const std::string home = [] {
    auto h = path::home_dir();
    return h.ok() ? *h : std::string();
  }();
  return home;
}

bool all_read_only(std::string_view command) { return bash_line_read_only(read_bash_line(command, "", "")); }

bool is_common_fs_command(std::string_view command) { return is_common_fs_command(read_bash_line(command, "", "")); }

bool is_common_fs_command(const BashLine& line) {
  static const std::unordered_set<std::string_view> kCommon = {"mkdir", "touch", "mv", "cp", "rmdir", "ln"};
  // The flat reading bounds the reader's, as for rules.
  for (const auto& sub : line.flat) {
    auto f = str::fields(sub);
    if (f.empty() || !kCommon.count(f[0])) return false;
  }
  if (line.uncertain || line.invocations.empty()) return false;
  for (const auto& inv : line.invocations) {
    if (inv.unresolved || inv.words.empty() || !inv.assignments.empty()) return false;
    if (!kCommon.count(inv.words[0].value)) return false;
    // Like a prefix rule, the mode's list never covers what runs or writes more.
    if (!rule_may_cover(inv)) return false;
  }
  return true;
}

std::string judged_name(std::string_view tool) {
  if (tool == "bash_background" || tool == "monitor") return "Bash";
  return std::string(tool);
}

std::string flatten_args(const json& args) {
  if (args.is_null() || ((args.is_object() || args.is_array()) && args.empty())) return "";
  return ruvak::json::dump_plain(args);
}

// ---- Decisions ----

namespace {

std::string string_arg(const json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A path a call reaches beyond its "file_path", ready for the rules.
struct Reached {
  FilePath file;
  Access access = Access::Read;
  bool tree = false;     // what will lie below counts
  bool dir = false;      // an existing directory: what lies below it counts
  bool unknown = false;  // any path
  bool follows = false;  // links found below a directory are followed
  std::string written;   // the path as the call gives it
};

// Entries looked through below one directory before the directory counts as
// holding a protected path.
constexpr size_t kMaxTreeEntries = 200000;

// What the rules look at in one call, derived once per check.
struct Call {
  std::string name;       // judged name
  std::string call_text;  // name, blank, flattened arguments
  // An MCP server's tool: judged as "mcp__<server>__<tool>", the server and
  // its name of the tool; or judged under the name the model sees (`served`).
  std::string server, server_tool;
  bool served = false;
  std::string command;
  BashLine line;                               // of the command, read once
  std::vector<shell::Invocation> invocations;  // the reader's programs of `line`
  std::string url;
  std::vector<std::string> paths;  // every file the call names ("" for an entry without one)
  std::vector<FilePath> files;     // the same files, as written and as reached
  std::string cwd, root, home;
  PathAnchors anchors, real_anchors;
  std::vector<Reached> reached;  // the paths the call reaches beyond "file_path"
  // Whether a directory's tree holds a path a rule argument matches: the
  // deny and ask lists (and Read and Edit rules with one argument) look
  // through each tree once per check, or once for the checks of one call.
  mutable TreeWalks own_walks;
  TreeWalks* walks = nullptr;  // shared with other checks; own_walks when null
};

// The key of what a walk found for one rule below one reached directory:
// everything the answer depends on, the rule's argument, the directories
// it is anchored at, the directory as written and as reached.
std::string tree_key(const Spec& s, const Reached& r, const Call& c) {
  std::string key;
  for (const std::string* part : {&s.arg, &c.anchors.cwd, &c.anchors.root, &c.anchors.home, &c.real_anchors.cwd,
                                  &c.real_anchors.root, &c.real_anchors.home, &r.file.written, &r.file.real}) {
    key += *part;
    key.push_back('\0');
  }
  return key;
}

// True when a deny or ask rule judges paths (a Read, Edit or Write rule
// with an argument) or acceptEdits looks at what a shell line changes.
bool judges_reached_paths(const PermSet& ps) {
  if (ps.default_mode == Mode::AcceptEdits) return true;
  for (const auto* list : {&ps.deny, &ps.ask}) {
    for (const auto& r : *list) {
      if (!r.compiled || r.compiled_re || r.spec.is_regex || r.spec.bare) continue;
      if (r.spec.tool == "Read" || r.spec.tool == "Edit" || r.spec.tool == "Write") return true;
    }
  }
  return false;
}

Call make_call(std::string_view tool, const json& args, const std::string& cwd, const PermSet& ps) {
  Call c;
  c.name = judged_name(tool);
  c.call_text = c.name + " " + flatten_args(args);
  c.command = string_arg(args, "command");
  c.url = string_arg(args, "url");
  std::string fp = string_arg(args, "file_path");
  if (!fp.empty()) c.paths.push_back(fp);
  if (c.name == "MultiEdit" && args.is_object()) {
    auto it = args.find("files");
    if (it != args.end() && it->is_array()) {
      for (const auto& e : *it) c.paths.push_back(string_arg(e, "file_path"));
    }
  }
  if (c.paths.empty()) c.paths.push_back("");
  c.cwd = cwd;
  c.root = find_project_root(cwd);
  c.home = user_home();
  if (c.name == "Bash") {
    c.line = read_bash_line(c.command, c.cwd, c.root);
    c.invocations = c.line.invocations;
  }
  for (const auto& p : c.paths) c.files.push_back(file_path_of(p, cwd));
  c.anchors = PathAnchors{c.cwd, c.root, c.home};
  c.real_anchors = real_anchors(c.anchors);
  std::vector<PathAccess> accesses;
  if (judges_reached_paths(ps)) {
    accesses = c.name == "Bash" ? command_path_accesses(c.invocations, c.command, cwd, c.home)
                                : tool_path_accesses(tool, args, c.root);
  }
  RealPaths reals;
  for (auto& a : accesses) {
    Reached r;
    r.access = a.access;
    r.tree = a.tree;
    r.unknown = a.unknown || a.path.empty();
    r.follows = a.follows_links;
    r.written = a.path;
    if (!r.unknown) {
      r.file = reals.file_path_of(a.path, cwd);
      r.dir = !a.entry_only && reals.is_dir(r.file.real);
    }
    c.reached.push_back(std::move(r));
  }
  return c;
}

bool cwd_applies(const Rule& r, const Call& c) { return r.cwd.empty() || cwd_matches(r.cwd, c.cwd); }

bool matches_tool_list(const std::vector<std::string>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (str::equal_fold(t, name)) return true;
  return false;
}

bool bash_spec_matches_any(const Spec& spec, const std::vector<shell::Invocation>& invs) {
  if (spec.bare) return true;
  for (const auto& inv : invs) {
    if (inv.capped && capped_may_match(spec, inv)) return true;
    for (const auto& text : deny_texts(inv))
      if (bash_glob_match(spec, text)) return true;
  }
  return false;
}

// How a path rule meets a call that names several files: a deny or ask rule
// matches when any file matches; an allow rule only when every file does.
enum class Paths { Any, Every };

// An "mcp__" deny or ask rule: server and tool compared without regard to
// case (an agent's server list names servers so), and a server name with
// blanks around it also as its list would name it.
bool mcp_refuses(std::string_view arg, const Call& c) {
  const std::string r = str::to_lower(str::trim_space(arg));
  if (mcp_match(r, str::to_lower(c.name))) return true;
  if (c.server.empty()) return false;
  return mcp_match(r, str::to_lower(mcp_tool_name(str::trim_space(c.server), c.server_tool)));
}

// An "mcp__" allow rule: exact, and for a server's tool only when the rule
// names that server whole (a rule for server "a" allows nothing of server
// "a__b") and then either all its tools, the tools its "__*" prefix covers,
// or this tool exactly. A name a server chose for its tool never counts.
bool mcp_grants(std::string_view arg, const Call& c) {
  if (c.served) return false;
  const std::string_view r = str::trim_space(arg);
  if (!mcp_match(r, c.name)) return false;
  if (c.server.empty()) return true;
  const std::string server = "mcp__" + c.server;
  if (r == server) return true;
  if (!r.starts_with(server + "__")) return false;
  return r == c.name || r.ends_with("__*");
}

bool paths_match(const Spec& spec, const Call& c, Paths q) {
  if (spec.bare) return true;
  for (const auto& f : c.files) {
    bool m = path_match(spec, f, c.anchors, c.real_anchors, q == Paths::Any ? PathUse::Refuse : PathUse::Grant);
    if (q == Paths::Any && m) return true;
    if (q == Paths::Every && !m) return false;
  }
  return q == Paths::Every;
}

bool rule_matches(const Rule& r, const Call& c, Paths q) {
  if (!cwd_applies(r, c)) return false;
  if (r.compiled_re) {
    if (!r.tools.empty() && !matches_tool_list(r.tools, c.name)) return false;
    return regex_find(*r.compiled_re, c.call_text);
  }
  if (!r.compiled) return false;
  const Spec& s = r.spec;
  if (s.is_regex) return s.re && regex_find(*s.re, c.call_text);
  if (!spec_applies(s.tool, c.name)) return false;
  if (s.tool == "mcp") return q == Paths::Any ? mcp_refuses(s.arg, c) : mcp_grants(s.arg, c);
  if (s.tool == "Bash") return bash_spec_matches_any(s, c.invocations);
  if (s.tool == "Read" || s.tool == "Edit" || s.tool == "Write") return paths_match(s, c, q);
  if (s.tool == "Agent") return s.bare || agent_match(s.arg, c.name);
  if (s.tool == "WebFetch") return s.bare || domain_match(s.arg, c.url);
  return s.bare;
}

// How a path rule meets the paths a call reaches beyond "file_path".
enum class Reach { None, Below, Full };

// How a path rule meets the paths a call reaches short of looking through
// trees: Full when a reached path matches, Below when the rule reaches into
// a path settled only when the call runs or a tree the call makes; `walks`
// lists the existing directories (indexes into Call::reached) whose trees
// tell whether it reaches below them, when nothing else did.
struct RuleReach {
  Reach reach = Reach::None;
  std::vector<size_t> walks;
};

RuleReach reach_without_walks(const Rule& rule, const Call& c) {
  RuleReach out;
  if (c.reached.empty() || !cwd_applies(rule, c) || rule.compiled_re || !rule.compiled || rule.spec.is_regex)
    return out;
  const Spec& s = rule.spec;
  if (s.bare || s.arg.empty()) return out;
  Access kind;
  if (s.tool == "Read") {
    kind = Access::Read;
  } else if (s.tool == "Edit" || s.tool == "Write") {
    kind = Access::Edit;
  } else {
    return out;
  }
  const PathMatcher matcher(s, c.anchors, c.real_anchors);
  for (size_t k = 0; k < c.reached.size(); k++) {
    const Reached& r = c.reached[k];
    if (r.access != kind) continue;
    if (r.unknown) {
      out.reach = Reach::Below;
      continue;
    }
    if (matcher.matches(r.file, PathUse::Refuse)) {
      out.reach = Reach::Full;
      return out;
    }
    if (out.reach == Reach::Below || !(r.tree || r.dir)) continue;
    // Followed links lead anywhere: the tree is looked through whatever the
    // rule's pattern says.
    if (!r.follows && !path_reach(s, r.file, c.anchors, c.real_anchors, &matcher.resolved_glob())) continue;
    if (r.tree) {
      out.reach = Reach::Below;
    } else {
      out.walks.push_back(k);
    }
  }
  if (out.reach == Reach::Below) out.walks.clear();
  return out;
}

// The first refusal of a deny or ask list: a rule matching the call itself
// or a path it reaches; else the first rule reaching below a directory the
// call reaches, or possibly matching a path it settles only when it runs.
struct Refusal {
  const Rule* rule = nullptr;
  bool below = false;
  // The rule is for a program, and a program of the line is known only
  // when it runs: it may be the rule's, which cannot be ruled out.
  bool unknown_program = false;
};

// True when a Bash rule for a program may meet a program of the line that
// is known only when it runs ("$(echo rm)" x, x=rm; $x y, sh -c "$c").
bool bash_rule_meets_unknown_program(const Rule& r, const Call& c) {
  if (!cwd_applies(r, c) || r.compiled_re || !r.compiled || r.spec.is_regex) return false;
  if (r.spec.tool != "Bash" || !spec_applies(r.spec.tool, c.name)) return false;
  return std::any_of(c.invocations.begin(), c.invocations.end(), program_known_only_when_running);
}

// The first of `rules` before `bound` whose argument matches an entry in
// the tree of a directory the call reaches (`bound` when none). Each tree is
// looked through once for all of them, and for the rules of `later` (the
// list judged next) in the same walk; what a walk settled is kept for the
// other checks of the call.
size_t first_tree_hold(const std::vector<Rule>& rules, const std::vector<RuleReach>& reach, size_t bound, const Call& c,
                       const std::vector<Rule>* later) {
  // (reached directory, rule) in order of both.
  std::vector<std::pair<size_t, size_t>> looks;
  for (size_t i = 0; i < bound; i++)
    for (size_t k : reach[i].walks) looks.emplace_back(k, i);
  if (looks.empty()) return bound;
  std::sort(looks.begin(), looks.end());
  auto& held = (c.walks ? c.walks : &c.own_walks)->held;
  std::optional<std::vector<RuleReach>> later_reach;
  size_t best = bound;
  for (size_t at = 0; at < looks.size();) {
    const size_t k = looks[at].first;
    const Reached& r = c.reached[k];
    std::vector<size_t> open;  // rules still to look for, in order
    for (; at < looks.size() && looks[at].first == k; at++) {
      const size_t i = looks[at].second;
      if (i >= best) continue;
      auto it = held.find(tree_key(rules[i].spec, r, c));
      if (it == held.end()) {
        open.push_back(i);
      } else if (it->second) {
        best = i;
      }
    }
    while (!open.empty() && open.back() >= best) open.pop_back();
    if (open.empty()) continue;
    std::vector<const Spec*> specs;
    for (size_t i : open) specs.push_back(&rules[i].spec);
    if (later) {
      if (!later_reach) {
        later_reach.emplace();
        for (const auto& lr : *later) later_reach->push_back(reach_without_walks(lr, c));
      }
      for (size_t j = 0; j < later->size(); j++) {
        const auto& w = (*later_reach)[j].walks;
        if (std::find(w.begin(), w.end(), k) != w.end() && !held.count(tree_key((*later)[j].spec, r, c)))
          specs.push_back(&(*later)[j].spec);
      }
    }
    std::vector<TreeHold> found = trees_hold_matches(specs, r.file, c.anchors, c.real_anchors, kMaxTreeEntries);
    for (size_t m = 0; m < specs.size(); m++) {
      if (found[m] != TreeHold::Unsettled) held[tree_key(*specs[m], r, c)] = found[m] == TreeHold::Yes;
    }
    for (size_t m = 0; m < open.size(); m++) {
      if (found[m] == TreeHold::Yes) {
        best = std::min(best, open[m]);
        break;
      }
    }
  }
  return best;
}

Refusal first_refusal(const std::vector<Rule>& rules, const Call& c, const std::vector<Rule>* later = nullptr) {
  std::vector<RuleReach> reach(rules.size());
  size_t below = rules.size();
  const Rule* unknown = nullptr;
  for (size_t i = 0; i < rules.size(); i++) {
    const Rule& r = rules[i];
    if (rule_matches(r, c, Paths::Any)) return {&r, false};
    reach[i] = reach_without_walks(r, c);
    if (reach[i].reach == Reach::Full) return {&r, false};
    if (reach[i].reach == Reach::Below && below == rules.size()) below = i;
    if (!unknown && bash_rule_meets_unknown_program(r, c)) unknown = &r;
  }
  // No rule matched for certain: one that a program known only when it
  // runs may be comes before a path the call may reach.
  if (unknown) return {unknown, false, true};
  // A rule before that one may hold a protected path in a tree the call reaches.
  below = first_tree_hold(rules, reach, below, c, later);
  if (below == rules.size()) return {};
  return {&rules[below], true};
}

const Rule* first_match(const std::vector<Rule>& rules, const Call& c, Paths q) {
  for (const auto& r : rules)
    if (rule_matches(r, c, q)) return &r;
  return nullptr;
}

std::string reason_or(const Rule& r, std::string_view fallback) {
  return r.reason.empty() ? std::string(fallback) : r.reason;
}

// Allow rules for a shell command: a regex rule over the call text, or every
// subcommand read-only or covered by a Bash rule.
bool bash_allowed(const std::vector<Rule>& allow, const Call& c) {
  // What the shells read differently is allowed by no rule, a pattern over
  // the call's text included.
  if (c.line.uncertain) return false;
  for (const auto& r : allow) {
    if (!cwd_applies(r, c)) continue;
    if (r.compiled_re) {
      if ((r.tools.empty() || matches_tool_list(r.tools, "Bash")) && regex_find(*r.compiled_re, c.call_text))
        return true;
    } else if (r.compiled && r.spec.is_regex && r.spec.re && regex_find(*r.spec.re, c.call_text)) {
      return true;
    }
  }
  std::vector<const Spec*> rules;
  for (const auto& r : allow) {
    if (r.compiled_re || !r.compiled || r.spec.is_regex || r.spec.tool != "Bash" || !cwd_applies(r, c)) continue;
    rules.push_back(&r.spec);
  }
  if (rules.empty()) return false;
  return bash_line_covered(c.line, rules);
}

// The directories acceptEdits lets the call change: the working directory
// and the additional ones, as given and with their links resolved.
std::vector<std::string> edit_dirs(const Call& c, const PermSet& ps) {
  std::vector<std::string> dirs;
  auto add_dir = [&dirs](const std::string& d) {
    if (d.empty()) return;
    dirs.push_back(d);
    dirs.push_back(real_path(d));
  };
  add_dir(c.cwd);
  for (const auto& d : ps.additional_directories) add_dir(d);
  return dirs;
}

bool inside_dirs(const std::vector<std::string>& dirs, const FilePath& f) {
  for (const auto& d : dirs)
    if (cwd_matches(d, f.real)) return true;
  return false;
}

// True when every file of the call lies inside the working directory or an
// additional directory, judged on the file the system call reaches.
bool under_working_dir(const Call& c, const PermSet& ps) {
  std::vector<std::string> dirs = edit_dirs(c, ps);
  for (const auto& f : c.files) {
    if (f.written.empty()) continue;
    if (!inside_dirs(dirs, f)) return false;
  }
  return true;
}

// The same for what a shell line changes: every path it writes is known and
// lies inside.
bool shell_changes_inside(const Call& c, const PermSet& ps) {
  std::vector<std::string> dirs = edit_dirs(c, ps);
  for (const auto& r : c.reached) {
    if (r.access != Access::Edit) continue;
    if (r.unknown || !inside_dirs(dirs, r.file)) return false;
  }
  return true;
}

bool is_read_tool(std::string_view n) { return n == "Read" || n == "Glob" || n == "Grep" || n == "mime"; }

// True when a file tool's path, directory or pattern may reach a
// process's environment (/proc/PID/environ), judged as the shell reader
// judges a command's operands: where the path leads, link by link; Grep
// walks the directory it is given.
bool read_tool_reaches_environment(std::string_view tool, const json& args, const std::string& cwd) {
  const std::string dir = string_arg(args, "path");
  for (const char* key : {"file_path", "path"}) {
    const std::string v = string_arg(args, key);
    if (v.empty()) continue;
    const bool walks = tool == "Grep" && std::string_view(key) == "path";
    if (operand_reaches_process_files(v, false, walks, cwd)) return true;
  }
  if (tool == "Grep" && dir.empty() && operand_reaches_process_files(".", false, true, cwd)) return true;
  // Glob's pattern and Grep's file filter are path patterns (Grep's
  // pattern is a regular expression over the text), taken from the
  // tool's directory. "**" may go any depth: its fixed start is judged
  // as a directory walked.
  const std::string base = dir.empty() ? cwd : resolve_abs_path(dir, cwd);
  for (const char* key : {"pattern", "glob"}) {
    if (std::string_view(key) == "pattern" && tool != "Glob") continue;
    const std::string v = string_arg(args, key);
    if (v.empty()) continue;
    if (operand_reaches_process_files(v, true, v.find("**") != std::string::npos, base)) return true;
  }
  return false;
}
bool is_edit_tool(std::string_view n) { return n == "Edit" || n == "Write" || n == "revert" || n == "MultiEdit"; }

}  // namespace

std::string rule_reason_shown(const Rule& r) {
  const std::string from =
      r.origin.empty() ? std::string("the permission settings") : str::one_line(r.origin, {.max = 400});
  // Quoted with escapes: a quote inside the reason cannot end it and go on as
  // the program's words.
  return fmt::format("asked by a rule in {}, whose reason reads: {}", from, str::one_line(str::quote(r.reason)));
}

std::string question_reason(std::string_view tool, std::string_view reason) {
  if (reason != kNotOnAllowList || judged_name(tool) == "Bash") return std::string(reason);
  return fmt::format("{} is not on the allow list — confirm before using it", tool);
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server, tool);
}

std::pair<Decision, std::string> check_args(const Config& cfg, std::string_view tool, const json& args,
                                            const std::string& cwd, TreeWalks* walks) {
  return check_args(cfg, ToolIdentity{std::string(tool), {}, {}}, args, cwd, walks);
}

std::pair<Decision, std::string> check_args(const Config& cfg, const ToolIdentity& tool, const json& args,
                                            const std::string& cwd, TreeWalks* walks) {
  const bool own = tool.servers.empty();
  if (own) {
    std::string name = judged_name(tool.name);
    if (name == "ask_squad" || name == "route_to_squad" || name == "handoff_to_router")
      return {Decision::Allow, "internal routing control"};
  }
  const PermSet& ps = cfg.permissions;
  // One reading of the call per name: the servers' names first, so that a
  // rule naming the server gives the reason.
  std::vector<Call> calls;
  const std::string& server_tool = tool.server_tool.empty() ? tool.name : tool.server_tool;
  for (const auto& server : tool.servers) {
    calls.push_back(make_call(mcp_tool_name(server, server_tool), args, cwd, ps));
    calls.back().server = server;
    calls.back().server_tool = server_tool;
  }
  calls.push_back(make_call(tool.name, args, cwd, ps));
  calls.back().served = !own;
  for (auto& c : calls)
    if (walks) c.walks = walks;
  auto any = [&calls](auto pred) { return std::any_of(calls.begin(), calls.end(), pred); };
  auto every = [&calls](auto pred) { return std::all_of(calls.begin(), calls.end(), pred); };
  auto bash_command = [](const Call& c) { return c.name == "Bash" && !c.command.empty(); };

  // A path with a NUL byte is judged as one file and opened as another.
  for (const auto& c : calls) {
    for (const auto& p : c.paths)
      if (p.find('\0') != std::string::npos) return {Decision::Deny, "file path holds a NUL byte"};
    for (const auto& r : c.reached)
      if (r.written.find('\0') != std::string::npos) return {Decision::Deny, "file path holds a NUL byte"};
  }
  // The ask list is judged next unless bypassPermissions skips it: trees
  // are looked through for both lists at once.
  const Rule* below = nullptr;
  const Rule* unknown = nullptr;
  for (const auto& c : calls) {
    Refusal denied = first_refusal(ps.deny, c, ps.default_mode == Mode::BypassPermissions ? nullptr : &ps.ask);
    if (denied.rule && !denied.below && !denied.unknown_program)
      return {Decision::Deny, reason_or(*denied.rule, "denied by rule")};
    if (denied.unknown_program && !unknown) unknown = denied.rule;
    if (denied.below && !below) below = denied.rule;
  }
  // A program known only when it runs may be the one a deny rule names:
  // refused where the mode puts no question (bypassPermissions, dontAsk)
  // and where the line could not run anyway (plan: such a line is never
  // read-only); asked elsewhere.
  if (unknown) {
    const std::string why =
        fmt::format("the line runs a program known only when it runs, which the deny rule {} may name",
                    str::one_line(unknown->rule));
    if (ps.default_mode == Mode::BypassPermissions || ps.default_mode == Mode::DontAsk || ps.default_mode == Mode::Plan)
      return {Decision::Deny, why};
    return {Decision::Ask, why + " — confirm before running"};
  }
  // A directory holding a protected path, or a path settled only when the
  // call runs: the rule cannot be held by refusing a path, so the user says.
  if (below) {
    return {Decision::Ask, fmt::format("the call may reach a path that the deny rule {} protects — confirm before "
                                       "running",
                                       str::one_line(below->rule))};
  }
  if (ps.default_mode == Mode::BypassPermissions) return {Decision::Allow, "bypassPermissions mode"};
  // A process's environment holds the program's keys: the file tools ask
  // before they read it, whatever the mode and the allow rules.
  auto line_reaches_environment = [](const BashLine& l) {
    return std::find(l.reads_environment.begin(), l.reads_environment.end(), true) != l.reads_environment.end();
  };
  if (any([&](const Call& c) { return is_read_tool(c.name) && read_tool_reaches_environment(c.name, args, cwd); })) {
    if (ps.default_mode == Mode::DontAsk) return {Decision::Deny, "dontAsk mode: tool not pre-approved"};
    return {Decision::Ask, std::string(kReadsEnvironment)};
  }
  if (ps.default_mode == Mode::Plan) {
    if (every([](const Call& c) { return is_read_tool(c.name); })) return {Decision::Allow, "plan mode (read-only)"};
    if (any([](const Call& c) { return is_edit_tool(c.name); })) return {Decision::Deny, "plan mode forbids edits"};
    if (any([&](const Call& c) { return bash_command(c) && !bash_line_read_only(c.line); }))
      return {Decision::Deny, "plan mode forbids non-read-only commands"};
  }
  // A shell line that may read it: no allow rule for its programs covers
  // that (Bash(cat:*) and cat /proc/self/environ).
  if (any([&](const Call& c) { return bash_command(c) && line_reaches_environment(c.line); })) {
    if (ps.default_mode == Mode::DontAsk) return {Decision::Deny, "dontAsk mode: tool not pre-approved"};
    return {Decision::Ask, std::string(kReadsEnvironment)};
  }
  for (const auto& c : calls) {
    if (Refusal asked = first_refusal(ps.ask, c); asked.rule) {
      if (asked.unknown_program && asked.rule->reason.empty())
        return {Decision::Ask, fmt::format("the line runs a program known only when it runs, which the ask rule {} "
                                           "may name — confirm before running",
                                           str::one_line(asked.rule->rule))};
      return {Decision::Ask,
              asked.rule->reason.empty() ? std::string(kNotOnAllowList) : rule_reason_shown(*asked.rule)};
    }
  }
  if (every([&](const Call& c) { return bash_command(c) && bash_line_read_only(c.line); }))
    return {Decision::Allow, "read-only command"};
  if (ps.default_mode == Mode::AcceptEdits) {
    if (every([&](const Call& c) { return is_edit_tool(c.name) && under_working_dir(c, ps); }))
      return {Decision::Allow, "acceptEdits mode"};
    if (every([&](const Call& c) {
          return bash_command(c) && is_common_fs_command(c.line) && shell_changes_inside(c, ps);
        }))
      return {Decision::Allow, "acceptEdits mode"};
  }
  for (const auto& c : calls) {
    // A server's name for its tool that reads as another server's tool
    // would be allowed by that server's rules and approvals.
    if (c.served && str::to_lower(c.name).starts_with("mcp__")) continue;
    if (bash_command(c)) {
      if (bash_allowed(ps.allow, c)) return {Decision::Allow, "allowed by rule"};
    } else if (const Rule* r = first_match(ps.allow, c, Paths::Every)) {
      return {Decision::Allow, reason_or(*r, "allowed by rule")};
    }
  }
  if (ps.default_mode == Mode::DontAsk) return {Decision::Deny, "dontAsk mode: tool not pre-approved"};
  return {Decision::Ask, std::string(kNotOnAllowList)};
}

bool read_refused(const Config& cfg, const std::string& path, const std::string& cwd) {
  const PermSet& ps = cfg.permissions;
  const bool asks = ps.default_mode != Mode::BypassPermissions;
  // Most configurations hold no rule a read can meet: no call to make.
  auto may_meet = [](const std::vector<Rule>& rules) {
    for (const auto& r : rules) {
      if (r.compiled_re || (r.compiled && (r.spec.is_regex || spec_applies(r.spec.tool, "Read")))) return true;
      // A rule that did not compile matches nothing.
    }
    return false;
  };
  if (!may_meet(ps.deny) && !(asks && may_meet(ps.ask))) return false;
  if (path.find('\0') != std::string::npos) return true;
  Call c = make_call("Read", json{{"file_path", path}}, cwd, ps);
  if (first_refusal(ps.deny, c, asks ? &ps.ask : nullptr).rule) return true;
  return asks && first_refusal(ps.ask, c).rule != nullptr;
}

bool read_denied(const Config& cfg, const std::string& path, const std::string& cwd) {
  const PermSet& ps = cfg.permissions;
  bool may_meet = false;
  for (const auto& r : ps.deny) {
    if (r.compiled_re || (r.compiled && (r.spec.is_regex || spec_applies(r.spec.tool, "Read")))) may_meet = true;
  }
  if (!may_meet) return false;
  if (path.find('\0') != std::string::npos) return true;
  Call c = make_call("Read", json{{"file_path", path}}, cwd, ps);
  return first_refusal(ps.deny, c).rule != nullptr;
}

std::pair<Decision, std::string> check(const Config& cfg, std::string_view tool, std::string_view args_json,
                                       const std::string& cwd) {
  json args = json::object();
  if (!args_json.empty()) {
    auto parsed = ruvak::json::parse(args_json);
    if (parsed.ok() && parsed->is_object()) args = std::move(*parsed);
  }
  return check_args(cfg, tool, args, cwd);
}

}  // namespace ruvak::permissions
