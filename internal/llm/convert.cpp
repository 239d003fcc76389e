/*
 * Converts tool declarations, schemas and tool responses to JSON trees or text, and splits
 * incoming bytes into lines. Parameter schemas take two routes that follow the same rules:
 * schema_to_json builds a tree, and write_schema_json appends text directly. Responses are
 * rendered in the key order their schema declares. ToolListText keeps a built text behind a mutex
 * and builds it again when the same_* comparisons find a changed declaration. LineSplitter carries
 * partial lines between feed calls, so its input has to arrive in order and end with finish.
 */
#include "internal/llm/convert.hpp"

#include <cstring>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::llm {

namespace {

// Stands for a tool without parameters. Unlike the objects schema_to_json builds from a real
// schema, it carries no additionalProperties.
nlohmann::json empty_object_schema() {
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

}  // namespace

nlohmann::json schema_to_json(const genai::Schema* s) {
  if (s == nullptr) return empty_object_schema();
  nlohmann::json out = nlohmann::json::object();
  // An unspecified type is left out here and filled in as "object" further down.
  if (s->type != genai::Type::Unspecified) out["type"] = str::ascii_lower(genai::type_name(s->type));
  if (!s->description.empty()) out["description"] = s->description;
  if (!s->enum_values.empty()) out["enum"] = s->enum_values;
  if (!s->format.empty()) out["format"] = s->format;
  if (s->items) out["items"] = schema_to_json(s->items.get());
  if (!s->properties.empty()) {
    nlohmann::json props = nlohmann::json::object();
    for (const auto& [name, sub] : s->properties) props[name] = schema_to_json(&sub);
    out["properties"] = std::move(props);
  }
  if (!s->required.empty()) out["required"] = s->required;
  if (!s->any_of.empty()) {
    nlohmann::json alts = nlohmann::json::array();
    for (const auto& a : s->any_of) alts.push_back(schema_to_json(&a));
    out["anyOf"] = std::move(alts);
  }
  if (s->minimum) out["minimum"] = *s->minimum;
  if (s->maximum) out["maximum"] = *s->maximum;
  // A schema holding only the description "x" ends up with type "object", empty properties and
  // additionalProperties false. A string or array schema gets neither of the last two.
  if (!out.contains("type")) out["type"] = "object";
  if (out["type"] == "object") {
    if (!out.contains("properties")) out["properties"] = nlohmann::json::object();
    out["additionalProperties"] = false;
  }
  return out;
}

namespace {
void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    out += ruvak::json::quote_string(list[i]);
  }
  out.push_back(']');
}
}  // namespace

// Appends the members schema_to_json would set, without building a tree. The rules for defaults
// and omitted fields are written out in both functions, so a change to one has to be repeated in
// the other or the two forms drift apart. It adds to out and never clears it, which is what lets
// the nested calls write in place.
void write_schema_json(std::string& out, const genai::Schema* s) {
  if (s == nullptr) {
    // The same content as empty_object_schema, with its keys already sorted.
    out += R"({"properties":{},"type":"object"})";
    return;
  }
  // The keys in byte order, as the writer orders an object's keys.
  const bool object = s->type == genai::Type::Unspecified || s->type == genai::Type::Object;
  // The first key written brings the opening brace and later ones bring a comma. Since "type" is
  // written for every schema, the brace is always there by the time the closing one is added. A
  // new key has to be placed at its sorted position among these blocks.
  bool first = true;
  auto key = [&](std::string_view k) {
    out.push_back(first ? '{' : ',');
    first = false;
    out.push_back('"');
    out.append(k);
    out += "\":";
  };
  if (object) {
    key("additionalProperties");
    out += "false";
  }
  if (!s->any_of.empty()) {
    key("anyOf");
    out.push_back('[');
    for (size_t i = 0; i < s->any_of.size(); ++i) {
      if (i) out.push_back(',');
      write_schema_json(out, &s->any_of[i]);
    }
    out.push_back(']');
  }
  if (!s->description.empty()) {
    key("description");
    out += ruvak::json::quote_string(s->description);
  }
  if (!s->enum_values.empty()) {
    key("enum");
    write_string_list(out, s->enum_values);
  }
  if (!s->format.empty()) {
    key("format");
    out += ruvak::json::quote_string(s->format);
  }
  if (s->items) {
    key("items");
    write_schema_json(out, s->items.get());
  }
  // maximum comes before minimum here, the reverse of schema_to_json, because the text must
  // already be in byte order.
  if (s->maximum) {
    key("maximum");
    out += ruvak::json::format_number(*s->maximum);
  }
  if (s->minimum) {
    key("minimum");
    out += ruvak::json::format_number(*s->minimum);
  }
  if (!s->properties.empty()) {
    key("properties");
    bool first_prop = true;
    for (const auto& [name, sub] : s->properties) {
      out.push_back(first_prop ? '{' : ',');
      first_prop = false;
      out += ruvak::json::quote_string(name);
      out.push_back(':');
      write_schema_json(out, &sub);
    }
    out.push_back('}');
  } else if (object) {
    key("properties");
    out += "{}";
  }
  if (!s->required.empty()) {
    key("required");
    write_string_list(out, s->required);
  }
  key("type");
  if (object) {
    out += "\"object\"";
  } else {
    out.push_back('"');
    out += str::ascii_lower(genai::type_name(s->type));
    out.push_back('"');
  }
  out.push_back('}');
}

