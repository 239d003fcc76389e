#include "agent/build_toolsets.hpp"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/permission_asker.hpp"
#include "agent/project_trust.hpp"
#include "agent/registries_deps.hpp"
#include "agent/runtime_config.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "internal/astgrep/astgrep.hpp"
#include "internal/attest/attest.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "internal/docindex/docindex.hpp"
#include "internal/mcp/config.hpp"
#include "internal/mcp/pool.hpp"
#include "internal/regindex/regindex.hpp"
#include "internal/registries/deps.hpp"
#include "internal/sessindex/sessindex.hpp"
#include "internal/settings/settings.hpp"
#include "internal/skills/skills.hpp"
#include "internal/softskills/softskills.hpp"
#include "internal/testrun/testrun.hpp"
#include "internal/tools/calc.hpp"
#include "internal/tools/tools.hpp"
#include "internal/tools/web.hpp"
#include "internal/tools/websearch.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/mcp_origin.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

namespace {

// An MCP server's tool as an agent mounted it: the permission gate judges
// it under every name the agent mounted its server as (several configured
// servers may share one process).
class MountedMcpTool final : public runtime::Tool, public runtime::McpServed {
 public:
  MountedMcpTool(runtime::ToolPtr inner, std::vector<std::string> servers)
      : inner_(std::move(inner)), servers_(std::move(servers)) {}
  std::string name() const override { return inner_->name(); }
  std::string description() const override { return inner_->description(); }
  std::optional<genai::FunctionDeclaration> declaration() const override { return inner_->declaration(); }
  bool is_long_running() const override { return inner_->is_long_running(); }
  std::optional<runtime::McpOrigin> mcp_origin() const override {
    auto origin = runtime::mcp_origin_of(*inner_);
    return runtime::McpOrigin{servers_, origin ? origin->tool : inner_->name()};
  }
  Result<nlohmann::json> run(runtime::ToolContext& tc, const nlohmann::json& args) override {
    return inner_->run(tc, args);
  }
  Status check_args(const nlohmann::json& args) const override { return inner_->check_args(args); }

 private:
  const runtime::ToolPtr inner_;
  const std::vector<std::string> servers_;
};

// The toolsets of an agent's MCP servers as one, in configuration order,
// each tool carrying the names its server was mounted as. Two servers may
// offer a tool of one name: the first server keeps it, the other's is left
// out (a model request holds each name once), and the clash is told once per
// process on standard error, one line per pair of servers naming the tools,
// both servers and the one whose tools are used.
class MountedMcpToolset final : public runtime::Toolset {
 public:
  struct Server {
    runtime::ToolsetPtr toolset;
    std::vector<std::string> names;  // the first names it in messages
  };
  explicit MountedMcpToolset(std::vector<Server> servers) : servers_(std::move(servers)) {}

  std::string name() const override { return servers_.size() == 1 ? servers_.front().toolset->name() : "mcp"; }

  Result<std::vector<runtime::ToolPtr>> tools(runtime::CallbackContext& cc) override {
    std::vector<runtime::ToolPtr> out;
    std::map<std::string, size_t, std::less<>> owner;  // tool name -> the server that keeps it
    // (kept, left out) -> the tools of the left-out server it hides
    std::map<std::pair<size_t, size_t>, std::vector<std::string>> clashes;
    for (size_t i = 0; i < servers_.size(); ++i) {
      auto listed = servers_[i].toolset->tools(cc);
      if (!listed.ok())
        return Error::wrap(fmt::format("toolset {}", str::quote(servers_[i].toolset->name())), listed.error());
      for (auto& t : *listed) {
        if (!t) continue;
        auto [it, fresh] = owner.emplace(t->name(), i);
        if (fresh) {
          out.push_back(std::make_shared<MountedMcpTool>(std::move(t), servers_[i].names));
        } else if (it->second != i) {
          clashes[{it->second, i}].push_back(t->name());
        }
      }
    }
    for (const auto& [pair, names] : clashes)
      report_clash(servers_[pair.first].names.front(), servers_[pair.second].names.front(), names);
    return out;
  }

