/*
 * Turns lists of fields into JSON schemas, checks call arguments against those schemas, and runs
 * handlers behind the Tool interface. A spec passes through declare_function_tool, where
 * record_schema builds its schemas, and ends as a const declaration that a tool holds beside its
 * handler. pack_tool puts the tool and a copy of its declaration into a model request, and
 * tool_from_request finds the tool there by name. A function tool's call goes through
 * run_declared, which validates first, then calls the handler, then shapes the result into an
 * object. Failures travel back as errors, except in the must_ builders, which log and abort.
 */
#include "platform/runtime/tool.hpp"

#include <any>
#include <cmath>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::runtime {

Status Tool::process_request(ToolContext&, genai::LLMRequest& req) { return pack_tool(req, *this); }

Status Toolset::process_request(ToolContext&, genai::LLMRequest&) { return ok_status(); }

Status pack_tool(genai::LLMRequest& req, Tool& tool) {
  std::string name = tool.name();
  if (req.tools.count(name)) return Error::format("duplicate tool: {}", str::quote(name));
  // weak_from_this gives an empty pointer for a tool no shared_ptr owns, so that case becomes an
  // error here; shared_from_this would throw instead.
  ToolPtr self = tool.weak_from_this().lock();
  if (!self) return Error::format("tool {} is not held by a shared pointer", str::quote(name));
  // The table holds an owning pointer, so the tool lives at least as long as its entry. It is
  // entered before the declaration is looked at, so a tool that declares nothing can still be
  // found by name. The std::any must hold exactly a ToolPtr, because tool_from_request casts to
  // that type.
  req.tools.emplace(name, std::any(std::move(self)));
  auto decl = tool.declaration();
  if (!decl) return ok_status();
  // Entries without function declarations are passed over and left as they are. With entries [no
  // functions, {a}], a new tool b makes the second one {a, b}.
  for (auto& t : req.config.tools) {
    if (!t.function_declarations.empty()) {
      t.function_declarations.push_back(std::move(*decl));
      return ok_status();
    }
  }
  genai::Tool entry;
  entry.function_declarations.push_back(std::move(*decl));
  req.config.tools.push_back(std::move(entry));
  return ok_status();
}

ToolPtr tool_from_request(const genai::LLMRequest& req, const std::string& name) {
  auto it = req.tools.find(name);
  if (it == req.tools.end()) return nullptr;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so an entry
  // of another type reads as no tool.
  if (const auto* p = std::any_cast<ToolPtr>(&it->second)) return *p;
  return nullptr;
}