// Typed parameters are written straight to text; a raw JSON schema, or none at all, goes through
// the tree from tool_params_json.
std::string tool_params_text(const genai::FunctionDeclaration& d) {
  if (d.parameters) {
    std::string out;
    write_schema_json(out, &*d.parameters);
    return out;
  }
  return ruvak::json::dump(tool_params_json(d));
}

// Typed parameters win over a raw JSON schema, and a declaration with neither gets the empty
// object schema.
nlohmann::json tool_params_json(const genai::FunctionDeclaration& d) {
  if (d.parameters) return schema_to_json(&*d.parameters);
  if (d.parameters_json_schema.is_object()) {
    nlohmann::json out = d.parameters_json_schema;
    auto t = out.find("type");
    // Only the top level of a raw schema is completed, and only when its type is exactly the
    // string "object". Values already present are kept, so a schema that sets additionalProperties
    // to true stays that way.
    if (t != out.end() && t->is_string() && *t == "object") {
      if (!out.contains("properties")) out["properties"] = nlohmann::json::object();
      if (!out.contains("additionalProperties")) out["additionalProperties"] = false;
    }
    return out;
  }
  return empty_object_schema();
}

std::vector<const genai::FunctionDeclaration*> tool_decls(const genai::LLMRequest& req) {
  return req.function_declarations();
}

std::string system_text_from_req(const genai::LLMRequest& req) {
  if (!req.config.system_instruction) return {};
  std::string out;
  // Parts are joined with nothing between them: "a" and "b" give "ab".
  for (const auto& p : req.config.system_instruction->parts) out += p.text;
  return out;
}

std::string json_string(const nlohmann::json& v) { return ruvak::json::dump(v); }

// Always returns an object. Blank text gives {}, while text that fails to parse or holds another
// kind of value is kept whole under "_raw": [1] becomes {"_raw":"[1]"}.
nlohmann::json args_from_json(std::string_view text) {
  if (str::trim_space(text).empty()) return nlohmann::json::object();
  auto parsed = ruvak::json::parse(text);
  if (parsed.ok() && parsed->is_object()) return std::move(parsed).value();
  return nlohmann::json{{"_raw", std::string(text)}};
}

// Rebuilds a value with its object keys in the order the schema lists them, at every depth. With
// property_ordering c, a the value {"a":1,"b":2,"c":3} becomes c, a, b. Without a schema the keys
// keep the order in which v iterates.
nlohmann::ordered_json in_declared_order(const nlohmann::json& v, const genai::Schema* s) {
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Every element is ordered by the one item schema.
    const genai::Schema* items = s ? s->items.get() : nullptr;
    for (const auto& e : v) out.push_back(in_declared_order(e, items));
    return out;
  }
  if (!v.is_object()) return nlohmann::ordered_json(v);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (s) {
    for (const auto& name : s->property_ordering) {
      auto it = v.find(name);
      // A declared name missing from the value is skipped, not added as null.
      if (it == v.end()) continue;
      auto sub = s->properties.find(name);
      out[name] = in_declared_order(*it, sub == s->properties.end() ? nullptr : &sub->second);
    }
  }
  // Keys the ordering doesn't name follow here, so no data is lost. They still use their own
  // property schema if there is one.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (out.contains(it.key())) continue;
    const genai::Schema* sub = nullptr;
    if (s) {
      if (auto p = s->properties.find(it.key()); p != s->properties.end()) sub = &p->second;
    }
    out[it.key()] = in_declared_order(*it, sub);
  }
  return out;
}

