// The layered configuration store.
//
// A configuration file may exist in each of the three layers (system, user,
// local). Readers see one document merged from the lowest layer up; writers
// hand back the whole wanted document and the store keeps only its overlay
// over the layers below the target layer, with removal markers for inherited
// entries that must go. Every file the store writes goes through
// atomic_write_file, which records the previous content in the change history
// so that it can be undone.
//
// Documents are decoded JSON (nlohmann::json): objects, lists, numbers,
// strings, booleans, null. A null and a missing value mean the same: absent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::configedit {

// ---------------------------------------------------------------------------
// Sections, layers and write targets.

// Layer rank: "system" 0, "user" 1, "local" 2; any other text ranks like "user".
int layer_rank(std::string_view layer);
// "" for an empty path, else paths::layer(path).
std::string source_layer(std::string_view path, const paths::Env& env = {});

// The file of a section ("agent", "models", "permissions", "mcp", "a2a",
// "hooks"); nothing for any other name.
std::optional<std::string> file_name_for_section(std::string_view section);
// The file in effect for a section (paths::find_config of its file); "" for
// an unknown section.
std::string read_path(std::string_view section, const paths::Env& env = {});

// Where a section lives. Filled by read_section also when it fails.
struct SectionInfo {
  std::string path;      // the file in effect
  std::string layer;     // its layer
  TimePoint mod_time{};  // zero when the file cannot be examined
};

// The merged section (an object), or null when no layer file has content.
// Errors: "unknown config section %q"; "<section>: <merge error>".
Result<nlohmann::json> read_section(std::string_view section, SectionInfo* info = nullptr, const paths::Env& env = {});

// The file a write of `serialized` (the whole wanted document) goes to:
// the first local directory when the file in effect is local (or, for
// "agent", when the document names a local-only agent or skill), else the
// program home. Never the system layer. Nothing for an unknown section.
std::optional<std::string> write_path(std::string_view section, std::string_view serialized,
                                      const paths::Env& env = {});

struct WriteTarget {
  std::string path;
  std::string layer;
};

// Writes the wanted section value. An object is stored as its overlay over
// the layers below the target; any other value is written whole. A target
// file that exists but does not hold a JSON object is refused with
// "%q is not valid JSON object: ..." rather than replaced.
Result<WriteTarget> write_section(std::string_view section, const nlohmann::json& value, const paths::Env& env = {});

// "local" when the file in effect is local or the document (serialised
// agents.json) names a local-only agent or skill; else "user".
std::string agents_config_layer(std::string_view existing, std::string_view serialized, const paths::Env& env = {});
// "local" when a skill is local-only or the agent's registry entry is local.
std::string agent_target_layer(std::string_view agent_name, const std::vector<std::string>& skills,
                               const paths::Env& env = {});
// Present in a local registry (or local skill directory) and in no other layer.
bool is_agent_local_only(std::string_view agent_name, const paths::Env& env = {});
bool is_skill_local_only(std::string_view skill_name, const paths::Env& env = {});
bool agents_list_has_local_only_reference(const nlohmann::json& agents_doc, const paths::Env& env = {});
// Names in "agents" (strings, or objects' "name") and in "squads" ("leader",
// "members").
std::set<std::string> collect_agent_names(const nlohmann::json& agents_doc);
// The "skills" of the first readable <registry>/<name>/agent.json.
std::vector<std::string> load_agent_skills(std::string_view agent_name, const paths::Env& env = {});

// ---------------------------------------------------------------------------
// Merging layers.

// The merged document of a file over its layer files, lowest first. Null and
// no paths when no layer file has content. Errors: "read %q: ..." and
// "%q is not valid JSON object: ...". `layer_docs`, when given, receives the
// decoded layers in the order of `layer_paths` (for telling which layer gave
// a value).
Result<nlohmann::json> load_merged_section(std::string_view file, std::vector<std::string>* layer_paths = nullptr,
                                           const paths::Env& env = {},
                                           std::vector<nlohmann::json>* layer_docs = nullptr);
// The merged document with two-space indent and a final newline; nothing
// when no layer has content.
Result<std::optional<std::string>> merged_bytes(std::string_view file, const paths::Env& env = {});
// Merges decoded layers (lowest first) with the collection rules of `file`.
// Never null: no layers give an empty object.
nlohmann::json merge_section(std::string_view file, std::vector<nlohmann::json> layers);
// merge_section without collection rules.
nlohmann::json merge_generic(std::vector<nlohmann::json> layers);

