/*
 * Wraps the user's hook commands in runtime callbacks and bus listeners. A path takes the
 * reloader's current configuration, checks whether a command matches the event, fills a
 * hooks::Input and hands it to hooks::run, whose outcome it then turns into an answer. An empty
 * optional lets the call, result or message go on unchanged, a value takes its place, and an Error
 * refuses a prompt. The tool gate and the prompt callback may first put a question to the user,
 * which needs a registry and an attended run. Callbacks capture their HookServices by value and
 * use the reloader without a check, so the functions that build them test it first.
 */
#include "agent/hooks_plugin.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/infrastructure.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/attest/attest.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/hooks/reloader.hpp"
#include "internal/hooks/runner.hpp"
#include "internal/hookstate/hookstate.hpp"
#include "internal/steer/steer.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

namespace {

// One minute, given to hooks::run for each event here, including those whose outcome is dropped.
constexpr std::chrono::milliseconds kDefaultLimit{60000};

using JsonReplacement = runtime::Replacement<nlohmann::json>;

// An empty optional means "no replacement"; an empty JSON object would instead count as the tool's
// result.
JsonReplacement pass() { return std::optional<nlohmann::json>(); }
// A refusal has the shape of a tool result, an object with one "output" string, so the model reads
// it where the tool's own output would stand.
JsonReplacement result_output(std::string text) {
  return std::optional<nlohmann::json>(nlohmann::json{{"output", std::move(text)}});
}

// The user's session of a tool call: the steering-session key, else the
// call's own session.
std::string real_session_id(runtime::ToolContext& tc) {
  // Hook state, attestations and the user's question are all keyed by this id, so the tool
  // callbacks take it from here and not straight from the tool context.
  std::string s = steer::steer_session_id(tc.context());
  return s.empty() ? tc.session_id() : s;
}

// Must hold before a question is asked: ask_send_without_held_hooks uses the registry without a
// check of its own.
bool can_escalate(const HookServices& s) { return s.registry && !non_interactive(s.env); }

// Puts the hook's refusal to the user; true only for "Allow this once".
bool ask_hook_permission(const HookServices& s, const Context& ctx, const std::string& session, const std::string& tool,
                         const std::string& reason, std::string_view heading = "A validation hook is refusing") {
  // Nobody to ask counts as a no. The tool gate tests this beforehand too, because an unattended
  // refusal has its own wording.
  if (!can_escalate(s)) return false;
  askuser::Question q;
  q.kind = askuser::kKindSingle;
  // The reason is the hooks' words (or their files' errors), never the
  // program's: in a block of its own, so that no line of it reads as part of
  // the question.
  q.prompt = fmt::format("**{} {}.**\n\n{}\n\nAllow this call anyway?", heading,
                         askuser::code_span(tool, {.max = 400, .ascii = true}), askuser::code_block("", reason));
  q.choices = {std::string(kHookAllowChoice), std::string(kHookDenyChoice)};
  // The refusing choice is the default, so allowing takes a deliberate pick.
  q.default_value = std::string(kHookDenyChoice);
  auto a = s.registry->ask(ctx, session, std::move(q));
  // A failed ask, a cancelled one and an empty selection all count as a refusal. The emptiness
  // test has to come before front(), which needs at least one element.
  return a.ok() && !a->cancelled && !a->selected.empty() && a->selected.front() == kHookAllowChoice;
}

constexpr std::string_view kDamagedHooksHeading = "Hooks could not be loaded, so asking before";

// Names every damaged hooks file with its error.
std::string damaged_hooks_reason(const std::vector<hooks::Reloader::Damaged>& damaged) {
  // Two damaged files give two lines and then the closing sentence. The same text is the body of
  // the question and the reason in a refusal.
  std::vector<std::string> lines;
  for (const auto& d : damaged) lines.push_back(fmt::format("{} cannot be loaded: {}", d.path, d.error));
  return str::join(lines, "\n") + "\nEvery tool call is asked until it loads.";
}

constexpr std::string_view kHeldHooksHeading =
    "A hook that guards this call waits for the project's trust, so asking before";

// Names every held hook command with why.
std::string held_hooks_reason(const std::vector<std::string>& held) {
  return str::join(held, "\n") + "\nEvery call it guards is asked until the project is trusted.";
}

// Names every held prompt hook with why.
std::string held_prompt_hooks_reason(const std::vector<std::string>& held) {
  return "a hook that checks prompts waits for the project's trust:\n" + str::join(held, "\n");
}

// Whether the user sends the prompt without the held hooks; false unless
// the answer is the send choice.
bool ask_send_without_held_hooks(const HookServices& s, const Context& ctx, const std::string& session,
                                 const std::string& reason) {
  // Precondition: can_escalate(s) is true, which the prompt callback checks first in order to
  // return a different error when nobody can answer.
  askuser::Question q;
  q.kind = askuser::kKindSingle;
  q.prompt = fmt::format(
      "**A hook that checks your prompts did not run: it waits for the project's trust.**\n\n{}\n\nSend the "
      "prompt without it?",
      askuser::code_block("", reason));
  q.choices = {std::string(kPromptSendChoice), std::string(kPromptKeepChoice)};
  // As with tool calls, the default is the cautious choice: the prompt stays unsent.
  q.default_value = std::string(kPromptKeepChoice);
  auto a = s.registry->ask(ctx, session, std::move(q));
  return a.ok() && !a->cancelled && !a->selected.empty() && a->selected.front() == kPromptSendChoice;
}

// For tool "Bash" and reason "check with a human" the text starts "[BLOCKED BY HOOK] Bash: check
// with a human (this run is unattended". The prefix is the one the other refusals carry.
std::string unattended_block(const std::string& tool, const std::string& reason) {
  return fmt::format(
      "[BLOCKED BY HOOK] {}: {} (this run is unattended, so the escalation is refused rather than left waiting for "
      "an answer)",
      tool, reason);
}

// Weighs the hooks' verdict against what could not be run. A block stands as it is; otherwise a
// damaged file, then a held command, turns the outcome into a question; a hook's own ask comes
// after these, and what is left passes.
runtime::BeforeToolCallback pre_tool_use(HookServices s) {
  return [s](runtime::ToolContext& tc, runtime::Tool& tool, const nlohmann::json& args) -> JsonReplacement {
    // Matching and running use this one pointer, so both work from the same configuration even if
    // the reloader takes up a new one in between.
    hooks::ConfigPtr cfg = s.reloader->snapshot();
    const std::string name = tool.name();
    // A hooks.json that does not load may have held the hooks that guard
    // this call: the hooks it held before still run, and the call is asked.
    const auto damaged = s.reloader->damaged();
    // With no matching command nothing is run and the hook state is left alone, but a damaged file
    // still makes the call a question.
    if (cfg->match(hooks::kPreToolUse, name).empty()) {
      if (damaged.empty()) return pass();
      const std::string session = real_session_id(tc);
      const std::string reason = damaged_hooks_reason(damaged);
      if (!can_escalate(s)) return result_output(unattended_block(name, reason));
      if (!ask_hook_permission(s, tc.context(), session, name, reason, kDamagedHooksHeading))
        return result_output(fmt::format("[BLOCKED BY HOOK] {}: {} (the user declined)", name, reason));
      return pass();
    }
    const std::string session = real_session_id(tc);
    const std::string dir = tools::cwd_for_context(&tc);
    // Taken before the hooks run because their input carries both numbers. Without a state store
    // each call counts as attempt 1 with 0 refusals in a row; with one, a repeat of a refused call
    // arrives as attempt 2 with 1.
    auto [attempt, consecutive] = s.state ? s.state->attempt(session, name, args) : std::make_pair(1, 0);

    hooks::Input in;
    in.session_id = session;
    in.cwd = dir;
    in.tool_name = name;
    in.tool_input = args;
    in.agent_name = tc.agent_name();
    in.attempt = attempt;
    in.consecutive = consecutive;
    if (s.attestations) in.attestations = s.attestations->recent(session);
    hooks::Outcome o =
        hooks::run(*cfg, tc.context(), hooks::kPreToolUse, name, dir, std::move(in), kDefaultLimit, s.hold);

    // Each path below calls this exactly once, so the refusals in a row that the next attempt
    // reports include this call. A declined or unattended question is recorded as blocked.
    auto record = [&](bool blocked) {
      if (s.state) s.state->record_outcome(session, name, blocked);
    };
    std::string_view heading = "A validation hook is refusing";
    // A hook that already blocks needs no question. Otherwise the call is asked even if the hooks
    // that ran allowed it, since the unreadable file may have said otherwise.
    if (!damaged.empty() && !o.blocked()) {
      // Asked for the damaged file, and for the hooks' own question if any.
      std::string reason = damaged_hooks_reason(damaged);
      // The hooks' own question is read before the decision and reason are overwritten below. An
      // ask without a reason adds a blank line and "a PreToolUse hook asked for confirmation".
      if (o.asks()) reason += "\n\n" + (o.reason.empty() ? std::string(kHookAskDefault) : o.reason);
      // Raising the decision to Ask sends the call through the common question branch below, with
      // its unattended check and its recording.
      o.decision = hooks::Decision::Ask;
      o.reason = std::move(reason);
      heading = kDamagedHooksHeading;
    } else if (!o.held.empty() && !o.blocked()) {
      // A held hook may have been the one that refuses this call.
      std::string reason = held_hooks_reason(o.held);
      if (o.asks()) reason += "\n\n" + (o.reason.empty() ? std::string(kHookAskDefault) : o.reason);
      o.decision = hooks::Decision::Ask;
      o.reason = std::move(reason);
      heading = kHeldHooksHeading;
    }
    if (o.asks()) {
      // Empty only when a hook asked without giving a reason; the damaged and held branches have
      // already filled it.
      const std::string reason = o.reason.empty() ? std::string(kHookAskDefault) : o.reason;
      if (!can_escalate(s)) {
        record(true);
        return result_output(unattended_block(name, reason));
      }
      if (!ask_hook_permission(s, tc.context(), session, name, reason, heading)) {
        record(true);
        return result_output(fmt::format("[BLOCKED BY HOOK] {}: {} (the user declined)", name, reason));
      }
      // The yes covers this call alone: it is recorded as not blocked, and the next call runs the
      // hooks again.
      record(false);
      return pass();
    }
    record(o.blocked());
    if (!o.blocked()) return pass();
    return result_output(
        fmt::format("[BLOCKED BY HOOK] {}: {}", name, o.reason.empty() ? std::string(kHookBlockedDefault) : o.reason));
  };
}

// The tool has already run, so a block here cannot undo it; it only adds the hook's reason to what
// the model reads.
runtime::AfterToolCallback post_tool_use(HookServices s) {
  return [s](runtime::ToolContext& tc, runtime::Tool& tool, const nlohmann::json& args, const nlohmann::json* result,
             const Error*) -> JsonReplacement {
    hooks::ConfigPtr cfg = s.reloader->snapshot();
    const std::string name = tool.name();
    if (cfg->match(hooks::kPostToolUse, name).empty()) return pass();
    const std::string dir = tools::cwd_for_context(&tc);
    hooks::Input in;
    in.session_id = real_session_id(tc);
    in.cwd = dir;
    in.tool_name = name;
    in.tool_input = args;
    // Without a result the hooks still run, with no tool_response, and there is then nothing to
    // annotate.
    if (result) in.tool_response = *result;
    hooks::Outcome o =
        hooks::run(*cfg, tc.context(), hooks::kPostToolUse, name, dir, std::move(in), kDefaultLimit, s.hold);
    // Anything but a block with a reason leaves the result as the tool gave it.
    if (!o.blocked() || o.reason.empty() || !result) return pass();
    nlohmann::json out = result->is_object() ? *result : nlohmann::json::object();
    auto old = out.find("output");
    // "hi" with the reason "output looks wrong" becomes "hi", a blank line and "[PostToolUse hook]
    // output looks wrong". Where there is no such text, the note alone becomes "output".
    if (old != out.end() && old->is_string() && !old->get<std::string>().empty()) {
      out["output"] = old->get<std::string>() + "\n\n[PostToolUse hook] " + o.reason;
    } else {
      out["output"] = "[PostToolUse hook] " + o.reason;
    }
    return std::optional<nlohmann::json>(std::move(out));
  };
}

// Refuses with an Error, which ends the turn, where the tool gate answers with a result the model
// can read and go on from.
runtime::OnUserMessageCallback user_prompt_submit(HookServices s) {
  return [s](runtime::InvocationContext& ictx, const genai::Content& msg) -> runtime::Replacement<genai::Content> {
    hooks::ConfigPtr cfg = s.reloader->snapshot();
    if (cfg->match(hooks::kUserPromptSubmit, "").empty()) return std::optional<genai::Content>();
    std::vector<std::string> texts;
    // Parts without text are left out of what the hooks see: texts "a" and "b" with an image
    // between them arrive as "a\nb".
    for (const auto& p : msg.parts)
      if (!p.text.empty()) texts.push_back(p.text);
    const std::string session = ictx.session_id();
    const std::string dir = tools::cwd_for(ictx.ctx, session);
    hooks::Input in;
    in.session_id = session;
    in.cwd = dir;
    in.prompt = str::join(texts, "\n");
    hooks::Outcome o =
        hooks::run(*cfg, ictx.ctx, hooks::kUserPromptSubmit, "", dir, std::move(in), kDefaultLimit, s.hold);
    // Checked before the held hooks, so the user is not asked about a prompt that is already
    // refused.
    if (o.blocked())
      return Error(fmt::format("prompt blocked by hook: {}",
                               o.reason.empty() ? std::string("blocked by UserPromptSubmit hook") : o.reason));
    // A held hook may have been the one that refuses this prompt: it goes
    // only on the user's word.
    if (!o.held.empty()) {
      const std::string reason = held_prompt_hooks_reason(o.held);
      if (!can_escalate(s))
        return Error(fmt::format(
            "prompt not sent: {}\n(this run is unattended, so nobody can say to send it without it)", reason));
      if (!ask_send_without_held_hooks(s, ictx.ctx, session, reason))
        return Error(
            fmt::format("prompt not sent: {}\n(it is sent without it only on the user's yes, and none was "
                        "given)",
                        reason));
    }
    if (o.additional_context.empty()) return std::optional<genai::Content>();
    // The message is const, so the context goes on a copy, as a last part of its own; the user's
    // own parts stay as they were.
    genai::Content out = msg;
    if (out.role.empty()) out.role = "user";
    out.parts.push_back(genai::Part::from_text("\n\n<hook-context source=\"UserPromptSubmit\">\n" +
                                               o.additional_context + "\n</hook-context>"));
    return std::optional<genai::Content>(std::move(out));
  };
}

// Runs once the agent's run is over. The outcome is discarded, so a blocking "Stop" hook does not
// make the run continue.
runtime::AfterRunCallback stop(HookServices s) {
  return [s](runtime::InvocationContext& ictx) {
    hooks::ConfigPtr cfg = s.reloader->snapshot();
    if (cfg->match(hooks::kStop, "").empty()) return;
    const std::string session = ictx.session_id();
    const std::string dir = tools::cwd_for(ictx.ctx, session);
    hooks::Input in;
    in.session_id = session;
    in.cwd = dir;
    in.stop_hook_active = true;
    (void)hooks::run(*cfg, ictx.ctx, hooks::kStop, "", dir, std::move(in), kDefaultLimit, s.hold);
  };
}

// A payload that is no object, a missing key and a value that is no string all give "", so the
// event's hooks still run, with that field empty.
std::string payload_string(const events::Payload& p, const char* key) {
  if (!p.is_object()) return "";
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

// Runs a bus-driven event's hooks; the outcome is dropped.
void fire(const std::shared_ptr<hooks::Reloader>& reloader, const hooks::Hold& hold, const char* event,
          std::string subject, hooks::Input in) {
  hooks::ConfigPtr cfg = reloader->snapshot();
  if (cfg->match(event, subject).empty()) return;
  // Bus events bring no context with them, so the hooks run under the background one and are not
  // tied to a turn.
  const Context ctx = Context::background();
  // Has to read the session id before the input is moved into the run.
  const std::string dir = tools::cwd_for(ctx, in.session_id);
  (void)hooks::run(*cfg, ctx, event, subject, dir, std::move(in), kDefaultLimit, hold);
}

}  // namespace

HookServices hook_services(Infrastructure& infra, const paths::Env& env) {
  HookServices s;
  s.reloader = infra.hooks();
  s.registry = infra.ask_user_registry;
  s.state = infra.hook_state;
  s.attestations = infra.attestations;
  s.env = env;
  s.hold = infra.hook_hold();
  return s;
}

// Unset, "0" and "" all mean attended; " Yes " trims and lower-cases to "yes" and means
// unattended.
bool non_interactive(const paths::Env& env) {
  auto v = env.get("RUVAK_NON_INTERACTIVE");
  if (!v) return false;
  const std::string s = str::to_lower(str::trim_space(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

HookToolCallbacks hook_tool_callbacks(const HookServices& services) {
  // Both callbacks call the reloader without testing it, so they are not built without one.
  if (!services.reloader) return {};
  return {pre_tool_use(services), post_tool_use(services)};
}

runtime::PluginPtr hooks_plugin(const HookServices& services, bool router_squad) {
  // A null plugin keeps hooks off the router's routing calls and keeps a prompt that passes
  // through both squads from meeting its hooks twice.
  if (!services.reloader || router_squad) return nullptr;
  auto p = std::make_shared<runtime::Plugin>();
  p->name = "hooks";
  p->on_user_message = user_prompt_submit(services);
  p->after_run = stop(services);
  p->before_tool = pre_tool_use(services);
  p->after_tool = post_tool_use(services);
  return p;
}

// The listeners capture the reloader and the hold by value, so they stay usable after this
// function returns.
std::vector<events::Subscription> wire_hook_listeners(const std::shared_ptr<events::Bus>& bus,
                                                      const std::shared_ptr<hooks::Reloader>& reloader,
                                                      hooks::Hold hold) {
  std::vector<events::Subscription> subs;
  if (!bus || !reloader) return subs;
  subs.push_back(bus->subscribe(events::kSubagentEnd, [reloader, hold](std::string_view, const events::Payload& p) {
    hooks::Input in;
    in.session_id = payload_string(p, "session_id");
    in.tool_name = payload_string(p, "agent");
    // Copied out first: the order in which arguments are initialised is unspecified, so in one
    // call the input could be moved from before its name is read.
    std::string subject = in.tool_name;
    fire(reloader, hold, hooks::kSubagentStop, std::move(subject), std::move(in));
  }));
  subs.push_back(bus->subscribe(events::kSessionStart, [reloader, hold](std::string_view, const events::Payload& p) {
    hooks::Input in;
    in.session_id = payload_string(p, "session_id");
    in.source = payload_string(p, "source");
    // This event has no subject, so the source reaches the hooks as input but is not matched
    // against.
    fire(reloader, hold, hooks::kSessionStart, "", std::move(in));
  }));
  subs.push_back(bus->subscribe(events::kSessionEnd, [reloader, hold](std::string_view, const events::Payload& p) {
    hooks::Input in;
    in.session_id = payload_string(p, "session_id");
    in.reason = payload_string(p, "reason");
    fire(reloader, hold, hooks::kSessionEnd, "", std::move(in));
  }));
  subs.push_back(
      bus->subscribe(events::kCompressionStart, [reloader, hold](std::string_view, const events::Payload& p) {
        hooks::Input in;
        in.session_id = payload_string(p, "session_id");
        in.trigger = payload_string(p, "trigger");
        // The trigger is matched and also passed on: a "forced" compaction runs commands whose
        // matcher is "forced" and not those for "hard".
        std::string subject = in.trigger;
        fire(reloader, hold, hooks::kPreCompact, std::move(subject), std::move(in));
      }));
  subs.push_back(bus->subscribe("ask_user", [reloader, hold](std::string_view, const events::Payload& p) {
    hooks::Input in;
    in.session_id = payload_string(p, "session_id");
    in.message = payload_string(p, "prompt");
    // The question is shown without waiting for the hook.
    std::thread([reloader, hold, in = std::move(in)]() mutable {
      // The thread owns its input, reloader and hold, because it is detached and may outlive both
      // the payload and the listener call.
      fire(reloader, hold, hooks::kNotification, "", std::move(in));
    }).detach();
  }));
  return subs;
}

}  // namespace ruvak::agent
