// The curation pipeline: after a session has been reflected
// ("session_reflected"), or when the user asks at once ("curate_now"), a
// run on a thread of its own checks that the session left files to learn
// from, applies the gate, lets the reflector judge the session (correcting
// the skill-use statistics with its tags), and runs the curator over the
// session's audit file and state log, announcing itself with
// "curator_start" and "curator_end".
//
// At most one run per session key is in flight in the whole process; a
// trigger for a key whose run is going is dropped. Runs are not cancelled
// when their session, turn or generation ends: the process waits for them
// at exit (wait_for_curation_runs), each bounded by its own limits.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/events/bus.hpp"
#include "internal/softskills/learning.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

struct CuratorGateConfig {
  int min_turns = 0;            // 3 unless above 0
  int min_sub_agent_calls = 0;  // 2 unless above 0

  int turns() const { return min_turns > 0 ? min_turns : 3; }
  int sub_agent_calls() const { return min_sub_agent_calls > 0 ? min_sub_agent_calls : 2; }
};

// A requested run passes. Otherwise the state log must be readable JSON with
// at least the minimum turn count, and then either hold a decision or show
// at least the minimum number of calls of the sub-agents ("tools" counts
// under their names).
bool curator_gate(const std::string& state_log_path, bool requested, const std::vector<std::string>& sub_agent_names,
                  const CuratorGateConfig& gate);

// Moves the statistics of `dir` from the heuristic tags of a
// "session_reflected" payload to the reflector's tags where they differ, and
// adds the reflector's tags the heuristic pass did not give. One locked
// update; nothing is written when nothing changes.
Status apply_tag_deltas(const std::string& dir, const events::Payload& payload, const softskills::Outcome& reflector);

struct CuratorHookConfig {
  std::shared_ptr<events::Bus> bus;
  genai::ModelPtr curator_model;
  genai::ModelPtr reflector_model;  // may be null
  std::string soft_skills_dir;      // the library root holding _stats.json
  std::string logs_dir;             // where the sessions' audit files and state logs are
  CuratorGateConfig gate;
  std::vector<std::string> sub_agent_names;
  softskills::SessionKeyFn session_key;
  runtime::ToolPtr extra_tool;  // recall_precedents, or null
  // The limits of one run's two model stages.
  Duration reflect_limit = std::chrono::seconds(60);
  Duration curate_limit = std::chrono::seconds(120);
};

// Subscribes the pipeline to "session_reflected" and then "curate_now" and
// returns the two subscriptions in that order.
std::vector<events::Subscription> register_curator_hook(CuratorHookConfig cfg);

// Starts a run for `key` on its own thread and returns at once; false when
// a run for the key is in flight (the trigger is dropped). `payload` is the
// "session_reflected" payload, or null for a run on request.
bool start_curator_run(const CuratorHookConfig& cfg, const std::string& key, const std::string& user,
                       const std::string& session, const events::Payload* payload);

// Blocks until every run started so far has ended.
void wait_for_curation_runs();

// The line a front end shows for "curator_start" and "curator_end": the run
// started, finished with its summary, was skipped (and why) or failed; ""
// for any other event. Plain text as the payload holds it: the caller makes
// it safe for its screen.
std::string curator_event_line(std::string_view event, const events::Payload& payload);

}  // namespace ruvak::agent
