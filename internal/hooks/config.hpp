// User hooks: shell commands listed in hooks.json that run at fixed points of
// a turn (before and after a tool call, when a prompt is submitted, when a
// run ends, and on a few bus events).
//
// A hooks.json document is either wrapped, {"hooks": {event: [matcher...]}},
// or bare, {event: [matcher...]}. A matcher is {"matcher": pattern, "hooks":
// [command...]}; a command is {"type", "command", "timeout" (seconds),
// "fail_closed"}. A layer may also carry "hooks_removed", a list of event
// names whose hooks inherited from the layers below it no longer run (the
// settings editor writes it when the user removes an inherited hook).
//
// A Config is immutable once built, apart from its cache of compiled
// patterns, and may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace re2 {
class RE2;
}

namespace ruvak::hooks {

// The event names the program looks up.
inline constexpr char kPreToolUse[] = "PreToolUse";
inline constexpr char kPostToolUse[] = "PostToolUse";
inline constexpr char kUserPromptSubmit[] = "UserPromptSubmit";
inline constexpr char kStop[] = "Stop";
inline constexpr char kSubagentStop[] = "SubagentStop";
inline constexpr char kSessionStart[] = "SessionStart";
inline constexpr char kSessionEnd[] = "SessionEnd";
inline constexpr char kPreCompact[] = "PreCompact";
inline constexpr char kNotification[] = "Notification";

struct Command {
  std::string type;  // kept as read; every entry is a shell command
  std::string command;
  int64_t timeout = 0;  // seconds; 0 or less takes the caller's default
  bool fail_closed = false;
  std::string source;  // the file it was read from (load); empty when parsed from bytes
};

struct Matcher {
  std::string matcher;
  std::vector<Command> hooks;
};

using EventMap = std::map<std::string, std::vector<Matcher>>;

class Config {
 public:
  Config() = default;
  explicit Config(EventMap events, std::vector<std::string> removed = {});
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The event map, matchers in file (after a merge: layer) order.
  const EventMap& events() const { return events_; }
  // The events this layer removes from the layers below it.
  const std::vector<std::string>& removed() const { return removed_; }
  bool empty() const { return events_.empty(); }

  // The commands of every matcher of `event` whose pattern matches
  // `subject`, in order (a command may appear more than once).
  std::vector<Command> match(std::string_view event, std::string_view subject) const;

  // A pattern matches when it is empty or "*", or the subject is empty;
  // otherwise it is an unanchored RE2 search, and a pattern that does not
  // compile matches only a subject equal to it. Each pattern is compiled at
  // most once per configuration.
  bool matches(const std::string& pattern, std::string_view subject) const;

 private:
  EventMap events_;
  std::vector<std::string> removed_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<re2::RE2>, std::less<>> compiled_;  // null: does not compile
};

using ConfigPtr = std::shared_ptr<const Config>;

// A configuration without events.
ConfigPtr empty_config();

// Parses a document of either shape. Empty input is an empty
// configuration. Errors: a document that is not a JSON object, or a wrapped
// shape whose values have the wrong types. A bare document that does not
// decode as a map of matcher lists is an empty configuration, no error.
Result<ConfigPtr> parse(std::string_view bytes);

// Parses the file at `path`, each command's source set to it; an empty path
// or a missing file is an empty configuration. Other read errors are
// returned.
Result<ConfigPtr> load(const std::string& path);

// The layers merged, lowest first: per event, each layer's matchers after
// those of the layers below; an event listed in a layer's "hooks_removed"
// first loses what the layers below gave it. Null layers are skipped.
ConfigPtr merge(const ConfigPtr& base, const std::vector<ConfigPtr>& overlays);

}  // namespace ruvak::hooks
