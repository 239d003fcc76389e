// Permission files (layouts, JSON forms, loading, merging) and the decision
// of one tool call.
#include "internal/permissions/permissions.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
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

std::string String(Mode m) {
  int v = static_cast<int>(m);
  if (v < 0 || v > 5) return "";
  return std::string(kModeNames[v]);
}

Mode ParseMode(std::string_view name) {
  for (int i = 0; i < 6; i++)
    if (str::equal_fold(name, kModeNames[i])) return static_cast<Mode>(i);
  return Mode::Default;
}

const char* DecisionName(Decision d) {
  switch (d) {
    case Decision::Allow:
      return "allow";
    case Decision::Deny:
      return "deny";
    case Decision::Ask:
      return "ask";
  }
  return "unknown";
}

bool Config::HasRules() const {
  return !permissions.allow.empty() || !permissions.ask.empty() || !permissions.deny.empty();
}

// ---- JSON forms ----

namespace {

Error typeError(const json& v, std::string_view into) {
  return ruvak::json::unmarshal_error(v, into);
}

Status readString(const json& obj, std::string_view key, std::string& out, std::string_view into) {
  const json* f = ruvak::json::find_field(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return typeError(*f, fmt::format("{} field {}", into, key));
  out = f->get<std::string>();
  return {};
}

Status readStrings(const json& obj, std::string_view key, std::vector<std::string>& out, std::string_view into) {
  const json* f = ruvak::json::find_field(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return typeError(*f, fmt::format("{} field {}", into, key));
  out.clear();
  for (const auto& e : *f) {
    if (!e.is_string()) return typeError(e, fmt::format("{} field {}", into, key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<Mode> modeFromJSON(const json& v) {
  if (v.is_null()) return Mode::Default;
  if (!v.is_string()) return typeError(v, "permission mode");
  return ParseMode(v.get<std::string>());
}

Status readRules(const json& obj, std::string_view key, std::vector<Rule>& out, bool& present) {
  const json* f = ruvak::json::find_field(obj, key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return typeError(*f, fmt::format("rule list {}", key));
  present = true;
  out.clear();
  for (const auto& e : *f) {
    RUVAK_ASSIGN(Rule r, RuleFromJSON(e));
    out.push_back(std::move(r));
  }
  return {};
}

Result<PermSet> permSetFromJSON(const json& obj) {
  PermSet ps;
  if (obj.is_null()) return ps;
  if (!obj.is_object()) return typeError(obj, "permission set");
  if (const json* m = ruvak::json::find_field(obj, "defaultMode")) {
    RUVAK_ASSIGN(ps.default_mode, modeFromJSON(*m));
  }
  RUVAK_TRY(readRules(obj, "allow", ps.allow, ps.has_allow));
  RUVAK_TRY(readRules(obj, "ask", ps.ask, ps.has_ask));
  RUVAK_TRY(readRules(obj, "deny", ps.deny, ps.has_deny));
  RUVAK_TRY(readStrings(obj, "additionalDirectories", ps.additional_directories, "permission set"));
  return ps;
}

}  // namespace

Result<Rule> RuleFromJSON(const json& v) {
  Rule r;
  if (v.is_string()) {
    r.rule = v.get<std::string>();
    return r;
  }
  if (v.is_null()) return r;
  if (!v.is_object()) return typeError(v, "rule");
  RUVAK_TRY(readString(v, "rule", r.rule, "rule"));
  RUVAK_TRY(readString(v, "regex", r.regex, "rule"));
  RUVAK_TRY(readString(v, "reason", r.reason, "rule"));
  RUVAK_TRY(readString(v, "cwd", r.cwd, "rule"));
  RUVAK_TRY(readStrings(v, "tools", r.tools, "rule"));
  return r;
}

namespace {

nlohmann::ordered_json ruleObject(const Rule& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!r.rule.empty()) o["rule"] = r.rule;
  if (!r.regex.empty()) o["regex"] = r.regex;
  if (!r.reason.empty()) o["reason"] = r.reason;
  if (!r.cwd.empty()) o["cwd"] = r.cwd;
  if (!r.tools.empty()) o["tools"] = r.tools;
  return o;
}

bool plainRule(const Rule& r) { return r.regex.empty() && r.reason.empty() && r.cwd.empty() && r.tools.empty(); }

// A rule's JSON indented for a place `level` levels deep.
std::string ruleIndented(const Rule& r, int level) {
  if (plainRule(r)) return ruvak::json::quote_string(r.rule, true);
  std::string s = ruvak::json::dump(ruleObject(r), 2);
  return str::replace_all(s, "\n", "\n" + std::string(static_cast<size_t>(level) * 2, ' '));
}

}  // namespace

std::string RuleToJSON(const Rule& r) {
  if (plainRule(r)) return ruvak::json::quote_string(r.rule, true);
  return ruvak::json::dump(ruleObject(r));
}

std::string MarshalConfig(const Config& cfg, bool escape_html) {
  const PermSet& ps = cfg.permissions;
  std::string out = "{\n  \"permissions\": {\n";
  std::vector<std::string> members;
  if (ps.default_mode != Mode::Default) {
    members.push_back("    \"defaultMode\": " + ruvak::json::quote_string(String(ps.default_mode), escape_html));
  }
  auto list = [&](const char* key, const std::vector<Rule>& rules, bool present) {
    std::string m = fmt::format("    \"{}\": ", key);
    if (rules.empty()) {
      m += present ? "[]" : "null";
    } else {
      m += "[\n";
      for (size_t i = 0; i < rules.size(); i++) {
        m += "      " + ruleIndented(rules[i], 3);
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

Result<Config> parseConfig(std::string_view bytes) {
  if (isLegacyFormat(bytes)) {
    RUVAK_ASSIGN(LegacyRules legacy, parseLegacy(bytes));
    return ConvertLegacy(&legacy);
  }
  RUVAK_ASSIGN(json doc, ruvak::json::parse(bytes));
  if (!doc.is_object()) return typeError(doc, "permission file (an object is required)");
  Config cfg;
  if (doc.contains("permissions")) {
    const json* p = ruvak::json::find_field(doc, "permissions");
    RUVAK_ASSIGN(cfg.permissions, permSetFromJSON(*p));
    return cfg;
  }
  RUVAK_ASSIGN(cfg.permissions, permSetFromJSON(doc));
  return cfg;
}

Result<Config> ParseBytes(std::string_view bytes, std::string_view source) {
  RUVAK_ASSIGN(Config cfg, parseConfig(bytes));
  compile(cfg, source);
  return cfg;
}

Result<Config> Load(const std::string& p) {
  auto data = fs::read_file(p);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return Config{};
    return data.error();
  }
  auto cfg = parseConfig(*data);
  if (!cfg.ok()) return Error::wrap(fmt::format("parse {}", p), cfg.error());
  compile(*cfg, p);
  return cfg;
}

Config Merge(const Config& base, const std::vector<const Config*>& overlays) {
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

bool DropBypassMode(Config& cfg, std::string_view source) {
  if (cfg.permissions.default_mode != Mode::BypassPermissions) return false;
  cfg.permissions.default_mode = Mode::Default;
  log::printf("permissions: {}: defaultMode bypassPermissions ignored (only the user or system configuration may set it)",
              source);
  return true;
}

// ---- Decision helpers ----

bool cwdMatches(std::string_view dir, std::string_view p) {
  if (dir.empty() || p.empty()) return false;
  std::string d = path::clean(dir);
  std::string q = path::clean(p);
  while (d.size() > 0 && d.back() == '/') d.pop_back();
  while (q.size() > 0 && q.back() == '/') q.pop_back();
  if (d == q) return true;
  return q.size() > d.size() && q.compare(0, d.size(), d) == 0 && q[d.size()] == '/';
}

std::string findProjectRoot(const std::string& cwd) {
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

std::string userHome() {
  static const std::string home = [] {
    auto h = path::home_dir();
    return h.ok() ? *h : std::string();
  }();
  return home;
}

bool allReadOnly(std::string_view command) {
  for (const auto& sub : bashSubcommands(command))
    if (!isReadOnlyCommand(sub)) return false;
  return true;
}

bool isCommonFsCommand(std::string_view command) {
  static const std::unordered_set<std::string_view> kCommon = {"mkdir", "touch", "mv", "cp", "rmdir", "ln"};
  for (const auto& sub : bashSubcommands(command)) {
    auto f = str::fields(sub);
    if (f.empty() || !kCommon.count(f[0])) return false;
    // Like a prefix rule, the mode's list never covers what runs or writes more.
    if (!prefixRuleMayCover(sub)) return false;
  }
  return true;
}

std::string judgedName(std::string_view tool) {
  if (tool == "bash_background" || tool == "monitor") return "Bash";
  return std::string(tool);
}

std::string flattenArgs(const json& args) {
  if (args.is_null() || ((args.is_object() || args.is_array()) && args.empty())) return "";
  return ruvak::json::dump_plain(args);
}

// ---- Decisions ----

namespace {

std::string stringArg(const json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// What the rules look at in one call, derived once per check.
struct Call {
  std::string name;       // judged name
  std::string call_text;  // name, blank, flattened arguments
  std::string command;
  std::string url;
  std::vector<std::string> paths;  // every file the call names ("" for an entry without one)
  std::string cwd, root, home;
};

Call makeCall(std::string_view tool, const json& args, const std::string& cwd) {
  Call c;
  c.name = judgedName(tool);
  c.call_text = c.name + " " + flattenArgs(args);
  c.command = stringArg(args, "command");
  c.url = stringArg(args, "url");
  std::string fp = stringArg(args, "file_path");
  if (!fp.empty()) c.paths.push_back(fp);
  if (c.name == "MultiEdit" && args.is_object()) {
    auto it = args.find("files");
    if (it != args.end() && it->is_array()) {
      for (const auto& e : *it) c.paths.push_back(stringArg(e, "file_path"));
    }
  }
  if (c.paths.empty()) c.paths.push_back("");
  c.cwd = cwd;
  c.root = findProjectRoot(cwd);
  c.home = userHome();
  return c;
}

bool cwdApplies(const Rule& r, const Call& c) { return r.cwd.empty() || cwdMatches(r.cwd, c.cwd); }

bool matchesToolList(const std::vector<std::string>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (str::equal_fold(t, name)) return true;
  return false;
}

bool bashSpecMatchesAny(const Spec& spec, std::string_view command) {
  if (spec.bare) return true;
  for (const auto& sub : bashSubcommands(command))
    if (bashGlobMatch(spec, sub)) return true;
  return false;
}

// How a path rule meets a call that names several files: a deny or ask rule
// matches when any file matches; an allow rule only when every file does.
enum class Paths { Any, Every };

bool pathsMatch(const Spec& spec, const Call& c, Paths q) {
  if (spec.bare) return true;
  for (const auto& p : c.paths) {
    bool m = pathMatch(spec, p, c.cwd, c.root, c.home);
    if (q == Paths::Any && m) return true;
    if (q == Paths::Every && !m) return false;
  }
  return q == Paths::Every;
}

bool ruleMatches(const Rule& r, const Call& c, Paths q) {
  if (!cwdApplies(r, c)) return false;
  if (r.compiled_re) {
    if (!r.tools.empty() && !matchesToolList(r.tools, c.name)) return false;
    return regexFind(*r.compiled_re, c.call_text);
  }
  if (!r.compiled) return false;
  const Spec& s = r.spec;
  if (s.is_regex) return s.re && regexFind(*s.re, c.call_text);
  if (!specApplies(s.tool, c.name)) return false;
  if (s.tool == "mcp") return mcpMatch(s.arg, c.name);
  if (s.tool == "Bash") return bashSpecMatchesAny(s, c.command);
  if (s.tool == "Read" || s.tool == "Edit" || s.tool == "Write") return pathsMatch(s, c, q);
  if (s.tool == "Agent") return s.bare || agentMatch(s.arg, c.name);
  if (s.tool == "WebFetch") return s.bare || domainMatch(s.arg, c.url);
  return s.bare;
}

const Rule* firstMatch(const std::vector<Rule>& rules, const Call& c, Paths q) {
  for (const auto& r : rules)
    if (ruleMatches(r, c, q)) return &r;
  return nullptr;
}

std::string reasonOr(const Rule& r, std::string_view fallback) {
  return r.reason.empty() ? std::string(fallback) : r.reason;
}

// Allow rules for a shell command: a regex rule over the call text, or every
// subcommand read-only or covered by a Bash rule.
bool bashAllowed(const std::vector<Rule>& allow, const Call& c) {
  for (const auto& r : allow) {
    if (!cwdApplies(r, c)) continue;
    if (r.compiled_re) {
      if ((r.tools.empty() || matchesToolList(r.tools, "Bash")) && regexFind(*r.compiled_re, c.call_text))
        return true;
    } else if (r.compiled && r.spec.is_regex && r.spec.re && regexFind(*r.spec.re, c.call_text)) {
      return true;
    }
  }
  for (const auto& sub : bashSubcommands(c.command)) {
    if (isReadOnlyCommand(sub)) continue;
    bool eligible = prefixRuleMayCover(sub);
    bool covered = false;
    for (const auto& r : allow) {
      if (r.compiled_re || !r.compiled || r.spec.is_regex || r.spec.tool != "Bash" || !cwdApplies(r, c)) continue;
      if (r.spec.bare || (eligible && bashGlobMatch(r.spec, sub))) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

bool underWorkingDir(const Call& c, const PermSet& ps) {
  for (const auto& p : c.paths) {
    if (p.empty()) continue;
    std::string abs = resolveAbsPath(p, c.cwd);
    bool inside = cwdMatches(c.cwd, abs);
    for (const auto& d : ps.additional_directories) inside = inside || cwdMatches(d, abs);
    if (!inside) return false;
  }
  return true;
}

bool isReadTool(std::string_view n) { return n == "Read" || n == "Glob" || n == "Grep" || n == "mime"; }
bool isEditTool(std::string_view n) { return n == "Edit" || n == "Write" || n == "revert" || n == "MultiEdit"; }

constexpr const char* kNotOnAllowList = "command is not on the allow list — confirm before running";

}  // namespace

std::pair<Decision, std::string> CheckArgs(const Config& cfg, std::string_view tool, const json& args,
                                           const std::string& cwd) {
  std::string name = judgedName(tool);
  if (name == "ask_squad" || name == "route_to_squad" || name == "handoff_to_router")
    return {Decision::Allow, "internal routing control"};
  const PermSet& ps = cfg.permissions;
  Call c = makeCall(tool, args, cwd);

  if (const Rule* r = firstMatch(ps.deny, c, Paths::Any)) return {Decision::Deny, reasonOr(*r, "denied by rule")};
  if (ps.default_mode == Mode::BypassPermissions) return {Decision::Allow, "bypassPermissions mode"};
  bool bash_command = c.name == "Bash" && !c.command.empty();
  if (ps.default_mode == Mode::Plan) {
    if (isReadTool(c.name)) return {Decision::Allow, "plan mode (read-only)"};
    if (isEditTool(c.name)) return {Decision::Deny, "plan mode forbids edits"};
    if (bash_command && !allReadOnly(c.command))
      return {Decision::Deny, "plan mode forbids non-read-only commands"};
  }
  if (const Rule* r = firstMatch(ps.ask, c, Paths::Any)) return {Decision::Ask, reasonOr(*r, kNotOnAllowList)};
  if (bash_command && allReadOnly(c.command)) return {Decision::Allow, "read-only command"};
  if (ps.default_mode == Mode::AcceptEdits) {
    if (isEditTool(c.name) && underWorkingDir(c, ps)) return {Decision::Allow, "acceptEdits mode"};
    if (bash_command && isCommonFsCommand(c.command)) return {Decision::Allow, "acceptEdits mode"};
  }
  if (bash_command) {
    if (bashAllowed(ps.allow, c)) return {Decision::Allow, "allowed by rule"};
  } else if (const Rule* r = firstMatch(ps.allow, c, Paths::Every)) {
    return {Decision::Allow, reasonOr(*r, "allowed by rule")};
  }
  if (ps.default_mode == Mode::DontAsk) return {Decision::Deny, "dontAsk mode: tool not pre-approved"};
  return {Decision::Ask, kNotOnAllowList};
}

std::pair<Decision, std::string> Check(const Config& cfg, std::string_view tool, std::string_view args_json,
                                       const std::string& cwd) {
  json args = json::object();
  if (!args_json.empty()) {
    auto parsed = ruvak::json::parse(args_json);
    if (parsed.ok() && parsed->is_object()) args = std::move(*parsed);
  }
  return CheckArgs(cfg, tool, args, cwd);
}

}  // namespace ruvak::permissions
