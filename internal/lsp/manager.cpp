/*
 * Maps a file to a running language server and controls when servers start and stop. The
 * configuration gives a server definition, the nearest root marker gives the directory, and both
 * together form the key into servers_. The first caller for a key inserts an Entry and starts the
 * server without holding mu_; other callers find that Entry and wait on it until finish()
 * publishes a server or an error. Idle, surplus and dead servers leave the map under mu_ and are
 * stopped on background threads. Where locks nest, mu_ is taken before an Entry's mutex or
 * stoppers_mu_.
 */
#include "internal/lsp/manager.hpp"

#include <condition_variable>
#include <shared_mutex>

#include <fmt/core.h>

#include "base/path.hpp"
#include "internal/lsp/server.hpp"

namespace ruvak::lsp {

namespace {

// Allocated once and never destroyed, like the gate below, so both stay valid for code that runs
// while static objects are being destroyed.
std::shared_mutex& gate_mu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
DepGate& gate_slot() {
  static auto* g = new DepGate;
  return *g;
}

const ContextKey<std::string> kSessionKey{"lsp-session"};

constexpr std::string_view kNoServerText = "lsp: no language server configured for file";

// The extension as written: from the last dot of the last path element.
std::string extension_as_written(const std::string& abs) {
  std::string b = path::base(abs);
  auto dot = b.rfind('.');
  return dot == std::string::npos ? std::string() : b.substr(dot);
}

Error no_server_error(const std::string& abs) {
  // The kind marks it; the text says which extension.
  return Error::annotate(Error(std::string(kNoServerText), ErrorKind::NotFound), extension_as_written(abs));
}

}  // namespace

void set_dep_gate(DepGate gate) {
  std::unique_lock<std::shared_mutex> l(gate_mu());
  gate_slot() = std::move(gate);
}

Context with_session(const Context& ctx, std::string session) {
  return ctx.with_value(kSessionKey, std::move(session));
}

std::string session_from_context(const Context& ctx) {
  const std::string* s = ctx.value(kSessionKey);
  return s ? *s : std::string();
}

// One start attempt and its outcome. It is shared by pointer, so waiters can still read the result
// after the entry has left servers_. finish() is called once per entry, and the outcome does not
// change afterwards.
struct Manager::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::shared_ptr<LangServer> ls;
  std::optional<Error> err;

  bool is_ready() {
    std::lock_guard<std::mutex> l(mu);
    return ready;
  }
  // Ready, without error, holding a server.
  std::shared_ptr<LangServer> usable() {
    // Null means still starting or failed. Callers that stop or evict servers rely on this to pass
    // over entries whose start is in progress.
    std::lock_guard<std::mutex> l(mu);
    return ready && !err ? ls : nullptr;
  }
  void finish(std::shared_ptr<LangServer> s, std::optional<Error> e) {
    {
      std::lock_guard<std::mutex> l(mu);
      ls = std::move(s);
      err = std::move(e);
      ready = true;
    }
    cv.notify_all();
  }
};

Manager::Manager(ConfigFn cfg, std::chrono::milliseconds idle_ttl, int max_servers,
                 std::chrono::milliseconds init_timeout, StartGate start_gate)
    : cfg_fn_(std::move(cfg)),
      start_gate_(std::move(start_gate)),
      idle_ttl_(idle_ttl),
      max_servers_(max_servers),
      init_timeout_(init_timeout) {}

Manager::~Manager() { shutdown(); }

Config Manager::config() const { return cfg_fn_ ? cfg_fn_() : Config{}; }

bool Manager::has_servers() const { return !config().servers.empty(); }

// Walks the cause chain because no_server_error wraps the marked error in one that adds the
// extension; only the inner message equals kNoServerText exactly.
bool Manager::is_no_server(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->kind() == ErrorKind::NotFound && e->message() == kNoServerText) return true;
  }
  return false;
}

