// Precedents: the goals and decisions of past sessions, taken from their
// state logs, kept as semantic items in <home>/index/precedents so that the
// learning loop can look up how comparable problems were resolved before.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/embed/embed.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::runtime {
class Tool;
}
namespace ruvak::semindex {
class Store;
}

namespace ruvak::precedents {

// What a session's state log contributes: its goal and its decisions, oldest
// first.
struct Facts {
  std::string goal;
  std::vector<std::string> decisions;
};

// The facts of a state-log file (agent_statelog_<key>.json); nothing when it
// cannot be read, is empty or does not decode as a state log.
std::optional<Facts> read_state_log_file(const std::string& path);

// The names of the state-log files in `logs_dir`, sorted.
std::vector<std::string> state_log_names(const std::string& logs_dir);

struct Meta {
  std::string session_key;
  std::string kind;  // "goal" or "decision"
  std::string text;
  std::string timestamp;  // RFC 3339 in UTC, whole seconds
};

struct Hit {
  Meta meta;
  float score = 0;
};

// When the store's vector file cannot be read, the next add or query first
// rebuilds it from every state log of the logs directory (as the
// reindex-precedents command does) and saves it, so that the next save does
// not keep only the latest sessions.
class Store {
 public:
  // The store at <home>/index/precedents; one opened without an embedder
  // fails every add and query.
  static Result<std::shared_ptr<Store>> open(embed::EmbedderPtr emb, const paths::Env& env = {});
  ~Store();

  // Adds the state-log file `name` of `logs_dir` (does not save): its key
  // from the name, its time the file's modification time. False when the file
  // is no state log.
  Result<bool> add_state_log_file(const Context& ctx, const std::string& logs_dir, const std::string& name);

  // Upserts one item per non-blank goal and decision under the trimmed key
  // (a blank key adds nothing); does not save. Adding a session again
  // replaces the items of equal kind and position.
  Status add(const Context& ctx, const std::string& session_key, const Facts& facts, TimePoint at);
  // add, then save when it succeeded.
  Status index_state_log(const Context& ctx, const std::string& session_key, const Facts& facts, TimePoint at);
  Status save();
  int64_t len();
  // The k best precedents (k <= 0: 10), best first.
  Result<std::vector<Hit>> query(const Context& ctx, const std::string& text, int k);

  // What went wrong with the store's files since the last call.
  std::vector<std::string> take_reports();

 private:
  Store() = default;
  Status add_items(const Context& ctx, const std::string& session_key, const Facts& facts, TimePoint at);
  Status rebuild_if_lost(const Context& ctx);
  std::unique_ptr<semindex::Store> s_;
  std::string logs_dir_;
  std::mutex rebuild_mu_;
};

// recall_precedents over `store`; null for a null store.
std::shared_ptr<runtime::Tool> tool(std::shared_ptr<Store> store);

}  // namespace ruvak::precedents
