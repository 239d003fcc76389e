// Listener state shared by every open generation on one bus.
//
// Each generation subscribes its own learning-loop listeners, and while an
// older generation stays open beside a newer one both receive every event.
// To count a session's loads and tags once, the listeners of one kind keep
// their state in one object per bus (BusShared<T>::of) and a generation acts
// on an event only when it is the oldest open one that accepts it
// (Membership<T>::acts_locked). A generation stays open while any of its handlers is
// still subscribed: its Membership is held by those handlers and leaves the
// list when the last of them is dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/events/bus.hpp"

namespace ruvak::agent {

// T must have a member `std::mutex mu`; `members` is guarded by it.
template <class T>
class BusShared {
 public:
  // The state of `bus`, made on first use; one per live bus.
  static std::shared_ptr<T> of(const std::shared_ptr<events::Bus>& bus) {
    static std::mutex reg_mu;
    static std::vector<std::pair<std::weak_ptr<events::Bus>, std::weak_ptr<T>>> all;
    std::lock_guard<std::mutex> l(reg_mu);
    std::erase_if(all, [](const auto& e) { return e.first.expired() || e.second.expired(); });
    for (const auto& [b, t] : all) {
      if (b.lock() == bus) return t.lock();
    }
    auto made = std::make_shared<T>();
    all.emplace_back(bus, made);
    return made;
  }
};

// One generation's place in the list of open generations of a shared state.
// T provides `Names` (what a generation accepts), `mu`, `members` (a vector
// of (id, shared_ptr<const Names>), oldest first, guarded by mu),
// `last_member` and `forget()` (called under mu when the last generation
// leaves).
template <class T>
class Membership {
 public:
  using Names = typename T::Names;

  Membership(std::shared_ptr<T> state, std::shared_ptr<const Names> names) : state_(std::move(state)) {
    std::lock_guard<std::mutex> l(state_->mu);
    id_ = ++state_->last_member;
    state_->members.emplace_back(id_, std::move(names));
  }
  ~Membership() {
    std::lock_guard<std::mutex> l(state_->mu);
    std::erase_if(state_->members, [&](const auto& m) { return m.first == id_; });
    if (state_->members.empty()) state_->forget();
  }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  T& state() const { return *state_; }

  // Whether this generation is the oldest open one whose names satisfy
  // `accepts`. Call with state().mu held.
  template <class Pred>
  bool acts_locked(Pred accepts) const {
    for (const auto& [id, names] : state_->members) {
      if (accepts(*names)) return id == id_;
    }
    return false;
  }

 private:
  std::shared_ptr<T> state_;
  uint64_t id_ = 0;
};

}  // namespace ruvak::agent
