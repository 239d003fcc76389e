// Inside the sessions package: the pieces of a conversation file's decoder
// and encoder that the whole-text form (sessions.cpp) and the form that
// reads and writes a file a turn at a time (stream.cpp) share.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/sessions/sessions.hpp"

namespace ruvak::sessions::codec {

// One turn (null is an empty turn); the fields of the file's object but its
// turns.
Status decode_turn(const nlohmann::json& j, ConversationTurn& t);
Status decode_header(const nlohmann::json& j, ConversationFile& f);
nlohmann::ordered_json encode_turn(const ConversationTurn& t);

// What a read of a conversation file that keeps no text found: the file's
// fields but its turns, and how many turns it holds.
struct Outline {
  ConversationFile header;  // turns empty
  size_t turns = 0;
  TimePoint first_at{};
  TimePoint last_at{};
  // Which list of the text is the file's turns (the text may hold several
  // under keys that differ in case or repeat); -1: none.
  int list = -1;
};

// Reads the file open as `fd` from its start, one turn at a time, and says
// whether it decodes as readers of the whole text decode it. A text that
// does not decode is an error with `undecodable` set; a failed read is an
// error with it clear.
Result<Outline> outline(int fd, const std::string& path, bool* undecodable);
// outline() of the file at `path`; a missing file is an error of kind
// NotFound.
Result<Outline> outline_file(const std::string& path);
// Reads the file from its start again and hands over its turns in order,
// each once (the outline came from the same file, unchanged since).
Status walk_turns(int fd, const std::string& path, const Outline& outline,
                  const std::function<Status(ConversationTurn&&)>& take);

// Replaces the conversation file of `id` with its fields changed by
// `change` and, when given, one turn more at its end (the texts as given,
// the rest from `added`), reading and writing it a turn at a time. A file
// that does not decode is set aside (the change starts from an empty
// conversation). The caller holds the locks of the file.
Status rewrite(std::string_view id, const paths::Env& env, const std::function<void(ConversationFile&)>& change,
               const ConversationTurn* added, std::string_view added_user, std::string_view added_answer);

}  // namespace ruvak::sessions::codec