// ---------------------------------------------------------------------------
// Overlays and pointer edits.

// What `wanted` adds to or changes in `base` under the rules of `file`, with
// removal markers; nothing when nothing differs.
std::optional<nlohmann::json> diff_section(std::string_view file, const nlohmann::json& base,
                                           const nlohmann::json& wanted);
// diff_section without rules; empty lists the base lacks are dropped.
std::optional<nlohmann::json> diff_generic(const nlohmann::json& base, const nlohmann::json& wanted);
// The merge of the file's layers ranked below `layer`.
Result<nlohmann::json> base_below_layer(std::string_view file, std::string_view layer, const paths::Env& env = {});
// The serialised overlay of `wanted` for the layer of `target_path` ("{}\n"
// when nothing differs).
Result<std::string> overlay_bytes(std::string_view file, const nlohmann::json& wanted, std::string_view target_path,
                                  const paths::Env& env = {});
// The serialised overlay of an agent entry over the entries of the registry
// directories (highest layer first) ranked below `layer`.
Result<std::string> agent_entry_overlay_bytes(std::string_view agent_name, std::string_view layer,
                                              const nlohmann::json& wanted, const std::vector<std::string>& dirs,
                                              const paths::Env& env = {});

// Splits a pointer: "/a/b" (RFC 6901 with ~1 and ~0) or a dotted path "a.b"
// (a text without "/" that holds "."). Blank gives no segments.
std::vector<std::string> parse_pointer(std::string_view text);
// Sets the value at the pointer, creating objects (and lists for "-") on the
// way; "-" appends. The empty pointer replaces the whole document.
// Errors: "invalid array index %q (len %d)", "cannot descend into %T at %q".
Result<nlohmann::json> set_by_pointer(const nlohmann::json& doc, std::string_view pointer, const nlohmann::json& value);
// Errors: "refusing to remove the whole document (empty path)", "key %q not
// found", "path segment %q not found", "invalid array index %q (len %d)",
// "cannot descend into %T at %q".
Result<nlohmann::json> remove_by_pointer(const nlohmann::json& doc, std::string_view pointer);

// ---------------------------------------------------------------------------
// Atomic writes and the change history.

// Name of the history file in the logs directory.
inline constexpr const char* kHistoryFileName = "settings_history.json";

// Records the write in the history (unless the file already holds exactly
// these bytes), then replaces the file in one rename through a temporary
// ".tmp-cfg-<random>" beside it (stale ones, older than a minute, are
// cleared). New files get 0644; an existing file keeps its mode exactly. A
// symbolic link is followed and the file it names replaced. The directory
// must exist. Writes are serialised within the process and, by the lock of
// the file's directory (base/fs lock_dir), with other processes.
Status atomic_write_file(const std::string& path, std::string_view data);
// The same with `new_file_mode` for a file that does not exist yet.
Status atomic_write_file(const std::string& path, std::string_view data, mode_t new_file_mode);
// Removes a file, recording its content in the history first so that an undo
// brings it back. An absent file is not an error and records nothing.
Status remove_file_recorded(const std::string& path);

// Installs the process-wide history kept in `path`; an empty path turns the
// history off. The file is read when a write is first recorded or the
// history is first listed or undone, not here.
void enable_history(const std::string& path);

// One batch of recorded writes, newest first in history().
struct HistoryChange {
  std::string id;     // the batch id
  std::string label;  // label of its first file
  TimePoint time{};   // latest time among its entries
  std::vector<std::string> paths;
};
// One file touched by an undo; action "restored" or "deleted".
struct RollbackEntry {
  std::string path;
  std::string label;
  std::string action;
};
struct RollbackResult {
  std::vector<RollbackEntry> entries;
  int undone = 0;     // batches undone
  int remaining = 0;  // batches left
};

