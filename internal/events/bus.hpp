// The process's publish-and-subscribe bus: named events, each with a payload
// map, delivered synchronously to every handler subscribed to that name.
//
// Handlers of one publication run on the publishing thread, one after
// another, in subscription order. The handler list is copied under a read
// lock and the handlers are called without any bus lock held, so a handler
// may itself publish, subscribe or unsubscribe; such changes take effect from
// the next publication. A handler that throws is reported on standard error
// ("[events] handler panic on <event>: <what>") and the next one still runs;
// the publisher never sees the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ruvak {
class Context;
}

namespace ruvak::events {

// A payload: a JSON object from string keys to values. The value kinds and
// how time spans and points in time travel are described in vocabulary.hpp.
// The publisher builds a fresh payload for each publication; every handler of
// that publication reads the same one and must not change it.
using Payload = nlohmann::json;

using Handler = std::function<void(std::string_view event, const Payload& payload)>;

namespace detail {
struct BusState;
}

// Identifies exactly one handler entry on one bus. A default-constructed
// subscription is "missing": off does nothing. Copies identify the same entry.
class Subscription {
 public:
  Subscription() = default;

  // Removes exactly this entry, keeping the order of the others. A second off,
  // an off after the bus is gone, or off on a missing subscription does nothing.
  void off() const;

  const std::string& event() const { return event_; }
  uint64_t id() const { return id_; }

 private:
  friend class Bus;
  Subscription(std::weak_ptr<detail::BusState> bus, std::string event, uint64_t id)
      : bus_(std::move(bus)), event_(std::move(event)), id_(id) {}

  std::weak_ptr<detail::BusState> bus_;
  std::string event_;
  uint64_t id_ = 0;
};

// One bus exists per process; it is made with std::make_shared and shared by
// pointer.
class Bus {
 public:
  // A new, empty bus.
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adds `handler` at the end of the event's list under a new id. Ids start at
  // 1 on a new bus and are never reused, whatever the event.
  Subscription subscribe(std::string_view event, Handler handler);

  // Subscribes for the life of the bus.
  void on(std::string_view event, Handler handler);

  // Calls every handler of `event` in subscription order on this thread and
  // returns when the last one has returned. A null payload is delivered as an
  // empty object.
  void emit(std::string_view event, Payload payload) const;
  // emit() with an empty payload.
  void emit(std::string_view event) const;
  // Whether `event` has a handler now: lets a publisher skip building a
  // payload that nobody would read.
  bool listened(std::string_view event) const;

 private:
  std::shared_ptr<detail::BusState> state_;
};

// The root session id carried in a request context, or "" when the context
// holds none (nothing in the program stores one, so this is "" today). It
// fills "root_session_id" of the model and tool events.
std::string root_session_from_context(const Context& ctx);

}  // namespace ruvak::events