namespace {

struct Choice {
  Server def;
  std::string key;
  std::string root;
};

// The key is the root, a NUL byte and the server name. A path cannot contain NUL, so two different
// pairs cannot produce the same key. For p1/sub/b.fake with its marker in p1, the key uses p1, so
// it shares a server with p1/a.fake.
std::optional<Choice> choose(const Config& cfg, const std::string& abs) {
  auto def = cfg.server_for_file(abs);
  if (!def) return std::nullopt;
  std::string root = detect_root(path::dir(abs), def->root_markers);
  std::string key = root;
  key.push_back('\0');
  key += def->name;
  return Choice{std::move(*def), std::move(key), std::move(root)};
}

}  // namespace

Result<std::shared_ptr<LangServer>> Manager::wait_ready(const Context& ctx, const std::shared_ptr<Entry>& e) {
  // The callback takes the entry's mutex before notifying. Without it, a cancellation could fall
  // between the waiter's check of ctx.done() and its sleep, and the wake-up would be lost. It is
  // registered before this function locks the same mutex.
  auto reg = ctx.on_cancel([e] {
    std::lock_guard<std::mutex> l(e->mu);
    e->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(e->mu);
  e->cv.wait(l, [&] { return e->ready || ctx.done(); });
  // A finished start wins over a cancellation that arrives at the same time; the context's error
  // is returned only when there is no outcome yet.
  if (!e->ready) return *ctx.err();
  if (e->err) return *e->err;
  return e->ls;
}

Result<std::shared_ptr<LangServer>> Manager::resolve_server(const Context& ctx, const std::string& p) {
  RUVAK_ASSIGN(std::string abs, path::abs(p));
  auto choice = choose(config(), abs);
  if (!choice) return no_server_error(abs);

  std::shared_ptr<Entry> entry;
  bool starter = false;
  {
    // Looking up and inserting happen under one lock, so exactly one caller becomes the starter
    // for a key. The sweep runs first, so a server idle for too long is not handed out again, even
    // to a request for that very server.
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return Error("lsp: manager shut down", ErrorKind::Closed);
    sweep_locked();
    if (auto it = servers_.find(choice->key); it != servers_.end()) {
      // Null here means the entry is still starting, or has failed and is not yet removed. It is
      // then shared as it is, and wait_ready reports its outcome.
      auto ls = it->second->usable();
      if (ls && !ls->alive()) {
        // The process died or its connection broke: replace it.
        stop_in_background(std::move(ls));
        servers_.erase(it);
      } else {
        entry = it->second;
      }
    }
    if (!entry) {
      entry = std::make_shared<Entry>();
      servers_[choice->key] = entry;
      starter = true;
    }
  }
  if (!starter) {
    RUVAK_ASSIGN(auto ls, wait_ready(ctx, entry));
    ls->touch();
    return ls;
  }

  // Removing the failed entry lets the next request try again. The comparison with entry makes
  // sure that only this attempt's own entry is erased, not another one stored under the same key.
  auto remove_entry = [&] {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = servers_.find(choice->key); it != servers_.end() && it->second == entry) servers_.erase(it);
  };
  // The gates and the start run without mu_, so a slow answer for one project does not block
  // requests for others. The gate is asked in the starter's session, and callers waiting on the
  // entry get the same refusal.
  if (start_gate_) {
    if (auto s = start_gate_(ctx, session_from_context(ctx), choice->def, choice->root); !s.ok()) {
      entry->finish(nullptr, s.error());
      remove_entry();
      return s.error();
    }
  }
  if (!choice->def.requirements.empty()) {
    // The gate is copied under the shared lock and called after its release, so set_dep_gate does
    // not have to wait for a gate that takes long to answer.
    DepGate gate;
    {
      std::shared_lock<std::shared_mutex> l(gate_mu());
      gate = gate_slot();
    }
    if (gate) {
      if (auto s = gate(ctx, session_from_context(ctx), choice->def.requirements); !s.ok()) {
        entry->finish(nullptr, s.error());
        remove_entry();
        return s.error();
      }
    }
  }
  auto started = LangServer::start(choice->root, init_timeout_, choice->def);
  if (!started.ok()) {
    entry->finish(nullptr, started.error());
    remove_entry();
    return started.error();
  }
  std::shared_ptr<LangServer> ls = *started;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A shutdown during the start found this entry without a usable server and could not stop it,
    // so the new process is stopped here and the waiters get the closed error.
    if (shut_down_) {
      entry->finish(nullptr, Error("lsp: manager shut down", ErrorKind::Closed));
      stop_in_background(ls);
      return Error("lsp: manager shut down", ErrorKind::Closed);
    }
  }
  entry->finish(ls, std::nullopt);
  {
    std::lock_guard<std::mutex> l(mu_);
    // The cap is applied after the start, so the map can exceed it for a while. With a cap of 1
    // and p1 running, starting p2 makes two entries; p2 is kept and p1 is stopped.
    enforce_max_locked(choice->key);
  }
  return ls;
}