// The recorded batches, newest first; empty when the history is off.
std::vector<HistoryChange> history();
// Undoes exactly the batches `ids` (newest first, as history() lists them),
// which must still be the newest ones; otherwise nothing is undone and the
// error reads "the settings history changed since the rollback was prepared;
// nothing was undone". Other errors as rollback_history.
//
// `verify`, when given, is asked once the files are restored: an error from
// it puts every touched file back as it was before the undo (byte for byte,
// a file the undo brought back removed again), keeps the batches in the
// history and is returned.
Result<RollbackResult> rollback_batches(const std::vector<std::string>& ids, RollbackResult* partial = nullptr,
                                        const std::function<Status()>& verify = {});
// Undoes the newest n batches (all of them when n < 1 or n is too large).
// Errors: "settings history is not enabled", "no settings changes to undo",
// "restore <path>: ...", "remove <path>: ..."; on a failure `partial` (when
// given) receives the files handled so far and the history is unchanged.
Result<RollbackResult> rollback_history(int n, RollbackResult* partial = nullptr);
// Human label of a configuration file ("models", "agent: coder", ...).
std::string label_for_path(std::string_view path);

// The JSON forms the settings tools show: {"id","label","time","paths"} and
// {"path","label","action"}.
nlohmann::ordered_json to_json(const HistoryChange& c);
nlohmann::ordered_json to_json(const RollbackEntry& e);

// ---------------------------------------------------------------------------
// Writes checked by the start-up loader.

// The check the next start makes of the configuration (its loader): the
// error the start would stop with, or ok.
using StartCheck = std::function<Status()>;

// The loader's verdict on the configuration before a write, to judge the
// configuration after it. A write stands when the configuration loads after
// it, or when it was refused before and is refused after with the very same
// message: a write may repair a broken configuration or leave it as broken as
// it was, never add a fault of its own.
class StartGuard {
 public:
  // No check: every write stands.
  StartGuard() = default;
  // Runs the check on the configuration as it is now.
  explicit StartGuard(StartCheck check);

  // Runs the check again: the loader's error when the write made since must
  // not stand, nothing when it may.
  std::optional<Error> refusal() const;

 private:
  StartCheck check_;
  std::optional<std::string> refused_before_;  // the loader's message then
};

// A configuration file as it was at one moment.
struct FileSnapshot {
  std::string path;
  std::optional<std::string> bytes;  // nothing: absent
  bool dir_existed = false;          // whether its directory existed
  mode_t mode = 0644;                // the mode it gets back when it must be made again
};

// Where the change history stands at one moment, so that the entries a
// write taken back recorded since can be dropped.
struct HistoryMark {
  bool on = false;                    // whether the history was kept
  std::optional<std::string> newest;  // the newest entry's id then
};
HistoryMark mark_history();
// Drops the entries for any of `paths` recorded after `mark` (nothing when
// the history was off then): the history is left as if those writes had
// never been made.
void drop_history_since(const HistoryMark& mark, const std::vector<std::string>& paths);
// Puts a file back as `snap` holds it (removes it when it was absent, its
// directory too when that was absent and is empty now), under the locks the
// store's writes take, without recording it in the history.
Status put_back_unrecorded(const FileSnapshot& snap);

// Configuration files as they were before a write, with the loader's verdict
// then: a write the loader refuses is undone.
class CheckedWrite {
 public:
  // Remembers each file of `paths` (its bytes, or that it does not exist, and
  // whether its directory exists), where the change history stands, and the
  // check's verdict (an empty check: every write stands). Error: a file that
  // exists but cannot be read.
  static Result<CheckedWrite> begin(StartCheck check, std::vector<std::string> paths);

  // After the write: nothing when it stands. Otherwise every remembered file
  // is put back byte for byte (one that did not exist is removed, and so is a
  // directory the write made, when empty), the entries the write recorded in
  // the change history for them are dropped, and the loader's error is
  // returned. Neither the undo nor the drop is recorded.
  std::optional<Error> finish();

  // Puts every remembered file back and drops the write's history entries,
  // as a refused write is undone, whatever the loader says.
  void undo();

  // The text a refused write answers with: "the configuration would not load
  // at the next start: <the loader's message>".
  static std::string refusal_text(const Error& refusal);

 private:
  CheckedWrite() = default;
  StartGuard guard_;
  std::vector<FileSnapshot> saved_;
  HistoryMark history_;
};

// ---------------------------------------------------------------------------
// Serialised edits.

