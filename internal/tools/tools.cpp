/*
 * Assembles the set of tools offered to agents and connects their JSON arguments to the functions
 * that do the work. For the tools defined here, a handler decodes the arguments into a record,
 * finds the session's directory, runs the operation there and returns its text under a single key.
 * Decoding comes first, so a call with unusable arguments ends before any command or file
 * operation starts. The set is built on first use and shared from then on, which is why handlers
 * look up the directory on each call and keep nothing between calls.
 */
#include "internal/tools/tools.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/json.hpp"
#include "internal/tools/bash.hpp"
#include "internal/tools/builder.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/file.hpp"
#include "internal/tools/mime.hpp"
#include "internal/tools/search.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::tools {

using nlohmann::json;

// The limit counts bytes, and text of exactly kMaxToolOutput bytes comes back unchanged. Longer
// text keeps its first kMaxToolOutput bytes and gains the notice: with a cap of 50000, 61499 bytes
// become 50000 plus a 31-byte notice.
std::string truncate(std::string_view text) {
  if (text.size() <= kMaxToolOutput) return std::string(text);
  return std::string(text.substr(0, kMaxToolOutput)) + fmt::format("\n... (truncated at {} bytes)", kMaxToolOutput);
}

// A null context gives an empty string, which run_grep and run_glob take to mean the process's own
// directory.
std::string cwd_for_context(const runtime::ToolContext* tc) {
  if (tc == nullptr) return "";
  return cwd_for(tc->context(), tc->session_id());
}

