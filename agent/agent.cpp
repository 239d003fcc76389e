/*
 * Builds what a squad's agents need at run time: their model selection, fallback descriptions, and
 * the text sections that tell a model which sub-agents and remote agents it can call. Model
 * construction goes from an agent's configuration through a Selection into the llm layer, failing
 * at once or deferred. The sub-agent section filters the agents first, then writes fixed guidance
 * and one entry per agent, reading skill files from disk for those with the "Skill" tool. The
 * remote section is made from records picked out of the configuration. The functions share no
 * mutable state, but names are compared exactly, so agents should come in with normalised names.
 */
#include "agent/agent.hpp"

#include <set>

#include <yaml-cpp/yaml.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/named_items.hpp"

namespace ruvak::agent {

llm::Selection selection_for_agent(const RuntimeAgentConfig& cfg) {
  llm::Selection sel;
  sel.provider = cfg.params.provider;
  sel.model = cfg.params.model;
  sel.base_url = cfg.params.base_url;
  sel.api_key = cfg.params.api_key;
  sel.disable_streaming = cfg.params.disable_streaming;
  sel.prompt_cache = cfg.prompt_cache;
  // endpoint_file is the field that inherit_agent_model_from_leader copies together with the
  // leader's URL and key, so an agent that inherited such an endpoint gets this flag just as the
  // leader does.
  sel.no_key_fallback = !cfg.params.endpoint_file.empty();
  return sel;
}

Result<genai::ModelPtr> make_model_for_agent(const Context& ctx, const RuntimeAgentConfig& cfg) {
  auto model = llm::make_with_selection(ctx, selection_for_agent(cfg));
  // The quoted name tells which of several agents failed, since the cause underneath comes from
  // the llm layer.
  if (!model.ok()) return Error::wrap(fmt::format("model agent {}", str::quote(cfg.name)), model.error());
  return std::move(model).value();
}

Result<genai::ModelPtr> model_for_agent(const Context& ctx, const RuntimeAgentConfig& cfg, bool defer_errors) {
  // An error returned here does not get the "model agent" prefix; that is added by
  // make_model_for_agent alone.
  if (defer_errors) return llm::make_deferred_with_selection(ctx, selection_for_agent(cfg));
  return make_model_for_agent(ctx, cfg);
}

// ---- Default texts ----

std::string default_agent_description(std::string_view name) {
  // The comparison is exact, so "Leader" would get the generic text at the end; resolved agents
  // have lower-cased names.
  if (name == "leader")
    return "Generic coordinator agent. Specialise it by mounting domain-specific tools, skills, and MCP servers.";
  if (name == "curator") return "Post-session soft-skill curator.";
  if (name == "summariser") return "Condenses long content into a structured brief.";
  if (name == "investigator")
    return "Gathers evidence with read-only tools (file reads, log inspection, MCP queries) and reports findings.";
  return "Specialist helper agent.";
}

std::string default_sub_agent_usage_guidance(std::string_view name) {
  if (name == "helper")
    return "Delegate questions about ruvak itself (how a feature works, what a config field or env var does) \u2014 "
           "it answers from ruvak's documentation and quotes the source. Also delegate when you need to discover, "
           "inspect, install, or link an item from a remote registry; pass the topic and, when linking is needed, "
           "the target agent name.";
  if (name == "summariser")
    return "Send oversized raw output, verbose reports, or user-requested briefs here; expect a lossy structured "
           "brief that preserves source anchors when present.";
  if (name == "investigator")
    return "Delegate focused evidence questions here; expect compact cited findings with sources, confidence, and "
           "open questions. Do not routinely send these reports to summariser unless they are oversized or poorly "
           "structured.";
  // The empty text makes build_sub_agent_capabilities_block leave out the "Use:" line for this
  // agent.
  return "";
}

// Case counts, as it does in normalize_tools: a list holding "skill" does not have the tool
// "Skill".
bool has_tool(const std::vector<std::string>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t == name) return true;
  return false;
}

// ---- Skill catalogue ----

