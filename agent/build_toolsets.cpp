#include "agent/build_toolsets.hpp"

#include "agent/permission_asker.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/attest/attest.hpp"
#include "internal/skills/skills.hpp"
#include "internal/softskills/softskills.hpp"
#include "internal/tools/calc.hpp"
#include "internal/tools/tools.hpp"
#include "internal/tools/web.hpp"
#include "internal/tools/websearch.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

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
                                                             const std::string& serper_key) {
  std::map<std::string, runtime::ToolPtr> out;
  for (auto& t : tools::make_tools()) out[t->name()] = t;
  for (auto& t : tools::make_calc_tools()) out[t->name()] = t;
  for (auto& t : tools::make_web_tools()) out[t->name()] = t;
  // A keyed search replaces DuckDuckGo; Serper wins over SerpAPI.
  for (auto& t : tools::make_ddg_tools()) out[t->name()] = t;
  for (auto& t : tools::make_serpapi_tools(serpapi_key)) out[t->name()] = t;
  for (auto& t : tools::make_serper_tools(serper_key)) out[t->name()] = t;
  return out;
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
       [](const ToolGroupContext&, AgentTools& out) {
         for (auto& t : tools::make_web_tools()) append_unique_tool(out.tools, t);
       }},
      // These three mount nothing at their place: together they choose the
      // one WebSearch tool, which goes first.
      {"ddg", {}},
      {"serpapi", {}},
      {"serper", {}},
      // Groups whose tools are not part of the program yet: each mounts
      // nothing until its tools land.
      {"mcp", {}},   // the toolsets of the agent's MCP servers
      {"docs", {}},  // documentation navigation and index tools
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
           if (own.ok()) ts = *own;
         }
         if (ts) out.toolsets.push_back(ts);
       }},
      {"tests", {}},  // run_tests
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
      {"astgrep", {}},      // ast_grep_search, ast_grep_rewrite
      {"sessions", {}},     // session index tools
      {"settings", {}},     // settings tools
      {"registries", {}},   // registry tools
      {"code_search", {}},  // code index tools
  };
  return *table;
}

LeaderToolsets build_leader_toolsets(const Context& ctx, const RuntimeAgentConfig& lead,
                                     const RuntimeSettings& settings, std::shared_ptr<embed::Embedder> embedder,
                                     const paths::Env& env) {
  LeaderToolsets out;
  if (auto ts = skills::make_toolset(ctx, lead.skills, env); ts.ok()) out.skills = *ts;
  const std::string dir = lead.soft_skills_dir.empty() ? settings.soft_skills_dir : lead.soft_skills_dir;
  if (auto ts = softskills::make_toolset(ctx, dir, std::move(embedder), env); ts.ok()) out.softskills = *ts;
  return out;
}

AgentTools tools_for_agent_config(const Context& ctx, const RuntimeAgentConfig& agent, const ToolGroupInputs& in) {
  (void)ctx;
  AgentTools out;
  std::vector<std::string> entries = agent.tools.empty() ? default_tool_keys(agent.name) : agent.tools;
  const std::string serpapi = in.settings ? in.settings->serpapi_key : "";
  const std::string serper = in.settings ? in.settings->serper_key : "";

  auto named = build_named_tool_map(serpapi, serper);
  // The web search that the entries choose goes first.
  const std::string search = web_search_choice(entries, serpapi, serper);
  std::vector<runtime::ToolPtr> chosen;
  if (search == "serper") chosen = tools::make_serper_tools(serper);
  if (search == "serpapi") chosen = tools::make_serpapi_tools(serpapi);
  if (search == "ddg") chosen = tools::make_ddg_tools();
  for (auto& t : chosen) append_unique_tool(out.tools, t);

  const auto& groups = tool_group_table();
  ToolGroupContext gctx{agent, in, entries};
  for (const auto& entry : entries) {
    if (is_lead_only_group(entry)) continue;
    if (auto g = groups.find(entry); g != groups.end()) {
      if (g->second) g->second(gctx, out);
      continue;
    }
    if (auto t = named.find(entry); t != named.end()) append_unique_tool(out.tools, t->second);
  }
  return out;
}

}  // namespace ruvak::agent
