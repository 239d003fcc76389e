/*
 * Delivers events to the handlers subscribed under their name, on the publishing thread and in
 * order of subscription. An emit copies the handler list under a shared lock and calls the
 * handlers after releasing it, so a handler may itself subscribe, unsubscribe or emit. A handler
 * removed meanwhile can therefore still get that one event. What a handler throws is reported on
 * stderr and does not stop the others.
 */
#include "internal/events/bus.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"

namespace ruvak::events {
namespace detail {

struct HandlerEntry {
  uint64_t id = 0;
  // Shared, so copying a list does not copy the handlers, and one removed during an emit stays
  // alive until its call is over.
  std::shared_ptr<const Handler> h;
};

struct BusState {
  mutable std::shared_mutex mu;
  uint64_t next_id = 0;  // the last id handed out
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::vector<HandlerEntry>, std::less<>> handlers;
};

}  // namespace detail

namespace {

void report_failure(std::string_view event, std::string_view what) {
  // One write per report so that reports from parallel publishers do not mix.
  std::string line = fmt::format("[events] handler panic on {}: {}\n", event, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void call_guarded(const Handler& h, std::string_view event, const Payload& payload) {
  try {
    h(event, payload);
  } catch (const std::exception& e) {
    report_failure(event, e.what());
  } catch (const std::string& s) {
    report_failure(event, s);
  } catch (const char* s) {
    // A thrown null pointer must not become a string_view, which would read through it.
    report_failure(event, s ? s : "<nil>");
  } catch (...) {
    report_failure(event, "unknown exception");
  }
}

const ContextKey<std::string> kRootSessionKey{"events.root_session"};

}  // namespace

void Subscription::off() const {
  auto st = bus_.lock();
  // The bus may be gone already, and id 0 is never handed out, so both mean there is nothing to
  // remove.
  if (!st || id_ == 0) return;
  std::unique_lock lock(st->mu);
  auto it = st->handlers.find(event_);
  if (it == st->handlers.end()) return;
  // Entries are appended with rising ids, so the list is in id order: found
  // by halving, not by a walk past every other subscriber (a generation
  // closes some ten per squad).
  auto& list = it->second;
  auto e = std::lower_bound(list.begin(), list.end(), id_,
                            [](const detail::HandlerEntry& h, uint64_t id) { return h.id < id; });
  if (e != list.end() && e->id == id_) list.erase(e);  // an emptied list stays, empty
}

Bus::Bus() : state_(std::make_shared<detail::BusState>()) {}
Bus::~Bus() = default;

Subscription Bus::subscribe(std::string_view event, Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  uint64_t id;
  {
    std::unique_lock lock(state_->mu);
    // The id is drawn under the same lock as the append; otherwise two subscribers could append
    // out of id order and break the search in off.
    id = ++state_->next_id;
    auto it = state_->handlers.find(event);
    if (it == state_->handlers.end())
      it = state_->handlers.emplace(std::string(event), std::vector<detail::HandlerEntry>{}).first;
    it->second.push_back(detail::HandlerEntry{id, std::move(h)});
  }
  return Subscription(state_, std::string(event), id);
}

// Drops the subscription handle, so the handler stays for the life of the bus.
void Bus::on(std::string_view event, Handler handler) { (void)subscribe(event, std::move(handler)); }

void Bus::emit(std::string_view event, Payload payload) const {
  std::vector<detail::HandlerEntry> copy;
  {
    std::shared_lock lock(state_->mu);
    auto it = state_->handlers.find(event);
    if (it == state_->handlers.end() || it->second.empty()) return;
    copy = it->second;
  }
  // Handlers can look up keys without first checking for null.
  if (payload.is_null()) payload = Payload::object();
  for (const auto& e : copy) call_guarded(*e.h, event, payload);
}

void Bus::emit(std::string_view event) const { emit(event, Payload::object()); }

bool Bus::listened(std::string_view event) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->handlers.find(event);
  // off leaves emptied lists in the map, so finding the name is not enough.
  return it != state_->handlers.end() && !it->second.empty();
}

std::string root_session_from_context(const Context& ctx) {
  if (const std::string* v = ctx.value(kRootSessionKey)) return *v;
  return {};
}

}  // namespace ruvak::events
