/*
 * Turns one squad's configuration into a running squad: a lead agent with tools and an
 * instruction, its sub-agents, the plugins around them and a runner. build_squad_instance does
 * this in one pass whose order matters, since later steps use what earlier ones made: first the
 * lead's configuration and model, then MCP handles, tools, the permission gate, sub-agents, and
 * last the runner. Two rules, for following redirects and for reading files, are handed out empty
 * and filled in once the gate exists. The closer in the result stops the gate, closes the plugins
 * and gives back the MCP handles.
 */
#include "agent/squad.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/build_plugins.hpp"
#include "agent/build_subagents.hpp"
#include "agent/build_toolsets.hpp"
#include "agent/coding_efficiency_plugin.hpp"
#include "agent/curate_tool.hpp"
#include "agent/hooks_plugin.hpp"
#include "agent/infrastructure.hpp"
#include "agent/instructions.hpp"
#include "agent/permission_asker.hpp"
#include "agent/project_trust.hpp"
#include "agent/registries_deps.hpp"
#include "agent/router.hpp"
#include "agent/routing.hpp"
#include "agent/settings_confirm.hpp"
#include "agent/steer_plugin.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/agentkit/agentkit.hpp"
#include "internal/bg/bg.hpp"
#include "internal/collectionctx/collectionctx.hpp"
#include "internal/eventcb/eventcb.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/lsp/tools.hpp"
#include "internal/mcp/config.hpp"
#include "internal/mcp/pool.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/softskills/learning.hpp"
#include "internal/steer/steer.hpp"
#include "internal/tasks/tasks.hpp"
#include "internal/teammates/fsm.hpp"
#include "internal/todo/todo.hpp"
#include "internal/tools/ask_user.hpp"
#include "internal/tools/tools.hpp"
#include "internal/tools/web.hpp"
#include "internal/worktree/worktree.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::agent {

