/*
 * Converts between language-server JSON and plain records, and maps line and UTF-16 column
 * positions onto byte offsets in the text. The decoders return false on a wrong type and mostly
 * leave defaults in place for absent or null fields; the parsers above them use that false to try
 * another answer shape, drop a record or give an empty result. Word search, range building and
 * edit placement count columns the same way, so a column produced here can be turned back into the
 * byte offset it came from. Nothing is remembered between calls.
 */
#include "internal/lsp/protocol.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace ruvak::lsp {

using nj = nlohmann::json;

std::string severity_name(int64_t severity) {
  switch (severity) {
    case 1: return "error";
    case 2: return "warning";
    case 3: return "info";
    case 4: return "hint";
    default: return "diagnostic";
  }
}

std::string symbol_kind_name(int64_t kind) {
  static const char* const kNames[] = {
      "file",        "module",      "namespace", "package",   "class",          "method",   "property",
      "field",       "constructor", "enum",      "interface", "function",       "variable", "constant",
      "string",      "number",      "boolean",   "array",     "object",         "key",      "null",
      "enum-member", "struct",      "event",     "operator",  "type-parameter",
  };
  // Kinds count from 1 while the table counts from 0: kind 1 reads slot 0 and kind 26 reads slot
  // 25. The check must come before the subtraction, since 0 would otherwise index slot -1.
  if (kind < 1 || kind > static_cast<int64_t>(std::size(kNames))) return "unknown";
  return kNames[kind - 1];
}