  Status process_request(runtime::ToolContext& tc, genai::LLMRequest& req) override {
    for (const auto& s : servers_) RUVAK_TRY(s.toolset->process_request(tc, req));
    return ok_status();
  }

 private:
  static void report_clash(const std::string& kept, const std::string& left_out,
                           const std::vector<std::string>& tools) {
    static std::mutex mu;
    static std::set<std::string>* reported = new std::set<std::string>;
    std::vector<std::string> fresh;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& t : tools) {
        std::string key = fmt::format("{}:{}{}:{}{}", kept.size(), kept, left_out.size(), left_out, t);
        if (reported->insert(std::move(key)).second) fresh.push_back(str::quote(t));
      }
    }
    if (fresh.empty()) return;
    secrets::write_stderr(
        fmt::format("mcp servers {} and {} both offer {} {}; the {} of {} {} used\n", str::quote(kept),
                    str::quote(left_out), fresh.size() == 1 ? "the tool" : "the tools", str::join(fresh, ", "),
                    fresh.size() == 1 ? "one" : "ones", str::quote(kept), fresh.size() == 1 ? "is" : "are"));
  }

  const std::vector<Server> servers_;
};

// A soft-skill library that cannot be used this run (one in the project
// whose directory leads out of it, say) is named once with why, not left
// out in silence; `instead` says what the agent gets.
void tell_library_refused(const std::string& dir, const Error& why, std::string_view instead) {
  static std::mutex mu;
  static std::set<std::string>* told = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!told->insert(dir).second) return;
  }
  const std::string note = fmt::format("soft skills: the library {} is not used this run: {}; {}", str::visible(dir),
                                       why.message(), instead);
  secrets::write_stderr(note + "\n");
}

// The read check the index and documentation tools get: the squad's, which
// refuses every file until its gate fills it in; none (every file) without a
// squad.
semindex::MayRead index_read_check(const ToolGroupInputs& in, const std::string& agent) {
  if (!in.may_read) return {};
  return [check = in.may_read, agent](const std::string& abs) { return *check && (*check)(agent, abs); };
}

}  // namespace

McpHandles filter_mcp_handles(const McpHandles& in, const std::vector<std::string>& servers) {
  std::set<std::string> wanted;
  for (const auto& s : servers) {
    std::string n = str::to_lower(str::trim_space(s));
    if (!n.empty()) wanted.insert(std::move(n));
  }
  McpHandles out;
  if (wanted.empty()) return out;
  for (size_t i = 0; i < in.handles.size() && i < in.names.size(); ++i) {
    if (!wanted.count(str::to_lower(str::trim_space(in.names[i])))) continue;
    auto seen = std::find(out.handles.begin(), out.handles.end(), in.handles[i]);
    if (seen != out.handles.end()) {
      out.selected_as[static_cast<size_t>(seen - out.handles.begin())].push_back(in.names[i]);
      continue;
    }
    out.handles.push_back(in.handles[i]);
    out.names.push_back(in.names[i]);
    out.selected_as.push_back({in.names[i]});
  }
  return out;
}

std::vector<a2a::Agent> select_a2a_agents(const a2a::Config* cfg, const std::vector<std::string>& names) {
  std::vector<a2a::Agent> out;
  if (!cfg) return out;
  for (const auto& raw : names) {
    std::string name(str::trim_space(raw));
    if (name.empty()) continue;
    auto it = cfg->agents.find(name);
    if (it == cfg->agents.end()) continue;
    out.push_back(it->second);
    out.back().name = name;
  }
  return out;
}

