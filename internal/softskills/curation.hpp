// The two post-session agents of the learning loop.
//
// The reflector reads one finished session (audit file, state log, the soft
// skills it loaded, the last user messages, tool errors, wrap-up feedback),
// and answers one JSON object: the session's verdict, at most one lesson and
// a tag for each loaded skill. The curator reads the same session files and
// creates, updates or deletes soft skills through the library's guarded
// write tools, then answers one paragraph.
//
// Both run unattended, without a permission gate, over session text that can
// carry outside input; so besides their own tools they get only the
// read-only core tools Read, Grep, Glob and mime, and change files only
// through the write tools confined to the library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "internal/softskills/learning.hpp"
#include "internal/softskills/softskills.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {
class LlmAgent;
class Runner;
}  // namespace ruvak::runtime

namespace ruvak::softskills {

// `text` when it has at most `n` code points, else its first `n` and "…".
std::string truncate_runes(std::string_view text, size_t n);

// The core tools both agents get, in this order: Read, Grep, Glob, mime.
std::vector<runtime::ToolPtr> read_only_core_tools();

// ---- Reflector ----

// The reflector's own instruction; with precedents, the section on
// recall_precedents follows.
std::string reflector_instruction(bool with_precedents);

// The agent "reflector": the read-only core tools, then `extra_tools`.
// Without a model: "softskills: reflector requires Model".
Result<std::shared_ptr<runtime::LlmAgent>> make_reflector(genai::ModelPtr model,
                                                          std::vector<runtime::ToolPtr> extra_tools);
// A runner of its own (application "reflector", a fresh in-memory session
// store, no plugins).
Result<std::shared_ptr<runtime::Runner>> make_reflector_runner(genai::ModelPtr model,
                                                               std::vector<runtime::ToolPtr> extra_tools);

// The reflector's user message.
std::string build_reflect_prompt(std::string_view audit_path, std::string_view state_log_path,
                                 const std::vector<std::string>& loaded_keys, const std::vector<ToolError>& tool_errors,
                                 const std::vector<std::string>& last_user_messages, std::string_view feedback);

// Runs the reflector once and parses its last text as the verdict. A run
// error, or a reply that is not a valid verdict, is returned as the error.
Result<Outcome> reflect(const Context& ctx, const runtime::Runner& runner, std::string_view audit_path,
                        std::string_view state_log_path, const std::vector<std::string>& loaded_keys,
                        const std::vector<ToolError>& tool_errors, const std::vector<std::string>& last_user_messages,
                        std::string_view feedback);

// Drops a leading "```json" or "```" (and then a trailing "```") from the
// trimmed text.
std::string strip_json_fences(std::string_view text);

// The reflector's reply as an Outcome. Tags only for `loaded_keys`.
Result<Outcome> parse_reflector_output(std::string_view reply, const std::vector<std::string>& loaded_keys);

// The verdict for the curator: the reflector's success and confidence unless
// it is unknown, the signals of both, the reflector's tags over the
// heuristic ones, and the reflector's key insight and tag reasons.
Outcome merge_outcomes(const Outcome& heuristic, const Outcome& reflector);

// ---- Curator ----

struct CuratorRunner {
  std::shared_ptr<runtime::Runner> runner;
  std::string library_root;  // absolute
};

// The curator's own instruction over the library at `root` (absolute).
std::string curator_instruction(std::string_view root, bool with_precedents);

// The agent "curator": the read-only core tools, the five write tools over
// `dir` (empty: the default library), then `extra_tools`. Without a model:
// "softskills: curator requires Model". `known_agents` plays no part.
Result<std::shared_ptr<runtime::LlmAgent>> make_curator(genai::ModelPtr model, const std::string& dir,
                                                        const std::vector<std::string>& known_agents,
                                                        std::vector<runtime::ToolPtr> extra_tools,
                                                        const paths::Env& env = {});
Result<CuratorRunner> make_curator_runner(genai::ModelPtr model, const std::string& dir,
                                          const std::vector<std::string>& known_agents,
                                          std::vector<runtime::ToolPtr> extra_tools, const paths::Env& env = {});

// At most `n` lines "<key>: loaded=.. helpful=.. harmful=.. neutral=..", by
// load count (highest first), then by key.
std::vector<std::string> top_stats_lines(const Stats* stats, size_t n);

// The curator's user message; `root` is the library's absolute path.
std::string build_curate_prompt(std::string_view root, std::string_view audit_path, std::string_view state_log_path,
                                const std::vector<std::string>& authored_skills,
                                const std::vector<std::string>& known_agents, const Outcome* outcome,
                                const Stats* stats);

// Runs the curator once; its reply is the last non-empty text of the run
// (empty is no error).
Result<std::string> curate(const Context& ctx, const CuratorRunner& runner, std::string_view audit_path,
                           std::string_view state_log_path, const std::vector<std::string>& authored_skills,
                           const std::vector<std::string>& known_agents, const Outcome* outcome, const Stats* stats);

}  // namespace ruvak::softskills
