/*
 * Keeps the live generations by number and counts the sessions pinned to each, so that a reload
 * can swap the current one while older ones serve out their sessions. Lookups pin, release unpins,
 * and a generation is closed by whichever of release or reload finds it old and unpinned. The
 * maps, counters and closed_ are guarded by mu_. Instances are closed with mu_ held, so nothing
 * reached from their close may call back into a locking method here.
 */
#include "agent/manager.hpp"

#include <mutex>

#include "agent/infrastructure.hpp"
#include "agent/routing.hpp"

namespace ruvak::agent {

Manager::Manager(std::shared_ptr<Infrastructure> infra, InstancePtr inst, SquadBuildEnv benv)
    : infra_(std::move(infra)), benv_(std::move(benv)) {
  const int gen = inst->generation;
  current_gen_ = gen_seq_ = gen;
  instances_[gen] = Managed{std::move(inst), 0};
}

ManagerPtr make_manager(std::shared_ptr<Infrastructure> infra, InstancePtr inst, SquadBuildEnv benv) {
  if (!inst) return nullptr;
  return std::make_shared<Manager>(std::move(infra), std::move(inst), std::move(benv));
}

InstancePtr Manager::current() {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = instances_.find(current_gen_);
  return it == instances_.end() ? nullptr : it->second.inst;
}

// The count is of sessions, not calls: a session already pinned returns early without raising it,
// which matches the single decrement in release.
InstancePtr Manager::pin(const std::string& session) {
  if (session.empty()) return current();
  std::unique_lock<std::shared_mutex> l(mu_);
  if (auto p = session_gen_.find(session); p != session_gen_.end()) {
    auto it = instances_.find(p->second);
    return it == instances_.end() ? nullptr : it->second.inst;
  }
  auto it = instances_.find(current_gen_);
  if (it == instances_.end()) return nullptr;
  session_gen_[session] = current_gen_;
  ++it->second.refcount;
  return it->second.inst;
}

// The read lock is given up before pin takes the write lock, so another thread may pin the session
// in between. That is harmless because pin searches the map again.
InstancePtr Manager::lookup(const std::string& session) {
  if (session.empty()) return current();
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (auto p = session_gen_.find(session); p != session_gen_.end()) {
      auto it = instances_.find(p->second);
      return it == instances_.end() ? nullptr : it->second.inst;
    }
  }
  return pin(session);
}

SquadInstancePtr Manager::lookup_squad(const std::string& session, std::string_view squad) {
  auto inst = lookup(session);
  if (!inst) return nullptr;
  if (auto sq = inst->squad(squad)) return sq;
  return inst->default_squad();
}

void Manager::release(const std::string& session) {
  if (session.empty()) return;
  std::unique_lock<std::shared_mutex> l(mu_);
  auto p = session_gen_.find(session);
  if (p == session_gen_.end()) return;
  const int gen = p->second;
  session_gen_.erase(p);
  auto it = instances_.find(gen);
  if (it == instances_.end()) return;
  // The current generation stays at zero pins, as new sessions still need it; the next successful
  // reload closes it.
  if (--it->second.refcount <= 0 && gen != current_gen_) {
    InstancePtr old = std::move(it->second.inst);
    instances_.erase(it);
    (void)old->close();
  }
}

Result<InstancePtr> Manager::reload(const Context& ctx, const Options& opts) {
  int gen = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // The number is taken under the lock but the build runs outside it, so lookups go on
    // meanwhile. A failed build leaves a gap in the numbers.
    gen = ++gen_seq_;
  }
  auto built = build_instance(ctx, infra_, gen, opts, benv_);
  if (!built.ok()) return Error::wrap("reload", built.error());
  InstancePtr inst = std::move(built).value();

  std::unique_lock<std::shared_mutex> l(mu_);
  // If builds 2 and 3 overlap and 3 finishes first, build 2 finds current_gen_ at 3, is closed,
  // and its caller gets generation 3.
  if (closed_ || current_gen_ >= gen) {
    // Another reload finished first (or the manager closed meanwhile).
    (void)inst->close();
    auto it = instances_.find(current_gen_);
    if (it == instances_.end()) return Error("reload: the generation manager is closed");
    return it->second.inst;
  }
  instances_.emplace(gen, Managed{inst, 0});
  current_gen_ = gen;
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->first < gen && it->second.refcount <= 0) {
      InstancePtr old = std::move(it->second.inst);
      it = instances_.erase(it);
      (void)old->close();
    } else {
      ++it;
    }
  }
  return inst;
}

// An error does not stop the closing; only the first is returned.
Status Manager::close() {
  std::unique_lock<std::shared_mutex> l(mu_);
  closed_ = true;
  std::optional<Error> first;
  for (auto& [gen, m] : instances_) {
    Status st = m.inst->close();
    if (!st.ok() && !first) first = st.error();
  }
  instances_.clear();
  session_gen_.clear();
  if (infra_) {
    Status st = infra_->close();
    if (!st.ok() && !first) first = st.error();
  }
  if (first) return *first;
  return ok_status();
}

std::string Manager::router_squad() {
  auto inst = current();
  return inst ? inst->router_name : "";
}

bool Manager::pending_route(const std::string& session) const {
  if (!infra_ || !infra_->route_directives) return false;
  return infra_->route_directives->peek(session).has_value();
}

}  // namespace ruvak::agent
