#include "agent/build_toolsets.hpp"

#include "agent/permission_asker.hpp"
#include "base/strings.hpp"
#include "internal/attest/attest.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "internal/docindex/docindex.hpp"
#include "internal/regindex/regindex.hpp"
#include "internal/sessindex/sessindex.hpp"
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
      {"mcp", {}},  // the toolsets of the agent's MCP servers
      // The documentation navigation tools, then the documentation index's.
      {"docs",
       [](const ToolGroupContext& g, AgentTools& out) {
         const paths::Env env = g.in.env;
         for (auto& t : docindex::nav_tools([env] { return docindex::roots(env); })) append_unique_tool(out.tools, t);
         if (g.in.indexes && g.in.indexes->docs)
           for (auto& t : docindex::tools(g.in.indexes->docs())) append_unique_tool(out.tools, t);
       }},
      {"Skill", {}},       // the skills toolset
      {"softskills", {}},  // the soft-skills toolset
      {"tests", {}},       // run_tests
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
      {"astgrep", {}},  // ast_grep_search, ast_grep_rewrite
      // Past sessions: the session index when there is one, else the scan.
      {"sessions",
       [](const ToolGroupContext& g, AgentTools& out) {
         sessindex::Deps deps{{}, paths::logs_dir(g.in.env)};
         if (g.in.indexes && g.in.indexes->sessions) deps.index = g.in.indexes->sessions;
         for (auto& t : sessindex::tools(std::move(deps))) append_unique_tool(out.tools, t);
       }},
      {"settings", {}},  // settings tools
      // The registry tools join here as they land, before the index's.
      {"registries",
       [](const ToolGroupContext& g, AgentTools& out) {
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
         for (auto& t : codeindex::tools(index)) append_unique_tool(out.tools, t);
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