// Holds configuration files for one read-change-write: a lock of each path
// within the process, then the lock of each path's directory (shared with
// other processes). Edits of the same file from parallel tool calls run one
// after the other, so each sees the other's change.
class EditLock {
 public:
  EditLock() = default;
  EditLock(EditLock&&) noexcept = default;
  EditLock& operator=(EditLock&&) noexcept = default;
  ~EditLock();

 private:
  friend Result<EditLock> lock_for_edit(std::vector<std::string> paths);
  std::vector<std::unique_lock<std::mutex>> held_;
  std::vector<fs::DirLock> dirs_;
};
// Locks the paths (in a fixed order, so that two holders of several paths
// cannot wait for each other); missing directories are created (0755).
// Errors: those of creating or locking a directory.
Result<EditLock> lock_for_edit(std::vector<std::string> paths);

// ---------------------------------------------------------------------------
// Credentials.

// A key whose value is a credential: api_key, apikey, password, secret,
// token, access_token, authorization, or any key whose lower-cased name ends
// in "token", "secret", "password" or "key".
bool is_secret_key(std::string_view key);
// A key whose object holds credentials in every string: "env", "headers".
bool is_secret_container(std::string_view key);
// True when the value holds a non-blank string that is_secret_key or
// is_secret_container marks, at any depth.
bool holds_credential(const nlohmann::json& value);

// A value as a question about a change shows it: one line of JSON with every
// value as written (each text, key or value, through str::one_line), but for
// credentials: a non-blank text under a key credential_shown_key marks, and
// every text of a "headers" object, stands as "(masked KEY)" with its own
// key. Environments and addresses are shown.
std::string question_value(const nlohmann::json& value);
// api_key, apikey, password, secret, token, access_token, authorization (any
// case; whole key names only).
bool credential_shown_key(std::string_view key);

// ---------------------------------------------------------------------------
// Agent entries, base instructions, embedder identity, preferences.

// The merged agents.json (an empty object when no layer has content).
// Error: "agents.json is not valid JSON: ...".
Result<nlohmann::json> read_agents_config(SectionInfo* info = nullptr, const paths::Env& env = {});

struct AgentEntryInfo {
  std::string path;   // the highest existing agent.json
  std::string layer;  // the layer of its registry directory
};
// The agent's agent.json files merged over all registry layers (instruction
// not read). Errors: "invalid agent name %q", "<file> is not valid JSON: ...",
// and a not-found error when no agent.json exists.
Result<nlohmann::json> read_agent_entry(std::string_view agent_name, AgentEntryInfo* info = nullptr,
                                        const paths::Env& env = {});
// Stores the wanted entry (the whole merged settings, instruction text under
// "instruction") as the overlay of its target layer: agent.json only where it
// differs from the lower layers, instruction.md only where it differs from
// the lower instruction (or default.md). Files no longer needed in that layer
// are removed (recorded in the history); an emptied agent directory goes.
// Returns the layer's agent.json path (also when removed) and the layer.
Result<WriteTarget> write_agent_entry(std::string_view agent_name, const nlohmann::json& wanted,
                                      const paths::Env& env = {});
// The instruction the agent has without the target layer: the body of the
// highest lower instruction.md, else of a lower default.md, trailing line
// feeds removed; "" when none.
std::string agent_instruction_base_below(std::string_view agent_name, std::string_view layer,
                                         const paths::Env& env = {});
// The text after an opening front matter block ("---" ... "\n---").
std::string strip_frontmatter_body(std::string_view text);
// The non-empty strings of the entry's "skills" list.
std::vector<std::string> agent_skills(const nlohmann::json& entry);

// A text that changes whenever the embedding model of a merged models.json
// changes; "" when no embedding model is configured.
std::string embedder_fingerprint(const nlohmann::json& models_doc);
// The object member under key, exactly or by Unicode case folding.
const nlohmann::json* ci_lookup(const nlohmann::json& value, std::string_view key);
// The value's text: "" for null, strings as they are, integral numbers as
// integers, anything else in its default printed form.
std::string as_string(const nlohmann::json& value);

// <home>/preferences.json
std::string preferences_path(const paths::Env& env = {});
// The preferences object; empty when the file is missing or not an object.
nlohmann::json read_preferences(const paths::Env& env = {});
// Sets key to value; nothing (or null) deletes the key.
Status set_preference(std::string_view key, const std::optional<nlohmann::json>& value, const paths::Env& env = {});

}  // namespace ruvak::configedit
