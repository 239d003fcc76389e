/*
 * Sees to it that the configured router squad exists and composes the instruction its lead works
 * from. ensure_router_squad normalises the squad name and adds the agent and squad entries that
 * are missing, taking the "leader" agent as the template. router_lead_instruction then joins the
 * list of squads with the router's own text or, failing that, the built-in one. The list leaves
 * out the router by exact name comparison, so it relies on the normalised name being stored in the
 * settings first.
 */
#include "agent/router.hpp"

#include <fmt/format.h>

#include "agent/frontmatter.hpp"
#include "agent/instructions.hpp"
#include "agent/routing.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {

namespace {

// The rules speak of the squads listed "above", so the catalogue has to come before this text. The
// raw string ends at the first closing parenthesis followed by a double quote, so the text must
// not contain that pair.
constexpr std::string_view kBuiltinRouterText = R"(# Role

You are the router of Ruvak. You do not answer questions and you do not use domain tools. Your single job is to send the conversation to the squad best able to handle the user's request.

# Hard limits

- Your only tools are `route_to_squad`, `ask_squad` and `AskUserQuestion`.
- You cannot read files, open documents, view images, browse the web or run commands. The squad you choose does that.
- Never say that you will read, consult or open an attachment. Never narrate what you are doing and never think aloud in your reply.
- You have no plan and no task list, and you never ask the user to update one.
- Of an attachment you only see a note that it exists. Treat that note as a signal to route to a squad that can read documents or images.

# Every turn

1. Decide which of the available squads fits the request.
2. If one squad clearly fits, call `route_to_squad` with its name and a one-line reason.
   - The user's own message and any attachments are forwarded to that squad verbatim. Never restate, summarise, translate or rephrase the request, and never change its details: if the user asks about "Zentrix 4", the squad must not receive "Zentrix 5" or "Centrix 4".
   - Write no text at all when you route: no announcement, no echo of the request, no explanation.
3. If you are unsure, check first with `ask_squad` (squad, request). It is a private check that returns the squad lead's verdict, CAN_HANDLE or CANNOT_HANDLE. on CAN_HANDLE, route to that squad. on CANNOT_HANDLE, try the next plausible squad. When you are confident, skip the check and route directly.
4. If the request is ambiguous, fits no squad, or every candidate declined, do not route. ask the user a short clarifying question, in plain text or with `AskUserQuestion`.

# Routing heuristics

- Match the kind of help the user wants, not the technology they name. A domain keyword alone is no reason to pick a general-purpose squad.
- Questions about this system itself and its capabilities (whether it has an agent, skill or tool for something, what it can do, finding or installing an agent or skill) go to the squad whose description covers answering questions about the system and browsing or installing registry items, even when the subject is specialised.
- Questions about software or knowledge out in the world go to the research or fact-finding squad, never to the capabilities squad. The subject is the tell: the system ("you", "your agents") versus the world.
- The bare word "tool" is ambiguous. A general computing task that names real-world software, or compares something with it, is a research question.
- When you are unsure between those two, probe the likelier squad with `ask_squad`, or ask the user.
- A squad may hand a conversation back because it found nothing. That is a sign of a mis-route: read the hand-back reason and route again, typically to the research squad, and never to a squad that already declined in this turn.
- A general-purpose or coordinator squad is the last resort, for open-ended hands-on work.

# Rules

- Never invent a squad name; choose only from the list of available squads above.
- Never restate the request.
- emit text only to ask a clarifying question.)";

}  // namespace

// Fields not reset below keep the leader's values. Without a "leader" agent there is nothing to
// copy, and the result is empty.
std::optional<RuntimeAgentConfig> synthesize_router_agent_config(std::string_view name,
                                                                 const RuntimeSettings& settings) {
  auto leader = settings.agent_config("leader");
  if (!leader) return std::nullopt;
  RuntimeAgentConfig r = std::move(*leader);
  r.name = std::string(name);
  r.description = kRouterAgentDescription;
  // The leader's instruction must not carry over; the router's text comes from router_text.
  r.instruction.clear();
  r.enabled = true;
  r.leader = false;
  r.built_in = true;
  // The router is to have none of the leader's tools, skills, servers or sub-agents. A field of
  // that sort added to RuntimeAgentConfig later would be inherited unless it is cleared here too.
  r.tools.clear();
  r.skills.clear();
  r.soft_skills_dir.clear();
  r.mcp_config_path.clear();
  r.mcp_config_from_project = false;
  r.mcp_servers.clear();
  r.a2a_agents.clear();
  r.sub_agents.clear();
  r.max_instances = 1;
  return r;
}

// Existing entries are left as they are, so a user's own agent or squad of that name wins over the
// synthesized one.
void ensure_router_squad(RuntimeSettings& settings) {
  const std::string name = lower_trim(settings.router_squad);
  settings.router_squad = name;
  if (name.empty()) return;
  if (!settings.agent_config(name)) {
    auto agent = synthesize_router_agent_config(name, settings);
    if (!agent) {
      // With no leader to copy, the name is cleared so that the settings do not point to a router
      // that does not exist.
      settings.router_squad.clear();
      return;
    }
    settings.agents.push_back(std::move(*agent));
  }
  // Checked apart from the agent, since an agent may be configured without a squad. The squad
  // added then has that agent as its sole member.
  if (!settings.squad(name)) {
    RuntimeSquadConfig sq;
    sq.name = name;
    sq.description = kRouterSquadDescription;
    sq.members = {name};
    settings.squads.push_back(std::move(sq));
  }
}

std::string router_catalogue_block(const RuntimeSettings& settings) {
  std::string out =
      "## Available squads\n\n"
      "Route the user's request to exactly one of these squads using `route_to_squad`:\n\n";
  for (const auto& sq : settings.squads) {
    // The router must not be offered itself as a destination.
    if (!settings.router_squad.empty() && sq.name == settings.router_squad) continue;
    if (sq.hidden) continue;
    std::string desc(str::trim_space(sq.description));
    // A squad "research" with a blank description is listed as "- **research** — (no
    // description)".
    if (desc.empty()) desc = "(no description)";
    out += fmt::format("- **{}** — {}\n", sq.name, desc);
  }
  out += "\n";
  return out;
}

// The view refers to a constant with static storage, so it stays valid for the whole run. Unlike
// the result of router_text it is not trimmed.
std::string_view router_builtin_instruction() { return kBuiltinRouterText; }

// The router's own instruction replaces the built-in text as a whole; the two are not merged.
Result<std::string> router_text(std::string_view router_name, const paths::Env& env) {
  if (!router_name.empty()) {
    RUVAK_ASSIGN(const auto own, read_own_instruction(router_name, env));
    if (own) {
      std::string body(str::trim_space(parse_instruction_markdown(*own).body));
      // An instruction whose body is blank counts as none, so the router is not left without
      // rules.
      if (!body.empty()) return body;
    }
  }
  return std::string(str::trim_space(kBuiltinRouterText));
}

Result<std::string> router_lead_instruction(const RuntimeSettings& settings, const paths::Env& env) {
  RUVAK_ASSIGN(std::string text, router_text(settings.router_squad, env));
  // The catalogue is built from the settings on each call, so squads added or hidden since the
  // last one are reflected.
  return router_catalogue_block(settings) + text;
}

}  // namespace ruvak::agent
