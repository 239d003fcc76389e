// The generation manager: which generation of squads serves which session.
// A session is pinned to the generation that was current at its first lookup
// and keeps it until released, so a reload never changes the squads under a
// running conversation; new sessions get the newest generation. A generation
// that is neither current nor pinned is closed.
//
// run_with_routing carries one user turn through the squads: it starts at the
// session's current squad (the router squad for a new conversation, "system"
// with routing off) and follows the route directives each hop leaves, for at
// most four hops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/instance.hpp"
#include "agent/options.hpp"
#include "agent/squad.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::agent {

class Infrastructure;

// The most squads one user turn runs.
inline constexpr int kMaxRoutingHops = 4;

// What one hop produced: its text (also when it failed) and its error.
struct HopResult {
  std::string text;
  Status err;
};

// Runs `squad` once over `parts` (see run_with_routing).
using HopRunner = std::function<HopResult(const Context& ctx, const SquadInstance& squad, const std::string& name,
                                          const std::vector<genai::Part>& parts)>;
// Called before each switch to another squad.
using RouteCallback = std::function<void(const std::string& from, const std::string& to, const std::string& reason)>;

// The end of a routed turn: the squad at which it ended (the session's squad
// for the next turn), the text of all hops, and the error that ended it.
// `hop_limit` is set when the last hop routed on but the turn had run its
// most squads: `squad` is then where the next turn starts, not yet run.
struct RoutedTurn {
  std::string squad;
  std::string text;
  Status err;
  bool hop_limit = false;
  // The turn budget stopped the turn (its limit was reached and the user
  // chose to stop, or no one could answer).
  bool budget_stopped = false;
};

// What goes between the text gathered so far and the next piece so that the
// two never read as one word: nothing at the start or after a blank line, a
// line feed after a line feed, a blank line otherwise.
std::string_view piece_separator(std::string_view before);

// The goal judge's answer.
struct GoalVerdict {
  bool met = false;
  std::string reason;
  bool evaluated = false;  // false: no judgement was obtained
  // What the judge's call used (also when no verdict came of it), for the
  // session's token and cost figures.
  int64_t prompt_tokens = 0, cached_tokens = 0, cache_create_tokens = 0, output_tokens = 0;
};

// Reads the judge's answer: GOAL_NOT_MET wins over GOAL_MET, in any letter
// case and anywhere; the reason is the text after the verdict word; an answer
// without either is not met, with its first non-empty line as the reason.
GoalVerdict parse_goal_verdict(std::string_view answer);

class Manager {
 public:
  Manager(std::shared_ptr<Infrastructure> infra, InstancePtr inst, SquadBuildEnv benv);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The current generation; none after close.
  InstancePtr current();
  // The session's generation, pinning it to the current one at its first
  // call. An empty session id pins nothing and gives current.
  InstancePtr pin(const std::string& session);
  // As pin; a pinned session's lookup takes only the read lock.
  InstancePtr lookup(const std::string& session);
  // The named squad of the session's generation, else its default squad.
  SquadInstancePtr lookup_squad(const std::string& session, std::string_view squad);
  // Drops the session's pin; an old generation left without pins is closed.
  void release(const std::string& session);
  // Builds the next generation and makes it current ("reload: <cause>").
  Result<InstancePtr> reload(const Context& ctx, const Options& opts);
  // Closes every generation and then the infrastructure; the first error.
  Status close();
  // The current generation's router squad; "" when routing is off or there
  // is no generation.
  std::string router_squad();
  // Whether a route directive waits for the session.
  bool pending_route(const std::string& session) const;

  // One user turn. `parts` go to every squad but the router, which gets
  // `router_parts` when given; a hand-back adds the decline note to the
  // router's input. `run_hop` runs one squad; `on_routed` (optional) hears
  // every switch. The fourth hop's directive is announced and its squad
  // returned without running in this turn.
  RoutedTurn run_with_routing(const Context& ctx, const std::string& user, const std::string& session,
                              const std::string& start, const std::vector<genai::Part>& parts,
                              const std::optional<std::vector<genai::Part>>& router_parts, const HopRunner& run_hop,
                              const RouteCallback& on_routed = nullptr);

  // The router's hidden text after a hop that left no directive: a written
  // route_to_squad naming a visible squad becomes a real directive (empty
  // text); any other written call earns a correction part when a retry is
  // allowed, else the fixed apology; plain text passes (a blank one becomes
  // the apology when no retry is allowed).
  std::pair<std::string, std::optional<genai::Part>> resolve_router_hop_text(const std::string& session,
                                                                             const std::string& text, bool allow_retry);

  // Asks the judge model of the session's generation (its eval_model_ref, else
  // its leader's model) whether `condition` holds, judging from `transcript`
  // alone. Every failure before a judgement gives evaluated false.
  GoalVerdict evaluate_goal(const Context& ctx, const std::string& session, std::string_view condition,
                            std::string_view transcript);

  // The squad's key (trimmed, lower-cased) when it is a visible squad of the
  // session's generation; none otherwise.
  std::optional<std::string> valid_route_target(const std::string& session, std::string_view squad);

 private:
  // run_with_routing once the session's generation is known.
  RoutedTurn routed_turn(const Context& ctx, const InstancePtr& inst, const std::string& session,
                         const std::string& start, const std::vector<genai::Part>& parts,
                         const std::optional<std::vector<genai::Part>>& router_parts, const HopRunner& run_hop,
                         const RouteCallback& on_routed);

  struct Managed {
    InstancePtr inst;
    int refcount = 0;
  };

  std::shared_ptr<Infrastructure> infra_;
  SquadBuildEnv benv_;
  std::shared_mutex mu_;
  int current_gen_ = 0;
  int gen_seq_ = 0;
  std::map<int, Managed> instances_;
  std::map<std::string, int> session_gen_;
  bool closed_ = false;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The manager holding `inst` as its only generation; none without an
// instance. `benv` is used by reload to build later generations.
ManagerPtr make_manager(std::shared_ptr<Infrastructure> infra, InstancePtr inst, SquadBuildEnv benv = {});

// The note the router gets after squads handed the request back this turn.
genai::Part router_decline_note(const std::vector<std::string>& names,
                                const std::map<std::string, std::string>& reasons);

}  // namespace ruvak::agent
