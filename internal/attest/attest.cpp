/*
 * Keeps the latest verdict for each subject of a session and offers a tool that records them. A
 * call resolves its session, has its verdict and subject normalized by run_record_validation, and
 * ends in Store::record; the host reads the result back through Store::recent. One mutex guards
 * the map, so recording and reading may happen on different threads.
 */
#include "internal/attest/attest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::attest {

using nlohmann::json;

// An empty clock falls back to the system clock; tests pass their own to control the age.
Store::Store(Clock now) : now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void Store::record(const std::string& session, const std::string& subject, const std::string& verdict,
                   const std::string& reasons) {
  if (session.empty() || subject.empty()) return;
  // The clock is caller-supplied code, so it is read before the mutex is taken.
  auto at = now_();
  std::lock_guard<std::mutex> g(mu_);
  sessions_[session][subject] = Entry{verdict, reasons, at};
}

json Store::recent(const std::string& session) const {
  json out = json::object();
  if (session.empty()) return out;
  const auto now = now_();
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return out;
  for (const auto& [subject, e] : it->second) {
    auto age = now - e.at;
    // An age of exactly 30 minutes is still reported. Older entries are only passed over, not
    // erased, so they stay in the map until the same subject is recorded again.
    if (age > kRecentFor) continue;
    out[subject] = json{{"verdict", e.verdict},
                        {"reasons", e.reasons},
                        {"age_seconds", std::chrono::duration_cast<std::chrono::seconds>(age).count()}};
  }
  return out;
}

std::string run_record_validation(Store& store, const std::string& session, const std::string& subject,
                                  const std::string& verdict, const std::string& reasons) {
  // Only the full word counts as approval, whatever its case or surrounding blanks. Anything else,
  // such as "Approve" or an empty text, becomes REJECTED, so an unclear verdict cannot let a
  // change through.
  const std::string v = str::equal_fold(str::trim_space(verdict), "APPROVED") ? "APPROVED" : "REJECTED";
  if (session.empty()) return "Error: no session could be resolved, so the verdict cannot be recorded.";
  const std::string trimmed(str::trim_space(subject));
  if (trimmed.empty()) return "Error: subject is required — use the change identifier you were given.";
  // The trimmed subject is the key, so " abc123 " is found under "abc123", while the answer
  // repeats the subject as it was given. The reasons are stored untrimmed.
  store.record(session, trimmed, v, reasons);
  return fmt::format("Recorded {} for {}.", v, subject);
}

Result<std::vector<std::shared_ptr<runtime::Tool>>> tools(std::shared_ptr<Store> store, SessionFn session_of) {
  namespace arg = runtime::arg;
  auto t = runtime::make_function_tool(
      {.name = "record_validation",
       .description =
           "Record your review verdict for one specific change so the host can act on it. Call this exactly once, as "
           "your final step, with the `subject` identifier you were given. Arguments: `subject` (string, required) — "
           "the change identifier supplied by the caller, copied verbatim; `verdict` (string, required) — APPROVED or "
           "REJECTED; `reasons` (string, required) — what you checked and concluded, citing the resource fields you "
           "read. An APPROVED verdict lets the change proceed, so do not approve anything you did not verify "
           "yourself.",
       .args = {arg::string("subject",
                            "required,the change identifier to attest — the exact subject hash given to you by the "
                            "caller; never invent one"),
                arg::string("verdict", "required,APPROVED or REJECTED"),
                arg::string("reasons",
                            "required,one line per finding: what you checked and what you concluded, with the field "
                            "or resource you based it on")},
       .result = runtime::Fields{arg::string("result", "")}},
      [store, session_of](runtime::ToolContext& tc, const json& args) -> Result<json> {
        const std::string session = session_of ? session_of(tc) : std::string();
        return json{{"result", run_record_validation(*store, session, runtime::arg_string(args, "subject"),
                                                     runtime::arg_string(args, "verdict"),
                                                     runtime::arg_string(args, "reasons"))}};
      });
  if (!t.ok()) return Error::wrap("build record_validation tool", t.error());
  return std::vector<std::shared_ptr<runtime::Tool>>{*t};
}

}  // namespace ruvak::attest
