// Running the hook commands of one event and folding what they did into one
// outcome.
//
// Every matching command runs through "/bin/sh -c" one after the other, with
// the event's Input as compact JSON on standard input. Exit status 2 blocks
// (the reason is the trimmed standard error); status 0 with a JSON object on
// standard output may block, ask, allow, stop or add context; plain output
// is context for "UserPromptSubmit" and "SessionStart" and ignored
// otherwise. A command that is refused by the shell safety floor, times out
// or fails otherwise only logs a line, unless it is declared "fail_closed",
// in which case it blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "internal/hooks/config.hpp"

namespace ruvak::hooks {

// The document every command reads on standard input. Keys are written in
// this order; all but hook_event_name are left out when empty.
struct Input {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string hook_event_name;
  std::string tool_name;
  nlohmann::json tool_input;     // object
  nlohmann::json tool_response;  // object
  std::string agent_name;
  int64_t attempt = 0;
  int64_t consecutive = 0;
  nlohmann::json attestations;  // object
  std::string prompt;
  std::string message;
  std::string trigger;
  std::string custom_instructions;
  std::string source;
  std::string reason;
  bool stop_hook_active = false;
};

// Compact JSON; nested objects with sorted keys, "<", ">" and "&" escaped.
std::string encode_input(const Input& in);

enum class Decision { None = 0, Block = 1, Allow = 2, Ask = 3 };

struct Outcome {
  Decision decision = Decision::None;
  std::string reason;              // the first reason any command set
  std::string additional_context;  // the gathered texts joined by "\n\n"
  std::string system_message;      // the first non-empty one
  std::optional<bool> continue_;   // false when a command answered "continue": false
  int ran = 0;                     // non-blank commands handed to the shell
  std::vector<std::string> held;   // "command: why" of each command the hold kept from running

  bool blocked() const { return decision == Decision::Block; }
  bool asks() const { return decision == Decision::Ask; }
};

// One command's standard output, judged as a JSON answer: folds it into
// `out` and returns true when the trimmed output is a JSON object; returns
// false (and leaves `out` alone) for anything else. Context texts are
// appended to `contexts`.
bool apply_output(std::string_view event, std::string_view stdout_text, Outcome& out,
                  std::vector<std::string>& contexts);

// Why a command may not run now ("" when it may). A held command is not
// handed to the shell: it counts as a command that cannot run (a line in the
// log, a block when it is declared "fail_closed") and is listed in
// Outcome::held, so that the caller can fail closed where the hook guards.
// `dir` comes in as the directory the command would run in; the hold may
// replace it with another for a command it lets run (the input's `cwd`
// still names the event's directory).
using Hold = std::function<std::string(const Command&, std::string& dir)>;

// Runs the commands that `cfg` has for (event, subject) in `dir` (the
// program's working directory when empty), or where `hold` moves them;
// `input.cwd` defaults to `dir`. A command's own timeout wins over
// `default_limit`.
Outcome run(const Config& cfg, const Context& ctx, std::string_view event, std::string_view subject,
            const std::string& dir, Input input, std::chrono::milliseconds default_limit, const Hold& hold = {});

}  // namespace ruvak::hooks
