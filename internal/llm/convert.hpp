// Request conversion shared by the HTTP providers: parameter schemas as JSON
// schema objects, system text, JSON text of values, tool-call arguments,
// tool-result text, and a line splitter for event streams. Pure functions;
// none of them fails.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/genai/genai.hpp"

namespace ruvak::llm {

// A schema record as a JSON-schema object; every object schema forbids
// undeclared properties ("additionalProperties": false). nullptr gives
// {"type":"object","properties":{}}.
nlohmann::json schema_to_json(const genai::Schema* s);

// The compact text of schema_to_json(s) (as base/json writes it), written
// straight from the record.
void write_schema_json(std::string& out, const genai::Schema* s);

// The compact text of tool_params_json(d).
std::string tool_params_text(const genai::FunctionDeclaration& d);

// The parameter schema of a declaration: the schema record, else the ready
// JSON schema (object schemas completed with "properties" and
// "additionalProperties" where absent), else an empty object schema.
nlohmann::json tool_params_json(const genai::FunctionDeclaration& d);

// Every function declaration of the request's tools, in order.
std::vector<const genai::FunctionDeclaration*> tool_decls(const genai::LLMRequest& req);

// The texts of the system instruction's parts joined without separator.
std::string system_text_from_req(const genai::LLMRequest& req);

// Compact JSON with <, > and & escaped; null gives "null".
std::string json_string(const nlohmann::json& v);

// Argument text from a model: blank gives {}, a JSON object that object,
// anything else {"_raw": text}.
nlohmann::json args_from_json(std::string_view text);

// The text of a tool result: "result", "output" or "content" (first present;
// strings as they are, other values as JSON), else the JSON of the whole map;
// "" without a result map. JSON is written with the keys in the order of
// `declared`, the tool's declared result record, when there is one.
std::string render_function_response(const genai::FunctionResponse* r, const genai::Schema* declared = nullptr);

// The value with each object's keys in the order its schema declares them
// (a tool's result record), keys the schema does not name after them in
// byte order; list items follow the item schema. Without a schema: byte
// order throughout.
nlohmann::ordered_json in_declared_order(const nlohmann::json& v, const genai::Schema* schema);

// The declared result schema of the request's tool of that name; null when
// the tool is not offered or declares none.
const genai::Schema* declared_response(const genai::LLMRequest& req, std::string_view tool);

std::string first_non_empty(std::initializer_list<std::string_view> values);

// Equality by value of schema records (item schemas compared by what they
// hold, not by pointer) and of function declarations.
bool same_schema(const genai::Schema& a, const genai::Schema& b);
bool same_declaration(const genai::FunctionDeclaration& a, const genai::FunctionDeclaration& b);

// The wire text of a request's tool list, kept between the calls of one
// provider object (one agent's model): the tool declarations, with their
// schemas, rarely change from one call to the next. The text is built again
// whenever the request's declarations differ by value from those it was
// built from, so a tool that a callback, a plugin or a toolset adds, removes
// or changes is in the next request. The first call keeps no copy of the
// declarations (many providers serve one request), so the second builds the
// text again; from then on a call whose declarations are unchanged takes the
// kept text. Safe for concurrent calls.
class ToolListText {
 public:
  // The text for `decls`: the kept one when they equal the declarations it
  // was last built from (from the third call on), else `build()`.
  std::string get(const std::vector<const genai::FunctionDeclaration*>& decls,
                  const std::function<std::string()>& build);

 private:
  std::mutex mu_;
  bool built_ = false;  // a text was built before
  bool kept_ = false;   // from_ holds the declarations text_ was built from
  std::vector<genai::FunctionDeclaration> from_;
  std::string text_;
};

// The compact JSON text of one object holding the fields of `head`, then
// `key` with the ready JSON text `raw` (no field when `raw` is empty), then
// the fields of `tail`: the bytes that writing all of them as one object
// gives.
std::string object_text_with(const nlohmann::ordered_json& head, std::string_view key, std::string_view raw,
                             const nlohmann::ordered_json& tail);

// Splits a byte stream into lines as event streams end them: "\r\n", "\n"
// or a bare "\r" (the line end removed; a "\r\n" split between two pieces
// still counts once). With max_line > 0, a longer line stops the splitter and
// sets too_long().
class LineSplitter {
 public:
  using OnLine = std::function<bool(std::string_view line)>;  // false stops
  explicit LineSplitter(size_t max_line = 0) : max_(max_line) {}
  // Hands over every complete line; false once a callback stopped or a line
  // was too long.
  bool feed(std::string_view bytes, const OnLine& on_line);
  // Hands over the last line when the stream ended without a line end.
  bool finish(const OnLine& on_line);
  bool too_long() const { return too_long_; }

 private:
  bool emit(std::string_view piece, const OnLine& on_line);

  std::string buf_;
  size_t max_;
  bool after_cr_ = false;  // the last line ended with "\r": a "\n" next is part of it
  bool stopped_ = false;
  bool too_long_ = false;
};

}  // namespace ruvak::llm