std::pair<std::string, std::string> parse_skill_front_matter(std::string_view bytes) {
  // Input shorter than three bytes fails this comparison too, which is what makes substr(3) below
  // valid.
  if (bytes.substr(0, 3) != "---") return {};
  std::string_view rest = bytes.substr(3);
  size_t start = rest.find_first_not_of("\r\n");
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  // For "---\r\nname: x\r\n---" the rest is "name: x\r\n---" and the match is at 8, so the YAML
  // text is cut to "name: x\r".
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {};
  try {
    // Files written with CR LF line ends parse like the LF ones.
    std::string yaml = str::replace_all(rest.substr(0, close), "\r\n", "\n");
    // The closing match starts at the line feed, so the carriage return before it has no partner
    // left and the replacement above misses it.
    if (!yaml.empty() && yaml.back() == '\r') yaml.pop_back();
    YAML::Node root = YAML::Load(yaml);
    // Empty text, a list or a plain scalar has no keys to read and counts as no front matter.
    if (!root || !root.IsMap()) return {};
    std::string name, description;
    for (auto it = root.begin(); it != root.end(); ++it) {
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      // YAML allows lists and maps as keys; these cannot be one of the two names looked for.
      if (!k.IsScalar()) continue;
      const std::string key = k.Scalar();
      // Passing over other keys before looking at their values lets them hold lists or maps
      // without spoiling the result.
      if (key != "name" && key != "description") continue;
      // A key with nothing after it, as in "description:", leaves its text empty. Without this
      // step it would reach the scalar check and the other field would be lost as well.
      if (v.IsNull()) continue;
      // Both keys are strings; any other shape makes the front matter unusable.
      if (!v.IsScalar()) return {};
      (key == "name" ? name : description) = v.Scalar();
    }
    return {name, description};
  } catch (const YAML::Exception&) {
    // Broken YAML gives the same empty pair as missing front matter, so the catalogue still lists
    // the skill under its directory name.
    return {};
  }
}

std::vector<SkillCatalogEntry> scan_skill_catalog(const std::vector<std::string>& names, const paths::Env& env) {
  const std::vector<std::string> dirs = paths::skills_all_search_dirs(env);
  std::vector<std::string> wanted = names;
  // An empty list asks for every skill, so the names are collected from the directories
  // themselves.
  if (wanted.empty()) {
    std::set<std::string> seen;
    for (const auto& d : dirs) {
      auto entries = fs::list_dir(d);
      // A search directory that cannot be listed is passed over, and the others still count.
      if (!entries.ok()) continue;
      for (const auto& e : *entries) {
        if (!fs::is_dir(path::join({d, e}))) continue;
        // With "go" and "sql" in one directory and "go" and "rust" in the next, "go" is wanted
        // once; find_named decides below which copy describes it.
        if (seen.insert(e).second) wanted.push_back(e);
      }
    }
  }
  std::vector<SkillCatalogEntry> out;
  for (const auto& name : wanted) {
    // A name that is not one directory entry never names a skill directory.
    for (const auto& md : paths::find_named(paths::NamedItem::Skill, dirs, name, env)) {
      // Each way through this body ends in a break, so just the first path found for a name is
      // looked at. If it cannot be read, the name gets no entry.
      auto bytes = fs::read_config_file(md);
      if (!bytes.ok()) break;
      // Its front matter becomes the description the models see.
      auto abs = path::abs(md);
      // Checked before parsing, so neither name nor description of a withheld file gets into the
      // catalogue. If no absolute path can be formed, the path is checked as found.
      if (ctxreads::withheld(ctxreads::Place::SkillFile, abs.ok() ? *abs : md)) break;
      auto [fm_name, fm_desc] = parse_skill_front_matter(*bytes);
      // The front matter's name wins over the directory name. An empty description is kept, and
      // the capabilities block then prints the name alone.
      out.push_back(SkillCatalogEntry{fm_name.empty() ? name : fm_name, fm_desc});
      break;
    }
  }
  return out;
}

// ---- Sub-agent capabilities ----

