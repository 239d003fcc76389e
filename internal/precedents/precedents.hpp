// Precedents: the goals and decisions of past sessions, taken from their
// state logs, kept as semantic items in <home>/index/precedents so that the
// learning loop can look up how comparable problems were resolved before.
#pragma once

#include <memory>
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

class Store {
 public:
  // The store at <home>/index/precedents; one opened without an embedder
  // fails every add and query.
  static Result<std::shared_ptr<Store>> open(embed::EmbedderPtr emb, const paths::Env& env = {});
  ~Store();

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

 private:
  Store() = default;
  std::unique_ptr<semindex::Store> s_;
};

// recall_precedents over `store`; null for a null store.
std::shared_ptr<runtime::Tool> tool(std::shared_ptr<Store> store);

}  // namespace ruvak::precedents
