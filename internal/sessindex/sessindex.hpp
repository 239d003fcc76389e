// Past sessions: the conversation files of the logs directory
// (conversation_<id>.json), searchable by meaning through the session index
// (turn texts cut into overlapping character windows in the semantic store
// <home>/index/sessions, with a record table of each session's content digest
// and chunk ids), and by a lexical scan of the files when there is no index.
// Only what the user and the assistant said is read, never tool calls.
#pragma once

#include <functional>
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
#include "internal/semindex/corpus.hpp"

namespace ruvak::runtime {
class Tool;
}
namespace ruvak::semindex {
class Store;
}

namespace ruvak::sessindex {

// A turn's time; kNoTime when the file gives none.
inline constexpr TimePoint kNoTime = TimePoint::min();
// RFC 3339 in UTC, fractional seconds only when not zero;
// "0001-01-01T00:00:00Z" for kNoTime.
std::string format_time(TimePoint t);

struct Turn {
  std::string user_text;
  std::string assistant_text;
  TimePoint at = kNoTime;
};

struct Conv {
  std::string id;  // from the file name, never from the content
  std::string title;
  std::string collection;
  bool archived = false;
  bool hidden = false;
  std::vector<Turn> turns;

  // Not hidden and with at least one turn.
  bool searchable() const { return !hidden && !turns.empty(); }
  TimePoint last_at() const { return turns.empty() ? kNoTime : turns.back().at; }
};

// The ids of the conversation files of `logs_dir`, in name order.
std::vector<std::string> list_session_ids(const std::string& logs_dir);
// One conversation: nothing for a missing, empty or undecodable file or an id
// holding a path separator; an error for another read failure.
Result<std::optional<Conv>> load_conv(const std::string& logs_dir, const std::string& id);

// "User: <text>", "\n\n", "Assistant: <text>", each part only when its text,
// trimmed, is not empty.
std::string turn_text(const Turn& t);
// The lower-cased query split at white space and punctuation other than
// "-", ".", "_" and "/".
std::vector<std::string> query_terms(const std::string& query);
// The share of terms (repetitions counted) that are words of `text`.
double lexical_overlap(const std::string& text, const std::vector<std::string>& terms);
// Up to 280 characters of the white-space-collapsed text, starting 93
// characters before the first term's first occurrence, with "…" marking
// what was cut.
std::string snippet(const std::string& text, const std::vector<std::string>& terms);

struct Hit {
  std::string session_id;
  int turn_index = 0;
  std::string at;
  std::string snippet;
  float score = 0;
};

struct Counts {
  int indexed = 0;
  int removed = 0;
};

class Index {
 public:
  // Without an embedder: null and no error.
  static Result<std::shared_ptr<Index>> open(embed::EmbedderPtr emb, const paths::Env& env = {});
  ~Index();

  // Embeds changed sessions, drops vanished ones; writes only when one of
  // either happened.
  Result<Counts> reindex(const Context& ctx);
  // The best chunk of each matching session, semantic score plus a bonus for
  // query terms that are words of the chunk (k <= 0: 10).
  Result<std::vector<Hit>> search(const Context& ctx, const std::string& query, int k);
  int64_t len();
  // True when the store's vectors are readable and hold an item (this loads
  // them); a store whose file could not be read has none.
  bool has_items();
  // What went wrong with the store's files since the last call (each also
  // logged), for a tool's answer.
  std::vector<std::string> take_reports();
  // RUVAK_SESSION_INDEX_IDLE as read at open (10 minutes when unset,
  // unparsable or negative). Nothing unloads the index on it.
  Duration idle_ttl() const { return idle_ttl_; }
  const std::string& logs_dir() const { return logs_dir_; }

 private:
  Index() = default;
  std::string logs_dir_;
  Duration idle_ttl_{0};
  std::unique_ptr<semindex::Store> store_;
  std::mutex mu_;
  semindex::StoredFileTable sessions_;
  TimePoint last_used_{};
};

// --- Session tools and the lexical scan ---

struct Found {
  Hit hit;
  std::string title;
  std::string collection;
  bool archived = false;
};

using IndexFn = std::function<std::shared_ptr<Index>()>;

struct Deps {
  IndexFn index;         // absent or returning null: no index
  std::string logs_dir;  // where the conversation files are
};

// Literal matches of every query term; one hit per session (its best turn).
Result<std::vector<Hit>> scan(const Context& ctx, const std::string& logs_dir, const std::string& query, int k,
                              bool exclude_archived);
// The hits whose sessions still load and are searchable, with their titles.
std::vector<Found> enrich(const std::string& logs_dir, const std::vector<Hit>& hits);
// The index when it holds chunks ("semantic"), else the scan ("scan").
// Error: "query is required".
Result<std::pair<std::vector<Found>, std::string>> search_or_scan(const Context& ctx, const std::string& logs_dir,
                                                                  std::shared_ptr<Index> index,
                                                                  const std::string& query, int k,
                                                                  bool exclude_archived);

// search_sessions, read_session, list_sessions and report_sessions.
std::vector<std::shared_ptr<runtime::Tool>> tools(Deps deps);

}  // namespace ruvak::sessindex