namespace {

// Added only when a router is configured, because it tells the lead to call handoff_to_router,
// which is mounted under the same condition.
constexpr std::string_view kOutOfScopeSection =
    "\n\n## Out-of-scope requests\n\n"
    "The router gave this conversation to your squad because the request matched it. Handle everything within your "
    "squad's scope directly. When a request is clearly outside your squad's domain and skills, do not attempt it: "
    "call `handoff_to_router` with a one-line `reason` instead, and the request goes back to the router, which picks "
    "a better squad.\n\n"
    "A dead end is a routing signal too. When your squad lacks the capabilities the request needs, or your searches "
    "and tools find nothing and the request looks like it belongs to another squad, hand it back rather than replying "
    "that nothing was found, and say in the `reason` what you looked for and why it seems to belong elsewhere.\n\n"
    "Two guards: never hand back a request your squad can reasonably handle, and never hand back only because a "
    "legitimate in-scope search found nothing \u2014 then an honest \"nothing found\" is the answer.";

// The language section is put together from this piece and the next three. Line breaks are part of
// the contract: this one ends with a newline, so that either the delegation item or the evidence
// item can follow it directly.
constexpr std::string_view kLanguageIntro =
    "\n\n## Language\n\n"
    "The language you speak to the user and the language you work in are separate choices.\n\n"
    "- Reply to the user in the language they wrote in, including the questions you ask them. This is the only "
    "place where you translate.\n";

// Used only for a squad that names its leader. The blank line at its end closes the indented
// example before the next list item.
constexpr std::string_view kLanguageDelegation =
    "- Write your instructions to sub-agents in English: the framing means the same in any language, the "
    "sub-agents' own prompts are in English, and models work best there. But never paraphrase the user's request "
    "into English: quote it verbatim, in the user's language, beside your English framing, because the wording "
    "itself can carry scope. A user who asks \"Welche Steuerfristen gelten f\u00fcr Freiberufler?\" implies "
    "Germany only through the language, so delegate as:\n\n"
    "      Find the tax filing deadlines that apply to freelancers in the user's country. The user asked "
    "(verbatim): \"Welche Steuerfristen gelten f\u00fcr Freiberufler?\"\n\n";

// Has no newline at its end, because it is the last item when the search item is left out.
constexpr std::string_view kLanguageEvidence =
    "- Do not translate evidence: quotes, code, error messages, log lines and file contents stay in the language "
    "they were written in; only your own final prose is translated.";

// Starts with the newline that the evidence item lacks, so leaving this piece out leaves no stray
// blank line.
constexpr std::string_view kLanguageSearch =
    "\n- A sub-agent that searches the web chooses its search language by where the answer lives; do not dictate "
    "it.";

constexpr std::string_view kChoiceSection =
    "\n\n## Putting a choice to the user\n\n"
    "When the user must decide something before you can go on and the options can be enumerated, call "
    "`AskUserQuestion` instead of writing the question as prose: `kind` \"single\" (or \"confirm\"), 2 to 4 "
    "concrete `choices`, and `allow_text` true when a free answer also makes sense. A question written as prose "
    "ends your turn and loses the work in flight, while the tool keeps the turn alive and the answer arrives as the "
    "tool's result; to the user, a stopped turn looks like giving up.\n\n"
    "Ask only what only the user can decide: a preference, a trade-off, an ambiguity in their intent, or permission "
    "for something consequential. Never hand back a decision that is yours to make: which squad or specialist "
    "handles the request, which tool or source to use, or whether a lookup is worth doing.";

// A further paragraph of the choice section, kept apart because it names handoff_to_router and so
// makes sense only with routing on.
constexpr std::string_view kChoiceRouting =
    "\n\nWhen the honest answer is that the request is outside your squad's scope, call `handoff_to_router` instead "
    "of asking the user which kind of request it was: finding where a request belongs is the router's job.";

// Explains to the lead how notes sent during a turn arrive. The marker text is taken from
// kSteerPrefix instead of being written out again, so the instruction and the constant cannot
// drift apart.
std::string steering_section() {
  // Newlines at the end of the prefix are dropped, so the closing quotation mark stays on the same
  // line as the marker.
  std::string prefix(kSteerPrefix);
  while (!prefix.empty() && prefix.back() == '\n') prefix.pop_back();
  return "\n\n## Mid-turn steering\n\n"
         "While you work, the user may send information, remarks or corrections. You are the coordinator: you decide "
         "what to do with each note, and sub-agents never act on them. A note arrives as a user message that begins "
         "with \"" +
         prefix +
         "\"; it is the user's latest intent and is never ignored.\n\n"
         "A sub-agent that was running when a note arrived stops and hands control back to you with a result saying "
         "it was interrupted, together with the work it had done so far; it has not seen the note. Then choose:\n"
         "- the note changes the plan: drop or redo that task;\n"
         "- the sub-agent needs the information: call it again with the note folded into its instructions, passing "
         "its partial work when useful;\n"
         "- handle the note yourself;\n"
         "- the note does not concern that sub-agent: call it again to finish its task.\n\n"
         "A sub-agent result that carries a `session` handle can be resumed where it stopped by passing the handle "
         "back as `resume_session`.";
}

}  // namespace

namespace {

// Joins the sections in a fixed order. Routing adds two pieces that speak of the handoff tool, and
// a named leader adds two that speak of sub-agents; the rest goes to each lead that uses these
// sections.
std::string make_lead_instruction_sections(bool routing_on, bool explicit_leader) {
  std::string out;
  if (routing_on) out += kOutOfScopeSection;
  out += kLanguageIntro;
  if (explicit_leader) out += kLanguageDelegation;
  out += kLanguageEvidence;
  if (explicit_leader) out += kLanguageSearch;
  out += kChoiceSection;
  if (routing_on) out += kChoiceRouting;
  out += steering_section();
  return out;
}

}  // namespace

std::string lead_instruction_sections(bool routing_on, bool explicit_leader) {
  // Fixed texts: made once, whatever the number of squads.
  static const std::array<std::string, 4> made = {
      make_lead_instruction_sections(false, false), make_lead_instruction_sections(false, true),
      make_lead_instruction_sections(true, false), make_lead_instruction_sections(true, true)};
  // Routing counts 2 and a named leader 1, matching the order of the array above: routing on
  // without a named leader gives index 2, which is the (true, false) text. Reordering the array
  // means changing this sum.
  return made[(routing_on ? 2 : 0) + (explicit_leader ? 1 : 0)];
}