// Picks the text that represents a tool's response. The first of result, output and content that
// is present is used alone and the other keys are dropped: {"output":"ok","code":0} renders as ok.
// An object with none of the three is rendered whole.
std::string render_function_response(const genai::FunctionResponse* r, const genai::Schema* declared) {
  if (r == nullptr || r->response.is_null()) return {};
  if (!r->response.is_object()) return ruvak::json::dump(in_declared_order(r->response, declared));
  for (const char* key : {"result", "output", "content"}) {
    auto it = r->response.find(key);
    if (it == r->response.end()) continue;
    // A string is returned as it is, without quotes or escapes.
    if (it->is_string()) return it->get<std::string>();
    // A present key without a value renders as an empty object.
    if (it->is_null()) return "{}";
    const genai::Schema* sub = nullptr;
    if (declared) {
      if (auto p = declared->properties.find(key); p != declared->properties.end()) sub = &p->second;
    }
    return ruvak::json::dump(in_declared_order(*it, sub));
  }
  return ruvak::json::dump(in_declared_order(r->response, declared));
}

// Returns a pointer to the declaration's own schema, not a copy, so it must not outlive that
// declaration. A declaration with the right name but no response schema doesn't end the search.
const genai::Schema* declared_response(const genai::LLMRequest& req, std::string_view tool) {
  for (const auto* d : req.function_declarations()) {
    if (d && d->name == tool && d->response) return &*d->response;
  }
  return nullptr;
}

std::string first_non_empty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

namespace {
// The same number, bit for bit: 0.0 and -0.0 are written differently.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_optional_double(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_double(*a, *b));
}

// Equal values of equal kinds: 1 and 1.0 are written differently, so they
// differ here.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  // Signed and unsigned integers are also separate kinds in this library, so equal numbers can
  // compare as different. For ToolListText that costs only another build.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Objects of this JSON type iterate in sorted key order, so equal objects line up pair by
    // pair. The size check above keeps ib from running past its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    }
    return true;
  }
  // Comparing bits also makes a NaN equal to itself, which == would not.
  if (a.is_number_float()) return same_double(a.get<double>(), b.get<double>());
  return a == b;
}

}  // namespace

// Compares more than schema_to_json writes, title and pattern among them, so a change in those
// alone still counts as a difference.
bool same_schema(const genai::Schema& a, const genai::Schema& b) {
  if (&a == &b) return true;
  if (a.type != b.type || a.description != b.description || a.enum_values != b.enum_values || a.format != b.format ||
      a.required != b.required || !same_optional_double(a.minimum, b.minimum) ||
      !same_optional_double(a.maximum, b.maximum) || a.nullable != b.nullable || a.title != b.title ||
      a.pattern != b.pattern || !same_json(a.default_value, b.default_value) || !same_json(a.example, b.example) ||
      a.min_length != b.min_length || a.max_length != b.max_length || a.min_items != b.min_items ||
      a.max_items != b.max_items || a.min_properties != b.min_properties || a.max_properties != b.max_properties ||
      a.property_ordering != b.property_ordering)
    return false;
  // Both or neither must have items before the next line dereferences the two pointers.
  if (static_cast<bool>(a.items) != static_cast<bool>(b.items)) return false;
  if (a.items && !same_schema(*a.items, *b.items)) return false;
  if (a.properties.size() != b.properties.size() || a.any_of.size() != b.any_of.size()) return false;
  for (auto ia = a.properties.begin(), ib = b.properties.begin(); ia != a.properties.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !same_schema(ia->second, ib->second)) return false;
  }
  for (size_t i = 0; i < a.any_of.size(); ++i) {
    if (!same_schema(a.any_of[i], b.any_of[i])) return false;
  }
  return true;
}

namespace {
bool same_optional_schema(const std::optional<genai::Schema>& a, const std::optional<genai::Schema>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_schema(*a, *b);
}
}  // namespace

bool same_declaration(const genai::FunctionDeclaration& a, const genai::FunctionDeclaration& b) {
  return a.name == b.name && a.description == b.description && same_optional_schema(a.parameters, b.parameters) &&
         same_json(a.parameters_json_schema, b.parameters_json_schema) && same_optional_schema(a.response, b.response);
}

namespace {
// Makes a copy share no item schema with its original: a change made later
// through the original's item pointers must not reach the copy. A schema's
// copy already holds its own properties and alternatives; only the item
// pointers, at any depth, are still shared, and each is replaced by a copy
// of its own (made once, then detached where it lies).
void detach_items(genai::Schema& s) {
  if (s.items) {
    s.items = std::make_shared<genai::Schema>(*s.items);
    detach_items(*s.items);
  }
  for (auto& entry : s.properties) detach_items(entry.second);
  for (auto& alt : s.any_of) detach_items(alt);
}

// Only the two typed schemas need detaching, as the raw JSON schema is copied deeply with the
// declaration.
genai::FunctionDeclaration detached_declaration(const genai::FunctionDeclaration& d) {
  genai::FunctionDeclaration out = d;
  if (out.parameters) detach_items(*out.parameters);
  if (out.response) detach_items(*out.response);
  return out;
}
}  // namespace

