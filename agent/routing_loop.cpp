// The routing loop of one user turn, and the repair of routing calls the
// router wrote as text (members of Manager).
#include <algorithm>

#include <fmt/format.h>

#include "agent/infrastructure.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "agent/written_call.hpp"
#include "base/strings.hpp"
#include "internal/budget/budget.hpp"

namespace ruvak::agent {

// Builds the message part that tells the router which squads already declined. Names keep their
// order, and a missing or blank reason is left out: {alpha, beta} with the reasons "second" and "
// " gives "alpha (reason: second), beta".
genai::Part router_decline_note(const std::vector<std::string>& names,
                                const std::map<std::string, std::string>& reasons) {
  std::string text =
      "[routing context — not from the user] "
      "These squads were already tried for this request this turn and handed it back as out of scope: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
    auto it = reasons.find(names[i]);
    if (it != reasons.end()) {
      std::string_view reason = str::trim_space(it->second);
      if (!reason.empty()) text += " (reason: " + it->second + ")";
    }
  }
  text +=
      ". Do NOT route to those squads again. Route to a different squad only if one genuinely fits; otherwise ask "
      "the user a clarifying question — do not force a route.";
  return genai::Part::from_text(std::move(text));
}

// Tops up the line feeds that end the text so far to a blank line. "line\n" lacks one and gets
// "\n"; "Not mine. " ends in a space, so it gets both.
std::string_view piece_separator(std::string_view before) {
  if (before.empty() || before.ends_with("\n\n")) return "";
  if (before.ends_with('\n')) return "\n";
  return "\n\n";
}

RoutedTurn Manager::run_with_routing(const Context& ctx, const std::string& /*user*/, const std::string& session,
                                     const std::string& start, const std::vector<genai::Part>& parts,
                                     const std::optional<std::vector<genai::Part>>& router_parts,
                                     const HopRunner& run_hop, const RouteCallback& on_routed) {
  InstancePtr inst = lookup(session);
  if (!inst) {
    return {start, "", Error(fmt::format("routing: no agent generation for session {}", str::quote(session)))};
  }
  // The session's turn is metered from here until it ends, however it ends.
  // Each "Continue" grants the configured figures once more.
  std::shared_ptr<budget::Store> meter = infra_ ? infra_->budget : nullptr;
  if (meter) {
    budget::Limits grant;
    grant.max_tool_calls = inst->settings.turn_budget.max_tool_calls;
    grant.max_tokens = inst->settings.turn_budget.max_tokens;
    meter->begin(session, inst->settings.turn_budget, grant);
  }
  // Clears the session's meter on each way out of the function, an exception included. It holds
  // `session` by reference, which works because the parameter outlives it.
  struct Forget {
    std::shared_ptr<budget::Store> store;
    const std::string& session;
    ~Forget() {
      if (store) store->forget(session);
    }
  } forget{meter, session};
  RoutedTurn turn = routed_turn(ctx, inst, session, start, parts, router_parts, run_hop, on_routed);
  // Must be read before the return: the destructor of `forget` then drops the session from the
  // store.
  if (meter) turn.budget_stopped = meter->halted(session);
  return turn;
}

