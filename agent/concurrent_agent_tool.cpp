/*
 * Limits how many runs of an inner tool one session may have at once, and otherwise stands in for
 * that tool. A run checks its arguments, picks the session key, takes a slot from that session's
 * semaphore, calls the inner tool, and gives the slot back on return. Semaphores are made on
 * demand in a map guarded by one mutex and are counted by reference, so a session's record goes
 * away with its last call.
 */
#include "agent/concurrent_agent_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

// Clamps the limit, so 0 or -1 gives one slot and not a semaphore that would block every call.
ConcurrentAgentTool::ConcurrentAgentTool(runtime::ToolPtr inner, int max)
    : inner_(std::move(inner)), max_(max < 1 ? 1 : max) {}

std::string ConcurrentAgentTool::name() const { return inner_->name(); }

std::string ConcurrentAgentTool::description() const {
  if (max_ == 1) return inner_->description();
  return inner_->description() +
         fmt::format(
             "\n\nYou may call this tool SEVERAL TIMES IN THE SAME RESPONSE — one call per independent job — and the "
             "calls run in parallel (up to {} at a time; any beyond that queue and start as slots free up). Prefer "
             "one call per question over bundling several questions into one call.",
             max_);
}

std::optional<genai::FunctionDeclaration> ConcurrentAgentTool::declaration() const {
  auto d = inner_->declaration();
  // The model reads the declaration: it carries the note on parallel calls.
  if (d && max_ > 1) d->description = description();
  return d;
}

bool ConcurrentAgentTool::is_long_running() const { return inner_->is_long_running(); }

Status ConcurrentAgentTool::process_request(runtime::ToolContext&, genai::LLMRequest& req) {
  // Packs the wrapper and not the inner tool, so that the model's calls come through run and its
  // slot limit.
  return runtime::pack_tool(req, *this);
}

std::string ConcurrentAgentTool::sem_key(const runtime::ToolContext& tc) const {
  // The user's session when the turn carries it (also inside nested
  // sub-agents, which run in sessions of their own), else the caller's.
  std::string s = steer::steer_session_id(tc.context());
  return s.empty() ? tc.session_id() : s;
}

Result<std::shared_ptr<ConcurrentAgentTool::SessionSem>> ConcurrentAgentTool::acquire(runtime::ToolContext& tc,
                                                                                      const std::string& key) {
  std::shared_ptr<SessionSem> rec;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = sems_[key];
    if (!slot) slot = std::make_shared<SessionSem>(max_);
    rec = slot;
    // Counted before the wait, under the same lock as the lookup, so the record cannot be erased
    // while this call queues. With two slots and three calls, refs is 3 and one call waits.
    ++rec->refs;
  }
  // Waits without mu_, which calls of other sessions and every drop need.
  if (rec->sem.acquire(tc.context())) return rec;
  // A cancelled wait holds no slot, so only the reference is given back.
  drop(key);
  Error cause = tc.context().err().value_or(cancelled_error());
  return Error::wrap(
      fmt::format("sub-agent {}: cancelled while waiting for a free slot (max_instances={})", str::quote(name()), max_),
      cause);
}

void ConcurrentAgentTool::drop(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sems_.find(key);
  if (it == sems_.end()) return;
  // The last reference erases the record: three calls take refs from 3 to 0, and the next call of
  // that session starts with a new semaphore.
  if (--it->second->refs <= 0) sems_.erase(it);
}

Status ConcurrentAgentTool::check_args(const nlohmann::json& args) const { return inner_->check_args(args); }

Result<nlohmann::json> ConcurrentAgentTool::run(runtime::ToolContext& tc, const nlohmann::json& args) {
  // Bad arguments are refused before the call waits for a slot.
  RUVAK_TRY(inner_->check_args(args));
  const std::string key = sem_key(tc);
  auto slot = acquire(tc, key);
  if (!slot.ok()) return slot.error();
  // Gives back the slot, then the reference, on every way out of the inner run, errors and
  // exceptions included. Its own pointer keeps the semaphore alive even when drop erases the map
  // entry.
  struct Release {
    ConcurrentAgentTool* self;
    std::shared_ptr<SessionSem> rec;
    std::string key;
    ~Release() {
      rec->sem.release();
      self->drop(key);
    }
  } release{this, *slot, key};
  return inner_->run(tc, args);
}

size_t ConcurrentAgentTool::sessions_held() const {
  std::lock_guard<std::mutex> l(mu_);
  return sems_.size();
}

int ConcurrentAgentTool::waiters(const std::string& session) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sems_.find(session);
  return it == sems_.end() ? 0 : static_cast<int>(it->second->sem.waiting());
}

std::shared_ptr<ConcurrentAgentTool> make_concurrent_agent_tool(runtime::ToolPtr inner, int max) {
  return std::make_shared<ConcurrentAgentTool>(std::move(inner), max);
}

}  // namespace ruvak::agent