void Manager::sweep_locked() {
  if (idle_ttl_.count() <= 0) return;
  auto now = std::chrono::steady_clock::now();
  for (auto it = servers_.begin(); it != servers_.end();) {
    auto ls = it->second->usable();
    if (ls && now - ls->idle_since() > idle_ttl_) {
      stop_in_background(std::move(ls));
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::enforce_max_locked(const std::string& keep) {
  if (max_servers_ <= 0) return;
  while (servers_.size() > static_cast<size_t>(max_servers_)) {
    auto victim = servers_.end();
    std::chrono::steady_clock::time_point oldest;
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (it->first == keep) continue;
      auto ls = it->second->usable();
      if (!ls) continue;
      auto t = ls->idle_since();
      if (victim == servers_.end() || t < oldest) {
        victim = it;
        oldest = t;
      }
    }
    // Nothing can be evicted when the entries left are still starting or are the one to keep.
    // Returning here prevents an endless loop and leaves the map above the cap.
    if (victim == servers_.end()) return;
    stop_in_background(victim->second->usable());
    servers_.erase(victim);
  }
}

void Manager::stop_in_background(std::shared_ptr<LangServer> ls) {
  if (!ls) return;
  std::lock_guard<std::mutex> l(stoppers_mu_);
  // Erasing a Stopper joins its thread. Only threads that have set done are erased, so the join is
  // short even though callers may hold mu_.
  std::erase_if(stoppers_, [](Stopper& s) { return s.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  stoppers_.push_back(Stopper{done, std::jthread([ls = std::move(ls), done] {
                                ls->stop();
                                done->store(true);
                              })});
}

void Manager::notify_change(const std::string& p) {
  auto abs = path::abs(p);
  if (!abs.ok()) return;
  auto choice = choose(config(), *abs);
  if (!choice) return;
  std::shared_ptr<LangServer> ls;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = servers_.find(choice->key); it != servers_.end()) ls = it->second->usable();
  }
  // The sync runs after mu_ is released; the shared pointer keeps the server object alive if it is
  // evicted meanwhile.
  if (ls) ls->sync_if_open(*abs);
}

std::shared_ptr<LangServer> Manager::running_server_for(const std::string& p) {
  auto abs = path::abs(p);
  if (!abs.ok()) return nullptr;
  auto choice = choose(config(), *abs);
  if (!choice) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  auto it = servers_.find(choice->key);
  return it == servers_.end() ? nullptr : it->second->usable();
}

RunningDiagnostics Manager::diagnostics_if_running(const Context& ctx, const std::string& p,
                                                   std::chrono::milliseconds max_wait,
                                                   std::chrono::milliseconds quiet) {
  auto ls = running_server_for(p);
  if (!ls) return {};
  auto abs = path::abs(p);
  auto d = ls->diagnostics(ctx, abs.ok() ? *abs : p, max_wait, quiet);
  // A failed query still reports running, so the caller can tell it from a file that has no
  // server.
  if (!d.ok()) return {{}, true};
  return {std::move(*d), true};
}

void Manager::shutdown() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    shut_down_ = true;
    // Emptying the map under the lock means a later call finds nothing to stop. The stops
    // themselves run without mu_, one thread per server, so the slowest sets the total time.
    all.swap(servers_);
  }
  {
    std::vector<std::jthread> stops;
    for (auto& [key, e] : all) {
      if (auto ls = e->usable()) stops.emplace_back([ls] { ls->stop(); });
    }
  }  // joined here
  std::vector<Stopper> pending;
  {
    std::lock_guard<std::mutex> l(stoppers_mu_);
    pending.swap(stoppers_);
  }
  pending.clear();  // joins the background stops
}

}  // namespace ruvak::lsp