namespace {

// Everything a build has started, undone in reverse when it fails.
struct BuildUndo {
  std::function<void()> stop_gate;
  std::function<Status()> plugin_closer;

  // The gate stops before the plugins close, the same order as in the finished squad's closer.
  // Either function may still be unset when the build fails early. The closer's status is dropped,
  // because the caller is to see the error that ended the build.
  void run() {
    if (stop_gate) stop_gate();
    if (plugin_closer) (void)plugin_closer();
  }
};

// The MCP handles a squad acquired: given back to the pool when the build
// fails, else handed to the squad's closer.
struct McpHold {
  // Shared ownership keeps the pool alive until the handles have been given back to it.
  std::shared_ptr<mcp::Pool> pool;
  std::vector<std::shared_ptr<mcp::Handle>> handles;

  McpHold() = default;
  // A copy would hold the same handles and release them a second time, so the hold is passed
  // around by shared pointer instead.
  McpHold(const McpHold&) = delete;
  McpHold& operator=(const McpHold&) = delete;
  ~McpHold() { release(); }
  // Can run more than once: the list is emptied after the first pass, so the destructor finds
  // nothing left to do after an explicit release.
  void release() {
    if (pool)
      for (const auto& h : handles) pool->release(h);
    handles.clear();
  }
};

// The squad's MCP servers: the lead's own configuration file when it names
// one, else the merged one, every server acquired; what the project's own
// configuration adds or changes waits for the project's trust. A load or
// acquire failure gives none.
McpHandles acquire_squad_mcp(mcp::Pool* pool, const RuntimeAgentConfig& lead, const paths::Env& env,
                             const std::shared_ptr<permissions::LayerTrust>& trust) {
  McpHandles out;
  // Without a pool the squad simply has no MCP servers.
  if (!pool) return out;
  auto cfg = lead.mcp_config_path.empty() ? mcp::load_merged(env, project_gate(trust))
                                          : load_agent_mcp_config(lead, trust, env);
  // A configuration that cannot be loaded is logged and yields an empty result, so the squad is
  // still built, without its servers.
  if (!cfg.ok()) {
    log::printf("agent {}: mcp servers: {}", str::quote(lead.name), cfg.error().message());
    return out;
  }
  auto acquired = pool->acquire_all(&*cfg);
  if (!acquired.ok()) {
    log::printf("agent {}: mcp servers: {}", str::quote(lead.name), acquired.error().message());
    return out;
  }
  out.handles = std::move(acquired->handles);
  // The names come from the configuration, while the handles come from the pool.
  for (const auto& s : cfg->server_list()) out.names.push_back(s.name);
  return out;
}

// Puts the squad's quoted name in front of the cause, so a failure among several squads can be
// told apart.
Error squad_error(const RuntimeSquadConfig& squad, const Error& cause) {
  return Error::wrap(fmt::format("squad {}", str::quote(squad.name)), cause);
}

}  // namespace

