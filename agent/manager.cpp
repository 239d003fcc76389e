#include "agent/manager.hpp"

#include <mutex>

#include "agent/infrastructure.hpp"
#include "agent/routing.hpp"

namespace ruvak::agent {

Manager::Manager(std::shared_ptr<Infrastructure> infra, InstancePtr inst, SquadBuildEnv benv)
    : infra_(std::move(infra)), benv_(std::move(benv)) {
  const int gen = inst->Generation;
  currentGen_ = genSeq_ = gen;
  instances_[gen] = Managed{std::move(inst), 0};
}

ManagerPtr NewManager(std::shared_ptr<Infrastructure> infra, InstancePtr inst, SquadBuildEnv benv) {
  if (!inst) return nullptr;
  return std::make_shared<Manager>(std::move(infra), std::move(inst), std::move(benv));
}

InstancePtr Manager::Current() {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = instances_.find(currentGen_);
  return it == instances_.end() ? nullptr : it->second.inst;
}

InstancePtr Manager::Pin(const std::string& session) {
  if (session.empty()) return Current();
  std::unique_lock<std::shared_mutex> l(mu_);
  if (auto p = sessionGen_.find(session); p != sessionGen_.end()) {
    auto it = instances_.find(p->second);
    return it == instances_.end() ? nullptr : it->second.inst;
  }
  auto it = instances_.find(currentGen_);
  if (it == instances_.end()) return nullptr;
  sessionGen_[session] = currentGen_;
  ++it->second.refcount;
  return it->second.inst;
}

InstancePtr Manager::Lookup(const std::string& session) {
  if (session.empty()) return Current();
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (auto p = sessionGen_.find(session); p != sessionGen_.end()) {
      auto it = instances_.find(p->second);
      return it == instances_.end() ? nullptr : it->second.inst;
    }
  }
  return Pin(session);
}

SquadInstancePtr Manager::LookupSquad(const std::string& session, std::string_view squad) {
  auto inst = Lookup(session);
  if (!inst) return nullptr;
  if (auto sq = inst->Squad(squad)) return sq;
  return inst->Default();
}

void Manager::Release(const std::string& session) {
  if (session.empty()) return;
  std::unique_lock<std::shared_mutex> l(mu_);
  auto p = sessionGen_.find(session);
  if (p == sessionGen_.end()) return;
  const int gen = p->second;
  sessionGen_.erase(p);
  auto it = instances_.find(gen);
  if (it == instances_.end()) return;
  if (--it->second.refcount <= 0 && gen != currentGen_) {
    InstancePtr old = std::move(it->second.inst);
    instances_.erase(it);
    (void)old->Close();
  }
}

Result<InstancePtr> Manager::Reload(const Context& ctx, const Options& opts) {
  int gen = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    gen = ++genSeq_;
  }
  auto built = BuildInstance(ctx, infra_, gen, opts, benv_);
  if (!built.ok()) return Error::wrap("reload", built.error());
  InstancePtr inst = std::move(built).value();

  std::unique_lock<std::shared_mutex> l(mu_);
  if (closed_ || currentGen_ >= gen) {
    // Another reload finished first (or the manager closed meanwhile).
    (void)inst->Close();
    auto it = instances_.find(currentGen_);
    if (it == instances_.end()) return Error("reload: the generation manager is closed");
    return it->second.inst;
  }
  instances_.emplace(gen, Managed{inst, 0});
  currentGen_ = gen;
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->first < gen && it->second.refcount <= 0) {
      InstancePtr old = std::move(it->second.inst);
      it = instances_.erase(it);
      (void)old->Close();
    } else {
      ++it;
    }
  }
  return inst;
}

Status Manager::Close() {
  std::unique_lock<std::shared_mutex> l(mu_);
  closed_ = true;
  std::optional<Error> first;
  for (auto& [gen, m] : instances_) {
    Status st = m.inst->Close();
    if (!st.ok() && !first) first = st.error();
  }
  instances_.clear();
  sessionGen_.clear();
  if (infra_) {
    Status st = infra_->Close();
    if (!st.ok() && !first) first = st.error();
  }
  if (first) return *first;
  return ok_status();
}

std::string Manager::RouterSquad() {
  auto inst = Current();
  return inst ? inst->RouterName : "";
}

bool Manager::PendingRoute(const std::string& session) const {
  if (!infra_ || !infra_->RouteDirectives) return false;
  return infra_->RouteDirectives->Peek(session).has_value();
}

}  // namespace ruvak::agent
