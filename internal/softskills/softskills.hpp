// The soft-skill library: procedures a curator distils from finished
// sessions, stored as skills under one root and read by agents as hints.
//
//   <root>/<skill>/SKILL.md            a lead-level soft skill
//   <root>/INDEX.md                    the lead-level index
//   <root>/<agent>/<skill>/SKILL.md    a soft skill of <agent>
//   <root>/<agent>/INDEX.md            that agent's index
//   <root>/_stats.json (+ ".lock")     usage statistics
//
// The toolset offers the runtime's skill tools under their own names
// (list_softskills, load_softskill, load_softskill_resource) and, with an
// embedder, recall_softskills; the write tools create, update and delete
// soft skills and keep INDEX.md in step.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/embed/embed.hpp"
#include "internal/paths/paths.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::softskills {

// The name rule of skills, agents and index categories: 1 to 64 bytes of
// a-z, 0-9 and "-", not beginning or ending with "-".
Status validate_name(std::string_view name);
// The checks the write tools apply to a SKILL.md they are asked to store.
Status validate_skill_content(std::string_view name, std::string_view content);
// `content` with a front-matter line "name: <agent>/<name>" made "name: <name>".
std::string normalize_skill_name(std::string_view content, std::string_view name);

// The toolset over `dir` (empty: the default library root), created when
// missing. With an embedder it also offers recall_softskills.
Result<runtime::ToolsetPtr> make_toolset(const Context& ctx, const std::string& dir, embed::EmbedderPtr embedder,
                                         const paths::Env& env = {});

// recall_softskills over the lead-level soft skills of `dir`; null without
// an embedder. The store lives at <index dir>/softskills.
Result<runtime::ToolPtr> make_recall_tool(const Context& ctx, const std::string& dir, embed::EmbedderPtr embedder,
                                          const paths::Env& env = {});

// The five write tools over `root` (empty: the default library root), in
// this order: softskill_create, softskill_update, softskill_delete,
// softskill_index_append, softskill_index_remove. Every outcome is the
// result text {"result": ...}; refusals begin with "Error".
std::vector<runtime::ToolPtr> write_tools(const std::string& root, const paths::Env& env = {});

// The text of a new INDEX.md.
inline constexpr std::string_view kNewIndex = "# Soft-Skills Library\n\n## Categories\n";
// INDEX.md with the entry of `name` under `category`, and the outcome message.
std::pair<std::string, std::string> insert_index_entry(std::string_view text, std::string_view category,
                                                       std::string_view name, std::string_view summary);
// INDEX.md without the first entry of `name`, and the outcome message.
std::pair<std::string, std::string> remove_index_entry(std::string_view text, std::string_view name);

// --- Usage statistics (_stats.json) ---

struct StatsEntry {
  int64_t loaded_count = 0;
  int64_t helpful = 0;
  int64_t harmful = 0;
  int64_t neutral = 0;
  TimePoint first_loaded_at{};  // the zero time until the first load
  TimePoint last_loaded_at{};
  std::string last_session;

  bool operator==(const StatsEntry&) const = default;
};

struct Stats {
  int version = 1;
  std::map<std::string, StatsEntry> entries;

  // Counts one load of `key`; a zero time stamps the current UTC time. An
  // empty key changes nothing.
  void record_load(const std::string& key, const std::string& session_id, TimePoint t = {});
  // Counts one "helpful", "harmful" or "neutral" tag (other texts count
  // nothing but still create the entry). An empty key changes nothing.
  void record_tag(const std::string& key, const std::string& tag);
  // Moves one count from `old_tag` (never below 0) to `new_tag`.
  void retag(const std::string& key, const std::string& old_tag, const std::string& new_tag);
  // The key's entry, created when missing.
  StatsEntry& entry(const std::string& key);

  // Writes <dir>/_stats.json whole (owner-only mode) under the statistics
  // mutex and the lock of <dir>/_stats.json.lock.
  Status save(const std::string& dir);
};

// <dir>/_stats.json; a missing or empty file gives version 1 and no entries.
Result<Stats> load_stats(const std::string& dir);
// The file as save writes it.
std::string encode_stats(const Stats& s);

// One update: holds the statistics mutex and the file lock over load,
// `change` and save, so concurrent recorders (threads or processes) never
// drop each other's counts. A file that does not parse is not overwritten.
// `change` must not save statistics itself.
Status update_stats(const std::string& dir, const std::function<void(Stats&)>& change);

}  // namespace ruvak::softskills
