/*
 * Gives a language model tools for messaging other agents and carries each call to the mailbox
 * backend. A handler reads its JSON arguments, turns the agent's own name and the target into
 * mailbox addresses with resolve_name, runs ask_with, tell_with or check_with, and folds failures
 * into the JSON answer as text. Asking and checking move the shared state_, while telling and
 * listing leave it alone. The mutex mu_ covers one read or change of state_ at a time, not the
 * sending and waiting in between.
 */
#include "internal/teammates/fsm.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::teammates {

namespace {

using nlohmann::json;
namespace arg = runtime::arg;

// The 30s quoted to the model repeats kAskTimeout by hand, so the two have to change together.
constexpr std::string_view kAskDescription =
    "Send a question to another agent and block up to 30s for a reply. `to` accepts an intra-session agent name "
    "(e.g. 'investigator') or a cross-session name (petname such as 'happy-panda', or user-assigned title such as "
    "'my-project'). Use teammate_list to discover available cross-session peers. Arguments: `to` (string, "
    "required), `question` (string, required).";
constexpr std::string_view kTellDescription =
    "Send a one-way message to another agent (no reply expected). `to` accepts an intra-session agent name or a "
    "cross-session name (petname or title). The recipient's next teammate_check will surface this message along "
    "with your session name in the [From] field. Arguments: `to` (string, required), `body` (string, required).";
// The 1s repeats kCheckTimeout, and '(none)' is the literal that the handler returns for an empty
// mailbox.
constexpr std::string_view kCheckDescription =
    "Poll your own mailbox once for a pending cross-session message (waits up to 1s). Returns the message with a "
    "[From] field showing the sender's session name, or '(none)' if empty. Call this on demand \xE2\x80\x94 e.g. "
    "when the user asks whether a peer has replied, or after a 'teammate_tell' you expect a follow-up to. You do "
    "NOT need to poll every turn: incoming messages are normally delivered to you automatically.";
constexpr std::string_view kListDescription =
    "List all known agent sessions available for cross-session communication. Returns `sessions` (map of session "
    "name to mailbox address) and `your_session_name` (the name other sessions use to address THIS session). When "
    "a received message refers to `your_session_name`, it is referring to you.";

// Staying in the same state counts as illegal too, so Requesting to Requesting is refused just
// like Waiting to Requesting. An ask can therefore start from Idle alone.
bool allowed(AgentState from, AgentState to) {
  switch (from) {
    case AgentState::Idle: return to == AgentState::Requesting || to == AgentState::Responding;
    case AgentState::Requesting: return to == AgentState::Waiting || to == AgentState::Idle;
    case AgentState::Waiting:
    case AgentState::Responding: return to == AgentState::Idle;
  }
  // Reached only by a value outside the four enumerators, which may not move anywhere.
  return false;
}

// Replies and checked messages share this form: from "u_b:leader" and body "yes" it makes
// "[u_b:leader] yes".
std::string shown(const Message& m) { return fmt::format("[{}] {}", m.from, m.body); }

}  // namespace

std::string_view state_text(AgentState s) {
  switch (s) {
    case AgentState::Idle: return "IDLE";
    case AgentState::Requesting: return "REQUESTING";
    case AgentState::Waiting: return "WAITING";
    case AgentState::Responding: return "RESPONDING";
  }
  return "UNKNOWN";
}

Agent::Agent(std::string name, std::shared_ptr<Backend> backend, NameFunc name_func,
             std::shared_ptr<SessionRegistry> registry, bool suppress_inbox_polling)
    : name_(std::move(name)),
      backend_(std::move(backend)),
      name_func_(std::move(name_func)),
      registry_(std::move(registry)),
      suppress_inbox_polling_(suppress_inbox_polling) {}

// The value may be out of date as soon as the lock is released, so use transition, not a prior
// look at the state, to claim a move.
AgentState Agent::state() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

// The test and the change happen under one lock. If two threads ask at once, one moves Idle to
// Requesting and the other then finds Requesting and gets the error. A refused move leaves state_
// as it was.
Status Agent::transition(AgentState to) {
  std::lock_guard<std::mutex> l(mu_);
  if (!allowed(state_, to))
    return Error(fmt::format("illegal transition {} \xE2\x86\x92 {}", state_text(state_), state_text(to)));
  state_ = to;
  return ok_status();
}

// The registry is consulted first, so a registered session name wins over an agent of the same
// name in the caller's session.
std::string Agent::resolve_name(const runtime::ToolContext* tc, const std::string& name) const {
  if (registry_) {
    if (auto addr = registry_->lookup(name)) return *addr;
  }
  if (!name_func_) return name;
  std::string user = tc ? tc->user_id() : std::string();
  std::string session = tc ? tc->session_id() : std::string();
  // Both ids must be empty for the name to stand as its own address. With just one of them set,
  // name_func_ still runs and gets an empty string for the other.
  if (user.empty() && session.empty()) return name;
  return name_func_(user, session, name);
}

Result<std::string> Agent::ask_with(const Context& ctx, const std::string& own, const std::string& target,
                                    const std::string& question, Duration limit) {
  // A refused ask returns here, before the mailbox is claimed or anything is sent, so it leaves
  // the running one undisturbed.
  RUVAK_TRY(transition(AgentState::Requesting));
  // Claimed before the question goes out: the reply is this wait's, not
  // that of another receiver of the mailbox (the interface's watcher).
  Backend::Claim claim(*backend_, own);
  // A failed send has to put the state back to Idle. Left at Requesting, it would make the next
  // ask fail as an illegal transition.
  if (auto sent = backend_->send(ctx, target, Message{own, question, {}}); !sent.ok()) {
    (void)transition(AgentState::Idle);
    return sent.error();
  }
  RUVAK_TRY(transition(AgentState::Waiting));
  // The state returns to Idle before the result is looked at, so an error, a timeout and a reply
  // all leave by the same path.
  auto got = backend_->receive(ctx, claim, limit);
  (void)transition(AgentState::Idle);
  if (!got.ok()) return got.error();
  // No message is an ordinary result here, so the model sees this text without the "Error: "
  // prefix.
  if (!*got) return std::string("(no reply: timed out)");
  return shown(**got);
}

