// The conversations of the terminal interface: one JSON conversation file per
// session in the logs directory (<logs>/conversation_<id>.json), and the
// in-memory registry of session records loaded from those files at start.
//
// Changes of one file go through its session's conversation lock (one mutex
// per id, kept for the life of the process) and the lock of the logs
// directory, which other processes of the home take too (two terminal
// interfaces may show one session), and through the atomic writer, so a
// reader without the lock sees the old file or the new one, never a part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::sessions {

// Token counts and prices of one model (or squad) in one turn.
struct TokenUsage {
  int64_t prompt = 0;  // input tokens, cached ones included
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_create = 0;
  double in_price_per_m = 0;
  double out_price_per_m = 0;
  double cache_read_price_per_m = 0;
  double cache_create_price_per_m = 0;

  // The turn's cost in dollars; a price of 0 falls back to the given input
  // and output prices (cache prices to the input price).
  double cost_usd(double fallback_in_per_m, double fallback_out_per_m) const;
};

struct ConversationTurn {
  std::string user_text;
  std::string assistant_text;
  TimePoint at{};
  // The zone offset `at` was written with, in seconds east of UTC.
  int at_offset_seconds = 0;
  int64_t duration_ms = 0;
  std::map<std::string, TokenUsage> usage;
};

struct ConversationFile {
  std::string title;
  std::string user_id;
  std::string squad;
  bool harvested = false;
  bool archived = false;
  bool hidden = false;
  std::string goal;
  std::string cwd;
  std::string collection;
  std::vector<ConversationTurn> turns;  // oldest first; written as null when empty
};

// The registry's record of one session.
struct SessionMeta {
  std::string id;
  std::string title;
  std::string user_id;
  TimePoint created_at{};
  TimePoint last_used_at{};
  int turns = 0;
  std::string squad;
  std::string collection;
  bool harvested = false;
  bool archived = false;
  bool hidden = false;
  std::string goal;
  std::string cwd;
  bool indexed = false;  // in memory only
};

// The default user id of every new session and of files that name none.
std::string user_id();

// The file's bytes: two-space JSON, no trailing newline.
std::string encode_conversation(const ConversationFile& file);
// An object, or a bare array of turns (the older form). Errors as the JSON
// decoder reports them.
Result<ConversationFile> decode_conversation(std::string_view bytes);

std::string conversation_path(std::string_view id, const paths::Env& env = {});
// A plain read: a missing or empty file is an empty conversation.
Result<ConversationFile> load_conversation_file(std::string_view id, const paths::Env& env = {});
// The same a turn at a time: `take` gets each turn in order, and the result
// is the file's fields but its turns. A file that does not decode hands over
// no turn (its whole text is checked first); an error of `take` ends the
// read and is returned.
Result<ConversationFile> for_each_conversation_turn(std::string_view id,
                                                    const std::function<Status(ConversationTurn&&)>& take,
                                                    const paths::Env& env = {});
Result<std::vector<ConversationTurn>> load_conversation_turns(std::string_view id, const paths::Env& env = {});
// Fills an empty user id of `file` with the default, then replaces the file.
Status save_conversation_file(std::string_view id, ConversationFile& file, const paths::Env& env = {});
// Appends one turn stamped now, under the session's lock; clears harvested.
Status append_conversation_turn_full(std::string_view id, std::string_view user_text, std::string_view answer,
                                     const std::map<std::string, TokenUsage>& usage, int64_t duration_ms,
                                     const paths::Env& env = {});
Status append_conversation_turn(std::string_view id, std::string_view user_text, std::string_view answer,
                                const paths::Env& env = {});
Status set_conversation_squad(std::string_view id, std::string_view squad, const paths::Env& env = {});
Status set_conversation_archived(std::string_view id, bool archived, const paths::Env& env = {});
// A missing file counts as removed; other failures go to the process log.
void delete_conversation_file(std::string_view id, const paths::Env& env = {});
// Removes, ignoring failures, the session's planning, memory and state files
// in the logs directory and its inboxes in the mailboxes directory.
// `session_key` is the session key of the user and session.
void delete_session_logs(std::string_view session_key, const paths::Env& env = {});

// One record per loadable conversation file with at least one turn. A file
// that cannot be read is left as it is and not listed: it is named on
// standard error once per process, and every time in `unlisted` when given
// (one line per file: its path and what is wrong).
std::vector<SessionMeta> load_persisted_sessions(const paths::Env& env = {},
                                                 std::vector<std::string>* unlisted = nullptr);

// An adjective and a name joined by "-" ("brave-turing").
std::string readable_name();

class Registry {
 public:
  explicit Registry(paths::Env env = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Stores records (start-up).
  void put(std::vector<SessionMeta> records);
  // What start-up could not list: one line per conversation file that could
  // not be read, naming it and what is wrong, for the interface to show.
  void put_unlisted(std::vector<std::string> lines);
  std::vector<std::string> unlisted() const;

  // A new session with a name no record holds; nothing is written.
  SessionMeta create(std::string_view squad);
  std::optional<SessionMeta> get(std::string_view id) const;
  // One more turn: last use now, harvested and indexed cleared.
  void touch(std::string_view id);
  // Set in memory at once and persisted in the background; false for an
  // unknown id.
  bool set_archived(std::string_view id, bool archived);
  bool set_squad(std::string_view id, std::string_view squad);
  // Forgets the session and removes its conversation file.
  bool remove(std::string_view id);
  // Latest use first; equal uses: latest creation first.
  std::vector<SessionMeta> list() const;

  // Where the registry's conversation files are.
  const paths::Env& env() const { return env_; }

  // Waits for the background persisting tasks started so far.
  void wait_persisted();

 private:
  struct Persister;
  mutable std::shared_mutex mu_;
  std::map<std::string, SessionMeta, std::less<>> records_;
  std::vector<std::string> unlisted_;
  paths::Env env_;
  std::unique_ptr<Persister> persister_;
};

// A registry filled by load_persisted_sessions, with what it could not list.
std::shared_ptr<Registry> new_registry(const paths::Env& env = {});

}  // namespace ruvak::sessions