std::string build_a2a_instruction(const std::vector<a2a::Agent>& agents) {
  std::string out =
      "\n# Remote A2A Agents\n\n"
      "The following remote agents are reachable over the Agent-to-Agent (A2A) JSON-RPC protocol. Each is mounted as "
      "a separate tool whose name starts with `a2a_`. Call the relevant `a2a_*` tool with a single `prompt` argument "
      "describing the task; it returns the remote agent's full text response.\n\n"
      "IMPORTANT — routing rules:\n"
      "- A listed remote agent is reached only through its `a2a_*` tool. Never use `teammate_tell`, `teammate_ask` or "
      "any other mailbox tool for it: those serve the in-process mailboxes between this program's own agents, and a "
      "remote agent never reads them.\n"
      "- When the user names one of these agents (\"ask <name> to ...\", \"have <name> check ...\", \"delegate to "
      "<name>\"), route the task to its tool.\n"
      "- When the user names a specific remote session, pass that name as `session_name`; without it every call is "
      "stateless and starts a throwaway session on the remote. Never guess a session name: use the one the user gave, "
      "or ask for it.\n"
      "- When the user asks to create a remote session, pass `session_name` together with `create: true`. Session "
      "names are lower-case kebab case (letters, digits, dashes); when the name the user gave is not valid, ask for a "
      "valid one rather than altering it yourself.\n"
      "- The tool returns the remote agent's reply as text. Surface that reply to the user; do not paraphrase unless "
      "asked.\n\n"
      "Available peers:\n";
  for (const auto& a : agents) {
    std::string desc(str::trim_space(a.description));
    out += fmt::format("- tool `a2a_{}` → remote agent {} at {} — {}\n", a2a::sanitize_tool_name(a.name),
                       str::quote(a.name), a.url, desc.empty() ? "no description" : desc);
  }
  return out;
}

bool append_unique_tool(std::vector<runtime::ToolPtr>& tools, const runtime::ToolPtr& tool) {
  if (!tool) return false;
  const std::string name = tool->name();
  for (const auto& t : tools)
    if (t->name() == name) return false;
  tools.push_back(tool);
  return true;
}

std::vector<std::string> tool_names(const std::vector<runtime::ToolPtr>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

std::map<std::string, runtime::ToolPtr> build_named_tool_map(const std::string& serpapi_key,
                                                             const std::string& serper_key,
                                                             std::shared_ptr<const tools::FollowRule> web_follow) {
  std::map<std::string, runtime::ToolPtr> out;
  for (auto& t : tools::make_tools()) out[t->name()] = t;
  for (auto& t : tools::make_calc_tools()) out[t->name()] = t;
  for (auto& t : tools::make_web_tools(web_follow)) out[t->name()] = t;
  // A keyed search replaces DuckDuckGo; Serper wins over SerpAPI.
  for (auto& t : tools::make_ddg_tools()) out[t->name()] = t;
  for (auto& t : tools::make_serpapi_tools(serpapi_key)) out[t->name()] = t;
  for (auto& t : tools::make_serper_tools(serper_key)) out[t->name()] = t;
  return out;
}

namespace {

// The groups of single tools whose names need no key, in the order
// build_named_tool_map adds them.
enum NamedGroup { kCoreTools, kCalcTools, kWebTools, kDDGTools };

std::vector<runtime::ToolPtr> make_named_group(int group, const std::shared_ptr<const tools::FollowRule>& web_follow) {
  switch (group) {
    case kCoreTools: return tools::make_tools();
    case kCalcTools: return tools::make_calc_tools();
    case kWebTools: return tools::make_web_tools(web_follow);
    default: return tools::make_ddg_tools();
  }
}

// Which of those groups gives each name (the last to add it), learned once
// from one build of each: the names do not depend on what a build is given.
const std::map<std::string, int, std::less<>>& named_group_of() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, int, std::less<>>;
    for (int g : {kCoreTools, kCalcTools, kWebTools, kDDGTools})
      for (const auto& tool : make_named_group(g, {})) (*t)[tool->name()] = g;
    return t;
  }();
  return *table;
}

// The last tool of that name in the list, as a map filled in order keeps it.
runtime::ToolPtr last_named(const std::vector<runtime::ToolPtr>& list, std::string_view name) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if ((*it)->name() == name) return *it;
  return nullptr;
}

}  // namespace

