/*
 * Turns a session event into an entry in the precedents store: the handler settles on a session
 * key, builds the state log's path from it, reads the facts and hands them over with the file's
 * modification time. A step that yields nothing usable ends the handler without a message here; a
 * failed indexing is logged.
 */
#include "agent/precedents_hook.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/learning_signals.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/events/vocabulary.hpp"

namespace ruvak::agent {

namespace {

using events::string_at;
using events::string_or_empty;

// The file's modification time, or now when it cannot be examined.
TimePoint modified_at(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return now();
  // Both parts are added before the cast, so 5 s and 250,000,000 ns become 5.25 s; the cast drops
  // whatever is finer than Duration can hold.
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<Duration>(since));
}

}  // namespace

std::vector<events::Subscription> register_precedents_hook(const std::shared_ptr<events::Bus>& bus,
                                                           std::shared_ptr<precedents::Store> store,
                                                           SessionKeyFn key_fn, const std::string& logs_dir) {
  if (!bus || !store) return {};
  // Captures by value, because the handler runs after this function has returned; its shared
  // pointer keeps the store alive.
  auto handler = [store, key_fn = std::move(key_fn), logs_dir](std::string_view, const events::Payload& p) {
    const std::string* user = string_at(p, events::kKeyUserID);
    const std::string* session = string_at(p, events::kKeySessionID);
    if (!user || user->empty() || !session || session->empty()) return;
    std::string key;
    // An empty session key counts as a missing one.
    if (const std::string* k = string_at(p, events::kKeySessionKey); k && !k->empty()) {
      key = *k;
    } else {
      // Without a key function, joined_session_key supplies the key.
      key = key_fn ? key_fn(*user, *session) : joined_session_key(*user, *session);
    }
    // The key becomes part of a file name: one that would leave the logs
    // directory names no state log.
    if (!is_plain_file_part(key)) return;
    const std::string file = path::join({logs_dir, "agent_statelog_" + key + ".json"});
    auto facts = precedents::read_state_log_file(file);
    if (!facts) return;
    if (auto st = store->index_state_log(Context(), key, *facts, modified_at(file)); !st.ok()) {
      log::printf("precedents: index session {}: {}", key, st.error().message());
    }
  };
  std::vector<events::Subscription> subs;
  subs.push_back(bus->subscribe(events::kSessionReflected, handler));
  subs.push_back(bus->subscribe(events::kSessionIndexNow, handler));
  return subs;
}

}  // namespace ruvak::agent