namespace {

constexpr std::string_view kSubAgentsHeading = "\n\n# Available Sub-Agents\n\n";

// The rule of one call at a time is the default for all entries; the "Parallel" line written for
// agents with several instances lifts it with "unlike the others", so the two texts must stay in
// step.
constexpr std::string_view kSubAgentsDelegation =
    "The sub-agents below are mounted as tools: call one with your request and it returns its findings to you "
    "automatically when it is done. Call at most one sub-agent at a time and wait for its findings before you "
    "decide on another call. When skills in a sub-agent's catalogue match the request, delegate to that sub-agent "
    "and name every applicable skill in your delegation: skills of one domain complement each other, so naming only "
    "the closest match is wrong (the sub-agent may still load more on its own). Likewise, when a sub-agent has an "
    "MCP server whose name or domain matches the request, delegate to it and tell it to use that server instead of "
    "trying the shell first. Never use `transfer_to_agent`: it hands off control of the conversation for good, and "
    "you lose the findings you asked for.\n\n";

constexpr std::string_view kSubAgentsSynchronous =
    "## A sub-agent call is synchronous and one-shot\n\n"
    "A sub-agent call returns only when the sub-agent has finished, and the text it returns is its complete final "
    "answer. Nothing keeps running after the call returns, so never tell the user that you are waiting for a "
    "sub-agent and never repeat a call to let it finish. An empty or vague answer is its answer. Do not call it "
    "again with the same brief: change something instead (a more concrete brief, the skill, tool or MCP server it "
    "should use, a smaller or split task, or another sub-agent). After two unhelpful attempts on the same "
    "sub-agent, stop calling it and either work with your own tools or answer with what you have, saying plainly "
    "which parts are unverified.\n\n";

// The text names the `request` argument and the `Write` tool literally, so a change to either name
// has to be made here too.
constexpr std::string_view kSubAgentsBriefing =
    "## Briefing a sub-agent\n\n"
    "A sub-agent starts with a fresh session and sees only the `request` string you pass; it knows nothing of this "
    "conversation. Brief it with everything it needs: the file paths (with line ranges) that matter, your findings "
    "so far, which skill or MCP server to use, constraints and what is out of scope, and the exact shape of the "
    "answer you want back. A brief of up to about 20 lines goes inline in `request`. For a longer one, first write "
    "it with the `Write` tool to a scratch file (for example `~/.ruvak/logs/brief-<topic>.md`, or a file under the "
    "current worktree) and make the request only name that file and what to do with it: this keeps the brief out "
    "of your transcript and lets you reuse it for a follow-up call.\n\n";

}  // namespace

std::string build_sub_agent_capabilities_block(const std::vector<RuntimeAgentConfig>& agents, const paths::Env& env) {
  // The pointers refer into `agents`, which outlives them. Filtering comes first so that a list
  // with no agent left gives no heading or guidance at all.
  std::vector<const RuntimeAgentConfig*> kept;
  for (const auto& a : agents)
    if (a.enabled && a.name != "leader" && a.name != "curator") kept.push_back(&a);
  if (kept.empty()) return "";
  std::string out(kSubAgentsHeading);
  out += kSubAgentsDelegation;
  out += kSubAgentsSynchronous;
  out += kSubAgentsBriefing;
  for (const auto* a : kept) {
    out += fmt::format("**{}**: {}\n", a->name,
                       a->description.empty() ? default_agent_description(a->name) : a->description);
    if (std::string use = default_sub_agent_usage_guidance(a->name); !use.empty())
      out += fmt::format("  - Use: {}\n", use);
    if (!a->tools.empty()) out += fmt::format("  - Tools: {}\n", str::join(a->tools, ", "));
    // Resolved agents have at least one instance, so the line appears from two on; with 3 it reads
    // "up to 3 times".
    if (a->max_instances > 1) {
      out += fmt::format(
          "  - Parallel: unlike the others, you may call this one up to {} times in the same response, one call per "
          "independent job; the calls run in parallel.\n",
          a->max_instances);
    }
    // Servers are named just for agents that also have the "mcp" tool, so that a lead is not
    // pointed to servers through an agent without it.
    if (has_tool(a->tools, "mcp") && !a->mcp_servers.empty())
      out += fmt::format("  - MCP servers: {}\n", str::join(a->mcp_servers, ", "));
    if (has_tool(a->tools, "Skill")) {
      // An agent with the "Skill" tool but an empty skills list advertises every skill found,
      // because the scan reads an empty list as all. The files are read again each time the block
      // is built.
      auto catalog = scan_skill_catalog(a->skills, env);
      // Checked first so that the heading never stands without a bullet under it.
      if (!catalog.empty()) {
        out += "  - Skills available to this agent:\n";
        for (const auto& e : catalog) {
          if (e.description.empty())
            out += fmt::format("      \u2022 {}\n", e.name);
          else
            out += fmt::format("      \u2022 {} \u2014 {}\n", e.name, e.description);
        }
      }
    }
    out += "\n";
  }
  return out;
}

