// Curation requests: a session marked by "/learn" or the curate_session tool
// passes the curator's gate for the rest of the process, and a note with the
// reason is left in the logs directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ruvak::agent {

// The confirmation a successful request returns.
inline constexpr std::string_view kCurateRequestedText =
    "Session marked for curation. The curator will examine the audit and statelog after the session ends.";

// Marks the session of the two ids for curation and writes
// `<logs_dir>/agent_curate_<session key>.txt` with the reason (or "manual
// curation request") and a line break. Either id empty: the error
// "missing user_id/session_id" and nothing changes. A write failure is
// returned; the mark stays.
Result<std::string> request_curate_session(const std::string& logs_dir, std::string_view user, std::string_view session,
                                           std::string_view reason);

// Whether a session key was marked in this process.
bool curate_session_requested(std::string_view key);
// The same for the key of two ids; false when either is empty.
bool curate_session_requested_by_ids(std::string_view user, std::string_view session);

}  // namespace ruvak::agent
