// Tools and toolsets, and function tools built from argument records.
//
// A tool has a name, a description, an optional function declaration (what
// the model sees), a long-running flag and a run operation taking the tool
// context and the argument map and returning a result map or an error. An
// error becomes the tool's error result for the model.
//
// Function tools are declared from a list of fields (the argument record):
//
//   auto tool = runtime::make_function_tool(
//       {.name = "route_to_squad",
//        .description = "Hand the conversation to ...",
//        .args = {runtime::arg::string("squad", "the squad to hand the conversation to"),
//                 runtime::arg::string("reason", "one short line on why").opt()},
//        .result = runtime::Fields{runtime::arg::string("result", "")}},
//       [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
//         return nlohmann::json{{"result", "routed to " + args["squad"].get<std::string>()}};
//       });
//
// Every field not marked optional is declared required, in field order; a
// call whose arguments lack a required field, or hold a value of the wrong
// type, is refused before the handler runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::runtime {

class ToolContext;
class CallbackContext;

class Tool : public std::enable_shared_from_this<Tool> {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // What the model sees; nothing for a tool that declares no function.
  virtual std::optional<genai::FunctionDeclaration> declaration() const = 0;
  virtual bool is_long_running() const { return false; }
  // Runs the tool. The result is a JSON object.
  virtual Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) = 0;
  // Refuses arguments that run() would refuse, without running anything;
  // for wrappers that wait before they run the tool. The default accepts all.
  virtual Status check_args(const nlohmann::json& args) const;
  // Adds the tool to a model request before each model call. The default
  // enters the tool in the request's tool table and appends its declaration
  // (pack_tool).
  virtual Status process_request(ToolContext& tc, genai::LLMRequest& req);
};

using ToolPtr = std::shared_ptr<Tool>;

// Stands in for a tool the model named but its request does not offer, so
// that the call still passes through the tool callbacks (events, hooks,
// budget) and a model that keeps calling it is seen and counted. Running it
// fails with "tool %q not found" (kind NotFound).
class MissingTool : public Tool {
 public:
  explicit MissingTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  std::optional<genai::FunctionDeclaration> declaration() const override { return std::nullopt; }
  Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) override;

 private:
  std::string name_;
};

// Enters `tool` in the request's tool table under its name and appends its
// declaration to the first entry of config.tools that has function
// declarations (a new entry when none has). Fails with "duplicate tool: %q"
// when the table already holds that name. `tool` must be owned by a
// shared_ptr.
Status pack_tool(genai::LLMRequest& req, Tool& tool);
// The tool entered under `name` in the request's tool table, or null.
ToolPtr tool_from_request(const genai::LLMRequest& req, const std::string& name);

// A group of tools resolved anew for every model call (skills, MCP servers).
class Toolset {
 public:
  virtual ~Toolset() = default;
  virtual std::string name() const = 0;
  virtual Result<std::vector<ToolPtr>> tools(CallbackContext& ctx) = 0;
  // Changes a model request after the toolset's tools entered it (a skill
  // toolset adds its skill list). The default changes nothing.
  virtual Status process_request(ToolContext& tc, genai::LLMRequest& req);
  virtual Status close() { return ok_status(); }
};

using ToolsetPtr = std::shared_ptr<Toolset>;

// One field of an argument or result record.
struct Field {
  std::string name;
  genai::Schema schema;
  bool optional = false;
  // For nested records: the record's fields (the properties of an OBJECT
  // field, or of the items of an ARRAY field). record_schema builds them.
  std::vector<Field> fields;

  // The same field, marked optional (not required in the schema).
  Field opt() && {
    optional = true;
    return std::move(*this);
  }
};

using Fields = std::vector<Field>;

namespace arg {
Field string(std::string name, std::string description);
Field integer(std::string name, std::string description);
Field number(std::string name, std::string description);
Field boolean(std::string name, std::string description);
// A list of strings.
Field string_list(std::string name, std::string description);
// A list whose items follow `items`.
Field array(std::string name, std::string description, genai::Schema items);
// A nested record.
Field object(std::string name, std::string description, Fields fields);
// A list of records.
Field record_list(std::string name, std::string description, Fields fields);
// A free-form map with any keys.
Field map(std::string name, std::string description);
// A field with a schema made by the caller.
Field custom(std::string name, genai::Schema schema);
}  // namespace arg

// The OBJECT schema of a record: the fields as properties, the fields not
// marked optional as required (in field order), the field order kept.
// Fails on an empty or repeated field name.
Result<genai::Schema> record_schema(const Fields& fields);
// The same, taking the fields' schemas instead of copying them.
Result<genai::Schema> record_schema(Fields&& fields);

// Checks `value` against `schema`. Errors name the offending field
// ("missing required field \"squad\"", "field \"n\": want integer, got string",
// "unknown field \"x\""). Optional fields that hold null count as absent. An
// object whose schema lists properties accepts no others.
Status validate(const genai::Schema& schema, const nlohmann::json& value);

// Checks a call's arguments against a tool's parameter schema: null counts as
// an empty object, anything else must be an object. Arguments that the model
// wrote as text that is no JSON object arrive as {"_raw": text} and are
// refused as such. The error reads "invalid arguments: <reason>".
Status validate_args(const genai::Schema& params, const nlohmann::json& args);

// The key under which a call's arguments that are no JSON object arrive.
inline constexpr std::string_view kRawArgsKey = "_raw";
// The text of such arguments: the only key of `args` is "_raw", with a text.
std::optional<std::string> raw_arguments(const nlohmann::json& args);

using ToolHandler = std::function<Result<nlohmann::json>(ToolContext& tc, const nlohmann::json& args)>;

struct FunctionToolSpec {
  std::string name;
  std::string description;
  Fields args;                   // the argument record
  std::optional<Fields> result;  // the result record, declared as the response schema
  bool long_running = false;
};

// Reader for validated arguments: the field's text, or `fallback` when the
// field is absent, null or not a string.
std::string arg_string(const nlohmann::json& args, std::string_view name, std::string fallback = {});

// Builds a function tool. Fails on a name that is empty or holds characters
// other than letters, digits, '_', '-' and '.', or is longer than 64 bytes; on
// a bad field; or without a handler. A handler result that is not an object
// is returned as {"result": value} (null as {}).
Result<ToolPtr> make_function_tool(FunctionToolSpec spec, ToolHandler handler);
// The same for the program's own fixed records: a record the builder refuses
// is a programming error, logged ("build tool <name>: ...") and fatal.
ToolPtr must_make_function_tool(FunctionToolSpec spec, ToolHandler handler);

}  // namespace ruvak::runtime