namespace {
// Absent, null and "args is not an object" all come back as a null pointer. A non-null result
// points into `args` and is valid only while that value lives unchanged.
const nlohmann::json* field_of(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

std::string arg_string(const nlohmann::json& args, std::string_view name, std::string fallback) {
  const auto* v = field_of(args, name);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

namespace arg {
namespace {
// Leaves the field required, with no item schema and no nested fields; the builders below add what
// their kind needs.
Field make(std::string name, genai::Type type, std::string description) {
  Field f;
  f.name = std::move(name);
  f.schema.type = type;
  f.schema.description = std::move(description);
  return f;
}
}  // namespace

Field string(std::string name, std::string description) {
  return make(std::move(name), genai::Type::String, std::move(description));
}
Field integer(std::string name, std::string description) {
  return make(std::move(name), genai::Type::Integer, std::move(description));
}
Field number(std::string name, std::string description) {
  return make(std::move(name), genai::Type::Number, std::move(description));
}
Field boolean(std::string name, std::string description) {
  return make(std::move(name), genai::Type::Boolean, std::move(description));
}
Field string_list(std::string name, std::string description) {
  genai::Schema items;
  items.type = genai::Type::String;
  return array(std::move(name), std::move(description), std::move(items));
}
Field array(std::string name, std::string description, genai::Schema items) {
  Field f = make(std::move(name), genai::Type::Array, std::move(description));
  f.schema.items = std::make_shared<genai::Schema>(std::move(items));
  return f;
}
// The nested fields are only stored here; a bad name among them surfaces when record_schema runs.
// With an empty list the field is the same as one made by map and accepts any keys.
Field object(std::string name, std::string description, Fields fields) {
  Field f = make(std::move(name), genai::Type::Object, std::move(description));
  f.fields = std::move(fields);
  return f;
}
// The item schema stays unset until record_schema builds it from `fields`. With an empty list it
// remains unset, and check then accepts items of any kind.
Field record_list(std::string name, std::string description, Fields fields) {
  Field f = make(std::move(name), genai::Type::Array, std::move(description));
  f.fields = std::move(fields);
  return f;
}
// An object schema without properties is what makes the map free-form: check looks for unknown
// keys only when properties are listed.
Field map(std::string name, std::string description) {
  return make(std::move(name), genai::Type::Object, std::move(description));
}
Field custom(std::string name, genai::Schema schema) {
  Field f;
  f.name = std::move(name);
  f.schema = std::move(schema);
  return f;
}
}  // namespace arg

// Works depth first, calling itself for nested records and moving out of the fields as it goes.
// After a failure the caller's fields may be partly moved from, so they should not be used again.
Result<genai::Schema> record_schema(Fields&& fields) {
  genai::Schema s;
  s.type = genai::Type::Object;
  for (auto& f : fields) {
    if (f.name.empty()) return Error("record field without a name", ErrorKind::Invalid);
    if (s.properties.count(f.name)) {
      return Error(fmt::format("record field {} declared twice", str::quote(f.name)), ErrorKind::Invalid);
    }
    genai::Schema fs = std::move(f.schema);
    if (!f.fields.empty()) {
      auto nested = record_schema(std::move(f.fields));
      // Each level adds its field name to the error, so a fault deep in a nested record can be
      // traced from the outside in.
      if (!nested.ok()) return Error::wrap(fmt::format("record field {}", str::quote(f.name)), nested.error());
      // For an object field the nested schema replaces `fs` as a whole, so the field's description
      // has to be carried over first.
      nested->description = fs.description;
      if (fs.type == genai::Type::Array) {
        // For a list the description belongs to the array, which keeps its own copy in `fs`; the
        // item record gets none, so the text does not appear twice.
        nested->description.clear();
        fs.items = std::make_shared<genai::Schema>(std::move(*nested));
      } else {
        fs = std::move(*nested);
      }
    }
    // The ordering and required lists copy the name, so they must be filled before the emplace
    // below moves it away.
    s.property_ordering.push_back(f.name);
    if (!f.optional) s.required.push_back(f.name);
    s.properties.emplace(std::move(f.name), std::move(fs));
  }
  return s;
}

Result<genai::Schema> record_schema(const Fields& fields) {
  Fields copy = fields;
  // The move selects the rvalue overload. Passing `copy` as a plain lvalue would pick this same
  // function again and recurse without end.
  return record_schema(std::move(copy));
}

namespace {

// Names integers apart from other numbers, so that messages about what was received can tell the
// two.
const char* kind_of(const nlohmann::json& v) {
  if (v.is_number_integer()) return "integer";
  return ruvak::json::kind_name(v);
}

// Accepts a float with no fractional part: 3.0 passes as an integer, 3.5 does not. The value is
// not converted, so a handler may still receive it as a float. The isfinite test is needed because
// infinity equals its own floor.
bool integral(const nlohmann::json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

std::string join_path(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Walks schema and value together and stops at the first mismatch. `path` is empty at the root and
// grows with the descent: for {"rows": [{"n": "x"}]} it goes "rows", "rows[0]", "rows[0].n", and
// the error reads: field "rows[0].n": want integer, got string.
Status check(const genai::Schema& s, const nlohmann::json& v, const std::string& path) {
  auto mismatch = [&](const char* want) {
    std::string where = path.empty() ? std::string("value") : "field " + str::quote(path);
    return Error(fmt::format("{}: want {}, got {}", where, want, kind_of(v)), ErrorKind::Invalid);
  };
  // When alternatives are given they alone decide, and the schema's own type and other rules are
  // not consulted. The first match wins. The errors of the failed alternatives are dropped, so the
  // message cannot say which one came closest.
  if (!s.any_of.empty()) {
    for (const auto& alt : s.any_of) {
      if (check(alt, v, path).ok()) return ok_status();
    }
    std::string where = path.empty() ? std::string("value") : "field " + str::quote(path);
    return Error(fmt::format("{}: matches none of the allowed forms", where), ErrorKind::Invalid);
  }
  switch (s.type) {
    case genai::Type::Unspecified: return ok_status();
    case genai::Type::Null:
      if (!v.is_null()) return mismatch("null");
      return ok_status();
    case genai::Type::String:
      if (!v.is_string()) return mismatch("string");
      // An empty enum list means that any string will do; otherwise the match is exact, including
      // case.
      if (!s.enum_values.empty()) {
        const auto& str_v = v.get_ref<const std::string&>();
        for (const auto& e : s.enum_values) {
          if (e == str_v) return ok_status();
        }
        std::string where = path.empty() ? std::string("value") : "field " + str::quote(path);
        return Error(fmt::format("{}: {} is not one of {}", where, str::quote(str_v), str::join(s.enum_values, ", ")),
                     ErrorKind::Invalid);
      }
      return ok_status();
    case genai::Type::Integer:
      if (!integral(v)) return mismatch("integer");
      return ok_status();
    case genai::Type::Number:
      if (!v.is_number()) return mismatch("number");
      return ok_status();
    case genai::Type::Boolean:
      if (!v.is_boolean()) return mismatch("boolean");
      return ok_status();
    case genai::Type::Array:
      if (!v.is_array()) return mismatch("array");
      // Without an item schema only the array itself is checked and its items may be anything.
      if (s.items) {
        for (size_t i = 0; i < v.size(); ++i) {
          RUVAK_TRY(check(*s.items, v[i], fmt::format("{}[{}]", path, i)));
        }
      }
      return ok_status();
    case genai::Type::Object: {
      if (!v.is_object()) return mismatch("object");
      // This tests presence only. A required field that holds null passes here and is judged
      // against its own schema further down.
      for (const auto& r : s.required) {
        auto it = v.find(r);
        if (it == v.end()) {
          return Error(fmt::format("missing required field {}", str::quote(join_path(path, r))), ErrorKind::Invalid);
        }
      }
      // Unknown keys are refused before any value is checked, and the error lists the accepted
      // names so that the caller can correct the call.
      if (!s.properties.empty()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (s.properties.count(it.key())) continue;
          std::vector<std::string> names;
          for (const auto& [name, ps] : s.properties) names.push_back(str::quote(name));
          return Error(fmt::format("unknown field {} (accepted: {})", str::quote(join_path(path, it.key())),
                                   str::join(names, ", ")),
                       ErrorKind::Invalid);
        }
      }
      for (const auto& [name, ps] : s.properties) {
        auto it = v.find(name);
        // Only optional fields can be absent at this point, since the loop over `required` has
        // already refused the others.
        if (it == v.end()) continue;
        bool required = false;
        for (const auto& r : s.required) required = required || r == name;
        // Null in an optional field counts as absent. In a required field it goes on to check,
        // where a string field answers "want string, got null".
        if (it->is_null() && !required) continue;
        RUVAK_TRY(check(ps, *it, join_path(path, name)));
      }
      return ok_status();
    }
  }
  // Reached only for a type value that no case above names; such a value is accepted unchecked.
  return ok_status();
}

}  // namespace

std::optional<std::string> raw_arguments(const nlohmann::json& args) {
  // The key must stand alone: {"_raw": "x"} is raw text, while {"_raw": "x", "a": 1} is an
  // ordinary object.
  if (!args.is_object() || args.size() != 1) return std::nullopt;
  auto it = args.find(kRawArgsKey);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Status Tool::check_args(const nlohmann::json&) const { return ok_status(); }

Status validate(const genai::Schema& schema, const nlohmann::json& value) { return check(schema, value, ""); }

Status validate_args(const genai::Schema& params, const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  // Binding a reference to a shared empty object lets null arguments take the normal path, so
  // required fields are still reported as missing.
  const nlohmann::json& a = args.is_null() ? empty : args;
  if (!a.is_object()) {
    return Error(fmt::format("invalid arguments: want an object, got {}", kind_of(a)), ErrorKind::Invalid);
  }
  // Runs before validate so that the model is shown its own malformed text instead of an "unknown
  // field" error about a key it did not write. A tool that declares a "_raw" parameter itself
  // skips this and is validated normally.
  if (auto raw = raw_arguments(a); raw && !params.properties.count(std::string(kRawArgsKey))) {
    constexpr size_t kShown = 200;
    // Limits how much of the text is echoed: 250 bytes of input show the first 200 followed by
    // "...", while exactly 200 are shown whole.
    std::string shown = str::quote(std::string_view(*raw).substr(0, kShown));
    if (raw->size() > kShown) shown += "...";
    return Error(fmt::format("invalid arguments: want a JSON object, got {}", shown), ErrorKind::Invalid);
  }
  auto st = validate(params, a);
  if (!st.ok()) return Error::wrap("invalid arguments", st.error());
  return ok_status();
}

namespace {

// The length is counted in bytes, so 64 passes and 65 fails. The explicit ranges admit ASCII only,
// whatever the locale; a space or an accented letter is refused.
bool valid_tool_name(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// What the model sees of a declared function tool.
genai::FunctionDeclaration declaration_of(const FunctionToolDecl& decl) {
  // The fields are copied because pack_tool moves the returned value into a request, while the
  // source declaration may be shared by other tools and must stay intact.
  genai::FunctionDeclaration d;
  d.name = decl.name;
  d.description = decl.description;
  d.parameters = decl.params;
  d.response = decl.response;
  return d;
}

// A call of a declared function tool: the arguments checked against its
// record, then the handler, its result made an object.
Result<nlohmann::json> run_declared(const FunctionToolDecl& decl, const ToolHandler& handler, ToolContext& tc,
                                    const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  // Returns early on bad arguments, so the handler runs only on input that fits the declared
  // record.
  RUVAK_TRY(validate_args(decl.params, args));
  // Mirrors the null handling of validate_args: whatever passed validation reaches the handler as
  // an object, and lookups by key work even for a call without arguments.
  const nlohmann::json& a = args.is_null() ? empty : args;
  auto r = handler(tc, a);
  if (!r.ok()) return std::move(r).error();
  nlohmann::json out = std::move(*r);
  // Gives callers an object in each successful case: null becomes {}, 5 becomes {"result": 5}, and
  // an object passes through unchanged. The result is not checked against the declared response
  // schema.
  if (out.is_null()) return nlohmann::json::object();
  if (!out.is_object()) return nlohmann::json{{"result", std::move(out)}};
  return out;
}

// Pairs a handler with a declaration that other tools may share. The constructor does not check
// its arguments; make_function_tool refuses a null declaration or an empty handler before creating
// one, and the methods here rely on that.
class FunctionTool final : public Tool {
 public:
  FunctionTool(FunctionToolDeclPtr decl, ToolHandler h) : decl_(std::move(decl)), handler_(std::move(h)) {}

  std::string name() const override { return decl_->name; }
  std::string description() const override { return decl_->description; }
  bool is_long_running() const override { return decl_->long_running; }
  std::optional<genai::FunctionDeclaration> declaration() const override { return declaration_of(*decl_); }
  Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) override {
    return run_declared(*decl_, handler_, tc, args);
  }

 private:
  const FunctionToolDeclPtr decl_;
  ToolHandler handler_;
};

// A function tool whose records are built at its first need (its
// declaration, its long-running flag or a call), once; until then it holds
// its name, its description and the function that builds the records.
class DeferredFunctionTool final : public Tool {
 public:
  DeferredFunctionTool(std::string name, std::string description, FunctionToolRecords records, ToolHandler h)
      : name_(std::move(name)),
        description_(std::move(description)),
        records_(std::move(records)),
        handler_(std::move(h)) {}

  // Name and description come from the stored copies, so listing a tool does not trigger the
  // build; the three methods below do, through decl().
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  bool is_long_running() const override { return decl().long_running; }
  std::optional<genai::FunctionDeclaration> declaration() const override { return declaration_of(decl()); }
  Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) override {
    return run_declared(decl(), handler_, tc, args);
  }

 private:
  const FunctionToolDecl& decl() const {
    // Threads that arrive together wait for one build and then share its result. If records_
    // throws, the flag stays unset and the next caller tries again. The records function must not
    // ask this same tool for its declaration, as that would enter call_once again from within it.
    std::call_once(once_, [this] {
      FunctionToolSpec spec = records_();
      // The names set here win over those in the spec, so the declaration agrees with what name()
      // and description() have been returning all along.
      spec.name = name_;
      spec.description = description_;
      // Aborts the process on a bad record, so decl_ is non-null whenever this step completes.
      decl_ = must_declare_function_tool(std::move(spec));
      // Releases whatever the function captured; it is not needed again once decl_ is set.
      records_ = nullptr;
    });
    return *decl_;
  }

  const std::string name_;
  const std::string description_;
  mutable FunctionToolRecords records_;  // dropped once built
  ToolHandler handler_;
  // This flag, records_ and decl_ are mutable because the first need may come through a const
  // method such as declaration().
  mutable std::once_flag once_;
  mutable FunctionToolDeclPtr decl_;
};

}  // namespace

Result<FunctionToolDeclPtr> declare_function_tool(FunctionToolSpec spec) {
  if (!valid_tool_name(spec.name)) {
    return Error(fmt::format("invalid tool name {}", str::quote(spec.name)), ErrorKind::Invalid);
  }
  // The name stays in `spec` until both records are built, because the error messages quote it.
  auto params = record_schema(std::move(spec.args));
  if (!params.ok()) return Error::wrap(fmt::format("tool {}: arguments", str::quote(spec.name)), params.error());
  auto decl = std::make_shared<FunctionToolDecl>();
  // No result record leaves the response unset, whereas an empty one still declares an object
  // schema without properties.
  if (spec.result) {
    auto r = record_schema(std::move(*spec.result));
    if (!r.ok()) return Error::wrap(fmt::format("tool {}: result", str::quote(spec.name)), r.error());
    decl->response = std::move(*r);
  }
  decl->name = std::move(spec.name);
  decl->description = std::move(spec.description);
  decl->params = std::move(*params);
  decl->long_running = spec.long_running;
  // The conversion to a pointer to const closes the building phase: holders can share the
  // declaration but not alter it through this pointer.
  return FunctionToolDeclPtr(std::move(decl));
}

FunctionToolDeclPtr must_declare_function_tool(FunctionToolSpec spec) {
  // Copied first because the spec is moved into the call below and the failure log still needs the
  // name.
  const std::string name = spec.name;
  auto d = declare_function_tool(std::move(spec));
  if (!d.ok()) {
    log::printf("build tool {}: {}", name, d.error().message());
    std::abort();
  }
  return *d;
}

Result<ToolPtr> make_function_tool(FunctionToolDeclPtr decl, ToolHandler handler) {
  // Must come before the handler check, whose message reads decl->name.
  if (!decl) return Error("function tool: no declaration", ErrorKind::Invalid);
  if (!handler) return Error(fmt::format("tool {}: no handler", str::quote(decl->name)), ErrorKind::Invalid);
  return ToolPtr(std::make_shared<FunctionTool>(std::move(decl), std::move(handler)));
}

ToolPtr must_make_function_tool(FunctionToolDeclPtr decl, ToolHandler handler) {
  // A null declaration has no name to read, so the log line then carries an empty one.
  const std::string name = decl ? decl->name : std::string();
  auto t = make_function_tool(std::move(decl), std::move(handler));
  if (!t.ok()) {
    log::printf("build tool {}: {}", name, t.error().message());
    std::abort();
  }
  return *t;
}

Result<ToolPtr> make_function_tool(FunctionToolSpec spec, ToolHandler handler) {
  // Name and handler are checked ahead of declare_function_tool, so a spec that fails on either is
  // refused before any schema is built. With several faults the name is reported first, then the
  // handler, then the fields.
  if (!valid_tool_name(spec.name)) {
    return Error(fmt::format("invalid tool name {}", str::quote(spec.name)), ErrorKind::Invalid);
  }
  if (!handler) return Error(fmt::format("tool {}: no handler", str::quote(spec.name)), ErrorKind::Invalid);
  RUVAK_ASSIGN(auto decl, declare_function_tool(std::move(spec)));
  // The pointer argument selects the overload for shared declarations, so both ways of making a
  // tool end in the same FunctionTool.
  return make_function_tool(std::move(decl), std::move(handler));
}

ToolPtr must_make_function_tool(FunctionToolSpec spec, ToolHandler handler) {
  const std::string name = spec.name;
  auto t = make_function_tool(std::move(spec), std::move(handler));
  if (!t.ok()) {
    log::printf("build tool {}: {}", name, t.error().message());
    std::abort();
  }
  return *t;
}

ToolPtr must_make_deferred_function_tool(std::string name, std::string description, FunctionToolRecords records,
                                         ToolHandler handler) {
  // Checks what can be known without calling `records`; faults in the records themselves show only
  // when decl() first runs. The message below tests in the same order, so it names the first
  // problem found.
  if (!valid_tool_name(name) || !records || !handler) {
    log::printf("build tool {}: {}", name,
                !valid_tool_name(name) ? "invalid tool name"
                : !records             ? "no records"
                                       : "no handler");
    std::abort();
  }
  return std::make_shared<DeferredFunctionTool>(std::move(name), std::move(description), std::move(records),
                                                std::move(handler));
}

Result<nlohmann::json> MissingTool::run(ToolContext&, const nlohmann::json&) {
  return Error(fmt::format("tool {} not found", str::quote(name_)), ErrorKind::NotFound);
}

}  // namespace ruvak::runtime