namespace {

// A discarded value is what the JSON library yields when a parse without exceptions fails, so
// unreadable input is handled like a null answer.
bool is_null_raw(const nj& raw) { return raw.is_null() || raw.is_discarded(); }

// An absent or null key counts as success and leaves `out` as it was, so callers pass in records
// that already hold their defaults. False means only that the key holds something other than an
// integer; 3.0 is refused too, as it is stored as a float.
bool get_int(const nj& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool get_string(const nj& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Null is accepted and keeps the position given, normally 0:0. Either coordinate may be missing by
// itself.
bool decode_position(const nj& j, Position& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return get_int(j, "line", out.line) && get_int(j, "character", out.character);
}

bool decode_range_field(const nj& j, const char* key, Range& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  return decode_range(*it, out);
}

bool decode_location(const nj& j, Location& out) {
  if (!j.is_object()) return false;
  return get_string(j, "uri", out.uri) && decode_range_field(j, "range", out.range);
}

// Fills `out` as it goes, so after a false return it can be half filled and has to be thrown away.
// One malformed child fails its parent, and through the recursion the whole tree above it.
bool decode_document_symbol(const nj& j, DocumentSymbol& out) {
  if (!j.is_object()) return false;
  if (!get_string(j, "name", out.name) || !get_string(j, "detail", out.detail) || !get_int(j, "kind", out.kind) ||
      !decode_range_field(j, "range", out.range) || !decode_range_field(j, "selectionRange", out.selection_range)) {
    return false;
  }
  if (auto c = j.find("children"); c != j.end() && !c->is_null()) {
    if (!c->is_array()) return false;
    for (const auto& child : *c) {
      DocumentSymbol s;
      if (!decode_document_symbol(child, s)) return false;
      out.children.push_back(std::move(s));
    }
  }
  return true;
}

bool decode_symbol_information(const nj& j, SymbolInformation& out) {
  if (!j.is_object()) return false;
  if (!get_string(j, "name", out.name) || !get_int(j, "kind", out.kind) ||
      !get_string(j, "containerName", out.container_name)) {
    return false;
  }
  // A record without a location is still accepted; it keeps an empty URI and the range 0:0 to 0:0.
  if (auto l = j.find("location"); l != j.end() && !l->is_null()) return decode_location(*l, out.location);
  return true;
}

bool decode_text_edit(const nj& j, TextEdit& out) {
  if (!j.is_object()) return false;
  return decode_range_field(j, "range", out.range) && get_string(j, "newText", out.new_text);
}

// One bad entry fails the list, and `out` then still holds the entries before it. Callers use the
// list only after a true return.
bool decode_edits(const nj& j, std::vector<TextEdit>& out) {
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    TextEdit t;
    if (!decode_text_edit(e, t)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// Searches depth first through objects and arrays, because the key may sit only in a nested record
// and not at the top level.
bool has_key_anywhere(const nj& j, const char* key) {
  if (j.is_object()) {
    if (j.contains(key)) return true;
    for (const auto& [k, v] : j.items()) {
      if (has_key_anywhere(v, key)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (has_key_anywhere(v, key)) return true;
    }
  }
  return false;
}

// All or nothing from the caller's view: the first element that `decode` refuses ends the loop
// with false, with the earlier elements left in `out`. Null counts as an empty list.
template <typename T, typename F>
bool decode_list(const nj& j, std::vector<T>& out, F decode) {
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    T v;
    if (!decode(e, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

}  // namespace

nj to_json(const Position& p) { return nj{{"line", p.line}, {"character", p.character}}; }
nj to_json(const Range& r) { return nj{{"start", to_json(r.start)}, {"end", to_json(r.end)}}; }

nj to_json(const Diagnostic& d) {
  nj j = {{"range", to_json(d.range)}};
  if (d.severity != 0) j["severity"] = d.severity;
  // The code is stored as JSON text, so parsing it restores its type: 12 goes back as a number and
  // "E1", stored with its quotes, as a string. The last argument turns off exceptions for text
  // that does not parse.
  if (!d.code.empty()) j["code"] = nj::parse(d.code, nullptr, false);
  if (!d.source.empty()) j["source"] = d.source;
  j["message"] = d.message;
  return j;
}

nj to_json(const CodeAction& a) {
  nj j = {{"title", a.title}};
  if (!a.kind.empty()) j["kind"] = a.kind;
  auto put = [&](const char* key, const std::string& raw) {
    // An empty slot means the key was absent, so it is left out instead of being sent as null.
    // This mirrors decode_code_action, which leaves the slot empty for both absent and null keys.
    if (!raw.empty()) j[key] = nj::parse(raw, nullptr, false);
  };
  put("diagnostics", a.diagnostics);
  put("edit", a.edit);
  put("command", a.command);
  put("data", a.data);
  return j;
}

// Start and end are independent: a missing one keeps its default and does not fail the range. Only
// a wrong type does.
bool decode_range(const nj& j, Range& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto s = j.find("start");
  auto e = j.find("end");
  return (s == j.end() || decode_position(*s, out.start)) && (e == j.end() || decode_position(*e, out.end));
}

bool decode_diagnostic(const nj& j, Diagnostic& out) {
  if (!j.is_object()) return false;
  if (!decode_range_field(j, "range", out.range) || !get_int(j, "severity", out.severity) ||
      !get_string(j, "source", out.source) || !get_string(j, "message", out.message)) {
    return false;
  }
  // dump() keeps the quotes of a string code, which is what lets to_json tell the string "12" from
  // the number 12 later.
  if (auto c = j.find("code"); c != j.end() && !c->is_null()) out.code = c->dump();
  return true;
}

bool decode_code_action(const nj& j, CodeAction& out) {
  if (!j.is_object()) return false;
  if (!get_string(j, "title", out.title) || !get_string(j, "kind", out.kind)) return false;
  // Keeps these values as JSON text without looking inside, so that to_json can hand them back to
  // the server unchanged in meaning.
  auto take = [&](const char* key, std::string& slot) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) slot = it->dump();
  };
  take("diagnostics", out.diagnostics);
  take("edit", out.edit);
  take("command", out.command);
  take("data", out.data);
  // The edit is the one raw slot whose shape is checked. An action whose edit is, say, a string is
  // refused, and parse_code_actions drops it.
  if (auto e = j.find("edit"); e != j.end() && !e->is_null() && !e->is_object()) return false;
  return true;
}

// Accepts a single location, a list of locations or a list of links. Whether a list is read as
// links is decided by its first element alone; a single object needs a non-empty URI to count.
std::vector<Location> parse_locations(const nj& raw) {
  if (is_null_raw(raw)) return {};
  if (raw.is_array()) {
    // LocationLink records when the first names a target.
    if (!raw.empty() && raw[0].is_object() && raw[0].contains("targetUri")) {
      std::vector<Location> links;
      bool ok = true;
      for (const auto& e : raw) {
        Location l;
        // For a link, the selection range becomes the location's range, so the result points at
        // the target's name and not at its whole extent.
        if (!e.is_object() || !get_string(e, "targetUri", l.uri) ||
            !decode_range_field(e, "targetSelectionRange", l.range)) {
          ok = false;
          break;
        }
        links.push_back(std::move(l));
      }
      // A bad link anywhere, or an empty first URI, discards the link reading, and the list is
      // tried again as plain locations.
      if (ok && !links.empty() && !links[0].uri.empty()) return links;
    }
    std::vector<Location> out;
    if (!decode_list(raw, out, decode_location)) return {};
    return out;
  }
  Location one;
  if (decode_location(raw, one) && !one.uri.empty()) return {one};
  return {};
}

// Tries the shapes in turn: the nested form if a selection range appears anywhere, then the flat
// form, then as many leading records as can be decoded. Each attempt fills its own vector, so a
// failed one leaves nothing behind in the result.
std::vector<DocumentSymbol> parse_document_symbols(const nj& raw) {
  if (is_null_raw(raw) || (raw.is_array() && raw.empty())) return {};
  bool hierarchical = false;
  if (raw.is_array()) {
    // Any record carrying a selection range anywhere marks the hierarchical form.
    hierarchical = has_key_anywhere(raw, "selectionRange");
  }
  if (hierarchical) {
    std::vector<DocumentSymbol> out;
    if (decode_list(raw, out, decode_document_symbol)) return out;
  }
  std::vector<SymbolInformation> flat;
  if (decode_list(raw, flat, decode_symbol_information) && !flat.empty()) {
    std::vector<DocumentSymbol> out;
    for (auto& s : flat) {
      DocumentSymbol d;
      d.name = s.name;
      d.kind = s.kind;
      d.range = s.location.range;
      // A flat record has one range only, so it serves as both the extent and the selection.
      d.selection_range = s.location.range;
      out.push_back(std::move(d));
    }
    return out;
  }
  // Reached when no full reading worked. With a good record followed by one whose kind is a
  // string, the good one is returned and the loop stops at the other.
  std::vector<DocumentSymbol> out;
  if (raw.is_array()) {
    for (const auto& e : raw) {
      DocumentSymbol d;
      if (!decode_document_symbol(e, d)) break;
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<CodeAction> parse_code_actions(const nj& raw) {
  if (is_null_raw(raw) || !raw.is_array()) return {};
  std::vector<CodeAction> out;
  for (const auto& e : raw) {
    CodeAction a;
    // Unlike the list decoders, this skips a bad or untitled action and keeps the rest.
    if (decode_code_action(e, a) && !a.title.empty()) out.push_back(std::move(a));
  }
  return out;
}

// Calls itself for list elements, so strings and objects can be mixed. Any other type, such as a
// number, gives "" and is then left out of the join, which avoids blank lines.
std::string markup_text(const nj& contents) {
  if (is_null_raw(contents)) return "";
  if (contents.is_string()) return contents.get<std::string>();
  if (contents.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : contents) {
      std::string t = markup_text(e);
      if (!t.empty()) parts.push_back(std::move(t));
    }
    return str::join(parts, "\n");
  }
  if (contents.is_object()) {
    if (auto v = contents.find("value"); v != contents.end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

// An object with neither key gives an empty map, not none. A document named in both sections gets
// the edits of both in one list.
std::optional<EditMap> flatten_workspace_edit(const nj& edit) {
  if (is_null_raw(edit) || !edit.is_object()) return std::nullopt;
  EditMap out;
  if (auto c = edit.find("changes"); c != edit.end() && c->is_object()) {
    for (const auto& [uri, edits] : c->items()) {
      std::vector<TextEdit> list;
      // A list that fails to decode loses the edits of that one URI only. An empty list still
      // creates an entry here, whereas the loop below skips empty lists.
      if (decode_edits(edits, list)) {
        auto& dst = out[uri];
        dst.insert(dst.end(), list.begin(), list.end());
      }
    }
  }
  if (auto dc = edit.find("documentChanges"); dc != edit.end() && dc->is_array()) {
    for (const auto& change : *dc) {
      if (!change.is_object()) continue;
      auto td = change.find("textDocument");
      // File operations such as creating a file have no "textDocument" object, so this is where
      // they drop out.
      if (td == change.end() || !td->is_object()) continue;
      std::string uri;
      if (!get_string(*td, "uri", uri) || uri.empty()) continue;
      std::vector<TextEdit> list;
      auto edits = change.find("edits");
      if (edits == change.end() || !decode_edits(*edits, list) || list.empty()) continue;
      auto& dst = out[uri];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  return out;
}

std::string symbol_base_name(std::string_view name) {
  auto dot = name.rfind('.');
  // The second test keeps "Method." whole, as the part after its dot would be empty.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(dot + 1));
}

int64_t utf16_len(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = str::decode_rune(s, i, w);
    // Characters above U+FFFF take a surrogate pair in UTF-16, hence two units: "a😀" has length 3.
    n += r > 0xFFFF ? 2 : 1;
    i += w;
  }
  return n;
}

// Steps over pos.line newlines, then walks characters until enough units are counted. A column
// that falls inside a surrogate pair lands after the character: in "a😀b", column 2 gives byte 5,
// the same as column 3.
std::optional<size_t> byte_offset(std::string_view content, const Position& pos) {
  if (pos.line < 0 || pos.character < 0) return std::nullopt;
  size_t i = 0;
  for (int64_t l = 0; l < pos.line; ++l) {
    auto nl = content.find('\n', i);
    if (nl == std::string_view::npos) return std::nullopt;
    i = nl + 1;
  }
  int64_t units = 0;
  while (i < content.size() && units < pos.character && content[i] != '\n') {
    size_t w = 1;
    char32_t r = str::decode_rune(content, i, w);
    units += r > 0xFFFF ? 2 : 1;
    i += w;
  }
  return i;
}

namespace {

// Bytes of non-ASCII characters are not identifier bytes, so such a character next to a word
// counts as a word boundary.
bool is_ident_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<int64_t> word_column_utf16(std::string_view line, std::string_view word) {
  if (word.empty()) return std::nullopt;
  size_t from = 0;
  while (from <= line.size()) {
    auto at = line.find(word, from);
    if (at == std::string_view::npos) return std::nullopt;
    bool left_ok = at == 0 || !is_ident_byte(static_cast<unsigned char>(line[at - 1]));
    size_t after = at + word.size();
    bool right_ok = after >= line.size() || !is_ident_byte(static_cast<unsigned char>(line[after]));
    if (left_ok && right_ok) return utf16_len(line.substr(0, at));
    // Moves on by one byte, not by the word's length, so that overlapping occurrences are tried as
    // well.
    from = at + 1;
  }
  return std::nullopt;
}

// Searches line by line with the newline cut off, so a word that itself contains a newline is
// never found.
std::optional<Position> locate_word(std::string_view content, std::string_view word) {
  if (word.empty()) return std::nullopt;
  int64_t line = 0;
  size_t start = 0;
  for (;;) {
    auto nl = content.find('\n', start);
    std::string_view l = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto col = word_column_utf16(l, word)) return Position{line, *col};
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
    ++line;
  }
}

Range whole_file_range(std::string_view content) {
  int64_t lines = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n'));
  auto last = content.rfind('\n');
  // The end column is the length of the text after the last newline. "a\nbé" ends at 1:2, and
  // "a\n" ends at 1:0.
  std::string_view tail = last == std::string_view::npos ? content : content.substr(last + 1);
  return Range{{0, 0}, {lines, utf16_len(tail)}};
}

// All offsets are computed against the original content before anything changes. Applying the
// edits by falling start keeps them valid, since a replacement shifts only the bytes at or after
// its own start.
AppliedEdits apply_text_edits(std::string_view content, const std::vector<TextEdit>& edits) {
  struct Span {
    size_t start, end;
    // Points into the caller's edits, which outlive the spans.
    const std::string* text;
  };
  AppliedEdits out;
  std::vector<Span> spans;
  for (const auto& e : edits) {
    auto s = byte_offset(content, e.range.start);
    auto en = byte_offset(content, e.range.end);
    if (!s || !en || *en < *s) {
      ++out.skipped;
      continue;
    }
    spans.push_back({*s, *en, &e.new_text});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start > b.start; });
  out.content = std::string(content);
  size_t guard = content.size() + 1;
  for (const auto& sp : spans) {
    // `guard` is the start of the edit applied last; from there on the text has changed, so an
    // edit reaching past it is skipped. One that ends exactly at the guard still applies: after
    // [2,4) is replaced, [0,2) ends at 2 and fits.
    if (sp.end > out.content.size() || sp.end > guard) {
      ++out.skipped;
      continue;
    }
    out.content.replace(sp.start, sp.end - sp.start, *sp.text);
    guard = sp.start;
  }
  return out;
}

}  // namespace ruvak::lsp