// Returns the kept text while the declarations match, in number and order, those it was built
// from. Only decls are compared, so build must depend on nothing else that can change. The lock is
// held while build runs, so build must not call get on the same object. The pointers in decls must
// not be null.
std::string ToolListText::get(const std::vector<const genai::FunctionDeclaration*>& decls,
                              const std::function<std::string()>& build) {
  std::lock_guard<std::mutex> lock(mu_);
  // kept_ tells a remembered empty list from nothing remembered; the sizes alone would match in
  // both cases.
  bool same = kept_ && from_.size() == decls.size();
  for (size_t i = 0; same && i < decls.size(); ++i) same = same_declaration(from_[i], *decls[i]);
  if (same) return text_;
  // Building comes before from_ is cleared: if build throws, the old text and its declarations
  // still belong together.
  text_ = build();
  // Many provider objects serve a single request (a one-shot turn's router
  // and lead): the declarations are copied for comparing only from a
  // provider's second request on.
  from_.clear();
  kept_ = false;
  // With an unchanged list the first call only builds, the second builds and copies, and the third
  // is the first to return the kept text.
  if (built_) {
    from_.reserve(decls.size());
    for (const auto* d : decls) from_.push_back(detached_declaration(*d));
    kept_ = true;
  }
  built_ = true;
  return text_;
}

// Splices already written JSON between two objects without parsing it. Head {"a":1}, key "k", raw
// [2] and tail {"b":3} give {"a":1,"k":[2],"b":3}. Head and tail must be objects and raw valid
// JSON; a key that appears twice is not merged.
std::string object_text_with(const nlohmann::ordered_json& head, std::string_view key, std::string_view raw,
                             const nlohmann::ordered_json& tail) {
  std::string out = ruvak::json::dump(head);  // "{...}" or "{}"
  out.pop_back();
  bool any = out.size() > 1;
  if (!raw.empty()) {
    if (any) out.push_back(',');
    out += ruvak::json::quote_string(key);
    out.push_back(':');
    out.append(raw);
    any = true;
  }
  std::string rest = ruvak::json::dump(tail);
  // Two characters are just the braces of an empty object. Otherwise the braces are cut off and
  // the members between them appended.
  if (rest.size() > 2) {
    if (any) out.push_back(',');
    out.append(rest, 1, rest.size() - 2);
  }
  out.push_back('}');
  return out;
}

// Delivers one complete line, joined to whatever earlier feed calls left in buf_. A limit of 0
// means no limit. too_long_ separates a line over the limit from a callback that asked to stop;
// both set stopped_.
bool LineSplitter::emit(std::string_view piece, const OnLine& on_line) {
  bool ok;
  if (buf_.empty()) {
    if (max_ > 0 && piece.size() > max_) {
      too_long_ = stopped_ = true;
      return false;
    }
    // With nothing buffered the line is passed as a view into the caller's bytes, which saves a
    // copy.
    ok = on_line(piece);
  } else {
    buf_.append(piece);
    if (max_ > 0 && buf_.size() > max_) {
      too_long_ = stopped_ = true;
      return false;
    }
    std::string line = std::move(buf_);
    // A moved-from string has no specified content, so it is cleared before the next line starts.
    buf_.clear();
    ok = on_line(line);
  }
  if (!ok) stopped_ = true;
  return ok;
}

// Accepts \n, \r and \r\n as line ends. Once it has returned false, every later feed or finish
// does so too.
bool LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  if (stopped_) return false;
  size_t start = 0;
  // Handles a \r\n split between two calls: after "a\r", the \n that opens "\nb" belongs to the
  // line already delivered and must not yield an empty one. An empty chunk leaves the flag set.
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') start = 1;
  }
  while (start < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      buf_.append(bytes.substr(start));
      // The limit is checked on unfinished lines too, so input without line breaks cannot grow the
      // buffer without end.
      if (max_ > 0 && buf_.size() > max_) {
        too_long_ = stopped_ = true;
        return false;
      }
      return true;
    }
    std::string_view piece = bytes.substr(start, end - start);
    start = end + 1;
    if (bytes[end] == '\r') {
      if (start == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[start] == '\n') {
        ++start;
      }
    }
    if (!emit(piece, on_line)) return false;
  }
  return true;
}

// Delivers a last line that had no line end. Input that ended in a line break leaves the buffer
// empty, and no extra empty line is reported.
bool LineSplitter::finish(const OnLine& on_line) {
  if (stopped_) return false;
  if (buf_.empty()) return true;
  std::string line = std::move(buf_);
  buf_.clear();
  if (!on_line(line)) {
    stopped_ = true;
    return false;
  }
  return true;
}

}  // namespace ruvak::llm
