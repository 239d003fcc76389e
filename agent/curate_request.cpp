/*
 * Keeps the process-wide set of session keys marked for curation and writes the note for each
 * request; adding and looking up share one mutex, and both build the key with session_key so that
 * they agree.
 */
#include "agent/curate_request.hpp"

#include <mutex>
#include <set>

#include "agent/infrastructure.hpp"
#include "base/fs.hpp"
#include "base/private_dir.hpp"

namespace ruvak::agent {

namespace {

std::mutex requested_mu;
// The transparent comparator lets a string_view be looked up without building a string. Callers
// hold requested_mu.
std::set<std::string, std::less<>>& requested() {
  static std::set<std::string, std::less<>> keys;
  return keys;
}

}  // namespace

Result<std::string> request_curate_session(const std::string& logs_dir, std::string_view user, std::string_view session,
                                           std::string_view reason) {
  if (user.empty() || session.empty()) return Error("missing user_id/session_id");
  // Both ids are set, so the key needs no stand-in for an empty session.
  std::string key = session_key(user, session, "");
  {
    // The lock covers the insertion only and is released before the disk writes below.
    std::lock_guard<std::mutex> l(requested_mu);
    requested().insert(key);
  }
  if (auto st = fs::make_private_dir(logs_dir); !st.ok()) return st.error();
  // Only an empty reason gets the default text; one of blanks is written unchanged.
  std::string note = reason.empty() ? std::string("manual curation request") : std::string(reason);
  note += '\n';
  if (auto st = fs::write_file(logs_dir + "/agent_curate_" + key + ".txt", note, 0644); !st.ok()) return st.error();
  return std::string(kCurateRequestedText);
}

bool curate_session_requested(std::string_view key) {
  std::lock_guard<std::mutex> l(requested_mu);
  return requested().count(key) > 0;
}

bool curate_session_requested_by_ids(std::string_view user, std::string_view session) {
  if (user.empty() || session.empty()) return false;
  return curate_session_requested(session_key(user, session, ""));
}

}  // namespace ruvak::agent