Result<std::optional<Message>> Agent::check_with(const Context& ctx, const std::string& own, Duration limit) {
  (void)transition(AgentState::Responding);
  auto got = backend_->receive(ctx, own, limit);
  (void)transition(AgentState::Idle);
  // Error, empty mailbox and message stay distinct up to the handler, which words each one
  // differently.
  return got;
}

// Does not touch state_, so an agent can tell while an ask of its own is still waiting.
Status Agent::tell_with(const Context& ctx, const std::string& own, const std::string& target,
                        const std::string& body) {
  return backend_->send(ctx, target, Message{own, body, {}});
}

std::vector<runtime::ToolPtr> Agent::tools() {
  // The declarations are the same for every agent; the handlers hold this one.
  static const auto ask_decl =
      runtime::must_declare_function_tool({.name = "teammate_ask",
                                           .description = std::string(kAskDescription),
                                           .args = {arg::string("to", "").opt(), arg::string("question", "").opt()},
                                           .result = runtime::Fields{arg::string("reply", "")}});
  // The arguments are declared optional although the description calls them required: the handler
  // refuses missing or blank ones itself, with a text the model can act on.
  static const auto tell_decl =
      runtime::must_declare_function_tool({.name = "teammate_tell",
                                           .description = std::string(kTellDescription),
                                           .args = {arg::string("to", "").opt(), arg::string("body", "").opt()},
                                           .result = runtime::Fields{arg::string("result", "")}});
  static const auto check_decl =
      runtime::must_declare_function_tool({.name = "teammate_check",
                                           .description = std::string(kCheckDescription),
                                           .args = {},
                                           .result = runtime::Fields{arg::string("message", "")}});
  static const auto list_decl = runtime::must_declare_function_tool(
      {.name = "teammate_list",
       .description = std::string(kListDescription),
       .args = {},
       .result = runtime::Fields{arg::map("sessions", ""), arg::string("your_session_name", "").opt()}});
  // Each handler keeps a copy of this pointer, so the agent lives as long as its tools do. An
  // agent not owned by a shared_ptr makes this call throw std::bad_weak_ptr.
  auto self = shared_from_this();
  std::vector<runtime::ToolPtr> out;
  out.push_back(
      runtime::must_make_function_tool(ask_decl, [self](runtime::ToolContext& tc, const json& args) -> Result<json> {
        std::string to = runtime::arg_string(args, "to");
        std::string question = runtime::arg_string(args, "question");
        // Trimming serves only this test; the target and question go on with their spaces intact.
        if (str::trim_space(to).empty() || str::trim_space(question).empty())
          return json{{"reply", "Error: required arguments: to and question"}};
        std::string own = self->resolve_name(&tc, self->name_);
        std::string target = self->resolve_name(&tc, to);
        // The turn's context: a cancelled turn does not wait out the limit.
        auto reply = self->ask_with(tc.context(), own, target, question, kAskTimeout);
        // Failures, illegal transitions included, become a normal reply, so the tool call itself
        // still succeeds.
        if (!reply.ok()) return json{{"reply", "Error: " + reply.error().message()}};
        return json{{"reply", *reply}};
      }));
  out.push_back(
      runtime::must_make_function_tool(tell_decl, [self](runtime::ToolContext& tc, const json& args) -> Result<json> {
        std::string to = runtime::arg_string(args, "to");
        std::string body = runtime::arg_string(args, "body");
        if (str::trim_space(to).empty() || str::trim_space(body).empty())
          return json{{"result", "Error: required arguments: to and body"}};
        std::string own = self->resolve_name(&tc, self->name_);
        std::string target = self->resolve_name(&tc, to);
        // The turn's context: a cancelled turn does not wait for the send.
        auto sent = self->tell_with(tc.context(), own, target, body);
        if (!sent.ok()) return json{{"result", "Error: " + sent.error().message()}};
        return json{{"result", "delivered"}};
      }));
  // The flag only withholds the tool from the model; check_with can still be called directly.
  if (!suppress_inbox_polling_) {
    out.push_back(
        runtime::must_make_function_tool(check_decl, [self](runtime::ToolContext& tc, const json&) -> Result<json> {
          std::string own = self->resolve_name(&tc, self->name_);
          auto got = self->check_with(tc.context(), own, kCheckTimeout);
          if (!got.ok()) return json{{"message", "Error: " + got.error().message()}};
          if (!*got) return json{{"message", "(none)"}};
          return json{{"message", shown(**got)}};
        }));
  }
  out.push_back(
      runtime::must_make_function_tool(list_decl, [self](runtime::ToolContext& tc, const json&) -> Result<json> {
        json res = {{"sessions", json::object()}};
        if (!self->registry_) return res;
        std::string own = self->resolve_name(&tc, self->name_);
        for (const auto& [name, addr] : self->registry_->list()) {
          res["sessions"][name] = addr;
          // If two names share this session's address, the first one that list() yields becomes
          // your_session_name, and the other appears only under sessions. With no match the key is
          // left out, which is why it is declared optional.
          if (addr == own && !res.contains("your_session_name")) res["your_session_name"] = name;
        }
        return res;
      }));
  return out;
}

}  // namespace ruvak::teammates