NamedToolFinder::NamedToolFinder(std::string serpapi_key, std::string serper_key,
                                 std::shared_ptr<const tools::FollowRule> web_follow)
    : serpapi_key_(std::move(serpapi_key)), serper_key_(std::move(serper_key)), web_follow_(std::move(web_follow)) {}

runtime::ToolPtr NamedToolFinder::find(std::string_view name) {
  if (!keyed_built_) {
    keyed_built_ = true;
    serpapi_ = tools::make_serpapi_tools(serpapi_key_);
    serper_ = tools::make_serper_tools(serper_key_);
  }
  // A keyed search replaces DuckDuckGo; Serper wins over SerpAPI.
  if (auto t = last_named(serper_, name)) return t;
  if (auto t = last_named(serpapi_, name)) return t;
  const auto& groups = named_group_of();
  auto g = groups.find(name);
  if (g == groups.end()) return nullptr;
  auto built = built_.find(g->second);
  if (built == built_.end()) built = built_.emplace(g->second, make_named_group(g->second, web_follow_)).first;
  return last_named(built->second, name);
}

std::string web_search_choice(const std::vector<std::string>& entries, const std::string& serpapi_key,
                              const std::string& serper_key) {
  auto listed = [&](std::string_view name) {
    for (const auto& e : entries)
      if (e == name) return true;
    return false;
  };
  if (listed("serper") && !str::trim_space(serper_key).empty()) return "serper";
  if (listed("serpapi") && !str::trim_space(serpapi_key).empty()) return "serpapi";
  if (listed("ddg")) return "ddg";
  return "";
}

std::vector<std::string> default_tool_keys(std::string_view agent_name) {
  if (agent_name == "investigator") return {"fs", "mcp"};
  return {};
}

bool is_lead_only_group(std::string_view entry) {
  return entry == "planning" || entry == "worktree" || entry == "bg" || entry == "lsp" || entry == "spawn";
}

