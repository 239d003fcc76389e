// Review verdicts: a reviewing agent records APPROVED or REJECTED for one
// change (its subject) with its reasons through record_validation, and the
// host reads a session's recent verdicts (the user hooks get them). Kept in
// memory for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace ruvak::runtime {
class Tool;
class ToolContext;
}  // namespace ruvak::runtime

namespace ruvak::attest {

// Verdicts older than this are no longer reported.
inline constexpr std::chrono::seconds kRecentFor{30 * 60};

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Store(Clock now = nullptr);

  // Stores or replaces the verdict of `subject` in `session`, stamped now.
  // Does nothing for an empty session or subject.
  void record(const std::string& session, const std::string& subject, const std::string& verdict,
              const std::string& reasons);
  // The session's verdicts at most 30 minutes old: subject -> {"verdict",
  // "reasons", "age_seconds"}.
  nlohmann::json recent(const std::string& session) const;

 private:
  struct Entry {
    std::string verdict, reasons;
    std::chrono::system_clock::time_point at;
  };
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> sessions_;
};

// The session a record_validation call belongs to.
using SessionFn = std::function<std::string(runtime::ToolContext&)>;

// The one tool record_validation over `store`.
// Error: "build record_validation tool: ..." when it cannot be built.
Result<std::vector<std::shared_ptr<runtime::Tool>>> tools(std::shared_ptr<Store> store, SessionFn session_of);

// The text record_validation answers (and records) for one call.
std::string run_record_validation(Store& store, const std::string& session, const std::string& subject,
                                  const std::string& verdict, const std::string& reasons);

}  // namespace ruvak::attest
