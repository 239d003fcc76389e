// Routing decisions between squads: the per-session route registry and the
// three tools that fill it.
//
//   route_to_squad     (router lead)   -> {"route", squad, reason}; ends the router's model turn
//   handoff_to_router  (other leads)   -> {"handoff", "", reason}; ends that squad's model turn
//   ask_squad          (router lead)   -> asks a squad's lead model privately whether a request
//                                         fits its scope; the router's model goes on
//
// The routing loop takes the directive a hop left (take); the front ends'
// hop runners only look at it (peek).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

// The comparison key of squad and agent names: trimmed of ASCII space, tab,
// CR and LF at both ends, ASCII letters lower-cased.
std::string lower_trim(std::string_view s);

inline constexpr char kRouteKindRoute[] = "route";
inline constexpr char kRouteKindHandoff[] = "handoff";

// One pending routing decision of a session.
struct RouteDirective {
  std::string kind;    // "route" or "handoff"
  std::string target;  // squad name, trimmed and lower-cased; empty for "handoff"
  std::string reason;  // trimmed; may be empty

  bool operator==(const RouteDirective&) const = default;
};

// Pending directives and capability-probe counters per session. One per
// process, shared by every generation. Every operation is atomic; an empty
// session id is ignored (take/peek give nothing, inc_probe gives 0).
class RouteRegistry {
 public:
  // Stores the session's pending directive, replacing an earlier one.
  void set(const std::string& session, RouteDirective d);
  // The pending directive, removed.
  std::optional<RouteDirective> take(const std::string& session);
  // The pending directive, left in place.
  std::optional<RouteDirective> peek(const std::string& session) const;
  // Counts one probe of the session's current turn; the new count.
  int inc_probe(const std::string& session);
  // Clears the session's probe counter.
  void reset_probes(const std::string& session);
  // Drops everything held for the session (directive and probe counter).
  void forget(const std::string& session);

 private:
  mutable std::mutex mu_;
  std::map<std::string, RouteDirective> pending_;
  std::map<std::string, int> probes_;
};

// The squads a router may choose: the configured squads in configuration
// order, without the router squad (compared exactly with router_squad) and
// without hidden ones. Names as configured.
std::vector<std::string> visible_squad_names(const RuntimeSettings& settings);

// Builds an agent's model from its resolved configuration. The capability
// probe uses it; tests hand in scripted models.
using ModelForAgentFn = std::function<Result<genai::ModelPtr>(const Context& ctx, const RuntimeAgentConfig& cfg)>;

// The tools. The registry may be null (the tools then record nothing). The
// visible names are kept trimmed and lower-cased for validation and as given
// for the texts. `ask_squad` keeps its own copy of the settings; a null model
// function means make_model_for_agent.
Result<runtime::ToolPtr> route_to_squad_tool(std::shared_ptr<RouteRegistry> reg,
                                             const std::vector<std::string>& visible);
Result<runtime::ToolPtr> handoff_to_router_tool(std::shared_ptr<RouteRegistry> reg);
Result<runtime::ToolPtr> ask_squad_tool(std::shared_ptr<RouteRegistry> reg, const std::vector<std::string>& visible,
                                        RuntimeSettings settings, ModelForAgentFn model_fn = nullptr);

// Asks the squad's lead model, directly and once, whether `request` is within
// the squad's scope: (can handle, reason) or the error that kept it from
// answering.
Result<std::pair<bool, std::string>> probe_squad_capability(const Context& ctx, std::string_view squad,
                                                            std::string_view request, const RuntimeSettings& settings,
                                                            const ModelForAgentFn& model_fn = nullptr);

// The prompt of the capability check.
std::string build_capability_check_prompt(std::string_view description, std::string_view request);

// Reads a reply: "CANNOT_HANDLE" anywhere (sought first) is a refusal,
// "CAN_HANDLE" an acceptance, any letter case; no marker is a refusal with
// the first non-empty line (or "no clear verdict from the squad") as reason.
std::pair<bool, std::string> parse_capability_verdict(std::string_view text);

// The reason after a verdict marker: the text from `start` (capped at its
// length), trimmed, stripped in front of ':', '-', '—', '.', space and tab,
// first non-empty line, cut to 200 bytes.
std::string verdict_reason(std::string_view text, size_t start);

// The first line (split at "\n") that is not blank, trimmed; "" when none.
std::string first_non_empty_line(std::string_view text);

}  // namespace ruvak::agent