const std::map<std::string, ToolGroupMount, std::less<>>& tool_group_table() {
  static const auto* table = new std::map<std::string, ToolGroupMount, std::less<>>{
      // The built-in file and shell tools.
      {"fs",
       [](const ToolGroupContext&, AgentTools& out) {
         for (auto& t : tools::make_tools()) append_unique_tool(out.tools, t);
       }},
      // The calculator.
      {"calc",
       [](const ToolGroupContext&, AgentTools& out) {
         for (auto& t : tools::make_calc_tools()) append_unique_tool(out.tools, t);
       }},
      // WebFetch and html_to_markdown.
      {"web",
       [](const ToolGroupContext& g, AgentTools& out) {
         for (auto& t : tools::make_web_tools(g.in.web_follow)) append_unique_tool(out.tools, t);
       }},
      // These three mount nothing at their place: together they choose the
      // one WebSearch tool, which goes first.
      {"ddg", {}},
      {"serpapi", {}},
      {"serper", {}},
      // Groups whose tools are not part of the program yet: each mounts
      // nothing until its tools land.
      // The toolsets of the MCP servers the agent names.
      {"mcp",
       [](const ToolGroupContext& g, AgentTools& out) {
         // Mounted once, at the first "mcp" entry.
         if (!g.mcp || !out.mcp_servers.empty()) return;
         McpHandles kept = filter_mcp_handles(*g.mcp, g.agent.mcp_servers);
         std::vector<MountedMcpToolset::Server> servers;
         for (size_t i = 0; i < kept.handles.size(); ++i) {
           out.mcp_servers.push_back(kept.names[i]);
           if (kept.handles[i]->toolset) servers.push_back({kept.handles[i]->toolset, kept.selected_as[i]});
         }
         if (!servers.empty()) out.toolsets.push_back(std::make_shared<MountedMcpToolset>(std::move(servers)));
       }},
      // The documentation navigation tools, then the documentation index's.
      {"docs",
       [](const ToolGroupContext& g, AgentTools& out) {
         const paths::Env env = g.in.env;
         const semindex::MayRead may_read = index_read_check(g.in, g.agent.name);
         for (auto& t : docindex::nav_tools([env] { return docindex::roots(env); }, may_read))
           append_unique_tool(out.tools, t);
         if (g.in.indexes && g.in.indexes->docs)
           for (auto& t : docindex::tools(g.in.indexes->docs(), may_read)) append_unique_tool(out.tools, t);
       }},
      {"tests",
       [](const ToolGroupContext&, AgentTools& out) {
         for (auto& t : testrun::tools()) append_unique_tool(out.tools, t);
       }},
      // The agent's own skills toolset (its allow-list), else the lead's.
      {"Skill",
       [](const ToolGroupContext& g, AgentTools& out) {
         auto own = skills::make_toolset(Context::background(), g.agent.skills, g.in.env);
         runtime::ToolsetPtr ts = own.ok() ? *own : g.in.lead_skills;
         if (ts) out.toolsets.push_back(ts);
       }},
      // A sub-agent's own soft-skill directory when it has one apart from
      // the library root (without recall), else the lead's soft skills.
      {"softskills",
       [](const ToolGroupContext& g, AgentTools& out) {
         runtime::ToolsetPtr ts = g.in.lead_softskills;
         const std::string root = g.in.settings ? g.in.settings->soft_skills_dir : "";
         std::string dir = g.agent.soft_skills_dir;
         if (dir.empty() && !g.agent.name.empty() && !root.empty()) dir = path::join({root, g.agent.name});
         if (!g.in.lead && !dir.empty() && dir != root) {
           auto own = softskills::make_toolset(Context::background(), dir, nullptr, g.in.env);
           if (own.ok()) {
             ts = skills::read_for_agent(*own);
           } else {
             tell_library_refused(dir, own.error(),
                                  ts ? "the agent reads the lead's soft skills" : "the soft-skill tools are left out");
           }
         }
         if (ts) out.toolsets.push_back(ts);
       }},
      {"attest",
       [](const ToolGroupContext& g, AgentTools& out) {
         if (!g.in.attestations) return;
         auto t = attest::tools(g.in.attestations, [](runtime::ToolContext& tc) { return real_session_id(tc); });
         if (!t.ok()) {
           // The tool's record is fixed: failing to build it is a program fault.
           std::fprintf(stderr, "fatal: %s\n", t.error().message().c_str());
           std::abort();
         }
         for (auto& tool : *t) append_unique_tool(out.tools, tool);
       }},
      {"astgrep",
       [](const ToolGroupContext&, AgentTools& out) {
         for (auto& t : astgrep::tools()) append_unique_tool(out.tools, t);
       }},
      // Past sessions: the session index when there is one, else the scan.
      {"sessions",
       [](const ToolGroupContext& g, AgentTools& out) {
         sessindex::Deps deps{{}, paths::logs_dir(g.in.env)};
         if (g.in.indexes && g.in.indexes->sessions) deps.index = g.in.indexes->sessions;
         for (auto& t : sessindex::tools(std::move(deps))) append_unique_tool(out.tools, t);
       }},
      {"settings",
       [](const ToolGroupContext& g, AgentTools& out) {
         // While the project is not trusted the tools read and write the
         // user's configuration alone; the start-up check loads it all.
         paths::Env env = with_project_trust(g.in.env, g.in.project_trust);
         settings::Deps deps{request_reload, env, configuration_start_check(g.in.env)};
         for (auto& t : settings::new_tools(std::move(deps))) append_unique_tool(out.tools, t);
       }},
      // The registry tools, then the registry index's.
      {"registries",
       [](const ToolGroupContext& g, AgentTools& out) {
         if (g.in.registries)
           for (auto& t : registries::new_tools(g.in.registries)) append_unique_tool(out.tools, t);
         if (!g.in.indexes || !g.in.indexes->registries) return;
         for (auto& t : regindex::tools(g.in.indexes->registries())) append_unique_tool(out.tools, t);
       }},
      // The code index's tools, with the file tools that searching needs
      // unless "fs" (or the tool itself) is listed.
      {"code_search",
       [](const ToolGroupContext& g, AgentTools& out) {
         if (!g.in.indexes || !g.in.indexes->code) return;
         auto index = g.in.indexes->code();
         if (!index) return;
         for (auto& t : codeindex::tools(index, index_read_check(g.in, g.agent.name))) append_unique_tool(out.tools, t);
         auto listed = [&](std::string_view name) {
           return std::find(g.entries.begin(), g.entries.end(), name) != g.entries.end();
         };
         if (listed("fs")) return;
         for (auto& t : tools::make_tools()) {
           const std::string name = t->name();
           if ((name == "Read" || name == "Grep" || name == "Glob") && !listed(name)) append_unique_tool(out.tools, t);
         }
       }},
  };
  return *table;
}