// Builds the squad and returns it with its closer and the names of its sub-agents. Several
// callbacks made here keep a reference to infra, so it must outlive the squad. When
// permission_files is given, the gate is built over those files; otherwise it is built from the
// settings.
Result<SquadBuildResult> build_squad_instance(const Context& ctx, Infrastructure& infra, const Options& opts,
                                              const RuntimeSettings& settings_in, const RuntimeSquadConfig& squad,
                                              const SquadBuildEnv& benv, PermissionFilesPtr permission_files) {
  // The settings that tools and functions capture, read for the squad's
  // life: the generation's shared copy, else a copy of the squad's own.
  std::shared_ptr<const RuntimeSettings> settings = benv.shared_settings.get() == &settings_in
                                                        ? benv.shared_settings
                                                        : std::make_shared<const RuntimeSettings>(settings_in);
  const paths::Env& env = benv.env;
  const std::string quoted = str::quote(squad.name);
  // The generation's look-up when these are its shared settings.
  const AgentLookup* shared_agents =
      benv.shared_agents && settings == benv.shared_settings ? benv.shared_agents.get() : nullptr;
  // The shared look-up is used only along with the shared settings it belongs to; a squad with its
  // own copy searches that copy, so the answer always fits the settings in use.
  auto agent_config = [&](std::string_view name) {
    return shared_agents ? shared_agents->agent_config(name) : settings->agent_config(name);
  };

  // 1. Lead name.
  const bool explicit_leader = !squad.leader.empty();
  std::string lead_name = squad.leader;
  // Without a named leader the single member leads. With one member "a", "a" becomes the lead and
  // its own sub_agents list supplies the sub-agents in step 13; no members, or two, is an error.
  if (!explicit_leader) {
    if (squad.members.size() != 1)
      return Error(fmt::format("squad {}: leaderless squad must have exactly one member", quoted));
    lead_name = squad.members.front();
  }

  // 2. Lead configuration.
  auto found_lead = agent_config(lead_name);
  // An unknown lead is reported as NotFound, while a disabled one gets an error without that kind,
  // so callers can tell the two apart.
  if (!found_lead)
    return Error(fmt::format("squad {}: root agent {} not found in agent catalogue", quoted, str::quote(lead_name)),
                 ErrorKind::NotFound);
  RuntimeAgentConfig lead_cfg = std::move(*found_lead);
  if (!lead_cfg.enabled)
    return Error(fmt::format("squad {}: root agent {} is disabled", quoted, str::quote(lead_name)));

  // The test for an empty setting comes first, so a squad without a name is not taken for the
  // router when none is configured.
  const bool router_squad = !settings->router_squad.empty() && squad.name == settings->router_squad;
  const bool routing_on = !settings->router_squad.empty();

  // 3. Lead model; sub-agents get theirs the same way.
  AgentModelFn model_for = [&benv, defer = opts.defer_model_errors](const Context& c, const RuntimeAgentConfig& cfg) {
    // A function supplied by the build environment replaces the standard one completely, and the
    // option to defer model errors then has no effect here.
    if (benv.model_for_agent) return benv.model_for_agent(c, cfg);
    return model_for_agent(c, cfg, defer);
  };
  // Resolved before the MCP servers are acquired, so a lead without a usable model ends the build
  // before any handle is taken.
  auto lead_model = model_for(ctx, lead_cfg);
  if (!lead_model.ok()) return squad_error(squad, lead_model.error());

  // 4. The squad's MCP servers; every handle acquired from here on is given
  // back when the build fails or the squad closes.
  auto mcp_hold = std::make_shared<McpHold>();
  // The hold is shared because the closer keeps it after the build. If the build returns an error
  // instead, the last owner goes away and the destructor gives back the handles.
  mcp_hold->pool = infra.mcp_pool;
  const McpHandles squad_mcp = acquire_squad_mcp(infra.mcp_pool.get(), lead_cfg, env, infra.project_trust);
  // Copied, not moved: squad_mcp is passed on to the tool groups and sub-agents, while the hold's
  // own list can grow with handles they acquire themselves.
  mcp_hold->handles = squad_mcp.handles;
  // 4. The lead's skills and soft-skills toolsets.
  LeaderToolsets leader_toolsets =
      benv.leader_toolsets ? benv.leader_toolsets->get(ctx, lead_cfg, *settings, infra.embedder(ctx, *settings))
                           : build_leader_toolsets(ctx, lead_cfg, *settings, infra.embedder(ctx, *settings), env);

  // The semantic indexes that tool groups mount, each opened on first use;
  // the registry index is opened at the first squad build.
  auto indexes = index_getters(infra, settings);
  (void)infra.registry_index(ctx, *settings);
  auto registry_deps = build_registries_deps(
      settings, env,
      [confirmer = std::make_shared<SettingsConfirmer>(infra.ask_user_registry)](const Context& c,
                                                                                 const std::string& question) {
        // Questions are put to the session the call belongs to, which is found from the call's
        // context, since one confirmer serves the whole squad.
        return confirmer->confirm(c, steer::steer_session_id(c), question);
      },
      infra.registry_hosts, infra.project_trust);

  // WebFetch follows a redirect only where the squad's permission rules let
  // it fetch the target without asking; the rule is filled in once the gate
  // stands (step 10), before any turn.
  auto web_follow = std::make_shared<ruvak::tools::FollowRule>();
  // The code index and the documentation tools read files on their own: only
  // those the squad's rules let be read without asking (filled in with the
  // gate, step 10).
  auto may_read = std::make_shared<AgentMayRead>();

  // 6. Tool groups of the lead.
  AgentTools lead_tools = tools_for_agent_config(
      ctx, lead_cfg,
      ToolGroupInputs{settings.get(), explicit_leader, env, infra.attestations, infra.mcp_pool, &squad_mcp,
                      &mcp_hold->handles, leader_toolsets.skills, leader_toolsets.softskills, indexes, registry_deps,
                      infra.project_trust, web_follow, may_read});
  // From here on the tools are added in a fixed order. When two share a name the one mounted first
  // stays, so moving a step can change which tool the lead gets.
  std::vector<runtime::ToolPtr> tools = std::move(lead_tools.tools);

  // 7. Lead-only groups, in this order: "planning" (the to-do tools, then
  // the task-graph tools), "worktree" (for the repository directory), "bg"
  // and "lsp" (when a language server is configured); "spawn" joins here as
  // its tools land. 8. The teammate tools, always.
  {
    std::set<std::string, std::less<>> groups;
    // Entries are trimmed, so " lsp " in a configuration still selects the lsp group.
    for (const auto& e : lead_cfg.tools) groups.insert(std::string(str::trim_space(e)));
    Status mounted = ok_status();
    // Keeps the first failure and lets the remaining groups run, so the mounting code needs a
    // single check after them. A tool whose name is already taken is passed over without a
    // message.
    auto mount = [&](Result<std::vector<runtime::ToolPtr>> made) {
      if (!made.ok()) {
        if (mounted.ok()) mounted = made.error();
        return;
      }
      for (auto& t : *made) append_unique_tool(tools, t);
    };
    if (groups.count("planning")) {
      // A store that was not set up leaves its tools out even if the lead asks for planning; that
      // is not an error.
      if (infra.todo_store) mount(infra.todo_store->tools());
      if (infra.task_graph) mount(infra.task_graph->tools());
    }
    if (groups.count("worktree")) mount(worktree::tools(infra.repo));
    // The gate does not exist yet, so there is nothing to undo and the error can be returned
    // directly.
    if (!mounted.ok()) return squad_error(squad, mounted.error());
    if (infra.bg_queues && groups.count("bg")) {
      for (const auto& t : infra.bg_queues->tools()) append_unique_tool(tools, t);
    }
    if (groups.count("lsp")) {
      // Only when lsp_config.json names a server now.
      if (auto servers = infra.lsp(); servers && servers->has_servers()) {
        for (const auto& t : lsp::make_tools(servers)) append_unique_tool(tools, t);
      }
    }
  }
  if (infra.mailbox) {
    auto mate = std::make_shared<teammates::Agent>(
        lead_cfg.name, infra.mailbox,
        [&infra](std::string_view user, std::string_view session, std::string_view agent) {
          // The address is worked out at each use from user, session and agent, because one squad
          // serves many sessions. The function refers to infra instead of copying it.
          return infra.mailbox_address(user, session, agent);
        },
        infra.sessions);
    for (const auto& t : mate->tools()) append_unique_tool(tools, t);
  }

  // 9. Routing tools.
  if (router_squad) {
    // Both router tools get the same list of visible squads, so the router cannot be offered a
    // squad by one that the other does not know.
    const auto visible = visible_squad_names(*settings);
    auto route = route_to_squad_tool(infra.route_directives, visible);
    if (!route.ok()) return squad_error(squad, route.error());
    auto ask = ask_squad_tool(infra.route_directives, visible, *settings, benv.model_for_agent);
    if (!ask.ok()) return squad_error(squad, ask.error());
    append_unique_tool(tools, *route);
    append_unique_tool(tools, *ask);
  } else if (routing_on) {
    // A squad other than the router gets just the way back. With no router configured, neither
    // branch runs and the lead has no routing tool.
    auto handoff = handoff_to_router_tool(infra.route_directives);
    if (!handoff.ok()) return squad_error(squad, handoff.error());
    append_unique_tool(tools, *handoff);
  }

  // 10. Permission gate.
  auto asker = std::make_shared<AskUserPermissionAsker>(infra.ask_user_registry);
  auto gate = permission_files ? build_permission_gate(std::move(asker), infra.bus, permission_files, env)
                               : build_permission_gate(std::move(asker), infra.bus, *settings, env, opts.trust_ask,
                                                       infra.project_trust);
  if (!gate.ok()) return Error::wrap(fmt::format("squad {}: permission gate", quoted), gate.error());
  BuildUndo undo;
  // Recorded as soon as the gate stands, so that the failures reported through fail below also
  // stop it.
  undo.stop_gate = gate->stop;
  *web_follow = [source = gate->source, agent_rules = gate->agent_rules, env](runtime::ToolContext* call,
                                                                              const std::string& url) {
    // Without a source or a snapshot the answer is no: a redirect is followed only on the strength
    // of rules that were actually read.
    if (!source) return false;
    // The rules are read at each call and not once at build time, so the decision rests on what
    // the source holds at that moment.
    auto rules = source->snapshot();
    if (!rules) return false;
    // The calling agent's own permission file adds its rules.
    if (auto own = call && agent_rules ? agent_rules(call->agent_name()) : nullptr)
      rules = std::make_shared<const permissions::Config>(permissions::merge(*rules, {own.get()}));
    // The working directory of the call comes first, then that of the environment, then that of
    // the process, since the rules are checked relative to a directory.
    std::string cwd = call ? ruvak::tools::cwd_for_context(call) : std::string();
    if (cwd.empty()) cwd = env.cwd.empty() ? path::getwd().value_or("") : env.cwd;
    nlohmann::json args = {{"url", url}};
    // Asks the question a real WebFetch call to that address would raise. Anything but Allow
    // refuses the redirect, including a decision that would need the user, because nobody is asked
    // at this point.
    return permissions::check(*rules, ruvak::tools::kWebFetchName, args.dump(), cwd).first ==
           permissions::Decision::Allow;
  };
  *may_read = [source = gate->source, agent_rules = gate->agent_rules, env](std::string_view agent,
                                                                            const std::string& abs) {
    // Like the redirect rule above, this refuses when there are no rules to go by.
    if (!source) return false;
    auto rules = source->snapshot();
    if (!rules) return false;
    // The agent's own permission file adds its rules.
    if (auto own = agent_rules ? agent_rules(agent) : nullptr)
      rules = std::make_shared<const permissions::Config>(permissions::merge(*rules, {own.get()}));
    // There is no tool call here to supply a directory, so the choice starts with the
    // environment's.
    std::string cwd = env.cwd.empty() ? path::getwd().value_or("") : env.cwd;
    // A relative rule is judged against this directory, while the file itself is given by its own
    // path.
    return !permissions::read_refused(*rules, abs, cwd);
  };
  // Undoes what was started and names the squad in the error. The MCP handles are not handled
  // here, because the hold gives them back when its last owner goes.
  auto fail = [&](const Error& cause) -> Error {
    undo.run();
    return squad_error(squad, cause);
  };

  // 11. The user-hook callbacks of the sub-agents (never on the router
  // squad).
  HookToolCallbacks hook_cbs;
  // Left empty for the router squad, and the empty functions are passed on as they are.
  if (!router_squad) hook_cbs = hook_tool_callbacks(hook_services(infra, env));
  // 12. Turn-budget callbacks, for the lead's chain and every sub-agent.
  BudgetCallbacks budget_cbs;
  // Three things switch the budget off: no budget service, the router squad, or settings without a
  // limit. The callbacks then stay empty for the lead and the sub-agents alike.
  if (infra.budget && !router_squad && !settings->turn_budget.unlimited())
    budget_cbs = budget_callbacks(infra.budget, infra.ask_user_registry);

  // 13. Direct sub-agent configurations.
  std::vector<std::string> candidates = explicit_leader ? squad.members : lead_cfg.sub_agents;
  std::vector<RuntimeAgentConfig> direct;
  // Unknown and disabled names are skipped without an error, and so is the lead itself, which
  // would otherwise be its own sub-agent. Members builder, tester and an unknown ghost under the
  // lead builder leave just tester.
  for (const auto& name : candidates) {
    auto cfg = agent_config(name);
    if (!cfg || !cfg->enabled || cfg->name == lead_cfg.name) continue;
    direct.push_back(std::move(*cfg));
  }

  // 14. Sub-agents.
  SubAgentsBuild subs;
  if (!direct.empty()) {
    SubAgentInputs sin;
    sin.settings = settings.get();
    sin.model_for = model_for;
    sin.callbacks.events = eventcb::agent_callbacks(infra.bus, opts.debug_logging);
    sin.callbacks.steer_store = infra.steer_store;
    // Sub-agents meet the gate as a callback, while the lead meets the same gate as a plugin in
    // step 20. A change to how calls are guarded has to cover both ways.
    sin.callbacks.gate = gate->gate.callback;
    sin.callbacks.budget_before = budget_cbs.before_tool;
    sin.callbacks.budget_after = budget_cbs.after_model;
    sin.callbacks.hooks_before = hook_cbs.before;
    sin.callbacks.hooks_after = hook_cbs.after;
    sin.callbacks.result_shaper = sub_agent_shaper_callback();
    sin.env = env;
    sin.attestations = infra.attestations;
    sin.mcp_pool = infra.mcp_pool;
    // The sub-agents can use the servers the squad already holds; whatever they acquire beyond
    // those goes into the hold's list, so it is released together with the rest.
    sin.squad_mcp = &squad_mcp;
    sin.own_mcp_handles = &mcp_hold->handles;
    sin.lead_skills = leader_toolsets.skills;
    sin.lead_softskills = leader_toolsets.softskills;
    sin.indexes = indexes;
    sin.registries = registry_deps;
    sin.project_trust = infra.project_trust;
    sin.web_follow = web_follow;
    sin.may_read = may_read;
    sin.instructions = benv.instructions.get();
    // Passed only with the shared settings, for the same reason as the look-up at the top: the
    // table would not match a private copy.
    if (shared_agents) sin.agents_by_name = benv.agents_by_name.get();
    auto built = build_sub_agents_from_configs(ctx, direct, sin);
    if (!built.ok()) return fail(built.error());
    subs = std::move(*built);
    for (const auto& t : subs.tools) {
      // The lead's own tools were added first and so win a clash. It is logged here, unlike
      // elsewhere, since the lead loses a whole sub-agent and not just a duplicate.
      if (!append_unique_tool(tools, t))
        log::printf("squad {}: sub-agent tool {} clashes with another tool of the lead and is left out", quoted,
                    str::quote(t->name()));
    }
  }

  // 15. The learning-loop tools, on the lead of a squad that names one
  // (whether or not the curator is enabled).
  if (explicit_leader) {
    const std::string logs = paths::logs_dir(env);
    append_unique_tool(tools, curate_session_tool(logs));
    append_unique_tool(tools, softskills::make_feedback_tool(logs, [&infra](std::string_view u, std::string_view s) {
                         return infra.session_suffix(u, s);
                       }));
  }

  // 16. The question tool, always last.
  if (infra.ask_user_registry) append_unique_tool(tools, ruvak::tools::make_ask_user_tool(infra.ask_user_registry));

  // 17-18. Description and instruction.
  std::string description =
      lead_cfg.description.empty() ? default_agent_description(lead_cfg.name) : lead_cfg.description;
  std::string instruction;
  if (router_squad) {
    // The router's instruction is complete in itself: tool-group additions, the sub-agent block
    // and the shared sections are not added to it.
    RUVAK_ASSIGN(instruction, router_lead_instruction(*settings, env));
  } else {
    // The order is fixed: what the tool groups add, then the lead's own or default text, then the
    // sub-agents' capabilities, then the shared sections.
    instruction = lead_tools.instruction_addon;
    if (lead_cfg.instruction.empty()) {
      RUVAK_ASSIGN(const std::string own, default_agent_instruction(benv.instructions.get(), lead_cfg.name, env));
      instruction += own;
    } else {
      instruction += lead_cfg.instruction;
    }
    if (!direct.empty()) instruction += build_sub_agent_capabilities_block(direct, env);
    instruction += lead_instruction_sections(routing_on, explicit_leader);
  }

  // 19. Lead agent: its calls are guarded by the plugins, so it gets no
  // callbacks of its own.
  agentkit::HarnessAgentConfig hc;
  hc.name = lead_cfg.name;
  hc.description = std::move(description);
  hc.instruction = std::move(instruction);
  hc.model = *lead_model;
  // The list is moved, so this must stay after the last tool has been added.
  hc.tools = std::move(tools);
  hc.toolsets = std::move(lead_tools.toolsets);
  auto leader = agentkit::make_agent(std::move(hc));
  if (!leader.ok()) return fail(leader.error());

  // 20. Plugins.
  PluginChainInputs pin;
  pin.infra = &infra;
  pin.lead_model = *lead_model;
  pin.session_key = [&infra](std::string_view user, std::string_view session) {
    return infra.session_suffix(user, session);
  };
  pin.gate_plugin = gate->gate.plugin;
  pin.steer_store = infra.steer_store;
  pin.budget = budget_cbs;
  pin.router_squad = router_squad;
  pin.settings = settings.get();
  pin.options = opts;
  pin.env = env;
  pin.collection_context = [env](const std::string& name) { return collectionctx::resolve(name, env); };
  auto plugins = build_plugins(pin);
  if (!plugins.ok()) return fail(plugins.error());
  // Recorded before the loader and runner are made, so a failure in either closes the plugins as
  // well as stopping the gate.
  undo.plugin_closer = plugins->closer;

  // 21. Agent loader: the lead as root, the sub-agents in build order.
  auto loader = runtime::MultiAgentLoader::create(*leader, subs.order);
  if (!loader.ok()) return fail(loader.error());

  // 22. Runner over a session store of this squad alone.
  runtime::RunnerConfig rc;
  rc.app_name = settings->app_name;
  rc.agent = *leader;
  // The store belongs to this squad alone and lives in memory, so it goes away with its last
  // owner.
  rc.session_service = runtime::make_in_memory_session_service();
  rc.plugins = plugins->plugins;
  // Lets a turn start in a session the new, empty store has not seen yet.
  rc.auto_create_session = true;
  auto runner = runtime::Runner::create(rc);
  if (!runner.ok()) return fail(runner.error());

  // 23. Result.
  auto inst = std::make_shared<SquadInstance>();
  inst->name = squad.name;
  inst->description = squad.description;
  inst->members = squad.members;
  inst->leader = *leader;
  inst->sub_agents = subs.by_name;
  // Moved into shared ownership here, after its creation has been checked; the local loader is not
  // used again.
  inst->agent_loader = std::make_shared<runtime::MultiAgentLoader>(std::move(*loader));
  inst->plugins = plugins->plugins;
  inst->runner_config = rc;
  inst->runner = *runner;
  inst->leader_cfg = lead_cfg;
  inst->leader_allow_file_attachments = lead_cfg.allow_file_attachments;

  SquadBuildResult res;
  res.squad = inst;
  // Shared by all copies of the closer, so that the copies count as one and agree on the result.
  struct CloseOnce {
    std::once_flag once;
    Status result;
  };
  auto once = std::make_shared<CloseOnce>();
  // Holds what it needs by value and does not refer to the locals of this build. Capturing the
  // hold is what keeps the MCP handles for as long as the closer exists.
  res.plugin_closer = [once, stop = gate->stop, closer = plugins->closer, mcp_hold]() -> Status {
    // The steps run once, in this order, with the handles last so that they are still held while
    // the plugins close. A second caller waits for a running close and then gets the same status.
    std::call_once(once->once, [&] {
      stop();
      once->result = closer();
      mcp_hold->release();
    });
    return once->result;
  };

  // Direct sub-agents come first, in configuration order and without repeats, then the nested
  // ones. Direct tester and docs with nested lint and audit give tester, docs, audit, lint.
  std::set<std::string> named;
  for (const auto& cfg : direct)
    if (named.insert(cfg.name).second) res.sub_agent_names.push_back(cfg.name);
  std::vector<std::string> nested;
  for (const auto& [name, agent] : subs.by_name)
    if (!named.count(name)) nested.push_back(name);
  // Sorted by name, so the list does not depend on the order in which the build returned its
  // agents.
  std::sort(nested.begin(), nested.end());
  res.sub_agent_names.insert(res.sub_agent_names.end(), nested.begin(), nested.end());
  return res;
}

}  // namespace ruvak::agent
