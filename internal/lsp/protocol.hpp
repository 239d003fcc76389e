// Language-server records, the parsers that accept every answer shape the
// servers use, positions in lines and UTF-16 columns, and text edits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ruvak::lsp {

struct Position {
  int64_t line = 0;       // zero-based
  int64_t character = 0;  // zero-based, in UTF-16 code units
  bool operator==(const Position&) const = default;
};

struct Range {
  Position start, end;
  bool operator==(const Range&) const = default;
};

struct Diagnostic {
  Range range;
  int64_t severity = 0;  // 1 error, 2 warning, 3 info, 4 hint; 0 absent
  std::string code;      // raw JSON (a number or a string); "" when absent
  std::string source;
  std::string message;
};

struct Location {
  std::string uri;
  Range range;
};

struct DocumentSymbol {
  std::string name;
  std::string detail;
  int64_t kind = 0;
  Range range;
  Range selection_range;
  std::vector<DocumentSymbol> children;
};

struct SymbolInformation {
  std::string name;
  int64_t kind = 0;
  Location location;
  std::string container_name;
};

struct TextEdit {
  Range range;
  std::string new_text;
};

// Edits by document URI, in the order the server gave them.
using EditMap = std::map<std::string, std::vector<TextEdit>>;

struct CodeAction {
  std::string title;
  std::string kind;
  // Raw JSON texts; "" when absent.
  std::string diagnostics;
  std::string edit;  // a WorkspaceEdit
  std::string command;
  std::string data;
};

// "error", "warning", "info", "hint", else "diagnostic".
std::string severity_name(int64_t severity);
// The symbol kind's name ("function", "enum-member", ...), else "unknown".
std::string symbol_kind_name(int64_t kind);

nlohmann::json to_json(const Position& p);
nlohmann::json to_json(const Range& r);
nlohmann::json to_json(const Diagnostic& d);
nlohmann::json to_json(const CodeAction& a);
bool decode_range(const nlohmann::json& j, Range& out);
bool decode_diagnostic(const nlohmann::json& j, Diagnostic& out);
bool decode_code_action(const nlohmann::json& j, CodeAction& out);

// Parsers of raw results. Null or an unknown shape gives nothing.
std::vector<Location> parse_locations(const nlohmann::json& raw);
std::vector<DocumentSymbol> parse_document_symbols(const nlohmann::json& raw);
std::vector<CodeAction> parse_code_actions(const nlohmann::json& raw);
// The text of hover contents: a string, a markup object's value, or the
// non-empty texts of a list joined by "\n".
std::string markup_text(const nlohmann::json& contents);
// A WorkspaceEdit's "changes", then its "documentChanges" text edits, by
// URI. None for no edit; file operations contribute nothing.
std::optional<EditMap> flatten_workspace_edit(const nlohmann::json& edit);

// The part after the last "." when not empty, else the whole name.
std::string symbol_base_name(std::string_view name);

// UTF-16 units of a text (2 per character above U+FFFF, 1 for every other
// character and for each invalid byte).
int64_t utf16_len(std::string_view s);
// The byte offset of a position, or none when the content has fewer lines.
// A column past the line's end gives the line's end.
std::optional<size_t> byte_offset(std::string_view content, const Position& pos);
// The UTF-16 column of the first whole-word occurrence of `word` in `line`.
std::optional<int64_t> word_column_utf16(std::string_view line, std::string_view word);
// The first line holding `word` as a whole word, and its column.
std::optional<Position> locate_word(std::string_view content, std::string_view word);
// From 0:0 to the end of the content.
Range whole_file_range(std::string_view content);

// The content with the edits applied from the end backwards. Edits that
// cannot be placed or that overlap one already applied are left out and
// counted in `skipped`.
struct AppliedEdits {
  std::string content;
  int skipped = 0;
};
AppliedEdits apply_text_edits(std::string_view content, const std::vector<TextEdit>& edits);

}  // namespace ruvak::lsp
