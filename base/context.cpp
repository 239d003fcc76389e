/*
 * Implements cancellation as a tree of shared states beside a chain of context nodes. A node holds
 * its parent strongly, while a state holds its children weakly, so a child keeps its ancestors
 * alive but not the reverse. Cancelling a state runs its callbacks, wakes its waiters and then
 * descends to its children with the same reason. Deadlines go through the same path, started by
 * one timer thread. Each state's mutex guards its fields and is released before callbacks run.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace ruvak {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;

  // The first call wins and fixes the reason; later ones return at `done`. Callbacks and children
  // are moved out under the lock and used after it, so a callback may call back into the same
  // context without deadlocking on the mutex.
  void cancel(bool by_deadline) {
    std::vector<std::function<void()>> cbs;
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      deadline_hit = by_deadline;
      for (auto& [id, fn] : callbacks) cbs.push_back(std::move(fn));
      callbacks.clear();
      kids.swap(children);
    }
    // Callbacks first: whoever wait()s sees them done when it wakes.
    for (auto& fn : cbs) fn();
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(by_deadline);
    }
  }

  bool is_done() {
    std::lock_guard<std::mutex> l(mu);
    return done;
  }
};

// One link in the chain. A node made by with_cancel has its own state and a null key; one made by
// with_any shares its parent's state and carries a value.
struct CtxNode {
  std::shared_ptr<CtxNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or own)
  const void* key = nullptr;
  std::any value;
};

namespace {

// One process-wide thread fires deadlines so that cancellation callbacks run
// even when nobody is polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void add(Clock::time_point when, std::weak_ptr<CancelState> st) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // The thread starts with the first pending deadline, so a process that adds none never has
      // it.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      q_.push(Entry{when, std::move(st)});
    }
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<CancelState> st;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        // Goes round again after waking rather than firing, since add() may have put an earlier
        // entry on top.
        cv_.wait_until(l, when);
        continue;
      }
      auto st = q_.top().st;
      q_.pop();
      // Callbacks run on this thread and may create a context with a deadline, which calls add()
      // and needs mu_.
      l.unlock();
      if (auto s = st.lock()) s->cancel(true);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace
}  // namespace detail

using detail::CancelState;
using detail::CtxNode;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far; clearing o.id_ below then keeps the moved-from object
    // from unregistering the one taken over.
    reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  // Ids start at 1, so 0 means nothing is registered. After a cancel the map is already empty and
  // the erase does nothing.
  if (id_ == 0) return;
  if (auto s = st_.lock()) {
    std::lock_guard<std::mutex> l(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  st_.reset();
}

Context::Context() = default;

CancelState* Context::state() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::done() const {
  auto* s = state();
  return s && s->is_done();
}

std::optional<Error> Context::err() const {
  auto* s = state();
  if (!s) return std::nullopt;
  std::lock_guard<std::mutex> l(s->mu);
  if (!s->done) return std::nullopt;
  return s->deadline_hit ? deadline_error() : cancelled_error();
}

std::optional<Clock::time_point> Context::deadline() const {
  auto* s = state();
  if (!s) return std::nullopt;
  std::lock_guard<std::mutex> l(s->mu);
  return s->deadline;
}

bool Context::sleep_for(Clock::duration d) const {
  auto* s = state();
  if (!s) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock<std::mutex> l(s->mu);
  s->cv.wait_for(l, d, [s] { return s->done; });
  // Reads `done` rather than the elapsed time, so a context that ended just as the sleep ran out
  // still gives false.
  return !s->done;
}

void Context::wait() const {
  auto* s = state();
  if (!s) {
    // Never ends: block forever, as a background context would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> l(s->mu);
  s->cv.wait(l, [s] { return s->done; });
}

CancelRegistration Context::on_cancel(std::function<void()> fn) const {
  auto* s = state();
  if (!s) return {};
  {
    std::lock_guard<std::mutex> l(s->mu);
    // Checking and inserting under one lock pairs with cancel(): the callback is either in the map
    // when cancel() empties it, or sees `done` and runs below.
    if (!s->done) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(node_->cancel, id);
    }
  }
  fn();
  return {};
}

Context Context::with_any(const void* key, std::any value) const {
  auto n = std::make_shared<CtxNode>();
  n->parent = node_;
  n->cancel = node_ ? node_->cancel : nullptr;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const std::any* Context::find_any(const void* key) const {
  for (const CtxNode* n = node_.get(); n; n = n->parent.get()) {
    // Keys compare by address, not by name, and the search goes upwards, so the nearest value
    // hides older ones.
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFn> with_cancel(const Context& parent) {
  auto st = std::make_shared<CancelState>();
  auto n = std::make_shared<CtxNode>();
  n->parent = parent.node_;
  n->cancel = st;
  if (auto* ps = parent.state()) {
    std::unique_lock<std::mutex> l(ps->mu);
    st->deadline = ps->deadline;
    // The lock spans this check and the push_back, so a parent cancelled in between cannot miss
    // the new child.
    if (ps->done) {
      bool by_deadline = ps->deadline_hit;
      l.unlock();
      st->cancel(by_deadline);
    } else {
      // Drop children that are gone so a long-lived parent does not grow.
      if (ps->children.size() >= 32 && (ps->children.size() & (ps->children.size() - 1)) == 0) {
        // Sweeps only at 32, 64, 128 and so on; with 33 to 63 entries stored, adding a child skips
        // it.
        std::erase_if(ps->children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
      }
      ps->children.push_back(st);
    }
  }
  std::weak_ptr<CancelState> w = st;
  // Holds the state weakly: once the contexts using it are gone, calling this does nothing.
  return {Context(std::move(n)), [w] {
            if (auto s = w.lock()) s->cancel(false);
          }};
}

std::pair<Context, CancelFn> with_deadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.deadline();
  auto [ctx, cancel] = with_cancel(parent);
  // An earlier parent deadline already reaches the child through cancellation, so no timer entry
  // is needed.
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  auto* st = ctx.state();
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->deadline = deadline;
  }
  // A deadline already reached, as with a zero timeout, cancels here, so the returned context is
  // done from the start.
  if (Clock::now() >= deadline) {
    st->cancel(true);
  } else {
    detail::DeadlineTimer::get().add(deadline, ctx.node_->cancel);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFn> with_timeout(const Context& parent, Clock::duration timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

}  // namespace ruvak