// ---- Remote agents ----

std::vector<RemoteAgent> select_a2a_agents(const std::map<std::string, RemoteAgent>* configured,
                                           const std::vector<std::string>& names) {
  std::vector<RemoteAgent> out;
  // Here an empty list means no remote agents, unlike scan_skill_catalog, where it means all
  // skills.
  if (!configured || names.empty()) return out;
  for (const auto& raw : names) {
    std::string name(str::trim_space(raw));
    if (name.empty()) continue;
    auto it = configured->find(name);
    // A name without a configured agent is dropped without an error.
    if (it == configured->end()) continue;
    // A copy, so setting the name leaves the configuration as it was.
    RemoteAgent a = it->second;
    a.name = name;
    out.push_back(std::move(a));
  }
  return out;
}

std::string sanitize_a2a_tool_name(std::string_view name) {
  // Trimmed first, otherwise spaces at the ends would turn into underscores.
  std::string_view t = str::trim_space(name);
  std::string out;
  bool in_run = false;
  for (char c : t) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (safe) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      // Only replaced characters form a run; an underscore from the name itself is kept, so "a _b"
      // gives "a__b".
      out += '_';
      in_run = true;
    }
  }
  return out;
}

std::string build_a2a_instruction(const std::vector<RemoteAgent>& agents) {
  // Unlike the sub-agent block, this one returns its heading and rules even for an empty list, so
  // a caller that wants no section must check for that.
  std::string out = "\n# Remote A2A Agents\n\n";
  out +=
      "The following remote agents are reachable over the Agent-to-Agent (A2A) JSON-RPC protocol. Each is mounted as "
      "a separate tool whose name starts with `a2a_`. Call the relevant `a2a_*` tool with a single `prompt` argument "
      "describing the task; it returns the remote agent's full text response.\n\n";
  out += "IMPORTANT \u2014 routing rules:\n";
  out +=
      "- A remote agent listed below is reached only through its own `a2a_*` tool. Never use `teammate_tell`, "
      "`teammate_ask` or any other mailbox tool for it: those tools carry messages between ruvak's own in-process "
      "agents and cannot reach a remote agent.\n";
  out +=
      "- When the user names one of these agents (\"ask X\", \"have X do this\", \"check with X\"), call that agent's "
      "`a2a_*` tool.\n";
  out +=
      "- When the user names a specific remote session, pass that name as `session_name`. Without it every call is "
      "stateless and the remote agent remembers nothing of earlier calls. Never guess or invent a session name; use "
      "only a name the user gave you or one a previous reply returned.\n";
  out +=
      "- When the user asks you to create a remote session, pass `session_name` together with `create:true`. Session "
      "names are lower-case kebab case (letters, digits and dashes). If the name the user gave is not valid, ask for "
      "a valid one instead of altering it yourself.\n";
  out +=
      "- The tool returns the remote agent's reply as text. Surface that reply to the user; do not paraphrase unless "
      "asked.\n\n";
  out += "Available peers:\n";
  for (const auto& a : agents) {
    std::string desc(str::trim_space(a.description));
    // An agent "build bot" is shown as tool `a2a_build_bot`. The mounted tool has to get its name
    // through the same function, or the model would call one that does not exist.
    out += fmt::format("- tool `a2a_{}` \u2192 remote agent {} at {} \u2014 {}\n", sanitize_a2a_tool_name(a.name),
                       str::quote(a.name), a.url, desc.empty() ? "no description" : desc);
  }
  return out;
}

}  // namespace ruvak::agent