namespace {

// Argument names in these descriptions must agree with the field lists in build_core_tools and
// with the keys the decoders read; they are plain strings, so the compiler can't notice a
// difference. The 120-second default is also repeated in the "timeout" field's own description.
constexpr const char* kBashDescription =
    "Run a shell command via /bin/sh -c. Use for arbitrary shell operations. Times out after 120s by default. "
    "Arguments: `command` (string, required) — the full shell command line to run. Do NOT use any other field name "
    "(e.g. `cmd`, `script`, `file_path`); calls with extra or missing properties are rejected.";
// The 50,000 limit is written out in the text, so it does not follow a change to kMaxToolOutput.
constexpr const char* kReadDescription =
    "Read a file and return numbered lines. Use when you need to inspect file content or reference specific line "
    "numbers in a subsequent write. Arguments: `file_path` (string, required), `start_line` (int, optional, "
    "1-based), `end_line` (int, optional). Returns up to 50,000 characters.";
constexpr const char* kWriteDescription =
    "Write content to a file. Automatically snapshots the previous contents so you can revert. Creates parent "
    "directories if needed. Arguments: `file_path` (string, required), `content` (string, required).";
constexpr const char* kEditDescription =
    "Perform a surgical in-place string replacement in a file. Automatically snapshots the file so you can revert. "
    "Fails if `old_string` is not found, or if it appears more than once and `replace_all` is false — add more "
    "surrounding context to make `old_string` unique, or set `replace_all:true`. Arguments: `file_path` (string, "
    "required), `old_string` (string, required), `new_string` (string, required), `replace_all` (bool, optional, "
    "default false).";
// The decoder only gathers the edits; the matching rules and the all-or-nothing promise described
// here rest on run_multi_edit.
constexpr const char* kMultiEditDescription =
    "Apply many string replacements across one or more files in a single call — the efficient way to make a "
    "multi-file change (a refactor, a rename-by-hand, a coordinated edit) instead of many separate Edit calls. Each "
    "edit follows the same rules as Edit (old_string must be present, and unique unless replace_all is set); edits "
    "within a file apply in order. The batch is atomic: if any edit in any file would fail, nothing is written and "
    "the error names the offending file/edit. Snapshots each written file so you can revert. Arguments: `files` "
    "(array, required) — each item is `{ file_path (string), edits (array of { old_string, new_string, replace_all? "
    "}) }`.";
constexpr const char* kRevertDescription =
    "Restore a file to its state before the last write call. Use when a write produced incorrect results. "
    "Arguments: `file_path` (string, required).";

// Handlers get arguments the runtime has already checked against the
// record's schema; a field that still does not decode is an error result.
template <typename T>
Status field(const json& obj, std::string_view key, T& out) {
  // T is deduced from the record's member, so changing a member's type also changes which
  // conversion is asked for.
  return ruvak::json::read_field(obj, key, out);
}

// A file path with a NUL byte names one file to the rules and another to
// the system call, which stops at the NUL: refused before anything else.
Status path_field(const json& obj, std::string_view key, std::string& out) {
  RUVAK_TRY(field(obj, key, out));
  // The search covers the string's full length, so it sees a NUL in the middle: "a.txt", NUL,
  // ".md" is refused, where a system call would have opened "a.txt".
  if (out.find('\0') != std::string::npos)
    return Error(fmt::format("field \"{}\": path holds a NUL byte", key), ErrorKind::Invalid);
  return {};
}

Result<BashIn> decode_bash(const json& a) {
  BashIn in;
  RUVAK_TRY(field(a, "command", in.command));
  RUVAK_TRY(field(a, "timeout", in.timeout));
  return in;
}

// Line numbers get no range check here; run_read receives them as decoded and has to deal with
// zero, negative or reversed bounds.
Result<ReadIn> decode_read(const json& a) {
  ReadIn in;
  RUVAK_TRY(path_field(a, "file_path", in.file_path));
  RUVAK_TRY(field(a, "start_line", in.start_line));
  RUVAK_TRY(field(a, "end_line", in.end_line));
  return in;
}

Result<WriteIn> decode_write(const json& a) {
  WriteIn in;
  RUVAK_TRY(path_field(a, "file_path", in.file_path));
  // Read with plain field, not path_field: a NUL byte is refused only in paths, and file content
  // may hold one.
  RUVAK_TRY(field(a, "content", in.content));
  return in;
}

Result<EditIn> decode_edit(const json& a) {
  EditIn in;
  RUVAK_TRY(path_field(a, "file_path", in.file_path));
  RUVAK_TRY(field(a, "old_string", in.old_string));
  RUVAK_TRY(field(a, "new_string", in.new_string));
  RUVAK_TRY(field(a, "replace_all", in.replace_all));
  return in;
}

// Walks the nested lists by hand and keeps the order of files and edits, which matters because a
// later edit in a file works on the result of earlier ones. Any field that fails to decode ends
// the whole call, before run_multi_edit has seen a single file.
Result<MultiEditIn> decode_multi_edit(const json& a) {
  MultiEditIn in;
  const json* files = ruvak::json::find_field(a, "files");
  // A missing or null list decodes to an empty batch and not to an error; any other value that
  // isn't an array is refused on the next line.
  if (files == nullptr || files->is_null()) return in;
  if (!files->is_array()) return Error("field \"files\": want array");
  for (const auto& f : *files) {
    MultiEditFile mf;
    RUVAK_TRY(path_field(f, "file_path", mf.file_path));
    const json* edits = ruvak::json::find_field(f, "edits");
    if (edits != nullptr && edits->is_array()) {
      for (const auto& e : *edits) {
        // A new record for each edit, so a replace_all set by one edit can't carry over to the
        // next.
        EditOp op;
        RUVAK_TRY(field(e, "old_string", op.old_string));
        RUVAK_TRY(field(e, "new_string", op.new_string));
        RUVAK_TRY(field(e, "replace_all", op.replace_all));
        mf.edits.push_back(std::move(op));
      }
    }
    in.files.push_back(std::move(mf));
  }
  return in;
}

Result<RevertIn> decode_revert(const json& a) {
  RevertIn in;
  RUVAK_TRY(path_field(a, "file_path", in.file_path));
  return in;
}

// Runs `op` over the decoded record and puts its text under `key`.
template <typename In, typename Decode, typename Op>
runtime::ToolHandler handler(std::string key, Decode decode, Op op) {
  // The closure outlives this call, so it owns its key and holds copies of decode and op. The key
  // must equal the result name given to must_tool beside it, such as "output" for both. Since op
  // returns text, a failed operation still arrives as an ordinary result under that key; only a
  // decoding failure becomes an error.
  return [key = std::move(key), decode, op](runtime::ToolContext& tc, const json& args) -> Result<json> {
    RUVAK_ASSIGN(In in, decode(args));
    // Looked up on each call because one handler serves many sessions, each with its own
    // directory.
    std::string cwd = cwd_for_context(&tc);
    // The turn's context: a cancelled turn ends the commands it started.
    // File operations take no context and finish what they began.
    return json{{key, op(tc.context(), cwd, in)}};
  };
}

}  // namespace

