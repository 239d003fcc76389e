// Sessions (one conversation: its stored events and its state) and the
// in-memory session service that keeps them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "platform/runtime/event.hpp"

namespace ruvak::runtime {

// State keys beginning with this prefix belong to the runtime; they are not
// copied into the sessions of agents run as tools.
inline constexpr std::string_view kReservedStatePrefix = "_runtime:";

// One conversation. Safe for concurrent use: readers get copies.
class Session {
 public:
  Session(std::string app_name, std::string user_id, std::string id, nlohmann::json state);

  const std::string& app_name() const { return app_name_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& id() const { return id_; }

  // A copy of the whole state (an object).
  nlohmann::json state() const;
  // One state value; nothing when the key is absent.
  std::optional<nlohmann::json> state_value(std::string_view key) const;
  // A copy of the stored events, oldest first.
  std::vector<Event> events() const;

  // Stores a non-partial event and applies its state delta. Partial events
  // are ignored. Used by session services.
  void append(Event e);

  // Copies of the contents of the stored events, in order: what the model
  // sees as the conversation. Events without content are left out.
  std::vector<genai::Content> history() const;

 private:
  const std::string app_name_, user_id_, id_;
  mutable std::mutex mu_;
  nlohmann::json state_;
  std::vector<Event> events_;
};

using SessionPtr = std::shared_ptr<Session>;

struct CreateSessionRequest {
  std::string app_name;
  std::string user_id;
  std::string session_id;  // empty: a new random id
  nlohmann::json state;    // initial state: an object, or null for none
};

class SessionService {
 public:
  virtual ~SessionService() = default;
  // Fails with kind Exists when a session with that id is already held.
  virtual Result<SessionPtr> create(const Context& ctx, CreateSessionRequest req) = 0;
  // Fails with kind NotFound: "session %q not found".
  virtual Result<SessionPtr> get(const Context& ctx, const std::string& app_name, const std::string& user_id,
                                 const std::string& session_id) = 0;
  virtual Result<std::vector<SessionPtr>> list(const Context& ctx, const std::string& app_name,
                                               const std::string& user_id) = 0;
  // Removing a session that is not held succeeds.
  virtual Status remove(const Context& ctx, const std::string& app_name, const std::string& user_id,
                        const std::string& session_id) = 0;
  // Stores the event in the session (partial events are not stored).
  virtual Status append_event(const Context& ctx, Session& session, Event event) = 0;
};

using SessionServicePtr = std::shared_ptr<SessionService>;

// Sessions held in memory, keyed by application, user and session id.
class InMemorySessionService final : public SessionService {
 public:
  Result<SessionPtr> create(const Context& ctx, CreateSessionRequest req) override;
  Result<SessionPtr> get(const Context& ctx, const std::string& app_name, const std::string& user_id,
                         const std::string& session_id) override;
  Result<std::vector<SessionPtr>> list(const Context& ctx, const std::string& app_name,
                                       const std::string& user_id) override;
  Status remove(const Context& ctx, const std::string& app_name, const std::string& user_id,
                const std::string& session_id) override;
  Status append_event(const Context& ctx, Session& session, Event event) override;

  size_t size() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Key, SessionPtr> sessions_;
};

std::shared_ptr<InMemorySessionService> make_in_memory_session_service();

}  // namespace ruvak::runtime
