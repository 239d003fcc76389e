// The "fs" tool group: argument and result records of Bash, Read, Write,
// Edit, MultiEdit and revert, and the output cap shared by the tools.
// Every tool answers failures as text in its result record, never as a
// tool error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::runtime {
class Tool;
class ToolContext;
}  // namespace ruvak::runtime

namespace ruvak::tools {

// Tool texts longer than this many bytes are cut.
inline constexpr size_t kMaxToolOutput = 50000;

// `text` when at most 50,000 bytes; else its first 50,000 bytes followed by
// "\n... (truncated at 50000 bytes)". The cut counts bytes.
std::string truncate(std::string_view text);

struct BashIn {
  std::string command;
  int timeout = 0;  // seconds; optional
};
struct BashOut {
  std::string output;
};

struct ReadIn {
  std::string file_path;
  int start_line = 0;  // optional, 1-based
  int end_line = 0;    // optional, inclusive
};
struct ReadOut {
  std::string content;
};

struct WriteIn {
  std::string file_path;
  std::string content;
};
struct WriteOut {
  std::string result;
};

struct EditIn {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;  // optional
};
struct EditOut {
  std::string result;
};

struct EditOp {
  std::string old_string;
  std::string new_string;
  bool replace_all = false;  // optional
};
struct MultiEditFile {
  std::string file_path;
  std::vector<EditOp> edits;
};
struct MultiEditIn {
  std::vector<MultiEditFile> files;
};
struct MultiEditOut {
  std::string result;
};

struct RevertIn {
  std::string file_path;
};
struct RevertOut {
  std::string result;
};

// The tools of the "fs" group as the model sees them, in this order: Bash,
// Read, Write, Edit, MultiEdit, Grep, Glob, revert, mime (Grep and Glob in
// search.hpp, mime in mime.hpp). Each handler finds the call's
// session working directory, resolves its file paths against it and runs
// its operation on a background context, so cancelling the turn does not
// stop a command that has started; only its own time limit does. The tools
// are made once per process and shared by every caller.
std::vector<std::shared_ptr<runtime::Tool>> make_tools();

// The working directory of a tool call: empty without a tool context, else
// cwd_for(the call's context, its session id).
std::string cwd_for_context(const runtime::ToolContext* tc);

// Tool names and the descriptions the model reads.
inline constexpr std::string_view kBashName = "Bash";
inline constexpr std::string_view kReadName = "Read";
inline constexpr std::string_view kWriteName = "Write";
inline constexpr std::string_view kEditName = "Edit";
inline constexpr std::string_view kMultiEditName = "MultiEdit";
inline constexpr std::string_view kRevertName = "revert";

}  // namespace ruvak::tools
