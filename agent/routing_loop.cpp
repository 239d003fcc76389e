// The routing loop of one user turn, and the repair of routing calls the
// router wrote as text (Manager members).
#include <algorithm>

#include <fmt/format.h>

#include "agent/infrastructure.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "agent/written_call.hpp"
#include "base/strings.hpp"

namespace ruvak::agent {

genai::Part routerDeclineNote(const std::vector<std::string>& names,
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

RoutedTurn Manager::RunWithRouting(const Context& ctx, const std::string& /*user*/, const std::string& session,
                                   const std::string& start, const std::vector<genai::Part>& parts,
                                   const std::optional<std::vector<genai::Part>>& router_parts,
                                   const HopRunner& run_hop, const RouteCallback& on_routed) {
  InstancePtr inst = Lookup(session);
  if (!inst) {
    return {start, "", Error(fmt::format("routing: no agent generation for session {}", str::quote(session)))};
  }
  std::shared_ptr<RouteRegistry> reg = infra_ ? infra_->RouteDirectives : nullptr;
  const std::string& router = inst->RouterName;
  const bool routing = !router.empty();

  std::string current = lowerTrim(start);
  if (current.empty()) current = inst->DefaultName;
  if (reg) {
    (void)reg->Take(session);  // nothing of an earlier turn reaches this one
    reg->ResetProbes(session);
  }

  std::vector<std::string> declined;
  std::map<std::string, std::string> reasons;
  std::string text;
  for (int hop = 0; hop < kMaxRoutingHops;) {
    SquadInstancePtr sq = inst->Squad(current);
    if (!sq) {
      sq = inst->Default();
      current = inst->DefaultName;
    }
    if (!sq || !sq->Runner) {
      return {current, text, Error(fmt::format("routing: squad {} unavailable", str::quote(current)))};
    }

    std::vector<genai::Part> input;
    if (routing && current == router) {
      input = router_parts ? *router_parts : parts;
      if (!declined.empty()) input.push_back(routerDeclineNote(declined, reasons));
    } else {
      input = parts;
    }

    HopResult res = run_hop ? run_hop(ctx, *sq, current, input) : HopResult{"", Error("routing: no hop runner")};
    text += res.Text;
    if (!res.Err.ok()) return {current, text, res.Err};

    std::optional<RouteDirective> d = reg ? reg->Take(session) : std::nullopt;
    if (!d || !routing) break;

    std::string next;
    if (d->Kind == kRouteKindRoute) {
      next = lowerTrim(d->Target);
    } else if (d->Kind == kRouteKindHandoff) {
      if (current != router) {
        if (std::find(declined.begin(), declined.end(), current) == declined.end()) declined.push_back(current);
        reasons[current] = d->Reason;
      }
      next = router;
    }
    if (next.empty() || next == current || !inst->Squad(next)) break;

    if (on_routed) on_routed(current, next, d->Reason);
    ++hop;
    current = next;
  }
  return {current, text, ok_status()};
}

std::pair<std::string, bool> Manager::validRouteTarget(const std::string& session, std::string_view squad) {
  const std::string key = lowerTrim(squad);
  if (key.empty()) return {"", false};
  InstancePtr inst = Lookup(session);
  if (!inst) return {"", false};
  for (const auto& name : visibleSquadNames(inst->Settings)) {
    if (lowerTrim(name) == key) return {key, true};
  }
  return {"", false};
}

std::pair<std::string, std::optional<genai::Part>> Manager::ResolveRouterHopText(const std::string& session,
                                                                                  const std::string& text,
                                                                                  bool allow_retry) {
  WrittenIntent intent = parseWrittenIntent(text);
  if (intent.Found) {
    if (intent.Name == "route_to_squad") {
      auto [target, valid] = validRouteTarget(session, intent.Squad);
      if (valid && infra_ && infra_->RouteDirectives) {
        infra_->RouteDirectives->Set(
            session, RouteDirective{kRouteKindRoute, target, std::string(str::trim_space(intent.Third))});
        return {"", std::nullopt};
      }
    }
    if (allow_retry) return {"", genai::Part::from_text(writtenCallCorrection(intent.Name))};
    return {kRouterApology, std::nullopt};
  }
  if (allow_retry || !str::trim_space(text).empty()) return {text, std::nullopt};
  return {kRouterApology, std::nullopt};
}

}  // namespace ruvak::agent
