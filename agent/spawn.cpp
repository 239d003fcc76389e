/*
 * Holds requests for new chat sessions until someone collects them. spawn_session_tool builds the
 * tool a squad lead calls: its function trims and checks the arguments, makes a directive of them
 * and queues it in the registry under the caller's session id. No session is created here, so the
 * text given back to the model describes a request that is still waiting. The registry keeps a
 * bounded queue per session behind one mutex, and a refused directive reaches the model as an
 * error it can read.
 */
#include "agent/spawn.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/routing.hpp"
#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

bool SpawnRegistry::enqueue(const std::string& session, SpawnDirective d) {
  if (session.empty()) return false;
  std::lock_guard<std::mutex> l(mu_);
  auto& q = queues_[session];
  // The limit counts directives still waiting, not all those ever made: after take or forget the
  // session starts again from zero.
  if (q.size() >= kMaxSpawnPerSession) return false;
  q.push_back(std::move(d));
  return true;
}

std::vector<SpawnDirective> SpawnRegistry::take(const std::string& session) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = queues_.find(session);
  if (it == queues_.end()) return {};
  // The list is moved out and its entry erased under one lock, so a concurrent enqueue lands
  // either in this batch or in a new queue, and no directive is handed out twice.
  auto out = std::move(it->second);
  queues_.erase(it);
  return out;
}

std::vector<SpawnDirective> SpawnRegistry::pending(const std::string& session) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = queues_.find(session);
  if (it == queues_.end()) return {};
  return it->second;
}

void SpawnRegistry::forget(const std::string& session) {
  std::lock_guard<std::mutex> l(mu_);
  queues_.erase(session);
}

Result<runtime::ToolPtr> spawn_session_tool(std::shared_ptr<SpawnRegistry> reg,
                                            const std::vector<std::string>& visible) {
  // Shared, because the tool's function outlives this call. The keys are normalised for matching
  // while the list keeps the given spelling for messages: Alpha is matched as alpha but shown as
  // Alpha.
  auto keys = std::make_shared<std::set<std::string>>();
  for (const auto& n : visible) keys->insert(lower_trim(n));
  const std::string list = str::join(visible, ", ");

  runtime::FunctionToolSpec spec;
  spec.name = "spawn_session";
  spec.description =
      "Spawn a NEW chat session that starts with a fresh, empty context and inherits this session's working "
      "directory. Use it to hand off a separate, parallel task to a clean session — it does NOT share this "
      "conversation's history, so restate everything the task needs in `prompt`. If you provide `prompt`, the new "
      "session immediately starts working on it in the background, and when it finishes its result is delivered back "
      "to YOU (this session) as a follow-up message you can act on; leave `prompt` empty to create an idle session "
      "for the user. Leave `squad` empty to let the Ruvak router pick the best-suited squad for the task "
      "(recommended unless you have a specific reason to force one). Available squads: " +
      list + ".";
  spec.args = {
      runtime::arg::string("name",
                           "a short, human-readable name/title for the new session (e.g. 'add tests for parser')"),
      runtime::arg::string("squad",
                           "which squad the new session should run; one of the available squads listed in your "
                           "instruction, or empty to let the Ruvak router pick the best-suited squad for the task"),
      runtime::arg::string("prompt",
                           "the initial task the new session starts working on immediately in the background; leave "
                           "empty to create an idle session the user drives")};
  spec.result = runtime::Fields{runtime::arg::string("result", "")};
  auto tool = runtime::make_function_tool(
      std::move(spec),
      [reg, keys, list](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        const std::string squad = runtime::arg_string(args, "squad");
        const std::string key = lower_trim(squad);
        // An empty key leaves the choice to the router, and an empty set of visible squads turns
        // the check off. With system and Alpha visible, " ALPHA " passes as alpha and "Ghost" is
        // refused, quoted as the model wrote it.
        if (!key.empty() && !keys->empty() && keys->count(key) == 0) {
          return Error(fmt::format("unknown squad {}; choose one of: {} (or leave empty for the default)",
                                   str::quote(squad), list),
                       ErrorKind::Invalid);
        }
        SpawnDirective d{std::string(str::trim_space(runtime::arg_string(args, "name"))), key,
                         std::string(str::trim_space(runtime::arg_string(args, "prompt")))};
        // Taken now, because d is moved into the queue before the reply text is put together.
        const bool idle = d.prompt.empty();
        const std::string name = d.name;
        // One message serves three refusals: no registry, an empty session id, and a queue that is
        // already full.
        if (!reg || !reg->enqueue(tc.session_id(), std::move(d))) {
          return Error(fmt::format(
              "too many sessions spawned this turn (max {}) — wait for the current ones before spawning more",
              SpawnRegistry::kMaxSpawnPerSession));
        }
        std::string text = "Spawned a new session";
        if (!name.empty()) text += " (" + str::quote(name) + ")";
        if (!key.empty()) text += " on the " + key + " squad";
        text += idle ? "; it is idle and ready for the user to open."
                     : "; it is working on the task in the background and the user will be notified when it replies.";
        return nlohmann::json{{"result", text}};
      });
  if (!tool.ok()) return Error::wrap("spawn_session tool", tool.error());
  return tool;
}

}  // namespace ruvak::agent
