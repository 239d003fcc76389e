/*
 * Lets squad leads decide by tool call which squad gets a conversation. The route and handoff
 * tools leave a directive in the shared RouteRegistry under the session id and then end the model
 * turn, so the directive is there to be collected afterwards. The ask tool leaves no directive: it
 * counts the probe, puts one question to the squad's lead model and reduces the reply to a yes or
 * no with a reason. Probe counts grow until reset_probes or forget clears them, so the limit is
 * per turn only if reset_probes is called between turns.
 */
#include "agent/routing.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/instructions.hpp"
#include "base/strings.hpp"
#include "internal/adk/adk.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::agent {

// Turns " Door " into "door". Names must pass through here on both sides of a comparison, as
// SquadList does for the configured names and the tools for the model's argument.
std::string lower_trim(std::string_view s) { return str::ascii_lower(str::trim_ascii(s)); }

// ---- Registry -------------------------------------------------------------

void RouteRegistry::set(const std::string& session, RouteDirective d) {
  // Without this check, callers lacking a session id would share one entry and could pick up each
  // other's directive.
  if (session.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  pending_[session] = std::move(d);
}

// Lookup, move and erase happen under one lock, so of two concurrent callers only one gets the
// directive.
std::optional<RouteDirective> RouteRegistry::take(const std::string& session) {
  if (session.empty()) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(session);
  if (it == pending_.end()) return std::nullopt;
  RouteDirective d = std::move(it->second);
  pending_.erase(it);
  return d;
}

// Returns a copy made under the lock, which stays valid when another thread replaces or takes the
// entry.
std::optional<RouteDirective> RouteRegistry::peek(const std::string& session) const {
  if (session.empty()) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(session);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

int RouteRegistry::inc_probe(const std::string& session) {
  if (session.empty()) return 0;
  std::lock_guard<std::mutex> l(mu_);
  // The subscript creates a missing counter at 0, so the first probe returns 1.
  return ++probes_[session];
}

void RouteRegistry::reset_probes(const std::string& session) {
  if (session.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  // Erasing has the same effect as setting 0, because inc_probe recreates the entry, and it leaves
  // no entry behind for an idle session.
  probes_.erase(session);
}

void RouteRegistry::forget(const std::string& session) {
  if (session.empty()) return;
  // One lock covers both maps, so no other caller sees the directive gone while the counter
  // remains.
  std::lock_guard<std::mutex> l(mu_);
  pending_.erase(session);
  probes_.erase(session);
}

std::vector<std::string> visible_squad_names(const RuntimeSettings& settings) {
  std::vector<std::string> out;
  for (const auto& sq : settings.squads) {
    // The emptiness test matters when routing is off: without it, a squad with an empty name would
    // match the empty router_squad.
    if (!settings.router_squad.empty() && sq.name == settings.router_squad) continue;
    if (sq.hidden) continue;
    out.push_back(sq.name);
  }
  return out;
}

// ---- Tools ----------------------------------------------------------------

namespace {

// The visible squads of one tool: the keys for validation, the names as
// configured for the texts.
struct SquadList {
  std::set<std::string> keys;
  std::string text;

  // For "Coding" and "system" the keys are "coding" and "system", while the text reads "Coding,
  // system". Names that differ only in case or outer blanks share a key but both appear in the
  // text.
  explicit SquadList(const std::vector<std::string>& visible) {
    for (const auto& n : visible) keys.insert(lower_trim(n));
    text = str::join(visible, ", ");
  }
  // An empty key is refused even if a blank configured name has put one into the set, so a missing
  // squad argument cannot match.
  bool has(const std::string& key) const { return !key.empty() && keys.count(key) > 0; }
  // Quotes the name as the model wrote it and lists the choices, which gives the model what it
  // needs for a corrected call.
  Error unknown(const std::string& squad) const {
    return Error(fmt::format("unknown squad {}; choose exactly one of: {}", str::quote(squad), text),
                 ErrorKind::Invalid);
  }
};

}  // namespace

Result<runtime::ToolPtr> route_to_squad_tool(std::shared_ptr<RouteRegistry> reg,
                                             const std::vector<std::string>& visible) {
  // The callback shares ownership of the list, which therefore outlives this function. Being fixed
  // here, it does not follow later changes to the configured squads; that takes a new tool.
  auto squads = std::make_shared<SquadList>(visible);
  runtime::FunctionToolSpec spec;
  spec.name = "route_to_squad";
  spec.description =
      "Hand the conversation to the squad best suited to the user's request. The user's ORIGINAL message and any "
      "attached files are forwarded to that squad automatically and verbatim — you do NOT restate, summarise, "
      "translate, or in any way rephrase the request (never invent or change details such as product names or "
      "numbers). After you call this, that squad's leader takes over and answers the user directly — you do not "
      "reply yourself. Available squads: " +
      squads->text + ".";
  spec.args = {
      runtime::arg::string("squad",
                           "the squad to hand the conversation to; must be one of the available squads listed in your "
                           "instruction"),
      runtime::arg::string("reason", "one short line on why this squad fits; shown to the user as the routing reason")};
  spec.result = runtime::Fields{runtime::arg::string("result", "")};
  auto tool = runtime::make_function_tool(
      std::move(spec), [reg, squads](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        const std::string squad = runtime::arg_string(args, "squad");
        const std::string key = lower_trim(squad);
        // Checked before anything is changed: an unknown squad leaves an earlier directive in
        // place and does not end the turn.
        if (!squads->has(key)) return squads->unknown(squad);
        // The normalized key is stored, not the model's spelling, so "Coding " is recorded as
        // "coding".
        if (reg)
          reg->set(tc.session_id(),
                   RouteDirective{kRouteKindRoute, key, str::trimmed(runtime::arg_string(args, "reason"))});
        // Comes after the directive is stored, so that it is already in the registry when the turn
        // ends.
        adk::end_turn_after_tool_call(tc);
        return nlohmann::json{
            {"result",
             "Routed to the " + key + " squad; it will take over and answer the user's original message directly."}};
      });
  if (!tool.ok()) return Error::wrap("route_to_squad tool", tool.error());
  return tool;
}

// Takes no squad list, because choosing the next squad is left to the router. That makes the
// declaration independent of the settings, so it is built once, on the first call, and only the
// callback with its registry is new for each tool.
Result<runtime::ToolPtr> handoff_to_router_tool(std::shared_ptr<RouteRegistry> reg) {
  // The same declaration for every squad.
  static const auto decl = [] {
    runtime::FunctionToolSpec spec;
    spec.name = "handoff_to_router";
    spec.description =
        "Hand control of the conversation back to the Ruvak router when the user's request falls outside your "
        "squad's scope and you cannot help with it. The router will choose a better-suited squad. The user's original "
        "message and any attached files are forwarded automatically — you do not restate the request. Do not use this "
        "for requests you can handle — answer those yourself.";
    spec.args = {
        runtime::arg::string("reason", "one short line explaining why this request is outside your squad's scope")};
    spec.result = runtime::Fields{runtime::arg::string("result", "")};
    return runtime::must_declare_function_tool(std::move(spec));
  }();
  auto tool = runtime::make_function_tool(
      decl, [reg](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        // The empty target is what a handoff carries; a reader has to check the kind before using
        // the target.
        if (reg)
          reg->set(tc.session_id(),
                   RouteDirective{kRouteKindHandoff, "", str::trimmed(runtime::arg_string(args, "reason"))});
        adk::end_turn_after_tool_call(tc);
        return nlohmann::json{
            {"result", "Control handed back to the router; it will re-route the user's original message."}};
      });
  if (!tool.ok()) return Error::wrap("handoff_to_router tool", tool.error());
  return tool;
}

Result<runtime::ToolPtr> ask_squad_tool(std::shared_ptr<RouteRegistry> reg, const std::vector<std::string>& visible,
                                        RuntimeSettings settings, ModelForAgentFn model_fn) {
  auto squads = std::make_shared<SquadList>(visible);
  // Held as one shared constant object, so copies of the callback do not copy the settings, and
  // later changes to the caller's settings do not alter the probes.
  auto cfg = std::make_shared<const RuntimeSettings>(std::move(settings));
  // Leaves room to ask every visible squad once and two more times: with three squads the limit is
  // 5, and the sixth probe is refused.
  const int limit = static_cast<int>(visible.size()) + 2;
  runtime::FunctionToolSpec spec;
  spec.name = "ask_squad";
  spec.description =
      "Privately ask a squad's lead whether a request is within its scope, BEFORE you commit to routing. Use this "
      "ONLY when you are unsure which squad fits — if you are confident, call route_to_squad directly. Returns the "
      "squad's own verdict (CAN_HANDLE or CANNOT_HANDLE) with a one-line reason. This check is private: the user "
      "does not see it, and it does not hand over the conversation. Available squads: " +
      squads->text + ".";
  spec.args = {
      runtime::arg::string(
          "squad", "the squad to privately ask; must be one of the available squads listed in your instruction"),
      runtime::arg::string(
          "request", "the user's request, restated cleanly, that you want this squad to judge against its own scope")};
  spec.result = runtime::Fields{runtime::arg::string("verdict", ""), runtime::arg::string("reason", "")};
  auto tool = runtime::make_function_tool(
      std::move(spec),
      [reg, squads, cfg, limit, model_fn = std::move(model_fn)](runtime::ToolContext& tc,
                                                                const nlohmann::json& args) -> Result<nlohmann::json> {
        const std::string squad = runtime::arg_string(args, "squad");
        const std::string key = lower_trim(squad);
        if (!squads->has(key)) return squads->unknown(squad);
        // Counted after the name check and before the model call, so a mistyped squad costs
        // nothing while a failed probe does count. Without a registry or a session id the count
        // stays 0 and the limit does not apply.
        int count = reg ? reg->inc_probe(tc.session_id()) : 0;
        if (count > limit) {
          return Error(
              "probe limit reached for this turn — stop probing and decide now: call route_to_squad for the "
              "best-fit squad, or ask the user which kind of help they need");
        }
        // The registry lock was held only inside inc_probe, so a slow model reply here does not
        // block other sessions.
        auto verdict = probe_squad_capability(tc.context(), key, str::trimmed(runtime::arg_string(args, "request")),
                                              *cfg, model_fn);
        // A failed check is returned as an error and not as CANNOT_HANDLE, so the router does not
        // take an outage for a refusal.
        if (!verdict.ok()) {
          return Error::wrap(fmt::format("could not reach the {} squad to check; use your own judgment", key),
                             verdict.error());
        }
        return nlohmann::json{{"verdict", verdict->first ? "CAN_HANDLE" : "CANNOT_HANDLE"},
                              {"reason", verdict->second}};
      });
  if (!tool.ok()) return Error::wrap("ask_squad tool", tool.error());
  return tool;
}

// ---- Capability probe -----------------------------------------------------

Result<std::pair<bool, std::string>> probe_squad_capability(const Context& ctx, std::string_view squad,
                                                            std::string_view request, const RuntimeSettings& settings,
                                                            const ModelForAgentFn& model_fn) {
  const auto found_squad = settings.squad(squad);
  if (!found_squad) return Error(fmt::format("unknown squad {}", str::quote(squad)));
  const RuntimeSquadConfig& sq = *found_squad;
  // The configured leader comes first, then the first member. A squad with leader "" and members
  // {"ruvak"} is asked through "ruvak"; one with neither is an error.
  std::string lead = sq.leader;
  if (lead.empty() && !sq.members.empty()) lead = sq.members.front();
  if (lead.empty()) return Error(fmt::format("squad {} has no resolvable lead", str::quote(squad)));
  const auto found_lead = settings.agent_config(lead);
  if (!found_lead) {
    return Error(fmt::format("squad {} lead {} not in agent catalogue", str::quote(squad), str::quote(lead)));
  }
  const RuntimeAgentConfig& lead_cfg = *found_lead;
  auto model = model_fn ? model_fn(ctx, lead_cfg) : make_model_for_agent(ctx, lead_cfg);
  if (!model.ok()) return model.error();
  // A successful result can still hold a null model, which must be caught before the call to
  // generate below.
  if (!*model) return Error(fmt::format("model agent {}: no model", str::quote(lead_cfg.name)));

  // The lead judges under its own instruction, so that the answer reflects what the squad is set
  // up for; a blank one is replaced by the default for that agent name.
  std::string system = str::trimmed(lead_cfg.instruction);
  if (system.empty()) {
    RUVAK_ASSIGN(const std::string own, default_agent_instruction(lead_cfg.name));
    system = str::trimmed(own);
  }

  // The request gets no tools and no earlier conversation. The lead sees its instruction and one
  // user message, so whatever matters for the verdict has to be in the request text.
  genai::LLMRequest req;
  genai::Content sys;
  sys.parts.push_back(genai::Part::from_text(system));
  req.config.system_instruction = std::move(sys);
  req.contents.push_back(genai::Content::user_text(build_capability_check_prompt(sq.description, request)));

  std::string text;
  // Holds an error that arrives inside a response, which is separate from the status generate
  // returns.
  std::optional<Error> reported;
  Status st = (*model)->generate(ctx, req, false, [&](const genai::LLMResponse& r) {
    if (!r.error_code.empty() || !r.error_message.empty()) {
      reported = Error(fmt::format("model error (code {}): {}", str::quote(r.error_code), r.error_message));
      return false;
    }
    // Adding partial text as well would repeat parts of the answer in the result.
    if (r.partial) return true;  // the final response carries the whole answer
    if (r.content) {
      for (const auto& p : r.content->parts) text += p.text;
    }
    return true;
  });
  // Tested before the status, so the caller sees the model's own code and message even when
  // generate fails as well.
  if (reported) return *reported;
  if (!st.ok()) return st.error();
  // An empty reply is no error here: it becomes a refusal with the reason "no clear verdict from
  // the squad".
  return parse_capability_verdict(text);
}

// The marker words asked for here are the ones parse_capability_verdict searches for, so the two
// must be changed together.
std::string build_capability_check_prompt(std::string_view description, std::string_view request) {
  std::string out =
      "ROUTING CAPABILITY CHECK — a router is deciding whether to hand you this conversation.\n"
      "Do NOT perform the task and do NOT call any tools. Judge ONLY whether the request is within your squad's "
      "scope, skills, and tools.\n\n";
  std::string_view desc = str::trim_space(description);
  // A blank description drops the whole purpose line, so that the lead is not shown an empty
  // heading.
  if (!desc.empty()) {
    out += "Your squad's stated purpose: ";
    out += desc;
    out += "\n\n";
  }
  out += "Request to judge:\n";
  out += request;
  out +=
      "\n\nReply with EXACTLY one line, beginning with `CAN_HANDLE:` or `CANNOT_HANDLE:` followed by a short reason. "
      "Output nothing else.";
  return out;
}

namespace {
// ASCII upper-casing keeps byte positions, so a position found in the
// upper-cased text applies to the original.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
}  // namespace

std::pair<bool, std::string> parse_capability_verdict(std::string_view text) {
  std::string_view t = str::trim_space(text);
  std::string u = ascii_upper(t);
  // The offset 13 is the length of "CANNOT_HANDLE", and 10 below that of "CAN_HANDLE", so the
  // reason starts right after the marker. The order counts when a reply holds both words:
  // "CAN_HANDLE or CANNOT_HANDLE" is read as a refusal.
  if (auto pos = u.find("CANNOT_HANDLE"); pos != std::string::npos) return {false, verdict_reason(t, pos + 13)};
  if (auto pos = u.find("CAN_HANDLE"); pos != std::string::npos) return {true, verdict_reason(t, pos + 10)};
  // A reply such as "Sure, send it over" has no marker and counts as a refusal with that line as
  // its reason; only an explicit marker accepts.
  std::string line = first_non_empty_line(t);
  if (line.empty()) line = "no clear verdict from the squad";
  return {false, line};
}

std::string verdict_reason(std::string_view text, size_t start) {
  // substr throws when the start lies beyond the end, while a start equal to the size gives an
  // empty rest.
  if (start > text.size()) start = text.size();
  std::string_view rest = str::trim_space(text.substr(start));
  // Strip leading ':', '-', '—', '.', space and tab.
  static constexpr std::string_view kDash = "\xE2\x80\x94";  // U+2014
  // Loops because separators can come mixed: from ": — Fits" it removes the colon, a space, the
  // dash and another space, leaving "Fits". The dash is three bytes long and is therefore compared
  // as a whole. An empty rest matches neither branch and ends the loop.
  for (;;) {
    if (!rest.empty() && (rest[0] == ':' || rest[0] == '-' || rest[0] == '.' || rest[0] == ' ' || rest[0] == '\t')) {
      rest.remove_prefix(1);
    } else if (rest.substr(0, kDash.size()) == kDash) {
      rest.remove_prefix(kDash.size());
    } else {
      break;
    }
  }
  std::string line = first_non_empty_line(rest);
  // A line of exactly 200 bytes is kept whole. If a three-byte dash occupies bytes 199 to 201,
  // byte 200 is a continuation byte, so the cut moves back to 199 and the dash is dropped
  // entirely.
  if (line.size() > 200) {
    // Cut at 200 bytes, backing off so that no UTF-8 sequence is split.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // Trimmed again because the cut can fall just after a blank.
    line = str::trimmed(std::string_view(line).substr(0, cut));
  }
  return line;
}

// For "\n  \n fits \nmore" the result is "fits". An empty result is left to the caller:
// parse_capability_verdict puts in a fixed text when there was no marker, whereas a reason after a
// marker may stay empty.
std::string first_non_empty_line(std::string_view text) {
  for (const auto& piece : str::split(text, "\n")) {
    std::string_view t = str::trim_space(piece);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace ruvak::agent