// Runs one squad per pass, then takes the directive its tools left in the registry to choose the
// next. Without a usable directive the turn ends, and the squad that ran last is reported, so that
// the caller can start the next turn there.
RoutedTurn Manager::routed_turn(const Context& ctx, const InstancePtr& inst, const std::string& session,
                                const std::string& start, const std::vector<genai::Part>& parts,
                                const std::optional<std::vector<genai::Part>>& router_parts, const HopRunner& run_hop,
                                const RouteCallback& on_routed) {
  std::shared_ptr<RouteRegistry> reg = infra_ ? infra_->route_directives : nullptr;
  const std::string& router = inst->router_name;
  const bool routing = !router.empty();

  std::string current = lower_trim(start);
  if (current.empty()) current = inst->default_name;
  if (reg) {
    (void)reg->take(session);  // nothing of an earlier turn reaches this one
    // The ask_squad limit is per turn, so the count starts over here.
    reg->reset_probes(session);
  }

  std::vector<std::string> declined;
  std::map<std::string, std::string> reasons;
  std::string text;
  // Counts handovers, not squads run; it grows only once a next squad is settled.
  for (int hop = 0; hop < kMaxRoutingHops;) {
    SquadInstancePtr sq = inst->squad(current);
    if (!sq) {
      sq = inst->default_squad();
      // Renamed as well, so that the result and the callbacks name the squad that really runs.
      current = inst->default_name;
    }
    if (!sq || !sq->runner) {
      return {current, text, Error(fmt::format("routing: squad {} unavailable", str::quote(current)))};
    }

    std::vector<genai::Part> input;
    if (routing && current == router) {
      input = router_parts ? *router_parts : parts;
      if (!declined.empty()) {
        // Its own paragraph: providers may join the parts of one message.
        genai::Part note = router_decline_note(declined, reasons);
        note.text.insert(0, "\n\n");
        input.push_back(std::move(note));
      }
    } else {
      input = parts;
    }

    HopResult res = run_hop ? run_hop(ctx, *sq, current, input) : HopResult{"", Error("routing: no hop runner")};
    // Added before the error check, so that a failing hop's words still reach the caller.
    if (!res.text.empty()) {
      text += piece_separator(text);
      text += res.text;
    }
    if (!res.err.ok()) return {current, text, res.err};
    if (ctx.done()) break;  // interrupted: no further hop

    // Taken even with routing off, so that no directive stays pending after a normal hop.
    std::optional<RouteDirective> d = reg ? reg->take(session) : std::nullopt;
    if (!d || !routing) break;

    std::string next;
    if (d->kind == kRouteKindRoute) {
      next = lower_trim(d->target);
    } else if (d->kind == kRouteKindHandoff) {
      if (current != router) {
        if (std::find(declined.begin(), declined.end(), current) == declined.end()) declined.push_back(current);
        reasons[current] = d->reason;
      }
      next = router;
    }
    // An unknown kind leaves `next` empty. That, a route to the same squad or an unknown squad
    // ends the turn with the text gathered, not with an error.
    if (next.empty() || next == current || !inst->squad(next)) break;

    if (on_routed) on_routed(current, next, d->reason);
    ++hop;
    current = next;
    // The last handover was announced but its squad does not run; `current` names it, so the next
    // turn can begin there.
    if (hop == kMaxRoutingHops) return {current, text, ok_status(), true};
  }
  return {current, text, ok_status()};
}

// Returns the trimmed, lower-case name, not the configured spelling. Going through the visible
// names also refuses the router and hidden squads.
std::optional<std::string> Manager::valid_route_target(const std::string& session, std::string_view squad) {
  const std::string key = lower_trim(squad);
  if (key.empty()) return std::nullopt;
  InstancePtr inst = lookup(session);
  if (!inst) return std::nullopt;
  for (const auto& name : visible_squad_names(inst->settings)) {
    if (lower_trim(name) == key) return key;
  }
  return std::nullopt;
}

// Returns the text to show and, where a retry can help, a correction to send to the router. A
// recorded route returns neither.
std::pair<std::string, std::optional<genai::Part>> Manager::resolve_router_hop_text(const std::string& session,
                                                                                    const std::string& text,
                                                                                    bool allow_retry) {
  WrittenIntent intent = parse_written_intent(text);
  if (intent.found) {
    if (intent.name == "route_to_squad") {
      auto target = valid_route_target(session, intent.squad);
      if (target && infra_ && infra_->route_directives) {
        // Leaves the directive a route_to_squad call would, for routed_turn to take after the hop.
        infra_->route_directives->set(
            session, RouteDirective{kRouteKindRoute, *target, std::string(str::trim_space(intent.third))});
        return {"", std::nullopt};
      }
    }
    if (allow_retry) return {"", genai::Part::from_text(written_call_correction(intent.name))};
    return {kRouterApology, std::nullopt};
  }
  // On the first try even blank text passes unchanged; without a retry it becomes the apology.
  if (allow_retry || !str::trim_space(text).empty()) return {text, std::nullopt};
  return {kRouterApology, std::nullopt};
}

}  // namespace ruvak::agent