namespace {

constexpr const char* kSettingsSection =
    "SETTINGS MANAGEMENT \u2014 you can read and change any ruvak setting on the user's behalf:\n"
    "- Read first: `get_settings` with a section (agents, models, permissions, mcp, a2a, hooks, squads, server, "
    "preferences) shows its current value and the config layer it lives in; credentials are redacted. Call it "
    "without a section to list the sections.\n"
    "- Change with the most specific tool: `set_preference` for theme, locale and notifications; `set_agent` for "
    "one agent's definition; `set_model` for a models.json entry; otherwise `update_config` or `remove_config` as "
    "an edit at a JSON pointer within a section.\n"
    "- Change settings only when the user explicitly asks for it, and first say in plain language what you are "
    "about to change.\n"
    "- Security-sensitive changes (permissions, hooks, MCP servers, A2A peers, credentials, connection fields) "
    "raise a confirmation by themselves: do not ask twice, and when the user declines, leave it.\n"
    "- Relay what each write reports: the file and layer written, whether a hot reload happened, and whether a "
    "restart is required (a change of the embedding model needs a restart). `settings_history` lists what can be "
    "undone and `rollback_settings` undoes it.\n";

// The handles of the agent's own MCP configuration, when it names one that
// is not the settings' (acquired into `own`); else nothing.
std::optional<McpHandles> own_mcp_handles(const RuntimeAgentConfig& agent, const ToolGroupInputs& in) {
  const std::string settings_path = in.settings ? in.settings->mcp_config_path : "";
  if (agent.mcp_config_path.empty() || agent.mcp_config_path == settings_path || !in.mcp_pool || !in.own_mcp_handles)
    return std::nullopt;
  auto cfg = load_agent_mcp_config(agent, in.project_trust, in.env);
  if (!cfg.ok()) return std::nullopt;
  auto acquired = in.mcp_pool->acquire_all(&*cfg);
  if (!acquired.ok()) return std::nullopt;
  McpHandles out;
  out.handles = acquired->handles;
  for (const auto& s : cfg->server_list()) out.names.push_back(s.name);
  for (const auto& h : acquired->handles) in.own_mcp_handles->push_back(h);
  return out;
}

// The remote agents' tools and section, when the agent names any.
void mount_a2a(const RuntimeAgentConfig& agent, const ToolGroupInputs& in, AgentTools& out,
               std::vector<std::string>& sections) {
  if (agent.a2a_agents.empty() || !in.settings || in.settings->a2a_config_path.empty()) return;
  auto cfg = a2a::load_merged(in.env, project_gate(in.project_trust));
  if (!cfg.ok()) return;
  auto selected = select_a2a_agents(&*cfg, agent.a2a_agents);
  std::map<std::string, std::string> owner;  // tool name -> remote agent
  int mounted = 0;
  for (const auto& remote : selected) {
    for (const auto& tool : a2a::make_tools({remote})) {
      auto [it, fresh] = owner.emplace(tool->name(), remote.name);
      if (!fresh) {
        log::printf("agent {}: remote agents {} and {} share the tool name {}; only the first is mounted",
                    str::quote(agent.name), str::quote(it->second), str::quote(remote.name), str::quote(tool->name()));
        continue;
      }
      if (append_unique_tool(out.tools, tool)) ++mounted;
    }
  }
  if (mounted > 0) sections.push_back(build_a2a_instruction(selected));
}

}  // namespace