namespace {

// The order of the push_back calls is the order callers see, with the search tools between
// multi-edit and revert. For each tool the field list, the decoder and the record describe the
// same arguments, so adding one means changing all three. Fields marked opt() may be left out of a
// call.
std::vector<std::shared_ptr<runtime::Tool>> build_core_tools() {
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;

  out.push_back(must_tool(
      kBashName, kBashDescription,
      [] {
        return runtime::Fields{
            arg::string("command",
                        "required,the exact shell command line to execute (this field is required and is the only "
                        "accepted argument besides the optional 'timeout')"),
            arg::integer("timeout", "timeout in seconds, default 120").opt()};
      },
      "output",
      handler<BashIn>("output", decode_bash, [](const Context& ctx, const std::string& cwd, const BashIn& in) {
        // The one handler here that passes on the context, so cancelling the turn reaches the
        // command. It hands over the directory itself, since a shell command has no single path to
        // resolve.
        return run_bash(ctx, in.command, in.timeout, cwd);
      })));

  out.push_back(must_tool(
      kReadName, kReadDescription,
      [] {
        return runtime::Fields{arg::string("file_path", ""), arg::integer("start_line", "").opt(),
                               arg::integer("end_line", "").opt()};
      },
      "content", handler<ReadIn>("content", decode_read, [](const Context&, const std::string& cwd, const ReadIn& in) {
        // The path is joined to the session's directory only after path_field has accepted it;
        // write, edit, multi-edit and revert follow the same order.
        return run_read(resolve_against(cwd, in.file_path), in.start_line, in.end_line);
      })));

  out.push_back(must_tool(
      kWriteName, kWriteDescription,
      [] {
        return runtime::Fields{arg::string("file_path", ""), arg::string("content", "")};
      },
      "result", handler<WriteIn>("result", decode_write, [](const Context&, const std::string& cwd, const WriteIn& in) {
        // run_write returns a record, of which only the text goes into the result.
        return run_write(resolve_against(cwd, in.file_path), in.content).text;
      })));

  out.push_back(must_tool(
      kEditName, kEditDescription,
      [] {
        return runtime::Fields{arg::string("file_path", ""), arg::string("old_string", ""),
                               arg::string("new_string", ""), arg::boolean("replace_all", "").opt()};
      },
      "result", handler<EditIn>("result", decode_edit, [](const Context&, const std::string& cwd, const EditIn& in) {
        return run_edit(resolve_against(cwd, in.file_path), in.old_string, in.new_string, in.replace_all);
      })));

  out.push_back(must_tool(
      kMultiEditName, kMultiEditDescription,
      [] {
        // The nesting mirrors decode_multi_edit: a list of files, each with its own list of edits.
        // A key renamed here must be renamed there too.
        return runtime::Fields{
            arg::record_list("files", "",
                             {arg::string("file_path", ""),
                              arg::record_list("edits", "",
                                               {arg::string("old_string", ""), arg::string("new_string", ""),
                                                arg::boolean("replace_all", "").opt()})})};
      },
      "result",
      handler<MultiEditIn>("result", decode_multi_edit, [](const Context&, const std::string& cwd, MultiEditIn in) {
        // The record is taken by value, unlike in the other handlers, because its paths are
        // rewritten in place. All of them are resolved before the batch starts, so run_multi_edit
        // works on the final names.
        for (auto& f : in.files) f.file_path = resolve_against(cwd, f.file_path);
        return run_multi_edit(in.files);
      })));

  // These arrive as finished tools with their own argument handling, as does the MIME tool below,
  // so neither goes through handler.
  for (auto& t : make_search_tools()) out.push_back(t);

  out.push_back(must_tool(
      kRevertName, kRevertDescription, [] { return runtime::Fields{arg::string("file_path", "")}; }, "result",
      handler<RevertIn>("result", decode_revert, [](const Context&, const std::string& cwd, const RevertIn& in) {
        return run_revert(resolve_against(cwd, in.file_path));
      })));
  out.push_back(make_mime_tool());
  return out;
}

}  // namespace

// The first call builds the set, and the language guarantees that this happens once even when
// several threads arrive together. The vector is deliberately never deleted, so it stays usable
// while other static objects are destroyed at exit.
std::vector<std::shared_ptr<runtime::Tool>> make_tools() {
  // The tools hold no state of their own (each call finds its session's
  // directory), so every agent of every squad shares one set.
  static const auto* shared = new std::vector<std::shared_ptr<runtime::Tool>>(build_core_tools());
  // Returns a copy of the list but not of the tools: a caller may add or drop entries without
  // affecting others, while the tool objects stay shared.
  return *shared;
}

}  // namespace ruvak::tools
