/*
 * Keeps conversations in memory: a session holds its state and its events under its own mutex, and
 * the service maps application, user and session id to shared sessions under another. Appending an
 * event also applies its state changes, so both become visible together. Readers get copies of
 * state and events, whereas the service hands out the live session itself.
 */
#include "platform/runtime/session.hpp"

#include "base/random.hpp"
#include "base/strings.hpp"

namespace ruvak::runtime {

Session::Session(std::string app_name, std::string user_id, std::string id, nlohmann::json state)
    : app_name_(std::move(app_name)), user_id_(std::move(user_id)), id_(std::move(id)), state_(std::move(state)) {
  // Anything but an object, such as the null the runner passes, becomes an empty object, since the
  // keyed access in append needs one.
  if (!state_.is_object()) state_ = nlohmann::json::object();
}

nlohmann::json Session::state() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

// A key stored with a null value yields a JSON null, which differs from nullopt for a missing key.
std::optional<nlohmann::json> Session::state_value(std::string_view key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  return *it;
}

std::vector<Event> Session::events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

void Session::append(Event e) {
  // Dropping a partial event also drops its state changes.
  if (e.partial) return;
  std::lock_guard<std::mutex> l(mu_);
  if (e.actions.state_delta.is_object()) {
    for (auto it = e.actions.state_delta.begin(); it != e.actions.state_delta.end(); ++it) {
      // Overwrites the whole value without merging nested objects; a null is stored and does not
      // remove the key.
      state_[it.key()] = it.value();
    }
  }
  events_.push_back(std::move(e));
}

std::vector<genai::Content> Session::history() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<genai::Content> out;
  out.reserve(events_.size());
  for (const auto& e : events_) {
    // Events without parts, for example ones that just change state, give the model nothing to
    // read.
    if (!e.content || e.content->parts.empty()) continue;
    genai::Content c = *e.content;
    if (c.role.empty())
      c.role = e.author == kUserAuthor ? std::string(genai::kRoleUser) : std::string(genai::kRoleModel);
    out.push_back(std::move(c));
  }
  return out;
}

Result<SessionPtr> InMemorySessionService::create(const Context&, CreateSessionRequest req) {
  // The id is filled in before the key is built, so the map and the session agree on it.
  if (req.session_id.empty()) req.session_id = rnd::uuid_v4();
  Key key{req.app_name, req.user_id, req.session_id};
  std::lock_guard<std::mutex> l(mu_);
  // Check and insertion share one lock, so of two concurrent creations with the same id one fails
  // with Exists.
  if (sessions_.count(key)) {
    return Error(fmt::format("session {} already exists", str::quote(req.session_id)), ErrorKind::Exists);
  }
  auto s = std::make_shared<Session>(req.app_name, req.user_id, req.session_id, std::move(req.state));
  sessions_.emplace(std::move(key), s);
  return s;
}

Result<SessionPtr> InMemorySessionService::get(const Context&, const std::string& app_name, const std::string& user_id,
                                               const std::string& session_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sessions_.find(Key{app_name, user_id, session_id});
  if (it == sessions_.end()) {
    return Error(fmt::format("session {} not found", str::quote(session_id)), ErrorKind::NotFound);
  }
  // The same object for every caller, so events appended through one pointer show through the
  // others.
  return it->second;
}

Result<std::vector<SessionPtr>> InMemorySessionService::list(const Context&, const std::string& app_name,
                                                             const std::string& user_id) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<SessionPtr> out;
  for (const auto& [k, s] : sessions_) {
    if (std::get<0>(k) == app_name && std::get<1>(k) == user_id) out.push_back(s);
  }
  return out;
}

Status InMemorySessionService::remove(const Context&, const std::string& app_name, const std::string& user_id,
                                      const std::string& session_id) {
  std::lock_guard<std::mutex> l(mu_);
  // Removing an unknown session also succeeds, and whoever still holds the session pointer can go
  // on using it.
  sessions_.erase(Key{app_name, user_id, session_id});
  return ok_status();
}

Status InMemorySessionService::append_event(const Context&, Session& session, Event event) {
  // Works on the given session without looking it up, so the service's mutex is not needed; append
  // takes the session's own.
  session.append(std::move(event));
  return ok_status();
}

size_t InMemorySessionService::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return sessions_.size();
}

std::shared_ptr<InMemorySessionService> make_in_memory_session_service() {
  return std::make_shared<InMemorySessionService>();
}

}  // namespace ruvak::runtime