LeaderToolsets build_leader_toolsets(const Context& ctx, const RuntimeAgentConfig& lead,
                                     const RuntimeSettings& settings, std::shared_ptr<embed::Embedder> embedder,
                                     const paths::Env& env) {
  LeaderToolsets out;
  if (auto ts = skills::make_toolset(ctx, lead.skills, env); ts.ok()) out.skills = *ts;
  const std::string dir = lead.soft_skills_dir.empty() ? settings.soft_skills_dir : lead.soft_skills_dir;
  if (auto ts = softskills::make_toolset(ctx, dir, std::move(embedder), env); ts.ok())
    out.softskills = skills::read_for_agent(*ts);
  else
    tell_library_refused(dir.empty() ? paths::soft_skills_dir(env) : dir, ts.error(),
                         "the soft-skill tools are left out");
  return out;
}

LeaderToolsets LeaderToolsetCache::get(const Context& ctx, const RuntimeAgentConfig& lead,
                                       const RuntimeSettings& settings, std::shared_ptr<embed::Embedder> embedder) {
  Key key{lead.skills, lead.soft_skills_dir.empty() ? settings.soft_skills_dir : lead.soft_skills_dir, embedder.get()};
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = built_.find(key); it != built_.end()) return it->second;
  LeaderToolsets made = build_leader_toolsets(ctx, lead, settings, std::move(embedder), env_);
  built_.emplace(std::move(key), made);
  return made;
}

AgentTools tools_for_agent_config(const Context& ctx, const RuntimeAgentConfig& agent, const ToolGroupInputs& in) {
  (void)ctx;
  AgentTools out;
  std::optional<McpHandles> own = own_mcp_handles(agent, in);
  const McpHandles* mcp_in_effect = own ? &*own : in.squad_mcp;
  std::vector<std::string> entries = agent.tools.empty() ? default_tool_keys(agent.name) : agent.tools;
  const std::string serpapi = in.settings ? in.settings->serpapi_key : "";
  const std::string serper = in.settings ? in.settings->serper_key : "";

  // Single tools are found by name, each built with its own group only.
  NamedToolFinder named(serpapi, serper, in.web_follow);
  // The web search that the entries choose goes first.
  const std::string search = web_search_choice(entries, serpapi, serper);
  std::vector<runtime::ToolPtr> chosen;
  if (search == "serper") chosen = tools::make_serper_tools(serper);
  if (search == "serpapi") chosen = tools::make_serpapi_tools(serpapi);
  if (search == "ddg") chosen = tools::make_ddg_tools();
  for (auto& t : chosen) append_unique_tool(out.tools, t);

  const auto& groups = tool_group_table();
  ToolGroupContext gctx{agent, in, entries, mcp_in_effect};
  for (const auto& entry : entries) {
    if (is_lead_only_group(entry)) continue;
    if (auto g = groups.find(entry); g != groups.end()) {
      if (g->second) g->second(gctx, out);
      continue;
    }
    if (auto t = named.find(entry)) append_unique_tool(out.tools, t);
  }

  std::vector<std::string> sections;
  if (std::find(entries.begin(), entries.end(), "settings") != entries.end()) sections.push_back(kSettingsSection);
  if (!out.mcp_servers.empty()) sections.push_back(mcp::build_loader_protocol(out.mcp_servers));
  mount_a2a(agent, in, out, sections);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out.instruction_addon += "\n";
    out.instruction_addon += sections[i];
  }
  if (!sections.empty()) out.instruction_addon += "\n";
  return out;
}

}  // namespace ruvak::agent
